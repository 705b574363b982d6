// Tag requests as a host makes them, Exif JPEG files put together from a
// TIFF block and a plain JPEG stream, and a walk over a JPEG file's
// segments for comparing files before and after an edit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "metadata/tiff_fixture.h"
#include "vornflt/result_codes.h"
#include "vornflt/vornflt.h"

namespace vorn::test {
// Apart from the other fixtures' names, which are inline too.
namespace tagging {

inline constexpr int32_t kFormatTiff = 11;
inline constexpr int32_t kFormatJfif = 10;
inline constexpr int32_t kFormatExif = 98;

inline uint32_t ElementBytes(uint16_t type) {
    static const uint32_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < 13 ? kSizes[type] : 0;
}

struct TagValue {
    int32_t result = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> bytes;
};

struct PageChoice {
    int32_t page = 0;
    uint32_t ifdOffset = 0;  // taken when not 0
};

// The host's two calls: type and count first, then the value into a buffer
// of that size.
inline TagValue GetTag(const std::string& path, int32_t format, uint16_t tag, PageChoice page = {}) {
    auto request = std::make_unique<TagRequest>();
    TagValue value;
    request->fileName = path.c_str();
    request->tagId = tag;
    request->typeOut = &value.type;
    request->countOut = &value.count;
    request->fileInfo.format = format;
    request->loadOptions.pageNumber = page.page;
    if (page.ifdOffset != 0) {
        request->loadOptions.flags = kLoadUseIfdOffset;
        request->loadOptions.ifdOffset = page.ifdOffset;
    }
    value.result = fltGetTag(request.get());
    const uint64_t size = uint64_t{value.count} * std::max<uint32_t>(1, ElementBytes(value.type));
    if (value.result != kResultSuccess || size > (1u << 24)) {
        return value;
    }
    // A buffer for a value of no bytes still asks for the value.
    value.bytes.assign(static_cast<size_t>(size), 0xEE);
    uint8_t none = 0;
    request->buffer = size == 0 ? &none : value.bytes.data();
    value.result = fltGetTag(request.get());
    return value;
}

// A list of tag nodes whose values live with the list.
class TagList {
public:
    TagList() = default;
    TagList(const TagList&) = delete;
    TagList& operator=(const TagList&) = delete;
    // The nodes and values stay where they are, so the links stay good.
    TagList(TagList&&) = default;
    TagList& operator=(TagList&&) = default;

    TagList& Add(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> value) {
        values_.push_back(std::make_unique<std::vector<uint8_t>>(std::move(value)));
        nodes_.push_back(std::make_unique<TagNode>(TagNode{tag, type, count, values_.back()->data(), nullptr}));
        if (nodes_.size() > 1) {
            nodes_[nodes_.size() - 2]->next = nodes_.back().get();
        }
        return *this;
    }
    TagList& Ascii(uint16_t tag, const std::string& text) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        bytes.push_back(0);
        const auto count = static_cast<uint32_t>(bytes.size());
        return Add(tag, 2, count, std::move(bytes));
    }
    TagNode* head() { return nodes_.empty() ? nullptr : nodes_.front().get(); }

private:
    std::vector<std::unique_ptr<std::vector<uint8_t>>> values_;
    std::vector<std::unique_ptr<TagNode>> nodes_;
};

struct SetOptions {
    int32_t format = kFormatTiff;
    uint32_t page = 0;
    uint32_t ifdOffset = 0;  // taken when not 0
    int32_t width = 0;
    int32_t height = 0;
    MarkerList* markers = nullptr;
};

inline int32_t SetTags(const std::string& path, TagNode* list, const SetOptions& options = {}) {
    auto request = std::make_unique<SetTagRequest>();
    request->fileName = path.c_str();
    request->saveOptions.pageNumber = options.page;
    if (options.ifdOffset != 0) {
        request->saveOptions.flags = kSaveUseIfdOffset;
        request->saveOptions.ifdOffset = options.ifdOffset;
    }
    request->fileInfo.format = options.format;
    request->fileInfo.width = options.width;
    request->fileInfo.height = options.height;
    request->tagList = list;
    request->markerList = options.markers;
    return fltSetTag(request.get());
}

// Host-order value bytes in a file's order: each element (each half of a
// rational) reversed for a big-endian file.
inline std::vector<uint8_t> InFileOrder(uint16_t type, std::vector<uint8_t> bytes, bool big) {
    uint32_t unit = ElementBytes(type);
    if (type == 5 || type == 10) {
        unit = 4;
    }
    if (big && unit > 1) {
        for (size_t at = 0; at + unit <= bytes.size(); at += unit) {
            std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + unit));
        }
    }
    return bytes;
}

// An entry holding bytes (file order) in its value field, or at offset.
inline RawEntry InlineBytes(uint16_t tag, uint16_t type, uint32_t count, const std::vector<uint8_t>& fileBytes) {
    RawEntry entry{tag, type, count, RawEntry::Field::Bytes, 0, 0, {}};
    std::memcpy(entry.bytes, fileBytes.data(), std::min<size_t>(4, fileBytes.size()));
    return entry;
}

template <typename T>
std::vector<uint8_t> BytesOf(std::initializer_list<T> values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

inline std::vector<uint8_t> TestJpeg() { return ReadFileBytes(TestDataPath("testorig.jpg")); }

// The segment that carries an Exif block: identifier and block.
inline std::vector<uint8_t> ExifSegment(const std::vector<uint8_t>& block) {
    const size_t length = block.size() + 8;
    std::vector<uint8_t> segment = {
        0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), block.begin(), block.end());
    return segment;
}

inline std::vector<uint8_t> Segment(uint8_t marker, const std::vector<uint8_t>& payload) {
    const size_t length = payload.size() + 2;
    std::vector<uint8_t> segment = {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    segment.insert(segment.end(), payload.begin(), payload.end());
    return segment;
}

// jpeg with the given segments put right behind its SOI.
inline std::vector<uint8_t> WithSegments(const std::vector<uint8_t>& jpeg,
                                         const std::vector<std::vector<uint8_t>>& segments) {
    std::vector<uint8_t> file(jpeg.begin(), jpeg.begin() + 2);
    for (const auto& segment : segments) {
        file.insert(file.end(), segment.begin(), segment.end());
    }
    file.insert(file.end(), jpeg.begin() + 2, jpeg.end());
    return file;
}

struct JpegSegment {
    uint8_t marker;
    size_t start;  // of the 0xFF
    std::vector<uint8_t> payload;
};

// The segments up to the first SOS, and the offset of the byte behind that
// scan header (the entropy-coded data and the rest of the file).
struct JpegLayout {
    std::vector<JpegSegment> segments;
    size_t scanData = 0;
};

inline JpegLayout WalkJpeg(const std::vector<uint8_t>& file) {
    JpegLayout layout;
    size_t at = 2;
    while (at + 4 <= file.size() && file[at] == 0xFF) {
        const uint8_t marker = file[at + 1];
        const size_t length = size_t{file[at + 2]} << 8 | file[at + 3];
        if (at + 2 + length > file.size()) {
            break;
        }
        layout.segments.push_back({marker, at,
                                   std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                                        file.begin() + static_cast<std::ptrdiff_t>(at + 2 + length))});
        at += 2 + length;
        if (marker == 0xDA) {
            layout.scanData = at;
            break;
        }
    }
    return layout;
}

inline std::vector<uint8_t> ScanData(const std::vector<uint8_t>& file) {
    const size_t start = WalkJpeg(file).scanData;
    return std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(start), file.end());
}

// The Exif block of the first Exif APP1 segment; empty without one.
inline std::vector<uint8_t> ExifBlockOf(const std::vector<uint8_t>& file) {
    for (const JpegSegment& segment : WalkJpeg(file).segments) {
        if (segment.marker == 0xE1 && segment.payload.size() > 6 &&
            std::memcmp(segment.payload.data(), "Exif", 5) == 0) {
            return std::vector<uint8_t>(segment.payload.begin() + 6, segment.payload.end());
        }
    }
    return {};
}

inline bool LeftoverRewrite(const std::string& path) { return std::filesystem::exists(path + ".vorntmp"); }

}  // namespace tagging
}  // namespace vorn::test
