#include "kernels/inverse_dct.h"

#include <cstring>

#include "kernels/processor_level.h"

namespace vorn {
namespace {

// Multipliers of the rounding steps in units of 2^-14: 2cos(pi/8), sqrt(2),
// 2cos(3pi/8).
constexpr int32_t kK1 = 30274;
constexpr int32_t kK2 = 23170;
constexpr int32_t kK3 = 12540;

// Sums and products in signed 32 bits that wrap instead of overflowing.
inline int32_t Wrap32(uint32_t value) { return static_cast<int32_t>(value); }
inline int32_t Add32(int32_t a, int32_t b) { return Wrap32(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t Sub32(int32_t a, int32_t b) { return Wrap32(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
inline int32_t Mul32(int32_t a, uint32_t b) { return Wrap32(static_cast<uint32_t>(a) * b); }

// 16-bit lanes: every sum, difference and doubling wraps.
inline int16_t Wrap16(int32_t value) { return static_cast<int16_t>(value); }

struct PlainArithmetic {
    using Word = int32_t;
    static Word Add(Word a, Word b) { return Add32(a, b); }
    static Word Sub(Word a, Word b) { return Sub32(a, b); }
    static Word Mul(Word d, int32_t k) {
        return Add32(Mul32(d >> 1, static_cast<uint32_t>(k)), 4096) >> 13;
    }
};

struct MmxArithmetic {
    using Word = int16_t;
    static Word Add(Word a, Word b) { return Wrap16(a + b); }
    static Word Sub(Word a, Word b) { return Wrap16(a - b); }
    // The high half of the signed product, doubled back: loses the lowest bit.
    static Word Mul(Word d, int32_t k) {
        const int32_t w = Wrap16(2 * d);
        const int32_t high = (w * k) >> 16;
        return Wrap16(2 * high);
    }
};

struct MmxExtArithmetic {
    using Word = int16_t;
    static Word Add(Word a, Word b) { return Wrap16(a + b); }
    static Word Sub(Word a, Word b) { return Wrap16(a - b); }
    // The high half of the product with 2k keeps that bit; |w * 2k| < 2^31.
    static Word Mul(Word d, int32_t k) {
        const int32_t w = Wrap16(2 * d);
        return Wrap16((w * (2 * k)) >> 16);
    }
};

// One 1-D pass over eight values `stride` apart, in place: frequencies in,
// positions out.
template <typename A>
void Transform8(typename A::Word* x, int stride) {
    using W = typename A::Word;
    const W x0 = x[0 * stride];
    const W x1 = x[1 * stride];
    const W x2 = x[2 * stride];
    const W x3 = x[3 * stride];
    const W x4 = x[4 * stride];
    const W x5 = x[5 * stride];
    const W x6 = x[6 * stride];
    const W x7 = x[7 * stride];

    const W t10 = A::Add(x0, x4);
    const W t11 = A::Sub(x0, x4);
    const W t13 = A::Add(x2, x6);
    const W t12 = A::Sub(A::Mul(A::Sub(x2, x6), kK2), t13);
    const W e0 = A::Add(t10, t13);
    const W e3 = A::Sub(t10, t13);
    const W e1 = A::Add(t11, t12);
    const W e2 = A::Sub(t11, t12);

    const W z11 = A::Add(x1, x7);
    const W z13 = A::Add(x3, x5);
    const W o7 = A::Add(z11, z13);
    const W a = A::Sub(A::Mul(A::Sub(x1, x7), kK1), z11);
    const W b = A::Sub(A::Mul(A::Sub(x3, x5), kK3), z13);
    const W o6 = A::Add(a, b);
    const W o5 = A::Sub(A::Mul(A::Sub(z11, z13), kK2), o6);
    const W o4 = A::Sub(A::Mul(A::Sub(a, b), kK2), o7);

    x[0 * stride] = A::Add(e0, o7);
    x[7 * stride] = A::Sub(e0, o7);
    x[1 * stride] = A::Add(e1, o6);
    x[6 * stride] = A::Sub(e1, o6);
    x[2 * stride] = A::Add(e2, o5);
    x[5 * stride] = A::Sub(e2, o5);
    x[3 * stride] = A::Add(e3, o4);
    x[4 * stride] = A::Sub(e3, o4);
}

// Columns first, then rows, in place.
template <typename A>
void Transform2D(typename A::Word* d) {
    for (int column = 0; column < 8; ++column) {
        Transform8<A>(d + column, 8);
    }
    for (int row = 0; row < 8; ++row) {
        Transform8<A>(d + 8 * row, 1);
    }
}

// The coefficient times its multiplier, which carries fifteen fractional
// bits beyond the two that the transform keeps; wraps in 32 bits.
inline int32_t DequantProduct(int16_t coefficient, uint32_t scaledMultiplier) {
    return Mul32(coefficient, scaledMultiplier);
}

inline int32_t RoundProduct(int32_t product) { return Add32(product, 16384) >> 15; }

inline int32_t Dequantise(int16_t coefficient, uint32_t scaledMultiplier) {
    return RoundProduct(DequantProduct(coefficient, scaledMultiplier));
}

inline int16_t Saturate16(int32_t value) {
    if (value > 32767) {
        return 32767;
    }
    if (value < -32768) {
        return -32768;
    }
    return static_cast<int16_t>(value);
}

// v is about 32 (x - 128); the sample is 8 v clamped to the 13 bits that hold
// reconstructed values 0 to 255.
template <typename Word>
inline Word EightBitSample(Word v) {
    if (v > 4095) {
        return static_cast<Word>(32760);
    }
    if (v < -4096) {
        return static_cast<Word>(-32768);
    }
    return static_cast<Word>(8 * v);
}

// v is about 32 (x - 2048). Below the negative clamp the slot holds +32768,
// whose low 16 bits are those of -32768: consumers read only the low half.
inline int32_t TwelveBitSample(int32_t v) {
    if (v > 65535) {
        return 32767;
    }
    if (v < -65536) {
        return 32768;
    }
    return v >> 1;
}

void InverseDctPlainSlots(const int16_t* coefficients, void* samples, const DequantTable* table) {
    InverseDctPlain(coefficients, static_cast<int32_t*>(samples), table);
}
void InverseDct12PlainSlots(const int16_t* coefficients, void* samples, const DequantTable* table) {
    InverseDct12Plain(coefficients, static_cast<int32_t*>(samples), table);
}
void InverseDctMmxSlots(const int16_t* coefficients, void* samples, const DequantTable* table) {
    InverseDctMmx(coefficients, static_cast<int16_t*>(samples), table);
}
void InverseDctMmxExtSlots(const int16_t* coefficients, void* samples, const DequantTable* table) {
    InverseDctMmxExt(coefficients, static_cast<int16_t*>(samples), table);
}
#if VORN_INVERSE_DCT_SSE2
void InverseDctMmxSse2Slots(const int16_t* coefficients, void* samples, const DequantTable* table) {
    InverseDctMmxSse2(coefficients, static_cast<int16_t*>(samples), table);
}
void InverseDctMmxExtSse2Slots(const int16_t* coefficients, void* samples, const DequantTable* table) {
    InverseDctMmxExtSse2(coefficients, static_cast<int16_t*>(samples), table);
}
#endif

#if VORN_INVERSE_DCT_AVX2
void InverseDctMmxAvx2Slots(const int16_t* coefficients, void* samples, const DequantTable* table) {
    InverseDctMmxAvx2(coefficients, static_cast<int16_t*>(samples), table);
}
void InverseDctMmxExtAvx2Slots(const int16_t* coefficients, void* samples, const DequantTable* table) {
    InverseDctMmxExtAvx2(coefficients, static_cast<int16_t*>(samples), table);
}
#endif

InverseDctKernel SixteenBitKernel(uint32_t processorLevel) {
    const bool extended = processorLevel >= kProcessorMmxExt;
#if VORN_INVERSE_DCT_AVX2
    if (ProcessorHasAvx2()) {
        return extended ? InverseDctKernel{InverseDctMmxExtAvx2Slots, InverseDctPairMmxExtAvx2, 2}
                        : InverseDctKernel{InverseDctMmxAvx2Slots, InverseDctPairMmxAvx2, 2};
    }
#endif
#if VORN_INVERSE_DCT_SSE2
    if (ProcessorHasSse2()) {
        return {extended ? InverseDctMmxExtSse2Slots : InverseDctMmxSse2Slots, nullptr, 2};
    }
#endif
    return {extended ? InverseDctMmxExtSlots : InverseDctMmxSlots, nullptr, 2};
}

}  // namespace

void InverseDctPlain(const int16_t* coefficients, int32_t* samples32, const DequantTable* table) {
    int32_t d[64];
    for (int k = 0; k < 64; ++k) {
        const int n = kZigzagOrder[k];
        d[n] = Dequantise(coefficients[k], table->scaledMultiplier[n]);
    }
    Transform2D<PlainArithmetic>(d);
    for (int n = 0; n < 64; ++n) {
        samples32[n] = EightBitSample(d[n]);
    }
}

void InverseDctMmx(const int16_t* coefficients, int16_t* samples16, const DequantTable* table) {
    int16_t d[64];
    for (int k = 0; k < 64; ++k) {
        const int n = kZigzagOrder[k];
        d[n] = Saturate16(Dequantise(coefficients[k], table->scaledMultiplier[n]));
    }
    Transform2D<MmxArithmetic>(d);
    for (int n = 0; n < 64; ++n) {
        samples16[n] = EightBitSample(d[n]);
    }
}

void InverseDctMmxExt(const int16_t* coefficients, int16_t* samples16, const DequantTable* table) {
    int16_t d[64];
    for (int k = 0; k < 64; ++k) {
        const int n = kZigzagOrder[k];
        d[n] = Wrap16(Dequantise(coefficients[k], table->scaledMultiplier[n]));
    }
    Transform2D<MmxExtArithmetic>(d);
    for (int n = 0; n < 64; ++n) {
        samples16[n] = EightBitSample(d[n]);
    }
}

void InverseDct12Plain(const int16_t* coefficients, int32_t* samples32, const DequantTable* table) {
    int32_t d[64];
    for (int k = 0; k < 64; ++k) {
        const int n = kZigzagOrder[k];
        const int16_t c = coefficients[k];
        const int32_t product = DequantProduct(c, table->scaledMultiplier[n]);
        // A product whose sign disagrees with the coefficient's has wrapped.
        if (c > 0 && product < 0) {
            d[n] = 65535;
        } else if (c < 0 && product > 0) {
            d[n] = -65536;
        } else {
            d[n] = RoundProduct(product);
        }
    }
    Transform2D<PlainArithmetic>(d);
    for (int n = 0; n < 64; ++n) {
        samples32[n] = TwelveBitSample(d[n]);
    }
}

InverseDctKernel SelectInverseDct(uint32_t processorLevel, uint32_t samplePrecision) {
    if (samplePrecision == 12) {
        return {InverseDct12PlainSlots, nullptr, 4};
    }
    if (processorLevel == kProcessorPlain) {
        return {InverseDctPlainSlots, nullptr, 4};
    }
    return SixteenBitKernel(processorLevel);
}

// The 32-bit slot i covers the 16-bit slots 2i and 2i + 1, so widening runs
// from the last sample backwards and narrowing forwards: each write lands on
// slots already read. memcpy keeps the two views of one area well defined.
void WidenSampleSlots(void* samples, uint32_t count) {
    auto* bytes = static_cast<unsigned char*>(samples);
    for (uint32_t i = count; i-- > 0;) {
        int16_t narrow = 0;
        std::memcpy(&narrow, bytes + 2 * static_cast<size_t>(i), sizeof(narrow));
        const int32_t wide = narrow;
        std::memcpy(bytes + 4 * static_cast<size_t>(i), &wide, sizeof(wide));
    }
}

void NarrowSampleSlots(void* samples, uint32_t count) {
    auto* bytes = static_cast<unsigned char*>(samples);
    for (uint32_t i = 0; i < count; ++i) {
        int32_t wide = 0;
        std::memcpy(&wide, bytes + 4 * static_cast<size_t>(i), sizeof(wide));
        const int16_t narrow = static_cast<int16_t>(wide);
        std::memcpy(bytes + 2 * static_cast<size_t>(i), &narrow, sizeof(narrow));
    }
}

}  // namespace vorn
