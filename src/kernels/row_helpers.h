// Finishing the decoder's output rows: painting MCUs lost to damaged data
// with a black-and-white checkerboard, and averaging rows for images stored
// at half height.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"
#include "kernels/avx2_common.h"

namespace vorn {

// An output rectangle in image pixels, right and bottom exclusive.
struct PixelRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

enum LostMcuMode : int32_t {
    // Right after the decoder reported the loss.
    kLostMcusReported = 0,
    // At the start of an MCU row while lost MCUs are still pending.
    kLostMcusPending = 1
};

// Paints mcuCount MCUs from byteOffset in each of rows[0 .. rowCount): groups
// of four pixels alternate between 255 and 0 along a row, bands of four rows
// share a phase, and the rows after the last full band flip it row by row.
// Pixel formats other than 1, 2, 3 and 11 are left unpainted.
void FillLostMcus(CodecContext* context, uint8_t* const* rows, uint32_t byteOffset, uint32_t mcuCount,
                  uint32_t rowCount);

// Works out how many MCUs the damage cost and where they lie in the current
// MCU row, paints what falls into it in rows[region.top .. region.bottom) and
// carries the rest into pendingLostMcus. *rowFinished is 1 when the MCU row
// was painted to its end. Painting stops at the image's right edge. Returns 0.
int32_t AccountLostMcus(CodecContext* context, uint8_t* const* rows, const PixelRect& region, int32_t* rowFinished,
                        int32_t mode);

// destination[i] = (rowA[i] + rowB[i]) >> 1; the destination may be a source.
void AverageRowsPlain(uint8_t* destination, const uint8_t* rowA, const uint8_t* rowB, uint32_t count);
// Groups of eight bytes take (a >> 1) + (b >> 1), one less than the exact
// average when both are odd; the bytes after the last group are exact.
void AverageRowsMmx(uint8_t* destination, const uint8_t* rowA, const uint8_t* rowB, uint32_t count);

// The portable form of AverageRowsMmx and, on processors that run them, its
// vector twins with the same results.
void AverageRowsMmxPortable(uint8_t* destination, const uint8_t* rowA, const uint8_t* rowB, uint32_t count);
#if defined(__i386__) || defined(__x86_64__)
#define VORN_ROW_HELPERS_SSE2 1
void AverageRowsMmxSse2(uint8_t* destination, const uint8_t* rowA, const uint8_t* rowB, uint32_t count);
#define VORN_ROW_HELPERS_AVX2 VORN_HAVE_AVX2_TWINS
#else
#define VORN_ROW_HELPERS_SSE2 0
#define VORN_ROW_HELPERS_AVX2 0
#endif
#if VORN_ROW_HELPERS_AVX2
// The AVX2 twin; it may only run where ProcessorHasAvx2().
void AverageRowsMmxAvx2(uint8_t* destination, const uint8_t* rowA, const uint8_t* rowB, uint32_t count);
#endif

}  // namespace vorn
