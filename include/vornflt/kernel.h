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
 * -1 (0xFFFFFFFF) is a failure, so the last reachable position is 0xFFFFFFFE.
 * A seek moves at most 2^31 - 1 bytes at once: positions from 2^31 on take a
 * seek to 0x7FFFFFFF and a relative one. A failed seek keeps the position.
 * Flags: bits 0-1 access (0 read, 2 read-write), 0x100 create, 0x200 empty
 * the file, 0x400 fail when it exists; 0x8000 (binary) is implied. */
VORNKRN_API KernelFile VORN_CALL KernelFileOpen(const char* name, int32_t flags, int32_t permission);
VORNKRN_API void VORN_CALL KernelFileClose(KernelFile file);
VORNKRN_API int32_t VORN_CALL KernelFileRead(KernelFile file, void* buffer, uint32_t count);
/* A count of 0 cuts the file at its current position (result 0). A short
 * count or -1 is a failure. */
VORNKRN_API int32_t VORN_CALL KernelFileWrite(KernelFile file, const void* buffer, uint32_t count);
VORNKRN_API int32_t VORN_CALL KernelFileSeek(KernelFile file, int32_t offset, int32_t origin);

/* Memory files. Mode 4 reads the caller's buffer of `size` bytes; mode 0
 * writes into the caller's buffer, starting empty, and writes past `size`
 * bytes are short; mode 9 writes into a new second-pool block that grows,
 * starting as a copy of `buffer` when one is given. File calls work on the
 * handles as on files, each handle with its own position.
 * With a null fileHandle the memory file is registered for the calling
 * thread and opened later by KernelFileOpen("DUMMY") or
 * KernelFileOpen("Dummy"): a name opens the newest registered file not yet
 * opened by any name, else the newest one it opened before, so two
 * registered files stay apart by their names. Opening a mode-4 file with
 * flag 0x200 fails; for the other modes it empties the file. */
VORNKRN_API int32_t VORN_CALL KernelMemFileOpen(KernelMemFile* memoryHandle, KernelFile* fileHandle,
                                                int32_t mode, void* buffer, uint32_t size);
/* Hands out the block (the caller's buffer, or for mode 9 a second-pool
 * block the caller frees with KernelBlockFree; freed here when block is
 * null) and the file's length. File handles still open on it are closed. */
VORNKRN_API int32_t VORN_CALL KernelMemFileClose(KernelMemFile memoryHandle, void** block, uint32_t* size);

/* Bitmaps. Init clears the record (any storage it named is forgotten) and
 * sets orientation 1 and order 1; 12 bits become 16-bit grey with highBit 11;
 * 0 bits means 8. bytesPerLine = ((width * bits + 31) / 32) * 4. Create is
 * Init with the order followed by Allocate, which gives zeroed pixels. Rows
 * are addressed as stored; `bytes` covers rows bytesPerLine apart in the
 * caller's buffer, the last one possibly in part; the result is the number
 * of rows touched. */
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
/* Makes row 0 the top row (orientation 1), moving the pixels as needed:
 * bottom-up rows (4) are turned over; for 5 to 8 width and height exchange. */
VORNKRN_API int32_t VORN_CALL KernelBitmapChangeView(int32_t zero, HostBitmap* bitmap, uint32_t recordSize,
                                                     int32_t one);
/* Gives a bitmap of 8 bits or fewer that has no palette yet a grey ramp. */
VORNKRN_API int32_t VORN_CALL KernelPrepareByteBitmap(HostBitmap* bitmap);
/* Converts one row in place from colour order 1 (blue, green, red) to the
 * given order: 0 and 5 are red, green, blue; 24- and 32-bit rows only change. */
VORNKRN_API int32_t VORN_CALL KernelConvertRow(void* row, int32_t width, int32_t bitsIn, int32_t bitsOut,
                                               int32_t one, int32_t order, int32_t zero1, int32_t zero2);
/* Flip exchanges top and bottom, reverse left and right; positive angles
 * turn clockwise (multiples of 90 only). A bitmap with pixels has them moved
 * as stored (width and height exchange for quarter turns). The orientation
 * code (numbered as the Exif tag) takes the operation on the side of the
 * stored rows: new = old after operation, so flip, reverse, rotate called in
 * that order on orientation 1 give "rotate, then reverse, then flip". */
VORNKRN_API int32_t VORN_CALL KernelFlipBitmap(HostBitmap* bitmap);
VORNKRN_API int32_t VORN_CALL KernelReverseBitmap(HostBitmap* bitmap);
VORNKRN_API int32_t VORN_CALL KernelRotateBitmap(HostBitmap* bitmap, int32_t degrees);

#ifdef __cplusplus
}
#endif

#endif
