/*
 * Plans how an image is cut into tiles, row-buffer loads and bands, then walks the bands in order.
 * PlanBands fixes the tile size, fits the row buffer to the caller's dimensions or byte budget,
 * picks a band width that divides the tile, and puts the walk at its start. AdvanceBand then moves
 * the band and reports whether the tile changed, while NextLoad derives the load's edges from the
 * band's corner. They share the context's BandGeometry and the frame's strip height, so PlanBands
 * must succeed before the walk begins.
 */
#include "frame/band_geometry.h"

#include <algorithm>
#include <numeric>

namespace vorn {

namespace {

// No single row may need more than this; wider rows are planned in pieces.
constexpr uint64_t kRowByteLimit = 1048576;

// Indexed by colour model. No entry exceeds 4, which keeps RowBitsPerPixel inside its eight
// precision words. The final 0 gives a sum of 0, so that model ends in kResultBadPrecision unless
// the pixel format settles the depth first.
constexpr uint32_t kComponentsOfModel[] = {1, 3, 3, 3, 3, 4, 1, 1, 3, 1, 1, 0};
constexpr uint32_t kModelCount = sizeof kComponentsOfModel / sizeof kComponentsOfModel[0];

// How much of the tiled image one buffer load covers. SetLoad turns the mode into step and load
// sizes, and NextLoad uses it to choose the load's edges.
enum BufferMode : uint32_t {
    kModeNarrowerThanTile = 0,
    kModePartOfTileHeight = 1,
    kModeWholeTiles = 2,
    kModeFullWidth = 3
};

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }
uint64_t RoundDown(uint64_t value, uint64_t unit) { return value / unit * unit; }

// The image and strip sizes after the requested strip size has been cut to the image.
struct Extent {
    // The sizes are 64-bit so that products such as row bytes times rows do not wrap at 32 bits.
    uint64_t imageWidth;
    uint64_t imageHeight;
    uint64_t stripWidth;
    uint64_t stripHeight;
    uint64_t mcuWidth;
    uint64_t mcuHeight;
    // The smallest usable load: one MCU, or less where the image or strip itself is smaller.
    uint64_t minWidth;
    uint64_t minHeight;
    uint64_t bitsPerPixel;
};

// The row buffer's size in pixels and rows. ChooseNarrowBand may still shrink the width before
// SetLoad stores it.
struct Plan {
    uint32_t mode;
    uint64_t width;
    uint64_t height;
};

// Bytes of one row of `width` pixels; at least one, so that budgets always divide.
uint64_t RowBytes(const Extent& extent, uint64_t width) {
    return std::max<uint64_t>((extent.bitsPerPixel * width + 7) / 8, 1);
}

// Cuts the requested strip to the image and derives the tile from it. The strip keeps the true
// image size while the tile is padded to whole MCUs: an image 100 wide with 16-pixel MCUs gets a
// strip of 100 and a tile of 112.
int32_t PlanTiles(CodecContext* context, Extent& extent) {
    FrameFields& frame = Frame(context);
    BandGeometry& bands = Bands(context);
    const auto requestedWidth = static_cast<uint32_t>(frame.stripWidth);
    const auto requestedHeight = static_cast<uint32_t>(frame.stripHeight);
    // The comparison is unsigned, so a negative request, like kWholeImage, selects the full width.
    if (requestedWidth >= extent.imageWidth) {
        frame.stripWidth = static_cast<int32_t>(extent.imageWidth);
        bands.tileWidth = static_cast<uint32_t>(RoundUp(extent.imageWidth, extent.mcuWidth));
    } else {
        if (requestedWidth == 0 || requestedWidth % extent.mcuWidth != 0) {
            return kResultBadStripSize;
        }
        bands.tileWidth = requestedWidth;
    }
    if (requestedHeight >= extent.imageHeight) {
        frame.stripHeight = static_cast<int32_t>(extent.imageHeight);
        bands.tileHeight = static_cast<uint32_t>(RoundUp(extent.imageHeight, extent.mcuHeight));
    } else {
        // Unlike the width, the height need not be a multiple of the MCU height. A 20-row tile
        // with 16-row MCUs is walked as bands of 16 and 4 rows.
        if (requestedHeight == 0) {
            return kResultBadStripSize;
        }
        bands.tileHeight = requestedHeight;
    }
    extent.stripWidth = static_cast<uint32_t>(frame.stripWidth);
    extent.stripHeight = static_cast<uint32_t>(frame.stripHeight);
    extent.minWidth = std::min(extent.imageWidth, extent.mcuWidth);
    extent.minHeight = std::min({extent.imageHeight, extent.mcuHeight, extent.stripHeight});
    return kResultOk;
}

// Fits the plan inside a buffer given as width and rows, rounding down to whole MCUs or whole
// tiles. The minimum check comes first so that rounding down cannot reach zero.
int32_t PlanFromRows(const Extent& extent, uint64_t width, uint64_t height, Plan& plan) {
    if (width < extent.minWidth || height < extent.minHeight) {
        return kResultRowBufferTooSmall;
    }
    if (width < extent.stripWidth) {
        plan = {kModeNarrowerThanTile, RoundDown(width, extent.mcuWidth), extent.minHeight};
    } else if (height < extent.stripHeight) {
        plan = {kModePartOfTileHeight, extent.stripWidth, RoundDown(height, extent.mcuHeight)};
    } else if (width >= extent.imageWidth) {
        // With 256-row strips and an 800-row image, a full-width buffer of 600 rows is used as
        // 512, while one of 800 or more takes the whole image.
        const uint64_t rows = height >= extent.imageHeight ? extent.imageHeight : RoundDown(height, extent.stripHeight);
        plan = {kModeFullWidth, extent.imageWidth, rows};
    } else {
        plan = {kModeWholeTiles, RoundDown(width, extent.stripWidth), extent.stripHeight};
    }
    return kResultOk;
}

// Fits the plan into a byte count, trying in turn less than one tile, the whole image, full-width
// rows of tiles, and finally a few tiles side by side.
int32_t PlanFromBudget(const Extent& extent, uint64_t budget, Plan& plan) {
    const uint64_t stripRow = RowBytes(extent, extent.stripWidth);
    const uint64_t imageRow = RowBytes(extent, extent.imageWidth);
    if (budget < stripRow * extent.stripHeight) {
        if (budget < RowBytes(extent, extent.minWidth) * extent.minHeight) {
            return kResultRowBufferTooSmall;
        }
        if (budget >= stripRow * extent.minHeight) {
            // For 24-bit rows, a 256 by 256 strip and 16 by 16 MCUs, one MCU row of the tile takes
            // 12288 bytes, so a budget of 100000 holds 8 of them, or 128 rows.
            const uint64_t rows = budget / (stripRow * extent.mcuHeight) * extent.mcuHeight;
            plan = {kModePartOfTileHeight, extent.stripWidth, rows};
        } else {
            const uint64_t mcuRow = RowBytes(extent, extent.mcuWidth);
            // With the same sizes one MCU takes 768 bytes, so a budget of 10000 holds 13 MCUs, a
            // width of 208. Rounding each MCU's row up to whole bytes can only overstate the need,
            // so the result stays within the budget.
            const uint64_t width = budget / (mcuRow * extent.minHeight) * extent.mcuWidth;
            plan = {kModeNarrowerThanTile, width, extent.minHeight};
        }
    } else if (budget >= imageRow * extent.imageHeight) {
        plan = {kModeFullWidth, extent.imageWidth, extent.imageHeight};
    } else if (budget >= imageRow * extent.stripHeight) {
        const uint64_t rows = budget / (imageRow * extent.stripHeight) * extent.stripHeight;
        plan = {kModeFullWidth, extent.imageWidth, rows};
    } else {
        const uint64_t width = budget / (stripRow * extent.stripHeight) * extent.stripWidth;
        plan = {kModeWholeTiles, width, extent.stripHeight};
    }
    return kResultOk;
}

int32_t PlanBuffer(CodecContext* context, const Extent& extent, Plan& plan) {
    BandGeometry& bands = Bands(context);
    uint64_t width = bands.rowBufferWidth;
    uint64_t height = bands.rowBufferRows;
    const uint64_t budget = bands.rowBufferBytes;
    const bool nothingGiven = width == 0 && height == 0 && budget == 0;
    // With no buffer described, the default is full width by one strip when the image has several
    // tiles across, and otherwise by at most one MCU row.
    if (nothingGiven) {
        width = extent.imageWidth;
        height = extent.stripWidth < extent.imageWidth ? extent.stripHeight
                                                       : std::min(extent.mcuHeight, extent.stripHeight);
    }
    // A width without rows, or rows without a width, is ignored and the byte budget decides alone.
    // If that budget is 0, the plan fails as too small.
    const bool fromBudget = width == 0 || height == 0;
    int32_t result = fromBudget ? PlanFromBudget(extent, budget, plan) : PlanFromRows(extent, width, height, plan);
    bands.plannedFromBudget = fromBudget ? 1 : 0;
    // Each replan ends with fewer rows or rows within the limit, so this ends.
    while (result == kResultOk && RowBytes(extent, plan.width) > kRowByteLimit) {
        // The limit applies per row, so the new budget is the limit times the planned rows. A
        // 24-bit image 400000 wide planned at 16 rows needs 1200000 bytes a row. If its strip is
        // full width and taller than one 16 by 16 MCU, it is replanned to a width of 349520, or
        // 1048560 bytes a row.
        result = PlanFromBudget(extent, plan.height * kRowByteLimit, plan);
        bands.plannedFromBudget = 1;
    }
    return result;
}

// Largest divisor of `value` that does not exceed `limit` (1 at least).
uint64_t LargestDivisorUpTo(uint64_t value, uint64_t limit) {
    for (uint64_t candidate = std::min(value, limit); candidate > 1; --candidate) {
        if (value % candidate == 0) {
            return candidate;
        }
    }
    return 1;
}

// Picks the band width for a budget-planned load narrower than a tile: the
// divisor of the tile's MCU count that wastes the fewest kernel calls.
void ChooseNarrowBand(BandGeometry& bands, const Extent& extent, uint64_t maxMcus, uint64_t tileMcus,
                      Plan& plan) {
    const uint64_t loadMcus = plan.width / extent.mcuWidth;
    uint64_t bestDivisor = 0;
    uint64_t bestUnits = 0;
    uint64_t bestCost = UINT64_MAX;
    auto consider = [&](uint64_t divisor) {
        // A divisor of 1 passes this test because both limits are at least 1, so a band width is
        // found for every tile.
        if (divisor > maxMcus || divisor > loadMcus) {
            return;
        }
        const uint64_t units = RoundDown(loadMcus, divisor);
        const uint64_t loadsPerTile = (tileMcus + units - 1) / units;
        // The load count is squared, which weighs extra loads more heavily than narrow bands. For
        // a 16-MCU tile, a 13-MCU load and no tighter limit, divisor 8 costs 2 * 2 * 2 = 8,
        // divisor 4 costs 16 and divisor 1 costs 64, so 8 wins.
        const uint64_t cost = tileMcus / divisor * loadsPerTile * loadsPerTile;
        if (cost < bestCost) {
            bestCost = cost;
            bestDivisor = divisor;
            bestUnits = units;
        }
    };
    for (uint64_t small = 1; small * small <= tileMcus; ++small) {
        if (tileMcus % small == 0) {
            consider(tileMcus / small);
            if (small != tileMcus / small) {
                consider(small);
            }
        }
    }
    bands.bandWidth = static_cast<uint32_t>(bestDivisor * extent.mcuWidth);
    // The load shrinks to whole bands. In the example above it drops from 13 MCUs to 8.
    plan.width = bestUnits * extent.mcuWidth;
}

// Needs the tile width from PlanTiles, and must run before SetLoad because it may narrow the plan.
void ChooseBandWidth(BandGeometry& bands, const Extent& extent, Plan& plan) {
    // A kernel always takes at least one MCU.
    const uint64_t maxMcus = std::max<uint64_t>(bands.bandLimit / extent.mcuWidth, 1);
    const uint64_t tileMcus = bands.tileWidth / extent.mcuWidth;
    if (plan.mode == kModeNarrowerThanTile && bands.plannedFromBudget != 0) {
        ChooseNarrowBand(bands, extent, maxMcus, tileMcus, plan);
    } else {
        const uint64_t loadMcus = plan.mode == kModeNarrowerThanTile ? plan.width / extent.mcuWidth : tileMcus;
        // The band must divide both the load and the tile, or the last band would cross an edge. A
        // 12-MCU load in a 16-MCU tile shares the divisor 4, and a limit of 3 MCUs lowers that to
        // 2.
        const uint64_t common = std::gcd(loadMcus, tileMcus);
        bands.bandWidth = static_cast<uint32_t>(LargestDivisorUpTo(common, maxMcus) * extent.mcuWidth);
    }
    bands.mcusPerBand = static_cast<uint32_t>(bands.bandWidth / extent.mcuWidth);
}

// Turns the plan into the walk's step and load size. The padded sizes must already be set, since
// full-width loads use them.
void SetLoad(BandGeometry& bands, const Extent& extent, const Plan& plan) {
    bands.bufferMode = plan.mode;
    switch (plan.mode) {
        case kModeNarrowerThanTile:
            bands.bandStep = static_cast<uint32_t>(plan.width);
            bands.loadWidth = static_cast<uint32_t>(plan.width);
            // A load is a whole MCU high even when the buffer has fewer rows, as for an image 10
            // rows high with 16-row MCUs.
            bands.loadHeight = static_cast<uint32_t>(extent.mcuHeight);
            break;
        case kModePartOfTileHeight:
            bands.bandStep = bands.tileWidth;
            bands.loadWidth = bands.tileWidth;
            bands.loadHeight = static_cast<uint32_t>(plan.height);
            break;
        case kModeWholeTiles:
            bands.bandStep = bands.tileWidth;
            bands.loadWidth = static_cast<uint32_t>(plan.width);
            bands.loadHeight = bands.tileHeight;
            break;
        default:
            bands.bandStep = bands.tileWidth;
            bands.loadWidth = bands.paddedWidth;
            bands.loadHeight = plan.height == extent.imageHeight ? bands.paddedHeight
                                                                 : static_cast<uint32_t>(plan.height);
            break;
    }
    // PlanBuffer reads these same fields as the caller's request, so a later PlanBands starts from
    // the values stored here unless they are set again.
    bands.rowBufferWidth = static_cast<uint32_t>(plan.width);
    bands.rowBufferRows = static_cast<uint32_t>(plan.height);
}

}  // namespace

// A known pixel format decides the depth alone. Otherwise the model's component and extra bits are
// summed, so three 8-bit components with 8 extra bits give 32. An unknown model leaves the output
// untouched.
int32_t RowBitsPerPixel(uint32_t colourModel, const uint32_t precisionWords[8], uint32_t* bits,
                        uint32_t pixelFormat) {
    switch (pixelFormat) {
        case 10:
            *bits = 4;
            return kResultOk;
        case 11:
            *bits = 12;
            return kResultOk;
        case 1:
        case 2:
        case 3:
        case 4:
            *bits = 8 * pixelFormat;
            return kResultOk;
        default:
            break;
    }
    if (colourModel >= kModelCount) {
        return kResultBadColourModel;
    }
    uint32_t sum = 0;
    for (uint32_t component = 0; component < kComponentsOfModel[colourModel]; ++component) {
        sum += precisionWords[component] + precisionWords[4 + component];
    }
    *bits = sum;
    return sum == 0 ? kResultBadPrecision : kResultOk;
}

// Each step reads what the one before it stored, so the order is fixed. A failure can leave the
// strip and tile fields already changed.
int32_t PlanBands(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    BandGeometry& bands = Bands(context);
    if (frame.imageWidth <= 0 || frame.imageHeight <= 0) {
        return kResultBadSize;
    }
    // Without an MCU size no tile can be a whole number of MCUs.
    if (bands.mcuPixelWidth == 0 || bands.mcuPixelHeight == 0) {
        return kResultBadStripSize;
    }
    Extent extent{};
    extent.imageWidth = static_cast<uint32_t>(frame.imageWidth);
    extent.imageHeight = static_cast<uint32_t>(frame.imageHeight);
    extent.mcuWidth = bands.mcuPixelWidth;
    extent.mcuHeight = bands.mcuPixelHeight;
    extent.bitsPerPixel = bands.outputBitsPerPixel;
    if (const int32_t result = PlanTiles(context, extent); result != kResultOk) {
        return result;
    }
    Plan plan{};
    if (const int32_t result = PlanBuffer(context, extent, plan); result != kResultOk) {
        return result;
    }
    ChooseBandWidth(bands, extent, plan);
    // Padding goes to whole tiles, not just MCUs: a width of 1000 with 256-pixel tiles becomes
    // 1024.
    bands.paddedWidth = static_cast<uint32_t>(RoundUp(extent.imageWidth, bands.tileWidth));
    bands.paddedHeight = static_cast<uint32_t>(RoundUp(extent.imageHeight, bands.tileHeight));
    SetLoad(bands, extent, plan);
    RestartBandWalk(context);
    return kResultOk;
}

void RestartBandWalk(CodecContext* context) {
    BandGeometry& bands = Bands(context);
    // The walk cuts the strip height for the last row of tiles; the tile
    // height and the image height give the first band's height in every pass.
    const auto imageHeight = static_cast<uint32_t>(Frame(context).imageHeight);
    bands.bandLeft = 0;
    bands.bandTop = 0;
    bands.bandRight = bands.bandStep;
    bands.bandBottom = std::min({bands.mcuPixelHeight, bands.tileHeight, imageHeight});
    bands.loadLeft = 0;
    bands.loadTop = 0;
    bands.loadRight = bands.loadWidth;
    bands.loadBottom = bands.loadHeight;
}

// The load takes the current band's top left corner as its own, so the walk must stand on the
// first band of the new load.
void NextLoad(CodecContext* context) {
    BandGeometry& bands = Bands(context);
    const auto imageWidth = static_cast<uint32_t>(Frame(context).imageWidth);
    const auto imageHeight = static_cast<uint32_t>(Frame(context).imageHeight);
    bands.loadLeft = bands.bandLeft;
    bands.loadTop = bands.bandTop;
    switch (bands.bufferMode) {
        case kModeNarrowerThanTile:
            bands.loadRight = bands.bandRight;
            bands.loadBottom = bands.bandBottom;
            break;
        case kModePartOfTileHeight: {
            const uint32_t intoTile = bands.bandTop % bands.tileHeight;
            if (intoTile + bands.loadHeight > bands.tileHeight) {
                // In a 256-row tile with 96-row loads, the load that starts at row 192 stops at
                // 256 instead of 288.
                bands.loadBottom = bands.bandTop - intoTile + bands.tileHeight;
                bands.bandBottom = bands.loadBottom;
            } else {
                bands.loadBottom = bands.bandTop + bands.loadHeight;
            }
            bands.loadRight = bands.bandRight;
            break;
        }
        case kModeWholeTiles: {
            const uint32_t right = bands.bandLeft + bands.loadWidth;
            // A load that passes the image edge ends at the last tile's padded edge. For an image
            // 1000 wide with 256-pixel tiles, a 768-pixel load at 768 ends at 1024, not 1536.
            bands.loadRight = right > imageWidth ? bands.paddedWidth : right;
            bands.loadBottom = bands.bandTop + bands.tileHeight;
            break;
        }
        default: {
            const uint32_t bottom = bands.bandTop + bands.loadHeight;
            bands.loadRight = bands.paddedWidth;
            bands.loadBottom = bottom > imageHeight ? bands.paddedHeight : bottom;
            break;
        }
    }
}

// Moves right within the tile, then down within it, then to the next tile, then to the next row of
// tiles. For a 40 by 24 image with 32 by 16 tiles, 8-row MCUs and tile-wide bands, the top left
// corners run (0,0), (0,8), (32,0), (32,8), (0,16), (32,16). At the end nothing is changed, so
// another call reports kBandImageDone again.
int32_t AdvanceBand(CodecContext* context) {
    BandGeometry& bands = Bands(context);
    FrameFields& frame = Frame(context);
    const auto imageWidth = static_cast<uint32_t>(frame.imageWidth);
    const auto imageHeight = static_cast<uint32_t>(frame.imageHeight);
    const uint32_t intoTileRow = bands.bandRight % bands.tileWidth;
    const uint32_t tileLeft = bands.bandLeft - bands.bandLeft % bands.tileWidth;
    const uint32_t tileTop = bands.bandTop - bands.bandTop % bands.tileHeight;
    // Bands stay inside their tile, also when the tile height is not a whole number of MCUs.
    const uint32_t tileBottom = tileTop + bands.tileHeight;
    if (intoTileRow != 0 && bands.bandRight < imageWidth) {
        const uint32_t tileRight = bands.bandRight - intoTileRow + bands.tileWidth;
        bands.bandLeft = bands.bandRight;
        // The last band of a row is narrower when the step does not divide the tile.
        bands.bandRight = std::min(bands.bandRight + bands.bandStep, tileRight);
        return kBandSameTile;
    }
    if (bands.bandBottom % bands.tileHeight != 0 && bands.bandBottom < imageHeight) {
        bands.bandTop = bands.bandBottom;
        bands.bandLeft = tileLeft;
        // The step never exceeds the tile width, so this edge needs no cut.
        bands.bandRight = tileLeft + bands.bandStep;
        bands.bandBottom = std::min(bands.bandBottom + bands.mcuPixelHeight, tileBottom);
        return kBandSameTile;
    }
    if (bands.bandRight < imageWidth) {
        bands.bandLeft = bands.bandRight;
        bands.bandRight = bands.bandLeft + bands.bandStep;
        // The band above ended at the tile's bottom, so the next tile to the right starts back at
        // the top of this tile row.
        bands.bandTop = tileTop;
        bands.bandBottom = std::min(tileTop + bands.mcuPixelHeight, tileBottom);
        return kBandNewTile;
    }
    if (bands.bandBottom >= imageHeight) {
        return kBandImageDone;
    }
    const auto stripHeight = static_cast<uint32_t>(frame.stripHeight);
    bands.bandLeft = 0;
    bands.bandRight = bands.bandStep;
    bands.bandTop = bands.bandBottom;
    bands.bandBottom += std::min(bands.mcuPixelHeight, stripHeight);
    if (bands.bandBottom > imageHeight) {
        frame.stripHeight = static_cast<int32_t>(imageHeight - bands.bandTop);
    }
    return kBandNewTile;
}

}  // namespace vorn
