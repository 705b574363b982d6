// fltSetStamp without a peer: what it refuses, what it keeps, and the raw
// stamp block it shares with the save path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "metadata/stamp_directory_fixture.h"

namespace vorn::test {
namespace {

using namespace uncompressed;
using Bytes = std::vector<uint8_t>;

class StampWriteUnitTest : public KernelLeakCheck {};

// The payload of the file's JFXX segment, empty without one.
Bytes JfxxPayload(const Bytes& file) {
    for (const tagging::JpegSegment& segment : tagging::WalkJpeg(file).segments) {
        if (segment.marker == 0xE0 && segment.payload.size() >= 5 &&
            std::memcmp(segment.payload.data(), "JFXX", 5) == 0) {
            return segment.payload;
        }
    }
    return {};
}

// A thumbnail saved with a JFIF file and a stamp set into one are one and
// the same raw block: sizes, palette, rows top first, red first.
TEST_F(StampWriteUnitTest, SaveAndSetStampMakeTheSameJfxxSegment) {
    struct Case {
        int32_t channels;
        int32_t orientation;
    };
    for (const Case c : {Case{3, 1}, Case{3, 4}, Case{1, 1}}) {
        const TestImage picture = MakeTestImage(9, 7, c.channels);
        const std::string saved = TempPath("saved.jpg");
        HostImage image(MakeTestImage(32, 16, c.channels), 1);
        HostImage savedStamp(picture, c.orientation);
        SaveCall call(saved, image.get(), c.channels == 3 ? 24 : 8, 10, 25);
        call.request.stampBitmap = savedStamp.get();
        ASSERT_EQ(call.Run(), kResultSuccess);

        const std::string set = TempPath("set.jpg");
        WriteFileBytes(set, tagging::TestJpeg());
        HostImage setStamp(picture, c.orientation);
        ASSERT_EQ(SetStampWith(set, setStamp.get(), 10, 0), kResultSuccess);

        const Bytes fromSave = JfxxPayload(ReadFileBytes(saved));
        ASSERT_FALSE(fromSave.empty());
        EXPECT_EQ(fromSave, JfxxPayload(ReadFileBytes(set))) << c.channels << " " << c.orientation;
        EXPECT_EQ(fromSave[5], c.channels == 3 ? 0x13 : 0x11);
        EXPECT_EQ(Bytes(fromSave.end() - static_cast<std::ptrdiff_t>(picture.samples.size()), fromSave.end()),
                  picture.samples);
    }
}

// fltSetStamp leaves the compressed image as it was, whichever form the
// thumbnail takes.
TEST_F(StampWriteUnitTest, UncompressedThumbnailLeavesTheCompressedImage) {
    for (const uint32_t flags : {0u, static_cast<uint32_t>(kSaveYccStamp)}) {
        const std::string path = TempPath("kept.jpg");
        const Bytes original = ExifFileWithOldThumbnail(flags != 0);
        WriteFileBytes(path, original);
        HostImage stamp(MakeTestImage(17, 11, 3), 1);
        ASSERT_EQ(SetStampWith(path, stamp.get(), kFormatExif422, flags), kResultSuccess);
        EXPECT_EQ(tagging::ScanData(ReadFileBytes(path)), tagging::ScanData(original)) << flags;
    }
}

// The old thumbnail's strip, where it ends the block, goes with it: a
// stamp set again and again keeps the block's size.
TEST_F(StampWriteUnitTest, StampSetAgainReplacesTheOldStrip) {
    const std::string path = TempPath("again.jpg");
    WriteFileBytes(path, ExifFileWithOldThumbnail(false));
    HostImage stamp(MakeTestImage(40, 30, 3), 1);
    std::vector<size_t> sizes;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(SetStampWith(path, stamp.get(), kFormatExif422, i % 2 == 0 ? 0 : kSaveYccStamp), kResultSuccess);
        sizes.push_back(tagging::ExifBlockOf(ReadFileBytes(path)).size());
    }
    // Each time only the old directory stays behind, unreferenced.
    for (size_t i = 1; i < sizes.size(); ++i) {
        EXPECT_LT(sizes[i], sizes[0] + 400 * i) << i;
    }
    EXPECT_EQ(ReadStamp(path).result, kResultSuccess);
}

// A damaged old thumbnail whose one strip claims the whole block is not
// cut away with the directories in front of it: the first directory and
// its tags stay.
TEST_F(StampWriteUnitTest, StripOverlappingTheDirectoriesIsNotCutAway) {
    TiffBytes tiff(false);
    const uint32_t first = tiff.AddDirectory({Short(274, 6), Short(296, 2)});
    tiff.SetFirst(first);
    const uint32_t second = tiff.AddDirectory({Long(256, 2), Long(257, 2), Short(259, 1), Long(273, 8), Long(279, 0)});
    tiff.SetNext(first, second);
    tiff.Append(std::vector<uint8_t>(12, 7));
    tiff.Put32(second + 2 + 4 * 12 + 8, static_cast<uint32_t>(tiff.bytes.size()) - 8);
    const std::string path = TempPath("overlap.jpg");
    WriteFileBytes(path, tagging::WithSegments(tagging::TestJpeg(), {tagging::ExifSegment(tiff.bytes)}));
    HostImage stamp(MakeTestImage(6, 4, 3), 1);
    ASSERT_EQ(SetStampWith(path, stamp.get(), kFormatExif422, 0), kResultSuccess);
    const TiffFile block(tagging::ExifBlockOf(ReadFileBytes(path)));
    ASSERT_EQ(block.pages().size(), 2u);
    EXPECT_EQ(block.Numbers(0, 274), std::vector<uint32_t>{6});
    EXPECT_EQ(block.Numbers(1, 256), std::vector<uint32_t>{6});
}

// fltSetStamp serves JPEG files only: a TIFF page or a proprietary file,
// named by its own format, is refused before anything is written, and a
// JPEG format code on a file of another kind is refused as a bad stream.
TEST_F(StampWriteUnitTest, FilesOtherThanJpegAreRefusedAndLeftAlone) {
    auto saved = [](int32_t format, const char* name) {
        const std::string path = TempPath(name);
        HostImage image(MakeTestImage(24, 16, 3), 1);
        SaveCall call(path, image.get(), 24, format, 25);
        EXPECT_EQ(call.Run(), kResultSuccess) << format;
        return ReadFileBytes(path);
    };
    const Bytes tiff = saved(11, "page.tif");
    const Bytes tiffVorn = saved(138, "vorn-page.tif");
    const Bytes proprietary = saved(165, "plain.vorn");
    const Bytes jpeg = tagging::TestJpeg();
    struct Case {
        const char* name;
        const Bytes& file;
        int32_t format;
        int32_t expected;
    };
    const Case cases[] = {
        {"TIFF 4:4:4 page", tiff, 11, kResultBadLayout},
        {"TIFF 4:2:0 page", tiff, 22, kResultBadLayout},
        {"TIFF 4:2:2 page", tiff, 24, kResultBadLayout},
        {"TIFF proprietary page", tiffVorn, 138, kResultBadLayout},
        {"proprietary file", proprietary, 165, kResultBadLayout},
        {"progressive proprietary code", proprietary, 5, kResultBadLayout},
        {"unknown format code", jpeg, 999, kResultBadLayout},
        {"TIFF page named JFIF", tiff, 10, kResultBadStream},
        {"TIFF page named Exif", tiff, kFormatExif422, kResultBadStream},
    };
    HostImage stamp(MakeTestImage(8, 6, 3), 1);
    for (const Case& c : cases) {
        const std::string path = TempPath("refused.bin");
        WriteFileBytes(path, c.file);
        for (const uint32_t flags : {0u, static_cast<uint32_t>(kSaveExifThumbnail)}) {
            EXPECT_EQ(SetStampWith(path, stamp.get(), c.format, flags), c.expected) << c.name;
            EXPECT_EQ(ReadFileBytes(path), c.file) << c.name;
            EXPECT_FALSE(tagging::LeftoverRewrite(path)) << c.name;
        }
    }
}

}  // namespace
}  // namespace vorn::test
