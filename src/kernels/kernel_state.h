// The output and MCU description that the pixel kernels work from.
#pragma once

#include <cstdint>

namespace vorn {

// Pixel formats of the rows exchanged with the host.
enum PixelFormat : uint32_t {
    kPixelGrey8 = 1,
    kPixelGrey16 = 2,
    kPixelBgr24 = 3,
    kPixelBgr32 = 4,
    kPixelPacked4 = 10,
    kPixelGrey12Packed = 11
};

struct KernelGeometry {
    uint32_t pixelFormat;
    uint32_t kernelLayout;
    uint32_t kernelColourModel;
    uint32_t mcuWidth;
    uint32_t mcuHeight;
    uint32_t mcuComponents;
    uint32_t mcuRowBytes;
    uint32_t blocksPerComponent[4];
    // Blocks in one MCU, all components together.
    uint32_t blocksPerMcu;
    // Index of the next MCU within the current MCU row.
    uint32_t mcuColumn;
    // MCUs lost to damaged data that the following MCU rows still have to paint.
    uint32_t pendingLostMcus;
};

// An MCU of samples: at most 64 blocks of 64 samples, in 32-bit slots (the
// 16-bit kernels use the first half of the area).
inline constexpr int kSampleAreaSamples = 64 * 64;

}  // namespace vorn
