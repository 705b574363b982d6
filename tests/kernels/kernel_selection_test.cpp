/*
 * Checks which colour kernel is chosen for a context and how decoded samples are moved between
 * 2-byte and 4-byte slots. The selection tests write layout, pixel format, precision and level
 * into the context, ask FastPathAllowed about it and hand that answer to the selector. The
 * slotBytes that comes back with a kernel is the width in which it reads samples, and
 * AdaptSampleSlots converts sampleArea in place from one width to the other. Forced processor
 * settings live outside the context, so the shared fixture clears them after each test.
 */
#include "kernels/kernel_selection.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/context.h"
#include "kernels/processor_level.h"
#include "support/test_support.h"

namespace vorn {
namespace {

// The base set-up runs first and the base tear-down last, so the context is created and destroyed
// entirely between the two.
class SelectionTest : public test::KernelLeakCheck {
protected:
    void SetUp() override {
        test::KernelLeakCheck::SetUp();
        context_ = CreateCodecContext();
        // A fatal failure here keeps the test body from running, which is why the bodies use
        // context_ unchecked.
        ASSERT_NE(context_, nullptr);
        ResetCodecDefaults(context_, 0);
    }

    void TearDown() override {
        // The override does not belong to the context and stays in force until cleared; without
        // this call a forced level or a held-back twin would reach the next test.
        internal::ClearProcessorOverride();
        DestroyCodecContext(context_);
        test::KernelLeakCheck::TearDown();
    }

    CodecContext* context_ = nullptr;
};

struct SelectionCase {
    std::string name;
    uint32_t layout;
    uint32_t flags;
    uint32_t precision;
    uint32_t pixelFormat;
    uint32_t scanComponents;
    uint32_t level;
    // Null where the combination has no kernel.
    ColourKernel expected;
    // 2 for the MMX kernels and DecodeDirect, 4 for the other rows, including the one without a
    // kernel.
    uint32_t slotBytes;
};

// Rows that differ in one input show which rule wins. On layout 6 both flags together give
// DecodeDirect, kFlagAlternativeOrder alone gives DecodeYccMatrix and no flag gives
// DecodeYccGeneric, so the missing colour transform is decided first. On layout 1 the alternative
// order beats the fast kernel even at level 2. A precision of 12 takes DecodeGrey12 at level 0 and
// at level 2.
const SelectionCase kSelectionCases[] = {
    {"TwelveBitGreyAtEveryLevel", 0, 0, 12, 11, 1, 2, DecodeGrey12, 4},
    {"TwelveBitGreyPlain", 0, 0, 12, 2, 1, 0, DecodeGrey12, 4},
    {"GreyFast", 0, 0, 8, 1, 1, 1, DecodeGreyMmx, 2},
    {"GreyPlainLevel", 0, 0, 8, 1, 1, 0, DecodeGreyPlain, 4},
    {"GreyIntoColourRows", 0, 0, 8, 3, 1, 2, DecodeGreyPlain, 4},
    {"Ycc422Fast", 1, 0, 8, 3, 3, 1, DecodeYcc422Mmx, 2},
    {"Ycc422Plain", 1, 0, 8, 3, 3, 0, DecodeYcc422Plain, 4},
    {"Ycc422AlternativeOrder", 1, kFlagAlternativeOrder, 8, 3, 3, 2, DecodeYccMatrix, 4},
    {"Ycc422ThroughLabIsPlain", 1, kFlagLab, 8, 3, 3, 2, DecodeYcc422Plain, 4},
    {"Ycc444Fast", 2, 0, 8, 3, 3, 2, DecodeYcc444Mmx, 2},
    {"Ycc444Plain", 2, 0, 8, 3, 3, 0, DecodeYcc444Plain, 4},
    {"Ycc444AlternativeOrder", 2, kFlagAlternativeOrder, 8, 3, 3, 0, DecodeYccMatrix, 4},
    {"Ycc420FastThirtyTwoBit", 3, 0, 8, 4, 3, 1, DecodeYcc420Mmx, 2},
    {"Ycc420Plain", 3, 0, 8, 3, 3, 0, DecodeYcc420Plain, 4},
    {"Ycc420AlternativeOrder", 3, kFlagAlternativeOrder, 8, 3, 3, 1, DecodeYccMatrix, 4},
    {"Ycc420GreyRowsArePlain", 3, 0, 8, 1, 3, 1, DecodeYcc420Plain, 4},
    {"FourComponentsWithAdobe", 7, kFlagAdobe, 8, 3, 4, 2, DecodeViaLibrary4, 4},
    {"FourComponentsScanOfThree", 7, 0, 8, 3, 3, 2, DecodeViaLibrary4, 4},
    {"FourComponentsInOneScan", 7, 0, 8, 3, 4, 2, DecodeYccGeneric, 4},
    {"LibraryGrey", 13, kFlagLab, 8, 1, 1, 2, DecodeGreyPlain, 4},
    {"LibraryColour", 13, kFlagLab, 8, 3, 3, 2, DecodeViaLibrary3, 4},
    {"FreeSlotDirect", 6, kFlagNoColourTransform, 8, 3, 3, 0, DecodeDirect, 2},
    {"FreeSlotDirectWinsOverOrder", 6, kFlagNoColourTransform | kFlagAlternativeOrder, 8, 3, 3, 2, DecodeDirect, 2},
    {"FreeSlotAlternativeOrder", 6, kFlagAlternativeOrder, 8, 3, 3, 2, DecodeYccMatrix, 4},
    {"FreeSlotGeneric", 6, 0, 8, 3, 3, 2, DecodeYccGeneric, 4},
    {"SingleLayoutDirect", 9, kFlagNoColourTransform, 8, 3, 3, 1, DecodeDirect, 2},
    {"SingleLayoutGeneric", 12, 0, 8, 3, 3, 1, DecodeYccGeneric, 4},
    {"LayoutWithoutKernel", 4, 0, 8, 3, 3, 2, nullptr, 4},
    {"LayoutWithoutKernelInAlternativeOrder", 5, kFlagAlternativeOrder, 8, 3, 3, 2, DecodeYccMatrix, 4},
};

class ColourKernelSelection : public SelectionTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(ColourKernelSelection, FollowsLayoutFlagsAndLevel) {
    const SelectionCase& c = GetParam();
    // Passing false hides the vector twins; otherwise a row expecting an MMX kernel would get its
    // SSE2 or AVX2 twin on a machine that runs them.
    internal::ForceProcessorLevel(c.level, false);
    Frame(context_).processorLevel = c.level;
    Frame(context_).flags = c.flags;
    Frame(context_).samplePrecision = c.precision;
    Kernels(context_).kernelLayout = c.layout;
    Kernels(context_).pixelFormat = c.pixelFormat;
    Markers(context_).scanComponentCount = c.scanComponents;
    // FastPathAllowed sees nothing but the context, so it is asked after all the fields are in
    // place.
    const ColourKernelChoice choice = SelectColourKernel(context_, FastPathAllowed(context_));
    EXPECT_EQ(choice.convert, c.expected);
    EXPECT_EQ(choice.slotBytes, c.slotBytes);
}

// The row's name becomes part of the test's name, so names have to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, ColourKernelSelection, ::testing::ValuesIn(kSelectionCases),
                         [](const auto& info) { return info.param.name; });

// The two-MCU grey kernel serves exactly where the fast grey kernel does.
TEST_F(SelectionTest, GreyPairKernelOnlyWhereTheFastGreyKernelServes) {
    struct Case {
        uint32_t level;
        uint32_t layout;
        uint32_t pixelFormat;
        uint32_t precision;
        bool paired;
    };
    // Level 1 is enough for pairing. From the first row, level 0, 12-bit precision or colour
    // output each rule it out. The last row has a 16-bit kernel for its layout and format, but not
    // a grey one.
    const Case cases[] = {{2, 0, kPixelGrey8, 8, true},   {1, 0, kPixelGrey8, 8, true},
                          {0, 0, kPixelGrey8, 8, false},  {2, 0, kPixelGrey8, 12, false},
                          {2, 0, kPixelBgr24, 8, false},  {2, 3, kPixelBgr24, 8, false}};
    for (const Case& c : cases) {
        Frame(context_).processorLevel = c.level;
        Frame(context_).samplePrecision = c.precision;
        Kernels(context_).kernelLayout = c.layout;
        Kernels(context_).pixelFormat = c.pixelFormat;
        const bool fastPath = FastPathAllowed(context_);
        EXPECT_EQ(SelectGreyPairKernel(context_, fastPath) != nullptr, c.paired)
            << c.level << " " << c.layout << " " << c.precision;
        // No twin is held back here, so the kernel itself depends on the machine. The slot width
        // does not: the MMX kernel and its twins all read 2-byte slots.
        if (c.paired) {
            EXPECT_EQ(SelectColourKernel(context_, fastPath).slotBytes, 2u);
        }
    }
}

#if VORN_COLOUR_DECODE_SSE2
// A 16-bit kernel's layout and pixel format, with the twins that stand in for
// it; a build without AVX2 twins has the SSE2 ones as its widest.
struct TwinChoice {
    uint32_t layout;
    uint32_t pixelFormat;
    ColourKernel sse2;
    ColourKernel widest;
};

#if VORN_COLOUR_DECODE_AVX2
// Pastes the suffix on, so DecodeGreyMmx becomes DecodeGreyMmxAvx2.
#define VORN_WIDEST_TWIN(name) name##Avx2
#else
#define VORN_WIDEST_TWIN(name) name##Sse2
#endif

const TwinChoice kTwinChoices[] = {
    {0, kPixelGrey8, DecodeGreyMmxSse2, VORN_WIDEST_TWIN(DecodeGreyMmx)},
    {1, kPixelBgr24, DecodeYcc422MmxSse2, VORN_WIDEST_TWIN(DecodeYcc422Mmx)},
    {2, kPixelBgr24, DecodeYcc444MmxSse2, VORN_WIDEST_TWIN(DecodeYcc444Mmx)},
    {3, kPixelBgr24, DecodeYcc420MmxSse2, VORN_WIDEST_TWIN(DecodeYcc420Mmx)},
    {3, kPixelBgr32, DecodeYcc420MmxSse2, VORN_WIDEST_TWIN(DecodeYcc420Mmx)},
};

class TwinSelection : public SelectionTest {
protected:
    // Uses level 1, the lowest at which twins stand in. Flags and precision keep the defaults from
    // SetUp, and the caller must hold back twins before calling.
    ColourKernelChoice Choose(const TwinChoice& twin) {
        Frame(context_).processorLevel = 1;
        Kernels(context_).kernelLayout = twin.layout;
        Kernels(context_).pixelFormat = twin.pixelFormat;
        return SelectColourKernel(context_, FastPathAllowed(context_));
    }
};

TEST_F(TwinSelection, WidestTwinStandsInWhereTheProcessorRunsIt) {
    // A processor that passes this check also runs SSE2, so the test holds even where the widest
    // twin is the SSE2 one.
    if (!ProcessorHasAvx2()) {
        GTEST_SKIP() << "the AVX2 twins do not run here";
    }
    for (const TwinChoice& twin : kTwinChoices) {
        const ColourKernelChoice choice = Choose(twin);
        EXPECT_EQ(choice.convert, twin.widest) << twin.layout;
        EXPECT_EQ(choice.slotBytes, 2u);
    }
}

TEST_F(TwinSelection, Sse2TwinStandsInWithAvx2HeldBack) {
    if (!ProcessorHasSse2()) {
        GTEST_SKIP() << "the vector twins do not run here";
    }
    // Has to come before Choose. It holds back AVX2 alone and leaves the SSE2 twins available;
    // TearDown lifts it.
    internal::DisableAvx2Twins();
    for (const TwinChoice& twin : kTwinChoices) {
        const ColourKernelChoice choice = Choose(twin);
        EXPECT_EQ(choice.convert, twin.sse2) << twin.layout;
        EXPECT_EQ(choice.slotBytes, 2u);
    }
}

// Layout 3 into kPixelBgr24 is a pair that has twins, so only the level in the frame can bring the
// plain kernel here.
TEST_F(TwinSelection, PlainLevelKeepsThePlainKernelsWhateverTheProcessorRuns) {
    // The host may lower the level below what the processor can do.
    Frame(context_).processorLevel = 0;
    Kernels(context_).kernelLayout = 3;
    Kernels(context_).pixelFormat = kPixelBgr24;
    const ColourKernelChoice choice = SelectColourKernel(context_, FastPathAllowed(context_));
    EXPECT_EQ(choice.convert, DecodeYcc420Plain);
    EXPECT_EQ(choice.slotBytes, 4u);
}
#endif

// Narrow slot n lies at byte 2n, so slot 5 is the second half of sampleArea[2]. Copying the bytes
// avoids reading an int32_t array through an int16_t pointer, which the aliasing rules forbid.
int16_t NarrowSlot(const CodecContext* context, uint32_t index) {
    int16_t value = 0;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(context->sampleArea) + 2 * index, 2);
    return value;
}

void SetNarrowSlot(CodecContext* context, uint32_t index, int16_t value) {
    std::memcpy(reinterpret_cast<unsigned char*>(context->sampleArea) + 2 * index, &value, 2);
}

// Source and result share sampleArea, so order matters: writing wide slot 1 covers bytes 4 to 7,
// where narrow slots 2 and 3 lie. An ascending conversion would lose them before reading them.
TEST_F(SelectionTest, WideningSignExtendsTheWholeMcu) {
    Kernels(context_).blocksPerMcu = 64;
    // The fixed seed gives the same samples on every run.
    std::mt19937 random(3);
    std::vector<int16_t> samples(64 * 64);
    for (uint32_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(random());
        SetNarrowSlot(context_, i, samples[i]);
    }
    // Sets the extreme value on purpose instead of relying on the random draw. Its bits 0x8000
    // must widen to -32768, not to 32768. The copy and the slot change together so that the later
    // comparison stays valid.
    samples[5] = -32768;
    SetNarrowSlot(context_, 5, -32768);
    AdaptSampleSlots(context_, 2, 4);
    for (uint32_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(context_->sampleArea[i], samples[i]) << i;
    }
}

TEST_F(SelectionTest, NarrowingKeepsTheLowHalvesOfTheMcuOnly) {
    Kernels(context_).blocksPerMcu = 6;
    // Fills one block more than the MCU has, to show where the narrowing stops.
    for (uint32_t i = 0; i < 64 * 7; ++i) {
        // The high half 0x1234 must disappear, while the low half is the index and identifies the
        // slot.
        context_->sampleArea[i] = static_cast<int32_t>(0x12340000u + i);
    }
    // The 12-bit kernel's negative clamp.
    context_->sampleArea[1] = 32768;
    // Narrowing drops the high half and does not saturate: 32768 is 0x00008000, which leaves
    // 0x8000, or -32768, where saturation would give 32767.
    AdaptSampleSlots(context_, 4, 2);
    EXPECT_EQ(NarrowSlot(context_, 1), -32768);
    for (uint32_t i = 2; i < 64 * 6; ++i) {
        ASSERT_EQ(NarrowSlot(context_, i), static_cast<int16_t>(i)) << i;
    }
    // Slots beyond the MCU keep what they held.
    EXPECT_EQ(context_->sampleArea[64 * 6], static_cast<int32_t>(0x12340000u + 64 * 6));
}

TEST_F(SelectionTest, AgreeingWidthsLeaveTheSamplesAlone) {
    Kernels(context_).blocksPerMcu = 6;
    for (uint32_t i = 0; i < 64 * 6; ++i) {
        // Puts i in both halves, so a conversion in either direction would show. Widening, for
        // example, would turn slot 1 from 0x00010001 into 0, the second half of slot 0.
        context_->sampleArea[i] = static_cast<int32_t>(0x10001u * i);
    }
    AdaptSampleSlots(context_, 4, 4);
    AdaptSampleSlots(context_, 2, 2);
    for (uint32_t i = 0; i < 64 * 6; ++i) {
        ASSERT_EQ(context_->sampleArea[i], static_cast<int32_t>(0x10001u * i));
    }
}

TEST_F(SelectionTest, WidenedMcuConvertsAsTheWideOne) {
    Kernels(context_).blocksPerMcu = 6;
    Kernels(context_).mcuWidth = 16;
    Kernels(context_).mcuHeight = 16;
    std::mt19937 random(8);
    std::vector<int16_t> samples(64 * 6);
    for (int16_t& sample : samples) {
        sample = static_cast<int16_t>(random());
    }
    // Sixteen rows of 48 bytes, which is 16 pixels of 3 bytes each.
    std::vector<uint8_t> wide(16 * 48);
    std::vector<uint8_t> widened(16 * 48);
    uint8_t* rows[16];
    for (uint32_t i = 0; i < samples.size(); ++i) {
        context_->sampleArea[i] = samples[i];
    }
    for (uint32_t y = 0; y < 16; ++y) {
        rows[y] = wide.data() + 48 * y;
    }
    // Called directly, without selection, so both passes use the same 4-byte kernel. This pass
    // must finish before the narrow samples overwrite sampleArea.
    DecodeYcc420Plain(context_, rows);
    for (uint32_t i = 0; i < samples.size(); ++i) {
        SetNarrowSlot(context_, i, samples[i]);
    }
    AdaptSampleSlots(context_, 2, 4);
    for (uint32_t y = 0; y < 16; ++y) {
        rows[y] = widened.data() + 48 * y;
    }
    DecodeYcc420Plain(context_, rows);
    EXPECT_EQ(widened, wide);
}

}  // namespace
}  // namespace vorn
