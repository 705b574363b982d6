#include "kernel_state.h"

#include <atomic>

namespace vornkrn {
namespace {

// The counters are relaxed atomics, not one lock: a lock that every
// allocation, read and write takes would order the calls of all threads,
// and hide from the thread sanitizer the races between filter calls that
// only meet in the kernel.
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

struct PoolCounters {
    std::atomic<uint32_t> liveBlocks{0};
    std::atomic<uint64_t> liveBytes{0};
    std::atomic<uint64_t> peakBytes{0};

    void RaisePeak(uint64_t live) {
        uint64_t peak = peakBytes.load(kRelaxed);
        while (live > peak && !peakBytes.compare_exchange_weak(peak, live, kRelaxed)) {
        }
    }
};

// An injection fires once, on the n-th event after it was armed; of events
// on several threads exactly one is the n-th.
struct Injection {
    std::atomic<uint32_t> failAt{0};
    std::atomic<uint32_t> seen{0};

    void Arm(uint32_t n) {
        failAt.store(0, kRelaxed);
        seen.store(0, kRelaxed);
        failAt.store(n, kRelaxed);
    }
    bool Admit() {
        uint32_t target = failAt.load(kRelaxed);
        if (target == 0 || seen.fetch_add(1, kRelaxed) + 1 != target) {
            return true;
        }
        return !failAt.compare_exchange_strong(target, 0, kRelaxed);
    }
};

struct Counters {
    PoolCounters pools[2];
    std::atomic<uint32_t> allocations{0};
    std::atomic<uint32_t> reads{0};
    std::atomic<uint32_t> writes{0};
    Injection allocationFailure;
    Injection readFailure;
    Injection writeFailure;
};

Counters gCounters;

PoolCounters& CountersOf(Pool pool) { return gCounters.pools[static_cast<uint32_t>(pool) & 1U]; }

}  // namespace

bool AdmitAllocation() {
    gCounters.allocations.fetch_add(1, kRelaxed);
    return gCounters.allocationFailure.Admit();
}

bool AdmitRead() {
    gCounters.reads.fetch_add(1, kRelaxed);
    return gCounters.readFailure.Admit();
}

bool AdmitWrite() {
    gCounters.writes.fetch_add(1, kRelaxed);
    return gCounters.writeFailure.Admit();
}

void NoteBlockAllocated(Pool pool, uint64_t bytes) {
    PoolCounters& counters = CountersOf(pool);
    counters.liveBlocks.fetch_add(1, kRelaxed);
    counters.RaisePeak(counters.liveBytes.fetch_add(bytes, kRelaxed) + bytes);
}

void NoteBlockFreed(Pool pool, uint64_t bytes) {
    PoolCounters& counters = CountersOf(pool);
    counters.liveBlocks.fetch_sub(1, kRelaxed);
    counters.liveBytes.fetch_sub(bytes, kRelaxed);
}

// Unsigned arithmetic wraps, so a shrinking block adds a "negative" amount.
void NoteBlockResized(Pool pool, uint64_t oldBytes, uint64_t newBytes) {
    PoolCounters& counters = CountersOf(pool);
    const uint64_t change = newBytes - oldBytes;
    counters.RaisePeak(counters.liveBytes.fetch_add(change, kRelaxed) + change);
}

uint32_t LiveBlocks(Pool pool) { return CountersOf(pool).liveBlocks.load(kRelaxed); }

uint64_t PeakBytes(Pool pool) { return CountersOf(pool).peakBytes.load(kRelaxed); }

uint32_t AllocationCount() { return gCounters.allocations.load(kRelaxed); }

uint32_t ReadCount() { return gCounters.reads.load(kRelaxed); }

uint32_t WriteCount() { return gCounters.writes.load(kRelaxed); }

void FailAllocationAt(uint32_t n) { gCounters.allocationFailure.Arm(n); }

void FailReadAt(uint32_t n) { gCounters.readFailure.Arm(n); }

void FailWriteAt(uint32_t n) { gCounters.writeFailure.Arm(n); }

void ResetCounters() {
    gCounters.allocations.store(0, kRelaxed);
    gCounters.reads.store(0, kRelaxed);
    gCounters.writes.store(0, kRelaxed);
    gCounters.allocationFailure.Arm(0);
    gCounters.readFailure.Arm(0);
    gCounters.writeFailure.Arm(0);
    for (PoolCounters& counters : gCounters.pools) {
        counters.peakBytes.store(counters.liveBytes.load(kRelaxed), kRelaxed);
    }
}

}  // namespace vornkrn
