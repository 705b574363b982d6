// The entropy decoder's bit reader and DC predictors.
#pragma once

#include <cstdint>

namespace vorn {

struct BitReader {
    // The next stream bits, the first of them in bit 31.
    uint32_t bitBuffer;
    // Goes negative once bits are consumed after the data has ended.
    int32_t bitsValid;
    uint32_t bitsFree;
    const uint8_t* entropyBase;
    const uint8_t* entropyCursor;
    const uint8_t* entropyEnd;
    int32_t entropyMode;
    uint32_t markerPending;
    uint32_t endOfImage;
    // One per scan component, and one more for the lossless restart prediction.
    int32_t dcPredictors[65];
};

}  // namespace vorn
