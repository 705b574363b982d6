// The units of a scan (MCUs of an interleaved scan, blocks of a
// single-component one) as the gatherer meets them: the exhaustion check, the
// decision when a pending marker is read, the count towards the restart
// interval, and the recovery from damage inside an interval, whose units are
// stepped over and recorded as lost.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn::scan {

enum class UnitStep { kDecode, kSkip, kEndRow };

// What comes before every unit: the exhaustion check, the marker decision
// and the restart count. `unit` is recorded for a restart repair.
int32_t PrepareUnit(CodecContext* context, bool singleComponent, uint32_t unit, UnitStep* step);
// Counts a unit towards the restart interval; a unit after damage is stepped over.
inline void CountUnit(CodecContext* context, UnitStep* step) {
    RestartState& restart = Restarts(context);
    DecoderPipeline& pipeline = Pipeline(context);
    if (pipeline.skipUnits != 0) {
        --pipeline.skipUnits;
        ++pipeline.unitsSkipped;
        *step = UnitStep::kSkip;
    }
    ++pipeline.unitsCounted;
    restart.mcuInInterval += 1;
    if (restart.restartInterval > 0 && restart.mcuInInterval >= restart.restartInterval) {
        restart.mcuInInterval -= restart.restartInterval;
    }
    pipeline.gathering = 0;
}

// Damage inside a restart interval is stepped over up to the next restart
// marker, and the units it cost (from the start of the damaged interval on)
// are recorded as lost. Without restart intervals the code is passed on:
// an interval lost where none is in force cannot be stepped over.
// `counted`: the unit at hand has been counted towards its interval.
int32_t RecoverFromDamage(CodecContext* context, int32_t result, bool counted);

// A component's sampling factors and its blocks across and down the image.
struct ComponentExtent {
    uint32_t h;
    uint32_t v;
    uint32_t blocksAcross;
    uint32_t blocksDown;
};

ComponentExtent ExtentOf(CodecContext* context, uint32_t c);
uint32_t McusAcross(CodecContext* context);

}  // namespace vorn::scan
