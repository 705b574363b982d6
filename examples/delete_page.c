/* delete_page: removes one page from a multi-page TIFF file, in place.
 *
 *     delete_page FILE N
 *
 * N counts from 1. The other pages keep their bytes; the page numbers
 * recorded in the pages behind the deleted one move down by one, unless
 * the save options ask to keep them (kSaveKeepPageNumbers). */
#include <stdio.h>
#include <stdlib.h>

#include "vornflt/vornflt.h"

int main(int argc, char** argv) {
    DeletePageRequest* request;
    int32_t result;

    if (argc != 3 || atoi(argv[2]) < 1) {
        fprintf(stderr, "usage: delete_page FILE N\n");
        return 2;
    }
    /* The request carries a whole save options block: zero it all. */
    request = calloc(1, sizeof *request);
    if (request == NULL) {
        return 1;
    }
    request->fileName = argv[1];
    request->pageNumber = (int32_t)atoi(argv[2]);
    result = fltDeletePage(request);
    free(request);
    if (result != kResultSuccess) {
        /* kResultNoSuchPage and kResultOnlyPage are the usual refusals. */
        fprintf(stderr, "%s: fltDeletePage returned %d\n", argv[1], (int)result);
        return 1;
    }
    return 0;
}
