/*
 * Reads two-byte counts from JPEG segments and stores them in the context: the image height from
 * DNL, the restart interval from DRI. When the segment is already at hand, its payload is decoded
 * directly. When the height has to be looked for, the code walks forward through the entropy-coded
 * data with a chunk cursor until it meets a DNL marker, then puts the input position back so that
 * decoding can begin at the scan. Reader errors are passed up unchanged.
 */
#include "decoder/count_segments.h"

#include <algorithm>

#include "decoder/segment_input.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

// Hands out the entropy-coded data byte by byte, chunk by chunk.
struct ChunkCursor {
    CodecContext* context;
    const uint8_t* bytes = nullptr;
    // Zero means the chunk is used up, so a new cursor fetches its first chunk on the first read.
    uint32_t left = 0;
};

int32_t NextByte(ChunkCursor& cursor, uint8_t* byte) {
    if (cursor.left == 0) {
        if (const int32_t result = NextInputChunk(cursor.context, &cursor.bytes, &cursor.left);
            result != kResultOk) {
            return result;
        }
    }
    *byte = *cursor.bytes++;
    --cursor.left;
    return kResultOk;
}

// Skips across chunk borders: with 4 bytes left and a count of 10, it drops 4, fetches the next
// chunk and drops the other 6 there.
int32_t SkipBytes(ChunkCursor& cursor, uint32_t count) {
    while (count > 0) {
        if (cursor.left == 0) {
            if (const int32_t result = NextInputChunk(cursor.context, &cursor.bytes, &cursor.left);
                result != kResultOk) {
                return result;
            }
        }
        const uint32_t n = std::min(cursor.left, count);
        cursor.bytes += n;
        cursor.left -= n;
        count -= n;
    }
    return kResultOk;
}

// Big-endian, and read byte by byte because the pair may straddle two chunks: 0x01 then 0x2C gives
// 300.
int32_t NextShort(ChunkCursor& cursor, uint32_t* value) {
    uint8_t high = 0;
    uint8_t low = 0;
    if (const int32_t result = NextByte(cursor, &high); result != kResultOk) {
        return result;
    }
    if (const int32_t result = NextByte(cursor, &low); result != kResultOk) {
        return result;
    }
    *value = (static_cast<uint32_t>(high) << 8) | low;
    return kResultOk;
}

int32_t ScanForLineCount(CodecContext* context) {
    constexpr uint32_t kLineCountLength = 4;
    ChunkCursor cursor{context};
    uint8_t byte = 0;
    for (;;) {
        if (const int32_t result = NextByte(cursor, &byte); result != kResultOk) {
            return result;
        }
        if (byte != kMarkerPrefix) {
            continue;
        }
        // A marker may be preceded by repeated prefix bytes; the first different byte is its code.
        do {
            if (const int32_t result = NextByte(cursor, &byte); result != kResultOk) {
                return result;
            }
        } while (byte == kMarkerPrefix);
        // A stuffed zero is data, and the codes from RST0 to EOI have no length field; reading one
        // after them would swallow data as a length.
        if (byte == 0x00 || (byte >= kRst0 && byte <= kEoi)) {
            continue;
        }
        uint32_t length = 0;
        if (const int32_t result = NextShort(cursor, &length); result != kResultOk) {
            return result;
        }
        if (byte == kDnl) {
            uint32_t lines = 0;
            // A DNL of another length ends the search with success and leaves the height as it
            // was.
            if (length == kLineCountLength) {
                if (const int32_t result = NextShort(cursor, &lines); result != kResultOk) {
                    return result;
                }
                Frame(context).imageHeight = static_cast<int32_t>(lines);
                Frame(context).fullHeight = static_cast<int32_t>(lines);
            }
            return kResultOk;
        }
        // The length counts its own two bytes, so a smaller value would wrap the unsigned
        // subtraction below into a huge skip.
        if (length < 2) {
            return kResultDamagedSegment;
        }
        // The payload is skipped unread, since a prefix byte inside it is not a marker.
        if (const int32_t result = SkipBytes(cursor, length - 2); result != kResultOk) {
            return result;
        }
    }
}

int32_t HandleShortValue(const Segment& segment, uint32_t* value) {
    if (segment.length < 2) {
        return kResultBadStream;
    }
    *value = Be16(segment.payload);
    return kResultOk;
}

}  // namespace

int32_t HandleLineCount(CodecContext* context, const Segment& segment) {
    uint32_t lines = 0;
    const int32_t result = HandleShortValue(segment, &lines);
    if (result == kResultOk) {
        Frame(context).imageHeight = static_cast<int32_t>(lines);
        Frame(context).fullHeight = static_cast<int32_t>(lines);
    }
    return result;
}

// A frame that gives no height has its line count in a DNL segment after the
// first scan; the stream is returned to the scan's first byte afterwards.
int32_t FindLineCount(CodecContext* context) {
    ByteWindow& window = Window(context);
    const uint32_t resume = CurrentOffset(context);
    const uint32_t segmentRemaining = window.segmentRemaining;
    // Data that ends without a DNL fails with the reader's code: the frame
    // would otherwise pass for an image with no rows.
    const int32_t result = ScanForLineCount(context);
    window.segmentRemaining = segmentRemaining;
    // The seek is made after a failed scan too, and the scan's error takes precedence over the
    // seek's.
    const int32_t seek = SeekInput(context, resume, 0);
    return result != kResultOk ? result : seek;
}

// The interval is written in place, so a segment that is too short leaves the previous one in
// force.
int32_t HandleRestartInterval(CodecContext* context, const Segment& segment) {
    return HandleShortValue(segment, &Markers(context).restartInterval);
}

int32_t HandleRestartInterval(CodecContext* context) {
    return HandleRestartInterval(context, SegmentInBuffer(context, kDri));
}

}  // namespace vorn
