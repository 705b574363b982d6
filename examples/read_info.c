/* read_info: prints what the filter reports about an image file.
 *
 *     read_info FILE
 *
 * fltInfo reads a file that the host has opened through the imaging kernel
 * and fills a FileInfoRecord: format code and name, size, bits per pixel,
 * resolution, page and flags. */
#include <stdio.h>
#include <string.h>

#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

int main(int argc, char** argv) {
    FileInfoRecord info;
    InfoRequest request;
    /* The filter reads one byte of the options block: bit 0 there asks for
     * the page count of a TIFF file. */
    uint8_t options[kInfoOptionsPageCountByte + 1];
    KernelFile file;
    int32_t result;

    if (argc != 2) {
        fprintf(stderr, "usage: read_info FILE\n");
        return 2;
    }
    file = KernelFileOpen(argv[1], kKernelOpenRead, kKernelPermitRead);
    if (file == kKernelBadHandle) {
        fprintf(stderr, "%s: cannot open the file\n", argv[1]);
        return 1;
    }
    /* Words of a record that the filter does not read belong to the host:
     * zeroed records are the safe start. */
    memset(&info, 0, sizeof info);
    memset(&request, 0, sizeof request);
    memset(options, 0, sizeof options);
    options[kInfoOptionsPageCountByte] = 1;
    request.fileHandle = file;
    request.fileInfo = &info;
    request.infoOptions = options;
    request.loadOptions.pageNumber = 1;
    result = fltInfo(&request);
    /* The host opened the file, so the host closes it. */
    KernelFileClose(file);
    if (result != kResultSuccess) {
        fprintf(stderr, "%s: fltInfo returned %d\n", argv[1], (int)result);
        return 1;
    }
    printf("%s: format %d (%.*s), %d x %d pixels, %d bits per pixel, page %d of %d\n", argv[1], (int)info.format,
           (int)sizeof info.name, info.name, (int)info.width, (int)info.height,
           (int)info.bitsPerPixel, (int)info.pageNumber, (int)info.totalPages);
    return 0;
}
