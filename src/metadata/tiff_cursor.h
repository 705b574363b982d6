// The TIFF cursor: walks the directory chain of an open TIFF file (or kernel
// memory file) page by page and writes the few fields that link pages. Every
// multi-byte value is converted between the file's byte order and the host's
// as it is read or written.
#pragma once

#include <cstdint>

#include "vornflt/kernel.h"

namespace vorn {

inline constexpr uint32_t kCursorNewFile = 0x01;
// Set once LinkNewPage has put the new page into the chain: from then on the
// file must not be cut back.
inline constexpr uint32_t kCursorPageLinked = 0x02;
inline constexpr uint32_t kCursorCompressedImage = 0x10;

// The page numbers GotoPage gives a meaning of their own.
inline constexpr uint32_t kFirstPage = 0;
inline constexpr uint32_t kLastPage = 0xFFFFFFFF;

inline constexpr uint16_t kTiffVersion = 42;
inline constexpr uint16_t kTiffVersionAlternative = 12622;
// The header's field that holds the first directory's offset.
inline constexpr uint32_t kHeaderLinkPosition = 4;
inline constexpr uint32_t kTiffHeaderSize = 8;
inline constexpr uint32_t kEntrySize = 12;
// A directory holds at least its count, one entry and its next field.
inline constexpr uint32_t kSmallestDirectory = 2 + kEntrySize + 4;

struct TiffCursor {
    KernelFile handle;
    char byteOrder;  // 'I' or 'M'
    uint16_t version;
    uint32_t ifdOffset;
    int32_t entryCount;
    // Position of the 4-byte field that holds ifdOffset: 4 for the first
    // directory, the previous directory's next field after a walk, 0 when
    // the directory was given by offset.
    uint32_t linkPosition;
    uint32_t nextOffset;
    uint32_t fileEnd;
    uint32_t flags;
    // Page linking only: the file's size before anything was added to it,
    // where AbandonNewPage cuts it back to.
    uint32_t oldFileEnd;
    // Page linking only: the first directory whose PageNumber moves up by
    // one when the new page is linked in front of it; 0 for none.
    uint32_t renumberFrom;
};

// A cursor on handle with nothing read yet: little-endian, version 42.
void ResetCursor(TiffCursor* cursor, KernelFile handle);

// Reads the header and stands on the directory at requestedOffset (when it
// is 8 or more and holds entries) or on the first one. 1, -4, -7 or -9.
// fileEnd becomes the file's size.
int32_t OpenTiff(TiffCursor* cursor, uint32_t requestedOffset);
// Stands on the directory at offset, given directly (linkPosition 0).
int32_t GotoDirectory(TiffCursor* cursor, uint32_t offset);
// Pages count from 1 and the cursor stands on page 1. On return *page holds
// the pages reached; a chain that ends early leaves the cursor on its last
// directory. *countPosition (may be null): just behind the current
// directory's count. A chain that comes back on itself gives -9.
int32_t GotoPage(TiffCursor* cursor, uint32_t* page, uint32_t* countPosition);
// Moves to the next directory only when its offset is at least 8 and below
// limit - 64; otherwise -9.
int32_t NextDirectoryWithin(TiffCursor* cursor, uint32_t limit);

// One 32-bit or 16-bit value in the file's byte order at the current position: 1 or 0.
int32_t WriteLong(TiffCursor* cursor, uint32_t value);
int32_t WriteShort(TiffCursor* cursor, uint16_t value);
int32_t ReadLong(TiffCursor* cursor, uint32_t* value);
int32_t ReadShort(TiffCursor* cursor, uint16_t* value);
// Exactly count bytes at the current position, unconverted: 1 or 0.
int32_t ReadBytes(TiffCursor* cursor, void* buffer, uint32_t count);
int32_t WriteBytes(TiffCursor* cursor, const void* buffer, uint32_t count);
// Absolute moves, in two steps beyond 2^31 - 1: 1 or -4.
int32_t SeekTo(TiffCursor* cursor, uint32_t position);
// The current position, or 0xFFFFFFFF when it cannot be told.
uint32_t CurrentPosition(const TiffCursor* cursor);
// Moves to the end of the file; *end (may be null) receives its size. 1 or -4.
int32_t SeekToEnd(TiffCursor* cursor, uint32_t* end);
// The position of the field that points at the directory at offset: the
// header's field at 4 or a directory's next field. 1, -4, -7, or -9 when the
// chain ends (or loops) first.
int32_t FindLinkTo(TiffCursor* cursor, uint32_t offset, uint32_t* linkPosition);

// Converts a 16- or 32-bit value between the file's order and the host's.
uint16_t FileShort(const TiffCursor* cursor, uint16_t value);
uint32_t FileLong(const TiffCursor* cursor, uint32_t value);
// True when the file's byte order is not the host's.
bool FileOrderSwapped(const TiffCursor* cursor);

// A directory's head as a walk accepts it: an offset of 8 or more and at
// least one entry, both taken as signed values.
inline bool ValidDirectoryHead(uint32_t offset, uint16_t count) {
    return static_cast<int32_t>(offset) >= static_cast<int32_t>(kTiffHeaderSize) && static_cast<int16_t>(count) >= 1;
}

// Position of the next-directory field of the directory at offset.
inline uint32_t NextFieldPosition(uint32_t offset, uint32_t count) { return offset + 2 + kEntrySize * count; }

// Catches a chain that comes back on itself (directory offsets, list
// nodes): every link of a walk is compared with one saved link, saved anew
// after each power of two steps, so a loop is found within a few rounds of
// it and no walk is endless.
template <typename Link>
class ChainLoopGuard {
public:
    explicit ChainLoopGuard(Link first) : saved_(first) {}
    // Call with each link the walk moves to; true when it was seen before.
    bool Revisits(Link link) {
        if (link == saved_) {
            return true;
        }
        if (++steps_ == round_) {
            saved_ = link;
            round_ *= 2;
            steps_ = 0;
        }
        return false;
    }

private:
    Link saved_;
    uint64_t steps_ = 0;
    uint64_t round_ = 1;
};

}  // namespace vorn
