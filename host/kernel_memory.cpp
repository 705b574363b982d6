/*
 * Serves blocks from two pools by putting a small header in front of each heap block and handing
 * out the address just behind it. Resizing and freeing step back to that header and abort the
 * process if it does not show a live block of the expected pool. Allocations and resizes first
 * pass the shared admission counter, and successful changes are then reported to the per-pool
 * totals. The exported functions only fix the pool and the clear flag.
 */
#include "kernel_memory.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vornflt/kernel.h"

namespace vornkrn {
namespace {

struct BlockHeader {
    uint32_t magic;
    uint32_t pool;
    uint32_t size;
};

// The header is padded so that the caller's block keeps the platform's
// strictest alignment.
constexpr size_t kHeaderSize =
    ((sizeof(BlockHeader) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t)) * alignof(std::max_align_t);
constexpr uint32_t kLiveMagic = 0x4B524E42U;
constexpr uint32_t kFreedMagic = 0x44454144U;

BlockHeader* HeaderOf(void* address) {
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(address) - kHeaderSize);
}

void* PayloadOf(BlockHeader* header) { return reinterpret_cast<unsigned char*>(header) + kHeaderSize; }

// A block that is not a live block of the named pool is heap corruption in
// the caller; going on would only spread it.
BlockHeader* CheckedHeader(Pool pool, void* address) {
    BlockHeader* header = HeaderOf(address);
    if (header->magic != kLiveMagic || header->pool != static_cast<uint32_t>(pool)) {
        std::fprintf(stderr, "vornkrn: block %p is not a live block of pool %u\n", address,
                     static_cast<unsigned>(pool));
        std::abort();
    }
    return header;
}

// The sum is taken in 64 bits so that it cannot wrap; where size_t has 32 bits, a request close to
// 4 GiB is refused instead of wrapping to a tiny block.
bool SizeFits(uint32_t size) { return static_cast<uint64_t>(size) + kHeaderSize <= SIZE_MAX; }

}  // namespace

void* PoolAllocate(Pool pool, uint32_t size, bool clear) {
    // Admission comes first, so a request refused for its size still counts as an attempt.
    if (!AdmitAllocation() || !SizeFits(size)) {
        return nullptr;
    }
    // With 16-byte alignment the 12-byte header is padded to 16, so a 100-byte request takes 116;
    // a zero-byte request still gets a header and a non-null address.
    const size_t total = kHeaderSize + size;
    void* raw = clear ? std::calloc(1, total) : std::malloc(total);
    if (raw == nullptr) {
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(raw);
    header->magic = kLiveMagic;
    header->pool = static_cast<uint32_t>(pool);
    header->size = size;
    NoteBlockAllocated(pool, size);
    return PayloadOf(header);
}

void* PoolReallocate(Pool pool, void* address, uint32_t size) {
    if (address == nullptr) {
        return PoolAllocate(pool, size, false);
    }
    // The block is checked before admission, so a wrong-pool address aborts even when an injected
    // failure is due.
    BlockHeader* header = CheckedHeader(pool, address);
    if (!AdmitAllocation() || !SizeFits(size)) {
        return nullptr;
    }
    const uint32_t oldSize = header->size;
    void* raw = std::realloc(header, kHeaderSize + size);
    if (raw == nullptr) {
        return nullptr;
    }
    // The block may have moved; realloc carried the magic and pool along, so only the size is
    // stale.
    header = static_cast<BlockHeader*>(raw);
    header->size = size;
    NoteBlockResized(pool, oldSize, size);
    return PayloadOf(header);
}

void PoolFree(Pool pool, void* address) {
    if (address == nullptr) {
        return;
    }
    BlockHeader* header = CheckedHeader(pool, address);
    // Read before the free, because the header goes away with the block.
    const uint32_t size = header->size;
    header->magic = kFreedMagic;
    std::free(header);
    NoteBlockFreed(pool, size);
}

}  // namespace vornkrn

using vornkrn::Pool;

VORN_EXTERN_C VORNKRN_API void* VORN_CALL KernelAlloc(uint32_t size) {
    return vornkrn::PoolAllocate(Pool::First, size, false);
}

VORN_EXTERN_C VORNKRN_API void* VORN_CALL KernelAllocClear(uint32_t size, int32_t clear) {
    return vornkrn::PoolAllocate(Pool::First, size, clear != 0);
}

VORN_EXTERN_C VORNKRN_API void* VORN_CALL KernelRealloc(void* address, uint32_t size) {
    return vornkrn::PoolReallocate(Pool::First, address, size);
}

VORN_EXTERN_C VORNKRN_API void VORN_CALL KernelFree(void* address) { vornkrn::PoolFree(Pool::First, address); }

VORN_EXTERN_C VORNKRN_API void* VORN_CALL KernelBlockAlloc(uint32_t size) {
    return vornkrn::PoolAllocate(Pool::Second, size, false);
}

VORN_EXTERN_C VORNKRN_API void* VORN_CALL KernelBlockAllocClear(uint32_t size, int32_t clear) {
    return vornkrn::PoolAllocate(Pool::Second, size, clear != 0);
}

VORN_EXTERN_C VORNKRN_API void* VORN_CALL KernelBlockRealloc(void* address, uint32_t size) {
    return vornkrn::PoolReallocate(Pool::Second, address, size);
}

VORN_EXTERN_C VORNKRN_API void VORN_CALL KernelBlockFree(void* address) {
    vornkrn::PoolFree(Pool::Second, address);
}
