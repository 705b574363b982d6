// The scan gatherer: the units of the current scan that lie in one MCU row
// decoded into the coefficient store, a whole row at a time across the image.
#pragma once

#include <cstdint>

#include "decoder/mcu_row.h"
#include "frame/codec_context.h"

namespace vorn {

// Gathers the current scan's units of one MCU row into the coefficient store
// and leaves coefficientCursor past the row.
int32_t GatherScanRow(CodecContext* context, const McuRowSpan& span);

}  // namespace vorn
