// The entropy encoder's bit writer.
#pragma once

#include <cstdint>

namespace vorn {

// One entry of a code list: the low `count` bits of `value`, written in order.
struct CodePair {
    uint32_t value;
    uint32_t count;
};

// A block needs at most 128 pairs: the DC code and bits, then a code and bits
// for each of 63 non-zero coefficients.
inline constexpr uint32_t kCodeListPairs = 128;

struct BitWriter {
    // Pending bits, right-aligned: the most recent bit is bit 0.
    uint32_t bitAccumulator;
    // Free positions of the accumulator: 32 when it is empty, never 0 between calls.
    int32_t accumulatorFree;
    // The writer's run of the output window: outputBase to outputCursor is
    // written but not committed; outputEnd ends the free space.
    uint8_t* outputBase;
    uint8_t* outputCursor;
    uint8_t* outputEnd;
    // Set while entropy-coded data is written: every 0xFF byte is followed by 0x00.
    uint32_t stuffBytes;
    // kCodeListPairs pairs inside the encoder's work buffer.
    CodePair* codeList;
};

}  // namespace vorn
