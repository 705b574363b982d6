// YCCK conversion against libjpeg-turbo's own YCC arithmetic on a real file.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "colour_fixture.h"

namespace vorn::test {
namespace {

struct DecodedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

// The file's four components as libjpeg-turbo hands them in the given space.
DecodedImage DecodeFourComponents(const std::string& path, J_COLOR_SPACE space) {
    DecodedImage image;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return image;
    }
    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errors{};
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    jpeg_stdio_src(&decoder, file);
    jpeg_read_header(&decoder, TRUE);
    decoder.out_color_space = space;
    jpeg_start_decompress(&decoder);
    image.width = decoder.output_width;
    image.height = decoder.output_height;
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW row = image.pixels.data() + static_cast<size_t>(decoder.output_scanline) * image.width * 4;
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    std::fclose(file);
    return image;
}

using YcckPeerTest = ColourContextTest;

// libjpeg-turbo turns the stream's YCC into the stored, inverted CMY and
// leaves black as stored; the plain ink model on those values is what our
// library must give for the bytes the decoder packs (all four inverted).
TEST_F(YcckPeerTest, AdobeYcckFileMatchesLibjpegTurboInks) {
    if (!CorpusAvailable()) {
        GTEST_SKIP() << "no corpus";
    }
    const std::string path = CorpusDir() + "/pillow/pil_sample_cmyk.jpg";
    const DecodedImage ycck = DecodeFourComponents(path, JCS_YCCK);
    const DecodedImage cmyk = DecodeFourComponents(path, JCS_CMYK);
    ASSERT_GT(ycck.width, 0u);
    ASSERT_EQ(ycck.pixels.size(), cmyk.pixels.size());

    Frame(context_).flags = kFlagAdobe;
    Markers(context_).adobeTransform = 2;
    ASSERT_EQ(OpenCmykConversion(context_), kResultOk);
    std::vector<uint8_t> packed(ycck.pixels.size());
    std::transform(ycck.pixels.begin(), ycck.pixels.end(), packed.begin(),
                   [](uint8_t value) { return static_cast<uint8_t>(255 - value); });
    const std::vector<uint8_t> bgr = Convert(packed, 4);

    int worst = 0;
    const size_t pixels = cmyk.pixels.size() / 4;
    for (size_t pixel = 0; pixel < pixels; ++pixel) {
        const uint8_t* stored = &cmyk.pixels[pixel * 4];
        for (int channel = 0; channel < 3; ++channel) {
            const int expected = (stored[2 - channel] * stored[3] + 127) / 255;
            worst = std::max(worst, std::abs(bgr[pixel * 3 + channel] - expected));
        }
    }
    EXPECT_LE(worst, 1);
}

}  // namespace
}  // namespace vorn::test
