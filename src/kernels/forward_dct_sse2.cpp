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

// (x * 2K) >> 16 with 2K beyond the signed lane range: the unsigned high
// product of x + 32768 is K too large.
template <int16_t K>
VORN_SSE2_INLINE __m128i HighDouble(__m128i x) {
    const __m128i biased = _mm_xor_si128(x, _mm_set1_epi16(static_cast<int16_t>(0x8000)));
    const __m128i high = _mm_mulhi_epu16(biased, _mm_set1_epi16(static_cast<int16_t>(2 * K)));
    return _mm_sub_epi16(high, _mm_set1_epi16(K));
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
// top six bits of low.
VORN_SSE2_INLINE __m128i Quantise(__m128i t, __m128i m, bool twelveBit) {
    const __m128i high = _mm_mulhi_epi16(t, m);
    const __m128i low = _mm_mullo_epi16(t, m);
    const __m128i one = _mm_set1_epi16(1);
    if (twelveBit) {
        const __m128i rounding = _mm_srli_epi16(_mm_add_epi16(_mm_srli_epi16(low, 10), one), 1);
        return _mm_add_epi16(_mm_slli_epi16(high, 5), rounding);
    }
    const __m128i rounding = _mm_srli_epi16(_mm_add_epi16(_mm_srli_epi16(low, 14), one), 1);
    return _mm_add_epi16(_mm_add_epi16(high, high), rounding);
}

template <bool kExtended>
VORN_SSE2_INLINE void ForwardDct16(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                                   bool twelveBit) {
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
    alignas(16) int16_t zigzag[64];
    for (int k = 0; k < 64; ++k) {
        zigzag[k] = samples16[kZigzagOrder[k]];
    }
    for (int i = 0; i < 8; ++i) {
        const __m128i t = _mm_load_si128(reinterpret_cast<const __m128i*>(zigzag + 8 * i));
        const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(table->zigzagMultiplier + 8 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(coefficients16 + 8 * i), Quantise(t, m, twelveBit));
    }
}

}  // namespace

VORN_SSE2 void ForwardDctMmxSse2(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                                 bool twelveBit) {
    ForwardDct16<false>(samples16, coefficients16, table, twelveBit);
}

VORN_SSE2 void ForwardDctMmxExtSse2(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                                    bool twelveBit) {
    ForwardDct16<true>(samples16, coefficients16, table, twelveBit);
}

}  // namespace vorn

#endif
