/*
 * Counts the symbols a scan would write and turns the counts into Huffman table specifications.
 * StartStatistics has to come first, then the block counting, then OptimiseScanTables, which
 * builds one table after another. Each build copies a statistics table into the context's single
 * work area, merges the leaves there into a tree and writes the leaf depths out as code lengths.
 * Both the tree builder and the writer sort the work area, so its contents serve one build only,
 * while the statistics tables stay indexed by symbol.
 */
#include "encoder/huffman_optimiser.h"

#include <algorithm>
#include <cstring>

#include "decoder/table_pool.h"
#include "encoder/huffman_encoder.h"
#include "frame/context.h"

namespace vorn {

namespace {

constexpr uint32_t kStatisticsBytes = kStatisticsNodes * sizeof(HuffmanNode);
// Ceiling for a merged count, 2^31 - 1; BuildHuffmanTree halves all counts rather than let a sum
// pass it.
constexpr uint32_t kLargestCount = 0x7FFFFFFF;
// Run nibble 15 with size 0: sixteen zeros with no coefficient after them.
constexpr uint32_t kZeroRunSymbol = 0xF0;
constexpr uint32_t kEndOfBlockSymbol = 0x00;
constexpr uint32_t kZeroRunLength = 16;
constexpr uint32_t kBlockCoefficients = 64;
// The largest magnitude whose AC size category stays below the run nibble.
constexpr int32_t kLargestCodedMagnitude = 32767;
// Symbols a DC table area can hold (categories 0 to 16).
constexpr uint32_t kDcSymbols = 17;

// Testing one child is enough, because BuildHuffmanTree gives a merged node both children at once.
bool IsLeaf(const HuffmanNode& node) { return node.firstChild == kNoNode; }

// Each node records its own index as its symbol, since sorting in the work area later separates a
// node from its position.
void InitialiseStatistics(HuffmanNode* table) {
    for (uint32_t i = 0; i < kStatisticsNodes; ++i) {
        table[i] = {kNoNode, kNoNode, kNoNode, 0, 0, i};
    }
}

// Relies on each chrominance index directly following its luminance index.
uint32_t ChosenTable(uint32_t kind, uint32_t component) {
    const uint32_t luminance = kind == kTableDc ? kStatisticsDcLuminance : kStatisticsAcLuminance;
    return component == 0 ? luminance : luminance + 1;
}

// Expects cleared flags, as the branch for scans without component 0 sets only the chrominance
// ones. A scan of components 0, 1 and 2 over coefficients 0 to 63 marks all four tables; one of
// component 0 over 1 to 5 marks only AC luminance.
void MarkTablesInUse(OptimiserState& state, const ScanScriptEntry& entry) {
    const bool dc = entry.spectralStart == 0;
    if (entry.components[0] != 0) {
        state.useFlags[kStatisticsDcChrominance] = dc ? 1 : 0;
        state.useFlags[kStatisticsAcChrominance] = entry.spectralEnd > 0 ? 1 : 0;
        return;
    }
    const bool several = entry.componentCount > 1;
    state.useFlags[kStatisticsDcLuminance] = dc ? 1 : 0;
    state.useFlags[kStatisticsDcChrominance] = dc && several ? 1 : 0;
    state.useFlags[kStatisticsAcLuminance] = entry.spectralEnd != 0 ? 1 : 0;
    state.useFlags[kStatisticsAcChrominance] = entry.spectralEnd != 0 && several ? 1 : 0;
}

// Halving keeps the counts' order and never drops a used symbol to zero.
void HalveCounts(HuffmanNode* nodes) {
    for (uint32_t i = 0; i < kWorkNodes; ++i) {
        if (nodes[i].count > 1) {
            nodes[i].count >>= 1;
        }
    }
}

uint32_t Taller(const HuffmanNode* nodes, uint32_t a, uint32_t b) {
    return nodes[a].height >= nodes[b].height ? a : b;
}

// The node must have children, and their heights must already be current, so callers work from the
// bottom up.
void RecomputeHeight(HuffmanNode* nodes, uint32_t node) {
    HuffmanNode& n = nodes[node];
    n.height = 1 + std::max(nodes[n.firstChild].height, nodes[n.secondChild].height);
}

void ReplaceChild(HuffmanNode* nodes, uint32_t parent, uint32_t oldChild, uint32_t newChild) {
    HuffmanNode& p = nodes[parent];
    if (p.firstChild == oldChild) {
        p.firstChild = newChild;
    } else {
        p.secondChild = newChild;
    }
    nodes[newChild].parent = parent;
}

// Moves `shorter` from under `node` into the place of `grandchild` under
// `taller`, and the grandchild up into the shorter child's place.
void ExchangeSubtrees(HuffmanNode* nodes, uint32_t node, uint32_t taller, uint32_t shorter, uint32_t grandchild) {
    // The grandchild is briefly linked from both parents; the second call still finds it under
    // `taller` and replaces it there. Heights are left stale for the caller to recompute, `taller`
    // before `node`.
    ReplaceChild(nodes, node, shorter, grandchild);
    ReplaceChild(nodes, taller, grandchild, shorter);
}

// Keeps the list ordered by count, largest first; a new node goes ahead of
// the entries with its own count.
void InsertByCount(const HuffmanNode* nodes, uint32_t* list, uint32_t& length, uint32_t node) {
    // Merging takes from the end of the list, so going ahead of equals delays a merged node's next
    // merge and keeps the tree flatter. Inserting count 3 into 5, 3, 2 puts it at index 1.
    uint32_t at = 0;
    while (at < length && nodes[list[at]].count > nodes[node].count) {
        ++at;
    }
    std::memmove(list + at + 1, list + at, (length - at) * sizeof *list);
    list[at] = node;
    ++length;
}

// Changes the meaning of `height` from levels below a node to levels below the root, which for a
// leaf is its code length. A node is pushed at most once, so the stack cannot overflow.
void SetDepths(HuffmanNode* nodes, uint32_t root) {
    for (uint32_t i = 0; i < kWorkNodes; ++i) {
        nodes[i].height = kNoNode;
    }
    uint32_t stack[kWorkNodes];
    uint32_t size = 0;
    nodes[root].height = 0;
    stack[size++] = root;
    while (size > 0) {
        const HuffmanNode& node = nodes[stack[--size]];
        if (IsLeaf(node)) {
            continue;
        }
        for (const uint32_t child : {node.firstChild, node.secondChild}) {
            nodes[child].height = node.height + 1;
            stack[size++] = child;
        }
    }
}

// A DC table area holds only the size categories 0 to 16.
bool FitsDcArea(const HuffmanNode* table) {
    for (uint32_t i = kDcSymbols; i < kStatisticsNodes; ++i) {
        if (table[i].count != 0) {
            return false;
        }
    }
    return true;
}

// The area is written only after the tree has been built, so a failure leaves its previous
// contents in place.
int32_t BuildTable(CodecContext* context, uint32_t kind, uint32_t statistics, uint8_t* area) {
    const HuffmanNode* table = Optimiser(context).statistics[statistics];
    if (table == nullptr) {
        return kResultNoMemory;
    }
    if (kind == kTableDc && !FitsDcArea(table)) {
        return kResultNoDcTable;
    }
    LoadWorkArea(context, table);
    uint32_t root = 0;
    if (const int32_t result = BuildHuffmanTree(context, &root); result != kResultOk) {
        return result;
    }
    WriteTableSpecification(context, root, area);
    return kResultOk;
}

uint8_t* TableArea(CodecContext* context, uint32_t kind, uint32_t number) {
    return kind == kTableDc ? context->dcSpecArea[number] : context->acSpecArea[number];
}

uint8_t** Slots(CodecContext* context, uint32_t kind) {
    MarkerState& marker = Markers(context);
    return kind == kTableDc ? marker.dcTable : marker.acTable;
}

// Luminance tables serve only a scan that starts with component 0; a scan of
// chrominance components alone codes them all with chrominance tables.
int32_t BuildScanTables(CodecContext* context, const ScanScriptEntry& entry, uint32_t kind) {
    const uint32_t luminance = ChosenTable(kind, 0);
    const uint32_t chrominance = ChosenTable(kind, 1);
    uint8_t* first = TableArea(context, kind, 0);
    uint8_t* second = TableArea(context, kind, 1);
    uint8_t** slots = Slots(context, kind);
    // Slots go by position in the scan, not by component number. A scan of components 1 and 2
    // shares area 0 between slots 0 and 1; a scan of 0, 1 and 2 uses area 0 for slot 0 and area 1
    // for the others.
    const bool chrominanceFirst = entry.components[0] != 0;
    if (chrominanceFirst && entry.componentCount == 2) {
        slots[0] = first;
        slots[1] = first;
        return BuildTable(context, kind, chrominance, first);
    }
    slots[0] = first;
    if (const int32_t result = BuildTable(context, kind, chrominanceFirst ? chrominance : luminance, first);
        result != kResultOk) {
        return result;
    }
    if (entry.componentCount <= 1) {
        return kResultOk;
    }
    slots[1] = second;
    slots[2] = second;
    return BuildTable(context, kind, chrominance, second);
}

int32_t OptimiseKind(CodecContext* context, const ScanScriptEntry& entry, uint32_t kind) {
    if (const int32_t result = BuildScanTables(context, entry, kind); result != kResultOk) {
        return result;
    }
    return PrepareTables(context, kDirectionEncode, kind);
}

// A magnitude of 32768 has category 16, which would carry into the run nibble: run 0 would give
// 0x10, the symbol for run 1 and size 0.
int32_t ClampAcCoefficient(int32_t value) { return std::clamp(value, -kLargestCodedMagnitude, kLargestCodedMagnitude); }

template <typename Coefficient>
void CountBlockOf(CodecContext* context, const Coefficient* block, int32_t* dcPredictor, uint32_t component) {
    const int32_t dcValue = block[0];
    // Subtracting as unsigned makes an extreme difference wrap instead of overflowing a signed
    // type.
    const auto difference = static_cast<int32_t>(static_cast<uint32_t>(dcValue) - static_cast<uint32_t>(*dcPredictor));
    *dcPredictor = dcValue;
    CountSymbol(context, kTableDc, component, SizeCategory(difference));
    uint32_t run = 0;
    for (uint32_t k = 1; k < kBlockCoefficients; ++k) {
        if (block[k] == 0) {
            ++run;
            continue;
        }
        // With 35 zeros before a 5, this counts 0xF0 twice and leaves a run of 3; the coefficient
        // then counts as 3 * 16 + 3 = 0x33.
        for (; run >= kZeroRunLength; run -= kZeroRunLength) {
            CountSymbol(context, kTableAc, component, kZeroRunSymbol);
        }
        CountSymbol(context, kTableAc, component, run * 16 + SizeCategory(ClampAcCoefficient(block[k])));
        run = 0;
    }
    // Trailing zeros cost one end-of-block symbol however many there are, and none is counted when
    // coefficient 63 is non-zero.
    if (run > 0) {
        CountSymbol(context, kTableAc, component, kEndOfBlockSymbol);
    }
}

}  // namespace

int32_t StartStatistics(CodecContext* context, const ScanScriptEntry& entry) {
    OptimiserState& state = Optimiser(context);
    // Tables are kept from scan to scan. If an allocation fails, those already obtained stay in
    // the state and a later call requests only the missing ones.
    for (HuffmanNode*& table : state.statistics) {
        if (table == nullptr) {
            table = static_cast<HuffmanNode*>(KernelAllocClear(kStatisticsBytes, 1));
            if (table == nullptr) {
                return kResultNoMemory;
            }
        }
    }
    std::memset(state.useFlags, 0, sizeof state.useFlags);
    // One table is initialised in full and serves as the template for the other marked ones, so it
    // must be ready before the copying. Unmarked tables keep their old counts.
    const uint32_t chosen = ChosenTable(entry.spectralStart != 0 ? kTableAc : kTableDc, entry.components[0]);
    InitialiseStatistics(state.statistics[chosen]);
    MarkTablesInUse(state, entry);
    for (uint32_t t = 0; t < kStatisticsTables; ++t) {
        if (state.useFlags[t] != 0 && t != chosen) {
            std::memcpy(state.statistics[t], state.statistics[chosen], kStatisticsBytes);
        }
    }
    return kResultOk;
}

int32_t OptimiseScanTables(CodecContext* context, const ScanScriptEntry& entry) {
    // A DC refinement scan sends plain bits without Huffman symbols, so there is nothing to build.
    if (entry.spectralEnd == 0 && entry.approxHigh != 0) {
        return kResultOk;
    }
    // Resets the later slots to area 0, so that none still points to area 1 from an earlier scan;
    // BuildScanTables then redirects those the scan needs.
    for (const uint32_t kind : {kTableDc, kTableAc}) {
        uint8_t** slots = Slots(context, kind);
        slots[1] = TableArea(context, kind, 0);
        slots[2] = TableArea(context, kind, 0);
    }
    if (entry.spectralStart == 0) {
        if (const int32_t result = OptimiseKind(context, entry, kTableDc); result != kResultOk) {
            return result;
        }
    }
    if (entry.spectralEnd > 0) {
        return OptimiseKind(context, entry, kTableAc);
    }
    return kResultOk;
}

void ReleaseStatistics(CodecContext* context) {
    for (HuffmanNode*& table : Optimiser(context).statistics) {
        FreeBlock(table);
    }
}

HuffmanNode* SymbolStatistics(CodecContext* context, uint32_t kind, uint32_t component) {
    return Optimiser(context).statistics[ChosenTable(kind, component)];
}

void CountSymbol(CodecContext* context, uint32_t kind, uint32_t component, uint32_t symbol) {
    HuffmanNode* table = SymbolStatistics(context, kind, component);
    // Indexing by symbol holds because only work area copies are ever sorted.
    if (table != nullptr && symbol < kStatisticsNodes) {
        ++table[symbol].count;
    }
}

void CountBlockSymbols(CodecContext* context, const int16_t* block, int32_t* dcPredictor, uint32_t component) {
    CountBlockOf(context, block, dcPredictor, component);
}

void CountBlockSymbols(CodecContext* context, const int32_t* block, int32_t* dcPredictor, uint32_t component) {
    CountBlockOf(context, block, dcPredictor, component);
}

// The nodes after the leaves give the tree builder room for merged nodes.
void LoadWorkArea(CodecContext* context, const HuffmanNode* table) {
    HuffmanNode* nodes = Optimiser(context).workArea;
    for (uint32_t i = 0; i < kStatisticsNodes; ++i) {
        nodes[i] = {kNoNode, kNoNode, kNoNode, table[i].count, 0, table[i].symbol};
    }
    for (uint32_t i = kStatisticsNodes; i < kWorkNodes; ++i) {
        nodes[i] = {kNoNode, kNoNode, kNoNode, 0, 0, 0};
    }
}

// Counts 5, 2 and 1 become leaves 0 to 2, with unused leaf 3. Merging 1 + 0 makes node 4, 2 + 1
// node 5 and 5 + 3 the root, node 6, so the used codes get 1, 2 and 3 bits. With no symbol in use,
// the root is the lone unused leaf.
int32_t BuildHuffmanTree(CodecContext* context, uint32_t* root) {
    HuffmanNode* nodes = Optimiser(context).workArea;
    // Equal counts stay in symbol order, the lower symbol ahead, so that ties
    // always settle the same way.
    std::sort(nodes, nodes + kStatisticsNodes, [](const HuffmanNode& a, const HuffmanNode& b) {
        return a.count != b.count ? a.count > b.count : a.symbol < b.symbol;
    });
    uint32_t used = 0;
    while (used < kStatisticsNodes && nodes[used].count != 0) {
        ++used;
    }
    // The limit also guarantees that an unused leaf is left to hold back.
    if (used > kMostOptimisedSymbols) {
        return kResultTooManySymbols;
    }
    // The leaves are the used symbols and one unused one, whose code is held
    // back so that no code consists of 1-bits only.
    uint32_t list[kStatisticsNodes];
    uint32_t length = used + 1;
    for (uint32_t i = 0; i < length; ++i) {
        list[i] = i;
    }
    // Merged nodes overwrite the remaining unused leaves; with 254 symbols they take indices 255
    // to 508.
    uint32_t next = length;
    while (length > 1) {
        const uint32_t first = list[length - 2];
        const uint32_t second = list[length - 1];
        length -= 2;
        uint64_t sum = static_cast<uint64_t>(nodes[first].count) + nodes[second].count;
        // Halving applies to all nodes, so the list stays ordered. 0x60000000 + 0x40000000 exceeds
        // the limit and becomes 0x30000000 + 0x20000000.
        while (sum > kLargestCount) {
            HalveCounts(nodes);
            sum = static_cast<uint64_t>(nodes[first].count) + nodes[second].count;
        }
        const uint32_t parent = next++;
        nodes[parent] = {kNoNode, first, second, static_cast<uint32_t>(sum),
                         1 + std::max(nodes[first].height, nodes[second].height), 0};
        nodes[first].parent = parent;
        nodes[second].parent = parent;
        // Both children are within 16 levels here, so the parent reaches 17 at most and lowering
        // it by one level is enough.
        if (nodes[parent].height > kLongestOptimisedCode && LimitHeight(context, parent) == 0) {
            return kResultTooManySymbols;
        }
        InsertByCount(nodes, list, length, parent);
    }
    *root = list[0];
    return kResultOk;
}

// Works from the bottom up: first it tries to lower the tallest child, or both when they tie,
// since one alone would not help. Only if that fails does it exchange subtrees at this node. A
// result of 0 can still leave the levels below rearranged, with the same leaves.
uint32_t LimitHeight(CodecContext* context, uint32_t node) {
    HuffmanNode* nodes = Optimiser(context).workArea;
    if (IsLeaf(nodes[node])) {
        return 0;
    }
    const uint32_t entryHeight = nodes[node].height;
    const uint32_t a = nodes[node].firstChild;
    const uint32_t b = nodes[node].secondChild;
    const bool intoFirst = nodes[a].height >= nodes[b].height;
    const bool intoSecond = nodes[b].height >= nodes[a].height;
    if (intoFirst) {
        LimitHeight(context, a);
    }
    if (intoSecond) {
        LimitHeight(context, b);
    }
    RecomputeHeight(nodes, node);
    if (nodes[node].height < entryHeight) {
        return 1;
    }
    const uint32_t heightA = nodes[a].height;
    const uint32_t heightB = nodes[b].height;
    // With a difference of 1, the shorter child moved under `taller` would be as deep as the
    // grandchild it replaced.
    if (std::max(heightA, heightB) - std::min(heightA, heightB) < 2) {
        return 0;
    }
    const uint32_t taller = heightA > heightB ? a : b;
    const uint32_t shorter = taller == a ? b : a;
    const HuffmanNode& t = nodes[taller];
    // Lifting one of two equally tall grandchildren would leave the other just as deep.
    if (nodes[t.firstChild].height == nodes[t.secondChild].height) {
        return 0;
    }
    const uint32_t grandchild = Taller(nodes, t.firstChild, t.secondChild);
    // With `shorter` at height 3 and `taller` at 6 over 5 and 3, `node` stands at 7. Afterwards
    // `taller` is 4, the lifted grandchild 5 and `node` 6.
    ExchangeSubtrees(nodes, node, taller, shorter, grandchild);
    RecomputeHeight(nodes, taller);
    RecomputeHeight(nodes, node);
    return nodes[node].height < entryHeight ? 1 : 0;
}

void WriteTableSpecification(CodecContext* context, uint32_t root, uint8_t* table) {
    HuffmanNode* nodes = Optimiser(context).workArea;
    // Depths must be set before the sort, which moves nodes and so invalidates the child indices
    // and `root`.
    SetDepths(nodes, root);
    std::sort(nodes, nodes + kWorkNodes, [](const HuffmanNode& a, const HuffmanNode& b) {
        const bool aUsed = a.count != 0 && IsLeaf(a);
        const bool bUsed = b.count != 0 && IsLeaf(b);
        if (aUsed != bUsed) {
            return aUsed;
        }
        if (a.height != b.height) {
            return a.height < b.height;
        }
        return a.symbol < b.symbol;
    });
    // Clears only the 16 length counts; bytes beyond the last symbol written keep their old
    // values.
    std::memset(table, 0, kLongestOptimisedCode);
    uint8_t* symbols = table + kLongestOptimisedCode;
    // The held-back leaf has count 0 and is left out. A used leaf is never the root, because the
    // held-back one is merged in too, so its depth is at least 1 and the index cannot go below 0.
    for (uint32_t i = 0; i < kWorkNodes && nodes[i].count != 0 && IsLeaf(nodes[i]); ++i) {
        ++table[nodes[i].height - 1];
        *symbols++ = static_cast<uint8_t>(nodes[i].symbol);
    }
}

}  // namespace vorn
