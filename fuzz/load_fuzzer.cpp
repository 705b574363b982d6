// Decodes arbitrary bytes through fltLoad at every kernel level, from a file
// of the process's own in the temporary folder (the load path opens files by
// name). Pictures over four megapixels are left out to keep runs quick.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_files.h"
#include "kernel_test_control.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace {

constexpr int64_t kLargestPixels = 4 << 20;
// Load-option flags that choose kernel levels 0 and 1; none gives level 2.
constexpr uint32_t kLevelFlags[] = {0x100, 0x200, 0};

const std::string& InputPath() {
    static const std::string path = vorn::fuzz::FuzzFilePath("load", ".jpg");
    return path;
}

bool ReadInfo(FileInfoRecord& info) {
    const KernelFile handle = KernelFileOpen(InputPath().c_str(), kKernelOpenRead, kKernelPermitRead);
    if (handle == kKernelBadHandle) {
        return false;
    }
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    request.loadOptions.pageNumber = 1;
    const int32_t result = fltInfo(&request);
    KernelFileClose(handle);
    return result == 1;
}

int32_t VORN_CALL DropRows(uintptr_t, HostBitmap*, const uint8_t*, uint32_t, int32_t, int32_t, uintptr_t) { return 1; }

void LoadAtLevel(const FileInfoRecord& info, uint32_t flags) {
    HostBitmap bitmap{};
    if (KernelInitBitmap(&bitmap, kHostBitmapRecordSize, info.width, info.height, info.bitsPerPixel) != kKernelOk) {
        return;
    }
    LoadRequest request{};
    request.fileName = InputPath().c_str();
    request.bitmap = &bitmap;
    request.rowCallback = DropRows;
    request.inputBufferSize = 4096;
    request.loadOptions.pageNumber = 1;
    request.loadOptions.flags = flags;
    fltLoad(&request);
    KernelBitmapFree(&bitmap, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FileInfoRecord info{};
    if (!vorn::fuzz::WriteFuzzFile(InputPath(), data, size) || !ReadInfo(info) || info.width <= 0 ||
        info.height <= 0 || static_cast<int64_t>(info.width) * info.height > kLargestPixels) {
        return 0;
    }
    const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
    for (uint32_t flags : kLevelFlags) {
        LoadAtLevel(info, flags);
    }
    if (KernelTestLiveBlocks(kKernelPoolFirst) != blocks) {
        std::abort();
    }
    return 0;
}
