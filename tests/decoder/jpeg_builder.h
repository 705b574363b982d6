// Builds small JPEG streams by hand: enough segments for a header pass.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn::test {

struct JpegComponent {
    // Both factors share one byte of the frame header, h in the high four bits, so each must stay
    // at 15 or less: {2, 2} is written as 0x22.
    uint8_t h;
    uint8_t v;
};

struct JpegHeader {
    uint8_t frameMarker = 0xC0;
    uint8_t precision = 8;
    uint16_t width = 32;
    uint16_t height = 16;
    // The defaults give 4:2:0 sampling, the first component having twice the samples of the others
    // in each direction.
    std::vector<JpegComponent> components = {{2, 2}, {1, 1}, {1, 1}};
    // A JFIF segment is written when jfifUnit is 0 to 2.
    int jfifUnit = -1;
    uint16_t xDensity = 1;
    uint16_t yDensity = 1;
};

// High byte first, as JPEG stores its numbers: 300 is 0x012C and goes out as 0x01, 0x2C.
inline void PutBe16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

inline void PutSegment(std::vector<uint8_t>& out, uint8_t marker, const std::vector<uint8_t>& payload) {
    out.push_back(0xFF);
    out.push_back(marker);
    // The length counts its own two bytes but not the marker, so a 14-byte JFIF payload is
    // declared as 16. A payload may hold at most 65533 bytes, or the 16-bit length wraps.
    PutBe16(out, static_cast<uint16_t>(payload.size() + 2));
    out.insert(out.end(), payload.begin(), payload.end());
}

inline std::vector<uint8_t> BuildJpeg(const JpegHeader& h) {
    std::vector<uint8_t> out = {0xFF, 0xD8};
    if (h.jfifUnit >= 0) {
        std::vector<uint8_t> jfif = {'J', 'F', 'I', 'F', 0, 1, 2, static_cast<uint8_t>(h.jfifUnit)};
        PutBe16(jfif, h.xDensity);
        PutBe16(jfif, h.yDensity);
        jfif.push_back(0);
        jfif.push_back(0);
        PutSegment(out, 0xE0, jfif);
    }
    // One byte for table number 0 with 8-bit entries, then 64 entries of 1, which makes the 65
    // bytes.
    std::vector<uint8_t> dqt = {0x00};
    dqt.resize(65, 1);
    PutSegment(out, 0xDB, dqt);

    std::vector<uint8_t> frame = {h.precision};
    // JPEG puts the rows before the columns, the reverse of the field order in JpegHeader.
    PutBe16(frame, h.height);
    PutBe16(frame, h.width);
    frame.push_back(static_cast<uint8_t>(h.components.size()));
    for (size_t i = 0; i < h.components.size(); ++i) {
        // Component numbers start at 1, and the scan header below must name the same ones.
        frame.push_back(static_cast<uint8_t>(i + 1));
        frame.push_back(static_cast<uint8_t>((h.components[i].h << 4) | h.components[i].v));
        frame.push_back(0);
    }
    PutSegment(out, h.frameMarker, frame);

    // One code of length 1 in a DC and an AC table.
    std::vector<uint8_t> dht;
    for (const uint8_t tableClass : {0x00, 0x10}) {
        dht.push_back(tableClass);
        for (int length = 1; length <= 16; ++length) {
            dht.push_back(length == 1 ? 1 : 0);
        }
        dht.push_back(0);
    }
    PutSegment(out, 0xC4, dht);

    // In a lossless scan (0xC3) the first parameter selects the predictor, here 1, and the second
    // is 0. In the other modes the two are the first and last coefficient, 0 to 63.
    const bool lossless = h.frameMarker == 0xC3;
    std::vector<uint8_t> scan = {static_cast<uint8_t>(h.components.size())};
    for (size_t i = 0; i < h.components.size(); ++i) {
        scan.push_back(static_cast<uint8_t>(i + 1));
        scan.push_back(0);
    }
    scan.push_back(lossless ? 1 : 0);
    scan.push_back(lossless ? 0 : 63);
    scan.push_back(0);
    PutSegment(out, 0xDA, scan);
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x00, 0xFF, 0xD9});
    return out;
}

}  // namespace vorn::test
