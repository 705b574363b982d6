/* The colour library's three entries and the parameter blocks they take. The
 * filter loads the library at run time from its own folder; the types here are
 * what it looks up and what both sides read. */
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

/* The three words the CMYK/YCCK block points at: 12, 175, 1. */
typedef struct ColourCmykRecord {
    uint32_t recordSize;
    uint32_t settings[2];
} ColourCmykRecord;

/* The CMYK/YCCK parameter block. Its address slot is a real pointer, so on
 * 64-bit hosts the block is longer than on the fixed platform; both sides
 * agree through this struct and blockSize holds its size. */
typedef struct ColourCmykParameters {
    uint32_t blockSize;
    uint32_t kind; /* 2 */
    uint32_t unused1[198];
    const ColourCmykRecord* record;
    uint32_t unused2[2];
    uint32_t variant; /* 2 */
    uint32_t unused3;
} ColourCmykParameters;

/* The CIELab record: two fixed words (32 and 63), the six gamut values as a
 * G3FAX segment carries them (L offset and range, a offset and range, b offset
 * and range, offsets in code units, ranges in CIELab units) and the
 * illuminant's temperature in hundreds of kelvin (50, 65 or 75). */
typedef struct ColourLabRecord {
    int32_t fixedWords[2];
    int32_t gamut[6];
    int32_t illuminantTemperature;
} ColourLabRecord;

/* The CIELab parameter block; illuminant points at the record's last word. */
typedef struct ColourLabParameters {
    uint32_t blockSize;
    uint32_t kind; /* 1 */
    const int32_t* illuminant;
    uint32_t unused1[199];
    const ColourLabRecord* record;
    uint32_t variant; /* 1 */
    uint32_t unused2;
} ColourLabParameters;

#if VORN_FIXED_ABI
#ifdef __cplusplus
#define VORNCNV_STATIC_ASSERT static_assert
#else
/* C99 has no static assertion: an array of negative size stops the build. */
#define VORNCNV_GLUE2(a, b) a##b
#define VORNCNV_GLUE(a, b) VORNCNV_GLUE2(a, b)
#define VORNCNV_STATIC_ASSERT(condition, message) \
    typedef char VORNCNV_GLUE(vorncnv_layout_check_, __LINE__)[(condition) ? 1 : -1]
#endif
VORNCNV_STATIC_ASSERT(sizeof(ColourCmykRecord) == 12, "CMYK record is three words");
VORNCNV_STATIC_ASSERT(sizeof(ColourCmykParameters) == 820, "CMYK block is 820 bytes");
VORNCNV_STATIC_ASSERT(offsetof(ColourCmykParameters, kind) == 4, "CMYK block layout");
VORNCNV_STATIC_ASSERT(offsetof(ColourCmykParameters, record) == 800, "CMYK block layout");
VORNCNV_STATIC_ASSERT(offsetof(ColourCmykParameters, variant) == 812, "CMYK block layout");
VORNCNV_STATIC_ASSERT(sizeof(ColourLabRecord) == 36, "CIELab record is nine words");
VORNCNV_STATIC_ASSERT(sizeof(ColourLabParameters) == 820, "CIELab block is 820 bytes");
VORNCNV_STATIC_ASSERT(offsetof(ColourLabParameters, illuminant) == 8, "CIELab block layout");
VORNCNV_STATIC_ASSERT(offsetof(ColourLabParameters, record) == 808, "CIELab block layout");
VORNCNV_STATIC_ASSERT(offsetof(ColourLabParameters, variant) == 812, "CIELab block layout");
#undef VORNCNV_STATIC_ASSERT
#endif

typedef int32_t(VORN_CALL* ClrInitEntry)(ColourConversion* conversion, int32_t sourceType,
                                         int32_t destinationType, const void* parameters);
typedef int32_t(VORN_CALL* ClrConvertEntry)(ColourConversion conversion, const void* source, void* destination,
                                            int32_t pixelCount, int32_t one, int32_t zero1, int32_t zero2);
typedef int32_t(VORN_CALL* ClrFreeEntry)(ColourConversion conversion);

/* 1 and a handle when the pair is supported, else 0 and no handle. Pairs:
 * CMYK, YCCK and CIELab to BGR; BGR to CIELab. */
VORNCNV_API int32_t VORN_CALL X_ClrInit(ColourConversion* conversion, int32_t sourceType, int32_t destinationType,
                                        const void* parameters);
/* Converts pixelCount pixels; source and destination may be the same row
 * when both hold three bytes a pixel. CMYK and YCCK pixels are four bytes as
 * the filter packs them (ink amounts: 0 is no ink), CIELab and BGR three. */
VORNCNV_API int32_t VORN_CALL X_ClrConvert(ColourConversion conversion, const void* source, void* destination,
                                           int32_t pixelCount, int32_t one, int32_t zero1, int32_t zero2);
VORNCNV_API int32_t VORN_CALL X_ClrFree(ColourConversion conversion);

#ifdef __cplusplus
}
#endif

#endif
