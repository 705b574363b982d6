// The coding-table pool: one copy of every distinct quantisation or Huffman
// table in use, with the working forms that the coders read, built once per
// table and direction.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

// Builds the working form of one table for one direction into *form.
using TableBuilderFn = int32_t (*)(CodecContext* context, int32_t direction, const void* specification,
                                   void** form);

// One entry of the encoding form of a Huffman table, indexed by symbol value.
struct HuffmanCode {
    uint32_t length;
    // Right-aligned.
    uint32_t code;
};

inline constexpr uint32_t kDcSymbolValues = 17;
inline constexpr uint32_t kAcSymbolValues = 256;
// First-level widths of the decoding lookup tables.
inline constexpr uint32_t kDcLookupBits = 11;
inline constexpr uint32_t kAcLookupBits = 10;

// Lookup table entries: symbol | length << 8, kLookupSubTable + sub-table
// number, or kLookupNoCode.
inline constexpr uint32_t kLookupSubTable = 0x8000;
inline constexpr uint32_t kLookupNoCode = 0x10000;
inline constexpr uint32_t kLongestCode = 16;

// Makes the derived form for `direction` of every table that the slots in
// use point at; afterwards slotMap names each slot's pool entry.
int32_t PrepareTables(CodecContext* context, uint32_t direction, uint32_t kind);
// The number of bytes of a specification that take part in comparisons.
int32_t TableSize(uint32_t kind, const void* specification, uint32_t* size);
// Groups equal tables: on return *count is the number of groups and
// groups[i] the index of the first member of entry i's group.
int32_t GroupEqualTables(uint32_t* count, uint32_t kind, const void* const* specifications, uint32_t* groups);
int32_t BuildDcCoder(CodecContext* context, int32_t direction, const void* specification, void** form);
int32_t BuildAcCoder(CodecContext* context, int32_t direction, const void* specification, void** form);
// The canonical codes of a Huffman table in symbol order: codes[i] belongs to
// the i-th symbol listed. At most 256 codes; 0, or kResultNoAcTable when the
// table lists more or its codes overflow their lengths' code space.
int32_t GenerateCodes(const uint8_t* specification, HuffmanCode* codes);
// Allocates the two-level decoding table with `firstLevelBits` first-level bits.
int32_t BuildLookupTable(const uint8_t* specification, uint32_t firstLevelBits, uint32_t** table);
// Frees every held copy and derived form and empties the pools.
void ReleaseTablePools(CodecContext* context);

}  // namespace vorn
