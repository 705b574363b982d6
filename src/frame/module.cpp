#include "frame/module.h"

#include <cstring>

#include "frame/colour_bridge.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <thread>
#endif

namespace vorn {

namespace {

ModuleState moduleState{};

}  // namespace

ModuleState& Module() { return moduleState; }

void AttachModule(void* moduleHandle) {
    ++moduleState.attachCount;
    moduleState.moduleHandle = moduleHandle;
}

void DetachModule() {
    if (--moduleState.attachCount == 0) {
        ReleaseColourLibrary();
    }
}

#if defined(_WIN32)

uint32_t GetOwnModulePath(char* path, uint32_t capacity) {
    const DWORD length = GetModuleFileNameA(static_cast<HMODULE>(moduleState.moduleHandle), path, capacity);
    // A full buffer means the name was cut short.
    return length < capacity ? length : 0;
}

LibraryHandle LoadLibraryFile(const char* path) { return reinterpret_cast<LibraryHandle>(LoadLibraryA(path)); }

void* FindLibraryEntry(LibraryHandle library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

void UnloadLibraryFile(LibraryHandle library) { FreeLibrary(reinterpret_cast<HMODULE>(library)); }

void YieldTimeSlice() { Sleep(0); }

#else

namespace {

// The program's own file, for when the filter's code is linked into it and
// the loader only knows the name it was started by.
uint32_t GetProgramPath(char* path, uint32_t capacity) {
    const ssize_t length = readlink("/proc/self/exe", path, capacity);
    if (length <= 0 || static_cast<size_t>(length) >= capacity) {
        return 0;
    }
    path[length] = '\0';
    return static_cast<uint32_t>(length);
}

}  // namespace

uint32_t GetOwnModulePath(char* path, uint32_t capacity) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&GetOwnModulePath), &info) == 0 || info.dli_fname == nullptr) {
        return 0;
    }
    if (std::strchr(info.dli_fname, '/') == nullptr) {
        return GetProgramPath(path, capacity);
    }
    const size_t length = std::strlen(info.dli_fname);
    if (length >= capacity) {
        return 0;
    }
    std::memcpy(path, info.dli_fname, length + 1);
    return static_cast<uint32_t>(length);
}

LibraryHandle LoadLibraryFile(const char* path) {
    return reinterpret_cast<LibraryHandle>(dlopen(path, RTLD_NOW | RTLD_LOCAL));
}

void* FindLibraryEntry(LibraryHandle library, const char* name) {
    return dlsym(reinterpret_cast<void*>(library), name);
}

void UnloadLibraryFile(LibraryHandle library) { dlclose(reinterpret_cast<void*>(library)); }

void YieldTimeSlice() { std::this_thread::yield(); }

#endif

}  // namespace vorn

#if defined(_WIN32)

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        vorn::AttachModule(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        vorn::DetachModule();
    }
    return TRUE;
}

#else

namespace {

// The loader's attach and detach: the filter's own shared object, or the
// program it is linked into, is loaded and unloaded once.
__attribute__((constructor)) void OnModuleLoad() { vorn::AttachModule(nullptr); }
__attribute__((destructor)) void OnModuleUnload() { vorn::DetachModule(); }

}  // namespace

#endif
