/*
 * Codes an image as a script of JPEG scans, going over its rows twice for each: a counting run
 * gathers symbol statistics, then a coding run writes with the Huffman tables built from them. The
 * very first run also transforms the pixels into the coefficient store, which later runs only
 * read. EncodeProgressiveRow takes one MCU row per call and moves a shared cursor through the
 * store; EndProgressiveRun closes the run, picks the next and rewinds. PrepareProgressiveCoding
 * comes first, then all rows and EndProgressiveRun, repeated while it sets `more`. The end-of-band
 * run and the correction bits live in the context and carry over between blocks.
 */
#include "encoder/progressive_encoder.h"

#include <algorithm>
#include <cstring>

#include "decoder/coefficient_store.h"
#include "encoder/encode_pipeline.h"
#include "encoder/huffman_encoder.h"
#include "encoder/huffman_optimiser.h"
#include "encoder/marker_writer.h"
#include "frame/band_geometry.h"
#include "frame/context.h"
#include "kernels/colour_encode.h"
#include "kernels/forward_dct.h"
#include "kernels/gather_selection.h"
#include "kernels/kernel_selection.h"

namespace vorn {

namespace {

constexpr uint32_t kBlockSamples = 64;
constexpr uint32_t kSlotCount = 4;
constexpr uint32_t kLastCoefficient = 63;
constexpr uint32_t kZeroRunSymbol = 0xF0;
constexpr uint32_t kLongestZeroRun = 15;
// Size categories of 8-bit samples; 12-bit coefficients are 16 times larger
// and need four more bits in either kind.
constexpr uint32_t kLargestDcSize = 12;
constexpr uint32_t kLargestAcSize = 10;
constexpr uint32_t kTwelveBitExtraSize = 4;
// The buffer spends a whole uint32_t on each correction bit, so this is also the number of bits it
// holds.
constexpr uint32_t kCorrectionEntries = kCorrectionBufferBytes / sizeof(uint32_t);
constexpr uint32_t kColourComponents = 3;

// One built-in scan: its components (Y, Cb, Cr = 0, 1, 2), Ss, Se, Ah, Al.
struct ScriptScan {
    uint8_t components[3];
    uint8_t count;
    uint8_t start;
    uint8_t end;
    // Zero marks the first scan of these coefficients; otherwise it is the `low` of the scan that
    // sent them before, and this scan adds one more bit.
    uint8_t high;
    uint8_t low;
};

constexpr ScriptScan kAll = {{0, 1, 2}, 3, 0, 63, 0, 0};
constexpr ScriptScan kDc = {{0, 1, 2}, 3, 0, 0, 0, 0};
// The DC values without their lowest bit; kDcRefine must follow later in the same script to supply
// it.
constexpr ScriptScan kDcFirstHalf = {{0, 1, 2}, 3, 0, 0, 0, 1};
constexpr ScriptScan kDcRefine = {{0, 1, 2}, 3, 0, 0, 1, 0};

// A scan of one component; with the defaults for `high` and `low` it sends the coefficients at
// full precision in one go.
constexpr ScriptScan One(uint8_t component, uint8_t start, uint8_t end, uint8_t high = 0, uint8_t low = 0) {
    return {{component, 0, 0}, 1, start, end, high, low};
}

constexpr uint8_t kY = 0;
constexpr uint8_t kCb = 1;
constexpr uint8_t kCr = 2;

struct Script {
    ScriptScan scans[kMaxScans];
};

// Entry n - 1 holds exactly n scans, which LoadProgressiveScript relies on when it indexes by the
// pass count. Within a script the DC scan precedes the AC scans of a component, a refinement's
// `high` equals the `low` of the scan before it for the same coefficients, and each coefficient
// ends at `low` 0. In the last script, for example, luminance AC goes 0,2 then 2,1 then 1,0.
constexpr Script kColourScripts[kMaxScans] = {
    {{kAll}},
    {{One(kY, 0, 63), {{kCb, kCr, 0}, 2, 0, 63, 0, 0}}},
    {{One(kY, 0, 63), One(kCr, 0, 63), One(kCb, 0, 63)}},
    {{kDc, One(kY, 1, 63), One(kCr, 1, 63), One(kCb, 1, 63)}},
    {{kDc, One(kY, 1, 63, 0, 1), One(kCr, 1, 63), One(kCb, 1, 63), One(kY, 1, 63, 1, 0)}},
    {{kDcFirstHalf, One(kY, 1, 63, 0, 1), One(kCr, 1, 63), One(kCb, 1, 63), kDcRefine, One(kY, 1, 63, 1, 0)}},
    {{kDcFirstHalf, One(kY, 1, 63, 0, 1), One(kCr, 1, 63, 0, 1), One(kCb, 1, 63), kDcRefine, One(kY, 1, 63, 1, 0),
      One(kCr, 1, 63, 1, 0)}},
    {{kDcFirstHalf, One(kY, 1, 63, 0, 1), One(kCr, 1, 63, 0, 1), One(kCb, 1, 63, 0, 1), kDcRefine, One(kY, 1, 63, 1, 0),
      One(kCr, 1, 63, 1, 0), One(kCb, 1, 63, 1, 0)}},
    {{kDcFirstHalf, One(kY, 1, 5, 0, 1), One(kCr, 1, 63, 0, 1), One(kCb, 1, 63, 0, 1), One(kY, 6, 63, 0, 1), kDcRefine,
      One(kY, 1, 63, 1, 0), One(kCr, 1, 63, 1, 0), One(kCb, 1, 63, 1, 0)}},
    {{kDcFirstHalf, One(kY, 1, 5, 0, 2), One(kCr, 1, 63, 0, 1), One(kCb, 1, 63, 0, 1), One(kY, 6, 63, 0, 2),
      One(kY, 1, 63, 2, 1), kDcRefine, One(kY, 1, 63, 1, 0), One(kCr, 1, 63, 1, 0), One(kCb, 1, 63, 1, 0)}},
};

// Follows the same rules as the colour scripts, with luminance alone. Bands may be split
// differently between passes, as in the ninth script, where 6..16 and 17..63 are refined together
// as 6..63; only the bit positions have to line up.
constexpr Script kGreyScripts[kMaxScans] = {
    {{One(kY, 0, 63)}},
    {{One(kY, 0, 0), One(kY, 1, 63)}},
    {{One(kY, 0, 0), One(kY, 1, 63, 0, 1), One(kY, 1, 63, 1, 0)}},
    {{One(kY, 0, 0, 0, 1), One(kY, 1, 63, 0, 1), One(kY, 0, 0, 1, 0), One(kY, 1, 63, 1, 0)}},
    {{One(kY, 0, 0, 0, 1), One(kY, 1, 5, 0, 1), One(kY, 6, 63, 0, 1), One(kY, 0, 0, 1, 0), One(kY, 1, 63, 1, 0)}},
    {{One(kY, 0, 0, 0, 1), One(kY, 1, 5, 0, 2), One(kY, 6, 63, 0, 2), One(kY, 1, 63, 2, 1), One(kY, 0, 0, 1, 0),
      One(kY, 1, 63, 1, 0)}},
    {{One(kY, 0, 0, 0, 1), One(kY, 1, 5, 0, 2), One(kY, 6, 63, 0, 2), One(kY, 1, 5, 2, 1), One(kY, 6, 63, 2, 1),
      One(kY, 0, 0, 1, 0), One(kY, 1, 63, 1, 0)}},
    {{One(kY, 0, 0, 0, 1), One(kY, 1, 5, 0, 2), One(kY, 6, 63, 0, 2), One(kY, 1, 5, 2, 1), One(kY, 6, 63, 2, 1),
      One(kY, 0, 0, 1, 0), One(kY, 1, 5, 1, 0), One(kY, 6, 63, 1, 0)}},
    {{One(kY, 0, 0, 0, 1), One(kY, 1, 5, 0, 2), One(kY, 6, 16, 0, 2), One(kY, 17, 63, 0, 2), One(kY, 1, 5, 2, 1),
      One(kY, 6, 63, 2, 1), One(kY, 0, 0, 1, 0), One(kY, 1, 5, 1, 0), One(kY, 6, 63, 1, 0)}},
    {{One(kY, 0, 0, 0, 1), One(kY, 1, 5, 0, 2), One(kY, 6, 16, 0, 2), One(kY, 17, 63, 0, 2), One(kY, 1, 5, 2, 1),
      One(kY, 6, 16, 2, 1), One(kY, 17, 63, 2, 1), One(kY, 0, 0, 1, 0), One(kY, 1, 5, 1, 0), One(kY, 6, 63, 1, 0)}},
};

uint32_t LargestSize(const CodecContext* context, uint32_t eightBitSize) {
    return CodesTwelveBitSamples(context) ? eightBitSize + kTwelveBitExtraSize : eightBitSize;
}

// The entry's `optimise` flag doubles as the run's state: set during the counting run, cleared by
// StartCodingRun for the coding run.
bool Counting(const ScanScriptEntry& scan) { return scan.optimise != 0; }

// ---------------------------------------------------------------- bits

uint32_t BitCount(uint32_t value) {
    // The position of the highest set bit counted from 1, which is the JPEG size category: 0 gives
    // 0, 1 gives 1, 5 (binary 101) gives 3.
    uint32_t bits = 0;
    for (; value != 0; value >>= 1) {
        ++bits;
    }
    return bits;
}

// A shift by 32 would be undefined for a 32-bit value, so such counts return the value whole.
uint32_t LowBits(uint32_t value, uint32_t count) { return count >= 32 ? value : value & ((1u << count) - 1); }

// The one place where counting and coding part ways for Huffman symbols. The block coders must
// therefore reach it with the same symbols in both runs, or the coding run meets a symbol that was
// given no code.
int32_t PutSymbol(CodecContext* context, const ScanCoder& coder, uint32_t kind, uint32_t symbol) {
    if (coder.counting) {
        CountSymbol(context, kind, coder.component, symbol);
        return kResultOk;
    }
    const HuffmanCode* table = kind == kTableDc ? coder.dc : coder.ac;
    // A length of 0 marks a symbol without a code; it is reported like an absent table, since
    // writing nothing would leave the stream undecodable.
    if (table == nullptr || table[symbol].length == 0) {
        return kind == kTableDc ? kResultNoDcTable : kResultNoAcTable;
    }
    return PutBits(context, table[symbol].code, table[symbol].length);
}

// Raw bits after a symbol have no Huffman code, so the counting run ignores them. Callers may pass
// a value with its upper bits set, as negative numbers have; only the low `count` bits go out.
int32_t PutValueBits(CodecContext* context, const ScanCoder& coder, uint32_t value, uint32_t count) {
    if (coder.counting || count == 0) {
        return kResultOk;
    }
    return PutBits(context, LowBits(value, count), count);
}

// ---------------------------------------------------------------- correction bits

uint32_t& CorrectionFill(CodecContext* context) { return Encoding(context).correctionFill; }

// A bit that finds no buffer or no room is dropped without an error. EncodeAcRefine tests the fill
// only at the end of a block, and a block adds at most 63 bits, so kCorrectionFlushFill has to
// leave that much room.
void BufferCorrectionBit(CodecContext* context, uint32_t bit) {
    EncoderPipeline& encoding = Encoding(context);
    if (encoding.correctionBits != nullptr && encoding.correctionFill < kCorrectionEntries) {
        encoding.correctionBits[encoding.correctionFill++] = bit;
    }
}

// Writes the buffered bits from `first` on and drops them from the buffer.
int32_t WriteCorrectionBits(CodecContext* context, const ScanCoder& coder, uint32_t first) {
    EncoderPipeline& encoding = Encoding(context);
    // The counting run drops the bits unwritten but keeps the fill level in step, because that
    // level decides when EncodeAcRefine ends a run and so which symbols occur.
    if (!coder.counting) {
        for (uint32_t i = first; i < encoding.correctionFill; ++i) {
            if (const int32_t result = PutBits(context, encoding.correctionBits[i], 1); result != kResultOk) {
                return result;
            }
        }
    }
    encoding.correctionFill = std::min(first, encoding.correctionFill);
    return kResultOk;
}

// The pending run and the bits of the blocks it covers, those before
// `blockStart`; the current block's bits move to the buffer's front.
int32_t EmitRunBefore(CodecContext* context, const ScanCoder& coder, uint32_t* blockStart) {
    // With no run pending there are no bits of earlier blocks either, as EmitEobRun empties the
    // buffer; the current block's bits already start at the front.
    if (Pipeline(context).eobRun == 0) {
        return kResultOk;
    }
    EncoderPipeline& encoding = Encoding(context);
    // Suppose 10 bits belong to earlier blocks and 3 to this one: the fill is cut to 10 so that
    // EmitEobRun writes just those, then the 3 move from index 10 to 0, the fill becomes 3 and the
    // caller's blockStart 0.
    const uint32_t blockBits = encoding.correctionFill - *blockStart;
    uint32_t* held = encoding.correctionBits;
    const uint32_t previous = *blockStart;
    encoding.correctionFill = previous;
    if (const int32_t result = EmitEobRun(context, coder); result != kResultOk) {
        return result;
    }
    if (held != nullptr && blockBits > 0) {
        // The two ranges can overlap when this block has more bits than the earlier ones, which
        // memcpy would not allow.
        std::memmove(held, held + previous, blockBits * sizeof *held);
    }
    encoding.correctionFill = blockBits;
    *blockStart = 0;
    return kResultOk;
}

// ---------------------------------------------------------------- store

uint32_t McusAcross(CodecContext* context) {
    const uint32_t width = Kernels(context).mcuWidth;
    return (static_cast<uint32_t>(Frame(context).imageWidth) + width - 1) / width;
}

size_t McuSamples(CodecContext* context) { return static_cast<size_t>(Kernels(context).blocksPerMcu) * kBlockSamples; }

// Index of the component's first block within an MCU of the store, where the blocks lie component
// after component. With 4, 1 and 1 blocks, component 2 starts at 5.
uint32_t FirstBlockOf(CodecContext* context, uint32_t component) {
    uint32_t first = 0;
    for (uint32_t c = 0; c < component && c < kSlotCount; ++c) {
        first += Kernels(context).blocksPerComponent[c];
    }
    return first;
}

// Follows the slot map to the table's derived encoder form; an entry outside the four slots counts
// as no table and yields null, which callers turn into an error.
const void* EncodingForm(CodecContext* context, uint32_t kind, uint32_t slot) {
    const TablePool& pool = Pool(context, kind);
    const uint32_t entry = pool.slotMap[slot];
    return entry < kSlotCount ? pool.derived[entry][kDirectionEncode - 1] : nullptr;
}

struct StoreCoder {
    GatherKernelChoice gather;
    ForwardDctKernel dct;
    const ForwardQuantTable* quant[kSlotCount];
    bool twelveBit;
};

// Looks up everything StoreMcuRow needs before the first MCU is touched, so a missing layout
// kernel or quantisation table fails without writing to the store.
int32_t PrepareStoreCoder(CodecContext* context, StoreCoder* coder) {
    coder->gather = SelectGatherKernel(context);
    if (coder->gather.gather == nullptr) {
        return kResultBadLayout;
    }
    coder->dct = SelectForwardDct(Frame(context).processorLevel);
    coder->twelveBit = CodesTwelveBitSamples(context);
    for (uint32_t c = 0; c < Kernels(context).mcuComponents && c < kSlotCount; ++c) {
        coder->quant[c] = static_cast<const ForwardQuantTable*>(EncodingForm(context, kTableQuant, c));
        if (coder->quant[c] == nullptr) {
            return kResultNoQuantTable;
        }
    }
    return kResultOk;
}

// Expects GatherMcu to have filled the sample area with this MCU's blocks, in slots of the width
// of Sample. The coefficients are narrowed to 16 bits, the store's element type, whichever width
// the kernel works in.
template <typename Sample>
void TransformMcu(CodecContext* context, const StoreCoder& coder, int16_t* mcu) {
    const KernelGeometry& kernels = Kernels(context);
    auto* samples = reinterpret_cast<Sample*>(context->sampleArea);
    uint32_t block = 0;
    for (uint32_t c = 0; c < kernels.mcuComponents && c < kSlotCount; ++c) {
        for (uint32_t b = 0; b < kernels.blocksPerComponent[c]; ++b, ++block) {
            alignas(32) Sample coefficients[kBlockSamples];
            coder.dct.transform(samples + static_cast<size_t>(block) * kBlockSamples, coefficients, coder.quant[c],
                                coder.twelveBit);
            int16_t* out = mcu + static_cast<size_t>(block) * kBlockSamples;
            for (uint32_t k = 0; k < kBlockSamples; ++k) {
                out[k] = static_cast<int16_t>(coefficients[k]);
            }
        }
    }
}

// ---------------------------------------------------------------- scans

uint32_t ScanPositions(const ScanScriptEntry& scan) { return std::min(scan.componentCount, kSlotCount); }

// Huffman tables and DC predictor are chosen by the position within the scan, statistics by the
// component itself. A chrominance scan of one component thus codes with the tables of slot 0,
// which are rebuilt for each scan.
ScanCoder CoderFor(CodecContext* context, const ScanScriptEntry& scan, uint32_t position) {
    ScanCoder coder{};
    coder.scan = &scan;
    coder.component = std::min(scan.components[position], kSlotCount - 1);
    coder.dc = static_cast<const HuffmanCode*>(EncodingForm(context, kTableDc, position));
    coder.ac = static_cast<const HuffmanCode*>(EncodingForm(context, kTableAc, position));
    coder.predictor = &Bits(context).dcPredictors[position];
    coder.counting = Counting(scan);
    return coder;
}

// A scan may hold DC, AC or both: 0..63 runs the DC coder and then the AC coder on the same block,
// 0..0 stops after DC, and 1..63 skips DC.
int32_t EncodeScanBlock(CodecContext* context, const ScanCoder& coder, const int16_t* block) {
    const ScanScriptEntry& scan = *coder.scan;
    if (scan.spectralStart == 0) {
        const int32_t result =
            scan.approxHigh != 0 ? EncodeDcRefine(context, coder, block) : EncodeDcFirst(context, coder, block);
        if (result != kResultOk) {
            return result;
        }
    }
    if (scan.spectralEnd == 0) {
        return kResultOk;
    }
    return scan.approxHigh != 0 ? EncodeAcRefine(context, coder, block) : EncodeAcFirst(context, coder, block);
}

// Visits the blocks in MCU order: for each MCU, all blocks of each scan component in turn. Partly
// covered MCUs at the right edge are coded whole, unlike in EncodeComponentRow.
int32_t EncodeInterleavedRow(CodecContext* context, const ScanScriptEntry& scan, uint32_t pixels) {
    const KernelGeometry& kernels = Kernels(context);
    DecoderPipeline& pipeline = Pipeline(context);
    const uint32_t positions = ScanPositions(scan);
    for (uint32_t m = 0; m * kernels.mcuWidth < pixels; ++m) {
        for (uint32_t p = 0; p < positions; ++p) {
            const ScanCoder coder = CoderFor(context, scan, p);
            const int16_t* first = pipeline.coefficientCursor + FirstBlockOf(context, coder.component) * kBlockSamples;
            for (uint32_t b = 0; b < kernels.blocksPerComponent[coder.component]; ++b) {
                if (const int32_t result = EncodeScanBlock(context, coder, first + b * kBlockSamples);
                    result != kResultOk) {
                    return result;
                }
            }
        }
        // Restart intervals belong to written data, so the counting run does not advance them.
        if (!Counting(scan)) {
            if (const int32_t result = AdvanceRestartCount(context); result != kResultOk) {
                return result;
            }
        }
        pipeline.coefficientCursor += McuSamples(context);
    }
    return kResultOk;
}

// Blocks of the component that the image covers, across and down: a
// component sampled below the largest factors has fewer than the MCUs show.
uint32_t ComponentBlocks(uint32_t imageSize, uint32_t factor, uint32_t largest) {
    // Rounds up twice, first to component samples and then to blocks. A width of 17 with factor 1
    // of 2 gives 9 samples and 2 blocks; with factor 2 of 2 it gives 17 samples and 3 blocks,
    // though two MCUs store 4. The product is taken in 64 bits so that a large image cannot
    // overflow it.
    const uint64_t samples = (static_cast<uint64_t>(imageSize) * factor + largest - 1) / largest;
    return static_cast<uint32_t>((samples + 7) / 8);
}

uint32_t LargestFactor(const uint32_t* factors, uint32_t components) {
    uint32_t largest = 1;
    for (uint32_t c = 0; c < components && c < kSlotCount; ++c) {
        largest = std::max(largest, factors[c]);
    }
    return largest;
}

// A single-component scan is not interleaved: JPEG wants its blocks in raster order over the
// component and without the padding blocks that only fill up an MCU. The store is in MCU order, so
// each block row is collected across all MCUs before the next one starts.
int32_t EncodeComponentRow(CodecContext* context, const ScanScriptEntry& scan) {
    const FrameFields& frame = Frame(context);
    const KernelGeometry& kernels = Kernels(context);
    const ScanCoder coder = CoderFor(context, scan, 0);
    const uint32_t c = coder.component;
    const uint32_t h = frame.hSampling[c];
    const uint32_t v = frame.vSampling[c];
    const uint32_t across = ComponentBlocks(static_cast<uint32_t>(frame.imageWidth), h,
                                            LargestFactor(frame.hSampling, kernels.mcuComponents));
    const uint32_t down = ComponentBlocks(static_cast<uint32_t>(frame.imageHeight), v,
                                          LargestFactor(frame.vSampling, kernels.mcuComponents));
    const uint32_t mcuRow = Bands(context).bandTop / kernels.mcuHeight;
    const int16_t* first = Pipeline(context).coefficientCursor + FirstBlockOf(context, c) * kBlockSamples;
    const uint32_t mcus = McusAcross(context);
    for (uint32_t r = 0; r < v; ++r) {
        // The last MCU row may reach past the component's bottom edge. At height 17 with v = 2 and
        // 16-line MCUs there are 3 block rows, so the second MCU row codes only its first.
        if (mcuRow * v + r >= down) {
            break;
        }
        for (uint32_t m = 0; m < mcus; ++m) {
            for (uint32_t q = 0; q < h && m * h + q < across; ++q) {
                // Within an MCU the component's blocks are stored row by row, h to a row; with h =
                // 2, the second block of the second row is number 3.
                const int16_t* block = first + m * McuSamples(context) + (r * h + q) * kBlockSamples;
                if (const int32_t result = EncodeScanBlock(context, coder, block); result != kResultOk) {
                    return result;
                }
            }
        }
    }
    // Moves past all stored MCUs, including the blocks skipped as padding, so that the next call
    // starts at its own row.
    Pipeline(context).coefficientCursor += mcus * McuSamples(context);
    return kResultOk;
}

// Ends a run of either kind. A pending end-of-band run must go out, or be counted, before the bit
// writer is flushed, or the scan's last blocks would be lacking from the data or the statistics.
int32_t FinishScanRun(CodecContext* context, const ScanScriptEntry& scan) {
    if (scan.spectralEnd != 0) {
        // Runs span blocks only in single-component scans, coded with position 0.
        const ScanCoder coder = CoderFor(context, scan, 0);
        const int32_t result = scan.approxHigh != 0 ? FinishRefineScan(context, coder) : FinishAcScan(context, coder);
        if (result != kResultOk) {
            return result;
        }
    }
    return FlushBitWriter(context);
}

// The tables of a scan whose counting run has just finished, and the
// headers that follow from them.
int32_t StartCodingRun(CodecContext* context, ScanScriptEntry& scan, StreamHeaderFn writeHeader) {
    // Cleared first, so that the next pass over the rows codes this same scan instead of counting
    // it again; currentScan stays where it is.
    scan.optimise = 0;
    if (const int32_t result = OptimiseScanTables(context, scan); result != kResultOk) {
        return result;
    }
    // The first scan's headers are held back until here because they depend on the tables just
    // built. Later scans need only their own tables and scan header.
    if (Encoding(context).currentScan == 0) {
        return writeHeader(context);
    }
    if (const int32_t result = WriteDht(context, scan); result != kResultOk) {
        return result;
    }
    return WriteSos(context, scan);
}

// Sets every shared position back to the start of the image: the pending run, the correction bits,
// the store cursor, the band walk and the restart count. Statistics are begun afresh only for a
// counting run.
int32_t RestartRun(CodecContext* context, const ScanScriptEntry& scan) {
    Pipeline(context).eobRun = 0;
    CorrectionFill(context) = 0;
    if (Counting(scan)) {
        if (const int32_t result = StartStatistics(context, scan); result != kResultOk) {
            return result;
        }
    }
    Pipeline(context).coefficientCursor = Pipeline(context).coefficientStore;
    RestartBandWalk(context);
    StartRestartCounting(context);
    return StartEntropyCoding(context);
}

}  // namespace

// Copies the script for the requested number of passes into the encoder state. Pass counts outside
// 1..kMaxScans are clamped, so 0 gives the single-scan script.
void LoadProgressiveScript(CodecContext* context) {
    EncoderState& encoder = Encoder(context);
    const auto passes = static_cast<uint32_t>(std::clamp<int32_t>(Frame(context).passes, 1, kMaxScans));
    const bool colour = Kernels(context).mcuComponents >= kColourComponents;
    const Script& script = (colour ? kColourScripts : kGreyScripts)[passes - 1];
    for (uint32_t s = 0; s < passes; ++s) {
        const ScriptScan& from = script.scans[s];
        ScanScriptEntry& to = encoder.scanScript[s];
        to = ScanScriptEntry{};
        for (uint32_t c = 0; c < from.count; ++c) {
            to.components[c] = from.components[c];
        }
        to.componentCount = from.count;
        to.spectralStart = from.start;
        to.spectralEnd = from.end;
        to.approxHigh = from.high;
        to.approxLow = from.low;
        // Every scan starts out in its counting run.
        to.optimise = 1;
    }
    encoder.scanCount = passes;
}

// The script has to be loaded before StartStatistics, which takes its first scan. The cursor is
// not set here beyond what AllocateCoefficientStore does; RestartRun rewinds it for the later
// runs.
int32_t PrepareProgressiveCoding(CodecContext* context) {
    LoadProgressiveScript(context);
    EncoderPipeline& encoding = Encoding(context);
    encoding.currentScan = 0;
    encoding.correctionFill = 0;
    Pipeline(context).eobRun = 0;
    if (const int32_t result = StartStatistics(context, Encoder(context).scanScript[0]); result != kResultOk) {
        return result;
    }
    if (const int32_t result = AllocateCoefficientStore(context, kMatchEncoder); result != kResultOk) {
        return result;
    }
    // Gives back the buffer of an earlier preparation before the pointer is replaced.
    FreeBlock(encoding.correctionBits);
    encoding.correctionBits = static_cast<uint32_t*>(KernelAlloc(kCorrectionBufferBytes));
    return encoding.correctionBits == nullptr ? kResultNoMemory : kResultOk;
}

// Gathers and transforms one row of MCUs into `store`, MCU after MCU, without moving the shared
// cursor; the row coders do that afterwards.
int32_t StoreMcuRow(CodecContext* context, uint32_t pixels, uint32_t rows, uint8_t* const* rowPointers,
                    int16_t* store) {
    StoreCoder coder{};
    if (const int32_t result = PrepareStoreCoder(context, &coder); result != kResultOk) {
        return result;
    }
    const KernelGeometry& kernels = Kernels(context);
    const uint32_t mcuWidth = kernels.mcuWidth;
    const uint32_t visibleRows = std::min({rows, kernels.mcuHeight, kMaxMcuRows});
    size_t intoRow = 0;
    for (uint32_t m = 0; m * mcuWidth < pixels; ++m) {
        // The last MCU may be only partly covered: 100 pixels with 16-pixel MCUs make 7 MCUs, the
        // last with 4 visible columns.
        const uint32_t visibleColumns = std::min(mcuWidth, pixels - m * mcuWidth);
        GatherMcu(context, coder.gather, coder.dct.slotBytes, rowPointers, intoRow, visibleColumns, visibleRows);
        int16_t* mcu = store + m * McuSamples(context);
        // GatherMcu was given the same slot size, so the element type chosen here must match it,
        // or the transform would read the samples at the wrong stride.
        if (coder.dct.slotBytes == sizeof(int32_t)) {
            TransformMcu<int32_t>(context, coder, mcu);
        } else {
            TransformMcu<int16_t>(context, coder, mcu);
        }
        intoRow += kernels.mcuRowBytes;
    }
    return kResultOk;
}

// Codes or counts one MCU row at the cursor. The pixel rows are read only in the first scan's
// counting run; in all others the caller still has to walk through the rows, but the data comes
// from the store.
int32_t EncodeProgressiveRow(CodecContext* context, uint32_t pixels, uint32_t rows, uint8_t* const* rowPointers) {
    EncoderPipeline& encoding = Encoding(context);
    ScanScriptEntry& scan = Encoder(context).scanScript[encoding.currentScan];
    DecoderPipeline& pipeline = Pipeline(context);
    if (pipeline.coefficientStore == nullptr || pipeline.coefficientCursor == nullptr) {
        return kResultEncoderNotStarted;
    }
    const bool single = scan.componentCount == 1;
    // EncodeComponentRow works across the full image width, so a band narrower than the image
    // cannot carry a single-component scan.
    if (single &&
        Bands(context).mcusPerBand * Kernels(context).mcuWidth < static_cast<uint32_t>(Frame(context).imageWidth)) {
        return kResultBadStripSize;
    }
    if (encoding.currentScan == 0 && Counting(scan)) {
        if (const int32_t result = StoreMcuRow(context, pixels, rows, rowPointers, pipeline.coefficientCursor);
            result != kResultOk) {
            return result;
        }
    }
    return single ? EncodeComponentRow(context, scan) : EncodeInterleavedRow(context, scan, pixels);
}

// Codes the difference from the previous block of the same scan position, as a size symbol and
// then `size` raw bits.
int32_t EncodeDcFirst(CodecContext* context, const ScanCoder& coder, const int16_t* block) {
    // An arithmetic shift, rounding down: -3 with `low` 1 becomes -2. EncodeDcRefine later sends
    // the dropped bit 1, and -2 * 2 + 1 gives -3 again.
    const int32_t value = static_cast<int32_t>(block[0]) >> coder.scan->approxLow;
    const int32_t difference = value - *coder.predictor;
    *coder.predictor = value;
    const uint32_t magnitude = static_cast<uint32_t>(difference < 0 ? -difference : difference);
    const uint32_t size = std::min(BitCount(magnitude), LargestSize(context, kLargestDcSize));
    if (const int32_t result = PutSymbol(context, coder, kTableDc, size); result != kResultOk) {
        return result;
    }
    // JPEG writes a negative difference as the low bits of the value less one. For -3 the size is
    // 2 and -4 ends in 00, while +3 is sent as 11; a leading 0 thus marks a negative number.
    const int32_t bits = difference < 0 ? difference - 1 : difference;
    return PutValueBits(context, coder, static_cast<uint32_t>(bits), size);
}

// One raw bit per block and no symbol, so there is nothing to count.
int32_t EncodeDcRefine(CodecContext* context, const ScanCoder& coder, const int16_t* block) {
    if (coder.counting) {
        return kResultOk;
    }
    return PutBits(context, (static_cast<uint32_t>(static_cast<int32_t>(block[0])) >> coder.scan->approxLow) & 1u, 1);
}

// Writes the pending count of blocks whose band has ended, then the correction bits saved for
// those blocks, in the order a refinement scan needs. In first scans that buffer is empty. Does
// nothing without a pending run, so callers need not check.
int32_t EmitEobRun(CodecContext* context, const ScanCoder& coder) {
    DecoderPipeline& pipeline = Pipeline(context);
    if (pipeline.eobRun <= 0) {
        return kResultOk;
    }
    const auto run = static_cast<uint32_t>(pipeline.eobRun);
    // A run of 5 has three bits, so the size is 2, the symbol 0x20 and the raw bits 01, the
    // leading 1 being implied. A run of 1 gives symbol 0x00, the plain end of block.
    const uint32_t size = BitCount(run) - 1;
    pipeline.eobRun = 0;
    if (const int32_t result = PutSymbol(context, coder, kTableAc, size << 4); result != kResultOk) {
        return result;
    }
    if (const int32_t result = PutValueBits(context, coder, run, size); result != kResultOk) {
        return result;
    }
    return WriteCorrectionBits(context, coder, 0);
}

// End-of-band runs span blocks only in single-component AC scans.
bool RunsSpanBlocks(const ScanScriptEntry& scan) { return scan.componentCount == 1 && scan.spectralStart != 0; }

// Codes each nonzero coefficient as a symbol of zero run and size followed by its raw bits.
// Trailing zeros become one more block in the pending end-of-band run, which stays open for the
// next block where the scan allows it.
int32_t EncodeAcFirst(CodecContext* context, const ScanCoder& coder, const int16_t* block) {
    const ScanScriptEntry& scan = *coder.scan;
    DecoderPipeline& pipeline = Pipeline(context);
    uint32_t run = 0;
    for (uint32_t k = std::max(scan.spectralStart, 1u); k <= std::min(scan.spectralEnd, kLastCoefficient); ++k) {
        const int32_t value = block[k];
        // The shift applies to the magnitude and so rounds towards zero, unlike the DC shift: -3
        // with `low` 1 becomes -1. A coefficient that vanishes here counts as zero and is left to
        // a refinement scan.
        const uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value) >> scan.approxLow;
        if (magnitude == 0) {
            ++run;
            continue;
        }
        // Earlier blocks' run must be closed before the first symbol of this block, as the decoder
        // reads them in that order.
        if (const int32_t result = EmitEobRun(context, coder); result != kResultOk) {
            return result;
        }
        // The symbol has four bits for the run, so 35 zeros take two zero-run symbols of 16 each
        // and leave 3.
        for (; run > kLongestZeroRun; run -= 16) {
            if (const int32_t result = PutSymbol(context, coder, kTableAc, kZeroRunSymbol); result != kResultOk) {
                return result;
            }
        }
        const uint32_t size = std::min(BitCount(magnitude), LargestSize(context, kLargestAcSize));
        if (const int32_t result = PutSymbol(context, coder, kTableAc, (run << 4) + size); result != kResultOk) {
            return result;
        }
        // The complement is the same convention as for DC: -5 with `low` 1 has magnitude 2 and
        // size 2, and the low bits of ~2 are 01.
        const uint32_t bits = value < 0 ? ~magnitude : magnitude;
        if (const int32_t result = PutValueBits(context, coder, bits, size); result != kResultOk) {
            return result;
        }
        run = 0;
    }
    if (run > 0) {
        ++pipeline.eobRun;
        if (pipeline.eobRun >= kLongestEobRun) {
            if (const int32_t result = EmitEobRun(context, coder); result != kResultOk) {
                return result;
            }
        }
    }
    // Interleaved scans and scans that include DC must end each block on its own, so the run is at
    // most one block there.
    return RunsSpanBlocks(scan) ? kResultOk : EmitEobRun(context, coder);
}

// Adds one bit of precision. Coefficients already nonzero in earlier scans get a correction bit;
// those that become nonzero now get a symbol with size 1 and a sign bit. Correction bits are held
// back because they must follow the symbol whose zero run passes over them.
int32_t EncodeAcRefine(CodecContext* context, const ScanCoder& coder, const int16_t* block) {
    const ScanScriptEntry& scan = *coder.scan;
    const uint32_t first = std::max(scan.spectralStart, 1u);
    const uint32_t last = std::min(scan.spectralEnd, kLastCoefficient);
    uint32_t magnitudes[kBlockSamples] = {};
    uint32_t lastOne = 0;
    for (uint32_t k = first; k <= last; ++k) {
        const int32_t value = block[k];
        magnitudes[k] = static_cast<uint32_t>(value < 0 ? -value : value) >> scan.approxLow;
        // Magnitude 1 means newly nonzero in this scan; anything larger was sent before. The last
        // such position decides whether long zero runs still need symbols.
        if (magnitudes[k] == 1) {
            lastOne = k;
        }
    }
    // Marks where this block's bits begin; those before it belong to blocks in the pending run.
    uint32_t blockStart = CorrectionFill(context);
    uint32_t run = 0;
    for (uint32_t k = first; k <= last; ++k) {
        if (magnitudes[k] == 0) {
            ++run;
            continue;
        }
        // Zero-run symbols are needed only while a newly nonzero coefficient is still ahead; after
        // the last one the end-of-band run covers the remaining zeros.
        while (run > kLongestZeroRun && k <= lastOne) {
            if (const int32_t result = EmitRunBefore(context, coder, &blockStart); result != kResultOk) {
                return result;
            }
            if (const int32_t result = PutSymbol(context, coder, kTableAc, kZeroRunSymbol); result != kResultOk) {
                return result;
            }
            if (const int32_t result = WriteCorrectionBits(context, coder, blockStart); result != kResultOk) {
                return result;
            }
            run -= 16;
        }
        // Only the new lowest bit is sent: magnitude 5 buffers a 1, 4 a 0. The zero run is not
        // reset, since it counts only coefficients that are still zero.
        if (magnitudes[k] > 1) {
            BufferCorrectionBit(context, magnitudes[k] & 1u);
            continue;
        }
        if (const int32_t result = EmitRunBefore(context, coder, &blockStart); result != kResultOk) {
            return result;
        }
        if (const int32_t result = PutSymbol(context, coder, kTableAc, (run << 4) + 1); result != kResultOk) {
            return result;
        }
        // The sign bit: 1 for positive, 0 for negative. The correction bits of the coefficients
        // passed over follow it.
        if (const int32_t result = PutValueBits(context, coder, block[k] < 0 ? 0u : 1u, 1); result != kResultOk) {
            return result;
        }
        if (const int32_t result = WriteCorrectionBits(context, coder, blockStart); result != kResultOk) {
            return result;
        }
        run = 0;
    }
    DecoderPipeline& pipeline = Pipeline(context);
    // A block also joins the run if it has no trailing zeros but still holds correction bits, as
    // these need an end-of-band symbol to follow.
    if (run > 0 || CorrectionFill(context) > blockStart) {
        ++pipeline.eobRun;
        // Besides the longest run, a well-filled buffer ends the run early. The test works the
        // same while counting, so both runs break at the same blocks.
        if (pipeline.eobRun >= kLongestEobRun || CorrectionFill(context) >= kCorrectionFlushFill ||
            !RunsSpanBlocks(scan)) {
            return EmitEobRun(context, coder);
        }
    }
    return kResultOk;
}

int32_t FinishAcScan(CodecContext* context, const ScanCoder& coder) { return EmitEobRun(context, coder); }

int32_t FinishRefineScan(CodecContext* context, const ScanCoder& coder) { return EmitEobRun(context, coder); }

// Called after the last row of each run. A counting run is followed by the coding run of the same
// scan, a coding run by the next scan; a script of n scans therefore takes 2n runs. `more` is true
// only if another pass over the rows has to follow, and stays false on failures before RestartRun.
int32_t EndProgressiveRun(CodecContext* context, StreamHeaderFn writeHeader, bool* more) {
    *more = false;
    EncoderState& encoder = Encoder(context);
    EncoderPipeline& encoding = Encoding(context);
    if (encoding.currentScan >= encoder.scanCount) {
        return kResultEncoderNotStarted;
    }
    ScanScriptEntry& scan = encoder.scanScript[encoding.currentScan];
    if (const int32_t result = FinishScanRun(context, scan); result != kResultOk) {
        return result;
    }
    // Headers are written between the two runs of a scan, after its tables exist and before its
    // first coded bit.
    if (Counting(scan)) {
        if (const int32_t result = StartCodingRun(context, scan, writeHeader); result != kResultOk) {
            return result;
        }
    } else {
        ++encoding.currentScan;
    }
    if (encoding.currentScan >= encoder.scanCount) {
        return kResultOk;
    }
    *more = true;
    return RestartRun(context, encoder.scanScript[encoding.currentScan]);
}

// Gives back the correction buffer only; the coefficient store is not released here.
void ReleaseProgressiveBuffers(CodecContext* context) {
    EncoderPipeline& encoding = Encoding(context);
    FreeBlock(encoding.correctionBits);
    encoding.correctionFill = 0;
}

}  // namespace vorn
