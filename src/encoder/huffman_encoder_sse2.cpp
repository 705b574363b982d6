// Vector twins of the search for a block's non-zero coefficients, compiled
// for SSE2 function by function and chosen at run time only where the
// processor runs them.
#include "encoder/huffman_encoder.h"

#if VORN_HUFFMAN_ENCODER_SSE2

#include "kernels/sse2_common.h"

namespace vorn {
namespace {

// Sixteen coefficients narrowed to bytes with saturation, which keeps every
// non-zero value non-zero; returns a bit per coefficient that is 0.
VORN_SSE2_INLINE uint64_t ZeroBits(__m128i low, __m128i high) {
    const __m128i bytes = _mm_packs_epi16(low, high);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
}

VORN_SSE2_INLINE __m128i Load(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }

}  // namespace

VORN_SSE2 uint64_t NonZeroCoefficientsSse2(const int16_t* block) {
    uint64_t zeros = 0;
    for (uint32_t group = 0; group < 4; ++group) {
        const int16_t* at = block + 16 * group;
        zeros |= ZeroBits(Load(at), Load(at + 8)) << (16 * group);
    }
    return ~zeros;
}

VORN_SSE2 uint64_t NonZeroCoefficientsSse2(const int32_t* block) {
    uint64_t zeros = 0;
    for (uint32_t group = 0; group < 4; ++group) {
        const int32_t* at = block + 16 * group;
        const __m128i low = _mm_packs_epi32(Load(at), Load(at + 4));
        const __m128i high = _mm_packs_epi32(Load(at + 8), Load(at + 12));
        zeros |= ZeroBits(low, high) << (16 * group);
    }
    return ~zeros;
}

}  // namespace vorn

#endif
