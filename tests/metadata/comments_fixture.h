// Files with comments built byte by byte (TIFF pages with Exif and GPS
// sub-directories and IPTC streams, JPEG files with Exif, comment and
// Photoshop segments), and the requests that read and write them.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/marker_builder.h"
#include "metadata/tiff_fixture.h"
#include "support/test_support.h"
#include "vornflt/vornflt.h"

namespace vorn::test {

inline constexpr int32_t kJfifFormat = 10;
inline constexpr int32_t kExifFormat = 98;
inline constexpr int32_t kTiffFormat = 11;

// Adds no terminating NUL, and keeps any NUL inside the text.
inline Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A TIFF block whose values are appended as the entries are made.
class TiffMaker {
public:
    explicit TiffMaker(bool bigEndian = false) : tiff(bigEndian) {}

    RawEntry Text(uint16_t tag, const std::string& text) {
        // With its NUL a text of up to three characters fits the four value bytes of a TIFF entry.
        // From four on it is appended to the block and the entry holds its offset, so "abcd" takes
        // five bytes elsewhere.
        if (text.size() < 4) {
            return Ascii(tag, text.c_str());
        }
        Bytes bytes = TextBytes(text);
        bytes.push_back(0);
        return At(tag, 2, static_cast<uint32_t>(bytes.size()), tiff.Append(bytes));
    }
    // count is in units of type, not in bytes, and must agree with the bytes given, since nothing
    // here checks it. The value is appended whatever its size.
    RawEntry Block(uint16_t tag, uint16_t type, uint32_t count, const Bytes& bytes) {
        return At(tag, type, count, tiff.Append(bytes));
    }
    // Rationals (numerator, denominator pairs) in the file's byte order.
    RawEntry Rationals(uint16_t tag, uint16_t type, const std::vector<uint32_t>& terms) {
        // Space is taken as zeros first and then filled term by term, because Put32 is what
        // applies the byte order. Two terms make one rational, so terms must come in pairs.
        const uint32_t at = tiff.Append(Bytes(4 * terms.size(), 0));
        for (size_t i = 0; i < terms.size(); ++i) {
            tiff.Put32(at + 4 * static_cast<uint32_t>(i), terms[i]);
        }
        return At(tag, type, static_cast<uint32_t>(terms.size() / 2), at);
    }
    // Returns the offset that Finish takes, so sub-directories have to be added before Finish is
    // called.
    uint32_t Directory(const std::vector<RawEntry>& entries) { return tiff.AddDirectory(entries); }
    // The main directory with pointers to the sub-directories given (0 for none).
    Bytes Finish(std::vector<RawEntry> main, uint32_t exif = 0, uint32_t gps = 0) {
        // 34665 and 34853 are the tags that point to the Exif and GPS directories. They go in last
        // and in this order, which keeps the ascending order TIFF asks for as long as the entries
        // given are sorted and have lower tags.
        if (exif != 0) {
            main.push_back(Long(34665, exif));
        }
        if (gps != 0) {
            main.push_back(Long(34853, gps));
        }
        tiff.SetFirst(tiff.AddDirectory(main));
        return tiff.bytes;
    }

    TiffBytes tiff;
};

// A small decodable JPEG: SOI, the segments given, the tables, one scan.
inline Bytes JpegWith(const std::vector<std::pair<uint8_t, Bytes>>& segments) {
    StreamBuilder builder;
    builder.Soi();
    // The segments go in as listed, directly after SOI and ahead of the tables.
    for (const auto& [code, payload] : segments) {
        builder.Segment(code, payload);
    }
    builder.Tables().Baseline(16, 16).ScanAll().Data();
    return builder.bytes();
}

inline Bytes ExifPayload(const Bytes& tiff) {
    // The offsets in the TIFF block count from the end of this six-byte identifier, so the block
    // can follow it unchanged.
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    return payload;
}

// One dataset of record 2.
inline Bytes IptcDataset(uint8_t number, const std::string& value) {
    // The tag marker, the record, the dataset number and a big-endian length: "abc" as dataset 120
    // becomes 1C 02 78 00 03 61 62 63.
    Bytes out = {0x1C, 2, number};
    AppendBe16(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// A comment record whose values live in strings of its own.
class Record {
public:
    Record() : record_(std::make_unique<CommentRecord>()) {}
    Record& Set(uint32_t id, const std::string& value) {
        // Each string has its own allocation because the record keeps a bare pointer into it.
        // Short strings held directly in the vector would move when it grows and leave that
        // pointer dangling.
        values_.push_back(std::make_unique<std::string>(value));
        record_->pairs[id] = {values_.back()->data(), static_cast<uint32_t>(values_.back()->size())};
        return *this;
    }
    Record& SetBytes(uint32_t id, const Bytes& value) { return Set(id, std::string(value.begin(), value.end())); }
    // The pointer is good only while this object lives, as the object owns both the record and its
    // values.
    CommentRecord* get() { return record_.get(); }

private:
    std::unique_ptr<CommentRecord> record_;
    std::vector<std::unique_ptr<std::string>> values_;
};

// result is what fltComment returned, kept so that tests can tell a failure from an empty value.
struct Comment {
    int32_t result;
    Bytes value;
};

inline Comment ReadComment(const std::string& path, int32_t format, uint32_t id, uint32_t bufferSize = 4096,
                           int32_t page = 1) {
    auto request = std::make_unique<CommentRequest>();
    Bytes buffer(bufferSize);
    request->fileName = path.c_str();
    request->commentId = id;
    // A size of 0 passes a null buffer.
    request->buffer = bufferSize > 0 ? buffer.data() : nullptr;
    request->bufferSize = bufferSize;
    request->fileInfo.format = format;
    request->loadOptions.pageNumber = page;
    const int32_t result = fltComment(request.get());
    // Errors and empty results keep no bytes, and a result larger than the buffer is cut to the
    // buffer's size.
    const size_t kept = result > 0 ? std::min<size_t>(static_cast<size_t>(result), bufferSize) : 0;
    return {result, Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kept))};
}

inline std::string ReadText(const std::string& path, int32_t format, uint32_t id, int32_t page = 1) {
    const Comment comment = ReadComment(path, format, id, 4096, page);
    std::string text(comment.value.begin(), comment.value.end());
    // Only NULs at the end go, so a text matches whether or not it was stored with a terminator. A
    // failed read also comes back as empty text.
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

// The request points at path, list and segments in this same object, so it has to stay where it
// was built until Run returns. The comment record belongs to the caller and must live as long.
struct SetComment {
    std::unique_ptr<SetCommentRequest> request = std::make_unique<SetCommentRequest>();
    MarkerList list{};
    Bytes segments;
    std::string path;

    SetComment(const std::string& file, int32_t format, CommentRecord* record) : path(file) {
        request->fileName = path.c_str();
        request->fileInfo.format = format;
        request->fileInfo.width = 16;
        request->fileInfo.height = 16;
        request->commentRecord = record;
    }
    SetComment& Segments(const Bytes& bytes) {
        // The bytes are copied before the list is made, as the list points into the copy.
        segments = bytes;
        list = MarkerList{kMarkerListMagic, static_cast<uint32_t>(segments.size()), segments.data()};
        request->markerList = &list;
        return *this;
    }
    int32_t Run() { return fltSetComment(request.get()); }
};

inline uint32_t Le32(const Bytes& bytes, size_t at) {
    uint32_t value = 0;
    // Takes the bytes in the host's order, and memcpy allows any alignment. The caller makes sure
    // that four bytes remain at this position.
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The segments of a JPEG file up to its first scan, marker and payload each,
// and the bytes from the scan on.
struct JpegLayout {
    std::vector<std::pair<uint8_t, Bytes>> segments;
    Bytes scan;
};

inline JpegLayout Layout(const Bytes& jpeg) {
    JpegLayout layout;
    // Starts after the two bytes of SOI. The walk ends at the scan marker 0xDA, at a byte that is
    // not 0xFF, or when fewer than four bytes remain.
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        // The stored length counts its own two bytes but not the marker: a length of 16 means 14
        // bytes of payload and a step of 18.
        const size_t length = jpeg[at + 2] << 8 | jpeg[at + 3];
        layout.segments.push_back({jpeg[at + 1], Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                                       jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length))});
        at += 2 + length;
    }
    layout.scan.assign(jpeg.begin() + static_cast<std::ptrdiff_t>(std::min(at, jpeg.size())), jpeg.end());
    return layout;
}

}  // namespace vorn::test
