/*
 * Checks how feature bits become a processor level, when AVX2 counts as usable, and what is
 * detected on the running machine. The two parametrised suites feed made-up words to functions
 * that depend only on their argument, so they give the same result on any processor. The
 * ProcessorLevelTest cases query the real machine and compare the answers with each other, with
 * the compiler or with the operating system. Forced levels and held-back twins stay in force
 * across calls, so that fixture clears them after each test.
 */
#include "kernels/processor_level.h"

#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vorn {
namespace {

struct FeatureCase {
    uint32_t featureBits;
    uint32_t level;
};

class LevelFromFeatures : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(LevelFromFeatures, ChoosesTheFamily) {
    EXPECT_EQ(LevelFromFeatureBits(GetParam().featureBits), GetParam().level);
}

// MMX alone gives the middle level, while SSE or SSE2 gives the extended one even without the MMX
// bit. The row with the inverted mask sets every bit except these three and still expects level 0,
// so unrelated bits must be ignored.
INSTANTIATE_TEST_SUITE_P(
    Bits, LevelFromFeatures,
    ::testing::Values(FeatureCase{0, kProcessorPlain}, FeatureCase{~(kFeatureMmx | kFeatureSse | kFeatureSse2), 0},
                      FeatureCase{kFeatureMmx, kProcessorMmx},
                      FeatureCase{kFeatureMmx | kFeatureSse, kProcessorMmxExt},
                      FeatureCase{kFeatureMmx | kFeatureSse2, kProcessorMmxExt},
                      FeatureCase{kFeatureSse, kProcessorMmxExt}, FeatureCase{kFeatureSse2, kProcessorMmxExt},
                      FeatureCase{0xFFFFFFFFu, kProcessorMmxExt}));

struct Avx2Case {
    const char* name;
    // In order: the word with the saved-state and AVX feature bits, the word saying which
    // registers the system saves, and the word with the AVX2 bit.
    Avx2Identification words;
    bool avx2;
};

// Both bits are required; two rows below each leave one out and expect false.
constexpr uint32_t kAvxReady = kFeatureOsSavesState | kFeatureAvx;

class Avx2FromWords : public ::testing::TestWithParam<Avx2Case> {};

TEST_P(Avx2FromWords, NeedsTheProcessorAndTheSavedState) {
    EXPECT_EQ(Avx2FromIdentification(GetParam().words), GetParam().avx2);
}

// Each refusing row with set bits breaks one condition and meets the others. A system that saves
// only one part of the register state is refused, so the state bits have to be tested together and
// not for any one of them. The NoAvx2 row sets every other bit of its word, which leaves the AVX2
// bit alone to decide.
INSTANTIATE_TEST_SUITE_P(
    Words, Avx2FromWords,
    ::testing::Values(Avx2Case{"Everything", {kAvxReady, kStateSseAndAvx, kFeatureAvx2}, true},
                      Avx2Case{"EveryBitSet", {~0u, ~0u, ~0u}, true},
                      Avx2Case{"NothingSet", {0, 0, 0}, false},
                      Avx2Case{"SystemDoesNotSaveState", {kFeatureAvx, kStateSseAndAvx, kFeatureAvx2}, false},
                      Avx2Case{"NoAvx", {kFeatureOsSavesState, kStateSseAndAvx, kFeatureAvx2}, false},
                      Avx2Case{"Only128BitStateSaved", {kAvxReady, 0x3, kFeatureAvx2}, false},
                      Avx2Case{"Only256BitStateSaved", {kAvxReady, 0x4, kFeatureAvx2}, false},
                      Avx2Case{"NoAvx2", {kAvxReady, kStateSseAndAvx, ~kFeatureAvx2}, false},
                      Avx2Case{"NoFunctionSeven", {kAvxReady, kStateSseAndAvx, 0}, false}),
    [](const ::testing::TestParamInfo<Avx2Case>& info) { return std::string(info.param.name); });

class ProcessorLevelTest : public ::testing::Test {
protected:
    // Runs even when an assertion ends a test early, so an override cannot leak into the next one.
    void TearDown() override { internal::ClearProcessorOverride(); }
};

TEST_F(ProcessorLevelTest, DetectionIsCachedAndWithinRange) {
    const uint32_t first = DetectProcessorLevel();
    EXPECT_LE(first, uint32_t{kProcessorMmxExt});
    EXPECT_EQ(DetectProcessorLevel(), first);
}

#if defined(__x86_64__)
// Every 64-bit x86 processor has SSE2.
TEST_F(ProcessorLevelTest, SixtyFourBitProcessorsRunTheExtendedFamily) {
    // SSE2 alone is enough for the extended family, so the level is the same on all of these
    // processors.
    EXPECT_EQ(DetectProcessorLevel(), uint32_t{kProcessorMmxExt});
    EXPECT_TRUE(ProcessorHasSse2());
}
#elif !defined(__i386__)
TEST_F(ProcessorLevelTest, ProcessorsWithoutIdentificationRunPlainKernels) {
    EXPECT_EQ(DetectProcessorLevel(), uint32_t{kProcessorPlain});
    EXPECT_FALSE(ProcessorHasSse2());
}
#endif

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
// The compiler's own run-time detection also asks for the saved 256-bit
// state, so it must agree on every processor and system.
TEST_F(ProcessorLevelTest, Avx2AgreesWithTheCompilersDetection) {
    // Fills the feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    EXPECT_EQ(ProcessorHasAvx2(), __builtin_cpu_supports("avx2") != 0);
}
#endif

#if defined(_WIN32)
// Windows reports AVX2 only where it saves the 256-bit registers.
TEST_F(ProcessorLevelTest, Avx2AgreesWithTheOperatingSystem) {
    EXPECT_EQ(ProcessorHasAvx2(), IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != 0);
}
#endif

TEST_F(ProcessorLevelTest, OverrideForcesTheLevelUntilCleared) {
    // The machine's own answers have to be read before anything is forced; they are what clearing
    // must bring back.
    const uint32_t detected = DetectProcessorLevel();
    const bool sse2 = ProcessorHasSse2();
    for (uint32_t level : {0u, 1u, 2u}) {
        // A new force replaces the one before it, with no clearing in between.
        internal::ForceProcessorLevel(level, false);
        EXPECT_EQ(DetectProcessorLevel(), level);
        EXPECT_FALSE(ProcessorHasSse2());
        // Passing true lets the processor's own answer through and does not claim SSE2 where it is
        // missing, hence the comparison with the stored value instead of true.
        internal::ForceProcessorLevel(level, true);
        EXPECT_EQ(ProcessorHasSse2(), sse2);
    }
    internal::ClearProcessorOverride();
    EXPECT_EQ(DetectProcessorLevel(), detected);
    EXPECT_EQ(ProcessorHasSse2(), sse2);
}

TEST_F(ProcessorLevelTest, Avx2TwinsNeedTheSse2TwinsAndCanBeHeldBack) {
    const bool avx2 = ProcessorHasAvx2();
    const bool sse2 = ProcessorHasSse2();
    // Reads as an implication: where AVX2 is reported, SSE2 must be too.
    EXPECT_TRUE(!avx2 || ProcessorHasSse2());
    // Hiding the vector twins takes AVX2 away along with SSE2, even at the highest level.
    internal::ForceProcessorLevel(kProcessorMmxExt, false);
    EXPECT_FALSE(ProcessorHasAvx2());
    // Cleared first, so that the next check sees the effect of DisableAvx2Twins alone.
    internal::ClearProcessorOverride();
    internal::DisableAvx2Twins();
    EXPECT_FALSE(ProcessorHasAvx2());
    EXPECT_EQ(ProcessorHasSse2(), sse2);
    // Clearing also lifts the hold on AVX2, not just a forced level.
    internal::ClearProcessorOverride();
    EXPECT_EQ(ProcessorHasAvx2(), avx2);
}

}  // namespace
}  // namespace vorn
