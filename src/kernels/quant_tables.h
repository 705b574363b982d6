// Tables derived from a quantisation table once, before the block loop.
#pragma once

#include <cstdint>

namespace vorn {

struct CodecContext;

// Zigzag index k of a coefficient block holds natural (row-major) position
// kZigzagOrder[k].
inline constexpr uint8_t kZigzagOrder[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// What the inverse DCT multiplies with, all in natural order.
// scaledMultiplier approximates 2^17 * q * a(v) * a(u) with a(0) = 1,
// a(k) = sqrt(2) cos(k pi / 16). The kernels whose dequantised values wrap
// at 16 bits may read it split as M = 32768 * wrapHigh + wrapLow, wrapLow
// below 32768: the low 16 bits of (c M + 16384) >> 15 are then those of
// c wrapHigh + ((c wrapLow + 16384) >> 15), two 16-bit multiplies.
// The kernels whose dequantised values saturate may take the wrapping form
// for a coefficient no larger in magnitude than its unsaturatedLimit (in
// zigzag order): its product then stays below 2^30, so the dequantised
// value fits 16 bits and wrapping and saturating agree.
struct DequantTable {
    uint32_t multiplier[64];
    uint32_t shift[64];
    uint32_t scaledMultiplier[64];
    int16_t wrapHigh[64];
    int16_t wrapLow[64];
    uint16_t unsaturatedLimit[64];
};

// Fills wrapHigh, wrapLow and unsaturatedLimit from scaledMultiplier.
void SplitScaledMultipliers(DequantTable* table);

// The same numbers as the table pool's directions.
enum QuantTableMode : int32_t {
    kQuantModeEncoder = 1,
    kQuantModeDecoder = 2
};

// Quantisers from here on would overflow the derivation; they are treated
// as the largest one that does not.
inline constexpr uint32_t kLargestQuantiser = 32767;

// `zigzagTable` is 64 uint32 quantisers in zigzag order. The decoder mode
// allocates a DequantTable, the encoder mode a ForwardQuantTable for the
// context's processor level, both with KernelAlloc into *outTable (the caller
// owns it and releases it with ReleaseQuantTable); unknown modes do nothing.
// 0, or kResultNoMemory with *outTable null. The signature is the table
// pool's builder, which hands in the stored table.
int32_t PrepareQuantTable(CodecContext* context, int32_t mode, const void* zigzagTable, void** outTable);

// Frees a derived quantisation table if present and clears the pointer.
void ReleaseQuantTable(void** table);

}  // namespace vorn
