// fltLoad against libjpeg-turbo and the JPEG reference software on files
// they make: a sweep over sampling layouts, sizes, qualities and restart
// intervals at every kernel level; damaged restart intervals; regions; the
// row batches; 12-bit streams; ink (CMYK, YCCK) streams with and without the
// colour library.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frame/colour_bridge.h"
#include "support/load_agreement.h"
#include "support/load_support.h"
#include "support/test_support.h"
#include "vornflt/records.h"
#include "vornflt/result_codes.h"

namespace vorn::test {
namespace {

// The bundled photograph as RGB, the source of every generated image.
const Picture& Photograph() {
    static const Picture photograph = [] {
        const PeerDecode decode = DecodeWithLibjpeg(ReadFileBytes(TestDataPath("testorig.jpg")));
        return decode.picture;
    }();
    return photograph;
}

std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = TempPath(name);
    WriteFileBytes(path, bytes);
    return path;
}

struct SweepLayout {
    const char* name;
    bool grey;
    int32_t lumaH;
    int32_t lumaV;
};

constexpr SweepLayout kSweepLayouts[] = {{"grey", true, 1, 1},   {"4:4:4", false, 1, 1}, {"4:2:2", false, 2, 1},
                                         {"4:2:0", false, 2, 2}, {"4:4:0", false, 1, 2}, {"4:1:1", false, 4, 1}};
constexpr std::array<int32_t, 2> kSweepSizes[] = {{1, 1},   {2, 3},   {8, 8},     {15, 17},
                                                  {33, 31}, {64, 48}, {227, 149}, {1031, 775}};
constexpr int32_t kSweepQualities[] = {5, 25, 50, 75, 90, 97, 100};
constexpr int32_t kSweepRestartIntervals[] = {0, 1, 2, 7};

// A sparse grid: every layout at every size, with the quality, restart
// interval and table optimisation stepping through their values so that
// each value meets many layouts and sizes.
TEST(LoadPeerTest, SweepAgreesWithLibjpegAtEveryLevel) {
    AgreementLog log;
    int32_t step = 0;
    for (const SweepLayout& layout : kSweepLayouts) {
        for (const auto& [width, height] : kSweepSizes) {
            EncodeSettings settings;
            settings.grey = layout.grey;
            settings.lumaH = layout.lumaH;
            settings.lumaV = layout.lumaV;
            settings.quality = kSweepQualities[step % std::size(kSweepQualities)];
            settings.restartInterval = kSweepRestartIntervals[step % std::size(kSweepRestartIntervals)];
            settings.optimise = step % 3 == 1;
            ++step;
            Picture source = Resample(Photograph(), width, height);
            if (layout.grey) {
                source = ToGrey(source);
            }
            const std::vector<uint8_t> jpeg = EncodeWithLibjpeg(source, settings);
            ASSERT_FALSE(jpeg.empty());
            const PeerDecode peer = DecodeWithLibjpeg(jpeg);
            ASSERT_TRUE(peer.ok) << peer.error;
            std::ostringstream what;
            what << layout.name << " " << width << "x" << height << " q" << settings.quality << " restart "
                 << settings.restartInterval << (settings.optimise ? " optimised" : "");
            const std::string path = WriteTemp("sweep.jpg", jpeg);
            ExpectAgreesWithPeer(path, what.str(), peer.picture, kMinimumPsnr, log);
        }
    }
    log.Print("sweep");
}

// Restart intervals are delimited by RSTn markers in the entropy-coded data;
// these helpers find them and damage the data between two of them.
struct ByteRange {
    size_t begin;
    size_t end;
};

std::vector<ByteRange> RestartIntervals(const std::vector<uint8_t>& jpeg) {
    size_t at = 2;
    while (at + 4 <= jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] == 0xDA)) {
        at += 2 + ((jpeg[at + 2] << 8) | jpeg[at + 3]);
    }
    size_t begin = at + 2 + ((jpeg[at + 2] << 8) | jpeg[at + 3]);
    std::vector<ByteRange> intervals;
    for (size_t i = begin; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] != 0xFF) {
            continue;
        }
        const uint8_t code = jpeg[i + 1];
        if ((code >= 0xD0 && code <= 0xD7) || code == 0xD9) {
            intervals.push_back({begin, i});
            begin = i + 2;
            ++i;
        }
    }
    return intervals;
}

// Overwrites bytes a third of the way into the range with 47 one bits (five
// stuffed 0xFF data bytes and 0xFE). No table has a code of 16 ones, and no
// code plus its value bits takes more than 27 bits, so the decoder meets an
// invalid code wherever in a block the run begins; at an MCU boundary, where
// ones in multiples of 12 are skipped as padding, 11 are left, which no
// luminance DC code starts with. (Flipping bits at random is not enough:
// Huffman codes resynchronise, and a damaged stretch often decodes to the
// right length and goes unnoticed by any decoder.)
std::vector<uint8_t> DamageRange(std::vector<uint8_t> jpeg, const ByteRange& range) {
    constexpr uint8_t kOnes[] = {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFE};
    const size_t at = range.begin + (range.end - range.begin) / 3;
    std::copy(std::begin(kOnes), std::end(kOnes), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
    return jpeg;
}

struct DamageCase {
    const char* name;
    int32_t restartInterval;  // MCUs; the image has 16 MCUs of 16 x 16 pixels per row
    int32_t damagedInterval;
};

constexpr DamageCase kDamageCases[] = {
    {"inside one MCU row", 4, 9},
    {"across two MCU rows", 5, 3},
    {"a whole MCU row", 16, 2},
    {"the first interval", 4, 0},
};

class DamagedIntervalTest : public ::testing::TestWithParam<DamageCase> {};

constexpr int32_t kDamageWidth = 256;
constexpr int32_t kDamageHeight = 128;
constexpr int32_t kDamageMcu = 16;

// Every pixel of the MCU is black or white: the lost-MCU checkerboard.
bool McuIsCheckerboard(const Picture& picture, int32_t mcuX, int32_t mcuY) {
    bool sawBlack = false;
    bool sawWhite = false;
    for (int32_t y = mcuY * kDamageMcu; y < (mcuY + 1) * kDamageMcu; ++y) {
        for (int32_t x = mcuX * kDamageMcu; x < (mcuX + 1) * kDamageMcu; ++x) {
            const uint16_t first = picture.At(x, y, 0);
            for (int32_t c = 0; c < picture.channels; ++c) {
                if (picture.At(x, y, c) != first || (first != 0 && first != 255)) {
                    return false;
                }
            }
            sawBlack = sawBlack || first == 0;
            sawWhite = sawWhite || first == 255;
        }
    }
    return sawBlack && sawWhite;
}

bool McuEquals(const Picture& a, const Picture& b, int32_t mcuX, int32_t mcuY) {
    return Crop(a, mcuX * kDamageMcu, mcuY * kDamageMcu, kDamageMcu, kDamageMcu).samples ==
           Crop(b, mcuX * kDamageMcu, mcuY * kDamageMcu, kDamageMcu, kDamageMcu).samples;
}

TEST_P(DamagedIntervalTest, DamagedIntervalIsPaintedAndTheRestDecodesAsUndamaged) {
    const DamageCase& damage = GetParam();
    EncodeSettings settings;
    settings.quality = 85;
    settings.restartInterval = damage.restartInterval;
    const std::vector<uint8_t> clean = EncodeWithLibjpeg(Resample(Photograph(), kDamageWidth, kDamageHeight), settings);
    const std::vector<ByteRange> intervals = RestartIntervals(clean);
    const int32_t mcusPerRow = kDamageWidth / kDamageMcu;
    const int32_t mcuCount = mcusPerRow * (kDamageHeight / kDamageMcu);
    ASSERT_EQ(static_cast<int32_t>(intervals.size()), (mcuCount + damage.restartInterval - 1) / damage.restartInterval);
    const std::string cleanPath = WriteTemp("clean.jpg", clean);
    const std::string damagedPath =
        WriteTemp("damaged.jpg", DamageRange(clean, intervals[static_cast<size_t>(damage.damagedInterval)]));
    const int32_t firstLost = damage.damagedInterval * damage.restartInterval;
    const int32_t endLost = std::min(firstLost + damage.restartInterval, mcuCount);

    for (const KernelLevel& level : kLevels) {
        LoadOptionsForTest options;
        options.flags = level.flags;
        const FilterDecode reference = DecodeWithFilter(cleanPath, options);
        const FilterDecode decode = DecodeWithFilter(damagedPath, options);
        ASSERT_TRUE(reference.Succeeded()) << level.name << ": " << reference.result;
        ASSERT_TRUE(decode.Succeeded()) << level.name << ": fltLoad returned " << decode.result;
        ASSERT_TRUE(decode.AllRowsDelivered()) << level.name;
        for (int32_t mcu = 0; mcu < mcuCount; ++mcu) {
            const int32_t mcuX = mcu % mcusPerRow;
            const int32_t mcuY = mcu / mcusPerRow;
            if (mcu >= firstLost && mcu < endLost) {
                EXPECT_TRUE(McuIsCheckerboard(decode.picture, mcuX, mcuY))
                    << level.name << ": MCU " << mcu << " of the damaged interval is not painted";
            } else {
                EXPECT_TRUE(McuEquals(decode.picture, reference.picture, mcuX, mcuY))
                    << level.name << ": MCU " << mcu << " outside the damaged interval differs";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedIntervalTest, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

struct RegionCase {
    const char* layout;
    bool grey;
    int32_t lumaH;
    int32_t lumaV;
    std::array<int32_t, 4> region;  // x, y, width, height
};

constexpr RegionCase kRegionCases[] = {
    {"420_middle_16x16", false, 2, 2, {100, 60, 16, 16}},
    {"420_single_pixel", false, 2, 2, {5, 7, 1, 1}},
    {"420_unaligned", false, 2, 2, {13, 9, 37, 50}},
    {"420_bottom_right", false, 2, 2, {200, 140, 27, 9}},
    {"420_past_the_right_edge", false, 2, 2, {220, 10, 50, 10}},
    {"420_whole_image", false, 2, 2, {0, 0, 227, 149}},
    {"422_left_column", false, 2, 1, {0, 0, 9, 149}},
    {"444_bottom_rows", false, 1, 1, {0, 141, 227, 8}},
    {"grey_unaligned", true, 1, 1, {31, 17, 65, 43}},
};

class RegionTest : public ::testing::TestWithParam<RegionCase> {};

TEST_P(RegionTest, RegionEqualsTheSameRectangleOfTheFullDecode) {
    const RegionCase& region = GetParam();
    EncodeSettings settings;
    settings.grey = region.grey;
    settings.lumaH = region.lumaH;
    settings.lumaV = region.lumaV;
    const Picture source = region.grey ? ToGrey(Photograph()) : Photograph();
    const std::string path = WriteTemp("region.jpg", EncodeWithLibjpeg(source, settings));
    const auto [x, y, requestedWidth, requestedHeight] = region.region;
    const int32_t width = std::min(requestedWidth, source.width - x);
    const int32_t height = std::min(requestedHeight, source.height - y);

    for (const KernelLevel& level : kLevels) {
        LoadOptionsForTest options;
        options.flags = level.flags;
        const FilterDecode full = DecodeWithFilter(path, options);
        options.useRegion = true;
        options.regionX = x;
        options.regionY = y;
        options.regionWidth = requestedWidth;
        options.regionHeight = requestedHeight;
        const FilterDecode part = DecodeWithFilter(path, options);
        ASSERT_TRUE(full.Succeeded()) << level.name << ": " << full.result;
        const bool reachesBottom = y + height == source.height;
        EXPECT_EQ(part.result, reachesBottom ? kResultLastRowsDelivered : kResultSuccess) << level.name;
        for (int32_t row = 0; row < source.height; ++row) {
            EXPECT_EQ(part.rowDelivered[static_cast<size_t>(row)] != 0, row >= y && row < y + height)
                << level.name << ": row " << row;
        }
        EXPECT_EQ(Crop(part.picture, x, y, width, height).samples, Crop(full.picture, x, y, width, height).samples)
            << level.name;
        ASSERT_FALSE(part.batches.empty());
        EXPECT_EQ((part.batches.back().flags & kRowsLastBatch) != 0, reachesBottom) << level.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegionTest, ::testing::ValuesIn(kRegionCases),
                         [](const ::testing::TestParamInfo<RegionCase>& info) {
                             return std::string(info.param.layout);
                         });

class LoadBatchTest : public KernelLeakCheck {};

// A baseline colour image comes in MCU-row bands, in order, the first
// marked as the first batch and the last as the last, and the load ends
// with 2 after the last rows.
TEST_F(LoadBatchTest, BandsArriveInOrderWithFirstAndLastFlags) {
    EncodeSettings settings;
    const std::string path = WriteTemp("bands.jpg", EncodeWithLibjpeg(Photograph(), settings));
    const FilterDecode decode = DecodeWithFilter(path);
    EXPECT_EQ(decode.result, kResultLastRowsDelivered);
    ASSERT_FALSE(decode.batches.empty());
    int32_t nextRow = 0;
    for (size_t i = 0; i < decode.batches.size(); ++i) {
        const RowBatch& batch = decode.batches[i];
        EXPECT_EQ(batch.firstRow, nextRow) << "batch " << i;
        EXPECT_GT(batch.rowCount, 0) << "batch " << i;
        nextRow = batch.firstRow + batch.rowCount;
        const bool last = i + 1 == decode.batches.size();
        const uint32_t expected = 0x03 | (i == 0 ? kRowsFirstBatch : 0) | (last ? kRowsLastBatch : 0);
        EXPECT_EQ(batch.flags, expected) << "batch " << i;
    }
    EXPECT_EQ(nextRow, Photograph().height);
    EXPECT_EQ(decode.batches.front().rowCount, 16) << "4:2:0 bands are one MCU row high";
}

TEST_F(LoadBatchTest, CallbackResultOtherThanOneEndsTheLoadWithIt) {
    EncodeSettings settings;
    const std::string path = WriteTemp("stop.jpg", EncodeWithLibjpeg(Photograph(), settings));
    LoadOptionsForTest options;
    options.stopAfterBatches = 2;
    const FilterDecode decode = DecodeWithFilter(path, options);
    EXPECT_EQ(decode.result, 0);
    EXPECT_EQ(decode.batches.size(), 2u);
}

TEST_F(LoadBatchTest, MissingFileIsCannotOpen) {
    const FilterDecode decode = DecodeWithFilter(TempPath("absent.jpg"));
    EXPECT_EQ(decode.result, kResultCannotOpen);
    EXPECT_TRUE(decode.batches.empty());
}

void WritePnm(const std::string& path, const Picture& picture) {
    std::ofstream out(path, std::ios::binary);
    out << (picture.channels == 1 ? "P5\n" : "P6\n") << picture.width << " " << picture.height << "\n"
        << picture.maxValue << "\n";
    for (uint16_t sample : picture.samples) {
        out.put(static_cast<char>(sample >> 8));
        out.put(static_cast<char>(sample & 0xFF));
    }
}

bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

constexpr char kReferenceSoftware[] = "the JPEG reference software (command `jpeg`, Debian package libjpeg-tools)";

// The reference software's decode of a file; empty when it failed.
Picture DecodeWithReferenceSoftware(const std::string& jpegPath) {
    const std::string output = TempPath("reference.pnm");
    std::remove(output.c_str());
    if (!RunQuietly("jpeg '" + jpegPath + "' '" + output + "'")) {
        return {};
    }
    Picture picture;
    return ReadPortableMap(output, &picture) ? picture : Picture{};
}

// 12-bit colour is delivered with 8 bits per sample: bring the reference's
// samples to that scale.
Picture ToEightBits(const Picture& picture) {
    Picture out = picture;
    out.maxValue = 255;
    for (uint16_t& sample : out.samples) {
        sample = static_cast<uint16_t>((sample * 255u + picture.maxValue / 2) / picture.maxValue);
    }
    return out;
}

void ExpectAgreesWithReferenceSoftware(const std::string& path, const std::string& what, double maximumMeanDifference) {
    const Picture reference = DecodeWithReferenceSoftware(path);
    ASSERT_FALSE(reference.samples.empty()) << kReferenceSoftware << " could not decode " << what;
    AgreementLog log;
    const Picture expected = reference.channels == 3 ? ToEightBits(reference) : reference;
    ExpectAgreesWithPeer(path, what, expected, kMinimumPsnr, log, maximumMeanDifference);
    log.Print(what.c_str());
}

// Both are 4:2:0. The reference software interpolates chroma where our
// kernels replicate it, which costs about one level of mean difference on
// detailed pictures (testorig12: 41 dB, 1.24), so only the PSNR is held here;
// the 4:4:4 case below holds both.
TEST(TwelveBitTest, CorpusFilesAgreeWithReferenceSoftware) {
    if (!CorpusAvailable()) {
        GTEST_SKIP() << "no corpus";
    }
    for (const char* name : {"libjpeg-turbo/testorig12.jpg", "libjpeg-turbo/monkey12.jpg"}) {
        ExpectAgreesWithReferenceSoftware(CorpusDir() + "/" + name, name, std::numeric_limits<double>::infinity());
    }
}

struct TwelveBitCase {
    const char* name;
    int32_t channels;
    const char* sampling;  // the reference software's -s argument
};

constexpr TwelveBitCase kTwelveBitCases[] = {{"grey", 1, "1x1"}, {"colour_444", 3, "1x1,1x1,1x1"}};

class TwelveBitMadeTest : public ::testing::TestWithParam<TwelveBitCase> {};

// 12-bit streams made by the reference software from the photograph spread
// over 12 bits: grey keeps its 12 bits (0 to 4095), colour comes as 8-bit BGR.
TEST_P(TwelveBitMadeTest, AgreesWithReferenceSoftware) {
    const TwelveBitCase& made = GetParam();
    Picture source = made.channels == 1 ? ToGrey(Photograph()) : Photograph();
    source.maxValue = 4095;
    for (size_t i = 0; i < source.samples.size(); ++i) {
        source.samples[i] = static_cast<uint16_t>(source.samples[i] * 16 + (i % 16));
    }
    const std::string sourcePath = TempPath("twelve.pnm");
    const std::string jpegPath = TempPath("twelve.jpg");
    WritePnm(sourcePath, source);
    // -h: optimised tables; its default 12-bit tables hold more symbols than a DC table may.
    ASSERT_TRUE(
        RunQuietly("jpeg -q 90 -h -s " + std::string(made.sampling) + " '" + sourcePath + "' '" + jpegPath + "'"))
        << kReferenceSoftware << " is needed";
    const FilterDecode decode = DecodeWithFilter(jpegPath);
    ASSERT_TRUE(decode.Succeeded()) << decode.result;
    EXPECT_EQ(decode.bits, made.channels == 1 ? 12 : 24);
    EXPECT_EQ(decode.picture.maxValue, made.channels == 1 ? 4095 : 255);
    ExpectAgreesWithReferenceSoftware(jpegPath, std::string("12-bit ") + made.name, kMaximumMeanDifference);
}

INSTANTIATE_TEST_SUITE_P(Cases, TwelveBitMadeTest, ::testing::ValuesIn(kTwelveBitCases),
                         [](const ::testing::TestParamInfo<TwelveBitCase>& info) {
                             return std::string(info.param.name);
                         });

Picture InkPicture() {
    const Picture& photo = Photograph();
    Picture cmyk;
    cmyk.width = photo.width;
    cmyk.height = photo.height;
    cmyk.channels = 4;
    cmyk.samples.resize(static_cast<size_t>(photo.width) * photo.height * 4);
    for (int32_t y = 0; y < photo.height; ++y) {
        for (int32_t x = 0; x < photo.width; ++x) {
            for (int32_t c = 0; c < 3; ++c) {
                cmyk.samples[cmyk.Index(x, y, c)] = photo.At(x, y, c);
            }
            cmyk.samples[cmyk.Index(x, y, 3)] = static_cast<uint16_t>(255 - (x * 64) / photo.width);
        }
    }
    return cmyk;
}

class ColourLibraryTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        SetColourLibraryFileName(nullptr);
        ReleaseColourLibrary();
    }
    void TearDown() override {
        SetColourLibraryFileName(nullptr);
        ReleaseColourLibrary();
        KernelLeakCheck::TearDown();
    }
};

TEST_F(ColourLibraryTest, InkStreamsDecodeThroughTheColourLibrary) {
    for (const bool ycck : {false, true}) {
        EncodeSettings settings;
        settings.lumaH = 1;
        settings.lumaV = 1;
        settings.ycck = ycck;
        const std::vector<uint8_t> jpeg = EncodeWithLibjpeg(InkPicture(), settings);
        const PeerDecode peer = DecodeWithLibjpeg(jpeg, PeerOutput::kCmyk);
        ASSERT_TRUE(peer.ok) << peer.error;
        const std::string path = WriteTemp("ink.jpg", jpeg);
        AgreementLog log;
        ExpectAgreesWithPeer(path, ycck ? "YCCK" : "CMYK", InkToRgb(peer.picture, peer.adobe), kMinimumPsnrInk, log,
                             kMaximumMeanDifferenceInk);
        log.Print(ycck ? "YCCK" : "CMYK");
    }
}

TEST_F(ColourLibraryTest, WithoutTheColourLibraryInkStreamsFailAndYccStreamsDecode) {
    SetColourLibraryFileName("libvorncnv-absent.so");
    EncodeSettings settings;
    settings.lumaH = 1;
    settings.lumaV = 1;
    const std::string inkPath = WriteTemp("ink.jpg", EncodeWithLibjpeg(InkPicture(), settings));
    const std::string yccPath = WriteTemp("ycc.jpg", EncodeWithLibjpeg(Photograph(), settings));
    EXPECT_EQ(DecodeWithFilter(inkPath).result, kResultNoColourLibrary);
    const FilterDecode ycc = DecodeWithFilter(yccPath);
    EXPECT_TRUE(ycc.Succeeded()) << ycc.result;
    EXPECT_TRUE(ycc.AllRowsDelivered());
}

}  // namespace
}  // namespace vorn::test
