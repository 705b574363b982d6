// Lossless encoding: every sample is coded as the Huffman-coded difference
// from its left neighbour (point transform 0); one image row is one unit.
#pragma once

#include <cstdint>

#include "decoder/table_pool.h"
#include "frame/codec_context.h"

namespace vorn {

// Where the first sample of the previous row of each component is kept,
// beside the left-neighbour predictors: the prediction for the first sample
// of the next row. Resetting the predictors (start of a strip, restart
// marker) resets these too, so such a row starts from the default value.
inline constexpr uint32_t kFirstSamplePredictors = 4;

// The predictor row of the single-component path: one 32-bit entry per
// column of the image.
int32_t AllocateLosslessRows(CodecContext* context);

// One image row: `pixels` columns through rowPointers[0] in the layout of
// the stream (8-bit grey, 12-bit grey packed two samples to three bytes,
// 16-bit little-endian grey, or three colour components stored last first).
// 0, kResultBadLayout or a code of the bit writer.
int32_t EncodeLosslessRow(CodecContext* context, uint32_t pixels, uint32_t rows, uint8_t* const* rowPointers);

// Writes one sample as its difference from *predictor, which becomes the sample.
int32_t EncodeDifference(CodecContext* context, uint32_t sample, int32_t* predictor, const HuffmanCode* dcTable);

// Writes `count` differences (signed, taken modulo 2^16) through the code list.
int32_t EncodeDifferenceRun(CodecContext* context, const int32_t* differences, const HuffmanCode* dcTable,
                            uint32_t count);

}  // namespace vorn
