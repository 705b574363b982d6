/*
 * Turns the payloads of application segments and comments into density, orientation, flags and
 * marker state on the codec context. ReadApplicationSegment picks a reader by marker code, and
 * that reader checks signature and length before it uses the payload; a segment that is too short
 * or not recognised is passed over without an error. Later segments can overwrite what earlier
 * ones stored, so file order matters. SegmentOutcome carries back to the parser how to continue.
 * Only HandleComment reads from the stream itself and can fail.
 */
#include "decoder/application_segments.h"

#include <cstring>

#include "decoder/segment_input.h"

namespace vorn {

namespace {

constexpr int32_t kWangUnits = 4;
constexpr int32_t kOrientationBottomUp = 4;
constexpr uint32_t kWangCommentLength = 6;
constexpr char kSignatureComment[] = "VORN Imagesoft Limited V1.00";
// sizeof counts the terminating zero, so the comment matches only when it is 29 bytes long: 28
// characters and the zero.
constexpr uint32_t kSignatureCommentLength = sizeof kSignatureComment;

constexpr uint16_t kPhotoshopResolutionResource = 1005;
constexpr uint32_t kPhotoshopResolutionSize = 16;

// Each byte is widened before its shift because a byte of 0x80 or more shifted left by 24 would
// overflow int. Bytes 00 00 02 58 give 600.
uint32_t Be32(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

uint32_t Le32(const uint8_t* bytes) {
    return bytes[0] | (static_cast<uint32_t>(bytes[1]) << 8) | (static_cast<uint32_t>(bytes[2]) << 16) |
           (static_cast<uint32_t>(bytes[3]) << 24);
}

// The length test comes first so that memcmp stays within the payload. A size one above the text's
// length also compares its terminating zero, as "JFIF" with 5 does.
bool StartsWith(const Segment& segment, const char* text, uint32_t size) {
    return segment.length >= size && std::memcmp(segment.payload, text, size) == 0;
}

// Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61). This suits only text made of letters, and the
// caller must have checked that size bytes are there.
bool StartsWithIgnoringCase(const uint8_t* bytes, const char* text, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
        const auto lower = static_cast<uint8_t>(bytes[i] | 0x20);
        if (lower != static_cast<uint8_t>(text[i] | 0x20)) {
            return false;
        }
    }
    return true;
}

// Reads up to byte 13, so the caller must have checked for 14 bytes.
void ReadJfifSegment(CodecContext* context, const Segment& segment) {
    FrameFields& frame = Frame(context);
    const uint8_t* p = segment.payload;
    Markers(context).jfifSeen = 1;
    // A unit of 0 gives only an aspect ratio, which must not replace a real
    // resolution that an earlier segment supplied.
    const uint8_t unit = p[7];
    // After 300 x 300 per inch, a later unit 0 with 1:1 changes nothing; with both densities still
    // 0, the 1:1 is stored as an aspect ratio.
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
    // An extension segment counts only after a JFIF segment, which ReadJfifSegment records in
    // jfifSeen.
    if (Markers(context).jfifSeen == 0 || segment.length < 6) {
        return;
    }
    const uint8_t* p = segment.payload;
    const uint8_t code = p[5];
    // Palette and RGB thumbnails give their width and height in bytes 6 and 7, and a zero in
    // either means no picture. A JPEG thumbnail carries its size in its own stream, so it is
    // accepted without this test.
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
    // The field number is accepted as a binary value or as an ASCII digit. Any other value sets no
    // flag, but the sizes below are still read.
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
        // Clearing both keeps sizes from an earlier segment from being applied to this one.
        marker.dataLength = 0;
        marker.dataLimit = 0;
        return;
    }
    marker.dataLength = Be32(p + 6);
    marker.dataLimit = Be32(p + 10);
    // Fields tagged "96 A" in place of a limit store their length in
    // little-endian order; only the odd field's length is taken.
    if (std::memcmp(p + 10, "96 A", 4) == 0) {
        // Both values replace the big-endian readings above, which would have taken the letters
        // "96 A" for a number. Without the odd flag both become 0, as for a segment too short to
        // hold sizes.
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
    // The hook's share is what follows the 8-byte header: a 20-byte segment leaves 12.
    outcome.hookLength = segment.length - kVjifHeader;
}

void ReadApp0Segment(CodecContext* context, const Segment& segment, SegmentOutcome& outcome) {
    constexpr uint32_t kJfifMinimum = 14;
    // Five bytes cover the longest signature compared below and the field byte p[4] that
    // ReadMotionFieldSegment reads unchecked.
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
        // "D50" needs one leading zero byte and "SA" two. A name longer than four characters would
        // make this unsigned subtraction wrap, so none may be added to the list.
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
    // ReadApp1Segment has made sure of at least 6 bytes; with fewer this would wrap to a huge size
    // and defeat the checks below.
    const uint32_t size = segment.length - kBlockStart;
    FrameFields& frame = Frame(context);
    MarkerState& marker = Markers(context);
    switch (segment.payload[5]) {
        case 0:
            if (size >= 4) {
                frame.densityUnit = kDensityPerInch;
                // One resolution serves both axes: block bytes 00 00 00 C8 give 200 by 200 per
                // inch.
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
        // With a marker hook installed the block is left unread here, though the Lab flag is set
        // either way.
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
    // Mode 1 is also turned into a flag, so that the missing colour transform shows in the frame's
    // flags.
    if (marker.nitfImageMode == kModeWithoutTransform) {
        frame.flags |= kFlagNoColourTransform;
    }
}

// Walks the "8BIM" image resource blocks of a Photoshop segment payload for
// one resource; a block that does not fit the payload ends the walk.
bool FindImageResource(const uint8_t* data, uint32_t length, uint16_t resourceId, const uint8_t** resource,
                       uint32_t* size) {
    constexpr uint32_t kIdentifierSize = 14;
    // The smallest block is a 4-byte signature, a 2-byte identifier, a 2-byte empty name and a
    // 4-byte data size. The fixed part below is the same without the name.
    constexpr uint32_t kBlockMinimum = 12;
    constexpr uint32_t kBlockFixedPart = 10;
    if (length < kIdentifierSize + kBlockMinimum || std::memcmp(data, "Photoshop 3.0", 13) != 0) {
        return false;
    }
    uint32_t at = kIdentifierSize;
    // at never passes length, because the walk stops before storing a larger value, so this
    // subtraction cannot wrap.
    while (length - at >= kBlockMinimum) {
        const uint8_t* block = data + at;
        if (std::memcmp(block, "8BIM", 4) != 0) {
            return false;
        }
        // The name is a length byte and its text, padded to an even total: length 0 takes 2 bytes,
        // 3 takes 4 and 4 takes 6.
        const uint32_t nameSize = (block[6] + 2u) & ~1u;
        const uint32_t header = kBlockFixedPart + nameSize;
        if (header > length - at) {
            return false;
        }
        const uint32_t dataSize = Be32(block + 6 + nameSize);
        const uint32_t dataStart = at + header;
        if (Be16(block + 4) == resourceId) {
            // The resource handed back points into the payload and is not copied, so it must lie
            // wholly inside and must not be used after the payload is gone.
            if (dataSize > length - dataStart) {
                return false;
            }
            *resource = data + dataStart;
            *size = dataSize;
            return true;
        }
        // The sum is made in 64 bits because a dataSize near 4 GiB would wrap in 32 and send the
        // walk backwards. Odd data is followed by a pad byte, so 5 bytes advance by 6.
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
    // The resolutions are 16.16 fixed-point numbers, of which only the whole part is kept: 00 48
    // 80 00, or 72.5, gives 72. Unlike a JFIF aspect ratio, this replaces a density already known.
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

}  // namespace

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
        // APP6, like APP0 and APP13, leaves resync as it was even when the content is not
        // recognised.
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

// Expects the stream to stand just after the comment, since the next byte read decides whether its
// length was right.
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
        // The byte goes back so that the parser finds the marker whole.
        return StepBack(context, 1);
    }
    // Reached on any other byte and also at the end of the data, where delivered stays 0.
    // Restarting at the comment's start finds a marker that too large a length would have skipped.
    outcome.resumeAt = segment.start;
    outcome.resync = true;
    return kResultOk;
}

}  // namespace vorn
