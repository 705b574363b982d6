/*
 * Measures how much kernel memory the filter needs at its peak to decode a large square JPEG. It
 * writes the test image with libjpeg-turbo one row at a time, then decodes it through fltLoad with
 * a callback that discards the rows, so no full output image is held here. The allocation peak is
 * read before and after the load and the difference is printed.
 */
#include "memory_bench.h"

#include <cstdint>
#include <cstdio>
#include <vector>

// After <cstdio>: the peer's header uses FILE and size_t without including them.
#include <jpeglib.h>

#include "kernel_test_control.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace vornbench {

namespace {

constexpr double kMegabyte = 1024.0 * 1024.0;
// Only printed next to the result; exceeding it does not make the measurement fail.
constexpr double kTargetMegabytes = 16.0;

// A picture with detail everywhere, made a row at a time so that the source
// never has to be held whole.
void FillRow(std::vector<uint8_t>& row, int y) {
    const size_t width = row.size() / 3;
    for (size_t x = 0; x < width; ++x) {
        // At x = 1, y = 0 this is 7 + 0 + 1 = 8, which gives the bytes 8, 4 and 247.
        const auto value = static_cast<uint32_t>(x * 7 + static_cast<size_t>(y) * 3 + ((x ^ y) & 31));
        row[3 * x] = static_cast<uint8_t>(value);
        row[3 * x + 1] = static_cast<uint8_t>(value >> 1);
        row[3 * x + 2] = static_cast<uint8_t>(255 - (value & 0xFF));
    }
}

bool WriteLargeJpeg(const std::string& path, int side) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // The library's standard error handler ends the process on a fatal error, so no jump back is
    // set up here.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(side);
    info.image_height = static_cast<JDIMENSION>(side);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // For RGB input the defaults are YCbCr with 2 x 2 luma, the 4:2:0 that the report names.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(side) * 3);
    for (int y = 0; y < side; ++y) {
        FillRow(row, y);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(file) == 0;
}

// Returns success so that the load goes on to the last band.
int32_t VORN_CALL DropRows(uintptr_t, HostBitmap*, const uint8_t*, uint32_t, int32_t, int32_t, uintptr_t) {
    return 1;
}

}  // namespace

bool MeasureLargeDecodeMemory(int side, const std::string& folder) {
    const std::string path = folder + "/large.jpg";
    if (!WriteLargeJpeg(path, side)) {
        std::printf("\ncould not write the %dx%d image\n", side, side);
        return false;
    }
    HostBitmap bitmap{};
    if (KernelInitBitmap(&bitmap, kHostBitmapRecordSize, side, side, 24) != kKernelOk) {
        std::printf("\nthe imaging kernel cannot describe a %dx%d bitmap\n", side, side);
        return false;
    }
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = DropRows;
    request.loadOptions.pageNumber = 1;
    KernelTestReset();
    // The baseline must be taken after the reset and right before the load, so that only what the
    // load adds is reported.
    const uint64_t before = KernelTestPeakBytes(kKernelPoolFirst);
    const int32_t result = fltLoad(&request);
    const double peak = static_cast<double>(KernelTestPeakBytes(kKernelPoolFirst) - before) / kMegabyte;
    KernelBitmapFree(&bitmap, 1);
    std::printf("\nsequential decode of %dx%d 4:2:0 through fltLoad: result %d, peak kernel allocation %.2f MB "
                "(target below %.0f MB)\n",
                side, side, result, peak, kTargetMegabytes);
    // Both 1 and 2 count as a completed load.
    return result == 1 || result == 2;
}

}  // namespace vornbench
