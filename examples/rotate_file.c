/* rotate_file: turns a JPEG file a quarter turn clockwise without
 * recompressing it.
 *
 *     rotate_file IN [OUT]
 *
 * fltTransform rearranges the file's coefficients, so nothing is lost;
 * partial MCUs at the right and bottom edges are dropped, and the file's
 * sizes and thumbnails follow the picture. Without OUT the file is turned
 * in place: the filter writes the new file beside it and only then puts it
 * in the old one's place. */
#include <stdio.h>
#include <string.h>

#include "vornflt/vornflt.h"

int main(int argc, char** argv) {
    TransformRequest request;
    int32_t result;

    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: rotate_file IN [OUT]\n");
        return 2;
    }
    memset(&request, 0, sizeof request);
    request.sourceName = argv[1];
    request.targetName = argc == 3 ? argv[2] : NULL;
    request.operation = kTransformRotate90;
    request.loadOptions.pageNumber = 1;
    result = fltTransform(&request);
    if (result != kResultSuccess) {
        fprintf(stderr, "%s: fltTransform returned %d\n", argv[1], (int)result);
        return 1;
    }
    return 0;
}
