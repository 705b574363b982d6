// The JPEG header reader's readers of the segments that carry one count:
// the line count (DNL) of a frame that leaves its height open, and the
// restart interval (DRI).
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

struct Segment;

int32_t HandleLineCount(CodecContext* context, const Segment& segment);
// A frame that gives no height has its line count in a DNL segment after the
// first scan: reads ahead for it and returns the stream to where it was.
int32_t FindLineCount(CodecContext* context);
int32_t HandleRestartInterval(CodecContext* context, const Segment& segment);

// The DRI reader for a segment met inside entropy-coded data, whose payload
// is in segmentBuffer, Markers(context).segmentLength bytes long.
int32_t HandleRestartInterval(CodecContext* context);

}  // namespace vorn
