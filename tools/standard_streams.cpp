/*
 * Moves whole files between the process's standard streams and kernel memory files. Input is
 * gathered completely and then registered. Output is opened empty, filled by a save, and copied
 * out by Deliver, which also closes it. A handle of 0 means nothing is open, which the destructors
 * go by.
 */
#include "standard_streams.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace vornimg {

namespace {

// Kernel file positions end at 0xFFFFFFFE.
constexpr size_t kLargestMemoryFile = 0xFFFFFFFEU;

}  // namespace

StandardInputFile::~StandardInputFile() {
    if (memory_ != 0) {
        KernelMemFileClose(memory_, nullptr, nullptr);
    }
}

std::string StandardInputFile::Open() {
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        // Tested before the bytes are added, so the cast to uint32_t below cannot cut the size
        // short.
        if (bytes_.size() + got > kLargestMemoryFile) {
            return "standard input holds more than the kernel's 4 GiB file size";
        }
        bytes_.insert(bytes_.end(), chunk, chunk + got);
    }
    // fread returns 0 at the end and on an error alike; only ferror tells them apart.
    if (std::ferror(stdin) != 0) {
        return "cannot read standard input: " + std::string(std::strerror(errno));
    }
    // Registered after the last insert, since a growing vector may move its bytes.
    if (KernelMemFileOpen(&memory_, nullptr, kKernelMemFileRead, bytes_.data(), static_cast<uint32_t>(bytes_.size())) !=
        kKernelOk) {
        return "the imaging kernel cannot hold standard input as a memory file";
    }
    return {};
}

StandardOutputFile::~StandardOutputFile() {
    if (memory_ != 0) {
        KernelMemFileClose(memory_, nullptr, nullptr);
    }
}

std::string StandardOutputFile::Open() {
    if (KernelMemFileOpen(&memory_, nullptr, kKernelMemFileGrow, nullptr, 0) != kKernelOk) {
        return "the imaging kernel cannot open a memory file for standard output";
    }
    return {};
}

std::string StandardOutputFile::Deliver() {
    void* block = nullptr;
    uint32_t size = 0;
    const int32_t closed = KernelMemFileClose(memory_, &block, &size);
    // Cleared even when closing failed, so the destructor does not close the handle again.
    memory_ = 0;
    if (closed != kKernelOk) {
        return "the imaging kernel lost the memory file for standard output";
    }
    const size_t written = size == 0 ? 0 : std::fwrite(block, 1, size, stdout);
    KernelBlockFree(block);
    // The flush brings out errors that buffering would otherwise hide until exit.
    if (written != size || std::fflush(stdout) != 0) {
        return "cannot write standard output: " + std::string(std::strerror(errno));
    }
    return {};
}

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

}  // namespace vornimg
