// A picture file being written. A new or replaced regular file is written
// under a temporary name beside it and takes its own name only when
// Commit() is called, so that a write that fails part-way leaves no
// truncated picture (and an existing file as it was). Standard output
// ("-") and files that are not regular (a device such as /dev/null) are
// written directly, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vornimg {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // A file not committed is removed.
    ~OutputFile();

    // Each returns an empty string, or why it failed.
    std::string Create(const std::string& path);
    std::string Commit();

    // Appends, through a buffer.
    bool Write(const void* data, size_t count);
    // Writes at a position from the file's start: a regular file only
    // (Seekable()). Positions past the end leave a gap that reads as zeros.
    bool WriteAt(uint64_t offset, const void* data, size_t count);
    bool Seekable() const { return seekable_; }
    // Makes the file at least size bytes long, the new bytes zeros.
    bool Extend(uint64_t size);

    // Why the last write failed, with the file's name.
    std::string Failure() const;

private:
    bool Flush();
    void Abandon();

    int descriptor_ = -1;
    bool ownsDescriptor_ = false;
    bool seekable_ = false;
    std::string path_;
    std::string temporary_;
    std::vector<uint8_t> buffer_;
    size_t filled_ = 0;
    int error_ = 0;
};

// A name for a file that another party (the filter) writes by name: a
// temporary one beside the path, which takes the path's name on Commit(),
// or the path itself where it names standard output's memory file or
// something other than a regular file. A name not committed is removed.
class StagedName {
public:
    StagedName() = default;
    StagedName(const StagedName&) = delete;
    StagedName& operator=(const StagedName&) = delete;
    ~StagedName();

    // The name to write under.
    const std::string& Stage(const std::string& path);
    // Empty on success, or why the file could not take its name.
    std::string Commit();

private:
    std::string path_;
    std::string staged_;
    // The permissions of the file replaced, which the new one takes.
    int mode_ = -1;
};

// A name beside path that no file has yet: path.vornimg-PROCESS-N.
std::string TemporaryNameBeside(const std::string& path);

}  // namespace vornimg
