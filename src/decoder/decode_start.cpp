/*
 * Takes an idle context with an input attached to the point where bands can be decoded. The
 * headers are read first, because the geometry, the tables and the stores are sized or chosen from
 * the frame they fill in. Each step returns a result code, and the first failure ends the start
 * before the context enters the decoding state. Buffers obtained on the way stay in the context,
 * where the release function frees them. The decode pipeline then works from the pass and band
 * fields that are reset at the end.
 */
#include "decoder/decode_start.h"

#include <algorithm>
#include <iterator>

#include "decoder/coefficient_store.h"
#include "decoder/huffman_decoder.h"
#include "decoder/marker_parser.h"
#include "decoder/mcu_row.h"
#include "decoder/decoding_tables.h"
#include "decoder/proprietary_header.h"
#include "decoder/sampling_layout.h"
#include "decoder/scan_progress.h"
#include "decoder/strip_walk.h"
#include "decoder/table_pool.h"
#include "decoder/tiff_reader.h"
#include "frame/band_geometry.h"
#include "frame/colour_bridge.h"
#include "frame/context.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

// Length of the per-component table arrays, and the bound on every loop over them here.
constexpr uint32_t kTableSlots = 4;
constexpr uint32_t kNitfModeBands = 3;

int32_t ReadStreamHeaders(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    switch (frame.containerKind) {
        case kContainerProprietary:
            // Either flag selects the buffer form of the proprietary header; without them the file
            // form is read.
            if (HasFlag(frame, kFlagVcSignature) || HasFlag(frame, kFlagMotionField)) {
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

// The component count whose tables must be present: a free slot counts the
// frame's components, and so does a lossless stream, which keeps the layout
// it was reset to whatever its component count.
uint32_t TableComponents(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const uint32_t layout = frame.samplingLayout;
    // The check against the layout count also guards the array index below.
    if (IsLossless(frame) || layout == kFreeSlotThree || layout == kFreeSlotFour || layout == kFreeSlotLibrary ||
        layout >= kLayoutCount) {
        return ComponentsInUse(frame);
    }
    // Capped at the number of slots, because callers index the marker tables with the result.
    return std::min(context->state.layouts[layout].componentCount, kTableSlots);
}

// The count goes in and the number of groups comes back through groupCount. The groups array is
// scratch space, as the caller needs just the number and the result code.
int32_t CountGroups(uint32_t kind, const void* const* tables, uint32_t count, uint32_t* groupCount) {
    uint32_t groups[kTableSlots];
    *groupCount = count;
    return GroupEqualTables(groupCount, kind, tables, groups);
}

// Rejects a stream that lacks a table its components need, before any decoding table is built from
// them. Which kinds are needed depends on the stream: quantisation tables unless it is lossless,
// DC and AC tables as the two predicates say. Slots past the components in use are emptied at the
// end.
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
        // The number of quantisation groups is not compared with a limit, unlike DC and AC below;
        // this call matters for its result code.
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
    // Pointers left in slots the frame does not use are dropped, so that the table preparation
    // that follows does not find them. With three components, slot 3 is emptied.
    for (uint32_t i = n; i < kTableSlots; ++i) {
        marker.quantTable[i] = nullptr;
        marker.dcTable[i] = nullptr;
        marker.acTable[i] = nullptr;
    }
    return kResultOk;
}

// Builds the kinds of table that the check before it demanded, using the same conditions, so a
// kind the stream does without is not asked for.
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

// Needs the image size from the headers and the output depth from the geometry step. The left and
// top edges must lie inside the image, while the right and bottom edges are merely cut back to it,
// so a caller may pass oversized values there.
int32_t CheckRegion(CodecContext* context) {
    FrameFields& frame = Frame(context);
    if (frame.regionLeft < 0 || frame.regionTop < 0 || frame.regionLeft >= frame.imageWidth ||
        frame.regionTop >= frame.imageHeight) {
        return kResultBadRegion;
    }
    // The region starts on a byte of the output row.
    const uint64_t leftBits = static_cast<uint64_t>(frame.regionLeft) * Bands(context).outputBitsPerPixel;
    // At 1 bit per pixel a left edge of 8 passes and one of 12 fails, as it would start in the
    // middle of a byte. At 24 bits per pixel every left edge passes.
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
    // Four slots of four bytes for each pixel of width: an image 1000 wide needs 16000 bytes per
    // row buffer. The product is formed in 64 bits so that an excessive width is caught below
    // instead of wrapping.
    const uint64_t bytes = static_cast<uint64_t>(kTableSlots) * static_cast<uint32_t>(Frame(context).imageWidth) * 4;
    if (bytes == 0 || bytes > UINT32_MAX) {
        return kResultNoMemory;
    }
    DecoderPipeline& pipeline = Pipeline(context);
    for (uint8_t*& row : pipeline.lossLessRows) {
        row = static_cast<uint8_t*>(KernelAllocClear(static_cast<uint32_t>(bytes), 1));
        // Rows allocated before the failure stay in the pipeline, and ReleaseDecoderBuffers frees
        // them.
        if (row == nullptr) {
            return kResultNoMemory;
        }
    }
    return kResultOk;
}

int32_t OpenColourConversion(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    // Lab is tested first, so a Lab frame takes this path even when it has four components or the
    // Adobe flag.
    if (HasFlag(frame, kFlagLab)) {
        return OpenLabDecoding(context);
    }
    if (HasFlag(frame, kFlagAdobe) || frame.componentCount == 4) {
        return OpenCmykConversion(context);
    }
    return kResultOk;
}

// Drops the alternative order flag unless the layout has three components and the frame is neither
// Lab nor marked as having no colour transform.
void SettleAlternativeOrder(CodecContext* context) {
    FrameFields& frame = Frame(context);
    // A layout number past the table is read as its last entry, which keeps the index in range.
    const uint32_t layout = std::min<uint32_t>(frame.samplingLayout, kLayoutCount - 1);
    const bool threeComponents = context->state.layouts[layout].componentCount == 3;
    if (!threeComponents || HasFlag(frame, kFlagLab) || HasFlag(frame, kFlagNoColourTransform)) {
        frame.flags &= ~static_cast<uint32_t>(kFlagAlternativeOrder);
    }
}

// Applies to NITF streams in the band-selecting image mode; others keep their selection untouched.
void SettleBandSelection(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    DecoderPipeline& pipeline = Pipeline(context);
    if (!HasFlag(frame, kFlagNitf) || Markers(context).nitfImageMode != kNitfModeBands) {
        return;
    }
    const bool outOfRange = std::any_of(std::begin(pipeline.bandSelect), std::end(pipeline.bandSelect),
                                        [&frame](int32_t band) { return band >= frame.componentCount; });
    // One band out of range resets the selection as a whole: 4, 1, 0 in a three-component frame
    // becomes 0, 1, 2.
    if (outOfRange) {
        for (int32_t band = 0; band < 3; ++band) {
            pipeline.bandSelect[band] = band;
        }
    }
}

int32_t AllocateMcuBuffer(CodecContext* context) {
    const KernelGeometry& geometry = Kernels(context);
    // The buffer of an earlier decode is freed first, since its size followed that decode's
    // geometry.
    FreeBlock(context->mcuBuffer);
    // A height of zero counts as one row, whereas zero row bytes make the product zero and fail
    // below.
    const uint64_t bytes = static_cast<uint64_t>(geometry.mcuRowBytes) * std::max<uint32_t>(geometry.mcuHeight, 1);
    if (bytes == 0 || bytes > UINT32_MAX) {
        return kResultNoMemory;
    }
    context->mcuBuffer = static_cast<uint8_t*>(KernelAlloc(static_cast<uint32_t>(bytes)));
    return context->mcuBuffer == nullptr ? kResultNoMemory : kResultOk;
}

// The order matters: the MCU size feeds the band limit, the output depth is needed by the region
// check later, and the MCU buffer takes its size from the kernel geometry set here.
int32_t PrepareGeometry(CodecContext* context) {
    if (const int32_t result = MatchIntoContext(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = MeasureMcu(context); result != kResultOk) {
        return result;
    }
    FrameFields& frame = Frame(context);
    BandGeometry& bands = Bands(context);
    // The four component depths come first, then the four extra values, in the one array that the
    // row size calculation takes.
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
    // Rounded up to whole MCUs: a width of 100 with MCUs 16 wide gives 7 across and a limit of
    // 112.
    bands.bandLimit = mcusAcross * bands.mcuPixelWidth;
    if (const int32_t result = PlanBands(context); result != kResultOk) {
        return result;
    }
    // Computed after the bands are planned, because the band width must be settled by then.
    bands.mcusPerBand = bands.bandWidth / bands.mcuPixelWidth;
    return AllocateMcuBuffer(context);
}

int32_t PrepareStoresAndColour(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const bool keep = Pipeline(context).keepCoefficients != 0;
    // A progressive stream needs a store even when its coefficients are not kept, as its scans add
    // to the same blocks. A sequential one is given a store just for keeping them.
    if (IsProgressive(frame)) {
        // A transform reads every block of the store, reached by a scan or not.
        if (const int32_t result = PlanScanStore(context, keep); result != kResultOk) {
            return result;
        }
    } else if (keep) {
        // The decoder mode asks for cleared memory, so blocks the data does not reach read as
        // zero.
        if (const int32_t result = AllocateCoefficientStore(context, kMatchDecoder); result != kResultOk) {
            return result;
        }
    }
    if (IsLossless(frame)) {
        if (const int32_t result = AllocateLosslessRows(context); result != kResultOk) {
            return result;
        }
    }
    // Kept coefficients never become pixels: no colour conversion is needed.
    return keep ? kResultOk : OpenColourConversion(context);
}

// Resets what an earlier decode may have left behind. It runs after the last step that can fail,
// so a failed start does not leave the state set to decoding here.
void EnterDecodingState(CodecContext* context) {
    DecoderPipeline& pipeline = Pipeline(context);
    Frame(context).decoderState = kDecoderDecoding;
    // DecodeBandRows stops before its first row while either of these two flags is set.
    Bits(context).endOfImage = 0;
    Restarts(context).newScanSeen = 0;
    pipeline.gathering = 1;
    pipeline.rowFlags = kDefaultRowFlags;
    // Makes the first DecodeBand call run the pass setup, which decides afresh whether bands are
    // gathered or delivered.
    pipeline.passStarting = 1;
    pipeline.deliveredPassEnded = 0;
    // With no band in progress, the first call takes its starting row from the band's top instead
    // of resuming at an old one.
    pipeline.bandInProgress = 0;
    pipeline.imageEnded = 0;
    pipeline.reachBottom = 0;
    // A leftover value would make the first good band return as damaged.
    pipeline.damageUnreported = 0;
    Kernels(context).mcuColumn = 0;
    Kernels(context).pendingLostMcus = 0;
}

}  // namespace

// Frees the buffers of a decode whether it finished or its start failed halfway. The coefficient
// store goes through its own release, because a store kept whole shares its memory with the first
// band.
void ReleaseDecoderBuffers(CodecContext* context) {
    ReleaseStripLists(context);
    DecoderPipeline& pipeline = Pipeline(context);
    ReleaseCoefficientStore(context);
    FreeBlock(pipeline.lostMcus);
    for (uint8_t*& row : pipeline.lossLessRows) {
        FreeBlock(row);
    }
    FreeBlock(context->mcuBuffer);
}

int32_t StartDecoder(CodecContext* context) {
    FrameFields& frame = Frame(context);
    // A running decode has to return to idle before another can start, since the steps below
    // overwrite its tables, window and geometry.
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
    // Set as soon as the headers have been read, so it holds even when a later step fails.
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
    // Keeps the interval the headers declared apart from the marker field, which a DRI segment met
    // inside the entropy-coded data can overwrite.
    Restarts(context).declaredRestartInterval = Markers(context).restartInterval;
    if (const int32_t result = StartEntropySegment(context); result != kResultOk) {
        return result;
    }
    // Placed after the geometry because it reads the output depth, and before the stores so that a
    // bad region costs no allocation of them.
    if (const int32_t result = CheckRegion(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = PrepareStoresAndColour(context); result != kResultOk) {
        return result;
    }
    SettleAlternativeOrder(context);
    SettleBandSelection(context);
    EnterDecodingState(context);
    // Sequential and lossless streams are ready at this point; a progressive one also needs its
    // scan state set up before the first band.
    if (IsProgressive(frame)) {
        ClearCoefficientProgress(context);
        BeginScanPass(context);
        SettleScanDelivery(context);
    }
    return kResultOk;
}

}  // namespace vorn
