// Bitmap pixel stores for the test controls.
#pragma once

#include <cstdint>

namespace vornkrn {

// Bitmaps that hold a pixel store or a palette now.
uint32_t LiveBitmapStores();

}  // namespace vornkrn
