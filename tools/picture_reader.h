// Picture files read row by row as they are asked for: binary PGM/PPM and
// BMP straight from the file (any row of a file that seeks; a bottom-up BMP
// on a pipe is taken into memory first), PNG through libpng's row interface
// (rows in order; an interlaced PNG, whose passes revisit every row, is
// read whole). Nothing is allocated in proportion to the size a header
// claims before the file shows it holds that much.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "picture_format.h"

namespace vornimg {

class PictureReader {
public:
    virtual ~PictureReader() = default;

    // Grey and colour come as 1 and 3 channels (palettes expanded, alpha
    // dropped); deep grey keeps 12 bits when the file says so (a PGM maximum
    // of 4095, a PNG sBIT of 12), otherwise 16. Deep colour comes down to 8
    // bits, all the filter saves.
    const PictureShape& shape() const { return shape_; }

    // Row y (0 the top): 8-bit samples, colour in the order asked for, or
    // the samples of a deep picture as words. Rows of a PNG file and of a
    // pipe come in order, a row passed over being read and dropped. Each
    // returns an empty string, or why the row could not be read.
    virtual std::string ReadRow(int32_t y, uint8_t* destination, SampleOrder order) = 0;
    virtual std::string ReadDeepRow(int32_t y, uint16_t* destination) = 0;

protected:
    PictureShape shape_;
};

// Opens a PNG, binary PGM/PPM or BMP file, told apart by its first bytes
// ("-" is standard input). With eightBit, deep grey comes down to 8 bits
// too. Returns an empty string, or why the file cannot be read as a
// picture (naming it).
std::string OpenPictureReader(const std::string& path, bool eightBit, std::unique_ptr<PictureReader>& reader);

}  // namespace vornimg
