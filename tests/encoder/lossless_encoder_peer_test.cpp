// Lossless saves read back by the JPEG reference software, which nobody on
// the team wrote, and by our own decoder.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoder/encode_pipeline_fixture.h"
#include "encoder/lossless_fixture.h"
#include "support/load_support.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

// Looks `jpeg` up through the shell: `command -v` exits with 0 only when it finds the name, so a
// machine without the program skips the tests that need it instead of failing them.
bool HaveReferenceDecoder() { return std::system("command -v jpeg >/dev/null 2>&1") == 0; }

// True only when the command exits with 0. The string goes to a shell unquoted, so the paths put
// into it must hold no spaces or shell characters.
bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Where a decode first differs from the source, or "" when it is exact.
std::string FirstDifference(const Picture& decoded, const SampleImage& source) {
    // The shape has to match first: the loop below indexes the decoded samples by the source's
    // count, and another channel count would shift each index.
    if (decoded.width != source.width || decoded.height != source.height || decoded.channels != source.Channels()) {
        return "shape " + std::to_string(decoded.width) + "x" + std::to_string(decoded.height) + "x" +
               std::to_string(decoded.channels);
    }
    // Catches a lost depth: equal numbers mean another brightness when the maximum is 4095 on one
    // side and 65535 on the other.
    if (decoded.maxValue != source.MaxValue()) {
        return "largest value " + std::to_string(decoded.maxValue);
    }
    // The index is flat, over rows, pixels and then components. In a colour image 41 wide a row
    // has 123 samples, so sample 130 is row 1, pixel 2, component 1.
    for (size_t i = 0; i < source.samples.size(); ++i) {
        if (decoded.samples[i] != source.samples[i]) {
            return "sample " + std::to_string(i) + ": " + std::to_string(decoded.samples[i]) + " instead of " +
                   std::to_string(source.samples[i]);
        }
    }
    return "";
}

struct GreyCase {
    int32_t bits;
    int32_t width;
    int32_t height;
    int32_t format;
};

// Both TEST_P bodies on this class run for each case of the Depths list, so a new case there also
// goes through our own decoder.
class LosslessReferenceTest : public KernelLeakCheck, public ::testing::WithParamInterface<GreyCase> {};

// Odd widths put the last 12-bit sample in a half-filled pair of bytes.
TEST_P(LosslessReferenceTest, GreySaveDecodesExactlyWithTheReferenceSoftware) {
    if (!HaveReferenceDecoder()) {
        GTEST_SKIP() << "the JPEG reference software is not installed";
    }
    const GreyCase& c = GetParam();
    // All four parameters go into the name, so that no case reads a file left by another. The
    // other test of this class adds "load" for the same reason.
    const std::string name = "lossless_" + std::to_string(c.bits) + "_" + std::to_string(c.width) + "x" +
                             std::to_string(c.height) + "_" + std::to_string(c.format);
    // The save copies the image, so the temporary may go, but its request points into the object
    // itself (bitmap, path, image). It must stay where it is until Run returns.
    LosslessSave save(MakeSampleImage(c.width, c.height, c.bits), c.format, TempPath(name + ".jpg"));
    ASSERT_EQ(save.Run(), kResultSuccess);
    const std::string decoded = TempPath(name + ".pgm");
    ASSERT_TRUE(RunQuietly("jpeg " + save.path + " " + decoded));
    Picture picture;
    ASSERT_TRUE(ReadPortableMap(decoded, &picture));
    // Comparing text with "" makes a failure print the first wrong sample and both values.
    EXPECT_EQ(FirstDifference(picture, save.image), "");
}

// 37 samples of 12 bits are 55.5 bytes and take 56; 129 take 194, padded to 196. In images one
// pixel wide, each sample after the first is predicted from the one above.
INSTANTIATE_TEST_SUITE_P(Depths, LosslessReferenceTest,
                         ::testing::Values(GreyCase{8, 37, 23, 10}, GreyCase{12, 37, 23, 10}, GreyCase{16, 37, 23, 10},
                                           GreyCase{8, 1, 1, 21}, GreyCase{12, 1, 5, 23}, GreyCase{16, 300, 3, 171},
                                           GreyCase{12, 129, 2, 172}, GreyCase{8, 2, 40, 173}));

// Grey is checked against our decoder too; colour, stored without a colour
// transform, with component 0 as red.
TEST_P(LosslessReferenceTest, SaveDecodesExactlyThroughFltLoad) {
    const GreyCase& c = GetParam();
    const std::string name = "lossless_load_" + std::to_string(c.bits) + "_" + std::to_string(c.width) + "x" +
                             std::to_string(c.height) + "_" + std::to_string(c.format);
    LosslessSave save(MakeSampleImage(c.width, c.height, c.bits), c.format, TempPath(name + ".jpg"));
    ASSERT_EQ(save.Run(), kResultSuccess);
    // Needs no outside program, so this half of the grey check has no skip.
    const FilterDecode decode = DecodeWithFilter(save.path);
    ASSERT_TRUE(decode.Succeeded()) << decode.result;
    EXPECT_TRUE(decode.AllRowsDelivered());
    EXPECT_EQ(FirstDifference(decode.picture, save.image), "");
}

class LosslessColourTest : public KernelLeakCheck, public ::testing::WithParamInterface<int32_t> {};

TEST_P(LosslessColourTest, ColourSaveDecodesExactlyThroughFltLoadAndTheReferenceSoftware) {
    const int32_t format = GetParam();
    const std::string name = "lossless_colour_" + std::to_string(format);
    // 24 bits means three channels: a row is 123 bytes padded to 124, and the filler byte must not
    // reach the stream.
    LosslessSave save(MakeSampleImage(41, 13, 24), format, TempPath(name + ".jpg"));
    ASSERT_EQ(save.Run(), kResultSuccess);
    const FilterDecode decode = DecodeWithFilter(save.path);
    ASSERT_TRUE(decode.Succeeded()) << decode.result;
    EXPECT_TRUE(decode.AllRowsDelivered());
    EXPECT_EQ(FirstDifference(decode.picture, save.image), "");
    // Comes after the checks with our own decoder, so those run on machines without the reference
    // software too.
    if (!HaveReferenceDecoder()) {
        GTEST_SKIP() << "the JPEG reference software is not installed";
    }
    // The stream's JFIF segment announces YCbCr, which the reference decoder
    // would convert; -c takes the components as they are stored.
    const std::string decoded = TempPath(name + ".ppm");
    ASSERT_TRUE(RunQuietly("jpeg -c " + save.path + " " + decoded));
    Picture picture;
    ASSERT_TRUE(ReadPortableMap(decoded, &picture));
    EXPECT_EQ(FirstDifference(picture, save.image), "");
}

// The same format values as in the grey cases, here all with one image.
INSTANTIATE_TEST_SUITE_P(Formats, LosslessColourTest, ::testing::Values(10, 21, 23, 171, 172, 173));

class LosslessPeerTest : public KernelLeakCheck {};

// Jumps between 0, 32768 and 65535 give differences of -32768 (size 16,
// no value bits) and of +-32767 (size 15, the largest with value bits).
TEST_F(LosslessPeerTest, HalfRangeJumpsDecodeExactlyWithTheReferenceSoftware) {
    if (!HaveReferenceDecoder()) {
        GTEST_SKIP() << "the JPEG reference software is not installed";
    }
    SampleImage image{7, 5, 16, {}};
    // From the left, 0 to 65535 is 65535, which wraps to -1 in 16 bits, and 65535 to 32768 is
    // -32767. +32767 arises only in the first column, where row 3 starts with 65535 below 32768.
    const uint16_t values[] = {0, 32768, 0, 65535, 32768, 32767, 65535};
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            // Each row starts two values further on. As the width equals the list length, a row
            // holds each entry once, and the row starts are 0, 0, 32768, 65535, 32768.
            image.samples.push_back(values[(x + 2 * y) % 7]);
        }
    }
    LosslessSave save(image, 10, TempPath("lossless_half_range.jpg"));
    ASSERT_EQ(save.Run(), kResultSuccess);
    const std::string decoded = TempPath("lossless_half_range.pgm");
    ASSERT_TRUE(RunQuietly("jpeg " + save.path + " " + decoded));
    Picture picture;
    ASSERT_TRUE(ReadPortableMap(decoded, &picture));
    EXPECT_EQ(FirstDifference(picture, save.image), "");
}

struct RestartPeerCase {
    // Has to agree with channels: 9 goes with one channel and 12 with three, since the rows are
    // built from channels alone.
    uint32_t layout;
    uint32_t channels;
    // Counted in pixels, not samples: a colour pixel with its three components counts once.
    uint32_t interval;
};

// Drives the encoder directly, because the restart interval is set in the codec context and the
// save request of the other tests does not carry one.
class LosslessRestartPeerTest : public EncodePipelineFixture, public ::testing::WithParamInterface<RestartPeerCase> {};

// Intervals of one row, two rows, and parts of rows: an interval that
// begins inside a row keeps predicting from the left and from above.
TEST_P(LosslessRestartPeerTest, StreamsWithRestartsDecodeExactlyWithTheReferenceSoftware) {
    if (!HaveReferenceDecoder()) {
        GTEST_SKIP() << "the JPEG reference software is not installed";
    }
    const RestartPeerCase& c = GetParam();
    const TestRows rows = MakeRows(23, 11, c.channels, 9);
    Load({c.layout, rows.width, rows.height, 0, kContainerJpeg, 8, kFlagLossless});
    // Set after Load has set up the context and before EncodeImage, which codes with it.
    Restarts(context).declaredRestartInterval = c.interval;
    OpenOutput(256);
    ASSERT_EQ(EncodeImage(rows, nullptr), kResultOk);
    const std::vector<uint8_t> bytes = Output();
    // A stream without restarts would decode exactly too and prove nothing here. For interval 253,
    // the whole 23x11 image, this relies on the marker written after the last pixel.
    EXPECT_FALSE(RestartMarkers(bytes).empty());
    const std::string name = "lossless_restart_" + std::to_string(c.channels) + "_" + std::to_string(c.interval);
    WriteFileBytes(TempPath(name + ".jpg"), bytes);
    const std::string decoded = TempPath(name + (c.channels == 3 ? ".ppm" : ".pgm"));
    // Only colour needs -c, to keep the reference decoder from converting components that are
    // stored untransformed.
    ASSERT_TRUE(
        RunQuietly(std::string(c.channels == 3 ? "jpeg -c " : "jpeg ") + TempPath(name + ".jpg") + " " + decoded));
    Picture picture;
    ASSERT_TRUE(ReadPortableMap(decoded, &picture));
    SampleImage expected{23, 11, c.channels == 3 ? 24 : 8, {}};
    for (uint32_t y = 0; y < rows.height; ++y) {
        for (uint32_t x = 0; x < rows.width; ++x) {
            for (uint32_t k = 0; k < c.channels; ++k) {
                // Host pixels store component 0 last.
                const uint32_t stored = c.channels == 3 ? 2 - k : 0;
                // Rows are stepped by stride, which may include padding. Component 0 of colour
                // pixel 2 in row 1 is at stride + 2 * 3 + 2, the third byte of that pixel.
                expected.samples.push_back(rows.pixels[y * rows.stride + x * c.channels + stored]);
            }
        }
    }
    EXPECT_EQ(FirstDifference(picture, expected), "");
}

// 23 and 46 end on row ends. With 5, the fifth interval starts at pixel 20 and runs on into the
// next row; with 1, a marker follows each pixel.
INSTANTIATE_TEST_SUITE_P(Intervals, LosslessRestartPeerTest,
                         ::testing::Values(RestartPeerCase{9, 1, 23}, RestartPeerCase{9, 1, 46},
                                           RestartPeerCase{9, 1, 5}, RestartPeerCase{9, 1, 1},
                                           RestartPeerCase{12, 3, 23}, RestartPeerCase{12, 3, 7},
                                           RestartPeerCase{12, 3, 253}));

}  // namespace
}  // namespace vorn::test
