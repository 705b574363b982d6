// The JPEG header reader's readers of application segments (APP0 to APP15)
// and comments: what they tell about the file, and when the walk has to look
// for the next marker itself because their length fields are often wrong.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

struct Segment;
struct SegmentOutcome;

void ReadApplicationSegment(CodecContext* context, const Segment& segment, SegmentOutcome& outcome);
int32_t HandleComment(CodecContext* context, const Segment& segment, SegmentOutcome& outcome);

}  // namespace vorn
