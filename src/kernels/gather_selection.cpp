/*
 * Picks the routine that fills the encoder's sample slots by mapping the layout, flags, colour
 * model and processor level in the context to an entry in constant tables. Grey layouts are
 * settled directly, while colour layouts first select a family of kernels and then a member of it.
 * The result carries the slot width along with the kernel, because the later narrowing step
 * depends on both that width and the processor level. Selection only reads the context here; the
 * samples change in the adapting step, which has to follow the gathering.
 */
#include "kernels/gather_selection.h"

#include "kernels/kernel_selection.h"
#include "kernels/processor_level.h"

namespace vorn {
namespace {

constexpr uint32_t kWideSlot = 4;
constexpr uint32_t kNarrowSlot = 2;

enum KernelLayout : uint32_t {
    kLayoutGrey = 0,
    kLayout444 = 2,
    kLayout420 = 3,
    kLayoutWide = 4,
    kLayoutTall = 5,
    kLayoutGrey12 = 8
};

enum PackedYuvModel : uint32_t { kModelYuyv = 9, kModelUyvy = 10 };

// The vector twins of one 16-bit kernel; null where this build has none.
struct VectorTwins {
    GatherKernel sse2;
    GatherKernel avx2;
};

// The members of one colour layout.
struct ColourFamily {
    // The tables below fill these fields by position, and nearly all share one type, so a swapped
    // pair would still compile and select the wrong kernel.
    GatherKernel matrix;
    GatherKernel library;
    GatherKernel packedWide;
    GatherKernel packedNarrow;
    GatherKernel fast;
    VectorTwins fastTwins;
    GatherKernel plain;
};

#if VORN_COLOUR_ENCODE_AVX2
#define VORN_TWINS(name) VectorTwins{name##Sse2, name##Avx2}
#elif VORN_COLOUR_ENCODE_SSE2
#define VORN_TWINS(name) VectorTwins{name##Sse2, nullptr}
#else
#define VORN_TWINS(name) VectorTwins{nullptr, nullptr}
#endif

#if VORN_COLOUR_ENCODE_SSE2
// Grey has no AVX2 twin, so a processor with AVX2 falls through to the SSE2 one.
constexpr VectorTwins kGreyTwins = {GatherGreyMmxSse2, nullptr};
#else
constexpr VectorTwins kGreyTwins = {nullptr, nullptr};
#endif

constexpr ColourFamily kFamily444 = {GatherMatrix444,    GatherViaLibrary444, GatherPackedYuv444,
                                     GatherPackedYuv444Mmx, GatherYcc444Mmx, VORN_TWINS(GatherYcc444Mmx),
                                     GatherYcc444Plain};
constexpr ColourFamily kFamily422 = {GatherMatrix422,    GatherViaLibrary422, GatherPackedYuv422,
                                     GatherPackedYuv422Mmx, GatherYcc422Mmx, VORN_TWINS(GatherYcc422Mmx),
                                     GatherYcc422Plain};
constexpr ColourFamily kFamily420 = {GatherMatrix420,    GatherViaLibrary420, GatherPackedYuv420,
                                     GatherPackedYuv420Mmx, GatherYcc420Mmx, VORN_TWINS(GatherYcc420Mmx),
                                     GatherYcc420Plain};

// A 16-bit kernel, or the widest vector twin the processor runs.
GatherKernel Sixteen(GatherKernel portable, VectorTwins twins) {
    // Widest first: a processor with AVX2 also runs SSE2, so the reverse order would never reach
    // the AVX2 twin.
    if (twins.avx2 != nullptr && ProcessorHasAvx2()) {
        return twins.avx2;
    }
    if (twins.sse2 != nullptr && ProcessorHasSse2()) {
        return twins.sse2;
    }
    return portable;
}

bool Has(const CodecContext* context, uint32_t flag) { return (context->state.frame.flags & flag) != 0; }

GatherKernelChoice Choice(const CodecContext* context, GatherKernel gather, uint32_t slotBytes) {
    // For example, 4-byte slots at any level but kProcessorPlain give true, while 2-byte slots
    // give false at every level.
    const bool narrow = slotBytes == kWideSlot && context->state.frame.processorLevel != kProcessorPlain;
    return {gather, slotBytes, narrow};
}

// The order of the tests is the precedence: alternative order beats Lab, and both beat the packed
// models and the fast path.
GatherKernelChoice SelectColour(CodecContext* context, const ColourFamily& family) {
    if (Has(context, kFlagAlternativeOrder)) {
        return Choice(context, family.matrix, kWideSlot);
    }
    if (Has(context, kFlagLab)) {
        return Choice(context, family.library, kWideSlot);
    }
    const uint32_t model = Kernels(context).kernelColourModel;
    if (model == kModelYuyv || model == kModelUyvy) {
        if (Frame(context).processorLevel != kProcessorPlain) {
            return Choice(context, family.packedNarrow, kNarrowSlot);
        }
        return Choice(context, family.packedWide, kWideSlot);
    }
    // The 16-bit members read the pixel size from the pixel format, so the
    // 24- and 32-bit rows share one choice.
    if (FastPathAllowed(context)) {
        return Choice(context, Sixteen(family.fast, family.fastTwins), kNarrowSlot);
    }
    // Reached above the plain level too when the fast path is refused; Choice then requests
    // narrowing.
    return Choice(context, family.plain, kWideSlot);
}

}  // namespace

GatherKernelChoice SelectGatherKernel(CodecContext* context) {
    switch (Kernels(context).kernelLayout) {
        case kLayoutGrey:
            if (FastPathAllowed(context)) {
                return Choice(context, Sixteen(GatherGreyMmx, kGreyTwins), kNarrowSlot);
            }
            return Choice(context, GatherGreyPlain, kWideSlot);
        case kLayoutGrey12:
            return Choice(context, GatherGrey12, kWideSlot);
        case kLayout444:
            return SelectColour(context, kFamily444);
        case kLayout420:
            return SelectColour(context, kFamily420);
        case kLayoutWide:
        case kLayoutTall:
            // Bypasses Choice, which could otherwise request narrowing although no kernel has
            // written any slots.
            return {nullptr, kWideSlot, false};
        default:
            // Every layout value without a case of its own lands here, not just one.
            return SelectColour(context, kFamily422);
    }
}

void AdaptGatheredSlots(CodecContext* context, const GatherKernelChoice& choice) {
    if (choice.narrowSlots) {
        AdaptSampleSlots(context, kWideSlot, kNarrowSlot);
    }
}

}  // namespace vorn
