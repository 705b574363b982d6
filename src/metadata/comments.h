// Comments: one descriptive field read by its comment identifier
// (fltComment), or a whole comment record written into a TIFF page or a
// JPEG file (fltSetComment).
#pragma once

#include <cstdint>

#include "vornflt/kernel.h"
#include "vornflt/records.h"

namespace vorn {

// The comment the request names from the TIFF file or memory file behind
// handle (an Exif block read through a memory file is one): its size in
// bytes, 0 when the page has no such comment, or -1, -4, -7, -9, -13, -16,
// -140, -310. With a buffer, at most bufferSize bytes of it are copied.
int32_t ReadCommentFromTiff(KernelFile handle, const CommentRequest* request);

}  // namespace vorn
