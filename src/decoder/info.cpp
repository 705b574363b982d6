// File information: one header pass over a file the host has opened, then
// the host's record filled from the context.
#include "decoder/info.h"

#include <algorithm>
#include <cstring>

#include "frame/context.h"
#include "metadata/tiff_cursor.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

// These numbers reach the host through the record's format field, so an existing value has to keep
// its meaning. Exif has no 4:2:2 code of its own, and such a file is reported as 98.
enum FormatCode : int32_t {
    kFormatProprietary = 5,
    kFormatJpeg = 10,
    kFormatTiffJpeg = 11,
    kFormatJpeg420 = 21,
    kFormatTiffJpeg420 = 22,
    kFormatJpeg422 = 23,
    kFormatTiffJpeg422 = 24,
    kFormatExifJpeg = 98,
    kFormatExifJpeg420 = 101,
    kFormatTiffProprietary = 138,
    kFormatFaxJpeg = 171,
    kFormatFaxJpeg420 = 172,
    kFormatFaxJpeg422 = 173
};

enum ColourOrder : int32_t { kOrderTiff = 0, kOrderStandard = 1, kOrderWide = 2 };

constexpr uint32_t kInputBufferSize = 1024;
// FillFileInfo clears exactly these bits before the fill functions set them again. A new flag set
// by a fill function has to be added here too, or a bit left in the host's record would show
// through as a result.
constexpr uint32_t kFilterInfoFlags = kInfoProgressive | kInfoHasStamp | kInfoLossless | kInfoTiffContainer;
// A page number past any file's last page: the walk counts them all.
constexpr uint32_t kEveryPage = 0x7FFFFFFF;

// Clearing the whole field and copying at most its size less one keeps the name terminated; a
// longer name is cut short.
void WriteName(FileInfoRecord* info, const char* name) {
    std::memset(info->name, 0, sizeof info->name);
    std::memcpy(info->name, name, std::min(std::strlen(name), sizeof info->name - 1));
}

// Only sets bits and leaves the format to the caller, so it relies on FillFileInfo having cleared
// the filter's bits beforehand.
void FillProprietary(FileInfoRecord* info, uint32_t flags) {
    if ((flags & kFlagThumbnail) != 0) {
        info->infoFlags |= kInfoHasStamp;
    }
    if ((flags & kFlagProgressive) != 0) {
        info->infoFlags |= kInfoProgressive;
        WriteName(info, "Progressive VORN");
    } else {
        WriteName(info, "VORN Proprietary");
    }
}

// The first component's sampling factors decide the subsampling. The Exif flag is tested first and
// so wins over kFlagLab. Without either flag, 2x2 gives 21, 2x1 gives 23 and 1x1 gives 10.
int32_t JpegFormat(const FrameFields& frame) {
    const uint32_t h = frame.hSampling[0];
    const uint32_t v = frame.vSampling[0];
    if ((frame.flags & kFlagExif) != 0) {
        return h * v == 4 ? kFormatExifJpeg420 : kFormatExifJpeg;
    }
    const bool fax = (frame.flags & kFlagLab) != 0;
    if (h != 2) {
        return fax ? kFormatFaxJpeg : kFormatJpeg;
    }
    if (v == 2) {
        return fax ? kFormatFaxJpeg420 : kFormatJpeg420;
    }
    return fax ? kFormatFaxJpeg422 : kFormatJpeg422;
}

void FillJpeg(FileInfoRecord* info, const FrameFields& frame) {
    info->format = JpegFormat(frame);
    if ((frame.flags & kFlagThumbnail) != 0) {
        info->infoFlags |= kInfoHasStamp;
    }
    // Lossless is tested before progressive, so a frame with both flags is reported as lossless
    // only.
    if ((frame.flags & kFlagLossless) != 0) {
        info->infoFlags |= kInfoLossless;
        WriteName(info, "Lossless JPEG");
    } else if ((frame.flags & kFlagProgressive) != 0) {
        info->infoFlags |= kInfoProgressive;
        WriteName(info, "Progressive JPEG");
    } else {
        WriteName(info, "JPEG");
    }
}

void FillTiff(FileInfoRecord* info, const FrameFields& frame) {
    info->infoFlags |= kInfoTiffContainer;
    info->ifdOffset = frame.ifdOffset;
    info->format = kFormatTiffJpeg;
    if (frame.hSampling[0] == 2) {
        info->format = frame.vSampling[0] == 2 ? kFormatTiffJpeg420 : kFormatTiffJpeg422;
    }
    if ((frame.flags & kFlagLossless) != 0) {
        info->infoFlags |= kInfoLossless;
        WriteName(info, "Lossless JPEG");
    } else {
        WriteName(info, "JPEG");
    }
}

// Rows are padded to four bytes. A size beyond the 32-bit field is reported
// as its largest value rather than wrapped to a small one.
uint32_t ImageBytes(int32_t width, int32_t height, int32_t bitsPerPixel) {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    // Adding 31 bits, dividing by 8 and clearing the low two bits rounds a row up to whole
    // four-byte units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 8 = 18, which becomes 16.
    // The 64-bit arithmetic lets the minimum see the true product, since at 24 bits even the
    // largest width and height stay below 2^64.
    const uint64_t lineBytes = ((static_cast<uint64_t>(width) * static_cast<uint32_t>(bitsPerPixel) + 31) / 8) & ~3ull;
    return static_cast<uint32_t>(std::min<uint64_t>(lineBytes * static_cast<uint64_t>(height), UINT32_MAX));
}

int32_t DotsPerInch(uint32_t dotsPerCentimetre) {
    // An inch is 2.54 cm, and adding 50 before dividing by 100 rounds to the nearest: 118 per
    // centimetre gives 30022 / 100 = 300. The product is 64-bit because 32 bits would overflow
    // from about 16.9 million up.
    return static_cast<int32_t>((static_cast<uint64_t>(dotsPerCentimetre) * 254 + 50) / 100);
}

void FillResolution(FileInfoRecord* info, const FrameFields& frame) {
    // For kDensityAspectOnly the two numbers are just a ratio and pass through unconverted, so the
    // host can receive values such as 1 and 1.
    switch (frame.densityUnit) {
        case kDensityAspectOnly:
        case kDensityPerInch:
            info->xResolution = static_cast<int32_t>(frame.xDensity);
            info->yResolution = static_cast<int32_t>(frame.yDensity);
            break;
        case kDensityPerCentimetre:
            info->xResolution = DotsPerInch(frame.xDensity);
            info->yResolution = DotsPerInch(frame.yDensity);
            break;
        default:
            // No resolution in the file: the host's values stand.
            break;
    }
}

int32_t ColourOrderOf(const FrameFields& frame) {
    // Precision is tested first, so samples deeper than 8 bits report kOrderWide even when the
    // TIFF order flag is set.
    if (frame.samplePrecision > 8) {
        return kOrderWide;
    }
    return (frame.flags & kFlagTiffColourOrder) != 0 ? kOrderTiff : kOrderStandard;
}

bool PageCountWanted(const InfoRequest* request, const FrameFields& frame) {
    // Both the request and its option bytes may be null, which means no count. Bit 0 of the option
    // byte asks for one.
    return request != nullptr && request->infoOptions != nullptr &&
           (request->infoOptions[kInfoOptionsPageCountByte] & 0x01) != 0 &&
           frame.pageNumber >= request->loadOptions.pageNumber;
}

// The pages of the host's file, counted along its directory chain. A file
// that cannot be walked leaves the page read; a walk that fails part-way
// counts the directories it reached.
void CountPages(const InfoRequest* request, const FrameFields& frame, FileInfoRecord* info) {
    if (!PageCountWanted(request, frame)) {
        return;
    }
    // This moves the position of the host's own handle; ReadInfo gets here only after ReadHeaders
    // and ShutdownCodec are done.
    KernelFileSeek(request->fileHandle, 0, kKernelSeekSet);
    TiffCursor cursor{};
    cursor.handle = request->fileHandle;
    if (OpenTiff(&cursor, 0) != kResultSuccess) {
        return;
    }
    // GotoPage takes the wanted page in this variable and leaves the number it reached there,
    // which becomes the count.
    uint32_t pages = kEveryPage;
    uint32_t countPosition = 0;
    GotoPage(&cursor, &pages, &countPosition);
    info->totalPages = static_cast<int32_t>(std::max<uint32_t>(pages, 1));
}

void ApplyLoadOptions(CodecContext* context, const LoadOptions& options) {
    FrameFields& frame = Frame(context);
    frame.pageNumber = options.pageNumber;
    // Without the flag the offset is zeroed, so whatever the host left in that option is ignored.
    frame.ifdOffset = (options.flags & kLoadUseIfdOffset) != 0 ? options.ifdOffset : 0;
}

// Owns the context from creation to the single destroy at the end. The input buffers are released
// only if attaching succeeded, while ShutdownCodec runs even when the headers fail. FillFileInfo
// reads the frame fields after the shutdown, so it must stay ahead of the destroy. On failure the
// host's record is left untouched.
int32_t ReadInfo(InfoRequest* request) {
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        return kResultNoMemory;
    }
    context->inputBufferSize = kInputBufferSize;
    context->hookVerdict = 0;
    int32_t result = AttachInputFile(request->fileHandle, context, nullptr);
    if (result == kResultOk) {
        ApplyLoadOptions(context, request->loadOptions);
        result = ReadHeaders(context);
        ShutdownCodec(context);
        if (result == kResultOk) {
            FillFileInfo(request, request->fileInfo, context);
        }
        ReleaseInputBuffers(context);
    }
    DestroyCodecContext(context);
    // Internal success, kResultOk, is translated to the host's kResultSuccess; other codes pass
    // through unchanged.
    return result == kResultOk ? kResultSuccess : result;
}

}  // namespace

// The request matters only for the page count of TIFF containers.
int32_t FillFileInfo(const InfoRequest* request, FileInfoRecord* info, CodecContext* context) {
    const FrameFields& frame = Frame(context);
    // A default that has to be set before the switch, because CountPages may replace it for the
    // TIFF containers.
    info->totalPages = frame.pageNumber;
    // The filter answers for its four bits; the host's other bits stay.
    info->infoFlags &= ~kFilterInfoFlags;
    switch (frame.containerKind) {
        case kContainerProprietary:
            info->format = kFormatProprietary;
            FillProprietary(info, frame.flags);
            break;
        case kContainerTiffProprietary:
            info->infoFlags |= kInfoTiffContainer;
            info->ifdOffset = frame.ifdOffset;
            CountPages(request, frame, info);
            info->format = kFormatTiffProprietary;
            FillProprietary(info, frame.flags);
            break;
        case kContainerJpeg:
            FillJpeg(info, frame);
            break;
        case kContainerTiff:
            FillTiff(info, frame);
            CountPages(request, frame, info);
            break;
        default:
            break;
    }
    info->width = frame.imageWidth;
    info->height = frame.fullHeight;
    // A single component reports its own precision, so 12-bit grey gives 12; any other component
    // count reports 24. ImageBytes below works from this value and the dimensions just stored.
    info->bitsPerPixel = frame.componentCount == 1 ? static_cast<int32_t>(frame.samplePrecision) : 24;
    info->sizeBytes = ImageBytes(info->width, info->height, info->bitsPerPixel);
    FillResolution(info, frame);
    info->orientation = frame.orientation;
    info->colourOrder = ColourOrderOf(frame);
    info->pageNumber = frame.pageNumber;
    return kResultSuccess;
}

}  // namespace vorn

using namespace vorn;

// The record to fill is as required as the request itself.
extern "C" VORNFLT_API int32_t VORN_CALL fltInfo(InfoRequest* request) {
    // ReadInfo and the functions below it use both pointers without testing them, so this check
    // has to come first.
    if (request == nullptr || request->fileInfo == nullptr) {
        return kResultMissingArgument;
    }
    return ReadInfo(request);
}
