// AVX2 twins of the 16-bit forward DCTs. Eight 16-bit lanes hold one row of
// a block, as in the SSE2 twins; the paired kernels put a second block's row
// in the upper 128-bit half, where every unpack and byte shuffle stays, so
// one instruction stream transforms both. The zigzag order is gathered with
// byte shuffles from the rows, and the 8-bit quantisation is one rounding
// multiply per row.
#include "kernels/forward_dct.h"

#if VORN_FORWARD_DCT_AVX2

#include <array>
#include <utility>

#include "kernels/avx2_lanes.h"
#include "kernels/quant_tables.h"

namespace vorn {
namespace {

using avx2::Ops128;
using avx2::Ops256;
using avx2::Transpose;

constexpr int16_t kC4 = 23170;
constexpr int16_t kC6 = 12540;
constexpr int16_t kC2 = 30274;

// (x * 2K) >> 16. Where 2K is beyond the signed lane range the product with
// 2K - 65536 is exactly x too small in its high half.
template <typename O, int32_t K>
VORN_AVX2_INLINE typename O::V HighDouble(typename O::V x) {
    if constexpr (2 * K > 32767) {
        return O::Add(O::MulHi(x, O::Set(static_cast<int16_t>(2 * K - 65536))), x);
    } else {
        return O::MulHi(x, O::Set(static_cast<int16_t>(2 * K)));
    }
}

template <typename O, int16_t K>
VORN_AVX2_INLINE typename O::V High(typename O::V x) {
    return O::MulHi(x, O::Set(K));
}

template <typename O>
VORN_AVX2_INLINE typename O::V HalfSum(typename O::V a, typename O::V b) {
    return O::template Sra<1>(O::Add(a, b));
}

template <typename O>
VORN_AVX2_INLINE typename O::V HalfDifference(typename O::V a, typename O::V b) {
    return O::template Sra<1>(O::Sub(a, b));
}

template <typename O>
struct Sums {
    using V = typename O::V;
    V d[4];
    V b0, b1, b2, b3;
};

template <typename O>
VORN_AVX2_INLINE Sums<O> Butterflies(const typename O::V* x) {
    Sums<O> s;
    typename O::V a[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = HalfSum<O>(x[i], x[7 - i]);
        s.d[i] = HalfDifference<O>(x[i], x[7 - i]);
    }
    s.b0 = HalfSum<O>(a[0], a[3]);
    s.b3 = HalfDifference<O>(a[0], a[3]);
    s.b1 = HalfSum<O>(a[1], a[2]);
    s.b2 = HalfDifference<O>(a[1], a[2]);
    return s;
}

// The row pass halves where the column pass quarters, and doubles the
// products instead.
template <typename O, bool kRowPass>
VORN_AVX2_INLINE typename O::V ShiftPass(typename O::V v) {
    return kRowPass ? O::template Sra<1>(v) : O::template Sra<2>(v);
}

template <typename O, bool kRowPass>
VORN_AVX2_INLINE typename O::V Doubled(typename O::V v) {
    return kRowPass ? O::Add(v, v) : v;
}

template <typename O, bool kRowPass>
VORN_AVX2_INLINE void MmxTransform8(typename O::V* x) {
    using V = typename O::V;
    const Sums<O> s = Butterflies<O>(x);
    const V p = O::Sub(s.d[0], s.d[3]);
    const V q = O::Sub(s.d[1], s.d[2]);
    const V e = ShiftPass<O, kRowPass>(O::Sub(s.b3, s.b2));
    const V m2 = Doubled<O, kRowPass>(High<O, kC4>(s.b2));
    const V m3 = High<O, kC4>(s.d[3]);
    const V q4 = O::template Sra<2>(q);
    const V p4 = O::template Sra<2>(p);
    const V u = O::Sub(q4, m3);
    const V v = O::Add(q4, m3);
    const V md2 = High<O, kC4>(s.d[2]);
    const V r = ShiftPass<O, kRowPass>(O::Sub(O::Sub(p4, md2), u));
    const V t = ShiftPass<O, kRowPass>(O::Sub(O::Add(p4, md2), v));
    const V mu = Doubled<O, kRowPass>(High<O, kC6>(u));
    const V mv = Doubled<O, kRowPass>(High<O, kC2>(v));
    x[0] = kRowPass ? O::Add(s.b0, s.b1) : HalfSum<O>(s.b0, s.b1);
    x[4] = kRowPass ? O::Sub(s.b0, s.b1) : HalfDifference<O>(s.b0, s.b1);
    x[2] = O::Add(e, m2);
    x[6] = O::Sub(e, m2);
    x[3] = O::Add(r, mu);
    x[5] = O::Sub(r, mu);
    x[1] = O::Add(t, mv);
    x[7] = O::Sub(t, mv);
}

template <typename O, bool kRowPass>
VORN_AVX2_INLINE void MmxExtTransform8(typename O::V* x) {
    using V = typename O::V;
    const Sums<O> s = Butterflies<O>(x);
    const V p1 = HalfDifference<O>(s.d[0], s.d[3]);
    const V q1 = HalfDifference<O>(s.d[1], s.d[2]);
    const V e1 = HalfDifference<O>(s.b3, s.b2);
    const V m2 = HighDouble<O, kC4>(s.b2);
    const V m3 = HighDouble<O, kC4>(s.d[3]);
    const V md2 = HighDouble<O, kC4>(s.d[2]);
    const V u = HalfDifference<O>(q1, m3);
    const V v = HalfSum<O>(q1, m3);
    const V mu = HighDouble<O, kC6>(u);
    const V mv = HighDouble<O, kC2>(v);
    const V r = HalfDifference<O>(HalfDifference<O>(p1, md2), u);
    const V t = HalfDifference<O>(HalfSum<O>(p1, md2), v);
    const V y[8] = {O::Add(s.b0, s.b1), O::Add(t, mv), O::Add(e1, m2), O::Add(r, mu),
                    O::Sub(s.b0, s.b1), O::Sub(r, mu), O::Sub(e1, m2), O::Sub(t, mv)};
    for (int i = 0; i < 8; ++i) {
        x[i] = kRowPass ? y[i] : O::template Sra<1>(y[i]);
    }
}

// For zigzag row j and source row s, a byte shuffle that takes from row s the
// coefficients row j holds there and zeroes the other lanes; both 128-bit
// halves alike. Row j draws on rows kFirstSource[j] to kLastSource[j].
constexpr std::array<uint8_t, 8> kFirstSource = {0, 0, 1, 0, 4, 1, 3, 5};
constexpr std::array<uint8_t, 8> kLastSource = {2, 4, 6, 3, 7, 6, 7, 7};

struct alignas(32) ByteMask {
    uint8_t bytes[32];
};

constexpr std::array<std::array<ByteMask, 8>, 8> BuildZigzagMasks() {
    std::array<std::array<ByteMask, 8>, 8> masks{};
    for (uint32_t j = 0; j < 8; ++j) {
        for (uint32_t s = 0; s < 8; ++s) {
            for (uint32_t lane = 0; lane < 8; ++lane) {
                const uint32_t natural = kZigzagOrder[8 * j + lane];
                const bool here = natural / 8 == s;
                for (uint32_t half = 0; half < 2; ++half) {
                    const uint32_t byte = 16 * half + 2 * lane;
                    masks[j][s].bytes[byte] = here ? static_cast<uint8_t>(2 * (natural % 8)) : 0x80;
                    masks[j][s].bytes[byte + 1] = here ? static_cast<uint8_t>(2 * (natural % 8) + 1) : 0x80;
                }
            }
        }
    }
    return masks;
}

alignas(32) constexpr std::array<std::array<ByteMask, 8>, 8> kZigzagMasks = BuildZigzagMasks();

template <typename O, uint32_t J, uint32_t S>
VORN_AVX2_INLINE typename O::V ZigzagFrom(const typename O::V* rows, typename O::V row) {
    if constexpr (S > kLastSource[J]) {
        return row;
    } else {
        return ZigzagFrom<O, J, S + 1>(rows, O::Or(row, O::Shuffle(rows[S], kZigzagMasks[J][S].bytes)));
    }
}

template <typename O, uint32_t J>
VORN_AVX2_INLINE typename O::V ZigzagRow(const typename O::V* rows) {
    constexpr uint32_t kFirst = kFirstSource[J];
    return ZigzagFrom<O, J, kFirst + 1>(rows, O::Shuffle(rows[kFirst], kZigzagMasks[J][kFirst].bytes));
}

// (t * m + 16384) >> 15 is the rounding multiply itself; (t * m + 1024) >> 11
// is 32 * high plus the rounded top six bits of low.
template <typename O, bool kTwelveBit>
VORN_AVX2_INLINE typename O::V Quantise(typename O::V t, typename O::V m) {
    using V = typename O::V;
    if constexpr (!kTwelveBit) {
        return O::MulHrs(t, m);
    } else {
        const V rounding = O::Avg(O::template Srl<10>(O::MulLo(t, m)), O::Zero());
        return O::Add(O::template Sll<5>(O::MulHi(t, m)), rounding);
    }
}

// Columns, then rows, in place; the rows are in natural order on return.
template <typename O, bool kExtended>
VORN_AVX2_INLINE void Transform(typename O::V* rows) {
    if constexpr (kExtended) {
        MmxExtTransform8<O, false>(rows);
        Transpose<O>(rows);
        MmxExtTransform8<O, true>(rows);
    } else {
        MmxTransform8<O, false>(rows);
        Transpose<O>(rows);
        MmxTransform8<O, true>(rows);
    }
    Transpose<O>(rows);
}

// Where one block lives: its samples, coefficients and multipliers.
struct OneBlock {
    using O = Ops128;
    int16_t* samples;
    int16_t* coefficients;
    const uint16_t* multipliers;

    VORN_AVX2_INLINE __m128i Load(int i) const {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 8 * i));
    }
    VORN_AVX2_INLINE void Store(int i, __m128i v) const {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + 8 * i), v);
    }
    VORN_AVX2_INLINE __m128i Multipliers(int i) const {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(multipliers + 8 * i));
    }
    VORN_AVX2_INLINE void StoreCoefficients(int i, __m128i v) const {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(coefficients + 8 * i), v);
    }
};

VORN_AVX2_INLINE __m256i LoadHalves(const void* low, const void* high) {
    const __m128i lowHalf = _mm_loadu_si128(static_cast<const __m128i*>(low));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lowHalf), _mm_loadu_si128(static_cast<const __m128i*>(high)),
                                   1);
}

VORN_AVX2_INLINE void StoreHalves(void* low, void* high, __m256i v) {
    _mm_storeu_si128(static_cast<__m128i*>(low), _mm256_castsi256_si128(v));
    _mm_storeu_si128(static_cast<__m128i*>(high), _mm256_extracti128_si256(v, 1));
}

// Two blocks side by side; one load serves a table that both share.
template <bool kSharedTable>
struct TwoBlocks {
    using O = Ops256;
    int16_t* samples[2];
    int16_t* coefficients[2];
    const uint16_t* multipliers[2];

    VORN_AVX2_INLINE __m256i Load(int i) const { return LoadHalves(samples[0] + 8 * i, samples[1] + 8 * i); }
    VORN_AVX2_INLINE void Store(int i, __m256i v) const { StoreHalves(samples[0] + 8 * i, samples[1] + 8 * i, v); }
    VORN_AVX2_INLINE __m256i Multipliers(int i) const {
        if constexpr (kSharedTable) {
            return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(multipliers[0] + 8 * i)));
        } else {
            return LoadHalves(multipliers[0] + 8 * i, multipliers[1] + 8 * i);
        }
    }
    VORN_AVX2_INLINE void StoreCoefficients(int i, __m256i v) const {
        StoreHalves(coefficients[0] + 8 * i, coefficients[1] + 8 * i, v);
    }
};

// Each zigzag row is gathered, quantised and stored before the next: its
// shuffle masks are then loaded no earlier than needed, and the registers
// hold little more than the transformed rows.
template <bool kTwelveBit, typename Blocks, uint32_t... J>
VORN_AVX2_INLINE void QuantiseRows(const Blocks& blocks, const typename Blocks::O::V* rows,
                                   std::integer_sequence<uint32_t, J...> /*rows*/) {
    using O = typename Blocks::O;
    (blocks.StoreCoefficients(J, Quantise<O, kTwelveBit>(ZigzagRow<O, J>(rows), blocks.Multipliers(J))), ...);
}

template <bool kExtended, bool kTwelveBit, typename Blocks>
VORN_AVX2_INLINE void ForwardDct(const Blocks& blocks) {
    typename Blocks::O::V rows[8];
    for (int i = 0; i < 8; ++i) {
        rows[i] = blocks.Load(i);
    }
    Transform<typename Blocks::O, kExtended>(rows);
    for (int i = 0; i < 8; ++i) {
        blocks.Store(i, rows[i]);
    }
    QuantiseRows<kTwelveBit>(blocks, rows, std::make_integer_sequence<uint32_t, 8>{});
}

// The 12-bit rounding and a table shared by both blocks are rare and
// common respectively; each combination gets its own instruction stream.
template <bool kExtended>
VORN_AVX2_INLINE void ForwardDctOne(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                                    bool twelveBit) {
    const OneBlock block{samples16, coefficients16, table->zigzagMultiplier};
    if (twelveBit) {
        ForwardDct<kExtended, true>(block);
    } else {
        ForwardDct<kExtended, false>(block);
    }
}

template <bool kExtended>
VORN_AVX2_INLINE void ForwardDctPair(int16_t* const samples16[2], int16_t* const coefficients16[2],
                                     const ForwardQuantTable* const tables[2], bool twelveBit) {
    const uint16_t* first = tables[0]->zigzagMultiplier;
    const uint16_t* second = tables[1]->zigzagMultiplier;
    if (!twelveBit && first == second) {
        ForwardDct<kExtended, false>(
            TwoBlocks<true>{{samples16[0], samples16[1]}, {coefficients16[0], coefficients16[1]}, {first, second}});
        return;
    }
    const TwoBlocks<false> blocks{{samples16[0], samples16[1]}, {coefficients16[0], coefficients16[1]}, {first, second}};
    if (twelveBit) {
        ForwardDct<kExtended, true>(blocks);
    } else {
        ForwardDct<kExtended, false>(blocks);
    }
}

}  // namespace

VORN_AVX2 void ForwardDctMmxAvx2(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                                 bool twelveBit) {
    ForwardDctOne<false>(samples16, coefficients16, table, twelveBit);
}

VORN_AVX2 void ForwardDctMmxExtAvx2(int16_t* samples16, int16_t* coefficients16, const ForwardQuantTable* table,
                                    bool twelveBit) {
    ForwardDctOne<true>(samples16, coefficients16, table, twelveBit);
}

VORN_AVX2 void ForwardDctMmxPairAvx2(int16_t* const samples16[2], int16_t* const coefficients16[2],
                                     const ForwardQuantTable* const tables[2], bool twelveBit) {
    ForwardDctPair<false>(samples16, coefficients16, tables, twelveBit);
}

VORN_AVX2 void ForwardDctMmxExtPairAvx2(int16_t* const samples16[2], int16_t* const coefficients16[2],
                                        const ForwardQuantTable* const tables[2], bool twelveBit) {
    ForwardDctPair<true>(samples16, coefficients16, tables, twelveBit);
}

}  // namespace vorn

#endif
