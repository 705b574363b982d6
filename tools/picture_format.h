// What the picture readers and writers share: the kinds of picture file,
// the shape of a picture and the order of its colour samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vornimg {

enum class PictureKind { kUnknown, kPng, kPnm, kBmp };

// The kind named by the file's extension (case-insensitive): .png, .ppm,
// .pgm, .pnm, .bmp.
PictureKind PictureKindForPath(const std::string& path);

struct PictureShape {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;       // 1 grey, 3 colour
    int32_t bitsPerSample = 8;  // 8, or 12 / 16 for deep grey pictures

    bool Deep() const { return bitsPerSample > 8; }
    size_t SamplesPerRow() const { return static_cast<size_t>(width) * static_cast<size_t>(channels); }
};

// Colour rows as the file keeps them (red first) or as the filter and the
// imaging kernel keep them (blue first). Grey rows have one sample a pixel
// either way.
enum class SampleOrder { kRgb, kBgr };

// Exchanges the first and third sample of every pixel of a colour row.
void SwapRedAndBlue(const uint8_t* source, uint8_t* destination, size_t pixels);

// A sample of range [0, maximum] moved onto [0, target], rounded.
inline uint32_t Rescale(uint32_t value, uint32_t maximum, uint32_t target) {
    return (value * target + maximum / 2) / maximum;
}

inline uint32_t MaximumSample(int32_t bits) { return (1u << bits) - 1u; }

}  // namespace vornimg
