// fltGetStamp: the first stamp of a file, delivered into a host bitmap. The
// header pass offers every segment to the stamp hook, which knows the six
// forms a stamp takes: the RGB pixels of a JFIF segment, the three kinds of
// JFXX extension segment, the second directory of an Exif block, a
// Photoshop thumbnail resource, and the proprietary format's stamp block.
// Raw pixels are copied row by row; compressed stamps go through a nested
// run of the load path over a memory file.
#include "metadata/stamps_read.h"

#include <cstring>

#include "frame/context.h"
#include "metadata/iptc.h"
#include "metadata/tag_common.h"
#include "metadata/tiff_directory.h"
#include "metadata/tiff_tags.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

constexpr int32_t kStampPseudoMarker = 256;
constexpr int32_t kMarkerApp0 = 0xE0;
// The hook's result once the stamp is stored: it ends the pass, which
// returns it unchanged.
constexpr int32_t kStopPass = 1;
constexpr uint32_t kStampInputBufferSize = 32768;
constexpr uint32_t kEmbeddedInputBufferSize = 1024;
constexpr uint32_t kSmallestApp0 = 5;
constexpr uint32_t kJfifHeader = 14;
constexpr uint32_t kJfxxHeader = 8;
constexpr uint32_t kJfxxStreamStart = 6;
constexpr uint8_t kJfxxJpeg = 0x10;
constexpr uint8_t kJfxxPalette = 0x11;
constexpr uint8_t kJfxxRgb = 0x13;
// The two Photoshop thumbnail resources: 1036 holds an ordinary JPEG stream,
// the older 1033 one whose colours were coded blue first.
constexpr uint16_t kPhotoshopThumbnail = 1036;
constexpr uint16_t kPhotoshopOldThumbnail = 1033;
constexpr int32_t kExifThumbnailPage = 2;
constexpr char kMemoryFileName[] = "DUMMY";

// The size and depth of an embedded stream, as its header pass tells them.
struct EmbeddedSize {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
};

StampState& Stamps(CodecContext* context) { return context->state.stamps; }

bool HasData(const HostBitmap* bitmap) { return (bitmap->flags & kHostBitmapHasData) != 0; }

bool StartsWith(const uint8_t* bytes, uint32_t length, const char* text, uint32_t size) {
    return length >= size && std::memcmp(bytes, text, size) == 0;
}

uint16_t BlockShort(const uint8_t* bytes, bool bigEndian) {
    return bigEndian ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) : static_cast<uint16_t>(bytes[1] << 8 | bytes[0]);
}

uint32_t BlockLong(const uint8_t* bytes, bool bigEndian) {
    const uint32_t high = BlockShort(bytes + (bigEndian ? 0 : 2), bigEndian);
    const uint32_t low = BlockShort(bytes + (bigEndian ? 2 : 0), bigEndian);
    return high << 16 | low;
}

// The second directory of a TIFF block, found only when the first one,
// the link and the whole of the second one lie inside the block.
struct SecondDirectory {
    bool bigEndian;
    uint32_t offset;
    uint32_t count;
};

bool FindSecondDirectory(const uint8_t* block, uint32_t length, SecondDirectory* second) {
    constexpr uint32_t kSmallestBlock = 11;
    if (length < kSmallestBlock || block[0] != block[1] || (block[0] != 'I' && block[0] != 'M')) {
        return false;
    }
    const bool big = block[0] == 'M';
    const uint64_t first = BlockLong(block + 4, big);
    if (first + 2 > length) {
        return false;
    }
    const uint64_t nextField = first + 2 + kEntrySize * uint64_t{BlockShort(block + first, big)};
    if (nextField + 4 > length) {
        return false;
    }
    const uint64_t offset = BlockLong(block + nextField, big);
    if (offset == 0 || offset + 2 > length) {
        return false;
    }
    const uint32_t count = BlockShort(block + offset, big);
    if (offset + 6 + uint64_t{kEntrySize} * count > length) {
        return false;
    }
    *second = SecondDirectory{big, static_cast<uint32_t>(offset), count};
    return true;
}

const uint8_t* FindBlockEntry(const uint8_t* block, const SecondDirectory& directory, uint16_t tag) {
    for (uint32_t i = 0; i < directory.count; ++i) {
        const uint8_t* entry = block + directory.offset + 2 + kEntrySize * i;
        if (BlockShort(entry, directory.bigEndian) == tag) {
            return entry;
        }
    }
    return nullptr;
}

// The value of a SHORT or LONG entry of one value.
bool BlockScalar(const uint8_t* entry, bool big, uint32_t* value) {
    if (entry == nullptr || BlockLong(entry + 4, big) != 1) {
        return false;
    }
    const uint16_t type = BlockShort(entry + 2, big);
    if (type != kTypeShort && type != kTypeLong) {
        return false;
    }
    *value = type == kTypeShort ? BlockShort(entry + 8, big) : BlockLong(entry + 8, big);
    return true;
}

void ApplyPage(FrameFields& frame, const LoadOptions* options) {
    if (options == nullptr) {
        return;
    }
    if (options->pageNumber > 0) {
        frame.pageNumber = options->pageNumber;
    }
    frame.ifdOffset = (options->flags & kLoadUseIfdOffset) != 0 ? options->ifdOffset : 0;
}

// ---------------------------------------------------------------- embedded streams

// One header pass over the registered memory file, for the stream's size.
int32_t ReadEmbeddedSize(const LoadOptions* options, EmbeddedSize* size) {
    const KernelFile file = KernelFileOpen(kMemoryFileName, kKernelOpenRead, kKernelPermitRead);
    if (file == kKernelBadHandle) {
        return kResultNoMemory;
    }
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        KernelFileClose(file);
        return kResultNoMemory;
    }
    context->inputBufferSize = kEmbeddedInputBufferSize;
    context->hookVerdict = 0;
    int32_t result = AttachInputFile(file, context, nullptr);
    if (result == kResultOk) {
        ApplyPage(Frame(context), options);
        result = ReadHeaders(context);
    }
    const FrameFields& frame = Frame(context);
    size->width = frame.imageWidth;
    size->height = frame.fullHeight;
    size->bitsPerPixel = frame.componentCount == 1 ? static_cast<int32_t>(frame.samplePrecision) : 24;
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    KernelFileClose(file);
    DestroyCodecContext(context);
    return result;
}

int32_t VORN_CALL StoreStampRows(uintptr_t, HostBitmap* bitmap, const uint8_t* rows, uint32_t, int32_t firstRow,
                                 int32_t rowCount, uintptr_t) {
    KernelBitmapPutRows(bitmap, rows, firstRow, bitmap->bytesPerLine * rowCount);
    return kResultSuccess;
}

int32_t LoadEmbedded(HostBitmap* bitmap, const EmbeddedSize& size, const LoadOptions* options, int32_t order) {
    const bool sized = size.width > 0 && size.height > 0 &&
                       static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height) <= kLargestStampPixels;
    if (!sized) {
        return kResultBadStream;
    }
    if (KernelBitmapCreate(bitmap, kHostBitmapRecordSize, 1, size.width, size.height, size.bitsPerPixel, order, 0, 1,
                           0, 0) != kKernelOk) {
        return kResultNoMemory;
    }
    // The load request is large for a stack of the 32-bit host; it lives on
    // the kernel's heap.
    auto* request = static_cast<LoadRequest*>(KernelAllocClear(sizeof(LoadRequest), 1));
    if (request == nullptr) {
        KernelBitmapFree(bitmap, 1);
        return kResultNoMemory;
    }
    request->fileName = kMemoryFileName;
    request->bitmap = bitmap;
    request->rowCallback = StoreStampRows;
    request->inputBufferSize = kEmbeddedInputBufferSize;
    if (options != nullptr) {
        request->loadOptions = *options;
    }
    KernelBitmapAccess(bitmap);
    const int32_t loaded = fltLoad(request);
    KernelBitmapRelease(bitmap);
    if (loaded < 0) {
        KernelBitmapFree(bitmap, 1);
    }
    KernelFree(request);
    // A load that ran out of memory says nothing about the stream.
    return loaded == kResultNoMemory ? kResultNoMemory : kResultLastRowsDelivered;
}

// ---------------------------------------------------------------- raw stamps

struct RawStamp {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    const uint8_t* data;
    uint32_t available;
};

uint64_t RawStampBytes(const RawStamp& stamp) {
    const uint64_t pixels = static_cast<uint64_t>(stamp.width) * static_cast<uint64_t>(stamp.height);
    return pixels * static_cast<uint64_t>(stamp.bitsPerPixel / 8) + (stamp.bitsPerPixel == 8 ? kStampPaletteBytes : 0);
}

// The kernel's palette entries are blue, green, red, 0; a stamp's are red,
// green, blue.
void SetStampPalette(HostBitmap* bitmap, const uint8_t* colours) {
    uint8_t palette[4 * 256];
    for (uint32_t i = 0; i < 256; ++i) {
        palette[4 * i] = colours[3 * i + 2];
        palette[4 * i + 1] = colours[3 * i + 1];
        palette[4 * i + 2] = colours[3 * i];
        palette[4 * i + 3] = 0;
    }
    KernelBitmapSetPalette(bitmap, 0, 256, palette);
}

// ---------------------------------------------------------------- the hook

// Ends the pass once the bitmap holds the stamp; a candidate that gave none
// lets the search go on. A memory failure is kept for the entry point,
// since "no stamp" would not be the truth.
int32_t Settle(CodecContext* context, int32_t candidate) {
    StampState& stamps = Stamps(context);
    if (candidate == kResultNoMemory) {
        stamps.stampResult = kResultNoMemory;
    }
    if (HasData(stamps.stampBitmap)) {
        context->hookVerdict = 1;
        return kStopPass;
    }
    return kResultOk;
}

int32_t OfferRawStamp(CodecContext* context, const RawStamp& stamp) {
    if (stamp.width == 0 || stamp.height == 0) {
        return kResultOk;
    }
    Frame(context).flags |= kFlagThumbnail;
    if ((stamp.bitsPerPixel != 8 && stamp.bitsPerPixel != 24) || RawStampBytes(stamp) > stamp.available) {
        return kResultOk;
    }
    const int32_t stored = StoreRawStamp(Stamps(context).stampBitmap, stamp.width, stamp.height, stamp.bitsPerPixel,
                                         kStampOrderAsStored, stamp.data);
    return Settle(context, stored);
}

int32_t OfferJfxxStamp(CodecContext* context, uint32_t length, const uint8_t* payload) {
    const uint8_t code = payload[5];
    if (code == kJfxxJpeg) {
        Frame(context).flags |= kFlagThumbnail;
        const StampState& stamps = Stamps(context);
        const int32_t decoded =
            DecodeEmbeddedJpeg(stamps.stampBitmap, payload + kJfxxStreamStart, length - kJfxxStreamStart,
                               &stamps.stampRequest->loadOptions, kStampOrderDecoded);
        return Settle(context, decoded);
    }
    if (code != kJfxxPalette && code != kJfxxRgb) {
        return kResultOk;
    }
    const int32_t bitsPerPixel = code == kJfxxPalette ? 8 : 24;
    return OfferRawStamp(context,
                         RawStamp{payload[6], payload[7], bitsPerPixel, payload + kJfxxHeader, length - kJfxxHeader});
}

// The pixels of a JFIF segment are red, green, blue in every version of the
// format: they are stored as they stand.
int32_t OfferApp0Stamp(CodecContext* context, uint32_t length, const uint8_t* payload) {
    if (length < kSmallestApp0) {
        return kResultOk;
    }
    if (StartsWith(payload, length, "JFIF", 5) && length >= kJfifHeader) {
        return OfferRawStamp(context, RawStamp{payload[12], payload[13], 24, payload + kJfifHeader, length - kJfifHeader});
    }
    if (StartsWith(payload, length, "JFXX", 5) && length >= kJfxxHeader) {
        return OfferJfxxStamp(context, length, payload);
    }
    return kResultOk;
}

int32_t OfferProprietaryStamp(CodecContext* context, uint32_t length, const uint8_t* block) {
    if (length < kStampBlockHeader) {
        return kResultOk;
    }
    return OfferRawStamp(context,
                         RawStamp{block[0], block[1], block[2], block + kStampBlockHeader, length - kStampBlockHeader});
}

int32_t ReadUncompressedFromBlock(HostBitmap* bitmap, const uint8_t* block, uint32_t length) {
    KernelMemFile memory = 0;
    if (KernelMemFileOpen(&memory, nullptr, kKernelMemFileRead, const_cast<uint8_t*>(block), length) != kKernelOk) {
        return kResultNoMemory;
    }
    const int32_t result = ReadUncompressedExifStamp(kMemoryFileName, bitmap);
    KernelMemFileClose(memory, nullptr, nullptr);
    return result;
}

// The JPEG thumbnail's own bytes when the block holds them whole; the block
// as a TIFF file otherwise, whose second page is the thumbnail. A directory
// offset the host gave belongs to its file, not to the block.
int32_t DecodeExifJpeg(const StampState& stamps, const uint8_t* block, uint32_t length) {
    LoadOptions options = stamps.stampRequest->loadOptions;
    options.flags &= ~static_cast<uint32_t>(kLoadUseIfdOffset);
    uint32_t offset = 0;
    uint32_t size = 0;
    if (ExifThumbnailPlace(block, length, &offset, &size) && size > 0 && uint64_t{offset} + size <= length) {
        options.pageNumber = 0;
        return DecodeEmbeddedJpeg(stamps.stampBitmap, block + offset, size, &options, kStampOrderDecoded);
    }
    options.pageNumber = kExifThumbnailPage;
    return DecodeEmbeddedJpeg(stamps.stampBitmap, block, length, &options, kStampOrderDecoded);
}

int32_t OfferExifStamp(CodecContext* context, uint32_t length, const uint8_t* payload) {
    constexpr uint32_t kBlockStart = kExifIdentifierSize;
    if (length < kBlockStart + 2 || !StartsWith(payload, length, "Exif", 5)) {
        return kResultOk;
    }
    const uint8_t* block = payload + kBlockStart;
    const uint32_t blockLength = length - kBlockStart;
    const ExifThumbnail kind = ExifThumbnailKind(block, blockLength);
    if (kind == ExifThumbnail::kNone) {
        return kResultOk;
    }
    const StampState& stamps = Stamps(context);
    const int32_t result = kind == ExifThumbnail::kUncompressed
                               ? ReadUncompressedFromBlock(stamps.stampBitmap, block, blockLength)
                               : DecodeExifJpeg(stamps, block, blockLength);
    return Settle(context, result);
}

// A Photoshop segment with a thumbnail resource, or one that holds a JFXX
// stream, is decoded; one without either holds no stamp, and the search
// goes on.
int32_t OfferPhotoshopStamp(CodecContext* context, uint32_t length, const uint8_t* payload) {
    const uint8_t* data = payload;
    uint32_t size = length;
    int32_t order = kStampOrderDecoded;
    // Rows of the old resource decoded as usual come out red last, which
    // the order of a stored stamp (red first) sets right.
    if (!FindImageResource(payload, length, kPhotoshopThumbnail, &data, &size)) {
        if (FindImageResource(payload, length, kPhotoshopOldThumbnail, &data, &size)) {
            order = kStampOrderAsStored;
        } else if (!StartsWith(payload, length, "JFXX", 4)) {
            return kResultOk;
        }
    }
    const StampState& stamps = Stamps(context);
    const int32_t decoded =
        DecodeEmbeddedJpeg(stamps.stampBitmap, data, size, &stamps.stampRequest->loadOptions, order);
    return Settle(context, decoded);
}

int32_t StampHook(CodecContext* context, int32_t marker, uint32_t length, uint8_t* payload) {
    switch (marker) {
        case kStampPseudoMarker:
            return OfferProprietaryStamp(context, length, payload);
        case kMarkerApp0:
            return OfferApp0Stamp(context, length, payload);
        case kMarkerApp1:
            return OfferExifStamp(context, length, payload);
        case kMarkerPhotoshop:
            return OfferPhotoshopStamp(context, length, payload);
        default:
            return kResultOk;
    }
}

// ---------------------------------------------------------------- the entry point

int32_t DotsPerInch(uint32_t dotsPerCentimetre) {
    return static_cast<int32_t>((static_cast<uint64_t>(dotsPerCentimetre) * 254 + 50) / 100);
}

void SetStampResolution(const FrameFields& frame, HostBitmap* bitmap) {
    if (frame.densityUnit == kDensityPerInch) {
        bitmap->xResolution = static_cast<int32_t>(frame.xDensity);
        bitmap->yResolution = static_cast<int32_t>(frame.yDensity);
    } else if (frame.densityUnit == kDensityPerCentimetre) {
        bitmap->xResolution = DotsPerInch(frame.xDensity);
        bitmap->yResolution = DotsPerInch(frame.yDensity);
    }
}

// The header pass's own failure names what is wrong with the file; a pass
// that ran through found no stamp it could deliver.
int32_t StampOutcome(CodecContext* context, int32_t passResult) {
    const StampState& stamps = Stamps(context);
    if (HasData(stamps.stampBitmap)) {
        SetStampResolution(Frame(context), stamps.stampBitmap);
        return kResultSuccess;
    }
    if (stamps.stampResult == kResultNoMemory) {
        return kResultNoMemory;
    }
    return passResult < 0 ? passResult : kResultNoStamp;
}

// The file comes first, as in every reading entry point: a file that
// cannot be opened or read is told before a missing bitmap.
int32_t GetStamp(const StampRequest* request) {
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        return kResultNoMemory;
    }
    const KernelFile file = OpenFileForReading(request->fileName);
    if (file == kKernelBadHandle) {
        DestroyCodecContext(context);
        return kResultCannotOpen;
    }
    context->inputBufferSize = kStampInputBufferSize;
    context->hookVerdict = 0;
    int32_t result = AttachInputFile(file, context, StampHook);
    if (result == kResultOk && request->bitmap == nullptr) {
        result = kResultMissingArgument;
    }
    if (result == kResultOk) {
        request->bitmap->flags &= ~static_cast<uint32_t>(kHostBitmapHasData);
        StampState& stamps = Stamps(context);
        stamps.stampRequest = request;
        stamps.stampBitmap = request->bitmap;
        stamps.stampResult = kResultNoStamp;
        ApplyPage(Frame(context), &request->loadOptions);
        result = StampOutcome(context, ReadHeaders(context));
    }
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    KernelFileClose(file);
    DestroyCodecContext(context);
    return result;
}

}  // namespace

ExifThumbnail ExifThumbnailKind(const uint8_t* block, uint32_t length) {
    SecondDirectory second{};
    if (!FindSecondDirectory(block, length, &second)) {
        return ExifThumbnail::kNone;
    }
    const uint8_t* entry = FindBlockEntry(block, second, kTagCompression);
    // Writers that leave Compression out still give the stream's place.
    if (entry == nullptr) {
        return FindBlockEntry(block, second, kTagThumbnailOffset) != nullptr ? ExifThumbnail::kJpeg
                                                                              : ExifThumbnail::kNone;
    }
    if (BlockShort(entry + 2, second.bigEndian) != kTypeShort ||
        BlockLong(entry + 4, second.bigEndian) != 1) {
        return ExifThumbnail::kNone;
    }
    switch (BlockShort(entry + 8, second.bigEndian)) {
        case 1:
            return ExifThumbnail::kUncompressed;
        case 6:
        case 7:
            return ExifThumbnail::kJpeg;
        default:
            return ExifThumbnail::kNone;
    }
}

bool ExifThumbnailPlace(const uint8_t* block, uint32_t length, uint32_t* offset, uint32_t* size) {
    SecondDirectory second{};
    return FindSecondDirectory(block, length, &second) &&
           BlockScalar(FindBlockEntry(block, second, kTagThumbnailOffset), second.bigEndian, offset) &&
           BlockScalar(FindBlockEntry(block, second, kTagThumbnailLength), second.bigEndian, size);
}

bool ExifStripPlace(const uint8_t* block, uint32_t length, uint32_t* offset, uint32_t* size) {
    SecondDirectory second{};
    if (!FindSecondDirectory(block, length, &second) ||
        !BlockScalar(FindBlockEntry(block, second, kTagStripOffsets), second.bigEndian, offset) ||
        !BlockScalar(FindBlockEntry(block, second, kTagStripByteCounts), second.bigEndian, size)) {
        return false;
    }
    return *offset >= second.offset + 6 + uint64_t{kEntrySize} * second.count;
}

int32_t DecodeEmbeddedJpeg(HostBitmap* bitmap, const uint8_t* data, uint32_t length, const LoadOptions* loadOptions,
                           int32_t order) {
    if (bitmap == nullptr) {
        return kResultOk;
    }
    KernelMemFile memory = 0;
    if (KernelMemFileOpen(&memory, nullptr, kKernelMemFileRead, const_cast<uint8_t*>(data), length) != kKernelOk) {
        return kResultNoMemory;
    }
    EmbeddedSize size{};
    int32_t result = ReadEmbeddedSize(loadOptions, &size);
    if (result == kResultOk) {
        result = LoadEmbedded(bitmap, size, loadOptions, order);
    }
    KernelMemFileClose(memory, nullptr, nullptr);
    return result;
}

int32_t StoreRawStamp(HostBitmap* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel, int32_t order,
                      const uint8_t* data) {
    if (bitsPerPixel != 8 && bitsPerPixel != 24) {
        return kResultBadBitsPerPixel;
    }
    KernelInitBitmap(bitmap, kHostBitmapRecordSize, width, height, bitsPerPixel);
    bitmap->order = order;
    bitmap->orientation = 1;
    if (KernelBitmapAllocate(bitmap) != kKernelOk) {
        return kResultNoMemory;
    }
    const uint8_t* pixels = data;
    if (bitsPerPixel == 8) {
        SetStampPalette(bitmap, data);
        pixels += kStampPaletteBytes;
    }
    const auto rowBytes = static_cast<uint32_t>(bitsPerPixel / 8 * width);
    KernelBitmapAccess(bitmap);
    for (int32_t row = 0; row < height; ++row) {
        KernelBitmapPutRows(bitmap, pixels + static_cast<size_t>(row) * rowBytes, row, static_cast<int32_t>(rowBytes));
    }
    KernelBitmapRelease(bitmap);
    return kResultOk;
}

}  // namespace vorn

using namespace vorn;

extern "C" VORNFLT_API int32_t VORN_CALL fltGetStamp(StampRequest* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    return GetStamp(request);
}
