// The byte window that the reader and the writer share, and the two stream
// callbacks. Offsets are 32-bit stream offsets; 0xFFFFFFFF means "here".
#pragma once

#include <cstdint>

namespace vorn {

struct CodecContext;

inline constexpr uint32_t kCurrentPosition = 0xFFFFFFFF;
// A fill never asks the source for more than this.
inline constexpr uint32_t kMaxFillRequest = 65534;
inline constexpr uint32_t kDefaultReadAhead = 65535;
// segmentRemaining of a stream that is not cut into strips or tiles.
inline constexpr uint32_t kUnboundedSegment = 0x0FFFFFFF;

// Supplies the next run of input bytes (see FillFromFile for the contract).
using FillInputFn = int32_t (*)(CodecContext* context, const uint8_t** window, uint32_t position,
                                uint32_t* count, int32_t* errorFlag);
// Takes the bytes written into the window and hands back the next empty one.
using FlushOutputFn = int32_t (*)(CodecContext* context, uint8_t** window, uint32_t position, uint32_t* count,
                                  int32_t mode);

struct ByteWindow {
    uint32_t windowStart;
    uint8_t* windowBase;
    uint8_t* windowCursor;
    uint32_t windowLength;
    uint32_t windowRemaining;
    uint32_t segmentRemaining;
    uint32_t readAhead;
    uint32_t outputCount;
    FlushOutputFn flushOutput;
    uint8_t* outputBuffer;
};

}  // namespace vorn
