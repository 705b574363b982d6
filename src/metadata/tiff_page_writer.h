// The directory of a TIFF page that holds a JPEG or proprietary stream. It is
// laid out in front of the compressed data with room kept for the strip (or
// tile) offsets and byte counts, which are filled in once the strips exist.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

// Writes, from the page's start: a new file's header, the page's directory
// and every value it points to. The output is left behind the values, where
// the tables-only stream of a JPEG page of several strips goes (the page
// layout's tablesOffset is then set) or else where the stream starts.
int32_t WriteTiffJpegHeader(CodecContext* context);

// After the last strip: writes the strip offsets and byte counts, the
// interchange stream's length and the tables-only stream's length (which
// ends where the strip data begins) into the places kept for them.
int32_t PatchStripArrays(CodecContext* context);

}  // namespace vorn
