// IPTC datasets of the application record (comment identifiers 181 to 226)
// and the Photoshop image resources that carry them in a JPEG file. A
// dataset is 0x1C, the record number, the dataset number, a big-endian
// length and the data; a stream is a run of datasets. A JPEG file keeps the
// stream as image resource 1028 of a Photoshop APP13 segment, a TIFF page as
// the value of tag 33723.
#pragma once

#include <cstdint>

#include "metadata/tiff_directory.h"
#include "vornflt/records.h"

namespace vorn {

inline constexpr uint32_t kFirstIptcComment = 181;
inline constexpr uint32_t kLastIptcComment = 226;
inline constexpr uint16_t kIptcResource = 0x0404;
inline constexpr uint8_t kMarkerPhotoshop = 0xED;
// "Photoshop 3.0" and its zero in front of the resource blocks.
inline constexpr uint32_t kPhotoshopIdentifierSize = 14;
// The largest APP13 payload: its segment's length field counts itself too.
inline constexpr uint32_t kLargestPhotoshopPayload = 65533;

inline constexpr uint16_t kIptcMandatory = 1;
inline constexpr uint16_t kIptcRepeatable = 2;

// One dataset of the table: its comment identifier, where it lives in the
// stream and the lengths it may take, in bytes without a terminating NUL.
struct IptcRow {
    uint32_t identifier;
    uint8_t record;
    uint8_t dataset;
    uint16_t minimum;
    uint16_t maximum;
    uint16_t flags;
};

inline bool IsIptcComment(uint32_t identifier) {
    return identifier >= kFirstIptcComment && identifier <= kLastIptcComment;
}

// The row of an identifier; null when the table has none.
const IptcRow* FindIptcRow(uint32_t identifier);
// The datasets a pair gives for a row: 0 when it may not be written.
uint32_t FieldCount(const IptcRow& row, const CommentPair& pair);
// Bytes the record's datasets 182 to 226 need in a stream: for each field
// that gives datasets its length plus 9 per dataset; 0 when the record holds
// none. Saturates at 0xFFFFFFFF.
uint32_t IptcSpaceNeeded(const CommentRecord* record);
inline bool HasIptcDatasets(const CommentRecord* record) { return IptcSpaceNeeded(record) > 0; }

// The datasets of the identifier in [stream, stream + length): with a buffer
// the values joined by 0x01 bytes, as far as bufferSize holds them, and the
// bytes delivered; without one the bytes they need. 0 when there is none;
// -13, -16 or -140.
int32_t ReadIptcComment(uint32_t identifier, void* buffer, uint32_t bufferSize, const uint8_t* stream, uint32_t length);

// Writes the datasets of one field at buffer + *position, never past
// capacity, and advances *position. 1, or -13 when the row allows none of it.
int32_t AppendDatasets(uint8_t* buffer, uint32_t* position, uint32_t capacity, const IptcRow& row, const void* data,
                       uint32_t length);
// The record's datasets in a new first-pool block (KernelFree), led by the
// record version when withVersion is set and followed by a zero byte that
// *length does not count. No datasets: no block, length 0. 1 or -1.
int32_t BuildIptcStream(const CommentRecord* record, uint8_t** stream, uint32_t* length, bool withVersion);
// Removes from [stream, stream + *end) the datasets that the record's valid
// fields replace (only the first one of a non-repeatable row); *end moves
// down. 1, -13, -16 or -140.
int32_t RemoveRecordDatasets(const CommentRecord* record, uint8_t* stream, uint32_t* end);

// The data and size of image resource resourceId in a Photoshop payload.
bool FindImageResource(const uint8_t* payload, uint32_t length, uint16_t resourceId, const uint8_t** data,
                       uint32_t* size);
// A payload that starts "Photoshop 3.0" and its zero.
bool IsPhotoshopPayload(const uint8_t* payload, uint32_t length);
// Puts the record's datasets into the payload, which lies in a buffer of
// at least kLargestPhotoshopPayload + 1 bytes: resource 1028 keeps its other datasets
// and gains the record's, or a new resource is appended; every other block
// keeps its bytes. 1, -1, -13, -16, -140 or -808; on a failure the payload
// is unchanged.
int32_t UpdatePhotoshopPayload(const CommentRecord* record, uint8_t* payload, uint32_t* payloadLength, bool* changed);
// Resource 1028 with the record's datasets into buffer (capacity bytes);
// *size counts the resource without a pad byte. 1, -1, -13 or -808.
int32_t BuildIptcResource(const CommentRecord* record, uint8_t* buffer, uint32_t capacity, uint32_t* size);
// A complete APP13 segment (marker, length, payload) in a new first-pool
// block. 1, -1, -13 or -808.
int32_t BuildPhotoshopSegment(const CommentRecord* record, uint8_t** segment, uint32_t* segmentLength, uint8_t marker);

// The record's datasets into a TIFF page's raw entry array: an existing
// 33723 stream keeps its other datasets, the value is written at the end of
// the file and the entry added or replaced (as BYTE). Nothing happens when
// the record holds no datasets. 1 or a code.
int32_t UpdateTiffIptc(TiffCursor* cursor, DirectoryEntry* entries, int32_t* count, int32_t capacity,
                       const CommentRecord* record);

}  // namespace vorn
