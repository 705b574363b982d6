// Choosing the decoder's colour kernel once per image or scan, and matching
// the sample slot width between the inverse DCT and the colour kernel.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"
#include "kernels/colour_decode.h"

namespace vorn {

// A colour kernel and the width of the sample slots it reads (2 or 4 bytes).
// `convert` is null for the layouts that have no colour kernel.
struct ColourKernelChoice {
    ColourKernel convert;
    uint32_t slotBytes;
};

// Whether the 16-bit kernels may serve the image: a nonzero processor level
// and either an 8-bit grey layout written as grey bytes, or one of the three
// standard YCbCr layouts written as 24- or 32-bit pixels in the usual order
// without the colour library.
bool FastPathAllowed(CodecContext* context);

// The colour kernel for the context's layout, flags, precision, pixel format
// and current scan; `fastPath` is FastPathAllowed's verdict. Where the
// processor runs them, the vector twins stand in for the 16-bit kernels.
ColourKernelChoice SelectColourKernel(CodecContext* context, bool fastPath);

// The kernel that converts two grey MCUs side by side in one call
// (DecodeGreyPairMmx or its twin) where SelectColourKernel chooses the fast
// grey kernel; null otherwise.
ColourKernel SelectGreyPairKernel(CodecContext* context, bool fastPath);

// Converts the whole MCU in the sample area (64 samples per block of the
// MCU) from the slot width the inverse DCT wrote to the one the colour
// kernel reads; nothing happens when they agree.
void AdaptSampleSlots(CodecContext* context, uint32_t producedSlotBytes, uint32_t consumedSlotBytes);

}  // namespace vorn
