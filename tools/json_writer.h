// Just enough JSON for vornimg's reports: strings escaped so that any file
// name, including control characters and non-ASCII bytes, stays valid.
#pragma once

#include <cstdint>
#include <string>

namespace vornimg {

std::string JsonString(const std::string& text);

}  // namespace vornimg
