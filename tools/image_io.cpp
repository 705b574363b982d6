#include "image_io.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vornimg {

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePointer = std::unique_ptr<FILE, FileCloser>;

std::string Lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string OpenFailure(const std::string& path) { return "cannot create " + path + ": " + std::strerror(errno); }

// Closes the file and reports a write error that the buffered stream kept
// until then (a full disk shows up only here).
std::string Finish(FilePointer file, const std::string& path) {
    const bool failed = std::ferror(file.get()) != 0;
    if (std::fclose(file.release()) != 0 || failed) {
        return "cannot write " + path + ": " + std::strerror(errno);
    }
    return {};
}

uint32_t MaximumSample(int32_t bits) { return (1u << bits) - 1u; }

void PutLittle16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void PutLittle32(std::vector<uint8_t>& out, uint32_t value) {
    PutLittle16(out, value & 0xFFFF);
    PutLittle16(out, value >> 16);
}

// libpng reports errors through a long jump; the message is kept for the caller.
struct PngErrorState {
    std::jmp_buf jump;
    std::string message;
};

void PngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    state->message = message;
    std::longjmp(state->jump, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// One PNG row: 8-bit samples as they are, deeper ones big-endian 16-bit,
// spread over the full 16-bit range.
void PackPngRow(const Image& image, int32_t y, std::vector<uint8_t>& row) {
    const size_t count = image.SamplesPerRow();
    const size_t start = static_cast<size_t>(y) * count;
    if (!image.Deep()) {
        std::copy_n(image.bytes.begin() + static_cast<std::ptrdiff_t>(start), count, row.begin());
        return;
    }
    const uint32_t maximum = MaximumSample(image.bitsPerSample);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t value = image.words[start + i];
        const uint32_t scaled = (value * 65535u + maximum / 2) / maximum;
        row[2 * i] = static_cast<uint8_t>(scaled >> 8);
        row[2 * i + 1] = static_cast<uint8_t>(scaled);
    }
}

// png_destroy_write_struct runs whichever way the write ends.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

std::string WritePngRows(FILE* file, const Image& image, PngErrorState& errors) {
    PngWriter writer;
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, PngError, PngWarning);
    if (writer.png == nullptr) {
        return "cannot start the PNG writer";
    }
    writer.info = png_create_info_struct(writer.png);
    if (writer.info == nullptr) {
        return "cannot start the PNG writer";
    }
    std::vector<uint8_t> row(image.SamplesPerRow() * (image.Deep() ? 2 : 1));
    if (setjmp(errors.jump) != 0) {
        return "PNG: " + errors.message;
    }
    png_init_io(writer.png, file);
    const int colourType = image.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB;
    png_set_IHDR(writer.png, writer.info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
                 image.Deep() ? 16 : 8, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (image.Deep() && image.bitsPerSample < 16) {
        // Readers that care can recover the original samples exactly.
        png_color_8 significant{};
        significant.gray = significant.red = significant.green = significant.blue =
            static_cast<png_byte>(image.bitsPerSample);
        png_set_sBIT(writer.png, writer.info, &significant);
    }
    png_write_info(writer.png, writer.info);
    for (int32_t y = 0; y < image.height; ++y) {
        PackPngRow(image, y, row);
        png_write_row(writer.png, row.data());
    }
    png_write_end(writer.png, writer.info);
    return {};
}

// BMP rows run bottom-up, blue first, each padded to a multiple of 4 bytes.
std::vector<uint8_t> BmpFile(const Image& image) {
    const uint32_t pixelBytes = static_cast<uint32_t>(image.channels);
    const uint32_t stride = (static_cast<uint32_t>(image.width) * pixelBytes + 3u) & ~3u;
    const uint32_t paletteBytes = image.channels == 1 ? 256u * 4u : 0u;
    const uint32_t dataOffset = 14u + 40u + paletteBytes;
    const uint32_t imageBytes = stride * static_cast<uint32_t>(image.height);
    std::vector<uint8_t> out;
    out.reserve(dataOffset + imageBytes);
    out.push_back('B');
    out.push_back('M');
    PutLittle32(out, dataOffset + imageBytes);
    PutLittle32(out, 0);
    PutLittle32(out, dataOffset);
    PutLittle32(out, 40);
    PutLittle32(out, static_cast<uint32_t>(image.width));
    PutLittle32(out, static_cast<uint32_t>(image.height));
    PutLittle16(out, 1);
    PutLittle16(out, static_cast<uint32_t>(8 * pixelBytes));
    PutLittle32(out, 0);
    PutLittle32(out, imageBytes);
    PutLittle32(out, 2835);  // 72 dots per inch
    PutLittle32(out, 2835);
    PutLittle32(out, image.channels == 1 ? 256 : 0);
    PutLittle32(out, 0);
    for (uint32_t level = 0; level < paletteBytes / 4; ++level) {
        const auto grey = static_cast<uint8_t>(level);
        out.insert(out.end(), {grey, grey, grey, 0});
    }
    for (int32_t y = image.height - 1; y >= 0; --y) {
        const uint8_t* source = image.bytes.data() + static_cast<size_t>(y) * image.SamplesPerRow();
        for (int32_t x = 0; x < image.width; ++x, source += pixelBytes) {
            if (pixelBytes == 3) {
                out.insert(out.end(), {source[2], source[1], source[0]});
            } else {
                out.push_back(source[0]);
            }
        }
        out.resize(out.size() + (stride - static_cast<uint32_t>(image.width) * pixelBytes), 0);
    }
    return out;
}

void WritePnmRows(FILE* file, const Image& image) {
    std::fprintf(file, "P%c\n%d %d\n%u\n", image.channels == 1 ? '5' : '6', image.width, image.height,
                 MaximumSample(image.bitsPerSample));
    if (!image.Deep()) {
        std::fwrite(image.bytes.data(), 1, image.bytes.size(), file);
        return;
    }
    // Samples above 255 are two bytes each, most significant first.
    std::vector<uint8_t> row(image.SamplesPerRow() * 2);
    for (int32_t y = 0; y < image.height; ++y) {
        const uint16_t* source = image.words.data() + static_cast<size_t>(y) * image.SamplesPerRow();
        for (size_t i = 0; i < image.SamplesPerRow(); ++i) {
            row[2 * i] = static_cast<uint8_t>(source[i] >> 8);
            row[2 * i + 1] = static_cast<uint8_t>(source[i]);
        }
        std::fwrite(row.data(), 1, row.size(), file);
    }
}

// Writes the picture in the kind's format to an open stream; write errors
// show in the stream's error state.
std::string WritePictureRows(FILE* file, PictureKind kind, const Image& image) {
    if (kind == PictureKind::kPng) {
        PngErrorState errors;
        return WritePngRows(file, image, errors);
    }
    if (kind == PictureKind::kPnm) {
        WritePnmRows(file, image);
        return {};
    }
    const std::vector<uint8_t> bytes = BmpFile(image);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    return {};
}

// ---------------------------------------------------------------- readers

// Pictures larger than this many samples are refused before any allocation:
// their sizes come from the file and could otherwise overflow.
constexpr uint64_t kLargestSampleCount = uint64_t{1} << 30;

std::string ReadFailure(const std::string& path) { return "cannot read " + path + ": " + std::strerror(errno); }

bool SizeAcceptable(uint64_t width, uint64_t height, uint64_t channels) {
    return width >= 1 && height >= 1 && width <= INT32_MAX && height <= INT32_MAX &&
           width * height * channels <= kLargestSampleCount;
}

std::string ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    FilePointer file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return ReadFailure(path);
    }
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    if (std::ferror(file.get()) != 0) {
        return ReadFailure(path);
    }
    return {};
}

// A sample of range [0, maximum] moved onto [0, target], rounded.
uint32_t Rescale(uint32_t value, uint32_t maximum, uint32_t target) { return (value * target + maximum / 2) / maximum; }

// Sets the image's shape, then its sample store.
void Shape(Image& image, uint32_t width, uint32_t height, int32_t channels, int32_t bits) {
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    image.channels = channels;
    image.bitsPerSample = bits;
    image.Allocate();
}

// png_destroy_read_struct runs whichever way the read ends.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Deep grey rows are big-endian 16-bit; an sBIT of 12 brings them back to
// the 12-bit samples that the writer spread over the 16-bit range.
void StorePngPixels(const std::vector<uint8_t>& pixels, int32_t significantBits, Image& image) {
    if (!image.Deep()) {
        image.bytes = pixels;
        return;
    }
    for (size_t i = 0; i < image.words.size(); ++i) {
        const uint32_t value = static_cast<uint32_t>(pixels[2 * i] << 8 | pixels[2 * i + 1]);
        image.words[i] = static_cast<uint16_t>(significantBits == 12 ? Rescale(value, 65535, 4095) : value);
    }
}

// The pixel store grows with the rows the file really holds, so a header
// that claims a huge picture costs nothing until its data is there. An
// interlaced picture's passes revisit every row, so it is read whole.
void ReadPngPixels(png_structp png, bool interlaced, size_t rowBytes, png_uint_32 height,
                   std::vector<uint8_t>& pixels) {
    if (interlaced) {
        pixels.resize(rowBytes * height);
        std::vector<png_bytep> rows(height);
        for (png_uint_32 y = 0; y < height; ++y) {
            rows[y] = pixels.data() + y * rowBytes;
        }
        png_read_image(png, rows.data());
        return;
    }
    std::vector<uint8_t> row(rowBytes);
    for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, row.data(), nullptr);
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
}

// libpng expands palettes and small grey depths to 8 bits, drops alpha and
// brings 16-bit colour to 8 bits; 16-bit grey stays deep.
// `consumed` signature bytes have already been read from the stream.
std::string ReadPngRows(FILE* file, int consumed, Image& image, PngErrorState& errors) {
    PngReader reader;
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, PngError, PngWarning);
    if (reader.png == nullptr) {
        return "cannot start the PNG reader";
    }
    reader.info = png_create_info_struct(reader.png);
    if (reader.info == nullptr) {
        return "cannot start the PNG reader";
    }
    std::vector<uint8_t> pixels;
    if (setjmp(errors.jump) != 0) {
        return "PNG: " + errors.message;
    }
    png_init_io(reader.png, file);
    png_set_sig_bytes(reader.png, consumed);
    png_read_info(reader.png, reader.info);
    int32_t significantBits = 0;
    png_color_8p significant = nullptr;
    if (png_get_sBIT(reader.png, reader.info, &significant) != 0 && significant != nullptr) {
        significantBits = significant->gray;
    }
    png_set_expand(reader.png);
    png_set_strip_alpha(reader.png);
    const bool colour = (png_get_color_type(reader.png, reader.info) & PNG_COLOR_MASK_COLOR) != 0;
    if (colour) {
        png_set_strip_16(reader.png);
    }
    const bool interlaced = png_set_interlace_handling(reader.png) > 1;
    png_read_update_info(reader.png, reader.info);
    const png_uint_32 width = png_get_image_width(reader.png, reader.info);
    const png_uint_32 height = png_get_image_height(reader.png, reader.info);
    const int32_t channels = png_get_channels(reader.png, reader.info);
    const bool deep = png_get_bit_depth(reader.png, reader.info) == 16;
    if ((channels != 1 && channels != 3) || !SizeAcceptable(width, height, static_cast<uint64_t>(channels) * 2)) {
        return "PNG: unsupported layout or size";
    }
    const size_t rowBytes = png_get_rowbytes(reader.png, reader.info);
    ReadPngPixels(reader.png, interlaced, rowBytes, height, pixels);
    png_read_end(reader.png, nullptr);
    Shape(image, width, height, channels, deep ? (significantBits == 12 ? 12 : 16) : 8);
    StorePngPixels(pixels, significantBits, image);
    return {};
}

// The header of a binary PGM or PPM: magic, width, height, maximum, each
// separated by white space where '#' starts a comment to the end of a line.
struct PnmHeader {
    int32_t channels = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t maximum = 0;
    size_t dataOffset = 0;
};

bool NextPnmNumber(const std::vector<uint8_t>& bytes, size_t& at, uint32_t& value) {
    while (at < bytes.size() && (std::isspace(bytes[at]) != 0 || bytes[at] == '#')) {
        if (bytes[at] == '#') {
            while (at < bytes.size() && bytes[at] != '\n') {
                ++at;
            }
        } else {
            ++at;
        }
    }
    uint64_t number = 0;
    const size_t start = at;
    while (at < bytes.size() && std::isdigit(bytes[at]) != 0 && number <= UINT32_MAX) {
        number = number * 10 + (bytes[at++] - '0');
    }
    value = static_cast<uint32_t>(std::min<uint64_t>(number, UINT32_MAX));
    return at > start && number <= UINT32_MAX;
}

bool ParsePnmHeader(const std::vector<uint8_t>& bytes, PnmHeader& header) {
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) {
        return false;
    }
    header.channels = bytes[1] == '5' ? 1 : 3;
    size_t at = 2;
    if (!NextPnmNumber(bytes, at, header.width) || !NextPnmNumber(bytes, at, header.height) ||
        !NextPnmNumber(bytes, at, header.maximum) || at >= bytes.size() || std::isspace(bytes[at]) == 0) {
        return false;
    }
    header.dataOffset = at + 1;
    return header.maximum >= 1 && header.maximum <= 65535;
}

// Grey keeps its depth: 8 bits up to a maximum of 255, 12 up to 4095, else
// 16; samples are rescaled when the maximum is not the depth's own. Deep
// colour comes down to 8 bits.
int32_t PnmBits(const PnmHeader& header) {
    if (header.maximum <= 255 || header.channels == 3) {
        return 8;
    }
    return header.maximum <= 4095 ? 12 : 16;
}

void StorePnmSamples(const std::vector<uint8_t>& bytes, const PnmHeader& header, Image& image) {
    const uint8_t* data = bytes.data() + header.dataOffset;
    const bool wide = header.maximum > 255;
    const uint32_t target = MaximumSample(image.bitsPerSample);
    const size_t count = image.SamplesPerRow() * static_cast<size_t>(image.height);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t raw = wide ? static_cast<uint32_t>(data[2 * i] << 8 | data[2 * i + 1]) : data[i];
        const uint32_t value = Rescale(std::min(raw, header.maximum), header.maximum, target);
        if (image.Deep()) {
            image.words[i] = static_cast<uint16_t>(value);
        } else {
            image.bytes[i] = static_cast<uint8_t>(value);
        }
    }
}

uint32_t Little16(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8);
}

uint32_t Little32(const std::vector<uint8_t>& bytes, size_t at) {
    return Little16(bytes, at) | Little16(bytes, at + 2) << 16;
}

// What a BMP's headers say: uncompressed rows of 1, 4, 8, 24 or 32 bits,
// bottom-up unless the height is negative, with a palette below 24 bits.
struct BmpHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    bool topDown = false;
    uint32_t bits = 0;
    size_t dataOffset = 0;
    size_t stride = 0;
    std::vector<uint8_t> palette;  // blue, green, red, 0 per entry
};

std::string ParseBmpHeader(const std::vector<uint8_t>& bytes, BmpHeader& header) {
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') {
        return "BMP: truncated header";
    }
    const uint32_t infoSize = Little32(bytes, 14);
    const auto width = static_cast<int32_t>(Little32(bytes, 18));
    const auto height = static_cast<int32_t>(Little32(bytes, 22));
    header.bits = Little16(bytes, 28);
    const uint32_t compression = Little32(bytes, 30);
    const bool plain = compression == 0 || (compression == 3 && header.bits == 32);
    if (infoSize < 40 || !plain ||
        (header.bits != 1 && header.bits != 4 && header.bits != 8 && header.bits != 24 && header.bits != 32)) {
        return "BMP: only uncompressed 1-, 4-, 8-, 24- and 32-bit files are read";
    }
    if (width <= 0 || height == 0 || height == INT32_MIN) {
        return "BMP: bad size";
    }
    header.width = static_cast<uint32_t>(width);
    header.topDown = height < 0;
    header.height = static_cast<uint32_t>(height < 0 ? -height : height);
    if (!SizeAcceptable(header.width, header.height, 4)) {
        return "BMP: too large";
    }
    header.dataOffset = Little32(bytes, 10);
    header.stride = (static_cast<size_t>(header.width) * header.bits + 31) / 32 * 4;
    if (header.dataOffset > bytes.size() || (bytes.size() - header.dataOffset) / header.stride < header.height) {
        return "BMP: the pixel data is shorter than the header says";
    }
    if (header.bits <= 8) {
        const uint32_t used = Little32(bytes, 46);
        const size_t entries = used != 0 && used < (1u << header.bits) ? used : (size_t{1} << header.bits);
        const size_t start = 14 + static_cast<size_t>(infoSize);
        if (start + 4 * entries > header.dataOffset) {
            return "BMP: the palette overlaps the pixel data";
        }
        header.palette.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                              bytes.begin() + static_cast<std::ptrdiff_t>(start + 4 * entries));
        header.palette.resize(4 << header.bits, 0);
    }
    return {};
}

bool PaletteIsGrey(const std::vector<uint8_t>& palette) {
    for (size_t i = 0; i < palette.size(); i += 4) {
        if (palette[i] != palette[i + 1] || palette[i] != palette[i + 2]) {
            return false;
        }
    }
    return true;
}

uint32_t BmpIndex(const uint8_t* row, uint32_t x, uint32_t bits) {
    const uint32_t bit = x * bits;
    const uint32_t shift = 8 - bits - bit % 8;
    return (row[bit / 8] >> shift) & ((1u << bits) - 1u);
}

void StoreBmpPixel(const BmpHeader& header, const uint8_t* row, uint32_t x, uint8_t* out, int32_t channels) {
    const uint8_t* bgr = nullptr;
    if (header.bits <= 8) {
        bgr = header.palette.data() + 4 * BmpIndex(row, x, header.bits);
    } else {
        bgr = row + static_cast<size_t>(x) * (header.bits / 8);
    }
    if (channels == 1) {
        out[0] = bgr[0];
        return;
    }
    out[0] = bgr[2];
    out[1] = bgr[1];
    out[2] = bgr[0];
}

void StoreBmpPixels(const std::vector<uint8_t>& bytes, const BmpHeader& header, Image& image) {
    for (uint32_t y = 0; y < header.height; ++y) {
        const uint32_t stored = header.topDown ? y : header.height - 1 - y;
        const uint8_t* row = bytes.data() + header.dataOffset + stored * header.stride;
        uint8_t* out = image.bytes.data() + static_cast<size_t>(y) * image.SamplesPerRow();
        for (uint32_t x = 0; x < header.width; ++x) {
            StoreBmpPixel(header, row, x, out + static_cast<size_t>(x) * static_cast<size_t>(image.channels),
                          image.channels);
        }
    }
}

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::string ReadPngFrom(const std::string& name, FILE* file, int consumed, Image& image) {
    PngErrorState errors;
    const std::string failure = ReadPngRows(file, consumed, image, errors);
    return failure.empty() ? failure : name + ": " + failure;
}

std::string ReadPnmBytes(const std::string& name, const std::vector<uint8_t>& bytes, Image& image) {
    PnmHeader header;
    if (!ParsePnmHeader(bytes, header)) {
        return name + ": not a binary PGM or PPM file (P5 or P6 with a maximum of 1 to 65535)";
    }
    const size_t sampleBytes = header.maximum > 255 ? 2 : 1;
    if (!SizeAcceptable(header.width, header.height, static_cast<uint64_t>(header.channels) * 2) ||
        (bytes.size() - header.dataOffset) / (sampleBytes * static_cast<size_t>(header.channels) * header.width) <
            header.height) {
        return name + ": the pixel data is shorter than the header says";
    }
    Shape(image, header.width, header.height, header.channels, PnmBits(header));
    StorePnmSamples(bytes, header, image);
    return {};
}

std::string ReadBmpBytes(const std::string& name, const std::vector<uint8_t>& bytes, Image& image) {
    BmpHeader header;
    const std::string bad = ParseBmpHeader(bytes, header);
    if (!bad.empty()) {
        return name + ": " + bad;
    }
    const int32_t channels = header.bits <= 8 && PaletteIsGrey(header.palette) ? 1 : 3;
    Shape(image, header.width, header.height, channels, 8);
    StoreBmpPixels(bytes, header, image);
    return {};
}

// The kind is told by the picture's first bytes, not its name.
std::string ReadPictureBytes(const std::string& name, const std::vector<uint8_t>& bytes, Image& image) {
    if (bytes.size() < 2) {
        return name + ": too short to be a picture";
    }
    if (bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6')) {
        return ReadPnmBytes(name, bytes, image);
    }
    if (bytes[0] == 'B' && bytes[1] == 'M') {
        return ReadBmpBytes(name, bytes, image);
    }
    return name + ": not a PNG, binary PGM/PPM or BMP file";
}

// A PNG picture streams from standard input row by row; the other kinds are
// read whole, as from a file.
std::string ReadStandardInputPicture(Image& image) {
    const std::string name = "standard input";
    std::vector<uint8_t> bytes(sizeof kPngSignature);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), stdin));
    if (bytes.size() == sizeof kPngSignature && std::memcmp(bytes.data(), kPngSignature, bytes.size()) == 0) {
        return ReadPngFrom(name, stdin, static_cast<int>(bytes.size()), image);
    }
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    if (std::ferror(stdin) != 0) {
        return "cannot read standard input: " + std::string(std::strerror(errno));
    }
    return ReadPictureBytes(name, bytes, image);
}

}  // namespace

void Image::Allocate() {
    const size_t count = SamplesPerRow() * static_cast<size_t>(height);
    bytes.clear();
    words.clear();
    if (Deep()) {
        words.assign(count, 0);
    } else {
        bytes.assign(count, 0);
    }
}

PictureKind PictureKindForPath(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) {
        return PictureKind::kUnknown;
    }
    const std::string extension = Lowercase(path.substr(dot + 1));
    if (extension == "png") {
        return PictureKind::kPng;
    }
    if (extension == "ppm" || extension == "pgm" || extension == "pnm") {
        return PictureKind::kPnm;
    }
    if (extension == "bmp") {
        return PictureKind::kBmp;
    }
    return PictureKind::kUnknown;
}

uint16_t ScaleTwelveToSixteen(uint16_t value) {
    return static_cast<uint16_t>((static_cast<uint32_t>(value) * 65535u + 2047u) / 4095u);
}



std::string WritePictureAs(const std::string& path, PictureKind kind, const Image& image) {
    if (kind == PictureKind::kUnknown) {
        return "cannot tell the picture format of " + path + " (use .png, .ppm, .pgm, .pnm or .bmp)";
    }
    if (kind == PictureKind::kBmp && image.Deep()) {
        return "BMP holds 8-bit samples only: write this " + std::to_string(image.bitsPerSample) +
               "-bit image as .png or .pgm";
    }
    if (path == "-") {
        const std::string failure = WritePictureRows(stdout, kind, image);
        if (!failure.empty()) {
            return failure;
        }
        return std::fflush(stdout) != 0 || std::ferror(stdout) != 0
                   ? std::string("cannot write standard output: ") + std::strerror(errno)
                   : std::string();
    }
    FilePointer file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return OpenFailure(path);
    }
    const std::string failure = WritePictureRows(file.get(), kind, image);
    const std::string closing = Finish(std::move(file), path);
    return failure.empty() ? closing : failure;
}

std::string WritePicture(const std::string& path, const Image& image) {
    return WritePictureAs(path, PictureKindForPath(path), image);
}

std::string ReadPicture(const std::string& path, Image& image) {
    if (path == "-") {
        return ReadStandardInputPicture(image);
    }
    uint8_t start[8] = {};
    {
        FilePointer file(std::fopen(path.c_str(), "rb"));
        if (!file) {
            return ReadFailure(path);
        }
        if (std::fread(start, 1, sizeof start, file.get()) < 2) {
            return path + ": too short to be a picture";
        }
        if (std::memcmp(start, kPngSignature, sizeof kPngSignature) == 0) {
            std::rewind(file.get());
            return ReadPngFrom(path, file.get(), 0, image);
        }
    }
    std::vector<uint8_t> bytes;
    const std::string failure = ReadWholeFile(path, bytes);
    return failure.empty() ? ReadPictureBytes(path, bytes, image) : failure;
}

}  // namespace vornimg
