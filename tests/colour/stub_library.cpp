// Colour libraries that refuse every conversion: built once without
// X_ClrConvert, and once with it (VORNCNV_STUB_CONVERT).
#include "vornflt/colour_library.h"

extern "C" {

VORNCNV_API int32_t VORN_CALL X_ClrInit(ColourConversion* conversion, int32_t, int32_t, const void*) {
    *conversion = 0;
    return 0;
}

VORNCNV_API int32_t VORN_CALL X_ClrFree(ColourConversion) { return 1; }

#if defined(VORNCNV_STUB_CONVERT)
VORNCNV_API int32_t VORN_CALL X_ClrConvert(ColourConversion, const void*, void*, int32_t, int32_t, int32_t, int32_t) {
    return 0;
}
#endif

}  // extern "C"
