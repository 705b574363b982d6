// Vector twins of the 16-bit gather kernels: eight pixels per step, their
// blue, green and red bytes spread into three vectors of 16-bit lanes.
// Compiled for SSE2 function by function, so that a build for older
// processors keeps them and chooses them at run time only where they run.
#include "kernels/colour_encode.h"

#if VORN_COLOUR_ENCODE_SSE2

#include "kernels/sse2_common.h"

namespace vorn {
namespace {

// Luma and the two colour differences of eight pixels.
struct Planes {
    __m128i y;
    __m128i dB;
    __m128i dR;
};

template <int16_t K>
VORN_SSE2_INLINE __m128i High(__m128i x) {
    return _mm_mulhi_epi16(x, _mm_set1_epi16(K));
}

template <uint32_t kPixelBytes>
VORN_SSE2_INLINE Planes Convert8(const uint8_t* pixels) {
    alignas(16) int16_t blue[8];
    alignas(16) int16_t green[8];
    alignas(16) int16_t red[8];
    for (uint32_t i = 0; i < 8; ++i) {
        blue[i] = pixels[kPixelBytes * i];
        green[i] = pixels[kPixelBytes * i + 1];
        red[i] = pixels[kPixelBytes * i + 2];
    }
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i b = _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(blue)), bias);
    const __m128i g = _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(green)), bias);
    const __m128i r = _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(red)), bias);
    const __m128i y = _mm_add_epi16(_mm_add_epi16(High<3735>(_mm_slli_epi16(b, 8)), High<9797>(_mm_slli_epi16(r, 8))),
                                    High<19234>(_mm_slli_epi16(g, 8)));
    return {y, _mm_sub_epi16(_mm_slli_epi16(b, 7), y), _mm_sub_epi16(_mm_slli_epi16(r, 7), y)};
}

VORN_SSE2_INLINE void Store(void* samples, uint32_t block, uint32_t row, __m128i values) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<int16_t*>(samples) + 64 * block + 8 * row), values);
}

// Sums of neighbouring lanes of a and b, a's pairs first. The 16-bit
// kernels' chroma terms are small enough that no pair sum wraps.
VORN_SSE2_INLINE __m128i PairSums(__m128i a, __m128i b) {
    const __m128i sumA = _mm_add_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(a, 16));
    const __m128i sumB = _mm_add_epi32(_mm_srai_epi32(_mm_slli_epi32(b, 16), 16), _mm_srai_epi32(b, 16));
    return _mm_packs_epi32(sumA, sumB);
}

template <uint32_t kPixelBytes>
VORN_SSE2_INLINE void Gather444(uint8_t* const* rows, void* samples) {
    for (uint32_t y = 0; y < 8; ++y) {
        const Planes p = Convert8<kPixelBytes>(rows[y]);
        const __m128i cb = High<18492>(p.dB);
        const __m128i cr = High<23372>(p.dR);
        Store(samples, 0, y, p.y);
        Store(samples, 1, y, _mm_add_epi16(cb, cb));
        Store(samples, 2, y, _mm_add_epi16(cr, cr));
    }
}

// The chroma terms of sixteen pixels of one row, summed over pixel pairs.
struct PairChroma {
    __m128i cb;
    __m128i cr;
};

template <uint32_t kPixelBytes, int16_t kCbFactor, int16_t kCrFactor>
VORN_SSE2_INLINE PairChroma GatherRow16(const uint8_t* row, void* samples, uint32_t firstBlock, uint32_t lumaRow) {
    const Planes left = Convert8<kPixelBytes>(row);
    const Planes right = Convert8<kPixelBytes>(row + 8 * kPixelBytes);
    Store(samples, firstBlock, lumaRow, left.y);
    Store(samples, firstBlock + 1, lumaRow, right.y);
    return {PairSums(High<kCbFactor>(left.dB), High<kCbFactor>(right.dB)),
            PairSums(High<kCrFactor>(left.dR), High<kCrFactor>(right.dR))};
}

template <uint32_t kPixelBytes>
VORN_SSE2_INLINE void Gather422(uint8_t* const* rows, void* samples) {
    for (uint32_t y = 0; y < 8; ++y) {
        const PairChroma c = GatherRow16<kPixelBytes, 18492, 23372>(rows[y], samples, 0, y);
        Store(samples, 2, y, c.cb);
        Store(samples, 3, y, c.cr);
    }
}

template <uint32_t kPixelBytes>
VORN_SSE2_INLINE void Gather420(uint8_t* const* rows, void* samples) {
    for (uint32_t cy = 0; cy < 8; ++cy) {
        const uint32_t firstBlock = cy < 4 ? 0 : 2;
        const uint32_t lumaRow = (2 * cy) % 8;
        const PairChroma top = GatherRow16<kPixelBytes, 9246, 11686>(rows[2 * cy], samples, firstBlock, lumaRow);
        const PairChroma bottom =
            GatherRow16<kPixelBytes, 9246, 11686>(rows[2 * cy + 1], samples, firstBlock, lumaRow + 1);
        Store(samples, 4, cy, _mm_add_epi16(top.cb, bottom.cb));
        Store(samples, 5, cy, _mm_add_epi16(top.cr, bottom.cr));
    }
}

bool Wide(const CodecContext* context) { return context->state.kernel.pixelFormat == kPixelBgr32; }

}  // namespace

VORN_SSE2 void GatherGreyMmxSse2(CodecContext* /*context*/, uint8_t* const* rows, void* samples) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    for (uint32_t y = 0; y < 8; ++y) {
        const __m128i bytes = _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[y])), flip);
        // The byte v - 128 in the high half of each lane, shifted right once.
        Store(samples, 0, y, _mm_srai_epi16(_mm_unpacklo_epi8(_mm_setzero_si128(), bytes), 1));
    }
}

VORN_SSE2 void GatherYcc444MmxSse2(CodecContext* context, uint8_t* const* rows, void* samples) {
    if (Wide(context)) {
        Gather444<4>(rows, samples);
    } else {
        Gather444<3>(rows, samples);
    }
}

VORN_SSE2 void GatherYcc422MmxSse2(CodecContext* context, uint8_t* const* rows, void* samples) {
    if (Wide(context)) {
        Gather422<4>(rows, samples);
    } else {
        Gather422<3>(rows, samples);
    }
}

VORN_SSE2 void GatherYcc420MmxSse2(CodecContext* context, uint8_t* const* rows, void* samples) {
    if (Wide(context)) {
        Gather420<4>(rows, samples);
    } else {
        Gather420<3>(rows, samples);
    }
}

}  // namespace vorn

#endif
