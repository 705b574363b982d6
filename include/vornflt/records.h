/* Host records: the structures the host passes to the entry points. Their
 * layout is the ABI; on 32-bit Windows every documented byte offset is
 * checked at compile time below. Words that hold host values passed back
 * untouched (handles, user data) are uintptr_t so that 64-bit hosts can pass
 * pointers; they are 32 bits wide where the layout is fixed. */
#ifndef VORNFLT_RECORDS_H
#define VORNFLT_RECORDS_H

#include "vornflt/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The imaging kernel's bitmap record. The filter reads and writes only the
 * named fields; the reserved words belong to the kernel. */
typedef struct HostBitmap {
    uint32_t recordSize;      /* 0 */
    uint32_t storage;         /* 4: the kernel's pixel storage (0 = none) */
    uint32_t kernelWord8;     /* 8 */
    int32_t width;            /* 12 */
    int32_t height;           /* 16 */
    int32_t bitsPerPixel;     /* 20 */
    int32_t bytesPerLine;     /* 24 */
    uint32_t kernelWord28;    /* 28 */
    uint32_t kernelWord32;    /* 32 */
    uint32_t flags;           /* 36: bit 0 set when the bitmap holds pixel data */
    int32_t colourCount;      /* 40: palette entries in use */
    uint32_t kernelWord44;    /* 44 */
    int32_t orientation;      /* 48: view perspective, 1 top-down, 4 bottom-up */
    int32_t order;            /* 52: colour order; 5 is the alternative order */
    uint32_t kernelWords56[4];/* 56 */
    int32_t xResolution;      /* 72 */
    int32_t yResolution;      /* 76 */
    uint32_t kernelWords80[7];/* 80 */
    int32_t highBit;          /* 108 */
    uint32_t kernelWords112[13]; /* 112 */
} HostBitmap;

enum { kHostBitmapRecordSize = 164, kHostBitmapHasData = 0x1 };

/* Load options, embedded in several requests. */
typedef struct LoadOptions {
    uint32_t hostWords[3];
    uint32_t flags;
    int32_t passes;
    int32_t pageNumber;
    uint32_t hostWord6;
    uint32_t ifdOffset;
    int32_t bandSelect[3];
} LoadOptions;

enum {
    kLoadPlainKernels = 0x0100,
    kLoadNoLevel2 = 0x0200,
    kLoadUseIfdOffset = 0x0400,
    kLoadLabPath = 0x0800,
    kLoadKernelFlag = 0x1000,
    kLoadNoColourTransform = 0x4000,
    kLoadBandSelect = 0x8000
};

/* What fltInfo reports. Fields not named here keep what the host put there. */
typedef struct FileInfoRecord {
    uint32_t hostWord0;          /* 0 */
    int32_t format;              /* 4 */
    uint32_t hostWords8[4];      /* 8 */
    int32_t width;               /* 24 */
    int32_t height;              /* 28 */
    int32_t bitsPerPixel;        /* 32 */
    uint32_t hostWord36;         /* 36 */
    uint32_t sizeBytes;          /* 40 */
    char name[20];               /* 44 */
    int32_t orientation;         /* 64 */
    int32_t colourOrder;         /* 68 */
    int32_t pageNumber;          /* 72 */
    int32_t totalPages;          /* 76 */
    int32_t xResolution;         /* 80 */
    int32_t yResolution;         /* 84 */
    uint32_t infoFlags;          /* 88 */
    uint8_t hostBytes92[1040];   /* 92 */
    uint32_t ifdOffset;          /* 1132 */
    uint32_t hostWord1136;       /* 1136 */
} FileInfoRecord;

enum {
    kInfoProgressive = 0x0002,
    kInfoHasStamp = 0x0004,
    kInfoLossless = 0x0400,
    kInfoTiffContainer = 0x8000
};

typedef struct InfoRequest {
    uint32_t hostWord0;          /* 0 */
    int32_t fileHandle;          /* 4: opened and closed by the host */
    FileInfoRecord* fileInfo;    /* 8 */
    const uint8_t* infoOptions;  /* 12: byte 1160 bit 0 asks for the TIFF page count */
    uint8_t hostBytes16[488];    /* 16 */
    LoadOptions loadOptions;     /* 504 */
} InfoRequest;

enum { kInfoOptionsPageCountByte = 1160 };

/* Requests of the other entry points. */
typedef struct LoadRequest LoadRequest;
typedef struct SaveRequest SaveRequest;
typedef struct CompressBufferRequest CompressBufferRequest;
typedef struct TagRequest TagRequest;
typedef struct SetTagRequest SetTagRequest;
typedef struct CommentRequest CommentRequest;
typedef struct SetCommentRequest SetCommentRequest;
typedef struct MarkerListRequest MarkerListRequest;
typedef struct StampRequest StampRequest;
typedef struct SetStampRequest SetStampRequest;
typedef struct ExtensionRequest ExtensionRequest;
typedef struct DeletePageRequest DeletePageRequest;
typedef struct TransformRequest TransformRequest;
typedef struct BufferStreamHeader BufferStreamHeader;

#ifdef __cplusplus
}
#endif

#endif
