// The pipeline's row output: the kernels that turn an MCU's blocks into host
// pixels, the blocks handed to the inverse DCT in pairs, the conversion of an
// MCU straight into the host rows or through the MCU buffer where the region
// cuts it, the painting of lost MCUs, and the output of an MCU row of the
// coefficient store.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "decoder/mcu_row.h"
#include "frame/codec_context.h"
#include "kernels/colour_decode.h"
#include "kernels/inverse_dct.h"
#include "kernels/kernel_selection.h"

namespace vorn {

inline constexpr uint32_t kMcuComponentSlots = 4;

struct McuKernels {
    ColourKernelChoice colour;
    // Two grey MCUs side by side at once, where the fast grey kernel serves.
    ColourKernel greyPair;
    InverseDctKernel transform;
    // First sample-area block of each component.
    uint32_t firstBlock[kMcuComponentSlots];
    uint32_t components[kMcuComponentSlots];
    uint32_t componentCount;
};

// The kernels of the current scan's components.
McuKernels ChooseKernels(CodecContext* context);
// The kernels of an output pass: every component of the frame, whatever the
// last scan held.
McuKernels ChooseOutputKernels(CodecContext* context);

inline void* SampleSlot(CodecContext* context, uint32_t block, uint32_t slotBytes) {
    constexpr size_t kBlockSamples = 64;
    return reinterpret_cast<uint8_t*>(context->sampleArea) + static_cast<size_t>(block) * kBlockSamples * slotBytes;
}

// Byte offset of an image column in the host rows of the visible span.
inline uint64_t HostOffset(CodecContext* context, const McuRowSpan& span, uint32_t x) {
    return static_cast<uint64_t>(x - static_cast<uint32_t>(span.visible.left)) * Bands(context).outputBitsPerPixel / 8;
}

// The MCU's part inside the visible rectangle, relative to the MCU's corner.
McuRegion VisiblePart(const McuRowSpan& span, uint32_t mcuLeft, const KernelGeometry& geometry);

// Converts a fully visible MCU straight into the host rows, `offset` bytes
// into each of them.
inline void ConvertWholeMcu(CodecContext* context, uint8_t* const* hostRows, uint64_t offset, const McuKernels& kernels) {
    if (kernels.colour.convert == nullptr) {
        return;
    }
    if (kernels.transform.slotBytes != kernels.colour.slotBytes) {
        AdaptSampleSlots(context, kernels.transform.slotBytes, kernels.colour.slotBytes);
    }
    const uint32_t mcuHeight = std::min(Kernels(context).mcuHeight, kMaxMcuRows);
    uint8_t* rows[kMaxMcuRows];
    for (uint32_t i = 0; i < mcuHeight; ++i) {
        rows[i] = hostRows[i] + offset;
    }
    kernels.colour.convert(context, rows);
}
// Converts two fully visible grey MCUs side by side, whose samples are in
// sample blocks 0 and 1, straight into the host rows.
void ConvertTwoWholeGreyMcus(CodecContext* context, uint8_t* const* hostRows, uint64_t offset,
                             const McuKernels& kernels);
// Converts the MCU in the sample area: straight into the host rows when all
// of it is visible, else through the MCU buffer.
void ConvertMcu(CodecContext* context, const McuRowSpan& span, uint32_t mcuLeft, const McuRegion& part,
                const McuKernels& kernels);

// The data ended inside the MCU row, before MCU `column`: the MCUs it never
// reached are painted as lost, instead of showing what an earlier band left
// in the row buffer.
void PaintUnreachedMcus(CodecContext* context, const McuRowSpan& span, uint32_t column);

// Hands blocks to the inverse DCT, two at a time where the kernel has a
// paired form: a block waits until its partner arrives or the MCU ends.
class BlockTransformer {
public:
    explicit BlockTransformer(const InverseDctKernel& kernel) : kernel_(kernel) {}

    void Add(const int16_t* coefficients, void* samples, const DequantTable* table) {
        if (kernel_.transformPair == nullptr) {
            kernel_.transform(coefficients, samples, table);
            return;
        }
        if (!waiting_) {
            coefficients_[0] = coefficients;
            samples_[0] = samples;
            tables_[0] = table;
            waiting_ = true;
            return;
        }
        coefficients_[1] = coefficients;
        samples_[1] = samples;
        tables_[1] = table;
        kernel_.transformPair(coefficients_, samples_, tables_);
        waiting_ = false;
    }

    void Finish() {
        if (waiting_) {
            kernel_.transform(coefficients_[0], samples_[0], tables_[0]);
            waiting_ = false;
        }
    }

private:
    const InverseDctKernel& kernel_;
    const int16_t* coefficients_[2]{};
    void* samples_[2]{};
    const DequantTable* tables_[2]{};
    bool waiting_ = false;
};

// Turns the MCU row of the coefficient store whose blocks start at
// `rowBlocks` into pixels: the MCUs that the span's visible part meets are
// dequantised, transformed and converted into the pipeline's row pointers.
int32_t OutputProgressiveRow(CodecContext* context, const McuRowSpan& span, const int16_t* rowBlocks);

}  // namespace vorn
