/*
 * Settles what an encode needs before its first pixel is coded: colour model, sampling layout, MCU
 * geometry, quantisers, Huffman specifications and scan script. MapSaveQuality works on plain
 * values and turns a requested format and quality into a quality number and a layout. The other
 * steps share the codec context: ResolveEncoderModel checks the frame fields and records component
 * count, layout and MCU geometry there, and PrepareEncoderTables reads them back to fill the table
 * slots, so it has to run second. StartColourConversion acts only on streams flagged as colour
 * fax. Failures come back as result codes, and a step stops at its first one.
 */
#include "encoder/encoder_setup.h"

#include <algorithm>
#include <cstring>

#include "decoder/proprietary_header.h"
#include "decoder/table_pool.h"
#include "encoder/huffman_encoder.h"
#include "encoder/progressive_encoder.h"
#include "frame/colour_bridge.h"
#include "frame/context.h"

namespace vorn {

namespace {

constexpr uint32_t kSlotCount = 4;
constexpr uint32_t kCountBytes = 16;
constexpr uint32_t kQuantEntries = 64;
constexpr uint32_t kLargestQuality = 255;
// A DQT segment carries one byte per quantiser.
constexpr int32_t kLargestDqtQuantiser = 255;
constexpr uint32_t kLargestFactor = 4;
constexpr uint32_t kMostBlocksPerMcu = 64;
constexpr uint32_t kBlockSize = 8;
constexpr uint32_t kMaxDistinctTables = 4;
constexpr int32_t kMostPasses = 10;
// Applies to a negative pass count for any colour model other than 2, despite the name; model 2
// gets kMostPasses.
constexpr int32_t kDefaultGreyPasses = 5;

constexpr uint32_t kModelColour = 2;
constexpr uint32_t kModelYccExtra = 3;
constexpr uint32_t kModelGrey12 = 6;
constexpr uint32_t kModelLosslessColour = 8;
constexpr uint32_t kModelKeptFirst = 9;
constexpr uint32_t kModelKeptLast = 10;
// Colour models from this number up have no entry in kModelComponents, so RowBits refuses them
// before indexing the table.
constexpr uint32_t kModelCountWithEmpty = 12;
constexpr uint32_t kLayoutGrey12 = 8;

// Components of colour models 0 to 11; model 11 has none.
constexpr uint32_t kModelComponents[kModelCountWithEmpty] = {1, 3, 3, 3, 3, 4, 1, 1, 3, 1, 1, 0};

// ---------------------------------------------------------------- tables

constexpr uint8_t kDcSpec9Symbols[kDcSpecSize] = {
    0, 1, 5, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 1, 2, 3, 4, 5, 6, 7, 8,
};

constexpr uint8_t kDcSpec13Symbols[kDcSpecSize] = {
    0, 1, 5, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0,  //
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
};

// The sixteen counts add up to 1 + 5 + 11 = 17, the number of symbols that follow. Change one part
// and the other has to follow.
constexpr uint8_t kDcSpec17Symbols[kDcSpecSize] = {
    0, 1, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0,  //
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
};

// Wrapping the array in a struct lets BuildExtendedAcSpec return it by value.
struct AcSpec {
    uint8_t bytes[kAcSpecSize];
};

// The counts add up to 226: the 162 symbols copied from the luminance table plus the 64 (16 runs
// of 4 sizes) that BuildExtendedAcSpec appends. The last count, 191, takes in the added symbols,
// so a change to the run or size limits must change it too.
constexpr uint8_t kExtendedAcCounts[kCountBytes] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 2, 3, 2, 0, 0, 191};
constexpr uint32_t kAnnexKAcSymbols = 162;
constexpr uint32_t kRunLengths = 16;
constexpr uint32_t kFirstExtendedSize = 11;
constexpr uint32_t kLastExtendedSize = 14;

// The luminance AC symbols, then for every run the sizes that 12-bit
// coefficients add.
AcSpec BuildExtendedAcSpec() {
    // Zeroed first, so any bytes past the last symbol have a defined value when
    // FillDefaultHuffmanSlots copies the whole array.
    AcSpec spec{};
    std::memcpy(spec.bytes, kExtendedAcCounts, kCountBytes);
    std::memcpy(spec.bytes + kCountBytes, kLuminanceAcSpec + kCountBytes, kAnnexKAcSymbols);
    // Writing resumes at byte 16 + 162 = 178 and ends before byte 242, so kAcSpecSize must be at
    // least 242.
    uint32_t next = kCountBytes + kAnnexKAcSymbols;
    for (uint32_t run = 0; run < kRunLengths; ++run) {
        for (uint32_t size = kFirstExtendedSize; size <= kLastExtendedSize; ++size) {
            // The run goes into the upper four bits and the size into the lower four: run 2 with
            // size 11 gives 32 + 11 = 43. Sizes up to 14 fit without spilling into the run.
            spec.bytes[next++] = static_cast<uint8_t>((run << 4) + size);
        }
    }
    return spec;
}

// Filled by a function that cannot run at compile time, so static initialisers in other source
// files must not rely on its contents. It needs static lifetime because kTwelveBitTables keeps a
// pointer into it.
const AcSpec kExtendedAc = BuildExtendedAcSpec();

constexpr LayoutTables kGreyTables = {
    1,
    {kLuminanceQuantBase, nullptr, nullptr, nullptr},
    {kLuminanceDcSpec, nullptr, nullptr, nullptr},
    {kLuminanceAcSpec, nullptr, nullptr, nullptr},
};

constexpr LayoutTables kColourTables = {
    3,
    {kLuminanceQuantBase, kChrominanceQuantBase, kChrominanceQuantBase, nullptr},
    {kLuminanceDcSpec, kChrominanceDcSpec, kChrominanceDcSpec, nullptr},
    {kLuminanceAcSpec, kChrominanceAcSpec, kChrominanceAcSpec, nullptr},
};

constexpr LayoutTables kFourComponentTables = {
    4,
    {kLuminanceQuantBase, kChrominanceQuantBase, kChrominanceQuantBase, kLuminanceQuantBase},
    {kLuminanceDcSpec, kChrominanceDcSpec, kChrominanceDcSpec, kLuminanceDcSpec},
    {kLuminanceAcSpec, kChrominanceAcSpec, kChrominanceAcSpec, kLuminanceAcSpec},
};

const LayoutTables kTwelveBitTables = {
    1,
    {kLuminanceQuantBase, nullptr, nullptr, nullptr},
    {kDcSpec17Symbols, nullptr, nullptr, nullptr},
    {kExtendedAc.bytes, nullptr, nullptr, nullptr},
};

// Empty quantiser and AC lists become null pointers. Lossless streams use neither, and the slot
// filling skips null entries.
constexpr LayoutTables kLossless8Tables = {1, {}, {kDcSpec9Symbols, nullptr, nullptr, nullptr}, {}};
constexpr LayoutTables kLossless12Tables = {1, {}, {kDcSpec13Symbols, nullptr, nullptr, nullptr}, {}};
constexpr LayoutTables kLossless16Tables = {1, {}, {kDcSpec17Symbols, nullptr, nullptr, nullptr}, {}};
constexpr LayoutTables kLosslessColourTables = {
    3, {}, {kDcSpec9Symbols, kDcSpec9Symbols, kDcSpec9Symbols, nullptr}, {}};

// Indexed by sampling layout, so the order is fixed: 0 is grey, 7 has four components, 8 is the
// 12-bit grey layout that MatchLayout assigns, and 9 to 12 are the lossless layouts that
// LosslessLayout returns.
const LayoutTables kEncoderTables[kLayoutCount] = {
    kGreyTables,      kColourTables,       kColourTables,     kColourTables,     kColourTables,
    kColourTables,    kColourTables,       kFourComponentTables, kTwelveBitTables, kLossless8Tables,
    kLossless12Tables, kLossless16Tables,  kLosslessColourTables, kColourTables,
};

// ---------------------------------------------------------------- quality

enum class QualityRule { kPresets, kLosslessOrLossy, kLossyOnly };

// How one save format reads the caller's quality, and the layout it starts from. For kPresets
// rules the layout is only a starting value, since MapProprietaryQuality sets it on each
// successful path.
struct FormatRule {
    int32_t formatCode;
    QualityRule rule;
    uint32_t layout;
};

// A format code that is absent here makes MapSaveQuality fail with kResultBadLayout.
// FindFormatRule takes the first match, so a code should appear once.
constexpr FormatRule kFormatRules[] = {
    {5, QualityRule::kPresets, 1},           {20, QualityRule::kPresets, 1},
    {138, QualityRule::kPresets, 1},         {165, QualityRule::kPresets, 1},
    {10, QualityRule::kLosslessOrLossy, 2},  {11, QualityRule::kLosslessOrLossy, 2},
    {171, QualityRule::kLosslessOrLossy, 2}, {21, QualityRule::kLosslessOrLossy, 3},
    {22, QualityRule::kLosslessOrLossy, 3},  {172, QualityRule::kLosslessOrLossy, 3},
    {101, QualityRule::kLossyOnly, 3},       {23, QualityRule::kLosslessOrLossy, 1},
    {24, QualityRule::kLosslessOrLossy, 1},  {173, QualityRule::kLosslessOrLossy, 1},
    {98, QualityRule::kLossyOnly, 1},
};

// What a requested quality comes down to: the number the quantiser tables are scaled by, the
// sampling layout, and 1 in interlaced when the image is to be coded as two fields.
struct QualityChoice {
    uint32_t qualityNumber;
    uint32_t layout;
    uint32_t interlaced;
};

// Qualities -1 to -9 of the proprietary formats.
constexpr QualityChoice kPresets[9] = {
    {5, 2, 0}, {5, 1, 0}, {15, 1, 0}, {30, 1, 0}, {45, 3, 0}, {90, 3, 0}, {55, 1, 1}, {93, 1, 1}, {93, 1, 1},
};

constexpr int32_t kSmallestQuality = 2;
constexpr int32_t kLargestPlainQuality = 100;
// Added to plain qualities 2 to 100, giving numbers 8 to 106. The three limits below are compared
// with the number after this addition, not with the caller's quality.
constexpr uint32_t kQualityOffset = 6;
constexpr uint32_t kFineQualityLimit = 14;
constexpr uint32_t kFirstTwoByTwoQuality = 55;
constexpr uint32_t kLastTwoByTwoQuality = 100;

const FormatRule* FindFormatRule(int32_t formatCode) {
    for (const FormatRule& rule : kFormatRules) {
        if (rule.formatCode == formatCode) {
            return &rule;
        }
    }
    return nullptr;
}

bool InQualityRange(int32_t quality) {
    return quality >= kSmallestQuality && quality <= static_cast<int32_t>(kLargestQuality);
}

// A preset or quality above 100 that asks for two fields falls back to a
// doubled quality number on images too short to be interlaced.
int32_t MapProprietaryQuality(int32_t quality, bool interlaceOffered, QualityChoice* choice) {
    constexpr int32_t kLastPreset = -9;
    // Preset -1 reads entry 0 and -9 reads entry 8. Anything below -9 falls through to the range
    // check and is refused, as are 0 and 1.
    if (quality < 0 && quality >= kLastPreset) {
        *choice = kPresets[-quality - 1];
        if (choice->interlaced != 0 && !interlaceOffered) {
            // Preset -7 holds number 55 with two fields; without interlacing it becomes 110 in one
            // field. The largest preset number, 93, doubles to 186 and so stays within the limit
            // of 255.
            choice->qualityNumber *= 2;
            choice->interlaced = 0;
        }
        return kResultOk;
    }
    if (!InQualityRange(quality)) {
        return kResultBadQuality;
    }
    const auto q = static_cast<uint32_t>(quality);
    if (quality <= kLargestPlainQuality) {
        choice->qualityNumber = q + kQualityOffset;
        choice->interlaced = 0;
        // Qualities 2 to 7 become 8 to 13 and take layout 2. Qualities 49 to 94 become 55 to 100
        // and take layout 3. The rest, 8 to 48 and 95 to 100, take layout 1.
        if (choice->qualityNumber < kFineQualityLimit) {
            choice->layout = 2;
        } else if (choice->qualityNumber >= kFirstTwoByTwoQuality && choice->qualityNumber <= kLastTwoByTwoQuality) {
            choice->layout = 3;
        } else {
            choice->layout = 1;
        }
        return kResultOk;
    }
    *choice = interlaceOffered ? QualityChoice{q / 2, 1, 1} : QualityChoice{q, 1, 0};
    // Quality 150 gives number 75 in two fields, or 150 in one. The halving drops the remainder,
    // so 101 gives 50.
    return kResultOk;
}

// Picks the lossless layout by pixel depth alone. Other depths are refused instead of being
// rounded to a near one, and the output is then left untouched.
int32_t LosslessLayout(uint32_t bitsPerPixel, uint32_t* layout) {
    switch (bitsPerPixel) {
        case 8:
            *layout = 9;
            return kResultOk;
        case 12:
            *layout = 10;
            return kResultOk;
        case 16:
            *layout = 11;
            return kResultOk;
        case 24:
            *layout = 12;
            return kResultOk;
        default:
            return kResultBadBitsPerPixel;
    }
}

// ---------------------------------------------------------------- model

bool IsLossless(const CodecContext* context) { return (context->state.frame.flags & kFlagLossless) != 0; }
bool IsProgressive(const CodecContext* context) { return (context->state.frame.flags & kFlagProgressive) != 0; }

// Limits the stored count to 0 to 4, so that loops over the four table slots stay inside their
// arrays even if the field holds a negative or larger value.
uint32_t UsedComponents(CodecContext* context) {
    return static_cast<uint32_t>(std::clamp<int32_t>(Frame(context).componentCount, 0, kSlotCount));
}

// Finds the model from the component precisions and overwrites the caller's number with the first
// match. Models 9 and 10 are kept as given. The comparison covers the whole arrays, so slots of
// unused components must match the table as well.
int32_t MatchColourModel(FrameFields& frame) {
    if (frame.colourModel >= kModelKeptFirst && frame.colourModel <= kModelKeptLast) {
        return kResultOk;
    }
    for (uint32_t model = 0; model < static_cast<uint32_t>(kColourModelCount); ++model) {
        const ColourModel& entry = kColourModels[model];
        if (std::memcmp(entry.componentBits, frame.componentBits, sizeof frame.componentBits) == 0 &&
            std::memcmp(entry.componentExtra, frame.componentExtra, sizeof frame.componentExtra) == 0) {
            frame.colourModel = model;
            return kResultOk;
        }
    }
    return kResultBadPrecision;
}

// Finds the layout from the sampling factors; the first match wins and unused slots count too. It
// reads the colour model, so MatchColourModel has to run before it.
int32_t MatchLayout(CodecContext* context) {
    FrameFields& frame = Frame(context);
    for (uint32_t layout = 0; layout < static_cast<uint32_t>(kLayoutCount); ++layout) {
        const SamplingLayout& entry = context->state.layouts[layout];
        if (std::memcmp(entry.hFactor, frame.hSampling, sizeof frame.hSampling) == 0 &&
            std::memcmp(entry.vFactor, frame.vSampling, sizeof frame.vSampling) == 0) {
            // 12-bit grey cannot be told from other layouts by its factors alone, so the colour
            // model decides and directs it to the entry with the 12-bit tables.
            frame.samplingLayout = frame.colourModel == kModelGrey12 ? kLayoutGrey12 : layout;
            return kResultOk;
        }
    }
    return kResultBadSampling;
}

struct McuShape {
    uint32_t width;
    uint32_t height;
};

// Every component's factors lie in 1 to 4, the component with the most
// blocks is the widest and the tallest, and one MCU holds at most 64 blocks.
int32_t DctMcuShape(const FrameFields& frame, uint32_t components, McuShape* shape) {
    uint32_t largestH = 0;
    uint32_t largestV = 0;
    uint32_t mostBlocks = 0;
    uint32_t mostBlocksH = 0;
    uint32_t mostBlocksV = 0;
    uint32_t blocks = 0;
    for (uint32_t c = 0; c < components; ++c) {
        const uint32_t h = frame.hSampling[c];
        const uint32_t v = frame.vSampling[c];
        if (h < 1 || h > kLargestFactor || v < 1 || v > kLargestFactor) {
            return kResultBadSampling;
        }
        largestH = std::max(largestH, h);
        largestV = std::max(largestV, v);
        // The strict comparison keeps the first of several components with equally many blocks.
        if (h * v > mostBlocks) {
            mostBlocks = h * v;
            mostBlocksH = h;
            mostBlocksV = v;
        }
        blocks += h * v;
    }
    // With components of 2x1 and 1x2 the first counts as the largest, but the greatest height is 2
    // and its own is 1, so the set is refused. Factors 2x2, 1x1 and 1x1 pass with 6 blocks and a
    // 16x16 MCU.
    if (mostBlocksH != largestH || mostBlocksV != largestV || blocks > kMostBlocksPerMcu) {
        return kResultBadSampling;
    }
    *shape = {kBlockSize * largestH, kBlockSize * largestV};
    return kResultOk;
}

// Adds up the used and the extra bits of the model's components: three components of 8 bits
// without extra bits give 24. Model 11 has no components, so its sum is 0 and it fails as a bad
// precision.
int32_t RowBits(const FrameFields& frame, uint32_t* bits) {
    if (frame.colourModel >= kModelCountWithEmpty) {
        return kResultBadColourModel;
    }
    uint32_t sum = 0;
    for (uint32_t c = 0; c < kModelComponents[frame.colourModel]; ++c) {
        sum += frame.componentBits[c] + frame.componentExtra[c];
    }
    if (sum == 0) {
        return kResultBadPrecision;
    }
    *bits = sum;
    return kResultOk;
}

// Copies the settled shape into both the kernel and the band geometry, which must agree. It reads
// layout, model and factors from the frame, so those have to be final by now.
void RecordMcuGeometry(CodecContext* context, McuShape shape, uint32_t components, uint32_t rowBits) {
    const FrameFields& frame = Frame(context);
    KernelGeometry& kernels = Kernels(context);
    kernels.mcuWidth = shape.width;
    kernels.mcuHeight = shape.height;
    kernels.kernelLayout = frame.samplingLayout;
    kernels.kernelColourModel = frame.colourModel;
    kernels.mcuComponents = components;
    kernels.blocksPerMcu = 0;
    for (uint32_t c = 0; c < kSlotCount; ++c) {
        // Components beyond the used ones get 0 blocks, so leftover sampling factors cannot add to
        // the MCU's total.
        kernels.blocksPerComponent[c] = c < components ? frame.hSampling[c] * frame.vSampling[c] : 0;
        kernels.blocksPerMcu += kernels.blocksPerComponent[c];
    }
    BandGeometry& bands = Bands(context);
    bands.mcuPixelWidth = shape.width;
    bands.mcuPixelHeight = shape.height;
    bands.outputBitsPerPixel = rowBits;
}

// ---------------------------------------------------------------- tables

// Built-in Huffman specifications are copied into the context's own areas,
// so that every slot points at writable storage like the decoder's.
void FillDefaultHuffmanSlots(CodecContext* context, const LayoutTables& tables, uint32_t components) {
    // A slot that already has a table keeps it, so specifications supplied by the caller win over
    // the built-in ones. AC slots of a lossless stream are left as they are.
    MarkerState& marker = Markers(context);
    for (uint32_t slot = 0; slot < components; ++slot) {
        if (marker.dcTable[slot] == nullptr && tables.dc[slot] != nullptr) {
            std::memcpy(context->dcSpecArea[slot], tables.dc[slot], kDcSpecSize);
            marker.dcTable[slot] = context->dcSpecArea[slot];
        }
        if (!IsLossless(context) && marker.acTable[slot] == nullptr && tables.ac[slot] != nullptr) {
            std::memcpy(context->acSpecArea[slot], tables.ac[slot], kAcSpecSize);
            marker.acTable[slot] = context->acSpecArea[slot];
        }
    }
}

// Equal pointers settle it at once; otherwise all 64 entries are compared, so two separate copies
// of one table still count as equal. A null never equals a real table.
bool SameBase(const uint8_t* first, const uint8_t* second) {
    return first == second || (first != nullptr && second != nullptr && std::memcmp(first, second, kQuantEntries) == 0);
}

// Streams that carry their quantisers in a DQT segment store one byte each;
// the proprietary streams carry only the quality number, and the reader
// scales the same tables itself.
bool TablesTravelInDqt(const CodecContext* context) {
    const uint32_t kind = context->state.frame.containerKind;
    return kind == kContainerJpeg || kind == kContainerTiff;
}

// A slot that already holds a quantisation table keeps it; an empty one is
// filled from its base table scaled by the quality number, equal bases
// sharing one scaled table.
int32_t ScaleQuantisationSlots(CodecContext* context, const LayoutTables& tables, uint32_t components) {
    MarkerState& marker = Markers(context);
    const EncoderState& encoder = Encoder(context);
    const uint8_t* bases[kSlotCount] = {};
    for (uint32_t slot = 0; slot < components; ++slot) {
        // A base set in the encoder state comes first and replaces even a table the slot already
        // holds. Without one, an empty slot takes the layout's base, and a filled slot gets null
        // here, which the loop below reads as leave alone.
        bases[slot] = encoder.quantBase[slot] != nullptr ? encoder.quantBase[slot]
                      : marker.quantTable[slot] == nullptr ? tables.quant[slot]
                                                           : nullptr;
    }
    const uint32_t quality = context->state.proprietary.qualityNumber;
    // A scaled quantiser of 300 is cut to 255 where it must fit a DQT byte. Other containers keep
    // 300, since the limit there is the largest int32_t.
    const int32_t ceiling = TablesTravelInDqt(context) ? kLargestDqtQuantiser : INT32_MAX;
    for (uint32_t slot = 0; slot < components; ++slot) {
        if (bases[slot] == nullptr) {
            continue;
        }
        // Looks for the first earlier slot with the same base. Slots are handled in ascending
        // order, so that slot's table is already scaled. In the colour layouts slot 2 finds slot 1
        // and shares its pointer.
        uint32_t leader = 0;
        while (leader < slot && (bases[leader] == nullptr || !SameBase(bases[leader], bases[slot]))) {
            ++leader;
        }
        if (leader < slot) {
            marker.quantTable[slot] = marker.quantTable[leader];
            continue;
        }
        int32_t* scaled = context->quantArea[slot];
        if (const int32_t result = ScaleQuantTable(bases[slot], quality, scaled); result != kResultOk) {
            return result;
        }
        for (uint32_t i = 0; i < kQuantEntries; ++i) {
            scaled[i] = std::min(scaled[i], ceiling);
        }
        marker.quantTable[slot] = scaled;
    }
    return kResultOk;
}

// Makes slots with equal tables share one pointer. The slot pointers are copied into an untyped
// list because GroupEqualTables serves several kinds of table, told apart by kind. The caller
// passes its own tooMany code, so DC and AC failures can be distinguished.
template <typename Table>
int32_t GroupSlots(Table** slots, uint32_t kind, uint32_t components, int32_t tooMany) {
    const void* list[kSlotCount] = {};
    uint32_t groups[kSlotCount] = {};
    for (uint32_t slot = 0; slot < components; ++slot) {
        list[slot] = slots[slot];
    }
    uint32_t count = components;
    if (const int32_t result = GroupEqualTables(&count, kind, list, groups); result != kResultOk) {
        return result;
    }
    if (count > kMaxDistinctTables) {
        return tooMany;
    }
    for (uint32_t slot = 0; slot < components; ++slot) {
        slots[slot] = slots[groups[slot]];
    }
    return kResultOk;
}

// Runs once the used slots are settled and wipes the others, so no table or factor set earlier for
// a component outside the layout stays behind. Only pointers are dropped; no memory is freed.
void ClearUnusedComponents(CodecContext* context, uint32_t components) {
    FrameFields& frame = Frame(context);
    MarkerState& marker = Markers(context);
    for (uint32_t slot = components; slot < kSlotCount; ++slot) {
        frame.hSampling[slot] = 0;
        frame.vSampling[slot] = 0;
        frame.componentBits[slot] = 0;
        frame.componentExtra[slot] = 0;
        marker.quantTable[slot] = nullptr;
        marker.dcTable[slot] = nullptr;
        marker.acTable[slot] = nullptr;
    }
}

// ---------------------------------------------------------------- script

bool ColourScript(uint32_t colourModel) {
    return colourModel == kModelColour || colourModel == kModelYccExtra || colourModel == kModelLosslessColour ||
           (colourModel >= kModelKeptFirst && colourModel <= kModelKeptLast);
}

// Leaves a count from 1 to 10: 0 becomes 1, 25 becomes 10, and a negative value asks for the
// default, 10 for colour model 2 and 5 otherwise.
void NormalisePasses(FrameFields& frame) {
    if (frame.passes == 0) {
        frame.passes = 1;
    } else if (frame.passes > kMostPasses) {
        frame.passes = kMostPasses;
    } else if (frame.passes < 0) {
        frame.passes = frame.colourModel == kModelColour ? kMostPasses : kDefaultGreyPasses;
    }
}

void LoadSequentialScript(CodecContext* context) {
    EncoderState& encoder = Encoder(context);
    ScanScriptEntry& scan = encoder.scanScript[0];
    // Clears whatever an earlier script left in the entry. For DCT streams spectralStart therefore
    // stays 0, and the scan covers coefficients 0 to 63.
    scan = ScanScriptEntry{};
    scan.componentCount = ColourScript(Frame(context).colourModel) ? 3 : 1;
    for (uint32_t c = 0; c < scan.componentCount; ++c) {
        scan.components[c] = c;
    }
    if (IsLossless(context)) {
        // Ss names the predictor (the left neighbour); the point transform is 0.
        scan.spectralStart = 1;
        scan.spectralEnd = 0;
    } else {
        scan.spectralEnd = 63;
    }
    encoder.scanCount = 1;
}

// Every three-component stream takes the colour scripts, so that no
// component is left without scans.
bool FullSpectrumScript(const CodecContext* context, int32_t passes) {
    // Three or more components need at least 4 passes to avoid the full-spectrum script, fewer
    // components at least 2. The component count comes from RecordMcuGeometry, so the model must
    // be resolved first.
    return context->state.kernel.mcuComponents >= 3 ? passes < 4 : passes < 2;
}

int32_t PrepareScanScript(CodecContext* context) {
    FrameFields& frame = Frame(context);
    NormalisePasses(frame);
    if (!IsProgressive(context)) {
        // A sequential stream has exactly one scan, whatever pass count was requested.
        frame.passes = 1;
        LoadSequentialScript(context);
        return kResultOk;
    }
    if (FullSpectrumScript(context, frame.passes)) {
        frame.flags |= kFlagFullSpectrum;
    }
    return PrepareProgressiveCoding(context);
}

int32_t PrepareWorkingForms(CodecContext* context) {
    // Lossless streams prepare only the DC tables, sequential DCT streams the quantisers, DC and
    // AC tables, and progressive DCT streams only the quantisers here.
    const bool lossless = IsLossless(context);
    const bool progressive = IsProgressive(context);
    if (!lossless) {
        if (const int32_t result = PrepareTables(context, kDirectionEncode, kTableQuant); result != kResultOk) {
            return result;
        }
    }
    if (!progressive) {
        if (const int32_t result = PrepareTables(context, kDirectionEncode, kTableDc); result != kResultOk) {
            return result;
        }
    }
    if (!progressive && !lossless) {
        return PrepareTables(context, kDirectionEncode, kTableAc);
    }
    return kResultOk;
}

}  // namespace

// A layout number past the end yields the last entry instead of an error, so callers that must
// refuse bad layouts have to check first. The reference stays valid for the life of the program.
const LayoutTables& EncoderLayoutTables(uint32_t layout) {
    return kEncoderTables[std::min(layout, static_cast<uint32_t>(kLayoutCount - 1))];
}

// quality is read as the request and overwritten with the resulting number. Nothing is written
// unless the whole mapping succeeds. A null interlaced tells the preset formats that two fields
// are not on offer. Format 5 with quality 50 at 24 bits gives number 56 and layout 3.
int32_t MapSaveQuality(int32_t formatCode, uint32_t bitsPerPixel, int32_t* quality, uint32_t* layout,
                       uint32_t* interlaced) {
    const FormatRule* rule = FindFormatRule(formatCode);
    if (rule == nullptr) {
        return kResultBadLayout;
    }
    QualityChoice choice{0, rule->layout, 0};
    const int32_t requested = *quality;
    if (rule->rule == QualityRule::kPresets) {
        if (const int32_t result = MapProprietaryQuality(requested, interlaced != nullptr, &choice);
            result != kResultOk) {
            return result;
        }
    } else if (InQualityRange(requested) || (requested == 0 && rule->rule == QualityRule::kLosslessOrLossy)) {
        // Qualities 2 to 255 pass through unchanged. 0 asks for lossless coding and is accepted
        // only where the format's rule allows it; 1 and negative values are refused.
        choice.qualityNumber = static_cast<uint32_t>(requested);
    } else {
        return kResultBadQuality;
    }
    // Only a lossless request arrives here as 0, because the preset formats yield no number below
    // 5. Format 10 with quality 0 at 24 bits ends with layout 12.
    if (choice.qualityNumber == 0) {
        if (const int32_t result = LosslessLayout(bitsPerPixel, &choice.layout); result != kResultOk) {
            return result;
        }
    } else if (bitsPerPixel >= 8 && bitsPerPixel <= 16) {
        // Pixels of 8 to 16 bits take the grey layout, whatever layout the format or preset chose.
        // Number and interlacing stay as they were.
        choice.layout = 0;
    }
    *quality = static_cast<int32_t>(choice.qualityNumber);
    *layout = choice.layout;
    if (interlaced != nullptr) {
        *interlaced = choice.interlaced;
    }
    return kResultOk;
}

int32_t ResolveEncoderModel(CodecContext* context) {
    FrameFields& frame = Frame(context);
    const bool lossless = IsLossless(context);
    // Lossless frames skip both searches and keep the caller's colour model and layout. That is
    // why the layout number is checked below before it indexes the layout table.
    if (!lossless) {
        if (const int32_t result = MatchColourModel(frame); result != kResultOk) {
            return result;
        }
        if (const int32_t result = MatchLayout(context); result != kResultOk) {
            return result;
        }
    }
    if (frame.samplingLayout >= static_cast<uint32_t>(kLayoutCount)) {
        return kResultBadLayout;
    }
    const uint32_t components = context->state.layouts[frame.samplingLayout].componentCount;
    McuShape shape{};
    if (lossless) {
        // A lossless MCU is one whole image row, so its width is the image width in pixels, not a
        // multiple of 8.
        shape = {static_cast<uint32_t>(frame.imageWidth), 1};
    } else if (const int32_t result = DctMcuShape(frame, components, &shape); result != kResultOk) {
        return result;
    }
    uint32_t rowBits = 0;
    if (const int32_t result = RowBits(frame, &rowBits); result != kResultOk) {
        return result;
    }
    // Component count, depth and geometry are stored only after all checks pass. The matched
    // colour model and layout are already in the frame by then and remain there if a later check
    // fails.
    frame.componentCount = static_cast<int32_t>(components);
    frame.bitsPerPixel = rowBits;
    RecordMcuGeometry(context, shape, components, rowBits);
    return kResultOk;
}

// Needs the component count, layout and MCU geometry that ResolveEncoderModel records. The order
// matters: empty slots are filled before equal tables are grouped, and the working forms are built
// once the slots have their final pointers.
int32_t PrepareEncoderTables(CodecContext* context) {
    const uint32_t components = UsedComponents(context);
    const LayoutTables& tables = EncoderLayoutTables(Frame(context).samplingLayout);
    MarkerState& marker = Markers(context);
    FillDefaultHuffmanSlots(context, tables, components);
    if (!IsLossless(context)) {
        if (const int32_t result = ScaleQuantisationSlots(context, tables, components); result != kResultOk) {
            return result;
        }
    }
    // The built-in specifications were copied slot by slot, so equal tables sit at different
    // addresses, such as the chrominance ones in slots 1 and 2. Grouping has to compare them after
    // the copying.
    if (const int32_t result = GroupSlots(marker.dcTable, kTableDc, components, kResultTooManyDcTables);
        result != kResultOk) {
        return result;
    }
    if (!IsLossless(context)) {
        if (const int32_t result = GroupSlots(marker.acTable, kTableAc, components, kResultTooManyAcTables);
            result != kResultOk) {
            return result;
        }
    }
    ClearUnusedComponents(context, components);
    if (const int32_t result = PrepareScanScript(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = PrepareWorkingForms(context); result != kResultOk) {
        return result;
    }
    // Reached only when all tables and the script are ready, so a failed set-up leaves the restart
    // counting untouched.
    StartRestartCounting(context);
    return kResultOk;
}

// Without the colour fax flag this succeeds and does nothing, so it can be called for any stream.
// With it, the result of opening the Lab conversion is passed on.
int32_t StartColourConversion(CodecContext* context) {
    if ((Frame(context).flags & kFlagColourFax) == 0) {
        return kResultOk;
    }
    return OpenLabEncoding(context);
}

}  // namespace vorn
