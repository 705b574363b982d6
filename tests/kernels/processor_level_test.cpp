#include "kernels/processor_level.h"

#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(
    Bits, LevelFromFeatures,
    ::testing::Values(FeatureCase{0, kProcessorPlain}, FeatureCase{~(kFeatureMmx | kFeatureSse | kFeatureSse2), 0},
                      FeatureCase{kFeatureMmx, kProcessorMmx},
                      FeatureCase{kFeatureMmx | kFeatureSse, kProcessorMmxExt},
                      FeatureCase{kFeatureMmx | kFeatureSse2, kProcessorMmxExt},
                      FeatureCase{kFeatureSse, kProcessorMmxExt}, FeatureCase{kFeatureSse2, kProcessorMmxExt},
                      FeatureCase{0xFFFFFFFFu, kProcessorMmxExt}));

class ProcessorLevelTest : public ::testing::Test {
protected:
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
    EXPECT_EQ(DetectProcessorLevel(), uint32_t{kProcessorMmxExt});
    EXPECT_TRUE(ProcessorHasSse2());
}
#elif !defined(__i386__)
TEST_F(ProcessorLevelTest, ProcessorsWithoutIdentificationRunPlainKernels) {
    EXPECT_EQ(DetectProcessorLevel(), uint32_t{kProcessorPlain});
    EXPECT_FALSE(ProcessorHasSse2());
}
#endif

TEST_F(ProcessorLevelTest, OverrideForcesTheLevelUntilCleared) {
    const uint32_t detected = DetectProcessorLevel();
    const bool sse2 = ProcessorHasSse2();
    for (uint32_t level : {0u, 1u, 2u}) {
        internal::ForceProcessorLevel(level, false);
        EXPECT_EQ(DetectProcessorLevel(), level);
        EXPECT_FALSE(ProcessorHasSse2());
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
    EXPECT_TRUE(!avx2 || ProcessorHasSse2());
    internal::ForceProcessorLevel(kProcessorMmxExt, false);
    EXPECT_FALSE(ProcessorHasAvx2());
    internal::ClearProcessorOverride();
    internal::DisableAvx2Twins();
    EXPECT_FALSE(ProcessorHasAvx2());
    EXPECT_EQ(ProcessorHasSse2(), sse2);
    internal::ClearProcessorOverride();
    EXPECT_EQ(ProcessorHasAvx2(), avx2);
}

}  // namespace
}  // namespace vorn
