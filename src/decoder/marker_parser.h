// The JPEG marker parser: reads a stream from its start of image up to the
// first start-of-scan header.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

// Bits of the table kinds that a pass met (ReadTableSegments' `found`, MarkerState::tablesSeen).
inline constexpr uint32_t kTablesFoundQuant = 0x1;
inline constexpr uint32_t kTablesFoundHuffman = 0x2;

int32_t ReadJpegHeaders(CodecContext* context);
// `found` (may be null) receives the kTablesFound* bits of the tables in the block.
int32_t ReadTableSegments(CodecContext* context, uint32_t offset, uint32_t length, uint32_t* found);
int32_t ReadEmbeddedSegments(CodecContext* context);
int32_t SkipToMarker(CodecContext* context);
// firstByte < 0 accepts any first byte.
int32_t FindStartOfImage(CodecContext* context, int32_t firstByte, int32_t window, bool readMarker);

// Whether a frame header met now may still define the frame: not once the
// decoder has laid out its buffers for the stream's first one. A later one
// (damage, or an image inside the data) is read and left unused.
bool FrameStillOpen(CodecContext* context);
// Marks the frame progressive for SOF2 and lossless for SOF3.
void NoteCodingProcess(CodecContext* context, uint8_t frameCode);

// Handlers for segments met inside entropy-coded data: each reads the payload
// in segmentBuffer, Markers(context).segmentLength bytes long.
int32_t HandleFrameHeader(CodecContext* context);
// *unread: the bytes at the end of the payload that belong to what follows,
// when the tables ran into a marker (the reader steps back over them).
int32_t HandleHuffmanTables(CodecContext* context, uint32_t* unread);
int32_t HandleScanHeader(CodecContext* context);
int32_t HandleRestartInterval(CodecContext* context);

// The standard Huffman tables as one DHT segment without its marker: the
// 2-byte length field (418), then DC tables 0 and 1 and AC tables 0 and 1.
inline constexpr uint32_t kAnnexKHuffmanSegmentSize = 418;
extern const uint8_t kAnnexKHuffmanSegment[kAnnexKHuffmanSegmentSize];
// Quantisation tables for NITF images that carry none, by table index 1 to 5
// (entry 0 is index 1), in zig-zag order.
extern const uint8_t kNitfQuantTables[5][64];

}  // namespace vorn
