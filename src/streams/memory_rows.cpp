// The row table over a caller's pixel buffer.
#include "frame/context.h"
#include "streams/memory_streams.h"

namespace vorn {

namespace {

struct FieldRows {
    uint32_t first;
    uint32_t step;
    uint32_t count;
};

// The buffer rows one run of table entries covers: every row, or every
// second row from `first`. Runs never reach past the buffer's last row.
FieldRows RowsFrom(uint32_t rows, uint32_t first, uint32_t step) {
    const uint32_t count = first < rows ? (rows - first + step - 1) / step : 0;
    return {first, step, count};
}

FieldRows FirstRun(uint32_t rows, uint32_t mode) {
    const uint32_t first = (mode & kRowsOddField) != 0 ? 1 : 0;
    const uint32_t step = (mode & (kRowsOneField | kRowsBothFields)) != 0 ? 2 : 1;
    return RowsFrom(rows, first, step);
}

// Both fields in one stream: the other field's rows follow the first's.
FieldRows SecondRun(uint32_t rows, uint32_t mode) {
    if ((mode & kRowsBothFields) == 0) {
        return {0, 2, 0};
    }
    return RowsFrom(rows, (mode & kRowsOddField) != 0 ? 0 : 1, 2);
}

uint8_t* RowAddress(uint8_t* pixels, uint32_t row, uint32_t rows, uint32_t lineBytes, uint32_t mode) {
    const uint32_t inMemory = (mode & kRowsBottomUp) != 0 ? rows - 1 - row : row;
    return pixels + static_cast<size_t>(inMemory) * lineBytes;
}

uint8_t** FillRun(uint8_t** entry, const FieldRows& run, uint8_t* pixels, uint32_t rows, uint32_t lineBytes,
                  uint32_t mode) {
    for (uint32_t k = 0; k < run.count; ++k) {
        *entry++ = RowAddress(pixels, run.first + k * run.step, rows, lineBytes, mode);
    }
    return entry;
}

}  // namespace

uint32_t RowTableEntries(uint32_t rows, uint32_t mode) {
    return FirstRun(rows, mode).count + SecondRun(rows, mode).count;
}

int32_t BuildRowTable(uint8_t* pixels, uint8_t*** table, uint32_t rows, uint32_t lineBytes, uint32_t mode) {
    const uint32_t entries = RowTableEntries(rows, mode);
    const uint64_t bytes = static_cast<uint64_t>(entries > 0 ? entries : 1) * sizeof(uint8_t*);
    if (bytes > UINT32_MAX) {
        return kResultNoMemory;
    }
    *table = static_cast<uint8_t**>(KernelAlloc(static_cast<uint32_t>(bytes)));
    if (*table == nullptr) {
        return kResultNoMemory;
    }
    uint8_t** entry = FillRun(*table, FirstRun(rows, mode), pixels, rows, lineBytes, mode);
    FillRun(entry, SecondRun(rows, mode), pixels, rows, lineBytes, mode);
    return kResultOk;
}

}  // namespace vorn
