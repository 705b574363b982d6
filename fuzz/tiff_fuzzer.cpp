// Reads arbitrary bytes as a TIFF file: the first two bytes become a byte
// order mark (the first byte's low bit chooses which), so that every input
// reaches the TIFF page reader. Runs the header pass with the page count,
// then fltLoad of the chosen page, whole and for its lower right quarter
// (which skips the strips and tiles above and left of it). Pictures over
// four megapixels are left out to keep runs quick.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "kernel_test_control.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace {

constexpr int64_t kLargestPixels = 4 << 20;
constexpr size_t kMarkSize = 2;
constexpr int32_t kPagesTried = 4;

const std::string& InputPath() {
    static const std::string path = vorn::fuzz::FuzzFilePath("tiff", ".tif");
    return path;
}

bool WriteInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() < kMarkSize) {
        bytes.resize(kMarkSize, 0);
    }
    const uint8_t mark = (bytes[0] & 1) != 0 ? 'M' : 'I';
    bytes[0] = mark;
    bytes[1] = mark;
    return vorn::fuzz::WriteFuzzFile(InputPath(), bytes);
}

// The page is taken from a byte the mark overwrote, so that it does not
// change what the reader sees.
int32_t PageOf(const uint8_t* data, size_t size) { return size > 1 ? 1 + data[1] % kPagesTried : 1; }

bool ReadInfo(int32_t page, FileInfoRecord& info) {
    const KernelFile handle = KernelFileOpen(InputPath().c_str(), kKernelOpenRead, kKernelPermitRead);
    if (handle == kKernelBadHandle) {
        return false;
    }
    std::vector<uint8_t> options(kInfoOptionsPageCountByte + 1, 0);
    options[kInfoOptionsPageCountByte] = 0x01;
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    request.infoOptions = options.data();
    request.loadOptions.pageNumber = page;
    const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
    const int32_t result = fltInfo(&request);
    if (KernelTestLiveBlocks(kKernelPoolFirst) != blocks) {
        std::abort();
    }
    KernelFileClose(handle);
    return result == 1;
}

int32_t VORN_CALL DropRows(uintptr_t, HostBitmap*, const uint8_t*, uint32_t, int32_t, int32_t, uintptr_t) { return 1; }

void Load(const FileInfoRecord& info, int32_t page, bool quarter) {
    HostBitmap bitmap{};
    if (KernelInitBitmap(&bitmap, kHostBitmapRecordSize, info.width, info.height, info.bitsPerPixel) != kKernelOk) {
        return;
    }
    LoadRequest request{};
    request.fileName = InputPath().c_str();
    request.bitmap = &bitmap;
    request.rowCallback = DropRows;
    request.inputBufferSize = 4096;
    request.loadOptions.pageNumber = page;
    if (quarter) {
        request.useRegion = 1;
        request.regionX = info.width / 2;
        request.regionY = info.height / 2;
        request.regionWidth = info.width - info.width / 2;
        request.regionHeight = info.height - info.height / 2;
    }
    fltLoad(&request);
    KernelBitmapFree(&bitmap, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int32_t page = PageOf(data, size);
    FileInfoRecord info{};
    if (!WriteInput(data, size) || !ReadInfo(page, info) || info.width <= 0 || info.height <= 0 ||
        static_cast<int64_t>(info.width) * info.height > kLargestPixels) {
        return 0;
    }
    const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
    Load(info, page, false);
    Load(info, page, true);
    if (KernelTestLiveBlocks(kKernelPoolFirst) != blocks) {
        std::abort();
    }
    return 0;
}
