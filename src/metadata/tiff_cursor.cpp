/*
 * Moves a cursor along the chain of directories in a TIFF file behind a kernel handle, and reads
 * and writes 16- and 32-bit values in the file's byte order. OpenTiff takes that order from the
 * header, which all later conversions depend on, then enters a directory; the walks go on from the
 * ifdOffset and entryCount that entering left in the cursor. Reads, writes and seeks share the
 * handle's single position, so a walk seeks before it reads a field that isn't next in line. The
 * value helpers answer 1 or 0, while seeks and walks answer result codes.
 */
#include "metadata/tiff_cursor.h"

#include <bit>
#include <cstring>

#include "vornflt/result_codes.h"

namespace vorn {

namespace {

// The largest move one kernel seek makes.
constexpr uint32_t kLargestSeek = 0x7FFFFFFF;
// SeekTo refuses this value, so an unknown position from CurrentPosition that is passed on as a
// target fails instead of moving somewhere.
constexpr uint32_t kNoPosition = 0xFFFFFFFF;
// NextDirectoryWithin keeps this much room between a directory and the limit.
constexpr uint32_t kDirectoryMargin = 64;

uint16_t Swap16(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }

// Mirrors the four bytes: 0x11223344 becomes 0x44332211. The masks on the two middle terms drop
// the neighbouring bytes that the 8-bit shifts carry along.
uint32_t Swap32(uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

// Moves onto the directory at offset: its count is read and checked, and
// the file position ends just behind it. The link position is the caller's.
int32_t EnterDirectory(TiffCursor* cursor, uint32_t offset) {
    // The count is not read yet; passing 1 makes this a test of the offset alone, before anything
    // is sought.
    if (!ValidDirectoryHead(offset, 1)) {
        return kResultBadStream;
    }
    if (SeekTo(cursor, offset) != kResultSuccess) {
        return kResultSeekFailed;
    }
    uint16_t count = 0;
    if (ReadShort(cursor, &count) == 0) {
        return kResultReadFailed;
    }
    if (!ValidDirectoryHead(offset, count)) {
        return kResultBadStream;
    }
    // Stored only after the whole head has passed, so a failed entry leaves the cursor naming its
    // previous directory, even though the file position may have moved.
    cursor->ifdOffset = offset;
    cursor->entryCount = count;
    return kResultSuccess;
}

// Reads the current directory's next field; *fieldPosition is where it is.
int32_t ReadNextField(TiffCursor* cursor, uint32_t* fieldPosition, uint32_t* next) {
    *fieldPosition = NextFieldPosition(cursor->ifdOffset, static_cast<uint32_t>(cursor->entryCount));
    // For a directory at 8 with 3 entries the field is at 8 + 2 + 12 * 3 = 46.
    if (SeekTo(cursor, *fieldPosition) != kResultSuccess) {
        return kResultSeekFailed;
    }
    return ReadLong(cursor, next) != 0 ? kResultSuccess : kResultReadFailed;
}

// Sets *result only on failure, and *value only on success, so a caller can keep one result
// variable through a whole walk.
bool ReadLongAt(TiffCursor* cursor, uint32_t position, uint32_t* value, int32_t* result) {
    if (SeekTo(cursor, position) != kResultSuccess) {
        *result = kResultSeekFailed;
        return false;
    }
    if (ReadLong(cursor, value) == 0) {
        *result = kResultReadFailed;
        return false;
    }
    return true;
}

}  // namespace

void ResetCursor(TiffCursor* cursor, KernelFile handle) {
    *cursor = TiffCursor{};
    cursor->handle = handle;
    cursor->byteOrder = 'I';
    cursor->version = kTiffVersion;
}

// Any byteOrder other than 'M' counts as little-endian, which matches the 'I' a reset cursor
// starts with.
bool FileOrderSwapped(const TiffCursor* cursor) {
    const bool fileLittle = cursor->byteOrder != 'M';
    return fileLittle != (std::endian::native == std::endian::little);
}

// Swapping is its own inverse, so this one conversion serves both the read and the write helpers.
uint16_t FileShort(const TiffCursor* cursor, uint16_t value) {
    return FileOrderSwapped(cursor) ? Swap16(value) : value;
}

uint32_t FileLong(const TiffCursor* cursor, uint32_t value) {
    return FileOrderSwapped(cursor) ? Swap32(value) : value;
}

int32_t ReadBytes(TiffCursor* cursor, void* buffer, uint32_t count) {
    if (count == 0) {
        return 1;
    }
    // A short transfer is a failure too, so a partly filled buffer is not reported as good.
    return KernelFileRead(cursor->handle, buffer, count) == static_cast<int32_t>(count) ? 1 : 0;
}

int32_t WriteBytes(TiffCursor* cursor, const void* buffer, uint32_t count) {
    if (count == 0) {
        return 1;
    }
    return KernelFileWrite(cursor->handle, buffer, count) == static_cast<int32_t>(count) ? 1 : 0;
}

int32_t WriteLong(TiffCursor* cursor, uint32_t value) {
    const uint32_t stored = FileLong(cursor, value);
    return WriteBytes(cursor, &stored, sizeof stored);
}

int32_t WriteShort(TiffCursor* cursor, uint16_t value) {
    const uint16_t stored = FileShort(cursor, value);
    return WriteBytes(cursor, &stored, sizeof stored);
}

int32_t ReadLong(TiffCursor* cursor, uint32_t* value) {
    uint32_t stored = 0;
    // On failure *value keeps what the caller had in it.
    if (ReadBytes(cursor, &stored, sizeof stored) == 0) {
        return 0;
    }
    *value = FileLong(cursor, stored);
    return 1;
}

int32_t ReadShort(TiffCursor* cursor, uint16_t* value) {
    uint16_t stored = 0;
    if (ReadBytes(cursor, &stored, sizeof stored) == 0) {
        return 0;
    }
    *value = FileShort(cursor, stored);
    return 1;
}

int32_t SeekTo(TiffCursor* cursor, uint32_t position) {
    if (position == kNoPosition) {
        return kResultSeekFailed;
    }
    // The kernel call takes a signed distance, so a farther target needs two moves: 0x80000010
    // goes to 0x7FFFFFFF first and then 0x11 further.
    const uint32_t first = position <= kLargestSeek ? position : kLargestSeek;
    if (static_cast<uint32_t>(KernelFileSeek(cursor->handle, static_cast<int32_t>(first), kKernelSeekSet)) != first) {
        return kResultSeekFailed;
    }
    if (first == position) {
        return kResultSuccess;
    }
    // Refusing 0xFFFFFFFF keeps this in range: the largest accepted target, 0xFFFFFFFE, leaves a
    // rest of 0x7FFFFFFF, which still fits an int32_t.
    const int32_t rest = static_cast<int32_t>(position - kLargestSeek);
    // Positions beyond 2^31 - 1 come back as negative numbers, hence the comparison as unsigned.
    const bool arrived = static_cast<uint32_t>(KernelFileSeek(cursor->handle, rest, kKernelSeekCurrent)) == position;
    return arrived ? kResultSuccess : kResultSeekFailed;
}

uint32_t CurrentPosition(const TiffCursor* cursor) {
    return static_cast<uint32_t>(KernelFileSeek(cursor->handle, 0, kKernelSeekCurrent));
}

int32_t SeekToEnd(TiffCursor* cursor, uint32_t* end) {
    const int32_t position = KernelFileSeek(cursor->handle, 0, kKernelSeekEnd);
    // Only this one value is a failure; another negative result is taken as a size beyond 2^31 - 1
    // by the unsigned conversion below.
    if (position == kKernelBadHandle) {
        return kResultSeekFailed;
    }
    if (end != nullptr) {
        *end = static_cast<uint32_t>(position);
    }
    return kResultSuccess;
}

int32_t OpenTiff(TiffCursor* cursor, uint32_t requestedOffset) {
    // Measuring the size leaves the position at the end, so the header read needs its own seek to
    // 0.
    if (SeekToEnd(cursor, &cursor->fileEnd) != kResultSuccess) {
        return kResultSeekFailed;
    }
    uint8_t header[kTiffHeaderSize];
    if (SeekTo(cursor, 0) != kResultSuccess) {
        return kResultSeekFailed;
    }
    // Only a file too short for the header is not TIFF; a read that fails
    // says nothing about the file, and its callers must not take it for
    // another kind (a page opener would recreate it).
    const int32_t got = KernelFileRead(cursor->handle, header, sizeof header);
    if (got < 0) {
        return kResultReadFailed;
    }
    if (got < static_cast<int32_t>(sizeof header)) {
        return kResultBadStream;
    }
    if (header[0] != header[1] || (header[0] != 'I' && header[0] != 'M')) {
        return kResultBadStream;
    }
    // Has to be set before the version and the first offset are converted, because FileShort and
    // FileLong go by it.
    cursor->byteOrder = static_cast<char>(header[0]);
    uint16_t version = 0;
    uint32_t first = 0;
    // Copied out of the byte array because its address need not suit a wider type.
    std::memcpy(&version, header + 2, sizeof version);
    std::memcpy(&first, header + kHeaderLinkPosition, sizeof first);
    cursor->version = FileShort(cursor, version);
    if (cursor->version != kTiffVersion && cursor->version != kTiffVersionAlternative) {
        return kResultBadStream;
    }
    // A requested directory that cannot be entered is no error: the code goes on to the first one.
    // Offsets below 8 lie inside the header and count as no request.
    if (requestedOffset >= kTiffHeaderSize && EnterDirectory(cursor, requestedOffset) == kResultSuccess) {
        cursor->linkPosition = 0;
        return kResultSuccess;
    }
    cursor->linkPosition = kHeaderLinkPosition;
    return EnterDirectory(cursor, FileLong(cursor, first));
}

int32_t GotoDirectory(TiffCursor* cursor, uint32_t offset) {
    const int32_t result = EnterDirectory(cursor, offset);
    // After a failure the old linkPosition stays, as it still belongs to the directory the cursor
    // names.
    if (result == kResultSuccess) {
        cursor->linkPosition = 0;
    }
    return result;
}

int32_t GotoPage(TiffCursor* cursor, uint32_t* page, uint32_t* countPosition) {
    // Requests of 0 and 1 both stay where the cursor is, since the loop starts at 1. kLastPage is
    // larger than the chain can deliver, so that walk runs until the chain ends.
    const uint32_t requested = *page;
    uint32_t reached = 1;
    *page = reached;
    if (countPosition != nullptr) {
        *countPosition = cursor->ifdOffset + 2;
    }
    // Starting from the current directory also catches a chain that leads straight back to it.
    ChainLoopGuard<uint32_t> guard(cursor->ifdOffset);
    while (reached < requested) {
        uint32_t field = 0;
        uint32_t next = 0;
        int32_t result = ReadNextField(cursor, &field, &next);
        if (result != kResultSuccess) {
            return result;
        }
        // Compared as signed, so 0, offsets inside the header and offsets from 2^31 up all end the
        // chain. That is a success: *page tells how far it went, and the seek puts the position
        // behind the count again, where the next-field read had moved it away.
        if (static_cast<int32_t>(next) < static_cast<int32_t>(kTiffHeaderSize)) {
            return SeekTo(cursor, cursor->ifdOffset + 2);
        }
        if (guard.Revisits(next)) {
            return kResultBadStream;
        }
        result = EnterDirectory(cursor, next);
        if (result != kResultSuccess) {
            return result;
        }
        // field was worked out from the previous directory, before EnterDirectory replaced
        // ifdOffset, so it is the place that points at the new one.
        cursor->linkPosition = field;
        *page = ++reached;
        if (countPosition != nullptr) {
            *countPosition = next + 2;
        }
    }
    return kResultSuccess;
}

int32_t NextDirectoryWithin(TiffCursor* cursor, uint32_t limit) {
    uint32_t field = 0;
    uint32_t next = 0;
    const int32_t result = ReadNextField(cursor, &field, &next);
    if (result != kResultSuccess) {
        return result;
    }
    // The limit test comes before the subtraction, which would wrap for a limit of 40. With a
    // limit of 1000, offsets from 8 to 935 pass.
    if (next < kTiffHeaderSize || limit <= kDirectoryMargin || next >= limit - kDirectoryMargin) {
        return kResultBadStream;
    }
    const int32_t entered = EnterDirectory(cursor, next);
    if (entered == kResultSuccess) {
        cursor->linkPosition = field;
    }
    return entered;
}

// Walks from the header without touching ifdOffset, entryCount or linkPosition; only the file
// position changes.
int32_t FindLinkTo(TiffCursor* cursor, uint32_t offset, uint32_t* linkPosition) {
    uint32_t field = kHeaderLinkPosition;
    uint32_t current = 0;
    int32_t result = kResultSuccess;
    if (!ReadLongAt(cursor, field, &current, &result)) {
        return result;
    }
    ChainLoopGuard<uint32_t> guard(current);
    // field is where current was read from, so it is the answer as soon as the two offsets match.
    // Looking for offset 0 therefore finds the field that ends the chain.
    while (current != offset) {
        if (static_cast<int32_t>(current) < static_cast<int32_t>(kTiffHeaderSize)) {
            return kResultBadStream;
        }
        uint16_t count = 0;
        if (SeekTo(cursor, current) != kResultSuccess) {
            return kResultSeekFailed;
        }
        if (ReadShort(cursor, &count) == 0) {
            return kResultReadFailed;
        }
        if (!ValidDirectoryHead(current, count)) {
            return kResultBadStream;
        }
        field = NextFieldPosition(current, count);
        if (!ReadLongAt(cursor, field, &current, &result)) {
            return result;
        }
        if (guard.Revisits(current)) {
            return kResultBadStream;
        }
    }
    *linkPosition = field;
    return kResultSuccess;
}

}  // namespace vorn
