// A context with a 16 x 16 MCU and the colour library in its usual state.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "frame/colour_bridge.h"
#include "frame/context.h"
#include "frame/module.h"
#include "support/test_support.h"

namespace vorn::test {

using Bgr = std::array<uint8_t, 3>;

class ColourContextTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        SetColourLibraryFileName(nullptr);
        // Drops whatever an earlier test left loaded, so the next opening loads the library by its
        // usual name.
        ReleaseColourLibrary();
        context_ = CreateCodecContext();
        ASSERT_NE(context_, nullptr);
        ResetCodecDefaults(context_, 0);
        // Set after the reset, so these sizes hold whatever defaults it writes.
        Bands(context_).mcuPixelWidth = 16;
        Bands(context_).mcuPixelHeight = 16;
    }

    void TearDown() override {
        // The order matters: the conversion belongs to the library and is recorded in the context,
        // so it goes before both. The base teardown comes last, once everything has been given
        // back.
        CloseConversion(context_);
        DestroyCodecContext(context_);
        SetColourLibraryFileName(nullptr);
        ReleaseColourLibrary();
        KernelLeakCheck::TearDown();
    }

    // Converts pixels through the context's open conversion.
    std::vector<uint8_t> Convert(const std::vector<uint8_t>& source, int32_t sourceBytes) {
        // With four source bytes a pixel, 64 bytes make 16 pixels and 48 bytes of output.
        const int32_t pixels = static_cast<int32_t>(source.size()) / sourceBytes;
        std::vector<uint8_t> destination(static_cast<size_t>(pixels) * 3);
        ConvertColourRow(context_, source.data(), destination.data(), pixels);
        return destination;
    }

    CodecContext* context_ = nullptr;
};

// Opens a CIELab conversion with any record, straight through the library's entry.
inline ColourConversion OpenLabWith(int32_t sourceType, int32_t destinationType, const int32_t gamut[6],
                                    int32_t temperature) {
    ColourLabRecord record{{32, 63}, {gamut[0], gamut[1], gamut[2], gamut[3], gamut[4], gamut[5]}, temperature};
    ColourLabParameters block{};
    block.blockSize = sizeof block;
    block.kind = 1;
    block.illuminant = &record.illuminantTemperature;
    block.record = &record;
    block.variant = 1;
    ColourConversion conversion = 0;
    // The load is tested first because initEntry is set only by a successful load. Either failure
    // returns 0; any other handle is the caller's to pass to freeEntry.
    if (EnsureColourLibrary() != 1 || Module().initEntry(&conversion, sourceType, destinationType, &block) != 1) {
        return 0;
    }
    return conversion;
}

inline std::vector<uint8_t> ConvertWith(ColourConversion conversion, const std::vector<uint8_t>& source) {
    // Source and destination are the same size, which suits only three-byte formats, not CMYK.
    std::vector<uint8_t> destination(source.size());
    Module().convertEntry(conversion, source.data(), destination.data(), static_cast<int32_t>(source.size() / 3), 1,
                          0, 0);
    return destination;
}

// Pairs of zero code and range for L, a and b, the range spread over 255 codes: a b of 20 becomes
// 96 + 20 * 255 / 200, about 121.
inline constexpr int32_t kDefaultGamut[6] = {0, 100, 128, 170, 96, 200};

}  // namespace vorn::test
