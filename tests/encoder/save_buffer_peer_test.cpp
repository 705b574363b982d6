// fltSaveBuffer's JPEG streams against libjpeg-turbo: whole frames, both
// fields of an interlaced frame and packed YUV rows.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "encoder/buffer_peer_fixture.h"

namespace vorn::test {
namespace {

// Saves wave pictures through SaveRows and checks libjpeg-turbo's decode against the source, with
// 40 dB as the lower limit. Whole frames and single fields are compared as ordinary decoded
// pictures. Packed YUV goes through DecodeYcc instead, which leaves out the colour conversion so
// that the coded planes can be compared directly. The quality below is shared by the tests.
constexpr int32_t kFineQuality = 4;

struct FormatCase {
    const char* name;
    int32_t format;
    int32_t bits;
    uint32_t flags;
};

TEST(SaveBufferPeerTest, LibjpegDecodesOurBuffersCloseToTheSource) {
    const FormatCase formats[] = {
        {"4:4:4", 10, 24, 0},          {"4:2:0", 21, 24, 0},
        {"4:2:2", 23, 24, 0},          {"grey", 10, 8, 0},
        {"32-bit", 21, 32, 0},         {"AVI1 4:2:2", 23, 24, 0x20000},
        {"AVI1 grey", 21, 8, 0x20000},
    };
    // 1x1 is smaller than a block in both directions, 200x3 has fewer rows than a block, and 16x9
    // spills a single row into a second row of blocks.
    const int32_t sizes[][2] = {{320, 240}, {61, 37}, {1, 1}, {16, 9}, {200, 3}};
    for (const FormatCase& format : formats) {
        for (const auto& size : sizes) {
            const std::string what =
                std::string(format.name) + " " + std::to_string(size[0]) + "x" + std::to_string(size[1]);
            const Pixels pixels = WavePixels(size[0], size[1], format.bits == 8 ? 1 : 3);
            // The rows are laid out bottom-up, which is what the positive height in the header
            // means for RGB and grey rows.
            const SavedStream saved = SaveRows(BufferRows(pixels, format.bits, true, 0x55),
                                               InfoHeader(size[0], size[1], static_cast<uint16_t>(format.bits)),
                                               format.format, kFineQuality, format.flags);
            ASSERT_EQ(saved.result, kResultSuccess) << what;
            const PeerDecode peer = DecodeWithLibjpeg(saved.bytes);
            ASSERT_TRUE(peer.ok) << what << ": " << peer.error;
            EXPECT_EQ(peer.warnings, 0) << what;
            EXPECT_GE(Psnr(peer.picture, PictureOf(pixels)), 40.0) << what;
        }
    }
}

// Both fields are streams of their own; the second holds the odd rows, and
// in an odd frame one row fewer.
TEST(SaveBufferPeerTest, BothFieldsDecodeToTheirRows) {
    // 240 splits evenly, 241 gives fields of 121 and 120 rows, and 10 gives two fields of 5 rows,
    // fewer than one block.
    for (const int32_t height : {240, 241, 10}) {
        for (const int32_t format : {10, 21}) {
            const Pixels pixels = WavePixels(96, height, 3);
            const SavedStream saved = SaveRows(BufferRows(pixels, 24, true), InfoHeader(96, height, 24), format,
                                               kFineQuality, kSaveTwoFields | kSaveBufferForm);
            ASSERT_EQ(saved.result, kResultSuccess);
            // The second start-of-image offset is where the buffer is cut. Each part must then
            // decode as a complete JPEG.
            const std::vector<size_t> starts = StartsOfImage(saved.bytes);
            ASSERT_EQ(starts.size(), 2u);
            const std::vector<uint8_t> first(saved.bytes.begin(),
                                             saved.bytes.begin() + static_cast<std::ptrdiff_t>(starts[1]));
            const std::vector<uint8_t> second(saved.bytes.begin() + static_cast<std::ptrdiff_t>(starts[1]),
                                              saved.bytes.end());
            const PeerDecode even = DecodeWithLibjpeg(first);
            const PeerDecode odd = DecodeWithLibjpeg(second);
            ASSERT_TRUE(even.ok && odd.ok) << even.error << odd.error;
            // Rounding up gives the even field the extra row of an odd frame: (241 + 1) / 2 = 121,
            // against 241 / 2 = 120 for the other field.
            EXPECT_EQ(even.picture.height, (height + 1) / 2);
            EXPECT_EQ(odd.picture.height, height / 2);
            EXPECT_GE(Psnr(even.picture, PictureOf(FieldOf(pixels, 0))), 40.0) << height << " " << format;
            EXPECT_GE(Psnr(odd.picture, PictureOf(FieldOf(pixels, 1))), 40.0) << height << " " << format;
        }
    }
}

// libjpeg-turbo's decode without colour conversion: the planes as coded.
struct YccDecode {
    bool ok = false;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> samples;  // Y, Cb, Cr per pixel
};

// The manager must stay the first member, because JumpOnError casts libjpeg's pointer to it back
// to the whole struct.
struct JumpErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process. Jumping back
// turns a bad stream into a failed test instead.
void JumpOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<JumpErrors*>(info->err)->jump, 1); }

YccDecode DecodeYcc(const std::vector<uint8_t>& jpeg) {
    YccDecode out;
    jpeg_decompress_struct info{};
    JumpErrors errors{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JumpOnError;
    // Set before the decoder is created, so that an error in any later libjpeg call has a place to
    // return to. The fresh result has ok false and drops any rows already read.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return YccDecode{};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    // Must come after jpeg_read_header, which sets the default output colour space, and before
    // jpeg_start_decompress, which acts on it.
    info.out_color_space = JCS_YCbCr;
    // Plain upsampling repeats a chroma sample for both pixels of a pair instead of blending
    // neighbours, which is how the expected picture is built.
    info.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&info);
    out.width = static_cast<int32_t>(info.output_width);
    out.height = static_cast<int32_t>(info.output_height);
    out.samples.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 3);
    // jpeg_read_scanlines advances output_scanline, which both ends the loop and picks the next
    // row's place in samples.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row =
            out.samples.data() + static_cast<size_t>(info.output_scanline) * static_cast<size_t>(out.width) * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    out.ok = true;
    return out;
}

// Packed 4:2:2 rows in both byte orders are coded as they are: no colour
// conversion, each pair's chroma shared by its two pixels.
TEST(SaveBufferPeerTest, PackedYuvRowsAreCodedAsTheirPlanes) {
    constexpr int32_t kWidth = 64;
    constexpr int32_t kHeight = 33;
    const Pixels planes = WavePixels(kWidth, kHeight, 3);
    struct Order {
        const char* fourCc;
        int32_t y0;
        int32_t u;
        int32_t y1;
        int32_t v;
    };
    // The numbers are byte offsets within the four bytes of a pixel pair: YUY2 has luma at 0 and
    // 2, UYVY at 1 and 3.
    const Order orders[] = {{"YUY2", 0, 1, 2, 3}, {"UYVY", 1, 0, 3, 2}};
    for (const Order& order : orders) {
        std::vector<uint8_t> packed(static_cast<size_t>(kWidth) * 2 * kHeight);
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kWidth; x += 2) {
                // Two bytes per pixel: the pair at x = 2 in row 1 starts at (64 + 2) * 2 = 132.
                uint8_t* pair = packed.data() + (static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 2;
                // The wave's three channels are taken directly as Y, Cb and Cr. Index 3 is the
                // right pixel's luma; its chroma is left out, as a pair has room for one Cb and
                // one Cr.
                const uint8_t* left = planes.Row(y) + x * 3;
                pair[order.y0] = left[0];
                pair[order.y1] = left[3];
                pair[order.u] = left[1];
                pair[order.v] = left[2];
            }
        }
        // The first character goes into the lowest byte, the usual FOURCC layout.
        const uint32_t fourCc = static_cast<uint32_t>(order.fourCc[0]) | static_cast<uint32_t>(order.fourCc[1]) << 8 |
                                static_cast<uint32_t>(order.fourCc[2]) << 16 |
                                static_cast<uint32_t>(order.fourCc[3]) << 24;
        // Packed YUV with a positive height is stored top-down.
        const SavedStream saved = SaveRows(packed, InfoHeader(kWidth, kHeight, 16, fourCc), 23, kFineQuality);
        ASSERT_EQ(saved.result, kResultSuccess) << order.fourCc;
        const YccDecode decoded = DecodeYcc(saved.bytes);
        ASSERT_TRUE(decoded.ok) << order.fourCc;
        ASSERT_EQ(decoded.width, kWidth);
        ASSERT_EQ(decoded.height, kHeight);
        Pixels expected = planes;
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 1; x < kWidth; x += 2) {
                // Gives the right pixel the left one's Cb and Cr, because those were the values
                // packed. Comparing with the untouched wave would count the dropped chroma as a
                // coding error.
                expected.Row(y)[x * 3 + 1] = expected.Row(y)[(x - 1) * 3 + 1];
                expected.Row(y)[x * 3 + 2] = expected.Row(y)[(x - 1) * 3 + 2];
            }
        }
        Pixels got{kWidth, kHeight, 3, decoded.samples};
        EXPECT_GE(PsnrOf(got, expected), 40.0) << order.fourCc;
    }
}

}  // namespace
}  // namespace vorn::test
