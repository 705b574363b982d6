// Page linking: preparing a TIFF file for a new page (created, appended or
// inserted) and unlinking a page from the chain. The chain is changed last,
// in one 4-byte write, so that a failure part-way leaves the file as it was.
#pragma once

#include <cstdint>

#include "metadata/tiff_cursor.h"
#include "vornflt/records.h"

namespace vorn {

// OpenTiffForPage modes.
inline constexpr uint32_t kPageModeNoInsert = 0x04;

inline constexpr uint16_t kTagPageNumber = 297;

// Opens or creates fileName for a new page. On return the cursor's handle
// is open read-write and positioned at the file's even end, where the
// caller writes the page and its directory; nextOffset holds the value the
// new directory's next field takes. Nothing that the old file's readers see
// has changed yet (only a pad byte may have been added at the end); the
// link is written by LinkNewPage. A new file (kCursorNewFile) is empty: the
// caller writes its header. 1, -4, -5, -7, -9, -14.
int32_t OpenTiffForPage(const char* fileName, TiffCursor* cursor, SaveOptions* saveOptions, uint32_t mode,
                        uint16_t version);

// After the page and its directory (at directoryOffset) are complete: moves
// up the PageNumber tags behind an insertion (when asked for), then links the
// directory into the chain in one 4-byte write. On a failure the PageNumber
// values are put back, so AbandonNewPage restores the old file. 1 or a code.
int32_t LinkNewPage(TiffCursor* cursor, uint32_t directoryOffset);

// After a failure before LinkNewPage succeeded: cuts an existing file back
// to its old length (a new file is left to the caller to remove), closes the
// handle. Safe to call on a cursor whose handle is not open; after a
// successful LinkNewPage it only closes.
void AbandonNewPage(TiffCursor* cursor);

// Closes the cursor's handle after LinkNewPage.
void CloseTiffForPage(TiffCursor* cursor);

// Rewrites the PageNumber tag (SHORT, count 2) of the directory at
// directoryOffset: index + delta (0 when negative), total 0. 1, -4, -5, -7,
// -9 (no directory that fits the file there), -404 (no PageNumber tag).
int32_t AdjustPageNumber(TiffCursor* cursor, uint32_t directoryOffset, int32_t delta);

// PageNumber values changed while relinking pages, kept so that a failure
// before the link is written can put each one back.
struct PageNumberEdit {
    uint32_t position;  // of the entry's value field
    uint32_t oldValue;  // its four bytes as they were in the file
};

struct PageNumberEdits {
    PageNumberEdit* edits;
    uint32_t count;
    uint32_t capacity;
};

// Which PageNumber tags a relinking moves: walking the chain from
// firstOffset, every directory gets deltaBefore until skippedOffset is met;
// that one is passed over (its next field is skippedNext) and the rest get
// deltaAfter.
struct RenumberPlan {
    uint32_t firstOffset;
    uint32_t skippedOffset;
    uint32_t skippedNext;
    int32_t deltaBefore;
    int32_t deltaAfter;
};

// Renumbers along the plan, recording every change in edits. The walk stops
// at the chain's end, at a directory that does not fit the file and at a
// loop. A failed read, write or allocation puts the changes back and gives
// its code; otherwise 1.
int32_t RenumberPages(TiffCursor* cursor, const RenumberPlan& plan, PageNumberEdits* edits);
// Writes the recorded old values back, newest first.
void UndoPageNumberEdits(TiffCursor* cursor, PageNumberEdits* edits);
void FreePageNumberEdits(PageNumberEdits* edits);

}  // namespace vorn
