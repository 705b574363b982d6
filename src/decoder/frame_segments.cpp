/*
 * Turns the payload of a frame or scan header into the frame fields and marker state that decoding
 * reads. A frame header gives the precision, size, component identifiers, sampling factors and
 * quantisation selectors; a scan header then looks its components up by those identifiers, so the
 * frame header normally comes first. The coding process flags must be set before either is read,
 * because both the precision rules and the meaning of the scan's last bytes depend on them. Each
 * scan header ends by pointing the components at their tables. Fields are stored as they are read,
 * so a failing header can leave some of them changed.
 */
#include "decoder/frame_segments.h"

#include <algorithm>
#include <cstring>

#include "decoder/pipeline_state.h"
#include "decoder/segment_input.h"

namespace vorn {

namespace {

// Six fixed bytes and three for each of at most four components: 6 + 3 * 4 = 18.
constexpr uint32_t kMaxFramePayload = 18;
// A count byte, two bytes for each of at most four components and three closing bytes: 1 + 2 * 4 +
// 3 = 12.
constexpr uint32_t kMaxScanPayload = 12;
constexpr uint32_t kLargestCoefficientIndex = 63;

// A sequential frame whose components come in separate scans also gets the progressive flag, so
// later tests of that flag treat both kinds alike.
constexpr uint32_t kFlagsMultiScanSequential = kFlagMultiScan | kFlagProgressive;
constexpr uint32_t kFlagsFieldArrangement = kFlagFieldOdd | kFlagFieldEven;

// Rounds the stream's precision to a supported sample size and stores it only on success. A
// lossless 10 becomes 12 and a lossless 14 becomes 16, while a lossy frame ends with 8 or 12.
int32_t SetSamplePrecision(FrameFields& frame, uint32_t precision) {
    constexpr uint32_t kLowestLossless = 2;
    constexpr uint32_t kHighestLossless = 16;
    uint32_t sample = precision;
    if (precision < 12 && precision != 8) {
        sample = 12;
    } else if (precision >= 13 && precision <= 15) {
        sample = 16;
    }
    // The lossless range is tested on the stream's own value, since rounding would already have
    // turned a 1 into an acceptable 12.
    if ((frame.flags & kFlagLossless) != 0) {
        if (precision < kLowestLossless || precision > kHighestLossless) {
            return kResultBadStream;
        }
        if ((frame.flags & kFlag16BitOutput) != 0) {
            sample = 16;
        }
    } else {
        if (sample == 16) {
            sample = 8;
        }
        if (sample != 8 && sample != 12) {
            return kResultBadStream;
        }
    }
    frame.samplePrecision = sample;
    return kResultOk;
}

// Stores the size where the kind of stream needs it. For TIFF strips the header describes one
// strip, so the image size stays untouched unless the old-style flag is set too.
void SetFrameSize(CodecContext* context, uint16_t height, uint16_t width) {
    FrameFields& frame = Frame(context);
    if ((frame.flags & kFlagTiffStrips) != 0) {
        frame.stripWidth = width;
        frame.stripHeight = height;
        if ((frame.flags & kFlagOldStyleTiff) == 0) {
            return;
        }
    }
    frame.imageWidth = width;
    // The width is already stored here; the heights keep their earlier values.
    if ((frame.flags & kFlagExtendedHeader) != 0 && context->state.proprietary.interlaced != 0) {
        return;
    }
    // A motion field holds every other line of a frame whose height is known.
    if ((frame.flags & kFlagsFieldArrangement) != 0 && frame.fullHeight != 0) {
        // Rounding up gives the odd line a place: a full height of 481 allows a field of 241
        // lines. The full height itself stays, so the second field is limited in the same way.
        frame.imageHeight = std::min<int32_t>(height, (frame.fullHeight + 1) / 2);
        return;
    }
    frame.imageHeight = height;
    frame.fullHeight = height;
}

// Needs the component count and identifiers of the current frame. The Adobe flag survives only
// with four components, or with three and a transform value of 0, which also turns the colour
// transform off.
void ApplyColourTransformFlags(CodecContext* context) {
    FrameFields& frame = Frame(context);
    const MarkerState& marker = Markers(context);
    if (frame.componentCount == 3 && marker.componentId[0] == 'R' && marker.componentId[1] == 'G' &&
        marker.componentId[2] == 'B') {
        frame.flags |= kFlagNoColourTransform;
    }
    if ((frame.flags & kFlagAdobe) == 0) {
        return;
    }
    if (frame.componentCount < 3) {
        frame.flags &= ~static_cast<uint32_t>(kFlagAdobe);
    } else if (frame.componentCount == 3) {
        if (marker.adobeTransform != 0) {
            frame.flags &= ~static_cast<uint32_t>(kFlagAdobe);
        } else {
            frame.flags |= kFlagNoColourTransform;
        }
    }
}

void ClearUnusedFactors(FrameFields& frame) {
    // A lone component's blocks are not interleaved with others, so its declared factors, such as
    // 2 by 2, carry no meaning and become 1 by 1.
    if (frame.componentCount == 1) {
        frame.hSampling[0] = 1;
        frame.vSampling[0] = 1;
    }
    for (int32_t i = frame.componentCount; i < 4; ++i) {
        frame.hSampling[i] = 0;
        frame.vSampling[i] = 0;
    }
}

// Gives the component's index in the frame, not its place in the scan. The count is clamped to 4
// to keep the search within the component entries.
int32_t FindScanComponent(CodecContext* context, uint8_t identifier, uint32_t* index) {
    constexpr uint32_t kNoIdentifier = 255;
    const MarkerState& marker = Markers(context);
    const auto count = static_cast<uint32_t>(std::clamp<int32_t>(Frame(context).componentCount, 0, 4));
    for (uint32_t i = 0; i < count; ++i) {
        if (marker.componentId[i] == identifier) {
            *index = i;
            return kResultOk;
        }
    }
    // Without a frame header the identifiers are taken as counted from 1.
    if (marker.componentId[0] == kNoIdentifier && identifier >= 1 && identifier - 1u < count) {
        *index = identifier - 1u;
        return kResultOk;
    }
    return kResultBadStream;
}

// The scan's components, each an identifier and its table selectors.
int32_t ReadScanComponents(CodecContext* context, const uint8_t* entries, uint32_t count) {
    MarkerState& marker = Markers(context);
    marker.scanComponentCount = count;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t index = 0;
        if (const int32_t result = FindScanComponent(context, entries[2 * k], &index); result != kResultOk) {
            return result;
        }
        // The high half selects the DC table and the low half the AC table: 0x10 means DC table 1
        // and AC table 0.
        const uint8_t selectors = entries[2 * k + 1];
        // Only four DC and four AC tables exist.
        if ((selectors >> 4) > 3 || (selectors & 0x0F) > 3) {
            return kResultBadStream;
        }
        // The scan list is in scan order, but the selectors are stored by frame index, so
        // components absent from this scan keep their earlier ones.
        marker.scanComponents[k] = index;
        marker.dcSelector[index] = selectors >> 4;
        marker.acSelector[index] = selectors & 0x0F;
    }
    return kResultOk;
}

// The scan header's last three bytes: the spectral selection and successive
// approximation of a progressive scan, the predictor and point transform of
// a lossless one. A sequential scan takes every coefficient at once.
void ReadScanTail(CodecContext* context, const uint8_t* tail) {
    const FrameFields& frame = Frame(context);
    MarkerState& marker = Markers(context);
    if ((frame.flags & (kFlagProgressive | kFlagLossless)) != 0) {
        marker.spectralStart = tail[0];
        // Limited to the last index of a 64-coefficient block.
        marker.spectralEnd = std::min<uint32_t>(tail[1], kLargestCoefficientIndex);
        marker.approxHigh = tail[2] >> 4;
        marker.approxLow = tail[2] & 0x0F;
        // With both flags set, predictor 1 replaces whatever the scan header names.
        if ((frame.flags & kFlagLossless) != 0 && (frame.flags & kFlagNitf) != 0) {
            marker.spectralStart = 1;
        }
    } else {
        marker.spectralStart = 0;
        marker.spectralEnd = kLargestCoefficientIndex;
        marker.approxHigh = 0;
        marker.approxLow = 0;
    }
}

}  // namespace

bool FrameStillOpen(CodecContext* context) { return Pipeline(context).frameLaidOut == 0; }

// Has to run before HandleFrameHeader, whose precision check depends on the lossless flag. Flags
// are only added, so other frame codes leave the process as it was.
void NoteCodingProcess(CodecContext* context, uint8_t frameCode) {
    FrameFields& frame = Frame(context);
    if (frameCode == kSof2) {
        frame.flags |= kFlagProgressive;
    } else if (frameCode == kSof3) {
        frame.flags |= kFlagLossless;
    }
}

int32_t HandleFrameHeader(CodecContext* context, const Segment& segment, SegmentOutcome& outcome) {
    constexpr uint32_t kComponentsStart = 6;
    FrameFields& frame = Frame(context);
    MarkerState& marker = Markers(context);
    const uint8_t* p = segment.payload;
    if (segment.length > kMaxFramePayload || segment.length < kComponentsStart) {
        return kResultBadStream;
    }
    // Keeps the precision as the stream gives it, while samplePrecision receives the rounded
    // value.
    frame.bitsPerPixel = p[0];
    if (const int32_t result = SetSamplePrecision(frame, p[0]); result != kResultOk) {
        return result;
    }
    // Only the height may wait for a line count; a frame without columns
    // would pass for an empty image.
    if (Be16(p + 3) == 0) {
        return kResultBadStream;
    }
    SetFrameSize(context, Be16(p + 1), Be16(p + 3));
    const uint32_t count = p[5];
    // Two components are refused, and the length must cover every entry before the loop reads it:
    // three components need 6 + 3 * 3 = 15 bytes.
    if ((count != 1 && count != 3 && count != 4) || segment.length < kComponentsStart + 3 * count) {
        return kResultBadStream;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* component = p + kComponentsStart + 3 * i;
        // Only four quantisation tables exist; a higher selector names none.
        if (component[2] > 3) {
            return kResultBadStream;
        }
        marker.componentId[i] = component[0];
        // The horizontal factor is in the high half: 0x21 means 2 across and 1 down.
        frame.hSampling[i] = component[1] >> 4;
        frame.vSampling[i] = component[1] & 0x0F;
        marker.quantSelector[i] = component[2];
    }
    frame.componentCount = static_cast<int32_t>(count);
    // Both calls read componentCount, so they must follow its assignment.
    ApplyColourTransformFlags(context);
    ClearUnusedFactors(frame);
    if (count == 1) {
        CountDownWang(context, 2, outcome);
    }
    return kResultOk;
}

// The outcome is local and dropped, since the caller continues in the entropy-coded data.
int32_t HandleFrameHeader(CodecContext* context) {
    SegmentOutcome outcome;
    return HandleFrameHeader(context, SegmentInBuffer(context, kSof0), outcome);
}

// Points each component's table pointers at the tables its selectors name.
// The quantisation selectors become the component's own index, so that doing
// this again (after every scan header) leaves the pointers as they are.
void SetComponentTables(CodecContext* context) {
    MarkerState& marker = Markers(context);
    int32_t* named[4];
    // The loop overwrites the pointers it chooses from, so it needs a copy. With selectors 1, 0,
    // 0, component 0 takes table 1; without the copy, component 1 would then find table 1 in slot
    // 0 as well.
    std::memcpy(named, marker.quantTable, sizeof named);
    const auto count = static_cast<uint32_t>(std::clamp<int32_t>(Frame(context).componentCount, 0, 4));
    for (uint32_t i = 0; i < count; ++i) {
        marker.quantTable[i] = named[marker.quantSelector[i] & 3];
        marker.quantSelector[i] = i;
        // Huffman tables are taken from the fixed areas each time, so every scan can select
        // different ones.
        marker.dcTable[i] = context->dcSpecArea[marker.dcSelector[i] & 3];
        marker.acTable[i] = context->acSpecArea[marker.acSelector[i] & 3];
    }
}

int32_t HandleScanHeader(CodecContext* context, const Segment& segment, SegmentOutcome& outcome) {
    constexpr uint32_t kScanTail = 3;
    FrameFields& frame = Frame(context);
    const uint8_t* p = segment.payload;
    // Set before any check, so the outcome reports a scan even when its header is refused.
    outcome.startOfScan = true;
    if (segment.length > kMaxScanPayload || segment.length < 1) {
        return kResultBadStream;
    }
    const uint32_t count = p[0];
    // Together with the 12-byte limit this bounds the count: 1 + 2 * count + 3 <= 12 allows at
    // most 4 components.
    if (segment.length < 1 + 2 * count + kScanTail) {
        return kResultBadStream;
    }
    const auto frameCount = static_cast<uint32_t>(frame.componentCount);
    // Like a frame header, a scan met after the decoder laid out its buffers
    // cannot turn a sequential frame into a multi-scan one.
    if ((frame.flags & kFlagProgressive) == 0 && count > 0 && count < frameCount && FrameStillOpen(context)) {
        frame.flags |= kFlagsMultiScanSequential;
    }
    // Must follow the flag change above, which lets a partial scan through; once the buffers are
    // laid out, the same scan in a sequential frame fails here.
    if (count != frameCount && (frame.flags & kFlagProgressive) == 0) {
        return kResultBadStream;
    }
    if (const int32_t result = ReadScanComponents(context, p + 1, count); result != kResultOk) {
        return result;
    }
    // The tail is located from the end of the payload, not from the last component entry.
    ReadScanTail(context, p + segment.length - kScanTail);
    SetComponentTables(context);
    return kResultOk;
}

int32_t HandleScanHeader(CodecContext* context) {
    SegmentOutcome outcome;
    return HandleScanHeader(context, SegmentInBuffer(context, kSos), outcome);
}

}  // namespace vorn
