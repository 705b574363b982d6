/*
 * Checks the output window that gathers written bytes and passes them to a sink when it is full,
 * flushed or moved elsewhere. Most tests use a FakeSink with a window of 16 bytes and compare what
 * it stored, and the calls it got, with the expected stream. Bytes go in by WriteOutput or by
 * filling the window directly and committing through OutputControl; patches go back to earlier
 * offsets. The FileSink tests run the same calls over a real kernel file, including the region
 * that is stored scrambled. Stored data is complete only after a flush.
 */
#include "streams/byte_writer.h"

#include <cstring>
#include <string>
#include <vector>

#include "fake_streams.h"
#include "frame/context.h"
#include "frame/scramble.h"
#include "streams/byte_reader.h"
#include "support/test_support.h"

namespace vorn {
namespace {

using test::FakeSink;

// The seed is the value of the first byte and shifts all the others, so chunks with different
// seeds can't be mistaken for each other when their order is checked.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 0) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 29 + seed + (i >> 7));
    }
    return bytes;
}

class ByteWriterTest : public test::KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        context = CreateCodecContext();
        ASSERT_NE(context, nullptr);
        ResetCodecDefaults(context, 0);
        sink.Attach(context);
        ResetOutputWindow(context);
    }
    void TearDown() override {
        DestroyCodecContext(context);
        KernelLeakCheck::TearDown();
    }

    // Makes the sink provide its first window, as the encoder start does.
    void OpenWindow() {
        uint8_t* pointer = nullptr;
        uint32_t count = 0;
        // A move by zero leaves the offset alone, but as no window is held yet the sink is asked
        // for one.
        ASSERT_EQ(OutputControl(context, &pointer, 0, &count, kOutputMoveBy), kResultOk);
    }

    void Write(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(WriteOutput(context, bytes.data(), static_cast<uint32_t>(bytes.size())), kResultOk);
    }

    // Bytes still in the window aren't in sink.stored, so tests call this before they compare.
    void FlushAll() {
        uint8_t* pointer = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(OutputControl(context, &pointer, 0, &count, kOutputFlush), kResultOk);
    }

    CodecContext* context = nullptr;
    FakeSink sink;
};

class ChunkedWriteTest : public ByteWriterTest, public ::testing::WithParamInterface<std::vector<uint32_t>> {};

// There is no OpenWindow here, so the first write also has to obtain the window.
TEST_P(ChunkedWriteTest, SinkReceivesTheBytesInOrder) {
    std::vector<uint8_t> expected;
    uint8_t seed = 0;
    for (const uint32_t size : GetParam()) {
        const std::vector<uint8_t> chunk = Pattern(size, seed++);
        Write(chunk);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    FlushAll();
    EXPECT_EQ(sink.stored, expected);
    EXPECT_EQ(CurrentOffset(context), expected.size());
    EXPECT_EQ(Window(context).outputCount, expected.size());
}

// The sizes sit around the 16-byte window: exactly full, one byte over, and full by two writes (5
// + 11). The last list has an empty write in the middle and totals 148 bytes, which is nine
// windows and 4 bytes.
INSTANTIATE_TEST_SUITE_P(Chunks, ChunkedWriteTest,
                         ::testing::Values(std::vector<uint32_t>{1}, std::vector<uint32_t>{16},
                                           std::vector<uint32_t>{17}, std::vector<uint32_t>{5, 11, 16, 3},
                                           std::vector<uint32_t>{100, 1, 0, 47}));

// A write that fills the window leaves it pending; the flush comes only when the next byte needs
// room. Commits differ, as the following test shows.
TEST_F(ByteWriterTest, WriteThatFillsTheWindowExactlyLeavesItForTheNextWrite) {
    OpenWindow();
    Write(Pattern(16));
    EXPECT_EQ(sink.WriteCalls(), 0u);
    Write(Pattern(1));
    ASSERT_EQ(sink.WriteCalls(), 1u);
    EXPECT_EQ(sink.calls.back().count, 16u);
}

class CommitModeTest : public ByteWriterTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(CommitModeTest, CommitThatFillsTheWindowFlushesAtOnce) {
    OpenWindow();
    uint8_t* pointer = nullptr;
    uint32_t count = 0;
    // Count goes in as the number of bytes the caller has placed and comes out as the room left.
    // Committing zero bytes therefore just fetches the pointer and the 16 free bytes.
    ASSERT_EQ(OutputControl(context, &pointer, 0, &count, GetParam()), kResultOk);
    ASSERT_EQ(count, 16u);
    const std::vector<uint8_t> bytes = Pattern(16);
    std::memcpy(pointer, bytes.data(), 10);
    count = 10;
    ASSERT_EQ(OutputControl(context, &pointer, 0, &count, GetParam()), kResultOk);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(sink.WriteCalls(), 0u);
    std::memcpy(pointer, bytes.data() + 10, 6);
    count = 6;
    ASSERT_EQ(OutputControl(context, &pointer, 0, &count, GetParam()), kResultOk);
    EXPECT_EQ(sink.WriteCalls(), 1u);
    EXPECT_EQ(sink.stored, bytes);
    // After the flush the caller gets the start of the buffer with all 16 bytes free, so it can go
    // on filling without asking again.
    EXPECT_EQ(pointer, sink.buffer.data());
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(Window(context).outputCount, 16u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CommitModeTest,
                         ::testing::Values(kOutputCommit, kOutputCommitFinal, kOutputCommitAfterFlush));

// 17 bytes can't have been placed in a window of 16. The refusal comes before anything is counted,
// so outputCount stays 0.
TEST_F(ByteWriterTest, CommitLargerThanTheFreeSpaceIsRefused) {
    OpenWindow();
    uint8_t* pointer = nullptr;
    uint32_t count = 17;
    EXPECT_EQ(OutputControl(context, &pointer, 0, &count, kOutputCommit), kResultBadMode);
    EXPECT_EQ(Window(context).outputCount, 0u);
}

TEST_F(ByteWriterTest, PatchReachingTheCurrentOffsetStaysInTheWindow) {
    OpenWindow();
    Write(Pattern(10));
    const size_t calls = sink.calls.size();
    const uint8_t patch[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    // The patch covers offsets 8 and 9 and ends exactly at the current offset, 10, so it can be
    // made in the window and writing goes on from 10.
    ASSERT_EQ(WriteOutputAt(context, 8, patch, 2), kResultOk);
    EXPECT_EQ(CurrentOffset(context), 10u);
    // This one starts inside the written bytes and runs 3 past them, to 13; it too needs no sink
    // call.
    ASSERT_EQ(WriteOutputAt(context, 9, patch, 4), kResultOk);
    EXPECT_EQ(CurrentOffset(context), 13u);
    EXPECT_EQ(sink.calls.size(), calls);
    FlushAll();
    std::vector<uint8_t> expected = Pattern(10);
    expected[8] = 0xA1;
    // The second patch overwrites offset 9, so it is inserted there, which pushes the old byte 9
    // to index 13. Cutting to 13 bytes then drops that byte.
    expected.insert(expected.begin() + 9, patch, patch + 4);
    expected.resize(13);
    EXPECT_EQ(sink.stored, expected);
}

// The patch ends at 4, short of the current offset 10. Moving back inside the window would lose
// track of the bytes after it, so the 10 pending bytes are written before the sink is sent to
// offset 2.
TEST_F(ByteWriterTest, PatchEndingBeforeTheCurrentOffsetFlushesFirst) {
    OpenWindow();
    const std::vector<uint8_t> bytes = Pattern(10);
    Write(bytes);
    const uint8_t patch[2] = {0xB1, 0xB2};
    ASSERT_EQ(WriteOutputAt(context, 2, patch, 2), kResultOk);
    ASSERT_GE(sink.calls.size(), 3u);
    EXPECT_EQ(sink.calls[sink.calls.size() - 2].count, 10u);
    EXPECT_EQ(sink.calls.back().position, 2u);
    EXPECT_EQ(sink.calls.back().count, 0u);
    EXPECT_EQ(CurrentOffset(context), 4u);
    // A patch of this kind leaves the offset behind itself, here at 4. Without going back to 10,
    // the next write would overwrite bytes 4 to 6.
    ASSERT_EQ(RepositionOutput(context, 10), kResultOk);
    Write(Pattern(3, 9));
    FlushAll();
    std::vector<uint8_t> expected = bytes;
    expected[2] = 0xB1;
    expected[3] = 0xB2;
    const std::vector<uint8_t> tail = Pattern(3, 9);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(sink.stored, expected);
}

// After 40 bytes the window holds only offsets 32 to 39, so offset 5 has already gone to the sink
// and must be reached by repositioning it.
TEST_F(ByteWriterTest, PatchBeforeTheWindowLandsAtItsOffset) {
    const std::vector<uint8_t> bytes = Pattern(40);
    Write(bytes);
    const uint8_t length[2] = {0x12, 0x34};
    ASSERT_EQ(WriteOutputAt(context, 5, length, 2), kResultOk);
    EXPECT_EQ(CurrentOffset(context), 7u);
    ASSERT_EQ(RepositionOutput(context, 40), kResultOk);
    FlushAll();
    std::vector<uint8_t> expected = bytes;
    expected[5] = 0x12;
    expected[6] = 0x34;
    EXPECT_EQ(sink.stored, expected);
}

// A flush reaches the sink only if bytes are pending. Of the three flushes here just the middle
// one has any, hence the single write call.
TEST_F(ByteWriterTest, FlushWithNothingWrittenCallsNoSink) {
    OpenWindow();
    const size_t calls = sink.calls.size();
    FlushAll();
    EXPECT_EQ(sink.calls.size(), calls);
    Write(Pattern(3));
    FlushAll();
    FlushAll();
    EXPECT_EQ(sink.WriteCalls(), 1u);
}

TEST_F(ByteWriterTest, MoveByRepositionsRelativeToTheCurrentOffset) {
    Write(Pattern(20));
    uint8_t* pointer = nullptr;
    uint32_t count = 0;
    // The distance is unsigned, so -8 works by wrap-around: 20 + (2^32 - 8) gives 12. The sink is
    // told the absolute offset, not the distance.
    ASSERT_EQ(OutputControl(context, &pointer, static_cast<uint32_t>(-8), &count, kOutputMoveBy), kResultOk);
    EXPECT_EQ(CurrentOffset(context), 12u);
    EXPECT_EQ(sink.calls.back().position, 12u);
}

TEST_F(ByteWriterTest, WriteAtModeWritesTheGivenBytes) {
    OpenWindow();
    Write(Pattern(4));
    uint8_t bytes[3] = {7, 8, 9};
    uint8_t* pointer = bytes;
    uint32_t count = 3;
    // With kCurrentPosition the bytes are simply appended. They don't enter outputCount, which
    // stays at the 4 bytes from the plain write.
    ASSERT_EQ(OutputControl(context, &pointer, kCurrentPosition, &count, kOutputWriteAt), kResultOk);
    FlushAll();
    std::vector<uint8_t> expected = Pattern(4);
    expected.insert(expected.end(), bytes, bytes + 3);
    EXPECT_EQ(sink.stored, expected);
    EXPECT_EQ(Window(context).outputCount, 4u);
}

TEST_F(ByteWriterTest, FinishPassesTheSinkResult) {
    sink.finishResult = kResultWriteFailed;
    uint8_t* pointer = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(OutputControl(context, &pointer, 0, &count, kOutputFinish), kResultWriteFailed);
    // Finishing with no window open and nothing pending makes one sink call only, with neither a
    // flush nor a request for a window before it.
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].mode, kOutputFinish);
}

class BadOutputModeTest : public ByteWriterTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(BadOutputModeTest, ModeAboveSixIsRefused) {
    uint8_t* pointer = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(OutputControl(context, &pointer, 0, &count, GetParam()), kResultBadMode);
    EXPECT_TRUE(sink.calls.empty());
}

// -1 shows that a negative mode is refused too, not just those above six.
INSTANTIATE_TEST_SUITE_P(Modes, BadOutputModeTest, ::testing::Values(7, 8, 255, -1));

TEST_F(ByteWriterTest, SinkWithoutAWindowFailsTheWrite) {
    sink.answerNoWindow = true;
    const std::vector<uint8_t> bytes = Pattern(4);
    EXPECT_EQ(WriteOutput(context, bytes.data(), 4), kResultShortInput);
}

// A window without room can't take a single byte, so the write has to fail; asking for another one
// each time would never end.
TEST_F(ByteWriterTest, SinkWithZeroCapacityFailsTheWrite) {
    sink.windowSize = 0;
    const std::vector<uint8_t> bytes = Pattern(4);
    EXPECT_EQ(WriteOutput(context, bytes.data(), 4), kResultShortInput);
}

TEST_F(ByteWriterTest, SinkErrorIsPassedOn) {
    OpenWindow();
    // Fills the window without a flush, so the failure set next is met by the one-byte write,
    // which must flush first.
    Write(Pattern(16));
    sink.failWith = kResultWriteFailed;
    const std::vector<uint8_t> bytes = Pattern(1);
    EXPECT_EQ(WriteOutput(context, bytes.data(), 1), kResultWriteFailed);
}

// The sink callback is kept in the window state, unlike the reader's fillInput, which is in the
// frame state.
TEST_F(ByteWriterTest, MissingSinkIsReportedNotCalled) {
    Window(context).flushOutput = nullptr;
    const std::vector<uint8_t> bytes = Pattern(1);
    EXPECT_EQ(WriteOutput(context, bytes.data(), 1), kResultNotAttached);
}

// The file sink over a real kernel file.
class FileSinkTest : public test::KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        path = test::TempPath("output.bin");
        file = KernelFileOpen(path.c_str(), kKernelOpenCreate, kKernelPermitWrite);
        ASSERT_GE(file, 0);
        context = CreateCodecContext();
        ASSERT_NE(context, nullptr);
        ResetCodecDefaults(context, 0);
        context->fileHandle = file;
        // The test provides the sink's buffer itself and so also has to free it in TearDown. It
        // must be in place before the move by zero below asks for the first window.
        Window(context).outputBuffer = static_cast<uint8_t*>(KernelAlloc(kFileSinkBufferSize));
        ASSERT_NE(Window(context).outputBuffer, nullptr);
        Window(context).flushOutput = FileSink;
        ResetOutputWindow(context);
        uint8_t* pointer = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(OutputControl(context, &pointer, 0, &count, kOutputMoveBy), kResultOk);
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped early, for example because the file couldn't be
        // opened, and then there is no context yet. The buffer goes first because its pointer is
        // kept in the context.
        if (context != nullptr) {
            FreeBlock(Window(context).outputBuffer);
            DestroyCodecContext(context);
        }
        CloseFile();
        KernelLeakCheck::TearDown();
    }
    // Clearing the handle makes a second call harmless: Stored closes the file and TearDown calls
    // this again.
    void CloseFile() {
        if (file >= 0) {
            KernelFileClose(file);
            file = kKernelBadHandle;
        }
    }
    int32_t Flush() {
        uint8_t* pointer = nullptr;
        uint32_t count = 0;
        return OutputControl(context, &pointer, 0, &count, kOutputFlush);
    }
    // Closes the file before reading it back, so a test can't write any more after this call.
    std::vector<uint8_t> Stored() {
        CloseFile();
        return test::ReadFileBytes(path);
    }

    std::string path;
    KernelFile file = kKernelBadHandle;
    CodecContext* context = nullptr;
};

TEST_F(FileSinkTest, WritesBlocksAndPatchesIntoTheFile) {
    const std::vector<uint8_t> bytes = Pattern(100000);
    ASSERT_EQ(WriteOutput(context, bytes.data(), 70000), kResultOk);
    ASSERT_EQ(WriteOutput(context, bytes.data() + 70000, 30000), kResultOk);
    const uint8_t patch[2] = {0xFF, 0xD8};
    ASSERT_EQ(WriteOutputAt(context, 10, patch, 2), kResultOk);
    // Returns to the end after the patch, so that the stream position checked below is the full
    // 100000 and not 12.
    ASSERT_EQ(RepositionOutput(context, 100000), kResultOk);
    ASSERT_EQ(Flush(), kResultOk);
    EXPECT_EQ(Frame(context).streamPosition, 100000u);
    std::vector<uint8_t> expected = bytes;
    expected[10] = 0xFF;
    expected[11] = 0xD8;
    EXPECT_EQ(Stored(), expected);
}

// All 5000 bytes are in the file before the move back, so the result shows that finishing cuts off
// what lies after offset 3000.
TEST_F(FileSinkTest, FinishEndsTheFileAtTheCurrentPosition) {
    const std::vector<uint8_t> bytes = Pattern(5000);
    ASSERT_EQ(WriteOutput(context, bytes.data(), 5000), kResultOk);
    ASSERT_EQ(Flush(), kResultOk);
    ASSERT_EQ(RepositionOutput(context, 3000), kResultOk);
    uint8_t* pointer = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(OutputControl(context, &pointer, 0, &count, kOutputFinish), kResultOk);
    EXPECT_EQ(Stored(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 3000));
}

TEST_F(FileSinkTest, FailedWriteGivesWriteFailed) {
    const std::vector<uint8_t> bytes = Pattern(100);
    ASSERT_EQ(WriteOutput(context, bytes.data(), 100), kResultOk);
    // Set only after the write has succeeded: the 100 bytes are still in the buffer, and the flush
    // is the first to write to the file.
    KernelTestFailWrite(1);
    EXPECT_EQ(Flush(), kResultWriteFailed);
}

// The region of file offsets to scramble; a length of 0xFFFFFFFF means up to the end, however long
// the file gets.
struct ScrambleCase {
    uint32_t start;
    uint32_t length;
};

class ScrambledFileSinkTest : public FileSinkTest, public ::testing::WithParamInterface<ScrambleCase> {};

TEST_P(ScrambledFileSinkTest, BytesInTheRegionAreStoredScrambled) {
    Frame(context).scrambleStart = GetParam().start;
    Frame(context).scrambleLength = GetParam().length;
    const std::vector<uint8_t> bytes = Pattern(70000);
    ASSERT_EQ(WriteOutput(context, bytes.data(), 70000), kResultOk);
    ASSERT_EQ(Flush(), kResultOk);
    const std::vector<uint8_t> stored = Stored();
    ASSERT_EQ(stored.size(), bytes.size());
    // Worked out in 64 bits so that start + length can't wrap. A region at 32760 of length 20 ends
    // before 32780, and the open-ended one gets a limit that no offset reaches.
    const uint64_t end = GetParam().length == 0xFFFFFFFF ? UINT64_MAX
                                                         : static_cast<uint64_t>(GetParam().start) + GetParam().length;
    // Checks both sides of the region, since bytes outside must be stored as they are. For the
    // region at 80000 that is all 70000 bytes.
    for (uint32_t offset = 0; offset < stored.size(); ++offset) {
        const bool inside = offset >= GetParam().start && offset < end;
        const uint8_t expected = inside ? static_cast<uint8_t>(bytes[offset] ^ kScrambleMask) : bytes[offset];
        // ASSERT stops at the first wrong byte; EXPECT could report tens of thousands of them.
        ASSERT_EQ(stored[offset], expected) << "offset " << offset;
    }
}

// 32760 + 20 straddles the first block boundary.
INSTANTIATE_TEST_SUITE_P(Regions, ScrambledFileSinkTest,
                         ::testing::Values(ScrambleCase{32760, 20}, ScrambleCase{100, 0xFFFFFFFF},
                                           ScrambleCase{0, 65536 + 5}, ScrambleCase{80000, 10}));

}  // namespace
}  // namespace vorn
