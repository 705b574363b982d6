// The walk through a TIFF page's strips or tiles: each holds entropy-coded
// data of its own (a JPEG stream with its own headers, possibly), and the
// band walk moves the reader from one to the next, skipping those the region
// does not meet.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

// The page is read through its strip lists and the image has more than one
// strip or tile.
bool WalksStrips(CodecContext* context);

// The entropy decoder may read up to the first strip's end from where the
// headers left the stream.
void BoundFirstStrip(CodecContext* context);

// Before a band of a page in strips: a band whose tile the region does not
// meet skips to the next tile that it does, and a band in another strip than
// the current one moves the reader there. *done: nothing more is wanted.
int32_t FollowStrips(CodecContext* context, bool bandVisible, bool* done);

}  // namespace vorn
