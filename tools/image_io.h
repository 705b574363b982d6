// Decoded images in memory and the picture files vornimg reads and writes:
// PNG, the portable grey and colour maps (PGM/PPM) and Windows BMP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornimg {

// Samples row by row, channels interleaved in red, green, blue order. Images
// of more than 8 bits per sample keep each sample in a uint16_t; 8-bit
// images keep one byte per sample.
struct Image {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;       // 1 grey, 3 colour
    int32_t bitsPerSample = 8;  // 8, or 12 / 16 for deep grey images
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> words;

    bool Deep() const { return bitsPerSample > 8; }
    size_t SamplesPerRow() const { return static_cast<size_t>(width) * static_cast<size_t>(channels); }
    // Sizes the sample store for the image's dimensions, all samples 0.
    void Allocate();
};

enum class PictureKind { kUnknown, kPng, kPnm, kBmp };

// The kind named by the file's extension (case-insensitive): .png, .ppm,
// .pgm, .pnm, .bmp.
PictureKind PictureKindForPath(const std::string& path);

// The writers return an empty string on success, else a message saying why
// the file could not be written. WritePictureAs writes the kind given (a
// path of "-" is standard output), WritePicture the kind the path's
// extension names.
std::string WritePictureAs(const std::string& path, PictureKind kind, const Image& image);
std::string WritePicture(const std::string& path, const Image& image);

// Fills the image from a PNG, binary PGM/PPM or BMP file (told apart by
// their first bytes; a path of "-" is standard input) and returns an empty
// string on success, else a message saying why the file could not be read.
// Grey and colour come back as 1 and 3 channels (palettes expanded, alpha
// dropped); deep grey keeps 12 bits when the file says so (a PGM maximum of
// 4095, a PNG sBIT of 12), otherwise 16. Deep colour comes down to 8 bits,
// all the filter saves.
std::string ReadPicture(const std::string& path, Image& image);

// A 12-bit sample spread over the 16-bit range, rounded.
uint16_t ScaleTwelveToSixteen(uint16_t value);

}  // namespace vornimg
