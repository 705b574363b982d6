// Small TIFF files built byte by byte, and cursors over them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "metadata/tiff_cursor.h"
#include "support/test_support.h"

namespace vorn::test {

// One entry as it goes into the file; the value field's four bytes are
// written as given by one of the makers below, in the file's byte order.
struct RawEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    // How the value field is filled: one 16-bit value, two 16-bit values,
    // one 32-bit value or up to four bytes as they are.
    enum class Field { Short, TwoShorts, Long, Bytes } field;
    uint32_t value;
    uint32_t second;
    uint8_t bytes[4];
};

inline RawEntry Short(uint16_t tag, uint16_t value) { return {tag, 3, 1, RawEntry::Field::Short, value, 0, {}}; }
inline RawEntry Shorts(uint16_t tag, uint16_t first, uint16_t second) {
    return {tag, 3, 2, RawEntry::Field::TwoShorts, first, second, {}};
}
inline RawEntry Long(uint16_t tag, uint32_t value) { return {tag, 4, 1, RawEntry::Field::Long, value, 0, {}}; }
// An entry whose value field is an offset (or any 32-bit quantity).
inline RawEntry At(uint16_t tag, uint16_t type, uint32_t count, uint32_t offset) {
    return {tag, type, count, RawEntry::Field::Long, offset, 0, {}};
}
inline RawEntry Ascii(uint16_t tag, const char* text) {
    RawEntry entry{tag, 2, static_cast<uint32_t>(std::strlen(text)) + 1, RawEntry::Field::Bytes, 0, 0, {}};
    std::memcpy(entry.bytes, text, entry.count);
    return entry;
}

class TiffBytes {
public:
    explicit TiffBytes(bool bigEndian = false) : big_(bigEndian) {
        bytes = {static_cast<uint8_t>(big_ ? 'M' : 'I'), static_cast<uint8_t>(big_ ? 'M' : 'I'), 0, 0, 0, 0, 0, 0};
        Put16(2, 42);
    }

    void Put16(uint32_t at, uint32_t value) {
        Grow(at + 2);
        for (int i = 0; i < 2; ++i) {
            bytes[at + i] = static_cast<uint8_t>(value >> (big_ ? 8 * (1 - i) : 8 * i));
        }
    }
    void Put32(uint32_t at, uint32_t value) {
        Grow(at + 4);
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<uint8_t>(value >> (big_ ? 8 * (3 - i) : 8 * i));
        }
    }
    // Appends data at the next even offset; its offset.
    uint32_t Append(const std::vector<uint8_t>& data) {
        const uint32_t at = EvenEnd();
        Grow(at);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return at;
    }
    // Appends a directory at the next even offset; its offset.
    uint32_t AddDirectory(const std::vector<RawEntry>& entries, uint32_t next = 0) {
        const uint32_t at = EvenEnd();
        Put16(at, static_cast<uint32_t>(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            PutEntry(at + 2 + 12 * static_cast<uint32_t>(i), entries[i]);
        }
        Put32(NextField(at), next);
        return at;
    }
    void SetFirst(uint32_t offset) { Put32(4, offset); }
    void SetNext(uint32_t directory, uint32_t next) { Put32(NextField(directory), next); }
    uint32_t NextField(uint32_t directory) const {
        const uint32_t count = big_ ? (bytes[directory] << 8 | bytes[directory + 1])
                                    : (bytes[directory] | bytes[directory + 1] << 8);
        return directory + 2 + 12 * count;
    }

    std::vector<uint8_t> bytes;

private:
    void Grow(uint32_t size) {
        if (bytes.size() < size) {
            bytes.resize(size, 0);
        }
    }
    uint32_t EvenEnd() const { return static_cast<uint32_t>(bytes.size() + (bytes.size() & 1)); }
    void PutEntry(uint32_t at, const RawEntry& entry) {
        Grow(at + 12);
        Put16(at, entry.tag);
        Put16(at + 2, entry.type);
        Put32(at + 4, entry.count);
        switch (entry.field) {
            case RawEntry::Field::Short:
                Put16(at + 8, entry.value);
                break;
            case RawEntry::Field::TwoShorts:
                Put16(at + 8, entry.value);
                Put16(at + 10, entry.second);
                break;
            case RawEntry::Field::Long:
                Put32(at + 8, entry.value);
                break;
            case RawEntry::Field::Bytes:
                std::memcpy(&bytes[at + 8], entry.bytes, 4);
                break;
        }
    }

    bool big_;
};

// A chain of pages, each with an ImageWidth of 10 + its index and a
// PageNumber of index, total; the directories' offsets are kept.
struct PageChain {
    TiffBytes tiff;
    std::vector<uint32_t> directories;
};

inline PageChain MakePageChain(int pages, bool bigEndian = false, bool pageNumbers = true) {
    PageChain chain{TiffBytes(bigEndian), {}};
    for (int i = 0; i < pages; ++i) {
        std::vector<RawEntry> entries = {Short(256, static_cast<uint16_t>(10 + i)), Short(257, 4)};
        if (pageNumbers) {
            entries.push_back(Shorts(297, static_cast<uint16_t>(i), static_cast<uint16_t>(pages)));
        }
        entries.push_back(Ascii(305, "pg"));
        chain.directories.push_back(chain.tiff.AddDirectory(entries));
    }
    chain.tiff.SetFirst(chain.directories.front());
    for (size_t i = 0; i + 1 < chain.directories.size(); ++i) {
        chain.tiff.SetNext(chain.directories[i], chain.directories[i + 1]);
    }
    return chain;
}

// A kernel memory file over bytes, read-only, and a cursor on it.
class MemoryTiff {
public:
    explicit MemoryTiff(std::vector<uint8_t> data) : data_(std::move(data)) {
        KernelMemFileOpen(&memory_, &file_, kKernelMemFileRead, data_.data(), static_cast<uint32_t>(data_.size()));
        ResetCursor(&cursor, file_);
    }
    ~MemoryTiff() { KernelMemFileClose(memory_, nullptr, nullptr); }
    MemoryTiff(const MemoryTiff&) = delete;
    MemoryTiff& operator=(const MemoryTiff&) = delete;

    TiffCursor cursor{};

private:
    std::vector<uint8_t> data_;
    KernelMemFile memory_ = 0;
    KernelFile file_ = kKernelBadHandle;
};

// A growing kernel memory file to write into, and a cursor on it.
class GrowingTiff {
public:
    explicit GrowingTiff(const std::vector<uint8_t>& start = {}, char byteOrder = 'I') {
        std::vector<uint8_t> copy = start;
        KernelMemFileOpen(&memory_, &file_, kKernelMemFileGrow, copy.empty() ? nullptr : copy.data(),
                          static_cast<uint32_t>(copy.size()));
        ResetCursor(&cursor, file_);
        cursor.byteOrder = byteOrder;
    }
    ~GrowingTiff() { KernelMemFileClose(memory_, nullptr, nullptr); }
    GrowingTiff(const GrowingTiff&) = delete;
    GrowingTiff& operator=(const GrowingTiff&) = delete;

    // Everything written so far.
    std::vector<uint8_t> Bytes() {
        uint32_t end = 0;
        SeekToEnd(&cursor, &end);
        std::vector<uint8_t> bytes(end);
        SeekTo(&cursor, 0);
        ReadBytes(&cursor, bytes.data(), end);
        return bytes;
    }

    TiffCursor cursor{};

private:
    KernelMemFile memory_ = 0;
    KernelFile file_ = kKernelBadHandle;
};

inline uint16_t Get16(const std::vector<uint8_t>& bytes, uint32_t at, bool bigEndian) {
    return static_cast<uint16_t>(bigEndian ? bytes[at] << 8 | bytes[at + 1] : bytes[at] | bytes[at + 1] << 8);
}

inline uint32_t Get32(const std::vector<uint8_t>& bytes, uint32_t at, bool bigEndian) {
    const uint32_t a = bytes[at], b = bytes[at + 1], c = bytes[at + 2], d = bytes[at + 3];
    return bigEndian ? a << 24 | b << 16 | c << 8 | d : d << 24 | c << 16 | b << 8 | a;
}

}  // namespace vorn::test
