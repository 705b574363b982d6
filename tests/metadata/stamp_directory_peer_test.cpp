// The uncompressed stamp directory of the Exif blocks that fltSave and
// fltSetStamp write, read by libtiff (tiffdump, tiffinfo, tiff2rgba) and
// exiftool: the directory they list, and the pixels libtiff decodes beside
// the stamp and beside what fltGetStamp delivers.
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "metadata/libtiff_peer.h"
#include "metadata/stamp_directory_fixture.h"
#include "support/load_support.h"

namespace vorn::test {
namespace {

using namespace uncompressed;
using Bytes = std::vector<uint8_t>;

const StampCase kPeerCases[] = {
    {"SavedRgbEvenWidth", Route::kSave, 0, 48, 32, 1},
    {"SavedRgbOddWidth", Route::kSave, 0, 47, 31, 4},
    {"SavedYccEvenWidth", Route::kSave, kSaveYccStamp, 48, 32, 1},
    {"SavedYccOddWidth", Route::kSave, kSaveYccStamp, 47, 31, 4},
    {"SetRgbOddWidth", Route::kSetStamp, 0, 35, 20, 1},
    {"SetRgbEvenWidth", Route::kSetStamp, 0, 30, 22, 4},
    {"SetYccEvenWidth", Route::kSetStamp, kSaveYccStamp, 40, 30, 1},
    {"SetYccOddWidth", Route::kSetStamp, kSaveYccStamp, 39, 25, 4},
};

bool PeersPresent() {
    return std::system("command -v tiffdump >/dev/null 2>&1 && command -v tiffinfo >/dev/null 2>&1 && "
                       "command -v tiff2rgba >/dev/null 2>&1 && command -v exiftool >/dev/null 2>&1") == 0;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// A picture without edges, whose colour changes slowly across the pixels
// that share a chroma sample.
TestImage SmoothStamp(int32_t width, int32_t height) {
    TestImage image{width, height, 3, {}};
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            image.samples.push_back(static_cast<uint8_t>(30 + 190 * x / width));
            image.samples.push_back(static_cast<uint8_t>(200 - 150 * y / height));
            image.samples.push_back(static_cast<uint8_t>(60 + 80 * (x + y) / (width + height)));
        }
    }
    return image;
}

Picture PictureOfSamples(int32_t width, int32_t height, const Bytes& rgb) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = 3;
    picture.samples.assign(rgb.begin(), rgb.end());
    return picture;
}

// The Exif block as a TIFF file of the thumbnail alone: its header points
// at the second directory, whose offsets all stay right, so that libtiff
// opens the thumbnail as the file's only page (the first directory, which
// describes the compressed image, has no pixels a TIFF reader would take).
Bytes ThumbnailAsTiff(Bytes block) {
    const TiffFile file(block);
    EXPECT_GE(file.pages().size(), 2u);
    const uint32_t second = file.pages().size() >= 2 ? file.page(1).offset : 0;
    for (int i = 0; i < 4; ++i) {
        block[4 + i] = static_cast<uint8_t>(second >> (8 * i));
    }
    return block;
}

// libtiff's RGB decode of a TIFF file (tiff2rgba, without alpha).
Picture LibtiffPixels(const std::string& tiff) {
    const std::string out = tiff + "-rgb.tif";
    EXPECT_EQ(RunQuietly("tiff2rgba -c none -n " + Quoted(tiff) + " " + Quoted(out)), 0);
    const TiffFile decoded = TiffFile::Read(out);
    if (!decoded.valid() || decoded.pages().empty()) {
        ADD_FAILURE() << "tiff2rgba wrote no TIFF file";
        return {};
    }
    Bytes rgb;
    const size_t strips = decoded.Numbers(0, kTagStripOffsets).size();
    for (size_t i = 0; i < strips; ++i) {
        const Bytes strip = decoded.Strip(0, i);
        rgb.insert(rgb.end(), strip.begin(), strip.end());
    }
    const auto width = static_cast<int32_t>(decoded.Number(0, 256));
    const auto height = static_cast<int32_t>(decoded.Number(0, 257));
    rgb.resize(3 * static_cast<size_t>(width) * static_cast<size_t>(height));
    return PictureOfSamples(width, height, rgb);
}

// exiftool's tags of a group: name to value, -n numbers.
std::map<std::string, std::string> ExiftoolTags(const std::string& path, const std::string& group) {
    std::map<std::string, std::string> tags;
    std::istringstream lines(RunOutput("exiftool -a -G1 -s -n -" + group + ":all " + Quoted(path)));
    for (std::string line; std::getline(lines, line);) {
        const size_t close = line.find(']');
        const size_t colon = line.find(" : ");
        if (close == std::string::npos || colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(close + 1, colon - close - 1);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        tags[name] = line.substr(colon + 3);
    }
    return tags;
}

class StampDirectoryPeerTest : public KernelLeakCheck, public ::testing::WithParamInterface<StampCase> {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        if (!PeersPresent()) {
            GTEST_SKIP() << "libtiff tools or exiftool are not installed";
        }
        // exiftool reads a copy in the test's own folder, never a fixture.
        path = TempPath("stamped.jpg");
        ASSERT_EQ(MakeStampedFile(GetParam(), image, path), kResultSuccess);
        block = tagging::ExifBlockOf(ReadFileBytes(path));
        thumbnail = TempPath("thumbnail.tif");
        WriteFileBytes(thumbnail, ThumbnailAsTiff(block));
    }

    const TestImage image = SmoothStamp(GetParam().width, GetParam().height);
    std::string path;
    Bytes block;
    std::string thumbnail;
};

// tiffdump sees the directory as the second of the block; tiffinfo reads
// it without a warning and names its photometric interpretation.
TEST_P(StampDirectoryPeerTest, LibtiffListsTheSecondDirectory) {
    const StampCase& c = GetParam();
    const std::string raw = TempPath("block.tif");
    WriteFileBytes(raw, block);
    const std::string dump = RunOutput("tiffdump " + Quoted(raw));
    const size_t second = dump.find("Directory 1:");
    ASSERT_NE(second, std::string::npos) << dump;
    const std::string directory = dump.substr(second);
    EXPECT_NE(directory.find("Compression (259) SHORT (3) 1<1>"), std::string::npos) << directory;
    EXPECT_NE(directory.find("Photometric (262) SHORT (3) 1<" + std::string(Ycc(c) ? "6" : "2") + ">"),
              std::string::npos)
        << directory;
    EXPECT_NE(directory.find("BitsPerSample (258) SHORT (3) 3<8 8 8>"), std::string::npos) << directory;
    const std::string info = RunOutput("tiffinfo " + Quoted(thumbnail) + " 2>&1");
    EXPECT_NE(info.find("Image Width: " + std::to_string(c.width) + " Image Length: " + std::to_string(c.height)),
              std::string::npos)
        << info;
    EXPECT_NE(info.find(Ycc(c) ? "Photometric Interpretation: YCbCr" : "Photometric Interpretation: RGB color"),
              std::string::npos)
        << info;
    if (Ycc(c)) {
        EXPECT_NE(info.find("YCbCr Subsampling: 2, 1"), std::string::npos) << info;
        EXPECT_NE(info.find("YCbCr Positioning: cosited"), std::string::npos) << info;
    }
    EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
}

// libtiff decodes the stamp's pixels: exactly for RGB, within 40 dB for
// YCbCr; and fltGetStamp delivers what libtiff decodes.
TEST_P(StampDirectoryPeerTest, LibtiffDecodesTheStamp) {
    const StampCase& c = GetParam();
    const Picture peer = LibtiffPixels(thumbnail);
    ASSERT_EQ(peer.width, c.width);
    ASSERT_EQ(peer.height, c.height);
    const Picture stamp = PictureOfSamples(c.width, c.height, image.samples);
    const StampPixels read = ReadStamp(path);
    ASSERT_EQ(read.result, kResultSuccess);
    const Picture ours = PictureOfSamples(read.width, read.height, read.rgb);
    if (!Ycc(c)) {
        EXPECT_EQ(peer.samples, stamp.samples);
        EXPECT_EQ(ours.samples, peer.samples);
        return;
    }
    EXPECT_GE(Psnr(peer, stamp), 40.0);
    EXPECT_GE(Psnr(ours, peer), 40.0);
}

// exiftool lists the thumbnail directory as the stamp's; its validation
// finds nothing in it but what comes of an uncompressed thumbnail in a JPEG
// file (which Exif wants compressed: kSaveExifThumbnail asks for that) and,
// for YCbCr, a strip size it expects without chroma subsampling.
TEST_P(StampDirectoryPeerTest, ExiftoolListsTheThumbnailDirectory) {
    const StampCase& c = GetParam();
    const std::map<std::string, std::string> tags = ExiftoolTags(path, "IFD1");
    const std::string rows = std::to_string(c.height);
    const auto rowBytes = Ycc(c) ? 4 * ((c.width + 1) / 2) : 3 * c.width;
    std::map<std::string, std::string> expected = {
        {"ImageWidth", std::to_string(c.width)},
        {"ImageHeight", rows},
        {"BitsPerSample", "8 8 8"},
        {"Compression", "1"},
        {"PhotometricInterpretation", Ycc(c) ? "6" : "2"},
        {"SamplesPerPixel", "3"},
        {"RowsPerStrip", rows},
        {"StripByteCounts", std::to_string(rowBytes * c.height)},
        {"XResolution", "96"},
        {"YResolution", "96"},
        {"PlanarConfiguration", "1"},
        {"ResolutionUnit", "2"},
    };
    if (Ycc(c)) {
        expected["YCbCrSubSampling"] = "2 1";
        expected["YCbCrPositioning"] = "2";
        expected["ReferenceBlackWhite"] = "0 255 128 255 128 255";
    }
    for (const auto& [name, value] : expected) {
        const auto found = tags.find(name);
        ASSERT_NE(found, tags.end()) << name;
        EXPECT_EQ(found->second, value) << name;
    }
    EXPECT_EQ(tags.size(), expected.size() + 1) << "StripOffsets and nothing else";
    std::istringstream lines(RunOutput("exiftool -validate -warning -a " + Quoted(path)));
    for (std::string line; std::getline(lines, line);) {
        // The first directory of the block fltSetStamp is given is the test's own.
        if (line.rfind("Warning", 0) != 0 || line.find("IFD1") == std::string::npos) {
            continue;
        }
        const bool expectedWarning = line.find("is not allowed in JPEG") != std::string::npos ||
                                     line.find("Missing required JPEG IFD1 tag") != std::string::npos ||
                                     line.find("Invalid value for IFD1 tag 0x0103 Compression") != std::string::npos ||
                                     (Ycc(c) && line.find("Undersized IFD1 StripByteCounts") != std::string::npos);
        EXPECT_TRUE(expectedWarning) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StampDirectoryPeerTest, ::testing::ValuesIn(kPeerCases), CaseName);

}  // namespace
}  // namespace vorn::test
