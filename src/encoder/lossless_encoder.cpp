#include "encoder/lossless_encoder.h"

#include <algorithm>

#include "encoder/huffman_encoder.h"
#include "frame/context.h"
#include "kernels/kernel_state.h"

namespace vorn {

namespace {

constexpr uint32_t kLayoutGrey8 = 9;
constexpr uint32_t kLayoutGrey12 = 10;
constexpr uint32_t kLayoutGrey16 = 11;
constexpr uint32_t kLayoutColour = 12;
constexpr uint32_t kColourComponents = 3;
constexpr uint32_t kPackedPairBytes = 3;
constexpr uint32_t kSlotCount = 4;
// Size 16 stands for the one difference, -32768, that has no value bits.
constexpr uint32_t kCategoryWithoutBits = 16;
// A difference takes at most two pairs of the code list.
constexpr uint32_t kDifferencesPerList = kCodeListPairs / 2;

// What stays the same over one row.
struct RowPlan {
    uint32_t layout;
    uint32_t components;
    // Bytes from one colour pixel to the next: 3, or 4 for 32-bit rows.
    uint32_t pixelBytes;
    const HuffmanCode* tables[kColourComponents];
};

// Differences are taken modulo 2^16 and read as signed 16-bit values.
int32_t SignedDifference(uint32_t sample, uint32_t prediction) {
    return static_cast<int16_t>(static_cast<uint16_t>(sample - prediction));
}

const HuffmanCode* DcEncodingForm(CodecContext* context, uint32_t component) {
    const TablePool& pool = Pool(context, kTableDc);
    const uint32_t entry = pool.slotMap[std::min(component, kSlotCount - 1)];
    return entry < kSlotCount ? static_cast<const HuffmanCode*>(pool.derived[entry][kDirectionEncode - 1]) : nullptr;
}

int32_t PlanRow(CodecContext* context, RowPlan* plan) {
    plan->layout = Frame(context).samplingLayout;
    if (plan->layout < kLayoutGrey8 || plan->layout > kLayoutColour) {
        return kResultBadLayout;
    }
    plan->components = plan->layout == kLayoutColour ? kColourComponents : 1;
    plan->pixelBytes = Kernels(context).pixelFormat == kPixelBgr32 ? 4 : kColourComponents;
    const ScanScriptEntry& scan = Encoder(context).scanScript[0];
    for (uint32_t c = 0; c < plan->components; ++c) {
        plan->tables[c] = DcEncodingForm(context, c < scan.componentCount ? scan.components[c] : c);
        if (plan->tables[c] == nullptr) {
            return kResultNoDcTable;
        }
    }
    return kResultOk;
}

// An even 12-bit sample is the low 12 bits of the little-endian word at its
// pair's first byte, an odd one the high 12 bits of the word after it.
uint32_t ReadPacked12(const uint8_t* row, uint32_t column) {
    const uint8_t* pair = row + kPackedPairBytes * (column / 2);
    if (column % 2 == 0) {
        return pair[0] | ((pair[1] & 0x0Fu) << 8);
    }
    return (pair[1] >> 4) | (static_cast<uint32_t>(pair[2]) << 4);
}

uint32_t ReadGreySample(const uint8_t* row, uint32_t column, uint32_t layout) {
    switch (layout) {
        case kLayoutGrey8:
            return row[column];
        case kLayoutGrey12:
            return ReadPacked12(row, column);
        case kLayoutGrey16:
        default:
            return row[2 * column] | (static_cast<uint32_t>(row[2 * column + 1]) << 8);
    }
}

// Colour pixels are stored last component first.
void ReadSamples(const RowPlan& plan, const uint8_t* row, uint32_t column, uint32_t* samples) {
    if (plan.layout != kLayoutColour) {
        samples[0] = ReadGreySample(row, column, plan.layout);
        return;
    }
    const uint8_t* pixel = row + static_cast<size_t>(column) * plan.pixelBytes;
    for (uint32_t c = 0; c < kColourComponents; ++c) {
        samples[c] = pixel[kColourComponents - 1 - c];
    }
}

CodePair* ListDifference(int32_t difference, const HuffmanCode* dcTable, CodePair* out) {
    const uint32_t size = SizeCategory(difference);
    *out++ = {dcTable[size].code, dcTable[size].length};
    if (size != 0 && size < kCategoryWithoutBits) {
        // A negative difference is decremented so that its low bits hold the one's complement.
        *out++ = {static_cast<uint32_t>(difference < 0 ? difference - 1 : difference), size};
    }
    return out;
}

// A restart interval that begins inside a row changes no prediction: the
// samples on its left and the first samples of the row above stay in force.
// Only an interval that begins with a row starts it from the default value.
int32_t CountRestart(CodecContext* context, const RowPlan& plan, const uint32_t* samples, bool insideRow) {
    int32_t* predictors = Bits(context).dcPredictors;
    int32_t firstSamples[kColourComponents] = {};
    std::copy_n(predictors + kFirstSamplePredictors, plan.components, firstSamples);
    const uint32_t markerBefore = Restarts(context).expectedRestart;
    const int32_t result = AdvanceRestartCount(context);
    if (insideRow && Restarts(context).expectedRestart != markerBefore) {
        for (uint32_t c = 0; c < plan.components; ++c) {
            predictors[c] = static_cast<int32_t>(samples[c]);
            predictors[kFirstSamplePredictors + c] = firstSamples[c];
        }
    }
    return result;
}

// Several components, or restart markers: sample by sample, with the
// restart countdown after every pixel.
int32_t EncodeInterleavedRow(CodecContext* context, const RowPlan& plan, const uint8_t* row, uint32_t pixels) {
    int32_t* predictors = Bits(context).dcPredictors;
    for (uint32_t x = 0; x < pixels; ++x) {
        uint32_t samples[kColourComponents] = {};
        ReadSamples(plan, row, x, samples);
        if (x == 0) {
            for (uint32_t c = 0; c < plan.components; ++c) {
                predictors[c] = predictors[kFirstSamplePredictors + c];
                predictors[kFirstSamplePredictors + c] = static_cast<int32_t>(samples[c]);
            }
        }
        for (uint32_t c = 0; c < plan.components; ++c) {
            if (const int32_t result = EncodeDifference(context, samples[c], &predictors[c], plan.tables[c]);
                result != kResultOk) {
                return result;
            }
        }
        if (const int32_t result = CountRestart(context, plan, samples, x + 1 < pixels); result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

// One component without restarts: the row turns into its differences in the
// predictor row, from the right so that every left neighbour is still a sample.
int32_t EncodeGreyRow(CodecContext* context, const RowPlan& plan, const uint8_t* row, uint32_t pixels) {
    auto* differences = reinterpret_cast<int32_t*>(Pipeline(context).lossLessRows[0]);
    if (differences == nullptr) {
        return kResultEncoderNotStarted;
    }
    pixels = std::min(pixels, static_cast<uint32_t>(std::max(Frame(context).imageWidth, 1)));
    for (uint32_t x = 0; x < pixels; ++x) {
        differences[x] = static_cast<int32_t>(ReadGreySample(row, x, plan.layout));
    }
    for (uint32_t x = pixels - 1; x > 0; --x) {
        differences[x] =
            SignedDifference(static_cast<uint32_t>(differences[x]), static_cast<uint32_t>(differences[x - 1]));
    }
    int32_t& firstAbove = Bits(context).dcPredictors[kFirstSamplePredictors];
    const int32_t first = differences[0];
    differences[0] = SignedDifference(static_cast<uint32_t>(first), static_cast<uint32_t>(firstAbove));
    firstAbove = first;
    return EncodeDifferenceRun(context, differences, plan.tables[0], pixels);
}

}  // namespace

int32_t AllocateLosslessRows(CodecContext* context) {
    uint8_t*& row = Pipeline(context).lossLessRows[0];
    FreeBlock(row);
    const auto width = static_cast<uint64_t>(std::max(Frame(context).imageWidth, 1));
    const uint64_t bytes = width * sizeof(int32_t);
    if (bytes > UINT32_MAX) {
        return kResultNoMemory;
    }
    row = static_cast<uint8_t*>(KernelAlloc(static_cast<uint32_t>(bytes)));
    return row == nullptr ? kResultNoMemory : kResultOk;
}

int32_t EncodeDifference(CodecContext* context, uint32_t sample, int32_t* predictor, const HuffmanCode* dcTable) {
    CodePair pairs[2];
    const CodePair* end = ListDifference(SignedDifference(sample, static_cast<uint32_t>(*predictor)), dcTable, pairs);
    *predictor = static_cast<int32_t>(sample);
    for (const CodePair* pair = pairs; pair != end; ++pair) {
        if (const int32_t result = PutBits(context, pair->value, pair->count); result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

int32_t EncodeDifferenceRun(CodecContext* context, const int32_t* differences, const HuffmanCode* dcTable,
                            uint32_t count) {
    CodePair* list = Writer(context).codeList;
    if (list == nullptr) {
        return kResultEncoderNotStarted;
    }
    for (uint32_t done = 0; done < count;) {
        const uint32_t chunk = std::min(count - done, kDifferencesPerList);
        CodePair* end = list;
        for (uint32_t i = 0; i < chunk; ++i) {
            end = ListDifference(static_cast<int16_t>(differences[done + i]), dcTable, end);
        }
        if (const int32_t result = PutCodeList(context, list, end); result != kResultOk) {
            return result;
        }
        done += chunk;
    }
    return kResultOk;
}

int32_t EncodeLosslessRow(CodecContext* context, uint32_t pixels, uint32_t rows, uint8_t* const* rowPointers) {
    RowPlan plan{};
    if (const int32_t result = PlanRow(context, &plan); result != kResultOk) {
        return result;
    }
    if (pixels == 0 || rows == 0) {
        return kResultOk;
    }
    if (plan.components > 1 || Restarts(context).declaredRestartInterval != 0) {
        return EncodeInterleavedRow(context, plan, rowPointers[0], pixels);
    }
    return EncodeGreyRow(context, plan, rowPointers[0], pixels);
}

}  // namespace vorn
