// The JPEG header reader's built-in tables.
#pragma once

#include <cstdint>

namespace vorn {

// The standard Huffman tables as one DHT segment without its marker: the
// 2-byte length field (418), then DC tables 0 and 1 and AC tables 0 and 1.
inline constexpr uint32_t kAnnexKHuffmanSegmentSize = 418;
extern const uint8_t kAnnexKHuffmanSegment[kAnnexKHuffmanSegmentSize];
// Quantisation tables for NITF images that carry none, by table index 1 to 5
// (entry 0 is index 1), in zig-zag order.
extern const uint8_t kNitfQuantTables[5][64];

}  // namespace vorn
