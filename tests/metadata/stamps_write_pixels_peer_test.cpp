/*
 * Sets stamp bitmaps into small JPEG files with fltSetStamp and checks what comes out. A typical
 * test writes a file built in memory to the fixture's path, calls SetStamp on it, then reads the
 * bytes back and walks their segments or has StampRead decode the thumbnail. JFIF stamps are raw
 * and compared exactly; Exif stamps are JPEG compressed and compared by signal-to-noise ratio.
 * Refusals and injected faults are judged by the result code and by whether the file on disk is
 * still, byte for byte, the one written before the call.
 */
#include "encoder/save_fixture.h"
#include "metadata/stamps_fixture.h"
#include "metadata/tiff_directory.h"

namespace vorn::test {
namespace {

using namespace stamping;
using tagging::JpegLayout;
using tagging::JpegSegment;
using tagging::LeftoverRewrite;
using tagging::ScanData;
using tagging::InlineBytes;
using tagging::WalkJpeg;

// Codes for SetStamp's format argument: 10 puts the stamp into a JFXX segment, 98 into the
// thumbnail of the file's Exif block.
constexpr int32_t kFormatJfif = 10;
constexpr int32_t kFormatExif = 98;

// fltSetStamp's request for one file and one stamp bitmap.
int32_t SetStamp(const std::string& path, HostBitmap* stamp, int32_t format, uint32_t saveFlags = kSaveExifThumbnail) {
    // Value-initialised, so fields not set below hold no garbage. The request borrows the name's
    // buffer and the bitmap, and both outlive the call.
    auto request = std::make_unique<SetStampRequest>();
    request->fileName = path.c_str();
    request->bitmap = stamp;
    request->format = format;
    request->saveParameters.flags = saveFlags;
    return fltSetStamp(request.get());
}

// The APP0 segments whose payload starts with the identifier. Five bytes are compared, so the
// terminating zero of a four-letter literal counts too. The pointers lead into layout.segments:
// the layout must outlive them, and a test can compare them with &layout.segments[i] to check a
// segment's position.
std::vector<const JpegSegment*> App0With(const JpegLayout& layout, const char* identifier) {
    std::vector<const JpegSegment*> found;
    for (const JpegSegment& segment : layout.segments) {
        if (segment.marker == 0xE0 && segment.payload.size() >= 5 && std::memcmp(segment.payload.data(), identifier, 5) == 0) {
            found.push_back(&segment);
        }
    }
    return found;
}

// Rows top first, three bytes a pixel. A one-channel image repeats its grey value, so a grey stamp
// can be compared with a decoded RGB picture.
std::vector<uint8_t> RgbOf(const TestImage& image) {
    std::vector<uint8_t> rgb;
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            for (int32_t c = 0; c < 3; ++c) {
                rgb.push_back(image.At(x, y, image.channels == 3 ? c : 0));
            }
        }
    }
    return rgb;
}

Picture PictureOfImage(const TestImage& image) { return PictureOf(image.width, image.height, RgbOf(image)); }

// Four bytes as an inline value field holds them.
uint32_t InlineWord(const char* text) {
    uint32_t word = 0;
    // Copied in memory order without a swap, so "0200" matches an entry whose four bytes were kept
    // as they stand in the file.
    std::memcpy(&word, text, 4);
    return word;
}

// Gives the tests one file path and checks after each of them, whether it expected success or
// refusal, that no half-finished rewrite lies beside that file.
class StampWriteTest : public KernelLeakCheck {
protected:
    std::string path = TempPath("stamped.jpg");

    void TearDown() override {
        EXPECT_FALSE(LeftoverRewrite(path));
        KernelLeakCheck::TearDown();
    }
};

// The old JFIF thumbnail and the old JFXX segment go; the new JFXX segment
// follows the shortened JFIF segment; the image data is as it was.
TEST_F(StampWriteTest, JfifFileGetsOneJfxxSegmentBehindItsJfifSegment) {
    // Both old thumbnails are well formed: 10 by 10 pixels at three bytes each make the 300 bytes,
    // and the JFXX one is a single RGB pixel.
    const std::vector<uint8_t> original = FileWith({Segment(0xE0, JfifPayload(1, 72, 10, 10, std::vector<uint8_t>(300, 7))),
                                                    Segment(0xE0, JfxxPayload(0x13, {1, 1, 9, 9, 9}))});
    for (const int32_t channels : {3, 1}) {
        WriteFileBytes(path, original);
        const TestImage image = MakeTestImage(6, 5, channels);
        // The colour stamp has orientation 4, the grey one 1; both must read back as the same
        // upright picture.
        HostImage stamp(image, channels == 3 ? 4 : 1);
        ASSERT_EQ(SetStamp(path, stamp.get(), kFormatJfif), kResultSuccess) << channels;
        const std::vector<uint8_t> bytes = ReadFileBytes(path);
        const JpegLayout layout = WalkJpeg(bytes);
        ASSERT_GE(layout.segments.size(), 2u);
        // Only the thumbnail goes: the density unit 1 and the density 72 stay, while both
        // thumbnail sides become 0.
        EXPECT_EQ(layout.segments[0].payload, JfifPayload(1, 72, 0, 0, {}));
        const std::vector<const JpegSegment*> jfxx = App0With(layout, "JFXX");
        ASSERT_EQ(jfxx.size(), 1u);
        EXPECT_EQ(jfxx[0], &layout.segments[1]);
        // The byte behind the identifier names the form: 0x13 is RGB, 0x11 is one byte a pixel
        // with a palette. Width and height follow in one byte each.
        EXPECT_EQ(jfxx[0]->payload[5], channels == 3 ? 0x13 : 0x11);
        EXPECT_EQ(jfxx[0]->payload[6], 6);
        EXPECT_EQ(jfxx[0]->payload[7], 5);
        EXPECT_EQ(ScanData(bytes), ScanData(original));
        StampRead read(path);
        ASSERT_EQ(read.result, kResultSuccess);
        EXPECT_EQ(read.Pixels().samples, PictureOfImage(image).samples) << channels;
    }
}

// Without a JFIF segment the JFXX segment goes right behind SOI.
TEST_F(StampWriteTest, FileWithoutJfifSegmentGetsJfxxBehindSoi) {
    const std::vector<uint8_t> original = PlainJpeg();
    WriteFileBytes(path, original);
    HostImage stamp(MakeTestImage(4, 4, 3), 1);
    ASSERT_EQ(SetStamp(path, stamp.get(), kFormatJfif), kResultSuccess);
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    const JpegLayout layout = WalkJpeg(bytes);
    ASSERT_FALSE(layout.segments.empty());
    EXPECT_EQ(App0With(layout, "JFXX").size(), 1u);
    EXPECT_EQ(App0With(layout, "JFXX")[0], &layout.segments[0]);
    EXPECT_EQ(ScanData(bytes), ScanData(original));
}

// The Exif block keeps its first directory and gets the stamp as its JPEG
// thumbnail, in either byte order.
TEST_F(StampWriteTest, ExifFileGetsTheStampAsItsThumbnail) {
    // The old thumbnail differs in size from the new one, so 40 by 30 below cannot come from a
    // stale directory.
    const Picture old = RampPicture(16, 16);
    const TestImage image = MakeTestImage(40, 30, 3);
    for (const bool big : {false, true}) {
        const std::vector<uint8_t> original = FileWith({ExifSegment(ExifWithJpegThumbnail(SmallJpeg(old), big))});
        WriteFileBytes(path, original);
        HostImage stamp(image, 1);
        ASSERT_EQ(SetStamp(path, stamp.get(), kFormatExif), kResultSuccess) << big;
        const std::vector<uint8_t> bytes = ReadFileBytes(path);
        EXPECT_EQ(ScanData(bytes), ScanData(original));
        StampRead read(path);
        ASSERT_EQ(read.result, kResultSuccess) << big;
        EXPECT_EQ(read.bitmap().width, 40);
        EXPECT_EQ(read.bitmap().height, 30);
        EXPECT_GE(Psnr(read.Pixels(), PictureOfImage(image)), 30.0) << big;
        // Tag 274 sits in the first directory, which must still be readable after the rewrite.
        const tagging::TagValue orientation = tagging::GetTag(path, kFormatExif, 274);
        EXPECT_EQ(orientation.result, kResultSuccess) << big;
    }
}

// An Exif-conformant stamp brings the Exif directory up to version 2.0 and
// adds the FlashPix version, the colour space and the image's size.
TEST_F(StampWriteTest, ConformantThumbnailCompletesTheExifDirectory) {
    TiffBytes tiff(true);
    // The Exif directory is added first because the first directory's pointer, tag 34665, needs
    // its offset. Its version 0110 has to be raised, while tag 41729 is there to show that other
    // entries survive.
    const uint32_t exifAt = tiff.AddDirectory({InlineBytes(36864, 7, 4, {'0', '1', '1', '0'}), Short(41729, 1)});
    const uint32_t first = tiff.AddDirectory({Short(274, 1), Long(34665, exifAt)});
    tiff.SetFirst(first);
    WriteFileBytes(path, FileWith({ExifSegment(tiff.bytes)}));
    HostImage stamp(MakeTestImage(10, 8, 3), 1);
    ASSERT_EQ(SetStamp(path, stamp.get(), kFormatExif), kResultSuccess);
    const std::vector<uint8_t> block = tagging::ExifBlockOf(ReadFileBytes(path));
    TiffDirectory* root = ReadDirectoryFromBuffer(block.data(), static_cast<uint32_t>(block.size()), true);
    ASSERT_NE(root, nullptr);
    // The block was built with one directory, so the second one, which holds the thumbnail, must
    // have been added by the call.
    ASSERT_NE(root->second, nullptr);
    DirectoryEntry* pointer = FindExifPointer(root);
    ASSERT_NE(pointer, nullptr);
    auto* exif = EntryBlock<TiffDirectory>(*pointer);
    // A missing entry gives 0xFFFFFFFF, which equals none of the values expected below, so it
    // fails the comparison instead of dereferencing null.
    auto word = [exif](uint16_t tag) {
        const DirectoryEntry* entry = FindEntry(exif, tag);
        return entry == nullptr ? 0xFFFFFFFFu : EntryWord(*entry);
    };
    EXPECT_EQ(word(36864), InlineWord("0200"));
    EXPECT_EQ(word(40960), InlineWord("0100"));
    EXPECT_EQ(word(40961), 1u);
    // 227 by 149 is the size of the file's main image, not of the 10 by 8 stamp.
    EXPECT_EQ(word(40962), 227u);
    EXPECT_EQ(word(40963), 149u);
    EXPECT_EQ(word(41729), 1u);
    EXPECT_NE(FindEntry(root->second, 513), nullptr);
    // The second directory is freed on its own and first, since its pointer is read from root.
    FreeDirectory(root->second);
    FreeDirectory(root);
}

// Each refusal has its own result code and must leave the file unchanged. The last case is no
// refusal: the call succeeds but inserts nothing.
TEST_F(StampWriteTest, RequestsThatDoNotSuitTheFileAreRefusedAndLeaveItAlone) {
    const std::vector<uint8_t> exif = FileWith({ExifSegment(ExifWithJpegThumbnail(SmallJpeg(RampPicture(8, 8)), false))});
    HostImage grey(MakeTestImage(8, 8, 1), 1);
    HostImage colour(MakeTestImage(8, 8, 3), 1);
    // One more than the 255 a width byte can hold. With two rows the pixels take only 1536 bytes,
    // so the width alone decides, not the segment's length.
    HostImage wide(MakeTestImage(256, 2, 3), 1);
    const std::vector<uint8_t> proprietary = [&] {
        const std::string name = TempPath("plain.vorn");
        HostImage image(MakeTestImage(16, 16, 3), 1);
        SaveCall call(name, image.get(), 24, 165, 50);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda
        // returns the bytes.
        EXPECT_EQ(call.Run(), kResultSuccess);
        return ReadFileBytes(name);
    }();
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        HostBitmap* stamp;
        int32_t format;
        // kResultOk marks the case that succeeds without a change; it selects the branch in the
        // loop below and is not itself compared with the result.
        int32_t expected;
    };
    const Case cases[] = {
        {"8-bit stamp for an Exif file", exif, grey.get(), kFormatExif, kResultBadBitsPerPixel},
        {"no stamp", exif, nullptr, kFormatExif, kResultMissingArgument},
        {"TIFF format", exif, colour.get(), 11, kResultBadLayout},
        {"Exif format without an Exif block", PlainJpeg(), colour.get(), kFormatExif, kResultNothingUpdated},
        {"first APP1 not Exif", FileWith({Segment(0xE1, {'h', 't', 't', 'p', 0, 1, 2, 3})}), colour.get(), kFormatExif,
         kResultBadStream},
        {"proprietary file", proprietary, colour.get(), kFormatExif, kResultBadStream},
        {"stamp wider than a raw block", PlainJpeg(), wide.get(), kFormatJfif, kResultOk},
    };
    for (const Case& c : cases) {
        // Written anew for each case, so no case sees what an earlier one left.
        WriteFileBytes(path, c.file);
        const int32_t result = SetStamp(path, c.stamp, c.format);
        if (c.expected == kResultOk) {
            // 256 pixels are more than a raw stamp block describes: nothing to insert.
            EXPECT_EQ(result, kResultSuccess) << c.name;
            EXPECT_TRUE(App0With(WalkJpeg(ReadFileBytes(path)), "JFXX").empty()) << c.name;
            continue;
        }
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(ReadFileBytes(path), c.file) << c.name;
    }
}

TEST_F(StampWriteTest, JfxxSegmentTooLongIsRefused) {
    const std::vector<uint8_t> original = PlainJpeg();
    WriteFileBytes(path, original);
    // Each side fits its byte, but 150 * 150 * 3 = 67500 bytes exceed the 65535 that a segment's
    // 16-bit length can state.
    HostImage stamp(MakeTestImage(150, 150, 3), 1);
    EXPECT_EQ(SetStamp(path, stamp.get(), kFormatJfif), kResultSegmentOverflow);
    EXPECT_EQ(ReadFileBytes(path), original);
}

// Whichever write or allocation fails, the file is the old one or the new
// one, and nothing is left behind.
TEST_F(StampWriteTest, FailureSweepsLeaveTheOldFileOrTheNewOne) {
    HostImage stamp(MakeTestImage(12, 9, 3), 1);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int32_t format;
    };
    const Case cases[] = {
        {"jfif", FileWith({Segment(0xE0, JfifPayload(1, 72, 2, 2, std::vector<uint8_t>(12, 5)))}), kFormatJfif},
        {"exif", FileWith({ExifSegment(ExifWithJpegThumbnail(SmallJpeg(RampPicture(8, 8)), true))}), kFormatExif},
    };
    for (const Case& c : cases) {
        // A run without faults supplies the new file that the sweeps compare with, so the same
        // stamp and file must give the same bytes each time.
        WriteFileBytes(path, c.file);
        ASSERT_EQ(SetStamp(path, stamp.get(), c.format), kResultSuccess) << c.name;
        const std::vector<uint8_t> updated = ReadFileBytes(path);
        using Inject = void (*)(uint32_t);
        using Count = uint32_t (*)();
        const std::pair<Inject, Count> faults[] = {{KernelTestFailWrite, KernelTestWriteCount},
                                                   {KernelTestFailAllocation, KernelTestAllocationCount}};
        for (const auto& [inject, count] : faults) {
            bool reachedEnd = false;
            // Fails the first, second, third operation and so on until a run ends before its fault
            // is due. The bound of 2000 keeps a sweep that never gets there from running forever.
            for (uint32_t n = 1; n < 2000 && !reachedEnd; ++n) {
                WriteFileBytes(path, c.file);
                // Reset clears the earlier counts and must precede inject, so that n counts from
                // this call.
                KernelTestReset();
                inject(n);
                const int32_t result = SetStamp(path, stamp.get(), c.format);
                // Read before the next reset clears it. If a full run makes five writes, n = 6
                // gives 5 < 6: no fault struck, and the sweep is complete.
                reachedEnd = count() < n;
                KernelTestReset();
                const std::vector<uint8_t> bytes = ReadFileBytes(path);
                EXPECT_TRUE(bytes == c.file || bytes == updated) << c.name << " fault " << n;
                // Ties the result to the file both ways: success with the old bytes fails, and so
                // does an error reported after the new file is in place.
                EXPECT_EQ(result == kResultSuccess, bytes == updated) << c.name << " fault " << n << ": " << result;
                EXPECT_FALSE(LeftoverRewrite(path)) << c.name << " fault " << n;
            }
            // Fails if the sweep stopped at its bound, since later operations would then have gone
            // untested.
            EXPECT_TRUE(reachedEnd) << c.name;
        }
    }
}

}  // namespace
}  // namespace vorn::test
