/* decode_bitmap: decodes the first page of an image file into memory and
 * writes it as a binary PGM (grey) or PPM (colour) file.
 *
 *     decode_bitmap IN OUT
 *
 * fltInfo gives the size; the host describes its bitmap with
 * KernelInitBitmap and fltLoad hands the decoded rows to the host's row
 * callback, a band at a time, in the filter's own buffer: the host copies
 * them where it wants them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

/* The picture the row callback fills: 1 (grey) or 3 (red, green, blue)
 * bytes per pixel, rows top to bottom. */
typedef struct Picture {
    int32_t width;
    int32_t height;
    int32_t channels;
    unsigned char* pixels;
} Picture;

static int32_t ReadSize(const char* name, FileInfoRecord* info) {
    InfoRequest request;
    int32_t result;
    const KernelFile file = KernelFileOpen(name, kKernelOpenRead, kKernelPermitRead);
    if (file == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    memset(&request, 0, sizeof request);
    memset(info, 0, sizeof *info);
    request.fileHandle = file;
    request.fileInfo = info;
    request.loadOptions.pageNumber = 1;
    result = fltInfo(&request);
    KernelFileClose(file);
    return result;
}

/* Rows arrive top-down with the bitmap's row numbers; a colour row holds
 * blue, green, red bytes. Returning 1 asks for more; any other value ends
 * the load and becomes its result. */
static int32_t VORN_CALL TakeRows(uintptr_t callbackHandle, HostBitmap* bitmap, const uint8_t* rows,
                                  uint32_t rowFlags, int32_t firstRow, int32_t rowCount, uintptr_t userData) {
    Picture* picture = (Picture*)userData;
    int32_t r;
    int32_t x;
    (void)callbackHandle;
    (void)rowFlags;
    for (r = 0; r < rowCount; ++r) {
        const uint8_t* row = rows + (size_t)r * (size_t)bitmap->bytesPerLine;
        const int32_t y = firstRow + r;
        unsigned char* out;
        if (y < 0 || y >= picture->height) {
            return kResultBadRegion;
        }
        out = picture->pixels + (size_t)y * (size_t)picture->width * (size_t)picture->channels;
        if (picture->channels == 1) {
            memcpy(out, row, (size_t)picture->width);
            continue;
        }
        for (x = 0; x < picture->width; ++x) {
            out[3 * x] = row[3 * x + 2];
            out[3 * x + 1] = row[3 * x + 1];
            out[3 * x + 2] = row[3 * x];
        }
    }
    return 1;
}

static int32_t Decode(const char* name, const FileInfoRecord* info, Picture* picture) {
    HostBitmap bitmap;
    LoadRequest request;
    int32_t result;
    if (KernelInitBitmap(&bitmap, kHostBitmapRecordSize, info->width, info->height, info->bitsPerPixel) !=
        kKernelOk) {
        return kResultNoMemory;
    }
    memset(&request, 0, sizeof request);
    request.fileName = name;
    request.bitmap = &bitmap;
    request.rowCallback = TakeRows;
    request.userData = (uintptr_t)picture;
    request.loadOptions.pageNumber = 1;
    /* A progressive file's rows come once, when the picture is complete. */
    request.loadOptions.passes = 1;
    result = fltLoad(&request);
    /* The filter may have given an 8-bit bitmap a grey palette. */
    KernelBitmapFree(&bitmap, 1);
    /* 2: done, and the last batch of rows ended the picture. */
    return result == kResultLastRowsDelivered ? kResultSuccess : result;
}

static int WritePortableMap(const char* name, const Picture* picture) {
    const size_t bytes = (size_t)picture->width * (size_t)picture->height * (size_t)picture->channels;
    FILE* out = fopen(name, "wb");
    int failed;
    if (out == NULL) {
        return 0;
    }
    fprintf(out, "P%c\n%d %d\n255\n", picture->channels == 1 ? '5' : '6', (int)picture->width,
            (int)picture->height);
    failed = fwrite(picture->pixels, 1, bytes, out) != bytes;
    return fclose(out) == 0 && !failed;
}

int main(int argc, char** argv) {
    FileInfoRecord info;
    Picture picture;
    int32_t result;

    if (argc != 3) {
        fprintf(stderr, "usage: decode_bitmap IN OUT\n");
        return 2;
    }
    result = ReadSize(argv[1], &info);
    if (result != kResultSuccess) {
        fprintf(stderr, "%s: fltInfo returned %d\n", argv[1], (int)result);
        return 1;
    }
    if (info.bitsPerPixel != 8 && info.bitsPerPixel != 24) {
        fprintf(stderr, "%s: this example writes 8-bit grey and 24-bit colour only\n", argv[1]);
        return 1;
    }
    picture.width = info.width;
    picture.height = info.height;
    picture.channels = info.bitsPerPixel / 8;
    picture.pixels = calloc((size_t)info.width * (size_t)info.height, (size_t)picture.channels);
    if (picture.pixels == NULL) {
        fprintf(stderr, "%s: no memory for %d x %d pixels\n", argv[1], (int)info.width, (int)info.height);
        return 1;
    }
    result = Decode(argv[1], &info, &picture);
    if (result != kResultSuccess) {
        fprintf(stderr, "%s: fltLoad returned %d\n", argv[1], (int)result);
    } else if (!WritePortableMap(argv[2], &picture)) {
        fprintf(stderr, "%s: cannot write the file\n", argv[2]);
        result = kResultWriteFailed;
    }
    free(picture.pixels);
    return result == kResultSuccess ? 0 : 1;
}
