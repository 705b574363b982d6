/*
 * Turns the coefficients of MCUs into host pixels. OutputProgressiveRow walks one MCU row of the
 * store, sends the blocks of a visible MCU through the inverse DCT into the sample area, and has
 * ConvertMcu write the pixels. A wholly visible MCU is converted straight into the host rows; one
 * that is cut or lost is built in the MCU buffer and only its visible part is copied out. The
 * sample area and the MCU buffer are reused from one MCU to the next, so each MCU must be finished
 * before another starts.
 */
#include "decoder/mcu_output.h"

#include <algorithm>

#include "decoder/decoding_tables.h"
#include "decoder/sampling_layout.h"

namespace vorn {

namespace {

constexpr uint32_t kBlockSamples = 64;
constexpr uint32_t kTableSlots = 4;

// The rows of the MCU buffer; returns how many.
uint32_t McuBufferRows(CodecContext* context, uint8_t** rows) {
    const KernelGeometry& geometry = Kernels(context);
    // The cap is the length of the row arrays that the callers pass in.
    const uint32_t mcuHeight = std::min(geometry.mcuHeight, kMaxMcuRows);
    for (uint32_t i = 0; i < mcuHeight; ++i) {
        rows[i] = context->mcuBuffer + static_cast<size_t>(i) * geometry.mcuRowBytes;
    }
    return mcuHeight;
}

// Copies the visible part of the MCU in the MCU buffer into the host rows.
void CopyVisiblePart(CodecContext* context, const McuRowSpan& span, uint32_t mcuLeft, const McuRegion& part) {
    // Row pointer 0 stands for the top visible row. With the MCU row at 16 and the visible part
    // from 20, part.y0 is 4 and the index is 16 + 4 - 20 = 0.
    uint8_t* const* hostRows = Pipeline(context).rowPointers + (span.top + part.y0 - static_cast<uint32_t>(span.visible.top));
    const uint64_t offset = HostOffset(context, span, mcuLeft + part.x0);
    uint8_t* rows[kMaxMcuRows];
    for (uint32_t i = 0; i < part.y1 - part.y0; ++i) {
        rows[i] = hostRows[i] + offset;
    }
    CopyMcuRegion(context, rows, part);
}

// An MCU whose units a damaged restart interval took is painted as lost, as
// a sequential decode paints the MCUs it steps over.
void PaintLostMcu(CodecContext* context, const McuRowSpan& span, uint32_t mcuLeft, const McuRegion& part) {
    uint8_t* rows[kMaxMcuRows];
    const uint32_t rowCount = McuBufferRows(context, rows);
    // The whole MCU is painted in the MCU buffer, so that the paint cannot spill into host pixels
    // outside the visible part.
    FillLostMcus(context, rows, 0, 1, rowCount);
    CopyVisiblePart(context, span, mcuLeft, part);
}

// Bits run from the lowest up: MCU 19 is bit 3 of byte 2.
bool McuLost(const uint8_t* lost, size_t mcu) { return (lost[mcu >> 3] & (1u << (mcu & 7))) != 0; }

}  // namespace

McuKernels ChooseKernels(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const MarkerState& marker = Markers(context);
    McuKernels kernels{};
    const bool fastPath = FastPathAllowed(context);
    kernels.colour = SelectColourKernel(context, fastPath);
    kernels.greyPair = SelectGreyPairKernel(context, fastPath);
    kernels.transform = SelectInverseDct(frame.processorLevel, frame.samplePrecision);
    uint32_t block = 0;
    const uint32_t count = ComponentsInUse(frame);
    for (uint32_t c = 0; c < count; ++c) {
        // Blocks are numbered through the MCU in component order: with 4, 1 and 1 blocks per
        // component, the first blocks are 0, 4 and 5.
        kernels.firstBlock[c] = block;
        block += Kernels(context).blocksPerComponent[c];
    }
    // A proprietary stream has no scan header: its one scan holds every component.
    if (marker.scanComponentCount == 0) {
        kernels.componentCount = count;
        for (uint32_t c = 0; c < count; ++c) {
            kernels.components[c] = c;
        }
    } else {
        kernels.componentCount = std::min(marker.scanComponentCount, kTableSlots);
        for (uint32_t k = 0; k < kernels.componentCount; ++k) {
            // The index is held below the frame's component count, because it later selects
            // entries of firstBlock and blocksPerComponent.
            kernels.components[k] = std::min(marker.scanComponents[k], count - 1);
        }
    }
    return kernels;
}

McuKernels ChooseOutputKernels(CodecContext* context) {
    MarkerState& marker = Markers(context);
    const uint32_t scanCount = marker.scanComponentCount;
    // ChooseKernels takes its component count from the marker state, so the full count is put
    // there for the call and the scan's own count is restored afterwards.
    marker.scanComponentCount = ComponentsInUse(Frame(context));
    McuKernels kernels = ChooseKernels(context);
    marker.scanComponentCount = scanCount;
    kernels.componentCount = ComponentsInUse(Frame(context));
    for (uint32_t c = 0; c < kernels.componentCount; ++c) {
        // The list from ChooseKernels still follows scanComponents, which describe the last scan,
        // so it is replaced by all components in order.
        kernels.components[c] = c;
    }
    return kernels;
}

McuRegion VisiblePart(const McuRowSpan& span, uint32_t mcuLeft, const KernelGeometry& geometry) {
    McuRegion region{};
    if (IsEmpty(span.visible)) {
        return region;
    }
    const int32_t left = ClampToInt(mcuLeft);
    const int32_t top = ClampToInt(span.top);
    const int32_t x0 = std::max(span.visible.left, left);
    const int32_t x1 = std::min(span.visible.right, left + static_cast<int32_t>(geometry.mcuWidth));
    const int32_t y0 = std::max(span.visible.top, top);
    const int32_t y1 = std::min(span.visible.bottom, top + static_cast<int32_t>(geometry.mcuHeight));
    if (x0 >= x1 || y0 >= y1) {
        return region;
    }
    // For a 16-pixel-wide MCU at column 32 and a visible span of 40 to 100, x0 is 8 and x1 is 16.
    // An MCU outside the span keeps the all-zero region, which callers recognise by x0 not being
    // below x1.
    region = {static_cast<uint32_t>(x0 - left), static_cast<uint32_t>(y0 - top), static_cast<uint32_t>(x1 - left),
              static_cast<uint32_t>(y1 - top)};
    return region;
}

// The pair kernel is called without a null test and the sample slots are not adapted first, so the
// caller must have checked both. The host rows must hold eight entries.
void ConvertTwoWholeGreyMcus(CodecContext* context, uint8_t* const* hostRows, uint64_t offset,
                             const McuKernels& kernels) {
    constexpr uint32_t kGreyMcuRows = 8;
    uint8_t* rows[kGreyMcuRows];
    for (uint32_t i = 0; i < kGreyMcuRows; ++i) {
        rows[i] = hostRows[i] + offset;
    }
    kernels.greyPair(context, rows);
}

void ConvertMcu(CodecContext* context, const McuRowSpan& span, uint32_t mcuLeft, const McuRegion& part,
                const McuKernels& kernels) {
    const KernelGeometry& geometry = Kernels(context);
    if (kernels.colour.convert == nullptr) {
        return;
    }
    if (part.x0 == 0 && part.y0 == 0 && part.x1 == geometry.mcuWidth && part.y1 == geometry.mcuHeight) {
        uint8_t* const* hostRows = Pipeline(context).rowPointers + (span.top - static_cast<uint32_t>(span.visible.top));
        ConvertWholeMcu(context, hostRows, HostOffset(context, span, mcuLeft), kernels);
        return;
    }
    // The colour kernel reads samples in its own slot size, so this must come before the
    // conversion.
    AdaptSampleSlots(context, kernels.transform.slotBytes, kernels.colour.slotBytes);
    uint8_t* rows[kMaxMcuRows];
    McuBufferRows(context, rows);
    kernels.colour.convert(context, rows);
    CopyVisiblePart(context, span, mcuLeft, part);
}

void PaintUnreachedMcus(CodecContext* context, const McuRowSpan& span, uint32_t column) {
    const KernelGeometry& geometry = Kernels(context);
    for (; column < span.mcuCount; ++column) {
        const uint32_t mcuLeft = span.left + column * geometry.mcuWidth;
        const McuRegion part = VisiblePart(span, mcuLeft, geometry);
        if (part.x0 < part.x1) {
            PaintLostMcu(context, span, mcuLeft, part);
        }
    }
}

int32_t OutputProgressiveRow(CodecContext* context, const McuRowSpan& span, const int16_t* rowBlocks) {
    if (IsEmpty(span.visible)) {
        return kResultOk;
    }
    const McuKernels kernels = ChooseOutputKernels(context);
    const KernelGeometry& geometry = Kernels(context);
    const size_t mcuSamples = static_cast<size_t>(geometry.blocksPerMcu) * kBlockSamples;
    const uint8_t* lost = Pipeline(context).lostMcus;
    // Rounds up to whole MCUs: a width of 100 with 16-pixel MCUs gives 7. For a row whose top is
    // 32 and MCU height 16, the first MCU below is then 2 * 7 = 14, matching the raster order of
    // the lost bits.
    const uint64_t across = (static_cast<uint64_t>(Frame(context).imageWidth) + geometry.mcuWidth - 1) / geometry.mcuWidth;
    // The store holds whole MCU rows: the row's first MCU is its left edge's.
    const size_t firstMcu = static_cast<size_t>(span.top / geometry.mcuHeight * across);
    for (uint32_t column = 0; column < span.mcuCount; ++column) {
        const uint32_t mcuLeft = span.left + column * geometry.mcuWidth;
        const McuRegion part = VisiblePart(span, mcuLeft, geometry);
        if (part.x0 >= part.x1) {
            continue;
        }
        if (lost != nullptr && McuLost(lost, firstMcu + column)) {
            PaintLostMcu(context, span, mcuLeft, part);
            continue;
        }
        const int16_t* mcu = rowBlocks + column * mcuSamples;
        BlockTransformer transformer(kernels.transform);
        for (uint32_t k = 0; k < kernels.componentCount; ++k) {
            const uint32_t c = kernels.components[k];
            const auto* dequant = static_cast<const DequantTable*>(DerivedForm(context, kTableQuant, c));
            if (dequant == nullptr) {
                // Leaves the row part-way: MCUs further left may already be in the host rows, and
                // outputBottom is not raised.
                return kResultNoQuantTable;
            }
            for (uint32_t b = 0; b < geometry.blocksPerComponent[c]; ++b) {
                const uint32_t block = kernels.firstBlock[c] + b;
                transformer.Add(mcu + static_cast<size_t>(block) * kBlockSamples,
                                SampleSlot(context, block, kernels.transform.slotBytes), dequant);
            }
        }
        // With a paired kernel, an odd block count leaves one block waiting: three blocks make one
        // pair and a single. It must be transformed before ConvertMcu reads the sample area.
        transformer.Finish();
        ConvertMcu(context, span, mcuLeft, part, kernels);
    }
    // The maximum keeps the mark from moving up when a higher row is output later.
    Pipeline(context).outputBottom = std::max(Pipeline(context).outputBottom, span.visible.bottom);
    return kResultOk;
}

}  // namespace vorn
