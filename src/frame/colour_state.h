// A context's colour-library conversion.
#pragma once

#include <cstdint>

#include "vornflt/colour_library.h"

namespace vorn {

struct ColourState {
    ColourConversion conversionHandle;
    uint8_t* conversionBuffer;
};

}  // namespace vorn
