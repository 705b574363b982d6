// The Huffman optimiser's symbol statistics and the nodes it builds its
// trees from.
#pragma once

#include <cstdint>

namespace vorn {

inline constexpr uint32_t kNoNode = 0xFFFFFFFF;
inline constexpr uint32_t kStatisticsNodes = 256;
inline constexpr uint32_t kWorkNodes = 512;

// Statistics tables, in the order the optimiser keeps them.
enum StatisticsTable : uint32_t {
    kStatisticsDcLuminance = 0,
    kStatisticsDcChrominance = 1,
    kStatisticsAcLuminance = 2,
    kStatisticsAcChrominance = 3
};
inline constexpr uint32_t kStatisticsTables = 4;

// One symbol of a statistics table, or a leaf or inner node of a tree.
struct HuffmanNode {
    uint32_t parent;
    uint32_t firstChild;
    uint32_t secondChild;
    uint32_t count;
    // The subtree's height while the tree is built, the node's depth afterwards.
    uint32_t height;
    uint32_t symbol;
};

struct OptimiserState {
    // kStatisticsNodes nodes each, from KernelAlloc; node i counts symbol i.
    HuffmanNode* statistics[kStatisticsTables];
    // Set for the tables that the current scan counts into.
    uint32_t useFlags[kStatisticsTables];
    // The leaves of the table being built, then room for its inner nodes.
    HuffmanNode workArea[kWorkNodes];
};

}  // namespace vorn
