// Restart-marker bookkeeping inside entropy-coded data, shared by the
// decoders, the encoder and the row helpers that paint lost MCUs.
#pragma once

#include <cstdint>

namespace vorn {

// foundRestart holds this while no resumption marker is known.
inline constexpr int32_t kNoRestartFound = -1;

struct RestartState {
    // MCUs per interval from the stream header; 0 means no restart markers.
    uint32_t declaredRestartInterval;
    // The interval in force for the current entropy-coded segment.
    int32_t restartInterval;
    // MCUs started in the current interval.
    int32_t mcuInInterval;
    // Number (0 to 7) of the restart marker due next.
    uint32_t expectedRestart;
    // Marker number where decoding resumes after damage, or kNoRestartFound.
    int32_t foundRestart;
    // A scan header was read inside the data.
    uint32_t newScanSeen;
    // Set at a segment start until its first MCU: a marker already pending
    // then closes the first interval and is not yet due, although
    // mcuInInterval is 0. Cleared by any -806, whose resumption needs the
    // pending marker accepted at once.
    uint32_t firstMcuOfSegment;
};

}  // namespace vorn
