// Encoder set-up: from the host's format code and quality to a sampling
// layout, colour model, scaled tables, scan script and the tables' working forms.
#pragma once

#include <cstdint>

#include "decoder/layout_tables.h"
#include "frame/codec_context.h"

namespace vorn {

// Interpretations of a save request's quality for one format code. Quality 0
// asks for a lossless stream where the format allows it. `interlaced` null
// means the image is too short to be stored as two fields (fewer than 9 rows).
int32_t MapSaveQuality(int32_t formatCode, uint32_t bitsPerPixel, int32_t* quality, uint32_t* layout,
                       uint32_t* interlaced);

// Colour model, layout, MCU size and the bits per pixel of the rows the
// encoder is given, from the context's precision words and sampling factors.
int32_t ResolveEncoderModel(CodecContext* context);

// Default tables, quality scaling, table grouping, passes and scan script,
// the tables' encoding forms and the restart bookkeeping.
int32_t PrepareEncoderTables(CodecContext* context);

// Opens the colour library's CIELab conversion for colour-fax streams; other
// streams need none.
int32_t StartColourConversion(CodecContext* context);

// The built-in tables of one sampling layout (0 to 13) as the encoder uses
// them. Beyond the Annex K set, lossless streams take DC tables of 9, 13 and
// 17 symbols, and 12-bit streams the 17-symbol DC table with an AC table that
// adds sizes 11 to 14 to every run.
const LayoutTables& EncoderLayoutTables(uint32_t layout);

}  // namespace vorn
