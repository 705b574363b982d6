/*
 * Decides which comment fields, tag values and directory entries count as usable, and steps
 * through a list of JPEG marker segments. The functions keep no state of their own. The walk's
 * progress lives in the caller's MarkerListWalk, so one walk is passed again until the result is
 * no longer kResultSuccess.
 */
#include "metadata/tag_common.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "metadata/tags.h"
#include "vornflt/result_codes.h"

namespace vorn {

namespace {

constexpr uint32_t kFirstPrivateTag = 32768;

bool StandaloneMarker(uint8_t marker) { return (marker >= 0xD0 && marker <= 0xD9); }

}  // namespace

const CommentPair* CommentFields::MainComment(uint32_t index) const {
    if (record_ == nullptr || index >= kMainCommentCount) {
        return nullptr;
    }
    const CommentPair& pair = record_->pairs[index];
    return pair.data != nullptr && pair.length != 0 ? &pair : nullptr;
}

// Bytes keep their memory order, and those beyond a short value stay 0.
uint32_t InlineValueWord(const void* data, uint32_t size) {
    uint32_t word = 0;
    if (data != nullptr) {
        std::memcpy(&word, data, std::min(size, kInlineValueLimit));
    }
    return word;
}

bool NodeValueSize(const TagNode& node, uint32_t* size) {
    // Widened first: 0x40000000 elements of 4 bytes would wrap to 0 in 32 bits. A count of 0
    // passes even without data.
    const uint64_t bytes = uint64_t{node.count} * ElementSize(node.type);
    if (bytes > 0xFFFFFFFFu || (bytes > 0 && node.data == nullptr)) {
        return false;
    }
    *size = static_cast<uint32_t>(bytes);
    return true;
}

bool Carried(const DirectoryEntry& entry) {
    uint32_t size = 0;
    const EntryClass kind = ClassifyEntry(&entry, &size);
    return kind == EntryClass::Inline || kind == EntryClass::External;
}

bool CarriedToMainDirectory(const DirectoryEntry& entry) {
    if (entry.tag >= kFirstPrivateTag) {
        // These two hold offsets of other directories, which mean nothing once copied elsewhere.
        return entry.tag != kTagExifDirectory && entry.tag != kTagGpsDirectory;
    }
    return std::find(std::begin(kMainCommentTags), std::end(kMainCommentTags), entry.tag) != std::end(kMainCommentTags);
}

int32_t NextListedSegment(MarkerListWalk& walk, MarkerListSegment* segment) {
    if (walk.position >= walk.length) {
        return kResultOk;
    }
    const uint32_t left = walk.length - walk.position;
    const uint8_t* bytes = walk.data + walk.position;
    if (left < 2 || bytes[0] != 0xFF || bytes[1] == 0x00 || bytes[1] == 0xFF) {
        return kResultMissingArgument;
    }
    uint32_t size = 2;
    if (!StandaloneMarker(bytes[1])) {
        if (left < 4) {
            return kResultMissingArgument;
        }
        // The length field counts itself but not the marker: 00 10 gives 18 bytes, while 0 or 1 is
        // refused below.
        size = (uint32_t{bytes[2]} << 8 | bytes[3]) + 2;
        if (size < 4) {
            return kResultMissingArgument;
        }
        // A segment cut short is delivered with the bytes left, so position never passes length.
        size = std::min(size, left);
    }
    *segment = MarkerListSegment{bytes[1], bytes, size};
    walk.position += size;
    return kResultSuccess;
}

}  // namespace vorn
