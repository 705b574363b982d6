/* Test controls of our imaging-kernel layer: counters of what is live and
 * failure injection. Not part of the kernel interface the filter uses. */
#ifndef VORNKRN_KERNEL_TEST_CONTROL_H
#define VORNKRN_KERNEL_TEST_CONTROL_H

#include "vornflt/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { kKernelPoolFirst = 0, kKernelPoolSecond = 1 };

/* Blocks allocated and not yet freed in a pool. */
VORNKRN_API uint32_t KernelTestLiveBlocks(int32_t pool);
/* File and memory-file handles open now. */
VORNKRN_API uint32_t KernelTestOpenHandles(void);
/* Largest number of bytes live at once in a pool since the last reset. */
VORNKRN_API uint64_t KernelTestPeakBytes(int32_t pool);
/* Bitmaps that hold pixel storage or a palette now. */
VORNKRN_API uint32_t KernelTestLiveBitmaps(void);
/* Allocation attempts (both pools and bitmap pixel storage) since the last
 * reset. */
VORNKRN_API uint32_t KernelTestAllocationCount(void);
/* File reads and writes (files and memory files, a zero-byte write that
 * ends a file included) since the last reset, so that a sweep knows how
 * many events it has to fail. */
VORNKRN_API uint32_t KernelTestReadCount(void);
VORNKRN_API uint32_t KernelTestWriteCount(void);
/* Make the n-th allocation (both pools and bitmap pixel storage, counted
 * from now, 1 = the next), file read or file write (files and memory files)
 * fail, once; 0 turns the injection off. */
VORNKRN_API void KernelTestFailAllocation(uint32_t n);
VORNKRN_API void KernelTestFailRead(uint32_t n);
VORNKRN_API void KernelTestFailWrite(uint32_t n);
/* Turns every injection off and restarts the counts and peaks. Live blocks
 * and handles stay counted. */
VORNKRN_API void KernelTestReset(void);

#ifdef __cplusplus
}
#endif

#endif
