// An APP1 segment that says Exif but holds no TIFF block to edit: every
// writer of an Exif JPEG refuses it with a failure code and leaves the file
// byte for byte as it was, whatever else the file holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "encoder/save_fixture.h"
#include "metadata/comments_fixture.h"
#include "metadata/tags_fixture.h"
#include "vornflt/result_codes.h"
#include "vornflt/vornflt.h"

namespace vorn::test {
namespace {

class ExifSegmentTest : public KernelLeakCheck {};

Bytes Text(const char* text, size_t size) { return Bytes(text, text + size); }

// A 16 x 16 JPEG file whose Exif segment carries block, followed by a
// Photoshop segment with an IPTC dataset for the comment writer to find.
Bytes ExifJpegWith(const Bytes& block) {
    return JpegWith({{0xE1, ExifPayload(block)}, {0xED, PhotoshopPayload({{0x0404, "", IptcDataset(90, "Oslo")}})}});
}

Bytes ReadableBlock() {
    TiffBytes tiff(false);
    tiff.SetFirst(tiff.AddDirectory({Short(274, 1), Short(296, 2)}));
    return tiff.bytes;
}

int32_t SetTag(const std::string& path) {
    tagging::TagList list;
    list.Ascii(315, "someone");
    return tagging::SetTags(path, list.head(), {kExifFormat});
}

int32_t SetCommentFields(const std::string& path) {
    Record record;
    record.Set(0, "Ansel Adams").Set(22, "2024:01:02 03:04:05").Set(213, "Bergen");
    return SetComment(path, kExifFormat, record.get()).Run();
}

int32_t SetStampWithFlags(const std::string& path, uint32_t flags) {
    HostImage stamp(MakeTestImage(7, 5, 3), 1);
    auto request = std::make_unique<SetStampRequest>();
    request->fileName = path.c_str();
    request->bitmap = stamp.get();
    request->format = kExifFormat;
    request->saveParameters.flags = flags;
    return fltSetStamp(request.get());
}

struct Writer {
    const char* name;
    std::function<int32_t(const std::string&)> run;
    // The stamp writer tells a block it cannot take for Exif at all (no
    // byte-order mark) from one whose first directory cannot be read.
    bool firstDirectoryCode;
};

const std::vector<Writer>& Writers() {
    static const std::vector<Writer> writers = {
        {"fltSetTag", SetTag, false},
        {"fltSetComment", SetCommentFields, false},
        {"fltSetStamp (Exif thumbnail)",
         [](const std::string& path) { return SetStampWithFlags(path, kSaveExifThumbnail); }, true},
        {"fltSetStamp (uncompressed)", [](const std::string& path) { return SetStampWithFlags(path, 0); }, true},
    };
    return writers;
}

TEST_F(ExifSegmentTest, WritersEditAReadableBlock) {
    for (const Writer& writer : Writers()) {
        const std::string path = TempPath("readable.jpg");
        const Bytes original = ExifJpegWith(ReadableBlock());
        WriteFileBytes(path, original);
        EXPECT_EQ(writer.run(path), kResultSuccess) << writer.name;
        EXPECT_NE(ReadFileBytes(path), original) << writer.name;
    }
}

TEST_F(ExifSegmentTest, BlockWithoutHeaderOrFirstDirectoryIsRefusedAndNothingIsWritten) {
    const struct {
        const char* name;
        Bytes block;
        bool byteOrderMarked;
    } cases[] = {
        {"no byte-order mark", Text("XX*\0garbage!", 12), false},
        {"too short for a header", Text("MM\0*", 4), true},
        {"another version", Text("II+\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x01\0\0\0\0\0\0\0", 26), true},
        {"first directory past the block", Text("II*\0\0\x01\0\0garbage!", 16), true},
        {"first directory below the header", Text("II*\0\x04\0\0\0garbage!", 16), true},
        {"entries past the block", Text("II*\0\x08\0\0\0\x05\0\x12\x01\x03\0\x01\0\0\0\x01\0", 20), true},
        {"directory without entries", Text("II*\0\x08\0\0\0\0\0\0\0\0\0", 14), true},
    };
    for (const auto& c : cases) {
        for (const Writer& writer : Writers()) {
            const std::string path = TempPath("garbage.jpg");
            const Bytes original = ExifJpegWith(c.block);
            WriteFileBytes(path, original);
            const int32_t expected =
                writer.firstDirectoryCode && c.byteOrderMarked ? kResultBadTagType : kResultBadStream;
            EXPECT_EQ(writer.run(path), expected) << c.name << ", " << writer.name;
            EXPECT_EQ(ReadFileBytes(path), original) << c.name << ", " << writer.name;
            EXPECT_FALSE(tagging::LeftoverRewrite(path)) << c.name << ", " << writer.name;
        }
    }
}

}  // namespace
}  // namespace vorn::test
