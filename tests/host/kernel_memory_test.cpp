/*
 * Checks the two allocation pools of the kernel and the test hooks that watch them. KernelPoolTest
 * runs one set of tests on both pools through a table of function pointers, comparing live block
 * counts and peak bytes with values taken at the start of a test. The injection tests then cover
 * what the pools share: one allocation counter, which a failure can be armed against and which
 * KernelTestReset sets back to zero. A block must be released through the pool it came from, which
 * the death test at the end enforces.
 */
#include <cstring>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "vornflt/kernel.h"

namespace {

using vorn::test::KernelLeakCheck;

// One pool's functions with the identifier its counters are read by. The pointers carry VORN_CALL
// because the calling convention is part of the function type.
struct PoolCalls {
    const char* name;
    int32_t pool;
    void* (VORN_CALL* allocate)(uint32_t);
    void* (VORN_CALL* allocateClear)(uint32_t, int32_t);
    void* (VORN_CALL* reallocate)(void*, uint32_t);
    void (VORN_CALL* release)(void*);
};

const PoolCalls kPools[] = {
    {"First", kKernelPoolFirst, KernelAlloc, KernelAllocClear, KernelRealloc, KernelFree},
    {"Second", kKernelPoolSecond, KernelBlockAlloc, KernelBlockAllocClear, KernelBlockRealloc, KernelBlockFree},
};

class KernelPoolTest : public KernelLeakCheck, public ::testing::WithParamInterface<PoolCalls> {
protected:
    int32_t OtherPool() const { return GetParam().pool == kKernelPoolFirst ? kKernelPoolSecond : kKernelPoolFirst; }
};

TEST_P(KernelPoolTest, BlocksAreCountedInTheirOwnPoolOnly) {
    const PoolCalls& pool = GetParam();
    const uint32_t before = KernelTestLiveBlocks(pool.pool);
    const uint32_t otherBefore = KernelTestLiveBlocks(OtherPool());
    void* a = pool.allocate(100);
    // A request for 0 bytes still yields a block of its own: not null, different from the others,
    // counted as live and needing a release.
    void* b = pool.allocate(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(KernelTestLiveBlocks(pool.pool), before + 2);
    EXPECT_EQ(KernelTestLiveBlocks(OtherPool()), otherBefore);
    pool.release(a);
    pool.release(b);
    EXPECT_EQ(KernelTestLiveBlocks(pool.pool), before);
}

TEST_P(KernelPoolTest, ClearedBlockIsZero) {
    const PoolCalls& pool = GetParam();
    // Dirty the heap first so that a missing clear is likely to show.
    void* dirty = pool.allocate(4096);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xA5, 4096);
    pool.release(dirty);
    auto* block = static_cast<unsigned char*>(pool.allocateClear(4096, 1));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i) {
        ASSERT_EQ(block[i], 0) << "byte " << i;
    }
    pool.release(block);
}

TEST_P(KernelPoolTest, ReallocationKeepsContentsAndGrows) {
    const PoolCalls& pool = GetParam();
    auto* block = static_cast<unsigned char*>(pool.allocate(16));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 16; ++i) {
        block[i] = static_cast<unsigned char>(i + 1);
    }
    auto* grown = static_cast<unsigned char*>(pool.reallocate(block, 1 << 20));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(grown[i], i + 1);
    }
    // Touching the last byte of the new size shows that the whole megabyte is usable, not just the
    // part that was copied.
    grown[(1 << 20) - 1] = 7;
    pool.release(grown);
}

TEST_P(KernelPoolTest, FailedReallocationKeepsTheOldBlock) {
    const PoolCalls& pool = GetParam();
    auto* block = static_cast<unsigned char*>(pool.allocate(32));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5C, 32);
    const uint32_t live = KernelTestLiveBlocks(pool.pool);
    KernelTestFailAllocation(1);
    // As with realloc, a null result leaves the old block valid and owned by the caller. Assigning
    // the result straight to block would leak it.
    EXPECT_EQ(pool.reallocate(block, 64), nullptr);
    EXPECT_EQ(KernelTestLiveBlocks(pool.pool), live);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(block[i], 0x5C);
    }
    pool.release(block);
}

TEST_P(KernelPoolTest, ReallocationOfNullAllocates) {
    const PoolCalls& pool = GetParam();
    const uint32_t before = KernelTestLiveBlocks(pool.pool);
    void* block = pool.reallocate(nullptr, 10);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(KernelTestLiveBlocks(pool.pool), before + 1);
    pool.release(block);
}

TEST_P(KernelPoolTest, FreeingNullIsHarmless) {
    const PoolCalls& pool = GetParam();
    const uint32_t before = KernelTestLiveBlocks(pool.pool);
    pool.release(nullptr);
    EXPECT_EQ(KernelTestLiveBlocks(pool.pool), before);
}

TEST_P(KernelPoolTest, PeakBytesFollowTheLargestLiveTotal) {
    const PoolCalls& pool = GetParam();
    const uint64_t base = KernelTestPeakBytes(pool.pool);
    void* a = pool.allocate(1000);
    void* b = pool.allocate(3000);
    pool.release(a);
    void* c = pool.allocate(500);
    // The live total goes 1000, 4000, 3000, 3500, so the peak stays at the 4000 reached before a
    // was released.
    EXPECT_EQ(KernelTestPeakBytes(pool.pool), base + 4000);
    void* d = pool.reallocate(c, 2500);
    ASSERT_NE(d, nullptr);
    // The block grows from 500 to 2500 beside the 3000 still live, which makes 5500. The old and
    // new sizes are not counted together, as that would give 6000.
    EXPECT_EQ(KernelTestPeakBytes(pool.pool), base + 5500);
    pool.release(b);
    pool.release(d);
    // The reset comes after the releases, so the peak falls back to where the test began.
    KernelTestReset();
    EXPECT_EQ(KernelTestPeakBytes(pool.pool), base);
}

INSTANTIATE_TEST_SUITE_P(BothPools, KernelPoolTest, ::testing::ValuesIn(kPools),
                         [](const auto& info) { return std::string(info.param.name); });

class KernelAllocationInjectionTest : public KernelLeakCheck {};

TEST_F(KernelAllocationInjectionTest, OnlyTheNthAllocationFails) {
    // The count runs across both pools and both kinds of allocation: the second call goes to the
    // other pool, and the third overall is the one that fails.
    KernelTestFailAllocation(3);
    void* first = KernelAlloc(8);
    void* second = KernelBlockAlloc(8);
    void* third = KernelAlloc(8);
    void* fourth = KernelAllocClear(8, 1);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(fourth, nullptr);
    // The failed request counts as well, so four calls give 4.
    EXPECT_EQ(KernelTestAllocationCount(), 4U);
    KernelFree(first);
    KernelBlockFree(second);
    KernelFree(fourth);
}

TEST_F(KernelAllocationInjectionTest, ZeroTurnsTheInjectionOff) {
    KernelTestFailAllocation(1);
    KernelTestFailAllocation(0);
    void* block = KernelAlloc(8);
    EXPECT_NE(block, nullptr);
    KernelFree(block);
}

TEST_F(KernelAllocationInjectionTest, ResetRestartsTheCount) {
    KernelFree(KernelAlloc(1));
    KernelFree(KernelAlloc(1));
    EXPECT_EQ(KernelTestAllocationCount(), 2U);
    KernelTestReset();
    EXPECT_EQ(KernelTestAllocationCount(), 0U);
}

// The filter may run on several threads at once; no count may be lost.
TEST_F(KernelAllocationInjectionTest, CountsStayExactUnderConcurrentUse) {
    const uint32_t first = KernelTestLiveBlocks(kKernelPoolFirst);
    const uint32_t second = KernelTestLiveBlocks(kKernelPoolSecond);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 5000; ++i) {
                void* a = KernelAlloc(16);
                void* b = KernelBlockAlloc(16);
                KernelFree(a);
                KernelBlockFree(b);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Four threads make 5000 rounds of two allocations, which is 40000. A lost update in a counter
    // that is not atomic would leave the total short.
    EXPECT_EQ(KernelTestAllocationCount(), 40000U);
    EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), first);
    EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolSecond), second);
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
TEST(KernelPoolDeathTest, FreeingThroughTheWrongPoolStops) {
    void* block = KernelAlloc(8);
    // The statement runs in a child process, so the block is still live in this one and is freed
    // below through its own pool.
    EXPECT_DEATH(KernelBlockFree(block), "not a live block");
    KernelFree(block);
}
#endif

}  // namespace
