#include "kernel_state.h"

#include <algorithm>

#include "kernel_lock.h"

namespace vornkrn {
namespace {

struct PoolCounters {
    uint32_t liveBlocks = 0;
    uint64_t liveBytes = 0;
    uint64_t peakBytes = 0;
};

// An injection fires once, on the n-th event after it was armed.
struct Injection {
    uint32_t failAt = 0;
    uint32_t seen = 0;

    void Arm(uint32_t n) {
        failAt = n;
        seen = 0;
    }
    bool Admit() {
        if (failAt == 0) {
            return true;
        }
        if (++seen < failAt) {
            return true;
        }
        failAt = 0;
        return false;
    }
};

struct Counters {
    PoolCounters pools[2];
    uint32_t allocations = 0;
    Injection allocationFailure;
    Injection readFailure;
    Injection writeFailure;
};

KernelMutex gLock;
Counters gCounters;

PoolCounters& CountersOf(Pool pool) { return gCounters.pools[static_cast<uint32_t>(pool) & 1U]; }

}  // namespace

bool AdmitAllocation() {
    LockGuard guard(gLock);
    ++gCounters.allocations;
    return gCounters.allocationFailure.Admit();
}

bool AdmitRead() {
    LockGuard guard(gLock);
    return gCounters.readFailure.Admit();
}

bool AdmitWrite() {
    LockGuard guard(gLock);
    return gCounters.writeFailure.Admit();
}

void NoteBlockAllocated(Pool pool, uint64_t bytes) {
    LockGuard guard(gLock);
    PoolCounters& counters = CountersOf(pool);
    ++counters.liveBlocks;
    counters.liveBytes += bytes;
    counters.peakBytes = std::max(counters.peakBytes, counters.liveBytes);
}

void NoteBlockFreed(Pool pool, uint64_t bytes) {
    LockGuard guard(gLock);
    PoolCounters& counters = CountersOf(pool);
    --counters.liveBlocks;
    counters.liveBytes -= bytes;
}

void NoteBlockResized(Pool pool, uint64_t oldBytes, uint64_t newBytes) {
    LockGuard guard(gLock);
    PoolCounters& counters = CountersOf(pool);
    counters.liveBytes = counters.liveBytes - oldBytes + newBytes;
    counters.peakBytes = std::max(counters.peakBytes, counters.liveBytes);
}

uint32_t LiveBlocks(Pool pool) {
    LockGuard guard(gLock);
    return CountersOf(pool).liveBlocks;
}

uint64_t PeakBytes(Pool pool) {
    LockGuard guard(gLock);
    return CountersOf(pool).peakBytes;
}

uint32_t AllocationCount() {
    LockGuard guard(gLock);
    return gCounters.allocations;
}

void FailAllocationAt(uint32_t n) {
    LockGuard guard(gLock);
    gCounters.allocationFailure.Arm(n);
}

void FailReadAt(uint32_t n) {
    LockGuard guard(gLock);
    gCounters.readFailure.Arm(n);
}

void FailWriteAt(uint32_t n) {
    LockGuard guard(gLock);
    gCounters.writeFailure.Arm(n);
}

void ResetCounters() {
    LockGuard guard(gLock);
    gCounters.allocations = 0;
    gCounters.allocationFailure.Arm(0);
    gCounters.readFailure.Arm(0);
    gCounters.writeFailure.Arm(0);
    for (PoolCounters& counters : gCounters.pools) {
        counters.peakBytes = counters.liveBytes;
    }
}

}  // namespace vornkrn
