// Reads the TIFF files that fltSave writes back byte by byte: the header,
// every directory of the chain and the values its entries point to, in
// either byte order, so that tests check what is in the file and not what
// the writer meant to put there.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "encoder/save_fixture.h"

namespace vorn::test {

struct TiffEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    // The entry's value field as a 32-bit word in the file's order.
    uint32_t field = 0;
    // Where the entry's value field lies in the file.
    uint32_t fieldAt = 0;
};

struct TiffPage {
    uint32_t offset = 0;
    std::vector<TiffEntry> entries;
    uint32_t next = 0;

    const TiffEntry* Find(uint16_t tag) const {
        for (const TiffEntry& entry : entries) {
            if (entry.tag == tag) {
                return &entry;
            }
        }
        return nullptr;
    }
    bool Has(uint16_t tag) const { return Find(tag) != nullptr; }
};

class TiffFile {
public:
    explicit TiffFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) { Parse(); }
    static TiffFile Read(const std::string& path) { return TiffFile(ReadFileBytes(path)); }

    bool valid() const { return valid_; }
    bool bigEndian() const { return bigEndian_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    const std::vector<TiffPage>& pages() const { return pages_; }
    const TiffPage& page(size_t index) const { return pages_.at(index); }

    uint32_t U16(size_t at) const {
        const uint32_t a = Byte(at);
        const uint32_t b = Byte(at + 1);
        return bigEndian_ ? (a << 8 | b) : (b << 8 | a);
    }
    uint32_t U32(size_t at) const {
        const uint32_t a = U16(at);
        const uint32_t b = U16(at + 2);
        return bigEndian_ ? (a << 16 | b) : (b << 16 | a);
    }

    static uint32_t ElementSize(uint16_t type) {
        static const uint32_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
        return type < 13 ? kSizes[type] : 0;
    }
    static uint32_t ValueBytes(const TiffEntry& entry) { return entry.count * ElementSize(entry.type); }
    // Where the value's bytes are: inside the entry or at its offset.
    static uint32_t ValueAt(const TiffEntry& entry) {
        return ValueBytes(entry) <= 4 ? entry.fieldAt : entry.field;
    }

    // SHORT, LONG or RATIONAL values (a rational as two numbers).
    std::vector<uint32_t> Numbers(const TiffEntry& entry) const {
        std::vector<uint32_t> values;
        const uint32_t at = ValueAt(entry);
        const uint32_t size = entry.type == 3 ? 2 : 4;
        const uint32_t count = entry.type == 5 ? 2 * entry.count : entry.count;
        for (uint32_t i = 0; i < count; ++i) {
            values.push_back(size == 2 ? U16(at + 2 * i) : U32(at + 4 * i));
        }
        return values;
    }
    std::vector<uint32_t> Numbers(size_t page, uint16_t tag) const {
        const TiffEntry* entry = pages_.at(page).Find(tag);
        return entry != nullptr ? Numbers(*entry) : std::vector<uint32_t>{};
    }
    uint32_t Number(size_t page, uint16_t tag) const {
        const std::vector<uint32_t> values = Numbers(page, tag);
        return values.empty() ? 0xFFFFFFFF : values[0];
    }
    std::vector<uint8_t> Bytes(const TiffEntry& entry) const { return Slice(ValueAt(entry), ValueBytes(entry)); }
    std::vector<uint8_t> Slice(size_t at, size_t count) const {
        if (at > bytes_.size() || count > bytes_.size() - at) {
            ADD_FAILURE() << "slice " << at << "+" << count << " beyond " << bytes_.size();
            return {};
        }
        return std::vector<uint8_t>(bytes_.begin() + static_cast<long>(at),
                                    bytes_.begin() + static_cast<long>(at + count));
    }
    // The bytes of strip (or tile) `index` of a page.
    std::vector<uint8_t> Strip(size_t page, size_t index) const {
        const TiffPage& p = pages_.at(page);
        const bool tiled = p.Has(324);
        const std::vector<uint32_t> offsets = Numbers(page, tiled ? 324 : 273);
        const std::vector<uint32_t> counts = Numbers(page, tiled ? 325 : 279);
        if (index >= offsets.size() || index >= counts.size()) {
            ADD_FAILURE() << "no strip " << index;
            return {};
        }
        return Slice(offsets[index], counts[index]);
    }

private:
    uint32_t Byte(size_t at) const {
        if (at >= bytes_.size()) {
            ADD_FAILURE() << "read at " << at << " beyond " << bytes_.size();
            return 0;
        }
        return bytes_[at];
    }

    void Parse() {
        if (bytes_.size() < 8 || bytes_[0] != bytes_[1] || (bytes_[0] != 'I' && bytes_[0] != 'M')) {
            return;
        }
        bigEndian_ = bytes_[0] == 'M';
        if (U16(2) != 42) {
            return;
        }
        uint32_t offset = U32(4);
        // A chain longer than the file has bytes for is a loop.
        for (size_t guard = 0; offset != 0 && guard < bytes_.size() / 18 + 1; ++guard) {
            if (offset + 2 > bytes_.size()) {
                return;
            }
            TiffPage page;
            page.offset = offset;
            const uint32_t count = U16(offset);
            if (offset + 6 + 12 * static_cast<size_t>(count) > bytes_.size()) {
                return;
            }
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t at = offset + 2 + 12 * i;
                page.entries.push_back({static_cast<uint16_t>(U16(at)), static_cast<uint16_t>(U16(at + 2)),
                                        U32(at + 4), U32(at + 8), at + 8});
            }
            page.next = U32(offset + 2 + 12 * count);
            offset = page.next;
            pages_.push_back(std::move(page));
        }
        valid_ = offset == 0;
    }

    std::vector<uint8_t> bytes_;
    bool bigEndian_ = false;
    bool valid_ = false;
    std::vector<TiffPage> pages_;
};

// The tables stream without its EOI and a strip (or tile) without its SOI
// make one complete stream.
inline std::vector<uint8_t> JoinTablesAndStrip(const std::vector<uint8_t>& tables, const std::vector<uint8_t>& strip) {
    if (tables.size() < 2 || strip.size() < 2) {
        ADD_FAILURE() << "a tables stream or strip without its markers";
        return {};
    }
    std::vector<uint8_t> joined(tables.begin(), tables.end() - 2);
    joined.insert(joined.end(), strip.begin() + 2, strip.end());
    return joined;
}

// Gentle waves, different per channel and direction, and no sharp edges:
// chroma subsampling loses little of them, so a decode can be held to a
// high PSNR against the picture.
inline TestImage SmoothImage(int32_t width, int32_t height, int32_t channels) {
    TestImage image{width, height, channels, {}};
    constexpr double kTau = 6.283185307179586;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            for (int32_t c = 0; c < channels; ++c) {
                const double u = static_cast<double>(x) / 64.0 + 0.3 * c;
                const double v = static_cast<double>(y) / 48.0 + 0.2 * c;
                const double value = 128.0 + 70.0 * std::sin(kTau * u) + 40.0 * std::cos(kTau * v);
                image.samples.push_back(static_cast<uint8_t>(std::lround(value)));
            }
        }
    }
    return image;
}

// A save request for a TIFF page with the strip options filled in.
struct TiffSaveOptions {
    uint32_t flags = 0;
    int32_t stripWidth = 0;
    int32_t stripHeight = 0;
    uint32_t pageNumber = 0;
    int32_t passes = 0;
};

inline void ApplyTiffOptions(SaveCall& call, const TiffSaveOptions& options) {
    call.request.saveOptions.flags = options.flags;
    call.request.saveOptions.stripWidth = options.stripWidth;
    call.request.saveOptions.stripHeight = options.stripHeight;
    call.request.saveOptions.pageNumber = options.pageNumber;
    call.request.saveOptions.passes = options.passes;
}

// Saves one picture as a TIFF page (8-bit grey or 24-bit colour by the
// picture's channels) and returns fltSave's result.
inline int32_t SaveTiffPage(const std::string& path, const TestImage& image, int32_t format, int32_t quality,
                            const TiffSaveOptions& options = {}, CommentRecord* comments = nullptr,
                            TagNode* tags = nullptr) {
    HostImage bitmap(image, 1);
    SaveCall call(path, bitmap.get(), image.channels == 1 ? 8 : 24, format, quality);
    ApplyTiffOptions(call, options);
    call.request.commentRecord = comments;
    call.request.tagList = tags;
    return call.Run();
}

}  // namespace vorn::test
