#include "frame/scramble.h"

#include <algorithm>

namespace vorn {

void ScrambleRegion(uint8_t* bytes, uint32_t count, uint32_t offset, uint32_t start, uint32_t length) {
    // Work in 64 bits: a region "to the end" and offsets near 4 GiB must not wrap.
    const uint64_t regionStart = start;
    const uint64_t regionEnd = length == 0xFFFFFFFF ? UINT64_MAX : regionStart + length;
    const uint64_t bufferStart = offset;
    const uint64_t bufferEnd = bufferStart + count;
    const uint64_t from = std::max(regionStart, bufferStart);
    const uint64_t to = std::min(regionEnd, bufferEnd);
    for (uint64_t position = from; position < to; ++position) {
        bytes[position - bufferStart] ^= kScrambleMask;
    }
}

}  // namespace vorn
