// libpng reports errors through a long jump: the PNG reader and writer keep
// the jump buffer and the message here, and catch the jump with setjmp in
// the functions that call libpng (which hold no objects with destructors).
#pragma once

#include <png.h>

#include <csetjmp>

namespace vornimg {

struct PngErrors {
    std::jmp_buf jump;
    char message[200];
};

// Error and warning handlers for png_create_*_struct, with a PngErrors as
// the error pointer: errors jump with their message kept, warnings are
// dropped.
void PngError(png_structp png, png_const_charp message);
void PngWarning(png_structp png, png_const_charp message);

}  // namespace vornimg
