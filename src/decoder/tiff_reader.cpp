/*
 * Finds one page's directory in a TIFF file and brings the decoder to where that page's JPEG data
 * starts. The order is fixed: header, walk along the directory chain, entries, a settling pass
 * over what the entries say together, values stored elsewhere in the file, then the page's data. A
 * PageScan carries findings between the steps, while sizes, flags, tables and strip lists go into
 * the codec context. The last step picks one of four ways in: a searched stream, a proprietary
 * header, raw strips described by the directory, or a stream with its own headers.
 */
#include "decoder/tiff_reader.h"

#include <algorithm>
#include <cstring>

#include "decoder/marker_parser.h"
#include "decoder/proprietary_header.h"
#include "frame/context.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

constexpr uint32_t kHeaderSize = 8;
// Tag (2 bytes), type (2), count (4) and value field (4), as ReadEntry takes them apart.
constexpr uint32_t kEntrySize = 12;
constexpr uint32_t kValueFieldSize = 4;
constexpr uint32_t kLinkSize = 4;
constexpr uint32_t kCountSize = 2;
// The header takes the first bytes of the file: no directory starts there.
constexpr uint32_t kFirstDirectoryOffset = 8;
constexpr uint32_t kMaxComponents = 4;
constexpr uint32_t kQuantEntries = 64;
constexpr uint32_t kHuffmanCounts = 16;
constexpr uint32_t kDcSymbolLimit = 17;
constexpr uint32_t kAcSymbolLimit = 256;
constexpr uint32_t kTileLengthUnit = 8;
// Values read per call when a list is longer than its entry. It bounds the stack buffers: 256
// values of up to 4 bytes make a 1024-byte chunk in ReadList.
constexpr uint32_t kListChunk = 256;

// The TIFF field types whose size or signedness matters here. A type that is not listed, such as
// ASCII, falls to the defaults of TypeSize and ScalarValue.
enum FieldType : uint16_t {
    kTypeByte = 1,
    kTypeShort = 3,
    kTypeLong = 4,
    kTypeRational = 5,
    kTypeSignedByte = 6,
    kTypeUndefined = 7,
    kTypeSignedShort = 8,
    kTypeSignedLong = 9,
    kTypeSignedRational = 10,
    kTypeFloat = 11,
    kTypeDouble = 12,
};

// TIFF wants the entries of a directory in ascending tag order. ApplyPhotometric leans on this,
// since it looks at flags that the Compression entry (259, before 262) has set.
enum Tag : uint16_t {
    kTagNewSubfileType = 254,
    kTagImageWidth = 256,
    kTagImageLength = 257,
    kTagBitsPerSample = 258,
    kTagCompression = 259,
    kTagPhotometric = 262,
    kTagStripOffsets = 273,
    kTagOrientation = 274,
    kTagSamplesPerPixel = 277,
    kTagRowsPerStrip = 278,
    kTagStripByteCounts = 279,
    kTagXResolution = 282,
    kTagYResolution = 283,
    kTagPlanarConfiguration = 284,
    kTagResolutionUnit = 296,
    kTagPageNumber = 297,
    kTagTileWidth = 322,
    kTagTileLength = 323,
    kTagTileOffsets = 324,
    kTagTileByteCounts = 325,
    kTagSubDirectories = 330,
    kTagJpegTables = 347,
    kTagJpegProc = 512,
    kTagJpegInterchange = 513,
    kTagJpegInterchangeLength = 514,
    kTagJpegRestartInterval = 515,
    kTagJpegLosslessPredictors = 517,
    kTagJpegPointTransforms = 518,
    kTagJpegQuantTables = 519,
    kTagJpegDcTables = 520,
    kTagJpegAcTables = 521,
    // A private tag. With a LONG ReferenceBlackWhite it marks a writer that
    // stores single strip values indirectly, rows bottom-up and resolutions
    // as plain numbers.
    kTagIndirectValues = 528,
    kTagYCbCrSubSampling = 530,
    kTagYCbCrPositioning = 531,
    kTagReferenceBlackWhite = 532,
};

// The accepted values of the Compression entry. ApplyCompression refuses the rest, and
// ReadPageData chooses the way into the page by them.
enum Compression : uint32_t {
    kCompressionOldJpeg = 6,
    kCompressionJpeg = 7,
    kCompressionWrappedJpeg = 32865,
    kCompressionProprietary = 34709,
    kCompressionProprietaryOld = 33000,
};

constexpr uint32_t kJpegProcBaseline = 1;
constexpr uint32_t kJpegProcLossless = 14;

// The directory entries of a JPEG page and the count each must have (any
// count where kAnyCount).
constexpr int32_t kAnyCount = -1;
struct TemplateEntry {
    // For strip entries this is the matching tile tag, because TemplateTag maps the one to the
    // other before the lookup.
    uint16_t tag;
    int32_t count;
};
// Some of these entries, such as PageNumber or PlanarConfiguration, have just their count checked
// and their value passed over. The index of a row is also its index in PageScan::counts.
constexpr TemplateEntry kDirectoryTemplate[] = {
    {kTagNewSubfileType, 1},
    {kTagImageWidth, 1},
    {kTagImageLength, 1},
    {kTagBitsPerSample, kAnyCount},
    {kTagCompression, 1},
    {kTagPhotometric, 1},
    {kTagOrientation, 1},
    {kTagSamplesPerPixel, 1},
    {kTagXResolution, 1},
    {kTagYResolution, 1},
    {kTagPlanarConfiguration, 1},
    {kTagResolutionUnit, 1},
    {kTagPageNumber, 2},
    {kTagTileWidth, 1},
    {kTagTileLength, 1},
    {kTagTileOffsets, kAnyCount},
    {kTagTileByteCounts, kAnyCount},
    {kTagJpegProc, 1},
    {kTagJpegInterchange, 1},
    {kTagJpegInterchangeLength, 1},
    {kTagJpegRestartInterval, 1},
    {kTagJpegLosslessPredictors, 1},
    {kTagJpegPointTransforms, 1},
    {kTagJpegQuantTables, kAnyCount},
    {kTagJpegDcTables, kAnyCount},
    {kTagJpegAcTables, kAnyCount},
};
constexpr uint32_t kTemplateSize = sizeof kDirectoryTemplate / sizeof kDirectoryTemplate[0];

// Entries whose values are read after the whole directory, in the order of
// their places in the file.
enum DeferredKind : uint32_t {
    // The three table kinds at the end must stay adjacent and in this order: ReadComponentTables
    // turns them into indexes 0, 1 and 2 of PageScan::tableCount by subtraction.
    kDeferBits,
    kDeferXResolution,
    kDeferYResolution,
    kDeferOffsets,
    kDeferByteCounts,
    kDeferJpegTables,
    kDeferQuantTables,
    kDeferDcTables,
    kDeferAcTables,
    kDeferKinds
};

// One directory entry, with numbers already in native order except for the value field. That field
// stays raw because its meaning depends on type and count: the values themselves if they fit,
// otherwise their file offset.
struct Entry {
    uint16_t tag;
    uint16_t type;
    // Number of values, not of bytes: three SHORTs have count 3 and take 6 bytes.
    uint32_t count;
    // The value field as stored, in the file's byte order.
    uint8_t value[kValueFieldSize];
};

// Decodes file integers in the order that the header announced. The bytes 01 00 give 256 when
// bigEndian is set and 1 when it is not. ReadTiffHeader must set the flag before anything else is
// decoded.
struct ByteOrder {
    bool bigEndian;

    uint16_t Short(const uint8_t* p) const {
        return static_cast<uint16_t>(bigEndian ? (p[0] << 8) | p[1] : p[0] | (p[1] << 8));
    }
    uint32_t Long(const uint8_t* p) const {
        // Widened first: a plain byte would promote to int, and shifting one of 128 or more left
        // by 24 would overflow it.
        const uint32_t b0 = p[0];
        const uint32_t b1 = p[1];
        const uint32_t b2 = p[2];
        const uint32_t b3 = p[3];
        return bigEndian ? (b0 << 24) | (b1 << 16) | (b2 << 8) | b3 : b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
    }
};

// What the directory of the page told, beyond what goes straight into the context.
struct PageScan {
    // Borrowed from the caller of ReadTiffPage; the scan lives on that function's stack and owns
    // nothing.
    CodecContext* context;
    ByteOrder order;
    // File offset of the current directory's entry count; the entries start two bytes further on.
    uint32_t directory;
    uint32_t entryCount;
    // The count expected for each row of kDirectoryTemplate, or kAnyCount while the slot is open.
    // It starts as a copy of the template and changes as entries arrive.
    int32_t counts[kTemplateSize];
    uint32_t compression;
    // The page has a JPEG stream of its own, so it is not read as raw strips even if separate
    // tables are present. Set by the JpegInterchange entry and by the lossless process.
    bool interchange;
    // Stays 0 unless a JpegInterchange entry gave it; ReadStreamPage uses it when
    // kFlagOldStyleTiff is set.
    uint32_t interchangeOffset;
    // Quantisation and Huffman tables came through the directory. ReadComponentTables takes this
    // back when a table cannot be used.
    bool separateTables;
    // Half of the indirect-values condition; referenceLong is the other half, and Indirect wants
    // both.
    bool indirectTag;
    bool referenceLong;
    bool subsampled;
    uint32_t subsampling[2];
    bool rowsPerStripGiven;
    bool tileWidthGiven;
    bool tileLengthGiven;
    uint32_t photometric;
    // Bits of the first component, or 0 when no usable BitsPerSample was read, which
    // DescribeRawFrame takes as 8.
    uint32_t firstBits;
    // The directory's resolution, kept apart: a JFIF segment in the JPEG data
    // does not override it.
    bool resolutionGiven;
    uint32_t densityUnit;
    uint32_t xDensity;
    uint32_t yDensity;
    // deferredEntry[kind] holds an entry only where deferred[kind] is true. A later entry of the
    // same kind replaces the earlier one.
    bool deferred[kDeferKinds];
    Entry deferredEntry[kDeferKinds];
    // Tables given per component (counts of the three table tags).
    uint32_t tableCount[3];
};

// Settled only once the whole directory is read, since the two entries behind it arrive
// separately. Do not ask while ReadEntries is still running.
bool Indirect(const PageScan& scan) { return scan.indirectTag && scan.referenceLong; }

// Bytes per value. Unknown types count as one byte, so the result is never 0 and can be used as a
// divisor.
uint32_t TypeSize(uint16_t type) {
    switch (type) {
        case kTypeShort:
        case kTypeSignedShort:
            return 2;
        case kTypeLong:
        case kTypeSignedLong:
        case kTypeFloat:
            return 4;
        case kTypeRational:
        case kTypeSignedRational:
        case kTypeDouble:
            return 8;
        default:
            return 1;
    }
}

// Tells whether the values sit in the entry itself: two SHORTs (4 bytes) do, three (6 bytes) do
// not. The product is 64 bits wide because 0x40000000 LONGs would wrap to 0 in 32 bits and pass as
// inline.
bool Inline(const Entry& entry) { return static_cast<uint64_t>(entry.count) * TypeSize(entry.type) <= kValueFieldSize; }

uint32_t ValueOffset(const PageScan& scan, const Entry& entry) { return scan.order.Long(entry.value); }

// The first value of an entry of an integer type, read from the entry itself.
uint32_t ScalarValue(const PageScan& scan, const Entry& entry) {
    // The type decides how many bytes count. A big-endian SHORT 8 is stored as 00 08 00 00; read
    // as a LONG it would come out as 524288.
    switch (entry.type) {
        case kTypeByte:
        case kTypeSignedByte:
        case kTypeUndefined:
            return entry.value[0];
        case kTypeShort:
        case kTypeSignedShort:
            return scan.order.Short(entry.value);
        default:
            return scan.order.Long(entry.value);
    }
}

// Caps sizes before they become signed. A RowsPerStrip of 0xFFFFFFFF, which TIFF uses for one
// strip holding the whole image, turns into kWholeImage and not into -1.
int32_t ClampToInt(uint32_t value) { return static_cast<int32_t>(std::min<uint32_t>(value, kWholeImage)); }

// ---------------------------------------------------------------------------
// Header and page walk

int32_t ReadShortAt(PageScan& scan, uint32_t position, uint32_t* value) {
    uint8_t bytes[kCountSize];
    if (const int32_t result = ReadInputAt(scan.context, position, bytes, sizeof bytes); result != kResultOk) {
        return result;
    }
    *value = scan.order.Short(bytes);
    return kResultOk;
}

int32_t ReadLongAt(PageScan& scan, uint32_t position, uint32_t* value) {
    uint8_t bytes[kLinkSize];
    if (const int32_t result = ReadInputAt(scan.context, position, bytes, sizeof bytes); result != kResultOk) {
        return result;
    }
    *value = scan.order.Long(bytes);
    return kResultOk;
}

// Makes the directory at offset the current one and reads its entry count. The first directory and
// each link of the chain come through here, so a place inside the 8-byte header is refused for
// both.
int32_t EnterDirectory(PageScan& scan, uint32_t offset) {
    if (offset < kFirstDirectoryOffset) {
        return kResultBadStream;
    }
    scan.directory = offset;
    return ReadShortAt(scan, offset, &scan.entryCount);
}

int32_t ReadTiffHeader(PageScan& scan, uint32_t* firstDirectory) {
    uint8_t header[kHeaderSize];
    if (const int32_t result = ReadInputAt(scan.context, 0, header, sizeof header); result != kResultOk) {
        return result;
    }
    // The byte order has to be known before the offset in bytes 4 to 7 can be decoded. Any mark
    // other than II or MM ends the read.
    if (header[0] == 'I' && header[1] == 'I') {
        scan.order.bigEndian = false;
    } else if (header[0] == 'M' && header[1] == 'M') {
        scan.order.bigEndian = true;
    } else {
        return kResultBadStream;
    }
    *firstDirectory = scan.order.Long(header + 4);
    return kResultOk;
}

int32_t ReadLink(PageScan& scan, uint32_t* link) {
    // The link follows the last entry: a directory at 8 with 10 entries has it at 8 + 2 + 120 =
    // 130. The sum is 64 bits wide so that a directory near the 4 GB limit cannot wrap round to
    // the start of the file.
    const uint64_t position = static_cast<uint64_t>(scan.directory) + kCountSize + kEntrySize * scan.entryCount;
    if (position + kLinkSize > UINT32_MAX) {
        return kResultBadStream;
    }
    return ReadLongAt(scan, static_cast<uint32_t>(position), link);
}

// Follows the chain pageNumber - 1 times. A link of 0 (or into the header)
// ends it early. A chain that comes back to a directory it passed (found by
// comparing each link with a directory remembered at doubling distances)
// ends there too, so the walk always ends.
int32_t WalkToPage(PageScan& scan) {
    FrameFields& frame = Frame(scan.context);
    // Counted from the directory the scan already stands at, which is page 1.
    const int32_t wanted = frame.pageNumber;
    int32_t reached = 1;
    uint32_t remembered = scan.directory;
    uint32_t distance = 0;
    uint32_t span = 1;
    while (reached < wanted) {
        uint32_t link = 0;
        if (const int32_t result = ReadLink(scan, &link); result != kResultOk) {
            return result;
        }
        // Leaving here is no error: the last directory reached is used, and pageNumber is lowered
        // to match. For two directories A and B that link to each other and page 10 wanted, the
        // walk goes A, B, A, then meets B, which it remembered, and stops with 3.
        if (link < kFirstDirectoryOffset || link == remembered) {
            break;
        }
        // The remembered directory moves forward after 1, 2, 4, ... steps. Once it lies on the
        // loop and the span is at least the loop's length, the walk must meet it again, without a
        // list of visited places.
        if (++distance == span) {
            remembered = link;
            span *= 2;
            distance = 0;
        }
        if (const int32_t result = EnterDirectory(scan, link); result != kResultOk) {
            return result;
        }
        ++reached;
    }
    // The context gets the page really reached and its directory, which may come before the page
    // asked for.
    frame.pageNumber = reached;
    frame.ifdOffset = scan.directory;
    return kResultOk;
}

// ---------------------------------------------------------------------------
// Directory entries

uint16_t TemplateTag(uint16_t tag) {
    // Strips and tiles share one slot in the counts, so a directory that gives both kinds of
    // offsets must give the same number of each.
    if (tag == kTagStripOffsets) {
        return kTagTileOffsets;
    }
    return tag == kTagStripByteCounts ? static_cast<uint16_t>(kTagTileByteCounts) : tag;
}

bool TableTag(uint16_t tag) { return tag == kTagJpegQuantTables || tag == kTagJpegDcTables || tag == kTagJpegAcTables; }

int32_t TemplateIndex(uint16_t tag) {
    for (uint32_t i = 0; i < kTemplateSize; ++i) {
        if (kDirectoryTemplate[i].tag == tag) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Must run before ReadEntries: the zeroes of a fresh PageScan would count as fixed counts of 0 and
// refuse ordinary entries.
void ResetTemplateCounts(PageScan& scan) {
    for (uint32_t i = 0; i < kTemplateSize; ++i) {
        scan.counts[i] = kDirectoryTemplate[i].count;
    }
}

// An entry of the template takes its count into an open slot; a fixed
// count must match (the table tags may give fewer tables than components).
int32_t CheckCount(PageScan& scan, const Entry& entry) {
    const uint16_t tag = TemplateTag(entry.tag);
    const int32_t index = TemplateIndex(tag);
    if (index < 0) {
        // RowsPerStrip has no row in the template but must still be a single value. Other tags
        // outside the template pass with whatever count they have.
        return entry.tag == kTagRowsPerStrip && entry.count != 1 ? kResultBadStream : kResultOk;
    }
    int32_t& slot = scan.counts[index];
    if (slot == kAnyCount) {
        // Capped so that a count of 0xFFFFFFFF does not become -1, which is kAnyCount and would
        // leave the slot open.
        slot = static_cast<int32_t>(std::min<uint32_t>(entry.count, INT32_MAX));
        return kResultOk;
    }
    // The slot holds what is known so far. After SamplesPerPixel 3 it is 3 for the table tags, and
    // a table entry with count 1 still passes because SharedTable spreads the one table over the
    // components.
    if (entry.count != static_cast<uint32_t>(slot) && !TableTag(tag)) {
        return kResultBadStream;
    }
    return kResultOk;
}

// Overwrites the slot, whether open or taken. The tag must be in the template, since TemplateIndex
// would otherwise give -1 as the index.
void SetExpectedCount(PageScan& scan, uint16_t tag, uint32_t count) {
    scan.counts[TemplateIndex(tag)] = static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX));
}

// Keeps a copy of the entry for ReadDeferred. Reading its values now would move the reader away
// from the entries that follow.
void Defer(PageScan& scan, DeferredKind kind, const Entry& entry) {
    scan.deferred[kind] = true;
    scan.deferredEntry[kind] = entry;
}

int32_t ApplyCompression(PageScan& scan, uint32_t value) {
    FrameFields& frame = Frame(scan.context);
    switch (value) {
        case kCompressionOldJpeg:
        case kCompressionJpeg:
            break;
        case kCompressionWrappedJpeg:
            // The flags set here are read by ApplyPhotometric and ReadPageData, so they must be in
            // place before either runs.
            frame.flags |= kFlagTiffColourOrder;
            break;
        case kCompressionProprietary:
        case kCompressionProprietaryOld:
            frame.flags |= kFlagTiffProprietaryPage;
            break;
        default:
            return kResultBadStream;
    }
    scan.compression = value;
    return kResultOk;
}

// The layout that the photometric interpretation implies; values outside the
// known ones give no usable layout.
void ApplyPhotometric(PageScan& scan, uint32_t value) {
    constexpr uint32_t kNoLayout = 0xFFFFFFFF;
    FrameFields& frame = Frame(scan.context);
    scan.photometric = value;
    switch (value) {
        case 0:
        case 1:
        case 11:
            frame.samplingLayout = 0;
            break;
        case 2:
            // Depends on the flags gathered so far: with none set, RGB gets layout 6, and with one
            // set, for instance by a wrapped or proprietary compression, layout 1.
            frame.samplingLayout = frame.flags != 0 ? 1 : 6;
            if ((frame.flags & kFlagTiffProprietaryPage) == 0) {
                // RGB samples are not to be converted from YCbCr. ReadStreamPage clears the flag
                // again for a page with interchange set.
                frame.flags |= kFlagNoColourTransform;
            }
            break;
        case 5:
            frame.samplingLayout = 7;
            break;
        case 6:
            frame.samplingLayout = 1;
            break;
        case 8:
        case 10:
            frame.samplingLayout = 13;
            frame.flags |= kFlagLab;
            break;
        default:
            frame.samplingLayout = kNoLayout;
            break;
    }
}

void ApplySamplesPerPixel(PageScan& scan, uint32_t value) {
    constexpr uint32_t kNoModel = 0xFFFFFFFF;
    FrameFields& frame = Frame(scan.context);
    // Replaces the count that BitsPerSample may have left, so SamplesPerPixel wins when it comes
    // later.
    frame.componentCount = ClampToInt(value);
    // Entries that come after this one are held to the new count. In ascending order BitsPerSample
    // has gone by already and the three table tags are still to come.
    SetExpectedCount(scan, kTagBitsPerSample, value);
    SetExpectedCount(scan, kTagJpegQuantTables, value);
    SetExpectedCount(scan, kTagJpegDcTables, value);
    SetExpectedCount(scan, kTagJpegAcTables, value);
    switch (value) {
        case 1:
        case 5:
            frame.colourModel = 0;
            break;
        case 3:
            frame.colourModel = 2;
            break;
        case 4:
            frame.colourModel = 5;
            break;
        default:
            frame.colourModel = kNoModel;
            break;
    }
}

void ApplyResolutionUnit(PageScan& scan, uint32_t value) {
    // The unit alone is enough for the directory's resolution to replace the stream's; densities
    // that were not given then stay 0.
    scan.resolutionGiven = true;
    switch (value) {
        case 1:
            scan.densityUnit = kDensityAspectOnly;
            break;
        case 2:
            scan.densityUnit = kDensityPerInch;
            break;
        case 3:
            scan.densityUnit = kDensityPerCentimetre;
            break;
        default:
            scan.densityUnit = kDensityNone;
            break;
    }
}

bool GoodFactor(uint32_t factor) { return factor == 1 || factor == 2 || factor == 4; }

int32_t ApplySubsampling(PageScan& scan, const Entry& entry) {
    // Two SHORTs fill the value field exactly, so both factors can be read from the entry without
    // a seek.
    if (entry.type != kTypeShort || entry.count != 2) {
        return kResultBadStream;
    }
    const uint32_t h = scan.order.Short(entry.value);
    const uint32_t v = scan.order.Short(entry.value + 2);
    if (!GoodFactor(h) || !GoodFactor(v)) {
        return kResultBadStream;
    }
    // Only noted here. SettleDirectory, DescribeRawFrame and OverrideStreamSampling decide where
    // the factors apply.
    scan.subsampled = true;
    scan.subsampling[0] = h;
    scan.subsampling[1] = v;
    return kResultOk;
}

// Checks the entry for being well formed; the position itself is not kept.
int32_t CheckPositioning(const PageScan& scan, const Entry& entry) {
    const uint32_t value = ScalarValue(scan, entry);
    const bool good = entry.type == kTypeShort && entry.count == 1 && (value == 1 || value == 2);
    return good ? kResultOk : kResultBadStream;
}

int32_t CheckReferenceBlackWhite(PageScan& scan, const Entry& entry) {
    // Six rationals are the usual form; twelve LONGs are the same numbers written as numerator and
    // denominator pairs. The values are not read, but the LONG form is half of the mark of the
    // indirect-values writer.
    const bool isLong = entry.type == kTypeLong && (entry.count == 12 || entry.count == 6);
    const bool isRational = entry.type == kTypeRational && (entry.count == 6 || entry.count == 3);
    if (!isLong && !isRational) {
        return kResultBadStream;
    }
    scan.referenceLong = isLong;
    return kResultOk;
}

int32_t ApplyJpegProc(PageScan& scan, uint32_t value) {
    if (value == kJpegProcLossless) {
        // A lossless page is read through its own stream. No interchange offset comes with this,
        // so without a JpegInterchange entry ReadStreamPage starts at the first strip.
        scan.interchange = true;
        Frame(scan.context).flags |= kFlagLossless;
        return kResultOk;
    }
    return value == kJpegProcBaseline || value == 0 ? kResultOk : kResultBadStream;
}

int32_t ApplyImageEntry(PageScan& scan, const Entry& entry) {
    FrameFields& frame = Frame(scan.context);
    const uint32_t value = ScalarValue(scan, entry);
    switch (entry.tag) {
        case kTagImageWidth:
            frame.imageWidth = ClampToInt(value);
            return kResultOk;
        case kTagImageLength:
            frame.imageHeight = ClampToInt(value);
            // Both heights start out equal to the directory's image height.
            frame.fullHeight = frame.imageHeight;
            return kResultOk;
        case kTagBitsPerSample:
            // One value per component is expected, so the count stands in for the component count
            // until SamplesPerPixel is met.
            frame.componentCount = ClampToInt(entry.count);
            Defer(scan, kDeferBits, entry);
            return kResultOk;
        case kTagCompression:
            return ApplyCompression(scan, value);
        case kTagPhotometric:
            ApplyPhotometric(scan, value);
            return kResultOk;
        case kTagOrientation:
            // Values outside 1 to 8 mean the normal orientation, 1.
            frame.orientation = value >= 2 && value <= 8 ? static_cast<int32_t>(value) : 1;
            return kResultOk;
        case kTagSamplesPerPixel:
            ApplySamplesPerPixel(scan, value);
            return kResultOk;
        case kTagRowsPerStrip:
            scan.rowsPerStripGiven = true;
            // Shares stripHeight with TileLength below; where a directory has both, the later
            // entry decides.
            frame.stripHeight = ClampToInt(value);
            return kResultOk;
        case kTagTileWidth:
            scan.tileWidthGiven = true;
            frame.stripWidth = ClampToInt(value);
            return kResultOk;
        case kTagTileLength:
            scan.tileLengthGiven = true;
            frame.stripHeight = ClampToInt(value);
            return kResultOk;
        case kTagResolutionUnit:
            ApplyResolutionUnit(scan, value);
            return kResultOk;
        default:
            return kResultOk;
    }
}

// Sorts an entry by what it needs: kept for later, noted in the scan, or checked at once. What is
// left goes on to ApplyImageEntry, which lets unknown tags pass. Nothing on this path may read
// input, because ReadEntries relies on the reader's position.
int32_t ApplyEntry(PageScan& scan, const Entry& entry) {
    FrameFields& frame = Frame(scan.context);
    switch (entry.tag) {
        case kTagXResolution:
            Defer(scan, kDeferXResolution, entry);
            return kResultOk;
        case kTagYResolution:
            Defer(scan, kDeferYResolution, entry);
            return kResultOk;
        case kTagStripOffsets:
        case kTagTileOffsets:
            Defer(scan, kDeferOffsets, entry);
            return kResultOk;
        case kTagStripByteCounts:
        case kTagTileByteCounts:
            Defer(scan, kDeferByteCounts, entry);
            return kResultOk;
        case kTagSubDirectories:
            frame.flags |= kFlagTiffSubDirectories;
            return kResultOk;
        case kTagJpegTables:
            if (entry.type != kTypeUndefined && entry.type != kTypeByte) {
                return kResultBadStream;
            }
            Defer(scan, kDeferJpegTables, entry);
            return kResultOk;
        case kTagJpegProc:
            return ApplyJpegProc(scan, ScalarValue(scan, entry));
        case kTagJpegInterchange:
            // This flag also tells ReadStreamPage and SettleStreamStrips that the interchange
            // offset and the strips have to be fitted together.
            frame.flags |= kFlagOldStyleTiff;
            scan.interchange = true;
            scan.interchangeOffset = ScalarValue(scan, entry);
            return kResultOk;
        case kTagJpegRestartInterval:
            Markers(scan.context).restartInterval = ScalarValue(scan, entry);
            return kResultOk;
        case kTagJpegQuantTables:
            // Assumed usable for now; ReadComponentTables clears it if a table is cut off or too
            // large.
            scan.separateTables = true;
            Defer(scan, kDeferQuantTables, entry);
            return kResultOk;
        case kTagJpegDcTables:
            scan.separateTables = true;
            Defer(scan, kDeferDcTables, entry);
            return kResultOk;
        case kTagJpegAcTables:
            scan.separateTables = true;
            Defer(scan, kDeferAcTables, entry);
            return kResultOk;
        case kTagIndirectValues:
            scan.indirectTag = true;
            return kResultOk;
        case kTagYCbCrSubSampling:
            return ApplySubsampling(scan, entry);
        case kTagYCbCrPositioning:
            return CheckPositioning(scan, entry);
        case kTagReferenceBlackWhite:
            return CheckReferenceBlackWhite(scan, entry);
        default:
            return ApplyImageEntry(scan, entry);
    }
}

int32_t ReadEntry(PageScan& scan, Entry* entry) {
    uint8_t bytes[kEntrySize];
    if (const int32_t result = ReadInput(scan.context, bytes, sizeof bytes); result != kResultOk) {
        return result;
    }
    entry->tag = scan.order.Short(bytes);
    entry->type = scan.order.Short(bytes + 2);
    entry->count = scan.order.Long(bytes + 4);
    std::memcpy(entry->value, bytes + 8, kValueFieldSize);
    return kResultOk;
}

int32_t ReadEntries(PageScan& scan) {
    // One seek, then the entries are read in sequence from wherever the reader stands.
    if (const int32_t result = SeekInput(scan.context, scan.directory + kCountSize, 0); result != kResultOk) {
        return result;
    }
    for (uint32_t i = 0; i < scan.entryCount; ++i) {
        Entry entry{};
        if (const int32_t result = ReadEntry(scan, &entry); result != kResultOk) {
            return result;
        }
        // The check comes before the entry takes effect, so SamplesPerPixel changes the expected
        // counts for the entries after it and not for itself.
        if (const int32_t result = CheckCount(scan, entry); result != kResultOk) {
            return result;
        }
        if (const int32_t result = ApplyEntry(scan, entry); result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

// What the entries mean together, whatever their order.
int32_t SettleDirectory(PageScan& scan) {
    FrameFields& frame = Frame(scan.context);
    // Rows of this writer run bottom-up, which is orientation 4. Since ReadTiffPage starts with 1,
    // a missing Orientation entry is covered too.
    if (Indirect(scan) && frame.orientation == 1) {
        frame.orientation = 4;
    }
    // Without a tile width the page is in strips, which are as wide as the image.
    if (!scan.tileWidthGiven) {
        frame.stripWidth = frame.imageWidth;
    }
    // Tiles that cut the image both ways are whole numbers of block rows high.
    const bool tiledBothWays = scan.tileWidthGiven && scan.tileLengthGiven && frame.stripWidth < frame.imageWidth &&
                               frame.stripHeight < frame.imageHeight;
    // A 256 by 100 tile in a 1000 by 1000 image is refused, as 100 is not a multiple of 8. Strips,
    // and tiles as wide as the image, may have such a height.
    if (tiledBothWays && frame.stripHeight % kTileLengthUnit != 0) {
        return kResultBadStream;
    }
    if (scan.subsampled) {
        frame.hSampling[0] = scan.subsampling[0];
        frame.vSampling[0] = scan.subsampling[1];
        // Only the first component takes the given factors: 2 by 1 means luma at 2 by 1 and the
        // others at 1 by 1.
        for (uint32_t c = 1; c < kMaxComponents; ++c) {
            frame.hSampling[c] = 1;
            frame.vSampling[c] = 1;
        }
    }
    return kResultOk;
}

// ---------------------------------------------------------------------------
// Deferred values

// Whether `count` elements of `size` bytes at `offset` lie inside the data:
// the last byte is asked for. Lists are allocated only for what the file holds.
int32_t CheckExtent(CodecContext* context, uint32_t offset, uint32_t count, uint32_t size) {
    const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) * size;
    // An empty list has no last byte, and with offset 0 the end - 1 below would wrap.
    if (count == 0) {
        return kResultOk;
    }
    if (end > UINT32_MAX) {
        return kResultBadStream;
    }
    uint8_t last = 0;
    // Ten LONGs at offset 1000 end at 1040, so byte 1039 is read. If that works, the list is
    // inside the file.
    return ReadInputAt(context, static_cast<uint32_t>(end - 1), &last, 1);
}

// The types ReadList can handle. Its callers must have checked this, because it treats what is not
// 2 bytes wide as 4.
bool ListType(uint16_t type) { return type == kTypeShort || type == kTypeLong; }

// A single value stored at the place the entry names rather than in the entry.
bool IndirectSingle(const PageScan& scan, const Entry& entry) { return Indirect(scan) && entry.count == 1; }

int32_t CheckListExtent(const PageScan& scan, const Entry& entry) {
    if (!ListType(entry.type)) {
        return kResultBadStream;
    }
    if (Inline(entry) && !IndirectSingle(scan, entry)) {
        return kResultOk;
    }
    // Also reached by a single value that would fit in the entry, since the indirect-values writer
    // puts an offset there.
    return CheckExtent(scan.context, ValueOffset(scan, entry), entry.count, TypeSize(entry.type));
}

// Sets up the two strip lists, both as long as the longer entry, so that one index below
// stripCount is valid in both: 10 offsets with 8 byte counts give two lists of 10. Extents are
// checked first, so a small file that claims 0x10000000 strips fails on a one-byte read instead of
// reserving 1 GB per list.
int32_t AllocateStripLists(PageScan& scan) {
    uint32_t count = 0;
    for (const DeferredKind kind : {kDeferOffsets, kDeferByteCounts}) {
        if (!scan.deferred[kind]) {
            continue;
        }
        const Entry& entry = scan.deferredEntry[kind];
        if (const int32_t result = CheckListExtent(scan, entry); result != kResultOk) {
            return result;
        }
        count = std::max(count, entry.count);
    }
    // Byte counts are of no use without offsets. The page then counts as having no strips.
    if (!scan.deferred[kDeferOffsets] || count == 0) {
        return kResultOk;
    }
    // A SHORT doubles in size in the list: 0x40000000 of them take 2 GB in the file but 4 GB here,
    // more than the 32-bit size can say.
    if (static_cast<uint64_t>(count) * sizeof(uint32_t) > UINT32_MAX) {
        return kResultBadStream;
    }
    TiffState& tiff = Tiff(scan.context);
    const auto bytes = static_cast<uint32_t>(count * sizeof(uint32_t));
    tiff.stripOffsets = static_cast<uint32_t*>(KernelAllocClear(bytes, 1));
    tiff.stripByteCounts = static_cast<uint32_t*>(KernelAllocClear(bytes, 1));
    // Either both lists exist or neither does: one that was allocated is released again with the
    // other.
    if (tiff.stripOffsets == nullptr || tiff.stripByteCounts == nullptr) {
        ReleaseStripLists(scan.context);
        return kResultNoMemory;
    }
    // Set last, as HasStrips goes by it and its callers then use both lists without a null check.
    tiff.stripCount = count;
    tiff.currentStrip = 0;
    return kResultOk;
}

// Reads values first to first + count - 1 of a SHORT or LONG entry as 32-bit values.
int32_t ReadList(PageScan& scan, const Entry& entry, uint32_t first, uint32_t* values, uint32_t count) {
    const uint32_t size = TypeSize(entry.type);
    auto valueAt = [&](const uint8_t* bytes, uint32_t i) {
        return size == 2 ? scan.order.Short(bytes + 2 * i) : scan.order.Long(bytes + 4 * i);
    };
    if (Inline(entry) && !IndirectSingle(scan, entry)) {
        // Two SHORTs or one LONG fit in the entry; places beyond them read as 0 and not as bytes
        // past the field.
        const uint32_t held = kValueFieldSize / size;
        for (uint32_t i = 0; i < count; ++i) {
            values[i] = first + i < held ? valueAt(entry.value, first + i) : 0;
        }
        return kResultOk;
    }
    const uint64_t start = static_cast<uint64_t>(ValueOffset(scan, entry)) + static_cast<uint64_t>(first) * size;
    // Checked once for the whole range, so position cannot wrap in the loop below.
    if (start + static_cast<uint64_t>(count) * size > UINT32_MAX) {
        return kResultBadStream;
    }
    uint8_t chunk[kListChunk * 4];
    auto position = static_cast<uint32_t>(start);
    for (uint32_t done = 0; done < count;) {
        // With 600 values the rounds take 256, 256 and 88.
        const uint32_t n = std::min(count - done, kListChunk);
        if (const int32_t result = ReadInputAt(scan.context, position, chunk, n * size); result != kResultOk) {
            return result;
        }
        for (uint32_t i = 0; i < n; ++i) {
            values[done + i] = valueAt(chunk, i);
        }
        done += n;
        position += n * size;
    }
    return kResultOk;
}

int32_t ReadStripList(PageScan& scan, DeferredKind kind) {
    TiffState& tiff = Tiff(scan.context);
    // AllocateStripLists made no lists, which happens when the directory has no offsets.
    if (tiff.stripOffsets == nullptr) {
        return kResultOk;
    }
    const Entry& entry = scan.deferredEntry[kind];
    uint32_t* list = kind == kDeferOffsets ? tiff.stripOffsets : tiff.stripByteCounts;
    // Copies what the entry holds, even if the other list is longer, so the read stays within the
    // entry and the list.
    return ReadList(scan, entry, 0, list, std::min(entry.count, tiff.stripCount));
}

int32_t ReadBits(PageScan& scan) {
    const Entry& entry = scan.deferredEntry[kDeferBits];
    // An odd type is passed over instead of failing the page. firstBits then stays 0.
    if (!ListType(entry.type)) {
        return kResultOk;
    }
    uint32_t bits[kMaxComponents] = {};
    // Room for four components; further ones are not looked at.
    const uint32_t count = std::min(entry.count, kMaxComponents);
    if (const int32_t result = ReadList(scan, entry, 0, bits, count); result != kResultOk) {
        return result;
    }
    FrameFields& frame = Frame(scan.context);
    for (uint32_t c = 0; c < count; ++c) {
        frame.componentBits[c] = bits[c];
    }
    scan.firstBits = bits[0];
    return kResultOk;
}

// Numerator over denominator, truncated; under the indirect-values writer
// the numerator alone. A zero denominator gives no resolution.
int32_t ReadResolution(PageScan& scan, DeferredKind kind, uint32_t* density) {
    const Entry& entry = scan.deferredEntry[kind];
    // Other types hold the number in the entry itself, with no fraction to work out.
    if (entry.type != kTypeRational) {
        *density = ScalarValue(scan, entry);
        return kResultOk;
    }
    uint8_t bytes[8];
    // The 8 bytes of a rational do not fit in the entry, so its field is an offset.
    if (const int32_t result = ReadInputAt(scan.context, ValueOffset(scan, entry), bytes, sizeof bytes);
        result != kResultOk) {
        return result;
    }
    const uint32_t numerator = scan.order.Long(bytes);
    const uint32_t denominator = scan.order.Long(bytes + 4);
    if (Indirect(scan)) {
        *density = numerator;
    } else {
        *density = denominator == 0 ? 0 : numerator / denominator;
    }
    return kResultOk;
}

int32_t ReadJpegTablesBlock(PageScan& scan) {
    const Entry& entry = scan.deferredEntry[kDeferJpegTables];
    // Four bytes cannot hold more than the start and end of a block.
    if (Inline(entry)) {
        return kResultOk;
    }
    uint32_t found = 0;
    if (const int32_t result = ReadTableSegments(scan.context, ValueOffset(scan, entry), entry.count, &found);
        result != kResultOk) {
        return result;
    }
    // Both kinds of table are needed to decode raw strips; a block with only one of them does not
    // change the page's way in.
    if ((found & kTablesFoundQuant) != 0 && (found & kTablesFoundHuffman) != 0) {
        scan.separateTables = true;
    }
    return kResultOk;
}

// Components past the fourth cannot be decoded; their tables must still be
// among four places at most.
int32_t CheckFurtherTablePlaces(PageScan& scan, const Entry& entry, const uint32_t* places, uint32_t placed) {
    // The places seen so far, without repeats. Six components at places A, A, B, B, A, B use two
    // of the four slots; a fifth different place fails the page.
    uint32_t distinct[kMaxComponents];
    uint32_t distinctCount = 0;
    auto note = [&](uint32_t place) {
        if (std::find(distinct, distinct + distinctCount, place) != distinct + distinctCount) {
            return true;
        }
        if (distinctCount == kMaxComponents) {
            return false;
        }
        distinct[distinctCount++] = place;
        return true;
    };
    for (uint32_t i = 0; i < placed; ++i) {
        // Cannot fail: at most four places are passed in, and there is room for four.
        note(places[i]);
    }
    for (uint32_t first = placed; first < entry.count; first += kListChunk) {
        uint32_t values[kListChunk];
        const uint32_t n = std::min(entry.count - first, kListChunk);
        if (const int32_t result = ReadList(scan, entry, first, values, n); result != kResultOk) {
            return result;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (!note(values[i])) {
                return kResultBadStream;
            }
        }
    }
    return kResultOk;
}

// The file has one byte per step, while the decoder's area has 32-bit entries, so the values are
// widened one by one in the order they are stored.
int32_t ReadQuantTable(PageScan& scan, uint32_t place, int32_t* area) {
    uint8_t values[kQuantEntries];
    if (const int32_t result = ReadInputAt(scan.context, place, values, sizeof values); result != kResultOk) {
        return result;
    }
    for (uint32_t i = 0; i < kQuantEntries; ++i) {
        area[i] = values[i];
    }
    return kResultOk;
}

// Sixteen code counts and the symbols. A table with more symbols than its
// area holds is left out (*fits false).
int32_t ReadHuffmanTable(PageScan& scan, uint32_t place, uint8_t* area, uint32_t symbolLimit, bool* fits) {
    uint8_t counts[kHuffmanCounts];
    if (const int32_t result = ReadInputAt(scan.context, place, counts, sizeof counts); result != kResultOk) {
        return result;
    }
    // Sixteen counts of up to 255 add up to at most 4080, well beyond either area, hence the check
    // against the limit before anything is copied.
    uint32_t symbols = 0;
    for (const uint8_t count : counts) {
        symbols += count;
    }
    *fits = symbols <= symbolLimit;
    if (!*fits) {
        return kResultOk;
    }
    // Clears what an earlier table left behind, so that symbols past the end of a shorter one read
    // as 0. The area must hold 16 + symbolLimit bytes: 33 for DC and 272 for AC.
    std::memset(area, 0, kHuffmanCounts + symbolLimit);
    std::memcpy(area, counts, sizeof counts);
    return ReadInputAt(scan.context, place + kHuffmanCounts, area + kHuffmanCounts, symbols);
}

// Loads one kind of table (quantisation, DC or AC) for up to four components. The entry lists the
// file offset of each table, and table c goes into the context's area c, where DescribeRawFrame
// points the decoder.
int32_t ReadComponentTables(PageScan& scan, DeferredKind kind) {
    const Entry& entry = scan.deferredEntry[kind];
    if (!ListType(entry.type)) {
        return kResultBadStream;
    }
    uint32_t places[kMaxComponents] = {};
    const uint32_t count = std::min(entry.count, kMaxComponents);
    if (const int32_t result = ReadList(scan, entry, 0, places, count); result != kResultOk) {
        return result;
    }
    // The places past the fourth are checked but not loaded.
    if (entry.count > kMaxComponents) {
        if (const int32_t result = CheckFurtherTablePlaces(scan, entry, places, count); result != kResultOk) {
            return result;
        }
    }
    CodecContext* context = scan.context;
    for (uint32_t c = 0; c < count; ++c) {
        bool fits = true;
        int32_t result = kResultOk;
        if (kind == kDeferQuantTables) {
            result = ReadQuantTable(scan, places[c], context->quantArea[c]);
        } else if (kind == kDeferDcTables) {
            result = ReadHuffmanTable(scan, places[c], context->dcSpecArea[c], kDcSymbolLimit, &fits);
        } else {
            result = ReadHuffmanTable(scan, places[c], context->acSpecArea[c], kAcSymbolLimit, &fits);
        }
        // Tables past the end of the data are of no use: only raw strips
        // need them, and a page with a stream of its own reads on without.
        if (result == kResultShortInput) {
            fits = false;
        } else if (result != kResultOk) {
            return result;
        }
        if (!fits) {
            // The page is no longer a candidate for raw strips; ReadPageData sends it to the
            // stream reader. The loop goes on with the other tables.
            scan.separateTables = false;
        }
    }
    // Fewer tables than components is allowed, so SharedTable needs this number.
    scan.tableCount[kind - kDeferQuantTables] = count;
    return kResultOk;
}

int32_t ReadDeferredEntry(PageScan& scan, DeferredKind kind) {
    switch (kind) {
        case kDeferBits:
            return ReadBits(scan);
        case kDeferXResolution:
            scan.resolutionGiven = true;
            return ReadResolution(scan, kind, &scan.xDensity);
        case kDeferYResolution:
            scan.resolutionGiven = true;
            return ReadResolution(scan, kind, &scan.yDensity);
        case kDeferOffsets:
        case kDeferByteCounts:
            return ReadStripList(scan, kind);
        case kDeferJpegTables:
            return ReadJpegTablesBlock(scan);
        default:
            // Just the three table kinds are left here.
            return ReadComponentTables(scan, kind);
    }
}

// The values are read in the order of their places in the file, so that the
// reads run forwards.
int32_t ReadDeferred(PageScan& scan) {
    // Comes first because ReadStripList fills these lists.
    if (const int32_t result = AllocateStripLists(scan); result != kResultOk) {
        return result;
    }
    DeferredKind order[kDeferKinds];
    uint32_t count = 0;
    for (uint32_t kind = 0; kind < kDeferKinds; ++kind) {
        if (scan.deferred[kind]) {
            order[count++] = static_cast<DeferredKind>(kind);
        }
    }
    auto place = [&scan](DeferredKind kind) {
        const Entry& entry = scan.deferredEntry[kind];
        // Values inside the entry need no seek, so they sort to the front with place 0.
        return Inline(entry) ? 0u : ValueOffset(scan, entry);
    };
    // Few entries: an insertion sort, stable for entries of one place.
    for (uint32_t i = 1; i < count; ++i) {
        const DeferredKind kind = order[i];
        uint32_t j = i;
        for (; j > 0 && place(order[j - 1]) > place(kind); --j) {
            order[j] = order[j - 1];
        }
        order[j] = kind;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (const int32_t result = ReadDeferredEntry(scan, order[i]); result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

// ---------------------------------------------------------------------------
// The page's data

bool HasStrips(CodecContext* context) { return Tiff(context).stripCount > 0; }

// For pages that cannot be found without a strip offset: having none is an error here, not a
// reason to look elsewhere.
int32_t MoveToFirstStrip(PageScan& scan) {
    if (!HasStrips(scan.context)) {
        return kResultBadStream;
    }
    return SeekInput(scan.context, Tiff(scan.context).stripOffsets[0], 0);
}

// Offset just past the first strip, capped where the sum exceeds 32 bits. The strip lists must
// exist.
uint32_t FirstStripEnd(CodecContext* context) {
    const TiffState& tiff = Tiff(context);
    const uint64_t end = static_cast<uint64_t>(tiff.stripOffsets[0]) + tiff.stripByteCounts[0];
    return static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
}

// Components past the last table reuse it: with 2 tables, components 0, 1 and 2 take tables 0, 1
// and 1. With no count known, component c takes area c.
uint32_t SharedTable(uint32_t component, uint32_t given) {
    return given == 0 ? component : std::min(component, given - 1);
}

// Raw strips carry no frame or scan header: the directory describes both.
int32_t DescribeRawFrame(PageScan& scan) {
    CodecContext* context = scan.context;
    FrameFields& frame = Frame(context);
    MarkerState& marker = Markers(context);
    // Without a bit depth, 8 is taken. Only 8 and 12 are accepted, so 16 ends the read.
    const uint32_t precision = scan.firstBits == 0 ? 8 : scan.firstBits;
    if (precision != 8 && precision != 12) {
        return kResultBadStream;
    }
    frame.samplePrecision = precision;
    frame.componentCount = std::max(frame.componentCount, 1);
    // The frame may name more components than can be decoded; the scan is limited to four.
    const auto count = static_cast<uint32_t>(std::min<int32_t>(frame.componentCount, kMaxComponents));
    // Without a sampling entry, YCbCr data is subsampled two by two.
    const bool ycc = scan.photometric == 6 && count >= 3;
    for (uint32_t c = 0; c < kMaxComponents; ++c) {
        const uint32_t factor = c >= count ? 0 : 1;
        // The first component keeps the factors SettleDirectory took from the directory; the rest
        // are set here. Three YCbCr components without a sampling entry end up as 2 by 2, 1 by 1,
        // 1 by 1, and 0 by 0 for the unused fourth.
        if (c > 0 || !scan.subsampled) {
            frame.hSampling[c] = c == 0 && ycc ? 2 : factor;
            frame.vSampling[c] = c == 0 && ycc ? 2 : factor;
        }
    }
    // A single component has nothing to be subsampled against, so a sampling entry is overruled.
    if (count == 1) {
        frame.hSampling[0] = 1;
        frame.vSampling[0] = 1;
    }
    // Stands in for a scan header: one scan with the components in their natural order.
    marker.scanComponentCount = count;
    for (uint32_t c = 0; c < count; ++c) {
        marker.scanComponents[c] = c;
        // The marker state points into the context's own areas, so the tables must stay there for
        // as long as the page is decoded.
        marker.quantTable[c] = context->quantArea[SharedTable(c, scan.tableCount[0])];
        marker.dcTable[c] = context->dcSpecArea[SharedTable(c, scan.tableCount[1])];
        marker.acTable[c] = context->acSpecArea[SharedTable(c, scan.tableCount[2])];
    }
    // Marks both kinds as present, as if the tables had come from segments in a stream.
    marker.tablesSeen |= kTablesFoundQuant | kTablesFoundHuffman;
    return kResultOk;
}

int32_t ReadRawStripPage(PageScan& scan) {
    if (Indirect(scan)) {
        // This writer's data follows its tables: the reader stays where they ended.
        if (Tiff(scan.context).stripCount == 1) {
            // The one strip is simply what follows, so its offset is not needed.
            ReleaseStripLists(scan.context);
        }
    } else if (const int32_t result = MoveToFirstStrip(scan); result != kResultOk) {
        return result;
    }
    return DescribeRawFrame(scan);
}

int32_t ReadProprietaryPage(PageScan& scan) {
    if (const int32_t result = MoveToFirstStrip(scan); result != kResultOk) {
        return result;
    }
    FrameFields& frame = Frame(scan.context);
    const int32_t page = frame.pageNumber;
    // Must be set before ReadPageHeader is called, which gets nothing but the context.
    scan.context->state.proprietary.pageStripEnd = FirstStripEnd(scan.context);
    const int32_t result = ReadPageHeader(scan.context);
    // Put back on failure as well, so pageNumber keeps the page that WalkToPage reached.
    frame.pageNumber = page;
    return result;
}

// The frame size of an old-style stream is the image's; several strips then
// divide it as the directory says. The strips either begin at or after the
// point the headers lead to, or lie inside one stream that is read whole.
int32_t SettleStreamStrips(PageScan& scan, int32_t stripWidth, int32_t stripHeight) {
    CodecContext* context = scan.context;
    FrameFields& frame = Frame(context);
    // A single strip is the whole stream, and the reader already stands in it.
    if (Tiff(context).stripCount == 1) {
        ReleaseStripLists(context);
        return kResultOk;
    }
    if ((frame.flags & kFlagOldStyleTiff) == 0 || !HasStrips(context)) {
        return kResultOk;
    }
    const bool divided = scan.rowsPerStripGiven || scan.tileWidthGiven;
    const uint32_t at = CurrentOffset(context);
    // Take a first strip from 1000 to 1500. Headers that end at 1600 have gone past it, so the
    // strips are dropped and the stream is read on whole. Headers that end at 600 lead to a seek
    // to 1000, and with 1200 the reader is inside the strip and stays.
    if (!divided || at >= FirstStripEnd(context)) {
        ReleaseStripLists(context);
        return kResultOk;
    }
    // These are the directory's values, saved by ReadPageStream before the headers were read.
    frame.stripWidth = stripWidth;
    frame.stripHeight = stripHeight;
    const uint32_t first = Tiff(context).stripOffsets[0];
    return at < first ? SeekInput(context, first, 0) : kResultOk;
}

// Replaces the layout that ApplyPhotometric chose, going by the component count alone. Other
// counts keep the layout they have.
void LayoutFromComponents(FrameFields& frame) {
    switch (frame.componentCount) {
        case 1:
            frame.samplingLayout = 0;
            break;
        case 3:
            frame.samplingLayout = 1;
            break;
        case 4:
            frame.samplingLayout = 7;
            break;
        default:
            break;
    }
}

// An old-style page's sampling entry overrides what its stream says.
void OverrideStreamSampling(PageScan& scan) {
    FrameFields& frame = Frame(scan.context);
    if (scan.compression != kCompressionOldJpeg || !scan.subsampled || frame.componentCount < 3) {
        return;
    }
    frame.hSampling[0] = scan.subsampling[0];
    frame.vSampling[0] = scan.subsampling[1];
    // Stops at the smaller of the component count and four, the number of components for which
    // factors are set here.
    for (int32_t c = 1; c < frame.componentCount && c < static_cast<int32_t>(kMaxComponents); ++c) {
        frame.hSampling[c] = 1;
        frame.vSampling[c] = 1;
    }
}

// Reads the JPEG stream's headers from where the reader stands, then puts
// back what only the directory knows.
int32_t ReadPageStream(PageScan& scan) {
    CodecContext* context = scan.context;
    FrameFields& frame = Frame(context);
    // The header reader works on the same frame, so what the directory said about page and strips
    // is saved across the call.
    const int32_t page = frame.pageNumber;
    const int32_t stripWidth = frame.stripWidth;
    const int32_t stripHeight = frame.stripHeight;
    if (const int32_t result = ReadJpegHeaders(context); result != kResultOk) {
        return result;
    }
    frame.pageNumber = page;
    LayoutFromComponents(frame);
    // After the headers, so that the stream's own sampling does not overwrite the directory's.
    OverrideStreamSampling(scan);
    return SettleStreamStrips(scan, stripWidth, stripHeight);
}

// The stream stands at the first strip; its start of image may lie a little before.
int32_t ReadSearchedStreamPage(PageScan& scan) {
    CodecContext* context = scan.context;
    // Without this flag SettleStreamStrips would leave several strips as they are and not fit them
    // to the stream.
    Frame(context).flags |= kFlagOldStyleTiff;
    if (const int32_t result = MoveToFirstStrip(scan); result != kResultOk) {
        return result;
    }
    const int32_t window = Markers(context).searchWindow;
    // The bound is at least one byte back: a searchWindow of 64 gives -64, one of 0 gives -1.
    if (const int32_t result = FindStartOfImage(context, -1, -std::max(window, 1), false); result != kResultOk) {
        return result;
    }
    return ReadPageStream(scan);
}

// Finds where the page's JPEG stream begins. With both an interchange offset and strips, the lower
// place is taken, as the headers come before the data: offset 200 and first strip 800 start at
// 200. With neither, the page cannot be read.
int32_t ReadStreamPage(PageScan& scan) {
    CodecContext* context = scan.context;
    FrameFields& frame = Frame(context);
    const bool offsetGiven = (frame.flags & kFlagOldStyleTiff) != 0;
    uint32_t start = 0;
    if (HasStrips(context)) {
        const uint32_t first = Tiff(context).stripOffsets[0];
        start = offsetGiven ? std::min(first, scan.interchangeOffset) : first;
    } else if (offsetGiven) {
        start = scan.interchangeOffset;
    } else {
        return kResultBadStream;
    }
    if (scan.interchange) {
        // Undoes what ApplyPhotometric set for RGB, for pages with a JpegInterchange entry or the
        // lossless process.
        frame.flags &= ~static_cast<uint32_t>(kFlagNoColourTransform);
    }
    if (const int32_t result = SeekInput(context, start, 0); result != kResultOk) {
        return result;
    }
    return ReadPageStream(scan);
}

// The order of the tests matters: wrapped and proprietary pages are taken out first, whatever
// tables they have. Raw strips need the old compression, usable tables and no stream of the page's
// own; the rest is read as a stream.
int32_t ReadPageData(PageScan& scan) {
    const uint32_t flags = Frame(scan.context).flags;
    if (scan.compression == kCompressionWrappedJpeg) {
        return ReadSearchedStreamPage(scan);
    }
    if ((flags & kFlagTiffProprietaryPage) != 0) {
        return ReadProprietaryPage(scan);
    }
    if (scan.compression == kCompressionOldJpeg && scan.separateTables && !scan.interchange) {
        return ReadRawStripPage(scan);
    }
    return ReadStreamPage(scan);
}

}  // namespace

int32_t ReadTiffPage(CodecContext* context) {
    // Drops the lists of a page read before. If this read fails after making new ones, they stay
    // with the context until ReleaseStripLists is called again.
    ReleaseStripLists(context);
    FrameFields& frame = Frame(context);
    // The default for a directory without an Orientation entry, which would otherwise keep the
    // previous page's value.
    frame.orientation = 1;
    Window(context).segmentRemaining = kUnboundedSegment;
    PageScan scan{};
    scan.context = context;
    // Holds when the directory has no Compression entry, so such a page is read as a JPEG stream.
    scan.compression = kCompressionJpeg;
    scan.densityUnit = kDensityNone;
    uint32_t firstDirectory = 0;
    if (const int32_t result = ReadTiffHeader(scan, &firstDirectory); result != kResultOk) {
        return result;
    }
    // Page 0 (or below) reads the first page.
    frame.pageNumber = std::max(frame.pageNumber, 1);
    // A directory offset already in the frame takes the place of the header's link, and pages are
    // then counted from there.
    const uint32_t start = frame.ifdOffset != 0 ? frame.ifdOffset : firstDirectory;
    if (const int32_t result = EnterDirectory(scan, start); result != kResultOk) {
        return result;
    }
    if (const int32_t result = WalkToPage(scan); result != kResultOk) {
        return result;
    }
    ResetTemplateCounts(scan);
    if (const int32_t result = ReadEntries(scan); result != kResultOk) {
        return result;
    }
    if (const int32_t result = SettleDirectory(scan); result != kResultOk) {
        return result;
    }
    if (const int32_t result = ReadDeferred(scan); result != kResultOk) {
        return result;
    }
    // Not earlier: ApplyPhotometric tests whether flags is still 0, and this bit would turn the
    // RGB layout from 6 into 1.
    frame.flags |= kFlagTiffStrips;
    if (const int32_t result = ReadPageData(scan); result != kResultOk) {
        return result;
    }
    // Written after the page's data has been read, so that the directory's values are the ones
    // that remain.
    if (scan.resolutionGiven) {
        frame.densityUnit = scan.densityUnit;
        frame.xDensity = scan.xDensity;
        frame.yDensity = scan.yDensity;
    }
    return kResultOk;
}

void ReleaseStripLists(CodecContext* context) {
    TiffState& tiff = Tiff(context);
    FreeBlock(tiff.stripOffsets);
    FreeBlock(tiff.stripByteCounts);
    // With the count at 0, HasStrips is false and the page is treated as one continuous run of
    // data.
    tiff.stripCount = 0;
    tiff.currentStrip = 0;
}

}  // namespace vorn
