// The decoder's colour kernels: turn the sample blocks of one MCU into host
// pixel rows, upsampling chroma by replication. The plain kernels read
// 32-bit sample slots (their low 16 bits), the 16-bit kernels and
// DecodeDirect read 16-bit slots. Every result is fixed exactly, so each
// family reproduces bit for bit whatever form runs it.
#pragma once

#include <array>
#include <cstdint>

#include "frame/codec_context.h"

#if defined(__i386__) || defined(__x86_64__)
#include "kernels/avx2_common.h"
#endif

namespace vorn {

// `rows` holds one pointer per MCU row (mcuHeight of them); each receives
// mcuWidth pixels in the context's pixelFormat.
using ColourKernel = void (*)(CodecContext* context, uint8_t* const* rows);

// One entry of the chroma tables: the two terms of one chroma value.
struct ChromaTerms {
    int16_t first;
    int16_t second;
};
// Entry i stands for the chroma offset x = i (i < 512) or i - 1024, in
// quarter steps of an 8-bit level; the terms are in 64ths of a level with the
// rounding bias of the final shift built in. Cb gives (to blue, to green),
// Cr gives (to green, to red).
inline constexpr int kChromaTableSize = 1024;
extern const std::array<ChromaTerms, kChromaTableSize> kCbTerms;
extern const std::array<ChromaTerms, kChromaTableSize> kCrTerms;

void DecodeGreyPlain(CodecContext* context, uint8_t* const* rows);
void DecodeGreyMmx(CodecContext* context, uint8_t* const* rows);
// Two grey MCUs side by side, from sample blocks 0 and 1: each row gets what
// DecodeGreyMmx writes for block 0, then for block 1.
void DecodeGreyPairMmx(CodecContext* context, uint8_t* const* rows);
void DecodeGrey12(CodecContext* context, uint8_t* const* rows);
void DecodeYcc444Plain(CodecContext* context, uint8_t* const* rows);
void DecodeYcc444Mmx(CodecContext* context, uint8_t* const* rows);
void DecodeYcc422Plain(CodecContext* context, uint8_t* const* rows);
void DecodeYcc422Mmx(CodecContext* context, uint8_t* const* rows);
void DecodeYcc420Plain(CodecContext* context, uint8_t* const* rows);
void DecodeYcc420Mmx(CodecContext* context, uint8_t* const* rows);
void DecodeYccGeneric(CodecContext* context, uint8_t* const* rows);
void DecodeYccMatrix(CodecContext* context, uint8_t* const* rows);
void DecodeDirect(CodecContext* context, uint8_t* const* rows);
void DecodeViaLibrary3(CodecContext* context, uint8_t* const* rows);
void DecodeViaLibrary4(CodecContext* context, uint8_t* const* rows);

#if defined(__i386__) || defined(__x86_64__)
#define VORN_COLOUR_DECODE_SSE2 1
// Vector twins of the 16-bit kernels with the same results; they may only run
// where ProcessorHasSse2().
void DecodeGreyMmxSse2(CodecContext* context, uint8_t* const* rows);
void DecodeGreyPairMmxSse2(CodecContext* context, uint8_t* const* rows);
void DecodeYcc444MmxSse2(CodecContext* context, uint8_t* const* rows);
void DecodeYcc422MmxSse2(CodecContext* context, uint8_t* const* rows);
void DecodeYcc420MmxSse2(CodecContext* context, uint8_t* const* rows);
#define VORN_COLOUR_DECODE_AVX2 VORN_HAVE_AVX2_TWINS
#else
#define VORN_COLOUR_DECODE_SSE2 0
#define VORN_COLOUR_DECODE_AVX2 0
#endif

#if VORN_COLOUR_DECODE_AVX2
// The same twins for AVX2; they may only run where ProcessorHasAvx2().
void DecodeGreyMmxAvx2(CodecContext* context, uint8_t* const* rows);
void DecodeGreyPairMmxAvx2(CodecContext* context, uint8_t* const* rows);
void DecodeYcc444MmxAvx2(CodecContext* context, uint8_t* const* rows);
void DecodeYcc422MmxAvx2(CodecContext* context, uint8_t* const* rows);
void DecodeYcc420MmxAvx2(CodecContext* context, uint8_t* const* rows);
#endif

// The visible part [x0, x1) x [y0, y1) of an MCU, in pixels from its top-left corner.
struct McuRegion {
    uint32_t x0;
    uint32_t y0;
    uint32_t x1;
    uint32_t y1;
};

// Copies the region out of the context's mcuBuffer (rows mcuRowBytes apart):
// destination row i receives buffer row y0 + i, its first pixel at the start
// of the destination row.
void CopyMcuRegion(CodecContext* context, uint8_t* const* destinationRows, const McuRegion& region);

}  // namespace vorn
