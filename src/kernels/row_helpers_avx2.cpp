// AVX2 twin of the grouped row average, 32 bytes per step; chosen at run
// time only where the processor runs it.
#include "kernels/row_helpers.h"

#if VORN_ROW_HELPERS_AVX2

#include "kernels/avx2_common.h"

namespace vorn {
namespace {

// (a >> 1) + (b >> 1) per byte: the shifts move 16-bit lanes, so the bit
// that crosses into each low byte is masked off.
VORN_AVX2_INLINE __m256i HalvesSum(__m256i a, __m256i b) {
    const __m256i mask = _mm256_set1_epi8(0x7F);
    return _mm256_add_epi8(_mm256_and_si256(_mm256_srli_epi16(a, 1), mask),
                           _mm256_and_si256(_mm256_srli_epi16(b, 1), mask));
}

}  // namespace

VORN_AVX2 void AverageRowsMmxAvx2(uint8_t* destination, const uint8_t* rowA, const uint8_t* rowB, uint32_t count) {
    const uint32_t grouped = count - count % 8;
    uint32_t i = 0;
    for (; i + 32 <= grouped; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rowA + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rowB + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), HalvesSum(a, b));
    }
    // The last groups (fewer than four) and the exact tail as the SSE2 twin does them.
    AverageRowsMmxSse2(destination + i, rowA + i, rowB + i, count - i);
}

}  // namespace vorn

#endif
