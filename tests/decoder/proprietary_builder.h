// Builds proprietary file headers byte by byte for the decoder tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/scramble.h"

namespace vorn::test {

struct ProprietaryHeader {
    const char* signature = "VORN";
    uint8_t blockFlags = 0;
    // Sampling code in bits 4 to 6, interlace in bit 7.
    uint8_t sampling = 0x00;
    uint16_t xDensity = 0;
    uint16_t yDensity = 0;
    uint16_t orientationOverride = 0;
    uint16_t width = 16;
    uint16_t height = 8;
    uint8_t bitsPerPixel = 24;
    // Bit 0x20: the first row is the top row.
    uint8_t rowOrder = 0x20;
    uint16_t quality = 50;
    // Extension ("Vorn" only).
    uint8_t streamFlags = 0;
    uint32_t dataOffset = 46;
};

inline void PutLe16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

inline void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    PutLe16(bytes, at, static_cast<uint16_t>(value));
    PutLe16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

// The 24-byte header, followed by the 22-byte extension for "Vorn".
inline std::vector<uint8_t> BuildHeader(const ProprietaryHeader& h) {
    const bool extended = std::memcmp(h.signature, "Vorn", 4) == 0;
    std::vector<uint8_t> bytes(extended ? 46 : 24, 0);
    std::memcpy(bytes.data(), h.signature, 4);
    bytes[5] = h.blockFlags;
    bytes[6] = h.sampling;
    PutLe16(bytes, 7, h.xDensity);
    PutLe16(bytes, 9, h.yDensity);
    PutLe16(bytes, 12, h.orientationOverride);
    PutLe16(bytes, 16, h.width);
    PutLe16(bytes, 18, h.height);
    bytes[20] = h.bitsPerPixel;
    bytes[21] = h.rowOrder;
    PutLe16(bytes, 22, h.quality);
    if (extended) {
        bytes[24] = h.streamFlags;
        PutLe32(bytes, 24 + 10, h.dataOffset);
    }
    return bytes;
}

// A stamp block: 3-byte header, a palette for 8 bits per pixel, then pixels.
inline std::vector<uint8_t> BuildStamp(uint8_t width, uint8_t height, uint8_t bitsPerPixel) {
    std::vector<uint8_t> bytes = {width, height, bitsPerPixel};
    const size_t palette = bitsPerPixel == 8 ? 768 : 0;
    const size_t pixels = static_cast<size_t>(width) * height * (bitsPerPixel / 8);
    for (size_t i = 0; i < palette + pixels; ++i) {
        bytes.push_back(static_cast<uint8_t>(i * 7 + 1));
    }
    return bytes;
}

// Bytes that look like coded data: no two neighbours alike, every value used.
inline std::vector<uint8_t> Payload(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    }
    return bytes;
}

inline std::vector<uint8_t> Scrambled(std::vector<uint8_t> bytes) {
    for (uint8_t& byte : bytes) {
        byte ^= kScrambleMask;
    }
    return bytes;
}

inline void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace vorn::test
