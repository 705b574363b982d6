// The entropy decoder's bit reader, DC predictors and value lookups.
#pragma once

#include <cstdint>

namespace vorn {

// The sequential decoder looks the next bits up in tables that hold, for the
// codes short enough, the value bits after the code already read: one per
// AC table in use, and one per DC table and the AC table of its component,
// whose end of block right after the DC value it also holds. Each is built
// from its tables when first needed. Tables are replaced only by markers,
// after which the bit reader starts again; a lookup is then used again only
// where the table pool shows its tables unchanged.
inline constexpr uint32_t kValueLookupBits = 10;
inline constexpr uint32_t kValueLookupSlots = 4;
// The bytes of the largest Huffman table definition: 16 counts, 256 symbols.
inline constexpr uint32_t kLargestDefinition = 272;

// A decoding table a lookup was built from, and the table pool's
// definition of it then (none where the pool does not hold it).
struct LookupSource {
    const uint32_t* table;
    // The pool entry that held the table; meaningful where definitionBytes is not 0.
    uint32_t poolEntry;
    uint32_t definitionBytes;
    uint8_t definition[kLargestDefinition];
};

struct ValueLookup {
    // An AC table alone, or a DC table and the AC table whose end of block
    // it holds.
    LookupSource first;
    LookupSource endOfBlock;
    // 1 for an AC table's lookup.
    uint32_t ac;
    uint32_t entries[1u << kValueLookupBits];
};

// The lookups of the blocks at the first positions of an MCU, as the last
// call of the sequential decoder found them.
inline constexpr uint32_t kLookupPositions = 10;

struct McuLookups {
    uint32_t positions;
    const uint32_t* dcTable[kLookupPositions];
    const uint32_t* acTable[kLookupPositions];
    const uint32_t* dcValues[kLookupPositions];
    const uint32_t* acValues[kLookupPositions];
};

struct BitReader {
    // The next stream bits, the first of them in bit 31.
    uint32_t bitBuffer;
    // Goes negative once bits are consumed after the data has ended.
    int32_t bitsValid;
    uint32_t bitsFree;
    const uint8_t* entropyBase;
    const uint8_t* entropyCursor;
    const uint8_t* entropyEnd;
    int32_t entropyMode;
    uint32_t markerPending;
    uint32_t endOfImage;
    // One per scan component, and one more for the lossless restart prediction.
    int32_t dcPredictors[65];
    // valueLookups[0] to [valueLookupCount - 1] are built; they must be
    // checked against the table pool before the next use where
    // valueLookupsChecked is 0, and mcuLookups holds only while it is 1.
    uint32_t valueLookupCount;
    uint32_t valueLookupsChecked;
    McuLookups mcuLookups;
    ValueLookup valueLookups[kValueLookupSlots];
};

}  // namespace vorn
