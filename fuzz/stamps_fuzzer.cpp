// Reads the stamp of arbitrary bytes through fltGetStamp, every row of the
// bitmap it fills; then puts a small stamp into a copy through fltSetStamp
// and reads that back. The last byte picks the file the stamp is set as (JFIF
// or Exif) and the save flags: an Exif-conformant thumbnail directory (a
// JPEG stamp) or an uncompressed one, in RGB or YCbCr. A kernel block,
// handle or bitmap left behind, or a rewrite left beside the copy, aborts
// the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "kernel_test_control.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace {

constexpr int32_t kFormatJfif = 10;
constexpr int32_t kFormatExif = 98;

volatile uint32_t gChecksum = 0;

// The stamp's rows are read in full, so that a bitmap smaller than it claims shows.
void ReadStamp(const std::string& path) {
    HostBitmap bitmap{};
    StampRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.loadOptions.pageNumber = 1;
    if (fltGetStamp(&request) == 1) {
        std::vector<uint8_t> row(static_cast<size_t>(bitmap.bytesPerLine));
        uint32_t sum = 0;
        for (int32_t y = 0; y < bitmap.height; ++y) {
            KernelBitmapGetRows(&bitmap, row.data(), y, bitmap.bytesPerLine);
            for (uint8_t byte : row) {
                sum += byte;
            }
        }
        gChecksum = gChecksum + sum;
    }
    KernelBitmapFree(&bitmap, 1);
}

// The last byte: bit 0 Exif instead of JFIF, bits 1 and 2 the save flags,
// bits 3 to 5 the stamp's width less one (odd widths meet the 2 x 1 YCbCr
// subsampling), bits 6 and 7 its height less one.
struct StampChoice {
    int32_t format = kFormatJfif;
    uint32_t saveFlags = 0;
    int32_t width = 1;
    int32_t height = 1;
};

StampChoice ChoiceOf(const uint8_t* data, size_t size) {
    StampChoice choice;
    const uint8_t last = size > 0 ? data[size - 1] : 0;
    choice.format = (last & 0x01) != 0 ? kFormatExif : kFormatJfif;
    choice.saveFlags = ((last & 0x02) != 0 ? kSaveExifThumbnail : 0u) | ((last & 0x04) != 0 ? kSaveYccStamp : 0u);
    choice.width = 1 + ((last >> 3) & 0x07);
    choice.height = 1 + (last >> 6);
    return choice;
}

void SetStamp(const std::string& path, const StampChoice& choice, uint8_t shade) {
    HostBitmap stamp{};
    if (KernelBitmapCreate(&stamp, kHostBitmapRecordSize, 1, choice.width, choice.height, 24, 1, 0, 1, 0, 0) != 1) {
        return;
    }
    std::vector<uint8_t> row(static_cast<size_t>(stamp.bytesPerLine));
    for (int32_t y = 0; y < stamp.height; ++y) {
        for (size_t i = 0; i < row.size(); ++i) {
            row[i] = static_cast<uint8_t>(shade + 37 * i + 11 * static_cast<uint32_t>(y));
        }
        KernelBitmapPutRows(&stamp, row.data(), y, stamp.bytesPerLine);
    }
    auto* request = new SetStampRequest{};
    request->fileName = path.c_str();
    request->bitmap = &stamp;
    request->format = choice.format;
    request->saveParameters.flags = choice.saveFlags;
    fltSetStamp(request);
    delete request;
    KernelBitmapFree(&stamp, 1);
}

uint32_t LiveBlocks() { return KernelTestLiveBlocks(kKernelPoolFirst) + KernelTestLiveBlocks(kKernelPoolSecond); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = vorn::fuzz::FuzzFilePath("stamps", ".bin");
    const std::string copy = vorn::fuzz::FuzzFilePath("stamps", "_copy.bin");
    if (!vorn::fuzz::WriteFuzzFile(input, data, size) || !vorn::fuzz::WriteFuzzFile(copy, data, size)) {
        return 0;
    }
    const uint32_t blocks = LiveBlocks();
    const uint32_t handles = KernelTestOpenHandles();
    const uint32_t bitmaps = KernelTestLiveBitmaps();
    ReadStamp(input);
    SetStamp(copy, ChoiceOf(data, size), size > 0 ? data[0] : 0);
    ReadStamp(copy);
    const bool leftover = vorn::fuzz::FuzzFileExists(copy + ".vorntmp");
    if (LiveBlocks() != blocks || KernelTestOpenHandles() != handles || KernelTestLiveBitmaps() != bitmaps ||
        leftover) {
        std::abort();
    }
    std::remove(input.c_str());
    std::remove(copy.c_str());
    return 0;
}
