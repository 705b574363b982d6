// The encoder's forward DCT: transforms one 8 x 8 block of encoder samples
// (128 * (value - 128) for 8-bit data, 8 * (value - 2048) for 12-bit data,
// row-major) and quantises the result straight into zigzag order. The three
// kernels are separable fixed-point DCTs, each with its own flow graph and
// rounding; every result is fixed exactly. The plain kernel works on 32-bit
// samples and coefficients, the two 16-bit kernels on 16-bit ones that wrap.
#pragma once

#include <cstdint>

#include "kernels/avx2_common.h"

namespace vorn {

// The quantisation multipliers of one stored table, with the scale factors
// that the transforms leave on each frequency folded in. The table is one
// kernel block starting at the record, so a plain KernelFree releases it.
struct ForwardQuantTable {
    // m << 16 | 16384 / m (0 for m = 0): natural order for the plain kernel,
    // transposed natural order (8 * column + row) for the 16-bit ones.
    uint32_t entry[64];
    // The multiplier m of every coefficient, in zigzag order, 32-byte aligned
    // for the 16-bit kernels' vector loads; it points into `storage`.
    uint16_t* zigzagMultiplier;
    uint16_t storage[64 + 16];
};

// Builds the table for 64 stored quantisers in zigzag order (each at least
// 1; a 0 is served as 1 rather than dividing by it). `processorLevel` chooses
// the order of `entry`. 0, or kResultNoMemory with *out null.
int32_t BuildForwardQuantTable(const uint32_t* zigzagTable, uint32_t processorLevel, ForwardQuantTable** out);

// Frees the table if present and clears the pointer.
void FreeForwardQuantTable(ForwardQuantTable** table);

// The 12-bit flag chooses the quantisation rounding of 12-bit data.
void ForwardDctPlain(const int32_t* samples32, int32_t* coefficients32, const ForwardQuantTable* table,
                     bool twelveBit);
// The 16-bit kernels leave the unquantised transform values, natural order,
// in their input block.
void ForwardDctMmx(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table, bool twelveBit);
void ForwardDctMmxExt(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                      bool twelveBit);

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__))
#define VORN_FORWARD_DCT_SSE2 1
// Vector twins of the 16-bit kernels with the same results, the block left
// behind included; they may only run where ProcessorHasSse2().
void ForwardDctMmxSse2(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                       bool twelveBit);
void ForwardDctMmxExtSse2(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                          bool twelveBit);
#define VORN_FORWARD_DCT_AVX2 VORN_HAVE_AVX2_TWINS
#else
#define VORN_FORWARD_DCT_SSE2 0
#define VORN_FORWARD_DCT_AVX2 0
#endif

#if VORN_FORWARD_DCT_AVX2
// The same twins for AVX2, one block per call or two side by side, each
// with its own table; they may only run where ProcessorHasAvx2().
void ForwardDctMmxAvx2(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                       bool twelveBit);
void ForwardDctMmxExtAvx2(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                          bool twelveBit);
void ForwardDctMmxPairAvx2(int16_t* const samples16[2], int16_t* const coefficients16[2],
                           const ForwardQuantTable* const tables[2], bool twelveBit);
void ForwardDctMmxExtPairAvx2(int16_t* const samples16[2], int16_t* const coefficients16[2],
                              const ForwardQuantTable* const tables[2], bool twelveBit);
#endif

// One kernel behind a uniform signature: samples and coefficients are
// `slotBytes` wide (2 or 4).
using ForwardDctFn = void (*)(void* samples, void* coefficients, const ForwardQuantTable* table, bool twelveBit);
// Two blocks at once, each with its own table, exactly as two calls of
// `transform` would do them; the four areas do not overlap.
using ForwardDctPairFn = void (*)(void* const samples[2], void* const coefficients[2],
                                  const ForwardQuantTable* const tables[2], bool twelveBit);
// `transformPair` is null where the kernel has no paired form.
struct ForwardDctKernel {
    ForwardDctFn transform;
    ForwardDctPairFn transformPair;
    uint32_t slotBytes;
};

// Level 2, 1 and 0 take the extended 16-bit, the 16-bit and the plain
// kernel; the widest vector twins the processor runs stand in for the 16-bit
// kernels.
ForwardDctKernel SelectForwardDct(uint32_t processorLevel);

}  // namespace vorn
