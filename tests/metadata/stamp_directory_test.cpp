// The uncompressed stamp directory of an Exif block: what fltSave and
// fltSetStamp write without kSaveExifThumbnail, read back byte by byte, by
// fltGetStamp, and with its limits and failures.
#include "metadata/stamp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metadata/stamp_directory_fixture.h"

namespace vorn::test {
namespace {

using namespace uncompressed;
using Bytes = std::vector<uint8_t>;

// Both routes are run with both pixel layouts. Odd widths leave a last pixel without a partner in
// YCbCr, one pixel is the extreme of that, and orientation 4 checks that rows stored bottom up are
// turned round.
const StampCase kCases[] = {
    {"SavedRgbEvenWidth", Route::kSave, 0, 48, 32, 1},
    {"SavedRgbOddWidthBottomUp", Route::kSave, 0, 47, 31, 4},
    {"SavedYccEvenWidth", Route::kSave, kSaveYccStamp, 48, 32, 1},
    {"SavedYccOddWidthBottomUp", Route::kSave, kSaveYccStamp, 47, 31, 4},
    {"SavedYccOnePixel", Route::kSave, kSaveYccStamp, 1, 1, 1},
    {"SetRgbOddWidth", Route::kSetStamp, 0, 33, 9, 1},
    {"SetYccEvenWidthBottomUp", Route::kSetStamp, kSaveYccStamp, 40, 30, 4},
    {"SetYccOddWidth", Route::kSetStamp, kSaveYccStamp, 21, 14, 1},
};

// YCbCr stores two pixels in four bytes (two luma, one Cb, one Cr), and an odd width is rounded up
// to a whole pair. A width of 47 gives 24 pairs or 96 bytes, against 141 bytes as RGB. Rows have
// no further padding.
uint32_t RowBytes(const StampCase& c) {
    return Ycc(c) ? 4 * ((static_cast<uint32_t>(c.width) + 1) / 2) : 3 * static_cast<uint32_t>(c.width);
}

// The YCbCr a pair of pixels should be stored as, in floating point:
// luma of each, chroma of their mean.
std::vector<double> ReferencePair(const uint8_t* first, const uint8_t* second) {
    auto luma = [](const uint8_t* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; };
    double mean[3];
    for (int c = 0; c < 3; ++c) {
        // The mean isn't rounded, so the comparison sees only the rounding done by the code under
        // test.
        mean[c] = (first[c] + second[c]) / 2.0;
    }
    // The order is that of the stored bytes: both lumas, Cb, Cr. Values may leave the byte range,
    // as pure blue does with a Cb of 128 + 127.5 = 255.5, so the caller clamps them.
    return {luma(first), luma(second), 128 - 0.168736 * mean[0] - 0.331264 * mean[1] + 0.5 * mean[2],
            128 + 0.5 * mean[0] - 0.418688 * mean[1] - 0.081312 * mean[2]};
}

// Peak signal-to-noise ratio in dB. Equal inputs give 99 instead of a division by zero. The length
// of a drives the loop, so b must be at least as long; the caller asserts equal sizes first. The
// 30 dB asked for below allows a mean squared error of about 65, or roughly 8 levels per sample.
double Psnr(const Bytes& a, const Bytes& b) {
    double squares = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double difference = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        squares += difference * difference;
    }
    const double mean = squares / static_cast<double>(std::max<size_t>(a.size(), 1));
    return mean == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mean);
}

class UncompressedStampDirectoryTest : public KernelLeakCheck, public ::testing::WithParamInterface<StampCase> {
protected:
    // Produces the file by the case's route and takes the Exif block out of it. The tests then
    // look at the block as a TIFF file or hand the path to fltGetStamp. A failed assertion here
    // keeps the test body from running on an empty block.
    void SetUp() override {
        KernelLeakCheck::SetUp();
        path = TempPath("stamped.jpg");
        ASSERT_EQ(MakeStampedFile(GetParam(), StampImage(GetParam()), path), kResultSuccess);
        block = tagging::ExifBlockOf(ReadFileBytes(path));
    }

    std::string path;
    Bytes block;
};

TEST_P(UncompressedStampDirectoryTest, SecondDirectoryDescribesOneStripOfTheStamp) {
    const StampCase& c = GetParam();
    const TiffFile file(block);
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(file.pages().size(), 2u);
    const TiffPage& stamp = file.page(1);
    std::vector<uint16_t> tags;
    for (const TiffEntry& entry : stamp.entries) {
        tags.push_back(entry.tag);
    }
    // The lists are compared in order, so this also checks that the entries are sorted by tag, as
    // TIFF demands. The three YCbCr tags are higher than 296 and can simply be added at the end.
    std::vector<uint16_t> expected = {256, 257, 258, 259, 262, 273, 277, 278, 279, 282, 283, 284, 296};
    if (Ycc(c)) {
        expected.insert(expected.end(), {530, 531, 532});
    }
    EXPECT_EQ(tags, expected);
    const auto width = static_cast<uint32_t>(c.width);
    const auto height = static_cast<uint32_t>(c.height);
    EXPECT_EQ(file.Numbers(1, 256), std::vector<uint32_t>{width});
    EXPECT_EQ(file.Numbers(1, 257), std::vector<uint32_t>{height});
    EXPECT_EQ(file.Numbers(1, 258), (std::vector<uint32_t>{8, 8, 8}));
    EXPECT_EQ(file.Numbers(1, kTagCompression), std::vector<uint32_t>{1});
    EXPECT_EQ(file.Numbers(1, kTagPhotometric), std::vector<uint32_t>{Ycc(c) ? 6u : 2u});
    EXPECT_EQ(file.Numbers(1, 277), std::vector<uint32_t>{3});
    EXPECT_EQ(file.Numbers(1, 278), std::vector<uint32_t>{height});
    EXPECT_EQ(file.Numbers(1, kTagStripByteCounts), std::vector<uint32_t>{RowBytes(c) * height});
    // Rationals come back as numerator and denominator, so this is 96/1; the twelve numbers of tag
    // 532 further down are six such pairs.
    EXPECT_EQ(file.Numbers(1, 282), (std::vector<uint32_t>{96, 1}));
    EXPECT_EQ(file.Numbers(1, 283), (std::vector<uint32_t>{96, 1}));
    EXPECT_EQ(file.Numbers(1, 284), std::vector<uint32_t>{1});
    EXPECT_EQ(file.Numbers(1, 296), std::vector<uint32_t>{2});
    if (Ycc(c)) {
        EXPECT_EQ(file.Numbers(1, 530), (std::vector<uint32_t>{2, 1}));
        EXPECT_EQ(file.Numbers(1, 531), std::vector<uint32_t>{2});
        EXPECT_EQ(file.Numbers(1, 532), (std::vector<uint32_t>{0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1}));
    }
    // The strip follows the directory, on an even offset, and ends the block.
    const uint32_t strip = file.Number(1, kTagStripOffsets);
    EXPECT_GT(strip, stamp.offset);
    EXPECT_EQ(strip % 2, 0u);
    // The equality rules out padding after the strip, even where its length is odd, as with 141 *
    // 31 = 4371 bytes.
    EXPECT_EQ(uint64_t{strip} + RowBytes(c) * height, block.size());
}

TEST_P(UncompressedStampDirectoryTest, StripHoldsTheRowsTopRowFirst) {
    const StampCase& c = GetParam();
    const TestImage image = StampImage(c);
    const Bytes strip = TiffFile(block).Strip(1, 0);
    // Must hold before the loops below index into the strip.
    ASSERT_EQ(strip.size(), size_t{RowBytes(c)} * static_cast<size_t>(c.height));
    if (!Ycc(c)) {
        // RGB is stored without any change, so the bytes must equal the image from its top row on,
        // also when the bitmap had its top row last.
        EXPECT_EQ(strip, image.samples);
        return;
    }
    double worst = 0;
    for (int32_t y = 0; y < c.height; ++y) {
        for (int32_t x = 0; x < c.width; x += 2) {
            const uint8_t* first = &image.samples[3 * (static_cast<size_t>(y) * c.width + x)];
            // An odd width's last pixel is paired with itself.
            const uint8_t* second = x + 1 < c.width ? first + 3 : first;
            const std::vector<double> reference = ReferencePair(first, second);
            // Two pixels share four bytes, so the pair that starts at pixel x lies 2 * x bytes
            // into the row: x = 6 is the fourth pair, at byte 12.
            const uint8_t* stored = &strip[static_cast<size_t>(y) * RowBytes(c) + 2 * static_cast<size_t>(x)];
            for (int i = 0; i < 4; ++i) {
                worst = std::max(worst, std::abs(stored[i] - std::clamp(reference[i], 0.0, 255.0)));
            }
            // Only reached for odd widths, where the missing partner must be a copy of the last
            // pixel and not a stray value.
            if (x + 1 == c.width) {
                EXPECT_EQ(stored[0], stored[1]) << "row " << y;
            }
        }
    }
    // Rounded to the nearest value; the 16-bit weights move a value by
    // less than 0.01.
    EXPECT_LE(worst, 0.51);
}

TEST_P(UncompressedStampDirectoryTest, FltGetStampDeliversTheStamp) {
    const StampCase& c = GetParam();
    const TestImage image = StampImage(c);
    const StampPixels read = ReadStamp(path);
    ASSERT_EQ(read.result, kResultSuccess);
    EXPECT_EQ(read.width, c.width);
    EXPECT_EQ(read.height, c.height);
    // Guards the Psnr call below, which reads both buffers by the length of the first.
    ASSERT_EQ(read.rgb.size(), image.samples.size());
    if (!Ycc(c)) {
        EXPECT_EQ(read.rgb, image.samples);
        return;
    }
    // Chroma shared by two pixels blurs the square's edge where a pair
    // straddles it; elsewhere the ramps come back within a level or two.
    EXPECT_GE(Psnr(read.rgb, image.samples), 30.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, UncompressedStampDirectoryTest, ::testing::ValuesIn(kCases), CaseName);

// ---------------------------------------------------------------- the row limit

// A request and a kernel bitmap of one row, for the writer on its own.
class StampRow {
public:
    explicit StampRow(int32_t width) {
        // A failure can only be noted here, since the fatal assertions of GoogleTest return from
        // the function and can't be used in a constructor.
        EXPECT_EQ(KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, width, 1, 24, 1, 0, 1, 0, 0), kKernelOk);
    }
    // The destructor frees the bitmap, so a copy would free the same one twice.
    StampRow(const StampRow&) = delete;
    StampRow& operator=(const StampRow&) = delete;
    ~StampRow() { KernelBitmapFree(&bitmap_, 1); }

    HostBitmap* get() { return &bitmap_; }

    // Calls the directory writer without the entry points around it. The link goes into the
    // header, so the stamp's directory becomes the first page of what is written.
    int32_t Write(TiffCursor* cursor, uint32_t saveFlags) {
        const StampJob job{request_.get(), fltSave, &bitmap_, saveFlags};
        return WriteStampDirectory(job, cursor, kHeaderLinkPosition);
    }

private:
    std::unique_ptr<SaveRequest> request_ = std::make_unique<SaveRequest>();
    HostBitmap bitmap_{};
};

class StampDirectoryTest : public KernelLeakCheck {};

TEST_F(StampDirectoryTest, RowOf65536BytesOrMoreIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        int32_t width;
        uint32_t saveFlags;
        int32_t expected;
    };
    const Case cases[] = {
        {21845, 0, kResultSuccess},               // 65535 bytes of RGB
        {21846, 0, kResultExifTooLong},           // 65538
        {32766, kSaveYccStamp, kResultSuccess},   // 16383 pairs, 65532 bytes
        {32767, kSaveYccStamp, kResultExifTooLong},  // 16384 pairs, 65536
        {32768, kSaveYccStamp, kResultExifTooLong},
    };
    for (const Case& c : cases) {
        // One row high, so the length of the row alone decides between success and refusal.
        StampRow row(c.width);
        GrowingTiff memory;
        memory.cursor.flags = kCursorNewFile;
        EXPECT_EQ(row.Write(&memory.cursor, c.saveFlags), c.expected) << c.width;
        const Bytes bytes = memory.Bytes();
        if (c.expected != kResultSuccess) {
            // Not even a header may be there, which shows that the length is checked before the
            // first write.
            EXPECT_TRUE(bytes.empty()) << c.width;
            continue;
        }
        // The memory started empty, so the writer has also supplied the header that lets these
        // bytes be read as a TIFF file.
        const TiffFile file(bytes);
        ASSERT_EQ(file.pages().size(), 1u) << c.width;
        EXPECT_EQ(file.Number(0, 256), static_cast<uint32_t>(c.width));
        EXPECT_EQ(file.Strip(0, 0).size(), c.saveFlags != 0 ? 65532u : 65535u);
    }
}

// Through the entry points the same row is refused, and nothing is left:
// no file from the save, the old file after fltSetStamp.
TEST_F(StampDirectoryTest, EntryPointsRefuseARowTooLongAndLeaveNothing) {
    // 21846 pixels take 65538 bytes as RGB, the first width over the limit.
    StampRow wide(21846);
    const std::string saved = TempPath("saved.jpg");
    HostImage image(MakeTestImage(32, 16, 3), 1);
    SaveCall call(saved, image.get(), 24, kFormatExif422, 25);
    call.request.stampBitmap = wide.get();
    EXPECT_EQ(call.Run(), kResultExifTooLong);
    EXPECT_FALSE(std::filesystem::exists(saved));

    const std::string set = TempPath("set.jpg");
    const Bytes original = ExifFileWithOldThumbnail(true);
    WriteFileBytes(set, original);
    EXPECT_EQ(SetStampWith(set, wide.get(), kFormatExif422, 0), kResultExifTooLong);
    EXPECT_EQ(ReadFileBytes(set), original);
    EXPECT_FALSE(tagging::LeftoverRewrite(set));
}

// A stamp whose rows fit but whose pixels do not fit an APP1 segment.
TEST_F(StampDirectoryTest, StampLargerThanAnExifBlockIsRefused) {
    // A row has only 480 bytes, but the pixels need 480 * 140 = 67200, more than the 16-bit length
    // of a JPEG segment can express. The two entry points report this differently:
    // kResultExifTooLong from the save, kResultSegmentOverflow from fltSetStamp.
    HostImage large(MakeTestImage(160, 140, 3), 1);
    const std::string saved = TempPath("saved.jpg");
    HostImage image(MakeTestImage(32, 16, 3), 1);
    SaveCall call(saved, image.get(), 24, kFormatExif422, 25);
    call.request.stampBitmap = large.get();
    EXPECT_EQ(call.Run(), kResultExifTooLong);
    EXPECT_FALSE(std::filesystem::exists(saved));

    const std::string set = TempPath("set.jpg");
    const Bytes original = ExifFileWithOldThumbnail(false);
    WriteFileBytes(set, original);
    EXPECT_EQ(SetStampWith(set, large.get(), kFormatExif422, 0), kResultSegmentOverflow);
    EXPECT_EQ(ReadFileBytes(set), original);
}

// Whichever write or allocation fails, a save leaves no file and
// fltSetStamp the old file or the new one; nothing is left allocated.
TEST_F(StampDirectoryTest, FailureSweepsLeaveNoFileOrTheOldOne) {
    HostImage stamp(MakeTestImage(15, 10, 3), 4);
    HostImage image(MakeTestImage(32, 16, 3), 1);
    const std::string saved = TempPath("saved.jpg");
    const std::string set = TempPath("set.jpg");
    const Bytes original = ExifFileWithOldThumbnail(true);
    auto save = [&]() {
        SaveCall call(saved, image.get(), 24, kFormatExif420, 25);
        call.request.saveOptions.flags = kSaveYccStamp;
        call.request.stampBitmap = stamp.get();
        return call.Run();
    };
    // A run without faults gives the new file that the runs with faults are compared with.
    WriteFileBytes(set, original);
    ASSERT_EQ(SetStampWith(set, stamp.get(), kFormatExif422, kSaveYccStamp), kResultSuccess);
    const Bytes updated = ReadFileBytes(set);
    using Inject = void (*)(uint32_t);
    using Count = uint32_t (*)();
    // Each fault is paired with the counter of the same operation, which tells whether the fault
    // was reached.
    const std::pair<Inject, Count> faults[] = {{KernelTestFailWrite, KernelTestWriteCount},
                                               {KernelTestFailAllocation, KernelTestAllocationCount}};
    for (const auto& [inject, count] : faults) {
        for (const bool setStamp : {false, true}) {
            bool reachedEnd = false;
            // Fails operation 1, then 2, and so on until the job has fewer operations than n. With
            // 7 writes, n = 7 fails the last one, and n = 8 counts only 7 and ends the sweep.
            for (uint32_t n = 1; n < 5000 && !reachedEnd; ++n) {
                // Both paths go back to their starting state, so nothing from the round before can
                // pass for a result of this one.
                std::filesystem::remove(saved);
                WriteFileBytes(set, original);
                KernelTestReset();
                inject(n);
                const int32_t result = setStamp ? SetStampWith(set, stamp.get(), kFormatExif422, kSaveYccStamp) : save();
                // Read before the reset that follows, and before the checks below do any work of
                // their own.
                reachedEnd = count() < n;
                KernelTestReset();
                EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), 0u) << n;
                EXPECT_EQ(KernelTestOpenHandles(), 0u) << n;
                if (setStamp) {
                    const Bytes bytes = ReadFileBytes(set);
                    // Holds in both directions: success with the old file is as wrong as an error
                    // with the new one. The next check excludes a third state, such as a file
                    // written halfway.
                    EXPECT_EQ(result == kResultSuccess, bytes == updated) << "fault " << n << ": " << result;
                    EXPECT_TRUE(bytes == original || bytes == updated) << "fault " << n;
                    EXPECT_FALSE(tagging::LeftoverRewrite(set)) << n;
                } else {
                    EXPECT_EQ(result == kResultSuccess, std::filesystem::exists(saved)) << "fault " << n << ": " << result;
                }
            }
            // Fails if 4999 rounds were not enough, since the later operations would then have
            // gone untested.
            EXPECT_TRUE(reachedEnd) << setStamp;
        }
    }
}

}  // namespace
}  // namespace vorn::test
