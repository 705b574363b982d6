// fltLoad's own rules on streams coded by hand: the row batches and their
// flags, regions, the host's answers, interlaced frames, repair of damaged
// restart intervals, row-order conversion, the bitmap description and memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decoder/lossless_builder.h"
#include "decoder/pipeline_fixture.h"
#include "vornflt/result_codes.h"

namespace vorn::test {
namespace {

class LoadDriverTest : public KernelLeakCheck {};

// Chroma factors 1 x 1 under a luma of h x v.
std::vector<JpegComponent> ColourFactors(uint8_t h, uint8_t v) { return {{h, v}, {1, 1}, {1, 1}}; }

// Every MCU a different grey level, so that misplaced MCUs show.
Block LevelPerMcu(uint32_t mcu, uint32_t component, uint32_t) {
    return FlatBlock(component == 0 ? static_cast<int16_t>(8 * (static_cast<int32_t>(mcu % 40) * 3 - 60)) : 0);
}

struct BatchCase {
    const char* name;
    uint16_t width;
    uint16_t height;
    std::vector<JpegComponent> components;
    int32_t bits;
    std::vector<Batch> expected;
};

class LoadBatchFlagsTest : public LoadDriverTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(LoadBatchFlagsTest, BandsArriveInOrderWithFirstAndLastFlags) {
    const BatchCase& c = GetParam();
    HandStream s;
    s.width = c.width;
    s.height = c.height;
    s.components = c.components;
    s.blocks = LevelPerMcu;
    const std::string path = WriteTempFile("batches.jpg", BuildHandJpeg(s));
    Host host(c.width, c.height, c.bits);
    EXPECT_EQ(LoadInto(path, host), kResultLastRowsDelivered);
    ASSERT_EQ(host.batches.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(host.batches[i].firstRow, c.expected[i].firstRow) << i;
        EXPECT_EQ(host.batches[i].rowCount, c.expected[i].rowCount) << i;
        EXPECT_EQ(host.batches[i].flags, c.expected[i].flags) << i;
    }
}

const BatchCase kBatchCases[] = {
    {"Colour420ThreeBands", 32, 40, ColourFactors(2, 2), 24, {{0, 16, 0x07}, {16, 16, 0x03}, {32, 8, 0x0B}}},
    {"Grey", 16, 20, {{1, 1}}, 8, {{0, 8, 0x07}, {8, 8, 0x03}, {16, 4, 0x0B}}},
    {"Colour422", 40, 16, ColourFactors(2, 1), 24, {{0, 8, 0x07}, {8, 8, 0x0B}}},
    // A single band is both the first and the last batch.
    {"OneBand", 24, 16, ColourFactors(2, 2), 24, {{0, 16, 0x0F}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoadBatchFlagsTest, ::testing::ValuesIn(kBatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadDriverTest, RegionEndingAboveTheLastRowHasNoLastRowFlagAndEndsWithOne) {
    HandStream s;
    s.width = 32;
    s.height = 48;
    s.components = ColourFactors(2, 2);
    s.blocks = LevelPerMcu;
    const std::string path = WriteTempFile("region.jpg", BuildHandJpeg(s));
    Host whole(32, 48, 24);
    ASSERT_EQ(LoadInto(path, whole), kResultLastRowsDelivered);

    Host host(32, 48, 24);
    LoadSettings settings;
    settings.useRegion = true;
    settings.regionX = 8;
    settings.regionY = 8;
    settings.regionWidth = 16;
    settings.regionHeight = 20;
    EXPECT_EQ(LoadInto(path, host, settings), kResultSuccess);
    ASSERT_EQ(host.batches.size(), 2u);
    EXPECT_EQ(host.batches[0].firstRow, 8);
    EXPECT_EQ(host.batches[0].rowCount, 8);
    EXPECT_EQ(host.batches[0].flags, 0x03u);
    EXPECT_EQ(host.batches[1].firstRow, 16);
    EXPECT_EQ(host.batches[1].rowCount, 12);
    EXPECT_EQ(host.batches[1].flags, 0x03u);
    for (int32_t row = 8; row < 28; ++row) {
        EXPECT_TRUE(std::equal(host.Row(row) + 3 * 8, host.Row(row) + 3 * 24, whole.Row(row) + 3 * 8)) << row;
    }
}

// A bitmap record changed after the kernel described it for a 32 x 40
// colour image.
struct BitmapCase {
    const char* name;
    int32_t bits;
    void (*change)(HostBitmap& bitmap);
};

const BitmapCase kUnfitBitmaps[] = {
    // What a host keeps when the kernel refused to describe the bitmap.
    {"EmptyRecord", 24, [](HostBitmap& bitmap) { bitmap = HostBitmap{}; }},
    {"OneRowShort", 24, [](HostBitmap& bitmap) { bitmap.height -= 1; }},
    {"LinesShorterThanARow", 24, [](HostBitmap& bitmap) { bitmap.bytesPerLine -= 4; }},
    {"NegativeLines", 24, [](HostBitmap& bitmap) { bitmap.bytesPerLine = -bitmap.bytesPerLine; }},
    {"GreyRecordForColourRows", 8, [](HostBitmap&) {}},
};

class LoadUnfitBitmapTest : public LoadDriverTest, public ::testing::WithParamInterface<BitmapCase> {};

TEST_P(LoadUnfitBitmapTest, BitmapThatCannotHoldTheRowsIsRefusedBeforeAnyCallback) {
    HandStream s;
    s.width = 32;
    s.height = 40;
    s.components = ColourFactors(2, 2);
    const std::string path = WriteTempFile("unfit.jpg", BuildHandJpeg(s));
    Host host(32, 40, GetParam().bits);
    GetParam().change(host.bitmap);
    EXPECT_EQ(LoadInto(path, host), kResultBadSize);
    EXPECT_TRUE(host.batches.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadUnfitBitmapTest, ::testing::ValuesIn(kUnfitBitmaps),
                         [](const auto& info) { return std::string(info.param.name); });

// The rows a region delivers are what the bitmap must hold: one that ends at
// the region's bottom row takes them.
TEST_F(LoadDriverTest, BitmapEndingAtTheRegionsBottomTakesItsRows) {
    HandStream s;
    s.width = 32;
    s.height = 48;
    s.components = ColourFactors(2, 2);
    s.blocks = LevelPerMcu;
    const std::string path = WriteTempFile("region_bitmap.jpg", BuildHandJpeg(s));
    Host host(32, 24, 24);
    LoadSettings settings;
    settings.useRegion = true;
    settings.regionY = 4;
    settings.regionWidth = 32;
    settings.regionHeight = 20;
    // Its last batch ends with the bitmap's last row.
    EXPECT_EQ(LoadInto(path, host, settings), kResultLastRowsDelivered);
    ASSERT_FALSE(host.batches.empty());
    EXPECT_EQ(host.batches.back().firstRow + host.batches.back().rowCount, 24);
    settings.regionHeight = 21;
    host.batches.clear();
    EXPECT_EQ(LoadInto(path, host, settings), kResultBadSize);
    EXPECT_TRUE(host.batches.empty());
}

// An 8 x 8 grey MCU at (x0, y0) of the host's picture shows the lost-MCU
// checkerboard: groups of four pixels, white and black in turn, the phase
// flipping every four rows.
bool GreyMcuPaintedAsLost(const Host& host, int32_t x0, int32_t y0) {
    for (int32_t y = y0; y < y0 + 8; ++y) {
        for (int32_t x = x0; x < x0 + 8; ++x) {
            const uint8_t expected = ((x - x0) / 4 + (y - y0) / 4) % 2 == 0 ? 255 : 0;
            if (host.Row(y)[x] != expected) {
                return false;
            }
        }
    }
    return true;
}

// Data that ends inside an MCU row ends the image with that row; the MCUs
// the data never reached are painted as lost, not left with the pixels of
// an earlier band.
TEST_F(LoadDriverTest, DataEndingInsideAnMcuRowPaintsTheMcusItNeverReached) {
    HandStream s;
    s.width = 64;
    s.height = 32;
    s.blocks = LevelPerMcu;
    const std::vector<uint8_t> whole = BuildHandJpeg(s);
    const size_t header = JpegHeaderSegments(s).size();
    // Halfway through the data of the third MCU row.
    const size_t cut = header + (whole.size() - header - 2) * 5 / 8;
    const std::string path = WriteTempFile("cut_in_row.jpg", std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
    Host host(64, 32, 8);
    EXPECT_TRUE(LoadInto(path, host) > 0);
    ASSERT_FALSE(host.batches.empty());
    const Batch& last = host.batches.back();
    EXPECT_EQ(last.firstRow + last.rowCount, 24);
    EXPECT_NE(last.flags & 0x08u, 0u);
    EXPECT_FALSE(GreyMcuPaintedAsLost(host, 0, 16));
    EXPECT_TRUE(GreyMcuPaintedAsLost(host, 56, 16));
}

// A region that ends above a band stops the decode there: the data below it
// is not read, so damage below the region costs nothing.
TEST_F(LoadDriverTest, RegionEndingAboveDamagedDataNeverReadsIt) {
    HandStream s;
    s.width = 16;
    s.height = 64;
    s.blocks = LevelPerMcu;
    std::vector<uint8_t> bytes = BuildHandJpeg(s);
    // The last bytes of the data before EOI become one-bits, which no code of
    // the standard tables starts with.
    for (size_t i = bytes.size() - 8; i < bytes.size() - 2; i += 2) {
        bytes[i] = 0xFF;
        bytes[i + 1] = 0x00;
    }
    const std::string path = WriteTempFile("damaged_below.jpg", bytes);
    Host whole(16, 64, 8);
    EXPECT_EQ(LoadInto(path, whole), kResultCorruptData);
    Host top(16, 64, 8);
    LoadSettings settings;
    settings.useRegion = true;
    settings.regionWidth = 16;
    settings.regionHeight = 16;
    EXPECT_EQ(LoadInto(path, top, settings), kResultSuccess);
    ASSERT_EQ(top.batches.size(), 2u);
    EXPECT_EQ(top.batches.back().firstRow + top.batches.back().rowCount, 16);
}

struct AnswerCase {
    uint32_t stopAt;
    int32_t answer;
};

class LoadHostAnswerTest : public LoadDriverTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(LoadHostAnswerTest, AnswerOtherThanOneEndsTheLoadWithIt) {
    HandStream s;
    s.width = 16;
    s.height = 40;
    const std::string path = WriteTempFile("answer.jpg", BuildHandJpeg(s));
    Host host(16, 40, 8);
    host.stopAt = GetParam().stopAt;
    host.stopAnswer = GetParam().answer;
    EXPECT_EQ(LoadInto(path, host), GetParam().answer);
    EXPECT_EQ(host.batches.size(), GetParam().stopAt);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadHostAnswerTest,
                         ::testing::Values(AnswerCase{2, 0}, AnswerCase{1, -5}, AnswerCase{3, 7}));

TEST_F(LoadDriverTest, InterlacedProprietaryFieldFillsTheWholeFrame) {
    constexpr uint16_t kWidth = 16;
    constexpr uint16_t kFieldRows = 240;
    // Rows differ inside every block and from band to band.
    auto blocks = [](uint32_t mcu, uint32_t, uint32_t) {
        return RampBlock(static_cast<int16_t>(static_cast<int32_t>(mcu % 7) * 2 - 6),
                         static_cast<int16_t>(static_cast<int32_t>(mcu % 3) * 3 - 3));
    };
    const std::string fieldPath = WriteTempFile("field.vrn", BuildGreyProprietary(kWidth, kFieldRows, false, blocks));
    const std::string framePath = WriteTempFile("frame.vrn", BuildGreyProprietary(kWidth, kFieldRows, true, blocks));
    LoadSettings plain;
    plain.flags = kLoadPlainKernels;
    Host field(kWidth, kFieldRows, 8);
    ASSERT_EQ(LoadInto(fieldPath, field, plain), kResultLastRowsDelivered);
    Host frame(kWidth, 2 * kFieldRows, 8);
    ASSERT_EQ(LoadInto(framePath, frame, plain), kResultLastRowsDelivered);

    // Every frame row arrives once, alone, in order.
    ASSERT_EQ(frame.batches.size(), 2u * kFieldRows);
    for (int32_t row = 0; row < 2 * kFieldRows; ++row) {
        EXPECT_EQ(frame.batches[row].firstRow, row);
        EXPECT_EQ(frame.batches[row].rowCount, 1);
    }
    EXPECT_EQ(frame.batches.front().flags & 0x04u, 0x04u);
    EXPECT_EQ(frame.batches[1].flags & 0x04u, 0u);
    EXPECT_EQ(frame.batches.back().flags & 0x08u, 0x08u);
    EXPECT_EQ(frame.batches[2 * kFieldRows - 2].flags & 0x08u, 0u);
    for (int32_t f = 0; f < kFieldRows; ++f) {
        EXPECT_TRUE(std::equal(field.Row(f), field.Row(f) + kWidth, frame.Row(2 * f))) << "frame row " << 2 * f;
        if (f + 1 < kFieldRows) {
            for (int32_t x = 0; x < kWidth; ++x) {
                ASSERT_EQ(frame.Row(2 * f + 1)[x], (field.Row(f)[x] + field.Row(f + 1)[x]) >> 1)
                    << "frame row " << 2 * f + 1 << " x " << x;
            }
        }
    }
    EXPECT_TRUE(std::equal(field.Row(kFieldRows - 1), field.Row(kFieldRows - 1) + kWidth, frame.Row(479)));
    EXPECT_FALSE(std::equal(field.Row(0), field.Row(0) + kWidth, field.Row(1)));
}

// The checkerboard of a lost grey MCU: groups of four pixels alternate from
// 255, bands of four rows share a phase.
uint8_t LostPixel(uint32_t x, uint32_t y) {
    const bool whiteBand = (y / 4) % 2 == 0;
    const bool whiteGroup = (x / 4) % 2 == 0;
    return whiteBand == whiteGroup ? 255 : 0;
}

struct DamageCase {
    const char* name;
    uint16_t restartInterval;
    // Index of the damaged interval, and how many of its MCUs decode before
    // the data goes wrong.
    size_t damaged;
    uint32_t soundMcus;
};

Block DamageLevels(uint32_t mcu, uint32_t, uint32_t) {
    return FlatBlock(static_cast<int16_t>(8 * static_cast<int32_t>(mcu % 5) * 10 - 160));
}

// Grey 64 x 24: 8 MCUs per row, 3 rows. The damaged interval keeps its first
// MCUs; then comes a valid DC code followed by a run of ones that no AC code
// matches.
struct DamagedStream {
    HandStream stream;
    std::vector<uint8_t> good;
    std::vector<uint8_t> bad;
};

DamagedStream MakeDamagedStream(const DamageCase& c) {
    DamagedStream d;
    d.stream.width = 64;
    d.stream.height = 24;
    d.stream.restartInterval = c.restartInterval;
    d.stream.blocks = DamageLevels;
    std::vector<std::vector<uint8_t>> intervals = CodeIntervals(d.stream);
    d.good = JoinJpeg(d.stream, intervals);
    const std::vector<Code> dc = CodesBySymbol(StandardTable(kStandardDcLuma));
    const std::vector<Code> ac = CodesBySymbol(StandardTable(kStandardAcLuma));
    BitWriter writer;
    int32_t predictor = 0;
    const uint32_t first = static_cast<uint32_t>(c.damaged) * c.restartInterval;
    for (uint32_t m = first; m < first + c.soundMcus; ++m) {
        const Block block = DamageLevels(m, 0, 0);
        EncodeBlock(writer, dc, ac, block.data(), predictor);
    }
    writer.Put(0, 2);
    writer.Put(0xFFFFFF, 24);
    writer.Flush();
    intervals[c.damaged] = writer.bytes;
    d.bad = JoinJpeg(d.stream, intervals);
    return d;
}

class LoadRepairTest : public LoadDriverTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(LoadRepairTest, LostIntervalIsPaintedAndDecodingResumesAtTheNextMarker) {
    const DamageCase& c = GetParam();
    const DamagedStream d = MakeDamagedStream(c);
    Host good(64, 24, 8);
    ASSERT_EQ(LoadInto(WriteTempFile("good.jpg", d.good), good), kResultLastRowsDelivered);
    Host bad(64, 24, 8);
    ASSERT_EQ(LoadInto(WriteTempFile("bad.jpg", d.bad), bad), kResultLastRowsDelivered);
    const uint32_t firstLost = static_cast<uint32_t>(c.damaged) * c.restartInterval;
    const uint32_t endLost = firstLost + c.restartInterval;
    for (uint32_t y = 0; y < 24; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            const uint32_t mcu = (y / 8) * 8 + x / 8;
            const bool lost = mcu >= firstLost && mcu < endLost;
            const uint8_t expected = lost ? LostPixel(x % 8, y % 8) : good.Row(y)[x];
            ASSERT_EQ(bad.Row(y)[x], expected) << "x " << x << " y " << y;
        }
    }
}

const DamageCase kDamageCases[] = {
    {"AtTheIntervalsFirstMcu", 2, 1, 0},
    {"AfterSoundMcus", 4, 3, 2},
    // MCUs 6, 7 and 8, damaged in MCU 8: the interval began in the row above.
    {"ReachingIntoTheRowAbove", 3, 2, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoadRepairTest, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadDriverTest, DamageReachingIntoTheRowAboveDeliversThatRowAgain) {
    const DamagedStream d = MakeDamagedStream(kDamageCases[2]);
    Host host(64, 24, 8);
    ASSERT_EQ(LoadInto(WriteTempFile("above.jpg", d.bad), host), kResultLastRowsDelivered);
    std::vector<int32_t> firstRows;
    for (const Batch& batch : host.batches) {
        firstRows.push_back(batch.firstRow);
    }
    EXPECT_EQ(firstRows, (std::vector<int32_t>{0, 0, 8, 16}));
    ASSERT_EQ(host.batches.size(), 4u);
    EXPECT_EQ(host.batches[1].flags, 0x07u);
    EXPECT_EQ(host.batches[3].flags, 0x0Bu);
}

TEST_F(LoadDriverTest, AlternativeOrderBitmapGetsRowsConvertedWhenTheDecoderCannotProduceIt) {
    HandStream s;
    s.width = 16;
    s.height = 8;
    s.components = ColourFactors(1, 1);
    s.blocks = [](uint32_t, uint32_t component, uint32_t) {
        return FlatBlock(static_cast<int16_t>(8 * (static_cast<int32_t>(component) * 40 - 40)));
    };
    const std::string path = WriteTempFile("order.jpg", BuildHandJpeg(s));
    LoadSettings direct;
    direct.flags = kLoadNoColourTransform;
    Host natural(16, 8, 24, 1);
    ASSERT_EQ(LoadInto(path, natural, direct), kResultLastRowsDelivered);
    Host alternative(16, 8, 24, 5);
    ASSERT_EQ(LoadInto(path, alternative, direct), kResultLastRowsDelivered);
    for (int32_t y = 0; y < 8; ++y) {
        for (int32_t x = 0; x < 16; ++x) {
            const uint8_t* n = natural.Row(y) + 3 * x;
            const uint8_t* a = alternative.Row(y) + 3 * x;
            ASSERT_EQ(a[0], n[2]);
            ASSERT_EQ(a[1], n[1]);
            ASSERT_EQ(a[2], n[0]);
        }
    }
    EXPECT_NE(natural.Row(0)[0], natural.Row(0)[2]);
}

// 12-bit grey: a DC of 8 * d with quantisers of 1 decodes to 2048 + d.
std::vector<uint8_t> TwelveBitGrey(uint16_t width, uint16_t height) {
    HandStream s;
    s.width = width;
    s.height = height;
    s.precision = 12;
    s.blocks = [](uint32_t mcu, uint32_t, uint32_t) { return FlatBlock(static_cast<int16_t>(8 * (100 + 50 * mcu))); };
    return BuildHandJpeg(s);
}

uint32_t Packed12(const uint8_t* row, uint32_t x) {
    const uint8_t* group = row + 3 * (x / 2);
    const uint32_t word = group[0] | group[1] << 8 | group[2] << 16;
    return x % 2 == 0 ? word & 0xFFF : word >> 12;
}

TEST_F(LoadDriverTest, TwelveBitGreyArrivesPackedWithTheBitmapsHighBitSet) {
    const std::string path = WriteTempFile("twelve.jpg", TwelveBitGrey(16, 8));
    Host host(16, 8, 12);
    host.bitmap.highBit = 0;
    ASSERT_EQ(LoadInto(path, host), kResultLastRowsDelivered);
    EXPECT_EQ(host.bitmap.highBit, 11);
    for (uint32_t x = 0; x < 16; ++x) {
        const uint32_t expected = x < 8 ? 2148 : 2198;
        EXPECT_NEAR(Packed12(host.Row(3), x), expected, 1) << x;
    }
}

struct HighBitCase {
    uint8_t precision;
    int32_t bitmapBits;
    // The bitmap's highBit after the load; the kernel's value when it stays.
    int32_t highBit;
};

class LoadLosslessHighBitTest : public LoadDriverTest, public ::testing::WithParamInterface<HighBitCase> {};

// Grey lossless samples of 9 to 16 bits arrive in 12- or 16-bit samples; the
// bitmap's highBit tells the stream's own precision.
TEST_P(LoadLosslessHighBitTest, HighBitFollowsTheStreamsPrecision) {
    const HighBitCase& c = GetParam();
    LosslessStreamSpec spec;
    spec.width = 8;
    spec.height = 2;
    spec.precision = c.precision;
    spec.samples.assign(16, static_cast<uint16_t>(1u << (c.precision - 1)));
    const std::string path = WriteTempFile("lossless_high_bit.jpg", BuildLosslessJpeg(spec));
    Host host(8, 2, c.bitmapBits);
    EXPECT_TRUE(LoadInto(path, host) > 0);
    EXPECT_EQ(host.bitmap.highBit, c.highBit);
}

INSTANTIATE_TEST_SUITE_P(Precisions, LoadLosslessHighBitTest,
                         ::testing::Values(HighBitCase{10, 12, 9}, HighBitCase{12, 12, 11}, HighBitCase{14, 16, 13},
                                           HighBitCase{16, 16, 15}));

struct TwelveBitRegionCase {
    int32_t regionX;
    int32_t expected;
};

class LoadTwelveBitRegionTest : public LoadDriverTest, public ::testing::WithParamInterface<TwelveBitRegionCase> {};

TEST_P(LoadTwelveBitRegionTest, RegionMustStartOnAByteOfThePackedRow) {
    const std::string path = WriteTempFile("twelve.jpg", TwelveBitGrey(32, 8));
    Host host(32, 8, 12);
    LoadSettings settings;
    settings.useRegion = true;
    settings.regionX = GetParam().regionX;
    settings.regionWidth = 8;
    settings.regionHeight = 8;
    EXPECT_EQ(LoadInto(path, host, settings), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadTwelveBitRegionTest,
                         ::testing::Values(TwelveBitRegionCase{1, kResultBadRegion},
                                           TwelveBitRegionCase{3, kResultBadRegion},
                                           TwelveBitRegionCase{2, kResultLastRowsDelivered},
                                           TwelveBitRegionCase{32, kResultBadRegion}));

struct ResolutionCase {
    int unit;
    uint16_t density;
    int32_t expected;
};

class LoadResolutionTest : public LoadDriverTest, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(LoadResolutionTest, DensityBecomesTheBitmapsResolution) {
    HandStream s;
    s.jfifUnit = GetParam().unit;
    s.xDensity = GetParam().density;
    s.yDensity = GetParam().density;
    const std::string path = WriteTempFile("density.jpg", BuildHandJpeg(s));
    Host host(16, 16, 8);
    host.bitmap.xResolution = 11;
    host.bitmap.yResolution = 11;
    ASSERT_EQ(LoadInto(path, host), kResultLastRowsDelivered);
    EXPECT_EQ(host.bitmap.xResolution, GetParam().expected);
    EXPECT_EQ(host.bitmap.yResolution, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadResolutionTest,
                         ::testing::Values(ResolutionCase{1, 300, 300}, ResolutionCase{2, 100, 254},
                                           ResolutionCase{2, 118, 300}, ResolutionCase{0, 300, 11}));

// A damaged file (found by fuzzing) whose entropy-coded data holds table and
// scan segments in the middle of an MCU row: the decoder must not go on with
// tables those segments have released. The address sanitizer sees any use.
TEST_F(LoadDriverTest, TablesReplacedInsideAnMcuRowAreNotUsedAfterRelease) {
    for (const uint32_t flags : {0x100u, 0x200u, 0u}) {
        Host host(128, 128, 24);
        LoadSettings settings;
        settings.flags = flags;
        const int32_t result = LoadInto(TestDataPath("tables_replaced_mid_row.jpg"), host, settings);
        EXPECT_TRUE(result == 1 || result < 0) << flags << ": " << result;
    }
}

// A frame header of another coding process between two restart intervals
// of a baseline stream leaves the decode baseline: its buffers are laid out
// for that process.
TEST_F(LoadDriverTest, FrameHeaderInsideTheDataKeepsTheCodingProcess) {
    for (const uint8_t process : {uint8_t{0xC2}, uint8_t{0xC3}}) {
        HandStream s;
        s.width = 64;
        s.height = 32;
        s.restartInterval = 8;
        s.blocks = LevelPerMcu;
        std::vector<std::vector<uint8_t>> intervals = CodeIntervals(s);
        const std::vector<uint8_t> plain = JoinJpeg(s, intervals);
        const std::vector<uint8_t> header = JpegHeaderSegments(s);
        constexpr uint8_t kBaselineFrame[] = {0xFF, 0xC0};
        const auto frame =
            std::search(header.begin(), header.end(), std::begin(kBaselineFrame), std::end(kBaselineFrame));
        ASSERT_NE(frame, header.end());
        std::vector<uint8_t> segment(frame, frame + 2 + (frame[2] << 8 | frame[3]));
        segment[1] = process;
        intervals[1].insert(intervals[1].end(), segment.begin(), segment.end());
        Host expected(64, 32, 8);
        const int32_t expectedResult = LoadInto(WriteTempFile("plain.jpg", plain), expected);
        Host host(64, 32, 8);
        EXPECT_EQ(LoadInto(WriteTempFile("process.jpg", JoinJpeg(s, intervals)), host), expectedResult)
            << int(process);
        EXPECT_EQ(host.pixels, expected.pixels) << int(process);
    }
}

// A scan header of one component between two intervals of an interleaved
// colour stream would make it a multi-scan stream, which is decoded through
// buffers the running decode never made. It ends the decode with a code.
TEST_F(LoadDriverTest, ScanOfFewerComponentsInsideTheDataEndsTheDecode) {
    HandStream s;
    s.width = 64;
    s.height = 32;
    s.components = {{1, 1}, {1, 1}, {1, 1}};
    s.restartInterval = 8;
    s.blocks = LevelPerMcu;
    std::vector<std::vector<uint8_t>> intervals = CodeIntervals(s);
    const std::vector<uint8_t> scan = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    intervals[1].insert(intervals[1].end(), scan.begin(), scan.end());
    Host host(64, 32, 24);
    const int32_t result = LoadInto(WriteTempFile("scan.jpg", JoinJpeg(s, intervals)), host);
    EXPECT_TRUE(result == 1 || result == 2 || result < 0) << result;
}

// A damaged file (found by fuzzing): its data starts with a start of image
// and a progressive frame of another size. Taking that frame for the one the
// decoder laid out its buffers for made the load deliver its bands forever;
// the host stops it after a thousand batches.
TEST_F(LoadDriverTest, FrameHeaderAtTheStartOfTheDataLeavesTheFrameAsLaidOut) {
    for (const uint32_t flags : {0x100u, 0x200u, 0u}) {
        Host host(800, 280, 8);
        host.stopAt = 1000;
        LoadSettings settings;
        settings.flags = flags;
        LoadInto(TestDataPath("frame_headers_inside_data.jpg"), host, settings);
        EXPECT_LT(host.batches.size(), 1000u) << flags;
    }
}

TEST_F(LoadDriverTest, MissingBitmapOrCallbackIsRefused) {
    HostBitmap bitmap{};
    LoadRequest request{};
    request.fileName = "whatever.jpg";
    EXPECT_EQ(fltLoad(&request), kResultMissingArgument);
    request.bitmap = &bitmap;
    EXPECT_EQ(fltLoad(&request), kResultMissingArgument);
}

TEST_F(LoadDriverTest, AllocationFailureAtEveryStepGivesNoMemoryAndLeavesNothing) {
    HandStream s;
    s.width = 40;
    s.height = 24;
    s.components = ColourFactors(2, 1);
    s.restartInterval = 2;
    const std::string path = WriteTempFile("memory.jpg", BuildHandJpeg(s));
    int32_t result = kResultNoMemory;
    uint32_t n = 1;
    for (; result == kResultNoMemory && n < 200; ++n) {
        Host host(40, 24, 24);
        const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
        const uint32_t handles = KernelTestOpenHandles();
        KernelTestFailAllocation(n);
        result = LoadInto(path, host);
        KernelTestFailAllocation(0);
        EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), blocks) << n;
        EXPECT_EQ(KernelTestOpenHandles(), handles) << n;
        if (result != kResultNoMemory) {
            EXPECT_EQ(result, kResultLastRowsDelivered) << n;
        }
    }
    EXPECT_GT(n, 3u);
    EXPECT_EQ(result, kResultLastRowsDelivered);
}

TEST_F(LoadDriverTest, TallImageNeedsOnlyOneBandOfMemory) {
    constexpr uint16_t kWidth = 2048;
    constexpr uint16_t kHeight = 8192;
    HandStream s;
    s.width = kWidth;
    s.height = kHeight;
    const std::string path = WriteTempFile("tall.jpg", BuildHandJpeg(s));
    Host host(kWidth, 8, 8);
    host.bitmap.height = kHeight;
    host.pixels.clear();
    // The host keeps nothing here: it only counts.
    struct Counter {
        static int32_t VORN_CALL Count(uintptr_t, HostBitmap*, const uint8_t*, uint32_t, int32_t, int32_t rowCount,
                                       uintptr_t userData) {
            *reinterpret_cast<int32_t*>(userData) += rowCount;
            return 1;
        }
    };
    int32_t rows = 0;
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &host.bitmap;
    request.rowCallback = Counter::Count;
    request.userData = reinterpret_cast<uintptr_t>(&rows);
    KernelTestReset();
    ASSERT_EQ(fltLoad(&request), kResultLastRowsDelivered);
    EXPECT_EQ(rows, kHeight);
    // The image is 16 MiB; a band of two halves of nine rows, the row table
    // and the context stay far below one.
    EXPECT_LT(KernelTestPeakBytes(kKernelPoolFirst), 1u << 20);
}

}  // namespace
}  // namespace vorn::test
