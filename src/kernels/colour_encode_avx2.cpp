// AVX2 twins of the 16-bit colour gather kernels, with the lane arithmetic of
// the SSE2 twins. A register holds sixteen pixels, eight in each 128-bit
// half: one row of sixteen split in two, or two rows of eight. Byte shuffles
// stay within a half, so each half spreads its eight pixels' channels from
// two overlapping 16-byte windows of its own bytes.
#include "kernels/colour_encode.h"

#if VORN_COLOUR_ENCODE_AVX2

#include <array>

#include "kernels/avx2_common.h"

namespace vorn {
namespace {

struct alignas(32) ByteMask {
    uint8_t bytes[32];
};

// The window offsets of a half: the first window starts at the half's first
// pixel, the second `kSecondWindow` bytes further on, so that together they
// cover its eight pixels without reading past them.
template <uint32_t kPixelBytes>
constexpr uint32_t kSecondWindow = kPixelBytes == 4 ? 16 : 8;

// Moves channel `channel` of pixel k to the high byte of 16-bit lane k,
// taking it from the first window (`second` false) or the second, and
// clears every other byte; both halves alike.
template <uint32_t kPixelBytes>
constexpr ByteMask ChannelMask(uint32_t channel, bool second) {
    ByteMask mask{};
    for (uint32_t k = 0; k < 8; ++k) {
        const uint32_t byte = kPixelBytes * k + channel;
        const bool inFirst = byte < 16;
        const bool take = second ? !inFirst : inFirst;
        const uint32_t index = second ? byte - kSecondWindow<kPixelBytes> : byte;
        for (uint32_t half = 0; half < 2; ++half) {
            mask.bytes[16 * half + 2 * k] = 0x80;
            mask.bytes[16 * half + 2 * k + 1] = take ? static_cast<uint8_t>(index) : 0x80;
        }
    }
    return mask;
}

template <uint32_t kPixelBytes>
struct ChannelMasks {
    std::array<ByteMask, 3> first;
    std::array<ByteMask, 3> second;
};

template <uint32_t kPixelBytes>
constexpr ChannelMasks<kPixelBytes> BuildChannelMasks() {
    ChannelMasks<kPixelBytes> masks{};
    for (uint32_t channel = 0; channel < 3; ++channel) {
        masks.first[channel] = ChannelMask<kPixelBytes>(channel, false);
        masks.second[channel] = ChannelMask<kPixelBytes>(channel, true);
    }
    return masks;
}

template <uint32_t kPixelBytes>
alignas(32) constexpr ChannelMasks<kPixelBytes> kChannelMasks = BuildChannelMasks<kPixelBytes>();

VORN_AVX2_INLINE __m256i LoadHalves(const uint8_t* low, const uint8_t* high) {
    const __m128i lowHalf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lowHalf),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

VORN_AVX2_INLINE __m256i Mask(const ByteMask& mask) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(mask.bytes));
}

template <int16_t K>
VORN_AVX2_INLINE __m256i High(__m256i x) {
    return _mm256_mulhi_epi16(x, _mm256_set1_epi16(K));
}

// Luma and the two colour differences of sixteen pixels.
struct Planes {
    __m256i y;
    __m256i dB;
    __m256i dR;
};

// Eight pixels at `low` into the lower half, eight at `high` into the upper.
// The bytes are flipped first, so each channel lane is (X - 128) * 256.
template <uint32_t kPixelBytes>
VORN_AVX2_INLINE Planes Convert16(const uint8_t* low, const uint8_t* high) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i first = _mm256_xor_si256(LoadHalves(low, high), flip);
    const __m256i second =
        _mm256_xor_si256(LoadHalves(low + kSecondWindow<kPixelBytes>, high + kSecondWindow<kPixelBytes>), flip);
    const ChannelMasks<kPixelBytes>& masks = kChannelMasks<kPixelBytes>;
    __m256i channel[3];
    for (uint32_t c = 0; c < 3; ++c) {
        channel[c] = _mm256_or_si256(_mm256_shuffle_epi8(first, Mask(masks.first[c])),
                                     _mm256_shuffle_epi8(second, Mask(masks.second[c])));
    }
    const __m256i b16 = channel[0];
    const __m256i g16 = channel[1];
    const __m256i r16 = channel[2];
    const __m256i y =
        _mm256_add_epi16(_mm256_add_epi16(High<3735>(b16), High<9797>(r16)), High<19234>(g16));
    return {y, _mm256_sub_epi16(_mm256_srai_epi16(b16, 1), y), _mm256_sub_epi16(_mm256_srai_epi16(r16, 1), y)};
}

int16_t* Row(void* samples, uint32_t block, uint32_t row) {
    return static_cast<int16_t*>(samples) + 64 * block + 8 * row;
}

VORN_AVX2_INLINE void Store(int16_t* destination, __m256i values) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), values);
}

VORN_AVX2_INLINE void StoreHalves(int16_t* low, int16_t* high, __m256i values) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(low), _mm256_castsi256_si128(values));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(high), _mm256_extracti128_si256(values, 1));
}

// The sums of neighbouring lanes of cb and cr, cb's in the lower half and
// cr's in the upper, each in pixel order. The 16-bit kernels' chroma terms
// are small enough that no sum wraps or saturates.
VORN_AVX2_INLINE __m256i PairSums(__m256i cb, __m256i cr) {
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i packed = _mm256_packs_epi32(_mm256_madd_epi16(cb, ones), _mm256_madd_epi16(cr, ones));
    return _mm256_permute4x64_epi64(packed, 0xD8);
}

// Two rows of eight pixels per step: their halves are rows y and y + 1,
// which lie next to each other in every block.
template <uint32_t kPixelBytes>
VORN_AVX2_INLINE void Gather444(uint8_t* const* rows, void* samples) {
    for (uint32_t y = 0; y < 8; y += 2) {
        const Planes p = Convert16<kPixelBytes>(rows[y], rows[y + 1]);
        const __m256i cb = High<18492>(p.dB);
        const __m256i cr = High<23372>(p.dR);
        Store(Row(samples, 0, y), p.y);
        Store(Row(samples, 1, y), _mm256_add_epi16(cb, cb));
        Store(Row(samples, 2, y), _mm256_add_epi16(cr, cr));
    }
}

// One row of sixteen pixels: luma into two blocks side by side.
template <uint32_t kPixelBytes>
VORN_AVX2_INLINE Planes GatherRow16(const uint8_t* row, void* samples, uint32_t firstBlock, uint32_t lumaRow) {
    const Planes p = Convert16<kPixelBytes>(row, row + 8 * kPixelBytes);
    StoreHalves(Row(samples, firstBlock, lumaRow), Row(samples, firstBlock + 1, lumaRow), p.y);
    return p;
}

template <uint32_t kPixelBytes>
VORN_AVX2_INLINE void Gather422(uint8_t* const* rows, void* samples) {
    for (uint32_t y = 0; y < 8; ++y) {
        const Planes p = GatherRow16<kPixelBytes>(rows[y], samples, 0, y);
        StoreHalves(Row(samples, 2, y), Row(samples, 3, y), PairSums(High<18492>(p.dB), High<23372>(p.dR)));
    }
}

template <uint32_t kPixelBytes>
VORN_AVX2_INLINE void Gather420(uint8_t* const* rows, void* samples) {
    for (uint32_t cy = 0; cy < 8; ++cy) {
        const uint32_t firstBlock = cy < 4 ? 0 : 2;
        const uint32_t lumaRow = (2 * cy) % 8;
        const Planes top = GatherRow16<kPixelBytes>(rows[2 * cy], samples, firstBlock, lumaRow);
        const Planes bottom = GatherRow16<kPixelBytes>(rows[2 * cy + 1], samples, firstBlock, lumaRow + 1);
        const __m256i cb = _mm256_add_epi16(High<9246>(top.dB), High<9246>(bottom.dB));
        const __m256i cr = _mm256_add_epi16(High<11686>(top.dR), High<11686>(bottom.dR));
        StoreHalves(Row(samples, 4, cy), Row(samples, 5, cy), PairSums(cb, cr));
    }
}

bool Wide(const CodecContext* context) { return context->state.kernel.pixelFormat == kPixelBgr32; }

}  // namespace

VORN_AVX2 void GatherYcc444MmxAvx2(CodecContext* context, uint8_t* const* rows, void* samples) {
    if (Wide(context)) {
        Gather444<4>(rows, samples);
    } else {
        Gather444<3>(rows, samples);
    }
}

VORN_AVX2 void GatherYcc422MmxAvx2(CodecContext* context, uint8_t* const* rows, void* samples) {
    if (Wide(context)) {
        Gather422<4>(rows, samples);
    } else {
        Gather422<3>(rows, samples);
    }
}

VORN_AVX2 void GatherYcc420MmxAvx2(CodecContext* context, uint8_t* const* rows, void* samples) {
    if (Wide(context)) {
        Gather420<4>(rows, samples);
    } else {
        Gather420<3>(rows, samples);
    }
}

}  // namespace vorn

#endif
