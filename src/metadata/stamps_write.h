// Stamp writing: the raw stamp block that a JFXX segment carries, made
// from a host bitmap. The save path makes its thumbnail blocks (the JFXX
// segment of a JFIF file, the stamp of a proprietary file) with it too.
#pragma once

#include <cstdint>

#include "vornflt/records.h"

namespace vorn {

// The largest side a raw stamp block describes (its sizes are one byte).
inline constexpr int32_t kLargestRawStampSide = 255;

// The stamp as a raw block in a new first-pool block (KernelFree): width,
// height and bits per pixel in a byte each, for 8 bits a 768-byte red,
// green, blue palette, then the rows top to bottom, 24-bit pixels red
// first. A bitmap that the block cannot describe (not 8 or 24 bits, a side
// of 0 or above 255, no pixels) gives no block and length 0. 0, -1, -9 (the
// bitmap's rows or palette cannot be read).
int32_t MakeRawStampBlock(HostBitmap* stamp, uint8_t** block, uint32_t* length);

}  // namespace vorn
