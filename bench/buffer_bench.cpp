/*
 * Times JPEG encoding and decoding of one picture entirely in memory, the filter against
 * libjpeg-turbo, and prints the rates. MeasureBufferCoding converts the picture once into padded
 * BGR rows for the filter and tight RGB rows for libjpeg-turbo, then has MeasureSampling run both
 * chroma layouts. There the encodes must come first, because every decoder reads the stream that
 * the libjpeg-turbo encodes leave in a shared buffer. A libjpeg error jumps back into the wrapper
 * that made the call and becomes a false result, which the timing turns into a negative median.
 */
#include "buffer_bench.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// After <cstdio>: the peer's header uses FILE and size_t without including them.
#include <jpeglib.h>

#include "median_time.h"
#include "vornflt/vornflt.h"

namespace vornbench {

namespace {

using vorn::test::Picture;

constexpr uint32_t kSaveAvi1 = 0x00020000;

// The filter's quality value whose scaled standard tables are libjpeg-turbo's
// at that quality: both scale the same base tables, ours by Q / 50.
int32_t FilterQuality(int32_t peerQuality) {
    // Quality 90 gives 20 percent and so the value 10, since 10 / 50 is 20 percent; quality 25
    // gives 200 percent and 100. The quality must not be 0, as it is the divisor here.
    const int32_t percent = peerQuality < 50 ? 5000 / peerQuality : 200 - 2 * peerQuality;
    // The clamp matters at the ends: quality 100 gives 0 percent and is raised to 2, quality 1
    // gives 2500 and is cut to 255.
    return std::clamp((percent + 1) / 2, 2, 255);
}

// Bitmap rows are padded to whole 32-bit words: width 5 needs 120 bits, (120 + 31) / 32 is 4
// words, so 16 bytes.
size_t LineBytes(int32_t width) { return (static_cast<size_t>(width) * 24 + 31) / 32 * 4; }

// The picture as a top-down 24-bit bitmap: blue, green, red, padded rows.
std::vector<uint8_t> BitmapRows(const Picture& picture) {
    const size_t line = LineBytes(picture.width);
    std::vector<uint8_t> rows(line * static_cast<size_t>(picture.height));
    for (int32_t y = 0; y < picture.height; ++y) {
        for (int32_t x = 0; x < picture.width; ++x) {
            for (int32_t c = 0; c < 3; ++c) {
                // 2 - c reverses the channel order, so sample 0 (red) lands in the third byte.
                // Padding bytes keep the zero the vector was created with.
                rows[static_cast<size_t>(y) * line + 3 * static_cast<size_t>(x) + static_cast<size_t>(2 - c)] =
                    static_cast<uint8_t>(picture.At(x, y, c));
            }
        }
    }
    return rows;
}

// The manager must stay the first member, because PeerErrorExit casts libjpeg's pointer to it back
// to the whole struct.
struct PeerErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so it jumps to the setjmp of the wrapper that
// is still running.
void PeerErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<PeerErrors*>(info->err)->jump, 1); }

bool PeerDecode(const std::vector<uint8_t>& jpeg, bool fast, std::vector<uint8_t>& pixels) {
    jpeg_decompress_struct info{};
    PeerErrors errors{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = PeerErrorExit;
    // Armed before the first library call that can fail. The zeroed info lets the destroy call
    // work even when creation did not get far.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // The source manager reads straight from the vector without a copy, so the vector must stay
    // unchanged until decoding ends.
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    // These settings belong between the header, which resets them to defaults, and the start of
    // decompression, which fixes them.
    if (fast) {
        info.dct_method = JDCT_IFAST;
        info.do_fancy_upsampling = FALSE;
    }
    jpeg_start_decompress(&info);
    // The output size and component count are final only once decompression has started.
    const size_t line = static_cast<size_t>(info.output_width) * static_cast<size_t>(info.output_components);
    pixels.resize(line * info.output_height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.data() + static_cast<size_t>(info.output_scanline) * line;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// libjpeg-turbo's compression of the RGB rows into memory at its quality,
// with the sampling of the filter's format.
bool PeerEncode(const Picture& picture, const std::vector<uint8_t>& rgb, int32_t quality, bool subsampled, bool fast,
                std::vector<uint8_t>& jpeg) {
    jpeg_compress_struct info{};
    PeerErrors errors{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = PeerErrorExit;
    unsigned char* data = nullptr;
    unsigned long size = 0;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(data);
        return false;
    }
    jpeg_create_compress(&info);
    // With a null pointer and size 0 the library allocates and grows the buffer itself; the caller
    // has to free it.
    jpeg_mem_dest(&info, &data, &size);
    info.image_width = static_cast<JDIMENSION>(picture.width);
    info.image_height = static_cast<JDIMENSION>(picture.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // jpeg_set_defaults leaves chroma at 1 x 1, so luma alone decides the layout: 2 x 2 is 4:2:0
    // and 1 x 1 is 4:4:4.
    info.comp_info[0].h_samp_factor = subsampled ? 2 : 1;
    info.comp_info[0].v_samp_factor = subsampled ? 2 : 1;
    info.dct_method = fast ? JDCT_IFAST : JDCT_ISLOW;
    jpeg_start_compress(&info, TRUE);
    const size_t line = static_cast<size_t>(picture.width) * 3;
    while (info.next_scanline < info.image_height) {
        // The row type is not const, but the compressor only reads the samples.
        JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + static_cast<size_t>(info.next_scanline) * line;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // data and size describe the whole stream only after jpeg_finish_compress has flushed it.
    jpeg.assign(data, data + size);
    jpeg_destroy_compress(&info);
    std::free(data);
    return true;
}

// One chroma layout as each side names it; format and subsampled must describe the same layout or
// the two encoders do different work.
struct Sampling {
    const char* label;
    int32_t format;
    bool subsampled;
};

// Expects three times in the order filter, fast, default. A failed run prints as rate 0, and so
// does a ratio over it; rates 50, 40 and 25 give ratios 1.25 and 2.00.
void PrintRates(const char* what, const Sampling& sampling, const Picture& picture,
                const std::vector<double>& seconds) {
    const double megapixels = static_cast<double>(picture.width) * picture.height / 1e6;
    std::vector<double> rates;
    for (const double s : seconds) {
        rates.push_back(s > 0 ? megapixels / s : 0.0);
    }
    std::printf("%-8s %-16s %5dx%-5d %8.1f %8.1f %8.1f   %5.2f %5.2f\n", what, sampling.label, picture.width,
                picture.height, rates[0], rates[1], rates[2], rates[1] > 0 ? rates[0] / rates[1] : 0.0,
                rates[2] > 0 ? rates[0] / rates[2] : 0.0);
}

bool MeasureSampling(const Picture& picture, const Sampling& sampling, const BufferBenchSettings& settings,
                     const std::vector<uint8_t>& bitmap, const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> ours(bitmap.size() * 2 + 65536);
    uint32_t oursSize = 0;
    const int32_t quality = FilterQuality(settings.quality);
    VornBitmapInfoHeader info{};
    info.biSize = sizeof info;
    info.biWidth = picture.width;
    // A negative height marks the rows as top-down, matching BitmapRows.
    info.biHeight = -picture.height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    std::vector<uint8_t> peer;
    const std::vector<double> encode = MedianSecondsInTurn(
        settings.repetitions,
        {[&] {
             // The size goes in as capacity and is read afterwards as the stream's length, so each
             // run must restore it, or the next would offer only the previous length.
             oursSize = static_cast<uint32_t>(ours.size());
             return fltSaveBuffer(bitmap.data(), &info, ours.data(), &oursSize, quality, kSaveAvi1, sampling.format,
                                  nullptr, 0) == kResultSuccess;
         },
         [&] { return PeerEncode(picture, rgb, settings.quality, sampling.subsampled, true, peer); },
         [&] { return PeerEncode(picture, rgb, settings.quality, sampling.subsampled, false, peer); }});
    PrintRates("encode", sampling, picture, encode);
    const std::vector<uint8_t> jpeg(ours.begin(), ours.begin() + oursSize);
    std::vector<uint8_t> pixels(bitmap.size());
    std::vector<uint8_t> peerPixels;
    const std::vector<double> decode = MedianSecondsInTurn(
        settings.repetitions,
        {[&] {
             // The filter decodes libjpeg-turbo's stream, not its own, so all three decoders get
             // identical input.
             return fltLoadBuffer(peer.data(), static_cast<uint32_t>(peer.size()), pixels.data(), 0, picture.width,
                                  picture.height, 24, nullptr, 0) == kResultSuccess;
         },
         [&] { return PeerDecode(peer, true, peerPixels); }, [&] { return PeerDecode(peer, false, peerPixels); }});
    PrintRates("decode", sampling, picture, decode);
    return std::all_of(encode.begin(), encode.end(), [](double s) { return s > 0; }) &&
           std::all_of(decode.begin(), decode.end(), [](double s) { return s > 0; }) && !jpeg.empty();
}

}  // namespace

bool MeasureBufferCoding(const Picture& picture, const BufferBenchSettings& settings) {
    // Both pixel layouts below assume three samples per pixel.
    if (picture.channels != 3) {
        return false;
    }
    const std::vector<uint8_t> bitmap = BitmapRows(picture);
    std::vector<uint8_t> rgb(picture.samples.size());
    std::transform(picture.samples.begin(), picture.samples.end(), rgb.begin(),
                   [](uint16_t v) { return static_cast<uint8_t>(v); });
    std::printf(
        "\nin memory, median of %d; megapixels per second; the filter (fltSaveBuffer with an AVI1 segment,\n"
        "fltLoadBuffer of libjpeg-turbo's stream) at the default level against libjpeg-turbo with\n"
        "jpeg_mem_dest / jpeg_mem_src, its fast transform (no fancy upsampling) and its default one\n"
        "%-8s %-16s %11s %8s %8s %8s   %5s %5s\n",
        settings.repetitions, "", "image", "size", "filter", "t.fast", "t.dflt", "r.fast", "r.dflt");
    const Sampling samplings[] = {{"4:2:0", 21, true}, {"4:4:4", 10, false}};
    bool ok = true;
    for (const Sampling& sampling : samplings) {
        // The call stands before && so that a failed layout does not keep the next one from being
        // measured.
        ok = MeasureSampling(picture, sampling, settings, bitmap, rgb) && ok;
    }
    return ok;
}

}  // namespace vornbench
