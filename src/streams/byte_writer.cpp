/*
 * Gathers output in the context's window and passes it to the flushOutput callback, which takes
 * the filled part and hands back the next empty window. Bytes arrive by copy through the write
 * functions, or are put straight into the window by the caller and then committed. During output
 * windowLength is the window's capacity and windowRemaining its free room, so the reader's
 * CurrentOffset gives the offset of the next byte written. The finish call passes no window bytes
 * on, so a flush has to come before it. FileSink is the callback for files and reuses one buffer
 * for each window.
 */
#include "streams/byte_writer.h"

#include <algorithm>
#include <cstring>

#include "frame/context.h"
#include "frame/scramble.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

constexpr int32_t kSinkWrite = 0;

uint32_t WrittenBytes(const ByteWindow& window) { return window.windowLength - window.windowRemaining; }

void TakeWindow(ByteWindow& window, uint8_t* base, uint32_t capacity) {
    window.windowBase = base;
    window.windowCursor = base;
    window.windowLength = capacity;
    window.windowRemaining = capacity;
}

int32_t CallSink(CodecContext* context, uint8_t** pointer, uint32_t position, uint32_t* count, int32_t mode) {
    const FlushOutputFn sink = Window(context).flushOutput;
    if (sink == nullptr) {
        return kResultNotAttached;
    }
    return sink(context, pointer, position, count, mode);
}

// Hands the written bytes to the sink and takes the next empty window.
int32_t Flush(CodecContext* context) {
    ByteWindow& window = Window(context);
    // The length shrinks from capacity to the bytes really written before the start moves on. With
    // a start of 1000, a capacity of 4096 and 96 bytes free, 4000 bytes go to the sink and the
    // next window starts at 5000.
    window.windowLength = WrittenBytes(window);
    window.windowStart += window.windowLength;
    uint8_t* next = window.windowBase;
    uint32_t capacity = window.windowLength;
    if (const int32_t result = CallSink(context, &next, kCurrentPosition, &capacity, kSinkWrite);
        result != kResultOk) {
        return result;
    }
    if (next == nullptr || capacity == 0) {
        return kResultShortInput;
    }
    TakeWindow(window, next, capacity);
    return kResultOk;
}

// The caller has already stored *count bytes at the window's cursor; this only accounts for them,
// then returns the next free place and its room.
int32_t Commit(CodecContext* context, uint8_t** pointer, uint32_t* count) {
    ByteWindow& window = Window(context);
    if (*count > window.windowRemaining) {
        return kResultBadMode;
    }
    window.windowCursor += *count;
    window.windowRemaining -= *count;
    window.outputCount += *count;
    // A full window is flushed at once so that the caller gets room back. The length test keeps a
    // commit of nothing before the first window from reaching the sink.
    if (window.windowLength > 0 && window.windowRemaining == 0) {
        if (const int32_t result = Flush(context); result != kResultOk) {
            return result;
        }
    }
    *pointer = window.windowCursor;
    *count = window.windowRemaining;
    return kResultOk;
}

int32_t Finish(CodecContext* context) {
    uint8_t* nothing = nullptr;
    uint32_t none = 0;
    return CallSink(context, &nothing, kCurrentPosition, &none, kOutputFinish);
}

// Writes the sink's buffer out, storing the bytes of the scrambled region scrambled.
int32_t WriteSinkBuffer(CodecContext* context, uint8_t* bytes, uint32_t count) {
    FrameFields& frame = Frame(context);
    // The region is located by stream offset, so streamPosition must still be that of the buffer's
    // first byte here; it advances only after a complete write.
    if (frame.scrambleStart != kNoScrambledRegion) {
        ScrambleRegion(bytes, count, frame.streamPosition, frame.scrambleStart, frame.scrambleLength);
    }
    const int32_t written = KernelFileWrite(context->fileHandle, bytes, count);
    if (written < 0 || static_cast<uint32_t>(written) != count) {
        return kResultWriteFailed;
    }
    frame.streamPosition += count;
    return kResultOk;
}

}  // namespace

// With a length of zero, the next write fails the inside-window test and goes through
// RepositionOutput, which fetches the first window from the sink.
void ResetOutputWindow(CodecContext* context) {
    ByteWindow& window = Window(context);
    window.windowStart = 0;
    window.windowBase = nullptr;
    window.windowCursor = nullptr;
    window.windowLength = 0;
    window.windowRemaining = 0;
}

// Only this function and commits add to outputCount; WriteOutputAt does not, so values patched in
// later leave the total unchanged.
int32_t WriteOutput(CodecContext* context, const void* source, uint32_t count) {
    Window(context).outputCount += count;
    return WriteOutputAt(context, kCurrentPosition, source, count);
}

int32_t WriteOutputAt(CodecContext* context, uint32_t position, const void* source, uint32_t count) {
    ByteWindow& window = Window(context);
    const uint32_t current = CurrentOffset(context);
    if (position == kCurrentPosition) {
        position = current;
    }
    // Moving back inside the window is safe only when the write covers every
    // byte from there to the current offset; otherwise those bytes would be lost.
    const bool insideWindow = window.windowLength > 0 && position >= window.windowStart && position <= current &&
                              static_cast<uint64_t>(position) + count >= current;
    // With a window start of 1000 and a current offset of 1050, 20 bytes at 1030 are rewritten in
    // place, while 4 bytes at 1010 take the flush and seek.
    if (insideWindow) {
        const uint32_t into = position - window.windowStart;
        window.windowCursor = window.windowBase + into;
        window.windowRemaining = window.windowLength - into;
    } else if (const int32_t result = RepositionOutput(context, position); result != kResultOk) {
        return result;
    }
    const auto* in = static_cast<const uint8_t*>(source);
    uint32_t left = count;
    while (left > 0) {
        if (window.windowRemaining == 0) {
            if (const int32_t result = Flush(context); result != kResultOk) {
                return result;
            }
        }
        const uint32_t n = std::min(window.windowRemaining, left);
        std::memcpy(window.windowCursor, in, n);
        in += n;
        window.windowCursor += n;
        window.windowRemaining -= n;
        left -= n;
    }
    return kResultOk;
}

int32_t RepositionOutput(CodecContext* context, uint32_t position) {
    ByteWindow& window = Window(context);
    const uint32_t current = CurrentOffset(context);
    if (window.windowLength > 0 && (position == kCurrentPosition || position == current)) {
        return window.windowRemaining > 0 ? kResultOk : Flush(context);
    }
    if (position == kCurrentPosition) {
        position = current;
    }
    // Pending bytes belong at the old offset, so they must leave before the sink is told to move.
    if (window.windowLength > window.windowRemaining) {
        if (const int32_t result = Flush(context); result != kResultOk) {
            return result;
        }
    }
    window.windowLength = 0;
    uint8_t* next = window.windowBase;
    uint32_t capacity = 0;
    // A count of zero makes this a pure move: the sink writes nothing and returns an empty window
    // for the new position.
    if (const int32_t result = CallSink(context, &next, position, &capacity, kSinkWrite); result != kResultOk) {
        return result;
    }
    if (next == nullptr || capacity == 0) {
        return kResultShortInput;
    }
    window.windowStart = position;
    TakeWindow(window, next, capacity);
    return kResultOk;
}

int32_t OutputControl(CodecContext* context, uint8_t** pointer, uint32_t position, uint32_t* count, int32_t mode) {
    switch (mode) {
        case kOutputCommit:
        case kOutputCommitFinal:
        case kOutputCommitAfterFlush:
            return Commit(context, pointer, count);
        case kOutputWriteAt:
            return WriteOutputAt(context, position, *pointer, *count);
        case kOutputMoveBy:
            // Here position is a signed distance in unsigned form: 0xFFFFFFF0 added to an offset
            // of 1000 wraps to 984.
            return RepositionOutput(context, CurrentOffset(context) + position);
        case kOutputFlush:
            return WrittenBytes(Window(context)) > 0 ? Flush(context) : kResultOk;
        case kOutputFinish:
            return Finish(context);
        default:
            return kResultBadMode;
    }
}

// On entry *count is the number of bytes to write, on return the capacity of the next window. The
// bytes are taken from outputBuffer, whatever *window holds.
int32_t FileSink(CodecContext* context, uint8_t** window, uint32_t position, uint32_t* count, int32_t mode) {
    if (mode == kOutputFinish) {
        // A write of nothing ends the file at its current position.
        KernelFileWrite(context->fileHandle, Window(context).outputBuffer, 0);
        return kResultOk;
    }
    if (mode != kSinkWrite) {
        return kResultBadMode;
    }
    // The seek comes before the write, and its result also resets the offset that places the
    // scrambled region.
    if (position != kCurrentPosition) {
        Frame(context).streamPosition = SeekFileTo(context->fileHandle, position);
        if (Frame(context).streamPosition != position) {
            return kResultWriteFailed;
        }
    }
    uint8_t* const buffer = Window(context).outputBuffer;
    if (*count != 0) {
        if (const int32_t result = WriteSinkBuffer(context, buffer, *count); result != kResultOk) {
            return result;
        }
    }
    *window = buffer;
    *count = buffer == nullptr ? 0 : kFileSinkBufferSize;
    return kResultOk;
}

}  // namespace vorn
