// Files of a fuzz run's own: the entry points that take a file name get the
// input written to a file in the temporary folder first. Each process names
// its files after itself, so that parallel jobs and workers never share one.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vorn::fuzz {

// TMPDIR/vorn_<target>_fuzz_<process><suffix>, /tmp when TMPDIR is not set.
inline std::string FuzzFilePath(const std::string& target, const std::string& suffix) {
    const char* folder = std::getenv("TMPDIR");
    const std::string base = folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
    return base + "/vorn_" + target + "_fuzz_" + std::to_string(getpid()) + suffix;
}

// Makes the bytes the whole file; false when it could not be written.
inline bool WriteFuzzFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

inline bool WriteFuzzFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    return WriteFuzzFile(path, bytes.data(), bytes.size());
}

// The file's bytes; empty when it is missing or cannot be read.
inline std::vector<uint8_t> ReadFuzzFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return bytes;
    }
    uint8_t piece[4096];
    size_t got = 0;
    while ((got = std::fread(piece, 1, sizeof piece, file)) > 0) {
        bytes.insert(bytes.end(), piece, piece + got);
    }
    std::fclose(file);
    return bytes;
}

inline bool FuzzFileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace vorn::fuzz
