// FlashPix extension data: APP2 segments that begin "FPXR" carry one contents
// list naming the extension's storages and streams, and the streams' bytes in
// chunks, a stream possibly spread over several segments. The header pass
// hands every segment to FpxrHook, which builds the host's contents list and
// assembles the streams in its blocks. Every block comes from the kernel's
// second pool: the host releases them.
#include <cstring>

#include "frame/context.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

constexpr int32_t kApp2 = 0xE2;
constexpr uint8_t kContentsListType = 1;
constexpr uint8_t kStreamDataType = 2;
// "FPXR", a zero, the version and the type.
constexpr uint32_t kFpxrHeaderSize = 7;
constexpr uint32_t kVersionByte = 5;
constexpr uint32_t kTypeByte = 6;
// A stream-data segment's entry index and chunk offset.
constexpr uint32_t kChunkHeaderSize = 6;
// Size, default value and the name's terminator: the least an entry takes.
constexpr uint32_t kSmallestEntry = 7;
constexpr uint32_t kEntryFixedPart = 5;
constexpr uint32_t kClassIdSize = 16;
constexpr uint32_t kStorageSize = 0xFFFFFFFF;
// The property-set header at the front of a stream, which offsets of chunks
// that neither start a stream nor continue the last one leave out.
constexpr uint32_t kStreamHeaderSize = 28;

uint16_t Be16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

uint32_t Be32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

uint32_t ListBytes(uint32_t count) { return sizeof(FpxrContentsList) + sizeof(FpxrEntry) * count; }

FpxrEntry* EntryAt(FpxrContentsList* list, uint32_t index) {
    return reinterpret_cast<FpxrEntry*>(reinterpret_cast<uint8_t*>(list) + sizeof(FpxrContentsList)) + index;
}

void FreeHostBlock(void* block) {
    if (block != nullptr) {
        KernelBlockFree(block);
    }
}

void FreeContentsList(FpxrContentsList* list) {
    for (uint32_t i = 0; i < list->count; ++i) {
        FpxrEntry* entry = EntryAt(list, i);
        FreeHostBlock(entry->name);
        FreeHostBlock(entry->data);
        FreeHostBlock(entry->classId);
    }
    KernelBlockFree(list);
}

FpxrContentsList* CreateContentsList(uint32_t count) {
    auto* list = static_cast<FpxrContentsList*>(KernelBlockAllocClear(ListBytes(count), 1));
    if (list != nullptr) {
        list->count = count;
    }
    return list;
}

// The new entries are zero-filled; on a failure the list stays as it was.
int32_t GrowContentsList(ExtensionRequest* request, uint32_t count) {
    FpxrContentsList* list = request->contentsList;
    const uint32_t old = list->count;
    auto* grown = static_cast<FpxrContentsList*>(KernelBlockRealloc(list, ListBytes(count)));
    if (grown == nullptr) {
        return kResultNoMemory;
    }
    std::memset(static_cast<void*>(EntryAt(grown, old)), 0, sizeof(FpxrEntry) * (count - old));
    grown->count = count;
    request->contentsList = grown;
    return kResultOk;
}

// Stream blocks together never hold more bytes than the file: every byte of
// a stream arrives in one of its segments.
bool WithinBudget(const ListingState& listing, uint64_t more) { return listing.streamBytes + more <= listing.fileSize; }

// Bytes of the name up to and including its 16-bit terminator; 0 when it has none.
uint32_t NameBytes(const uint8_t* name, uint32_t available) {
    for (uint32_t at = 0; at + 2 <= available; at += 2) {
        if (name[at] == 0 && name[at + 1] == 0) {
            return at + 2;
        }
    }
    return 0;
}

// A copy of size bytes in a new host block; null without memory.
void* CopyToHostBlock(const uint8_t* bytes, uint32_t size) {
    void* block = KernelBlockAlloc(size);
    if (block != nullptr) {
        std::memcpy(block, bytes, size);
    }
    return block;
}

// A stream's block, filled with its default value.
int32_t CreateStreamBlock(ListingState& listing, FpxrEntry* entry) {
    const uint32_t size = entry->size;
    if (!WithinBudget(listing, size)) {
        return kResultBadFpxr;
    }
    auto* data = static_cast<uint8_t*>(KernelBlockAlloc(size));
    if (data == nullptr) {
        return kResultNoMemory;
    }
    std::memset(data, entry->defaultValue, size);
    entry->data = data;
    listing.streamBytes += size;
    return kResultOk;
}

// Reads one contents-list entry at *cursor into entry and steps behind it.
// What it allocated stays in the entry, to be freed with the list.
int32_t ParseFpxrEntry(ListingState& listing, FpxrEntry* entry, const uint8_t** cursor, uint32_t* remaining) {
    const uint8_t* at = *cursor;
    if (*remaining < kSmallestEntry) {
        return kResultBadFpxr;
    }
    entry->size = Be32(at);
    entry->defaultValue = at[4];
    const uint32_t nameBytes = NameBytes(at + kEntryFixedPart, *remaining - kEntryFixedPart);
    if (nameBytes == 0) {
        return kResultBadFpxr;
    }
    entry->name = static_cast<uint16_t*>(CopyToHostBlock(at + kEntryFixedPart, nameBytes));
    if (entry->name == nullptr) {
        return kResultNoMemory;
    }
    uint32_t used = kEntryFixedPart + nameBytes;
    if (entry->size == kStorageSize) {
        if (*remaining - used < kClassIdSize) {
            return kResultBadFpxr;
        }
        entry->classId = static_cast<uint8_t*>(CopyToHostBlock(at + used, kClassIdSize));
        if (entry->classId == nullptr) {
            return kResultNoMemory;
        }
        used += kClassIdSize;
    } else if (entry->size > 0) {
        if (const int32_t result = CreateStreamBlock(listing, entry); result != kResultOk) {
            return result;
        }
    }
    *cursor += used;
    *remaining -= used;
    return kResultOk;
}

int32_t ReadContentsList(ListingState& listing, const uint8_t* payload, uint32_t length) {
    ExtensionRequest* request = listing.extensionRequest;
    if (request->contentsList != nullptr) {
        return kResultBadStream;
    }
    if (length < kFpxrHeaderSize + 2) {
        return kResultBadFpxr;
    }
    const uint32_t count = Be16(payload + kFpxrHeaderSize);
    uint32_t remaining = length - kFpxrHeaderSize - 2;
    if (count == 0 || remaining < kSmallestEntry * count) {
        return kResultBadFpxr;
    }
    FpxrContentsList* list = CreateContentsList(count);
    if (list == nullptr) {
        return kResultNoMemory;
    }
    const uint64_t streamBytes = listing.streamBytes;
    const uint8_t* cursor = payload + kFpxrHeaderSize + 2;
    for (uint32_t i = 0; i < count; ++i) {
        if (const int32_t result = ParseFpxrEntry(listing, EntryAt(list, i), &cursor, &remaining);
            result != kResultOk) {
            FreeContentsList(list);
            listing.streamBytes = streamBytes;
            return result;
        }
    }
    request->contentsList = list;
    return kResultOk;
}

// Makes the entry's block hold at least size bytes; bytes it gains hold the
// default value until a chunk covers them. The entry's size follows its block.
int32_t EnsureStreamCapacity(ListingState& listing, FpxrEntry* entry, uint64_t size) {
    const uint32_t capacity = entry->data != nullptr ? entry->size : 0;
    if (size <= capacity) {
        return kResultOk;
    }
    if (!WithinBudget(listing, size - capacity)) {
        return kResultBadFpxr;
    }
    const auto wanted = static_cast<uint32_t>(size);
    auto* data = static_cast<uint8_t*>(entry->data != nullptr ? KernelBlockRealloc(entry->data, wanted)
                                                                : KernelBlockAlloc(wanted));
    if (data == nullptr) {
        return kResultNoMemory;
    }
    std::memset(data + capacity, entry->defaultValue, wanted - capacity);
    entry->data = data;
    entry->size = wanted;
    listing.streamBytes += wanted - capacity;
    return kResultOk;
}

// Where a chunk lands in its stream's block: at its offset when it starts
// the stream or continues the chunk stored last, else behind the header
// that its offset leaves out.
uint64_t ChunkPosition(const ListingState& listing, uint32_t index, uint32_t offset) {
    if (offset == 0 || (index == listing.lastStreamIndex && offset == listing.lastStreamEnd)) {
        return offset;
    }
    return uint64_t{offset} + kStreamHeaderSize;
}

int32_t PlaceChunk(ListingState& listing, uint32_t index, uint32_t offset, const uint8_t* chunk, uint32_t length) {
    FpxrEntry* entry = EntryAt(listing.extensionRequest->contentsList, index);
    const uint64_t position = ChunkPosition(listing, index, offset);
    if (const int32_t result = EnsureStreamCapacity(listing, entry, position + length); result != kResultOk) {
        return result;
    }
    if (length > 0) {
        std::memcpy(entry->data + position, chunk, length);
    }
    listing.lastStreamIndex = index;
    listing.lastStreamEnd = static_cast<uint32_t>(position + length);
    return kResultOk;
}

int32_t ReadStreamData(ListingState& listing, const uint8_t* payload, uint32_t length) {
    if (length < kFpxrHeaderSize + kChunkHeaderSize) {
        return kResultBadFpxr;
    }
    ExtensionRequest* request = listing.extensionRequest;
    const uint32_t index = Be16(payload + kFpxrHeaderSize);
    const uint32_t offset = Be32(payload + kFpxrHeaderSize + 2);
    const bool created = request->contentsList == nullptr;
    if (created) {
        request->contentsList = CreateContentsList(1);
        if (request->contentsList == nullptr) {
            return kResultNoMemory;
        }
    }
    int32_t result = kResultOk;
    if (index >= request->contentsList->count) {
        result = GrowContentsList(request, index + 1);
    }
    if (result == kResultOk) {
        const uint32_t header = kFpxrHeaderSize + kChunkHeaderSize;
        result = PlaceChunk(listing, index, offset, payload + header, length - header);
    }
    if (result != kResultOk && created) {
        FreeContentsList(request->contentsList);
        request->contentsList = nullptr;
    }
    return result;
}

int32_t FpxrHook(CodecContext* context, int32_t marker, uint32_t length, uint8_t* payload) {
    if (marker != kApp2 || length < kFpxrHeaderSize || std::memcmp(payload, "FPXR", 4) != 0 ||
        payload[kVersionByte] != 0) {
        return kResultOk;
    }
    ListingState& listing = context->state.listing;
    switch (payload[kTypeByte]) {
        case kContentsListType:
            return ReadContentsList(listing, payload, length);
        case kStreamDataType:
            return ReadStreamData(listing, payload, length);
        default:
            return kResultOk;
    }
}

// 0 when the size cannot be told, which leaves no room for stream data.
uint32_t FileSize(KernelFile file) {
    constexpr uint32_t kNoPosition = 0xFFFFFFFF;
    const auto end = static_cast<uint32_t>(KernelFileSeek(file, 0, kKernelSeekEnd));
    return end == kNoPosition ? 0 : end;
}

void ApplyLoadOptions(CodecContext* context, const LoadOptions* options) {
    FrameFields& frame = Frame(context);
    frame.pageNumber = 1;
    frame.ifdOffset = 0;
    if (options != nullptr) {
        frame.pageNumber = options->pageNumber;
        frame.ifdOffset = (options->flags & kLoadUseIfdOffset) != 0 ? options->ifdOffset : 0;
    }
}

int32_t ReadExtension(CodecContext* context, KernelFile file, ExtensionRequest* request) {
    const uint32_t fileSize = FileSize(file);
    context->hookVerdict = 0;
    if (const int32_t result = AttachInputFile(file, context, FpxrHook); result != kResultOk) {
        return result;
    }
    ListingState& listing = context->state.listing;
    listing.extensionRequest = request;
    listing.lastStreamIndex = 0;
    listing.lastStreamEnd = 0;
    listing.fileSize = fileSize;
    listing.streamBytes = 0;
    ApplyLoadOptions(context, request->loadOptionsPointer);
    const int32_t result = ReadHeaders(context);
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    return result;
}

}  // namespace

}  // namespace vorn

using namespace vorn;

extern "C" VORNFLT_API int32_t VORN_CALL fltGetExtension(ExtensionRequest* request) {
    // A list already there would be taken for one of this file's.
    if (request == nullptr || request->contentsList != nullptr) {
        return kResultMissingArgument;
    }
    const KernelFile file = OpenFileForReading(request->fileName);
    if (file == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        KernelFileClose(file);
        return kResultNoMemory;
    }
    const int32_t result = ReadExtension(context, file, request);
    KernelFileClose(file);
    DestroyCodecContext(context);
    if (result != kResultOk) {
        return result;
    }
    return request->contentsList != nullptr ? kResultSuccess : kResultNoContentsList;
}
