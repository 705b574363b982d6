/*
 * Turns the signed 16-bit samples in a codec context's sample area into the pixel rows of one MCU.
 * Samples are loaded from 32-bit or 16-bit slots, shifted back to unsigned, combined by table or
 * lane arithmetic, and stored as grey or as three bytes with blue first. The fixed 4:4:4, 4:2:2
 * and 4:2:0 layouts go through DecodeStandard; kernels for free sampling factors go through
 * ForEachPixel, which derives each sample's address from the frame's factors. Two kernels store
 * raw component bytes and leave the colour conversion to ConvertColourRow. CopyMcuRegion
 * separately cuts a rectangle out of the context's MCU buffer.
 */
#include "kernels/colour_decode.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "frame/colour_bridge.h"

namespace vorn {
namespace {

constexpr uint32_t kBlockSamples = 64;
constexpr uint32_t kAreaBlocks = kSampleAreaSamples / kBlockSamples;
// The largest MCU side that sampling factors of 1 to 4 produce.
constexpr uint32_t kMaxMcuSide = 32;
// Luma and chroma terms are in 64ths of an 8-bit level; 16384 is level 256.
constexpr int32_t kScaledLevels = 16384;
// Shifting by 6 divides by the 64 units of one level.
constexpr int32_t kScaleShift = 6;
// The matrix kernel clamps its inputs to the largest scaled level, 255 * 64.
constexpr int32_t kMatrixInputLimit = 16320;
// A sample whose high byte is 255: the fourth ink of a three-component pixel.
constexpr int16_t kFullInkSample = 32767;
// Also sizes the arrays in ForEachPixel, whose component count must not exceed it.
constexpr uint32_t kLibraryComponents = 4;

// The tables are built by the compiler: its double arithmetic rounds every
// step to double, where a 32-bit x87 build computing them at run time could
// carry extra precision and truncate a few entries differently.
constexpr int32_t Truncate(double value) { return static_cast<int32_t>(value); }

// Undoes the wrap of ChromaIndex: indices from 512 stand for negative chroma, and the last index
// means -1.
constexpr int32_t ChromaOffset(int index) { return index < 512 ? index : index - kChromaTableSize; }

// For Cb, `first` is the blue term and `second` the green one.
constexpr std::array<ChromaTerms, kChromaTableSize> BuildCbTerms() {
    std::array<ChromaTerms, kChromaTableSize> table{};
    for (int i = 0; i < kChromaTableSize; ++i) {
        // One index step covers 64 sample units. LumaTerm divides samples by 4, so the same step
        // is 16 on its scale.
        const double step = 16.0 * ChromaOffset(i);
        // The 32 is half a level, there to round the later shift by 6. For a Cb sample of 6400 the
        // index is 100, the step 1600, and 2835.2 + 32 is cut to 2867.
        table[i].first = static_cast<int16_t>(Truncate(1.772 * step + 32));
        // Green adds a term from each table, so each carries 16 and the two together make the half
        // level.
        table[i].second = static_cast<int16_t>(Truncate(-(0.114 * 1.772 / 0.587) * step + 16));
    }
    return table;
}

// For Cr the order is the reverse of the Cb table: `first` is the green term and `second` the red
// one.
constexpr std::array<ChromaTerms, kChromaTableSize> BuildCrTerms() {
    std::array<ChromaTerms, kChromaTableSize> table{};
    for (int i = 0; i < kChromaTableSize; ++i) {
        const double step = 16.0 * ChromaOffset(i);
        table[i].first = static_cast<int16_t>(Truncate(-(0.299 * 1.402 / 0.587) * step + 16));
        table[i].second = static_cast<int16_t>(Truncate(1.402 * step + 32));
    }
    return table;
}

// Sample `index` of the area read as 32-bit slots; only the low 16 bits count.
int16_t Sample32(const CodecContext* context, uint32_t index) {
    return static_cast<int16_t>(context->sampleArea[index]);
}

// Sample `index` of the area read as 16-bit slots. The 16-bit kernels write
// the area through a different element type, so it is read as bytes.
int16_t Sample16(const CodecContext* context, uint32_t index) {
    int16_t sample = 0;
    std::memcpy(&sample, reinterpret_cast<const unsigned char*>(context->sampleArea) + 2 * index, sizeof sample);
    return sample;
}

// A slot size of 2 selects the 16-bit layout; any other value reads 32-bit slots.
int16_t LoadSample(const CodecContext* context, uint32_t slotBytes, uint32_t index) {
    return slotBytes == 2 ? Sample16(context, index) : Sample32(context, index);
}

// ((s + 32768) mod 65536) >> 2: 0 to 16383, 64 units per level.
int32_t LumaTerm(int16_t sample) { return static_cast<int32_t>(static_cast<uint16_t>(sample) ^ 0x8000u) >> 2; }

// The high byte of the level-shifted sample.
uint8_t HighByte(int16_t sample) { return static_cast<uint8_t>((static_cast<uint16_t>(sample) ^ 0x8000u) >> 8); }

// The shift drops the low six bits, so 64 neighbouring samples share an entry. The mask wraps
// negative values to the table's upper end: -64 becomes -1 and then the last index.
uint32_t ChromaIndex(int16_t sample) { return static_cast<uint32_t>(sample >> 6) & (kChromaTableSize - 1); }

// Cuts off the fraction, so callers that want rounding add 32 beforehand. The largest unclipped
// value, 16383, already gives 255.
uint8_t ClipScaled(int32_t value) {
    if (value < 0) {
        return 0;
    }
    if (value >= kScaledLevels) {
        return 255;
    }
    return static_cast<uint8_t>(value >> kScaleShift);
}

// Unclipped sums in 64ths of a level, which may be negative or beyond 255 levels.
struct ScaledBgr {
    int32_t blue;
    int32_t green;
    int32_t red;
};

// The rounding half level is already contained in the table terms, so callers must not add it
// again. With all three samples 0 the level is 8192 and each sum is 8192 + 32 = 8224, which clips
// to 128.
ScaledBgr TableSums(int16_t luma, int16_t cb, int16_t cr) {
    const int32_t level = LumaTerm(luma);
    const ChromaTerms& blueTerms = kCbTerms[ChromaIndex(cb)];
    const ChromaTerms& redTerms = kCrTerms[ChromaIndex(cr)];
    return {level + blueTerms.first, level + blueTerms.second + redTerms.first, level + redTerms.second};
}

void WritePlainPixel(uint8_t* pixel, int16_t luma, int16_t cb, int16_t cr) {
    const ScaledBgr sums = TableSums(luma, cb, cr);
    pixel[0] = ClipScaled(sums.blue);
    pixel[1] = ClipScaled(sums.green);
    pixel[2] = ClipScaled(sums.red);
}

// 16-bit lane arithmetic: every sum wraps to 16 bits, H is the high half of
// the signed product.
int16_t Lane(int32_t value) { return static_cast<int16_t>(value); }
// The factors are fractions of 65536 on the luma term's quarter scale: 29028 / 65536 * 4 is about
// 1.772, the blue factor of the tables. The shift rounds down, for negative products too.
int16_t HighProduct(int16_t a, int16_t k) { return Lane((static_cast<int32_t>(a) * k) >> 16); }
uint8_t SaturateByte(int16_t value) { return static_cast<uint8_t>(std::clamp<int16_t>(value, 0, 255)); }

// Uses the full chroma sample, where WritePlainPixel looks up a table by its upper ten bits. For
// luma 0, Cb 6400 and Cr 0, blue is 8192 + 2834 + 32 = 11058, shifted to 172, and green is 8192 -
// 550 + 32 = 7674, shifted to 119.
void WriteMmxPixel(uint8_t* pixel, int16_t luma, int16_t cb, int16_t cr) {
    const int16_t level = Lane(LumaTerm(luma));
    // The largest blue sum, 16383 + 14513 + 32 = 30928, still fits a signed lane, so the wrap does
    // not occur here.
    const int16_t blue = Lane(Lane(Lane(level + HighProduct(cb, 29028)) + 32) >> 6);
    const int16_t greenTerm = Lane(HighProduct(cb, 5638) + HighProduct(cr, 11700));
    const int16_t green = Lane(Lane(Lane(level - greenTerm) + 32) >> 6);
    const int16_t red = Lane(Lane(Lane(level + HighProduct(cr, 22890)) + 32) >> 6);
    pixel[0] = SaturateByte(blue);
    pixel[1] = SaturateByte(green);
    pixel[2] = SaturateByte(red);
}

// The samples behind one pixel row of a standard-layout MCU, chroma already
// replicated to the luma width.
struct StandardRow {
    // In a 4:4:4 row just the first 8 entries of each array are filled; DecodeStandard reads no
    // further than StandardWidth.
    int16_t luma[16];
    int16_t cb[16];
    int16_t cr[16];
};

enum class Subsampling { k444, k422, k420 };

// Writes 8 * repeat samples to `out`. A repeat of 2 stretches one chroma row over 16 pixels by
// plain duplication, without interpolation.
void ReadBlockRow(const CodecContext* context, uint32_t slotBytes, uint32_t block, uint32_t row, int16_t* out,
                  uint32_t repeat) {
    const uint32_t first = block * kBlockSamples + row * 8;
    for (uint32_t column = 0; column < 8; ++column) {
        const int16_t sample = LoadSample(context, slotBytes, first + column);
        for (uint32_t copy = 0; copy < repeat; ++copy) {
            out[column * repeat + copy] = sample;
        }
    }
}

uint32_t StandardWidth(Subsampling kind) { return kind == Subsampling::k444 ? 8 : 16; }
uint32_t StandardHeight(Subsampling kind) { return kind == Subsampling::k420 ? 16 : 8; }

// The block numbers follow the order in the sample area: the luma blocks first, then one Cb and
// one Cr block.
void ReadStandardRow(const CodecContext* context, uint32_t slotBytes, Subsampling kind, uint32_t y,
                     StandardRow& row) {
    switch (kind) {
        case Subsampling::k444:
            ReadBlockRow(context, slotBytes, 0, y, row.luma, 1);
            ReadBlockRow(context, slotBytes, 1, y, row.cb, 1);
            ReadBlockRow(context, slotBytes, 2, y, row.cr, 1);
            break;
        case Subsampling::k422:
            ReadBlockRow(context, slotBytes, 0, y, row.luma, 1);
            ReadBlockRow(context, slotBytes, 1, y, row.luma + 8, 1);
            ReadBlockRow(context, slotBytes, 2, y, row.cb, 2);
            ReadBlockRow(context, slotBytes, 3, y, row.cr, 2);
            break;
        case Subsampling::k420:
            // Two luma blocks lie side by side, two more below them, and each chroma row serves
            // two pixel rows. For y = 10 luma comes from row 2 of blocks 2 and 3, chroma from row
            // 5 of blocks 4 and 5.
            ReadBlockRow(context, slotBytes, 2 * (y / 8), y % 8, row.luma, 1);
            ReadBlockRow(context, slotBytes, 2 * (y / 8) + 1, y % 8, row.luma + 8, 1);
            ReadBlockRow(context, slotBytes, 4, y / 2, row.cb, 2);
            ReadBlockRow(context, slotBytes, 5, y / 2, row.cr, 2);
            break;
    }
}

using PixelWriter = void (*)(uint8_t* pixel, int16_t luma, int16_t cb, int16_t cr);

// The layout comes from `kind` alone; the context's sampling factors and MCU size are not
// consulted. `rows` must supply 8 or 16 pointers, each with room for 3 * width bytes.
void DecodeStandard(CodecContext* context, uint8_t* const* rows, Subsampling kind, uint32_t slotBytes,
                    PixelWriter write) {
    const uint32_t width = StandardWidth(kind);
    StandardRow samples;
    for (uint32_t y = 0; y < StandardHeight(kind); ++y) {
        ReadStandardRow(context, slotBytes, kind, y, samples);
        uint8_t* pixel = rows[y];
        for (uint32_t x = 0; x < width; ++x, pixel += 3) {
            write(pixel, samples.luma[x], samples.cb[x], samples.cr[x]);
        }
    }
}

// Where each pixel of the MCU finds its sample of one component, for any
// sampling factors: the sample index is rowPart[y] + columnPart[x].
struct ComponentAddressing {
    // Includes the offset of the component's first block, so the two parts add up to an index into
    // the whole area.
    uint32_t rowPart[kMaxMcuSide];
    uint32_t columnPart[kMaxMcuSide];
};

// The MCU's size as the kernels walk it.
struct McuSize {
    uint32_t width;
    uint32_t height;
};

// The limit keeps x and y inside the arrays of ComponentAddressing, whatever size the geometry
// holds.
McuSize KernelMcuSize(const CodecContext* context) {
    const KernelGeometry& geometry = context->state.kernel;
    return {std::min(geometry.mcuWidth, kMaxMcuSide), std::min(geometry.mcuHeight, kMaxMcuSide)};
}

// Raising 0 to 1 keeps FillAxis from dividing by zero.
uint32_t Factor(uint32_t value) { return std::clamp<uint32_t>(value, 1, 4); }

// Replication factor of one axis: MCU side / (8 * factor), at least 1. The
// sample coordinate is kept inside the component's blocks.
void FillAxis(uint32_t* part, uint32_t side, uint32_t factor, uint32_t blockStride, uint32_t sampleStride) {
    // With a side of 16, factor 1 gives a replication of 2, so position 11 uses sample 5. Factor 2
    // gives 1, so position 11 is sample 3 of the second block, and as a column it becomes 64 + 3 =
    // 67.
    const uint32_t replication = std::max<uint32_t>(side / (8 * factor), 1);
    for (uint32_t position = 0; position < side; ++position) {
        // Where the side is not covered evenly, the last sample repeats: side 24 with factor 2 has
        // 16 samples, and positions 16 to 23 all use sample 15.
        const uint32_t sample = std::min(position / replication, 8 * factor - 1);
        part[position] = (sample / 8) * blockStride + (sample % 8) * sampleStride;
    }
}

// Fills the addressing of the first `count` components. False when the
// factors ask for more blocks than the sample area holds.
bool AddressComponents(const CodecContext* context, uint32_t count, ComponentAddressing* components) {
    const FrameFields& frame = context->state.frame;
    const McuSize size = KernelMcuSize(context);
    uint32_t firstBlock = 0;
    for (uint32_t c = 0; c < count; ++c) {
        const uint32_t h = Factor(frame.hSampling[c]);
        const uint32_t v = Factor(frame.vSampling[c]);
        // Checked before anything is filled in for this component, so no index can point past the
        // sample area.
        if (firstBlock + h * v > kAreaBlocks) {
            return false;
        }
        // A component's blocks are stored row by row, h to a row, so moving down one block skips h
        // * 64 samples. Within a block the next row is 8 samples on.
        FillAxis(components[c].rowPart, size.height, v, h * kBlockSamples, 8);
        FillAxis(components[c].columnPart, size.width, h, kBlockSamples, 1);
        for (uint32_t y = 0; y < size.height; ++y) {
            components[c].rowPart[y] += firstBlock * kBlockSamples;
        }
        // Components follow each other without gaps, so the next one starts after these h * v
        // blocks.
        firstBlock += h * v;
    }
    return true;
}

uint32_t SampleIndex(const ComponentAddressing& component, uint32_t x, uint32_t y) {
    return component.rowPart[y] + component.columnPart[x];
}

// The components used by the kernels that work through the free
// three-component layout slot.
uint32_t FreeSlotComponents(const CodecContext* context) {
    constexpr uint32_t kFreeThreeComponentSlot = 6;
    return context->state.layouts[kFreeThreeComponentSlot].componentCount;
}

// Calls pixel(x, y, samples) for every pixel of the MCU with the samples of
// its first `count` components.
template <typename PixelFn>
void ForEachPixel(const CodecContext* context, uint32_t count, uint32_t slotBytes, PixelFn pixel) {
    ComponentAddressing components[kLibraryComponents];
    if (!AddressComponents(context, count, components)) {
        return;
    }
    const McuSize size = KernelMcuSize(context);
    int16_t samples[kLibraryComponents] = {};
    for (uint32_t y = 0; y < size.height; ++y) {
        for (uint32_t x = 0; x < size.width; ++x) {
            for (uint32_t c = 0; c < count; ++c) {
                samples[c] = LoadSample(context, slotBytes, SampleIndex(components[c], x, y));
            }
            pixel(x, y, samples);
        }
    }
}

// Packs two 12-bit pixels into three bytes, low bits first, and keeps the neighbour's half of the
// shared middle byte. Pixels 0xABC and 0xDEF become BC FA DE. `value` must not exceed 4095, or an
// even pixel would spill into its neighbour's nibble.
void Write12BitPair(uint8_t* row, uint32_t x, uint32_t value) {
    uint8_t* group = row + 3 * (x / 2);
    if (x % 2 == 0) {
        group[0] = static_cast<uint8_t>(value);
        group[1] = static_cast<uint8_t>((group[1] & 0xF0) | (value >> 8));
    } else {
        group[1] = static_cast<uint8_t>((group[1] & 0x0F) | ((value & 0x0F) << 4));
        group[2] = static_cast<uint8_t>(value >> 4);
    }
}

// The inverse of Write12BitPair: BC FA DE reads back as 0xABC and 0xDEF.
uint32_t Read12BitPixel(const uint8_t* row, uint32_t x) {
    const uint8_t* group = row + 3 * (x / 2);
    if (x % 2 == 0) {
        return group[0] | ((group[1] & 0x0Fu) << 8);
    }
    return (group[1] >> 4) | (static_cast<uint32_t>(group[2]) << 4);
}

// The 12-bit value of a scaled luma term, rounded: 0 to 4095.
uint32_t TwelveBitValue(int32_t level) { return static_cast<uint32_t>(std::clamp((level + 2) >> 2, 0, 4095)); }

// A null source converts each row in place. Without a conversion handle nothing is converted and
// the rows keep their present contents.
void ConvertRowsThroughLibrary(const CodecContext* context, const uint8_t* source, uint32_t sourceStride,
                               uint8_t* const* rows) {
    if (context->colour.conversionHandle == 0) {
        return;
    }
    const McuSize size = KernelMcuSize(context);
    for (uint32_t y = 0; y < size.height; ++y) {
        const uint8_t* from = source != nullptr ? source + y * sourceStride : rows[y];
        ConvertColourRow(context, from, rows[y], static_cast<int32_t>(size.width));
    }
}

// Zero stands for formats that have no whole number of bytes per pixel or are not listed;
// CopyMcuRegion copies nothing by this route for them.
uint32_t BytesPerPixel(uint32_t pixelFormat) {
    switch (pixelFormat) {
        case kPixelGrey8:
            return 1;
        case kPixelGrey16:
            return 2;
        case kPixelBgr24:
            return 3;
        case kPixelBgr32:
            return 4;
        default:
            return 0;
    }
}

void CopyPacked12Row(const uint8_t* source, uint8_t* destination, uint32_t x0, uint32_t x1) {
    if (x0 % 2 == 0) {
        // An even first pixel starts on a byte, so bytes can be copied directly. For pixels 2 to 4
        // that is 5 bytes from offset 3; with an odd count the last byte also brings along a
        // nibble of the next source pixel.
        std::memcpy(destination, source + 3 * x0 / 2, (3 * (x1 - x0) + 1) / 2);
        return;
    }
    // An odd first pixel starts in the middle of a byte: re-pack so that the
    // destination row starts on a pair boundary.
    for (uint32_t x = x0; x < x1; ++x) {
        Write12BitPair(destination, x - x0, Read12BitPixel(source, x));
    }
}

}  // namespace


// With constinit a table that could not be computed at compile time fails to build, so the kernels
// can never meet one that is not yet initialised.
constinit const std::array<ChromaTerms, kChromaTableSize> kCbTerms = BuildCbTerms();
constinit const std::array<ChromaTerms, kChromaTableSize> kCrTerms = BuildCrTerms();

void DecodeGreyPlain(CodecContext* context, uint8_t* const* rows) {
    ForEachPixel(context, 1, 4, [rows](uint32_t x, uint32_t y, const int16_t* samples) {
        // The 32 rounds to the nearest level: a sample of 200 has the term 8242 and gives 8274 >>
        // 6 = 129.
        rows[y][x] = ClipScaled(LumaTerm(samples[0]) + 32);
    });
}

// Takes the high byte without rounding, so a sample of 200 gives 128 where DecodeGreyPlain gives
// 129. The size is a fixed 8 x 8, independent of the geometry.
void DecodeGreyMmx(CodecContext* context, uint8_t* const* rows) {
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            rows[y][x] = HighByte(Sample16(context, y * 8 + x));
        }
    }
}

void DecodeGreyPairMmx(CodecContext* context, uint8_t* const* rows) {
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            // The first 8 pixels come from block 0 and the next 8 from block 1: x = 9 in row 0
            // reads sample 65.
            rows[y][x] = HighByte(Sample16(context, (x / 8) * 64 + y * 8 + x % 8));
        }
    }
}

void DecodeGrey12(CodecContext* context, uint8_t* const* rows) {
    const uint32_t format = context->state.kernel.pixelFormat;
    for (uint32_t y = 0; y < 8; ++y) {
        uint8_t* row = rows[y];
        for (uint32_t x = 0; x < 8; ++x) {
            const int32_t level = LumaTerm(Sample32(context, y * 8 + x));
            // The packed format needs 12 bytes per row, the 16-bit format 16 and the 8-bit
            // fallback 8. A sample of 0 becomes 2048 in both 12-bit cases.
            if (format == kPixelGrey12Packed) {
                Write12BitPair(row, x, TwelveBitValue(level));
            } else if (format == kPixelGrey16) {
                const uint32_t value = TwelveBitValue(level);
                // The low byte is stored first, and the upper four bits of the 16 stay zero.
                row[2 * x] = static_cast<uint8_t>(value);
                row[2 * x + 1] = static_cast<uint8_t>(value >> 8);
            } else {
                row[x] = ClipScaled(level + 32);
            }
        }
    }
}

// The Plain kernels pair 32-bit slots with the tables, the Mmx kernels 16-bit slots with lane
// arithmetic. Slot size and writer are passed separately, but the slot size must match how the
// area was filled.
void DecodeYcc444Plain(CodecContext* context, uint8_t* const* rows) {
    DecodeStandard(context, rows, Subsampling::k444, 4, WritePlainPixel);
}

void DecodeYcc444Mmx(CodecContext* context, uint8_t* const* rows) {
    DecodeStandard(context, rows, Subsampling::k444, 2, WriteMmxPixel);
}

void DecodeYcc422Plain(CodecContext* context, uint8_t* const* rows) {
    DecodeStandard(context, rows, Subsampling::k422, 4, WritePlainPixel);
}

void DecodeYcc422Mmx(CodecContext* context, uint8_t* const* rows) {
    DecodeStandard(context, rows, Subsampling::k422, 2, WriteMmxPixel);
}

void DecodeYcc420Plain(CodecContext* context, uint8_t* const* rows) {
    DecodeStandard(context, rows, Subsampling::k420, 4, WritePlainPixel);
}

void DecodeYcc420Mmx(CodecContext* context, uint8_t* const* rows) {
    DecodeStandard(context, rows, Subsampling::k420, 2, WriteMmxPixel);
}

void DecodeYccGeneric(CodecContext* context, uint8_t* const* rows) {
    if (FreeSlotComponents(context) >= 3) {
        ForEachPixel(context, 3, 4, [rows](uint32_t x, uint32_t y, const int16_t* samples) {
            WritePlainPixel(rows[y] + 3 * x, samples[0], samples[1], samples[2]);
        });
        return;
    }
    ForEachPixel(context, 1, 4, [rows](uint32_t x, uint32_t y, const int16_t* samples) {
        // No rounding here, unlike DecodeGreyPlain. The term is at most 16383, so the shift gives
        // no more than 255 and needs no clipping.
        rows[y][x] = static_cast<uint8_t>(LumaTerm(samples[0]) >> kScaleShift);
    });
}

void DecodeYccMatrix(CodecContext* context, uint8_t* const* rows) {
    ForEachPixel(context, 3, 4, [rows](uint32_t x, uint32_t y, const int16_t* samples) {
        const ScaledBgr sums = TableSums(samples[0], samples[1], samples[2]);
        // Each output mixes all three sums, so they are limited before the matrix; an out-of-range
        // blue would otherwise distort green and red as well.
        const int32_t blue = std::clamp(sums.blue, 0, kMatrixInputLimit);
        const int32_t green = std::clamp(sums.green, 0, kMatrixInputLimit);
        const int32_t red = std::clamp(sums.red, 0, kMatrixInputLimit);
        uint8_t* pixel = rows[y] + 3 * x;
        // The weights are in 8192nds and the inputs in 64ths, hence the shift by 13 + 6 = 19. With
        // all inputs at 16320, red is 8192 * 16320 >> 19 = 255, and the products stay well within
        // 32 bits.
        pixel[0] = static_cast<uint8_t>(std::min((7151 * blue + 897 * green + 145 * red) >> 19, 255));
        pixel[1] = static_cast<uint8_t>(std::min((394 * blue + 7067 * green + 731 * red) >> 19, 255));
        pixel[2] = static_cast<uint8_t>((1067 * blue + 2841 * green + 4284 * red) >> 19);
    });
}

void DecodeDirect(CodecContext* context, uint8_t* const* rows) {
    if (FreeSlotComponents(context) >= 3) {
        ForEachPixel(context, 3, 2, [rows](uint32_t x, uint32_t y, const int16_t* samples) {
            uint8_t* pixel = rows[y] + 3 * x;
            // No colour arithmetic: the components are just stored in reverse, the first one going
            // to the last byte.
            pixel[0] = HighByte(samples[2]);
            pixel[1] = HighByte(samples[1]);
            pixel[2] = HighByte(samples[0]);
        });
        return;
    }
    ForEachPixel(context, 1, 2,
                 [rows](uint32_t x, uint32_t y, const int16_t* samples) { rows[y][x] = HighByte(samples[0]); });
}

void DecodeViaLibrary3(CodecContext* context, uint8_t* const* rows) {
    ForEachPixel(context, 3, 4, [rows](uint32_t x, uint32_t y, const int16_t* samples) {
        uint8_t* pixel = rows[y] + 3 * x;
        // The component order is kept here, in contrast to DecodeDirect, and the bytes are then
        // converted in place in the destination rows.
        pixel[0] = HighByte(samples[0]);
        pixel[1] = HighByte(samples[1]);
        pixel[2] = HighByte(samples[2]);
    });
    ConvertRowsThroughLibrary(context, nullptr, 0, rows);
}

void DecodeViaLibrary4(CodecContext* context, uint8_t* const* rows) {
    uint8_t* buffer = context->colour.conversionBuffer;
    if (buffer == nullptr) {
        return;
    }
    const int32_t imageComponents = context->state.frame.componentCount;
    const uint32_t count = static_cast<uint32_t>(std::clamp<int32_t>(imageComponents, 1, kLibraryComponents));
    // Must be the same width that ForEachPixel walks, because it sets the spacing of the buffer
    // rows that the conversion reads back.
    const uint32_t width = KernelMcuSize(context).width;
    // With the Adobe flag set every ink is inverted, so v becomes 255 - v and the constant fourth
    // ink becomes 0.
    const uint8_t invert = (context->state.frame.flags & kFlagAdobe) != 0 ? 0xFF : 0x00;
    // Each pixel writes four inks but advances by the component count, so
    // with three components the next pixel overwrites the constant fourth.
    ForEachPixel(context, count, 4, [buffer, count, width, invert](uint32_t x, uint32_t y, const int16_t* samples) {
        // The last pixel has no successor to overwrite its surplus inks, so the buffer needs 4 -
        // count bytes beyond width * height * count.
        uint8_t* pixel = buffer + (y * width + x) * count;
        for (uint32_t c = 0; c < kLibraryComponents; ++c) {
            const int16_t sample = c < count ? samples[c] : kFullInkSample;
            pixel[c] = static_cast<uint8_t>(HighByte(sample) ^ invert);
        }
    });
    ConvertRowsThroughLibrary(context, buffer, width * count, rows);
}

// The region is half open, x1 and y1 being excluded, and an empty one copies nothing. It is not
// checked against the MCU's size, so the caller must keep it inside.
void CopyMcuRegion(CodecContext* context, uint8_t* const* destinationRows, const McuRegion& region) {
    const uint8_t* buffer = context->mcuBuffer;
    if (buffer == nullptr || region.x0 >= region.x1 || region.y0 >= region.y1) {
        return;
    }
    const KernelGeometry& geometry = context->state.kernel;
    const uint32_t bytesPerPixel = BytesPerPixel(geometry.pixelFormat);
    for (uint32_t i = 0; i < region.y1 - region.y0; ++i) {
        // Output row i comes from MCU row y0 + i, and each destination pointer receives the
        // region's first pixel at its start, not at offset x0.
        const uint8_t* source = buffer + static_cast<size_t>(region.y0 + i) * geometry.mcuRowBytes;
        if (geometry.pixelFormat == kPixelGrey12Packed) {
            CopyPacked12Row(source, destinationRows[i], region.x0, region.x1);
        } else if (bytesPerPixel != 0) {
            const uint32_t byteCount = (region.x1 - region.x0) * bytesPerPixel;
            std::memcpy(destinationRows[i], source + region.x0 * bytesPerPixel, byteCount);
        }
    }
}

}  // namespace vorn
