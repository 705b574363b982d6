#include "kernels/processor_level.h"

#include <atomic>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__))
#include <cpuid.h>
#define VORN_HAVE_CPUID 1
#else
#define VORN_HAVE_CPUID 0
#endif

namespace vorn {
namespace {

// The module-wide cache, zero at load. Written without a lock: concurrent
// first calls may each detect, but every writer stores the same values, and
// the done flag is published after them.
std::atomic<uint32_t> gDetectedLevel{0};
std::atomic<uint32_t> gDetectedSse2{0};
std::atomic<uint32_t> gDetectedAvx2{0};
std::atomic<uint32_t> gDetectionDone{0};

constexpr int32_t kNoOverride = -1;
std::atomic<int32_t> gForcedLevel{kNoOverride};
std::atomic<uint32_t> gForcedTwins{0};
std::atomic<uint32_t> gAvx2Disabled{0};

// The feature word (EDX) of identification function 1, or 0 where the
// processor has no identification instruction. __get_cpuid first checks
// that the instruction exists (on 32-bit processors by toggling the ID bit
// of the flags register) and reports failure instead of executing it, so no
// exception guard is needed around it.
uint32_t ReadFeatureBits() {
#if VORN_HAVE_CPUID
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return 0;
    }
    return edx;
#else
    return 0;
#endif
}

// The identification words that decide AVX2. XCR0 is read only where the
// operating system says it may be (OSXSAVE), as the instruction faults
// otherwise. The same instructions answer on Windows and on Linux: a system
// that does not save the 256-bit registers leaves OSXSAVE clear or their
// state out of XCR0.
Avx2Identification ReadAvx2Identification() {
    Avx2Identification words;
#if VORN_HAVE_CPUID
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return words;
    }
    words.featureEcx = ecx;
    if ((ecx & kFeatureOsSavesState) != 0) {
        unsigned int xcr0Low = 0;
        unsigned int xcr0High = 0;
        __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
        words.enabledState = xcr0Low;
    }
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        words.extendedFeatures = ebx;
    }
#endif
    return words;
}

void DetectOnce() {
    if (gDetectionDone.load(std::memory_order_acquire) != 0) {
        return;
    }
    const uint32_t features = ReadFeatureBits();
    gDetectedLevel.store(LevelFromFeatureBits(features), std::memory_order_relaxed);
    gDetectedSse2.store((features & kFeatureSse2) != 0 ? 1u : 0u, std::memory_order_relaxed);
    const bool avx2 = (features & kFeatureSse2) != 0 && Avx2FromIdentification(ReadAvx2Identification());
    gDetectedAvx2.store(avx2 ? 1u : 0u, std::memory_order_relaxed);
    gDetectionDone.store(1, std::memory_order_release);
}

}  // namespace

bool Avx2FromIdentification(const Avx2Identification& words) {
    constexpr uint32_t kAvxAndSavedState = kFeatureOsSavesState | kFeatureAvx;
    return (words.featureEcx & kAvxAndSavedState) == kAvxAndSavedState &&
           (words.enabledState & kStateSseAndAvx) == kStateSseAndAvx && (words.extendedFeatures & kFeatureAvx2) != 0;
}

uint32_t LevelFromFeatureBits(uint32_t featureBits) {
    if ((featureBits & (kFeatureSse2 | kFeatureSse)) != 0) {
        return kProcessorMmxExt;
    }
    if ((featureBits & kFeatureMmx) != 0) {
        return kProcessorMmx;
    }
    return kProcessorPlain;
}

uint32_t DetectProcessorLevel() {
    const int32_t forced = gForcedLevel.load(std::memory_order_relaxed);
    if (forced != kNoOverride) {
        return static_cast<uint32_t>(forced);
    }
    DetectOnce();
    return gDetectedLevel.load(std::memory_order_relaxed);
}

bool ProcessorHasSse2() {
    DetectOnce();
    const bool detected = gDetectedSse2.load(std::memory_order_relaxed) != 0;
    if (gForcedLevel.load(std::memory_order_relaxed) != kNoOverride) {
        return detected && gForcedTwins.load(std::memory_order_relaxed) != 0;
    }
    return detected;
}

bool ProcessorHasAvx2() {
    DetectOnce();
    if (gAvx2Disabled.load(std::memory_order_relaxed) != 0) {
        return false;
    }
    return ProcessorHasSse2() && gDetectedAvx2.load(std::memory_order_relaxed) != 0;
}

namespace internal {

void ForceProcessorLevel(uint32_t level, bool allowVectorTwins) {
    gForcedTwins.store(allowVectorTwins ? 1u : 0u, std::memory_order_relaxed);
    gForcedLevel.store(static_cast<int32_t>(level > kProcessorMmxExt ? kProcessorMmxExt : level),
                       std::memory_order_relaxed);
}

void DisableAvx2Twins() { gAvx2Disabled.store(1, std::memory_order_relaxed); }

void ClearProcessorOverride() {
    gForcedLevel.store(kNoOverride, std::memory_order_relaxed);
    gAvx2Disabled.store(0, std::memory_order_relaxed);
}

}  // namespace internal

}  // namespace vorn
