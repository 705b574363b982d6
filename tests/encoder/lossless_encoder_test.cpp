// Lossless encoding: the coded differences of small rows, bit by bit,
// restart markers, and saves that run out of memory part-way.
#include "encoder/lossless_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "encoder/encode_pipeline_fixture.h"
#include "encoder/lossless_fixture.h"
#include "kernel_test_control.h"

namespace vorn::test {
namespace {

constexpr uint32_t kLosslessGrey8 = 9;
constexpr uint32_t kLosslessGrey16 = 11;
constexpr uint32_t kLosslessColour = 12;

// Host rows of any sample layout; `pixelBytes` is only used to step to a
// load's left edge, which is 0 for lossless streams.
TestRows RowsOf(uint32_t width, uint32_t pixelBytes, const std::vector<std::vector<uint8_t>>& rows) {
    TestRows image{width, static_cast<uint32_t>(rows.size()), pixelBytes, 0, {}};
    image.stride = (width * pixelBytes + 3) / 4 * 4;
    image.pixels.assign(static_cast<size_t>(image.stride) * image.height, 0);
    for (size_t y = 0; y < rows.size(); ++y) {
        std::copy(rows[y].begin(), rows[y].end(), image.pixels.begin() + static_cast<long>(y * image.stride));
    }
    return image;
}

class LosslessEncoderTest : public EncodePipelineFixture {
protected:
    // The entropy-coded data of a one-scan stream: the bytes after the SOS
    // segment without the closing EOI.
    std::vector<uint8_t> EncodeData(uint32_t layout, uint32_t precision, const TestRows& image, uint32_t interval) {
        Load({layout, image.width, image.height, 0, kContainerJpeg, precision, kFlagLossless});
        Restarts(context).declaredRestartInterval = interval;
        OpenOutput(64);
        EXPECT_EQ(EncodeImage(image, nullptr), kResultOk);
        std::vector<uint8_t> data;
        SplitSegments(Output(), 0, &data);
        EXPECT_GE(data.size(), 2u);
        if (data.size() >= 2) {
            EXPECT_EQ(data[data.size() - 2], 0xFF);
            EXPECT_EQ(data[data.size() - 1], 0xD9);
            data.resize(data.size() - 2);
        }
        return data;
    }
};

// Size codes of the 9-symbol table (code lengths 2, five of 3, then 4, 5, 6):
// size 0 "00", 1 "010", 2 "011". 130, 131, 129 after the default 128 are the
// differences 2, 1, -2: 011 10, 010 1, 011 01, padded with ones. A restart
// interval longer than the image takes the sample-by-sample path.
TEST_F(LosslessEncoderTest, FirstRowIsCodedAsDifferencesFromTheLeft) {
    const TestRows row = RowsOf(3, 1, {{130, 131, 129}});
    for (const uint32_t interval : {0u, 100u}) {
        SCOPED_TRACE(interval);
        ShutdownCodec(context);
        sink.stored.clear();
        EXPECT_EQ(EncodeData(kLosslessGrey8, 8, row, interval), (std::vector<uint8_t>{0x72, 0xB7}));
    }
}

// Row 2 starts from 130 above it (131: difference 1, "010 1"), not from the
// default (3) nor from the end of row 1 (200).
TEST_F(LosslessEncoderTest, FirstSampleOfARowIsPredictedFromTheFirstSampleAbove) {
    const TestRows rows = RowsOf(2, 1, {{130, 130}, {131, 131}});
    for (const uint32_t interval : {0u, 100u}) {
        SCOPED_TRACE(interval);
        ShutdownCodec(context);
        sink.stored.clear();
        // 011 10 | 00 | 010 1 | 00, padded: 0111 0000 1010 0111.
        EXPECT_EQ(EncodeData(kLosslessGrey8, 8, rows, interval), (std::vector<uint8_t>{0x70, 0xA7}));
    }
}

// 0 after the default 32768, then 32768 after 0: both differences are
// -32768, size 16 (the 14-bit code of 13 ones and a zero) without value
// bits. Every 0xFF is followed by a stuffed 0x00.
TEST_F(LosslessEncoderTest, DifferenceOfMinus32768IsSize16WithoutValueBits) {
    const TestRows row = RowsOf(2, 2, {{0x00, 0x00, 0x00, 0x80}});
    EXPECT_EQ(EncodeData(kLosslessGrey16, 16, row, 0), (std::vector<uint8_t>{0xFF, 0x00, 0xFB, 0xFF, 0x00, 0xEF}));
}

// Pixel bytes 10, 128, 129 are components 2, 1, 0: 129 (difference 1,
// "010 1"), 128 ("00"), 10 (difference -118: size 7 "11110", then the low 7
// bits of -119, "0001001").
TEST_F(LosslessEncoderTest, ColourPixelsAreCodedThirdByteFirst) {
    const TestRows pixel = RowsOf(1, 3, {{10, 128, 129}});
    EXPECT_EQ(EncodeData(kLosslessColour, 8, pixel, 0), (std::vector<uint8_t>{0x53, 0xC2, 0x7F}));
}

struct LosslessRestartCase {
    uint32_t width;
    uint32_t height;
    uint32_t interval;
    std::vector<uint8_t> markers;
};

class LosslessRestartTest : public LosslessEncoderTest, public ::testing::WithParamInterface<LosslessRestartCase> {};

// The countdown runs per pixel; markers cycle through 0 to 7 and follow the
// last pixel too when the interval divides the image.
TEST_P(LosslessRestartTest, MarkersFollowEveryIntervalOfPixels) {
    const LosslessRestartCase& c = GetParam();
    EXPECT_EQ(RestartMarkers(EncodeData(kLosslessColour, 8, MakeRows(c.width, c.height, 3, 1), c.interval)), c.markers);
}

const LosslessRestartCase kLosslessRestartCases[] = {
    {5, 2, 5, {0xD0, 0xD1}},
    {5, 2, 3, {0xD0, 0xD1, 0xD2}},
    {3, 3, 1, {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD0}},
    {5, 2, 11, {}},
};

INSTANTIATE_TEST_SUITE_P(Intervals, LosslessRestartTest, ::testing::ValuesIn(kLosslessRestartCases));

// A row of differences longer than the code list is written in pieces.
TEST_F(LosslessEncoderTest, LongGreyRowEqualsItsSampleBySampleCoding) {
    const TestRows rows = MakeRows(301, 3, 1, 4);
    const std::vector<uint8_t> fast = EncodeData(kLosslessGrey8, 8, rows, 0);
    ShutdownCodec(context);
    sink.stored.clear();
    EXPECT_EQ(EncodeData(kLosslessGrey8, 8, rows, 1000), fast);
}

TEST_F(LosslessEncoderTest, LayoutOutsideTheLosslessOnesIsBadLayout) {
    Configure({kLosslessGrey8, 4, 1, 0, kContainerJpeg, 8, kFlagLossless});
    Frame(context).samplingLayout = 2;
    uint8_t row[4] = {};
    uint8_t* rows[1] = {row};
    EXPECT_EQ(EncodeLosslessRow(context, 4, 1, rows), kResultBadLayout);
}

class LosslessSaveTest : public KernelLeakCheck {};

// Every allocation of a lossless save fails once in turn: the save answers
// the memory code and leaves no block or handle behind.
TEST_F(LosslessSaveTest, FailedAllocationsLeakNothing) {
    for (const int32_t bits : {8, 24}) {
        const std::string path = TempPath("lossless_memory_" + std::to_string(bits) + ".jpg");
        bool completed = false;
        uint32_t failures = 0;
        for (uint32_t n = 1; !completed && n < 200; ++n) {
            SCOPED_TRACE(n);
            const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
            const uint32_t handles = KernelTestOpenHandles();
            LosslessSave save(MakeSampleImage(19, 7, bits), 10, path);
            KernelTestReset();
            KernelTestFailAllocation(n);
            const int32_t result = save.Run();
            KernelTestReset();
            completed = result == kResultSuccess;
            if (!completed) {
                EXPECT_EQ(result, kResultNoMemory);
                ++failures;
            }
            EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), blocks);
            EXPECT_EQ(KernelTestOpenHandles(), handles);
        }
        EXPECT_TRUE(completed) << bits;
        // The context, the output buffer, the row buffer and table, the
        // coding tables, the work buffer and the predictor row.
        EXPECT_GE(failures, 6u) << bits;
    }
}

}  // namespace
}  // namespace vorn::test
