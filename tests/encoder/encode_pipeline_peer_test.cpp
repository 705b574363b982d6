// Streams of the encode pipeline read by libjpeg-turbo: strips and restart
// intervals.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/encode_pipeline_fixture.h"
#include "support/load_support.h"

namespace vorn::test {
namespace {

// Colour rows are blue, green, red; pictures are red, green, blue.
Picture PictureOf(const TestRows& rows, uint32_t top, uint32_t height) {
    Picture picture;
    picture.width = static_cast<int32_t>(rows.width);
    picture.height = static_cast<int32_t>(height);
    picture.channels = static_cast<int32_t>(rows.channels);
    // Rows are counted from the top of the whole image, so `top` picks the strip. The picture is
    // packed while the source rows are padded: 70 colour pixels fill 210 bytes of a 212-byte
    // stride, and the last two are left out.
    for (uint32_t y = top; y < top + height; ++y) {
        for (uint32_t x = 0; x < rows.width; ++x) {
            for (uint32_t c = 0; c < rows.channels; ++c) {
                // Grey has its one sample at offset 0. Colour offsets run backwards, so c = 0
                // reads byte 2 (red) and c = 2 reads byte 0 (blue).
                const uint32_t stored = rows.channels == 1 ? 0 : 2 - c;
                picture.samples.push_back(
                    rows.pixels[static_cast<size_t>(y) * rows.stride + x * rows.channels + stored]);
            }
        }
    }
    return picture;
}

class EncodePipelinePeerTest : public EncodePipelineFixture {};

// Later strips carry no tables (a TIFF page keeps them once for all
// strips): they are read with the first strip's DQT and DHT in front.
std::vector<uint8_t> WithTablesOf(const std::vector<uint8_t>& first, const std::vector<uint8_t>& strip) {
    std::vector<uint8_t> whole = {0xFF, 0xD8};
    for (const Segment& segment : SplitSegments(first)) {
        if (segment.code == 0xDB || segment.code == 0xC4) {
            // SplitSegments drops the length word, and a JPEG length counts its own two bytes, so
            // 2 is added back: a payload of 65 bytes is written with length 67, as 0x00 0x43.
            const auto length = static_cast<uint32_t>(segment.payload.size() + 2);
            whole.insert(whole.end(),
                         {0xFF, segment.code, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
            whole.insert(whole.end(), segment.payload.begin(), segment.payload.end());
        }
    }
    // The strip's own SOI is skipped because `whole` already opens with one; the tables have to
    // stand between that SOI and the frame header.
    whole.insert(whole.end(), strip.begin() + 2, strip.end());
    return whole;
}

// Each strip is a stream of its own rows.
TEST_F(EncodePipelinePeerTest, EveryStripDecodesToItsRows) {
    const TestRows image = MakeRows(48, 40, 3, 5);
    Load({3, 48, 40, 10, kContainerJpeg});
    // This has to follow Load, which resets the context to its defaults. Sixteen rows are one row
    // of MCUs in this layout, so 40 rows give strips of 16, 16 and 8.
    Frame(context).stripHeight = 16;
    OpenOutput(256);
    ASSERT_EQ(EncodeImage(image, nullptr), kResultOk);
    const std::vector<uint8_t> bytes = Output();
    const EncoderPipeline& encoding = Encoding(context);
    ASSERT_EQ(encoding.stripCount, 3u);
    std::vector<uint8_t> firstStrip;
    for (uint32_t s = 0; s < 3; ++s) {
        const auto start = bytes.begin() + encoding.stripOffsets[s];
        const std::vector<uint8_t> strip(start, start + encoding.stripByteCounts[s]);
        if (s == 0) {
            firstStrip = strip;
        }
        const PeerDecode peer = DecodeWithLibjpeg(s == 0 ? strip : WithTablesOf(firstStrip, strip));
        ASSERT_TRUE(peer.ok) << s << ": " << peer.error;
        EXPECT_EQ(peer.warnings, 0) << s;
        const uint32_t rows = s < 2 ? 16 : 8;
        ASSERT_EQ(peer.picture.height, static_cast<int32_t>(rows));
        EXPECT_GE(Psnr(PictureOf(image, 16 * s, rows), peer.picture), 30.0) << s;
    }
}

// Restart markers change the bytes but not the picture.
TEST_F(EncodePipelinePeerTest, RestartIntervalsDecodeToTheSamePicture) {
    const TestRows image = MakeRows(70, 37, 3, 6);
    std::vector<Picture> decoded;
    // Interval 0 comes first and gives the picture without markers that the others are compared
    // with. The image has 5 x 5 MCUs of 16 x 8, so interval 7 leaves a short run of four at the
    // end.
    for (const uint32_t interval : {0u, 1u, 3u, 7u}) {
        ShutdownCodec(context);
        Load({1, 70, 37, 20, kContainerJpeg});
        Restarts(context).declaredRestartInterval = interval;
        // Output returns all the sink has stored, so the previous round's stream must go first.
        sink.stored.clear();
        OpenOutput(128);
        ASSERT_EQ(EncodeImage(image, nullptr), kResultOk);
        const PeerDecode peer = DecodeWithLibjpeg(Output());
        ASSERT_TRUE(peer.ok) << interval << ": " << peer.error;
        EXPECT_EQ(peer.warnings, 0) << interval;
        decoded.push_back(peer.picture);
    }
    // Equality is exact because a restart only resets the DC prediction and pads to a byte; the
    // quantised coefficients stay the same.
    for (size_t i = 1; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].samples, decoded[0].samples) << i;
    }
    EXPECT_GE(Psnr(PictureOf(image, 0, 37), decoded[0]), 28.0);
}

}  // namespace
}  // namespace vorn::test
