/*
 * Reads a file through a sliding window: buffer_ holds filled_ bytes from file position
 * bufferStart_ on, and at_ marks the next one to hand out. Read, Borrow and Peek take from the
 * window and call Fill when it runs short, while a long Read goes around it through ReadDirect.
 * Open has to come first, as it finds out whether the file is regular, which decides between
 * positioned reads and reads in order. TakeIntoMemory lets the window grow to hold the rest of a
 * pipe.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vornimg {

namespace {

// Large enough that a sequential read costs few system calls, small enough
// to stay in the processor's cache.
constexpr size_t kBufferBytes = size_t{256} << 10;

// A read of a pipe or file, repeated after a signal; -1 with errno set on
// an error.
ssize_t ReadSome(int descriptor, uint8_t* destination, size_t count, bool positioned, uint64_t offset) {
    for (;;) {
        // A positioned read leaves the descriptor's own offset alone, so ReadAt does not disturb
        // reading in order. Fewer bytes than asked for may come back; the callers loop for the
        // rest.
        const ssize_t got = positioned ? pread(descriptor, destination, count, static_cast<off_t>(offset))
                                       : read(descriptor, destination, count);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

}  // namespace

InputFile::~InputFile() {
    // Standard input is not owned and stays open; after a failed open there is nothing to close.
    if (ownsDescriptor_) {
        close(descriptor_);
    }
}

std::string InputFile::Open(const std::string& path) {
    if (path == "-") {
        descriptor_ = STDIN_FILENO;
        name_ = "standard input";
    } else {
        descriptor_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        name_ = path;
        if (descriptor_ < 0) {
            return "cannot read " + path + ": " + std::strerror(errno);
        }
        ownsDescriptor_ = true;
    }
    struct stat status {};
    // Standard input redirected from a regular file passes this test too, and can then seek.
    if (fstat(descriptor_, &status) == 0 && S_ISREG(status.st_mode)) {
        regular_ = true;
        size_ = static_cast<uint64_t>(status.st_size);
    }
    buffer_.resize(kBufferBytes);
    return {};
}

// Reads more behind the bytes held; once the buffer is full, the bytes
// already read make room first. Until then the file's first bytes stay, so
// that even a pipe can go back to its start after a look at them.
bool InputFile::Fill() {
    if (ended_ || inMemory_) {
        return false;
    }
    // A full buffer must have read bytes to drop, or the read below would ask for 0 bytes and take
    // the answer for the end. With 256 KiB held and at_ at 200 KiB, 56 KiB move to the front and
    // 200 KiB become free.
    if (filled_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + at_, filled_ - at_);
        bufferStart_ += at_;
        filled_ -= at_;
        at_ = 0;
    }
    const ssize_t got = ReadSome(descriptor_, buffer_.data() + filled_, buffer_.size() - filled_, regular_,
                                 bufferStart_ + filled_);
    if (got <= 0) {
        error_ = got < 0 ? errno : 0;
        ended_ = true;
        return false;
    }
    filled_ += static_cast<size_t>(got);
    return true;
}

// A long read bypasses the buffer, which is empty then.
bool InputFile::ReadDirect(uint8_t* destination, size_t count) {
    // Every byte held has been handed out, so the end of the window is the reading position, and
    // the emptied window restarts there.
    bufferStart_ += filled_;
    at_ = filled_ = 0;
    while (count > 0) {
        const ssize_t got = ReadSome(descriptor_, destination, count, regular_, bufferStart_);
        if (got <= 0) {
            error_ = got < 0 ? errno : 0;
            ended_ = true;
            return false;
        }
        destination += got;
        count -= static_cast<size_t>(got);
        bufferStart_ += static_cast<uint64_t>(got);
    }
    return true;
}

bool InputFile::Read(void* destination, size_t count) {
    auto* out = static_cast<uint8_t*>(destination);
    for (;;) {
        const size_t take = std::min(count, filled_ - at_);
        std::memcpy(out, buffer_.data() + at_, take);
        at_ += take;
        out += take;
        count -= take;
        if (count == 0) {
            return true;
        }
        // With 100 KiB held, a read of 600 KiB copies those and gets the other 500 KiB directly.
        // Content in memory must not go that way, because ReadDirect empties the buffer.
        if (count >= buffer_.size() && !inMemory_) {
            return ReadDirect(out, count);
        }
        if (!Fill()) {
            return false;
        }
    }
}

const uint8_t* InputFile::Borrow(size_t count) {
    // Bytes not yet held can be borrowed up to half the buffer, 128 KiB at its first size. A null
    // leaves the reading position unchanged, so the caller can still Read them.
    if (count > buffer_.size() / 2 && filled_ - at_ < count) {
        return nullptr;
    }
    while (filled_ - at_ < count) {
        // Room behind the unread bytes for the rest of the count.
        if (buffer_.size() - at_ < count) {
            std::memmove(buffer_.data(), buffer_.data() + at_, filled_ - at_);
            bufferStart_ += at_;
            filled_ -= at_;
            at_ = 0;
        }
        if (!Fill()) {
            return nullptr;
        }
    }
    const uint8_t* bytes = buffer_.data() + at_;
    at_ += count;
    return bytes;
}

int InputFile::Peek() {
    if (at_ == filled_ && !Fill()) {
        return -1;
    }
    // A byte comes back as 0 to 255, which keeps it apart from the -1 for the end.
    return buffer_[at_];
}

int InputFile::Get() {
    const int next = Peek();
    at_ += next >= 0 ? 1 : 0;
    return next;
}

bool InputFile::SeekTo(uint64_t offset) {
    // A target inside the window costs no read and works backwards in a pipe too. The position
    // just behind the last byte held counts as inside.
    if (offset >= bufferStart_ && offset - bufferStart_ <= filled_) {
        at_ = static_cast<size_t>(offset - bufferStart_);
        return true;
    }
    if (inMemory_ || (!regular_ && offset < Position())) {
        return false;
    }
    // Nothing is read here, so a target past the end shows only at the next read. Clearing ended_
    // lets Fill try again.
    if (regular_) {
        bufferStart_ = offset;
        at_ = filled_ = 0;
        ended_ = false;
        return true;
    }
    while (offset - bufferStart_ > filled_) {
        // Marking all held bytes as read lets Fill drop them once the buffer is full.
        at_ = filled_;
        if (!Fill()) {
            return false;
        }
    }
    at_ = static_cast<size_t>(offset - bufferStart_);
    return true;
}

bool InputFile::ReadAt(uint64_t offset, void* destination, size_t count) {
    // The room left is compared with count by subtraction, as a sum of offset and count could
    // overflow.
    if (offset >= bufferStart_ && offset - bufferStart_ <= filled_ && filled_ - (offset - bufferStart_) >= count) {
        std::memcpy(destination, buffer_.data() + (offset - bufferStart_), count);
        return true;
    }
    if (!regular_) {
        return false;
    }
    auto* out = static_cast<uint8_t*>(destination);
    while (count > 0) {
        const ssize_t got = ReadSome(descriptor_, out, count, true, offset);
        if (got <= 0) {
            error_ = got < 0 ? errno : 0;
            return false;
        }
        out += got;
        count -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

bool InputFile::TakeIntoMemory() {
    if (regular_ || inMemory_) {
        return true;
    }
    while (!ended_) {
        // Without free room the read would return 0 and pass for the end of the pipe. A pipe of
        // 600 KiB read from its start takes the buffer from 256 to 512 to 1024 KiB.
        if (filled_ == buffer_.size()) {
            buffer_.resize(buffer_.size() * 2);
        }
        const ssize_t got = ReadSome(descriptor_, buffer_.data() + filled_, buffer_.size() - filled_, false, 0);
        if (got < 0) {
            error_ = errno;
            return false;
        }
        ended_ = got == 0;
        filled_ += static_cast<size_t>(got);
    }
    inMemory_ = true;
    return error_ == 0;
}

bool InputFile::KnownSize(uint64_t* size) const {
    if (regular_) {
        *size = size_;
        return true;
    }
    // Bytes dropped before the window count as well, so this is the size from the start of the
    // pipe.
    if (inMemory_) {
        *size = bufferStart_ + filled_;
        return true;
    }
    return false;
}

// The text is empty when error_ is 0, which is what a read that meets the end of the file sets.
std::string InputFile::Failure() const { return error_ != 0 ? std::strerror(error_) : std::string(); }

}  // namespace vornimg
