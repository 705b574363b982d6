// fltLoadBuffer against peers: libjpeg-turbo's decode of the streams it
// writes, and FFmpeg's motion-JPEG AVI files decoded frame by frame, against
// FFmpeg's own decode and libjpeg-turbo's decode of each frame's data.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "encoder/buffer_peer_fixture.h"
#include "support/load_agreement.h"

namespace vorn::test {
namespace {

// Our decode of a JPEG held in memory, as the peers' picture.
Picture LoadedPicture(const std::vector<uint8_t>& jpeg, int32_t width, int32_t height, int32_t channels,
                      int32_t* result) {
    // The positive height asks for top-down rows, and the false given to PixelsOfRows below must
    // match it.
    const LoadedPixels loaded = LoadRows(jpeg, 0, width, height, channels * 8);
    *result = loaded.result;
    // The picture is built even when the load failed, so a caller has to check *result before
    // using it.
    return PictureOf(PixelsOfRows(loaded.rows.data(), width, height, channels * 8, false));
}

struct PeerStream {
    const char* name;
    EncodeSettings settings;
};

TEST(LoadBufferPeerTest, LibjpegStreamsDecodeAsLibjpegDecodesThem) {
    const PeerStream streams[] = {
        {"4:4:4", {90, 1, 1}},
        {"4:2:2", {90, 2, 1}},
        {"4:2:0", {75, 2, 2}},
        {"grey", {90, 1, 1, true}},
        {"restarts", {85, 2, 2, false, false, 3}},
        {"progressive", {85, 2, 2, false, false, 0, true, true}},
    };
    // Most of these leave partial MCUs at the right or bottom edge. At 4:2:0 an MCU is 16x16, so
    // 97x61 ends with one column in its last MCU and 13 rows in its last row of MCUs.
    const int32_t sizes[][2] = {{320, 240}, {97, 61}, {8, 8}, {1, 17}, {333, 9}};
    for (const PeerStream& stream : streams) {
        for (const auto& size : sizes) {
            // A grey stream is loaded at 8 bits and a colour one at 24, since the loader refuses
            // 24 bits for grey and 8 bits for colour.
            const int32_t channels = stream.settings.grey ? 1 : 3;
            const Picture source = PictureOf(WavePixels(size[0], size[1], channels));
            const std::vector<uint8_t> jpeg = EncodeWithLibjpeg(source, stream.settings);
            ASSERT_FALSE(jpeg.empty()) << stream.name;
            const PeerDecode peer = DecodeWithLibjpeg(jpeg);
            ASSERT_TRUE(peer.ok) << peer.error;
            int32_t result = 0;
            const Picture ours = LoadedPicture(jpeg, size[0], size[1], channels, &result);
            ASSERT_EQ(result, kResultSuccess) << stream.name;
            // Decode is compared with decode, not with the source picture, so what the encoder
            // lost does not count against the loader.
            EXPECT_GE(Psnr(ours, peer.picture), kMinimumPsnr) << stream.name << " " << size[0] << "x" << size[1];
        }
    }
}

// The AVI files FFmpeg makes, and every frame of them three ways.
struct AviCase {
    const char* pixelFormat;
    int32_t width;
    int32_t height;
};

class MotionJpegPeerTest : public ::testing::TestWithParam<AviCase> {};

TEST_P(MotionJpegPeerTest, EveryFrameDecodesAsFfmpegAndLibjpegDecodeIt) {
    if (!HaveFfmpeg()) {
        GTEST_SKIP() << "FFmpeg is not installed";
    }
    const AviCase& c = GetParam();
    // The name holds only the pixel format and the width, so two cases must differ in one of them
    // or they would share a directory and mix their frames.
    const std::string directory = TempPath(std::string(c.pixelFormat) + "_" + std::to_string(c.width));
    std::filesystem::create_directories(directory);
    const std::string avi = directory + "/a.avi";
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    ASSERT_TRUE(RunQuietly("ffmpeg -y -f lavfi -i testsrc2=size=" + size + ":rate=10 -frames:v 6 -c:v mjpeg -pix_fmt " +
                           c.pixelFormat + " " + avi));
    // Copying the stream keeps each frame's coded bytes as they are in the AVI file, so the loader
    // and libjpeg-turbo both get the data that FFmpeg decodes in the next command.
    ASSERT_TRUE(RunQuietly("ffmpeg -y -i " + avi + " -c:v copy -f image2 " + directory + "/f%06d.jpg"));
    ASSERT_TRUE(RunQuietly("ffmpeg -y -i " + avi + " -pix_fmt rgb24 -f image2 " + directory + "/d%06d.ppm"));
    const std::vector<std::string> frames = NumberedFiles(directory, "f", "jpg");
    const std::vector<std::string> decoded = NumberedFiles(directory, "d", "ppm");
    ASSERT_EQ(frames.size(), 6u);
    // Frames and decodes are paired by index below, so a missing file in either list has to stop
    // the test here.
    ASSERT_EQ(decoded.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::vector<uint8_t> jpeg = ReadFileBytes(frames[i]);
        int32_t result = 0;
        const Picture ours = LoadedPicture(jpeg, c.width, c.height, 3, &result);
        ASSERT_EQ(result, kResultSuccess) << frames[i];
        const PeerDecode peer = DecodeWithLibjpeg(jpeg);
        ASSERT_TRUE(peer.ok) << peer.error;
        EXPECT_GE(Psnr(ours, peer.picture), kMinimumPsnr) << frames[i];
        Picture ffmpeg;
        ASSERT_TRUE(ReadPortableMap(decoded[i], &ffmpeg)) << decoded[i];
        // FFmpeg does its own chroma upsampling and colour conversion, so this comparison has a
        // limit of its own instead of kMinimumPsnr.
        EXPECT_GE(Psnr(ours, ffmpeg), 35.0) << decoded[i];
    }
}

// 98x62 is the size that does not fill its MCUs: at 4:2:0 it leaves 2 columns and 14 rows in the
// last ones.
INSTANTIATE_TEST_SUITE_P(Sizes, MotionJpegPeerTest,
                         ::testing::Values(AviCase{"yuvj422p", 320, 240}, AviCase{"yuvj420p", 320, 240},
                                           AviCase{"yuvj422p", 176, 144}, AviCase{"yuvj420p", 98, 62},
                                           AviCase{"yuvj444p", 64, 48}));

}  // namespace
}  // namespace vorn::test
