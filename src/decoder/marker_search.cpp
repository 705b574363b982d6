/*
 * Finds markers by scanning raw bytes through the 32-byte buffer in the marker state, which the
 * searches overwrite. FindStartOfImage reads the first chunk, then the sign of the window decides
 * between searching on from it and searching backward in fresh chunks; SkipToMarker reads on from
 * the current offset. A hit is kept as a stream offset and the stream is moved back to it, since
 * the chunk reads run past it. A failed search does not restore the position.
 */
#include "decoder/marker_search.h"

#include <cstring>

#include "decoder/segment_input.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

// The bytes of MarkerState::markerBytes that a search looks through at once.
constexpr uint32_t kMarkerScratch = 32;
// The start-of-image search looks at 32 bytes and moves on by 30, so that a
// three-byte signature split between two looks is still seen whole.
constexpr uint32_t kImageSearchStep = 30;

// Expects the chunk read at `chunkStart` to be in markerBytes already. The window is spent in
// whole steps of 30 start positions: a window of 31 allows two looks, and even 0 allows one.
int32_t SearchForward(CodecContext* context, uint32_t chunkStart, uint32_t available, int32_t window,
                      uint32_t* found) {
    uint8_t* bytes = Markers(context).markerBytes;
    const uint32_t limit = static_cast<uint32_t>(window);
    uint32_t searched = 0;
    for (;;) {
        for (uint32_t i = 0; i < kImageSearchStep && i + 2 < available; ++i) {
            if (bytes[i] == kMarkerPrefix && bytes[i + 1] == kSoi && bytes[i + 2] == kMarkerPrefix) {
                *found = chunkStart + i;
                return kResultOk;
            }
        }
        searched += kImageSearchStep;
        if (available < kMarkerScratch || searched >= limit) {
            return kResultBadStream;
        }
        std::memmove(bytes, bytes + kImageSearchStep, kMarkerScratch - kImageSearchStep);
        chunkStart += kImageSearchStep;
        uint32_t delivered = 0;
        const uint32_t kept = kMarkerScratch - kImageSearchStep;
        if (const int32_t result = ReadAvailable(context, bytes + kept, kImageSearchStep, &delivered);
            result != kResultOk) {
            return result;
        }
        available = kept + delivered;
    }
}

// Looks for FF D8 starting at or below `from`, over at most `span` bytes.
int32_t SearchBackward(CodecContext* context, uint32_t from, uint32_t span, uint32_t* found) {
    uint8_t* bytes = Markers(context).markerBytes;
    const uint32_t lowest = span >= from ? 0 : from - span;
    uint32_t top = from;
    for (;;) {
        // A look tests at most 31 start positions and reads one byte more, for the code after the
        // topmost. From 100 with a span of 50, the first reads 32 bytes at 70 and the second, with
        // top 69, reads 21 bytes at 50.
        const uint32_t low = top - lowest > kMarkerScratch - 2 ? top - (kMarkerScratch - 2) : lowest;
        if (const int32_t result = SeekInput(context, low, 0); result != kResultOk) {
            return result;
        }
        uint32_t available = 0;
        if (const int32_t result = ReadAvailable(context, bytes, top - low + 2, &available); result != kResultOk) {
            return result;
        }
        // Comparing before the decrement lets the loop test offset 0 without unsigned wrap. Going
        // downwards finds the image start nearest to `from`.
        for (uint32_t at = top + 1; at-- > low;) {
            const uint32_t index = at - low;
            if (index + 1 < available && bytes[index] == kMarkerPrefix && bytes[index + 1] == kSoi) {
                *found = at;
                return kResultOk;
            }
        }
        if (low == lowest) {
            return kResultBadStream;
        }
        top = low - 1;
    }
}

}  // namespace

int32_t SkipToMarker(CodecContext* context) {
    MarkerState& marker = Markers(context);
    if (marker.searchWindow < 1) {
        return kResultBadStream;
    }
    uint8_t* bytes = marker.markerBytes;
    uint32_t bufferStart = CurrentOffset(context);
    uint32_t kept = 0;
    uint32_t searched = 0;
    for (;;) {
        uint32_t delivered = 0;
        if (const int32_t result = ReadAvailable(context, bytes + kept, kMarkerScratch - kept, &delivered);
            result != kResultOk) {
            return result;
        }
        const uint32_t available = kept + delivered;
        for (uint32_t i = 0; i + 1 < available; ++i) {
            // In FF FF D8 the first pair fails, as FF lies above the range, and the second
            // matches. A stuffed FF 00 falls below it.
            if (bytes[i] == kMarkerPrefix && bytes[i + 1] >= kSof0 && bytes[i + 1] <= kComment) {
                return SeekInput(context, bufferStart + i, 0);
            }
        }
        if (available < kMarkerScratch || available < 2) {
            return kResultBadStream;
        }
        // The last byte may be the FF of a marker whose code comes next.
        searched += available - 1;
        // A full chunk without a hit adds 31. A window of 31 therefore still allows a second
        // chunk, and the total of 62 then ends the search.
        if (searched > static_cast<uint32_t>(marker.searchWindow)) {
            return kResultBadStream;
        }
        bytes[0] = bytes[available - 1];
        kept = 1;
        bufferStart += available - 1;
    }
}

int32_t FindStartOfImage(CodecContext* context, int32_t firstByte, int32_t window, bool readMarker) {
    uint8_t* bytes = Markers(context).markerBytes;
    const uint32_t start = CurrentOffset(context);
    uint32_t available = 0;
    if (const int32_t result = ReadAvailable(context, bytes, kMarkerScratch, &available); result != kResultOk) {
        return result;
    }
    // The byte tested is the one at the current offset, even when the search then runs backward.
    if (firstByte >= 0 && (available == 0 || bytes[0] != static_cast<uint8_t>(firstByte))) {
        return kResultBadStream;
    }
    uint32_t found = 0;
    // The negation is done in 64 bits because the lowest int32_t has no positive counterpart.
    const int32_t searched = window >= 0
                                 ? SearchForward(context, start, available, window, &found)
                                 : SearchBackward(context, start, static_cast<uint32_t>(-(int64_t{window})), &found);
    if (searched != kResultOk) {
        return searched;
    }
    if (const int32_t result = SeekInput(context, found, 0); result != kResultOk) {
        return result;
    }
    return readMarker ? ReadMarkerPair(context) : kResultOk;
}

}  // namespace vorn
