// fltSetComment: a comment record written into a TIFF page (its directory
// and sub-directories, the IPTC datasets in tag 33723) or into a JPEG file
// segment by segment during one header pass: the Exif block, the Photoshop
// segment's IPTC resource, and the host's own segments in front of the
// first table, frame or scan segment. A JFIF file in which nothing could be
// updated gets a new Photoshop segment behind SOI in a second pass.
#include <cstring>

#include "frame/context.h"
#include "metadata/comments_fields.h"
#include "metadata/iptc.h"
#include "metadata/tag_common.h"
#include "metadata/tags.h"
#include "streams/byte_reader.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

constexpr int32_t kMarkerSoi = 0xD8;
constexpr int32_t kMarkerFirstRestart = 0xD0;
constexpr int32_t kMarkerEoi = 0xD9;
constexpr int32_t kMarkerApp0 = 0xE0;
constexpr int32_t kMarkerApp15 = 0xEF;
constexpr int32_t kMarkerComment = 0xFE;
constexpr uint32_t kMarkerBytes = 2;
constexpr uint32_t kLengthFieldBytes = 2;

bool JpegFormat(int32_t format) {
    return format == 10 || format == 21 || format == 23 || format == 98 || format == 101;
}

bool ExifJpegFormat(int32_t format) { return format == 98 || format == 101; }

const SetCommentRequest* RequestOf(const CommentState& comments) {
    return static_cast<const SetCommentRequest*>(comments.commentRequest);
}

// Results after which the edits made so far are a complete file worth
// keeping: success, or a field or list that was refused. A failed read,
// write, seek or allocation leaves the file as it was.
bool KeepsEdits(int32_t result) {
    return result == kResultSuccess || result == kResultMissingArgument || result == kResultSegmentOverflow ||
           result == kResultBadTagType || result == kResultCannotTransform;
}

// ------------------------------------------------------------ the segments

int32_t UpdateExif(CodecContext* context, uint32_t length, uint8_t* payload) {
    CommentState& comments = context->state.comments;
    const SetCommentRequest* request = RequestOf(comments);
    const int32_t result = UpdateExifSegment(context, length, payload, request->tagList, request->markerList,
                                             comments.fields, request->fileInfo.width, request->fileInfo.height);
    // An APP1 segment that is not Exif updates nothing; a damaged Exif
    // block is refused and ends the pass.
    if (result == kResultOk) {
        return kResultOk;
    }
    comments.commentResult = result;
    return result == kResultSuccess ? kResultOk : result;
}

bool PhotoshopSegment(const uint8_t* payload, uint32_t length) {
    return IsPhotoshopPayload(payload, length) && payload[kPhotoshopIdentifierSize - 1] == 0;
}

// payload is the segment buffer, which holds any payload a segment can carry.
void UpdatePhotoshop(CodecContext* context, uint32_t length, uint8_t* payload) {
    CommentState& comments = context->state.comments;
    const CommentRecord* record = comments.fields->Record();
    if (!PhotoshopSegment(payload, length) || !HasIptcDatasets(record)) {
        return;
    }
    uint32_t newLength = length;
    bool changed = false;
    comments.commentResult = UpdatePhotoshopPayload(record, payload, &newLength, &changed);
    if (changed) {
        comments.commentResult = ReplaceSegmentInPlace(context, length, payload, newLength);
    }
}

// The host's segments that go into the file: all but a JFIF or JFXX APP0
// and an Exif APP1, which the file has or does not want twice.
bool InsertedSegment(const MarkerListSegment& segment) {
    const uint8_t* payload = segment.bytes + kMarkerBytes + kLengthFieldBytes;
    const uint32_t length = segment.size >= 4 ? segment.size - 4 : 0;
    if (segment.marker == kMarkerApp0 && length >= 4 &&
        (std::memcmp(payload, "JFIF", 4) == 0 || std::memcmp(payload, "JFXX", 4) == 0)) {
        return false;
    }
    return !(segment.marker == kMarkerApp0 + 1 && length >= 5 && std::memcmp(payload, "Exif", 5) == 0);
}

// A segment of the list that its bytes do not hold whole.
bool CutShort(const MarkerListSegment& segment) {
    if (segment.size < 4 || (segment.marker >= kMarkerFirstRestart && segment.marker <= kMarkerEoi)) {
        return false;
    }
    return (uint32_t{segment.bytes[2]} << 8 | segment.bytes[3]) + kMarkerBytes != segment.size;
}

// The list's segments to insert, one after the other, in a new block (null
// when there is none). 1, -1, or -13 for a malformed list.
int32_t CollectSegments(const MarkerList* list, uint8_t** block, uint32_t* size) {
    *block = nullptr;
    *size = 0;
    if (list->magic != kMarkerListMagic || list->data == nullptr || list->length < 2) {
        return kResultSuccess;
    }
    auto* out = static_cast<uint8_t*>(KernelAlloc(list->length));
    if (out == nullptr) {
        return kResultNoMemory;
    }
    MarkerListWalk walk{list->data, list->length, 0};
    MarkerListSegment segment{};
    int32_t result = kResultSuccess;
    while ((result = NextListedSegment(walk, &segment)) == kResultSuccess) {
        if (CutShort(segment)) {
            result = kResultMissingArgument;
            break;
        }
        if (InsertedSegment(segment)) {
            std::memcpy(out + *size, segment.bytes, segment.size);
            *size += segment.size;
        }
    }
    if (result != kResultOk || *size == 0) {
        KernelFree(out);
        *size = 0;
        return result == kResultOk ? kResultSuccess : result;
    }
    *block = out;
    return kResultSuccess;
}

bool StandaloneMarker(int32_t marker) { return marker >= kMarkerFirstRestart && marker <= kMarkerEoi; }

// Where the marker of the segment just read starts in the file, checked
// against the bytes there; false when the reader has moved off it.
bool SegmentStart(CodecContext* context, int32_t marker, uint32_t length, uint32_t* position) {
    const uint32_t end = CurrentOffset(context);
    const uint32_t size = kMarkerBytes + (StandaloneMarker(marker) ? 0 : kLengthFieldBytes + length);
    if (end < size) {
        return false;
    }
    uint8_t found[2] = {};
    const bool read = ReadInputAt(context, end - size, found, sizeof found) == kResultOk;
    const bool back = SeekInput(context, end, 0) == kResultOk;
    *position = end - size;
    return read && back && found[0] == 0xFF && found[1] == marker;
}

// The host's segments go in front of the first table, frame or scan
// segment, once.
void InsertMarkerList(CodecContext* context, int32_t marker, uint32_t length) {
    CommentState& comments = context->state.comments;
    // The request is the host's; the filter clears its list once inserted.
    auto* request = const_cast<SetCommentRequest*>(RequestOf(comments));
    uint8_t* block = nullptr;
    uint32_t size = 0;
    int32_t result = CollectSegments(request->markerList, &block, &size);
    uint32_t position = 0;
    if (result == kResultSuccess && block != nullptr) {
        result = SegmentStart(context, marker, length, &position) ? InsertIntoJpeg(context, position, block, size)
                                                                  : kResultBadStream;
    }
    FreeBlock(block);
    request->markerList = nullptr;
    comments.commentResult = result;
}

int32_t InsertPhotoshopSegment(CodecContext* context) {
    CommentState& comments = context->state.comments;
    uint8_t* segment = nullptr;
    uint32_t size = 0;
    int32_t result = BuildPhotoshopSegment(comments.fields->Record(), &segment, &size, kMarkerPhotoshop);
    if (result == kResultSuccess) {
        result = InsertIntoJpeg(context, CurrentOffset(context), segment, size);
    }
    FreeBlock(segment);
    comments.commentResult = result;
    // The segment is in (or failed): nothing else in the file changes.
    return result;
}

bool TableFrameOrScan(int32_t marker) {
    return marker != kMarkerSoi && marker != kMarkerComment && (marker < kMarkerApp0 || marker > kMarkerApp15);
}

int32_t SetCommentHook(CodecContext* context, int32_t marker, uint32_t length, uint8_t* payload) {
    CommentState& comments = context->state.comments;
    if (comments.commentPass == kCommentPassNewPhotoshop) {
        if (marker != kMarkerSoi) {
            return kResultOk;
        }
        context->hookVerdict = 1;
        return InsertPhotoshopSegment(context);
    }
    if (marker == kMarkerApp0 + 1) {
        return UpdateExif(context, length, payload);
    }
    if (marker == kMarkerPhotoshop) {
        UpdatePhotoshop(context, length, payload);
        return kResultOk;
    }
    if (TableFrameOrScan(marker) && RequestOf(comments)->markerList != nullptr) {
        InsertMarkerList(context, marker, length);
    }
    return kResultOk;
}

// ---------------------------------------------------------------- passes

// One header pass over the file with the hook; its result is the one the
// hook leaves. The file is kept edited when that result allows it.
int32_t RunUpdatePass(CodecContext* context, SetCommentRequest* request, const CommentFields* fields, uint32_t pass) {
    const KernelFile file = KernelFileOpen(request->fileName, kKernelOpenReadWrite, kKernelPermitWrite);
    if (file == kKernelBadHandle) {
        return kResultCannotCreate;
    }
    context->inputBufferSize = 1024;
    context->hookVerdict = 0;
    if (const int32_t result = BeginJpegUpdate(context, request->fileName, file, SetCommentHook); result != kResultOk) {
        ReleaseInputBuffers(context);
        return result;
    }
    CommentState& comments = context->state.comments;
    comments.commentRequest = request;
    comments.commentResult = kResultNothingUpdated;
    comments.commentPass = pass;
    comments.fields = fields;
    // A pass that fails has not offered every segment to the hook: the
    // edits made so far are not the whole update.
    const int32_t headers = ReadHeaders(context);
    int32_t result = headers < 0 ? headers : comments.commentResult;
    const int32_t finished = FinishJpegUpdate(context, KeepsEdits(result));
    if (KeepsEdits(result) && finished != kResultSuccess) {
        result = finished;
    }
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    return result;
}

int32_t SetCommentInJpeg(SetCommentRequest* request) {
    const RecordCommentFields fields(request->commentRecord);
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        return kResultNoMemory;
    }
    int32_t result = RunUpdatePass(context, request, &fields, 0);
    if (!ExifJpegFormat(request->fileInfo.format) && result == kResultNothingUpdated && fields.HasIptc()) {
        result = RunUpdatePass(context, request, &fields, kCommentPassNewPhotoshop);
    }
    DestroyCodecContext(context);
    return result;
}

int32_t SetCommentInTiff(SetCommentRequest* request) {
    const KernelFile file = KernelFileOpen(request->fileName, kKernelOpenReadWrite, kKernelPermitRead);
    if (file == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    const RecordCommentFields fields(request->commentRecord);
    TiffCursor cursor;
    ResetCursor(&cursor, file);
    const SaveOptions options = request->saveOptions;
    const int32_t result = UpdateTiffPage(&cursor, &options, request->markerList, nullptr, &fields);
    KernelFileClose(file);
    return result;
}

}  // namespace

}  // namespace vorn

using namespace vorn;

extern "C" VORNFLT_API int32_t VORN_CALL fltSetComment(SetCommentRequest* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    if (request->fileName == nullptr) {
        return JpegFormat(request->fileInfo.format) ? kResultCannotCreate : kResultCannotOpen;
    }
    return JpegFormat(request->fileInfo.format) ? SetCommentInJpeg(request) : SetCommentInTiff(request);
}
