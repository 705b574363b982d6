// The read-only default tables of each sampling layout: how many components
// it has and the quantisation, DC and AC table of each component.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

inline constexpr uint32_t kDcSpecSize = 33;
inline constexpr uint32_t kAcSpecSize = 272;

struct LayoutTables {
    uint32_t componentCount;
    // Base quantisation tables: 64 values in row-major order; null where the
    // layout has no such component.
    const uint8_t* quant[4];
    // Huffman specifications: 16 code-length counts, then the symbols.
    const uint8_t* dc[4];
    const uint8_t* ac[4];
};

extern const LayoutTables kLayoutTables[kLayoutCount];

extern const uint8_t kLuminanceQuantBase[64];
extern const uint8_t kChrominanceQuantBase[64];
extern const uint8_t kLuminanceDcSpec[kDcSpecSize];
extern const uint8_t kChrominanceDcSpec[kDcSpecSize];
extern const uint8_t kLuminanceAcSpec[kAcSpecSize];
extern const uint8_t kChrominanceAcSpec[kAcSpecSize];

}  // namespace vorn
