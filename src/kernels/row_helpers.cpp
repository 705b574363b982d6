#include "kernels/row_helpers.h"

#include <algorithm>
#include <cstring>

#include "kernels/processor_level.h"

namespace vorn {
namespace {

constexpr uint32_t kPixelsPerGroup = 4;
constexpr uint32_t kRowsPerBand = 4;
constexpr uint8_t kWhite = 255;
constexpr uint8_t kBlack = 0;
constexpr uint32_t kAverageGroup = 8;
// Restart markers cycle through 0 to 7.
constexpr int32_t kRestartCycle = 8;

// Bytes of one group of four pixels; 0 for the formats that are not painted.
uint32_t GroupBytes(uint32_t pixelFormat) {
    switch (pixelFormat) {
        case kPixelGrey8:
            return 4;
        case kPixelGrey16:
            return 8;
        case kPixelBgr24:
            return 12;
        case kPixelGrey12Packed:
            return 6;
        default:
            return 0;
    }
}

void PaintRow(uint8_t* row, uint32_t groupBytes, uint32_t byteCount, uint8_t firstValue) {
    uint8_t value = firstValue;
    for (uint32_t start = 0; start < byteCount; start += groupBytes) {
        std::memset(row + start, value, std::min(groupBytes, byteCount - start));
        value = value == kWhite ? kBlack : kWhite;
    }
}

// Paints byteCount bytes from byteOffset in each row: bands of four rows share
// a phase that flips after each band, and the rows after the last full band
// flip it after every row.
void PaintPattern(uint8_t* const* rows, uint32_t rowCount, uint32_t byteOffset, uint32_t groupBytes,
                  uint32_t byteCount) {
    const uint32_t bandedRows = rowCount - rowCount % kRowsPerBand;
    uint8_t phase = kWhite;
    for (uint32_t row = 0; row < rowCount; ++row) {
        PaintRow(rows[row] + byteOffset, groupBytes, byteCount, phase);
        const bool bandEnds = row >= bandedRows || (row + 1) % kRowsPerBand == 0;
        if (bandEnds) {
            phase = phase == kWhite ? kBlack : kWhite;
        }
    }
}

uint32_t PatternBytes(const KernelGeometry& geometry, uint32_t mcuCount) {
    return (geometry.mcuWidth / kPixelsPerGroup) * mcuCount * GroupBytes(geometry.pixelFormat);
}

// Bytes of host pixels in one image row, for the painted formats.
uint32_t ImageRowBytes(CodecContext* context) {
    const uint32_t width = static_cast<uint32_t>(std::max(Frame(context).imageWidth, 0));
    return static_cast<uint32_t>((static_cast<uint64_t>(width) * GroupBytes(Kernels(context).pixelFormat) + 3) /
                                 kPixelsPerGroup);
}

// Paints mcuCount MCUs from MCU column `column` in the region's rows, but not
// beyond the image's right edge: the last MCU of a row may hang over it, and
// the row buffer ends there.
void PaintLostMcus(CodecContext* context, uint8_t* const* rows, const PixelRect& region, uint32_t column,
                   uint32_t mcuCount) {
    const KernelGeometry& geometry = Kernels(context);
    const uint32_t groupBytes = GroupBytes(geometry.pixelFormat);
    if (groupBytes == 0 || region.bottom <= region.top) {
        return;
    }
    const uint64_t offset = static_cast<uint64_t>(geometry.mcuRowBytes) * column;
    const uint32_t rowBytes = ImageRowBytes(context);
    if (offset >= rowBytes) {
        return;
    }
    const uint32_t byteOffset = static_cast<uint32_t>(offset);
    const uint32_t byteCount = std::min<uint32_t>(PatternBytes(geometry, mcuCount), rowBytes - byteOffset);
    PaintPattern(rows + region.top, static_cast<uint32_t>(region.bottom - region.top), byteOffset, groupBytes,
                 byteCount);
}

// The restart intervals skipped by the damage, counted so that the lost
// MCUs are declaredRestartInterval * (skipped + 1). Without a marker to
// resume at, the loss covers the rest of the image.
int32_t SkippedIntervals(const RestartState& restart) {
    if (restart.foundRestart != kNoRestartFound) {
        int32_t skipped = restart.foundRestart - static_cast<int32_t>(restart.expectedRestart);
        return skipped < 0 ? skipped + kRestartCycle : skipped;
    }
    // Without an interval nothing is lost whatever the count; the guard only
    // keeps the division defined.
    if (restart.declaredRestartInterval == 0) {
        return -1;
    }
    return -1 - static_cast<int32_t>(0x7FFFFFFEu / restart.declaredRestartInterval);
}

uint32_t ReportedLoss(CodecContext* context) {
    RestartState& restart = Restarts(context);
    const int32_t skipped = SkippedIntervals(restart);
    restart.expectedRestart = static_cast<uint32_t>(restart.foundRestart);
    restart.mcuInInterval = 0;
    return restart.declaredRestartInterval * static_cast<uint32_t>(skipped + 1);
}

uint32_t McusPerRow(CodecContext* context) {
    const uint32_t mcuWidth = Kernels(context).mcuWidth;
    const uint32_t width = static_cast<uint32_t>(std::max(Frame(context).imageWidth, 0));
    return mcuWidth == 0 ? 0 : (width + mcuWidth - 1) / mcuWidth;
}

}  // namespace

void FillLostMcus(CodecContext* context, uint8_t* const* rows, uint32_t byteOffset, uint32_t mcuCount,
                  uint32_t rowCount) {
    const KernelGeometry& geometry = Kernels(context);
    const uint32_t groupBytes = GroupBytes(geometry.pixelFormat);
    if (groupBytes == 0) {
        return;
    }
    PaintPattern(rows, rowCount, byteOffset, groupBytes, PatternBytes(geometry, mcuCount));
}

int32_t AccountLostMcus(CodecContext* context, uint8_t* const* rows, const PixelRect& region, int32_t* rowFinished,
                        int32_t mode) {
    KernelGeometry& geometry = Kernels(context);
    const uint32_t lost = mode == kLostMcusReported ? ReportedLoss(context) : geometry.pendingLostMcus;
    const uint32_t column = geometry.mcuColumn;
    const uint32_t perRow = McusPerRow(context);
    // The loss may reach 2^32 - 1 MCUs: compare without wrapping.
    if (static_cast<uint64_t>(lost) + column >= perRow) {
        PaintLostMcus(context, rows, region, column, perRow > column ? perRow - column : 0);
        *rowFinished = 1;
        geometry.mcuColumn = 0;
        geometry.pendingLostMcus = static_cast<uint32_t>(static_cast<uint64_t>(lost) + column - perRow);
    } else if (mode == kLostMcusReported) {
        *rowFinished = 0;
        geometry.pendingLostMcus = lost;
    } else {
        PaintLostMcus(context, rows, region, column, lost);
        *rowFinished = 0;
        geometry.mcuColumn = column + lost;
        geometry.pendingLostMcus = 0;
    }
    return kResultOk;
}

void AverageRowsPlain(uint8_t* destination, const uint8_t* rowA, const uint8_t* rowB, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        destination[i] = static_cast<uint8_t>((rowA[i] + rowB[i]) >> 1);
    }
}

void AverageRowsMmxPortable(uint8_t* destination, const uint8_t* rowA, const uint8_t* rowB, uint32_t count) {
    const uint32_t grouped = count - count % kAverageGroup;
    for (uint32_t i = 0; i < grouped; ++i) {
        destination[i] = static_cast<uint8_t>((rowA[i] >> 1) + (rowB[i] >> 1));
    }
    AverageRowsPlain(destination + grouped, rowA + grouped, rowB + grouped, count - grouped);
}

void AverageRowsMmx(uint8_t* destination, const uint8_t* rowA, const uint8_t* rowB, uint32_t count) {
#if VORN_ROW_HELPERS_AVX2
    if (ProcessorHasAvx2()) {
        AverageRowsMmxAvx2(destination, rowA, rowB, count);
        return;
    }
#endif
#if VORN_ROW_HELPERS_SSE2
    if (ProcessorHasSse2()) {
        AverageRowsMmxSse2(destination, rowA, rowB, count);
        return;
    }
#endif
    AverageRowsMmxPortable(destination, rowA, rowB, count);
}

}  // namespace vorn
