/*
 * Checks the encoder's bit writer, markers, restart counting and block coding by comparing the
 * output bytes with hand-worked ones or with those of a simple reference bit writer. A typical
 * test calls Start with a window size and perhaps a restart interval, chooses the DC and AC
 * tables, sends bits or blocks through the shared context, and lets Finish flush the rest and
 * return what the sink stored. The DC predictor and the pending bits live in that context, so the
 * order of calls decides the bytes. Tests that encode twice empty the sink and call Start again in
 * between. Very small windows force the output to be handed over in the middle of a block or a
 * code list.
 */
#include "encoder/huffman_encoder.h"

#include <ostream>
#include <string>
#include <vector>

#include "huffman_encoder_fixture.h"

namespace vorn {
namespace {

using test::Bytes;
using test::EveryAcSymbol;
using test::FiveBitCategories;
using test::HuffmanEncoderFixture;
using test::HuffmanSpec;
using test::LongCodesEndingWith;
using test::RandomBlocks;

// Expected stream for blocks coded without restarts: one predictor starts at 0 and runs through
// all of them. Coefficients are narrowed to 16 bits, so the input must fit in int16_t.
Bytes ReferenceBytes(const HuffmanSpec& dc, const HuffmanSpec& ac, const std::vector<std::vector<int32_t>>& blocks) {
    test::BitWriter reference;
    const std::vector<test::Code> dcCodes = test::CodesBySymbol(dc);
    const std::vector<test::Code> acCodes = test::CodesBySymbol(ac);
    int32_t predictor = 0;
    for (const std::vector<int32_t>& block : blocks) {
        std::vector<int16_t> narrow(block.begin(), block.end());
        test::EncodeBlock(reference, dcCodes, acCodes, narrow.data(), predictor);
    }
    reference.Flush();
    return reference.bytes;
}

// Each pair in bits is (value, count), in the order of the PutBits calls.
struct BitsCase {
    std::string name;
    std::vector<std::pair<uint32_t, uint32_t>> bits;
    Bytes expected;
};

void PrintTo(const BitsCase& c, std::ostream* out) { *out << c.name; }

class FlushedBitsTest : public test::HuffmanEncoderFixture, public ::testing::WithParamInterface<BitsCase> {};

TEST_P(FlushedBitsTest, WritesPaddedAndStuffedBytes) {
    Start(64);
    for (const auto& [value, count] : GetParam().bits) {
        ASSERT_EQ(PutBits(context, value, count), kResultOk);
    }
    EXPECT_EQ(Finish(), GetParam().expected);
}

// Bits fill bytes from the top and the last byte is padded with ones: 101 becomes 10111111, 0xBF.
// Only the low count bits of a value are used, so 0xFFF0 with count 4 adds 0000. In the 32-bit
// case the leading 1 shifts everything by one bit, giving C4 D5 E6 F7; the last 1 is padded to
// 0xFF and gets its 0x00.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlushedBitsTest,
    ::testing::Values(BitsCase{"ThreeBitsPadWithOnes", {{0b101, 3}}, {0xBF}},
                      BitsCase{"ByteAlignedNeedsNoPad", {{0x12, 8}, {0x34, 8}}, {0x12, 0x34}},
                      BitsCase{"HighBitsOfValueAreIgnored", {{0xFFF0, 4}, {0x1, 4}}, {0x01}},
                      BitsCase{"FullWordWrittenWhole", {{0x1234, 16}, {0x5678, 16}}, {0x12, 0x34, 0x56, 0x78}},
                      BitsCase{"ThirtyOneBitsPadToAWord", {{0, 16}, {0, 15}}, {0x00, 0x00, 0x00, 0x01}},
                      BitsCase{"FfByteIsStuffed", {{0xFF, 8}, {0x12, 8}}, {0xFF, 0x00, 0x12}},
                      BitsCase{"FfInsideAWordIsStuffed",
                               {{0x12FF, 16}, {0xFF34, 16}, {0x5, 4}},
                               {0x12, 0xFF, 0x00, 0xFF, 0x00, 0x34, 0x5F}},
                      BitsCase{"PaddingThatMakesFfIsStuffed", {{0x7F, 7}}, {0xFF, 0x00}},
                      BitsCase{"ThirtyTwoBitValue", {{0x1, 1}, {0x89ABCDEF, 32}}, {0xC4, 0xD5, 0xE6, 0xF7, 0xFF, 0x00}}),
    [](const auto& info) { return info.param.name; });

struct MarkerCase {
    std::string name;
    std::vector<std::pair<uint32_t, uint32_t>> bits;
    uint8_t code;
    Bytes expected;
};

void PrintTo(const MarkerCase& c, std::ostream* out) { *out << c.name; }

class MarkerTest : public test::HuffmanEncoderFixture, public ::testing::WithParamInterface<MarkerCase> {};

// A marker has to start on a byte boundary, and its own 0xFF must not be followed by a stuffed
// 0x00, or a decoder would read it as data.
TEST_P(MarkerTest, PadsPendingBitsAndWritesMarkerUnstuffed) {
    Start(64);
    for (const auto& [value, count] : GetParam().bits) {
        ASSERT_EQ(PutBits(context, value, count), kResultOk);
    }
    ASSERT_EQ(EmitMarker(context, GetParam().code), kResultOk);
    // Entropy-coded data must go on after the marker, byte-aligned and with stuffing on again,
    // hence the FF 00 added to every expectation.
    ASSERT_EQ(PutBits(context, 0xFF, 8), kResultOk);
    Bytes expected = GetParam().expected;
    expected.insert(expected.end(), {0xFF, 0x00});
    EXPECT_EQ(Finish(), expected);
}

// One 0 bit is padded to 01111111, 0x7F, and five ones to 0xFF, which is stuffed. The 31 pending
// bits are 16 zeros and 15 ones; one more 1 completes 00 00 FF FF, and both FF bytes are stuffed.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerTest,
    ::testing::Values(MarkerCase{"NothingPending", {}, 0xD9, {0xFF, 0xD9}},
                      MarkerCase{"OneZeroBitPaddedWithOnes", {{0, 1}}, 0xD0, {0x7F, 0xFF, 0xD0}},
                      MarkerCase{"WholeBytePendingIsNotPadded", {{0x12, 8}}, 0xD3, {0x12, 0xFF, 0xD3}},
                      MarkerCase{"PendingFfStuffedBeforeMarker", {{0xFF, 8}}, 0xD9, {0xFF, 0x00, 0xFF, 0xD9}},
                      MarkerCase{"PaddedToFfIsStuffed", {{0x1F, 5}}, 0xD7, {0xFF, 0x00, 0xFF, 0xD7}},
                      MarkerCase{"ThirtyOnePendingBits", {{0, 16}, {0x7FFF, 15}}, 0xD1,
                                 {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xD1}}),
    [](const auto& info) { return info.param.name; });

// The ten bits 100 101 1010 split into 10010110, 0x96, and 10, which six ones pad to 10111111,
// 0xBF.
TEST_F(HuffmanEncoderFixture, DcOnlyBlockWritesDcCodeBitsAndEndOfBlock) {
    Start(64);
    UseStandardTables();
    std::vector<int32_t> block(64, 0);
    block[0] = 5;
    ASSERT_EQ(Encode(block), kResultOk);
    // Category 3 is 100, then the bits 101, then end-of-block 1010.
    EXPECT_EQ(Finish(), (Bytes{0x96, 0xBF}));
    // The predictor must end as this block's DC value, because the next block codes its difference
    // from it.
    EXPECT_EQ(Bits(context).dcPredictors[0], 5);
}

struct DcCase {
    int32_t difference;
    uint32_t category;
    // The value bits that follow the category's code, when it has any.
    uint32_t valueBits;
};

void PrintTo(const DcCase& c, std::ostream* out) { *out << "difference " << c.difference; }

class DcDifferenceTest : public test::HuffmanEncoderFixture, public ::testing::WithParamInterface<DcCase> {};

// A negative difference is sent as the low category bits of difference - 1: -3 has category 2 and
// sends 00, and -256 has category 9 and sends 511 - 256 = 255.
TEST_P(DcDifferenceTest, WritesCategoryAndOnesComplementBits) {
    const DcCase& c = GetParam();
    EXPECT_EQ(SizeCategory(c.difference), c.category);
    Start(64);
    // This table codes each category as its own number in five bits, which is why the expectation
    // is simply Put(category, 5).
    dcTable = Coder(kTableDc, FiveBitCategories());
    // End of block as the single bit 0.
    HuffmanSpec endOfBlockOnly(16, 0);
    endOfBlockOnly[0] = 1;
    endOfBlockOnly.push_back(0x00);
    acTable = Coder(kTableAc, endOfBlockOnly);
    // With a predictor other than 0, a coder that wrote the DC value in place of the difference
    // would fail.
    const int32_t predictor = 1000;
    Bits(context).dcPredictors[0] = predictor;
    std::vector<int32_t> block(64, 0);
    block[0] = predictor + c.difference;
    ASSERT_EQ(Encode(block), kResultOk);

    test::BitWriter expected;
    expected.Put(c.category, 5);
    // Category 0 has no value bits, and neither does category 16, so 32768, -32768 and 65534 all
    // give the same bytes.
    if (c.category >= 1 && c.category <= 15) {
        expected.Put(c.valueBits, c.category);
    }
    expected.Put(0, 1);
    expected.Flush();
    EXPECT_EQ(Finish(), expected.bytes);
    EXPECT_EQ(Bits(context).dcPredictors[0], block[0]);
}

INSTANTIATE_TEST_SUITE_P(Cases, DcDifferenceTest,
                         ::testing::Values(DcCase{0, 0, 0}, DcCase{1, 1, 1}, DcCase{-1, 1, 0}, DcCase{2, 2, 2},
                                           DcCase{-3, 2, 0}, DcCase{255, 8, 255}, DcCase{-255, 8, 0},
                                           DcCase{256, 9, 256}, DcCase{-256, 9, 255}, DcCase{2047, 11, 2047},
                                           DcCase{-2048, 12, 2047}, DcCase{16384, 15, 16384},
                                           DcCase{32767, 15, 32767}, DcCase{-32767, 15, 0},
                                           DcCase{32768, 16, 0}, DcCase{-32768, 16, 0}, DcCase{65534, 16, 0}));

// coefficients must be listed by rising position, since the test pairs them in order with the
// symbols that carry a value.
struct AcCase {
    std::string name;
    // (zig-zag position, value) of the non-zero AC coefficients.
    std::vector<std::pair<int, int32_t>> coefficients;
    // The AC symbols in order, each followed by its value bits (if any).
    std::vector<uint8_t> symbols;
};

void PrintTo(const AcCase& c, std::ostream* out) { *out << c.name; }

class AcStructureTest : public test::HuffmanEncoderFixture, public ::testing::WithParamInterface<AcCase> {};

// The high four bits of a symbol count the zeros before a coefficient and the low four give its
// category. 0xF0 stands for sixteen zeros and 0x00 ends the block.
TEST_P(AcStructureTest, WritesRunsZeroRunsAndEndOfBlock) {
    Start(256);
    UseStandardTables();
    std::vector<int32_t> block(64, 0);
    for (const auto& [k, value] : GetParam().coefficients) {
        block[k] = value;
    }
    ASSERT_EQ(Encode(block), kResultOk);

    const std::vector<test::Code> dcCodes = test::CodesBySymbol(dcSpec);
    const std::vector<test::Code> acCodes = test::CodesBySymbol(acSpec);
    test::BitWriter expected;
    // The DC coefficient is 0 in every case, so each stream opens with the code of category 0 and
    // no value bits.
    expected.PutCode(dcCodes, 0);
    size_t next = 0;
    for (const uint8_t symbol : GetParam().symbols) {
        expected.PutCode(acCodes, symbol);
        // End-of-block and the sixteen-zero symbol stand for no coefficient, so they neither take
        // value bits nor advance next.
        if (symbol != 0x00 && symbol != 0xF0) {
            const int32_t value = GetParam().coefficients[next++].second;
            expected.PutValue(value, symbol & 0x0F);
        }
    }
    expected.Flush();
    EXPECT_EQ(Finish(), expected.bytes);
}

// A lone coefficient at 63 follows 62 zeros, 3 * 16 + 14, giving F0 three times and then E2; since
// it fills the last position, no end-of-block follows. At 21 there are 20 zeros, 16 + 4, giving F0
// and 41. From 2 to 63 there are 60 zeros between, 3 * 16 + 12, ending in C1.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcStructureTest,
    ::testing::Values(AcCase{"AllZeroIsEndOfBlockOnly", {}, {0x00}},
                      AcCase{"LastAt63HasNoEndOfBlock", {{63, 3}}, {0xF0, 0xF0, 0xF0, 0xE2}},
                      AcCase{"TwentyZerosGiveOneZrlThenRunFour", {{21, -1}}, {0xF0, 0x41, 0x00}},
                      AcCase{"SixteenZerosGiveZrlThenRunZero", {{17, 1}}, {0xF0, 0x01, 0x00}},
                      AcCase{"FifteenZerosAreOneRun", {{16, -2}}, {0xF2, 0x00}},
                      AcCase{"TrailingZerosNeedNoZrl", {{1, 1023}}, {0x0A, 0x00}},
                      AcCase{"AdjacentCoefficients", {{1, -1023}, {2, 7}, {63, -1}}, {0x0A, 0x03, 0xF0, 0xF0, 0xF0, 0xC1}}),
    [](const auto& info) { return info.param.name; });

TEST_F(HuffmanEncoderFixture, RandomBlocksMatchReferenceEncoder) {
    Start(4096);
    UseStandardTables();
    const auto blocks = RandomBlocks(300, 10, 7);
    for (const auto& block : blocks) {
        ASSERT_EQ(Encode(block), kResultOk);
    }
    EXPECT_EQ(Finish(), ReferenceBytes(dcSpec, acSpec, blocks));
}

TEST_F(HuffmanEncoderFixture, SixteenBitBlocksGiveTheSameBytesAsThirtyTwoBit) {
    const auto blocks = RandomBlocks(200, 15, 11);
    Start(4096);
    // The standard AC tables stop at category 10, so wider tables are used here, and both runs
    // share them.
    dcTable = Coder(kTableDc, FiveBitCategories());
    acTable = Coder(kTableAc, EveryAcSymbol());
    for (const auto& block : blocks) {
        ASSERT_EQ(Encode(block), kResultOk);
    }
    const Bytes wide = Finish();

    // The second run must start with an empty sink, or Finish would return both streams joined.
    // Start must also bring the predictor back to 0, as a leftover value would change the first DC
    // code.
    sink.stored.clear();
    sink.writePosition = 0;
    Start(4096);
    for (const auto& block : blocks) {
        ASSERT_EQ(Encode(std::vector<int16_t>(block.begin(), block.end())), kResultOk);
    }
    EXPECT_EQ(Finish(), wide);
    // Two empty streams would also compare equal, so the size shows that the blocks really were
    // written.
    EXPECT_GT(wide.size(), 1000u);
}

// A magnitude of 32768 would need category 16, so -32768 has to give the same bytes as -32767:
// category 15 with fifteen 0 bits.
TEST_F(HuffmanEncoderFixture, SixteenBitMostNegativeCoefficientIsCodedAsLargestMagnitude) {
    Start(256);
    dcTable = Coder(kTableDc, FiveBitCategories());
    // The table must hold each symbol the block needs: 15 zeros before position 16 give FF, the 23
    // zeros before position 40 give F0 and 7F, and the trailing zeros give 00.
    acTable = Coder(kTableAc, LongCodesEndingWith({0x00, 0xF0, 0x02, 0x0F, 0x1F, 0x2F, 0x3F, 0x4F, 0x5F, 0x6F, 0x7F,
                                                   0x8F, 0x9F, 0xAF, 0xBF, 0xCF, 0xFF}));
    std::vector<int16_t> block(64, 0);
    block[16] = -32768;
    block[40] = 32767;
    ASSERT_EQ(Encode(block), kResultOk);
    const Bytes clamped = Finish();

    sink.stored.clear();
    sink.writePosition = 0;
    Start(256);
    block[16] = -32767;
    ASSERT_EQ(Encode(block), kResultOk);
    EXPECT_EQ(Finish(), clamped);
}

class WindowSizeTest : public test::HuffmanEncoderFixture, public ::testing::WithParamInterface<uint32_t> {};

// Codes that straddle the end of a window continue in the next one: tiny
// windows give exactly the bytes of one large window.
TEST_P(WindowSizeTest, TinyWindowsGiveTheSameBytes) {
    // An interval of 3 adds 40 markers over the 120 blocks, so markers and their padding meet
    // window ends as well as codes do.
    Start(GetParam(), 3);
    UseStandardTables();
    const auto blocks = RandomBlocks(120, 10, 3);
    for (const auto& block : blocks) {
        ASSERT_EQ(Encode(block), kResultOk);
        ASSERT_EQ(AdvanceRestartCount(context), kResultOk);
    }
    ASSERT_EQ(EmitMarker(context, 0xD9), kResultOk);
    const Bytes small = Finish();
    // The sink must never be handed more bytes than one window holds.
    for (const test::SinkCall& call : sink.calls) {
        EXPECT_LE(call.count, GetParam());
    }

    // Assigning a whole new sink also drops the recorded calls and the small window size. The
    // tables chosen earlier stay in the fixture and serve the second run.
    test::FakeSink large;
    sink = large;
    Start(65536, 3);
    for (const auto& block : blocks) {
        ASSERT_EQ(Encode(block), kResultOk);
        ASSERT_EQ(AdvanceRestartCount(context), kResultOk);
    }
    ASSERT_EQ(EmitMarker(context, 0xD9), kResultOk);
    EXPECT_EQ(small, Finish());
    EXPECT_GT(small.size(), 2000u);
}

// A 32-bit word of ones takes 8 bytes once stuffed, so 8 is the smallest window that takes any
// word. The sizes around 8 and 16 leave different remainders at the window's end.
INSTANTIATE_TEST_SUITE_P(Sizes, WindowSizeTest, ::testing::Values(8u, 9u, 10u, 11u, 12u, 13u, 15u, 16u, 17u, 31u, 100u));

// Three pairs of nearly 16 bits after 31 pending bits fill two words: with
// stuffing 16 bytes, more than the four bytes a pair takes on its own.
TEST_F(HuffmanEncoderFixture, BlockNeverWritesPastTheWindowEnd) {
    Start(12);
    // Category 15 and end-of-block are listed last because they are the two symbols this block
    // uses, and the last symbol gets the code of sixteen ones. With the value bits of 32767 also
    // all ones, every byte becomes 0xFF and doubles in size.
    dcTable = Coder(kTableDc, LongCodesEndingWith({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 15}));
    acTable = Coder(kTableAc, LongCodesEndingWith({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x00}));
    ASSERT_EQ(PutBits(context, 0x7FFF, 15), kResultOk);
    ASSERT_EQ(PutBits(context, 0xFFFF, 16), kResultOk);
    std::vector<int32_t> block(64, 0);
    block[0] = 32767;
    ASSERT_EQ(Encode(block), kResultOk);
    // 31 + 16 + 15 + 16 one-bits and two bits of padding: ten 0xFF bytes.
    Bytes expected;
    for (int i = 0; i < 10; ++i) {
        expected.insert(expected.end(), {0xFF, 0x00});
    }
    EXPECT_EQ(Finish(), expected);
    for (const test::SinkCall& call : sink.calls) {
        EXPECT_LE(call.count, 12u);
    }
}

// Two such pairs make one 32-bit word of ones, which takes 8 bytes when stuffed.
std::vector<CodePair> OnesPairs(size_t count) { return std::vector<CodePair>(count, CodePair{0xFFFF, 16}); }

// The 40 pairs hold 80 bytes of 0xFF, 160 with stuffing, or ten windows of 16. The list therefore
// has to be split until a part fits, without losing or reordering pairs.
TEST_F(HuffmanEncoderFixture, CodeListLongerThanTheWindowIsWrittenInHalves) {
    Start(16);
    const std::vector<CodePair> pairs = OnesPairs(40);
    ASSERT_EQ(PutCodeList(context, pairs.data(), pairs.data() + pairs.size()), kResultOk);
    Bytes expected;
    for (int i = 0; i < 80; ++i) {
        expected.insert(expected.end(), {0xFF, 0x00});
    }
    EXPECT_EQ(Finish(), expected);
}

// The second pair completes a word that may need 8 bytes, and splitting the list further cannot
// make room for it, so the call must end with an error and not go on splitting.
TEST_F(HuffmanEncoderFixture, CodeListPairThatGetsNoRoomFails) {
    // A window of 7 bytes holds no stuffed word.
    Start(7);
    const std::vector<CodePair> pairs = OnesPairs(2);
    EXPECT_EQ(PutCodeList(context, pairs.data(), pairs.data() + pairs.size()), kResultShortInput);
}

// 3 + 16 + 2 = 21 bits never complete a 32-bit word, so the 8-byte need does not arise. The bits
// 101, 0001001000110100 and 11 with three ones of padding make A2 46 9F.
TEST_F(HuffmanEncoderFixture, CodeListWithoutAWholeWordFitsAnyWindow) {
    Start(7);
    const std::vector<CodePair> pairs = {{0x5, 3}, {0x1234, 16}, {0x3, 2}};
    ASSERT_EQ(PutCodeList(context, pairs.data(), pairs.data() + pairs.size()), kResultOk);
    EXPECT_EQ(Finish(), (Bytes{0xA2, 0x46, 0x9F}));
}

// The sink's own code must reach the caller. If it were treated as a lack of room, the list would
// be split and retried, and the cause of the failure lost.
TEST_F(HuffmanEncoderFixture, SinkFailureIsPassedOnNotHalved) {
    Start(16);
    sink.failWith = kResultWriteFailed;
    const std::vector<CodePair> pairs = OnesPairs(40);
    EXPECT_EQ(PutCodeList(context, pairs.data(), pairs.data() + pairs.size()), kResultWriteFailed);
}

TEST_F(HuffmanEncoderFixture, WordWriteWithoutWindowFails) {
    Start(16);
    sink.answerNoWindow = true;
    // Two words fill the first window; the third finds no next window.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(PutBits(context, 0xFFFF, 16), kResultOk);
    }
    EXPECT_EQ(PutBits(context, 0xFFFF, 16), kResultShortInput);
}

// The bit writer has to begin right behind bytes already in the window, so it is started after the
// header is written. The header's 0xFF bytes stay unstuffed while the one from PutBits is stuffed:
// 4 + 2 = 6 bytes counted.
TEST_F(HuffmanEncoderFixture, BitWriterStartTakesFreeSpaceAfterHeaderBytes) {
    sink.windowSize = 64;
    sink.Attach(context);
    ResetOutputWindow(context);
    const Bytes header = {0xFF, 0xD8, 0xFF, 0xDA};
    ASSERT_EQ(WriteOutput(context, header.data(), static_cast<uint32_t>(header.size())), kResultOk);
    ASSERT_EQ(StartBitWriter(context), kResultOk);
    StartRestartCounting(context);
    ASSERT_EQ(PutBits(context, 0xFF, 8), kResultOk);
    EXPECT_EQ(Finish(), (Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0xFF, 0x00}));
    EXPECT_EQ(Window(context).outputCount, 6u);
}

// Even an all-zero block, which codes no values, has to report the missing code list as an error.
// It is cleared after Start so that everything else is in place.
TEST_F(HuffmanEncoderFixture, EncodeBlockWithoutCodeListFails) {
    Start(64);
    UseStandardTables();
    Writer(context).codeList = nullptr;
    EXPECT_EQ(Encode(std::vector<int32_t>(64, 0)), kResultEncoderNotStarted);
}

// An interval of 0 means that no markers are written.
struct RestartCase {
    uint32_t interval;
    uint32_t mcus;
};

void PrintTo(const RestartCase& c, std::ostream* out) { *out << "interval " << c.interval << ", " << c.mcus << " MCUs"; }

class RestartTest : public test::HuffmanEncoderFixture, public ::testing::WithParamInterface<RestartCase> {};

// Every MCU is one DC-only block of value 1: the first after a restart codes
// 010 1 1010, the next 00 1010, so an interval is 5A 2B when it holds two
// MCUs; the predictor restarts at 0 after every marker.
TEST_P(RestartTest, MarkersCycleAfterEveryInterval) {
    const RestartCase& c = GetParam();
    Start(32, c.interval);
    UseStandardTables();
    std::vector<int32_t> block(64, 0);
    block[0] = 1;
    for (uint32_t m = 0; m < c.mcus; ++m) {
        ASSERT_EQ(Encode(block), kResultOk);
        ASSERT_EQ(AdvanceRestartCount(context), kResultOk);
    }

    const std::vector<test::Code> dcCodes = test::CodesBySymbol(dcSpec);
    const std::vector<test::Code> acCodes = test::CodesBySymbol(acSpec);
    test::BitWriter expected;
    int32_t predictor = 0;
    // Marker numbers run from 0 to 7 and wrap: with an interval of 1, 19 MCUs give D0 to D7 twice
    // and then D0 to D2.
    uint8_t number = 0;
    std::vector<int16_t> narrow(64, 0);
    narrow[0] = 1;
    for (uint32_t m = 1; m <= c.mcus; ++m) {
        test::EncodeBlock(expected, dcCodes, acCodes, narrow.data(), predictor);
        // m counts from 1, so a marker follows each full interval, including one that ends with
        // the last MCU.
        if (c.interval != 0 && m % c.interval == 0) {
            expected.Marker(static_cast<uint8_t>(0xD0 + number));
            number = (number + 1) % 8;
            predictor = 0;
        }
    }
    expected.Flush();
    EXPECT_EQ(Finish(), expected.bytes);
}

// With interval 3 and 8 MCUs, markers follow MCUs 3 and 6 and two MCUs stay in an open interval.
// With interval 5 and 4 MCUs, the count is never reached and no marker appears.
INSTANTIATE_TEST_SUITE_P(Cases, RestartTest,
                         ::testing::Values(RestartCase{0, 6}, RestartCase{2, 6}, RestartCase{3, 8}, RestartCase{1, 19},
                                           RestartCase{5, 4}));

// Fixed bytes check the cycle without the reference writer: 0101 1010 and 0010 10, padded with 11,
// make 5A 2B before each marker.
TEST_F(HuffmanEncoderFixture, IntervalOfTwoGivesMarkersAfterMcusTwoFourAndSix) {
    Start(64, 2);
    UseStandardTables();
    std::vector<int32_t> block(64, 0);
    block[0] = 1;
    for (int m = 0; m < 6; ++m) {
        ASSERT_EQ(Encode(block), kResultOk);
        ASSERT_EQ(AdvanceRestartCount(context), kResultOk);
    }
    EXPECT_EQ(Finish(), (Bytes{0x5A, 0x2B, 0xFF, 0xD0, 0x5A, 0x2B, 0xFF, 0xD1, 0x5A, 0x2B, 0xFF, 0xD2}));
    // The last DC value was 1, so a predictor of 0 shows that the marker after the sixth MCU reset
    // it too.
    EXPECT_EQ(Bits(context).dcPredictors[0], 0);
}

}  // namespace
}  // namespace vorn
