/*
 * Exercises the painting of MCUs lost from a damaged stream and the averaging of two pixel rows.
 * The paint tests hand a codec context and sixteen row pointers into one marked buffer to
 * FillLostMcus, then look at which bytes changed. The accounting tests build on the same fixture:
 * they set the restart state, call AccountLostMcus once per MCU row and follow how the pending
 * count and the column carry from one call to the next. The averaging tests need no context and
 * hold the selected, portable and vector forms to the same bytes, including the places where they
 * differ from a plain average.
 */
#include "kernels/row_helpers.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "frame/context.h"
#include "kernels/processor_level.h"
#include "support/test_support.h"

namespace vorn {
namespace {

// The widest row painted here ends at byte 240, so an overrun lands in marked bytes of the same
// row, where a check can see it, and not in the next row.
constexpr uint32_t kStride = 400;
// Differs from both painted values, 0 and 255, so a painted byte can't be mistaken for one left
// alone.
constexpr uint32_t kUntouched = 0x5A;

class RowHelperTest : public test::KernelLeakCheck {
protected:
    void SetUp() override {
        test::KernelLeakCheck::SetUp();
        context_ = CreateCodecContext();
        // A fatal failure here keeps the test body from running, so the tests use context_ without
        // checking it again.
        ASSERT_NE(context_, nullptr);
        ResetCodecDefaults(context_, 0);
        pixels_.assign(kStride * 16, kUntouched);
        for (uint32_t y = 0; y < 16; ++y) {
            // These pointers go straight into pixels_, so the vector must not be resized after
            // this loop.
            rows_[y] = pixels_.data() + y * kStride;
        }
    }

    void TearDown() override {
        // The context goes before the base class finishes, the reverse of the order in SetUp.
        DestroyCodecContext(context_);
        test::KernelLeakCheck::TearDown();
    }

    // An MCU 8 pixels wide in the given format; mcuRowBytes as the decoder sets it.
    void UseFormat(uint32_t format, uint32_t rowBytes, int32_t imageWidth = 800) {
        Kernels(context_).pixelFormat = format;
        Kernels(context_).mcuWidth = 8;
        // The bytes one MCU takes in a single row: 8 pixels make 24 in 24-bit BGR, 8 in 8-bit grey
        // and 12 in packed 12-bit grey.
        Kernels(context_).mcuRowBytes = rowBytes;
        Frame(context_).imageWidth = imageWidth;
    }

    // Bytes [from, to) of a row.
    std::vector<uint8_t> Bytes(uint32_t row, uint32_t from, uint32_t to) const {
        return {rows_[row] + from, rows_[row] + to};
    }

    // Builds an expected row by repeating each value groupBytes times: Groups(4, {255, 0}) is four
    // bytes of 255 and then four of 0.
    static std::vector<uint8_t> Groups(uint32_t groupBytes, std::vector<uint8_t> values) {
        std::vector<uint8_t> bytes;
        for (uint8_t value : values) {
            bytes.insert(bytes.end(), groupBytes, value);
        }
        return bytes;
    }

    CodecContext* context_ = nullptr;
    std::vector<uint8_t> pixels_;
    uint8_t* rows_[16] = {};
};

// Two MCUs of 24 bytes from byte 10 end at byte 58, which makes four groups of 12 bytes. Of the
// six rows, the first four form one band that starts white; the two left over flip row by row, so
// row 4 starts black and row 5 white.
TEST_F(RowHelperTest, LostMcusBecomeACheckerboardOfFourPixelGroups) {
    UseFormat(kPixelBgr24, 24);
    FillLostMcus(context_, rows_, 10, 2, 6);
    const auto whiteFirst = Groups(12, {255, 0, 255, 0});
    const auto blackFirst = Groups(12, {0, 255, 0, 255});
    for (uint32_t row = 0; row < 4; ++row) {
        EXPECT_EQ(Bytes(row, 10, 58), whiteFirst) << row;
    }
    EXPECT_EQ(Bytes(4, 10, 58), blackFirst);
    EXPECT_EQ(Bytes(5, 10, 58), whiteFirst);
    // The bytes just before and just after the painted span, and the row below it, have to keep
    // their mark.
    for (uint32_t row = 0; row < 6; ++row) {
        EXPECT_EQ(rows_[row][9], kUntouched);
        EXPECT_EQ(rows_[row][58], kUntouched);
    }
    EXPECT_EQ(rows_[6][10], kUntouched);
}

// Eleven rows are two bands of four and three single rows. The phase flips after each band and
// then after each single row, giving white, black, then white, black, white.
TEST_F(RowHelperTest, FullBandsOfFourRowsShareTheirPhase) {
    UseFormat(kPixelGrey8, 8);
    FillLostMcus(context_, rows_, 0, 1, 11);
    const auto whiteFirst = Groups(4, {255, 0});
    const auto blackFirst = Groups(4, {0, 255});
    const std::vector<std::vector<uint8_t>> expected = {whiteFirst, whiteFirst, whiteFirst, whiteFirst,
                                                        blackFirst, blackFirst, blackFirst, blackFirst,
                                                        whiteFirst, blackFirst, whiteFirst};
    for (uint32_t row = 0; row < expected.size(); ++row) {
        EXPECT_EQ(Bytes(row, 0, 8), expected[row]) << row;
    }
}

// groupBytes is the width of four pixels in the format, for example 4 * 12 bits = 6 bytes for
// packed 12-bit grey.
struct GroupCase {
    uint32_t format;
    uint32_t mcuRowBytes;
    uint32_t groupBytes;
};

class LostMcuFormats : public RowHelperTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(LostMcuFormats, PaintGroupsOfTheFormatsWidth) {
    const GroupCase& c = GetParam();
    UseFormat(c.format, c.mcuRowBytes);
    FillLostMcus(context_, rows_, 0, 3, 1);
    // Three MCUs of 8 pixels hold six groups of four, and the byte after the sixth must still
    // carry its mark.
    EXPECT_EQ(Bytes(0, 0, 6 * c.groupBytes), Groups(c.groupBytes, {255, 0, 255, 0, 255, 0}));
    EXPECT_EQ(rows_[0][6 * c.groupBytes], kUntouched);
}

INSTANTIATE_TEST_SUITE_P(Formats, LostMcuFormats,
                         ::testing::Values(GroupCase{kPixelGrey8, 8, 4}, GroupCase{kPixelGrey16, 16, 8},
                                           GroupCase{kPixelBgr24, 24, 12}, GroupCase{kPixelGrey12Packed, 12, 6}));

// Each call would cover 4 * 32 bytes in all sixteen rows if it painted. The buffer is checked once
// after the loop, so a stray byte from any of the three formats fails the test.
TEST_F(RowHelperTest, OtherFormatsAreLeftUnpainted) {
    for (uint32_t format : {uint32_t{kPixelBgr32}, uint32_t{kPixelPacked4}, 0u}) {
        UseFormat(format, 32);
        FillLostMcus(context_, rows_, 0, 4, 16);
    }
    EXPECT_TRUE(std::all_of(pixels_.begin(), pixels_.end(), [](uint8_t b) { return b == kUntouched; }));
}

class LostMcuAccounting : public RowHelperTest {
protected:
    void SetUp() override {
        RowHelperTest::SetUp();
        // Ten MCUs of 8 pixels per row, 24-bit rows.
        UseFormat(kPixelBgr24, 24, 80);
    }

    // mcuInInterval starts at 3, not 0, so that a test can see it being reset.
    void Restart(uint32_t interval, uint32_t expected, int32_t found) {
        RestartState& restart = Restarts(context_);
        restart.declaredRestartInterval = interval;
        restart.expectedRestart = expected;
        restart.foundRestart = found;
        restart.mcuInInterval = 3;
    }

    int32_t Account(int32_t mode, const PixelRect& region = {0, 0, 80, 8}) {
        // Starts at a value that is neither of the expected answers, 0 for a row still open and 1
        // for a finished one, so an output left unwritten shows up.
        int32_t finished = -1;
        EXPECT_EQ(AccountLostMcus(context_, rows_, region, &finished, mode), kResultOk);
        return finished;
    }

    // Looks only at the first byte of the MCU, which is enough because painting sets it to 0 or
    // 255. The factor 24 ties this to the 24-bit format chosen in SetUp.
    bool Painted(uint32_t row, uint32_t mcu) const { return rows_[row][24 * mcu] != kUntouched; }
};

TEST_F(LostMcuAccounting, SkippedIntervalsCountAcrossTheMarkerCycle) {
    // Marker 6 was due and marker 1 came: 1 - 6 + 8 = 3 intervals skipped.
    Frame(context_).imageWidth = 8000;
    // The interval that broke off counts as well as the three skipped, so 4 * 20 = 80 MCUs are
    // lost. At 8000 pixels a row holds 1000 MCUs, so the loss stays inside the row and is only
    // noted as pending, with nothing painted yet.
    Restart(20, 6, 1);
    EXPECT_EQ(Account(kLostMcusReported), 0);
    EXPECT_EQ(Kernels(context_).pendingLostMcus, 4u * 20);
    EXPECT_EQ(Restarts(context_).expectedRestart, 1u);
    EXPECT_EQ(Restarts(context_).mcuInInterval, 0);
    EXPECT_TRUE(std::all_of(pixels_.begin(), pixels_.end(), [](uint8_t b) { return b == kUntouched; }));
}

TEST_F(LostMcuAccounting, LossWithinTheRowIsPaintedAtTheNextRowStart) {
    // The marker that was due is the one found, so just the current interval of 3 is lost. From
    // column 4 that reaches column 7 of 10, and the row stays open.
    Restart(3, 2, 2);
    Kernels(context_).mcuColumn = 4;
    EXPECT_EQ(Account(kLostMcusReported), 0);
    EXPECT_EQ(Kernels(context_).pendingLostMcus, 3u);
    // The region now starts at row 8, so MCUs 4 to 6 are painted in rows 8 to 15, while row 7
    // above stays as it was. The column kept from the first call decides where painting starts.
    EXPECT_EQ(Account(kLostMcusPending, {0, 8, 80, 16}), 0);
    EXPECT_EQ(Kernels(context_).mcuColumn, 7u);
    EXPECT_EQ(Kernels(context_).pendingLostMcus, 0u);
    EXPECT_FALSE(Painted(8, 3));
    EXPECT_TRUE(Painted(8, 4));
    EXPECT_TRUE(Painted(15, 6));
    EXPECT_FALSE(Painted(15, 7));
    EXPECT_FALSE(Painted(7, 4));
}

TEST_F(LostMcuAccounting, LossPastTheRowEndIsCarriedIntoTheNextRow) {
    // Column 7 plus 5 lost MCUs is 12, two more than the row holds. MCUs 7 to 9, bytes 168 to 240,
    // are painted at once, the row is reported finished, and 2 stay pending for the next one.
    Restart(5, 0, 0);
    Kernels(context_).mcuColumn = 7;
    EXPECT_EQ(Account(kLostMcusReported), 1);
    EXPECT_EQ(Kernels(context_).mcuColumn, 0u);
    EXPECT_EQ(Kernels(context_).pendingLostMcus, 2u);
    EXPECT_FALSE(Painted(0, 6));
    EXPECT_EQ(Bytes(0, 168, 240), Groups(12, {255, 0, 255, 0, 255, 0}));
    EXPECT_EQ(rows_[0][240], kUntouched);

    EXPECT_EQ(Account(kLostMcusPending, {0, 8, 80, 16}), 0);
    EXPECT_EQ(Kernels(context_).mcuColumn, 2u);
    EXPECT_EQ(Kernels(context_).pendingLostMcus, 0u);
    EXPECT_TRUE(Painted(8, 0));
    EXPECT_TRUE(Painted(15, 1));
    EXPECT_FALSE(Painted(8, 2));
}

TEST_F(LostMcuAccounting, PendingLossFillingWholeRowsKeepsCarrying) {
    // One call settles one row at most: 10 of the 25 are painted here and 15 wait for later calls.
    Kernels(context_).pendingLostMcus = 25;
    EXPECT_EQ(Account(kLostMcusPending), 1);
    EXPECT_EQ(Kernels(context_).pendingLostMcus, 15u);
    EXPECT_TRUE(Painted(7, 0));
    EXPECT_TRUE(Painted(7, 9));
}

TEST_F(LostMcuAccounting, LossWithoutAMarkerCoversTheRestOfTheImage) {
    // With no marker found the count wraps to a huge unsigned number, so each later row would be
    // filled from what is pending. Only the 8 MCUs from column 2 to the row's end are taken off
    // now.
    Restart(16, 5, kNoRestartFound);
    Kernels(context_).mcuColumn = 2;
    EXPECT_EQ(Account(kLostMcusReported), 1);
    // 16 * (-134217728 + 1) MCUs in 32 bits, less the 8 that finished the row.
    EXPECT_EQ(Kernels(context_).pendingLostMcus, 2147483664u + 2 - 10);
    EXPECT_TRUE(Painted(0, 2));
    EXPECT_TRUE(Painted(7, 9));
    EXPECT_EQ(Restarts(context_).expectedRestart, 0xFFFFFFFFu);
}

TEST_F(LostMcuAccounting, NoIntervalLosesNothing) {
    // An interval of 0 means no restarts were declared, so even a missing marker adds no loss and
    // the column stays put.
    Restart(0, 0, kNoRestartFound);
    Kernels(context_).mcuColumn = 3;
    EXPECT_EQ(Account(kLostMcusReported), 0);
    EXPECT_EQ(Kernels(context_).pendingLostMcus, 0u);
    EXPECT_EQ(Kernels(context_).mcuColumn, 3u);
}

TEST_F(LostMcuAccounting, PaintingStopsAtTheImagesRightEdge) {
    // 20 pixels: the third MCU hangs 4 pixels over the edge of a 60-byte row.
    UseFormat(kPixelBgr24, 24, 20);
    Kernels(context_).pendingLostMcus = 3;
    // Three MCUs fill the row although the last is only partly inside the image, so the row counts
    // as finished and nothing stays pending. Painting ends after five groups of 12 bytes, at byte
    // 60.
    EXPECT_EQ(Account(kLostMcusPending, {0, 0, 20, 8}), 1);
    EXPECT_EQ(Bytes(0, 0, 60), Groups(12, {255, 0, 255, 0, 255}));
    EXPECT_EQ(rows_[0][60], kUntouched);
    EXPECT_EQ(Kernels(context_).pendingLostMcus, 0u);
}

TEST_F(LostMcuAccounting, TwelveBitRowsStopWithinTheLastGroup) {
    // 10 pixels of 12 bits end in the middle of the fourth byte pair.
    UseFormat(kPixelGrey12Packed, 12, 10);
    Kernels(context_).pendingLostMcus = 2;
    // Ten pixels of 12 bits take 15 bytes: six white, six black, then only three of the next white
    // group.
    EXPECT_EQ(Account(kLostMcusPending, {0, 0, 10, 1}), 1);
    EXPECT_EQ(Bytes(0, 0, 15), (std::vector<uint8_t>{255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 255, 255, 255}));
    EXPECT_EQ(rows_[0][15], kUntouched);
}

// Whole groups of eight halve each byte before adding, so 3 and 5 give 1 + 2 = 3. The four bytes
// left over are added first and give 4, as the plain form does throughout.
TEST(RowAverages, GroupsOfEightHalveEachByteFirst) {
    const std::vector<uint8_t> a(12, 3);
    const std::vector<uint8_t> b(12, 5);
    std::vector<uint8_t> fast(12);
    std::vector<uint8_t> plain(12);
    AverageRowsMmx(fast.data(), a.data(), b.data(), 12);
    AverageRowsPlain(plain.data(), a.data(), b.data(), 12);
    EXPECT_EQ(fast, (std::vector<uint8_t>{3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4}));
    EXPECT_EQ(plain, std::vector<uint8_t>(12, 4));
}

TEST(RowAverages, DestinationMayBeASource) {
    std::vector<uint8_t> a = {255, 254, 1, 0, 9, 10, 11, 200, 255, 3};
    const std::vector<uint8_t> b = {255, 255, 1, 1, 7, 10, 12, 100, 255, 5};
    // Ten bytes are one group and a tail of two. Inside the group 255 with 255 gives 127 + 127 =
    // 254, while in the tail the same pair gives 255.
    AverageRowsMmx(a.data(), a.data(), b.data(), 10);
    EXPECT_EQ(a, (std::vector<uint8_t>{254, 254, 0, 0, 7, 10, 11, 150, 255, 4}));
}

std::vector<uint8_t> RandomBytes(uint32_t count, std::mt19937& random) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

TEST(RowAverages, PortableGroupedAverageMatchesItsDefinition) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(4);
    const auto a = RandomBytes(1000, random);
    const auto b = RandomBytes(1000, random);
    std::vector<uint8_t> out(1000);
    AverageRowsMmxPortable(out.data(), a.data(), b.data(), 997);
    for (uint32_t i = 0; i < 997; ++i) {
        // 997 bytes are 124 groups of eight, which end at 992, and a tail of five that is averaged
        // without losing the low bits.
        const int expected = i < 992 ? (a[i] >> 1) + (b[i] >> 1) : (a[i] + b[i]) >> 1;
        ASSERT_EQ(out[i], expected) << i;
    }
}

#if VORN_ROW_HELPERS_SSE2
using AverageFn = void (*)(uint8_t*, const uint8_t*, const uint8_t*, uint32_t);

// Every length up to a few vector steps past the widest twin's, at odd
// offsets, on random and extreme bytes, in place as well.
void ExpectTwinMatches(AverageFn twin) {
    std::mt19937 random(9);
    for (uint32_t count = 0; count < 140; ++count) {
        for (uint32_t misalign = 0; misalign < 3; ++misalign) {
            auto a = RandomBytes(count + 8, random);
            auto b = RandomBytes(count + 8, random);
            // Odd lengths replace the random bytes with the four pairings of a low and a high
            // value, which random data would seldom hit together.
            if (count % 2 == 1) {
                for (uint32_t i = 0; i < a.size(); ++i) {
                    a[i] = (i & 1) != 0 ? 255 : 1;
                    b[i] = (i & 2) != 0 ? 255 : 0;
                }
            }
            // Both outputs start with the same filler and are compared whole, so a write before
            // the offset or past the count shows up too.
            std::vector<uint8_t> portable(count + 8, 0x77);
            std::vector<uint8_t> result(count + 8, 0x77);
            AverageRowsMmxPortable(portable.data() + misalign, a.data() + misalign, b.data() + misalign, count);
            twin(result.data() + misalign, a.data() + misalign, b.data() + misalign, count);
            ASSERT_EQ(result, portable) << "count " << count << " offset " << misalign;
            // In place, the bytes around the span still hold a's own data. They are set to the
            // portable result's filler first, so that the whole vectors can be compared again.
            std::copy(portable.begin(), portable.begin() + misalign, a.begin());
            std::copy(portable.begin() + misalign + count, portable.end(), a.begin() + misalign + count);
            twin(a.data() + misalign, a.data() + misalign, b.data() + misalign, count);
            ASSERT_EQ(a, portable) << "in place, count " << count << " offset " << misalign;
        }
    }
}

TEST(RowAverages, VectorTwinMatchesThePortableFormBitForBit) {
    // The check comes before the call because running instructions the processor lacks would end
    // the whole test program.
    if (!ProcessorHasSse2()) {
        GTEST_SKIP() << "the vector twin does not run here";
    }
    ExpectTwinMatches(AverageRowsMmxSse2);
}
#endif

#if VORN_ROW_HELPERS_AVX2
TEST(RowAverages, Avx2TwinMatchesThePortableFormBitForBit) {
    if (!ProcessorHasAvx2()) {
        GTEST_SKIP() << "the AVX2 twin does not run here";
    }
    ExpectTwinMatches(AverageRowsMmxAvx2);
}
#endif

// With the AVX2 twin held back, or every twin, the selected form still
// gives the grouped average.
TEST(RowAverages, HeldBackTwinsGiveTheSameBytes) {
    std::mt19937 random(10);
    const auto a = RandomBytes(77, random);
    const auto b = RandomBytes(77, random);
    std::vector<uint8_t> expected(77);
    AverageRowsMmxPortable(expected.data(), a.data(), b.data(), 77);
    for (const bool allowVectorTwins : {true, false}) {
        if (allowVectorTwins) {
            // The first pass rules out only the AVX2 form, the second lowers the processor level
            // itself. 77 bytes are nine groups and a tail of five, so both ways of averaging are
            // used in each pass.
            internal::DisableAvx2Twins();
        } else {
            internal::ForceProcessorLevel(kProcessorMmxExt, false);
        }
        std::vector<uint8_t> out(77);
        AverageRowsMmx(out.data(), a.data(), b.data(), 77);
        // Cleared before the check, so that the override does not reach the next pass or a later
        // test.
        internal::ClearProcessorOverride();
        EXPECT_EQ(out, expected) << allowVectorTwins;
    }
}

}  // namespace
}  // namespace vorn
