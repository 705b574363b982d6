/* fltComment and fltSetComment: the descriptive fields of a file, addressed
 * by comment identifier (3: the image description; fltComment also finds a
 * JPEG file's comment segment under it). fltComment answers the comment's
 * size in bytes, 0 when the file has none, or a negative result code. In a
 * JPEG file fltSetComment updates the Exif block (and the IPTC data):
 * without one it answers kResultNothingUpdated. */
#include <stdlib.h>
#include <string.h>

#include "vornflt/vornflt.h"

enum { kDescription = 3 };

/* The comment into text (capacity bytes), ended with a zero. */
int32_t ReadDescription(const char* name, const FileInfoRecord* info, char* text, uint32_t capacity) {
    CommentRequest* request = calloc(1, sizeof *request);
    int32_t size;
    if (request == NULL) {
        return kResultNoMemory;
    }
    request->fileName = name;
    request->commentId = kDescription;
    request->fileInfo.format = info->format;
    request->loadOptions.pageNumber = 1;
    request->buffer = NULL; /* first the size */
    size = fltComment(request);
    if (size > 0 && (uint32_t)size < capacity) {
        request->buffer = text;
        request->bufferSize = capacity - 1;
        size = fltComment(request);
    }
    text[size > 0 && (uint32_t)size < capacity ? size : 0] = '\0';
    free(request);
    return size;
}

int32_t WriteDescription(const char* name, const FileInfoRecord* info, const char* text) {
    SetCommentRequest* request = calloc(1, sizeof *request);
    CommentRecord* record = calloc(1, sizeof *record);
    int32_t result = kResultNoMemory;
    if (request != NULL && record != NULL) {
        /* Only the pairs with data are written; the others stay as they are. */
        record->pairs[kDescription].data = text;
        record->pairs[kDescription].length = (uint32_t)strlen(text);
        request->fileName = name;
        request->saveOptions.pageNumber = 1;
        request->fileInfo.format = info->format;
        request->fileInfo.width = info->width;
        request->fileInfo.height = info->height;
        request->commentRecord = record;
        result = fltSetComment(request);
    }
    free(record);
    free(request);
    return result;
}
