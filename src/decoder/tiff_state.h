// What the TIFF page reader leaves in the context for the decode walk: the
// page's strip or tile lists.
#pragma once

#include <cstdint>

namespace vorn {

struct TiffState {
    // Offsets and byte counts of the page's strips or tiles in file order
    // (tiles row by row); null when the page is read in one piece.
    uint32_t* stripOffsets;
    uint32_t* stripByteCounts;
    uint32_t stripCount;
    // The strip or tile whose data the entropy decoder is reading.
    uint32_t currentStrip;
};

}  // namespace vorn
