/*
 * Converts TIFF directories between their file form and in-memory trees, and edits, measures,
 * copies and writes those trees. In a tree an entry holds an inline word, a value block or a child
 * directory; ClassifyEntry tells which, and reading, writing, sizing and releasing rely on the
 * same answer. A second group of functions handles flat arrays of raw entries whose values need
 * not be loaded. The tree writers sort entries by tag and place a value or child before the record
 * that points at it, and link a new directory into a chain last.
 */
#include "metadata/tiff_directory.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "vornflt/result_codes.h"

namespace vorn {

namespace {

// Bytes converted at once when a value block goes to a file of the other
// byte order; a multiple of every element size.
constexpr uint32_t kConvertChunk = 512;
// Entries read at once from a directory.
constexpr uint32_t kEntriesPerRead = 32;
// Values up to this size live in the entry itself.
constexpr uint32_t kInlineLimit = 4;

// Copies byte by byte because the source need not be aligned; the result is still in the file's
// order until FileShort converts it.
uint16_t Load16(const uint8_t* bytes) {
    uint16_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

uint32_t Load32(const uint8_t* bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void Store16(uint8_t* bytes, uint16_t value) { std::memcpy(bytes, &value, sizeof value); }
void Store32(uint8_t* bytes, uint32_t value) { std::memcpy(bytes, &value, sizeof value); }

bool ShortType(uint16_t type) { return type == kTypeShort || type == kTypeSShort; }

// One-byte elements have no byte order, so up to four of them in a value field are copied as they
// stand.
bool ByteType(uint16_t type) {
    return type == kTypeByte || type == kTypeAscii || type == kTypeSByte || type == kTypeUndefined;
}

// Goes by the tag alone, whatever the type and count say. Counting, copying and freeing use it to
// decide that an entry's value is a child directory pointer.
bool SubDirectoryTag(uint16_t tag) {
    return tag == kTagExifDirectory || tag == kTagGpsDirectory || tag == kTagInteropDirectory;
}

// The product is formed in 64 bits and clamped: 0x20000000 elements of 8 bytes make 2^32, which
// would wrap to 0 in 32 bits and pass for an inline value.
uint32_t SaturatedSize(uint16_t type, uint32_t count) {
    const uint64_t size = uint64_t{count} * ElementSize(type);
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

// The entry's 4-byte value field as host-order bits, by the type and count.
uint32_t DecodeValueField(const TiffCursor* cursor, uint16_t type, uint32_t count, const uint8_t* field) {
    if (!FileOrderSwapped(cursor)) {
        return Load32(field);
    }
    // A single short fills only the first two bytes of the field. The big-endian bytes 00 03 00 00
    // must give 3 on a little-endian host; swapping all four would give 0x00030000.
    if (ShortType(type) && count == 1) {
        const uint16_t value = FileShort(cursor, Load16(field));
        // A signed short is widened with its sign, so 0xFFFF becomes 0xFFFFFFFF.
        return type == kTypeSShort ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value))) : value;
    }
    // Two shorts are converted one by one, the first going to the low half: big-endian 00 01 00 02
    // gives 0x00020001.
    if (ShortType(type) && (count == 0 || count == 2)) {
        return uint32_t{FileShort(cursor, Load16(field))} | uint32_t{FileShort(cursor, Load16(field + 2))} << 16;
    }
    if (ByteType(type) && count < 5) {
        return Load32(field);
    }
    // What remains is a single 4-byte number or an offset. Three shorts, for example, take 6
    // bytes, so their field is an offset and is swapped whole.
    return FileLong(cursor, Load32(field));
}

// The reverse of DecodeValueField; both must split the cases alike, or a value that is read and
// written back would change. The count passed in picks the case, and it can differ from the one in
// the entry.
void EncodeValueField(const TiffCursor* cursor, uint16_t type, uint32_t count, uint32_t word, uint8_t* field) {
    if (!FileOrderSwapped(cursor) || (ByteType(type) && count < 5)) {
        Store32(field, word);
    } else if (ShortType(type) && count == 1) {
        Store16(field, FileShort(cursor, static_cast<uint16_t>(word)));
        // The record buffer is not initialised by its owner, so the unused half of the field is
        // cleared here.
        Store16(field + 2, 0);
    } else if (ShortType(type) && (count == 0 || count == 2)) {
        Store16(field, FileShort(cursor, static_cast<uint16_t>(word)));
        Store16(field + 2, FileShort(cursor, static_cast<uint16_t>(word >> 16)));
    } else {
        Store32(field, FileLong(cursor, word));
    }
}

void DecodeEntry(const TiffCursor* cursor, const uint8_t* raw, DirectoryEntry* entry) {
    entry->tag = FileShort(cursor, Load16(raw));
    entry->type = FileShort(cursor, Load16(raw + 2));
    entry->count = FileLong(cursor, Load32(raw + 4));
    // Comes last because the layout of the field depends on the type and count decoded just
    // before.
    entry->value = DecodeValueField(cursor, entry->type, entry->count, raw + 8);
}

// The file form of an entry whose value field is to hold word; count is
// given apart because a thumbnail's is written as 1.
void EncodeEntry(const TiffCursor* cursor, const DirectoryEntry& entry, uint32_t count, uint32_t word, uint8_t* raw) {
    Store16(raw, FileShort(cursor, entry.tag));
    Store16(raw + 2, FileShort(cursor, entry.type));
    Store32(raw + 4, FileLong(cursor, count));
    // Takes the count being written rather than entry.count, so the field's form agrees with the
    // count next to it in the file.
    EncodeValueField(cursor, entry.type, count, word, raw + 8);
}

// Converts a value block between the two byte orders in place.
void SwapBlock(uint16_t type, uint8_t* data, uint32_t size) {
    uint32_t unit = ElementSize(type);
    // A rational is two 4-byte numbers. Reversing all 8 bytes at once would also exchange
    // numerator and denominator.
    if (type == kTypeRational || type == kTypeSRational) {
        unit = 4;
    }
    // Also stops types of unknown size: their unit is 0, and the loop below would not advance.
    if (unit < 2) {
        return;
    }
    // Only whole elements are converted; leftover bytes at the end stay as they are.
    for (uint32_t at = 0; at + unit <= size; at += unit) {
        std::reverse(data + at, data + at + unit);
    }
}

int32_t WritePad(TiffCursor* cursor) {
    const uint8_t pad = 0;
    return WriteBytes(cursor, &pad, sizeof pad) != 0 ? kResultSuccess : kResultWriteFailed;
}

// Writes size bytes of a value in the file's byte order (thumbnail bytes
// are never converted) without touching the caller's block.
int32_t WriteValueBytes(TiffCursor* cursor, uint16_t type, const void* data, uint32_t size, bool convert) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (!convert || !FileOrderSwapped(cursor)) {
        return WriteBytes(cursor, bytes, size) != 0 ? kResultSuccess : kResultWriteFailed;
    }
    uint8_t chunk[kConvertChunk];
    for (uint32_t done = 0; done < size;) {
        // A 1300-byte value goes out in parts of 512, 512 and 276 bytes. No element straddles two
        // parts, which matters because SwapBlock would leave a cut element unconverted.
        const uint32_t part = std::min(kConvertChunk, size - done);
        std::memcpy(chunk, bytes + done, part);
        SwapBlock(type, chunk, part);
        if (WriteBytes(cursor, chunk, part) == 0) {
            return kResultWriteFailed;
        }
        done += part;
    }
    return kResultSuccess;
}

// Seeks to the end of the file, adding one pad byte when it is odd; *end
// receives the even position.
int32_t SeekToEvenEnd(TiffCursor* cursor, uint32_t* end) {
    if (SeekToEnd(cursor, end) != kResultSuccess) {
        return kResultSeekFailed;
    }
    // TIFF expects offsets on even positions: a file of 101 bytes gets one zero byte and *end
    // becomes 102.
    if ((*end & 1) == 0) {
        return kResultSuccess;
    }
    if (WritePad(cursor) != kResultSuccess) {
        return kResultWriteFailed;
    }
    ++*end;
    return kResultSuccess;
}

// TIFF wants the entries in ascending tag order. The array is rearranged in place, so a pointer or
// index into it may denote another entry afterwards, and entries with equal tags may change
// places.
void SortEntries(DirectoryEntry* entries, int32_t count) {
    std::sort(entries, entries + count,
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.tag < b.tag; });
}

// Releases what one entry owns, by its class.
void ReleaseEntryValue(DirectoryEntry& entry) {
    // Switching on the class decides whether value is a pointer at all; freeing an inline word or
    // a file offset would corrupt the heap.
    uint32_t size = 0;
    switch (ClassifyEntry(&entry, &size)) {
        case EntryClass::SubDirectory:
            FreeDirectory(EntryBlock<TiffDirectory>(entry));
            break;
        case EntryClass::Thumbnail:
            // A thumbnail that was not loaded still holds its file offset, which is not memory to
            // free.
            if (ThumbnailLoaded(entry) && entry.value != 0) {
                KernelFree(EntryBlock<void>(entry));
            }
            break;
        case EntryClass::External:
            if (entry.value != 0) {
                KernelFree(EntryBlock<void>(entry));
            }
            break;
        case EntryClass::Inline:
            break;
    }
    // Clearing the value makes a second release of the same entry free nothing.
    entry.value = 0;
}

// The first value of an inline entry, or 0 when the value is not inline.
uint32_t FirstInlineValue(const DirectoryEntry& entry) {
    // A result of 0 can mean an inline zero as well as a value stored elsewhere; LoadThumbnail
    // treats both as no length.
    uint32_t size = 0;
    if (ClassifyEntry(&entry, &size) != EntryClass::Inline) {
        return 0;
    }
    const uint32_t word = EntryWord(entry);
    // A word can hold several small values: two shorts in 0x00070005 yield 5.
    if (ShortType(entry.type)) {
        return word & 0xFFFF;
    }
    return ByteType(entry.type) ? word & 0xFF : word;
}

// The 64-bit sum matters: offset 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits and seem to
// lie inside the file.
bool Within(uint32_t offset, uint64_t size, uint32_t fileSize) { return uint64_t{offset} + size <= fileSize; }

// The next-directory field at position, where the cursor stands behind the
// directory's entries. A directory that ends with the file, without room
// for the field, ends the chain; a field inside the file that cannot be
// read is a failed read, never the end of the chain, or an edit would cut
// off the directories behind it.
int32_t ReadNextLink(TiffCursor* cursor, uint32_t position, uint32_t fileSize, uint32_t* next) {
    *next = 0;
    // Not a failure: *next stays 0 and the directory counts as the last one.
    if (!Within(position, 4, fileSize)) {
        return kResultSuccess;
    }
    if (ReadLong(cursor, next) == 0) {
        *next = 0;
        return kResultReadFailed;
    }
    return kResultSuccess;
}

// Reading --------------------------------------------------------------------

// Directories one read may take in all: a tree whose sub-directories point
// back at each other would otherwise be read again for every path through
// it, exponentially in its depth.
constexpr int32_t kDirectoriesPerRead = 64;

// Shared by one whole recursive read, so the directory budget and the memory flag hold across all
// branches of the tree.
struct ReadState {
    TiffCursor* cursor;
    uint32_t fileSize;
    // Tells a lack of memory from damaged data, since both come back as a null directory. Damage
    // in a sub-directory costs only that entry; a lack of memory fails the whole read.
    bool noMemory;
    int32_t directoriesLeft = kDirectoriesPerRead;
};

// Declared ahead because LoadEntryValue and ReadDirectoryAt call each other.
TiffDirectory* ReadDirectoryAt(ReadState& state, uint32_t offset, int32_t depth);

// Reads the count, every entry (converted) and the next field.
TiffDirectory* ReadDirectoryHead(ReadState& state, uint32_t offset) {
    TiffCursor* cursor = state.cursor;
    uint16_t count = 0;
    if (SeekTo(cursor, offset) != kResultSuccess || ReadShort(cursor, &count) == 0) {
        return nullptr;
    }
    // The whole entry table must lie inside the file before memory is taken for it: 100 entries
    // need 2 + 1200 bytes from offset on.
    if (!ValidDirectoryHead(offset, count) || !Within(offset, 2 + uint64_t{kEntrySize} * count, state.fileSize)) {
        return nullptr;
    }
    TiffDirectory* dir = AllocateDirectory(count);
    if (dir == nullptr) {
        state.noMemory = true;
        return nullptr;
    }
    uint8_t raw[kEntrySize * kEntriesPerRead];
    // The table is read in groups to keep the buffer small: 70 entries come in as 32, 32 and 6.
    for (uint32_t first = 0; first < count; first += kEntriesPerRead) {
        const uint32_t number = std::min<uint32_t>(kEntriesPerRead, count - first);
        if (ReadBytes(cursor, raw, kEntrySize * number) == 0) {
            // Freed plainly, not with FreeDirectory: the entries still hold file offsets, which
            // FreeDirectory would release as if they were blocks.
            KernelFree(dir);
            return nullptr;
        }
        for (uint32_t i = 0; i < number; ++i) {
            DecodeEntry(cursor, raw + kEntrySize * i, &dir->entries()[first + i]);
        }
    }
    // No seek is needed, since the last entry read ended exactly at the next field.
    if (ReadNextLink(cursor, NextFieldPosition(offset, count), state.fileSize, &dir->next) != kResultSuccess) {
        KernelFree(dir);
        return nullptr;
    }
    dir->count = count;
    return dir;
}

bool LoadBlock(ReadState& state, uint32_t offset, uint32_t size, void** block) {
    // Checking against the file size first also keeps a false length from asking for more memory
    // than the file has bytes.
    if (!Within(offset, size, state.fileSize)) {
        return false;
    }
    *block = KernelAlloc(size);
    if (*block == nullptr) {
        state.noMemory = true;
        return false;
    }
    if (SeekTo(state.cursor, offset) != kResultSuccess || ReadBytes(state.cursor, *block, size) == 0) {
        // On failure the block is released and *block is null; on success it belongs to the
        // caller.
        KernelFree(*block);
        *block = nullptr;
        return false;
    }
    return true;
}

// Replaces an entry's offset by what it points at. False when the whole
// directory fails; *keep is false when only the entry is dropped.
bool LoadEntryValue(ReadState& state, DirectoryEntry& entry, int32_t depth, bool* keep) {
    *keep = true;
    uint32_t size = 0;
    switch (ClassifyEntry(&entry, &size)) {
        case EntryClass::SubDirectory: {
            // Until here the entry's word is the child's offset in the file; the child's pointer
            // then takes its place.
            TiffDirectory* child = ReadDirectoryAt(state, EntryWord(entry), depth + 1);
            *keep = child != nullptr;
            SetEntryBlock(entry, child);
            // An unreadable child only drops this entry, through *keep. The parent fails only when
            // memory ran out.
            return !state.noMemory;
        }
        case EntryClass::Thumbnail:
            // Not loaded until its length is known; count 1 marks that.
            entry.count = 1;
            return true;
        case EntryClass::External: {
            void* block = nullptr;
            if (!LoadBlock(state, EntryWord(entry), size, &block)) {
                // Unlike an unreadable sub-directory, a value that cannot be loaded fails the
                // whole directory.
                return false;
            }
            // Loaded blocks are kept in host order, and WriteEntryValue converts them back on the
            // way out.
            if (FileOrderSwapped(state.cursor)) {
                SwapBlock(entry.type, static_cast<uint8_t*>(block), size);
            }
            SetEntryBlock(entry, block);
            return true;
        }
        case EntryClass::Inline:
            return true;
    }
    return true;
}

// Has to run after all entries are loaded, because the offset and the length are separate entries
// that depend on each other.
bool LoadThumbnail(ReadState& state, TiffDirectory* dir) {
    DirectoryEntry* thumbnail = FindEntry(dir, kTagThumbnailOffset);
    const DirectoryEntry* length = FindEntry(dir, kTagThumbnailLength);
    // Without a usable length the thumbnail stays an offset and the read still succeeds. Lengths
    // below 2 are left out too, because a count of 1 is the mark of an unloaded thumbnail.
    if (thumbnail == nullptr || length == nullptr || FirstInlineValue(*length) < 2) {
        return true;
    }
    void* block = nullptr;
    if (!LoadBlock(state, EntryWord(*thumbnail), FirstInlineValue(*length), &block)) {
        return false;
    }
    // From here on count is the length in bytes of the loaded block, which WriteEntryValue and
    // MeasureAt use as its size.
    thumbnail->count = FirstInlineValue(*length);
    SetEntryBlock(*thumbnail, block);
    return true;
}

TiffDirectory* ReadDirectoryAt(ReadState& state, uint32_t offset, int32_t depth) {
    // The depth limit ends a directory that contains itself; the budget limits the total when many
    // entries point at the same few directories.
    if (depth > kMaxDirectoryDepth || state.directoriesLeft <= 0) {
        return nullptr;
    }
    --state.directoriesLeft;
    TiffDirectory* dir = ReadDirectoryHead(state, offset);
    if (dir == nullptr) {
        return nullptr;
    }
    // The original number is kept apart because entries are compacted in place. kept is at most i,
    // so an entry is not overwritten before it has been read.
    const int32_t read = dir->count;
    int32_t kept = 0;
    for (int32_t i = 0; i < read; ++i) {
        DirectoryEntry entry = dir->entries()[i];
        bool keep = true;
        const bool loaded = LoadEntryValue(state, entry, depth, &keep);
        if (!loaded) {
            // Only the first kept entries own anything. The count is cut back before
            // FreeDirectory, or it would take the offsets of the entries not yet loaded for
            // pointers.
            dir->count = kept;
            FreeDirectory(dir);
            return nullptr;
        }
        if (keep) {
            dir->entries()[kept++] = entry;
        }
    }
    // Set before LoadThumbnail, whose searches go by count and would otherwise meet stale entries
    // behind the kept ones.
    dir->count = kept;
    if (!LoadThumbnail(state, dir)) {
        FreeDirectory(dir);
        return nullptr;
    }
    return dir;
}

// Writing --------------------------------------------------------------------

// Writes one entry at position, its value field holding word (an inline
// value or the offset its value or child directory got).
int32_t WriteEntryRecord(TiffCursor* cursor, uint32_t position, const DirectoryEntry& entry, uint32_t count,
                         uint32_t word) {
    uint8_t raw[kEntrySize];
    EncodeEntry(cursor, entry, count, word, raw);
    // Each record seeks for itself, because writing the values and children in between moves the
    // file position.
    if (SeekTo(cursor, position) != kResultSuccess) {
        return kResultSeekFailed;
    }
    return WriteBytes(cursor, raw, sizeof raw) != 0 ? kResultSuccess : kResultWriteFailed;
}

int32_t WriteShortAt(TiffCursor* cursor, uint32_t position, uint16_t value) {
    if (SeekTo(cursor, position) != kResultSuccess) {
        return kResultSeekFailed;
    }
    return WriteShort(cursor, value) != 0 ? kResultSuccess : kResultWriteFailed;
}

int32_t WriteLongAt(TiffCursor* cursor, uint32_t position, uint32_t value) {
    if (SeekTo(cursor, position) != kResultSuccess) {
        return kResultSeekFailed;
    }
    return WriteLong(cursor, value) != 0 ? kResultSuccess : kResultWriteFailed;
}

// True for an entry whose value a writer puts outside the directory.
bool HasOutsideValue(const DirectoryEntry& entry) {
    uint32_t size = 0;
    const EntryClass kind = ClassifyEntry(&entry, &size);
    // Sub-directories are left out since their callers write them as directories. An unloaded
    // thumbnail has no bytes to write, so its old offset word goes into the record unchanged.
    return kind == EntryClass::External || (kind == EntryClass::Thumbnail && ThumbnailLoaded(entry));
}

// In memory a loaded thumbnail's count is its byte length, but in the file the entry is one offset
// and the length has its own tag.
uint32_t CountWritten(const DirectoryEntry& entry) {
    return entry.tag == kTagThumbnailOffset ? 1 : entry.count;
}

// Declared ahead because WriteEntryHere calls it for child directories while it calls
// WriteEntryHere for each entry.
int32_t WriteTreeHere(TiffCursor* cursor, DirectoryEntry* entries, int32_t count, uint32_t position,
                      uint32_t* dataEnd, int32_t depth);

// Writes one entry of a directory laid out with its data right behind it.
int32_t WriteEntryHere(TiffCursor* cursor, const DirectoryEntry& entry, uint32_t entryPosition, uint32_t* data,
                       int32_t depth) {
    uint32_t size = 0;
    uint32_t word = EntryWord(entry);
    if (ClassifyEntry(&entry, &size) == EntryClass::SubDirectory) {
        TiffDirectory* child = EntryBlock<TiffDirectory>(entry);
        // Taken before the call, because WriteTreeHere moves *data past the child and everything
        // below it.
        word = *data;
        const int32_t result = child == nullptr
                                   ? kResultBadStream
                                   : WriteTreeHere(cursor, child->entries(), child->count, *data, data, depth + 1);
        if (result != kResultSuccess) {
            return result;
        }
    } else if (HasOutsideValue(entry)) {
        // The offset is noted first, as WriteEntryValue advances *data by the value's even size.
        word = *data;
        const int32_t result = WriteEntryValue(cursor, &entry, data);
        if (result != kResultSuccess) {
            return result;
        }
    }
    // Written last, when the offset it carries is known and what it points at is already in the
    // file.
    return WriteEntryRecord(cursor, entryPosition, entry, CountWritten(entry), word);
}

int32_t WriteTreeHere(TiffCursor* cursor, DirectoryEntry* entries, int32_t count, uint32_t position,
                      uint32_t* dataEnd, int32_t depth) {
    if (depth > kMaxDirectoryDepth || count < 0) {
        return kResultBadStream;
    }
    // Sorting must come before writing, since an entry's index decides which slot its record goes
    // to.
    SortEntries(entries, count);
    // Data starts right behind the next field: a directory at 100 with 2 entries has its first
    // value or child at 100 + 2 + 24 + 4 = 130.
    uint32_t data = NextFieldPosition(position, static_cast<uint32_t>(count)) + 4;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t result = WriteEntryHere(cursor, entries[i], position + 2 + kEntrySize * i, &data, depth);
        if (result != kResultSuccess) {
            return result;
        }
    }
    // The count and a zero next field complete the directory; each function seeks to its own
    // place, so it does not matter where the entries left off.
    int32_t result = WriteShortAt(cursor, position, static_cast<uint16_t>(count));
    if (result == kResultSuccess) {
        result = WriteLongAt(cursor, NextFieldPosition(position, static_cast<uint32_t>(count)), 0);
    }
    *dataEnd = data;
    return result;
}

// Declared ahead for the recursion through WriteEntryInTree.
uint32_t WriteTreeAt(TiffCursor* cursor, TiffDirectory* dir, uint32_t offset, uint32_t* dataPosition,
                     uint32_t* nextFieldPosition, int32_t depth);

// One entry of a tree laid out as an Exif block: children behind the
// directory blocks written so far (*blocksEnd), values in the data area.
bool WriteEntryInTree(TiffCursor* cursor, const DirectoryEntry& entry, uint32_t entryPosition, uint32_t* blocksEnd,
                      uint32_t* dataPosition, int32_t depth) {
    uint32_t size = 0;
    uint32_t word = EntryWord(entry);
    if (ClassifyEntry(&entry, &size) == EntryClass::SubDirectory) {
        TiffDirectory* child = EntryBlock<TiffDirectory>(entry);
        word = *blocksEnd;
        // A child without a directory and a child that could not be written both give 0 and fail
        // the tree. A written directory, even an empty one, takes at least 6 bytes.
        const uint32_t taken =
            child == nullptr ? 0 : WriteTreeAt(cursor, child, *blocksEnd, dataPosition, nullptr, depth + 1);
        if (taken == 0) {
            return false;
        }
        *blocksEnd += taken;
    } else if (HasOutsideValue(entry)) {
        word = *dataPosition;
        if (WriteEntryValue(cursor, &entry, dataPosition) != kResultSuccess) {
            return false;
        }
    }
    return WriteEntryRecord(cursor, entryPosition, entry, CountWritten(entry), word) == kResultSuccess;
}

// Keeps two areas growing side by side: directory blocks from offset on, and values from
// *dataPosition on. The result is the size of the blocks alone, children included, which the
// parent adds to find the place for its next child.
uint32_t WriteTreeAt(TiffCursor* cursor, TiffDirectory* dir, uint32_t offset, uint32_t* dataPosition,
                     uint32_t* nextFieldPosition, int32_t depth) {
    if (depth > kMaxDirectoryDepth || dir->count < 0) {
        return 0;
    }
    const uint32_t count = static_cast<uint32_t>(dir->count);
    SortEntries(dir->entries(), dir->count);
    const uint32_t nextField = NextFieldPosition(offset, count);
    // The first child goes directly behind this directory's next field; later children follow the
    // blocks of the earlier ones.
    uint32_t blocksEnd = nextField + 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (!WriteEntryInTree(cursor, dir->entries()[i], offset + 2 + kEntrySize * i, &blocksEnd, dataPosition,
                              depth)) {
            return 0;
        }
    }
    if (WriteShortAt(cursor, offset, static_cast<uint16_t>(count)) != kResultSuccess ||
        WriteLongAt(cursor, nextField, 0) != kResultSuccess) {
        return 0;
    }
    // Reported so that a following directory can be linked in later; children pass null, as theirs
    // stays 0.
    if (nextFieldPosition != nullptr) {
        *nextFieldPosition = nextField;
    }
    return blocksEnd - offset;
}

// Rounds up to an even number: 7 gives 8, and 8 stays 8.
uint32_t EvenUp(uint32_t value) { return value + (value & 1); }

// Where the data of a tree placed at offset begins.
uint32_t DataAreaOf(const TiffDirectory* dir, uint32_t offset) {
    // Each directory needs 2 bytes of count and 4 of next field, each entry 12. A directory of 5
    // entries with a child of 3 takes 6 * 2 + 12 * 8 = 108 bytes, so at offset 8 its data begins
    // at 116. This must equal what WriteTreeAt uses, or values would overwrite directory blocks.
    const uint32_t blocks = 6 * static_cast<uint32_t>(CountDirectories(dir)) +
                            kEntrySize * static_cast<uint32_t>(CountEntries(dir));
    return EvenUp(offset + blocks);
}

bool SerialiseInto(TiffCursor* cursor, TiffDirectory* dir) {
    // The little-endian header agrees with the 'I' that ResetCursor set; every value written
    // afterwards is converted to that order.
    static const uint8_t kHeader[kTiffHeaderSize] = {'I', 'I', kTiffVersion, 0, kTiffHeaderSize, 0, 0, 0};
    if (WriteBytes(cursor, kHeader, sizeof kHeader) == 0) {
        return false;
    }
    uint32_t data = DataAreaOf(dir, kTiffHeaderSize);
    uint32_t nextField = 0;
    // No link position is given because the header already names offset 8. data comes back as the
    // end of the values, and nextField as the place to link a second directory.
    if (WriteDirectoryTreeAt(cursor, dir, kTiffHeaderSize, &data, &nextField, 0) == 0) {
        return false;
    }
    if (dir->second == nullptr) {
        return true;
    }
    // The second directory starts behind the first one's values, not behind its blocks, which end
    // earlier or at the same place.
    const uint32_t secondOffset = EvenUp(data);
    uint32_t secondData = DataAreaOf(dir->second, secondOffset);
    // Passing nextField as the link position makes the first directory point at the second, once
    // the second is written.
    return WriteDirectoryTreeAt(cursor, dir->second, secondOffset, &secondData, nullptr, nextField) != 0;
}

// Tags that IsUserTag turns down whatever the entry holds. The list is searched from end to end,
// so nothing depends on its order.
constexpr uint16_t kUserTagExclusions[] = {254, 255, 256, 257, 258, 259, 262, 266, 269, 270, 271,
                                           272, 273, 274, 277, 278, 279, 282, 283, 284, 285, 292,
                                           293, 296, 305, 306, 315, 316, 317, 320, 322, 323, 324,
                                           325, 338, 529, 530, 531, 532, 33432, 33723, 34665, 34853};

int32_t SwapPair(TiffDirectory* dir, uint16_t first, uint16_t second) {
    DirectoryEntry* a = FindEntry(dir, first);
    DirectoryEntry* b = FindEntry(dir, second);
    // A pair with only one or neither tag present is left as it is and counts as success.
    return a == nullptr || b == nullptr ? 1 : SwapEntryValues(a, b);
}

int32_t SwapDimensionsAt(TiffDirectory* dir, int32_t depth) {
    if (dir == nullptr || depth > kMaxDirectoryDepth) {
        return 0;
    }
    static const uint16_t kPairs[][2] = {{kTagImageWidth, kTagImageLength},
                                         {kTagXResolution, kTagYResolution},
                                         {kTagPixelXDimension, kTagPixelYDimension},
                                         {kTagFocalPlaneXResolution, kTagFocalPlaneYResolution}};
    for (const auto& pair : kPairs) {
        // Stops at the first pair that cannot be swapped; the pairs and children already done are
        // not put back.
        if (SwapPair(dir, pair[0], pair[1]) == 0) {
            return 0;
        }
    }
    for (int32_t i = 0; i < dir->count; ++i) {
        const DirectoryEntry& entry = dir->entries()[i];
        // A sub-directory entry without a loaded child makes the call fail, because a null
        // directory answers 0.
        if (SubDirectoryTag(entry.tag) && SwapDimensionsAt(EntryBlock<TiffDirectory>(entry), depth + 1) == 0) {
            return 0;
        }
    }
    return 1;
}

int32_t CountEntriesAt(const TiffDirectory* dir, int32_t depth) {
    if (dir == nullptr || depth > kMaxDirectoryDepth) {
        return 0;
    }
    // Entries that point at sub-directories count themselves, too: 5 entries, one of them leading
    // to a child of 3, give 8.
    int32_t total = dir->count;
    for (int32_t i = 0; i < dir->count; ++i) {
        const DirectoryEntry& entry = dir->entries()[i];
        if (SubDirectoryTag(entry.tag)) {
            total += CountEntriesAt(EntryBlock<const TiffDirectory>(entry), depth + 1);
        }
    }
    return total;
}

// Uses the same depth limit and tag test as CountEntriesAt, so DataAreaOf can combine both counts
// for one tree.
int32_t CountDirectoriesAt(const TiffDirectory* dir, int32_t depth) {
    if (dir == nullptr || depth > kMaxDirectoryDepth) {
        return 0;
    }
    int32_t total = 1;
    for (int32_t i = 0; i < dir->count; ++i) {
        const DirectoryEntry& entry = dir->entries()[i];
        if (SubDirectoryTag(entry.tag)) {
            total += CountDirectoriesAt(EntryBlock<const TiffDirectory>(entry), depth + 1);
        }
    }
    return total;
}

uint32_t MeasureAt(const TiffDirectory* dir, bool withData, int32_t depth) {
    if (dir == nullptr || depth > kMaxDirectoryDepth) {
        return 0;
    }
    // Without data this is the result: the directory's own block, children not included.
    uint32_t total = kEntrySize * static_cast<uint32_t>(dir->count) + 6;
    // With data, outside values are added at their padded size: 2 entries, one holding a 5-byte
    // value, give 24 + 6 + 6 = 36.
    for (int32_t i = 0; withData && i < dir->count; ++i) {
        const DirectoryEntry& entry = dir->entries()[i];
        uint32_t size = 0;
        switch (ClassifyEntry(&entry, &size)) {
            case EntryClass::External:
                total += EvenUp(size);
                break;
            case EntryClass::SubDirectory:
                total += MeasureAt(EntryBlock<const TiffDirectory>(entry), true, depth + 1);
                break;
            case EntryClass::Thumbnail:
                // An unloaded thumbnail adds nothing, as no bytes would be written for it.
                total += ThumbnailLoaded(entry) ? EvenUp(entry.count) : 0;
                break;
            case EntryClass::Inline:
                break;
        }
    }
    return total;
}

int32_t CopyTreeAt(TiffDirectory** copy, const TiffDirectory* dir, int32_t depth) {
    *copy = nullptr;
    if (dir == nullptr) {
        return 1;
    }
    // A tree beyond the depth limit is reported like a lack of memory, since both leave made null.
    TiffDirectory* made = depth > kMaxDirectoryDepth ? nullptr : AllocateDirectory(dir->count);
    if (made == nullptr) {
        return kResultNoMemory;
    }
    made->next = dir->next;
    // Shared with the original, not copied.
    made->second = dir->second;
    // Starts at 0 and grows with each finished entry, so that a release after a failure meets only
    // copied children and not those of the original.
    made->count = 0;
    for (int32_t i = 0; i < dir->count; ++i) {
        DirectoryEntry entry = dir->entries()[i];
        if (SubDirectoryTag(entry.tag)) {
            TiffDirectory* child = nullptr;
            if (CopyTreeAt(&child, EntryBlock<const TiffDirectory>(entry), depth + 1) != 1) {
                FreeDirectoryStructure(made);
                return kResultNoMemory;
            }
            SetEntryBlock(entry, child);
        }
        // Value blocks are shared with the original, because only directories are duplicated. Such
        // a copy therefore has to be released with FreeDirectoryStructure; FreeDirectory would
        // free the original's values.
        made->entries()[made->count++] = entry;
    }
    *copy = made;
    return 1;
}

// Frees the directory blocks of a tree but not the values its entries point at, nor the directory
// in second.
void FreeStructureAt(TiffDirectory* dir, int32_t depth) {
    if (dir == nullptr) {
        return;
    }
    for (int32_t i = 0; i < dir->count && depth <= kMaxDirectoryDepth; ++i) {
        const DirectoryEntry& entry = dir->entries()[i];
        if (SubDirectoryTag(entry.tag)) {
            FreeStructureAt(EntryBlock<TiffDirectory>(entry), depth + 1);
        }
    }
    KernelFree(dir);
}

// The inline form of a value of at most four bytes given in host order.
uint32_t InlineWord(const void* data, uint32_t size) {
    // Starting from 0 gives the bytes beyond size a fixed value, and makes null data an inline
    // zero. size must not exceed 4.
    uint32_t word = 0;
    if (data != nullptr) {
        std::memcpy(&word, data, size);
    }
    return word;
}

}  // namespace

// Model ----------------------------------------------------------------------

uint32_t ElementSize(uint16_t type) {
    // Indexed by the type number. Numbers beyond the table give 0, so an entry of unknown type has
    // size 0 and is classified as inline.
    static const uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < sizeof kSizes ? kSizes[type] : 0;
}

EntryClass ClassifyEntry(const DirectoryEntry* entry, uint32_t* size) {
    // The tag tests come before the size test: a sub-directory or thumbnail entry with count 1
    // would otherwise pass for an inline value although it holds a pointer.
    if (SubDirectoryTag(entry->tag)) {
        *size = entry->count;
        return EntryClass::SubDirectory;
    }
    if (entry->tag == kTagThumbnailOffset) {
        *size = entry->count;
        return EntryClass::Thumbnail;
    }
    *size = SaturatedSize(entry->type, entry->count);
    // Four bytes still fit in the entry: two shorts are inline, three are not.
    return *size <= kInlineLimit ? EntryClass::Inline : EntryClass::External;
}

// Header and entries form one block, so a single KernelFree releases both. count is set to the
// full number with all entries zeroed, and a caller that fills fewer has to lower it.
TiffDirectory* AllocateDirectory(int32_t count) {
    if (count < 0) {
        return nullptr;
    }
    const uint64_t size = sizeof(TiffDirectory) + uint64_t{sizeof(DirectoryEntry)} * static_cast<uint32_t>(count);
    if (size > 0x7FFFFFFF) {
        return nullptr;
    }
    auto* dir = static_cast<TiffDirectory*>(KernelAllocClear(static_cast<uint32_t>(size), 1));
    if (dir != nullptr) {
        *dir = TiffDirectory{};
        dir->count = count;
        std::memset(static_cast<void*>(dir->entries()), 0, sizeof(DirectoryEntry) * static_cast<uint32_t>(count));
    }
    return dir;
}

bool TiffBlockReadable(const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr || length < kTiffHeaderSize || bytes[0] != bytes[1] || (bytes[0] != 'I' && bytes[0] != 'M')) {
        return false;
    }
    TiffCursor cursor;
    // The cursor serves only for its byte order in the conversions; no file operation is made on
    // the bad handle.
    ResetCursor(&cursor, kKernelBadHandle);
    cursor.byteOrder = static_cast<char>(bytes[0]);
    const uint16_t version = FileShort(&cursor, Load16(bytes + 2));
    if (version != kTiffVersion && version != kTiffVersionAlternative) {
        return false;
    }
    const uint32_t first = FileLong(&cursor, Load32(bytes + kHeaderLinkPosition));
    // The two count bytes must lie inside the block before they can be read; the passed 1 again
    // limits the head test to the offset.
    if (!ValidDirectoryHead(first, 1) || !Within(first, 2, length)) {
        return false;
    }
    const uint16_t count = FileShort(&cursor, Load16(bytes + first));
    // Confirms that the first directory's entry table fits, but not the next field behind it or
    // the values its entries point at.
    return ValidDirectoryHead(first, count) && Within(first, 2 + uint64_t{kEntrySize} * count, length);
}

// Loads the tree under the cursor's current directory. The file is measured afresh, so data added
// since the cursor was opened lies within the bounds. The cursor's directory fields stay as they
// are, while the file position moves.
TiffDirectory* ReadDirectory(TiffCursor* cursor) {
    ReadState state{cursor, 0, false};
    if (SeekToEnd(cursor, &state.fileSize) != kResultSuccess) {
        return nullptr;
    }
    return ReadDirectoryAt(state, cursor->ifdOffset, 0);
}

TiffDirectory* ReadDirectoryFromBuffer(const uint8_t* bytes, uint32_t length, bool alsoSecond, bool* outOfMemory) {
    if (outOfMemory != nullptr) {
        *outOfMemory = false;
    }
    if (bytes == nullptr || length < kTiffHeaderSize) {
        return nullptr;
    }
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    // The constness can be cast away because the memory file is opened for reading only. A failed
    // open is reported as lack of memory.
    if (KernelMemFileOpen(&memory, &file, kKernelMemFileRead, const_cast<uint8_t*>(bytes), length) != kKernelOk) {
        if (outOfMemory != nullptr) {
            *outOfMemory = true;
        }
        return nullptr;
    }
    TiffCursor cursor;
    ResetCursor(&cursor, file);
    // Any first byte but 'I' is read as big-endian. Neither the second byte nor the version is
    // looked at here; TiffBlockReadable tests those.
    cursor.byteOrder = bytes[0] == 'I' ? 'I' : 'M';
    cursor.fileEnd = length;
    ReadState state{&cursor, length, false};
    TiffDirectory* dir = ReadDirectoryAt(state, FileLong(&cursor, Load32(bytes + kHeaderLinkPosition)), 0);
    if (dir != nullptr && alsoSecond && dir->next != 0) {
        // Draws on the same directory budget as the first tree. If it cannot be read, second is
        // null and the first tree is still returned, so *outOfMemory may be true together with a
        // result.
        dir->second = ReadDirectoryAt(state, dir->next, 0);
    }
    // The tree owns copies of all it loaded, so it does not depend on the memory file or on bytes
    // after this.
    KernelMemFileClose(memory, nullptr, nullptr);
    if (outOfMemory != nullptr) {
        *outOfMemory = state.noMemory;
    }
    return dir;
}

// Releases the values and child directories with the directory. dir->second is not followed, so
// whoever holds it frees it separately.
void FreeDirectory(TiffDirectory* dir) {
    if (dir == nullptr) {
        return;
    }
    for (int32_t i = 0; i < dir->count; ++i) {
        ReleaseEntryValue(dir->entries()[i]);
    }
    KernelFree(dir);
}

void FreeDirectoryStructure(TiffDirectory* dir) { FreeStructureAt(dir, 0); }

int32_t CopyDirectoryTree(TiffDirectory** copy, const TiffDirectory* dir) { return CopyTreeAt(copy, dir, 0); }

// Searches from the front, because a directory need not be sorted, and gives the first of several
// equal tags. The pointer leads into the directory's block, so appending, deleting or sorting can
// make it stale.
DirectoryEntry* FindEntry(TiffDirectory* dir, uint16_t tag) {
    if (dir == nullptr) {
        return nullptr;
    }
    DirectoryEntry* end = dir->entries() + dir->count;
    DirectoryEntry* found = std::find_if(dir->entries(), end, [tag](const DirectoryEntry& e) { return e.tag == tag; });
    return found == end ? nullptr : found;
}

DirectoryEntry* FindExifPointer(TiffDirectory* dir) { return FindEntry(dir, kTagExifDirectory); }

int32_t DeleteEntry(TiffDirectory* dir, uint16_t tag) {
    DirectoryEntry* entry = FindEntry(dir, tag);
    if (entry == nullptr) {
        return 0;
    }
    ReleaseEntryValue(*entry);
    DirectoryEntry* end = dir->entries() + dir->count;
    // Closes the gap by moving the later entries down one place. The block keeps its size; only
    // count shrinks.
    std::copy(entry + 1, end, entry);
    --dir->count;
    return 1;
}

int32_t ReplaceEntry(TiffDirectory* dir, const DirectoryEntry* newEntry) {
    DirectoryEntry* entry = FindEntry(dir, newEntry->tag);
    if (entry == nullptr) {
        return 0;
    }
    // The old value is released before the copy, so newEntry must not be the slot itself. The
    // directory takes over whatever newEntry's value points at.
    ReleaseEntryValue(*entry);
    *entry = *newEntry;
    return 1;
}

int32_t SetEntry(TiffDirectory* dir, uint16_t tag, uint16_t type, uint32_t count, uintptr_t value) {
    const DirectoryEntry entry{tag, type, count, value};
    // Only changes a tag that is already there; otherwise 0 comes back and the value stays with
    // the caller.
    return ReplaceEntry(dir, &entry);
}

int32_t AppendEntry(TiffDirectory** dir, const DirectoryEntry* newEntry) {
    // Read before AllocateDirectory, which would report a count of 1 for its still empty slot.
    const int32_t count = *dir == nullptr ? 0 : (*dir)->count;
    const uint64_t size = sizeof(TiffDirectory) + uint64_t{sizeof(DirectoryEntry)} * (static_cast<uint32_t>(count) + 1);
    if (size > 0x7FFFFFFF) {
        return 0;
    }
    // Growing may move the block, so earlier pointers to the directory or its entries must not be
    // used afterwards. On failure *dir is not changed.
    void* grown = *dir == nullptr ? AllocateDirectory(1) : KernelRealloc(*dir, static_cast<uint32_t>(size));
    if (grown == nullptr) {
        return 0;
    }
    *dir = static_cast<TiffDirectory*>(grown);
    (*dir)->entries()[count] = *newEntry;
    (*dir)->count = count + 1;
    return 1;
}

int32_t SwapEntryValues(DirectoryEntry* a, DirectoryEntry* b) {
    uint32_t sizeA = 0;
    uint32_t sizeB = 0;
    const EntryClass kindA = ClassifyEntry(a, &sizeA);
    // Values can only change places within one class; otherwise an inline word would land where a
    // block pointer is expected, or the other way round.
    if (kindA != ClassifyEntry(b, &sizeB)) {
        return 0;
    }
    // Two sub-directory entries keep their children, and the call still succeeds.
    if (kindA != EntryClass::SubDirectory) {
        std::swap(a->value, b->value);
    }
    return 1;
}

int32_t SwapDimensionTags(TiffDirectory* dir, int32_t enabled) {
    if (enabled == 0) {
        return 1;
    }
    return SwapDimensionsAt(dir, 0);
}

int32_t CountEntries(const TiffDirectory* dir) { return CountEntriesAt(dir, 0); }

int32_t CountDirectories(const TiffDirectory* dir) { return CountDirectoriesAt(dir, 0); }

uint32_t MeasureDirectory(const TiffDirectory* dir, bool withData) { return MeasureAt(dir, withData, 0); }

int32_t SerialiseExifBlock(TiffDirectory* dir, uint8_t** block, uint32_t* length) {
    *block = nullptr;
    *length = 0;
    if (dir == nullptr) {
        return kResultNoMemory;
    }
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    if (KernelMemFileOpen(&memory, &file, kKernelMemFileGrow, nullptr, 0) != kKernelOk) {
        return kResultNoMemory;
    }
    TiffCursor cursor;
    ResetCursor(&cursor, file);
    // Writing sorts the entries of every directory in the tree, so dir itself changes its order
    // here.
    const bool written = SerialiseInto(&cursor, dir);
    void* bytes = nullptr;
    uint32_t size = 0;
    // Closed whether or not the writing worked, since this also hands over the grown block.
    KernelMemFileClose(memory, &bytes, &size);
    if (!written || size == 0) {
        if (bytes != nullptr) {
            // The block came from the memory file and is released with KernelBlockFree, not with
            // the KernelFree used for directories. After success the caller owns it.
            KernelBlockFree(bytes);
        }
        return kResultNoMemory;
    }
    *block = static_cast<uint8_t*>(bytes);
    *length = size;
    return kResultSuccess;
}

// Cursor and file operations ---------------------------------------------------

int32_t ReadEntryAt(TiffCursor* cursor, DirectoryEntry* entry) {
    uint8_t raw[kEntrySize];
    // Reads at the current position and ends on the following entry, so repeated calls run through
    // a table without seeking.
    if (ReadBytes(cursor, raw, sizeof raw) == 0) {
        return 0;
    }
    DecodeEntry(cursor, raw, entry);
    return 1;
}

int32_t ReadEntryValue(TiffCursor* cursor, const DirectoryEntry* entry, void* buffer) {
    if (!KnownType(entry->type)) {
        return kResultBadTagType;
    }
    // buffer must have room for this many bytes; the function cannot check it.
    const uint32_t size = SaturatedSize(entry->type, entry->count);
    if (size <= kInlineLimit) {
        // An inline value needs no file access: its bytes come from the word decoded with the
        // entry, already in host order.
        const uint32_t word = EntryWord(*entry);
        std::memcpy(buffer, &word, size);
        return kResultSuccess;
    }
    uint32_t fileSize = 0;
    // The order matters: measuring moves to the end, the range is checked against that size, and
    // only then does the seek go to the value.
    if (SeekToEnd(cursor, &fileSize) != kResultSuccess || !Within(EntryWord(*entry), size, fileSize) ||
        SeekTo(cursor, EntryWord(*entry)) != kResultSuccess || ReadBytes(cursor, buffer, size) == 0) {
        return kResultReadFailed;
    }
    if (FileOrderSwapped(cursor)) {
        SwapBlock(entry->type, static_cast<uint8_t*>(buffer), size);
    }
    return kResultSuccess;
}

int32_t ReadRawEntries(TiffCursor* cursor, uint32_t offset, uint32_t extra, DirectoryEntry** array, int32_t* count,
                       uint32_t* next) {
    *array = nullptr;
    // Offset 0 lies in the header and cannot be a directory, so it stands for the cursor's current
    // one.
    const uint32_t at = offset != 0 ? offset : cursor->ifdOffset;
    uint16_t number = 0;
    uint32_t fileSize = 0;
    if (SeekToEnd(cursor, &fileSize) != kResultSuccess || SeekTo(cursor, at) != kResultSuccess) {
        return kResultSeekFailed;
    }
    if (ReadShort(cursor, &number) == 0) {
        return kResultReadFailed;
    }
    // The head test limits number to 32767 and extra is limited to 65535, so at most 98302 slots
    // are asked for and the size below stays small.
    if (!ValidDirectoryHead(at, number) || !Within(at, 2 + uint64_t{kEntrySize} * number, fileSize) ||
        extra > 0xFFFF) {
        return kResultBadStream;
    }
    // The extra slots follow the read entries, zeroed and not included in *count;
    // AddOrReplaceRawEntry can fill them when told the full capacity.
    auto* entries = static_cast<DirectoryEntry*>(KernelAllocClear(sizeof(DirectoryEntry) * (number + extra), 1));
    if (entries == nullptr) {
        return kResultNoMemory;
    }
    for (uint32_t i = 0; i < number; ++i) {
        if (ReadEntryAt(cursor, &entries[i]) == 0) {
            // The entries own nothing yet, as their larger values are still offsets, so freeing
            // the array is enough.
            KernelFree(entries);
            return kResultReadFailed;
        }
    }
    if (next != nullptr) {
        if (const int32_t result = ReadNextLink(cursor, NextFieldPosition(at, number), fileSize, next);
            result != kResultSuccess) {
            KernelFree(entries);
            return result;
        }
    }
    if (count != nullptr) {
        *count = number;
    }
    *array = entries;
    return kResultSuccess;
}

int32_t WriteEntryValue(TiffCursor* cursor, const DirectoryEntry* entry, uint32_t* position) {
    uint32_t size = 0;
    const EntryClass kind = ClassifyEntry(entry, &size);
    // Inline values, sub-directories and unloaded thumbnails succeed without a write, and
    // *position stays put.
    if (!HasOutsideValue(*entry)) {
        return kResultSuccess;
    }
    if (entry->value == 0) {
        return kResultWriteFailed;
    }
    if (SeekTo(cursor, *position) != kResultSuccess) {
        return kResultSeekFailed;
    }
    // Thumbnail bytes go out unconverted, whatever type the entry has.
    int32_t result = WriteValueBytes(cursor, entry->type, EntryBlock<const void>(*entry), size,
                                     kind != EntryClass::Thumbnail);
    // An odd value gets one zero byte so that the next one starts on an even position. *position
    // moves only after all of it succeeded: 5 bytes advance it by 6.
    if (result == kResultSuccess && (size & 1) != 0) {
        result = WritePad(cursor);
    }
    if (result == kResultSuccess) {
        *position += EvenUp(size);
    }
    return result;
}

int32_t AppendValue(TiffCursor* cursor, DirectoryEntry* entry, const void* data, uint32_t position) {
    const uint32_t size = SaturatedSize(entry->type, entry->count);
    // Small values go into the entry itself; the file is not touched and position is ignored.
    if (size <= kInlineLimit) {
        SetEntryWord(*entry, InlineWord(data, size));
        return kResultSuccess;
    }
    if (data == nullptr) {
        return kResultWriteFailed;
    }
    uint32_t start = position;
    // At the file's end the start is first made even. A position given by the caller is used as it
    // is.
    int32_t result = position == kAtFileEnd ? SeekToEvenEnd(cursor, &start) : SeekTo(cursor, position);
    if (result != kResultSuccess) {
        return result;
    }
    // Set before the bytes are written, so after a failed write the entry already names the new
    // offset.
    SetEntryWord(*entry, start);
    result = WriteValueBytes(cursor, entry->type, data, size, true);
    if (result == kResultSuccess && (size & 1) != 0) {
        result = WritePad(cursor);
    }
    return result;
}

int32_t SetEntryFromSource(TiffCursor* cursor, DirectoryEntry* slot, const EntrySource* source, bool writeNow) {
    *slot = DirectoryEntry{source->tag, source->type, source->count, 0};
    // Written now, the slot ends up with a file offset or an inline word, as WriteRawDirectory
    // needs it.
    if (writeNow) {
        return AppendValue(cursor, slot, source->data, kAtFileEnd);
    }
    const uint32_t size = SaturatedSize(source->type, source->count);
    if (size <= kInlineLimit) {
        SetEntryWord(*slot, InlineWord(source->data, size));
    } else {
        // The slot refers to the source's own data, so that memory has to last until the value is
        // written.
        SetEntryBlock(*slot, source->data);
    }
    return kResultSuccess;
}

int32_t WriteRawDirectory(TiffCursor* cursor, DirectoryEntry* entries, int32_t count, bool grows,
                          uint32_t* directoryOffset, uint32_t nextOffset, uint32_t linkPosition) {
    if (count < 0 || count > 0xFFFF) {
        return kResultWriteFailed;
    }
    uint32_t offset = *directoryOffset;
    // A directory that has grown no longer fits its old place and goes to the end of the file;
    // otherwise it is written over the one at *directoryOffset.
    if (grows) {
        const int32_t result = SeekToEvenEnd(cursor, &offset);
        if (result != kResultSuccess) {
            return result;
        }
    }
    SortEntries(entries, count);
    int32_t result = WriteShortAt(cursor, offset, static_cast<uint16_t>(count));
    for (int32_t i = 0; i < count && result == kResultSuccess; ++i) {
        // The words go out as they stand, so outside values must already be in the file and the
        // entries must hold their offsets.
        result = WriteEntryRecord(cursor, offset + 2 + kEntrySize * i, entries[i], entries[i].count,
                                  EntryWord(entries[i]));
    }
    if (result == kResultSuccess) {
        result = WriteLongAt(cursor, NextFieldPosition(offset, static_cast<uint32_t>(count)), nextOffset);
    }
    // The link is changed last: if an earlier write fails, the chain still leads to the old
    // directory.
    if (result == kResultSuccess && grows && linkPosition != 0) {
        result = WriteLongAt(cursor, linkPosition, offset);
    }
    if (result == kResultSuccess) {
        *directoryOffset = offset;
    }
    return result;
}

int32_t WriteDirectoryHere(TiffCursor* cursor, DirectoryEntry* entries, int32_t count, uint32_t linkPosition,
                           uint32_t* dataEnd) {
    // Asked before anything is written, because the tree is laid out from the current position.
    const uint32_t position = CurrentPosition(cursor);
    if (position == 0xFFFFFFFF) {
        return kResultSeekFailed;
    }
    uint32_t end = position;
    int32_t result = WriteTreeHere(cursor, entries, count, position, &end, 0);
    if (result == kResultSuccess && linkPosition != 0) {
        result = WriteLongAt(cursor, linkPosition, position);
    }
    if (result == kResultSuccess) {
        // Leaves the position behind the last value, where the caller can go on writing.
        result = SeekTo(cursor, end);
    }
    if (result == kResultSuccess && dataEnd != nullptr) {
        *dataEnd = end;
    }
    return result;
}

uint32_t WriteDirectoryTreeAt(TiffCursor* cursor, TiffDirectory* dir, uint32_t offset, uint32_t* dataPosition,
                              uint32_t* nextFieldPosition, uint32_t linkPosition) {
    // Remembered because the writing seeks about freely; on success the caller finds the position
    // where it was.
    const uint32_t remembered = CurrentPosition(cursor);
    if (dir == nullptr || remembered == 0xFFFFFFFF) {
        return 0;
    }
    const uint32_t taken = WriteTreeAt(cursor, dir, offset, dataPosition, nextFieldPosition, 0);
    if (taken == 0) {
        return 0;
    }
    // Linked only after the complete tree is in the file.
    if (linkPosition != 0 && WriteLongAt(cursor, linkPosition, offset) != kResultSuccess) {
        return 0;
    }
    return SeekTo(cursor, remembered) == kResultSuccess ? taken : 0;
}

int32_t WriteDirectoryHead(TiffCursor* cursor, int32_t count, bool bigEndian) {
    if (count < 0 || count > 0xFFFF) {
        return kResultWriteFailed;
    }
    // The header is written only once for a new file; clearing the flag below makes later calls
    // add just a directory.
    if ((cursor->flags & kCursorNewFile) != 0) {
        cursor->byteOrder = bigEndian ? 'M' : 'I';
        cursor->version = kTiffVersion;
        const uint8_t order[2] = {static_cast<uint8_t>(cursor->byteOrder), static_cast<uint8_t>(cursor->byteOrder)};
        if (SeekTo(cursor, 0) != kResultSuccess) {
            return kResultSeekFailed;
        }
        // Two order bytes, a 2-byte version and a 4-byte offset make 8 bytes, so the position then
        // stands exactly where the header says the first directory is.
        if (WriteBytes(cursor, order, sizeof order) == 0 || WriteShort(cursor, kTiffVersion) == 0 ||
            WriteLong(cursor, kTiffHeaderSize) == 0) {
            return kResultWriteFailed;
        }
        cursor->flags &= ~kCursorNewFile;
    }
    const uint32_t position = CurrentPosition(cursor);
    if (position == 0xFFFFFFFF) {
        return kResultSeekFailed;
    }
    // Recorded from the actual position, so for an existing file the caller has to seek to the new
    // directory's place beforehand.
    cursor->ifdOffset = position;
    cursor->entryCount = count;
    if (WriteShort(cursor, static_cast<uint16_t>(count)) == 0) {
        return kResultWriteFailed;
    }
    // Skips the room for the entries, which are not written here: a directory at 8 with 4 entries
    // has its next field at 8 + 2 + 48 = 58.
    if (SeekTo(cursor, NextFieldPosition(position, static_cast<uint32_t>(count))) != kResultSuccess) {
        return kResultSeekFailed;
    }
    return WriteLong(cursor, cursor->nextOffset) != 0 ? kResultSuccess : kResultWriteFailed;
}

bool IsUserTag(const DirectoryEntry* entry) {
    // An entry with the value 0 is refused as well, including an inline value that really is zero.
    if (entry->type == 0 || entry->type > kTypeDouble || entry->count == 0 || entry->value == 0) {
        return false;
    }
    return std::find(std::begin(kUserTagExclusions), std::end(kUserTagExclusions), entry->tag) ==
           std::end(kUserTagExclusions);
}

int32_t FindRawEntry(const DirectoryEntry* array, int32_t count, uint16_t tag) {
    for (int32_t i = 0; i < count; ++i) {
        if (array[i].tag == tag) {
            return i;
        }
    }
    return -1;
}

int32_t AddOrReplaceRawEntry(TiffCursor* cursor, DirectoryEntry* array, int32_t* count, int32_t capacity,
                             const EntrySource* source, bool writeNow) {
    int32_t index = FindRawEntry(array, *count, source->tag);
    if (index < 0) {
        // A full array matters only for a new tag; replacing one needs no further slot.
        if (*count >= capacity) {
            return kResultNoMemory;
        }
        index = *count;
    }
    const int32_t result = SetEntryFromSource(cursor, &array[index], source, writeNow);
    // The count grows only after success, so a slot that failed halfway is not counted. A replaced
    // slot is overwritten even when its value could not be written.
    if (result == kResultSuccess && index == *count) {
        ++*count;
    }
    return result;
}

int32_t AddTagList(TiffCursor* cursor, DirectoryEntry* array, int32_t* count, int32_t capacity, const TagNode* list,
                   bool writeNow) {
    ChainLoopGuard<const TagNode*> guard(list);
    for (const TagNode* node = list; node != nullptr;) {
        const EntrySource source{node->tag, node->type, node->count, node->data};
        const int32_t result = AddOrReplaceRawEntry(cursor, array, count, capacity, &source, writeNow);
        if (result != kResultSuccess) {
            // Nodes handled before the failure stay in the array.
            return result;
        }
        node = node->next;
        // A list that loops back ends the walk as a success. Nodes met twice until then replace
        // their own tag's entry, so they do not add to the count.
        if (guard.Revisits(node)) {
            break;
        }
    }
    return kResultSuccess;
}

}  // namespace vorn
