// How much of the picture fltSave's files keep, against libjpeg-turbo's own
// compressor given our quantisation tables and sampling, and 12-bit grey
// files read by the JPEG reference software.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoder/encoder_fixture.h"
#include "encoder/save_fixture.h"
#include "support/load_support.h"

namespace vorn::test {
namespace {

// The position in the 8 x 8 block of the k-th coefficient in zig-zag order.
constexpr int kNaturalOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct FrameComponent {
    int h = 1;
    int v = 1;
    int table = 0;
};

// The quantisation tables (in natural order) and the frame's components as
// a stream declares them.
struct CodingSetup {
    std::array<std::array<unsigned int, 64>, 4> tables{};
    std::array<bool, 4> present{};
    std::vector<FrameComponent> components;
};

void ReadQuantTables(const std::vector<uint8_t>& payload, CodingSetup& setup) {
    size_t at = 0;
    while (at < payload.size()) {
        const int precision = payload[at] >> 4;
        const int slot = payload[at] & 3;
        ++at;
        for (int k = 0; k < 64; ++k) {
            const unsigned int value =
                precision != 0 ? Be16At(payload, at + 2 * static_cast<size_t>(k)) : payload[at + k];
            setup.tables[slot][kNaturalOrder[k]] = value;
        }
        at += precision != 0 ? 128 : 64;
        setup.present[slot] = true;
    }
}

void ReadFrameComponents(const std::vector<uint8_t>& payload, CodingSetup& setup) {
    const int count = payload[5];
    for (int c = 0; c < count; ++c) {
        const uint8_t* component = payload.data() + 6 + 3 * c;
        setup.components.push_back({component[1] >> 4, component[1] & 15, component[2]});
    }
}

CodingSetup ReadCodingSetup(const std::vector<uint8_t>& stream) {
    CodingSetup setup;
    for (const Segment& segment : SplitSegments(stream)) {
        if (segment.code == 0xDB) {
            ReadQuantTables(segment.payload, setup);
        } else if (segment.code == 0xC0 || segment.code == 0xC1) {
            ReadFrameComponents(segment.payload, setup);
        }
    }
    return setup;
}

// libjpeg-turbo's compressor with the accurate transform, our tables taken
// as they are (scale 100, no baseline clamp) and our sampling factors. Its
// chroma downsampling averages like ours.
std::vector<uint8_t> CompressLikeUs(const Picture& picture, const CodingSetup& setup) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(picture.width);
    cinfo.image_height = static_cast<JDIMENSION>(picture.height);
    cinfo.input_components = picture.channels;
    cinfo.in_color_space = picture.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    cinfo.dct_method = JDCT_ISLOW;
    for (int slot = 0; slot < 4; ++slot) {
        if (setup.present[slot]) {
            jpeg_add_quant_table(&cinfo, slot, setup.tables[slot].data(), 100, FALSE);
        }
    }
    for (size_t c = 0; c < setup.components.size() && c < static_cast<size_t>(cinfo.num_components); ++c) {
        cinfo.comp_info[c].h_samp_factor = setup.components[c].h;
        cinfo.comp_info[c].v_samp_factor = setup.components[c].v;
        cinfo.comp_info[c].quant_tbl_no = setup.components[c].table;
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(picture.width) * static_cast<size_t>(picture.channels));
    for (int32_t y = 0; y < picture.height; ++y) {
        for (size_t i = 0; i < row.size(); ++i) {
            row[i] = static_cast<JSAMPLE>(picture.samples[static_cast<size_t>(y) * row.size() + i]);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> stream(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return stream;
}

TestImage ToTestImage(const Picture& picture) {
    TestImage image{picture.width, picture.height, picture.channels, {}};
    image.samples.assign(picture.samples.begin(), picture.samples.end());
    return image;
}

const Picture& Photograph() {
    static const Picture photograph = DecodeWithLibjpeg(ReadFileBytes(TestDataPath("testorig.jpg"))).picture;
    return photograph;
}

struct QualityCase {
    int32_t format;
    bool grey;
    int32_t quality;
    int32_t width;  // 0: the photograph's own size
    int32_t height;
    uint32_t saveFlags;  // the kernel family
};

std::string Describe(const QualityCase& c) {
    const char* kernels = c.saveFlags == kSavePlainKernels ? "plain" : c.saveFlags == kSaveNoLevel2 ? "level1" : "best";
    char name[96];
    std::snprintf(name, sizeof name, "format%d_%s_q%d_%dx%d_%s", c.format, c.grey ? "grey" : "colour", c.quality,
                  c.width, c.height, kernels);
    return name;
}

Picture SourceFor(const QualityCase& c) {
    const Picture sized = c.width == 0 ? Photograph() : Resample(Photograph(), c.width, c.height);
    return c.grey ? ToGrey(sized) : sized;
}

// The mean squared error, in squared 8-bit levels, of a PSNR.
double SquaredError(double psnr) { return 255.0 * 255.0 / std::pow(10.0, psnr / 10.0); }

// Our error may exceed the peer's by 1 dB, plus the rounding noise of our
// fixed-point forward transform, whose truncating shifts are part of the
// coding: it is about 0.3 squared levels (the peer's accurate transform
// reaches 56 dB on grey where ours stops near 54), which matters only when
// every quantiser is 2 to 5 and is lost in the quantisation error beyond.
constexpr double kOneDecibel = 1.2589;
constexpr double kTransformRounding = 0.3;

class SaveQualityPeerTest : public KernelLeakCheck, public ::testing::WithParamInterface<QualityCase> {};

// Both streams are decoded by libjpeg-turbo, so any loss beyond the peer's
// is our encoder's: colour conversion, downsampling, the forward transform
// or the quantisation, in each kernel family.
TEST_P(SaveQualityPeerTest, KeepsThePeerCompressorsFidelityAtOurTables) {
    const QualityCase& c = GetParam();
    const Picture source = SourceFor(c);
    ASSERT_GT(source.width, 0);
    const std::string path = TempPath("quality.jpg");
    {
        const TestImage image = ToTestImage(source);
        HostImage bitmap(image, 1);
        SaveCall call(path, bitmap.get(), c.grey ? 8 : 24, c.format, c.quality);
        call.request.saveOptions.flags = c.saveFlags;
        ASSERT_EQ(call.Run(), 1);
    }
    const std::vector<uint8_t> ours = ReadFileBytes(path);
    const CodingSetup setup = ReadCodingSetup(ours);
    ASSERT_EQ(setup.components.size(), c.grey ? 1u : 3u);
    ASSERT_TRUE(setup.present[setup.components[0].table]);
    const std::vector<uint8_t> theirs = CompressLikeUs(source, setup);
    const PeerDecode oursDecoded = DecodeWithLibjpeg(ours);
    const PeerDecode theirsDecoded = DecodeWithLibjpeg(theirs);
    ASSERT_TRUE(oursDecoded.ok) << oursDecoded.error;
    ASSERT_TRUE(theirsDecoded.ok) << theirsDecoded.error;
    EXPECT_EQ(theirsDecoded.lumaQuantSum, oursDecoded.lumaQuantSum);
    const double ourPsnr = Psnr(source, oursDecoded.picture);
    const double theirPsnr = Psnr(source, theirsDecoded.picture);
    EXPECT_LE(SquaredError(ourPsnr), SquaredError(theirPsnr) * kOneDecibel + kTransformRounding)
        << "ours " << ourPsnr << " dB, libjpeg-turbo " << theirPsnr << " dB";
}

std::vector<QualityCase> QualityCases() {
    std::vector<QualityCase> cases;
    const int32_t sizes[][2] = {{0, 0}, {130, 97}, {61, 203}};
    size_t n = 0;
    for (const int32_t format : {10, 21, 23}) {
        for (const bool grey : {false, true}) {
            for (const int32_t quality : {2, 3, 5, 8, 25, 60, 150, 255}) {
                const auto* size = sizes[n % std::size(sizes)];
                const uint32_t kernelFlags[] = {0, kSavePlainKernels, kSaveNoLevel2};
                cases.push_back({format, grey, quality, size[0], size[1], kernelFlags[n / 2 % 3]});
                ++n;
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sweep, SaveQualityPeerTest, ::testing::ValuesIn(QualityCases()),
                         [](const ::testing::TestParamInfo<QualityCase>& info) { return Describe(info.param); });

// ---------------------------------------------------------------- 12-bit grey

// Twelve-bit grey rows handed over packed, two pixels in three bytes.
int32_t VORN_CALL StartPacked(HostBitmap* bitmap, HostBitmap* layout, int32_t, uint32_t*, int32_t, int32_t, uintptr_t,
                              uintptr_t, uintptr_t* handle) {
    *layout = *bitmap;
    layout->bytesPerLine = (bitmap->width * 12 + 31) / 32 * 4;
    *handle = kConversionHandle;
    return 1;
}

int32_t VORN_CALL ReadPacked(HostBitmap*, HostBitmap*, uint8_t* destination, int32_t row, int32_t, uint32_t, uintptr_t,
                             uintptr_t word2, uintptr_t) {
    const auto& source = *reinterpret_cast<const Picture*>(word2);
    const size_t start = static_cast<size_t>(row) * static_cast<size_t>(source.width);
    for (int32_t x = 0; x < source.width; x += 2) {
        const uint32_t second = x + 1 < source.width ? source.samples[start + static_cast<size_t>(x) + 1] : 0u;
        const uint32_t group = source.samples[start + static_cast<size_t>(x)] | second << 12;
        destination[3 * (x / 2)] = static_cast<uint8_t>(group);
        destination[3 * (x / 2) + 1] = static_cast<uint8_t>(group >> 8);
        destination[3 * (x / 2) + 2] = static_cast<uint8_t>(group >> 16);
    }
    return 1;
}

// The photograph's grey spread over 12 bits, with a ramp in the low bits so
// that the samples use more than 256 levels.
Picture TwelveBitPhotograph(int32_t width, int32_t height) {
    Picture picture = ToGrey(Resample(Photograph(), width, height));
    picture.maxValue = 4095;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint16_t& sample = picture.samples[picture.Index(x, y, 0)];
            sample = static_cast<uint16_t>(sample * 16 + (x + 3 * y) % 16);
        }
    }
    return picture;
}

bool ReferenceSoftwarePresent() { return std::system("command -v jpeg >/dev/null 2>&1") == 0; }

// A binary PGM of maximum 4095, as the reference software writes 12-bit grey.
Picture ReadDeepPgm(const std::string& path) {
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    Picture picture;
    int width = 0;
    int height = 0;
    int maximum = 0;
    int used = 0;
    const std::string header(bytes.begin(), bytes.begin() + static_cast<long>(std::min<size_t>(bytes.size(), 40)));
    if (std::sscanf(header.c_str(), "P5 %d %d %d%n", &width, &height, &maximum, &used) != 3 || maximum != 4095) {
        return picture;
    }
    const size_t data = static_cast<size_t>(used) + 1;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (bytes.size() < data + 2 * count) {
        return picture;
    }
    picture.width = width;
    picture.height = height;
    picture.channels = 1;
    picture.maxValue = maximum;
    for (size_t i = 0; i < count; ++i) {
        picture.samples.push_back(static_cast<uint16_t>(bytes[data + 2 * i] << 8 | bytes[data + 2 * i + 1]));
    }
    return picture;
}

struct TwelveBitCase {
    int32_t format;
    int32_t quality;
    int32_t width;
    int32_t height;
};

class TwelveBitReferenceTest : public KernelLeakCheck, public ::testing::WithParamInterface<TwelveBitCase> {};

// An extended-precision stream that only our decoder could read would pass
// our own round trip; the reference software reads it independently.
TEST_P(TwelveBitReferenceTest, ReferenceSoftwareAgreesWithOurDecode) {
    if (!ReferenceSoftwarePresent()) {
        GTEST_SKIP() << "the JPEG reference software (jpeg) is not installed";
    }
    const TwelveBitCase& c = GetParam();
    const Picture source = TwelveBitPhotograph(c.width, c.height);
    const std::string path = TempPath("twelve_reference.jpg");
    const std::string decoded = TempPath("twelve_reference.pgm");
    std::remove(decoded.c_str());
    {
        HostBitmap bitmap{};
        ASSERT_EQ(KernelInitBitmap(&bitmap, kHostBitmapRecordSize, c.width, c.height, 12), kKernelOk);
        SaveCall call(path, &bitmap, 12, c.format, c.quality);
        call.request.startConversion = StartPacked;
        call.request.readRow = ReadPacked;
        call.request.conversionWord2 = reinterpret_cast<uintptr_t>(&source);
        ASSERT_EQ(call.Run(), 1);
    }
    const std::string command = "jpeg '" + path + "' '" + decoded + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Picture reference = ReadDeepPgm(decoded);
    ASSERT_EQ(reference.width, c.width);
    ASSERT_EQ(reference.height, c.height);
    const FilterDecode ours = DecodeWithFilter(path);
    ASSERT_TRUE(ours.Succeeded()) << ours.result;
    EXPECT_GE(Psnr(reference, ours.picture), 40.0);
    EXPECT_GE(Psnr(source, reference), 30.0);
}

// A progressive 12-bit save holds the coefficients of the sequential save of
// the same picture, so both decode to the same samples, at every kernel
// family and pass count; the reference software reads the progressive
// stream alike.
TEST(TwelveBitProgressiveTest, EveryScriptDecodesAsTheSequentialSave) {
    const Picture source = TwelveBitPhotograph(61, 45);
    const std::string path = TempPath("twelve_progressive.jpg");
    const auto save = [&](uint32_t flags, int32_t passes) {
        HostBitmap bitmap{};
        EXPECT_EQ(KernelInitBitmap(&bitmap, kHostBitmapRecordSize, source.width, source.height, 12), kKernelOk);
        SaveCall call(path, &bitmap, 12, 10, 10);
        call.request.startConversion = StartPacked;
        call.request.readRow = ReadPacked;
        call.request.conversionWord2 = reinterpret_cast<uintptr_t>(&source);
        call.request.saveOptions.flags = flags;
        call.request.saveOptions.passes = passes;
        EXPECT_EQ(call.Run(), 1);
        return DecodeWithFilter(path);
    };
    for (const uint32_t flags : {static_cast<uint32_t>(kSavePlainKernels), static_cast<uint32_t>(kSaveNoLevel2), 0u}) {
        SCOPED_TRACE(flags);
        const FilterDecode sequential = save(flags, 0);
        ASSERT_TRUE(sequential.Succeeded()) << sequential.result;
        ASSERT_GE(Psnr(source, sequential.picture), 50.0);
        for (int32_t passes = 1; passes <= 10; ++passes) {
            SCOPED_TRACE(passes);
            const FilterDecode progressive = save(flags, passes);
            ASSERT_TRUE(progressive.Succeeded()) << progressive.result;
            EXPECT_TRUE(progressive.picture.samples == sequential.picture.samples);
            if (ReferenceSoftwarePresent() && flags == 0) {
                const std::string decoded = TempPath("twelve_progressive.pgm");
                const std::string command = "jpeg '" + path + "' '" + decoded + "' >/dev/null 2>&1";
                ASSERT_EQ(std::system(command.c_str()), 0) << command;
                EXPECT_GE(Psnr(ReadDeepPgm(decoded), progressive.picture), 40.0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sweep, TwelveBitReferenceTest,
                         ::testing::Values(TwelveBitCase{10, 2, 227, 149}, TwelveBitCase{21, 10, 61, 37},
                                           TwelveBitCase{23, 40, 130, 97}, TwelveBitCase{10, 255, 1, 1},
                                           TwelveBitCase{21, 25, 17, 203}),
                         [](const ::testing::TestParamInfo<TwelveBitCase>& info) {
                             const TwelveBitCase& c = info.param;
                             return "format" + std::to_string(c.format) + "_q" + std::to_string(c.quality) + "_" +
                                    std::to_string(c.width) + "x" + std::to_string(c.height);
                         });

}  // namespace
}  // namespace vorn::test
