// The per-call codec context. Each subsystem owns a sub-record defined in its
// own header; the frame owns the fields listed in FrameFields and the fixed
// table areas.
#pragma once

#include <cstdint>

#include "decoder/bit_reader_state.h"
#include "decoder/marker_state.h"
#include "decoder/pipeline_state.h"
#include "decoder/proprietary_state.h"
#include "decoder/restart_state.h"
#include "decoder/table_pool_state.h"
#include "decoder/tiff_state.h"
#include "encoder/bit_writer_state.h"
#include "encoder/encode_pipeline_state.h"
#include "encoder/encoder_state.h"
#include "encoder/optimiser_state.h"
#include "frame/band_state.h"
#include "frame/colour_state.h"
#include "kernels/kernel_state.h"
#include "metadata/comments_state.h"
#include "metadata/listing_state.h"
#include "metadata/stamps_state.h"
#include "metadata/tag_state.h"
#include "streams/byte_window.h"
#include "streams/memory_streams.h"
#include "transform/transform_state.h"
#include "vornflt/kernel.h"
#include "vornflt/result_codes.h"

namespace vorn {

// Bits of the context's flag word that several subsystems share.
enum ContextFlag : uint32_t {
    kFlagProgressive = 0x00000004,
    kFlagOldStyleTiff = 0x00000008,
    kFlagAdobe = 0x00000010,
    kFlagAlternativeOrder = 0x00000020,
    kFlagExtendedHeader = 0x00000040,
    kFlagThumbnail = 0x00000080,
    kFlagExif = 0x00000100,
    kFlagLossless = 0x00000800,
    kFlagLab = 0x00002000,
    kFlagTiffColourOrder = 0x00004000,
    kFlagNoColourTransform = 0x00008000,
    kFlagTiffProprietaryPage = 0x00040000,
    kFlagFieldOdd = 0x00080000,
    kFlagFieldEven = 0x00100000,
    kFlagMotionField = 0x00200000,
    kFlagVjif = 0x00800000,
    kFlagBufferVersion20 = 0x01000000,
    kFlagTiffStrips = 0x04000000,
    kFlag16BitOutput = 0x08000000,
    kFlagMultiScan = 0x10000000,
    kFlagVcSignature = 0x20000000,
    kFlagKernelOption = 0x40000000,
    kFlagNitf = 0x80000000
};

enum ContainerKind : uint32_t {
    kContainerProprietary = 0,
    kContainerJpeg = 1,
    kContainerTiff = 2,
    kContainerTiffProprietary = 4
};

enum DensityUnit : uint32_t {
    kDensityAspectOnly = 0,
    kDensityPerInch = 1,
    kDensityPerCentimetre = 2,
    kDensityNone = 3
};

inline constexpr uint32_t kNoScrambledRegion = 0xFFFFFFFF;
inline constexpr uint32_t kSegmentBufferSize = 65536;
inline constexpr int32_t kWholeImage = 0x7FFFFFFF;

// One entry of the sampling-layout table.
struct SamplingLayout {
    uint32_t hFactor[4];
    uint32_t vFactor[4];
    uint32_t componentCount;
    uint32_t mcuWidth;
    uint32_t mcuHeight;
};
inline constexpr int kLayoutCount = 14;

// One entry of the colour-model table: the eight precision words that a
// context copies, then the component count and pixel format that it does not.
struct ColourModel {
    uint32_t componentBits[4];
    uint32_t componentExtra[4];
    uint32_t componentCount;
    uint32_t pixelFormat;
};
inline constexpr int kColourModelCount = 11;

// Called by the header readers for every segment; a non-zero result ends the pass.
using MarkerHookFn = int32_t (*)(CodecContext* context, int32_t marker, uint32_t segmentLength,
                                 uint8_t* segmentBuffer);

// The frame's fields that ResetCodecDefaults loads.
struct FrameFields {
    int32_t imageWidth;
    int32_t imageHeight;
    int32_t fullHeight;
    int32_t stripWidth;
    int32_t stripHeight;
    uint32_t samplePrecision;
    uint32_t bitsPerPixel;
    uint32_t samplingLayout;
    uint32_t flags;
    uint32_t hSampling[4];
    uint32_t vSampling[4];
    // Precision words: four component precisions, then four extra-bit counts.
    uint32_t componentBits[4];
    uint32_t componentExtra[4];
    FillInputFn fillInput;
    MarkerHookFn markerHook;
    uint32_t densityUnit;
    uint32_t xDensity;
    uint32_t yDensity;
    uint32_t colourModel;
    int32_t componentCount;
    int32_t regionLeft;
    int32_t regionTop;
    int32_t regionRight;
    int32_t regionBottom;
    int32_t pageNumber;
    uint32_t containerKind;
    uint32_t ifdOffset;
    uint32_t processorLevel;
    uint32_t streamPosition;
    uint32_t scrambleStart;
    uint32_t scrambleLength;
    uint32_t decoderState;
    int32_t orientation;
    int32_t passes;
};

// Everything ResetCodecDefaults replaces: the frame's fields, the sub-records
// of the subsystems and the context's own copy of the layout table.
struct CodecState {
    FrameFields frame;
    ByteWindow window;
    MarkerState marker;
    ProprietaryState proprietary;
    BandGeometry band;
    KernelGeometry kernel;
    RestartState restart;
    BitReader bits;
    TablePool pools[3];
    EncoderState encoder;
    BitWriter writer;
    EncoderPipeline encoding;
    SamplingLayout layouts[kLayoutCount];
    DecoderPipeline pipeline;
    OptimiserState optimiser;
    TiffState tiff;
    ListingState listing;
    TagState tags;
    CommentState comments;
    StampState stamps;
};

struct CodecContext {
    CodecState state;

    // Fixed table areas that the header readers fill.
    int32_t quantArea[4][64];
    uint8_t dcSpecArea[4][33];
    uint8_t acSpecArea[4][272];
    int16_t coefficientArea[32][64];
    int16_t* coefficientBlocks[32];
    alignas(32) int32_t sampleArea[kSampleAreaSamples];
    // Rows of one MCU for MCUs only partly inside the region.
    uint8_t* mcuBuffer;

    ColourState colour;

    // Set by the entry point before the defaults are loaded, so kept apart.
    uint32_t inputBufferSize;
    KernelFile fileHandle;
    uint8_t* inputBuffer;
    uint8_t* segmentBuffer;
    int32_t hookVerdict;
    void* allocationBase;

    // The caller's memory that the buffer entry points read and write.
    MemoryStreams memory;

    // A lossless transform's request and what it keeps across the header pass.
    TransformState transform;
};

// Shorthands for the sub-records most code works on.
inline FrameFields& Frame(CodecContext* context) { return context->state.frame; }
inline ByteWindow& Window(CodecContext* context) { return context->state.window; }
inline MarkerState& Markers(CodecContext* context) { return context->state.marker; }
inline BandGeometry& Bands(CodecContext* context) { return context->state.band; }
inline KernelGeometry& Kernels(CodecContext* context) { return context->state.kernel; }
inline RestartState& Restarts(CodecContext* context) { return context->state.restart; }
inline BitReader& Bits(CodecContext* context) { return context->state.bits; }
inline DecoderPipeline& Pipeline(CodecContext* context) { return context->state.pipeline; }
inline EncoderState& Encoder(CodecContext* context) { return context->state.encoder; }
inline BitWriter& Writer(CodecContext* context) { return context->state.writer; }
inline EncoderPipeline& Encoding(CodecContext* context) { return context->state.encoding; }
inline OptimiserState& Optimiser(CodecContext* context) { return context->state.optimiser; }
inline TablePool& Pool(CodecContext* context, uint32_t kind) { return context->state.pools[kind]; }

}  // namespace vorn
