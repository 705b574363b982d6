#include "decoder/scan_units.h"

#include <algorithm>

#include "decoder/huffman_decoder.h"
#include "decoder/restart_markers.h"
#include "streams/byte_reader.h"

namespace vorn::scan {

namespace {

constexpr uint32_t kComponentSlots = 4;
// Restart markers cycle through 0 to 7.
constexpr uint32_t kRestartCycle = 8;
// At the start of a pass a pending marker is read while only padding is left.
constexpr int32_t kPaddingBits = 7;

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

// Blocks of a component across (or down) the image: its own samples, 8 per
// block. For factors of 1 or the frame's largest this is the MCU-corner test
// of 8 image pixels per block; it also holds for the factors between.
uint32_t ComponentBlocks(uint32_t imageSize, uint32_t factor, uint32_t largestFactor) {
    const uint64_t samples = (static_cast<uint64_t>(imageSize) * factor + largestFactor - 1) / largestFactor;
    return static_cast<uint32_t>((samples + 7) / 8);
}

uint32_t McusDown(CodecContext* context) {
    const auto height = static_cast<uint32_t>(Frame(context).imageHeight);
    const uint32_t mcuHeight = Bands(context).mcuPixelHeight;
    return (height + mcuHeight - 1) / mcuHeight;
}

void MarkLostMcus(uint8_t* lost, uint64_t first, uint64_t end) {
    for (uint64_t mcu = first; mcu < end; ++mcu) {
        lost[mcu >> 3] |= static_cast<uint8_t>(1u << (mcu & 7));
    }
}

// Units of a single-component scan are the component's blocks in its own
// raster order: each block row marks the MCUs its blocks lie in.
void MarkLostBlocks(CodecContext* context, uint8_t* lost, uint64_t first, uint64_t end) {
    const ComponentExtent extent = ExtentOf(context, std::min(Markers(context).scanComponents[0], kComponentSlots - 1));
    const uint64_t across = extent.blocksAcross;
    const uint64_t mcusAcross = McusAcross(context);
    end = std::min(end, across * extent.blocksDown);
    for (uint64_t block = first; block < end;) {
        const uint64_t row = block / across;
        const uint64_t rowEnd = std::min(end, (row + 1) * across);
        const uint64_t rowFirstMcu = row / extent.v * mcusAcross;
        MarkLostMcus(lost, rowFirstMcu + block % across / extent.h, rowFirstMcu + (rowEnd - 1) % across / extent.h + 1);
        block = rowEnd;
    }
}

// The units first to end of the current scan were lost to damage: their
// MCUs are painted as lost whenever rows are made from the store.
int32_t RecordLostUnits(CodecContext* context, uint64_t first, uint64_t end) {
    DecoderPipeline& pipeline = Pipeline(context);
    const uint64_t mcus = static_cast<uint64_t>(McusAcross(context)) * McusDown(context);
    if (pipeline.lostMcus == nullptr) {
        // The store holds at least 128 bytes per MCU, so this is far smaller.
        pipeline.lostMcus = static_cast<uint8_t*>(KernelAllocClear(static_cast<uint32_t>((mcus + 7) / 8), 1));
        if (pipeline.lostMcus == nullptr) {
            return kResultNoMemory;
        }
    }
    pipeline.damageUnreported = 1;
    if (Markers(context).scanComponentCount == 1) {
        MarkLostBlocks(context, pipeline.lostMcus, first, end);
    } else {
        MarkLostMcus(pipeline.lostMcus, first, std::min(end, mcus));
    }
    return kResultOk;
}

// Units of the damaged interval started before the damage showed; a counted
// unit that closed its interval has wrapped the count to 0.
uint64_t StartedUnits(const RestartState& restart, bool counted) {
    const auto started = static_cast<uint32_t>(restart.mcuInInterval);
    return counted && started == 0 ? static_cast<uint32_t>(restart.restartInterval) : started;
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

int32_t ReadPendingMarker(CodecContext* context, bool singleComponent, uint32_t unit, UnitStep* step) {
    BitReader& bits = Bits(context);
    RestartState& restart = Restarts(context);
    DecoderPipeline& pipeline = Pipeline(context);
    const bool expect = MarkerDue(restart) && (!singleComponent || pipeline.gathering == 0);
    uint32_t code = 0;
    int32_t result = ReadEntropyMarker(context, &code, expect);
    if (result == kResultDamagedInterval) {
        pipeline.resumeMcu = unit;
        result = RecoverFromDamage(context, result, false);
    }
    // Data that ends inside the segments between scans is a read failure, as
    // in a sequential stream.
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

}  // namespace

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

uint32_t McusAcross(CodecContext* context) {
    const auto width = static_cast<uint32_t>(Frame(context).imageWidth);
    const uint32_t mcuWidth = Bands(context).mcuPixelWidth;
    return (width + mcuWidth - 1) / mcuWidth;
}
int32_t RecoverFromDamage(CodecContext* context, int32_t result, bool counted) {
    RestartState& restart = Restarts(context);
    if (result != kResultDamagedInterval && result != kResultCorruptData) {
        return result;
    }
    if (restart.restartInterval <= 0) {
        return kResultCorruptData;
    }
    if (result == kResultCorruptData) {
        restart.foundRestart = kNoRestartFound;
    }
    // The count of the pass's units is the index of the one at hand before it
    // is counted, and of the one after it once it is.
    const uint64_t next = Pipeline(context).unitsCounted;
    const uint64_t first = next - std::min(StartedUnits(restart, counted), next);
    if (const int32_t resynchronised = Resynchronise(context); resynchronised != kResultOk) {
        return resynchronised;
    }
    // Without a restart marker to go on at, the rest of the scan is lost.
    const uint64_t end = Bits(context).endOfImage != 0 ? UINT64_MAX : next + Pipeline(context).skipUnits;
    return RecordLostUnits(context, first, end);
}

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
    CountUnit(context, step);
    return kResultOk;
}

}  // namespace vorn::scan
