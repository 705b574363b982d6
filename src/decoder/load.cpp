// fltLoad: decodes one page of a file band by band and hands the rows to the
// host's row callback.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decoder/decode_pipeline.h"
#include "decoder/restart_markers.h"
#include "frame/context.h"
#include "kernels/processor_level.h"
#include "kernels/row_helpers.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

constexpr int32_t kAlternativeOrder = 5;
constexpr int32_t kNaturalOrder = 1;
constexpr uint32_t kLabIlluminantD50 = 8;
constexpr uint32_t kGreyBitmapBits = 8;
constexpr uint32_t kColourBits = 24;
constexpr uint32_t kRowsComplete = kRowFlagImageComplete | kRowFlagLastRow;

struct LoadDriver {
    CodecContext* context;
    const LoadRequest* request;
    HostBitmap* bitmap;
    uint8_t* bandBuffer;
    uint8_t** rowTable;
    uint8_t* spareRow;
    uint32_t lineBytes;
    bool convertOrder;
    bool interlaced;
};

void ApplyLoadOptions(CodecContext* context, const LoadOptions& options) {
    FrameFields& frame = Frame(context);
    if ((options.flags & kLoadLabPath) != 0) {
        frame.flags |= kFlagLab;
        Markers(context).labIlluminant = kLabIlluminantD50;
    }
    if (options.pageNumber > 0) {
        frame.pageNumber = options.pageNumber;
    }
    if ((options.flags & kLoadUseIfdOffset) != 0) {
        frame.ifdOffset = options.ifdOffset;
    }
    if ((options.flags & kLoadPlainKernels) != 0) {
        frame.processorLevel = kProcessorPlain;
    } else {
        frame.processorLevel = DetectProcessorLevel();
        if ((options.flags & kLoadNoLevel2) != 0 && frame.processorLevel == kProcessorMmxExt) {
            frame.processorLevel = kProcessorMmx;
        }
    }
    if ((options.flags & kLoadKernelFlag) != 0) {
        frame.flags |= kFlagKernelOption;
    }
    if ((options.flags & kLoadNoColourTransform) != 0) {
        frame.flags |= kFlagNoColourTransform;
    }
    frame.passes = options.passes;
    DecoderPipeline& pipeline = Pipeline(context);
    if ((options.flags & kLoadBandSelect) != 0) {
        std::memcpy(pipeline.bandSelect, options.bandSelect, sizeof pipeline.bandSelect);
    } else {
        pipeline.bandSelect[0] = -1;
    }
}

// The far edge of a region side; a host's sum past the largest position
// means "to the end".
int32_t RegionEdge(int32_t start, int32_t length) {
    const int64_t edge = static_cast<int64_t>(start) + length;
    return static_cast<int32_t>(std::clamp<int64_t>(edge, INT32_MIN, kWholeImage));
}

void ApplyRequest(CodecContext* context, const LoadRequest& request) {
    FrameFields& frame = Frame(context);
    ApplyLoadOptions(context, request.loadOptions);
    if (request.bitmap->order == kAlternativeOrder) {
        frame.flags |= kFlagAlternativeOrder;
    }
    if (request.useRegion != 0) {
        frame.regionLeft = request.regionX;
        frame.regionTop = request.regionY;
        frame.regionRight = RegionEdge(request.regionX, request.regionWidth);
        frame.regionBottom = RegionEdge(request.regionY, request.regionHeight);
    }
}

// Bytes of a whole image row of the band buffer, at the larger of the
// bitmap's depth and the decoded one, in whole words: what the decoder
// writes and what the host reads, whatever the bitmap claims.
uint64_t DecodedLineBytes(const LoadDriver& driver) {
    const uint64_t bits = std::max<uint64_t>(static_cast<uint32_t>(std::max(driver.bitmap->bitsPerPixel, 0)),
                                             Bands(driver.context).outputBitsPerPixel);
    return ((bits * static_cast<uint32_t>(Frame(driver.context).imageWidth) + 31) / 8) & ~3ull;
}

// Two halves of band-height rows (the first followed by the spare row); the
// bands of a strip alternate between them, so that the rows of the band
// before the current one stay intact.
int32_t AllocateBandBuffer(LoadDriver& driver) {
    CodecContext* context = driver.context;
    const FrameFields& frame = Frame(context);
    const auto height = static_cast<uint32_t>(frame.imageHeight);
    const auto stripHeight = static_cast<uint32_t>(std::max(frame.stripHeight, 1));
    const bool fullWidthStrips = frame.stripWidth >= frame.imageWidth;
    const uint32_t bandHeight = fullWidthStrips ? std::min(Bands(context).mcuPixelHeight, stripHeight) : stripHeight;
    const uint64_t line =
        std::max<uint64_t>(DecodedLineBytes(driver), static_cast<uint32_t>(std::max(driver.bitmap->bytesPerLine, 0)));
    const uint64_t half = (static_cast<uint64_t>(bandHeight) + 1) * line;
    if (2 * half > UINT32_MAX || static_cast<uint64_t>(height) * sizeof(uint8_t*) > UINT32_MAX) {
        return kResultNoMemory;
    }
    driver.lineBytes = static_cast<uint32_t>(line);
    driver.bandBuffer = static_cast<uint8_t*>(KernelAllocClear(static_cast<uint32_t>(2 * half), 1));
    driver.rowTable = static_cast<uint8_t**>(KernelAlloc(static_cast<uint32_t>(height * sizeof(uint8_t*))));
    if (driver.bandBuffer == nullptr || driver.rowTable == nullptr) {
        return kResultNoMemory;
    }
    driver.spareRow = driver.bandBuffer + static_cast<size_t>(bandHeight) * line;
    for (uint32_t row = 0; row < height; ++row) {
        const uint32_t inStrip = row % stripHeight;
        const uint32_t halfIndex = (inStrip / bandHeight) % 2;
        driver.rowTable[row] = driver.bandBuffer + halfIndex * half + static_cast<size_t>(inStrip % bandHeight) * line;
    }
    return kResultOk;
}

void FreeBandBuffer(LoadDriver& driver) {
    FreeBlock(driver.bandBuffer);
    FreeBlock(driver.rowTable);
    driver.spareRow = nullptr;
}

// Dots per centimetre to dots per inch, rounded.
int32_t DensityToInch(uint32_t density) {
    return static_cast<int32_t>((static_cast<uint64_t>(density) * 254 + 50) / 100);
}

// The precision of grey samples as the stream's frame header gives it: the
// samples of a 10-bit lossless stream arrive as 12- or 16-bit samples whose
// highest significant bit is still bit 9. Streams without a frame header
// decode at the working precision.
uint32_t GreyPrecision(const FrameFields& frame) {
    constexpr uint32_t kLargestPrecision = 16;
    if (frame.bitsPerPixel >= 1 && frame.bitsPerPixel <= kLargestPrecision) {
        return frame.bitsPerPixel;
    }
    return frame.samplePrecision;
}

int32_t DescribeBitmap(const LoadDriver& driver) {
    const FrameFields& frame = Frame(driver.context);
    HostBitmap* bitmap = driver.bitmap;
    // The grey ramp is the one allocation of the bitmap's own.
    if (bitmap->bitsPerPixel == static_cast<int32_t>(kGreyBitmapBits) && KernelPrepareByteBitmap(bitmap) != kKernelOk) {
        return kResultNoMemory;
    }
    if (frame.densityUnit == kDensityPerInch) {
        bitmap->xResolution = static_cast<int32_t>(frame.xDensity);
        bitmap->yResolution = static_cast<int32_t>(frame.yDensity);
    } else if (frame.densityUnit == kDensityPerCentimetre) {
        bitmap->xResolution = DensityToInch(frame.xDensity);
        bitmap->yResolution = DensityToInch(frame.yDensity);
    }
    const uint32_t decodedBits = frame.componentCount == 1 ? GreyPrecision(frame) : kColourBits;
    if (static_cast<int32_t>(decodedBits) != bitmap->bitsPerPixel) {
        bitmap->highBit = static_cast<int32_t>(decodedBits) - 1;
    }
    return kResultOk;
}

bool IsEmpty(const PixelRect& rect) { return rect.left >= rect.right || rect.top >= rect.bottom; }

bool Tiled(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    return frame.stripWidth < frame.imageWidth;
}

// Calls the host with a batch; 1 goes on, anything else ends the load with it.
int32_t CallHost(const LoadDriver& driver, const uint8_t* rows, uint32_t flags, int32_t firstRow, int32_t count) {
    const LoadRequest& request = *driver.request;
    const int32_t answer =
        request.rowCallback(request.callbackHandle, driver.bitmap, rows, flags, firstRow, count, request.userData);
    if (answer != kResultSuccess) {
        return answer;
    }
    return (flags & kRowsComplete) == kRowsComplete ? kResultLastRowsDelivered : kResultSuccess;
}

uint32_t WithFirstRow(uint32_t flags, int32_t firstRow) {
    return firstRow == 0 ? flags | kRowFlagFirstRow : flags & ~kRowFlagFirstRow;
}

void ConvertRowOrder(const LoadDriver& driver, const PixelRect& rect) {
    const auto bits = static_cast<int32_t>(Bands(driver.context).outputBitsPerPixel);
    const int32_t width = Frame(driver.context).imageWidth;
    for (int32_t row = rect.top; row < rect.bottom; ++row) {
        KernelConvertRow(driver.rowTable[row], width, bits, bits, kNaturalOrder, kAlternativeOrder, 0, 0);
    }
}

void AverageInto(const LoadDriver& driver, uint8_t* destination, const uint8_t* rowA, const uint8_t* rowB) {
    if (Frame(driver.context).processorLevel != kProcessorPlain) {
        AverageRowsMmx(destination, rowA, rowB, driver.lineBytes);
    } else {
        AverageRowsPlain(destination, rowA, rowB, driver.lineBytes);
    }
}

// Each decoded row is a field row: frame row 2r takes field row r and the
// rows between are the averages of their neighbours.
int32_t DeliverInterlaced(const LoadDriver& driver, const PixelRect& rect, uint32_t flags) {
    const int32_t height = driver.bitmap->height;
    int32_t frameRow = 2 * rect.top;
    const int32_t fit = (height - frameRow + 1) / 2;
    const int32_t count = std::min(rect.bottom - rect.top, fit);
    if (count <= 0) {
        return kResultSuccess;
    }
    const int32_t lastRow = height - 1;
    auto single = [&](const uint8_t* row, int32_t at) {
        uint32_t rowFlags = WithFirstRow(flags, at);
        rowFlags = at == lastRow ? rowFlags | kRowFlagLastRow : rowFlags & ~kRowFlagLastRow;
        return CallHost(driver, row, rowFlags, at, 1);
    };
    if (frameRow > 0) {
        AverageInto(driver, driver.spareRow, driver.spareRow, driver.rowTable[rect.top]);
        if (const int32_t answer = single(driver.spareRow, frameRow - 1); answer != kResultSuccess) {
            return answer;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        uint8_t* row = driver.rowTable[rect.top + i];
        if (const int32_t answer = single(row, frameRow); answer != kResultSuccess) {
            return answer;
        }
        ++frameRow;
        if (frameRow > lastRow) {
            break;
        }
        if (i + 1 < count) {
            AverageInto(driver, row, row, driver.rowTable[rect.top + i + 1]);
        } else if (frameRow != lastRow) {
            // The next band supplies the row in between.
            std::memcpy(driver.spareRow, row, driver.lineBytes);
            break;
        }
        if (const int32_t answer = single(row, frameRow); answer != kResultSuccess) {
            return answer;
        }
        ++frameRow;
    }
    return kResultSuccess;
}

int32_t DeliverRows(const LoadDriver& driver, const PixelRect& rect) {
    if (driver.convertOrder) {
        ConvertRowOrder(driver, rect);
    }
    const uint32_t flags = WithFirstRow(Pipeline(driver.context).rowFlags, rect.top);
    if (driver.interlaced) {
        return DeliverInterlaced(driver, rect, flags);
    }
    // The bottom rows of a tiled image come once per tile of the last row of
    // tiles: only the last tile's batch ends the image.
    const bool lastRows = rect.bottom == driver.bitmap->height &&
                          (!Tiled(driver.context) || Pipeline(driver.context).imageEnded != 0);
    const uint32_t rowFlags = lastRows ? flags | kRowFlagLastRow : flags;
    return CallHost(driver, driver.rowTable[rect.top], rowFlags, rect.top, rect.bottom - rect.top);
}

struct Repair {
    // The rows to deliver again, empty when none.
    PixelRect repainted;
    // The damaged MCU row was painted to its end.
    int32_t rowFinished;
};

// After a damaged interval: finds where decoding resumes and paints the MCUs
// lost on the way. When the interval began in the MCU row above, that row is
// painted and handed over again.
int32_t RepairDamage(CodecContext* context, uint8_t** rowTable, const PixelRect& damaged, Repair* repair) {
    if (const int32_t result = SeekRestartMarker(context); result != kResultOk) {
        return result;
    }
    const FrameFields& frame = Frame(context);
    KernelGeometry& geometry = Kernels(context);
    RestartState& restart = Restarts(context);
    const uint32_t mcuHeight = Bands(context).mcuPixelHeight;
    const uint32_t rowTop = Pipeline(context).mcuRowTop;
    const int64_t perRow = (static_cast<int64_t>(frame.imageWidth) + geometry.mcuWidth - 1) / geometry.mcuWidth;
    int64_t column = static_cast<int64_t>(geometry.mcuColumn) - restart.mcuInInterval;
    PixelRect region = damaged;
    repair->repainted = {0, 0, 0, 0};
    const bool previousRow = column < 0 && rowTop >= mcuHeight;
    if (previousRow) {
        column += perRow;
        region.left = std::max(frame.regionLeft, 0);
        region.right = std::min(frame.regionRight, frame.imageWidth);
        region.top = std::max(static_cast<int32_t>(rowTop - mcuHeight), frame.regionTop);
        region.bottom = std::min(static_cast<int32_t>(rowTop), frame.regionBottom);
    }
    geometry.mcuColumn = static_cast<uint32_t>(std::max<int64_t>(column, 0));
    AccountLostMcus(context, rowTable, region, &repair->rowFinished, kLostMcusReported);
    restart.foundRestart = kNoRestartFound;
    if (previousRow) {
        if (repair->rowFinished != 0 && !IsEmpty(region)) {
            repair->repainted = region;
        }
        // The damaged row itself carries on from its start.
        repair->rowFinished = 0;
    }
    return kResultOk;
}

bool Deliverable(CodecContext* context) {
    const DecoderPipeline& pipeline = Pipeline(context);
    return pipeline.deliverBand != 0 && pipeline.gathering == 0;
}

void MarkLastRowsIfDone(CodecContext* context) {
    DecoderPipeline& pipeline = Pipeline(context);
    if (pipeline.imageEnded != 0 && Kernels(context).pendingLostMcus == 0 && !Tiled(context)) {
        pipeline.rowFlags |= kRowFlagLastRow;
    }
}

// A progressive decode steps over a damaged interval itself and paints its
// MCUs as lost: its -806 only tells that it did.
bool RepairedByDecoder(CodecContext* context) { return (Frame(context).flags & kFlagProgressive) != 0; }

int32_t RunBandLoop(LoadDriver& driver) {
    CodecContext* context = driver.context;
    int32_t resume = 0;
    for (;;) {
        PixelRect rect{};
        const int32_t result = DecodeBand(context, driver.rowTable, &rect, resume);
        resume = 0;
        if (result == kResultDamagedInterval && !RepairedByDecoder(context)) {
            Repair repair{};
            if (const int32_t repaired = RepairDamage(context, driver.rowTable, rect, &repair);
                repaired != kResultOk) {
                return repaired;
            }
            resume = repair.rowFinished;
            if (IsEmpty(repair.repainted)) {
                continue;
            }
            rect = repair.repainted;
        } else if (result != kResultOk && result != kResultDamagedInterval) {
            return result;
        }
        if (IsEmpty(rect)) {
            return kResultSuccess;
        }
        if (!Deliverable(context)) {
            continue;
        }
        MarkLastRowsIfDone(context);
        if (const int32_t answer = DeliverRows(driver, rect); answer != kResultSuccess) {
            return answer;
        }
    }
}

// The host reads each batch as rows bytesPerLine apart and copies them into
// its bitmap: a record too short for the rows, or with lines shorter than
// the decoded rows (which would then not lie bytesPerLine apart), cannot
// take them. Interlaced frames are cut to the bitmap's height, so there the
// first frame row must fit.
bool BitmapHoldsRows(const LoadDriver& driver) {
    const FrameFields& frame = Frame(driver.context);
    const HostBitmap& bitmap = *driver.bitmap;
    if (bitmap.bytesPerLine < 0 || static_cast<uint64_t>(bitmap.bytesPerLine) < DecodedLineBytes(driver)) {
        return false;
    }
    const int64_t lastRow =
        driver.interlaced ? 2 * static_cast<int64_t>(frame.regionTop) : static_cast<int64_t>(frame.regionBottom) - 1;
    return bitmap.height > lastRow;
}

int32_t DecodeIntoHost(LoadDriver& driver) {
    CodecContext* context = driver.context;
    if (const int32_t result = StartDecoder(context); result != kResultOk) {
        return result;
    }
    driver.interlaced = context->state.proprietary.interlaced != 0;
    if (!BitmapHoldsRows(driver)) {
        return kResultBadSize;
    }
    if (const int32_t result = AllocateBandBuffer(driver); result != kResultOk) {
        return result;
    }
    if (const int32_t result = DescribeBitmap(driver); result != kResultOk) {
        return result;
    }
    driver.convertOrder =
        driver.bitmap->order == kAlternativeOrder && (Frame(context).flags & kFlagAlternativeOrder) == 0;
    return RunBandLoop(driver);
}

int32_t Load(const LoadRequest& request) {
    if (request.bitmap == nullptr || request.rowCallback == nullptr) {
        return kResultMissingArgument;
    }
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        return kResultNoMemory;
    }
    const KernelFile file = OpenFileForReading(request.fileName);
    if (file == kKernelBadHandle) {
        DestroyCodecContext(context);
        return kResultCannotOpen;
    }
    context->inputBufferSize = request.inputBufferSize;
    int32_t result = AttachInputFile(file, context, nullptr);
    if (result != kResultOk) {
        ReleaseInputBuffers(context);
        KernelFileClose(file);
        DestroyCodecContext(context);
        return result;
    }
    ApplyRequest(context, request);
    LoadDriver driver{};
    driver.context = context;
    driver.request = &request;
    driver.bitmap = request.bitmap;
    result = DecodeIntoHost(driver);
    KernelFileClose(file);
    FreeBandBuffer(driver);
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    DestroyCodecContext(context);
    return result;
}

}  // namespace

}  // namespace vorn

extern "C" VORNFLT_API int32_t VORN_CALL fltLoad(LoadRequest* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    return vorn::Load(*request);
}
