// A picture file being read: in order through a buffer of its own, or at
// any position where the file allows it. A regular file seeks; a pipe is
// read in order only (a skip forward reads and drops the bytes between),
// unless its whole content was taken into memory first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vornimg {

class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens the file ("-" is standard input); an empty string, or why not.
    std::string Open(const std::string& path);

    // The next count bytes, in order; false at the end of the file or on a
    // read error (Failure() tells which).
    bool Read(void* destination, size_t count);
    // The next count bytes in place, in the buffer, valid until the next
    // call; null at the end of the file, or for more than the buffer holds
    // (Read takes those).
    const uint8_t* Borrow(size_t count);
    // The next byte, or -1 at the end; Peek leaves it to be read again.
    int Get();
    int Peek();
    // Moves the reading position: anywhere in a regular file or in memory,
    // only forward in a pipe.
    bool SeekTo(uint64_t offset);
    uint64_t Position() const { return bufferStart_ + at_; }

    // count bytes at offset, leaving the reading position alone: a regular
    // file or content taken into memory (RandomAccess()).
    bool ReadAt(uint64_t offset, void* destination, size_t count);
    bool RandomAccess() const { return regular_ || inMemory_; }
    // Takes the rest of a pipe into memory, so that it can be read anywhere.
    bool TakeIntoMemory();

    // The size of a regular file or of content in memory; false otherwise.
    bool KnownSize(uint64_t* size) const;

    // What went wrong with the last read: the system's reason, or that the
    // file ends early.
    std::string Failure() const;
    // The name for messages: the path, or "standard input".
    const std::string& name() const { return name_; }

private:
    bool Fill();
    bool ReadDirect(uint8_t* destination, size_t count);

    int descriptor_ = -1;
    bool ownsDescriptor_ = false;
    bool regular_ = false;
    bool inMemory_ = false;
    uint64_t size_ = 0;
    std::string name_;
    // Bytes from file position bufferStart_; at_ is the next one to read.
    std::vector<uint8_t> buffer_;
    uint64_t bufferStart_ = 0;
    size_t at_ = 0;
    size_t filled_ = 0;
    int error_ = 0;
    bool ended_ = false;
};

}  // namespace vornimg
