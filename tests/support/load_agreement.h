// What the load tests share: the kernel levels a host can ask for, the
// agreement we hold our decode to against a peer's, and a log of how close
// each decode came.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "support/load_support.h"
#include "vornflt/records.h"

namespace vorn::test {

struct KernelLevel {
    const char* name;
    uint32_t flags;
};

constexpr KernelLevel kLevels[] = {{"level 0", kLoadPlainKernels}, {"level 1", kLoadNoLevel2}, {"level 2", 0}};

// The agreement we hold our decode to against the peer's accurate transform
// with chroma replication. (Against its fast transform, whose own error at
// fine quantisation reaches 23 dB, a threshold would test the peer.)
constexpr double kMinimumPsnr = 40.0;
constexpr double kMaximumMeanDifference = 1.0;
// Ink streams go through a colour model on truncated samples: a loose check.
constexpr double kMinimumPsnrInk = 30.0;
constexpr double kMaximumMeanDifferenceInk = 3.0;

// Worst case and a histogram of PSNR values, printed at the end of a sweep.
class AgreementLog {
public:
    void Add(const std::string& what, double psnr, double meanDifference) {
        ++count_;
        ++buckets_[Bucket(psnr)];
        if (count_ == 1 || psnr < worstPsnr_) {
            worstPsnr_ = psnr;
            worstPsnrCase_ = what;
        }
        if (meanDifference > worstMean_) {
            worstMean_ = meanDifference;
            worstMeanCase_ = what;
        }
    }

    void Print(const char* title) const {
        std::ostringstream out;
        out << title << ": " << count_ << " decodes; worst PSNR " << worstPsnr_ << " dB (" << worstPsnrCase_
            << "); worst mean difference " << worstMean_ << " (" << worstMeanCase_ << ")\n  PSNR:";
        for (const auto& [label, count] : buckets_) {
            out << "  " << label << ": " << count;
        }
        std::printf("%s\n", out.str().c_str());
    }

private:
    static std::string Bucket(double psnr) {
        if (std::isinf(psnr)) {
            return "9 equal";
        }
        constexpr double kEdges[] = {30, 35, 40, 45, 50, 60};
        for (double edge : kEdges) {
            if (psnr < edge) {
                return std::to_string(static_cast<int>(edge) / 10) + " <" + std::to_string(static_cast<int>(edge));
            }
        }
        return "8 >=60";
    }

    int32_t count_ = 0;
    double worstPsnr_ = 0;
    std::string worstPsnrCase_;
    double worstMean_ = 0;
    std::string worstMeanCase_;
    std::map<std::string, int32_t> buckets_;
};

// Decodes the file at every level and checks each against the peer's
// decode. The mean-difference limit is in 8-bit units; deeper samples get
// the same share of their range.
inline void ExpectAgreesWithPeer(const std::string& path, const std::string& what, const Picture& expected,
                                 double minimumPsnr, AgreementLog& log,
                                 double maximumMeanDifference = kMaximumMeanDifference) {
    for (const KernelLevel& level : kLevels) {
        LoadOptionsForTest options;
        options.flags = level.flags;
        const FilterDecode decode = DecodeWithFilter(path, options);
        const std::string label = what + ", " + level.name;
        ASSERT_TRUE(decode.Succeeded()) << label << ": fltLoad returned " << decode.result;
        ASSERT_TRUE(decode.AllRowsDelivered()) << label;
        ASSERT_EQ(decode.picture.channels, expected.channels) << label;
        const PictureDifference difference = Compare(decode.picture, expected);
        const double psnr = difference.psnr;
        const double meanDifference = difference.meanAbsolute;
        log.Add(label, psnr, meanDifference);
        EXPECT_GE(psnr, minimumPsnr) << label;
        EXPECT_LE(meanDifference, maximumMeanDifference * expected.maxValue / 255.0) << label;
    }
}

// The ink model of our colour library applied to the peer's CMYK output. The
// peer gives Adobe streams' samples as stored, inverted (255 = no ink).
inline Picture InkToRgb(const Picture& cmyk, bool adobe) {
    Picture out;
    out.width = cmyk.width;
    out.height = cmyk.height;
    out.channels = 3;
    out.samples.resize(static_cast<size_t>(cmyk.width) * cmyk.height * 3);
    for (int32_t y = 0; y < cmyk.height; ++y) {
        for (int32_t x = 0; x < cmyk.width; ++x) {
            const int32_t black = adobe ? 255 - cmyk.At(x, y, 3) : cmyk.At(x, y, 3);
            for (int32_t c = 0; c < 3; ++c) {
                const int32_t ink = adobe ? 255 - cmyk.At(x, y, c) : cmyk.At(x, y, c);
                out.samples[out.Index(x, y, c)] = static_cast<uint16_t>(((255 - ink) * (255 - black) + 127) / 255);
            }
        }
    }
    return out;
}

}  // namespace vorn::test
