// Vector twins of the 16-bit forward DCTs: eight lanes hold one row, so the
// column pass runs on whole rows and the row pass on the transposed block.
// Compiled for SSE2 function by function, so that a build for older
// processors keeps them and chooses them at run time only where they run.
#include "kernels/forward_dct.h"

#if VORN_FORWARD_DCT_SSE2

#include "kernels/sse2_common.h"

#include "kernels/quant_tables.h"

namespace vorn {
namespace {

constexpr int16_t kC4 = 23170;
constexpr int16_t kC6 = 12540;
constexpr int16_t kC2 = 30274;

VORN_SSE2_INLINE __m128i Add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
VORN_SSE2_INLINE __m128i Sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
VORN_SSE2_INLINE __m128i HalfSum(__m128i a, __m128i b) { return _mm_srai_epi16(_mm_add_epi16(a, b), 1); }
VORN_SSE2_INLINE __m128i HalfDifference(__m128i a, __m128i b) { return _mm_srai_epi16(_mm_sub_epi16(a, b), 1); }

template <int16_t K>
VORN_SSE2_INLINE __m128i High(__m128i x) {
    return _mm_mulhi_epi16(x, _mm_set1_epi16(K));
}

// (x * 2K) >> 16. Where 2K is beyond the signed lane range the product with
// 2K - 65536 is exactly x too small in its high half.
template <int32_t K>
VORN_SSE2_INLINE __m128i HighDouble(__m128i x) {
    if constexpr (2 * K > 32767) {
        return _mm_add_epi16(_mm_mulhi_epi16(x, _mm_set1_epi16(static_cast<int16_t>(2 * K - 65536))), x);
    } else {
        return _mm_mulhi_epi16(x, _mm_set1_epi16(static_cast<int16_t>(2 * K)));
    }
}

struct Sums {
    __m128i d[4];
    __m128i b0, b1, b2, b3;
};

VORN_SSE2_INLINE Sums Butterflies(const __m128i* x) {
    Sums s;
    __m128i a[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = HalfSum(x[i], x[7 - i]);
        s.d[i] = HalfDifference(x[i], x[7 - i]);
    }
    s.b0 = HalfSum(a[0], a[3]);
    s.b3 = HalfDifference(a[0], a[3]);
    s.b1 = HalfSum(a[1], a[2]);
    s.b2 = HalfDifference(a[1], a[2]);
    return s;
}

// The row pass halves where the column pass quarters.
template <bool kRowPass>
VORN_SSE2_INLINE __m128i ShiftPass(__m128i v) {
    return kRowPass ? _mm_srai_epi16(v, 1) : _mm_srai_epi16(v, 2);
}

template <bool kRowPass>
VORN_SSE2_INLINE __m128i Doubled(__m128i v) {
    return kRowPass ? _mm_add_epi16(v, v) : v;
}

template <bool kRowPass>
VORN_SSE2_INLINE void MmxTransform8(__m128i* x) {
    const Sums s = Butterflies(x);
    const __m128i p = Sub(s.d[0], s.d[3]);
    const __m128i q = Sub(s.d[1], s.d[2]);
    const __m128i e = ShiftPass<kRowPass>(Sub(s.b3, s.b2));
    const __m128i m2 = Doubled<kRowPass>(High<kC4>(s.b2));
    const __m128i m3 = High<kC4>(s.d[3]);
    const __m128i q4 = _mm_srai_epi16(q, 2);
    const __m128i p4 = _mm_srai_epi16(p, 2);
    const __m128i u = Sub(q4, m3);
    const __m128i v = Add(q4, m3);
    const __m128i md2 = High<kC4>(s.d[2]);
    const __m128i r = ShiftPass<kRowPass>(Sub(Sub(p4, md2), u));
    const __m128i t = ShiftPass<kRowPass>(Sub(Add(p4, md2), v));
    const __m128i mu = Doubled<kRowPass>(High<kC6>(u));
    const __m128i mv = Doubled<kRowPass>(High<kC2>(v));
    x[0] = kRowPass ? Add(s.b0, s.b1) : HalfSum(s.b0, s.b1);
    x[4] = kRowPass ? Sub(s.b0, s.b1) : HalfDifference(s.b0, s.b1);
    x[2] = Add(e, m2);
    x[6] = Sub(e, m2);
    x[3] = Add(r, mu);
    x[5] = Sub(r, mu);
    x[1] = Add(t, mv);
    x[7] = Sub(t, mv);
}

template <bool kRowPass>
VORN_SSE2_INLINE void MmxExtTransform8(__m128i* x) {
    const Sums s = Butterflies(x);
    const __m128i p1 = HalfDifference(s.d[0], s.d[3]);
    const __m128i q1 = HalfDifference(s.d[1], s.d[2]);
    const __m128i e1 = HalfDifference(s.b3, s.b2);
    const __m128i m2 = HighDouble<kC4>(s.b2);
    const __m128i m3 = HighDouble<kC4>(s.d[3]);
    const __m128i md2 = HighDouble<kC4>(s.d[2]);
    const __m128i u = HalfDifference(q1, m3);
    const __m128i v = HalfSum(q1, m3);
    const __m128i mu = HighDouble<kC6>(u);
    const __m128i mv = HighDouble<kC2>(v);
    const __m128i r = HalfDifference(HalfDifference(p1, md2), u);
    const __m128i t = HalfDifference(HalfSum(p1, md2), v);
    const __m128i y[8] = {Add(s.b0, s.b1), Add(t, mv), Add(e1, m2), Add(r, mu),
                          Sub(s.b0, s.b1), Sub(r, mu), Sub(e1, m2), Sub(t, mv)};
    for (int i = 0; i < 8; ++i) {
        x[i] = kRowPass ? y[i] : _mm_srai_epi16(y[i], 1);
    }
}

// (t * m + 16384) >> 15 from the halves of the product: 2 * high plus the
// rounded top two bits of low; for 12-bit data 32 * high plus the rounded
// top six bits of low. The unsigned average with 0 rounds a halving.
template <bool kTwelveBit>
VORN_SSE2_INLINE __m128i Quantise(__m128i t, __m128i m) {
    const __m128i high = _mm_mulhi_epi16(t, m);
    const __m128i low = _mm_mullo_epi16(t, m);
    if constexpr (kTwelveBit) {
        const __m128i rounding = _mm_avg_epu16(_mm_srli_epi16(low, 10), _mm_setzero_si128());
        return _mm_add_epi16(_mm_slli_epi16(high, 5), rounding);
    }
    const __m128i rounding = _mm_avg_epu16(_mm_srli_epi16(low, 14), _mm_setzero_si128());
    return _mm_add_epi16(_mm_add_epi16(high, high), rounding);
}

// Zigzag row j of the natural-order block, one lane insert per coefficient
// into `spent`, a register whose lanes are no longer needed.
template <int J>
VORN_SSE2_INLINE __m128i ZigzagRow(const int16_t* block, __m128i spent) {
    __m128i row = _mm_insert_epi16(spent, block[kZigzagOrder[8 * J]], 0);
    row = _mm_insert_epi16(row, block[kZigzagOrder[8 * J + 1]], 1);
    row = _mm_insert_epi16(row, block[kZigzagOrder[8 * J + 2]], 2);
    row = _mm_insert_epi16(row, block[kZigzagOrder[8 * J + 3]], 3);
    row = _mm_insert_epi16(row, block[kZigzagOrder[8 * J + 4]], 4);
    row = _mm_insert_epi16(row, block[kZigzagOrder[8 * J + 5]], 5);
    row = _mm_insert_epi16(row, block[kZigzagOrder[8 * J + 6]], 6);
    return _mm_insert_epi16(row, block[kZigzagOrder[8 * J + 7]], 7);
}

template <bool kTwelveBit, int J>
VORN_SSE2_INLINE void QuantiseRow(const int16_t* block, int16_t* coefficients16, const uint16_t* multipliers,
                                  __m128i spent) {
    const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(multipliers + 8 * J));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coefficients16 + 8 * J),
                     Quantise<kTwelveBit>(ZigzagRow<J>(block, spent), m));
}

template <bool kExtended, bool kTwelveBit>
VORN_SSE2_INLINE void ForwardDct16(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table) {
    // Read before the vector stores, which may alias the table's pointer.
    const uint16_t* multipliers = table->zigzagMultiplier;
    __m128i rows[8];
    for (int i = 0; i < 8; ++i) {
        rows[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples16 + 8 * i));
    }
    if constexpr (kExtended) {
        MmxExtTransform8<false>(rows);
        Transpose8x8(rows);
        MmxExtTransform8<true>(rows);
    } else {
        MmxTransform8<false>(rows);
        Transpose8x8(rows);
        MmxTransform8<true>(rows);
    }
    Transpose8x8(rows);
    for (int i = 0; i < 8; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples16 + 8 * i), rows[i]);
    }
    // The lane inserts take each coefficient straight from the stored block;
    // without this the compiler would route the values it still holds
    // through general registers, two instructions each.
    asm volatile("" ::: "memory");
    QuantiseRow<kTwelveBit, 0>(samples16, coefficients16, multipliers, rows[0]);
    QuantiseRow<kTwelveBit, 1>(samples16, coefficients16, multipliers, rows[1]);
    QuantiseRow<kTwelveBit, 2>(samples16, coefficients16, multipliers, rows[2]);
    QuantiseRow<kTwelveBit, 3>(samples16, coefficients16, multipliers, rows[3]);
    QuantiseRow<kTwelveBit, 4>(samples16, coefficients16, multipliers, rows[4]);
    QuantiseRow<kTwelveBit, 5>(samples16, coefficients16, multipliers, rows[5]);
    QuantiseRow<kTwelveBit, 6>(samples16, coefficients16, multipliers, rows[6]);
    QuantiseRow<kTwelveBit, 7>(samples16, coefficients16, multipliers, rows[7]);
}

}  // namespace

VORN_SSE2 void ForwardDctMmxSse2(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                                 bool twelveBit) {
    if (twelveBit) {
        ForwardDct16<false, true>(samples16, coefficients16, table);
    } else {
        ForwardDct16<false, false>(samples16, coefficients16, table);
    }
}

VORN_SSE2 void ForwardDctMmxExtSse2(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                                    bool twelveBit) {
    if (twelveBit) {
        ForwardDct16<true, true>(samples16, coefficients16, table);
    } else {
        ForwardDct16<true, false>(samples16, coefficients16, table);
    }
}

}  // namespace vorn

#endif
