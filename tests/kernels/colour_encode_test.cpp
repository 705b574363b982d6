/*
 * Checks the kernels that turn pixel rows into the centred, 128-fold scaled samples the forward
 * transform reads, largely against a slower second evaluation written out below. A test sets the
 * MCU geometry, fills the shared pixel rows, works out the expectation, then runs a kernel into
 * the context's sample area and reads it back as 32-bit or 16-bit values. Later tests cover
 * padding an MCU that sticks out of the image, choosing a kernel, and agreement of vector twins
 * with portable kernels. The sample area keeps its contents between runs inside one test, so some
 * tests refill it.
 */
#include "kernels/colour_encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frame/colour_bridge.h"
#include "frame/context.h"
#include "kernels/forward_dct.h"
#include "kernels/gather_selection.h"
#include "kernels/processor_level.h"
#include "support/test_support.h"

namespace vorn {
namespace {

// The widest MCU row here is 16 pixels of 4 bytes, 64 bytes, so 16 spare bytes follow it; 16 rows
// hold the tallest MCU.
constexpr uint32_t kStride = 80;
constexpr uint32_t kRows = 16;

// How samples lie in the context's sample area: one per 32-bit element, or packed as 16-bit values
// from its first byte on.
enum class Slots { kWide, kNarrow };

// The independent evaluation of the kernels' formulas that the tests compare with.
namespace reference {

struct Bgr {
    int32_t b, g, r;
};

// Reads one pixel as blue, green, red. Past the two grey codes the format value doubles as the
// number of bytes per pixel, so a format for which that does not hold needs a branch of its own.
Bgr Pixel(const uint8_t* row, uint32_t x, uint32_t format) {
    if (format == kPixelGrey8) {
        return {row[x], row[x], row[x]};
    }
    if (format == kPixelGrey16) {
        // The word is little-endian with blue in the low five bits and bit 15 ignored. Multiplying
        // by 8 leaves the low three bits zero: 0x0421 gives (8, 8, 8).
        const int32_t word = row[2 * x] + 256 * row[2 * x + 1];
        return {(word & 31) * 8, ((word >> 5) & 31) * 8, ((word >> 10) & 31) * 8};
    }
    const uint8_t* p = row + format * x;
    return {p[0], p[1], p[2]};
}

// Keeps the low 16 bits and reads them as signed, as a 16-bit addition that overflows would: 32768
// becomes -32768.
int32_t Wrap(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }
// floor(a * k / 65536).
int32_t H(int32_t a, int32_t k) { return static_cast<int32_t>((static_cast<int64_t>(a) * k) >> 16); }
// The factors are half the luma weights in units of 1/65536 and the inputs are scaled by 256, so
// the result is on the 128-fold scale. Every product is floored before the sum, which costs up to
// one unit per channel: white gives 1852 + 4860 + 9541 = 16253 instead of 16256.
int32_t MmxY(const Bgr& p) {
    return Wrap(H((p.b - 128) * 256, 3735) + H((p.r - 128) * 256, 9797) + H((p.g - 128) * 256, 19234));
}

// Selects the arithmetic to imitate. The kinds round and limit differently, so their results for
// the same pixel may differ by small amounts and cannot be swapped.
enum class Kind { kTable, kMmx, kMatrix, kLibrary };

int32_t Luma(Kind kind, const Bgr& p) {
    switch (kind) {
        case Kind::kTable:
            return BtoYCbCr[p.b].y + GtoYCbCr[p.g].y + RtoYCbCr[p.r].y;
        case Kind::kMmx:
            return MmxY(p);
        case Kind::kMatrix:
            // The weights add up to 1024, so the shift by 3 leaves the 128-fold scale. White would
            // reach (261120 - 130561) >> 3 = 16319, hence the cap at 16256, which is 128 * 127.
            return std::min((32 * p.b + 491 * p.g + 501 * p.r - 130561) >> 3, 16256);
        case Kind::kLibrary:
            break;
    }
    // Library rows are already converted when they get here: the first byte holds luma, and the
    // chroma code takes Cb from the second and Cr from the third.
    return 128 * (p.b - 128);
}

// Meant for the group sizes 1, 2 and 4; any other size would also come out as 2.
int32_t Log2(size_t n) { return n == 1 ? 0 : (n == 2 ? 1 : 2); }

// One chroma sample from the pixels that share it; `blue` picks Cb.
int32_t Chroma(Kind kind, const std::vector<Bgr>& group, bool blue) {
    const int32_t n = static_cast<int32_t>(group.size());
    int32_t sum = 0;
    for (const Bgr& p : group) {
        switch (kind) {
            case Kind::kTable: {
                // The parts are shifted one by one before they are added, and the order matters:
                // three parts of -1 shifted by 2 stay -1 each and add to -3, while shifting their
                // sum gives -1.
                const int s = Log2(group.size());
                sum += blue ? (BtoYCbCr[p.b].cb >> s) + (GtoYCbCr[p.g].cb >> s) + (RtoYCbCr[p.r].cb >> s)
                            : (BtoYCbCr[p.b].cr >> s) + (GtoYCbCr[p.g].cr >> s) + (RtoYCbCr[p.r].cr >> s);
                break;
            }
            case Kind::kMmx: {
                // The colour difference is taken against the luma already rounded by MmxY, so its
                // rounding carries over into the chroma. For white this leaves 16256 - 16253 = 3.
                const int32_t d = (blue ? 128 * (p.b - 128) : 128 * (p.r - 128)) - MmxY(p);
                // The factor shrinks as the group grows, so that the sum is already the average:
                // four times 9246, twice 18492 and a doubled single 18492 all amount to 36984 /
                // 65536, about 1 / 1.772. Red works the same way with 1 / 1.402.
                const int32_t k = n == 4 ? (blue ? 9246 : 11686) : (blue ? 18492 : 23372);
                // A lone pixel is doubled after the floor, not before, so unsubsampled chroma
                // comes out even. Doubling the factor instead would give other values.
                sum += (n == 1 ? 2 : 1) * H(d, k);
                break;
            }
            case Kind::kMatrix:
                sum += blue ? 650 * p.b - 359 * p.g - 291 * p.r : -215 * p.b - 930 * p.g + 1145 * p.r;
                break;
            case Kind::kLibrary:
                sum += blue ? p.g : p.r;
                break;
        }
    }
    switch (kind) {
        case Kind::kMmx:
            return Wrap(sum);
        case Kind::kMatrix:
            // The limits are tested on the raw sum, before rounding and shifting, and grow with
            // the group size. A single pure blue pixel sums to 650 * 255 = 165750, above 131072,
            // and becomes 16384.
            if (sum < -131072 * n) return -16384;
            if (sum > 131072 * n) return 16384;
            // The shift divides by the group size as well as by 8, and the rounding term grows
            // along with it.
            return n == 1 ? (sum + 511) >> 3 : (n == 2 ? (sum + 1023) >> 4 : (sum + 2047) >> 5);
        case Kind::kLibrary:
            // 128 / n is exact for groups of 1, 2 and 4, so the average keeps its fraction: bytes
            // 100, 100, 100, 101 give 32 * (401 - 512) = -3552, which is 128 * (100.25 - 128).
            return 128 / n * (sum - 128 * n);
        case Kind::kTable:
            // Nothing is left to do here, because the averaging was done by the shifts on the
            // single parts.
            break;
    }
    return sum;
}

// Luma block of pixel (x, y) in the standard block order.
uint32_t LumaBlock(uint32_t x, uint32_t y) { return (y >= 8 ? 2 : 0) + (x >= 8 ? 1 : 0); }

// The whole MCU: h x v luma blocks, then Cb and Cr.
std::vector<int32_t> Colour(Kind kind, uint32_t h, uint32_t v, uint8_t* const* rows, uint32_t format) {
    std::vector<int32_t> out(64 * (h * v + 2));
    for (uint32_t y = 0; y < 8 * v; ++y) {
        for (uint32_t x = 0; x < 8 * h; ++x) {
            // Samples are stored block after block, not line after line: pixel (9, 3) of a
            // 16-pixel-wide MCU goes to block 1, at index 64 + 8 * 3 + 1 = 89.
            out[64 * LumaBlock(x, y) + 8 * (y % 8) + x % 8] = Luma(kind, Pixel(rows[y], x, format));
        }
    }
    for (uint32_t cy = 0; cy < 8; ++cy) {
        for (uint32_t cx = 0; cx < 8; ++cx) {
            // Collects the h x v pixels behind one chroma sample, so the group size alone tells
            // Chroma how much to average.
            std::vector<Bgr> group;
            for (uint32_t dy = 0; dy < v; ++dy) {
                for (uint32_t dx = 0; dx < h; ++dx) {
                    group.push_back(Pixel(rows[v * cy + dy], h * cx + dx, format));
                }
            }
            out[64 * h * v + 8 * cy + cx] = Chroma(kind, group, true);
            out[64 * (h * v + 1) + 8 * cy + cx] = Chroma(kind, group, false);
        }
    }
    return out;
}

// Grey bytes are centred and scaled directly, while other formats go through the table luma.
// Sending grey bytes through the tables would lose up to a few units to truncation: 255 would give
// 16255 instead of 16256.
std::vector<int32_t> Grey(uint8_t* const* rows, uint32_t format) {
    std::vector<int32_t> out(64);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            const Bgr p = Pixel(rows[y], x, format);
            out[8 * y + x] = format == kPixelGrey8 ? 128 * (p.g - 128) : Luma(Kind::kTable, p);
        }
    }
    return out;
}

// Packed YUV in the byte order of model 9 (Y0 U Y1 V) or 10 (U Y0 V Y1).
std::vector<int32_t> Packed(uint32_t h, uint32_t v, uint8_t* const* rows, uint32_t model, uint32_t layoutH) {
    // Finds a byte inside the four-byte group of two pixels; small y is the first pixel's luma and
    // capital Y the second's. Pixel 5 lies in pair 2 as its second pixel, so its luma is byte 10
    // in model 9 and byte 11 in model 10.
    const auto byte = [&](uint32_t y, uint32_t pair, char what) {
        static const char kYuyv[] = "yuYv";
        static const char kUyvy[] = "uyvY";
        const char* order = model == 9 ? kYuyv : kUyvy;
        return static_cast<int32_t>(rows[y][4 * pair + (std::strchr(order, what) - order)]);
    };
    std::vector<int32_t> out(64 * (h * v + 2));
    for (uint32_t y = 0; y < 8 * v; ++y) {
        for (uint32_t x = 0; x < 8 * h; ++x) {
            out[64 * LumaBlock(x, y) + 8 * (y % 8) + x % 8] = 128 * (byte(y, x / 2, x % 2 == 0 ? 'y' : 'Y') - 128);
        }
    }
    for (uint32_t cy = 0; cy < 8; ++cy) {
        for (uint32_t cx = 0; cx < 8; ++cx) {
            // Packed rows carry one chroma pair per two pixels. With full horizontal chroma two
            // neighbouring samples therefore repeat the same pair; otherwise a pair serves exactly
            // one sample.
            const uint32_t pair = layoutH == 1 ? cx / 2 : cx;
            for (const char what : {'u', 'v'}) {
                // Adding both rows and scaling by 64 instead of 128 averages them without dropping
                // the half: 100 and 101 give 64 * (201 - 256) = -3520.
                const int32_t value = v == 2 ? 64 * (byte(2 * cy, pair, what) + byte(2 * cy + 1, pair, what) - 256)
                                             : 128 * (byte(cy, pair, what) - 128);
                out[64 * (h * v + (what == 'u' ? 0 : 1)) + 8 * cy + cx] = value;
            }
        }
    }
    return out;
}

}  // namespace reference

// Owns the context, the pixel rows and the buffer for padded MCUs, all built afresh for each test.
// Kernels take their geometry from the context, so a test has to call UseMcu before running one.
class GatherTest : public test::KernelLeakCheck {
protected:
    void SetUp() override {
        test::KernelLeakCheck::SetUp();
        context_ = CreateCodecContext();
        ASSERT_NE(context_, nullptr);
        ResetCodecDefaults(context_, 0);
        pixels_.assign(kStride * kRows, 0);
        // The fill differs from the zeroed pixels, so bytes that padding should have written but
        // did not stand out.
        buffer_.assign(kStride * kRows, 0xEE);
        // The context merely borrows this memory; the vector remains its owner and must not be
        // resized while a test runs.
        context_->mcuBuffer = buffer_.data();
        for (uint32_t y = 0; y < kRows; ++y) {
            rows_[y] = pixels_.data() + y * kStride;
        }
        // A recognisable fill: a sample that the first kernel run leaves unwritten reads as
        // 0x5A5A5A5A, or 0x5A5A in 16-bit slots, and fails the comparison.
        std::fill(std::begin(context_->sampleArea), std::end(context_->sampleArea), 0x5A5A5A5A);
    }

    void TearDown() override {
        CloseConversion(context_);
        // The buffer belongs to the vector, so the context gives up the pointer before it is
        // destroyed. The base fixture finishes last, once the context is gone.
        context_->mcuBuffer = nullptr;
        DestroyCodecContext(context_);
        test::KernelLeakCheck::TearDown();
    }

    // Sets the geometry fields that the kernels, the padding and the selection read. It does not
    // check that layout and size match; the tests pair layout 2 with 8 x 8, layout 1 with 16 x 8
    // and layout 3 with 16 x 16, apart from the selection tests.
    void UseMcu(uint32_t layout, uint32_t width, uint32_t height, uint32_t format, uint32_t model = 2) {
        KernelGeometry& geometry = Kernels(context_);
        geometry.kernelLayout = layout;
        geometry.mcuWidth = width;
        geometry.mcuHeight = height;
        geometry.pixelFormat = format;
        geometry.kernelColourModel = model;
        // Uses the format value as bytes per pixel, with at least 1, and counts packed 12-bit grey
        // as 2 bytes. A test that needs the true 12 bytes for eight such pixels has to set them
        // afterwards.
        geometry.mcuRowBytes = width * std::max<uint32_t>(format == kPixelGrey12Packed ? 2 : format, 1);
        // Layouts 0 and 8 have a single block. The others have one luma block per 64 pixels and
        // two for chroma, so a 16 x 16 MCU has 4 + 2 = 6.
        geometry.blocksPerMcu = layout == 0 || layout == 8 ? 1 : width * height / 64 + 2;
    }

    // The standard fixes the sequence of this generator, so a seed gives the same bytes on each
    // platform. The spare bytes behind the MCU are filled too, and a kernel that wrongly uses them
    // is likely to be noticed.
    void FillRandom(uint32_t seed) {
        std::mt19937 random(seed);
        for (uint8_t& b : pixels_) b = static_cast<uint8_t>(random());
    }

    // Repeats one pixel over the rows; `bytes` must hold exactly `format` bytes. A pixel that no
    // longer fits whole is left out, so three-byte pixels fill 78 of the 80 bytes.
    void FillPixel(uint32_t format, std::initializer_list<uint8_t> bytes) {
        for (uint32_t y = 0; y < kRows; ++y) {
            for (uint32_t x = 0; x + format <= kStride; x += format) {
                std::copy(bytes.begin(), bytes.end(), rows_[y] + x);
            }
        }
    }

    std::vector<int32_t> Samples(size_t count, Slots slots) const {
        std::vector<int32_t> out(count);
        for (size_t i = 0; i < count; ++i) {
            if (slots == Slots::kWide) {
                out[i] = context_->sampleArea[i];
            } else {
                // The area is declared as 32-bit elements, so 16-bit values are copied out
                // bytewise; reading them through an int16_t pointer would break the aliasing
                // rules.
                int16_t narrow = 0;
                std::memcpy(&narrow, reinterpret_cast<const unsigned char*>(context_->sampleArea) + 2 * i, 2);
                out[i] = narrow;
            }
        }
        return out;
    }

    // Hands the kernel the rows as they stand and reads back what the area then holds. The area is
    // not cleared first, so values of an earlier run can remain where a kernel writes nothing.
    std::vector<int32_t> Run(GatherKernel kernel, size_t count, Slots slots) {
        kernel(context_, rows_, context_->sampleArea);
        return Samples(count, slots);
    }

    CodecContext* context_ = nullptr;
    std::vector<uint8_t> pixels_;
    std::vector<uint8_t> buffer_;
    uint8_t* rows_[kRows] = {};
};

TEST(EncoderTables, HoldTheDocumentedEntries) {
    EXPECT_EQ(RtoYCbCr[0].y, -4898);
    EXPECT_EQ(RtoYCbCr[0].cb, 2764);
    EXPECT_EQ(RtoYCbCr[0].cr, -8192);
    EXPECT_EQ(BtoYCbCr[0].y, -1867);
    EXPECT_EQ(BtoYCbCr[0].cb, -8192);
    EXPECT_EQ(BtoYCbCr[0].cr, 1332);
    for (const auto* table : {&BtoYCbCr, &GtoYCbCr, &RtoYCbCr}) {
        const YccParts& mid = (*table)[128];
        // The bitwise OR is zero just when all three parts are, so one check covers luma and both
        // chroma shares of the mid level.
        EXPECT_EQ(mid.y | mid.cb | mid.cr, 0);
        for (const YccParts& parts : *table) {
            EXPECT_EQ(parts.zero, 0);
        }
    }
}

TEST(EncoderTables, AreTheTruncatedBt601Shares) {
    struct Weights {
        const std::array<YccParts, 256>* table;
        double y, cb, cr;
    };
    // Cb is (B - Y) / 1.772 and Cr is (R - Y) / 1.402, which gives a channel the weight 0.5 in its
    // own difference, since (1 - 0.114) / 1.772 = 0.5, and a negative share in the other.
    const Weights weights[] = {{&RtoYCbCr, 0.299, -0.299 / 1.772, 0.5},
                               {&GtoYCbCr, 0.587, -0.587 / 1.772, -0.587 / 1.402},
                               {&BtoYCbCr, 0.114, 0.5, -0.114 / 1.402}};
    // Each product rounded to double, as 32-bit x87 code would otherwise
    // keep it in extended precision.
    const auto share = [](double weight, double x) {
        volatile double product = weight * x;
        return std::trunc(product);
    };
    for (const Weights& w : weights) {
        for (int v = 0; v < 256; ++v) {
            // The level is centred and scaled before weighting, so x runs from -16384 to 16256.
            // Truncation goes towards zero: red at level 0 has 0.299 * -16384 = -4898.8, stored as
            // -4898.
            const double x = 128.0 * (v - 128);
            const YccParts& parts = (*w.table)[v];
            ASSERT_EQ(parts.y, share(w.y, x)) << v;
            ASSERT_EQ(parts.cb, share(w.cb, x)) << v;
            ASSERT_EQ(parts.cr, share(w.cr, x)) << v;
        }
    }
}

// A colour kernel with the MCU it serves and the reference that predicts it.
struct ColourCase {
    // Becomes part of the test name, so it must be unique within its table and use letters and
    // digits, as GoogleTest demands. The same goes for the other case tables.
    std::string name;
    GatherKernel kernel;
    uint32_t layout;
    // MCU width and height in blocks of 8 pixels, which is also how many pixels share one chroma
    // sample in each direction. They have to agree with the layout code.
    uint32_t h;
    uint32_t v;
    uint32_t format;
    // Must match how the kernel stores its samples; with the wrong width even a correct kernel
    // would appear to fail.
    Slots slots;
    reference::Kind kind;
};

const ColourCase kColourCases[] = {
    {"Ycc444PlainGrey", GatherYcc444Plain, 2, 1, 1, kPixelGrey8, Slots::kWide, reference::Kind::kTable},
    {"Ycc444Plain555", GatherYcc444Plain, 2, 1, 1, kPixelGrey16, Slots::kWide, reference::Kind::kTable},
    {"Ycc444Plain24", GatherYcc444Plain, 2, 1, 1, kPixelBgr24, Slots::kWide, reference::Kind::kTable},
    {"Ycc444Plain32", GatherYcc444Plain, 2, 1, 1, kPixelBgr32, Slots::kWide, reference::Kind::kTable},
    {"Ycc422PlainGrey", GatherYcc422Plain, 1, 2, 1, kPixelGrey8, Slots::kWide, reference::Kind::kTable},
    {"Ycc422Plain555", GatherYcc422Plain, 1, 2, 1, kPixelGrey16, Slots::kWide, reference::Kind::kTable},
    {"Ycc422Plain24", GatherYcc422Plain, 1, 2, 1, kPixelBgr24, Slots::kWide, reference::Kind::kTable},
    {"Ycc422Plain32", GatherYcc422Plain, 1, 2, 1, kPixelBgr32, Slots::kWide, reference::Kind::kTable},
    {"Ycc420Plain555", GatherYcc420Plain, 3, 2, 2, kPixelGrey16, Slots::kWide, reference::Kind::kTable},
    {"Ycc420Plain24", GatherYcc420Plain, 3, 2, 2, kPixelBgr24, Slots::kWide, reference::Kind::kTable},
    {"Ycc420Plain32", GatherYcc420Plain, 3, 2, 2, kPixelBgr32, Slots::kWide, reference::Kind::kTable},
    {"Ycc444Mmx24", GatherYcc444Mmx, 2, 1, 1, kPixelBgr24, Slots::kNarrow, reference::Kind::kMmx},
    {"Ycc444Mmx32", GatherYcc444Mmx, 2, 1, 1, kPixelBgr32, Slots::kNarrow, reference::Kind::kMmx},
    {"Ycc422Mmx24", GatherYcc422Mmx, 1, 2, 1, kPixelBgr24, Slots::kNarrow, reference::Kind::kMmx},
    {"Ycc422Mmx32", GatherYcc422Mmx, 1, 2, 1, kPixelBgr32, Slots::kNarrow, reference::Kind::kMmx},
    {"Ycc420Mmx24", GatherYcc420Mmx, 3, 2, 2, kPixelBgr24, Slots::kNarrow, reference::Kind::kMmx},
    {"Ycc420Mmx32", GatherYcc420Mmx, 3, 2, 2, kPixelBgr32, Slots::kNarrow, reference::Kind::kMmx},
    {"Matrix444", GatherMatrix444, 2, 1, 1, kPixelBgr24, Slots::kWide, reference::Kind::kMatrix},
    {"Matrix422", GatherMatrix422, 1, 2, 1, kPixelBgr24, Slots::kWide, reference::Kind::kMatrix},
    {"Matrix420", GatherMatrix420, 3, 2, 2, kPixelBgr24, Slots::kWide, reference::Kind::kMatrix},
};

class ColourGather : public GatherTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ColourGather, MatchesItsFormulasOnRandomPixels) {
    const ColourCase& c = GetParam();
    UseMcu(c.layout, 8 * c.h, 8 * c.v, c.format);
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        FillRandom(seed);
        const auto expected = reference::Colour(c.kind, c.h, c.v, rows_, c.format);
        // The size of the reference result decides how many samples are read back, so luma and
        // both chroma blocks are compared in full.
        ASSERT_EQ(Run(c.kernel, expected.size(), c.slots), expected) << "seed " << seed;
    }
}

TEST_P(ColourGather, MatchesItsFormulasOnBlackAndWhite) {
    const ColourCase& c = GetParam();
    UseMcu(c.layout, 8 * c.h, 8 * c.v, c.format);
    std::mt19937 random(4);
    // Bytes are drawn one by one, so pixels are saturated colours such as pure blue as well as
    // black and white. These drive the sums to their extremes and reach the limits of the matrix
    // kernels.
    for (uint8_t& b : pixels_) b = random() % 2 == 0 ? 0 : 255;
    const auto expected = reference::Colour(c.kind, c.h, c.v, rows_, c.format);
    EXPECT_EQ(Run(c.kernel, expected.size(), c.slots), expected);
}

INSTANTIATE_TEST_SUITE_P(Kernels, ColourGather, ::testing::ValuesIn(kColourCases),
                         [](const auto& info) { return info.param.name; });

// Kernels whose mid-grey pixel must give zero in every sample.
struct GreyCase {
    std::string name;
    GatherKernel kernel;
    uint32_t layout;
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t model;
    Slots slots;
};

// The matrix kernels are not listed because their formulas turn mid grey into 63 rather than 0:
// (1024 * 128 - 130561) >> 3.
const GreyCase kMidGreyCases[] = {
    {"GreyPlain", GatherGreyPlain, 0, 8, 8, kPixelBgr24, 2, Slots::kWide},
    {"GreyMmx", GatherGreyMmx, 0, 8, 8, kPixelGrey8, 0, Slots::kNarrow},
    {"Ycc444Plain", GatherYcc444Plain, 2, 8, 8, kPixelBgr24, 2, Slots::kWide},
    {"Ycc444Mmx", GatherYcc444Mmx, 2, 8, 8, kPixelBgr32, 2, Slots::kNarrow},
    {"Ycc422Plain", GatherYcc422Plain, 1, 16, 8, kPixelBgr24, 2, Slots::kWide},
    {"Ycc422Mmx", GatherYcc422Mmx, 1, 16, 8, kPixelBgr24, 2, Slots::kNarrow},
    {"Ycc420Plain", GatherYcc420Plain, 3, 16, 16, kPixelBgr32, 2, Slots::kWide},
    {"Ycc420Mmx", GatherYcc420Mmx, 3, 16, 16, kPixelBgr24, 2, Slots::kNarrow},
    {"PackedYuv422", GatherPackedYuv422, 1, 16, 8, kPixelGrey16, 9, Slots::kWide},
    {"PackedYuv420Mmx", GatherPackedYuv420Mmx, 3, 16, 16, kPixelGrey16, 10, Slots::kNarrow},
};

class MidGreyGather : public GatherTest, public ::testing::WithParamInterface<GreyCase> {};

TEST_P(MidGreyGather, GivesZeroSamples) {
    const GreyCase& c = GetParam();
    UseMcu(c.layout, c.width, c.height, c.format, c.model);
    // The byte 128 is neutral in each format used here, in packed YUV for luma and chroma alike,
    // so one fill serves the whole table.
    std::fill(pixels_.begin(), pixels_.end(), 128);
    const size_t count = c.layout == 0 ? 64 : 64 * (c.width * c.height / 64 + 2);
    const auto samples = Run(c.kernel, count, c.slots);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int32_t s) { return s == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Kernels, MidGreyGather, ::testing::ValuesIn(kMidGreyCases),
                         [](const auto& info) { return info.param.name; });

// The samples expected when all bytes are equal. For the plain kernel, white gives luma parts 1853
// + 9542 + 4860 = 16255, one short of 16256 because each part was truncated.
struct ExtremeCase {
    std::string name;
    GatherKernel kernel;
    Slots slots;
    uint8_t byte;
    int32_t y;
    int32_t cb;
    int32_t cr;
};

// The plain kernel adds three truncated table parts, the 16-bit one rounds
// each product down. White leaves a red difference of 3, which the larger
// red factor turns into 2 * ((3 * 23372) >> 16) = 2.
const ExtremeCase kExtremeCases[] = {
    {"WhitePlain", GatherYcc444Plain, Slots::kWide, 255, 16255, 1, 1},
    {"WhiteMmx", GatherYcc444Mmx, Slots::kNarrow, 255, 16253, 0, 2},
    {"BlackPlain", GatherYcc444Plain, Slots::kWide, 0, -16382, -1, -1},
    {"BlackMmx", GatherYcc444Mmx, Slots::kNarrow, 0, -16384, 0, 0},
};

class ExtremeGather : public GatherTest, public ::testing::WithParamInterface<ExtremeCase> {};

TEST_P(ExtremeGather, GivesTheDocumentedSamples) {
    const ExtremeCase& c = GetParam();
    // With one colour throughout, the samples within a block must be identical, so a single
    // expected value per component is enough.
    UseMcu(2, 8, 8, kPixelBgr24);
    std::fill(pixels_.begin(), pixels_.end(), c.byte);
    const auto samples = Run(c.kernel, 192, c.slots);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(samples[i], c.y);
        ASSERT_EQ(samples[64 + i], c.cb);
        ASSERT_EQ(samples[128 + i], c.cr);
    }
}

INSTANTIATE_TEST_SUITE_P(Pixels, ExtremeGather, ::testing::ValuesIn(kExtremeCases),
                         [](const auto& info) { return info.param.name; });

// A 5-5-5 pixel of all 31s reads as (248, 248, 248), not (255, 255, 255).
struct WideningCase {
    std::string name;
    GatherKernel kernel;
    uint32_t layout;
    uint32_t width;
    uint32_t height;
    size_t count;
};

class FiveBitWidening : public GatherTest, public ::testing::WithParamInterface<WideningCase> {};

// Runs the same kernel on both formats and compares the results, so it depends on neither the
// reference formulas nor particular sample values.
TEST_P(FiveBitWidening, MatchesTheShiftedBgrPixel) {
    const WideningCase& c = GetParam();
    UseMcu(c.layout, c.width, c.height, kPixelBgr24);
    FillPixel(3, {248, 248, 248});
    const auto fromBgr = Run(c.kernel, c.count, Slots::kWide);
    // The kernel learns the pixel format from the geometry, so this has to change together with
    // the bytes; the rows themselves stay where they are.
    UseMcu(c.layout, c.width, c.height, kPixelGrey16);
    // The two bytes form the little-endian word 0x7FFF: three fields of 31, each widened to 31 * 8
    // = 248, with the top bit clear.
    FillPixel(2, {0xFF, 0x7F});
    EXPECT_EQ(Run(c.kernel, c.count, Slots::kWide), fromBgr);
}

INSTANTIATE_TEST_SUITE_P(Kernels, FiveBitWidening,
                         ::testing::Values(WideningCase{"GreyPlain", GatherGreyPlain, 0, 8, 8, 64},
                                           WideningCase{"Ycc444Plain", GatherYcc444Plain, 2, 8, 8, 192},
                                           WideningCase{"Ycc422Plain", GatherYcc422Plain, 1, 16, 8, 256},
                                           WideningCase{"Ycc420Plain", GatherYcc420Plain, 3, 16, 16, 384}),
                         [](const auto& info) { return info.param.name; });

TEST_F(GatherTest, GreyKernelsFollowTheirFormulas) {
    FillRandom(31);
    for (const uint32_t format : {kPixelGrey8, kPixelGrey16, kPixelBgr24, kPixelBgr32}) {
        UseMcu(0, 8, 8, format);
        EXPECT_EQ(Run(GatherGreyPlain, 64, Slots::kWide), reference::Grey(rows_, format)) << format;
    }
    UseMcu(0, 8, 8, kPixelGrey8);
    EXPECT_EQ(Run(GatherGreyMmx, 64, Slots::kNarrow), reference::Grey(rows_, kPixelGrey8));
}

TEST_F(GatherTest, TwelveBitGreyUnpacksTwoPixelsFromThreeBytes) {
    UseMcu(8, 8, 8, kPixelGrey12Packed);
    // Pixels 0xABC and 0x123, then 0x000 and 0xFFF, then 0x800 twice.
    const uint8_t groups[4][3] = {{0xBC, 0x3A, 0x12}, {0x00, 0xF0, 0xFF}, {0x00, 0x08, 0x80}, {0x00, 0x08, 0x80}};
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t g = 0; g < 4; ++g) std::copy(groups[g], groups[g] + 3, rows_[y] + 3 * g);
    }
    const auto samples = Run(GatherGrey12, 64, Slots::kWide);
    // Scaling 12-bit values by 8 puts their middle, 0x800, at 16384, so subtracting that centres
    // them: 0x800 gives 0 and 0xFFF gives 16376.
    const int32_t expectedRow[8] = {8 * 0xABC - 16384, 8 * 0x123 - 16384, -16384, 8 * 0xFFF - 16384, 0, 0, 0, 0};
    for (uint32_t y = 0; y < 8; ++y) {
        EXPECT_TRUE(std::equal(expectedRow, expectedRow + 8, samples.begin() + 8 * y)) << y;
    }
}

struct PackedCase {
    std::string name;
    GatherKernel kernel;
    uint32_t layout;
    uint32_t h;
    uint32_t v;
    // 1 means the kernel delivers chroma for each pixel and repeats a packed pair's value across
    // two samples; 2 means one sample per pair.
    uint32_t layoutH;
    uint32_t model;
    Slots slots;
};

const PackedCase kPackedCases[] = {
    {"Yuyv444", GatherPackedYuv444, 2, 1, 1, 1, 9, Slots::kWide},
    {"Uyvy444", GatherPackedYuv444, 2, 1, 1, 1, 10, Slots::kWide},
    {"Yuyv422", GatherPackedYuv422, 1, 2, 1, 2, 9, Slots::kWide},
    {"Uyvy422", GatherPackedYuv422, 1, 2, 1, 2, 10, Slots::kWide},
    {"Yuyv420", GatherPackedYuv420, 3, 2, 2, 2, 9, Slots::kWide},
    {"Uyvy420", GatherPackedYuv420, 3, 2, 2, 2, 10, Slots::kWide},
    {"Yuyv444Mmx", GatherPackedYuv444Mmx, 2, 1, 1, 1, 9, Slots::kNarrow},
    {"Uyvy444Mmx", GatherPackedYuv444Mmx, 2, 1, 1, 1, 10, Slots::kNarrow},
    {"Yuyv422Mmx", GatherPackedYuv422Mmx, 1, 2, 1, 2, 9, Slots::kNarrow},
    {"Uyvy422Mmx", GatherPackedYuv422Mmx, 1, 2, 1, 2, 10, Slots::kNarrow},
    {"Yuyv420Mmx", GatherPackedYuv420Mmx, 3, 2, 2, 2, 9, Slots::kNarrow},
    {"Uyvy420Mmx", GatherPackedYuv420Mmx, 3, 2, 2, 2, 10, Slots::kNarrow},
};

class PackedGather : public GatherTest, public ::testing::WithParamInterface<PackedCase> {};

TEST_P(PackedGather, TakesTheBytesInTheirModelsOrder) {
    const PackedCase& c = GetParam();
    UseMcu(c.layout, 8 * c.h, 8 * c.v, kPixelGrey16, c.model);
    // The wide and the narrow kernel for the same model and layout get the same bytes, so a
    // failure in just one of them points at that kernel.
    FillRandom(c.model + c.layout);
    const auto expected = reference::Packed(c.h, c.v, rows_, c.model, c.layoutH);
    EXPECT_EQ(Run(c.kernel, expected.size(), c.slots), expected);
}

INSTANTIATE_TEST_SUITE_P(Kernels, PackedGather, ::testing::ValuesIn(kPackedCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(GatherTest, PackedFourTwoZeroAveragesRowPairsExactly) {
    UseMcu(3, 16, 16, kPixelGrey16, 9);
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t pair = 0; pair < 8; ++pair) {
            uint8_t* p = rows_[y] + 4 * pair;
            p[0] = p[2] = 128;
            // Rows of a pair differ by an odd amount on purpose: the averages 100.5 and 201.5 have
            // a half that an integer mean of bytes would drop.
            p[1] = static_cast<uint8_t>(y % 2 == 0 ? 100 : 101);
            p[3] = static_cast<uint8_t>(y % 2 == 0 ? 200 : 203);
        }
    }
    const auto samples = Run(GatherPackedYuv420, 384, Slots::kWide);
    // Four luma blocks come first, so Cb starts at 256 and Cr at 320. The term 64 is the half
    // step, 128 * 0.5, that must survive the averaging.
    EXPECT_EQ(samples[256], 128 * 100 + 64 - 128 * 128);
    EXPECT_EQ(samples[320], 128 * 201 + 64 - 128 * 128);
}

// The library kernels convert their rows in place first; the expected rows
// come from the bridge directly.
class LibraryGather : public GatherTest {
protected:
    void SetUp() override {
        GatherTest::SetUp();
        SetColourLibraryFileName(nullptr);
    }

    void TearDown() override {
        // The context is closed and destroyed before the library is released, so no open
        // conversion outlives it.
        GatherTest::TearDown();
        ReleaseColourLibrary();
    }
};

TEST_F(LibraryGather, ConvertsRowsInPlaceThenPacksTheirBytes) {
    struct Member {
        GatherKernel kernel;
        uint32_t layout;
        uint32_t h;
        uint32_t v;
    };
    // The conversion has to be open before the rows are converted, both for the direct calls below
    // and inside the kernels.
    ASSERT_EQ(OpenLabEncoding(context_), kResultOk);
    for (const Member& m : {Member{GatherViaLibrary444, 2, 1, 1}, Member{GatherViaLibrary422, 1, 2, 1},
                            Member{GatherViaLibrary420, 3, 2, 2}}) {
        UseMcu(m.layout, 8 * m.h, 8 * m.v, kPixelBgr24);
        FillRandom(m.layout);
        // The expected rows must be built before the kernel runs, because the kernel overwrites
        // its input. Starting from a full copy also makes the later comparison check that bytes
        // outside the MCU stay as they were.
        std::vector<uint8_t> converted(pixels_);
        for (uint32_t y = 0; y < 8 * m.v; ++y) {
            ConvertColourRow(context_, pixels_.data() + y * kStride, converted.data() + y * kStride,
                             static_cast<int32_t>(8 * m.h));
        }
        const auto samples = Run(m.kernel, 64 * (m.h * m.v + 2), Slots::kWide);
        EXPECT_EQ(pixels_, converted) << m.layout;
        // By now the rows hold converted pixels, so the reference just has to pack their bytes;
        // converting again here would give a wrong expectation.
        EXPECT_EQ(samples, reference::Colour(reference::Kind::kLibrary, m.h, m.v, rows_, kPixelBgr24)) << m.layout;
    }
}

class PartialMcu : public GatherTest {
protected:
    // Says where a padded pixel must lie: rows in the buffer follow each other at mcuRowBytes, not
    // at the stride of the test pixels.
    const uint8_t* BufferPixel(uint32_t x, uint32_t y, uint32_t bytes) const {
        return buffer_.data() + y * Kernels(context_).mcuRowBytes + x * bytes;
    }
};

TEST_F(PartialMcu, RepeatsTheLastPixelAndRow) {
    UseMcu(3, 16, 16, kPixelBgr24);
    FillRandom(2);
    // Just the visible rows have pointers and the rest are null. Padding has to set all 16, and it
    // redirects the first three to the buffer as well.
    uint8_t* rows[16] = {rows_[0], rows_[1], rows_[2]};
    ExtendPartialMcu(context_, rows, 5, 3);
    for (uint32_t y = 0; y < 16; ++y) {
        ASSERT_EQ(rows[y], BufferPixel(0, y, 3));
        for (uint32_t x = 0; x < 16; ++x) {
            // Coordinates are clamped to the last visible pixel, here (4, 2), so position (9, 7)
            // must repeat exactly that one.
            const uint8_t* expected = rows_[std::min(y, 2u)] + 3 * std::min(x, 4u);
            ASSERT_TRUE(std::equal(expected, expected + 3, BufferPixel(x, y, 3))) << x << "," << y;
        }
    }
}

TEST_F(PartialMcu, WorksOnRowsAlreadyInTheBuffer) {
    UseMcu(1, 16, 8, kPixelBgr32);
    std::mt19937 random(6);
    for (uint8_t& b : buffer_) b = static_cast<uint8_t>(random());
    // The padding writes over its own source in this case, so the original bytes are saved for the
    // comparison.
    const std::vector<uint8_t> before(buffer_);
    // The rows start where padded rows belong, 64 bytes apart for 16 pixels of 4 bytes, so source
    // and target coincide. Padding must not destroy a pixel before it has been repeated.
    uint8_t* rows[8] = {buffer_.data(), buffer_.data() + 64};
    ExtendPartialMcu(context_, rows, 7, 2);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            const uint8_t* expected = before.data() + 64 * std::min(y, 1u) + 4 * std::min(x, 6u);
            ASSERT_TRUE(std::equal(expected, expected + 4, BufferPixel(x, y, 4))) << x << "," << y;
        }
    }
}

TEST_F(PartialMcu, NothingVisibleBecomesMidGrey) {
    UseMcu(3, 16, 16, kPixelBgr24);
    FillRandom(3);
    for (const auto& [width, height] : {std::pair{0u, 5u}, std::pair{5u, 0u}}) {
        // Refilled for each size, since otherwise the second pass could succeed on the 128s left
        // by the first.
        std::fill(buffer_.begin(), buffer_.end(), 0xEE);
        uint8_t* rows[16] = {rows_[0]};
        ExtendPartialMcu(context_, rows, width, height);
        for (uint32_t y = 0; y < 16; ++y) {
            ASSERT_TRUE(std::all_of(rows[y], rows[y] + 48, [](uint8_t b) { return b == 128; })) << y;
        }
        // Ties the padding value to its purpose: 128 in each byte gives zero samples, so an empty
        // MCU adds no detail to the picture.
        GatherYcc420Plain(context_, rows, context_->sampleArea);
        const auto samples = Samples(384, Slots::kWide);
        EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int32_t s) { return s == 0; }));
    }
}

TEST_F(PartialMcu, TwelveBitRowsRepeatWholePixels) {
    UseMcu(8, 8, 8, kPixelGrey12Packed);
    // Eight pixels of 12 bits take 12 bytes, fewer than the 16 that UseMcu sets for this format.
    Kernels(context_).mcuRowBytes = 12;
    // Three visible pixels 0x123, 0x456, 0x789: the third shares its group
    // with a pixel outside the image.
    const uint8_t row[6] = {0x23, 0x61, 0x45, 0x89, 0xF7, 0xFF};
    std::copy(row, row + 6, rows_[0]);
    uint8_t* rows[8] = {rows_[0]};
    ExtendPartialMcu(context_, rows, 3, 1);
    GatherGrey12(context_, rows, context_->sampleArea);
    const auto samples = Samples(64, Slots::kWide);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            const int32_t value = x == 0 ? 0x123 : (x == 1 ? 0x456 : 0x789);
            ASSERT_EQ(samples[8 * y + x], 8 * value - 16384) << x << "," << y;
        }
    }
    uint8_t* empty[8] = {rows_[0]};
    // With nothing visible the padding must be 12-bit mid grey, 0x800 per pixel, as that is the
    // value whose samples are zero; bytes of 128 would not unpack to it.
    ExtendPartialMcu(context_, empty, 0, 0);
    GatherGrey12(context_, empty, context_->sampleArea);
    const auto grey = Samples(64, Slots::kWide);
    EXPECT_TRUE(std::all_of(grey.begin(), grey.end(), [](int32_t s) { return s == 0; }));
}

TEST_F(PartialMcu, PackedYuvRepeatsPairsWithTheirChroma) {
    UseMcu(1, 16, 8, kPixelGrey16, 9);
    // Three visible pixels: pair 0 whole, pair 1 with its first pixel only.
    const uint8_t row[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    std::copy(row, row + 8, rows_[0]);
    uint8_t* rows[8] = {rows_[0]};
    ExtendPartialMcu(context_, rows, 3, 1);
    // The last visible pixel's luma, 50, replaces the 70 of the hidden pixel beside it, while the
    // pair keeps its chroma, 60 and 80. Further pairs repeat this mended one.
    const uint8_t lastPair[4] = {50, 60, 50, 80};
    for (uint32_t y = 0; y < 8; ++y) {
        ASSERT_TRUE(std::equal(row, row + 4, rows[y])) << y;
        for (uint32_t pair = 1; pair < 8; ++pair) {
            ASSERT_TRUE(std::equal(lastPair, lastPair + 4, rows[y] + 4 * pair)) << pair << "," << y;
        }
    }
}

// Choosing with the vector twins held back, so that the portable members are
// the expected ones.
class GatherSelection : public GatherTest {
protected:
    void TearDown() override {
        // The forced level is not kept in the context, so destroying the context would not undo it
        // and later tests could still see it.
        internal::ClearProcessorOverride();
        GatherTest::TearDown();
    }
};

struct SelectionCase {
    std::string name;
    uint32_t layout;
    uint32_t format;
    uint32_t model;
    uint32_t flags;
    uint32_t level;
    GatherKernel expected;
    // Size of one sample as the kernel writes it; the rows with 2 expect the 16-bit kernels.
    uint32_t slotBytes;
    // True where the kernel writes 32-bit samples but the level calls for 16-bit ones, so
    // AdaptGatheredSlots has to run before the transform.
    bool narrow;
};

// In these rows level 0 takes a 32-bit kernel as it is. From level 1 up a 16-bit kernel is
// expected where one suits the format, and otherwise the 32-bit one with narrowing. With both
// flags set, as in Matrix444, the matrix kernel wins over the library.
const SelectionCase kSelectionCases[] = {
    {"GreyBytesFast", 0, kPixelGrey8, 0, 0, 1, GatherGreyMmx, 2, false},
    {"GreyBytesPlain", 0, kPixelGrey8, 0, 0, 0, GatherGreyPlain, 4, false},
    {"GreyFromColourIsNarrowed", 0, kPixelBgr24, 2, 0, 2, GatherGreyPlain, 4, true},
    {"Grey12", 8, kPixelGrey12Packed, 6, 0, 0, GatherGrey12, 4, false},
    {"Grey12Narrowed", 8, kPixelGrey12Packed, 6, 0, 1, GatherGrey12, 4, true},
    {"Matrix444", 2, kPixelBgr24, 2, kFlagAlternativeOrder | kFlagLab, 0, GatherMatrix444, 4, false},
    {"Library444", 2, kPixelBgr24, 2, kFlagLab, 1, GatherViaLibrary444, 4, true},
    {"Packed444Wide", 2, kPixelGrey16, 9, 0, 0, GatherPackedYuv444, 4, false},
    {"Packed444Narrow", 2, kPixelGrey16, 10, 0, 2, GatherPackedYuv444Mmx, 2, false},
    {"Ycc444Fast32", 2, kPixelBgr32, 3, 0, 1, GatherYcc444Mmx, 2, false},
    {"Ycc444Fast24", 2, kPixelBgr24, 2, 0, 2, GatherYcc444Mmx, 2, false},
    {"Ycc444Plain", 2, kPixelBgr24, 2, 0, 0, GatherYcc444Plain, 4, false},
    {"Ycc444From555Narrowed", 2, kPixelGrey16, 2, 0, 1, GatherYcc444Plain, 4, true},
    {"Matrix420", 3, kPixelBgr24, 2, kFlagAlternativeOrder, 1, GatherMatrix420, 4, true},
    {"Library420", 3, kPixelBgr24, 2, kFlagLab, 0, GatherViaLibrary420, 4, false},
    {"Packed420", 3, kPixelGrey16, 9, 0, 1, GatherPackedYuv420Mmx, 2, false},
    {"Ycc420Fast", 3, kPixelBgr24, 2, 0, 1, GatherYcc420Mmx, 2, false},
    {"Ycc420Plain", 3, kPixelBgr32, 3, 0, 0, GatherYcc420Plain, 4, false},
    {"Matrix422", 1, kPixelBgr24, 2, kFlagAlternativeOrder, 0, GatherMatrix422, 4, false},
    {"Packed422", 1, kPixelGrey16, 10, 0, 0, GatherPackedYuv422, 4, false},
    {"Ycc422Fast", 1, kPixelBgr32, 3, 0, 2, GatherYcc422Mmx, 2, false},
    {"FreeLayoutTakes422", 6, kPixelBgr24, 2, 0, 1, GatherYcc422Plain, 4, true},
    {"FourComponentsTake422", 7, kPixelBgr24, 2, 0, 0, GatherYcc422Plain, 4, false},
};

class GatherSelectionTable : public GatherSelection, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(GatherSelectionTable, ChoosesTheMember) {
    const SelectionCase& c = GetParam();
    // Without this the choice could depend on the processor running the test, and a vector twin
    // could appear in place of the portable kernel in the table.
    internal::ForceProcessorLevel(c.level, false);
    UseMcu(c.layout, 8, 8, c.format, c.model);
    Frame(context_).flags = c.flags;
    Frame(context_).processorLevel = c.level;
    const GatherKernelChoice choice = SelectGatherKernel(context_);
    EXPECT_EQ(choice.gather, c.expected);
    EXPECT_EQ(choice.slotBytes, c.slotBytes);
    EXPECT_EQ(choice.narrowSlots, c.narrow);
}

INSTANTIATE_TEST_SUITE_P(Rows, GatherSelectionTable, ::testing::ValuesIn(kSelectionCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(GatherSelection, LayoutsWithoutSamplingHaveNoKernel) {
    for (const uint32_t layout : {4u, 5u}) {
        UseMcu(layout, 8, 8, kPixelBgr24);
        // A caller therefore has to test the chosen kernel for null before calling it.
        EXPECT_EQ(SelectGatherKernel(context_).gather, nullptr) << layout;
    }
}

#if VORN_COLOUR_ENCODE_SSE2
TEST_F(GatherSelection, VectorTwinsServeTheFastPathWhereTheyRun) {
    if (!ProcessorHasSse2()) {
        GTEST_SKIP() << "no SSE2";
    }
    UseMcu(3, 16, 16, kPixelBgr24);
    // No level is forced here, so the choice follows what the processor really offers.
    Frame(context_).processorLevel = kProcessorMmx;
#if VORN_COLOUR_ENCODE_AVX2
    if (ProcessorHasAvx2()) {
        EXPECT_EQ(SelectGatherKernel(context_).gather, GatherYcc420MmxAvx2);
    }
#endif
    // Comes after the AVX2 check, since from here on the SSE2 twin is expected even on a processor
    // with AVX2.
    internal::DisableAvx2Twins();
    EXPECT_EQ(SelectGatherKernel(context_).gather, GatherYcc420MmxSse2);
    UseMcu(0, 8, 8, kPixelGrey8);
    EXPECT_EQ(SelectGatherKernel(context_).gather, GatherGreyMmxSse2);
}
#endif

#if VORN_COLOUR_ENCODE_AVX2
TEST_F(GatherSelection, Avx2TwinsServeEveryColourLayout) {
    if (!ProcessorHasAvx2()) {
        GTEST_SKIP() << "no AVX2";
    }
    Frame(context_).processorLevel = kProcessorMmxExt;
    const struct {
        uint32_t layout;
        uint32_t width;
        uint32_t height;
        GatherKernel expected;
    } cases[] = {{2, 8, 8, GatherYcc444MmxAvx2}, {1, 16, 8, GatherYcc422MmxAvx2}, {3, 16, 16, GatherYcc420MmxAvx2}};
    for (const auto& c : cases) {
        // Both pixel sizes must lead to the same twin, so a twin has to handle three-byte and
        // four-byte pixels itself.
        for (const uint32_t format : {kPixelBgr24, kPixelBgr32}) {
            UseMcu(c.layout, c.width, c.height, format);
            EXPECT_EQ(SelectGatherKernel(context_).gather, c.expected) << c.layout << "," << format;
        }
    }
    // Grey has no AVX2 twin; the SSE2 one serves it.
    UseMcu(0, 8, 8, kPixelGrey8);
    EXPECT_EQ(SelectGatherKernel(context_).gather, GatherGreyMmxSse2);
}
#endif

// A colour image saved as grey from 24-bit rows at a 16-bit level: the plain
// grey samples, narrowed in place, feed the 16-bit forward DCT.
TEST_F(GatherSelection, NarrowedGreySamplesFeedTheSixteenBitTransform) {
    UseMcu(0, 8, 8, kPixelBgr24);
    Kernels(context_).blocksPerMcu = 1;
    Frame(context_).processorLevel = kProcessorMmx;
    FillRandom(12);
    const GatherKernelChoice choice = SelectGatherKernel(context_);
    ASSERT_TRUE(choice.narrowSlots);
    choice.gather(context_, rows_, context_->sampleArea);
    // The wide samples are copied before the next step, which packs them in place and so
    // overwrites the 32-bit values.
    const auto wide = Samples(64, Slots::kWide);
    AdaptGatheredSlots(context_, choice);
    // Equality with the wide values also shows that narrowing lost nothing, as a sample outside
    // the 16-bit range would change.
    EXPECT_EQ(Samples(64, Slots::kNarrow), wide);

    const uint32_t q[64] = {16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57,
                            69, 56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64,
                            81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    ForwardQuantTable* table = nullptr;
    // The table is allocated here and freed below. No assertion that returns early may be put
    // between the two, or the table would leak.
    ASSERT_EQ(BuildForwardQuantTable(q, kProcessorMmx, &table), kResultOk);
    int16_t direct[64];
    // Narrows the samples a second way, so that the expected coefficients do not rely on
    // AdaptGatheredSlots.
    std::transform(wide.begin(), wide.end(), direct, [](int32_t s) { return static_cast<int16_t>(s); });
    int16_t expected[64];
    ForwardDctMmx(direct, expected, table, false);
    int16_t coefficients[64];
    // The area is still typed as 32-bit but now holds 16-bit samples, so the transform must be
    // chosen for the same level as the kernel; one for wide slots would read two samples as one.
    SelectForwardDct(kProcessorMmx).transform(context_->sampleArea, coefficients, table, false);
    FreeForwardQuantTable(&table);
    EXPECT_TRUE(std::equal(coefficients, coefficients + 64, expected));
}

#if VORN_COLOUR_ENCODE_SSE2
struct TwinCase {
    std::string name;
    GatherKernel portable;
    GatherKernel twin;
    uint32_t layout;
    uint32_t width;
    uint32_t height;
    uint32_t format;
    size_t count;
    // Tells which processor feature the twin needs, and with it which check decides about
    // skipping.
    bool avx2;
};

const TwinCase kTwinCases[] = {
    {"GreyMmx", GatherGreyMmx, GatherGreyMmxSse2, 0, 8, 8, kPixelGrey8, 64, false},
    {"Ycc444Mmx24", GatherYcc444Mmx, GatherYcc444MmxSse2, 2, 8, 8, kPixelBgr24, 192, false},
    {"Ycc444Mmx32", GatherYcc444Mmx, GatherYcc444MmxSse2, 2, 8, 8, kPixelBgr32, 192, false},
    {"Ycc422Mmx24", GatherYcc422Mmx, GatherYcc422MmxSse2, 1, 16, 8, kPixelBgr24, 256, false},
    {"Ycc422Mmx32", GatherYcc422Mmx, GatherYcc422MmxSse2, 1, 16, 8, kPixelBgr32, 256, false},
    {"Ycc420Mmx24", GatherYcc420Mmx, GatherYcc420MmxSse2, 3, 16, 16, kPixelBgr24, 384, false},
    {"Ycc420Mmx32", GatherYcc420Mmx, GatherYcc420MmxSse2, 3, 16, 16, kPixelBgr32, 384, false},
#if VORN_COLOUR_ENCODE_AVX2
    {"Ycc444Mmx24Avx2", GatherYcc444Mmx, GatherYcc444MmxAvx2, 2, 8, 8, kPixelBgr24, 192, true},
    {"Ycc444Mmx32Avx2", GatherYcc444Mmx, GatherYcc444MmxAvx2, 2, 8, 8, kPixelBgr32, 192, true},
    {"Ycc422Mmx24Avx2", GatherYcc422Mmx, GatherYcc422MmxAvx2, 1, 16, 8, kPixelBgr24, 256, true},
    {"Ycc422Mmx32Avx2", GatherYcc422Mmx, GatherYcc422MmxAvx2, 1, 16, 8, kPixelBgr32, 256, true},
    {"Ycc420Mmx24Avx2", GatherYcc420Mmx, GatherYcc420MmxAvx2, 3, 16, 16, kPixelBgr24, 384, true},
    {"Ycc420Mmx32Avx2", GatherYcc420Mmx, GatherYcc420MmxAvx2, 3, 16, 16, kPixelBgr32, 384, true},
#endif
};

class TwinGather : public GatherTest, public ::testing::WithParamInterface<TwinCase> {
protected:
    void SetUp() override {
        GatherTest::SetUp();
        // Skipping in SetUp keeps the test body from running a twin with instructions the
        // processor lacks. TearDown still runs, so the context is released.
        if (GetParam().avx2 ? !ProcessorHasAvx2() : !ProcessorHasSse2()) {
            GTEST_SKIP() << "the processor does not run this twin";
        }
        UseMcu(GetParam().layout, GetParam().width, GetParam().height, GetParam().format);
    }
};

TEST_P(TwinGather, MatchesThePortableKernelBitForBit) {
    const TwinCase& c = GetParam();
    std::mt19937 random(17);
    // Values at both ends and around the middle, where rounding, changes of sign and limits are
    // most likely to separate two implementations.
    static const uint8_t kEdges[] = {0, 1, 127, 128, 129, 254, 255};
    for (int trial = 0; trial < 40; ++trial) {
        for (uint8_t& b : pixels_) {
            // Even trials use arbitrary bytes and odd ones draw from the edge values, so each of
            // the two kinds gets 20 trials.
            b = trial % 2 == 0 ? static_cast<uint8_t>(random()) : kEdges[random() % std::size(kEdges)];
        }
        const auto portable = Run(c.portable, c.count, Slots::kNarrow);
        // Clears the portable kernel's result, because a twin that wrote too little could
        // otherwise pass on the samples left behind.
        std::fill(std::begin(context_->sampleArea), std::end(context_->sampleArea), 0);
        ASSERT_EQ(Run(c.twin, c.count, Slots::kNarrow), portable) << "trial " << trial;
    }
}

// Every MCU row in an allocation of its own, exactly as long as its pixels:
// a twin that reads past a row is caught by the address checks of a
// sanitised build, and must give the same samples anyway.
TEST_P(TwinGather, ReadsNoByteBeyondTheMcuRows) {
    const TwinCase& c = GetParam();
    const uint32_t rowBytes = c.width * c.format;
    std::vector<std::unique_ptr<uint8_t[]>> rows;
    std::mt19937 random(18);
    for (uint32_t y = 0; y < c.height; ++y) {
        rows.push_back(std::make_unique<uint8_t[]>(rowBytes));
        std::generate_n(rows.back().get(), rowBytes, [&] { return static_cast<uint8_t>(random()); });
        std::copy_n(rows.back().get(), rowBytes, rows_[y]);
        // From here on the kernels read the exact-length rows. The allocations stay in `rows`
        // until the test ends, so these pointers are valid for both runs.
        rows_[y] = rows.back().get();
    }
    // The twin goes first, while the area still has the fill from SetUp: a sample it fails to
    // write shows as 0x5A5A and differs from the portable result.
    const auto twin = Run(c.twin, c.count, Slots::kNarrow);
    EXPECT_EQ(Run(c.portable, c.count, Slots::kNarrow), twin);
}

INSTANTIATE_TEST_SUITE_P(Twins, TwinGather, ::testing::ValuesIn(kTwinCases),
                         [](const auto& info) { return info.param.name; });
#endif

}  // namespace
}  // namespace vorn
