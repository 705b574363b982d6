// The encode pipeline on a context with an in-memory sink: its states, the
// loads it asks for, strips and their bookkeeping, and restart markers.
#include "encoder/encode_pipeline.h"

#include <gtest/gtest.h>

#include <vector>

#include "encoder/encode_pipeline_fixture.h"

namespace vorn::test {
namespace {

class EncodePipelineTest : public EncodePipelineFixture {};

TEST_F(EncodePipelineTest, EncodeRowsBeforeStartIsNotStarted) {
    Load({3, 32, 16, 50, kContainerJpeg});
    OpenOutput();
    uint8_t* rows[1] = {};
    NextBand next{};
    EXPECT_EQ(EncodeRows(context, rows, &next), kResultEncoderNotStarted);
}

TEST_F(EncodePipelineTest, SecondStartIsAlreadyCoding) {
    Load({3, 32, 16, 50, kContainerJpeg});
    OpenOutput();
    ASSERT_EQ(StartEncoder(context), kResultOk);
    EXPECT_EQ(StartEncoder(context), kResultAlreadyCoding);
}

TEST_F(EncodePipelineTest, StartWithoutSinkIsNotAttached) {
    Load({3, 32, 16, 50, kContainerJpeg});
    EXPECT_EQ(StartEncoder(context), kResultNotAttached);
}

TEST_F(EncodePipelineTest, StartRefusesBadGeometry) {
    struct GeometryCase {
        uint32_t width;
        uint32_t height;
        int32_t stripWidth;
        int32_t stripHeight;
        int32_t expected;
    };
    const GeometryCase cases[] = {
        {100, 40, 24, kWholeImage, kResultBadStripSize},
        {100, 40, kWholeImage, 0, kResultBadStripSize},
        {0, 40, kWholeImage, kWholeImage, kResultBadSize},
        {100, 0, kWholeImage, kWholeImage, kResultBadSize},
    };
    for (const GeometryCase& c : cases) {
        ShutdownCodec(context);
        Load({1, c.width, c.height, 50, kContainerJpeg});
        Frame(context).stripWidth = c.stripWidth;
        Frame(context).stripHeight = c.stripHeight;
        OpenOutput();
        EXPECT_EQ(StartEncoder(context), c.expected) << c.width << "x" << c.height << " " << c.stripWidth;
    }
}

TEST_F(EncodePipelineTest, ContainerWithoutWriterIsRefused) {
    for (const uint32_t kind : {7u, 3u}) {
        ShutdownCodec(context);
        Load({2, 16, 16, 50, kind});
        OpenOutput();
        EXPECT_EQ(StartEncoder(context), kResultBadStream) << kind;
    }
}

// The last call hands back an empty rectangle, left 1 and right 0, and the
// encoder is idle again.
TEST_F(EncodePipelineTest, LastCallReturnsAnEmptyBand) {
    Load({3, 40, 24, 50, kContainerJpeg});
    OpenOutput();
    const TestRows image = MakeRows(40, 24, 3, 1);
    std::vector<NextBand> loads;
    ASSERT_EQ(EncodeImage(image, &loads), kResultOk);
    ASSERT_FALSE(loads.empty());
    const NextBand& last = loads.back();
    EXPECT_EQ(last.left, 1);
    EXPECT_EQ(last.right, 0);
    EXPECT_EQ(Frame(context).decoderState, kEncoderIdle);
    uint8_t* rows[1] = {};
    NextBand next{};
    EXPECT_EQ(EncodeRows(context, rows, &next), kResultEncoderNotStarted);
}

// Every image row is asked for exactly once, the loads follow each other
// down the image, and none reaches past its edges.
TEST_F(EncodePipelineTest, LoadsCoverTheImageOnceInOrder) {
    Load({3, 50, 37, 50, kContainerJpeg});
    OpenOutput();
    const TestRows image = MakeRows(50, 37, 3, 1);
    std::vector<NextBand> loads;
    ASSERT_EQ(EncodeImage(image, &loads), kResultOk);
    int32_t nextTop = 0;
    for (size_t i = 0; i + 1 < loads.size(); ++i) {
        EXPECT_EQ(loads[i].left, 0);
        EXPECT_EQ(loads[i].right, 50);
        EXPECT_EQ(loads[i].top, nextTop) << i;
        EXPECT_LE(loads[i].bottom, 37);
        nextTop = loads[i].bottom;
    }
    EXPECT_EQ(nextTop, 37);
}

struct BufferCase {
    const char* name;
    uint32_t layout;
    uint32_t bufferWidth;
    uint32_t bufferRows;
    uint32_t bufferBytes;
};

class BufferPlanTest : public EncodePipelineFixture, public ::testing::WithParamInterface<BufferCase> {};

// However the caller's buffer cuts the image into loads, and however wide
// the kernels' bands are, the stream comes out byte for byte the same.
TEST_P(BufferPlanTest, StreamDoesNotDependOnTheLoads) {
    const BufferCase& c = GetParam();
    const uint32_t channels = c.layout == 0 ? 1 : 3;
    const TestRows image = MakeRows(83, 45, channels, 7);
    Load({c.layout, 83, 45, 40, kContainerJpeg});
    OpenOutput();
    std::vector<NextBand> plainLoads;
    ASSERT_EQ(EncodeImage(image, &plainLoads), kResultOk);
    const std::vector<uint8_t> plain = Output();
    ShutdownCodec(context);

    Load({c.layout, 83, 45, 40, kContainerJpeg});
    Bands(context).rowBufferWidth = c.bufferWidth;
    Bands(context).rowBufferRows = c.bufferRows;
    Bands(context).rowBufferBytes = c.bufferBytes;
    sink.stored.clear();
    OpenOutput();
    std::vector<NextBand> loads;
    ASSERT_EQ(EncodeImage(image, &loads), kResultOk);
    EXPECT_NE(loads.size(), plainLoads.size());
    EXPECT_EQ(Output(), plain);
}

const BufferCase kBufferCases[] = {
    {"Narrow_colour", 3, 32, 16, 0},        {"Narrow_grey", 0, 16, 8, 0},          {"Whole_image", 1, 83, 45, 0},
    {"Budget_narrow", 2, 0, 0, 3 * 8 * 24}, {"Budget_rows", 3, 0, 0, 3 * 83 * 32},
};

INSTANTIATE_TEST_SUITE_P(Plans, BufferPlanTest, ::testing::ValuesIn(kBufferCases),
                         [](const ::testing::TestParamInfo<BufferCase>& info) { return info.param.name; });

// Strips of 16 rows on a 40-row image: three streams one after the other,
// each with its own frame header (the last one 8 rows high), and the strip
// lists give where each starts and how long it is.
TEST_F(EncodePipelineTest, StripsAreStreamsOfTheirOwnWithOffsetsAndCounts) {
    Load({3, 32, 40, 50, kContainerJpeg});
    Frame(context).stripHeight = 16;
    OpenOutput(64);
    const TestRows image = MakeRows(32, 40, 3, 2);
    ASSERT_EQ(EncodeImage(image, nullptr), kResultOk);
    const std::vector<uint8_t> bytes = Output();
    const EncoderPipeline& encoding = Encoding(context);
    ASSERT_EQ(encoding.stripCount, 3u);
    const uint32_t heights[3] = {16, 16, 8};
    uint32_t expectedOffset = 0;
    for (uint32_t s = 0; s < 3; ++s) {
        const uint32_t offset = encoding.stripOffsets[s];
        const uint32_t count = encoding.stripByteCounts[s];
        EXPECT_EQ(offset, expectedOffset) << s;
        ASSERT_LE(offset + count, bytes.size());
        const std::vector<uint8_t> strip(bytes.begin() + offset, bytes.begin() + offset + count);
        ASSERT_GE(strip.size(), 4u);
        EXPECT_EQ(Be16At(strip, 0), 0xFFD8u) << s;
        EXPECT_EQ(Be16At(strip, strip.size() - 2), 0xFFD9u) << s;
        const std::vector<Segment> segments = SplitSegments(strip);
        bool sawFrame = false;
        for (const Segment& segment : segments) {
            if (segment.code == 0xC0) {
                sawFrame = true;
                EXPECT_EQ(Be16At(segment.payload, 1), heights[s]) << s;
                EXPECT_EQ(Be16At(segment.payload, 3), 32u) << s;
            }
        }
        EXPECT_TRUE(sawFrame) << s;
        expectedOffset = offset + count;
    }
    EXPECT_EQ(expectedOffset, bytes.size());
}

struct PipelineRestartCase {
    uint32_t interval;
    int32_t stripHeight;
    std::vector<uint8_t> markers;
};

class PipelineRestartTest : public EncodePipelineFixture, public ::testing::WithParamInterface<PipelineRestartCase> {};

// Markers follow every interval of MCUs, the last MCU included when the
// count divides; their numbers cycle through 0 to 7 and start again at 0 in
// every strip.
TEST_P(PipelineRestartTest, MarkersFollowEveryInterval) {
    const PipelineRestartCase& c = GetParam();
    // 4 x 3 MCUs of 16 x 16.
    Load({3, 64, 48, 50, kContainerJpeg});
    Restarts(context).declaredRestartInterval = c.interval;
    Frame(context).stripHeight = c.stripHeight;
    OpenOutput(100);
    ASSERT_EQ(EncodeImage(MakeRows(64, 48, 3, 3), nullptr), kResultOk);
    const std::vector<uint8_t> bytes = Output();
    EXPECT_EQ(RestartMarkers(bytes), c.markers);
    const std::vector<Segment> segments = SplitSegments(bytes);
    bool sawDri = false;
    for (const Segment& segment : segments) {
        if (segment.code == 0xDD) {
            sawDri = true;
            EXPECT_EQ(Be16At(segment.payload, 0), c.interval);
        }
    }
    EXPECT_TRUE(sawDri);
}

const PipelineRestartCase kPipelineRestartCases[] = {
    {1, kWholeImage, {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD0, 0xD1, 0xD2, 0xD3}},
    {2, kWholeImage, {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5}},
    {5, kWholeImage, {0xD0, 0xD1}},
    {12, kWholeImage, {0xD0}},
    {13, kWholeImage, {}},
    {3, 16, {0xD0, 0xD0, 0xD0}},
    {1, 16, {0xD0, 0xD1, 0xD2, 0xD3, 0xD0, 0xD1, 0xD2, 0xD3, 0xD0, 0xD1, 0xD2, 0xD3}},
};

INSTANTIATE_TEST_SUITE_P(Intervals, PipelineRestartTest, ::testing::ValuesIn(kPipelineRestartCases));

// MCUs cut by the image edge are completed by repeating the last column
// and the last row: a 17 x 9 image at 4:2:0 (two MCUs) codes exactly as the
// 32 x 16 image that holds those repeated pixels.
TEST_F(EncodePipelineTest, PartialMcusRepeatTheEdgePixels) {
    const TestRows image = MakeRows(17, 9, 3, 4);
    TestRows padded = MakeRows(32, 16, 3, 0);
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 32; ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
                padded.pixels[y * padded.stride + 3 * x + c] =
                    image.pixels[std::min(y, 8u) * image.stride + 3 * std::min(x, 16u) + c];
            }
        }
    }
    std::vector<uint8_t> entropy[2];
    const TestRows* images[2] = {&image, &padded};
    for (int i = 0; i < 2; ++i) {
        ShutdownCodec(context);
        Load({3, images[i]->width, images[i]->height, 20, kContainerJpeg});
        sink.stored.clear();
        OpenOutput();
        ASSERT_EQ(EncodeImage(*images[i], nullptr), kResultOk);
        SplitSegments(Output(), 0, &entropy[i]);
    }
    EXPECT_FALSE(entropy[0].empty());
    EXPECT_EQ(entropy[0], entropy[1]);
}

}  // namespace
}  // namespace vorn::test
