// The sequential decoder's fast way through plain bytes (a 64-bit window and
// lookups that hold the values of short codes) against its careful reader:
// fed one byte per run, the reader never opens the window, so the two must
// give the same coefficients, results and stream positions.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoder/entropy_fixture.h"
#include "decoder/huffman_decoder.h"

namespace vorn {
namespace {

using test::BitWriter;
using test::CodesBySymbol;
using test::EncodeBlock;
using test::EntropyFixture;
using test::HuffmanSpec;
using test::SpecFromLengths;
using test::StandardTable;

using Block = std::vector<int16_t>;

constexpr uint32_t kComponents = 2;

// DC sizes whose code and value bits come to exactly 10 and 11 (the edge of
// the value lookups), and more.
HuffmanSpec EdgeDcTable() {
    return SpecFromLengths({{0, 3}, {1, 9}, {2, 8}, {3, 8}, {4, 6}, {5, 6}, {6, 4}, {7, 4}, {8, 3}, {9, 4},
                            {10, 5}, {11, 7}});
}

// Every AC symbol, those of runs 0, 2 and 9 with codes whose value bits
// bring them to 9, 10 and 11 bits, an end of block whose code is longer than
// a lookup's index, and size-0 symbols besides the zero run of 16.
HuffmanSpec EdgeAcTable() {
    std::vector<int> lengths(256, 0);
    for (int run = 0; run < 16; ++run) {
        for (int size = 1; size <= 10; ++size) {
            lengths[run << 4 | size] = 16;
        }
        lengths[run << 4 | 1] = 9;
    }
    for (int size = 1; size <= 7; ++size) {
        lengths[size] = 10 - size;
        lengths[0x20 | size] = 11 - size;
    }
    lengths[0x08] = 3;
    lengths[0x09] = 5;
    lengths[0x0A] = 6;
    for (int size = 8; size <= 10; ++size) {
        lengths[0x20 | size] = 8;
    }
    for (int size = 1; size <= 10; ++size) {
        lengths[0x90 | size] = size <= 4 ? 9 - size : 10;
    }
    lengths[0x00] = 11;
    lengths[0xF0] = 4;
    lengths[0x30] = 12;
    lengths[0xE0] = 12;
    std::vector<std::pair<uint8_t, int>> symbols;
    for (int symbol = 0; symbol < 256; ++symbol) {
        if (lengths[symbol] != 0) {
            symbols.emplace_back(static_cast<uint8_t>(symbol), lengths[symbol]);
        }
    }
    return SpecFromLengths(symbols);
}

// The first 16 bits that no code of the table begins: canonical codes fill
// the code space from the bottom.
uint32_t UnmatchedBits(const HuffmanSpec& spec) {
    uint32_t covered = 0;
    for (int length = 1; length <= 16; ++length) {
        covered += spec[length - 1] * (1u << (16 - length));
    }
    return std::min(covered, 0xFFFFu);
}

struct TableSet {
    const char* name;
    HuffmanSpec dc[kComponents];
    HuffmanSpec ac[kComponents];
};

const TableSet kTableSets[] = {
    {"Standard",
     {StandardTable(test::kStandardDcLuma), StandardTable(test::kStandardDcChroma)},
     {StandardTable(test::kStandardAcLuma), StandardTable(test::kStandardAcChroma)}},
    {"Edges",
     {EdgeDcTable(), StandardTable(test::kStandardDcChroma)},
     {EdgeAcTable(), StandardTable(test::kStandardAcChroma)}},
};

// How the stream ends after its good blocks.
enum class Tail { kClean, kNoMatchingCode, kBeyondTheLastPosition };

struct WindowCase {
    const TableSet* tables;
    uint32_t density;
    Tail tail;
    // Declared, without markers in the data: short intervals make the window
    // decode without its value lookups.
    uint32_t restartInterval;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.tables->name << " density " << c.density; }

// What a decode of the whole stream gave.
struct Outcome {
    std::vector<Block> blocks;
    uint32_t decoded = 0;
    int32_t result = kResultOk;
    uint32_t bitBuffer = 0;
    int32_t bitsValid = 0;
    uint32_t cursor = 0;
    int32_t predictors[kComponents] = {};

    bool operator==(const Outcome&) const = default;
};

class WindowDecoding : public EntropyFixture, public ::testing::WithParamInterface<WindowCase> {
protected:
    void SetUp() override {
        EntropyFixture::SetUp();
        const TableSet& tables = *GetParam().tables;
        for (uint32_t c = 0; c < kComponents; ++c) {
            dc_[c] = Lookup(tables.dc[c], kDcLookupBits);
            ac_[c] = Lookup(tables.ac[c], kAcLookupBits);
            dcCodes_[c] = CodesBySymbol(tables.dc[c]);
            acCodes_[c] = CodesBySymbol(tables.ac[c]);
        }
    }

    // Random blocks with about `density` 64ths of their coefficients
    // nonzero, every value size from 1 to 10, in the symbols the AC table has.
    std::vector<Block> RandomBlocks(uint32_t count, uint32_t density, std::mt19937& random) {
        std::vector<Block> blocks(count, Block(64, 0));
        for (Block& block : blocks) {
            block[0] = static_cast<int16_t>(static_cast<int32_t>(random() % 2047) - 1023);
            for (int k = 1; k < 64; ++k) {
                if (random() % 64 < density) {
                    const uint32_t size = 1 + random() % 10;
                    const auto magnitude = static_cast<int32_t>((1u << (size - 1)) + random() % (1u << (size - 1)));
                    block[k] = static_cast<int16_t>(random() % 2 != 0 ? magnitude : -magnitude);
                }
            }
        }
        return blocks;
    }

    std::vector<uint8_t> Encode(const std::vector<Block>& blocks, Tail tail) {
        BitWriter writer;
        int32_t predictors[kComponents] = {};
        for (size_t i = 0; i < blocks.size(); ++i) {
            const uint32_t c = i % kComponents;
            EncodeBlock(writer, dcCodes_[c], acCodes_[c], blocks[i].data(), predictors[c]);
        }
        const uint32_t c = blocks.size() % kComponents;
        if (tail == Tail::kBeyondTheLastPosition) {
            // Positions 1 to 62 filled, then a run of 1 that would reach 64.
            writer.PutCode(dcCodes_[c], 0);
            for (int k = 1; k < 63; ++k) {
                writer.PutCode(acCodes_[c], 0x01);
                writer.PutValue(1, 1);
            }
            writer.PutCode(acCodes_[c], 0x11);
            writer.PutValue(1, 1);
        } else if (tail == Tail::kNoMatchingCode) {
            writer.PutCode(dcCodes_[c], 0);
            writer.Put(UnmatchedBits(GetParam().tables->ac[c]), 16);
        }
        // Plain bytes after the data, so that the window may run to its end.
        writer.Flush();
        for (int i = 0; i < 24; ++i) {
            writer.Put(0x5A, 8);
        }
        return writer.bytes;
    }

    // The stream in runs of `maxDelivery` bytes, `mcusPerCall` MCUs of one
    // block of each component per call of DecodeMcuBlocks, up to the first
    // failure.
    Outcome Decode(const std::vector<uint8_t>& bytes, uint32_t maxDelivery, uint32_t mcusPerCall, uint32_t blocks) {
        Feed(bytes, maxDelivery);
        Restarts(context_).declaredRestartInterval = GetParam().restartInterval;
        EXPECT_EQ(StartEntropySegment(context_), kResultOk);
        Outcome outcome;
        outcome.blocks.assign(blocks, Block(64, 0x5555));
        while (outcome.decoded < blocks && outcome.result == kResultOk) {
            const uint32_t mcus = std::min(mcusPerCall, (blocks - outcome.decoded) / kComponents);
            std::vector<EntropyBlock> jobs;
            for (uint32_t b = 0; b < mcus * kComponents; ++b) {
                const uint32_t c = b % kComponents;
                jobs.push_back({outcome.blocks[outcome.decoded + b].data(), &Bits(context_).dcPredictors[c], dc_[c],
                                ac_[c]});
            }
            uint32_t decoded = 0;
            outcome.result = DecodeMcuBlocks(context_, jobs.data(), kComponents, mcus, &decoded);
            outcome.decoded += decoded;
        }
        const BitReader& bits = Bits(context_);
        outcome.bitBuffer = bits.bitBuffer;
        outcome.bitsValid = bits.bitsValid;
        outcome.cursor = CursorOffset();
        for (uint32_t c = 0; c < kComponents; ++c) {
            outcome.predictors[c] = bits.dcPredictors[c];
        }
        return outcome;
    }

    const uint32_t* dc_[kComponents] = {};
    const uint32_t* ac_[kComponents] = {};
    std::vector<test::Code> dcCodes_[kComponents];
    std::vector<test::Code> acCodes_[kComponents];
};

TEST_P(WindowDecoding, GivesWhatTheCarefulReaderGives) {
    const WindowCase& c = GetParam();
    std::mt19937 random(7000 + c.density + 100 * static_cast<uint32_t>(c.tail));
    const std::vector<Block> blocks = RandomBlocks(120, c.density, random);
    const uint32_t total = static_cast<uint32_t>(blocks.size()) + (c.tail == Tail::kClean ? 0 : kComponents);
    const std::vector<uint8_t> bytes = Encode(blocks, c.tail);
    const Outcome careful = Decode(bytes, 1, 1, total);
    for (const uint32_t mcusPerCall : {1u, 7u, 64u}) {
        EXPECT_EQ(Decode(bytes, 65534, mcusPerCall, total), careful) << mcusPerCall << " MCUs per call";
    }
    if (c.tail == Tail::kClean) {
        ASSERT_EQ(careful.result, kResultOk);
        EXPECT_EQ(careful.blocks, blocks);
    } else {
        EXPECT_EQ(careful.result, kResultCorruptData);
        EXPECT_EQ(careful.decoded, blocks.size());
    }
}

std::vector<WindowCase> WindowCases() {
    std::vector<WindowCase> cases;
    for (const TableSet& tables : kTableSets) {
        for (const uint32_t interval : {0u, 3u}) {
            for (const uint32_t density : {0u, 1u, 4u, 16u, 63u}) {
                cases.push_back({&tables, density, Tail::kClean, interval});
            }
            cases.push_back({&tables, 4, Tail::kNoMatchingCode, interval});
            cases.push_back({&tables, 4, Tail::kBeyondTheLastPosition, interval});
        }
    }
    return cases;
}

std::string WindowCaseName(const ::testing::TestParamInfo<WindowCase>& info) {
    static const char* const kTails[] = {"Clean", "NoMatchingCode", "BeyondTheLastPosition"};
    return std::string(info.param.tables->name) + "Density" + std::to_string(info.param.density) +
           kTails[static_cast<int>(info.param.tail)] + "Interval" + std::to_string(info.param.restartInterval);
}

INSTANTIATE_TEST_SUITE_P(Streams, WindowDecoding, ::testing::ValuesIn(WindowCases()), WindowCaseName);

// A table the pool replaces between two segments, at the same place in
// memory or not, must not be decoded with what was built from the old one.
class ReplacedTable : public EntropyFixture {
protected:
    void SetUp() override {
        EntropyFixture::SetUp();
        PointTablesAtAreas(context_);
        Frame(context_).componentCount = 1;
        SetTables(StandardTable(test::kStandardDcLuma), StandardTable(test::kStandardAcLuma));
    }

    void SetTables(const HuffmanSpec& dc, const HuffmanSpec& ac) {
        std::memset(context_->dcSpecArea[0], 0, sizeof context_->dcSpecArea[0]);
        std::memcpy(context_->dcSpecArea[0], dc.data(), dc.size());
        std::memset(context_->acSpecArea[0], 0, sizeof context_->acSpecArea[0]);
        std::memcpy(context_->acSpecArea[0], ac.data(), ac.size());
        ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableDc), kResultOk);
        ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultOk);
        dcCodes_ = CodesBySymbol(dc);
        acCodes_ = CodesBySymbol(ac);
    }

    const uint32_t* PoolTable(uint32_t kind) {
        const TablePool& pool = Pool(context_, kind);
        return static_cast<const uint32_t*>(pool.derived[pool.slotMap[0]][kDirectionDecode - 1]);
    }

    // Blocks of small values coded with the current tables, decoded again
    // through the pool's forms, many MCUs per call.
    void ExpectRoundTrip(uint32_t seed) {
        std::mt19937 random(seed);
        std::vector<Block> blocks(40, Block(64, 0));
        BitWriter writer;
        int32_t predictor = 0;
        for (Block& block : blocks) {
            block[0] = static_cast<int16_t>(static_cast<int32_t>(random() % 64) - 32);
            for (int k = 1; k < 16; ++k) {
                block[k] = static_cast<int16_t>(static_cast<int32_t>(random() % 7) - 3);
            }
            EncodeBlock(writer, dcCodes_, acCodes_, block.data(), predictor);
        }
        writer.Flush();
        for (int i = 0; i < 16; ++i) {
            writer.Put(0x5A, 8);
        }
        Feed(writer.bytes);
        ASSERT_EQ(StartEntropySegment(context_), kResultOk);
        std::vector<Block> decoded(blocks.size(), Block(64, 0));
        std::vector<EntropyBlock> jobs;
        for (Block& block : decoded) {
            jobs.push_back({block.data(), &Bits(context_).dcPredictors[0], PoolTable(kTableDc), PoolTable(kTableAc)});
        }
        uint32_t count = 0;
        ASSERT_EQ(DecodeMcuBlocks(context_, jobs.data(), 1, static_cast<uint32_t>(jobs.size()), &count), kResultOk);
        EXPECT_EQ(count, blocks.size());
        EXPECT_EQ(decoded, blocks);
    }

    std::vector<test::Code> dcCodes_;
    std::vector<test::Code> acCodes_;
};

// The codes of the standard tables with the symbols of each length reversed:
// the same code lengths, so the same space in memory, other values.
HuffmanSpec Reversed(const HuffmanSpec& spec) {
    HuffmanSpec reversed = spec;
    size_t at = 16;
    for (int length = 0; length < 16; ++length) {
        std::reverse(reversed.begin() + static_cast<std::ptrdiff_t>(at),
                     reversed.begin() + static_cast<std::ptrdiff_t>(at + spec[length]));
        at += spec[length];
    }
    return reversed;
}

TEST_F(ReplacedTable, DecodesWithTheNewCodesAfterTheNextSegmentStart) {
    ExpectRoundTrip(1);
    SetTables(Reversed(StandardTable(test::kStandardDcLuma)), Reversed(StandardTable(test::kStandardAcLuma)));
    ExpectRoundTrip(2);
    SetTables(StandardTable(test::kStandardDcLuma), StandardTable(test::kStandardAcLuma));
    ExpectRoundTrip(3);
}

TEST_F(ReplacedTable, KeepsWhatItBuiltWhileThePoolHoldsTheSameTables) {
    ExpectRoundTrip(4);
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultOk);
    ExpectRoundTrip(5);
    ExpectRoundTrip(6);
}

}  // namespace
}  // namespace vorn
