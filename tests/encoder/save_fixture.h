// Host bitmaps made with our kernel layer, conversion callbacks that copy
// their rows as a host would, and save requests around them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "vornflt/kernel.h"
#include "vornflt/records.h"
#include "vornflt/result_codes.h"
#include "vornflt/vornflt.h"

namespace vorn::test {

// Samples row by row from the top; colour as red, green, blue.
struct TestImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 1;
    std::vector<uint8_t> samples;

    uint8_t At(int32_t x, int32_t y, int32_t c) const {
        return samples[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                           static_cast<size_t>(channels) +
                       static_cast<size_t>(c)];
    }
};

// Smooth ramps in different directions per channel, with a bright square so
// that the top and the bottom of the image differ.
inline TestImage MakeTestImage(int32_t width, int32_t height, int32_t channels) {
    TestImage image{width, height, channels, {}};
    image.samples.resize(static_cast<size_t>(width) * height * channels);
    size_t i = 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const bool square = x < width / 3 && y < height / 3;
            for (int32_t c = 0; c < channels; ++c) {
                const int32_t ramp = c == 0   ? 255 * x / std::max(width, 2) + 40 * y / std::max(height, 2)
                                     : c == 1 ? 255 * y / std::max(height, 2)
                                              : 255 - 200 * (x + y) / std::max(width + height, 2);
                image.samples[i++] = static_cast<uint8_t>(square ? 240 - 30 * c : std::clamp(ramp, 0, 255) / 2 + 20);
            }
        }
    }
    return image;
}

// A kernel bitmap holding an image: 8-bit with a grey palette or 24-bit in
// blue, green, red order; bottom-up bitmaps store the top row last.
class HostImage {
public:
    HostImage(const TestImage& image, int32_t orientation) {
        const int32_t bits = image.channels == 1 ? 8 : 24;
        EXPECT_EQ(
            KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, image.width, image.height, bits, 1, 0, 1, 0, 0),
            kKernelOk);
        bitmap_.orientation = orientation;
        bitmap_.xResolution = 96;
        bitmap_.yResolution = 96;
        if (bits == 8) {
            std::vector<uint8_t> palette(1024);
            for (int32_t v = 0; v < 256; ++v) {
                palette[4 * v] = palette[4 * v + 1] = palette[4 * v + 2] = static_cast<uint8_t>(v);
            }
            KernelBitmapSetPalette(&bitmap_, 0, 256, palette.data());
            bitmap_.colourCount = 256;
        }
        std::vector<uint8_t> row(static_cast<size_t>(bitmap_.bytesPerLine));
        for (int32_t y = 0; y < image.height; ++y) {
            for (int32_t x = 0; x < image.width; ++x) {
                for (int32_t c = 0; c < image.channels; ++c) {
                    // Stored colour order is blue, green, red.
                    const int32_t stored = image.channels == 1 ? 0 : 2 - c;
                    row[static_cast<size_t>(x) * image.channels + stored] = image.At(x, y, c);
                }
            }
            const int32_t stored = orientation == 4 ? image.height - 1 - y : y;
            KernelBitmapPutRows(&bitmap_, row.data(), stored, bitmap_.bytesPerLine);
        }
    }
    HostImage(const HostImage&) = delete;
    HostImage& operator=(const HostImage&) = delete;
    ~HostImage() { KernelBitmapFree(&bitmap_, 1); }

    HostBitmap* get() { return &bitmap_; }

private:
    HostBitmap bitmap_{};
};

// What the host saw of the conversion, and how it is to answer.
struct ConversionLog {
    int32_t starts = 0;
    int32_t ends = 0;
    int32_t startAnswer = 1;
    // The read of this row (counted from 0 in call order) answers failAnswer.
    int32_t failAtRead = -1;
    int32_t failAnswer = 0;
    uint32_t startFlags = 0;
    std::vector<int32_t> rowsAsked;
    bool endHandleMatched = false;
    // Handles open during the conversion, to see that the output exists by then.
    uint32_t handlesAtFirstRead = 0;
};

constexpr uintptr_t kConversionHandle = 0x5A5A;

inline int32_t VORN_CALL StartCopy(HostBitmap* bitmap, HostBitmap* layout, int32_t, uint32_t* flags, int32_t, int32_t,
                                   uintptr_t word1, uintptr_t, uintptr_t* handle) {
    auto* log = reinterpret_cast<ConversionLog*>(word1);
    ++log->starts;
    log->startFlags = *flags;
    *layout = *bitmap;
    *handle = kConversionHandle;
    return log->startAnswer;
}

// Rows go out as stored, or red first when the filter asks for the
// alternative colour order.
inline int32_t VORN_CALL ReadCopy(HostBitmap* bitmap, HostBitmap* layout, uint8_t* destination, int32_t row, int32_t,
                                  uint32_t flags, uintptr_t word1, uintptr_t, uintptr_t handle) {
    auto* log = reinterpret_cast<ConversionLog*>(word1);
    if (log->rowsAsked.empty()) {
        log->handlesAtFirstRead = KernelTestOpenHandles();
    }
    const auto read = static_cast<int32_t>(log->rowsAsked.size());
    log->rowsAsked.push_back(row);
    if (read == log->failAtRead || handle != kConversionHandle) {
        return log->failAnswer;
    }
    if (KernelBitmapGetRows(bitmap, destination, row, layout->bytesPerLine) != 1) {
        return kResultReadFailed;
    }
    if ((flags & kRequestAlternativeOrder) != 0) {
        KernelConvertRow(destination, bitmap->width, 24, 24, 1, 5, 0, 0);
    }
    return 1;
}

// The end callback records into the log that the request's second word names.
inline ConversionLog*& EndLog() {
    static ConversionLog* log = nullptr;
    return log;
}

inline int32_t VORN_CALL EndLogged(HostBitmap*, HostBitmap*, uint32_t*, int32_t, uintptr_t* handle) {
    if (EndLog() != nullptr) {
        ++EndLog()->ends;
        EndLog()->endHandleMatched = *handle == kConversionHandle;
    }
    return 1;
}

// A request for one bitmap with the copying callbacks; the request record is
// large, so it lives on the heap.
struct SaveCall {
    SaveRequest request{};
    ConversionLog log;
    std::string path;

    SaveCall(const std::string& file, HostBitmap* bitmap, int32_t bits, int32_t format, int32_t quality) : path(file) {
        request.fileName = path.c_str();
        request.bitmap = bitmap;
        request.bitsPerPixel = bits;
        request.format = format;
        request.quality = quality;
        request.conversionWord1 = reinterpret_cast<uintptr_t>(&log);
        request.startConversion = StartCopy;
        request.readRow = ReadCopy;
        request.endConversion = EndLogged;
    }

    int32_t Run() {
        EndLog() = &log;
        const int32_t result = fltSave(&request);
        EndLog() = nullptr;
        return result;
    }
};

}  // namespace vorn::test
