/* fltGetMarkers: the application and comment segments of a file, one call
 * of the host's callback each. A TIFF file gives one Exif segment made from
 * the tags of its first page. */
#include <stdio.h>
#include <string.h>

#include "vornflt/vornflt.h"

/* marker is 0xE0 to 0xEF (APP0 to APP15) or 0xFE (a comment); data holds
 * the length bytes of payload and is valid during the call only. 1 goes
 * on; any other value ends the listing and becomes its result. */
static int32_t VORN_CALL PrintSegment(int32_t marker, uint32_t length, const uint8_t* data, uintptr_t userData) {
    (void)data;
    fprintf((FILE*)userData, "marker 0x%02X: %lu bytes\n", (unsigned)marker, (unsigned long)length);
    return 1;
}

int32_t PrintMarkers(const char* name, FILE* out) {
    MarkerListRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = name;
    request.callback = PrintSegment;
    request.userData = (uintptr_t)out;
    return fltGetMarkers(&request);
}
