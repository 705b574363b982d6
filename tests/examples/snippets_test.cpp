// The guide's short examples (examples/snippets/) run against the filter:
// what they show a host has to work as shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

extern "C" {
// Runs the example functions, declared here by hand with C linkage, on the bundled sample, a small
// generated picture and a copy of the sample with an Exif block. Beyond the return codes, the
// tests check what came out: the listing, the decoded pixels, or what fltInfo and fltGetTag report
// about the file. The examples that read or write tags take a FileInfoRecord, so InfoOf has to
// fill it first.
int32_t PrintMarkers(const char* name, FILE* out);
int32_t RoundTripThroughMemory(const uint8_t* pixels, int32_t width, int32_t height, uint8_t* stream,
                               uint32_t capacity, uint8_t* decoded);
int32_t CompressRows(HostBitmap* bitmap, const uint8_t* rows, FILE* out);
int32_t ReadDescription(const char* name, const FileInfoRecord* info, char* text, uint32_t capacity);
int32_t WriteDescription(const char* name, const FileInfoRecord* info, const char* text);
int32_t ReadOrientation(const char* name, const FileInfoRecord* info, uint16_t* orientation);
int32_t WriteArtist(const char* name, const FileInfoRecord* info, const char* artist);
}

namespace vorn::test {
namespace {

// A row takes 3 * 64 = 192 bytes, already a multiple of four, so tight and word-padded rows share
// one stride at this width.
constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;

// A smooth picture, blue, green, red bytes, rows padded to whole words.
std::vector<uint8_t> Gradient(size_t stride) {
    std::vector<uint8_t> pixels(stride * kHeight, 0);
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            uint8_t* pixel = pixels.data() + static_cast<size_t>(y) * stride + 3 * static_cast<size_t>(x);
            pixel[0] = 128;
            // The ramps peak at 4 * 47 = 188 here and 3 * 63 = 189 for red, so neither wraps round
            // and puts a hard edge into the picture.
            pixel[1] = static_cast<uint8_t>(4 * y);
            pixel[2] = static_cast<uint8_t>(3 * x);
        }
    }
    return pixels;
}

// Averages over every byte of a, padding included. b must be at least as long as a, and a must not
// be empty, as its size is the divisor.
double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    }
    return sum / static_cast<double>(a.size());
}

std::string ReadText(FILE* file) {
    std::string text;
    // The example leaves the stream at its end. Rewinding also makes it valid to read from a
    // stream that was just written.
    std::rewind(file);
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

int32_t InfoOf(const std::string& path, FileInfoRecord& info) {
    const KernelFile file = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
    InfoRequest request{};
    request.fileHandle = file;
    request.fileInfo = &info;
    request.loadOptions.pageNumber = 1;
    const int32_t result = fltInfo(&request);
    // The handle is closed whatever fltInfo returned, so a failed call leaves none open.
    KernelFileClose(file);
    return result;
}

// The bundled sample with an Exif block behind its JFIF segment: a main
// directory that holds only Orientation 1.
std::string ExifSample() {
    const std::vector<uint8_t> sample = ReadFileBytes(TestDataPath("testorig.jpg"));
    // The segment length counts its own two bytes: 2 + 6 for the Exif mark + 8 header + 2 entry
    // count + 12 entry + 4 link = 34. The directory offset 8 counts from the first 'I', not from
    // the start of the file.
    const std::vector<uint8_t> exif = {
        0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,   // APP1, 34 bytes
        'I', 'I', 0x2A, 0, 8, 0, 0, 0,                       // little-endian, directory at 8
        1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0,     // Orientation, SHORT, 1
        0, 0, 0, 0};                                         // no further directory
    // The big-endian length at offset 4 leaves out the two-byte start marker and the segment's own
    // two-byte marker. A length of 16 gives 4 + 16 = 20, the first byte after the segment.
    const size_t afterJfif = 4 + (static_cast<size_t>(sample[4]) << 8 | sample[5]);
    std::vector<uint8_t> bytes(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(afterJfif));
    bytes.insert(bytes.end(), exif.begin(), exif.end());
    bytes.insert(bytes.end(), sample.begin() + static_cast<std::ptrdiff_t>(afterJfif), sample.end());
    const std::string path = TempPath("exif.jpg");
    WriteFileBytes(path, bytes);
    return path;
}

using SnippetTest = KernelLeakCheck;

TEST_F(SnippetTest, MarkerListingNamesTheSampleSegments) {
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(PrintMarkers(TestDataPath("testorig.jpg").c_str(), out), kResultSuccess);
    EXPECT_NE(ReadText(out).find("marker 0xE0: "), std::string::npos);
    std::fclose(out);
}

TEST_F(SnippetTest, MemoryBuffersGiveThePictureBack) {
    const size_t stride = (static_cast<size_t>(kWidth) * 24 + 31) / 32 * 4;
    const std::vector<uint8_t> pixels = Gradient(stride);
    std::vector<uint8_t> stream(65536);
    std::vector<uint8_t> decoded(pixels.size());
    ASSERT_EQ(RoundTripThroughMemory(pixels.data(), kWidth, kHeight, stream.data(),
                                     static_cast<uint32_t>(stream.size()), decoded.data()),
              kResultSuccess);
    // JPEG is lossy, so the pixels need only be close on average.
    EXPECT_LT(MeanDifference(pixels, decoded), 4.0);
}

TEST_F(SnippetTest, RowCompressionWritesAStreamTheFilterReads) {
    HostBitmap bitmap{};
    ASSERT_EQ(KernelInitBitmap(&bitmap, kHostBitmapRecordSize, kWidth, kHeight, 24), kKernelOk);
    const std::vector<uint8_t> rows = Gradient(3 * static_cast<size_t>(kWidth));
    const std::string path = TempPath("compressed.jpg");
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(CompressRows(&bitmap, rows.data(), out), kResultSuccess);
    // Closing flushes the buffered bytes; InfoOf opens the file by name and could otherwise see it
    // cut short.
    std::fclose(out);
    FileInfoRecord info{};
    ASSERT_EQ(InfoOf(path, info), kResultSuccess);
    EXPECT_EQ(info.format, 21);
    EXPECT_EQ(info.width, kWidth);
    EXPECT_EQ(info.height, kHeight);
    EXPECT_EQ(info.bitsPerPixel, 24);
}

TEST_F(SnippetTest, TagsOfTheExifBlockAreReadAndWritten) {
    const std::string path = ExifSample();
    FileInfoRecord info{};
    ASSERT_EQ(InfoOf(path, info), kResultSuccess);
    uint16_t orientation = 0;
    EXPECT_EQ(ReadOrientation(path.c_str(), &info, &orientation), kResultSuccess);
    EXPECT_EQ(orientation, 1);
    ASSERT_EQ(WriteArtist(path.c_str(), &info, "Ansel"), kResultSuccess);
    auto request = std::make_unique<TagRequest>();
    char artist[16] = {};
    uint32_t count = 0;
    request->fileName = path.c_str();
    request->tagId = 0x013B;
    request->countOut = &count;
    request->buffer = artist;
    request->fileInfo.format = info.format;
    request->loadOptions.pageNumber = 1;
    EXPECT_EQ(fltGetTag(request.get()), kResultSuccess);
    // The count of a text tag includes the closing zero: five letters and one.
    EXPECT_EQ(count, 6u);
    EXPECT_STREQ(artist, "Ansel");
}

TEST_F(SnippetTest, DescriptionIsWrittenIntoTheExifBlockAndReadBack) {
    const std::string path = ExifSample();
    FileInfoRecord info{};
    ASSERT_EQ(InfoOf(path, info), kResultSuccess);
    ASSERT_EQ(WriteDescription(path.c_str(), &info, "the pier at dawn"), kResultSuccess);
    char text[64] = {};
    // A good read returns the text's length, 16 without the closing zero, not kResultSuccess.
    EXPECT_EQ(ReadDescription(path.c_str(), &info, text, sizeof text), 16);
    EXPECT_STREQ(text, "the pier at dawn");
}

}  // namespace
}  // namespace vorn::test
