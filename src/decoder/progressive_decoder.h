// Progressive decoding's block decoders: a block of a first scan (DC from its
// prediction, a band of AC coefficients with end-of-band runs) and a block of
// a refinement scan (the next bit of DC; correction bits and new
// coefficients of an AC band).
#pragma once

#include <cstdint>

#include "decoder/scan_bits.h"
#include "frame/codec_context.h"

namespace vorn {

// One block of a first scan (Ah = 0).
int32_t DecodeFirstBlock(CodecContext* context, int16_t* block, int32_t* dcPredictor, const uint32_t* dcTable,
                         const uint32_t* acTable);
// One block of a refinement scan (Ah != 0); the predictor and DC table are not used.
int32_t RefineBlock(CodecContext* context, int16_t* block, int32_t* dcPredictor, const uint32_t* dcTable,
                    const uint32_t* acTable);

namespace scan {

// The same on the reader's working copy, for a block of the store whose
// non-zero mask `nonZero` they keep in step with every value stored.
int32_t DecodeFirst(BlockBits& state, int16_t* block, uint64_t* nonZero, int32_t* dcPredictor,
                    const uint32_t* dcTable, const uint32_t* acTable);
int32_t Refine(BlockBits& state, int16_t* block, uint64_t* nonZero, const uint32_t* acTable);

}  // namespace scan

}  // namespace vorn
