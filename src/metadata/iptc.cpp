/*
 * Turns the comment pairs of a record into IPTC dataset streams, reads single values back out of
 * such streams, and merges new datasets into an existing JPEG resource block or TIFF entry. Pairs
 * pass through one splitting and length-checking walk, which both the space count and the writer
 * use, so the two agree on what a field gives. Where an old stream exists, the datasets about to
 * be replaced are removed first, then the new ones are built and put behind what remains; whether
 * anything remains decides if the stream gets a fresh record version. The JPEG paths work on
 * copies and touch the payload after the merged or new resource is known to fit. Temporary blocks
 * come from KernelAlloc and are released with KernelFree by the function that holds them last.
 */
#include "metadata/iptc.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "vornflt/kernel.h"
#include "vornflt/result_codes.h"

namespace vorn {

namespace {

// An extended length field that does not name 4 bytes.
constexpr int32_t kResultBadIptcLength = kResultCannotTransform;
// The TIFF tag whose value is a page's dataset stream.
constexpr uint16_t kTagIptcStream = 33723;
constexpr uint8_t kDatasetTag = 0x1C;
constexpr uint8_t kApplicationRecord = 2;
// Splits a repeatable field into datasets when writing and joins their values again in
// ReadIptcComment.
constexpr uint8_t kValueSeparator = 0x01;
// Tag, record, dataset and the 16-bit length field.
constexpr uint32_t kDatasetHeader = 5;
// The extended form: the length field names 4 length bytes that follow.
constexpr uint32_t kExtendedHeader = 9;
// The low 15 bits of a flagged length field must equal this: 0x8004 is accepted, 0x8002 gives
// kResultBadIptcLength.
constexpr uint32_t kExtendedLengthBytes = 4;
constexpr uint16_t kExtendedLengthFlag = 0x8000;
// A walk stops when fewer bytes than a dataset with one data byte remain.
constexpr uint32_t kSmallestDataset = kDatasetHeader + 1;
// What IptcSpaceNeeded reserves for each dataset's header.
constexpr uint32_t kReservedPerDataset = 9;
// The record version, then the zero byte behind every built stream.
constexpr uint8_t kRecordVersion[] = {kDatasetTag, kApplicationRecord, 0, 0, 2, 0, 2};
// Seven bytes for kRecordVersion and one for the closing zero byte; both must grow together if the
// version dataset changes.
constexpr uint32_t kStreamSlack = 8;

constexpr char kPhotoshopIdentifier[] = "Photoshop 3.0";
// The 13 characters without their terminating zero; kPhotoshopIdentifierSize counts the zero as
// well.
constexpr uint32_t kPhotoshopSignatureSize = 13;
constexpr char kResourceSignature[] = "8BIM";
// Signature, identifier, an empty name (its length byte and the pad) and the size.
constexpr uint32_t kResourceHeader = 12;
// Signature 4, identifier 2 and size 4. The padded name comes on top, so an empty name (2 bytes)
// gives the 12 of kResourceHeader.
constexpr uint32_t kResourceFixedPart = 10;
// A new resource's datasets must leave room for the segment around them.
constexpr uint32_t kLargestNewStream = 65505;
// Two marker bytes and the two bytes of the length field, in front of the payload.
constexpr uint32_t kSegmentHead = 4;

// FindIptcRow indexes this table by identifier - 181, so rows must stay in identifier order
// without gaps. Every minimum is at least 1, which is why an empty value or part never becomes a
// dataset.
constexpr IptcRow kIptcRows[] = {
    {181, kApplicationRecord, 0, 2, 2, kIptcMandatory},
    {182, kApplicationRecord, 3, 3, 67, 0},
    {183, kApplicationRecord, 4, 4, 68, kIptcRepeatable},
    {184, kApplicationRecord, 5, 1, 64, 0},
    {185, kApplicationRecord, 7, 1, 64, 0},
    {186, kApplicationRecord, 8, 2, 2, 0},
    {187, kApplicationRecord, 10, 1, 1, 0},
    {188, kApplicationRecord, 12, 13, 236, kIptcRepeatable},
    {189, kApplicationRecord, 15, 1, 3, 0},
    {190, kApplicationRecord, 20, 1, 32, kIptcRepeatable},
    {191, kApplicationRecord, 22, 1, 32, 0},
    {192, kApplicationRecord, 25, 1, 64, kIptcRepeatable},
    {193, kApplicationRecord, 26, 3, 3, kIptcRepeatable},
    {194, kApplicationRecord, 27, 1, 64, kIptcRepeatable},
    {195, kApplicationRecord, 30, 8, 8, 0},
    {196, kApplicationRecord, 35, 11, 11, 0},
    {197, kApplicationRecord, 37, 8, 8, 0},
    {198, kApplicationRecord, 38, 11, 11, 0},
    {199, kApplicationRecord, 40, 1, 256, 0},
    {200, kApplicationRecord, 42, 2, 2, 0},
    {201, kApplicationRecord, 45, 1, 10, kIptcRepeatable},
    {202, kApplicationRecord, 47, 8, 8, kIptcRepeatable},
    {203, kApplicationRecord, 50, 8, 8, kIptcRepeatable},
    {204, kApplicationRecord, 55, 8, 8, 0},
    {205, kApplicationRecord, 60, 11, 11, 0},
    {206, kApplicationRecord, 62, 8, 8, 0},
    {207, kApplicationRecord, 63, 11, 11, 0},
    {208, kApplicationRecord, 65, 1, 32, 0},
    {209, kApplicationRecord, 70, 1, 10, 0},
    {210, kApplicationRecord, 75, 1, 1, 0},
    {211, kApplicationRecord, 80, 1, 32, kIptcRepeatable},
    {212, kApplicationRecord, 85, 1, 32, kIptcRepeatable},
    {213, kApplicationRecord, 90, 1, 32, 0},
    {214, kApplicationRecord, 92, 1, 32, 0},
    {215, kApplicationRecord, 95, 1, 32, 0},
    {216, kApplicationRecord, 100, 3, 3, 0},
    {217, kApplicationRecord, 101, 1, 64, 0},
    {218, kApplicationRecord, 103, 1, 32, 0},
    {219, kApplicationRecord, 105, 1, 256, 0},
    {220, kApplicationRecord, 110, 1, 32, 0},
    {221, kApplicationRecord, 115, 1, 32, 0},
    {222, kApplicationRecord, 116, 1, 128, 0},
    {223, kApplicationRecord, 118, 1, 128, kIptcRepeatable},
    {224, kApplicationRecord, 120, 1, 2000, 0},
    {225, kApplicationRecord, 122, 1, 32, kIptcRepeatable},
    {226, kApplicationRecord, 135, 2, 3, 0},
};

// Checks the count only (226 - 181 + 1 = 46 rows); two swapped rows would still compile and give
// the wrong dataset numbers.
static_assert(std::size(kIptcRows) == kLastIptcComment - kFirstIptcComment + 1, "one row per identifier");

uint16_t Be16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as a plain
// int would not fit the signed type.
uint32_t Be32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// Keeps the low 16 bits of value and drops the rest. PutBe32 relies on this for its second half;
// other callers must pass a value that fits.
void PutBe16(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

void PutBe32(uint8_t* bytes, uint32_t value) {
    PutBe16(bytes, value >> 16);
    PutBe16(bytes + 2, value);
}

bool Repeatable(const IptcRow& row) { return (row.flags & kIptcRepeatable) != 0; }

// ------------------------------------------------------------- field values

// A value may end with a NUL, which is never stored.
uint32_t WithoutNul(const uint8_t* data, uint32_t length) {
    // Takes off one NUL at most: "ab" followed by two NULs keeps a length of 3.
    return length > 0 && data[length - 1] == 0 ? length - 1 : length;
}

bool LengthAllowed(const IptcRow& row, uint32_t length) { return length >= row.minimum && length <= row.maximum; }

// Calls part(bytes, length) for every dataset a field gives and returns how
// many it gives. A repeatable row's value splits at 0x01 bytes; parts whose
// length the row does not allow are left out. Counting and writing share
// this one walk, so a stream never takes more room than was counted.
template <typename Part>
uint32_t ForEachPart(const IptcRow& row, const void* value, uint32_t length, Part part) {
    // An unset field gives no datasets, and the test keeps memchr and the NUL check away from a
    // null pointer.
    if (value == nullptr || length == 0) {
        return 0;
    }
    const auto* data = static_cast<const uint8_t*>(value);
    const uint32_t whole = WithoutNul(data, length);
    // Only repeatable rows split. In other rows a 0x01 byte is ordinary data and counts toward the
    // length.
    const bool separated = Repeatable(row) && std::memchr(data, kValueSeparator, whole) != nullptr;
    if (!separated) {
        if (!LengthAllowed(row, whole)) {
            return 0;
        }
        part(data, whole);
        return 1;
    }
    uint32_t parts = 0;
    uint32_t start = 0;
    // Runs one step past the last byte so that the final part, which has no separator behind it,
    // is closed too. For row 192 (1 to 64 bytes) the value "a", 0x01, 0x01, "bc" closes parts at
    // 1, 2 and 5: "a" and "bc" are passed on, the empty middle one is dropped, and the result is
    // 2.
    for (uint32_t at = 0; at <= whole; ++at) {
        if (at < whole && data[at] != kValueSeparator) {
            continue;
        }
        // A NUL in front of a separator is dropped as well, not just the one at the end of the
        // whole value.
        const uint32_t partLength = WithoutNul(data + start, at - start);
        if (LengthAllowed(row, partLength)) {
            part(data + start, partLength);
            ++parts;
        }
        start = at + 1;
    }
    return parts;
}

// pairs is indexed by the comment identifier itself, not by the row number in kIptcRows.
const CommentPair& PairOf(const CommentRecord* record, uint32_t identifier) { return record->pairs[identifier]; }

// ------------------------------------------------------------- stream walks

struct Dataset {
    // Both offsets count from the beginning of the stream. start is the tag byte, and length is
    // already cut to the bytes present, so dataStart + length never passes the end given to
    // ReadDatasetHeader.
    uint32_t start;
    uint32_t dataStart;
    uint32_t length;
};

// Reads the dataset header at `at`; the data start before *end. 1, -16, -140.
int32_t ReadDatasetHeader(const uint8_t* stream, uint32_t at, uint32_t end, Dataset* dataset) {
    // The caller must keep at below end, since the difference is unsigned. At least one byte has
    // to follow the header, so a stream of 1 to 5 bytes fails here.
    if (end - at <= kDatasetHeader) {
        return kResultBadTagType;
    }
    const uint16_t field = Be16(stream + at + 3);
    uint32_t dataStart = at + kDatasetHeader;
    uint32_t length = field;
    if ((field & kExtendedLengthFlag) != 0) {
        if ((field & ~kExtendedLengthFlag) != kExtendedLengthBytes) {
            return kResultBadIptcLength;
        }
        // The extended form needs its four length bytes and one data byte more, so the size is
        // tested again before Be32 reads them.
        if (end - at <= kExtendedHeader) {
            return kResultBadTagType;
        }
        // This length may claim far more than the stream holds. It is cut below rather than
        // refused: a short-form dataset at 0 with length 100 in a 20-byte stream yields the 15
        // bytes that are there.
        length = Be32(stream + at + kDatasetHeader);
        dataStart = at + kExtendedHeader;
    }
    *dataset = Dataset{at, dataStart, std::min(length, end - dataStart)};
    return kResultSuccess;
}

// Calls action(dataset, &next) for each dataset of the row's numbers in
// [stream, stream + *end); next is preset to the byte behind its data, and
// an action that removes the dataset sets it back to the dataset's start.
// A non-repeatable row stops after its first match. An empty stream has no
// datasets. 1, the action's first other result, -16 or -140.
template <typename Action>
int32_t ForEachDataset(const IptcRow& row, uint8_t* stream, uint32_t* end, Action action) {
    // Removing one row's datasets can empty the stream, and the walk for the next row then starts
    // with *end at 0. Without this test it would read stream[0], which no longer belongs to the
    // stream.
    if (*end == 0) {
        return kResultSuccess;
    }
    uint32_t at = 0;
    while (true) {
        // Checked for every dataset passed, matching or not, so damage in front of the wanted
        // dataset ends the walk with an error.
        if (stream[at] != kDatasetTag) {
            return kResultBadTagType;
        }
        Dataset dataset{};
        if (const int32_t result = ReadDatasetHeader(stream, at, *end, &dataset); result != kResultSuccess) {
            return result;
        }
        // Cannot overflow, because ReadDatasetHeader cut the length to the bytes before *end.
        uint32_t next = dataset.dataStart + dataset.length;
        if (stream[at + 1] == row.record && stream[at + 2] == row.dataset) {
            if (const int32_t result = action(dataset, &next); result != kResultSuccess) {
                return result;
            }
            if (!Repeatable(row)) {
                return kResultSuccess;
            }
        }
        at = next;
        // *end is read again because the action may have lowered it, and the first comparison
        // keeps the subtraction from wrapping. One to five leftover bytes behind a dataset are
        // ignored, unlike a stream that is that short from the start. After a removal at stays the
        // same but *end has shrunk, so the walk still finishes.
        if (at >= *end || *end - at < kSmallestDataset) {
            return kResultSuccess;
        }
    }
}

// Joins the values of one identifier as ReadIptcComment delivers them.
struct ValueCollector {
    // Null selects counting: total then adds up the bytes needed and nothing is copied.
    uint8_t* buffer;
    uint32_t bufferSize;
    // Bytes counted, or bytes written so far. While writing it never exceeds bufferSize, which
    // keeps the subtraction in Take from wrapping.
    uint64_t total;
    uint32_t values;
    // Set once a separator no longer fits; later values are then skipped.
    bool full;

    // Values "ab" and "cde" count as 2 + 1 + 3 = 6 bytes. With a 5-byte buffer the same two calls
    // write "ab", 0x01 and "cd", and total ends at 5, so a value can be cut in the middle.
    void Take(const uint8_t* data, uint32_t length) {
        const bool first = values++ == 0;
        if (buffer == nullptr) {
            total += length + (first ? 0 : 1);
            return;
        }
        if (full) {
            return;
        }
        if (!first) {
            if (total >= bufferSize) {
                full = true;
                return;
            }
            buffer[total++] = kValueSeparator;
        }
        const auto copied = static_cast<uint32_t>(std::min<uint64_t>(length, bufferSize - total));
        std::memcpy(buffer + total, data, copied);
        total += copied;
    }
};

// Negative results are codes, so a size above INT32_MAX must not be cast directly or it would be
// taken for a failure.
int32_t ClampToResult(uint64_t size) { return static_cast<int32_t>(std::min<uint64_t>(size, INT32_MAX)); }

// --------------------------------------------------------- image resources

struct ResourceSpot {
    // dataStart counts from the start of the payload, and size is the stored one without the pad
    // byte. The block's size field lies in the four bytes in front of dataStart.
    uint32_t dataStart;
    uint32_t size;
};

bool FindResource(const uint8_t* payload, uint32_t length, uint16_t resourceId, ResourceSpot* spot) {
    // IsPhotoshopPayload comes first because it proves the length is at least 14, without which
    // the subtraction would wrap. The loop keeps the same condition: at least 12 bytes lie behind
    // at.
    if (!IsPhotoshopPayload(payload, length) || length - kPhotoshopIdentifierSize < kResourceHeader) {
        return false;
    }
    uint32_t at = kPhotoshopIdentifierSize;
    while (true) {
        const uint8_t* block = payload + at;
        if (std::memcmp(block, kResourceSignature, 4) != 0) {
            return false;
        }
        // The name's length byte plus its characters, rounded up to even: 0 characters take 2
        // bytes, 3 take 4 and 4 take 6.
        const uint32_t nameSize = (block[6] + 2u) & ~1u;
        const uint32_t header = kResourceFixedPart + nameSize;
        // Only the 12 bytes of a block with an empty name are known to be there, so a longer name
        // is checked before the size behind it is read.
        if (header > length - at) {
            return false;
        }
        const uint32_t size = Be32(block + 6 + nameSize);
        const uint32_t dataStart = at + header;
        if (Be16(block + 4) == resourceId) {
            if (size > length - dataStart) {
                return false;
            }
            *spot = ResourceSpot{dataStart, size};
            return true;
        }
        // Data is padded to an even length. The sum is kept in 64 bits because a size near
        // 0xFFFFFFFF would wrap in 32 bits and send the walk backwards.
        const uint64_t next = uint64_t{dataStart} + size + (size & 1u);
        if (next > length || length - next < kResourceHeader) {
            return false;
        }
        at = static_cast<uint32_t>(next);
    }
}

// The datasets that stay in an existing resource, then the record's, in a
// new block of *size bytes. 1, -1, -16 or -140.
int32_t MergeResourceData(const CommentRecord* record, const uint8_t* data, uint32_t oldSize, uint8_t** merged,
                          uint32_t* size) {
    *merged = nullptr;
    // RemoveRecordDatasets shifts bytes in place, so it gets a copy and a failure leaves the
    // payload as it was. The size of at least 1 avoids asking for an empty block.
    auto* kept = static_cast<uint8_t*>(KernelAlloc(std::max(oldSize, 1u)));
    if (kept == nullptr) {
        return kResultNoMemory;
    }
    std::memcpy(kept, data, oldSize);
    uint32_t remaining = oldSize;
    // Removal must come before building, since remaining decides whether the new stream starts
    // with a record version.
    int32_t result = RemoveRecordDatasets(record, kept, &remaining);
    uint8_t* stream = nullptr;
    uint32_t streamLength = 0;
    if (result == kResultSuccess) {
        // An emptied resource starts again with the record version.
        result = BuildIptcStream(record, &stream, &streamLength, remaining == 0);
    }
    // stream needs no release here: BuildIptcStream sets it only when it succeeds.
    if (result != kResultSuccess) {
        KernelFree(kept);
        return result;
    }
    const uint64_t total = uint64_t{remaining} + streamLength;
    auto* block = total <= kLargestPhotoshopPayload
                      ? static_cast<uint8_t*>(KernelAlloc(std::max<uint32_t>(static_cast<uint32_t>(total), 1u)))
                      : nullptr;
    if (block != nullptr) {
        std::memcpy(block, kept, remaining);
        if (streamLength > 0) {
            std::memcpy(block + remaining, stream, streamLength);
        }
        *merged = block;
        *size = static_cast<uint32_t>(total);
    }
    KernelFree(kept);
    if (stream != nullptr) {
        KernelFree(stream);
    }
    // block is null for two reasons, and total tells them apart: within the payload limit the
    // allocation failed, above it none was tried.
    if (block == nullptr) {
        return total <= kLargestPhotoshopPayload ? kResultNoMemory : kResultSegmentOverflow;
    }
    return kResultSuccess;
}

// Replaces resource 1028's data (and its pad) by the merged datasets.
int32_t ReplaceResourceData(const CommentRecord* record, uint8_t* payload, uint32_t* payloadLength,
                            const ResourceSpot& spot) {
    uint8_t* merged = nullptr;
    uint32_t size = 0;
    if (const int32_t result = MergeResourceData(record, payload + spot.dataStart, spot.size, &merged, &size);
        result != kResultSuccess) {
        return result;
    }
    const uint32_t length = *payloadLength;
    // The last block may lack its pad byte, so the end is limited to the payload; otherwise tail
    // would wrap.
    const uint32_t oldEnd = std::min(spot.dataStart + spot.size + (spot.size & 1u), length);
    const uint32_t tail = length - oldEnd;
    const uint32_t padded = size + (size & 1u);
    // Tested before the first write, so an oversized result leaves the payload untouched.
    if (uint64_t{spot.dataStart} + padded + tail > kLargestPhotoshopPayload) {
        KernelFree(merged);
        return kResultSegmentOverflow;
    }
    // The following blocks move before the new data is copied, because longer data would overwrite
    // them. With dataStart 26, old size 5 and new size 9, the tail moves from 32 to 36.
    std::memmove(payload + spot.dataStart + padded, payload + oldEnd, tail);
    std::memcpy(payload + spot.dataStart, merged, size);
    if (padded != size) {
        payload[spot.dataStart + size] = 0;
    }
    // The size field gets the unpadded size; readers work out the pad from its lowest bit.
    PutBe32(payload + spot.dataStart - 4, size);
    *payloadLength = spot.dataStart + padded + tail;
    KernelFree(merged);
    return kResultSuccess;
}

int32_t AppendIptcResource(const CommentRecord* record, uint8_t* payload, uint32_t* payloadLength) {
    // The resource is built aside first, so neither a failed build nor a result that is too large
    // changes the payload.
    auto* resource = static_cast<uint8_t*>(KernelAlloc(kLargestPhotoshopPayload));
    if (resource == nullptr) {
        return kResultNoMemory;
    }
    uint32_t size = 0;
    const int32_t result = BuildIptcResource(record, resource, kLargestPhotoshopPayload, &size);
    // A last block that lacks its pad gets it, so the new one starts aligned.
    const uint32_t start = *payloadLength + (*payloadLength & 1u);
    if (result == kResultSuccess && uint64_t{start} + size > kLargestPhotoshopPayload) {
        KernelFree(resource);
        return kResultSegmentOverflow;
    }
    if (result == kResultSuccess) {
        // This is the pad byte when the old length is odd. When it is even, the copy below starts
        // at the same place and overwrites it.
        payload[*payloadLength] = 0;
        std::memcpy(payload + start, resource, size);
        *payloadLength = start + size;
    }
    KernelFree(resource);
    return result;
}

// ------------------------------------------------------------------ TIFF

// Types whose value is taken as the stream's bytes as stored.
bool ByteStreamType(uint16_t type) { return type == kTypeByte || type == kTypeUndefined || type == kTypeLong; }

// The old stream's bytes as stored, with room for more behind them.
int32_t ReadOldStream(TiffCursor* cursor, const DirectoryEntry& entry, uint32_t extra, uint8_t** block,
                      uint32_t* size) {
    const uint64_t bytes = uint64_t{entry.count} * ElementSize(entry.type);
    if (bytes <= 4) {
        // Too short for one dataset with data; its bytes cannot be walked.
        return kResultBadTagType;
    }
    // bytes is compared with fileEnd first so that the subtraction cannot wrap. With fileEnd 1000
    // and 200 bytes, an offset of 900 fails because it is above 800.
    if (bytes > cursor->fileEnd || EntryWord(entry) > cursor->fileEnd - bytes || bytes + extra > UINT32_MAX) {
        return kResultReadFailed;
    }
    *block = static_cast<uint8_t*>(KernelAlloc(static_cast<uint32_t>(bytes + extra)));
    if (*block == nullptr) {
        return kResultNoMemory;
    }
    // From here on a failure leaves the allocated block in *block; UpdateTiffIptc releases it.
    if (SeekTo(cursor, EntryWord(entry)) != kResultSuccess) {
        return kResultSeekFailed;
    }
    *size = static_cast<uint32_t>(bytes);
    return ReadBytes(cursor, *block, *size) != 0 ? kResultSuccess : kResultReadFailed;
}

int32_t MergeOldStream(TiffCursor* cursor, const DirectoryEntry& entry, const CommentRecord* record, uint8_t** block,
                       uint32_t* size) {
    uint8_t* stream = nullptr;
    uint32_t streamLength = 0;
    // The extra room is where the new datasets go, which saves a second block for the merged
    // stream.
    int32_t result = ReadOldStream(cursor, entry, IptcSpaceNeeded(record), block, size);
    if (result == kResultSuccess) {
        result = RemoveRecordDatasets(record, *block, size);
    }
    if (result == kResultSuccess) {
        result = BuildIptcStream(record, &stream, &streamLength, *size == 0);
    }
    if (result == kResultSuccess) {
        // The new stream fits: 9 bytes were reserved per dataset and 5 are written. If the old
        // stream was emptied, the 7 version bytes fit in the 4 spare bytes of at least one dataset
        // plus the 5 or more old bytes. stream is not null because UpdateTiffIptc has already
        // checked that there are datasets.
        std::memcpy(*block + *size, stream, streamLength);
        *size += streamLength;
    }
    if (stream != nullptr) {
        KernelFree(stream);
    }
    return result;
}

}  // namespace

const IptcRow* FindIptcRow(uint32_t identifier) {
    // Identifier 192 gives index 11; the range test keeps smaller identifiers from wrapping to a
    // huge index.
    return IsIptcComment(identifier) ? &kIptcRows[identifier - kFirstIptcComment] : nullptr;
}

uint32_t FieldCount(const IptcRow& row, const CommentPair& pair) {
    // A dry run of the splitting walk: the parts are counted and nothing is done with them.
    return ForEachPart(row, pair.data, pair.length, [](const uint8_t*, uint32_t) {});
}

uint32_t IptcSpaceNeeded(const CommentRecord* record) {
    if (record == nullptr) {
        return 0;
    }
    uint64_t total = 0;
    // Starts at 182 because row 181 is dataset 0, the record version, which BuildIptcStream writes
    // from kRecordVersion instead.
    for (uint32_t id = kFirstIptcComment + 1; id <= kLastIptcComment; ++id) {
        const CommentPair& pair = PairOf(record, id);
        if (const uint32_t datasets = FieldCount(*FindIptcRow(id), pair); datasets > 0) {
            // An upper bound, since separators and refused parts are counted too. For "a", 0x01,
            // "bc" in row 192 it adds 4 + 2 * 9 = 22, while AppendDatasets writes 6 + 7 = 13.
            total += pair.length + uint64_t{kReservedPerDataset} * datasets;
        }
    }
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

int32_t ReadIptcComment(uint32_t identifier, void* buffer, uint32_t bufferSize, const uint8_t* stream,
                        uint32_t length) {
    const IptcRow* row = FindIptcRow(identifier);
    if (row == nullptr) {
        return kResultMissingArgument;
    }
    ValueCollector collector{static_cast<uint8_t*>(buffer), bufferSize, 0, 0, false};
    // The walk only reads; the collector never changes the stream.
    uint32_t end = length;
    const int32_t result =
        ForEachDataset(*row, const_cast<uint8_t*>(stream), &end, [&](const Dataset& dataset, uint32_t*) {
            collector.Take(stream + dataset.dataStart, dataset.length);
            return kResultSuccess;
        });
    return result == kResultSuccess ? ClampToResult(collector.total) : result;
}

int32_t AppendDatasets(uint8_t* buffer, uint32_t* position, uint32_t capacity, const IptcRow& row, const void* data,
                       uint32_t length) {
    // A first walk adds up the field's full size, so a field that does not fit is refused before
    // any of its datasets is written.
    uint64_t bytes = 0;
    const uint32_t parts =
        ForEachPart(row, data, length, [&](const uint8_t*, uint32_t size) { bytes += kDatasetHeader + size; });
    // *position is compared with capacity before the subtraction, which would otherwise wrap and
    // let any size through.
    if (parts == 0 || *position > capacity || bytes > capacity - *position) {
        return kResultMissingArgument;
    }
    ForEachPart(row, data, length, [&](const uint8_t* part, uint32_t size) {
        uint8_t* out = buffer + *position;
        out[0] = kDatasetTag;
        out[1] = row.record;
        out[2] = row.dataset;
        // The largest maximum in kIptcRows is 2000, so the length never reaches the 0x8000 flag
        // and the short form is enough. A row above 32767 would need the extended header.
        PutBe16(out + 3, size);
        std::memcpy(out + kDatasetHeader, part, size);
        *position += kDatasetHeader + size;
    });
    return kResultSuccess;
}

int32_t BuildIptcStream(const CommentRecord* record, uint8_t** stream, uint32_t* length, bool withVersion) {
    *stream = nullptr;
    *length = 0;
    // A null record also counts as 0 and returns here, so the loop below can use the record
    // without a test. Without datasets no lone record version is written, even when withVersion is
    // set.
    const uint32_t needed = IptcSpaceNeeded(record);
    if (needed == 0) {
        return kResultSuccess;
    }
    // Also catches the saturated count, for which adding the slack would wrap to a tiny capacity.
    if (needed > UINT32_MAX - kStreamSlack) {
        return kResultNoMemory;
    }
    const uint32_t capacity = needed + kStreamSlack;
    auto* out = static_cast<uint8_t*>(KernelAlloc(capacity));
    if (out == nullptr) {
        return kResultNoMemory;
    }
    uint32_t position = 0;
    if (withVersion) {
        std::memcpy(out, kRecordVersion, sizeof kRecordVersion);
        position = sizeof kRecordVersion;
    }
    for (uint32_t id = kFirstIptcComment + 1; id <= kLastIptcComment; ++id) {
        const CommentPair& pair = PairOf(record, id);
        // A field the row refuses is left out.
        AppendDatasets(out, &position, capacity - 1, *FindIptcRow(id), pair.data, pair.length);
    }
    // There is room because the fields were held to capacity - 1.
    out[position] = 0;
    *stream = out;
    *length = position;
    return kResultSuccess;
}

int32_t RemoveRecordDatasets(const CommentRecord* record, uint8_t* stream, uint32_t* end) {
    for (uint32_t id = kFirstIptcComment; id <= kLastIptcComment; ++id) {
        const IptcRow& row = *FindIptcRow(id);
        // A field that gives no valid dataset will not be written either, so the old datasets of
        // its row stay.
        if (FieldCount(row, PairOf(record, id)) == 0) {
            continue;
        }
        const int32_t result = ForEachDataset(row, stream, end, [&](const Dataset& dataset, uint32_t* next) {
            // The ranges overlap, hence memmove, and *next must be used before it is set back. For
            // a dataset from 10 to 20 in a stream of 50 bytes, 30 bytes move down to 10, *end
            // becomes 40 and the walk goes on at 10.
            std::memmove(stream + dataset.start, stream + *next, *end - *next);
            *end -= *next - dataset.start;
            *next = dataset.start;
            return kResultSuccess;
        });
        // Datasets may already be gone when a later step fails, so callers pass a block they can
        // throw away.
        if (result != kResultSuccess) {
            return result;
        }
    }
    return kResultSuccess;
}

bool IsPhotoshopPayload(const uint8_t* payload, uint32_t length) {
    // The length test covers all 14 bytes although 13 are compared, so callers may start reading
    // blocks at offset 14.
    return length >= kPhotoshopIdentifierSize &&
           std::memcmp(payload, kPhotoshopIdentifier, kPhotoshopSignatureSize) == 0;
}

bool FindImageResource(const uint8_t* payload, uint32_t length, uint16_t resourceId, const uint8_t** data,
                       uint32_t* size) {
    // The result points into the payload and holds only until the payload is changed. *data and
    // *size are left alone when nothing is found.
    ResourceSpot spot{};
    if (!FindResource(payload, length, resourceId, &spot)) {
        return false;
    }
    *data = payload + spot.dataStart;
    *size = spot.size;
    return true;
}

int32_t UpdatePhotoshopPayload(const CommentRecord* record, uint8_t* payload, uint32_t* payloadLength, bool* changed) {
    *changed = false;
    // Refused before any change, as there would be nothing to merge or append.
    if (!HasIptcDatasets(record)) {
        return kResultMissingArgument;
    }
    ResourceSpot spot{};
    const int32_t result = FindResource(payload, *payloadLength, kIptcResource, &spot)
                               ? ReplaceResourceData(record, payload, payloadLength, spot)
                               : AppendIptcResource(record, payload, payloadLength);
    if (result != kResultSuccess) {
        return result;
    }
    // The length can be odd because BuildIptcResource reports its size without a pad, or because a
    // last block behind the replaced one had none.
    if ((*payloadLength & 1u) != 0) {
        if (*payloadLength >= kLargestPhotoshopPayload) {
            return kResultSegmentOverflow;
        }
        payload[(*payloadLength)++] = 0;
    }
    *changed = true;
    return kResultSuccess;
}

int32_t BuildIptcResource(const CommentRecord* record, uint8_t* buffer, uint32_t capacity, uint32_t* size) {
    *size = 0;
    uint8_t* stream = nullptr;
    uint32_t length = 0;
    if (const int32_t result = BuildIptcStream(record, &stream, &length, true); result != kResultSuccess) {
        return result;
    }
    // Success without a block means the record gave no datasets.
    if (stream == nullptr) {
        return kResultMissingArgument;
    }
    // The capacity is compared with the header size before the subtraction, so a tiny buffer
    // cannot wrap it.
    const bool fits =
        length <= kLargestNewStream && capacity >= kResourceHeader && length <= capacity - kResourceHeader;
    if (fits) {
        std::memcpy(buffer, kResourceSignature, 4);
        PutBe16(buffer + 4, kIptcResource);
        // The two zero bytes are the empty name: its length byte and the pad.
        PutBe16(buffer + 6, 0);
        PutBe32(buffer + 8, length);
        std::memcpy(buffer + kResourceHeader, stream, length);
        *size = length + kResourceHeader;
    }
    KernelFree(stream);
    return fits ? kResultSuccess : kResultSegmentOverflow;
}

int32_t BuildPhotoshopSegment(const CommentRecord* record, uint8_t** segment, uint32_t* segmentLength, uint8_t marker) {
    *segment = nullptr;
    *segmentLength = 0;
    const uint32_t head = kSegmentHead + kPhotoshopIdentifierSize;
    auto* out = static_cast<uint8_t*>(KernelAlloc(head + kLargestPhotoshopPayload + 1));
    if (out == nullptr) {
        return kResultNoMemory;
    }
    uint32_t size = 0;
    if (const int32_t result = BuildIptcResource(record, out + head, kLargestPhotoshopPayload, &size);
        result != kResultSuccess) {
        KernelFree(out);
        return result;
    }
    const uint32_t padded = size + (size & 1u);
    if (padded != size) {
        out[head + size] = 0;
    }
    // The field counts itself and the payload but not the marker, which is why the segment is 2
    // bytes longer. The largest resource is 65505 + 12 = 65517 bytes, padded to 65518, which gives
    // 65534 and still fits 16 bits.
    const uint32_t lengthField = padded + kPhotoshopIdentifierSize + 2;
    out[0] = 0xFF;
    out[1] = marker;
    PutBe16(out + 2, lengthField);
    // Copies 14 bytes, so the literal's terminating zero goes along.
    std::memcpy(out + kSegmentHead, kPhotoshopIdentifier, kPhotoshopIdentifierSize);
    *segment = out;
    *segmentLength = lengthField + 2;
    return kResultSuccess;
}

int32_t UpdateTiffIptc(TiffCursor* cursor, DirectoryEntry* entries, int32_t* count, int32_t capacity,
                       const CommentRecord* record) {
    if (!HasIptcDatasets(record)) {
        return kResultSuccess;
    }
    const int32_t index = FindRawEntry(entries, *count, kTagIptcStream);
    uint8_t* block = nullptr;
    uint32_t size = 0;
    int32_t result = kResultSuccess;
    // An entry with no elements or of another type is not read; its value is replaced by a new
    // stream that begins with the record version.
    if (index >= 0 && entries[index].count > 0 && ByteStreamType(entries[index].type)) {
        result = MergeOldStream(cursor, entries[index], record, &block, &size);
    } else {
        result = BuildIptcStream(record, &block, &size, true);
    }
    if (result == kResultSuccess) {
        // source only points at block, so the block must live until AddOrReplaceRawEntry has
        // returned.
        const EntrySource source{kTagIptcStream, kTypeByte, size, block};
        result = AddOrReplaceRawEntry(cursor, entries, count, capacity, &source, true);
    }
    // Also reached when the merge failed after ReadOldStream had allocated the block.
    if (block != nullptr) {
        KernelFree(block);
    }
    return result;
}

}  // namespace vorn
