// The proprietary format stores its coded data scrambled with one fixed byte.
#pragma once

#include <cstdint>

namespace vorn {

inline constexpr uint8_t kScrambleMask = 0x5A;

// Scrambles (or restores: the mask is its own inverse) the bytes of a buffer
// covering stream offsets [offset, offset + count) that lie in the region
// [start, start + length); a length of 0xFFFFFFFF runs to the end.
void ScrambleRegion(uint8_t* bytes, uint32_t count, uint32_t offset, uint32_t start, uint32_t length);

}  // namespace vorn
