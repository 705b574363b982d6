// Builds JPEG streams segment by segment for the marker parser tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vorn::test {

using Bytes = std::vector<uint8_t>;

inline void AppendBe16(Bytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

inline void AppendBe32(Bytes& out, uint32_t value) {
    AppendBe16(out, value >> 16);
    AppendBe16(out, value & 0xFFFF);
}

inline void AppendText(Bytes& out, const std::string& text, bool withZero) {
    out.insert(out.end(), text.begin(), text.end());
    if (withZero) {
        out.push_back(0);
    }
}

struct FrameComponent {
    uint8_t id;
    uint8_t factors;  // H in the high nibble, V in the low one
    uint8_t quant;
};

struct ScanComponent {
    uint8_t id;
    uint8_t tables;  // DC selector in the high nibble, AC selector in the low one
};

// A stream under construction; every method appends and returns the builder.
class StreamBuilder {
public:
    StreamBuilder& Raw(const Bytes& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    StreamBuilder& Marker(uint8_t code) { return Raw({0xFF, code}); }
    StreamBuilder& Soi() { return Marker(0xD8); }
    StreamBuilder& Eoi() { return Marker(0xD9); }
    // A segment whose length field is `lengthAdjust` bytes off the truth.
    StreamBuilder& Segment(uint8_t code, const Bytes& payload, int lengthAdjust = 0) {
        Marker(code);
        AppendBe16(bytes_, static_cast<uint32_t>(static_cast<int>(payload.size()) + 2 + lengthAdjust));
        return Raw(payload);
    }

    StreamBuilder& Frame(uint8_t code, uint8_t precision, uint16_t height, uint16_t width,
                         std::initializer_list<FrameComponent> components) {
        Bytes p = {precision};
        AppendBe16(p, height);
        AppendBe16(p, width);
        p.push_back(static_cast<uint8_t>(components.size()));
        for (const FrameComponent& c : components) {
            p.insert(p.end(), {c.id, c.factors, c.quant});
        }
        return Segment(code, p);
    }
    StreamBuilder& Baseline(uint16_t height, uint16_t width, uint8_t count = 3) {
        if (count == 1) {
            return Frame(0xC0, 8, height, width, {{1, 0x11, 0}});
        }
        return Frame(0xC0, 8, height, width, {{1, 0x22, 0}, {2, 0x11, 1}, {3, 0x11, 1}});
    }

    StreamBuilder& Scan(std::initializer_list<ScanComponent> components, uint8_t ss = 0, uint8_t se = 63,
                        uint8_t ahal = 0) {
        Bytes p = {static_cast<uint8_t>(components.size())};
        for (const ScanComponent& c : components) {
            p.insert(p.end(), {c.id, c.tables});
        }
        p.insert(p.end(), {ss, se, ahal});
        return Segment(0xDA, p);
    }
    // A scan over components 1..count with tables 0 for the first and 1 for the others.
    StreamBuilder& ScanAll(uint8_t count = 3) {
        if (count == 1) {
            return Scan({{1, 0x00}});
        }
        return Scan({{1, 0x00}, {2, 0x11}, {3, 0x11}});
    }
    // A few bytes of entropy-coded data, then EOI.
    StreamBuilder& Data() { return Raw({0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9}); }

    // 8-bit quantisation tables numbered 0..count-1, entry i of table t = t * 64 + i + 1 (mod 256).
    StreamBuilder& Quant(uint8_t count = 2) {
        Bytes p;
        for (uint8_t t = 0; t < count; ++t) {
            p.push_back(t);
            for (int i = 0; i < 64; ++i) {
                p.push_back(static_cast<uint8_t>(t * 64 + i + 1));
            }
        }
        return Segment(0xDB, p);
    }
    // Small DC and AC tables 0 and 1: two codes of length 2 each.
    StreamBuilder& Huffman() {
        Bytes p;
        for (uint8_t kind : {0x00, 0x01, 0x10, 0x11}) {
            p.push_back(kind);
            for (int length = 1; length <= 16; ++length) {
                p.push_back(length == 2 ? 2 : 0);
            }
            p.insert(p.end(), {static_cast<uint8_t>(kind + 1), static_cast<uint8_t>(kind + 2)});
        }
        return Segment(0xC4, p);
    }
    StreamBuilder& Tables() { return Quant().Huffman(); }

    StreamBuilder& Jfif(uint8_t unit, uint16_t x, uint16_t y, uint8_t thumbWidth = 0, uint8_t thumbHeight = 0) {
        Bytes p;
        AppendText(p, "JFIF", true);
        p.insert(p.end(), {1, 2, unit});
        AppendBe16(p, x);
        AppendBe16(p, y);
        p.insert(p.end(), {thumbWidth, thumbHeight});
        return Segment(0xE0, p);
    }
    StreamBuilder& Adobe(uint8_t transform, const char* name = "Adobe") {
        Bytes p;
        AppendText(p, name, false);
        p.insert(p.end(), {0, 100, 0, 0, 0, 0, transform});
        return Segment(0xEE, p);
    }
    StreamBuilder& Comment(const std::string& text, bool withZero = false, int lengthAdjust = 0) {
        Bytes p;
        AppendText(p, text, withZero);
        return Segment(0xFE, p, lengthAdjust);
    }

    // A complete three-component baseline stream.
    StreamBuilder& Minimal(uint16_t height = 16, uint16_t width = 32) {
        return Soi().Tables().Baseline(height, width).ScanAll().Data();
    }

    const Bytes& bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

private:
    Bytes bytes_;
};

// The payload of an AVI1 segment.
inline Bytes Avi1Payload(uint8_t polarity, const Bytes& sizes = {}) {
    Bytes p;
    AppendText(p, "AVI1", false);
    p.push_back(polarity);
    p.push_back(0);
    p.insert(p.end(), sizes.begin(), sizes.end());
    return p;
}

// A Photoshop payload with the given image resources (identifier, name, data).
struct PhotoshopResource {
    uint16_t id;
    std::string name;
    Bytes data;
};

inline Bytes PhotoshopPayload(std::initializer_list<PhotoshopResource> resources) {
    Bytes p;
    AppendText(p, "Photoshop 3.0", true);
    for (const PhotoshopResource& r : resources) {
        AppendText(p, "8BIM", false);
        AppendBe16(p, r.id);
        p.push_back(static_cast<uint8_t>(r.name.size()));
        AppendText(p, r.name, false);
        if ((r.name.size() + 1) % 2 != 0) {
            p.push_back(0);
        }
        AppendBe32(p, static_cast<uint32_t>(r.data.size()));
        p.insert(p.end(), r.data.begin(), r.data.end());
        if (r.data.size() % 2 != 0) {
            p.push_back(0);
        }
    }
    return p;
}

// Resolution resource data: horizontal resolution, its unit, vertical resolution.
inline Bytes ResolutionInfo(uint16_t x, uint16_t unit, uint16_t y) {
    Bytes d;
    AppendBe16(d, x);
    AppendBe16(d, 0);
    AppendBe16(d, unit);
    AppendBe16(d, 1);
    AppendBe16(d, y);
    AppendBe16(d, 0);
    AppendBe16(d, unit);
    AppendBe16(d, 1);
    return d;
}

}  // namespace vorn::test
