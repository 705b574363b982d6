// Feeds arbitrary bytes to the header pass through fltInfo, from a kernel
// memory file so that no disk is touched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernel_test_control.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    if (KernelMemFileOpen(&memory, &file, kKernelMemFileRead, copy.data(), static_cast<uint32_t>(copy.size())) !=
        kKernelOk) {
        return 0;
    }
    const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
    FileInfoRecord info{};
    InfoRequest request{};
    request.fileHandle = file;
    request.fileInfo = &info;
    request.loadOptions.pageNumber = 1;
    fltInfo(&request);
    if (KernelTestLiveBlocks(kKernelPoolFirst) != blocks) {
        std::abort();
    }
    KernelFileClose(file);
    void* block = nullptr;
    uint32_t length = 0;
    KernelMemFileClose(memory, &block, &length);
    return 0;
}
