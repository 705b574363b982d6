/*
 * Settles how a frame's components are laid out in an MCU and in which pixel format they come out.
 * MatchIntoContext copies the frame's fields into a SamplingMatch, lets MatchSamplingLayout choose
 * the pixel format, layout and colour model, and stores the answers back. MeasureMcu checks the
 * sampling factors and derives the MCU size in pixels. SetKernelGeometry runs the match again and
 * hands the results to the kernels; it reads the size MeasureMcu leaves in BandGeometry, so that
 * must be filled first.
 */
#include "decoder/sampling_layout.h"

#include <algorithm>
#include <cstring>

#include "decoder/mcu_row.h"

namespace vorn {

namespace {

constexpr uint32_t kMaxFactor = 4;
constexpr uint32_t kTableSlots = 4;
constexpr uint32_t kNitfModeBands = 3;

// Bytes of `pixels` host pixels in a pixel format.
uint32_t PixelBytes(uint32_t pixelFormat, uint32_t pixels) {
    // Sizes round up to whole bytes: 5 pixels of packed 4-bit take 3 bytes, and 3 pixels at 12
    // bits take 5. The default covers kPixelGrey12Packed and any value not listed.
    switch (pixelFormat) {
        case kPixelGrey8:
            return pixels;
        case kPixelGrey16:
            return 2 * pixels;
        case kPixelBgr24:
            return 3 * pixels;
        case kPixelBgr32:
            return 4 * pixels;
        case kPixelPacked4:
            return (pixels + 1) / 2;
        default:
            return (3 * pixels + 1) / 2;
    }
}

uint32_t ColourModelOfFormat(uint32_t pixelFormat, uint32_t fallback) {
    switch (pixelFormat) {
        case kPixelGrey8:
            return 0;
        case kPixelGrey16:
            return 1;
        case kPixelBgr24:
            return 2;
        case kPixelBgr32:
            return 3;
        case kPixelPacked4:
            return 4;
        case kPixelGrey12Packed:
            return 6;
        default:
            return fallback;
    }
}

bool KnownPixelFormat(uint32_t pixelFormat) {
    switch (pixelFormat) {
        case kPixelGrey8:
        case kPixelGrey16:
        case kPixelBgr24:
        case kPixelBgr32:
        case kPixelPacked4:
        case kPixelGrey12Packed:
            return true;
        default:
            return false;
    }
}

uint32_t DefaultPixelFormat(const SamplingMatch& match, const FrameFields& frame) {
    if (match.componentCount >= 3) {
        return kPixelBgr24;
    }
    if (frame.samplePrecision == 12) {
        return HasFlag(frame, kFlag16BitOutput) ? kPixelGrey16 : kPixelGrey12Packed;
    }
    // The quotient itself serves as the format number: 8 bits give 1 and 16 give 2. Fewer than 8
    // give 0, which the range check in MatchSamplingLayout refuses if it gets that far.
    return frame.samplePrecision / 8;
}

// The first layout entry whose eight factors are the frame's, or kLayoutCount.
uint32_t FindLayout(const CodecContext* context, const SamplingMatch& match) {
    for (uint32_t layout = 0; layout < kLayoutCount; ++layout) {
        // Whole arrays are compared, so the factors of components not in use have to agree as
        // well.
        const SamplingLayout& entry = context->state.layouts[layout];
        if (std::memcmp(entry.hFactor, match.hFactors, sizeof entry.hFactor) == 0 &&
            std::memcmp(entry.vFactor, match.vFactors, sizeof entry.vFactor) == 0) {
            return layout;
        }
    }
    return kLayoutCount;
}

// Fills a free slot with the frame's factors and the MCU they give.
void BuildFreeLayout(CodecContext* context, uint32_t slot, const SamplingMatch& match) {
    SamplingLayout& entry = context->state.layouts[slot];
    std::memcpy(entry.hFactor, match.hFactors, sizeof entry.hFactor);
    std::memcpy(entry.vFactor, match.vFactors, sizeof entry.vFactor);
    // The maximum runs over all four entries, whatever the component count: horizontal factors 2,
    // 1, 1, 0 give an MCU 16 pixels wide.
    const uint32_t largestH = *std::max_element(match.hFactors, match.hFactors + 4);
    const uint32_t largestV = *std::max_element(match.vFactors, match.vFactors + 4);
    entry.mcuWidth = 8 * largestH;
    entry.mcuHeight = 8 * largestV;
    // The generic kernels convert at most three components through this slot.
    const uint32_t most = slot == kFreeSlotFour ? kTableSlots : 3;
    entry.componentCount = std::min(match.componentCount, most);
}

void ChooseLayout(CodecContext* context, SamplingMatch& match) {
    uint32_t slot = kLayoutCount;
    // Either flag forces a free slot without a table search, even if a listed layout has the same
    // factors. When both are set, the missing colour transform wins.
    if ((match.flags & kFlagNoColourTransform) != 0) {
        slot = kFreeSlotThree;
    } else if ((match.flags & kFlagLab) != 0) {
        slot = kFreeSlotLibrary;
    } else {
        const uint32_t found = FindLayout(context, match);
        if (found < kLayoutCount) {
            match.layout = found;
            return;
        }
        slot = match.componentCount >= 4 ? kFreeSlotFour : kFreeSlotThree;
    }
    BuildFreeLayout(context, slot, match);
    match.layout = slot;
}

SamplingMatch MatchFromContext(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    SamplingMatch match{};
    match.colourModel = frame.colourModel;
    std::memcpy(match.precisions, frame.componentBits, sizeof frame.componentBits);
    std::memcpy(match.precisions + 4, frame.componentExtra, sizeof frame.componentExtra);
    match.layout = frame.samplingLayout;
    std::memcpy(match.hFactors, frame.hSampling, sizeof match.hFactors);
    std::memcpy(match.vFactors, frame.vSampling, sizeof match.vFactors);
    match.pixelFormat = Kernels(context).pixelFormat;
    match.componentCount = ComponentsInUse(frame);
    match.flags = frame.flags;
    return match;
}

}  // namespace

int32_t MatchIntoContext(CodecContext* context) {
    SamplingMatch match = MatchFromContext(context);
    // The match works on a copy, so a failure leaves the frame and kernel fields as they were.
    if (const int32_t result = MatchSamplingLayout(context, kMatchDecoder, &match); result != kResultOk) {
        return result;
    }
    FrameFields& frame = Frame(context);
    frame.samplingLayout = match.layout;
    frame.colourModel = match.colourModel;
    frame.flags = match.flags;
    Kernels(context).pixelFormat = match.pixelFormat;
    return kResultOk;
}

int32_t MatchSamplingLayout(CodecContext* context, int32_t mode, SamplingMatch* match) {
    if (mode != kMatchDecoder) {
        return kResultBadMode;
    }
    const FrameFields& frame = Frame(context);
    if (match->pixelFormat == 0) {
        match->pixelFormat = DefaultPixelFormat(*match, frame);
    }
    // Has to come before ChooseLayout, which picks the slot by this flag. MatchIntoContext also
    // writes the flag back to the frame, so it stays set for later calls.
    if (HasFlag(frame, kFlagNitf) && Markers(context).nitfImageMode == kNitfModeBands && match->componentCount >= 3) {
        match->flags |= kFlagNoColourTransform;
    }
    if (!IsLossless(frame)) {
        if (!KnownPixelFormat(match->pixelFormat)) {
            match->pixelFormat = match->componentCount >= 2 ? kPixelBgr24 : kPixelGrey8;
        }
        ChooseLayout(context, *match);
    }
    // Matters above all for lossless frames, whose format was not replaced by a known one above.
    if (match->pixelFormat == 0 || match->pixelFormat > kPixelGrey12Packed) {
        return kResultBadPrecision;
    }
    match->colourModel = ColourModelOfFormat(match->pixelFormat, match->colourModel);
    return kResultOk;
}

int32_t MeasureMcu(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    BandGeometry& bands = Bands(context);
    if (IsLossless(frame)) {
        // A lossless MCU is one full image row; the lower bound of 1 keeps the width from being
        // zero or negative.
        bands.mcuPixelWidth = static_cast<uint32_t>(std::max(frame.imageWidth, 1));
        bands.mcuPixelHeight = 1;
        return kResultOk;
    }
    if (frame.samplingLayout >= kLayoutCount) {
        return kResultBadLayout;
    }
    uint32_t largestH = 0;
    uint32_t largestV = 0;
    uint32_t largestArea = 0;
    uint32_t blocks = 0;
    const uint32_t count = ComponentsInUse(frame);
    for (uint32_t c = 0; c < count; ++c) {
        const uint32_t h = frame.hSampling[c];
        const uint32_t v = frame.vSampling[c];
        if (h < 1 || h > kMaxFactor || v < 1 || v > kMaxFactor) {
            return kResultBadSampling;
        }
        largestH = std::max(largestH, h);
        largestV = std::max(largestV, v);
        largestArea = std::max(largestArea, h * v);
        blocks += h * v;
    }
    // One component must have both the largest horizontal and the largest vertical factor. Factors
    // 2x2, 1x1, 1x1 pass with 4 = 4 and 6 blocks; 2x1 with 1x2 is refused, as 2 * 2 is 4 but the
    // largest area is 2.
    if (largestH * largestV != largestArea || blocks > kMaxBlocksPerMcu) {
        return kResultBadSampling;
    }
    bands.mcuPixelWidth = 8 * largestH;
    bands.mcuPixelHeight = 8 * largestV;
    return kResultOk;
}

int32_t SetKernelGeometry(CodecContext* context, int32_t mode) {
    // The match is stored in every mode, but a mode other than kMatchDecoder returns here with the
    // kernel geometry below not filled in.
    if (const int32_t result = MatchIntoContext(context); result != kResultOk || mode != kMatchDecoder) {
        return result;
    }
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    KernelGeometry& geometry = Kernels(context);
    geometry.kernelLayout = frame.samplingLayout;
    geometry.kernelColourModel = frame.colourModel;
    geometry.mcuWidth = bands.mcuPixelWidth;
    geometry.mcuHeight = bands.mcuPixelHeight;
    geometry.mcuComponents = ComponentsInUse(frame);
    geometry.mcuRowBytes = PixelBytes(geometry.pixelFormat, geometry.mcuWidth);
    geometry.blocksPerMcu = 0;
    for (uint32_t c = 0; c < kTableSlots; ++c) {
        // Slots beyond the component count are set to 0, so no counts from an earlier frame
        // remain. Factors 2x2, 1x1, 1x1 give 4, 1, 1, 0 and a total of 6.
        geometry.blocksPerComponent[c] = c < geometry.mcuComponents ? frame.hSampling[c] * frame.vSampling[c] : 0;
        geometry.blocksPerMcu += geometry.blocksPerComponent[c];
    }
    return kResultOk;
}

}  // namespace vorn
