// What the JPEG marker parser leaves in the context.
#pragma once

#include <cstdint>

namespace vorn {

struct MarkerState {
    uint8_t markerBytes[32];
    uint32_t segmentLength;
    int32_t searchWindow;
    uint32_t componentId[4];
    uint32_t quantSelector[4];
    uint32_t dcSelector[4];
    uint32_t acSelector[4];
    int32_t* quantTable[4];
    uint8_t* dcTable[4];
    uint8_t* acTable[4];
    uint32_t scanComponentCount;
    uint32_t scanComponents[4];
    uint32_t spectralStart;
    uint32_t spectralEnd;
    uint32_t approxHigh;
    uint32_t approxLow;
    uint32_t restartInterval;
    uint32_t jfifSeen;
    uint32_t adobeTransform;
    uint32_t labIlluminant;
    int32_t labGamut[6];
    uint32_t nitfQuantIndex;
    uint32_t nitfImageMode;
    uint32_t dataLength;
    uint32_t dataLimit;
    uint8_t lastMarker;
    // Units left before the parser resynchronises after a WANG comment; 0 = none pending.
    int32_t wangCountdown;
    // Table kinds met so far (kTablesFound* bits); kept across the passes of one
    // context, so that tables read from a TIFF JPEG-tables block count for its pages.
    uint32_t tablesSeen;
};

}  // namespace vorn
