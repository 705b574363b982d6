// Stamps: the small preview images that files carry beside their main
// image. These are the pieces of the stamp reader that the stamp writer and
// the transform's thumbnail update use as well.
#pragma once

#include <cstdint>

#include "vornflt/records.h"

namespace vorn {

// The bytes of a proprietary or raw stamp block in front of its palette and
// pixels: width, height and bits per pixel, one byte each.
inline constexpr uint32_t kStampBlockHeader = 3;
inline constexpr uint32_t kStampPaletteBytes = 768;
// A stamp decoded from embedded data never has more pixels than this, so that
// a few bytes of header cannot make the filter fill a huge bitmap.
inline constexpr uint64_t kLargestStampPixels = uint64_t{1} << 22;

// Colour orders a stamp bitmap is given: 0 when its rows hold red, green,
// blue as the file stores them, 1 when the decoder writes them (blue, green,
// red).
inline constexpr int32_t kStampOrderAsStored = 0;
inline constexpr int32_t kStampOrderDecoded = 1;

enum class ExifThumbnail { kNone, kUncompressed, kJpeg };

// What the second directory of an Exif block's TIFF data (header first)
// holds, judged by its Compression entry alone; every offset and count is
// checked against length.
ExifThumbnail ExifThumbnailKind(const uint8_t* block, uint32_t length);

// Where the second directory's JPEG thumbnail lies in the block: its
// JPEGInterchangeFormat offset and length, each a SHORT or LONG of one
// value. False when the directory or either entry is missing.
bool ExifThumbnailPlace(const uint8_t* block, uint32_t length, uint32_t* offset, uint32_t* size);
// Where the second directory's uncompressed thumbnail lies when it is one
// strip behind the directory: its StripOffsets and StripByteCounts, each a
// SHORT or LONG of one value. False when the directory or either entry is
// missing, or the strip starts inside or in front of the directory.
bool ExifStripPlace(const uint8_t* block, uint32_t length, uint32_t* offset, uint32_t* size);

// Decodes the image stream in data (a JPEG stream, a JPEG stream with bytes
// in front of it, or a TIFF block whose page loadOptions names) into a new
// bitmap of its size by a nested run of the load path. 2 once the load has
// run (the bitmap's data flag tells whether it holds the image; a failed
// load leaves it freed), 0 for a null bitmap, -1 (also when the nested load
// ran out of memory), or the code of the failed header pass.
int32_t DecodeEmbeddedJpeg(HostBitmap* bitmap, const uint8_t* data, uint32_t length, const LoadOptions* loadOptions,
                           int32_t order);

// Makes bitmap a width x height stamp of 8 or 24 bits per pixel from data:
// for 8 bits a 768-byte red, green, blue palette, then the pixels, top row
// first, packed. 0, -1 (no memory) or -27 (other bits per pixel).
int32_t StoreRawStamp(HostBitmap* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel, int32_t order,
                      const uint8_t* data);

// Reads the uncompressed thumbnail of the second directory of the TIFF
// data in the file or registered memory file name into bitmap (24 bits,
// red, green, blue). 1, -1, -7, -9, -10, -65 (no second directory inside
// the file), -142 (a layout the reader does not take).
int32_t ReadUncompressedExifStamp(const char* name, HostBitmap* bitmap);

}  // namespace vorn
