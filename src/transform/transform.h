// The lossless transform: a JPEG stream is turned in the coefficient domain
// (every block decoded into the whole-image store, re-signed and reordered,
// then entropy-coded again), a proprietary file or a TIFF page by its stored
// orientation. The header segments reach the new stream through the marker
// hook, which brings their sizes, tables and thumbnails into line.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

// Bits of the 3-bit coefficient transform code, applied in this order.
enum TransformCodeBit : uint32_t {
    kCodeTranspose = 0x1,
    kCodeVerticalFlip = 0x2,
    kCodeHorizontalMirror = 0x4
};

// Applies the operation's flip, reverse and rotation (negated angles with
// `inverse`) to an orientation code through the kernel's bitmap operations
// on a 1 x 1 bitmap. 1 or the kernel's code.
int32_t ComposeOrientation(int32_t orientation, uint32_t operation, int32_t* newOrientation, int32_t inverse);

// The code of a request's operation flags: rotation first, then the flips.
uint32_t TransformCode(uint32_t operation);
constexpr bool Transposes(uint32_t code) { return (code & kCodeTranspose) != 0; }

// The largest magnitude a coefficient of an 8-bit or 12-bit stream may have:
// beyond it no code of a complete table can carry the value.
inline constexpr int32_t kLargestEightBitCoefficient = 1023;
inline constexpr int32_t kLargestTwelveBitCoefficient = 16383;

// The zig-zag position whose value lands at zig-zag position k when an 8 x 8
// array is transposed.
uint32_t TransposedZigzagPosition(uint32_t k);

// Writes the block transposed and re-signed by the code into `out` (both 64
// coefficients in zig-zag order); false when a coefficient's magnitude is
// above `largest`, which no code of a complete table can carry.
bool TransformBlock(const int16_t* block, int16_t* out, uint32_t code, int32_t largest);

// Builds the block order of the transformed image: one store position per
// kept block, in the order the encoder writes them, and the kept size in
// MCUs (transformState's blockIndex, keptMcuRows, keptMcusPerRow). Partial
// MCU rows and columns are dropped. 0 or kResultNoMemory.
int32_t ArrangeBlocks(CodecContext* context, uint32_t code, uint32_t blocksPerMcu);

// Rearranges packed pixels (bytesPerPixel bytes each, rows without padding)
// of a width x height thumbnail as the code rearranges the image; width and
// height exchange for transposing codes. 0 or kResultNoMemory.
int32_t TransformPixels(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t bytesPerPixel, uint32_t code);

// The marker hook of a transform: every header segment, offered to the
// host's callback first, is kept for the new stream in the form that fits
// the transformed image.
int32_t TransformHook(CodecContext* context, int32_t marker, uint32_t length, uint8_t* payload);

// Appends a segment to the kept segments (with the special cases of frame
// headers and Huffman tables). 0 or a code.
int32_t StoreSegment(uint8_t marker, uint32_t length, const uint8_t* payload, CodecContext* context);

// After the headers: the kept frame header gets the size the decoder's MCUs
// leave (exchanged for transposing codes), and the Exif dimensions follow a
// size that trimming changed. 0, kResultTooSmallOrBadBatch when nothing is
// left, kResultBadStream without a kept frame header.
int32_t SettleTrimmedFrame(CodecContext* context);

// An APP1 payload of *length bytes in a buffer of kSegmentBufferSize bytes:
// an Exif block gets its thumbnail transformed like the image and, for
// transposing codes, its pairs of dimension tags exchanged. The block is
// edited where it lies, so offsets inside its values (maker notes) stay
// right. 0 or a code; any other payload is left as it is.
int32_t TransformExifSegment(CodecContext* context, uint8_t* payload, uint32_t* length);

// The Exif block among the kept segments gets the trimmed size as its pixel
// dimensions; a malformed block is left as it is.
void UpdateExifDimensions(CodecContext* context);

// Transforms a JPEG stream held in memory (a thumbnail) with the operation;
// *output (second pool, KernelBlockFree) receives the new stream. 0 or a code.
int32_t TransformJpegBytes(const uint8_t* data, uint32_t length, uint32_t operation, uint8_t** output,
                           uint32_t* outputLength);

// What a thumbnail that cannot be turned makes of the whole transform: the
// memory code when memory ran out (a memory file that cannot grow fails its
// write), kResultBadStream for anything else in it.
inline int32_t ThumbnailFailure(int32_t result) {
    return result == kResultNoMemory || result == kResultWriteFailed ? kResultNoMemory : kResultBadStream;
}

// Writes the transformed stream from the coefficient store into `target`:
// SOI, the kept segments, the scan header, the entropy-coded blocks in
// block-index order and EOI. 0 or a code.
int32_t WriteTransformedStream(CodecContext* context, KernelFile target);

// Frees what a transform keeps in the context; safe from any state.
void ReleaseTransformState(CodecContext* context);

}  // namespace vorn
