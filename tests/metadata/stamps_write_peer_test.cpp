// Stamps we write, read back by exiftool (extracted and decoded by
// libjpeg-turbo) and checked by its validation; stamps of files our saver
// wrote, against exiftool's extraction.
#include <cstdlib>

#include "encoder/save_fixture.h"
#include "metadata/stamps_fixture.h"

namespace vorn::test {
namespace {

using namespace stamping;
using tagging::ScanData;

constexpr int32_t kFormatJfif = 10;
constexpr int32_t kFormatExif = 98;

bool HaveExiftool() { return std::system("exiftool -ver > /dev/null 2>&1") == 0; }

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// What a command printed on standard output and standard error.
std::string Output(const std::string& command) {
    const std::string out = TempPath("command-output.txt");
    if (std::system((command + " > " + Quoted(out) + " 2>&1").c_str()) != 0) {
        return "(failed) " + command;
    }
    const std::vector<uint8_t> bytes = ReadFileBytes(out);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> ExiftoolThumbnail(const std::string& path) {
    const std::string out = TempPath("exiftool-thumbnail.jpg");
    std::remove(out.c_str());
    std::system(("exiftool -q -q -b -ThumbnailImage " + Quoted(path) + " > " + Quoted(out)).c_str());
    return ReadFileBytes(out);
}

// exiftool's validation finds nothing to warn about.
void ExpectValid(const std::string& path) {
    const std::string report = Output("exiftool -validate -warning -a " + Quoted(path));
    EXPECT_NE(report.find("Validate"), std::string::npos) << report;
    EXPECT_EQ(report.find("Warning"), std::string::npos) << report;
}

Picture PictureOfImage(const TestImage& image) {
    return PictureOf(image.width, image.height, std::vector<uint8_t>(image.samples.begin(), image.samples.end()));
}

int32_t SetStamp(const std::string& path, HostBitmap* stamp, int32_t format) {
    auto request = std::make_unique<SetStampRequest>();
    request->fileName = path.c_str();
    request->bitmap = stamp;
    request->format = format;
    request->saveParameters.flags = kSaveExifThumbnail;
    return fltSetStamp(request.get());
}

class StampWritePeerTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        if (!HaveExiftool()) {
            GTEST_SKIP() << "exiftool is not installed";
        }
    }
};

// A file exiftool made, with tags in its first and Exif directories and a
// thumbnail of its own: after fltSetStamp exiftool extracts the new
// thumbnail, keeps the tags, and finds nothing wrong; the image data is as
// it was.
TEST_F(StampWritePeerTest, ExiftoolReadsTheNewExifThumbnail) {
    const std::string old = TempPath("old.jpg");
    WriteFileBytes(old, SmallJpeg(RampPicture(32, 24)));
    const TestImage image = MakeTestImage(48, 36, 3);
    for (const char* order : {"Little-endian", "Big-endian"}) {
        const std::string path = TempPath(std::string(order) + ".jpg");
        WriteFileBytes(path, PlainJpeg());
        const std::string make = "exiftool -q -q -overwrite_original -Make=Vorn -DateTimeOriginal='2024:01:02 03:04:05' " +
                                 Quoted("-ThumbnailImage<=" + old) + " -ExifByteOrder=" + order + " " + Quoted(path);
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        const std::vector<uint8_t> before = ReadFileBytes(path);
        HostImage stamp(image, 1);
        ASSERT_EQ(SetStamp(path, stamp.get(), kFormatExif), kResultSuccess) << order;
        EXPECT_EQ(ScanData(ReadFileBytes(path)), ScanData(before)) << order;
        const PeerDecode peer = DecodeWithLibjpeg(ExiftoolThumbnail(path));
        ASSERT_TRUE(peer.ok) << order << ": " << peer.error;
        EXPECT_EQ(peer.picture.width, 48);
        EXPECT_EQ(peer.picture.height, 36);
        EXPECT_GE(Psnr(peer.picture, PictureOfImage(image)), 30.0) << order;
        StampRead read(path);
        ASSERT_EQ(read.result, kResultSuccess);
        EXPECT_GE(Psnr(read.Pixels(), peer.picture), 40.0) << order;
        // The tags stay; the Exif directory gains what an Exif-conformant
        // thumbnail needs, the image's size among them.
        const std::string tags = Output("exiftool -n -s3 -Make -DateTimeOriginal -ExifVersion -FlashpixVersion "
                                        "-ColorSpace -ExifImageWidth -ExifImageHeight " +
                                        Quoted(path));
        EXPECT_EQ(tags, "Vorn\n2024:01:02 03:04:05\n0232\n0100\n65535\n227\n149\n") << order;
        ExpectValid(path);
    }
}

// A JFIF file with its new JFXX segment passes exiftool's validation, and
// exiv2 sees the segment behind the JFIF one.
TEST_F(StampWritePeerTest, JfifFileWithNewJfxxSegmentValidates) {
    const std::string path = TempPath("jfif.jpg");
    WriteFileBytes(path, TestJpeg());
    HostImage stamp(MakeTestImage(20, 15, 3), 1);
    ASSERT_EQ(SetStamp(path, stamp.get(), kFormatJfif), kResultSuccess);
    ExpectValid(path);
    if (std::system("exiv2 --version > /dev/null 2>&1") == 0) {
        const std::string layout = Output("exiv2 -pS " + Quoted(path));
        const size_t jfif = layout.find("JFIF");
        const size_t jfxx = layout.find("JFXX");
        ASSERT_NE(jfxx, std::string::npos) << layout;
        EXPECT_LT(jfif, jfxx) << layout;
    }
}

// Our saver's Exif files carry the stamp as their Exif-conformant (JPEG)
// thumbnail: what exiftool extracts is what fltGetStamp delivers.
TEST_F(StampWritePeerTest, SavedExifThumbnailIsTheStamp) {
    for (const int32_t format : {98, 101}) {
        const std::string path = TempPath("saved" + std::to_string(format) + ".jpg");
        HostImage image(MakeTestImage(64, 48, 3), 1);
        HostImage stamp(MakeTestImage(32, 24, 3), 1);
        SaveCall call(path, image.get(), 24, format, 25);
        call.request.saveOptions.flags = kSaveExifThumbnail;
        call.request.stampBitmap = stamp.get();
        ASSERT_EQ(call.Run(), kResultSuccess) << format;
        const PeerDecode peer = DecodeWithLibjpeg(ExiftoolThumbnail(path));
        ASSERT_TRUE(peer.ok) << format << ": " << peer.error;
        StampRead read(path);
        ASSERT_EQ(read.result, kResultSuccess) << format;
        EXPECT_GE(Psnr(read.Pixels(), peer.picture), 40.0) << format;
    }
}

}  // namespace
}  // namespace vorn::test
