/*
 * Implements positioned file access twice: over a stdio stream on Windows and over a POSIX
 * descriptor elsewhere. Open drops whatever the object held before, and the other operations need
 * a successful Open first, since they use the handle unchecked. Reads and writes take their
 * position from the caller, so no call relies on where the previous one stopped.
 */
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
// Has to precede the system headers, which fix the width of off_t when first included; with a
// 32-bit off_t the casts below would cut positions past 2 GiB.
#define _FILE_OFFSET_BITS 64
#endif

#include "native_file.h"

#include <cerrno>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vornkrn {

NativeFile::~NativeFile() { Close(); }

#if defined(_WIN32)

namespace {

FILE* StreamOf(void* stream) { return static_cast<FILE*>(stream); }

bool Exists(const char* name) {
    FILE* probe = std::fopen(name, "rb");
    if (probe == nullptr) {
        return false;
    }
    std::fclose(probe);
    return true;
}

}  // namespace

bool NativeFile::Open(const char* name, const OpenMode& mode) {
    Close();
    const bool exists = Exists(name);
    if ((mode.exclusive && exists) || (!exists && !mode.create)) {
        return false;
    }
    // Only r+b keeps existing contents while allowing writes; w+b creates a missing file or
    // empties an existing one.
    const char* how = !mode.write ? "rb" : (exists && !mode.truncate ? "r+b" : "w+b");
    stream_ = std::fopen(name, how);
    return stream_ != nullptr;
}

void NativeFile::Close() {
    if (stream_ != nullptr) {
        std::fclose(StreamOf(stream_));
        stream_ = nullptr;
    }
}

int64_t NativeFile::ReadAt(uint64_t position, void* buffer, uint32_t count) {
    FILE* stream = StreamOf(stream_);
    // Seeking on each call also meets the stdio rule that a stream must be repositioned between
    // reading and writing.
    if (_fseeki64(stream, static_cast<int64_t>(position), SEEK_SET) != 0) {
        return -1;
    }
    const size_t done = std::fread(buffer, 1, count, stream);
    if (done == 0 && std::ferror(stream) != 0) {
        std::clearerr(stream);
        return -1;
    }
    // Clears the end-of-file mark left by a short read, so that it does not carry over to later
    // calls.
    std::clearerr(stream);
    return static_cast<int64_t>(done);
}

int64_t NativeFile::WriteAt(uint64_t position, const void* buffer, uint32_t count) {
    FILE* stream = StreamOf(stream_);
    if (_fseeki64(stream, static_cast<int64_t>(position), SEEK_SET) != 0) {
        return -1;
    }
    const size_t done = std::fwrite(buffer, 1, count, stream);
    // Flushing here brings a failure of the buffered write into this call's result.
    if (std::fflush(stream) != 0 || done == 0) {
        std::clearerr(stream);
        return -1;
    }
    return static_cast<int64_t>(done);
}

bool NativeFile::Size(uint64_t& size) {
    FILE* stream = StreamOf(stream_);
    // This moves the stream position, which does no harm because ReadAt and WriteAt seek first.
    if (_fseeki64(stream, 0, SEEK_END) != 0) {
        return false;
    }
    const int64_t end = _ftelli64(stream);
    if (end < 0) {
        return false;
    }
    size = static_cast<uint64_t>(end);
    return true;
}

bool NativeFile::Truncate(uint64_t length) {
    FILE* stream = StreamOf(stream_);
    // The length is changed beneath the stream's buffer, so pending bytes must go out first.
    if (std::fflush(stream) != 0) {
        return false;
    }
    return _chsize_s(_fileno(stream), static_cast<int64_t>(length)) == 0;
}

#else

bool NativeFile::Open(const char* name, const OpenMode& mode) {
    Close();
    int flags = (mode.write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (mode.create) {
        flags |= O_CREAT;
    }
    if (mode.truncate) {
        flags |= O_TRUNC;
    }
    if (mode.exclusive) {
        flags |= O_EXCL;
    }
    // Matters only when the file is created, and the umask still applies; a new 0444 file stays
    // writable through this descriptor.
    const mode_t permission = mode.permitWrite ? 0666 : 0444;
    do {
        descriptor_ = ::open(name, flags, permission);
    } while (descriptor_ < 0 && errno == EINTR);
    return descriptor_ >= 0;
}

void NativeFile::Close() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        // Makes a second Close do nothing; the system may already have given the old number to
        // another file.
        descriptor_ = -1;
    }
}

int64_t NativeFile::ReadAt(uint64_t position, void* buffer, uint32_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    // One pread may return less than asked: for 100 bytes at 0, a first result of 60 leads to a
    // request for 40 at 60. End of file ends the loop with the shorter count.
    while (done < count) {
        const ssize_t got = ::pread(descriptor_, bytes + done, count - done, static_cast<off_t>(position + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // Bytes already read are reported rather than lost, so -1 means that nothing was
            // transferred.
            return done == 0 ? -1 : static_cast<int64_t>(done);
        }
        if (got == 0) {
            break;
        }
        done += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(done);
}

int64_t NativeFile::WriteAt(uint64_t position, const void* buffer, uint32_t count) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    uint64_t done = 0;
    while (done < count) {
        const ssize_t put = ::pwrite(descriptor_, bytes + done, count - done, static_cast<off_t>(position + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // Zero progress counts as a failure too, otherwise the loop could spin forever.
        if (put <= 0) {
            return done == 0 ? -1 : static_cast<int64_t>(done);
        }
        done += static_cast<uint64_t>(put);
    }
    return static_cast<int64_t>(done);
}

bool NativeFile::Size(uint64_t& size) {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) {
        return false;
    }
    size = static_cast<uint64_t>(status.st_size);
    return true;
}

bool NativeFile::Truncate(uint64_t length) {
    int result = 0;
    do {
        result = ::ftruncate(descriptor_, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

#endif

}  // namespace vornkrn
