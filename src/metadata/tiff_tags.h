// The tag numbers and values of an uncompressed strip image's directory, as
// the stamp writer builds it and the stamp readers take it apart.
#pragma once

#include <cstdint>

namespace vorn {

inline constexpr uint16_t kTagBitsPerSample = 258;
inline constexpr uint16_t kTagCompression = 259;
inline constexpr uint16_t kTagPhotometric = 262;
inline constexpr uint16_t kTagStripOffsets = 273;
inline constexpr uint16_t kTagSamplesPerPixel = 277;
inline constexpr uint16_t kTagRowsPerStrip = 278;
inline constexpr uint16_t kTagStripByteCounts = 279;
inline constexpr uint16_t kTagPlanarConfiguration = 284;
inline constexpr uint16_t kTagResolutionUnit = 296;
inline constexpr uint16_t kTagYccCoefficients = 529;
inline constexpr uint16_t kTagYccSubsampling = 530;
inline constexpr uint16_t kTagYccPositioning = 531;
inline constexpr uint16_t kTagReferenceBlackWhite = 532;

inline constexpr uint16_t kPhotometricRgb = 2;
inline constexpr uint16_t kPhotometricYcc = 6;

}  // namespace vorn
