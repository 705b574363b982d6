// The TIFF page reader: walks a TIFF file's directory chain to the requested
// page, reads what decoding needs from its directory and hands over to the
// JPEG marker parser or the proprietary page header reader.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

// Context flag: the page's directory names sub-directories.
inline constexpr uint32_t kFlagTiffSubDirectories = 0x00020000;

inline TiffState& Tiff(CodecContext* context) { return context->state.tiff; }

// Reads the page that pageNumber (counted from the directory at ifdOffset,
// or the file's first) selects. Leaves the stream at the page's first
// entropy-coded byte, or at the start of its first strip for raw data.
// pageNumber and ifdOffset then name the page and directory reached.
int32_t ReadTiffPage(CodecContext* context);

// Frees the strip or tile lists; safe in any state.
void ReleaseStripLists(CodecContext* context);

}  // namespace vorn
