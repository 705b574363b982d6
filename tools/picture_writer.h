// Picture files written band by band as the rows come: PNG through
// libpng's row interface, the portable grey and colour maps (P5/P6) and
// Windows BMP. A writer holds nothing in proportion to the picture's
// height, except a BMP written to standard output, whose bottom-up rows
// cannot be sent before the last one has come.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "output_file.h"
#include "picture_format.h"

namespace vornimg {

class PictureWriter {
public:
    virtual ~PictureWriter() = default;

    // True when rows may come in any order and may come again, the last
    // rows given winning: a PGM/PPM or BMP file that seeks, or a picture
    // kept in memory. Otherwise every row comes once, top to bottom.
    virtual bool TakesRowsInAnyOrder() const = 0;

    // count rows from row first, stride bytes apart. 8-bit pictures give
    // their samples as bytes, colour in the order named; deep pictures
    // give theirs as words (PutDeepRows, stride counted in words). Each
    // returns an empty string, or why the rows could not be written.
    virtual std::string PutRows(int32_t first, int32_t count, const uint8_t* rows, size_t stride,
                                SampleOrder order) = 0;
    virtual std::string PutDeepRows(int32_t first, int32_t count, const uint16_t* rows, size_t stride) = 0;

    // After the last row; rows never given are zeros.
    virtual std::string Finish() = 0;
};

// Whether a picture of this kind can hold the shape: an empty string, or
// why not (BMP takes 8-bit samples only).
std::string CheckPictureShape(PictureKind kind, const PictureShape& shape);

// Writes the header of a picture of the given kind and shape into file and
// makes its writer. PNG is compressed for
// speed: the Up filter and run-length matching, which on photographs costs
// a ninth of libpng's default effort for files about the same size.
std::string StartPicture(PictureKind kind, const PictureShape& shape, OutputFile& file,
                         std::unique_ptr<PictureWriter>& writer);

}  // namespace vornimg
