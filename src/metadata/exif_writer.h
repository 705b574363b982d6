// The Exif block of an Exif JPEG at save: a small TIFF file in memory whose
// first directory describes the main image (the comment record's textual
// tags, the resolution, an Exif and a GPS sub-directory, the host's tags
// and what the marker list's Exif block carries over) and whose second
// directory holds the stamp: a JPEG thumbnail with kSaveExifThumbnail,
// otherwise its pixels uncompressed. Every directory is laid
// out where the file ends when it is begun, its values right behind it.
#pragma once

#include <cstdint>

#include "metadata/stamp_directory.h"
#include "metadata/tags.h"
#include "metadata/tiff_cursor.h"
#include "metadata/tiff_directory.h"
#include "vornflt/records.h"

namespace vorn {

// The block for the APP1 segment of the save the request describes: its
// TIFF header first, "MM" with kSaveBigEndian and "II" otherwise. The
// stamp, when the request has one, is saved through save. *block is a
// first-pool block (KernelFree) of at most kLargestExifBlock bytes, null on
// a failure. 1, -1, -4, -5, -9 (the stamp's rows cannot be read), -13 (a
// malformed marker list or tag list, or a stamp that is not 24 bits per
// pixel with pixels), -141 (the block does not fit an APP1 segment, or an
// uncompressed stamp row takes 65536 bytes or more), or a code of the save
// path.
int32_t BuildExifBlockForSave(const SaveRequest* request, SavePath save, uint8_t** block, uint32_t* length);

// Writes, at the file's even end, the Exif sub-directory of an image of
// width by height: ExifVersion, FlashpixVersion and ColorSpace, the
// record's Exif fields and the entries of carried (the marker list's Exif
// sub-directory, may be null) that it lacks. With kCursorCompressedImage
// the image's pixels are compressed elsewhere: ComponentsConfiguration and
// the pixel dimensions join; without it they (and CompressedBitsPerPixel)
// are left out. *offset receives the directory's offset. 1, -1, -4, -5.
int32_t BuildExifDirectory(TiffCursor* cursor, const CommentFields& fields, int32_t width, int32_t height,
                           TiffDirectory* carried, uint32_t* offset);

// Writes, at the file's even end, the GPS sub-directory: GPSVersionID 2.2,
// the record's GPS fields (a version among them replaces it) and the
// entries of carried (the marker list's GPS sub-directory, may be null)
// that it lacks. 1 with *offset, 0 when neither source has anything for
// it (nothing is written), -1, -4, -5.
int32_t BuildGpsDirectory(TiffCursor* cursor, const CommentFields& fields, TiffDirectory* carried, uint32_t* offset);

}  // namespace vorn
