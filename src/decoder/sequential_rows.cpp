#include "decoder/sequential_rows.h"

#include <algorithm>
#include <cstring>

#include "decoder/decoding_tables.h"
#include "decoder/huffman_decoder.h"
#include "decoder/mcu_output.h"
#include "decoder/restart_markers.h"
#include "decoder/sampling_layout.h"
#include "kernels/row_helpers.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

constexpr uint32_t kBlockSamples = 64;

// The blocks of one MCU in decoding order, with their tables and their
// sample-area blocks: the same for every MCU until markers are read.
struct McuPlan {
    EntropyBlock jobs[kMaxBlocksPerMcu];
    const DequantTable* tables[kMaxBlocksPerMcu];
    uint32_t sampleBlocks[kMaxBlocksPerMcu];
    uint32_t count;
};

constexpr uint32_t kCoefficientBlocks = sizeof(CodecContext::coefficientBlocks) / sizeof(int16_t*);

// Empty when a component has no table.
McuPlan PlanMcu(CodecContext* context, const McuKernels& kernels) {
    const KernelGeometry& geometry = Kernels(context);
    McuPlan plan;
    plan.count = 0;
    for (uint32_t k = 0; k < kernels.componentCount; ++k) {
        const uint32_t c = kernels.components[k];
        const auto* dcTable = static_cast<const uint32_t*>(DerivedForm(context, kTableDc, c));
        const auto* acTable = static_cast<const uint32_t*>(DerivedForm(context, kTableAc, c));
        const auto* dequant = static_cast<const DequantTable*>(DerivedForm(context, kTableQuant, c));
        if (dcTable == nullptr || acTable == nullptr || dequant == nullptr) {
            plan.count = 0;
            return plan;
        }
        for (uint32_t b = 0; b < geometry.blocksPerComponent[c] && plan.count < kMaxBlocksPerMcu; ++b) {
            const uint32_t i = plan.count++;
            plan.jobs[i] = {nullptr, &Bits(context).dcPredictors[k], dcTable, acTable};
            plan.tables[i] = dequant;
            plan.sampleBlocks[i] = kernels.firstBlock[c] + b;
        }
    }
    return plan;
}

// The plan's blocks from `first` on, `count` of them, decoded into `jobs`.
void TransformBlocks(CodecContext* context, const McuPlan& plan, uint32_t first, const EntropyBlock* jobs,
                     uint32_t count, const McuKernels& kernels) {
    BlockTransformer transformer(kernels.transform);
    for (uint32_t i = 0; i < count; ++i) {
        transformer.Add(jobs[i].block, SampleSlot(context, plan.sampleBlocks[first + i], kernels.transform.slotBytes),
                        plan.tables[first + i]);
    }
    transformer.Finish();
}

// The plan's blocks from `first` on, `count` of them, or the whole plan
// repeated `count` / plan.count times from `first` 0, pointed at the
// coefficient blocks in order.
void PrepareJobs(CodecContext* context, const McuPlan& plan, uint32_t first, uint32_t count, EntropyBlock* jobs) {
    uint32_t source = first;
    for (uint32_t i = 0; i < count; ++i) {
        jobs[i] = plan.jobs[source];
        jobs[i].block = context->coefficientBlocks[i];
        source = source + 1 == plan.count ? 0 : source + 1;
    }
}

// Whether the MCU row lies wholly inside the visible rows.
bool RowsWhole(const McuRowSpan& span, const KernelGeometry& geometry) {
    return !IsEmpty(span.visible) && ClampToInt(span.top) >= span.visible.top &&
           static_cast<int64_t>(span.top) + geometry.mcuHeight <= span.visible.bottom;
}

// An MCU of more blocks than the coefficient blocks hold, decoded and
// transformed a part at a time.
int32_t DecodeLargeMcu(CodecContext* context, const McuRowSpan& span, uint32_t column, const McuKernels& kernels,
                       const McuPlan& plan, uint32_t* done) {
    const KernelGeometry& geometry = Kernels(context);
    const uint32_t mcuLeft = span.left + column * geometry.mcuWidth;
    const McuRegion part = VisiblePart(span, mcuLeft, geometry);
    EntropyBlock jobs[kCoefficientBlocks];
    for (uint32_t first = 0; first < plan.count; first += kCoefficientBlocks) {
        const uint32_t count = std::min(kCoefficientBlocks, plan.count - first);
        PrepareJobs(context, plan, first, count, jobs);
        uint32_t decoded = 0;
        if (const int32_t result = DecodeMcuBlocks(context, jobs, count, 1, &decoded); result != kResultOk) {
            return result;
        }
        if (part.x0 < part.x1) {
            TransformBlocks(context, plan, first, jobs, count, kernels);
        }
    }
    if (part.x0 < part.x1) {
        ConvertMcu(context, span, mcuLeft, part, kernels);
    }
    *done = 1;
    return kResultOk;
}

// Where one decoded MCU of a run goes.
struct McuTarget {
    uint32_t mcuLeft;
    // Wholly visible: converted straight into the host rows.
    bool whole;
    // The visible part otherwise; empty when nothing of the MCU shows.
    McuRegion part;

    bool Visible() const { return whole || part.x0 < part.x1; }
};

McuTarget TargetOf(const McuRowSpan& span, uint32_t column, bool rowsWhole, const KernelGeometry& geometry) {
    McuTarget target{span.left + column * geometry.mcuWidth, false, {}};
    target.whole = rowsWhole && ClampToInt(target.mcuLeft) >= span.visible.left &&
                   static_cast<int64_t>(target.mcuLeft) + geometry.mcuWidth <= span.visible.right;
    if (!target.whole) {
        target.part = VisiblePart(span, target.mcuLeft, geometry);
    }
    return target;
}

inline void ConvertTarget(CodecContext* context, const McuRowSpan& span, const McuTarget& target, uint8_t* const* hostRows,
                   const McuKernels& kernels) {
    if (target.whole) {
        ConvertWholeMcu(context, hostRows, HostOffset(context, span, target.mcuLeft), kernels);
    } else {
        ConvertMcu(context, span, target.mcuLeft, target.part, kernels);
    }
}

// An MCU of an odd number of blocks leaves one block of every MCU without a
// partner for a paired transform; two MCUs at once pair them all. The second
// MCU's samples wait in the sample area behind the first one's, which holds
// two MCUs of 16-bit slots, and move to the front for its conversion.
bool TwoMcusAtOnce(const McuPlan& plan, const McuKernels& kernels) {
    constexpr uint32_t kNarrowSlot = 2;
    return plan.count % 2 == 1 && kernels.transform.transformPair != nullptr &&
           kernels.transform.slotBytes == kNarrowSlot && kernels.colour.slotBytes == kNarrowSlot &&
           2 * plan.count * kBlockSamples * kNarrowSlot <= sizeof(CodecContext::sampleArea);
}

// Each block is paired with the same block of the other MCU, so that both
// halves of a pair share a table.
void TransformTwoMcus(CodecContext* context, const McuPlan& plan, const EntropyBlock* jobs, const McuKernels& kernels) {
    BlockTransformer transformer(kernels.transform);
    for (uint32_t i = 0; i < plan.count; ++i) {
        for (uint32_t half = 0; half < 2; ++half) {
            const uint32_t block = plan.sampleBlocks[i] + half * plan.count;
            transformer.Add(jobs[half * plan.count + i].block, SampleSlot(context, block, kernels.transform.slotBytes),
                            plan.tables[i]);
        }
    }
    transformer.Finish();
}

void MoveSecondMcuForward(CodecContext* context, const McuPlan& plan, uint32_t slotBytes) {
    const size_t bytes = static_cast<size_t>(plan.count) * kBlockSamples * slotBytes;
    std::memcpy(SampleSlot(context, 0, slotBytes), SampleSlot(context, plan.count, slotBytes), bytes);
}

// Decodes MCUs from `column` on, as many as the coefficient blocks hold
// before the row ends or CheckRestart is needed, and converts the visible
// ones. *done counts the MCUs completed; on a failure the next one failed.
int32_t DecodeMcus(CodecContext* context, const McuRowSpan& span, uint32_t column, const McuKernels& kernels,
                   uint32_t* done) {
    *done = 0;
    // Planned after CheckRestart: the markers it reads may replace tables.
    const McuPlan plan = PlanMcu(context, kernels);
    if (plan.count == 0) {
        return kResultNoDcTable;
    }
    if (plan.count > kCoefficientBlocks) {
        return DecodeLargeMcu(context, span, column, kernels, plan, done);
    }
    const KernelGeometry& geometry = Kernels(context);
    const uint32_t mcus = std::min(kCoefficientBlocks / plan.count, span.mcuCount - column);
    EntropyBlock jobs[kCoefficientBlocks];
    PrepareJobs(context, plan, 0, mcus * plan.count, jobs);
    uint32_t decoded = 0;
    const int32_t result = DecodeMcuBlocks(context, jobs, plan.count, mcus, &decoded);
    *done = decoded / plan.count;
    const bool rowsWhole = RowsWhole(span, geometry);
    uint8_t* const* hostRows =
        rowsWhole ? Pipeline(context).rowPointers + (span.top - static_cast<uint32_t>(span.visible.top)) : nullptr;
    const bool twoAtOnce = TwoMcusAtOnce(plan, kernels);
    for (uint32_t m = 0; m < *done; ++m) {
        const McuTarget target = TargetOf(span, column + m, rowsWhole, geometry);
        if (!target.Visible()) {
            continue;
        }
        const EntropyBlock* mcuJobs = jobs + m * plan.count;
        if (twoAtOnce && m + 1 < *done) {
            const McuTarget next = TargetOf(span, column + m + 1, rowsWhole, geometry);
            if (next.Visible()) {
                TransformTwoMcus(context, plan, mcuJobs, kernels);
                ++m;
                if (kernels.greyPair != nullptr && target.whole && next.whole) {
                    ConvertTwoWholeGreyMcus(context, hostRows, HostOffset(context, span, target.mcuLeft), kernels);
                    continue;
                }
                ConvertTarget(context, span, target, hostRows, kernels);
                MoveSecondMcuForward(context, plan, kernels.transform.slotBytes);
                ConvertTarget(context, span, next, hostRows, kernels);
                continue;
            }
        }
        TransformBlocks(context, plan, 0, mcuJobs, plan.count, kernels);
        ConvertTarget(context, span, target, hostRows, kernels);
    }
    return result;
}

// Zeros have been decoded past the end of the data: the image ends here.
bool DataExhausted(const BitReader& bits) { return bits.bitsValid < 0 && bits.entropyMode == kFetchSegmentEnded; }

// Corrupt data inside a restart interval: decoding resumes at a later restart marker.
int32_t LoseDamagedInterval(CodecContext* context, int32_t result) {
    RestartState& restart = Restarts(context);
    if (result != kResultCorruptData || restart.declaredRestartInterval == 0) {
        return result;
    }
    restart.foundRestart = kNoRestartFound;
    return kResultDamagedInterval;
}

// The blocks of this many MCUs at most go to one DecodeMcuBlocks call when
// the coefficients are kept.
constexpr uint32_t kStoreJobs = 4 * kMaxBlocksPerMcu;

// Points the plan's jobs for `mcus` MCUs from store MCU `first` on at their
// blocks in the coefficient store.
void PrepareStoreJobs(CodecContext* context, const McuPlan& plan, uint64_t first, uint32_t mcus, EntropyBlock* jobs) {
    const size_t mcuSamples = static_cast<size_t>(Kernels(context).blocksPerMcu) * kBlockSamples;
    int16_t* mcu = Pipeline(context).coefficientStore + first * mcuSamples;
    for (uint32_t m = 0; m < mcus; ++m, mcu += mcuSamples) {
        for (uint32_t i = 0; i < plan.count; ++i) {
            EntropyBlock& job = jobs[m * plan.count + i];
            job = plan.jobs[i];
            job.block = mcu + static_cast<size_t>(plan.sampleBlocks[i]) * kBlockSamples;
        }
    }
}

}  // namespace

int32_t DecodeMcuRowToStore(CodecContext* context, const McuRowSpan& span) {
    KernelGeometry& geometry = Kernels(context);
    BitReader& bits = Bits(context);
    const BandGeometry& bands = Bands(context);
    const uint64_t across =
        (static_cast<uint64_t>(Frame(context).imageWidth) + bands.mcuPixelWidth - 1) / bands.mcuPixelWidth;
    const uint64_t rowStart = span.top / bands.mcuPixelHeight * across + span.left / bands.mcuPixelWidth;
    const McuKernels kernels = ChooseKernels(context);
    for (uint32_t column = geometry.mcuColumn; column < span.mcuCount;) {
        geometry.mcuColumn = column;
        if (DataExhausted(bits)) {
            bits.endOfImage = 1;
            break;
        }
        if (const int32_t result = CheckRestart(context); result != kResultOk) {
            return result;
        }
        if (bits.endOfImage != 0) {
            break;
        }
        // Planned after CheckRestart: the markers it reads may replace tables.
        const McuPlan plan = PlanMcu(context, kernels);
        if (plan.count == 0) {
            return kResultNoDcTable;
        }
        const uint32_t mcus = std::min(kStoreJobs / plan.count, span.mcuCount - column);
        EntropyBlock jobs[kStoreJobs];
        PrepareStoreJobs(context, plan, rowStart + column, mcus, jobs);
        uint32_t decoded = 0;
        const int32_t result = DecodeMcuBlocks(context, jobs, plan.count, mcus, &decoded);
        column += decoded / plan.count;
        Pipeline(context).storedMcus += decoded / plan.count;
        if (result != kResultOk) {
            geometry.mcuColumn = column + 1;
            return LoseDamagedInterval(context, result);
        }
    }
    geometry.mcuColumn = 0;
    return kResultOk;
}

int32_t DecodeMcuRow(CodecContext* context, uint8_t* const* rowTable, const McuRowSpan& span) {
    KernelGeometry& geometry = Kernels(context);
    BitReader& bits = Bits(context);
    if (geometry.pendingLostMcus != 0) {
        int32_t rowFinished = 0;
        AccountLostMcus(context, rowTable, span.visible, &rowFinished, kLostMcusPending);
        if (rowFinished != 0) {
            return kResultOk;
        }
    }
    const McuKernels kernels = ChooseKernels(context);
    for (uint32_t column = geometry.mcuColumn; column < span.mcuCount;) {
        geometry.mcuColumn = column;
        if (DataExhausted(bits)) {
            bits.endOfImage = 1;
            break;
        }
        if (const int32_t result = CheckRestart(context); result != kResultOk) {
            return result;
        }
        if (bits.endOfImage != 0) {
            break;
        }
        uint32_t done = 0;
        const int32_t result = DecodeMcus(context, span, column, kernels, &done);
        column += done;
        if (result != kResultOk) {
            // The damaged MCU counts as started: decoding resumes after it.
            geometry.mcuColumn = column + 1;
            return LoseDamagedInterval(context, result);
        }
    }
    if (bits.endOfImage != 0) {
        PaintUnreachedMcus(context, span, geometry.mcuColumn);
    }
    geometry.mcuColumn = 0;
    return kResultOk;
}

}  // namespace vorn
