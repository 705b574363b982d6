/*
 * Tests how the entropy decoder follows restart markers in a JPEG-style stream and how it picks up
 * again after damage. One group of tests encodes whole MCU streams with Encode, opens them with
 * Start and runs them through DecodeAll, which repairs damage the way a decoder would and logs it.
 * The other group feeds hand-written bytes to ReadEntropyMarker, SeekRestartMarker or
 * ReadEntropyBytes and checks the state left behind. Everything acts on the fixture's one
 * context_, whose restart and bit-reader state carries over from call to call, so the order of
 * steps within a test matters.
 */
#include "decoder/restart_markers.h"

#include <string>
#include <vector>

#include "decoder/entropy_fixture.h"

namespace vorn {
namespace {

using test::BitWriter;
using test::EncodeBlock;
using test::StandardTable;

using Block = std::vector<int16_t>;

// A block whose DC difference is +1 and that has no AC coefficients takes
// exactly one byte with the standard luminance tables (010 1, then 1010).
Block DcBlock(int16_t dc) {
    // Natural size is 64 coefficients with the DC at index 0. Blocks whose DC climbs by one from a
    // prediction of 0 each cost the single byte 0x5A, which several tests rely on to know exact
    // byte offsets.
    Block block(64, 0);
    block[0] = dc;
    return block;
}

// A block of many bits, so that an interval of them is far longer than the bit buffer.
Block BusyBlock(int seed) {
    Block block(64, 0);
    // The DC stays between -100 and 99 and moves by 7 per seed, so neighbouring blocks differ:
    // seed 0 gives -100 and seed 1 gives -93. A block decoded into the wrong place therefore fails
    // the comparison.
    block[0] = static_cast<int16_t>(seed * 7 % 200 - 100);
    for (int k = 1; k < 64; k += 3) {
        // Every third coefficient gets a value from -4 to 4, some of them zero, so the runs of
        // zeros vary in length as well.
        block[k] = static_cast<int16_t>((seed + k) % 9 - 4);
    }
    return block;
}

class RestartMarkersTest : public test::EntropyFixture {
protected:
    void SetUp() override {
        EntropyFixture::SetUp();
        // The encoder and the decoder must work from the same tables. The one-byte blocks and the
        // bit patterns that match no code also hold only for these standard tables.
        UseTables(StandardTable(test::kStandardDcLuma), StandardTable(test::kStandardAcLuma));
    }

    // Encodes MCUs of one block each, with a restart marker after every
    // `interval` of them unless interval is 0; `skipInterval` leaves out one
    // interval's data and its marker, `corruptInterval` replaces its data.
    std::vector<uint8_t> Encode(const std::vector<Block>& blocks, uint32_t interval, int skipInterval = -1,
                                int corruptInterval = -1, const std::vector<uint8_t>& corruption = {}) {
        BitWriter writer;
        int32_t predictor = 0;
        uint32_t marker = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            // Without an interval the whole stream counts as interval 0, so corruptInterval 0
            // reaches it. The default of -1 never equals an interval number, which switches both
            // options off.
            const int current = interval == 0 ? 0 : static_cast<int>(i / interval);
            const bool intervalStart = interval == 0 ? i == 0 : i % interval == 0;
            if (current == corruptInterval && intervalStart) {
                // The corrupt bytes go in once, ahead of the interval's first block. The regular
                // blocks are still encoded after them, so the decoder meets the bad bits first and
                // then has real data to skip.
                writer.Raw(corruption);
            }
            // A skipped block is still encoded, but into a writer that is thrown away. This keeps
            // the predictor advancing as it would in the full stream.
            BitWriter scratch;
            EncodeBlock(current == skipInterval ? scratch : writer, dcCodes_, acCodes_, blocks[i].data(), predictor);
            const bool last = i + 1 == blocks.size();
            // A marker stands only between intervals. Twelve blocks with an interval of 4 get RST0
            // and RST1, and the third interval is closed by the end-of-image marker.
            if (interval != 0 && (i + 1) % interval == 0 && !last) {
                if (current != skipInterval) {
                    writer.Marker(static_cast<uint8_t>(0xD0 + marker % 8));
                }
                // The number advances for a skipped interval too, which leaves a gap in the
                // sequence. Skipping interval 2 gives RST0, RST1, RST3.
                ++marker;
                // Each interval is coded from a DC prediction of 0, so it can be decoded without
                // the ones before it. Resuming after damage depends on this.
                predictor = 0;
            }
        }
        writer.Marker(0xD9);
        return writer.bytes;
    }

    void Start(const std::vector<uint8_t>& bytes, uint32_t interval, uint32_t maxDelivery = 65534) {
        Feed(bytes, maxDelivery);
        // The declared interval has to be in place before the segment starts, because
        // StartEntropySegment takes the working restartInterval from it.
        Restarts(context_).declaredRestartInterval = interval;
        ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    }

    // One entry per problem met by DecodeAll: the index of the MCU about to be decoded, the result
    // code, and the restart state before any search for the next marker. foundRestart is -1 when
    // no marker had been identified by then.
    struct Damage {
        uint32_t mcu;
        int32_t result;
        int32_t foundRestart;
        int32_t mcuInInterval;
    };

    // The MCU loop of a decoder that repairs damage: after -806 it finds the
    // restart marker, goes back to the start of the damaged interval and
    // skips the intervals lost. An entropy error in a stream with restart
    // intervals is handled the same way.
    std::vector<Block> DecodeAll(uint32_t count, std::vector<Damage>* damage) {
        // The filler 0x7777 lies outside the values the tests encode, so an MCU that was skipped
        // can't pass for a decoded one.
        std::vector<Block> decoded(count, Block(64, 0x7777));
        RestartState& restart = Restarts(context_);
        uint32_t mcu = 0;
        while (mcu < count) {
            int32_t result = CheckRestart(context_);
            // Read after CheckRestart, which has already counted the MCU about to be decoded when
            // it returns kResultOk. When it reports damage, the count covers only MCUs that were
            // finished.
            int32_t started = restart.mcuInInterval;
            if (result == kResultOk) {
                // CheckRestart also succeeds at the end of the image. Stopping here logs no damage
                // and leaves the remaining MCUs on their filler.
                if (Bits(context_).endOfImage != 0) {
                    break;
                }
                Block block(64, 0);
                result = Decode(block.data());
                if (result == kResultOk) {
                    decoded[mcu++] = block;
                    continue;
                }
                // Only corrupt data in a stream with a declared interval can be repaired. Any
                // other failure is logged and ends the decode, since there is no marker to resume
                // from.
                if (result != kResultCorruptData || restart.declaredRestartInterval == 0) {
                    damage->push_back({mcu, result, restart.foundRestart, started});
                    break;
                }
                // The MCU that failed was started too.
                started -= 1;
                // SeekRestartMarker returns at once if foundRestart already holds a number, so it
                // is cleared to make the search for this damage really happen.
                restart.foundRestart = -1;
            } else if (result != kResultDamagedInterval) {
                damage->push_back({mcu, result, restart.foundRestart, started});
                break;
            }
            damage->push_back({mcu, result, restart.foundRestart, restart.mcuInInterval});
            EXPECT_EQ(SeekRestartMarker(context_), kResultOk);
            // The search succeeds without a number when the image or the data ends first. Nothing
            // is left to resume at.
            if (restart.foundRestart < 0) {
                break;
            }
            // Counts whole intervals lost besides the damaged one. The unsigned subtraction stays
            // right across the wrap from RST7 to RST0: with 7 expected and 1 found, the result is
            // 2. Losses that differ by a multiple of eight intervals look the same.
            const uint32_t lost = (static_cast<uint32_t>(restart.foundRestart) - restart.expectedRestart) % 8;
            // Subtracting started goes back to the first MCU of the damaged interval, then the
            // damaged and lost intervals are stepped over. With mcu 6, two started, an interval of
            // 2 and one lost, decoding resumes at 6 - 2 + 2 * 2 = 8.
            mcu = mcu - static_cast<uint32_t>(started) + (lost + 1) * static_cast<uint32_t>(restart.restartInterval);
            // The marker found is still pending, and a restart is accepted only if it is the
            // expected one, so the expectation is moved to it. The count and foundRestart are
            // cleared so that the new interval starts afresh and a later search is not cut short.
            restart.expectedRestart = static_cast<uint32_t>(restart.foundRestart);
            restart.mcuInInterval = 0;
            restart.foundRestart = -1;
        }
        return decoded;
    }
};

std::vector<Block> Blocks(uint32_t count, bool busy) {
    std::vector<Block> blocks;
    for (uint32_t i = 0; i < count; ++i) {
        blocks.push_back(busy ? BusyBlock(static_cast<int>(i)) : DcBlock(static_cast<int16_t>(i + 1)));
    }
    return blocks;
}

// The parameter is the delivery limit passed to Feed. With a limit of 1, the 0xFF of a marker and
// its code byte always arrive in different runs.
class IntervalRuns : public RestartMarkersTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(IntervalRuns, StreamWithRestartMarkersDecodesWhole) {
    // 23 MCUs in intervals of 4 make five full intervals and a last one of three, so the stream
    // also ends partway through an interval.
    const std::vector<Block> blocks = Blocks(23, true);
    Start(Encode(blocks, 4), 4, GetParam());
    std::vector<Damage> damage;
    EXPECT_EQ(DecodeAll(23, &damage), blocks);
    EXPECT_TRUE(damage.empty());
}

INSTANTIATE_TEST_SUITE_P(RunSizes, IntervalRuns, ::testing::Values(1u, 2u, 7u, 65534u));

// The first interval's marker is already pending before the first MCU; it
// closes that interval and must not be taken as due at the start.
TEST_F(RestartMarkersTest, IntervalsOfOneByteDecodeWhole) {
    // With an interval of 1 the prediction returns to 0 before each block, so every block is the
    // same byte and is followed at once by a marker.
    const std::vector<Block> blocks(6, DcBlock(1));
    Start(Encode(blocks, 1), 1);
    EXPECT_EQ(Bits(context_).markerPending, 1u);
    std::vector<Damage> damage;
    EXPECT_EQ(DecodeAll(6, &damage), blocks);
    EXPECT_TRUE(damage.empty());
}

TEST_F(RestartMarkersTest, RestartMarkersWithoutADeclaredIntervalArePassedOver) {
    // Each block is one byte, so every marker follows the last data bit directly.
    std::vector<Block> blocks;
    for (int i = 0; i < 9; ++i) {
        blocks.push_back(DcBlock(static_cast<int16_t>(i % 3 + 1)));
    }
    Start(Encode(blocks, 3), 0);
    std::vector<Damage> damage;
    // Equality also proves that the marker resets the DC prediction although no interval is
    // declared. Block 3 is coded as +1 from 0 and would come out as 4 if the prediction of 3 were
    // carried over.
    EXPECT_EQ(DecodeAll(9, &damage), blocks);
    EXPECT_TRUE(damage.empty());
}

TEST_F(RestartMarkersTest, MarkerOutOfTurnResumesAtTheMarkerFound) {
    const std::vector<Block> blocks = Blocks(10, true);
    // Interval 2 (MCUs 4 and 5) and its marker RST2 are lost: RST3 arrives where RST2 is due.
    Start(Encode(blocks, 2, 2), 2);
    std::vector<Damage> damage;
    const std::vector<Block> decoded = DecodeAll(10, &damage);
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].mcu, 6u);
    EXPECT_EQ(damage[0].result, kResultDamagedInterval);
    EXPECT_EQ(damage[0].foundRestart, 3);
    EXPECT_EQ(damage[0].mcuInInterval, 2);
    // The data of MCUs 6 and 7 stood where 4 and 5 were expected; 6 and 7 are skipped.
    EXPECT_EQ(decoded[4], blocks[6]);
    EXPECT_EQ(decoded[5], blocks[7]);
    EXPECT_EQ(decoded[8], blocks[8]);
    EXPECT_EQ(decoded[9], blocks[9]);
}

TEST_F(RestartMarkersTest, OutOfTurnMarkerIsLeftPendingOnItsCode) {
    const std::vector<Block> blocks = Blocks(6, true);
    // Interval 0 and RST0 are lost: RST1 follows the first two MCUs.
    Start(Encode(blocks, 2, 0), 2);
    for (int mcu = 0; mcu < 2; ++mcu) {
        ASSERT_EQ(CheckRestart(context_), kResultOk);
        Block block(64);
        ASSERT_EQ(Decode(block.data()), kResultOk);
    }
    // Two MCUs fill the interval, so RST0 is due, but RST1 stands there.
    EXPECT_EQ(CheckRestart(context_), kResultDamagedInterval);
    EXPECT_EQ(Restarts(context_).foundRestart, 1);
    EXPECT_EQ(Bits(context_).markerPending, 1u);
    // The cursor rests on the code byte, past its 0xFF, which is where a caller has to find it in
    // order to resume.
    EXPECT_EQ(*Bits(context_).entropyCursor, 0xD1);
}

TEST_F(RestartMarkersTest, MissingMarkerIsReportedBeforeTheNextInterval) {
    std::vector<Block> blocks = Blocks(12, true);
    std::vector<uint8_t> bytes = Encode(blocks, 4);
    // Take out RST0.
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        // Within entropy data a 0xFF is followed by a stuffed zero, so the first match is the real
        // marker and not coded bits.
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xD0) {
            const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(i);
            bytes.erase(at, at + 2);
            break;
        }
    }
    Start(bytes, 4);
    std::vector<Damage> damage;
    const std::vector<Block> decoded = DecodeAll(12, &damage);
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].mcu, 4u);
    EXPECT_EQ(damage[0].result, kResultDamagedInterval);
    // The interval is full but the next bytes are ordinary data, so there is no number to report.
    // The search then finds RST1 where RST0 was expected, and decoding goes on at 4 - 4 + 2 * 4 =
    // 8.
    EXPECT_EQ(damage[0].foundRestart, -1);
    EXPECT_EQ(damage[0].mcuInInterval, 4);
    for (uint32_t mcu = 8; mcu < 12; ++mcu) {
        EXPECT_EQ(decoded[mcu], blocks[mcu]) << mcu;
    }
}

// Both cases begin with FF 00 FF 00, which is sixteen one-bits once the stuffed zeros are removed.
// The second also holds FF D8, which the search must pass over on its way to the restart marker.
struct CorruptionCase {
    const char* name;
    // Bytes put at the start of interval 1's data: sixteen one-bits match no code.
    std::vector<uint8_t> corruption;
};

class CorruptInterval : public RestartMarkersTest, public ::testing::WithParamInterface<CorruptionCase> {};

TEST_P(CorruptInterval, IsSkippedAndDecodingResumesAtTheNextRestart) {
    const std::vector<Block> blocks = Blocks(12, true);
    Start(Encode(blocks, 3, -1, 1, GetParam().corruption), 3);
    std::vector<Damage> damage;
    const std::vector<Block> decoded = DecodeAll(12, &damage);
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].result, kResultCorruptData);
    // The error comes in the first MCU of interval 1. RST1 is both expected and found, so nothing
    // more is lost and decoding resumes at 3 + 3 = 6.
    EXPECT_EQ(damage[0].mcu, 3u);
    for (uint32_t mcu = 0; mcu < 3; ++mcu) {
        EXPECT_EQ(decoded[mcu], blocks[mcu]) << mcu;
    }
    for (uint32_t mcu = 6; mcu < 12; ++mcu) {
        EXPECT_EQ(decoded[mcu], blocks[mcu]) << mcu;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CorruptInterval,
                         ::testing::Values(CorruptionCase{"OneBitsThenData", {0xFF, 0x00, 0xFF, 0x00}},
                                           CorruptionCase{"OneBitsThenMarkerLikeBytes",
                                                          {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xD8, 0xFF, 0x00}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestartMarkersTest, CorruptDataJustBeforeTheMarkerResumesAtIt) {
    // Two MCUs per interval, of one byte each: the marker after a corrupt
    // interval is already pending when the error is found.
    std::vector<Block> blocks;
    for (int i = 0; i < 6; ++i) {
        blocks.push_back(DcBlock(static_cast<int16_t>(i % 2 + 1)));
    }
    std::vector<uint8_t> bytes = Encode(blocks, 2);
    // Interval 1 (bytes 4 and 5, after 2 bytes of data and RST0) becomes unmatched one-bits.
    ASSERT_EQ(bytes[2], 0xFF);
    ASSERT_EQ(bytes[3], 0xD0);
    bytes[4] = 0xFF;
    // A 0xFF in entropy data needs a stuffed zero after it, or it would read as the start of a
    // marker. The insertion moves the interval's second byte from offset 5 to 6, and the data ends
    // up as FF 00 FF 00 before RST1.
    bytes.insert(bytes.begin() + 5, 0x00);
    bytes[6] = 0xFF;
    bytes.insert(bytes.begin() + 7, 0x00);
    Start(bytes, 2);
    std::vector<Damage> damage;
    const std::vector<Block> decoded = DecodeAll(6, &damage);
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].mcu, 2u);
    EXPECT_EQ(decoded[4], blocks[4]);
    EXPECT_EQ(decoded[5], blocks[5]);
}

TEST_F(RestartMarkersTest, CorruptDataWithoutRestartIntervalsFails) {
    const std::vector<Block> blocks = Blocks(6, true);
    // Size 2 with value 3, then sixteen one-bits that match no AC code.
    Start(Encode(blocks, 0, -1, 0, {0x7F, 0xFF, 0x00, 0xFF, 0x00}), 0);
    std::vector<Damage> damage;
    DecodeAll(6, &damage);
    // With no interval declared, DecodeAll makes no attempt to search and stops at the first
    // error, hence exactly one entry.
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0].result, kResultCorruptData);
}

struct PaddingCase {
    uint32_t flags;
    int32_t result;
};

class OneBitPadding : public RestartMarkersTest, public ::testing::WithParamInterface<PaddingCase> {};

// Forty one-bits before the marker are more than the bit buffer holds, so the
// marker is not yet pending when the restart is due.
TEST_P(OneBitPadding, BeforeAMarkerIsSkippedExceptInLosslessStreams) {
    Frame(context_).flags = GetParam().flags;
    BitWriter writer;
    int32_t predictor = 0;
    EncodeBlock(writer, dcCodes_, acCodes_, DcBlock(5).data(), predictor);
    writer.Flush();
    // Five stuffed 0xFF bytes give forty one-bits. They follow the flush, so they begin on a byte
    // boundary and belong to no MCU.
    writer.Raw({0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00});
    writer.Marker(0xD0);
    predictor = 0;
    EncodeBlock(writer, dcCodes_, acCodes_, DcBlock(6).data(), predictor);
    writer.Marker(0xD9);
    Start(writer.bytes, 1);
    Block block(64);
    ASSERT_EQ(CheckRestart(context_), kResultOk);
    ASSERT_EQ(Decode(block.data()), kResultOk);
    ASSERT_EQ(CheckRestart(context_), GetParam().result);
    if (GetParam().result == kResultOk) {
        ASSERT_EQ(Decode(block.data()), kResultOk);
        // The second block was coded from a prediction of 0. A value of 11 here would mean that
        // the 5 before it had been carried across the restart.
        EXPECT_EQ(block[0], 6);
    } else {
        EXPECT_EQ(Restarts(context_).foundRestart, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OneBitPadding,
                         ::testing::Values(PaddingCase{0, kResultOk},
                                           PaddingCase{kFlagLossless, kResultDamagedInterval}));

// Marker handling straight from a code byte.
class EntropyMarker : public RestartMarkersTest {
protected:
    // The bytes start at a marker's code, as if its 0xFF had already been consumed. No segment is
    // started, so the working interval is set by hand. Read itself sets neither expectedRestart
    // nor mcuInInterval, which lets a test prepare them beforehand.
    int32_t Read(const std::vector<uint8_t>& bytes, uint32_t declared, bool expectRestart,
                 uint32_t maxDelivery = 65534) {
        Feed(bytes, maxDelivery);
        Restarts(context_).declaredRestartInterval = declared;
        Restarts(context_).restartInterval = static_cast<int32_t>(declared);
        // EXPECT is used because a fatal ASSERT can't be placed in a function that returns a
        // value.
        EXPECT_EQ(TakeEntropyRun(context_), kResultOk);
        uint32_t code = 0;
        return ReadEntropyMarker(context_, &code, expectRestart);
    }
};

class EndOfImage : public EntropyMarker, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(EndOfImage, LeavesTheStreamJustAfterTheMarker) {
    EXPECT_EQ(Read({0xD9, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, 0, true, GetParam()), kResultOk);
    EXPECT_EQ(Bits(context_).endOfImage, 1u);
    // A large run has already taken bytes beyond the marker, and these must go back to the input.
    // Otherwise the next read would not begin at 0xAA.
    EXPECT_EQ(CurrentOffset(context_), 1u);
    uint8_t next = 0;
    EXPECT_EQ(ReadInput(context_, &next, 1), kResultOk);
    EXPECT_EQ(next, 0xAA);
}

INSTANTIATE_TEST_SUITE_P(RunSizes, EndOfImage, ::testing::Values(1u, 3u, 65534u));

TEST_F(EntropyMarker, ZeroCodeWhereARestartIsDueLosesTheInterval) {
    // A zero after 0xFF is a stuffed byte, so it is plain data as long as no restart is due.
    EXPECT_EQ(Read({0x00, 0x12, 0x34}, 4, false), kResultOk);
    Restarts(context_).mcuInInterval = 1;
    EXPECT_EQ(Read({0x00, 0x12, 0x34}, 4, true), kResultDamagedInterval);
    EXPECT_EQ(Restarts(context_).foundRestart, -1);
    // The count is raised from 1 to the full interval of 4, so a caller that subtracts it from its
    // MCU index must have finished the whole interval.
    EXPECT_EQ(Restarts(context_).mcuInInterval, 4);
}

TEST_F(EntropyMarker, QuantisationTablesBetweenScansAreSteppedOver) {
    // The length 0x43 is 67: two bytes for itself, one for the table number and 64 for the values,
    // so the segment ends exactly at FF D9.
    std::vector<uint8_t> bytes = {0xDB, 0x00, 0x43, 0x00};
    bytes.resize(bytes.size() + 64, 0x63);
    bytes.insert(bytes.end(), {0xFF, 0xD9});
    context_->quantArea[0][0] = 16;
    EXPECT_EQ(Read(bytes, 0, false), kResultOk);
    EXPECT_EQ(Bits(context_).endOfImage, 1u);
    // The table is stepped over and not loaded. Loading it would have replaced 16 with 0x63.
    EXPECT_EQ(context_->quantArea[0][0], 16);
}

struct UnknownCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t declared;
    int32_t result;
    int32_t foundRestart;
};

// A segment length counts its own two bytes, so anything below 2 is invalid. In
// TableLengthNotEndingAtAMarker, 5 covers the length and 01 02 03, which puts the end on 04 and
// not on a 0xFF. Where an interval is declared, the same kinds of fault become a damaged interval,
// and the next restart marker is located as well.
const UnknownCase kUnknownCases[] = {
    {"CommentWithoutIntervals", {0xFE, 0x00, 0x04, 'h', 'i', 0xFF, 0xD9}, 0, kResultCorruptData, -1},
    {"CommentWithIntervals", {0xFE, 0x00, 0x04, 'h', 'i', 0x12, 0xFF, 0xD3, 0x45}, 2, kResultDamagedInterval, 3},
    {"ApplicationSegmentWithIntervals", {0xE1, 0x00, 0x04, 0xFF, 0x00, 0xFF, 0xD5}, 2, kResultDamagedInterval, 5},
    // The length of this table runs past the next marker: in strict reading it is corrupt.
    {"TableLengthNotEndingAtAMarker", {0xDB, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xD9}, 0, kResultCorruptData,
     -1},
    {"SegmentLengthBelowTwo", {0xDB, 0x00, 0x01, 0xFF, 0xD9}, 0, kResultCorruptData, -1},
    {"SegmentLengthBelowTwoWithIntervals", {0xDB, 0x00, 0x01, 0xFF, 0xD1}, 2, kResultDamagedInterval, 1},
    // The segments read inside the data are repaired alike.
    {"TablesLengthBelowTwo", {0xC4, 0x00, 0x01, 0xFF, 0xD9}, 0, kResultCorruptData, -1},
    {"TablesLengthBelowTwoWithIntervals", {0xC4, 0x00, 0x01, 0xFF, 0xD2}, 2, kResultDamagedInterval, 2},
    {"FrameLengthBelowTwoWithIntervals", {0xC0, 0x00, 0x00, 0x77, 0xFF, 0xD4}, 2, kResultDamagedInterval, 4},
    {"ScanLengthBelowTwoWithIntervals", {0xDA, 0x00, 0x01, 0xFF, 0xD6}, 2, kResultDamagedInterval, 6},
    {"IntervalLengthBelowTwoWithIntervals", {0xDD, 0x00, 0x01, 0xFF, 0xD7}, 2, kResultDamagedInterval, 7},
};

class UnknownMarker : public EntropyMarker, public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(UnknownMarker, IsCorruptDataOrLosesTheInterval) {
    const UnknownCase& c = GetParam();
    EXPECT_EQ(Read(c.bytes, c.declared, false), c.result);
    EXPECT_EQ(Restarts(context_).foundRestart, c.foundRestart);
    // A marker that was located must be left ready for resuming: pending, with the cursor on its
    // code.
    if (c.foundRestart >= 0) {
        EXPECT_EQ(Bits(context_).markerPending, 1u);
        EXPECT_EQ(*Bits(context_).entropyCursor, 0xD0 + c.foundRestart);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnknownMarker, ::testing::ValuesIn(kUnknownCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EntropyMarker, RestartIntervalInsideTheDataHoldsUntilTheNextStart) {
    // The segment has length 4 and sets an interval of 3. Only the working interval changes, while
    // the declared one stays at 5.
    EXPECT_EQ(Read({0xDD, 0x00, 0x04, 0x00, 0x03, 0xFF, 0xD9}, 5, false), kResultOk);
    EXPECT_EQ(Restarts(context_).restartInterval, 3);
    EXPECT_EQ(Restarts(context_).declaredRestartInterval, 5u);
    // A start-of-image marker after the segment brings the declared interval back, so the 3 is
    // dropped again.
    EXPECT_EQ(Read({0xDD, 0x00, 0x04, 0x00, 0x03, 0xFF, 0xD8, 0xFF, 0xD9}, 5, false), kResultOk);
    EXPECT_EQ(Restarts(context_).restartInterval, 5);
    EXPECT_EQ(Read({0xDD, 0x00, 0x04, 0x00, 0x02, 0xFF, 0xD9}, 5, false), kResultOk);
    EXPECT_EQ(Restarts(context_).restartInterval, 2);
    Feed({0x12, 0x34, 0x56, 0x78});
    ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    EXPECT_EQ(Restarts(context_).restartInterval, 5);
}

TEST_F(EntropyMarker, DataEndingInsideASegmentIsAReadFailure) {
    // The length promises 67 bytes but only four follow, which counts as a failed read and not as
    // corrupt data.
    EXPECT_EQ(Read({0xDB, 0x00, 0x43, 0x00, 0x01}, 0, false), kResultReadFailed);
    EXPECT_EQ(Bits(context_).endOfImage, 1u);
}

TEST_F(EntropyMarker, RestartIsAcceptedOnlyInTurn) {
    Restarts(context_).expectedRestart = 6;
    EXPECT_EQ(Read({0xD6, 0x12}, 2, true), kResultOk);
    EXPECT_EQ(Restarts(context_).expectedRestart, 7u);
    EXPECT_EQ(Restarts(context_).mcuInInterval, 0);
    Restarts(context_).expectedRestart = 7;
    EXPECT_EQ(Read({0xD7, 0x12}, 2, true), kResultOk);
    // The expected number runs from 0 to 7 and wraps, so RST0 follows RST7.
    EXPECT_EQ(Restarts(context_).expectedRestart, 0u);
    // In turn, but no restart is due.
    Restarts(context_).expectedRestart = 1;
    Restarts(context_).mcuInInterval = 1;
    EXPECT_EQ(Read({0xD1, 0x12}, 2, false), kResultDamagedInterval);
    EXPECT_EQ(Restarts(context_).foundRestart, 1);
    // A marker that comes too early leaves the count alone, so it still tells how many MCUs of the
    // interval were begun.
    EXPECT_EQ(Restarts(context_).mcuInInterval, 1);
}

struct SeekCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t result;
    int32_t foundRestart;
    // Offset of the restart code byte, when one is found.
    uint32_t codeAt;
};

// In TableSegmentSteppedOver the length 5 spans offsets 3 to 7, so the FF D4 inside is not taken
// for a restart and RST6 at offset 9 is found. In the case after it, length 3 would end on D2 and
// not on a 0xFF, so the length is disregarded and the bytes are scanned, which finds RST2 at
// offset 6.
const SeekCase kSeekCases[] = {
    {"StuffedZeroPassedOver", {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD5, 0x00}, kResultOk, 5, 5},
    {"FillBytesBeforeRestart", {0x12, 0xFF, 0xFF, 0xFF, 0xD3, 0x00}, kResultOk, 3, 4},
    {"StartOfImagePassedOver", {0x12, 0xFF, 0xD8, 0x34, 0xFF, 0xD1, 0x00}, kResultOk, 1, 5},
    {"TableSegmentSteppedOver", {0x12, 0xFF, 0xDB, 0x00, 0x05, 0xFF, 0xD4, 0x00, 0xFF, 0xD6, 0x00}, kResultOk, 6, 9},
    {"LengthNotEndingAtAMarkerIsScannedThrough", {0x12, 0xFF, 0xC4, 0x00, 0x03, 0xFF, 0xD2, 0x00}, kResultOk, 2, 6},
    {"EndOfImageEndsTheSearch", {0x12, 0xFF, 0xD9, 0xFF, 0xD0}, kResultOk, -1, 0},
    {"EndOfDataEndsTheSearch", {0x12, 0x34, 0x56}, kResultOk, -1, 0},
    {"DataEndingInFillBytes", {0x12, 0xFF, 0xFF, 0xFF}, kResultReadFailed, -1, 0},
};

struct SeekParam {
    SeekCase seek;
    uint32_t maxDelivery;
};

class SeekRestart : public RestartMarkersTest, public ::testing::WithParamInterface<SeekParam> {};

TEST_P(SeekRestart, FindsTheNextRestartMarker) {
    const SeekCase& c = GetParam().seek;
    Feed(c.bytes, GetParam().maxDelivery);
    ASSERT_EQ(TakeEntropyRun(context_), kResultOk);
    EXPECT_EQ(SeekRestartMarker(context_), c.result);
    EXPECT_EQ(Restarts(context_).foundRestart, c.foundRestart);
    if (c.foundRestart >= 0) {
        EXPECT_EQ(Bits(context_).markerPending, 1u);
        const auto unread = static_cast<uint32_t>(Bits(context_).entropyEnd - Bits(context_).entropyCursor);
        // CurrentOffset counts what has been taken from the input, including the unread rest of
        // the run. For the first case in one run that is 7 - 2 = 5, and with one-byte runs it is 6
        // - 1 = 5.
        EXPECT_EQ(CurrentOffset(context_) - unread, c.codeAt);
    } else if (c.result == kResultOk) {
        // This holds both for an end-of-image marker and for data that simply runs out.
        EXPECT_EQ(Bits(context_).endOfImage, 1u);
    }
}

std::vector<SeekParam> SeekParams() {
    std::vector<SeekParam> params;
    for (const SeekCase& c : kSeekCases) {
        // Each case runs with three delivery limits. Limits of 1 and 2 split markers and lengths
        // between runs at different places.
        for (const uint32_t delivery : {1u, 2u, 65534u}) {
            params.push_back({c, delivery});
        }
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, SeekRestart, ::testing::ValuesIn(SeekParams()), [](const auto& info) {
    // Test names must be unique within the suite, so the delivery limit is appended, as in
    // StuffedZeroPassedOver_Runs1.
    return std::string(info.param.seek.name) + "_Runs" + std::to_string(info.param.maxDelivery);
});

TEST_F(RestartMarkersTest, SeekKeepsAMarkerAlreadyFound) {
    Feed({0x12, 0xFF, 0xD4});
    ASSERT_EQ(TakeEntropyRun(context_), kResultOk);
    // The 6 differs from the RST4 in the data, so a search that ran anyway would show up both in
    // the number and in the cursor.
    Restarts(context_).foundRestart = 6;
    EXPECT_EQ(SeekRestartMarker(context_), kResultOk);
    EXPECT_EQ(Restarts(context_).foundRestart, 6);
    EXPECT_EQ(CursorOffset(), 0u);
}

TEST_F(RestartMarkersTest, ReadEntropyBytesCopiesAcrossRuns) {
    Feed({1, 2, 3, 4, 5, 6, 7}, 3);
    ASSERT_EQ(TakeEntropyRun(context_), kResultOk);
    uint8_t copy[5] = {};
    // The first run supplies three bytes and the second two, which leaves 6 and 7 unread.
    EXPECT_EQ(ReadEntropyBytes(context_, copy, 5), kResultOk);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    uint8_t rest[4] = {};
    // Four bytes are requested but two remain. The call still succeeds, delivers those two and
    // signals the shortage through endOfImage.
    EXPECT_EQ(ReadEntropyBytes(context_, rest, 4), kResultOk);
    EXPECT_EQ(rest[1], 7);
    EXPECT_EQ(Bits(context_).endOfImage, 1u);
}

}  // namespace
}  // namespace vorn
