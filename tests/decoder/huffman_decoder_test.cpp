/*
 * Checks the entropy decoder from the bytes up: which data bytes the bit reader loads and where it
 * stops, what a segment start resets, and which coefficients, results and reader state come out of
 * decoding a block. The block tests install tables with UseTables, build a bit stream with
 * BitWriter or EncodeBlock, hand it over with Feed, call StartEntropySegment and then decode. The
 * order matters, because the segment start loads the first bits and clears the predictors. The
 * state lives in context_, and tests both prepare it and inspect it through accessors such as
 * Bits, Frame and Restarts.
 */
#include "decoder/huffman_decoder.h"

#include <random>
#include <string>
#include <vector>

#include "decoder/entropy_fixture.h"

namespace vorn {
namespace {

using test::BitWriter;
using test::EncodeBlock;
using test::EntropyFixture;
using test::HuffmanSpec;
using test::SpecFromLengths;
using test::StandardTable;

using Block = std::vector<int16_t>;

class HuffmanDecoderTest : public EntropyFixture {
protected:
    // Every whole data byte that the bit reader loads until loading stops.
    std::vector<uint8_t> LoadedBytes() {
        // The next unread bit is the top bit of the 32-bit buffer, so the next byte is its upper
        // eight bits. SkipBits consumes that byte and lets the reader load more. The loop ends
        // once fewer than eight valid bits are left. EXPECT is used because ASSERT cannot be used
        // in a function that returns a value.
        std::vector<uint8_t> loaded;
        while (Bits(context_).bitsValid >= 8) {
            loaded.push_back(static_cast<uint8_t>(Bits(context_).bitBuffer >> 24));
            EXPECT_EQ(SkipBits(context_, 8), kResultOk);
        }
        return loaded;
    }

    Block DecodeOne(int component = 0) {
        // The filler is a value no test expects, so a comparison with the whole block also proves
        // that the decoder wrote the zeros and did not just leave those positions alone.
        Block block(64, 0x5555);
        EXPECT_EQ(Decode(block.data(), component), kResultOk);
        return block;
    }
};

struct ByteCase {
    // Becomes the suffix of the test name, so it must be unique in the table and hold only letters
    // and digits.
    const char* name;
    std::vector<uint8_t> input;
    // Upper limit on the bytes handed over in one run; 1 puts every multi-byte sequence across run
    // ends.
    uint32_t maxDelivery;
    std::vector<uint8_t> loaded;
    bool markerPending;
    // Where the cursor stands when a marker is pending: on its code byte.
    uint32_t codeAt;
};

// Each input is paired with the bytes that must reach the bit buffer. In MarkerStopsLoading, 12 34
// are loaded, FF D9 stops the reader, and the cursor rests at offset 3, on D9; the 56 behind it
// stays unread. Cases that come in pairs repeat one input with short runs, and all but
// FillThenStuffedZero must give the same result.
const ByteCase kByteCases[] = {
    {"StuffedZero", {0x12, 0xFF, 0x00, 0x34}, 65534, {0x12, 0xFF, 0x34}, false, 0},
    {"StuffedZeroAcrossRuns", {0x12, 0xFF, 0x00, 0x34}, 2, {0x12, 0xFF, 0x34}, false, 0},
    {"FillThenStuffedZero", {0x12, 0xFF, 0xFF, 0x00, 0x34}, 65534, {0x12, 0xFF, 0x34}, false, 0},
    // The three-byte form is recognised only inside one run; split, each
    // 0xFF is read on its own and the pair FF 00 gives a second data byte.
    {"FillThenStuffedZeroSplit", {0x12, 0xFF, 0xFF, 0x00, 0x34}, 1, {0x12, 0xFF, 0xFF, 0x34}, false, 0},
    {"FillThenRestart", {0x12, 0xFF, 0xFF, 0xD0, 0x56}, 65534, {0x12, 0xFF}, true, 3},
    {"FillThenRestartSplit", {0x12, 0xFF, 0xFF, 0xD0, 0x56}, 1, {0x12, 0xFF}, true, 3},
    {"MarkerStopsLoading", {0x12, 0x34, 0xFF, 0xD9, 0x56}, 65534, {0x12, 0x34}, true, 3},
    {"MarkerAcrossRuns", {0x12, 0x34, 0xFF, 0xD9, 0x56}, 3, {0x12, 0x34}, true, 3},
    {"LastPrefixDropped", {0x12, 0x34, 0x56, 0xFF}, 65534, {0x12, 0x34, 0x56}, false, 0},
    {"LastPrefixDroppedSplit", {0x12, 0x34, 0x56, 0xFF}, 1, {0x12, 0x34, 0x56}, false, 0},
    {"PrefixAtStartIsStuffed", {0xFF, 0x00, 0x12, 0x34}, 65534, {0xFF, 0x12, 0x34}, false, 0},
    // Without a declared restart interval a restart marker at the start is passed over.
    {"RestartAtStartPassedOver", {0xFF, 0xD0, 0x12, 0x34}, 65534, {0x12, 0x34}, false, 0},
    {"RestartAtStartPassedOverSplit", {0xFF, 0xD0, 0x12, 0x34}, 1, {0x12, 0x34}, false, 0},
};

class BitReaderBytes : public HuffmanDecoderTest, public ::testing::WithParamInterface<ByteCase> {};

TEST_P(BitReaderBytes, LoadsDataBytesAndStopsAtMarkers) {
    const ByteCase& c = GetParam();
    Feed(c.input, c.maxDelivery);
    ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    EXPECT_EQ(LoadedBytes(), c.loaded);
    EXPECT_EQ(Bits(context_).markerPending != 0, c.markerPending);
    if (c.markerPending) {
        EXPECT_EQ(CursorOffset(), c.codeAt);
    } else {
        // Without a marker, loading can stop only because the input ran out, and the reader must
        // have recorded that.
        EXPECT_EQ(Bits(context_).entropyMode, kFetchSegmentEnded);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BitReaderBytes, ::testing::ValuesIn(kByteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HuffmanDecoderTest, EndOfImageAtTheStartEndsTheImage) {
    Feed({0xFF, 0xD9, 0x12, 0x34, 0x56});
    ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    EXPECT_EQ(Bits(context_).endOfImage, 1u);
    // The offset is just past the two marker bytes, so the bytes after the marker have not been
    // consumed.
    EXPECT_EQ(CurrentOffset(context_), 2u);
}

struct SegmentCase {
    uint32_t segmentBytes;
    int32_t result;
};

class ShortSegment : public HuffmanDecoderTest, public ::testing::WithParamInterface<SegmentCase> {};

TEST_P(ShortSegment, SegmentThatEndsWithinItsFirstBytesIsDamaged) {
    Feed({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
    // Set after Feed, so the segment limit and not the six available bytes decides the result.
    // Three bytes are too few to start on, four are enough.
    Window(context_).segmentRemaining = GetParam().segmentBytes;
    EXPECT_EQ(StartEntropySegment(context_), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortSegment,
                         ::testing::Values(SegmentCase{0, kResultDamagedSegment}, SegmentCase{3, kResultDamagedSegment},
                                           SegmentCase{4, kResultOk}));

// Every field starts with a value a fresh state would not have, so a reset that misses one shows
// up. The declared interval is the exception: it is kept and copied into restartInterval, which is
// why 7 is expected there.
TEST_F(HuffmanDecoderTest, SegmentStartResetsPredictorsAndRestartCounters) {
    Restarts(context_).declaredRestartInterval = 7;
    Restarts(context_).expectedRestart = 5;
    Restarts(context_).mcuInInterval = 3;
    Restarts(context_).newScanSeen = 1;
    Bits(context_).dcPredictors[2] = 99;
    Feed({0x12, 0x34, 0x56, 0x78});
    ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    EXPECT_EQ(Restarts(context_).restartInterval, 7);
    EXPECT_EQ(Restarts(context_).expectedRestart, 0u);
    EXPECT_EQ(Restarts(context_).mcuInInterval, 0);
    EXPECT_EQ(Restarts(context_).newScanSeen, 0u);
    EXPECT_EQ(Bits(context_).dcPredictors[2], 0);
}

struct PredictorCase {
    uint32_t flags;
    uint32_t precision;
    int32_t value;
};

class Predictors : public HuffmanDecoderTest, public ::testing::WithParamInterface<PredictorCase> {};

TEST_P(Predictors, StartAtZeroOrAtHalfTheLosslessRange) {
    Frame(context_).flags = GetParam().flags;
    Frame(context_).samplePrecision = GetParam().precision;
    ResetPredictors(context_);
    // In lossless mode the start value is 1 << (precision - 1): 128 for 8 bits, 2048 for 12 and
    // 32768 for 16, the last of which would not fit a signed 16-bit predictor. Without the flag it
    // is 0 at either precision.
    for (const int32_t predictor : Bits(context_).dcPredictors) {
        EXPECT_EQ(predictor, GetParam().value);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Predictors,
                         ::testing::Values(PredictorCase{0, 8, 0}, PredictorCase{0, 12, 0},
                                           PredictorCase{kFlagLossless, 8, 128}, PredictorCase{kFlagLossless, 12, 2048},
                                           PredictorCase{kFlagLossless, 16, 32768}));

// DC sizes 0 to `largest` - 1 with short codes, and `largest` with a 16-bit
// code that only a sub-table resolves.
HuffmanSpec DcTableWithLongCode(uint8_t largest) {
    // Size s gets a code of s + 1 bits. With `largest` 15 the lengths run from 1 to 15, and the
    // 16-bit code takes half of the code space still free, so the lengths always form a valid
    // prefix code.
    std::vector<std::pair<uint8_t, int>> symbols;
    for (uint8_t s = 0; s < largest; ++s) {
        symbols.emplace_back(s, s + 1);
    }
    symbols.emplace_back(largest, 16);
    return SpecFromLengths(symbols);
}

const HuffmanSpec kEndOfBlockOnly = SpecFromLengths({{0x00, 1}, {0x01, 2}});

struct LongCodeCase {
    uint32_t precision;
    uint8_t size;
    int32_t value;
};

class LongDcCode : public HuffmanDecoderTest, public ::testing::WithParamInterface<LongCodeCase> {};

// Whatever the bit position, the 16-bit code and its value bits together may
// exceed the bits in hand; the code is consumed first and the value read after a refill.
TEST_P(LongDcCode, FromASubTableWithALargeSizeDecodesAtEveryBitOffset) {
    const LongCodeCase& c = GetParam();
    Frame(context_).samplePrecision = c.precision;
    const HuffmanSpec dc = DcTableWithLongCode(c.size);
    UseTables(dc, kEndOfBlockOnly);
    // Offsets 0 to 7 cover every alignment of the long code to a byte. Each round feeds a new
    // stream and starts a new segment, which sets the predictor back to 0; otherwise the expected
    // values would add up from round to round.
    for (uint32_t offset = 0; offset < 8; ++offset) {
        BitWriter writer;
        writer.Put(0, offset);
        writer.PutCode(dcCodes_, c.size);
        writer.PutValue(c.value, c.size);
        writer.PutCode(acCodes_, 0x00);
        // A second block with a difference of 1 follows directly. It decodes correctly only if the
        // first one consumed exactly its own bits and left its value in the predictor.
        writer.PutCode(dcCodes_, 1);
        writer.PutValue(1, 1);
        writer.PutCode(acCodes_, 0x00);
        writer.Flush();
        Feed(writer.bytes);
        ASSERT_EQ(StartEntropySegment(context_), kResultOk);
        ASSERT_EQ(SkipBits(context_, offset), kResultOk);
        Block expected(64, 0);
        expected[0] = static_cast<int16_t>(c.value);
        EXPECT_EQ(DecodeOne(), expected) << "offset " << offset;
        // For 32767 the sum is 32768, which the cast turns into -32768; the decoder's 16-bit
        // coefficient has to wrap in the same way.
        expected[0] = static_cast<int16_t>(c.value + 1);
        EXPECT_EQ(DecodeOne(), expected) << "offset " << offset;
    }
}

// The values are the ends of each size's range. Size 11 covers magnitudes 1024 to 2047 and size 15
// covers 16384 to 32767, so the value bits include all ones, all zeros and the patterns next to
// the sign boundary.
INSTANTIATE_TEST_SUITE_P(Cases, LongDcCode,
                         ::testing::Values(LongCodeCase{8, 11, 2047}, LongCodeCase{8, 11, -2047},
                                           LongCodeCase{8, 11, -1024}, LongCodeCase{12, 15, 32767},
                                           LongCodeCase{12, 15, -32767}, LongCodeCase{12, 15, 16384}));

// Codes 0 and 10 only: the bits 11 match nothing.
const HuffmanSpec kTwoCodes = SpecFromLengths({{0x00, 1}, {0x01, 2}});

class NoMatchingCode : public HuffmanDecoderTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(NoMatchingCode, InTheDcPartLeavesTheStateAsBefore) {
    Frame(context_).samplePrecision = GetParam();
    UseTables(kTwoCodes, kTwoCodes);
    // 0xC5 is 11000101, so the very first two bits already match no code.
    Feed({0xC5, 0x12, 0x34, 0x56, 0x78});
    ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    Bits(context_).dcPredictors[0] = 40;
    // This must be a copy, as the decode below works on the same reader. The predictor is set to
    // 40 first so that an accidental reset would be noticed.
    const BitReader before = Bits(context_);
    Block block(64, 7);
    EXPECT_EQ(Decode(block.data()), kResultCorruptData);
    const BitReader& after = Bits(context_);
    EXPECT_EQ(after.bitBuffer, before.bitBuffer);
    EXPECT_EQ(after.bitsValid, before.bitsValid);
    EXPECT_EQ(after.bitsFree, before.bitsFree);
    EXPECT_EQ(after.entropyCursor, before.entropyCursor);
    EXPECT_EQ(after.dcPredictors[0], 40);
}

TEST_P(NoMatchingCode, InTheAcPartWritesBackTheStateAtTheFailingCode) {
    Frame(context_).samplePrecision = GetParam();
    UseTables(kTwoCodes, kTwoCodes);
    // DC size 1 value 1, AC (0, 1) value 1, then the unmatched 11.
    BitWriter writer;
    // The digit groups follow the symbols: DC code 10 and value 1, AC code 10 and value 1, then
    // 11. Six bits are good and the failing code starts at the seventh.
    writer.Put(0b10'1'10'1'11, 8);
    writer.Put(0x2A, 8);
    writer.Put(0x34, 8);
    writer.Put(0x56, 8);
    writer.Put(0x78, 8);
    Feed(writer.bytes);
    ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    const int32_t validBefore = Bits(context_).bitsValid;
    Block block(64, 7);
    EXPECT_EQ(Decode(block.data()), kResultCorruptData);
    // Unlike a failure in the DC part, the coefficients decoded so far and the new predictor stay
    // in place.
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(block[1], 1);
    EXPECT_EQ(Bits(context_).dcPredictors[0], 1);
    // With six bits gone, the buffer starts with the unmatched 11 followed by 001010, the upper
    // six bits of 0x2A.
    EXPECT_EQ(Bits(context_).bitBuffer >> 24, 0b11001010u);
    // Adding the six consumed bits back gives the count at the start, or 25 if the start held
    // fewer and a refill came in between. A start with 32 bits must leave 26.
    EXPECT_EQ(Bits(context_).bitsValid + 6, std::max(validBefore, 25));
}

INSTANTIATE_TEST_SUITE_P(Precisions, NoMatchingCode, ::testing::Values(8u, 12u));

// AC symbols for the zero-run tests: size 1 with runs 0 to 15, the size-0
// symbols and end of block.
HuffmanSpec RunTable() {
    std::vector<std::pair<uint8_t, int>> symbols = {{0x00, 4}};
    for (int run = 0; run < 16; ++run) {
        symbols.emplace_back(static_cast<uint8_t>(run << 4 | 1), 6);
        // Run 0 with size 0 is symbol 0x00, the end of block, which is already in the list with
        // its own length.
        if (run != 0) {
            symbols.emplace_back(static_cast<uint8_t>(run << 4), 7);
        }
    }
    return SpecFromLengths(symbols);
}

const HuffmanSpec kDcSizes = SpecFromLengths({{0, 2}, {1, 2}, {2, 2}, {3, 3}});

class ZeroSizeSymbol : public HuffmanDecoderTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(ZeroSizeSymbol, AdvancesSixteenPositionsWhateverItsRun) {
    UseTables(kDcSizes, RunTable());
    BitWriter writer;
    writer.PutCode(dcCodes_, 0);
    // The scan starts at position 1, so the symbol moves it to 17, where the following run-0
    // coefficient lands. 0x50 must do this just as 0xF0 does, although its run field says 5.
    writer.PutCode(acCodes_, GetParam());
    writer.PutCode(acCodes_, 0x01);
    writer.PutValue(-1, 1);
    writer.PutCode(acCodes_, 0x00);
    writer.Flush();
    Feed(writer.bytes);
    ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    Block expected(64, 0);
    expected[17] = -1;
    EXPECT_EQ(DecodeOne(), expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, ZeroSizeSymbol, ::testing::Values(0x10, 0x50, 0xE0, 0xF0));

TEST_F(HuffmanDecoderTest, BlockFilledToTheLastPositionNeedsNoEndOfBlock) {
    UseTables(StandardTable(test::kStandardDcLuma), StandardTable(test::kStandardAcLuma));
    Block full(64);
    // Position 63 holds -63, so the scan ends on a coefficient. A decoder that still looked for an
    // end of block would take the first code of the next block for it.
    for (int k = 0; k < 64; ++k) {
        full[k] = static_cast<int16_t>(k % 2 == 0 ? k : -k);
    }
    Block next(64, 0);
    next[0] = -3;
    BitWriter writer;
    int32_t predictor = 0;
    EncodeBlock(writer, dcCodes_, acCodes_, full.data(), predictor);
    EncodeBlock(writer, dcCodes_, acCodes_, next.data(), predictor);
    writer.Flush();
    Feed(writer.bytes);
    ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    EXPECT_EQ(DecodeOne(), full);
    EXPECT_EQ(DecodeOne(), next);
}

TEST_F(HuffmanDecoderTest, CoefficientBeyondTheLastPositionIsCorruptData) {
    UseTables(kDcSizes, RunTable());
    BitWriter writer;
    writer.PutCode(dcCodes_, 0);
    for (int i = 0; i < 3; ++i) {
        // Each one skips 16 positions, taking the scan from 1 to 49.
        writer.PutCode(acCodes_, 0xF0);
    }
    // Position 49 + 11 = 60 is the last one in the block; a run of 5 after it is not.
    writer.PutCode(acCodes_, 0xB1);
    writer.PutValue(1, 1);
    // The scan stands at 61, and 61 + 5 = 66 lies outside the block, so the decode must fail
    // without storing this coefficient.
    writer.PutCode(acCodes_, 0x51);
    writer.PutValue(1, 1);
    writer.Flush();
    Feed(writer.bytes);
    ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    Block block(64, 0);
    EXPECT_EQ(Decode(block.data()), kResultCorruptData);
    EXPECT_EQ(block[60], 1);
    for (int k = 61; k < 64; ++k) {
        EXPECT_EQ(block[k], 0);
    }
}

TEST_F(HuffmanDecoderTest, ZeroRunPastTheEndFinishesTheBlock) {
    UseTables(kDcSizes, RunTable());
    BitWriter writer;
    writer.PutCode(dcCodes_, 1);
    writer.PutValue(1, 1);
    for (int i = 0; i < 4; ++i) {
        // The scan goes 1, 17, 33, 49, 65. A run that carries no coefficient may leave the block,
        // and it finishes it successfully, so no end of block is written and the next DC code
        // follows at once.
        writer.PutCode(acCodes_, 0xF0);
    }
    writer.PutCode(dcCodes_, 2);
    writer.PutValue(-3, 2);
    writer.PutCode(acCodes_, 0x00);
    writer.Flush();
    Feed(writer.bytes);
    ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    Block expected(64, 0);
    expected[0] = 1;
    EXPECT_EQ(DecodeOne(), expected);
    // The second difference is -3 on top of the predictor 1.
    expected[0] = -2;
    EXPECT_EQ(DecodeOne(), expected);
}

TEST_F(HuffmanDecoderTest, TruncatedDataDecodesZeroBitsAndLeavesBitsValidNegative) {
    UseTables(StandardTable(test::kStandardDcLuma), StandardTable(test::kStandardAcLuma));
    // DC size 0 (code 00), then nothing but what zeros decode to: AC (0, 1) with value bit 0, -1.
    Feed({0x00});
    ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    Block expected(64, -1);
    expected[0] = 0;
    // The 63 AC coefficients take three bits each, far more than the eight bits supplied, yet the
    // decode succeeds. The negative bit count is how a caller can tell that data was missing.
    EXPECT_EQ(DecodeOne(), expected);
    EXPECT_LT(Bits(context_).bitsValid, 0);
    EXPECT_EQ(Bits(context_).entropyMode, kFetchSegmentEnded);
}

TEST_F(HuffmanDecoderTest, PredictorsAreKeptPerComponent) {
    UseTables(StandardTable(test::kStandardDcLuma), StandardTable(test::kStandardAcLuma));
    BitWriter writer;
    int32_t predictors[2] = {0, 0};
    const int16_t values[4] = {100, -50, 90, -70};
    for (int i = 0; i < 4; ++i) {
        Block block(64, 0);
        block[0] = values[i];
        // Even blocks use component 0 and odd ones component 1, so the coded differences are 100,
        // -50, -10 and -20. A single shared predictor would decode the second block as 50 instead
        // of -50.
        EncodeBlock(writer, dcCodes_, acCodes_, block.data(), predictors[i % 2]);
    }
    writer.Flush();
    Feed(writer.bytes);
    ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(DecodeOne(i % 2)[0], values[i]);
    }
}

// Random blocks through our own encoder, the input handed out in runs of
// every small size, so that codes, values and stuffed bytes straddle run ends.
class RandomBlocks : public HuffmanDecoderTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RandomBlocks, RoundTripWhateverTheRunSize) {
    UseTables(StandardTable(test::kStandardDcChroma), StandardTable(test::kStandardAcChroma));
    // The seed depends only on the run size, and the generator's sequence is fixed by the
    // standard, so a failing case can be repeated exactly.
    std::mt19937 random(20240 + GetParam());
    std::vector<Block> blocks(200, Block(64, 0));
    for (Block& block : blocks) {
        // Values from -1023 to 1023 keep each difference within 2046, which needs at most size 11,
        // the largest in the DC table.
        block[0] = static_cast<int16_t>(static_cast<int32_t>(random() % 2047) - 1023);
        const uint32_t density = random() % 64;
        for (int k = 1; k < 64; ++k) {
            if (random() % 64 < density) {
                const uint32_t size = 1 + random() % 10;
                // A size s gives magnitudes from 2^(s-1) to 2^s - 1, for example 4 to 7 for size
                // 3, so every size from 1 to 10 is equally likely.
                const int32_t magnitude = static_cast<int32_t>((1u << (size - 1)) + random() % (1u << (size - 1)));
                block[k] = static_cast<int16_t>(random() % 2 != 0 ? magnitude : -magnitude);
            }
        }
    }
    BitWriter writer;
    int32_t predictor = 0;
    for (const Block& block : blocks) {
        EncodeBlock(writer, dcCodes_, acCodes_, block.data(), predictor);
    }
    writer.Flush();
    Feed(writer.bytes, GetParam());
    ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Stops at the first mismatch, since the blocks after it would be read from a wrong bit
        // position or predictor.
        ASSERT_EQ(DecodeOne(), blocks[i]) << "block " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(RunSizes, RandomBlocks, ::testing::Values(1u, 2u, 3u, 5u, 7u, 13u, 65534u));

}  // namespace
}  // namespace vorn
