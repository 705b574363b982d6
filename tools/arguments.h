// What several commands check in their arguments.
#pragma once

#include <cstdint>
#include <string>

namespace vornimg {

// A whole decimal number from minimum to maximum, nothing after it.
bool ParseInteger(const char* text, int64_t minimum, int64_t maximum, int32_t* value);

bool IsDirectory(const std::string& path);

}  // namespace vornimg
