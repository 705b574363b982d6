#include "decoder/huffman_value_lookups.h"

#include <algorithm>
#include <cstring>

#include "decoder/table_pool.h"

namespace vorn {
namespace {

constexpr uint32_t kValueIndexMask = (1u << kValueLookupBits) - 1;
constexpr uint32_t kDefinitionCounts = 16;
constexpr uint32_t kPoolEntries = sizeof(TablePool::tables) / sizeof(TablePool::tables[0]);
// The lookups are checked again after every restart marker; where the
// markers come this close, that costs more than the lookups save.
constexpr int32_t kShortestLookupInterval = 8;

uint32_t CodeLength(uint32_t entry) { return (entry >> 8) & 0x1F; }

// The standard sign extension of a size-`size` value: a value whose top bit
// is clear is negative.
int32_t Extend(uint32_t bits, uint32_t size) {
    return bits >> (size - 1) != 0 ? static_cast<int32_t>(bits) : static_cast<int32_t>(bits) - (1 << size) + 1;
}

constexpr uint32_t ValueEntry(uint32_t bits, uint32_t run, int32_t value) {
    return bits | run << kValueRunShift | static_cast<uint32_t>(value) << kValueShift;
}

// The entry for the index bits `index` where the decoding table's entry for
// them is `entry`. A zero run of 16 and the other symbols of size 0 but the
// end of block are left to the decoding table.
uint32_t ValueEntryFor(uint32_t entry, uint32_t index, bool ac) {
    if (entry >= kLookupSubTable) {
        return 0;
    }
    const uint32_t length = CodeLength(entry);
    const uint32_t symbol = entry & 0xFF;
    const uint32_t size = ac ? symbol & 0x0F : symbol;
    if (length + size > kValueLookupBits) {
        return 0;
    }
    if (ac && size == 0) {
        return symbol == 0 ? ValueEntry(length, kEndOfBlockRun, 0) : 0;
    }
    const uint32_t bits = (index >> (kValueLookupBits - length - size)) & ((1u << size) - 1);
    const int32_t value = size == 0 ? 0 : Extend(bits, size);
    return ValueEntry(length + size, ac ? symbol >> 4 : 0, value);
}

// A DC entry with the AC table's end of block folded in where its code
// follows within the index bits: the rest of the index then starts with
// every continuation of that code, so any of them shows it.
uint32_t WithEndOfBlock(uint32_t dcEntry, uint32_t index, const uint32_t* acTable) {
    const uint32_t used = dcEntry & kValueBitsMask;
    if (dcEntry == 0 || used >= kValueLookupBits) {
        return dcEntry;
    }
    const uint32_t rest = (index << used) & kValueIndexMask;
    const uint32_t acEntry = acTable[rest << (kAcLookupBits - kValueLookupBits)];
    const uint32_t length = CodeLength(acEntry);
    if (acEntry >= kLookupSubTable || (acEntry & 0xFF) != 0 || used + length > kValueLookupBits) {
        return dcEntry;
    }
    return dcEntry + length + (kEndOfBlockRun << kValueRunShift);
}

// `endOfBlock` null: an AC table's lookup; else a DC table's, with the end of
// block of that AC table.
void FillValueLookup(ValueLookup& lookup, const uint32_t* table, const uint32_t* endOfBlock) {
    const bool ac = endOfBlock == nullptr;
    const uint32_t firstLevelBits = ac ? kAcLookupBits : kDcLookupBits;
    for (uint32_t index = 0; index < (1u << kValueLookupBits); ++index) {
        const uint32_t entry = ValueEntryFor(table[index << (firstLevelBits - kValueLookupBits)], index, ac);
        lookup.entries[index] = ac ? entry : WithEndOfBlock(entry, index, endOfBlock);
    }
}

// The bytes of a definition: its 16 counts and the symbols they count.
uint32_t DefinitionBytes(const uint8_t* definition) {
    uint32_t bytes = kDefinitionCounts;
    for (uint32_t i = 0; i < kDefinitionCounts; ++i) {
        bytes += definition[i];
    }
    return std::min(bytes, kLargestDefinition);
}

// The pool entry that holds a decoding table, or kPoolEntries.
uint32_t PoolEntryOf(const TablePool& pool, const uint32_t* table) {
    for (uint32_t t = 0; t < std::min(pool.tableCount, kPoolEntries); ++t) {
        if (pool.derived[t][kDirectionDecode - 1] == table && pool.tables[t] != nullptr) {
            return t;
        }
    }
    return kPoolEntries;
}

// Notes the table and, where the pool holds it, its pool entry and
// definition.
void NoteSource(CodecContext* context, const uint32_t* table, uint32_t kind, LookupSource& source) {
    const TablePool& pool = Pool(context, kind);
    const uint32_t t = PoolEntryOf(pool, table);
    source.table = table;
    source.poolEntry = t;
    source.definitionBytes = 0;
    if (t < kPoolEntries) {
        source.definitionBytes = DefinitionBytes(pool.tables[t]);
        std::memcpy(source.definition, pool.tables[t], source.definitionBytes);
    }
}

// Whether the pool still holds the table with the definition noted.
// Equal counts mean equal lengths, so the noted length covers the whole
// definition.
bool StillHeld(CodecContext* context, const LookupSource& source, uint32_t kind) {
    const TablePool& pool = Pool(context, kind);
    const uint32_t t = source.poolEntry;
    return source.definitionBytes != 0 && t < std::min(pool.tableCount, kPoolEntries) &&
           pool.derived[t][kDirectionDecode - 1] == source.table && pool.tables[t] != nullptr &&
           std::memcmp(pool.tables[t], source.definition, source.definitionBytes) == 0;
}

bool StillHeld(CodecContext* context, const ValueLookup& lookup) {
    if (lookup.ac != 0) {
        return StillHeld(context, lookup.first, kTableAc);
    }
    return StillHeld(context, lookup.first, kTableDc) && StillHeld(context, lookup.endOfBlock, kTableAc);
}

// Keeps the lookups whose tables the pool still holds with the same
// definitions; the others may have been replaced since they were built.
void CheckValueLookups(CodecContext* context) {
    BitReader& bits = Bits(context);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < std::min(bits.valueLookupCount, kValueLookupSlots); ++i) {
        if (!StillHeld(context, bits.valueLookups[i])) {
            continue;
        }
        if (kept != i) {
            bits.valueLookups[kept] = bits.valueLookups[i];
        }
        ++kept;
    }
    if (kept != bits.valueLookupCount) {
        // The lookups moved: what the MCU's positions pointed at is gone.
        bits.mcuLookups.positions = 0;
    }
    bits.valueLookupCount = kept;
    bits.valueLookupsChecked = 1;
}

bool LookupServes(const ValueLookup& lookup, const uint32_t* table, const uint32_t* endOfBlock) {
    return lookup.first.table == table && (lookup.ac != 0) == (endOfBlock == nullptr) &&
           (endOfBlock == nullptr || lookup.endOfBlock.table == endOfBlock);
}

// The lookup of an AC table (`endOfBlock` null) or of a DC table with the
// end of block of an AC table, built on first use; kNoValues where every
// slot is taken.
const uint32_t* ValueLookupOf(CodecContext* context, const uint32_t* table, const uint32_t* endOfBlock) {
    BitReader& bits = Bits(context);
    for (uint32_t i = 0; i < bits.valueLookupCount; ++i) {
        if (LookupServes(bits.valueLookups[i], table, endOfBlock)) {
            return bits.valueLookups[i].entries;
        }
    }
    if (bits.valueLookupCount >= kValueLookupSlots) {
        return kNoValues.data();
    }
    ValueLookup& lookup = bits.valueLookups[bits.valueLookupCount++];
    FillValueLookup(lookup, table, endOfBlock);
    lookup.ac = endOfBlock == nullptr ? 1 : 0;
    NoteSource(context, table, endOfBlock == nullptr ? kTableAc : kTableDc, lookup.first);
    lookup.endOfBlock.table = nullptr;
    if (endOfBlock != nullptr) {
        NoteSource(context, endOfBlock, kTableAc, lookup.endOfBlock);
    }
    return lookup.entries;
}

}  // namespace

static_assert(kValueLookupBits <= kAcLookupBits && kValueLookupBits <= kDcLookupBits);

constinit const std::array<uint32_t, 1u << kValueLookupBits> kNoValues{};
constinit const McuLookups kNoLookups{};

bool LookupsPayOff(const RestartState& restart) {
    return restart.restartInterval <= 0 || restart.restartInterval >= kShortestLookupInterval;
}

const McuLookups& BuildMcuLookups(CodecContext* context, const EntropyBlock* blocks, uint32_t positions) {
    BitReader& bits = Bits(context);
    if (bits.valueLookupsChecked == 0) {
        CheckValueLookups(context);
    }
    McuLookups& lookups = bits.mcuLookups;
    for (uint32_t p = 0; p < positions; ++p) {
        lookups.acValues[p] = ValueLookupOf(context, blocks[p].acTable, nullptr);
        lookups.dcValues[p] = ValueLookupOf(context, blocks[p].dcTable, blocks[p].acTable);
        lookups.dcTable[p] = blocks[p].dcTable;
        lookups.acTable[p] = blocks[p].acTable;
    }
    lookups.positions = positions;
    return lookups;
}

}  // namespace vorn
