// The 4:2:0 table kernel against libjpeg-turbo's colour conversion of the
// same component samples: libjpeg-turbo decodes one stream twice, once to its
// raw component planes (which become our kernel's samples) and once to BGR
// pixels with replicating upsampling.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "frame/context.h"
#include "kernels/colour_decode.h"
#include "support/test_support.h"

namespace vorn {
namespace {

// A multiple of 16, so the image is exactly three by three MCUs of 4:2:0. The raw planes then need
// no padding, and the kernel loop has no partial MCU to handle.
constexpr int kSide = 48;

std::vector<uint8_t> CompressTestImage() {
    std::vector<uint8_t> rgb(kSide * kSide * 3);
    // A fixed seed gives the same image on every run. Unsigned arithmetic wraps by definition, and
    // the value is taken from bits 16 to 23 because the low bits of such a generator repeat
    // quickly.
    uint32_t noise = 12345;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            noise = noise * 1103515245 + 12345;
            uint8_t* p = &rgb[(y * kSide + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / (kSide - 1));
            p[1] = static_cast<uint8_t>((noise >> 16) & 0xFF);
            p[2] = static_cast<uint8_t>(y * 255 / (kSide - 1));
        }
    }
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    // With a null pointer and size 0 the library allocates the output itself, and the caller has
    // to release it with free.
    jpeg_mem_dest(&cinfo, &data, &size);
    cinfo.image_width = kSide;
    cinfo.image_height = kSide;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    // Twice the luma samples in both directions against one for each chroma component makes the
    // stream 4:2:0. This has to follow jpeg_set_defaults, which would overwrite the factors.
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = &rgb[cinfo.next_scanline * kSide * 3];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The pointer and size are final after jpeg_finish_compress, so the copy is made here and not
    // earlier.
    std::vector<uint8_t> stream(data, data + size);
    jpeg_destroy_compress(&cinfo);
    std::free(data);
    return stream;
}

struct Planes {
    std::vector<uint8_t> luma;    // kSide x kSide
    std::vector<uint8_t> blue;    // kSide / 2 squared
    std::vector<uint8_t> red;
};

Planes DecodeRaw(const std::vector<uint8_t>& stream) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, stream.data(), stream.size());
    jpeg_read_header(&cinfo, TRUE);
    // Raw output must be chosen between reading the header and starting to decompress. It skips
    // upsampling and colour conversion, which leaves the bare component samples.
    cinfo.raw_data_out = TRUE;
    // DecodeBgr picks the same inverse DCT, so both passes start from identical samples and differ
    // in the colour step alone.
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    Planes planes{std::vector<uint8_t>(kSide * kSide), std::vector<uint8_t>(kSide * kSide / 4),
                  std::vector<uint8_t>(kSide * kSide / 4)};
    while (cinfo.output_scanline < cinfo.output_height) {
        const int top = static_cast<int>(cinfo.output_scanline);
        JSAMPROW lumaRows[16];
        JSAMPROW blueRows[8];
        JSAMPROW redRows[8];
        for (int i = 0; i < 16; ++i) {
            lumaRows[i] = &planes.luma[(top + i) * kSide];
        }
        for (int i = 0; i < 8; ++i) {
            // Chroma rows are 24 bytes long and there are half as many: for top 16 and i 0 the
            // offset is 8 * 48 / 2 = 192.
            blueRows[i] = &planes.blue[(top / 2 + i) * kSide / 2];
            redRows[i] = &planes.red[(top / 2 + i) * kSide / 2];
        }
        JSAMPARRAY image[3] = {lumaRows, blueRows, redRows};
        // A raw read delivers a whole MCU row at once, here 16 luma and 8 chroma lines, and moves
        // output_scanline on by 16.
        jpeg_read_raw_data(&cinfo, image, 16);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return planes;
}

std::vector<uint8_t> DecodeBgr(const std::vector<uint8_t>& stream) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, stream.data(), stream.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGR;
    cinfo.dct_method = JDCT_ISLOW;
    // Plain replication is what the 4:2:0 kernel does; the smooth filter would blend neighbouring
    // chroma samples and break the comparison.
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    std::vector<uint8_t> bgr(kSide * kSide * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &bgr[cinfo.output_scanline * kSide * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return bgr;
}

// An 8-bit level as the inverse DCT hands it over.
int32_t KernelSample(uint8_t level) { return (level - 128) * 256; }

class PeerColourConversion : public test::KernelLeakCheck {
protected:
    void SetUp() override {
        test::KernelLeakCheck::SetUp();
        context_ = CreateCodecContext();
        ASSERT_NE(context_, nullptr);
        ResetCodecDefaults(context_, 0);
    }

    void TearDown() override {
        // The context goes before the base class finishes its own teardown, the reverse of the
        // order in SetUp.
        DestroyCodecContext(context_);
        test::KernelLeakCheck::TearDown();
    }

    CodecContext* context_ = nullptr;
};

TEST_F(PeerColourConversion, Ycc420PlainAgreesWithinOneLevel) {
    const auto stream = CompressTestImage();
    const Planes planes = DecodeRaw(stream);
    const auto expected = DecodeBgr(stream);

    CodecContext* context = context_;
    std::vector<uint8_t> mcu(16 * 48);
    uint8_t* rows[16];
    for (int y = 0; y < 16; ++y) {
        rows[y] = mcu.data() + 48 * y;
    }
    // Counts the bytes that agree exactly. More than 6220 of the 6912 must, so a constant offset
    // of one level cannot pass.
    int exact = 0;
    for (int top = 0; top < kSide; top += 16) {
        for (int left = 0; left < kSide; left += 16) {
            for (int i = 0; i < 256; ++i) {
                const int x = i % 16;
                const int y = i / 16;
                const int block = 2 * (y / 8) + x / 8;
                // The four luma blocks lie one after another, left to right and then down. Pixel
                // (9, 10) is in block 3, at 192 + 2 * 8 + 1 = 209.
                context->sampleArea[block * 64 + (y % 8) * 8 + x % 8] =
                    KernelSample(planes.luma[(top + y) * kSide + left + x]);
            }
            for (int i = 0; i < 64; ++i) {
                // For top 16, left 32 and i 10 this is row 9 and column 18 of the chroma plane: 9
                // * 24 + 18 = 234.
                const int at = (top / 2 + i / 8) * kSide / 2 + left / 2 + i % 8;
                // Cb follows the four luma blocks at 4 * 64 = 256, and Cr follows it at 320.
                context->sampleArea[256 + i] = KernelSample(planes.blue[at]);
                context->sampleArea[320 + i] = KernelSample(planes.red[at]);
            }
            DecodeYcc420Plain(context, rows);
            for (int y = 0; y < 16; ++y) {
                for (int i = 0; i < 48; ++i) {
                    const int peer = expected[(top + y) * kSide * 3 + left * 3 + i];
                    ASSERT_LE(std::abs(mcu[48 * y + i] - peer), 1) << "pixel " << left + i / 3 << ", " << top + y;
                    exact += mcu[48 * y + i] == peer ? 1 : 0;
                }
            }
        }
    }
    // Off-by-one results are rare: the two conversions round differently only near a half.
    EXPECT_GT(exact, kSide * kSide * 3 * 9 / 10);
}

}  // namespace
}  // namespace vorn
