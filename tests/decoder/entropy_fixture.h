// Shared by the entropy-decoding tests: Huffman tables, an encoder of
// entropy-coded bits and a context fed from a byte vector.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "decoder/huffman_decoder.h"
#include "decoder/marker_parser.h"
#include "decoder/table_pool.h"
#include "frame/context.h"
#include "streams/byte_reader.h"
#include "streams/fake_streams.h"
#include "support/test_support.h"

namespace vorn::test {

// 16 counts of codes by length, then the symbols in code order.
using HuffmanSpec = std::vector<uint8_t>;

// (symbol, code length) pairs; symbols of one length keep their order.
inline HuffmanSpec SpecFromLengths(std::vector<std::pair<uint8_t, int>> symbols) {
    std::stable_sort(symbols.begin(), symbols.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    HuffmanSpec spec(16, 0);
    for (const auto& [symbol, length] : symbols) {
        ++spec[length - 1];
        spec.push_back(symbol);
    }
    return spec;
}

enum StandardTableIndex { kStandardDcLuma = 0, kStandardDcChroma = 1, kStandardAcLuma = 2, kStandardAcChroma = 3 };

// A table of the built-in DHT segment, in its order.
inline HuffmanSpec StandardTable(int index) {
    const uint8_t* p = kAnnexKHuffmanSegment + 2;
    for (int i = 0;; ++i) {
        ++p;
        uint32_t count = 0;
        for (int l = 0; l < 16; ++l) {
            count += p[l];
        }
        if (i == index) {
            return HuffmanSpec(p, p + 16 + count);
        }
        p += 16 + count;
    }
}

struct Code {
    uint32_t length = 0;
    uint32_t code = 0;
};

// The canonical code of every symbol value (length 0: not in the table),
// worked out here independently of the table pool.
inline std::vector<Code> CodesBySymbol(const HuffmanSpec& spec) {
    std::vector<Code> codes(256);
    uint32_t code = 0;
    size_t at = 16;
    for (uint32_t length = 1; length <= 16; ++length) {
        for (int n = 0; n < spec[length - 1]; ++n) {
            codes[spec[at++]] = {length, code++};
        }
        code <<= 1;
    }
    return codes;
}

// Writes bits most significant first, stuffing a zero after every 0xFF.
class BitWriter {
public:
    void Put(uint32_t value, uint32_t count) {
        for (uint32_t i = count; i-- > 0;) {
            accumulator_ = accumulator_ << 1 | ((value >> i) & 1);
            if (++filled_ == 8) {
                EmitByte();
            }
        }
    }

    void PutCode(const std::vector<Code>& codes, uint8_t symbol) {
        EXPECT_NE(codes[symbol].length, 0u) << "symbol " << int(symbol) << " is not in the table";
        Put(codes[symbol].code, codes[symbol].length);
    }

    static uint32_t SizeOf(int32_t value) {
        uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
        uint32_t size = 0;
        while (magnitude != 0) {
            ++size;
            magnitude >>= 1;
        }
        return size;
    }

    void PutValue(int32_t value, uint32_t size) {
        const int32_t bits = value < 0 ? value + (1 << size) - 1 : value;
        Put(static_cast<uint32_t>(bits), size);
    }

    // Pads with one-bits to the next byte boundary.
    void Flush() {
        while (filled_ != 0) {
            Put(1, 1);
        }
    }

    void Marker(uint8_t code) {
        Flush();
        bytes.push_back(0xFF);
        bytes.push_back(code);
    }

    void Raw(const std::vector<uint8_t>& raw) {
        Flush();
        bytes.insert(bytes.end(), raw.begin(), raw.end());
    }

    std::vector<uint8_t> bytes;

private:
    void EmitByte() {
        bytes.push_back(static_cast<uint8_t>(accumulator_));
        if (static_cast<uint8_t>(accumulator_) == 0xFF) {
            bytes.push_back(0x00);
        }
        accumulator_ = 0;
        filled_ = 0;
    }

    uint32_t accumulator_ = 0;
    uint32_t filled_ = 0;
};

// Encodes one block of 64 coefficients in zig-zag order as a baseline encoder does.
inline void EncodeBlock(BitWriter& writer, const std::vector<Code>& dc, const std::vector<Code>& ac,
                        const int16_t* block, int32_t& predictor) {
    const int32_t difference = block[0] - predictor;
    predictor = block[0];
    const uint32_t dcSize = BitWriter::SizeOf(difference);
    writer.PutCode(dc, static_cast<uint8_t>(dcSize));
    writer.PutValue(difference, dcSize);
    uint32_t run = 0;
    for (int k = 1; k < 64; ++k) {
        if (block[k] == 0) {
            ++run;
            continue;
        }
        while (run > 15) {
            writer.PutCode(ac, 0xF0);
            run -= 16;
        }
        const uint32_t size = BitWriter::SizeOf(block[k]);
        writer.PutCode(ac, static_cast<uint8_t>(run << 4 | size));
        writer.PutValue(block[k], size);
        run = 0;
    }
    if (run != 0) {
        writer.PutCode(ac, 0x00);
    }
}

// A context fed from a byte vector through the scriptable source, with a
// segment buffer and lookup tables built by the table pool's builder.
class EntropyFixture : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        context_ = CreateCodecContext();
        ASSERT_NE(context_, nullptr);
        ResetCodecDefaults(context_, 0);
        context_->segmentBuffer = static_cast<uint8_t*>(KernelAlloc(kSegmentBufferSize));
        ASSERT_NE(context_->segmentBuffer, nullptr);
    }

    void TearDown() override {
        for (uint32_t*& table : lookups_) {
            FreeBlock(table);
        }
        ReleaseTablePools(context_);
        FreeBlock(context_->segmentBuffer);
        DestroyCodecContext(context_);
        KernelLeakCheck::TearDown();
    }

    void Feed(const std::vector<uint8_t>& bytes, uint32_t maxDelivery = 65534) {
        source_.data = bytes;
        source_.maxDelivery = maxDelivery;
        source_.readPosition = 0;
        source_.Attach(context_);
        ResetInputWindow(context_);
        Window(context_).segmentRemaining = kUnboundedSegment;
    }

    const uint32_t* Lookup(const HuffmanSpec& spec, uint32_t firstLevelBits) {
        uint32_t* table = nullptr;
        EXPECT_EQ(BuildLookupTable(spec.data(), firstLevelBits, &table), kResultOk);
        lookups_.push_back(table);
        return table;
    }

    // DC and AC tables used by Decode.
    void UseTables(const HuffmanSpec& dc, const HuffmanSpec& ac) {
        dcLookup_ = Lookup(dc, kDcLookupBits);
        acLookup_ = Lookup(ac, kAcLookupBits);
        dcCodes_ = CodesBySymbol(dc);
        acCodes_ = CodesBySymbol(ac);
    }

    int32_t Decode(int16_t* block, int component = 0) {
        return DecodeBlock(context_, block, &Bits(context_).dcPredictors[component], dcLookup_, acLookup_);
    }

    uint32_t CursorOffset() const {
        const BitReader& bits = Bits(context_);
        const uint8_t* data = source_.data.data();
        return static_cast<uint32_t>(bits.entropyCursor - data);
    }

    CodecContext* context_ = nullptr;
    FakeSource source_;
    std::vector<uint32_t*> lookups_;
    const uint32_t* dcLookup_ = nullptr;
    const uint32_t* acLookup_ = nullptr;
    std::vector<Code> dcCodes_;
    std::vector<Code> acCodes_;
};

}  // namespace vorn::test
