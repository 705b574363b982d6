// The JPEG marker parser: reads a stream from its start of image up to the
// first start-of-scan header. The walk over the markers is here; the readers
// of each kind of segment, the marker searches and the built-in tables have
// headers of their own, which come with this one for the parser's callers.
#pragma once

#include <cstdint>

#include "decoder/count_segments.h"
#include "decoder/frame_segments.h"
#include "decoder/marker_search.h"
#include "decoder/marker_tables.h"
#include "decoder/table_segments.h"
#include "frame/codec_context.h"

namespace vorn {

int32_t ReadJpegHeaders(CodecContext* context);
// `found` (may be null) receives the kTablesFound* bits of the tables in the block.
int32_t ReadTableSegments(CodecContext* context, uint32_t offset, uint32_t length, uint32_t* found);
int32_t ReadEmbeddedSegments(CodecContext* context);

}  // namespace vorn
