// The decoder's inverse DCT: dequantises, de-zigzags and transforms one 8 x 8
// block of coefficients into 64 KernelSamples, row-major. The four kernels
// share one flow graph and differ in word width and rounding; each result is
// fixed exactly. The plain kernels write 32-bit slots, the 16-bit ones 16-bit
// slots. None reads beyond its 64 coefficients or fails.
#pragma once

#include <cstdint>

#include "kernels/avx2_common.h"
#include "kernels/quant_tables.h"

namespace vorn {

// 8-bit precision, 32-bit arithmetic.
void InverseDctPlain(const int16_t* coefficients, int32_t* samples32, const DequantTable* table);
// 8-bit precision, 16-bit lanes; the dequantised values saturate.
void InverseDctMmx(const int16_t* coefficients, int16_t* samples16, const DequantTable* table);
// 8-bit precision, 16-bit lanes with the rounder multiply; the dequantised
// values wrap.
void InverseDctMmxExt(const int16_t* coefficients, int16_t* samples16, const DequantTable* table);
// 12-bit precision, 32-bit arithmetic.
void InverseDct12Plain(const int16_t* coefficients, int32_t* samples32, const DequantTable* table);

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__))
#define VORN_INVERSE_DCT_SSE2 1
// Vector twins of the 16-bit kernels with the same results; they may only run
// where ProcessorHasSse2().
void InverseDctMmxSse2(const int16_t* coefficients, int16_t* samples16, const DequantTable* table);
void InverseDctMmxExtSse2(const int16_t* coefficients, int16_t* samples16, const DequantTable* table);
#define VORN_INVERSE_DCT_AVX2 VORN_HAVE_AVX2_TWINS
#else
#define VORN_INVERSE_DCT_SSE2 0
#define VORN_INVERSE_DCT_AVX2 0
#endif

#if VORN_INVERSE_DCT_AVX2
// The same twins for AVX2, one block per call or two side by side, each with
// its own table; they may only run where ProcessorHasAvx2().
void InverseDctMmxAvx2(const int16_t* coefficients, int16_t* samples16, const DequantTable* table);
void InverseDctMmxExtAvx2(const int16_t* coefficients, int16_t* samples16, const DequantTable* table);
void InverseDctPairMmxAvx2(const int16_t* const coefficients[2], void* const samples[2],
                           const DequantTable* const tables[2]);
void InverseDctPairMmxExtAvx2(const int16_t* const coefficients[2], void* const samples[2],
                              const DequantTable* const tables[2]);
#endif

// One kernel behind a uniform signature: `samples` is the block's first slot,
// `slotBytes` wide (2 or 4).
using InverseDctFn = void (*)(const int16_t* coefficients, void* samples, const DequantTable* table);
// Two blocks at once, each with its own table, exactly as two calls of
// `transform` would do them; the blocks' areas do not overlap.
using InverseDctPairFn = void (*)(const int16_t* const coefficients[2], void* const samples[2],
                                  const DequantTable* const tables[2]);
// `transformPair` is null where the kernel has no paired form.
struct InverseDctKernel {
    InverseDctFn transform;
    InverseDctPairFn transformPair;
    uint32_t slotBytes;
};

// The kernel for a processor level and sample precision: precision 12 takes
// the 12-bit kernel at every level; otherwise level 2, 1 and 0 take the
// extended 16-bit, the 16-bit and the plain kernel. The widest vector twins
// the processor runs stand in for the 16-bit kernels; only the AVX2 ones come
// with a paired form.
InverseDctKernel SelectInverseDct(uint32_t processorLevel, uint32_t samplePrecision);

// Converts `count` samples in place between slot widths when the kernels of
// a pair disagree: widening sign-extends, narrowing keeps the low 16 bits.
void WidenSampleSlots(void* samples, uint32_t count);
void NarrowSampleSlots(void* samples, uint32_t count);

}  // namespace vorn
