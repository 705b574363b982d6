// Loading the colour library beside the filter and opening conversions.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

// 1 when the three entries are available, else 0. Safe on several threads at once.
int32_t EnsureColourLibrary();
// Unloads the library; the next EnsureColourLibrary loads it again.
void ReleaseColourLibrary();
int32_t OpenCmykConversion(CodecContext* context);
int32_t OpenLabDecoding(CodecContext* context);
int32_t OpenLabEncoding(CodecContext* context);
void CloseConversion(CodecContext* context);

// Converts one row through the context's open conversion.
void ConvertColourRow(const CodecContext* context, const void* source, void* destination, int32_t pixelCount);

// The library's path: modulePath with its file name replaced by fileName.
// Returns the length, or 0 when the result does not fit in capacity bytes.
uint32_t BuildColourLibraryPath(const char* modulePath, const char* fileName, char* path, uint32_t capacity);

// For tests: the file name looked for beside the filter (null restores the
// usual name), and the number of times a library has been loaded.
void SetColourLibraryFileName(const char* fileName);
uint32_t ColourLibraryLoadCount();

}  // namespace vorn
