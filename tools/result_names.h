// Names of the filter's result codes, for messages.
#pragma once

#include <cstdint>

namespace vornimg {

// The code's name in result_codes.h, or "unknown result" for any other value.
const char* ResultName(int32_t code);

}  // namespace vornimg
