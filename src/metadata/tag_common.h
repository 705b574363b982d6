// Pieces the tag reader and the two tag writers share: the size of a host
// value, the carry-over rule for the entries of a marker list's Exif block,
// and the walk over a marker list's segments.
#pragma once

#include <cstdint>

#include "metadata/tiff_directory.h"
#include "vornflt/records.h"

namespace vorn {

inline constexpr uint32_t kExifIdentifierSize = 6;
inline constexpr uint8_t kMarkerApp1 = 0xE1;
inline constexpr uint32_t kInlineValueLimit = 4;

// The 4-byte value field of a value of at most four bytes in host order.
uint32_t InlineValueWord(const void* data, uint32_t size);

// The byte size of a tag node's value; false when it does not fit in 32
// bits or a value is missing.
bool NodeValueSize(const TagNode& node, uint32_t* size);

// An entry that may be carried over at all: neither a sub-directory nor a
// thumbnail.
bool Carried(const DirectoryEntry& entry);
// The entries of a marker list's first directory that a page's main
// directory takes: private tags (the Exif and GPS pointers excepted) and
// the main-directory comment tags.
bool CarriedToMainDirectory(const DirectoryEntry& entry);

class CommentFields;

// What one update of a main directory adds: to a TIFF page, or to the first
// directory of an Exif block (held as a TIFF file in memory).
struct DirectoryEdit {
    const MarkerList* markerList;
    const TagNode* tagList;
    const CommentFields* comments;
    // An Exif block ignores the list's structural tags (34665, 34853, 40965
    // and 513), holds no IPTC entry, and its Exif directory's pixel
    // dimensions take width and height (when above 0).
    bool exifBlock;
    int32_t width;
    int32_t height;
};

// Updates the directory the cursor stands on (after OpenTiff and
// GotoPage): new values and rewritten directories are appended, the
// directory goes to the end of the file and its link is written last.
// *changed tells whether anything was written. On a failure the file may
// hold appended bytes: the caller cuts it back or discards it. 1, -1, -4,
// -5, -7, -9, -13.
int32_t UpdateMainDirectory(TiffCursor* cursor, const DirectoryEdit& edit, bool* changed);

// A walk over the complete segments of a marker list.
struct MarkerListWalk {
    const uint8_t* data;
    uint32_t length;
    uint32_t position;
};

struct MarkerListSegment {
    uint8_t marker;
    const uint8_t* bytes;  // from the 0xFF on
    uint32_t size;         // bytes of the segment, marker included, cut to what the list holds
};

// The next segment: 1, 0 at the end of the list, -13 for a malformed one.
int32_t NextListedSegment(MarkerListWalk& walk, MarkerListSegment* segment);

}  // namespace vorn
