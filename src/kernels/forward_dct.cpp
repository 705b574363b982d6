/*
 * Turns stored quantisers into fixed-point multipliers, then transforms and quantises 8 x 8 blocks
 * with scalar DCTs or hands out their vector twins. A caller builds a table, picks a kernel for
 * the same processor level, runs it on many blocks and frees the table last. The plain path goes
 * rows then columns on a 32-bit copy and quantises through `entry`. The 16-bit paths go columns
 * then rows inside the caller's block and quantise through `zigzagMultiplier`. Rounding and
 * wrapping are part of the result, so regrouping the shifts changes coefficients.
 */
#include "kernels/forward_dct.h"

#include <cstdint>
#include <new>

#include "kernels/processor_level.h"
#include "kernels/quant_tables.h"
#include "vornflt/kernel.h"
#include "vornflt/result_codes.h"

namespace vorn {
namespace {

// AAN scale factors a(k) times 21213 (about 15000 * sqrt(2)), and the powers
// of two that the flow graphs leave on each frequency.
constexpr uint32_t kScaleFactors[8] = {21213, 29423, 27716, 24944, 21213, 16667, 11480, 5852};
constexpr uint32_t kScaleShifts[8] = {0, 2, 1, 2, 0, 2, 1, 2};
// Keeps a multiplier positive in a signed 16-bit lane, and keeps a 16-bit value times it, plus the
// rounding term, inside int32_t.
constexpr uint32_t kMultiplierLimit = 32767;
// Half of 32768, the same amount the 8-bit quantisation adds before its shift by 15.
constexpr uint32_t kThresholdBase = 16384;

// cos(pi/4), cos(pi/8) and sin(pi/8) scaled variously by the flow graphs.
constexpr int32_t kC4 = 23170;
// Read over 32768, the three constants are about 0.7071, 0.3827 and 0.9239. High() therefore
// applies half of such a factor and HighDouble() the whole of it.
constexpr int32_t kC6 = 12540;
constexpr int32_t kC2 = 30274;

// Multiplier of the frequency (i, j): all arithmetic unsigned 32-bit.
uint32_t ForwardMultiplier(uint32_t i, uint32_t j, uint32_t q) {
    // Adding 15000 before dividing by 30000 rounds to nearest. For (0, 0) with q = 16, scale is
    // 15000, v is 1024 and m is (1024 + 8) / 16 = 64. The largest intermediate products come from
    // (1, 1) and still fit in 32 bits.
    const uint32_t scale = (kScaleFactors[j] * kScaleFactors[i] + 15000u) / 30000u;
    const uint32_t v = ((1u << (kScaleShifts[i] + kScaleShifts[j] + 11)) * scale + 15000u) / 30000u;
    const uint32_t m = (v + q / 2) / q;
    return m > kMultiplierLimit ? kMultiplierLimit : m;
}

// For m = 64 the low half is 256: 255 * 64 + 16384 is still below 32768, while 256 * 64 + 16384
// reaches it and gives 1. An m above 16384 gets threshold 0, so nothing is skipped.
uint32_t PackEntry(uint32_t m) { return m << 16 | (m != 0 ? kThresholdBase / m : 0); }

// Writes through `zigzagMultiplier`, so that pointer must be set beforehand. The multipliers stay
// in zigzag order whatever `transposed` says; only `entry` moves.
void FillForwardQuantTable(ForwardQuantTable* table, const uint32_t* zigzagTable, bool transposed) {
    for (uint32_t k = 0; k < 64; ++k) {
        const uint32_t row = kZigzagOrder[k] / 8;
        const uint32_t column = kZigzagOrder[k] % 8;
        const uint32_t q = zigzagTable[k] != 0 ? zigzagTable[k] : 1;
        // The factors are symmetric in i and j, so the transposed placement
        // gives each quantiser the same multiplier.
        const uint32_t m = ForwardMultiplier(row, column, q);
        // Natural index 10 is row 1, column 2; it stays at 10, or goes to 17 when transposed.
        const uint32_t position = transposed ? 8 * column + row : 8 * row + column;
        table->entry[position] = PackEntry(m);
        table->zigzagMultiplier[k] = static_cast<uint16_t>(m);
    }
}

// 16-bit lanes: every sum and difference wraps before it is shifted.
inline int16_t Wrap16(int32_t value) { return static_cast<int16_t>(value); }
// Wrapping first matters once a sum leaves the lane: 40000 becomes -25536 and then -12768, not
// 20000. The shift rounds towards minus infinity.
inline int16_t Half(int32_t value) { return static_cast<int16_t>(Wrap16(value) >> 1); }
inline int16_t Quarter(int32_t value) { return static_cast<int16_t>(Wrap16(value) >> 2); }

// The high half of the signed product.
inline int16_t High(int16_t x, int32_t k) { return Wrap16((x * k) >> 16); }
// The high half of the product with 2k, which is beyond the signed lane range.
inline int16_t HighDouble(int16_t x, int32_t k) { return Wrap16((x * (2 * k)) >> 16); }

// `b0` and `b1` feed outputs 0 and 4, `b2` and `b3` feed 2 and 6, and `d` feeds the odd outputs.
struct Sums {
    int16_t a[4];
    int16_t d[4];
    int16_t b0, b1, b2, b3;
};

// Two stages of halved sums and differences. A flat input of 100 gives b0 = b1 = 100 and zeros in
// `d`, `b2` and `b3`, so in-range values do not grow here.
Sums Butterflies(const int16_t* x) {
    Sums s{};
    for (int i = 0; i < 4; ++i) {
        s.a[i] = Half(x[i] + x[7 - i]);
        s.d[i] = Half(x[i] - x[7 - i]);
    }
    s.b0 = Half(s.a[0] + s.a[3]);
    s.b3 = Half(s.a[0] - s.a[3]);
    s.b1 = Half(s.a[1] + s.a[2]);
    s.b2 = Half(s.a[1] - s.a[2]);
    return s;
}

// The row pass keeps one bit more than the column pass on every output.
template <bool kRowPass>
void MmxTransform8(int16_t* x) {
    const Sums s = Butterflies(x);
    // The odd-part differences stay whole here and are quartered in one step below, where
    // MmxExtTransform8 halves in stages. The floors fall in different places, so the two kernels
    // can differ in low bits.
    const int16_t p = Wrap16(s.d[0] - s.d[3]);
    const int16_t q = Wrap16(s.d[1] - s.d[2]);
    const int16_t e = kRowPass ? Half(s.b3 - s.b2) : Quarter(s.b3 - s.b2);
    // Doubling after the high half is taken is not the same as HighDouble(): for 5 it gives 2 * 1
    // = 2, where HighDouble() gives 3.
    const int16_t m2 = kRowPass ? Wrap16(2 * High(s.b2, kC4)) : High(s.b2, kC4);
    const int16_t m3 = High(s.d[3], kC4);
    const int16_t q4 = static_cast<int16_t>(q >> 2);
    const int16_t p4 = static_cast<int16_t>(p >> 2);
    const int16_t u = Wrap16(q4 - m3);
    const int16_t v = Wrap16(q4 + m3);
    const int16_t md2 = High(s.d[2], kC4);
    // One wrap at the end equals a wrap after each subtraction, because the arithmetic is modulo
    // 2^16.
    const int16_t r = Wrap16(p4 - md2 - u);
    const int16_t t = Wrap16(p4 + md2 - v);
    const int16_t mu = kRowPass ? Wrap16(2 * High(u, kC6)) : High(u, kC6);
    const int16_t mv = kRowPass ? Wrap16(2 * High(v, kC2)) : High(v, kC2);
    const int16_t rs = kRowPass ? static_cast<int16_t>(r >> 1) : static_cast<int16_t>(r >> 2);
    const int16_t ts = kRowPass ? static_cast<int16_t>(t >> 1) : static_cast<int16_t>(t >> 2);
    x[0] = kRowPass ? Wrap16(s.b0 + s.b1) : Half(s.b0 + s.b1);
    x[4] = kRowPass ? Wrap16(s.b0 - s.b1) : Half(s.b0 - s.b1);
    x[2] = Wrap16(e + m2);
    x[6] = Wrap16(e - m2);
    x[3] = Wrap16(rs + mu);
    x[5] = Wrap16(rs - mu);
    x[1] = Wrap16(ts + mv);
    x[7] = Wrap16(ts - mv);
}

// The column pass halves every output; the row pass does not.
template <bool kRowPass>
void MmxExtTransform8(int16_t* x) {
    const Sums s = Butterflies(x);
    const int16_t p1 = Half(s.d[0] - s.d[3]);
    const int16_t q1 = Half(s.d[1] - s.d[2]);
    const int16_t e1 = Half(s.b3 - s.b2);
    const int16_t m2 = HighDouble(s.b2, kC4);
    const int16_t m3 = HighDouble(s.d[3], kC4);
    const int16_t md2 = HighDouble(s.d[2], kC4);
    const int16_t u = Half(q1 - m3);
    const int16_t v = Half(q1 + m3);
    const int16_t mu = HighDouble(u, kC6);
    const int16_t mv = HighDouble(v, kC2);
    const int16_t r = Half(Half(p1 - md2) - u);
    const int16_t t = Half(Half(p1 + md2) - v);
    // All outputs are formed from locals before `x` is overwritten. The column pass then halves
    // the sums after they have wrapped, not the terms before adding.
    const int16_t y[8] = {Wrap16(s.b0 + s.b1), Wrap16(t + mv), Wrap16(e1 + m2), Wrap16(r + mu),
                          Wrap16(s.b0 - s.b1), Wrap16(r - mu), Wrap16(e1 - m2), Wrap16(t - mv)};
    for (int i = 0; i < 8; ++i) {
        x[i] = kRowPass ? y[i] : static_cast<int16_t>(y[i] >> 1);
    }
}

// Columns first, then rows, in place.
template <void (*kColumn)(int16_t*), void (*kRow)(int16_t*)>
void Transform2D(int16_t* block) {
    // A column is copied out because the one-dimensional transforms want eight adjacent values;
    // rows are already adjacent and run in place.
    for (int column = 0; column < 8; ++column) {
        int16_t x[8];
        for (int i = 0; i < 8; ++i) {
            x[i] = block[8 * i + column];
        }
        kColumn(x);
        for (int i = 0; i < 8; ++i) {
            block[8 * i + column] = x[i];
        }
    }
    for (int row = 0; row < 8; ++row) {
        kRow(block + 8 * row);
    }
}

// (t * m + 16384) >> 15, or (t * m + 1024) >> 11 for 12-bit data, modulo 2^16.
void QuantiseSixteen(const int16_t* transformed, int16_t* coefficients16, const ForwardQuantTable* table,
                     bool twelveBit) {
    for (int k = 0; k < 64; ++k) {
        // An int16_t times at most 32767 fits in int32_t with the rounding term. The 12-bit shift
        // is four smaller because its samples are scaled by 8 rather than 128, a factor of 16.
        const int32_t product = transformed[kZigzagOrder[k]] * static_cast<int32_t>(table->zigzagMultiplier[k]);
        coefficients16[k] = Wrap16(twelveBit ? (product + 1024) >> 11 : (product + 16384) >> 15);
    }
}

// Mul(x, K) of the plain kernel.
inline int32_t Scale(int32_t x, int32_t k) { return (x * k + 16384) >> 15; }

// Differences are derived from averages: ((a + b) >> 1) - b equals (a - b) >> 1 exactly. With 7
// and 2 the average is 4 and the result 2, the same as 5 >> 1. The outputs use this too.
void PlainRow(int32_t* x) {
    const int32_t a0 = (x[0] + x[7]) >> 1;
    const int32_t a1 = (x[1] + x[6]) >> 1;
    const int32_t a2 = (x[2] + x[5]) >> 1;
    const int32_t a3 = (x[3] + x[4]) >> 1;
    const int32_t d2 = a2 - x[5];
    const int32_t b0 = (a0 + a3) >> 1;
    const int32_t b1 = (a1 + a2) >> 1;
    const int32_t g = b1 - a2;
    const int32_t m3 = Scale(a3 - x[4], kC4);
    const int32_t m2 = Scale(d2, kC4);
    const int32_t m1 = Scale(g, kC4);
    const int32_t e1 = (((a1 - x[6] - d2) >> 1) + m3) >> 1;
    const int32_t e0 = (((a0 - x[7] + x[4] - a3) >> 1) + m2) >> 1;
    const int32_t h = e1 - m3;
    const int32_t m4 = Scale(h, kC6);
    const int32_t m5 = Scale(e1, kC2);
    // All inputs have been read by now. The order of the writes matters, since each second output
    // of a pair is computed from the first one just stored.
    x[0] = (b0 + b1) >> 1;
    x[4] = x[0] - b1;
    x[2] = (((b0 - a3 - g) >> 1) + m1) >> 1;
    x[6] = x[2] - m1;
    x[3] = (((e0 - m2 - h) >> 1) + m4) >> 1;
    x[5] = x[3] - m4;
    x[1] = (((e0 - e1) >> 1) + m5) >> 1;
    x[7] = x[1] - m5;
}

// The eight values of one column, rows 0 to 7; every output loses its lowest bit.
void PlainColumn(int32_t* r) {
    const int32_t c1 = (r[3] + r[4]) >> 1;
    const int32_t c2 = (r[3] - r[4]) >> 1;
    const int32_t c3 = (r[6] + r[1]) >> 1;
    const int32_t h25 = (r[2] + r[5]) >> 1;
    const int32_t c4 = (h25 + c3) >> 1;
    const int32_t c5 = (r[7] + r[0]) >> 1;
    const int32_t c6 = (c3 - h25) >> 1;
    const int32_t c7 = (r[2] - r[5]) >> 1;
    const int32_t c8 = (((r[1] - r[6]) >> 1) - c7) >> 1;
    const int32_t c9 = Scale(c2, kC4);
    const int32_t c10 = (((r[0] - r[7]) >> 1) - c2) >> 1;
    const int32_t c11 = Scale(c7, kC4);
    const int32_t c12 = (c1 + c5) >> 1;
    const int32_t c13 = (c8 - c9) >> 1;
    const int32_t c14 = (c9 + c8) >> 1;
    const int32_t c15 = (((c10 - c11) >> 1) - c13) >> 1;
    const int32_t c16 = Scale(c6, kC4);
    const int32_t c17 = (((c5 - c1) >> 1) - c6) >> 1;
    const int32_t c18 = Scale(c13, kC6);
    const int32_t c19 = Scale(c14, kC2);
    const int32_t c20 = (((c11 + c10) >> 1) - c14) >> 1;
    const int32_t outputs[8] = {c4 + c12, c20 + c19, c16 + c17, c15 + c18,
                                c12 - c4, c15 - c18, c17 - c16, c20 - c19};
    for (int i = 0; i < 8; ++i) {
        // Clearing the bit rounds down for both signs: 5 becomes 4 and -3 becomes -4.
        r[i] = outputs[i] & ~int32_t{1};
    }
}

// Values below the threshold would round to 0 anyway; the test spares the
// multiplication for the many small coefficients.
int32_t QuantisePlain(int32_t t, uint32_t entry, bool twelveBit) {
    const int32_t m = static_cast<int32_t>(entry >> 16);
    if (twelveBit) {
        // The stored threshold belongs to the shift by 15 and would drop real values here. With m
        // = 1024 it is 16, yet t = 2 already gives (2048 + 1024) >> 11 = 1.
        return (t * m + 1024) >> 11;
    }
    const int32_t threshold = static_cast<int32_t>(entry & 0xFFFF);
    if (t < threshold && t > -threshold) {
        return 0;
    }
    return (t * m + 16384) >> 15;
}

// The adapters give each kernel the one ForwardDctFn signature. The casts check nothing, so the
// caller must supply elements of the width reported in `slotBytes`.
void ForwardDctPlainSlots(void* samples, void* coefficients, const ForwardQuantTable* table, bool twelveBit) {
    ForwardDctPlain(static_cast<const int32_t*>(samples), static_cast<int32_t*>(coefficients), table, twelveBit);
}

void ForwardDctMmxSlots(void* samples, void* coefficients, const ForwardQuantTable* table, bool twelveBit) {
    ForwardDctMmx(static_cast<int16_t*>(samples), static_cast<int16_t*>(coefficients), table, twelveBit);
}

void ForwardDctMmxExtSlots(void* samples, void* coefficients, const ForwardQuantTable* table, bool twelveBit) {
    ForwardDctMmxExt(static_cast<int16_t*>(samples), static_cast<int16_t*>(coefficients), table, twelveBit);
}

#if VORN_FORWARD_DCT_SSE2
void ForwardDctMmxSse2Slots(void* samples, void* coefficients, const ForwardQuantTable* table, bool twelveBit) {
    ForwardDctMmxSse2(static_cast<int16_t*>(samples), static_cast<int16_t*>(coefficients), table, twelveBit);
}

void ForwardDctMmxExtSse2Slots(void* samples, void* coefficients, const ForwardQuantTable* table,
                               bool twelveBit) {
    ForwardDctMmxExtSse2(static_cast<int16_t*>(samples), static_cast<int16_t*>(coefficients), table, twelveBit);
}
#endif

#if VORN_FORWARD_DCT_AVX2
void ForwardDctMmxAvx2Slots(void* samples, void* coefficients, const ForwardQuantTable* table, bool twelveBit) {
    ForwardDctMmxAvx2(static_cast<int16_t*>(samples), static_cast<int16_t*>(coefficients), table, twelveBit);
}

void ForwardDctMmxExtAvx2Slots(void* samples, void* coefficients, const ForwardQuantTable* table,
                               bool twelveBit) {
    ForwardDctMmxExtAvx2(static_cast<int16_t*>(samples), static_cast<int16_t*>(coefficients), table, twelveBit);
}

void ForwardDctMmxPairAvx2Slots(void* const samples[2], void* const coefficients[2],
                                const ForwardQuantTable* const tables[2], bool twelveBit) {
    // An array of void* cannot be passed as an array of int16_t*, so the two pointers are
    // converted one by one into a new array.
    int16_t* const blocks[2] = {static_cast<int16_t*>(samples[0]), static_cast<int16_t*>(samples[1])};
    int16_t* const outputs[2] = {static_cast<int16_t*>(coefficients[0]), static_cast<int16_t*>(coefficients[1])};
    ForwardDctMmxPairAvx2(blocks, outputs, tables, twelveBit);
}

void ForwardDctMmxExtPairAvx2Slots(void* const samples[2], void* const coefficients[2],
                                   const ForwardQuantTable* const tables[2], bool twelveBit) {
    int16_t* const blocks[2] = {static_cast<int16_t*>(samples[0]), static_cast<int16_t*>(samples[1])};
    int16_t* const outputs[2] = {static_cast<int16_t*>(coefficients[0]), static_cast<int16_t*>(coefficients[1])};
    ForwardDctMmxExtPairAvx2(blocks, outputs, tables, twelveBit);
}
#endif

// Tries the widest twins first and falls back to the scalar kernels. Each level other than
// kProcessorMmxExt gets the non-extended kernel.
ForwardDctKernel SixteenBitKernel(uint32_t processorLevel) {
    const bool extended = processorLevel == kProcessorMmxExt;
#if VORN_FORWARD_DCT_AVX2
    // The macro only says that the twins were compiled in; the run-time test is also needed, since
    // a processor without AVX2 would fault on them.
    if (ProcessorHasAvx2()) {
        return {extended ? ForwardDctMmxExtAvx2Slots : ForwardDctMmxAvx2Slots,
                extended ? ForwardDctMmxExtPairAvx2Slots : ForwardDctMmxPairAvx2Slots, 2};
    }
#endif
#if VORN_FORWARD_DCT_SSE2
    if (ProcessorHasSse2()) {
        // Without a paired form, callers must test `transformPair` and transform the blocks
        // singly.
        return {extended ? ForwardDctMmxExtSse2Slots : ForwardDctMmxSse2Slots, nullptr, 2};
    }
#endif
    return {extended ? ForwardDctMmxExtSlots : ForwardDctMmxSlots, nullptr, 2};
}

}  // namespace

int32_t BuildForwardQuantTable(const uint32_t* zigzagTable, uint32_t processorLevel, ForwardQuantTable** out) {
    *out = nullptr;
    void* block = KernelAlloc(static_cast<uint32_t>(sizeof(ForwardQuantTable)));
    if (block == nullptr) {
        return kResultNoMemory;
    }
    // Value initialisation zeroes the record, including the multiplier pointer that is set below.
    auto* table = new (block) ForwardQuantTable{};
    // KernelAlloc promises less than the 32 bytes the vector loads want; the
    // storage has room to move the multipliers up to the next boundary.
    constexpr uintptr_t kAlignment = 32;
    const uintptr_t start = reinterpret_cast<uintptr_t>(table->storage);
    // Rounds up to a multiple of 32: a start of 40 moves to 64, which is 24 bytes or 12 elements.
    // The start is even, so the move is at most 15 elements and 64 multipliers still fit in the
    // 80. Because the pointer aims into its own record, a bytewise copy of the record would still
    // refer to the old block.
    const uintptr_t aligned = (start + kAlignment - 1) & ~(kAlignment - 1);
    table->zigzagMultiplier = table->storage + (aligned - start) / sizeof(uint16_t);
    // ForwardDctPlain indexes `entry` in natural order, so it needs a table built for
    // kProcessorPlain.
    FillForwardQuantTable(table, zigzagTable, processorLevel != kProcessorPlain);
    *out = table;
    return kResultOk;
}

// The record has no destructor work to do, so releasing the memory is enough. Clearing the pointer
// makes a second call harmless, but `table` itself must not be null.
void FreeForwardQuantTable(ForwardQuantTable** table) {
    if (*table != nullptr) {
        KernelFree(*table);
        *table = nullptr;
    }
}

void ForwardDctPlain(const int32_t* samples32, int32_t* coefficients32, const ForwardQuantTable* table,
                     bool twelveBit) {
    // Working on a copy leaves the caller's samples unchanged, unlike the 16-bit kernels.
    int32_t block[64];
    for (int n = 0; n < 64; ++n) {
        block[n] = samples32[n];
    }
    // Rows come first here, the reverse of the 16-bit kernels. PlainRow halves its outputs and
    // PlainColumn clears the low bit instead, so swapping the passes would change the rounding.
    for (int row = 0; row < 8; ++row) {
        PlainRow(block + 8 * row);
    }
    for (int column = 0; column < 8; ++column) {
        int32_t r[8];
        for (int i = 0; i < 8; ++i) {
            r[i] = block[8 * i + column];
        }
        PlainColumn(r);
        for (int i = 0; i < 8; ++i) {
            block[8 * i + column] = r[i];
        }
    }
    for (int k = 0; k < 64; ++k) {
        const int n = kZigzagOrder[k];
        // The value and its entry share the natural index n, while the output goes to zigzag
        // position k.
        coefficients32[k] = QuantisePlain(block[n], table->entry[n], twelveBit);
    }
}

void ForwardDctMmx(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table, bool twelveBit) {
    // `false` selects the column scaling and `true` the row scaling. Together they leave the first
    // coefficient at twice the block's mean, apart from rounding.
    Transform2D<MmxTransform8<false>, MmxTransform8<true>>(samples16);
    QuantiseSixteen(samples16, coefficients16, table, twelveBit);
}

void ForwardDctMmxExt(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                      bool twelveBit) {
    Transform2D<MmxExtTransform8<false>, MmxExtTransform8<true>>(samples16);
    QuantiseSixteen(samples16, coefficients16, table, twelveBit);
}

// The returned `slotBytes` decides how the caller must lay out both buffers: 4 for the plain
// kernel, 2 for the others.
ForwardDctKernel SelectForwardDct(uint32_t processorLevel) {
    if (processorLevel == kProcessorPlain) {
        return {ForwardDctPlainSlots, nullptr, 4};
    }
    return SixteenBitKernel(processorLevel);
}

}  // namespace vorn
