#include "decoder/scan_gatherer.h"

#include <algorithm>
#include <cstddef>

#include "decoder/coefficient_store.h"
#include "decoder/decoding_tables.h"
#include "decoder/progressive_decoder.h"
#include "decoder/scan_bits.h"
#include "decoder/scan_refinement.h"
#include "decoder/scan_units.h"

namespace vorn {

namespace {

using scan::BlockBits;
using scan::ComponentExtent;
using scan::CorrectCoefficients;
using scan::CountUnit;
using scan::DecodeFirst;
using scan::ExtentOf;
using scan::LoadBlockBits;
using scan::PositionsFrom;
using scan::PrepareUnit;
using scan::RecoverFromDamage;
using scan::Refine;
using scan::RefineDc;
using scan::Refinement;
using scan::RefinementOf;
using scan::StoreBlockBits;
using scan::UnitStep;

constexpr uint32_t kBlockSamples = 64;
constexpr uint32_t kComponentSlots = 4;

// The first block of each component within an MCU entry of the store.
void FirstBlocks(CodecContext* context, uint32_t* firstBlock) {
    uint32_t block = 0;
    for (uint32_t c = 0; c < kComponentSlots; ++c) {
        firstBlock[c] = block;
        block += Kernels(context).blocksPerComponent[c];
    }
}

// The decoding forms of each component's tables, looked up once per row and
// again after anything that may have read table segments, and what kind of
// scan they serve: the positions of an AC scan's band (none for a scan with
// DC), whether it refines, and whether it refines DC alone.
struct ScanTables {
    const uint32_t* dc[kComponentSlots];
    const uint32_t* ac[kComponentSlots];
    uint64_t acBand;
    Refinement refinement;
    bool refining;
    bool dcRefinement;
};

void LookUpScanTables(CodecContext* context, ScanTables* tables) {
    for (uint32_t c = 0; c < kComponentSlots; ++c) {
        tables->dc[c] = static_cast<const uint32_t*>(DerivedForm(context, kTableDc, c));
        tables->ac[c] = static_cast<const uint32_t*>(DerivedForm(context, kTableAc, c));
    }
    const MarkerState& marker = Markers(context);
    const bool acScan = marker.spectralStart > 0 && marker.spectralStart <= marker.spectralEnd;
    tables->acBand = acScan ? PositionsFrom(marker.spectralStart, marker.spectralEnd) : 0;
    tables->refinement = RefinementOf(Pipeline(context));
    tables->refining = marker.approxHigh != 0;
    tables->dcRefinement = tables->refining && marker.spectralStart == 0 && marker.spectralEnd == 0;
}

// A block's mask, beside the blocks of its row.
inline uint64_t* MaskOf(const StoreRow& row, const int16_t* block) {
    return row.masks + static_cast<size_t>(block - row.blocks) / kBlockSamples;
}

// A block of the store, with the reader's working copy. Inside an
// end-of-band run an AC scan reads nothing for a block but the correction
// bits a refinement owes its non-zero coefficients; a block without any is
// counted off without being touched.
inline int32_t DecodeUnitBlock(BlockBits& state, int16_t* block, uint64_t* nonZero, uint32_t position,
                               uint32_t component, const ScanTables& tables) {
    DecoderPipeline& pipeline = Pipeline(state.context);
    if (pipeline.eobRun > 0 && tables.acBand != 0) {
        --pipeline.eobRun;
        return tables.refining ? CorrectCoefficients(state, block, *nonZero & tables.acBand, tables.refinement)
                               : kResultOk;
    }
    if (tables.dcRefinement) {
        return RefineDc(state, block, nonZero);
    }
    if (tables.refining) {
        return Refine(state, block, nonZero, tables.ac[component]);
    }
    return DecodeFirst(state, block, nonZero, &Bits(state.context).dcPredictors[position], tables.dc[component],
                       tables.ac[component]);
}

// A unit that could not be decoded: in a stream with restart intervals the
// rest of its interval is stepped over. Kept out of the gathering loops, whose
// registers it would otherwise take. The shared reader holds the bits.
[[gnu::noinline]] int32_t AfterUnitError(CodecContext* context, int32_t result, uint32_t unit, ScanTables* tables) {
    Pipeline(context).resumeMcu = unit;
    const int32_t recovered = RecoverFromDamage(context, result, true);
    LookUpScanTables(context, tables);
    return recovered;
}

// PrepareUnit, with the tables looked up again when a waiting marker may have
// been read. The shared reader holds the bits.
[[gnu::noinline]] int32_t PrepareUnitAndTables(CodecContext* context, bool singleComponent, uint32_t unit,
                                                UnitStep* step, ScanTables* tables) {
    const bool markerWaiting = Bits(context).markerPending != 0;
    const int32_t result = PrepareUnit(context, singleComponent, unit, step);
    if (markerWaiting) {
        LookUpScanTables(context, tables);
    }
    return result;
}

// The gathering loops keep the bit reader's working copy from unit to unit
// and hand it back to the shared reader around everything else that reads
// or moves it: the careful preparation of a unit, the recovery from damage,
// and the end of the loop.
class HeldBits {
public:
    explicit HeldBits(CodecContext* context) : state(LoadBlockBits(context)) {}
    ~HeldBits() { StoreBlockBits(state); }
    HeldBits(const HeldBits&) = delete;
    HeldBits& operator=(const HeldBits&) = delete;

    // Most units have data in hand, no marker waiting and nothing to step
    // over: for them the preparation only counts.
    int32_t PrepareUnit(bool singleComponent, uint32_t unit, UnitStep* step, ScanTables* tables) {
        const DecoderPipeline& pipeline = Pipeline(state.context);
        *step = UnitStep::kDecode;
        if (pipeline.skipUnits == 0 && Bits(state.context).markerPending == 0 && pipeline.gathering == 0 &&
            state.valid > 0) {
            CountUnit(state.context, step);
            return kResultOk;
        }
        StoreBlockBits(state);
        const int32_t result = PrepareUnitAndTables(state.context, singleComponent, unit, step, tables);
        state = LoadBlockBits(state.context);
        return result;
    }

    int32_t RecoverFromError(int32_t result, uint32_t unit, ScanTables* tables) {
        StoreBlockBits(state);
        const int32_t recovered = AfterUnitError(state.context, result, unit, tables);
        state = LoadBlockBits(state.context);
        return recovered;
    }

    BlockBits state;
};

// ---------------------------------------------------------------------------
// The two kinds of scan

// Every block of the scan's components in the MCU at the cursor, in `row`.
int32_t DecodeMcuBlocks(BlockBits& state, const StoreRow& row, const uint32_t* firstBlock, const ScanTables& tables) {
    CodecContext* context = state.context;
    const MarkerState& marker = Markers(context);
    const KernelGeometry& geometry = Kernels(context);
    int16_t* const mcu = Pipeline(context).coefficientCursor;
    const uint32_t scanCount = std::min(marker.scanComponentCount, kComponentSlots);
    for (uint32_t i = 0; i < scanCount; ++i) {
        const uint32_t c = std::min(marker.scanComponents[i], kComponentSlots - 1);
        for (uint32_t b = 0; b < geometry.blocksPerComponent[c]; ++b) {
            int16_t* block = mcu + kBlockSamples * (firstBlock[c] + b);
            if (const int32_t result = DecodeUnitBlock(state, block, MaskOf(row, block), i, c, tables);
                result != kResultOk) {
                return result;
            }
        }
    }
    return kResultOk;
}

// Over a store larger than the caches a scan waits on memory more than it
// decodes: the blocks this many MCUs ahead in the row are fetched while the
// current ones decode. Fetching every block, also those an end-of-band run
// will pass over, measured faster than choosing, and fetching on into the
// next row slower.
constexpr uint32_t kFetchAheadMcus = 12;
constexpr uint32_t kLineSamples = 32;

// A DC scan touches only the first coefficient of each block.
void FetchBlocks(const int16_t* first, uint32_t count, bool firstLineOnly) {
    for (uint32_t b = 0; b < count; ++b) {
        const int16_t* block = first + static_cast<size_t>(b) * kBlockSamples;
        __builtin_prefetch(block, 1);
        if (!firstLineOnly) {
            __builtin_prefetch(block + kLineSamples, 1);
            __builtin_prefetch(block + kBlockSamples - 1, 1);
        }
    }
}

int32_t GatherInterleaved(CodecContext* context, const McuRowSpan& span, const StoreRow& row) {
    const KernelGeometry& geometry = Kernels(context);
    DecoderPipeline& pipeline = Pipeline(context);
    uint32_t firstBlock[kComponentSlots];
    FirstBlocks(context, firstBlock);
    ScanTables tables{};
    LookUpScanTables(context, &tables);
    const size_t mcuSamples = static_cast<size_t>(geometry.blocksPerMcu) * kBlockSamples;
    const bool dcOnly = Markers(context).spectralEnd == 0;
    HeldBits held(context);
    for (uint32_t m = 0; m < span.mcuCount; ++m) {
        if (m + kFetchAheadMcus < span.mcuCount) {
            FetchBlocks(pipeline.coefficientCursor + kFetchAheadMcus * mcuSamples, geometry.blocksPerMcu, dcOnly);
        }
        UnitStep step = UnitStep::kDecode;
        if (const int32_t result = held.PrepareUnit(false, m, &step, &tables); result != kResultOk) {
            return result;
        }
        if (step == UnitStep::kEndRow) {
            return kResultOk;
        }
        if (step == UnitStep::kDecode) {
            if (const int32_t result = DecodeMcuBlocks(held.state, row, firstBlock, tables); result != kResultOk) {
                if (const int32_t recovered = held.RecoverFromError(result, m, &tables); recovered != kResultOk) {
                    return recovered;
                }
            }
        }
        pipeline.coefficientCursor += mcuSamples;
    }
    return kResultOk;
}

// A single-component scan codes only the component's blocks inside the
// image, one at a time in the component's own raster order.
int32_t GatherSingle(CodecContext* context, const McuRowSpan& span, const StoreRow& row) {
    const MarkerState& marker = Markers(context);
    const KernelGeometry& geometry = Kernels(context);
    const BandGeometry& bands = Bands(context);
    DecoderPipeline& pipeline = Pipeline(context);
    const uint32_t c = std::min(marker.scanComponents[0], kComponentSlots - 1);
    uint32_t firstBlock[kComponentSlots];
    FirstBlocks(context, firstBlock);
    const ComponentExtent extent = ExtentOf(context, c);
    const uint32_t mcuRow = span.top / bands.mcuPixelHeight;
    const size_t mcuSamples = static_cast<size_t>(geometry.blocksPerMcu) * kBlockSamples;
    ScanTables tables{};
    LookUpScanTables(context, &tables);
    HeldBits held(context);
    for (uint32_t r = 0; r < extent.v && mcuRow * extent.v + r < extent.blocksDown; ++r) {
        int16_t* const rowBlocks = pipeline.coefficientCursor + kBlockSamples * (firstBlock[c] + r * extent.h);
        for (uint32_t m = 0; m < span.mcuCount; ++m) {
            if (m + kFetchAheadMcus < span.mcuCount) {
                FetchBlocks(rowBlocks + (m + kFetchAheadMcus) * mcuSamples, extent.h, false);
            }
            for (uint32_t q = 0; q < extent.h && m * extent.h + q < extent.blocksAcross; ++q) {
                UnitStep step = UnitStep::kDecode;
                if (const int32_t result = held.PrepareUnit(true, q, &step, &tables); result != kResultOk) {
                    return result;
                }
                if (step == UnitStep::kEndRow) {
                    return kResultOk;
                }
                if (step == UnitStep::kSkip) {
                    continue;
                }
                int16_t* block = rowBlocks + m * mcuSamples + kBlockSamples * q;
                if (const int32_t result = DecodeUnitBlock(held.state, block, MaskOf(row, block), 0, c, tables);
                    result != kResultOk) {
                    if (const int32_t recovered = held.RecoverFromError(result, q, &tables);
                        recovered != kResultOk) {
                        return recovered;
                    }
                }
            }
        }
    }
    return kResultOk;
}

// The scan's data reached this MCU row.
void NoteReach(CodecContext* context, const McuRowSpan& span) {
    const uint64_t bottom = std::min<uint64_t>(static_cast<uint64_t>(span.top) + Bands(context).mcuPixelHeight,
                                               static_cast<uint32_t>(Frame(context).imageHeight));
    DecoderPipeline& pipeline = Pipeline(context);
    pipeline.reachBottom = std::max(pipeline.reachBottom, static_cast<int32_t>(bottom));
}

}  // namespace

int32_t GatherScanRow(CodecContext* context, const McuRowSpan& span) {
    DecoderPipeline& pipeline = Pipeline(context);
    // The store holds whole MCU rows: a scan is gathered across the image.
    if (span.left != 0 || span.mcuCount != scan::McusAcross(context)) {
        return kResultBadStripSize;
    }
    const StoreRow row = ScanStoreRow(context, span.top / Bands(context).mcuPixelHeight);
    if (row.blocks == nullptr) {
        return kResultNoMemory;
    }
    pipeline.coefficientCursor = row.blocks;
    const bool single = Markers(context).scanComponentCount == 1;
    pipeline.rowFirstUnit = pipeline.unitsCounted;
    const int32_t result = single ? GatherSingle(context, span, row) : GatherInterleaved(context, span, row);
    // The scan's data reached the row when the row counted a unit.
    if (pipeline.unitsCounted != pipeline.rowFirstUnit) {
        NoteReach(context, span);
    }
    if (result != kResultOk) {
        return result;
    }
    pipeline.coefficientCursor =
        row.blocks + static_cast<size_t>(span.mcuCount) * Kernels(context).blocksPerMcu * kBlockSamples;
    return kResultOk;
}

}  // namespace vorn
