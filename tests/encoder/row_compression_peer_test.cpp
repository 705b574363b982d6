// Streams coded row batch by row batch, decoded by libjpeg-turbo.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encoder/buffer_peer_fixture.h"

namespace vorn::test {
namespace {

// Codes wave pictures through the start, rows and end calls and checks that libjpeg-turbo decodes
// the collected bytes without warnings and at 40 dB or better. CompressPixels fills the request,
// feeds the picture in batches and returns what the callback Keep appended to gReceived. Because
// that vector is shared between runs, it is cleared before a new session starts.
std::vector<uint8_t> gReceived;

int32_t VORN_CALL Keep(HostBitmap*, const uint8_t* buffer, uint32_t count, uintptr_t) {
    gReceived.insert(gReceived.end(), buffer, buffer + count);
    return 1;
}

// Packed rows of the picture, batch by batch (the last one padded).
std::vector<uint8_t> CompressPixels(const Pixels& pixels, uint32_t selector, int32_t passes, uint32_t rowsPerCall) {
    gReceived.clear();
    HostBitmap bitmap{};
    bitmap.width = pixels.width;
    bitmap.height = pixels.height;
    bitmap.bitsPerPixel = pixels.channels * 8;
    bitmap.orientation = 1;
    bitmap.order = 1;
    std::vector<uint8_t> output(3000);
    CompressBufferRequest request{};
    request.bitmap = &bitmap;
    request.outputCallback = Keep;
    request.rowBytesPerCall = rowsPerCall * static_cast<uint32_t>(pixels.RowBytes());
    request.outputBufferSize = static_cast<uint32_t>(output.size());
    request.outputBuffer = output.data();
    request.formatSelector = selector;
    request.quality = 6;
    request.passes = passes;
    EXPECT_EQ(fltStartCompressBuffer(&request), kResultSuccess);
    for (int32_t top = 0; top < pixels.height; top += static_cast<int32_t>(rowsPerCall)) {
        std::vector<uint8_t> batch(request.rowBytesPerCall, 0);
        // With 41 rows in batches of 16, the last batch starts at row 32 and has 9 rows left to
        // copy. The other 7 stay zero, since the call expects a full batch.
        const size_t left = pixels.samples.size() - static_cast<size_t>(top) * pixels.RowBytes();
        std::copy_n(pixels.Row(top), std::min(left, batch.size()), batch.begin());
        CompressRowsRecord rows{batch.data(), request.handle};
        EXPECT_EQ(fltCompressBuffer(&rows), kResultSuccess);
    }
    CompressHandleRecord end{request.handle};
    EXPECT_EQ(fltEndCompressBuffer(&end), kResultSuccess);
    return gReceived;
}

TEST(RowCompressionPeerTest, LibjpegDecodesBatchedStreamsCloseToTheSource) {
    struct Case {
        const char* name;
        uint32_t selector;
        int32_t passes;
        int32_t channels;
        uint32_t rowsPerCall;
    };
    const Case cases[] = {
        {"4:4:4", 1, 0, 3, 8},
        {"4:2:0", 3, 0, 3, 16},
        {"4:2:2", 5, 0, 3, 24},
        {"grey", 1, 0, 1, 8},
        {"progressive 4:4:4", 1, 4, 3, 8},
        {"progressive 4:2:0", 3, 6, 3, 32},
        {"progressive grey", 5, 3, 1, 16},
    };
    // 57x41 and 9x9 are multiples of neither 8 nor 16, so they exercise partial blocks at the
    // right and bottom edges as well as the padded last batch.
    const int32_t sizes[][2] = {{320, 240}, {57, 41}, {9, 9}};
    for (const Case& c : cases) {
        for (const auto& size : sizes) {
            const std::string what =
                std::string(c.name) + " " + std::to_string(size[0]) + "x" + std::to_string(size[1]);
            const Pixels pixels = WavePixels(size[0], size[1], c.channels);
            const std::vector<uint8_t> stream = CompressPixels(pixels, c.selector, c.passes, c.rowsPerCall);
            const PeerDecode peer = DecodeWithLibjpeg(stream);
            // An assertion rather than an expectation, because without a decoded picture the
            // checks below have nothing to compare.
            ASSERT_TRUE(peer.ok) << what << ": " << peer.error;
            // Passes of 0 must give a sequential stream, and any other count in the table a
            // progressive one.
            EXPECT_EQ(peer.progressive, c.passes != 0) << what;
            EXPECT_EQ(peer.warnings, 0) << what;
            EXPECT_GE(Psnr(peer.picture, PictureOf(pixels)), 40.0) << what;
        }
    }
}

}  // namespace
}  // namespace vorn::test
