// The 16-bit lane operations that the AVX2 DCT twins share, for both
// register widths: 128 bits hold one block's row, 256 bits the same row of
// two blocks, one in each half. Every unpack and byte shuffle stays within
// its half, so one instruction stream serves one block or two.
#pragma once

#include <cstdint>

#include "kernels/avx2_common.h"

#if VORN_HAVE_AVX2_TWINS

namespace vorn::avx2 {

// A constant in every 16-bit lane, read from memory as an operand, which
// costs no instruction where building it in a register costs three. The
// empty statement hides the address's contents, or the compiler would build
// the constant after all.
template <int16_t K>
struct Splat {
    // Sixteen copies fill a 256-bit register, and the 32-byte alignment is what the aligned load
    // in Ops256::Set requires. Ops128::Set reads just the first eight.
    alignas(32) static constexpr int16_t kLanes[16] = {K, K, K, K, K, K, K, K, K, K, K, K, K, K, K, K};

    static VORN_AVX2_INLINE const void* Address() {
        const void* address = kLanes;
        // The "+r" constraint claims the pointer may have been changed, so the compiler can no
        // longer tie it to kLanes and fold the load into a known value.
        __asm__("" : "+r"(address));
        return address;
    }
};

// The 128-bit policy for templates that take an operation set as O. A kernel written against O
// compiles for one block with this type and for two with Ops256, so a member used by such a
// template must exist in both with the same per-lane meaning.
struct Ops128 {
    using V = __m128i;
    // Add and Sub wrap modulo 65536 and do not saturate: 32767 + 1 gives -32768.
    static VORN_AVX2_INLINE __m128i Add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
    static VORN_AVX2_INLINE __m128i Sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
    // Copies the sign bit in, so it rounds towards minus infinity: -3 shifted by 1 gives -2, where
    // a division would give -1.
    template <int kShift>
    static VORN_AVX2_INLINE __m128i Sra(__m128i a) {
        return _mm_srai_epi16(a, kShift);
    }
    // Shifts zeros in and so treats the lane as unsigned: -1 shifted by 1 gives 32767.
    template <int kShift>
    static VORN_AVX2_INLINE __m128i Srl(__m128i a) {
        return _mm_srli_epi16(a, kShift);
    }
    template <int kShift>
    static VORN_AVX2_INLINE __m128i Sll(__m128i a) {
        return _mm_slli_epi16(a, kShift);
    }
    // For a value known only at run time; the template overload below needs a compile-time
    // constant and reads it from memory.
    static VORN_AVX2_INLINE __m128i Set(int16_t k) { return _mm_set1_epi16(k); }
    template <int16_t K>
    static VORN_AVX2_INLINE __m128i Set() {
        return _mm_load_si128(static_cast<const __m128i*>(Splat<K>::Address()));
    }
    static VORN_AVX2_INLINE __m128i Zero() { return _mm_setzero_si128(); }
    // The high 16 bits of the signed 32-bit product, rounded down; MulLo gives the low 16 bits of
    // the same product.
    static VORN_AVX2_INLINE __m128i MulHi(__m128i a, __m128i b) { return _mm_mulhi_epi16(a, b); }
    static VORN_AVX2_INLINE __m128i MulLo(__m128i a, __m128i b) { return _mm_mullo_epi16(a, b); }
    // Computes (a * b + 16384) >> 15, a rounded product with b as a fraction of 32768. With a = 3
    // and b = 16384 the exact 1.5 becomes 2.
    static VORN_AVX2_INLINE __m128i MulHrs(__m128i a, __m128i b) { return _mm_mulhrs_epi16(a, b); }
    // Computes (a + b + 1) >> 1 on unsigned lanes without losing the carry. Signed inputs of mixed
    // sign need an offset first: -1 and 0 average to 32768, which reads back as -32768.
    static VORN_AVX2_INLINE __m128i Avg(__m128i a, __m128i b) { return _mm_avg_epu16(a, b); }
    static VORN_AVX2_INLINE __m128i Or(__m128i a, __m128i b) { return _mm_or_si128(a, b); }
    static VORN_AVX2_INLINE __m128i And(__m128i a, __m128i b) { return _mm_and_si128(a, b); }
    static VORN_AVX2_INLINE bool AllZero(__m128i a) { return _mm_testz_si128(a, a) != 0; }
    // The address must be a multiple of 16, as the aligned load demands.
    static VORN_AVX2_INLINE __m128i Load(const void* address) {
        return _mm_load_si128(static_cast<const __m128i*>(address));
    }
    static VORN_AVX2_INLINE __m128i Min(__m128i a, __m128i b) { return _mm_min_epi16(a, b); }
    static VORN_AVX2_INLINE __m128i Max(__m128i a, __m128i b) { return _mm_max_epi16(a, b); }
    static VORN_AVX2_INLINE __m128i Times8(__m128i a) { return _mm_slli_epi16(a, 3); }
    // Bit i of kLanes picks lane i from b when set and from a when clear: 0x0F takes lanes 0 to 3
    // from b. The instruction has room for eight bits.
    template <uint32_t kLanes>
    static VORN_AVX2_INLINE __m128i Blend(__m128i a, __m128i b) {
        return _mm_blend_epi16(a, b, kLanes);
    }
    // Result byte i is the byte of a that the low four bits of mask[i] select, or zero if the top
    // bit of mask[i] is set. The mask must be aligned to 16 bytes.
    static VORN_AVX2_INLINE __m128i Shuffle(__m128i a, const uint8_t* mask) {
        return _mm_shuffle_epi8(a, _mm_load_si128(reinterpret_cast<const __m128i*>(mask)));
    }
    // Lo16 interleaves the lower lanes as a0 b0 a1 b1 a2 b2 a3 b3, and Hi16 does the same with
    // lanes 4 to 7. The 32-bit and 64-bit forms move pairs and groups of four lanes in the same
    // way.
    static VORN_AVX2_INLINE __m128i Lo16(__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }
    static VORN_AVX2_INLINE __m128i Hi16(__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); }
    static VORN_AVX2_INLINE __m128i Lo32(__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); }
    static VORN_AVX2_INLINE __m128i Hi32(__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); }
    static VORN_AVX2_INLINE __m128i Lo64(__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }
    static VORN_AVX2_INLINE __m128i Hi64(__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); }
};

// The two-block counterpart of Ops128.
struct Ops256 {
    using V = __m256i;
    static VORN_AVX2_INLINE __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
    static VORN_AVX2_INLINE __m256i Sub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
    template <int kShift>
    static VORN_AVX2_INLINE __m256i Sra(__m256i a) {
        return _mm256_srai_epi16(a, kShift);
    }
    template <int kShift>
    static VORN_AVX2_INLINE __m256i Srl(__m256i a) {
        return _mm256_srli_epi16(a, kShift);
    }
    template <int kShift>
    static VORN_AVX2_INLINE __m256i Sll(__m256i a) {
        return _mm256_slli_epi16(a, kShift);
    }
    static VORN_AVX2_INLINE __m256i Set(int16_t k) { return _mm256_set1_epi16(k); }
    template <int16_t K>
    static VORN_AVX2_INLINE __m256i Set() {
        return _mm256_load_si256(static_cast<const __m256i*>(Splat<K>::Address()));
    }
    static VORN_AVX2_INLINE __m256i Zero() { return _mm256_setzero_si256(); }
    static VORN_AVX2_INLINE __m256i MulHi(__m256i a, __m256i b) { return _mm256_mulhi_epi16(a, b); }
    static VORN_AVX2_INLINE __m256i MulLo(__m256i a, __m256i b) { return _mm256_mullo_epi16(a, b); }
    static VORN_AVX2_INLINE __m256i MulHrs(__m256i a, __m256i b) { return _mm256_mulhrs_epi16(a, b); }
    static VORN_AVX2_INLINE __m256i Avg(__m256i a, __m256i b) { return _mm256_avg_epu16(a, b); }
    static VORN_AVX2_INLINE __m256i Or(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }
    static VORN_AVX2_INLINE __m256i And(__m256i a, __m256i b) { return _mm256_and_si256(a, b); }
    // True only if the rows of both blocks are zero, so a shortcut based on it has to suit both at
    // once.
    static VORN_AVX2_INLINE bool AllZero(__m256i a) { return _mm256_testz_si256(a, a) != 0; }
    // Needs 32-byte alignment. The first 16 bytes become the lower half, the next 16 the upper.
    static VORN_AVX2_INLINE __m256i Load(const void* address) {
        return _mm256_load_si256(static_cast<const __m256i*>(address));
    }
    static VORN_AVX2_INLINE __m256i Min(__m256i a, __m256i b) { return _mm256_min_epi16(a, b); }
    static VORN_AVX2_INLINE __m256i Max(__m256i a, __m256i b) { return _mm256_max_epi16(a, b); }
    static VORN_AVX2_INLINE __m256i Times8(__m256i a) { return _mm256_slli_epi16(a, 3); }
    // The same eight bits steer both halves, so the two blocks are blended alike.
    template <uint32_t kLanes>
    static VORN_AVX2_INLINE __m256i Blend(__m256i a, __m256i b) {
        return _mm256_blend_epi16(a, b, kLanes);
    }
    // Reads 32 mask bytes, and each index counts within its own half. A pattern meant for both
    // blocks must therefore be stored twice in a row.
    static VORN_AVX2_INLINE __m256i Shuffle(__m256i a, const uint8_t* mask) {
        return _mm256_shuffle_epi8(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(mask)));
    }
    static VORN_AVX2_INLINE __m256i Lo16(__m256i a, __m256i b) { return _mm256_unpacklo_epi16(a, b); }
    static VORN_AVX2_INLINE __m256i Hi16(__m256i a, __m256i b) { return _mm256_unpackhi_epi16(a, b); }
    static VORN_AVX2_INLINE __m256i Lo32(__m256i a, __m256i b) { return _mm256_unpacklo_epi32(a, b); }
    static VORN_AVX2_INLINE __m256i Hi32(__m256i a, __m256i b) { return _mm256_unpackhi_epi32(a, b); }
    static VORN_AVX2_INLINE __m256i Lo64(__m256i a, __m256i b) { return _mm256_unpacklo_epi64(a, b); }
    static VORN_AVX2_INLINE __m256i Hi64(__m256i a, __m256i b) { return _mm256_unpackhi_epi64(a, b); }
};

// Lanes 0 to 3 of the eight rows of each half, transposed into rows 0 to 3;
// rows 4 to 7 are left as they were.
template <typename O>
VORN_AVX2_INLINE void TransposeLeftHalf(typename O::V* r) {
    using V = typename O::V;
    // Writing rc for row r, lane c, a0 becomes 00 10 01 11 02 12 03 13. Then b0 is 00 10 20 30 01
    // 11 21 31, and joining its low half with that of b4 gives column 0 complete.
    const V a0 = O::Lo16(r[0], r[1]);
    const V a2 = O::Lo16(r[2], r[3]);
    const V a4 = O::Lo16(r[4], r[5]);
    const V a6 = O::Lo16(r[6], r[7]);
    const V b0 = O::Lo32(a0, a2);
    const V b1 = O::Hi32(a0, a2);
    const V b4 = O::Lo32(a4, a6);
    const V b5 = O::Hi32(a4, a6);
    // The inputs have all been consumed by now, so overwriting is harmless to the result. Lanes 4
    // to 7 of the old rows 0 to 3 are lost here.
    r[0] = O::Lo64(b0, b4);
    r[1] = O::Hi64(b0, b4);
    r[2] = O::Lo64(b1, b5);
    r[3] = O::Hi64(b1, b5);
}

// Transposes the 8 x 8 lanes of each half in place.
template <typename O>
VORN_AVX2_INLINE void Transpose(typename O::V* r) {
    using V = typename O::V;
    V a[8];
    V b[8];
    for (int i = 0; i < 4; ++i) {
        // Even entries pair up lanes 0 to 3 of two neighbouring rows, odd entries lanes 4 to 7.
        a[2 * i] = O::Lo16(r[2 * i], r[2 * i + 1]);
        a[2 * i + 1] = O::Hi16(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
        // b[0] to b[3] now hold columns 0-1, 2-3, 4-5 and 6-7 of rows 0 to 3, and b[4] to b[7] the
        // same columns of rows 4 to 7.
        b[4 * i] = O::Lo32(a[4 * i], a[4 * i + 2]);
        b[4 * i + 1] = O::Hi32(a[4 * i], a[4 * i + 2]);
        b[4 * i + 2] = O::Lo32(a[4 * i + 1], a[4 * i + 3]);
        b[4 * i + 3] = O::Hi32(a[4 * i + 1], a[4 * i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        // b[i] and b[i + 4] cover the same two columns, so for i = 1 the low halves join into
        // column 2 and the high halves into column 3.
        r[2 * i] = O::Lo64(b[i], b[i + 4]);
        r[2 * i + 1] = O::Hi64(b[i], b[i + 4]);
    }
}

}  // namespace vorn::avx2

#endif
