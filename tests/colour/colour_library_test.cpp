/*
 * Checks the values the colour library produces: CMYK and YCCK to BGR, and CIELab in both
 * directions. Pixels go either through the conversion opened on a context, which also shows what
 * the bridge takes from the markers, or straight through the library's entries with a chosen gamut
 * and temperature. Plain CMYK values must match exactly, while YCCK and the CIELab round trips are
 * allowed a few levels of rounding. Handles from OpenLabWith are freed by the test that asked for
 * them; those on a context are closed by the test or by the fixture's teardown.
 */
#include <algorithm>
#include <cstdlib>

#include "colour_fixture.h"

namespace vorn::test {
namespace {

// Compares only the length both vectors share, so callers must pass equal sizes for the result to
// cover everything. The bytes are promoted to int before the subtraction, so a negative difference
// does not wrap.
int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

struct InkCase {
    std::array<uint8_t, 4> inks;
    Bgr bgr;
};

class CmykValuesTest : public ColourContextTest, public ::testing::WithParamInterface<InkCase> {};

TEST_P(CmykValuesTest, InkAmountsGiveReflectedLight) {
    const InkCase& c = GetParam();
    ASSERT_EQ(OpenCmykConversion(context_), kResultOk);
    const std::vector<uint8_t> bgr = Convert({c.inks.begin(), c.inks.end()}, 4);
    EXPECT_EQ(bgr, std::vector<uint8_t>(c.bgr.begin(), c.bgr.end()));
}

// Each channel is (255 - ink) * (255 - black) / 255, and the output order is B, G, R, so cyan
// lowers the last byte and yellow the first. For {128, 0, 0, 128} red is 127 * 127 / 255 = 63 and
// the other two are 127.
INSTANTIATE_TEST_SUITE_P(Inks, CmykValuesTest,
                         ::testing::Values(InkCase{{0, 0, 0, 0}, {255, 255, 255}},
                                           InkCase{{0, 0, 0, 255}, {0, 0, 0}},
                                           InkCase{{255, 255, 255, 0}, {0, 0, 0}},
                                           InkCase{{255, 0, 0, 0}, {255, 255, 0}},
                                           InkCase{{0, 255, 0, 0}, {255, 0, 255}},
                                           InkCase{{0, 0, 255, 0}, {0, 255, 255}},
                                           InkCase{{0, 0, 0, 128}, {127, 127, 127}},
                                           InkCase{{128, 0, 0, 128}, {127, 127, 63}},
                                           InkCase{{10, 20, 30, 0}, {225, 235, 245}}));

TEST_F(ColourContextTest, CmykRowConvertsEveryPixel) {
    ASSERT_EQ(OpenCmykConversion(context_), kResultOk);
    std::vector<uint8_t> row;
    std::vector<uint8_t> expected;
    for (int pixel = 0; pixel < 16; ++pixel) {
        // Multiples of 17 run from 0 to 15 * 17 = 255, giving every pixel its own grey, so one
        // that is skipped, repeated or swapped shows up. Pixel 1 has black 17 and must come out as
        // 238.
        row.insert(row.end(), {0, 0, 0, static_cast<uint8_t>(pixel * 17)});
        const auto grey = static_cast<uint8_t>(255 - pixel * 17);
        expected.insert(expected.end(), {grey, grey, grey});
    }
    EXPECT_EQ(Convert(row, 4), expected);
}

// Bytes as the decoder packs a YCCK stream: Y, Cb and Cr inverted, then black ink.
struct YcckCase {
    std::array<uint8_t, 4> packed;
    Bgr bgr;
};

class YcckValuesTest : public ColourContextTest, public ::testing::WithParamInterface<YcckCase> {};

TEST_P(YcckValuesTest, LumaAndChromaCarryTheInks) {
    const YcckCase& c = GetParam();
    // Both fields must be set before the opening, which is where YCCK or CMYK is chosen.
    Frame(context_).flags = kFlagAdobe;
    Markers(context_).adobeTransform = 2;
    ASSERT_EQ(OpenCmykConversion(context_), kResultOk);
    const std::vector<uint8_t> bgr = Convert({c.packed.begin(), c.packed.end()}, 4);
    // One level is allowed for rounding in the YCC step. The cyan case gives 76 + 1.402 * 127 =
    // 254 for the cyan ink, which leaves red at 1 instead of 0.
    EXPECT_LE(MaxDifference(bgr, {c.bgr.begin(), c.bgr.end()}), 1);
}

// Undoing the inversion explains the neutral cases: packed 255, 127, 127 is Y 0 with chroma at
// 128, so no ink and white paper; packed 127 is Y 128, so inks of 128 and light of 127.
INSTANTIATE_TEST_SUITE_P(Ycck, YcckValuesTest,
                         ::testing::Values(YcckCase{{255, 127, 127, 0}, {255, 255, 255}},
                                           YcckCase{{255, 127, 127, 255}, {0, 0, 0}},
                                           YcckCase{{127, 127, 127, 0}, {127, 127, 127}},
                                           YcckCase{{0, 127, 127, 0}, {0, 0, 0}},
                                           // Cyan ink alone: Y 76, Cb 85, Cr 255.
                                           YcckCase{{179, 170, 0, 0}, {255, 255, 0}}));

class LabTest : public ColourContextTest {};

TEST_F(LabTest, DefaultGamutDecodesWhiteAndBlackUnderEveryIlluminant) {
    // Neutral a and b stand for the illuminant's own white, so all three temperatures must map L
    // 100 to full white. Only saturated colours tell them apart.
    for (const uint32_t illuminant : {0u, 1u, 2u}) {
        Markers(context_).labIlluminant = illuminant;
        ASSERT_EQ(OpenLabDecoding(context_), kResultOk);
        // L codes 255 and 0 with a and b at their zero codes.
        const std::vector<uint8_t> bgr = Convert({255, 128, 96, 0, 128, 96}, 3);
        EXPECT_LE(MaxDifference(bgr, {255, 255, 255, 0, 0, 0}), 1) << "illuminant " << illuminant;
        CloseConversion(context_);
    }
}

TEST_F(LabTest, EncodingUsesTheFaxGamut) {
    ASSERT_EQ(OpenLabEncoding(context_), kResultOk);
    const std::vector<uint8_t> lab = Convert({255, 255, 255, 0, 0, 0, 128, 128, 128}, 3);
    // Middle grey has L* 53.4.
    EXPECT_LE(MaxDifference(lab, {255, 128, 96, 0, 128, 96, 136, 128, 96}), 1);
}

// sRGB colours with their CIELab values under D65.
struct KnownLab {
    Bgr bgr;
    double lab[3];
};

// The bytes are in B, G, R order, so the first entry is red, not blue.
constexpr KnownLab kKnownD65[] = {
    {{0, 0, 255}, {53.24, 80.09, 67.20}},  {{0, 255, 0}, {87.73, -86.18, 83.18}},
    {{255, 0, 0}, {32.30, 79.19, -107.86}}, {{255, 255, 255}, {100.0, 0.0, 0.0}},
    {{0, 255, 255}, {97.14, -21.55, 94.48}}, {{255, 0, 255}, {60.32, 98.23, -60.82}},
};

// A gamut of one CIELab unit a code for a and b, centred on 128.
constexpr int32_t kWideGamut[6] = {0, 100, 128, 255, 128, 255};

TEST_F(LabTest, PrimariesMatchPublishedValues) {
    // The wide gamut is needed because these colours overflow the fax one: blue has b -107.86,
    // which would fall at 96 - 107.86 * 255 / 200, below code 0. Here it lands at 20.
    const ColourConversion toLab = OpenLabWith(kColourBgr, kColourLab, kWideGamut, 65);
    ASSERT_NE(toLab, 0u);
    for (const KnownLab& known : kKnownD65) {
        const std::vector<uint8_t> lab = ConvertWith(toLab, {known.bgr.begin(), known.bgr.end()});
        // L is scaled so that 100 becomes 255, while a and b are only shifted. Red gives 53.24 *
        // 2.55 = 135.8, then 208.1 and 195.2.
        EXPECT_NEAR(lab[0], known.lab[0] * 255 / 100, 1.0);
        EXPECT_NEAR(lab[1], known.lab[1] + 128, 1.0);
        EXPECT_NEAR(lab[2], known.lab[2] + 128, 1.0);
    }
    Module().freeEntry(toLab);
}

// Every combination of three channel values from low up to high. The step must be positive and the
// bounds within a byte; high is reached only if the step divides the range. From 64 to 224 by 5
// gives 33 values a channel and 35937 pixels, while 64 to 192 by 5 stops at 189.
std::vector<uint8_t> ColourGrid(int step, int low, int high) {
    std::vector<uint8_t> pixels;
    for (int b = low; b <= high; b += step) {
        for (int g = low; g <= high; g += step) {
            for (int r = low; r <= high; r += step) {
                pixels.insert(pixels.end(),
                              {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)});
            }
        }
    }
    return pixels;
}

struct RoundTripCase {
    // Only the pointer is kept, so the array must outlive the test case; the ones used are
    // constants at namespace scope.
    const int32_t* gamut;
    int32_t temperature;
    int low;
    int high;
    int tolerance;
};

class LabRoundTripTest : public ColourContextTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(LabRoundTripTest, BgrSurvivesWithinAFewLevels) {
    const RoundTripCase& c = GetParam();
    // Both directions need the same gamut and temperature, since a code has no fixed meaning
    // without them.
    const ColourConversion toLab = OpenLabWith(kColourBgr, kColourLab, c.gamut, c.temperature);
    const ColourConversion toBgr = OpenLabWith(kColourLab, kColourBgr, c.gamut, c.temperature);
    ASSERT_NE(toLab, 0u);
    ASSERT_NE(toBgr, 0u);
    const std::vector<uint8_t> colours = ColourGrid(5, c.low, c.high);
    std::vector<uint8_t> row = ConvertWith(toLab, colours);
    // In place, as the encoder converts its rows.
    Module().convertEntry(toBgr, row.data(), row.data(), static_cast<int32_t>(row.size() / 3), 1, 0, 0);
    EXPECT_LE(MaxDifference(row, colours), c.tolerance);
    Module().freeEntry(toLab);
    Module().freeEntry(toBgr);
}

// The fax gamut holds only the less saturated part of sRGB. Codes one CIELab
// unit apart, as in the wide gamut, move a mid-tone channel by up to five levels.
INSTANTIATE_TEST_SUITE_P(Gamuts, LabRoundTripTest,
                         ::testing::Values(RoundTripCase{kWideGamut, 50, 64, 224, 5},
                                           RoundTripCase{kWideGamut, 65, 64, 224, 5},
                                           RoundTripCase{kWideGamut, 75, 64, 224, 5},
                                           RoundTripCase{kDefaultGamut, 50, 64, 192, 3},
                                           RoundTripCase{kDefaultGamut, 65, 64, 192, 3}));

// Exactness is asked of a and b, which must sit on their zero codes 128 and 96 for every grey. The
// level itself may move by two, because L is rounded to one of 256 codes.
TEST_F(LabTest, GreysSurviveTheFaxGamutExactly) {
    std::vector<uint8_t> greys;
    for (int level = 0; level < 256; ++level) {
        const auto grey = static_cast<uint8_t>(level);
        greys.insert(greys.end(), {grey, grey, grey});
    }
    ASSERT_EQ(OpenLabEncoding(context_), kResultOk);
    std::vector<uint8_t> row = greys;
    // Source and destination are the same row, and its 256 pixels go well past the fixture's
    // 16-pixel MCU.
    ConvertColourRow(context_, row.data(), row.data(), 256);
    for (size_t i = 0; i < row.size(); i += 3) {
        ASSERT_EQ(row[i + 1], 128) << "a of grey " << i / 3;
        ASSERT_EQ(row[i + 2], 96) << "b of grey " << i / 3;
    }
    CloseConversion(context_);
    ASSERT_EQ(OpenLabDecoding(context_), kResultOk);
    ConvertColourRow(context_, row.data(), row.data(), 256);
    EXPECT_LE(MaxDifference(row, greys), 2);
}

// Unlike the round trips above, this one goes through the context, so the bridge has to choose
// matching gamuts and temperatures for encoding and decoding by itself.
TEST_F(LabTest, BridgeRoundTripThroughEncodingAndDecoding) {
    ASSERT_EQ(OpenLabEncoding(context_), kResultOk);
    const std::vector<uint8_t> colours = ColourGrid(8, 64, 192);
    std::vector<uint8_t> row = colours;
    ConvertColourRow(context_, row.data(), row.data(), static_cast<int32_t>(row.size() / 3));
    CloseConversion(context_);
    ASSERT_EQ(OpenLabDecoding(context_), kResultOk);
    ConvertColourRow(context_, row.data(), row.data(), static_cast<int32_t>(row.size() / 3));
    EXPECT_LE(MaxDifference(row, colours), 3);
}

struct IlluminantCase {
    uint32_t labIlluminant;
    int32_t temperature;
};

class LabIlluminantTest : public ColourContextTest, public ::testing::WithParamInterface<IlluminantCase> {};

// A saturated colour comes out differently under each white, which shows the
// temperature the bridge chose.
TEST_P(LabIlluminantTest, IlluminantCodeChoosesTheTemperature) {
    const IlluminantCase& c = GetParam();
    // Far from neutral: under the default gamut a is (230 - 128) * 170 / 255 = 68 and b is (30 -
    // 96) * 200 / 255, about -52.
    const std::vector<uint8_t> probe = {120, 230, 30};
    std::vector<uint8_t> references[3];
    const int32_t temperatures[3] = {50, 65, 75};
    for (int i = 0; i < 3; ++i) {
        const ColourConversion reference = OpenLabWith(kColourLab, kColourBgr, kDefaultGamut, temperatures[i]);
        references[i] = ConvertWith(reference, probe);
        Module().freeEntry(reference);
    }
    // The three references must differ from one another, or a match below would not prove which
    // temperature was used.
    ASSERT_NE(references[0], references[1]);
    ASSERT_NE(references[1], references[2]);
    ASSERT_NE(references[0], references[2]);

    Markers(context_).labIlluminant = c.labIlluminant;
    ASSERT_EQ(OpenLabDecoding(context_), kResultOk);
    const int index = c.temperature == 50 ? 0 : c.temperature == 65 ? 1 : 2;
    EXPECT_EQ(Convert(probe, 3), references[index]);
}

// Code 8 gives the same temperature as 1, and the codes 3, 7 and 9 fall back to 50, the
// temperature of code 0.
INSTANTIATE_TEST_SUITE_P(Illuminants, LabIlluminantTest,
                         ::testing::Values(IlluminantCase{0, 50}, IlluminantCase{1, 65}, IlluminantCase{2, 75},
                                           IlluminantCase{3, 50}, IlluminantCase{7, 50}, IlluminantCase{8, 65},
                                           IlluminantCase{9, 50}));

TEST_F(LabTest, MarkerGamutIsPassedOn) {
    // A stream whose gamut puts zero a and b at code 0.
    const int32_t gamut[6] = {0, 100, 0, 170, 0, 200};
    // With these offsets code 0 means neutral, so {255, 0, 0} is white. Under the default gamut
    // the same bytes would mean a of about -85 and b of about -75, a strong colour, so a gamut
    // that was ignored would fail the check.
    std::copy(gamut, gamut + 6, Markers(context_).labGamut);
    ASSERT_EQ(OpenLabDecoding(context_), kResultOk);
    EXPECT_LE(MaxDifference(Convert({255, 0, 0}, 3), {255, 255, 255}), 1);
}

struct PairCase {
    int32_t source;
    int32_t destination;
};

class UnsupportedPairTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(UnsupportedPairTest, IsRefusedWithoutAHandle) {
    // There is no fixture here to prepare the library, and initEntry is null until a load
    // succeeds.
    ASSERT_EQ(EnsureColourLibrary(), 1);
    ColourLabRecord record{{32, 63}, {0, 100, 128, 170, 96, 200}, 50};
    ColourLabParameters block{};
    block.blockSize = sizeof block;
    block.record = &record;
    // Starts non-zero so that the 0 expected afterwards proves the refusing call cleared it.
    ColourConversion conversion = 99;
    EXPECT_EQ(Module().initEntry(&conversion, GetParam().source, GetParam().destination, &block), 0);
    EXPECT_EQ(conversion, 0u);
}

// CMYK is accepted only as a source for BGR, so it is refused here as a destination and when
// paired with CIELab. Two equal types are refused too, not treated as a plain copy.
INSTANTIATE_TEST_SUITE_P(Pairs, UnsupportedPairTest,
                         ::testing::Values(PairCase{kColourBgr, kColourCmyk}, PairCase{kColourCmyk, kColourLab},
                                           PairCase{kColourLab, kColourLab}, PairCase{kColourBgr, kColourBgr},
                                           PairCase{1, kColourBgr}));

TEST(ColourLibrary, UnknownIlluminantAndMissingRecordAreRefused) {
    // Temperatures of 50, 65 and 75 are accepted in the tests above; 60 is refused, not rounded to
    // the nearest. This call also loads the library, which the direct uses of initEntry below
    // depend on.
    EXPECT_EQ(OpenLabWith(kColourLab, kColourBgr, kDefaultGamut, 60), 0u);
    ColourConversion conversion = 0;
    ColourLabParameters block{};
    block.blockSize = sizeof block;
    EXPECT_EQ(Module().initEntry(&conversion, kColourLab, kColourBgr, &block), 0);
    // A null block is refused even for CMYK, which has no gamut or illuminant to pass.
    EXPECT_EQ(Module().initEntry(&conversion, kColourCmyk, kColourBgr, nullptr), 0);
}

}  // namespace
}  // namespace vorn::test
