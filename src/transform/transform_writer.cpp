// Writing the transformed stream: the kept header segments, one sequential
// scan over every component, and the blocks of the coefficient store in the
// order of the block index, entropy-coded with the tables the kept DHT
// segments define.
#include <algorithm>
#include <cstring>

#include "decoder/table_pool.h"
#include "encoder/huffman_encoder.h"
#include "frame/context.h"
#include "streams/byte_writer.h"
#include "transform/transform.h"

namespace vorn {

namespace {

constexpr uint32_t kBlockCoefficients = 64;
constexpr uint32_t kComponentSlots = 4;
constexpr uint8_t kSoiBytes[2] = {0xFF, 0xD8};
constexpr uint32_t kEoi = 0xD9;
constexpr uint32_t kLastCoefficient = 63;
constexpr uint32_t kSegmentHead = 4;
// The payload of a frame header has precision (1 byte), height (2), width (2) and component count
// (1) before the three-byte component entries.
constexpr uint32_t kFrameComponentsStart = 6;

// What the scan codes each component with.
struct ScanTables {
    uint32_t count;
    uint32_t identifier[kComponentSlots];
    uint32_t dcNumber[kComponentSlots];
    uint32_t acNumber[kComponentSlots];
    // Each component owns its two code arrays, even when several components use the same table
    // number, so FreeScanTables can release every slot without freeing an array twice.
    HuffmanCode* dc[kComponentSlots];
    HuffmanCode* ac[kComponentSlots];
};

// The symbol-indexed codes of a kept table; symbols without a code stay 0.
int32_t BuildCodes(const uint8_t* spec, HuffmanCode** codes) {
    // GenerateCodes gives the codes in the order the table lists its symbols: listed[i] belongs to
    // the symbol at spec[16 + i]. The loop at the end reorders them so that the encoder can look a
    // code up by symbol value.
    HuffmanCode listed[kAcSymbolValues];
    if (GenerateCodes(spec, listed) != kResultOk) {
        return kResultNoAcTable;
    }
    *codes = static_cast<HuffmanCode*>(KernelAllocClear(kAcSymbolValues * sizeof(HuffmanCode), 1));
    if (*codes == nullptr) {
        return kResultNoMemory;
    }
    uint32_t symbols = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        symbols += spec[i];
    }
    // The second bound keeps the loop inside listed, whatever the sixteen counts add up to.
    for (uint32_t i = 0; i < symbols && i < kAcSymbolValues; ++i) {
        (*codes)[spec[16 + i]] = listed[i];
    }
    return kResultOk;
}

// Slots that PrepareScanTables did not reach are null, because the caller zero-initialises
// ScanTables; a preparation that stopped halfway can therefore be released in the same way as a
// finished one.
void FreeScanTables(ScanTables& tables) {
    for (uint32_t c = 0; c < kComponentSlots; ++c) {
        FreeBlock(tables.dc[c]);
        FreeBlock(tables.ac[c]);
    }
}

// Progressive input is written with the standard tables: table 0 for the
// first component, table 1 for the others. Sequential input keeps the
// scan's own table choice.
int32_t PrepareScanTables(CodecContext* context, ScanTables& tables) {
    const TransformState& transform = context->transform;
    const MarkerState& marker = Markers(context);
    // The kept frame header names each component's identifier and quantisation table.
    const uint8_t* frame = transform.savedSegments + transform.frameOffset + kSegmentHead + kFrameComponentsStart;
    // The clamp keeps c inside the four-slot arrays of ScanTables.
    tables.count = static_cast<uint32_t>(std::clamp<int32_t>(Frame(context).componentCount, 1, kComponentSlots));
    for (uint32_t c = 0; c < tables.count; ++c) {
        // An entry is identifier, sampling factors, quantisation table number. For c = 1 the entry
        // starts at frame[3], and a table number of 1 in frame[5] tests bit 0x02 of quantDefined.
        // A stream naming a table that no kept DQT segment defines is refused before a byte is
        // written.
        if ((transform.quantDefined & (1u << (frame[3 * c + 2] & 3))) == 0) {
            return kResultNoQuantTable;
        }
        tables.identifier[c] = frame[3 * c];
        // Numbers 0 and 1 are the ones StoreStandardTables fills for progressive input. The mask
        // keeps a scan's own selector within the four table slots.
        tables.dcNumber[c] = transform.progressiveInput != 0 ? (c == 0 ? 0 : 1) : marker.dcSelector[c] & 3;
        tables.acNumber[c] = transform.progressiveInput != 0 ? (c == 0 ? 0 : 1) : marker.acSelector[c] & 3;
        if (transform.huffmanDefined[kHuffmanDc][tables.dcNumber[c]] == 0) {
            return kResultNoDcTable;
        }
        if (transform.huffmanDefined[kHuffmanAc][tables.acNumber[c]] == 0) {
            return kResultNoAcTable;
        }
        // On a later failure the arrays built so far stay in tables, and the caller frees them.
        if (const int32_t result = BuildCodes(transform.huffmanSpecs[kHuffmanDc][tables.dcNumber[c]], &tables.dc[c]);
            result != kResultOk) {
            return result;
        }
        if (const int32_t result = BuildCodes(transform.huffmanSpecs[kHuffmanAc][tables.acNumber[c]], &tables.ac[c]);
            result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

// Writes the start marker, the kept segments and a new scan header. The segments go out as stored,
// so the trimmed size must already be in the kept frame header.
int32_t WriteHeaders(CodecContext* context, const ScanTables& tables) {
    const TransformState& transform = context->transform;
    if (const int32_t result = WriteOutput(context, kSoiBytes, sizeof kSoiBytes); result != kResultOk) {
        return result;
    }
    if (const int32_t result = WriteOutput(context, transform.savedSegments, transform.savedSegmentsLength);
        result != kResultOk) {
        return result;
    }
    uint8_t scan[4 + 1 + 2 * kComponentSlots + 3];
    uint32_t n = 0;
    // The length counts itself (2), the component count (1), two bytes per component and three
    // closing bytes: 12 for three components, or 14 bytes with the marker.
    const uint32_t length = 6 + 2 * tables.count;
    scan[n++] = 0xFF;
    scan[n++] = 0xDA;
    scan[n++] = static_cast<uint8_t>(length >> 8);
    scan[n++] = static_cast<uint8_t>(length);
    scan[n++] = static_cast<uint8_t>(tables.count);
    for (uint32_t c = 0; c < tables.count; ++c) {
        scan[n++] = static_cast<uint8_t>(tables.identifier[c]);
        scan[n++] = static_cast<uint8_t>((tables.dcNumber[c] << 4) | tables.acNumber[c]);
    }
    // Coefficients 0 to 63 with no successive approximation: the single scan carries whole blocks,
    // as a sequential frame requires.
    scan[n++] = 0;
    scan[n++] = kLastCoefficient;
    scan[n++] = 0;
    return WriteOutput(context, scan, n);
}

// The component of each block of a transformed MCU, whose components'
// blocks follow one another in frame order.
void MapBlocksToComponents(CodecContext* context, uint32_t count, uint8_t* owner) {
    const FrameFields& frame = Frame(context);
    uint32_t b = 0;
    for (uint32_t c = 0; c < count; ++c) {
        // Factors 2x2, 1x1, 1x1 give owners 0, 0, 0, 0, 1, 2. Exchanging the two factors for a
        // transposing code leaves the product, and so this map, unchanged.
        for (uint32_t i = 0; i < frame.hSampling[c] * frame.vSampling[c]; ++i) {
            owner[b++] = static_cast<uint8_t>(c);
        }
    }
}

int32_t EncodeBlocks(CodecContext* context, const ScanTables& tables) {
    const TransformState& transform = context->transform;
    const uint32_t blocksPerMcu = Kernels(context).blocksPerMcu;
    uint8_t owner[kBlockCoefficients] = {};
    MapBlocksToComponents(context, tables.count, owner);
    const int16_t* store = Pipeline(context).coefficientStore;
    int32_t* predictors = Bits(context).dcPredictors;
    // Widened before multiplying so that the product cannot wrap at 32 bits.
    const uint64_t mcus = static_cast<uint64_t>(transform.keptMcuRows) * transform.keptMcusPerRow;
    const uint32_t* index = transform.blockIndex;
    const int32_t largest = transform.samplePrecision > 8 ? kLargestTwelveBitCoefficient : kLargestEightBitCoefficient;
    alignas(32) int16_t block[kBlockCoefficients];
    for (uint64_t m = 0; m < mcus; ++m) {
        // The block index advances once per block and is never reset, so it must hold blocksPerMcu
        // entries for every kept MCU, in output order.
        for (uint32_t b = 0; b < blocksPerMcu; ++b, ++index) {
            const uint32_t c = owner[b];
            // An index entry is an offset in coefficients, not in blocks, so it is added to the
            // store unscaled. The turned block goes into a local buffer and the store stays
            // unchanged.
            if (!TransformBlock(store + *index, block, transform.code, largest)) {
                return kResultCorruptData;
            }
            // DC values are coded as differences within a component, hence one predictor per
            // component, carried from block to block.
            if (const int32_t result = EncodeBlock(context, block, &predictors[c], tables.dc[c], tables.ac[c]);
                result != kResultOk) {
                return result;
            }
        }
        // No restart marker follows the last MCU: the end of the image does.
        if (m + 1 < mcus) {
            if (const int32_t result = AdvanceRestartCount(context); result != kResultOk) {
                return result;
            }
        }
    }
    return kResultOk;
}

// The order matters: the end marker is emitted first, then the bit writer is flushed, and the
// output window last, so that nothing is left behind in an earlier stage.
int32_t FinishStream(CodecContext* context) {
    if (const int32_t result = EmitMarker(context, kEoi); result != kResultOk) {
        return result;
    }
    if (const int32_t result = FlushBitWriter(context); result != kResultOk) {
        return result;
    }
    uint8_t* pointer = nullptr;
    uint32_t count = 0;
    return OutputControl(context, &pointer, 0, &count, kOutputFlush);
}

int32_t WriteStream(CodecContext* context, const ScanTables& tables) {
    if (const int32_t result = WriteHeaders(context, tables); result != kResultOk) {
        return result;
    }
    // The interval must be in place before counting starts, and it has to match the kept DRI
    // segment, or a reader would look for restart markers in the wrong places.
    Restarts(context).declaredRestartInterval = context->transform.restartInterval;
    StartRestartCounting(context);
    if (const int32_t result = StartEntropyCoding(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = EncodeBlocks(context, tables); result != kResultOk) {
        return result;
    }
    return FinishStream(context);
}

}  // namespace

// Builds the code tables, lends the context two temporary buffers and the target file, writes the
// stream, then takes the buffers back. The target is not closed here.
int32_t WriteTransformedStream(CodecContext* context, KernelFile target) {
    ScanTables tables{};
    int32_t result = PrepareScanTables(context, tables);
    auto* outputBuffer = static_cast<uint8_t*>(KernelAlloc(kFileSinkBufferSize));
    void* workBuffer = KernelAlloc(kEncoderWorkBufferSize);
    // A failure from the table preparation takes precedence over a failed allocation.
    if (result == kResultOk && (outputBuffer == nullptr || workBuffer == nullptr)) {
        result = kResultNoMemory;
    }
    if (result == kResultOk) {
        context->fileHandle = target;
        ByteWindow& window = Window(context);
        window.outputBuffer = outputBuffer;
        window.flushOutput = FileSink;
        window.outputCount = 0;
        ResetOutputWindow(context);
        Frame(context).streamPosition = 0;
        Frame(context).scrambleStart = kNoScrambledRegion;
        AttachCodeList(context, workBuffer);
        result = WriteStream(context, tables);
        // The context outlives both buffers, so its pointers to them are cleared before they are
        // freed, also when writing failed.
        Writer(context).codeList = nullptr;
        window.outputBuffer = nullptr;
        window.flushOutput = nullptr;
    }
    FreeBlock(workBuffer);
    FreeBlock(outputBuffer);
    FreeScanTables(tables);
    return result;
}

}  // namespace vorn
