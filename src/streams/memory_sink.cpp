// The output sinks over the caller's memory: the memory sink writes the
// stream into the caller's buffer in place, the callback sink hands each
// flushed run of the caller's buffer to the host.
#include <algorithm>
#include <cstring>

#include "frame/context.h"
#include "frame/scramble.h"
#include "streams/byte_writer.h"
#include "streams/memory_streams.h"

namespace vorn {

namespace {

// The sink mode in which the writer hands over bytes and takes the next window.
constexpr int32_t kSinkWrite = 0;

void ScrambleFlushed(CodecContext* context, uint8_t* bytes, uint32_t count, uint32_t offset) {
    const FrameFields& frame = Frame(context);
    if (frame.scrambleStart != kNoScrambledRegion) {
        ScrambleRegion(bytes, count, offset, frame.scrambleStart, frame.scrambleLength);
    }
}

}  // namespace

void AttachMemoryOutput(CodecContext* context, uint8_t* output, uint32_t capacity) {
    MemorySinkState& sink = context->memory.sink;
    sink.output = output;
    sink.capacity = capacity;
    sink.offset = 0;
    sink.highWater = 0;
    Window(context).flushOutput = MemorySink;
}

// The window lies in the caller's buffer, so a flush only accounts for the
// bytes already in place. Near the buffer's end the window is the spill area
// instead, large enough for what the entropy coder needs at once: its bytes
// are copied in at the flush when they fit, and the stream fails with -5
// when they do not, so nothing is ever written past the buffer's end.
int32_t MemorySink(CodecContext* context, uint8_t** window, uint32_t position, uint32_t* count, int32_t mode) {
    MemorySinkState& sink = context->memory.sink;
    if (mode == kOutputFinish) {
        return kResultOk;
    }
    if (mode != kSinkWrite) {
        return kResultBadMode;
    }
    const bool fromSpill = *window == sink.spill;
    if (position != kCurrentPosition) {
        sink.offset = position;
    }
    if (sink.offset > sink.capacity || *count > sink.capacity - sink.offset) {
        return kResultWriteFailed;
    }
    if (*count != 0) {
        uint8_t* placed = sink.output + sink.offset;
        if (fromSpill) {
            std::memcpy(placed, sink.spill, *count);
        }
        ScrambleFlushed(context, placed, *count, sink.offset);
        sink.offset += *count;
        sink.highWater = std::max(sink.highWater, sink.offset);
    }
    const uint32_t room = sink.capacity - sink.offset;
    if (room < kMemorySpillSize) {
        *window = sink.spill;
        *count = kMemorySpillSize;
    } else {
        *window = sink.output + sink.offset;
        *count = room;
    }
    return kResultOk;
}

void AttachCallbackOutput(CodecContext* context, VornCompressOutputCallback callback, HostBitmap* bitmap,
                          uintptr_t userValue, uint8_t* buffer, uint32_t size) {
    CallbackSinkState& sink = context->memory.callback;
    sink.callback = callback;
    sink.bitmap = bitmap;
    sink.userValue = userValue;
    sink.buffer = buffer;
    sink.size = size;
    sink.filled = 0;
    sink.streamOffset = 0;
    sink.refused = false;
    Window(context).flushOutput = CallbackSink;
}

int32_t DeliverCallbackOutput(CodecContext* context) {
    CallbackSinkState& sink = context->memory.callback;
    if (sink.filled == 0) {
        return kResultOk;
    }
    const uint32_t count = sink.filled;
    sink.filled = 0;
    const int32_t answer = sink.callback(sink.bitmap, sink.buffer, count, sink.userValue);
    if (answer != kResultSuccess) {
        sink.refused = true;
        sink.answer = answer;
        return kResultWriteFailed;
    }
    return kResultOk;
}

namespace {

// Bytes written in the spill area go into the host's buffer, which is
// handed over each time it fills.
int32_t AcceptSpill(CodecContext* context, uint32_t count) {
    CallbackSinkState& sink = context->memory.callback;
    const uint8_t* from = sink.spill;
    while (count > 0) {
        const uint32_t piece = std::min(count, sink.size - sink.filled);
        std::memcpy(sink.buffer + sink.filled, from, piece);
        sink.filled += piece;
        from += piece;
        count -= piece;
        if (sink.filled == sink.size) {
            if (const int32_t result = DeliverCallbackOutput(context); result != kResultOk) {
                return result;
            }
        }
    }
    return kResultOk;
}

int32_t Accept(CodecContext* context, const uint8_t* window, uint32_t count) {
    CallbackSinkState& sink = context->memory.callback;
    uint8_t* bytes = window == sink.spill ? sink.spill : sink.buffer + sink.filled;
    if (window != sink.spill && count > sink.size - sink.filled) {
        return kResultBadMode;
    }
    ScrambleFlushed(context, bytes, count, sink.streamOffset);
    sink.streamOffset += count;
    if (window == sink.spill) {
        return AcceptSpill(context, count);
    }
    sink.filled += count;
    return sink.filled == sink.size ? DeliverCallbackOutput(context) : kResultOk;
}

}  // namespace

// The window is the free part of the host's buffer, or the spill area when
// too little of it is free for the entropy coder.
int32_t CallbackSink(CodecContext* context, uint8_t** window, uint32_t position, uint32_t* count, int32_t mode) {
    CallbackSinkState& sink = context->memory.callback;
    if (mode == kOutputFinish) {
        return DeliverCallbackOutput(context);
    }
    if (mode != kSinkWrite) {
        return kResultBadMode;
    }
    if (*count != 0) {
        if (const int32_t result = Accept(context, *window, *count); result != kResultOk) {
            return result;
        }
    }
    if (position != kCurrentPosition) {
        // The bytes that follow go elsewhere in the stream.
        if (const int32_t result = DeliverCallbackOutput(context); result != kResultOk) {
            return result;
        }
        sink.streamOffset = position;
    }
    const uint32_t room = sink.size - sink.filled;
    if (room < kMemorySpillSize) {
        *window = sink.spill;
        *count = kMemorySpillSize;
    } else {
        *window = sink.buffer + sink.filled;
        *count = room;
    }
    return kResultOk;
}

}  // namespace vorn
