// Sequential Huffman encoding and the encoder's bit writer, which writes
// straight into the output window and stuffs a 0x00 after every 0xFF byte.
#pragma once

#include <cstdint>

#include "decoder/table_pool.h"
#include "frame/codec_context.h"
#if defined(__i386__) || defined(__x86_64__)
#include "kernels/avx2_common.h"
#endif

namespace vorn {

// Bytes of the encoder's work buffer; the code list starts at its first
// 32-byte boundary.
inline constexpr uint32_t kEncoderWorkBufferSize = 1056;

// Points the code list into a work buffer of kEncoderWorkBufferSize bytes.
void AttachCodeList(CodecContext* context, void* workBuffer);

// The restart bookkeeping of a new encode: the countdown starts at the
// declared interval, the first marker is RST0 and byte stuffing is on.
void StartRestartCounting(CodecContext* context);

// Takes the free space of the output window without committing anything and
// empties the accumulator. Chooses how blocks are searched for non-zero
// coefficients from what the processor runs.
int32_t StartBitWriter(CodecContext* context);
// StartBitWriter and ResetPredictors: the start of every scan, strip or tile.
int32_t StartEntropyCoding(CodecContext* context);
// Commits the run and makes it at least `need` bytes long, flushing the
// window if it must; kResultShortInput when even a fresh window is shorter.
int32_t EnsureOutputSpace(CodecContext* context, uint32_t need);
// Appends the low `count` bits of value (count 1 to 32).
int32_t PutBits(CodecContext* context, uint32_t value, uint32_t count);
// Writes the pairs from first up to end, in halves when the window is short.
int32_t PutCodeList(CodecContext* context, const CodePair* first, const CodePair* end);

// Size category of a value: 0 for 0, otherwise the bit count of its
// magnitude, at most 16.
uint32_t SizeCategory(int32_t value);

// Bit k is set where coefficient k of the block is not 0.
uint64_t NonZeroCoefficients(const int32_t* block);
uint64_t NonZeroCoefficients(const int16_t* block);
#if defined(__i386__) || defined(__x86_64__)
#define VORN_HUFFMAN_ENCODER_SSE2 1
// Vector twins of NonZeroCoefficients; they may only run where
// ProcessorHasSse2(), and the AVX2 ones where ProcessorHasAvx2().
uint64_t NonZeroCoefficientsSse2(const int32_t* block);
uint64_t NonZeroCoefficientsSse2(const int16_t* block);
#define VORN_HUFFMAN_ENCODER_AVX2 VORN_HAVE_AVX2_TWINS
#else
#define VORN_HUFFMAN_ENCODER_SSE2 0
#define VORN_HUFFMAN_ENCODER_AVX2 0
#endif
#if VORN_HUFFMAN_ENCODER_AVX2
uint64_t NonZeroCoefficientsAvx2(const int32_t* block);
uint64_t NonZeroCoefficientsAvx2(const int16_t* block);
#endif

// Encodes 64 quantised coefficients in zig-zag order; the predictor becomes
// the block's DC value. One variant per coefficient width, with equal output.
int32_t EncodeBlock(CodecContext* context, const int32_t* block, int32_t* dcPredictor, const HuffmanCode* dcTable,
                    const HuffmanCode* acTable);
int32_t EncodeBlock(CodecContext* context, const int16_t* block, int32_t* dcPredictor, const HuffmanCode* dcTable,
                    const HuffmanCode* acTable);

// Called after every MCU: when the restart countdown runs out, writes the
// next RSTn marker and restarts the DC predictors.
int32_t AdvanceRestartCount(CodecContext* context);

// Pads the last byte with 1-bits, writes the pending bytes and then 0xFF and
// `code` without stuffing.
int32_t EmitMarker(CodecContext* context, uint32_t code);
// Pads the last byte with 1-bits, writes every pending byte and commits the run.
int32_t FlushBitWriter(CodecContext* context);

}  // namespace vorn
