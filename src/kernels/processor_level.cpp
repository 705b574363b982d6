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

// AVX2 needs the leaf-7 feature bit and an operating system that saves the
// 256-bit registers on a task switch (OSXSAVE set and XCR0 enabling the SSE
// and AVX state). 32-bit Windows builds leave the AVX2 twins out: their
// compiler cannot align the stack for spilled 256-bit registers.
bool ReadAvx2Support() {
#if VORN_HAVE_CPUID && !defined(_WIN32)
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    constexpr unsigned int kOsSavesState = 1u << 27;
    constexpr unsigned int kAvx = 1u << 28;
    if ((ecx & (kOsSavesState | kAvx)) != (kOsSavesState | kAvx)) {
        return false;
    }
    unsigned int xcr0Low = 0;
    unsigned int xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    constexpr unsigned int kSseAndAvxState = 0x6;
    if ((xcr0Low & kSseAndAvxState) != kSseAndAvxState) {
        return false;
    }
    if (__get_cpuid_max(0, nullptr) < 7) {
        return false;
    }
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    constexpr unsigned int kAvx2 = 1u << 5;
    return (ebx & kAvx2) != 0;
#else
    return false;
#endif
}

void DetectOnce() {
    if (gDetectionDone.load(std::memory_order_acquire) != 0) {
        return;
    }
    const uint32_t features = ReadFeatureBits();
    gDetectedLevel.store(LevelFromFeatureBits(features), std::memory_order_relaxed);
    gDetectedSse2.store((features & kFeatureSse2) != 0 ? 1u : 0u, std::memory_order_relaxed);
    gDetectedAvx2.store((features & kFeatureSse2) != 0 && ReadAvx2Support() ? 1u : 0u, std::memory_order_relaxed);
    gDetectionDone.store(1, std::memory_order_release);
}

}  // namespace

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
