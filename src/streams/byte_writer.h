// The byte writer: fills the window of free space that the flushOutput sink
// provides, and can go back to patch bytes written before.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

enum OutputMode : int32_t {
    kOutputCommit = 0,
    kOutputCommitFinal = 1,
    kOutputWriteAt = 2,
    kOutputMoveBy = 3,
    kOutputCommitAfterFlush = 4,
    kOutputFlush = 5,
    kOutputFinish = 6
};

inline constexpr uint32_t kFileSinkBufferSize = 32768;

// Empties the window before encoding starts.
void ResetOutputWindow(CodecContext* context);
int32_t WriteOutput(CodecContext* context, const void* source, uint32_t count);
int32_t WriteOutputAt(CodecContext* context, uint32_t position, const void* source, uint32_t count);
int32_t RepositionOutput(CodecContext* context, uint32_t position);
int32_t OutputControl(CodecContext* context, uint8_t** pointer, uint32_t position, uint32_t* count, int32_t mode);

// The file sink over context->fileHandle and the window's outputBuffer.
int32_t FileSink(CodecContext* context, uint8_t** window, uint32_t position, uint32_t* count, int32_t mode);

}  // namespace vorn
