// The decode pipeline: a decode started from the stream's headers, then
// turned into host pixel rows one band at a time.
#pragma once

#include <cstdint>

#include "decoder/coefficient_store.h"
#include "decoder/decode_start.h"
#include "frame/codec_context.h"
#include "kernels/row_helpers.h"

namespace vorn {

// rowPointers holds one pointer per image row. On return rect holds the
// pixels written; left >= right means nothing more will come. -806: a
// sequential stream needs its damaged interval repaired before the call
// with `resume`; a progressive one has stepped over it and painted its
// MCUs as lost, and goes on with the next call.
int32_t DecodeBand(CodecContext* context, uint8_t* const* rowPointers, PixelRect* rect, int32_t resume);

}  // namespace vorn
