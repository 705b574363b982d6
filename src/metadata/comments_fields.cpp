/*
 * Maps a comment identifier to its directory, tag, type and size, and turns a comment record into
 * the Exif and GPS fields that the tag updates merge. LocateComment resolves an identifier through
 * two constant tables, and both FieldPresent and the constructor of RecordCommentFields judge a
 * record's value against the field it returns, using the same length rules. The constructor does
 * all the preparation once, storing fields that point at the record's bytes or at padded copies
 * inside the object. The merge methods then only replay those stored fields, so the record's
 * buffers must stay in place until the last merge. IPTC datasets are not prepared here; they are
 * handed on with the whole record.
 */
#include "metadata/comments_fields.h"

#include <cstring>
#include <iterator>

#include "metadata/iptc.h"

namespace vorn {

namespace {

// The size given to a field of any length. WrittenSize tests for it before comparing lengths, so
// it is never taken for a real byte count.
constexpr uint32_t kVariableSize = 0xFFFFFFFF;

// One table row. It carries no identifier: the row's position stands for it, through the ranges
// below, so inserting or reordering rows shifts the meaning of every row behind the change.
struct FieldRow {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    // Keeps the record's value from being written; LocateComment still resolves the identifier, so
    // the field can be read.
    bool readOnly;
};

// Identifiers 21 to 40, 158 to 174 and 227 to 240, in that order.
constexpr FieldRow kExifRows[] = {
    {36864, kTypeUndefined, 4, true},                // 21 ExifVersion
    {36867, kTypeAscii, 20, false},                  // 22 DateTimeOriginal
    {36868, kTypeAscii, 20, false},                  // 23 DateTimeDigitized
    {37377, kTypeSRational, 1, false},               // 24 ShutterSpeedValue
    {37378, kTypeRational, 1, false},                // 25 ApertureValue
    {37379, kTypeSRational, 1, false},               // 26 BrightnessValue
    {37380, kTypeSRational, 1, false},               // 27 ExposureBiasValue
    {37381, kTypeRational, 1, false},                // 28 MaxApertureValue
    {37382, kTypeRational, 1, false},                // 29 SubjectDistance
    {37383, kTypeShort, 1, false},                   // 30 MeteringMode
    {37384, kTypeShort, 1, false},                   // 31 LightSource
    {37385, kTypeShort, 1, false},                   // 32 Flash
    {37386, kTypeRational, 1, false},                // 33 FocalLength
    {33434, kTypeRational, 1, false},                // 34 ExposureTime
    {33437, kTypeRational, 1, false},                // 35 FNumber
    {37500, kTypeUndefined, kVariableCount, false},  // 36 MakerNote
    {37510, kTypeUndefined, kVariableCount, false},  // 37 UserComment
    {37520, kTypeAscii, kVariableCount, false},      // 38 SubSecTime
    {37521, kTypeAscii, kVariableCount, false},      // 39 SubSecTimeOriginal
    {37522, kTypeAscii, kVariableCount, false},      // 40 SubSecTimeDigitized
    {40960, kTypeUndefined, 4, true},                // 158 FlashpixVersion
    {40961, kTypeShort, 1, true},                    // 159 ColorSpace
    {34850, kTypeShort, 1, false},                   // 160 ExposureProgram
    {34852, kTypeAscii, kVariableCount, false},      // 161 SpectralSensitivity
    {34855, kTypeShort, kVariableCount, false},      // 162 ISOSpeedRatings
    {34856, kTypeUndefined, kVariableCount, false},  // 163 OECF
    {40964, kTypeAscii, 13, false},                  // 164 RelatedSoundFile
    {41483, kTypeRational, 1, false},                // 165 FlashEnergy
    {41484, kTypeUndefined, kVariableCount, false},  // 166 SpatialFrequencyResponse
    {41486, kTypeRational, 1, false},                // 167 FocalPlaneXResolution
    {41487, kTypeRational, 1, false},                // 168 FocalPlaneYResolution
    {41492, kTypeShort, 2, false},                   // 169 SubjectLocation
    {41493, kTypeRational, 1, false},                // 170 ExposureIndex
    {41495, kTypeShort, 1, false},                   // 171 SensingMethod
    {41728, kTypeUndefined, 1, false},               // 172 FileSource
    {41729, kTypeUndefined, 1, false},               // 173 SceneType
    {41730, kTypeUndefined, kVariableCount, false},  // 174 CFAPattern
    {37396, kTypeShort, kVariableCount, false},      // 227 SubjectArea
    {41985, kTypeShort, 1, false},                   // 228 CustomRendered
    {41986, kTypeShort, 1, false},                   // 229 ExposureMode
    {41987, kTypeShort, 1, false},                   // 230 WhiteBalance
    {41988, kTypeRational, 1, false},                // 231 DigitalZoomRatio
    {41989, kTypeShort, 1, false},                   // 232 FocalLengthIn35mmFilm
    {41990, kTypeShort, 1, false},                   // 233 SceneCaptureType
    {41991, kTypeShort, 1, false},                   // 234 GainControl
    {41992, kTypeShort, 1, false},                   // 235 Contrast
    {41993, kTypeShort, 1, false},                   // 236 Saturation
    {41994, kTypeShort, 1, false},                   // 237 Sharpness
    {41995, kTypeUndefined, kVariableCount, false},  // 238 DeviceSettingDescription
    {41996, kTypeShort, 1, false},                   // 239 SubjectDistanceRange
    {42016, kTypeAscii, 33, false},                  // 240 ImageUniqueID
};

// Identifiers 41 to 67 (tags 0 to 26) and 241 to 244 (tags 27 to 30).
constexpr FieldRow kGpsRows[] = {
    {0, kTypeByte, 4, false},
    {1, kTypeAscii, 2, false},
    {2, kTypeRational, 3, false},
    {3, kTypeAscii, 2, false},
    {4, kTypeRational, 3, false},
    {5, kTypeByte, 1, false},
    {6, kTypeRational, 1, false},
    {7, kTypeRational, 3, false},
    {8, kTypeAscii, kVariableCount, false},
    {9, kTypeAscii, 2, false},
    {10, kTypeAscii, 2, false},
    {11, kTypeRational, 1, false},
    {12, kTypeAscii, 2, false},
    {13, kTypeRational, 1, false},
    {14, kTypeAscii, 2, false},
    {15, kTypeRational, 1, false},
    {16, kTypeAscii, 2, false},
    {17, kTypeRational, 1, false},
    {18, kTypeAscii, kVariableCount, false},
    {19, kTypeAscii, 2, false},
    {20, kTypeRational, 3, false},
    {21, kTypeAscii, 2, false},
    {22, kTypeRational, 3, false},
    {23, kTypeAscii, 2, false},
    {24, kTypeRational, 1, false},
    {25, kTypeAscii, 2, false},
    {26, kTypeRational, 1, false},
    {27, kTypeUndefined, kVariableCount, false},
    {28, kTypeUndefined, kVariableCount, false},
    {29, kTypeAscii, 11, false},
    {30, kTypeShort, 1, false},
};

// 20 + 17 + 14 Exif identifiers and 27 + 4 GPS identifiers. This catches a row added or dropped
// without its range, but not two rows swapped.
static_assert(std::size(kExifRows) == 51 && std::size(kGpsRows) == 31, "the field tables");

// The identifier ranges of the table rows: first identifier, first row.
struct RowRange {
    // Both ends are inclusive, so a range covers last - first + 1 consecutive rows.
    uint32_t first;
    uint32_t last;
    uint32_t row;
};

// Each range starts at the row where the one before it ended: 21 to 40 fill rows 0 to 19, so 158
// is row 20 and 160 is row 20 + 160 - 158 = 22, ExposureProgram.
constexpr RowRange kExifRanges[] = {{21, 40, 0}, {158, 174, 20}, {227, 240, 37}};
constexpr RowRange kGpsRanges[] = {{41, 67, 0}, {241, 244, 27}};

// Inches, the unit the record's focal-plane resolutions are given in.
constexpr uint16_t kUnitInches = 2;

// Expands a row into a field with its size in bytes; three RATIONAL values of 8 bytes give 24.
CommentField FieldOf(const FieldRow& row) {
    // The variable count has to be caught before the multiplication: 0xFFFFFFFF times 2 would wrap
    // to 0xFFFFFFFE and pass for a fixed size.
    const uint32_t size = row.count == kVariableCount ? kVariableSize : row.count * ElementSize(row.type);
    return CommentField{row.tag, row.type, row.count, size};
}

// Finds the row by its offset within the matching range. Taking the arrays by reference lets one
// body serve both tables with their lengths known.
template <size_t N, size_t M>
const FieldRow* RowIn(const RowRange (&ranges)[N], const FieldRow (&rows)[M], uint32_t identifier) {
    for (const RowRange& range : ranges) {
        if (identifier >= range.first && identifier <= range.last) {
            return &rows[range.row + identifier - range.first];
        }
    }
    return nullptr;
}

// Bytes written for a present pair, and whether a NUL goes behind them.
uint32_t WrittenSize(const CommentField& field, const CommentPair& pair, bool* addNul) {
    *addNul = false;
    // A missing pointer or a zero length means the record does not hold the field. It also keeps
    // the length - 1 below from wrapping.
    if (pair.data == nullptr || pair.length == 0) {
        return 0;
    }
    // A variable field takes the length as given, with no NUL checked or added, even for ASCII.
    if (field.size == kVariableSize || pair.length == field.size) {
        return pair.length;
    }
    const auto* bytes = static_cast<const uint8_t*>(pair.data);
    // A terminator counted on top of the field is dropped: 21 bytes ending in NUL for a 20-byte
    // field are written as 20.
    if (pair.length - 1 == field.size && bytes[pair.length - 1] == 0) {
        return field.size;
    }
    // Text given without its terminator is completed: 19 characters for DateTimeOriginal become 20
    // bytes. Other types get no such filling.
    if (field.type == kTypeAscii && pair.length + 1 == field.size) {
        *addNul = true;
        return field.size;
    }
    // Any other length makes the field count as absent; it is neither cut nor padded, so 18
    // characters for a 20-byte date are left out.
    return 0;
}

// Merges the prepared fields one at a time through the cursor. The first failure ends the loop,
// and the entries merged before it are not taken back.
template <typename Prepared>
int32_t MergeRaw(TiffCursor* cursor, DirectoryEntry* array, int32_t* count, int32_t capacity, const Prepared* fields,
                 uint32_t fieldCount) {
    for (uint32_t i = 0; i < fieldCount; ++i) {
        if (const int32_t result = AddOrReplaceRawEntry(cursor, array, count, capacity, &fields[i].source, true);
            result != kResultSuccess) {
            return result;
        }
    }
    return kResultSuccess;
}

}  // namespace

// Tries the main directory, IPTC, Exif and GPS in turn. The identifier sets do not overlap, so the
// order does not affect the result.
CommentLocation LocateComment(uint32_t identifier) {
    if (identifier < kMainCommentCount) {
        return {CommentPlace::MainDirectory,
                {kMainCommentTags[identifier], kTypeAscii, kVariableCount, kVariableSize},
                false};
    }
    if (IsIptcComment(identifier)) {
        // All IPTC identifiers share this one tag. Which dataset is meant is settled later, from
        // the identifier itself.
        return {CommentPlace::Iptc, {kTagIptc, kTypeLong, kVariableCount, kVariableSize}, false};
    }
    if (const FieldRow* row = RowIn(kExifRanges, kExifRows, identifier); row != nullptr) {
        return {CommentPlace::Exif, FieldOf(*row), row->readOnly};
    }
    if (const FieldRow* row = RowIn(kGpsRanges, kGpsRows, identifier); row != nullptr) {
        return {CommentPlace::Gps, FieldOf(*row), row->readOnly};
    }
    // The field is all zeros here, so callers have to test the place before using it.
    return {CommentPlace::Invalid, {}, false};
}

bool FieldPresent(const CommentField& field, const CommentPair& pair) {
    bool addNul = false;
    return WrittenSize(field, pair, &addNul) > 0;
}

// Collects the writable Exif and GPS fields in identifier order, which for Exif is not tag order:
// ExposureTime (33434) comes after FocalLength (37386). A null record leaves both lists empty.
RecordCommentFields::RecordCommentFields(const CommentRecord* record) : CommentFields(record) {
    if (record == nullptr) {
        return;
    }
    bool unitGiven = false;
    for (uint32_t id = 0; id < kCommentIdentifierCount; ++id) {
        const CommentLocation location = LocateComment(id);
        // This filter is what bounds the arrays, since the stores below do not check. 51 Exif rows
        // less 3 read-only ones make 48, and GPS has 31.
        if (location.readOnly || (location.place != CommentPlace::Exif && location.place != CommentPlace::Gps)) {
            continue;
        }
        Prepared prepared{};
        Prepare(location, record->pairs[id], &prepared);
        if (!prepared.present) {
            continue;
        }
        if (location.place == CommentPlace::Gps) {
            gps_[gpsCount_++] = prepared;
            continue;
        }
        exif_[exifCount_++] = prepared;
        // A focal-plane resolution means nothing without its unit. Only a value of exactly the
        // field's 8 bytes asks for the unit entry.
        const bool focalPlane =
            location.field.tag == kTagFocalPlaneXResolution || location.field.tag == kTagFocalPlaneYResolution;
        unitGiven = unitGiven || (focalPlane && record->pairs[id].length == location.field.size);
    }
    if (unitGiven) {
        // Static, because the entry keeps a pointer to it after the constructor has returned. X
        // and Y share this one entry, which takes the extra slot of exif_.
        static constexpr uint16_t kInches = kUnitInches;
        exif_[exifCount_++] = Prepared{{kTagFocalPlaneResolutionUnit, kTypeShort, 1, &kInches}, true};
    }
}

// Leaves *out untouched when there is nothing to write; the caller passes it zeroed, so present
// stays false.
void RecordCommentFields::Prepare(const CommentLocation& location, const CommentPair& pair, Prepared* out) {
    bool addNul = false;
    const uint32_t size = WrittenSize(location.field, pair, &addNul);
    const uint32_t count = size / ElementSize(location.field.type);
    // Also drops a variable field too short for one value: a single byte given for the SHORT field
    // ISOSpeedRatings has size 1 and count 0.
    if (count == 0) {
        return;
    }
    // Without padding the entry refers to the record's own buffer, and nothing is copied.
    const void* data = pair.data;
    // The fixed ASCII fields need 20 + 20 + 13 + 33 bytes for Exif and 11 * 2 + 11 for GPS, 119 of
    // the 128. The check matters once a table row is added or enlarged.
    if (addNul) {
        // Fixed-size ASCII fields together take fewer bytes than the room.
        if (size > kPaddedRoom - paddedUsed_) {
            return;
        }
        // Each value gets its own stretch of padded_, as earlier entries still point into theirs.
        uint8_t* copy = padded_ + paddedUsed_;
        std::memcpy(copy, pair.data, size - 1);
        copy[size - 1] = 0;
        paddedUsed_ += size;
        data = copy;
    }
    *out = Prepared{{location.field.tag, location.field.type, count, data}, true};
}

int32_t RecordCommentFields::ExifFieldCount() const { return static_cast<int32_t>(exifCount_); }

int32_t RecordCommentFields::GpsFieldCount() const { return static_cast<int32_t>(gpsCount_); }

// Asks the record directly, because the constructor skips IPTC identifiers.
bool RecordCommentFields::HasIptc() const { return HasIptcDatasets(Record()); }

int32_t RecordCommentFields::MergeExifRaw(TiffCursor* cursor, DirectoryEntry* array, int32_t* count,
                                          int32_t capacity) const {
    return MergeRaw(cursor, array, count, capacity, exif_, exifCount_);
}

int32_t RecordCommentFields::MergeGpsRaw(TiffCursor* cursor, DirectoryEntry* array, int32_t* count,
                                         int32_t capacity) const {
    return MergeRaw(cursor, array, count, capacity, gps_, gpsCount_);
}

int32_t RecordCommentFields::MergeIptcRaw(TiffCursor* cursor, DirectoryEntry* array, int32_t* count,
                                          int32_t capacity) const {
    return UpdateTiffIptc(cursor, array, count, capacity, Record());
}

}  // namespace vorn
