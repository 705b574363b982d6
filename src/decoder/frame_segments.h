// The JPEG header reader's readers of frame headers (SOF0 to SOF3) and scan
// headers (SOS): the image's size, precision and components, and the
// components and tables of each scan.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

struct Segment;
struct SegmentOutcome;

// Whether a frame header met now may still define the frame: not once the
// decoder has laid out its buffers for the stream's first one. A later one
// (damage, or an image inside the data) is read and left unused.
bool FrameStillOpen(CodecContext* context);
// Marks the frame progressive for SOF2 and lossless for SOF3.
void NoteCodingProcess(CodecContext* context, uint8_t frameCode);

int32_t HandleFrameHeader(CodecContext* context, const Segment& segment, SegmentOutcome& outcome);
int32_t HandleScanHeader(CodecContext* context, const Segment& segment, SegmentOutcome& outcome);
// Points each component's table pointers at the tables its selectors name.
void SetComponentTables(CodecContext* context);

// The same readers for a header met inside entropy-coded data, whose payload
// is in segmentBuffer, Markers(context).segmentLength bytes long. The caller
// keeps the stream where it is: no marker search follows them.
int32_t HandleFrameHeader(CodecContext* context);
int32_t HandleScanHeader(CodecContext* context);

}  // namespace vorn
