/*
 * Writes a picture in bands of rows to an output file that the caller owns. StartPicture checks
 * that the format can hold the shape, creates the writer for the kind and has it write its header;
 * bands then follow through PutRows or PutDeepRows, and Finish completes the file, including rows
 * that were not delivered. On a file that seeks, PGM/PPM and BMP bands go to offsets computed from
 * their row numbers. Without seeking, PGM/PPM needs its rows in order and BMP collects them in
 * memory, while PNG needs order on any file. Methods return an empty string on success, else the
 * reason.
 */
#include "picture_writer.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "png_errors.h"

namespace vornimg {

namespace {

// The argument expected is the writer's next_, the first row not yet written.
std::string RowsOutOfOrder(int32_t first, int32_t expected) {
    return "rows from " + std::to_string(first) + " came where row " + std::to_string(expected) +
           " was due: this picture format is written top to bottom";
}

// 8-bit rows as the file keeps them: red first, or as they are.
// A negative stride walks the rows upwards.
void CopyRows(const uint8_t* rows, ptrdiff_t stride, int32_t count, SampleOrder from, SampleOrder to,
              const PictureShape& shape, uint8_t* out, size_t outStride) {
    // Copies just the samples. If outStride is larger, the bytes between rows keep what they held,
    // so callers that pad must clear the buffer beforehand.
    const size_t bytes = shape.SamplesPerRow();
    const bool swap = shape.channels == 3 && from != to;
    for (int32_t r = 0; r < count; ++r) {
        // With a negative stride, rows must point at the last row in memory, from which r * stride
        // steps back.
        const uint8_t* source = rows + r * stride;
        uint8_t* destination = out + static_cast<size_t>(r) * outStride;
        if (swap) {
            SwapRedAndBlue(source, destination, static_cast<size_t>(shape.width));
        } else {
            std::memcpy(destination, source, bytes);
        }
    }
}

// Samples of more than 8 bits, most significant byte first.
void PutBigEndian(const uint16_t* samples, size_t count, uint8_t* out) {
    // Shifting makes the result independent of the machine's byte order: 0x0ABC becomes 0x0A,
    // 0xBC.
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = static_cast<uint8_t>(samples[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(samples[i]);
    }
}

// ---------------------------------------------------------------- PGM/PPM

// A file that seeks takes each band at its place; standard output and
// devices take the rows in order.
class PnmWriter final : public PictureWriter {
public:
    PnmWriter(OutputFile& file, const PictureShape& shape) : file_(file), shape_(shape) {
        rowBytes_ = shape.SamplesPerRow() * (shape.Deep() ? 2 : 1);
    }

    // The length of the header is where row 0 begins, and Place builds its offsets on it. An 8-bit
    // grey picture of 640 x 480 has "P5", "640 480" and "255" with their newlines, 15 bytes. A
    // 12-bit one states 4095 as its maximum.
    std::string Start() {
        const std::string header = std::string("P") + (shape_.channels == 1 ? "5" : "6") + "\n" +
                                   std::to_string(shape_.width) + " " + std::to_string(shape_.height) + "\n" +
                                   std::to_string(MaximumSample(shape_.bitsPerSample)) + "\n";
        headerBytes_ = header.size();
        return file_.Write(header.data(), header.size()) ? std::string() : file_.Failure();
    }

    bool TakesRowsInAnyOrder() const override { return file_.Seekable(); }

    std::string PutRows(int32_t first, int32_t count, const uint8_t* rows, size_t stride,
                        SampleOrder order) override {
        // Rows that already have the file's layout, red first and without gaps, are written from
        // the caller's memory. Anything else is packed into scratch_ first.
        if (order == SampleOrder::kRgb && stride == rowBytes_) {
            return Place(first, count, rows);
        }
        scratch_.resize(static_cast<size_t>(count) * rowBytes_);
        CopyRows(rows, static_cast<ptrdiff_t>(stride), count, order, SampleOrder::kRgb, shape_, scratch_.data(),
                 rowBytes_);
        return Place(first, count, scratch_.data());
    }

    // Here stride counts 16-bit samples, as the pointer arithmetic shows, whereas in PutRows it
    // counts bytes.
    std::string PutDeepRows(int32_t first, int32_t count, const uint16_t* rows, size_t stride) override {
        scratch_.resize(static_cast<size_t>(count) * rowBytes_);
        for (int32_t r = 0; r < count; ++r) {
            PutBigEndian(rows + static_cast<size_t>(r) * stride, shape_.SamplesPerRow(),
                         scratch_.data() + static_cast<size_t>(r) * rowBytes_);
        }
        return Place(first, count, scratch_.data());
    }

    // A file that seeks is brought to its full length, header included, since bands may have left
    // its end unwritten. Otherwise the missing rows are written as zeros, which is black.
    std::string Finish() override {
        if (file_.Seekable()) {
            return file_.Extend(headerBytes_ + rowBytes_ * static_cast<uint64_t>(shape_.height)) ? std::string()
                                                                                                 : file_.Failure();
        }
        const std::vector<uint8_t> zeros(rowBytes_, 0);
        for (; next_ < shape_.height; ++next_) {
            if (!file_.Write(zeros.data(), zeros.size())) {
                return file_.Failure();
            }
        }
        return {};
    }

private:
    // With 15 header bytes and 1920 bytes a row, a band starting at row 2 goes to 15 + 2 * 1920 =
    // 3855. Only output that does not seek checks the order and counts rows in next_.
    std::string Place(int32_t first, int32_t count, const uint8_t* bytes) {
        const size_t length = static_cast<size_t>(count) * rowBytes_;
        if (file_.Seekable()) {
            return file_.WriteAt(headerBytes_ + rowBytes_ * static_cast<uint64_t>(first), bytes, length)
                       ? std::string()
                       : file_.Failure();
        }
        if (first != next_) {
            return RowsOutOfOrder(first, next_);
        }
        next_ += count;
        return file_.Write(bytes, length) ? std::string() : file_.Failure();
    }

    OutputFile& file_;
    PictureShape shape_;
    size_t rowBytes_ = 0;
    size_t headerBytes_ = 0;
    int32_t next_ = 0;
    std::vector<uint8_t> scratch_;
};

// ---------------------------------------------------------------- BMP

void PutLittle16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Lower half first, so 1078 is stored as the bytes 54, 4, 0, 0.
void PutLittle32(std::vector<uint8_t>& out, uint32_t value) {
    PutLittle16(out, value & 0xFFFF);
    PutLittle16(out, value >> 16);
}

// Bottom-up rows (a positive height, which every reader takes), blue first,
// each padded to a multiple of 4 bytes; grey through a grey palette. In a
// file that seeks, each band goes to its place at once: the band's rows are
// neighbours there too, in the opposite order. Standard output takes the
// rows only once the picture is complete, from the bottom up.
class BmpWriter final : public PictureWriter {
public:
    BmpWriter(OutputFile& file, const PictureShape& shape) : file_(file), shape_(shape) {
        // Rounds up to a multiple of 4: a colour row of 5 pixels has 15 bytes, and (15 + 3) with
        // its two lowest bits cleared is 16.
        stride_ = (shape.SamplesPerRow() + 3) & ~size_t{3};
        paletteBytes_ = shape.channels == 1 ? 256u * 4u : 0u;
        // The pixel data starts at byte 54 in a colour file and at 14 + 40 + 1024 = 1078 in a grey
        // one, behind the palette.
        dataOffset_ = 14u + 40u + paletteBytes_;
    }

    std::string Start() {
        const uint64_t imageBytes = static_cast<uint64_t>(stride_) * static_cast<uint64_t>(shape_.height);
        // The header stores the file size and the image size in 32 bits. The sum is formed in 64
        // bits, so this test is exact, and once it passes, the casts and the addition in Header
        // cannot overflow.
        if (dataOffset_ + imageBytes > UINT32_MAX) {
            return "BMP cannot hold a picture of " + std::to_string(shape_.width) + " x " +
                   std::to_string(shape_.height) + " pixels: write it as .png or .ppm";
        }
        const std::vector<uint8_t> header = Header(static_cast<uint32_t>(imageBytes));
        return file_.Write(header.data(), header.size()) ? std::string() : file_.Failure();
    }

    // Holds for output that does not seek as well, because its rows are kept in held_ until
    // Finish.
    bool TakesRowsInAnyOrder() const override { return true; }

    std::string PutRows(int32_t first, int32_t count, const uint8_t* rows, size_t stride,
                        SampleOrder order) override {
        if (!file_.Seekable()) {
            const size_t end = static_cast<size_t>(first + count) * stride_;
            // Grows to the end of the lowest band seen so far and does not shrink when a higher
            // band arrives later. New bytes are zero, which covers both padding and rows that have
            // not come. The rows are kept top to bottom here.
            held_.resize(std::max(held_.size(), end), 0);
            CopyRows(rows, static_cast<ptrdiff_t>(stride), count, order, SampleOrder::kBgr, shape_,
                     held_.data() + static_cast<size_t>(first) * stride_, stride_);
            return {};
        }
        // Clears what an earlier band left behind, so the padding bytes that CopyRows skips are
        // zero.
        scratch_.assign(static_cast<size_t>(count) * stride_, 0);
        // The band's last row is the file's first of it.
        CopyRows(rows + static_cast<size_t>(count - 1) * stride, -static_cast<ptrdiff_t>(stride), count, order,
                 SampleOrder::kBgr, shape_, scratch_.data(), stride_);
        // In a picture of 100 rows, a band of 5 from row 10 covers stored rows 85 to 89. The write
        // starts at 100 - 10 - 5 = 85, which is row 14, the band's last.
        const uint64_t at = dataOffset_ + static_cast<uint64_t>(shape_.height - first - count) * stride_;
        return file_.WriteAt(at, scratch_.data(), scratch_.size()) ? std::string() : file_.Failure();
    }

    // StartPicture turns a deep shape away before a writer is made, through CheckPictureShape.
    std::string PutDeepRows(int32_t, int32_t, const uint16_t*, size_t) override {
        return "BMP holds 8-bit samples only";
    }

    std::string Finish() override {
        const uint64_t imageBytes = static_cast<uint64_t>(stride_) * static_cast<uint64_t>(shape_.height);
        if (file_.Seekable()) {
            return file_.Extend(dataOffset_ + imageBytes) ? std::string() : file_.Failure();
        }
        // Rows below the last band delivered are added as zeros before the whole picture goes out
        // from the bottom row up.
        held_.resize(static_cast<size_t>(imageBytes), 0);
        for (int32_t y = shape_.height - 1; y >= 0; --y) {
            if (!file_.Write(held_.data() + static_cast<size_t>(y) * stride_, stride_)) {
                return file_.Failure();
            }
        }
        return {};
    }

private:
    // The fields must be pushed in exactly this order and width: 14 bytes of file header, 40 of
    // info header, then the palette. dataOffset_ is computed separately from the same sizes, so a
    // change here must be matched in the constructor.
    std::vector<uint8_t> Header(uint32_t imageBytes) const {
        std::vector<uint8_t> out;
        out.push_back('B');
        out.push_back('M');
        PutLittle32(out, dataOffset_ + imageBytes);
        PutLittle32(out, 0);
        PutLittle32(out, dataOffset_);
        PutLittle32(out, 40);
        PutLittle32(out, static_cast<uint32_t>(shape_.width));
        PutLittle32(out, static_cast<uint32_t>(shape_.height));
        PutLittle16(out, 1);
        PutLittle16(out, static_cast<uint32_t>(8 * shape_.channels));
        PutLittle32(out, 0);
        PutLittle32(out, imageBytes);
        PutLittle32(out, 2835);  // 72 dots per inch
        PutLittle32(out, 2835);
        PutLittle32(out, shape_.channels == 1 ? 256 : 0);
        PutLittle32(out, 0);
        // Runs 256 times for grey and not at all for colour, where paletteBytes_ is 0. Entry n is
        // the grey of level n, so a sample serves directly as its index.
        for (uint32_t level = 0; level < paletteBytes_ / 4; ++level) {
            const auto grey = static_cast<uint8_t>(level);
            out.insert(out.end(), {grey, grey, grey, 0});
        }
        return out;
    }

    OutputFile& file_;
    PictureShape shape_;
    size_t stride_ = 0;
    uint32_t paletteBytes_ = 0;
    uint32_t dataOffset_ = 0;
    std::vector<uint8_t> scratch_;
    // The whole picture in file layout, used only where the output does not seek.
    std::vector<uint8_t> held_;
};

// ---------------------------------------------------------------- PNG

void PngWrite(png_structp png, png_bytep data, png_size_t length) {
    // libpng has no return value to look at here, so a failed write is reported through png_error,
    // which does not come back. Control resumes at the setjmp of the method that called libpng.
    auto* file = static_cast<OutputFile*>(png_get_io_ptr(png));
    if (!file->Write(data, length)) {
        png_error(png, "the file cannot be written");
    }
}

// Does nothing, but has to be given: with a null flush function libpng would fall back on its
// default, which takes the io pointer for a C stream.
void PngFlush(png_structp) {}

// The Up filter with run-length matching: on photographs (an 8-megapixel
// decode) about 150 ms for 3.7 MB, where libpng's defaults (every filter
// tried per row, deflate level 6) take 1.4 s for 3.8 MB.
constexpr int kPngCompressionLevel = 1;
// Size of the buffer that compressed data gathers in, and so the most that one data chunk carries:
// 131072 bytes.
constexpr png_size_t kPngChunkBytes = size_t{128} << 10;

// libpng holds pointers to errors_ and to the output file from Start on, so the object must stay
// where it was built; Begin makes it on the heap and moves only the pointer to it.
class PngWriter final : public PictureWriter {
public:
    PngWriter(OutputFile& file, const PictureShape& shape) : file_(file), shape_(shape) {}
    // Accepts null pointers, so it also serves a writer whose Start failed.
    ~PngWriter() override { png_destroy_write_struct(&png_, &info_); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    std::string Start() {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors_, PngError, PngWarning);
        info_ = png_ != nullptr ? png_create_info_struct(png_) : nullptr;
        if (info_ == nullptr) {
            return "cannot start the PNG writer";
        }
        // Room for one row in the file's layout. It takes the swapped colours, the bytes of deep
        // samples and, in Finish, the zeros.
        row_.resize(shape_.SamplesPerRow() * (shape_.Deep() ? 2 : 1));
        return WriteHeader() ? std::string() : Failure();
    }

    bool TakesRowsInAnyOrder() const override { return false; }

    std::string PutRows(int32_t first, int32_t count, const uint8_t* rows, size_t stride,
                        SampleOrder order) override {
        if (first != next_) {
            return RowsOutOfOrder(first, next_);
        }
        const bool swap = shape_.channels == 3 && order != SampleOrder::kRgb;
        for (int32_t r = 0; r < count; ++r) {
            const uint8_t* row = rows + static_cast<size_t>(r) * stride;
            if (swap) {
                // The caller's rows are const, so the swap goes into row_ instead of working in
                // place. Rows that are red first or grey are passed to libpng without a copy.
                SwapRedAndBlue(row, row_.data(), static_cast<size_t>(shape_.width));
                row = row_.data();
            }
            if (!WriteRow(row)) {
                return Failure();
            }
        }
        return {};
    }

    // Deep samples are spread over the 16-bit range; the sBIT chunk says how
    // many bits are significant.
    std::string PutDeepRows(int32_t first, int32_t count, const uint16_t* rows, size_t stride) override {
        if (first != next_) {
            return RowsOutOfOrder(first, next_);
        }
        const uint32_t maximum = MaximumSample(shape_.bitsPerSample);
        for (int32_t r = 0; r < count; ++r) {
            const uint16_t* samples = rows + static_cast<size_t>(r) * stride;
            for (size_t i = 0; i < shape_.SamplesPerRow(); ++i) {
                // At 12 bits the maximum is 4095: sample 4095 becomes 65535 and 2048 becomes (2048
                // * 65535 + 2047) / 4095 = 32776. At 16 bits the value is unchanged.
                const uint32_t scaled = Rescale(samples[i], maximum, 65535);
                row_[2 * i] = static_cast<uint8_t>(scaled >> 8);
                row_[2 * i + 1] = static_cast<uint8_t>(scaled);
            }
            if (!WriteRow(row_.data())) {
                return Failure();
            }
        }
        return {};
    }

    // Rows that were not delivered are written black, so the image data is complete before the end
    // chunk. WriteRow advances next_, which is what ends the loop.
    std::string Finish() override {
        std::fill(row_.begin(), row_.end(), 0);
        while (next_ < shape_.height) {
            if (!WriteRow(row_.data())) {
                return Failure();
            }
        }
        return WriteEnd() ? std::string() : Failure();
    }

private:
    std::string Failure() const { return std::string("PNG: ") + errors_.message; }

    bool WriteHeader() {
        // A libpng error lands here with a nonzero value. As the jump skips destructors, these
        // small methods hold no local that needs one, and the text is built by the caller from
        // errors_.message.
        if (setjmp(errors_.jump) != 0) {
            return false;
        }
        png_set_write_fn(png_, &file_, PngWrite, PngFlush);
        png_set_IHDR(png_, info_, static_cast<png_uint_32>(shape_.width), static_cast<png_uint_32>(shape_.height),
                     shape_.Deep() ? 16 : 8, shape_.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // The filter and compression settings have to be in place before the first row, when
        // libpng sets up its compressor.
        png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
        png_set_compression_level(png_, kPngCompressionLevel);
        png_set_compression_strategy(png_, Z_RLE);
        png_set_compression_buffer_size(png_, kPngChunkBytes);
        if (shape_.Deep() && shape_.bitsPerSample < 16) {
            // Readers that care can recover the original samples exactly.
            png_color_8 significant{};
            significant.gray = significant.red = significant.green = significant.blue =
                static_cast<png_byte>(shape_.bitsPerSample);
            png_set_sBIT(png_, info_, &significant);
        }
        png_write_info(png_, info_);
        return true;
    }

    bool WriteRow(const uint8_t* row) {
        // This case does not come from libpng, so the message is filled in by hand for Failure()
        // to pick up. The count goes up only after a row has been written.
        if (next_ >= shape_.height) {
            std::snprintf(errors_.message, sizeof errors_.message, "more rows than the picture's %d", shape_.height);
            return false;
        }
        if (setjmp(errors_.jump) != 0) {
            return false;
        }
        png_write_row(png_, row);
        ++next_;
        return true;
    }

    bool WriteEnd() {
        if (setjmp(errors_.jump) != 0) {
            return false;
        }
        png_write_end(png_, info_);
        return true;
    }

    // A reference, not owned: the file must outlive the writer.
    OutputFile& file_;
    PictureShape shape_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrors errors_{};
    std::vector<uint8_t> row_;
    int32_t next_ = 0;
};

// The writer is handed over even when Start fails, so the caller has to go by the returned text
// and not by whether the pointer is set.
template <typename Writer>
std::string Begin(OutputFile& file, const PictureShape& shape, std::unique_ptr<PictureWriter>& writer) {
    auto made = std::make_unique<Writer>(file, shape);
    const std::string failure = made->Start();
    writer = std::move(made);
    return failure;
}

}  // namespace

// Needs no output file, so a caller can ask before creating one. StartPicture asks again for
// itself.
std::string CheckPictureShape(PictureKind kind, const PictureShape& shape) {
    if (kind == PictureKind::kUnknown) {
        return "cannot tell the picture format (use .png, .ppm, .pgm, .pnm or .bmp)";
    }
    if (kind == PictureKind::kBmp && shape.Deep()) {
        return "BMP holds 8-bit samples only: write this " + std::to_string(shape.bitsPerSample) +
               "-bit image as .png or .pgm";
    }
    return {};
}

std::string StartPicture(PictureKind kind, const PictureShape& shape, OutputFile& file,
                         std::unique_ptr<PictureWriter>& writer) {
    if (std::string failure = CheckPictureShape(kind, shape); !failure.empty()) {
        return failure;
    }
    switch (kind) {
        case PictureKind::kPng:
            return Begin<PngWriter>(file, shape, writer);
        case PictureKind::kPnm:
            return Begin<PnmWriter>(file, shape, writer);
        // Only kBmp arrives here, since kUnknown was refused by the check above.
        default:
            return Begin<BmpWriter>(file, shape, writer);
    }
}

}  // namespace vornimg
