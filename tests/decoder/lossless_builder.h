// Writes lossless JPEG streams by hand: one DC-style table in which every
// difference size 0 to 16 has a 5-bit code, and samples coded by the
// standard's prediction rules, so that a test controls every difference.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/entropy_fixture.h"
#include "decoder/jpeg_builder.h"

namespace vorn::test {

struct LosslessStreamSpec {
    uint16_t width = 4;
    uint16_t height = 2;
    uint8_t precision = 8;
    uint8_t components = 1;
    uint8_t predictor = 1;
    uint8_t pointTransform = 0;
    uint16_t restartInterval = 0;  // in samples (of every component), 0 for none
    // Samples row by row, components interleaved, already shifted down by
    // the point transform. Ignored when `differences` is given.
    std::vector<uint16_t> samples;
    // The coded differences themselves, one per sample and component.
    std::vector<int32_t> differences;
};

inline uint32_t LosslessPrediction(uint32_t predictor, int32_t ra, int32_t rb, int32_t rc) {
    switch (predictor) {
        case 1:
            return static_cast<uint32_t>(ra);
        case 2:
            return static_cast<uint32_t>(rb);
        case 3:
            return static_cast<uint32_t>(rc);
        case 4:
            return static_cast<uint32_t>(ra + rb - rc);
        case 5:
            return static_cast<uint32_t>(ra + ((rb - rc) >> 1));
        case 6:
            return static_cast<uint32_t>(rb + ((ra - rc) >> 1));
        case 7:
            return static_cast<uint32_t>((ra + rb) >> 1);
        default:
            return 0;
    }
}

// The differences that code `spec.samples`: the first row, and every row
// that a restart interval begins with, starts from the default prediction
// and goes on with the left sample; other rows start from the sample above.
inline std::vector<int32_t> LosslessDifferences(const LosslessStreamSpec& spec) {
    const uint32_t n = spec.components;
    const auto at = [&](uint32_t x, uint32_t y, uint32_t c) -> int32_t {
        return spec.samples[(static_cast<size_t>(y) * spec.width + x) * n + c];
    };
    const int32_t base = 1 << (spec.precision - spec.pointTransform - 1);
    std::vector<int32_t> differences;
    for (uint32_t y = 0; y < spec.height; ++y) {
        const uint64_t first = static_cast<uint64_t>(y) * spec.width;
        const bool firstRow = y == 0 || (spec.restartInterval != 0 && first % spec.restartInterval == 0);
        for (uint32_t x = 0; x < spec.width; ++x) {
            for (uint32_t c = 0; c < n; ++c) {
                uint32_t prediction = 0;
                if (x == 0) {
                    prediction = firstRow ? base : at(0, y - 1, c);
                } else if (firstRow) {
                    prediction = at(x - 1, y, c);
                } else {
                    prediction =
                        LosslessPrediction(spec.predictor, at(x - 1, y, c), at(x, y - 1, c), at(x - 1, y - 1, c));
                }
                int32_t difference = static_cast<int32_t>((static_cast<uint32_t>(at(x, y, c)) - prediction) & 0xFFFF);
                if (difference >= 32768) {
                    difference -= 65536;
                }
                differences.push_back(difference);
            }
        }
    }
    return differences;
}

inline HuffmanSpec LosslessTable() {
    std::vector<std::pair<uint8_t, int>> symbols;
    for (uint8_t size = 0; size <= 16; ++size) {
        symbols.emplace_back(size, 5);
    }
    return SpecFromLengths(symbols);
}

// The entropy-coded data: sizes and value bits, restart markers between intervals.
inline std::vector<uint8_t> LosslessScanData(const LosslessStreamSpec& spec, const std::vector<int32_t>& differences) {
    const std::vector<Code> codes = CodesBySymbol(LosslessTable());
    BitWriter writer;
    uint32_t marker = 0;
    for (size_t i = 0; i < differences.size(); ++i) {
        const size_t sample = i / spec.components;
        const bool intervalStart = sample != 0 && spec.restartInterval != 0 && sample % spec.restartInterval == 0;
        if (intervalStart && i % spec.components == 0) {
            writer.Marker(static_cast<uint8_t>(0xD0 + marker));
            marker = (marker + 1) % 8;
        }
        const int32_t difference = differences[i];
        // -32768 is coded by its size alone.
        const uint32_t size = difference == -32768 ? 16 : BitWriter::SizeOf(difference);
        writer.PutCode(codes, static_cast<uint8_t>(size));
        if (size > 0 && size < 16) {
            writer.PutValue(difference, size);
        }
    }
    writer.Flush();
    return writer.bytes;
}

inline std::vector<uint8_t> LosslessHeader(const LosslessStreamSpec& spec) {
    std::vector<uint8_t> out = {0xFF, 0xD8};
    if (spec.components == 3) {
        // Colour samples are red, green and blue, not luma and chroma.
        PutSegment(out, 0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0});
    }
    std::vector<uint8_t> frame = {spec.precision};
    PutBe16(frame, spec.height);
    PutBe16(frame, spec.width);
    frame.push_back(spec.components);
    for (uint8_t c = 0; c < spec.components; ++c) {
        frame.insert(frame.end(), {static_cast<uint8_t>(c + 1), 0x11, 0});
    }
    PutSegment(out, 0xC3, frame);
    std::vector<uint8_t> dht = {0x00};
    const HuffmanSpec table = LosslessTable();
    dht.insert(dht.end(), table.begin(), table.end());
    PutSegment(out, 0xC4, dht);
    if (spec.restartInterval != 0) {
        std::vector<uint8_t> dri;
        PutBe16(dri, spec.restartInterval);
        PutSegment(out, 0xDD, dri);
    }
    std::vector<uint8_t> scan = {spec.components};
    for (uint8_t c = 0; c < spec.components; ++c) {
        scan.insert(scan.end(), {static_cast<uint8_t>(c + 1), 0x00});
    }
    scan.insert(scan.end(), {spec.predictor, 0, spec.pointTransform});
    PutSegment(out, 0xDA, scan);
    return out;
}

// The whole stream, ending with EOI unless `withEnd` is false.
inline std::vector<uint8_t> BuildLosslessJpeg(const LosslessStreamSpec& spec, bool withEnd = true) {
    std::vector<uint8_t> out = LosslessHeader(spec);
    const std::vector<int32_t> differences = spec.differences.empty() ? LosslessDifferences(spec) : spec.differences;
    const std::vector<uint8_t> data = LosslessScanData(spec, differences);
    out.insert(out.end(), data.begin(), data.end());
    if (withEnd) {
        out.insert(out.end(), {0xFF, 0xD9});
    }
    return out;
}

}  // namespace vorn::test
