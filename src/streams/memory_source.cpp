// The memory input source: serves the caller's data by pointer, or through
// a window of the filter's own where the data is stored scrambled.
#include <algorithm>
#include <cstring>

#include "frame/context.h"
#include "frame/scramble.h"
#include "streams/memory_streams.h"

namespace vorn {

namespace {

MemorySourceState& Source(CodecContext* context) { return context->memory.source; }

// The source never serves past the caller's data, nor past the length that
// a buffer-form header declares for it.
uint32_t ServableBytes(CodecContext* context) { return std::min(Source(context).size, context->inputBufferSize); }

}  // namespace

int32_t AttachMemoryInput(CodecContext* context, const uint8_t* data, uint32_t size, bool unscramble) {
    MemorySourceState& source = Source(context);
    source.data = data;
    source.size = size;
    context->inputBufferSize = size;
    Frame(context).fillInput = FillFromMemory;
    Frame(context).streamPosition = 0;
    if (unscramble && source.window == nullptr) {
        source.window = static_cast<uint8_t*>(KernelAlloc(kMemoryWindowSize));
        if (source.window == nullptr) {
            return kResultNoMemory;
        }
    }
    return kResultOk;
}

void DetachMemoryInput(CodecContext* context) {
    MemorySourceState& source = Source(context);
    FreeBlock(source.window);
    source.data = nullptr;
    source.size = 0;
}

int32_t FillFromMemory(CodecContext* context, const uint8_t** window, uint32_t position, uint32_t* count,
                       int32_t* errorFlag) {
    FrameFields& frame = Frame(context);
    const MemorySourceState& source = Source(context);
    const uint32_t limit = ServableBytes(context);
    if (position != kCurrentPosition) {
        frame.streamPosition = position;
    }
    frame.streamPosition = std::min(frame.streamPosition, limit);
    const uint32_t start = frame.streamPosition;
    const uint32_t wanted = source.window != nullptr ? std::min(*count, kMemoryWindowSize) : *count;
    const uint32_t n = std::min(wanted, limit - start);
    const uint8_t* bytes = source.data != nullptr ? source.data + start : nullptr;
    if (source.window != nullptr && bytes != nullptr) {
        std::memcpy(source.window, bytes, n);
        if (frame.scrambleStart != kNoScrambledRegion) {
            ScrambleRegion(source.window, n, start, frame.scrambleStart, frame.scrambleLength);
        }
        bytes = source.window;
    }
    *window = bytes;
    *count = n;
    *errorFlag = 0;
    frame.streamPosition += n;
    return kResultOk;
}

}  // namespace vorn
