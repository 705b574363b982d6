#include "decoder/marker_parser.h"

#include <algorithm>
#include <cstring>

#include "decoder/pipeline_state.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

constexpr uint32_t kMarkerScratch = 32;
// The start-of-image search looks at 32 bytes and moves on by 30, so that a
// three-byte signature split between two looks is still seen whole.
constexpr uint32_t kImageSearchStep = 30;

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kSof0 = 0xC0;
constexpr uint8_t kSof1 = 0xC1;
constexpr uint8_t kSof2 = 0xC2;
constexpr uint8_t kSof3 = 0xC3;
constexpr uint8_t kDht = 0xC4;
constexpr uint8_t kRst0 = 0xD0;
constexpr uint8_t kRst7 = 0xD7;
constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kDqt = 0xDB;
constexpr uint8_t kDnl = 0xDC;
constexpr uint8_t kDri = 0xDD;
constexpr uint8_t kApp0 = 0xE0;
constexpr uint8_t kApp1 = 0xE1;
constexpr uint8_t kApp6 = 0xE6;
constexpr uint8_t kApp13 = 0xED;
constexpr uint8_t kApp14 = 0xEE;
constexpr uint8_t kApp15 = 0xEF;
constexpr uint8_t kExtensionFirst = 0xF0;
constexpr uint8_t kExtensionLast = 0xFD;
constexpr uint8_t kComment = 0xFE;

constexpr uint32_t kMaxFramePayload = 18;
constexpr uint32_t kMaxScanPayload = 12;
constexpr uint32_t kMaxHuffmanPayload = 497;
constexpr uint32_t kMaxQuantPayload = 516;
constexpr uint32_t kCodeLengthCounts = 16;
constexpr uint32_t kDcSymbolCapacity = 17;
constexpr uint32_t kAcSymbolCapacity = 256;
constexpr uint32_t kLargestCoefficientIndex = 63;

constexpr uint32_t kFlagsMultiScanSequential = kFlagMultiScan | kFlagProgressive;
constexpr uint32_t kFlagsFieldArrangement = kFlagFieldOdd | kFlagFieldEven;

constexpr int32_t kWangUnits = 4;
constexpr int32_t kOrientationBottomUp = 4;
constexpr uint32_t kWangCommentLength = 6;
constexpr char kSignatureComment[] = "VORN Imagesoft Limited V1.00";
constexpr uint32_t kSignatureCommentLength = sizeof kSignatureComment;

constexpr uint16_t kPhotoshopResolutionResource = 1005;
constexpr uint32_t kPhotoshopResolutionSize = 16;
constexpr uint32_t kNitfTableCount = 5;

// Which reader runs the segment loop: the markers each accepts differ.
enum class SegmentReader { kStream, kTables, kEmbedded };

// One marker and its payload as read from the stream.
struct Segment {
    uint8_t code;
    const uint8_t* payload;
    uint32_t length;
    // Stream offset of the payload's first byte.
    uint32_t start;
};

// What a handler wants done once the hook has seen the segment.
struct SegmentOutcome {
    int32_t result = kResultOk;
    uint32_t hookLength = 0;
    // Position to return to before reading on (kCurrentPosition = stay).
    uint32_t resumeAt = kCurrentPosition;
    bool resync = false;
    bool startOfScan = false;
};

uint16_t Be16(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

uint32_t Be32(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

uint32_t Le32(const uint8_t* bytes) {
    return bytes[0] | (static_cast<uint32_t>(bytes[1]) << 8) | (static_cast<uint32_t>(bytes[2]) << 16) |
           (static_cast<uint32_t>(bytes[3]) << 24);
}

bool StartsWith(const Segment& segment, const char* text, uint32_t size) {
    return segment.length >= size && std::memcmp(segment.payload, text, size) == 0;
}

bool StartsWithIgnoringCase(const uint8_t* bytes, const char* text, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
        const auto lower = static_cast<uint8_t>(bytes[i] | 0x20);
        if (lower != static_cast<uint8_t>(text[i] | 0x20)) {
            return false;
        }
    }
    return true;
}

// Copies up to `count` bytes from the current position; fewer only where the
// data ends, which is not an error here.
int32_t ReadAvailable(CodecContext* context, uint8_t* destination, uint32_t count, uint32_t* delivered) {
    ByteWindow& window = Window(context);
    *delivered = 0;
    while (*delivered < count) {
        if (window.windowRemaining == 0) {
            const int32_t result = SeekInput(context, CurrentOffset(context), count - *delivered);
            if (result == kResultShortInput) {
                break;
            }
            if (result != kResultOk) {
                return result;
            }
            if (window.windowRemaining == 0) {
                break;
            }
        }
        const uint32_t n = std::min(window.windowRemaining, count - *delivered);
        std::memcpy(destination + *delivered, window.windowCursor, n);
        window.windowCursor += n;
        window.windowRemaining -= n;
        *delivered += n;
    }
    return kResultOk;
}

int32_t StepBack(CodecContext* context, uint32_t count) {
    return SeekInput(context, CurrentOffset(context) - count, 0);
}

int32_t ReadMarkerPair(CodecContext* context) { return ReadInput(context, Markers(context).markerBytes, 2); }

bool IsStartPair(const uint8_t* bytes) {
    return bytes[0] == kMarkerPrefix && (bytes[1] == kSoi || bytes[1] == kComment);
}

int32_t SearchForward(CodecContext* context, uint32_t chunkStart, uint32_t available, int32_t window,
                      uint32_t* found) {
    uint8_t* bytes = Markers(context).markerBytes;
    const uint32_t limit = static_cast<uint32_t>(window);
    uint32_t searched = 0;
    for (;;) {
        for (uint32_t i = 0; i < kImageSearchStep && i + 2 < available; ++i) {
            if (bytes[i] == kMarkerPrefix && bytes[i + 1] == kSoi && bytes[i + 2] == kMarkerPrefix) {
                *found = chunkStart + i;
                return kResultOk;
            }
        }
        searched += kImageSearchStep;
        if (available < kMarkerScratch || searched >= limit) {
            return kResultBadStream;
        }
        std::memmove(bytes, bytes + kImageSearchStep, kMarkerScratch - kImageSearchStep);
        chunkStart += kImageSearchStep;
        uint32_t delivered = 0;
        const uint32_t kept = kMarkerScratch - kImageSearchStep;
        if (const int32_t result = ReadAvailable(context, bytes + kept, kImageSearchStep, &delivered);
            result != kResultOk) {
            return result;
        }
        available = kept + delivered;
    }
}

// Looks for FF D8 starting at or below `from`, over at most `span` bytes.
int32_t SearchBackward(CodecContext* context, uint32_t from, uint32_t span, uint32_t* found) {
    uint8_t* bytes = Markers(context).markerBytes;
    const uint32_t lowest = span >= from ? 0 : from - span;
    uint32_t top = from;
    for (;;) {
        const uint32_t low = top - lowest > kMarkerScratch - 2 ? top - (kMarkerScratch - 2) : lowest;
        if (const int32_t result = SeekInput(context, low, 0); result != kResultOk) {
            return result;
        }
        uint32_t available = 0;
        if (const int32_t result = ReadAvailable(context, bytes, top - low + 2, &available); result != kResultOk) {
            return result;
        }
        for (uint32_t at = top + 1; at-- > low;) {
            const uint32_t index = at - low;
            if (index + 1 < available && bytes[index] == kMarkerPrefix && bytes[index + 1] == kSoi) {
                *found = at;
                return kResultOk;
            }
        }
        if (low == lowest) {
            return kResultBadStream;
        }
        top = low - 1;
    }
}

// ---------------------------------------------------------------------------
// Application segments

void ReadJfifSegment(CodecContext* context, const Segment& segment) {
    FrameFields& frame = Frame(context);
    const uint8_t* p = segment.payload;
    Markers(context).jfifSeen = 1;
    // A unit of 0 gives only an aspect ratio, which must not replace a real
    // resolution that an earlier segment supplied.
    const uint8_t unit = p[7];
    const bool densityKnown = frame.xDensity != 0 || frame.yDensity != 0;
    if (unit != kDensityAspectOnly || !densityKnown) {
        frame.densityUnit = unit;
        frame.xDensity = Be16(p + 8);
        frame.yDensity = Be16(p + 10);
    }
    if (p[12] != 0 && p[13] != 0) {
        frame.flags |= kFlagThumbnail;
    }
}

void ReadJfxxSegment(CodecContext* context, const Segment& segment) {
    constexpr uint8_t kJpegThumbnail = 0x10;
    constexpr uint8_t kPaletteThumbnail = 0x11;
    constexpr uint8_t kRgbThumbnail = 0x13;
    if (Markers(context).jfifSeen == 0 || segment.length < 6) {
        return;
    }
    const uint8_t* p = segment.payload;
    const uint8_t code = p[5];
    const bool sized = segment.length >= 8 && p[6] != 0 && p[7] != 0;
    if (code == kJpegThumbnail || ((code == kPaletteThumbnail || code == kRgbThumbnail) && sized)) {
        Frame(context).flags |= kFlagThumbnail;
    }
}

void ReadMotionFieldSegment(CodecContext* context, const Segment& segment) {
    constexpr uint32_t kFieldSizesEnd = 14;
    FrameFields& frame = Frame(context);
    MarkerState& marker = Markers(context);
    const uint8_t* p = segment.payload;
    switch (p[4]) {
        case 0:
            frame.flags |= kFlagMotionField;
            break;
        case 1:
        case '1':
            frame.flags |= kFlagMotionField | kFlagFieldOdd;
            break;
        case 2:
        case '2':
            frame.flags |= kFlagMotionField | kFlagFieldEven;
            break;
        default:
            break;
    }
    if (segment.length < kFieldSizesEnd) {
        marker.dataLength = 0;
        marker.dataLimit = 0;
        return;
    }
    marker.dataLength = Be32(p + 6);
    marker.dataLimit = Be32(p + 10);
    // Fields tagged "96 A" in place of a limit store their length in
    // little-endian order; only the odd field's length is taken.
    if (std::memcmp(p + 10, "96 A", 4) == 0) {
        const uint32_t length = (frame.flags & kFlagFieldOdd) != 0 ? Le32(p + 6) : 0;
        marker.dataLength = length;
        marker.dataLimit = length;
    }
}

void ReadVjifSegment(CodecContext* context, const Segment& segment, SegmentOutcome& outcome) {
    constexpr uint32_t kVjifHeader = 8;
    constexpr uint32_t kVjifKindByte = 12;
    constexpr uint8_t kVjifKindFlagged = 2;
    if (segment.length < kVjifHeader) {
        return;
    }
    if (segment.length > kVjifKindByte && segment.payload[kVjifKindByte] == kVjifKindFlagged) {
        Frame(context).flags |= kFlagVjif;
    }
    outcome.hookLength = segment.length - kVjifHeader;
}

void ReadApp0Segment(CodecContext* context, const Segment& segment, SegmentOutcome& outcome) {
    constexpr uint32_t kJfifMinimum = 14;
    if (segment.length < 5) {
        return;
    }
    if (StartsWith(segment, "JFIF", 5)) {
        if (segment.length >= kJfifMinimum) {
            ReadJfifSegment(context, segment);
        }
    } else if (StartsWith(segment, "JFXX", 5)) {
        ReadJfxxSegment(context, segment);
    } else if (StartsWith(segment, "AVI1", 4)) {
        ReadMotionFieldSegment(context, segment);
    } else if (StartsWith(segment, "VJIF", 4)) {
        ReadVjifSegment(context, segment, outcome);
    }
}

// The illuminant field holds a name right-aligned after zero bytes; its
// position in this list is the colour library's illuminant number.
uint32_t IlluminantIndex(const uint8_t* field) {
    constexpr uint32_t kUnknownIlluminant = 9;
    static const char* const kNames[] = {"D50", "D65", "D75", "SA", "SC", "F2", "F7", "F11"};
    for (uint32_t index = 0; index < sizeof kNames / sizeof kNames[0]; ++index) {
        const size_t size = std::strlen(kNames[index]);
        const size_t pad = 4 - size;
        bool match = std::memcmp(field + pad, kNames[index], size) == 0;
        for (size_t i = 0; i < pad; ++i) {
            match = match && field[i] == 0;
        }
        if (match) {
            return index;
        }
    }
    return kUnknownIlluminant;
}

// A G3FAX segment carries one block after its 6-byte header, chosen by the
// header's last byte.
void ReadG3faxBlock(CodecContext* context, const Segment& segment) {
    constexpr uint32_t kBlockStart = 6;
    const uint8_t* block = segment.payload + kBlockStart;
    const uint32_t size = segment.length - kBlockStart;
    FrameFields& frame = Frame(context);
    MarkerState& marker = Markers(context);
    switch (segment.payload[5]) {
        case 0:
            if (size >= 4) {
                frame.densityUnit = kDensityPerInch;
                frame.xDensity = Be16(block + 2);
                frame.yDensity = frame.xDensity;
            }
            break;
        case 1:
            if (size >= 12) {
                for (uint32_t i = 0; i < 6; ++i) {
                    marker.labGamut[i] = Be16(block + 2 * i);
                }
            }
            break;
        case 2:
            if (size >= 4) {
                marker.labIlluminant = IlluminantIndex(block);
            }
            break;
        default:
            break;
    }
}

void ReadApp1Segment(CodecContext* context, const Segment& segment) {
    if (segment.length < 6) {
        return;
    }
    FrameFields& frame = Frame(context);
    if (StartsWith(segment, "Exif", 5)) {
        frame.flags |= kFlagExif;
    } else if (StartsWith(segment, "G3FAX", 5)) {
        frame.flags |= kFlagLab;
        if (frame.markerHook == nullptr) {
            ReadG3faxBlock(context, segment);
        }
    }
}

void ReadNitfSegment(CodecContext* context, const Segment& segment) {
    constexpr uint32_t kNitfMinimum = 21;
    constexpr uint32_t kQuantIndexByte = 16;
    constexpr uint32_t kImageModeByte = 17;
    constexpr uint8_t kModeWithoutTransform = 1;
    if (segment.length < kNitfMinimum || !StartsWith(segment, "NITF", 5)) {
        return;
    }
    FrameFields& frame = Frame(context);
    MarkerState& marker = Markers(context);
    frame.flags |= kFlagNitf;
    marker.nitfQuantIndex = segment.payload[kQuantIndexByte];
    marker.nitfImageMode = segment.payload[kImageModeByte];
    if (marker.nitfImageMode == kModeWithoutTransform) {
        frame.flags |= kFlagNoColourTransform;
    }
}

// Walks the "8BIM" image resource blocks of a Photoshop segment payload for
// one resource; a block that does not fit the payload ends the walk.
bool FindImageResource(const uint8_t* data, uint32_t length, uint16_t resourceId, const uint8_t** resource,
                       uint32_t* size) {
    constexpr uint32_t kIdentifierSize = 14;
    constexpr uint32_t kBlockMinimum = 12;
    constexpr uint32_t kBlockFixedPart = 10;
    if (length < kIdentifierSize + kBlockMinimum || std::memcmp(data, "Photoshop 3.0", 13) != 0) {
        return false;
    }
    uint32_t at = kIdentifierSize;
    while (length - at >= kBlockMinimum) {
        const uint8_t* block = data + at;
        if (std::memcmp(block, "8BIM", 4) != 0) {
            return false;
        }
        const uint32_t nameSize = (block[6] + 2u) & ~1u;
        const uint32_t header = kBlockFixedPart + nameSize;
        if (header > length - at) {
            return false;
        }
        const uint32_t dataSize = Be32(block + 6 + nameSize);
        const uint32_t dataStart = at + header;
        if (Be16(block + 4) == resourceId) {
            if (dataSize > length - dataStart) {
                return false;
            }
            *resource = data + dataStart;
            *size = dataSize;
            return true;
        }
        const uint64_t next = static_cast<uint64_t>(dataStart) + dataSize + (dataSize & 1u);
        if (next > length) {
            return false;
        }
        at = static_cast<uint32_t>(next);
    }
    return false;
}

void ReadPhotoshopSegment(CodecContext* context, const Segment& segment) {
    const uint8_t* resolution = nullptr;
    uint32_t size = 0;
    if (!FindImageResource(segment.payload, segment.length, kPhotoshopResolutionResource, &resolution, &size) ||
        size < kPhotoshopResolutionSize) {
        return;
    }
    FrameFields& frame = Frame(context);
    frame.xDensity = Be16(resolution);
    frame.densityUnit = Be16(resolution + 4);
    frame.yDensity = Be16(resolution + 8);
}

void ReadAdobeSegment(CodecContext* context, const Segment& segment) {
    constexpr uint32_t kAdobeMinimum = 12;
    constexpr uint32_t kTransformByte = 11;
    if (segment.length < kAdobeMinimum || !StartsWithIgnoringCase(segment.payload, "ADOBE", 5)) {
        return;
    }
    Frame(context).flags |= kFlagAdobe;
    Markers(context).adobeTransform = segment.payload[kTransformByte];
}

// After APP1, APP14 and every segment not read here the parser looks for the
// next marker itself, so that a wrong length field in them does not end the pass.
void ReadApplicationSegment(CodecContext* context, const Segment& segment, SegmentOutcome& outcome) {
    switch (segment.code) {
        case kApp0:
            ReadApp0Segment(context, segment, outcome);
            break;
        case kApp1:
            ReadApp1Segment(context, segment);
            outcome.resync = true;
            break;
        case kApp6:
            ReadNitfSegment(context, segment);
            break;
        case kApp13:
            ReadPhotoshopSegment(context, segment);
            break;
        case kApp14:
            ReadAdobeSegment(context, segment);
            outcome.resync = true;
            break;
        default:
            outcome.resync = true;
            break;
    }
}

// ---------------------------------------------------------------------------
// Frame and scan headers

// After a WANG comment the parser looks for the next marker itself once four
// units of table segments have passed: one per DHT, two per frame header of a
// one-component image.
void CountDownWang(CodecContext* context, int32_t units, SegmentOutcome& outcome) {
    int32_t& countdown = Markers(context).wangCountdown;
    if (countdown <= 0) {
        return;
    }
    countdown -= units;
    if (countdown <= 0) {
        countdown = 0;
        outcome.resync = true;
    }
}

int32_t SetSamplePrecision(FrameFields& frame, uint32_t precision) {
    constexpr uint32_t kLowestLossless = 2;
    constexpr uint32_t kHighestLossless = 16;
    uint32_t sample = precision;
    if (precision < 12 && precision != 8) {
        sample = 12;
    } else if (precision >= 13 && precision <= 15) {
        sample = 16;
    }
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
    if ((frame.flags & kFlagExtendedHeader) != 0 && context->state.proprietary.interlaced != 0) {
        return;
    }
    // A motion field holds every other line of a frame whose height is known.
    if ((frame.flags & kFlagsFieldArrangement) != 0 && frame.fullHeight != 0) {
        frame.imageHeight = std::min<int32_t>(height, (frame.fullHeight + 1) / 2);
        return;
    }
    frame.imageHeight = height;
    frame.fullHeight = height;
}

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
    if (frame.componentCount == 1) {
        frame.hSampling[0] = 1;
        frame.vSampling[0] = 1;
    }
    for (int32_t i = frame.componentCount; i < 4; ++i) {
        frame.hSampling[i] = 0;
        frame.vSampling[i] = 0;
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
        frame.hSampling[i] = component[1] >> 4;
        frame.vSampling[i] = component[1] & 0x0F;
        marker.quantSelector[i] = component[2];
    }
    frame.componentCount = static_cast<int32_t>(count);
    ApplyColourTransformFlags(context);
    ClearUnusedFactors(frame);
    if (count == 1) {
        CountDownWang(context, 2, outcome);
    }
    return kResultOk;
}

// Points each component's table pointers at the tables its selectors name.
// The quantisation selectors become the component's own index, so that doing
// this again (after every scan header) leaves the pointers as they are.
void SetComponentTables(CodecContext* context) {
    MarkerState& marker = Markers(context);
    int32_t* named[4];
    std::memcpy(named, marker.quantTable, sizeof named);
    const auto count = static_cast<uint32_t>(std::clamp<int32_t>(Frame(context).componentCount, 0, 4));
    for (uint32_t i = 0; i < count; ++i) {
        marker.quantTable[i] = named[marker.quantSelector[i] & 3];
        marker.quantSelector[i] = i;
        marker.dcTable[i] = context->dcSpecArea[marker.dcSelector[i] & 3];
        marker.acTable[i] = context->acSpecArea[marker.acSelector[i] & 3];
    }
}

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

int32_t HandleScanHeader(CodecContext* context, const Segment& segment, SegmentOutcome& outcome) {
    constexpr uint32_t kScanTail = 3;
    FrameFields& frame = Frame(context);
    MarkerState& marker = Markers(context);
    const uint8_t* p = segment.payload;
    outcome.startOfScan = true;
    if (segment.length > kMaxScanPayload || segment.length < 1) {
        return kResultBadStream;
    }
    const uint32_t count = p[0];
    if (segment.length < 1 + 2 * count + kScanTail) {
        return kResultBadStream;
    }
    const auto frameCount = static_cast<uint32_t>(frame.componentCount);
    // Like a frame header, a scan met after the decoder laid out its buffers
    // cannot turn a sequential frame into a multi-scan one.
    if ((frame.flags & kFlagProgressive) == 0 && count > 0 && count < frameCount && FrameStillOpen(context)) {
        frame.flags |= kFlagsMultiScanSequential;
    }
    if (count != frameCount && (frame.flags & kFlagProgressive) == 0) {
        return kResultBadStream;
    }
    marker.scanComponentCount = count;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t index = 0;
        if (const int32_t result = FindScanComponent(context, p[1 + 2 * k], &index); result != kResultOk) {
            return result;
        }
        const uint8_t selectors = p[2 + 2 * k];
        // Only four DC and four AC tables exist.
        if ((selectors >> 4) > 3 || (selectors & 0x0F) > 3) {
            return kResultBadStream;
        }
        marker.scanComponents[k] = index;
        marker.dcSelector[index] = selectors >> 4;
        marker.acSelector[index] = selectors & 0x0F;
    }
    if ((frame.flags & (kFlagProgressive | kFlagLossless)) != 0) {
        const uint8_t* tail = p + segment.length - kScanTail;
        marker.spectralStart = tail[0];
        marker.spectralEnd = std::min<uint32_t>(tail[1], kLargestCoefficientIndex);
        marker.approxHigh = tail[2] >> 4;
        marker.approxLow = tail[2] & 0x0F;
        if ((frame.flags & kFlagLossless) != 0 && (frame.flags & kFlagNitf) != 0) {
            marker.spectralStart = 1;
        }
    } else {
        marker.spectralStart = 0;
        marker.spectralEnd = kLargestCoefficientIndex;
        marker.approxHigh = 0;
        marker.approxLow = 0;
    }
    SetComponentTables(context);
    return kResultOk;
}

// ---------------------------------------------------------------------------
// Table segments

// Stores the Huffman tables of a DHT payload. With `cutAt` given, an FF among
// a table's symbols (other than its last) shows that the segment's length ran
// into the next marker: *cutAt receives that FF's index and the walk ends.
int32_t StoreHuffmanTables(CodecContext* context, const uint8_t* data, uint32_t length, uint32_t* cutAt) {
    uint32_t at = 0;
    while (at < length) {
        const uint8_t kind = data[at++];
        uint8_t* area = nullptr;
        uint32_t capacity = 0;
        if (kind <= 3) {
            area = context->dcSpecArea[kind];
            capacity = kDcSymbolCapacity;
        } else if (kind >= 0x10 && kind <= 0x13) {
            area = context->acSpecArea[kind - 0x10];
            capacity = kAcSymbolCapacity;
        } else {
            return kResultBadStream;
        }
        if (length - at < kCodeLengthCounts) {
            return kResultBadStream;
        }
        uint32_t symbols = 0;
        for (uint32_t i = 0; i < kCodeLengthCounts; ++i) {
            symbols += data[at + i];
        }
        // A table with more symbols than its area holds is refused rather
        // than cut: nothing may be written past the area.
        if (symbols > capacity || length - at - kCodeLengthCounts < symbols) {
            return kResultBadStream;
        }
        std::memcpy(area, data + at, kCodeLengthCounts + symbols);
        const uint8_t* symbol = data + at + kCodeLengthCounts;
        at += kCodeLengthCounts;
        if (cutAt != nullptr) {
            for (uint32_t i = 0; i + 1 < symbols; ++i) {
                if (symbol[i] == kMarkerPrefix) {
                    *cutAt = at + i;
                    return kResultOk;
                }
            }
        }
        at += symbols;
    }
    return kResultOk;
}

int32_t HandleHuffmanSegment(CodecContext* context, const Segment& segment, SegmentOutcome& outcome) {
    if (segment.length > kMaxHuffmanPayload) {
        return kResultBadStream;
    }
    uint32_t cutAt = segment.length;
    if (const int32_t result = StoreHuffmanTables(context, segment.payload, segment.length, &cutAt);
        result != kResultOk) {
        return result;
    }
    Markers(context).tablesSeen |= kTablesFoundHuffman;
    if (cutAt < segment.length) {
        outcome.resumeAt = segment.start + cutAt;
    }
    CountDownWang(context, 1, outcome);
    return kResultOk;
}

int32_t HandleQuantSegment(CodecContext* context, const Segment& segment) {
    constexpr uint32_t kEntries = 64;
    if (segment.length > kMaxQuantPayload) {
        return kResultNoQuantTable;
    }
    const uint8_t* p = segment.payload;
    uint32_t at = 0;
    while (at < segment.length) {
        const uint32_t precision = p[at] >> 4;
        const uint32_t number = p[at] & 0x0F;
        ++at;
        const uint32_t entrySize = precision + 1;
        if (number >= 4 || precision > 1 || segment.length - at < kEntries * entrySize) {
            return kResultNoQuantTable;
        }
        int32_t* table = context->quantArea[number];
        for (uint32_t i = 0; i < kEntries; ++i) {
            table[i] = precision == 0 ? p[at + i] : Be16(p + at + 2 * i);
        }
        at += kEntries * entrySize;
    }
    Markers(context).tablesSeen |= kTablesFoundQuant;
    return kResultOk;
}

int32_t HandleComment(CodecContext* context, const Segment& segment, SegmentOutcome& outcome) {
    if (segment.length == kWangCommentLength && StartsWith(segment, "WANG", 4)) {
        Markers(context).wangCountdown = kWangUnits;
    }
    if (segment.length == kSignatureCommentLength && StartsWith(segment, kSignatureComment, kSignatureCommentLength)) {
        Frame(context).orientation = kOrientationBottomUp;
    }
    // Comments are where writers most often get the length wrong: unless a
    // marker follows, look for one from the comment's own start.
    uint8_t next = 0;
    uint32_t delivered = 0;
    if (const int32_t result = ReadAvailable(context, &next, 1, &delivered); result != kResultOk) {
        return result;
    }
    if (delivered == 1 && next == kMarkerPrefix) {
        return StepBack(context, 1);
    }
    outcome.resumeAt = segment.start;
    outcome.resync = true;
    return kResultOk;
}

int32_t HandleShortValue(const Segment& segment, uint32_t* value) {
    if (segment.length < 2) {
        return kResultBadStream;
    }
    *value = Be16(segment.payload);
    return kResultOk;
}

int32_t HandleLineCount(CodecContext* context, const Segment& segment) {
    uint32_t lines = 0;
    const int32_t result = HandleShortValue(segment, &lines);
    if (result == kResultOk) {
        Frame(context).imageHeight = static_cast<int32_t>(lines);
        Frame(context).fullHeight = static_cast<int32_t>(lines);
    }
    return result;
}

// ---------------------------------------------------------------------------
// The segment loop

bool HasLength(uint8_t code) {
    return !(code == kSoi || code == kEoi || (code >= kRst0 && code <= kRst7) ||
             (code >= kExtensionFirst && code <= kExtensionLast));
}

bool AcceptedByEmbeddedReader(uint8_t code) {
    switch (code) {
        case kSof0:
        case kSof1:
        case kSof2:
        case kDht:
        case kSoi:
        case kEoi:
        case kSos:
        case kDqt:
        case kDnl:
        case kDri:
        case kComment:
            return true;
        default:
            return false;
    }
}

int32_t ReadSegment(CodecContext* context, uint8_t code, uint32_t limit, Segment* segment) {
    *segment = {code, context->segmentBuffer, 0, CurrentOffset(context)};
    Markers(context).segmentLength = 0;
    if (!HasLength(code)) {
        return kResultOk;
    }
    if (context->segmentBuffer == nullptr) {
        return kResultNotAttached;
    }
    uint8_t field[2];
    if (const int32_t result = ReadInput(context, field, 2); result != kResultOk) {
        return result;
    }
    const uint32_t declared = Be16(field);
    if (declared < 2) {
        return code == kDqt ? kResultNoQuantTable : kResultBadStream;
    }
    if (declared > limit) {
        return kResultBadStream;
    }
    segment->length = declared - 2;
    segment->start = CurrentOffset(context);
    Markers(context).segmentLength = segment->length;
    return ReadInput(context, context->segmentBuffer, segment->length);
}

int32_t HandleSegment(CodecContext* context, const Segment& segment, SegmentOutcome& outcome) {
    const uint8_t code = segment.code;
    if (code >= kApp0 && code <= kApp15) {
        ReadApplicationSegment(context, segment, outcome);
        return kResultOk;
    }
    if (code >= kExtensionFirst && code <= kExtensionLast) {
        outcome.resync = true;
        return kResultOk;
    }
    switch (code) {
        case kSof0:
        case kSof1:
        case kSof2:
        case kSof3:
            if (!FrameStillOpen(context)) {
                return kResultOk;
            }
            NoteCodingProcess(context, code);
            return HandleFrameHeader(context, segment, outcome);
        case kDht:
            return HandleHuffmanSegment(context, segment, outcome);
        case kSoi:
            return kResultOk;
        case kSos:
            return HandleScanHeader(context, segment, outcome);
        case kDqt:
            return HandleQuantSegment(context, segment);
        case kDnl:
            return HandleLineCount(context, segment);
        case kDri:
            return HandleShortValue(segment, &Markers(context).restartInterval);
        case kComment:
            return HandleComment(context, segment, outcome);
        default:
            if (code >= kRst0 && code <= kRst7) {
                outcome.resync = true;
                return kResultOk;
            }
            return kResultBadStream;
    }
}

// Brings markerBytes to FF and a marker code: a zero before the FF is
// dropped, and fill bytes FF are stepped over.
int32_t NormaliseMarkerPair(CodecContext* context) {
    uint8_t* bytes = Markers(context).markerBytes;
    for (;;) {
        if (bytes[0] == 0x00 && bytes[1] == kMarkerPrefix) {
            bytes[0] = kMarkerPrefix;
            if (const int32_t result = ReadInput(context, bytes + 1, 1); result != kResultOk) {
                return result;
            }
        }
        if (bytes[0] != kMarkerPrefix) {
            return kResultBadStream;
        }
        if (bytes[1] != kMarkerPrefix) {
            return kResultOk;
        }
        if (const int32_t result = StepBack(context, 1); result != kResultOk) {
            return result;
        }
        if (const int32_t result = SkipToMarker(context); result != kResultOk) {
            return result;
        }
        if (const int32_t result = ReadMarkerPair(context); result != kResultOk) {
            return result;
        }
    }
}

int32_t FinishSegment(CodecContext* context, const SegmentOutcome& outcome) {
    if (outcome.resumeAt != kCurrentPosition) {
        if (const int32_t result = SeekInput(context, outcome.resumeAt, 0); result != kResultOk) {
            return result;
        }
    }
    return outcome.resync ? SkipToMarker(context) : kResultOk;
}

// Runs from the marker pair in markerBytes until the first scan header
// (result 0, the stream at the first entropy-coded byte, *reachedScan set),
// EOI (0), the end of a bounded block (0) or a failure. `blockEnd` bounds the
// table reader.
int32_t RunSegmentLoop(CodecContext* context, SegmentReader reader, uint32_t blockEnd, bool* reachedScan) {
    constexpr uint32_t kSmallestSegment = 3;
    MarkerState& marker = Markers(context);
    *reachedScan = false;
    for (;;) {
        if (const int32_t result = NormaliseMarkerPair(context); result != kResultOk) {
            return result;
        }
        const uint8_t code = marker.markerBytes[1];
        if (code < kSof0 || (reader == SegmentReader::kEmbedded && !AcceptedByEmbeddedReader(code))) {
            return kResultBadStream;
        }
        if (code == kEoi) {
            return kResultOk;
        }
        uint32_t left = UINT32_MAX;
        if (reader == SegmentReader::kTables) {
            // A marker found past the block's end leaves no room for a segment.
            const uint32_t at = CurrentOffset(context);
            left = at <= blockEnd ? blockEnd - at : 0;
        }
        Segment segment{};
        if (const int32_t result = ReadSegment(context, code, left, &segment); result != kResultOk) {
            return result;
        }
        SegmentOutcome outcome;
        outcome.hookLength = segment.length;
        outcome.result = HandleSegment(context, segment, outcome);
        if (const MarkerHookFn hook = Frame(context).markerHook; hook != nullptr) {
            if (const int32_t verdict = hook(context, code, outcome.hookLength, context->segmentBuffer);
                verdict != kResultOk) {
                return verdict;
            }
        }
        if (outcome.result != kResultOk) {
            return outcome.result;
        }
        if (const int32_t result = FinishSegment(context, outcome); result != kResultOk) {
            return result;
        }
        // A block of tables may hold a whole interchange stream; its scan data
        // is not read as segments.
        if (outcome.startOfScan) {
            *reachedScan = true;
            return kResultOk;
        }
        if (reader == SegmentReader::kTables) {
            const uint32_t at = CurrentOffset(context);
            if (at >= blockEnd || blockEnd - at < kSmallestSegment) {
                return kResultOk;
            }
        }
        if (const int32_t result = ReadMarkerPair(context); result != kResultOk) {
            return result;
        }
    }
}

// Positions the stream on the start of image and leaves its pair in markerBytes.
int32_t FindStreamStart(CodecContext* context) {
    MarkerState& marker = Markers(context);
    uint8_t* bytes = marker.markerBytes;
    if (const int32_t result = ReadMarkerPair(context); result != kResultOk) {
        return result;
    }
    int32_t result = kResultOk;
    if (bytes[0] == 0xD0 && bytes[1] == 0xCF) {
        // A compound document (an office file) is never searched for an image.
        const uint32_t resume = CurrentOffset(context);
        uint8_t next[2] = {0, 0};
        uint32_t delivered = 0;
        if ((result = ReadAvailable(context, next, 2, &delivered)) != kResultOk) {
            return result;
        }
        if (delivered == 2 && next[0] == 0x11 && next[1] == 0xE0) {
            return kResultBadStream;
        }
        if ((result = SeekInput(context, resume, 0)) != kResultOk) {
            return result;
        }
    }
    if (bytes[0] == 0x18) {
        constexpr int32_t kWrappedStreamByte = 0x9C;
        result = FindStartOfImage(context, kWrappedStreamByte, marker.searchWindow, true);
    } else if (!IsStartPair(bytes)) {
        if (bytes[1] == kMarkerPrefix && (result = StepBack(context, 1)) != kResultOk) {
            return result;
        }
        result = FindStartOfImage(context, -1, marker.searchWindow, true);
    }
    if (result != kResultOk) {
        return result;
    }
    return IsStartPair(bytes) ? kResultOk : kResultBadStream;
}

int32_t InstallStandardHuffmanTables(CodecContext* context) {
    const int32_t result =
        StoreHuffmanTables(context, kAnnexKHuffmanSegment + 2, kAnnexKHuffmanSegmentSize - 2, nullptr);
    if (result == kResultOk) {
        Markers(context).tablesSeen |= kTablesFoundHuffman;
    }
    return result;
}

int32_t InstallNitfQuantTable(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const uint32_t index = Markers(context).nitfQuantIndex;
    if (index < 1 || index > kNitfTableCount || frame.componentCount != 1 || frame.samplePrecision != 8) {
        return kResultNoQuantTable;
    }
    for (uint32_t i = 0; i < 64; ++i) {
        context->quantArea[0][i] = kNitfQuantTables[index - 1][i];
    }
    Markers(context).tablesSeen |= kTablesFoundQuant;
    return kResultOk;
}

// Supplies the tables that motion fields and NITF images may leave out.
int32_t CheckStreamTables(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const uint32_t seen = Markers(context).tablesSeen;
    if ((frame.flags & kFlagTiffStrips) != 0) {
        return kResultOk;
    }
    const bool lossless = (frame.flags & kFlagLossless) != 0;
    if ((seen & kTablesFoundHuffman) == 0) {
        if ((frame.flags & (kFlagNitf | kFlagMotionField)) == 0 || lossless) {
            return kResultNoDcTable;
        }
        if (const int32_t result = InstallStandardHuffmanTables(context); result != kResultOk) {
            return result;
        }
    }
    // Lossless streams are not quantised and carry no quantisation tables.
    if ((seen & kTablesFoundQuant) == 0 && !lossless) {
        if ((frame.flags & kFlagNitf) != 0) {
            return InstallNitfQuantTable(context);
        }
        return kResultBadStream;
    }
    return kResultOk;
}

// Hands out the entropy-coded data byte by byte, chunk by chunk.
struct ChunkCursor {
    CodecContext* context;
    const uint8_t* bytes = nullptr;
    uint32_t left = 0;
};

int32_t NextByte(ChunkCursor& cursor, uint8_t* byte) {
    if (cursor.left == 0) {
        if (const int32_t result = NextInputChunk(cursor.context, &cursor.bytes, &cursor.left);
            result != kResultOk) {
            return result;
        }
    }
    *byte = *cursor.bytes++;
    --cursor.left;
    return kResultOk;
}

int32_t SkipBytes(ChunkCursor& cursor, uint32_t count) {
    while (count > 0) {
        if (cursor.left == 0) {
            if (const int32_t result = NextInputChunk(cursor.context, &cursor.bytes, &cursor.left);
                result != kResultOk) {
                return result;
            }
        }
        const uint32_t n = std::min(cursor.left, count);
        cursor.bytes += n;
        cursor.left -= n;
        count -= n;
    }
    return kResultOk;
}

int32_t NextShort(ChunkCursor& cursor, uint32_t* value) {
    uint8_t high = 0;
    uint8_t low = 0;
    if (const int32_t result = NextByte(cursor, &high); result != kResultOk) {
        return result;
    }
    if (const int32_t result = NextByte(cursor, &low); result != kResultOk) {
        return result;
    }
    *value = (static_cast<uint32_t>(high) << 8) | low;
    return kResultOk;
}

int32_t ScanForLineCount(CodecContext* context) {
    constexpr uint32_t kLineCountLength = 4;
    ChunkCursor cursor{context};
    uint8_t byte = 0;
    for (;;) {
        if (const int32_t result = NextByte(cursor, &byte); result != kResultOk) {
            return result;
        }
        if (byte != kMarkerPrefix) {
            continue;
        }
        do {
            if (const int32_t result = NextByte(cursor, &byte); result != kResultOk) {
                return result;
            }
        } while (byte == kMarkerPrefix);
        if (byte == 0x00 || (byte >= kRst0 && byte <= kEoi)) {
            continue;
        }
        uint32_t length = 0;
        if (const int32_t result = NextShort(cursor, &length); result != kResultOk) {
            return result;
        }
        if (byte == kDnl) {
            uint32_t lines = 0;
            if (length == kLineCountLength) {
                if (const int32_t result = NextShort(cursor, &lines); result != kResultOk) {
                    return result;
                }
                Frame(context).imageHeight = static_cast<int32_t>(lines);
                Frame(context).fullHeight = static_cast<int32_t>(lines);
            }
            return kResultOk;
        }
        if (length < 2) {
            return kResultDamagedSegment;
        }
        if (const int32_t result = SkipBytes(cursor, length - 2); result != kResultOk) {
            return result;
        }
    }
}

// A frame that gives no height has its line count in a DNL segment after the
// first scan; the stream is returned to the scan's first byte afterwards.
int32_t FindLineCount(CodecContext* context) {
    ByteWindow& window = Window(context);
    const uint32_t resume = CurrentOffset(context);
    const uint32_t segmentRemaining = window.segmentRemaining;
    // Data that ends without a DNL fails with the reader's code: the frame
    // would otherwise pass for an image with no rows.
    const int32_t result = ScanForLineCount(context);
    window.segmentRemaining = segmentRemaining;
    const int32_t seek = SeekInput(context, resume, 0);
    return result != kResultOk ? result : seek;
}

void ClearSelectors(MarkerState& marker) {
    std::memset(marker.quantSelector, 0, sizeof marker.quantSelector);
    std::memset(marker.dcSelector, 0, sizeof marker.dcSelector);
    std::memset(marker.acSelector, 0, sizeof marker.acSelector);
}

void ForgetComponentIds(MarkerState& marker) {
    for (uint32_t& id : marker.componentId) {
        id = 255;
    }
}

// A segment that a reader of entropy-coded data has read into segmentBuffer.
Segment SegmentInBuffer(CodecContext* context, uint8_t code) {
    const uint32_t length = Markers(context).segmentLength;
    return {code, context->segmentBuffer, length, CurrentOffset(context) - length};
}

}  // namespace

// The handlers for segments met inside entropy-coded data. The caller keeps
// the stream where it is: no marker search follows them here.

bool FrameStillOpen(CodecContext* context) { return Pipeline(context).frameLaidOut == 0; }

void NoteCodingProcess(CodecContext* context, uint8_t frameCode) {
    FrameFields& frame = Frame(context);
    if (frameCode == kSof2) {
        frame.flags |= kFlagProgressive;
    } else if (frameCode == kSof3) {
        frame.flags |= kFlagLossless;
    }
}

int32_t HandleFrameHeader(CodecContext* context) {
    SegmentOutcome outcome;
    return HandleFrameHeader(context, SegmentInBuffer(context, kSof0), outcome);
}

int32_t HandleHuffmanTables(CodecContext* context, uint32_t* unread) {
    SegmentOutcome outcome;
    const Segment segment = SegmentInBuffer(context, kDht);
    const int32_t result = HandleHuffmanSegment(context, segment, outcome);
    *unread = outcome.resumeAt == kCurrentPosition ? 0 : segment.start + segment.length - outcome.resumeAt;
    return result;
}

int32_t HandleScanHeader(CodecContext* context) {
    SegmentOutcome outcome;
    return HandleScanHeader(context, SegmentInBuffer(context, kSos), outcome);
}

int32_t HandleRestartInterval(CodecContext* context) {
    return HandleShortValue(SegmentInBuffer(context, kDri), &Markers(context).restartInterval);
}

int32_t SkipToMarker(CodecContext* context) {
    MarkerState& marker = Markers(context);
    if (marker.searchWindow < 1) {
        return kResultBadStream;
    }
    uint8_t* bytes = marker.markerBytes;
    uint32_t bufferStart = CurrentOffset(context);
    uint32_t kept = 0;
    uint32_t searched = 0;
    for (;;) {
        uint32_t delivered = 0;
        if (const int32_t result = ReadAvailable(context, bytes + kept, kMarkerScratch - kept, &delivered);
            result != kResultOk) {
            return result;
        }
        const uint32_t available = kept + delivered;
        for (uint32_t i = 0; i + 1 < available; ++i) {
            if (bytes[i] == kMarkerPrefix && bytes[i + 1] >= kSof0 && bytes[i + 1] <= kComment) {
                return SeekInput(context, bufferStart + i, 0);
            }
        }
        if (available < kMarkerScratch || available < 2) {
            return kResultBadStream;
        }
        // The last byte may be the FF of a marker whose code comes next.
        searched += available - 1;
        if (searched > static_cast<uint32_t>(marker.searchWindow)) {
            return kResultBadStream;
        }
        bytes[0] = bytes[available - 1];
        kept = 1;
        bufferStart += available - 1;
    }
}

int32_t FindStartOfImage(CodecContext* context, int32_t firstByte, int32_t window, bool readMarker) {
    uint8_t* bytes = Markers(context).markerBytes;
    const uint32_t start = CurrentOffset(context);
    uint32_t available = 0;
    if (const int32_t result = ReadAvailable(context, bytes, kMarkerScratch, &available); result != kResultOk) {
        return result;
    }
    if (firstByte >= 0 && (available == 0 || bytes[0] != static_cast<uint8_t>(firstByte))) {
        return kResultBadStream;
    }
    uint32_t found = 0;
    const int32_t searched = window >= 0
                                 ? SearchForward(context, start, available, window, &found)
                                 : SearchBackward(context, start, static_cast<uint32_t>(-(int64_t{window})), &found);
    if (searched != kResultOk) {
        return searched;
    }
    if (const int32_t result = SeekInput(context, found, 0); result != kResultOk) {
        return result;
    }
    return readMarker ? ReadMarkerPair(context) : kResultOk;
}

int32_t ReadJpegHeaders(CodecContext* context) {
    FrameFields& frame = Frame(context);
    MarkerState& marker = Markers(context);
    ClearSelectors(marker);
    ForgetComponentIds(marker);
    marker.jfifSeen = 0;
    if (frame.fillInput == nullptr) {
        return kResultNotAttached;
    }
    if (const int32_t result = FindStreamStart(context); result != kResultOk) {
        return result;
    }
    // EOI before any scan ends the pass as well; there is nothing to prepare then.
    bool reachedScan = false;
    if (const int32_t result = RunSegmentLoop(context, SegmentReader::kStream, 0, &reachedScan);
        result != kResultOk || !reachedScan) {
        return result;
    }
    if (const int32_t result = CheckStreamTables(context); result != kResultOk) {
        return result;
    }
    if (frame.imageHeight == 0) {
        if (const int32_t result = FindLineCount(context); result != kResultOk) {
            return result;
        }
    }
    SetComponentTables(context);
    frame.pageNumber = 1;
    return kResultOk;
}

int32_t ReadTableSegments(CodecContext* context, uint32_t offset, uint32_t length, uint32_t* found) {
    constexpr uint32_t kSmallestSegment = 3;
    MarkerState& marker = Markers(context);
    if (found != nullptr) {
        *found = 0;
    }
    if (Frame(context).fillInput == nullptr) {
        return kResultNotAttached;
    }
    marker.jfifSeen = 0;
    if (const int32_t result = SeekInput(context, offset, 0); result != kResultOk) {
        return result;
    }
    if (length < kSmallestSegment) {
        return kResultOk;
    }
    const uint32_t seenBefore = marker.tablesSeen;
    marker.tablesSeen = 0;
    bool reachedScan = false;
    int32_t result = ReadMarkerPair(context);
    if (result == kResultOk) {
        result = RunSegmentLoop(context, SegmentReader::kTables, offset + length, &reachedScan);
    }
    if (found != nullptr) {
        *found = marker.tablesSeen;
    }
    marker.tablesSeen |= seenBefore;
    return result;
}

int32_t ReadEmbeddedSegments(CodecContext* context) {
    MarkerState& marker = Markers(context);
    ForgetComponentIds(marker);
    if (Frame(context).fillInput == nullptr) {
        return kResultNotAttached;
    }
    const uint32_t seenBefore = marker.tablesSeen;
    marker.tablesSeen = 0;
    bool reachedScan = false;
    int32_t result = ReadMarkerPair(context);
    if (result == kResultOk) {
        result = RunSegmentLoop(context, SegmentReader::kEmbedded, 0, &reachedScan);
    }
    const uint32_t seenHere = marker.tablesSeen;
    marker.tablesSeen |= seenBefore;
    if (result != kResultOk || !reachedScan) {
        return result;
    }
    if (seenHere == 0) {
        return kResultBadStream;
    }
    SetComponentTables(context);
    Frame(context).pageNumber = 1;
    return kResultOk;
}

}  // namespace vorn
