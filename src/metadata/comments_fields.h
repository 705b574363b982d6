// The comment identifiers and where each one lives: the textual tags of a
// page's main directory (0 to 9), the tags of the Exif (21 to 40, 158 to
// 174, 227 to 240) and GPS (41 to 67, 241 to 244) sub-directories and the
// IPTC datasets (181 to 226); and the comment record's fields as the tag
// updates merge them into those directories.
#pragma once

#include <cstdint>

#include "metadata/tags.h"
#include "metadata/tiff_directory.h"
#include "vornflt/records.h"

namespace vorn {

// The identifier of the JPEG comment segment, which is also ImageDescription.
inline constexpr uint32_t kCommentSegmentIdentifier = 3;
inline constexpr uint16_t kTagFocalPlaneResolutionUnit = 41488;
// Count and size of a field that takes any number of values.
inline constexpr uint32_t kVariableCount = 0xFFFFFFFF;

enum class CommentPlace { Invalid, MainDirectory, Exif, Gps, Iptc };

// One field: its tag, type, number of values and size in bytes.
struct CommentField {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t size;
};

struct CommentLocation {
    CommentPlace place;
    CommentField field;
    // The writers produce the value themselves and ignore the record's.
    bool readOnly;
};

// Where an identifier lives; place Invalid for 10 to 20, 68 to 157, 175 to
// 180 and 245 on. An IPTC identifier's field is {33723, LONG}.
CommentLocation LocateComment(uint32_t identifier);

// True when the pair may be written to the field: its length is the
// field's size, or any for a variable field, or one more with a NUL last
// (the NUL is not written), or for ASCII one less (a NUL is added).
bool FieldPresent(const CommentField& field, const CommentPair& pair);

// The comment record as the tag updates see it: the Exif and GPS fields
// that it holds (the read-only ones left out) and its IPTC datasets. The
// values the updates reference stay valid while the object lives.
class RecordCommentFields final : public CommentFields {
public:
    explicit RecordCommentFields(const CommentRecord* record);

    int32_t ExifFieldCount() const override;
    int32_t GpsFieldCount() const override;
    bool HasIptc() const override;

    int32_t MergeExifRaw(TiffCursor* cursor, DirectoryEntry* array, int32_t* count, int32_t capacity) const override;
    int32_t MergeGpsRaw(TiffCursor* cursor, DirectoryEntry* array, int32_t* count, int32_t capacity) const override;
    int32_t MergeIptcRaw(TiffCursor* cursor, DirectoryEntry* array, int32_t* count, int32_t capacity) const override;

private:
    // One field as it is written: tag, type, count and the value's bytes.
    struct Prepared {
        EntrySource source;
        bool present;
    };

    static constexpr uint32_t kExifFields = 48;
    static constexpr uint32_t kGpsFields = 31;
    // Room for the fixed-size ASCII values that get their NUL added.
    static constexpr uint32_t kPaddedRoom = 128;

    void Prepare(const CommentLocation& location, const CommentPair& pair, Prepared* out);

    Prepared exif_[kExifFields + 1];
    Prepared gps_[kGpsFields];
    uint32_t exifCount_ = 0;
    uint32_t gpsCount_ = 0;
    uint8_t padded_[kPaddedRoom] = {};
    uint32_t paddedUsed_ = 0;
};

}  // namespace vorn
