// Whole pictures in memory, for the small ones vornimg keeps whole
// (thumbnails, stamps, video frames), read and written through the row
// readers and writers of picture_reader.h and picture_writer.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "picture_format.h"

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

// The writers return an empty string on success, else a message saying why
// the file could not be written. WritePictureAs writes the kind given (a
// path of "-" is standard output), WritePicture the kind the path's
// extension names.
std::string WritePictureAs(const std::string& path, PictureKind kind, const Image& image);
std::string WritePicture(const std::string& path, const Image& image);

// Fills the image from a PNG, binary PGM/PPM or BMP file (told apart by
// their first bytes; a path of "-" is standard input) as OpenPictureReader
// reads it, and returns an empty string on success, else a message saying
// why the file could not be read. The store grows with the rows read.
std::string ReadPicture(const std::string& path, Image& image);

class PictureReader;
// The same from a picture already open, whose shape the caller has seen.
std::string ReadPictureRows(PictureReader& reader, Image& image);

}  // namespace vornimg
