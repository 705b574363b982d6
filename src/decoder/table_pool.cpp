/*
 * Keeps one owned copy of each distinct coding table together with the encoding and decoding forms
 * derived from it. PrepareTables groups the tables of the component slots with the copies already
 * held, reuses matching copies, builds the forms that are absent and records in slotMap which
 * entry serves each slot. Huffman forms start from GenerateCodes: the encoder gets an array
 * indexed by symbol, the decoder a two-level lookup table. A pool is rearranged only after its
 * tables have passed validation, and ReleaseTablePools gives everything back.
 */
#include "decoder/table_pool.h"

#include <algorithm>
#include <cstring>

#include "frame/context.h"
#include "kernels/quant_tables.h"

namespace vorn {

namespace {

constexpr uint32_t kSlotCount = 4;
constexpr uint32_t kQuantEntries = 64;
constexpr uint32_t kCountBytes = 16;
constexpr uint32_t kLargestDcSymbol = 16;

// Indexed by table kind, so the order must follow the values of TableKind.
const TableBuilderFn kTableBuilders[3] = {PrepareQuantTable, BuildDcCoder, BuildAcCoder};

// A held copy and its two derived forms while the pool is being rearranged.
struct PoolEntry {
    uint8_t* table;
    void* derived[2];
};

// Some of the three pointers may be null, for instance when the table was prepared for one
// direction only.
void FreeEntry(PoolEntry& entry) {
    FreeBlock(entry.table);
    FreeBlock(entry.derived[0]);
    FreeBlock(entry.derived[1]);
}

// A negative component count becomes 0 and a large one is cut to the four slots that the arrays
// here have room for.
uint32_t SlotsInUse(CodecContext* context) {
    return static_cast<uint32_t>(std::clamp<int32_t>(Frame(context).componentCount, 0, kSlotCount));
}

const void* SlotTable(CodecContext* context, uint32_t kind, uint32_t slot) {
    const MarkerState& marker = Markers(context);
    switch (kind) {
        case kTableQuant:
            return marker.quantTable[slot];
        case kTableDc:
            return marker.dcTable[slot];
        default:
            return marker.acTable[slot];
    }
}

int32_t MissingTableCode(uint32_t kind) {
    switch (kind) {
        case kTableQuant:
            return kResultNoQuantTable;
        case kTableDc:
            return kResultNoDcTable;
        default:
            return kResultNoAcTable;
    }
}

// The sum can reach 16 * 255 = 4080, far beyond the listed symbols a table has room for, so
// callers compare it with a capacity before they read symbols.
uint32_t SymbolCount(const uint8_t* specification) {
    uint32_t count = 0;
    for (uint32_t length = 0; length < kCountBytes; ++length) {
        count += specification[length];
    }
    return count;
}

// The size ends at the first zero entry: 64 nonzero entries give 256 bytes, a first zero at index
// 9 gives 36.
uint32_t QuantTableSize(const uint32_t* table) {
    for (uint32_t k = 0; k < kQuantEntries; ++k) {
        if (table[k] == 0) {
            return k * sizeof(uint32_t);
        }
    }
    return kQuantEntries * sizeof(uint32_t);
}

// A table that is absent or invalid equals nothing. For Huffman tables just the 16 counts and the
// listed symbols are compared, so leftover bytes behind them do not matter.
bool SameTable(uint32_t kind, const void* first, const void* second) {
    uint32_t firstSize = 0;
    uint32_t secondSize = 0;
    if (TableSize(kind, first, &firstSize) != kResultOk || TableSize(kind, second, &secondSize) != kResultOk) {
        return false;
    }
    return firstSize == secondSize && std::memcmp(first, second, firstSize) == 0;
}

// Takes the pool's held copies out of it, leaving it empty.
void TakeHeldEntries(TablePool& pool, PoolEntry* held) {
    for (uint32_t t = 0; t < kSlotCount; ++t) {
        held[t] = {pool.tables[t], {pool.derived[t][0], pool.derived[t][1]}};
        pool.tables[t] = nullptr;
        pool.derived[t][0] = nullptr;
        pool.derived[t][1] = nullptr;
    }
    pool.tableCount = 0;
}

void FreeHeldEntries(PoolEntry* held) {
    for (uint32_t t = 0; t < kSlotCount; ++t) {
        FreeEntry(held[t]);
    }
}

// The held copy in slot group `group`, or a fresh copy of the slot's table.
int32_t EntryForGroup(const TablePool& pool, const void* slotTable, uint32_t group, const uint32_t* groups,
                      uint32_t slots, PoolEntry* held, uint32_t heldCount, PoolEntry* entry) {
    for (uint32_t h = 0; h < heldCount; ++h) {
        // A null table marks a copy that has already been handed out. Clearing the held entry
        // passes ownership to the caller, so that the final FreeHeldEntries does not free a copy
        // in use.
        if (groups[slots + h] == group && held[h].table != nullptr) {
            *entry = held[h];
            held[h] = {};
            return kResultOk;
        }
    }
    *entry = {};
    entry->table = static_cast<uint8_t*>(KernelAlloc(pool.elementSize));
    if (entry->table == nullptr) {
        return kResultNoMemory;
    }
    // Copies the full element size, so the slot's table must be readable that far. The pool needs
    // its own copy to tell later whether a slot's table still matches the one its forms were built
    // from.
    std::memcpy(entry->table, slotTable, pool.elementSize);
    return kResultOk;
}

void StoreEntry(TablePool& pool, uint32_t index, const PoolEntry& entry) {
    pool.tables[index] = entry.table;
    pool.derived[index][0] = entry.derived[0];
    pool.derived[index][1] = entry.derived[1];
}

// Canonical codes in code order grow when read left-aligned, so equal
// prefixes of the long codes are neighbours.
uint32_t CountLongPrefixes(const HuffmanCode* codes, uint32_t count, uint32_t firstLevelBits) {
    uint32_t prefixes = 0;
    // No prefix can have this value, as prefixes are shorter than 16 bits, so the first long code
    // is always counted. With 10 first-level bits the 12-bit codes 0xFF8 to 0xFFB share prefix
    // 0x3FE and need one sub-table. This count sizes the allocation that FillLookupTable writes
    // into and must agree with its own test for a new prefix.
    uint32_t last = UINT32_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        if (codes[i].length > firstLevelBits) {
            const uint32_t prefix = codes[i].code >> (codes[i].length - firstLevelBits);
            if (prefix != last) {
                ++prefixes;
                last = prefix;
            }
        }
    }
    return prefixes;
}

void FillEntries(uint32_t* table, uint32_t start, uint32_t count, uint32_t value) {
    std::fill(table + start, table + start + count, value);
}

// Gives each code all the indexes that begin with its bits. The table must already be filled with
// kLookupNoCode and have room for the sub-tables that CountLongPrefixes found.
void FillLookupTable(const uint8_t* specification, const HuffmanCode* codes, uint32_t count,
                     uint32_t firstLevelBits, uint32_t* table) {
    const uint32_t subBits = kLongestCode - firstLevelBits;
    uint32_t subTables = 0;
    uint32_t lastPrefix = UINT32_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = codes[i].length;
        const uint32_t code = codes[i].code;
        // Symbol 5 with length 3 becomes 0x305. The largest possible value, 0x10FF, stays below
        // kLookupSubTable, so readers can tell the two sorts of entry apart.
        const uint32_t entry = specification[kCountBytes + i] | length << 8;
        if (length <= firstLevelBits) {
            const uint32_t span = firstLevelBits - length;
            // With 10 first-level bits the 3-bit code 101 fills 128 entries from 5 << 7 = 640 on,
            // whatever the next seven bits are.
            FillEntries(table, code << span, 1u << span, entry);
            continue;
        }
        const uint32_t tail = length - firstLevelBits;
        const uint32_t prefix = code >> tail;
        if (prefix != lastPrefix) {
            // Holds the sub-table's number, not its position; a reader has to work out the
            // position as is done for base below.
            table[prefix] = kLookupSubTable + subTables;
            ++subTables;
            lastPrefix = prefix;
        }
        const uint32_t base = (1u << firstLevelBits) + (subTables - 1) * (1u << subBits);
        // The bits after the prefix, left-aligned in the sub-table's index. With 10 first-level
        // bits the 12-bit code 0xFF9 leaves rest 1 and fills 16 entries from base + 16; the second
        // sub-table has its base at 1024 + 64 = 1088.
        const uint32_t rest = code & ((1u << tail) - 1);
        FillEntries(table, base + (rest << (kLongestCode - length)), 1u << (kLongestCode - length), entry);
    }
}

// Symbols without a code keep length 0. The specification must have passed TableSize, because its
// symbols index the new array directly and a DC array has just 17 entries.
int32_t BuildEncodingForm(const uint8_t* specification, uint32_t symbolValues, void** form) {
    HuffmanCode codes[kAcSymbolValues];
    if (const int32_t result = GenerateCodes(specification, codes); result != kResultOk) {
        return result;
    }
    const uint32_t bytes = symbolValues * static_cast<uint32_t>(sizeof(HuffmanCode));
    auto* table = static_cast<HuffmanCode*>(KernelAlloc(bytes));
    if (table == nullptr) {
        return kResultNoMemory;
    }
    std::memset(table, 0, bytes);
    const uint32_t count = SymbolCount(specification);
    for (uint32_t i = 0; i < count; ++i) {
        table[specification[kCountBytes + i]] = codes[i];
    }
    *form = table;
    return kResultOk;
}

int32_t BuildHuffmanForm(uint32_t kind, int32_t direction, const void* specification, void** form) {
    uint32_t size = 0;
    if (const int32_t result = TableSize(kind, specification, &size); result != kResultOk) {
        return result;
    }
    const auto* bytes = static_cast<const uint8_t*>(specification);
    if (direction == kDirectionEncode) {
        return BuildEncodingForm(bytes, kind == kTableDc ? kDcSymbolValues : kAcSymbolValues, form);
    }
    if (direction == kDirectionDecode) {
        uint32_t* table = nullptr;
        // On failure the table is null, so the caller finds no half-built form to free.
        const int32_t result = BuildLookupTable(bytes, kind == kTableDc ? kDcLookupBits : kAcLookupBits, &table);
        *form = table;
        return result;
    }
    return kResultOk;
}

}  // namespace

int32_t TableSize(uint32_t kind, const void* specification, uint32_t* size) {
    if (kind > kTableAc) {
        return kResultBadTableKind;
    }
    if (specification == nullptr) {
        return MissingTableCode(kind);
    }
    if (kind == kTableQuant) {
        *size = QuantTableSize(static_cast<const uint32_t*>(specification));
        return kResultOk;
    }
    const auto* bytes = static_cast<const uint8_t*>(specification);
    const uint32_t count = SymbolCount(bytes);
    if (kind == kTableDc) {
        // The count is tested before the loop, which would otherwise read past the 17 symbols a DC
        // table may list.
        if (count > kDcSymbolValues) {
            return kResultNoDcTable;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (bytes[kCountBytes + i] > kLargestDcSymbol) {
                return kResultNoDcTable;
            }
        }
    } else if (count > kAcSymbolValues) {
        return kResultNoAcTable;
    }
    *size = kCountBytes + count;
    return kResultOk;
}

int32_t GroupEqualTables(uint32_t* count, uint32_t kind, const void* const* specifications, uint32_t* groups) {
    const uint32_t entries = *count;
    uint32_t groupCount = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t size = 0;
        if (const int32_t result = TableSize(kind, specifications[i], &size); result != kResultOk) {
            return result;
        }
        groups[i] = i;
        for (uint32_t j = 0; j < i; ++j) {
            // Contents are compared with group leaders only, since other members equal their
            // leader; the pointer test comes first and is cheaper. Tables A, B, A give groups 0,
            // 1, 0 and a count of 2.
            if (specifications[j] == specifications[i] ||
                (groups[j] == j && SameTable(kind, specifications[j], specifications[i]))) {
                groups[i] = groups[j];
                break;
            }
        }
        if (groups[i] == i) {
            ++groupCount;
        }
    }
    *count = groupCount;
    return kResultOk;
}

int32_t PrepareTables(CodecContext* context, uint32_t direction, uint32_t kind) {
    if (kind > kTableAc) {
        return kResultBadTableKind;
    }
    if (direction != kDirectionEncode && direction != kDirectionDecode) {
        return kResultBadMode;
    }
    TablePool& pool = Pool(context, kind);
    const uint32_t slots = SlotsInUse(context);
    const void* list[2 * kSlotCount];
    uint32_t groups[2 * kSlotCount];
    for (uint32_t i = 0; i < slots; ++i) {
        list[i] = SlotTable(context, kind, i);
    }
    // Held copies are listed after the slots, and a group is named by its first member, so a copy
    // that some slot still uses has a group below `slots`. With slots A, B, B and held copies B, C
    // the groups are 0, 1, 1, 1, 4: C is freed, A is copied into entry 0, B moves to entry 1 and
    // slotMap becomes 0, 1, 1.
    const uint32_t heldCount = std::min(pool.tableCount, kSlotCount);
    for (uint32_t h = 0; h < heldCount; ++h) {
        list[slots + h] = pool.tables[h];
    }
    uint32_t groupCount = slots + heldCount;
    if (const int32_t result = GroupEqualTables(&groupCount, kind, list, groups); result != kResultOk) {
        return result;
    }

    // Up to here the pool is untouched, so an invalid table leaves it as it was.
    PoolEntry held[kSlotCount];
    TakeHeldEntries(pool, held);
    // A held copy whose group no slot leads is no longer used.
    for (uint32_t h = 0; h < heldCount; ++h) {
        if (groups[slots + h] >= slots) {
            FreeEntry(held[h]);
        }
    }

    // The direction values 1 and 2 become the indexes 0 and 1 of the derived forms.
    const uint32_t form = direction - 1;
    uint32_t next = 0;
    for (uint32_t i = 0; i < slots; ++i) {
        // The leader has a lower index, so its slotMap entry is already set.
        if (groups[i] != i) {
            pool.slotMap[i] = pool.slotMap[groups[i]];
            continue;
        }
        PoolEntry entry{};
        int32_t result = EntryForGroup(pool, list[i], i, groups, slots, held, heldCount, &entry);
        // A reused copy may bring this form with it; a form for the other direction is kept as
        // well.
        if (result == kResultOk && entry.derived[form] == nullptr) {
            result = kTableBuilders[kind](context, static_cast<int32_t>(direction), entry.table, &entry.derived[form]);
        }
        // Entries stored so far stay with the pool and are counted by `next`; the current entry
        // and the copies not yet reused are freed.
        if (result != kResultOk) {
            FreeEntry(entry);
            FreeHeldEntries(held);
            pool.tableCount = next;
            return result;
        }
        StoreEntry(pool, next, entry);
        pool.slotMap[i] = next;
        ++next;
    }
    pool.tableCount = next;
    FreeHeldEntries(held);
    return kResultOk;
}

int32_t BuildDcCoder(CodecContext* /*context*/, int32_t direction, const void* specification, void** form) {
    return BuildHuffmanForm(kTableDc, direction, specification, form);
}

int32_t BuildAcCoder(CodecContext* /*context*/, int32_t direction, const void* specification, void** form) {
    return BuildHuffmanForm(kTableAc, direction, specification, form);
}

// Codes of one length count upwards, and a step to the next length appends a zero bit. Two codes
// of length 2 and three of length 3 give 00, 01, then 100, 101, 110.
int32_t GenerateCodes(const uint8_t* specification, HuffmanCode* codes) {
    uint32_t code = 0;
    uint32_t index = 0;
    for (uint32_t length = 1; length <= kLongestCode; ++length) {
        for (uint32_t n = 0; n < specification[length - 1]; ++n) {
            // The first test keeps the index inside the caller's array, the second stops a code
            // that needs more bits than its length has.
            if (index >= kAcSymbolValues || code >= (1u << length)) {
                return kResultNoAcTable;
            }
            codes[index++] = {length, code++};
        }
        code <<= 1;
    }
    return kResultOk;
}

int32_t BuildLookupTable(const uint8_t* specification, uint32_t firstLevelBits, uint32_t** table) {
    *table = nullptr;
    if (firstLevelBits == 0 || firstLevelBits >= kLongestCode) {
        return kResultNoAcTable;
    }
    HuffmanCode codes[kAcSymbolValues];
    if (const int32_t result = GenerateCodes(specification, codes); result != kResultOk) {
        return result;
    }
    const uint32_t count = SymbolCount(specification);
    const uint32_t prefixes = CountLongPrefixes(codes, count, firstLevelBits);
    // With 10 first-level bits and 3 long prefixes this is 1024 + 3 * 64 = 1216 entries.
    const uint32_t entries = (1u << firstLevelBits) + prefixes * (1u << (kLongestCode - firstLevelBits));
    auto* lookup = static_cast<uint32_t*>(KernelAlloc(entries * static_cast<uint32_t>(sizeof(uint32_t))));
    if (lookup == nullptr) {
        return kResultNoMemory;
    }
    // Bit patterns that begin with no code must read as kLookupNoCode, so this comes before the
    // codes are entered.
    FillEntries(lookup, 0, entries, kLookupNoCode);
    FillLookupTable(specification, codes, count, firstLevelBits, lookup);
    *table = lookup;
    return kResultOk;
}

void ReleaseTablePools(CodecContext* context) {
    for (TablePool& pool : context->state.pools) {
        for (uint32_t t = 0; t < kSlotCount; ++t) {
            FreeBlock(pool.tables[t]);
            FreeBlock(pool.derived[t][0]);
            FreeBlock(pool.derived[t][1]);
            pool.slotMap[t] = 0;
        }
        pool.tableCount = 0;
    }
}

}  // namespace vorn
