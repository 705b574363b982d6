// What a lossless transform keeps in the context: the request, the header
// segments the marker hook keeps for the new stream, the trimmed size, the
// Huffman tables the new stream is coded with, and the block order.
#pragma once

#include <cstdint>

#include "vornflt/records.h"

namespace vorn {

// Bits of transformFlags.
enum TransformFlag : uint32_t {
    kTransformFrameStored = 0x01,
    // Trimming to whole MCUs changes the image size.
    kTransformTrimmed = 0x02
};

// Count bytes and up to 256 symbols: a Huffman table as a DHT segment lists it.
inline constexpr uint32_t kHuffmanSpecSize = 16 + 256;
enum HuffmanClass : uint32_t { kHuffmanDc = 0, kHuffmanAc = 1 };

struct TransformState {
    // The request of the call; its presence marks a transform in progress.
    const TransformRequest* transformRequest;
    // The 3-bit code of the coefficient transform (transpose, vertical flip,
    // horizontal mirror).
    uint32_t code;
    // Kept segments, each FF, code, 16-bit big-endian length and payload.
    uint8_t* savedSegments;
    uint32_t savedSegmentsLength;
    uint32_t savedSegmentsCapacity;
    // The last table met in each slot (class and number) before the frame
    // header, held back until its precision tells whether it is complete.
    uint8_t pendingTables[2][4][kHuffmanSpecSize];
    uint32_t pendingDefined[2][4];
    uint32_t transformFlags;
    // The new stream's size, exchanged for transposing codes.
    int32_t trimmedWidth;
    int32_t trimmedHeight;
    uint32_t samplePrecision;
    // Where the kept frame header starts in savedSegments.
    uint32_t frameOffset;
    // Bit n: a kept DQT segment defines quantisation table n.
    uint32_t quantDefined;
    uint32_t progressiveInput;
    // The restart interval of the kept DRI segment, in MCUs.
    uint32_t restartInterval;
    // The tables of the kept DHT segments, by class and number, and which are defined.
    uint8_t huffmanSpecs[2][4][kHuffmanSpecSize];
    uint32_t huffmanDefined[2][4];
    // The block order of the new stream: store positions in coefficients.
    uint32_t* blockIndex;
    uint32_t keptMcuRows;
    uint32_t keptMcusPerRow;
    // The host's marker callback ended the header pass with this result.
    uint32_t callbackStopped;
    int32_t callbackResult;
    // A transform of a thumbnail: thumbnails inside it are kept as they are.
    uint32_t nested;
};

}  // namespace vorn
