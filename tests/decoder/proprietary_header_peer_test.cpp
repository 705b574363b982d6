// The default tables against libjpeg-turbo's copies of the standard tables.
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "decoder/layout_tables.h"
#include "decoder/proprietary_header.h"
#include "support/test_support.h"

namespace vorn {
namespace {

// Walks the anti-diagonals of an 8 x 8 block: the zig-zag order, built from
// its geometry rather than copied from a table.
void BuildZigZag(int rowMajor[64]) {
    // Counts the cells kept so far, so it doubles as the zig-zag index. It moves on only for cells
    // inside the block and ends at 64.
    int i = 0;
    for (int sum = 0; sum < 15; ++sum) {
        for (int step = 0; step <= sum; ++step) {
            // Even diagonals climb and odd ones descend. Sum 1 gives cells 1 and 8, sum 2 gives
            // 16, 9 and 2.
            const int row = sum % 2 == 0 ? sum - step : step;
            const int column = sum - row;
            // From sum 8 on, a diagonal starts and ends outside the block: sum 8 begins at row 8,
            // which is dropped.
            if (row < 8 && column < 8) {
                rowMajor[i++] = row * 8 + column;
            }
        }
    }
}

class PeerTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The error manager has to be in place before the create call, which reports its own
        // failures through it.
        info_.err = jpeg_std_error(&error_);
        jpeg_create_compress(&info_);
        // jpeg_set_defaults derives its settings from the input colour space, so this must be set
        // first.
        info_.in_color_space = JCS_RGB;
        info_.input_components = 3;
        jpeg_set_defaults(&info_);
        // Quality 50 is libjpeg's unscaled table.
        jpeg_set_quality(&info_, 50, FALSE);
    }
    void TearDown() override { jpeg_destroy_compress(&info_); }

    jpeg_compress_struct info_{};
    jpeg_error_mgr error_{};
};

TEST_F(PeerTablesTest, QualityFiftyTablesAreThePeersBaseTablesInZigZagOrder) {
    int zigZag[64];
    BuildZigZag(zigZag);
    const uint8_t* bases[2] = {kLuminanceQuantBase, kChrominanceQuantBase};
    for (int t = 0; t < 2; ++t) {
        int32_t table[64] = {};
        ASSERT_EQ(ScaleQuantTable(bases[t], 50, table), kResultOk);
        for (int i = 0; i < 64; ++i) {
            // The peer keeps its tables in row-major order.
            EXPECT_EQ(table[i], info_.quant_tbl_ptrs[t]->quantval[zigZag[i]]) << "table " << t << " entry " << i;
        }
    }
}

// The peer's bits array is indexed by code length and leaves entry 0 unused, while the
// specification packs the 16 counts from index 0 and puts the symbols straight after them.
void ExpectSameSpec(const JHUFF_TBL* peer, const uint8_t* spec, size_t size) {
    int symbols = 0;
    for (int length = 1; length <= 16; ++length) {
        EXPECT_EQ(spec[length - 1], peer->bits[length]) << "length " << length;
        symbols += peer->bits[length];
    }
    // Stops before the symbol loop if the peer's counts would carry it past the end of the
    // specification.
    ASSERT_LE(16u + symbols, size);
    for (int i = 0; i < symbols; ++i) {
        EXPECT_EQ(spec[16 + i], peer->huffval[i]) << "symbol " << i;
    }
}

TEST_F(PeerTablesTest, HuffmanSpecificationsAreThePeersStandardTables) {
    ExpectSameSpec(info_.dc_huff_tbl_ptrs[0], kLuminanceDcSpec, kDcSpecSize);
    ExpectSameSpec(info_.dc_huff_tbl_ptrs[1], kChrominanceDcSpec, kDcSpecSize);
    ExpectSameSpec(info_.ac_huff_tbl_ptrs[0], kLuminanceAcSpec, kAcSpecSize);
    ExpectSameSpec(info_.ac_huff_tbl_ptrs[1], kChrominanceAcSpec, kAcSpecSize);
}

}  // namespace
}  // namespace vorn
