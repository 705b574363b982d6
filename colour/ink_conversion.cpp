#include "ink_conversion.h"

#include <algorithm>
#include <cmath>

namespace vorncnv {

namespace {

// Light reflected through one ink and black, both as the share of paper left
// uncovered: a naive model with no dot gain or ink interaction.
uint8_t Reflect(int32_t ink, int32_t black) {
    const int32_t product = (255 - ink) * (255 - black);
    return static_cast<uint8_t>((product + 127) / 255);
}

uint8_t ClampToByte(double value) {
    return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

struct Inks {
    uint8_t cyan;
    uint8_t magenta;
    uint8_t yellow;
};

// A YCCK stream's luma and chroma encode the ink amounts of cyan, magenta and
// yellow directly, with the full-range transform of JFIF.
Inks InksFromYcc(int32_t y, int32_t cb, int32_t cr) {
    const double blueDifference = cb - 128;
    const double redDifference = cr - 128;
    return {ClampToByte(y + 1.402 * redDifference),
            ClampToByte(y - 0.344136 * blueDifference - 0.714136 * redDifference),
            ClampToByte(y + 1.772 * blueDifference)};
}

}  // namespace

void ConvertCmykToBgr(const uint8_t* source, uint8_t* destination, int32_t pixelCount) {
    for (int32_t pixel = 0; pixel < pixelCount; ++pixel, source += 4, destination += 3) {
        // All four bytes are read before any is written, so a row may be
        // converted in place.
        const int32_t cyan = source[0];
        const int32_t magenta = source[1];
        const int32_t yellow = source[2];
        const int32_t black = source[3];
        destination[0] = Reflect(yellow, black);
        destination[1] = Reflect(magenta, black);
        destination[2] = Reflect(cyan, black);
    }
}

void ConvertYcckToBgr(const uint8_t* source, uint8_t* destination, int32_t pixelCount) {
    for (int32_t pixel = 0; pixel < pixelCount; ++pixel, source += 4, destination += 3) {
        const Inks inks = InksFromYcc(255 - source[0], 255 - source[1], 255 - source[2]);
        const int32_t black = source[3];
        destination[0] = Reflect(inks.yellow, black);
        destination[1] = Reflect(inks.magenta, black);
        destination[2] = Reflect(inks.cyan, black);
    }
}

}  // namespace vorncnv
