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
    const BufferStreamHeader* description;
};

}  // namespace vorn
