// How far the scans of a progressive stream have sent each coefficient, and
// what follows from it: after which scans rows are delivered, and the
// bookkeeping of each pass over a scan.
#pragma once

#include "frame/codec_context.h"

namespace vorn {

// No coefficient has been sent yet.
void ClearCoefficientProgress(CodecContext* context);
// The current scan header has been read: its components' coefficients
// Ss to Se are now sent down to bit Al.
void RecordScanProgress(CodecContext* context);
// Every coefficient of every component has received its last bit.
bool CoefficientsComplete(CodecContext* context);
// Records the scan and decides whether rows are handed over after it.
void SettleScanDelivery(CodecContext* context);
// The bit reader has moved since the pass began.
bool PassMadeProgress(CodecContext* context);
// The pass decoded at least one unit.
bool PassGathered(CodecContext* context);
// The start of a pass over the current scan: no end-of-band run, the
// refinement masks of the scan's Al, the restart counters cleared.
void BeginScanPass(CodecContext* context);

}  // namespace vorn
