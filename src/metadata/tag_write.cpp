// fltSetTag, and the update of one TIFF page's directory in its file.
// Whatever fails before the page's link is written, the file is cut back to
// its old length and is what it was.
#include "frame/context.h"
#include "metadata/tag_common.h"
#include "metadata/tags.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

// The host's format codes of Exif JPEG files (any sampling, and 4:2:0).
constexpr int32_t kFormatExifJpeg = 98;
constexpr int32_t kFormatExifJpeg420 = 101;

bool ExifJpegFormat(int32_t format) { return format == kFormatExifJpeg || format == kFormatExifJpeg420; }

// Takes the file back to its length before the update.
void CutBack(TiffCursor* cursor) {
    if (SeekTo(cursor, cursor->fileEnd) == kResultSuccess) {
        KernelFileWrite(cursor->handle, nullptr, 0);
    }
}

int32_t OpenPage(TiffCursor* cursor, const SaveOptions* saveOptions) {
    const uint32_t offset = (saveOptions->flags & kSaveUseIfdOffset) != 0 ? saveOptions->ifdOffset : 0;
    int32_t result = OpenTiff(cursor, offset);
    const uint32_t requested = saveOptions->pageNumber;
    uint32_t reached = requested;
    if (result == kResultSuccess) {
        result = GotoPage(cursor, &reached, nullptr);
    }
    const bool named = requested != kFirstPage && requested != kLastPage;
    return result == kResultSuccess && named && reached < requested ? kResultNoSuchPage : result;
}

// Serves one APP1 segment of an Exif JPEG; a handled segment ends the pass.
int32_t SetTagHook(CodecContext* context, int32_t marker, uint32_t length, uint8_t* payload) {
    if (marker != kMarkerApp1) {
        return kResultOk;
    }
    TagState& tags = context->state.tags;
    const auto* request = static_cast<const SetTagRequest*>(tags.tagRequest);
    tags.tagResult = UpdateExifSegment(context, length, payload, request->tagList, request->markerList, nullptr,
                                       request->fileInfo.width, request->fileInfo.height);
    return tags.tagResult;
}

int32_t SetTagInJpeg(const SetTagRequest* request) {
    const KernelFile file = KernelFileOpen(request->fileName, kKernelOpenReadWrite, kKernelPermitWrite);
    if (file == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        KernelFileClose(file);
        return kResultNoMemory;
    }
    context->inputBufferSize = 1024;
    context->hookVerdict = 0;
    int32_t result = BeginJpegUpdate(context, request->fileName, file, SetTagHook);
    if (result == kResultOk) {
        TagState& tags = context->state.tags;
        tags.tagRequest = request;
        tags.tagResult = kResultNothingUpdated;
        // A pass that fails before an Exif segment was handled cannot tell
        // whether the file has one: its failure is the answer.
        const int32_t pass = ReadHeaders(context);
        result = pass < 0 ? pass : tags.tagResult;
        const int32_t finished = FinishJpegUpdate(context, result == kResultSuccess);
        if (result == kResultSuccess) {
            result = finished;
        }
    }
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    DestroyCodecContext(context);
    return result;
}

int32_t SetTagInTiff(const SetTagRequest* request) {
    const KernelFile file = KernelFileOpen(request->fileName, kKernelOpenReadWrite, kKernelPermitRead);
    if (file == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    TiffCursor cursor;
    ResetCursor(&cursor, file);
    const SaveOptions options = request->saveOptions;
    const int32_t result = UpdateTiffPage(&cursor, &options, request->markerList, request->tagList, nullptr);
    KernelFileClose(file);
    return result;
}

}  // namespace

int32_t UpdateTiffPage(TiffCursor* cursor, const SaveOptions* saveOptions, const MarkerList* markerList,
                       const TagNode* tagList, const CommentFields* comments) {
    if (const int32_t result = OpenPage(cursor, saveOptions); result != kResultSuccess) {
        return result;
    }
    const DirectoryEdit edit{markerList, tagList, comments, false, 0, 0};
    bool written = false;
    const int32_t result = UpdateMainDirectory(cursor, edit, &written);
    if (result != kResultSuccess) {
        CutBack(cursor);
    }
    return result;
}

}  // namespace vorn

using namespace vorn;

extern "C" VORNFLT_API int32_t VORN_CALL fltSetTag(SetTagRequest* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    if (request->fileName == nullptr) {
        return kResultCannotOpen;
    }
    return ExifJpegFormat(request->fileInfo.format) ? SetTagInJpeg(request) : SetTagInTiff(request);
}
