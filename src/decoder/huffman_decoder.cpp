#include "decoder/huffman_decoder.h"

#include <cstring>

#include "decoder/restart_markers.h"
#include "decoder/table_pool.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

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
};

BitState LoadBits(const BitReader& bits) {
    return {bits.bitBuffer,    bits.bitsValid,  bits.bitsFree,    bits.entropyBase,
            bits.entropyCursor, bits.entropyEnd, bits.entropyMode, bits.markerPending};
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
// careful rules. free - 8 <= 24 holds exactly when 8 <= free <= 32.
inline int32_t Refill(CodecContext* context, BitState& state) {
    while (state.free - 8u <= kBufferBits - 8u) {
        if (state.markerPending != 0 || state.end - state.cursor < 2 || *state.cursor == kMarkerPrefix) {
            return RefillCarefully(context, state);
        }
        AddByte(state, *state.cursor++);
    }
    return kResultOk;
}

inline void Consume(BitState& state, uint32_t count) {
    state.buffer <<= count;
    state.valid -= static_cast<int32_t>(count);
    state.free += count;
}

// The standard sign extension of a size-`size` value.
inline int32_t Extend(uint32_t bits, uint32_t size) {
    const auto value = static_cast<int32_t>(bits);
    return bits < (1u << (size - 1)) ? value - static_cast<int32_t>((1u << size) - 1) : value;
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

int32_t DecodeAc(CodecContext* context, BitState& state, int16_t* block, const uint32_t* acTable) {
    uint32_t k = 1;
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

}  // namespace

int32_t TakeEntropyRun(CodecContext* context) {
    BitState state = LoadBits(Bits(context));
    const int32_t result = TakeRun(context, state);
    StoreBits(Bits(context), state);
    return result;
}

int32_t StartEntropySegment(CodecContext* context) {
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
    std::memset(block, 0, kBlockCoefficients * sizeof(int16_t));
    BitState state = LoadBits(Bits(context));
    int32_t result = DecodeDc(context, state, block, dcPredictor, dcTable);
    if (result == kResultOk) {
        result = DecodeAc(context, state, block, acTable);
    }
    StoreBits(Bits(context), state);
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
