/* fltGetExtension: the FlashPix extension streams of an Exif JPEG file,
 * assembled into one contents list. The list and every block it points at
 * come from the kernel's second pool: the host frees them. */
#include <stdio.h>
#include <string.h>

#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

/* The entries follow the list's header, packed, 17 bytes each. */
static FpxrEntry* EntryAt(FpxrContentsList* list, uint32_t index) {
    return (FpxrEntry*)((uint8_t*)list + sizeof *list) + index;
}

int32_t PrintExtensionSizes(const char* name, FILE* out) {
    ExtensionRequest request;
    FpxrContentsList* list;
    uint32_t i;
    int32_t result;
    memset(&request, 0, sizeof request);
    request.fileName = name;
    result = fltGetExtension(&request); /* kResultNoContentsList: no extension data */
    list = request.contentsList;
    if (list == NULL) {
        return result;
    }
    for (i = 0; i < list->count; ++i) {
        FpxrEntry* entry = EntryAt(list, i);
        fprintf(out, "entry %lu: %s, %lu bytes\n", (unsigned long)i,
                entry->size == 0xFFFFFFFFu ? "storage" : "stream", (unsigned long)entry->size);
        KernelBlockFree(entry->name);
        KernelBlockFree(entry->data);
        KernelBlockFree(entry->classId);
    }
    KernelBlockFree(list);
    return result;
}
