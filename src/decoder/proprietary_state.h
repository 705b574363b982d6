// What the proprietary header readers leave in the context.
#pragma once

#include <cstdint>

#include "vornflt/records.h"

namespace vorn {

struct ProprietaryState {
    uint32_t interlaced;
    uint32_t qualityNumber;
    uint32_t optionByte;
    const uint8_t* const* layoutQuantList;
    const uint8_t* const* layoutDcList;
    const uint8_t* const* layoutAcList;
    // The caller's description of a buffer-form stream; null for every file load.
    const BufferStreamHeader* description;
    // Stream offset just past the current TIFF strip (its offset plus its byte
    // count). The TIFF page reader sets it before the page header is read: the
    // page's scrambled data runs up to it.
    uint32_t pageStripEnd;
};

}  // namespace vorn
