// fltSave: encodes a host bitmap into a file. The host converts its bitmap
// row by row through the request's conversion callbacks; the rows go band by
// band through the encode pipeline.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "encoder/encode_pipeline.h"
#include "encoder/encoder_setup.h"
#include "frame/context.h"
#include "kernels/processor_level.h"
#include "metadata/exif_writer.h"
#include "metadata/iptc.h"
#include "metadata/pages.h"
#include "metadata/stamps_write.h"
#include "metadata/tiff_cursor.h"
#include "streams/byte_writer.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

constexpr int32_t kAlternativeOrder = 5;
constexpr int32_t kBottomUp = 4;
constexpr int32_t kFewestInterlacedRows = 9;
constexpr uint32_t kCommentSegmentId = 3;
constexpr int32_t kThumbnailCode = 0xE0;
constexpr int32_t kExifCode = 0xE1;

// Request flags the filter adds for the conversion callbacks.
constexpr uint32_t kRequestColourRows = 0x00001000;
constexpr uint32_t kRequestDeepRows = 0x00004000;

// What a format code asks of the container and the stream.
struct SaveFormat {
    int32_t code;
    uint32_t containerKind;
    bool progressiveAllowed;
    bool losslessAllowed;
    uint32_t flags;
};

constexpr SaveFormat kSaveFormats[] = {
    {5, kContainerProprietary, true, false, 0},
    {20, kContainerProprietary, true, false, 0},
    {165, kContainerProprietary, false, false, 0},
    {10, kContainerJpeg, true, true, 0},
    {21, kContainerJpeg, true, true, 0},
    {23, kContainerJpeg, true, true, 0},
    {98, kContainerJpeg, false, false, kFlagExif},
    {101, kContainerJpeg, false, false, kFlagExif},
    {171, kContainerJpeg, true, true, kFlagColourFax},
    {172, kContainerJpeg, true, true, kFlagColourFax},
    {173, kContainerJpeg, true, true, kFlagColourFax},
    {11, kContainerTiff, false, true, 0},
    {22, kContainerTiff, false, true, 0},
    {24, kContainerTiff, false, true, 0},
    {138, kContainerTiffProprietary, true, false, 0},
};

const SaveFormat* FindSaveFormat(int32_t code) {
    for (const SaveFormat& format : kSaveFormats) {
        if (format.code == code) {
            return &format;
        }
    }
    return nullptr;
}

bool IsTiffJpegFormat(int32_t code) { return code == 11 || code == 22 || code == 24; }
bool IsTiffFormat(int32_t code) { return IsTiffJpegFormat(code) || code == 138; }
bool IsExifFormat(int32_t code) { return code == 98 || code == 101; }
bool IsColourFaxFormat(int32_t code) { return code >= 171 && code <= 173; }

struct SaveDriver {
    SaveRequest* request;
    HostBitmap* bitmap;
    const SaveFormat* format;
    CodecContext* context;
    // The output: a file of its own, or a TIFF file opened for a new page
    // through the cursor (then file is the cursor's handle).
    KernelFile file;
    bool tiffOpen;
    TiffCursor cursor;
    uint32_t pageIndex;
    uint8_t* outputBuffer;
    // The host's description of the converted rows.
    HostBitmap layout;
    uint32_t requestFlags;
    uintptr_t conversionHandle;
    bool conversionCalled;
    uint8_t* rowBuffer;
    uint8_t** rowTable;
    uint32_t stride;
    uint32_t bufferRows;
    // The next image row to read from the host.
    uint32_t rowsRead;
    int32_t quality;
    uint32_t layoutIndex;
    uint32_t interlaced;
    // The comment record's IPTC datasets for the Photoshop segment.
    uint8_t* iptcStream;
};

int32_t CheckRequest(const SaveRequest& request) {
    if (request.bitmap == nullptr || request.startConversion == nullptr || request.readRow == nullptr ||
        request.endConversion == nullptr) {
        return kResultMissingArgument;
    }
    const int32_t bits = request.bitsPerPixel;
    if (bits == 16 && request.quality != 0) {
        return kResultBadQuality;
    }
    if (bits != 8 && bits != 12 && bits != 16 && bits != 24) {
        return kResultBadBitsPerPixel;
    }
    if (IsExifFormat(request.format) && bits != 24) {
        return kResultBadBitsPerPixel;
    }
    if (request.quality == 0 && (request.saveOptions.flags & kSaveSingleStrip) != 0 &&
        IsTiffJpegFormat(request.format)) {
        return kResultBadQuality;
    }
    return kResultOk;
}

uint32_t ProcessorLevelFor(const SaveRequest& request) {
    const uint32_t flags = request.saveOptions.flags;
    if ((flags & kSavePlainKernels) != 0) {
        return kProcessorPlain;
    }
    const uint32_t level = DetectProcessorLevel();
    return (flags & kSaveNoLevel2) != 0 && level == kProcessorMmxExt ? kProcessorMmx : level;
}

int32_t MapQuality(SaveDriver& driver) {
    const SaveRequest& request = *driver.request;
    driver.quality = request.quality;
    driver.interlaced = 0;
    uint32_t* interlacing = driver.bitmap->height >= kFewestInterlacedRows ? &driver.interlaced : nullptr;
    const auto bits = static_cast<uint32_t>(request.bitsPerPixel);
    if (const int32_t result = MapSaveQuality(request.format, bits, &driver.quality, &driver.layoutIndex, interlacing);
        result != kResultOk) {
        return result;
    }
    driver.format = FindSaveFormat(request.format);
    return driver.format == nullptr ? kResultBadLayout : kResultOk;
}

// A lossless stream (quality 0) has no progressive form.
bool WantsProgressive(const SaveDriver& driver) {
    return driver.format->progressiveAllowed && driver.request->saveOptions.passes != 0 && driver.quality != 0;
}

bool WantsLossless(const SaveDriver& driver) { return driver.format->losslessAllowed && driver.quality == 0; }

int32_t StartConversion(SaveDriver& driver) {
    const SaveRequest& request = *driver.request;
    driver.requestFlags = request.requestFlags;
    const int32_t bits = request.bitsPerPixel;
    if (driver.bitmap->order == kAlternativeOrder && driver.quality != 0 && !IsColourFaxFormat(request.format)) {
        driver.requestFlags |= kRequestAlternativeOrder;
    } else if (bits == 24) {
        driver.requestFlags |= kRequestColourRows;
    } else if (bits == 12 || bits == 16) {
        driver.requestFlags |= kRequestDeepRows;
    }
    driver.conversionCalled = true;
    const int32_t started =
        request.startConversion(driver.bitmap, &driver.layout, bits, &driver.requestFlags, 0, 1,
                                request.conversionWord1, request.conversionWord2, &driver.conversionHandle);
    return started >= 1 ? kResultOk : started;
}

// The new page's index, counted from 0: the number of directories in the
// chain up to the field that is to point at it. Every directory takes at
// least a few bytes of the file, which bounds the walk; a read that fails
// on the way fails the save.
int32_t FindPageIndex(const TiffCursor& cursor, uint32_t* index) {
    *index = 0;
    if ((cursor.flags & kCursorNewFile) != 0 || cursor.linkPosition == kHeaderLinkPosition) {
        return kResultOk;
    }
    TiffCursor walk{};
    ResetCursor(&walk, cursor.handle);
    if (const int32_t opened = OpenTiff(&walk, 0); opened != kResultSuccess) {
        return opened;
    }
    const uint32_t most = cursor.fileEnd / kSmallestDirectory + 1;
    for (*index = 1; *index <= most; ++*index) {
        if (NextFieldPosition(walk.ifdOffset, static_cast<uint32_t>(walk.entryCount)) == cursor.linkPosition) {
            return kResultOk;
        }
        uint32_t page = 2;
        if (const int32_t moved = GotoPage(&walk, &page, nullptr); moved != kResultSuccess) {
            return moved;
        }
        if (page < 2) {
            return kResultOk;
        }
    }
    return kResultBadStream;
}

// A TIFF page goes into a new file or behind (or between) the pages of an
// existing one; the opener may clear the insert flags of its own copy.
int32_t OpenTiffOutput(SaveDriver& driver) {
    const SaveRequest& request = *driver.request;
    if (request.fileName == nullptr) {
        return kResultCannotCreate;
    }
    SaveOptions options = request.saveOptions;
    const int32_t opened = OpenTiffForPage(request.fileName, &driver.cursor, &options, 0, kTiffVersion);
    if (opened != kResultSuccess) {
        return opened;
    }
    driver.tiffOpen = true;
    driver.file = driver.cursor.handle;
    if ((driver.cursor.flags & kCursorNewFile) != 0) {
        driver.cursor.byteOrder = (request.saveOptions.flags & kSaveBigEndian) != 0 ? 'M' : 'I';
    }
    return FindPageIndex(driver.cursor, &driver.pageIndex);
}

int32_t OpenOutput(SaveDriver& driver) {
    if (IsTiffFormat(driver.request->format)) {
        if (const int32_t result = OpenTiffOutput(driver); result != kResultOk) {
            return result;
        }
    } else {
        const char* name = driver.request->fileName;
        driver.file =
            name != nullptr ? KernelFileOpen(name, kKernelOpenCreate, kKernelPermitWrite) : kKernelBadHandle;
        if (driver.file == kKernelBadHandle) {
            return kResultCannotCreate;
        }
    }
    driver.outputBuffer = static_cast<uint8_t*>(KernelAlloc(kFileSinkBufferSize));
    return driver.outputBuffer == nullptr ? kResultNoMemory : kResultOk;
}

const uint8_t* CommentOf(const SaveRequest& request, uint32_t* length) {
    *length = 0;
    if (request.commentRecord == nullptr) {
        return nullptr;
    }
    const CommentPair& pair = request.commentRecord->pairs[kCommentSegmentId];
    if (pair.data == nullptr || pair.length == 0) {
        return nullptr;
    }
    *length = pair.length;
    return static_cast<const uint8_t*>(pair.data);
}

// ---------------------------------------------------------------- segments

// The stamp of an Exif block is saved through this same path, into memory.
int32_t ProvideExifBlock(CodecContext* context, uint32_t* length, uint8_t** data) {
    const int32_t result = BuildExifBlockForSave(Encoding(context).saveRequest, fltSave, data, length);
    return result == kResultSuccess ? kResultOk : result;
}

// The thumbnail block (0xE0: the raw stamp block, as a JFXX segment or the
// proprietary header carries it) and the Exif block (0xE1); nothing for
// any other code.
int32_t ProvideSegment(CodecContext* context, int32_t markerCode, uint32_t* length, uint8_t** data) {
    *length = 0;
    *data = nullptr;
    if (markerCode == kExifCode) {
        return ProvideExifBlock(context, length, data);
    }
    HostBitmap* stamp = Encoding(context).stampBitmap;
    if (markerCode != kThumbnailCode || stamp == nullptr) {
        return kResultOk;
    }
    return MakeRawStampBlock(stamp, data, length);
}

// ---------------------------------------------------------------- context

void DescribeImage(SaveDriver& driver) {
    CodecContext* context = driver.context;
    const SaveRequest& request = *driver.request;
    FrameFields& frame = Frame(context);
    frame.processorLevel = ProcessorLevelFor(request);
    frame.densityUnit = kDensityPerInch;
    frame.xDensity = static_cast<uint32_t>(std::max(driver.bitmap->xResolution, 0));
    frame.yDensity = static_cast<uint32_t>(std::max(driver.bitmap->yResolution, 0));
    frame.imageWidth = driver.bitmap->width;
    frame.fullHeight = driver.bitmap->height;
    frame.imageHeight = driver.interlaced != 0 ? (driver.bitmap->height + 1) / 2 : driver.bitmap->height;
    context->state.proprietary.qualityNumber = static_cast<uint32_t>(driver.quality);
    context->state.proprietary.interlaced = driver.interlaced;
    EncoderState& encoder = Encoder(context);
    encoder.comment = CommentOf(request, &encoder.commentLength);
    encoder.markerList = request.markerList;
    EncoderPipeline& encoding = Encoding(context);
    encoding.saveRequest = &request;
    encoding.stampBitmap = request.stampBitmap;
}

// A page stored as one strip, and every proprietary page, spans the image;
// otherwise the request may cut it into strips or tiles (0 = the image's size).
void ApplyStripSize(SaveDriver& driver) {
    FrameFields& frame = Frame(driver.context);
    const SaveOptions& options = driver.request->saveOptions;
    const bool wholeImage =
        (options.flags & kSaveSingleStrip) != 0 || driver.format->containerKind == kContainerTiffProprietary;
    if (wholeImage || (options.flags & kSaveStripSize) == 0) {
        return;
    }
    frame.stripWidth = options.stripWidth > 0 ? options.stripWidth : kWholeImage;
    frame.stripHeight = options.stripHeight > 0 ? options.stripHeight : kWholeImage;
}

void DescribeTiffPage(SaveDriver& driver) {
    TiffPageLayout& page = Encoding(driver.context).tiffPage;
    page.newFile = (driver.cursor.flags & kCursorNewFile) != 0;
    page.byteOrder = driver.cursor.byteOrder;
    page.pageStart = page.newFile ? 0 : driver.cursor.fileEnd;
    page.nextOffset = driver.cursor.nextOffset;
    page.pageIndex = driver.pageIndex;
    ApplyStripSize(driver);
}

void ApplyFormat(SaveDriver& driver) {
    FrameFields& frame = Frame(driver.context);
    const SaveFormat& format = *driver.format;
    frame.containerKind = format.containerKind;
    frame.flags |= format.flags;
    frame.passes = driver.request->saveOptions.passes;
    if (WantsProgressive(driver)) {
        frame.flags |= kFlagProgressive;
    }
    if (WantsLossless(driver)) {
        frame.flags |= kFlagLossless;
    }
    if (driver.tiffOpen) {
        DescribeTiffPage(driver);
    }
}

void ApplyFlags(SaveDriver& driver) {
    CodecContext* context = driver.context;
    FrameFields& frame = Frame(context);
    if ((driver.requestFlags & kRequestNoAppSegments) != 0) {
        frame.flags |= kFlagNoAppSegments;
    }
    // One single strip makes a TIFF JPEG page old-style; nothing else has strips to join.
    if ((driver.request->saveOptions.flags & kSaveSingleStrip) != 0 && frame.containerKind == kContainerTiff) {
        frame.flags |= kFlagSingleStrip;
    }
    if ((driver.requestFlags & kRequestAlternativeOrder) != 0) {
        frame.flags |= kFlagAlternativeOrder;
    }
    context->fileHandle = driver.file;
    Window(context).outputBuffer = driver.outputBuffer;
    Window(context).flushOutput = FileSink;
    if (driver.request->stampBitmap != nullptr || IsExifFormat(driver.request->format)) {
        Encoder(context).segmentProvider = ProvideSegment;
    }
}

void SetPrecision(SaveDriver& driver) {
    FrameFields& frame = Frame(driver.context);
    const auto bits = static_cast<uint32_t>(driver.request->bitsPerPixel);
    const uint32_t first = bits == 24 ? 8 : bits;
    const uint32_t others = bits == 24 ? 8 : 0;
    frame.componentBits[0] = first;
    frame.componentBits[1] = others;
    frame.componentBits[2] = others;
    frame.componentBits[3] = 0;
    std::fill(std::begin(frame.componentExtra), std::end(frame.componentExtra), 0u);
    frame.samplePrecision = first;
    Restarts(driver.context).declaredRestartInterval = 0;
    frame.scrambleStart = kNoScrambledRegion;
}

// ---------------------------------------------------------------- rows

// Rows of the image width, as many as one MCU row (or one strip when tiles
// are narrower than the image), at the converted layout's stride; every
// image row maps onto a buffer row, repeating with the buffer's height.
int32_t AllocateRowBuffer(SaveDriver& driver) {
    CodecContext* context = driver.context;
    const FrameFields& frame = Frame(context);
    const auto width = static_cast<uint64_t>(std::max(frame.imageWidth, 0));
    const auto height = static_cast<uint32_t>(std::max(frame.imageHeight, 0));
    const uint32_t mcuHeight = kSamplingLayouts[std::min<uint32_t>(frame.samplingLayout, kLayoutCount - 1)].mcuHeight;
    const auto stripHeight = static_cast<uint32_t>(std::max(frame.stripHeight, 1));
    const bool narrowTiles = frame.stripWidth < frame.imageWidth;
    driver.bufferRows = std::max<uint32_t>(narrowTiles ? stripHeight : std::min(mcuHeight, stripHeight), 1);
    // A stride shorter than the rows would let the kernels read past the buffer.
    const uint64_t rowBytes = (width * static_cast<uint64_t>(driver.request->bitsPerPixel) + 31) / 32 * 4;
    const uint64_t stride =
        std::max<uint64_t>(rowBytes, static_cast<uint32_t>(std::max(driver.layout.bytesPerLine, 0)));
    const uint64_t bytes = (static_cast<uint64_t>(driver.bufferRows) + 1) * stride * 2;
    if (bytes > UINT32_MAX || static_cast<uint64_t>(height) * sizeof(uint8_t*) > UINT32_MAX) {
        return kResultNoMemory;
    }
    driver.stride = static_cast<uint32_t>(stride);
    driver.rowBuffer = static_cast<uint8_t*>(KernelAllocClear(static_cast<uint32_t>(bytes), 1));
    driver.rowTable =
        static_cast<uint8_t**>(KernelAlloc(static_cast<uint32_t>(std::max<uint64_t>(height, 1) * sizeof(uint8_t*))));
    if (driver.rowBuffer == nullptr || driver.rowTable == nullptr) {
        return kResultNoMemory;
    }
    for (uint32_t row = 0; row < height; ++row) {
        driver.rowTable[row] = driver.rowBuffer + static_cast<size_t>(row % driver.bufferRows) * driver.stride;
    }
    BandGeometry& bands = Bands(context);
    bands.rowBufferWidth = static_cast<uint32_t>(width);
    bands.rowBufferRows = driver.bufferRows;
    return kResultOk;
}

// The bitmap row that holds image row `row`: an interlaced stream codes
// every second row, and a bottom-up bitmap stores its top row last.
int32_t BitmapRowOf(const SaveDriver& driver, uint32_t row) {
    const int32_t frameRow = static_cast<int32_t>(driver.interlaced != 0 ? 2 * row : row);
    return driver.bitmap->orientation == kBottomUp ? driver.bitmap->height - 1 - frameRow : frameRow;
}

int32_t ReadRowsUpTo(SaveDriver& driver, int32_t bottom) {
    const SaveRequest& request = *driver.request;
    const auto end = static_cast<uint32_t>(std::min(bottom, Frame(driver.context).imageHeight));
    for (; driver.rowsRead < end; ++driver.rowsRead) {
        const int32_t answer = request.readRow(
            driver.bitmap, &driver.layout, driver.rowTable[driver.rowsRead], BitmapRowOf(driver, driver.rowsRead), 1,
            driver.requestFlags, request.conversionWord1, request.conversionWord2, driver.conversionHandle);
        if (answer != kResultSuccess) {
            return answer;
        }
    }
    return kResultOk;
}

int32_t RunBandLoop(SaveDriver& driver) {
    NextBand band = FirstLoad(driver.context);
    while (band.right > band.left) {
        if (const int32_t result = ReadRowsUpTo(driver, band.bottom); result != kResultOk) {
            return result;
        }
        if (const int32_t result = EncodeRows(driver.context, driver.rowTable + band.top, &band); result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

// The comment record's datasets (181 to 226), led by the record version.
int32_t AttachIptcStream(SaveDriver& driver) {
    // A TIFF page keeps them in its directory, which its writer builds.
    if (driver.tiffOpen) {
        return kResultOk;
    }
    EncoderState& encoder = Encoder(driver.context);
    const int32_t result =
        BuildIptcStream(driver.request->commentRecord, &driver.iptcStream, &encoder.iptcLength, true);
    encoder.iptcData = driver.iptcStream;
    return result == kResultSuccess ? kResultOk : result;
}

int32_t Encode(SaveDriver& driver) {
    CodecContext* context = driver.context;
    ResetCodecDefaults(context, driver.layoutIndex);
    DescribeImage(driver);
    if (const int32_t result = AttachIptcStream(driver); result != kResultOk) {
        return result;
    }
    ApplyFormat(driver);
    ApplyFlags(driver);
    SetPrecision(driver);
    if (const int32_t result = AllocateRowBuffer(driver); result != kResultOk) {
        return result;
    }
    if (const int32_t result = StartEncoder(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = RunBandLoop(driver); result != kResultOk) {
        return result;
    }
    if (!driver.tiffOpen) {
        return kResultOk;
    }
    const int32_t linked = LinkNewPage(&driver.cursor, Encoding(context).tiffPage.directoryOffset);
    return linked == kResultSuccess ? kResultOk : linked;
}

int32_t Save(SaveDriver& driver) {
    if (const int32_t result = MapQuality(driver); result != kResultOk) {
        return result;
    }
    if (const int32_t result = StartConversion(driver); result != kResultOk) {
        return result;
    }
    if (const int32_t result = OpenOutput(driver); result != kResultOk) {
        return result;
    }
    return Encode(driver);
}

// Cuts a file to nothing: what is left of it if its name cannot be removed.
void EmptyFile(KernelFile file) {
    const uint8_t none = 0;
    if (SeekFileTo(file, 0) == 0) {
        KernelFileWrite(file, &none, 0);
    }
}

// The kernel opens its memory files by these names; there is no file on
// disk to remove, and a file of that name there is not ours.
bool NamesMemoryFile(const char* name) { return std::strcmp(name, "DUMMY") == 0 || std::strcmp(name, "Dummy") == 0; }

void RemoveFailedFile(const char* name) {
    if (!NamesMemoryFile(name)) {
        std::remove(name);
    }
}

// A failed save leaves no trace: a file it created is emptied and removed,
// an existing TIFF file is cut back to what it was before the page.
void CloseOutput(SaveDriver& driver, bool saved) {
    const char* name = driver.request->fileName;
    if (driver.tiffOpen) {
        const bool created = (driver.cursor.flags & kCursorNewFile) != 0;
        if (saved) {
            CloseTiffForPage(&driver.cursor);
        } else {
            if (created) {
                EmptyFile(driver.cursor.handle);
            }
            AbandonNewPage(&driver.cursor);
            if (created) {
                RemoveFailedFile(name);
            }
        }
        driver.tiffOpen = false;
    } else if (driver.file != kKernelBadHandle) {
        if (!saved) {
            EmptyFile(driver.file);
        }
        KernelFileClose(driver.file);
        if (!saved) {
            RemoveFailedFile(name);
        }
    }
    driver.file = kKernelBadHandle;
}

void CleanUp(SaveDriver& driver, bool saved) {
    CloseOutput(driver, saved);
    if (driver.context != nullptr) {
        driver.context->fileHandle = kKernelBadHandle;
        Window(driver.context).outputBuffer = nullptr;
    }
    FreeBlock(driver.outputBuffer);
    if (driver.conversionCalled) {
        driver.request->endConversion(driver.bitmap, &driver.layout, &driver.requestFlags, 0, &driver.conversionHandle);
        driver.conversionCalled = false;
    }
    FreeBlock(driver.rowBuffer);
    FreeBlock(driver.rowTable);
    FreeBlock(driver.iptcStream);
    if (driver.context != nullptr) {
        ShutdownCodec(driver.context);
        DestroyCodecContext(driver.context);
        driver.context = nullptr;
    }
}

}  // namespace

}  // namespace vorn

using namespace vorn;

extern "C" VORNFLT_API int32_t VORN_CALL fltSave(SaveRequest* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    if (const int32_t result = CheckRequest(*request); result != kResultOk) {
        return result;
    }
    SaveDriver driver{};
    driver.request = request;
    driver.bitmap = request->bitmap;
    driver.file = kKernelBadHandle;
    driver.context = CreateCodecContext();
    if (driver.context == nullptr) {
        return kResultNoMemory;
    }
    const int32_t result = Save(driver);
    CleanUp(driver, result == kResultOk);
    return result == kResultOk ? kResultSuccess : result;
}
