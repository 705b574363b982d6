#include "decoder/coefficient_store.h"

#include <algorithm>
#include <cstring>

#include "frame/context.h"

namespace vorn {

namespace {

constexpr uint64_t kBlockSamples = 64;
constexpr uint64_t kBlockBytes = kBlockSamples * sizeof(int16_t);
constexpr uint64_t kMaskBytes = sizeof(uint64_t);
// Bands of at most this many bytes of blocks. The store of an ordinary
// picture is then one block, which the kernel's heap hands out again to the
// next decode as it did the whole store; a stream whose header claims far
// more than its data reaches takes one band, not the store it claims.
constexpr uint64_t kBandBytes = uint64_t{32} << 20;

struct StoreShape {
    uint64_t rowBlocks;
    uint64_t rows;
};

// Blocks of one MCU row and MCU rows of the image; none when the kernel
// geometry is not set.
StoreShape ShapeOf(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const KernelGeometry& geometry = Kernels(context);
    if (geometry.mcuWidth == 0 || geometry.mcuHeight == 0) {
        return {0, 0};
    }
    const uint64_t across = (static_cast<uint64_t>(frame.imageWidth) + geometry.mcuWidth - 1) / geometry.mcuWidth;
    const uint64_t down = (static_cast<uint64_t>(frame.imageHeight) + geometry.mcuHeight - 1) / geometry.mcuHeight;
    return {across * geometry.blocksPerMcu, down};
}

// The whole store's size in bytes; 0 when it is empty or too large to be had.
uint32_t StoreBytes(const StoreShape& shape) {
    const uint64_t bytes = shape.rowBlocks * shape.rows * kBlockBytes;
    return bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
}

bool BandReady(const StoreBand& band) { return band.blocks != nullptr && band.masks != nullptr; }

// Allocates what band `band` lacks, cleared or not; false when the memory
// cannot be had.
bool AllocateBand(CodecContext* context, const StoreShape& shape, uint32_t band, bool cleared) {
    DecoderPipeline& pipeline = Pipeline(context);
    const uint64_t firstRow = static_cast<uint64_t>(band) * pipeline.storeBandRows;
    const uint64_t blocks = std::min<uint64_t>(pipeline.storeBandRows, shape.rows - firstRow) * shape.rowBlocks;
    const int32_t clear = cleared ? 1 : 0;
    StoreBand& entry = pipeline.storeBands[band];
    if (entry.blocks == nullptr) {
        entry.blocks = static_cast<int16_t*>(KernelAllocClear(static_cast<uint32_t>(blocks * kBlockBytes), clear));
    }
    if (entry.masks == nullptr) {
        entry.masks = static_cast<uint64_t*>(KernelAllocClear(static_cast<uint32_t>(blocks * kMaskBytes), clear));
    }
    return BandReady(entry);
}

// Row `row` of the banded store, its band allocated when missing.
StoreRow RowOfBand(CodecContext* context, const StoreShape& shape, uint32_t row) {
    DecoderPipeline& pipeline = Pipeline(context);
    const uint32_t band = row / pipeline.storeBandRows;
    if (!BandReady(pipeline.storeBands[band]) && !AllocateBand(context, shape, band, false)) {
        return {nullptr, nullptr};
    }
    const StoreBand& entry = pipeline.storeBands[band];
    const uint64_t first = static_cast<uint64_t>(row % pipeline.storeBandRows) * shape.rowBlocks;
    return {entry.blocks + first * kBlockSamples, entry.masks + first};
}

}  // namespace

int32_t AllocateCoefficientStore(CodecContext* context, int32_t mode) {
    const uint32_t bytes = StoreBytes(ShapeOf(context));
    if (bytes == 0) {
        return kResultNoMemory;
    }
    DecoderPipeline& pipeline = Pipeline(context);
    ReleaseCoefficientStore(context);
    const int32_t clear = mode == kMatchDecoder ? 1 : 0;
    pipeline.coefficientStore = static_cast<int16_t*>(KernelAllocClear(bytes, clear));
    pipeline.coefficientCursor = pipeline.coefficientStore;
    return pipeline.coefficientStore == nullptr ? kResultNoMemory : kResultOk;
}

int32_t PlanScanStore(CodecContext* context, bool wholeAtOnce) {
    const StoreShape shape = ShapeOf(context);
    if (StoreBytes(shape) == 0) {
        return kResultNoMemory;
    }
    DecoderPipeline& pipeline = Pipeline(context);
    ReleaseCoefficientStore(context);
    const uint64_t rowBytes = shape.rowBlocks * kBlockBytes;
    const uint64_t bandRows = wholeAtOnce ? shape.rows : std::clamp<uint64_t>(kBandBytes / rowBytes, 1, shape.rows);
    const uint64_t bands = (shape.rows + bandRows - 1) / bandRows;
    pipeline.storeBands = static_cast<StoreBand*>(KernelAllocClear(static_cast<uint32_t>(bands * sizeof(StoreBand)), 1));
    if (pipeline.storeBands == nullptr) {
        return kResultNoMemory;
    }
    pipeline.storeBandCount = static_cast<uint32_t>(bands);
    pipeline.storeBandRows = static_cast<uint32_t>(bandRows);
    if (wholeAtOnce) {
        if (!AllocateBand(context, shape, 0, true)) {
            return kResultNoMemory;
        }
        pipeline.coefficientStore = pipeline.storeBands[0].blocks;
        pipeline.clearedMcuRows = static_cast<uint32_t>(shape.rows);
    }
    pipeline.coefficientCursor = pipeline.coefficientStore;
    return kResultOk;
}

StoreRow ScanStoreRow(CodecContext* context, uint32_t row) {
    DecoderPipeline& pipeline = Pipeline(context);
    const StoreShape shape = ShapeOf(context);
    if (pipeline.storeBands == nullptr || row >= shape.rows) {
        return {nullptr, nullptr};
    }
    // The scans reach the rows from the top down, one after the other.
    for (; pipeline.clearedMcuRows <= row; ++pipeline.clearedMcuRows) {
        const StoreRow cleared = RowOfBand(context, shape, pipeline.clearedMcuRows);
        if (cleared.blocks == nullptr) {
            return cleared;
        }
        std::memset(cleared.blocks, 0, shape.rowBlocks * kBlockBytes);
        std::memset(cleared.masks, 0, shape.rowBlocks * kMaskBytes);
    }
    return RowOfBand(context, shape, row);
}

void ReleaseCoefficientStore(CodecContext* context) {
    DecoderPipeline& pipeline = Pipeline(context);
    if (pipeline.storeBands != nullptr) {
        for (uint32_t band = 0; band < pipeline.storeBandCount; ++band) {
            FreeBlock(pipeline.storeBands[band].blocks);
            FreeBlock(pipeline.storeBands[band].masks);
        }
        FreeBlock(pipeline.storeBands);
        // A store kept whole was the first band.
        pipeline.coefficientStore = nullptr;
    }
    FreeBlock(pipeline.coefficientStore);
    pipeline.coefficientCursor = nullptr;
    pipeline.storeBandCount = 0;
    pipeline.storeBandRows = 0;
    pipeline.clearedMcuRows = 0;
}

}  // namespace vorn
