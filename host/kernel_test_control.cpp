/*
 * Exposes the kernel's shared counters and failure injections to tests as plain functions, each
 * forwarding to one internal call. The state behind them is process-wide, so calls from other
 * threads show up in the same counts.
 */
#include "kernel_test_control.h"

#include "kernel_bitmap.h"
#include "kernel_files.h"
#include "kernel_state.h"

namespace {

// Every value but kKernelPoolSecond selects the first pool, so an out-of-range number such as 7
// reads the first pool's counters.
vornkrn::Pool PoolOf(int32_t pool) { return pool == kKernelPoolSecond ? vornkrn::Pool::Second : vornkrn::Pool::First; }

}  // namespace

VORNKRN_API uint32_t KernelTestLiveBlocks(int32_t pool) { return vornkrn::LiveBlocks(PoolOf(pool)); }

VORNKRN_API uint32_t KernelTestOpenHandles(void) { return vornkrn::OpenHandleCount(); }

VORNKRN_API uint32_t KernelTestLiveBitmaps(void) { return vornkrn::LiveBitmapStores(); }

VORNKRN_API uint64_t KernelTestPeakBytes(int32_t pool) { return vornkrn::PeakBytes(PoolOf(pool)); }

VORNKRN_API uint32_t KernelTestAllocationCount(void) { return vornkrn::AllocationCount(); }

VORNKRN_API uint32_t KernelTestReadCount(void) { return vornkrn::ReadCount(); }

VORNKRN_API uint32_t KernelTestWriteCount(void) { return vornkrn::WriteCount(); }

VORNKRN_API void KernelTestFailAllocation(uint32_t n) { vornkrn::FailAllocationAt(n); }

VORNKRN_API void KernelTestFailRead(uint32_t n) { vornkrn::FailReadAt(n); }

VORNKRN_API void KernelTestFailWrite(uint32_t n) { vornkrn::FailWriteAt(n); }

VORNKRN_API void KernelTestReset(void) { vornkrn::ResetCounters(); }
