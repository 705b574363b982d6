// What refinement scans do to the coefficients already gathered: the masks
// of a block's non-zero coefficients, and the correction bits that those
// coefficients receive, read from the working copy of the bit reader.
#pragma once

#include <bit>
#include <cstdint>

#include "decoder/scan_bits.h"
#include "frame/codec_context.h"

namespace vorn::scan {

inline constexpr uint32_t kLastCoefficient = 63;

// Keeps a block's non-zero mask in step with a value just stored at `position`.
inline void NoteValue(uint64_t* nonZero, uint32_t position, int16_t value) {
    const uint64_t bit = 1ull << position;
    *nonZero = value != 0 ? *nonZero | bit : *nonZero & ~bit;
}

// The refinement bit P and the values it adds: P to positive coefficients, M
// (the 16-bit value -P) to negative ones.
struct Refinement {
    int16_t positive;
    int16_t negative;
};

inline Refinement RefinementOf(const DecoderPipeline& pipeline) {
    return {Low16(static_cast<uint32_t>(pipeline.refinePositive)),
            Low16(static_cast<uint32_t>(pipeline.refineNegative))};
}

// A non-zero coefficient's correction bit (0 or 1): a 1 adds the refinement
// bit on the coefficient's own side unless that bit is set already.
// Correction bits are as good as random, so the step is chosen and kept
// without a branch.
inline void Correct(int16_t* coefficient, uint32_t bit, Refinement refinement) {
    const auto value = static_cast<uint16_t>(*coefficient);
    const auto positive = static_cast<uint16_t>(refinement.positive);
    const uint16_t step = *coefficient >= 0 ? positive : static_cast<uint16_t>(refinement.negative);
    const uint32_t due = bit & static_cast<uint32_t>((value & positive) == 0);
    *coefficient = Low16(static_cast<uint32_t>(value) + (step & (0u - due)));
}

// Positions `first` to `last` (at most 63).
inline uint64_t PositionsFrom(uint32_t first, uint32_t last) {
    return (~0ull << first) & (~0ull >> (kLastCoefficient - last));
}

inline uint64_t PositionsBelow(uint32_t position) {
    return position > kLastCoefficient ? ~0ull : (1ull << position) - 1;
}

// Gives the non-zero coefficients in `pending` their correction bits from
// the buffer, lowest position first, as far as the buffer holds bits and the
// refill after them loads plain bytes; clears the positions corrected.
inline void CorrectFromBuffer(BlockBits& state, int16_t* block, uint64_t* pending, Refinement refinement) {
    if (state.valid <= 0 || !PlainWordAhead(state)) {
        return;
    }
    const auto held = static_cast<uint32_t>(state.valid);
    uint32_t bits = state.buffer;
    uint32_t used = 0;
    for (; *pending != 0 && used < held; ++used) {
        Correct(&block[std::countr_zero(*pending)], bits >> (kBufferBits - 1), refinement);
        *pending &= *pending - 1;
        bits <<= 1;
    }
    Consume(state, used);
    RefillFromWord(state);
}

// The rest of the correction bits, each with the careful refill when the
// buffer cannot give them together.
int32_t CorrectCoefficientsInTurn(BlockBits& state, int16_t* block, uint64_t pending, Refinement refinement);

// Gives the non-zero coefficients in `pending` their correction bits, lowest
// position first. Most often the buffer holds them all.
inline int32_t CorrectCoefficients(BlockBits& state, int16_t* block, uint64_t pending, Refinement refinement) {
    if (pending == 0) {
        return kResultOk;
    }
    CorrectFromBuffer(state, block, &pending, refinement);
    return pending == 0 ? kResultOk : CorrectCoefficientsInTurn(state, block, pending, refinement);
}

// The DC coefficient's next bit.
inline int32_t RefineDc(BlockBits& state, int16_t* block, uint64_t* nonZero) {
    uint32_t bit = 0;
    if (const int32_t result = ReadBits(state, 1, &bit); result != kResultOk) {
        return result;
    }
    if (bit != 0) {
        const auto positive = static_cast<uint32_t>(Pipeline(state.context).refinePositive);
        block[0] = Low16(static_cast<uint32_t>(block[0]) | positive);
        NoteValue(nonZero, 0, block[0]);
    }
    return kResultOk;
}

}  // namespace vorn::scan
