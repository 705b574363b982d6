#include "decoder/progressive_decoder.h"

#include <algorithm>
#include <cstring>

#include "decoder/huffman_decoder.h"
#include "decoder/restart_markers.h"
#include "decoder/table_pool.h"
#include "frame/context.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

constexpr uint32_t kBufferBits = 32;
constexpr uint32_t kBlockSamples = 64;
constexpr uint32_t kLastCoefficient = 63;
constexpr uint32_t kComponentSlots = 4;
constexpr uint32_t kZeroRunSkip = 16;
constexpr uint32_t kZeroRunSymbol = 15;
constexpr uint32_t kLargestApproximation = 15;
// Restart markers cycle through 0 to 7.
constexpr uint32_t kRestartCycle = 8;
// At the start of a pass a pending marker is read while only padding is left.
constexpr int32_t kPaddingBits = 7;
constexpr int32_t kEveryScan = -2;

// ---------------------------------------------------------------------------
// Codes and bits

template <uint32_t FirstLevelBits>
uint32_t LookUp(const uint32_t* table, uint32_t buffer) {
    constexpr uint32_t kSubBits = kLongestCode - FirstLevelBits;
    const uint32_t entry = table[buffer >> (kBufferBits - FirstLevelBits)];
    if ((entry & kLookupSubTable) == 0) {
        return entry;
    }
    const uint32_t subTable = entry - kLookupSubTable;
    return table[(1u << FirstLevelBits) + (subTable << kSubBits) +
                 ((buffer >> (kBufferBits - kLongestCode)) & ((1u << kSubBits) - 1))];
}

// Decodes one symbol and consumes its code. The reader is refilled after
// every consumption, so the bits that follow a code come from a full buffer.
template <uint32_t FirstLevelBits>
int32_t DecodeSymbol(CodecContext* context, const uint32_t* table, uint32_t* symbol) {
    const uint32_t entry = LookUp<FirstLevelBits>(table, Bits(context).bitBuffer);
    if ((entry & kLookupNoCode) != 0) {
        return kResultCorruptData;
    }
    *symbol = entry & 0xFF;
    return SkipBits(context, (entry >> 8) & 0x1F);
}

// Reads `count` (0 to 16) bits as an unsigned number.
int32_t ReadBits(CodecContext* context, uint32_t count, uint32_t* value) {
    *value = count == 0 ? 0 : Bits(context).bitBuffer >> (kBufferBits - count);
    return count == 0 ? kResultOk : SkipBits(context, count);
}

// The standard sign extension of a size-`size` value.
int32_t Extend(uint32_t bits, uint32_t size) {
    if (size == 0) {
        return 0;
    }
    const auto value = static_cast<int32_t>(bits);
    return bits < (1u << (size - 1)) ? value - static_cast<int32_t>((1u << size) - 1) : value;
}

int16_t Low16(uint32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

// A non-zero coefficient's correction bit: a 1 adds the refinement bit on
// the coefficient's own side unless that bit is set already.
int32_t CorrectCoefficient(CodecContext* context, int16_t* coefficient) {
    uint32_t bit = 0;
    if (const int32_t result = ReadBits(context, 1, &bit); result != kResultOk) {
        return result;
    }
    const DecoderPipeline& pipeline = Pipeline(context);
    const auto positive = static_cast<uint32_t>(pipeline.refinePositive);
    if (bit != 0 && (static_cast<uint32_t>(static_cast<uint16_t>(*coefficient)) & positive) == 0) {
        const int32_t step = *coefficient >= 0 ? pipeline.refinePositive : pipeline.refineNegative;
        *coefficient = Low16(static_cast<uint32_t>(*coefficient) + static_cast<uint32_t>(step));
    }
    return kResultOk;
}

// The length of an end-of-band run announced by symbol R | 0: 2^R plus R more bits.
int32_t ReadEndOfBandRun(CodecContext* context, uint32_t run, int32_t* length) {
    uint32_t extra = 0;
    if (const int32_t result = ReadBits(context, run, &extra); result != kResultOk) {
        return result;
    }
    *length = static_cast<int32_t>((1u << run) + extra);
    return kResultOk;
}

int32_t DecodeFirstDc(CodecContext* context, int16_t* block, int32_t* dcPredictor, const uint32_t* dcTable) {
    if (dcTable == nullptr) {
        return kResultNoDcTable;
    }
    uint32_t size = 0;
    if (const int32_t result = DecodeSymbol<kDcLookupBits>(context, dcTable, &size); result != kResultOk) {
        return result;
    }
    uint32_t bits = 0;
    if (const int32_t result = ReadBits(context, size, &bits); result != kResultOk) {
        return result;
    }
    *dcPredictor =
        static_cast<int32_t>(static_cast<uint32_t>(*dcPredictor) + static_cast<uint32_t>(Extend(bits, size)));
    const uint32_t low = static_cast<uint16_t>(*dcPredictor);
    block[0] = Low16(low << Markers(context).approxLow);
    return kResultOk;
}

int32_t DecodeFirstAc(CodecContext* context, int16_t* block, const uint32_t* acTable) {
    const MarkerState& marker = Markers(context);
    DecoderPipeline& pipeline = Pipeline(context);
    if (pipeline.eobRun > 0) {
        --pipeline.eobRun;
        return kResultOk;
    }
    if (acTable == nullptr) {
        return kResultNoAcTable;
    }
    uint32_t k = std::max<uint32_t>(marker.spectralStart, 1);
    while (k <= marker.spectralEnd) {
        uint32_t symbol = 0;
        if (const int32_t result = DecodeSymbol<kAcLookupBits>(context, acTable, &symbol); result != kResultOk) {
            return result;
        }
        const uint32_t run = symbol >> 4;
        const uint32_t size = symbol & 0x0F;
        if (size != 0) {
            // A position beyond the block cannot be stored.
            if (k + run > kLastCoefficient) {
                return kResultCorruptData;
            }
            uint32_t bits = 0;
            if (const int32_t result = ReadBits(context, size, &bits); result != kResultOk) {
                return result;
            }
            block[k + run] = Low16(static_cast<uint32_t>(Extend(bits, size)) << marker.approxLow);
            k += run + 1;
        } else if (run == kZeroRunSymbol) {
            k += kZeroRunSkip;
        } else {
            int32_t length = 0;
            if (const int32_t result = ReadEndOfBandRun(context, run, &length); result != kResultOk) {
                return result;
            }
            // This block is the first of the run.
            pipeline.eobRun = length - 1;
            return kResultOk;
        }
    }
    return kResultOk;
}

// Corrects the non-zero coefficients from k to Se; zeros stay as they are.
int32_t CorrectRest(CodecContext* context, int16_t* block, uint32_t k) {
    for (; k <= Markers(context).spectralEnd; ++k) {
        if (block[k] != 0) {
            if (const int32_t result = CorrectCoefficient(context, &block[k]); result != kResultOk) {
                return result;
            }
        }
    }
    return kResultOk;
}

// Walks from *k: non-zero coefficients take a correction bit, zeros count the
// run down; the zero where the run goes below 0 receives `value`.
int32_t WalkToZero(CodecContext* context, int16_t* block, uint32_t* k, int32_t run, int16_t value) {
    const uint32_t end = Markers(context).spectralEnd;
    while (*k <= end) {
        int16_t& coefficient = block[*k];
        ++*k;
        if (coefficient != 0) {
            if (const int32_t result = CorrectCoefficient(context, &coefficient); result != kResultOk) {
                return result;
            }
        } else if (--run < 0) {
            coefficient = value;
            return kResultOk;
        }
    }
    return kResultOk;
}

int32_t RefineAc(CodecContext* context, int16_t* block, const uint32_t* acTable) {
    const MarkerState& marker = Markers(context);
    DecoderPipeline& pipeline = Pipeline(context);
    uint32_t k = std::max<uint32_t>(marker.spectralStart, 1);
    if (k > marker.spectralEnd) {
        return kResultOk;
    }
    if (pipeline.eobRun == 0 && acTable == nullptr) {
        return kResultNoAcTable;
    }
    while (pipeline.eobRun == 0 && k <= marker.spectralEnd) {
        uint32_t symbol = 0;
        if (const int32_t result = DecodeSymbol<kAcLookupBits>(context, acTable, &symbol); result != kResultOk) {
            return result;
        }
        const uint32_t run = symbol >> 4;
        const uint32_t size = symbol & 0x0F;
        int16_t value = 0;
        if (size == 1) {
            uint32_t bit = 0;
            if (const int32_t result = ReadBits(context, 1, &bit); result != kResultOk) {
                return result;
            }
            value = Low16(static_cast<uint32_t>(bit != 0 ? pipeline.refinePositive : pipeline.refineNegative));
        } else if (size != 0) {
            return kResultDamagedSegment;
        } else if (run != kZeroRunSymbol) {
            if (const int32_t result = ReadEndOfBandRun(context, run, &pipeline.eobRun); result != kResultOk) {
                return result;
            }
            break;
        }
        if (const int32_t result = WalkToZero(context, block, &k, static_cast<int32_t>(run), value);
            result != kResultOk) {
            return result;
        }
    }
    if (pipeline.eobRun > 0) {
        --pipeline.eobRun;
        return CorrectRest(context, block, k);
    }
    return kResultOk;
}

// ---------------------------------------------------------------------------
// Units and markers

const uint32_t* DecodingForm(CodecContext* context, uint32_t kind, uint32_t component) {
    const TablePool& pool = Pool(context, kind);
    const uint32_t entry = pool.slotMap[component];
    return entry < kComponentSlots ? static_cast<const uint32_t*>(pool.derived[entry][kDirectionDecode - 1])
                                   : nullptr;
}

// The first block of each component within an MCU entry of the store.
void FirstBlocks(CodecContext* context, uint32_t* firstBlock) {
    uint32_t block = 0;
    for (uint32_t c = 0; c < kComponentSlots; ++c) {
        firstBlock[c] = block;
        block += Kernels(context).blocksPerComponent[c];
    }
}

int32_t DecodeUnitBlock(CodecContext* context, int16_t* block, uint32_t position, uint32_t component) {
    int32_t* predictor = &Bits(context).dcPredictors[position];
    const uint32_t* dcTable = DecodingForm(context, kTableDc, component);
    const uint32_t* acTable = DecodingForm(context, kTableAc, component);
    if (Markers(context).approxHigh != 0) {
        return RefineBlock(context, block, predictor, dcTable, acTable);
    }
    return DecodeFirstBlock(context, block, predictor, dcTable, acTable);
}

enum class UnitStep { kDecode, kSkip, kEndRow };

bool DataEnded(const BitReader& bits) { return bits.entropyMode == kFetchSegmentEnded; }

bool MarkerDue(const RestartState& restart) {
    return restart.restartInterval != 0 && restart.mcuInInterval % restart.restartInterval == 0;
}

// The marker decision: with restart intervals a pending marker waits for the
// interval's end, and the units before it decode from zero bits. At the start
// of a pass the marker is read only when no more than padding is left before
// it: a scan whose data is short has its marker pending from its first unit,
// and reading it then would lose the scan's data.
bool ShouldReadMarker(CodecContext* context) {
    const BitReader& bits = Bits(context);
    const RestartState& restart = Restarts(context);
    const bool gathering = Pipeline(context).gathering != 0;
    if (bits.markerPending == 0) {
        return false;
    }
    if (restart.restartInterval == 0) {
        return gathering ? bits.bitsValid <= kPaddingBits : bits.bitsValid <= 0;
    }
    return MarkerDue(restart) && (bits.bitsValid <= kPaddingBits || !gathering);
}

// After damage inside a restart interval: finds the restart marker where the
// data goes on and counts the units up to it, which are then stepped over.
int32_t Resynchronise(CodecContext* context) {
    RestartState& restart = Restarts(context);
    DecoderPipeline& pipeline = Pipeline(context);
    if (const int32_t result = SeekRestartMarker(context); result != kResultOk) {
        return result;
    }
    if (Bits(context).endOfImage != 0 || restart.foundRestart < 0) {
        Bits(context).endOfImage = 1;
        return kResultOk;
    }
    const auto interval = static_cast<uint32_t>(restart.restartInterval);
    const auto found = static_cast<uint32_t>(restart.foundRestart);
    const uint32_t lost = (found + kRestartCycle - restart.expectedRestart % kRestartCycle) % kRestartCycle;
    const uint32_t inInterval = static_cast<uint32_t>(restart.mcuInInterval) % interval;
    pipeline.skipUnits = (interval - inInterval) % interval + lost * interval;
    restart.expectedRestart = found;
    restart.foundRestart = kNoRestartFound;
    pipeline.eobRun = 0;
    return kResultOk;
}

// Damage inside a restart interval is stepped over up to the next restart
// marker; without restart intervals the code is passed on.
int32_t RecoverFromDamage(CodecContext* context, int32_t result) {
    RestartState& restart = Restarts(context);
    if (restart.restartInterval <= 0 || (result != kResultDamagedInterval && result != kResultCorruptData)) {
        return result;
    }
    if (result == kResultCorruptData) {
        restart.foundRestart = kNoRestartFound;
    }
    return Resynchronise(context);
}

// Data that ends inside the segments between scans leaves the scans
// received: the image ends there.
bool EndedInsideSegment(CodecContext* context, int32_t result) {
    const BitReader& bits = Bits(context);
    return result == kResultReadFailed && DataEnded(bits) && bits.entropyCursor == bits.entropyEnd;
}

int32_t ReadPendingMarker(CodecContext* context, bool singleComponent, uint32_t unit, UnitStep* step) {
    BitReader& bits = Bits(context);
    RestartState& restart = Restarts(context);
    DecoderPipeline& pipeline = Pipeline(context);
    const bool expect = MarkerDue(restart) && (!singleComponent || pipeline.gathering == 0);
    uint32_t code = 0;
    int32_t result = ReadEntropyMarker(context, &code, expect);
    if (result == kResultDamagedInterval) {
        pipeline.resumeMcu = unit;
        result = RecoverFromDamage(context, result);
    } else if (result != kResultOk && EndedInsideSegment(context, result)) {
        bits.endOfImage = 1;
        result = kResultOk;
    }
    if (result != kResultOk) {
        return result;
    }
    if (bits.endOfImage != 0) {
        *step = UnitStep::kEndRow;
        return kResultOk;
    }
    if (pipeline.skipUnits != 0) {
        return kResultOk;
    }
    if (const int32_t started = StartBitReader(context); started != kResultOk) {
        return started;
    }
    ResetPredictors(context);
    if (restart.newScanSeen != 0 || bits.endOfImage != 0) {
        *step = UnitStep::kEndRow;
    }
    return kResultOk;
}

// What comes before every unit: the exhaustion check, the marker decision
// and the restart count. `unit` is recorded for a restart repair.
int32_t PrepareUnit(CodecContext* context, bool singleComponent, uint32_t unit, UnitStep* step) {
    BitReader& bits = Bits(context);
    RestartState& restart = Restarts(context);
    DecoderPipeline& pipeline = Pipeline(context);
    *step = UnitStep::kDecode;
    if (pipeline.skipUnits == 0) {
        const bool exhausted = singleComponent ? bits.bitsValid <= 0 : bits.bitsValid < 0;
        // Data that ends where a pass starts leaves only the padding of the
        // scan before: decoding it would spoil the first unit.
        const bool onlyPadding = pipeline.gathering != 0 && bits.markerPending == 0 && bits.bitsValid <= kPaddingBits;
        if ((exhausted || onlyPadding) && DataEnded(bits)) {
            bits.endOfImage = 1;
            *step = UnitStep::kEndRow;
            return kResultOk;
        }
        if (exhausted && bits.markerPending != 0 && pipeline.eobRun == 0) {
            restart.mcuInInterval = 0;
        }
        if (ShouldReadMarker(context)) {
            if (const int32_t result = ReadPendingMarker(context, singleComponent, unit, step); result != kResultOk) {
                return result;
            }
            if (*step == UnitStep::kEndRow) {
                return kResultOk;
            }
        }
    }
    if (pipeline.skipUnits != 0) {
        --pipeline.skipUnits;
        *step = UnitStep::kSkip;
    } else {
        pipeline.passGathered = 1;
    }
    restart.mcuInInterval += 1;
    if (restart.restartInterval > 0 && restart.mcuInInterval >= restart.restartInterval) {
        restart.mcuInInterval -= restart.restartInterval;
    }
    pipeline.gathering = 0;
    return kResultOk;
}

// A unit that could not be decoded: in a stream with restart intervals the
// rest of its interval is stepped over.
int32_t AfterUnitError(CodecContext* context, int32_t result, uint32_t unit) {
    Pipeline(context).resumeMcu = unit;
    return RecoverFromDamage(context, result);
}

// ---------------------------------------------------------------------------
// The two kinds of scan

// Every block of the scan's components in the MCU at the cursor.
int32_t DecodeMcuBlocks(CodecContext* context, const uint32_t* firstBlock) {
    const MarkerState& marker = Markers(context);
    const KernelGeometry& geometry = Kernels(context);
    int16_t* const mcu = Pipeline(context).coefficientCursor;
    const uint32_t scanCount = std::min(marker.scanComponentCount, kComponentSlots);
    for (uint32_t i = 0; i < scanCount; ++i) {
        const uint32_t c = std::min(marker.scanComponents[i], kComponentSlots - 1);
        for (uint32_t b = 0; b < geometry.blocksPerComponent[c]; ++b) {
            int16_t* block = mcu + kBlockSamples * (firstBlock[c] + b);
            if (const int32_t result = DecodeUnitBlock(context, block, i, c); result != kResultOk) {
                return result;
            }
        }
    }
    return kResultOk;
}

int32_t GatherInterleaved(CodecContext* context, const McuRowSpan& span) {
    const KernelGeometry& geometry = Kernels(context);
    DecoderPipeline& pipeline = Pipeline(context);
    uint32_t firstBlock[kComponentSlots];
    FirstBlocks(context, firstBlock);
    for (uint32_t m = 0; m < span.mcuCount; ++m) {
        UnitStep step = UnitStep::kDecode;
        if (const int32_t result = PrepareUnit(context, false, m, &step); result != kResultOk) {
            return result;
        }
        if (step == UnitStep::kEndRow) {
            return kResultOk;
        }
        if (step == UnitStep::kDecode) {
            if (const int32_t result = DecodeMcuBlocks(context, firstBlock); result != kResultOk) {
                if (const int32_t recovered = AfterUnitError(context, result, m); recovered != kResultOk) {
                    return recovered;
                }
            }
        }
        pipeline.coefficientCursor += static_cast<size_t>(geometry.blocksPerMcu) * kBlockSamples;
    }
    return kResultOk;
}

// Blocks of a component across (or down) the image: its own samples, 8 per
// block. For factors of 1 or the frame's largest this is the MCU-corner test
// of 8 image pixels per block; it also holds for the factors between.
uint32_t ComponentBlocks(uint32_t imageSize, uint32_t factor, uint32_t largestFactor) {
    const uint64_t samples = (static_cast<uint64_t>(imageSize) * factor + largestFactor - 1) / largestFactor;
    return static_cast<uint32_t>((samples + 7) / 8);
}

struct ComponentExtent {
    uint32_t h;
    uint32_t v;
    uint32_t blocksAcross;
    uint32_t blocksDown;
};

ComponentExtent ExtentOf(CodecContext* context, uint32_t c) {
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    ComponentExtent extent{};
    extent.h = frame.hSampling[c];
    extent.v = frame.vSampling[c];
    extent.blocksAcross =
        ComponentBlocks(static_cast<uint32_t>(frame.imageWidth), extent.h, bands.mcuPixelWidth / 8);
    extent.blocksDown =
        ComponentBlocks(static_cast<uint32_t>(frame.imageHeight), extent.v, bands.mcuPixelHeight / 8);
    return extent;
}

// A single-component scan codes only the component's blocks inside the
// image, one at a time in the component's own raster order.
int32_t GatherSingle(CodecContext* context, const McuRowSpan& span) {
    const MarkerState& marker = Markers(context);
    const KernelGeometry& geometry = Kernels(context);
    const BandGeometry& bands = Bands(context);
    DecoderPipeline& pipeline = Pipeline(context);
    const uint32_t c = std::min(marker.scanComponents[0], kComponentSlots - 1);
    uint32_t firstBlock[kComponentSlots];
    FirstBlocks(context, firstBlock);
    const ComponentExtent extent = ExtentOf(context, c);
    const uint32_t mcuRow = span.top / bands.mcuPixelHeight;
    const size_t mcuSamples = static_cast<size_t>(geometry.blocksPerMcu) * kBlockSamples;
    for (uint32_t r = 0; r < extent.v && mcuRow * extent.v + r < extent.blocksDown; ++r) {
        for (uint32_t m = 0; m < span.mcuCount; ++m) {
            for (uint32_t q = 0; q < extent.h && m * extent.h + q < extent.blocksAcross; ++q) {
                UnitStep step = UnitStep::kDecode;
                if (const int32_t result = PrepareUnit(context, true, q, &step); result != kResultOk) {
                    return result;
                }
                if (step == UnitStep::kEndRow) {
                    return kResultOk;
                }
                if (step == UnitStep::kSkip) {
                    continue;
                }
                int16_t* block = pipeline.coefficientCursor + m * mcuSamples +
                                 kBlockSamples * (firstBlock[c] + r * extent.h + q);
                if (const int32_t result = DecodeUnitBlock(context, block, 0, c); result != kResultOk) {
                    if (const int32_t recovered = AfterUnitError(context, result, q); recovered != kResultOk) {
                        return recovered;
                    }
                }
            }
        }
    }
    return kResultOk;
}

uint32_t McusAcross(CodecContext* context) {
    const auto width = static_cast<uint32_t>(Frame(context).imageWidth);
    const uint32_t mcuWidth = Bands(context).mcuPixelWidth;
    return (width + mcuWidth - 1) / mcuWidth;
}

bool ScanHasFirstComponent(const MarkerState& marker) {
    const uint32_t count = std::min(marker.scanComponentCount, kComponentSlots);
    return std::any_of(marker.scanComponents, marker.scanComponents + count,
                       [](uint32_t component) { return component == 0; });
}

// Negative pass counts show the rows after the first DC scan and after the
// first AC scan of the first component.
bool ShowsEarlyScan(CodecContext* context) {
    const MarkerState& marker = Markers(context);
    DecoderPipeline& pipeline = Pipeline(context);
    const bool firstPass = marker.approxHigh == 0;
    const bool firstDc = firstPass && marker.spectralStart == 0 && pipeline.firstDcScanSeen == 0;
    const bool firstAc =
        firstPass && marker.spectralEnd > 0 && ScanHasFirstComponent(marker) && pipeline.firstAcScanSeen == 0;
    pipeline.firstDcScanSeen |= firstDc ? 1 : 0;
    pipeline.firstAcScanSeen |= firstAc ? 1 : 0;
    return firstDc || firstAc;
}

}  // namespace

int32_t DecodeFirstBlock(CodecContext* context, int16_t* block, int32_t* dcPredictor, const uint32_t* dcTable,
                         const uint32_t* acTable) {
    if (Markers(context).spectralStart == 0) {
        if (const int32_t result = DecodeFirstDc(context, block, dcPredictor, dcTable); result != kResultOk) {
            return result;
        }
    }
    if (Markers(context).spectralEnd == 0) {
        return kResultOk;
    }
    return DecodeFirstAc(context, block, acTable);
}

int32_t RefineBlock(CodecContext* context, int16_t* block, int32_t* /*dcPredictor*/, const uint32_t* /*dcTable*/,
                    const uint32_t* acTable) {
    if (Markers(context).spectralStart == 0) {
        uint32_t bit = 0;
        if (const int32_t result = ReadBits(context, 1, &bit); result != kResultOk) {
            return result;
        }
        if (bit != 0) {
            const auto positive = static_cast<uint32_t>(Pipeline(context).refinePositive);
            block[0] = Low16(static_cast<uint32_t>(block[0]) | positive);
        }
    }
    return RefineAc(context, block, acTable);
}

int32_t GatherScanRow(CodecContext* context, const McuRowSpan& span) {
    DecoderPipeline& pipeline = Pipeline(context);
    // The store holds whole MCU rows: a scan is gathered across the image.
    if (span.left != 0 || span.mcuCount != McusAcross(context)) {
        return kResultBadStripSize;
    }
    int16_t* const rowStart = pipeline.coefficientCursor;
    const bool single = Markers(context).scanComponentCount == 1;
    const int32_t result = single ? GatherSingle(context, span) : GatherInterleaved(context, span);
    if (result != kResultOk) {
        return result;
    }
    // A pass that only read the next scan's header has nothing new to show.
    if (pipeline.deliverBand != 0 && pipeline.passGathered != 0) {
        if (const int32_t output = OutputProgressiveRow(context, span, rowStart); output != kResultOk) {
            return output;
        }
        if (single) {
            pipeline.gathering = 0;
        }
    }
    pipeline.coefficientCursor =
        rowStart + static_cast<size_t>(span.mcuCount) * Kernels(context).blocksPerMcu * kBlockSamples;
    return kResultOk;
}

void ClearCoefficientProgress(CodecContext* context) {
    DecoderPipeline& pipeline = Pipeline(context);
    std::memset(pipeline.coefficientProgress, kNotYetSent, sizeof pipeline.coefficientProgress);
    pipeline.firstDcScanSeen = 0;
    pipeline.firstAcScanSeen = 0;
    pipeline.deliveryCurrent = 0;
}

void RecordScanProgress(CodecContext* context) {
    const MarkerState& marker = Markers(context);
    DecoderPipeline& pipeline = Pipeline(context);
    if ((Frame(context).flags & kFlagLossless) != 0) {
        return;
    }
    const uint32_t end = std::min(marker.spectralEnd, kLastCoefficient);
    const uint32_t count = std::min(marker.scanComponentCount, kComponentSlots);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t c = std::min(marker.scanComponents[i], kComponentSlots - 1);
        for (uint32_t k = marker.spectralStart; k <= end; ++k) {
            pipeline.coefficientProgress[c][k] = static_cast<uint8_t>(marker.approxLow);
        }
    }
}

bool CoefficientsComplete(CodecContext* context) {
    const DecoderPipeline& pipeline = Pipeline(context);
    const auto count = static_cast<uint32_t>(std::clamp<int32_t>(Frame(context).componentCount, 0, kComponentSlots));
    for (uint32_t c = 0; c < count; ++c) {
        for (const uint8_t progress : pipeline.coefficientProgress[c]) {
            if (progress != 0) {
                return false;
            }
        }
    }
    return true;
}

void SettleScanDelivery(CodecContext* context) {
    FrameFields& frame = Frame(context);
    DecoderPipeline& pipeline = Pipeline(context);
    if ((frame.flags & kFlagLossless) != 0) {
        pipeline.rowFlags |= kRowFlagFirstPass | kRowFlagImageComplete;
        pipeline.deliverAfterScan = 1;
        return;
    }
    RecordScanProgress(context);
    if (CoefficientsComplete(context)) {
        pipeline.rowFlags |= kRowFlagImageComplete;
        pipeline.deliverAfterScan = 1;
        return;
    }
    pipeline.rowFlags &= ~static_cast<uint32_t>(kRowFlagImageComplete);
    pipeline.deliverAfterScan = 0;
    if (frame.passes == -1 && (frame.flags & kFlagMultiScan) != 0) {
        frame.passes = kEveryScan;
    }
    if (frame.passes == kEveryScan) {
        pipeline.deliverAfterScan = 1;
    } else if (frame.passes > 1) {
        pipeline.deliverAfterScan = 1;
        --frame.passes;
    } else if (frame.passes < 0) {
        pipeline.deliverAfterScan = ShowsEarlyScan(context) ? 1 : 0;
    }
}

bool PassMadeProgress(CodecContext* context) {
    const BitReader& bits = Bits(context);
    const DecoderPipeline& pipeline = Pipeline(context);
    return bits.entropyCursor != pipeline.passStartCursor || bits.bitsValid != pipeline.passStartBitsValid ||
           bits.bitBuffer != pipeline.passStartBuffer;
}

void BeginScanPass(CodecContext* context) {
    DecoderPipeline& pipeline = Pipeline(context);
    RestartState& restart = Restarts(context);
    const uint32_t approxLow = std::min(Markers(context).approxLow, kLargestApproximation);
    pipeline.coefficientCursor = pipeline.coefficientStore;
    pipeline.eobRun = 0;
    pipeline.skipUnits = 0;
    pipeline.passGathered = 0;
    pipeline.outputBottom = 0;
    pipeline.passStartCursor = Bits(context).entropyCursor;
    pipeline.passStartBitsValid = Bits(context).bitsValid;
    pipeline.passStartBuffer = Bits(context).bitBuffer;
    pipeline.refinePositive = static_cast<int32_t>(1u << approxLow);
    pipeline.refineNegative = static_cast<int32_t>(~0u << approxLow);
    restart.newScanSeen = 0;
    restart.mcuInInterval = 0;
    restart.expectedRestart = 0;
}

}  // namespace vorn
