// Vector twins of the 16-bit gather kernels: sixteen pixels per step, their
// blue, green and red bytes spread into vectors of 16-bit lanes with unpacks.
// Compiled for SSE2 function by function, so that a build for older
// processors keeps them and chooses them at run time only where they run.
#include "kernels/colour_encode.h"

#if VORN_COLOUR_ENCODE_SSE2

#include "kernels/sse2_common.h"

namespace vorn {
namespace {

// Sixteen pixels (one row of sixteen, or two rows of eight) are taken as
// eight pixel pairs and split into their even and odd pixels: lane k of
// the even vectors is pixel 2k, of the odd ones pixel 2k + 1. Chroma then
// sums a pair lane by lane, and one unpack puts luma back in order.
//
// Each pair is four 16-bit words. With 24-bit pixels they are (B0 G0),
// (R0 B1), (G1 R1) and a spare word; with 32-bit pixels (B0 G0), (R0 X0),
// (B1 G1), (R1 X1). word[i] holds word i of every pair.
struct PairWords {
    __m128i word[4];
};

// Four pairs of 24-bit pixels at six-byte steps, two per vector. The last
// pair of a row is loaded two bytes early and shifted, so that nothing past
// the row is read.
VORN_SSE2_INLINE __m128i LoadPair24(const uint8_t* pair, bool lastOfRow) {
    if (lastOfRow) {
        return _mm_srli_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair - 2)), 16);
    }
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair));
}

VORN_SSE2_INLINE __m128i LoadPairs24(const uint8_t* first, bool lastOfRow) {
    return _mm_unpacklo_epi64(LoadPair24(first, false), LoadPair24(first + 6, lastOfRow));
}

// Word i of the pairs of four vectors (two pairs each), pairs in order.
VORN_SSE2_INLINE PairWords SplitPairs(const __m128i* v) {
    const __m128i u0 = _mm_unpacklo_epi16(v[0], v[1]);
    const __m128i u1 = _mm_unpackhi_epi16(v[0], v[1]);
    const __m128i u2 = _mm_unpacklo_epi16(v[2], v[3]);
    const __m128i u3 = _mm_unpackhi_epi16(v[2], v[3]);
    const __m128i a01 = _mm_unpacklo_epi16(u0, u1);
    const __m128i a23 = _mm_unpackhi_epi16(u0, u1);
    const __m128i b01 = _mm_unpacklo_epi16(u2, u3);
    const __m128i b23 = _mm_unpackhi_epi16(u2, u3);
    return {{_mm_unpacklo_epi64(a01, b01), _mm_unpackhi_epi64(a01, b01), _mm_unpacklo_epi64(a23, b23),
             _mm_unpackhi_epi64(a23, b23)}};
}

// The pairs of sixteen pixels, the first eight at `first`, the other eight
// at `second` (first + 8 pixels for one row of sixteen).
template <uint32_t kPixelBytes>
VORN_SSE2_INLINE PairWords LoadSixteen(const uint8_t* first, const uint8_t* second, bool rowOfSixteen) {
    __m128i v[4];
    if constexpr (kPixelBytes == 4) {
        v[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
        v[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 16));
        v[2] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second));
        v[3] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 16));
    } else {
        v[0] = LoadPairs24(first, false);
        v[1] = LoadPairs24(first + 12, !rowOfSixteen);
        v[2] = LoadPairs24(second, false);
        v[3] = LoadPairs24(second + 12, true);
    }
    return SplitPairs(v);
}

// A byte of each lane moved to its high half, the low half clear; the bytes
// are already flipped, so the lane is (X - 128) * 256.
VORN_SSE2_INLINE __m128i LowByte(__m128i words) { return _mm_slli_epi16(words, 8); }
VORN_SSE2_INLINE __m128i HighByte(__m128i words) {
    return _mm_and_si128(words, _mm_set1_epi16(static_cast<int16_t>(0xFF00)));
}

template <int16_t K>
VORN_SSE2_INLINE __m128i High(__m128i x) {
    return _mm_mulhi_epi16(x, _mm_set1_epi16(K));
}

// Luma and the two colour differences of eight pixels.
struct Planes {
    __m128i y;
    __m128i dB;
    __m128i dR;
};

VORN_SSE2_INLINE Planes Convert(__m128i b16, __m128i g16, __m128i r16) {
    const __m128i y = _mm_add_epi16(_mm_add_epi16(High<3735>(b16), High<9797>(r16)), High<19234>(g16));
    return {y, _mm_sub_epi16(_mm_srai_epi16(b16, 1), y), _mm_sub_epi16(_mm_srai_epi16(r16, 1), y)};
}

struct EvenOdd {
    Planes even;
    Planes odd;
};

template <uint32_t kPixelBytes>
VORN_SSE2_INLINE EvenOdd ConvertSixteen(const uint8_t* first, const uint8_t* second, bool rowOfSixteen) {
    PairWords w = LoadSixteen<kPixelBytes>(first, second, rowOfSixteen);
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    for (__m128i& word : w.word) {
        word = _mm_xor_si128(word, flip);
    }
    const Planes even = Convert(LowByte(w.word[0]), HighByte(w.word[0]), LowByte(w.word[1]));
    if constexpr (kPixelBytes == 4) {
        return {even, Convert(LowByte(w.word[2]), HighByte(w.word[2]), LowByte(w.word[3]))};
    } else {
        return {even, Convert(HighByte(w.word[1]), LowByte(w.word[2]), HighByte(w.word[2]))};
    }
}

VORN_SSE2_INLINE void Store(void* samples, uint32_t block, uint32_t row, __m128i values) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<int16_t*>(samples) + 64 * block + 8 * row), values);
}

// Lanes in pixel order: the first eight pixels, then the other eight.
VORN_SSE2_INLINE void StoreInOrder(void* samples, uint32_t firstBlock, uint32_t firstRow, uint32_t secondBlock,
                                   uint32_t secondRow, __m128i even, __m128i odd) {
    Store(samples, firstBlock, firstRow, _mm_unpacklo_epi16(even, odd));
    Store(samples, secondBlock, secondRow, _mm_unpackhi_epi16(even, odd));
}

// The 16-bit kernels' chroma terms are small enough that no sum wraps.
struct PairChroma {
    __m128i cb;
    __m128i cr;
};

template <int16_t kCbFactor, int16_t kCrFactor>
VORN_SSE2_INLINE PairChroma SumPairs(const EvenOdd& p) {
    return {_mm_add_epi16(High<kCbFactor>(p.even.dB), High<kCbFactor>(p.odd.dB)),
            _mm_add_epi16(High<kCrFactor>(p.even.dR), High<kCrFactor>(p.odd.dR))};
}

template <uint32_t kPixelBytes>
VORN_SSE2_INLINE void Gather444(uint8_t* const* rows, void* samples) {
    for (uint32_t y = 0; y < 8; y += 2) {
        const EvenOdd p = ConvertSixteen<kPixelBytes>(rows[y], rows[y + 1], false);
        StoreInOrder(samples, 0, y, 0, y + 1, p.even.y, p.odd.y);
        const __m128i cbEven = High<18492>(p.even.dB);
        const __m128i cbOdd = High<18492>(p.odd.dB);
        StoreInOrder(samples, 1, y, 1, y + 1, _mm_add_epi16(cbEven, cbEven), _mm_add_epi16(cbOdd, cbOdd));
        const __m128i crEven = High<23372>(p.even.dR);
        const __m128i crOdd = High<23372>(p.odd.dR);
        StoreInOrder(samples, 2, y, 2, y + 1, _mm_add_epi16(crEven, crEven), _mm_add_epi16(crOdd, crOdd));
    }
}

// One row of sixteen pixels: luma into two blocks side by side, the chroma
// terms summed over each pixel pair.
template <uint32_t kPixelBytes, int16_t kCbFactor, int16_t kCrFactor>
VORN_SSE2_INLINE PairChroma GatherRow16(const uint8_t* row, void* samples, uint32_t firstBlock,
                                                              uint32_t lumaRow) {
    const EvenOdd p = ConvertSixteen<kPixelBytes>(row, row + 8 * kPixelBytes, true);
    StoreInOrder(samples, firstBlock, lumaRow, firstBlock + 1, lumaRow, p.even.y, p.odd.y);
    return SumPairs<kCbFactor, kCrFactor>(p);
}

template <uint32_t kPixelBytes>
VORN_SSE2_INLINE void Gather422(uint8_t* const* rows, void* samples) {
    for (uint32_t y = 0; y < 8; ++y) {
        const auto c = GatherRow16<kPixelBytes, 18492, 23372>(rows[y], samples, 0, y);
        Store(samples, 2, y, c.cb);
        Store(samples, 3, y, c.cr);
    }
}

template <uint32_t kPixelBytes>
VORN_SSE2_INLINE void Gather420(uint8_t* const* rows, void* samples) {
    for (uint32_t cy = 0; cy < 8; ++cy) {
        const uint32_t firstBlock = cy < 4 ? 0 : 2;
        const uint32_t lumaRow = (2 * cy) % 8;
        const auto top = GatherRow16<kPixelBytes, 9246, 11686>(rows[2 * cy], samples, firstBlock, lumaRow);
        const auto bottom = GatherRow16<kPixelBytes, 9246, 11686>(rows[2 * cy + 1], samples, firstBlock, lumaRow + 1);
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
