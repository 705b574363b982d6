// CIELab pixels to and from BGR.
#pragma once

#include <cstdint>

#include "vornflt/colour_library.h"

namespace vorncnv {

// What a CIELab conversion needs from its record, prepared once.
struct LabSpace {
    // L, a and b: the code value of zero and the CIELab span of codes 0 to 255.
    double offset[3];
    double range[3];
    // XYZ of the illuminant's white, Y = 1.
    double white[3];
    // Linear sRGB from XYZ under the illuminant, and back.
    double rgbFromXyz[3][3];
    double xyzFromRgb[3][3];
};

// False when the record names an illuminant temperature other than 50, 65 or 75.
bool PrepareLabSpace(const ColourLabRecord& record, LabSpace& space);
// Pixels are three bytes: L, a, b in and blue, green, red out, or the other
// way round. Each pixel is read before it is written, so rows may be converted
// in place.
void ConvertLabToBgr(const LabSpace& space, const uint8_t* source, uint8_t* destination, int32_t pixelCount);
void ConvertBgrToLab(const LabSpace& space, const uint8_t* source, uint8_t* destination, int32_t pixelCount);

}  // namespace vorncnv
