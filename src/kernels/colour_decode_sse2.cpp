// Vector twins of the 16-bit colour kernels: eight lanes hold one sample row
// of a block, so the lane arithmetic is the kernels' own. Compiled for SSE2
// function by function, so that a build for older processors keeps them and
// chooses them at run time only where they run.
#include "kernels/colour_decode.h"

#if VORN_COLOUR_DECODE_SSE2

#include "kernels/sse2_common.h"

namespace vorn {
namespace {

// What every channel sum adds to the luma sample shifted right by 2: the
// luma's level shift (8192) and the rounding bias of the final shift (32).
// The lanes wrap to 16 bits, so adding these to the chroma terms first gives
// the very sums of luma term + chroma term + 32.
constexpr int16_t kSumBias = 8192 + 32;

// One row of eight samples from block `block`, row `row`, of the 16-bit area.
VORN_SSE2_INLINE __m128i LoadBlockRow(const CodecContext* context, uint32_t block, uint32_t row) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(context->sampleArea);
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * (block * 64 + row * 8)));
}

VORN_SSE2_INLINE __m128i HighProduct(__m128i samples, int16_t k) { return _mm_mulhi_epi16(samples, _mm_set1_epi16(k)); }

// The chroma terms of eight chroma samples, each with kSumBias built in.
struct ChromaLanes {
    __m128i blue;
    __m128i green;
    __m128i red;
};

VORN_SSE2_INLINE ChromaLanes ChromaTermsOf(__m128i cb, __m128i cr) {
    const __m128i bias = _mm_set1_epi16(kSumBias);
    const __m128i green = _mm_sub_epi16(_mm_sub_epi16(bias, HighProduct(cb, 5638)), HighProduct(cr, 11700));
    return {_mm_add_epi16(HighProduct(cb, 29028), bias), green, _mm_add_epi16(HighProduct(cr, 22890), bias)};
}

// In 4:2:2 and 4:2:0 a chroma sample serves a pixel pair, so the lanes are
// laid out as the words of the pixel stream (see WeaveWords): for pair k the
// even pixel's (blue, green), (red of the even pixel, blue of the odd one) and
// the odd pixel's (green, red). [0] holds pairs 0 to 3, [1] pairs 4 to 7.
struct PairTerms {
    __m128i even[2];
    __m128i middle[2];
    __m128i odd[2];
};

VORN_SSE2_INLINE PairTerms PairTermsOf(const ChromaLanes& terms) {
    return {{_mm_unpacklo_epi16(terms.blue, terms.green), _mm_unpackhi_epi16(terms.blue, terms.green)},
            {_mm_unpacklo_epi16(terms.red, terms.blue), _mm_unpackhi_epi16(terms.red, terms.blue)},
            {_mm_unpacklo_epi16(terms.green, terms.red), _mm_unpackhi_epi16(terms.green, terms.red)}};
}

// One channel of eight pixels, not yet saturated: (luma >> 2) + term, >> 6.
VORN_SSE2_INLINE __m128i Channel(__m128i shiftedLuma, __m128i term) {
    return _mm_srai_epi16(_mm_add_epi16(shiftedLuma, term), 6);
}

// Sixteen pixels, each channel saturated to bytes, pixel i in byte i.
struct PixelBytes {
    __m128i blue;
    __m128i green;
    __m128i red;
};

// Pixels 0 to 7 from `first` with `firstTerms`, 8 to 15 from `second`.
VORN_SSE2_INLINE PixelBytes SixteenPixels(__m128i first, const ChromaLanes& firstTerms, __m128i second,
                                          const ChromaLanes& secondTerms) {
    const __m128i a = _mm_srai_epi16(first, 2);
    const __m128i b = _mm_srai_epi16(second, 2);
    return {_mm_packus_epi16(Channel(a, firstTerms.blue), Channel(b, secondTerms.blue)),
            _mm_packus_epi16(Channel(a, firstTerms.green), Channel(b, secondTerms.green)),
            _mm_packus_epi16(Channel(a, firstTerms.red), Channel(b, secondTerms.red))};
}

// Sixteen pixels as the three kinds of words of their byte stream: for pixel
// pair k, e holds (blue 2k, green 2k), m (red 2k, blue 2k+1), o (green 2k+1,
// red 2k+1).
struct PairWords {
    __m128i e;
    __m128i m;
    __m128i o;
};

VORN_SSE2_INLINE PairWords PairWordsOf(const PixelBytes& pixels) {
    const __m128i lowByte = _mm_set1_epi16(0x00FF);
    return {_mm_or_si128(_mm_and_si128(pixels.blue, lowByte), _mm_slli_epi16(pixels.green, 8)),
            _mm_or_si128(_mm_and_si128(pixels.red, lowByte), _mm_andnot_si128(lowByte, pixels.blue)),
            _mm_or_si128(_mm_srli_epi16(pixels.green, 8), _mm_andnot_si128(lowByte, pixels.red))};
}

// The 48 bytes of sixteen pixels, in three vectors. Without byte shuffles the
// words are woven together step by step: into the stream's double words, then
// the double words into the three vectors.
VORN_SSE2_INLINE void WeaveWords(const PairWords& words, __m128i* out) {
    // Double words of pixel quad j: (e 2j, m 2j), (o 2j, e 2j+1), (m 2j+1, o 2j+1).
    const __m128i lowWord = _mm_set1_epi32(0xFFFF);
    const __m128i x = _mm_or_si128(_mm_and_si128(words.e, lowWord), _mm_slli_epi32(words.m, 16));
    const __m128i y = _mm_or_si128(_mm_and_si128(words.o, lowWord), _mm_andnot_si128(lowWord, words.e));
    const __m128i z = _mm_or_si128(_mm_srli_epi32(words.m, 16), _mm_andnot_si128(lowWord, words.o));
    // The stream is x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3.
    const __m128 xy = _mm_castsi128_ps(_mm_unpacklo_epi32(x, y));
    const __m128 zx = _mm_castsi128_ps(_mm_unpacklo_epi32(z, x));
    const __m128 yz = _mm_castsi128_ps(_mm_unpacklo_epi32(y, z));
    const __m128 xyHigh = _mm_castsi128_ps(_mm_unpackhi_epi32(x, y));
    const __m128 zxHigh = _mm_castsi128_ps(_mm_unpackhi_epi32(z, x));
    const __m128 yzHigh = _mm_castsi128_ps(_mm_unpackhi_epi32(y, z));
    out[0] = _mm_castps_si128(_mm_shuffle_ps(xy, zx, _MM_SHUFFLE(3, 0, 1, 0)));
    out[1] = _mm_castps_si128(_mm_shuffle_ps(yz, xyHigh, _MM_SHUFFLE(1, 0, 3, 2)));
    out[2] = _mm_castps_si128(_mm_shuffle_ps(zxHigh, yzHigh, _MM_SHUFFLE(3, 2, 3, 0)));
}

// The words of eight pixels (four pairs) of one luma row, not yet saturated:
// the luma of each pair's even or odd pixel goes to both lanes that need it.
struct PairSums {
    __m128i e;
    __m128i m;
    __m128i o;
};

VORN_SSE2_INLINE PairSums PairSumsOf(__m128i luma, const PairTerms& terms, uint32_t part) {
    const __m128i shifted = _mm_srai_epi16(luma, 2);
    constexpr int kEvenTwice = _MM_SHUFFLE(2, 2, 0, 0);
    constexpr int kOddTwice = _MM_SHUFFLE(3, 3, 1, 1);
    const __m128i even = _mm_shufflehi_epi16(_mm_shufflelo_epi16(shifted, kEvenTwice), kEvenTwice);
    const __m128i odd = _mm_shufflehi_epi16(_mm_shufflelo_epi16(shifted, kOddTwice), kOddTwice);
    return {Channel(even, terms.even[part]), Channel(shifted, terms.middle[part]), Channel(odd, terms.odd[part])};
}

VORN_SSE2_INLINE void Store16(uint8_t* out, __m128i bytes) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes); }

// One 16-pixel row of a horizontally subsampled MCU: 48 bytes.
VORN_SSE2_INLINE void WriteDoubledRow(uint8_t* out, __m128i leftLuma, __m128i rightLuma, const PairTerms& terms) {
    const PairSums left = PairSumsOf(leftLuma, terms, 0);
    const PairSums right = PairSumsOf(rightLuma, terms, 1);
    __m128i bytes[3];
    WeaveWords({_mm_packus_epi16(left.e, right.e), _mm_packus_epi16(left.m, right.m),
                _mm_packus_epi16(left.o, right.o)},
               bytes);
    Store16(out, bytes[0]);
    Store16(out + 16, bytes[1]);
    Store16(out + 32, bytes[2]);
}

// Two 8-pixel rows of 24 bytes each: the first takes bytes 0 to 23 of the
// interleaved pixels, the second bytes 24 to 47.
VORN_SSE2_INLINE void WriteRowPair(uint8_t* first, uint8_t* second, const PixelBytes& pixels) {
    __m128i bytes[3];
    WeaveWords(PairWordsOf(pixels), bytes);
    Store16(first, bytes[0]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(first + 16), bytes[1]);
    StoreHigh64(second, bytes[1]);
    Store16(second + 8, bytes[2]);
}

// Rows 0 to 7 (`half` 0) or 8 to 15 (`half` 1) of a 4:2:0 MCU, from luma
// blocks 2 * half and 2 * half + 1. Each chroma row serves two pixel rows;
// its terms are worked out once.
VORN_SSE2_INLINE void DecodeYcc420Half(const CodecContext* context, uint8_t* const* rows, uint32_t half) {
    for (uint32_t row = 0; row < 8; row += 2) {
        const uint32_t c = 4 * half + row / 2;
        const PairTerms terms = PairTermsOf(ChromaTermsOf(LoadBlockRow(context, 4, c), LoadBlockRow(context, 5, c)));
        for (uint32_t y = row; y < row + 2; ++y) {
            WriteDoubledRow(rows[y], LoadBlockRow(context, 2 * half, y), LoadBlockRow(context, 2 * half + 1, y), terms);
        }
    }
}

}  // namespace

// The high byte of the level-shifted sample is the high byte of the sample
// with its top bit flipped.
VORN_SSE2 void DecodeGreyMmxSse2(CodecContext* context, uint8_t* const* rows) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    for (uint32_t y = 0; y < 8; y += 2) {
        const __m128i first = _mm_srli_epi16(LoadBlockRow(context, 0, y), 8);
        const __m128i second = _mm_srli_epi16(LoadBlockRow(context, 0, y + 1), 8);
        const __m128i bytes = _mm_xor_si128(_mm_packus_epi16(first, second), flip);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[y]), bytes);
        StoreHigh64(rows[y + 1], bytes);
    }
}

VORN_SSE2 void DecodeGreyPairMmxSse2(CodecContext* context, uint8_t* const* rows) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    for (uint32_t y = 0; y < 8; ++y) {
        const __m128i left = _mm_srli_epi16(LoadBlockRow(context, 0, y), 8);
        const __m128i right = _mm_srli_epi16(LoadBlockRow(context, 1, y), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[y]), _mm_xor_si128(_mm_packus_epi16(left, right), flip));
    }
}

VORN_SSE2 void DecodeYcc444MmxSse2(CodecContext* context, uint8_t* const* rows) {
    for (uint32_t y = 0; y < 8; y += 2) {
        const ChromaLanes first = ChromaTermsOf(LoadBlockRow(context, 1, y), LoadBlockRow(context, 2, y));
        const ChromaLanes second = ChromaTermsOf(LoadBlockRow(context, 1, y + 1), LoadBlockRow(context, 2, y + 1));
        WriteRowPair(rows[y], rows[y + 1],
                     SixteenPixels(LoadBlockRow(context, 0, y), first, LoadBlockRow(context, 0, y + 1), second));
    }
}

VORN_SSE2 void DecodeYcc422MmxSse2(CodecContext* context, uint8_t* const* rows) {
    for (uint32_t y = 0; y < 8; ++y) {
        const PairTerms terms = PairTermsOf(ChromaTermsOf(LoadBlockRow(context, 2, y), LoadBlockRow(context, 3, y)));
        WriteDoubledRow(rows[y], LoadBlockRow(context, 0, y), LoadBlockRow(context, 1, y), terms);
    }
}

VORN_SSE2 void DecodeYcc420MmxSse2(CodecContext* context, uint8_t* const* rows) {
    DecodeYcc420Half(context, rows, 0);
    DecodeYcc420Half(context, rows + 8, 1);
}

}  // namespace vorn

#endif
