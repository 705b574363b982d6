#include "decoder/huffman_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decoder/entropy_words.h"
#include "decoder/huffman_value_lookups.h"
#include "decoder/restart_markers.h"
#include "decoder/table_pool.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

using entropy::AddWord;
using entropy::HoldsPrefix;
using entropy::LoadWord;

constexpr uint32_t kBufferBits = 32;
constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kStuffedZero = 0x00;
constexpr uint32_t kBlockCoefficients = 64;
constexpr uint32_t kLastCoefficient = 63;
constexpr uint32_t kZeroRunSkip = 16;
// A segment whose only run is shorter than this cannot hold a scan's data.
constexpr uint32_t kShortestSegment = 4;

// The bit reader's working copy: the decoder keeps it in locals and writes
// it back once per operation.
struct BitState {
    uint32_t buffer;
    int32_t valid;
    uint32_t free;
    const uint8_t* base;
    const uint8_t* cursor;
    const uint8_t* end;
    int32_t mode;
    uint32_t markerPending;
    // While the cursor is below this, the next word of bytes may be loaded
    // without the careful rules (if none of them is 0xFF): no marker is
    // pending and a further byte follows the word in the run.
    const uint8_t* wordEnd;
};

// The fast refill reads this many bytes at once.
constexpr ptrdiff_t kWordBytes = 4;

void SetWordEnd(BitState& state) {
    const bool room = state.markerPending == 0 && state.end - state.cursor > kWordBytes;
    state.wordEnd = room ? state.end - kWordBytes : state.cursor;
}

BitState LoadBits(const BitReader& bits) {
    BitState state{bits.bitBuffer,    bits.bitsValid,  bits.bitsFree,      bits.entropyBase,
                   bits.entropyCursor, bits.entropyEnd, bits.entropyMode,   bits.markerPending,
                   nullptr};
    SetWordEnd(state);
    return state;
}

void StoreBits(BitReader& bits, const BitState& state) {
    bits.bitBuffer = state.buffer;
    bits.bitsValid = state.valid;
    bits.bitsFree = state.free;
    bits.entropyBase = state.base;
    bits.entropyCursor = state.cursor;
    bits.entropyEnd = state.end;
    bits.entropyMode = state.mode;
    bits.markerPending = state.markerPending;
}

int32_t TakeRun(CodecContext* context, BitState& state) {
    const uint8_t* run = nullptr;
    uint32_t count = 0;
    int32_t mode = kFetchTake;
    if (const int32_t result = FetchInput(context, &run, kCurrentPosition, &count, &mode); result != kResultOk) {
        return result;
    }
    state.base = run;
    state.cursor = run;
    state.end = run + count;
    state.mode = mode;
    return kResultOk;
}

bool RunUsedUp(const BitState& state) { return state.cursor == state.end; }

bool SegmentEnded(const BitState& state) { return state.mode == kFetchSegmentEnded && RunUsedUp(state); }

void AddByte(BitState& state, uint32_t byte) {
    state.buffer |= byte << (state.free - 8);
    state.free -= 8;
    state.valid += 8;
}

// The byte after a 0xFF decides whether the 0xFF is data. *data is false
// when loading has to stop: a marker, or a 0xFF that ends the data.
int32_t ReadAfterPrefix(CodecContext* context, BitState& state, bool* data) {
    *data = false;
    ++state.cursor;
    if (RunUsedUp(state)) {
        if (state.mode == kFetchSegmentEnded) {
            return kResultOk;
        }
        if (const int32_t result = TakeRun(context, state); result != kResultOk) {
            return result;
        }
        if (RunUsedUp(state)) {
            return kResultOk;
        }
    }
    const uint8_t next = *state.cursor;
    if (next == kStuffedZero) {
        ++state.cursor;
    } else if (next == kMarkerPrefix) {
        // FF FF 00 is one data byte; otherwise the second FF is looked at again.
        if (state.cursor + 1 < state.end && state.cursor[1] == kStuffedZero) {
            state.cursor += 2;
        }
    } else {
        state.markerPending = 1;
        return kResultOk;
    }
    *data = true;
    return kResultOk;
}

// The refill with every rule: run ends, 0xFF bytes, markers.
int32_t RefillCarefully(CodecContext* context, BitState& state) {
    while (state.free - 8u <= kBufferBits - 8u && state.markerPending == 0 && !SegmentEnded(state)) {
        if (RunUsedUp(state)) {
            if (const int32_t result = TakeRun(context, state); result != kResultOk) {
                return result;
            }
            if (RunUsedUp(state)) {
                return kResultOk;
            }
            continue;
        }
        uint32_t byte = *state.cursor;
        if (byte == kMarkerPrefix) {
            bool data = false;
            if (const int32_t result = ReadAfterPrefix(context, state, &data); result != kResultOk) {
                return result;
            }
            if (!data) {
                return kResultOk;
            }
        } else {
            ++state.cursor;
        }
        AddByte(state, byte);
        if (RunUsedUp(state) && state.mode != kFetchSegmentEnded) {
            if (const int32_t result = TakeRun(context, state); result != kResultOk) {
                return result;
            }
        }
    }
    return kResultOk;
}

// Plain data bytes that are not the last of their run need none of the
// careful rules. free - 8 <= 24 holds exactly when 8 <= free <= 32. The
// careful refill works on a copy so that the caller's state can stay in
// registers.
inline int32_t Refill(CodecContext* context, BitState& state) {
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
    BitState copy = state;
    const int32_t result = RefillCarefully(context, copy);
    state = copy;
    SetWordEnd(state);
    return result;
}

inline void Consume(BitState& state, uint32_t count) {
    state.buffer <<= count;
    state.valid -= static_cast<int32_t>(count);
    state.free += count;
}

// The standard sign extension of a size-`size` value: a value whose top bit
// is clear is negative. Without a branch, as the top bit is random.
inline int32_t Extend(uint32_t bits, uint32_t size) {
    const uint32_t negative = (bits >> (size - 1)) ^ 1u;
    return static_cast<int32_t>(bits - (((1u << size) - 1u) & (0u - negative)));
}

// The entry for a first-level entry that is not a code: the sub-table's
// entry, or kLookupNoCode.
template <uint32_t FirstLevelBits>
inline uint32_t LookUpLongCode(const uint32_t* table, uint32_t entry, uint32_t buffer) {
    constexpr uint32_t kSubBits = kLongestCode - FirstLevelBits;
    if ((entry & kLookupSubTable) == 0) {
        return entry;
    }
    const uint32_t subTable = entry - kLookupSubTable;
    return table[(1u << FirstLevelBits) + (subTable << kSubBits) +
                 ((buffer >> (kBufferBits - kLongestCode)) & ((1u << kSubBits) - 1))];
}

// Codes and "no code" entries both lie at or above kLookupSubTable, so one
// test sends the short codes on.
template <uint32_t FirstLevelBits>
inline uint32_t LookUp(const uint32_t* table, uint32_t buffer) {
    const uint32_t entry = table[buffer >> (kBufferBits - FirstLevelBits)];
    return entry < kLookupSubTable ? entry : LookUpLongCode<FirstLevelBits>(table, entry, buffer);
}

inline uint32_t CodeLength(uint32_t entry) { return (entry >> 8) & 0x1F; }

// Consumes a code of `length` bits and the `size` value bits after it. When
// both together are more than the buffer holds, the code goes first and the
// buffer is refilled before the value is read.
inline int32_t ReadValue(CodecContext* context, BitState& state, uint32_t length, uint32_t size, int32_t* value) {
    uint32_t bits = 0;
    if (static_cast<int32_t>(length + size) > state.valid) {
        Consume(state, length);
        if (const int32_t result = Refill(context, state); result != kResultOk) {
            return result;
        }
        bits = state.buffer >> (kBufferBits - size);
    } else {
        bits = (state.buffer << length) >> (kBufferBits - size);
        Consume(state, length);
    }
    Consume(state, size);
    *value = Extend(bits, size);
    return Refill(context, state);
}

int32_t DecodeDc(CodecContext* context, BitState& state, int16_t* block, int32_t* dcPredictor,
                 const uint32_t* dcTable) {
    const uint32_t entry = LookUp<kDcLookupBits>(dcTable, state.buffer);
    if ((entry & kLookupNoCode) != 0) {
        return kResultCorruptData;
    }
    const uint32_t length = CodeLength(entry);
    const uint32_t size = entry & 0xFF;
    int32_t difference = 0;
    if (size == 0) {
        Consume(state, length);
        if (const int32_t result = Refill(context, state); result != kResultOk) {
            return result;
        }
    } else if (const int32_t result = ReadValue(context, state, length, size, &difference); result != kResultOk) {
        return result;
    }
    *dcPredictor = static_cast<int32_t>(static_cast<uint32_t>(*dcPredictor) + static_cast<uint32_t>(difference));
    block[0] = static_cast<int16_t>(*dcPredictor);
    return kResultOk;
}

int32_t DecodeAc(CodecContext* context, BitState& state, int16_t* block, const uint32_t* acTable, uint32_t k) {
    while (k < kBlockCoefficients) {
        const uint32_t entry = LookUp<kAcLookupBits>(acTable, state.buffer);
        if ((entry & kLookupNoCode) != 0) {
            return kResultCorruptData;
        }
        const uint32_t length = CodeLength(entry);
        const uint32_t run = (entry >> 4) & 0x0F;
        const uint32_t size = entry & 0x0F;
        if (size == 0) {
            Consume(state, length);
            if (const int32_t result = Refill(context, state); result != kResultOk) {
                return result;
            }
            if (run == 0) {
                return kResultOk;
            }
            k += kZeroRunSkip;
            continue;
        }
        if (k + run > kLastCoefficient) {
            return kResultCorruptData;
        }
        int32_t value = 0;
        if (const int32_t result = ReadValue(context, state, length, size, &value); result != kResultOk) {
            return result;
        }
        block[k + run] = static_cast<int16_t>(value);
        k += run + 1;
    }
    return kResultOk;
}

// While plain bytes follow in the run, a block is read through a 64-bit
// window that is filled eight bytes at a time. The bit reader's state that
// byte-by-byte loading would have after each code follows from the window:
// its bit count is the one from 25 to 32 that differs from the window's by
// whole bytes, and the bytes beyond it are plain bytes that the cursor gives
// back. The window holds at least 32 bits before every code, so a code and
// its value bits are always read in one step.
struct BitWindow {
    uint64_t bits;
    int32_t valid;
    const uint8_t* cursor;
    // The cursor must lie below this for a fill: a further byte follows the eight.
    const uint8_t* limit;
};

constexpr uint32_t kWindowBits = 64;
constexpr ptrdiff_t kWindowBytes = 8;
constexpr int32_t kWindowLeast = 32;
// A refill that was not stopped leaves at least this many bits.
constexpr int32_t kRefilledBits = 25;
// A larger DC size comes only from a broken table; it takes the byte-by-byte path.
constexpr uint32_t kLargestSize = 16;

inline uint64_t LoadWindowWord(const uint8_t* bytes) {
    return static_cast<uint64_t>(LoadWord(bytes)) << 32 | LoadWord(bytes + 4);
}

// The number of bytes before the first 0xFF of the word (8 when there is
// none), counted from its most significant byte, which comes first in the
// stream. Each byte is tested on its own, so no borrow from a neighbour can
// fake a match.
inline uint32_t PlainLeadingBytes(uint64_t word) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t inverted = ~word;
    const uint64_t prefixes = ~(((inverted & kLow7) + kLow7) | inverted | kLow7);
    return static_cast<uint32_t>(std::countl_zero(prefixes)) / 8;
}

// Loads the whole bytes that fit, but none from the first 0xFF on: the
// careful reader decides what a 0xFF means. Fails when the window would
// still hold fewer bits than a code and its value may need.
inline bool FillWindow(BitWindow& window) {
    if (window.cursor >= window.limit) {
        return false;
    }
    const uint64_t word = LoadWindowWord(window.cursor);
    const uint32_t free = kWindowBits - static_cast<uint32_t>(window.valid);
    const uint32_t loaded = std::min(free & ~7u, 8 * PlainLeadingBytes(word));
    if (window.valid + static_cast<int32_t>(loaded) < kWindowLeast) {
        return false;
    }
    window.bits |= (word >> (kWindowBits - loaded)) << (free - loaded);
    window.cursor += loaded / 8;
    window.valid += static_cast<int32_t>(loaded);
    return true;
}

// Only a state just after a refill that was not stopped can be carried into
// the window.
bool OpenWindow(const BitState& state, BitWindow& window) {
    const bool refilled = state.markerPending == 0 && state.valid >= kRefilledBits &&
                          state.valid <= static_cast<int32_t>(kBufferBits) &&
                          state.free == kBufferBits - static_cast<uint32_t>(state.valid);
    if (!refilled || state.end - state.cursor <= kWindowBytes) {
        return false;
    }
    window = {static_cast<uint64_t>(state.buffer) << kBufferBits, state.valid, state.cursor,
              state.end - kWindowBytes};
    return window.valid >= kWindowLeast || FillWindow(window);
}

// Back to the byte-by-byte state at the same stream position, refilled as
// that loading would refill it after the last code.
int32_t CloseWindow(CodecContext* context, const BitWindow& window, BitState& state) {
    const int32_t valid =
        window.valid >= kRefilledBits ? kRefilledBits + ((window.valid - kRefilledBits) & 7) : window.valid;
    const auto top = static_cast<uint32_t>(window.bits >> kBufferBits);
    state.buffer = valid == 0 ? 0 : top & (~0u << (kBufferBits - static_cast<uint32_t>(valid)));
    state.valid = valid;
    state.free = kBufferBits - static_cast<uint32_t>(valid);
    state.cursor = window.cursor - (window.valid - valid) / 8;
    SetWordEnd(state);
    return Refill(context, state);
}

// 1 - 2^size: what turns a size-bit value whose top bit is clear into the
// negative number it stands for.
constexpr auto kNegativeOffsets = [] {
    std::array<int32_t, kLargestSize + 1> offsets{};
    for (uint32_t size = 1; size <= kLargestSize; ++size) {
        offsets[size] = 1 - (1 << size);
    }
    return offsets;
}();

// Takes a code and its value bits and returns the value sign-extended. The
// value's top bit is the sign bit of the window once the code is shifted out,
// which saves a second variable shift.
inline int32_t TakeWindowValue(BitWindow& window, uint32_t length, uint32_t size) {
    const uint64_t aligned = window.bits << length;
    const auto bits = static_cast<int32_t>(aligned >> (kWindowBits - size));
    const int32_t negative = ~static_cast<int32_t>(static_cast<int64_t>(aligned) >> 63);
    window.bits = aligned << size;
    window.valid -= static_cast<int32_t>(length + size);
    return bits + (kNegativeOffsets[size] & negative);
}

inline void SkipWindowBits(BitWindow& window, uint32_t length) {
    window.bits <<= length;
    window.valid -= static_cast<int32_t>(length);
}

// The value lookups are indexed by the window's top bits.
constexpr uint32_t kValueIndexShift = kWindowBits - kValueLookupBits;

// Whole-vector stores where the compiler has them: the block is cleared
// before every decode, so its handful of stores are on the hot path.
inline void ClearBlock(int16_t* block) {
#if defined(__SSE2__)
    for (uint32_t i = 0; i < kBlockCoefficients; i += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + i), _mm_setzero_si128());
    }
#else
    std::memset(block, 0, kBlockCoefficients * sizeof(int16_t));
#endif
}

// The window must hold its least before a code is looked up.
inline bool WindowReady(BitWindow& window) { return window.valid >= kWindowLeast || FillWindow(window); }

// Where the AC coefficients of a block stopped in the window.
enum class AcExit {
    kBlockDone,
    // The window cannot be filled: the careful reader goes on from *at.
    kCareful,
    kCorrupt
};

// Decodes the AC coefficients from *at on. A corrupt code is left unread.
inline AcExit DecodeAcInWindow(BitWindow& window, int16_t* block, const uint32_t* acTable, const uint32_t* acValues,
                               uint32_t* at) {
    uint32_t k = *at;
    do {
        if (!WindowReady(window)) {
            *at = k;
            return AcExit::kCareful;
        }
        const uint32_t fast = acValues[window.bits >> kValueIndexShift];
        if (fast != 0) {
            k += (fast >> kValueRunShift) & 0xFF;
            if (k > kLastCoefficient) {
                if ((fast >> kValueRunShift & kEndOfBlockRun) == 0) {
                    return AcExit::kCorrupt;
                }
                SkipWindowBits(window, fast & kValueBitsMask);
                return AcExit::kBlockDone;
            }
            block[k] = static_cast<int16_t>(fast >> kValueShift);
            SkipWindowBits(window, fast & kValueBitsMask);
            ++k;
            continue;
        }
        const auto top = static_cast<uint32_t>(window.bits >> kBufferBits);
        uint32_t entry = acTable[top >> (kBufferBits - kAcLookupBits)];
        if (entry >= kLookupSubTable) {
            entry = LookUpLongCode<kAcLookupBits>(acTable, entry, top);
            if ((entry & kLookupNoCode) != 0) {
                return AcExit::kCorrupt;
            }
        }
        const uint32_t length = CodeLength(entry);
        const uint32_t size = entry & 0x0F;
        if (size == 0) {
            SkipWindowBits(window, length);
            if ((entry & 0xF0) == 0) {
                return AcExit::kBlockDone;
            }
            k += kZeroRunSkip;
            continue;
        }
        k += (entry >> 4) & 0x0F;
        if (k > kLastCoefficient) {
            return AcExit::kCorrupt;
        }
        block[k] = static_cast<int16_t>(TakeWindowValue(window, length, size));
        ++k;
    } while (k < kBlockCoefficients);
    return AcExit::kBlockDone;
}

// Decodes a block with the careful reader from the current state.
int32_t DecodeCarefully(CodecContext* context, BitState& state, const EntropyBlock& job) {
    const int32_t result = DecodeDc(context, state, job.block, job.dcPredictor, job.dcTable);
    return result == kResultOk ? DecodeAc(context, state, job.block, job.acTable, 1) : result;
}

// Where DecodeMcuBlocks stands in its blocks.
struct BlockRun {
    const EntropyBlock* blocks;
    uint32_t count;
    uint32_t blocksPerMcu;
    RestartState* restart;
    uint32_t next;
    // Blocks of the current MCU still to come; 0 at an MCU boundary.
    uint32_t leftInMcu;
    // The run stopped at an MCU boundary that CheckRestart has to handle.
    bool stopped;
};

// At an MCU boundary: false when the next MCU must wait for CheckRestart.
// Inside the window no marker is pending, and a ready window holds the
// next 32 stream bits.
inline bool PassBoundaryInWindow(BitWindow& window, BlockRun& run) {
    if (run.leftInMcu != 0) {
        return true;
    }
    if (run.next != 0 &&
        !(WindowReady(window) && CountMcuWithoutMarker(*run.restart, static_cast<uint32_t>(window.bits >> kBufferBits)))) {
        return false;
    }
    run.leftInMcu = run.blocksPerMcu;
    return true;
}

// Counts a finished block; *result of the block decides whether it counts.
inline void FinishBlock(BlockRun& run, int32_t result) {
    if (result == kResultOk) {
        ++run.next;
        --run.leftInMcu;
    }
}

// Why decoding in the window stopped.
enum class WindowExit {
    // All that was asked for is decoded.
    kDone,
    // The next MCU must wait for CheckRestart.
    kBoundary,
    // Block run.next needs the careful reader from its start, or from its
    // AC position *at on.
    kBlockCareful,
    kAcCareful,
    kCorrupt
};

// Where the DC coefficient of a block left it.
enum class DcExit {
    // The AC coefficients follow.
    kAcNext,
    // An end of block followed: every AC coefficient is zero.
    kBlockDone,
    kCareful
};

// Decodes the DC coefficient, and the end of block where the lookup shows it
// right after the value.
inline DcExit DecodeDcInWindow(BitWindow& window, const EntropyBlock& job, const uint32_t* dcValues) {
    if (!WindowReady(window)) {
        return DcExit::kCareful;
    }
    const uint32_t fast = dcValues[window.bits >> kValueIndexShift];
    int32_t difference = 0;
    if (fast != 0) {
        SkipWindowBits(window, fast & kValueBitsMask);
        difference = static_cast<int32_t>(fast) >> kValueShift;
    } else {
        const uint32_t entry = LookUp<kDcLookupBits>(job.dcTable, static_cast<uint32_t>(window.bits >> kBufferBits));
        const uint32_t size = entry & 0xFF;
        if ((entry & kLookupNoCode) != 0 || size > kLargestSize) {
            return DcExit::kCareful;
        }
        const uint32_t length = CodeLength(entry);
        if (size == 0) {
            SkipWindowBits(window, length);
        } else {
            difference = TakeWindowValue(window, length, size);
        }
    }
    const auto predictor =
        static_cast<int32_t>(static_cast<uint32_t>(*job.dcPredictor) + static_cast<uint32_t>(difference));
    *job.dcPredictor = predictor;
    job.block[0] = static_cast<int16_t>(predictor);
    return (fast >> kValueRunShift & kEndOfBlockRun) != 0 ? DcExit::kBlockDone : DcExit::kAcNext;
}

// The lookups of a block: those found for its position in the MCU where its
// tables are the ones they were found for.
struct BlockValues {
    const uint32_t* dc;
    const uint32_t* ac;
};

inline BlockValues ValuesOf(const McuLookups& lookups, const EntropyBlock& job, uint32_t position) {
    if (position < lookups.positions && job.dcTable == lookups.dcTable[position] &&
        job.acTable == lookups.acTable[position]) {
        return {lookups.dcValues[position], lookups.acValues[position]};
    }
    return {kNoValues.data(), kNoValues.data()};
}

inline WindowExit DecodeBlockInWindow(BitWindow& window, const EntropyBlock& job, BlockValues values,
                                      uint32_t* at) {
    ClearBlock(job.block);
    const DcExit dc = DecodeDcInWindow(window, job, values.dc);
    if (dc != DcExit::kAcNext) {
        return dc == DcExit::kBlockDone ? WindowExit::kDone : WindowExit::kBlockCareful;
    }
    *at = 1;
    switch (DecodeAcInWindow(window, job.block, job.acTable, values.ac, at)) {
        case AcExit::kBlockDone:
            return WindowExit::kDone;
        case AcExit::kCareful:
            return WindowExit::kAcCareful;
        case AcExit::kCorrupt:
            break;
    }
    return WindowExit::kCorrupt;
}

// The blocks from run.next on, while they need none of the careful rules.
inline WindowExit DecodeBlocksInWindow(BitWindow& window, BlockRun& run, const McuLookups& lookups, uint32_t* at) {
    while (run.next < run.count) {
        if (!PassBoundaryInWindow(window, run)) {
            return WindowExit::kBoundary;
        }
        const EntropyBlock& job = run.blocks[run.next];
        const BlockValues values = ValuesOf(lookups, job, run.blocksPerMcu - run.leftInMcu);
        if (const WindowExit exit = DecodeBlockInWindow(window, job, values, at); exit != WindowExit::kDone) {
            return exit;
        }
        ++run.next;
        --run.leftInMcu;
    }
    return WindowExit::kDone;
}

// The hot loop works on copies whose addresses never escape, so that the
// window and the counters stay in registers: a predictor store could
// otherwise alias them.
inline WindowExit DecodeBlocksInRegisters(BitWindow& window, BlockRun& run, const McuLookups& lookups,
                                          uint32_t* at) {
    BitWindow local = window;
    BlockRun counters = run;
    uint32_t position = 1;
    const WindowExit exit = DecodeBlocksInWindow(local, counters, lookups, &position);
    window = local;
    run = counters;
    *at = position;
    return exit;
}

// Decodes blocks from run.next on while the window can be filled, and leaves
// the byte-by-byte state at the stream position after the last of them.
int32_t DecodeInWindow(CodecContext* context, BitState& state, BitWindow& window, BlockRun& run,
                       const McuLookups& lookups) {
    uint32_t at = 1;
    const WindowExit exit = DecodeBlocksInRegisters(window, run, lookups, &at);
    if (const int32_t closed = CloseWindow(context, window, state); closed != kResultOk) {
        return closed;
    }
    int32_t result = kResultOk;
    switch (exit) {
        case WindowExit::kDone:
            return kResultOk;
        case WindowExit::kBoundary:
            run.stopped = true;
            return kResultOk;
        case WindowExit::kBlockCareful:
            result = DecodeCarefully(context, state, run.blocks[run.next]);
            break;
        case WindowExit::kAcCareful:
            result = DecodeAc(context, state, run.blocks[run.next].block, run.blocks[run.next].acTable, at);
            break;
        case WindowExit::kCorrupt:
            return kResultCorruptData;
    }
    FinishBlock(run, result);
    return result;
}

}  // namespace

int32_t TakeEntropyRun(CodecContext* context) {
    BitState state = LoadBits(Bits(context));
    const int32_t result = TakeRun(context, state);
    StoreBits(Bits(context), state);
    return result;
}

int32_t StartEntropySegment(CodecContext* context) {
    RecheckValueLookups(Bits(context));
    if (const int32_t result = TakeEntropyRun(context); result != kResultOk) {
        return result;
    }
    const BitReader& bits = Bits(context);
    const auto held = static_cast<uint32_t>(bits.entropyEnd - bits.entropyCursor);
    if (bits.entropyMode == kFetchSegmentEnded && held < kShortestSegment) {
        return kResultDamagedSegment;
    }
    if (const int32_t result = StartBitReader(context); result != kResultOk) {
        return result;
    }
    ResetPredictors(context);
    RestartState& restart = Restarts(context);
    restart.restartInterval = static_cast<int32_t>(restart.declaredRestartInterval);
    restart.mcuInInterval = 0;
    restart.expectedRestart = 0;
    restart.newScanSeen = 0;
    restart.firstMcuOfSegment = 1;
    return kResultOk;
}

int32_t StartBitReader(CodecContext* context) {
    BitReader& bits = Bits(context);
    RecheckValueLookups(bits);
    for (;;) {
        BitState state = LoadBits(bits);
        if (RunUsedUp(state)) {
            const int32_t result = TakeRun(context, state);
            StoreBits(bits, state);
            if (result != kResultOk) {
                return result;
            }
            if (RunUsedUp(state)) {
                bits.endOfImage = 1;
                return kResultOk;
            }
        }
        state.markerPending = 0;
        state.buffer = 0;
        state.valid = 0;
        state.free = kBufferBits;
        if (*state.cursor == kMarkerPrefix) {
            ++state.cursor;
            if (RunUsedUp(state)) {
                const int32_t result = TakeRun(context, state);
                StoreBits(bits, state);
                if (result != kResultOk) {
                    return result;
                }
                const auto held = static_cast<uint32_t>(state.end - state.cursor);
                if (state.mode == kFetchSegmentEnded && held < kShortestSegment) {
                    return kResultDamagedSegment;
                }
            }
            if (*state.cursor != kStuffedZero) {
                // A marker at the very start of the data.
                StoreBits(bits, state);
                uint32_t code = 0;
                if (const int32_t result = ReadEntropyMarker(context, &code, false); result != kResultOk) {
                    return result;
                }
                if (bits.endOfImage != 0) {
                    return kResultOk;
                }
                continue;
            }
            ++state.cursor;
            AddByte(state, kMarkerPrefix);
        }
        const int32_t result = RefillCarefully(context, state);
        StoreBits(bits, state);
        return result;
    }
}

int32_t SkipBits(CodecContext* context, uint32_t count) {
    BitState state = LoadBits(Bits(context));
    state.buffer = count < kBufferBits ? state.buffer << count : 0;
    state.valid -= static_cast<int32_t>(count);
    state.free += count;
    const int32_t result = Refill(context, state);
    StoreBits(Bits(context), state);
    return result;
}

int32_t DecodeBlock(CodecContext* context, int16_t* block, int32_t* dcPredictor, const uint32_t* dcTable,
                    const uint32_t* acTable) {
    const EntropyBlock job{block, dcPredictor, dcTable, acTable};
    uint32_t decoded = 0;
    return DecodeMcuBlocks(context, &job, 1, 1, &decoded);
}

// The state stays in the 64-bit window from block to block while plain bytes
// follow; a block that needs the careful rules is read byte by byte, and the
// window opens again after it. An MCU boundary met outside the window is left
// to CheckRestart.
int32_t DecodeMcuBlocks(CodecContext* context, const EntropyBlock* blocks, uint32_t blocksPerMcu, uint32_t mcuCount,
                        uint32_t* decoded) {
    BitState state = LoadBits(Bits(context));
    BlockRun run{blocks, blocksPerMcu * mcuCount, blocksPerMcu, &Restarts(context), 0, 0, false};
    const uint32_t positions = run.count == 0 ? 0 : blocksPerMcu;
    const McuLookups& lookups =
        LookupsPayOff(Restarts(context)) ? FindMcuLookups(context, blocks, positions) : kNoLookups;
    int32_t result = kResultOk;
    while (run.next < run.count && result == kResultOk && !run.stopped) {
        BitWindow window{};
        if (OpenWindow(state, window)) {
            result = DecodeInWindow(context, state, window, run, lookups);
            continue;
        }
        if (run.leftInMcu == 0) {
            if (run.next != 0) {
                break;
            }
            run.leftInMcu = blocksPerMcu;
        }
        std::memset(blocks[run.next].block, 0, kBlockCoefficients * sizeof(int16_t));
        result = DecodeCarefully(context, state, blocks[run.next]);
        FinishBlock(run, result);
    }
    StoreBits(Bits(context), state);
    *decoded = run.next;
    return result;
}

void ResetPredictors(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    int32_t value = 0;
    if ((frame.flags & kFlagLossless) != 0 && frame.samplePrecision > 0 && frame.samplePrecision <= 16) {
        value = 1 << (frame.samplePrecision - 1);
    }
    for (int32_t& predictor : Bits(context).dcPredictors) {
        predictor = value;
    }
}

}  // namespace vorn
