// The life of a codec context and the frame's operations on it.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

CodecContext* CreateCodecContext();
void DestroyCodecContext(CodecContext* context);
void ResetCodecDefaults(CodecContext* context, uint32_t layout);
int32_t AttachInputFile(KernelFile handle, CodecContext* context, MarkerHookFn hook);
int32_t FillFromFile(CodecContext* context, const uint8_t** window, uint32_t position, uint32_t* count,
                     int32_t* errorFlag);
void ReleaseInputBuffers(CodecContext* context);
int32_t ReadHeaders(CodecContext* context);
// Points the four quantisation, DC and AC table pointers at the context's own areas.
void PointTablesAtAreas(CodecContext* context);
void ShutdownCodec(CodecContext* context);

// Opens the named file for reading; kKernelBadHandle when there is no name
// or the kernel cannot open it.
KernelFile OpenFileForReading(const char* name);

// Seeks a kernel file to an absolute 32-bit offset, in two steps past 2^31.
// Returns the position reached (0xFFFFFFFF on failure).
uint32_t SeekFileTo(KernelFile file, uint32_t position);

// Frees a kernel block if present and clears the pointer.
template <typename T>
void FreeBlock(T*& pointer) {
    if (pointer != nullptr) {
        KernelFree(const_cast<void*>(static_cast<const void*>(pointer)));
        pointer = nullptr;
    }
}

extern const SamplingLayout kSamplingLayouts[kLayoutCount];
extern const ColourModel kColourModels[kColourModelCount];

}  // namespace vorn
