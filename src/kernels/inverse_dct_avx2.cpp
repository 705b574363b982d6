// AVX2 twins of the 16-bit inverse DCTs. Eight 16-bit lanes hold one row of
// a block, as in the SSE2 twins; the paired kernels put a second block's row
// in the upper 128-bit half, where every unpack and byte shuffle stays, so
// one instruction stream transforms both. The natural rows are gathered from
// the zigzag rows with byte shuffles. Where the dequantised values wrap, they
// come from two 16-bit multiplies by the table's split multipliers; where
// they saturate, eight sign-extended coefficients are multiplied by their
// 32-bit multipliers at once, unless every coefficient is small enough for
// the wrapping form to give the same values. Blocks whose coefficients stop
// at the DC, or within the top-left quarter, take shorter ways to the same
// samples.
#include "kernels/inverse_dct.h"

#if VORN_INVERSE_DCT_AVX2

#include <array>
#include <utility>

#include "kernels/avx2_lanes.h"
#include "kernels/quant_tables.h"

namespace vorn {
namespace {

using avx2::Ops128;
using avx2::Ops256;
using avx2::Transpose;
using avx2::TransposeLeftHalf;

constexpr int16_t kK1 = 30274;
constexpr int16_t kK2 = 23170;
constexpr int16_t kK3 = 12540;

// 2 ((w K) >> 16): the high half of the signed product, doubled back.
struct MmxMul {
    template <typename O, int16_t K>
    static VORN_AVX2_INLINE typename O::V Mul(typename O::V d) {
        const typename O::V high = O::MulHi(O::Add(d, d), O::template Set<K>());
        return O::Add(high, high);
    }
};

// (w * 2K) >> 16. Where 2K is beyond the signed lane range, the product with
// 2K - 65536 is exactly w too small in its high half.
struct MmxExtMul {
    template <typename O, int16_t K>
    static VORN_AVX2_INLINE typename O::V Mul(typename O::V d) {
        const typename O::V w = O::Add(d, d);
        if constexpr (2 * K > 32767) {
            return O::Add(O::MulHi(w, O::template Set<static_cast<int16_t>(2 * K - 65536)>()), w);
        } else {
            return O::MulHi(w, O::template Set<static_cast<int16_t>(2 * K)>());
        }
    }
};

// kInputs 4: x[4] to x[7] are zero and are not read. Adding or taking away
// zero leaves a lane as it is, so the compiler drops those steps and the
// result is exactly that of eight inputs.
template <typename O, typename M, int kInputs = 8>
VORN_AVX2_INLINE void Transform8(typename O::V* x) {
    using V = typename O::V;
    const V x4 = kInputs == 8 ? x[4] : O::Zero();
    const V x5 = kInputs == 8 ? x[5] : O::Zero();
    const V x6 = kInputs == 8 ? x[6] : O::Zero();
    const V x7 = kInputs == 8 ? x[7] : O::Zero();
    const V t10 = O::Add(x[0], x4);
    const V t11 = O::Sub(x[0], x4);
    const V t13 = O::Add(x[2], x6);
    const V t12 = O::Sub(M::template Mul<O, kK2>(O::Sub(x[2], x6)), t13);
    const V e0 = O::Add(t10, t13);
    const V e3 = O::Sub(t10, t13);
    const V e1 = O::Add(t11, t12);
    const V e2 = O::Sub(t11, t12);

    const V z11 = O::Add(x[1], x7);
    const V z13 = O::Add(x[3], x5);
    const V o7 = O::Add(z11, z13);
    const V a = O::Sub(M::template Mul<O, kK1>(O::Sub(x[1], x7)), z11);
    const V b = O::Sub(M::template Mul<O, kK3>(O::Sub(x[3], x5)), z13);
    const V o6 = O::Add(a, b);
    const V o5 = O::Sub(M::template Mul<O, kK2>(O::Sub(z11, z13)), o6);
    const V o4 = O::Sub(M::template Mul<O, kK2>(O::Sub(a, b)), o7);

    x[0] = O::Add(e0, o7);
    x[7] = O::Sub(e0, o7);
    x[1] = O::Add(e1, o6);
    x[6] = O::Sub(e1, o6);
    x[2] = O::Add(e2, o5);
    x[5] = O::Sub(e2, o5);
    x[3] = O::Add(e3, o4);
    x[4] = O::Sub(e3, o4);
}

// --- Gathering the natural rows --------------------------------------------

constexpr std::array<uint8_t, 64> BuildZigzagIndex() {
    std::array<uint8_t, 64> index{};
    for (uint32_t k = 0; k < 64; ++k) {
        index[kZigzagOrder[k]] = static_cast<uint8_t>(k);
    }
    return index;
}

constexpr std::array<uint8_t, 64> kZigzagIndex = BuildZigzagIndex();

// Natural row r draws on a few zigzag rows. Those whose lanes for row r do
// not overlap are first blended into one register, so that one byte shuffle
// serves the group; each entry is a group's set of zigzag rows. A plan
// gathers the first `rows` natural rows, each in its first `columns` lanes
// (the others zero).
constexpr uint32_t kMaxGroups = 3;

struct GatherPlan {
    uint8_t groups[8][kMaxGroups];
    uint32_t rows;
    uint32_t columns;
};

constexpr GatherPlan kWholeBlock = {
    {{0x01, 0x0A, 0}, {0x01, 0x0C, 0x22}, {0x07, 0x08, 0x20}, {0x0E, 0x60, 0},
     {0x06, 0x70, 0}, {0x04, 0x10, 0xE0}, {0x04, 0x10, 0xE0}, {0x50, 0x80, 0}},
    8,
    8};

// The top-left quarter lies in zigzag rows 0 to 3, and each of its rows
// takes disjoint lanes of them: one group a row.
constexpr GatherPlan kQuarter = {{{0x01}, {0x03}, {0x07}, {0x0E}}, 4, 4};

// The zigzag lanes that natural row r takes from zigzag row j.
constexpr uint32_t LanesTaken(const GatherPlan& plan, uint32_t r, uint32_t j) {
    uint32_t lanes = 0;
    for (uint32_t column = 0; column < plan.columns; ++column) {
        const uint32_t k = kZigzagIndex[8 * r + column];
        if (k / 8 == j) {
            lanes |= 1u << (k % 8);
        }
    }
    return lanes;
}

// Every zigzag row that a natural row draws on is in exactly one of its
// groups, and the rows of a group take disjoint lanes.
constexpr bool GroupsAreSound(const GatherPlan& plan) {
    for (uint32_t r = 0; r < plan.rows; ++r) {
        uint32_t seen = 0;
        for (uint32_t g = 0; g < kMaxGroups; ++g) {
            uint32_t lanes = 0;
            for (uint32_t j = 0; j < 8; ++j) {
                if ((plan.groups[r][g] >> j & 1) == 0) {
                    continue;
                }
                const uint32_t taken = LanesTaken(plan, r, j);
                if ((seen >> j & 1) != 0 || (lanes & taken) != 0 || taken == 0) {
                    return false;
                }
                seen |= 1u << j;
                lanes |= taken;
            }
        }
        for (uint32_t j = 0; j < 8; ++j) {
            if ((LanesTaken(plan, r, j) != 0) != ((seen >> j & 1) != 0)) {
                return false;
            }
        }
    }
    return true;
}

static_assert(GroupsAreSound(kWholeBlock));
static_assert(GroupsAreSound(kQuarter));

// For natural row r and group g, the byte shuffle that moves the group's
// coefficients of row r into place and zeroes the other lanes; both 128-bit
// halves alike.
struct alignas(32) ByteMask {
    uint8_t bytes[32];
};

using GroupMasks = std::array<std::array<ByteMask, kMaxGroups>, 8>;

constexpr GroupMasks BuildGroupMasks(const GatherPlan& plan) {
    GroupMasks masks{};
    for (uint32_t r = 0; r < plan.rows; ++r) {
        for (uint32_t g = 0; g < kMaxGroups; ++g) {
            for (uint32_t column = 0; column < 8; ++column) {
                const uint32_t k = kZigzagIndex[8 * r + column];
                const bool here = column < plan.columns && (plan.groups[r][g] >> (k / 8) & 1) != 0;
                for (uint32_t half = 0; half < 2; ++half) {
                    const uint32_t byte = 16 * half + 2 * column;
                    masks[r][g].bytes[byte] = here ? static_cast<uint8_t>(2 * (k % 8)) : 0x80;
                    masks[r][g].bytes[byte + 1] = here ? static_cast<uint8_t>(2 * (k % 8) + 1) : 0x80;
                }
            }
        }
    }
    return masks;
}

template <const GatherPlan& P>
alignas(32) constexpr GroupMasks kGroupMasks = BuildGroupMasks(P);

constexpr uint32_t FirstMember(uint32_t group) {
    uint32_t j = 0;
    while ((group >> j & 1) == 0) {
        ++j;
    }
    return j;
}

// The group's zigzag rows blended lane by lane, from zigzag row J on.
template <typename O, const GatherPlan& P, uint32_t R, uint32_t G, uint32_t J>
VORN_AVX2_INLINE typename O::V BlendFrom(const typename O::V* zigzag, typename O::V blended) {
    if constexpr (J == 8) {
        return blended;
    } else if constexpr ((P.groups[R][G] >> J & 1) != 0) {
        return BlendFrom<O, P, R, G, J + 1>(zigzag, O::template Blend<LanesTaken(P, R, J)>(blended, zigzag[J]));
    } else {
        return BlendFrom<O, P, R, G, J + 1>(zigzag, blended);
    }
}

template <typename O, const GatherPlan& P, uint32_t R, uint32_t G>
VORN_AVX2_INLINE typename O::V GroupPart(const typename O::V* zigzag) {
    constexpr uint32_t kFirst = FirstMember(P.groups[R][G]);
    return O::Shuffle(BlendFrom<O, P, R, G, kFirst + 1>(zigzag, zigzag[kFirst]), kGroupMasks<P>[R][G].bytes);
}

template <typename O, const GatherPlan& P, uint32_t R, uint32_t G = 1>
VORN_AVX2_INLINE typename O::V OrGroups(const typename O::V* zigzag, typename O::V row) {
    if constexpr (G == kMaxGroups || P.groups[R][G] == 0) {
        return row;
    } else {
        return OrGroups<O, P, R, G + 1>(zigzag, O::Or(row, GroupPart<O, P, R, G>(zigzag)));
    }
}

template <typename O, const GatherPlan& P, uint32_t R>
VORN_AVX2_INLINE typename O::V NaturalRow(const typename O::V* zigzag) {
    return OrGroups<O, P, R>(zigzag, GroupPart<O, P, R, 0>(zigzag));
}

// --- Dequantisation ----------------------------------------------------------

// The wrapped 32-bit products of eight coefficients with their multipliers.
VORN_AVX2_INLINE __m256i Products(__m128i coefficients, const uint32_t* multipliers) {
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(multipliers));
    return _mm256_mullo_epi32(_mm256_cvtepi16_epi32(coefficients), m);
}

// Two rows of eight products, rounded by (p + 16384) >> 15 and saturated
// into one register of sixteen lanes: the first row in the lower half, the
// second in the upper.
VORN_AVX2_INLINE __m256i SaturatedRows(__m256i first, __m256i second) {
    const __m256i rounding = _mm256_set1_epi32(16384);
    const __m256i packed = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(first, rounding), 15),
                                              _mm256_srai_epi32(_mm256_add_epi32(second, rounding), 15));
    return _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
}

template <typename O>
VORN_AVX2_INLINE typename O::V EightBitSamples(typename O::V v) {
    return O::Times8(O::Min(O::Max(v, O::template Set<-4096>()), O::template Set<4095>()));
}

// One block: rows in 128-bit registers; two natural rows share each
// dequantising multiply.
struct OneBlock {
    using O = Ops128;
    const int16_t* coefficients;
    int16_t* samples;
    const DequantTable* table;

    VORN_AVX2_INLINE void LoadZigzag(__m128i* zigzag) const {
        for (int j = 0; j < 8; ++j) {
            zigzag[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + 8 * j));
        }
    }
    template <bool kWrap, int kRows>
    VORN_AVX2_INLINE void Dequantise(__m128i* rows) const {
        if constexpr (kWrap) {
            for (int r = 0; r < kRows; ++r) {
                const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table->wrapHigh + 8 * r));
                const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table->wrapLow + 8 * r));
                rows[r] = _mm_add_epi16(_mm_mullo_epi16(rows[r], high), _mm_mulhrs_epi16(rows[r], low));
            }
        } else {
            const uint32_t* multipliers = table->scaledMultiplier;
            for (int r = 0; r < kRows; r += 2) {
                const __m256i both = SaturatedRows(Products(rows[r], multipliers + 8 * r),
                                                   Products(rows[r + 1], multipliers + 8 * r + 8));
                rows[r] = _mm256_castsi256_si128(both);
                rows[r + 1] = _mm256_extracti128_si256(both, 1);
            }
        }
    }
    // Two rows a store, as the colour kernels load them: a load that spans
    // two stores cannot be served from the store queue.
    VORN_AVX2_INLINE void StoreRows(const __m128i* rows) const {
        for (int i = 0; i < 8; i += 2) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples + 8 * i), _mm256_set_m128i(rows[i + 1], rows[i]));
        }
    }
    // Lane 0 of the first row dequantised; the other lanes do not count.
    template <bool kWrap>
    VORN_AVX2_INLINE __m128i DequantiseDc(__m128i first) const {
        if constexpr (kWrap) {
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table->wrapHigh));
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table->wrapLow));
            return _mm_add_epi16(_mm_mullo_epi16(first, high), _mm_mulhrs_epi16(first, low));
        } else {
            const __m256i products = Products(first, table->scaledMultiplier);
            return _mm256_castsi256_si128(SaturatedRows(products, products));
        }
    }
    // Whether no coefficient of the first kRows zigzag rows is beyond its
    // unsaturated limit.
    template <int kRows>
    VORN_AVX2_INLINE bool WithinLimits(const __m128i* zigzag) const {
        __m128i beyond = _mm_setzero_si128();
        for (int r = 0; r < kRows; ++r) {
            const __m128i limit = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table->unsaturatedLimit + 8 * r));
            beyond = _mm_or_si128(beyond, _mm_subs_epu16(_mm_abs_epi16(zigzag[r]), limit));
        }
        return _mm_testz_si128(beyond, beyond) != 0;
    }
    // Every sample of the block is the value in lane 0.
    VORN_AVX2_INLINE void StoreFlat(__m128i value) const {
        const __m256i flat = _mm256_broadcastw_epi16(value);
        for (int i = 0; i < 64; i += 16) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples + i), flat);
        }
    }
};

// Two blocks side by side. Wrapped values are dequantised with the split
// multipliers, loaded once for both blocks where they share a table.
template <bool kSharedTable>
struct TwoBlocks {
    using O = Ops256;
    const int16_t* coefficients[2];
    int16_t* samples[2];
    const DequantTable* tables[2];

    // Two zigzag rows of each block at a time, regrouped by row.
    VORN_AVX2_INLINE void LoadZigzag(__m256i* zigzag) const {
        for (int j = 0; j < 8; j += 2) {
            const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefficients[0] + 8 * j));
            const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefficients[1] + 8 * j));
            zigzag[j] = _mm256_permute2x128_si256(first, second, 0x20);
            zigzag[j + 1] = _mm256_permute2x128_si256(first, second, 0x31);
        }
    }
    // Row r of one split multiplier array of each table, one in each half.
    VORN_AVX2_INLINE static __m256i SplitRow(const int16_t* first, const int16_t* second, int r) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 8 * r));
        if constexpr (kSharedTable) {
            return _mm256_broadcastsi128_si256(low);
        }
        return _mm256_inserti128_si256(_mm256_castsi128_si256(low),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 8 * r)), 1);
    }
    template <bool kWrap, int kRows>
    VORN_AVX2_INLINE void Dequantise(__m256i* rows) const {
        for (int r = 0; r < kRows; ++r) {
            if constexpr (kWrap) {
                const __m256i high = SplitRow(tables[0]->wrapHigh, tables[1]->wrapHigh, r);
                const __m256i low = SplitRow(tables[0]->wrapLow, tables[1]->wrapLow, r);
                rows[r] = _mm256_add_epi16(_mm256_mullo_epi16(rows[r], high), _mm256_mulhrs_epi16(rows[r], low));
            } else {
                rows[r] = SaturatedRows(
                    Products(_mm256_castsi256_si128(rows[r]), tables[0]->scaledMultiplier + 8 * r),
                    Products(_mm256_extracti128_si256(rows[r], 1), tables[1]->scaledMultiplier + 8 * r));
            }
        }
    }
    // Two rows of each block a store, as in OneBlock.
    VORN_AVX2_INLINE void StoreRows(const __m256i* rows) const {
        for (int i = 0; i < 8; i += 2) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples[0] + 8 * i),
                                _mm256_permute2x128_si256(rows[i], rows[i + 1], 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples[1] + 8 * i),
                                _mm256_permute2x128_si256(rows[i], rows[i + 1], 0x31));
        }
    }
    // Lane 0 of each half's first row dequantised; the other lanes do not count.
    template <bool kWrap>
    VORN_AVX2_INLINE __m256i DequantiseDc(__m256i first) const {
        if constexpr (kWrap) {
            const __m256i high = SplitRow(tables[0]->wrapHigh, tables[1]->wrapHigh, 0);
            const __m256i low = SplitRow(tables[0]->wrapLow, tables[1]->wrapLow, 0);
            return _mm256_add_epi16(_mm256_mullo_epi16(first, high), _mm256_mulhrs_epi16(first, low));
        } else {
            return SaturatedRows(Products(_mm256_castsi256_si128(first), tables[0]->scaledMultiplier),
                                 Products(_mm256_extracti128_si256(first, 1), tables[1]->scaledMultiplier));
        }
    }
    // Whether no coefficient of the first kRows zigzag rows of either block
    // is beyond its unsaturated limit.
    template <int kRows>
    VORN_AVX2_INLINE bool WithinLimits(const __m256i* zigzag) const {
        __m256i beyond = _mm256_setzero_si256();
        for (int r = 0; r < kRows; ++r) {
            const __m256i limit = SplitRow(reinterpret_cast<const int16_t*>(tables[0]->unsaturatedLimit),
                                           reinterpret_cast<const int16_t*>(tables[1]->unsaturatedLimit), r);
            beyond = _mm256_or_si256(beyond, _mm256_subs_epu16(_mm256_abs_epi16(zigzag[r]), limit));
        }
        return _mm256_testz_si256(beyond, beyond) != 0;
    }
    // Every sample of each block is the value in lane 0 of its half.
    VORN_AVX2_INLINE void StoreFlat(__m256i value) const {
        const __m256i flat[2] = {_mm256_broadcastw_epi16(_mm256_castsi256_si128(value)),
                                 _mm256_broadcastw_epi16(_mm256_extracti128_si256(value, 1))};
        for (int b = 0; b < 2; ++b) {
            for (int i = 0; i < 64; i += 16) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples[b] + i), flat[b]);
            }
        }
    }
};

template <typename O, const GatherPlan& P, uint32_t... R>
VORN_AVX2_INLINE void GatherRows(const typename O::V* zigzag, typename O::V* rows,
                                 std::integer_sequence<uint32_t, R...> /*rows*/) {
    ((rows[R] = NaturalRow<O, P, R>(zigzag)), ...);
}

// --- Blocks with few coefficients ---------------------------------------

// For zigzag rows 0 to 3, the lanes whose natural positions lie outside the
// top-left quarter (row or column 4 to 7), in both halves; zigzag rows 4 to
// 7 lie wholly outside it.
constexpr std::array<ByteMask, 4> BuildOutsideQuarterMasks() {
    std::array<ByteMask, 4> masks{};
    for (uint32_t k = 0; k < 32; ++k) {
        const uint32_t n = kZigzagOrder[k];
        const uint8_t outside = n / 8 >= 4 || n % 8 >= 4 ? 0xFF : 0x00;
        for (uint32_t half = 0; half < 2; ++half) {
            masks[k / 8].bytes[16 * half + 2 * (k % 8)] = outside;
            masks[k / 8].bytes[16 * half + 2 * (k % 8) + 1] = outside;
        }
    }
    return masks;
}

alignas(32) constexpr std::array<ByteMask, 4> kOutsideQuarter = BuildOutsideQuarterMasks();

// The lanes of zigzag row 0 but the DC, in both halves.
constexpr ByteMask BuildAcOfFirstRow() {
    ByteMask mask{};
    for (uint32_t byte = 0; byte < 32; ++byte) {
        mask.bytes[byte] = byte % 16 >= 2 ? 0xFF : 0x00;
    }
    return mask;
}

alignas(32) constexpr ByteMask kAcOfFirstRow = BuildAcOfFirstRow();

enum class Extent { kDcOnly, kQuarter, kWhole };

// How far the nonzero coefficients of the blocks reach: the DC alone, the
// top-left quarter, or further.
template <typename O>
VORN_AVX2_INLINE Extent ExtentOf(const typename O::V* zigzag) {
    using V = typename O::V;
    V outside = O::Or(O::Or(zigzag[4], zigzag[5]), O::Or(zigzag[6], zigzag[7]));
    for (int j = 0; j < 4; ++j) {
        outside = O::Or(outside, O::And(zigzag[j], O::Load(kOutsideQuarter[j].bytes)));
    }
    if (!O::AllZero(outside)) {
        return Extent::kWhole;
    }
    const V ac = O::Or(O::Or(zigzag[1], zigzag[2]), O::Or(zigzag[3], O::And(zigzag[0], O::Load(kAcOfFirstRow.bytes))));
    return O::AllZero(ac) ? Extent::kDcOnly : Extent::kQuarter;
}

// Gathers, dequantises and transforms the rows of the blocks and stores
// their samples; with kInputs 4 only rows 0 to 3 hold nonzero coefficients,
// in their lanes 0 to 3.
template <typename M, bool kWrap, int kInputs, typename Blocks>
VORN_AVX2_INLINE void TransformAndStore(const Blocks& blocks, const typename Blocks::O::V* zigzag) {
    using O = typename Blocks::O;
    typename O::V rows[8];
    constexpr const GatherPlan& kPlan = kInputs == 8 ? kWholeBlock : kQuarter;
    GatherRows<O, kPlan>(zigzag, rows, std::make_integer_sequence<uint32_t, kInputs>{});
    blocks.template Dequantise<kWrap, kInputs>(rows);
    Transform8<O, M, kInputs>(rows);
    if constexpr (kInputs == 8) {
        Transpose<O>(rows);
    } else {
        // Columns 4 to 7 held only zeros, and so do their transformed lanes.
        TransposeLeftHalf<O>(rows);
    }
    Transform8<O, M, kInputs>(rows);
    Transpose<O>(rows);
    for (int i = 0; i < 8; ++i) {
        rows[i] = EightBitSamples<O>(rows[i]);
    }
    blocks.StoreRows(rows);
}

// A block of zero AC coefficients goes through the flow graph with its DC
// alone: every sum takes a zero, every multiply gives zero, so each sample is
// the dequantised DC. Blocks that reach no further than the top-left quarter
// leave half the inputs of each pass zero. Most blocks of smooth areas are
// such blocks.
// Where the dequantised values saturate, coefficients within their
// unsaturated limits are dequantised in the cheaper wrapping form, which
// gives them the same values.
template <bool kWrap, int kRows, typename Blocks>
VORN_AVX2_INLINE bool WrapsExactly(const Blocks& blocks, const typename Blocks::O::V* zigzag) {
    return kWrap || blocks.template WithinLimits<kRows>(zigzag);
}

template <typename M, bool kWrap, int kInputs, typename Blocks>
VORN_AVX2_INLINE void TransformWithin(const Blocks& blocks, const typename Blocks::O::V* zigzag) {
    if (WrapsExactly<kWrap, kInputs>(blocks, zigzag)) {
        TransformAndStore<M, true, kInputs>(blocks, zigzag);
    } else {
        TransformAndStore<M, false, kInputs>(blocks, zigzag);
    }
}

template <typename M, bool kWrap, typename Blocks>
VORN_AVX2_INLINE void StoreDcOnly(const Blocks& blocks, const typename Blocks::O::V* zigzag) {
    using O = typename Blocks::O;
    if (WrapsExactly<kWrap, 1>(blocks, zigzag)) {
        blocks.StoreFlat(EightBitSamples<O>(blocks.template DequantiseDc<true>(zigzag[0])));
    } else {
        blocks.StoreFlat(EightBitSamples<O>(blocks.template DequantiseDc<false>(zigzag[0])));
    }
}

template <typename M, bool kWrap, typename Blocks>
VORN_AVX2_INLINE void InverseDct(const Blocks& blocks) {
    using O = typename Blocks::O;
    typename O::V zigzag[8];
    blocks.LoadZigzag(zigzag);
    switch (ExtentOf<O>(zigzag)) {
        case Extent::kDcOnly:
            StoreDcOnly<M, kWrap>(blocks, zigzag);
            return;
        case Extent::kQuarter:
            TransformWithin<M, kWrap, 4>(blocks, zigzag);
            return;
        case Extent::kWhole:
            TransformWithin<M, kWrap, 8>(blocks, zigzag);
            return;
    }
}

template <typename M, bool kWrap>
VORN_AVX2_INLINE void InverseDctOne(const int16_t* coefficients, int16_t* samples16, const DequantTable* table) {
    InverseDct<M, kWrap>(OneBlock{coefficients, samples16, table});
}

template <typename M, bool kWrap>
VORN_AVX2_INLINE void InverseDctTwo(const int16_t* const coefficients[2], void* const samples[2],
                                    const DequantTable* const tables[2]) {
    const int16_t* first = coefficients[0];
    const int16_t* second = coefficients[1];
    auto* firstSamples = static_cast<int16_t*>(samples[0]);
    auto* secondSamples = static_cast<int16_t*>(samples[1]);
    if (tables[0] == tables[1]) {
        InverseDct<M, kWrap>(TwoBlocks<true>{{first, second}, {firstSamples, secondSamples}, {tables[0], tables[1]}});
        return;
    }
    InverseDct<M, kWrap>(TwoBlocks<false>{{first, second}, {firstSamples, secondSamples}, {tables[0], tables[1]}});
}

}  // namespace

VORN_AVX2 void InverseDctMmxAvx2(const int16_t* coefficients, int16_t* samples16, const DequantTable* table) {
    InverseDctOne<MmxMul, false>(coefficients, samples16, table);
}

VORN_AVX2 void InverseDctMmxExtAvx2(const int16_t* coefficients, int16_t* samples16, const DequantTable* table) {
    InverseDctOne<MmxExtMul, true>(coefficients, samples16, table);
}

VORN_AVX2 void InverseDctPairMmxAvx2(const int16_t* const coefficients[2], void* const samples[2],
                                     const DequantTable* const tables[2]) {
    InverseDctTwo<MmxMul, false>(coefficients, samples, tables);
}

VORN_AVX2 void InverseDctPairMmxExtAvx2(const int16_t* const coefficients[2], void* const samples[2],
                                        const DequantTable* const tables[2]) {
    InverseDctTwo<MmxExtMul, true>(coefficients, samples, tables);
}

}  // namespace vorn

#endif
