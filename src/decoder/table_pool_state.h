// The pools of distinct coding tables and their derived forms.
#pragma once

#include <cstdint>

namespace vorn {

enum TableKind : uint32_t { kTableQuant = 0, kTableDc = 1, kTableAc = 2 };
enum TableDirection : uint32_t { kDirectionEncode = 1, kDirectionDecode = 2 };

struct TablePool {
    uint32_t tableCount;
    uint32_t elementSize;
    uint8_t* tables[4];
    // For each held table its encoding form [0] and decoding form [1].
    void* derived[4][2];
    uint32_t slotMap[4];
};

}  // namespace vorn
