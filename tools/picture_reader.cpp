/*
 * Turns a picture file into rows on demand. The first bytes of the file choose a reader, whose
 * Open parses the header, refuses what it cannot handle and fills shape_ before the caller sees
 * the reader. Rows are then fetched by number: PGM/PPM and BMP compute a file offset from the row,
 * while PNG counts rows through libpng or copies them out of a picture decoded whole. The reader
 * owns the input file for as long as it lives. Failures travel as text, an empty string meaning
 * success, and libpng's long jumps are caught inside small methods and turned into such text.
 */
#include "picture_reader.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "input_file.h"
#include "png_errors.h"

namespace vornimg {

namespace {

// A picture read whole (an interlaced PNG) of more than this many samples
// is refused before any allocation.
constexpr uint64_t kLargestWholeSamples = uint64_t{1} << 30;
// Deflate codes at most about 1032 bytes in one: a PNG file cannot hold
// more filtered rows than that many times its own size.
constexpr uint64_t kLargestDeflateRatio = 1032;

// Rows are read one at a time, so only the sides are bounded here: what a
// file claims beyond its data fails when the rows are not there (a PGM/PPM
// or BMP file's size is checked at once).
bool SidesAcceptable(uint64_t width, uint64_t height) {
    // The upper bound makes the later casts of both sides to int32_t lossless, and the lower one
    // keeps a row from having zero bytes, which PnmReader goes on to divide by.
    return width >= 1 && height >= 1 && width <= INT32_MAX && height <= INT32_MAX;
}

// An empty Failure() means that the read stopped without an error of the file itself, so the data
// simply ran out.
std::string RowFailure(const InputFile& file) {
    const std::string reason = file.Failure();
    return file.name() + (reason.empty() ? ": the picture ends inside its rows" : ": cannot read: " + reason);
}

// The argument next is the row that would come next, so the message names the one before it: with
// next at 6, asking for row 2 reports "row 2 was asked for after row 5".
std::string OutOfOrder(const InputFile& file, int32_t y, int32_t next) {
    return file.name() + ": row " + std::to_string(y) + " was asked for after row " + std::to_string(next - 1) +
           ": this file is read in order";
}

// Works in place and expects the row red first. Grey rows are left alone, since a swap would treat
// three neighbouring pixels as one.
void ToOrder(uint8_t* row, const PictureShape& shape, SampleOrder order) {
    if (shape.channels == 3 && order == SampleOrder::kBgr) {
        SwapRedAndBlue(row, row, static_cast<size_t>(shape.width));
    }
}

// ---------------------------------------------------------------- PGM/PPM

// The header of a binary PGM or PPM: magic, width, height, maximum, each
// separated by white space where '#' starts a comment to the end of a line,
// and one white space byte before the samples.
class PnmReader final : public PictureReader {
public:
    PnmReader(std::unique_ptr<InputFile> file, bool eightBit) : file_(std::move(file)), eightBit_(eightBit) {}

    // OpenPictureReader has already matched the two magic bytes, so the first is dropped here and
    // the second, '5' or '6', decides between grey and colour.
    std::string Open() {
        InputFile& file = *file_;
        file.Get();
        const int kind = file.Get();
        uint32_t width = 0;
        uint32_t height = 0;
        // The order of these tests is the order of the header: each call consumes its part of the
        // file. The last Get takes exactly one white space byte, because the byte after it may
        // already be a sample that happens to look like white space.
        if (!NextNumber(width) || !NextNumber(height) || !NextNumber(maximum_) || std::isspace(file.Get()) == 0 ||
            maximum_ < 1 || maximum_ > 65535) {
            return file.name() + ": not a binary PGM or PPM file (P5 or P6 with a maximum of 1 to 65535)";
        }
        dataOffset_ = file.Position();
        shape_.channels = kind == '5' ? 1 : 3;
        // Bits() looks at the channel count and the maximum, so both must be set before this call.
        shape_.bitsPerSample = Bits();
        sampleBytes_ = maximum_ > 255 ? 2 : 1;
        rowBytes_ = static_cast<size_t>(width) * static_cast<size_t>(shape_.channels) * sampleBytes_;
        uint64_t size = 0;
        // The sides are tested first, so that a width of 0 cannot reach the division by rowBytes_.
        // The offset is compared with the size before it is subtracted, which would wrap
        // otherwise. Where the size is not known, a short file is found out later, in ReadRaw.
        if (!SidesAcceptable(width, height) ||
            (file.KnownSize(&size) && (size < dataOffset_ || (size - dataOffset_) / rowBytes_ < height))) {
            return file.name() + ": the pixel data is shorter than the header says";
        }
        shape_.width = static_cast<int32_t>(width);
        shape_.height = static_cast<int32_t>(height);
        // One-byte samples are rescaled by lookup. With a maximum of 100, sample 50 becomes (50 *
        // 255 + 50) / 100 = 128; bytes above the maximum, such as 200, are clamped and give 255.
        for (uint32_t value = 0; value < 256; ++value) {
            table_[value] = static_cast<uint8_t>(Rescale(std::min(value, maximum_), maximum_, 255));
        }
        return {};
    }

    // Samples of a maximum of 255 go from the file's buffer into the row in
    // one pass; others through the table or the rescaling.
    std::string ReadRow(int32_t y, uint8_t* destination, SampleOrder order) override {
        const uint8_t* raw = nullptr;
        if (const std::string failure = ReadRaw(y, raw); !failure.empty()) {
            return failure;
        }
        // Copying and swapping are joined for the common maximum of 255, as SwapRedAndBlue can
        // write to a different row than it reads. The other cases convert the samples first and
        // swap in place afterwards.
        const bool swap = shape_.channels == 3 && order == SampleOrder::kBgr;
        if (sampleBytes_ == 1 && maximum_ == 255 && swap) {
            SwapRedAndBlue(raw, destination, static_cast<size_t>(shape_.width));
            return {};
        }
        if (sampleBytes_ == 1 && maximum_ == 255) {
            std::memcpy(destination, raw, rowBytes_);
            return {};
        }
        for (size_t i = 0; i < shape_.SamplesPerRow(); ++i) {
            destination[i] = sampleBytes_ == 1 ? table_[raw[i]] : static_cast<uint8_t>(Sample(raw, i, 255));
        }
        ToOrder(destination, shape_, order);
        return {};
    }

    // Samples are stretched to the full range of the depth that shape() reports, not left on the
    // file's own scale. A maximum of 1000 is reported as 12 bits, so sample 500 becomes (500 *
    // 4095 + 500) / 1000 = 2048.
    std::string ReadDeepRow(int32_t y, uint16_t* destination) override {
        const uint8_t* raw = nullptr;
        if (const std::string failure = ReadRaw(y, raw); !failure.empty()) {
            return failure;
        }
        const uint32_t target = MaximumSample(shape_.bitsPerSample);
        for (size_t i = 0; i < shape_.SamplesPerRow(); ++i) {
            destination[i] = static_cast<uint16_t>(Sample(raw, i, target));
        }
        return {};
    }

private:
    // Grey keeps its depth: 8 bits up to a maximum of 255, 12 up to 4095,
    // else 16; deep colour comes down to 8 bits.
    int32_t Bits() const {
        if (eightBit_ || maximum_ <= 255 || shape_.channels == 3) {
            return 8;
        }
        return maximum_ <= 4095 ? 12 : 16;
    }

    // Skips white space and comments, then reads one decimal number and leaves the byte after it
    // unread. Returns false when there is no digit or the number exceeds 32 bits.
    bool NextNumber(uint32_t& value) {
        InputFile& file = *file_;
        for (int c = file.Peek(); c >= 0 && (std::isspace(c) != 0 || c == '#'); c = file.Peek()) {
            file.Get();
            // Stops in front of the newline, which the outer loop then takes as ordinary white
            // space. The end of the file ends both loops.
            while (c == '#' && file.Peek() >= 0 && file.Peek() != '\n') {
                file.Get();
            }
        }
        uint64_t number = 0;
        bool digits = false;
        // The test against UINT32_MAX stops the loop one digit after the limit is passed, long
        // before the 64-bit number could overflow, however many digits the file has.
        while (std::isdigit(file.Peek()) != 0 && number <= UINT32_MAX) {
            number = number * 10 + static_cast<uint64_t>(file.Get() - '0');
            digits = true;
        }
        value = static_cast<uint32_t>(std::min<uint64_t>(number, UINT32_MAX));
        return digits && number <= UINT32_MAX;
    }

    // Sample i of a raw row, clamped to the maximum and moved onto [0, target].
    uint32_t Sample(const uint8_t* raw, size_t i, uint32_t target) const {
        // Two-byte samples are stored most significant byte first. Clamping to the maximum keeps
        // the result of Rescale within the target and its 32-bit product from overflowing: the
        // largest case, 65535 * 65535 + 32767, still fits.
        const uint32_t sample = sampleBytes_ == 2 ? static_cast<uint32_t>(raw[2 * i] << 8 | raw[2 * i + 1]) : raw[i];
        const uint32_t value = std::min(sample, maximum_);
        return maximum_ == target ? value : Rescale(value, maximum_, target);
    }

    // Row y as the file holds it: in the file's buffer where it fits, else
    // read into a row of its own.
    std::string ReadRaw(int32_t y, const uint8_t*& raw) {
        InputFile& file = *file_;
        const uint64_t at = dataOffset_ + static_cast<uint64_t>(y) * rowBytes_;
        // Rows asked for in sequence find the file already in place and need no seek. When a seek
        // fails, the position is turned back into a row number for the message.
        if (file.Position() != at && !file.SeekTo(at)) {
            return OutOfOrder(file, y, static_cast<int32_t>((file.Position() - dataOffset_) / rowBytes_));
        }
        raw = file.Borrow(rowBytes_);
        if (raw != nullptr) {
            return {};
        }
        // The row is copied only when the file cannot lend it from its buffer, so scratch_ stays
        // empty for as long as borrowing works. Both callers finish with raw before they touch the
        // file again.
        scratch_.resize(rowBytes_);
        raw = scratch_.data();
        return file.Read(scratch_.data(), rowBytes_) ? std::string() : RowFailure(file);
    }

    std::unique_ptr<InputFile> file_;
    // Set when the caller wants deep grey reduced to 8 bits; it acts only through Bits(), and the
    // samples then go through Sample with a target of 255.
    bool eightBit_;
    uint32_t maximum_ = 0;
    uint64_t dataOffset_ = 0;
    size_t sampleBytes_ = 1;
    size_t rowBytes_ = 0;
    uint8_t table_[256] = {};
    std::vector<uint8_t> scratch_;
};

// ---------------------------------------------------------------- BMP

uint32_t Little16(const uint8_t* bytes) { return static_cast<uint32_t>(bytes[0] | bytes[1] << 8); }
// The shift binds tighter than the bitwise or, so the second pair of bytes forms the upper half:
// bytes 54, 4, 0, 0 give 54 + 4 * 256 = 1078.
uint32_t Little32(const uint8_t* bytes) { return Little16(bytes) | Little16(bytes + 2) << 16; }

// Uncompressed rows of 1, 4, 8, 24 or 32 bits, bottom-up unless the height
// is negative, with a palette below 24 bits. A pipe is taken into memory,
// since its bottom-up rows come last first.
class BmpReader final : public PictureReader {
public:
    explicit BmpReader(std::unique_ptr<InputFile> file) : file_(std::move(file)) {}

    // ReadHeader returns its reason without the file's name; the name is added here once for all
    // of them.
    std::string Open() {
        const std::string bad = ReadHeader();
        return bad.empty() ? bad : file_->name() + ": " + bad;
    }

    std::string ReadRow(int32_t y, uint8_t* destination, SampleOrder order) override {
        // Row 0 is the top for the caller, but a bottom-up file stores it last: in a picture 10
        // rows high, row 0 is stored row 9.
        const uint32_t stored = topDown_ ? static_cast<uint32_t>(y) : static_cast<uint32_t>(shape_.height - 1 - y);
        const uint64_t at = dataOffset_ + static_cast<uint64_t>(stored) * stride_;
        // Pixels of 24 bits already have the caller's layout, so they are read straight into the
        // destination without the padding at the end of the stored row. They arrive blue first,
        // hence the swap for kRgb, the reverse of the other readers.
        if (bits_ == 24) {
            if (!file_->ReadAt(at, destination, shape_.SamplesPerRow())) {
                return RowFailure(*file_);
            }
            if (order == SampleOrder::kRgb) {
                SwapRedAndBlue(destination, destination, static_cast<size_t>(shape_.width));
            }
            return {};
        }
        row_.resize(stride_);
        if (!file_->ReadAt(at, row_.data(), stride_)) {
            return RowFailure(*file_);
        }
        ExpandRow(destination, order);
        return {};
    }

    // Open leaves bitsPerSample at its default of 8, so a caller that goes by shape().Deep() does
    // not come here.
    std::string ReadDeepRow(int32_t, uint16_t*) override { return file_->name() + ": BMP has 8-bit samples only"; }

private:
    std::string ReadHeader() {
        InputFile& file = *file_;
        // The 14-byte file header and the first 40 bytes of the info header. A longer info header
        // is accepted; its size is used to find the palette behind it.
        uint8_t header[54] = {};
        if (!file.Read(header, sizeof header) || header[0] != 'B' || header[1] != 'M') {
            return "BMP: truncated header";
        }
        const uint32_t infoSize = Little32(header + 14);
        const auto width = static_cast<int32_t>(Little32(header + 18));
        const auto height = static_cast<int32_t>(Little32(header + 22));
        bits_ = Little16(header + 28);
        const uint32_t compression = Little32(header + 30);
        const bool plain = compression == 0 || (compression == 3 && bits_ == 32);
        if (infoSize < 40 || !plain || (bits_ != 1 && bits_ != 4 && bits_ != 8 && bits_ != 24 && bits_ != 32)) {
            return "BMP: only uncompressed 1-, 4-, 8-, 24- and 32-bit files are read";
        }
        // INT32_MIN is refused because it has no positive counterpart, so the negation that yields
        // the row count would overflow.
        if (width <= 0 || height == 0 || height == INT32_MIN) {
            return "BMP: bad size";
        }
        topDown_ = height < 0;
        const uint32_t rows = static_cast<uint32_t>(height < 0 ? -height : height);
        dataOffset_ = Little32(header + 10);
        // Stored rows are padded to whole 32-bit words. Five pixels of 24 bits take 120 bits, and
        // (120 + 31) / 32 * 4 gives 16 bytes for the 15 in use.
        stride_ = (static_cast<size_t>(width) * bits_ + 31) / 32 * 4;
        if (bits_ <= 8) {
            if (const std::string bad = ReadPalette(infoSize, Little32(header + 46)); !bad.empty()) {
                return bad;
            }
        }
        uint64_t size = 0;
        // The order matters: a pipe has to be in memory before its size is asked for, and the
        // offset must be known to lie within the size before the subtraction. The rows are
        // compared by dividing, so nothing is multiplied that could overflow.
        if (!file.TakeIntoMemory() || !file.KnownSize(&size) || dataOffset_ > size ||
            (size - dataOffset_) / stride_ < rows) {
            return "BMP: the pixel data is shorter than the header says";
        }
        shape_.width = width;
        shape_.height = static_cast<int32_t>(rows);
        // Needs the palette read above. A palette picture whose entries are all grey is handed out
        // with one channel; any other becomes colour.
        shape_.channels = bits_ <= 8 && PaletteIsGrey() ? 1 : 3;
        return {};
    }

    std::string ReadPalette(uint32_t infoSize, uint32_t used) {
        // A count of 0, or one not below the number of colours the depth allows, stands for the
        // full palette: 256 entries at 8 bits. A count of 16 at 8 bits reads 16 entries, or 64
        // bytes.
        const size_t entries = used != 0 && used < (1u << bits_) ? used : (size_t{1} << bits_);
        const uint64_t start = 14 + static_cast<uint64_t>(infoSize);
        if (start + 4 * entries > dataOffset_) {
            return "BMP: the palette overlaps the pixel data";
        }
        palette_.assign(4 * entries, 0);
        if (!file_->SeekTo(start) || !file_->Read(palette_.data(), palette_.size())) {
            return "BMP: the pixel data is shorter than the header says";
        }
        // Filled up with black to one entry for each possible index, so that a pixel pointing past
        // the entries the file supplied still finds one. ExpandRow relies on this and does not
        // check the index.
        palette_.resize(size_t{4} << bits_, 0);
        return {};
    }

    bool PaletteIsGrey() const {
        for (size_t i = 0; i < palette_.size(); i += 4) {
            if (palette_[i] != palette_[i + 1] || palette_[i] != palette_[i + 2]) {
                return false;
            }
        }
        return true;
    }

    // The leftmost pixel sits in the highest bits of a byte. At 4 bits, pixel 3 starts at bit 12,
    // which is byte 1 with a shift of 8 - 4 - 4 = 0, its lower half.
    uint32_t Index(uint32_t x) const {
        const uint32_t bit = x * bits_;
        const uint32_t shift = 8 - bits_ - bit % 8;
        return (row_[bit / 8] >> shift) & ((1u << bits_) - 1u);
    }

    // Palette entries and 32-bit pixels are blue, green, red (and one more).
    void ExpandRow(uint8_t* destination, SampleOrder order) const {
        const bool redFirst = order == SampleOrder::kRgb;
        for (uint32_t x = 0; x < static_cast<uint32_t>(shape_.width); ++x) {
            const uint8_t* bgr = bits_ <= 8 ? palette_.data() + 4 * Index(x) : row_.data() + 4 * static_cast<size_t>(x);
            // In a grey palette the three colour bytes are equal, so the first one serves as the
            // sample.
            if (shape_.channels == 1) {
                destination[x] = bgr[0];
                continue;
            }
            uint8_t* out = destination + 3 * static_cast<size_t>(x);
            out[0] = bgr[redFirst ? 2 : 0];
            out[1] = bgr[1];
            out[2] = bgr[redFirst ? 0 : 2];
        }
    }

    std::unique_ptr<InputFile> file_;
    uint32_t bits_ = 0;
    bool topDown_ = false;
    uint64_t dataOffset_ = 0;
    size_t stride_ = 0;
    std::vector<uint8_t> palette_;  // blue, green, red, 0 per entry
    std::vector<uint8_t> row_;
};

// ---------------------------------------------------------------- PNG

void PngRead(png_structp png, png_bytep data, png_size_t length) {
    // libpng counts on this callback to deliver all the bytes it asked for, so a short read must
    // not return normally; it ends in png_error.
    auto* file = static_cast<InputFile*>(png_get_io_ptr(png));
    if (file->Read(data, length)) {
        return;
    }
    // The long jump passes over destructors: the reason is copied out first.
    char reason[160] = "the file ends inside its data";
    {
        // The block closes before png_error is called, so the string is already destroyed when the
        // jump leaves the function. The reason is cut to fit the array if it is longer.
        const std::string failure = file->Failure();
        if (!failure.empty()) {
            std::snprintf(reason, sizeof reason, "%s", failure.c_str());
        }
    }
    png_error(png, reason);
}

// libpng expands palettes and small grey depths to 8 bits, drops alpha and
// brings 16-bit colour (and, asked to, 16-bit grey) to 8 bits; 16-bit grey
// stays deep.
class PngReader final : public PictureReader {
public:
    PngReader(std::unique_ptr<InputFile> file, bool eightBit) : file_(std::move(file)), eightBit_(eightBit) {}
    // Also runs after an Open that failed early: libpng accepts pointers that are still null. The
    // file is a member and so is destroyed after this body.
    ~PngReader() override { png_destroy_read_struct(&png_, &info_, nullptr); }
    // libpng keeps the address of errors_ and of the file, and the destructor frees png_, so two
    // objects must not share them.
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    std::string Open() {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, PngError, PngWarning);
        info_ = png_ != nullptr ? png_create_info_struct(png_) : nullptr;
        if (info_ == nullptr) {
            return file_->name() + ": cannot start the PNG reader";
        }
        if (!ReadInfo()) {
            return Failure();
        }
        // These getters describe the rows after the conversions that ReadInfo asked for, not the
        // layout stored in the file. That is why only 1 or 3 channels are expected.
        const png_uint_32 width = png_get_image_width(png_, info_);
        const png_uint_32 height = png_get_image_height(png_, info_);
        const int32_t channels = png_get_channels(png_, info_);
        const bool deep = png_get_bit_depth(png_, info_) == 16;
        if ((channels != 1 && channels != 3) || !SidesAcceptable(width, height)) {
            return file_->name() + ": PNG: unsupported layout or size";
        }
        shape_.width = static_cast<int32_t>(width);
        shape_.height = static_cast<int32_t>(height);
        shape_.channels = channels;
        shape_.bitsPerSample = deep ? (significantBits_ == 12 ? 12 : 16) : 8;
        rowBytes_ = png_get_rowbytes(png_, info_);
        return interlaced_ ? ReadInterlaced() : std::string();
    }

    // Fills rowBytes_ bytes, which is one per sample in an 8-bit picture; deep pictures have two
    // and go through ReadDeepRow.
    std::string ReadRow(int32_t y, uint8_t* destination, SampleOrder order) override {
        if (const std::string failure = RowInto(y, destination); !failure.empty()) {
            return failure;
        }
        ToOrder(destination, shape_, order);
        return {};
    }

    // Deep rows are big-endian 16-bit; an sBIT of 12 brings them back to the
    // 12-bit samples that the writer spread over the 16-bit range.
    std::string ReadDeepRow(int32_t y, uint16_t* destination) override {
        row_.resize(rowBytes_);
        if (const std::string failure = RowInto(y, row_.data()); !failure.empty()) {
            return failure;
        }
        for (size_t i = 0; i < shape_.SamplesPerRow(); ++i) {
            const uint32_t value = static_cast<uint32_t>(row_[2 * i] << 8 | row_[2 * i + 1]);
            // Undoes the writer's spreading: 2048 of 4095 was stored as 32776, and (32776 * 4095 +
            // 32767) / 65535 gives 2048 again.
            destination[i] = static_cast<uint16_t>(significantBits_ == 12 ? Rescale(value, 65535, 4095) : value);
        }
        return {};
    }

private:
    std::string Failure() const { return file_->name() + ": PNG: " + errors_.message; }

    bool ReadInfo() {
        // An error inside libpng returns here a second time with a nonzero value. The jump is
        // valid only while this function is running, so each method that lets libpng read sets its
        // own. No local with a destructor may live across these calls.
        if (setjmp(errors_.jump) != 0) {
            return false;
        }
        png_set_read_fn(png_, file_.get(), PngRead);
        png_read_info(png_, info_);
        png_color_8p significant = nullptr;
        if (png_get_sBIT(png_, info_, &significant) != 0 && significant != nullptr) {
            significantBits_ = significant->gray;
        }
        png_set_expand(png_);
        png_set_strip_alpha(png_);
        // Tests the colour type of the file itself. Grey keeps its 16 bits unless eightBit_ is
        // set.
        if (eightBit_ || (png_get_color_type(png_, info_) & PNG_COLOR_MASK_COLOR) != 0) {
            png_set_strip_16(png_);
        }
        // Returns the number of passes, 1 for a picture that is not interlaced. It has to come
        // before png_read_update_info, which settles the conversions and refreshes what the
        // getters report.
        interlaced_ = png_set_interlace_handling(png_) > 1;
        png_read_update_info(png_, info_);
        return true;
    }

    // An interlaced picture's passes revisit every row, so it is read
    // whole; a file too short to hold that many rows is refused first.
    std::string ReadInterlaced() {
        const uint64_t bytes = static_cast<uint64_t>(rowBytes_) * static_cast<uint64_t>(shape_.height);
        uint64_t size = 0;
        // Checked before whole_ is allocated. A colour picture of 20000 x 20000 has 1.2 billion
        // samples, above the limit of 1073741824, and is refused.
        if (shape_.SamplesPerRow() * static_cast<uint64_t>(shape_.height) > kLargestWholeSamples) {
            return file_->name() + ": PNG: an interlaced picture of " + std::to_string(shape_.width) + " x " +
                   std::to_string(shape_.height) + " pixels is too large to be read whole";
        }
        if (file_->KnownSize(&size) && bytes > size * kLargestDeflateRatio) {
            return file_->name() + ": PNG: the file is too short for a picture of " + std::to_string(shape_.width) +
                   " x " + std::to_string(shape_.height) + " pixels";
        }
        whole_.resize(bytes);
        // These pointers lead into whole_, which must therefore not be resized once they are set.
        rows_.resize(static_cast<size_t>(shape_.height));
        for (size_t y = 0; y < rows_.size(); ++y) {
            rows_[y] = whole_.data() + y * rowBytes_;
        }
        return ReadImage() ? std::string() : Failure();
    }

    bool ReadImage() {
        if (setjmp(errors_.jump) != 0) {
            return false;
        }
        png_read_image(png_, rows_.data());
        return true;
    }

    bool ReadOneRow(uint8_t* destination) {
        if (setjmp(errors_.jump) != 0) {
            return false;
        }
        png_read_row(png_, destination, nullptr);
        return true;
    }

    // Common path of both row methods. An interlaced picture is already decoded, so its rows can
    // be copied in any order; otherwise libpng only moves forward.
    std::string RowInto(int32_t y, uint8_t* destination) {
        if (interlaced_) {
            std::memcpy(destination, whole_.data() + static_cast<size_t>(y) * rowBytes_, rowBytes_);
            return {};
        }
        if (y < next_) {
            return OutOfOrder(*file_, y, next_);
        }
        // Rows passed over still have to be decoded: with next_ at 3, asking for row 5 reads rows
        // 3 and 4 into skipped_ and leaves next_ at 6.
        for (; next_ < y; ++next_) {
            skipped_.resize(rowBytes_);
            if (!ReadOneRow(skipped_.data())) {
                return Failure();
            }
        }
        ++next_;
        return ReadOneRow(destination) ? std::string() : Failure();
    }

    std::unique_ptr<InputFile> file_;
    bool eightBit_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrors errors_{};
    int32_t significantBits_ = 0;
    bool interlaced_ = false;
    size_t rowBytes_ = 0;
    int32_t next_ = 0;
    std::vector<uint8_t> row_;
    std::vector<uint8_t> skipped_;
    std::vector<uint8_t> whole_;
    std::vector<png_bytep> rows_;
};

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The caller's reader is assigned only after Open succeeds; on failure it keeps its old value and
// the new reader, with the file it owns, is destroyed.
template <typename Reader, typename... Options>
std::string Begin(std::unique_ptr<InputFile> file, std::unique_ptr<PictureReader>& reader, Options... options) {
    auto made = std::make_unique<Reader>(std::move(file), options...);
    std::string failure = made->Open();
    if (failure.empty()) {
        reader = std::move(made);
    }
    return failure;
}

}  // namespace

std::string OpenPictureReader(const std::string& path, bool eightBit, std::unique_ptr<PictureReader>& reader) {
    auto file = std::make_unique<InputFile>();
    if (std::string failure = file->Open(path); !failure.empty()) {
        return failure;
    }
    uint8_t start[sizeof kPngSignature] = {};
    size_t got = 0;
    // The count is tested before Get is called, so no byte beyond the signature's length is
    // consumed. A shorter file ends the loop early, with got telling how many bytes are valid.
    for (int c = 0; got < sizeof start && (c = file->Get()) >= 0; ++got) {
        start[got] = static_cast<uint8_t>(c);
    }
    // The first bytes are still in the buffer, so even a pipe goes back.
    if (got < 2 || !file->SeekTo(0)) {
        return file->name() + ": too short to be a picture";
    }
    // All eight bytes must have been read and match; the other two formats are told by two bytes,
    // which is why anything shorter was refused above.
    if (got == sizeof kPngSignature && std::memcmp(start, kPngSignature, got) == 0) {
        return Begin<PngReader>(std::move(file), reader, eightBit);
    }
    if (start[0] == 'P' && (start[1] == '5' || start[1] == '6')) {
        return Begin<PnmReader>(std::move(file), reader, eightBit);
    }
    if (start[0] == 'B' && start[1] == 'M') {
        // Takes no eightBit, since this reader's samples have 8 bits anyway.
        return Begin<BmpReader>(std::move(file), reader);
    }
    return file->name() + ": not a PNG, binary PGM/PPM or BMP file";
}

}  // namespace vornimg
