/*
 * Copies libpng's error message, cut to fit, before the long jump back to setjmp; warnings go
 * nowhere.
 */
#include "png_errors.h"

#include <cstdio>

namespace vornimg {

void PngError(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", message);
    std::longjmp(errors->jump, 1);
}

void PngWarning(png_structp, png_const_charp) {}

}  // namespace vornimg
