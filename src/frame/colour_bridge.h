// Loading the colour library beside the filter and opening conversions.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

// 1 when the three entries are available, else 0.
int32_t EnsureColourLibrary();
void ReleaseColourLibrary();
int32_t OpenCmykConversion(CodecContext* context);
int32_t OpenLabDecoding(CodecContext* context);
int32_t OpenLabEncoding(CodecContext* context);
void CloseConversion(CodecContext* context);

}  // namespace vorn
