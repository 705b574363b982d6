// Band and tile geometry shared by both pipelines.
#pragma once

#include <cstdint>

namespace vorn {

struct BandGeometry {
    uint32_t rowBufferWidth;
    uint32_t rowBufferRows;
    uint32_t rowBufferBytes;
    uint32_t outputBitsPerPixel;
    uint32_t mcuPixelWidth;
    uint32_t mcuPixelHeight;
    uint32_t bandLimit;
    uint32_t tileWidth;
    uint32_t tileHeight;
    uint32_t paddedWidth;
    uint32_t paddedHeight;
    uint32_t bufferMode;
    uint32_t bandStep;
    uint32_t bandWidth;
    uint32_t mcusPerBand;
    uint32_t loadWidth;
    uint32_t loadHeight;
    uint32_t bandLeft;
    uint32_t bandTop;
    uint32_t bandRight;
    uint32_t bandBottom;
    uint32_t loadLeft;
    uint32_t loadTop;
    uint32_t loadRight;
    uint32_t loadBottom;
    // Set when the plan came from a byte budget (it changes the band-width rule).
    uint32_t plannedFromBudget;
};

}  // namespace vorn
