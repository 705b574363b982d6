// What the tag and comment updates keep in the context during one header
// pass: the request being served, the result the hooks leave, and the
// rewrite of a JPEG file whose segments change.
#pragma once

#include <cstdint>

#include "vornflt/kernel.h"

namespace vorn {

// A JPEG file is never changed where it lies: the edited file is written
// beside it, under its name with kRewriteSuffix added, and renamed over it
// once complete. Edits come in the order of the file; the bytes between
// them are copied from the original as the edits arrive, the tail when the
// rewrite is finished.
struct JpegRewrite {
    const char* fileName;
    // The original file, open for the pass.
    KernelFile original;
    // The new file, opened at the first edit; kKernelBadHandle until then.
    KernelFile output;
    // Its name (a kernel block), made with the output.
    char* outputName;
    // Offset in the original file up to which its bytes have gone to the
    // output (copied or replaced).
    uint32_t copiedUpTo;
    // True once the rewrite was set up; FinishJpegUpdate resets it.
    bool active;
};

struct TagState {
    // The tag request being served (a TagRequest or a SetTagRequest), null otherwise.
    const void* tagRequest;
    // The result the hook leaves for the entry point.
    int32_t tagResult;
    JpegRewrite rewrite;
};

}  // namespace vorn
