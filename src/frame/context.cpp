/*
 * Creates a codec context, gives it its defaults and takes it apart again. Creation yields a
 * zeroed, aligned block, and ResetCodecDefaults then rebuilds the codec state from a sampling
 * layout and the colour model it implies. Tear-down is split: ShutdownCodec releases what coding
 * acquired, ReleaseInputBuffers the input side, and DestroyCodecContext the block itself, which
 * must go last because the others reach their pointers through it.
 */
#include "frame/context.h"

#include <cstring>

#include "decoder/decode_pipeline.h"
#include "decoder/table_pool.h"
#include "encoder/encode_pipeline.h"
#include "encoder/huffman_optimiser.h"
#include "frame/colour_bridge.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

constexpr uintptr_t kContextAlignment = 32;

// The gamut OpenLabDecoding passes on unless the marker state is changed after the reset.
const int32_t kDefaultLabGamut[6] = {0, 100, 128, 170, 96, 200};

struct LayoutModel {
    uint32_t layout;
    uint32_t colourModel;
};

// Layouts the defaults accept, and the colour model each implies; any other
// value falls back to two-by-one colour.
LayoutModel ResolveDefaultLayout(uint32_t layout) {
    switch (layout) {
        case 0:
        case 9:
            return {layout, 0};
        case 2:
        case 3:
        case 4:
        case 5:
            return {layout, 2};
        case 10:
            return {layout, 6};
        case 11:
            return {layout, 7};
        case 12:
            return {layout, 8};
        // Layout 1 also lands here, as the fallback is its own pair. An unknown value such as 7
        // becomes 1 as well, which keeps the table lookups on known indexes.
        default:
            return {1, 2};
    }
}

// The encoder's defaults: a quality number of 25 and a single pass.
constexpr uint32_t kDefaultQualityNumber = 25;
constexpr int32_t kDefaultPasses = 1;

// Sets only some fields and leaves the rest as CodecState{} made them, so it has to run after that
// assignment.
void LoadFrameDefaults(FrameFields& frame) {
    frame.stripWidth = kWholeImage;
    frame.stripHeight = kWholeImage;
    frame.samplePrecision = 8;
    frame.densityUnit = kDensityNone;
    frame.regionRight = kWholeImage;
    frame.regionBottom = kWholeImage;
    frame.pageNumber = 1;
    frame.scrambleStart = kNoScrambledRegion;
    frame.orientation = 1;
    frame.passes = kDefaultPasses;
}

void LoadMarkerDefaults(MarkerState& marker) {
    marker.searchWindow = 4000;
    marker.lastMarker = 0xFF;
    for (uint32_t& id : marker.componentId) {
        id = 255;
    }
    std::memcpy(marker.labGamut, kDefaultLabGamut, sizeof marker.labGamut);
}

}  // namespace

CodecContext* CreateCodecContext() {
    void* block = KernelAllocClear(sizeof(CodecContext) + kContextAlignment - 1, 1);
    if (block == nullptr) {
        return nullptr;
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
    // Rounds up to a multiple of 32, which the 31 spare bytes make room for: 0x1008 + 0x1F is
    // 0x1027, and masking gives 0x1020. The mask works only while the alignment is a power of two.
    const uintptr_t aligned = (address + kContextAlignment - 1) & ~(kContextAlignment - 1);
    auto* context = reinterpret_cast<CodecContext*>(aligned);
    // The aligned address may differ from the allocated one, and only the latter can be given back
    // to KernelFree.
    context->allocationBase = block;
    context->fileHandle = kKernelBadHandle;
    return context;
}

// Frees the block alone. Buffers, tables and the open file must be dealt with before, since their
// pointers and handle vanish with it.
void DestroyCodecContext(CodecContext* context) {
    if (context != nullptr) {
        KernelFree(context->allocationBase);
    }
}

void ResetCodecDefaults(CodecContext* context, uint32_t layout) {
    CodecState& state = context->state;
    // Replaces the whole state, so pointers held in it are dropped without being freed. The input
    // buffers, file handle and colour conversion lie outside it and survive.
    state = CodecState{};
    LoadFrameDefaults(state.frame);
    LoadMarkerDefaults(state.marker);
    state.window.segmentRemaining = kUnboundedSegment;
    state.window.readAhead = kDefaultReadAhead;
    std::memcpy(state.layouts, kSamplingLayouts, sizeof state.layouts);
    state.pools[kTableQuant].elementSize = 256;
    state.pools[kTableDc].elementSize = 33;
    state.pools[kTableAc].elementSize = 272;
    state.restart.foundRestart = -1;
    state.proprietary.qualityNumber = kDefaultQualityNumber;

    // The resolved layout is stored, not the requested one: a request for 7 leaves samplingLayout
    // 1 and colourModel 2.
    const LayoutModel chosen = ResolveDefaultLayout(layout);
    const SamplingLayout& entry = kSamplingLayouts[chosen.layout];
    const ColourModel& model = kColourModels[chosen.colourModel];
    FrameFields& frame = state.frame;
    frame.samplingLayout = chosen.layout;
    frame.colourModel = chosen.colourModel;
    frame.componentCount = static_cast<int32_t>(model.componentCount);
    std::memcpy(frame.hSampling, entry.hFactor, sizeof frame.hSampling);
    std::memcpy(frame.vSampling, entry.vFactor, sizeof frame.vSampling);
    std::memcpy(frame.componentBits, model.componentBits, sizeof frame.componentBits);
    std::memcpy(frame.componentExtra, model.componentExtra, sizeof frame.componentExtra);

    // These pointers lead into the context itself, so a context must not be copied or moved
    // bytewise. Each reset also restores their original order.
    for (int block = 0; block < 32; ++block) {
        context->coefficientBlocks[block] = context->coefficientArea[block];
    }
}

// FreeBlock clears each pointer, so calling this again after a failed attach, which has already
// released the buffers, does nothing.
void ReleaseInputBuffers(CodecContext* context) {
    FreeBlock(context->segmentBuffer);
    FreeBlock(context->inputBuffer);
}

// The colour library's conversion goes last: nothing released before it
// still converts through it.
void ShutdownCodec(CodecContext* context) {
    // ReadHeaders refuses a context whose decoder state is not 0. The input buffers and the file
    // are left to the caller.
    Frame(context).decoderState = 0;
    ReleaseTablePools(context);
    ReleaseDecoderBuffers(context);
    ReleaseEncoderBuffers(context);
    ReleaseStatistics(context);
    CloseConversion(context);
}

// A reset replaces the marker state, so these pointers have to be set again after it, as
// ReadHeaders does before parsing.
void PointTablesAtAreas(CodecContext* context) {
    MarkerState& marker = Markers(context);
    for (int slot = 0; slot < 4; ++slot) {
        marker.quantTable[slot] = context->quantArea[slot];
        marker.dcTable[slot] = context->dcSpecArea[slot];
        marker.acTable[slot] = context->acSpecArea[slot];
    }
}

}  // namespace vorn
