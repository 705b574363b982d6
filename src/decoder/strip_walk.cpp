/*
 * Steers the band walk through a TIFF page stored as strips or tiles, one entropy-coded piece
 * after another. BoundFirstStrip sets up strip 0 once the headers are read; from then on
 * FollowStrips, called before a band, turns the band's corner into a tile index and compares it
 * with tiff.currentStrip. When they differ, EnterStrip moves the reader, takes in headers the
 * strip may carry, limits the byte window and restarts the entropy decoder, in that order. Bands
 * outside the region may first be moved forward to a tile that the region meets.
 */
#include "decoder/strip_walk.h"

#include <algorithm>

#include "decoder/huffman_decoder.h"
#include "decoder/marker_parser.h"
#include "decoder/mcu_row.h"
#include "decoder/decoding_tables.h"
#include "decoder/table_pool.h"
#include "decoder/tiff_reader.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

// Rounds up, so a partly filled tile at the right edge counts: a width of 1000 with tiles of 256
// gives 1255 / 256 = 4. The sum is made in 64 bits and cannot wrap.
uint64_t TilesAcross(CodecContext* context) {
    const BandGeometry& bands = Bands(context);
    return (static_cast<uint64_t>(Frame(context).imageWidth) + bands.tileWidth - 1) / bands.tileWidth;
}

uint64_t TilesDown(CodecContext* context) {
    const BandGeometry& bands = Bands(context);
    return (static_cast<uint64_t>(Frame(context).imageHeight) + bands.tileHeight - 1) / bands.tileHeight;
}

// Strips and tiles are stored row by row, as the band walk visits them.
uint64_t TileOfBand(CodecContext* context) {
    const BandGeometry& bands = Bands(context);
    // The row division has to come before the multiplication. With 256 by 256 tiles, 4 across, a
    // band at top 300 and left 512 is in tile 1 * 4 + 2 = 6.
    return bands.bandTop / bands.tileHeight * TilesAcross(context) + bands.bandLeft / bands.tileWidth;
}

// Both rectangles are half-open, so touching edges do not count: a tile starting at 256 does not
// meet a region whose right edge is 256.
bool TileMeetsRegion(CodecContext* context, uint64_t tile) {
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    const uint64_t across = TilesAcross(context);
    const uint64_t left = tile % across * bands.tileWidth;
    const uint64_t top = tile / across * bands.tileHeight;
    const auto regionLeft = static_cast<uint64_t>(frame.regionLeft);
    const auto regionTop = static_cast<uint64_t>(frame.regionTop);
    const auto regionRight = static_cast<uint64_t>(frame.regionRight);
    const auto regionBottom = static_cast<uint64_t>(frame.regionBottom);
    return left < regionRight && left + bands.tileWidth > regionLeft && top < regionBottom &&
           top + bands.tileHeight > regionTop;
}

// The first tile at or after `tile` (which the region does not meet) that the
// region meets; false when none is left.
bool NextTileInRegion(CodecContext* context, uint64_t tile, uint64_t* next) {
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    // An empty region meets no tile. Leaving here also keeps the subtraction of 1 from the right
    // and bottom edges below from going under zero.
    if (frame.regionRight <= frame.regionLeft || frame.regionBottom <= frame.regionTop) {
        return false;
    }
    const uint64_t across = TilesAcross(context);
    const uint64_t firstColumn = static_cast<uint64_t>(frame.regionLeft) / bands.tileWidth;
    const uint64_t lastColumn = static_cast<uint64_t>(frame.regionRight - 1) / bands.tileWidth;
    const uint64_t firstRow = static_cast<uint64_t>(frame.regionTop) / bands.tileHeight;
    const uint64_t lastRow = static_cast<uint64_t>(frame.regionBottom - 1) / bands.tileHeight;
    uint64_t row = tile / across;
    uint64_t column = tile % across;
    // Works in reading order: above the region go to its first tile, left of it move right, right
    // of it take the next row. With 4 tiles across and a region over columns 1 to 2 and rows 1 to
    // 2, tile 7 (row 1, column 3) leads to row 2, column 1, which is tile 9.
    if (row < firstRow) {
        row = firstRow;
        column = firstColumn;
    } else if (column < firstColumn) {
        column = firstColumn;
    } else if (column > lastColumn) {
        ++row;
        column = firstColumn;
    }
    if (row > lastRow || row >= TilesDown(context)) {
        return false;
    }
    *next = row * across + column;
    return true;
}

// Puts the band walk on the first band of a tile.
void JumpToTile(CodecContext* context, uint64_t tile) {
    BandGeometry& bands = Bands(context);
    const uint64_t across = TilesAcross(context);
    bands.bandLeft = static_cast<uint32_t>(tile % across * bands.tileWidth);
    bands.bandRight = bands.bandLeft + bands.bandStep;
    bands.bandTop = static_cast<uint32_t>(tile / across * bands.tileHeight);
    // The first band is no taller than the tile, so it does not reach into the tile below.
    bands.bandBottom = bands.bandTop + std::min(bands.mcuPixelHeight, bands.tileHeight);
}

// Counts from the reader's position, not from the strip's start, so headers already read are left
// out: a strip of 500 bytes at 1000 with the reader at 1120 has 380 left. A reader past the end
// gets 0.
uint32_t BytesLeftInStrip(CodecContext* context, uint32_t strip) {
    const TiffState& tiff = Tiff(context);
    const uint64_t end = static_cast<uint64_t>(tiff.stripOffsets[strip]) + tiff.stripByteCounts[strip];
    const uint32_t at = CurrentOffset(context);
    return end > at ? static_cast<uint32_t>(std::min<uint64_t>(end - at, UINT32_MAX)) : 0;
}

// A strip that holds a JPEG stream of its own starts with its headers: they
// are read as a table block up to the scan header (frame headers are left
// unused), and tables they replace are prepared again.
int32_t ReadStripHeaders(CodecContext* context, uint32_t offset, uint32_t byteCount) {
    constexpr uint8_t kStartOfImage[2] = {0xFF, 0xD8};
    uint8_t start[2] = {0, 0};
    if (byteCount < sizeof start) {
        return kResultOk;
    }
    if (const int32_t result = ReadInputAt(context, offset, start, sizeof start); result != kResultOk) {
        return result;
    }
    // Without a start-of-image marker the two bytes just read are already entropy-coded data, so
    // the reader goes back to them.
    if (start[0] != kStartOfImage[0] || start[1] != kStartOfImage[1]) {
        return SeekInput(context, offset, 0);
    }
    uint32_t found = 0;
    if (const int32_t result = ReadTableSegments(context, offset, byteCount, &found); result != kResultOk) {
        return result;
    }
    if ((found & kTablesFoundQuant) != 0 && !IsLossless(Frame(context))) {
        if (const int32_t result = PrepareTables(context, kDirectionDecode, kTableQuant); result != kResultOk) {
            return result;
        }
    }
    if ((found & kTablesFoundHuffman) != 0) {
        if (const int32_t result = PrepareTables(context, kDirectionDecode, kTableDc); result != kResultOk) {
            return result;
        }
        if (NeedsAcTables(context)) {
            return PrepareTables(context, kDirectionDecode, kTableAc);
        }
    }
    return kResultOk;
}

// Moves the reader to a strip or tile, bounds the entropy decoder by its byte
// count and starts its entropy-coded data afresh.
int32_t EnterStrip(CodecContext* context, uint64_t index) {
    TiffState& tiff = Tiff(context);
    // Checked before the index is narrowed to 32 bits and used on the offset and byte count lists.
    if (index >= tiff.stripCount) {
        return kResultRegionBeyondStrips;
    }
    const auto strip = static_cast<uint32_t>(index);
    ByteWindow& window = Window(context);
    const uint32_t byteCount = tiff.stripByteCounts[strip];
    // The first fill asks for the strip's bytes; one at least, since a fill
    // that asks for none would fail as if the file had ended.
    window.readAhead = std::max<uint32_t>(byteCount, 1);
    const uint8_t* noBuffer = nullptr;
    uint32_t noBytes = 0;
    int32_t mode = kFetchReadAt;
    if (const int32_t result = FetchInput(context, &noBuffer, tiff.stripOffsets[strip], &noBytes, &mode);
        result != kResultOk) {
        return result;
    }
    if (const int32_t result = ReadStripHeaders(context, tiff.stripOffsets[strip], byteCount); result != kResultOk) {
        return result;
    }
    // Measured after the headers are read, so that the limit covers just the bytes the entropy
    // decoder may still take.
    window.segmentRemaining = BytesLeftInStrip(context, strip);
    tiff.currentStrip = strip;
    Pipeline(context).stripsLeft = tiff.stripCount - strip - 1;
    // The end-of-image flag and MCU column of the previous strip must not carry over.
    // StartEntropySegment comes last because the window limit and this state have to be in place
    // first.
    Bits(context).endOfImage = 0;
    Kernels(context).mcuColumn = 0;
    return StartEntropySegment(context);
}

}  // namespace

bool WalksStrips(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const bool several = frame.stripWidth < frame.imageWidth || frame.stripHeight < frame.imageHeight;
    return Tiff(context).stripOffsets != nullptr && several;
}

void BoundFirstStrip(CodecContext* context) {
    TiffState& tiff = Tiff(context);
    ByteWindow& window = Window(context);
    if (tiff.stripOffsets == nullptr) {
        window.segmentRemaining = kUnboundedSegment;
        return;
    }
    window.segmentRemaining = BytesLeftInStrip(context, 0);
    // Marks strip 0 as entered, so FollowStrips leaves the reader alone while the bands stay in
    // it.
    tiff.currentStrip = 0;
    Pipeline(context).stripsLeft = tiff.stripCount - 1;
}

int32_t FollowStrips(CodecContext* context, bool bandVisible, bool* done) {
    *done = false;
    if (!WalksStrips(context)) {
        return kResultOk;
    }
    uint64_t tile = TileOfBand(context);
    // A band that is not visible but lies in a tile the region meets is kept, since entropy-coded
    // data can only be decoded in order and later bands of the tile depend on it.
    if (!bandVisible && !TileMeetsRegion(context, tile)) {
        if (!NextTileInRegion(context, tile, &tile)) {
            *done = true;
            return kResultOk;
        }
        JumpToTile(context, tile);
    }
    if (tile == Tiff(context).currentStrip) {
        return kResultOk;
    }
    return EnterStrip(context, tile);
}

}  // namespace vorn
