/*
 * Takes bands of rows, cuts them to the wanted region and passes them to a picture writer. Deliver
 * opens the output at the first row inside the region; Put then sends rows straight to a writer
 * that takes any order, or else into a RowWindow, a ring that holds them back while they may still
 * come again. ReleaseBelow drains the ring from the top. Complete writes what is left and commits
 * the file, called from Deliver for each pass or from Finish for a single picture.
 */
#include "row_sink.h"

#include <algorithm>
#include <cstring>

namespace vornimg {

namespace {

// Two samples share three bytes, low bits first: bytes 0x34 0x12 0xAB make 0xAB1234, so the even
// sample is 0x234 and the odd one 0xAB1.
uint16_t Packed12Sample(const uint8_t* row, int32_t x) {
    const uint8_t* group = row + 3 * (x / 2);
    const uint32_t bits = group[0] | (group[1] << 8) | (group[2] << 16);
    return static_cast<uint16_t>((x % 2 == 0 ? bits : bits >> 12) & 0xFFF);
}

size_t BytesPerPixel(RowLayout layout) {
    switch (layout) {
        case RowLayout::kBgr24:
            return 3;
        case RowLayout::kGrey8:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

// A number not listed is not refused but taken as 8-bit grey.
RowLayout LayoutForBits(int32_t bitsPerPixel) {
    switch (bitsPerPixel) {
        case 24:
            return RowLayout::kBgr24;
        case 12:
            return RowLayout::kPacked12;
        case 16:
            return RowLayout::kGrey16;
        default:
            return RowLayout::kGrey8;
    }
}

PictureShape ShapeOfPlan(const RowSinkPlan& plan) {
    PictureShape shape;
    shape.width = plan.width;
    shape.height = plan.height;
    shape.channels = plan.layout == RowLayout::kBgr24 ? 3 : 1;
    switch (plan.layout) {
        case RowLayout::kPacked12:
            shape.bitsPerSample = 12;
            break;
        case RowLayout::kGrey16:
            shape.bitsPerSample = 16;
            break;
        default:
            shape.bitsPerSample = 8;
            break;
    }
    return shape;
}

// "out/page.png" with 2 becomes "out/page-2.png". A dot before the last slash belongs to a
// directory, so "a.b/page" becomes "a.b/page-2".
std::string NumberedPath(const std::string& path, int32_t number) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    const std::string extension = hasExtension ? path.substr(dot) : std::string();
    return stem + "-" + std::to_string(number) + extension;
}

// ---------------------------------------------------------------- the window

template <typename T>
void RowWindow<T>::Grow(int32_t rows) {
    const int32_t capacity = std::max(rows, 2 * capacity_);
    std::vector<T> ring(static_cast<size_t>(capacity) * rowSamples_, 0);
    for (int32_t row = base_; row < end_; ++row) {
        // A row's slot is its number modulo the capacity, so rows move when the ring grows: row 6
        // goes from slot 2 of 4 to slot 6 of 8. ring_ and capacity_ change only after the copy, as
        // Slot still has to find the old places.
        std::memcpy(ring.data() + static_cast<size_t>(row % capacity) * rowSamples_, Slot(row), rowSamples_ * sizeof(T));
    }
    ring_.swap(ring);
    capacity_ = capacity;
}

template <typename T>
bool RowWindow<T>::Store(int32_t first, int32_t count, const T* rows, size_t stride) {
    // Rows above base_ have already gone to the writer and cannot be replaced; the band is refused
    // whole.
    if (first < base_) {
        return false;
    }
    if (first + count - base_ > capacity_) {
        Grow(first + count - base_);
    }
    // Rows the filter passed over stay zeros.
    for (int32_t row = end_; row < first; ++row) {
        // Slots are used again, so a skipped row would otherwise show an older row's samples.
        std::memset(Slot(row), 0, rowSamples_ * sizeof(T));
    }
    for (int32_t r = 0; r < count; ++r) {
        std::memcpy(Slot(first + r), rows + static_cast<size_t>(r) * stride, rowSamples_ * sizeof(T));
    }
    // A band given again may end above end_, which must not drop the rows below it.
    end_ = std::max(end_, first + count);
    return true;
}

// Hands over rows in runs that do not wrap round the ring: with capacity 8, rows 6 to 10 go as two
// rows from slot 6, then three from slot 0. base_ moves on only after put succeeds.
template <typename T>
template <typename Put>
std::string RowWindow<T>::Release(int32_t end, Put put) {
    end = std::min(end, end_);
    while (base_ < end) {
        const int32_t slot = base_ % capacity_;
        const int32_t run = std::min(end - base_, capacity_ - slot);
        if (std::string failure = put(base_, run, Slot(base_), rowSamples_); !failure.empty()) {
            return failure;
        }
        base_ += run;
    }
    return {};
}

template <typename T>
void RowWindow<T>::Clear() {
    base_ = end_ = 0;
}

// ---------------------------------------------------------------- the sink

RowSink::RowSink(const RowSinkPlan& plan) : plan_(plan), shape_(ShapeOfPlan(plan)) {
    bytes_.SetRowSamples(shape_.SamplesPerRow());
    words_.SetRowSamples(shape_.SamplesPerRow());
}

std::string RowSink::Open() {
    const std::string path = plan_.perPass ? NumberedPath(plan_.output, passesWritten_ + 1) : plan_.output;
    file_ = std::make_unique<OutputFile>();
    if (std::string failure = file_->Create(path); !failure.empty()) {
        return failure;
    }
    return StartPicture(plan_.kind, shape_, *file_, writer_);
}

std::string RowSink::Put(int32_t first, int32_t count, const uint8_t* rows, size_t stride) {
    if (shape_.Deep()) {
        return PutDeep(first, count, rows, stride);
    }
    // Only the pointer moves; the stride stays that of the full row, and the picture's own row
    // length cuts off the right side.
    rows += static_cast<size_t>(plan_.left) * BytesPerPixel(plan_.layout);
    if (writer_->TakesRowsInAnyOrder()) {
        return writer_->PutRows(first, count, rows, stride, SampleOrder::kBgr);
    }
    if (!bytes_.Store(first, count, rows, stride)) {
        return "the filter delivered row " + std::to_string(first) + " again after it was written";
    }
    return {};
}

// Deep rows become words first, whatever the writer.
std::string RowSink::PutDeep(int32_t first, int32_t count, const uint8_t* rows, size_t stride) {
    const auto width = static_cast<size_t>(shape_.width);
    deepRows_.resize(static_cast<size_t>(count) * width);
    for (int32_t r = 0; r < count; ++r) {
        const uint8_t* row = rows + static_cast<size_t>(r) * stride;
        uint16_t* out = deepRows_.data() + static_cast<size_t>(r) * width;
        for (size_t i = 0; i < width; ++i) {
            const int32_t x = plan_.left + static_cast<int32_t>(i);
            // The left edge is counted in samples because a 12-bit sample may start inside a byte.
            // 16-bit samples come low byte first.
            out[i] = plan_.layout == RowLayout::kPacked12
                         ? Packed12Sample(row, x)
                         : static_cast<uint16_t>(row[2 * x] | (row[2 * x + 1] << 8));
        }
    }
    if (writer_->TakesRowsInAnyOrder()) {
        return writer_->PutDeepRows(first, count, deepRows_.data(), width);
    }
    if (!words_.Store(first, count, deepRows_.data(), width)) {
        return "the filter delivered row " + std::to_string(first) + " again after it was written";
    }
    return {};
}

std::string RowSink::ReleaseBelow(int32_t end) {
    if (writer_->TakesRowsInAnyOrder()) {
        return {};
    }
    PictureWriter& writer = *writer_;
    if (shape_.Deep()) {
        return words_.Release(end, [&writer](int32_t first, int32_t count, const uint16_t* rows, size_t stride) {
            return writer.PutDeepRows(first, count, rows, stride);
        });
    }
    return bytes_.Release(end, [&writer](int32_t first, int32_t count, const uint8_t* rows, size_t stride) {
        return writer.PutRows(first, count, rows, stride, SampleOrder::kBgr);
    });
}

// The picture is written to its end and takes its name; a later pass starts
// a file of its own.
std::string RowSink::Complete() {
    // No row fell in the region, yet a picture is still made, all zeros.
    if (writer_ == nullptr) {
        if (std::string failure = Open(); !failure.empty()) {
            return failure;
        }
    }
    std::string failure = ReleaseBelow(shape_.height);
    if (failure.empty()) {
        failure = writer_->Finish();
    }
    if (failure.empty()) {
        failure = file_->Commit();
    }
    // The writer was made on the file, so it goes first.
    writer_.reset();
    file_.reset();
    bytes_.Clear();
    words_.Clear();
    return failure;
}

int32_t RowSink::Deliver(const uint8_t* rows, size_t bytesPerLine, int32_t firstRow, int32_t rowCount,
                         int32_t bitmapHeight) {
    // Summed in 64 bits, since two large row numbers could overflow 32.
    if (firstRow < 0 || rowCount < 0 || int64_t{firstRow} + rowCount > bitmapHeight) {
        outOfRange_ = true;
        return 1;
    }
    largestBand_ = std::max(largestBand_, rowCount);
    const int32_t rowsEnd = firstRow + rowCount;
    // Rows are counted from the region's top from here on. With top 100, height 50 and a band of
    // rows 96 to 111, first is 0, end is 12, and the first four rows are skipped.
    const int32_t first = std::max(firstRow, plan_.top) - plan_.top;
    const int32_t end = std::min(rowsEnd, plan_.top + plan_.height) - plan_.top;
    if (first < end) {
        if (writer_ == nullptr) {
            failure_ = Open();
        }
        if (failure_.empty()) {
            const uint8_t* from = rows + static_cast<size_t>(first + plan_.top - firstRow) * bytesPerLine;
            failure_ = Put(first, end - first, from, bytesPerLine);
        }
        // One largest band is held back in case it is given again: with bands of 16 and first at
        // 32, only rows below 16 are released. With wholeRedelivery everything waits for Complete.
        if (failure_.empty() && !plan_.wholeRedelivery) {
            failure_ = ReleaseBelow(first - largestBand_);
        }
        if (!failure_.empty()) {
            return 0;
        }
    }
    // With progressive display, a pass is complete when its rows reach the
    // bottom of the picture.
    if (plan_.perPass && rowsEnd - plan_.top >= plan_.height) {
        failure_ = Complete();
        ++passesWritten_;
        return failure_.empty() ? 1 : 0;
    }
    return 1;
}

// Passes are completed in Deliver; Complete here would start another file after the last one.
std::string RowSink::Finish() { return plan_.perPass ? std::string() : Complete(); }

}  // namespace vornimg
