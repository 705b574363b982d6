// Module-wide state and the few platform services the module needs: its own
// file name, loading a library beside it, and yielding the processor.
#pragma once

#include <atomic>
#include <cstdint>

#include "vornflt/colour_library.h"

namespace vorn {

// A library handle; 32 or less means none.
using LibraryHandle = uintptr_t;
inline constexpr LibraryHandle kHighestFailedLibrary = 32;

struct ModuleState {
    void* moduleHandle;
    int32_t attachCount;
    // A spin interlock: the holder is whoever raised it from 0 to 1.
    std::atomic<int32_t> libraryLock;
    LibraryHandle libraryHandle;
    ClrInitEntry initEntry;
    ClrFreeEntry freeEntry;
    ClrConvertEntry convertEntry;
};

ModuleState& Module();

// Process attach and detach, as the loader reports them.
void AttachModule(void* moduleHandle);
void DetachModule();

// The path of the file that holds the filter's code, with its terminating
// zero; its length, or 0 when it is unknown or does not fit.
uint32_t GetOwnModulePath(char* path, uint32_t capacity);
LibraryHandle LoadLibraryFile(const char* path);
void* FindLibraryEntry(LibraryHandle library, const char* name);
void UnloadLibraryFile(LibraryHandle library);
void YieldTimeSlice();

}  // namespace vorn
