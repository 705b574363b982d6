// The frame's sampling layout and MCU: the layout entry its factors match (or
// a free slot built for them), the output pixel format, and the geometry the
// kernels work with.
#pragma once

#include <algorithm>
#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

// Layout slots that the decoder fills for sampling factors no table entry has.
enum FreeLayoutSlot : uint32_t {
    kFreeSlotThree = 6,
    kFreeSlotFour = 7,
    kFreeSlotLibrary = 13
};

// The most blocks an MCU may hold.
inline constexpr uint32_t kMaxBlocksPerMcu = 64;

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

// The frame's components that the kernels convert: 1 to 4.
inline uint32_t ComponentsInUse(const FrameFields& frame) {
    constexpr int32_t kMostComponents = 4;
    return static_cast<uint32_t>(std::clamp<int32_t>(frame.componentCount, 1, kMostComponents));
}

// Decoder mode completes the pixel format and picks the layout; the encoder's
// mode belongs to the encoder set-up.
int32_t MatchSamplingLayout(CodecContext* context, int32_t mode, SamplingMatch* match);
// The frame's own match in decoder mode, written back into the frame.
int32_t MatchIntoContext(CodecContext* context);
int32_t MeasureMcu(CodecContext* context);
int32_t SetKernelGeometry(CodecContext* context, int32_t mode);

}  // namespace vorn
