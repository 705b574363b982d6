/*
 * Turns the host pixel rows of one MCU into blocks of 64 level-shifted samples, 128 units per
 * 8-bit level: luma blocks first, then Cb, then Cr. The colour kernels share one loop,
 * GatherColour, and differ in the converter they give it, which reads a pixel, yields its luma,
 * accumulates its chroma and finishes the two sums. The converter also fixes the slot width, 32
 * bits or 16, and packed YUV and grey rows have loops of their own. The kernels read a full MCU
 * without bounds checks, so a partial one at the picture edge first goes through ExtendPartialMcu,
 * which completes it in the context's mcuBuffer and points the rows there.
 */
#include "kernels/colour_encode.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "frame/colour_bridge.h"

namespace vorn {
namespace {

// Y, Cb and Cr shares of one channel: x = v - 128 in units of 1/128 of a
// level, computed in double precision and truncated toward zero.
struct ChannelWeights {
    double y;
    double cb;
    double cr;
};

// Truncating each share separately loses up to one unit per channel. For white, v = 255 gives x =
// 16256 and the luma shares 4860, 9542 and 1853, which add up to 16255. The input range is -16384
// to 16256 and no weight exceeds 1 in size, so every share fits int16_t.
constexpr std::array<YccParts, 256> BuildParts(ChannelWeights w) {
    std::array<YccParts, 256> parts{};
    for (int v = 0; v < 256; ++v) {
        const double x = 128.0 * (v - 128);
        parts[v] = {static_cast<int16_t>(w.y * x), static_cast<int16_t>(w.cb * x), static_cast<int16_t>(w.cr * x), 0};
    }
    return parts;
}

// Full-range BT.601 weights; the chroma rows are divided by 2 (1 - weight).
constexpr double kWeightRed = 0.299;
constexpr double kWeightGreen = 0.587;
constexpr double kWeightBlue = 0.114;
// 1.772 is 2 * (1 - 0.114) and 1.402 is 2 * (1 - 0.299). With them each chroma row's weights add
// up to zero, so greys carry no chroma beyond truncation error.
constexpr double kBlueRange = 1.772;
constexpr double kRedRange = 1.402;

// Values of the kernel colour model that mark a two-byte pixel format as packed YUV.
enum YuvModel : uint32_t { kModelYuyv = 9, kModelUyvy = 10 };

// Keeps the low 16 bits, as a 16-bit vector lane does, so that the scalar code wraps where a lane
// would.
inline int16_t Wrap16(int32_t value) { return static_cast<int16_t>(value); }
// The upper half of a signed 16 x 16 bit product. The shift rounds down, not toward zero: High(-1,
// 3735) is -1.
inline int16_t High(int16_t a, int32_t k) { return Wrap16((a * k) >> 16); }

// The encoder sample of an 8-bit value.
inline int32_t Centred(int32_t value) { return 128 * (value - 128); }

struct Bgr {
    int32_t b;
    int32_t g;
    int32_t r;
};

// One pixel of a host row in the pixel format kFormat; a 5-bit channel is
// widened by shifting, without replicating its bits.
template <uint32_t kFormat>
Bgr ReadPixel(const uint8_t* row, uint32_t x) {
    if constexpr (kFormat == kPixelGrey8) {
        return {row[x], row[x], row[x]};
    } else if constexpr (kFormat == kPixelGrey16) {
        // The word is little-endian and its top bit is ignored. A full 5-bit channel becomes 31 <<
        // 3 = 248, so white in this format is not 255.
        const uint32_t word = row[2 * x] | static_cast<uint32_t>(row[2 * x + 1]) << 8;
        return {static_cast<int32_t>((word & 31) << 3), static_cast<int32_t>((word >> 5 & 31) << 3),
                static_cast<int32_t>((word >> 10 & 31) << 3)};
    } else {
        // Here the format value doubles as the number of bytes per pixel. The fourth byte of a
        // 32-bit pixel is skipped but never read.
        const uint8_t* pixel = row + kFormat * x;
        return {pixel[0], pixel[1], pixel[2]};
    }
}

// Runs `body` with the pixel format as a constant: grey, 5-5-5, 32-bit, and
// 24-bit for everything else.
template <typename Body>
void WithTableFormat(uint32_t format, Body body) {
    // The format is tested once per MCU, outside the pixel loops; each case instantiates the body
    // separately.
    switch (format) {
        case kPixelGrey8:
            body(std::integral_constant<uint32_t, kPixelGrey8>{});
            break;
        case kPixelGrey16:
            body(std::integral_constant<uint32_t, kPixelGrey16>{});
            break;
        case kPixelBgr32:
            body(std::integral_constant<uint32_t, kPixelBgr32>{});
            break;
        default:
            body(std::integral_constant<uint32_t, kPixelBgr24>{});
            break;
    }
}

// Only 32-bit pixels are told apart; every other format value is read as three bytes per pixel, so
// grey and 5-5-5 rows must not come this way.
template <typename Body>
void WithMmxFormat(uint32_t format, Body body) {
    if (format == kPixelBgr32) {
        body(std::integral_constant<uint32_t, kPixelBgr32>{});
    } else {
        body(std::integral_constant<uint32_t, kPixelBgr24>{});
    }
}

int32_t TableLuma(const Bgr& p) { return BtoYCbCr[p.b].y + GtoYCbCr[p.g].y + RtoYCbCr[p.r].y; }

struct ChromaSums {
    int32_t cb;
    int32_t cr;
};

// The lookup kernels: each part is shifted by log2 of the pixels that share
// the chroma sample before it is added, so no sum needs more than 16 bits.
template <uint32_t kFormat, int kShift>
struct TableConverter {
    using Slot = int32_t;
    using Pixel = Bgr;
    static Pixel Read(const uint8_t* row, uint32_t x) { return ReadPixel<kFormat>(row, x); }
    static int32_t Luma(const Pixel& p) { return TableLuma(p); }
    static void Add(ChromaSums& sums, const Pixel& p) {
        const YccParts& b = BtoYCbCr[p.b];
        const YccParts& g = GtoYCbCr[p.g];
        const YccParts& r = RtoYCbCr[p.r];
        // Each shift rounds down before the addition, so the order matters for exact results. With
        // kShift 2 a white pixel gives 2032 - 686 - 1347 = -1, and four of them a Cb of -4; adding
        // first and shifting last would give 1.
        sums.cb += (b.cb >> kShift) + (g.cb >> kShift) + (r.cb >> kShift);
        sums.cr += (b.cr >> kShift) + (g.cr >> kShift) + (r.cr >> kShift);
    }
    static int32_t Cb(const ChromaSums& sums) { return sums.cb; }
    static int32_t Cr(const ChromaSums& sums) { return sums.cr; }
};

// Luma and the two colour differences of one pixel in 16-bit lanes.
struct MmxPixel {
    int16_t y;
    int16_t dB;
    int16_t dR;
};

// 0.114, 0.299 and 0.587 in units of 2^-15, applied to 256 * (X - 128).
MmxPixel ConvertMmx(const Bgr& p) {
    const int16_t b16 = Wrap16((p.b - 128) * 256);
    const int16_t g16 = Wrap16((p.g - 128) * 256);
    const int16_t r16 = Wrap16((p.r - 128) * 256);
    // A lane holds 256 * (X - 128) and the factor is in units of 2^-15, so the high half of the
    // product is already in units of 1/128 of a level. The three factors add up to 32766 and each
    // product rounds down: white gives 1852 + 4860 + 9541 = 16253.
    const int16_t y = Wrap16(High(b16, 3735) + High(r16, 9797) + High(g16, 19234));
    // The differences fit a lane even at the extremes. Pure blue has luma -12664, so dB is 16256 +
    // 12664 = 28920.
    return {y, Wrap16(Centred(p.b) - y), Wrap16(Centred(p.r) - y)};
}

// 2^15 * 0.5 / 0.886 and 2^15 * 0.5 / 0.701 over the pixels sharing a
// sample: doubled for one pixel, as they are for two, halved for four.
template <uint32_t kFormat, int32_t kCbFactor, int32_t kCrFactor, int kScale>
struct MmxConverter {
    using Slot = int16_t;
    using Pixel = MmxPixel;
    static Pixel Read(const uint8_t* row, uint32_t x) { return ConvertMmx(ReadPixel<kFormat>(row, x)); }
    static int32_t Luma(const Pixel& p) { return p.y; }
    static void Add(ChromaSums& sums, const Pixel& p) {
        // High halves the factor's nominal weight, which suits two pixels per sample. For one
        // pixel the product is doubled after its rounding, so 4:4:4 chroma is always even: pure
        // blue gives 2 * 8160 = 16320.
        sums.cb = Wrap16(sums.cb + kScale * High(p.dB, kCbFactor));
        sums.cr = Wrap16(sums.cr + kScale * High(p.dR, kCrFactor));
    }
    static int32_t Cb(const ChromaSums& sums) { return Wrap16(sums.cb); }
    static int32_t Cr(const ChromaSums& sums) { return Wrap16(sums.cr); }
};

template <uint32_t kFormat>
using Mmx444 = MmxConverter<kFormat, 18492, 23372, 2>;
template <uint32_t kFormat>
using Mmx422 = MmxConverter<kFormat, 18492, 23372, 1>;
// Both factors are half those of the other two layouts, since four pixels share the sample.
template <uint32_t kFormat>
using Mmx420 = MmxConverter<kFormat, 9246, 11686, 1>;

// Three bytes of a pixel without a channel meaning; the converter that reads them decides what
// they are.
struct ThreeBytes {
    int32_t c0;
    int32_t c1;
    int32_t c2;
};

ThreeBytes ReadThreeBytes(const uint8_t* row, uint32_t x) {
    const uint8_t* pixel = row + 3 * x;
    return {pixel[0], pixel[1], pixel[2]};
}

// The inverse of the decoder's matrix kernel, for `kShare` pixels per chroma
// sample. The luma bias keeps half a level, as the decoder expects.
template <int kShare>
struct MatrixConverter {
    using Slot = int32_t;
    using Pixel = ThreeBytes;
    // Each pixel adds 1024 units per level, so 131072 per pixel stands for 128 levels, and kShift
    // brings that to 16384 for each share: 131072 >> 3, 262144 >> 4, 524288 >> 5.
    static constexpr int32_t kLimit = 131072 * kShare;
    static constexpr int kShift = kShare == 1 ? 3 : (kShare == 2 ? 4 : 5);
    static Pixel Read(const uint8_t* row, uint32_t x) { return ReadThreeBytes(row, x); }
    // The weights add up to 1024 and the bias is 1024 * 128 - 511, so a grey v gives 128 * (v -
    // 128) + 63. For v = 255 that would be 16319; the minimum holds it at 16256, the level-shifted
    // value of 255.
    static int32_t Luma(const Pixel& p) { return std::min((32 * p.c0 + 491 * p.c1 + 501 * p.c2 - 130561) >> 3, 16256); }
    static void Add(ChromaSums& sums, const Pixel& p) {
        // Both sets of weights add up to zero, so a grey pixel leaves the sums unchanged.
        sums.cb += 650 * p.c0 - 359 * p.c1 - 291 * p.c2;
        sums.cr += -215 * p.c0 - 930 * p.c1 + 1145 * p.c2;
    }
    static int32_t Finish(int32_t sum) {
        if (sum < -kLimit) {
            return -16384;
        }
        if (sum > kLimit) {
            return 16384;
        }
        // The bias grows with the share so that it is worth the same after the shift: a zero sum
        // gives 511 >> 3, 1023 >> 4 or 2047 >> 5, each 63.
        return (sum + 512 * kShare - 1) >> kShift;
    }
    static int32_t Cb(const ChromaSums& sums) { return Finish(sums.cb); }
    static int32_t Cr(const ChromaSums& sums) { return Finish(sums.cr); }
};

// Bytes that the colour library has already turned into Y, Cb, Cr; chroma
// is the exact mean of the pixels sharing the sample.
template <int kShare>
struct LibraryConverter {
    using Slot = int32_t;
    using Pixel = ThreeBytes;
    static Pixel Read(const uint8_t* row, uint32_t x) { return ReadThreeBytes(row, x); }
    static int32_t Luma(const Pixel& p) { return Centred(p.c0); }
    static void Add(ChromaSums& sums, const Pixel& p) {
        sums.cb += p.c1;
        sums.cr += p.c2;
    }
    // 128 / kShare is divided first, which is exact only because the shares are 1, 2 and 4. Four
    // bytes 128, 129, 129, 130 add up to 516, and 32 * (516 - 512) = 128 is one level above the
    // centre.
    static int32_t Cb(const ChromaSums& sums) { return 128 / kShare * (sums.cb - 128 * kShare); }
    static int32_t Cr(const ChromaSums& sums) { return 128 / kShare * (sums.cr - 128 * kShare); }
};

// Sample `index` of block `block` of an MCU.
template <typename Slot>
void Put(void* samples, uint32_t block, uint32_t index, int32_t value) {
    // The slot type sets the byte offset as well as the width: block 1 starts at byte 256 with
    // 32-bit slots and at byte 128 with 16-bit slots. It must match what the reader of the samples
    // expects.
    static_cast<Slot*>(samples)[64 * block + index] = static_cast<Slot>(value);
}

// One MCU of kH x kV luma blocks and one block each of Cb and Cr, every
// chroma sample covering kH x kV pixels.
template <typename C, uint32_t kH, uint32_t kV>
void GatherColour(uint8_t* const* rows, void* samples) {
    using Slot = typename C::Slot;
    // Also the index of the Cb block, as chroma follows the luma blocks; Cr comes right after it.
    constexpr uint32_t kLumaBlocks = kH * kV;
    for (uint32_t cy = 0; cy < 8; ++cy) {
        for (uint32_t cx = 0; cx < 8; ++cx) {
            // The walk goes by chroma sample, so each pixel is read and converted once, for its
            // luma and for its share of the sums.
            ChromaSums sums{0, 0};
            for (uint32_t dy = 0; dy < kV; ++dy) {
                const uint32_t y = kV * cy + dy;
                for (uint32_t dx = 0; dx < kH; ++dx) {
                    const uint32_t x = kH * cx + dx;
                    const typename C::Pixel pixel = C::Read(rows[y], x);
                    // Luma blocks are numbered row by row. In a 2 x 2 layout, pixel (11, 4) goes
                    // to block 1, index 8 * 4 + 3 = 35.
                    Put<Slot>(samples, (y / 8) * kH + x / 8, 8 * (y % 8) + x % 8, C::Luma(pixel));
                    C::Add(sums, pixel);
                }
            }
            Put<Slot>(samples, kLumaBlocks, 8 * cy + cx, C::Cb(sums));
            Put<Slot>(samples, kLumaBlocks + 1, 8 * cy + cx, C::Cr(sums));
        }
    }
}

// Overwrites the caller's pixels, so the rows must be writable and hold three bytes per pixel when
// gathered. It must run exactly once before GatherColour: a second pass would convert bytes that
// are already converted.
void ConvertRowsInPlace(CodecContext* context, uint8_t* const* rows, uint32_t width, uint32_t height) {
    for (uint32_t y = 0; y < height; ++y) {
        ConvertColourRow(context, rows[y], rows[y], static_cast<int32_t>(width));
    }
}

// Byte positions within one pixel pair of packed YUV.
struct YuvOrder {
    uint32_t y0;
    uint32_t u;
    uint32_t y1;
    uint32_t v;
};

// Any model other than kModelUyvy, not just kModelYuyv, gets the order that starts with luma.
YuvOrder OrderOf(const CodecContext* context) {
    if (context->state.kernel.kernelColourModel == kModelUyvy) {
        return {1, 0, 3, 2};
    }
    return {0, 1, 2, 3};
}

// Packed YUV with every pair's chroma spread over kH / 2 chroma samples
// horizontally (kH 1: both pixels of the pair, 2: one sample per pair).
template <typename Slot, uint32_t kH>
void PackedRows(const YuvOrder& order, uint8_t* const* rows, void* samples, uint32_t height, bool averageRows) {
    // An MCU is 8 * kH pixels wide, two pixels to a pair.
    constexpr uint32_t kPairs = 4 * kH;
    // Luma blocks in the MCU, and so the index of the Cb block. Averaging rows doubles them, and
    // then `height` must be 16, since each chroma row takes two pixel rows.
    const uint32_t lumaBlocks = kH * (averageRows ? 2 : 1);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t p = 0; p < kPairs; ++p) {
            const uint8_t* pair = rows[y] + 4 * p;
            const uint32_t x = 2 * p;
            const uint32_t block = (y / 8) * kH + x / 8;
            Put<Slot>(samples, block, 8 * (y % 8) + x % 8, Centred(pair[order.y0]));
            // x is even, so the pair's second pixel stays in the same block and row.
            Put<Slot>(samples, block, 8 * (y % 8) + x % 8 + 1, Centred(pair[order.y1]));
        }
    }
    for (uint32_t cy = 0; cy < 8; ++cy) {
        for (uint32_t p = 0; p < kPairs; ++p) {
            int32_t cb = 0;
            int32_t cr = 0;
            if (averageRows) {
                const uint8_t* top = rows[2 * cy] + 4 * p;
                const uint8_t* bottom = rows[2 * cy + 1] + 4 * p;
                // Half of 128 times each row's offset, which keeps the mean exact: 130 above 131
                // gives 64 * 5 = 320, or 2.5 levels.
                cb = 64 * (top[order.u] + bottom[order.u] - 256);
                cr = 64 * (top[order.v] + bottom[order.v] - 256);
            } else {
                const uint8_t* pair = rows[cy] + 4 * p;
                cb = Centred(pair[order.u]);
                cr = Centred(pair[order.v]);
            }
            // With kH 1 this runs twice and stores the pair's chroma at 2p and 2p + 1; with kH 2
            // it runs once and stores it at p.
            for (uint32_t i = 0; i < 2 / kH; ++i) {
                const uint32_t cx = p * (2 / kH) + i;
                Put<Slot>(samples, lumaBlocks, 8 * cy + cx, cb);
                Put<Slot>(samples, lumaBlocks + 1, 8 * cy + cx, cr);
            }
        }
    }
}

// 12-bit pixel x of a packed row: pairs of pixels share three bytes, the
// first in the low 12 bits of the little-endian group.
uint32_t Read12(const uint8_t* row, uint32_t x) {
    const uint8_t* group = row + 3 * (x / 2);
    if (x % 2 == 0) {
        return group[0] | static_cast<uint32_t>(group[1] & 0x0F) << 8;
    }
    return (group[1] | static_cast<uint32_t>(group[2]) << 8) >> 4;
}

// Rewrites only its own half of the shared middle byte, so either pixel of a group can be written
// without disturbing the other.
void Write12(uint8_t* row, uint32_t x, uint32_t value) {
    uint8_t* group = row + 3 * (x / 2);
    if (x % 2 == 0) {
        group[0] = static_cast<uint8_t>(value);
        group[1] = static_cast<uint8_t>((group[1] & 0xF0) | (value >> 8 & 0x0F));
    } else {
        group[1] = static_cast<uint8_t>((group[1] & 0x0F) | (value << 4 & 0xF0));
        group[2] = static_cast<uint8_t>(value >> 4);
    }
}

// Both values are the centre of their range and give a sample of zero: 8 * 2048 - 16384 and 128 *
// (128 - 128).
constexpr uint32_t kMidGrey12 = 2048;
constexpr uint8_t kMidGreyByte = 128;

// The units that ExtendPartialMcu copies and repeats: 12-bit pixels, pixel
// pairs of packed YUV (which share their chroma), or whole pixels.
enum class McuUnit { kTwelveBit, kYuvPair, kPixel };

McuUnit UnitOf(const CodecContext* context) {
    const KernelGeometry& geometry = context->state.kernel;
    if (geometry.pixelFormat == kPixelGrey12Packed) {
        return McuUnit::kTwelveBit;
    }
    // Packed YUV and 5-5-5 pixels share one pixel format value, so the colour model has to tell
    // them apart.
    const bool packedYuv = geometry.kernelColourModel == kModelYuyv || geometry.kernelColourModel == kModelUyvy;
    return geometry.pixelFormat == kPixelGrey16 && packedYuv ? McuUnit::kYuvPair : McuUnit::kPixel;
}

// Needs a width of at least 1 for the pixel it repeats. Source and destination may be the same
// row, as each pixel is read before it is written back to its place.
void ExtendTwelveBitRow(uint8_t* destination, const uint8_t* source, uint32_t width, uint32_t mcuWidth) {
    for (uint32_t x = 0; x < width; ++x) {
        Write12(destination, x, Read12(source, x));
    }
    const uint32_t last = Read12(destination, width - 1);
    for (uint32_t x = width; x < mcuWidth; ++x) {
        Write12(destination, x, last);
    }
}

// Copies `units` units of `unitBytes` and repeats the last up to `mcuUnits`.
void ExtendUnits(uint8_t* destination, const uint8_t* source, uint32_t units, uint32_t unitBytes,
                 uint32_t mcuUnits) {
    // Source and destination may be the same memory: ExtendRow passes one row as both, and an
    // empty MCU starts out in the buffer. `units` must be at least 1, or there is no last unit to
    // repeat.
    std::memmove(destination, source, static_cast<size_t>(units) * unitBytes);
    const uint8_t* last = destination + static_cast<size_t>(units - 1) * unitBytes;
    for (uint32_t u = units; u < mcuUnits; ++u) {
        std::memcpy(destination + static_cast<size_t>(u) * unitBytes, last, unitBytes);
    }
}

void ExtendRow(McuUnit unit, uint32_t pixelBytes, uint8_t* destination, const uint8_t* source, uint32_t width,
               uint32_t mcuWidth, const YuvOrder& order) {
    switch (unit) {
        case McuUnit::kTwelveBit:
            ExtendTwelveBitRow(destination, source, width, mcuWidth);
            break;
        case McuUnit::kYuvPair: {
            // An odd width rounds up, so the source must hold the whole last pair, including its
            // second chroma byte.
            const uint32_t pairs = (width + 1) / 2;
            std::memmove(destination, source, static_cast<size_t>(pairs) * 4);
            if (width % 2 != 0) {
                // The pair's second pixel lies outside: it repeats the first.
                uint8_t* pair = destination + static_cast<size_t>(pairs - 1) * 4;
                // Must come before the repetition, so that the copies inherit it. With width 5 the
                // third pair gets pixel 4's luma twice and then fills the rest of the row. With an
                // even width the copies repeat both lumas of the last pair in turn.
                pair[order.y1] = pair[order.y0];
            }
            ExtendUnits(destination, destination, pairs, 4, (mcuWidth + 1) / 2);
            break;
        }
        case McuUnit::kPixel:
            ExtendUnits(destination, source, width, pixelBytes, mcuWidth);
            break;
    }
}

// Bytes of one buffer row's mcuWidth pixels.
uint32_t McuRowBytesOf(McuUnit unit, uint32_t pixelBytes, uint32_t mcuWidth) {
    switch (unit) {
        case McuUnit::kTwelveBit:
            return 3 * ((mcuWidth + 1) / 2);
        case McuUnit::kYuvPair:
            return 4 * ((mcuWidth + 1) / 2);
        case McuUnit::kPixel:
            break;
    }
    return pixelBytes * mcuWidth;
}

void WriteMidGrey(McuUnit unit, uint32_t pixelBytes, uint8_t* row) {
    // Fills a whole unit, both pixels of a 12-bit group included, so that no byte of the shared
    // group is left unset.
    if (unit == McuUnit::kTwelveBit) {
        Write12(row, 0, kMidGrey12);
        Write12(row, 1, kMidGrey12);
        return;
    }
    std::memset(row, kMidGreyByte, unit == McuUnit::kYuvPair ? 4 : pixelBytes);
}

}  // namespace

// The initialisers are constant expressions, so the tables are ready before any dynamic
// initialisation runs.
const std::array<YccParts, 256> RtoYCbCr =
    BuildParts({kWeightRed, -(kWeightRed / kBlueRange), 0.5});
const std::array<YccParts, 256> GtoYCbCr =
    BuildParts({kWeightGreen, -(kWeightGreen / kBlueRange), -(kWeightGreen / kRedRange)});
const std::array<YccParts, 256> BtoYCbCr =
    BuildParts({kWeightBlue, 0.5, -(kWeightBlue / kRedRange)});

void GatherGreyPlain(CodecContext* context, uint8_t* const* rows, void* samples) {
    WithTableFormat(Kernels(context).pixelFormat, [&](auto format) {
        for (uint32_t y = 0; y < 8; ++y) {
            for (uint32_t x = 0; x < 8; ++x) {
                const Bgr p = ReadPixel<decltype(format)::value>(rows[y], x);
                // A grey byte is its own luma. The tables would give 16255 for 255 because of
                // their truncation, where Centred gives 16256.
                const int32_t value = decltype(format)::value == kPixelGrey8 ? Centred(p.g) : TableLuma(p);
                Put<int32_t>(samples, 0, 8 * y + x, value);
            }
        }
    });
}

// Reads one byte per pixel whatever the context says, and arrives at the same values as Centred:
// 200 becomes 72 * 256 = 18432, halved to 9216 = 128 * 72.
void GatherGreyMmx(CodecContext* /*context*/, uint8_t* const* rows, void* samples) {
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            // The byte v - 128 in the high half of a lane, shifted right once.
            const int16_t high = Wrap16(static_cast<int8_t>(rows[y][x] ^ 0x80) * 256);
            Put<int16_t>(samples, 0, 8 * y + x, high >> 1);
        }
    }
}

void GatherGrey12(CodecContext* /*context*/, uint8_t* const* rows, void* samples) {
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            // A 12-bit step is a sixteenth of an 8-bit level, hence 8 units of 1/128. The samples
            // run from -16384 to 16376.
            Put<int32_t>(samples, 0, 8 * y + x, 8 * static_cast<int32_t>(Read12(rows[y], x)) - 16384);
        }
    }
}

// In this family the converter's shift must be log2 of the layout's pixels per chroma sample: 0
// for 1 x 1, 1 for 2 x 1 and 2 for 2 x 2.
void GatherYcc444Plain(CodecContext* context, uint8_t* const* rows, void* samples) {
    WithTableFormat(Kernels(context).pixelFormat,
                    [&](auto format) { GatherColour<TableConverter<decltype(format)::value, 0>, 1, 1>(rows, samples); });
}

void GatherYcc422Plain(CodecContext* context, uint8_t* const* rows, void* samples) {
    WithTableFormat(Kernels(context).pixelFormat,
                    [&](auto format) { GatherColour<TableConverter<decltype(format)::value, 1>, 2, 1>(rows, samples); });
}

void GatherYcc420Plain(CodecContext* context, uint8_t* const* rows, void* samples) {
    WithTableFormat(Kernels(context).pixelFormat,
                    [&](auto format) { GatherColour<TableConverter<decltype(format)::value, 2>, 2, 2>(rows, samples); });
}

void GatherYcc444Mmx(CodecContext* context, uint8_t* const* rows, void* samples) {
    WithMmxFormat(Kernels(context).pixelFormat,
                  [&](auto format) { GatherColour<Mmx444<decltype(format)::value>, 1, 1>(rows, samples); });
}

void GatherYcc422Mmx(CodecContext* context, uint8_t* const* rows, void* samples) {
    WithMmxFormat(Kernels(context).pixelFormat,
                  [&](auto format) { GatherColour<Mmx422<decltype(format)::value>, 2, 1>(rows, samples); });
}

void GatherYcc420Mmx(CodecContext* context, uint8_t* const* rows, void* samples) {
    WithMmxFormat(Kernels(context).pixelFormat,
                  [&](auto format) { GatherColour<Mmx420<decltype(format)::value>, 2, 2>(rows, samples); });
}

// The converter's share must equal the product of the two layout numbers, because its limit, bias
// and shift all depend on it.
void GatherMatrix444(CodecContext* /*context*/, uint8_t* const* rows, void* samples) {
    GatherColour<MatrixConverter<1>, 1, 1>(rows, samples);
}

void GatherMatrix422(CodecContext* /*context*/, uint8_t* const* rows, void* samples) {
    GatherColour<MatrixConverter<2>, 2, 1>(rows, samples);
}

void GatherMatrix420(CodecContext* /*context*/, uint8_t* const* rows, void* samples) {
    GatherColour<MatrixConverter<4>, 2, 2>(rows, samples);
}

void GatherViaLibrary444(CodecContext* context, uint8_t* const* rows, void* samples) {
    // The size converted must cover the whole MCU that GatherColour then reads, 8 * kH by 8 * kV
    // pixels.
    ConvertRowsInPlace(context, rows, 8, 8);
    GatherColour<LibraryConverter<1>, 1, 1>(rows, samples);
}

void GatherViaLibrary422(CodecContext* context, uint8_t* const* rows, void* samples) {
    ConvertRowsInPlace(context, rows, 16, 8);
    GatherColour<LibraryConverter<2>, 2, 1>(rows, samples);
}

void GatherViaLibrary420(CodecContext* context, uint8_t* const* rows, void* samples) {
    ConvertRowsInPlace(context, rows, 16, 16);
    GatherColour<LibraryConverter<4>, 2, 2>(rows, samples);
}

// The source has one chroma pair for two pixels, so each value is stored in two neighbouring
// samples.
void GatherPackedYuv444(CodecContext* context, uint8_t* const* rows, void* samples) {
    PackedRows<int32_t, 1>(OrderOf(context), rows, samples, 8, false);
}

void GatherPackedYuv422(CodecContext* context, uint8_t* const* rows, void* samples) {
    PackedRows<int32_t, 2>(OrderOf(context), rows, samples, 8, false);
}

void GatherPackedYuv420(CodecContext* context, uint8_t* const* rows, void* samples) {
    PackedRows<int32_t, 2>(OrderOf(context), rows, samples, 16, true);
}

// The three 16-bit forms compute the same values as the 32-bit ones; only the slot width differs.
void GatherPackedYuv444Mmx(CodecContext* context, uint8_t* const* rows, void* samples) {
    PackedRows<int16_t, 1>(OrderOf(context), rows, samples, 8, false);
}

void GatherPackedYuv422Mmx(CodecContext* context, uint8_t* const* rows, void* samples) {
    PackedRows<int16_t, 2>(OrderOf(context), rows, samples, 8, false);
}

void GatherPackedYuv420Mmx(CodecContext* context, uint8_t* const* rows, void* samples) {
    PackedRows<int16_t, 2>(OrderOf(context), rows, samples, 16, true);
}

// On entry `rows` holds the visible host rows; on return it holds mcuHeight pointers into the
// buffer, so the array needs room for that many even when `height` is smaller.
void ExtendPartialMcu(CodecContext* context, uint8_t** rows, uint32_t width, uint32_t height) {
    const KernelGeometry& geometry = Kernels(context);
    const uint32_t mcuWidth = geometry.mcuWidth;
    const uint32_t mcuHeight = geometry.mcuHeight;
    const uint32_t stride = geometry.mcuRowBytes;
    const McuUnit unit = UnitOf(context);
    // A format value of zero still counts as one byte per pixel, which keeps the unit size above
    // zero.
    const uint32_t pixelBytes = std::max<uint32_t>(geometry.pixelFormat, 1);
    const YuvOrder order = OrderOf(context);
    uint8_t* buffer = context->mcuBuffer;
    width = std::min(width, mcuWidth);
    height = std::min(height, mcuHeight);
    // With nothing visible, one unit is written at the start of the buffer and treated as a
    // visible 1 x 1 area. The ordinary steps below then spread it over the MCU, and their need for
    // at least one row and one pixel is met.
    if (width == 0 || height == 0) {
        WriteMidGrey(unit, pixelBytes, buffer);
        width = 1;
        height = 1;
        rows[0] = buffer;
    }
    for (uint32_t y = 0; y < height; ++y) {
        ExtendRow(unit, pixelBytes, buffer + static_cast<size_t>(y) * stride, rows[y], width, mcuWidth, order);
    }
    const uint32_t rowBytes = McuRowBytesOf(unit, pixelBytes, mcuWidth);
    for (uint32_t y = height; y < mcuHeight; ++y) {
        // Each row copies the one above, already complete, so the last visible row runs down to
        // the bottom. Only the pixel bytes are copied, not the rest of the stride.
        std::memcpy(buffer + static_cast<size_t>(y) * stride, buffer + static_cast<size_t>(y - 1) * stride, rowBytes);
    }
    // The pointers change only now, because the loops above still needed the host rows as their
    // source.
    for (uint32_t y = 0; y < mcuHeight; ++y) {
        rows[y] = buffer + static_cast<size_t>(y) * stride;
    }
}

}  // namespace vorn
