#include "stream_encode.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "result_names.h"
#include "vornflt/vornflt.h"

namespace vornimg {

namespace {

// The filter takes rows in batches of whole MCU rows: 32 rows suit every
// sampling and the interlaced proprietary streams.
constexpr uint32_t kRowsPerBatch = 32;
constexpr uint32_t kOutputChunk = 65536;

// Rows of a picture file, top to bottom, 8-bit grey or red, green, blue.
class RowReader {
public:
    virtual ~RowReader() = default;
    // Fills one row of width * channels samples; an empty string on success.
    virtual std::string ReadRow(uint8_t* row) = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
};

class FileCloser {
public:
    explicit FileCloser(std::FILE* file) : file_(file) {}
    ~FileCloser() {
        if (file_ != nullptr && file_ != stdin && file_ != stdout) {
            std::fclose(file_);
        }
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    std::FILE* get() const { return file_; }

private:
    std::FILE* file_;
};

// ---------------------------------------------------------------- PGM/PPM

class PnmReader : public RowReader {
public:
    explicit PnmReader(std::FILE* file) : file_(file) {}

    std::string Open(const std::string& path) {
        const int kind = ReadToken();
        channels = kind == 5 ? 1 : kind == 6 ? 3 : 0;
        const int w = ReadToken();
        const int h = ReadToken();
        const int maximum = ReadToken();
        if (channels == 0 || w <= 0 || h <= 0 || maximum <= 0) {
            return path + ": not a binary PGM or PPM file";
        }
        if (maximum != 255) {
            return path + ": a streamed picture needs 8-bit samples (maximum 255)";
        }
        width = w;
        height = h;
        return {};
    }

    std::string ReadRow(uint8_t* row) override {
        const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
        return std::fread(row, 1, bytes, file_) == bytes ? "" : "the picture ends inside its rows";
    }

private:
    // The magic number's digit or a header number; the single white space
    // after the last one is consumed with it. -1 when malformed.
    int ReadToken() {
        int c = std::fgetc(file_);
        for (;;) {
            while (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                c = std::fgetc(file_);
            }
            if (c != '#') {
                break;
            }
            while (c != '\n' && c != EOF) {
                c = std::fgetc(file_);
            }
        }
        if (c == 'P') {
            c = std::fgetc(file_);
            const int digit = c - '0';
            std::fgetc(file_);
            return digit;
        }
        long value = -1;
        while (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
            if (value > 1000000) {
                return -1;
            }
            c = std::fgetc(file_);
        }
        return static_cast<int>(value);
    }

    std::FILE* file_;
};

// ---------------------------------------------------------------- PNG

struct PngJump {
    std::jmp_buf jump;
    char message[200];
};

void PngFail(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngJump*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    std::longjmp(state->jump, 1);
}

void PngQuiet(png_structp, png_const_charp) {}

class PngReader : public RowReader {
public:
    explicit PngReader(std::FILE* file) : file_(file) {}
    ~PngReader() override { png_destroy_read_struct(&png_, &info_, nullptr); }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    std::string Open(const std::string& path) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, PngFail, PngQuiet);
        info_ = png_ != nullptr ? png_create_info_struct(png_) : nullptr;
        if (info_ == nullptr) {
            return path + ": out of memory";
        }
        if (setjmp(errors_.jump) != 0) {
            return path + ": " + errors_.message;
        }
        png_init_io(png_, file_);
        png_read_info(png_, info_);
        if (png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE) {
            return path + ": an interlaced PNG file cannot be read row by row";
        }
        const png_byte type = png_get_color_type(png_, info_);
        png_set_palette_to_rgb(png_);
        png_set_expand_gray_1_2_4_to_8(png_);
        png_set_strip_16(png_);
        png_set_strip_alpha(png_);
        png_read_update_info(png_, info_);
        channels = (type & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;
        width = static_cast<int32_t>(png_get_image_width(png_, info_));
        height = static_cast<int32_t>(png_get_image_height(png_, info_));
        if (png_get_channels(png_, info_) != static_cast<png_byte>(channels)) {
            return path + ": unexpected PNG sample layout";
        }
        return {};
    }

    std::string ReadRow(uint8_t* row) override {
        if (setjmp(errors_.jump) != 0) {
            return errors_.message;
        }
        png_read_row(png_, row, nullptr);
        return {};
    }

private:
    std::FILE* file_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngJump errors_{};
};

std::string OpenReader(const std::string& path, std::FILE* file, std::unique_ptr<RowReader>& reader) {
    const int first = std::fgetc(file);
    if (first == EOF || std::ungetc(first, file) == EOF) {
        return path + ": empty file";
    }
    if (first == 0x89) {
        auto png = std::make_unique<PngReader>(file);
        std::string failure = png->Open(path);
        reader = std::move(png);
        return failure;
    }
    if (first == 'P') {
        auto pnm = std::make_unique<PnmReader>(file);
        std::string failure = pnm->Open(path);
        reader = std::move(pnm);
        return failure;
    }
    return path + ": a streamed picture must be PNG or binary PGM/PPM";
}

// ---------------------------------------------------------------- the stream

struct Sink {
    std::FILE* file;
    bool failed;
};

int32_t VORN_CALL WriteChunk(HostBitmap*, const uint8_t* buffer, uint32_t count, uintptr_t user) {
    auto* sink = reinterpret_cast<Sink*>(user);
    if (std::fwrite(buffer, 1, count, sink->file) != count) {
        sink->failed = true;
        return 0;
    }
    return 1;
}

bool SelectorOf(int32_t format, uint32_t* selector) {
    switch (format) {
        case 5:
            *selector = 0;
            return true;
        case 10:
            *selector = 1;
            return true;
        case 21:
            *selector = 3;
            return true;
        case 23:
            *selector = 5;
            return true;
        default:
            return false;
    }
}

// The filter's rows are blue, green, red.
void SwapToBgr(uint8_t* row, int32_t width) {
    for (int32_t x = 0; x < width; ++x) {
        std::swap(row[3 * x], row[3 * x + 2]);
    }
}

struct Session {
    CompressBufferRequest request{};
    bool started = false;
    ~Session() {
        if (started) {
            CompressHandleRecord record{request.handle};
            fltEndCompressBuffer(&record);
        }
    }
};

std::string OutputName(const StreamEncodeOptions& options) {
    return options.output == "-" ? "standard output" : options.output;
}

// What went wrong while coding: the sink's write, or the filter's code.
std::string CodingFailure(const StreamEncodeOptions& options, const Sink& sink, int32_t result) {
    return OutputName(options) + (sink.failed ? ": cannot write" : ": cannot code: " + ResultText(result));
}

std::string Compress(RowReader& reader, const StreamEncodeOptions& options, uint32_t selector, Sink& sink) {
    HostBitmap bitmap{};
    bitmap.recordSize = kHostBitmapRecordSize;
    bitmap.width = reader.width;
    bitmap.height = reader.height;
    bitmap.bitsPerPixel = reader.channels * 8;
    bitmap.orientation = 1;
    bitmap.order = 1;
    const size_t rowBytes = static_cast<size_t>(reader.width) * static_cast<size_t>(reader.channels);
    std::vector<uint8_t> batch(rowBytes * kRowsPerBatch, 0);
    std::vector<uint8_t> output(kOutputChunk);
    auto session = std::make_unique<Session>();
    CompressBufferRequest& request = session->request;
    request.bitmap = &bitmap;
    request.outputCallback = WriteChunk;
    request.rowBytesPerCall = static_cast<uint32_t>(batch.size());
    request.outputBufferSize = kOutputChunk;
    request.outputBuffer = output.data();
    request.formatSelector = selector;
    request.quality = options.quality;
    request.userValue = reinterpret_cast<uintptr_t>(&sink);
    request.passes = options.passes;
    if (const int32_t result = fltStartCompressBuffer(&request); result != kResultSuccess) {
        return CodingFailure(options, sink, result);
    }
    session->started = true;
    for (int32_t top = 0; top < reader.height; top += static_cast<int32_t>(kRowsPerBatch)) {
        for (uint32_t r = 0; r < kRowsPerBatch && top + static_cast<int32_t>(r) < reader.height; ++r) {
            uint8_t* row = batch.data() + r * rowBytes;
            if (const std::string failure = reader.ReadRow(row); !failure.empty()) {
                return options.input + ": " + failure;
            }
            if (reader.channels == 3) {
                SwapToBgr(row, reader.width);
            }
        }
        CompressRowsRecord rows{batch.data(), request.handle};
        if (const int32_t result = fltCompressBuffer(&rows); result != kResultSuccess) {
            return CodingFailure(options, sink, result);
        }
    }
    session->started = false;
    CompressHandleRecord end{request.handle};
    if (const int32_t result = fltEndCompressBuffer(&end); result != kResultSuccess) {
        return CodingFailure(options, sink, result);
    }
    return {};
}

}  // namespace

int RunStreamEncode(const StreamEncodeOptions& options) {
    uint32_t selector = 0;
    if (!SelectorOf(options.format, &selector)) {
        std::fprintf(stderr, "vornimg encode: --stream writes formats 5, 10, 21 and 23 only\n");
        return kExitUsage;
    }
    const bool toStandardOutput = options.output == "-";
    FileCloser input(options.input == "-" ? stdin : std::fopen(options.input.c_str(), "rb"));
    if (input.get() == nullptr) {
        std::fprintf(stderr, "vornimg encode: %s: %s\n", options.input.c_str(), std::strerror(errno));
        return kExitFileFailed;
    }
    std::unique_ptr<RowReader> reader;
    if (const std::string failure = OpenReader(options.input, input.get(), reader); !failure.empty()) {
        std::fprintf(stderr, "vornimg encode: %s\n", failure.c_str());
        return kExitFileFailed;
    }
    std::string failure;
    {
        FileCloser output(toStandardOutput ? stdout : std::fopen(options.output.c_str(), "wb"));
        if (output.get() == nullptr) {
            std::fprintf(stderr, "vornimg encode: %s: %s\n", options.output.c_str(), std::strerror(errno));
            return kExitFileFailed;
        }
        Sink sink{output.get(), false};
        failure = Compress(*reader, options, selector, sink);
        if (failure.empty() && std::fflush(output.get()) != 0) {
            failure = OutputName(options) + ": cannot write";
        }
    }
    if (!failure.empty()) {
        if (!toStandardOutput) {
            std::remove(options.output.c_str());
        }
        std::fprintf(stderr, "vornimg encode: %s\n", failure.c_str());
        return kExitFileFailed;
    }
    return kExitOk;
}

}  // namespace vornimg
