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
// The image's size and samples, its one strip, resolution and planes; YCbCr
// adds its subsampling, chroma siting and reference values.
constexpr int32_t kRgbStampEntries = 13;
constexpr int32_t kYccStampEntries = 16;


constexpr uint16_t kPlanesInterleaved = 1;
constexpr uint16_t kCositedChroma = 2;
constexpr uint32_t kRgbBytes = 3;
constexpr uint32_t kYccPairBytes = 4;
// A stored row stays below this many bytes.
constexpr uint64_t kLargestStampRow = 65536;
constexpr int32_t kBottomUpView = 4;
constexpr int32_t kBlueFirstOrder = 1;
constexpr int32_t kRedFirstOrder = 0;
// Fixed point of the YCbCr conversion: 16 fraction bits.
constexpr int32_t kFixedHalf = 1 << 15;
constexpr int32_t kChromaCentre = 128;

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

// The stamp's own resolution, in dots per inch.
int32_t AddStampResolution(DirectoryBuilder& builder, const HostBitmap& stamp) {
    int32_t result = builder.AddRational(kTagXResolution, ResolutionOf(stamp.xResolution), 1);
    if (result == kResultSuccess) {
        result = builder.AddRational(kTagYResolution, ResolutionOf(stamp.yResolution), 1);
    }
    if (result == kResultSuccess) {
        result = builder.AddShort(kTagResolutionUnit, kUnitInch);
    }
    return result;
}

int32_t WriteJpegStampDirectory(TiffCursor* cursor, const HostBitmap& stamp, const StampStream& stream,
                                uint32_t linkPosition) {
    DirectoryBuilder builder(cursor);
    int32_t result = builder.Begin(kJpegStampEntries, false);
    if (result == kResultSuccess) {
        result = builder.AddShort(kTagCompression, kCompressionOldJpeg);
    }
    if (result == kResultSuccess) {
        result = AddStampResolution(builder, stamp);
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

// ---------------------------------------------------------------- uncompressed stamps

// A stamp row is read from the bitmap and written converted; the chosen
// sample layout is what the directory describes.
struct StampRows {
    bool ycc;
    uint32_t width;
    uint32_t height;
    // Bytes of one stored row: three per pixel, or four per pair of pixels.
    uint32_t rowBytes;
};

// A row of bytes 65536 or longer is refused, and so is a strip whose byte
// count a LONG cannot hold.
int32_t PlanStampRows(const HostBitmap& stamp, uint32_t saveFlags, StampRows* rows) {
    rows->ycc = (saveFlags & kSaveYccStamp) != 0;
    rows->width = static_cast<uint32_t>(std::max(stamp.width, 0));
    rows->height = static_cast<uint32_t>(std::max(stamp.height, 0));
    if (rows->width == 0 || rows->height == 0) {
        return kResultMissingArgument;
    }
    const uint64_t pairs = (uint64_t{rows->width} + 1) / 2;
    const uint64_t rowBytes = rows->ycc ? kYccPairBytes * pairs : uint64_t{kRgbBytes} * rows->width;
    if (rowBytes >= kLargestStampRow || rowBytes * rows->height > UINT32_MAX) {
        return kResultExifTooLong;
    }
    rows->rowBytes = static_cast<uint32_t>(rowBytes);
    return kResultSuccess;
}

// Full-range YCbCr as a JPEG file's interchange format defines it, in
// 16-bit fixed point rounded to the nearest value: luma per pixel, chroma
// the mean of the pair that shares it.
uint8_t LumaOf(const uint8_t* rgb) {
    return static_cast<uint8_t>((19595 * rgb[0] + 38470 * rgb[1] + 7471 * rgb[2] + kFixedHalf) >> 16);
}

// Cb or Cr of a pair: weights are the red, green and blue weights in units
// of 1/65536; the shift by 17 halves the sum of the two pixels' terms.
uint8_t PairChroma(const uint8_t* first, const uint8_t* second, const int32_t (&weights)[3]) {
    int32_t sum = (kChromaCentre << 17) + (1 << 16);
    for (int32_t c = 0; c < 3; ++c) {
        sum += weights[c] * (first[c] + second[c]);
    }
    return static_cast<uint8_t>(std::clamp(sum >> 17, 0, 255));
}

// Each pair of pixels becomes its two lumas, then Cb and Cr. The last pair
// of an odd width repeats its only pixel, so its chroma is that pixel's own.
void ConvertRowToYcc(const uint8_t* rgb, uint32_t width, uint8_t* out) {
    static constexpr int32_t kBlueDifference[3] = {-11059, -21709, 32768};
    static constexpr int32_t kRedDifference[3] = {32768, -27439, -5329};
    for (uint32_t x = 0; x < width; x += 2) {
        const uint8_t* first = rgb + size_t{x} * kRgbBytes;
        const uint8_t* second = x + 1 < width ? first + kRgbBytes : first;
        out[0] = LumaOf(first);
        out[1] = LumaOf(second);
        out[2] = PairChroma(first, second, kBlueDifference);
        out[3] = PairChroma(first, second, kRedDifference);
        out += kYccPairBytes;
    }
}

// The kernel bitmap's rows as stored, and a row of the stored form.
struct RowBuffers {
    uint8_t* pixels = nullptr;
    uint8_t* converted = nullptr;

    RowBuffers() = default;
    RowBuffers(const RowBuffers&) = delete;
    RowBuffers& operator=(const RowBuffers&) = delete;
    ~RowBuffers() {
        FreeBlock(pixels);
        FreeBlock(converted);
    }
};

// Top row first: a bottom-up bitmap keeps it last. Rows go out red first,
// converted from the kernel's blue-first order where the bitmap keeps that.
int32_t WriteStampRows(TiffCursor* cursor, HostBitmap* stamp, const StampRows& rows) {
    RowBuffers buffers;
    buffers.pixels = static_cast<uint8_t*>(KernelAlloc(kRgbBytes * rows.width));
    buffers.converted = rows.ycc ? static_cast<uint8_t*>(KernelAlloc(rows.rowBytes)) : nullptr;
    if (buffers.pixels == nullptr || (rows.ycc && buffers.converted == nullptr)) {
        return kResultNoMemory;
    }
    const auto width = static_cast<int32_t>(rows.width);
    for (uint32_t row = 0; row < rows.height; ++row) {
        const uint32_t stored = stamp->orientation == kBottomUpView ? rows.height - 1 - row : row;
        if (KernelBitmapGetRows(stamp, buffers.pixels, static_cast<int32_t>(stored),
                                static_cast<int32_t>(kRgbBytes * rows.width)) < 1) {
            return kResultBadStream;
        }
        if (stamp->order == kBlueFirstOrder) {
            KernelConvertRow(buffers.pixels, width, kStampBits, kStampBits, kBlueFirstOrder, kRedFirstOrder, 0, 0);
        }
        if (rows.ycc) {
            ConvertRowToYcc(buffers.pixels, rows.width, buffers.converted);
        }
        if (WriteBytes(cursor, rows.ycc ? buffers.converted : buffers.pixels, rows.rowBytes) == 0) {
            return kResultWriteFailed;
        }
    }
    return kResultSuccess;
}

// What every uncompressed stamp's directory says of its samples.
int32_t AddSampleLayout(DirectoryBuilder& builder, const StampRows& rows) {
    static constexpr uint16_t kBitsPerSample[3] = {8, 8, 8};
    int32_t result = builder.AddLong(kTagImageWidth, rows.width);
    if (result == kResultSuccess) {
        result = builder.AddLong(kTagImageLength, rows.height);
    }
    if (result == kResultSuccess) {
        result = builder.Add(EntrySource{kTagBitsPerSample, kTypeShort, 3, kBitsPerSample});
    }
    if (result == kResultSuccess) {
        result = builder.AddShort(kTagCompression, kCompressionNone);
    }
    if (result == kResultSuccess) {
        result = builder.AddShort(kTagPhotometric, rows.ycc ? kPhotometricYcc : kPhotometricRgb);
    }
    if (result == kResultSuccess) {
        result = builder.AddShort(kTagSamplesPerPixel, kRgbBytes);
    }
    if (result == kResultSuccess) {
        result = builder.AddLong(kTagRowsPerStrip, rows.height);
    }
    if (result == kResultSuccess) {
        result = builder.AddLong(kTagStripByteCounts, rows.rowBytes * rows.height);
    }
    if (result == kResultSuccess) {
        result = builder.AddShort(kTagPlanarConfiguration, kPlanesInterleaved);
    }
    return result;
}

// Luma pairs share one chroma sample, sited with the first of them; the
// samples span the full range.
int32_t AddYccDescription(DirectoryBuilder& builder) {
    static constexpr uint16_t kSubsampling[2] = {2, 1};
    static constexpr uint32_t kReferenceBlackWhite[12] = {0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1};
    int32_t result = builder.Add(EntrySource{kTagYccSubsampling, kTypeShort, 2, kSubsampling});
    if (result == kResultSuccess) {
        result = builder.AddShort(kTagYccPositioning, kCositedChroma);
    }
    if (result == kResultSuccess) {
        result = builder.Add(EntrySource{kTagReferenceBlackWhite, kTypeRational, 6, kReferenceBlackWhite});
    }
    return result;
}

// The directory, its values behind it, then the one strip of every row
// behind those; the directory is linked once the strip is complete.
int32_t WriteUncompressedStampDirectory(TiffCursor* cursor, HostBitmap* stamp, const StampRows& rows,
                                        uint32_t linkPosition) {
    DirectoryBuilder builder(cursor);
    int32_t result = builder.Begin(rows.ycc ? kYccStampEntries : kRgbStampEntries, false);
    if (result == kResultSuccess) {
        result = AddSampleLayout(builder, rows);
    }
    if (result == kResultSuccess) {
        result = AddStampResolution(builder, *stamp);
    }
    if (result == kResultSuccess && rows.ycc) {
        result = AddYccDescription(builder);
    }
    if (result == kResultSuccess) {
        result = SeekToEvenEnd(cursor);
    }
    if (result == kResultSuccess) {
        result = builder.AddLong(kTagStripOffsets, CurrentPosition(cursor));
    }
    if (result == kResultSuccess) {
        result = WriteStampRows(cursor, stamp, rows);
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
        StampRows rows{};
        const int32_t planned = PlanStampRows(*stamp, job.saveFlags, &rows);
        return planned == kResultSuccess ? WriteUncompressedStampDirectory(cursor, job.stamp, rows, linkPosition)
                                         : planned;
    }
    StampStream stream;
    if (const int32_t result = EncodeStamp(job, &stream); result != kResultSuccess) {
        return result;
    }
    return WriteJpegStampDirectory(cursor, *stamp, stream, linkPosition);
}

}  // namespace vorn
