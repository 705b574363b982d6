// The JPEG marker parser: reads a stream from its start of image up to the
// first start-of-scan header.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

int32_t ReadJpegHeaders(CodecContext* context);
int32_t ReadTableSegments(CodecContext* context, uint32_t offset, uint32_t length, uint32_t* found);
int32_t ReadEmbeddedSegments(CodecContext* context);
int32_t SkipToMarker(CodecContext* context);
// firstByte < 0 accepts any first byte.
int32_t FindStartOfImage(CodecContext* context, int32_t firstByte, int32_t window, bool readMarker);

// The standard Huffman tables as one DHT payload (DC and AC tables 0 and 1).
extern const uint8_t kAnnexKHuffmanSegment[418];
extern const uint8_t kNitfQuantTables[5][64];

}  // namespace vorn
