// Shared by the Huffman optimiser tests: a context with statistics, tables
// built from plain counts, the cost of a count set under a table, and
// reference code-length solutions worked out here independently.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "encoder/huffman_optimiser.h"
#include "frame/context.h"
#include "support/test_support.h"

namespace vorn::test {

using Counts = std::array<uint32_t, 256>;
using TableSpec = std::vector<uint8_t>;

// The code length of every symbol value in a table specification (0: absent).
inline std::array<uint32_t, 256> LengthsBySymbol(const uint8_t* spec) {
    std::array<uint32_t, 256> lengths{};
    const uint8_t* symbol = spec + 16;
    for (uint32_t length = 1; length <= 16; ++length) {
        for (uint32_t n = 0; n < spec[length - 1]; ++n) {
            lengths[*symbol++] = length;
        }
    }
    return lengths;
}

inline uint32_t SymbolTotal(const uint8_t* spec) {
    uint32_t total = 0;
    for (int l = 0; l < 16; ++l) {
        total += spec[l];
    }
    return total;
}

inline TableSpec SpecOf(const uint8_t* spec) { return TableSpec(spec, spec + 16 + SymbolTotal(spec)); }

// Sum of 2^(16 - length) over the codes: 65536 is a complete code.
inline uint32_t KraftUnits(const uint8_t* spec) {
    uint32_t units = 0;
    for (uint32_t length = 1; length <= 16; ++length) {
        units += spec[length - 1] * (1u << (16 - length));
    }
    return units;
}

inline uint32_t LongestCode(const uint8_t* spec) {
    uint32_t longest = 0;
    for (uint32_t length = 1; length <= 16; ++length) {
        if (spec[length - 1] != 0) {
            longest = length;
        }
    }
    return longest;
}

// Bits the symbols take when coded with the table; a counted symbol that the
// table lacks makes the cost unusable, which the tests check separately.
inline uint64_t CodedBits(const Counts& counts, const uint8_t* spec) {
    const auto lengths = LengthsBySymbol(spec);
    uint64_t bits = 0;
    for (uint32_t s = 0; s < 256; ++s) {
        bits += static_cast<uint64_t>(counts[s]) * lengths[s];
    }
    return bits;
}

inline std::vector<uint64_t> UsedWeights(const Counts& counts) {
    std::vector<uint64_t> weights;
    for (const uint32_t count : counts) {
        if (count != 0) {
            weights.push_back(count);
        }
    }
    return weights;
}

struct HuffmanReference {
    uint64_t bits;
    uint32_t height;
};

// Plain Huffman merging without a length limit, over the used counts and one
// zero-weight leaf for the code that is held back.
inline HuffmanReference UnlimitedHuffman(const Counts& counts) {
    using Entry = std::pair<uint64_t, uint32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    queue.push({0, 0});
    for (const uint64_t weight : UsedWeights(counts)) {
        queue.push({weight, 0});
    }
    HuffmanReference result{0, 0};
    while (queue.size() > 1) {
        const Entry a = queue.top();
        queue.pop();
        const Entry b = queue.top();
        queue.pop();
        const Entry merged{a.first + b.first, 1 + std::max(a.second, b.second)};
        result.bits += merged.first;
        queue.push(merged);
    }
    result.height = queue.top().second;
    return result;
}

// The least cost of any prefix code with codes of at most `limit` bits for the
// used counts plus the held-back code (package merging).
inline uint64_t OptimalLimitedBits(const Counts& counts, uint32_t limit) {
    std::vector<uint64_t> leaves = UsedWeights(counts);
    leaves.push_back(0);
    std::sort(leaves.begin(), leaves.end());
    std::vector<uint64_t> list = leaves;
    for (uint32_t level = 1; level < limit; ++level) {
        std::vector<uint64_t> packages;
        for (size_t i = 0; i + 1 < list.size(); i += 2) {
            packages.push_back(list[i] + list[i + 1]);
        }
        list.clear();
        std::merge(leaves.begin(), leaves.end(), packages.begin(), packages.end(), std::back_inserter(list));
    }
    uint64_t bits = 0;
    for (size_t i = 0; i < 2 * leaves.size() - 2; ++i) {
        bits += list[i];
    }
    return bits;
}

class OptimiserFixture : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        context = CreateCodecContext();
        ASSERT_NE(context, nullptr);
        Reset(1);
    }

    void TearDown() override {
        ShutdownCodec(context);
        DestroyCodecContext(context);
        KernelLeakCheck::TearDown();
    }

    // Loads the defaults of a sampling layout; only before anything is allocated.
    void Reset(uint32_t layout) {
        ResetCodecDefaults(context, layout);
        PointTablesAtAreas(context);
    }

    // Builds a table straight from counts through the work area.
    int32_t Build(const Counts& counts, TableSpec* spec) {
        HuffmanNode table[kStatisticsNodes];
        for (uint32_t i = 0; i < kStatisticsNodes; ++i) {
            table[i] = {kNoNode, kNoNode, kNoNode, counts[i], 0, i};
        }
        LoadWorkArea(context, table);
        uint32_t root = 0;
        if (const int32_t result = BuildHuffmanTree(context, &root); result != kResultOk) {
            return result;
        }
        uint8_t area[16 + 256] = {};
        WriteTableSpecification(context, root, area);
        *spec = SpecOf(area);
        return kResultOk;
    }

    CodecContext* context = nullptr;
};

}  // namespace vorn::test
