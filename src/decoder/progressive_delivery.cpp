#include "decoder/progressive_delivery.h"

#include <algorithm>

#include "decoder/coefficient_store.h"
#include "decoder/mcu_output.h"
#include "decoder/scan_gatherer.h"
#include "decoder/scan_progress.h"
#include "frame/band_geometry.h"

namespace vorn {

namespace {

// A row of the current scan gathered into the store and, when the pass
// delivers, turned into pixels. A pass that only read the next scan's
// header has nothing new to show.
int32_t GatherRow(CodecContext* context, const McuRowSpan& span) {
    DecoderPipeline& pipeline = Pipeline(context);
    const bool single = Markers(context).scanComponentCount == 1;
    if (const int32_t result = GatherScanRow(context, span); result != kResultOk) {
        return result;
    }
    if (pipeline.deliverBand == 0 || !PassGathered(context)) {
        return kResultOk;
    }
    const StoreRow row = ScanStoreRow(context, span.top / Bands(context).mcuPixelHeight);
    if (const int32_t output = OutputProgressiveRow(context, span, row.blocks); output != kResultOk) {
        return output;
    }
    if (single) {
        pipeline.gathering = 0;
    }
    return kResultOk;
}

// The last row that a progressive stream's output shows: the region's, or
// where the data of every scan ended above it. The rows below would be made
// from nothing; like a sequential stream cut short, the image ends there.
int32_t ShownBottom(CodecContext* context) {
    return std::min(Frame(context).regionBottom, Pipeline(context).reachBottom);
}

}  // namespace

int32_t DeliverProgressiveRow(CodecContext* context, const McuRowSpan& span) {
    if (Frame(context).decoderState == kDecoderDecoding) {
        return GatherRow(context, span);
    }
    const StoreRow row = ScanStoreRow(context, span.top / Bands(context).mcuPixelHeight);
    if (row.blocks == nullptr) {
        return kResultNoMemory;
    }
    return OutputProgressiveRow(context, span, row.blocks);
}

bool OutputReachedDataEnd(CodecContext* context) {
    return Frame(context).decoderState == kDecoderOutputPass &&
           ClampToInt(Bands(context).bandBottom) >= Pipeline(context).reachBottom;
}

void FinishScanPass(CodecContext* context, PixelRect* rect) {
    FrameFields& frame = Frame(context);
    DecoderPipeline& pipeline = Pipeline(context);
    RestartBandWalk(context);
    // A pass that gathered coefficients leaves the rows shown so far behind,
    // unless it showed every row of the region itself.
    const bool gathered = PassGathered(context);
    if (gathered) {
        pipeline.deliveryCurrent = pipeline.deliverBand != 0 && pipeline.outputBottom >= ShownBottom(context) ? 1 : 0;
    }
    const bool newScan = Restarts(context).newScanSeen != 0;
    if (!newScan && (!gathered || !PassMadeProgress(context))) {
        // A pass that read nothing and met no new scan leaves the next one
        // where it started: damaged data ends the image here.
        Bits(context).endOfImage = 1;
    }
    BeginScanPass(context);
    if (newScan) {
        SettleScanDelivery(context);
    }
    if (Bits(context).endOfImage == 0) {
        return;
    }
    if (pipeline.keepCoefficients != 0) {
        // Every scan is in the store, which is all the transform wants.
        frame.decoderState = kDecoderIdle;
        pipeline.imageEnded = 1;
        return;
    }
    if (pipeline.deliveryCurrent != 0) {
        // The rows last handed over are final: no output pass is needed.
        frame.decoderState = kDecoderIdle;
        pipeline.imageEnded = 1;
        if (!gathered) {
            *rect = kEmptyRect;
        }
        return;
    }
    if (pipeline.reachBottom <= frame.regionTop) {
        // No scan's data reached the region: no row of it can be made.
        frame.decoderState = kDecoderIdle;
        pipeline.imageEnded = 1;
        *rect = kEmptyRect;
        return;
    }
    Bits(context).endOfImage = 0;
    frame.decoderState = kDecoderOutputPass;
}

}  // namespace vorn
