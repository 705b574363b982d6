// Vector twin of the grouped row average, compiled for SSE2 function by
// function and chosen at run time only where the processor runs it.
#include "kernels/row_helpers.h"

#if VORN_ROW_HELPERS_SSE2

#include "kernels/sse2_common.h"

namespace vorn {
namespace {

// (a >> 1) + (b >> 1) per byte: SSE2 shifts 16-bit lanes only, so the bit
// that crosses into each low byte is masked off.
VORN_SSE2_INLINE __m128i HalvesSum(__m128i a, __m128i b) {
    const __m128i mask = _mm_set1_epi8(0x7F);
    return _mm_add_epi8(_mm_and_si128(_mm_srli_epi16(a, 1), mask), _mm_and_si128(_mm_srli_epi16(b, 1), mask));
}

}  // namespace

VORN_SSE2 void AverageRowsMmxSse2(uint8_t* destination, const uint8_t* rowA, const uint8_t* rowB, uint32_t count) {
    const uint32_t grouped = count - count % 8;
    uint32_t i = 0;
    for (; i + 16 <= grouped; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rowA + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rowB + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), HalvesSum(a, b));
    }
    if (i < grouped) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rowA + i));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rowB + i));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + i), HalvesSum(a, b));
    }
    AverageRowsPlain(destination + grouped, rowA + grouped, rowB + grouped, count - grouped);
}

}  // namespace vorn

#endif
