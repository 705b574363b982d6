// fltSave's files read back by libjpeg-turbo and by our own fltLoad.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "encoder/encoder_fixture.h"
#include "encoder/save_fixture.h"
#include "support/load_support.h"

namespace vorn::test {
namespace {

Picture ToPicture(const TestImage& image) {
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.channels = image.channels;
    picture.samples.assign(image.samples.begin(), image.samples.end());
    return picture;
}

struct PeerCase {
    int32_t format;
    int32_t channels;
    int32_t quality;
    int32_t width;
    int32_t height;
    int32_t orientation;
    uint32_t saveFlags;
    // Smallest PSNR of either decode against the picture that was saved.
    double fidelity;
};

std::string Describe(const PeerCase& c) {
    const char* kernels = c.saveFlags == kSavePlainKernels ? "plain" : c.saveFlags == kSaveNoLevel2 ? "level1" : "best";
    char name[112];
    std::snprintf(name, sizeof name, "format%d_%dch_q%d_%dx%d_%s_%s", c.format, c.channels, c.quality, c.width,
                  c.height, c.orientation == 4 ? "bottomup" : "topdown", kernels);
    return name;
}

class SavePeerTest : public KernelLeakCheck, public ::testing::WithParamInterface<PeerCase> {};

// Both decoders read the same stream to within 40 dB of each other, and
// neither is far from the saved picture: rows in the wrong order, colour
// channels exchanged or MCUs out of place would fail the second check.
TEST_P(SavePeerTest, LibjpegAndFltLoadAgreeOnWhatWasSaved) {
    const PeerCase& c = GetParam();
    const TestImage image = MakeTestImage(c.width, c.height, c.channels);
    const std::string path = TempPath("save.jpg");
    {
        HostImage bitmap(image, c.orientation);
        SaveCall call(path, bitmap.get(), c.channels == 1 ? 8 : 24, c.format, c.quality);
        call.request.saveOptions.flags = c.saveFlags;
        ASSERT_EQ(call.Run(), 1);
        EXPECT_EQ(call.log.starts, 1);
        EXPECT_EQ(call.log.ends, 1);
        EXPECT_EQ(call.log.rowsAsked.size(), static_cast<size_t>(c.height));
    }
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    const PeerDecode peer = DecodeWithLibjpeg(bytes);
    ASSERT_TRUE(peer.ok) << peer.error;
    EXPECT_EQ(peer.warnings, 0);
    EXPECT_EQ(peer.components, c.channels);
    const FilterDecode ours = DecodeWithFilter(path);
    ASSERT_TRUE(ours.Succeeded()) << ours.result;
    ASSERT_EQ(ours.picture.width, c.width);
    ASSERT_EQ(ours.picture.height, c.height);
    ASSERT_EQ(peer.picture.width, c.width);
    ASSERT_EQ(peer.picture.height, c.height);
    EXPECT_GE(Psnr(peer.picture, ours.picture), 40.0);
    const Picture saved = ToPicture(image);
    EXPECT_GE(Psnr(saved, peer.picture), c.fidelity);
    EXPECT_GE(Psnr(saved, ours.picture), c.fidelity);
}

std::vector<PeerCase> PeerCases() {
    std::vector<PeerCase> cases;
    const int32_t formats[] = {10, 21, 23};
    const int32_t qualities[] = {2, 13, 40, 75, 90, 100, 180, 255};
    const int32_t sizes[][2] = {{1, 1}, {7, 5}, {17, 9}, {33, 47}, {64, 64}, {130, 17}, {1003, 21}};
    size_t n = 0;
    for (int32_t format : formats) {
        for (int32_t channels : {1, 3}) {
            for (int32_t quality : qualities) {
                const auto* size = sizes[n % std::size(sizes)];
                const int32_t orientation = n % 3 == 1 ? 4 : 1;
                const uint32_t kernelFlags[] = {0, kSavePlainKernels, kSaveNoLevel2};
                const uint32_t saveFlags = kernelFlags[n % 5 % 3];
                // The quality number scales the quantisers: small numbers keep detail.
                const double fidelity = quality <= 13 ? 32.0 : quality <= 40 ? 27.0 : quality <= 100 ? 20.0 : 17.0;
                cases.push_back({format, channels, quality, size[0], size[1], orientation, saveFlags, fidelity});
                ++n;
            }
        }
    }
    cases.push_back({21, 3, 10, 1003, 517, 4, 0, 32.0});
    cases.push_back({21, 3, 10, 1003, 517, 1, kSavePlainKernels, 32.0});
    cases.push_back({23, 1, 30, 1001, 3, 1, 0, 27.0});
    cases.push_back({10, 3, 60, 3, 1001, 4, kSaveNoLevel2, 20.0});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sweep, SavePeerTest, ::testing::ValuesIn(PeerCases()),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return Describe(info.param); });

class SaveRoundTripTest : public KernelLeakCheck {
protected:
    // Saves the image and reads it back through fltLoad.
    FilterDecode SaveAndLoad(const TestImage& image, int32_t format, int32_t quality, int32_t orientation = 1,
                             int32_t order = 1) {
        const std::string path = TempPath("roundtrip");
        HostImage bitmap(image, orientation);
        bitmap.get()->order = order;
        SaveCall call(path, bitmap.get(), image.channels == 1 ? 8 : 24, format, quality);
        EXPECT_EQ(call.Run(), 1);
        return DecodeWithFilter(path);
    }
};

struct ProprietaryCase {
    int32_t format;
    int32_t channels;
    int32_t quality;
    int32_t width;
    int32_t height;
    int32_t orientation;
    double fidelity;
};

// Proprietary files, interlaced ones included, read back as the saved
// picture: interlaced files rebuild the rows between their coded ones.
TEST_F(SaveRoundTripTest, ProprietaryFilesReadBackThroughFltLoad) {
    const ProprietaryCase cases[] = {
        {5, 3, 50, 40, 30, 1, 25.0},   {20, 3, 7, 33, 17, 4, 30.0},  {165, 1, 20, 64, 48, 1, 30.0},
        {5, 3, -1, 17, 9, 1, 30.0},    {20, 3, -6, 50, 50, 4, 20.0}, {5, 3, 150, 48, 100, 1, 20.0},
        {165, 3, 201, 31, 9, 4, 17.0}, {5, 1, -8, 40, 41, 1, 20.0},  {165, 3, 201, 31, 8, 1, 17.0},
    };
    for (const ProprietaryCase& c : cases) {
        const TestImage image = MakeTestImage(c.width, c.height, c.channels);
        const FilterDecode decode = SaveAndLoad(image, c.format, c.quality, c.orientation);
        ASSERT_TRUE(decode.Succeeded()) << c.format << " q" << c.quality << ": " << decode.result;
        // The file header of an interlaced image holds the field height, so
        // an odd frame height comes back one row taller.
        const bool interlaced = c.height >= 9 && (c.quality > 100 || c.quality <= -7);
        const int32_t height = interlaced ? (c.height + 1) / 2 * 2 : c.height;
        ASSERT_EQ(decode.picture.width, c.width);
        ASSERT_EQ(decode.picture.height, height);
        EXPECT_TRUE(decode.AllRowsDelivered());
        EXPECT_GE(Psnr(ToPicture(image), Crop(decode.picture, 0, 0, c.width, c.height)), c.fidelity)
            << c.format << " q" << c.quality;
    }
}

// The colour-fax formats store CIELab through the colour library; our
// decoder turns them back into the saved colours.
TEST_F(SaveRoundTripTest, ColourFaxFormatsReadBack) {
    for (const int32_t format : {171, 172, 173}) {
        const TestImage image = MakeTestImage(45, 29, 3);
        const FilterDecode decode = SaveAndLoad(image, format, 10);
        ASSERT_TRUE(decode.Succeeded()) << format << ": " << decode.result;
        EXPECT_GE(Psnr(ToPicture(image), decode.picture), 25.0) << format;
    }
}

// A bitmap in the alternative colour order hands over red-first rows, which
// the file keeps through the fixed matrix that the decoder undoes for
// bitmaps of that order.
TEST_F(SaveRoundTripTest, AlternativeColourOrderRoundTrips) {
    const TestImage image = MakeTestImage(40, 24, 3);
    const std::string path = TempPath("alternative.jpg");
    HostImage bitmap(image, 1);
    bitmap.get()->order = 5;
    SaveCall call(path, bitmap.get(), 24, 10, 10);
    ASSERT_EQ(call.Run(), 1);
    EXPECT_NE(call.log.startFlags & kRequestAlternativeOrder, 0u);
    LoadOptionsForTest options;
    options.bitmapOrder = 5;
    const FilterDecode decode = DecodeWithFilter(path, options);
    ASSERT_TRUE(decode.Succeeded()) << decode.result;
    EXPECT_GE(Psnr(ToPicture(image), decode.picture), 30.0);
}

// Twelve-bit grey samples, handed over packed two pixels in three bytes.
struct TwelveBitSource {
    int32_t width = 0;
    std::vector<uint16_t> samples;
};

int32_t VORN_CALL StartPacked12(HostBitmap* bitmap, HostBitmap* layout, int32_t, uint32_t*, int32_t, int32_t, uintptr_t,
                                uintptr_t, uintptr_t* handle) {
    *layout = *bitmap;
    layout->bytesPerLine = (bitmap->width * 12 + 31) / 32 * 4;
    *handle = kConversionHandle;
    return 1;
}

int32_t VORN_CALL ReadPacked12(HostBitmap*, HostBitmap*, uint8_t* destination, int32_t row, int32_t, uint32_t,
                               uintptr_t, uintptr_t word2, uintptr_t) {
    const auto* source = reinterpret_cast<const TwelveBitSource*>(word2);
    for (int32_t x = 0; x < source->width; x += 2) {
        const uint32_t first = source->samples[static_cast<size_t>(row) * source->width + x];
        const uint32_t second =
            x + 1 < source->width ? source->samples[static_cast<size_t>(row) * source->width + x + 1] : 0;
        const uint32_t group = first | second << 12;
        destination[3 * (x / 2)] = static_cast<uint8_t>(group);
        destination[3 * (x / 2) + 1] = static_cast<uint8_t>(group >> 8);
        destination[3 * (x / 2) + 2] = static_cast<uint8_t>(group >> 16);
    }
    return 1;
}

// Twelve-bit grey goes into an extended-precision frame that our decoder
// reads back to within the quantisation error.
TEST_F(SaveRoundTripTest, TwelveBitGreyRoundTrips) {
    for (const int32_t format : {10, 21, 23}) {
        TwelveBitSource source;
        source.width = 37;
        const int32_t height = 19;
        Picture expected;
        expected.width = source.width;
        expected.height = height;
        expected.channels = 1;
        expected.maxValue = 4095;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < source.width; ++x) {
                const auto value = static_cast<uint16_t>(300 + 80 * x + 30 * y);
                source.samples.push_back(value);
                expected.samples.push_back(value);
            }
        }
        HostBitmap bitmap{};
        ASSERT_EQ(KernelInitBitmap(&bitmap, kHostBitmapRecordSize, source.width, height, 12), kKernelOk);
        const std::string path = TempPath("twelve.jpg");
        SaveCall call(path, &bitmap, 12, format, 5);
        call.request.startConversion = StartPacked12;
        call.request.readRow = ReadPacked12;
        call.request.conversionWord2 = reinterpret_cast<uintptr_t>(&source);
        ASSERT_EQ(call.Run(), 1) << format;
        const std::vector<Segment> segments = SplitSegments(ReadFileBytes(path));
        bool extended = false;
        for (const Segment& segment : segments) {
            extended = extended || (segment.code == 0xC1 && segment.payload[0] == 12);
        }
        EXPECT_TRUE(extended) << format;
        const FilterDecode decode = DecodeWithFilter(path);
        ASSERT_TRUE(decode.Succeeded()) << format << ": " << decode.result;
        EXPECT_GE(Psnr(expected, decode.picture), 45.0) << format;
    }
}

}  // namespace
}  // namespace vorn::test
