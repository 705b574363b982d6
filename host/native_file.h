// A thin layer over the platform's files with 64-bit positions: the handle
// table keeps the position and every call names it, so a file's reads,
// writes and truncations never depend on a stream's hidden state.
#pragma once

#include <cstdint>

namespace vornkrn {

struct OpenMode {
    bool write = false;
    bool create = false;
    bool truncate = false;
    bool exclusive = false;
    bool permitWrite = true;
};

class NativeFile {
public:
    NativeFile() = default;
    ~NativeFile();
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;

    bool Open(const char* name, const OpenMode& mode);
    void Close();
    // Bytes transferred, or -1 on an error before any byte moved.
    int64_t ReadAt(uint64_t position, void* buffer, uint32_t count);
    int64_t WriteAt(uint64_t position, const void* buffer, uint32_t count);
    bool Size(uint64_t& size);
    bool Truncate(uint64_t length);

private:
#if defined(_WIN32)
    void* stream_ = nullptr;
#else
    int descriptor_ = -1;
#endif
};

}  // namespace vornkrn
