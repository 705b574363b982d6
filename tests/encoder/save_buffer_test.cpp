// fltSaveBuffer: the pixel layouts it reads, the memory sink's bounds, the
// AVI1 size fields and the two-field form, checked through fltLoadBuffer
// and the stream bytes themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encoder/buffer_fixture.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

// Saves small synthetic pictures through fltSaveBuffer and judges each save by its result code,
// its stream bytes or the picture loaded back from it. Typically WavePixels makes the picture,
// BufferRows lays it out as rows, InfoHeader describes those rows and SaveRows returns the result
// with the stream. Tests that need their own output buffer or a second row buffer call
// fltSaveBuffer directly. The byte comparisons rely on saves being repeatable: equal pictures and
// settings must give equal streams.
class SaveBufferTest : public KernelLeakCheck {};

constexpr int32_t kJpeg444 = 10;
constexpr int32_t kJpeg420 = 21;
constexpr int32_t kJpeg422 = 23;
constexpr int32_t kVorn = 5;
// Smaller quality numbers quantise less; the field test needs this one to clear its 40 dB limits,
// where the other tests use 20 or 25.
constexpr int32_t kFineQuality = 6;

TEST_F(SaveBufferTest, PixelSizesTheFilterCannotCodeAreRefused) {
    // 16384 bytes is more than any header below describes, so a refusal cannot come from short
    // input.
    const std::vector<uint8_t> rows(64 * 64 * 4, 128);
    struct Case {
        uint16_t bits;
        int32_t quality;
        int32_t expected;
    };
    // Sixteen bits answers with the quality code, not the depth code: it is a depth the filter
    // does take, as the YUY2 saves below show.
    const Case cases[] = {
        {16, 25, kResultBadQuality},
        {7, 25, kResultBadBitsPerPixel},
        {1, 25, kResultBadBitsPerPixel},
        {48, 25, kResultBadBitsPerPixel},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SaveRows(rows, InfoHeader(16, 16, c.bits), kJpeg444, c.quality).result, c.expected) << c.bits;
    }
    // The header and quality are valid from here on, so only the format number can cause these
    // refusals.
    EXPECT_EQ(SaveRows(rows, InfoHeader(16, 16, 24), 11, 25).result, kResultBadLayout) << "TIFF has no buffer form";
    EXPECT_EQ(SaveRows(rows, InfoHeader(16, 16, 24), 9999, 25).result, kResultBadLayout);
    EXPECT_EQ(SaveRows(rows, InfoHeader(16, 16, 24), 165, 25, kSaveBufferForm).result, kResultBadLayout)
        << "the signed buffer form has its header written after a progressive scan";
    // One dimension at a time is zero, so each has to be checked on its own.
    EXPECT_EQ(SaveRows(rows, InfoHeader(0, 16, 24), kJpeg444, 25).result, kResultBadSize);
    EXPECT_EQ(SaveRows(rows, InfoHeader(16, 0, 24), kJpeg444, 25).result, kResultBadSize);
}

// The smallest buffer that holds the stream succeeds; one byte less fails
// and leaves every byte past its end alone.
TEST_F(SaveBufferTest, OutputOneByteTooSmallFailsWithoutWritingPastIt) {
    // Neither 61 nor 37 is a multiple of 8 or 16, so blocks at the right and bottom edges are only
    // partly covered by the picture.
    const Pixels pixels = WavePixels(61, 37, 3);
    const std::vector<uint8_t> rows = BufferRows(pixels, 24, true);
    for (const uint32_t flags : {0u, kSaveBufferForm}) {
        for (const int32_t format : {kJpeg420, kVorn}) {
            const SavedStream whole = SaveRows(rows, InfoHeader(61, 37, 24), format, 20, flags);
            ASSERT_EQ(whole.result, kResultSuccess) << format << " " << flags;
            const auto size = static_cast<uint32_t>(whole.bytes.size());
            // The vector is 64 bytes longer than the stream, so an overrun lands in memory the
            // test owns and shows up as a changed 0xA5.
            std::vector<uint8_t> output(size + 64, 0xA5);
            const VornBitmapInfoHeader info = InfoHeader(61, 37, 24);
            // Holds the capacity going in and the stream length coming out; a failed call must
            // leave the capacity here.
            uint32_t outputSize = size - 1;
            EXPECT_EQ(fltSaveBuffer(rows.data(), &info, output.data(), &outputSize, 20, flags, format, nullptr, 0),
                      kResultWriteFailed)
                << format << " " << flags;
            EXPECT_EQ(outputSize, size - 1);
            // Starts at size - 1, the first byte beyond the capacity the call was given.
            for (size_t i = size - 1; i < output.size(); ++i) {
                ASSERT_EQ(output[i], 0xA5) << "byte " << i << " of format " << format << " flags " << flags;
            }
            // The same buffer is used again, so the successful save must overwrite whatever the
            // failed one left in it.
            outputSize = size;
            EXPECT_EQ(fltSaveBuffer(rows.data(), &info, output.data(), &outputSize, 20, flags, format, nullptr, 0),
                      kResultSuccess);
            EXPECT_EQ(outputSize, size);
            EXPECT_EQ(std::vector<uint8_t>(output.begin(), output.begin() + size), whole.bytes);
            EXPECT_EQ(output[size], 0xA5);
        }
    }
}

TEST_F(SaveBufferTest, Avi1SegmentCarriesPaddedAndExactSizes) {
    const Pixels pixels = WavePixels(40, 24, 3);
    const SavedStream saved =
        SaveRows(BufferRows(pixels, 24, true), InfoHeader(40, 24, 24), kJpeg422, 25, kSaveBufferForm);
    ASSERT_EQ(saved.result, kResultSuccess);
    const size_t avi1 = Avi1At(saved.bytes);
    // Must hold before the size fields are read at offsets from this position.
    ASSERT_LT(avi1, saved.bytes.size());
    const uint32_t padded = Be32At(saved.bytes, avi1 + 6);
    const uint32_t exact = Be32At(saved.bytes, avi1 + 10);
    EXPECT_EQ(padded, saved.bytes.size());
    EXPECT_EQ(padded % 8, 0u);
    EXPECT_LE(exact, padded);
    // With the check above, this limits the padding to 0 to 7 bytes: an exact size of 1003 pads to
    // 1008, and 1008 stays as it is.
    EXPECT_GT(exact + 8, padded);
    EXPECT_EQ(saved.bytes[exact - 2], 0xFF);
    EXPECT_EQ(saved.bytes[exact - 1], 0xD9) << "the exact size ends with the end of image";
    // JPEG allows 0xFF fill bytes before a marker, so the padding does not disturb a stream that
    // follows.
    for (uint32_t i = exact; i < padded; ++i) {
        EXPECT_EQ(saved.bytes[i], 0xFF);
    }
    EXPECT_EQ(saved.bytes[avi1 + 4], 0) << "a whole frame has polarity 0";
}

// A JPEG stream carries the resolution in its JFIF segment, in dots per inch.
TEST_F(SaveBufferTest, PelsPerMetreBecomeDotsPerInch) {
    VornBitmapInfoHeader info = InfoHeader(16, 16, 8);
    // 300 pels per metre is 7.62 per inch and 11811 is 299.9994, so truncating instead of rounding
    // would give 7 and 299.
    info.biXPelsPerMeter = 300;
    info.biYPelsPerMeter = 11811;
    const SavedStream saved = SaveRows(std::vector<uint8_t>(16 * 16, 90), info, kJpeg444, 25);
    ASSERT_EQ(saved.result, kResultSuccess);
    ASSERT_GT(saved.bytes.size(), 20u);
    ASSERT_EQ(std::string(saved.bytes.begin() + 6, saved.bytes.begin() + 10), "JFIF");
    EXPECT_EQ(saved.bytes[13], 1) << "units: dots per inch";
    EXPECT_EQ(saved.bytes[14] << 8 | saved.bytes[15], 8);
    EXPECT_EQ(saved.bytes[16] << 8 | saved.bytes[17], 300);
}

// A bottom-up DIB (positive height) and the same rows top-down (negative
// height) are the same picture; packed YUV reads the other way round.
TEST_F(SaveBufferTest, RowOrderFollowsTheHeightsSign) {
    const Pixels pixels = WavePixels(48, 33, 3);
    for (const uint16_t bits : {uint16_t{24}, uint16_t{32}}) {
        const SavedStream bottomUp = SaveRows(BufferRows(pixels, bits, true), InfoHeader(48, 33, bits), kJpeg420, 25);
        const SavedStream topDown = SaveRows(BufferRows(pixels, bits, false), InfoHeader(48, -33, bits), kJpeg420, 25);
        ASSERT_EQ(bottomUp.result, kResultSuccess) << bits;
        EXPECT_EQ(bottomUp.bytes, topDown.bytes) << bits;
    }
    // Shows that the picture changes when flipped; without that, the equalities above would hold
    // even if the sign were ignored.
    const SavedStream wrongWay = SaveRows(BufferRows(pixels, 24, false), InfoHeader(48, 33, 24), kJpeg420, 25);
    const SavedStream rightWay = SaveRows(BufferRows(pixels, 24, true), InfoHeader(48, 33, 24), kJpeg420, 25);
    EXPECT_NE(wrongWay.bytes, rightWay.bytes);

    std::vector<uint8_t> yuy2(48 * 2 * 33);
    for (size_t i = 0; i < yuy2.size(); ++i) {
        // Grows by 7 per 96-byte row and ends at 230 without wrapping, so every row differs from
        // the others and reversing them matters.
        yuy2[i] = static_cast<uint8_t>(i * 7 / 96);
    }
    std::vector<uint8_t> reversed(yuy2.size());
    for (int32_t y = 0; y < 33; ++y) {
        std::copy_n(yuy2.begin() + y * 96, 96, reversed.begin() + (32 - y) * 96);
    }
    // The first letter sits in the lowest byte, giving 0x32595559.
    const uint32_t fourCc = 'Y' | 'U' << 8 | 'Y' << 16 | '2' << 24;
    const SavedStream positive = SaveRows(yuy2, InfoHeader(48, 33, 16, fourCc), kJpeg422, 25);
    const SavedStream negative = SaveRows(reversed, InfoHeader(48, -33, 16, fourCc), kJpeg422, 25);
    ASSERT_EQ(positive.result, kResultSuccess);
    EXPECT_EQ(positive.bytes, negative.bytes) << "a positive height reads packed YUV top-down";
}

// Two fields follow each other, each a whole stream with its own AVI1
// segment; the second takes the rows the first left out.
TEST_F(SaveBufferTest, TwoFieldsAreTwoStreamsOfHalfTheRows) {
    // Even and odd heights: 49 rows split into 25 and 24, and 9 into 5 and 4.
    for (const int32_t height : {48, 49, 9}) {
        const Pixels pixels = WavePixels(32, height, 3);
        const SavedStream saved = SaveRows(BufferRows(pixels, 24, false), InfoHeader(32, -height, 24), kJpeg444,
                                           kFineQuality, kSaveTwoFields | kSaveBufferForm);
        ASSERT_EQ(saved.result, kResultSuccess) << height;
        const size_t first = Avi1At(saved.bytes);
        ASSERT_LT(first, saved.bytes.size());
        // The padded size, not the exact one, is where the second stream begins.
        const uint32_t firstSize = Be32At(saved.bytes, first + 6);
        const size_t second = Avi1At(saved.bytes, firstSize);
        ASSERT_LT(second, saved.bytes.size()) << height;
        EXPECT_EQ(saved.bytes[first + 4], 0) << height;
        EXPECT_EQ(saved.bytes[second + 4], 2) << height;
        EXPECT_EQ(firstSize + Be32At(saved.bytes, second + 6), saved.bytes.size()) << height;
        EXPECT_EQ(StartsOfImage(saved.bytes), (std::vector<size_t>{0, firstSize})) << height;

        // Each half is loaded alone, so neither may depend on tables held in the other.
        const std::vector<uint8_t> firstStream(saved.bytes.begin(), saved.bytes.begin() + firstSize);
        const std::vector<uint8_t> secondStream(saved.bytes.begin() + firstSize, saved.bytes.end());
        const LoadedPixels even = LoadRows(firstStream, 0, 32, (height + 1) / 2, 24);
        ASSERT_EQ(even.result, kResultSuccess) << height;
        EXPECT_GT(PsnrOf(PixelsOfRows(even.rows.data(), 32, (height + 1) / 2, 24, false), FieldOf(pixels, 0)), 40.0);
        // A stream marked as a field is one half of the buffer it goes to.
        const int32_t frameRows = height / 2 * 2;
        const LoadedPixels odd = LoadRows(secondStream, 0, 32, frameRows, 24, nullptr, kLoadFirstFieldOnly, 7);
        ASSERT_EQ(odd.result, kResultSuccess) << height;
        const Pixels loaded = PixelsOfRows(odd.rows.data(), 32, frameRows, 24, false);
        // The field's rows land on rows 0, 2, 4 and so on of the buffer, although they were the
        // odd rows of the picture.
        EXPECT_GT(PsnrOf(FieldOf(loaded, 0), FieldOf(pixels, 1)), 40.0) << height;
        // The rows between must keep the value 7 exactly, which shows that the load neither fills
        // nor interpolates them.
        const Pixels untouched = FieldOf(loaded, 1);
        EXPECT_TRUE(std::all_of(untouched.samples.begin(), untouched.samples.end(), [](uint8_t v) { return v == 7; }));
    }
}

TEST_F(SaveBufferTest, OneRowFrameHasNoSecondField) {
    const SavedStream saved =
        SaveRows(std::vector<uint8_t>(64, 50), InfoHeader(16, 1, 24), kJpeg444, 25, kSaveTwoFields);
    EXPECT_EQ(saved.result, kResultBadSize);
}

// The first image rows may come from a second buffer.
TEST_F(SaveBufferTest, TopRowsComeFromTheSecondBuffer) {
    const Pixels pixels = WavePixels(24, 40, 1);
    const std::vector<uint8_t> rows = BufferRows(pixels, 8, false);
    std::vector<uint8_t> split = rows;
    // Blanks the ten rows that the second buffer supplies; reading any of them from the main
    // buffer would change the stream.
    std::fill(split.begin(), split.begin() + 10 * 24, uint8_t{0});
    std::vector<uint8_t> output(65536);
    uint32_t outputSize = static_cast<uint32_t>(output.size());
    const VornBitmapInfoHeader info = InfoHeader(24, -40, 8);
    ASSERT_EQ(fltSaveBuffer(split.data(), &info, output.data(), &outputSize, 25, 0, kJpeg444, rows.data(), 10),
              kResultSuccess);
    // Cuts the buffer to the length the call reported, so the comparison covers length as well as
    // content.
    output.resize(outputSize);
    EXPECT_EQ(output, SaveRows(rows, InfoHeader(24, -40, 8), kJpeg444, 25).bytes);
}

// Every allocation of a save may fail: the call says so and frees the rest.
TEST_F(SaveBufferTest, AllocationFailuresAreReportedAndLeakNothing) {
    const Pixels pixels = WavePixels(40, 30, 3);
    const std::vector<uint8_t> rows = BufferRows(pixels, 24, true);
    const uint32_t liveBefore = KernelTestLiveBlocks(kKernelPoolFirst);
    for (const uint32_t flags : {0u, kSaveTwoFields | kSaveBufferForm}) {
        bool succeeded = false;
        // Fails the first allocation, then the second and so on until n passes the last one and
        // the save succeeds: a save with 5 allocations fails for n = 1 to 5 and succeeds at 6.
        for (uint32_t n = 1; n < 200 && !succeeded; ++n) {
            KernelTestReset();
            KernelTestFailAllocation(n);
            const int32_t result = SaveRows(rows, InfoHeader(40, 30, 24), kJpeg420, 25, flags).result;
            KernelTestReset();
            succeeded = result == kResultSuccess;
            if (!succeeded) {
                EXPECT_EQ(result, kResultNoMemory) << "allocation " << n;
            }
            // Checked after the successful save too, so both the error paths and the normal path
            // must free what they took.
            EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), liveBefore) << "allocation " << n;
        }
        // Still false if all 199 tries failed, in which case the loop ended at its limit without
        // reaching every allocation.
        EXPECT_TRUE(succeeded);
    }
}

}  // namespace
}  // namespace vorn::test
