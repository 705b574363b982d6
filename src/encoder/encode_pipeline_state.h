// What the encode pipeline and the save driver keep in the context between
// the calls of one encode: the strip lists, the band in progress and the
// buffers the pipeline owns.
#pragma once

#include <cstdint>

#include "vornflt/records.h"

namespace vorn {

// The TIFF page being written: where it lies in the file and the fields of
// its directory that are filled in once the strips are written. Positions
// are absolute file offsets; a page appended to a file starts at its end.
struct TiffPageLayout {
    // 'I' (little-endian) or 'M' (big-endian), the container's byte order.
    char byteOrder;
    // A new file gets its 8-byte header first.
    bool newFile;
    // Where the page's first byte goes (the header's for a new file).
    uint32_t pageStart;
    uint32_t directoryOffset;
    // The value the directory's next field takes.
    uint32_t nextOffset;
    // The page's index in the file, counted from 0 (its PageNumber).
    uint32_t pageIndex;
    // Where the strip offsets and byte counts go: the arrays in the value
    // area, or the entries' own value fields for a single strip.
    uint32_t stripOffsetsAt;
    uint32_t stripCountsAt;
    // The interchange stream's start and the value field of its length; 0 for none.
    uint32_t interchangeOffset;
    uint32_t interchangeLengthAt;
    // The tables-only stream: its start and the count field of its entry; 0 for none.
    uint32_t tablesOffset;
    uint32_t tablesCountAt;
};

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
    TiffPageLayout tiffPage;
    // Top row of the tile being coded; tiles cut by the image's bottom edge
    // are filled up to their full height when they end.
    uint32_t tileTop;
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
