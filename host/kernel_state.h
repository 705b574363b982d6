// Counters shared by the pools and the file layer: live blocks and bytes per
// pool, the allocation count and the one-shot failure injections.
#pragma once

#include <cstdint>

namespace vornkrn {

enum class Pool : uint32_t { First = 0, Second = 1 };

// Counts an allocation attempt; false when the injection makes this one fail.
bool AdmitAllocation();
// Counts a file read or write; false when the injection makes this one fail.
bool AdmitRead();
bool AdmitWrite();

void NoteBlockAllocated(Pool pool, uint64_t bytes);
void NoteBlockFreed(Pool pool, uint64_t bytes);
void NoteBlockResized(Pool pool, uint64_t oldBytes, uint64_t newBytes);

uint32_t LiveBlocks(Pool pool);
uint64_t PeakBytes(Pool pool);
uint32_t AllocationCount();
uint32_t ReadCount();
uint32_t WriteCount();

void FailAllocationAt(uint32_t n);
void FailReadAt(uint32_t n);
void FailWriteAt(uint32_t n);
void ResetCounters();

}  // namespace vornkrn
