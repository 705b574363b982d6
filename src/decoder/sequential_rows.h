// The sequential MCU loop: the MCUs of one row entropy-decoded several at a
// time, then transformed and converted into the host rows, or (for a
// transform, which keeps the coefficients) decoded straight into the
// coefficient store.
#pragma once

#include <cstdint>

#include "decoder/mcu_row.h"
#include "frame/codec_context.h"

namespace vorn {

// Decodes the MCUs of one row from Kernels(context).mcuColumn on; the row
// table is the one DecodeBand was given.
int32_t DecodeMcuRow(CodecContext* context, uint8_t* const* rowTable, const McuRowSpan& span);

// A sequential MCU row decoded straight into the coefficient store, each
// block at its MCU's place in the image and its own place in the MCU.
int32_t DecodeMcuRowToStore(CodecContext* context, const McuRowSpan& span);

}  // namespace vorn
