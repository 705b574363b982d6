// The rows fltLoad delivers, written into the picture file as they come.
//
// Bands arrive top to bottom, but not only once: after a damaged interval
// the filter may hand over the band above again, repainted; the bands of a
// tiled page come once per tile, the rows of a tile row again for every
// tile across; and a progressive stream may deliver the whole picture more
// than once. The last rows delivered are the picture. A file that seeks
// takes every band at its place, again if need be, so nothing is held back.
// A picture written strictly in order (PNG, or standard output) keeps the
// latest rows in a window until a band further down shows that no earlier
// one comes back: rows are passed on once they lie more than the largest
// band above the band delivered, so memory follows the bands, not the
// picture. For a progressive stream or a TIFF page (which may be tiled)
// that window is the whole picture: its rows are written when the load
// (or, with progressive display, the pass) ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output_file.h"
#include "picture_format.h"
#include "picture_writer.h"

namespace vornimg {

// How the filter lays out the rows it delivers, chosen by what fltInfo
// reports: colour as blue, green, red bytes; 12-bit grey packed two pixels
// in three bytes; 16-bit grey little-endian words; other grey one byte.
enum class RowLayout { kGrey8, kBgr24, kPacked12, kGrey16 };

RowLayout LayoutForBits(int32_t bitsPerPixel);

// What is decoded where: the rectangle (in image coordinates) of the
// picture written, and where each picture goes. With perPass, every pass
// the filter delivers is written as OUT-1, OUT-2, ...
struct RowSinkPlan {
    RowLayout layout = RowLayout::kGrey8;
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    PictureKind kind = PictureKind::kUnknown;
    std::string output;
    bool perPass = false;
    // Whole passes or tile rows may come again (a progressive stream, a
    // TIFF page).
    bool wholeRedelivery = false;
};

// The picture a plan writes.
PictureShape ShapeOfPlan(const RowSinkPlan& plan);

// "out.png" and 2 give "out-2.png".
std::string NumberedPath(const std::string& path, int32_t number);

// Rows held for a writer that takes them in order, sample type T.
template <typename T>
class RowWindow {
public:
    void SetRowSamples(size_t samples) { rowSamples_ = samples; }
    // Keeps rows [first, first + count); false when some were passed on already.
    bool Store(int32_t first, int32_t count, const T* rows, size_t stride);
    // Hands the rows below end (those held) to put(first, count, rows,
    // stride) in order, and forgets them.
    template <typename Put>
    std::string Release(int32_t end, Put put);
    void Clear();

private:
    void Grow(int32_t rows);
    T* Slot(int32_t row) { return ring_.data() + static_cast<size_t>(row % capacity_) * rowSamples_; }

    size_t rowSamples_ = 0;
    std::vector<T> ring_;
    int32_t capacity_ = 0;
    int32_t base_ = 0;  // the first row held
    int32_t end_ = 0;   // one past the last row held
};

class RowSink {
public:
    explicit RowSink(const RowSinkPlan& plan);

    // The row callback's work, for rowCount rows from firstRow (image
    // coordinates) bytesPerLine apart: 1 goes on, 0 ends the load, failure()
    // saying why. Rows outside the bitmap are noted, not written.
    int32_t Deliver(const uint8_t* rows, size_t bytesPerLine, int32_t firstRow, int32_t rowCount,
                    int32_t bitmapHeight);
    // After the load has succeeded: writes what is held and names the file.
    // A sink destroyed without it leaves no file behind.
    std::string Finish();

    bool outOfRange() const { return outOfRange_; }
    const std::string& failure() const { return failure_; }
    int32_t passesWritten() const { return passesWritten_; }

private:
    std::string Open();
    std::string Put(int32_t first, int32_t count, const uint8_t* rows, size_t stride);
    std::string PutDeep(int32_t first, int32_t count, const uint8_t* rows, size_t stride);
    std::string ReleaseBelow(int32_t end);
    std::string Complete();

    RowSinkPlan plan_;
    PictureShape shape_;
    // The writer refers to the file: it is declared after it, to go first.
    std::unique_ptr<OutputFile> file_;
    std::unique_ptr<PictureWriter> writer_;
    RowWindow<uint8_t> bytes_;
    RowWindow<uint16_t> words_;
    std::vector<uint16_t> deepRows_;
    int32_t largestBand_ = 0;
    int32_t passesWritten_ = 0;
    bool outOfRange_ = false;
    std::string failure_;
};

}  // namespace vornimg
