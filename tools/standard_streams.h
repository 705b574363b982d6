// "-" as a command's input or output: standard input handed to the filter
// as a kernel memory file, and a save caught in one for standard output.
//
// The filter opens files by name through the kernel, and reading a JPEG,
// TIFF or VORN file seeks in it, which a pipe cannot do. A memory file
// registered for the thread (KernelMemFileOpen without a file handle) is
// what the kernel opens for the name "DUMMY": the bytes stay in this
// process, nothing is left behind on disk when the program is stopped, and
// no temporary folder has to be writable. A picture file is no larger than
// the memory its pixels take afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vornflt/kernel.h"

namespace vornimg {

inline bool IsStandardStream(const std::string& name) { return name == "-"; }

// The name the kernel opens a registered memory file by.
inline const char* MemoryFileName() { return "DUMMY"; }

// What the filter is given to open for a file argument: the memory file's
// name for "-", else the argument itself.
inline const char* FilterFileName(const std::string& file) {
    return IsStandardStream(file) ? MemoryFileName() : file.c_str();
}

// Standard input's bytes as a memory file registered for the calling
// thread, for as long as the object lives.
class StandardInputFile {
public:
    StandardInputFile() = default;
    StandardInputFile(const StandardInputFile&) = delete;
    StandardInputFile& operator=(const StandardInputFile&) = delete;
    ~StandardInputFile();

    // Reads standard input to its end and registers it; returns an empty
    // string, or why it could not.
    std::string Open();

private:
    std::vector<uint8_t> bytes_;
    KernelMemFile memory_ = 0;
};

// A growing memory file registered for the calling thread, which a save
// writes under MemoryFileName(); Deliver copies what it holds to standard
// output.
class StandardOutputFile {
public:
    StandardOutputFile() = default;
    StandardOutputFile(const StandardOutputFile&) = delete;
    StandardOutputFile& operator=(const StandardOutputFile&) = delete;
    ~StandardOutputFile();

    // Each returns an empty string, or why it failed.
    std::string Open();
    std::string Deliver();

private:
    KernelMemFile memory_ = 0;
};

// Pictures and files are not written to a terminal.
bool StandardOutputIsTerminal();

}  // namespace vornimg
