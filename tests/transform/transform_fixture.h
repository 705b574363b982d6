// What the transform tests share: a request for fltTransform, the seven
// operations with the options jpegtran takes for them, and JPEG segment
// surgery for the thumbnail tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vornflt/records.h"
#include "vornflt/vornflt.h"

namespace vorn::test {

struct Operation {
    const char* name;
    uint32_t flags;
    const char* jpegtran;
};

inline constexpr Operation kOperations[] = {
    {"Rotate90", kTransformRotate90, "-rotate 90"},
    {"Rotate180", kTransformRotate180, "-rotate 180"},
    {"Rotate270", kTransformRotate270, "-rotate 270"},
    {"FlipHorizontal", kTransformReverse, "-flip horizontal"},
    {"FlipVertical", kTransformFlip, "-flip vertical"},
    {"Transpose", kTransformRotate90 | kTransformReverse, "-transpose"},
    {"Transverse", kTransformRotate90 | kTransformFlip, "-transverse"},
};

inline bool Transposes(uint32_t flags) { return (flags & kTransformRotationMask) == kTransformRotate90 ||
                                                (flags & kTransformRotationMask) == kTransformRotate270; }

inline int32_t Transform(const std::string& source, const std::string& target, uint32_t operation,
                         VornTransformMarkerCallback callback = nullptr, uintptr_t userData = 0) {
    TransformRequest request{};
    request.sourceName = source.c_str();
    request.targetName = target.empty() ? nullptr : target.c_str();
    request.operation = operation;
    request.markerCallback = callback;
    request.markerUserData = userData;
    request.loadOptions.pageNumber = 1;
    return fltTransform(&request);
}

// One segment of a JPEG stream before its first scan.
struct Segment {
    uint8_t marker = 0;
    std::vector<uint8_t> payload;
};

// The segments from SOI up to (not including) the first SOS.
inline std::vector<Segment> HeaderSegments(const std::vector<uint8_t>& jpeg) {
    std::vector<Segment> segments;
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const size_t length = (static_cast<size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
        if (length < 2 || at + 2 + length > jpeg.size()) {
            break;
        }
        segments.push_back({jpeg[at + 1], std::vector<uint8_t>(jpeg.begin() + at + 4, jpeg.begin() + at + 2 + length)});
        at += 2 + length;
    }
    return segments;
}

// The stream with a segment put in right behind SOI.
inline std::vector<uint8_t> WithSegment(const std::vector<uint8_t>& jpeg, uint8_t marker,
                                        const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    const size_t length = payload.size() + 2;
    out.insert(out.end(), {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

inline std::vector<uint8_t> Bytes(const char* text, size_t size) {
    return std::vector<uint8_t>(text, text + size);
}

// Pixel (x, y) of the transformed w x h picture comes from this pixel of
// the original: the operation undone step by step (mirror, flip, transpose).
inline void SourcePixel(uint32_t flags, int32_t width, int32_t height, int32_t x, int32_t y, int32_t* sx,
                        int32_t* sy) {
    const bool transpose = Transposes(flags);
    const int32_t newWidth = transpose ? height : width;
    const int32_t newHeight = transpose ? width : height;
    // The rotations as the flips that follow a transpose.
    uint32_t code = 0;
    switch (flags & kTransformRotationMask) {
        case kTransformRotate90:
            code = 5;
            break;
        case kTransformRotate180:
            code = 6;
            break;
        case kTransformRotate270:
            code = 3;
            break;
        default:
            break;
    }
    code ^= (flags & kTransformFlip) != 0 ? 2 : 0;
    code ^= (flags & kTransformReverse) != 0 ? 4 : 0;
    int32_t u = (code & 4) != 0 ? newWidth - 1 - x : x;
    int32_t v = (code & 2) != 0 ? newHeight - 1 - y : y;
    if ((code & 1) != 0) {
        std::swap(u, v);
    }
    *sx = u;
    *sy = v;
}

}  // namespace vorn::test
