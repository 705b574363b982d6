// Page deletion: a page leaves the chain when the field that pointed at it
// takes its next offset. The PageNumber tags of the pages that stay are
// rewritten first and the link last, so a failure part-way can put every
// change back and leave the file as it was; the page's bytes stay in the
// file unreferenced.
#include "metadata/pages.h"
#include "vornflt/result_codes.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

// The page to delete and the field that links it into the chain.
struct DeletionTarget {
    uint32_t offset;
    uint32_t link;
    uint32_t next;
};

int32_t FindTarget(TiffCursor* cursor, const DeletePageRequest* request, DeletionTarget* target) {
    const uint32_t flags = request->saveOptions.flags;
    int32_t result = OpenTiff(cursor, (flags & kSaveUseIfdOffset) != 0 ? request->saveOptions.ifdOffset : 0);
    if (result != kResultSuccess) {
        return result;
    }
    const uint32_t requested = static_cast<uint32_t>(request->pageNumber);
    uint32_t page = requested;
    result = GotoPage(cursor, &page, nullptr);
    if (result != kResultSuccess) {
        return result;
    }
    if (requested != kFirstPage && requested != kLastPage && page != requested) {
        return kResultNoSuchPage;
    }
    target->offset = cursor->ifdOffset;
    target->link = cursor->linkPosition;
    if (target->link == 0) {
        result = FindLinkTo(cursor, target->offset, &target->link);
        if (result != kResultSuccess) {
            return result;
        }
    }
    if (SeekTo(cursor, NextFieldPosition(target->offset, static_cast<uint32_t>(cursor->entryCount))) != kResultSuccess) {
        return kResultSeekFailed;
    }
    if (ReadLong(cursor, &target->next) == 0) {
        return kResultReadFailed;
    }
    // A next field below 8 ends the chain; the link then ends it with 0.
    if (static_cast<int32_t>(target->next) < static_cast<int32_t>(kTiffHeaderSize)) {
        target->next = 0;
    }
    return target->link == kHeaderLinkPosition && target->next == 0 ? kResultOnlyPage : kResultSuccess;
}

int32_t RenumberRemaining(TiffCursor* cursor, const DeletionTarget& target, PageNumberEdits* edits) {
    uint32_t first = 0;
    if (SeekTo(cursor, kHeaderLinkPosition) != kResultSuccess) {
        return kResultSeekFailed;
    }
    if (ReadLong(cursor, &first) == 0) {
        return kResultReadFailed;
    }
    const RenumberPlan plan{first, target.offset, target.next, 0, -1};
    return RenumberPages(cursor, plan, edits);
}

int32_t DeletePage(TiffCursor* cursor, const DeletePageRequest* request) {
    DeletionTarget target{};
    int32_t result = FindTarget(cursor, request, &target);
    if (result != kResultSuccess) {
        return result;
    }
    PageNumberEdits edits{};
    if ((request->saveOptions.flags & kSaveKeepPageNumbers) == 0) {
        result = RenumberRemaining(cursor, target, &edits);
    }
    if (result == kResultSuccess) {
        if (SeekTo(cursor, target.link) != kResultSuccess) {
            result = kResultSeekFailed;
        } else if (WriteLong(cursor, target.next) == 0) {
            result = kResultWriteFailed;
        }
        if (result != kResultSuccess) {
            UndoPageNumberEdits(cursor, &edits);
        }
    }
    FreePageNumberEdits(&edits);
    return result;
}

}  // namespace

}  // namespace vorn

using namespace vorn;

extern "C" VORNFLT_API int32_t VORN_CALL fltDeletePage(DeletePageRequest* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    if (request->fileName == nullptr) {
        return kResultNoFileName;
    }
    const KernelFile handle = KernelFileOpen(request->fileName, kKernelOpenReadWrite, kKernelPermitWrite);
    if (handle == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    TiffCursor cursor;
    ResetCursor(&cursor, handle);
    const int32_t result = DeletePage(&cursor, request);
    KernelFileClose(handle);
    return result;
}
