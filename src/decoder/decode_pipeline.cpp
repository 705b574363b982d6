#include "decoder/decode_pipeline.h"

#include <algorithm>
#include <cstring>

#include "decoder/huffman_decoder.h"
#include "decoder/lossless_decoder.h"
#include "decoder/marker_parser.h"
#include "decoder/progressive_decoder.h"
#include "decoder/proprietary_header.h"
#include "decoder/restart_markers.h"
#include "decoder/table_pool.h"
#include "decoder/tiff_reader.h"
#include "frame/band_geometry.h"
#include "frame/colour_bridge.h"
#include "frame/context.h"
#include "kernels/inverse_dct.h"
#include "kernels/kernel_selection.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

constexpr uint32_t kBlockSamples = 64;
constexpr uint32_t kMaxFactor = 4;
constexpr uint32_t kMaxBlocksPerMcu = 64;
constexpr uint32_t kTableSlots = 4;
constexpr uint32_t kNitfModeBands = 3;
constexpr int32_t kEmptyRectEdge = 0;

constexpr PixelRect kEmptyRect = {kEmptyRectEdge, kEmptyRectEdge, kEmptyRectEdge, kEmptyRectEdge};

bool Has(const FrameFields& frame, uint32_t flag) { return (frame.flags & flag) != 0; }
bool IsProgressive(const FrameFields& frame) { return Has(frame, kFlagProgressive); }
bool IsLossless(const FrameFields& frame) { return Has(frame, kFlagLossless); }
bool IsEmpty(const PixelRect& rect) { return rect.left >= rect.right || rect.top >= rect.bottom; }

int32_t ClampToInt(uint32_t value) { return static_cast<int32_t>(std::min<uint32_t>(value, kWholeImage)); }

uint32_t ComponentsInUse(const FrameFields& frame) {
    return static_cast<uint32_t>(std::clamp<int32_t>(frame.componentCount, 1, kTableSlots));
}

// Bytes of `pixels` host pixels in a pixel format.
uint32_t PixelBytes(uint32_t pixelFormat, uint32_t pixels) {
    switch (pixelFormat) {
        case kPixelGrey8:
            return pixels;
        case kPixelGrey16:
            return 2 * pixels;
        case kPixelBgr24:
            return 3 * pixels;
        case kPixelBgr32:
            return 4 * pixels;
        case kPixelPacked4:
            return (pixels + 1) / 2;
        default:
            return (3 * pixels + 1) / 2;
    }
}

uint32_t ColourModelOfFormat(uint32_t pixelFormat, uint32_t fallback) {
    switch (pixelFormat) {
        case kPixelGrey8:
            return 0;
        case kPixelGrey16:
            return 1;
        case kPixelBgr24:
            return 2;
        case kPixelBgr32:
            return 3;
        case kPixelPacked4:
            return 4;
        case kPixelGrey12Packed:
            return 6;
        default:
            return fallback;
    }
}

bool KnownPixelFormat(uint32_t pixelFormat) {
    switch (pixelFormat) {
        case kPixelGrey8:
        case kPixelGrey16:
        case kPixelBgr24:
        case kPixelBgr32:
        case kPixelPacked4:
        case kPixelGrey12Packed:
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------
// Headers and the frame description

int32_t ReadStreamHeaders(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    switch (frame.containerKind) {
        case kContainerProprietary:
            if (Has(frame, kFlagVcSignature) || Has(frame, kFlagMotionField)) {
                return ReadBufferHeader(context);
            }
            return ReadFileHeader(context);
        case kContainerJpeg:
            return ReadJpegHeaders(context);
        case kContainerTiff:
        case kContainerTiffProprietary:
            return ReadTiffPage(context);
        default:
            return kResultBadStream;
    }
}

uint32_t DefaultPixelFormat(const SamplingMatch& match, const FrameFields& frame) {
    if (match.componentCount >= 3) {
        return kPixelBgr24;
    }
    if (frame.samplePrecision == 12) {
        return Has(frame, kFlag16BitOutput) ? kPixelGrey16 : kPixelGrey12Packed;
    }
    return frame.samplePrecision / 8;
}

// The first layout entry whose eight factors are the frame's, or kLayoutCount.
uint32_t FindLayout(const CodecContext* context, const SamplingMatch& match) {
    for (uint32_t layout = 0; layout < kLayoutCount; ++layout) {
        const SamplingLayout& entry = context->state.layouts[layout];
        if (std::memcmp(entry.hFactor, match.hFactors, sizeof entry.hFactor) == 0 &&
            std::memcmp(entry.vFactor, match.vFactors, sizeof entry.vFactor) == 0) {
            return layout;
        }
    }
    return kLayoutCount;
}

// Fills a free slot with the frame's factors and the MCU they give.
void BuildFreeLayout(CodecContext* context, uint32_t slot, const SamplingMatch& match) {
    SamplingLayout& entry = context->state.layouts[slot];
    std::memcpy(entry.hFactor, match.hFactors, sizeof entry.hFactor);
    std::memcpy(entry.vFactor, match.vFactors, sizeof entry.vFactor);
    const uint32_t largestH = *std::max_element(match.hFactors, match.hFactors + 4);
    const uint32_t largestV = *std::max_element(match.vFactors, match.vFactors + 4);
    entry.mcuWidth = 8 * largestH;
    entry.mcuHeight = 8 * largestV;
    // The generic kernels convert at most three components through this slot.
    const uint32_t most = slot == kFreeSlotFour ? kTableSlots : 3;
    entry.componentCount = std::min(match.componentCount, most);
}

void ChooseLayout(CodecContext* context, SamplingMatch& match) {
    uint32_t slot = kLayoutCount;
    if ((match.flags & kFlagNoColourTransform) != 0) {
        slot = kFreeSlotThree;
    } else if ((match.flags & kFlagLab) != 0) {
        slot = kFreeSlotLibrary;
    } else {
        const uint32_t found = FindLayout(context, match);
        if (found < kLayoutCount) {
            match.layout = found;
            return;
        }
        slot = match.componentCount >= 4 ? kFreeSlotFour : kFreeSlotThree;
    }
    BuildFreeLayout(context, slot, match);
    match.layout = slot;
}

SamplingMatch MatchFromContext(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    SamplingMatch match{};
    match.colourModel = frame.colourModel;
    std::memcpy(match.precisions, frame.componentBits, sizeof frame.componentBits);
    std::memcpy(match.precisions + 4, frame.componentExtra, sizeof frame.componentExtra);
    match.layout = frame.samplingLayout;
    std::memcpy(match.hFactors, frame.hSampling, sizeof match.hFactors);
    std::memcpy(match.vFactors, frame.vSampling, sizeof match.vFactors);
    match.pixelFormat = Kernels(context).pixelFormat;
    match.componentCount = ComponentsInUse(frame);
    match.flags = frame.flags;
    return match;
}

int32_t MatchIntoContext(CodecContext* context) {
    SamplingMatch match = MatchFromContext(context);
    if (const int32_t result = MatchSamplingLayout(context, kMatchDecoder, &match); result != kResultOk) {
        return result;
    }
    FrameFields& frame = Frame(context);
    frame.samplingLayout = match.layout;
    frame.colourModel = match.colourModel;
    frame.flags = match.flags;
    Kernels(context).pixelFormat = match.pixelFormat;
    return kResultOk;
}

// The component count whose tables must be present: a free slot counts the
// frame's components, and so does a lossless stream, which keeps the layout
// it was reset to whatever its component count.
uint32_t TableComponents(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const uint32_t layout = frame.samplingLayout;
    if (IsLossless(frame) || layout == kFreeSlotThree || layout == kFreeSlotFour || layout == kFreeSlotLibrary ||
        layout >= kLayoutCount) {
        return ComponentsInUse(frame);
    }
    return std::min(context->state.layouts[layout].componentCount, kTableSlots);
}

bool NeedsDcTables(CodecContext* context) {
    return !(IsProgressive(Frame(context)) && Markers(context).spectralStart > 0);
}

bool NeedsAcTables(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    return !(IsLossless(frame) || (IsProgressive(frame) && Markers(context).spectralEnd == 0));
}

int32_t CountGroups(uint32_t kind, const void* const* tables, uint32_t count, uint32_t* groupCount) {
    uint32_t groups[kTableSlots];
    *groupCount = count;
    return GroupEqualTables(groupCount, kind, tables, groups);
}

int32_t CheckTables(CodecContext* context) {
    MarkerState& marker = Markers(context);
    const uint32_t n = TableComponents(context);
    const bool lossless = IsLossless(Frame(context));
    const bool needDc = NeedsDcTables(context);
    const bool needAc = NeedsAcTables(context);
    for (uint32_t i = 0; i < n; ++i) {
        if (!lossless && marker.quantTable[i] == nullptr) {
            return kResultNoQuantTable;
        }
        if (needDc && marker.dcTable[i] == nullptr) {
            return kResultNoDcTable;
        }
        if (needAc && marker.acTable[i] == nullptr) {
            return kResultNoAcTable;
        }
    }
    uint32_t groups = 0;
    if (!lossless) {
        if (const int32_t result = CountGroups(kTableQuant, reinterpret_cast<const void* const*>(marker.quantTable), n,
                                               &groups);
            result != kResultOk) {
            return result;
        }
    }
    if (needDc) {
        if (const int32_t result =
                CountGroups(kTableDc, reinterpret_cast<const void* const*>(marker.dcTable), n, &groups);
            result != kResultOk) {
            return result;
        }
        if (groups > kTableSlots) {
            return kResultTooManyDcTables;
        }
    }
    if (needAc) {
        if (const int32_t result =
                CountGroups(kTableAc, reinterpret_cast<const void* const*>(marker.acTable), n, &groups);
            result != kResultOk) {
            return result;
        }
        if (groups > kTableSlots) {
            return kResultTooManyAcTables;
        }
    }
    for (uint32_t i = n; i < kTableSlots; ++i) {
        marker.quantTable[i] = nullptr;
        marker.dcTable[i] = nullptr;
        marker.acTable[i] = nullptr;
    }
    return kResultOk;
}

int32_t PrepareDecoderTables(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    if (!IsLossless(frame)) {
        if (const int32_t result = PrepareTables(context, kDirectionDecode, kTableQuant); result != kResultOk) {
            return result;
        }
    }
    if (NeedsDcTables(context)) {
        if (const int32_t result = PrepareTables(context, kDirectionDecode, kTableDc); result != kResultOk) {
            return result;
        }
    }
    if (NeedsAcTables(context)) {
        if (const int32_t result = PrepareTables(context, kDirectionDecode, kTableAc); result != kResultOk) {
            return result;
        }
    }
    DecoderPipeline& pipeline = Pipeline(context);
    pipeline.coefficientStore = nullptr;
    pipeline.coefficientCursor = nullptr;
    return kResultOk;
}

int32_t CheckRegion(CodecContext* context) {
    FrameFields& frame = Frame(context);
    if (frame.regionLeft < 0 || frame.regionTop < 0 || frame.regionLeft >= frame.imageWidth ||
        frame.regionTop >= frame.imageHeight) {
        return kResultBadRegion;
    }
    // The region starts on a byte of the output row.
    const uint64_t leftBits = static_cast<uint64_t>(frame.regionLeft) * Bands(context).outputBitsPerPixel;
    if (leftBits % 8 != 0) {
        return kResultBadRegion;
    }
    frame.regionRight = std::min(frame.regionRight, frame.imageWidth);
    frame.regionBottom = std::min(frame.regionBottom, frame.imageHeight);
    return kResultOk;
}

// Room for the largest scan, not only the first: a multi-scan stream's later
// scans, read inside the data, may hold more components.
int32_t AllocateLosslessRows(CodecContext* context) {
    const uint64_t bytes = static_cast<uint64_t>(kTableSlots) * static_cast<uint32_t>(Frame(context).imageWidth) * 4;
    if (bytes == 0 || bytes > UINT32_MAX) {
        return kResultNoMemory;
    }
    DecoderPipeline& pipeline = Pipeline(context);
    for (uint8_t*& row : pipeline.lossLessRows) {
        row = static_cast<uint8_t*>(KernelAllocClear(static_cast<uint32_t>(bytes), 1));
        if (row == nullptr) {
            return kResultNoMemory;
        }
    }
    return kResultOk;
}

int32_t OpenColourConversion(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    if (Has(frame, kFlagLab)) {
        return OpenLabDecoding(context);
    }
    if (Has(frame, kFlagAdobe) || frame.componentCount == 4) {
        return OpenCmykConversion(context);
    }
    return kResultOk;
}

void SettleAlternativeOrder(CodecContext* context) {
    FrameFields& frame = Frame(context);
    const uint32_t layout = std::min<uint32_t>(frame.samplingLayout, kLayoutCount - 1);
    const bool threeComponents = context->state.layouts[layout].componentCount == 3;
    if (!threeComponents || Has(frame, kFlagLab) || Has(frame, kFlagNoColourTransform)) {
        frame.flags &= ~static_cast<uint32_t>(kFlagAlternativeOrder);
    }
}

void SettleBandSelection(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    DecoderPipeline& pipeline = Pipeline(context);
    if (!Has(frame, kFlagNitf) || Markers(context).nitfImageMode != kNitfModeBands) {
        return;
    }
    const bool outOfRange = std::any_of(std::begin(pipeline.bandSelect), std::end(pipeline.bandSelect),
                                        [&frame](int32_t band) { return band >= frame.componentCount; });
    if (outOfRange) {
        for (int32_t band = 0; band < 3; ++band) {
            pipeline.bandSelect[band] = band;
        }
    }
}

int32_t AllocateMcuBuffer(CodecContext* context) {
    const KernelGeometry& geometry = Kernels(context);
    FreeBlock(context->mcuBuffer);
    const uint64_t bytes = static_cast<uint64_t>(geometry.mcuRowBytes) * std::max<uint32_t>(geometry.mcuHeight, 1);
    if (bytes == 0 || bytes > UINT32_MAX) {
        return kResultNoMemory;
    }
    context->mcuBuffer = static_cast<uint8_t*>(KernelAlloc(static_cast<uint32_t>(bytes)));
    return context->mcuBuffer == nullptr ? kResultNoMemory : kResultOk;
}

int32_t PrepareGeometry(CodecContext* context) {
    if (const int32_t result = MatchIntoContext(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = MeasureMcu(context); result != kResultOk) {
        return result;
    }
    FrameFields& frame = Frame(context);
    BandGeometry& bands = Bands(context);
    const uint32_t precisions[8] = {frame.componentBits[0],  frame.componentBits[1],  frame.componentBits[2],
                                    frame.componentBits[3],  frame.componentExtra[0], frame.componentExtra[1],
                                    frame.componentExtra[2], frame.componentExtra[3]};
    if (const int32_t result =
            RowBitsPerPixel(frame.colourModel, precisions, &bands.outputBitsPerPixel, Kernels(context).pixelFormat);
        result != kResultOk) {
        return result;
    }
    if (const int32_t result = SetKernelGeometry(context, kMatchDecoder); result != kResultOk) {
        return result;
    }
    // The kernels take one MCU at a time, so a band may span a whole MCU row.
    const uint32_t mcusAcross =
        (static_cast<uint32_t>(frame.imageWidth) + bands.mcuPixelWidth - 1) / bands.mcuPixelWidth;
    bands.bandLimit = mcusAcross * bands.mcuPixelWidth;
    if (const int32_t result = PlanBands(context); result != kResultOk) {
        return result;
    }
    bands.mcusPerBand = bands.bandWidth / bands.mcuPixelWidth;
    return AllocateMcuBuffer(context);
}

int32_t PrepareStoresAndColour(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const bool keep = Pipeline(context).keepCoefficients != 0;
    if (IsProgressive(frame) || keep) {
        if (const int32_t result = AllocateCoefficientStore(context, kMatchDecoder); result != kResultOk) {
            return result;
        }
        Pipeline(context).coefficientCursor = Pipeline(context).coefficientStore;
    }
    if (IsLossless(frame)) {
        if (const int32_t result = AllocateLosslessRows(context); result != kResultOk) {
            return result;
        }
    }
    // Kept coefficients never become pixels: no colour conversion is needed.
    return keep ? kResultOk : OpenColourConversion(context);
}

void EnterDecodingState(CodecContext* context) {
    DecoderPipeline& pipeline = Pipeline(context);
    Frame(context).decoderState = kDecoderDecoding;
    Bits(context).endOfImage = 0;
    Restarts(context).newScanSeen = 0;
    pipeline.gathering = 1;
    pipeline.rowFlags = kDefaultRowFlags;
    pipeline.passStarting = 1;
    pipeline.deliveredPassEnded = 0;
    pipeline.bandInProgress = 0;
    pipeline.imageEnded = 0;
    pipeline.reachBottom = 0;
    pipeline.damageUnreported = 0;
    Kernels(context).mcuColumn = 0;
    Kernels(context).pendingLostMcus = 0;
}

// ---------------------------------------------------------------------------
// Strips and tiles of a TIFF page

// The page is read through its strip lists and the image has more than one
// strip or tile: each has its own entropy-coded data, and the walk moves
// from one to the next.
bool WalksStrips(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const bool several = frame.stripWidth < frame.imageWidth || frame.stripHeight < frame.imageHeight;
    return Tiff(context).stripOffsets != nullptr && several;
}

uint64_t TilesAcross(CodecContext* context) {
    const BandGeometry& bands = Bands(context);
    return (static_cast<uint64_t>(Frame(context).imageWidth) + bands.tileWidth - 1) / bands.tileWidth;
}

uint64_t TilesDown(CodecContext* context) {
    const BandGeometry& bands = Bands(context);
    return (static_cast<uint64_t>(Frame(context).imageHeight) + bands.tileHeight - 1) / bands.tileHeight;
}

// Strips and tiles are stored row by row, as the band walk visits them.
uint64_t TileOfBand(CodecContext* context) {
    const BandGeometry& bands = Bands(context);
    return bands.bandTop / bands.tileHeight * TilesAcross(context) + bands.bandLeft / bands.tileWidth;
}

bool TileMeetsRegion(CodecContext* context, uint64_t tile) {
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    const uint64_t across = TilesAcross(context);
    const uint64_t left = tile % across * bands.tileWidth;
    const uint64_t top = tile / across * bands.tileHeight;
    const auto regionLeft = static_cast<uint64_t>(frame.regionLeft);
    const auto regionTop = static_cast<uint64_t>(frame.regionTop);
    const auto regionRight = static_cast<uint64_t>(frame.regionRight);
    const auto regionBottom = static_cast<uint64_t>(frame.regionBottom);
    return left < regionRight && left + bands.tileWidth > regionLeft && top < regionBottom &&
           top + bands.tileHeight > regionTop;
}

// The first tile at or after `tile` (which the region does not meet) that the
// region meets; false when none is left.
bool NextTileInRegion(CodecContext* context, uint64_t tile, uint64_t* next) {
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    if (frame.regionRight <= frame.regionLeft || frame.regionBottom <= frame.regionTop) {
        return false;
    }
    const uint64_t across = TilesAcross(context);
    const uint64_t firstColumn = static_cast<uint64_t>(frame.regionLeft) / bands.tileWidth;
    const uint64_t lastColumn = static_cast<uint64_t>(frame.regionRight - 1) / bands.tileWidth;
    const uint64_t firstRow = static_cast<uint64_t>(frame.regionTop) / bands.tileHeight;
    const uint64_t lastRow = static_cast<uint64_t>(frame.regionBottom - 1) / bands.tileHeight;
    uint64_t row = tile / across;
    uint64_t column = tile % across;
    if (row < firstRow) {
        row = firstRow;
        column = firstColumn;
    } else if (column < firstColumn) {
        column = firstColumn;
    } else if (column > lastColumn) {
        ++row;
        column = firstColumn;
    }
    if (row > lastRow || row >= TilesDown(context)) {
        return false;
    }
    *next = row * across + column;
    return true;
}

// Puts the band walk on the first band of a tile.
void JumpToTile(CodecContext* context, uint64_t tile) {
    BandGeometry& bands = Bands(context);
    const uint64_t across = TilesAcross(context);
    bands.bandLeft = static_cast<uint32_t>(tile % across * bands.tileWidth);
    bands.bandRight = bands.bandLeft + bands.bandStep;
    bands.bandTop = static_cast<uint32_t>(tile / across * bands.tileHeight);
    bands.bandBottom = bands.bandTop + std::min(bands.mcuPixelHeight, bands.tileHeight);
}

uint32_t BytesLeftInStrip(CodecContext* context, uint32_t strip) {
    const TiffState& tiff = Tiff(context);
    const uint64_t end = static_cast<uint64_t>(tiff.stripOffsets[strip]) + tiff.stripByteCounts[strip];
    const uint32_t at = CurrentOffset(context);
    return end > at ? static_cast<uint32_t>(std::min<uint64_t>(end - at, UINT32_MAX)) : 0;
}

// A strip that holds a JPEG stream of its own starts with its headers: they
// are read as a table block up to the scan header (frame headers are left
// unused), and tables they replace are prepared again.
int32_t ReadStripHeaders(CodecContext* context, uint32_t offset, uint32_t byteCount) {
    constexpr uint8_t kStartOfImage[2] = {0xFF, 0xD8};
    uint8_t start[2] = {0, 0};
    if (byteCount < sizeof start) {
        return kResultOk;
    }
    if (const int32_t result = ReadInputAt(context, offset, start, sizeof start); result != kResultOk) {
        return result;
    }
    if (start[0] != kStartOfImage[0] || start[1] != kStartOfImage[1]) {
        return SeekInput(context, offset, 0);
    }
    uint32_t found = 0;
    if (const int32_t result = ReadTableSegments(context, offset, byteCount, &found); result != kResultOk) {
        return result;
    }
    if ((found & kTablesFoundQuant) != 0 && !IsLossless(Frame(context))) {
        if (const int32_t result = PrepareTables(context, kDirectionDecode, kTableQuant); result != kResultOk) {
            return result;
        }
    }
    if ((found & kTablesFoundHuffman) != 0) {
        if (const int32_t result = PrepareTables(context, kDirectionDecode, kTableDc); result != kResultOk) {
            return result;
        }
        if (NeedsAcTables(context)) {
            return PrepareTables(context, kDirectionDecode, kTableAc);
        }
    }
    return kResultOk;
}

// Moves the reader to a strip or tile, bounds the entropy decoder by its byte
// count and starts its entropy-coded data afresh.
int32_t EnterStrip(CodecContext* context, uint64_t index) {
    TiffState& tiff = Tiff(context);
    if (index >= tiff.stripCount) {
        return kResultRegionBeyondStrips;
    }
    const auto strip = static_cast<uint32_t>(index);
    ByteWindow& window = Window(context);
    const uint32_t byteCount = tiff.stripByteCounts[strip];
    // The first fill asks for the strip's bytes; one at least, since a fill
    // that asks for none would fail as if the file had ended.
    window.readAhead = std::max<uint32_t>(byteCount, 1);
    const uint8_t* noBuffer = nullptr;
    uint32_t noBytes = 0;
    int32_t mode = kFetchReadAt;
    if (const int32_t result = FetchInput(context, &noBuffer, tiff.stripOffsets[strip], &noBytes, &mode);
        result != kResultOk) {
        return result;
    }
    if (const int32_t result = ReadStripHeaders(context, tiff.stripOffsets[strip], byteCount); result != kResultOk) {
        return result;
    }
    window.segmentRemaining = BytesLeftInStrip(context, strip);
    tiff.currentStrip = strip;
    Pipeline(context).stripsLeft = tiff.stripCount - strip - 1;
    Bits(context).endOfImage = 0;
    Kernels(context).mcuColumn = 0;
    return StartEntropySegment(context);
}

// The entropy decoder may read up to the first strip's end from where the
// headers left the stream.
void BoundFirstStrip(CodecContext* context) {
    TiffState& tiff = Tiff(context);
    ByteWindow& window = Window(context);
    if (tiff.stripOffsets == nullptr) {
        window.segmentRemaining = kUnboundedSegment;
        return;
    }
    window.segmentRemaining = BytesLeftInStrip(context, 0);
    tiff.currentStrip = 0;
    Pipeline(context).stripsLeft = tiff.stripCount - 1;
}

// Before a band of a page in strips: a band whose tile the region does not
// meet skips to the next tile that it does, and a band in another strip than
// the current one moves the reader there. *done: nothing more is wanted.
int32_t FollowStrips(CodecContext* context, bool bandVisible, bool* done) {
    *done = false;
    if (!WalksStrips(context)) {
        return kResultOk;
    }
    uint64_t tile = TileOfBand(context);
    if (!bandVisible && !TileMeetsRegion(context, tile)) {
        if (!NextTileInRegion(context, tile, &tile)) {
            *done = true;
            return kResultOk;
        }
        JumpToTile(context, tile);
    }
    if (tile == Tiff(context).currentStrip) {
        return kResultOk;
    }
    return EnterStrip(context, tile);
}

// ---------------------------------------------------------------------------
// Bands and MCU rows

PixelRect BandVisible(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    PixelRect rect{};
    rect.left = std::max(ClampToInt(bands.bandLeft), frame.regionLeft);
    rect.top = std::max(ClampToInt(bands.bandTop), frame.regionTop);
    rect.right = std::min({ClampToInt(bands.bandRight), frame.regionRight, frame.imageWidth});
    rect.bottom = std::min({ClampToInt(bands.bandBottom), frame.regionBottom, frame.imageHeight});
    return rect;
}

McuRowSpan SpanOfRow(CodecContext* context, uint32_t rowTop, const PixelRect& bandVisible) {
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    McuRowSpan span{};
    span.top = rowTop;
    span.left = bands.bandLeft;
    // A tile's data holds all of its MCUs, also those wholly right of the image.
    const uint32_t right =
        WalksStrips(context) ? bands.bandRight : std::min(bands.bandRight, static_cast<uint32_t>(frame.imageWidth));
    span.mcuCount = right > bands.bandLeft ? (right - bands.bandLeft + bands.mcuPixelWidth - 1) / bands.mcuPixelWidth
                                           : 0;
    span.visible = bandVisible;
    span.visible.top = std::max(bandVisible.top, ClampToInt(rowTop));
    span.visible.bottom = std::min(bandVisible.bottom, ClampToInt(rowTop + bands.mcuPixelHeight));
    if (IsEmpty(span.visible)) {
        span.visible = kEmptyRect;
    }
    return span;
}

// The pipeline's copy of the visible rows of an MCU row, each advanced to the
// visible left edge (the row table's rows start at the image's left edge,
// also for the bands of tiles to the right).
void PointRowsAtSpan(CodecContext* context, uint8_t* const* rowTable, const McuRowSpan& span) {
    DecoderPipeline& pipeline = Pipeline(context);
    if (IsEmpty(span.visible) || rowTable == nullptr) {
        return;
    }
    const uint64_t offset = static_cast<uint64_t>(span.visible.left) * Bands(context).outputBitsPerPixel / 8;
    const int32_t rows = std::min<int32_t>(span.visible.bottom - span.visible.top, kMaxMcuRows);
    for (int32_t i = 0; i < rows; ++i) {
        pipeline.rowPointers[i] = rowTable[span.visible.top + i] + offset;
    }
}

int32_t DecodeMcuRowToStore(CodecContext* context, const McuRowSpan& span);

int32_t DecodeRowOfBand(CodecContext* context, uint8_t* const* rowTable, const McuRowSpan& span) {
    const FrameFields& frame = Frame(context);
    if (Pipeline(context).keepCoefficients != 0 && !IsProgressive(frame) && !IsLossless(frame)) {
        return DecodeMcuRowToStore(context, span);
    }
    if (IsLossless(frame)) {
        return DecodeLosslessRow(context, span.top, span.visible, Pipeline(context).rowPointers);
    }
    if (IsProgressive(frame)) {
        if (frame.decoderState == kDecoderDecoding) {
            return GatherScanRow(context, span);
        }
        DecoderPipeline& pipeline = Pipeline(context);
        const int32_t result = OutputProgressiveRow(context, span, pipeline.coefficientCursor);
        pipeline.coefficientCursor +=
            static_cast<size_t>(span.mcuCount) * Kernels(context).blocksPerMcu * kBlockSamples;
        return result;
    }
    return DecodeMcuRow(context, rowTable, span);
}

bool StreamStopped(CodecContext* context) {
    return Bits(context).endOfImage != 0 || Restarts(context).newScanSeen != 0;
}

// One stream per strip or tile: its end, or a new scan in it, does not end the image.
bool ImageStopped(CodecContext* context) { return StreamStopped(context) && !WalksStrips(context); }

// Decodes the MCU rows of the current band from mcuRowTop on. On -806 the
// rectangle is the damaged MCU row's visible part.
int32_t DecodeBandRows(CodecContext* context, uint8_t* const* rowTable, const PixelRect& bandVisible,
                       PixelRect* damaged) {
    DecoderPipeline& pipeline = Pipeline(context);
    const BandGeometry& bands = Bands(context);
    for (; pipeline.mcuRowTop < bands.bandBottom; pipeline.mcuRowTop += bands.mcuPixelHeight) {
        if (StreamStopped(context)) {
            return kResultOk;
        }
        const McuRowSpan span = SpanOfRow(context, pipeline.mcuRowTop, bandVisible);
        PointRowsAtSpan(context, rowTable, span);
        const int32_t result = DecodeRowOfBand(context, rowTable, span);
        if (result != kResultOk) {
            *damaged = span.visible;
            return result;
        }
    }
    return kResultOk;
}

void BeginPassIfDue(CodecContext* context) {
    DecoderPipeline& pipeline = Pipeline(context);
    if (pipeline.passStarting == 0) {
        return;
    }
    pipeline.passStarting = 0;
    if (pipeline.deliveredPassEnded != 0) {
        pipeline.rowFlags &= ~kRowFlagFirstPass;
    }
    const FrameFields& frame = Frame(context);
    if (IsProgressive(frame) && frame.decoderState == kDecoderDecoding) {
        pipeline.gathering = 1;
        pipeline.deliverBand = pipeline.keepCoefficients != 0 ? 0 : pipeline.deliverAfterScan;
    } else {
        pipeline.deliverBand = 1;
        pipeline.gathering = 0;
    }
}

// The last row that a progressive stream's output shows: the region's, or
// where the data of every scan ended above it. The rows below would be made
// from nothing; like a sequential stream cut short, the image ends there.
int32_t ShownBottom(CodecContext* context) {
    return std::min(Frame(context).regionBottom, Pipeline(context).reachBottom);
}

// The output pass has made the last row that the data reached.
bool OutputReachedDataEnd(CodecContext* context) {
    return Frame(context).decoderState == kDecoderOutputPass &&
           ClampToInt(Bands(context).bandBottom) >= Pipeline(context).reachBottom;
}

// The walk has ended a pass: the image is done, or (progressive streams) the
// next scan or the output pass follows.
void FinishPass(CodecContext* context, PixelRect* rect) {
    FrameFields& frame = Frame(context);
    DecoderPipeline& pipeline = Pipeline(context);
    if (pipeline.deliverBand != 0) {
        pipeline.deliveredPassEnded = 1;
    }
    pipeline.passStarting = 1;
    if (!IsProgressive(frame) || frame.decoderState == kDecoderOutputPass) {
        frame.decoderState = kDecoderIdle;
        pipeline.imageEnded = 1;
        return;
    }
    RestartBandWalk(context);
    // A pass that gathered coefficients leaves the rows shown so far behind,
    // unless it showed every row of the region itself.
    const bool gathered = PassGathered(context);
    if (gathered) {
        pipeline.deliveryCurrent = pipeline.deliverBand != 0 && pipeline.outputBottom >= ShownBottom(context) ? 1 : 0;
    }
    const bool newScan = Restarts(context).newScanSeen != 0;
    if (!newScan && (!gathered || !PassMadeProgress(context))) {
        // A pass that read nothing and met no new scan leaves the next one
        // where it started: damaged data ends the image here.
        Bits(context).endOfImage = 1;
    }
    BeginScanPass(context);
    if (newScan) {
        SettleScanDelivery(context);
    }
    if (Bits(context).endOfImage == 0) {
        return;
    }
    if (pipeline.keepCoefficients != 0) {
        // Every scan is in the store, which is all the transform wants.
        frame.decoderState = kDecoderIdle;
        pipeline.imageEnded = 1;
        return;
    }
    if (pipeline.deliveryCurrent != 0) {
        // The rows last handed over are final: no output pass is needed.
        frame.decoderState = kDecoderIdle;
        pipeline.imageEnded = 1;
        if (!gathered) {
            *rect = kEmptyRect;
        }
        return;
    }
    if (pipeline.reachBottom <= frame.regionTop) {
        // No scan's data reached the region: no row of it can be made.
        frame.decoderState = kDecoderIdle;
        pipeline.imageEnded = 1;
        *rect = kEmptyRect;
        return;
    }
    Bits(context).endOfImage = 0;
    frame.decoderState = kDecoderOutputPass;
}

// ---------------------------------------------------------------------------
// MCUs

struct McuKernels {
    ColourKernelChoice colour;
    // Two grey MCUs side by side at once, where the fast grey kernel serves.
    ColourKernel greyPair;
    InverseDctKernel transform;
    // First sample-area block of each component.
    uint32_t firstBlock[kTableSlots];
    uint32_t components[kTableSlots];
    uint32_t componentCount;
};

McuKernels ChooseKernels(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const MarkerState& marker = Markers(context);
    McuKernels kernels{};
    const bool fastPath = FastPathAllowed(context);
    kernels.colour = SelectColourKernel(context, fastPath);
    kernels.greyPair = SelectGreyPairKernel(context, fastPath);
    kernels.transform = SelectInverseDct(frame.processorLevel, frame.samplePrecision);
    uint32_t block = 0;
    const uint32_t count = ComponentsInUse(frame);
    for (uint32_t c = 0; c < count; ++c) {
        kernels.firstBlock[c] = block;
        block += Kernels(context).blocksPerComponent[c];
    }
    // A proprietary stream has no scan header: its one scan holds every component.
    if (marker.scanComponentCount == 0) {
        kernels.componentCount = count;
        for (uint32_t c = 0; c < count; ++c) {
            kernels.components[c] = c;
        }
    } else {
        kernels.componentCount = std::min(marker.scanComponentCount, kTableSlots);
        for (uint32_t k = 0; k < kernels.componentCount; ++k) {
            kernels.components[k] = std::min(marker.scanComponents[k], count - 1);
        }
    }
    return kernels;
}

// The kernels of an output pass: every component of the frame, whatever the
// last scan held.
McuKernels ChooseOutputKernels(CodecContext* context) {
    MarkerState& marker = Markers(context);
    const uint32_t scanCount = marker.scanComponentCount;
    marker.scanComponentCount = ComponentsInUse(Frame(context));
    McuKernels kernels = ChooseKernels(context);
    marker.scanComponentCount = scanCount;
    kernels.componentCount = ComponentsInUse(Frame(context));
    for (uint32_t c = 0; c < kernels.componentCount; ++c) {
        kernels.components[c] = c;
    }
    return kernels;
}

const void* DerivedForm(CodecContext* context, uint32_t kind, uint32_t component) {
    const TablePool& pool = Pool(context, kind);
    const uint32_t entry = pool.slotMap[component];
    return entry < kTableSlots ? pool.derived[entry][kDirectionDecode - 1] : nullptr;
}

void* SampleSlot(CodecContext* context, uint32_t block, uint32_t slotBytes) {
    return reinterpret_cast<uint8_t*>(context->sampleArea) + static_cast<size_t>(block) * kBlockSamples * slotBytes;
}

// The MCU's part inside the visible rectangle, relative to the MCU's corner.
McuRegion VisiblePart(const McuRowSpan& span, uint32_t mcuLeft, const KernelGeometry& geometry) {
    McuRegion region{};
    if (IsEmpty(span.visible)) {
        return region;
    }
    const int32_t left = ClampToInt(mcuLeft);
    const int32_t top = ClampToInt(span.top);
    const int32_t x0 = std::max(span.visible.left, left);
    const int32_t x1 = std::min(span.visible.right, left + static_cast<int32_t>(geometry.mcuWidth));
    const int32_t y0 = std::max(span.visible.top, top);
    const int32_t y1 = std::min(span.visible.bottom, top + static_cast<int32_t>(geometry.mcuHeight));
    if (x0 >= x1 || y0 >= y1) {
        return region;
    }
    region = {static_cast<uint32_t>(x0 - left), static_cast<uint32_t>(y0 - top), static_cast<uint32_t>(x1 - left),
              static_cast<uint32_t>(y1 - top)};
    return region;
}

// Converts the MCU in the sample area: straight into the host rows when all
// of it is visible, else through the MCU buffer.
// Converts a fully visible MCU straight into the host rows, `offset` bytes
// into each of them.
void ConvertWholeMcu(CodecContext* context, uint8_t* const* hostRows, uint64_t offset, const McuKernels& kernels) {
    if (kernels.colour.convert == nullptr) {
        return;
    }
    if (kernels.transform.slotBytes != kernels.colour.slotBytes) {
        AdaptSampleSlots(context, kernels.transform.slotBytes, kernels.colour.slotBytes);
    }
    const uint32_t mcuHeight = std::min(Kernels(context).mcuHeight, kMaxMcuRows);
    uint8_t* rows[kMaxMcuRows];
    for (uint32_t i = 0; i < mcuHeight; ++i) {
        rows[i] = hostRows[i] + offset;
    }
    kernels.colour.convert(context, rows);
}

// Converts two fully visible grey MCUs side by side, whose samples are in
// sample blocks 0 and 1, straight into the host rows.
void ConvertTwoWholeGreyMcus(CodecContext* context, uint8_t* const* hostRows, uint64_t offset,
                             const McuKernels& kernels) {
    constexpr uint32_t kGreyMcuRows = 8;
    uint8_t* rows[kGreyMcuRows];
    for (uint32_t i = 0; i < kGreyMcuRows; ++i) {
        rows[i] = hostRows[i] + offset;
    }
    kernels.greyPair(context, rows);
}

// Byte offset of an image column in the host rows of the visible span.
uint64_t HostOffset(CodecContext* context, const McuRowSpan& span, uint32_t x) {
    return static_cast<uint64_t>(x - static_cast<uint32_t>(span.visible.left)) * Bands(context).outputBitsPerPixel / 8;
}

// The rows of the MCU buffer; returns how many.
uint32_t McuBufferRows(CodecContext* context, uint8_t** rows) {
    const KernelGeometry& geometry = Kernels(context);
    const uint32_t mcuHeight = std::min(geometry.mcuHeight, kMaxMcuRows);
    for (uint32_t i = 0; i < mcuHeight; ++i) {
        rows[i] = context->mcuBuffer + static_cast<size_t>(i) * geometry.mcuRowBytes;
    }
    return mcuHeight;
}

// Copies the visible part of the MCU in the MCU buffer into the host rows.
void CopyVisiblePart(CodecContext* context, const McuRowSpan& span, uint32_t mcuLeft, const McuRegion& part) {
    uint8_t* const* hostRows = Pipeline(context).rowPointers + (span.top + part.y0 - static_cast<uint32_t>(span.visible.top));
    const uint64_t offset = HostOffset(context, span, mcuLeft + part.x0);
    uint8_t* rows[kMaxMcuRows];
    for (uint32_t i = 0; i < part.y1 - part.y0; ++i) {
        rows[i] = hostRows[i] + offset;
    }
    CopyMcuRegion(context, rows, part);
}

// Converts the MCU in the sample area: straight into the host rows when all
// of it is visible, else through the MCU buffer.
void ConvertMcu(CodecContext* context, const McuRowSpan& span, uint32_t mcuLeft, const McuRegion& part,
                const McuKernels& kernels) {
    const KernelGeometry& geometry = Kernels(context);
    if (kernels.colour.convert == nullptr) {
        return;
    }
    if (part.x0 == 0 && part.y0 == 0 && part.x1 == geometry.mcuWidth && part.y1 == geometry.mcuHeight) {
        uint8_t* const* hostRows = Pipeline(context).rowPointers + (span.top - static_cast<uint32_t>(span.visible.top));
        ConvertWholeMcu(context, hostRows, HostOffset(context, span, mcuLeft), kernels);
        return;
    }
    AdaptSampleSlots(context, kernels.transform.slotBytes, kernels.colour.slotBytes);
    uint8_t* rows[kMaxMcuRows];
    McuBufferRows(context, rows);
    kernels.colour.convert(context, rows);
    CopyVisiblePart(context, span, mcuLeft, part);
}

// An MCU whose units a damaged restart interval took is painted as lost, as
// a sequential decode paints the MCUs it steps over.
void PaintLostMcu(CodecContext* context, const McuRowSpan& span, uint32_t mcuLeft, const McuRegion& part) {
    uint8_t* rows[kMaxMcuRows];
    const uint32_t rowCount = McuBufferRows(context, rows);
    FillLostMcus(context, rows, 0, 1, rowCount);
    CopyVisiblePart(context, span, mcuLeft, part);
}

bool McuLost(const uint8_t* lost, size_t mcu) { return (lost[mcu >> 3] & (1u << (mcu & 7))) != 0; }

// The data ended inside the MCU row, before MCU `column`: the MCUs it never
// reached are painted as lost, instead of showing what an earlier band left
// in the row buffer.
void PaintUnreachedMcus(CodecContext* context, const McuRowSpan& span, uint32_t column) {
    const KernelGeometry& geometry = Kernels(context);
    for (; column < span.mcuCount; ++column) {
        const uint32_t mcuLeft = span.left + column * geometry.mcuWidth;
        const McuRegion part = VisiblePart(span, mcuLeft, geometry);
        if (part.x0 < part.x1) {
            PaintLostMcu(context, span, mcuLeft, part);
        }
    }
}

// Hands blocks to the inverse DCT, two at a time where the kernel has a
// paired form: a block waits until its partner arrives or the MCU ends.
class BlockTransformer {
public:
    explicit BlockTransformer(const InverseDctKernel& kernel) : kernel_(kernel) {}

    void Add(const int16_t* coefficients, void* samples, const DequantTable* table) {
        if (kernel_.transformPair == nullptr) {
            kernel_.transform(coefficients, samples, table);
            return;
        }
        if (!waiting_) {
            coefficients_[0] = coefficients;
            samples_[0] = samples;
            tables_[0] = table;
            waiting_ = true;
            return;
        }
        coefficients_[1] = coefficients;
        samples_[1] = samples;
        tables_[1] = table;
        kernel_.transformPair(coefficients_, samples_, tables_);
        waiting_ = false;
    }

    void Finish() {
        if (waiting_) {
            kernel_.transform(coefficients_[0], samples_[0], tables_[0]);
            waiting_ = false;
        }
    }

private:
    const InverseDctKernel& kernel_;
    const int16_t* coefficients_[2]{};
    void* samples_[2]{};
    const DequantTable* tables_[2]{};
    bool waiting_ = false;
};

// The blocks of one MCU in decoding order, with their tables and their
// sample-area blocks: the same for every MCU until markers are read.
struct McuPlan {
    EntropyBlock jobs[kMaxBlocksPerMcu];
    const DequantTable* tables[kMaxBlocksPerMcu];
    uint32_t sampleBlocks[kMaxBlocksPerMcu];
    uint32_t count;
};

constexpr uint32_t kCoefficientBlocks = sizeof(CodecContext::coefficientBlocks) / sizeof(int16_t*);

// Empty when a component has no table.
McuPlan PlanMcu(CodecContext* context, const McuKernels& kernels) {
    const KernelGeometry& geometry = Kernels(context);
    McuPlan plan;
    plan.count = 0;
    for (uint32_t k = 0; k < kernels.componentCount; ++k) {
        const uint32_t c = kernels.components[k];
        const auto* dcTable = static_cast<const uint32_t*>(DerivedForm(context, kTableDc, c));
        const auto* acTable = static_cast<const uint32_t*>(DerivedForm(context, kTableAc, c));
        const auto* dequant = static_cast<const DequantTable*>(DerivedForm(context, kTableQuant, c));
        if (dcTable == nullptr || acTable == nullptr || dequant == nullptr) {
            plan.count = 0;
            return plan;
        }
        for (uint32_t b = 0; b < geometry.blocksPerComponent[c] && plan.count < kMaxBlocksPerMcu; ++b) {
            const uint32_t i = plan.count++;
            plan.jobs[i] = {nullptr, &Bits(context).dcPredictors[k], dcTable, acTable};
            plan.tables[i] = dequant;
            plan.sampleBlocks[i] = kernels.firstBlock[c] + b;
        }
    }
    return plan;
}

// The plan's blocks from `first` on, `count` of them, decoded into `jobs`.
void TransformBlocks(CodecContext* context, const McuPlan& plan, uint32_t first, const EntropyBlock* jobs,
                     uint32_t count, const McuKernels& kernels) {
    BlockTransformer transformer(kernels.transform);
    for (uint32_t i = 0; i < count; ++i) {
        transformer.Add(jobs[i].block, SampleSlot(context, plan.sampleBlocks[first + i], kernels.transform.slotBytes),
                        plan.tables[first + i]);
    }
    transformer.Finish();
}

// The plan's blocks from `first` on, `count` of them, or the whole plan
// repeated `count` / plan.count times from `first` 0, pointed at the
// coefficient blocks in order.
void PrepareJobs(CodecContext* context, const McuPlan& plan, uint32_t first, uint32_t count, EntropyBlock* jobs) {
    uint32_t source = first;
    for (uint32_t i = 0; i < count; ++i) {
        jobs[i] = plan.jobs[source];
        jobs[i].block = context->coefficientBlocks[i];
        source = source + 1 == plan.count ? 0 : source + 1;
    }
}

// Whether the MCU row lies wholly inside the visible rows.
bool RowsWhole(const McuRowSpan& span, const KernelGeometry& geometry) {
    return !IsEmpty(span.visible) && ClampToInt(span.top) >= span.visible.top &&
           static_cast<int64_t>(span.top) + geometry.mcuHeight <= span.visible.bottom;
}

// An MCU of more blocks than the coefficient blocks hold, decoded and
// transformed a part at a time.
int32_t DecodeLargeMcu(CodecContext* context, const McuRowSpan& span, uint32_t column, const McuKernels& kernels,
                       const McuPlan& plan, uint32_t* done) {
    const KernelGeometry& geometry = Kernels(context);
    const uint32_t mcuLeft = span.left + column * geometry.mcuWidth;
    const McuRegion part = VisiblePart(span, mcuLeft, geometry);
    EntropyBlock jobs[kCoefficientBlocks];
    for (uint32_t first = 0; first < plan.count; first += kCoefficientBlocks) {
        const uint32_t count = std::min(kCoefficientBlocks, plan.count - first);
        PrepareJobs(context, plan, first, count, jobs);
        uint32_t decoded = 0;
        if (const int32_t result = DecodeMcuBlocks(context, jobs, count, 1, &decoded); result != kResultOk) {
            return result;
        }
        if (part.x0 < part.x1) {
            TransformBlocks(context, plan, first, jobs, count, kernels);
        }
    }
    if (part.x0 < part.x1) {
        ConvertMcu(context, span, mcuLeft, part, kernels);
    }
    *done = 1;
    return kResultOk;
}

// Where one decoded MCU of a run goes.
struct McuTarget {
    uint32_t mcuLeft;
    // Wholly visible: converted straight into the host rows.
    bool whole;
    // The visible part otherwise; empty when nothing of the MCU shows.
    McuRegion part;

    bool Visible() const { return whole || part.x0 < part.x1; }
};

McuTarget TargetOf(const McuRowSpan& span, uint32_t column, bool rowsWhole, const KernelGeometry& geometry) {
    McuTarget target{span.left + column * geometry.mcuWidth, false, {}};
    target.whole = rowsWhole && ClampToInt(target.mcuLeft) >= span.visible.left &&
                   static_cast<int64_t>(target.mcuLeft) + geometry.mcuWidth <= span.visible.right;
    if (!target.whole) {
        target.part = VisiblePart(span, target.mcuLeft, geometry);
    }
    return target;
}

void ConvertTarget(CodecContext* context, const McuRowSpan& span, const McuTarget& target, uint8_t* const* hostRows,
                   const McuKernels& kernels) {
    if (target.whole) {
        ConvertWholeMcu(context, hostRows, HostOffset(context, span, target.mcuLeft), kernels);
    } else {
        ConvertMcu(context, span, target.mcuLeft, target.part, kernels);
    }
}

// An MCU of an odd number of blocks leaves one block of every MCU without a
// partner for a paired transform; two MCUs at once pair them all. The second
// MCU's samples wait in the sample area behind the first one's, which holds
// two MCUs of 16-bit slots, and move to the front for its conversion.
bool TwoMcusAtOnce(const McuPlan& plan, const McuKernels& kernels) {
    constexpr uint32_t kNarrowSlot = 2;
    return plan.count % 2 == 1 && kernels.transform.transformPair != nullptr &&
           kernels.transform.slotBytes == kNarrowSlot && kernels.colour.slotBytes == kNarrowSlot &&
           2 * plan.count * kBlockSamples * kNarrowSlot <= sizeof(CodecContext::sampleArea);
}

// Each block is paired with the same block of the other MCU, so that both
// halves of a pair share a table.
void TransformTwoMcus(CodecContext* context, const McuPlan& plan, const EntropyBlock* jobs, const McuKernels& kernels) {
    BlockTransformer transformer(kernels.transform);
    for (uint32_t i = 0; i < plan.count; ++i) {
        for (uint32_t half = 0; half < 2; ++half) {
            const uint32_t block = plan.sampleBlocks[i] + half * plan.count;
            transformer.Add(jobs[half * plan.count + i].block, SampleSlot(context, block, kernels.transform.slotBytes),
                            plan.tables[i]);
        }
    }
    transformer.Finish();
}

void MoveSecondMcuForward(CodecContext* context, const McuPlan& plan, uint32_t slotBytes) {
    const size_t bytes = static_cast<size_t>(plan.count) * kBlockSamples * slotBytes;
    std::memcpy(SampleSlot(context, 0, slotBytes), SampleSlot(context, plan.count, slotBytes), bytes);
}

// Decodes MCUs from `column` on, as many as the coefficient blocks hold
// before the row ends or CheckRestart is needed, and converts the visible
// ones. *done counts the MCUs completed; on a failure the next one failed.
int32_t DecodeMcus(CodecContext* context, const McuRowSpan& span, uint32_t column, const McuKernels& kernels,
                   uint32_t* done) {
    *done = 0;
    // Planned after CheckRestart: the markers it reads may replace tables.
    const McuPlan plan = PlanMcu(context, kernels);
    if (plan.count == 0) {
        return kResultNoDcTable;
    }
    if (plan.count > kCoefficientBlocks) {
        return DecodeLargeMcu(context, span, column, kernels, plan, done);
    }
    const KernelGeometry& geometry = Kernels(context);
    const uint32_t mcus = std::min(kCoefficientBlocks / plan.count, span.mcuCount - column);
    EntropyBlock jobs[kCoefficientBlocks];
    PrepareJobs(context, plan, 0, mcus * plan.count, jobs);
    uint32_t decoded = 0;
    const int32_t result = DecodeMcuBlocks(context, jobs, plan.count, mcus, &decoded);
    *done = decoded / plan.count;
    const bool rowsWhole = RowsWhole(span, geometry);
    uint8_t* const* hostRows =
        rowsWhole ? Pipeline(context).rowPointers + (span.top - static_cast<uint32_t>(span.visible.top)) : nullptr;
    const bool twoAtOnce = TwoMcusAtOnce(plan, kernels);
    for (uint32_t m = 0; m < *done; ++m) {
        const McuTarget target = TargetOf(span, column + m, rowsWhole, geometry);
        if (!target.Visible()) {
            continue;
        }
        const EntropyBlock* mcuJobs = jobs + m * plan.count;
        if (twoAtOnce && m + 1 < *done) {
            const McuTarget next = TargetOf(span, column + m + 1, rowsWhole, geometry);
            if (next.Visible()) {
                TransformTwoMcus(context, plan, mcuJobs, kernels);
                ++m;
                if (kernels.greyPair != nullptr && target.whole && next.whole) {
                    ConvertTwoWholeGreyMcus(context, hostRows, HostOffset(context, span, target.mcuLeft), kernels);
                    continue;
                }
                ConvertTarget(context, span, target, hostRows, kernels);
                MoveSecondMcuForward(context, plan, kernels.transform.slotBytes);
                ConvertTarget(context, span, next, hostRows, kernels);
                continue;
            }
        }
        TransformBlocks(context, plan, 0, mcuJobs, plan.count, kernels);
        ConvertTarget(context, span, target, hostRows, kernels);
    }
    return result;
}

// Zeros have been decoded past the end of the data: the image ends here.
bool DataExhausted(const BitReader& bits) { return bits.bitsValid < 0 && bits.entropyMode == kFetchSegmentEnded; }

// Corrupt data inside a restart interval: decoding resumes at a later restart marker.
int32_t LoseDamagedInterval(CodecContext* context, int32_t result) {
    RestartState& restart = Restarts(context);
    if (result != kResultCorruptData || restart.declaredRestartInterval == 0) {
        return result;
    }
    restart.foundRestart = kNoRestartFound;
    return kResultDamagedInterval;
}

// The blocks of this many MCUs at most go to one DecodeMcuBlocks call when
// the coefficients are kept.
constexpr uint32_t kStoreJobs = 4 * kMaxBlocksPerMcu;

// Points the plan's jobs for `mcus` MCUs from store MCU `first` on at their
// blocks in the coefficient store.
void PrepareStoreJobs(CodecContext* context, const McuPlan& plan, uint64_t first, uint32_t mcus, EntropyBlock* jobs) {
    const size_t mcuSamples = static_cast<size_t>(Kernels(context).blocksPerMcu) * kBlockSamples;
    int16_t* mcu = Pipeline(context).coefficientStore + first * mcuSamples;
    for (uint32_t m = 0; m < mcus; ++m, mcu += mcuSamples) {
        for (uint32_t i = 0; i < plan.count; ++i) {
            EntropyBlock& job = jobs[m * plan.count + i];
            job = plan.jobs[i];
            job.block = mcu + static_cast<size_t>(plan.sampleBlocks[i]) * kBlockSamples;
        }
    }
}

// A sequential MCU row decoded straight into the coefficient store, each
// block at its MCU's place in the image and its own place in the MCU.
int32_t DecodeMcuRowToStore(CodecContext* context, const McuRowSpan& span) {
    KernelGeometry& geometry = Kernels(context);
    BitReader& bits = Bits(context);
    const BandGeometry& bands = Bands(context);
    const uint64_t across =
        (static_cast<uint64_t>(Frame(context).imageWidth) + bands.mcuPixelWidth - 1) / bands.mcuPixelWidth;
    const uint64_t rowStart = span.top / bands.mcuPixelHeight * across + span.left / bands.mcuPixelWidth;
    const McuKernels kernels = ChooseKernels(context);
    for (uint32_t column = geometry.mcuColumn; column < span.mcuCount;) {
        geometry.mcuColumn = column;
        if (DataExhausted(bits)) {
            bits.endOfImage = 1;
            break;
        }
        if (const int32_t result = CheckRestart(context); result != kResultOk) {
            return result;
        }
        if (bits.endOfImage != 0) {
            break;
        }
        // Planned after CheckRestart: the markers it reads may replace tables.
        const McuPlan plan = PlanMcu(context, kernels);
        if (plan.count == 0) {
            return kResultNoDcTable;
        }
        const uint32_t mcus = std::min(kStoreJobs / plan.count, span.mcuCount - column);
        EntropyBlock jobs[kStoreJobs];
        PrepareStoreJobs(context, plan, rowStart + column, mcus, jobs);
        uint32_t decoded = 0;
        const int32_t result = DecodeMcuBlocks(context, jobs, plan.count, mcus, &decoded);
        column += decoded / plan.count;
        Pipeline(context).storedMcus += decoded / plan.count;
        if (result != kResultOk) {
            geometry.mcuColumn = column + 1;
            return LoseDamagedInterval(context, result);
        }
    }
    geometry.mcuColumn = 0;
    return kResultOk;
}

}  // namespace

int32_t MatchSamplingLayout(CodecContext* context, int32_t mode, SamplingMatch* match) {
    if (mode != kMatchDecoder) {
        return kResultBadMode;
    }
    const FrameFields& frame = Frame(context);
    if (match->pixelFormat == 0) {
        match->pixelFormat = DefaultPixelFormat(*match, frame);
    }
    if (Has(frame, kFlagNitf) && Markers(context).nitfImageMode == kNitfModeBands && match->componentCount >= 3) {
        match->flags |= kFlagNoColourTransform;
    }
    if (!IsLossless(frame)) {
        if (!KnownPixelFormat(match->pixelFormat)) {
            match->pixelFormat = match->componentCount >= 2 ? kPixelBgr24 : kPixelGrey8;
        }
        ChooseLayout(context, *match);
    }
    if (match->pixelFormat == 0 || match->pixelFormat > kPixelGrey12Packed) {
        return kResultBadPrecision;
    }
    match->colourModel = ColourModelOfFormat(match->pixelFormat, match->colourModel);
    return kResultOk;
}

int32_t MeasureMcu(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    BandGeometry& bands = Bands(context);
    if (IsLossless(frame)) {
        bands.mcuPixelWidth = static_cast<uint32_t>(std::max(frame.imageWidth, 1));
        bands.mcuPixelHeight = 1;
        return kResultOk;
    }
    if (frame.samplingLayout >= kLayoutCount) {
        return kResultBadLayout;
    }
    uint32_t largestH = 0;
    uint32_t largestV = 0;
    uint32_t largestArea = 0;
    uint32_t blocks = 0;
    const uint32_t count = ComponentsInUse(frame);
    for (uint32_t c = 0; c < count; ++c) {
        const uint32_t h = frame.hSampling[c];
        const uint32_t v = frame.vSampling[c];
        if (h < 1 || h > kMaxFactor || v < 1 || v > kMaxFactor) {
            return kResultBadSampling;
        }
        largestH = std::max(largestH, h);
        largestV = std::max(largestV, v);
        largestArea = std::max(largestArea, h * v);
        blocks += h * v;
    }
    if (largestH * largestV != largestArea || blocks > kMaxBlocksPerMcu) {
        return kResultBadSampling;
    }
    bands.mcuPixelWidth = 8 * largestH;
    bands.mcuPixelHeight = 8 * largestV;
    return kResultOk;
}

int32_t SetKernelGeometry(CodecContext* context, int32_t mode) {
    if (const int32_t result = MatchIntoContext(context); result != kResultOk || mode != kMatchDecoder) {
        return result;
    }
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    KernelGeometry& geometry = Kernels(context);
    geometry.kernelLayout = frame.samplingLayout;
    geometry.kernelColourModel = frame.colourModel;
    geometry.mcuWidth = bands.mcuPixelWidth;
    geometry.mcuHeight = bands.mcuPixelHeight;
    geometry.mcuComponents = ComponentsInUse(frame);
    geometry.mcuRowBytes = PixelBytes(geometry.pixelFormat, geometry.mcuWidth);
    geometry.blocksPerMcu = 0;
    for (uint32_t c = 0; c < kTableSlots; ++c) {
        geometry.blocksPerComponent[c] = c < geometry.mcuComponents ? frame.hSampling[c] * frame.vSampling[c] : 0;
        geometry.blocksPerMcu += geometry.blocksPerComponent[c];
    }
    return kResultOk;
}

int32_t AllocateCoefficientStore(CodecContext* context, int32_t mode) {
    const FrameFields& frame = Frame(context);
    const KernelGeometry& geometry = Kernels(context);
    if (geometry.mcuWidth == 0 || geometry.mcuHeight == 0) {
        return kResultNoMemory;
    }
    const uint64_t across = (static_cast<uint64_t>(frame.imageWidth) + geometry.mcuWidth - 1) / geometry.mcuWidth;
    const uint64_t down = (static_cast<uint64_t>(frame.imageHeight) + geometry.mcuHeight - 1) / geometry.mcuHeight;
    const uint64_t bytes = static_cast<uint64_t>(geometry.blocksPerMcu) * kBlockSamples * across * down * 2;
    if (bytes == 0 || bytes > UINT32_MAX) {
        return kResultNoMemory;
    }
    DecoderPipeline& pipeline = Pipeline(context);
    FreeBlock(pipeline.coefficientStore);
    const int32_t clear = mode == kMatchDecoder ? 1 : 0;
    pipeline.coefficientStore = static_cast<int16_t*>(KernelAllocClear(static_cast<uint32_t>(bytes), clear));
    pipeline.coefficientCursor = pipeline.coefficientStore;
    return pipeline.coefficientStore == nullptr ? kResultNoMemory : kResultOk;
}

void ReleaseDecoderBuffers(CodecContext* context) {
    ReleaseStripLists(context);
    DecoderPipeline& pipeline = Pipeline(context);
    FreeBlock(pipeline.coefficientStore);
    pipeline.coefficientCursor = nullptr;
    FreeBlock(pipeline.lostMcus);
    for (uint8_t*& row : pipeline.lossLessRows) {
        FreeBlock(row);
    }
    FreeBlock(context->mcuBuffer);
}

int32_t StartDecoder(CodecContext* context) {
    FrameFields& frame = Frame(context);
    if (frame.decoderState != kDecoderIdle) {
        return kResultAlreadyCoding;
    }
    ReleaseStripLists(context);
    PointTablesAtAreas(context);
    if (frame.fillInput == nullptr) {
        return kResultNotAttached;
    }
    ResetInputWindow(context);
    if (const int32_t result = ReadStreamHeaders(context); result != kResultOk) {
        return result;
    }
    Pipeline(context).frameLaidOut = 1;
    // The scans of a progressive stream run over the whole image, which one
    // stream per strip or tile cannot give.
    if (IsProgressive(frame) && WalksStrips(context)) {
        return kResultBadStream;
    }
    BoundFirstStrip(context);
    if (const int32_t result = PrepareGeometry(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = CheckTables(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = PrepareDecoderTables(context); result != kResultOk) {
        return result;
    }
    Restarts(context).declaredRestartInterval = Markers(context).restartInterval;
    if (const int32_t result = StartEntropySegment(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = CheckRegion(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = PrepareStoresAndColour(context); result != kResultOk) {
        return result;
    }
    SettleAlternativeOrder(context);
    SettleBandSelection(context);
    EnterDecodingState(context);
    if (IsProgressive(frame)) {
        ClearCoefficientProgress(context);
        BeginScanPass(context);
        SettleScanDelivery(context);
    }
    return kResultOk;
}

int32_t DecodeMcuRow(CodecContext* context, uint8_t* const* rowTable, const McuRowSpan& span) {
    KernelGeometry& geometry = Kernels(context);
    BitReader& bits = Bits(context);
    if (geometry.pendingLostMcus != 0) {
        int32_t rowFinished = 0;
        AccountLostMcus(context, rowTable, span.visible, &rowFinished, kLostMcusPending);
        if (rowFinished != 0) {
            return kResultOk;
        }
    }
    const McuKernels kernels = ChooseKernels(context);
    for (uint32_t column = geometry.mcuColumn; column < span.mcuCount;) {
        geometry.mcuColumn = column;
        if (DataExhausted(bits)) {
            bits.endOfImage = 1;
            break;
        }
        if (const int32_t result = CheckRestart(context); result != kResultOk) {
            return result;
        }
        if (bits.endOfImage != 0) {
            break;
        }
        uint32_t done = 0;
        const int32_t result = DecodeMcus(context, span, column, kernels, &done);
        column += done;
        if (result != kResultOk) {
            // The damaged MCU counts as started: decoding resumes after it.
            geometry.mcuColumn = column + 1;
            return LoseDamagedInterval(context, result);
        }
    }
    if (bits.endOfImage != 0) {
        PaintUnreachedMcus(context, span, geometry.mcuColumn);
    }
    geometry.mcuColumn = 0;
    return kResultOk;
}

int32_t OutputProgressiveRow(CodecContext* context, const McuRowSpan& span, const int16_t* cursor) {
    if (IsEmpty(span.visible)) {
        return kResultOk;
    }
    const McuKernels kernels = ChooseOutputKernels(context);
    const KernelGeometry& geometry = Kernels(context);
    const size_t mcuSamples = static_cast<size_t>(geometry.blocksPerMcu) * kBlockSamples;
    const uint8_t* lost = Pipeline(context).lostMcus;
    const size_t firstMcu = static_cast<size_t>(cursor - Pipeline(context).coefficientStore) / mcuSamples;
    for (uint32_t column = 0; column < span.mcuCount; ++column) {
        const uint32_t mcuLeft = span.left + column * geometry.mcuWidth;
        const McuRegion part = VisiblePart(span, mcuLeft, geometry);
        if (part.x0 >= part.x1) {
            continue;
        }
        if (lost != nullptr && McuLost(lost, firstMcu + column)) {
            PaintLostMcu(context, span, mcuLeft, part);
            continue;
        }
        const int16_t* mcu = cursor + column * mcuSamples;
        BlockTransformer transformer(kernels.transform);
        for (uint32_t k = 0; k < kernels.componentCount; ++k) {
            const uint32_t c = kernels.components[k];
            const auto* dequant = static_cast<const DequantTable*>(DerivedForm(context, kTableQuant, c));
            if (dequant == nullptr) {
                return kResultNoQuantTable;
            }
            for (uint32_t b = 0; b < geometry.blocksPerComponent[c]; ++b) {
                const uint32_t block = kernels.firstBlock[c] + b;
                transformer.Add(mcu + static_cast<size_t>(block) * kBlockSamples,
                                SampleSlot(context, block, kernels.transform.slotBytes), dequant);
            }
        }
        transformer.Finish();
        ConvertMcu(context, span, mcuLeft, part, kernels);
    }
    Pipeline(context).outputBottom = std::max(Pipeline(context).outputBottom, span.visible.bottom);
    return kResultOk;
}

namespace {

int32_t DecodeNextBand(CodecContext* context, uint8_t* const* rowPointers, PixelRect* rect, int32_t resume) {
    FrameFields& frame = Frame(context);
    DecoderPipeline& pipeline = Pipeline(context);
    const BandGeometry& bands = Bands(context);
    *rect = kEmptyRect;
    for (;;) {
        if (frame.decoderState != kDecoderDecoding && frame.decoderState != kDecoderOutputPass) {
            return kResultOk;
        }
        if (pipeline.bandInProgress == 0) {
            BeginPassIfDue(context);
            const PixelRect visible = BandVisible(context);
            const bool gatheringScan = IsProgressive(frame) && frame.decoderState == kDecoderDecoding;
            bool done = IsEmpty(visible) && !gatheringScan && frame.regionBottom <= ClampToInt(bands.bandTop);
            // A stream in one piece has no strip to skip to: bands outside the
            // region are entropy-decoded without being converted.
            if (!done) {
                if (const int32_t result = FollowStrips(context, !IsEmpty(visible) || gatheringScan, &done);
                    result != kResultOk) {
                    frame.decoderState = kDecoderIdle;
                    return result;
                }
            }
            if (done) {
                // Nothing below this band is wanted.
                frame.decoderState = kDecoderIdle;
                return kResultOk;
            }
            pipeline.bandInProgress = 1;
            pipeline.mcuRowTop = bands.bandTop;
        } else if (resume != 0) {
            // The repair painted the damaged MCU row to its end.
            pipeline.mcuRowTop += bands.mcuPixelHeight;
            resume = 0;
        }
        const PixelRect visible = BandVisible(context);
        PixelRect damaged = kEmptyRect;
        const int32_t result = DecodeBandRows(context, rowPointers, visible, &damaged);
        if (result == kResultDamagedInterval) {
            *rect = damaged;
            return result;
        }
        pipeline.bandInProgress = 0;
        if (result != kResultOk) {
            frame.decoderState = kDecoderIdle;
            return result;
        }
        const bool produced = !IsEmpty(visible);
        if (produced) {
            *rect = visible;
        }
        const bool stopped = ImageStopped(context) || OutputReachedDataEnd(context);
        const int32_t advance = AdvanceBand(context);
        if (advance == kBandImageDone || stopped) {
            FinishPass(context, rect);
            if (IsEmpty(*rect) && frame.decoderState != kDecoderIdle) {
                // The next scan or the output pass follows at once.
                continue;
            }
            return kResultOk;
        }
        if (produced) {
            return kResultOk;
        }
    }
}

}  // namespace

// A damaged restart interval that the progressive gatherer stepped over is
// reported once the band is done, as a sequential decode reports its damage;
// the rectangle is valid and the next call goes on.
int32_t DecodeBand(CodecContext* context, uint8_t* const* rowPointers, PixelRect* rect, int32_t resume) {
    const int32_t result = DecodeNextBand(context, rowPointers, rect, resume);
    DecoderPipeline& pipeline = Pipeline(context);
    if (result == kResultOk && pipeline.damageUnreported != 0) {
        pipeline.damageUnreported = 0;
        return kResultDamagedInterval;
    }
    return result;
}

}  // namespace vorn
