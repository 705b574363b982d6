// Progressive decoding: the scans of a progressive stream gathered into the
// whole-image coefficient store, and the record of how far each coefficient
// has been sent, from which the pipeline decides when rows can be shown.
#pragma once

#include <cstdint>

#include "decoder/decode_pipeline.h"
#include "frame/codec_context.h"

namespace vorn {

// Gathers the current scan's units of one MCU row into the coefficient store
// at coefficientCursor and advances the cursor past the row. When the pass
// delivers, the row is then turned into pixels (OutputProgressiveRow).
int32_t GatherScanRow(CodecContext* context, const McuRowSpan& span);

// One block of a first scan (Ah = 0).
int32_t DecodeFirstBlock(CodecContext* context, int16_t* block, int32_t* dcPredictor, const uint32_t* dcTable,
                         const uint32_t* acTable);
// One block of a refinement scan (Ah != 0); the predictor and DC table are not used.
int32_t RefineBlock(CodecContext* context, int16_t* block, int32_t* dcPredictor, const uint32_t* dcTable,
                    const uint32_t* acTable);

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

namespace internal {

// Test only: while held, the block decoders leave every refill to the
// careful reader instead of loading plain bytes several at a time.
void HoldBackFastBitReading(bool held);

}  // namespace internal

}  // namespace vorn
