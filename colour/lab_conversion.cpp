/*
 * Converts pixels between three-byte CIELab codes and BGR bytes. PrepareLabSpace has to succeed
 * first: it folds the change of white and the sRGB matrix into one matrix and its inverse, so the
 * pixel loops need a single matrix product each way. ConvertLabToBgr goes from codes through Lab,
 * XYZ and linear RGB to sRGB codes, and ConvertBgrToLab runs the same steps backwards. Both only
 * read the LabSpace, and they share one set of sRGB tables built on first use.
 */
#include "lab_conversion.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vorncnv {

namespace {

using Matrix = double[3][3];

// The six gamut values come in the order a colour-fax stream carries them: L
// offset, L range, a offset, a range, b offset, b range. An offset is the code
// that stands for zero and a range is the CIELab span of the codes 0 to 255,
// so value = (code - offset) * range / 255. The usual 0, 100, 128, 170, 96,
// 200 gives L 0 to 100, a -85 to 85 and b -75 to 125.
constexpr double kCodeSpan = 255.0;

// Where the cube root part of the Lab curve meets its straight part. Both give 6/29 at a ratio of
// (6/29)^3, about 0.008856, with equal slope, so LabCurve and InverseLabCurve have no jump there.
constexpr double kEpsilon = 6.0 / 29.0;

// sRGB primaries with their D65 white.
constexpr Matrix kXyzFromSrgb = {{0.4124564, 0.3575761, 0.1804375},
                                 {0.2126729, 0.7151522, 0.0721750},
                                 {0.0193339, 0.1191920, 0.9503041}};
// Equals the row sums of kXyzFromSrgb, so linear RGB 1, 1, 1 is exactly this white up to rounding;
// the two constants have to change together.
constexpr double kD65[3] = {0.95047, 1.0, 1.08883};

// Cone responses for carrying colours from one white to another.
constexpr Matrix kBradford = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};

struct Illuminant {
    int32_t temperature;
    double white[3];
};

// The entry for 65 repeats kD65, which makes its adaptation the identity up to rounding.
constexpr Illuminant kIlluminants[] = {
    {50, {0.96422, 1.0, 0.82521}},
    {65, {0.95047, 1.0, 1.08883}},
    {75, {0.94972, 1.0, 1.22638}},
};

// The product must be a separate matrix, because its entries are written while both factors are
// still being read. Apply has the same rule for its vectors.
void Multiply(const Matrix& left, const Matrix& right, Matrix& product) {
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            product[row][column] = left[row][0] * right[0][column] + left[row][1] * right[1][column] +
                                   left[row][2] * right[2][column];
        }
    }
}

void Apply(const Matrix& matrix, const double in[3], double out[3]) {
    for (int row = 0; row < 3; ++row) {
        out[row] = matrix[row][0] * in[0] + matrix[row][1] * in[1] + matrix[row][2] * in[2];
    }
}

// Divides the adjugate by the determinant, so the matrix must be invertible. The three cofactors
// of the first row serve twice: for the determinant and as the first column of the inverse.
void Invert(const Matrix& m, Matrix& inverse) {
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double determinant = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    inverse[0][0] = c00 / determinant;
    inverse[1][0] = c01 / determinant;
    inverse[2][0] = c02 / determinant;
    inverse[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / determinant;
    inverse[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / determinant;
    inverse[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / determinant;
    inverse[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / determinant;
    inverse[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / determinant;
    inverse[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / determinant;
}

// XYZ under the D65 white from XYZ under the given white, so that the
// illuminant's white becomes the display's white.
void AdaptToD65(const double white[3], Matrix& adaptation) {
    double sourceCone[3];
    double targetCone[3];
    Apply(kBradford, white, sourceCone);
    Apply(kBradford, kD65, targetCone);
    Matrix scale = {{targetCone[0] / sourceCone[0], 0, 0},
                    {0, targetCone[1] / sourceCone[1], 0},
                    {0, 0, targetCone[2] / sourceCone[2]}};
    Matrix fromCone;
    Invert(kBradford, fromCone);
    Matrix scaled;
    // Products act from right to left: XYZ to cone responses, each response scaled by the ratio of
    // the whites, then back to XYZ.
    Multiply(scale, kBradford, scaled);
    Multiply(fromCone, scaled, adaptation);
}

// The straight part covers codes 0 to 10, as 10/255 is 0.0392 and 11/255 is 0.0431.
double LinearFromSrgb(double encoded) {
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

// The linear value of every code, and the linear values halfway between
// neighbouring codes, so that a linear value rounds to its nearest code.
struct SrgbTables {
    std::array<double, 256> linear;
    std::array<double, 255> midpoints;
};

const SrgbTables& Srgb() {
    static const SrgbTables tables = [] {
        SrgbTables built{};
        for (int code = 0; code < 256; ++code) {
            built.linear[code] = LinearFromSrgb(code / 255.0);
        }
        for (int code = 0; code < 255; ++code) {
            // The half step is taken on the encoded scale and then made linear; averaging two
            // linear values would put the boundary elsewhere on the curved part.
            built.midpoints[code] = LinearFromSrgb((code + 0.5) / 255.0);
        }
        return built;
    }();
    return tables;
}

// Counts the midpoints not above the value, which is the code itself. With 255 midpoints the count
// stays within 0 to 255, so out-of-gamut values need no clamp: negatives give 0 and values above 1
// give 255. The first midpoint is about 0.00015, so 0.0001 gives 0 and 0.0002 gives 1.
uint8_t SrgbCode(double linear) {
    const auto& midpoints = Srgb().midpoints;
    return static_cast<uint8_t>(std::upper_bound(midpoints.begin(), midpoints.end(), linear) - midpoints.begin());
}

double LabCurve(double ratio) {
    return ratio > kEpsilon * kEpsilon * kEpsilon ? std::cbrt(ratio)
                                                  : ratio / (3 * kEpsilon * kEpsilon) + 4.0 / 29.0;
}

double InverseLabCurve(double value) {
    return value > kEpsilon ? value * value * value : 3 * kEpsilon * kEpsilon * (value - 4.0 / 29.0);
}

uint8_t LabCode(double value, double offset, double range) {
    // A zero range cannot be divided by, so every value then maps to the offset. With offset 96
    // and range 200, b = 50 gives 63.75 + 96 = 159.75, stored as 160.
    const double code = range != 0 ? value * kCodeSpan / range + offset : offset;
    return static_cast<uint8_t>(std::clamp(std::lround(code), 0L, 255L));
}

}  // namespace

bool PrepareLabSpace(const ColourLabRecord& record, LabSpace& space) {
    const Illuminant* illuminant = nullptr;
    for (const Illuminant& candidate : kIlluminants) {
        if (candidate.temperature == record.illuminantTemperature) {
            illuminant = &candidate;
        }
    }
    // Returns before anything is written, so the caller's space is unchanged on failure.
    if (illuminant == nullptr) {
        return false;
    }
    for (int channel = 0; channel < 3; ++channel) {
        space.offset[channel] = record.gamut[2 * channel];
        space.range[channel] = record.gamut[2 * channel + 1];
        space.white[channel] = illuminant->white[channel];
    }
    Matrix adaptation;
    AdaptToD65(space.white, adaptation);
    Matrix srgbFromXyz;
    Invert(kXyzFromSrgb, srgbFromXyz);
    // The adaptation stands on the right because it must act on the XYZ values before the sRGB
    // matrix, which expects D65.
    Multiply(srgbFromXyz, adaptation, space.rgbFromXyz);
    Invert(space.rgbFromXyz, space.xyzFromRgb);
    return true;
}

void ConvertLabToBgr(const LabSpace& space, const uint8_t* source, uint8_t* destination, int32_t pixelCount) {
    for (int32_t pixel = 0; pixel < pixelCount; ++pixel, source += 3, destination += 3) {
        double lab[3];
        for (int channel = 0; channel < 3; ++channel) {
            lab[channel] = (source[channel] - space.offset[channel]) * space.range[channel] / kCodeSpan;
        }
        const double fy = (lab[0] + 16.0) / 116.0;
        // A neutral pixel has a = b = 0 and so three equal values; scaled by the white they become
        // equal red, green and blue. L = 100 gives 1 for each, which is the white itself.
        const double f[3] = {fy + lab[1] / 500.0, fy, fy - lab[2] / 200.0};
        double xyz[3];
        for (int channel = 0; channel < 3; ++channel) {
            xyz[channel] = space.white[channel] * InverseLabCurve(f[channel]);
        }
        double rgb[3];
        Apply(space.rgbFromXyz, xyz, rgb);
        destination[0] = SrgbCode(rgb[2]);
        destination[1] = SrgbCode(rgb[1]);
        destination[2] = SrgbCode(rgb[0]);
    }
}

void ConvertBgrToLab(const LabSpace& space, const uint8_t* source, uint8_t* destination, int32_t pixelCount) {
    const auto& linear = Srgb().linear;
    for (int32_t pixel = 0; pixel < pixelCount; ++pixel, source += 3, destination += 3) {
        const double rgb[3] = {linear[source[2]], linear[source[1]], linear[source[0]]};
        double xyz[3];
        Apply(space.xyzFromRgb, rgb, xyz);
        double f[3];
        for (int channel = 0; channel < 3; ++channel) {
            // Dividing by the illuminant's white undoes the scaling in ConvertLabToBgr. BGR 255,
            // 255, 255 gives ratios of 1, hence L = 100 and a = b = 0, stored as 255, 128, 96 with
            // the usual gamut.
            f[channel] = LabCurve(xyz[channel] / space.white[channel]);
        }
        const double lab[3] = {116.0 * f[1] - 16.0, 500.0 * (f[0] - f[1]), 200.0 * (f[1] - f[2])};
        for (int channel = 0; channel < 3; ++channel) {
            destination[channel] = LabCode(lab[channel], space.offset[channel], space.range[channel]);
        }
    }
}

}  // namespace vorncnv
