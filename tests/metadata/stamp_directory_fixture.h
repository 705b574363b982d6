// Exif files whose thumbnail directory holds the stamp's pixels
// uncompressed, saved by fltSave or put in by fltSetStamp, and the stamp
// read back by fltGetStamp. Nothing here needs a peer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoder/save_fixture.h"
#include "encoder/tiff_fixture.h"
#include "metadata/tags_fixture.h"
#include "metadata/tiff_fixture.h"

namespace vorn::test {

namespace uncompressed {

constexpr int32_t kFormatExif422 = 98;
constexpr int32_t kFormatExif420 = 101;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagPhotometric = 262;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagStripByteCounts = 279;

// One way of getting an uncompressed stamp into an Exif file.
enum class Route { kSave, kSetStamp };

struct StampCase {
    const char* name;
    Route route;
    // kSaveYccStamp or 0; kSaveExifThumbnail is never given.
    uint32_t saveFlags;
    int32_t width;
    int32_t height;
    // 4: the stamp bitmap stores its top row last.
    int32_t orientation;
};

inline bool Ycc(const StampCase& c) { return (c.saveFlags & kSaveYccStamp) != 0; }

inline std::string CaseName(const ::testing::TestParamInfo<StampCase>& info) { return info.param.name; }

// The stamp of a case: smooth ramps and a bright square, red, green, blue
// from the top row.
inline TestImage StampImage(const StampCase& c) { return MakeTestImage(c.width, c.height, 3); }

inline int32_t SetStampWith(const std::string& path, HostBitmap* stamp, int32_t format, uint32_t saveFlags) {
    auto request = std::make_unique<SetStampRequest>();
    request->fileName = path.c_str();
    request->bitmap = stamp;
    request->format = format;
    request->saveParameters.flags = saveFlags;
    return fltSetStamp(request.get());
}

// An Exif file of the bundled sample's image whose Exif block has an
// orientation, a resolution unit and an old thumbnail (its bytes are never
// decoded) at its end, where cameras put it.
inline std::vector<uint8_t> ExifFileWithOldThumbnail(bool bigEndian) {
    TiffBytes tiff(bigEndian);
    const uint32_t first = tiff.AddDirectory({Short(274, 1), Short(296, 2)});
    tiff.SetFirst(first);
    const std::vector<uint8_t> old = {0xFF, 0xD8, 0xFF, 0xD9, 1, 2, 3, 4, 5, 6};
    const uint32_t second = tiff.AddDirectory({Short(259, 6), Long(513, 0), Long(514, 10)});
    tiff.SetNext(first, second);
    const uint32_t data = tiff.Append(old);
    tiff.Put32(second + 2 + 12 + 8, data);
    return tagging::WithSegments(tagging::TestJpeg(), {tagging::ExifSegment(tiff.bytes)});
}

// Writes image as the case's stamp into an Exif file at path by the
// case's route; the filter's result.
inline int32_t MakeStampedFile(const StampCase& c, const TestImage& image, const std::string& path) {
    HostImage stamp(image, c.orientation);
    if (c.route == Route::kSetStamp) {
        WriteFileBytes(path, ExifFileWithOldThumbnail(false));
        return SetStampWith(path, stamp.get(), kFormatExif422, c.saveFlags);
    }
    HostImage main(MakeTestImage(64, 48, 3), 1);
    SaveCall call(path, main.get(), 24, kFormatExif420, 25);
    call.request.saveOptions.flags = c.saveFlags;
    call.request.stampBitmap = stamp.get();
    return call.Run();
}

// fltGetStamp's answer, and the stamp's pixels red, green, blue from the
// top row.
struct StampPixels {
    int32_t result = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;
};

inline StampPixels ReadStamp(const std::string& path) {
    HostBitmap bitmap{};
    auto request = std::make_unique<StampRequest>();
    request->fileName = path.c_str();
    request->bitmap = &bitmap;
    request->loadOptions.pageNumber = 1;
    StampPixels pixels;
    pixels.result = fltGetStamp(request.get());
    if (pixels.result == kResultSuccess && bitmap.bitsPerPixel == 24) {
        pixels.width = bitmap.width;
        pixels.height = bitmap.height;
        std::vector<uint8_t> row(static_cast<size_t>(bitmap.bytesPerLine));
        for (int32_t y = 0; y < bitmap.height; ++y) {
            KernelBitmapGetRows(&bitmap, row.data(), y, bitmap.bytesPerLine);
            for (int32_t x = 0; x < bitmap.width; ++x) {
                const uint8_t* pixel = &row[3 * static_cast<size_t>(x)];
                const bool blueFirst = bitmap.order == 1;
                pixels.rgb.push_back(blueFirst ? pixel[2] : pixel[0]);
                pixels.rgb.push_back(pixel[1]);
                pixels.rgb.push_back(blueFirst ? pixel[0] : pixel[2]);
            }
        }
    }
    KernelBitmapFree(&bitmap, 1);
    return pixels;
}

}  // namespace uncompressed

}  // namespace vorn::test
