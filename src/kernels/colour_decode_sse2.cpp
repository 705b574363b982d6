// Vector twins of the 16-bit colour kernels: eight lanes hold one sample row
// of a block, so the lane arithmetic is the kernels' own. Compiled for SSE2
// function by function, so that a build for older processors keeps them and
// chooses them at run time only where they run.
#include "kernels/colour_decode.h"

#if VORN_COLOUR_DECODE_SSE2

#include "kernels/sse2_common.h"

namespace vorn {
namespace {

// One row of eight samples from block `block`, row `row`, of the 16-bit area.
VORN_SSE2_INLINE __m128i LoadBlockRow(const CodecContext* context, uint32_t block, uint32_t row) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(context->sampleArea);
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * (block * 64 + row * 8)));
}

// ((s + 32768) mod 65536) >> 2 in every lane.
VORN_SSE2_INLINE __m128i LumaTerms(__m128i samples) {
    return _mm_srli_epi16(_mm_xor_si128(samples, _mm_set1_epi16(static_cast<int16_t>(0x8000))), 2);
}

VORN_SSE2_INLINE __m128i HighProduct(__m128i samples, int16_t k) { return _mm_mulhi_epi16(samples, _mm_set1_epi16(k)); }

VORN_SSE2_INLINE __m128i Scale(__m128i sums) { return _mm_srai_epi16(_mm_add_epi16(sums, _mm_set1_epi16(32)), 6); }

// The chroma terms of eight chroma samples.
struct ChromaLanes {
    __m128i blue;
    __m128i green;
    __m128i red;
};

VORN_SSE2_INLINE ChromaLanes ChromaTermsOf(__m128i cb, __m128i cr) {
    return {HighProduct(cb, 29028), _mm_add_epi16(HighProduct(cb, 5638), HighProduct(cr, 11700)),
            HighProduct(cr, 22890)};
}

// Each chroma lane repeated for two pixels: the first eight pixels from the
// low lanes, the next eight from the high lanes.
VORN_SSE2_INLINE ChromaLanes Doubled(const ChromaLanes& terms, bool high) {
    if (high) {
        return {_mm_unpackhi_epi16(terms.blue, terms.blue), _mm_unpackhi_epi16(terms.green, terms.green),
                _mm_unpackhi_epi16(terms.red, terms.red)};
    }
    return {_mm_unpacklo_epi16(terms.blue, terms.blue), _mm_unpacklo_epi16(terms.green, terms.green),
            _mm_unpacklo_epi16(terms.red, terms.red)};
}

// Eight BGR pixels from eight luma samples and their chroma terms.
VORN_SSE2_INLINE void WritePixels(uint8_t* out, __m128i luma, const ChromaLanes& terms) {
    const __m128i level = LumaTerms(luma);
    const __m128i blue = Scale(_mm_add_epi16(level, terms.blue));
    const __m128i green = Scale(_mm_sub_epi16(level, terms.green));
    const __m128i red = Scale(_mm_add_epi16(level, terms.red));
    alignas(16) uint8_t channels[3][16];
    _mm_store_si128(reinterpret_cast<__m128i*>(channels[0]), _mm_packus_epi16(blue, blue));
    _mm_store_si128(reinterpret_cast<__m128i*>(channels[1]), _mm_packus_epi16(green, green));
    _mm_store_si128(reinterpret_cast<__m128i*>(channels[2]), _mm_packus_epi16(red, red));
    for (int x = 0; x < 8; ++x) {
        out[3 * x] = channels[0][x];
        out[3 * x + 1] = channels[1][x];
        out[3 * x + 2] = channels[2][x];
    }
}

// One 16-pixel row of a horizontally subsampled MCU.
VORN_SSE2_INLINE void WriteDoubledRow(uint8_t* out, __m128i leftLuma, __m128i rightLuma, const ChromaLanes& terms) {
    WritePixels(out, leftLuma, Doubled(terms, false));
    WritePixels(out + 24, rightLuma, Doubled(terms, true));
}

}  // namespace

VORN_SSE2 void DecodeGreyMmxSse2(CodecContext* context, uint8_t* const* rows) {
    const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    for (uint32_t y = 0; y < 8; ++y) {
        const __m128i high = _mm_srli_epi16(_mm_xor_si128(LoadBlockRow(context, 0, y), bias), 8);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[y]), _mm_packus_epi16(high, high));
    }
}

VORN_SSE2 void DecodeYcc444MmxSse2(CodecContext* context, uint8_t* const* rows) {
    for (uint32_t y = 0; y < 8; ++y) {
        const ChromaLanes terms = ChromaTermsOf(LoadBlockRow(context, 1, y), LoadBlockRow(context, 2, y));
        WritePixels(rows[y], LoadBlockRow(context, 0, y), terms);
    }
}

VORN_SSE2 void DecodeYcc422MmxSse2(CodecContext* context, uint8_t* const* rows) {
    for (uint32_t y = 0; y < 8; ++y) {
        const ChromaLanes terms = ChromaTermsOf(LoadBlockRow(context, 2, y), LoadBlockRow(context, 3, y));
        WriteDoubledRow(rows[y], LoadBlockRow(context, 0, y), LoadBlockRow(context, 1, y), terms);
    }
}

VORN_SSE2 void DecodeYcc420MmxSse2(CodecContext* context, uint8_t* const* rows) {
    for (uint32_t y = 0; y < 16; ++y) {
        const ChromaLanes terms = ChromaTermsOf(LoadBlockRow(context, 4, y / 2), LoadBlockRow(context, 5, y / 2));
        const uint32_t lumaBlock = 2 * (y / 8);
        WriteDoubledRow(rows[y], LoadBlockRow(context, lumaBlock, y % 8), LoadBlockRow(context, lumaBlock + 1, y % 8),
                        terms);
    }
}

}  // namespace vorn

#endif
