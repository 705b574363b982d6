/*
 * Checks the kernel's bitmap functions on small images whose pixels can be followed by hand. A
 * bitmap record is first described, then given pixel storage, and only then can rows be written
 * and read; creating one does the first two steps together. Flip, reverse and rotate move the
 * pixels of a bitmap that has data, but change only the orientation code of one that has none, and
 * the tests cover the two cases separately. The main fixture owns one bitmap, frees it after each
 * test and compares the number of live bitmaps with the number before.
 */
#include <cstring>
#include <vector>

#include "support/test_support.h"
#include "vornflt/kernel.h"

namespace {

using vorn::test::KernelLeakCheck;

class KernelBitmapTest : public KernelLeakCheck {
protected:
    void TearDown() override {
        // The free must come before the count and before the base class's own checks, or the
        // test's bitmap would be counted as left over. It also runs when the test has already
        // freed the bitmap or never gave it pixels.
        KernelBitmapFree(&bitmap_, 1);
        EXPECT_EQ(KernelTestLiveBitmaps(), bitmapsBefore_);
        KernelLeakCheck::TearDown();
    }

    // A 3 x 2 grey bitmap whose stored rows are 1 2 3 and 4 5 6.
    void MakeNumbered() {
        // Three 8-bit pixels take 3 bytes, padded to 4, so the two rows below fill 8 bytes with a
        // zero at the end of each. A failed ASSERT leaves only this helper, not the test that
        // called it.
        ASSERT_EQ(KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, 3, 2, 8, 1, 0, 1, 0, 0), kKernelOk);
        const uint8_t rows[8] = {1, 2, 3, 0, 4, 5, 6, 0};
        ASSERT_EQ(KernelBitmapPutRows(&bitmap_, rows, 0, 8), 2);
    }

    // The stored pixels, row by row, without the padding.
    std::vector<std::vector<int>> Pixels() {
        // Size and row length come from the record as it is now, so this also works after a
        // quarter turn has exchanged width and height. Each byte becomes one value, so the result
        // is a list of pixels only for 8-bit bitmaps.
        std::vector<std::vector<int>> rows;
        std::vector<uint8_t> line(static_cast<size_t>(bitmap_.bytesPerLine));
        for (int32_t y = 0; y < bitmap_.height; ++y) {
            EXPECT_EQ(KernelBitmapGetRows(&bitmap_, line.data(), y, bitmap_.bytesPerLine), 1);
            rows.emplace_back(line.begin(), line.begin() + bitmap_.width);
        }
        return rows;
    }

    HostBitmap bitmap_{};
    // Taken when the fixture is constructed, before the test body can create anything, so the
    // check in TearDown is relative to what was already alive.
    uint32_t bitmapsBefore_ = KernelTestLiveBitmaps();
};

using Rows = std::vector<std::vector<int>>;

struct GeometryCase {
    int32_t width;
    int32_t bits;
    // The depth the record reports afterwards. It differs from the requested one for 12 bits,
    // which are stored as 16.
    int32_t storedBits;
    // Row length in bytes: width times stored bits, rounded up to whole bytes and then to a
    // multiple of 4.
    int32_t bytesPerLine;
};

class KernelBitmapGeometryTest : public KernelLeakCheck, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(KernelBitmapGeometryTest, RowsArePaddedToWholeWords) {
    const GeometryCase& c = GetParam();
    HostBitmap bitmap{};
    ASSERT_EQ(KernelInitBitmap(&bitmap, kHostBitmapRecordSize, c.width, 5, c.bits), kKernelOk);
    EXPECT_EQ(bitmap.width, c.width);
    EXPECT_EQ(bitmap.height, 5);
    EXPECT_EQ(bitmap.bitsPerPixel, c.storedBits);
    EXPECT_EQ(bitmap.bytesPerLine, c.bytesPerLine);
    // Initialising only describes the bitmap; the flag stays clear until pixels are allocated.
    EXPECT_EQ(bitmap.flags & kHostBitmapHasData, 0U);
    EXPECT_EQ(bitmap.orientation, 1);
}

// Worked examples: 33 one-bit pixels need 5 bytes and take 8; 9 four-bit pixels are 36 bits, also
// 5 bytes, and take 8; 3 pixels asked for at 12 bits are stored at 16, so 6 bytes take 8; 7 pixels
// of 24 bits need 21 bytes and take 24. Three 32-bit pixels fill 12 bytes and need no padding.
INSTANTIATE_TEST_SUITE_P(Depths, KernelBitmapGeometryTest,
                         ::testing::Values(GeometryCase{3, 1, 1, 4}, GeometryCase{33, 1, 1, 8},
                                           GeometryCase{9, 4, 4, 8}, GeometryCase{5, 8, 8, 8},
                                           GeometryCase{3, 12, 16, 8}, GeometryCase{3, 16, 16, 8},
                                           GeometryCase{7, 24, 24, 24}, GeometryCase{3, 32, 32, 12}));

TEST_F(KernelBitmapTest, InitRefusesWhatItCannotHold) {
    HostBitmap bitmap{};
    // In turn: no width, a depth of 7 bits, a record size other than the expected one, an image
    // too large, and no record. The large one would need 70000 x 4 = 280000 bytes a row and 19.6
    // billion in all, more than 32 bits can count.
    EXPECT_EQ(KernelInitBitmap(&bitmap, kHostBitmapRecordSize, 0, 1, 8), kKernelFail);
    EXPECT_EQ(KernelInitBitmap(&bitmap, kHostBitmapRecordSize, 1, 1, 7), kKernelFail);
    EXPECT_EQ(KernelInitBitmap(&bitmap, 100, 1, 1, 8), kKernelFail);
    EXPECT_EQ(KernelInitBitmap(&bitmap, kHostBitmapRecordSize, 70000, 70000, 32), kKernelFail);
    EXPECT_EQ(KernelInitBitmap(nullptr, kHostBitmapRecordSize, 1, 1, 8), kKernelFail);
}

TEST_F(KernelBitmapTest, CreateAllocatesClearedPixelsInTheGivenOrder) {
    ASSERT_EQ(KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, 4, 3, 24, 5, 0, 1, 0, 0), kKernelOk);
    EXPECT_NE(bitmap_.flags & kHostBitmapHasData, 0U);
    EXPECT_EQ(bitmap_.order, 5);
    EXPECT_EQ(KernelTestLiveBitmaps(), bitmapsBefore_ + 1);
    // Filled with 0xEE first, so the zeros compared below can only come from the read. Four 24-bit
    // pixels make a 12-byte row without padding, hence 36 bytes for three rows.
    std::vector<uint8_t> rows(36, 0xEE);
    EXPECT_EQ(KernelBitmapGetRows(&bitmap_, rows.data(), 0, 36), 3);
    EXPECT_EQ(rows, std::vector<uint8_t>(36, 0));
}

TEST_F(KernelBitmapTest, DefaultDepthIsEightBits) {
    // A depth of 0 asks for the default.
    ASSERT_EQ(KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, 4, 3, 0, 1, 0, 1, 0, 0), kKernelOk);
    EXPECT_EQ(bitmap_.bitsPerPixel, 8);
}

TEST_F(KernelBitmapTest, RowsRoundTripAndStopAtTheLastRow) {
    ASSERT_EQ(KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, 2, 3, 8, 1, 0, 1, 0, 0), kKernelOk);
    const uint8_t rows[12] = {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0};
    // The 12 bytes hold three rows, but from row 1 only two are left, so the result is 2 and the
    // third row of the source is not stored.
    EXPECT_EQ(KernelBitmapPutRows(&bitmap_, rows, 1, 12), 2);
    uint8_t back[12] = {};
    EXPECT_EQ(KernelBitmapGetRows(&bitmap_, back, 1, 8), 2);
    EXPECT_EQ(std::memcmp(back, rows, 8), 0);
    // Row 0 was never written and still holds the zeros from the create.
    EXPECT_EQ(KernelBitmapGetRows(&bitmap_, back, 0, 4), 1);
    EXPECT_EQ(back[0], 0);
}

TEST_F(KernelBitmapTest, ShortCountMovesPartOfOneRow) {
    MakeNumbered();
    // Two bytes are less than the 4-byte row. The partial row still counts as 1, and the rest of
    // it keeps its old contents, so the 6 survives.
    const uint8_t part[2] = {9, 8};
    EXPECT_EQ(KernelBitmapPutRows(&bitmap_, part, 1, 2), 1);
    EXPECT_EQ(Pixels(), (Rows{{1, 2, 3}, {9, 8, 6}}));
}

TEST_F(KernelBitmapTest, RowsOutsideTheBitmapOrWithoutDataAreNone) {
    uint8_t row[4] = {};
    // Described but not allocated: a read must give no rows until KernelBitmapAllocate has run.
    ASSERT_EQ(KernelInitBitmap(&bitmap_, kHostBitmapRecordSize, 3, 2, 8), kKernelOk);
    EXPECT_LT(KernelBitmapGetRows(&bitmap_, row, 0, 4), 1);
    ASSERT_EQ(KernelBitmapAllocate(&bitmap_), kKernelOk);
    EXPECT_EQ(KernelBitmapGetRows(&bitmap_, row, 0, 4), 1);
    // Row 2 is one past the end of a bitmap two rows high. The checks here accept zero or any
    // negative result as "no rows".
    EXPECT_LT(KernelBitmapGetRows(&bitmap_, row, 2, 4), 1);
    EXPECT_LT(KernelBitmapGetRows(&bitmap_, row, -1, 4), 1);
    EXPECT_LT(KernelBitmapPutRows(&bitmap_, row, 0, 0), 1);
}

TEST_F(KernelBitmapTest, FreeDropsThePixels) {
    MakeNumbered();
    EXPECT_EQ(KernelBitmapFree(&bitmap_, 1), kKernelOk);
    // Both the storage and the flag are cleared, so the second free in TearDown meets a record
    // without pixels.
    EXPECT_EQ(bitmap_.storage, 0U);
    EXPECT_EQ(bitmap_.flags & kHostBitmapHasData, 0U);
    EXPECT_EQ(KernelTestLiveBitmaps(), bitmapsBefore_);
}

TEST_F(KernelBitmapTest, RefusedPixelStorageFailsTheCreate) {
    // Makes the next allocation fail. TearDown then also shows that the failed create left no live
    // bitmap behind.
    KernelTestFailAllocation(1);
    EXPECT_EQ(KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, 3, 2, 8, 1, 0, 1, 0, 0), kKernelFail);
    EXPECT_EQ(bitmap_.flags & kHostBitmapHasData, 0U);
}

TEST_F(KernelBitmapTest, PaletteEntriesRoundTrip) {
    ASSERT_EQ(KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, 3, 2, 8, 1, 0, 1, 0, 0), kKernelOk);
    const uint8_t entries[8] = {10, 20, 30, 0, 40, 50, 60, 0};
    // Sets entries 5 and 6, so the colour count becomes 5 + 2 = 7, and at 4 bytes an entry they
    // are found from byte 20 on.
    EXPECT_EQ(KernelBitmapSetPalette(&bitmap_, 5, 2, entries), kKernelOk);
    EXPECT_EQ(bitmap_.colourCount, 7);
    uint8_t palette[256 * 4];
    // Filled with 0xFF so that the zero expected in entry 0 shows that unset entries are read back
    // as zeros too.
    std::memset(palette, 0xFF, sizeof palette);
    EXPECT_EQ(KernelBitmapGetPalette(&bitmap_, 0, 256, palette), kKernelOk);
    EXPECT_EQ(std::memcmp(palette + 20, entries, 8), 0);
    EXPECT_EQ(palette[0], 0);
    // Entries 255 and 256 would be needed, but 255 is the last one; a start below 0 is refused as
    // well.
    EXPECT_EQ(KernelBitmapSetPalette(&bitmap_, 255, 2, entries), kKernelFail);
    EXPECT_EQ(KernelBitmapGetPalette(&bitmap_, -1, 1, palette), kKernelFail);
}

TEST_F(KernelBitmapTest, ByteBitmapGetsAGreyRamp) {
    ASSERT_EQ(KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, 3, 2, 8, 1, 0, 1, 0, 0), kKernelOk);
    EXPECT_EQ(KernelPrepareByteBitmap(&bitmap_), kKernelOk);
    EXPECT_EQ(bitmap_.colourCount, 256);
    uint8_t palette[256 * 4];
    ASSERT_EQ(KernelBitmapGetPalette(&bitmap_, 0, 256, palette), kKernelOk);
    // Entry i holds i in its three colour bytes and 0 in the fourth, so a pixel value is its own
    // grey level.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(palette[i * 4], i);
        EXPECT_EQ(palette[i * 4 + 1], i);
        EXPECT_EQ(palette[i * 4 + 2], i);
        EXPECT_EQ(palette[i * 4 + 3], 0);
    }
}

struct ConvertCase {
    int32_t bits;
    // The target order; the source order is 1 in each case.
    int32_t order;
    std::vector<uint8_t> expected;
};

class KernelConvertRowTest : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(KernelConvertRowTest, RedAndBlueChangePlacesForRgbOrders) {
    const ConvertCase& c = GetParam();
    std::vector<uint8_t> row = {1, 2, 3, 4, 5, 6, 7, 8};
    // The pixel count is what fits into the 8 bytes: 64 / 24 gives 2, 64 / 32 gives 2 and 64 / 8
    // gives 8.
    ASSERT_EQ(KernelConvertRow(row.data(), 8 * 8 / c.bits, c.bits, c.bits, 1, c.order, 0, 0), kKernelOk);
    // Compares only as many bytes as the case lists; with 24 bits the last two bytes of the row
    // belong to no pixel.
    EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + static_cast<long>(c.expected.size())), c.expected);
}

// Order 1 equals the source and changes nothing, while 5 and 0 exchange the first and third byte
// of each pixel. The fourth byte of a 32-bit pixel stays in place, and 8-bit rows have no colour
// bytes to exchange.
INSTANTIATE_TEST_SUITE_P(
    Orders, KernelConvertRowTest,
    ::testing::Values(ConvertCase{24, 1, {1, 2, 3, 4, 5, 6}}, ConvertCase{24, 5, {3, 2, 1, 6, 5, 4}},
                      ConvertCase{24, 0, {3, 2, 1, 6, 5, 4}}, ConvertCase{32, 5, {3, 2, 1, 4, 7, 6, 5, 8}},
                      ConvertCase{8, 5, {1, 2, 3, 4, 5, 6, 7, 8}}));

TEST(KernelConvertRowErrors, UnknownOrderAndDepthChangeFail) {
    uint8_t row[6] = {1, 2, 3, 4, 5, 6};
    // Order 3 is not a known one, and the second call asks for 24 bits to become 32. Neither may
    // touch the row: an exchange would have put 3 into its first byte.
    EXPECT_EQ(KernelConvertRow(row, 2, 24, 24, 1, 3, 0, 0), kKernelFail);
    EXPECT_EQ(KernelConvertRow(row, 2, 24, 32, 1, 5, 0, 0), kKernelFail);
    EXPECT_EQ(row[0], 1);
}

TEST_F(KernelBitmapTest, ViewChangeTurnsBottomUpRowsOver) {
    MakeNumbered();
    // Only the code is set; the pixels stay as stored. Code 4 says the first stored row is the
    // bottom one, so the view change exchanges the rows and resets the code to 1.
    bitmap_.orientation = 4;
    EXPECT_EQ(KernelBitmapChangeView(0, &bitmap_, kHostBitmapRecordSize, 1), kKernelOk);
    EXPECT_EQ(bitmap_.orientation, 1);
    EXPECT_EQ(Pixels(), (Rows{{4, 5, 6}, {1, 2, 3}}));
}

// A bitmap of orientation 6 is shown turned a quarter clockwise; the view
// change stores it as shown.
TEST_F(KernelBitmapTest, ViewChangeStoresAQuarterTurnedImageAsShown) {
    MakeNumbered();
    bitmap_.orientation = 6;
    EXPECT_EQ(KernelBitmapChangeView(0, &bitmap_, kHostBitmapRecordSize, 1), kKernelOk);
    EXPECT_EQ(bitmap_.orientation, 1);
    EXPECT_EQ(bitmap_.width, 2);
    EXPECT_EQ(bitmap_.height, 3);
    // The new rows are 2 bytes wide and are padded to 4. The first one is the old left column read
    // upwards: 4, then 1.
    EXPECT_EQ(bitmap_.bytesPerLine, 4);
    EXPECT_EQ(Pixels(), (Rows{{4, 1}, {5, 2}, {6, 3}}));
}

enum Operation { kFlip, kReverse, kRotate };

struct TurnCase {
    Operation operation;
    // Used by kRotate only; the other cases leave it at 0.
    int32_t degrees;
    Rows expected;
};

int32_t Apply(HostBitmap* bitmap, Operation operation, int32_t degrees) {
    switch (operation) {
        case kFlip:
            return KernelFlipBitmap(bitmap);
        case kReverse:
            return KernelReverseBitmap(bitmap);
        case kRotate:
            return KernelRotateBitmap(bitmap, degrees);
    }
    // Reached only for a value outside the enumeration.
    return kKernelFail;
}

// Built on KernelBitmapTest for its numbered bitmap, its Pixels helper and its clean-up.
class KernelTurnTest : public KernelBitmapTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(KernelTurnTest, PixelsTurnAsStored) {
    const TurnCase& c = GetParam();
    MakeNumbered();
    ASSERT_EQ(Apply(&bitmap_, c.operation, c.degrees), kKernelOk);
    EXPECT_EQ(Pixels(), c.expected);
    // Holds for both shapes, since rows of 3 and of 2 bytes are each padded to 4.
    EXPECT_EQ(bitmap_.bytesPerLine, 4);
    EXPECT_NE(bitmap_.flags & kHostBitmapHasData, 0U);
}

// Positive angles turn clockwise, and a negative one equals its counterpart a full turn on: -270
// gives the same pixels as 90, and -90 the same as 270.
INSTANTIATE_TEST_SUITE_P(
    ThreeByTwo, KernelTurnTest,
    ::testing::Values(TurnCase{kFlip, 0, {{4, 5, 6}, {1, 2, 3}}}, TurnCase{kReverse, 0, {{3, 2, 1}, {6, 5, 4}}},
                      TurnCase{kRotate, 90, {{4, 1}, {5, 2}, {6, 3}}},
                      TurnCase{kRotate, -270, {{4, 1}, {5, 2}, {6, 3}}},
                      TurnCase{kRotate, 180, {{6, 5, 4}, {3, 2, 1}}},
                      TurnCase{kRotate, 270, {{3, 6}, {2, 5}, {1, 4}}},
                      TurnCase{kRotate, -90, {{3, 6}, {2, 5}, {1, 4}}}));

TEST_F(KernelBitmapTest, RotationByOtherAnglesFails) {
    MakeNumbered();
    // Only quarter turns are possible; a refused angle must leave both the code and the pixels
    // alone.
    EXPECT_EQ(KernelRotateBitmap(&bitmap_, 45), kKernelFail);
    EXPECT_EQ(bitmap_.orientation, 1);
    EXPECT_EQ(Pixels(), (Rows{{1, 2, 3}, {4, 5, 6}}));
}

// Sub-byte pixels are packed from the high bit: a 3 x 2 four-bit bitmap
// with pixels 1 2 3 / 4 5 6 holds the bytes 12 30 / 45 60.
TEST_F(KernelBitmapTest, FourBitPixelsTurnToo) {
    ASSERT_EQ(KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, 3, 2, 4, 1, 0, 1, 0, 0), kKernelOk);
    const uint8_t rows[8] = {0x12, 0x30, 0, 0, 0x45, 0x60, 0, 0};
    ASSERT_EQ(KernelBitmapPutRows(&bitmap_, rows, 0, 8), 2);
    ASSERT_EQ(KernelRotateBitmap(&bitmap_, 90), kKernelOk);
    uint8_t back[12] = {};
    ASSERT_EQ(KernelBitmapGetRows(&bitmap_, back, 0, 12), 3);
    // Each new row holds two four-bit pixels in one byte, the left one in the high half: 4 and 1
    // give 0x41. Three padding bytes follow.
    const uint8_t expected[12] = {0x41, 0, 0, 0, 0x52, 0, 0, 0, 0x63, 0, 0, 0};
    EXPECT_EQ(std::memcmp(back, expected, 12), 0);
}

TEST_F(KernelBitmapTest, OneBitPixelsReverse) {
    // Ten pixels do not fill whole bytes, so the reversal has to carry bits across the byte
    // boundary; mirroring each byte by itself would give another result.
    ASSERT_EQ(KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, 10, 1, 1, 1, 0, 1, 0, 0), kKernelOk);
    const uint8_t row[4] = {0xC8, 0x40, 0, 0};  // 1100100001
    ASSERT_EQ(KernelBitmapPutRows(&bitmap_, row, 0, 4), 1);
    ASSERT_EQ(KernelReverseBitmap(&bitmap_), kKernelOk);
    uint8_t back[4] = {};
    ASSERT_EQ(KernelBitmapGetRows(&bitmap_, back, 0, 4), 1);
    EXPECT_EQ(back[0], 0x84);  // 1000010011
    EXPECT_EQ(back[1], 0xC0);
}

TEST_F(KernelBitmapTest, TwentyFourBitPixelsMoveWhole) {
    ASSERT_EQ(KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, 2, 1, 24, 1, 0, 1, 0, 0), kKernelOk);
    const uint8_t row[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    ASSERT_EQ(KernelBitmapPutRows(&bitmap_, row, 0, 8), 1);
    ASSERT_EQ(KernelRotateBitmap(&bitmap_, 90), kKernelOk);
    EXPECT_EQ(bitmap_.width, 1);
    EXPECT_EQ(bitmap_.height, 2);
    uint8_t back[8] = {};
    ASSERT_EQ(KernelBitmapGetRows(&bitmap_, back, 0, 8), 2);
    // The left pixel ends on top. Its three bytes keep their order, and each one-pixel row is
    // padded from 3 bytes to 4.
    const uint8_t expected[8] = {1, 2, 3, 0, 4, 5, 6, 0};
    EXPECT_EQ(std::memcmp(back, expected, 8), 0);
}

// Orientation codes as the Exif tag numbers them. The operation is composed
// on the side of the stored rows, so flip, reverse and rotate applied in
// that order to orientation 1 give "rotate, then reverse, then flip".
struct OrientationCase {
    int32_t start;
    bool flip;
    bool reverse;
    // 0 means no rotation call at all.
    int32_t degrees;
    int32_t expected;
};

class KernelOrientationTest : public KernelLeakCheck, public ::testing::WithParamInterface<OrientationCase> {};

TEST_P(KernelOrientationTest, OperationsComposeIntoTheOrientationCode) {
    const OrientationCase& c = GetParam();
    HostBitmap bitmap{};
    // Initialised without pixels, so the operations have only the orientation code to change, and
    // the data flag must still be clear at the end.
    ASSERT_EQ(KernelInitBitmap(&bitmap, kHostBitmapRecordSize, 1, 1, 24), kKernelOk);
    bitmap.orientation = c.start;
    if (c.flip) {
        ASSERT_EQ(KernelFlipBitmap(&bitmap), kKernelOk);
    }
    if (c.reverse) {
        ASSERT_EQ(KernelReverseBitmap(&bitmap), kKernelOk);
    }
    if (c.degrees != 0) {
        ASSERT_EQ(KernelRotateBitmap(&bitmap, c.degrees), kKernelOk);
    }
    EXPECT_EQ(bitmap.orientation, c.expected);
    EXPECT_EQ(bitmap.width, 1);
    EXPECT_EQ(bitmap.flags & kHostBitmapHasData, 0U);
}

// The order of operations matters. Flipping code 1 gives 4, and turning that by 90 gives 7;
// turning code 1 first gives 6, and flipping that gives 5. The rows that start from 4 and 6 check
// those second steps on their own.
INSTANTIATE_TEST_SUITE_P(
    ExifCodes, KernelOrientationTest,
    ::testing::Values(
        OrientationCase{1, true, false, 0, 4}, OrientationCase{1, false, true, 0, 2},
        OrientationCase{1, true, true, 0, 3}, OrientationCase{1, false, false, 90, 6},
        OrientationCase{1, false, false, 180, 3}, OrientationCase{1, false, false, 270, 8},
        OrientationCase{1, false, false, -90, 8}, OrientationCase{1, false, false, -270, 6},
        // Quarter turn, then top and bottom exchanged: the anti-diagonal.
        OrientationCase{1, true, false, 90, 7},
        // Quarter turn, then left and right exchanged: the main diagonal.
        OrientationCase{1, false, true, 90, 5}, OrientationCase{1, true, true, 90, 8},
        OrientationCase{4, true, false, 0, 1}, OrientationCase{4, false, false, 90, 7},
        OrientationCase{6, false, false, 90, 3}, OrientationCase{6, true, false, 0, 5},
        OrientationCase{6, false, true, 0, 7}, OrientationCase{8, false, false, 90, 1},
        OrientationCase{3, true, false, 0, 2}, OrientationCase{5, false, false, 90, 4},
        OrientationCase{7, true, false, 0, 8}, OrientationCase{2, false, false, 90, 5}));

TEST_F(KernelBitmapTest, UnknownOrientationCodeIsRefused) {
    ASSERT_EQ(KernelInitBitmap(&bitmap_, kHostBitmapRecordSize, 1, 1, 24), kKernelOk);
    // The codes run from 1 to 8. An unknown one is refused and left as it was, not replaced by a
    // default.
    bitmap_.orientation = 9;
    EXPECT_EQ(KernelFlipBitmap(&bitmap_), kKernelFail);
    EXPECT_EQ(bitmap_.orientation, 9);
}

}  // namespace
