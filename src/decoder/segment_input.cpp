/*
 * Copies stream bytes out of the input window, seeking at the current offset whenever it runs
 * empty, and works out segment and step-back positions from that same offset.
 */
#include "decoder/segment_input.h"

#include <algorithm>
#include <cstring>

#include "streams/byte_reader.h"

namespace vorn {

int32_t ReadAvailable(CodecContext* context, uint8_t* destination, uint32_t count, uint32_t* delivered) {
    ByteWindow& window = Window(context);
    *delivered = 0;
    while (*delivered < count) {
        if (window.windowRemaining == 0) {
            const int32_t result = SeekInput(context, CurrentOffset(context), count - *delivered);
            if (result == kResultShortInput) {
                break;
            }
            if (result != kResultOk) {
                return result;
            }
            // A seek can succeed and still leave the window empty; without this exit, n would be 0
            // and the loop could spin.
            if (window.windowRemaining == 0) {
                break;
            }
        }
        const uint32_t n = std::min(window.windowRemaining, count - *delivered);
        std::memcpy(destination + *delivered, window.windowCursor, n);
        window.windowCursor += n;
        window.windowRemaining -= n;
        *delivered += n;
    }
    return kResultOk;
}

int32_t StepBack(CodecContext* context, uint32_t count) {
    return SeekInput(context, CurrentOffset(context) - count, 0);
}

int32_t ReadMarkerPair(CodecContext* context) { return ReadInput(context, Markers(context).markerBytes, 2); }

Segment SegmentInBuffer(CodecContext* context, uint8_t code) {
    const uint32_t length = Markers(context).segmentLength;
    // Holds only while the reader stands just past the payload: offset 120 with length 20 gives
    // start 100.
    return {code, context->segmentBuffer, length, CurrentOffset(context) - length};
}

void CountDownWang(CodecContext* context, int32_t units, SegmentOutcome& outcome) {
    int32_t& countdown = Markers(context).wangCountdown;
    if (countdown <= 0) {
        return;
    }
    countdown -= units;
    if (countdown <= 0) {
        // Two units taken from a count of 1 give -1; resting at 0 makes later calls return early,
        // so resync is requested once.
        countdown = 0;
        outcome.resync = true;
    }
}

}  // namespace vorn
