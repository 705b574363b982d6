// Rows between two decoded field rows are their average; the fast kernels
// average in the faster, slightly low way.
#pragma once

#include <cstdint>

#include "kernels/processor_level.h"
#include "kernels/row_helpers.h"

namespace vorn {

inline void AverageRowsAtLevel(uint32_t processorLevel, uint8_t* destination, const uint8_t* rowA, const uint8_t* rowB,
                               uint32_t count) {
    if (processorLevel != kProcessorPlain) {
        AverageRowsMmx(destination, rowA, rowB, count);
    } else {
        AverageRowsPlain(destination, rowA, rowB, count);
    }
}

}  // namespace vorn
