/*
 * Tracks how precisely each coefficient has arrived and decides from that whether the rows are
 * delivered after a scan. BeginScanPass resets the per-pass counters and snapshots the bit reader,
 * which PassMadeProgress later compares against. SettleScanDelivery records the scan first, then
 * tests for completeness, and only for an incomplete image consults the caller's pass count. That
 * state lives in the context's pipeline, so ClearCoefficientProgress has to run before the first
 * scan is recorded.
 */
#include "decoder/scan_progress.h"

#include <algorithm>
#include <cstring>

namespace vorn {

namespace {

constexpr uint32_t kComponentSlots = 4;
constexpr uint32_t kLastCoefficient = 63;
constexpr uint32_t kLargestApproximation = 15;
constexpr int32_t kEveryScan = -2;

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
    // A scan covering coefficients 0 to 63 can be both first DC and first AC; it then sets both
    // flags and is shown once.
    const bool firstDc = firstPass && marker.spectralStart == 0 && pipeline.firstDcScanSeen == 0;
    const bool firstAc =
        firstPass && marker.spectralEnd > 0 && ScanHasFirstComponent(marker) && pipeline.firstAcScanSeen == 0;
    pipeline.firstDcScanSeen |= firstDc ? 1 : 0;
    pipeline.firstAcScanSeen |= firstAc ? 1 : 0;
    return firstDc || firstAc;
}

}  // namespace

void ClearCoefficientProgress(CodecContext* context) {
    DecoderPipeline& pipeline = Pipeline(context);
    // Entries are single bytes, so memset gives each one the value kNotYetSent.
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
        // Each entry holds the low bit position last sent: a scan of 1 to 5 with approxLow 2
        // stores 2 there, and a refinement down to 0 marks them exact. The clamp on end keeps k
        // inside the 64 entries.
        for (uint32_t k = marker.spectralStart; k <= end; ++k) {
            pipeline.coefficientProgress[c][k] = static_cast<uint8_t>(marker.approxLow);
        }
    }
}

// True once every coefficient of the frame's components has reached bit 0; a frame with no
// components counts as complete.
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
    // The change to -2 is written back to the frame, so later incomplete scans are delivered too.
    if (frame.passes == -1 && (frame.flags & kFlagMultiScan) != 0) {
        frame.passes = kEveryScan;
    }
    if (frame.passes == kEveryScan) {
        pipeline.deliverAfterScan = 1;
    } else if (frame.passes > 1) {
        // A count of 3 delivers two incomplete scans and stops at 1; from there, as with 0, only a
        // complete image is delivered.
        pipeline.deliverAfterScan = 1;
        --frame.passes;
    } else if (frame.passes < 0) {
        pipeline.deliverAfterScan = ShowsEarlyScan(context) ? 1 : 0;
    }
}

// Skipped units are counted too, so 10 counted and 10 skipped means nothing was gathered.
bool PassGathered(CodecContext* context) {
    const DecoderPipeline& pipeline = Pipeline(context);
    return pipeline.unitsCounted > pipeline.unitsSkipped;
}

bool PassMadeProgress(CodecContext* context) {
    const BitReader& bits = Bits(context);
    const DecoderPipeline& pipeline = Pipeline(context);
    // The cursor alone is not enough: bits already in the buffer can be consumed without moving
    // it.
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
    pipeline.unitsCounted = 0;
    pipeline.unitsSkipped = 0;
    pipeline.outputBottom = 0;
    pipeline.passStartCursor = Bits(context).entropyCursor;
    pipeline.passStartBitsValid = Bits(context).bitsValid;
    pipeline.passStartBuffer = Bits(context).bitBuffer;
    // The correction steps for a refinement, one unit at the scan's low bit: approxLow 2 gives 4
    // and -4. The limit of 15 keeps the shift within the word.
    pipeline.refinePositive = static_cast<int32_t>(1u << approxLow);
    pipeline.refineNegative = static_cast<int32_t>(~0u << approxLow);
    restart.newScanSeen = 0;
    restart.mcuInInterval = 0;
    restart.expectedRestart = 0;
}

}  // namespace vorn
