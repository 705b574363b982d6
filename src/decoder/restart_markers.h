// Markers met inside entropy-coded data: restart intervals, the headers
// between scans, the end of the image, and resynchronisation after damage.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

// Called before every MCU of the sequential, lossless and transform loops.
int32_t CheckRestart(CodecContext* context);
// What CheckRestart does between two MCUs where it has only to count the MCU:
// no marker is pending (the caller knows), `nextBits` (the next 32 stream
// bits, the first in bit 31) start with no padding, and no restart is due.
// Returns false, changing nothing, where CheckRestart has more to do.
bool CountMcuWithoutMarker(RestartState& restart, uint32_t nextBits);
// Reads and acts on the marker whose code byte is at the entropy cursor.
int32_t ReadEntropyMarker(CodecContext* context, uint32_t* code, bool expectRestart);
// Copies bytes through the entropy decoder's run. When the data ends first,
// endOfImage is set and the copy stays incomplete.
int32_t ReadEntropyBytes(CodecContext* context, uint8_t* destination, uint32_t count);
int32_t SkipEntropySegment(CodecContext* context, uint32_t code, bool lenient);
// Finds the restart marker where decoding can resume after damage.
int32_t SeekRestartMarker(CodecContext* context);

}  // namespace vorn
