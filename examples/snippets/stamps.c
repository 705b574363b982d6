/* fltGetStamp and fltSetStamp: the small preview image (the stamp, or
 * thumbnail) of a file. fltGetStamp fills a host bitmap through the kernel;
 * fltSetStamp makes a new stamp for a JPEG file from a bitmap and writes it
 * in place, leaving the compressed image as it is. */
#include <stdlib.h>

#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

/* On success the bitmap holds the stamp's pixels: free them with
 * KernelBitmapFree(bitmap, 1). kResultNoStamp: the file has none. */
int32_t ReadStamp(const char* name, HostBitmap* bitmap) {
    StampRequest* request = calloc(1, sizeof *request);
    int32_t result;
    if (request == NULL) {
        return kResultNoMemory;
    }
    /* The filter sizes the bitmap to the stamp; the record starts as a
     * 1 x 1 description that holds no pixels yet. */
    if (KernelInitBitmap(bitmap, kHostBitmapRecordSize, 1, 1, 24) != kKernelOk) {
        free(request);
        return kResultNoMemory;
    }
    request->fileName = name;
    request->bitmap = bitmap;
    request->loadOptions.pageNumber = 1;
    result = fltGetStamp(request);
    free(request);
    return result;
}

/* picture is a 24-bit bitmap with pixels; format is what fltInfo reported. */
int32_t WriteStamp(const char* name, int32_t format, HostBitmap* picture) {
    SetStampRequest* request = calloc(1, sizeof *request);
    int32_t result;
    if (request == NULL) {
        return kResultNoMemory;
    }
    request->fileName = name;
    request->bitmap = picture;
    request->format = format;
    result = fltSetStamp(request);
    free(request);
    return result;
}
