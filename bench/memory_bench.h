// The filter's peak kernel memory on a very large sequential decode.
#pragma once

#include <string>

namespace vornbench {

// Writes a side x side 4:2:0 baseline JPEG into `folder`, decodes it through
// fltLoad with a callback that drops the rows, and prints the peak of the
// kernel's first pool. False when the decode failed.
bool MeasureLargeDecodeMemory(int side, const std::string& folder);

}  // namespace vornbench
