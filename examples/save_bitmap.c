/* save_bitmap: paints a colour picture into a kernel bitmap and saves it.
 *
 *     save_bitmap OUT [FORMAT [append]]
 *
 * FORMAT is a format code (default 21, a JPEG file with 4:2:0 sampling;
 * 22 is a TIFF file of the same); "append" adds the picture as a new last
 * page of the TIFF file OUT. fltSave does not read the bitmap itself: it
 * asks the host for each row through three conversion callbacks, so a host
 * can hand over rows from wherever it keeps them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

enum { kWidth = 160, kHeight = 120, kNaturalOrder = 1, kRedGreenBlueOrder = 5, kTopDown = 1, kLastPage = -1 };

/* A 24-bit bitmap holds blue, green, red bytes: red grows to the right,
 * green downwards, blue is constant. */
static int PaintBitmap(HostBitmap* bitmap) {
    uint8_t row[3 * kWidth];
    int32_t x;
    int32_t y;
    if (KernelBitmapCreate(bitmap, kHostBitmapRecordSize, 1, kWidth, kHeight, 24, kNaturalOrder, 0, 1, 0, 0) !=
        kKernelOk) {
        return 0;
    }
    bitmap->orientation = kTopDown;
    bitmap->xResolution = 96;
    bitmap->yResolution = 96;
    for (y = 0; y < kHeight; ++y) {
        for (x = 0; x < kWidth; ++x) {
            row[3 * x] = 160;
            row[3 * x + 1] = (uint8_t)(255 * y / (kHeight - 1));
            row[3 * x + 2] = (uint8_t)(255 * x / (kWidth - 1));
        }
        if (KernelBitmapPutRows(bitmap, row, y, bitmap->bytesPerLine) < 1) {
            return 0;
        }
    }
    return 1;
}

/* Called once before the first row: the host describes the rows it will
 * hand over in layout (here: as the bitmap holds them). */
static int32_t VORN_CALL StartRows(HostBitmap* bitmap, HostBitmap* layout, int32_t bitsPerPixel,
                                   uint32_t* requestFlags, int32_t zero, int32_t one, uintptr_t word1,
                                   uintptr_t word2, uintptr_t* handle) {
    (void)bitsPerPixel;
    (void)requestFlags;
    (void)zero;
    (void)one;
    (void)word1;
    (void)word2;
    *layout = *bitmap;
    *handle = 1;
    return 1;
}

/* One row into the filter's buffer; kRequestAlternativeOrder asks for red,
 * green, blue instead of the bitmap's blue, green, red. */
static int32_t VORN_CALL ReadRow(HostBitmap* bitmap, HostBitmap* layout, uint8_t* destination, int32_t row,
                                 int32_t one, uint32_t requestFlags, uintptr_t word1, uintptr_t word2,
                                 uintptr_t handle) {
    (void)one;
    (void)word1;
    (void)word2;
    (void)handle;
    if (KernelBitmapGetRows(bitmap, destination, row, layout->bytesPerLine) < 1) {
        return kResultReadFailed;
    }
    if ((requestFlags & kRequestAlternativeOrder) != 0) {
        KernelConvertRow(destination, bitmap->width, 24, 24, kNaturalOrder, kRedGreenBlueOrder, 0, 0);
    }
    return 1;
}

static int32_t VORN_CALL EndRows(HostBitmap* bitmap, HostBitmap* layout, uint32_t* requestFlags, int32_t zero,
                                 uintptr_t* handle) {
    (void)bitmap;
    (void)layout;
    (void)requestFlags;
    (void)zero;
    *handle = 0;
    return 1;
}

static int32_t Save(const char* name, HostBitmap* bitmap, int32_t format, int append) {
    /* The request is packed and large (with the save options block). */
    SaveRequest* request = calloc(1, sizeof *request);
    int32_t result;
    if (request == NULL) {
        return kResultNoMemory;
    }
    request->fileName = name;
    request->bitmap = bitmap;
    request->bitsPerPixel = 24;
    request->format = format;
    request->quality = 25; /* for JPEG 2 to 255, larger is coarser; 0 asks for a lossless stream */
    request->startConversion = StartRows;
    request->readRow = ReadRow;
    request->endConversion = EndRows;
    request->saveOptions.pageNumber = append ? (uint32_t)kLastPage : 1;
    result = fltSave(request);
    free(request);
    return result;
}

int main(int argc, char** argv) {
    HostBitmap bitmap;
    int32_t format = 21;
    int append = 0;
    int32_t result;

    if (argc < 2 || argc > 4 || (argc == 4 && strcmp(argv[3], "append") != 0)) {
        fprintf(stderr, "usage: save_bitmap OUT [FORMAT [append]]\n");
        return 2;
    }
    if (argc >= 3) {
        format = (int32_t)atoi(argv[2]);
    }
    append = argc == 4;
    if (!PaintBitmap(&bitmap)) {
        fprintf(stderr, "the imaging kernel cannot hold a %d x %d bitmap\n", kWidth, kHeight);
        return 1;
    }
    result = Save(argv[1], &bitmap, format, append);
    KernelBitmapFree(&bitmap, 1);
    if (result != kResultSuccess) {
        fprintf(stderr, "%s: fltSave returned %d\n", argv[1], (int)result);
        return 1;
    }
    return 0;
}
