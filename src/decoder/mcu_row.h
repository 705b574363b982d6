// One MCU row of a band as the pipeline hands it to a row decoder, and the
// small tests on frames and rectangles that the pipeline's files share.
#pragma once

#include <algorithm>
#include <cstdint>

#include "frame/codec_context.h"
#include "kernels/row_helpers.h"

namespace vorn {

// One MCU row of a band: its top row, the band's left edge, the MCUs across it
// inside the image, and the part of it that the region shows (empty when none).
struct McuRowSpan {
    uint32_t top;
    uint32_t left;
    uint32_t mcuCount;
    PixelRect visible;
};

inline constexpr PixelRect kEmptyRect = {0, 0, 0, 0};

inline bool HasFlag(const FrameFields& frame, uint32_t flag) { return (frame.flags & flag) != 0; }
inline bool IsProgressive(const FrameFields& frame) { return HasFlag(frame, kFlagProgressive); }
inline bool IsLossless(const FrameFields& frame) { return HasFlag(frame, kFlagLossless); }
inline bool IsEmpty(const PixelRect& rect) { return rect.left >= rect.right || rect.top >= rect.bottom; }

inline int32_t ClampToInt(uint32_t value) { return static_cast<int32_t>(std::min<uint32_t>(value, kWholeImage)); }

}  // namespace vorn
