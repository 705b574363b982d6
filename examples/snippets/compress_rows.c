/* fltStartCompressBuffer, fltCompressBuffer, fltEndCompressBuffer: a JPEG
 * stream from rows the host produces a batch at a time. Each time the
 * output buffer fills, the filter hands its bytes to the host's callback. */
#include <stdio.h>
#include <stdlib.h>

#include "vornflt/vornflt.h"

/* 1 goes on; any other value is returned by the call that flushed. */
static int32_t VORN_CALL WriteOut(HostBitmap* bitmap, const uint8_t* buffer, uint32_t byteCount,
                                  uintptr_t userValue) {
    (void)bitmap;
    return fwrite(buffer, 1, byteCount, (FILE*)userValue) == byteCount ? 1 : kResultWriteFailed;
}

/* bitmap describes the image (24 bits, colour order 1, top-down, a height
 * that is a multiple of 16 here); rows holds its pixels packed, width * 3
 * bytes a row, handed over 16 rows at a time: a batch is a whole number of
 * rows of blocks. */
int32_t CompressRows(HostBitmap* bitmap, const uint8_t* rows, FILE* out) {
    uint8_t buffer[16384];
    const uint32_t rowBytes = (uint32_t)bitmap->width * 3;
    CompressRowsRecord batch;
    CompressHandleRecord end;
    int32_t row;
    int32_t result;
    int32_t ended;
    /* The request is packed and large: zero all of it. */
    CompressBufferRequest* request = calloc(1, sizeof *request);
    if (request == NULL) {
        return kResultNoMemory;
    }
    request->bitmap = bitmap;
    request->outputCallback = WriteOut;
    request->rowBytesPerCall = 16 * rowBytes;
    request->outputBufferSize = sizeof buffer;
    request->outputBuffer = buffer;
    request->formatSelector = 3; /* JPEG, 4:2:0 */
    request->quality = 25;
    request->userValue = (uintptr_t)out;
    result = fltStartCompressBuffer(request);
    if (result != kResultSuccess) {
        free(request);
        return result;
    }
    batch.handle = request->handle;
    for (row = 0; row < bitmap->height && result == kResultSuccess; row += 16) {
        batch.rows = rows + (size_t)row * rowBytes;
        result = fltCompressBuffer(&batch);
    }
    /* The end releases the handle, after a failure too. */
    end.handle = request->handle;
    ended = fltEndCompressBuffer(&end);
    free(request);
    return result == kResultSuccess ? ended : result;
}
