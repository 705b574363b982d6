// The JPEG header reader's readers of table segments (DHT, DQT), and the
// built-in tables that stand in where a stream may leave its own out.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

struct Segment;
struct SegmentOutcome;

// Bits of the table kinds that a pass met (ReadTableSegments' `found`, MarkerState::tablesSeen).
inline constexpr uint32_t kTablesFoundQuant = 0x1;
inline constexpr uint32_t kTablesFoundHuffman = 0x2;

int32_t HandleHuffmanSegment(CodecContext* context, const Segment& segment, SegmentOutcome& outcome);
int32_t HandleQuantSegment(CodecContext* context, const Segment& segment);
// Once the headers are read: motion fields and NITF images that carry no
// Huffman tables get the standard ones, NITF images without quantisation
// tables the one their NITF segment names; other streams must carry both.
int32_t CheckStreamTables(CodecContext* context);

// The DHT reader for a segment met inside entropy-coded data, whose payload
// is in segmentBuffer, Markers(context).segmentLength bytes long. *unread:
// the bytes at the end of the payload that belong to what follows, when the
// tables ran into a marker (the reader steps back over them).
int32_t HandleHuffmanTables(CodecContext* context, uint32_t* unread);

}  // namespace vorn
