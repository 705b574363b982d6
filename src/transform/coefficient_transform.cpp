// Rotation and flipping in the coefficient domain. A block's coefficient
// (u, v) of the transposed block is (v, u) of the original, and mirroring a
// block negates its odd frequencies in that direction; the blocks themselves
// move to their mirrored or transposed places, MCU by MCU and inside each
// MCU component by component.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "frame/context.h"
#include "kernels/quant_tables.h"
#include "transform/transform.h"

namespace vorn {

namespace {

constexpr uint32_t kBlockCoefficients = 64;
constexpr uint32_t kBlockSide = 8;
constexpr uint32_t kCodeCount = 8;
constexpr uint32_t kComponentSlots = 4;

// For every code and zig-zag position k of the transformed block: the
// zig-zag position it is taken from, and all ones where it is negated.
struct BlockPermutation {
    uint8_t source[kBlockCoefficients];
    int16_t negate[kBlockCoefficients];
};

constexpr std::array<uint8_t, kBlockCoefficients> MakeNaturalToZigzag() {
    std::array<uint8_t, kBlockCoefficients> inverse{};
    for (uint32_t k = 0; k < kBlockCoefficients; ++k) {
        inverse[kZigzagOrder[k]] = static_cast<uint8_t>(k);
    }
    return inverse;
}

constexpr std::array<uint8_t, kBlockCoefficients> kNaturalToZigzag = MakeNaturalToZigzag();

constexpr BlockPermutation MakePermutation(uint32_t code) {
    BlockPermutation permutation{};
    for (uint32_t k = 0; k < kBlockCoefficients; ++k) {
        const uint32_t row = kZigzagOrder[k] / kBlockSide;
        const uint32_t column = kZigzagOrder[k] % kBlockSide;
        const uint32_t from = Transposes(code) ? column * kBlockSide + row : row * kBlockSide + column;
        const bool rowOdd = (row & 1) != 0;
        const bool columnOdd = (column & 1) != 0;
        const bool negated = (((code & kCodeVerticalFlip) != 0) && rowOdd) !=
                             (((code & kCodeHorizontalMirror) != 0) && columnOdd);
        permutation.source[k] = kNaturalToZigzag[from];
        permutation.negate[k] = static_cast<int16_t>(negated ? -1 : 0);
    }
    return permutation;
}

constexpr std::array<BlockPermutation, kCodeCount> MakePermutations() {
    std::array<BlockPermutation, kCodeCount> all{};
    for (uint32_t code = 0; code < kCodeCount; ++code) {
        all[code] = MakePermutation(code);
    }
    return all;
}

constexpr std::array<BlockPermutation, kCodeCount> kPermutations = MakePermutations();

// The block layout of an MCU: each component's blocks, row by row, in frame order.
struct McuLayout {
    uint32_t count;
    uint32_t h[kComponentSlots];
    uint32_t v[kComponentSlots];
    uint32_t first[kComponentSlots];
    uint32_t blocks;
};

McuLayout LayoutOf(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    McuLayout layout{};
    layout.count = static_cast<uint32_t>(std::clamp<int32_t>(frame.componentCount, 1, kComponentSlots));
    for (uint32_t c = 0; c < layout.count; ++c) {
        layout.h[c] = frame.hSampling[c];
        layout.v[c] = frame.vSampling[c];
        layout.first[c] = layout.blocks;
        layout.blocks += layout.h[c] * layout.v[c];
    }
    return layout;
}

// The grid of kept MCUs and the layout of each, as the steps leave them.
struct Arrangement {
    uint32_t rows;
    uint32_t columns;
    McuLayout layout;
    uint32_t* index;
};

// Where block `b` of an MCU comes from when its components' block arrays
// are rearranged by one step; `step` names the step's code bit.
uint32_t SourceBlock(const McuLayout& before, uint32_t b, uint32_t step) {
    uint32_t c = 0;
    while (c + 1 < before.count && b >= before.first[c + 1]) {
        ++c;
    }
    const uint32_t within = b - before.first[c];
    const uint32_t h = before.h[c];
    const uint32_t v = before.v[c];
    switch (step) {
        case kCodeTranspose: {
            // After the step the component is v blocks wide and h high.
            const uint32_t row = within / v;
            const uint32_t column = within % v;
            return before.first[c] + column * h + row;
        }
        case kCodeVerticalFlip:
            return before.first[c] + (v - 1 - within / h) * h + within % h;
        default:
            return before.first[c] + within / h * h + (h - 1 - within % h);
    }
}

// One step of the arrangement into `next`: the MCU grid and every MCU's blocks.
void ApplyStep(Arrangement& arrangement, uint32_t step, uint32_t* next) {
    const McuLayout& layout = arrangement.layout;
    const uint32_t rows = step == kCodeTranspose ? arrangement.columns : arrangement.rows;
    const uint32_t columns = step == kCodeTranspose ? arrangement.rows : arrangement.columns;
    uint32_t out = 0;
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < columns; ++c) {
            uint32_t fromRow = r;
            uint32_t fromColumn = c;
            if (step == kCodeTranspose) {
                fromRow = c;
                fromColumn = r;
            } else if (step == kCodeVerticalFlip) {
                fromRow = arrangement.rows - 1 - r;
            } else {
                fromColumn = arrangement.columns - 1 - c;
            }
            const uint32_t* mcu =
                arrangement.index + (static_cast<size_t>(fromRow) * arrangement.columns + fromColumn) * layout.blocks;
            for (uint32_t b = 0; b < layout.blocks; ++b) {
                next[out++] = mcu[SourceBlock(layout, b, step)];
            }
        }
    }
    arrangement.rows = rows;
    arrangement.columns = columns;
    if (step == kCodeTranspose) {
        for (uint32_t c = 0; c < layout.count; ++c) {
            std::swap(arrangement.layout.h[c], arrangement.layout.v[c]);
        }
    }
}

// The kept MCUs in store order; the store is `across` MCUs wide.
void FillInitialIndex(const Arrangement& arrangement, uint64_t across) {
    const uint32_t blocks = arrangement.layout.blocks;
    uint32_t out = 0;
    for (uint32_t r = 0; r < arrangement.rows; ++r) {
        for (uint32_t c = 0; c < arrangement.columns; ++c) {
            const uint64_t first = (r * across + c) * blocks * kBlockCoefficients;
            for (uint32_t b = 0; b < blocks; ++b) {
                arrangement.index[out++] = static_cast<uint32_t>(first + b * kBlockCoefficients);
            }
        }
    }
}

}  // namespace

uint32_t TransformCode(uint32_t operation) {
    uint32_t code = 0;
    switch (operation & kTransformRotationMask) {
        case kTransformRotate90:
            code = kCodeTranspose | kCodeHorizontalMirror;
            break;
        case kTransformRotate180:
            code = kCodeVerticalFlip | kCodeHorizontalMirror;
            break;
        case kTransformRotate270:
            code = kCodeTranspose | kCodeVerticalFlip;
            break;
        default:
            break;
    }
    if ((operation & kTransformFlip) != 0) {
        code ^= kCodeVerticalFlip;
    }
    if ((operation & kTransformReverse) != 0) {
        code ^= kCodeHorizontalMirror;
    }
    return code;
}

uint32_t TransposedZigzagPosition(uint32_t k) { return kPermutations[kCodeTranspose].source[k % kBlockCoefficients]; }

bool TransformBlock(const int16_t* block, int16_t* out, uint32_t code, int32_t largest) {
    const BlockPermutation& permutation = kPermutations[code % kCodeCount];
    for (uint32_t k = 0; k < kBlockCoefficients; ++k) {
        // x ^ -1 is -x - 1: adding the mask's 1 back gives -x.
        const int16_t mask = permutation.negate[k];
        out[k] = static_cast<int16_t>((block[permutation.source[k]] ^ mask) - mask);
    }
    int32_t outside = 0;
    for (uint32_t k = 0; k < kBlockCoefficients; ++k) {
        outside |= static_cast<int32_t>(out[k] > largest) | static_cast<int32_t>(out[k] < -largest);
    }
    return outside == 0;
}

int32_t ArrangeBlocks(CodecContext* context, uint32_t code, uint32_t blocksPerMcu) {
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    TransformState& transform = context->transform;
    Arrangement arrangement{};
    arrangement.rows = static_cast<uint32_t>(frame.imageHeight) / bands.mcuPixelHeight;
    arrangement.columns = static_cast<uint32_t>(frame.imageWidth) / bands.mcuPixelWidth;
    arrangement.layout = LayoutOf(context);
    const uint64_t across = (static_cast<uint64_t>(frame.imageWidth) + bands.mcuPixelWidth - 1) / bands.mcuPixelWidth;
    const uint64_t entries = static_cast<uint64_t>(arrangement.rows) * arrangement.columns * blocksPerMcu;
    if (arrangement.layout.blocks != blocksPerMcu || entries == 0 || entries * sizeof(uint32_t) > UINT32_MAX) {
        return kResultNoMemory;
    }
    const auto bytes = static_cast<uint32_t>(entries * sizeof(uint32_t));
    FreeBlock(transform.blockIndex);
    arrangement.index = static_cast<uint32_t*>(KernelAlloc(bytes));
    auto* spare = static_cast<uint32_t*>(KernelAlloc(bytes));
    if (arrangement.index == nullptr || spare == nullptr) {
        FreeBlock(arrangement.index);
        FreeBlock(spare);
        return kResultNoMemory;
    }
    FillInitialIndex(arrangement, across);
    for (const uint32_t step : {kCodeTranspose, kCodeVerticalFlip, kCodeHorizontalMirror}) {
        if ((code & step) != 0) {
            ApplyStep(arrangement, step, spare);
            std::swap(arrangement.index, spare);
        }
    }
    FreeBlock(spare);
    transform.blockIndex = arrangement.index;
    transform.keptMcuRows = arrangement.rows;
    transform.keptMcusPerRow = arrangement.columns;
    return kResultOk;
}

int32_t TransformPixels(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t bytesPerPixel, uint32_t code) {
    const uint64_t bytes = static_cast<uint64_t>(width) * height * bytesPerPixel;
    if (code == 0 || bytes == 0) {
        return kResultOk;
    }
    if (bytes > UINT32_MAX) {
        return kResultNoMemory;
    }
    auto* original = static_cast<uint8_t*>(KernelAlloc(static_cast<uint32_t>(bytes)));
    if (original == nullptr) {
        return kResultNoMemory;
    }
    std::memcpy(original, pixels, static_cast<size_t>(bytes));
    const uint32_t newWidth = Transposes(code) ? height : width;
    const uint32_t newHeight = Transposes(code) ? width : height;
    for (uint32_t y = 0; y < newHeight; ++y) {
        for (uint32_t x = 0; x < newWidth; ++x) {
            // Undo the steps in reverse order to find the source pixel.
            uint32_t sx = (code & kCodeHorizontalMirror) != 0 ? newWidth - 1 - x : x;
            uint32_t sy = (code & kCodeVerticalFlip) != 0 ? newHeight - 1 - y : y;
            if (Transposes(code)) {
                std::swap(sx, sy);
            }
            std::memcpy(pixels + (static_cast<size_t>(y) * newWidth + x) * bytesPerPixel,
                        original + (static_cast<size_t>(sy) * width + sx) * bytesPerPixel, bytesPerPixel);
        }
    }
    KernelFree(original);
    return kResultOk;
}

}  // namespace vorn
