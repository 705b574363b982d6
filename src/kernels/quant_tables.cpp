/*
 * Turns 64 quantisers in zigzag order into the multipliers the DCT kernels work with. For the
 * decoder, each quantiser is capped, combined with two scale factors into a normalised multiplier
 * and a shift, and stored in natural order; a second pass then derives the 16-bit halves and the
 * saturation limits from the finished products. Encoder tables are delegated to
 * BuildForwardQuantTable. Both kinds are released through ReleaseQuantTable.
 */
#include "kernels/quant_tables.h"

#include <algorithm>

#include "frame/codec_context.h"
#include "kernels/forward_dct.h"

#include "vornflt/kernel.h"
#include "vornflt/result_codes.h"

namespace vorn {
namespace {

// AAN scale factors a(k) times 21213 (about 15000 * sqrt(2)), rounded.
constexpr uint32_t kScaleFactors[8] = {21213, 29423, 27716, 24944, 21213, 16667, 11480, 5852};

constexpr uint32_t kMultiplierLimit = 32767;

uint32_t FloorLog2(uint32_t value) {
    uint32_t log = 0;
    while (value > 1) {
        value >>= 1;
        ++log;
    }
    return log;
}

// Writes entry n = 8 * row + column for quantiser q. The multiplier is
// normalised to 15 bits by scaling with 2^exponent; all arithmetic is
// unsigned 32-bit and wraps.
void FillDequantEntry(DequantTable* table, uint32_t n, uint32_t q) {
    const uint32_t row = n / 8;
    const uint32_t column = n % 8;
    // The exponent offsets the size of q, so the multiplier keeps its precision for small
    // quantisers. For q = 16 at n = 0 it is 3 and scale is 15000, giving multiplier 8192 and shift
    // 8; their product form is 2097152, which is 2^17 * 16.
    const int32_t exponent = 7 - static_cast<int32_t>(FloorLog2(q));
    const uint32_t scale = (kScaleFactors[column] * kScaleFactors[row] + 15000u) / 30000u;
    uint32_t multiplier = ((1u << (exponent + 7)) * scale * q + 15000u) / 30000u;
    if (multiplier > kMultiplierLimit) {
        multiplier = kMultiplierLimit;
    }
    const uint32_t shift = static_cast<uint32_t>(11 - exponent);
    table->multiplier[n] = multiplier;
    table->shift[n] = shift;
    table->scaledMultiplier[n] = multiplier << shift;
}

// |c| M + 16384 below 2^30 keeps (c M + 16384) >> 15 within 16 bits, and
// no coefficient is larger than 32768.
uint16_t UnsaturatedLimit(uint32_t scaledMultiplier) {
    constexpr uint32_t kLargestProduct = (1u << 30) - 16385;
    constexpr uint32_t kLargestMagnitude = 32768;
    // A zero quantiser gives a zero multiplier, which must not reach the division below; as its
    // products are all zero, the full magnitude is allowed.
    if (scaledMultiplier == 0) {
        return kLargestMagnitude;
    }
    return static_cast<uint16_t>(std::min(kLargestProduct / scaledMultiplier, kLargestMagnitude));
}

}  // namespace

// Call this only once all 64 scaledMultiplier entries are final, since the limits read them
// through the zigzag order. An entry of 2097152 splits into wrapHigh 64 and wrapLow 0 with limit
// 511: 511 * 64 = 32704 fits a signed 16-bit value, while 512 * 64 = 32768 does not.
void SplitScaledMultipliers(DequantTable* table) {
    for (uint32_t n = 0; n < 64; ++n) {
        const uint32_t m = table->scaledMultiplier[n];
        table->wrapHigh[n] = static_cast<int16_t>(static_cast<uint16_t>(m >> 15));
        table->wrapLow[n] = static_cast<int16_t>(m & 0x7FFF);
    }
    for (uint32_t k = 0; k < 64; ++k) {
        table->unsaturatedLimit[k] = UnsaturatedLimit(table->scaledMultiplier[kZigzagOrder[k]]);
    }
}

namespace {

int32_t BuildDequantTable(const uint32_t* zigzagTable, void** outTable) {
    auto* table = static_cast<DequantTable*>(KernelAlloc(sizeof(DequantTable)));
    if (table == nullptr) {
        *outTable = nullptr;
        return kResultNoMemory;
    }
    for (uint32_t k = 0; k < 64; ++k) {
        uint32_t q = zigzagTable[k];
        // At 32768 the exponent would be -8 and FillDequantEntry would shift by -1, which is
        // undefined; 32767 brings that shift count to exactly 0.
        if (q > kLargestQuantiser) {
            q = kLargestQuantiser;
        }
        FillDequantEntry(table, kZigzagOrder[k], q);
    }
    SplitScaledMultipliers(table);
    *outTable = table;
    return kResultOk;
}

}  // namespace

int32_t PrepareQuantTable(CodecContext* context, int32_t mode, const void* zigzagTable, void** outTable) {
    const auto* table = static_cast<const uint32_t*>(zigzagTable);
    if (mode == kQuantModeDecoder) {
        return BuildDequantTable(table, outTable);
    }
    if (mode == kQuantModeEncoder) {
        // The forward table's entry order follows the kernel family that reads it.
        ForwardQuantTable* forward = nullptr;
        const int32_t result = BuildForwardQuantTable(table, Frame(context).processorLevel, &forward);
        *outTable = forward;
        return result;
    }
    // Success here does not imply a table: *outTable keeps whatever it held before the call.
    return kResultOk;
}

// Serves both table kinds because it frees by address alone. Clearing the pointer makes a repeated
// call harmless, but `table` itself must not be null.
void ReleaseQuantTable(void** table) {
    if (*table != nullptr) {
        KernelFree(*table);
        *table = nullptr;
    }
}

}  // namespace vorn
