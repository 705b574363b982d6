/*
 * Reads the three headers a stream can begin with, the file header, the page header of a TIFF
 * container and the prefix of a memory buffer, and fills the context from them. Each reader turns
 * a sampling byte into a layout and colour model, scales that layout's default tables by a quality
 * number, works out field and frame heights and marks where the scrambled bytes start. Input is
 * consumed strictly in stream order, so the order of the reads is the format itself. The layout's
 * tables go in before any embedded table segments are read, and the region is started before them
 * too. A failing step returns its result at once and leaves the fields set so far as they are.
 */
#include "decoder/proprietary_header.h"

#include <cstring>

#include "decoder/layout_tables.h"
#include "decoder/marker_parser.h"
#include "frame/context.h"
#include "frame/scramble.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

constexpr uint32_t kFileHeaderSize = 24;
constexpr uint32_t kExtensionSize = 22;
// The least length of a page header; its first four bytes may declare more, and the surplus is
// skipped.
constexpr uint32_t kPageHeaderSize = 14;
constexpr uint32_t kPaletteSize = 768;
constexpr uint32_t kStampHeaderSize = 3;
constexpr uint32_t kDataLengthSize = 4;
constexpr uint32_t kOptionWordSize = 4;
// One more than a byte can hold, so a hook can tell a stamp from a marker code of one byte.
constexpr int32_t kStampPseudoMarker = 256;
constexpr uint32_t kTableSlots = 3;

// Block flags of the file and page headers.
constexpr uint8_t kBlockStamp = 0x10;
constexpr uint8_t kBlockPalette = 0x01;
// Flags of the extension and of the page header.
constexpr uint8_t kStreamProgressive = 0x04;
constexpr uint8_t kStreamTableSegments = 0x08;
// The sampling byte: layout code in bits 4 to 6, interlace in bit 7.
constexpr uint8_t kSamplingInterlaced = 0x80;
// Offset 21 of the file header: the first row is the top row.
constexpr uint8_t kTopDown = 0x20;
constexpr uint8_t kRejectedBitsPerPixel = 1;

constexpr uint8_t kBufferVersionShortPrefix = 0x10;
constexpr uint8_t kBufferVersionOptionWord = 0x20;
// Bits of the option byte, which stays 0 when the buffer has no option word, so neither field flag
// is then set from it.
constexpr uint8_t kOptionFieldOdd = 0x02;
constexpr uint8_t kOptionFieldEven = 0x04;

constexpr int32_t kOrientationTopDown = 1;
constexpr int32_t kOrientationBottomUp = 4;
constexpr uint32_t kLargestOrientation = 8;

// Zig-zag order: entry i is the row-major index of the i-th coefficient.
constexpr uint8_t kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,   //
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,  //
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,  //
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

uint16_t Le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would reach the sign bit.
uint32_t Le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

ProprietaryState& Proprietary(CodecContext* context) { return context->state.proprietary; }

// The larger field of an interlaced frame; heights from a TIFF directory or a
// caller's description may be as large as the type allows.
int32_t LargerField(int32_t height) { return static_cast<int32_t>((static_cast<int64_t>(height) + 1) / 2); }

// Indices into kSamplingLayouts and kColourModels; ApplyLayout uses them without a range check, so
// they must come from LayoutFromSampling.
struct LayoutChoice {
    uint32_t layout;
    uint32_t colourModel;
};

// The header's sampling code names one of four layouts; anything else is not
// a stream this reader knows.
int32_t LayoutFromSampling(uint8_t samplingByte, LayoutChoice* choice) {
    // The mask drops the interlace bit and the shift the low four bits: 0xA0 gives 0x0A, then code
    // 2, with interlace tested elsewhere.
    switch ((samplingByte >> 4) & 0x07) {
        case 0:
            *choice = {1, 2};
            return kResultOk;
        case 1:
            *choice = {3, 2};
            return kResultOk;
        case 2:
            *choice = {2, 2};
            return kResultOk;
        // The one code that also changes the colour model; the other three share model 2.
        case 6:
            *choice = {0, 0};
            return kResultOk;
        default:
            // `choice` is left unwritten, so the caller must stop here.
            return kResultBadStream;
    }
}

// The copy sizes are those of the frame's arrays, so the arrays in the layout and colour tables
// must be at least as long.
void ApplyLayout(CodecContext* context, LayoutChoice choice) {
    FrameFields& frame = Frame(context);
    const SamplingLayout& layout = kSamplingLayouts[choice.layout];
    const ColourModel& model = kColourModels[choice.colourModel];
    frame.samplingLayout = choice.layout;
    frame.colourModel = choice.colourModel;
    frame.componentCount = static_cast<int32_t>(model.componentCount);
    std::memcpy(frame.hSampling, layout.hFactor, sizeof frame.hSampling);
    std::memcpy(frame.vSampling, layout.vFactor, sizeof frame.vSampling);
    std::memcpy(frame.componentBits, model.componentBits, sizeof frame.componentBits);
    std::memcpy(frame.componentExtra, model.componentExtra, sizeof frame.componentExtra);
}

// Scales the layout's quantisation tables into the context's areas and copies
// its Huffman specifications there. The table pointers keep pointing at the
// context's own areas: a table segment that follows the header is read into
// whatever they point at, which must never be the read-only defaults.
int32_t InstallLayoutTables(CodecContext* context, uint32_t layout, uint32_t quality) {
    // The chosen lists are kept in the state as well as used here; they point at the unscaled
    // defaults.
    ProprietaryState& proprietary = Proprietary(context);
    if (const int32_t result = SelectLayoutTables(layout, &proprietary.layoutQuantList, &proprietary.layoutDcList,
                                                  &proprietary.layoutAcList);
        result != kResultOk) {
        return result;
    }
    MarkerState& marker = Markers(context);
    // A null quantisation entry ends a layout's list early. That slot's quantTable pointer is set
    // before the test, so it already has an area of its own to point at, while its Huffman
    // pointers are left as they were.
    for (uint32_t slot = 0; slot < kTableSlots; ++slot) {
        marker.quantTable[slot] = context->quantArea[slot];
        if (proprietary.layoutQuantList[slot] == nullptr) {
            break;
        }
        // The quality number is checked inside this call, so a bad one fails at the first slot
        // that has a table, before any Huffman specification is copied.
        if (const int32_t result =
                ScaleQuantTable(proprietary.layoutQuantList[slot], quality, context->quantArea[slot]);
            result != kResultOk) {
            return result;
        }
        std::memcpy(context->dcSpecArea[slot], proprietary.layoutDcList[slot], kDcSpecSize);
        std::memcpy(context->acSpecArea[slot], proprietary.layoutAcList[slot], kAcSpecSize);
        marker.dcTable[slot] = context->dcSpecArea[slot];
        marker.acTable[slot] = context->acSpecArea[slot];
    }
    return kResultOk;
}

// An unknown sampling code is refused before the context is touched; a bad quality number is found
// only after the layout and the number itself have been stored.
int32_t ApplySamplingAndTables(CodecContext* context, uint8_t samplingByte, uint32_t quality) {
    LayoutChoice choice{};
    if (const int32_t result = LayoutFromSampling(samplingByte, &choice); result != kResultOk) {
        return result;
    }
    ApplyLayout(context, choice);
    Proprietary(context).qualityNumber = quality;
    return InstallLayoutTables(context, choice.layout, quality);
}

// The bytes of the current window were read before the scrambled region was
// known, so the source delivered them as stored; restore those in the region.
void RestoreWaitingBytes(CodecContext* context) {
    ByteWindow& window = Window(context);
    if (window.windowBase == nullptr || window.windowLength == 0) {
        return;
    }
    const FrameFields& frame = Frame(context);
    // The bytes are changed in place, and windowStart relates the window to the region's start, so
    // this must run once only for the same bytes.
    ScrambleRegion(window.windowBase, window.windowLength, window.windowStart, frame.scrambleStart,
                   frame.scrambleLength);
}

// The length includes the three header bytes. An 80 by 60 stamp takes 3 + 768 + 4800 = 5571 bytes
// at 8 bits per pixel and 3 + 14400 = 14403 at 24. The result is never below 3, so callers can
// subtract the header, and byte-sized factors keep the product far from 32-bit overflow.
uint32_t StampBlockLength(const uint8_t header[kStampHeaderSize]) {
    const uint32_t width = header[0];
    const uint32_t height = header[1];
    const uint32_t bitsPerPixel = header[2];
    const uint32_t palette = bitsPerPixel == 8 ? kPaletteSize : 0;
    return kStampHeaderSize + palette + width * height * (bitsPerPixel / 8);
}

// The three header bytes have already been read from the input, so they are put back in front of
// the rest to give the hook the whole block.
int32_t OfferStampToHook(CodecContext* context, const uint8_t header[kStampHeaderSize], uint32_t length) {
    auto* block = static_cast<uint8_t*>(KernelAlloc(length));
    if (block == nullptr) {
        return kResultNoMemory;
    }
    std::memcpy(block, header, kStampHeaderSize);
    // When the read fails the hook is not called, but the block is still freed. The hook's own
    // result becomes the result of the header, so a hook can stop the parse.
    int32_t result = ReadInput(context, block + kStampHeaderSize, length - kStampHeaderSize);
    if (result == kResultOk) {
        result = Frame(context).markerHook(context, kStampPseudoMarker, length, block);
    }
    // The block ends with the call: a hook that wants the stamp later must copy it.
    FreeBlock(block);
    return result;
}

// The row-order bit gives a default that a 16-bit value at offset 12 replaces when it lies in 1 to
// 8; 0 or 9 and above leaves the default in force.
void ApplyOrientation(FrameFields& frame, const uint8_t* header) {
    frame.orientation = (header[21] & kTopDown) != 0 ? kOrientationTopDown : kOrientationBottomUp;
    const uint16_t override = Le16(header + 12);
    if (override >= 1 && override <= kLargestOrientation) {
        frame.orientation = override;
    }
}

// An interlaced "VORN" header gives the height of one field, a "Vorn" header
// the height of the whole frame.
void ApplyInterlace(CodecContext* context, uint8_t samplingByte, bool extended) {
    // Needs imageHeight as the header gave it. Interlaced, a "Vorn" height of 481 becomes a full
    // height of 481 and a field of 241; a "VORN" height of 240 stays the field's and gives a full
    // height of 480.
    FrameFields& frame = Frame(context);
    const uint32_t interlaced = (samplingByte & kSamplingInterlaced) != 0 ? 1 : 0;
    Proprietary(context).interlaced = interlaced;
    if (interlaced == 0) {
        frame.fullHeight = frame.imageHeight;
    } else if (extended) {
        frame.fullHeight = frame.imageHeight;
        frame.imageHeight = LargerField(frame.imageHeight);
    } else {
        frame.fullHeight = frame.imageHeight * 2;
    }
}

void ApplyDensities(FrameFields& frame, const uint8_t* header) {
    const uint16_t x = Le16(header + 7);
    const uint16_t y = Le16(header + 9);
    // One zero makes the pair useless, so the unit and both densities then keep their earlier
    // values.
    if (x != 0 && y != 0) {
        frame.densityUnit = kDensityPerInch;
        frame.xDensity = x;
        frame.yDensity = y;
    }
}

// Sets the region's start; the waiting bytes are restored only for a first
// region, since a region known before has been restored by the source already.
void StartScrambledRegion(CodecContext* context, uint32_t start, uint32_t length) {
    FrameFields& frame = Frame(context);
    // Must be tested before the next line overwrites the mark that no region is known.
    const bool first = frame.scrambleStart == kNoScrambledRegion;
    frame.scrambleStart = start;
    frame.scrambleLength = length;
    // Both fields have to be stored by now, because RestoreWaitingBytes takes the region from the
    // frame.
    if (first) {
        RestoreWaitingBytes(context);
    }
}

// Embedded segments are read from the current position, so this comes after the header and its
// blocks. It must also follow InstallLayoutTables, which would otherwise write the defaults over
// the tables just read.
int32_t ApplyStreamFlags(CodecContext* context, uint8_t streamFlags) {
    if ((streamFlags & kStreamProgressive) != 0) {
        Frame(context).flags |= kFlagProgressive;
    }
    if ((streamFlags & kStreamTableSegments) != 0) {
        return ReadEmbeddedSegments(context);
    }
    return kResultOk;
}

// The stamp comes before the palette in the stream. `consumed` grows by the size of each block,
// because the start of a "VORN" region is computed from it; the palette's content is discarded.
int32_t ReadHeaderBlocks(CodecContext* context, uint8_t blockFlags, uint32_t* consumed) {
    if ((blockFlags & kBlockStamp) != 0) {
        if (const int32_t result = ReadStampBlock(context, consumed); result != kResultOk) {
            return result;
        }
    }
    if ((blockFlags & kBlockPalette) != 0) {
        if (const int32_t result = SkipInput(context, kPaletteSize); result != kResultOk) {
            return result;
        }
        *consumed += kPaletteSize;
    }
    return kResultOk;
}

// What the prefix says, with the caller's description filling in for a missing option word.
// dataLength counts from the first byte of the length field, and dataStart is the offset just
// behind the prefix.
struct BufferPrefix {
    uint32_t dataLength;
    uint32_t dataStart;
    uint8_t optionByte;
    uint8_t samplingByte;
    uint32_t quality;
};

// Reads the data's length and, for version 0x20, the option word that
// replaces the description's values.
int32_t ReadBufferPrefix(CodecContext* context, const BufferStreamHeader& description, BufferPrefix* prefix) {
    uint8_t lengthField[kDataLengthSize];
    if (const int32_t result = ReadInput(context, lengthField, kDataLengthSize); result != kResultOk) {
        return result;
    }
    prefix->dataLength = Le32(lengthField);
    // The caller's memory runs to inputBufferSize; declared data beyond it is not readable.
    if (prefix->dataLength > context->inputBufferSize) {
        return kResultShortInput;
    }
    // From here on the input ends where the declared data ends, even if the caller's memory is
    // longer.
    context->inputBufferSize = prefix->dataLength;
    FrameFields& frame = Frame(context);
    // The region excludes the prefix. A length under 4 wraps here, and the minimum check below
    // returns before a region is started from it.
    frame.scrambleLength = prefix->dataLength - kDataLengthSize;
    prefix->optionByte = 0;
    prefix->samplingByte = description.sampling;
    prefix->quality = description.quality;
    // Offset 4 for version 0x10, where data follows the length at once, and 8 for version 0x20,
    // with the option word between.
    prefix->dataStart = description.version == kBufferVersionShortPrefix ? kDataLengthSize
                                                                          : kDataLengthSize + kOptionWordSize;
    if (description.version > kBufferVersionOptionWord) {
        return kResultBadStream;
    }
    const bool optionWord = description.version == kBufferVersionOptionWord;
    // A length shorter than its own prefix would put the end of the data, and
    // of the scrambled region, before their start.
    if (prefix->dataLength < kDataLengthSize + (optionWord ? kOptionWordSize : 0)) {
        return kResultBadStream;
    }
    if (!optionWord) {
        return kResultOk;
    }
    frame.flags |= kFlagBufferVersion20;
    uint8_t word[kOptionWordSize];
    if (const int32_t result = ReadInput(context, word, kOptionWordSize); result != kResultOk) {
        return result;
    }
    prefix->optionByte = word[0];
    prefix->samplingByte = word[1];
    prefix->quality = Le16(word + 2);
    // The option word is not scrambled data. For a length of 1000 the region is 1000 - 4 - 4 = 992
    // bytes from offset 8, ending at 1000.
    frame.scrambleLength -= kOptionWordSize;
    return kResultOk;
}

// A buffer holding one field of an interlaced frame: the even field is the
// smaller half.
void ApplyBufferHeights(CodecContext* context, const BufferStreamHeader& description, uint8_t samplingByte) {
    // The field flags must be set before this call. An interlaced height of 481 gives 240 rows for
    // a field flagged even and 241 for any other, which together make the frame.
    FrameFields& frame = Frame(context);
    const uint32_t interlaced = (samplingByte & kSamplingInterlaced) != 0 ? 1 : 0;
    Proprietary(context).interlaced = interlaced;
    frame.imageWidth = description.width;
    frame.fullHeight = description.height;
    frame.imageHeight = description.height;
    if (interlaced != 0) {
        const bool evenField = (frame.flags & kFlagFieldEven) != 0;
        frame.imageHeight = evenField ? description.height / 2 : LargerField(description.height);
    }
}

}  // namespace

// The dimensions, blocks, orientation and heights are handled in the order their inputs become
// available: the blocks fix where a "VORN" region starts, and interlacing works on the height
// stored from the header.
int32_t ReadFileHeader(CodecContext* context) {
    uint8_t header[kFileHeaderSize];
    if (const int32_t result = ReadInput(context, header, kFileHeaderSize); result != kResultOk) {
        return result;
    }
    // The signatures differ only in case, and "Vorn" means that an extension follows the 24 bytes
    // directly.
    const bool extended = std::memcmp(header, "Vorn", 4) == 0;
    if (!extended && std::memcmp(header, "VORN", 4) != 0) {
        return kResultBadStream;
    }
    uint8_t extension[kExtensionSize] = {};
    uint32_t consumed = kFileHeaderSize;
    if (extended) {
        if (const int32_t result = ReadInput(context, extension, kExtensionSize); result != kResultOk) {
            return result;
        }
        consumed += kExtensionSize;
    }
    // Tested before anything from the header is stored in the context.
    if (header[20] == kRejectedBitsPerPixel) {
        return kResultBadStream;
    }
    // The quality is a 16-bit field, but values above 255 are refused when the tables are scaled.
    if (const int32_t result = ApplySamplingAndTables(context, header[6], Le16(header + 22)); result != kResultOk) {
        return result;
    }
    FrameFields& frame = Frame(context);
    frame.imageWidth = Le16(header + 16);
    frame.imageHeight = Le16(header + 18);
    frame.containerKind = kContainerProprietary;
    if (const int32_t result = ReadHeaderBlocks(context, header[5], &consumed); result != kResultOk) {
        return result;
    }
    ApplyOrientation(frame, header);
    ApplyInterlace(context, header[6], extended);

    if (!extended) {
        // A region already known is kept. Otherwise it starts right behind the header and its
        // blocks: with a palette and no stamp, at 24 + 768 = 792.
        if (frame.scrambleStart == kNoScrambledRegion) {
            StartScrambledRegion(context, consumed, kNoScrambledRegion);
        }
    } else {
        // The extension names the start itself, so it replaces a region known before; the waiting
        // bytes are still restored only if there was none.
        StartScrambledRegion(context, Le32(extension + 10), kNoScrambledRegion);
        frame.flags |= kFlagExtendedHeader;
        if (const int32_t result = ApplyStreamFlags(context, extension[0]); result != kResultOk) {
            return result;
        }
    }
    ApplyDensities(frame, header);
    frame.pageNumber = 1;
    return kResultOk;
}

// This header carries no dimensions: imageHeight must already hold the height of the whole frame,
// which is halved here when the page is interlaced.
int32_t ReadPageHeader(CodecContext* context) {
    uint8_t header[kPageHeaderSize];
    if (const int32_t result = ReadInput(context, header, kPageHeaderSize); result != kResultOk) {
        return result;
    }
    const uint32_t headerLength = Le32(header);
    // The declared length includes the 14 bytes already read: 20 skips 6 more, while anything up
    // to 14 skips nothing.
    if (headerLength > kPageHeaderSize) {
        if (const int32_t result = SkipInput(context, headerLength - kPageHeaderSize); result != kResultOk) {
            return result;
        }
    }
    if (const int32_t result = ApplySamplingAndTables(context, header[5], Le16(header + 8)); result != kResultOk) {
        return result;
    }
    FrameFields& frame = Frame(context);
    frame.containerKind = kContainerTiffProprietary;
    if ((header[4] & kBlockStamp) != 0) {
        // No count is needed, since the start of the region is taken from the input's own offset
        // once the stamp is behind it.
        if (const int32_t result = ReadStampBlock(context, nullptr); result != kResultOk) {
            return result;
        }
    }
    const uint32_t interlaced = (header[5] & kSamplingInterlaced) != 0 ? 1 : 0;
    Proprietary(context).interlaced = interlaced;
    // The whole height has to be saved before the next step cuts imageHeight to one field.
    frame.fullHeight = frame.imageHeight;
    if (interlaced != 0) {
        frame.imageHeight = LargerField(frame.imageHeight);
    }
    // A strip end before the data leaves nothing scrambled rather than wrapping.
    const uint32_t start = CurrentOffset(context);
    const uint32_t stripEnd = Proprietary(context).pageStripEnd;
    // With data starting at 500 and a strip ending at 4500, the region is 4000 bytes long.
    StartScrambledRegion(context, start, stripEnd > start ? stripEnd - start : 0);
    return ApplyStreamFlags(context, header[6]);
}

int32_t ReadBufferHeader(CodecContext* context) {
    ProprietaryState& proprietary = Proprietary(context);
    const BufferStreamHeader* description = proprietary.description;
    // The size is checked before other fields of the description are used, so one too small to
    // hold them is refused.
    if (description == nullptr || description->size < kBufferStreamHeaderMinimumSize) {
        return kResultBadStream;
    }
    BufferPrefix prefix{};
    if (const int32_t result = ReadBufferPrefix(context, *description, &prefix); result != kResultOk) {
        return result;
    }
    FrameFields& frame = Frame(context);
    proprietary.optionByte = prefix.optionByte;
    // The two bits are tested independently, and the flags they set decide the field's height in
    // ApplyBufferHeights further down.
    if ((prefix.optionByte & kOptionFieldOdd) != 0) {
        frame.flags |= kFlagFieldOdd;
    }
    if ((prefix.optionByte & kOptionFieldEven) != 0) {
        frame.flags |= kFlagFieldEven;
    }
    if (const int32_t result = ApplySamplingAndTables(context, prefix.samplingByte, prefix.quality);
        result != kResultOk) {
        return result;
    }
    frame.flags |= kFlagMotionField;
    Markers(context).dataLength = prefix.dataLength;
    Markers(context).dataLimit = prefix.dataLength;
    frame.containerKind = kContainerProprietary;

    // The bytes already delivered are restored in the source's window; the
    // source restores every later fill itself.
    if (frame.scrambleStart == kNoScrambledRegion) {
        // ReadBufferPrefix has already stored the length, which is passed back unchanged. If a
        // region was known before, its start stays and only that new length applies.
        StartScrambledRegion(context, prefix.dataStart, frame.scrambleLength);
    }
    ApplyBufferHeights(context, *description, prefix.samplingByte);
    return kResultOk;
}

// Hands out lists from kLayoutTables without copying them, so they must not be written through. On
// a bad layout the three outputs are left as they were.
int32_t SelectLayoutTables(uint32_t layout, const uint8_t* const** quantList, const uint8_t* const** dcList,
                           const uint8_t* const** acList) {
    if (layout >= static_cast<uint32_t>(kLayoutCount)) {
        return kResultBadLayout;
    }
    *quantList = kLayoutTables[layout].quant;
    *dcList = kLayoutTables[layout].dc;
    *acList = kLayoutTables[layout].ac;
    return kResultOk;
}

// `base` is in row-major order and `table` comes out in zig-zag order, so table[2] is made from
// base[8]. A quality of 50 keeps an entry of 16 as it is, and a larger number gives coarser steps:
// 25 makes it 8, 100 makes it 32.
int32_t ScaleQuantTable(const uint8_t* base, uint32_t quality, int32_t* table) {
    constexpr uint32_t kLargestQuality = 255;
    constexpr uint32_t kLargestEntry = 32767;
    constexpr uint32_t kSmallestEntry = 3;
    if (quality == 0 || quality > kLargestQuality) {
        return kResultBadQualityNumber;
    }
    for (int i = 0; i < 64; ++i) {
        // The division drops the fraction, so 11 at quality 25 gives 5. With byte entries and a
        // quality of at most 255 the largest result is 65025 / 50 = 1300, which lies well under
        // the upper limit.
        uint32_t value = base[kZigZag[i]] * quality / 50;
        if (value >= kLargestEntry) {
            value = kLargestEntry;
        } else if (value < kSmallestEntry) {
            // 0, 1 and 2 all become 2.
            value = 2;
        }
        table[i] = static_cast<int32_t>(value);
    }
    return kResultOk;
}

int32_t ReadStampBlock(CodecContext* context, uint32_t* consumedCount) {
    // Set before the first read, so the flag stands even when the stamp turns out to be cut short.
    Frame(context).flags |= kFlagThumbnail;
    uint8_t header[kStampHeaderSize];
    if (const int32_t result = ReadInput(context, header, kStampHeaderSize); result != kResultOk) {
        return result;
    }
    const uint32_t length = StampBlockLength(header);
    if (consumedCount != nullptr) {
        *consumedCount += length;
    }
    // On success both ways consume the same number of bytes, so the caller finds the input just
    // behind the block whether or not a hook is set.
    if (Frame(context).markerHook != nullptr) {
        return OfferStampToHook(context, header, length);
    }
    return SkipInput(context, length - kStampHeaderSize);
}

}  // namespace vorn
