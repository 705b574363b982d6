// The decode pipeline on its own: layout matching and MCU measuring, the
// decoder start, and DecodeBand's bands, regions and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decoder/decode_pipeline.h"
#include "decoder/pipeline_fixture.h"
#include "decoder/sampling_layout.h"
#include "frame/context.h"
#include "vornflt/result_codes.h"

namespace vorn::test {
namespace {

// One row of the layout table test: the sampling factors, flags and precision that go in, and the
// layout index, pixel format and MCU size in pixels that must come out. Unused components have
// zero factors.
struct MatchCase {
    const char* name;
    uint32_t componentCount;
    uint32_t h[4];
    uint32_t v[4];
    uint32_t flags;
    uint32_t precision;
    uint32_t expectedLayout;
    uint32_t expectedFormat;
    uint32_t mcuWidth;
    uint32_t mcuHeight;
};

// Gives each case its own context with default settings. The context is created after the base
// SetUp and destroyed before the base TearDown, so the base class brackets its whole life.
class MatchSamplingLayoutTest : public KernelLeakCheck, public ::testing::WithParamInterface<MatchCase> {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        context_ = CreateCodecContext();
        ASSERT_NE(context_, nullptr);
        ResetCodecDefaults(context_, 0);
    }
    void TearDown() override {
        DestroyCodecContext(context_);
        KernelLeakCheck::TearDown();
    }
    CodecContext* context_ = nullptr;
};

TEST_P(MatchSamplingLayoutTest, FactorsChooseATableEntryOrAFreeSlot) {
    const MatchCase& c = GetParam();
    // Precision reaches the matcher only through the frame, since nothing below copies it into the
    // match. The flags are given in both places.
    Frame(context_).samplePrecision = c.precision;
    Frame(context_).flags = c.flags;
    SamplingMatch match{};
    std::copy(std::begin(c.h), std::end(c.h), match.hFactors);
    std::copy(std::begin(c.v), std::end(c.v), match.vFactors);
    match.componentCount = c.componentCount;
    match.flags = c.flags;
    ASSERT_EQ(MatchSamplingLayout(context_, kMatchDecoder, &match), kResultOk);
    EXPECT_EQ(match.layout, c.expectedLayout);
    EXPECT_EQ(match.pixelFormat, c.expectedFormat);
    // The entry under the returned index must hold exactly the factors asked for. Ycc440 and
    // Ycc411 both expect layout 6 with different factors, so for a free slot this checks that the
    // call filled the entry in.
    const SamplingLayout& entry = context_->state.layouts[match.layout];
    EXPECT_EQ(entry.mcuWidth, c.mcuWidth);
    EXPECT_EQ(entry.mcuHeight, c.mcuHeight);
    EXPECT_TRUE(std::equal(std::begin(c.h), std::end(c.h), entry.hFactor));
    EXPECT_TRUE(std::equal(std::begin(c.v), std::end(c.v), entry.vFactor));
}

// Some rows differ in one input only. Grey at 12 bits gives format 11, but 2 with the 16-bit flag.
// The factors of Ycc444 give layout 2, but 6 without a colour transform, and those of Ycc420 give
// 3, but 13 with the Lab flag.
const MatchCase kMatchCases[] = {
    {"Grey", 1, {1, 0, 0, 0}, {1, 0, 0, 0}, 0, 8, 0, 1, 8, 8},
    {"Grey12", 1, {1, 0, 0, 0}, {1, 0, 0, 0}, 0, 12, 0, 11, 8, 8},
    {"Grey12As16Bit", 1, {1, 0, 0, 0}, {1, 0, 0, 0}, kFlag16BitOutput, 12, 0, 2, 8, 8},
    {"Ycc422", 3, {2, 1, 1, 0}, {1, 1, 1, 0}, 0, 8, 1, 3, 16, 8},
    {"Ycc444", 3, {1, 1, 1, 0}, {1, 1, 1, 0}, 0, 8, 2, 3, 8, 8},
    {"Ycc420", 3, {2, 1, 1, 0}, {2, 1, 1, 0}, 0, 8, 3, 3, 16, 16},
    {"Ycc440", 3, {1, 1, 1, 0}, {2, 1, 1, 0}, 0, 8, 6, 3, 8, 16},
    {"Ycc411", 3, {4, 1, 1, 0}, {1, 1, 1, 0}, 0, 8, 6, 3, 32, 8},
    {"FourComponents", 4, {1, 1, 1, 1}, {1, 1, 1, 1}, 0, 8, 7, 3, 8, 8},
    {"NoColourTransformAlwaysSlot6", 3, {1, 1, 1, 0}, {1, 1, 1, 0}, kFlagNoColourTransform, 8, 6, 3, 8, 8},
    {"LabSlot13", 3, {2, 1, 1, 0}, {2, 1, 1, 0}, kFlagLab, 8, 13, 3, 16, 16},
};

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MatchSamplingLayoutTest, ::testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MeasureCase {
    const char* name;
    uint32_t layout;
    uint32_t h[3];
    uint32_t v[3];
    int32_t expected;
};

// Borrows only the context handling of the parameterised fixture. Its tests use TEST_F and have no
// parameter, so they must not call GetParam.
class MeasureMcuTest : public MatchSamplingLayoutTest {};

TEST_F(MeasureMcuTest, FactorsThatNoMcuCanHoldAreRefused) {
    // The accepted case must stay last, because the checks after the loop read the size it leaves
    // in the context. CrossedFactors has its widest component at index 0 and its tallest at index
    // 1, so no single component has both maximum factors.
    const MeasureCase cases[] = {
        {"ZeroFactor", 6, {1, 0, 1}, {1, 1, 1}, kResultBadSampling},
        {"FactorFive", 6, {5, 1, 1}, {1, 1, 1}, kResultBadSampling},
        {"CrossedFactors", 6, {2, 1, 1}, {1, 2, 1}, kResultBadSampling},
        {"LayoutOutsideTable", 14, {1, 1, 1}, {1, 1, 1}, kResultBadLayout},
        {"FourByFour", 6, {4, 1, 1}, {4, 1, 1}, kResultOk},
    };
    for (const MeasureCase& c : cases) {
        FrameFields& frame = Frame(context_);
        frame.componentCount = 3;
        frame.samplingLayout = c.layout;
        std::copy(std::begin(c.h), std::end(c.h), frame.hSampling);
        std::copy(std::begin(c.v), std::end(c.v), frame.vSampling);
        EXPECT_EQ(MeasureMcu(context_), c.expected) << c.name;
    }
    // Four blocks of 8 pixels in each direction, from the 4x4 factors of the last case.
    EXPECT_EQ(Bands(context_).mcuPixelWidth, 32u);
    EXPECT_EQ(Bands(context_).mcuPixelHeight, 32u);
}

// A context decoding a file, with a row table over a whole-image buffer
// whose bytes start as a sentinel.
class DecodePipelineTest : public KernelLeakCheck {
protected:
    static constexpr uint8_t kSentinel = 0xA5;

    void TearDown() override {
        Close();
        KernelLeakCheck::TearDown();
    }

    // Leaves the context and the file open in the members. Call Close before opening a second
    // stream, or the first pair would be overwritten and never released. Decoder settings can be
    // changed between this call and StartDecoder.
    void Open(const std::vector<uint8_t>& bytes) {
        const std::string path = WriteTempFile("pipeline.jpg", bytes);
        context_ = CreateCodecContext();
        ASSERT_NE(context_, nullptr);
        file_ = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
        ASSERT_NE(file_, kKernelBadHandle);
        ASSERT_EQ(AttachInputFile(file_, context_, nullptr), kResultOk);
    }

    // The context is taken down while its file is still open, and the file is closed afterwards.
    // Both members are reset, so TearDown can call this again after a test has already closed its
    // stream.
    void Close() {
        if (context_ != nullptr) {
            ShutdownCodec(context_);
            ReleaseInputBuffers(context_);
            DestroyCodecContext(context_);
            context_ = nullptr;
        }
        if (file_ != kKernelBadHandle) {
            KernelFileClose(file_);
            file_ = kKernelBadHandle;
        }
    }

    // Builds a tightly packed image, without padding between rows. Every call refills the image
    // with the sentinel and rebuilds the row pointers, which would otherwise point into the old
    // storage after a change of size.
    void MakeRows(uint32_t width, uint32_t height, uint32_t bytesPerPixel) {
        line_ = width * bytesPerPixel;
        image_.assign(static_cast<size_t>(line_) * height, kSentinel);
        rows_.clear();
        for (uint32_t y = 0; y < height; ++y) {
            rows_.push_back(image_.data() + static_cast<size_t>(y) * line_);
        }
    }

    // DecodeBand until it reports an empty rectangle; the rectangles it gave.
    std::vector<PixelRect> DecodeAll(int32_t* result) {
        std::vector<PixelRect> rects;
        for (;;) {
            // Cleared for every call, so a rectangle that is left unwritten counts as empty and
            // ends the loop.
            PixelRect rect{};
            *result = DecodeBand(context_, rows_.data(), &rect, 0);
            // The rectangle of a failing call is not added to the list. The caller tells an error
            // from the normal end by the last code stored in result.
            if (*result != kResultOk || rect.left >= rect.right) {
                return rects;
            }
            rects.push_back(rect);
        }
    }

    CodecContext* context_ = nullptr;
    KernelFile file_ = kKernelBadHandle;
    uint32_t line_ = 0;
    std::vector<uint8_t> image_;
    std::vector<uint8_t*> rows_;
};

// The level depends on the component alone, so every block of a component is the same in any
// sampling layout. That is what makes images from different layouts comparable. Valid for
// components 0 to 2.
Block FlatColour(uint32_t, uint32_t component, uint32_t) {
    const int16_t levels[3] = {80, -240, 160};
    return FlatBlock(levels[component]);
}

TEST_F(DecodePipelineTest, FourOneOneFrameDecodesThroughSlotSixWithA32By8Mcu) {
    HandStream s;
    s.width = 64;
    s.height = 16;
    s.components = {{4, 1}, {1, 1}, {1, 1}};
    s.blocks = FlatColour;
    Open(BuildHandJpeg(s));
    Frame(context_).processorLevel = 0;
    ASSERT_EQ(StartDecoder(context_), kResultOk);
    EXPECT_EQ(Frame(context_).samplingLayout, kFreeSlotThree);
    EXPECT_EQ(Kernels(context_).kernelLayout, kFreeSlotThree);
    // The first component has four blocks side by side, 4 * 8 = 32 pixels, and one block of
    // height. With one block for each of the other two, an MCU has 4 + 1 + 1 = 6 blocks.
    EXPECT_EQ(Kernels(context_).mcuWidth, 32u);
    EXPECT_EQ(Kernels(context_).mcuHeight, 8u);
    EXPECT_EQ(Kernels(context_).blocksPerMcu, 6u);
    MakeRows(64, 16, 3);
    int32_t result = kResultOk;
    const std::vector<PixelRect> rects = DecodeAll(&result);
    EXPECT_EQ(result, kResultOk);
    // 16 rows in MCUs of 8 give two bands, and the call after them returns the empty rectangle
    // that ends DecodeAll.
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[1].top, 8);
    EXPECT_EQ(rects[1].bottom, 16);
    EXPECT_EQ(Frame(context_).decoderState, 0u);
    // A copy is needed because the second MakeRows overwrites image_.
    const std::vector<uint8_t> wide = image_;
    Close();

    // The same colour from a 4:4:4 frame, through its own kernel.
    s.components = {{1, 1}, {1, 1}, {1, 1}};
    Open(BuildHandJpeg(s));
    Frame(context_).processorLevel = 0;
    ASSERT_EQ(StartDecoder(context_), kResultOk);
    EXPECT_EQ(Frame(context_).samplingLayout, 2u);
    MakeRows(64, 16, 3);
    DecodeAll(&result);
    EXPECT_EQ(image_, wide);
    // Two images that were never written would also be equal, so the comparison counts only if the
    // sentinel is gone.
    EXPECT_NE(image_[0], kSentinel);
}

TEST_F(DecodePipelineTest, RegionInTheMiddleConvertsOnlyItsPixels) {
    HandStream s;
    s.width = 64;
    s.height = 64;
    s.components = {{2, 2}, {1, 1}, {1, 1}};
    s.blocks = FlatColour;
    Open(BuildHandJpeg(s));
    FrameFields& frame = Frame(context_);
    // Must be set before StartDecoder. The MCUs are 16x16 here, so the region starts and ends
    // inside MCUs: columns 20 to 35 touch MCU columns 1 and 2, and rows 24 to 39 touch MCU rows 1
    // and 2.
    frame.regionLeft = 20;
    frame.regionTop = 24;
    frame.regionRight = 36;
    frame.regionBottom = 40;
    ASSERT_EQ(StartDecoder(context_), kResultOk);
    MakeRows(64, 64, 3);
    int32_t result = kResultOk;
    const std::vector<PixelRect> rects = DecodeAll(&result);
    EXPECT_EQ(result, kResultOk);
    // One rectangle for each MCU row touched, cut to the region. MCU row 1 covers 16 to 31 and
    // gives 24 to 32, MCU row 2 gives 32 to 40. Right and bottom are exclusive.
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0].left, 20);
    EXPECT_EQ(rects[0].top, 24);
    EXPECT_EQ(rects[0].right, 36);
    EXPECT_EQ(rects[0].bottom, 32);
    EXPECT_EQ(rects[1].top, 32);
    EXPECT_EQ(rects[1].bottom, 40);
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            // The row table covers the whole image, so region pixels are expected at their own
            // image position, not moved to the origin.
            const bool inside = x >= 20 && x < 36 && y >= 24 && y < 40;
            const uint8_t* pixel = rows_[y] + 3 * x;
            // Checks both directions: pixels inside must have changed in one of their first two
            // bytes, and pixels outside must have kept both.
            ASSERT_EQ(pixel[0] != kSentinel || pixel[1] != kSentinel, inside) << x << "," << y;
        }
    }
}

TEST_F(DecodePipelineTest, StartingTwiceIsRefused) {
    HandStream s;
    Open(BuildHandJpeg(s));
    ASSERT_EQ(StartDecoder(context_), kResultOk);
    EXPECT_EQ(StartDecoder(context_), kResultAlreadyCoding);
}

TEST_F(DecodePipelineTest, CorruptDataWithoutRestartIntervalsEndsTheDecode) {
    HandStream s;
    s.width = 32;
    s.height = 16;
    std::vector<std::vector<uint8_t>> intervals = CodeIntervals(s);
    // A valid DC code, then ones that no AC code matches.
    intervals[0] = {0x3F, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    Open(JoinJpeg(s, intervals));
    ASSERT_EQ(StartDecoder(context_), kResultOk);
    MakeRows(32, 16, 1);
    PixelRect rect{};
    // No restart marker exists to resume from, so the error ends the decode. The state drops to 0,
    // and a further call acts as on an idle decoder: success with an empty rectangle.
    EXPECT_EQ(DecodeBand(context_, rows_.data(), &rect, 0), kResultCorruptData);
    EXPECT_EQ(Frame(context_).decoderState, 0u);
    EXPECT_EQ(DecodeBand(context_, rows_.data(), &rect, 0), kResultOk);
    EXPECT_GE(rect.left, rect.right);
}

TEST_F(DecodePipelineTest, DamagedIntervalReportsItsRowAndKeepsTheBand) {
    HandStream s;
    s.width = 64;
    s.height = 16;
    s.restartInterval = 2;
    std::vector<std::vector<uint8_t>> intervals = CodeIntervals(s);
    // A row has eight MCUs and an interval two, so interval 5 holds MCUs 10 and 11, columns 2 and
    // 3 of the second row. The first band is free of damage and must decode without an error.
    intervals[5] = {0x3F, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    Open(JoinJpeg(s, intervals));
    ASSERT_EQ(StartDecoder(context_), kResultOk);
    MakeRows(64, 16, 1);
    PixelRect rect{};
    ASSERT_EQ(DecodeBand(context_, rows_.data(), &rect, 0), kResultOk);
    EXPECT_EQ(rect.top, 0);
    // The damage is reported together with the full rectangle of the band, and the state stays
    // nonzero, unlike after corrupt data without restart intervals.
    ASSERT_EQ(DecodeBand(context_, rows_.data(), &rect, 0), kResultDamagedInterval);
    EXPECT_EQ(rect.top, 8);
    EXPECT_EQ(rect.bottom, 16);
    EXPECT_EQ(Frame(context_).decoderState, 2u);
    // MCU 10 (the third of row 1) was damaged: decoding resumes after it,
    // one MCU into its interval.
    EXPECT_EQ(Kernels(context_).mcuColumn, 3u);
    EXPECT_EQ(Restarts(context_).mcuInInterval, 1);
}

// Twelve one-bits before an MCU are padding, skipped wherever they fall in a
// byte, also where several MCUs of a row are read in one go between checks.
TEST_F(DecodePipelineTest, PaddingBeforeMcusInsideARowIsSkipped) {
    HandStream s;
    s.width = 512;
    s.height = 16;
    s.blocks = [](uint32_t mcu, uint32_t, uint32_t) {
        // The casts come before the subtractions because mcu is unsigned and would wrap below
        // zero. MCU 6 gets 222 % 200 - 100 = -78 and 1 - 2 = -1.
        return RampBlock(static_cast<int16_t>(mcu * 37 % 200) - 100, static_cast<int16_t>(mcu % 5) - 2);
    };
    const std::vector<Code> dc = CodesBySymbol(StandardTable(kStandardDcLuma));
    const std::vector<Code> ac = CodesBySymbol(StandardTable(kStandardAcLuma));
    BitWriter writer;
    // Runs on through all 128 MCUs, as the stream has no restart intervals that would reset the
    // prediction.
    int32_t predictor = 0;
    for (uint32_t m = 0; m < s.McusAcross() * s.McusDown(); ++m) {
        if (m % 3 == 2) {
            // The longest code of the standard luma DC table has nine bits and ends in a zero, so
            // twelve ones cannot begin a block. Blocks differ in length, which moves the padding
            // to different bit positions.
            writer.Put(0xFFF, 12);
        }
        const Block block = s.blocks(m, 0, 0);
        EncodeBlock(writer, dc, ac, block.data(), predictor);
    }
    writer.Flush();
    int32_t result = kResultOk;
    // The same blocks without padding are decoded first and serve as the reference image.
    Open(BuildHandJpeg(s));
    ASSERT_EQ(StartDecoder(context_), kResultOk);
    MakeRows(512, 16, 1);
    DecodeAll(&result);
    ASSERT_EQ(result, kResultOk);
    const std::vector<uint8_t> plain = image_;
    Close();

    Open(JoinJpeg(s, {writer.bytes}));
    ASSERT_EQ(StartDecoder(context_), kResultOk);
    MakeRows(512, 16, 1);
    DecodeAll(&result);
    EXPECT_EQ(result, kResultOk);
    EXPECT_EQ(image_, plain);
}

TEST_F(DecodePipelineTest, IdleDecoderProducesNothing) {
    HandStream s;
    Open(BuildHandJpeg(s));
    MakeRows(16, 16, 1);
    // Starts out non-empty, so the check below shows that DecodeBand itself empties it when
    // StartDecoder was never called.
    PixelRect rect{1, 1, 5, 5};
    EXPECT_EQ(DecodeBand(context_, rows_.data(), &rect, 0), kResultOk);
    EXPECT_GE(rect.left, rect.right);
}

// A progressive frame of one scan that codes two MCU rows of a grey image
// 2048 pixels wide, while the frame claims `height` rows.
std::vector<uint8_t> ProgressiveClaiming(uint16_t height) {
    HandStream s;
    s.width = 2048;
    s.height = 16;
    s.blocks = [](uint32_t mcu, uint32_t, uint32_t) { return RampBlock(static_cast<int16_t>(mcu % 50), 7); };
    std::vector<uint8_t> bytes = BuildHandJpeg(s);
    // Starts behind the two bytes of the SOI marker and turns the first SOF0 into SOF2. The marker
    // is followed by two length bytes and the precision, so the height is at offsets 5 and 6, high
    // byte first: 30000 becomes 0x75, 0x30.
    for (size_t i = 2; i + 9 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            bytes[i + 1] = 0xC2;
            bytes[i + 5] = static_cast<uint8_t>(height >> 8);
            bytes[i + 6] = static_cast<uint8_t>(height);
            break;
        }
    }
    return bytes;
}

// A progressive frame that claims far more rows than its scans reach: the
// coefficient store grows with the rows the data reaches, a band at a time,
// not with the height the header claims (65000 rows would take 266 MB).
TEST_F(DecodePipelineTest, ProgressiveStoreFollowsTheDataNotTheClaimedHeight) {
    const uint16_t heights[] = {30000, 65000};
    uint64_t peaks[std::size(heights)] = {};
    for (size_t i = 0; i < std::size(heights); ++i) {
        Open(ProgressiveClaiming(heights[i]));
        // Placed after Open and before StartDecoder, so the peak read below belongs to this decode
        // and not to the opening or the previous height.
        KernelTestReset();
        ASSERT_EQ(StartDecoder(context_), kResultOk);
        // Every row the decode writes lands in one row buffer.
        std::vector<uint8_t> row(2048);
        // A real image of 65000 rows would take 133 MB. The buffer lives for one iteration only;
        // the stream is closed before it goes, and the next iteration refills rows_.
        rows_.assign(heights[i], row.data());
        int32_t result = kResultOk;
        EXPECT_FALSE(DecodeAll(&result).empty());
        EXPECT_EQ(result, kResultOk);
        peaks[i] = KernelTestPeakBytes(kKernelPoolFirst);
        Close();
    }
    // The taller claim adds only to the index of the store's bands.
    EXPECT_LT(peaks[1], peaks[0] + 1024) << peaks[0] << " and " << peaks[1];
    // About 50 MB, far below the 123 MB that 30000 full rows would need at two bytes per
    // coefficient.
    EXPECT_LT(peaks[1], 48u << 20) << peaks[1];
}

}  // namespace
}  // namespace vorn::test
