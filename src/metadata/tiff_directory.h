// The directory model: TIFF image file directories in memory, read from a
// TIFF file or an Exif block, edited, and written back in place or as a new
// self-contained little-endian TIFF block. In memory every value is in host
// byte order; a big-endian file is converted as it is read and written.
#pragma once

#include <cstdint>

#include "metadata/tiff_cursor.h"
#include "vornflt/records.h"

namespace vorn {

inline constexpr uint16_t kTagImageWidth = 256;
inline constexpr uint16_t kTagImageLength = 257;
inline constexpr uint16_t kTagXResolution = 282;
inline constexpr uint16_t kTagYResolution = 283;
inline constexpr uint16_t kTagThumbnailOffset = 513;
inline constexpr uint16_t kTagThumbnailLength = 514;
inline constexpr uint16_t kTagExifDirectory = 34665;
inline constexpr uint16_t kTagGpsDirectory = 34853;
inline constexpr uint16_t kTagInteropDirectory = 40965;
inline constexpr uint16_t kTagPixelXDimension = 40962;
inline constexpr uint16_t kTagPixelYDimension = 40963;
inline constexpr uint16_t kTagFocalPlaneXResolution = 41486;
inline constexpr uint16_t kTagFocalPlaneYResolution = 41487;

enum TiffType : uint16_t {
    kTypeByte = 1,
    kTypeAscii = 2,
    kTypeShort = 3,
    kTypeLong = 4,
    kTypeRational = 5,
    kTypeSByte = 6,
    kTypeUndefined = 7,
    kTypeSShort = 8,
    kTypeSLong = 9,
    kTypeSRational = 10,
    kTypeFloat = 11,
    kTypeDouble = 12
};

// Sub-directories nest at most this deep below a directory; deeper ones (a
// child pointing back at its parent, say) are dropped as damaged on reading
// and refused on writing.
inline constexpr int32_t kMaxDirectoryDepth = 8;

// AppendValue's position meaning "at the end of the file".
inline constexpr uint32_t kAtFileEnd = 0xFFFFFFFF;

// One entry: tag, type and count as in the file; value is pointer-sized so
// that the blocks a directory owns can be held on any build. What value
// holds depends on the entry's class (ClassifyEntry):
// - Inline: the 4-byte value field in host order (EntryWord): a SHORT with
//   count 1 in the low half, two SHORTs in the low then the high half, bytes
//   in file order, anything else one 32-bit quantity.
// - External: a block of exactly the value's size, in host order.
// - SubDirectory: the child TiffDirectory.
// - Thumbnail: with count 2 or more the thumbnail's bytes (count is their
//   length); with count 1 the raw offset, not loaded.
// In a raw entry array (ReadRawEntries) every value stays the file's value
// field: an offset where the value does not fit in four bytes.
struct DirectoryEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uintptr_t value;
};

enum class EntryClass { Inline, External, SubDirectory, Thumbnail };

// A directory and its entries in one kernel block. It owns what its entries
// point at (External blocks, loaded thumbnail bytes, child directories),
// recursively; not the second directory.
struct TiffDirectory {
    // Offset of the following directory as read from the file; 0 for none.
    uint32_t next;
    // The following directory when it was read too; owned by whoever asked
    // for it and freed separately.
    TiffDirectory* second;
    int32_t count;

    DirectoryEntry* entries() { return reinterpret_cast<DirectoryEntry*>(this + 1); }
    const DirectoryEntry* entries() const { return reinterpret_cast<const DirectoryEntry*>(this + 1); }
};

static_assert(sizeof(TiffDirectory) % alignof(DirectoryEntry) == 0, "entries follow the head aligned");

// A value that a writer adds: tag, type, count and the value's bytes in
// host order.
struct EntrySource {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    const void* data;
};

// Element size of a type; 0 for types outside 1 to 12.
uint32_t ElementSize(uint16_t type);
inline bool KnownType(uint16_t type) { return type >= kTypeByte && type <= kTypeDouble; }

inline uint32_t EntryWord(const DirectoryEntry& entry) { return static_cast<uint32_t>(entry.value); }
inline void SetEntryWord(DirectoryEntry& entry, uint32_t word) { entry.value = word; }
template <typename T>
T* EntryBlock(const DirectoryEntry& entry) {
    return reinterpret_cast<T*>(entry.value);
}
inline void SetEntryBlock(DirectoryEntry& entry, const void* block) { entry.value = reinterpret_cast<uintptr_t>(block); }
inline bool ThumbnailLoaded(const DirectoryEntry& entry) { return entry.count >= 2; }

// Directory trees. Failures are null results.
TiffDirectory* ReadDirectory(TiffCursor* cursor);
// *outOfMemory (may be null) tells a null result for want of memory from
// one for a block that cannot be read.
TiffDirectory* ReadDirectoryFromBuffer(const uint8_t* bytes, uint32_t length, bool alsoSecond,
                                       bool* outOfMemory = nullptr);
// True when bytes start with a TIFF header (either byte order, either
// version) whose first directory's count and entries lie inside length:
// what opening the block and reading its first directory need.
bool TiffBlockReadable(const uint8_t* bytes, uint32_t length);
// A directory with room for count entries, all zero; null without memory.
TiffDirectory* AllocateDirectory(int32_t count);
void FreeDirectory(TiffDirectory* dir);
void FreeDirectoryStructure(TiffDirectory* dir);
int32_t CopyDirectoryTree(TiffDirectory** copy, const TiffDirectory* dir);

EntryClass ClassifyEntry(const DirectoryEntry* entry, uint32_t* size);
DirectoryEntry* FindEntry(TiffDirectory* dir, uint16_t tag);
DirectoryEntry* FindExifPointer(TiffDirectory* dir);
int32_t DeleteEntry(TiffDirectory* dir, uint16_t tag);
int32_t ReplaceEntry(TiffDirectory* dir, const DirectoryEntry* newEntry);
int32_t SetEntry(TiffDirectory* dir, uint16_t tag, uint16_t type, uint32_t count, uintptr_t value);
int32_t AppendEntry(TiffDirectory** dir, const DirectoryEntry* newEntry);
int32_t SwapEntryValues(DirectoryEntry* a, DirectoryEntry* b);
int32_t SwapDimensionTags(TiffDirectory* dir, int32_t enabled);
int32_t CountEntries(const TiffDirectory* dir);
int32_t CountDirectories(const TiffDirectory* dir);
uint32_t MeasureDirectory(const TiffDirectory* dir, bool withData);
// A new little-endian TIFF block (second pool, freed with KernelBlockFree)
// with dir, its sub-directories and its second directory. 1 or -1.
// Like every writer it sorts the entries it writes by tag, in place.
int32_t SerialiseExifBlock(TiffDirectory* dir, uint8_t** block, uint32_t* length);

// Cursor and file operations.
int32_t ReadEntryAt(TiffCursor* cursor, DirectoryEntry* entry);
int32_t ReadEntryValue(TiffCursor* cursor, const DirectoryEntry* entry, void* buffer);
// The entries of the directory at offset (0: the cursor's current one) as
// stored, with room for extra more, in a block freed with KernelFree.
// *count (may be null) receives the number read, *next (may be null) the
// next-directory offset: 0 when the directory ends with the file and has
// no room for the field; a field inside the file that cannot be read gives
// -7. 1, -1, -4, -7, -9.
int32_t ReadRawEntries(TiffCursor* cursor, uint32_t offset, uint32_t extra, DirectoryEntry** array, int32_t* count,
                       uint32_t* next);
int32_t WriteEntryValue(TiffCursor* cursor, const DirectoryEntry* entry, uint32_t* position);
int32_t AppendValue(TiffCursor* cursor, DirectoryEntry* entry, const void* data, uint32_t position);
int32_t SetEntryFromSource(TiffCursor* cursor, DirectoryEntry* slot, const EntrySource* source, bool writeNow);
int32_t WriteRawDirectory(TiffCursor* cursor, DirectoryEntry* entries, int32_t count, bool grows,
                          uint32_t* directoryOffset, uint32_t nextOffset, uint32_t linkPosition);
int32_t WriteDirectoryHere(TiffCursor* cursor, DirectoryEntry* entries, int32_t count, uint32_t linkPosition,
                           uint32_t* dataEnd);
uint32_t WriteDirectoryTreeAt(TiffCursor* cursor, TiffDirectory* dir, uint32_t offset, uint32_t* dataPosition,
                              uint32_t* nextFieldPosition, uint32_t linkPosition);
// For a new file first the header (which clears kCursorNewFile); then the
// count, room for the entries and nextOffset. ifdOffset becomes the
// position of the count. 1, -4, -5.
int32_t WriteDirectoryHead(TiffCursor* cursor, int32_t count, bool bigEndian);

bool IsUserTag(const DirectoryEntry* entry);
int32_t FindRawEntry(const DirectoryEntry* array, int32_t count, uint16_t tag);
// The raw-array editors append only while *count is below capacity (-1
// when an entry would not fit).
int32_t AddOrReplaceRawEntry(TiffCursor* cursor, DirectoryEntry* array, int32_t* count, int32_t capacity,
                             const EntrySource* source, bool writeNow);
// A host list that comes back on itself ends at the first repeated node.
int32_t AddTagList(TiffCursor* cursor, DirectoryEntry* array, int32_t* count, int32_t capacity, const TagNode* list,
                   bool writeNow);

}  // namespace vorn
