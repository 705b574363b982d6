// Vector twins of the 16-bit inverse DCTs: eight lanes hold one row, so the
// column pass runs on whole rows and the row pass on the transposed block.
// Compiled for SSE2 function by function, so that a build for older
// processors keeps them and chooses them at run time only where they run.
//
// The rows are gathered from the zigzag order one 16-bit insert per
// coefficient, and dequantised with 16-bit multiplies: the 32-bit
// multiplier is split into a signed low half and the high half that
// remains, M = L + 65536 H, whose partial products give the high and low
// halves of the wrapped 32-bit product c M exactly. Blocks whose
// coefficients stop at the DC, or within the top-left quarter, take shorter
// ways to the same samples.
#include "kernels/inverse_dct.h"

#if VORN_INVERSE_DCT_SSE2

#include <array>
#include <utility>

#include "kernels/sse2_common.h"

namespace vorn {
namespace {

constexpr int16_t kK1 = 30274;
constexpr int16_t kK2 = 23170;
constexpr int16_t kK3 = 12540;

struct MmxLanes {
    template <int16_t K>
    VORN_SSE2_INLINE static __m128i Mul(__m128i d) {
        const __m128i w = _mm_add_epi16(d, d);
        const __m128i high = _mm_mulhi_epi16(w, _mm_set1_epi16(K));
        return _mm_add_epi16(high, high);
    }
};

// (w * 2K) >> 16. Where 2K is beyond the signed lane range, the product with
// 2K - 65536 is exactly w too small in its high half.
struct MmxExtLanes {
    template <int16_t K>
    VORN_SSE2_INLINE static __m128i Mul(__m128i d) {
        const __m128i w = _mm_add_epi16(d, d);
        if constexpr (2 * K > 32767) {
            return _mm_add_epi16(_mm_mulhi_epi16(w, _mm_set1_epi16(static_cast<int16_t>(2 * K - 65536))), w);
        } else {
            return _mm_mulhi_epi16(w, _mm_set1_epi16(static_cast<int16_t>(2 * K)));
        }
    }
};

template <typename L>
VORN_SSE2_INLINE void Transform8(__m128i* x) {
    const __m128i t10 = _mm_add_epi16(x[0], x[4]);
    const __m128i t11 = _mm_sub_epi16(x[0], x[4]);
    const __m128i t13 = _mm_add_epi16(x[2], x[6]);
    const __m128i t12 = _mm_sub_epi16(L::template Mul<kK2>(_mm_sub_epi16(x[2], x[6])), t13);
    const __m128i e0 = _mm_add_epi16(t10, t13);
    const __m128i e3 = _mm_sub_epi16(t10, t13);
    const __m128i e1 = _mm_add_epi16(t11, t12);
    const __m128i e2 = _mm_sub_epi16(t11, t12);

    const __m128i z11 = _mm_add_epi16(x[1], x[7]);
    const __m128i z13 = _mm_add_epi16(x[3], x[5]);
    const __m128i o7 = _mm_add_epi16(z11, z13);
    const __m128i a = _mm_sub_epi16(L::template Mul<kK1>(_mm_sub_epi16(x[1], x[7])), z11);
    const __m128i b = _mm_sub_epi16(L::template Mul<kK3>(_mm_sub_epi16(x[3], x[5])), z13);
    const __m128i o6 = _mm_add_epi16(a, b);
    const __m128i o5 = _mm_sub_epi16(L::template Mul<kK2>(_mm_sub_epi16(z11, z13)), o6);
    const __m128i o4 = _mm_sub_epi16(L::template Mul<kK2>(_mm_sub_epi16(a, b)), o7);

    x[0] = _mm_add_epi16(e0, o7);
    x[7] = _mm_sub_epi16(e0, o7);
    x[1] = _mm_add_epi16(e1, o6);
    x[6] = _mm_sub_epi16(e1, o6);
    x[2] = _mm_add_epi16(e2, o5);
    x[5] = _mm_sub_epi16(e2, o5);
    x[3] = _mm_add_epi16(e3, o4);
    x[4] = _mm_sub_epi16(e3, o4);
}

// Zigzag index of each natural position.
constexpr std::array<uint8_t, 64> BuildZigzagIndex() {
    std::array<uint8_t, 64> index{};
    for (uint32_t k = 0; k < 64; ++k) {
        index[kZigzagOrder[k]] = static_cast<uint8_t>(k);
    }
    return index;
}

constexpr std::array<uint8_t, 64> kZigzagIndex = BuildZigzagIndex();

template <int kRow, int... kLane>
VORN_SSE2_INLINE __m128i GatherRow(const int16_t* coefficients, std::integer_sequence<int, 0, kLane...> /*lanes*/) {
    __m128i row = _mm_cvtsi32_si128(coefficients[kZigzagIndex[8 * kRow]]);
    ((row = _mm_insert_epi16(row, coefficients[kZigzagIndex[8 * kRow + kLane]], kLane)), ...);
    return row;
}

// The halves of one row's multipliers: L sign-extended from the low 16 bits
// and H = (M + 32768) >> 16, so that M = L + 65536 H in 32 bits.
struct SplitMultipliers {
    __m128i low;
    __m128i high;
};

VORN_SSE2_INLINE SplitMultipliers Split(const uint32_t* multipliers) {
    const __m128i m0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(multipliers));
    const __m128i m1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(multipliers + 4));
    const __m128i lowWord = _mm_set1_epi32(1);
    const __m128i half = _mm_set1_epi32(32768);
    return {_mm_packs_epi32(_mm_madd_epi16(m0, lowWord), _mm_madd_epi16(m1, lowWord)),
            _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(m0, half), 16), _mm_srai_epi32(_mm_add_epi32(m1, half), 16))};
}

// The 16-bit halves of the wrapped product c M: c L is exact in 32 bits, and
// 65536 c H contributes only its low 16 bits to the high half.
struct Product {
    __m128i low;
    __m128i high;
};

VORN_SSE2_INLINE Product Multiply(__m128i c, const SplitMultipliers& m) {
    return {_mm_mullo_epi16(c, m.low), _mm_add_epi16(_mm_mulhi_epi16(c, m.low), _mm_mullo_epi16(c, m.high))};
}

// (p + 16384) >> 15 saturated to 16 bits.
VORN_SSE2_INLINE __m128i RoundSaturated(const Product& p) {
    const __m128i rounding = _mm_set1_epi32(16384);
    const __m128i first = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi16(p.low, p.high), rounding), 15);
    const __m128i second = _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi16(p.low, p.high), rounding), 15);
    return _mm_packs_epi32(first, second);
}

// The low 16 bits of (p + 16384) >> 15: twice the high half plus what the
// rounding carries out of the low half, which is its bit 15 plus its bit 14
// (the average of the top two bits with zero, rounded up).
VORN_SSE2_INLINE __m128i RoundWrapped(const Product& p) {
    const __m128i carried = _mm_avg_epu16(_mm_srli_epi16(p.low, 14), _mm_setzero_si128());
    return _mm_add_epi16(_mm_add_epi16(p.high, p.high), carried);
}

template <bool kWrap>
VORN_SSE2_INLINE __m128i DequantiseRow(__m128i coefficients, const uint32_t* multipliers) {
    const Product p = Multiply(coefficients, Split(multipliers));
    return kWrap ? RoundWrapped(p) : RoundSaturated(p);
}

template <bool kWrap, int... kRow>
VORN_SSE2_INLINE void Dequantise(const int16_t* coefficients, const DequantTable* table, __m128i* rows,
                                 std::integer_sequence<int, kRow...> /*rows*/) {
    ((rows[kRow] = DequantiseRow<kWrap>(GatherRow<kRow>(coefficients, std::make_integer_sequence<int, 8>{}),
                                        table->scaledMultiplier + 8 * kRow)),
     ...);
}

VORN_SSE2_INLINE __m128i EightBitSamples(__m128i v) {
    const __m128i clamped = _mm_min_epi16(_mm_max_epi16(v, _mm_set1_epi16(-4096)), _mm_set1_epi16(4095));
    return _mm_slli_epi16(clamped, 3);
}

// --- Blocks with few coefficients ---------------------------------------

// For zigzag rows 0 to 3, the lanes whose natural positions lie outside the
// top-left quarter (row or column 4 to 7); zigzag rows 4 to 7 lie wholly
// outside it.
struct alignas(16) LaneMask {
    uint16_t lanes[8];
};

constexpr std::array<LaneMask, 4> BuildOutsideQuarterMasks() {
    std::array<LaneMask, 4> masks{};
    for (uint32_t k = 0; k < 32; ++k) {
        const uint32_t n = kZigzagOrder[k];
        masks[k / 8].lanes[k % 8] = n / 8 >= 4 || n % 8 >= 4 ? 0xFFFF : 0x0000;
    }
    return masks;
}

constexpr std::array<LaneMask, 4> kOutsideQuarter = BuildOutsideQuarterMasks();
constexpr LaneMask kAcOfFirstRow = {{0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};

enum class Extent { kDcOnly, kQuarter, kWhole };

VORN_SSE2_INLINE bool AllZero(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF; }

VORN_SSE2_INLINE __m128i LoadMask(const LaneMask& mask) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(mask.lanes));
}

// How far the nonzero coefficients reach: the DC alone, the top-left
// quarter, or further.
VORN_SSE2_INLINE Extent ExtentOf(const int16_t* coefficients) {
    __m128i zigzag[8];
    for (int j = 0; j < 8; ++j) {
        zigzag[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + 8 * j));
    }
    __m128i outside = _mm_or_si128(_mm_or_si128(zigzag[4], zigzag[5]), _mm_or_si128(zigzag[6], zigzag[7]));
    for (int j = 0; j < 4; ++j) {
        outside = _mm_or_si128(outside, _mm_and_si128(zigzag[j], LoadMask(kOutsideQuarter[j])));
    }
    if (!AllZero(outside)) {
        return Extent::kWhole;
    }
    const __m128i firstRow = _mm_and_si128(zigzag[0], LoadMask(kAcOfFirstRow));
    const __m128i ac = _mm_or_si128(_mm_or_si128(zigzag[1], zigzag[2]), _mm_or_si128(zigzag[3], firstRow));
    return AllZero(ac) ? Extent::kDcOnly : Extent::kQuarter;
}

// Lanes 0 to 3 of the first four natural rows, the others zero.
template <int kRow>
VORN_SSE2_INLINE __m128i GatherQuarterRow(const int16_t* coefficients) {
    __m128i row = _mm_cvtsi32_si128(static_cast<uint16_t>(coefficients[kZigzagIndex[8 * kRow]]));
    row = _mm_insert_epi16(row, coefficients[kZigzagIndex[8 * kRow + 1]], 1);
    row = _mm_insert_epi16(row, coefficients[kZigzagIndex[8 * kRow + 2]], 2);
    return _mm_insert_epi16(row, coefficients[kZigzagIndex[8 * kRow + 3]], 3);
}

template <bool kWrap, int... kRow>
VORN_SSE2_INLINE void DequantiseQuarter(const int16_t* coefficients, const DequantTable* table, __m128i* rows,
                                        std::integer_sequence<int, kRow...> /*rows*/) {
    ((rows[kRow] = DequantiseRow<kWrap>(GatherQuarterRow<kRow>(coefficients), table->scaledMultiplier + 8 * kRow)),
     ...);
}

VORN_SSE2_INLINE void StoreSamples(const __m128i* rows, int16_t* samples16) {
    for (int i = 0; i < 8; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples16 + 8 * i), EightBitSamples(rows[i]));
    }
}

// A block of zero AC coefficients goes through the flow graph with its DC
// alone: every sum takes a zero, every multiply gives zero, so each sample is
// the dequantised DC.
template <bool kWrap>
VORN_SSE2_INLINE void InverseDctDcOnly(const int16_t* coefficients, int16_t* samples16, const DequantTable* table) {
    const __m128i dc = DequantiseRow<kWrap>(_mm_cvtsi32_si128(static_cast<uint16_t>(coefficients[0])),
                                            table->scaledMultiplier);
    const __m128i flat = EightBitSamples(_mm_shuffle_epi32(_mm_shufflelo_epi16(dc, 0), 0));
    for (int i = 0; i < 8; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples16 + 8 * i), flat);
    }
}

// Within the top-left quarter, half the inputs of each pass are zero, and
// adding or taking away zero leaves a lane as it is.
template <typename L, bool kWrap>
VORN_SSE2_INLINE void InverseDctQuarter(const int16_t* coefficients, int16_t* samples16, const DequantTable* table) {
    __m128i rows[8];
    DequantiseQuarter<kWrap>(coefficients, table, rows, std::make_integer_sequence<int, 4>{});
    rows[4] = rows[5] = rows[6] = rows[7] = _mm_setzero_si128();
    Transform8<L>(rows);
    TransposeLeftHalf(rows);
    rows[4] = rows[5] = rows[6] = rows[7] = _mm_setzero_si128();
    Transform8<L>(rows);
    Transpose8x8(rows);
    StoreSamples(rows, samples16);
}

template <typename L, bool kWrap>
VORN_SSE2_INLINE void InverseDct16(const int16_t* coefficients, int16_t* samples16, const DequantTable* table) {
    switch (ExtentOf(coefficients)) {
        case Extent::kDcOnly:
            InverseDctDcOnly<kWrap>(coefficients, samples16, table);
            return;
        case Extent::kQuarter:
            InverseDctQuarter<L, kWrap>(coefficients, samples16, table);
            return;
        case Extent::kWhole:
            break;
    }
    __m128i rows[8];
    Dequantise<kWrap>(coefficients, table, rows, std::make_integer_sequence<int, 8>{});
    Transform8<L>(rows);
    Transpose8x8(rows);
    Transform8<L>(rows);
    Transpose8x8(rows);
    StoreSamples(rows, samples16);
}

}  // namespace

VORN_SSE2 void InverseDctMmxSse2(const int16_t* coefficients, int16_t* samples16, const DequantTable* table) {
    InverseDct16<MmxLanes, false>(coefficients, samples16, table);
}

VORN_SSE2 void InverseDctMmxExtSse2(const int16_t* coefficients, int16_t* samples16, const DequantTable* table) {
    InverseDct16<MmxExtLanes, true>(coefficients, samples16, table);
}

}  // namespace vorn

#endif
