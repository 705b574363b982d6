// Lossless decoding: every sample is a Huffman-coded difference from a
// prediction made from its decoded neighbours; one image row is one unit.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"
#include "kernels/row_helpers.h"

namespace vorn {

// Decodes image row `row` (all of its columns, which the entropy data
// covers) and stores the columns of `visible` through rowPointers[0], which
// points at the visible left edge; an empty `visible` stores nothing. The
// rows above are kept in the context's two predictor rows, so the host rows
// are written only. A row that the data, the image or the scan ends inside
// has its visible columns past that point painted as lost. 0,
// kResultCorruptData or a code of the restart handling.
int32_t DecodeLosslessRow(CodecContext* context, uint32_t row, const PixelRect& visible,
                          uint8_t* const* rowPointers);

// The prediction of one sample from its left, upper and upper-left
// neighbours by predictor 1 to 7; other predictors predict 0. Modulo 2^16.
uint32_t PredictSample(uint32_t predictor, uint32_t left, uint32_t above, uint32_t aboveLeft);

// Stores one sample of `component` at column `column` of a host row in the
// layout of `pixelFormat` (8-bit grey, 16-bit little-endian grey, blue green
// red, or 12-bit samples packed two to three bytes).
void StoreSample(uint8_t* row, uint32_t column, uint32_t component, uint32_t sample, uint32_t pixelFormat);

}  // namespace vorn
