// fltSave: request checks, the conversion callbacks, row order, the
// proprietary and JPEG files it writes, and clean-up on every path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "encoder/encoder_fixture.h"
#include "encoder/save_fixture.h"

namespace vorn::test {
namespace {

// Drives fltSave through SaveCall, which pairs a request with a log of the host callbacks: how
// often the conversion starts and ends, which rows are asked for, and which flags arrive. A test
// builds a HostImage, adjusts the request or the log's planned answers, calls Run, then checks the
// result code against the log and the bytes on disk. Successful saves return 1. Tests share the
// fixture's output path, so the file from one save is replaced by the next within a test.
// SofMarkerOf and FindApp0 pick segments out of a JPEG that has already been split.
bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

class SaveTest : public KernelLeakCheck {
protected:
    // Removes any file left by an earlier run, because several tests take the file's absence as
    // proof that the save stopped early. The base SetUp runs first so that its checks cover the
    // whole test.
    void SetUp() override {
        KernelLeakCheck::SetUp();
        path = TempPath("out.jpg");
        std::filesystem::remove(path);
    }

    std::string path;
};

// One refused request and its expected answer. The rows below fill the fields by position, so a
// new field in the middle would shift the values after it. The name becomes part of the test name
// and must therefore be unique and consist of letters, digits and underscores.
struct RefusedCase {
    const char* name;
    int32_t bits;
    int32_t format;
    int32_t quality;
    uint32_t saveFlags;
    int32_t passes;
    int32_t expected;
};

class RefusedRequestTest : public SaveTest, public ::testing::WithParamInterface<RefusedCase> {};

// Requests the filter cannot serve are answered before the host converts
// anything and before a file exists.
TEST_P(RefusedRequestTest, AnswersBeforeConversionOrFile) {
    const RefusedCase& c = GetParam();
    // The picture has three channels whatever depth the case requests. That mismatch does not
    // matter here, since no row is to be read.
    HostImage bitmap(MakeTestImage(16, 16, 3), 1);
    SaveCall call(path, bitmap.get(), c.bits, c.format, c.quality);
    call.request.saveOptions.flags = c.saveFlags;
    call.request.saveOptions.passes = c.passes;
    EXPECT_EQ(call.Run(), c.expected);
    EXPECT_EQ(call.log.starts, 0);
    EXPECT_EQ(call.log.ends, 0);
    EXPECT_FALSE(FileExists(path));
}

const RefusedCase kRefusedCases[] = {
    {"Sixteen_bits_lossy", 16, 10, 50, 0, 0, kResultBadQuality},
    {"Thirty_two_bits", 32, 10, 50, 0, 0, kResultBadBitsPerPixel},
    {"One_bit", 1, 10, 50, 0, 0, kResultBadBitsPerPixel},
    {"Exif_grey", 8, 98, 50, 0, 0, kResultBadBitsPerPixel},
    {"Exif_twelve_bits", 12, 101, 50, 0, 0, kResultBadBitsPerPixel},
    {"Lossless_single_strip_tiff", 24, 22, 0, kSaveSingleStrip, 0, kResultBadQuality},
    {"Quality_one", 24, 10, 1, 0, 0, kResultBadQuality},
    {"Proprietary_quality_zero", 24, 5, 0, 0, 0, kResultBadQuality},
    {"Quality_above_255", 24, 21, 256, 0, 0, kResultBadQuality},
    {"Preset_beyond_nine", 24, 20, -10, 0, 0, kResultBadQuality},
    {"Unknown_format", 24, 99, 50, 0, 0, kResultBadLayout},
    {"Buffer_form_code", 24, -5, 50, 0, 0, kResultBadLayout},
};

INSTANTIATE_TEST_SUITE_P(Requests, RefusedRequestTest, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(SaveTest, NullRequestOrMissingPartsAreMissingArguments) {
    EXPECT_EQ(fltSave(nullptr), kResultMissingArgument);
    HostImage bitmap(MakeTestImage(8, 8, 1), 1);
    SaveCall noBitmap(path, nullptr, 8, 10, 75);
    EXPECT_EQ(noBitmap.Run(), kResultMissingArgument);
    SaveCall noReader(path, bitmap.get(), 8, 10, 75);
    // The bitmap is valid in this call, so only the missing row callback can cause the refusal.
    noReader.request.readRow = nullptr;
    EXPECT_EQ(noReader.Run(), kResultMissingArgument);
    EXPECT_EQ(noReader.log.starts, 0);
    EXPECT_FALSE(FileExists(path));
}

// The folder in the path does not exist, so creating the file fails. The expected single start
// shows that the conversion begins before the file is created, which is why this failure path also
// has to end it.
TEST_F(SaveTest, UncreatableFileIsCannotCreateAndEndsTheConversion) {
    HostImage bitmap(MakeTestImage(8, 8, 1), 1);
    SaveCall call(TempPath("no-such-folder") + "/out.jpg", bitmap.get(), 8, 10, 75);
    EXPECT_EQ(call.Run(), kResultCannotCreate);
    EXPECT_EQ(call.log.starts, 1);
    EXPECT_EQ(call.log.ends, 1);
}

// An empty bitmap is found out when the encoder plans the image; the
// conversion is ended and nothing stays open.
TEST_F(SaveTest, BitmapWithoutPixelsIsBadSize) {
    // Runs both writers, JPEG (21) and proprietary (5). The width alone is zero; the height of 12
    // is valid, so a check of the height only would not catch it.
    for (const int32_t format : {21, 5}) {
        HostBitmap bitmap{};
        bitmap.width = 0;
        bitmap.height = 12;
        bitmap.bitsPerPixel = 24;
        bitmap.orientation = 1;
        SaveCall call(path, &bitmap, 24, format, 75);
        EXPECT_EQ(call.Run(), kResultBadSize) << format;
        EXPECT_EQ(call.log.ends, 1);
        EXPECT_TRUE(call.log.rowsAsked.empty());
    }
}

TEST_F(SaveTest, RefusedStartConversionIsReturnedAfterItsEnd) {
    HostImage bitmap(MakeTestImage(8, 8, 3), 1);
    SaveCall call(path, bitmap.get(), 24, 21, 75);
    // The start callback itself refuses. The end callback is still expected once, so a host can
    // release in it whatever a refused start had set up. No file may exist, because the start
    // comes before the file is created.
    call.log.startAnswer = kResultColourRefused;
    EXPECT_EQ(call.Run(), kResultColourRefused);
    EXPECT_EQ(call.log.ends, 1);
    EXPECT_TRUE(call.log.rowsAsked.empty());
    EXPECT_FALSE(FileExists(path));
}

// A failing read ends the save with the callback's answer; the conversion is
// ended once and no handle or block stays behind (the fixture checks).
TEST_F(SaveTest, FailingRowReadEndsTheSaveWithItsAnswer) {
    // Read numbers count from 0: the first row, both sides of the first 8-row block edge, and the
    // last of 40 rows. Quality 75 matters for format 5, because above 100 only 20 rows would be
    // read and read 39 would not happen.
    for (const int32_t failAt : {0, 7, 8, 39}) {
        for (const int32_t format : {21, 5}) {
            HostImage bitmap(MakeTestImage(24, 40, 3), 1);
            SaveCall call(path, bitmap.get(), 24, format, 75);
            call.log.failAtRead = failAt;
            call.log.failAnswer = kResultReadFailed;
            EXPECT_EQ(call.Run(), kResultReadFailed) << failAt << " " << format;
            // The failing read is logged too, so failing at read 7 leaves 8 entries. A larger
            // number would mean that the save went on asking after the error.
            EXPECT_EQ(call.log.rowsAsked.size(), static_cast<size_t>(failAt + 1));
            EXPECT_EQ(call.log.ends, 1);
            EXPECT_EQ(KernelTestOpenHandles(), 0u);
        }
    }
}

// The output file is open while the host delivers rows, and nothing more is
// open when it is done.
TEST_F(SaveTest, FileIsOpenWhileRowsAreRead) {
    HostImage bitmap(MakeTestImage(8, 8, 1), 1);
    SaveCall call(path, bitmap.get(), 8, 10, 75);
    // Taken as a baseline, so the test compares differences and does not depend on how many
    // handles are open beforehand.
    const uint32_t before = KernelTestOpenHandles();
    ASSERT_EQ(call.Run(), 1);
    EXPECT_EQ(call.log.handlesAtFirstRead, before + 1);
    EXPECT_EQ(KernelTestOpenHandles(), before);
}

// One save setup whose allocations are failed in turn. The quality has to be valid for the format,
// because the first run must succeed before its allocations can be counted.
struct AllocationCase {
    int32_t format;
    int32_t channels;
    int32_t quality;
    bool thumbnail;
};

class SaveAllocationTest : public SaveTest, public ::testing::WithParamInterface<AllocationCase> {};

// With the n-th allocation failing, for every n, the save answers with the
// memory code and leaves nothing allocated or open.
TEST_P(SaveAllocationTest, EveryFailingAllocationGivesNoMemory) {
    const AllocationCase& c = GetParam();
    HostImage bitmap(MakeTestImage(40, 24, c.channels), 1);
    HostImage stamp(MakeTestImage(6, 5, 3), 1);
    // Each run gets a new SaveCall and so a new log. Starts are compared with ends, not with 1,
    // because an allocation may fail before the conversion starts, and then both are 0.
    auto run = [&] {
        SaveCall call(path, bitmap.get(), c.channels == 1 ? 8 : 24, c.format, c.quality);
        call.request.stampBitmap = c.thumbnail ? stamp.get() : nullptr;
        const int32_t result = call.Run();
        EXPECT_EQ(call.log.ends, call.log.starts);
        return result;
    };
    // Resets before the clean run, so that the count taken after it covers that run and can serve
    // as the upper limit for n.
    KernelTestReset();
    ASSERT_EQ(run(), 1);
    const uint32_t allocations = KernelTestAllocationCount();
    // Keeps the loop from passing without testing anything: with a count of 0 it would not run at
    // all.
    ASSERT_GT(allocations, 3u);
    // Allocations are numbered from 1, and the last one is included. The save must make the same
    // allocations on every run, otherwise a late n might not be reached and the save would return
    // 1 instead of the memory code.
    for (uint32_t n = 1; n <= allocations; ++n) {
        KernelTestReset();
        KernelTestFailAllocation(n);
        EXPECT_EQ(run(), kResultNoMemory) << "allocation " << n << " of " << allocations;
        EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), 0u) << n;
        EXPECT_EQ(KernelTestOpenHandles(), 0u) << n;
    }
    KernelTestReset();
}

const AllocationCase kAllocationCases[] = {
    {21, 3, 75, true}, {10, 1, 50, false}, {5, 3, 40, true}, {165, 1, 150, false}, {172, 3, 20, false},
};

INSTANTIATE_TEST_SUITE_P(Formats, SaveAllocationTest, ::testing::ValuesIn(kAllocationCases));

// ---------------------------------------------------------------- rows

TEST_F(SaveTest, BottomUpBitmapIsReadTopRowFirst) {
    for (const int32_t orientation : {1, 4}) {
        HostImage bitmap(MakeTestImage(9, 20, 3), orientation);
        SaveCall call(path, bitmap.get(), 24, 23, 75);
        ASSERT_EQ(call.Run(), 1);
        ASSERT_EQ(call.log.rowsAsked.size(), 20u);
        for (int32_t r = 0; r < 20; ++r) {
            // Orientation 4 means the host's row 0 is the bottom one. For 20 rows the reads then
            // go 19, 18, down to 0, while orientation 1 gives 0 up to 19.
            EXPECT_EQ(call.log.rowsAsked[r], orientation == 4 ? 19 - r : r) << r;
        }
    }
}

// The input and the expected header values: qualityNumber is what the file must store, and
// interlaced says whether only every second row is coded.
struct InterlaceCase {
    int32_t height;
    int32_t quality;
    int32_t orientation;
    uint32_t qualityNumber;
    bool interlaced;
};

class InterlaceTest : public SaveTest, public ::testing::WithParamInterface<InterlaceCase> {};

// Qualities above 100 store every second row of images of 9 rows or more at
// half the quality number; shorter images keep every row and the number.
TEST_P(InterlaceTest, ProprietaryQualityAbove100CodesEverySecondRow) {
    const InterlaceCase& c = GetParam();
    HostImage bitmap(MakeTestImage(24, c.height, 3), c.orientation);
    SaveCall call(path, bitmap.get(), 24, 5, c.quality);
    ASSERT_EQ(call.Run(), 1);
    // Rounds up so that the last row of an odd height is kept: 9 rows give 5 coded rows, 0, 2, 4,
    // 6 and 8.
    const int32_t coded = c.interlaced ? (c.height + 1) / 2 : c.height;
    ASSERT_EQ(call.log.rowsAsked.size(), static_cast<size_t>(coded));
    for (int32_t r = 0; r < coded; ++r) {
        // The row is first chosen in top-down order and then flipped for orientation 4. With 9
        // rows the host is asked for 8, 6, 4, 2, 0; with 101 rows the reads start at 100 and end
        // at 0.
        const int32_t frameRow = c.interlaced ? 2 * r : r;
        EXPECT_EQ(call.log.rowsAsked[r], c.orientation == 4 ? c.height - 1 - frameRow : frameRow) << r;
    }
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VORN");
    // The top bit of byte 6 marks a file with every second row left out.
    EXPECT_EQ((bytes[6] & 0x80) != 0, c.interlaced);
    EXPECT_EQ(Le16At(bytes, 16), 24u);
    EXPECT_EQ(Le16At(bytes, 22), c.qualityNumber);
}

// Halving rounds down: 201 is stored as 100 and 255 as 127. Heights 8 and 9 lie on either side of
// the row limit, so quality 201 stays 201 at 8 rows. Quality 100 is not interlaced, yet it is
// stored as 106, so the number in the file is not simply a copy of the request's.
const InterlaceCase kInterlaceCases[] = {
    {100, 150, 1, 75, true}, {9, 201, 4, 100, true},    {101, 255, 4, 127, true},
    {8, 201, 1, 201, false}, {100, 100, 1, 106, false},
};

INSTANTIATE_TEST_SUITE_P(Heights, InterlaceTest, ::testing::ValuesIn(kInterlaceCases));

// ---------------------------------------------------------------- streams

uint32_t SofMarkerOf(const std::vector<Segment>& segments, const Segment** sof) {
    for (const Segment& segment : segments) {
        // The range stops at 0xC3 because 0xC4 is the Huffman table marker, not a frame header.
        // The first match wins. Without a match the result is 0 and the caller's pointer is left
        // unchanged.
        if (segment.code >= 0xC0 && segment.code <= 0xC3) {
            *sof = &segment;
            return segment.code;
        }
    }
    return 0;
}

// The sampling list has one byte per component, with the horizontal factor in the high four bits
// and the vertical one in the low four. Its length is also the expected component count.
struct LayoutCase {
    int32_t format;
    int32_t channels;
    std::vector<uint8_t> sampling;
};

class JpegLayoutTest : public SaveTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(JpegLayoutTest, FrameHeaderHasTheFormatsSampling) {
    const LayoutCase& c = GetParam();
    // Neither 37 nor 21 is a multiple of 8, so a header carrying the padded block size instead of
    // the picture's size would be noticed.
    HostImage bitmap(MakeTestImage(37, 21, c.channels), 1);
    SaveCall call(path, bitmap.get(), c.channels == 1 ? 8 : 24, c.format, 80);
    ASSERT_EQ(call.Run(), 1);
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    const std::vector<Segment> segments = SplitSegments(bytes);
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments.front().code, 0xD8);
    const Segment* sof = nullptr;
    ASSERT_EQ(SofMarkerOf(segments, &sof), 0xC0u);
    // Six bytes of precision, height, width and component count come first, then three per
    // component: 15 for colour, 9 for grey. The sampling byte is the second of each three, hence
    // offsets 7, 10 and 13.
    ASSERT_EQ(sof->payload.size(), 6 + 3 * c.sampling.size());
    EXPECT_EQ(Be16At(sof->payload, 1), 21u);
    EXPECT_EQ(Be16At(sof->payload, 3), 37u);
    for (size_t i = 0; i < c.sampling.size(); ++i) {
        EXPECT_EQ(sof->payload[7 + 3 * i], c.sampling[i]) << i;
    }
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
    EXPECT_EQ(bytes.back(), 0xD9);
}

// Format 21 appears twice because its 0x22 luma sampling applies to colour only; a grey picture
// has a single component with 0x11.
const LayoutCase kLayoutCases[] = {
    {10, 3, {0x11, 0x11, 0x11}},
    {21, 3, {0x22, 0x11, 0x11}},
    {23, 3, {0x21, 0x11, 0x11}},
    {21, 1, {0x11}},
};

INSTANTIATE_TEST_SUITE_P(Formats, JpegLayoutTest, ::testing::ValuesIn(kLayoutCases));

// Returns the first APP0 segment whose first four bytes match, or null. The minimum of five bytes
// leaves room for the identifier's closing zero, which is not compared. The result points into the
// given vector, so callers keep that vector in a variable while they use it.
const Segment* FindApp0(const std::vector<Segment>& segments, const char* identifier) {
    for (const Segment& segment : segments) {
        if (segment.code == 0xE0 && segment.payload.size() >= 5 &&
            std::string(segment.payload.begin(), segment.payload.begin() + 4) == identifier) {
            return &segment;
        }
    }
    return nullptr;
}

// The thumbnail travels in a JFXX segment: red, green, blue pixels from the
// top row, whatever the stamp bitmap's row order.
TEST_F(SaveTest, ThumbnailGoesIntoJfxxTopRowFirstInRgb) {
    const TestImage stampImage = MakeTestImage(6, 5, 3);
    for (const int32_t orientation : {1, 4}) {
        HostImage bitmap(MakeTestImage(16, 16, 3), 1);
        HostImage stamp(stampImage, orientation);
        SaveCall call(path, bitmap.get(), 24, 21, 75);
        call.request.stampBitmap = stamp.get();
        ASSERT_EQ(call.Run(), 1);
        const std::vector<Segment> segments = SplitSegments(ReadFileBytes(path));
        const Segment* jfxx = FindApp0(segments, "JFXX");
        ASSERT_NE(jfxx, nullptr);
        // The eight leading bytes are the identifier with its zero (5), the extension code, the
        // width and the height. With 90 pixel bytes the payload is 98 bytes. Code 0x13 stands for
        // three bytes per pixel.
        ASSERT_EQ(jfxx->payload.size(), 8u + 6 * 5 * 3);
        EXPECT_EQ(jfxx->payload[5], 0x13);
        EXPECT_EQ(jfxx->payload[6], 6);
        EXPECT_EQ(jfxx->payload[7], 5);
        const std::vector<uint8_t> pixels(jfxx->payload.begin() + 8, jfxx->payload.end());
        EXPECT_EQ(pixels, stampImage.samples) << orientation;
    }
}

TEST_F(SaveTest, GreyThumbnailCarriesItsPaletteAsRgb) {
    const TestImage stampImage = MakeTestImage(4, 3, 1);
    HostImage bitmap(MakeTestImage(16, 16, 1), 1);
    HostImage stamp(stampImage, 1);
    SaveCall call(path, bitmap.get(), 8, 10, 75);
    call.request.stampBitmap = stamp.get();
    ASSERT_EQ(call.Run(), 1);
    const std::vector<Segment> segments = SplitSegments(ReadFileBytes(path));
    const Segment* jfxx = FindApp0(segments, "JFXX");
    ASSERT_NE(jfxx, nullptr);
    // Code 0x11 is the palette form: 8 leading bytes, 256 entries of three bytes, then one index
    // per pixel, 788 bytes in all. Because entry v holds the grey level v, the indices equal the
    // grey samples.
    ASSERT_EQ(jfxx->payload.size(), 8u + 768 + 4 * 3);
    EXPECT_EQ(jfxx->payload[5], 0x11);
    for (uint32_t v : {0u, 77u, 255u}) {
        EXPECT_EQ(jfxx->payload[8 + 3 * v], v);
        EXPECT_EQ(jfxx->payload[8 + 3 * v + 2], v);
    }
    EXPECT_EQ(std::vector<uint8_t>(jfxx->payload.begin() + 8 + 768, jfxx->payload.end()), stampImage.samples);
}

// A thumbnail whose size does not fit the block's byte fields is left out
// rather than written with a wrapped size.
TEST_F(SaveTest, ThumbnailWiderThan255IsLeftOut) {
    HostImage bitmap(MakeTestImage(16, 16, 3), 1);
    HostImage stamp(MakeTestImage(256, 2, 3), 1);
    SaveCall call(path, bitmap.get(), 24, 21, 75);
    call.request.stampBitmap = stamp.get();
    ASSERT_EQ(call.Run(), 1);
    const std::vector<Segment> segments = SplitSegments(ReadFileBytes(path));
    // The JFIF segment must still be there, which shows that only the thumbnail was dropped and
    // not the application segments as a whole.
    EXPECT_NE(FindApp0(segments, "JFIF"), nullptr);
    EXPECT_EQ(FindApp0(segments, "JFXX"), nullptr);
}

TEST_F(SaveTest, ProprietaryFileCarriesTheThumbnailAfterItsHeader) {
    const TestImage stampImage = MakeTestImage(3, 2, 3);
    HostImage bitmap(MakeTestImage(16, 16, 3), 1);
    HostImage stamp(stampImage, 1);
    SaveCall call(path, bitmap.get(), 24, 165, 50);
    call.request.stampBitmap = stamp.get();
    ASSERT_EQ(call.Run(), 1);
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    // The thumbnail starts right after the 24-byte header with width, height and bits per pixel,
    // one byte each. Its 3 x 2 x 3 = 18 pixel bytes run from offset 27 to 44, so the file needs at
    // least 45 bytes.
    ASSERT_GE(bytes.size(), 24u + 3 + 18);
    EXPECT_EQ(bytes[5], 0x10);
    EXPECT_EQ(bytes[24], 3);
    EXPECT_EQ(bytes[25], 2);
    EXPECT_EQ(bytes[26], 24);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 27, bytes.begin() + 27 + 18), stampImage.samples);
}

TEST_F(SaveTest, RequestFlagsTellTheHostWhichRowsToDeliver) {
    struct FlagCase {
        int32_t order;
        int32_t bits;
        int32_t format;
        uint32_t expected;
    };
    const FlagCase cases[] = {
        {5, 24, 21, kRequestAlternativeOrder},
        {5, 24, 171, 0x1000},
        {1, 24, 21, 0x1000},
        {1, 8, 21, 0},
    };
    // The expected flags depend on the bitmap's order, its depth and the format together: order 5
    // gives different flags for formats 21 and 171, and order 1 gives 0x1000 at 24 bits but 0 at 8
    // bits.
    for (const FlagCase& c : cases) {
        HostImage bitmap(MakeTestImage(16, 16, c.bits == 8 ? 1 : 3), 1);
        bitmap.get()->order = c.order;
        SaveCall call(path, bitmap.get(), c.bits, c.format, 75);
        if (c.format == 171) {
            // Only the flags are of interest; the colour library may be absent.
            call.log.startAnswer = 0;
        }
        // The result is ignored on purpose, since the flags are already logged when the conversion
        // starts.
        call.Run();
        EXPECT_EQ(call.log.startFlags, c.expected) << c.order << " " << c.format;
    }
}

TEST_F(SaveTest, NoApplicationSegmentsWhenTheRequestAsks) {
    HostImage bitmap(MakeTestImage(16, 16, 3), 1);
    SaveCall call(path, bitmap.get(), 24, 21, 75);
    call.request.requestFlags = kRequestNoAppSegments;
    ASSERT_EQ(call.Run(), 1);
    for (const Segment& segment : SplitSegments(ReadFileBytes(path))) {
        // 0xE0 to 0xEF covers all sixteen application markers, not just APP0. The conversion to
        // int makes a failure print the code as a number rather than a character.
        EXPECT_FALSE(segment.code >= 0xE0 && segment.code <= 0xEF) << int{segment.code};
    }
}

TEST_F(SaveTest, CommentRecordBecomesTheCommentSegment) {
    HostImage bitmap(MakeTestImage(16, 16, 3), 1);
    static CommentRecord record{};
    const std::string text = "seen from the hill";
    // The record holds a pointer and a length, not the text itself, so the string has to live
    // until Run returns. The length of 18 leaves out the closing zero, and the comparison below
    // would fail if the segment carried one.
    record.pairs[3] = {text.data(), static_cast<uint32_t>(text.size())};
    SaveCall call(path, bitmap.get(), 24, 10, 75);
    call.request.commentRecord = &record;
    ASSERT_EQ(call.Run(), 1);
    bool found = false;
    for (const Segment& segment : SplitSegments(ReadFileBytes(path))) {
        found = found || (segment.code == 0xFE && std::string(segment.payload.begin(), segment.payload.end()) == text);
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vorn::test
