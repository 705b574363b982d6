// Everything of an encoded stream that is not entropy-coded data: the JPEG
// markers and segments, and the proprietary stream's file, page and buffer
// headers. JPEG fields are big-endian, proprietary fields little-endian.
#pragma once

#include <cstdint>

#include "encoder/encoder_state.h"
#include "frame/codec_context.h"

namespace vorn {

// The JPEG header up to the DHT of the first scan; with endWithEoi a
// tables-only stream closed by EOI.
int32_t WriteJpegHeaders(CodecContext* context, bool endWithEoi);
// full: WriteJpegHeaders without EOI; otherwise SOI only (a further strip or
// tile). Then the frame header and the first scan's header.
int32_t WriteStreamStart(CodecContext* context, bool full);

// 0xE0: JFIF (AVI1 for the buffer form) and the JFXX thumbnail; 0xE1: Exif;
// 0xED: the Photoshop segment with the IPTC data. Other codes write nothing.
int32_t WriteAppSegment(CodecContext* context, int32_t code);
int32_t WriteDqt(CodecContext* context);
int32_t WriteDht(CodecContext* context, const ScanScriptEntry& scan);
int32_t WriteSof(CodecContext* context);
int32_t WriteSos(CodecContext* context, const ScanScriptEntry& scan);
// Ends entropy-coded data: the bit writer pads and flushes, then EOI.
int32_t WriteEoi(CodecContext* context);

int32_t WriteFileHeader(CodecContext* context);
int32_t WritePageHeader(CodecContext* context);
int32_t WriteBufferHeader(CodecContext* context);
int32_t FinishBufferStream(CodecContext* context);
// The comment, DHT, SOF and SOS that follow a proprietary header whose
// extension says table segments follow.
int32_t WriteEmbeddedSegments(CodecContext* context);

// Largest payload of a comment segment.
inline constexpr uint32_t kLongestComment = 65533;

}  // namespace vorn
