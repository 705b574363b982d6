// The byte reader: serves the input as one sequence of bytes through the
// context's window, asking the fillInput source for more when needed.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

enum FetchMode : int32_t {
    kFetchTake = 0,
    kFetchSegmentEnded = 1,  // returned only
    kFetchReadAt = 2,
    kFetchMoveBy = 3,
    kFetchBoundedTake = 4
};

// Empties the window before a header pass or a decoder start.
void ResetInputWindow(CodecContext* context);
uint32_t CurrentOffset(const CodecContext* context);
int32_t SeekInput(CodecContext* context, uint32_t position, uint32_t sizeHint);
int32_t SkipInput(CodecContext* context, uint32_t count);
int32_t ReadInput(CodecContext* context, void* destination, uint32_t count);
int32_t ReadInputAt(CodecContext* context, uint32_t position, void* destination, uint32_t count);
// In read-at mode *pointer is the destination buffer; in take modes it receives the bytes.
int32_t FetchInput(CodecContext* context, const uint8_t** pointer, uint32_t position, uint32_t* count,
                   int32_t* mode);
// The next run of bytes of the current segment; -52 when none is left.
int32_t NextInputChunk(CodecContext* context, const uint8_t** pointer, uint32_t* count);

}  // namespace vorn
