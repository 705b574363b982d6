// Lossless decoding through fltLoad on streams whose every difference is
// chosen here: the default prediction, the predictors and their arithmetic,
// the difference of size 16, restarts, sample storage, the kernel option
// and damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "decoder/lossless_builder.h"
#include "decoder/lossless_decoder.h"
#include "decoder/pipeline_fixture.h"
#include "kernels/kernel_state.h"
#include "vornflt/result_codes.h"

namespace vorn::test {
namespace {

constexpr uint32_t kLoadKernelOption = 0x1000;

// One sample of a host row as the bitmap of `bits` per pixel holds it.
uint32_t SampleAt(const Host& host, int32_t row, int32_t column, int32_t bits) {
    const uint8_t* p = host.Row(row);
    switch (bits) {
        case 16:
            return p[2 * column] | (p[2 * column + 1] << 8);
        case 12: {
            const uint8_t* pair = p + 3 * (column / 2);
            const uint32_t group = pair[0] | (pair[1] << 8) | (pair[2] << 16);
            return (column % 2 == 0 ? group : group >> 12) & 0xFFF;
        }
        default:
            return p[column];
    }
}

class LosslessDecoderTest : public KernelLeakCheck {
protected:
    // Decodes a grey stream into a bitmap of `bits` and returns its samples.
    std::vector<uint32_t> DecodeGrey(const LosslessStreamSpec& spec, int32_t bits, const LoadSettings& settings = {}) {
        const std::string path = WriteTempFile(Name() + ".jpg", BuildLosslessJpeg(spec));
        Host host(spec.width, spec.height, bits);
        result_ = LoadInto(path, host, settings);
        std::vector<uint32_t> samples;
        for (int32_t y = 0; y < spec.height; ++y) {
            for (int32_t x = 0; x < spec.width; ++x) {
                samples.push_back(SampleAt(host, y, x, bits));
            }
        }
        return samples;
    }

    static std::string Name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    int32_t result_ = 0;
};

struct DefaultCase {
    uint8_t precision;
    int32_t bits;
    int32_t difference;
    uint32_t expected;
};

TEST_F(LosslessDecoderTest, FirstSampleIsTheDefaultPredictionPlusItsDifference) {
    const DefaultCase cases[] = {
        {8, 8, 5, 133}, {8, 8, -128, 0}, {12, 12, -48, 2000}, {16, 16, 1000, 33768}, {10, 12, 11, 523},
    };
    for (const DefaultCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.precision));
        LosslessStreamSpec spec;
        spec.width = 1;
        spec.height = 1;
        spec.precision = c.precision;
        spec.differences = {c.difference};
        const std::vector<uint32_t> samples = DecodeGrey(spec, c.bits);
        EXPECT_EQ(result_, kResultLastRowsDelivered);
        EXPECT_EQ(samples[0], c.expected);
    }
}

// Size 16 stands for 32768 and is followed by no value bits: the sample
// after it decodes from the next code.
TEST_F(LosslessDecoderTest, DifferenceOfSizeSixteenIsHalfTheRangeAndReadsNoBits) {
    LosslessStreamSpec spec;
    spec.width = 3;
    spec.height = 1;
    spec.precision = 16;
    spec.differences = {100 - 32768, -32768, 7};
    const std::vector<uint32_t> samples = DecodeGrey(spec, 16);
    EXPECT_EQ(result_, kResultLastRowsDelivered);
    EXPECT_EQ(samples, (std::vector<uint32_t>{100, 32868, 32875}));
}

struct PredictorCase {
    uint32_t predictor;
    uint32_t left;
    uint32_t above;
    uint32_t aboveLeft;
    uint32_t expected;
};

TEST(LosslessPrediction, PredictorsWorkModuloSixteenBitsWithArithmeticShifts) {
    const PredictorCase cases[] = {
        {1, 100, 103, 90, 100},  {2, 100, 103, 90, 103},  {3, 100, 103, 90, 90},   {4, 100, 103, 90, 113},
        {5, 100, 103, 90, 106},  {6, 100, 103, 90, 108},  {7, 100, 103, 90, 101},
        // Negative halves round down.
        {5, 10, 0, 5, 7},        {6, 0, 10, 5, 7},
        // Sums beyond 16 bits wrap; (Ra + Rb) / 2 does not overflow.
        {4, 65535, 65535, 0, 65534}, {4, 0, 0, 1, 65535}, {7, 65535, 65535, 0, 65535},
        // No predictor.
        {0, 100, 103, 90, 0},    {8, 100, 103, 90, 0},
    };
    for (const PredictorCase& c : cases) {
        EXPECT_EQ(PredictSample(c.predictor, c.left, c.above, c.aboveLeft), c.expected) << "predictor " << c.predictor;
    }
}

// Below the first row, the first sample of a row comes from the sample
// above it and the others from the scan's predictor.
TEST_F(LosslessDecoderTest, PredictorSevenAveragesTheLeftAndUpperSamples) {
    LosslessStreamSpec spec;
    spec.width = 2;
    spec.height = 2;
    spec.predictor = 7;
    spec.differences = {50 - 128, 103 - 50, 100 - 50, 0};
    const std::vector<uint32_t> samples = DecodeGrey(spec, 8);
    EXPECT_EQ(result_, kResultLastRowsDelivered);
    EXPECT_EQ(samples, (std::vector<uint32_t>{50, 103, 100, 101}));
}

// A corrupt difference can carry an 8-bit sample past 255; the neighbours of
// 8-bit streams keep only its low 8 bits, so the average below sees 72, not 328.
TEST_F(LosslessDecoderTest, EightBitNeighboursKeepTheirLowEightBits) {
    LosslessStreamSpec spec;
    spec.width = 2;
    spec.height = 2;
    spec.predictor = 7;
    spec.differences = {200, -200, 0, 0};
    const std::vector<uint32_t> samples = DecodeGrey(spec, 8);
    EXPECT_EQ(result_, kResultLastRowsDelivered);
    EXPECT_EQ(samples, (std::vector<uint32_t>{72, 128, 72, 100}));
}

TEST(LosslessStorage, TwelveBitSamplesPackTwoToThreeBytes) {
    uint8_t row[3] = {0, 0, 0};
    StoreSample(row, 0, 0, 0xABC, kPixelGrey12Packed);
    StoreSample(row, 1, 0, 0x123, kPixelGrey12Packed);
    EXPECT_EQ(row[0], 0xBC);
    EXPECT_EQ(row[1], 0x3A);
    EXPECT_EQ(row[2], 0x12);
}

TEST(LosslessStorage, ColourComponentsGoBlueFirst) {
    uint8_t pixel[3] = {0, 0, 0};
    StoreSample(pixel, 0, 0, 0x11, kPixelBgr24);
    StoreSample(pixel, 0, 1, 0x22, kPixelBgr24);
    StoreSample(pixel, 0, 2, 0x33, kPixelBgr24);
    EXPECT_EQ(pixel[0], 0x33);
    EXPECT_EQ(pixel[1], 0x22);
    EXPECT_EQ(pixel[2], 0x11);
}

TEST_F(LosslessDecoderTest, TwelveBitRowsArePackedInTheHostRow) {
    LosslessStreamSpec spec;
    spec.width = 2;
    spec.height = 1;
    spec.precision = 12;
    spec.samples = {0xABC, 0x123};
    const std::string path = WriteTempFile(Name() + ".jpg", BuildLosslessJpeg(spec));
    Host host(2, 1, 12);
    ASSERT_EQ(LoadInto(path, host), kResultLastRowsDelivered);
    EXPECT_EQ(host.Row(0)[0], 0xBC);
    EXPECT_EQ(host.Row(0)[1], 0x3A);
    EXPECT_EQ(host.Row(0)[2], 0x12);
}

struct KernelOptionCase {
    uint32_t loadFlags;
    uint32_t secondRow;
};

TEST_F(LosslessDecoderTest, KernelOptionPredictsEveryRowStartFromTheDefault) {
    const KernelOptionCase cases[] = {{0, 138}, {kLoadKernelOption, 128}};
    for (const KernelOptionCase& c : cases) {
        SCOPED_TRACE(c.loadFlags);
        LosslessStreamSpec spec;
        spec.width = 1;
        spec.height = 2;
        spec.differences = {10, 0};
        LoadSettings settings;
        settings.flags = c.loadFlags;
        const std::vector<uint32_t> samples = DecodeGrey(spec, 8, settings);
        EXPECT_EQ(result_, kResultLastRowsDelivered);
        EXPECT_EQ(samples[1], c.secondRow);
    }
}

// A restart interval that begins with a row makes that row start again
// like the first row (default, then the left sample), whatever the scan's
// predictor; one that begins inside a row changes no prediction.
TEST_F(LosslessDecoderTest, RestartAtARowStartPredictsTheRowAsTheFirstRow) {
    LosslessStreamSpec spec;
    spec.width = 2;
    spec.height = 2;
    spec.predictor = 2;
    spec.restartInterval = 2;
    spec.differences = {10, 1, 0, 2};
    const std::vector<uint32_t> samples = DecodeGrey(spec, 8);
    EXPECT_EQ(result_, kResultLastRowsDelivered);
    EXPECT_EQ(samples, (std::vector<uint32_t>{138, 139, 128, 130}));
}

TEST_F(LosslessDecoderTest, RestartInsideARowKeepsPredictingFromTheLeft) {
    LosslessStreamSpec spec;
    spec.width = 3;
    spec.height = 2;
    spec.predictor = 2;
    spec.restartInterval = 2;
    spec.differences = {10, 1, 1, 0, 5, 5};
    const std::vector<uint32_t> samples = DecodeGrey(spec, 8);
    EXPECT_EQ(result_, kResultLastRowsDelivered);
    // Row 1 starts inside the second interval: from the sample above, then
    // predictor 2 (above); its third sample begins the third interval.
    EXPECT_EQ(samples, (std::vector<uint32_t>{138, 139, 140, 138, 144, 145}));
}

TEST_F(LosslessDecoderTest, PointTransformShiftsTheSamplesBack) {
    LosslessStreamSpec spec;
    spec.width = 2;
    spec.height = 1;
    spec.pointTransform = 2;
    // The default prediction is 2^(8 - 2 - 1) = 32.
    spec.differences = {3, -10};
    const std::vector<uint32_t> samples = DecodeGrey(spec, 8);
    EXPECT_EQ(result_, kResultLastRowsDelivered);
    EXPECT_EQ(samples, (std::vector<uint32_t>{140, 100}));
}

TEST_F(LosslessDecoderTest, PointTransformNotBelowThePrecisionIsRefused) {
    LosslessStreamSpec spec;
    spec.width = 2;
    spec.height = 1;
    spec.pointTransform = 8;
    spec.differences = {0, 0};
    DecodeGrey(spec, 8);
    EXPECT_EQ(result_, kResultBadStream);
}

TEST_F(LosslessDecoderTest, UnassignedCodeIsCorruptData) {
    LosslessStreamSpec spec;
    spec.width = 4;
    spec.height = 2;
    std::vector<uint8_t> stream = LosslessHeader(spec);
    // Code 00000 (difference 0), then 10001: no size has that code.
    stream.insert(stream.end(), {0x04, 0x40, 0x00, 0x00, 0xFF, 0xD9});
    const std::string path = WriteTempFile(Name() + ".jpg", stream);
    Host host(4, 2, 8);
    EXPECT_EQ(LoadInto(path, host), kResultCorruptData);
}

// Data that ends early ends the image: the rows decoded so far arrive and
// the load ends with a result, not a read beyond the data.
TEST_F(LosslessDecoderTest, DataEndingInsideTheImageEndsTheLoad) {
    LosslessStreamSpec spec;
    spec.width = 16;
    spec.height = 16;
    for (int32_t i = 0; i < 16 * 16; ++i) {
        spec.samples.push_back(static_cast<uint16_t>((i * 37) % 256));
    }
    std::vector<uint8_t> stream = BuildLosslessJpeg(spec, false);
    stream.resize(stream.size() - (stream.size() - LosslessHeader(spec).size()) / 2);
    const std::string path = WriteTempFile(Name() + ".jpg", stream);
    Host host(16, 16, 8);
    const int32_t result = LoadInto(path, host);
    EXPECT_TRUE(result == kResultSuccess || result == kResultLastRowsDelivered || result < 0) << result;
    ASSERT_FALSE(host.batches.empty());
    for (int32_t x = 0; x < 16; ++x) {
        EXPECT_EQ(host.Row(0)[x], spec.samples[x]);
    }
}

// What a load left in a host whose every byte was `fill` before it.
struct PrefilledLoad {
    int32_t result = 0;
    std::vector<uint8_t> pixels;
    std::vector<Batch> batches;
    int32_t lineBytes = 0;

    const uint8_t* Row(int32_t row) const { return pixels.data() + static_cast<size_t>(row) * lineBytes; }
};

PrefilledLoad LoadPrefilled(const std::vector<uint8_t>& stream, int32_t width, int32_t height, int32_t bits,
                            uint8_t fill) {
    const std::string path = WriteTempFile("prefilled.jpg", stream);
    Host host(width, height, bits);
    std::fill(host.pixels.begin(), host.pixels.end(), fill);
    PrefilledLoad load;
    load.result = LoadInto(path, host);
    load.pixels = host.pixels;
    load.batches = host.batches;
    load.lineBytes = host.bitmap.bytesPerLine;
    return load;
}

std::vector<uint8_t> CutAt(const std::vector<uint8_t>& stream, size_t size, bool withEnd) {
    std::vector<uint8_t> cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size));
    if (withEnd) {
        cut.insert(cut.end(), {0xFF, 0xD9});
    }
    return cut;
}

struct CutCase {
    const char* name;
    uint8_t components;
    // EOI follows where the data ends; otherwise the file ends there.
    bool withEnd;
    // The first column past the cut: the data ends two bits into the code of
    // the pixel before it, which decodes from zero bits.
    int32_t lostFrom;
};

// Data that ends inside a row ends the image as a sequential stream cut
// inside an MCU row does: the rows above arrive whole, the cut row arrives
// with its part past the cut painted as lost (neither what the host had
// there nor samples of an earlier row), no row below it comes, and the load
// ends with the sequential stream's result.
TEST_F(LosslessDecoderTest, DataEndingInsideARowPaintsTheRestOfTheRowAsLost) {
    constexpr int32_t kWidth = 16;
    constexpr int32_t kHeight = 40;
    constexpr int32_t kCutRow = 30;
    // Every difference is +1 or -1: six bits a sample, so that a row of one
    // component is 12 bytes and the cut below falls two bits into a code.
    constexpr size_t kCutIntoRow = 7;
    const CutCase cases[] = {
        {"grey, file ends", 1, false, 10},
        {"grey, image ends", 1, true, 10},
        {"colour, file ends", 3, false, 4},
    };
    HandStream sequential;
    sequential.width = kWidth;
    sequential.height = kHeight;
    const std::vector<uint8_t> sequentialStream = BuildHandJpeg(sequential);
    const size_t sequentialData = sequentialStream.size() - JpegHeaderSegments(sequential).size();
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        LosslessStreamSpec spec;
        spec.width = kWidth;
        spec.height = kHeight;
        spec.components = c.components;
        for (int32_t i = 0; i < kWidth * kHeight * c.components; ++i) {
            spec.differences.push_back(i % 2 == 0 ? 1 : -1);
        }
        const int32_t bits = c.components == 1 ? 8 : 24;
        const PrefilledLoad whole = LoadPrefilled(BuildLosslessJpeg(spec), kWidth, kHeight, bits, 0);
        ASSERT_EQ(whole.result, kResultLastRowsDelivered);
        const size_t rowBytes = static_cast<size_t>(kWidth) * c.components * 6 / 8;
        const std::vector<uint8_t> cut =
            CutAt(BuildLosslessJpeg(spec, false), LosslessHeader(spec).size() + kCutRow * rowBytes + kCutIntoRow,
                  c.withEnd);
        const size_t pixelBytes = c.components;
        std::vector<uint8_t> lostRow(whole.Row(kCutRow), whole.Row(kCutRow) + kWidth * pixelBytes);
        // The pixel whose code the cut runs through takes differences of 0:
        // it repeats its left neighbour.
        std::copy_n(whole.Row(kCutRow) + (c.lostFrom - 2) * pixelBytes, pixelBytes,
                    lostRow.begin() + static_cast<std::ptrdiff_t>((c.lostFrom - 1) * pixelBytes));
        for (int32_t x = c.lostFrom; x < kWidth; ++x) {
            const uint8_t paint = (x - c.lostFrom) / 4 % 2 == 0 ? 255 : 0;
            std::fill_n(lostRow.begin() + static_cast<std::ptrdiff_t>(x * pixelBytes), pixelBytes, paint);
        }
        const PrefilledLoad sequentialCut =
            LoadPrefilled(CutAt(sequentialStream, sequentialStream.size() - sequentialData / 2, c.withEnd), kWidth,
                          kHeight, 8, 0);
        ASSERT_FALSE(sequentialCut.batches.empty());
        for (const uint8_t fill : {0x5A, 0xA5}) {
            SCOPED_TRACE(static_cast<int>(fill));
            const PrefilledLoad load = LoadPrefilled(cut, kWidth, kHeight, bits, fill);
            EXPECT_EQ(load.result, sequentialCut.result);
            ASSERT_FALSE(load.batches.empty());
            EXPECT_EQ(load.batches.back().firstRow + load.batches.back().rowCount, kCutRow + 1);
            EXPECT_NE(load.batches.back().flags & 0x08u, 0u);
            EXPECT_EQ(load.batches.back().flags, sequentialCut.batches.back().flags);
            for (int32_t y = 0; y < kCutRow; ++y) {
                ASSERT_TRUE(std::equal(load.Row(y), load.Row(y) + kWidth * pixelBytes, whole.Row(y))) << "row " << y;
            }
            EXPECT_EQ(std::vector<uint8_t>(load.Row(kCutRow), load.Row(kCutRow) + kWidth * pixelBytes), lostRow);
            for (int32_t y = kCutRow + 1; y < kHeight; ++y) {
                ASSERT_TRUE(std::all_of(load.Row(y), load.Row(y) + kWidth * pixelBytes,
                                        [fill](uint8_t byte) { return byte == fill; }))
                    << "row " << y;
            }
        }
    }
}

// A restart marker out of turn or a damaged interval ends in a result. The
// rows before the damage are whole; the load driver repaints the interval
// before a marker out of turn, as it does in sequential streams.
struct DamageCase {
    const char* name;
    // Intervals are rows here; marker k follows row k.
    size_t marker;
    bool wrongMarker;
    size_t wholeRows;
};

TEST_F(LosslessDecoderTest, DamagedRestartIntervalsEndTheLoadWithAResult) {
    const DamageCase cases[] = {{"marker out of turn", 3, true, 2},
                                {"unassigned code after a marker", 2, false, 2},
                                {"first marker out of turn", 1, true, 0}};
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        LosslessStreamSpec spec;
        spec.width = 8;
        spec.height = 6;
        spec.predictor = 4;
        spec.restartInterval = 8;
        for (int32_t i = 0; i < 8 * 6; ++i) {
            spec.samples.push_back(static_cast<uint16_t>((i * 29) % 256));
        }
        std::vector<uint8_t> stream = BuildLosslessJpeg(spec);
        // The markers are the only 0xFF bytes followed by 0xD0 to 0xD7.
        std::vector<size_t> markers;
        for (size_t i = LosslessHeader(spec).size(); i + 1 < stream.size(); ++i) {
            if (stream[i] == 0xFF && stream[i + 1] >= 0xD0 && stream[i + 1] <= 0xD7) {
                markers.push_back(i);
            }
        }
        ASSERT_EQ(markers.size(), 5u);
        if (c.wrongMarker) {
            stream[markers[c.marker - 1] + 1] = 0xD6;
        } else {
            // 10001 is no code.
            stream[markers[c.marker - 1] + 2] = 0x88;
        }
        const std::string path = WriteTempFile(Name() + ".jpg", stream);
        Host host(8, 6, 8);
        const int32_t result = LoadInto(path, host);
        EXPECT_TRUE(result == kResultSuccess || result == kResultLastRowsDelivered || result < 0) << result;
        for (size_t y = 0; y < c.wholeRows; ++y) {
            for (int32_t x = 0; x < 8; ++x) {
                EXPECT_EQ(host.Row(static_cast<int32_t>(y))[x], spec.samples[y * 8 + x]) << x << "," << y;
            }
        }
    }
}

// A frame header inside the data that announces a wider image must not
// widen the rows being decoded: their buffers were sized at the start.
TEST_F(LosslessDecoderTest, FrameHeaderInsideTheDataDoesNotWidenTheRows) {
    LosslessStreamSpec spec;
    // Intervals of three rows: the rows after the header stay inside one
    // interval, so no due marker stops a row that grows.
    spec.width = 4;
    spec.height = 6;
    spec.restartInterval = 12;
    for (int32_t i = 0; i < 24; ++i) {
        spec.samples.push_back(static_cast<uint16_t>(i * 9));
    }
    std::vector<uint8_t> stream = BuildLosslessJpeg(spec);
    size_t firstMarker = 0;
    for (size_t i = LosslessHeader(spec).size(); i + 1 < stream.size() && firstMarker == 0; ++i) {
        if (stream[i] == 0xFF && stream[i + 1] == 0xD0) {
            firstMarker = i;
        }
    }
    ASSERT_NE(firstMarker, 0u);
    std::vector<uint8_t> wider;
    PutSegment(wider, 0xC3, {8, 0, 6, 4, 0, 1, 1, 0x11, 0});
    stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(firstMarker), wider.begin(), wider.end());
    const std::string path = WriteTempFile(Name() + ".jpg", stream);
    Host host(4, 6, 8);
    const int32_t result = LoadInto(path, host);
    EXPECT_TRUE(result == kResultSuccess || result == kResultLastRowsDelivered || result < 0) << result;
    for (int32_t x = 0; x < 4; ++x) {
        EXPECT_EQ(host.Row(0)[x], spec.samples[x]);
    }
}

// A lossless colour frame whose first scan holds one component and whose
// next scan, met inside the data, holds all three (a fuzzing find, cut down):
// the predictor rows were laid out before the second scan came, and its
// wider units must stay inside them.
const uint8_t kLaterScanWithMoreComponents[] = {
    0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x18, 0x03, 0x01, 0x11, 0x00, 0x02,
    0x11, 0x00, 0x03, 0x11, 0x00, 0xFF, 0xC4, 0x00, 0xB3, 0x00, 0x00, 0x03, 0x01, 0x01, 0x01, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x04, 0x06, 0x03, 0x07, 0x00,
    0x08, 0x01, 0x00, 0x02, 0x03, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x05, 0x06, 0x00, 0x07, 0x04, 0x03, 0x01, 0x08, 0x10, 0x00, 0x00, 0x04, 0x05, 0x02,
    0x01, 0x07, 0x07, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0x04, 0xFF, 0xC0,
    0x00, 0x11, 0x08, 0x00, 0x30, 0x00, 0x40, 0x03, 0x01, 0x22, 0x00, 0x02, 0x12, 0x00, 0x03, 0x12,
    0x00, 0xFF, 0xDA, 0x00, 0x0C, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x12,
    0x00, 0x03, 0x12, 0x00, 0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00,
    0x3F, 0x00, 0xE5, 0xC3, 0x1F, 0x51, 0x3D, 0xBD, 0x39, 0x2B, 0x6C, 0x5C, 0x90, 0x10, 0x95, 0xC1,
    0xF2, 0xA6, 0x0C, 0x20, 0x01, 0x21, 0x84, 0x19, 0x67, 0xC4, 0xE2, 0x88, 0x52, 0xCD, 0xC1, 0x71,
    0x42, 0xB1, 0xB2, 0xB4, 0x34, 0x35, 0xCC, 0x15, 0x23, 0x14, 0x33, 0xB3, 0x85, 0xB5, 0x91, 0x83,
    0x75, 0x37, 0x36, 0x08, 0x72, 0x01, 0x00, 0x02, 0x11, 0x6D,
};

TEST_F(LosslessDecoderTest, LaterScanWithMoreComponentsStaysInsideTheRows) {
    const std::vector<uint8_t> stream(std::begin(kLaterScanWithMoreComponents), std::end(kLaterScanWithMoreComponents));
    const std::string path = WriteTempFile(Name() + ".jpg", stream);
    Host host(64, 48, 24);
    const int32_t result = LoadInto(path, host);
    EXPECT_TRUE(result == kResultSuccess || result == kResultLastRowsDelivered || result < 0) << result;
}

TEST_F(LosslessDecoderTest, RegionShowsTheSamePixelsAsTheWholeImage) {
    LosslessStreamSpec spec;
    spec.width = 9;
    spec.height = 6;
    spec.predictor = 4;
    for (int32_t i = 0; i < 9 * 6; ++i) {
        spec.samples.push_back(static_cast<uint16_t>((i * 53 + i / 9 * 11) % 256));
    }
    const std::string path = WriteTempFile(Name() + ".jpg", BuildLosslessJpeg(spec));
    LoadSettings settings;
    settings.useRegion = true;
    settings.regionX = 3;
    settings.regionY = 2;
    settings.regionWidth = 4;
    settings.regionHeight = 3;
    Host host(9, 6, 8);
    ASSERT_EQ(LoadInto(path, host, settings), kResultSuccess);
    for (int32_t y = 2; y < 5; ++y) {
        for (int32_t x = 3; x < 7; ++x) {
            EXPECT_EQ(host.Row(y)[x], spec.samples[y * 9 + x]) << x << "," << y;
        }
    }
}

TEST_F(LosslessDecoderTest, ColourStreamsArriveAsBlueGreenRed) {
    LosslessStreamSpec spec;
    spec.width = 3;
    spec.height = 2;
    spec.components = 3;
    spec.predictor = 6;
    for (int32_t i = 0; i < 3 * 2 * 3; ++i) {
        spec.samples.push_back(static_cast<uint16_t>((i * 71) % 256));
    }
    const std::string path = WriteTempFile(Name() + ".jpg", BuildLosslessJpeg(spec));
    Host host(3, 2, 24);
    ASSERT_EQ(LoadInto(path, host), kResultLastRowsDelivered);
    for (int32_t y = 0; y < 2; ++y) {
        for (int32_t x = 0; x < 3; ++x) {
            for (int32_t c = 0; c < 3; ++c) {
                EXPECT_EQ(host.Row(y)[3 * x + 2 - c], spec.samples[(y * 3 + x) * 3 + c]);
            }
        }
    }
}

}  // namespace
}  // namespace vorn::test
