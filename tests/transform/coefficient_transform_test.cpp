// The coefficient transform on its own: the code of every combination of
// operation flags, the permutation and re-signing of one block, the block
// order of a 4:2:0 image with partial MCUs, and thumbnail pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "frame/context.h"
#include "kernels/quant_tables.h"
#include "transform/transform.h"

namespace vorn {
namespace {

TEST(TransformCodeTest, RotationsComeFirstThenTheFlipsToggle) {
    struct Case {
        uint32_t operation;
        uint32_t code;
    };
    const Case cases[] = {
        {0, 0},
        {kTransformRotate90, kCodeTranspose | kCodeHorizontalMirror},
        {kTransformRotate180, kCodeVerticalFlip | kCodeHorizontalMirror},
        {kTransformRotate270, kCodeTranspose | kCodeVerticalFlip},
        {kTransformFlip, kCodeVerticalFlip},
        {kTransformReverse, kCodeHorizontalMirror},
        {kTransformFlip | kTransformReverse, kCodeVerticalFlip | kCodeHorizontalMirror},
        // A quarter turn with the flip is the transverse: every bit.
        {kTransformRotate90 | kTransformFlip, 7},
        {kTransformRotate90 | kTransformReverse, kCodeTranspose},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TransformCode(c.operation), c.code) << "operation " << c.operation;
    }
}

// A block whose coefficient at natural position (row, column) is
// 1 + row * 8 + column, in zig-zag order.
std::vector<int16_t> NumberedBlock() {
    std::vector<int16_t> block(64);
    for (uint32_t k = 0; k < 64; ++k) {
        block[k] = static_cast<int16_t>(1 + kZigzagOrder[k]);
    }
    return block;
}

int16_t At(const std::vector<int16_t>& block, uint32_t row, uint32_t column) {
    for (uint32_t k = 0; k < 64; ++k) {
        if (kZigzagOrder[k] == row * 8 + column) {
            return block[k];
        }
    }
    return 0;
}

TEST(TransformBlockTest, TransposeMovesCoefficientsAndFlipsNegateOddFrequencies) {
    const std::vector<int16_t> block = NumberedBlock();
    for (uint32_t code = 0; code < 8; ++code) {
        SCOPED_TRACE(code);
        std::vector<int16_t> out(64);
        ASSERT_TRUE(TransformBlock(block.data(), out.data(), code, kLargestEightBitCoefficient));
        for (uint32_t row = 0; row < 8; ++row) {
            for (uint32_t column = 0; column < 8; ++column) {
                const uint32_t from = (code & kCodeTranspose) != 0 ? column * 8 + row : row * 8 + column;
                int sign = 1;
                sign *= ((code & kCodeVerticalFlip) != 0 && row % 2 == 1) ? -1 : 1;
                sign *= ((code & kCodeHorizontalMirror) != 0 && column % 2 == 1) ? -1 : 1;
                EXPECT_EQ(At(out, row, column), sign * static_cast<int>(1 + from));
            }
        }
    }
}

TEST(TransformBlockTest, HalfTurnTwiceRestoresTheBlock) {
    const std::vector<int16_t> block = NumberedBlock();
    std::vector<int16_t> once(64);
    std::vector<int16_t> twice(64);
    ASSERT_TRUE(TransformBlock(block.data(), once.data(), 6, kLargestEightBitCoefficient));
    ASSERT_TRUE(TransformBlock(once.data(), twice.data(), 6, kLargestEightBitCoefficient));
    EXPECT_EQ(twice, block);
}

TEST(TransformBlockTest, CoefficientsBeyondTheLargestCodableAreRefused) {
    std::vector<int16_t> block(64, 0);
    std::vector<int16_t> out(64);
    block[5] = -1024;
    EXPECT_FALSE(TransformBlock(block.data(), out.data(), 0, kLargestEightBitCoefficient));
    EXPECT_TRUE(TransformBlock(block.data(), out.data(), 0, kLargestTwelveBitCoefficient));
    block[5] = 1023;
    EXPECT_TRUE(TransformBlock(block.data(), out.data(), 5, kLargestEightBitCoefficient));
}

// A 4:2:0 image of 100 x 50 pixels: a store 7 MCUs wide, 3 x 6 MCUs kept.
class ArrangeBlocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = CreateCodecContext();
        ASSERT_NE(context_, nullptr);
        FrameFields& frame = Frame(context_);
        frame.imageWidth = 100;
        frame.imageHeight = 50;
        frame.componentCount = 3;
        const uint32_t h[4] = {2, 1, 1, 0};
        const uint32_t v[4] = {2, 1, 1, 0};
        std::memcpy(frame.hSampling, h, sizeof h);
        std::memcpy(frame.vSampling, v, sizeof v);
        Bands(context_).mcuPixelWidth = 16;
        Bands(context_).mcuPixelHeight = 16;
    }
    void TearDown() override {
        FreeBlock(context_->transform.blockIndex);
        DestroyCodecContext(context_);
    }

    // Store position of block b of the MCU at store row r, column c.
    static uint32_t Store(uint32_t r, uint32_t c, uint32_t b) { return ((r * 7 + c) * 6 + b) * 64; }

    CodecContext* context_ = nullptr;
};

TEST_F(ArrangeBlocksTest, WithoutACodeTheKeptMcusKeepTheirOrder) {
    ASSERT_EQ(ArrangeBlocks(context_, 0, 6), kResultOk);
    EXPECT_EQ(context_->transform.keptMcuRows, 3u);
    EXPECT_EQ(context_->transform.keptMcusPerRow, 6u);
    const uint32_t* index = context_->transform.blockIndex;
    EXPECT_EQ(index[0], Store(0, 0, 0));
    // The store's partial seventh column is skipped.
    EXPECT_EQ(index[6 * 6], Store(1, 0, 0));
    EXPECT_EQ(index[3 * 6 * 6 - 1], Store(2, 5, 5));
}

TEST_F(ArrangeBlocksTest, QuarterTurnTransposesTheGridAndEachMcusLuminance) {
    ASSERT_EQ(ArrangeBlocks(context_, TransformCode(kTransformRotate90), 6), kResultOk);
    EXPECT_EQ(context_->transform.keptMcuRows, 6u);
    EXPECT_EQ(context_->transform.keptMcusPerRow, 3u);
    const uint32_t* index = context_->transform.blockIndex;
    // Turned clockwise, the top-left MCU is the kept bottom-left one, and
    // its luminance blocks 0 1 / 2 3 become 2 0 / 3 1.
    const uint32_t expected[6] = {Store(2, 0, 2), Store(2, 0, 0), Store(2, 0, 3), Store(2, 0, 1), Store(2, 0, 4),
                                  Store(2, 0, 5)};
    for (uint32_t b = 0; b < 6; ++b) {
        EXPECT_EQ(index[b], expected[b]) << "block " << b;
    }
    // The second MCU of the first row is the one above it.
    EXPECT_EQ(index[6 + 4], Store(1, 0, 4));
}

TEST(TransformPixelsTest, QuarterTurnExchangesTheSides) {
    // 3 x 2: a b c / d e f turned clockwise is d a / e b / f c.
    uint8_t pixels[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    ASSERT_EQ(TransformPixels(pixels, 3, 2, 1, TransformCode(kTransformRotate90)), kResultOk);
    EXPECT_EQ(std::string(pixels, pixels + 6), "daebfc");
    uint8_t mirrored[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    ASSERT_EQ(TransformPixels(mirrored, 3, 2, 1, TransformCode(kTransformReverse)), kResultOk);
    EXPECT_EQ(std::string(mirrored, mirrored + 6), "cbafed");
}

}  // namespace
}  // namespace vorn
