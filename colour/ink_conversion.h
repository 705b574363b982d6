// CMYK and YCCK pixels to BGR with a plain ink model.
#pragma once

#include <cstdint>

namespace vorncnv {

// Pixels are four bytes of ink amounts (0 is no ink), as the filter packs
// them after undoing the inverted storage of Adobe streams.
void ConvertCmykToBgr(const uint8_t* source, uint8_t* destination, int32_t pixelCount);
// Pixels are the four bytes the filter packs from a YCCK stream: Y, Cb and Cr
// inverted, then the ink amount of black.
void ConvertYcckToBgr(const uint8_t* source, uint8_t* destination, int32_t pixelCount);

}  // namespace vorncnv
