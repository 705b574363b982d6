/* fltSaveBuffer and fltLoadBuffer: a picture in memory to a JPEG stream in
 * memory and back, without files, bitmaps or callbacks. Rows are padded to
 * whole 32-bit words; a colour pixel is blue, green, red. */
#include <string.h>

#include "vornflt/vornflt.h"

int32_t RoundTripThroughMemory(const uint8_t* pixels, int32_t width, int32_t height, uint8_t* stream,
                               uint32_t capacity, uint8_t* decoded) {
    VornBitmapInfoHeader header;
    uint32_t size = capacity;
    int32_t result;
    memset(&header, 0, sizeof header);
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = -height; /* negative: the rows are top-down */
    header.biPlanes = 1;
    header.biBitCount = 24;
    /* quality 25, no save flags, format 21 (JPEG, 4:2:0), no separate top rows */
    result = fltSaveBuffer(pixels, &header, stream, &size, 25, 0, 21, NULL, 0);
    if (result != kResultSuccess) {
        return result; /* kResultWriteFailed: the stream does not fit in capacity bytes */
    }
    /* size now holds the stream's length. Format 0 recognises the stream by
     * its first bytes. Here a positive height means top-down rows: the
     * opposite of the bitmap header's rule. */
    return fltLoadBuffer(stream, size, decoded, 0, width, height, 24, NULL, 0);
}
