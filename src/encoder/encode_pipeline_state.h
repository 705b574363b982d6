// What the encode pipeline and the save driver keep in the context between
// the calls of one encode: the strip lists, the band in progress and the
// buffers the pipeline owns.
#pragma once

#include <cstdint>

#include "vornflt/records.h"

namespace vorn {

struct EncoderPipeline {
    // One entry per strip or tile of a TIFF container: where its data starts
    // and how many bytes it has. A cursor names the next entry to fill.
    uint32_t* stripOffsets;
    uint32_t* stripByteCounts;
    uint32_t stripCount;
    uint32_t offsetCursor;
    uint32_t countCursor;
    // Output offset where the strip data of a TIFF container begins.
    uint32_t tiffDataStart;
    // Pixels of the current band still to be encoded.
    uint32_t pendingColumns;
    uint32_t pendingRows;
    // Bytes of host pixels across one band width.
    uint32_t bandRowBytes;
    // The code list of the entropy coder lives in here.
    uint8_t* workBuffer;
    // The save request being served and its thumbnail bitmap (null for none).
    const SaveRequest* saveRequest;
    HostBitmap* stampBitmap;
    // Progressive streams: the scan being coded, and the correction bits a
    // refinement scan holds back until its end-of-band run is written (one
    // bit per 32-bit entry).
    uint32_t currentScan;
    uint32_t* correctionBits;
    uint32_t correctionFill;
};

}  // namespace vorn
