// Vector twins of the 16-bit inverse DCTs: eight lanes hold one row, so the
// column pass runs on whole rows and the row pass on the transposed block.
// Compiled for SSE2 function by function, so that a build for older
// processors keeps them and chooses them at run time only where they run.
#include "kernels/inverse_dct.h"

#if VORN_INVERSE_DCT_SSE2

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

// (w * 2K) >> 16 with 2K beyond the signed lane range: the unsigned high
// product of w + 32768 is K too large.
struct MmxExtLanes {
    template <int16_t K>
    VORN_SSE2_INLINE static __m128i Mul(__m128i d) {
        const __m128i w = _mm_add_epi16(d, d);
        const __m128i biased = _mm_xor_si128(w, _mm_set1_epi16(static_cast<int16_t>(0x8000)));
        const __m128i high = _mm_mulhi_epu16(biased, _mm_set1_epi16(static_cast<int16_t>(2 * K)));
        return _mm_sub_epi16(high, _mm_set1_epi16(K));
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

// Low 32 bits of the lane products: SSE2 multiplies only the even lanes.
VORN_SSE2_INLINE __m128i MulLow32(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

VORN_SSE2_INLINE __m128i RoundProducts(__m128i coefficients32, const uint32_t* multipliers) {
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(multipliers));
    const __m128i product = MulLow32(coefficients32, m);
    return _mm_srai_epi32(_mm_add_epi32(product, _mm_set1_epi32(16384)), 15);
}

VORN_SSE2_INLINE __m128i KeepLow16(__m128i values) { return _mm_srai_epi32(_mm_slli_epi32(values, 16), 16); }

// One natural-order row of dequantised values: saturated to 16 bits, or with
// only their low 16 bits kept.
template <bool kWrap>
VORN_SSE2_INLINE __m128i DequantiseRow(const int16_t* row, const uint32_t* multipliers) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(c, c), 16);
    const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(c, c), 16);
    __m128i d0 = RoundProducts(low, multipliers);
    __m128i d1 = RoundProducts(high, multipliers + 4);
    if (kWrap) {
        d0 = KeepLow16(d0);
        d1 = KeepLow16(d1);
    }
    return _mm_packs_epi32(d0, d1);
}

VORN_SSE2_INLINE __m128i EightBitSamples(__m128i v) {
    const __m128i clamped = _mm_min_epi16(_mm_max_epi16(v, _mm_set1_epi16(-4096)), _mm_set1_epi16(4095));
    return _mm_slli_epi16(clamped, 3);
}

template <typename L, bool kWrap>
VORN_SSE2_INLINE void InverseDct16(const int16_t* coefficients, int16_t* samples16, const DequantTable* table) {
    int16_t natural[64];
    for (int k = 0; k < 64; ++k) {
        natural[kZigzagOrder[k]] = coefficients[k];
    }
    __m128i rows[8];
    for (int i = 0; i < 8; ++i) {
        rows[i] = DequantiseRow<kWrap>(natural + 8 * i, table->scaledMultiplier + 8 * i);
    }
    Transform8<L>(rows);
    Transpose8x8(rows);
    Transform8<L>(rows);
    Transpose8x8(rows);
    for (int i = 0; i < 8; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples16 + 8 * i), EightBitSamples(rows[i]));
    }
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
