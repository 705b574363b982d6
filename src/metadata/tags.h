// Tag access and the update mechanisms that the tag and comment writers
// share: the update of one TIFF page's directory in its file, the update
// of an Exif JPEG's Exif block, and the rewrite of a JPEG file whose
// segments change.
//
// No edit may lose the file. A TIFF page is updated by appending: values,
// sub-directories and the page directory go to the end of the file, and one
// 4-byte write of the link that points at the page directory makes them
// current; a failure before it cuts the file back to its old length. A JPEG
// file is written anew beside the original and renamed over it only when
// complete (JpegRewrite).
#pragma once

#include <cstdint>

#include "frame/codec_context.h"
#include "metadata/tiff_cursor.h"
#include "metadata/tiff_directory.h"
#include "vornflt/records.h"

namespace vorn {

inline constexpr uint16_t kTagIptc = 33723;
// Added to a JPEG file's name for the new file written beside it.
inline constexpr char kRewriteSuffix[] = ".vorntmp";
// The largest TIFF block an APP1 segment carries behind its "Exif" 0 0.
inline constexpr uint32_t kLargestExifBlock = 65527;

// The ten main-directory comment tags, at the comment identifiers 0 to 9.
inline constexpr uint32_t kMainCommentCount = 10;
inline constexpr uint16_t kMainCommentTags[kMainCommentCount] = {315, 33432, 306, 270, 316, 271, 272, 269, 285, 305};

// What a comment record brings to an update besides plain tags. The ten
// main-directory comments (identifiers 0 to 9, ASCII entries whose count is
// the pair's length) are written by the update itself. The Exif and GPS
// fields and the IPTC datasets belong to the comment writer, which derives
// from this class; the defaults add nothing. fltSetTag passes no comments.
//
// TIFF pages and Exif blocks are updated the same way (an Exif block as a
// TIFF file in memory), so the Merge calls serve both: each adds or
// replaces the record's fields in a raw entry array of capacity entries
// (AddOrReplaceRawEntry with writeNow, which appends values longer than 4
// bytes at the end of the file). The update carries over the marker list's
// sub-directory entries after the Merge calls, so a Merge adds only the
// record's own fields. Each returns 1 or a code. There is no in-memory
// form: an Exif block is never rebuilt from a tree, since that would move
// the values whose insides hold offsets (maker notes).
class CommentFields {
public:
    explicit CommentFields(const CommentRecord* record) : record_(record) {}
    virtual ~CommentFields() = default;
    CommentFields(const CommentFields&) = delete;
    CommentFields& operator=(const CommentFields&) = delete;

    const CommentRecord* Record() const { return record_; }
    // The main-directory comment at index (0 to 9) when present, else null.
    const CommentPair* MainComment(uint32_t index) const;

    // Entries the record may add to the Exif and the GPS sub-directory, and
    // whether it holds IPTC datasets (which a TIFF page keeps in tag 33723).
    virtual int32_t ExifFieldCount() const { return 0; }
    virtual int32_t GpsFieldCount() const { return 0; }
    virtual bool HasIptc() const { return false; }

    // The Exif and the GPS sub-directory of the page or block.
    virtual int32_t MergeExifRaw(TiffCursor* /*cursor*/, DirectoryEntry* /*array*/, int32_t* /*count*/,
                                 int32_t /*capacity*/) const {
        return kResultSuccess;
    }
    virtual int32_t MergeGpsRaw(TiffCursor* /*cursor*/, DirectoryEntry* /*array*/, int32_t* /*count*/,
                                int32_t /*capacity*/) const {
        return kResultSuccess;
    }
    // TIFF pages only: the IPTC entry (33723) of the page directory (an Exif
    // JPEG keeps its IPTC datasets in a Photoshop segment instead).
    virtual int32_t MergeIptcRaw(TiffCursor* /*cursor*/, DirectoryEntry* /*array*/, int32_t* /*count*/,
                                 int32_t /*capacity*/) const {
        return kResultSuccess;
    }

private:
    const CommentRecord* record_;
};

// Reading.

// One tag of a page's main directory in the TIFF file or memory file behind
// handle: its type and count into the request's typeOut and countOut (where
// given), its value into buffer (when given; the caller provides count x
// element size bytes, in host order). The page comes from the request's
// load options (directory offset with flag 0x400). 1, -4, -7, -9, -140 (a
// type outside 1 to 12 whose value is asked for), -310, -404.
int32_t GetTagFromTiff(KernelFile handle, const TagRequest* request);

// The marker list's Exif block: its first directory (without the second),
// or null when the list is absent or holds no Exif APP1 segment whose block
// can be read. 1, -1, or -13 for a malformed list. The caller frees the
// directory with FreeDirectory.
int32_t FindExifInMarkerList(const MarkerList* markerList, TiffDirectory** directory);

// Updating a TIFF page.

// Adds or replaces, in the directory of the page that saveOptions names
// (page number; directory offset with flag 0x20000), the comment record's
// fields (comments may be null), the entries the marker list's Exif block
// carries over, and the tag list's nodes (every node is applied). The cursor
// is reset on a file open read-write. Nothing to add: 1 and the file is
// untouched. Otherwise new values and directories are appended and the page
// becomes current by one write of its link; on any failure the file is cut
// back to its old length. 1, -1, -4, -5, -7, -9, -13, -310.
int32_t UpdateTiffPage(TiffCursor* cursor, const SaveOptions* saveOptions, const MarkerList* markerList,
                       const TagNode* tagList, const CommentFields* comments);

// Updating an Exif JPEG.

// Rebuilds an Exif block (a TIFF block, header first) with the tag list
// (tags 34665, 34853, 40965 and 513 ignored), the comment record's fields
// (comments may be null) and the marker list's Exif entries by the
// carry-over rule, and sets PixelXDimension and PixelYDimension of its Exif
// directory to width and height (where those entries exist and the size is
// above 0). The block is updated as a TIFF file is: nothing in it moves or
// changes byte order, so offsets inside values (maker notes) stay right;
// new values and the rewritten directories are appended and the header
// points at the new first directory. *block (second pool, KernelBlockFree)
// is null when nothing changed. 1, -1, -4, -5, -7 (a failed read), -9 (no
// TIFF header, or a first directory that does not lie inside the block),
// -13.
int32_t MergeIntoExifBlock(const uint8_t* oldBlock, uint32_t oldLength, uint8_t** block, uint32_t* length,
                           const TagNode* tagList, const MarkerList* markerList, const CommentFields* comments,
                           int32_t width, int32_t height);

// For one APP1 segment offered to a hook during a JPEG update pass
// (BeginJpegUpdate): when its payload is an Exif block, rebuilds the block
// with the merge above and replaces the segment (ReplaceSegmentInPlace;
// nothing is written when nothing changed). payload is the context's
// segment buffer and is overwritten. 1 (handled), 0 (not an Exif segment),
// -9 (an Exif segment whose block has no TIFF header or first directory to
// edit), -808 (the new block would not fit a segment), or a code.
int32_t UpdateExifSegment(CodecContext* context, uint32_t payloadLength, uint8_t* payload, const TagNode* tagList,
                          const MarkerList* markerList, const CommentFields* comments, int32_t width, int32_t height);

// Rewriting a JPEG file during one header pass.

// Attaches file (open read-write, named fileName) to context as input with
// hook and prepares the rewrite; fileName must stay valid until the finish
// and name a file on disk (a memory file has no folder to write beside it).
// From this call on the rewrite owns file: FinishJpegUpdate closes it (and
// this call does when it fails). 0, -1, -7.
int32_t BeginJpegUpdate(CodecContext* context, const char* fileName, KernelFile file, MarkerHookFn hook);

// From inside a hook: replaces the segment just read (the input stands
// behind its payload of oldPayloadLength bytes) by one of the same marker
// with newPayload (newPayloadLength bytes, at most 65533). Positions stay
// those of the original file, which the pass goes on reading unchanged.
// 1, -1, -4, -5, -7, -13 (an edit behind an earlier one), -14 (the new file
// cannot be created), -808 (a payload too long for a segment).
int32_t ReplaceSegmentInPlace(CodecContext* context, uint32_t oldPayloadLength, const uint8_t* newPayload,
                              uint32_t newPayloadLength);

// From inside a hook: inserts length bytes in front of the byte at position
// of the original file (for instance the marker of the segment just read,
// at CurrentOffset - segment length - 4, or 2 behind SOI). Codes as above.
int32_t InsertIntoJpeg(CodecContext* context, uint32_t position, const uint8_t* bytes, uint32_t length);

// Ends the rewrite after the pass. With keep and at least one edit, copies
// the rest of the original, closes both files and renames the new one over
// the original; otherwise (or when that fails) removes the new file and
// leaves the original as it was. Closes the original file in every case.
// 1, -4, -5, -7, -14.
int32_t FinishJpegUpdate(CodecContext* context, bool keep);

}  // namespace vorn
