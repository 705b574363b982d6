/*
 * Tests the kernels that turn one MCU of samples into pixel rows. A test describes the MCU with
 * UseMcu, puts samples into the context with Store, runs a kernel into rows_ and compares the
 * bytes with formulas written out separately in the reference namespace. The output is filled with
 * a known byte first, so writes outside the MCU show up. Further fixtures cover copying part of an
 * MCU buffer, SSE2 and AVX2 forms that must equal the portable kernels byte for byte, and kernels
 * that convert through the colour library. Store must use the slot width that the kernel reads.
 */
#include "kernels/colour_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/colour_bridge.h"
#include "frame/context.h"
#include "kernels/kernel_selection.h"
#include "kernels/processor_level.h"
#include "support/test_support.h"

namespace vorn {
namespace {

// The widest MCU here takes 32 * 3 = 96 bytes a row and the tallest has 16 rows, so stride and row
// count leave untouched space on the right and below to check.
constexpr uint32_t kRowStride = 160;
constexpr uint32_t kRows = 32;

// The independent evaluation of the kernels' formulas that the tests compare with.
namespace reference {

// Moves the signed sample to 0..65535 and keeps 14 bits, which makes 64 units a level. Sample 0
// becomes 8192, or level 128.
int32_t Luma(int16_t s) { return ((s + 32768) & 0xFFFF) >> 2; }
// Bits 6 to 15 read as a signed number from -512 to 511, in steps of a quarter level. Sample -64
// gives index 1023 and so -1, while the lowest six bits have no effect on chroma.
int32_t Offset(int16_t s) {
    const int32_t index = (s >> 6) & 1023;
    return index < 512 ? index : index - 1024;
}
// trunc(k * 16x + bias) with every step rounded to double, as the tables are
// defined; the stores keep an x87 unit from carrying extra precision.
int32_t Term(double k, int16_t s, double bias) {
    // Sixteen units are a quarter level in luma's scale of 64 a level. For Cb offset 1 the blue
    // term is 1.772 * 16 + 32 = 60.352, cut to 60.
    volatile double product = k * (16.0 * Offset(s));
    volatile double sum = product + bias;
    return static_cast<int32_t>(std::trunc(sum));
}
// The bias of 32 is half a level, so the later division by 64 rounds to nearest. Green is the sum
// of two terms, and they carry 16 each.
int32_t CbToB(int16_t s) { return Term(1.772, s, 32); }
int32_t CbToG(int16_t s) { return Term(-(0.114 * 1.772 / 0.587), s, 16); }
int32_t CrToG(int16_t s) { return Term(-(0.299 * 1.402 / 0.587), s, 16); }
int32_t CrToR(int16_t s) { return Term(1.402, s, 32); }
// Values from 16384, which is 256 * 64, become 255 and negative ones 0. Handling the negatives
// first matters, since a division would turn -63 into 0 but -64 into -1.
uint8_t Clip(int32_t v) { return v < 0 ? 0 : (v >= 16384 ? 255 : static_cast<uint8_t>(v / 64)); }

struct Sums {
    int32_t b, g, r;
};
// The sums are in blue, green, red order, the byte order of the output pixel.
Sums TableSums(int16_t y, int16_t cb, int16_t cr) {
    return {Luma(y) + CbToB(cb), Luma(y) + CbToG(cb) + CrToG(cr), Luma(y) + CrToR(cr)};
}

std::vector<uint8_t> Plain(int16_t y, int16_t cb, int16_t cr) {
    const Sums s = TableSums(y, cb, cr);
    return {Clip(s.b), Clip(s.g), Clip(s.r)};
}

// floor(a * k / 65536) of the exact product.
int32_t High(int16_t a, int32_t k) { return static_cast<int32_t>(std::floor(a * static_cast<double>(k) / 65536.0)); }
uint8_t Saturate(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }
// A floor, like an arithmetic right shift. Integer division would round negative values towards
// zero instead.
int32_t Shift6(int32_t v) { return static_cast<int32_t>(std::floor(v / 64.0)); }

// Here the products are cut to whole units before the sum, so results can differ from Plain. A Cb
// sample of 256, one level, adds floor(256 * 29028 / 65536) = 113 units to blue. Green adds its
// two floored products before subtracting them, and changing that order changes the rounding.
std::vector<uint8_t> Mmx(int16_t y, int16_t cb, int16_t cr) {
    const int32_t l = Luma(y);
    return {Saturate(Shift6(l + High(cb, 29028) + 32)), Saturate(Shift6(l - (High(cb, 5638) + High(cr, 11700)) + 32)),
            Saturate(Shift6(l + High(cr, 22890) + 32))};
}

std::vector<uint8_t> Matrix(int16_t y, int16_t cb, int16_t cr) {
    const Sums s = TableSums(y, cb, cr);
    // The sums are held to 0..16320, which is 255 * 64, before the matrix mixes the channels. An
    // overshoot in one channel therefore cannot leak into the others.
    const int64_t b = std::clamp(s.b, 0, 16320);
    const int64_t g = std::clamp(s.g, 0, 16320);
    const int64_t r = std::clamp(s.r, 0, 16320);
    const auto out = [](int64_t sum) { return static_cast<int32_t>(sum / 524288); };
    // The weights of green and red add up to 8192 per row, and 8192 * 64 is the divisor 524288, so
    // equal inputs of 16320 come out as 255. The blue row adds up to 8193.
    return {static_cast<uint8_t>(std::min(out(7151 * b + 897 * g + 145 * r), 255)),
            static_cast<uint8_t>(std::min(out(394 * b + 7067 * g + 731 * r), 255)),
            static_cast<uint8_t>(out(1067 * b + 2841 * g + 4284 * r))};
}

// The BT.601 full-range inverse transform of the 8-bit levels the samples stand for.
std::vector<uint8_t> Bt601(int16_t y, int16_t cb, int16_t cr) {
    // Luma regains its offset and becomes a level with a fraction, while chroma is already centred
    // on 0. Nothing is cut before the final rounding, unlike in the table formulas.
    const double luma = (y + 32768.0) / 256.0;
    const double blue = cb / 256.0;
    const double red = cr / 256.0;
    const auto byte = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    return {byte(luma + 1.772 * blue), byte(luma - 0.344136286 * blue - 0.714136286 * red), byte(luma + 1.402 * red)};
}

}  // namespace reference

// The width of one entry in the sample area: 32 bits for kWide and 16 bits for kNarrow. A kernel
// run on the wrong one reads other samples than the test stored.
enum class Slots { kWide, kNarrow };

class ColourKernelTest : public test::KernelLeakCheck {
protected:
    void SetUp() override {
        test::KernelLeakCheck::SetUp();
        context_ = CreateCodecContext();
        ASSERT_NE(context_, nullptr);
        ResetCodecDefaults(context_, 0);
        // Refilled for each test, so any byte that is still 0xAA afterwards was not written,
        // unless the kernel happened to produce that value.
        output_.assign(kRowStride * kRows, 0xAA);
        for (uint32_t y = 0; y < kRows; ++y) {
            rows_[y] = output_.data() + y * kRowStride;
        }
    }

    void TearDown() override {
        CloseConversion(context_);
        // McuRegionCopy points this at a vector of the test, which the context does not own, so it
        // is detached before the context is destroyed.
        context_->mcuBuffer = nullptr;
        DestroyCodecContext(context_);
        test::KernelLeakCheck::TearDown();
    }

    // The kernel geometry and the frame's sampling factors of one MCU.
    void UseMcu(uint32_t layout, uint32_t width, uint32_t height, uint32_t format, std::vector<uint32_t> h = {1},
                std::vector<uint32_t> v = {1}) {
        KernelGeometry& geometry = Kernels(context_);
        geometry.kernelLayout = layout;
        geometry.mcuWidth = width;
        geometry.mcuHeight = height;
        geometry.pixelFormat = format;
        FrameFields& frame = Frame(context_);
        // Sums the blocks of one MCU. Factors {2, 1, 1} by {2, 1, 1} give 4 + 1 + 1 = 6, and
        // absent components count nothing because their factors are set to 0.
        uint32_t blocks = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            frame.hSampling[c] = c < h.size() ? h[c] : 0;
            frame.vSampling[c] = c < v.size() ? v[c] : 0;
            blocks += frame.hSampling[c] * frame.vSampling[c];
        }
        frame.componentCount = static_cast<int32_t>(h.size());
        geometry.blocksPerMcu = blocks;
    }

    // Stores the samples in the slot width a kernel reads; 32-bit slots get
    // noise in their upper halves, which the kernels must ignore.
    void Store(const std::vector<int16_t>& samples, Slots slots) {
        std::mt19937 noise(7);
        for (size_t i = 0; i < samples.size(); ++i) {
            if (slots == Slots::kWide) {
                const uint32_t upper = noise() << 16;
                // The cast to uint16_t stops a negative sample from spreading its sign into the
                // upper half and wiping out the noise.
                context_->sampleArea[i] = static_cast<int32_t>(upper | static_cast<uint16_t>(samples[i]));
            } else {
                // Narrow samples are packed without gaps, sample i at byte 2 * i. The memcpy
                // writes them without accessing the 32-bit array through a pointer of another
                // type.
                std::memcpy(reinterpret_cast<unsigned char*>(context_->sampleArea) + 2 * i, &samples[i], 2);
            }
        }
    }

    std::vector<uint8_t> Pixel(uint32_t x, uint32_t y, uint32_t bytes) const {
        const uint8_t* at = rows_[y] + x * bytes;
        return {at, at + bytes};
    }

    CodecContext* context_ = nullptr;
    std::vector<uint8_t> output_;
    uint8_t* rows_[kRows] = {};
};

std::vector<int16_t> RandomSamples(uint32_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> sample(-32768, 32767);
    std::vector<int16_t> samples(count);
    for (int16_t& s : samples) {
        s = static_cast<int16_t>(sample(random));
    }
    return samples;
}

// Samples at the ends of the range and around the clipping points, mixed with random ones.
std::vector<int16_t> ExtremeSamples(uint32_t count, uint32_t seed) {
    // The samples are drawn from these fifteen values alone. Around multiples of 64 they come in
    // pairs that fall to different chroma steps: 32703 gives offset 510 and 32704 gives 511, while
    // -32704 gives -511 and -32705 gives -512.
    static const int16_t kEdges[] = {-32768, -32767, -32704, -32705, -64, -63, -1, 0, 1, 63, 64, 32703, 32704, 32760,
                                     32767};
    std::mt19937 random(seed);
    std::vector<int16_t> samples(count);
    for (int16_t& s : samples) {
        s = kEdges[random() % std::size(kEdges)];
    }
    return samples;
}

TEST(ChromaTables, HoldTheDocumentedEntries) {
    // Negative offsets wrap to the end of the table, so -1 is the last entry.
    const auto index = [](int x) { return x < 0 ? x + kChromaTableSize : x; };
    EXPECT_EQ(kCbTerms[index(0)].first, 32);
    EXPECT_EQ(kCbTerms[index(1)].first, 60);
    // The blue term for offset -1 is 32 - 28.352 = 3.648, cut to 3. At 511 it is 14487.872 + 32,
    // cut to 14519.
    EXPECT_EQ(kCbTerms[index(-1)].first, 3);
    EXPECT_EQ(kCbTerms[index(511)].first, 14519);
    EXPECT_EQ(kCrTerms[index(1)].second, 54);
    // The cut goes towards zero: 32 - 44.864 is -12.864 and becomes -12, where a floor would give
    // -13.
    EXPECT_EQ(kCrTerms[index(-2)].second, -12);
    // The green terms carry half the rounding bias each.
    EXPECT_EQ(kCbTerms[index(0)].second, 16);
    EXPECT_EQ(kCrTerms[index(0)].first, 16);
    EXPECT_EQ(kCbTerms[index(1)].second, 10);
    EXPECT_EQ(kCrTerms[index(1)].first, 4);
}

// One kernel with the MCU it serves and the bytes each of its pixels takes.
struct KernelCase {
    std::string name;
    ColourKernel kernel;
    uint32_t layout;
    uint32_t width;
    uint32_t height;
    uint32_t format;
    Slots slots;
    std::vector<uint32_t> h;
    std::vector<uint32_t> v;
    uint32_t pixelBytes;
};

// The slot kind has to match the kernel: the plain, generic and matrix kernels read wide slots,
// the Mmx ones and DecodeDirect narrow ones. The factors describe the same MCU as the width and
// height, so {4, 1, 1} by {1, 1, 1} goes with 32 by 8.
const KernelCase kStandardKernels[] = {
    {"GreyPlain", DecodeGreyPlain, 0, 8, 8, 1, Slots::kWide, {1}, {1}, 1},
    {"GreyMmx", DecodeGreyMmx, 0, 8, 8, 1, Slots::kNarrow, {1}, {1}, 1},
    {"Grey12", DecodeGrey12, 0, 8, 8, 1, Slots::kWide, {1}, {1}, 1},
    {"Ycc444Plain", DecodeYcc444Plain, 2, 8, 8, 3, Slots::kWide, {1, 1, 1}, {1, 1, 1}, 3},
    {"Ycc444Mmx", DecodeYcc444Mmx, 2, 8, 8, 3, Slots::kNarrow, {1, 1, 1}, {1, 1, 1}, 3},
    {"Ycc422Plain", DecodeYcc422Plain, 1, 16, 8, 3, Slots::kWide, {2, 1, 1}, {1, 1, 1}, 3},
    {"Ycc422Mmx", DecodeYcc422Mmx, 1, 16, 8, 3, Slots::kNarrow, {2, 1, 1}, {1, 1, 1}, 3},
    {"Ycc420Plain", DecodeYcc420Plain, 3, 16, 16, 3, Slots::kWide, {2, 1, 1}, {2, 1, 1}, 3},
    {"Ycc420Mmx", DecodeYcc420Mmx, 3, 16, 16, 3, Slots::kNarrow, {2, 1, 1}, {2, 1, 1}, 3},
    {"Generic411", DecodeYccGeneric, 6, 32, 8, 3, Slots::kWide, {4, 1, 1}, {1, 1, 1}, 3},
    {"GenericGrey", DecodeYccGeneric, 6, 16, 16, 1, Slots::kWide, {2}, {2}, 1},
    {"Matrix420", DecodeYccMatrix, 3, 16, 16, 3, Slots::kWide, {2, 1, 1}, {2, 1, 1}, 3},
    {"Direct", DecodeDirect, 6, 8, 8, 3, Slots::kNarrow, {1, 1, 1}, {1, 1, 1}, 3},
};

class EveryKernel : public ColourKernelTest, public ::testing::WithParamInterface<KernelCase> {
protected:
    void Prepare(const std::vector<int16_t>& samples) {
        const KernelCase& c = GetParam();
        UseMcu(c.layout, c.width, c.height, c.format, c.h, c.v);
        // The cases with layout 6 need the component count in the layout table as well as in the
        // frame. Setting it for the other cases keeps Prepare free of special handling.
        context_->state.layouts[6].componentCount = static_cast<uint32_t>(c.h.size());
        Store(samples, c.slots);
    }

    // Besides the pixels this looks at the first byte to the right of each MCU row and the first
    // byte below the MCU, which must still hold the fill.
    void ExpectEveryByte(uint8_t expected) {
        const KernelCase& c = GetParam();
        for (uint32_t y = 0; y < c.height; ++y) {
            for (uint32_t i = 0; i < c.width * c.pixelBytes; ++i) {
                ASSERT_EQ(rows_[y][i], expected) << "row " << y << " byte " << i;
            }
            EXPECT_EQ(rows_[y][c.width * c.pixelBytes], 0xAA) << "row " << y << " written past the MCU";
        }
        EXPECT_EQ(rows_[c.height][0], 0xAA) << "written below the MCU";
    }
};

TEST_P(EveryKernel, TurnsFlatMidGreyIntoLevel128) {
    // Sample 0 is the middle of the range in all components, so luma is level 128 and chroma is
    // neutral. Six blocks are enough for the largest MCU in the table.
    Prepare(std::vector<int16_t>(64 * 6, 0));
    GetParam().kernel(context_, rows_);
    ExpectEveryByte(128);
}

// Luma (or the first component) at one end of the range, chroma neutral.
std::vector<int16_t> FirstComponentAt(const KernelCase& c, int16_t value) {
    std::vector<int16_t> samples(64 * 6, 0);
    // The first component fills h * v blocks, so factors of 2 by 2 set 256 samples and leave the
    // chroma behind them at 0.
    std::fill(samples.begin(), samples.begin() + 64 * c.h[0] * c.v[0], value);
    return samples;
}

TEST_P(EveryKernel, TurnsTheLargestSampleIntoWhite) {
    // In the table formula 32760 becomes 65528 / 4 = 16382, and the bias of 32 lifts it to 16414.
    // That is past 16384, so the upper clip is exercised too.
    Prepare(FirstComponentAt(GetParam(), 32760));
    GetParam().kernel(context_, rows_);
    // This kernel has no luma that would spread over the channels. Changing the first component
    // alone moves one byte of the pixel, so the check for equal bytes does not apply.
    if (GetParam().kernel == DecodeDirect) {
        // The first component is red.
        EXPECT_EQ(Pixel(0, 0, 3), (std::vector<uint8_t>{128, 128, 255}));
        return;
    }
    ExpectEveryByte(255);
}

TEST_P(EveryKernel, TurnsTheSmallestSampleIntoBlack) {
    Prepare(FirstComponentAt(GetParam(), -32768));
    GetParam().kernel(context_, rows_);
    if (GetParam().kernel == DecodeDirect) {
        EXPECT_EQ(Pixel(7, 7, 3), (std::vector<uint8_t>{128, 128, 0}));
        return;
    }
    ExpectEveryByte(0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernel, ::testing::ValuesIn(kStandardKernels),
                         [](const auto& info) { return info.param.name; });

TEST_F(ColourKernelTest, TwelveBitConstantKeepsItsValueInEveryFormat) {
    // 16 * (1000 - 2048)
    Store(std::vector<int16_t>(64, -16768), Slots::kWide);
    UseMcu(0, 8, 8, kPixelGrey16);
    DecodeGrey12(context_, rows_);
    for (uint32_t x = 0; x < 8; ++x) {
        // Two bytes a pixel with the low byte first, which the expression puts together whatever
        // the byte order of the host.
        EXPECT_EQ(rows_[7][2 * x] | (rows_[7][2 * x + 1] << 8), 1000);
    }

    UseMcu(0, 8, 8, kPixelGrey12Packed);
    DecodeGrey12(context_, rows_);
    for (uint32_t x = 0; x < 8; x += 2) {
        // Two pixels share three bytes, so pixel x with x even starts at byte 3 * x / 2; the third
        // pair, at x = 4, starts at byte 6.
        const uint8_t* group = rows_[3] + 3 * x / 2;
        const uint32_t pair = group[0] | (group[1] << 8) | (group[2] << 16);
        EXPECT_EQ(pair & 0xFFF, 1000u);
        EXPECT_EQ(pair >> 12, 1000u);
    }

    UseMcu(0, 8, 8, kPixelGrey8);
    DecodeGrey12(context_, rows_);
    // 1000 / 16 is 62.5, and the reduction to 8 bits rounds it up.
    EXPECT_EQ(rows_[0][0], 63);
    EXPECT_EQ(rows_[7][7], 63);
}

TEST_F(ColourKernelTest, TwelveBitValuesRoundAndClamp) {
    // Samples 16 * (x - 2048) + 8 sit half a step above x; the 12-bit
    // negative clamp arrives as +32768 in the 32-bit slot.
    std::vector<int16_t> samples(64, 0);
    samples[0] = static_cast<int16_t>(16 * (1000 - 2048) + 8);
    // 32767 / 16 + 2048 is 4095.94, which rounds to 4096 and has to be held at 4095.
    samples[1] = 32767;
    Store(samples, Slots::kWide);
    // Written after Store, which would overwrite it. The low 16 bits read as -32768 and give 0; a
    // kernel that used the full 32-bit value would produce the largest pixel instead.
    context_->sampleArea[2] = 32768;
    UseMcu(0, 8, 8, kPixelGrey16);
    DecodeGrey12(context_, rows_);
    EXPECT_EQ(rows_[0][0] | (rows_[0][1] << 8), 1001);
    EXPECT_EQ(rows_[0][2] | (rows_[0][3] << 8), 4095);
    EXPECT_EQ(rows_[0][4] | (rows_[0][5] << 8), 0);
}

TEST_F(ColourKernelTest, GreyMmxTruncatesWhereGreyPlainRounds) {
    // Level 128 and a half, and level 128 and just under a half.
    std::vector<int16_t> samples(64, 127);
    // A level is 256 units, so 128 is exactly half a level above 128 and 127 falls just short. The
    // table path computes (8224 + 32) / 64 = 129 and (8223 + 32) / 64 = 128, while the Mmx form
    // drops the fraction.
    samples[0] = 128;
    samples[1] = 255;
    UseMcu(0, 8, 8, kPixelGrey8);
    Store(samples, Slots::kWide);
    DecodeGreyPlain(context_, rows_);
    EXPECT_EQ(rows_[0][0], 129);
    EXPECT_EQ(rows_[0][1], 129);
    EXPECT_EQ(rows_[0][2], 128);
    Store(samples, Slots::kNarrow);
    DecodeGreyMmx(context_, rows_);
    EXPECT_EQ(rows_[0][0], 128);
    EXPECT_EQ(rows_[0][1], 128);
    EXPECT_EQ(rows_[0][2], 128);
}

// A standard-layout kernel against the straightforward evaluation of its
// formula with the layout's sample addressing.
struct AddressedCase {
    std::string name;
    ColourKernel kernel;
    uint32_t layout;
    Slots slots;
    bool mmx;
    // MCU size and the chroma replication in each direction.
    uint32_t width;
    uint32_t height;
    uint32_t fx;
    uint32_t fy;
};

const AddressedCase kAddressedCases[] = {
    {"Ycc444Plain", DecodeYcc444Plain, 2, Slots::kWide, false, 8, 8, 1, 1},
    {"Ycc444Mmx", DecodeYcc444Mmx, 2, Slots::kNarrow, true, 8, 8, 1, 1},
    {"Ycc422Plain", DecodeYcc422Plain, 1, Slots::kWide, false, 16, 8, 2, 1},
    {"Ycc422Mmx", DecodeYcc422Mmx, 1, Slots::kNarrow, true, 16, 8, 2, 1},
    {"Ycc420Plain", DecodeYcc420Plain, 3, Slots::kWide, false, 16, 16, 2, 2},
    {"Ycc420Mmx", DecodeYcc420Mmx, 3, Slots::kNarrow, true, 16, 16, 2, 2},
};

class AddressedKernel : public ColourKernelTest, public ::testing::WithParamInterface<AddressedCase> {
protected:
    // Luma of pixel (x, y): blocks laid out two per block row in the wider layouts.
    static int16_t Luma(const std::vector<int16_t>& s, const AddressedCase& c, uint32_t x, uint32_t y) {
        // In a 16 by 8 MCU pixel (9, 3) lies in block 1, at 64 + 3 * 8 + 1 = 89.
        const uint32_t blocksAcross = c.width / 8;
        return s[((y / 8) * blocksAcross + x / 8) * 64 + (y % 8) * 8 + x % 8];
    }
    static uint32_t ChromaIndex(const AddressedCase& c, uint32_t x, uint32_t y) {
        // One 8 by 8 chroma block covers the whole MCU. With replication 2 by 2, pixel (13, 6)
        // takes sample 3 * 8 + 6 = 30.
        return (y / c.fy) * 8 + x / c.fx;
    }
    static uint32_t LumaBlocks(const AddressedCase& c) { return (c.width / 8) * (c.height / 8); }

    void ExpectFormula(const std::vector<int16_t>& samples) {
        const AddressedCase& c = GetParam();
        // Chroma starts right after the luma blocks, so Cb is at 64 for the 8 by 8 layout, 128 for
        // 16 by 8 and 256 for 16 by 16.
        const uint32_t cb = LumaBlocks(c) * 64;
        const uint32_t cr = cb + 64;
        for (uint32_t y = 0; y < c.height; ++y) {
            for (uint32_t x = 0; x < c.width; ++x) {
                const uint32_t i = ChromaIndex(c, x, y);
                const int16_t luma = Luma(samples, c, x, y);
                const auto expected = c.mmx ? reference::Mmx(luma, samples[cb + i], samples[cr + i])
                                            : reference::Plain(luma, samples[cb + i], samples[cr + i]);
                ASSERT_EQ(Pixel(x, y, 3), expected) << "pixel " << x << ", " << y;
            }
        }
    }

    void Run(const std::vector<int16_t>& samples) {
        const AddressedCase& c = GetParam();
        UseMcu(c.layout, c.width, c.height, kPixelBgr24);
        Store(samples, c.slots);
        c.kernel(context_, rows_);
    }
};

TEST_P(AddressedKernel, MatchesItsFormulaOnRandomSamples) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        const auto samples = RandomSamples(64 * 6, seed);
        Run(samples);
        ExpectFormula(samples);
    }
}

TEST_P(AddressedKernel, MatchesItsFormulaOnExtremeSamples) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        const auto samples = ExtremeSamples(64 * 6, seed);
        Run(samples);
        ExpectFormula(samples);
    }
}

TEST_P(AddressedKernel, ReplicatesEachChromaSampleOverItsRectangle) {
    const AddressedCase& c = GetParam();
    auto samples = RandomSamples(64 * 6, 99);
    // With luma constant, differences between pixels can come from chroma alone.
    std::fill(samples.begin(), samples.begin() + LumaBlocks(c) * 64, 0);
    Run(samples);
    for (uint32_t y = 0; y < c.height; ++y) {
        for (uint32_t x = 0; x < c.width; ++x) {
            // Compares a pixel with the top left one of its chroma rectangle. With 2 by 2
            // replication pixel (5, 3) must equal pixel (4, 2).
            ASSERT_EQ(Pixel(x, y, 3), Pixel(x - x % c.fx, y - y % c.fy, 3)) << "pixel " << x << ", " << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, AddressedKernel, ::testing::ValuesIn(kAddressedCases),
                         [](const auto& info) { return info.param.name; });

// The plain table kernels against the exact transform of the levels their
// samples stand for.
struct TransformCase {
    std::string name;
    ColourKernel kernel;
    uint32_t layout;
    uint32_t width;
    uint32_t height;
    std::vector<uint32_t> h;
    std::vector<uint32_t> v;
};

const TransformCase kTransformCases[] = {
    {"Ycc444Plain", DecodeYcc444Plain, 2, 8, 8, {1, 1, 1}, {1, 1, 1}},
    {"Ycc422Plain", DecodeYcc422Plain, 1, 16, 8, {2, 1, 1}, {1, 1, 1}},
    {"Ycc420Plain", DecodeYcc420Plain, 3, 16, 16, {2, 1, 1}, {2, 1, 1}},
    {"Generic444", DecodeYccGeneric, 6, 8, 8, {1, 1, 1}, {1, 1, 1}},
};

class ExactTransform : public ColourKernelTest, public ::testing::WithParamInterface<TransformCase> {};

TEST_P(ExactTransform, StaysWithinOneLevelOfFullRangeBt601) {
    const TransformCase& c = GetParam();
    UseMcu(c.layout, c.width, c.height, kPixelBgr24, c.h, c.v);
    const uint32_t lumaBlocks = c.h[0] * c.v[0];
    // Chroma has factor 1 in these cases, so luma's own factors are the replication, and the
    // horizontal one is also the number of luma blocks across.
    const uint32_t fx = c.h[0];
    const uint32_t fy = c.v[0];
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        const auto samples = RandomSamples(64 * 6, seed);
        Store(samples, Slots::kWide);
        c.kernel(context_, rows_);
        for (uint32_t y = 0; y < c.height; ++y) {
            for (uint32_t x = 0; x < c.width; ++x) {
                const int16_t luma = samples[((y / 8) * fx + x / 8) * 64 + (y % 8) * 8 + x % 8];
                const uint32_t chroma = (y / fy) * 8 + x / fx;
                const auto exact = reference::Bt601(luma, samples[lumaBlocks * 64 + chroma],
                                                    samples[(lumaBlocks + 1) * 64 + chroma]);
                const auto pixel = Pixel(x, y, 3);
                for (int k = 0; k < 3; ++k) {
                    // One level has to be allowed: the tables drop six bits of chroma, which for
                    // blue can amount to 63 / 256 * 1.772, or 0.44 of a level, before the result
                    // is rounded.
                    ASSERT_LE(std::abs(pixel[k] - exact[k]), 1) << "pixel " << x << ", " << y << " byte " << k;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ExactTransform, ::testing::ValuesIn(kTransformCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(ColourKernelTest, GenericKernelWritesTwoByTwoSampledGreyAsTruncatedBytes) {
    UseMcu(6, 16, 16, kPixelGrey8, {2}, {2});
    context_->state.layouts[6].componentCount = 1;
    // Four blocks, one level each; 0x60 more keeps the level's fraction
    // below the truncation point, 0xC0 would round up but must not.
    std::vector<int16_t> samples(256);
    // The levels are 0.375, 128.75, 144 and 255.97. Cutting the fraction gives 0, 128, 144 and
    // 255; rounding would turn the second into 129.
    const int16_t levels[4] = {-32768 + 0x60, 0x00C0, 0x1000, 32760};
    for (uint32_t block = 0; block < 4; ++block) {
        std::fill(samples.begin() + block * 64, samples.begin() + (block + 1) * 64, levels[block]);
    }
    Store(samples, Slots::kWide);
    DecodeYccGeneric(context_, rows_);
    EXPECT_EQ(rows_[0][0], 0);
    // Row 7, column 15 is the last pixel of block 1. The four probes land in blocks 0 to 3 and so
    // also fix their order: left to right, then down.
    EXPECT_EQ(rows_[7][15], 128);
    EXPECT_EQ(rows_[8][0], 144);
    EXPECT_EQ(rows_[15][15], 255);
    EXPECT_EQ(rows_[0][16], 0xAA);
}

TEST_F(ColourKernelTest, GenericKernelUsesFirstThreeComponentsWithOwnFactors) {
    // 4:1:1: luma four blocks across, each chroma sample covers four pixels.
    UseMcu(6, 32, 8, kPixelBgr24, {4, 1, 1}, {1, 1, 1});
    const auto samples = RandomSamples(64 * 6, 5);
    Store(samples, Slots::kWide);
    DecodeYccGeneric(context_, rows_);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 32; ++x) {
            const uint32_t chroma = y * 8 + x / 4;
            ASSERT_EQ(Pixel(x, y, 3), reference::Plain(samples[(x / 8) * 64 + y * 8 + x % 8], samples[256 + chroma],
                                                       samples[320 + chroma]));
        }
    }
}

TEST_F(ColourKernelTest, MatrixKernelMatchesItsFormula) {
    UseMcu(2, 8, 8, kPixelBgr24, {1, 1, 1}, {1, 1, 1});
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        // Even seeds take random samples and odd ones edge values, with 192 samples covering the
        // three blocks.
        const auto samples = seed % 2 == 0 ? RandomSamples(192, seed) : ExtremeSamples(192, seed);
        Store(samples, Slots::kWide);
        DecodeYccMatrix(context_, rows_);
        for (uint32_t i = 0; i < 64; ++i) {
            ASSERT_EQ(Pixel(i % 8, i / 8, 3), reference::Matrix(samples[i], samples[64 + i], samples[128 + i]));
        }
    }
}

TEST_F(ColourKernelTest, MatrixKernelKeepsGreyGrey) {
    UseMcu(2, 8, 8, kPixelBgr24, {1, 1, 1}, {1, 1, 1});
    std::vector<int16_t> samples(192, 0);
    for (uint32_t i = 0; i < 64; ++i) {
        // Steps of 1024 are four levels, so the block runs from 0 to 252. Neutral chroma makes
        // each of the three sums 256 * i + 32, halfway between two levels, so the extra unit in
        // the blue row's weights is too small to reach the next one.
        samples[i] = static_cast<int16_t>(-32768 + 1024 * i);
    }
    Store(samples, Slots::kWide);
    DecodeYccMatrix(context_, rows_);
    for (uint32_t i = 0; i < 64; ++i) {
        const auto pixel = Pixel(i % 8, i / 8, 3);
        EXPECT_EQ(pixel[0], pixel[1]) << i;
        EXPECT_EQ(pixel[1], pixel[2]) << i;
    }
}

TEST_F(ColourKernelTest, DirectKernelWritesRedGreenBlueComponentsReversed) {
    UseMcu(6, 8, 8, kPixelBgr24, {1, 1, 1}, {1, 1, 1});
    std::vector<int16_t> samples(192);
    // Adding 32768 and keeping the high byte gives 255 for 0x7F00. For 0x00FF it gives 128, which
    // also shows that this kernel cuts the fraction instead of rounding.
    std::fill(samples.begin(), samples.begin() + 64, static_cast<int16_t>(0x7F00));        // red 255
    std::fill(samples.begin() + 64, samples.begin() + 128, static_cast<int16_t>(0x00FF));  // green 128
    std::fill(samples.begin() + 128, samples.end(), static_cast<int16_t>(-32768 + 0x10FF));  // blue 16
    Store(samples, Slots::kNarrow);
    DecodeDirect(context_, rows_);
    EXPECT_EQ(Pixel(0, 0, 3), (std::vector<uint8_t>{16, 128, 255}));
    EXPECT_EQ(Pixel(7, 7, 3), (std::vector<uint8_t>{16, 128, 255}));

    UseMcu(6, 8, 8, kPixelGrey8, {1}, {1});
    // The samples stored above are used again. With a single component the first block, at 255,
    // becomes the grey value.
    context_->state.layouts[6].componentCount = 1;
    // The first run wrote 24 bytes into each row, so without a new fill the check at column 8
    // would find old pixels.
    std::fill(output_.begin(), output_.end(), 0xAA);
    DecodeDirect(context_, rows_);
    EXPECT_EQ(rows_[4][4], 255);
    EXPECT_EQ(rows_[4][8], 0xAA);
}

// 12-bit pixels 0x100 + x packed two in three bytes.
std::vector<uint8_t> PackedRow(uint32_t pixels) {
    // An odd pixel still takes a whole group, so the size is rounded up to a multiple of three.
    std::vector<uint8_t> row((pixels + 1) / 2 * 3, 0);
    for (uint32_t x = 0; x < pixels; ++x) {
        // The product is reduced before 0x100 is added. Pixels 2 and 3 are 0x322 and 0x433 and are
        // stored as 22 33 43 in hex. Pixel 15 comes to 0x10FF, and the casts below keep its low 12
        // bits, 0x0FF.
        const uint32_t value = 0x100 + x * 0x111 % 0x1000;
        uint8_t* group = row.data() + 3 * (x / 2);
        if (x % 2 == 0) {
            group[0] = static_cast<uint8_t>(value);
            group[1] = static_cast<uint8_t>((group[1] & 0xF0) | (value >> 8));
        } else {
            group[1] = static_cast<uint8_t>((group[1] & 0x0F) | (value << 4));
            group[2] = static_cast<uint8_t>(value >> 4);
        }
    }
    return row;
}

// Undoes the packing above. It reads the whole group of three bytes even for the first pixel of a
// pair, so those bytes must exist.
uint32_t PackedPixel(const uint8_t* row, uint32_t x) {
    const uint8_t* group = row + 3 * (x / 2);
    const uint32_t pair = group[0] | (group[1] << 8) | (group[2] << 16);
    return x % 2 == 0 ? pair & 0xFFF : pair >> 12;
}

class McuRegionCopy : public ColourKernelTest {
protected:
    // An MCU buffer of 16 rows whose bytes tell their row and column.
    void FillBuffer(uint32_t rowBytes) {
        Kernels(context_).mcuRowBytes = rowBytes;
        buffer_.resize(rowBytes * 16);
        for (uint32_t i = 0; i < buffer_.size(); ++i) {
            // Neighbouring bytes differ by 7 within a row, so a copy that starts at the wrong
            // column does not match.
            buffer_[i] = static_cast<uint8_t>(i * 7 + i / rowBytes);
        }
        // The context keeps a pointer into the vector, so another resize has to go through
        // FillBuffer again.
        context_->mcuBuffer = buffer_.data();
    }

    std::vector<uint8_t> buffer_;
};

TEST_F(McuRegionCopy, RepacksTwelveBitRowsFromAnOddColumn) {
    Kernels(context_).pixelFormat = kPixelGrey12Packed;
    // Sixteen pixels of 12 bits take 24 bytes.
    FillBuffer(24);
    for (uint32_t y = 0; y < 16; ++y) {
        const auto row = PackedRow(16);
        std::copy(row.begin(), row.end(), buffer_.begin() + y * 24);
    }
    // The region is left, top, right, bottom, with the last two outside it: eleven pixels from
    // column 3 in rows 2 to 4. Column 3 begins in the middle of a byte, so the copy has to shift
    // by half a byte. It must also merge its last half byte with what the output already holds.
    CopyMcuRegion(context_, rows_, {3, 2, 14, 5});
    for (uint32_t i = 0; i < 3; ++i) {
        for (uint32_t x = 0; x < 11; ++x) {
            EXPECT_EQ(PackedPixel(rows_[i], x), PackedPixel(buffer_.data() + (2 + i) * 24, 3 + x)) << x;
        }
        // Eleven pixels fill 16 bytes and half of the 17th.
        EXPECT_EQ(rows_[i][16] & 0xF0, 0xA0);
        EXPECT_EQ(rows_[i][17], 0xAA);
    }
    EXPECT_EQ(rows_[3][0], 0xAA);
}

TEST_F(McuRegionCopy, CopiesTwelveBitBytesFromAnEvenColumn) {
    Kernels(context_).pixelFormat = kPixelGrey12Packed;
    FillBuffer(24);
    // Column 4 begins at a byte boundary, so the bytes can be copied as they are. The last one is
    // taken whole, and the unused half of it comes from the source, unlike in the odd case.
    CopyMcuRegion(context_, rows_, {4, 0, 9, 1});
    // Five pixels from byte 6: eight bytes, the last holding half a pixel.
    EXPECT_TRUE(std::equal(rows_[0], rows_[0] + 8, buffer_.begin() + 6));
    EXPECT_EQ(rows_[0][8], 0xAA);
}

TEST_F(McuRegionCopy, CopiesWholePixelsOfOtherFormats) {
    Kernels(context_).pixelFormat = kPixelBgr24;
    FillBuffer(48);
    // Eleven pixels of three bytes make 33, starting at byte 5 * 3 = 15, and rows 9 to 15 make
    // seven.
    CopyMcuRegion(context_, rows_, {5, 9, 16, 16});
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_TRUE(std::equal(rows_[i], rows_[i] + 33, buffer_.begin() + (9 + i) * 48 + 15)) << i;
        EXPECT_EQ(rows_[i][33], 0xAA);
    }
    EXPECT_EQ(rows_[7][0], 0xAA);
}

// Two grey MCUs side by side: each row holds what the single kernel writes
// for block 0 and then what it writes for block 1.
TEST_F(ColourKernelTest, GreyPairIsTheSingleGreyKernelOnEachBlock) {
    UseMcu(0, 8, 8, kPixelGrey8);
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        const std::vector<int16_t> samples = seed % 2 == 0 ? RandomSamples(128, seed) : ExtremeSamples(128, seed);
        Store(samples, Slots::kNarrow);
        DecodeGreyPairMmx(context_, rows_);
        // A copy is needed because the single kernel below writes into the same rows.
        const std::vector<uint8_t> pair = output_;
        for (uint32_t half = 0; half < 2; ++half) {
            // The single kernel reads the first block, so each half is moved there in turn.
            Store({samples.begin() + 64 * half, samples.begin() + 64 * half + 64}, Slots::kNarrow);
            DecodeGreyMmx(context_, rows_);
            for (uint32_t y = 0; y < 8; ++y) {
                ASSERT_TRUE(std::equal(rows_[y], rows_[y] + 8, pair.data() + y * kRowStride + 8 * half))
                    << "seed " << seed << " block " << half << " row " << y;
            }
        }
    }
}

TEST_F(McuRegionCopy, CopiesNothingForAnEmptyRegion) {
    Kernels(context_).pixelFormat = kPixelGrey8;
    FillBuffer(16);
    CopyMcuRegion(context_, rows_, {5, 0, 5, 16});
    CopyMcuRegion(context_, rows_, {0, 7, 16, 7});
    // A right edge left of the left edge counts as empty. Taken as an unsigned width, 3 - 9 would
    // become a huge count.
    CopyMcuRegion(context_, rows_, {9, 0, 3, 16});
    EXPECT_TRUE(std::all_of(output_.begin(), output_.end(), [](uint8_t b) { return b == 0xAA; }));
}

#if VORN_COLOUR_DECODE_SSE2
enum class TwinSet { kSse2, kAvx2 };

// A vector form beside the portable kernel it must reproduce. The set tells which processor
// support the twin needs, and lumaBlocks says where chroma begins in the samples.
struct TwinCase {
    std::string name;
    ColourKernel portable;
    ColourKernel twin;
    TwinSet set;
    uint32_t width;
    uint32_t height;
    uint32_t pixelBytes;
    uint32_t lumaBlocks;
};

const TwinCase kTwinCases[] = {
    {"GreyMmxSse2", DecodeGreyMmx, DecodeGreyMmxSse2, TwinSet::kSse2, 8, 8, 1, 1},
    {"GreyPairMmxSse2", DecodeGreyPairMmx, DecodeGreyPairMmxSse2, TwinSet::kSse2, 16, 8, 1, 2},
    {"Ycc444MmxSse2", DecodeYcc444Mmx, DecodeYcc444MmxSse2, TwinSet::kSse2, 8, 8, 3, 1},
    {"Ycc422MmxSse2", DecodeYcc422Mmx, DecodeYcc422MmxSse2, TwinSet::kSse2, 16, 8, 3, 2},
    {"Ycc420MmxSse2", DecodeYcc420Mmx, DecodeYcc420MmxSse2, TwinSet::kSse2, 16, 16, 3, 4},
#if VORN_COLOUR_DECODE_AVX2
    {"GreyMmxAvx2", DecodeGreyMmx, DecodeGreyMmxAvx2, TwinSet::kAvx2, 8, 8, 1, 1},
    {"GreyPairMmxAvx2", DecodeGreyPairMmx, DecodeGreyPairMmxAvx2, TwinSet::kAvx2, 16, 8, 1, 2},
    {"Ycc444MmxAvx2", DecodeYcc444Mmx, DecodeYcc444MmxAvx2, TwinSet::kAvx2, 8, 8, 3, 1},
    {"Ycc422MmxAvx2", DecodeYcc422Mmx, DecodeYcc422MmxAvx2, TwinSet::kAvx2, 16, 8, 3, 2},
    {"Ycc420MmxAvx2", DecodeYcc420Mmx, DecodeYcc420MmxAvx2, TwinSet::kAvx2, 16, 16, 3, 4},
#endif
};

// Rows of their own for a twin, each with guard bytes before and after it,
// or (guard 0) ending exactly where its allocation ends, so that the address
// sanitizer sees any write past the last pixel byte.
class GuardedRows {
public:
    GuardedRows(uint32_t count, uint32_t rowBytes, uint32_t guard) : guard_(guard) {
        buffers_.reserve(count);
        for (uint32_t y = 0; y < count; ++y) {
            // A row has a heap buffer of its own. With guard 32 and 24 pixel bytes it is 88 bytes
            // long and the row starts at byte 32; with guard 0 it is exactly the pixels. The count
            // may not exceed kRows, the size of rows_.
            buffers_.emplace_back(rowBytes + 2 * guard, kGuardByte);
            rows_[y] = buffers_.back().data() + guard;
        }
    }

    uint8_t* const* rows() const { return rows_; }

    // Whether every guard byte still holds its fill.
    bool GuardsIntact(uint32_t y) const {
        const std::vector<uint8_t>& buffer = buffers_[y];
        const auto intact = [](uint8_t b) { return b == kGuardByte; };
        // With guard 0 both ranges are empty and the result is true, so that case rests on the
        // sanitizer alone.
        return std::all_of(buffer.begin(), buffer.begin() + guard_, intact) &&
               std::all_of(buffer.end() - guard_, buffer.end(), intact);
    }

    static constexpr uint8_t kGuardByte = 0x55;

private:
    uint32_t guard_;
    std::vector<std::vector<uint8_t>> buffers_;
    uint8_t* rows_[kRows] = {};
};

class TwinColourKernel : public ColourKernelTest, public ::testing::WithParamInterface<TwinCase> {
protected:
    void SetUp() override {
        // The base setup runs before the skip because TearDown follows even for a skipped test and
        // needs the context.
        ColourKernelTest::SetUp();
        const bool runs = GetParam().set == TwinSet::kAvx2 ? ProcessorHasAvx2() : ProcessorHasSse2();
        if (!runs) {
            GTEST_SKIP() << "this twin does not run here";
        }
        Kernels(context_).mcuWidth = GetParam().width;
        Kernels(context_).mcuHeight = GetParam().height;
    }

    uint32_t RowBytes() const { return GetParam().width * GetParam().pixelBytes; }

    // Runs both forms on the samples: the twin writes exactly the portable
    // form's bytes and nothing around them.
    void ExpectSameRows(const std::vector<int16_t>& samples, uint32_t guard, const std::string& what) {
        const TwinCase& c = GetParam();
        Store(samples, Slots::kNarrow);
        c.portable(context_, rows_);
        // New rows are made for each comparison, so nothing left by an earlier run can hide a byte
        // the twin failed to write.
        GuardedRows twin(c.height, RowBytes(), guard);
        c.twin(context_, twin.rows());
        for (uint32_t y = 0; y < c.height; ++y) {
            ASSERT_TRUE(std::equal(rows_[y], rows_[y] + RowBytes(), twin.rows()[y])) << what << " row " << y;
            ASSERT_TRUE(twin.GuardsIntact(y)) << what << " row " << y << " written outside its bytes";
        }
    }

    // Luma, Cb and Cr each constant over the MCU.
    std::vector<int16_t> Constant(int16_t luma, int16_t cb, int16_t cr) const {
        // Everything starts as Cr, then luma and Cb are laid over the front. With four luma blocks
        // that makes 0 to 255 luma, 256 to 319 Cb and the rest Cr.
        std::vector<int16_t> samples(64 * 6, cr);
        const uint32_t lumaSamples = 64 * GetParam().lumaBlocks;
        std::fill(samples.begin(), samples.begin() + lumaSamples, luma);
        std::fill(samples.begin() + lumaSamples, samples.begin() + lumaSamples + 64, cb);
        return samples;
    }
};

TEST_P(TwinColourKernel, MatchesItsPortableFormOnRandomAndExtremeSamples) {
    // The fast path also serves 32-bit pixel rows; the kernels write three
    // bytes a pixel into them all the same.
    const bool colour = GetParam().pixelBytes == 3;
    for (const uint32_t format : colour ? std::vector<uint32_t>{kPixelBgr24, kPixelBgr32}
                                        : std::vector<uint32_t>{kPixelGrey8}) {
        Kernels(context_).pixelFormat = format;
        for (uint32_t seed = 1; seed <= 200; ++seed) {
            const auto samples = seed % 2 == 0 ? RandomSamples(64 * 6, seed) : ExtremeSamples(64 * 6, seed);
            ExpectSameRows(samples, 32, "format " + std::to_string(format) + " seed " + std::to_string(seed));
        }
    }
}

TEST_P(TwinColourKernel, MatchesItsPortableFormAtTheEndsOfTheRange) {
    // Every channel both saturating and at its limit: full-scale chroma of
    // either sign with black, white and the largest luma.
    const int16_t lumas[] = {-32768, -32767, 0, 32760, 32767};
    const int16_t chromas[] = {-32768, -32704, 0, 32704, 32767};
    for (const int16_t luma : lumas) {
        for (const int16_t cb : chromas) {
            for (const int16_t cr : chromas) {
                ExpectSameRows(Constant(luma, cb, cr), 32,
                               "samples " + std::to_string(luma) + " " + std::to_string(cb) + " " + std::to_string(cr));
            }
        }
    }
}

TEST_P(TwinColourKernel, WritesNoByteBeyondTheLastPixelOfARow) {
    // Each row ends where its allocation ends; a sanitized build traps any
    // byte written past it.
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        ExpectSameRows(RandomSamples(64 * 6, seed), 0, "seed " + std::to_string(seed));
    }
}

INSTANTIATE_TEST_SUITE_P(Twins, TwinColourKernel, ::testing::ValuesIn(kTwinCases),
                         [](const auto& info) { return info.param.name; });
#endif

// The library kernels pack the MCU and convert it row by row; the expected
// rows are the same packing converted through the bridge directly.
class LibraryKernel : public ColourKernelTest {
protected:
    void SetUp() override {
        ColourKernelTest::SetUp();
        SetColourLibraryFileName(nullptr);
        // The library path has its own record of the MCU size, apart from the geometry that UseMcu
        // fills. The two must agree, here on 8 by 8.
        Bands(context_).mcuPixelWidth = 8;
        Bands(context_).mcuPixelHeight = 8;
    }

    void TearDown() override {
        // The base teardown closes the conversion first; the library it was opened from is
        // released after that.
        ColourKernelTest::TearDown();
        ReleaseColourLibrary();
    }

    // Row y starts at y * 8 * sourceBytes, so row 3 of four-byte pixels starts at 96. It runs on
    // the context's open conversion and therefore has to be called after the test has opened one.
    std::vector<uint8_t> Converted(const std::vector<uint8_t>& packed, uint32_t sourceBytes, uint32_t y) {
        std::vector<uint8_t> row(8 * 3);
        ConvertColourRow(context_, packed.data() + y * 8 * sourceBytes, row.data(), 8);
        return row;
    }

    static uint8_t High(int16_t s) { return static_cast<uint8_t>(((s + 32768) & 0xFFFF) >> 8); }
};

TEST_F(LibraryKernel, FourComponentsArePackedAsInvertedInksWithAnAdobeSegment) {
    UseMcu(7, 8, 8, kPixelBgr24, {1, 1, 1, 1}, {1, 1, 1, 1});
    Markers(context_).scanComponentCount = 4;
    // The flag is set before the conversion is opened and the kernel runs. It is what makes the
    // expected inks inverted here, while the three-component test leaves it out and expects the
    // bytes as they are.
    Frame(context_).flags |= kFlagAdobe;
    ASSERT_EQ(OpenCmykConversion(context_), kResultOk);
    const auto samples = RandomSamples(256, 11);
    Store(samples, Slots::kWide);
    DecodeViaLibrary4(context_, rows_);

    std::vector<uint8_t> packed(8 * 8 * 4);
    for (uint32_t i = 0; i < 64; ++i) {
        for (uint32_t c = 0; c < 4; ++c) {
            // The samples come one component after another and are interleaved per pixel. A sample
            // of 0 has the high byte 128 and is stored as 127.
            packed[4 * i + c] = static_cast<uint8_t>(255 - High(samples[c * 64 + i]));
        }
    }
    // The conversion buffer must still hold the packed source after the kernel has run, so the
    // converted rows go to the output and not back into it.
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), context_->colour.conversionBuffer));
    for (uint32_t y = 0; y < 8; ++y) {
        EXPECT_TRUE(std::equal(rows_[y], rows_[y] + 24, Converted(packed, 4, y).begin())) << y;
    }
}

TEST_F(LibraryKernel, ThreeComponentsArePackedThreeBytesAPixel) {
    UseMcu(7, 8, 8, kPixelBgr24, {1, 1, 1}, {1, 1, 1});
    Markers(context_).scanComponentCount = 3;
    ASSERT_EQ(OpenCmykConversion(context_), kResultOk);
    const auto samples = RandomSamples(192, 12);
    Store(samples, Slots::kWide);
    DecodeViaLibrary4(context_, rows_);

    // The constant fourth ink of the last pixel is all that survives of it.
    std::vector<uint8_t> packed(8 * 8 * 3 + 1);
    for (uint32_t i = 0; i < 64; ++i) {
        for (uint32_t c = 0; c < 3; ++c) {
            packed[3 * i + c] = High(samples[c * 64 + i]);
        }
    }
    // Sixty-four pixels of three bytes end at 192, and this is the byte after them. For earlier
    // pixels the position of a fourth byte belongs to the next pixel.
    packed.back() = 255;
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), context_->colour.conversionBuffer));
    for (uint32_t y = 0; y < 8; ++y) {
        // The source is the kernel's own buffer with its full 256 bytes and not packed, which ends
        // after 193. Anything a row conversion reads beyond that is then the same as it was for
        // the kernel.
        const auto expected = Converted(std::vector<uint8_t>(context_->colour.conversionBuffer,
                                                             context_->colour.conversionBuffer + 8 * 8 * 4),
                                        3, y);
        EXPECT_TRUE(std::equal(rows_[y], rows_[y] + 24, expected.begin())) << y;
    }
}

TEST_F(LibraryKernel, ThreeComponentsAreConvertedInPlaceFromTheirHighBytes) {
    UseMcu(13, 8, 8, kPixelBgr24, {1, 1, 1}, {1, 1, 1});
    Frame(context_).flags |= kFlagLab;
    ASSERT_EQ(OpenLabDecoding(context_), kResultOk);
    const auto samples = RandomSamples(192, 13);
    Store(samples, Slots::kWide);
    DecodeViaLibrary3(context_, rows_);

    std::vector<uint8_t> packed(8 * 8 * 3);
    for (uint32_t i = 0; i < 64; ++i) {
        for (uint32_t c = 0; c < 3; ++c) {
            packed[3 * i + c] = High(samples[c * 64 + i]);
        }
    }
    for (uint32_t y = 0; y < 8; ++y) {
        // The helper converts from a separate source into a new row, and the kernel's rows must
        // come out the same.
        const auto expected = Converted(packed, 3, y);
        EXPECT_TRUE(std::equal(rows_[y], rows_[y] + 24, expected.begin())) << y;
    }
}

}  // namespace
}  // namespace vorn
