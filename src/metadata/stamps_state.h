// What the stamp reader and writer keep in the context during one header
// pass: the request being served, the bitmap the stamp goes into or comes
// from, and the result the hooks leave for the entry point.
#pragma once

#include <cstdint>

#include "vornflt/records.h"

namespace vorn {

struct StampState {
    // fltGetStamp: the request being served and the bitmap to fill.
    const StampRequest* stampRequest;
    HostBitmap* stampBitmap;
    // fltSetStamp: the save request built from the host's save parameters,
    // whose bitmap is the new stamp.
    SaveRequest* stampSaveRequest;
    // The result the hooks leave. While reading, a memory failure of one
    // candidate stays here even when the pass goes on to the next.
    int32_t stampResult;
    // fltSetStamp on a JFIF file: the new JFXX segment (a first-pool
    // block), the position behind SOI, and whether the segment still waits
    // for its place behind the JFIF segment.
    uint8_t* stampSegment;
    uint32_t stampSegmentLength;
    uint32_t stampInsertAt;
    bool stampPending;
    // fltSetStamp on an Exif file: the main image's size, for the pixel
    // dimensions of an Exif-conformant block.
    int32_t imageWidth;
    int32_t imageHeight;
};

}  // namespace vorn
