#include "metadata/exif_writer.h"

#include <cstddef>
#include <initializer_list>

#include "frame/context.h"
#include "metadata/comments_fields.h"
#include "metadata/tag_common.h"
#include "vornflt/kernel.h"
#include "vornflt/result_codes.h"

namespace vorn {

namespace {

// The memory file the block is built in: an APP1 segment's payload at most.
constexpr uint32_t kExifBufferSize = 65535;

constexpr uint16_t kTagYCbCrPositioning = 531;
constexpr uint16_t kTagReferenceBlackWhite = 532;
constexpr uint16_t kTagExifVersion = 36864;
constexpr uint16_t kTagComponentsConfiguration = 37121;
constexpr uint16_t kTagCompressedBitsPerPixel = 37122;
constexpr uint16_t kTagFlashpixVersion = 40960;
constexpr uint16_t kTagColorSpace = 40961;
constexpr uint16_t kTagGpsVersion = 0;

constexpr uint8_t kExifVersion[4] = {'0', '2', '2', '0'};
constexpr uint8_t kFlashpixVersion[4] = {'0', '1', '0', '0'};
// Y, Cb, Cr in that order, as the compressed stream stores them.
constexpr uint8_t kComponentsConfiguration[4] = {1, 2, 3, 0};
constexpr uint8_t kGpsVersion[4] = {2, 2, 0, 0};
constexpr uint16_t kColourSpaceSrgb = 1;
constexpr uint16_t kCentredChroma = 2;
constexpr uint32_t kReferenceBlackWhite[12] = {0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1};

// ExifVersion, ComponentsConfiguration, FlashpixVersion, ColorSpace and the
// two pixel dimensions.
constexpr int32_t kExifFixedEntries = 6;
// The resolutions and their unit, YCbCrPositioning, ReferenceBlackWhite and
// the two sub-directory pointers.
constexpr int32_t kMainFixedEntries = 7;

// The comment record's main-directory comments (by their index among the
// ten) in the order their values are laid out: those that describe the
// document ahead of the resolution, the rest behind it.
constexpr uint32_t kCommentsBeforeResolution[] = {7, 3, 5, 6};
constexpr uint32_t kCommentsAfterResolution[] = {8, 9, 2, 0, 4, 1};

// Host tags that hold the structure of an Exif block, which the writer
// lays out itself: offsets that the host's values could not get right.
bool StructuralExifTag(uint16_t tag) { return tag == kTagInteropDirectory || tag == kTagThumbnailOffset; }

int32_t ChildCount(const TiffDirectory* dir) { return dir == nullptr ? 0 : dir->count; }

TiffDirectory* ChildOf(TiffDirectory* dir, uint16_t tag) {
    const DirectoryEntry* entry = FindEntry(dir, tag);
    return entry == nullptr ? nullptr : EntryBlock<TiffDirectory>(*entry);
}

// Adds the entries of source that accepts picks and the directory lacks.
template <typename Accepts>
int32_t CarryMissing(DirectoryBuilder& builder, TiffDirectory* source, Accepts accepts) {
    for (int32_t i = 0; source != nullptr && i < source->count; ++i) {
        const DirectoryEntry& entry = source->entries()[i];
        if (!KnownType(entry.type) || !Carried(entry) || !accepts(entry) || builder.Has(entry.tag)) {
            continue;
        }
        uint32_t size = 0;
        const uint32_t word = EntryWord(entry);
        const void* data = ClassifyEntry(&entry, &size) == EntryClass::Inline ? &word : EntryBlock<const void>(entry);
        if (const int32_t result = builder.Add(EntrySource{entry.tag, entry.type, entry.count, data});
            result != kResultSuccess) {
            return result;
        }
    }
    return kResultSuccess;
}

bool AnyEntry(const DirectoryEntry&) { return true; }

// A host tag the main directory takes: IsUserTag, and not one of the
// block's own structure. A node taken whose value cannot be sized is refused.
int32_t AcceptsHostTag(const TagNode& node, bool* accepted) {
    const DirectoryEntry probe{node.tag, node.type, node.count, reinterpret_cast<uintptr_t>(node.data)};
    *accepted = IsUserTag(&probe) && !StructuralExifTag(node.tag);
    uint32_t size = 0;
    return !*accepted || NodeValueSize(node, &size) ? kResultSuccess : kResultMissingArgument;
}

// Calls visit(node) for every node of the host's list that the main
// directory takes; a list that comes back on itself ends at the first
// repeated node.
template <typename Visit>
int32_t ForEachHostTag(const TagNode* list, Visit visit) {
    ChainLoopGuard<const TagNode*> guard(list);
    for (const TagNode* node = list; node != nullptr;) {
        bool accepted = false;
        int32_t result = AcceptsHostTag(*node, &accepted);
        if (result == kResultSuccess && accepted) {
            result = visit(*node);
        }
        if (result != kResultSuccess) {
            return result;
        }
        node = node->next;
        if (guard.Revisits(node)) {
            break;
        }
    }
    return kResultSuccess;
}

// What the main directory is made from.
struct MainSources {
    const SaveRequest& request;
    const CommentFields& fields;
    // The first directory of the marker list's Exif block, or null.
    TiffDirectory* carried;
};

int32_t CountMainComments(const CommentFields& fields) {
    int32_t count = 0;
    for (uint32_t index = 0; index < kMainCommentCount; ++index) {
        count += fields.MainComment(index) != nullptr ? 1 : 0;
    }
    return count;
}

// Never below the entries written: the builder refuses more than it has
// room for.
int32_t EstimateMainEntries(const MainSources& sources, int32_t* estimate) {
    int32_t hostTags = 0;
    const int32_t result = ForEachHostTag(sources.request.tagList, [&hostTags](const TagNode&) {
        ++hostTags;
        return kResultSuccess;
    });
    *estimate = CountMainComments(sources.fields) + kMainFixedEntries + ChildCount(sources.carried) + hostTags;
    return result;
}

// Each as an ASCII entry whose count is the pair's length as given.
template <size_t N>
int32_t AddMainComments(DirectoryBuilder& builder, const CommentFields& fields, const uint32_t (&indexes)[N]) {
    for (const uint32_t index : indexes) {
        const CommentPair* pair = fields.MainComment(index);
        if (pair == nullptr) {
            continue;
        }
        if (const int32_t result =
                builder.Add(EntrySource{kMainCommentTags[index], kTypeAscii, pair->length, pair->data});
            result != kResultSuccess) {
            return result;
        }
    }
    return kResultSuccess;
}

int32_t AddResolution(DirectoryBuilder& builder, const HostBitmap& bitmap) {
    int32_t result = builder.AddRational(kTagXResolution, ResolutionOf(bitmap.xResolution), 1);
    if (result == kResultSuccess) {
        result = builder.AddRational(kTagYResolution, ResolutionOf(bitmap.yResolution), 1);
    }
    return result;
}

// The compressed image is YCbCr with its chroma centred; its samples span
// the full range.
int32_t AddColourDescription(DirectoryBuilder& builder) {
    int32_t result = builder.AddShort(kTagResolutionUnit, kUnitInch);
    if (result == kResultSuccess) {
        result = builder.AddShort(kTagYCbCrPositioning, kCentredChroma);
    }
    if (result == kResultSuccess) {
        result = builder.Add(EntrySource{kTagReferenceBlackWhite, kTypeRational, 6, kReferenceBlackWhite});
    }
    return result;
}

int32_t AddSubDirectories(DirectoryBuilder& builder, const MainSources& sources) {
    TiffCursor* cursor = builder.cursor();
    const HostBitmap& bitmap = *sources.request.bitmap;
    uint32_t offset = 0;
    int32_t result = BuildExifDirectory(cursor, sources.fields, bitmap.width, bitmap.height,
                                        ChildOf(sources.carried, kTagExifDirectory), &offset);
    if (result == kResultSuccess) {
        result = builder.AddLong(kTagExifDirectory, offset);
    }
    if (result != kResultSuccess) {
        return result;
    }
    result = BuildGpsDirectory(cursor, sources.fields, ChildOf(sources.carried, kTagGpsDirectory), &offset);
    if (result == kResultOk) {
        // With nothing to put in it, the block has no GPS directory.
        return kResultSuccess;
    }
    return result == kResultSuccess ? builder.AddLong(kTagGpsDirectory, offset) : result;
}

int32_t AddHostTags(DirectoryBuilder& builder, const TagNode* list) {
    return ForEachHostTag(list, [&builder](const TagNode& node) {
        return builder.Add(EntrySource{node.tag, node.type, node.count, node.data});
    });
}

int32_t BuildMainEntries(DirectoryBuilder& builder, const MainSources& sources) {
    int32_t result = AddMainComments(builder, sources.fields, kCommentsBeforeResolution);
    if (result == kResultSuccess) {
        result = AddResolution(builder, *sources.request.bitmap);
    }
    if (result == kResultSuccess) {
        result = AddMainComments(builder, sources.fields, kCommentsAfterResolution);
    }
    if (result == kResultSuccess) {
        result = AddColourDescription(builder);
    }
    if (result == kResultSuccess) {
        result = AddSubDirectories(builder, sources);
    }
    if (result == kResultSuccess) {
        result = AddHostTags(builder, sources.request.tagList);
    }
    if (result == kResultSuccess) {
        result = CarryMissing(builder, sources.carried, CarriedToMainDirectory);
    }
    return result;
}

// The first directory, at 8 behind the header, which points at it.
int32_t WriteMainDirectory(TiffCursor* cursor, const MainSources& sources, uint32_t* nextField) {
    int32_t estimate = 0;
    if (const int32_t result = EstimateMainEntries(sources, &estimate); result != kResultSuccess) {
        return result;
    }
    if (static_cast<uint64_t>(estimate) * kEntrySize > kLargestExifBlock) {
        return kResultExifTooLong;
    }
    DirectoryBuilder builder(cursor);
    const bool bigEndian = (sources.request.saveOptions.flags & kSaveBigEndian) != 0;
    int32_t result = builder.Begin(estimate, bigEndian);
    if (result == kResultSuccess) {
        result = BuildMainEntries(builder, sources);
    }
    return result == kResultSuccess ? builder.Finish(nextField) : result;
}

int32_t WritePageWithStamp(const SaveRequest& request, SavePath save, TiffCursor* cursor) {
    const RecordCommentFields fields(request.commentRecord);
    TiffDirectory* carried = nullptr;
    int32_t result = FindExifInMarkerList(request.markerList, &carried);
    uint32_t nextField = 0;
    if (result == kResultSuccess) {
        result = WriteMainDirectory(cursor, MainSources{request, fields, carried}, &nextField);
    }
    FreeDirectory(carried);
    if (result != kResultSuccess || request.stampBitmap == nullptr) {
        return result;
    }
    // The save flags choose a JPEG thumbnail (Exif-conformant) or an uncompressed one.
    const StampJob job{&request, save, request.stampBitmap, request.saveOptions.flags};
    return WriteStampDirectory(job, cursor, nextField);
}

// A write that fails with the file past the limit ran out of room: the
// memory file takes no more than its buffer.
bool Overflowed(int32_t result, uint32_t reached, uint32_t written) {
    if (written > kLargestExifBlock) {
        return true;
    }
    return result != kResultSuccess && reached != 0xFFFFFFFF && reached > kLargestExifBlock;
}

}  // namespace

int32_t BuildExifDirectory(TiffCursor* cursor, const CommentFields& fields, int32_t width, int32_t height,
                           TiffDirectory* carried, uint32_t* offset) {
    const bool compressed = (cursor->flags & kCursorCompressedImage) != 0;
    DirectoryBuilder builder(cursor);
    int32_t result = builder.Begin(kExifFixedEntries + fields.ExifFieldCount() + ChildCount(carried), false);
    if (result == kResultSuccess) {
        result = builder.Add(EntrySource{kTagExifVersion, kTypeUndefined, 4, kExifVersion});
    }
    if (result == kResultSuccess && compressed) {
        result = builder.Add(EntrySource{kTagComponentsConfiguration, kTypeUndefined, 4, kComponentsConfiguration});
    }
    if (result == kResultSuccess) {
        result = builder.Add(EntrySource{kTagFlashpixVersion, kTypeUndefined, 4, kFlashpixVersion});
    }
    if (result == kResultSuccess) {
        result = builder.AddShort(kTagColorSpace, kColourSpaceSrgb);
    }
    if (result == kResultSuccess && compressed) {
        result = builder.AddLong(kTagPixelXDimension, static_cast<uint32_t>(width));
    }
    if (result == kResultSuccess && compressed) {
        result = builder.AddLong(kTagPixelYDimension, static_cast<uint32_t>(height));
    }
    if (result == kResultSuccess) {
        result = fields.MergeExifRaw(cursor, builder.entries(), builder.count(), builder.capacity());
    }
    if (result == kResultSuccess) {
        result = CarryMissing(builder, carried, AnyEntry);
    }
    if (result == kResultSuccess && !compressed) {
        // They describe compressed data only.
        for (const uint16_t tag :
             {kTagComponentsConfiguration, kTagCompressedBitsPerPixel, kTagPixelXDimension, kTagPixelYDimension}) {
            builder.Remove(tag);
        }
    }
    if (result == kResultSuccess) {
        result = builder.Finish(nullptr);
    }
    *offset = builder.offset();
    return result;
}

int32_t BuildGpsDirectory(TiffCursor* cursor, const CommentFields& fields, TiffDirectory* carried, uint32_t* offset) {
    const int32_t sources = fields.GpsFieldCount() + ChildCount(carried);
    if (sources == 0) {
        return kResultOk;
    }
    DirectoryBuilder builder(cursor);
    int32_t result = builder.Begin(1 + sources, false);
    if (result == kResultSuccess) {
        result = builder.Add(EntrySource{kTagGpsVersion, kTypeByte, 4, kGpsVersion});
    }
    if (result == kResultSuccess) {
        result = fields.MergeGpsRaw(cursor, builder.entries(), builder.count(), builder.capacity());
    }
    if (result == kResultSuccess) {
        result = CarryMissing(builder, carried, AnyEntry);
    }
    if (result == kResultSuccess) {
        result = builder.Finish(nullptr);
    }
    *offset = builder.offset();
    return result;
}

int32_t BuildExifBlockForSave(const SaveRequest* request, SavePath save, uint8_t** block, uint32_t* length) {
    *block = nullptr;
    *length = 0;
    if (request == nullptr || request->bitmap == nullptr) {
        return kResultMissingArgument;
    }
    auto* buffer = static_cast<uint8_t*>(KernelAllocClear(kExifBufferSize, 1));
    if (buffer == nullptr) {
        return kResultNoMemory;
    }
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    if (KernelMemFileOpen(&memory, &file, kKernelMemFileWrite, buffer, kExifBufferSize) != kKernelOk) {
        FreeBlock(buffer);
        return kResultNoMemory;
    }
    TiffCursor cursor{};
    ResetCursor(&cursor, file);
    // The empty memory file is a new file; its first directory describes
    // the main image, whose pixels are compressed in the JPEG stream.
    cursor.flags = kCursorNewFile | kCursorCompressedImage;
    int32_t result = WritePageWithStamp(*request, save, &cursor);
    const uint32_t reached = CurrentPosition(&cursor);
    uint32_t written = 0;
    KernelMemFileClose(memory, nullptr, &written);
    if (Overflowed(result, reached, written)) {
        result = kResultExifTooLong;
    }
    if (result != kResultSuccess) {
        FreeBlock(buffer);
        return result;
    }
    *block = buffer;
    *length = written;
    return kResultSuccess;
}

}  // namespace vorn
