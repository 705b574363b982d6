/*
 * Produces the bytes around the entropy-coded data: JPEG markers and segments, and the file, page
 * and buffer headers of a proprietary format that can embed some of those segments. Values come
 * from the codec context, are laid out in small byte arrays and go to the output in stream order;
 * the first failing call ends the work and its result is returned. Order matters because WriteDqt
 * and WriteDht leave table numbers in the encoder state, which WriteSof and WriteSos later store.
 * The proprietary headers finish by recording where scrambling begins, and the buffer form gets
 * its length once the stream has ended.
 */
#include "encoder/marker_writer.h"

#include <algorithm>
#include <cstring>

#include "decoder/table_pool.h"
#include "encoder/huffman_encoder.h"
#include "frame/context.h"
#include "streams/byte_reader.h"
#include "streams/byte_writer.h"

namespace vorn {

namespace {

constexpr uint32_t kSlotCount = 4;
constexpr uint32_t kQuantEntries = 64;
constexpr uint32_t kMaxTablesPerKind = 4;
constexpr uint32_t kLargestField16 = 0xFFFF;
// The length field of a segment has 16 bits and counts its own two bytes, so a payload can hold at
// most 65533 bytes.
constexpr uint32_t kLargestSegmentLength = 0xFFFF;
constexpr uint8_t kLargestDqtValue = 255;

enum MarkerCode : uint8_t {
    kMarkerSof0 = 0xC0,
    kMarkerSof1 = 0xC1,
    kMarkerSof2 = 0xC2,
    kMarkerSof3 = 0xC3,
    kMarkerDht = 0xC4,
    kMarkerFirstRestart = 0xD0,
    kMarkerSoi = 0xD8,
    kMarkerEoi = 0xD9,
    kMarkerSos = 0xDA,
    kMarkerDqt = 0xDB,
    kMarkerDri = 0xDD,
    kMarkerApp0 = 0xE0,
    kMarkerApp1 = 0xE1,
    kMarkerApp13 = 0xED,
    // Upper end of the codes copied from the caller's marker list. It equals the comment marker,
    // so stored comments are copied along with the application segments.
    kMarkerLastApp = 0xFE,
    kMarkerCom = 0xFE
};

constexpr uint8_t kMarkerPrefix = 0xFF;
// Colour models with more than 8 bits per sample. FramePrecision turns them into 12 and 16 bits
// and takes 8 for the rest.
constexpr uint32_t kModelGrey12 = 6;
constexpr uint32_t kModelGrey16 = 7;

// Proprietary header layouts.
constexpr uint32_t kFileHeaderSize = 24;
constexpr uint32_t kExtensionSize = 22;
constexpr uint32_t kPageHeaderSize = 14;
constexpr uint32_t kBufferHeaderSize = 8;
constexpr uint32_t kStampHeaderSize = 3;
constexpr uint8_t kBlockStamp = 0x10;
constexpr uint8_t kStreamProgressive = 0x04;
constexpr uint8_t kStreamTableSegments = 0x08;
constexpr uint8_t kSamplingInterlaced = 0x80;
constexpr uint8_t kTopDown = 0x20;
constexpr uint8_t kOptionFieldOdd = 0x02;
constexpr uint8_t kOptionFieldEven = 0x04;

// Identifier with its zero byte, version 1.1, unit 1 (dots per inch), 72 by 72, and a thumbnail of
// 0 by 0. The offsets below count from the J, so the unit is byte 7 and the densities start at
// bytes 8 and 10.
constexpr uint8_t kJfifTemplate[kJfifBlockSize] = {'J', 'F', 'I', 'F', 0, 1, 0, 1, 0, 72, 0, 72, 0, 0};
constexpr uint8_t kJfxxTemplate[kJfxxBlockSize] = {'J', 'F', 'X', 'X', 0, 0, 0, 0};
constexpr uint32_t kJfifUnitsAt = 7;
constexpr uint32_t kJfifXDensityAt = 8;
constexpr uint32_t kJfifYDensityAt = 10;
constexpr uint8_t kJfxxPalette = 0x11;
constexpr uint8_t kJfxxRgb = 0x13;
constexpr uint32_t kJfxxCodeAt = 5;

constexpr char kSignature[] = "VORN Imagesoft Limited V1.01";
// What is left of the largest segment length, 65535, after the two length bytes and the six bytes
// of the Exif identifier.
constexpr uint32_t kLongestExif = 65527;
constexpr char kPhotoshopName[] = "Photoshop 3.0";
// The name with its zero byte takes 14 bytes, the resource signature 4, the resource number 2, an
// empty padded resource name 2 and the data size 4, which makes 26.
constexpr uint32_t kPhotoshopHeaderSize = 26;
constexpr uint16_t kIptcResource = 0x0404;
constexpr uint16_t kG3FaxVersion = 1994;
constexpr uint16_t kG3FaxGamut[6] = {0, 100, 128, 170, 96, 200};

// Bits above the low 16 are dropped without notice, so callers clamp or check a value before they
// store it here.
void PutBe16(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

void PutBe32(uint8_t* bytes, uint32_t value) {
    PutBe16(bytes, value >> 16);
    PutBe16(bytes + 2, value);
}

void PutLe16(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* bytes, uint32_t value) {
    PutLe16(bytes, value);
    PutLe16(bytes + 2, value >> 16);
}

uint32_t Be16(const uint8_t* bytes) { return static_cast<uint32_t>(bytes[0] << 8 | bytes[1]); }

bool IsLossless(const CodecContext* context) { return (context->state.frame.flags & kFlagLossless) != 0; }
bool IsProgressive(const CodecContext* context) { return (context->state.frame.flags & kFlagProgressive) != 0; }
// True if at least one bit of the mask is set, not all of them. HasFieldFlag relies on this to ask
// for either field with one call.
bool HasFlag(const CodecContext* context, uint32_t flag) { return (context->state.frame.flags & flag) != 0; }
bool HasFieldFlag(const CodecContext* context) { return HasFlag(context, kFlagFieldOdd | kFlagFieldEven); }

int32_t WriteMarker(CodecContext* context, uint8_t code) {
    const uint8_t bytes[2] = {kMarkerPrefix, code};
    return WriteOutput(context, bytes, sizeof bytes);
}

// The marker and the length field of a segment whose payload follows.
int32_t WriteSegmentStart(CodecContext* context, uint8_t code, uint32_t length) {
    uint8_t bytes[4] = {kMarkerPrefix, code, 0, 0};
    PutBe16(bytes + 2, length);
    return WriteOutput(context, bytes, sizeof bytes);
}

// The added 2 covers the length field itself: a DRI payload of 2 bytes is announced with length 4.
// Callers keep size + 2 within 65535, since the field would otherwise lose its high bits.
int32_t WriteSegment(CodecContext* context, uint8_t code, const void* payload, uint32_t size) {
    if (const int32_t result = WriteSegmentStart(context, code, size + 2); result != kResultOk) {
        return result;
    }
    return WriteOutput(context, payload, size);
}

// A block from the segment provider, freed whatever happens to it.
class ProvidedBlock {
public:
    ProvidedBlock() = default;
    // The destructor frees the block, so a copy would free the same memory a second time.
    ProvidedBlock(const ProvidedBlock&) = delete;
    ProvidedBlock& operator=(const ProvidedBlock&) = delete;
    ~ProvidedBlock() { FreeBlock(data_); }

    // Having no provider is not an error: the block stays empty and callers then leave their
    // segment out. The provider writes straight into the two members, so a block it hands over is
    // owned here even when it also reports a failure. Use one object per request, because a second
    // call would replace a pointer that has not been freed.
    int32_t Request(CodecContext* context, int32_t code) {
        const SegmentProviderFn provider = Encoder(context).segmentProvider;
        if (provider == nullptr) {
            return kResultOk;
        }
        const int32_t result = provider(context, code, &length_, &data_);
        // A length without data would lead callers to read through a null pointer, so it is reset
        // and the block counts as empty.
        if (data_ == nullptr) {
            length_ = 0;
        }
        return result;
    }
    const uint8_t* data() const { return data_; }
    uint32_t length() const { return length_; }

private:
    uint8_t* data_ = nullptr;
    uint32_t length_ = 0;
};

// A thumbnail block needs at least its width, height and bits per pixel.
uint32_t ThumbnailLength(const ProvidedBlock& block) {
    return block.length() >= kStampHeaderSize ? block.length() : 0;
}

// ---------------------------------------------------------------- JPEG

int32_t JpegComponentCount(uint32_t layout, uint32_t* components) {
    // Layouts 6, 7 and those above 12 are refused, and the output is left as it was. The counts of
    // 1 and 3 stay below kSlotCount, which keeps the per-component loops of WriteDqt and WriteSof
    // inside their arrays.
    switch (layout) {
        case 0:
        case 8:
        case 9:
        case 10:
        case 11:
            *components = 1;
            return kResultOk;
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 12:
            *components = 3;
            return kResultOk;
        default:
            return kResultBadLayout;
    }
}

// Both blocks are patched in place while they are written, with the resolution or the thumbnail
// size. Loading them afresh beforehand keeps values of an earlier stream out of the next one, so
// this has to run before WriteApp0.
void LoadSegmentTemplates(EncoderState& encoder) {
    std::memcpy(encoder.jfifBlock, kJfifTemplate, sizeof encoder.jfifBlock);
    std::memcpy(encoder.jfxxBlock, kJfxxTemplate, sizeof encoder.jfxxBlock);
}

// A resolution the file does not state keeps the template's 72 by 72 dots
// per inch: JFIF has no unit for "none given", nor a density of 0.
void ApplyJfifResolution(const FrameFields& frame, uint8_t* jfif) {
    if (frame.densityUnit > kDensityPerCentimetre || frame.xDensity == 0 || frame.yDensity == 0) {
        return;
    }
    jfif[kJfifUnitsAt] = static_cast<uint8_t>(frame.densityUnit);
    // Clamping keeps an oversized density at the largest value the field can hold. Without it
    // 70000 would be stored as its low 16 bits, 4464.
    PutBe16(jfif + kJfifXDensityAt, std::min(frame.xDensity, kLargestField16));
    PutBe16(jfif + kJfifYDensityAt, std::min(frame.yDensity, kLargestField16));
}

int32_t WriteAvi1Segment(CodecContext* context) {
    uint8_t payload[kJfifBlockSize] = {'A', 'V', 'I', '1'};
    // The byte after the identifier names the field: 1 for odd, 2 for even, and 0 when neither
    // flag is set. If both flags are set, odd wins.
    if (HasFlag(context, kFlagFieldOdd)) {
        payload[4] = 1;
    } else if (HasFlag(context, kFlagFieldEven)) {
        payload[4] = 2;
    }
    // The offset is taken before the write, and the 4 skips marker and length, so it points at the
    // first payload byte, the A of the identifier.
    Encoder(context).avi1Offset = CurrentOffset(context) + 4;
    return WriteSegment(context, kMarkerApp0, payload, sizeof payload);
}

int32_t WriteJfxxSegment(CodecContext* context) {
    ProvidedBlock thumbnail;
    if (const int32_t result = thumbnail.Request(context, kMarkerApp0); result != kResultOk) {
        return result;
    }
    // A missing block and one too short for its three leading bytes both come out as 0, and the
    // segment is left out without an error.
    const uint32_t length = ThumbnailLength(thumbnail);
    if (length == 0) {
        return kResultOk;
    }
    // The three leading bytes go into the JFXX block instead of being copied. A 10 by 10 thumbnail
    // of 24 bits arrives as 303 bytes and leaves 300 to copy after that block.
    const uint32_t pixels = length - kStampHeaderSize;
    const uint32_t segmentLength = pixels + kJfxxBlockSize + 2;
    // Tested before the first byte goes out, so a thumbnail that is too large leaves no
    // half-written segment in the stream.
    if (segmentLength > kLargestSegmentLength) {
        return kResultSegmentOverflow;
    }
    uint8_t* jfxx = Encoder(context).jfxxBlock;
    const uint8_t* block = thumbnail.data();
    // A depth other than 24 is announced as a palette thumbnail. The bytes after the leading three
    // are copied unchanged, so the provider has to deliver them in the form that the code byte
    // announces.
    jfxx[kJfxxCodeAt] = block[2] == 24 ? kJfxxRgb : kJfxxPalette;
    jfxx[kJfxxCodeAt + 1] = block[0];
    jfxx[kJfxxCodeAt + 2] = block[1];
    if (const int32_t result = WriteSegmentStart(context, kMarkerApp0, segmentLength); result != kResultOk) {
        return result;
    }
    if (const int32_t result = WriteOutput(context, jfxx, kJfxxBlockSize); result != kResultOk) {
        return result;
    }
    return WriteOutput(context, block + kStampHeaderSize, pixels);
}

int32_t WriteApp0(CodecContext* context) {
    // The buffer form carries an AVI1 segment in the place of JFIF. The JFXX thumbnail follows in
    // both cases if the provider supplies one.
    if (HasFlag(context, kFlagBufferForm)) {
        if (const int32_t result = WriteAvi1Segment(context); result != kResultOk) {
            return result;
        }
    } else {
        uint8_t* jfif = Encoder(context).jfifBlock;
        ApplyJfifResolution(Frame(context), jfif);
        if (const int32_t result = WriteSegment(context, kMarkerApp0, jfif, kJfifBlockSize); result != kResultOk) {
            return result;
        }
    }
    return WriteJfxxSegment(context);
}

int32_t WriteExifSegment(CodecContext* context) {
    ProvidedBlock exif;
    if (const int32_t result = exif.Request(context, kMarkerApp1); result != kResultOk) {
        return result;
    }
    if (exif.length() == 0) {
        return kResultOk;
    }
    if (exif.length() > kLongestExif) {
        return kResultExifTooLong;
    }
    const uint8_t identifier[6] = {'E', 'x', 'i', 'f', 0, 0};
    // The 8 is made up of two length bytes and six identifier bytes. With the longest accepted
    // block the field becomes 65527 + 8 = 65535, exactly its limit.
    if (const int32_t result = WriteSegmentStart(context, kMarkerApp1, exif.length() + 8); result != kResultOk) {
        return result;
    }
    if (const int32_t result = WriteOutput(context, identifier, sizeof identifier); result != kResultOk) {
        return result;
    }
    return WriteOutput(context, exif.data(), exif.length());
}

// With the TIFF directory already written, the IPTC data lives there.
int32_t WritePhotoshopSegment(CodecContext* context) {
    const EncoderState& encoder = Encoder(context);
    if (HasFlag(context, kFlagTiffDirectoryWritten) || encoder.iptcData == nullptr || encoder.iptcLength == 0) {
        return kResultOk;
    }
    const uint32_t size = encoder.iptcLength;
    // Resource data is padded to an even length, but the header keeps the real size. Five bytes of
    // data give size 5, padded 6 and a segment length of 6 + 26 + 2 = 34.
    const uint32_t padded = size + (size & 1);
    if (padded > kLargestSegmentLength - kPhotoshopHeaderSize - 2) {
        return kResultSegmentOverflow;
    }
    uint8_t header[kPhotoshopHeaderSize] = {};
    // The copy includes the terminating zero, which fills bytes 0 to 13 and puts the resource
    // signature at byte 14. Bytes 20 and 21 stay zero and form the empty resource name.
    std::memcpy(header, kPhotoshopName, sizeof kPhotoshopName);
    std::memcpy(header + 14, "8BIM", 4);
    PutBe16(header + 18, kIptcResource);
    PutBe32(header + 22, size);
    if (const int32_t result = WriteSegmentStart(context, kMarkerApp13, padded + kPhotoshopHeaderSize + 2);
        result != kResultOk) {
        return result;
    }
    if (const int32_t result = WriteOutput(context, header, sizeof header); result != kResultOk) {
        return result;
    }
    if (const int32_t result = WriteOutput(context, encoder.iptcData, size); result != kResultOk) {
        return result;
    }
    const uint8_t pad = 0;
    return padded == size ? kResultOk : WriteOutput(context, &pad, 1);
}

int32_t WriteSignatureComment(CodecContext* context) {
    // The size counts the string's terminating zero, so that byte is part of the comment in the
    // stream.
    return WriteSegment(context, kMarkerCom, kSignature, sizeof kSignature);
}

// Version and resolution, the CIELab gamut, and the D50 illuminant.
int32_t WriteG3FaxSegments(CodecContext* context) {
    // The byte after the five letters tells the three segments apart: 0 for version and
    // resolution, 1 for the gamut, 2 for the illuminant.
    uint8_t version[10] = {'G', '3', 'F', 'A', 'X', 0};
    PutBe16(version + 6, kG3FaxVersion);
    PutBe16(version + 8, std::min(Frame(context).xDensity, kLargestField16));
    uint8_t gamut[18] = {'G', '3', 'F', 'A', 'X', 1};
    for (uint32_t i = 0; i < 6; ++i) {
        // Six values of two bytes start at byte 6 and end at byte 17, which fills the 18-byte
        // array exactly.
        PutBe16(gamut + 6 + 2 * i, kG3FaxGamut[i]);
    }
    const uint8_t illuminant[10] = {'G', '3', 'F', 'A', 'X', 2, 0, 'D', '5', '0'};
    if (const int32_t result = WriteSegment(context, kMarkerApp1, version, sizeof version); result != kResultOk) {
        return result;
    }
    if (const int32_t result = WriteSegment(context, kMarkerApp1, gamut, sizeof gamut); result != kResultOk) {
        return result;
    }
    return WriteSegment(context, kMarkerApp1, illuminant, sizeof illuminant);
}

int32_t WriteApplicationSegments(CodecContext* context) {
    // An Exif stream gets no APP0, signature comment or fax segments, just the Exif block and the
    // Photoshop data. WriteJpegHeaders likewise withholds the caller's comment from it.
    if (HasFlag(context, kFlagExif)) {
        if (const int32_t result = WriteExifSegment(context); result != kResultOk) {
            return result;
        }
        return WritePhotoshopSegment(context);
    }
    if (const int32_t result = WriteApp0(context); result != kResultOk) {
        return result;
    }
    if (!HasFlag(context, kFlagBufferForm)) {
        if (const int32_t result = WriteSignatureComment(context); result != kResultOk) {
            return result;
        }
    }
    if (HasFlag(context, kFlagColourFax)) {
        if (const int32_t result = WriteG3FaxSegments(context); result != kResultOk) {
            return result;
        }
    }
    return WritePhotoshopSegment(context);
}

bool IsExifApp1(uint8_t code, const uint8_t* payload, uint32_t size) {
    // The size test comes first so that a short payload is not read past its end. Five bytes are
    // compared, including the zero after the letters; an APP1 segment of another kind, such as an
    // XMP packet, does not match and is copied.
    return code == kMarkerApp1 && size >= 5 && std::memcmp(payload, "Exif", 5) == 0;
}

// A segment whose length runs past the stored bytes is cut there, and is
// written with the length it then has, so the stream stays well formed.
int32_t CopyStoredSegment(CodecContext* context, uint8_t code, const uint8_t* payload, uint32_t size) {
    // Segments outside this range are skipped without an error. Stored tables, frame headers or
    // scan headers therefore cannot clash with those the encoder writes itself. A stored Exif
    // segment is skipped too, since Exif data is taken from the segment provider.
    if (code < kMarkerApp0 || code > kMarkerLastApp || IsExifApp1(code, payload, size)) {
        return kResultOk;
    }
    return WriteSegment(context, code, payload, size);
}

int32_t WriteMarkerList(CodecContext* context) {
    const MarkerList* list = Encoder(context).markerList;
    // A list with the wrong magic number, no data or too few bytes for one marker is treated as if
    // none had been given.
    if (list == nullptr || list->magic != kMarkerListMagic || list->data == nullptr || list->length < 2) {
        return kResultOk;
    }
    const uint8_t* data = list->data;
    const uint32_t end = list->length;
    uint32_t at = 0;
    while (at < end) {
        // Segments must follow each other without gaps: fill bytes of 0xFF and a stuffed zero
        // after the prefix are refused. The list is checked while it is copied, so segments before
        // the bad spot have already been written when the error returns.
        if (end - at < 2 || data[at] != kMarkerPrefix || data[at + 1] == 0x00 || data[at + 1] == kMarkerPrefix) {
            return kResultMissingArgument;
        }
        const uint8_t code = data[at + 1];
        // Restart markers, start of image and end of image have no length field, so just their two
        // bytes are stepped over and nothing is copied.
        if (code >= kMarkerFirstRestart && code <= kMarkerEoi) {
            at += 2;
            continue;
        }
        if (end - at < 4) {
            return kResultMissingArgument;
        }
        uint32_t length = Be16(data + at + 2);
        if (length < 2) {
            return kResultMissingArgument;
        }
        // The stated length counts its own two bytes but not the marker. With 10 bytes left and a
        // stated length of 30, it is cut to 8, six payload bytes are copied, and the position
        // lands exactly on the end. At least four bytes are left at this point, so the result
        // stays at 2 or more and the subtraction below cannot wrap.
        length = std::min(length, end - at - 2);
        if (const int32_t result = CopyStoredSegment(context, code, data + at + 4, length - 2); result != kResultOk) {
            return result;
        }
        at += 2 + length;
    }
    return kResultOk;
}

int32_t WriteDri(CodecContext* context) {
    const uint32_t interval = Restarts(context).declaredRestartInterval;
    // A stream marked as an odd or even field gets the segment even with interval 0, which tells a
    // JPEG decoder that restarts are off.
    if (interval == 0 && !HasFieldFlag(context)) {
        return kResultOk;
    }
    uint8_t payload[2];
    PutBe16(payload, std::min(interval, kLargestField16));
    return WriteSegment(context, kMarkerDri, payload, sizeof payload);
}

int32_t WriteCallerComment(CodecContext* context) {
    const EncoderState& encoder = Encoder(context);
    if (encoder.comment == nullptr || encoder.commentLength == 0) {
        return kResultOk;
    }
    // A longer comment is cut at kLongestComment and no error is reported.
    return WriteSegment(context, kMarkerCom, encoder.comment, std::min(encoder.commentLength, kLongestComment));
}

// The distinct tables among the given ones, numbered from 0 in order of
// first use, and each entry's number.
struct TableGroup {
    // Borrowed pointers to the tables passed in, not copies, so those tables must stay in place
    // until the group has been written.
    const uint8_t* distinct[kSlotCount];
    uint32_t distinctCount;
    uint32_t numbers[kSlotCount];
};

// Equal tables share one number, so each distinct table is written once. For tables A, A, B the
// groups are 0, 0, 2 and the numbers become 0, 0, 1 with two distinct tables. With a count of 0
// the group is merely cleared.
int32_t NumberTables(uint32_t kind, const void* const* tables, uint32_t count, TableGroup* group) {
    *group = TableGroup{};
    if (count == 0) {
        return kResultOk;
    }
    uint32_t groups[kSlotCount] = {};
    uint32_t distinct = count;
    if (const int32_t result = GroupEqualTables(&distinct, kind, tables, groups); result != kResultOk) {
        return result;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (groups[i] == i) {
            group->numbers[i] = group->distinctCount;
            group->distinct[group->distinctCount++] = static_cast<const uint8_t*>(tables[i]);
        } else {
            // A group is named after the index of its first member, which the loop has already
            // passed, so that member's number is final by now.
            group->numbers[i] = group->numbers[groups[i]];
        }
    }
    return kResultOk;
}

// The component numbers of a scan index the table pointers, and its count bounds the loops over
// four-entry arrays. WriteDht and WriteSos both call this check before they use either.
int32_t ScanSlots(const ScanScriptEntry& scan) {
    if (scan.componentCount > kSlotCount) {
        return kResultBadStream;
    }
    for (uint32_t p = 0; p < scan.componentCount; ++p) {
        if (scan.components[p] >= kSlotCount) {
            return kResultBadStream;
        }
    }
    return kResultOk;
}

int32_t CollectHuffmanTables(CodecContext* context, const ScanScriptEntry& scan, uint32_t kind, bool wanted,
                             TableGroup* group) {
    const MarkerState& marker = Markers(context);
    const void* tables[kSlotCount] = {};
    // A kind the scan does not need yields an empty group whose numbers are all 0. Entries are
    // ordered by position in the scan, not by component, and WriteSos reads them in that same
    // order.
    const uint32_t count = wanted ? scan.componentCount : 0;
    for (uint32_t p = 0; p < count; ++p) {
        const uint32_t slot = scan.components[p];
        tables[p] = kind == kTableDc ? marker.dcTable[slot] : marker.acTable[slot];
    }
    if (const int32_t result = NumberTables(kind, tables, count, group); result != kResultOk) {
        return result;
    }
    if (group->distinctCount > kMaxTablesPerKind) {
        return kind == kTableDc ? kResultNoDcTable : kResultNoAcTable;
    }
    return kResultOk;
}

uint32_t HuffmanBytes(uint32_t kind, const TableGroup& group) {
    uint32_t bytes = 0;
    for (uint32_t t = 0; t < group.distinctCount; ++t) {
        uint32_t size = 0;
        TableSize(kind, group.distinct[t], &size);
        // One byte for class and number precedes each table. The sum must match what
        // WriteHuffmanTables puts out, because the length goes into the stream before the tables
        // do.
        bytes += 1 + size;
    }
    return bytes;
}

int32_t WriteHuffmanTables(CodecContext* context, uint32_t kind, const TableGroup& group) {
    for (uint32_t t = 0; t < group.distinctCount; ++t) {
        uint32_t size = 0;
        TableSize(kind, group.distinct[t], &size);
        // The high half of the byte is the class, 0 for DC and 1 for AC, and the low half the
        // number: the second AC table gets 0x11. The table bytes follow exactly as they are held
        // in memory.
        const auto classAndNumber = static_cast<uint8_t>((kind == kTableAc ? 0x10 : 0x00) | t);
        if (const int32_t result = WriteOutput(context, &classAndNumber, 1); result != kResultOk) {
            return result;
        }
        if (const int32_t result = WriteOutput(context, group.distinct[t], size); result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

uint32_t FramePrecision(uint32_t colourModel) {
    if (colourModel == kModelGrey12) {
        return 12;
    }
    return colourModel == kModelGrey16 ? 16 : 8;
}

uint8_t FrameMarker(const CodecContext* context) {
    // Progressive is tested before lossless, so it wins if both flags are set. With
    // kFlagFullSpectrum a progressive stream falls through to the tests below.
    if (IsProgressive(context) && !HasFlag(context, kFlagFullSpectrum)) {
        return kMarkerSof2;
    }
    if (IsLossless(context)) {
        return kMarkerSof3;
    }
    // Baseline frames are limited to 8-bit samples, so a 12-bit or 16-bit grey frame that is not
    // lossless is announced as extended sequential.
    return FramePrecision(context->state.frame.colourModel) > 8 ? kMarkerSof1 : kMarkerSof0;
}

// ---------------------------------------------------------------- proprietary

int32_t ProprietaryLayout(uint32_t layout, uint8_t* sampling, uint8_t* bitsPerPixel) {
    // Accepts four layouts, fewer than the JPEG path. None of their sampling codes uses bit 0x80,
    // which leaves it free for the interlace mark that SamplingByte adds.
    switch (layout) {
        case 0:
            *sampling = 0x60;
            *bitsPerPixel = 8;
            return kResultOk;
        case 1:
            *sampling = 0x00;
            *bitsPerPixel = 24;
            return kResultOk;
        case 2:
            *sampling = 0x20;
            *bitsPerPixel = 24;
            return kResultOk;
        case 3:
            *sampling = 0x10;
            *bitsPerPixel = 24;
            return kResultOk;
        default:
            return kResultBadLayout;
    }
}

int32_t SamplingByte(const CodecContext* context, uint8_t* sampling, uint8_t* bitsPerPixel) {
    if (const int32_t result = ProprietaryLayout(context->state.frame.samplingLayout, sampling, bitsPerPixel);
        result != kResultOk) {
        return result;
    }
    if (context->state.proprietary.interlaced != 0) {
        *sampling |= kSamplingInterlaced;
    }
    return kResultOk;
}

uint32_t DotsPerInch(const FrameFields& frame, uint32_t density) {
    switch (frame.densityUnit) {
        case kDensityPerInch:
            return std::min(density, kLargestField16);
        case kDensityPerCentimetre:
            // Converts by 2.54 in whole numbers, and the 50 rounds to the nearest: 118 dots per
            // centimetre give (29972 + 50) / 100 = 300 dots per inch.
            return std::min((density * 254 + 50) / 100, kLargestField16);
        default:
            return 0;
    }
}

// The extension flags of a progressive stream; table segments follow the
// header whenever the stream has passes at all.
uint8_t StreamFlags(CodecContext* context) {
    if (!IsProgressive(context)) {
        return 0;
    }
    const int32_t passes = Frame(context).passes;
    // The result is 0x04 for 0 passes, 0x08 for 1 and 0x0C for other counts. With passes present
    // the frame is also marked as having an extended header, and that mark later makes
    // FinishBufferStream write an end marker.
    uint8_t flags = 0;
    if (passes != 0) {
        flags |= kStreamTableSegments;
        Frame(context).flags |= kFlagExtendedHeader;
    }
    if (passes != 1) {
        flags |= kStreamProgressive;
    }
    return flags;
}

int32_t FlushWindow(CodecContext* context) {
    uint8_t* pointer = nullptr;
    uint32_t count = 0;
    return OutputControl(context, &pointer, 0, &count, kOutputFlush);
}

void StartScrambledRegion(CodecContext* context, uint32_t start) {
    Frame(context).scrambleStart = start;
    Frame(context).scrambleLength = kNoScrambledRegion;
}

// After the header and its thumbnail the stored bytes are scrambled; the
// header itself is flushed first so that it is stored as written.
int32_t FinishProprietaryHeader(CodecContext* context, const ProvidedBlock& thumbnail, uint8_t streamFlags) {
    const uint32_t length = ThumbnailLength(thumbnail);
    // The thumbnail is written whole here, with its leading width, height and depth, unlike in the
    // JFXX segment.
    if (length > 0) {
        if (const int32_t result = WriteOutput(context, thumbnail.data(), length); result != kResultOk) {
            return result;
        }
    }
    if (const int32_t result = FlushWindow(context); result != kResultOk) {
        return result;
    }
    StartScrambledRegion(context, CurrentOffset(context));
    // The header already announces these segments through the same flag byte, so both sides must
    // use one value. The segments come after the start of the scrambled region.
    if ((streamFlags & kStreamTableSegments) != 0) {
        return WriteEmbeddedSegments(context);
    }
    return kResultOk;
}

int32_t CheckImageSize(const FrameFields& frame) {
    // A negative width turns into a huge unsigned number and fails the limit below. For the height
    // the larger of the two candidates is tested, since WriteFileHeader may store either one.
    const auto width = static_cast<uint32_t>(frame.imageWidth);
    const auto height = static_cast<uint32_t>(std::max(frame.imageHeight, frame.fullHeight));
    return width > kLargestField16 || height > kLargestField16 ? kResultBadSize : kResultOk;
}

}  // namespace

int32_t WriteAppSegment(CodecContext* context, int32_t code) {
    // This entry point can be called without WriteJpegHeaders, so it loads the templates itself. A
    // code other than the three handled below writes nothing and still reports success.
    LoadSegmentTemplates(Encoder(context));
    switch (code) {
        case kMarkerApp0:
            return WriteApp0(context);
        case kMarkerApp1:
            return WriteExifSegment(context);
        case kMarkerApp13:
            return WritePhotoshopSegment(context);
        default:
            return kResultOk;
    }
}

int32_t WriteDqt(CodecContext* context) {
    uint32_t components = 0;
    if (const int32_t result = JpegComponentCount(Frame(context).samplingLayout, &components); result != kResultOk) {
        return result;
    }
    const MarkerState& marker = Markers(context);
    const void* tables[kSlotCount] = {};
    for (uint32_t c = 0; c < components; ++c) {
        tables[c] = marker.quantTable[c];
    }
    TableGroup group{};
    if (const int32_t result = NumberTables(kTableQuant, tables, components, &group); result != kResultOk) {
        return result;
    }
    EncoderState& encoder = Encoder(context);
    // WriteSof stores these numbers in the component entries, so this has to run before it for the
    // frame header to refer to the tables written here.
    std::memcpy(encoder.quantTableNumbers, group.numbers, sizeof encoder.quantTableNumbers);
    // A table takes 65 bytes, its number and 64 entries. Two distinct tables give a length of 2 *
    // 65 + 2 = 132.
    if (const int32_t result = WriteSegmentStart(context, kMarkerDqt, (kQuantEntries + 1) * group.distinctCount + 2);
        result != kResultOk) {
        return result;
    }
    for (uint32_t t = 0; t < group.distinctCount; ++t) {
        const auto* table = reinterpret_cast<const int32_t*>(group.distinct[t]);
        uint8_t bytes[kQuantEntries + 1];
        // The high half of this byte is the precision, and 0 there means 8-bit entries. That is
        // why the values below are clamped: an entry of 300 is written as 255 instead of wrapping
        // to 44.
        bytes[0] = static_cast<uint8_t>(t);
        for (uint32_t i = 0; i < kQuantEntries; ++i) {
            bytes[1 + i] = static_cast<uint8_t>(std::clamp<int32_t>(table[i], 0, kLargestDqtValue));
        }
        if (const int32_t result = WriteOutput(context, bytes, sizeof bytes); result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

int32_t WriteDht(CodecContext* context, const ScanScriptEntry& scan) {
    if (const int32_t result = ScanSlots(scan); result != kResultOk) {
        return result;
    }
    const bool progressive = IsProgressive(context);
    // A progressive scan that refines DC values sends raw bits without Huffman codes, so it needs
    // no table. The stored table numbers are left untouched.
    if (progressive && scan.spectralEnd == 0 && scan.approxHigh != 0) {
        return kResultOk;
    }
    TableGroup dc{};
    TableGroup ac{};
    // A sequential scan needs both kinds, a lossless one just DC. In a progressive stream the band
    // decides: a scan over coefficients 1 to 5 takes AC tables alone, and one over 0 to 0 takes DC
    // alone.
    const bool wantDc = !progressive || scan.spectralStart == 0;
    const bool wantAc = !IsLossless(context) && (!progressive || scan.spectralEnd > 0);
    if (const int32_t result = CollectHuffmanTables(context, scan, kTableDc, wantDc, &dc); result != kResultOk) {
        return result;
    }
    if (const int32_t result = CollectHuffmanTables(context, scan, kTableAc, wantAc, &ac); result != kResultOk) {
        return result;
    }
    EncoderState& encoder = Encoder(context);
    // The numbers are stored before the early return below, so WriteSos can name the tables even
    // when the stream itself does not carry them.
    std::memcpy(encoder.scanDcTable, dc.numbers, sizeof encoder.scanDcTable);
    std::memcpy(encoder.scanAcTable, ac.numbers, sizeof encoder.scanAcTable);
    if (HasFlag(context, kFlagNoHuffmanTables) || dc.distinctCount + ac.distinctCount == 0) {
        return kResultOk;
    }
    // With one DC table of 28 bytes and one AC table of 178 bytes the length is 2 + 29 + 179 =
    // 210.
    const uint32_t length = 2 + HuffmanBytes(kTableDc, dc) + HuffmanBytes(kTableAc, ac);
    if (const int32_t result = WriteSegmentStart(context, kMarkerDht, length); result != kResultOk) {
        return result;
    }
    if (const int32_t result = WriteHuffmanTables(context, kTableDc, dc); result != kResultOk) {
        return result;
    }
    return WriteHuffmanTables(context, kTableAc, ac);
}

int32_t WriteSof(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    uint32_t components = 0;
    if (const int32_t result = JpegComponentCount(frame.samplingLayout, &components); result != kResultOk) {
        return result;
    }
    const EncoderState& encoder = Encoder(context);
    uint32_t width = static_cast<uint32_t>(frame.imageWidth);
    uint32_t height = static_cast<uint32_t>(frame.imageHeight);
    // Outside field streams a non-zero frame size replaces the image size, with width and height
    // decided separately. A field stream keeps the size of its own image.
    if (!HasFieldFlag(context)) {
        width = encoder.frameWidth != 0 ? encoder.frameWidth : width;
        height = encoder.frameHeight != 0 ? encoder.frameHeight : height;
    }
    if (width > kLargestField16 || height > kLargestField16) {
        return kResultBadSize;
    }
    uint8_t payload[6 + 3 * kSlotCount] = {};
    payload[0] = static_cast<uint8_t>(FramePrecision(frame.colourModel));
    PutBe16(payload + 1, height);
    PutBe16(payload + 3, width);
    payload[5] = static_cast<uint8_t>(components);
    for (uint32_t c = 0; c < components; ++c) {
        uint8_t* entry = payload + 6 + 3 * c;
        entry[0] = static_cast<uint8_t>(c + 1);
        // Horizontal sampling goes in the high half and vertical in the low half, so 2 by 1
        // becomes 0x21.
        entry[1] = static_cast<uint8_t>((frame.hSampling[c] << 4) + frame.vSampling[c]);
        entry[2] = static_cast<uint8_t>(encoder.quantTableNumbers[c]);
    }
    return WriteSegment(context, FrameMarker(context), payload, 6 + 3 * components);
}

int32_t WriteSos(CodecContext* context, const ScanScriptEntry& scan) {
    if (const int32_t result = ScanSlots(scan); result != kResultOk) {
        return result;
    }
    EncoderState& encoder = Encoder(context);
    const uint32_t count = scan.componentCount;
    uint8_t payload[4 + 2 * kSlotCount] = {};
    payload[0] = static_cast<uint8_t>(count);
    for (uint32_t p = 0; p < count; ++p) {
        // Component numbers start from 1 in the stream, matching the ones WriteSof gives out.
        payload[1 + 2 * p] = static_cast<uint8_t>(scan.components[p] + 1);
        payload[2 + 2 * p] = static_cast<uint8_t>((encoder.scanDcTable[p] << 4) + encoder.scanAcTable[p]);
    }
    // The three closing bytes come right after the component pairs. With three components they
    // start at byte 7, and the payload is 4 + 2 * 3 = 10 bytes long.
    uint8_t* tail = payload + 1 + 2 * count;
    tail[0] = static_cast<uint8_t>(scan.spectralStart);
    tail[1] = static_cast<uint8_t>(scan.spectralEnd);
    tail[2] = static_cast<uint8_t>((scan.approxHigh << 4) + scan.approxLow);
    // Taken before the write, so it is the position of the marker itself and not of the payload.
    encoder.sosOffset = CurrentOffset(context);
    return WriteSegment(context, kMarkerSos, payload, 4 + 2 * count);
}

int32_t WriteEoi(CodecContext* context) {
    if (const int32_t result = EmitMarker(context, kMarkerEoi); result != kResultOk) {
        return result;
    }
    return FlushBitWriter(context);
}

int32_t WriteJpegHeaders(CodecContext* context, bool endWithEoi) {
    uint32_t components = 0;
    // The count is not used further. The call is here to refuse a bad layout before the first byte
    // is written.
    if (const int32_t result = JpegComponentCount(Frame(context).samplingLayout, &components); result != kResultOk) {
        return result;
    }
    if (const int32_t result = WriteMarker(context, kMarkerSoi); result != kResultOk) {
        return result;
    }
    LoadSegmentTemplates(Encoder(context));
    if (!HasFlag(context, kFlagNoAppSegments)) {
        if (const int32_t result = WriteApplicationSegments(context); result != kResultOk) {
            return result;
        }
    }
    if (const int32_t result = WriteMarkerList(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = WriteDri(context); result != kResultOk) {
        return result;
    }
    // A lossless stream codes sample differences and has no quantisation step, so it carries no
    // quantisation tables.
    if (!IsLossless(context)) {
        if (const int32_t result = WriteDqt(context); result != kResultOk) {
            return result;
        }
    }
    if (!HasFlag(context, kFlagExif)) {
        if (const int32_t result = WriteCallerComment(context); result != kResultOk) {
            return result;
        }
    }
    if (const int32_t result = WriteDht(context, Encoder(context).scanScript[0]); result != kResultOk) {
        return result;
    }
    // A tables-only stream has no entropy-coded data, so its end needs no bit writer.
    return endWithEoi ? WriteMarker(context, kMarkerEoi) : kResultOk;
}

int32_t WriteStreamStart(CodecContext* context, bool full) {
    // The short form writes the start marker and goes straight to the frame and scan headers.
    // Their table numbers are then the ones already held in the encoder state, and a decoder must
    // have the tables from elsewhere.
    const int32_t started = full ? WriteJpegHeaders(context, false) : WriteMarker(context, kMarkerSoi);
    if (started != kResultOk) {
        return started;
    }
    if (const int32_t result = WriteSof(context); result != kResultOk) {
        return result;
    }
    return WriteSos(context, Encoder(context).scanScript[0]);
}

int32_t WriteFileHeader(CodecContext* context) {
    FrameFields& frame = Frame(context);
    uint8_t sampling = 0;
    uint8_t bitsPerPixel = 0;
    // Layout and size are checked, and the thumbnail is fetched, before the first write. A failure
    // in these steps leaves the output untouched.
    if (const int32_t result = SamplingByte(context, &sampling, &bitsPerPixel); result != kResultOk) {
        return result;
    }
    if (const int32_t result = CheckImageSize(frame); result != kResultOk) {
        return result;
    }
    ProvidedBlock thumbnail;
    if (const int32_t result = thumbnail.Request(context, kMarkerApp0); result != kResultOk) {
        return result;
    }
    const bool progressive = IsProgressive(context);
    const bool interlaced = context->state.proprietary.interlaced != 0;
    // Kept from before the header goes out, because the extension stores a position counted from
    // the start of the output.
    const uint32_t start = CurrentOffset(context);
    uint8_t header[kFileHeaderSize] = {};
    std::memcpy(header, progressive ? "Vorn" : "VORN", 4);
    header[5] = ThumbnailLength(thumbnail) > 0 ? kBlockStamp : 0;
    header[6] = sampling;
    PutLe16(header + 7, DotsPerInch(frame, frame.xDensity));
    PutLe16(header + 9, DotsPerInch(frame, frame.yDensity));
    PutLe16(header + 16, static_cast<uint32_t>(frame.imageWidth));
    // A progressive interlaced stream states the full height; in other cases the height of the
    // image being coded is stored.
    PutLe16(header + 18, static_cast<uint32_t>(progressive && interlaced ? frame.fullHeight : frame.imageHeight));
    header[20] = bitsPerPixel;
    header[21] = kTopDown;
    PutLe16(header + 22, context->state.proprietary.qualityNumber);
    if (const int32_t result = WriteOutput(context, header, sizeof header); result != kResultOk) {
        return result;
    }
    const uint8_t streamFlags = StreamFlags(context);
    if (progressive) {
        uint8_t extension[kExtensionSize] = {};
        extension[0] = streamFlags;
        // Position of the first byte after header, extension and thumbnail, which is also where
        // the scrambled region begins. At start 0 and without a thumbnail it is 24 + 22 = 46.
        PutLe32(extension + 10, start + kFileHeaderSize + kExtensionSize + ThumbnailLength(thumbnail));
        if (const int32_t result = WriteOutput(context, extension, sizeof extension); result != kResultOk) {
            return result;
        }
    }
    return FinishProprietaryHeader(context, thumbnail, streamFlags);
}

int32_t WritePageHeader(CodecContext* context) {
    uint8_t sampling = 0;
    uint8_t bitsPerPixel = 0;
    if (const int32_t result = SamplingByte(context, &sampling, &bitsPerPixel); result != kResultOk) {
        return result;
    }
    ProvidedBlock thumbnail;
    if (const int32_t result = thumbnail.Request(context, kMarkerApp0); result != kResultOk) {
        return result;
    }
    const uint32_t thumbnailLength = ThumbnailLength(thumbnail);
    // Worked out before the header is written, since the page header holds the flags in a byte of
    // its own instead of in an extension.
    const uint8_t streamFlags = StreamFlags(context);
    uint8_t header[kPageHeaderSize] = {};
    PutLe32(header, kPageHeaderSize);
    header[4] = thumbnailLength > 0 ? kBlockStamp : 0;
    header[5] = sampling;
    header[6] = streamFlags;
    PutLe16(header + 8, context->state.proprietary.qualityNumber);
    // Counted from the start of this header, unlike the position in the file header: 14 without a
    // thumbnail.
    PutLe32(header + 10, kPageHeaderSize + thumbnailLength);
    if (const int32_t result = WriteOutput(context, header, sizeof header); result != kResultOk) {
        return result;
    }
    return FinishProprietaryHeader(context, thumbnail, streamFlags);
}

int32_t WriteBufferHeader(CodecContext* context) {
    uint8_t sampling = 0;
    uint8_t bitsPerPixel = 0;
    if (const int32_t result = SamplingByte(context, &sampling, &bitsPerPixel); result != kResultOk) {
        return result;
    }
    // The first four bytes stay zero for now. FinishBufferStream puts the stream length there once
    // it is known.
    uint8_t header[kBufferHeaderSize] = {};
    uint8_t option = static_cast<uint8_t>(Encoder(context).bufferOption);
    if (HasFlag(context, kFlagFieldOdd)) {
        // The field bits are added, not combined with OR, so bufferOption has to arrive with bits
        // 0x02 and 0x04 clear.
        option += kOptionFieldOdd;
    }
    if (HasFlag(context, kFlagFieldEven)) {
        option += kOptionFieldEven;
    }
    header[4] = option;
    header[5] = sampling;
    PutLe16(header + 6, context->state.proprietary.qualityNumber);
    if (const int32_t result = WriteOutput(context, header, sizeof header); result != kResultOk) {
        return result;
    }
    StartScrambledRegion(context, CurrentOffset(context));
    return kResultOk;
}

int32_t FinishBufferStream(CodecContext* context) {
    // StreamFlags sets this mark for progressive streams with passes, whose header is followed by
    // JPEG segments. Such a stream is closed with an end marker as well.
    if (HasFlag(context, kFlagExtendedHeader)) {
        if (const int32_t result = WriteEoi(context); result != kResultOk) {
            return result;
        }
    }
    if (const int32_t result = FlushBitWriter(context); result != kResultOk) {
        return result;
    }
    if (!HasFlag(context, kFlagBufferForm)) {
        return kResultOk;
    }
    // The length leads the stream, before the scrambled region; writing
    // goes on at the end afterwards.
    const uint32_t end = CurrentOffset(context);
    uint8_t length[4];
    // The end position was read after the flush, so the count covers the header and the last coded
    // bytes. A stream of 1008 bytes is stored as F0 03 00 00. Since the value is written at offset
    // 0, the stream has to begin at the start of the output.
    PutLe32(length, end);
    if (const int32_t result = WriteOutputAt(context, 0, length, sizeof length); result != kResultOk) {
        return result;
    }
    return RepositionOutput(context, end);
}

int32_t WriteEmbeddedSegments(CodecContext* context) {
    const uint32_t layout = Frame(context).samplingLayout;
    if (layout > 5) {
        return kResultBadLayout;
    }
    if (const int32_t result = WriteCallerComment(context); result != kResultOk) {
        return result;
    }
    // The tables come first because WriteSos reads the numbers WriteDht has just stored. No start
    // marker and no quantisation tables are written here; the enclosing header carries a quality
    // number.
    const ScanScriptEntry& scan = Encoder(context).scanScript[0];
    if (const int32_t result = WriteDht(context, scan); result != kResultOk) {
        return result;
    }
    if (const int32_t result = WriteSof(context); result != kResultOk) {
        return result;
    }
    return WriteSos(context, scan);
}

}  // namespace vorn
