/* The public headers are also included by C hosts: this file only has to
 * compile (as C11, with the layout checks on 32-bit Windows), and shows that
 * a C function with the standard calling convention fits the callback types. */
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

static int32_t VORN_CALL DeliverRows(uintptr_t callbackHandle, HostBitmap* bitmap, const uint8_t* rows,
                                     uint32_t rowFlags, int32_t firstRow, int32_t rowCount, uintptr_t userData) {
    (void)callbackHandle;
    (void)bitmap;
    (void)rows;
    (void)firstRow;
    (void)rowCount;
    (void)userData;
    return (rowFlags & kRowsLastBatch) != 0 ? 2 : 1;
}

void VornRecordsFromC(LoadRequest* request) {
    request->rowCallback = DeliverRows;
    request->loadOptions.flags = kLoadPlainKernels;
}
