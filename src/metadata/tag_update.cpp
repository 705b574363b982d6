// The update of one main directory in a TIFF file or an Exif block, by
// appending only: new values, rewritten sub-directories and the rewritten
// directory go to the end of the file, and the directory becomes current by
// the one 4-byte write of the link that points at it. Nothing that exists
// moves, so offsets anywhere in the file (strips, maker notes, thumbnails)
// stay right.
#include "frame/context.h"
#include "metadata/tag_common.h"
#include "metadata/tags.h"

namespace vorn {

namespace {

constexpr uint16_t kTagGpsVersion = 0;
constexpr uint8_t kGpsVersion[4] = {2, 2, 0, 0};
// A directory holds at most this many entries.
constexpr uint32_t kLargestDirectory = 0xFFFF;

// A raw entry array and its room.
struct RawDirectory {
    DirectoryEntry* entries = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    uint32_t next = 0;

    RawDirectory() = default;
    RawDirectory(const RawDirectory&) = delete;
    RawDirectory& operator=(const RawDirectory&) = delete;
    ~RawDirectory() { FreeBlock(entries); }
};

struct PageUpdate {
    TiffCursor* cursor;
    const DirectoryEdit& edit;
    // The first directory of the marker list's Exif block, or null.
    TiffDirectory* carry;
    RawDirectory page;
    bool changed;
};

int32_t ReadRaw(TiffCursor* cursor, uint32_t offset, uint32_t extra, RawDirectory* raw) {
    if (offset != 0 && offset < kTiffHeaderSize) {
        return kResultBadStream;
    }
    const int32_t result = ReadRawEntries(cursor, offset, extra, &raw->entries, &raw->count, &raw->next);
    raw->capacity = raw->count + static_cast<int32_t>(extra);
    return result;
}

uint32_t CountNodes(const TagNode* list) {
    uint32_t count = 0;
    ChainLoopGuard<const TagNode*> guard(list);
    for (const TagNode* node = list; node != nullptr && count <= kLargestDirectory;) {
        ++count;
        node = node->next;
        if (guard.Revisits(node)) {
            break;
        }
    }
    return count;
}

uint32_t CountMainComments(const CommentFields* comments) {
    uint32_t count = 0;
    for (uint32_t index = 0; comments != nullptr && index < kMainCommentCount; ++index) {
        count += comments->MainComment(index) != nullptr ? 1 : 0;
    }
    return count;
}

TiffDirectory* CarriedChild(TiffDirectory* carry, uint16_t tag) {
    const DirectoryEntry* entry = FindEntry(carry, tag);
    return entry == nullptr ? nullptr : EntryBlock<TiffDirectory>(*entry);
}

int32_t ChildCount(const TiffDirectory* dir) { return dir == nullptr ? 0 : dir->count; }

int32_t ExifFields(const DirectoryEdit& edit) { return edit.comments != nullptr ? edit.comments->ExifFieldCount() : 0; }
int32_t GpsFields(const DirectoryEdit& edit) { return edit.comments != nullptr ? edit.comments->GpsFieldCount() : 0; }
bool HasIptc(const DirectoryEdit& edit) {
    return !edit.exifBlock && edit.comments != nullptr && edit.comments->HasIptc();
}
bool SetsDimensions(const DirectoryEdit& edit) { return edit.exifBlock && (edit.width > 0 || edit.height > 0); }

bool WantsGps(const PageUpdate& update) {
    return GpsFields(update.edit) > 0 || CarriedChild(update.carry, kTagGpsDirectory) != nullptr;
}

// Entries the main directory may gain.
uint32_t CountAdditions(const PageUpdate& update) {
    const DirectoryEdit& edit = update.edit;
    return CountMainComments(edit.comments) + CountNodes(edit.tagList) + ChildCount(update.carry) +
           (ExifFields(edit) > 0 ? 1 : 0) + (HasIptc(edit) ? 1 : 0) + (WantsGps(update) ? 1 : 0);
}

// Adds a value from memory (host order), written at the end of the file
// when it does not fit the entry.
int32_t AddValue(TiffCursor* cursor, RawDirectory& raw, const EntrySource& source) {
    return AddOrReplaceRawEntry(cursor, raw.entries, &raw.count, raw.capacity, &source, true);
}

// Copies the entries of source that accepts picks and raw lacks.
template <typename Accepts>
int32_t CarryIntoRaw(TiffCursor* cursor, RawDirectory& raw, TiffDirectory* source, Accepts accepts) {
    for (int32_t i = 0; source != nullptr && i < source->count; ++i) {
        const DirectoryEntry& entry = source->entries()[i];
        if (!Carried(entry) || !accepts(entry) || FindRawEntry(raw.entries, raw.count, entry.tag) >= 0) {
            continue;
        }
        uint32_t size = 0;
        const uint32_t word = EntryWord(entry);
        const void* data = ClassifyEntry(&entry, &size) == EntryClass::Inline ? &word : EntryBlock<const void>(entry);
        if (const int32_t result = AddValue(cursor, raw, EntrySource{entry.tag, entry.type, entry.count, data});
            result != kResultSuccess) {
            return result;
        }
    }
    return kResultSuccess;
}

bool AnyEntry(const DirectoryEntry&) { return true; }

// Appends a rewritten sub-directory and points the main directory's entry
// at index to it.
int32_t WriteChild(PageUpdate& update, RawDirectory& child, int32_t index) {
    uint32_t offset = 0;
    const int32_t result = WriteRawDirectory(update.cursor, child.entries, child.count, true, &offset, child.next, 0);
    if (result == kResultSuccess) {
        SetEntryWord(update.page.entries[index], offset);
        update.changed = true;
    }
    return result;
}

int32_t PointerIndex(const RawDirectory& page, uint16_t tag) {
    const int32_t index = FindRawEntry(page.entries, page.count, tag);
    if (index < 0) {
        return -1;
    }
    const DirectoryEntry& entry = page.entries[index];
    return entry.type == kTypeLong && entry.count == 1 ? index : -1;
}

// A dimension entry takes the image's size, as SHORT while it fits; true
// when it changed.
bool SetDimension(RawDirectory& exif, uint16_t tag, int32_t size) {
    const int32_t index = FindRawEntry(exif.entries, exif.count, tag);
    if (index < 0 || size <= 0) {
        return false;
    }
    DirectoryEntry& entry = exif.entries[index];
    const bool asShort = entry.type == kTypeShort && size <= 0xFFFF;
    const DirectoryEntry wanted{tag, asShort ? kTypeShort : kTypeLong, 1, static_cast<uint32_t>(size)};
    if (entry.type == wanted.type && entry.count == 1 && EntryWord(entry) == EntryWord(wanted)) {
        return false;
    }
    entry = wanted;
    return true;
}

// The main directory's Exif sub-directory takes the record's Exif fields,
// the marker list's Exif entries and (in an Exif block) the image size; a
// directory without an Exif pointer gets none.
int32_t UpdateExif(PageUpdate& update) {
    const DirectoryEdit& edit = update.edit;
    TiffDirectory* carried = CarriedChild(update.carry, kTagExifDirectory);
    const int32_t fields = ExifFields(edit);
    const int32_t index = PointerIndex(update.page, kTagExifDirectory);
    if ((fields == 0 && carried == nullptr && !SetsDimensions(edit)) || index < 0) {
        return kResultSuccess;
    }
    RawDirectory exif;
    int32_t result = ReadRaw(update.cursor, EntryWord(update.page.entries[index]),
                             static_cast<uint32_t>(fields + ChildCount(carried)), &exif);
    const int32_t read = exif.count;
    if (result == kResultSuccess && fields > 0) {
        result = edit.comments->MergeExifRaw(update.cursor, exif.entries, &exif.count, exif.capacity);
    }
    if (result == kResultSuccess) {
        result = CarryIntoRaw(update.cursor, exif, carried, AnyEntry);
    }
    bool changed = fields > 0 || exif.count != read;
    if (edit.exifBlock) {
        changed = SetDimension(exif, kTagPixelXDimension, edit.width) || changed;
        changed = SetDimension(exif, kTagPixelYDimension, edit.height) || changed;
    }
    return result == kResultSuccess && changed ? WriteChild(update, exif, index) : result;
}

// A GPS directory of its version only, and the main directory's pointer to it.
int32_t StartGpsDirectory(PageUpdate& update, uint32_t room, RawDirectory* gps, int32_t* index) {
    gps->entries = static_cast<DirectoryEntry*>(KernelAllocClear(sizeof(DirectoryEntry) * (room + 1), 1));
    if (gps->entries == nullptr) {
        return kResultNoMemory;
    }
    gps->capacity = static_cast<int32_t>(room + 1);
    int32_t result = AddValue(update.cursor, *gps, EntrySource{kTagGpsVersion, kTypeByte, 4, kGpsVersion});
    const uint32_t none = 0;
    if (result == kResultSuccess) {
        result = AddValue(update.cursor, update.page, EntrySource{kTagGpsDirectory, kTypeLong, 1, &none});
    }
    *index = PointerIndex(update.page, kTagGpsDirectory);
    return result;
}

// A GPS directory is made only for something to put in it.
int32_t UpdateGps(PageUpdate& update) {
    if (!WantsGps(update)) {
        return kResultSuccess;
    }
    const DirectoryEdit& edit = update.edit;
    TiffDirectory* carried = CarriedChild(update.carry, kTagGpsDirectory);
    const int32_t fields = GpsFields(edit);
    const auto room = static_cast<uint32_t>(fields + ChildCount(carried));
    RawDirectory gps;
    int32_t index = PointerIndex(update.page, kTagGpsDirectory);
    const bool created = index < 0;
    int32_t result = created ? StartGpsDirectory(update, room, &gps, &index)
                             : ReadRaw(update.cursor, EntryWord(update.page.entries[index]), room, &gps);
    const int32_t read = gps.count;
    if (result == kResultSuccess && fields > 0) {
        result = edit.comments->MergeGpsRaw(update.cursor, gps.entries, &gps.count, gps.capacity);
    }
    if (result == kResultSuccess) {
        result = CarryIntoRaw(update.cursor, gps, carried, AnyEntry);
    }
    const bool changed = created || fields > 0 || gps.count != read;
    return result == kResultSuccess && changed ? WriteChild(update, gps, index) : result;
}

int32_t AddMainComments(PageUpdate& update) {
    const CommentFields* comments = update.edit.comments;
    for (uint32_t index = 0; comments != nullptr && index < kMainCommentCount; ++index) {
        const CommentPair* pair = comments->MainComment(index);
        if (pair == nullptr) {
            continue;
        }
        const EntrySource source{kMainCommentTags[index], kTypeAscii, pair->length, pair->data};
        if (const int32_t result = AddValue(update.cursor, update.page, source); result != kResultSuccess) {
            return result;
        }
        update.changed = true;
    }
    return kResultSuccess;
}

// Tags that hold the structure of an Exif block, which the block keeps.
bool StructuralExifTag(uint16_t tag) {
    return tag == kTagExifDirectory || tag == kTagGpsDirectory || tag == kTagInteropDirectory ||
           tag == kTagThumbnailOffset;
}

int32_t ApplyTagList(PageUpdate& update) {
    const TagNode* list = update.edit.tagList;
    ChainLoopGuard<const TagNode*> guard(list);
    for (const TagNode* node = list; node != nullptr;) {
        uint32_t size = 0;
        if (!NodeValueSize(*node, &size)) {
            return kResultMissingArgument;
        }
        if (!update.edit.exifBlock || !StructuralExifTag(node->tag)) {
            const EntrySource source{node->tag, node->type, node->count, node->data};
            if (const int32_t result = AddValue(update.cursor, update.page, source); result != kResultSuccess) {
                return result;
            }
            update.changed = true;
        }
        node = node->next;
        if (guard.Revisits(node)) {
            break;
        }
    }
    return kResultSuccess;
}

int32_t CarryIntoMain(PageUpdate& update) {
    const int32_t before = update.page.count;
    const int32_t result = CarryIntoRaw(update.cursor, update.page, update.carry, CarriedToMainDirectory);
    update.changed = update.changed || update.page.count != before;
    return result;
}

int32_t MergeIptc(PageUpdate& update) {
    if (!HasIptc(update.edit)) {
        return kResultSuccess;
    }
    update.changed = true;
    RawDirectory& page = update.page;
    return update.edit.comments->MergeIptcRaw(update.cursor, page.entries, &page.count, page.capacity);
}

// The directory goes to the end of the file and the link to it is written
// last. A directory given by offset is looked for in the chain first: one
// that is not in it cannot be relinked.
int32_t WriteMainDirectory(PageUpdate& update) {
    TiffCursor* cursor = update.cursor;
    uint32_t link = cursor->linkPosition;
    if (link == 0) {
        if (const int32_t result = FindLinkTo(cursor, cursor->ifdOffset, &link); result != kResultSuccess) {
            return result;
        }
    }
    uint32_t offset = cursor->ifdOffset;
    return WriteRawDirectory(cursor, update.page.entries, update.page.count, true, &offset, update.page.next, link);
}

int32_t ApplyUpdate(PageUpdate& update) {
    int32_t result = UpdateExif(update);
    if (result == kResultSuccess) {
        result = UpdateGps(update);
    }
    if (result == kResultSuccess) {
        result = MergeIptc(update);
    }
    if (result == kResultSuccess) {
        result = AddMainComments(update);
    }
    if (result == kResultSuccess) {
        result = CarryIntoMain(update);
    }
    if (result == kResultSuccess) {
        result = ApplyTagList(update);
    }
    return result == kResultSuccess && update.changed ? WriteMainDirectory(update) : result;
}

}  // namespace

int32_t UpdateMainDirectory(TiffCursor* cursor, const DirectoryEdit& edit, bool* changed) {
    *changed = false;
    PageUpdate update{cursor, edit, nullptr, {}, false};
    if (const int32_t result = FindExifInMarkerList(edit.markerList, &update.carry); result != kResultSuccess) {
        return result;
    }
    const uint32_t additions = CountAdditions(update);
    int32_t result = kResultSuccess;
    if (additions > kLargestDirectory) {
        result = kResultMissingArgument;
    } else if (additions > 0 || SetsDimensions(edit)) {
        // The entries are read just behind the count where the cursor stands.
        result = ReadRaw(cursor, 0, additions, &update.page);
        if (result == kResultSuccess) {
            result = ApplyUpdate(update);
        }
    }
    FreeDirectory(update.carry);
    *changed = update.changed;
    return result;
}

}  // namespace vorn
