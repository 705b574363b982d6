// The encode pipeline: starts an encode from the configuration the save
// paths set up, then takes the image band by band, turns every MCU into
// entropy-coded data and cuts the output into strips or tiles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/codec_context.h"
#include "kernels/gather_selection.h"

namespace vorn {

// The rectangle of image rows and columns that EncodeRows wants next: left,
// top, right, bottom (right and bottom exclusive). right <= left (left 1,
// right 0) once the image is complete.
struct NextBand {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

inline constexpr uint32_t kEncoderIdle = 0;
inline constexpr uint32_t kEncoderRunning = 1;

// Resolves the model, plans the bands, prepares the tables, writes the
// stream's header and starts the entropy coder. Needs flushOutput and the
// fields of the encoder set-up.
int32_t StartEncoder(CodecContext* context);

// The load StartEncoder planned first, cut at the image edges: the rows and
// columns the first EncodeRows call takes.
NextBand FirstLoad(CodecContext* context);

// rowPointers: one per row of the load the previous call asked for (the
// first call: FirstLoad), each at the load's left edge. On return *next is
// the load wanted next.
int32_t EncodeRows(CodecContext* context, uint8_t* const* rowPointers, NextBand* next);

// One band row of MCUs of a sequential stream: `pixels` columns and `rows`
// rows of it lie inside the image; rowPointers holds a pointer per band row
// (at least min(rows, mcuHeight) of them) at the band's left edge.
int32_t EncodeMcuRow(CodecContext* context, uint32_t pixels, uint32_t rows, uint8_t* const* rowPointers);

// Gathers the MCU whose pixels start `intoRow` bytes along the rows
// (visibleColumns x visibleRows of it lie inside the image; MCUs cut by the
// edge are extended first) into the sample area, in the slot width of the
// forward DCT that follows.
void GatherMcu(CodecContext* context, const GatherKernelChoice& gather, uint32_t dctSlotBytes,
               uint8_t* const* rowPointers, size_t intoRow, uint32_t visibleColumns, uint32_t visibleRows);

// Whether the forward DCT must round for 12-bit samples, which keeps their
// coefficients 16 times larger than 8-bit ones.
bool CodesTwelveBitSamples(const CodecContext* context);

// Frees the strip lists and the work buffer; safe from any state.
void ReleaseEncoderBuffers(CodecContext* context);

}  // namespace vorn
