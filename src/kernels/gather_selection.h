// Choosing the encoder's gather kernel once per image or scan, and matching
// the sample slot width between the gather kernel and the forward DCT.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"
#include "kernels/colour_encode.h"

namespace vorn {

// A gather kernel, the width of the sample slots it writes (2 or 4 bytes),
// and whether the MCU must be narrowed to 16-bit slots before the forward
// DCT: a plain kernel at a nonzero processor level. `gather` is null for the
// layouts that have no gather kernel.
struct GatherKernelChoice {
    GatherKernel gather;
    uint32_t slotBytes;
    bool narrowSlots;
};

// The gather kernel for the context's layout, colour model, flags, pixel
// format and processor level. Where the processor runs them, the vector
// twins stand in for the 16-bit kernels.
GatherKernelChoice SelectGatherKernel(CodecContext* context);

// Narrows the whole MCU in the sample area (64 samples per block of the MCU)
// to 16-bit slots when the choice asks for it; otherwise nothing happens.
void AdaptGatheredSlots(CodecContext* context, const GatherKernelChoice& choice);

}  // namespace vorn
