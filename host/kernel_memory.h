// The two memory pools. Every block carries a header naming its pool and
// size, so that a block freed through the wrong pool or twice is caught.
#pragma once

#include <cstdint>

#include "kernel_state.h"

namespace vornkrn {

void* PoolAllocate(Pool pool, uint32_t size, bool clear);
// Null address allocates; on failure the old block stays as it was.
void* PoolReallocate(Pool pool, void* address, uint32_t size);
void PoolFree(Pool pool, void* address);

}  // namespace vornkrn
