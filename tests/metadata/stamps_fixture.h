// Stamp requests as a host makes them, the stamp bitmap read back as a
// picture, and files that carry stamps in each of their forms, put
// together around the bundled sample image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "metadata/tags_fixture.h"
#include "metadata/tiff_fixture.h"
#include "support/load_support.h"
#include "support/test_support.h"
#include "vornflt/kernel.h"
#include "vornflt/result_codes.h"
#include "vornflt/vornflt.h"

namespace vorn::test {

namespace stamping {

using tagging::ExifSegment;
using tagging::Segment;
using tagging::TestJpeg;
using tagging::WithSegments;

// fltGetStamp's answer and the bitmap it filled, freed with the result.
class StampRead {
public:
    explicit StampRead(const std::string& path, int32_t page = 0) {
        auto request = std::make_unique<StampRequest>();
        request->fileName = path.c_str();
        request->bitmap = &bitmap_;
        request->loadOptions.pageNumber = page;
        result = fltGetStamp(request.get());
    }
    StampRead(const StampRead&) = delete;
    StampRead& operator=(const StampRead&) = delete;
    ~StampRead() { KernelBitmapFree(&bitmap_, 1); }

    bool HasData() const { return (bitmap_.flags & kHostBitmapHasData) != 0; }
    const HostBitmap& bitmap() const { return bitmap_; }
    HostBitmap* get() { return &bitmap_; }

    // The stamp as red, green, blue samples, top row first: 24-bit rows by
    // the bitmap's colour order (1 is blue first), 8-bit rows through the
    // palette.
    Picture Pixels() {
        Picture picture;
        picture.width = bitmap_.width;
        picture.height = bitmap_.height;
        picture.channels = 3;
        std::vector<uint8_t> palette(1024);
        if (bitmap_.bitsPerPixel == 8) {
            KernelBitmapGetPalette(&bitmap_, 0, 256, palette.data());
        }
        std::vector<uint8_t> row(static_cast<size_t>(std::max(bitmap_.bytesPerLine, 1)));
        for (int32_t y = 0; y < bitmap_.height; ++y) {
            KernelBitmapGetRows(&bitmap_, row.data(), y, bitmap_.bytesPerLine);
            for (int32_t x = 0; x < bitmap_.width; ++x) {
                uint8_t rgb[3];
                if (bitmap_.bitsPerPixel == 8) {
                    const uint8_t* entry = &palette[4 * static_cast<size_t>(row[static_cast<size_t>(x)])];
                    rgb[0] = entry[2];
                    rgb[1] = entry[1];
                    rgb[2] = entry[0];
                } else {
                    const uint8_t* pixel = &row[3 * static_cast<size_t>(x)];
                    const bool blueFirst = bitmap_.order == 1;
                    rgb[0] = blueFirst ? pixel[2] : pixel[0];
                    rgb[1] = pixel[1];
                    rgb[2] = blueFirst ? pixel[0] : pixel[2];
                }
                picture.samples.insert(picture.samples.end(), rgb, rgb + 3);
            }
        }
        return picture;
    }

    int32_t result = 0;

private:
    HostBitmap bitmap_{};
};

// A picture of smooth ramps with a bright corner, red, green, blue.
inline Picture RampPicture(int32_t width, int32_t height) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = 3;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const bool corner = x < width / 3 && y < height / 3;
            picture.samples.push_back(static_cast<uint16_t>(corner ? 240 : 20 + 200 * x / std::max(width - 1, 1)));
            picture.samples.push_back(static_cast<uint16_t>(corner ? 30 : 30 + 180 * y / std::max(height - 1, 1)));
            picture.samples.push_back(static_cast<uint16_t>(corner ? 60 : 220 - 150 * (x + y) / std::max(width + height - 2, 1)));
        }
    }
    return picture;
}

inline std::vector<uint8_t> Bytes(const Picture& picture) {
    return std::vector<uint8_t>(picture.samples.begin(), picture.samples.end());
}

inline Picture PictureOf(int32_t width, int32_t height, const std::vector<uint8_t>& rgb) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = 3;
    picture.samples.assign(rgb.begin(), rgb.end());
    return picture;
}

// A small baseline JPEG stream of the picture, 4:4:4 at quality 95.
inline std::vector<uint8_t> SmallJpeg(const Picture& picture) {
    EncodeSettings settings;
    settings.quality = 95;
    settings.lumaH = 1;
    settings.lumaV = 1;
    return EncodeWithLibjpeg(picture, settings);
}

inline std::vector<uint8_t> JfifPayload(uint8_t unit, uint16_t density, uint8_t width, uint8_t height,
                                        const std::vector<uint8_t>& pixels) {
    std::vector<uint8_t> payload = {'J', 'F', 'I', 'F', 0, 1, 2, unit,
                                    static_cast<uint8_t>(density >> 8), static_cast<uint8_t>(density),
                                    static_cast<uint8_t>(density >> 8), static_cast<uint8_t>(density), width, height};
    payload.insert(payload.end(), pixels.begin(), pixels.end());
    return payload;
}

// A JFXX extension: code, then (for raw pixels) width and height.
inline std::vector<uint8_t> JfxxPayload(uint8_t code, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> payload = {'J', 'F', 'X', 'X', 0, code};
    payload.insert(payload.end(), body.begin(), body.end());
    return payload;
}

// The sample image without its own application segments, so that the
// segments a test puts in front are the only ones.
inline std::vector<uint8_t> PlainJpeg() {
    const std::vector<uint8_t> jpeg = TestJpeg();
    std::vector<uint8_t> plain(jpeg.begin(), jpeg.begin() + 2);
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] >= 0xE0 && jpeg[at + 1] <= 0xEF) {
        at += 2 + (size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
    }
    plain.insert(plain.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return plain;
}

inline std::vector<uint8_t> FileWith(const std::vector<std::vector<uint8_t>>& segments) {
    return WithSegments(PlainJpeg(), segments);
}

// An Exif block whose second directory carries a JPEG thumbnail.
inline std::vector<uint8_t> ExifWithJpegThumbnail(const std::vector<uint8_t>& jpeg, bool bigEndian) {
    TiffBytes tiff(bigEndian);
    const uint32_t first = tiff.AddDirectory({Short(274, 1), Short(296, 2)});
    tiff.SetFirst(first);
    const uint32_t data = tiff.Append(jpeg);
    const uint32_t second = tiff.AddDirectory(
        {Short(259, 6), Long(513, data), Long(514, static_cast<uint32_t>(jpeg.size())), Short(296, 2)});
    tiff.SetNext(first, second);
    return tiff.bytes;
}

struct StripLayout {
    uint16_t photometric = 2;
    uint16_t planar = 1;
    uint16_t bits = 8;
    uint32_t rowsPerStrip = 0;  // 0: all rows in one strip
    uint16_t subsampleX = 2;
    uint16_t subsampleY = 1;
};

// An Exif block whose second directory carries an uncompressed thumbnail:
// data is laid out as the layout says, cut into strips of rowsPerStrip rows
// of rowBytes bytes (unit rows for YCbCr).
inline std::vector<uint8_t> ExifWithStrips(uint32_t width, uint32_t height, const std::vector<uint8_t>& data,
                                           uint32_t rowBytes, const StripLayout& layout, bool bigEndian) {
    TiffBytes tiff(bigEndian);
    const uint32_t first = tiff.AddDirectory({Short(274, 1)});
    tiff.SetFirst(first);
    // Separate planes are cut into strips each.
    const uint32_t planes = layout.planar == 2 ? 3 : 1;
    const uint32_t unitRows = static_cast<uint32_t>(data.size()) / rowBytes / planes;
    const uint32_t rowsPerUnit = layout.photometric == 6 ? layout.subsampleY : 1;
    const uint32_t unitsPerStrip =
        layout.rowsPerStrip == 0 ? unitRows : std::max<uint32_t>(layout.rowsPerStrip / rowsPerUnit, 1);
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> counts;
    for (uint32_t plane = 0; plane < planes; ++plane) {
        for (uint32_t at = 0; at < unitRows; at += unitsPerStrip) {
            const uint32_t rows = std::min(unitsPerStrip, unitRows - at);
            const auto begin = data.begin() + static_cast<std::ptrdiff_t>((plane * unitRows + at) * rowBytes);
            offsets.push_back(
                tiff.Append(std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(rows * rowBytes))));
            counts.push_back(rows * rowBytes);
        }
    }
    std::vector<uint8_t> arrays(8 * offsets.size());
    const uint32_t arrayAt = tiff.Append(arrays);
    for (size_t i = 0; i < offsets.size(); ++i) {
        tiff.Put32(arrayAt + 4 * static_cast<uint32_t>(i), offsets[i]);
        tiff.Put32(arrayAt + 4 * static_cast<uint32_t>(offsets.size() + i), counts[i]);
    }
    const uint32_t bitsAt = tiff.Append({0, 0, 0, 0, 0, 0});
    for (uint32_t i = 0; i < 3; ++i) {
        tiff.Put16(bitsAt + 2 * i, layout.bits);
    }
    const auto strips = static_cast<uint32_t>(offsets.size());
    std::vector<RawEntry> entries = {
        Long(256, width),
        Long(257, height),
        At(258, 3, 3, bitsAt),
        Short(259, 1),
        Short(262, layout.photometric),
        strips == 1 ? Long(273, offsets[0]) : At(273, 4, strips, arrayAt),
        Short(277, 3),
        Long(278, layout.rowsPerStrip == 0 ? height : layout.rowsPerStrip),
        strips == 1 ? Long(279, counts[0]) : At(279, 4, strips, arrayAt + 4 * strips),
        Short(284, layout.planar),
    };
    if (layout.photometric == 6) {
        entries.push_back(Shorts(530, layout.subsampleX, layout.subsampleY));
    }
    tiff.SetNext(first, tiff.AddDirectory(entries));
    return tiff.bytes;
}

// A Photoshop segment payload: an IPTC resource, then the thumbnail
// resource (1036) holding the JPEG stream behind its 28-byte header.
inline std::vector<uint8_t> PhotoshopWithThumbnail(const std::vector<uint8_t>& jpeg, uint16_t resource = 1036) {
    std::vector<uint8_t> payload(std::begin("Photoshop 3.0"), std::end("Photoshop 3.0"));
    const std::vector<uint8_t> iptc = {0x1C, 2, 0, 0, 2, 0, 4};
    auto block = [&payload](uint16_t id, const std::vector<uint8_t>& data) {
        const auto size = static_cast<uint32_t>(data.size());
        const uint8_t head[] = {'8', 'B', 'I', 'M', static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0,
                                static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
        payload.insert(payload.end(), std::begin(head), std::end(head));
        payload.insert(payload.end(), data.begin(), data.end());
        if (size % 2 != 0) {
            payload.push_back(0);
        }
    };
    block(0x0404, iptc);
    std::vector<uint8_t> thumbnail(28, 0);
    thumbnail.insert(thumbnail.end(), jpeg.begin(), jpeg.end());
    block(resource, thumbnail);
    return payload;
}

}  // namespace stamping

}  // namespace vorn::test
