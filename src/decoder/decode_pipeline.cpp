#include "decoder/decode_pipeline.h"

#include <algorithm>

#include "decoder/lossless_decoder.h"
#include "decoder/mcu_row.h"
#include "decoder/progressive_delivery.h"
#include "decoder/sequential_rows.h"
#include "decoder/strip_walk.h"
#include "frame/band_geometry.h"

namespace vorn {

namespace {

PixelRect BandVisible(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    PixelRect rect{};
    rect.left = std::max(ClampToInt(bands.bandLeft), frame.regionLeft);
    rect.top = std::max(ClampToInt(bands.bandTop), frame.regionTop);
    rect.right = std::min({ClampToInt(bands.bandRight), frame.regionRight, frame.imageWidth});
    rect.bottom = std::min({ClampToInt(bands.bandBottom), frame.regionBottom, frame.imageHeight});
    return rect;
}

McuRowSpan SpanOfRow(CodecContext* context, uint32_t rowTop, const PixelRect& bandVisible) {
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    McuRowSpan span{};
    span.top = rowTop;
    span.left = bands.bandLeft;
    // A tile's data holds all of its MCUs, also those wholly right of the image.
    const uint32_t right =
        WalksStrips(context) ? bands.bandRight : std::min(bands.bandRight, static_cast<uint32_t>(frame.imageWidth));
    span.mcuCount = right > bands.bandLeft ? (right - bands.bandLeft + bands.mcuPixelWidth - 1) / bands.mcuPixelWidth
                                           : 0;
    span.visible = bandVisible;
    span.visible.top = std::max(bandVisible.top, ClampToInt(rowTop));
    span.visible.bottom = std::min(bandVisible.bottom, ClampToInt(rowTop + bands.mcuPixelHeight));
    if (IsEmpty(span.visible)) {
        span.visible = kEmptyRect;
    }
    return span;
}

// The pipeline's copy of the visible rows of an MCU row, each advanced to the
// visible left edge (the row table's rows start at the image's left edge,
// also for the bands of tiles to the right).
void PointRowsAtSpan(CodecContext* context, uint8_t* const* rowTable, const McuRowSpan& span) {
    DecoderPipeline& pipeline = Pipeline(context);
    if (IsEmpty(span.visible) || rowTable == nullptr) {
        return;
    }
    const uint64_t offset = static_cast<uint64_t>(span.visible.left) * Bands(context).outputBitsPerPixel / 8;
    const int32_t rows = std::min<int32_t>(span.visible.bottom - span.visible.top, kMaxMcuRows);
    for (int32_t i = 0; i < rows; ++i) {
        pipeline.rowPointers[i] = rowTable[span.visible.top + i] + offset;
    }
}

int32_t DecodeRowOfBand(CodecContext* context, uint8_t* const* rowTable, const McuRowSpan& span) {
    const FrameFields& frame = Frame(context);
    if (Pipeline(context).keepCoefficients != 0 && !IsProgressive(frame) && !IsLossless(frame)) {
        return DecodeMcuRowToStore(context, span);
    }
    if (IsLossless(frame)) {
        return DecodeLosslessRow(context, span.top, span.visible, Pipeline(context).rowPointers);
    }
    if (IsProgressive(frame)) {
        return DeliverProgressiveRow(context, span);
    }
    return DecodeMcuRow(context, rowTable, span);
}

bool StreamStopped(CodecContext* context) {
    return Bits(context).endOfImage != 0 || Restarts(context).newScanSeen != 0;
}

// One stream per strip or tile: its end, or a new scan in it, does not end the image.
bool ImageStopped(CodecContext* context) { return StreamStopped(context) && !WalksStrips(context); }

// Decodes the MCU rows of the current band from mcuRowTop on. On -806 the
// rectangle is the damaged MCU row's visible part.
int32_t DecodeBandRows(CodecContext* context, uint8_t* const* rowTable, const PixelRect& bandVisible,
                       PixelRect* damaged) {
    DecoderPipeline& pipeline = Pipeline(context);
    const BandGeometry& bands = Bands(context);
    for (; pipeline.mcuRowTop < bands.bandBottom; pipeline.mcuRowTop += bands.mcuPixelHeight) {
        if (StreamStopped(context)) {
            return kResultOk;
        }
        const McuRowSpan span = SpanOfRow(context, pipeline.mcuRowTop, bandVisible);
        PointRowsAtSpan(context, rowTable, span);
        const int32_t result = DecodeRowOfBand(context, rowTable, span);
        if (result != kResultOk) {
            *damaged = span.visible;
            return result;
        }
    }
    return kResultOk;
}

void BeginPassIfDue(CodecContext* context) {
    DecoderPipeline& pipeline = Pipeline(context);
    if (pipeline.passStarting == 0) {
        return;
    }
    pipeline.passStarting = 0;
    if (pipeline.deliveredPassEnded != 0) {
        pipeline.rowFlags &= ~kRowFlagFirstPass;
    }
    const FrameFields& frame = Frame(context);
    if (IsProgressive(frame) && frame.decoderState == kDecoderDecoding) {
        pipeline.gathering = 1;
        pipeline.deliverBand = pipeline.keepCoefficients != 0 ? 0 : pipeline.deliverAfterScan;
    } else {
        pipeline.deliverBand = 1;
        pipeline.gathering = 0;
    }
}

// The walk has ended a pass: the image is done, or (progressive streams) the
// next scan or the output pass follows.
void FinishPass(CodecContext* context, PixelRect* rect) {
    FrameFields& frame = Frame(context);
    DecoderPipeline& pipeline = Pipeline(context);
    if (pipeline.deliverBand != 0) {
        pipeline.deliveredPassEnded = 1;
    }
    pipeline.passStarting = 1;
    if (!IsProgressive(frame) || frame.decoderState == kDecoderOutputPass) {
        frame.decoderState = kDecoderIdle;
        pipeline.imageEnded = 1;
        return;
    }
    FinishScanPass(context, rect);
}

int32_t DecodeNextBand(CodecContext* context, uint8_t* const* rowPointers, PixelRect* rect, int32_t resume) {
    FrameFields& frame = Frame(context);
    DecoderPipeline& pipeline = Pipeline(context);
    const BandGeometry& bands = Bands(context);
    *rect = kEmptyRect;
    for (;;) {
        if (frame.decoderState != kDecoderDecoding && frame.decoderState != kDecoderOutputPass) {
            return kResultOk;
        }
        if (pipeline.bandInProgress == 0) {
            BeginPassIfDue(context);
            const PixelRect visible = BandVisible(context);
            const bool gatheringScan = IsProgressive(frame) && frame.decoderState == kDecoderDecoding;
            bool done = IsEmpty(visible) && !gatheringScan && frame.regionBottom <= ClampToInt(bands.bandTop);
            // A stream in one piece has no strip to skip to: bands outside the
            // region are entropy-decoded without being converted.
            if (!done) {
                if (const int32_t result = FollowStrips(context, !IsEmpty(visible) || gatheringScan, &done);
                    result != kResultOk) {
                    frame.decoderState = kDecoderIdle;
                    return result;
                }
            }
            if (done) {
                // Nothing below this band is wanted.
                frame.decoderState = kDecoderIdle;
                return kResultOk;
            }
            pipeline.bandInProgress = 1;
            pipeline.mcuRowTop = bands.bandTop;
        } else if (resume != 0) {
            // The repair painted the damaged MCU row to its end.
            pipeline.mcuRowTop += bands.mcuPixelHeight;
            resume = 0;
        }
        const PixelRect visible = BandVisible(context);
        PixelRect damaged = kEmptyRect;
        const int32_t result = DecodeBandRows(context, rowPointers, visible, &damaged);
        if (result == kResultDamagedInterval) {
            *rect = damaged;
            return result;
        }
        pipeline.bandInProgress = 0;
        if (result != kResultOk) {
            frame.decoderState = kDecoderIdle;
            return result;
        }
        const bool produced = !IsEmpty(visible);
        if (produced) {
            *rect = visible;
        }
        const bool stopped = ImageStopped(context) || OutputReachedDataEnd(context);
        const int32_t advance = AdvanceBand(context);
        if (advance == kBandImageDone || stopped) {
            FinishPass(context, rect);
            if (IsEmpty(*rect) && frame.decoderState != kDecoderIdle) {
                // The next scan or the output pass follows at once.
                continue;
            }
            return kResultOk;
        }
        if (produced) {
            return kResultOk;
        }
    }
}

}  // namespace

// A damaged restart interval that the progressive gatherer stepped over is
// reported once the band is done, as a sequential decode reports its damage;
// the rectangle is valid and the next call goes on.
int32_t DecodeBand(CodecContext* context, uint8_t* const* rowPointers, PixelRect* rect, int32_t resume) {
    const int32_t result = DecodeNextBand(context, rowPointers, rect, resume);
    DecoderPipeline& pipeline = Pipeline(context);
    if (result == kResultOk && pipeline.damageUnreported != 0) {
        pipeline.damageUnreported = 0;
        return kResultDamagedInterval;
    }
    return result;
}

}  // namespace vorn
