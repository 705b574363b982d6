// Lossless streams through fltLoad against images nobody on the team made:
// the corpus files with their reference decodes, and streams written by two
// independent lossless encoders from images whose samples we know.
#include <gtest/gtest.h>
#include <png.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/lossless_builder.h"
#include "support/load_support.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kSof3 = 0xC3;
constexpr uint8_t kSos = 0xDA;

// The frame marker of a stream: the first SOFn before its first SOS, or 0.
uint8_t FrameMarker(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 4 || bytes[0] != kMarkerPrefix || bytes[1] != 0xD8) {
        return 0;
    }
    size_t at = 2;
    while (at + 4 <= bytes.size() && bytes[at] == kMarkerPrefix) {
        const uint8_t code = bytes[at + 1];
        if (code == kSos) {
            return 0;
        }
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
            return code;
        }
        at += 2 + ((static_cast<size_t>(bytes[at + 2]) << 8) | bytes[at + 3]);
    }
    return 0;
}

// A PNG as its stored samples (16-bit samples as they are, no scaling).
bool ReadPng(const std::string& path, Picture* picture) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool ok = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_read_png(png, info, PNG_TRANSFORM_EXPAND, nullptr);
        picture->width = static_cast<int32_t>(png_get_image_width(png, info));
        picture->height = static_cast<int32_t>(png_get_image_height(png, info));
        picture->channels = png_get_channels(png, info);
        const int depth = png_get_bit_depth(png, info);
        picture->maxValue = depth == 16 ? 65535 : 255;
        png_bytepp rows = png_get_rows(png, info);
        picture->samples.assign(static_cast<size_t>(picture->width) * picture->height * picture->channels, 0);
        for (int32_t y = 0; y < picture->height; ++y) {
            for (int32_t x = 0; x < picture->width * picture->channels; ++x) {
                const png_bytep row = rows[y];
                picture->samples[static_cast<size_t>(y) * picture->width * picture->channels + x] =
                    depth == 16 ? static_cast<uint16_t>((row[2 * x] << 8) | row[2 * x + 1]) : row[x];
            }
        }
        ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return ok;
}

// Where two pictures first differ, or "" when they are equal.
std::string FirstDifference(const Picture& decoded, const Picture& expected) {
    if (decoded.width != expected.width || decoded.height != expected.height ||
        decoded.channels != expected.channels) {
        return "shape " + std::to_string(decoded.width) + "x" + std::to_string(decoded.height) + "x" +
               std::to_string(decoded.channels) + " instead of " + std::to_string(expected.width) + "x" +
               std::to_string(expected.height) + "x" + std::to_string(expected.channels);
    }
    for (size_t i = 0; i < expected.samples.size(); ++i) {
        if (decoded.samples[i] != expected.samples[i]) {
            return "sample " + std::to_string(i) + ": " + std::to_string(decoded.samples[i]) + " instead of " +
                   std::to_string(expected.samples[i]);
        }
    }
    return "";
}

class LosslessCorpusTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        if (!CorpusAvailable()) {
            GTEST_SKIP() << "no corpus";
        }
        KernelLeakCheck::SetUp();
    }
};

struct ReferenceCase {
    const char* stream;
    const char* reference;
};

TEST_F(LosslessCorpusTest, FilesWithReferencesDecodeExactly) {
    const std::string dir = "jpeg-decoder/reftest/images/lossless/";
    // The seven predictor files code one image; 12-bit and 10-bit files too.
    const ReferenceCase cases[] = {
        {"1/jpeg_lossless_sel1.jpg", "1/jpeg_lossless_sel1.png"},
        {"1/jpeg_lossless_sel2.jpg", "1/jpeg_lossless_sel1.png"},
        {"1/jpeg_lossless_sel3.jpg", "1/jpeg_lossless_sel1.png"},
        {"1/jpeg_lossless_sel4.jpg", "1/jpeg_lossless_sel1.png"},
        {"1/jpeg_lossless_sel5.jpg", "1/jpeg_lossless_sel1.png"},
        {"1/jpeg_lossless_sel6.jpg", "1/jpeg_lossless_sel1.png"},
        {"1/jpeg_lossless_sel7.jpg", "1/jpeg_lossless_sel1.png"},
        {"1/lossless16bit.jpg", "1/lossless16bit.png"},
        {"2/MR4.jpg", "2/MR4.png"},
        {"2/XA1.jpg", "2/XA1.png"},
    };
    for (const ReferenceCase& c : cases) {
        SCOPED_TRACE(c.stream);
        Picture expected;
        ASSERT_TRUE(ReadPng(CorpusDir() + "/" + dir + c.reference, &expected));
        const FilterDecode decode = DecodeWithFilter(CorpusDir() + "/" + dir + c.stream);
        ASSERT_TRUE(decode.Succeeded()) << decode.result;
        EXPECT_TRUE(decode.AllRowsDelivered());
        EXPECT_EQ(FirstDifference(decode.picture, expected), "");
    }
}

TEST_F(LosslessCorpusTest, EveryLosslessFileEndsWithAResultCode) {
    int32_t seen = 0;
    for (const std::string& name : CorpusFiles()) {
        if (FrameMarker(ReadFileBytes(CorpusDir() + "/" + name)) != kSof3) {
            continue;
        }
        SCOPED_TRACE(name);
        ++seen;
        const FilterDecode decode = DecodeWithFilter(CorpusDir() + "/" + name);
        EXPECT_TRUE(decode.Succeeded() || decode.result < 0) << decode.result;
    }
    EXPECT_GE(seen, 15);
}

// ---------------------------------------------------------------------------
// Streams from independent encoders

// Smooth ramps with noise on top, so that every predictor sees real
// differences, both signs and large jumps at the noise's edges.
Picture TestPicture(int32_t width, int32_t height, int32_t channels, int32_t maxValue) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = channels;
    picture.maxValue = maxValue;
    picture.samples.resize(static_cast<size_t>(width) * height * channels);
    uint32_t seed = 12345;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            for (int32_t c = 0; c < channels; ++c) {
                seed = seed * 1103515245u + 12345u;
                const int64_t ramp = (static_cast<int64_t>(x) * (7 + c) + y * 5) * (maxValue + 1) / 512;
                const int64_t noise = static_cast<int64_t>((seed >> 16) % 64) * (maxValue + 1) / 1024;
                const int64_t spike = (x + y + c) % 29 == 0 ? maxValue : 0;
                picture.samples[picture.Index(x, y, c)] =
                    static_cast<uint16_t>((ramp + noise + spike) % (maxValue + 1));
            }
        }
    }
    return picture;
}

bool HaveTool(const char* tool) {
    const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// One component as the raw sample file the PVRG encoder reads: bytes up to
// 8 bits, big-endian 16-bit words above.
void WriteRawComponent(const Picture& picture, int32_t component, int32_t precision, const std::string& path) {
    std::vector<uint8_t> bytes;
    for (int32_t y = 0; y < picture.height; ++y) {
        for (int32_t x = 0; x < picture.width; ++x) {
            const uint16_t value = picture.At(x, y, component);
            if (precision > 8) {
                bytes.push_back(static_cast<uint8_t>(value >> 8));
            }
            bytes.push_back(static_cast<uint8_t>(value));
        }
    }
    WriteFileBytes(path, bytes);
}

// PGM (one channel) or PPM (three), 16-bit samples big-endian above 255.
void WritePortableMap(const Picture& picture, const std::string& path) {
    const std::string header = std::string(picture.channels == 3 ? "P6" : "P5") + "\n" +
                               std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n" +
                               std::to_string(picture.maxValue) + "\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    for (const uint16_t value : picture.samples) {
        if (picture.maxValue > 255) {
            bytes.push_back(static_cast<uint8_t>(value >> 8));
        }
        bytes.push_back(static_cast<uint8_t>(value));
    }
    WriteFileBytes(path, bytes);
}

// Colour rows hold 8 bits per sample: deeper colour samples arrive as their
// top 8 bits.
Picture EightBitColour(const Picture& picture, int32_t precision) {
    if (picture.channels != 3 || precision <= 8) {
        return picture;
    }
    Picture out = picture;
    out.maxValue = 255;
    for (uint16_t& sample : out.samples) {
        sample = static_cast<uint16_t>(sample >> (precision - 8));
    }
    return out;
}

// Two habits of this encoder part from the standard, and the reference
// decoder reads such streams back wrongly too. It predicts the first row
// with the scan's predictor and default values above it, where the standard
// takes the left sample: only predictors 1, 4 and 5 give the same values, so
// only their streams are compared with the source (the others with the
// reference decoder). And it keeps predicting across restart markers, so
// its streams have no restart intervals here; the reference encoder and the
// hand-made streams cover restarts.
bool PvrgFirstRowIsStandard(int32_t predictor) { return predictor == 1 || predictor == 4 || predictor == 5; }

struct PvrgCase {
    int32_t predictor;
    int32_t precision;
    int32_t channels;
};

std::string PvrgName(const PvrgCase& c) {
    return "k" + std::to_string(c.predictor) + "_p" + std::to_string(c.precision) + "_c" + std::to_string(c.channels);
}

class LosslessPeerTest : public KernelLeakCheck {};

TEST_F(LosslessPeerTest, PvrgStreamsDecodeToTheirSource) {
    if (!HaveTool("pvrg-jpeg")) {
        GTEST_SKIP() << "pvrg-jpeg is not installed";
    }
    const bool checkAgainstReference = HaveTool("jpeg");
    constexpr int32_t kWidth = 37;
    constexpr int32_t kHeight = 23;
    std::vector<PvrgCase> cases;
    for (int32_t predictor = 1; predictor <= 7; ++predictor) {
        for (const int32_t precision : {8, 12, 16}) {
            cases.push_back({predictor, precision, 1});
        }
        cases.push_back({predictor, 8, 3});
    }
    for (const PvrgCase& c : cases) {
        const std::string name = PvrgName(c);
        SCOPED_TRACE(name);
        const Picture source = TestPicture(kWidth, kHeight, c.channels, (1 << c.precision) - 1);
        std::string command = "pvrg-jpeg -iw " + std::to_string(kWidth) + " -ih " + std::to_string(kHeight) +
                              " -k " + std::to_string(c.predictor) + " -p " + std::to_string(c.precision);
        const std::string stream = TempPath(name + ".jpg");
        command += " -s " + stream;
        for (int32_t component = 0; component < c.channels; ++component) {
            const std::string raw = TempPath(name + "_" + std::to_string(component) + ".raw");
            WriteRawComponent(source, component, c.precision, raw);
            command += " -ci " + std::to_string(component + 1) + " " + raw;
        }
        ASSERT_TRUE(RunQuietly(command)) << command;
        const FilterDecode decode = DecodeWithFilter(stream);
        ASSERT_TRUE(decode.Succeeded()) << decode.result;
        EXPECT_TRUE(decode.AllRowsDelivered());
        if (PvrgFirstRowIsStandard(c.predictor)) {
            EXPECT_EQ(FirstDifference(decode.picture, source), "");
        }
        // The reference decoder clamps samples that leave the range, so
        // only 16-bit grey, whose arithmetic wraps without clamping, is
        // compared with it.
        if (checkAgainstReference && c.precision == 16 && c.channels == 1) {
            const std::string decoded = TempPath(name + (c.channels == 3 ? ".ppm" : ".pgm"));
            ASSERT_TRUE(RunQuietly("jpeg " + stream + " " + decoded));
            Picture reference;
            ASSERT_TRUE(ReadPortableMap(decoded, &reference));
            reference.maxValue = decode.picture.maxValue;
            EXPECT_EQ(FirstDifference(decode.picture, reference), "") << "against the reference decoder";
        }
    }
}

struct ReferenceEncoderCase {
    int32_t precision;
    int32_t channels;
    int32_t restartMcus;
};

TEST_F(LosslessPeerTest, ReferenceEncoderStreamsDecodeToTheirSource) {
    if (!HaveTool("jpeg")) {
        GTEST_SKIP() << "the JPEG reference software is not installed";
    }
    // Intervals of one sample, of parts of rows, of one row and of two rows.
    const ReferenceEncoderCase cases[] = {{8, 1, 0},  {12, 1, 0},  {8, 3, 0},  {8, 1, 1},  {12, 1, 2},
                                          {8, 3, 1},  {8, 1, 45},  {12, 1, 90}, {8, 3, 45}, {8, 1, 7}};
    for (const ReferenceEncoderCase& c : cases) {
        const std::string name = "ref_p" + std::to_string(c.precision) + "_c" + std::to_string(c.channels) + "_z" +
                                 std::to_string(c.restartMcus);
        SCOPED_TRACE(name);
        const Picture source = TestPicture(45, 31, c.channels, (1 << c.precision) - 1);
        const std::string input = TempPath(name + (c.channels == 3 ? ".ppm" : ".pgm"));
        const std::string stream = TempPath(name + ".jpg");
        WritePortableMap(source, input);
        std::string command = "jpeg -p -c -h";
        if (c.restartMcus != 0) {
            command += " -z " + std::to_string(c.restartMcus);
        }
        command += " " + input + " " + stream;
        ASSERT_TRUE(RunQuietly(command)) << command;
        ASSERT_EQ(FrameMarker(ReadFileBytes(stream)), kSof3);
        const FilterDecode decode = DecodeWithFilter(stream);
        ASSERT_TRUE(decode.Succeeded()) << decode.result;
        EXPECT_TRUE(decode.AllRowsDelivered());
        EXPECT_EQ(FirstDifference(decode.picture, source), "");
    }
}

struct HandCase {
    uint8_t predictor;
    uint8_t precision;
    uint8_t components;
    uint16_t restartInterval;
};

// Streams whose every difference we chose: the reference decoder gives back
// the source (so the streams follow the standard's rules, restarts included),
// and so must we.
TEST_F(LosslessPeerTest, HandStreamsDecodeAsTheReferenceDecoderDecodesThem) {
    if (!HaveTool("jpeg")) {
        GTEST_SKIP() << "the JPEG reference software is not installed";
    }
    constexpr uint16_t kWidth = 19;
    constexpr uint16_t kHeight = 9;
    std::vector<HandCase> cases;
    for (uint8_t predictor = 1; predictor <= 7; ++predictor) {
        for (const uint16_t interval : {uint16_t{0}, uint16_t{1}, uint16_t{5}, kWidth, uint16_t{2 * kWidth}}) {
            cases.push_back({predictor, 8, 1, interval});
        }
        cases.push_back({predictor, 16, 1, kWidth});
        cases.push_back({predictor, 12, 1, 3 * kWidth});
        cases.push_back({predictor, 8, 3, kWidth});
        cases.push_back({predictor, 12, 3, 0});
    }
    for (const HandCase& c : cases) {
        const std::string name = "hand_k" + std::to_string(c.predictor) + "_p" + std::to_string(c.precision) + "_c" +
                                 std::to_string(c.components) + "_r" + std::to_string(c.restartInterval);
        SCOPED_TRACE(name);
        const Picture source = TestPicture(kWidth, kHeight, c.components, (1 << c.precision) - 1);
        LosslessStreamSpec spec;
        spec.width = kWidth;
        spec.height = kHeight;
        spec.precision = c.precision;
        spec.components = c.components;
        spec.predictor = c.predictor;
        spec.restartInterval = c.restartInterval;
        spec.samples = source.samples;
        const std::string stream = TempPath(name + ".jpg");
        WriteFileBytes(stream, BuildLosslessJpeg(spec));
        const std::string decoded = TempPath(name + (c.components == 3 ? ".ppm" : ".pgm"));
        ASSERT_TRUE(RunQuietly("jpeg " + stream + " " + decoded));
        Picture reference;
        ASSERT_TRUE(ReadPortableMap(decoded, &reference));
        reference.maxValue = source.maxValue;
        ASSERT_EQ(FirstDifference(reference, source), "") << "the reference decoder reads the stream differently";
        const FilterDecode decode = DecodeWithFilter(stream);
        ASSERT_TRUE(decode.Succeeded()) << decode.result;
        EXPECT_EQ(FirstDifference(decode.picture, EightBitColour(source, c.precision)), "");
    }
}

}  // namespace
}  // namespace vorn::test
