// The decode pipeline: starts a decode from the stream's headers and then
// turns it into host pixel rows one band at a time.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"
#include "kernels/row_helpers.h"

namespace vorn {

enum MatchMode : int32_t { kMatchEncoder = 1, kMatchDecoder = 2 };

// Layout slots that the decoder fills for sampling factors no table entry has.
enum FreeLayoutSlot : uint32_t {
    kFreeSlotThree = 6,
    kFreeSlotFour = 7,
    kFreeSlotLibrary = 13
};

// The sampling description a layout is matched from, and what the match gives.
struct SamplingMatch {
    uint32_t colourModel;
    uint32_t precisions[8];
    uint32_t layout;
    uint32_t hFactors[4];
    uint32_t vFactors[4];
    uint32_t pixelFormat;
    uint32_t componentCount;
    uint32_t flags;
};

// One MCU row of a band: its top row, the band's left edge, the MCUs across it
// inside the image, and the part of it that the region shows (empty when none).
struct McuRowSpan {
    uint32_t top;
    uint32_t left;
    uint32_t mcuCount;
    PixelRect visible;
};

int32_t StartDecoder(CodecContext* context);
// rowPointers holds one pointer per image row. On return rect holds the
// pixels written; left >= right means nothing more will come. -806: a
// sequential stream needs its damaged interval repaired before the call
// with `resume`; a progressive one has stepped over it and painted its
// MCUs as lost, and goes on with the next call.
int32_t DecodeBand(CodecContext* context, uint8_t* const* rowPointers, PixelRect* rect, int32_t resume);

// Decoder mode completes the pixel format and picks the layout; the encoder's
// mode belongs to the encoder set-up.
int32_t MatchSamplingLayout(CodecContext* context, int32_t mode, SamplingMatch* match);
int32_t MeasureMcu(CodecContext* context);
int32_t SetKernelGeometry(CodecContext* context, int32_t mode);
int32_t AllocateCoefficientStore(CodecContext* context, int32_t mode);
// Decodes the MCUs of one row from Kernels(context).mcuColumn on; the row
// table is the one DecodeBand was given.
int32_t DecodeMcuRow(CodecContext* context, uint8_t* const* rowTable, const McuRowSpan& span);

// Turns the MCU row of the coefficient store at `cursor` into pixels: the
// MCUs that the span's visible part meets are dequantised, transformed and
// converted into the pipeline's row pointers.
int32_t OutputProgressiveRow(CodecContext* context, const McuRowSpan& span, const int16_t* cursor);

// Frees the coefficient store, the predictor rows, the MCU buffer and the
// strip lists.
void ReleaseDecoderBuffers(CodecContext* context);

}  // namespace vorn
