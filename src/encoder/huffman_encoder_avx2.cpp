// AVX2 twins of the search for a block's non-zero coefficients. Packing
// works within each 128-bit half, so the packed bytes are put back in
// coefficient order before their bits are taken.
#include "encoder/huffman_encoder.h"

#if VORN_HUFFMAN_ENCODER_AVX2

namespace vorn {
namespace {

VORN_AVX2_INLINE __m256i Load(const void* at) { return _mm256_loadu_si256(static_cast<const __m256i*>(at)); }

// A bit per byte that is 0.
VORN_AVX2_INLINE uint64_t ZeroBits(__m256i bytes) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_setzero_si256())));
}

}  // namespace

// Saturation keeps every non-zero coefficient non-zero when it is narrowed.
VORN_AVX2 uint64_t NonZeroCoefficientsAvx2(const int16_t* block) {
    uint64_t zeros = 0;
    for (uint32_t group = 0; group < 2; ++group) {
        const int16_t* at = block + 32 * group;
        const __m256i bytes = _mm256_packs_epi16(Load(at), Load(at + 16));
        zeros |= ZeroBits(_mm256_permute4x64_epi64(bytes, 0xD8)) << (32 * group);
    }
    return ~zeros;
}

VORN_AVX2 uint64_t NonZeroCoefficientsAvx2(const int32_t* block) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    uint64_t zeros = 0;
    for (uint32_t group = 0; group < 2; ++group) {
        const int32_t* at = block + 32 * group;
        const __m256i low = _mm256_packs_epi32(Load(at), Load(at + 8));
        const __m256i high = _mm256_packs_epi32(Load(at + 16), Load(at + 24));
        const __m256i bytes = _mm256_packs_epi16(low, high);
        zeros |= ZeroBits(_mm256_permutevar8x32_epi32(bytes, order)) << (32 * group);
    }
    return ~zeros;
}

}  // namespace vorn

#endif
