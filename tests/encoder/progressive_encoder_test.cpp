// Progressive encoding: the symbols the block coders count for end-of-band
// runs, DC differences and held-back correction bits, the built-in scripts,
// the proprietary header of a progressive save, and saves that run out of
// memory part-way.
#include "encoder/progressive_encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "encoder/encoder_fixture.h"
#include "encoder/huffman_optimiser.h"
#include "encoder/save_fixture.h"
#include "frame/context.h"
#include "kernel_test_control.h"

namespace vorn::test {
namespace {

using Block = std::array<int16_t, 64>;

// A context that counts the symbols of one scan, as a counting run does.
class CountingTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        context = CreateCodecContext();
        ASSERT_NE(context, nullptr);
        Encoding(context).correctionBits = static_cast<uint32_t*>(KernelAlloc(kCorrectionBufferBytes));
        ASSERT_NE(Encoding(context).correctionBits, nullptr);
    }
    void TearDown() override {
        ReleaseProgressiveBuffers(context);
        ReleaseStatistics(context);
        DestroyCodecContext(context);
        KernelLeakCheck::TearDown();
    }

    ScanCoder Start(uint32_t start, uint32_t end, uint32_t high, uint32_t low) {
        scan = ScanScriptEntry{{0, 0, 0, 0}, 1, start, end, high, low, 1};
        EXPECT_EQ(StartStatistics(context, scan), kResultOk);
        Pipeline(context).eobRun = 0;
        Encoding(context).correctionFill = 0;
        return ScanCoder{&scan, nullptr, nullptr, 0, &predictor, true};
    }

    uint32_t Count(uint32_t kind, uint32_t symbol) { return SymbolStatistics(context, kind, 0)[symbol].count; }

    uint32_t TotalAc() {
        uint32_t total = 0;
        for (uint32_t s = 0; s < 256; ++s) {
            total += Count(kTableAc, s);
        }
        return total;
    }

    CodecContext* context = nullptr;
    ScanScriptEntry scan{};
    int32_t predictor = 0;
};

TEST_F(CountingTest, FortyThousandEmptyBlocksMakeRunsOf32767And7233) {
    const ScanCoder coder = Start(1, 63, 0, 0);
    const Block empty{};
    for (int b = 0; b < 40000; ++b) {
        ASSERT_EQ(EncodeAcFirst(context, coder, empty.data()), kResultOk);
    }
    ASSERT_EQ(FinishAcScan(context, coder), kResultOk);
    // A run of n blocks has the symbol (bit count of n - 1) << 4: 32767 has
    // 15 bits, 7233 has 13.
    EXPECT_EQ(Count(kTableAc, 0xE0), 1u);
    EXPECT_EQ(Count(kTableAc, 0xC0), 1u);
    EXPECT_EQ(TotalAc(), 2u);
}

TEST_F(CountingTest, EmptyBlocksOfAnInterleavedOrDcScanEndTheirRunAtOnce) {
    const ScanCoder coder = Start(0, 63, 0, 0);
    const Block empty{};
    for (int b = 0; b < 5; ++b) {
        ASSERT_EQ(EncodeAcFirst(context, coder, empty.data()), kResultOk);
    }
    EXPECT_EQ(Count(kTableAc, 0x00), 5u);
    EXPECT_EQ(Pipeline(context).eobRun, 0);
}

TEST_F(CountingTest, DcValuesTenAndThirteenWithAlOneGiveDifferencesFiveAndOne) {
    const ScanCoder coder = Start(0, 0, 0, 1);
    Block block{};
    block[0] = 10;
    ASSERT_EQ(EncodeDcFirst(context, coder, block.data()), kResultOk);
    EXPECT_EQ(predictor, 5);
    block[0] = 13;
    ASSERT_EQ(EncodeDcFirst(context, coder, block.data()), kResultOk);
    EXPECT_EQ(predictor, 6);
    EXPECT_EQ(Count(kTableDc, 3), 1u);  // 5
    EXPECT_EQ(Count(kTableDc, 1), 1u);  // 1
}

TEST_F(CountingTest, AcFirstCutsLongZeroRunsAndShiftsByAl) {
    const ScanCoder coder = Start(1, 63, 0, 1);
    Block block{};
    block[20] = -7;  // magnitude 3 after the shift: size 2, after 19 zeros
    block[21] = 1;   // 0 after the shift
    ASSERT_EQ(EncodeAcFirst(context, coder, block.data()), kResultOk);
    ASSERT_EQ(FinishAcScan(context, coder), kResultOk);
    EXPECT_EQ(Count(kTableAc, 0xF0), 1u);
    EXPECT_EQ(Count(kTableAc, 0x32), 1u);
    EXPECT_EQ(Count(kTableAc, 0x00), 1u);  // the run of one block
    EXPECT_EQ(TotalAc(), 3u);
}

// Blocks whose every coefficient was already sent hold back 63 correction
// bits each: the run is written once 1936 bits are held, after 31 blocks,
// so that the 8000-byte buffer never overflows.
TEST_F(CountingTest, HeldBackCorrectionBitsForceTheRunOutBeforeTheBufferFills) {
    const ScanCoder coder = Start(1, 63, 1, 0);
    Block block{};
    block.fill(3);
    for (int b = 0; b < 100; ++b) {
        ASSERT_EQ(EncodeAcRefine(context, coder, block.data()), kResultOk);
        ASSERT_LT(Encoding(context).correctionFill, kCorrectionBufferBytes / 4);
    }
    ASSERT_EQ(FinishRefineScan(context, coder), kResultOk);
    EXPECT_EQ(Count(kTableAc, 0x40), 3u);  // three runs of 31
    EXPECT_EQ(Count(kTableAc, 0x20), 1u);  // the last 7
    EXPECT_EQ(TotalAc(), 4u);
    EXPECT_EQ(Encoding(context).correctionFill, 0u);
}

TEST_F(CountingTest, RefinementCodesNewlySignificantCoefficientsWithTheirRun) {
    const ScanCoder coder = Start(1, 63, 1, 0);
    Block block{};
    block[3] = 1;    // new: run 2
    block[4] = 2;    // already sent: one correction bit
    block[30] = -1;  // new: run 25 = one ZRL, then run 9
    ASSERT_EQ(EncodeAcRefine(context, coder, block.data()), kResultOk);
    EXPECT_EQ(Count(kTableAc, 0x21), 1u);
    EXPECT_EQ(Count(kTableAc, 0xF0), 1u);
    EXPECT_EQ(Count(kTableAc, 0x91), 1u);
    EXPECT_EQ(Pipeline(context).eobRun, 1);
    ASSERT_EQ(FinishRefineScan(context, coder), kResultOk);
    EXPECT_EQ(Count(kTableAc, 0x00), 1u);
}

// Every script, followed to its end, sends every coefficient of every
// component to Al 0, each successive approximation step one bit at a time.
TEST(ProgressiveScriptTest, EveryScriptSendsEveryCoefficientCompletely) {
    CodecContext* context = CreateCodecContext();
    ASSERT_NE(context, nullptr);
    for (const uint32_t components : {1u, 3u}) {
        Kernels(context).mcuComponents = components;
        for (int32_t passes = 1; passes <= 10; ++passes) {
            SCOPED_TRACE(passes);
            Frame(context).passes = passes;
            LoadProgressiveScript(context);
            ASSERT_EQ(Encoder(context).scanCount, static_cast<uint32_t>(passes));
            std::array<std::array<int, 64>, 3> al{};
            for (auto& row : al) {
                row.fill(-1);
            }
            for (uint32_t s = 0; s < Encoder(context).scanCount; ++s) {
                const ScanScriptEntry& scan = Encoder(context).scanScript[s];
                EXPECT_EQ(scan.optimise, 1u);
                EXPECT_TRUE(scan.spectralStart == 0 || scan.componentCount == 1);
                for (uint32_t p = 0; p < scan.componentCount; ++p) {
                    for (uint32_t k = scan.spectralStart; k <= scan.spectralEnd; ++k) {
                        int& sent = al[scan.components[p]][k];
                        if (scan.approxHigh == 0) {
                            EXPECT_EQ(sent, -1) << s << " " << k;
                        } else {
                            EXPECT_EQ(sent, static_cast<int>(scan.approxHigh)) << s << " " << k;
                            EXPECT_EQ(scan.approxLow + 1, scan.approxHigh);
                        }
                        sent = static_cast<int>(scan.approxLow);
                    }
                }
            }
            for (uint32_t c = 0; c < components; ++c) {
                for (int k = 0; k < 64; ++k) {
                    EXPECT_EQ(al[c][k], 0) << c << " " << k;
                }
            }
        }
    }
    DestroyCodecContext(context);
}

class ProgressiveSaveTest : public KernelLeakCheck {};

TEST_F(ProgressiveSaveTest, ProprietaryHeaderNamesAProgressiveStreamWithEmbeddedTables) {
    const std::string path = TempPath("progressive.vrn");
    const TestImage image = MakeTestImage(40, 24, 3);
    HostImage bitmap(image, 1);
    for (const int32_t passes : {1, 4}) {
        SaveCall call(path, bitmap.get(), 24, 5, 50);
        call.request.saveOptions.passes = passes;
        ASSERT_EQ(call.Run(), 1);
        EXPECT_EQ(call.log.rowsAsked.size(), 24u);
        const std::vector<uint8_t> bytes = ReadFileBytes(path);
        ASSERT_GT(bytes.size(), 46u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "Vorn");
        EXPECT_EQ(bytes[24], passes == 1 ? 0x08 : 0x0C);
        EXPECT_EQ(Le32At(bytes, 34), 46u);
    }
}

// Every allocation of a progressive save fails once in turn: the save
// answers the memory code and leaves no block or handle behind.
TEST_F(ProgressiveSaveTest, FailedAllocationsLeakNothing) {
    const TestImage colour = MakeTestImage(37, 21, 3);
    const TestImage grey = MakeTestImage(37, 21, 1);
    for (const TestImage* image : {&colour, &grey}) {
        const std::string path = TempPath("progressive_memory.jpg");
        HostImage bitmap(*image, 1);
        bool completed = false;
        uint32_t failures = 0;
        for (uint32_t n = 1; !completed && n < 300; ++n) {
            SCOPED_TRACE(n);
            const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
            const uint32_t handles = KernelTestOpenHandles();
            SaveCall call(path, bitmap.get(), image->channels == 1 ? 8 : 24, 21, 50);
            call.request.saveOptions.passes = 10;
            KernelTestReset();
            KernelTestFailAllocation(n);
            const int32_t result = call.Run();
            KernelTestReset();
            completed = result == kResultSuccess;
            if (!completed) {
                EXPECT_EQ(result, kResultNoMemory);
                ++failures;
            }
            EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), blocks);
            EXPECT_EQ(KernelTestOpenHandles(), handles);
        }
        EXPECT_TRUE(completed);
        // Beyond the sequential save's blocks: the statistics, the
        // coefficient store and the correction-bit buffer.
        EXPECT_GE(failures, 8u);
    }
}

}  // namespace
}  // namespace vorn::test
