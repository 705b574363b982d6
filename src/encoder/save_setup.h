// Set-up that every save path does the same way: the precision words of the
// host's rows and the caller's comment.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

// Rows of 8, 12 or 16 bits are one component of that precision; 24 bits are
// three 8-bit components; 32 bits are three 8-bit components whose fourth
// byte is carried as 8 extra bits of the third and never coded.
void SetPrecisionWords(FrameFields& frame, uint32_t bitsPerPixel);

// The comment segment's text from the caller's comment records; null when absent.
const uint8_t* CommentOf(const CommentRecord* records, uint32_t* length);

}  // namespace vorn
