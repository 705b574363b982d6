// The whole-image coefficient store: 64 coefficients per block, every block
// of every MCU, MCUs in raster order. Progressive scans gather into it, the
// lossless transform keeps a stream's blocks in it, and the progressive
// encoder stages its coefficients there.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

// The contiguous store. Mode 2 (the decoder) clears it; mode 1 (the
// encoder) leaves it as allocated, since every block is written before it
// is read.
int32_t AllocateCoefficientStore(CodecContext* context, int32_t mode);

// Lays out the banded store of a progressive decode. With `wholeAtOnce` (a
// transform reads every block, reached by a scan or not) its one band is
// allocated and cleared now and is the contiguous store as well; otherwise
// each band is allocated when a scan first reaches it, and each row cleared.
int32_t PlanScanStore(CodecContext* context, bool wholeAtOnce);

// The blocks and masks of one MCU row of the banded store.
struct StoreRow {
    int16_t* blocks;
    uint64_t* masks;
};

// MCU row `row` of the banded store, its band allocated and the row (with
// the rows above it) cleared when first asked for; null blocks when the
// memory cannot be had or the row lies outside the image.
StoreRow ScanStoreRow(CodecContext* context, uint32_t row);

// Frees the store in whichever form it has.
void ReleaseCoefficientStore(CodecContext* context);

}  // namespace vorn
