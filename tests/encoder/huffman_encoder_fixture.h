// Shared by the Huffman encoder tests: a context whose bit writer writes
// into the fake sink, code tables from the table pool and random blocks.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "decoder/entropy_fixture.h"
#include "encoder/huffman_encoder.h"
#include "frame/context.h"
#include "streams/byte_writer.h"
#include "streams/fake_streams.h"
#include "support/test_support.h"

namespace vorn::test {

using Bytes = std::vector<uint8_t>;

class HuffmanEncoderFixture : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        context = CreateCodecContext();
        ASSERT_NE(context, nullptr);
        ResetCodecDefaults(context, 0);
        workBuffer.assign(kEncoderWorkBufferSize, 0);
    }

    void TearDown() override {
        for (void*& form : forms) {
            FreeBlock(form);
        }
        DestroyCodecContext(context);
        KernelLeakCheck::TearDown();
    }

    // Opens the first window as the encoder start does and starts the writer.
    void Start(uint32_t windowSize, uint32_t restartInterval = 0) {
        sink.windowSize = windowSize;
        sink.Attach(context);
        ResetOutputWindow(context);
        uint8_t* pointer = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(OutputControl(context, &pointer, 0, &count, kOutputMoveBy), kResultOk);
        Restarts(context).declaredRestartInterval = restartInterval;
        StartRestartCounting(context);
        AttachCodeList(context, workBuffer.data());
        ASSERT_EQ(StartEntropyCoding(context), kResultOk);
    }

    Bytes Finish() {
        EXPECT_EQ(FlushBitWriter(context), kResultOk);
        uint8_t* pointer = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(OutputControl(context, &pointer, 0, &count, kOutputFlush), kResultOk);
        return sink.stored;
    }

    const HuffmanCode* Coder(uint32_t kind, const HuffmanSpec& spec) {
        void* form = nullptr;
        const int32_t result = kind == kTableDc ? BuildDcCoder(context, kDirectionEncode, spec.data(), &form)
                                                : BuildAcCoder(context, kDirectionEncode, spec.data(), &form);
        EXPECT_EQ(result, kResultOk);
        forms.push_back(form);
        return static_cast<const HuffmanCode*>(form);
    }

    void UseStandardTables() {
        dcSpec = StandardTable(kStandardDcLuma);
        acSpec = StandardTable(kStandardAcLuma);
        dcTable = Coder(kTableDc, dcSpec);
        acTable = Coder(kTableAc, acSpec);
    }

    int32_t Encode(const std::vector<int32_t>& block) {
        return EncodeBlock(context, block.data(), &Bits(context).dcPredictors[0], dcTable, acTable);
    }

    int32_t Encode(const std::vector<int16_t>& block) {
        return EncodeBlock(context, block.data(), &Bits(context).dcPredictors[0], dcTable, acTable);
    }

    CodecContext* context = nullptr;
    FakeSink sink;
    std::vector<uint8_t> workBuffer;
    std::vector<void*> forms;
    HuffmanSpec dcSpec;
    HuffmanSpec acSpec;
    const HuffmanCode* dcTable = nullptr;
    const HuffmanCode* acTable = nullptr;
};

// 17 symbols with one code of each length 1 to 15 and two of length 16, the
// last listed symbol getting the all-ones 16-bit code.
inline HuffmanSpec LongCodesEndingWith(std::vector<uint8_t> symbols) {
    HuffmanSpec spec(16, 1);
    spec[15] = 2;
    spec.insert(spec.end(), symbols.begin(), symbols.end());
    return spec;
}

// Every DC category 0 to 16 as a 5-bit code equal to the category.
inline HuffmanSpec FiveBitCategories() {
    HuffmanSpec spec(16, 0);
    spec[4] = 17;
    for (uint8_t s = 0; s <= 16; ++s) {
        spec.push_back(s);
    }
    return spec;
}

// End of block, ZRL and every run with every size 1 to 15 at 8 bits each,
// so that the largest magnitudes are coded.
inline HuffmanSpec EveryAcSymbol() {
    HuffmanSpec spec(16, 0);
    spec.insert(spec.end(), {0x00, 0xF0});
    for (int run = 0; run < 16; ++run) {
        for (int size = 1; size <= 15; ++size) {
            spec.push_back(static_cast<uint8_t>(run << 4 | size));
        }
    }
    spec[7] = static_cast<uint8_t>(spec.size() - 16);
    return spec;
}

// Blocks of every shape the AC coder distinguishes, with magnitudes of up to
// `largestSize` bits and many all-ones value bits, which make 0xFF bytes likely.
inline std::vector<std::vector<int32_t>> RandomBlocks(uint32_t count, uint32_t largestSize, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::vector<int32_t>> blocks;
    for (uint32_t b = 0; b < count; ++b) {
        std::vector<int32_t> block(64, 0);
        const uint32_t shape = random() % 5;
        for (int k = 0; k < 64; ++k) {
            const bool nonZero = shape == 0 || k == 0 || random() % (shape == 1 ? 17 : 2 + shape) == 0;
            if (!nonZero) {
                continue;
            }
            const uint32_t size = 1 + random() % largestSize;
            const uint32_t magnitude = random() % 3 == 0 ? (1u << size) - 1 : (1u << (size - 1)) + random() % (1u << (size - 1));
            block[k] = random() % 2 == 0 ? static_cast<int32_t>(magnitude) : -static_cast<int32_t>(magnitude);
        }
        if (shape == 4) {
            block[63] = random() % 2 == 0 ? 1 : -1;
        }
        blocks.push_back(block);
    }
    return blocks;
}

}  // namespace vorn::test
