/* fltTransform: turns or mirrors a JPEG file without decoding it to pixels
 * (the coefficients are rearranged, so nothing is lost), or changes the
 * stored orientation of a VORN file or a TIFF page. A null or empty target,
 * or one equal to the source, transforms the file in place. */
#include <string.h>

#include "vornflt/vornflt.h"

int32_t RotateClockwise(const char* source, const char* target) {
    TransformRequest request;
    memset(&request, 0, sizeof request);
    request.sourceName = source;
    request.targetName = target;
    request.operation = kTransformRotate90;
    request.markerCallback = NULL; /* segments are carried over and updated by the filter */
    request.loadOptions.pageNumber = 1;
    return fltTransform(&request);
}
