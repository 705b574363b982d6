/*
 * Writes output under a temporary name in the target's directory and renames it into place at the
 * end, so that the target changes in one step. OutputFile does the writing itself: Create() comes
 * first, then buffered writes, then Commit(), and the destructor removes whatever was not
 * committed. Writes at a position flush the buffer first, so both kinds share one order. The first
 * write error is kept in error_ and makes later writes fail. StagedName gives the same replacement
 * to a file that other code writes by name.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vornimg {

namespace {

constexpr size_t kBufferBytes = size_t{256} << 10;
// Names already taken (a file left by a program that was stopped) are
// passed over, a few at the most.
constexpr int kTemporaryNameTries = 16;

// Atomic, so that threads of one process draw different numbers; the process id in the name
// separates processes.
std::atomic<unsigned> temporaryCounter{0};

// Goes on after short writes and interrupted calls until all is written. The positioned form uses
// pwrite, which leaves the descriptor's own position where the next append needs it.
bool WriteAll(int descriptor, const uint8_t* data, size_t count, bool positioned, uint64_t offset) {
    while (count > 0) {
        const ssize_t put = positioned ? pwrite(descriptor, data, count, static_cast<off_t>(offset))
                                       : write(descriptor, data, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes counts as failure, since the loop might otherwise never end.
        if (put <= 0) {
            return false;
        }
        data += put;
        count -= static_cast<size_t>(put);
        offset += static_cast<uint64_t>(put);
    }
    return true;
}

// The file a path names, through any symbolic links: the temporary file
// goes beside it, so that the link stays a link.
std::string ResolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string CreateFailure(const std::string& path) { return "cannot create " + path + ": " + std::strerror(errno); }

}  // namespace

OutputFile::~OutputFile() { Abandon(); }

void OutputFile::Abandon() {
    // Standard output is never owned, so it is not closed here.
    if (ownsDescriptor_) {
        close(descriptor_);
        ownsDescriptor_ = false;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
    descriptor_ = -1;
}

std::string OutputFile::Create(const std::string& path) {
    buffer_.resize(kBufferBytes);
    if (path == "-") {
        path_ = "standard output";
        descriptor_ = STDOUT_FILENO;
        return {};
    }
    path_ = path;
    struct stat status {};
    const bool exists = stat(path.c_str(), &status) == 0;
    // A device or pipe cannot be replaced by renaming, so it is opened directly and seekable_
    // stays false.
    if (exists && !S_ISREG(status.st_mode)) {
        descriptor_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ownsDescriptor_ = descriptor_ >= 0;
        return ownsDescriptor_ ? std::string() : CreateFailure(path);
    }
    const std::string target = exists ? ResolvedPath(path) : path;
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        const std::string name = TemporaryNameBeside(target);
        // O_EXCL refuses a name that exists, so no other file is overwritten; that case alone
        // draws another name.
        descriptor_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor_ >= 0) {
            ownsDescriptor_ = true;
            seekable_ = true;
            temporary_ = name;
            path_ = target;
            // A replaced file keeps its permissions.
            if (exists) {
                fchmod(descriptor_, status.st_mode & 07777);
            }
            return {};
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return CreateFailure(path);
}

bool OutputFile::Flush() {
    if (filled_ == 0) {
        return error_ == 0;
    }
    const bool written = WriteAll(descriptor_, buffer_.data(), filled_, false, 0);
    // Emptied even after a failure: the bytes are dropped and error_ tells of the loss.
    filled_ = 0;
    if (!written && error_ == 0) {
        error_ = errno != 0 ? errno : EIO;
    }
    return error_ == 0;
}

bool OutputFile::Write(const void* data, size_t count) {
    if (error_ != 0) {
        return false;
    }
    if (filled_ + count > buffer_.size()) {
        if (!Flush()) {
            return false;
        }
        // Data as large as the buffer goes straight out. Flush() has already sent the earlier
        // bytes, so the order holds.
        if (count >= buffer_.size()) {
            if (!WriteAll(descriptor_, static_cast<const uint8_t*>(data), count, false, 0)) {
                error_ = errno != 0 ? errno : EIO;
                return false;
            }
            return true;
        }
    }
    std::memcpy(buffer_.data() + filled_, data, count);
    filled_ += count;
    return true;
}

bool OutputFile::WriteAt(uint64_t offset, const void* data, size_t count) {
    if (!seekable_ || !Flush()) {
        return false;
    }
    if (!WriteAll(descriptor_, static_cast<const uint8_t*>(data), count, true, offset)) {
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

bool OutputFile::Extend(uint64_t size) {
    struct stat status {};
    if (!seekable_ || !Flush() || fstat(descriptor_, &status) != 0) {
        return false;
    }
    // Only ever lengthens. The append position does not move, so a later Write() continues where
    // the last one ended.
    if (static_cast<uint64_t>(status.st_size) < size && ftruncate(descriptor_, static_cast<off_t>(size)) != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

std::string OutputFile::Commit() {
    if (!Flush()) {
        return Failure();
    }
    if (!ownsDescriptor_) {
        return {};
    }
    // Cleared before the close, so that Abandon() cannot close the descriptor again if this one
    // fails.
    ownsDescriptor_ = false;
    if (close(descriptor_) != 0) {
        error_ = errno;
        return Failure();
    }
    descriptor_ = -1;
    if (!temporary_.empty()) {
        // Done after the close, so its errors show while the old file is still in place. If the
        // rename fails, temporary_ stays set and the destructor removes the file.
        if (rename(temporary_.c_str(), path_.c_str()) != 0) {
            error_ = errno;
            return Failure();
        }
        temporary_.clear();
    }
    return {};
}

std::string TemporaryNameBeside(const std::string& path) {
    return path + ".vornimg-" + std::to_string(getpid()) + "-" + std::to_string(temporaryCounter.fetch_add(1));
}

StagedName::~StagedName() {
    // Equal names mean nothing was staged, the path is written directly, or Commit() is done; none
    // of these may be removed.
    if (staged_ != path_) {
        unlink(staged_.c_str());
    }
}

const std::string& StagedName::Stage(const std::string& path) {
    struct stat status {};
    const bool exists = stat(path.c_str(), &status) == 0;
    path_ = exists && S_ISREG(status.st_mode) ? ResolvedPath(path) : path;
    staged_ = path_;
    mode_ = exists ? static_cast<int>(status.st_mode & 07777) : -1;
    if (!exists || S_ISREG(status.st_mode)) {
        staged_ = TemporaryNameBeside(path_);
        while (access(staged_.c_str(), F_OK) == 0) {
            staged_ = TemporaryNameBeside(path_);
        }
    }
    return staged_;
}

std::string StagedName::Commit() {
    if (staged_ == path_) {
        return {};
    }
    if (mode_ >= 0) {
        // Set before the rename, so the file does not appear under its final name with other
        // permissions.
        chmod(staged_.c_str(), static_cast<mode_t>(mode_));
    }
    if (rename(staged_.c_str(), path_.c_str()) != 0) {
        return "cannot write " + path_ + ": " + std::strerror(errno);
    }
    staged_ = path_;
    return {};
}

std::string OutputFile::Failure() const {
    // error_ is still 0 when WriteAt() was refused on output that is not seekable; EIO then stands
    // in.
    return "cannot write " + path_ + ": " + std::strerror(error_ != 0 ? error_ : EIO);
}

}  // namespace vornimg
