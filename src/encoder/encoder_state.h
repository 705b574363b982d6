// The encoder's configuration: layout, tables and scan script, and what the
// marker writer needs to write the stream's headers.
#pragma once

#include <cstdint>

#include "vornflt/records.h"

namespace vorn {

struct CodecContext;

struct ScanScriptEntry {
    uint32_t components[4];
    uint32_t componentCount;
    uint32_t spectralStart;
    uint32_t spectralEnd;
    uint32_t approxHigh;
    uint32_t approxLow;
    // 1 when the scan is first run only to count symbols for optimised tables.
    uint32_t optimise;
};

inline constexpr int kMaxScans = 10;

// Bits of the context's flag word that only the encoding paths set or read.
inline constexpr uint32_t kFlagNoAppSegments = 0x00000400;
inline constexpr uint32_t kFlagSingleStrip = 0x00001000;
// Colour-fax stream: rows go through the colour library and the stream
// carries G3FAX segments.
inline constexpr uint32_t kFlagColourFax = 0x00002000;
inline constexpr uint32_t kFlagBufferForm = 0x00200000;
inline constexpr uint32_t kFlagNoHuffmanTables = 0x00400000;
// The TIFF directory is written before the JPEG data, and carries the IPTC data.
inline constexpr uint32_t kFlagTiffDirectoryWritten = 0x04000000;
// A progressive script of full-spectrum scans, written as a sequential frame
// with several scans.
inline constexpr uint32_t kFlagFullSpectrum = 0x10000000;

// Supplies a block for an application segment: for 0xE0 the thumbnail block
// (width, height, bits per pixel, a 768-byte palette for 8 bits, then the
// rows), for 0xE1 the Exif block. *data comes from KernelAlloc and is freed by
// the writer after use; a length of 0 means nothing to write.
using SegmentProviderFn = int32_t (*)(CodecContext* context, int32_t markerCode, uint32_t* length, uint8_t** data);

inline constexpr uint32_t kJfifBlockSize = 14;
inline constexpr uint32_t kJfxxBlockSize = 8;

struct EncoderState {
    ScanScriptEntry scanScript[kMaxScans];
    uint32_t scanCount;

    // Base quantisation tables (64 values, row-major) that replace the
    // layout's built-in ones; null takes the built-in table.
    const uint8_t* quantBase[4];

    // Size written in the frame header; 0 takes the image's. The pipeline sets
    // it per strip or tile.
    uint32_t frameWidth;
    uint32_t frameHeight;

    SegmentProviderFn segmentProvider;
    // The caller's comment and IPTC data, both optional.
    const uint8_t* comment;
    uint32_t commentLength;
    const uint8_t* iptcData;
    uint32_t iptcLength;
    // Application segments to copy into the stream; null or malformed magic is none.
    const MarkerList* markerList;

    uint8_t jfifBlock[kJfifBlockSize];
    uint8_t jfxxBlock[kJfxxBlockSize];
    // Per position in the current scan: the numbers of its DC and AC tables.
    uint32_t scanDcTable[4];
    uint32_t scanAcTable[4];
    // Per component: the number of its quantisation table in the DQT segment.
    uint32_t quantTableNumbers[4];
    uint32_t sosOffset;
    // Stream offset of the "AVI1" bytes of a buffer-form stream.
    uint32_t avi1Offset;
    // The buffer-form request's option bit (0 or 1).
    uint32_t bufferOption;
};

}  // namespace vorn
