/* The colour library's three entries. The filter loads the library at run
 * time from its own folder; the types here are what it looks up. */
#ifndef VORNFLT_COLOUR_LIBRARY_H
#define VORNFLT_COLOUR_LIBRARY_H

#include "vornflt/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VORNCNV_BUILDING)
#define VORNCNV_API VORN_EXPORT
#else
#define VORNCNV_API
#endif

/* Colour types. */
enum {
    kColourCmyk = 2,
    kColourLab = 7,
    kColourYcck = 11,
    kColourBgr = 12
};

/* The handle a conversion is known by; 0 is none. */
typedef uintptr_t ColourConversion;

typedef int32_t(VORN_CALL* ClrInitEntry)(ColourConversion* conversion, int32_t sourceType,
                                         int32_t destinationType, const void* parameters);
typedef int32_t(VORN_CALL* ClrConvertEntry)(ColourConversion conversion, const void* source, void* destination,
                                            int32_t pixelCount, int32_t one, int32_t zero1, int32_t zero2);
typedef int32_t(VORN_CALL* ClrFreeEntry)(ColourConversion conversion);

VORNCNV_API int32_t VORN_CALL X_ClrInit(ColourConversion* conversion, int32_t sourceType, int32_t destinationType,
                                        const void* parameters);
VORNCNV_API int32_t VORN_CALL X_ClrConvert(ColourConversion conversion, const void* source, void* destination,
                                           int32_t pixelCount, int32_t one, int32_t zero1, int32_t zero2);
VORNCNV_API int32_t VORN_CALL X_ClrFree(ColourConversion conversion);

#ifdef __cplusplus
}
#endif

#endif
