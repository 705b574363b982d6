// Pictures in a caller's memory as the buffer entry points take them: rows
// padded to 32-bit words, bottom-up or top-down, colour in blue, green, red
// order; the calls of fltSaveBuffer and fltLoadBuffer around them, and the
// measures that compare two pictures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "vornflt/records.h"
#include "vornflt/result_codes.h"
#include "vornflt/vornflt.h"

namespace vorn::test {

// Samples row by row from the top, channels interleaved as they lie in
// memory (blue, green, red for colour).
struct Pixels {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 1;
    std::vector<uint8_t> samples;

    size_t RowBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(channels); }
    const uint8_t* Row(int32_t y) const { return samples.data() + static_cast<size_t>(y) * RowBytes(); }
    uint8_t* Row(int32_t y) { return samples.data() + static_cast<size_t>(y) * RowBytes(); }
};

// Smooth waves that differ per channel and between the top and the bottom,
// fine enough to notice a row out of place and coarse enough to keep a
// fine-quality JPEG above 40 dB.
inline Pixels WavePixels(int32_t width, int32_t height, int32_t channels) {
    Pixels pixels{width, height, channels, {}};
    pixels.samples.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels));
    size_t i = 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            for (int32_t c = 0; c < channels; ++c) {
                const double wave = std::sin(0.11 * x + 0.7 * c) * std::cos(0.07 * y - 0.4 * c);
                const double ramp = 60.0 * y / std::max(height, 1) + 30.0 * c;
                pixels.samples[i++] = static_cast<uint8_t>(std::clamp(100.0 + 70.0 * wave + ramp, 0.0, 255.0));
            }
        }
    }
    return pixels;
}

inline uint32_t LineBytes(int32_t width, int32_t bits) {
    return static_cast<uint32_t>((static_cast<int64_t>(width) * bits + 31) / 32 * 4);
}

// The rows of a buffer of `bits` per pixel (8, 24 or 32: the fourth byte is
// `filler`), bottom-up when asked.
inline std::vector<uint8_t> BufferRows(const Pixels& pixels, int32_t bits, bool bottomUp, uint8_t filler = 0) {
    const uint32_t line = LineBytes(pixels.width, bits);
    std::vector<uint8_t> rows(static_cast<size_t>(line) * static_cast<size_t>(pixels.height), 0);
    const int32_t bytesPerPixel = bits / 8;
    for (int32_t y = 0; y < pixels.height; ++y) {
        const int32_t stored = bottomUp ? pixels.height - 1 - y : y;
        uint8_t* out = rows.data() + static_cast<size_t>(stored) * line;
        for (int32_t x = 0; x < pixels.width; ++x) {
            for (int32_t c = 0; c < bytesPerPixel; ++c) {
                out[x * bytesPerPixel + c] = c < pixels.channels ? pixels.Row(y)[x * pixels.channels + c] : filler;
            }
        }
    }
    return rows;
}

// The pixels of a buffer's rows (8 or 24 bits), bottom-up when asked.
inline Pixels PixelsOfRows(const uint8_t* rows, int32_t width, int32_t height, int32_t bits, bool bottomUp) {
    Pixels pixels{width, height, bits / 8, {}};
    pixels.samples.resize(pixels.RowBytes() * static_cast<size_t>(height));
    const uint32_t line = LineBytes(width, bits);
    for (int32_t y = 0; y < height; ++y) {
        const int32_t stored = bottomUp ? height - 1 - y : y;
        std::memcpy(pixels.Row(y), rows + static_cast<size_t>(stored) * line, pixels.RowBytes());
    }
    return pixels;
}

// Every second row from `first`.
inline Pixels FieldOf(const Pixels& pixels, int32_t first) {
    Pixels field{pixels.width, 0, pixels.channels, {}};
    for (int32_t y = first; y < pixels.height; y += 2) {
        field.samples.insert(field.samples.end(), pixels.Row(y), pixels.Row(y) + pixels.RowBytes());
        ++field.height;
    }
    return field;
}

// PSNR with a peak of 255; infinite for equal pictures, 0 for pictures of
// different shapes.
inline double PsnrOf(const Pixels& a, const Pixels& b) {
    if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.samples.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        const double d = static_cast<double>(a.samples[i]) - b.samples[i];
        sum += d * d;
    }
    if (sum == 0.0) {
        return std::numeric_limits<double>::infinity();
    }
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.samples.size()) / sum);
}

inline VornBitmapInfoHeader InfoHeader(int32_t width, int32_t height, uint16_t bits, uint32_t fourCc = 0) {
    VornBitmapInfoHeader info{};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = bits;
    info.biCompression = fourCc;
    return info;
}

inline constexpr uint32_t kSaveTwoFields = 0x00010000;
inline constexpr uint32_t kSaveBufferForm = 0x00020000;
// With two JPEG fields: the odd rows first.
inline constexpr uint32_t kSaveOddFieldFirst = 0x00080000;
inline constexpr uint32_t kLoadFirstFieldOnly = 0x80000000;

struct SavedStream {
    int32_t result = 0;
    std::vector<uint8_t> bytes;
};

// fltSaveBuffer into a buffer of `capacity` bytes; the bytes it reports.
inline SavedStream SaveRows(const std::vector<uint8_t>& rows, const VornBitmapInfoHeader& info, int32_t format,
                            int32_t quality, uint32_t flags = 0, uint32_t capacity = 0) {
    SavedStream saved;
    const uint32_t size = capacity != 0 ? capacity : static_cast<uint32_t>(rows.size() * 2 + 65536);
    saved.bytes.assign(size, 0);
    uint32_t outputSize = size;
    saved.result =
        fltSaveBuffer(rows.data(), &info, saved.bytes.data(), &outputSize, quality, flags, format, nullptr, 0);
    saved.bytes.resize(saved.result == kResultSuccess ? outputSize : 0);
    return saved;
}

// The description of a buffer-form stream as the saver writes it (its own
// prefix carries the option byte, the sampling and the quality).
inline BufferStreamHeader BufferDescription(int32_t width, int32_t height) {
    BufferStreamHeader description{};
    description.size = sizeof description;
    description.width = width;
    description.height = height;
    description.quality = 50;
    description.version = 0x20;
    return description;
}

struct LoadedPixels {
    int32_t result = 0;
    std::vector<uint8_t> rows;
};

// fltLoadBuffer into a buffer of |height| rows that starts filled with `fill`;
// a negative height asks for the rows bottom-up.
inline LoadedPixels LoadRows(const std::vector<uint8_t>& data, int32_t format, int32_t width, int32_t height,
                             int32_t bits, const BufferStreamHeader* description = nullptr, uint32_t flags = 0,
                             uint8_t fill = 0) {
    LoadedPixels loaded;
    const int32_t rows = height < 0 ? -height : height;
    loaded.rows.assign(static_cast<size_t>(LineBytes(width, bits)) * static_cast<size_t>(rows), fill);
    uint8_t empty = 0;
    loaded.result = fltLoadBuffer(data.empty() ? &empty : data.data(), static_cast<uint32_t>(data.size()),
                                  loaded.rows.empty() ? &empty : loaded.rows.data(), format, width, height, bits,
                                  description, flags);
    return loaded;
}

// Offsets of every start-of-image marker.
inline std::vector<size_t> StartsOfImage(const std::vector<uint8_t>& bytes) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8) {
            starts.push_back(i);
        }
    }
    return starts;
}

// The offset of the "AVI1" bytes at or after `from`, or the size when none.
inline size_t Avi1At(const std::vector<uint8_t>& bytes, size_t from = 0) {
    static const uint8_t kAvi1[] = {'A', 'V', 'I', '1'};
    const auto found =
        std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), std::begin(kAvi1), std::end(kAvi1));
    return static_cast<size_t>(found - bytes.begin());
}

inline uint32_t Be32At(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
           static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

}  // namespace vorn::test
