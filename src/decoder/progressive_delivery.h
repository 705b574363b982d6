// The delivery of a progressive stream's rows: each MCU row of a scan
// gathered into the coefficient store and shown when the pass delivers, the
// output pass after the last scan, and what follows the end of a pass.
#pragma once

#include <cstdint>

#include "decoder/mcu_row.h"
#include "frame/codec_context.h"

namespace vorn {

// An MCU row of a progressive stream: gathered from the current scan (and
// shown when the pass delivers), or in the output pass made from the store.
int32_t DeliverProgressiveRow(CodecContext* context, const McuRowSpan& span);

// The output pass has made the last row that the data reached.
bool OutputReachedDataEnd(CodecContext* context);

// The gathering pass over a scan has ended: the next scan, the output pass or
// the end of the image follows. `rect` is made empty when the call that
// ended the pass has nothing to report.
void FinishScanPass(CodecContext* context, PixelRect* rect);

}  // namespace vorn
