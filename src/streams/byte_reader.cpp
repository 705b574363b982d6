#include "streams/byte_reader.h"

#include <algorithm>
#include <cstring>

namespace vorn {

namespace {

// Skips shorter than this are served by reading on, so a file source never
// seeks for them.
constexpr uint32_t kShortSkip = 512;

struct FillAnswer {
    int32_t result;
    bool empty;
    bool errorFlagged;
};

uint64_t WindowEnd(const ByteWindow& window) {
    return static_cast<uint64_t>(window.windowStart) + window.windowLength;
}

// Asks the source for a new window at position (or after the last one) with
// room for `needed` bytes plus the read-ahead.
FillAnswer Fill(CodecContext* context, uint32_t position, uint32_t needed) {
    ByteWindow& window = Window(context);
    const FillInputFn source = Frame(context).fillInput;
    if (source == nullptr) {
        return {kResultNotAttached, true, false};
    }
    const uint32_t previousLength = window.windowLength;
    const uint64_t request = static_cast<uint64_t>(window.readAhead) + needed;
    window.windowLength = static_cast<uint32_t>(std::min<uint64_t>(request, kMaxFillRequest));
    window.windowStart = position == kCurrentPosition ? window.windowStart + previousLength : position;

    int32_t errorFlag = 0;
    const uint8_t* delivered = nullptr;
    const int32_t result = source(context, &delivered, position, &window.windowLength, &errorFlag);
    if (result != kResultOk) {
        return {result, true, errorFlag != 0};
    }
    // The window is written through only on the output side; input bytes stay the source's.
    window.windowBase = const_cast<uint8_t*>(delivered);
    if (window.windowBase == nullptr) {
        window.windowLength = 0;
    }
    window.windowCursor = window.windowBase;
    window.windowRemaining = window.windowLength;
    return {kResultOk, window.windowRemaining == 0, errorFlag != 0};
}

void PlaceCursor(ByteWindow& window, uint32_t position) {
    const uint32_t into = position - window.windowStart;
    window.windowCursor = window.windowBase + into;
    window.windowRemaining = window.windowLength - into;
}

// Reads on sequentially and steps `distance` bytes into the new window.
int32_t SkipForward(CodecContext* context, uint32_t distance, uint32_t sizeHint) {
    const FillAnswer answer = Fill(context, kCurrentPosition, sizeHint);
    if (answer.result != kResultOk) {
        return answer.result;
    }
    if (answer.empty && answer.errorFlagged) {
        return kResultShortInput;
    }
    ByteWindow& window = Window(context);
    if (window.windowBase == nullptr || window.windowLength < distance) {
        return kResultShortInput;
    }
    window.windowCursor += distance;
    window.windowRemaining -= distance;
    return kResultOk;
}

int32_t FillAt(CodecContext* context, uint32_t position, uint32_t sizeHint) {
    const FillAnswer answer = Fill(context, position, sizeHint);
    if (answer.result != kResultOk) {
        return answer.result;
    }
    return answer.empty ? kResultShortInput : kResultOk;
}

void HandOut(ByteWindow& window, const uint8_t** pointer, uint32_t* count, int32_t* mode) {
    const uint32_t n = std::min(window.windowRemaining, window.segmentRemaining);
    *pointer = window.windowCursor;
    *count = n;
    if (n == window.segmentRemaining) {
        *mode = kFetchSegmentEnded;
    }
    window.segmentRemaining -= n;
    window.windowRemaining -= n;
    window.windowCursor += n;
}

int32_t Take(CodecContext* context, const uint8_t** pointer, uint32_t* count, int32_t* mode) {
    ByteWindow& window = Window(context);
    if (*mode == kFetchBoundedTake) {
        window.segmentRemaining = *count;
    }
    // A used-up segment needs no more bytes, so the source is not asked for any.
    if (window.windowRemaining == 0 && window.segmentRemaining != 0) {
        const FillAnswer answer = Fill(context, kCurrentPosition, window.segmentRemaining);
        if (answer.result != kResultOk) {
            return answer.result;
        }
        if (answer.empty) {
            if (answer.errorFlagged) {
                return kResultShortInput;
            }
            // The end of the data ends the segment; it is not an error here.
            *pointer = window.windowCursor;
            *count = 0;
            *mode = kFetchSegmentEnded;
            return kResultOk;
        }
    }
    HandOut(window, pointer, count, mode);
    return kResultOk;
}

int32_t MoveBy(CodecContext* context, uint32_t position) {
    const auto distance = static_cast<int32_t>(position);
    const int32_t result = SeekInput(context, CurrentOffset(context) + position, 0);
    if (result != kResultOk) {
        return result;
    }
    // Bytes given back return to the segment; a step past its end leaves nothing in it.
    ByteWindow& window = Window(context);
    const int64_t remaining = static_cast<int64_t>(window.segmentRemaining) - distance;
    window.segmentRemaining = static_cast<uint32_t>(std::clamp<int64_t>(remaining, 0, UINT32_MAX));
    return kResultOk;
}

int32_t DispatchFetch(CodecContext* context, const uint8_t** pointer, uint32_t position, uint32_t* count,
                      int32_t* mode) {
    switch (*mode) {
        case kFetchTake:
        case kFetchBoundedTake:
            return Take(context, pointer, count, mode);
        case kFetchReadAt:
            return ReadInputAt(context, position, const_cast<uint8_t*>(*pointer), *count);
        case kFetchMoveBy:
            return MoveBy(context, position);
        default:
            return kResultBadMode;
    }
}

}  // namespace

void ResetInputWindow(CodecContext* context) {
    ByteWindow& window = Window(context);
    window.windowStart = 0;
    window.windowBase = nullptr;
    window.windowCursor = nullptr;
    window.windowLength = 0;
    window.windowRemaining = 0;
    window.readAhead = kDefaultReadAhead;
}

uint32_t CurrentOffset(const CodecContext* context) {
    const ByteWindow& window = context->state.window;
    return window.windowStart + window.windowLength - window.windowRemaining;
}

int32_t SeekInput(CodecContext* context, uint32_t position, uint32_t sizeHint) {
    ByteWindow& window = Window(context);
    if (position == kCurrentPosition) {
        position = CurrentOffset(context);
    }
    const uint64_t end = WindowEnd(window);
    if (position >= window.windowStart && position < end) {
        PlaceCursor(window, position);
        return kResultOk;
    }
    if (position >= end && position < end + kShortSkip) {
        return SkipForward(context, static_cast<uint32_t>(position - end), sizeHint);
    }
    return FillAt(context, position, sizeHint);
}

int32_t SkipInput(CodecContext* context, uint32_t count) {
    return SeekInput(context, CurrentOffset(context) + count, 0);
}

int32_t ReadInput(CodecContext* context, void* destination, uint32_t count) {
    return ReadInputAt(context, kCurrentPosition, destination, count);
}

int32_t ReadInputAt(CodecContext* context, uint32_t position, void* destination, uint32_t count) {
    if (const int32_t result = SeekInput(context, position, count); result != kResultOk) {
        return result;
    }
    ByteWindow& window = Window(context);
    auto* out = static_cast<uint8_t*>(destination);
    uint32_t left = count;
    while (left > 0) {
        if (window.windowRemaining == 0) {
            if (const int32_t result = FillAt(context, kCurrentPosition, left); result != kResultOk) {
                return result;
            }
        }
        const uint32_t n = std::min(window.windowRemaining, left);
        std::memcpy(out, window.windowCursor, n);
        out += n;
        window.windowCursor += n;
        window.windowRemaining -= n;
        left -= n;
    }
    return kResultOk;
}

int32_t FetchInput(CodecContext* context, const uint8_t** pointer, uint32_t position, uint32_t* count,
                   int32_t* mode) {
    const int32_t result = DispatchFetch(context, pointer, position, count, mode);
    if (result != kResultBadMode) {
        Window(context).readAhead = kDefaultReadAhead;
    }
    return result;
}

// A plain take: the chunk stays inside the current segment, so the byte
// count of a TIFF strip bounds a scan through it as it bounds the entropy
// decoder. A window never holds more than 65534 bytes, so neither does a chunk.
int32_t NextInputChunk(CodecContext* context, const uint8_t** pointer, uint32_t* count) {
    int32_t mode = kFetchTake;
    *count = 0;
    if (const int32_t result = FetchInput(context, pointer, kCurrentPosition, count, &mode); result != kResultOk) {
        return result;
    }
    return *count == 0 ? kResultNoMoreInput : kResultOk;
}

}  // namespace vorn
