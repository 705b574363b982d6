// Which kernel family the processor can run: 0 plain (32-bit sample slots),
// 1 with the 16-bit lane arithmetic, 2 with its extended form.
#pragma once

#include <cstdint>

namespace vorn {

enum ProcessorLevel : uint32_t {
    kProcessorPlain = 0,
    kProcessorMmx = 1,
    kProcessorMmxExt = 2
};

// Feature bits of the identification word that choose the level.
enum ProcessorFeature : uint32_t {
    kFeatureMmx = 1u << 23,
    kFeatureSse = 1u << 25,
    kFeatureSse2 = 1u << 26
};

// Bits of the other identification words that decide whether the AVX2
// twins may run: the feature word ECX of function 1, the extended feature
// word EBX of function 7 and the register state the operating system has
// enabled (XCR0).
enum Avx2Feature : uint32_t {
    kFeatureOsSavesState = 1u << 27,  // ECX of function 1: XCR0 can be read
    kFeatureAvx = 1u << 28,           // ECX of function 1
    kFeatureAvx2 = 1u << 5,           // EBX of function 7
    kStateSseAndAvx = 0x6u            // XCR0: the 128- and 256-bit registers are saved
};

struct Avx2Identification {
    uint32_t featureEcx = 0;
    uint32_t enabledState = 0;      // XCR0's low word; 0 where it cannot be read
    uint32_t extendedFeatures = 0;  // 0 where the processor has no function 7
};

// Whether the processor runs AVX2 and the operating system saves the
// 256-bit registers on a task switch.
bool Avx2FromIdentification(const Avx2Identification& words);

// The level for an identification feature word: SSE or SSE2 gives 2 (with or
// without the MMX bit), MMX alone 1, anything else 0.
uint32_t LevelFromFeatureBits(uint32_t featureBits);

// Detected once per module and cached; later calls return the cache.
uint32_t DetectProcessorLevel();

// Whether the vector twins of the 16-bit kernels may run on this processor:
// the SSE2 twins, and the AVX2 ones where the processor and the operating
// system (which must save the 256-bit registers) both support them. This is
// independent of the level, which a host may lower below what the processor
// can do.
bool ProcessorHasSse2();
bool ProcessorHasAvx2();

namespace internal {

// Test only: makes DetectProcessorLevel return `level` (0 to 2) and, with
// `allowVectorTwins` false, ProcessorHasSse2 and ProcessorHasAvx2 return
// false, until ClearProcessorOverride.
void ForceProcessorLevel(uint32_t level, bool allowVectorTwins);
// Test only: keeps ProcessorHasAvx2 false (the SSE2 twins stand in) until
// ClearProcessorOverride.
void DisableAvx2Twins();
void ClearProcessorOverride();

}  // namespace internal

}  // namespace vorn
