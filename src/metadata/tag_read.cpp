// fltGetTag: one tag of a page's main directory, from a TIFF file or from
// the Exif block of a JPEG file's first APP1 segment.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "frame/context.h"
#include "metadata/tag_common.h"
#include "metadata/tags.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

// The host's format codes of TIFF containers: JPEG pages, 4:2:0 and 4:2:2
// JPEG pages, and proprietary pages.
constexpr int32_t kTiffFormats[] = {11, 22, 24, 138};

// A linear search of the table. In fltGetTag a listed code such as 138 is read as a TIFF file, and
// every other code goes to the JPEG path.
bool TiffContainerFormat(int32_t format) {
    return std::find(std::begin(kTiffFormats), std::end(kTiffFormats), format) != std::end(kTiffFormats);
}

// Page 0 is the first page and 0xFFFFFFFF the last; any other page the
// walk does not reach does not exist.
int32_t WalkToPage(TiffCursor* cursor, uint32_t requested) {
    // GotoPage takes the wanted page in reached and leaves there the page it stopped at, so
    // requested stays untouched for the comparison below.
    uint32_t reached = requested;
    const int32_t result = GotoPage(cursor, &reached, nullptr);
    if (result != kResultSuccess) {
        return result;
    }
    const bool named = requested != kFirstPage && requested != kLastPage;
    // A walk that stops at page 2 when 7 was asked for gives the no-such-page result; the first
    // and last page values are exempt from this test.
    return named && reached < requested ? kResultNoSuchPage : kResultSuccess;
}

// Reads the current directory's entries in turn up to the one with tag.
int32_t FindEntryOnDisk(TiffCursor* cursor, uint16_t tag, DirectoryEntry* entry) {
    // The scan does not rely on the entries being sorted, and the first of duplicate tags wins. It
    // overwrites entry at each step, so entry is meaningful only on success.
    for (int32_t i = 0; i < cursor->entryCount; ++i) {
        if (ReadEntryAt(cursor, entry) == 0) {
            return kResultReadFailed;
        }
        if (entry->tag == tag) {
            return kResultSuccess;
        }
    }
    return kResultTagNotFound;
}

bool ExifBlockPayload(const uint8_t* payload, uint32_t length) {
    // At least 8 bytes are needed: the 6-byte identifier and the 2 byte-order characters read
    // below. Comparing 5 bytes includes the zero behind "Exif".
    if (length < kExifIdentifierSize + 2 || std::memcmp(payload, "Exif", 5) != 0) {
        return false;
    }
    const uint8_t* order = payload + kExifIdentifierSize;
    return (order[0] == 'I' && order[1] == 'I') || (order[0] == 'M' && order[1] == 'M');
}

// Only the first APP1 segment counts, whatever it holds.
int32_t GetTagHook(CodecContext* context, int32_t marker, uint32_t length, uint8_t* payload) {
    if (marker != kMarkerApp1) {
        return kResultOk;
    }
    TagState& tags = context->state.tags;
    if (!ExifBlockPayload(payload, length)) {
        // Still the not-found result that GetTagFromJpeg set before the pass; returning it rather
        // than kResultOk keeps a later APP1 segment from being considered.
        return tags.tagResult;
    }
    KernelMemFile memory = 0;
    KernelFile block = kKernelBadHandle;
    // The block is opened without its identifier, so position 0 is the TIFF header, from which the
    // offsets in the block count.
    if (KernelMemFileOpen(&memory, &block, kKernelMemFileRead, payload + kExifIdentifierSize,
                          length - kExifIdentifierSize) != kKernelOk) {
        tags.tagResult = kResultNoMemory;
        return tags.tagResult;
    }
    // The request's page number and directory offset apply inside the block here, just as they do
    // in a TIFF file.
    tags.tagResult = GetTagFromTiff(block, static_cast<const TagRequest*>(tags.tagRequest));
    KernelMemFileClose(memory, nullptr, nullptr);
    return tags.tagResult;
}

int32_t GetTagFromJpeg(KernelFile file, const TagRequest* request) {
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        return kResultNoMemory;
    }
    context->inputBufferSize = 1024;
    context->hookVerdict = 0;
    int32_t result = AttachInputFile(file, context, GetTagHook);
    if (result == kResultOk) {
        TagState& tags = context->state.tags;
        // The hook reads both fields, so they must be set before ReadHeaders runs. The not-found
        // result stands when the pass meets no APP1 segment.
        tags.tagRequest = request;
        tags.tagResult = kResultTagNotFound;
        Frame(context).pageNumber = request->loadOptions.pageNumber;
        Frame(context).ifdOffset =
            (request->loadOptions.flags & kLoadUseIfdOffset) != 0 ? request->loadOptions.ifdOffset : 0;
        ReadHeaders(context);
        result = tags.tagResult;
    }
    // The cleanup also runs when attaching the input failed.
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    DestroyCodecContext(context);
    return result;
}

}  // namespace

int32_t GetTagFromTiff(KernelFile handle, const TagRequest* request) {
    TiffCursor cursor;
    ResetCursor(&cursor, handle);
    const LoadOptions& options = request->loadOptions;
    const uint32_t offset = (options.flags & kLoadUseIfdOffset) != 0 ? options.ifdOffset : 0;
    int32_t result = OpenTiff(&cursor, offset);
    if (result == kResultSuccess) {
        result = WalkToPage(&cursor, static_cast<uint32_t>(options.pageNumber));
    }
    DirectoryEntry entry{};
    if (result == kResultSuccess) {
        result = FindEntryOnDisk(&cursor, request->tagId, &entry);
    }
    // Up to here nothing has been written to the request, so a missing page or tag leaves the
    // caller's outputs as they were.
    if (result != kResultSuccess) {
        return result;
    }
    if (request->typeOut != nullptr) {
        *request->typeOut = entry.type;
    }
    if (request->countOut != nullptr) {
        *request->countOut = entry.count;
    }
    // With a null buffer the call only reports type and count, from which the caller can size the
    // buffer for a second call. If reading the value fails, type and count are already set.
    return request->buffer == nullptr ? kResultSuccess : ReadEntryValue(&cursor, &entry, request->buffer);
}

}  // namespace vorn

using namespace vorn;

extern "C" VORNFLT_API int32_t VORN_CALL fltGetTag(TagRequest* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    const KernelFile file = OpenFileForReading(request->fileName);
    if (file == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    const int32_t result =
        TiffContainerFormat(request->fileInfo.format) ? GetTagFromTiff(file, request) : GetTagFromJpeg(file, request);
    // The handle opened above is closed here after either reader, whatever the result.
    KernelFileClose(file);
    return result;
}
