// The row-compression entry points: the request checks, the handle's life
// cycle and its misuse, batches of rows, and the output handed to the
// host's callback.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "encoder/buffer_fixture.h"
#include "support/test_support.h"
#include "vornflt/kernel.h"

namespace vorn::test {
namespace {

// Drives the start, rows and end calls of row compression through Compression, which owns the
// bitmap, the output buffer and the Received log that its request points at. Start obtains the
// handle, Rows and End pass it back, and Collect finds the log through the request's userValue.
// Some tests step through the calls to provoke particular result codes. Others push a whole
// picture with CompressAll, then compare the bytes with a saved stream, decode them, or check the
// kernel's memory counters.
constexpr uint32_t kSelectorVorn = 0;
constexpr uint32_t kSelectorJpeg444 = 1;
constexpr uint32_t kSelectorTiff444 = 2;
constexpr uint32_t kSelectorJpeg420 = 3;
constexpr uint32_t kSelectorJpeg422 = 5;

// What the host's callback received.
struct Received {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> chunks;
    // What Collect returns for a chunk that failOnChunk does not pick; 1 lets the coding go on.
    int32_t answer = 1;
    // Counts from 1, so 2 refuses the second chunk; 0 refuses none.
    int32_t failOnChunk = 0;
};

int32_t VORN_CALL Collect(HostBitmap*, const uint8_t* buffer, uint32_t count, uintptr_t user) {
    auto* received = reinterpret_cast<Received*>(user);
    received->chunks.push_back(count);
    received->bytes.insert(received->bytes.end(), buffer, buffer + count);
    // The chunk is recorded before this check, so a refused chunk still shows in chunks and bytes.
    // That lets a test count exactly how many arrived.
    if (received->failOnChunk != 0 && static_cast<int32_t>(received->chunks.size()) == received->failOnChunk) {
        return 0;
    }
    return received->answer;
}

HostBitmap Bitmap(int32_t width, int32_t height, int32_t bits) {
    HostBitmap bitmap{};
    bitmap.recordSize = kHostBitmapRecordSize;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerPixel = bits;
    bitmap.bytesPerLine = static_cast<int32_t>(LineBytes(width, bits));
    bitmap.orientation = 1;
    bitmap.order = 1;
    return bitmap;
}

// A request and the buffers it names.
struct Compression {
    HostBitmap bitmap;
    std::vector<uint8_t> output;
    Received received;
    CompressBufferRequest request{};

    // The request keeps raw pointers to this object's bitmap, output and received. A copy would
    // still point at the original's members, so the tests construct the object in place and pass
    // it by reference.
    Compression(const HostBitmap& host, uint32_t selector, int32_t quality, uint32_t rowsPerCall,
                uint32_t outputSize = 4096)
        : bitmap(host), output(outputSize) {
        request.bitmap = &bitmap;
        request.outputCallback = Collect;
        // Rows are packed without padding: 8 rows of 100 pixels at 24 bits give 8 * (24 / 8 * 100)
        // = 2400 bytes.
        request.rowBytesPerCall = rowsPerCall * static_cast<uint32_t>(bitmap.bitsPerPixel / 8 * bitmap.width);
        request.outputBufferSize = outputSize;
        request.outputBuffer = output.data();
        request.formatSelector = selector;
        request.quality = quality;
        request.userValue = reinterpret_cast<uintptr_t>(&received);
    }

    int32_t Start() { return fltStartCompressBuffer(&request); }
    // Builds a new record from the handle now in the request. End passes on the handle's value
    // without clearing it here, so a test can go on to call Rows with a handle that has ended.
    int32_t Rows(const uint8_t* rows) {
        CompressRowsRecord record{rows, request.handle};
        return fltCompressBuffer(&record);
    }
    int32_t End() {
        CompressHandleRecord record{request.handle};
        return fltEndCompressBuffer(&record);
    }
    // The division drops spare bytes: 2600 bytes at 300 per row still count as 8 rows.
    uint32_t RowsPerCall() const {
        return request.rowBytesPerCall / static_cast<uint32_t>(bitmap.bitsPerPixel / 8 * bitmap.width);
    }

    // Hands over packed rows batch by batch (the last batch padded), then ends.
    int32_t CompressAll(const Pixels& pixels) {
        // A refused start leaves no session behind, so End is not called.
        if (const int32_t started = Start(); started != kResultSuccess) {
            return started;
        }
        const size_t batchBytes = request.rowBytesPerCall;
        for (int32_t top = 0; top < pixels.height; top += static_cast<int32_t>(RowsPerCall())) {
            std::vector<uint8_t> batch(batchBytes, 0);
            // For 90 rows in batches of 32, the last batch starts at row 64 and copies 26 rows;
            // the remaining 6 stay zero.
            const size_t available =
                std::min(batchBytes, pixels.samples.size() - static_cast<size_t>(top) * pixels.RowBytes());
            std::copy_n(pixels.Row(top), available, batch.begin());
            if (const int32_t result = Rows(batch.data()); result != kResultSuccess) {
                // Ends the session so that its memory is released. The result of End is dropped so
                // that the caller sees the failure that came first.
                End();
                return result;
            }
        }
        // The end call can still flush output, so its result matters as much as those of the
        // batches.
        return End();
    }
};

class RowCompressionTest : public KernelLeakCheck {};

TEST_F(RowCompressionTest, RequestsMissingWhatTheyNeedAreRefused) {
    EXPECT_EQ(fltStartCompressBuffer(nullptr), kResultMissingArgument);
    struct Case {
        const char* what;
        // Changes one field of a request that is otherwise valid, so the result can be put down to
        // that field alone.
        void (*spoil)(Compression&);
        int32_t expected;
    };
    const Case cases[] = {
        {"no bitmap", [](Compression& c) { c.request.bitmap = nullptr; }, kResultMissingArgument},
        {"no callback", [](Compression& c) { c.request.outputCallback = nullptr; }, kResultMissingArgument},
        {"no output", [](Compression& c) { c.request.outputBuffer = nullptr; }, kResultMissingArgument},
        {"no row bytes", [](Compression& c) { c.request.rowBytesPerCall = 0; }, kResultTooSmallOrBadBatch},
        {"no output size", [](Compression& c) { c.request.outputBufferSize = 0; }, kResultTooSmallOrBadBatch},
        {"12 bits", [](Compression& c) { c.bitmap.bitsPerPixel = 12; }, kResultMissingArgument},
        {"other colour order", [](Compression& c) { c.bitmap.order = 5; }, kResultTooSmallOrBadBatch},
        {"bottom-up", [](Compression& c) { c.bitmap.orientation = 4; }, kResultTooSmallOrBadBatch},
        {"selector 7", [](Compression& c) { c.request.formatSelector = 7; }, kResultMissingArgument},
        {"no width", [](Compression& c) { c.bitmap.width = 0; }, kResultBadSize},
        {"quality 1", [](Compression& c) { c.request.quality = 1; }, kResultBadQuality},
    };
    for (const Case& c : cases) {
        Compression compression(Bitmap(100, 40, 24), kSelectorJpeg444, 25, 8);
        c.spoil(compression);
        EXPECT_EQ(compression.Start(), c.expected) << c.what;
        // The handle starts at zero and must still be zero after a refusal, which tells the caller
        // that there is nothing to end.
        const uintptr_t handle = compression.request.handle;
        EXPECT_EQ(handle, 0u) << c.what;
    }
}

// Batches are whole MCU rows: 8 rows, 16 when the stream codes every second
// row, 16 for 4:2:0 sampling.
TEST_F(RowCompressionTest, BatchesMustBeWholeMcuRows) {
    struct Case {
        uint32_t selector;
        int32_t quality;
        uint32_t rowBytes;
        int32_t expected;
    };
    // A row is 100 * 3 = 300 bytes. So 2400 bytes are 8 rows and 4800 are 16, while 2000 hold only
    // 6 whole rows and 299 not even one. The 2400 that suit 4:4:4 at quality 25 are refused where
    // 16 rows are needed.
    const Case cases[] = {
        {kSelectorJpeg444, 25, 2400, kResultSuccess},
        {kSelectorJpeg444, 25, 2000, kResultTooSmallOrBadBatch},
        {kSelectorJpeg444, 25, 2600, kResultSuccess},  // 8 rows and some bytes to spare
        {kSelectorJpeg444, 25, 299, kResultTooSmallOrBadBatch},
        {kSelectorJpeg420, 25, 2400, kResultTooSmallOrBadBatch},
        {kSelectorJpeg420, 25, 4800, kResultSuccess},
        {kSelectorVorn, 150, 2400, kResultTooSmallOrBadBatch},
        {kSelectorVorn, 150, 4800, kResultSuccess},
    };
    for (const Case& c : cases) {
        Compression compression(Bitmap(100, 64, 24), c.selector, c.quality, 8);
        // Replaces the size worked out by the constructor, so the 8 rows passed above have no
        // effect here.
        compression.request.rowBytesPerCall = c.rowBytes;
        EXPECT_EQ(compression.Start(), c.expected) << c.selector << " " << c.rowBytes;
        if (c.expected == kResultSuccess) {
            // No rows were handed over, so End reports them missing, but it still has to be called
            // to close the session.
            EXPECT_EQ(compression.End(), kResultRowsMissing);
        }
    }
}

TEST_F(RowCompressionTest, HandlesAreCheckedAtEveryCall) {
    Compression compression(Bitmap(32, 16, 24), kSelectorJpeg444, 25, 8);
    // Eight rows of 32 pixels, half of the 16-row picture, so handing over the same buffer twice
    // completes it.
    const std::vector<uint8_t> rows(32 * 3 * 8, 99);
    CompressRowsRecord noHandle{rows.data(), 0};
    CompressHandleRecord noEnd{0};
    EXPECT_EQ(fltCompressBuffer(nullptr), kResultMissingArgument);
    EXPECT_EQ(fltEndCompressBuffer(nullptr), kResultMissingArgument);
    EXPECT_EQ(fltCompressBuffer(&noHandle), kResultMissingArgument);
    EXPECT_EQ(fltEndCompressBuffer(&noEnd), kResultMissingArgument);
    // A nonzero value that no start call returned must be refused with the same code as a zero
    // handle.
    CompressRowsRecord madeUp{rows.data(), 0x12345678};
    EXPECT_EQ(fltCompressBuffer(&madeUp), kResultMissingArgument);

    ASSERT_EQ(compression.Start(), kResultSuccess);
    // The failed call must not count as a batch: the two full batches after it are still accepted,
    // and End succeeds.
    EXPECT_EQ(compression.Rows(nullptr), kResultNoMemory) << "no rows";
    EXPECT_EQ(compression.Rows(rows.data()), kResultSuccess);
    EXPECT_EQ(compression.Rows(rows.data()), kResultSuccess);
    // Two batches of 8 have covered the 16 rows. The extra one is refused without spoiling the
    // session, which still ends with success.
    EXPECT_EQ(compression.Rows(rows.data()), kResultTooSmallOrBadBatch) << "rows after the last";
    EXPECT_EQ(compression.End(), kResultSuccess);
    EXPECT_EQ(compression.Rows(rows.data()), kResultMissingArgument) << "a handle that has ended";
    EXPECT_EQ(compression.End(), kResultMissingArgument) << "ended twice";

    // A second session gets a handle of its own; the first one's stays dead.
    const uintptr_t first = compression.request.handle;
    Compression again(Bitmap(32, 16, 24), kSelectorJpeg444, 25, 8);
    ASSERT_EQ(again.Start(), kResultSuccess);
    const uintptr_t second = again.request.handle;
    // The old handle must not come back to life through reuse, or the stale call below would feed
    // rows into the new session.
    EXPECT_NE(second, first);
    CompressRowsRecord stale{rows.data(), first};
    EXPECT_EQ(fltCompressBuffer(&stale), kResultMissingArgument);
    EXPECT_EQ(again.Rows(rows.data()), kResultSuccess);
    EXPECT_EQ(again.End(), kResultRowsMissing) << "ended after half the rows";
    EXPECT_EQ(again.Rows(rows.data()), kResultMissingArgument) << "released all the same";
}

// The callback gets the output buffer each time it fills, then the rest;
// together they are the stream fltSaveBuffer writes for the same rows.
TEST_F(RowCompressionTest, OutputArrivesInBufferSizedChunks) {
    const Pixels pixels = WavePixels(100, 90, 3);
    struct Case {
        uint32_t selector;
        int32_t saveFormat;
        uint32_t rowsPerCall;
    };
    // Each selector is paired with the save format that must give the same bytes. The 90 rows
    // divide evenly by none of the batch sizes, so padding rows take part and must not change the
    // stream: with batches of 24, the last holds 18 real rows.
    const Case cases[] = {
        {kSelectorJpeg444, 10, 8}, {kSelectorJpeg420, 21, 32}, {kSelectorJpeg422, 23, 24}, {kSelectorVorn, 5, 16}};
    for (const Case& c : cases) {
        // The buffer is only 1024 bytes, so that the stream needs more than one chunk, as the
        // check on the chunk count demands.
        Compression compression(Bitmap(100, 90, 24), c.selector, 25, c.rowsPerCall, 1024);
        ASSERT_EQ(compression.CompressAll(pixels), kResultSuccess) << c.selector;
        const std::vector<uint32_t>& chunks = compression.received.chunks;
        ASSERT_GE(chunks.size(), 2u) << c.selector;
        // The last chunk is left out, since it holds whatever remained and may be shorter.
        for (size_t i = 0; i + 1 < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i], 1024u) << c.selector << " chunk " << i;
        }
        EXPECT_GT(chunks.back(), 0u);
        EXPECT_LE(chunks.back(), 1024u);
        // The negative height marks the rows as top-down, the order in which CompressAll hands
        // them over.
        const SavedStream saved = SaveRows(BufferRows(pixels, 24, false), InfoHeader(100, -90, 24), c.saveFormat, 25);
        EXPECT_EQ(compression.received.bytes, saved.bytes) << c.selector;
    }
}

TEST_F(RowCompressionTest, StreamsDecodeToTheirRows) {
    struct Case {
        uint32_t selector;
        int32_t quality;
        int32_t passes;
        int32_t bits;
        double minimumPsnr;
    };
    // The case with quality 0 asks for 1000 dB, which means an exact match. A single sample off by
    // one among the 77 * 45 * 3 = 10395 would already bring the figure down to about 88 dB.
    const Case cases[] = {
        {kSelectorJpeg444, 6, 0, 24, 40.0}, {kSelectorJpeg444, 6, 3, 24, 40.0},   {kSelectorJpeg420, 6, 5, 24, 38.0},
        {kSelectorJpeg444, 6, 0, 8, 40.0},  {kSelectorJpeg444, 0, 0, 24, 1000.0}, {kSelectorVorn, 6, 0, 24, 40.0},
        {kSelectorVorn, 6, 2, 24, 40.0},    {kSelectorJpeg444, 6, 0, 32, 40.0},
    };
    for (const Case& c : cases) {
        const Pixels pixels = WavePixels(77, 45, c.bits == 8 ? 1 : 3);
        Pixels packed = pixels;
        // Four channels make RowBytes fit the 32-bit rows. The decoded result is still compared
        // with the three-channel source, so the extra byte must not affect the colours.
        if (c.bits == 32) {
            packed.channels = 4;
            packed.samples = BufferRows(pixels, 32, false, 0xEE);
        }
        // Sixteen rows are a whole number of MCU rows for all these cases. The 45 rows take three
        // batches, the last with 13 real rows.
        Compression compression(Bitmap(77, 45, c.bits), c.selector, c.quality, 16, 1000);
        compression.request.passes = c.passes;
        ASSERT_EQ(compression.CompressAll(packed), kResultSuccess) << c.selector << " " << c.passes;
        const int32_t loadBits = c.bits == 8 ? 8 : 24;
        const LoadedPixels loaded = LoadRows(compression.received.bytes, 0, 77, 45, loadBits);
        ASSERT_EQ(loaded.result, kResultSuccess) << c.selector << " " << c.passes;
        EXPECT_GE(PsnrOf(PixelsOfRows(loaded.rows.data(), 77, 45, loadBits, false), pixels), c.minimumPsnr)
            << c.selector << " passes " << c.passes << " bits " << c.bits;
    }
}

TEST_F(RowCompressionTest, CallbackRefusalEndsTheCallThatFlushed) {
    const Pixels pixels = WavePixels(100, 64, 3);
    Compression compression(Bitmap(100, 64, 24), kSelectorJpeg444, 6, 8, 512);
    compression.received.failOnChunk = 2;
    // The callback's own 0 comes back as the result of the call that was flushing.
    EXPECT_EQ(compression.CompressAll(pixels), 0);
    // No chunk may follow the refused one, not even from the End that CompressAll calls after a
    // failed batch.
    EXPECT_EQ(compression.received.chunks.size(), 2u);
}

// A TIFF page comes as a stream whose directory is patched after its strips:
// the patched bytes arrive as chunks of their own.
TEST_F(RowCompressionTest, TiffPagesStartWithTheirHeader) {
    const Pixels pixels = WavePixels(64, 40, 3);
    for (const uint32_t flags : {0u, 0x40000u}) {
        // A large buffer, so that the first two header bytes are not split from each other by a
        // flush.
        Compression compression(Bitmap(64, 40, 24), kSelectorTiff444, 25, 8, 65536);
        compression.request.flags = flags;
        ASSERT_EQ(compression.CompressAll(pixels), kResultSuccess);
        ASSERT_GE(compression.received.bytes.size(), 8u);
        // A TIFF file opens with its byte order mark twice: II for little-endian, MM for
        // big-endian. The flag selects the second.
        const uint8_t order = flags != 0 ? 'M' : 'I';
        // Collect appends patched bytes at the end instead of putting them in place, so the
        // collected bytes are not a finished file. The check therefore keeps to the opening bytes.
        EXPECT_EQ(compression.received.bytes[0], order);
        EXPECT_EQ(compression.received.bytes[1], order);
    }
}

// The filter keeps a batch of rows and its coding buffers, never the image.
TEST_F(RowCompressionTest, MemoryDoesNotGrowWithTheHeight) {
    uint64_t peaks[2] = {};
    const int32_t heights[2] = {64, 4096};
    for (int i = 0; i < 2; ++i) {
        // Only 16 rows are made, and they are sent again for every batch: 4 times for height 64
        // and 256 times for height 4096.
        const Pixels pixels = WavePixels(256, 16, 3);
        Compression compression(Bitmap(256, heights[i], 24), kSelectorJpeg420, 25, 16);
        // Resets the counters after the test's own buffers exist and just before Start, so the
        // peak read below belongs to this session.
        KernelTestReset();
        ASSERT_EQ(compression.Start(), kResultSuccess);
        for (int32_t top = 0; top < heights[i]; top += 16) {
            ASSERT_EQ(compression.Rows(pixels.samples.data()), kResultSuccess);
        }
        ASSERT_EQ(compression.End(), kResultSuccess);
        peaks[i] = KernelTestPeakBytes(kKernelPoolFirst);
    }
    // The peaks must be equal, not merely close: even a small table sized by the height would make
    // them differ.
    EXPECT_EQ(peaks[0], peaks[1]);
}

TEST_F(RowCompressionTest, AllocationFailuresAreReportedAndLeakNothing) {
    const Pixels pixels = WavePixels(48, 40, 3);
    // Taken once before the loops, so a block leaked by any run shows up as a difference from this
    // count.
    const uint32_t liveBefore = KernelTestLiveBlocks(kKernelPoolFirst);
    // Zero passes and three passes take the sequential and the progressive route, whose
    // allocations may differ.
    for (const int32_t passes : {0, 3}) {
        bool succeeded = false;
        // Fails the first allocation, then the second, and so on, until n is beyond the last one
        // and the run succeeds. The limit of 200 keeps the loop finite, and the check after it
        // catches a run that never succeeded.
        for (uint32_t n = 1; n < 200 && !succeeded; ++n) {
            Compression compression(Bitmap(48, 40, 24), kSelectorJpeg444, 25, 8);
            compression.request.passes = passes;
            KernelTestReset();
            KernelTestFailAllocation(n);
            const int32_t result = compression.CompressAll(pixels);
            // Resets again so that a failure still waiting for its allocation does not reach later
            // code.
            KernelTestReset();
            succeeded = result == kResultSuccess;
            if (!succeeded) {
                EXPECT_EQ(result, kResultNoMemory) << "allocation " << n;
            }
            // This covers a failing Start too. CompressAll does not call End in that case, so
            // Start must free what it had already allocated.
            EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), liveBefore) << "allocation " << n;
        }
        EXPECT_TRUE(succeeded);
    }
}

}  // namespace
}  // namespace vorn::test
