#include "frame/band_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn {
namespace {

constexpr uint32_t kNone = 0x7FFFFFFF;

struct Geometry {
    uint32_t width;
    uint32_t height;
    uint32_t stripWidth;
    uint32_t stripHeight;
    uint32_t mcuWidth;
    uint32_t mcuHeight;
    uint32_t bitsPerPixel;
    uint32_t bandLimit;
    uint32_t bufferWidth;
    uint32_t bufferRows;
    uint32_t bufferBytes;
};

std::unique_ptr<CodecContext> MakeContext(const Geometry& setup) {
    auto context = std::make_unique<CodecContext>();
    FrameFields& frame = Frame(context.get());
    frame.imageWidth = static_cast<int32_t>(setup.width);
    frame.imageHeight = static_cast<int32_t>(setup.height);
    frame.stripWidth = static_cast<int32_t>(setup.stripWidth);
    frame.stripHeight = static_cast<int32_t>(setup.stripHeight);
    BandGeometry& bands = Bands(context.get());
    bands.mcuPixelWidth = setup.mcuWidth;
    bands.mcuPixelHeight = setup.mcuHeight;
    bands.outputBitsPerPixel = setup.bitsPerPixel;
    bands.bandLimit = setup.bandLimit;
    bands.rowBufferWidth = setup.bufferWidth;
    bands.rowBufferRows = setup.bufferRows;
    bands.rowBufferBytes = setup.bufferBytes;
    return context;
}

struct Planned {
    uint32_t mode;
    uint32_t tileWidth;
    uint32_t tileHeight;
    uint32_t loadWidth;
    uint32_t loadHeight;
    uint32_t bandWidth;
    uint32_t bandStep;
};

struct PlanCase {
    Geometry setup;
    Planned expected;
};

class PlanBandsTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanBandsTest, PlansTilesLoadsAndBandWidth) {
    const auto context = MakeContext(GetParam().setup);
    ASSERT_EQ(PlanBands(context.get()), kResultOk);
    const BandGeometry& bands = Bands(context.get());
    const Planned got{bands.bufferMode, bands.tileWidth, bands.tileHeight, bands.loadWidth,
                      bands.loadHeight, bands.bandWidth, bands.bandStep};
    const Planned& want = GetParam().expected;
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.tileWidth, want.tileWidth);
    EXPECT_EQ(got.tileHeight, want.tileHeight);
    EXPECT_EQ(got.loadWidth, want.loadWidth);
    EXPECT_EQ(got.loadHeight, want.loadHeight);
    EXPECT_EQ(got.bandWidth, want.bandWidth);
    EXPECT_EQ(got.bandStep, want.bandStep);
    EXPECT_EQ(bands.mcusPerBand * bands.mcuPixelWidth, bands.bandWidth);
    // The first band and load start at the origin.
    EXPECT_EQ(bands.bandLeft, 0u);
    EXPECT_EQ(bands.bandTop, 0u);
    EXPECT_EQ(bands.bandRight, want.bandStep);
    EXPECT_EQ(bands.loadRight, want.loadWidth);
    EXPECT_EQ(bands.loadBottom, want.loadHeight);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PlanBandsTest,
    ::testing::Values(
        // The whole image in one load from an unlimited budget.
        PlanCase{{100, 50, kNone, kNone, 16, 16, 24, 112, 0, 0, 0x7FFFFFFF}, {3, 112, 64, 112, 64, 112, 112}},
        // A row buffer narrower in rows than the image: a tile's width at a time.
        PlanCase{{100, 50, kNone, kNone, 16, 16, 24, 112, 100, 16, 0}, {1, 112, 64, 112, 16, 112, 112}},
        // No buffer at all plans one MCU row of the full width.
        PlanCase{{100, 50, kNone, kNone, 16, 16, 24, 112, 0, 0, 0}, {1, 112, 64, 112, 16, 112, 112}},
        // Kernels that take only 3 of the 7 MCUs of a row: the band width must divide the tile.
        PlanCase{{100, 50, kNone, kNone, 16, 16, 24, 48, 0, 0, 0x7FFFFFFF}, {3, 112, 64, 112, 64, 16, 112}},
        // Tiles of 64 x 64 with no buffer: a row of tiles per load.
        PlanCase{{200, 200, 64, 64, 16, 16, 24, 32, 0, 0, 0}, {3, 64, 64, 256, 64, 32, 64}},
        // A buffer narrower than a tile: loads of whole MCUs, bands as wide as the load.
        PlanCase{{128, 64, 64, 64, 16, 16, 24, 64, 40, 16, 0}, {0, 64, 64, 32, 16, 32, 32}},
        // A buffer holding two of the three tiles of a row.
        PlanCase{{192, 128, 64, 64, 16, 16, 24, 64, 150, 64, 0}, {2, 64, 64, 128, 64, 64, 64}},
        // Budgets: less than a tile but at least a tile-wide MCU row.
        PlanCase{{100, 50, kNone, kNone, 16, 16, 24, 112, 0, 0, 300 * 40}, {1, 112, 64, 112, 32, 112, 112}},
        // Budget for two strips of 16 rows.
        PlanCase{{100, 50, kNone, 16, 16, 16, 24, 112, 0, 0, 300 * 40}, {3, 112, 16, 112, 32, 112, 112}},
        // Budget for two of three tiles.
        PlanCase{{192, 64, 64, 64, 16, 16, 8, 64, 0, 0, 64 * 64 * 2 + 100}, {2, 64, 64, 128, 64, 64, 64}},
        // Budget below a tile-wide MCU row: the divisor with the fewest calls is chosen.
        PlanCase{{256, 16, 128, kNone, 16, 16, 8, 128, 0, 0, 80 * 16}, {0, 128, 16, 64, 16, 64, 64}},
        // A lossless-like MCU of the whole width and one row.
        PlanCase{{100, 10, kNone, kNone, 100, 1, 24, 100, 0, 0, 0}, {1, 100, 10, 100, 1, 100, 100}}));

struct ErrorCase {
    Geometry setup;
    int32_t expected;
};

class PlanBandsErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PlanBandsErrorTest, RefusesImpossiblePlans) {
    const auto context = MakeContext(GetParam().setup);
    EXPECT_EQ(PlanBands(context.get()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, PlanBandsErrorTest,
    ::testing::Values(ErrorCase{{0, 50, kNone, kNone, 16, 16, 24, 112, 0, 0, 0}, kResultBadSize},
                      ErrorCase{{100, 0, kNone, kNone, 16, 16, 24, 112, 0, 0, 0}, kResultBadSize},
                      ErrorCase{{100, 50, 24, kNone, 16, 16, 24, 112, 0, 0, 0}, kResultBadStripSize},
                      ErrorCase{{100, 50, 0, kNone, 16, 16, 24, 112, 0, 0, 0}, kResultBadStripSize},
                      ErrorCase{{100, 50, kNone, 0, 16, 16, 24, 112, 0, 0, 0}, kResultBadStripSize},
                      ErrorCase{{100, 50, kNone, kNone, 0, 16, 24, 112, 0, 0, 0}, kResultBadStripSize},
                      ErrorCase{{100, 50, kNone, kNone, 16, 16, 24, 112, 8, 16, 0}, kResultRowBufferTooSmall},
                      ErrorCase{{100, 50, kNone, kNone, 16, 16, 24, 112, 100, 8, 0}, kResultRowBufferTooSmall},
                      ErrorCase{{100, 50, kNone, kNone, 16, 16, 24, 112, 0, 0, 767}, kResultRowBufferTooSmall}));

TEST(PlanBandsRowLimitTest, RowsOverTheLimitAreReplannedFromARowBudget) {
    // 400000 24-bit pixels need 1200000 bytes a row. The 16-row buffer becomes a
    // budget of 16 MiB, then (still too wide) 8 MiB, which plans 43650-pixel loads.
    const auto context = MakeContext({400000, 32, kNone, kNone, 8, 8, 24, 512, 400000, 16, 0});
    ASSERT_EQ(PlanBands(context.get()), kResultOk);
    const BandGeometry& bands = Bands(context.get());
    EXPECT_EQ(bands.bufferMode, 0u);
    EXPECT_EQ(bands.rowBufferRows, 8u);
    EXPECT_EQ(bands.loadWidth, 349200u);
    EXPECT_LE(bands.loadWidth * 3u, 1048576u);
    EXPECT_EQ(bands.bandWidth, 400u);
    EXPECT_EQ(bands.bandStep, bands.loadWidth);
}

TEST(PlanBandsStripTest, StripsAtOrAboveTheImageSizeAreCutToIt) {
    const auto context = MakeContext({100, 50, 500, 50, 16, 16, 24, 112, 0, 0, 0});
    ASSERT_EQ(PlanBands(context.get()), kResultOk);
    EXPECT_EQ(Frame(context.get()).stripWidth, 100);
    EXPECT_EQ(Frame(context.get()).stripHeight, 50);
    EXPECT_EQ(Bands(context.get()).paddedWidth, 112u);
    EXPECT_EQ(Bands(context.get()).paddedHeight, 64u);
}

struct Band {
    uint32_t left;
    uint32_t top;
    uint32_t right;
    uint32_t bottom;
    int32_t advance;
    bool operator==(const Band&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Band& band) {
    return out << "(" << band.left << "," << band.top << ")-(" << band.right << "," << band.bottom << ") "
               << band.advance;
}

// The bands of an image in the order a TIFF container stores its tiles:
// tile by tile, row by row, and inside a tile MCU row by MCU row.
std::vector<Band> ExpectedWalk(uint32_t width, uint32_t height, uint32_t tileWidth, uint32_t tileHeight,
                               uint32_t mcuHeight, uint32_t step) {
    std::vector<Band> bands;
    for (uint32_t tileTop = 0; tileTop < height; tileTop += tileHeight) {
        for (uint32_t tileLeft = 0; tileLeft < width; tileLeft += tileWidth) {
            const uint32_t tileRight = tileLeft + tileWidth;
            bool first = true;
            for (uint32_t top = tileTop; top < std::min(tileTop + tileHeight, height); top += mcuHeight) {
                for (uint32_t left = tileLeft; left < std::min(tileRight, width); left += step) {
                    const int32_t advance = first ? kBandNewTile : kBandSameTile;
                    bands.push_back({left, top, std::min(left + step, tileRight), top + mcuHeight, advance});
                    first = false;
                }
            }
        }
    }
    bands.front().advance = kBandSameTile;
    return bands;
}

std::vector<Band> Walk(CodecContext* context) {
    const BandGeometry& bands = Bands(context);
    std::vector<Band> walked{{bands.bandLeft, bands.bandTop, bands.bandRight, bands.bandBottom, kBandSameTile}};
    while (walked.size() < 10000) {
        const int32_t advance = AdvanceBand(context);
        if (advance == kBandImageDone) {
            break;
        }
        walked.push_back({bands.bandLeft, bands.bandTop, bands.bandRight, bands.bandBottom, advance});
    }
    return walked;
}

struct WalkCase {
    Geometry setup;
    uint32_t expectedStep;
};

class BandWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(BandWalkTest, VisitsEveryBandOnceInTiffOrder) {
    const Geometry& setup = GetParam().setup;
    const auto context = MakeContext(setup);
    ASSERT_EQ(PlanBands(context.get()), kResultOk);
    const BandGeometry& bands = Bands(context.get());
    ASSERT_EQ(bands.bandStep, GetParam().expectedStep);
    const std::vector<Band> expected = ExpectedWalk(setup.width, setup.height, bands.tileWidth, bands.tileHeight,
                                                    setup.mcuHeight, bands.bandStep);
    EXPECT_EQ(Walk(context.get()), expected);
    EXPECT_EQ(AdvanceBand(context.get()), kBandImageDone);
}

INSTANTIATE_TEST_SUITE_P(
    Images, BandWalkTest,
    ::testing::Values(
        // Tiles of 64 x 48 over an image that ends inside the last row and column of tiles.
        WalkCase{{200, 150, 64, 48, 16, 16, 24, 64, 0, 0, 0}, 64},
        // The same tiles walked in loads narrower than a tile: steps of 48 leave a 16-pixel piece.
        WalkCase{{200, 150, 64, 48, 16, 16, 24, 64, 48, 16, 0}, 48},
        // Steps of 32 split each tile row in two.
        WalkCase{{128, 64, 64, 64, 16, 16, 24, 64, 32, 16, 0}, 32},
        // Strips of 32 rows over the full width.
        WalkCase{{100, 90, kNone, 32, 16, 16, 24, 112, 0, 0, 0}, 112},
        // One strip: the whole image, whose last MCU row reaches past the bottom.
        WalkCase{{100, 50, kNone, kNone, 16, 16, 24, 112, 0, 0, 0x7FFFFFFF}, 112},
        // Eight-row MCUs in 8 x 8 tiles.
        WalkCase{{20, 20, 8, 8, 8, 8, 8, 8, 0, 0, 0}, 8}));

struct StepCase {
    uint32_t bufferWidth;
    std::vector<std::pair<uint32_t, uint32_t>> tileRow;
};

class TileRowStepTest : public ::testing::TestWithParam<StepCase> {};

// A band step that does not divide the tile leaves a narrower last piece.
TEST_P(TileRowStepTest, BandsOfATileRowEndAtTheTileEdge) {
    const auto context = MakeContext({128, 64, 64, 64, 16, 16, 24, 64, GetParam().bufferWidth, 16, 0});
    ASSERT_EQ(PlanBands(context.get()), kResultOk);
    const BandGeometry& bands = Bands(context.get());
    std::vector<std::pair<uint32_t, uint32_t>> row{{bands.bandLeft, bands.bandRight}};
    while (AdvanceBand(context.get()) == kBandSameTile && bands.bandTop == 0) {
        row.emplace_back(bands.bandLeft, bands.bandRight);
    }
    EXPECT_EQ(row, GetParam().tileRow);
}

INSTANTIATE_TEST_SUITE_P(Steps, TileRowStepTest,
                         ::testing::Values(StepCase{32, {{0, 32}, {32, 64}}}, StepCase{48, {{0, 48}, {48, 64}}}));

TEST(BandWalkTest, LastRowOfTilesCutsTheStripHeight) {
    const auto context = MakeContext({100, 70, kNone, 32, 16, 16, 24, 112, 0, 0, 0});
    ASSERT_EQ(PlanBands(context.get()), kResultOk);
    while (AdvanceBand(context.get()) != kBandImageDone) {
    }
    EXPECT_EQ(Frame(context.get()).stripHeight, 70 - 64);
    // A restarted walk starts again with a full MCU row.
    RestartBandWalk(context.get());
    EXPECT_EQ(Bands(context.get()).bandBottom, 16u);
    EXPECT_EQ(Bands(context.get()).bandRight, 112u);
}

using LoadCase = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;  // band top, band bottom, load bottom, band bottom after

class PartialTileLoadTest : public ::testing::TestWithParam<LoadCase> {};

// Tiles of 48 rows read 32 rows at a time: the second load stops at the tile's edge.
TEST_P(PartialTileLoadTest, LoadStopsAtTheTileBottom) {
    const auto context = MakeContext({100, 96, kNone, 48, 16, 16, 24, 112, 100, 32, 0});
    ASSERT_EQ(PlanBands(context.get()), kResultOk);
    BandGeometry& bands = Bands(context.get());
    ASSERT_EQ(bands.bufferMode, 1u);
    ASSERT_EQ(bands.loadHeight, 32u);
    const auto [top, bottom, loadBottom, bandBottom] = GetParam();
    bands.bandTop = top;
    bands.bandBottom = bottom;
    NextLoad(context.get());
    EXPECT_EQ(bands.loadTop, top);
    EXPECT_EQ(bands.loadBottom, loadBottom);
    EXPECT_EQ(bands.bandBottom, bandBottom);
    EXPECT_EQ(bands.loadRight, bands.bandRight);
}

INSTANTIATE_TEST_SUITE_P(Rows, PartialTileLoadTest,
                         ::testing::Values(LoadCase{0, 16, 32, 16}, LoadCase{32, 48, 48, 48}, LoadCase{48, 64, 80, 64},
                                           LoadCase{80, 96, 96, 96}));

TEST(NextLoadTest, LoadsAreCutToThePaddedImage) {
    // Two tiles a load over three tiles: the second load runs to the padded edge.
    const auto tiles = MakeContext({150, 64, 64, 64, 16, 16, 24, 64, 128, 64, 0});
    ASSERT_EQ(PlanBands(tiles.get()), kResultOk);
    BandGeometry& tileBands = Bands(tiles.get());
    ASSERT_EQ(tileBands.bufferMode, 2u);
    tileBands.bandLeft = 128;
    NextLoad(tiles.get());
    EXPECT_EQ(tileBands.loadRight, 192u);
    EXPECT_EQ(tileBands.loadBottom, 64u);

    // Full-width loads of two strips: the last one ends at the padded height.
    const auto strips = MakeContext({100, 90, kNone, 16, 16, 16, 24, 112, 100, 32, 0});
    ASSERT_EQ(PlanBands(strips.get()), kResultOk);
    BandGeometry& stripBands = Bands(strips.get());
    ASSERT_EQ(stripBands.bufferMode, 3u);
    ASSERT_EQ(stripBands.loadHeight, 32u);
    stripBands.bandTop = 80;
    NextLoad(strips.get());
    EXPECT_EQ(stripBands.loadBottom, 96u);
    EXPECT_EQ(stripBands.loadRight, 112u);
}

struct BitsCase {
    uint32_t colourModel;
    uint32_t precision[8];
    uint32_t pixelFormat;
    int32_t result;
    uint32_t bits;
};

class RowBitsTest : public ::testing::TestWithParam<BitsCase> {};

TEST_P(RowBitsTest, GivesTheBitsOfOneHostPixel) {
    const BitsCase& c = GetParam();
    uint32_t bits = 0;
    EXPECT_EQ(RowBitsPerPixel(c.colourModel, c.precision, &bits, c.pixelFormat), c.result);
    if (c.result == kResultOk) {
        EXPECT_EQ(bits, c.bits);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RowBitsTest,
    ::testing::Values(BitsCase{99, {}, 10, kResultOk, 4}, BitsCase{99, {}, 11, kResultOk, 12},
                      BitsCase{99, {}, 1, kResultOk, 8}, BitsCase{99, {}, 3, kResultOk, 24},
                      BitsCase{99, {}, 4, kResultOk, 32},
                      BitsCase{0, {8, 8, 8, 8, 0, 0, 0, 0}, 0, kResultOk, 8},
                      BitsCase{2, {8, 8, 8, 8, 0, 0, 0, 0}, 0, kResultOk, 24},
                      BitsCase{5, {8, 8, 8, 8, 0, 0, 0, 0}, 0, kResultOk, 32},
                      BitsCase{1, {12, 12, 12, 0, 4, 4, 4, 9}, 5, kResultOk, 48},
                      BitsCase{12, {8, 8, 8, 8, 0, 0, 0, 0}, 0, kResultBadColourModel, 0},
                      BitsCase{11, {8, 8, 8, 8, 0, 0, 0, 0}, 0, kResultBadPrecision, 0},
                      BitsCase{0, {0, 8, 8, 8, 0, 0, 0, 0}, 0, kResultBadPrecision, 0}));

}  // namespace
}  // namespace vorn
