// The encoder's gather kernels: turn one MCU of host pixel rows into the
// sample blocks of the MCU in the encoder's scale (128 * (value - 128) for
// 8-bit data, 8 * (value - 2048) for 12-bit data), converting BGR to YCbCr
// and averaging chroma down to the MCU's sampling; luma is never filtered.
// Blocks follow the standard order (grey: one; 4:4:4: Y, Cb, Cr; 4:2:2:
// Y left, Y right, Cb, Cr; 4:2:0: four Y in reading order, Cb, Cr). Plain
// kernels write 32-bit sample slots, the 16-bit ("Mmx") kernels 16-bit ones.
// Every result is fixed exactly, so each family reproduces bit for bit
// whatever form runs it.
#pragma once

#include <array>
#include <cstdint>

#include "frame/codec_context.h"
#include "kernels/avx2_common.h"

namespace vorn {

// `rows` holds one pointer per MCU row (mcuHeight of them), each at the
// MCU's first pixel in the context's pixelFormat; `samples` is the first
// slot of the MCU's blocks. Only the library kernels write to the rows.
using GatherKernel = void (*)(CodecContext* context, uint8_t* const* rows, void* samples);

// The share of one byte value in Y, Cb and Cr, in the encoder's scale.
struct YccParts {
    int16_t y;
    int16_t cb;
    int16_t cr;
    int16_t zero;
};
extern const std::array<YccParts, 256> BtoYCbCr;
extern const std::array<YccParts, 256> GtoYCbCr;
extern const std::array<YccParts, 256> RtoYCbCr;

// Grey, 8 x 8. The plain kernel takes grey bytes or the Y of 5-5-5, 24- and
// 32-bit pixels; the 16-bit one grey bytes only.
void GatherGreyPlain(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherGreyMmx(CodecContext* context, uint8_t* const* rows, void* samples);
// 12-bit grey packed two pixels in three bytes, 8 x 8, 32-bit slots.
void GatherGrey12(CodecContext* context, uint8_t* const* rows, void* samples);

// The table kernels take grey bytes (as equal blue, green and red), 5-5-5,
// 24- and 32-bit pixels; the 16-bit kernels 24- and 32-bit pixels.
void GatherYcc444Plain(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherYcc444Mmx(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherYcc422Plain(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherYcc422Mmx(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherYcc420Plain(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherYcc420Mmx(CodecContext* context, uint8_t* const* rows, void* samples);

// Rows in the host's alternative byte order, through a fixed matrix;
// 24-bit pixels, 32-bit slots.
void GatherMatrix444(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherMatrix422(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherMatrix420(CodecContext* context, uint8_t* const* rows, void* samples);

// Converts every MCU row in place through the context's open colour-library
// conversion, then takes the three bytes of each pixel as Y, Cb, Cr; 32-bit slots.
void GatherViaLibrary444(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherViaLibrary422(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherViaLibrary420(CodecContext* context, uint8_t* const* rows, void* samples);

// Packed 4:2:2 YUV in the byte order of kernelColourModel (9: Y0 U Y1 V,
// 10: U Y0 V Y1), taken as it is; 32-bit slots, or 16-bit for the Mmx members.
void GatherPackedYuv444(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherPackedYuv422(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherPackedYuv420(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherPackedYuv444Mmx(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherPackedYuv422Mmx(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherPackedYuv420Mmx(CodecContext* context, uint8_t* const* rows, void* samples);

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__))
#define VORN_COLOUR_ENCODE_SSE2 1
// Vector twins of the 16-bit kernels with the same results; they may only run
// where ProcessorHasSse2().
void GatherGreyMmxSse2(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherYcc444MmxSse2(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherYcc422MmxSse2(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherYcc420MmxSse2(CodecContext* context, uint8_t* const* rows, void* samples);
#define VORN_COLOUR_ENCODE_AVX2 VORN_HAVE_AVX2_TWINS
#else
#define VORN_COLOUR_ENCODE_SSE2 0
#define VORN_COLOUR_ENCODE_AVX2 0
#endif

#if VORN_COLOUR_ENCODE_AVX2
// The same twins of the colour kernels for AVX2; they may only run where
// ProcessorHasAvx2().
void GatherYcc444MmxAvx2(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherYcc422MmxAvx2(CodecContext* context, uint8_t* const* rows, void* samples);
void GatherYcc420MmxAvx2(CodecContext* context, uint8_t* const* rows, void* samples);
#endif

// Makes an MCU that runs past the image's right or bottom edge whole: copies
// its `width` x `height` visible pixels from `rows` into the context's
// mcuBuffer (rows mcuRowBytes apart), repeats the last pixel of each row and
// the last row up to mcuWidth x mcuHeight, and points rows[0 .. mcuHeight)
// at the buffer. An MCU with nothing visible becomes mid-grey. `rows` must
// have room for mcuHeight pointers; its first `height` may point into the
// buffer already.
void ExtendPartialMcu(CodecContext* context, uint8_t** rows, uint32_t width, uint32_t height);

}  // namespace vorn
