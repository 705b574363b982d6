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

enum CoefficientScan : uint32_t { kScanPlain = 0, kScanSse2 = 1, kScanAvx2 = 2 };

struct BitWriter {
    // Pending bits, right-aligned: the most recent bit is bit 0. The bits
    // above the pending ones may be left over from written words.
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
    // Which twin finds a block's non-zero coefficients: kScanPlain, or the
    // vector twin that the processor runs (kScanSse2, kScanAvx2).
    uint32_t vectorScan;
};

}  // namespace vorn
