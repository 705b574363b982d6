// The sequential decoder's value lookups: for the next stream bits, the
// coefficient a short code and its value bits stand for, ready to store.
// Built from the table pool's decoding tables (see bit_reader_state.h for
// how long they are trusted).
#pragma once

#include <array>
#include <cstdint>

#include "decoder/bit_reader_state.h"
#include "decoder/huffman_decoder.h"
#include "decoder/restart_state.h"
#include "frame/codec_context.h"

namespace vorn {

// An entry: 0 where the code and its value bits do not all lie within the
// index bits, or the code needs the decoding table; otherwise the bits they
// take together in bits 0 to 4, the zero run before the value in bits 8 to
// 15 and the value in bits 16 to 31.
inline constexpr uint32_t kValueBitsMask = 0x1F;
inline constexpr uint32_t kValueRunShift = 8;
inline constexpr uint32_t kValueShift = 16;
// The run of an AC end of block, which takes the position past the block's
// last; in a DC entry, the mark of an end of block right after the value.
inline constexpr uint32_t kEndOfBlockRun = 0x80;

// Every entry 0: the lookup of a table that has none.
extern const std::array<uint32_t, 1u << kValueLookupBits> kNoValues;
// No lookup for any position.
extern const McuLookups kNoLookups;

// Marks the lookups for checking against the table pool before their next
// use: tables may have been replaced since.
inline void RecheckValueLookups(BitReader& bits) { bits.valueLookupsChecked = 0; }

// Whether the lookups save more than checking them after every restart
// marker costs.
bool LookupsPayOff(const RestartState& restart);

// Builds the lookups of the blocks at the first `positions` positions of an
// MCU where missing, after checking them against the pool where due.
const McuLookups& BuildMcuLookups(CodecContext* context, const EntropyBlock* blocks, uint32_t positions);

// The lookups of the blocks at the first `blocksPerMcu` positions of an MCU
// (at most kLookupPositions); a block whose tables differ from those its
// position was found for must take kNoValues. The last call's are kept
// while they serve.
inline const McuLookups& FindMcuLookups(CodecContext* context, const EntropyBlock* blocks, uint32_t blocksPerMcu) {
    const BitReader& bits = Bits(context);
    const McuLookups& lookups = bits.mcuLookups;
    const uint32_t positions = blocksPerMcu < kLookupPositions ? blocksPerMcu : kLookupPositions;
    bool same = bits.valueLookupsChecked != 0 && positions != 0 && lookups.positions == positions;
    for (uint32_t p = 0; same && p < positions; ++p) {
        same = lookups.dcTable[p] == blocks[p].dcTable && lookups.acTable[p] == blocks[p].acTable;
    }
    return same ? lookups : BuildMcuLookups(context, blocks, positions);
}

}  // namespace vorn
