// AVX2 twins of the 16-bit colour kernels, with the lane arithmetic of the
// SSE2 twins. A register holds two pixel rows, one in each 128-bit half, so
// that the in-half byte shuffles weave each row's channels on their own.
#include "kernels/colour_decode.h"

#if VORN_COLOUR_DECODE_AVX2

#include <array>

#include "kernels/avx2_common.h"
#include "kernels/sse2_common.h"

namespace vorn {
namespace {

// What every channel sum adds to the luma sample shifted right by 2: the
// luma's level shift (8192) and the rounding bias of the final shift (32).
// The lanes wrap to 16 bits, so adding these to the chroma terms first gives
// the very sums of luma term + chroma term + 32.
constexpr int16_t kSumBias = 8192 + 32;

using ByteMask = std::array<uint8_t, 32>;

// Sixteen pixels' channel bytes are woven into three 16-byte vectors; byte j
// of vector k is channel (k + j) mod 3 of pixel (16k + j) / 3. A rotated
// channel holds at byte j the one byte of that channel any of the three
// vectors needs there, so each vector is a blend of the three rotated
// channels. Both halves of a register shuffle alike.
constexpr ByteMask RotationMask(uint32_t channel) {
    ByteMask mask{};
    for (uint32_t j = 0; j < 16; ++j) {
        const uint32_t vector = (channel + 3 - j % 3) % 3;
        mask[j] = static_cast<uint8_t>((16 * vector + j) / 3);
        mask[j + 16] = mask[j];
    }
    return mask;
}

// Selects the bytes j with j mod 3 == `residue` in a blend.
constexpr ByteMask ResidueMask(uint32_t residue) {
    ByteMask mask{};
    for (uint32_t j = 0; j < 32; ++j) {
        mask[j] = (j % 16) % 3 == residue ? 0x80 : 0x00;
    }
    return mask;
}

constexpr ByteMask kRotateBlue = RotationMask(0);
constexpr ByteMask kRotateGreen = RotationMask(1);
constexpr ByteMask kRotateRed = RotationMask(2);
constexpr ByteMask kResidueOne = ResidueMask(1);
constexpr ByteMask kResidueTwo = ResidueMask(2);

VORN_AVX2_INLINE __m256i LoadMask(const ByteMask& mask) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask.data()));
}

VORN_AVX2_INLINE const unsigned char* RowAddress(const CodecContext* context, uint32_t block, uint32_t row) {
    return reinterpret_cast<const unsigned char*>(context->sampleArea) + 2 * (block * 64 + row * 8);
}

// Rows `row` and `row` + 1 of a block of the 16-bit area, one in each half.
VORN_AVX2_INLINE __m256i LoadBlockRows(const CodecContext* context, uint32_t block, uint32_t row) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(RowAddress(context, block, row)));
}

// One row of a block in both halves.
VORN_AVX2_INLINE __m256i BroadcastBlockRow(const CodecContext* context, uint32_t block, uint32_t row) {
    const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(RowAddress(context, block, row)));
    return _mm256_broadcastsi128_si256(samples);
}

VORN_AVX2_INLINE __m256i HighProduct(__m256i samples, int16_t k) {
    return _mm256_mulhi_epi16(samples, _mm256_set1_epi16(k));
}

// The chroma terms of sixteen chroma samples, each with kSumBias built in.
struct ChromaLanes {
    __m256i blue;
    __m256i green;
    __m256i red;
};

VORN_AVX2_INLINE ChromaLanes ChromaTermsOf(__m256i cb, __m256i cr) {
    const __m256i bias = _mm256_set1_epi16(kSumBias);
    const __m256i green = _mm256_sub_epi16(_mm256_sub_epi16(bias, HighProduct(cb, 5638)), HighProduct(cr, 11700));
    return {_mm256_add_epi16(HighProduct(cb, 29028), bias), green, _mm256_add_epi16(HighProduct(cr, 22890), bias)};
}

// Each chroma lane of a half repeated for two pixels: the half's first eight
// pixels from its low lanes, the next eight from its high lanes.
VORN_AVX2_INLINE ChromaLanes Doubled(const ChromaLanes& terms, bool high) {
    if (high) {
        return {_mm256_unpackhi_epi16(terms.blue, terms.blue), _mm256_unpackhi_epi16(terms.green, terms.green),
                _mm256_unpackhi_epi16(terms.red, terms.red)};
    }
    return {_mm256_unpacklo_epi16(terms.blue, terms.blue), _mm256_unpacklo_epi16(terms.green, terms.green),
            _mm256_unpacklo_epi16(terms.red, terms.red)};
}

// One channel, not yet saturated: (luma >> 2) + term, >> 6.
VORN_AVX2_INLINE __m256i Channel(__m256i shiftedLuma, __m256i term) {
    return _mm256_srai_epi16(_mm256_add_epi16(shiftedLuma, term), 6);
}

// Each half: sixteen pixels, each channel saturated to bytes, pixel i in byte i.
struct PixelBytes {
    __m256i blue;
    __m256i green;
    __m256i red;
};

// Pixels 0 to 7 of each half from `first` with `firstTerms`, 8 to 15 from `second`.
VORN_AVX2_INLINE PixelBytes SixteenPixels(__m256i first, const ChromaLanes& firstTerms, __m256i second,
                                          const ChromaLanes& secondTerms) {
    const __m256i a = _mm256_srai_epi16(first, 2);
    const __m256i b = _mm256_srai_epi16(second, 2);
    return {_mm256_packus_epi16(Channel(a, firstTerms.blue), Channel(b, secondTerms.blue)),
            _mm256_packus_epi16(Channel(a, firstTerms.green), Channel(b, secondTerms.green)),
            _mm256_packus_epi16(Channel(a, firstTerms.red), Channel(b, secondTerms.red))};
}

// Each half: the 48 bytes blue, green, red of its sixteen pixels, in three vectors.
VORN_AVX2_INLINE void Interleave(const PixelBytes& pixels, __m256i* out) {
    const __m256i blue = _mm256_shuffle_epi8(pixels.blue, LoadMask(kRotateBlue));
    const __m256i green = _mm256_shuffle_epi8(pixels.green, LoadMask(kRotateGreen));
    const __m256i red = _mm256_shuffle_epi8(pixels.red, LoadMask(kRotateRed));
    const __m256i one = LoadMask(kResidueOne);
    const __m256i two = LoadMask(kResidueTwo);
    out[0] = _mm256_blendv_epi8(_mm256_blendv_epi8(blue, green, one), red, two);
    out[1] = _mm256_blendv_epi8(_mm256_blendv_epi8(green, red, one), blue, two);
    out[2] = _mm256_blendv_epi8(_mm256_blendv_epi8(red, blue, one), green, two);
}

VORN_AVX2_INLINE void Store16(uint8_t* out, __m128i bytes) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes); }

// Two 16-pixel rows of 48 bytes, the first from the low halves.
VORN_AVX2_INLINE void WriteDoubledRows(uint8_t* first, uint8_t* second, __m256i leftLuma, __m256i rightLuma,
                                       const ChromaLanes& terms) {
    __m256i bytes[3];
    Interleave(SixteenPixels(leftLuma, Doubled(terms, false), rightLuma, Doubled(terms, true)), bytes);
    for (uint32_t k = 0; k < 3; ++k) {
        Store16(first + 16 * k, _mm256_castsi256_si128(bytes[k]));
        Store16(second + 16 * k, _mm256_extracti128_si256(bytes[k], 1));
    }
}

// Two 8-pixel rows of 24 bytes from one half's 48: the first takes bytes 0
// to 23, the second bytes 24 to 47.
VORN_AVX2_INLINE void StoreRowPair(uint8_t* first, uint8_t* second, __m128i low, __m128i middle, __m128i high) {
    Store16(first, low);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(first + 16), middle);
    StoreHigh64(second, middle);
    Store16(second + 8, high);
}

// Four 8-pixel rows: rows 0 and 2 from the low halves, 1 and 3 from the high ones.
VORN_AVX2_INLINE void WriteFourRows(uint8_t* const* rows, const PixelBytes& pixels) {
    __m256i bytes[3];
    Interleave(pixels, bytes);
    StoreRowPair(rows[0], rows[2], _mm256_castsi256_si128(bytes[0]), _mm256_castsi256_si128(bytes[1]),
                 _mm256_castsi256_si128(bytes[2]));
    StoreRowPair(rows[1], rows[3], _mm256_extracti128_si256(bytes[0], 1), _mm256_extracti128_si256(bytes[1], 1),
                 _mm256_extracti128_si256(bytes[2], 1));
}

// Rows 0 to 7 (`half` 0) or 8 to 15 (`half` 1) of a 4:2:0 MCU, from luma
// blocks 2 * half and 2 * half + 1. Each chroma row serves two pixel rows;
// its terms are worked out once, in both halves of a register.
VORN_AVX2_INLINE void DecodeYcc420Half(const CodecContext* context, uint8_t* const* rows, uint32_t half) {
    for (uint32_t row = 0; row < 8; row += 2) {
        const uint32_t c = 4 * half + row / 2;
        const ChromaLanes terms = ChromaTermsOf(BroadcastBlockRow(context, 4, c), BroadcastBlockRow(context, 5, c));
        WriteDoubledRows(rows[row], rows[row + 1], LoadBlockRows(context, 2 * half, row),
                         LoadBlockRows(context, 2 * half + 1, row), terms);
    }
}

}  // namespace

// The high byte of the level-shifted sample is the high byte of the sample
// with its top bit flipped.
VORN_AVX2 void DecodeGreyMmxAvx2(CodecContext* context, uint8_t* const* rows) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    for (uint32_t y = 0; y < 8; y += 4) {
        const __m256i upper = _mm256_srli_epi16(LoadBlockRows(context, 0, y), 8);
        const __m256i lower = _mm256_srli_epi16(LoadBlockRows(context, 0, y + 2), 8);
        // Rows y and y + 2 in the low half, y + 1 and y + 3 in the high one.
        const __m256i bytes = _mm256_xor_si256(_mm256_packus_epi16(upper, lower), flip);
        const __m128i even = _mm256_castsi256_si128(bytes);
        const __m128i odd = _mm256_extracti128_si256(bytes, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[y]), even);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[y + 1]), odd);
        StoreHigh64(rows[y + 2], even);
        StoreHigh64(rows[y + 3], odd);
    }
}

VORN_AVX2 void DecodeGreyPairMmxAvx2(CodecContext* context, uint8_t* const* rows) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    for (uint32_t y = 0; y < 8; y += 2) {
        const __m256i left = _mm256_srli_epi16(LoadBlockRows(context, 0, y), 8);
        const __m256i right = _mm256_srli_epi16(LoadBlockRows(context, 1, y), 8);
        // Row y in the low half, row y + 1 in the high one, each left then right.
        const __m256i bytes = _mm256_xor_si256(_mm256_packus_epi16(left, right), flip);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[y]), _mm256_castsi256_si128(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[y + 1]), _mm256_extracti128_si256(bytes, 1));
    }
}

VORN_AVX2 void DecodeYcc444MmxAvx2(CodecContext* context, uint8_t* const* rows) {
    for (uint32_t y = 0; y < 8; y += 4) {
        const ChromaLanes upper = ChromaTermsOf(LoadBlockRows(context, 1, y), LoadBlockRows(context, 2, y));
        const ChromaLanes lower = ChromaTermsOf(LoadBlockRows(context, 1, y + 2), LoadBlockRows(context, 2, y + 2));
        WriteFourRows(rows + y, SixteenPixels(LoadBlockRows(context, 0, y), upper, LoadBlockRows(context, 0, y + 2),
                                              lower));
    }
}

VORN_AVX2 void DecodeYcc422MmxAvx2(CodecContext* context, uint8_t* const* rows) {
    for (uint32_t y = 0; y < 8; y += 2) {
        const ChromaLanes terms = ChromaTermsOf(LoadBlockRows(context, 2, y), LoadBlockRows(context, 3, y));
        WriteDoubledRows(rows[y], rows[y + 1], LoadBlockRows(context, 0, y), LoadBlockRows(context, 1, y), terms);
    }
}

VORN_AVX2 void DecodeYcc420MmxAvx2(CodecContext* context, uint8_t* const* rows) {
    DecodeYcc420Half(context, rows, 0);
    DecodeYcc420Half(context, rows + 8, 1);
}

}  // namespace vorn

#endif
