// Images of 8-, 12- and 16-bit grey or 24-bit colour samples that a host
// hands to fltSave in the converted row layouts of a lossless save, and the
// save request around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vornflt/records.h"
#include "vornflt/vornflt.h"

namespace vorn::test {

// Samples row by row from the top; colour pixels as components 0, 1, 2.
struct SampleImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 8;  // 8, 12 or 16 grey; 24 colour
    std::vector<uint16_t> samples;

    int32_t Channels() const { return bits == 24 ? 3 : 1; }
    int32_t MaxValue() const { return bits == 24 ? 255 : (1 << bits) - 1; }
    uint16_t& At(int32_t x, int32_t y, int32_t c) {
        return samples[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                           static_cast<size_t>(Channels()) +
                       static_cast<size_t>(c)];
    }
};

// Ramps with noise and spikes: both signs, small and large differences.
inline SampleImage MakeSampleImage(int32_t width, int32_t height, int32_t bits) {
    SampleImage image{width, height, bits, {}};
    const int32_t channels = image.Channels();
    const int64_t range = static_cast<int64_t>(image.MaxValue()) + 1;
    image.samples.resize(static_cast<size_t>(width) * height * channels);
    uint32_t seed = 2024;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            for (int32_t c = 0; c < channels; ++c) {
                seed = seed * 1103515245u + 12345u;
                const int64_t ramp = (static_cast<int64_t>(x) * (5 + 3 * c) + y * 7) * range / 256;
                const int64_t noise = static_cast<int64_t>((seed >> 16) % 97) * range / 1024;
                const int64_t spike = (x * 3 + y + c) % 23 == 0 ? range - 1 : 0;
                image.At(x, y, c) = static_cast<uint16_t>((ramp + noise + spike) % range);
            }
        }
    }
    return image;
}

// Host row bytes of the layout the lossless coder reads: bytes, 12-bit
// samples two to three bytes, 16-bit little-endian, or colour pixels with
// component 0 in the third byte.
inline int32_t PackedRowBytes(const SampleImage& image) {
    switch (image.bits) {
        case 8:
            return image.width;
        case 12:
            return (image.width * 12 + 7) / 8;
        case 16:
            return 2 * image.width;
        default:
            return 3 * image.width;
    }
}

inline void PackRow(SampleImage& image, int32_t y, uint8_t* out) {
    for (int32_t x = 0; x < image.width; ++x) {
        const uint32_t value = image.At(x, y, 0);
        switch (image.bits) {
            case 8:
                out[x] = static_cast<uint8_t>(value);
                break;
            case 12: {
                uint8_t* pair = out + 3 * (x / 2);
                if (x % 2 == 0) {
                    pair[0] = static_cast<uint8_t>(value);
                    pair[1] = static_cast<uint8_t>((pair[1] & 0xF0) | (value >> 8));
                } else {
                    pair[1] = static_cast<uint8_t>((pair[1] & 0x0F) | ((value & 0x0F) << 4));
                    pair[2] = static_cast<uint8_t>(value >> 4);
                }
                break;
            }
            case 16:
                out[2 * x] = static_cast<uint8_t>(value);
                out[2 * x + 1] = static_cast<uint8_t>(value >> 8);
                break;
            default:
                for (int32_t c = 0; c < 3; ++c) {
                    out[3 * x + 2 - c] = static_cast<uint8_t>(image.At(x, y, c));
                }
                break;
        }
    }
}

inline int32_t VORN_CALL StartSampleRows(HostBitmap* bitmap, HostBitmap* layout, int32_t, uint32_t*, int32_t, int32_t,
                                         uintptr_t, uintptr_t, uintptr_t* handle) {
    *layout = *bitmap;
    *handle = 1;
    return 1;
}

inline int32_t VORN_CALL ReadSampleRow(HostBitmap*, HostBitmap*, uint8_t* destination, int32_t row, int32_t, uint32_t,
                                       uintptr_t word1, uintptr_t, uintptr_t) {
    auto* image = reinterpret_cast<SampleImage*>(word1);
    if (row < 0 || row >= image->height) {
        return kResultReadFailed;
    }
    PackRow(*image, row, destination);
    return 1;
}

inline int32_t VORN_CALL EndSampleRows(HostBitmap*, HostBitmap*, uint32_t*, int32_t, uintptr_t*) { return 1; }

// A bitmap record without pixels: the rows come from the image through the callbacks.
struct LosslessSave {
    SampleImage image;
    HostBitmap bitmap{};
    SaveRequest request{};
    std::string path;

    LosslessSave(const SampleImage& source, int32_t format, const std::string& file) : image(source), path(file) {
        bitmap.recordSize = kHostBitmapRecordSize;
        bitmap.width = image.width;
        bitmap.height = image.height;
        bitmap.bitsPerPixel = image.bits;
        bitmap.bytesPerLine = (PackedRowBytes(image) + 3) / 4 * 4;
        bitmap.orientation = 1;
        bitmap.order = 1;
        request.fileName = path.c_str();
        request.bitmap = &bitmap;
        request.bitsPerPixel = image.bits;
        request.format = format;
        request.quality = 0;
        request.conversionWord1 = reinterpret_cast<uintptr_t>(&image);
        request.startConversion = StartSampleRows;
        request.readRow = ReadSampleRow;
        request.endConversion = EndSampleRows;
    }

    int32_t Run() { return fltSave(&request); }
};

}  // namespace vorn::test
