#include "image_io.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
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

std::string WritePng(const std::string& path, const Image& image) {
    FilePointer file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return OpenFailure(path);
    }
    PngErrorState errors;
    const std::string failure = WritePngRows(file.get(), image, errors);
    const std::string closing = Finish(std::move(file), path);
    return failure.empty() ? closing : failure;
}

std::string WritePnm(const std::string& path, const Image& image) {
    FilePointer file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return OpenFailure(path);
    }
    std::fprintf(file.get(), "P%c\n%d %d\n%u\n", image.channels == 1 ? '5' : '6', image.width, image.height,
                 MaximumSample(image.bitsPerSample));
    if (!image.Deep()) {
        std::fwrite(image.bytes.data(), 1, image.bytes.size(), file.get());
        return Finish(std::move(file), path);
    }
    // Samples above 255 are two bytes each, most significant first.
    std::vector<uint8_t> row(image.SamplesPerRow() * 2);
    for (int32_t y = 0; y < image.height; ++y) {
        const uint16_t* source = image.words.data() + static_cast<size_t>(y) * image.SamplesPerRow();
        for (size_t i = 0; i < image.SamplesPerRow(); ++i) {
            row[2 * i] = static_cast<uint8_t>(source[i] >> 8);
            row[2 * i + 1] = static_cast<uint8_t>(source[i]);
        }
        std::fwrite(row.data(), 1, row.size(), file.get());
    }
    return Finish(std::move(file), path);
}

std::string WriteBmp(const std::string& path, const Image& image) {
    if (image.Deep()) {
        return "BMP holds 8-bit samples only: write this " + std::to_string(image.bitsPerSample) +
               "-bit image as .png or .pgm";
    }
    const std::vector<uint8_t> bytes = BmpFile(image);
    FilePointer file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return OpenFailure(path);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    return Finish(std::move(file), path);
}

std::string WritePicture(const std::string& path, const Image& image) {
    switch (PictureKindForPath(path)) {
        case PictureKind::kPng:
            return WritePng(path, image);
        case PictureKind::kPnm:
            return WritePnm(path, image);
        case PictureKind::kBmp:
            return WriteBmp(path, image);
        case PictureKind::kUnknown:
            break;
    }
    return "cannot tell the picture format of " + path + " (use .png, .ppm, .pgm, .pnm or .bmp)";
}

}  // namespace vornimg
