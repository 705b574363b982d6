// The bit reader of progressive scans on a working copy in locals: codes
// looked up, value bits read and the buffer refilled, four plain bytes at a
// time where the data allows it and through the shared reader everywhere
// else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/entropy_words.h"
#include "decoder/table_pool.h"
#include "frame/codec_context.h"

namespace vorn {

namespace internal {

// Test only: while held, the block decoders leave every refill to the
// careful reader instead of loading plain bytes several at a time.
void HoldBackFastBitReading(bool held);

}  // namespace internal

namespace scan {

using entropy::AddWord;
using entropy::HoldsPrefix;
using entropy::LoadWord;

inline constexpr uint32_t kBufferBits = 32;
inline constexpr ptrdiff_t kWordBytes = 4;

// A block is decoded on a working copy of the bit reader. While the next
// bytes are plain data (no 0xFF) and the run goes on after them, the refill
// after a consumption loads four of them at once; anywhere else the shared
// reader refills with every rule (markers, stuffed bytes, run ends). Either
// way the reader stands after every consumption exactly where consuming
// through SkipBits would leave it.
struct BlockBits {
    CodecContext* context;
    uint32_t buffer;
    int32_t valid;
    uint32_t free;
    const uint8_t* cursor;
    // While the cursor is below this, no marker is pending and a further
    // byte of the run follows the next four.
    const uint8_t* wordEnd;
};

BlockBits LoadBlockBits(CodecContext* context);

inline void StoreBlockBits(const BlockBits& state) {
    BitReader& bits = Bits(state.context);
    bits.bitBuffer = state.buffer;
    bits.bitsValid = state.valid;
    bits.bitsFree = state.free;
    bits.entropyCursor = state.cursor;
}

// The next refill may load plain bytes at once.
inline bool PlainWordAhead(const BlockBits& state) {
    return state.cursor < state.wordEnd && !HoldsPrefix(LoadWord(state.cursor));
}

// The refill with every rule of the shared reader.
int32_t RefillCarefully(BlockBits& state);

// free - 8 <= 24 holds exactly when 8 <= free <= 32: a whole byte fits and
// the data has not run out.
inline void RefillFromWord(BlockBits& state) {
    if (state.free - 8u <= kBufferBits - 8u) {
        AddWord(state, LoadWord(state.cursor));
    }
}

inline int32_t Refill(BlockBits& state) {
    if (state.free - 8u > kBufferBits - 8u) {
        return kResultOk;
    }
    if (state.cursor < state.wordEnd) {
        const uint32_t word = LoadWord(state.cursor);
        if (!HoldsPrefix(word)) {
            AddWord(state, word);
            return kResultOk;
        }
    }
    return RefillCarefully(state);
}

inline void Consume(BlockBits& state, uint32_t count) {
    state.buffer = count < kBufferBits ? state.buffer << count : 0;
    state.valid -= static_cast<int32_t>(count);
    state.free += count;
}

inline int32_t Skip(BlockBits& state, uint32_t count) {
    Consume(state, count);
    return Refill(state);
}

// Reads `count` bits as an unsigned number; reading none neither consumes nor refills.
inline int32_t ReadBits(BlockBits& state, uint32_t count, uint32_t* value) {
    if (count == 0) {
        *value = 0;
        return kResultOk;
    }
    *value = count >= kBufferBits ? state.buffer : state.buffer >> (kBufferBits - count);
    return Skip(state, count);
}

// Several reads whose bits the buffer holds may be consumed together when the
// refill then loads plain bytes at once: the refills between them would have
// loaded some of those same bytes and met nothing that stops loading.
inline bool CanTakeTogether(const BlockBits& state, uint32_t count) {
    return static_cast<int32_t>(count) <= state.valid && PlainWordAhead(state);
}

// Consumes a code of `length` bits and reads the `count` bits after it.
inline int32_t ReadAfterCode(BlockBits& state, uint32_t length, uint32_t count, uint32_t* value) {
    if (count != 0 && CanTakeTogether(state, length + count)) {
        *value = (state.buffer << length) >> (kBufferBits - count);
        Consume(state, length + count);
        return Refill(state);
    }
    if (const int32_t result = Skip(state, length); result != kResultOk) {
        return result;
    }
    return ReadBits(state, count, value);
}

template <uint32_t FirstLevelBits>
inline uint32_t LookUp(const uint32_t* table, uint32_t buffer) {
    constexpr uint32_t kSubBits = kLongestCode - FirstLevelBits;
    const uint32_t entry = table[buffer >> (kBufferBits - FirstLevelBits)];
    if ((entry & kLookupSubTable) == 0) {
        return entry;
    }
    const uint32_t subTable = entry - kLookupSubTable;
    return table[(1u << FirstLevelBits) + (subTable << kSubBits) +
                 ((buffer >> (kBufferBits - kLongestCode)) & ((1u << kSubBits) - 1))];
}

inline uint32_t CodeLength(uint32_t entry) { return (entry >> 8) & 0x1F; }

// The standard sign extension of a size-`size` value (1 to 31): a value
// whose top bit is clear is negative.
inline int32_t Extend(uint32_t bits, uint32_t size) {
    const uint32_t negative = (bits >> (size - 1)) ^ 1u;
    return static_cast<int32_t>(bits - (((1u << size) - 1u) & (0u - negative)));
}

inline int16_t Low16(uint32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

}  // namespace scan

}  // namespace vorn
