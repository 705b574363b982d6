// Band and tile planning shared by the decode and encode pipelines.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

enum BandAdvance : int32_t { kBandSameTile = 0, kBandNewTile = 1, kBandImageDone = 2 };

// precisionWords: four component precisions, then four extra-bit counts.
int32_t RowBitsPerPixel(uint32_t colourModel, const uint32_t precisionWords[8], uint32_t* bits,
                        uint32_t pixelFormat);
int32_t PlanBands(CodecContext* context);
// Puts the walk back at the first band and load, as a new scan or pass needs.
void RestartBandWalk(CodecContext* context);
void NextLoad(CodecContext* context);
int32_t AdvanceBand(CodecContext* context);

}  // namespace vorn
