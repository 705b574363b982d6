/* The imaging-kernel interface: every block of memory, file handle, memory file
 * and bitmap the filter uses comes through these calls. Results of 1 mean ok. */
#ifndef VORNFLT_KERNEL_H
#define VORNFLT_KERNEL_H

#include "vornflt/platform.h"
#include "vornflt/records.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VORNKRN_BUILDING)
#define VORNKRN_API VORN_EXPORT
#elif defined(_WIN32)
#define VORNKRN_API __declspec(dllimport)
#else
#define VORNKRN_API
#endif

/* A kernel file handle; -1 marks a failed open. */
typedef int32_t KernelFile;
/* A kernel memory-file handle; 0 is none. */
typedef int32_t KernelMemFile;

enum {
    kKernelOk = 1,
    kKernelFail = 0,
    kKernelBadHandle = -1,

    kKernelOpenRead = 0x8000,
    kKernelOpenReadWrite = 0x8002,
    kKernelOpenCreate = 0x8302,
    kKernelPermitRead = 0x100,
    kKernelPermitWrite = 0x80,

    kKernelSeekSet = 0,
    kKernelSeekCurrent = 1,
    kKernelSeekEnd = 2,

    kKernelMemFileWrite = 0, /* write into the caller's buffer of the given size */
    kKernelMemFileRead = 4,  /* read the caller's buffer */
    kKernelMemFileGrow = 9   /* a new buffer that grows as it is written */
};

/* First pool: the filter's own working memory. */
VORNKRN_API void* VORN_CALL KernelAlloc(uint32_t size);
VORNKRN_API void* VORN_CALL KernelAllocClear(uint32_t size, int32_t clear);
VORNKRN_API void* VORN_CALL KernelRealloc(void* address, uint32_t size);
VORNKRN_API void VORN_CALL KernelFree(void* address);

/* Second pool: blocks handed to the host, which frees them. */
VORNKRN_API void* VORN_CALL KernelBlockAlloc(uint32_t size);
VORNKRN_API void* VORN_CALL KernelBlockAllocClear(uint32_t size, int32_t clear);
VORNKRN_API void* VORN_CALL KernelBlockRealloc(void* address, uint32_t size);
VORNKRN_API void VORN_CALL KernelBlockFree(void* address);

/* Files. Positions are unsigned 32-bit values returned through int32_t;
 * -1 (0xFFFFFFFF) is a failure. A seek moves at most 2^31 - 1 bytes at once. */
VORNKRN_API KernelFile VORN_CALL KernelFileOpen(const char* name, int32_t flags, int32_t permission);
VORNKRN_API void VORN_CALL KernelFileClose(KernelFile file);
VORNKRN_API int32_t VORN_CALL KernelFileRead(KernelFile file, void* buffer, uint32_t count);
/* A count of 0 cuts the file at its current position. */
VORNKRN_API int32_t VORN_CALL KernelFileWrite(KernelFile file, const void* buffer, uint32_t count);
VORNKRN_API int32_t VORN_CALL KernelFileSeek(KernelFile file, int32_t offset, int32_t origin);

/* Memory files. With a null fileHandle the memory file is opened later by
 * KernelFileOpen("DUMMY") or KernelFileOpen("Dummy"). */
VORNKRN_API int32_t VORN_CALL KernelMemFileOpen(KernelMemFile* memoryHandle, KernelFile* fileHandle,
                                                int32_t mode, void* buffer, uint32_t size);
/* Hands out the written block (second pool, for growing files) and its size. */
VORNKRN_API int32_t VORN_CALL KernelMemFileClose(KernelMemFile memoryHandle, void** block, uint32_t* size);

/* Bitmaps. */
VORNKRN_API int32_t VORN_CALL KernelInitBitmap(HostBitmap* bitmap, uint32_t recordSize, int32_t width,
                                               int32_t height, int32_t bitsPerPixel);
VORNKRN_API int32_t VORN_CALL KernelBitmapCreate(HostBitmap* bitmap, uint32_t recordSize, int32_t one,
                                                 int32_t width, int32_t height, int32_t bitsPerPixel,
                                                 int32_t order, int32_t zero1, int32_t one2, int32_t zero3,
                                                 int32_t zero4);
VORNKRN_API int32_t VORN_CALL KernelBitmapAllocate(HostBitmap* bitmap);
VORNKRN_API int32_t VORN_CALL KernelBitmapFree(HostBitmap* bitmap, int32_t one);
VORNKRN_API int32_t VORN_CALL KernelBitmapAccess(HostBitmap* bitmap);
VORNKRN_API int32_t VORN_CALL KernelBitmapRelease(HostBitmap* bitmap);
VORNKRN_API int32_t VORN_CALL KernelBitmapGetRows(HostBitmap* bitmap, void* buffer, int32_t firstRow,
                                                  int32_t bytes);
VORNKRN_API int32_t VORN_CALL KernelBitmapPutRows(HostBitmap* bitmap, const void* buffer, int32_t firstRow,
                                                  int32_t bytes);
/* Palettes: 256 entries of blue, green, red, 0. */
VORNKRN_API int32_t VORN_CALL KernelBitmapGetPalette(HostBitmap* bitmap, int32_t first, int32_t count,
                                                     uint8_t* palette);
VORNKRN_API int32_t VORN_CALL KernelBitmapSetPalette(HostBitmap* bitmap, int32_t first, int32_t count,
                                                     const uint8_t* palette);
/* Makes row 0 the top row (orientation 1), moving the pixels as needed. */
VORNKRN_API int32_t VORN_CALL KernelBitmapChangeView(int32_t zero, HostBitmap* bitmap, uint32_t recordSize,
                                                     int32_t one);
VORNKRN_API int32_t VORN_CALL KernelPrepareByteBitmap(HostBitmap* bitmap);
/* Converts one row in place from colour order 1 to the given order. */
VORNKRN_API int32_t VORN_CALL KernelConvertRow(void* row, int32_t width, int32_t bitsIn, int32_t bitsOut,
                                               int32_t one, int32_t order, int32_t zero1, int32_t zero2);
VORNKRN_API int32_t VORN_CALL KernelFlipBitmap(HostBitmap* bitmap);
VORNKRN_API int32_t VORN_CALL KernelReverseBitmap(HostBitmap* bitmap);
VORNKRN_API int32_t VORN_CALL KernelRotateBitmap(HostBitmap* bitmap, int32_t degrees);

#ifdef __cplusplus
}
#endif

#endif
