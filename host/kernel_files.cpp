// Files and memory files behind one handle table. Handle numbers are never
// reused while the process runs (until the counter wraps), so a stale close
// cannot hit a file opened later.
#include "kernel_files.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kernel_memory.h"
#include "native_file.h"
#include "vornflt/kernel.h"

namespace vornkrn {
namespace {

// One below the largest 32-bit value: KernelFileSeek returns the position as an int32_t, and
// 0xFFFFFFFF would come back as -1.
constexpr uint64_t kLargestPosition = 0xFFFFFFFEU;
// Reads and writes return their byte count as an int32_t, so one call moves no more than that type
// can hold.
constexpr uint32_t kLargestTransfer = 0x7FFFFFFFU;
// Also where numbering restarts after the counter wraps. Id 0 is therefore never given out and can
// mean "no memory file".
constexpr int32_t kFirstHandle = 0x100;

// Bits of the open flags. Anything other than 0 under the access mask asks for writing.
enum : int32_t {
    kAccessMask = 0x3,
    kFlagCreate = 0x100,
    kFlagTruncate = 0x200,
    kFlagExclusive = 0x400
};

// The bytes behind a memory file. Length never exceeds capacity: capacity is the room in the
// block, length the part that reads can see.
struct MemoryFile {
    int32_t mode = 0;
    // In the read and write modes this is the caller's buffer, which must outlive the file. In the
    // growing mode it is a block of the second pool, owned here until it is closed.
    unsigned char* data = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    // A file registered without a handle takes the name it is first opened
    // by and keeps it until it is closed.
    std::string name;
};

struct Handle {
    // Serialises the calls on one disk file; memory files are served under
    // the table's exclusive hold, since several handles may share one.
    std::mutex lock;
    // Used when memoryFile is 0; otherwise the handle is a view of that memory file.
    NativeFile native;
    KernelMemFile memoryFile = 0;
    // Kept here for both kinds of file. It may lie beyond the end: reads in memory then give 0
    // bytes, and a write there fills the gap with zeros.
    uint64_t position = 0;
    bool writable = false;
};

// Opening and closing change the table and hold it exclusively; reads,
// writes and seeks on disk files hold it shared and lock only their handle,
// so that calls on different files neither wait for each other nor (to the
// thread sanitizer) look ordered.
struct FileTable {
    std::shared_mutex lock;
    // Handles and memory files draw ids from this one counter, so a number never names one of
    // each.
    int32_t nextId = kFirstHandle;
    std::map<int32_t, std::unique_ptr<Handle>> handles;
    std::map<int32_t, std::unique_ptr<MemoryFile>> memoryFiles;
};

FileTable& Table() {
    static FileTable table;
    return table;
}

// Memory files opened without a file handle, newest last. Kept per thread so
// that calls on different threads never open each other's buffers.
thread_local std::vector<KernelMemFile> tRegistered;

// Steps past ids still in use, which can happen only after a wrap. The caller must hold the table
// exclusively, since the counter changes.
int32_t NextId(FileTable& table) {
    for (;;) {
        const int32_t id = table.nextId;
        table.nextId = id == INT32_MAX ? kFirstHandle : id + 1;
        if (table.handles.count(id) == 0 && table.memoryFiles.count(id) == 0) {
            return id;
        }
    }
}

// The pointer is good only while the table lock is held, because a close erases the handle.
Handle* FindHandle(FileTable& table, KernelFile file) {
    const auto found = table.handles.find(file);
    return found == table.handles.end() ? nullptr : found->second.get();
}

MemoryFile* FindMemoryFile(FileTable& table, KernelMemFile id) {
    const auto found = table.memoryFiles.find(id);
    return found == table.memoryFiles.end() ? nullptr : found->second.get();
}

// Exactly these two spellings, so any other mix of case opens a file on disk. Two names let one
// thread have a source and a target in memory at once.
bool IsMemoryFileName(const char* name) {
    return std::strcmp(name, "DUMMY") == 0 || std::strcmp(name, "Dummy") == 0;
}

OpenMode DecodeOpenMode(int32_t flags, int32_t permission) {
    OpenMode mode;
    // A permission of 0 counts as "not stated" and leaves the file writable; otherwise the write
    // bit decides.
    mode.write = (flags & kAccessMask) != 0;
    mode.create = (flags & kFlagCreate) != 0;
    mode.truncate = (flags & kFlagTruncate) != 0;
    mode.exclusive = (flags & kFlagExclusive) != 0;
    mode.permitWrite = permission == 0 || (permission & kKernelPermitWrite) != 0;
    return mode;
}

// The registered memory file a name opens: the newest one not yet opened
// by any name, else the newest one that was opened by this name.
KernelMemFile ResolveRegistered(FileTable& table, const char* name) {
    // KernelMemFileClose can tidy only the list of the thread it runs on, so ids closed elsewhere
    // are dropped here. After that the lookups below cannot give null.
    std::erase_if(tRegistered, [&table](KernelMemFile id) { return FindMemoryFile(table, id) == nullptr; });
    // Say A is registered, then B. Opening "DUMMY" names B, the newest without a name; opening
    // "Dummy" then names A. A second "DUMMY" finds none unnamed, and the loop below returns B
    // again.
    for (auto it = tRegistered.rbegin(); it != tRegistered.rend(); ++it) {
        MemoryFile* memory = FindMemoryFile(table, *it);
        if (memory->name.empty()) {
            memory->name = name;
            return *it;
        }
    }
    for (auto it = tRegistered.rbegin(); it != tRegistered.rend(); ++it) {
        if (FindMemoryFile(table, *it)->name == name) {
            return *it;
        }
    }
    // Matches no memory file, so the caller's lookup gives null and the open fails.
    return 0;
}

// Adds one more view of a memory file. Each has its own position, while data and length are
// shared.
KernelFile AddMemoryHandle(FileTable& table, KernelMemFile memoryId, bool writable) {
    auto handle = std::make_unique<Handle>();
    handle->memoryFile = memoryId;
    handle->writable = writable;
    const int32_t id = NextId(table);
    table.handles.emplace(id, std::move(handle));
    return id;
}

// Of the open mode only write and truncate matter here; create and exclusive are ignored.
KernelFile OpenMemoryFileByName(FileTable& table, const char* name, const OpenMode& mode) {
    const KernelMemFile memoryId = ResolveRegistered(table, name);
    MemoryFile* memory = FindMemoryFile(table, memoryId);
    if (memory == nullptr) {
        return kKernelBadHandle;
    }
    const bool readOnly = memory->mode == kKernelMemFileRead;
    if (mode.truncate) {
        if (readOnly) {
            return kKernelBadHandle;
        }
        // Keeps the block and its capacity for the new content. The old bytes are still in it,
        // which is one reason for ZeroGap.
        memory->length = 0;
    }
    // Opening a read-only file for writing succeeds, but the handle is not writable and
    // KernelFileWrite refuses it.
    return AddMemoryHandle(table, memoryId, mode.write && !readOnly);
}

KernelFile OpenDiskFile(FileTable& table, const char* name, const OpenMode& mode) {
    auto handle = std::make_unique<Handle>();
    // The handle enters the table only once the file is open, so a failure uses up no id.
    if (!handle->native.Open(name, mode)) {
        return kKernelBadHandle;
    }
    handle->writable = mode.write;
    const int32_t id = NextId(table);
    table.handles.emplace(id, std::move(handle));
    return id;
}

// Makes room for `end` bytes in a growing memory file; false when the pool
// refuses, leaving the old block in place.
bool GrowMemoryFile(MemoryFile& memory, uint64_t end) {
    if (end <= memory.capacity) {
        return true;
    }
    // The two fixed modes cannot outgrow the caller's buffer.
    if (memory.mode != kKernelMemFileGrow || end > kLargestPosition) {
        return false;
    }
    // At least doubles, so that many small writes do not each move the block: from 100 bytes, an
    // end of 101 gives 200 and an end of 500 gives 500.
    const uint64_t wanted = std::min<uint64_t>(std::max<uint64_t>(end, uint64_t{memory.capacity} * 2), kLargestPosition);
    void* block = PoolReallocate(Pool::Second, memory.data, static_cast<uint32_t>(wanted));
    if (block == nullptr) {
        return false;
    }
    // The block may have moved, so no pointer into the old data may be kept across a call.
    memory.data = static_cast<unsigned char*>(block);
    memory.capacity = static_cast<uint32_t>(wanted);
    return true;
}

// Bytes from the current end up to `position` read as zeros, as in a file.
void ZeroGap(MemoryFile& memory, uint64_t position) {
    // Needs capacity up to position, so GrowMemoryFile has to come first. Without the fill, bytes
    // from before a truncation would show up again.
    if (position > memory.length) {
        std::memset(memory.data + memory.length, 0, static_cast<size_t>(position - memory.length));
    }
}

// Reads what is left: at position 8 of 10, a request for 5 bytes gives 2, and the next one gives
// 0.
int32_t ReadMemory(const MemoryFile& memory, Handle& handle, void* buffer, uint32_t count) {
    if (handle.position >= memory.length) {
        return 0;
    }
    const uint32_t done = static_cast<uint32_t>(std::min<uint64_t>(count, memory.length - handle.position));
    std::memcpy(buffer, memory.data + handle.position, done);
    handle.position += done;
    return static_cast<int32_t>(done);
}

// Sets the length to the handle's position, shorter or longer, and leaves the position where it
// is. In a fixed buffer, a position beyond the capacity fails.
int32_t TruncateMemory(MemoryFile& memory, const Handle& handle) {
    if (!GrowMemoryFile(memory, handle.position)) {
        return kKernelBadHandle;
    }
    ZeroGap(memory, handle.position);
    memory.length = static_cast<uint32_t>(handle.position);
    return 0;
}

int32_t WriteMemory(MemoryFile& memory, Handle& handle, const void* buffer, uint32_t count) {
    const uint64_t end = std::min<uint64_t>(handle.position + count, kLargestPosition);
    // A growing file that gets no memory fails with nothing written. A fixed buffer goes on and
    // takes as much as fits.
    if (!GrowMemoryFile(memory, end) && memory.mode == kKernelMemFileGrow) {
        return kKernelBadHandle;
    }
    // Also keeps the subtraction below from going negative when the position is past a fixed
    // buffer.
    if (handle.position >= memory.capacity) {
        return 0;
    }
    // A short write in a fixed buffer: capacity 10, position 8 and count 5 give an end of 13, cut
    // to 10, so 2 bytes are written.
    const uint32_t done = static_cast<uint32_t>(std::min<uint64_t>(end, memory.capacity) - handle.position);
    ZeroGap(memory, handle.position);
    std::memcpy(memory.data + handle.position, buffer, done);
    handle.position += done;
    // Overwriting bytes in the middle does not shorten the file.
    memory.length = std::max(memory.length, static_cast<uint32_t>(handle.position));
    return static_cast<int32_t>(done);
}

int32_t ReadDisk(Handle& handle, void* buffer, uint32_t count) {
    const int64_t done = handle.native.ReadAt(handle.position, buffer, count);
    // On an error the position stays put, so the caller can try again from the same place.
    if (done < 0) {
        return kKernelBadHandle;
    }
    handle.position += static_cast<uint64_t>(done);
    return static_cast<int32_t>(done);
}

int32_t WriteDisk(Handle& handle, const void* buffer, uint32_t count) {
    // A write of no bytes cuts or extends the file to the current position, matching
    // TruncateMemory.
    if (count == 0) {
        return handle.native.Truncate(handle.position) ? 0 : kKernelBadHandle;
    }
    const int64_t done = handle.native.WriteAt(handle.position, buffer, count);
    if (done < 0) {
        return kKernelBadHandle;
    }
    handle.position += static_cast<uint64_t>(done);
    return static_cast<int32_t>(done);
}

bool EndOf(FileTable& table, Handle& handle, uint64_t& end) {
    if (handle.memoryFile == 0) {
        return handle.native.Size(end);
    }
    // The lookup cannot fail for a live handle, because closing a memory file erases its handles
    // under the same exclusive hold.
    end = FindMemoryFile(table, handle.memoryFile)->length;
    return true;
}

// The id must not be 0, since that would match every disk handle.
void CloseHandlesOf(FileTable& table, KernelMemFile memoryId) {
    std::erase_if(table.handles, [memoryId](const auto& entry) { return entry.second->memoryFile == memoryId; });
}

bool ValidMemoryMode(int32_t mode, const void* buffer, uint32_t size) {
    switch (mode) {
        case kKernelMemFileRead:
        case kKernelMemFileWrite:
            // A null buffer is fine only for an empty file in the fixed modes. A growing file may
            // be given a size without a buffer and then starts empty.
            return buffer != nullptr || size == 0;
        case kKernelMemFileGrow:
            return true;
        default:
            return false;
    }
}

// A growing file starts as a copy of the caller's bytes when it is given some.
bool FillMemoryFile(MemoryFile& memory, void* buffer, uint32_t size) {
    // The fixed modes use the caller's buffer directly. A file to read begins full, a file to
    // write begins empty with the whole buffer as room.
    if (memory.mode != kKernelMemFileGrow) {
        memory.data = static_cast<unsigned char*>(buffer);
        memory.capacity = size;
        memory.length = memory.mode == kKernelMemFileRead ? size : 0;
        return true;
    }
    if (buffer == nullptr || size == 0) {
        return true;
    }
    if (!GrowMemoryFile(memory, size)) {
        return false;
    }
    std::memcpy(memory.data, buffer, size);
    memory.length = size;
    return true;
}

using ExclusiveHold = std::lock_guard<std::shared_mutex>;
using SharedHold = std::shared_lock<std::shared_mutex>;

// Runs operation(table, handle) on the open handle `file`, or answers
// kKernelBadHandle when there is none.
template <typename Operation>
int32_t OnHandle(KernelFile file, Operation operation) {
    FileTable& table = Table();
    {
        // First try under the shared hold, which is enough for disk files. It also keeps
        // KernelFileClose from destroying the handle while the operation runs.
        SharedHold shared(table.lock);
        Handle* handle = FindHandle(table, file);
        if (handle == nullptr) {
            return kKernelBadHandle;
        }
        if (handle->memoryFile == 0) {
            std::lock_guard<std::mutex> own(handle->lock);
            return operation(table, *handle);
        }
    }
    // A shared hold cannot be raised to an exclusive one, so it was let go at the end of the
    // block. Another thread may have closed the handle in between, hence the second lookup.
    ExclusiveHold exclusive(table.lock);
    Handle* handle = FindHandle(table, file);
    return handle == nullptr ? kKernelBadHandle : operation(table, *handle);
}

}  // namespace

// A memory file opened together with a handle counts twice, once in each table, until
// KernelMemFileClose removes both.
uint32_t OpenHandleCount() {
    FileTable& table = Table();
    SharedHold guard(table.lock);
    return static_cast<uint32_t>(table.handles.size() + table.memoryFiles.size());
}

}  // namespace vornkrn

using namespace vornkrn;

VORN_EXTERN_C VORNKRN_API KernelFile VORN_CALL KernelFileOpen(const char* name, int32_t flags, int32_t permission) {
    if (name == nullptr || name[0] == '\0') {
        return kKernelBadHandle;
    }
    // Decoded before the lock is taken, since it needs nothing from the table.
    const OpenMode mode = DecodeOpenMode(flags, permission);
    FileTable& table = Table();
    ExclusiveHold guard(table.lock);
    if (IsMemoryFileName(name)) {
        return OpenMemoryFileByName(table, name, mode);
    }
    return OpenDiskFile(table, name, mode);
}

// An unknown number is ignored. Closing a handle on a memory file leaves the file and its bytes in
// place, to be ended by KernelMemFileClose.
VORN_EXTERN_C VORNKRN_API void VORN_CALL KernelFileClose(KernelFile file) {
    FileTable& table = Table();
    ExclusiveHold guard(table.lock);
    table.handles.erase(file);
}

VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelFileRead(KernelFile file, void* buffer, uint32_t count) {
    return OnHandle(file, [buffer, count](FileTable& table, Handle& handle) -> int32_t {
        // The arguments are checked first, so AdmitRead is not asked about a call that fails
        // anyway.
        if ((buffer == nullptr && count != 0) || !AdmitRead()) {
            return kKernelBadHandle;
        }
        // A larger request is cut and not refused; the caller sees a short count.
        const uint32_t wanted = std::min(count, kLargestTransfer);
        if (wanted == 0) {
            return 0;
        }
        if (handle.memoryFile != 0) {
            return ReadMemory(*FindMemoryFile(table, handle.memoryFile), handle, buffer, wanted);
        }
        return ReadDisk(handle, buffer, wanted);
    });
}

VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelFileWrite(KernelFile file, const void* buffer, uint32_t count) {
    return OnHandle(file, [buffer, count](FileTable& table, Handle& handle) -> int32_t {
        // A handle opened for reading is refused here for disk and memory files alike.
        if (!handle.writable || (buffer == nullptr && count != 0) || !AdmitWrite()) {
            return kKernelBadHandle;
        }
        const uint32_t wanted = std::min(count, kLargestTransfer);
        if (handle.memoryFile == 0) {
            return WriteDisk(handle, buffer, wanted);
        }
        MemoryFile& memory = *FindMemoryFile(table, handle.memoryFile);
        // A count of zero sets the length to the position, so it must not be dropped as an empty
        // write.
        return wanted == 0 ? TruncateMemory(memory, handle) : WriteMemory(memory, handle, buffer, wanted);
    });
}

VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelFileSeek(KernelFile file, int32_t offset, int32_t origin) {
    return OnHandle(file, [offset, origin](FileTable& table, Handle& handle) -> int32_t {
        uint64_t base = 0;
        switch (origin) {
            case kKernelSeekSet:
                break;
            case kKernelSeekCurrent:
                base = handle.position;
                break;
            case kKernelSeekEnd:
                if (!EndOf(table, handle, base)) {
                    return kKernelBadHandle;
                }
                break;
            default:
                return kKernelBadHandle;
        }
        // Computed in signed 64 bits so that both ends can be checked: from an end of 100, an
        // offset of -30 gives 70, while -101 is refused and the position stays.
        const int64_t target = static_cast<int64_t>(base) + offset;
        if (target < 0 || static_cast<uint64_t>(target) > kLargestPosition) {
            return kKernelBadHandle;
        }
        handle.position = static_cast<uint64_t>(target);
        // Positions from 2^31 up come back as negative numbers; the caller has to read the result
        // as unsigned.
        return static_cast<int32_t>(static_cast<uint32_t>(target));
    });
}

VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelMemFileOpen(KernelMemFile* memoryHandle, KernelFile* fileHandle,
                                                              int32_t mode, void* buffer, uint32_t size) {
    if (memoryHandle == nullptr) {
        return kKernelFail;
    }
    *memoryHandle = 0;
    // Both results are set to "nothing" before any check, so they hold no stale ids after a
    // failure.
    if (fileHandle != nullptr) {
        *fileHandle = kKernelBadHandle;
    }
    if (!ValidMemoryMode(mode, buffer, size)) {
        return kKernelFail;
    }
    auto memory = std::make_unique<MemoryFile>();
    memory->mode = mode;
    FileTable& table = Table();
    ExclusiveHold guard(table.lock);
    // Filled before an id is taken, so a failure leaves the table unchanged.
    if (!FillMemoryFile(*memory, buffer, size)) {
        return kKernelFail;
    }
    const KernelMemFile id = NextId(table);
    table.memoryFiles.emplace(id, std::move(memory));
    // With a handle the file is reached through it alone. Without one it joins this thread's list
    // and is opened by name through KernelFileOpen.
    if (fileHandle != nullptr) {
        *fileHandle = AddMemoryHandle(table, id, mode != kKernelMemFileRead);
    } else {
        tRegistered.push_back(id);
    }
    *memoryHandle = id;
    return kKernelOk;
}

VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelMemFileClose(KernelMemFile memoryHandle, void** block,
                                                               uint32_t* size) {
    if (block != nullptr) {
        *block = nullptr;
    }
    if (size != nullptr) {
        *size = 0;
    }
    FileTable& table = Table();
    ExclusiveHold guard(table.lock);
    const auto found = table.memoryFiles.find(memoryHandle);
    if (found == table.memoryFiles.end()) {
        return kKernelBadHandle;
    }
    // Taken out of the map before the entry is erased, so that length and data can still be handed
    // over below.
    std::unique_ptr<MemoryFile> memory = std::move(found->second);
    table.memoryFiles.erase(found);
    // Handles still open on the file go with it, and a later KernelFileClose on one of them finds
    // nothing to do.
    CloseHandlesOf(table, memoryHandle);
    std::erase(tRegistered, memoryHandle);
    if (size != nullptr) {
        *size = memory->length;
    }
    // A caller who asks for the block of a growing file takes it over and must free it, as it is
    // not freed here. In the fixed modes the answer is the caller's own buffer.
    if (block != nullptr) {
        *block = memory->data;
    } else if (memory->mode == kKernelMemFileGrow) {
        PoolFree(Pool::Second, memory->data);
    }
    return kKernelOk;
}
