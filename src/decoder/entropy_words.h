// Loading plain entropy-coded bytes four at a time, as the sequential and
// the progressive bit readers both do while no 0xFF is near.
#pragma once

#include <cstdint>

namespace vorn::entropy {

inline uint32_t LoadWord(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

// True when one of the four bytes is 0xFF: the inverted word then has a zero byte.
inline bool HoldsPrefix(uint32_t word) {
    const uint32_t inverted = ~word;
    return ((inverted - 0x01010101u) & ~inverted & 0x80808080u) != 0;
}

// Adds the whole bytes of `word` that fit into a 32-bit bit buffer with
// 8 to 32 free positions, exactly as loading them one at a time would.
template <typename State>
inline void AddWord(State& state, uint32_t word) {
    constexpr uint32_t kBufferBits = 32;
    const uint32_t loaded = state.free & ~7u;
    state.buffer |= (word >> (kBufferBits - loaded)) << (state.free - loaded);
    state.cursor += loaded / 8;
    state.free -= loaded;
    state.valid += static_cast<int32_t>(loaded);
}

}  // namespace vorn::entropy
