// A block is written straight into the window when the window has room for
// the worst case of any block, and through the code list otherwise. Both
// ways must give the same bytes, and the window is committed exactly when a
// block's own words might not fit.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "huffman_encoder_fixture.h"
#include "kernels/processor_level.h"

namespace vorn {
namespace {

using test::Bytes;
using test::EveryAcSymbol;
using test::FiveBitCategories;
using test::HuffmanEncoderFixture;
using test::LongCodesEndingWith;
using test::RandomBlocks;
using Block = std::vector<int32_t>;

// Less than the room the worst case of a block needs: every block takes the
// careful path.
constexpr uint32_t kCarefulWindow = 256;
// Room for every block of these tests: each takes the direct path.
constexpr uint32_t kRoomyWindow = 1u << 20;

Block Filled(int32_t value) { return Block(64, value); }

Block WithCoefficients(std::vector<std::pair<int, int32_t>> coefficients) {
    Block block(64, 0);
    for (const auto& [k, value] : coefficients) {
        block[k] = value;
    }
    return block;
}

Block Alternating(int32_t value) {
    Block block(64, 0);
    for (int k = 0; k < 64; ++k) {
        block[k] = k % 2 == 0 ? value : -value;
    }
    return block;
}

// Magnitudes 2^n - 1 give value bits that are all ones.
Block AllOnesMagnitudes() {
    Block block(64, 0);
    for (int k = 0; k < 64; ++k) {
        block[k] = static_cast<int32_t>((1u << (1 + k % 15)) - 1);
    }
    return block;
}

// Blocks that a 16-bit coefficient can hold.
std::vector<Block> ExtremeBlocks() {
    return {
        Filled(0),
        WithCoefficients({{0, 32767}}),
        WithCoefficients({{0, -32768}}),
        Filled(32767),
        Filled(-32767),
        Filled(-32768),
        Alternating(32767),
        Alternating(1),
        AllOnesMagnitudes(),
        Filled(0),
        WithCoefficients({{63, -1}}),
        WithCoefficients({{1, 5}, {18, -5}, {35, 7}, {52, -7}}),
        WithCoefficients({{16, 1}, {32, 1}, {48, 1}}),
        WithCoefficients({{17, 3}, {63, 2}}),
        WithCoefficients({{0, 2047}, {62, 255}}),
        WithCoefficients({{1, 256}, {2, -256}, {3, 512}, {4, -1}}),
        Filled(1),
    };
}

// Coefficients beyond 16 bits: the AC ones are clamped, the DC difference
// wraps and takes category 16.
std::vector<Block> WideBlocks() {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    return {
        WithCoefficients({{0, 65536}, {1, 65536}, {2, -65536}, {63, 40000}}),
        WithCoefficients({{0, kMin}, {5, kMin}, {6, kMax}}),
        WithCoefficients({{0, kMax}, {33, -40000}}),
        Filled(0x10000),
        Filled(-32769),
        Alternating(kMax),
    };
}

std::vector<Block> MixedBlocks(bool wide) {
    std::vector<Block> blocks = ExtremeBlocks();
    const std::vector<Block> random = RandomBlocks(150, 15, 21);
    for (size_t i = 0; i < random.size(); ++i) {
        blocks.push_back(random[i]);
        if (i % 10 == 0) {
            blocks.push_back(Filled(32767));
        }
    }
    if (wide) {
        const std::vector<Block> extra = WideBlocks();
        blocks.insert(blocks.end(), extra.begin(), extra.end());
        blocks.insert(blocks.end(), extra.begin(), extra.end());
    }
    return blocks;
}

enum class Tables { kStandard, kEverySymbol, kAllOnes };

enum class Twins { kBest, kSse2, kPlain };

struct PathCase {
    std::string name;
    Tables tables;
    // 16-bit coefficients (from the faster kernel families) or 32-bit ones.
    bool narrow;
    // Which twin finds the non-zero coefficients.
    Twins twins;
    uint32_t restartInterval;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class BlockPathTest : public HuffmanEncoderFixture, public ::testing::WithParamInterface<PathCase> {
protected:
    void SetUp() override {
        HuffmanEncoderFixture::SetUp();
        if (GetParam().twins == Twins::kPlain) {
            internal::ForceProcessorLevel(kProcessorMmxExt, false);
        } else if (GetParam().twins == Twins::kSse2) {
            internal::DisableAvx2Twins();
        }
    }

    void TearDown() override {
        internal::ClearProcessorOverride();
        HuffmanEncoderFixture::TearDown();
    }

    void UseTables(Tables tables) {
        switch (tables) {
            case Tables::kStandard:
                UseStandardTables();
                break;
            case Tables::kEverySymbol:
                dcTable = Coder(kTableDc, FiveBitCategories());
                acTable = Coder(kTableAc, EveryAcSymbol());
                break;
            case Tables::kAllOnes:
                // Category 15 and the symbol of one 15-bit coefficient get
                // the all-ones 16-bit code: blocks of 32767 write 0xFF bytes.
                dcTable = Coder(kTableDc, LongCodesEndingWith({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 15}));
                acTable = Coder(kTableAc, LongCodesEndingWith({0x00, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                               0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
                break;
        }
    }

    // Encodes every block, with a restart check after each as one MCU, in
    // windows of `windowSize` bytes, and ends with EOI.
    Bytes EncodeAll(uint32_t windowSize, const std::vector<Block>& blocks) {
        sink = test::FakeSink{};
        Start(windowSize, GetParam().restartInterval);
        for (size_t b = 0; b < blocks.size(); ++b) {
            const int32_t result = GetParam().narrow ? Encode(std::vector<int16_t>(blocks[b].begin(), blocks[b].end()))
                                                     : Encode(blocks[b]);
            EXPECT_EQ(result, kResultOk) << "block " << b << ", window " << windowSize;
            EXPECT_EQ(AdvanceRestartCount(context), kResultOk);
        }
        EXPECT_EQ(EmitMarker(context, 0xD9), kResultOk);
        return Finish();
    }
};

TEST_P(BlockPathTest, DirectAndCarefulPathsWriteTheSameBytes) {
    const PathCase& c = GetParam();
    UseTables(c.tables);
    const std::vector<Block> blocks = MixedBlocks(!c.narrow);
    const Bytes direct = EncodeAll(kRoomyWindow, blocks);
    ASSERT_LT(direct.size() + 512, kRoomyWindow);
    EXPECT_EQ(EncodeAll(kCarefulWindow, blocks), direct);
    // Windows that switch from one path to the other as they fill up, one
    // of exactly the worst case, and tiny ones.
    for (const uint32_t window : {512u, 513u, 700u, 1500u, 40u, 9u}) {
        EXPECT_EQ(EncodeAll(window, blocks), direct) << "window " << window;
    }
    EXPECT_GT(direct.size(), 8000u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockPathTest,
    ::testing::Values(PathCase{"StandardNarrow", Tables::kStandard, true, Twins::kBest, 0},
                      PathCase{"StandardWideRestarts", Tables::kStandard, false, Twins::kBest, 3},
                      PathCase{"EverySymbolNarrow", Tables::kEverySymbol, true, Twins::kBest, 0},
                      PathCase{"EverySymbolWide", Tables::kEverySymbol, false, Twins::kBest, 0},
                      PathCase{"EverySymbolNarrowSse2Scan", Tables::kEverySymbol, true, Twins::kSse2, 0},
                      PathCase{"EverySymbolWideSse2Scan", Tables::kEverySymbol, false, Twins::kSse2, 3},
                      PathCase{"EverySymbolNarrowPlainScan", Tables::kEverySymbol, true, Twins::kPlain, 2},
                      PathCase{"EverySymbolWidePlainScan", Tables::kEverySymbol, false, Twins::kPlain, 1},
                      PathCase{"AllOnesNarrowRestarts", Tables::kAllOnes, true, Twins::kBest, 5},
                      PathCase{"AllOnesWide", Tables::kAllOnes, false, Twins::kBest, 0}),
    [](const auto& info) { return info.param.name; });

// The worst case of a block: after 31 pending one-bits, every code and value
// bit is a one, so every byte is 0xFF and is stuffed. A window of exactly the
// room the direct path asks for holds it, and a smaller one takes it in parts.
TEST_F(HuffmanEncoderFixture, WorstCaseBlockFitsTheRoomItIsGiven) {
    for (const uint32_t window : {512u, 300u, 64u}) {
        sink = test::FakeSink{};
        Start(window);
        dcTable = Coder(kTableDc, LongCodesEndingWith({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 15}));
        acTable = Coder(kTableAc, LongCodesEndingWith({0x00, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                                       0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
        ASSERT_EQ(PutBits(context, 0x7FFF, 15), kResultOk);
        ASSERT_EQ(PutBits(context, 0xFFFF, 16), kResultOk);
        ASSERT_EQ(Encode(Filled(32767)), kResultOk);
        // 31 + 64 x 31 one-bits and a padding one: 252 bytes.
        Bytes expected;
        for (int i = 0; i < 252; ++i) {
            expected.insert(expected.end(), {0xFF, 0x00});
        }
        EXPECT_EQ(Finish(), expected) << "window " << window;
    }
}

// Every position alone, every position but one, and values whose low bits
// are 0 or that saturate when narrowed.
std::vector<Block> ScanBlocks() {
    std::vector<Block> blocks = {Filled(0), Filled(1), Filled(-32768)};
    const int32_t values[] = {1,       -1,      255,     256,    -256,   0x8000, -32768,
                              32767,   0x10000, -0x10000, 0x7FFF0000, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max()};
    for (int k = 0; k < 64; ++k) {
        const int32_t value = values[k % std::size(values)];
        blocks.push_back(WithCoefficients({{k, value}}));
        Block holed = Filled(value);
        holed[k] = 0;
        blocks.push_back(holed);
    }
    const std::vector<Block> random = RandomBlocks(200, 15, 33);
    blocks.insert(blocks.end(), random.begin(), random.end());
    return blocks;
}

uint64_t ExpectedNonZero(const Block& block) {
    uint64_t bits = 0;
    for (int k = 0; k < 64; ++k) {
        bits |= static_cast<uint64_t>(block[k] != 0) << k;
    }
    return bits;
}

bool FitsSixteenBits(const Block& block) {
    return std::all_of(block.begin(), block.end(), [](int32_t v) { return v >= -32768 && v <= 32767; });
}

TEST(NonZeroCoefficientsTest, PlainSearchAndVectorTwinsAgree) {
    for (const Block& block : ScanBlocks()) {
        const uint64_t expected = ExpectedNonZero(block);
        EXPECT_EQ(NonZeroCoefficients(block.data()), expected);
#if VORN_HUFFMAN_ENCODER_SSE2
        if (ProcessorHasSse2()) {
            EXPECT_EQ(NonZeroCoefficientsSse2(block.data()), expected);
        }
#endif
#if VORN_HUFFMAN_ENCODER_AVX2
        if (ProcessorHasAvx2()) {
            EXPECT_EQ(NonZeroCoefficientsAvx2(block.data()), expected);
        }
#endif
        if (!FitsSixteenBits(block)) {
            continue;
        }
        const std::vector<int16_t> narrow(block.begin(), block.end());
        EXPECT_EQ(NonZeroCoefficients(narrow.data()), expected);
#if VORN_HUFFMAN_ENCODER_SSE2
        if (ProcessorHasSse2()) {
            EXPECT_EQ(NonZeroCoefficientsSse2(narrow.data()), expected);
        }
#endif
#if VORN_HUFFMAN_ENCODER_AVX2
        if (ProcessorHasAvx2()) {
            EXPECT_EQ(NonZeroCoefficientsAvx2(narrow.data()), expected);
        }
#endif
    }
}

// The bits a block takes: its codes and value bits, without stuffing.
uint32_t BlockBits(const std::vector<test::Code>& dc, const std::vector<test::Code>& ac, const Block& block,
                   int32_t& predictor) {
    const int32_t difference = block[0] - predictor;
    predictor = block[0];
    const uint32_t dcSize = test::BitWriter::SizeOf(difference);
    uint32_t bits = dc[dcSize].length + (dcSize < 16 ? dcSize : 0);
    uint32_t run = 0;
    for (int k = 1; k < 64; ++k) {
        if (block[k] == 0) {
            ++run;
            continue;
        }
        for (; run > 15; run -= 16) {
            bits += ac[0xF0].length;
        }
        const uint32_t size = test::BitWriter::SizeOf(block[k]);
        bits += ac[run << 4 | size].length + size;
        run = 0;
    }
    return bits + (run != 0 ? ac[0x00].length : 0);
}

class RoomRuleTest : public HuffmanEncoderFixture, public ::testing::WithParamInterface<uint32_t> {
protected:
    // Words a block fills with the bits already pending, 8 bytes each with stuffing.
    uint32_t RoomFor(uint32_t blockBits) {
        const uint32_t pending = 32 - static_cast<uint32_t>(Writer(context).accumulatorFree);
        return (pending + blockBits) / 32 * 8;
    }

    uint32_t FreeBytes() {
        const vorn::BitWriter& writer = Writer(context);
        return static_cast<uint32_t>(writer.outputEnd - writer.outputCursor);
    }
};

// The sink hears of a block only when the free space is short of the words
// the block fills; a block with enough room is written without a call.
TEST_P(RoomRuleTest, WindowIsCommittedOnlyWhenTheBlockMightNotFit) {
    Start(GetParam());
    dcTable = Coder(kTableDc, FiveBitCategories());
    acTable = Coder(kTableAc, EveryAcSymbol());
    const std::vector<test::Code> dcCodes = test::CodesBySymbol(FiveBitCategories());
    const std::vector<test::Code> acCodes = test::CodesBySymbol(EveryAcSymbol());
    std::vector<Block> blocks = RandomBlocks(400, 15, 5);
    blocks.insert(blocks.begin() + 100, 12, Filled(32767));
    int32_t predictor = 0;
    uint32_t commits = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const bool tooShort = FreeBytes() < RoomFor(BlockBits(dcCodes, acCodes, blocks[b], predictor));
        const size_t callsBefore = sink.calls.size();
        ASSERT_EQ(Encode(std::vector<int16_t>(blocks[b].begin(), blocks[b].end())), kResultOk);
        EXPECT_EQ(sink.calls.size() > callsBefore, tooShort) << "block " << b;
        commits += tooShort ? 1 : 0;
    }
    EXPECT_GT(commits, 3u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoomRuleTest, ::testing::Values(100u, 600u, 1024u, 4096u));

// Blocks with room for their words never reach a failing sink; a block that
// calls it returns the sink's own code. After a failure the writer owns no
// room, and a block that the window's rest cannot hold is short of it.
TEST_F(HuffmanEncoderFixture, FailingSinkCodeReachesOnlyBlocksThatCallIt) {
    for (const uint32_t window : {300u, 2000u}) {
        sink = test::FakeSink{};
        Start(window);
        dcTable = Coder(kTableDc, FiveBitCategories());
        acTable = Coder(kTableAc, EveryAcSymbol());
        const std::vector<test::Code> dcCodes = test::CodesBySymbol(FiveBitCategories());
        const std::vector<test::Code> acCodes = test::CodesBySymbol(EveryAcSymbol());
        sink.failWith = kResultWriteFailed;
        int32_t predictor = 0;
        uint32_t failures = 0;
        for (const Block& block : RandomBlocks(300, 15, 9)) {
            const vorn::BitWriter& writer = Writer(context);
            const uint32_t pending = 32 - static_cast<uint32_t>(writer.accumulatorFree);
            const uint32_t room = (pending + BlockBits(dcCodes, acCodes, block, predictor)) / 32 * 8;
            const bool hasRoom = static_cast<uint32_t>(writer.outputEnd - writer.outputCursor) >= room;
            const size_t callsBefore = sink.calls.size();
            const int32_t result = Encode(block);
            const bool called = sink.calls.size() > callsBefore;
            EXPECT_EQ(result == kResultWriteFailed, called);
            EXPECT_TRUE(result == kResultOk || result == kResultWriteFailed || result == kResultShortInput) << result;
            if (hasRoom) {
                EXPECT_EQ(result, kResultOk);
                EXPECT_FALSE(called);
            }
            failures += called ? 1 : 0;
        }
        EXPECT_GT(failures, 10u) << "window " << window;
        EXPECT_TRUE(sink.stored.empty());
    }
}

}  // namespace
}  // namespace vorn
