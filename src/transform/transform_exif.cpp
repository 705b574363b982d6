// The Exif block of a transformed stream. Its thumbnail is turned the same
// way as the image and its width-and-height pairs follow the turned size.
// The block is patched where it lies instead of being rebuilt: the values
// keep their offsets, so maker notes that point into the block stay right.
#include <cstring>
#include <utility>

#include "frame/context.h"
#include "transform/transform.h"

namespace vorn {

namespace {

// The six bytes "Exif" 0 0 lie before the TIFF header, and the offsets stored in the block count
// from the byte after them.
constexpr uint32_t kExifIdentifier = 6;
constexpr uint32_t kTiffHeader = 8;
constexpr uint32_t kEntrySize = 12;
// A JPEG segment length is a 16-bit number that counts its own two bytes, which leaves 65535 - 2 =
// 65533 for the payload and 65527 for the TIFF block.
constexpr uint32_t kLargestPayload = 65533;
constexpr uint32_t kLargestBlock = kLargestPayload - kExifIdentifier;
constexpr uint16_t kTiffVersion = 42;

constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;

constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagImageLength = 257;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagPhotometric = 262;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagSamplesPerPixel = 277;
constexpr uint16_t kTagRowsPerStrip = 278;
constexpr uint16_t kTagStripByteCounts = 279;
constexpr uint16_t kTagXResolution = 282;
constexpr uint16_t kTagYResolution = 283;
constexpr uint16_t kTagThumbnailOffset = 513;
constexpr uint16_t kTagThumbnailLength = 514;
constexpr uint16_t kTagExifDirectory = 34665;
constexpr uint16_t kTagPixelXDimension = 40962;
constexpr uint16_t kTagPixelYDimension = 40963;
constexpr uint16_t kTagFocalPlaneXResolution = 41486;
constexpr uint16_t kTagFocalPlaneYResolution = 41487;

constexpr uint32_t kUncompressed = 1;
constexpr uint32_t kPhotometricRgb = 2;
constexpr uint32_t kRgbSamples = 3;

constexpr uint8_t kApp1 = 0xE1;
// Marker (two bytes) and length (two bytes) in front of a kept segment's payload.
constexpr uint32_t kSegmentHead = 4;
// Header, one directory of one entry and its next field.
constexpr uint32_t kSmallestExifPayload = 16;

// The TIFF block behind "Exif" 0 0, read and written in its own byte order.
struct TiffBlock {
    // Points into the caller's payload, so every Put edits the segment itself; the block owns
    // nothing.
    uint8_t* bytes;
    // Bytes in use, not the buffer's capacity. PlaceThumbnail raises it when the thumbnail grows,
    // and TransformExifSegment derives the new payload length from it.
    uint32_t size;
    bool bigEndian;

    // The accessors check no bounds: callers first establish through DirectoryEntries or a size
    // test that the bytes lie inside the block.
    uint32_t U16(uint32_t at) const {
        return bigEndian ? (bytes[at] << 8) | bytes[at + 1] : bytes[at] | (bytes[at + 1] << 8);
    }
    uint32_t U32(uint32_t at) const {
        return bigEndian ? (U16(at) << 16) | U16(at + 2) : U16(at) | (U16(at + 2) << 16);
    }
    void Put16(uint32_t at, uint32_t value) {
        const auto high = static_cast<uint8_t>(value >> 8);
        const auto low = static_cast<uint8_t>(value);
        bytes[at] = bigEndian ? high : low;
        bytes[at + 1] = bigEndian ? low : high;
    }
    // The halves trade places with the byte order: 0x00010002 is stored as 02 00 01 00 in a
    // little-endian block and as 00 01 00 02 in a big-endian one.
    void Put32(uint32_t at, uint32_t value) {
        Put16(bigEndian ? at : at + 2, value >> 16);
        Put16(bigEndian ? at + 2 : at, value & 0xFFFF);
    }
};

bool OpenBlock(uint8_t* payload, uint32_t length, TiffBlock* block) {
    // Comparing five bytes takes in the zero behind the four letters. The length test leaves a
    // block of at least 10 bytes, so the 8-byte header can be read and the `size - 2` in
    // DirectoryEntries cannot wrap.
    if (length < kSmallestExifPayload || std::memcmp(payload, "Exif", 5) != 0) {
        return false;
    }
    block->bytes = payload + kExifIdentifier;
    block->size = length - kExifIdentifier;
    if (block->bytes[0] != block->bytes[1] || (block->bytes[0] != 'I' && block->bytes[0] != 'M')) {
        return false;
    }
    // The byte order has to be set before the version is read, because U16 depends on it.
    block->bigEndian = block->bytes[0] == 'M';
    return block->U16(2) == kTiffVersion;
}

// A directory whose entries and next field lie inside the block; 0 for none.
uint32_t DirectoryEntries(const TiffBlock& block, uint32_t offset) {
    // An offset below 8 would point into the header; this also turns a next field of 0, the end of
    // the chain, into "no directory".
    if (offset < kTiffHeader || offset > block.size - 2) {
        return 0;
    }
    const uint32_t count = block.U16(offset);
    // Two bytes of count, 12 per entry and 4 for the next field: a directory at 8 with one entry
    // ends at 26, so a block of 25 bytes yields 0.
    const uint64_t end = offset + 2 + static_cast<uint64_t>(kEntrySize) * count + 4;
    return end <= block.size ? count : 0;
}

// Only for a directory that DirectoryEntries has accepted, as neither the count nor the position
// of the next field is checked here.
uint32_t NextDirectory(const TiffBlock& block, uint32_t offset) {
    return block.U32(offset + 2 + kEntrySize * block.U16(offset));
}

// The entry with `tag` of the directory at offset (checked), or 0.
uint32_t FindEntry(const TiffBlock& block, uint32_t directory, uint16_t tag) {
    const uint32_t count = DirectoryEntries(block, directory);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t entry = directory + 2 + kEntrySize * i;
        if (block.U16(entry) == tag) {
            return entry;
        }
    }
    return 0;
}

// A single SHORT or LONG value.
bool EntryValue(const TiffBlock& block, uint32_t entry, uint32_t* value) {
    if (entry == 0 || block.U32(entry + 4) != 1) {
        return false;
    }
    switch (block.U16(entry + 2)) {
        // A SHORT fills the first two bytes of the four-byte value field in either byte order,
        // hence the 16-bit read at the same position.
        case kTypeShort:
            *value = block.U16(entry + 8);
            return true;
        case kTypeLong:
            *value = block.U32(entry + 8);
            return true;
        default:
            return false;
    }
}

bool TagValue(const TiffBlock& block, uint32_t directory, uint16_t tag, uint32_t* value) {
    return EntryValue(block, FindEntry(block, directory, tag), value);
}

// The entry keeps its type. Nothing is written for entry 0, for another type or count, or for a
// value above 65535 in a SHORT entry.
void SetEntryValue(TiffBlock& block, uint32_t entry, uint32_t value) {
    uint32_t old = 0;
    if (!EntryValue(block, entry, &old)) {
        return;
    }
    if (block.U16(entry + 2) == kTypeShort) {
        if (value <= 0xFFFF) {
            block.Put16(entry + 8, value);
        }
    } else {
        block.Put32(entry + 8, value);
    }
}

// Exchanges the type, count and value of the two entries of each pair.
void SwapDimensionPairs(TiffBlock& block, uint32_t directory) {
    constexpr uint16_t kPairs[][2] = {{kTagImageWidth, kTagImageLength},
                                      {kTagXResolution, kTagYResolution},
                                      {kTagPixelXDimension, kTagPixelYDimension},
                                      {kTagFocalPlaneXResolution, kTagFocalPlaneYResolution}};
    for (const auto& pair : kPairs) {
        const uint32_t first = FindEntry(block, directory, pair[0]);
        const uint32_t second = FindEntry(block, directory, pair[1]);
        if (first != 0 && second != 0) {
            // Only the ten bytes behind the tag move, so the tags stay in their sorted places.
            // Taking type and count along keeps a SHORT width paired with a LONG height correct,
            // and for resolutions, whose rationals lie elsewhere, exchanging the stored offsets is
            // enough.
            uint8_t held[kEntrySize - 2];
            std::memcpy(held, block.bytes + first + 2, sizeof held);
            std::memcpy(block.bytes + first + 2, block.bytes + second + 2, sizeof held);
            std::memcpy(block.bytes + second + 2, held, sizeof held);
        }
    }
}

// Where a thumbnail of `length` bytes goes: over the old one when it fits
// there or ends the block, else appended at an even offset. 0 when the
// segment cannot hold it.
uint32_t PlaceThumbnail(TiffBlock& block, uint32_t offset, uint32_t oldLength, uint32_t length) {
    // A shorter stream leaves the block size alone; the old bytes behind it remain but the length
    // entry no longer covers them.
    if (length <= oldLength) {
        return offset;
    }
    // An old thumbnail at 1000 with 500 bytes in a block of 1500 can grow to 600 where it lies,
    // making the block 1600. The offset is compared first so that the subtraction cannot wrap.
    if (offset + oldLength == block.size && offset <= kLargestBlock && length <= kLargestBlock - offset) {
        block.size = offset + length;
        return offset;
    }
    // Something follows the old thumbnail, so it must not be overrun: in a block of 2001 bytes the
    // new one starts at 2002, and the old bytes stay unused.
    const uint32_t appended = (block.size + 1) & ~1u;
    if (appended > kLargestBlock || length > kLargestBlock - appended) {
        return 0;
    }
    block.size = appended + length;
    return appended;
}

int32_t TransformJpegThumbnail(CodecContext* context, TiffBlock& block, uint32_t directory) {
    const uint32_t offsetEntry = FindEntry(block, directory, kTagThumbnailOffset);
    const uint32_t lengthEntry = FindEntry(block, directory, kTagThumbnailLength);
    uint32_t offset = 0;
    uint32_t length = 0;
    // Entries that are missing, unreadable or point outside the block are no error: the thumbnail
    // is left as it is and the transform goes on.
    if (!EntryValue(block, offsetEntry, &offset) || !EntryValue(block, lengthEntry, &length) || length < 2 ||
        offset > block.size || length > block.size - offset) {
        return kResultOk;
    }
    uint8_t* stream = nullptr;
    uint32_t streamLength = 0;
    if (const int32_t result = TransformJpegBytes(block.bytes + offset, length,
                                                  context->transform.transformRequest->operation, &stream,
                                                  &streamLength);
        result != kResultOk) {
        return ThumbnailFailure(result);
    }
    // The stream has its own buffer, so it may be copied over the thumbnail it was made from. Both
    // entries are rewritten, since the place and the length can each change.
    const uint32_t placed = PlaceThumbnail(block, offset, length, streamLength);
    if (placed != 0) {
        std::memcpy(block.bytes + placed, stream, streamLength);
        SetEntryValue(block, offsetEntry, placed);
        SetEntryValue(block, lengthEntry, streamLength);
    }
    // Reached whether or not the stream found a place, so the buffer is released on both paths.
    KernelBlockFree(stream);
    return placed != 0 ? kResultOk : kResultBadStream;
}

// An uncompressed RGB thumbnail of 8-bit samples in one strip.
int32_t TransformRgbThumbnail(CodecContext* context, TiffBlock& block, uint32_t directory) {
    // Compression and samples count as 1 and 3 when their tags are absent; the values behind
    // `described` must all be present.
    uint32_t compression = kUncompressed;
    uint32_t photometric = 0;
    uint32_t samples = kRgbSamples;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t offset = 0;
    uint32_t bytes = 0;
    TagValue(block, directory, kTagCompression, &compression);
    TagValue(block, directory, kTagSamplesPerPixel, &samples);
    const bool described = TagValue(block, directory, kTagPhotometric, &photometric) &&
                           TagValue(block, directory, kTagImageWidth, &width) &&
                           TagValue(block, directory, kTagImageLength, &height) &&
                           TagValue(block, directory, kTagStripOffsets, &offset) &&
                           TagValue(block, directory, kTagStripByteCounts, &bytes);
    const uint64_t needed = static_cast<uint64_t>(width) * height * kRgbSamples;
    // A 160 x 120 thumbnail needs 57600 bytes; the strip may declare more but not fewer, and must
    // lie inside the block. Any other layout is left untouched.
    if (!described || compression != kUncompressed || photometric != kPhotometricRgb || samples != kRgbSamples ||
        needed == 0 || needed > bytes || offset > block.size || needed > block.size - offset) {
        return kResultOk;
    }
    const uint32_t code = context->transform.code;
    // Turning the pixels in place keeps their total size, so the strip's offset and byte count
    // stay valid.
    if (const int32_t result = TransformPixels(block.bytes + offset, width, height, kRgbSamples, code);
        result != kResultOk) {
        return result;
    }
    // The single strip spans the new height: 160 x 120 turned by a transposing code gets 160 rows.
    // Width and length themselves are exchanged later, by TransformExifSegment.
    SetEntryValue(block, FindEntry(block, directory, kTagRowsPerStrip), Transposes(code) ? width : height);
    return kResultOk;
}

}  // namespace

int32_t TransformExifSegment(CodecContext* context, uint8_t* payload, uint32_t* length) {
    TiffBlock block{};
    if (!OpenBlock(payload, *length, &block)) {
        return kResultOk;
    }
    const uint32_t first = block.U32(4);
    if (DirectoryEntries(block, first) == 0) {
        return kResultOk;
    }
    // The second directory is the one that describes the thumbnail; the first describes the main
    // image.
    const uint32_t second = NextDirectory(block, first);
    const bool hasSecond = DirectoryEntries(block, second) != 0;
    if (hasSecond) {
        // The presence of the offset tag alone decides for JPEG, even if its value then proves
        // unusable.
        const bool jpeg = FindEntry(block, second, kTagThumbnailOffset) != 0;
        const int32_t result = jpeg ? TransformJpegThumbnail(context, block, second)
                                    : TransformRgbThumbnail(context, block, second);
        if (result != kResultOk) {
            return result;
        }
    }
    // The exchange has to follow the thumbnail step, which reads the old width and height. Flips
    // and mirrors alone keep the dimensions, so they skip it.
    if (Transposes(context->transform.code)) {
        SwapDimensionPairs(block, first);
        uint32_t exif = 0;
        if (TagValue(block, first, kTagExifDirectory, &exif) && DirectoryEntries(block, exif) != 0) {
            SwapDimensionPairs(block, exif);
        }
        if (hasSecond) {
            SwapDimensionPairs(block, second);
        }
    }
    *length = block.size + kExifIdentifier;
    return kResultOk;
}

// Walks the kept segments and stops after the first Exif block. Absent dimension tags are not
// added.
void UpdateExifDimensions(CodecContext* context) {
    const TransformState& transform = context->transform;
    uint32_t at = 0;
    while (at + kSegmentHead <= transform.savedSegmentsLength) {
        uint8_t* segment = transform.savedSegments + at;
        // Segment lengths are big-endian whatever the order inside the block, and count themselves
        // but not the marker: with 100 declared, the payload has 98 bytes and the next segment
        // starts 102 further on.
        const uint32_t declared = (segment[2] << 8) | segment[3];
        TiffBlock block{};
        // APP1 also carries other data, which OpenBlock turns down, and the walk then goes on.
        if (segment[1] == kApp1 && OpenBlock(segment + kSegmentHead, declared - 2, &block)) {
            uint32_t exif = 0;
            if (TagValue(block, block.U32(4), kTagExifDirectory, &exif) && DirectoryEntries(block, exif) != 0) {
                SetEntryValue(block, FindEntry(block, exif, kTagPixelXDimension),
                              static_cast<uint32_t>(transform.trimmedWidth));
                SetEntryValue(block, FindEntry(block, exif, kTagPixelYDimension),
                              static_cast<uint32_t>(transform.trimmedHeight));
            }
            return;
        }
        at += 2 + declared;
    }
}

}  // namespace vorn
