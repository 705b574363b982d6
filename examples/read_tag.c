/* read_tag: prints one numeric tag of a file's main directory (a TIFF
 * page's, or the first directory of a JPEG file's Exif block).
 *
 *     read_tag FILE TAG
 *
 * fltGetTag needs the format fltInfo reports; asked without a buffer it
 * gives the tag's type and count, so the host can size the buffer. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

enum { kShortType = 3, kLongType = 4 };

static int32_t ReadFormat(const char* name, FileInfoRecord* info) {
    InfoRequest request;
    int32_t result;
    const KernelFile file = KernelFileOpen(name, kKernelOpenRead, kKernelPermitRead);
    if (file == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    memset(info, 0, sizeof *info);
    memset(&request, 0, sizeof request);
    request.fileHandle = file;
    request.fileInfo = info;
    request.loadOptions.pageNumber = 1;
    result = fltInfo(&request);
    KernelFileClose(file);
    return result;
}

int main(int argc, char** argv) {
    FileInfoRecord info;
    TagRequest* request;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t value = 0;
    int32_t result;

    if (argc != 3) {
        fprintf(stderr, "usage: read_tag FILE TAG\n");
        return 2;
    }
    result = ReadFormat(argv[1], &info);
    /* The request holds a whole FileInfoRecord: zero all of it. */
    request = calloc(1, sizeof *request);
    if (result != kResultSuccess || request == NULL) {
        fprintf(stderr, "%s: cannot read the file (%d)\n", argv[1], (int)result);
        free(request);
        return 1;
    }
    request->fileName = argv[1];
    request->tagId = (uint16_t)strtoul(argv[2], NULL, 0);
    request->typeOut = &type;
    request->countOut = &count;
    request->fileInfo.format = info.format;
    request->loadOptions.pageNumber = 1;
    result = fltGetTag(request);
    if (result == kResultSuccess && count == 1 && (type == kShortType || type == kLongType)) {
        request->buffer = &value;
        result = fltGetTag(request);
    } else if (result == kResultSuccess) {
        result = kResultBadTagType;
    }
    free(request);
    if (result != kResultSuccess) {
        fprintf(stderr, "%s: tag %s: fltGetTag returned %d\n", argv[1], argv[2], (int)result);
        return 1;
    }
    /* A SHORT arrives as 16 bits in host order, a LONG as 32. */
    printf("%s: tag %s = %u\n", argv[1], argv[2], type == kShortType ? (unsigned)(uint16_t)value : (unsigned)value);
    return 0;
}
