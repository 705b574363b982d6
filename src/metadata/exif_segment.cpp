// The Exif block of a JPEG file updated with new tags. The block is edited
// as a TIFF file held in a kernel memory file, by the same appending update
// as a TIFF page: the bytes it had keep their places and byte order, so
// the offsets inside values that no reader of the directories knows about
// (maker notes above all) still point where they did.
#include <cstring>

#include "metadata/tag_common.h"
#include "metadata/tags.h"

namespace vorn {

namespace {

bool ExifPayload(const uint8_t* payload, uint32_t length) {
    return length > kExifIdentifierSize && std::memcmp(payload, "Exif", 5) == 0;
}

}  // namespace

int32_t FindExifInMarkerList(const MarkerList* markerList, TiffDirectory** directory) {
    *directory = nullptr;
    if (markerList == nullptr || markerList->magic != kMarkerListMagic || markerList->data == nullptr ||
        markerList->length < 2) {
        return kResultSuccess;
    }
    MarkerListWalk walk{markerList->data, markerList->length, 0};
    MarkerListSegment segment{};
    for (;;) {
        const int32_t step = NextListedSegment(walk, &segment);
        if (step != kResultSuccess) {
            return step == kResultOk ? kResultSuccess : step;
        }
        constexpr uint32_t kBlockStart = 4 + kExifIdentifierSize;
        if (segment.marker == kMarkerApp1 && segment.size > kBlockStart &&
            std::memcmp(segment.bytes + 4, "Exif", 5) == 0) {
            bool outOfMemory = false;
            *directory =
                ReadDirectoryFromBuffer(segment.bytes + kBlockStart, segment.size - kBlockStart, false, &outOfMemory);
            return outOfMemory ? kResultNoMemory : kResultSuccess;
        }
    }
}

int32_t MergeIntoExifBlock(const uint8_t* oldBlock, uint32_t oldLength, uint8_t** block, uint32_t* length,
                           const TagNode* tagList, const MarkerList* markerList, const CommentFields* comments,
                           int32_t width, int32_t height) {
    *block = nullptr;
    *length = 0;
    // A segment that says Exif but holds no block to edit is damaged, not
    // absent: it is refused, and nothing of the edit is written elsewhere.
    if (!TiffBlockReadable(oldBlock, oldLength)) {
        return kResultBadStream;
    }
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    if (KernelMemFileOpen(&memory, &file, kKernelMemFileGrow, const_cast<uint8_t*>(oldBlock), oldLength) != kKernelOk) {
        return kResultNoMemory;
    }
    TiffCursor cursor;
    ResetCursor(&cursor, file);
    // The header and first directory were checked: a failure here is a
    // failed read or seek, and is the result.
    int32_t result = OpenTiff(&cursor, 0);
    bool changed = false;
    if (result == kResultSuccess) {
        const DirectoryEdit edit{markerList, tagList, comments, true, width, height};
        result = UpdateMainDirectory(&cursor, edit, &changed);
    }
    void* bytes = nullptr;
    uint32_t size = 0;
    KernelMemFileClose(memory, &bytes, &size);
    if (result == kResultSuccess && changed) {
        *block = static_cast<uint8_t*>(bytes);
        *length = size;
    } else if (bytes != nullptr) {
        KernelBlockFree(bytes);
    }
    return result;
}

int32_t UpdateExifSegment(CodecContext* context, uint32_t payloadLength, uint8_t* payload, const TagNode* tagList,
                          const MarkerList* markerList, const CommentFields* comments, int32_t width, int32_t height) {
    if (!ExifPayload(payload, payloadLength)) {
        return kResultOk;
    }
    uint8_t* block = nullptr;
    uint32_t blockLength = 0;
    int32_t result = MergeIntoExifBlock(payload + kExifIdentifierSize, payloadLength - kExifIdentifierSize, &block,
                                        &blockLength, tagList, markerList, comments, width, height);
    if (result == kResultSuccess && blockLength > kLargestExifBlock) {
        result = kResultSegmentOverflow;
    }
    if (result == kResultSuccess && block != nullptr) {
        // The segment buffer holds 65536 bytes: identifier and block fit.
        std::memcpy(payload + kExifIdentifierSize, block, blockLength);
        result = ReplaceSegmentInPlace(context, payloadLength, payload, blockLength + kExifIdentifierSize);
    }
    if (block != nullptr) {
        KernelBlockFree(block);
    }
    return result;
}

}  // namespace vorn
