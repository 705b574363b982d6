// File and memory-file handles for the test controls.
#pragma once

#include <cstdint>

namespace vornkrn {

// File handles and memory files open now.
uint32_t OpenHandleCount();

}  // namespace vornkrn
