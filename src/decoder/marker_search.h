// Searches of the JPEG header reader that look for markers in the bytes
// themselves: the next marker after a segment whose length cannot be
// trusted, and the start of an image inside a larger file.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

// Leaves the stream on the next marker of a segment (FF C0 to FF FE) found
// within the search window.
int32_t SkipToMarker(CodecContext* context);
// firstByte < 0 accepts any first byte.
int32_t FindStartOfImage(CodecContext* context, int32_t firstByte, int32_t window, bool readMarker);

}  // namespace vorn
