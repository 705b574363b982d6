// The start of a decode: the stream's headers read by its container, the
// frame description checked and completed (sampling layout, tables, region,
// output pixel format), the tables, buffers and colour library prepared, and
// the context put into the decoding state.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

int32_t StartDecoder(CodecContext* context);

// Frees the coefficient store, the predictor rows, the MCU buffer and the
// strip lists.
void ReleaseDecoderBuffers(CodecContext* context);

}  // namespace vorn
