// Directories built at the end of a TIFF file or memory file, and the one
// that stores a page's stamp (its thumbnail) behind the page's own
// directory, as the second directory of an Exif block carries it: either a
// JPEG thumbnail, the stamp compressed by the save path and its stream kept
// behind the directory (JPEGInterchangeFormat), or the stamp's pixels
// uncompressed in one strip, as RGB or as YCbCr with 2 x 1 subsampling.
#pragma once

#include <cstdint>

#include "metadata/tiff_cursor.h"
#include "metadata/tiff_directory.h"
#include "metadata/tiff_tags.h"
#include "vornflt/records.h"

namespace vorn {

inline constexpr uint16_t kCompressionNone = 1;
inline constexpr uint16_t kCompressionOldJpeg = 6;
inline constexpr uint16_t kUnitInch = 2;
// The resolution a bitmap that states none is described with.
inline constexpr uint32_t kDefaultResolution = 72;

// One directory being built at the end of the file: its room is kept
// first, each value that does not fit its entry is appended behind it as the
// entry is added, and the sorted entries are written over the room last.
// Every value starts on an even offset, so directories and values stay even.
class DirectoryBuilder {
public:
    explicit DirectoryBuilder(TiffCursor* cursor) : cursor_(cursor) {}
    ~DirectoryBuilder();
    DirectoryBuilder(const DirectoryBuilder&) = delete;
    DirectoryBuilder& operator=(const DirectoryBuilder&) = delete;

    // Keeps room for capacity entries at the file's even end; a new file
    // (kCursorNewFile) gets its header first, big-endian when asked. 1, -1,
    // -4, -5, -13 (more entries than a directory holds).
    int32_t Begin(int32_t capacity, bool bigEndian);

    // Adds the entry or replaces the one with its tag; the value is in host
    // order and written now when it does not fit the entry. 1, -1 (no room
    // left), -4, -5.
    int32_t Add(const EntrySource& source);
    int32_t AddShort(uint16_t tag, uint16_t value);
    int32_t AddLong(uint16_t tag, uint32_t value);
    int32_t AddRational(uint16_t tag, uint32_t numerator, uint32_t denominator);
    // Drops the entry with tag, if there is one (its value stays behind, unreferenced).
    void Remove(uint16_t tag);
    bool Has(uint16_t tag) const;

    // The entry array as the raw-array editors take it.
    DirectoryEntry* entries() { return entries_; }
    int32_t* count() { return &count_; }
    int32_t capacity() const { return capacity_; }
    TiffCursor* cursor() { return cursor_; }
    uint32_t offset() const { return offset_; }

    // Writes the entries over the room, sorted, with a next offset of 0;
    // *nextField (may be null) receives the position of that field. 1, -4, -5.
    int32_t Finish(uint32_t* nextField);

private:
    TiffCursor* cursor_;
    DirectoryEntry* entries_ = nullptr;
    int32_t count_ = 0;
    int32_t capacity_ = 0;
    uint32_t offset_ = 0;
};

// Writes value as a 32-bit word in the file's order at position. 1, -4, -5.
int32_t WriteLinkAt(TiffCursor* cursor, uint32_t position, uint32_t value);

// A bitmap's resolution in dots per inch, as its directory states it.
uint32_t ResolutionOf(int32_t dotsPerInch);

// The save path, which the encoder hands down (it sits above this folder):
// saves the request into the file the request names. 1 or a code.
using SavePath = int32_t(VORN_CALL*)(SaveRequest* request);

// What a stamp directory is made from.
struct StampJob {
    // The save whose stamp it is: its quality, save flags and conversion
    // callbacks serve the stamp as well.
    const SaveRequest* request;
    SavePath save;
    HostBitmap* stamp;
    // kSaveExifThumbnail asks for a JPEG thumbnail; without it the pixels
    // are stored uncompressed, as YCbCr with kSaveYccStamp, else as RGB.
    uint32_t saveFlags;
};

// Appends the stamp's directory at the file's even end and writes its
// offset at linkPosition (the next field of the directory it follows).
// A JPEG thumbnail is the stamp saved as a baseline 4:2:2 JPEG stream
// without application segments, at the request's quality, into a memory
// file opened by the name "DUMMY". An uncompressed one is a single strip
// of the rows, top row first, behind the directory's values: RGB, three
// bytes a pixel; or YCbCr (full range), each pair of pixels as its two
// lumas, Cb and Cr, the pair's mean chroma, an odd width's last pixel
// paired with itself. 1, -1, -4, -5, -9 (the stamp's rows cannot be read),
// -13 (no stamp, or not 24 bits per pixel with pixels), -141 (the JPEG
// stream does not fit a 65535-byte block, or a stored row takes 65536
// bytes or more), or a code of the save path.
int32_t WriteStampDirectory(const StampJob& job, TiffCursor* cursor, uint32_t linkPosition);

}  // namespace vorn
