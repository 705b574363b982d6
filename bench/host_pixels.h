// The host's side of a load that both benchmark programs share: the frame's
// size from fltInfo, and a row callback that copies every delivered band
// into the host's own pixel buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace vornbench {

// The host's side of a load: rows are copied into its own pixel buffer.
struct HostPixels {
    std::vector<uint8_t> bytes;
    int32_t stride = 0;
};

inline int32_t VORN_CALL CopyRows(uintptr_t, HostBitmap* bitmap, const uint8_t* rows, uint32_t, int32_t firstRow,
                                  int32_t rowCount, uintptr_t userData) {
    auto& pixels = *reinterpret_cast<HostPixels*>(userData);
    if (firstRow < 0 || rowCount < 0 || firstRow + rowCount > bitmap->height) {
        return 0;
    }
    std::memcpy(pixels.bytes.data() + static_cast<size_t>(firstRow) * static_cast<size_t>(pixels.stride), rows,
                static_cast<size_t>(rowCount) * static_cast<size_t>(pixels.stride));
    return 1;
}

struct FrameSize {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 0;
};

inline bool ReadFrameSize(const std::string& path, FrameSize& size) {
    const KernelFile handle = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
    if (handle == kKernelBadHandle) {
        return false;
    }
    FileInfoRecord info{};
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    request.loadOptions.pageNumber = 1;
    const int32_t result = fltInfo(&request);
    KernelFileClose(handle);
    size = {info.width, info.height, info.bitsPerPixel};
    return result == 1;
}

}  // namespace vornbench
