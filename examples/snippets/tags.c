/* fltGetTag and fltSetTag: one tag of a page's main directory (a TIFF
 * page's, or the first directory of a JPEG file's Exif block), read, and
 * tags added or replaced in place. info is what fltInfo reported for the
 * file: the filter reads its format (and, to write, its size). */
#include <stdlib.h>
#include <string.h>

#include "vornflt/vornflt.h"

enum { kOrientationTag = 0x0112, kArtistTag = 0x013B, kShortType = 3, kAsciiType = 2 };

int32_t ReadOrientation(const char* name, const FileInfoRecord* info, uint16_t* orientation) {
    /* The request holds a whole FileInfoRecord: zero all of it. */
    TagRequest* request = calloc(1, sizeof *request);
    uint16_t type = 0;
    uint32_t count = 0;
    int32_t result;
    if (request == NULL) {
        return kResultNoMemory;
    }
    request->fileName = name;
    request->tagId = kOrientationTag;
    request->typeOut = &type;
    request->countOut = &count;
    request->buffer = NULL; /* first ask for type and count only */
    request->fileInfo.format = info->format;
    request->loadOptions.pageNumber = 1;
    result = fltGetTag(request);
    if (result == kResultSuccess && type == kShortType && count == 1) {
        request->buffer = orientation;
        result = fltGetTag(request);
    } else if (result == kResultSuccess) {
        result = kResultBadTagType;
    }
    free(request);
    return result; /* kResultTagNotFound: the page has no such tag */
}

int32_t WriteArtist(const char* name, const FileInfoRecord* info, const char* artist) {
    SetTagRequest* request = calloc(1, sizeof *request);
    TagNode node;
    int32_t result;
    if (request == NULL) {
        return kResultNoMemory;
    }
    node.tag = kArtistTag;
    node.type = kAsciiType;
    node.count = (uint32_t)strlen(artist) + 1; /* ASCII values end with their zero */
    node.data = artist;
    node.next = NULL;
    request->fileName = name;
    request->saveOptions.pageNumber = 1;
    request->fileInfo.format = info->format;
    request->fileInfo.width = info->width;
    request->fileInfo.height = info->height;
    request->tagList = &node;
    result = fltSetTag(request);
    free(request);
    return result;
}
