#include "metadata/stamp_directory.h"

#include <algorithm>

#include "frame/context.h"
#include "vornflt/kernel.h"
#include "vornflt/result_codes.h"

namespace vorn {

namespace {

constexpr uint32_t kLargestEntryCount = 0xFFFF;
// The block the stamp's stream is saved into: what an APP1 segment could
// ever hold of it.
constexpr uint32_t kStampBlockSize = 65535;
constexpr int32_t kStampFormat = 23;
constexpr int32_t kStampBits = 24;
constexpr char kStampFileName[] = "DUMMY";
// Compression, the two resolutions, their unit and the stream's offset and length.
constexpr int32_t kJpegStampEntries = 6;

// Seeks to the end of the file, adding a pad byte when it is odd.
int32_t SeekToEvenEnd(TiffCursor* cursor) {
    uint32_t end = 0;
    if (SeekToEnd(cursor, &end) != kResultSuccess) {
        return kResultSeekFailed;
    }
    if ((end & 1) == 0) {
        return kResultSuccess;
    }
    const uint8_t pad = 0;
    return WriteBytes(cursor, &pad, sizeof pad) != 0 ? kResultSuccess : kResultWriteFailed;
}

// The stamp's stream, in a first-pool block of its own.
struct StampStream {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;

    StampStream() = default;
    StampStream(const StampStream&) = delete;
    StampStream& operator=(const StampStream&) = delete;
    ~StampStream() { FreeBlock(bytes); }
};

// The save that makes the stream: the request's own, for the stamp, as a
// plain sequential stream with nothing of the page's metadata.
void PrepareStampRequest(const StampJob& job, SaveRequest* copy) {
    *copy = *job.request;
    copy->fileName = kStampFileName;
    copy->bitmap = job.stamp;
    copy->bitsPerPixel = kStampBits;
    copy->format = kStampFormat;
    copy->requestFlags |= kRequestNoAppSegments;
    copy->saveOptions.passes = 0;
    copy->stampBitmap = nullptr;
    copy->tagList = nullptr;
    copy->commentRecord = nullptr;
    copy->markerList = nullptr;
}

int32_t EncodeStamp(const StampJob& job, StampStream* stream) {
    stream->bytes = static_cast<uint8_t*>(KernelAlloc(kStampBlockSize));
    if (stream->bytes == nullptr) {
        return kResultNoMemory;
    }
    // Registered without a handle, the memory file is the one the save's
    // open of "DUMMY" finds.
    KernelMemFile memory = 0;
    if (KernelMemFileOpen(&memory, nullptr, kKernelMemFileWrite, stream->bytes, kStampBlockSize) != kKernelOk) {
        return kResultNoMemory;
    }
    SaveRequest copy{};
    PrepareStampRequest(job, &copy);
    const int32_t saved = job.save(&copy);
    KernelMemFileClose(memory, nullptr, &stream->length);
    if (saved == kResultSuccess) {
        return kResultSuccess;
    }
    // A write into the block fails only when the block is full.
    return saved == kResultWriteFailed ? kResultExifTooLong : saved;
}

int32_t WriteJpegStampDirectory(TiffCursor* cursor, const HostBitmap& stamp, const StampStream& stream,
                                uint32_t linkPosition) {
    DirectoryBuilder builder(cursor);
    int32_t result = builder.Begin(kJpegStampEntries, false);
    if (result == kResultSuccess) {
        result = builder.AddShort(kTagCompression, kCompressionOldJpeg);
    }
    if (result == kResultSuccess) {
        result = builder.AddRational(kTagXResolution, ResolutionOf(stamp.xResolution), 1);
    }
    if (result == kResultSuccess) {
        result = builder.AddRational(kTagYResolution, ResolutionOf(stamp.yResolution), 1);
    }
    if (result == kResultSuccess) {
        result = builder.AddShort(kTagResolutionUnit, kUnitInch);
    }
    // The stream follows the other values; its bytes are never converted.
    DirectoryEntry bytes{kTagThumbnailOffset, kTypeUndefined, stream.length, 0};
    if (result == kResultSuccess) {
        result = AppendValue(cursor, &bytes, stream.bytes, kAtFileEnd);
    }
    if (result == kResultSuccess) {
        result = builder.AddLong(kTagThumbnailOffset, EntryWord(bytes));
    }
    if (result == kResultSuccess) {
        result = builder.AddLong(kTagThumbnailLength, stream.length);
    }
    if (result == kResultSuccess) {
        result = builder.Finish(nullptr);
    }
    return result == kResultSuccess ? WriteLinkAt(cursor, linkPosition, builder.offset()) : result;
}

}  // namespace

DirectoryBuilder::~DirectoryBuilder() { FreeBlock(entries_); }

int32_t DirectoryBuilder::Begin(int32_t capacity, bool bigEndian) {
    if (capacity < 1 || static_cast<uint32_t>(capacity) > kLargestEntryCount) {
        return kResultMissingArgument;
    }
    entries_ = static_cast<DirectoryEntry*>(
        KernelAllocClear(static_cast<uint32_t>(sizeof(DirectoryEntry)) * static_cast<uint32_t>(capacity), 1));
    if (entries_ == nullptr) {
        return kResultNoMemory;
    }
    capacity_ = capacity;
    if (const int32_t result = SeekToEvenEnd(cursor_); result != kResultSuccess) {
        return result;
    }
    cursor_->nextOffset = 0;
    const int32_t result = WriteDirectoryHead(cursor_, capacity, bigEndian);
    offset_ = cursor_->ifdOffset;
    return result;
}

int32_t DirectoryBuilder::Add(const EntrySource& source) {
    return AddOrReplaceRawEntry(cursor_, entries_, &count_, capacity_, &source, true);
}

int32_t DirectoryBuilder::AddShort(uint16_t tag, uint16_t value) {
    return Add(EntrySource{tag, kTypeShort, 1, &value});
}

int32_t DirectoryBuilder::AddLong(uint16_t tag, uint32_t value) { return Add(EntrySource{tag, kTypeLong, 1, &value}); }

int32_t DirectoryBuilder::AddRational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
    const uint32_t value[2] = {numerator, denominator};
    return Add(EntrySource{tag, kTypeRational, 1, value});
}

void DirectoryBuilder::Remove(uint16_t tag) {
    const int32_t index = FindRawEntry(entries_, count_, tag);
    if (index < 0) {
        return;
    }
    std::copy(entries_ + index + 1, entries_ + count_, entries_ + index);
    --count_;
}

bool DirectoryBuilder::Has(uint16_t tag) const { return FindRawEntry(entries_, count_, tag) >= 0; }

int32_t DirectoryBuilder::Finish(uint32_t* nextField) {
    uint32_t offset = offset_;
    const int32_t result = WriteRawDirectory(cursor_, entries_, count_, false, &offset, 0, 0);
    if (result == kResultSuccess && nextField != nullptr) {
        *nextField = NextFieldPosition(offset_, static_cast<uint32_t>(count_));
    }
    return result;
}

int32_t WriteLinkAt(TiffCursor* cursor, uint32_t position, uint32_t value) {
    if (SeekTo(cursor, position) != kResultSuccess) {
        return kResultSeekFailed;
    }
    return WriteLong(cursor, value) != 0 ? kResultSuccess : kResultWriteFailed;
}

uint32_t ResolutionOf(int32_t dotsPerInch) {
    return dotsPerInch > 0 ? static_cast<uint32_t>(dotsPerInch) : kDefaultResolution;
}

int32_t WriteStampDirectory(const StampJob& job, TiffCursor* cursor, uint32_t linkPosition) {
    if (job.request == nullptr || job.save == nullptr || cursor == nullptr) {
        return kResultMissingArgument;
    }
    const HostBitmap* stamp = job.stamp;
    if (stamp == nullptr || stamp->bitsPerPixel != kStampBits || (stamp->flags & kHostBitmapHasData) == 0) {
        return kResultMissingArgument;
    }
    // The stamp's directory describes pixels of its own.
    cursor->flags &= ~kCursorCompressedImage;
    if ((job.saveFlags & kSaveExifThumbnail) == 0) {
        return kResultNotAvailable;
    }
    StampStream stream;
    if (const int32_t result = EncodeStamp(job, &stream); result != kResultSuccess) {
        return result;
    }
    return WriteJpegStampDirectory(cursor, *stamp, stream, linkPosition);
}

}  // namespace vorn
