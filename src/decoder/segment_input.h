// What the parts of the JPEG header reader share: the marker codes, one
// segment as read from the stream, what a segment's reader asks the walk to
// do next, and the byte reads below them all. Only the header reader's own
// files include this; the rest of the decoder goes through marker_parser.h.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"
#include "streams/byte_window.h"

namespace vorn {

inline constexpr uint8_t kMarkerPrefix = 0xFF;
inline constexpr uint8_t kSof0 = 0xC0;
inline constexpr uint8_t kSof1 = 0xC1;
inline constexpr uint8_t kSof2 = 0xC2;
inline constexpr uint8_t kSof3 = 0xC3;
inline constexpr uint8_t kDht = 0xC4;
inline constexpr uint8_t kRst0 = 0xD0;
inline constexpr uint8_t kRst7 = 0xD7;
inline constexpr uint8_t kSoi = 0xD8;
inline constexpr uint8_t kEoi = 0xD9;
inline constexpr uint8_t kSos = 0xDA;
inline constexpr uint8_t kDqt = 0xDB;
inline constexpr uint8_t kDnl = 0xDC;
inline constexpr uint8_t kDri = 0xDD;
inline constexpr uint8_t kApp0 = 0xE0;
inline constexpr uint8_t kApp1 = 0xE1;
inline constexpr uint8_t kApp6 = 0xE6;
inline constexpr uint8_t kApp13 = 0xED;
inline constexpr uint8_t kApp14 = 0xEE;
inline constexpr uint8_t kApp15 = 0xEF;
inline constexpr uint8_t kExtensionFirst = 0xF0;
inline constexpr uint8_t kExtensionLast = 0xFD;
inline constexpr uint8_t kComment = 0xFE;

// One marker and its payload as read from the stream.
struct Segment {
    uint8_t code;
    const uint8_t* payload;
    uint32_t length;
    // Stream offset of the payload's first byte.
    uint32_t start;
};

// What a handler wants done once the hook has seen the segment.
struct SegmentOutcome {
    int32_t result = kResultOk;
    uint32_t hookLength = 0;
    // Position to return to before reading on (kCurrentPosition = stay).
    uint32_t resumeAt = kCurrentPosition;
    bool resync = false;
    bool startOfScan = false;
};

inline uint16_t Be16(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

// Copies up to `count` bytes from the current position; fewer only where the
// data ends, which is not an error here.
int32_t ReadAvailable(CodecContext* context, uint8_t* destination, uint32_t count, uint32_t* delivered);
int32_t StepBack(CodecContext* context, uint32_t count);
// Reads two bytes into markerBytes.
int32_t ReadMarkerPair(CodecContext* context);

// A segment that a reader of entropy-coded data has read into segmentBuffer.
Segment SegmentInBuffer(CodecContext* context, uint8_t code);

// After a WANG comment the parser looks for the next marker itself once four
// units of table segments have passed: one per DHT, two per frame header of a
// one-component image.
void CountDownWang(CodecContext* context, int32_t units, SegmentOutcome& outcome);

}  // namespace vorn
