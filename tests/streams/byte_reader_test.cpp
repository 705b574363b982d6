/*
 * Checks the window through which the codec reads, seeks and takes input from a source that
 * delivers its data piece by piece. Each fixture test hooks a FakeSource to a new context and
 * resets the window. It then checks the results against the source bytes, while source.calls shows
 * how often the source was asked and for which position. Segment limits are set either by writing
 * segmentRemaining or by a bounded take, and later takes and chunks use them up. The last test
 * runs the same reader over a real kernel file.
 */
#include "streams/byte_reader.h"

#include <string>
#include <vector>

#include "fake_streams.h"
#include "frame/context.h"
#include "support/test_support.h"

namespace vorn {
namespace {

using test::FakeSource;
using test::SourceCall;

// The second term shifts every block of 256 bytes by one, so data from a wrong window shows up.
// Offset 0 gives 0, while offset 256 gives 256 * 131 + 1, which is 1 in a byte.
std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    }
    return bytes;
}

class ByteReaderTest : public test::KernelLeakCheck {
protected:
    void SetUp() override {
        // The base is set up first here and torn down last below, so the context lives wholly
        // between its two calls.
        KernelLeakCheck::SetUp();
        context = CreateCodecContext();
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a
        // null context.
        ASSERT_NE(context, nullptr);
        ResetCodecDefaults(context, 0);
        // Takes hand out pointers into this vector. A test that wants other data must therefore
        // replace it before its first fetch, or the window would point at freed storage.
        source.data = Pattern(100000);
        source.Attach(context);
        ResetInputWindow(context);
    }
    void TearDown() override {
        DestroyCodecContext(context);
        KernelLeakCheck::TearDown();
    }

    // Reads `count` bytes at `position` and expects them to be the source's.
    void ExpectReadMatches(uint32_t position, uint32_t count) {
        std::vector<uint8_t> read(count);
        // A failed ASSERT returns from this helper only; the calling test goes on, already marked
        // as failed.
        ASSERT_EQ(ReadInputAt(context, position, read.data(), count), kResultOk);
        EXPECT_EQ(read, std::vector<uint8_t>(source.data.begin() + position, source.data.begin() + position + count));
        EXPECT_EQ(CurrentOffset(context), position + count);
    }

    CodecContext* context = nullptr;
    FakeSource source;
};

// One read and the most bytes the source delivers per call. The position, the count and the 300
// bytes read afterwards must fit in the 100000 source bytes: the largest case ends at 70000 +
// 29000 + 300 = 99300.
struct ReadCase {
    uint32_t maxDelivery;
    uint32_t position;
    uint32_t count;
};

class ReadAtTest : public ByteReaderTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadAtTest, ReadsAnyRunOfTheSourceAcrossWindows) {
    source.maxDelivery = GetParam().maxDelivery;
    ExpectReadMatches(GetParam().position, GetParam().count);
    // A second read straight after the first continues the stream.
    ExpectReadMatches(CurrentOffset(context), 300);
    for (const SourceCall& call : source.calls) {
        EXPECT_LE(call.requested, kMaxFillRequest);
    }
}

// With 7 bytes per delivery the read of 100 needs at least 15 fills. Offset 511 is the longest
// first skip that still reads on, and 40000 is far enough to be asked for by position.
INSTANTIATE_TEST_SUITE_P(Runs, ReadAtTest,
                         ::testing::Values(ReadCase{1024, 0, 10}, ReadCase{1024, 0, 5000}, ReadCase{1024, 1000, 30},
                                           ReadCase{7, 3, 100}, ReadCase{65534, 70000, 29000},
                                           ReadCase{1024, 511, 1}, ReadCase{1024, 40000, 1}));

// The first fill holds offsets 0 to 1023. Reading 24 bytes at 1000 uses it up to its very last
// byte without asking for more, and going back to 2 only moves inside the window, which keeps the
// bytes already read.
TEST_F(ByteReaderTest, SeekInsideTheWindowCallsNoSource) {
    source.maxDelivery = 1024;
    ExpectReadMatches(0, 10);
    const size_t calls = source.calls.size();
    ExpectReadMatches(1000, 24);
    ExpectReadMatches(2, 8);
    EXPECT_EQ(source.calls.size(), calls);
}

// The distance is counted from the end of the first window, at offset 1024. The expected position
// is kCurrentPosition when the source just reads on, otherwise the absolute offset of the target.
struct SkipCase {
    uint32_t beyondWindow;
    uint32_t expectedSourcePosition;
};

class ShortSkipTest : public ByteReaderTest, public ::testing::WithParamInterface<SkipCase> {};

// Skips shorter than 512 bytes read on; longer ones ask for the offset.
TEST_P(ShortSkipTest, SkipPastWindowEndChoosesSequentialOrPositionedFill) {
    source.maxDelivery = 1024;
    ExpectReadMatches(0, 10);
    const uint32_t target = 1024 + GetParam().beyondWindow;
    // Drops the call that filled the first window, so that calls[0] is the one made by the seek.
    source.calls.clear();
    ASSERT_EQ(SeekInput(context, target, 0), kResultOk);
    // One fill is enough even for the longest sequential skip: the target 1024 + 511 = 1535 lies
    // inside the next window of 1024 to 2047.
    ASSERT_EQ(source.calls.size(), 1u);
    EXPECT_EQ(source.calls[0].position, GetParam().expectedSourcePosition);
    EXPECT_EQ(CurrentOffset(context), target);
    ExpectReadMatches(target, 4);
}

// 511 and 512 are the two sides of the limit. From 512 on the absolute offset is asked for: 1024 +
// 512 = 1536 and 1024 + 5000 = 6024.
INSTANTIATE_TEST_SUITE_P(Distances, ShortSkipTest,
                         ::testing::Values(SkipCase{0, kCurrentPosition}, SkipCase{511, kCurrentPosition},
                                           SkipCase{512, 1536}, SkipCase{5000, 6024}));

// The window starts at 5000, so 4999 is just one byte before it. However short the way back,
// reading on can't reach it and the source has to be positioned.
TEST_F(ByteReaderTest, SeekBackwardsAsksForTheOffset) {
    source.maxDelivery = 1024;
    ExpectReadMatches(5000, 10);
    source.calls.clear();
    ExpectReadMatches(4999, 2);
    ASSERT_EQ(source.calls.size(), 1u);
    EXPECT_EQ(source.calls[0].position, 4999u);
}

// The target is 300 bytes past the window end, which is short enough to read on. The next fill of
// 100 bytes covers only offsets 100 to 199, so 400 isn't in it and the seek fails.
TEST_F(ByteReaderTest, ShortSkipBeyondTheNewWindowFails) {
    source.maxDelivery = 100;
    ExpectReadMatches(0, 10);
    EXPECT_EQ(SeekInput(context, 100 + 300, 0), kResultShortInput);
}

// A reset window is empty and stands at offset 0, so a first skip of 200 falls under the same
// 512-byte limit and reads on instead of positioning the source.
TEST_F(ByteReaderTest, FirstSeekAfterResetReadsOnFromTheStart) {
    source.maxDelivery = 1024;
    ASSERT_EQ(SkipInput(context, 200), kResultOk);
    ASSERT_EQ(source.calls.size(), 1u);
    EXPECT_EQ(source.calls[0].position, kCurrentPosition);
    ExpectReadMatches(200, 16);
}

TEST_F(ByteReaderTest, ReadAtWithCountZeroOnlySeeks) {
    source.maxDelivery = 1024;
    Window(context).readAhead = 300;
    int32_t mode = kFetchReadAt;
    uint32_t count = 0;
    const uint8_t* unused = nullptr;
    ASSERT_EQ(FetchInput(context, &unused, 5000, &count, &mode), kResultOk);
    ASSERT_EQ(source.calls.size(), 1u);
    EXPECT_EQ(source.calls[0].position, 5000u);
    // The read-ahead alone sizes the fill of a plain seek, then returns to its default.
    EXPECT_EQ(source.calls[0].requested, 300u);
    EXPECT_EQ(Window(context).readAhead, kDefaultReadAhead);
    EXPECT_EQ(CurrentOffset(context), 5000u);
    // The fill brought in offsets 5000 to 5299, so 5100 needs no source call. The null destination
    // is fine because a count of zero copies nothing.
    ASSERT_EQ(ReadInputAt(context, 5100, nullptr, 0), kResultOk);
    EXPECT_EQ(source.calls.size(), 1u);
    EXPECT_EQ(CurrentOffset(context), 5100u);
}

TEST_F(ByteReaderTest, ReadAtModeCopiesIntoTheGivenBuffer) {
    std::vector<uint8_t> read(40);
    // The same parameter serves all modes: takes store a pointer into the window in it, while this
    // mode reads it as the destination. Bytes are written through it despite the const, so it must
    // point at writable memory.
    const uint8_t* buffer = read.data();
    uint32_t count = 40;
    int32_t mode = kFetchReadAt;
    ASSERT_EQ(FetchInput(context, &buffer, 777, &count, &mode), kResultOk);
    EXPECT_EQ(read, std::vector<uint8_t>(source.data.begin() + 777, source.data.begin() + 817));
}

// Of the 50 bytes asked for at 980 only 20 exist. They are copied before the failure is reported,
// so a caller must expect a partly filled buffer with kResultShortInput.
TEST_F(ByteReaderTest, ReadRunningPastTheEndFailsAfterCopyingWhatThereIs) {
    source.data = Pattern(1000);
    std::vector<uint8_t> read(50, 0);
    EXPECT_EQ(ReadInputAt(context, 980, read.data(), 50), kResultShortInput);
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.begin() + 20),
              std::vector<uint8_t>(source.data.begin() + 980, source.data.end()));
}

TEST_F(ByteReaderTest, TakeStopsAtTheSegmentEndAndThenCallsNoSource) {
    source.maxDelivery = 100;
    ExpectReadMatches(0, 0);
    // Limits takes to 5 of the 100 bytes in the window.
    Window(context).segmentRemaining = 5;
    const uint8_t* bytes = nullptr;
    uint32_t count = 0;
    int32_t mode = kFetchTake;
    ASSERT_EQ(FetchInput(context, &bytes, 0, &count, &mode), kResultOk);
    EXPECT_EQ(count, 5u);
    // The end is reported together with the last bytes, not by a later empty take.
    EXPECT_EQ(mode, kFetchSegmentEnded);
    EXPECT_EQ(bytes, source.data.data());
    const size_t calls = source.calls.size();
    for (int again = 0; again < 2; ++again) {
        // FetchInput has left kFetchSegmentEnded in mode, and that value is refused as input, so
        // the mode must be set again before each call.
        mode = kFetchTake;
        ASSERT_EQ(FetchInput(context, &bytes, 0, &count, &mode), kResultOk);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(mode, kFetchSegmentEnded);
    }
    // Also once the window itself is used up.
    uint8_t last = 0;
    // A read by position works although the segment is used up. Taking the last of the 100 bytes
    // also empties the window, and a take must still not fill it again.
    ASSERT_EQ(ReadInputAt(context, 99, &last, 1), kResultOk);
    ASSERT_EQ(Window(context).windowRemaining, 0u);
    mode = kFetchTake;
    ASSERT_EQ(FetchInput(context, &bytes, 0, &count, &mode), kResultOk);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(mode, kFetchSegmentEnded);
    EXPECT_EQ(source.calls.size(), calls);
}

TEST_F(ByteReaderTest, TakesHandOutTheStreamByPointerWithoutCopying) {
    source.maxDelivery = 333;
    std::vector<uint8_t> taken;
    const uint8_t* bytes = nullptr;
    uint32_t count = 1500;
    // A bounded take makes count the length of the segment and returns the first piece of it, with
    // count changed to the size of that piece. At 333 bytes per delivery, 1500 bytes need at least
    // five pieces, since four give only 1332.
    int32_t mode = kFetchBoundedTake;
    ASSERT_EQ(FetchInput(context, &bytes, 0, &count, &mode), kResultOk);
    while (true) {
        // Pointers inside the source's own storage show that nothing was copied on the way.
        EXPECT_GE(bytes, source.data.data());
        EXPECT_LE(bytes + count, source.data.data() + source.data.size());
        taken.insert(taken.end(), bytes, bytes + count);
        // Checked after the insert because the last piece arrives together with the end mark.
        if (mode == kFetchSegmentEnded) {
            break;
        }
        mode = kFetchTake;
        ASSERT_EQ(FetchInput(context, &bytes, 0, &count, &mode), kResultOk);
    }
    EXPECT_EQ(taken, std::vector<uint8_t>(source.data.begin(), source.data.begin() + 1500));
    EXPECT_EQ(CurrentOffset(context), 1500u);
}

// The two calls report the end differently: a take succeeds with a count of zero and
// kFetchSegmentEnded, while NextInputChunk returns kResultNoMoreInput.
TEST_F(ByteReaderTest, EndOfDataEndsTheTakeAndNextChunkReportsNoMoreInput) {
    source.data = Pattern(200);
    const uint8_t* bytes = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(NextInputChunk(context, &bytes, &count), kResultOk);
    EXPECT_EQ(count, 200u);
    int32_t mode = kFetchTake;
    ASSERT_EQ(FetchInput(context, &bytes, 0, &count, &mode), kResultOk);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(mode, kFetchSegmentEnded);
    EXPECT_EQ(NextInputChunk(context, &bytes, &count), kResultNoMoreInput);
}

// A strip's byte count bounds every reader of its data, chunk by chunk.
TEST_F(ByteReaderTest, ChunksStayInsideTheSegment) {
    source.maxDelivery = 1024;
    // Puts the limit inside the second window: 1024 bytes come from the first and 476 from the
    // next.
    Window(context).segmentRemaining = 1500;
    uint32_t total = 0;
    const uint8_t* bytes = nullptr;
    uint32_t count = 0;
    while (NextInputChunk(context, &bytes, &count) == kResultOk) {
        EXPECT_EQ(bytes, source.data.data() + total);
        total += count;
        ASSERT_LE(total, 1500u);
    }
    EXPECT_EQ(total, 1500u);
    // The loop above ends on any result but kResultOk, so this makes sure that the reason was the
    // end of the segment and that it stays so.
    EXPECT_EQ(NextInputChunk(context, &bytes, &count), kResultNoMoreInput);
}

TEST_F(ByteReaderTest, MoveByGivesBytesBackToTheSegment) {
    source.maxDelivery = 1024;
    const uint8_t* bytes = nullptr;
    uint32_t count = 100;
    int32_t mode = kFetchBoundedTake;
    ASSERT_EQ(FetchInput(context, &bytes, 0, &count, &mode), kResultOk);
    ASSERT_EQ(count, 100u);
    const size_t calls = source.calls.size();
    mode = kFetchMoveBy;
    // In this mode the position is a distance, and -4 works through unsigned wrap-around: 100 +
    // (2^32 - 4) gives 96. The 4 bytes stepped back over become takeable again, as the next take
    // shows.
    ASSERT_EQ(FetchInput(context, &bytes, static_cast<uint32_t>(-4), &count, &mode), kResultOk);
    EXPECT_EQ(CurrentOffset(context), 96u);
    EXPECT_EQ(Window(context).segmentRemaining, 4u);
    EXPECT_EQ(source.calls.size(), calls);
    mode = kFetchTake;
    ASSERT_EQ(FetchInput(context, &bytes, 0, &count, &mode), kResultOk);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(bytes, source.data.data() + 96);
}

// Moving 50 on from offset 10 reaches 60, though the segment ended at 10. What remains must stop
// at zero, because an unsigned value going below it would open a huge segment.
TEST_F(ByteReaderTest, MoveByPastTheSegmentEndLeavesItEmpty) {
    const uint8_t* bytes = nullptr;
    uint32_t count = 10;
    int32_t mode = kFetchBoundedTake;
    ASSERT_EQ(FetchInput(context, &bytes, 0, &count, &mode), kResultOk);
    mode = kFetchMoveBy;
    ASSERT_EQ(FetchInput(context, &bytes, 50, &count, &mode), kResultOk);
    EXPECT_EQ(CurrentOffset(context), 60u);
    EXPECT_EQ(Window(context).segmentRemaining, 0u);
}

class BadModeTest : public ByteReaderTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(BadModeTest, ModeOutsideTheAcceptedOnesIsRefused) {
    const uint8_t* bytes = nullptr;
    uint32_t count = 10;
    int32_t mode = GetParam();
    EXPECT_EQ(FetchInput(context, &bytes, 0, &count, &mode), kResultBadMode);
    EXPECT_TRUE(source.calls.empty());
}

// kFetchSegmentEnded is only ever an answer, so passing it back in is an error like an unknown
// number.
INSTANTIATE_TEST_SUITE_P(Modes, BadModeTest, ::testing::Values(kFetchSegmentEnded, 5, 6, 100, -1));

// Seek and FarSeek lie on either side of the 512-byte limit, so failures are tried on both the
// sequential and the positioned fill.
enum class Operation { Seek, FarSeek, Read, Take, Chunk };

// A source can fail in two ways. With flagError each operation is expected to give
// kResultShortInput; a failWith code is expected to come back unchanged.
struct FailureCase {
    Operation operation;
    bool flagError;
    int32_t failWith;
    int32_t expected;
};

class SourceFailureTest : public ByteReaderTest, public ::testing::WithParamInterface<FailureCase> {};

// Must run on a freshly reset window: it holds no bytes, so every operation has to ask the source
// and meets its failure.
int32_t RunOperation(CodecContext* context, Operation operation) {
    uint8_t buffer[16];
    const uint8_t* bytes = nullptr;
    uint32_t count = 16;
    int32_t mode = kFetchTake;
    switch (operation) {
        case Operation::Seek:
            return SeekInput(context, 10, 0);
        case Operation::FarSeek:
            return SeekInput(context, 9000, 0);
        case Operation::Read:
            return ReadInput(context, buffer, sizeof buffer);
        case Operation::Take:
            return FetchInput(context, &bytes, 0, &count, &mode);
        case Operation::Chunk:
            return NextInputChunk(context, &bytes, &count);
    }
    return kResultOk;
}

TEST_P(SourceFailureTest, FailingSourceFailsTheOperation) {
    source.flagError = GetParam().flagError;
    source.failWith = GetParam().failWith;
    EXPECT_EQ(RunOperation(context, GetParam().operation), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SourceFailureTest,
    ::testing::Values(FailureCase{Operation::Seek, true, 0, kResultShortInput},
                      FailureCase{Operation::FarSeek, true, 0, kResultShortInput},
                      FailureCase{Operation::Read, true, 0, kResultShortInput},
                      FailureCase{Operation::Take, true, 0, kResultShortInput},
                      FailureCase{Operation::Chunk, true, 0, kResultShortInput},
                      FailureCase{Operation::Seek, false, kResultReadFailed, kResultReadFailed},
                      FailureCase{Operation::FarSeek, false, kResultReadFailed, kResultReadFailed},
                      FailureCase{Operation::Read, false, kResultReadFailed, kResultReadFailed},
                      FailureCase{Operation::Take, false, kResultReadFailed, kResultReadFailed},
                      FailureCase{Operation::Chunk, false, kResultBadStream, kResultBadStream}));

// The callback is cleared after the fixture attached it, so the reader has to test the pointer
// before it calls.
TEST_F(ByteReaderTest, MissingSourceIsReportedNotCalled) {
    Frame(context).fillInput = nullptr;
    uint8_t byte = 0;
    EXPECT_EQ(ReadInput(context, &byte, 1), kResultNotAttached);
}

// The reader over the frame's own file source: every window the file source
// delivers is at most its 1024-byte buffer, so seeks cross many windows.
class FileSourceReadTest : public test::KernelLeakCheck {};

TEST_F(FileSourceReadTest, RandomSeeksAndReadsReturnTheFileBytes) {
    const std::vector<uint8_t> bytes = Pattern(20000);
    const std::string path = test::TempPath("input.bin");
    test::WriteFileBytes(path, bytes);
    const KernelFile file = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
    ASSERT_GE(file, 0);
    CodecContext* context = CreateCodecContext();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(AttachInputFile(file, context, nullptr), kResultOk);
    ResetInputWindow(context);
    // The order mixes the kinds of move: 1800 continues where 300 + 1500 ended, 100 goes back, and
    // 19990 + 10 ends exactly at the last byte of the file. The 4000 bytes at 12000 need at least
    // four windows.
    const struct {
        uint32_t position;
        uint32_t count;
    } reads[] = {{0, 2}, {300, 1500}, {1800, 10}, {2300, 5}, {100, 900}, {19990, 10}, {12000, 4000}, {4, 4}};
    for (const auto& read : reads) {
        std::vector<uint8_t> got(read.count);
        ASSERT_EQ(ReadInputAt(context, read.position, got.data(), read.count), kResultOk) << read.position;
        EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin() + read.position,
                                            bytes.begin() + read.position + read.count))
            << read.position;
    }
    // Offset 20000 is the size of the file, so not even one byte can be read there.
    uint8_t beyond = 0;
    EXPECT_EQ(ReadInputAt(context, 20000, &beyond, 1), kResultShortInput);
    // The buffers are released through the context, so this comes before it is destroyed; the file
    // is closed once nothing can read from it.
    ReleaseInputBuffers(context);
    DestroyCodecContext(context);
    KernelFileClose(file);
}

}  // namespace
}  // namespace vorn
