/*
 * Maps an image's layout, flags, precision and pixel format to a kernel pointer and the slot width
 * in bytes of the samples it reads. FastPathAllowed gives its verdict first, and the colour and
 * grey pair selections both take it as an argument, so they agree only when handed the same one.
 * The chosen width then goes to AdaptSampleSlots, which compares it with what the inverse DCT
 * wrote and converts the shared sample area in place before the kernel runs. No choice is stored
 * here: each follows the context and processor state at the call.
 */
#include "kernels/kernel_selection.h"

#include <algorithm>

#include "kernels/inverse_dct.h"
#include "kernels/processor_level.h"

namespace vorn {
namespace {

constexpr uint32_t kWideSlot = 4;
constexpr uint32_t kNarrowSlot = 2;

// These numbers are compared as ranges too: FastPathAllowed takes 1 to 3 as the standard layouts,
// and SelectColourKernel sends 8 to 12 to SelectFree, so 9, 10 and 11 are accepted there without a
// name.
enum KernelLayout : uint32_t {
    kLayoutGrey = 0,
    kLayout422 = 1,
    kLayout444 = 2,
    kLayout420 = 3,
    kLayoutFreeThree = 6,
    kLayoutFreeFour = 7,
    kLayoutFirstSingle = 8,
    kLayoutLastSingle = 12,
    kLayoutLibrary = 13
};

constexpr ColourKernelChoice Wide(ColourKernel kernel) { return {kernel, kWideSlot}; }

// The vector twins of one 16-bit kernel; null where this build has none.
struct VectorTwins {
    ColourKernel sse2;
    ColourKernel avx2;
};

// A 16-bit kernel, or the widest vector twin the processor runs.
ColourKernelChoice Narrow(ColourKernel portable, VectorTwins twins) {
    // AVX2 is asked about first because a processor that passes this test passes the SSE2 one too;
    // in the opposite order the wider twin would not be reached.
    if (twins.avx2 != nullptr && ProcessorHasAvx2()) {
        return {twins.avx2, kNarrowSlot};
    }
    if (twins.sse2 != nullptr && ProcessorHasSse2()) {
        return {twins.sse2, kNarrowSlot};
    }
    return {portable, kNarrowSlot};
}

#if VORN_COLOUR_DECODE_AVX2
#define VORN_TWINS(name) VectorTwins{name##Sse2, name##Avx2}
#elif VORN_COLOUR_DECODE_SSE2
#define VORN_TWINS(name) VectorTwins{name##Sse2, nullptr}
#else
#define VORN_TWINS(name) VectorTwins{nullptr, nullptr}
#endif

bool Has(const CodecContext* context, uint32_t flag) { return (context->state.frame.flags & flag) != 0; }

ColourKernelChoice SelectGrey(const CodecContext* context, bool fastPath) {
    // Precision comes before the verdict because FastPathAllowed checks the pixel format, not the
    // precision: a 12-bit image written as grey bytes can arrive with fastPath true and still has
    // to take the wide kernel.
    if (context->state.frame.samplePrecision == 12) {
        return Wide(DecodeGrey12);
    }
    return fastPath ? Narrow(DecodeGreyMmx, VORN_TWINS(DecodeGreyMmx)) : Wide(DecodeGreyPlain);
}

ColourKernelChoice SelectStandard(const CodecContext* context, bool fastPath, ColourKernelChoice fast,
                                  ColourKernel plain) {
    if (Has(context, kFlagAlternativeOrder)) {
        return Wide(DecodeYccMatrix);
    }
    return fastPath ? fast : Wide(plain);
}

ColourKernelChoice SelectFour(CodecContext* context) {
    // The generic kernel needs all four components in the current scan, so a scan with fewer goes
    // to the library and the choice can differ between scans of one image.
    if (Has(context, kFlagAdobe) || Markers(context).scanComponentCount != 4) {
        return Wide(DecodeViaLibrary4);
    }
    return Wide(DecodeYccGeneric);
}

ColourKernelChoice SelectFree(const CodecContext* context) {
    // This flag outranks the alternative order, and its narrow slots do not depend on the fast
    // path verdict. After an inverse DCT that wrote wide slots, AdaptSampleSlots must narrow them
    // before DecodeDirect reads them.
    if (Has(context, kFlagNoColourTransform)) {
        return {DecodeDirect, kNarrowSlot};
    }
    if (Has(context, kFlagAlternativeOrder)) {
        return Wide(DecodeYccMatrix);
    }
    return Wide(DecodeYccGeneric);
}

ColourKernelChoice SelectWithoutKernel(const CodecContext* context) {
    if (Has(context, kFlagAlternativeOrder)) {
        return Wide(DecodeYccMatrix);
    }
    // Layouts 4 and 5, for instance, end here, so `convert` must be tested for null before it is
    // called.
    return {nullptr, kWideSlot};
}

}  // namespace

bool FastPathAllowed(CodecContext* context) {
    const KernelGeometry& geometry = Kernels(context);
    if (Frame(context).processorLevel == kProcessorPlain) {
        return false;
    }
    if (geometry.kernelLayout == kLayoutGrey) {
        return geometry.pixelFormat == kPixelGrey8;
    }
    const bool standard = geometry.kernelLayout >= kLayout422 && geometry.kernelLayout <= kLayout420;
    const bool pixels = geometry.pixelFormat == kPixelBgr24 || geometry.pixelFormat == kPixelBgr32;
    return standard && pixels && !Has(context, kFlagAlternativeOrder) && !Has(context, kFlagLab);
}

ColourKernelChoice SelectColourKernel(CodecContext* context, bool fastPath) {
    const uint32_t layout = Kernels(context).kernelLayout;
    switch (layout) {
        case kLayoutGrey:
            return SelectGrey(context, fastPath);
        case kLayout422:
            return SelectStandard(context, fastPath, Narrow(DecodeYcc422Mmx, VORN_TWINS(DecodeYcc422Mmx)),
                                  DecodeYcc422Plain);
        case kLayout444:
            return SelectStandard(context, fastPath, Narrow(DecodeYcc444Mmx, VORN_TWINS(DecodeYcc444Mmx)),
                                  DecodeYcc444Plain);
        case kLayout420:
            return SelectStandard(context, fastPath, Narrow(DecodeYcc420Mmx, VORN_TWINS(DecodeYcc420Mmx)),
                                  DecodeYcc420Plain);
        case kLayoutFreeFour:
            return SelectFour(context);
        case kLayoutLibrary:
            return Wide(Kernels(context).pixelFormat == kPixelGrey8 ? DecodeGreyPlain : DecodeViaLibrary3);
        default:
            break;
    }
    if (layout == kLayoutFreeThree || (layout >= kLayoutFirstSingle && layout <= kLayoutLastSingle)) {
        return SelectFree(context);
    }
    return SelectWithoutKernel(context);
}

ColourKernel SelectGreyPairKernel(CodecContext* context, bool fastPath) {
    // These conditions mirror the fast branch of SelectGrey and must change together with it, or
    // pairs and single MCUs would be converted by different kernel families.
    const bool fastGrey = Kernels(context).kernelLayout == kLayoutGrey && fastPath &&
                          context->state.frame.samplePrecision != 12;
    return fastGrey ? Narrow(DecodeGreyPairMmx, VORN_TWINS(DecodeGreyPairMmx)).convert : nullptr;
}

void AdaptSampleSlots(CodecContext* context, uint32_t producedSlotBytes, uint32_t consumedSlotBytes) {
    // Six blocks give 384 samples; 70 would give 4480 and are held to the 4096 that the area has
    // room for.
    const uint32_t samples = std::min<uint32_t>(64 * Kernels(context).blocksPerMcu, kSampleAreaSamples);
    if (producedSlotBytes == kNarrowSlot && consumedSlotBytes == kWideSlot) {
        WidenSampleSlots(context->sampleArea, samples);
    } else if (producedSlotBytes == kWideSlot && consumedSlotBytes == kNarrowSlot) {
        NarrowSampleSlots(context->sampleArea, samples);
    }
}

}  // namespace vorn
