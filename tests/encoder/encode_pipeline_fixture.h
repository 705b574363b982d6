// Image rows held in memory and the loop that feeds them to the encode
// pipeline as a save path does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "encoder/encode_pipeline.h"
#include "encoder/encoder_fixture.h"

namespace vorn::test {

// Rows of 8-bit grey or 24-bit blue, green, red pixels.
struct TestRows {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 1;
    uint32_t stride = 0;
    std::vector<uint8_t> pixels;
};

// Smooth ramps with a little texture; `seed` varies it.
inline TestRows MakeRows(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
    TestRows rows{width, height, channels, (width * channels + 3) / 4 * 4, {}};
    rows.pixels.assign(static_cast<size_t>(rows.stride) * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < channels; ++c) {
                const uint32_t value = 20 + (x * (60 + 40 * c)) / std::max(width, 1u) +
                                       (y * (90 - 20 * c)) / std::max(height, 1u) + ((x * y + seed) % 5) * 4;
                rows.pixels[static_cast<size_t>(y) * rows.stride + x * channels + c] = static_cast<uint8_t>(value);
            }
        }
    }
    return rows;
}

// Lists the restart markers in entropy-coded data (0xFF followed by D0 to D7).
inline std::vector<uint8_t> RestartMarkers(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> markers;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] >= 0xD0 && bytes[i + 1] <= 0xD7) {
            markers.push_back(bytes[i + 1]);
        }
    }
    return markers;
}

class EncodePipelineFixture : public EncoderContextTest {
protected:
    // Starts the encoder and hands it every load it asks for; each load goes
    // to `loads`, from the first to the final empty one.
    int32_t EncodeImage(const TestRows& image, std::vector<NextBand>* loads) {
        if (const int32_t result = StartEncoder(context); result != kResultOk) {
            return result;
        }
        const uint32_t pixelBytes = image.channels;
        NextBand band = FirstLoad(context);
        if (loads != nullptr) {
            loads->push_back(band);
        }
        std::vector<uint8_t*> rows;
        while (band.right > band.left) {
            rows.clear();
            for (int32_t y = band.top; y < band.bottom; ++y) {
                rows.push_back(const_cast<uint8_t*>(image.pixels.data()) + static_cast<size_t>(y) * image.stride +
                               static_cast<size_t>(band.left) * pixelBytes);
            }
            if (const int32_t result = EncodeRows(context, rows.data(), &band); result != kResultOk) {
                return result;
            }
            if (loads != nullptr) {
                loads->push_back(band);
            }
        }
        return kResultOk;
    }
};

}  // namespace vorn::test
