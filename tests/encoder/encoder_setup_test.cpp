/*
 * Checks how an encoder is configured before a pixel is coded. MapSaveQuality turns a caller's
 * quality into a quality number and a layout; ResolveEncoderModel then matches precisions and
 * sampling factors to a colour model and layout and sizes the MCU, and PrepareEncoderTables builds
 * the quantiser and Huffman tables, the scan script and the restart counters from that result. The
 * last two share one codec context and run in that order. Load only fills the fields, so a test
 * can alter them before or between the steps, while Configure runs both steps and expects them to
 * succeed.
 */
#include "encoder/encoder_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "decoder/proprietary_header.h"
#include "decoder/table_pool.h"
#include "encoder_fixture.h"
#include "kernels/quant_tables.h"

namespace vorn {
namespace {

using test::EncodeSetup;

// ---------------------------------------------------------------- MapSaveQuality

struct QualityCase {
    int32_t formatCode;
    uint32_t bitsPerPixel;
    int32_t quality;
    bool interlaceOffered;
    int32_t result;
    // The three expected outputs default to 0 so that a refused case can end at its result; they
    // are not compared then.
    int32_t qualityNumber = 0;
    uint32_t layout = 0;
    uint32_t interlaced = 0;
};

class MapSaveQualityTest : public ::testing::TestWithParam<QualityCase> {};

TEST_P(MapSaveQualityTest, MapsQualityToQualityNumberLayoutAndInterlacing) {
    const QualityCase& c = GetParam();
    // The same variable carries the quality in and the quality number out, so each run works on a
    // copy of the case's value.
    int32_t quality = c.quality;
    // No case expects 99, so an output that was not written shows up as a mismatch.
    uint32_t layout = 99;
    uint32_t interlaced = 99;
    // A null last argument tells the mapping that two fields are not on offer. It must then fold
    // the request into a single-field quality number, as preset -7 does when it gives 110 instead
    // of 55.
    const int32_t result =
        MapSaveQuality(c.formatCode, c.bitsPerPixel, &quality, &layout, c.interlaceOffered ? &interlaced : nullptr);
    ASSERT_EQ(result, c.result);
    if (result != kResultOk) {
        return;
    }
    EXPECT_EQ(quality, c.qualityNumber);
    EXPECT_EQ(layout, c.layout);
    // Without the offer there was no variable to write to, and `interlaced` still holds its 99.
    if (c.interlaceOffered) {
        EXPECT_EQ(interlaced, c.interlaced);
    }
}

// In the proprietary formats a plain quality up to 100 comes out 6 higher, so 8 gives 14 and 94
// gives 100. Above 100 it is halved with the remainder dropped, so 255 gives 127 and 101 gives 50.
// The JPEG and Exif formats keep the number as it is, and there the format code settles the colour
// layout. Depths of 8 and 12 bits take layout 0 unless the JPEG quality is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapSaveQualityTest,
    ::testing::Values(
        // Presets of the proprietary formats.
        QualityCase{5, 24, -1, true, kResultOk, 5, 2, 0}, QualityCase{5, 8, -1, true, kResultOk, 5, 0, 0},
        QualityCase{20, 24, -2, true, kResultOk, 5, 1, 0}, QualityCase{138, 24, -3, true, kResultOk, 15, 1, 0},
        QualityCase{165, 24, -4, true, kResultOk, 30, 1, 0}, QualityCase{5, 24, -5, true, kResultOk, 45, 3, 0},
        QualityCase{5, 24, -6, true, kResultOk, 90, 3, 0}, QualityCase{5, 24, -7, true, kResultOk, 55, 1, 1},
        QualityCase{5, 24, -8, true, kResultOk, 93, 1, 1}, QualityCase{5, 24, -9, true, kResultOk, 93, 1, 1},
        // A preset asking for two fields on a short image doubles its number instead.
        QualityCase{5, 24, -7, false, kResultOk, 110, 1, 0}, QualityCase{5, 24, -9, false, kResultOk, 186, 1, 0},
        QualityCase{5, 24, -6, false, kResultOk, 90, 3, 0},
        // Plain qualities: fine ones 4:4:4, the middle 4:2:2, 49 to 94 4:2:0.
        QualityCase{5, 24, 2, true, kResultOk, 8, 2, 0}, QualityCase{5, 24, 7, true, kResultOk, 13, 2, 0},
        QualityCase{5, 24, 8, true, kResultOk, 14, 1, 0}, QualityCase{5, 24, 48, true, kResultOk, 54, 1, 0},
        QualityCase{5, 24, 49, true, kResultOk, 55, 3, 0}, QualityCase{5, 24, 50, true, kResultOk, 56, 3, 0},
        QualityCase{5, 24, 94, true, kResultOk, 100, 3, 0}, QualityCase{5, 24, 95, true, kResultOk, 101, 1, 0},
        QualityCase{5, 8, 50, true, kResultOk, 56, 0, 0}, QualityCase{165, 12, 50, true, kResultOk, 56, 0, 0},
        // Above 100: two fields at half the number, or the number itself on short images.
        QualityCase{5, 24, 101, true, kResultOk, 50, 1, 1}, QualityCase{5, 24, 201, true, kResultOk, 100, 1, 1},
        QualityCase{5, 24, 201, false, kResultOk, 201, 1, 0}, QualityCase{20, 24, 255, true, kResultOk, 127, 1, 1},
        QualityCase{5, 24, 0, true, kResultBadQuality}, QualityCase{5, 24, 1, true, kResultBadQuality},
        QualityCase{5, 24, -10, true, kResultBadQuality}, QualityCase{5, 24, 256, true, kResultBadQuality},
        // JPEG formats: quality 0 is lossless, by bits per pixel.
        QualityCase{10, 8, 0, true, kResultOk, 0, 9, 0}, QualityCase{10, 12, 0, true, kResultOk, 0, 10, 0},
        QualityCase{11, 16, 0, true, kResultOk, 0, 11, 0}, QualityCase{171, 24, 0, true, kResultOk, 0, 12, 0},
        QualityCase{10, 8, 1, true, kResultBadQuality}, QualityCase{10, 24, -1, true, kResultBadQuality},
        QualityCase{10, 24, 256, true, kResultBadQuality}, QualityCase{10, 24, 75, true, kResultOk, 75, 2, 0},
        QualityCase{10, 8, 75, true, kResultOk, 75, 0, 0}, QualityCase{21, 24, 2, true, kResultOk, 2, 3, 0},
        QualityCase{22, 24, 0, true, kResultOk, 0, 12, 0}, QualityCase{172, 24, 255, true, kResultOk, 255, 3, 0},
        QualityCase{23, 24, 90, true, kResultOk, 90, 1, 0}, QualityCase{24, 24, 0, true, kResultOk, 0, 12, 0},
        QualityCase{173, 24, 150, true, kResultOk, 150, 1, 0},
        // The Exif formats have no lossless form.
        QualityCase{101, 24, 50, true, kResultOk, 50, 3, 0}, QualityCase{101, 24, 0, true, kResultBadQuality},
        QualityCase{98, 24, 2, true, kResultOk, 2, 1, 0}, QualityCase{98, 24, 0, true, kResultBadQuality},
        // Formats the save paths do not handle, and lossless depths that have no layout.
        QualityCase{99, 24, 50, true, kResultBadLayout}, QualityCase{-5, 24, 50, true, kResultBadLayout},
        QualityCase{0, 24, 50, true, kResultBadLayout}, QualityCase{10, 32, 0, true, kResultBadBitsPerPixel}));

// ---------------------------------------------------------------- ResolveEncoderModel

class ResolveEncoderModelTest : public test::EncoderContextTest {
protected:
    // Both arrays are zeroed first, so a list shorter than the array leaves no component from the
    // defaults behind: {7} means one component of 7 bits and nothing else.
    void Precision(std::initializer_list<uint32_t> bits, std::initializer_list<uint32_t> extra) {
        FrameFields& frame = Frame(context);
        std::fill(std::begin(frame.componentBits), std::end(frame.componentBits), 0u);
        std::fill(std::begin(frame.componentExtra), std::end(frame.componentExtra), 0u);
        std::copy(bits.begin(), bits.end(), frame.componentBits);
        std::copy(extra.begin(), extra.end(), frame.componentExtra);
    }
    // Works as Precision does; two empty lists clear every factor.
    void Factors(std::initializer_list<uint32_t> h, std::initializer_list<uint32_t> v) {
        FrameFields& frame = Frame(context);
        std::fill(std::begin(frame.hSampling), std::end(frame.hSampling), 0u);
        std::fill(std::begin(frame.vSampling), std::end(frame.vSampling), 0u);
        std::copy(h.begin(), h.end(), frame.hSampling);
        std::copy(v.begin(), v.end(), frame.vSampling);
    }
};

// Each array has an entry for all four components, and a zero marks a component that is not used.
// The arrays are copied whole, so these zeros also overwrite what the defaults had set.
struct ModelCase {
    uint32_t bits[4];
    uint32_t extra[4];
    uint32_t h[4];
    uint32_t v[4];
    uint32_t colourModel;
    uint32_t layout;
    uint32_t mcuWidth;
    uint32_t mcuHeight;
    // The sum of the precision and extra words of all components: 8 + 8 + 8 is 24, and an extra 8
    // on the third makes 32.
    uint32_t rowBits;
};

class ResolveModelCaseTest : public ResolveEncoderModelTest, public ::testing::WithParamInterface<ModelCase> {};

// The MCU is 8 pixels times the largest factor in each direction: factors 2 x 1 on the first
// component give 16 x 8, and 2 x 2 give 16 x 16.
TEST_P(ResolveModelCaseTest, MatchesModelAndLayoutAndSizesTheMcu) {
    const ModelCase& c = GetParam();
    // The defaults of layout 1 are only a starting point. The case's arrays replace its precisions
    // and factors, so the layout found has to come from matching them.
    ResetCodecDefaults(context, 1);
    Frame(context).imageWidth = 40;
    Frame(context).imageHeight = 24;
    FrameFields& frame = Frame(context);
    std::memcpy(frame.componentBits, c.bits, sizeof c.bits);
    std::memcpy(frame.componentExtra, c.extra, sizeof c.extra);
    std::memcpy(frame.hSampling, c.h, sizeof c.h);
    std::memcpy(frame.vSampling, c.v, sizeof c.v);
    ASSERT_EQ(ResolveEncoderModel(context), kResultOk);
    EXPECT_EQ(frame.colourModel, c.colourModel);
    EXPECT_EQ(frame.samplingLayout, c.layout);
    EXPECT_EQ(Bands(context).mcuPixelWidth, c.mcuWidth);
    EXPECT_EQ(Bands(context).mcuPixelHeight, c.mcuHeight);
    // The kernels hold an MCU width of their own, which has to agree with the one the bands use.
    EXPECT_EQ(Kernels(context).mcuWidth, c.mcuWidth);
    EXPECT_EQ(Bands(context).outputBitsPerPixel, c.rowBits);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveModelCaseTest,
    ::testing::Values(ModelCase{{8, 8, 8, 0}, {}, {2, 1, 1, 0}, {1, 1, 1, 0}, 2, 1, 16, 8, 24},
                      ModelCase{{8, 8, 8, 0}, {}, {1, 1, 1, 0}, {1, 1, 1, 0}, 2, 2, 8, 8, 24},
                      ModelCase{{8, 8, 8, 0}, {}, {2, 1, 1, 0}, {2, 1, 1, 0}, 2, 3, 16, 16, 24},
                      ModelCase{{8, 0, 0, 0}, {}, {1, 0, 0, 0}, {1, 0, 0, 0}, 0, 0, 8, 8, 8},
                      // 12-bit grey always takes its own layout.
                      ModelCase{{12, 0, 0, 0}, {}, {1, 0, 0, 0}, {1, 0, 0, 0}, 6, 8, 8, 8, 12},
                      // 16-bit grey matches the first model with those words.
                      ModelCase{{16, 0, 0, 0}, {}, {1, 0, 0, 0}, {1, 0, 0, 0}, 1, 0, 8, 8, 16},
                      // The extra word of the third component counts in the row bits.
                      ModelCase{{8, 8, 8, 0}, {0, 0, 8, 0}, {2, 1, 1, 0}, {1, 1, 1, 0}, 3, 1, 16, 8, 32}));

// The sampling factors stay at the defaults of layout 1, so the precision alone causes the
// refusal.
TEST_F(ResolveEncoderModelTest, PrecisionsOfNoModelAreRefused) {
    ResetCodecDefaults(context, 1);
    Precision({7}, {});
    EXPECT_EQ(ResolveEncoderModel(context), kResultBadPrecision);
}

// The mirror case: the precisions stay valid and a horizontal factor of 3 fits no layout.
TEST_F(ResolveEncoderModelTest, FactorsOfNoLayoutAreRefused) {
    ResetCodecDefaults(context, 1);
    Factors({3, 1, 1}, {1, 1, 1});
    EXPECT_EQ(ResolveEncoderModel(context), kResultBadSampling);
}

// With every factor at zero there are no blocks to size an MCU from, so a lookup that finds a slot
// holding the same zeros must not be taken as success.
TEST_F(ResolveEncoderModelTest, ZeroFactorsMatchALayoutButBreakTheMcuRules) {
    ResetCodecDefaults(context, 1);
    Factors({}, {});
    EXPECT_EQ(ResolveEncoderModel(context), kResultBadSampling);
}

// The component with the most blocks must be both the widest and the tallest.
TEST_F(ResolveEncoderModelTest, MostBlocksNotWidestAndTallestIsRefused) {
    ResetCodecDefaults(context, 1);
    SamplingLayout& slot = context->state.layouts[6];
    // The factors are put into a layout slot first, so the lookup finds them and the refusal comes
    // from the MCU rules. Components 0 and 1 have two blocks each, but one is only the tallest (1
    // x 2) and the other only the widest (2 x 1).
    slot = {{1, 2, 1, 0}, {2, 1, 1, 0}, 3, 16, 16};
    Factors({1, 2, 1}, {2, 1, 1});
    EXPECT_EQ(ResolveEncoderModel(context), kResultBadSampling);
}

TEST_F(ResolveEncoderModelTest, FreeSlotWithValidFactorsSizesTheMcuFromThem) {
    ResetCodecDefaults(context, 1);
    // The slot's MCU size is left at 0 x 0, so the size must be worked out from the factors: 4 * 8
    // = 32 wide and 2 * 8 = 16 high. The blocks add up to 4 * 2 + 1 + 1 = 10.
    context->state.layouts[6] = {{4, 1, 1, 0}, {2, 1, 1, 0}, 3, 0, 0};
    Factors({4, 1, 1}, {2, 1, 1});
    ASSERT_EQ(ResolveEncoderModel(context), kResultOk);
    EXPECT_EQ(Frame(context).samplingLayout, 6u);
    EXPECT_EQ(Bands(context).mcuPixelWidth, 32u);
    EXPECT_EQ(Bands(context).mcuPixelHeight, 16u);
    EXPECT_EQ(Kernels(context).blocksPerMcu, 10u);
}

TEST_F(ResolveEncoderModelTest, LosslessKeepsItsLayoutAndCodesOneRowAtATime) {
    ResetCodecDefaults(context, 12);
    // The flag has to be set before the model is resolved, since it makes the layout stand as
    // given. The MCU then becomes one whole image row, here 100 x 1 pixels.
    Frame(context).flags |= kFlagLossless;
    Frame(context).imageWidth = 100;
    ASSERT_EQ(ResolveEncoderModel(context), kResultOk);
    EXPECT_EQ(Frame(context).samplingLayout, 12u);
    EXPECT_EQ(Frame(context).colourModel, 8u);
    EXPECT_EQ(Bands(context).mcuPixelWidth, 100u);
    EXPECT_EQ(Bands(context).mcuPixelHeight, 1u);
    EXPECT_EQ(Bands(context).outputBitsPerPixel, 24u);
}

struct LosslessFailure {
    uint32_t layout;
    uint32_t colourModel;
    int32_t result;
};

class LosslessFailureTest : public test::EncoderContextTest, public ::testing::WithParamInterface<LosslessFailure> {};

// Each case starts from the defaults of lossless layout 9 and then overwrites layout and colour
// model, so these two fields decide which error comes back.
TEST_P(LosslessFailureTest, UnmatchedLayoutsAndModelsAreRefused) {
    const LosslessFailure& c = GetParam();
    ResetCodecDefaults(context, 9);
    Frame(context).flags |= kFlagLossless;
    Frame(context).imageWidth = 16;
    Frame(context).samplingLayout = c.layout;
    Frame(context).colourModel = c.colourModel;
    EXPECT_EQ(ResolveEncoderModel(context), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, LosslessFailureTest,
                         ::testing::Values(LosslessFailure{14, 0, kResultBadLayout},
                                           LosslessFailure{9, 12, kResultBadColourModel},
                                           // Model 11 has no components, so its rows have no bits.
                                           LosslessFailure{9, 11, kResultBadPrecision}));

// ---------------------------------------------------------------- PrepareEncoderTables

class PrepareEncoderTablesTest : public test::EncoderContextTest {
protected:
    // Returns the context's own pointer and not a copy, so tests can compare two slots for
    // identity as well as read their entries.
    const int32_t* QuantSlot(uint32_t slot) { return Markers(context).quantTable[slot]; }
};

// Scaling multiplies by the quality number and divides by 50, so at 50 the base values come
// through unchanged. The slot is in zigzag order and the base in row order: entry i of the slot
// comes from base entry kZigzagOrder[i].
TEST_F(PrepareEncoderTablesTest, QualityFiftyGivesTheBaseTablesInZigZagOrder) {
    Configure({1, 32, 16, 50, kContainerJpeg});
    for (uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(QuantSlot(0)[i], std::max<int32_t>(kLuminanceQuantBase[kZigzagOrder[i]], 2)) << i;
        EXPECT_EQ(QuantSlot(1)[i], kChrominanceQuantBase[kZigzagOrder[i]]) << i;
    }
}

TEST_F(PrepareEncoderTablesTest, ChrominanceComponentsShareOneTable) {
    Configure({1, 32, 16, 75, kContainerJpeg});
    // These are pointer comparisons: slots 1 and 2 must be the same table, not two with equal
    // contents. The pool therefore counts two tables of each kind for three components.
    EXPECT_EQ(QuantSlot(1), QuantSlot(2));
    EXPECT_NE(QuantSlot(0), QuantSlot(1));
    EXPECT_EQ(Markers(context).dcTable[1], Markers(context).dcTable[2]);
    EXPECT_EQ(Markers(context).acTable[1], Markers(context).acTable[2]);
    for (uint32_t kind : {kTableQuant, kTableDc, kTableAc}) {
        EXPECT_EQ(Pool(context, kind).tableCount, 2u) << kind;
        EXPECT_EQ(Pool(context, kind).slotMap[1], Pool(context, kind).slotMap[2]) << kind;
    }
}

// The expected bounds follow from base * quality / 50 with a floor of 2. At quality 1 even the
// largest base entry gives 121 / 50 = 2, so both bounds are 2. At 255 the smallest entry, 10,
// gives 51, and the largest gives 617, or 255 where a DQT byte has to hold it.
struct ScaleCase {
    uint32_t quality;
    uint32_t containerKind;
    int32_t smallest;
    int32_t largest;
};

class ScaleBoundsTest : public test::EncoderContextTest, public ::testing::WithParamInterface<ScaleCase> {};

// The smallest quantiser is 2; a stream that carries its tables in a DQT
// segment (one byte each) quantises with the values it can carry, so that the
// decoder divides by what the encoder multiplied.
TEST_P(ScaleBoundsTest, ScaledEntriesStayWithinTheirBounds) {
    const ScaleCase& c = GetParam();
    Configure({1, 32, 16, c.quality, c.containerKind});
    int32_t smallest = INT32_MAX;
    int32_t largest = 0;
    // Slots 1 and 2 share a table, so it is read twice, which does not change a minimum or a
    // maximum.
    for (uint32_t slot = 0; slot < 3; ++slot) {
        for (uint32_t i = 0; i < 64; ++i) {
            smallest = std::min(smallest, Markers(context).quantTable[slot][i]);
            largest = std::max(largest, Markers(context).quantTable[slot][i]);
        }
    }
    EXPECT_EQ(smallest, c.smallest);
    EXPECT_EQ(largest, c.largest);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScaleBoundsTest,
                         ::testing::Values(ScaleCase{1, kContainerJpeg, 2, 2},
                                           ScaleCase{1, kContainerProprietary, 2, 2},
                                           // 121 * 255 / 50 = 617 for the proprietary reader's own scaling.
                                           ScaleCase{255, kContainerProprietary, 51, 617},
                                           ScaleCase{255, kContainerTiffProprietary, 51, 617},
                                           ScaleCase{255, kContainerJpeg, 51, 255},
                                           ScaleCase{255, kContainerTiff, 51, 255}));

// The expected table comes from the function the reader scales with, and all 64 entries must
// match. Any difference in rounding, order or limits between the two sides would make the decoder
// dequantise with other values than the encoder used.
TEST_F(PrepareEncoderTablesTest, ProprietaryTablesEqualWhatTheReaderScales) {
    Configure({3, 32, 32, 140, kContainerProprietary});
    int32_t expected[64] = {};
    ASSERT_EQ(ScaleQuantTable(kChrominanceQuantBase, 140, expected), kResultOk);
    EXPECT_EQ(std::memcmp(QuantSlot(2), expected, sizeof expected), 0);
}

class BadQualityNumberTest : public test::EncoderContextTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BadQualityNumberTest, QualityOutsideOneTo255IsRefusedWhenScaling) {
    // Load is used here because Configure would fail on the refusal. Resolving the model does not
    // depend on the quality number, so it still succeeds and the error has to come from the table
    // step.
    Load({1, 32, 16, GetParam(), kContainerJpeg});
    ASSERT_EQ(ResolveEncoderModel(context), kResultOk);
    EXPECT_EQ(PrepareEncoderTables(context), kResultBadQualityNumber);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadQualityNumberTest, ::testing::Values(0u, 256u, 1000u));

TEST_F(PrepareEncoderTablesTest, CallersBaseTableReplacesTheBuiltInOne) {
    uint8_t flat[64];
    std::fill(std::begin(flat), std::end(flat), 10);
    Load({0, 16, 16, 100, kContainerJpeg});
    // The pointer is set after Load, which resets the context, and `flat` has to live until the
    // tables are prepared. Every entry becomes 10 * 100 / 50 = 20, and as all are equal the zigzag
    // order plays no part.
    Encoder(context).quantBase[0] = flat;
    ASSERT_EQ(ResolveEncoderModel(context), kResultOk);
    ASSERT_EQ(PrepareEncoderTables(context), kResultOk);
    for (uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(QuantSlot(0)[i], 20) << i;
    }
}

TEST_F(PrepareEncoderTablesTest, CallersHuffmanTableIsKept) {
    // One code for each of the three smallest DC sizes.
    uint8_t dc[33] = {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    Load({0, 16, 16, 50, kContainerJpeg});
    // A table already in the slot when the tables are prepared counts as the caller's choice. The
    // pool builds its codes from it, and the slot goes on pointing at the caller's array.
    Markers(context).dcTable[0] = dc;
    ASSERT_EQ(ResolveEncoderModel(context), kResultOk);
    ASSERT_EQ(PrepareEncoderTables(context), kResultOk);
    EXPECT_EQ(Markers(context).dcTable[0], dc);
    // The derived codes are indexed by symbol. Three codes of length 2 are handed out in order as
    // 00, 01 and 10, so symbol 2 has length 2 and code 2.
    const auto* codes = static_cast<const HuffmanCode*>(Pool(context, kTableDc).derived[0][0]);
    ASSERT_NE(codes, nullptr);
    EXPECT_EQ(codes[2].length, 2u);
    EXPECT_EQ(codes[2].code, 2u);
}

TEST_F(PrepareEncoderTablesTest, MalformedHuffmanTableIsRefused) {
    // The first 16 bytes count the codes of each length, so the 17 at index 15 means seventeen
    // codes of 16 bits. Their symbols take the remaining 17 of the 33 bytes.
    uint8_t dc[33] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17};
    dc[16] = 20;  // a DC size beyond 16
    Load({0, 16, 16, 50, kContainerJpeg});
    Markers(context).dcTable[0] = dc;
    ASSERT_EQ(ResolveEncoderModel(context), kResultOk);
    EXPECT_EQ(PrepareEncoderTables(context), kResultNoDcTable);
}

TEST_F(PrepareEncoderTablesTest, ComponentsAfterTheLastUsedOneAreCleared) {
    Load({0, 16, 16, 50, kContainerJpeg});
    FrameFields& frame = Frame(context);
    frame.hSampling[0] = 1;
    frame.vSampling[0] = 1;
    ASSERT_EQ(ResolveEncoderModel(context), kResultOk);
    // Leftovers are planted after the model is resolved, so they cannot disturb the matching.
    // Layout 0 uses one component, so preparing the tables has to wipe slots 1 to 3; otherwise a
    // later step could take a stale factor or table for a live component.
    frame.hSampling[2] = 2;
    frame.componentBits[1] = 8;
    Markers(context).acTable[3] = context->acSpecArea[3];
    ASSERT_EQ(PrepareEncoderTables(context), kResultOk);
    for (uint32_t slot = 1; slot < 4; ++slot) {
        EXPECT_EQ(frame.hSampling[slot], 0u);
        EXPECT_EQ(frame.componentBits[slot], 0u);
        EXPECT_EQ(Markers(context).quantTable[slot], nullptr);
        EXPECT_EQ(Markers(context).acTable[slot], nullptr);
    }
}

struct ScriptCase {
    uint32_t layout;
    uint32_t flags;
    uint32_t componentCount;
    // In a lossless scan header this field holds the predictor number and the end field is 0, so 1
    // and 0 there are not an empty range. Sequential DCT scans cover coefficients 0 to 63.
    uint32_t spectralStart;
    uint32_t spectralEnd;
};

class SequentialScriptTest : public test::EncoderContextTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(SequentialScriptTest, OneScanOfEveryComponent) {
    const ScriptCase& c = GetParam();
    // The quality number is 50 for the DCT cases, which need 1 to 255 to scale their quantisers.
    // The lossless cases have no quantisers and pass with 0.
    Load({c.layout, 16, 16, c.flags == 0 ? 50u : 0u, kContainerJpeg, 8, c.flags});
    // A leftover pass count that a sequential stream must not keep; it has to end as 1, matching
    // the single scan.
    Frame(context).passes = 7;
    ASSERT_EQ(ResolveEncoderModel(context), kResultOk);
    ASSERT_EQ(PrepareEncoderTables(context), kResultOk);
    const EncoderState& encoder = Encoder(context);
    ASSERT_EQ(encoder.scanCount, 1u);
    const ScanScriptEntry& scan = encoder.scanScript[0];
    EXPECT_EQ(scan.componentCount, c.componentCount);
    for (uint32_t p = 0; p < scan.componentCount; ++p) {
        EXPECT_EQ(scan.components[p], p);
    }
    EXPECT_EQ(scan.spectralStart, c.spectralStart);
    EXPECT_EQ(scan.spectralEnd, c.spectralEnd);
    EXPECT_EQ(scan.approxHigh, 0u);
    EXPECT_EQ(scan.approxLow, 0u);
    EXPECT_EQ(scan.optimise, 0u);
    EXPECT_EQ(Frame(context).passes, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SequentialScriptTest,
                         ::testing::Values(ScriptCase{1, 0, 3, 0, 63}, ScriptCase{0, 0, 1, 0, 63},
                                           ScriptCase{9, kFlagLossless, 1, 1, 0},
                                           ScriptCase{12, kFlagLossless, 3, 1, 0}));

struct PassesCase {
    uint32_t layout;
    int32_t passes;
    int32_t normalised;
    bool fullSpectrum;
};

class ProgressivePassesTest : public test::EncoderContextTest, public ::testing::WithParamInterface<PassesCase> {};

// The scripts themselves come with the progressive encoder; the number of
// passes and the full-spectrum mark are settled before them.
TEST_P(ProgressivePassesTest, PassesAreNormalisedAndFullSpectrumScriptsMarked) {
    const PassesCase& c = GetParam();
    Load({c.layout, 16, 16, 50, kContainerJpeg, 8, kFlagProgressive});
    Frame(context).passes = c.passes;
    ASSERT_EQ(ResolveEncoderModel(context), kResultOk);
    // The result is not checked, because only the pass count and the flag, both settled earlier in
    // the call, are of interest here.
    PrepareEncoderTables(context);
    EXPECT_EQ(Frame(context).passes, c.normalised);
    EXPECT_EQ((Frame(context).flags & kFlagFullSpectrum) != 0, c.fullSpectrum);
}

// A negative count selects the default, 10 for colour and 5 for grey; 0 is raised to 1, and 11 or
// 250 is cut to 10. The full-spectrum mark goes with counts up to the number of components: 3
// still has it for colour and 4 does not, while grey loses it at 2.
INSTANTIATE_TEST_SUITE_P(Cases, ProgressivePassesTest,
                         ::testing::Values(PassesCase{1, -3, 10, false}, PassesCase{0, -3, 5, false},
                                           PassesCase{1, 0, 1, true}, PassesCase{1, 3, 3, true},
                                           PassesCase{1, 4, 4, false}, PassesCase{0, 1, 1, true},
                                           PassesCase{0, 2, 2, false}, PassesCase{1, 11, 10, false},
                                           PassesCase{1, 250, 10, false}));

TEST_F(PrepareEncoderTablesTest, RestartCountingStartsFromTheDeclaredInterval) {
    Load({1, 32, 16, 50, kContainerJpeg});
    Restarts(context).declaredRestartInterval = 5;
    // This and the next value stand for a stream stopped in the middle of an interval. If they
    // survived, the first marker of the new stream would come too early and with the wrong number.
    Restarts(context).mcuInInterval = 3;
    Restarts(context).expectedRestart = 6;
    ASSERT_EQ(ResolveEncoderModel(context), kResultOk);
    ASSERT_EQ(PrepareEncoderTables(context), kResultOk);
    // The working interval is a copy of the declared one, and both counters start again from zero.
    EXPECT_EQ(Restarts(context).restartInterval, 5);
    EXPECT_EQ(Restarts(context).mcuInInterval, 0);
    EXPECT_EQ(Restarts(context).expectedRestart, 0u);
    EXPECT_EQ(Writer(context).stuffBytes, 1u);
}

// ---------------------------------------------------------------- built-in tables

uint32_t SymbolCount(const uint8_t* specification) {
    // A table specification opens with 16 bytes, the number of codes of each length from 1 to 16.
    // Their sum is the number of symbol bytes that follow.
    uint32_t count = 0;
    for (int i = 0; i < 16; ++i) {
        count += specification[i];
    }
    return count;
}

// The symbol counts follow from the coefficient sizes. DC tables hold sizes 0 to n - 1, so 12
// symbols reach size 11 and 17 reach size 16. The usual AC table has 16 runs * 10 sizes plus two
// special symbols, 162 in all, and a count of 0 marks a layout without AC coding.
struct BuiltInCase {
    uint32_t layout;
    uint32_t components;
    uint32_t dcSymbols;
    uint32_t acSymbols;
    bool quantisation;
};

class BuiltInTablesTest : public ::testing::TestWithParam<BuiltInCase> {};

// Every table is a complete prefix code that the pool can build, with its
// symbols 0 to n - 1 for DC.
TEST_P(BuiltInTablesTest, EachLayoutHasItsTables) {
    const BuiltInCase& c = GetParam();
    const LayoutTables& tables = EncoderLayoutTables(c.layout);
    EXPECT_EQ(tables.componentCount, c.components);
    ASSERT_NE(tables.dc[0], nullptr);
    EXPECT_EQ(SymbolCount(tables.dc[0]), c.dcSymbols);
    // Symbols are bytes, so 256 entries hold any code table. The array is used again for the AC
    // table, since only the result of the generation is checked.
    HuffmanCode codes[256];
    EXPECT_EQ(GenerateCodes(tables.dc[0], codes), kResultOk);
    // The order of the symbols is checked only for layouts from 8 up; the lower ones are checked
    // by count and by being buildable.
    if (c.layout >= 8) {
        for (uint32_t s = 0; s < c.dcSymbols; ++s) {
            EXPECT_EQ(tables.dc[0][16 + s], s);
        }
    }
    EXPECT_EQ(tables.quant[0] != nullptr, c.quantisation);
    // Layouts that code no AC coefficients stop here, after showing that they really have no
    // table; the checks below would fail for them.
    if (c.acSymbols == 0) {
        EXPECT_EQ(tables.ac[0], nullptr);
        return;
    }
    ASSERT_NE(tables.ac[0], nullptr);
    EXPECT_EQ(SymbolCount(tables.ac[0]), c.acSymbols);
    EXPECT_EQ(GenerateCodes(tables.ac[0], codes), kResultOk);
    for (uint32_t slot = 1; slot < c.components; ++slot) {
        EXPECT_NE(tables.dc[slot], nullptr) << slot;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BuiltInTablesTest,
                         ::testing::Values(BuiltInCase{0, 1, 12, 162, true}, BuiltInCase{1, 3, 12, 162, true},
                                           BuiltInCase{6, 3, 12, 162, true}, BuiltInCase{7, 4, 12, 162, true},
                                           BuiltInCase{8, 1, 17, 226, true}, BuiltInCase{9, 1, 9, 0, false},
                                           BuiltInCase{10, 1, 13, 0, false}, BuiltInCase{11, 1, 17, 0, false},
                                           BuiltInCase{12, 3, 9, 0, false}, BuiltInCase{13, 3, 12, 162, true}));

TEST(BuiltInTablesTest, ExtendedAcTableAddsSizes11To14ToEveryRun) {
    const uint8_t* ac = EncoderLayoutTables(8).ac[0];
    // Putting the symbols in a set drops duplicates, so a size of 226 shows that each occurs once.
    // That is 16 runs * 14 sizes = 224, plus end of block (0x00) and the run of sixteen zeros
    // (0xF0).
    const std::set<uint8_t> symbols(ac + 16, ac + 16 + 226);
    EXPECT_EQ(symbols.size(), 226u);
    for (uint32_t run = 0; run < 16; ++run) {
        for (uint32_t size = 1; size <= 14; ++size) {
            // Every (run, size) of a 12-bit coefficient has a code.
            EXPECT_EQ(symbols.count(static_cast<uint8_t>(run << 4 | size)), 1u) << run << " " << size;
        }
    }
    // The luminance symbols come first, in their order.
    EXPECT_EQ(std::memcmp(ac + 16, kLuminanceAcSpec + 16, 162), 0);
}

// The comparisons are by address: slot 3 has to point at the very luminance tables, not at copies.
TEST(BuiltInTablesTest, FourComponentLayoutRepeatsLuminanceForTheFourth) {
    const LayoutTables& tables = EncoderLayoutTables(7);
    EXPECT_EQ(tables.quant[3], kLuminanceQuantBase);
    EXPECT_EQ(tables.dc[3], kLuminanceDcSpec);
    EXPECT_EQ(tables.ac[3], kLuminanceAcSpec);
    EXPECT_EQ(tables.quant[1], kChrominanceQuantBase);
}

TEST_F(PrepareEncoderTablesTest, TwelveBitStreamsBuildTheirExtendedTables) {
    // Load asks for layout 0 with a precision of 12 bits, and resolving the model moves it to
    // layout 8, the one with the extended tables.
    Configure({0, 16, 16, 50, kContainerJpeg, 12});
    EXPECT_EQ(Frame(context).samplingLayout, 8u);
    const auto* ac = static_cast<const HuffmanCode*>(Pool(context, kTableAc).derived[0][0]);
    ASSERT_NE(ac, nullptr);
    // An AC symbol holds the run in its high four bits and the size in its low four: 0xFE is run
    // 15 with size 14, and 0x0B is run 0 with size 11, just past what the 8-bit tables cover.
    EXPECT_EQ(ac[0xFE].length, 16u);
    EXPECT_GT(ac[0x0B].length, 0u);
}

TEST_F(PrepareEncoderTablesTest, LosslessStreamsBuildOnlyDcTables) {
    Configure({12, 16, 16, 0, kContainerJpeg, 8, kFlagLossless});
    EXPECT_EQ(Pool(context, kTableQuant).tableCount, 0u);
    EXPECT_EQ(Pool(context, kTableAc).tableCount, 0u);
    // All three components share one DC table, so the pool holds a single one.
    EXPECT_EQ(Pool(context, kTableDc).tableCount, 1u);
    const auto* dc = static_cast<const HuffmanCode*>(Pool(context, kTableDc).derived[0][0]);
    ASSERT_NE(dc, nullptr);
    // Size 8 is the last of the nine symbols in this layout's table; a nonzero length shows that
    // it received a code.
    EXPECT_GT(dc[8].length, 0u);
}

TEST_F(PrepareEncoderTablesTest, ColourConversionIsOpenedOnlyForColourFax) {
    Configure({1, 32, 16, 50, kContainerJpeg});
    // An ordinary colour stream still gets a success result, and the handle that stays 0 shows
    // that no conversion was opened.
    EXPECT_EQ(StartColourConversion(context), kResultOk);
    EXPECT_EQ(context->colour.conversionHandle, 0u);
}

}  // namespace
}  // namespace vorn
