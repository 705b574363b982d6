/*
 * Prepares a TIFF file for one more page, then threads that page's directory into the chain of
 * next fields and keeps PageNumber tags in step. OpenTiffForPage picks the field to patch and
 * leaves the cursor at the end of the file; the caller writes the page there, LinkNewPage
 * renumbers and patches the link, and CloseTiffForPage closes. AbandonNewPage takes over when
 * something fails before the link is written. The TiffCursor carries the state between these
 * calls: linkPosition, nextOffset, renumberFrom, oldFileEnd and the flags.
 */
#include "metadata/pages.h"

#include <algorithm>
#include <cstring>

#include "vornflt/result_codes.h"

namespace vorn {

namespace {

constexpr uint32_t kInsertFlags = kSaveInsertPage | kSaveInsertRenumber;
constexpr uint16_t kTypeShort = 3;
constexpr uint32_t kPageNumberCount = 2;
// Entries read at once while looking for the PageNumber tag.
constexpr uint32_t kEntriesPerRead = 32;
constexpr uint32_t kFirstEditCapacity = 16;

// Where a directory's PageNumber value lies, and its next field's value.
struct PageNumberSlot {
    bool found;
    uint16_t type;
    uint32_t count;
    uint32_t valuePosition;
    uint32_t next;
};

// The directory at offset must begin at 8 or later, have entries and fit in
// the file with its next field.
int32_t EnterFittingDirectory(TiffCursor* cursor, uint32_t offset, uint16_t* count) {
    // The signed comparison turns away two ranges at once: offsets inside the header, including
    // the 0 that ends a chain, and offsets from 0x80000000 up, which become negative. The
    // additions to offset below therefore cannot wrap.
    if (static_cast<int32_t>(offset) < static_cast<int32_t>(kTiffHeaderSize)) {
        return kResultBadStream;
    }
    if (SeekTo(cursor, offset) != kResultSuccess) {
        return kResultSeekFailed;
    }
    if (ReadShort(cursor, count) == 0) {
        return kResultReadFailed;
    }
    // Six bytes are the entry count (2) and the next field (4). With 12-byte entries, a directory
    // at 8 with 2 entries needs 24 + 6 bytes, so the file must reach 38. Testing end < offset + 6
    // first keeps the subtraction after it from going below zero.
    const uint32_t end = cursor->fileEnd;
    if (!ValidDirectoryHead(offset, *count) || end < offset + 6 || end - offset - 6 < kEntrySize * *count) {
        return kResultBadStream;
    }
    return kResultSuccess;
}

// Searches one batch of raw entries; first is the index of the batch's first entry within the
// directory. The fields are copied out with memcpy because the byte buffer gives no alignment, and
// are converted from the file's byte order only afterwards.
void FindPageNumberIn(const TiffCursor* cursor, const uint8_t* entries, uint32_t first, uint32_t number,
                      uint32_t offset, PageNumberSlot* slot) {
    for (uint32_t i = 0; i < number && !slot->found; ++i) {
        const uint8_t* entry = entries + kEntrySize * i;
        uint16_t tag = 0;
        std::memcpy(&tag, entry, sizeof tag);
        if (FileShort(cursor, tag) != kTagPageNumber) {
            continue;
        }
        uint16_t type = 0;
        uint32_t count = 0;
        std::memcpy(&type, entry + 2, sizeof type);
        std::memcpy(&count, entry + 4, sizeof count);
        slot->found = true;
        slot->type = FileShort(cursor, type);
        slot->count = FileLong(cursor, count);
        // The value field lies 8 bytes into its entry, behind tag, type and count. For a directory
        // at 100, batch start 32 and i = 1, this gives 100 + 2 + 12 * 33 + 8 = 506.
        slot->valuePosition = offset + 2 + kEntrySize * (first + i) + 8;
    }
}

int32_t LocatePageNumber(TiffCursor* cursor, uint32_t offset, PageNumberSlot* slot) {
    *slot = PageNumberSlot{};
    uint16_t count = 0;
    const int32_t result = EnterFittingDirectory(cursor, offset, &count);
    if (result != kResultSuccess) {
        return result;
    }
    // The entries go through a fixed stack buffer, so a large count costs no allocation: 70
    // entries are read as 32, 32 and 6.
    uint8_t entries[kEntrySize * kEntriesPerRead];
    for (uint32_t first = 0; first < count && !slot->found; first += kEntriesPerRead) {
        const uint32_t number = std::min<uint32_t>(kEntriesPerRead, count - first);
        if (ReadBytes(cursor, entries, kEntrySize * number) == 0) {
            return kResultReadFailed;
        }
        FindPageNumberIn(cursor, entries, first, number, offset, slot);
    }
    // The search may have stopped in an early batch, so the read position says nothing about where
    // the next field is. It is read even when the tag is missing, because a chain walk has to go
    // on past such a directory.
    if (SeekTo(cursor, NextFieldPosition(offset, count)) != kResultSuccess) {
        return kResultSeekFailed;
    }
    return ReadLong(cursor, &slot->next) != 0 ? kResultSuccess : kResultReadFailed;
}

// Makes room for one more edit, growing from 0 to 16, then 32, 64 and so on. The list is changed
// only once the allocation has succeeded, since an undo after a failure still reads the recorded
// edits through it.
bool ReserveEdit(PageNumberEdits* edits) {
    if (edits->count < edits->capacity) {
        return true;
    }
    const uint32_t capacity = edits->capacity == 0 ? kFirstEditCapacity : edits->capacity * 2;
    void* grown = KernelRealloc(edits->edits, capacity * static_cast<uint32_t>(sizeof(PageNumberEdit)));
    if (grown == nullptr) {
        return false;
    }
    edits->edits = static_cast<PageNumberEdit*>(grown);
    edits->capacity = capacity;
    return true;
}

// Takes and returns the value's four bytes in file order: the page index in the first two, the
// total in the last two. Index 4 of 9 with delta 1 becomes index 5, total 0. The sum is 64-bit and
// clamped, so 0 - 1 stays 0 and 65535 + 1 stays 65535 instead of wrapping.
uint32_t ShiftedPageNumber(const TiffCursor* cursor, uint32_t oldValue, int32_t delta) {
    uint16_t index = 0;
    std::memcpy(&index, &oldValue, sizeof index);
    const int64_t shifted = std::clamp<int64_t>(int64_t{FileShort(cursor, index)} + delta, 0, 0xFFFF);
    const uint16_t fields[2] = {FileShort(cursor, static_cast<uint16_t>(shifted)), 0};
    uint32_t newValue = 0;
    std::memcpy(&newValue, fields, sizeof newValue);
    return newValue;
}

// The PageNumber change of one directory; *next receives its next field.
// A value that stays the same is not written.
int32_t AdjustRecorded(TiffCursor* cursor, uint32_t offset, int32_t delta, PageNumberEdits* edits, uint32_t* next) {
    PageNumberSlot slot;
    int32_t result = LocatePageNumber(cursor, offset, &slot);
    if (result != kResultSuccess) {
        return result;
    }
    *next = slot.next;
    // This result comes after *next is set, so RenumberPages can treat a missing tag as harmless
    // and continue.
    if (!slot.found) {
        return kResultTagNotFound;
    }
    // A PageNumber of another type or count does not hold two shorts in its value field, so it is
    // left alone and counts as success.
    if (slot.type != kTypeShort || slot.count != kPageNumberCount) {
        return kResultSuccess;
    }
    uint32_t oldValue = 0;
    if (SeekTo(cursor, slot.valuePosition) != kResultSuccess) {
        return kResultSeekFailed;
    }
    if (ReadBytes(cursor, &oldValue, sizeof oldValue) == 0) {
        return kResultReadFailed;
    }
    const uint32_t newValue = ShiftedPageNumber(cursor, oldValue, delta);
    if (newValue == oldValue) {
        return kResultSuccess;
    }
    // The old value is recorded before the write, so that a write that fails part-way is covered
    // by the undo too. A null list means the caller wants no undo.
    if (edits != nullptr) {
        if (!ReserveEdit(edits)) {
            return kResultNoMemory;
        }
        edits->edits[edits->count++] = PageNumberEdit{slot.valuePosition, oldValue};
    }
    if (SeekTo(cursor, slot.valuePosition) != kResultSuccess) {
        return kResultSeekFailed;
    }
    return WriteBytes(cursor, &newValue, sizeof newValue) != 0 ? kResultSuccess : kResultWriteFailed;
}

// Opens fileName as a new, empty TIFF file whose header the page writer
// writes; the link is the header's field.
int32_t CreateNewTiff(const char* fileName, TiffCursor* cursor, uint16_t version) {
    const KernelFile handle = KernelFileOpen(fileName, kKernelOpenCreate, kKernelPermitWrite);
    if (handle == kKernelBadHandle) {
        return kResultCannotCreate;
    }
    ResetCursor(cursor, handle);
    cursor->flags = kCursorNewFile;
    cursor->version = version;
    cursor->linkPosition = kHeaderLinkPosition;
    return kResultSuccess;
}

// Adds one pad byte to an odd-sized file and stands at its end.
int32_t MoveToEvenEnd(TiffCursor* cursor) {
    const uint8_t pad = 0;
    if (SeekTo(cursor, cursor->oldFileEnd) != kResultSuccess) {
        return kResultSeekFailed;
    }
    // oldFileEnd keeps the unpadded length while fileEnd moves on: a file of 1001 bytes gets
    // fileEnd 1002, and AbandonNewPage can still cut it back to 1001. TIFF directories have to
    // begin at an even offset.
    cursor->fileEnd = cursor->oldFileEnd;
    if ((cursor->fileEnd & 1) != 0) {
        if (WriteBytes(cursor, &pad, sizeof pad) == 0) {
            return kResultWriteFailed;
        }
        ++cursor->fileEnd;
    }
    return kResultSuccess;
}

// Chooses where the new page goes: in front of the requested page when an
// insert flag asks for it and the page exists, else behind the last page.
int32_t ChooseLink(TiffCursor* cursor, SaveOptions* saveOptions) {
    const bool insert = (saveOptions->flags & kInsertFlags) != 0;
    // Page 0 counts as page 1 for an insertion. GotoPage puts the page it reached into page, so a
    // difference from requested means that the chain is shorter.
    const uint32_t requested = insert ? std::max<uint32_t>(saveOptions->pageNumber, 1) : kLastPage;
    uint32_t page = requested;
    int32_t result = GotoPage(cursor, &page, nullptr);
    if (result != kResultSuccess) {
        return result;
    }
    // Appending: the last directory's next field will point at the new one, which ends the chain
    // with 0. Asking to insert at page 7 of a 3-page file ends here, and the cleared flags tell
    // the caller that no insertion took place.
    if (!insert || page != requested) {
        saveOptions->flags &= ~kInsertFlags;
        cursor->linkPosition = NextFieldPosition(cursor->ifdOffset, static_cast<uint32_t>(cursor->entryCount));
        cursor->nextOffset = 0;
        return kResultSuccess;
    }
    if (cursor->linkPosition == 0) {
        result = FindLinkTo(cursor, cursor->ifdOffset, &cursor->linkPosition);
        if (result != kResultSuccess) {
            return result;
        }
    }
    // The new directory points on to the page it displaces. Inserting at page 2 of 3 makes page 1
    // lead to the new page and the new page to the old page 2; renumbering then starts at that old
    // page 2.
    cursor->nextOffset = cursor->ifdOffset;
    const uint32_t flags = saveOptions->flags;
    if ((flags & kSaveInsertRenumber) != 0 && (flags & kSaveKeepPageNumbers) == 0) {
        cursor->renumberFrom = cursor->ifdOffset;
    }
    return kResultSuccess;
}

// Resetting the handle makes a second close do nothing, so the failure paths may overlap.
void CloseCursorHandle(TiffCursor* cursor) {
    if (cursor->handle != kKernelBadHandle) {
        KernelFileClose(cursor->handle);
        cursor->handle = kKernelBadHandle;
    }
}

}  // namespace

int32_t AdjustPageNumber(TiffCursor* cursor, uint32_t directoryOffset, int32_t delta) {
    uint32_t next = 0;
    return AdjustRecorded(cursor, directoryOffset, delta, nullptr, &next);
}

// The edits list must exist and start out zeroed, because a failure hands it to the undo.
int32_t RenumberPages(TiffCursor* cursor, const RenumberPlan& plan, PageNumberEdits* edits) {
    uint32_t current = plan.firstOffset;
    int32_t delta = plan.deltaBefore;
    ChainLoopGuard<uint32_t> guard(current);
    for (;;) {
        // The first test keeps fileEnd - 6 from wrapping for tiny files. A next field of 0 fails
        // the header-size test below, which is the normal end of the walk.
        const bool inFile = cursor->fileEnd >= 6 && current <= cursor->fileEnd - 6;
        if (static_cast<int32_t>(current) < static_cast<int32_t>(kTiffHeaderSize) || !inFile) {
            return kResultSuccess;
        }
        uint32_t next = 0;
        if (current == plan.skippedOffset) {
            delta = plan.deltaAfter;
            next = plan.skippedNext;
        } else {
            const int32_t result = AdjustRecorded(cursor, current, delta, edits, &next);
            // A directory that does not fit ends the walk as success, and the changes made before
            // it stay.
            if (result == kResultBadStream) {
                return kResultSuccess;
            }
            if (result != kResultSuccess && result != kResultTagNotFound) {
                UndoPageNumberEdits(cursor, edits);
                return result;
            }
        }
        current = next;
        if (guard.Revisits(current)) {
            return kResultSuccess;
        }
    }
}

// Each edit is taken off the list before it is written back, so a repeated call finds nothing to
// do. A failed seek skips that one edit and the older ones are still restored.
void UndoPageNumberEdits(TiffCursor* cursor, PageNumberEdits* edits) {
    while (edits->count > 0) {
        const PageNumberEdit& edit = edits->edits[--edits->count];
        if (SeekTo(cursor, edit.position) == kResultSuccess) {
            WriteBytes(cursor, &edit.oldValue, sizeof edit.oldValue);
        }
    }
}

void FreePageNumberEdits(PageNumberEdits* edits) {
    if (edits->edits != nullptr) {
        KernelFree(edits->edits);
    }
    *edits = PageNumberEdits{};
}

int32_t OpenTiffForPage(const char* fileName, TiffCursor* cursor, SaveOptions* saveOptions, uint32_t mode,
                        uint16_t version) {
    ResetCursor(cursor, kKernelBadHandle);
    if ((mode & kPageModeNoInsert) != 0) {
        saveOptions->flags &= ~kInsertFlags;
    }
    const bool insert = (saveOptions->flags & kInsertFlags) != 0;
    // Without an insertion, page 0 or 1 means a fresh file, while page 3 opens the existing one
    // and appends.
    if ((saveOptions->pageNumber <= 1 || (mode & kPageModeNoInsert) != 0) && !insert) {
        return CreateNewTiff(fileName, cursor, version);
    }
    const KernelFile handle = KernelFileOpen(fileName, kKernelOpenReadWrite, kKernelPermitWrite);
    if (handle == kKernelBadHandle) {
        return CreateNewTiff(fileName, cursor, version);
    }
    ResetCursor(cursor, handle);
    const bool useOffset = (saveOptions->flags & kSaveUseIfdOffset) != 0;
    int32_t result = OpenTiff(cursor, useOffset ? saveOptions->ifdOffset : 0);
    if (result != kResultSuccess) {
        // The handle is closed first because CreateNewTiff opens the same name again.
        CloseCursorHandle(cursor);
        // What is not a TIFF file is replaced by a new one.
        return result == kResultBadStream ? CreateNewTiff(fileName, cursor, version) : kResultReadFailed;
    }
    // Must be set before MoveToEvenEnd, which starts from it.
    cursor->oldFileEnd = cursor->fileEnd;
    result = ChooseLink(cursor, saveOptions);
    if (result == kResultSuccess) {
        result = MoveToEvenEnd(cursor);
    }
    if (result != kResultSuccess) {
        CloseCursorHandle(cursor);
    }
    return result;
}

int32_t LinkNewPage(TiffCursor* cursor, uint32_t directoryOffset) {
    if (cursor->handle == kKernelBadHandle) {
        return kResultSeekFailed;
    }
    PageNumberEdits edits{};
    int32_t result = kResultSuccess;
    if (cursor->renumberFrom != 0) {
        // The skipped offset 0 is never matched, since the walk ends at 0 before comparing; each
        // directory from the displaced page on gets +1.
        const RenumberPlan plan{cursor->renumberFrom, 0, 0, 1, 1};
        result = RenumberPages(cursor, plan, &edits);
    }
    if (result == kResultSuccess) {
        if (SeekTo(cursor, cursor->linkPosition) != kResultSuccess) {
            result = kResultSeekFailed;
        } else if (WriteLong(cursor, directoryOffset) == 0) {
            result = kResultWriteFailed;
        }
        if (result != kResultSuccess) {
            UndoPageNumberEdits(cursor, &edits);
        }
    }
    FreePageNumberEdits(&edits);
    if (result == kResultSuccess) {
        cursor->flags |= kCursorPageLinked;
    }
    return result;
}

void AbandonNewPage(TiffCursor* cursor) {
    if (cursor->handle == kKernelBadHandle) {
        return;
    }
    // Both flags rule out the cut: a new file has no old length, and a linked page is already part
    // of the chain. The write of zero bytes at the old end is what shortens the file, pad byte
    // included.
    if ((cursor->flags & (kCursorNewFile | kCursorPageLinked)) == 0 && SeekTo(cursor, cursor->oldFileEnd) == kResultSuccess) {
        const uint8_t none = 0;
        KernelFileWrite(cursor->handle, &none, 0);
    }
    CloseCursorHandle(cursor);
}

void CloseTiffForPage(TiffCursor* cursor) { CloseCursorHandle(cursor); }

}  // namespace vorn
