// fltSetStamp: a new stamp for an existing JPEG file, its compressed image
// untouched. A JFIF file gets a JFXX segment of raw pixels behind its JFIF
// segment, and loses the thumbnails it had; an Exif file gets a new second
// directory in its Exif block, holding the stamp as a JPEG thumbnail (the
// Exif-conformant form the host asks for) or as uncompressed pixels. The
// file is rewritten beside itself and takes the original's place only when
// complete, so whichever write fails, the file is the old one or the new.
#include "metadata/stamps_write.h"

#include <cstddef>
#include <cstring>

#include "frame/context.h"
#include "metadata/stamp_directory.h"
#include "metadata/stamps_read.h"
#include "metadata/tag_common.h"
#include "metadata/tags.h"
#include "streams/byte_reader.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

constexpr int32_t kMarkerSoi = 0xD8;
constexpr int32_t kMarkerApp0 = 0xE0;
constexpr int32_t kStampPseudoMarker = 256;
// A hook result that ends the pass.
constexpr int32_t kStopPass = 1;
constexpr uint32_t kStampInputBufferSize = 32768;
// The finest quality value: the stamp is small, its detail is what it is for.
constexpr int32_t kStampQuality = 2;
constexpr int32_t kStampBits = 24;
constexpr int32_t kStampFormat = 23;
constexpr uint32_t kPaletteEntries = 256;
constexpr uint32_t kSegmentHead = 4;
constexpr uint32_t kLargestSegmentLength = 0xFFFF;
constexpr uint32_t kJfifHeader = 14;
// Marker, length, "JFXX" and 0, the extension code, width and height.
constexpr uint32_t kJfxxHead = 12;
constexpr uint8_t kJfxxPalette = 0x11;
constexpr uint8_t kJfxxRgb = 0x13;
constexpr int32_t kRgbOrder = 0;
constexpr int32_t kNaturalOrder = 1;
constexpr int32_t kAlternativeOrder = 5;
constexpr int32_t kTopDown = 1;

enum ExifTag : uint16_t {
    kTagExifVersion = 36864,
    kTagFlashpixVersion = 40960,
    kTagColorSpace = 40961,
};

StampState& Stamps(CodecContext* context) { return context->state.stamps; }

bool JfifFormat(int32_t format) { return format == 10 || format == 21 || format == 23; }
bool ExifFormat(int32_t format) { return format == 98 || format == 101; }

// ---------------------------------------------------------------- the raw stamp block

bool Describable(const HostBitmap& stamp) {
    return (stamp.bitsPerPixel == 8 || stamp.bitsPerPixel == 24) && stamp.width >= 1 &&
           stamp.width <= kLargestRawStampSide && stamp.height >= 1 && stamp.height <= kLargestRawStampSide &&
           (stamp.flags & kHostBitmapHasData) != 0;
}

// The kernel's palette entries are blue, green, red, 0; the block's are red, green, blue.
int32_t CopyPalette(HostBitmap* stamp, uint8_t* out) {
    uint8_t palette[4 * kPaletteEntries];
    if (KernelBitmapGetPalette(stamp, 0, static_cast<int32_t>(kPaletteEntries), palette) != kKernelOk) {
        return kResultBadStream;
    }
    for (uint32_t i = 0; i < kPaletteEntries; ++i) {
        out[3 * i] = palette[4 * i + 2];
        out[3 * i + 1] = palette[4 * i + 1];
        out[3 * i + 2] = palette[4 * i];
    }
    return kResultOk;
}

int32_t CopyRows(HostBitmap* stamp, uint8_t* out, uint32_t rowBytes) {
    const bool blueFirst = stamp->bitsPerPixel == 24 && stamp->order == kNaturalOrder;
    for (int32_t row = 0; row < stamp->height; ++row) {
        uint8_t* destination = out + static_cast<size_t>(row) * rowBytes;
        if (KernelBitmapGetRows(stamp, destination, row, static_cast<int32_t>(rowBytes)) < 1) {
            return kResultBadStream;
        }
        if (blueFirst) {
            KernelConvertRow(destination, stamp->width, 24, 24, kNaturalOrder, kRgbOrder, 0, 0);
        }
    }
    return kResultOk;
}

// ---------------------------------------------------------------- the save request

// A stamp bitmap held by the kernel needs no conversion of the host's:
// without callbacks of its own the save reads its rows as stored, in the
// colour order it asks for.
int32_t VORN_CALL StartStampRows(HostBitmap* bitmap, HostBitmap* layout, int32_t, uint32_t*, int32_t, int32_t,
                                 uintptr_t, uintptr_t, uintptr_t* handle) {
    *layout = *bitmap;
    *handle = 0;
    return kResultSuccess;
}

int32_t VORN_CALL ReadStampRow(HostBitmap* bitmap, HostBitmap* layout, uint8_t* destination, int32_t row, int32_t,
                               uint32_t flags, uintptr_t, uintptr_t, uintptr_t) {
    if (KernelBitmapGetRows(bitmap, destination, row, layout->bytesPerLine) < 1) {
        return kResultReadFailed;
    }
    const bool storedRedFirst = bitmap->order == kRgbOrder || bitmap->order == kAlternativeOrder;
    const bool wantedRedFirst = (flags & kRequestAlternativeOrder) != 0;
    if (bitmap->bitsPerPixel == kStampBits && storedRedFirst != wantedRedFirst) {
        KernelConvertRow(destination, bitmap->width, kStampBits, kStampBits, kNaturalOrder, kRgbOrder, 0, 0);
    }
    return kResultSuccess;
}

int32_t VORN_CALL EndStampRows(HostBitmap*, HostBitmap*, uint32_t*, int32_t, uintptr_t*) { return kResultSuccess; }

// The host's save parameters with the stamp as the bitmap to save. The
// request's three callback words are the start, end and read-row
// conversion callbacks, in the order the save request keeps them.
void BuildSaveRequest(const SetStampRequest& request, SaveRequest* save) {
    *save = SaveRequest{};
    save->fileName = request.fileName;
    save->bitmap = request.bitmap;
    save->bitsPerPixel = kStampBits;
    save->format = kStampFormat;
    save->quality = kStampQuality;
    save->saveOptions = request.saveParameters;
    // The record is packed: its words are copied out, not pointed at.
    const void* words[3];
    std::memcpy(words, reinterpret_cast<const uint8_t*>(&request) + offsetof(SetStampRequest, saveRequestWords),
                sizeof words);
    if (words[0] != nullptr && words[1] != nullptr && words[2] != nullptr) {
        VornStartConversionCallback start = nullptr;
        VornEndConversionCallback end = nullptr;
        VornReadRowCallback read = nullptr;
        std::memcpy(&start, &words[0], sizeof start);
        std::memcpy(&end, &words[1], sizeof end);
        std::memcpy(&read, &words[2], sizeof read);
        save->startConversion = start;
        save->endConversion = end;
        save->readRow = read;
    } else {
        save->startConversion = StartStampRows;
        save->endConversion = EndStampRows;
        save->readRow = ReadStampRow;
    }
}

// ---------------------------------------------------------------- the JFIF path

// The JFXX extension of the stamp's raw block: the segment's length counts
// the field itself, "JFXX" and 0, the extension code, the sizes and the
// palette and pixels. No block, no segment.
int32_t BuildJfxxSegment(HostBitmap* stamp, uint8_t** segment, uint32_t* segmentLength) {
    *segment = nullptr;
    *segmentLength = 0;
    uint8_t* block = nullptr;
    uint32_t blockLength = 0;
    int32_t result = MakeRawStampBlock(stamp, &block, &blockLength);
    if (result != kResultOk || block == nullptr) {
        return result;
    }
    const uint32_t body = blockLength - kStampBlockHeader;
    const uint32_t fieldLength = kJfxxHead - 2 + body;
    if (fieldLength > kLargestSegmentLength) {
        KernelFree(block);
        return kResultSegmentOverflow;
    }
    auto* bytes = static_cast<uint8_t*>(KernelAlloc(kJfxxHead + body));
    if (bytes == nullptr) {
        KernelFree(block);
        return kResultNoMemory;
    }
    const uint8_t head[kJfxxHead] = {0xFF, kMarkerApp0, static_cast<uint8_t>(fieldLength >> 8),
                                     static_cast<uint8_t>(fieldLength), 'J', 'F', 'X', 'X', 0,
                                     block[2] == 24 ? kJfxxRgb : kJfxxPalette, block[0], block[1]};
    std::memcpy(bytes, head, kJfxxHead);
    std::memcpy(bytes + kJfxxHead, block + kStampBlockHeader, body);
    KernelFree(block);
    *segment = bytes;
    *segmentLength = kJfxxHead + body;
    return kResultOk;
}

bool IsApp0With(int32_t marker, const uint8_t* payload, uint32_t length, const char* identifier) {
    return marker == kMarkerApp0 && length >= 5 && std::memcmp(payload, identifier, 5) == 0;
}

// The JFXX segment goes where the file's SOI ends; it waits there for the
// segment behind SOI, so that it can follow a JFIF segment as JFIF asks.
int32_t PrepareJfxx(CodecContext* context) {
    StampState& stamps = Stamps(context);
    if (stamps.stampInsertAt != 0) {
        return kResultSuccess;
    }
    stamps.stampInsertAt = CurrentOffset(context);
    const int32_t result =
        BuildJfxxSegment(stamps.stampSaveRequest->bitmap, &stamps.stampSegment, &stamps.stampSegmentLength);
    stamps.stampPending = result == kResultOk && stamps.stampSegment != nullptr;
    return result == kResultOk ? kResultSuccess : result;
}

int32_t InsertPending(CodecContext* context, uint32_t position) {
    StampState& stamps = Stamps(context);
    stamps.stampPending = false;
    return InsertIntoJpeg(context, position, stamps.stampSegment, stamps.stampSegmentLength);
}

// A JFIF segment keeps its first 14 bytes, with a thumbnail of 0 x 0.
int32_t ShrinkJfif(CodecContext* context, uint32_t length, uint8_t* payload) {
    if (length < kJfifHeader || (length == kJfifHeader && payload[12] == 0 && payload[13] == 0)) {
        return kResultSuccess;
    }
    payload[12] = 0;
    payload[13] = 0;
    return ReplaceSegmentInPlace(context, length, payload, kJfifHeader);
}

// The segment just read does not go into the new file: the bytes in front
// of it do, and the copy goes on behind it.
int32_t DropSegment(CodecContext* context, uint32_t length) {
    const uint32_t end = CurrentOffset(context);
    const int32_t result = InsertIntoJpeg(context, end - length - kSegmentHead, nullptr, 0);
    if (result == kResultSuccess) {
        context->state.tags.rewrite.copiedUpTo = end;
    }
    return result;
}

int32_t EditJfifSegment(CodecContext* context, int32_t marker, uint32_t length, uint8_t* payload) {
    const StampState& stamps = Stamps(context);
    const bool jfif = IsApp0With(marker, payload, length, "JFIF");
    int32_t result = kResultSuccess;
    if (stamps.stampPending && !jfif) {
        result = InsertPending(context, stamps.stampInsertAt);
    }
    if (result != kResultSuccess) {
        return result;
    }
    if (jfif) {
        result = ShrinkJfif(context, length, payload);
        if (result == kResultSuccess && stamps.stampPending) {
            result = InsertPending(context, CurrentOffset(context));
        }
        return result;
    }
    return IsApp0With(marker, payload, length, "JFXX") ? DropSegment(context, length) : kResultSuccess;
}

int32_t JfifStampHook(CodecContext* context, int32_t marker, uint32_t length, uint8_t* payload) {
    if (marker != kMarkerSoi && Stamps(context).stampInsertAt == 0) {
        return kResultOk;
    }
    const int32_t result =
        marker == kMarkerSoi ? PrepareJfxx(context) : EditJfifSegment(context, marker, length, payload);
    if (result != kResultSuccess) {
        Stamps(context).stampResult = result;
        return kStopPass;
    }
    return kResultOk;
}

// ---------------------------------------------------------------- the Exif path

// What an Exif-conformant thumbnail block needs in its Exif directory: an
// ExifVersion of 2.0 or later, the FlashPix version, the colour space and
// the image's pixel dimensions, each added where it is missing.
class ExifVersionFields : public CommentFields {
public:
    ExifVersionFields(int32_t width, int32_t height) : CommentFields(nullptr), width_(width), height_(height) {}

    int32_t ExifFieldCount() const override { return 4; }

    int32_t MergeExifRaw(TiffCursor* cursor, DirectoryEntry* array, int32_t* count, int32_t capacity) const override {
        static const uint8_t kVersion[4] = {'0', '2', '0', '0'};
        static const uint8_t kFlashpix[4] = {'0', '1', '0', '0'};
        const uint16_t colourSpace = 1;
        const auto width = static_cast<uint32_t>(width_ > 0 ? width_ : 0);
        const auto height = static_cast<uint32_t>(height_ > 0 ? height_ : 0);
        const int32_t version = FindRawEntry(array, *count, kTagExifVersion);
        const uint32_t word = version >= 0 ? EntryWord(array[version]) : 0;
        if (version >= 0 && static_cast<uint8_t>(word >> 8) < '2') {
            SetEntryWord(array[version], InlineValueWord(kVersion, sizeof kVersion));
        }
        const EntrySource added[] = {
            {kTagFlashpixVersion, kTypeUndefined, 4, kFlashpix},
            {kTagColorSpace, kTypeShort, 1, &colourSpace},
            {kTagPixelXDimension, kTypeLong, 1, &width},
            {kTagPixelYDimension, kTypeLong, 1, &height},
        };
        for (const EntrySource& source : added) {
            if (FindRawEntry(array, *count, source.tag) >= 0) {
                continue;
            }
            if (const int32_t result = AddOrReplaceRawEntry(cursor, array, count, capacity, &source, true);
                result != kResultSuccess) {
                return result;
            }
        }
        return kResultSuccess;
    }

private:
    int32_t width_;
    int32_t height_;
};

bool ExifPayload(const uint8_t* payload, uint32_t length) {
    if (length < kExifIdentifierSize + 2 || std::memcmp(payload, "Exif", 5) != 0) {
        return false;
    }
    const uint8_t* order = payload + kExifIdentifierSize;
    return order[0] == order[1] && (order[0] == 'I' || order[0] == 'M');
}

// The length of the block without its old thumbnail (a JPEG stream or the
// one strip of an uncompressed one) when that ends the block, as it does in
// the blocks cameras, editors and this writer make, so that its bytes do
// not stay behind unreferenced.
uint32_t KeptLength(const uint8_t* block, uint32_t length) {
    uint32_t offset = 0;
    uint32_t size = 0;
    const bool found =
        ExifThumbnailPlace(block, length, &offset, &size) || ExifStripPlace(block, length, &offset, &size);
    if (!found || offset < kTiffHeaderSize) {
        return length;
    }
    const uint64_t end = uint64_t{offset} + size;
    return end == length || end + 1 == length ? offset : length;
}

// The block with the stamp's directory appended and linked as the second
// directory, in a second-pool block (KernelBlockFree).
int32_t AppendStampDirectory(const StampState& stamps, const uint8_t* source, uint32_t length, uint8_t** block,
                             uint32_t* blockLength) {
    *block = nullptr;
    *blockLength = 0;
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    if (KernelMemFileOpen(&memory, &file, kKernelMemFileGrow, const_cast<uint8_t*>(source), length) != kKernelOk) {
        return kResultNoMemory;
    }
    TiffCursor cursor;
    ResetCursor(&cursor, file);
    // The block's header and first directory were checked: a failure here
    // is a failed read or seek.
    int32_t result = OpenTiff(&cursor, 0);
    const uint32_t nextField = NextFieldPosition(cursor.ifdOffset, static_cast<uint32_t>(cursor.entryCount));
    if (result == kResultSuccess && uint64_t{nextField} + 4 > length) {
        result = kResultBadTagType;
    }
    if (result == kResultSuccess) {
        const SaveRequest* save = stamps.stampSaveRequest;
        // The host's save flags choose a JPEG thumbnail or an uncompressed one.
        const StampJob job{save, fltSave, save->bitmap, save->saveOptions.flags};
        result = WriteStampDirectory(job, &cursor, nextField);
    }
    void* bytes = nullptr;
    uint32_t size = 0;
    KernelMemFileClose(memory, &bytes, &size);
    if (result == kResultSuccess) {
        *block = static_cast<uint8_t*>(bytes);
        *blockLength = size;
    } else if (bytes != nullptr) {
        KernelBlockFree(bytes);
    }
    return result;
}

// The Exif block keeps every byte it had, so that offsets inside values
// (maker notes) stay right; an Exif-conformant stamp first gets the Exif
// directory's version tags. The old thumbnail directory is left
// unreferenced and a trailing old thumbnail is cut off. A block whose
// first directory cannot be read gives -140.
int32_t ReplaceExifThumbnail(CodecContext* context, uint32_t length, uint8_t* payload) {
    if (!ExifPayload(payload, length)) {
        return kResultBadStream;
    }
    const StampState& stamps = Stamps(context);
    const uint8_t* block = payload + kExifIdentifierSize;
    const uint32_t kept = KeptLength(block, length - kExifIdentifierSize);
    if (!TiffBlockReadable(block, kept)) {
        return kResultBadTagType;
    }
    uint8_t* merged = nullptr;
    uint32_t mergedLength = 0;
    int32_t result = kResultSuccess;
    if ((stamps.stampSaveRequest->saveOptions.flags & kSaveExifThumbnail) != 0) {
        const ExifVersionFields fields(stamps.imageWidth, stamps.imageHeight);
        result = MergeIntoExifBlock(block, kept, &merged, &mergedLength, nullptr, nullptr, &fields, stamps.imageWidth,
                                    stamps.imageHeight);
    }
    uint8_t* rebuilt = nullptr;
    uint32_t rebuiltLength = 0;
    if (result == kResultSuccess) {
        result = merged != nullptr ? AppendStampDirectory(stamps, merged, mergedLength, &rebuilt, &rebuiltLength)
                                   : AppendStampDirectory(stamps, block, kept, &rebuilt, &rebuiltLength);
    }
    if (merged != nullptr) {
        KernelBlockFree(merged);
    }
    if (result == kResultSuccess && rebuiltLength > kLargestExifBlock) {
        result = kResultSegmentOverflow;
    }
    if (result == kResultSuccess) {
        // The segment buffer holds 65536 bytes: identifier and block fit.
        std::memcpy(payload + kExifIdentifierSize, rebuilt, rebuiltLength);
        result = ReplaceSegmentInPlace(context, length, payload, rebuiltLength + kExifIdentifierSize);
    }
    if (rebuilt != nullptr) {
        KernelBlockFree(rebuilt);
    }
    return result;
}

// The first APP1 segment must be the Exif block; the proprietary format has none.
int32_t ExifStampHook(CodecContext* context, int32_t marker, uint32_t length, uint8_t* payload) {
    StampState& stamps = Stamps(context);
    if (marker == kStampPseudoMarker) {
        stamps.stampResult = kResultBadStream;
        return kStopPass;
    }
    if (marker != kMarkerApp1) {
        return kResultOk;
    }
    stamps.stampResult = ReplaceExifThumbnail(context, length, payload);
    return kStopPass;
}

// ---------------------------------------------------------------- the entry point

// The main image's size, from a header pass of its own: the Exif block
// comes before the frame header that tells it.
void ReadImageSize(KernelFile file, StampState* stamps) {
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        return;
    }
    context->inputBufferSize = kStampInputBufferSize;
    if (AttachInputFile(file, context, nullptr) == kResultOk && ReadHeaders(context) == kResultOk) {
        stamps->imageWidth = Frame(context).imageWidth;
        stamps->imageHeight = Frame(context).fullHeight;
    }
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    DestroyCodecContext(context);
}

// What the request's bitmap and format allow: 0 or the code that refuses it.
int32_t CheckStampRequest(const SetStampRequest& request) {
    const bool jfif = JfifFormat(request.format);
    if (!jfif && !ExifFormat(request.format)) {
        return kResultBadLayout;
    }
    const HostBitmap* stamp = request.bitmap;
    if (stamp == nullptr) {
        return kResultMissingArgument;
    }
    return stamp->bitsPerPixel == kStampBits || (jfif && stamp->bitsPerPixel == 8) ? kResultOk
                                                                                   : kResultBadBitsPerPixel;
}

// The file comes first, as in every entry point that works on a named
// file: one that cannot be opened or read is told before the request's
// other faults.
int32_t RunStampPass(const SetStampRequest& request, KernelFile file, SaveRequest* save) {
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        KernelFileClose(file);
        return kResultNoMemory;
    }
    const bool exif = ExifFormat(request.format);
    StampState stamps{};
    stamps.stampSaveRequest = save;
    stamps.stampResult = exif ? kResultNothingUpdated : kResultSuccess;
    if (exif && (save->saveOptions.flags & kSaveExifThumbnail) != 0) {
        ReadImageSize(file, &stamps);
    }
    context->inputBufferSize = kStampInputBufferSize;
    context->hookVerdict = 0;
    int32_t result = BeginJpegUpdate(context, request.fileName, file, exif ? ExifStampHook : JfifStampHook);
    if (result == kResultOk) {
        Stamps(context) = stamps;
        result = CheckStampRequest(request);
        if (result == kResultOk) {
            result = Frame(context).containerKind == kContainerJpeg ? ReadHeaders(context) : kResultBadStream;
        }
        if (result >= 0) {
            result = Stamps(context).stampResult;
        }
        const int32_t finished = FinishJpegUpdate(context, result == kResultSuccess);
        if (result == kResultSuccess) {
            result = finished;
        }
        FreeBlock(Stamps(context).stampSegment);
    }
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    DestroyCodecContext(context);
    return result;
}

int32_t SetStamp(const SetStampRequest* request) {
    if (request->fileName == nullptr) {
        return kResultCannotOpen;
    }
    auto* save = static_cast<SaveRequest*>(KernelAllocClear(sizeof(SaveRequest), 1));
    if (save == nullptr) {
        return kResultNoMemory;
    }
    BuildSaveRequest(*request, save);
    int32_t result = kResultCannotOpen;
    const KernelFile file = KernelFileOpen(request->fileName, kKernelOpenReadWrite, kKernelPermitWrite);
    if (file != kKernelBadHandle) {
        result = RunStampPass(*request, file, save);
    }
    KernelFree(save);
    return result;
}

}  // namespace

int32_t MakeRawStampBlock(HostBitmap* stamp, uint8_t** block, uint32_t* length) {
    *block = nullptr;
    *length = 0;
    if (stamp == nullptr || !Describable(*stamp)) {
        return kResultOk;
    }
    if (stamp->orientation != kTopDown && KernelBitmapChangeView(0, stamp, kHostBitmapRecordSize, 1) != kKernelOk) {
        return kResultBadStream;
    }
    const uint32_t rowBytes = static_cast<uint32_t>(stamp->bitsPerPixel) / 8 * static_cast<uint32_t>(stamp->width);
    const uint32_t paletteBytes = stamp->bitsPerPixel == 8 ? kStampPaletteBytes : 0;
    const uint32_t size = kStampBlockHeader + paletteBytes + rowBytes * static_cast<uint32_t>(stamp->height);
    auto* bytes = static_cast<uint8_t*>(KernelAlloc(size));
    if (bytes == nullptr) {
        return kResultNoMemory;
    }
    bytes[0] = static_cast<uint8_t>(stamp->width);
    bytes[1] = static_cast<uint8_t>(stamp->height);
    bytes[2] = static_cast<uint8_t>(stamp->bitsPerPixel);
    int32_t result = paletteBytes > 0 ? CopyPalette(stamp, bytes + kStampBlockHeader) : kResultOk;
    if (result == kResultOk) {
        result = CopyRows(stamp, bytes + kStampBlockHeader + paletteBytes, rowBytes);
    }
    if (result != kResultOk) {
        KernelFree(bytes);
        return result;
    }
    *block = bytes;
    *length = size;
    return kResultOk;
}

}  // namespace vorn

using namespace vorn;

extern "C" VORNFLT_API int32_t VORN_CALL fltSetStamp(SetStampRequest* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    return SetStamp(request);
}
