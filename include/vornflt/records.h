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

/* Several records are packed: their fields sit at byte positions that the
 * natural alignment would not give. */
#pragma pack(push, 1)

/* The save options block shared by the save, row-compression, tag, comment,
 * stamp and page requests. */
typedef struct SaveOptions {
    uint8_t hostBytes0[12];      /* 0 */
    uint32_t flags;              /* 12: the save flags below */
    int32_t passes;              /* 16: 0 sequential, otherwise progressive with that many passes */
    uint32_t pageNumber;         /* 20: 0 or 1 the first page, 0xFFFFFFFF the last */
    uint8_t hostBytes24[1351];   /* 24 */
    uint32_t ifdOffset;          /* 1375: valid with kSaveUseIfdOffset */
    uint8_t hostBytes1379[259];  /* 1379 */
    int32_t stripWidth;          /* 1638: 0 = image width; read with kSaveStripSize */
    int32_t stripHeight;         /* 1642: 0 = image height; read with kSaveStripSize */
} SaveOptions;

#pragma pack(pop)

enum { kSaveOptionsSize = 1646 };

enum {
    kSaveYccStamp = 0x00000200,        /* an uncompressed stamp in YCbCr instead of RGB */
    kSaveInsertPage = 0x00000400,      /* a new TIFF page goes in at pageNumber, the pages behind keep their numbers */
    kSaveInsertRenumber = 0x00000800,  /* as kSaveInsertPage, and the PageNumber tags behind it move up by one */
    kSaveExifThumbnail = 0x00001000,   /* an Exif-conformant thumbnail directory */
    kSavePlainKernels = 0x00002000,
    kSaveSingleStrip = 0x00004000,     /* a TIFF page as one single strip */
    kSaveKeepPageNumbers = 0x00008000, /* page deletion leaves the PageNumber tags alone */
    kSaveNoLevel2 = 0x00010000,
    kSaveUseIfdOffset = 0x00020000,
    kSaveBigEndian = 0x00040000,       /* new TIFF files in "MM" byte order */
    kSaveStripSize = 0x04000000        /* stripWidth and stripHeight are given */
};

/* A node of the host's tag list; data is in host byte order. */
typedef struct TagNode {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    const void* data;
    struct TagNode* next;
} TagNode;

/* A block of complete JPEG segments. One with another magic, no data or a
 * length below 2 counts as absent. */
typedef struct MarkerList {
    uint32_t magic;              /* the bytes "XMRK" */
    uint32_t length;             /* bytes of data */
    const uint8_t* data;
} MarkerList;

enum { kMarkerListMagic = 0x4B524D58 /* "XMRK" read as a little-endian word */ };

/* One comment value; a null pointer or a length of 0 is absent. */
typedef struct CommentPair {
    const void* data;
    uint32_t length;
} CommentPair;

enum { kCommentIdentifierCount = 245 };

/* The pair at index k holds comment identifier k. */
typedef struct CommentRecord {
    CommentPair pairs[kCommentIdentifierCount];
} CommentRecord;

/* fltLoad's row callback: rows points at rowCount rows, bytesPerLine apart.
 * 1 continues; any other value ends the load and becomes its result. */
typedef int32_t(VORN_CALL* VornRowCallback)(uintptr_t callbackHandle, HostBitmap* bitmap, const uint8_t* rows,
                                            uint32_t rowFlags, int32_t firstRow, int32_t rowCount,
                                            uintptr_t userData);

enum {
    kRowsImageComplete = 0x02,   /* the image is complete after this pass */
    kRowsFirstBatch = 0x04,      /* the batch starts at row 0 */
    kRowsLastBatch = 0x08        /* the batch ends with the bitmap's last row */
};

typedef struct LoadRequest {
    const char* fileName;        /* 0 */
    HostBitmap* bitmap;          /* 4 */
    uint32_t hostWord8;          /* 8 */
    VornRowCallback rowCallback; /* 12 */
    uintptr_t userData;          /* 16 */
    uint8_t hostBytes20[32];     /* 20 */
    uint32_t inputBufferSize;    /* 52: 0 = 1024 */
    uint32_t hostWord56;         /* 56 */
    int32_t useRegion;           /* 60 */
    int32_t regionX;             /* 64 */
    int32_t regionY;             /* 68 */
    int32_t regionWidth;         /* 72 */
    int32_t regionHeight;        /* 76 */
    uint8_t hostBytes80[8];      /* 80 */
    uintptr_t callbackHandle;    /* 88 */
    uint8_t hostBytes92[1668];   /* 92 */
    LoadOptions loadOptions;     /* 1760 */
} LoadRequest;

/* The description of the proprietary buffer form. */
typedef struct BufferStreamHeader {
    uint32_t size;               /* 0: at least 20 */
    int32_t width;               /* 4 */
    int32_t height;              /* 8 */
    uint8_t unused12[2];         /* 12 */
    uint16_t quality;            /* 14 */
    uint8_t sampling;            /* 16: as the file header's sampling byte */
    uint8_t version;             /* 17 */
    uint8_t unused18[2];         /* 18 */
} BufferStreamHeader;

enum { kBufferStreamHeaderMinimumSize = 20 };

/* The Windows bitmap information header that fltSaveBuffer reads. */
typedef struct VornBitmapInfoHeader {
    uint32_t biSize;             /* 0 */
    int32_t biWidth;             /* 4 */
    int32_t biHeight;            /* 8: positive for bottom-up rows */
    uint16_t biPlanes;           /* 12 */
    uint16_t biBitCount;         /* 14 */
    uint32_t biCompression;      /* 16: a FOURCC for packed formats */
    uint32_t biSizeImage;        /* 20 */
    int32_t biXPelsPerMeter;     /* 24 */
    int32_t biYPelsPerMeter;     /* 28 */
    uint32_t biClrUsed;          /* 32 */
    uint32_t biClrImportant;     /* 36 */
} VornBitmapInfoHeader;

/* fltSave's conversion callbacks. The host describes the converted rows in
 * layout; its bytesPerLine is the row stride. */
typedef int32_t(VORN_CALL* VornStartConversionCallback)(HostBitmap* bitmap, HostBitmap* layout, int32_t bitsPerPixel,
                                                        uint32_t* requestFlags, int32_t zero, int32_t one,
                                                        uintptr_t conversionWord1, uintptr_t conversionWord2,
                                                        uintptr_t* conversionHandle);
typedef int32_t(VORN_CALL* VornReadRowCallback)(HostBitmap* bitmap, HostBitmap* layout, uint8_t* destination,
                                                int32_t rowNumber, int32_t one, uint32_t requestFlags,
                                                uintptr_t conversionWord1, uintptr_t conversionWord2,
                                                uintptr_t conversionHandle);
typedef int32_t(VORN_CALL* VornEndConversionCallback)(HostBitmap* bitmap, HostBitmap* layout, uint32_t* requestFlags,
                                                      int32_t zero, uintptr_t* conversionHandle);

enum {
    kRequestNoAppSegments = 0x00002000,
    kRequestAlternativeOrder = 0x00400000
};

#pragma pack(push, 1)

typedef struct SaveRequest {
    const char* fileName;                        /* 0 */
    HostBitmap* bitmap;                          /* 4 */
    int32_t bitsPerPixel;                        /* 8: 8, 12, 16 or 24 */
    int32_t format;                              /* 12 */
    uint32_t requestFlags;                       /* 16: passed to the conversion callbacks */
    uintptr_t conversionWord1;                   /* 20 */
    uintptr_t conversionWord2;                   /* 24 */
    int32_t quality;                             /* 28 */
    uint8_t hostBytes32[12];                     /* 32 */
    SaveOptions saveOptions;                     /* 44: save flags at 56, passes at 60, strip size at 1682 */
    uint8_t hostBytes1690[4];                    /* 1690 */
    VornStartConversionCallback startConversion; /* 1694 */
    VornEndConversionCallback endConversion;     /* 1698 */
    VornReadRowCallback readRow;                 /* 1702 */
    uint8_t hostBytes1706[8];                    /* 1706 */
    HostBitmap* stampBitmap;                     /* 1714: or null */
    TagNode* tagList;                            /* 1718 */
    uint8_t hostBytes1722[16];                   /* 1722 */
    CommentRecord* commentRecord;                /* 1738 */
    uint8_t hostBytes1742[140];                  /* 1742 */
    MarkerList* markerList;                      /* 1882 */
} SaveRequest;

#pragma pack(pop)

/* The row-compression output callback: 1 goes on; any other value is
 * returned by the operation that flushed. */
typedef int32_t(VORN_CALL* VornCompressOutputCallback)(HostBitmap* bitmap, const uint8_t* buffer, uint32_t byteCount,
                                                       uintptr_t userValue);

#pragma pack(push, 1)

typedef struct CompressBufferRequest {
    HostBitmap* bitmap;                        /* 0 */
    VornCompressOutputCallback outputCallback; /* 4 */
    uint32_t rowBytesPerCall;                  /* 8 */
    uint32_t outputBufferSize;                 /* 12 */
    uint8_t* outputBuffer;                     /* 16 */
    uint32_t formatSelector;                   /* 20: 0 to 6 */
    int32_t quality;                           /* 24: the mapped quality is written back */
    uintptr_t userValue;                       /* 28 */
    uint8_t hostBytes32[12];                   /* 32 */
    uint32_t flags;                            /* 44: kSaveSingleStrip, kSaveBigEndian */
    int32_t passes;                            /* 48 */
    uint8_t hostBytes52[1626];                 /* 52 */
    TagNode* tagList;                          /* 1678 */
    uintptr_t handle;                          /* 1682: out */
    CommentRecord* commentRecord;              /* 1686 */
} CompressBufferRequest;

#pragma pack(pop)

/* What fltCompressBuffer takes: the batch of rows and the handle. */
typedef struct CompressRowsRecord {
    const uint8_t* rows;
    uintptr_t handle;
} CompressRowsRecord;

/* What fltEndCompressBuffer takes. */
typedef struct CompressHandleRecord {
    uintptr_t handle;
} CompressHandleRecord;

typedef struct TagRequest {
    const char* fileName;        /* 0 */
    uint16_t tagId;              /* 4 */
    uint8_t hostBytes6[2];       /* 6 */
    uint16_t* typeOut;           /* 8: may be null */
    uint32_t* countOut;          /* 12: may be null */
    void* buffer;                /* 16: null asks only for type and count */
    FileInfoRecord fileInfo;     /* 20: only its format is read */
    LoadOptions loadOptions;     /* 1160 */
} TagRequest;

#pragma pack(push, 1)

typedef struct SetTagRequest {
    const char* fileName;        /* 0 */
    SaveOptions saveOptions;     /* 4 */
    FileInfoRecord fileInfo;     /* 1650: its format, width and height */
    TagNode* tagList;            /* 2790 */
    MarkerList* markerList;      /* 2794 */
} SetTagRequest;

#pragma pack(pop)

typedef struct CommentRequest {
    const char* fileName;        /* 0 */
    uint32_t commentId;          /* 4 */
    void* buffer;                /* 8: null asks only for the size */
    uint32_t bufferSize;         /* 12 */
    uint8_t hostBytes16[8];      /* 16 */
    FileInfoRecord fileInfo;     /* 24: only its format is read */
    LoadOptions loadOptions;     /* 1164 */
} CommentRequest;

#pragma pack(push, 1)

typedef struct SetCommentRequest {
    const char* fileName;         /* 0 */
    uint8_t hostBytes4[4];        /* 4 */
    SaveOptions saveOptions;      /* 8 */
    uint8_t hostBytes1654[8];     /* 1654 */
    FileInfoRecord fileInfo;      /* 1662: its format, width and height */
    CommentRecord* commentRecord; /* 2802 */
    MarkerList* markerList;       /* 2806: cleared by the filter once its segments are inserted */
    TagNode* tagList;             /* 2810 */
} SetCommentRequest;

#pragma pack(pop)

/* fltGetMarkers' callback; data is valid only during the call. 1 goes on. */
typedef int32_t(VORN_CALL* VornMarkerCallback)(int32_t marker, uint32_t length, const uint8_t* data,
                                               uintptr_t userData);

typedef struct MarkerListRequest {
    const char* fileName;        /* 0 */
    uint32_t hostWord4;          /* 4 */
    VornMarkerCallback callback; /* 8 */
    uintptr_t userData;          /* 12 */
} MarkerListRequest;

typedef struct StampRequest {
    const char* fileName;        /* 0 */
    HostBitmap* bitmap;          /* 4 */
    uint8_t hostBytes8[1152];    /* 8 */
    LoadOptions loadOptions;     /* 1160 */
} StampRequest;

#pragma pack(push, 1)

typedef struct SetStampRequest {
    const char* fileName;            /* 0 */
    HostBitmap* bitmap;              /* 4 */
    SaveOptions saveParameters;      /* 8: copied unchanged into the stamp's save request */
    uint8_t hostBytes1654[4];        /* 1654 */
    int32_t format;                  /* 1658 */
    uint8_t hostBytes1662[72];       /* 1662 */
    uint32_t loadOptionWords[2];     /* 1734: words 1 and 2 of the header pass's load options */
    uint8_t hostBytes1742[1052];     /* 1742 */
    const void* saveRequestWords[3]; /* 2794: copied into the stamp's save request */
} SetStampRequest;

/* One entry of the FlashPix contents list handed to the host. */
typedef struct FpxrEntry {
    uint16_t* name;              /* 0: 16-bit characters with their terminating zero */
    uint32_t size;               /* 4: 0xFFFFFFFF for a storage */
    uint8_t* data;               /* 8: at least size bytes */
    uint8_t* classId;            /* 12: 16 bytes, storages only */
    uint8_t defaultValue;        /* 16 */
} FpxrEntry;

#pragma pack(pop)

/* The contents list's header; count packed FpxrEntry records follow it. */
typedef struct FpxrContentsList {
    uint32_t headerWord0;        /* 0 */
    uint32_t headerWord1;        /* 4: 0 */
    uint32_t count;              /* 8 */
} FpxrContentsList;

typedef struct ExtensionRequest {
    const char* fileName;           /* 0 */
    LoadOptions* loadOptionsPointer; /* 4: may be null */
    FpxrContentsList* contentsList; /* 8: out; null on entry */
} ExtensionRequest;

#pragma pack(push, 1)

typedef struct DeletePageRequest {
    const char* fileName;        /* 0 */
    int32_t pageNumber;          /* 4: counted from 1 */
    uint8_t hostBytes8[4];       /* 8 */
    SaveOptions saveOptions;     /* 12: flags at 24, ifdOffset at 1387 */
} DeletePageRequest;

#pragma pack(pop)

/* Offered to the transform's marker callback so that the host can add
 * segments of its own; 1 or a negative code. */
typedef int32_t(VORN_CALL* VornAddSegmentFunction)(int32_t marker, uint32_t length, const uint8_t* payload,
                                                   void* context);

/* fltTransform's marker callback. Below 1 or 2 ends the header pass with
 * that result; kMarkerCallbackDrop drops the segment; any other value lets
 * the filter process it. */
typedef int32_t(VORN_CALL* VornTransformMarkerCallback)(int32_t marker, uint32_t length, const uint8_t* payload,
                                                        uintptr_t markerUserData, uint32_t operation,
                                                        VornAddSegmentFunction addSegment, void* context);

enum { kMarkerCallbackDrop = 5 };

enum {
    kTransformFlip = 0x01,       /* top and bottom exchanged */
    kTransformReverse = 0x02,    /* left and right exchanged */
    kTransformRotate90 = 0x04,
    kTransformRotate180 = 0x08,
    kTransformRotate270 = 0x0C,
    kTransformRotationMask = 0x0C
};

typedef struct TransformRequest {
    const char* sourceName;                     /* 0 */
    const char* targetName;                     /* 4: null, empty or sourceName means in place */
    uint32_t operation;                         /* 8 */
    VornTransformMarkerCallback markerCallback; /* 12: or null */
    uintptr_t markerUserData;                   /* 16 */
    LoadOptions loadOptions;                    /* 20 */
} TransformRequest;

#if VORN_FIXED_ABI
#ifdef __cplusplus
#define VORN_LAYOUT_ASSERT(condition, message) static_assert(condition, message)
#else
/* C99 has no static assertion: an array of negative size stops the build. */
#define VORN_LAYOUT_GLUE2(a, b) a##b
#define VORN_LAYOUT_GLUE(a, b) VORN_LAYOUT_GLUE2(a, b)
#define VORN_LAYOUT_ASSERT(condition, message) \
    typedef char VORN_LAYOUT_GLUE(vorn_layout_check_, __LINE__)[(condition) ? 1 : -1]
#endif
#define VORN_CHECK_OFFSET(record, field, offset) \
    VORN_LAYOUT_ASSERT(offsetof(record, field) == (offset), #record "." #field " is not at byte " #offset)
#define VORN_CHECK_SIZE(record, size) VORN_LAYOUT_ASSERT(sizeof(record) == (size), #record " is not " #size " bytes")

VORN_CHECK_OFFSET(HostBitmap, width, 12);
VORN_CHECK_OFFSET(HostBitmap, height, 16);
VORN_CHECK_OFFSET(HostBitmap, bitsPerPixel, 20);
VORN_CHECK_OFFSET(HostBitmap, bytesPerLine, 24);
VORN_CHECK_OFFSET(HostBitmap, flags, 36);
VORN_CHECK_OFFSET(HostBitmap, orientation, 48);
VORN_CHECK_OFFSET(HostBitmap, order, 52);
VORN_CHECK_OFFSET(HostBitmap, xResolution, 72);
VORN_CHECK_OFFSET(HostBitmap, yResolution, 76);
VORN_CHECK_OFFSET(HostBitmap, highBit, 108);
VORN_CHECK_SIZE(HostBitmap, 164);

VORN_CHECK_OFFSET(LoadOptions, flags, 12);
VORN_CHECK_OFFSET(LoadOptions, passes, 16);
VORN_CHECK_OFFSET(LoadOptions, pageNumber, 20);
VORN_CHECK_OFFSET(LoadOptions, ifdOffset, 28);
VORN_CHECK_OFFSET(LoadOptions, bandSelect, 32);
VORN_CHECK_SIZE(LoadOptions, 44);

VORN_CHECK_OFFSET(FileInfoRecord, format, 4);
VORN_CHECK_OFFSET(FileInfoRecord, width, 24);
VORN_CHECK_OFFSET(FileInfoRecord, height, 28);
VORN_CHECK_OFFSET(FileInfoRecord, bitsPerPixel, 32);
VORN_CHECK_OFFSET(FileInfoRecord, sizeBytes, 40);
VORN_CHECK_OFFSET(FileInfoRecord, name, 44);
VORN_CHECK_OFFSET(FileInfoRecord, orientation, 64);
VORN_CHECK_OFFSET(FileInfoRecord, colourOrder, 68);
VORN_CHECK_OFFSET(FileInfoRecord, pageNumber, 72);
VORN_CHECK_OFFSET(FileInfoRecord, totalPages, 76);
VORN_CHECK_OFFSET(FileInfoRecord, xResolution, 80);
VORN_CHECK_OFFSET(FileInfoRecord, yResolution, 84);
VORN_CHECK_OFFSET(FileInfoRecord, infoFlags, 88);
VORN_CHECK_OFFSET(FileInfoRecord, ifdOffset, 1132);

VORN_CHECK_OFFSET(InfoRequest, fileHandle, 4);
VORN_CHECK_OFFSET(InfoRequest, fileInfo, 8);
VORN_CHECK_OFFSET(InfoRequest, infoOptions, 12);
VORN_CHECK_OFFSET(InfoRequest, loadOptions, 504);

VORN_CHECK_OFFSET(SaveOptions, flags, 12);
VORN_CHECK_OFFSET(SaveOptions, passes, 16);
VORN_CHECK_OFFSET(SaveOptions, pageNumber, 20);
VORN_CHECK_OFFSET(SaveOptions, ifdOffset, 1375);
VORN_CHECK_OFFSET(SaveOptions, stripWidth, 1638);
VORN_CHECK_OFFSET(SaveOptions, stripHeight, 1642);
VORN_CHECK_SIZE(SaveOptions, kSaveOptionsSize);

VORN_CHECK_OFFSET(TagNode, type, 2);
VORN_CHECK_OFFSET(TagNode, count, 4);
VORN_CHECK_OFFSET(TagNode, data, 8);
VORN_CHECK_OFFSET(TagNode, next, 12);
VORN_CHECK_OFFSET(MarkerList, length, 4);
VORN_CHECK_OFFSET(MarkerList, data, 8);
VORN_CHECK_SIZE(CommentPair, 8);

VORN_CHECK_OFFSET(LoadRequest, bitmap, 4);
VORN_CHECK_OFFSET(LoadRequest, rowCallback, 12);
VORN_CHECK_OFFSET(LoadRequest, userData, 16);
VORN_CHECK_OFFSET(LoadRequest, inputBufferSize, 52);
VORN_CHECK_OFFSET(LoadRequest, useRegion, 60);
VORN_CHECK_OFFSET(LoadRequest, regionX, 64);
VORN_CHECK_OFFSET(LoadRequest, regionY, 68);
VORN_CHECK_OFFSET(LoadRequest, regionWidth, 72);
VORN_CHECK_OFFSET(LoadRequest, regionHeight, 76);
VORN_CHECK_OFFSET(LoadRequest, callbackHandle, 88);
VORN_CHECK_OFFSET(LoadRequest, loadOptions, 1760);

VORN_CHECK_OFFSET(BufferStreamHeader, width, 4);
VORN_CHECK_OFFSET(BufferStreamHeader, height, 8);
VORN_CHECK_OFFSET(BufferStreamHeader, quality, 14);
VORN_CHECK_OFFSET(BufferStreamHeader, sampling, 16);
VORN_CHECK_OFFSET(BufferStreamHeader, version, 17);
VORN_CHECK_SIZE(BufferStreamHeader, kBufferStreamHeaderMinimumSize);

VORN_CHECK_OFFSET(VornBitmapInfoHeader, biWidth, 4);
VORN_CHECK_OFFSET(VornBitmapInfoHeader, biHeight, 8);
VORN_CHECK_OFFSET(VornBitmapInfoHeader, biPlanes, 12);
VORN_CHECK_OFFSET(VornBitmapInfoHeader, biBitCount, 14);
VORN_CHECK_OFFSET(VornBitmapInfoHeader, biCompression, 16);
VORN_CHECK_OFFSET(VornBitmapInfoHeader, biXPelsPerMeter, 24);
VORN_CHECK_OFFSET(VornBitmapInfoHeader, biYPelsPerMeter, 28);
VORN_CHECK_SIZE(VornBitmapInfoHeader, 40);

VORN_CHECK_OFFSET(SaveRequest, bitmap, 4);
VORN_CHECK_OFFSET(SaveRequest, bitsPerPixel, 8);
VORN_CHECK_OFFSET(SaveRequest, format, 12);
VORN_CHECK_OFFSET(SaveRequest, requestFlags, 16);
VORN_CHECK_OFFSET(SaveRequest, conversionWord1, 20);
VORN_CHECK_OFFSET(SaveRequest, conversionWord2, 24);
VORN_CHECK_OFFSET(SaveRequest, quality, 28);
VORN_CHECK_OFFSET(SaveRequest, saveOptions, 44);
VORN_CHECK_OFFSET(SaveRequest, saveOptions.flags, 56);
VORN_CHECK_OFFSET(SaveRequest, saveOptions.passes, 60);
VORN_CHECK_OFFSET(SaveRequest, saveOptions.stripWidth, 1682);
VORN_CHECK_OFFSET(SaveRequest, saveOptions.stripHeight, 1686);
VORN_CHECK_OFFSET(SaveRequest, startConversion, 1694);
VORN_CHECK_OFFSET(SaveRequest, endConversion, 1698);
VORN_CHECK_OFFSET(SaveRequest, readRow, 1702);
VORN_CHECK_OFFSET(SaveRequest, stampBitmap, 1714);
VORN_CHECK_OFFSET(SaveRequest, tagList, 1718);
VORN_CHECK_OFFSET(SaveRequest, commentRecord, 1738);
VORN_CHECK_OFFSET(SaveRequest, markerList, 1882);

VORN_CHECK_OFFSET(CompressBufferRequest, outputCallback, 4);
VORN_CHECK_OFFSET(CompressBufferRequest, rowBytesPerCall, 8);
VORN_CHECK_OFFSET(CompressBufferRequest, outputBufferSize, 12);
VORN_CHECK_OFFSET(CompressBufferRequest, outputBuffer, 16);
VORN_CHECK_OFFSET(CompressBufferRequest, formatSelector, 20);
VORN_CHECK_OFFSET(CompressBufferRequest, quality, 24);
VORN_CHECK_OFFSET(CompressBufferRequest, userValue, 28);
VORN_CHECK_OFFSET(CompressBufferRequest, flags, 44);
VORN_CHECK_OFFSET(CompressBufferRequest, passes, 48);
VORN_CHECK_OFFSET(CompressBufferRequest, tagList, 1678);
VORN_CHECK_OFFSET(CompressBufferRequest, handle, 1682);
VORN_CHECK_OFFSET(CompressBufferRequest, commentRecord, 1686);
VORN_CHECK_OFFSET(CompressRowsRecord, handle, 4);

VORN_CHECK_OFFSET(TagRequest, tagId, 4);
VORN_CHECK_OFFSET(TagRequest, typeOut, 8);
VORN_CHECK_OFFSET(TagRequest, countOut, 12);
VORN_CHECK_OFFSET(TagRequest, buffer, 16);
VORN_CHECK_OFFSET(TagRequest, fileInfo, 20);
VORN_CHECK_OFFSET(TagRequest, loadOptions, 1160);

VORN_CHECK_OFFSET(SetTagRequest, saveOptions, 4);
VORN_CHECK_OFFSET(SetTagRequest, fileInfo, 1650);
VORN_CHECK_OFFSET(SetTagRequest, tagList, 2790);
VORN_CHECK_OFFSET(SetTagRequest, markerList, 2794);

VORN_CHECK_OFFSET(CommentRequest, commentId, 4);
VORN_CHECK_OFFSET(CommentRequest, buffer, 8);
VORN_CHECK_OFFSET(CommentRequest, bufferSize, 12);
VORN_CHECK_OFFSET(CommentRequest, fileInfo, 24);
VORN_CHECK_OFFSET(CommentRequest, loadOptions, 1164);

VORN_CHECK_OFFSET(SetCommentRequest, saveOptions, 8);
VORN_CHECK_OFFSET(SetCommentRequest, fileInfo, 1662);
VORN_CHECK_OFFSET(SetCommentRequest, commentRecord, 2802);
VORN_CHECK_OFFSET(SetCommentRequest, markerList, 2806);
VORN_CHECK_OFFSET(SetCommentRequest, tagList, 2810);

VORN_CHECK_OFFSET(MarkerListRequest, callback, 8);
VORN_CHECK_OFFSET(MarkerListRequest, userData, 12);

VORN_CHECK_OFFSET(StampRequest, bitmap, 4);
VORN_CHECK_OFFSET(StampRequest, loadOptions, 1160);

VORN_CHECK_OFFSET(SetStampRequest, bitmap, 4);
VORN_CHECK_OFFSET(SetStampRequest, saveParameters, 8);
VORN_CHECK_OFFSET(SetStampRequest, format, 1658);
VORN_CHECK_OFFSET(SetStampRequest, loadOptionWords, 1734);
VORN_CHECK_OFFSET(SetStampRequest, saveRequestWords, 2794);

VORN_CHECK_OFFSET(FpxrEntry, size, 4);
VORN_CHECK_OFFSET(FpxrEntry, data, 8);
VORN_CHECK_OFFSET(FpxrEntry, classId, 12);
VORN_CHECK_OFFSET(FpxrEntry, defaultValue, 16);
VORN_CHECK_SIZE(FpxrEntry, 17);
VORN_CHECK_OFFSET(FpxrContentsList, count, 8);
VORN_CHECK_SIZE(FpxrContentsList, 12);

VORN_CHECK_OFFSET(ExtensionRequest, loadOptionsPointer, 4);
VORN_CHECK_OFFSET(ExtensionRequest, contentsList, 8);

VORN_CHECK_OFFSET(DeletePageRequest, pageNumber, 4);
VORN_CHECK_OFFSET(DeletePageRequest, saveOptions, 12);
VORN_CHECK_OFFSET(DeletePageRequest, saveOptions.flags, 24);
VORN_CHECK_OFFSET(DeletePageRequest, saveOptions.ifdOffset, 1387);

VORN_CHECK_OFFSET(TransformRequest, targetName, 4);
VORN_CHECK_OFFSET(TransformRequest, operation, 8);
VORN_CHECK_OFFSET(TransformRequest, markerCallback, 12);
VORN_CHECK_OFFSET(TransformRequest, markerUserData, 16);
VORN_CHECK_OFFSET(TransformRequest, loadOptions, 20);

#undef VORN_CHECK_SIZE
#undef VORN_CHECK_OFFSET
#undef VORN_LAYOUT_ASSERT
#endif

#ifdef __cplusplus
}
#endif

#endif
