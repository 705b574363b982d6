// Marker listing: the application and comment segments of a JPEG file go to
// the host one by one, as the header pass meets them. A TIFF file has no such
// segments, so it gets one: an Exif segment built from the descriptive tags
// of its first directory.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "frame/context.h"
#include "metadata/tiff_directory.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

constexpr int32_t kApp0 = 0xE0;
constexpr int32_t kApp1 = 0xE1;
constexpr int32_t kApp15 = 0xEF;
constexpr int32_t kComment = 0xFE;
constexpr int32_t kHostGoesOn = 1;

// "Exif", 0, 0 in front of the TIFF block.
constexpr uint8_t kExifIdentifier[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr uint32_t kExifIdentifierSize = sizeof kExifIdentifier;
// An APP1 payload holds at most 65533 bytes, identifier included.
constexpr uint32_t kLargestExifBlock = 65527;

// The descriptive tags below 32768 that the synthetic segment keeps; every
// tag from 32768 up is kept as well.
constexpr uint16_t kKeptTags[] = {269, 270, 271, 272, 282, 283, 285, 296, 301, 305, 306, 315, 316, 318, 319};
constexpr uint16_t kFirstPrivateTag = 32768;

bool ListedMarker(int32_t marker) { return (marker >= kApp0 && marker <= kApp15) || marker == kComment; }

bool KeptTag(uint16_t tag) {
    return tag >= kFirstPrivateTag || std::find(std::begin(kKeptTags), std::end(kKeptTags), tag) != std::end(kKeptTags);
}

// Offers one segment to the host. The host's stop value may be 0, which
// would not end the pass, so the verdict records that the host ended it and
// the value is kept apart.
int32_t ListingHook(CodecContext* context, int32_t marker, uint32_t length, uint8_t* payload) {
    if (!ListedMarker(marker)) {
        return kResultOk;
    }
    ListingState& listing = context->state.listing;
    const MarkerListRequest* request = listing.markerRequest;
    const int32_t answer = request->callback(marker, length, payload, request->userData);
    if (answer == kHostGoesOn) {
        return kResultOk;
    }
    listing.stopResult = answer;
    context->hookVerdict = 1;
    // Any value but 0 ends the pass.
    return kResultSuccess;
}

int32_t ListJpegSegments(CodecContext* context, const MarkerListRequest* request) {
    context->state.listing.markerRequest = request;
    Frame(context).markerHook = ListingHook;
    const int32_t result = ReadHeaders(context);
    if (context->hookVerdict == 1) {
        return context->state.listing.stopResult;
    }
    return result == kResultOk ? kResultSuccess : result;
}

// The first directory's entries as stored, only the kept ones, in a new
// directory whose values are still file offsets.
int32_t ReadKeptEntries(TiffCursor* cursor, TiffDirectory** dir) {
    DirectoryEntry* raw = nullptr;
    int32_t count = 0;
    const int32_t result = ReadRawEntries(cursor, 0, 0, &raw, &count, nullptr);
    if (result != kResultSuccess) {
        return result;
    }
    *dir = AllocateDirectory(count);
    if (*dir == nullptr) {
        KernelFree(raw);
        return kResultNoMemory;
    }
    DirectoryEntry* kept = std::copy_if(raw, raw + count, (*dir)->entries(),
                                        [](const DirectoryEntry& entry) { return KeptTag(entry.tag); });
    (*dir)->count = static_cast<int32_t>(kept - (*dir)->entries());
    KernelFree(raw);
    return kResultSuccess;
}

int32_t LoadExternalValue(TiffCursor* cursor, DirectoryEntry& entry, uint32_t size) {
    // A value larger than the file cannot be in it; nothing is allocated for it.
    if (size > cursor->fileEnd) {
        return kResultReadFailed;
    }
    void* block = KernelAlloc(size);
    if (block == nullptr) {
        return kResultNoMemory;
    }
    const int32_t result = ReadEntryValue(cursor, &entry, block);
    if (result != kResultSuccess) {
        KernelFree(block);
        return result;
    }
    SetEntryBlock(entry, block);
    return kResultSuccess;
}

// Replaces a kept entry's file offset by what it points at.
int32_t LoadKeptValue(TiffCursor* cursor, DirectoryEntry& entry) {
    uint32_t size = 0;
    switch (ClassifyEntry(&entry, &size)) {
        case EntryClass::SubDirectory: {
            cursor->ifdOffset = EntryWord(entry);
            TiffDirectory* child = ReadDirectory(cursor);
            if (child == nullptr) {
                return kResultReadFailed;
            }
            SetEntryBlock(entry, child);
            return kResultSuccess;
        }
        case EntryClass::External:
            return LoadExternalValue(cursor, entry, size);
        case EntryClass::Thumbnail:
        case EntryClass::Inline:
            break;
    }
    return kResultSuccess;
}

// On a failure the directory keeps only the entries whose values were
// loaded, so that freeing it frees exactly what it owns.
int32_t LoadKeptValues(TiffCursor* cursor, TiffDirectory* dir) {
    const int32_t count = dir->count;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t result = LoadKeptValue(cursor, dir->entries()[i]);
        if (result != kResultSuccess) {
            dir->count = i;
            return result;
        }
    }
    return kResultSuccess;
}

// The directory as an APP1 payload: identifier, then the little-endian block.
int32_t BuildExifPayload(TiffDirectory* dir, uint8_t** payload, uint32_t* length) {
    uint8_t* block = nullptr;
    uint32_t blockLength = 0;
    const int32_t result = SerialiseExifBlock(dir, &block, &blockLength);
    if (result != kResultSuccess) {
        return result;
    }
    if (blockLength > kLargestExifBlock) {
        KernelBlockFree(block);
        return kResultSegmentOverflow;
    }
    auto* grown = static_cast<uint8_t*>(KernelBlockRealloc(block, blockLength + kExifIdentifierSize));
    if (grown == nullptr) {
        KernelBlockFree(block);
        return kResultNoMemory;
    }
    std::memmove(grown + kExifIdentifierSize, grown, blockLength);
    std::memcpy(grown, kExifIdentifier, kExifIdentifierSize);
    *payload = grown;
    *length = blockLength + kExifIdentifierSize;
    return kResultSuccess;
}

int32_t ExifSegmentFromTiff(KernelFile handle, const MarkerListRequest* request) {
    TiffCursor cursor;
    ResetCursor(&cursor, handle);
    int32_t result = OpenTiff(&cursor, 0);
    if (result != kResultSuccess) {
        return result;
    }
    TiffDirectory* dir = nullptr;
    result = ReadKeptEntries(&cursor, &dir);
    if (result != kResultSuccess) {
        return result;
    }
    result = LoadKeptValues(&cursor, dir);
    uint8_t* payload = nullptr;
    uint32_t length = 0;
    if (result == kResultSuccess) {
        result = BuildExifPayload(dir, &payload, &length);
    }
    if (result == kResultSuccess) {
        result = request->callback(kApp1, length, payload, request->userData);
        KernelBlockFree(payload);
    }
    FreeDirectory(dir);
    return result;
}

int32_t ListByKind(CodecContext* context, KernelFile file, const MarkerListRequest* request) {
    const uint32_t kind = Frame(context).containerKind;
    if (kind != kContainerJpeg && kind != kContainerTiff) {
        return kResultCannotTransform;
    }
    // Without a callback there is nobody to hand the segments to.
    if (request->callback == nullptr) {
        return kResultMissingArgument;
    }
    return kind == kContainerJpeg ? ListJpegSegments(context, request) : ExifSegmentFromTiff(file, request);
}

}  // namespace

}  // namespace vorn

using namespace vorn;

extern "C" VORNFLT_API int32_t VORN_CALL fltGetMarkers(MarkerListRequest* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        return kResultNoMemory;
    }
    const KernelFile file = OpenFileForReading(request->fileName);
    if (file == kKernelBadHandle) {
        DestroyCodecContext(context);
        return kResultCannotCreate;
    }
    context->hookVerdict = 0;
    int32_t result = AttachInputFile(file, context, nullptr);
    if (result == kResultOk) {
        result = ListByKind(context, file, request);
    }
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    KernelFileClose(file);
    DestroyCodecContext(context);
    return result;
}
