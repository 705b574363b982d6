/*
 * Lays out and writes the directory of one TIFF page ahead of its image data, then fills in the
 * strip places and lengths once the encoder knows them. WriteTiffJpegHeader runs a PageBuilder:
 * Build counts the entries, fixes where the value area starts, adds entries and values and sorts
 * the entries, and Write sends the result to the output. The file positions still to be patched go
 * into the context's TiffPageLayout, which outlives the builder. PatchStripArrays reads them after
 * encoding, so it needs a header written earlier for the same page and strip count.
 */
#include "metadata/tiff_page_writer.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "frame/context.h"
#include "metadata/iptc.h"
#include "metadata/tiff_directory.h"
#include "streams/byte_reader.h"
#include "streams/byte_writer.h"

namespace vorn {

namespace {

namespace tag {
constexpr uint16_t kNewSubfileType = 254;
constexpr uint16_t kImageWidth = 256;
constexpr uint16_t kImageLength = 257;
constexpr uint16_t kBitsPerSample = 258;
constexpr uint16_t kCompression = 259;
constexpr uint16_t kPhotometric = 262;
constexpr uint16_t kDocumentName = 269;
constexpr uint16_t kImageDescription = 270;
constexpr uint16_t kMake = 271;
constexpr uint16_t kModel = 272;
constexpr uint16_t kStripOffsets = 273;
constexpr uint16_t kOrientation = 274;
constexpr uint16_t kSamplesPerPixel = 277;
constexpr uint16_t kRowsPerStrip = 278;
constexpr uint16_t kStripByteCounts = 279;
constexpr uint16_t kXResolution = 282;
constexpr uint16_t kYResolution = 283;
constexpr uint16_t kPlanarConfiguration = 284;
constexpr uint16_t kPageName = 285;
constexpr uint16_t kResolutionUnit = 296;
constexpr uint16_t kPageNumber = 297;
constexpr uint16_t kSoftware = 305;
constexpr uint16_t kDateTime = 306;
constexpr uint16_t kArtist = 315;
constexpr uint16_t kHostComputer = 316;
constexpr uint16_t kTileWidth = 322;
constexpr uint16_t kTileLength = 323;
constexpr uint16_t kTileOffsets = 324;
constexpr uint16_t kTileByteCounts = 325;
constexpr uint16_t kJpegTables = 347;
constexpr uint16_t kJpegProc = 512;
constexpr uint16_t kJpegInterchange = 513;
constexpr uint16_t kJpegInterchangeLength = 514;
constexpr uint16_t kJpegRestartInterval = 515;
constexpr uint16_t kJpegLosslessPredictors = 517;
constexpr uint16_t kJpegPointTransforms = 518;
constexpr uint16_t kJpegQTables = 519;
constexpr uint16_t kJpegDcTables = 520;
constexpr uint16_t kJpegAcTables = 521;
constexpr uint16_t kYCbCrSubSampling = 530;
constexpr uint16_t kYCbCrPositioning = 531;
constexpr uint16_t kReferenceBlackWhite = 532;
constexpr uint16_t kCopyright = 33432;
constexpr uint16_t kIptc = 33723;
}  // namespace tag

constexpr uint16_t kCompressionOldJpeg = 6;
constexpr uint16_t kCompressionJpeg = 7;
constexpr uint16_t kCompressionProprietary = 34709;
constexpr uint16_t kPhotometricBlackIsZero = 1;
constexpr uint16_t kPhotometricRgb = 2;
constexpr uint16_t kPhotometricSeparated = 5;
constexpr uint16_t kPhotometricYCbCr = 6;
// Bit 1 of NewSubfileType, which marks a single page of a multi-page document.
constexpr uint32_t kPageOfMultiPageFile = 2;
constexpr uint16_t kBaselineProcess = 1;
constexpr uint16_t kCoSited = 2;
constexpr uint32_t kResolutionUnitNone = 1;

constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kEntryBytes = 12;
constexpr uint32_t kLargestEntryCount = 0xFFFF;
// AddChunk refuses a value area that ends beyond this, so the later casts of valueEnd_ to 32 bits
// lose nothing.
constexpr uint32_t kLastAddressable = 0xFFFFFFFE;
// Size of the per-component arrays in PageBuilder. PlanPage caps the component count at this, so
// loops over the components stay inside them.
constexpr uint32_t kSlotCount = 4;
constexpr uint32_t kQuantEntries = 64;
constexpr uint32_t kHuffmanCounts = 16;
constexpr uint32_t kMostHuffmanSymbols = 256;
// Old-style pages: the three table lists, then per component a quantisation,
// a DC and an AC table.
constexpr uint32_t kTableChunks = 3 + 3 * kSlotCount;
// Entries beyond the comment and host tags, whatever the variant.
constexpr uint32_t kBaseEntries = 17;

// Main-directory comments by comment identifier, listed in tag order: the
// order their values take in the value area.
struct CommentTag {
    // Index into the comment record's pairs. The table uses 0 to 9, so the record must hold at
    // least ten pairs.
    uint32_t identifier;
    uint16_t tag;
};

// CountComments and AddComments both walk this table, so a row added here is counted and written
// without further change.
constexpr CommentTag kCommentTags[] = {
    {7, tag::kDocumentName}, {3, tag::kImageDescription}, {5, tag::kMake},     {6, tag::kModel},
    {8, tag::kPageName},     {9, tag::kSoftware},         {2, tag::kDateTime}, {0, tag::kArtist},
    {4, tag::kHostComputer}, {1, tag::kCopyright},
};

// Six rationals as numerator and denominator pairs, black then white for each component: 0/1 and
// 255/1, then 128/1 and 255/1 twice. AddValueEntries takes this table when colourModel is not 0
// and the next one otherwise.
constexpr uint32_t kReferenceColour[12] = {0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1};
constexpr uint32_t kReferenceUnsigned[12] = {0, 1, 255, 1, 0, 1, 0, 1, 0, 1, 0, 1};

// The unit whose bytes a change of byte order reverses: a rational is two
// 32-bit units, a double one 8-byte unit.
uint32_t SwapUnit(uint16_t type) {
    if (type == kTypeRational || type == kTypeSRational) {
        return 4;
    }
    return ElementSize(type);
}

// Tags of the page's own that describe its JPEG stream or its place in the
// file, beyond those the directory model keeps from the host anyway: the
// writer owns them on every page, whether this one carries them or not.
constexpr uint16_t kWriterTags[] = {tag::kPageNumber,
                                    tag::kJpegTables,
                                    tag::kJpegProc,
                                    tag::kJpegInterchange,
                                    tag::kJpegInterchangeLength,
                                    tag::kJpegRestartInterval,
                                    tag::kJpegLosslessPredictors,
                                    tag::kJpegPointTransforms,
                                    tag::kJpegQTables,
                                    tag::kJpegDcTables,
                                    tag::kJpegAcTables};

// The node is wrapped in a temporary entry because IsUserTag takes one; the data pointer is
// borrowed. The writer's own tags must be turned away even on pages that lack them: a host's
// JpegTables entry on a one-strip page would be found by RecordPatchPlaces, which would overwrite
// its value.
bool AcceptsHostTag(const TagNode& node) {
    const DirectoryEntry entry{node.tag, node.type, node.count, reinterpret_cast<uintptr_t>(node.data)};
    return IsUserTag(&entry) &&
           std::find(std::begin(kWriterTags), std::end(kWriterTags), node.tag) == std::end(kWriterTags);
}

// Puts values into bytes in the container's byte order, whatever the host's.
struct FileOrder {
    bool bigEndian;

    void Put(uint8_t* out, uint64_t value, uint32_t bytes) const {
        for (uint32_t i = 0; i < bytes; ++i) {
            // With bytes 2 and value 42, big-endian order shifts by 8 then 0 and gives 00 2A;
            // little-endian order shifts by 0 then 8 and gives 2A 00.
            const uint32_t shift = 8 * (bigEndian ? bytes - 1 - i : i);
            out[i] = static_cast<uint8_t>(value >> shift);
        }
    }
    void Put16(uint8_t* out, uint32_t value) const { Put(out, value, 2); }
    void Put32(uint8_t* out, uint32_t value) const { Put(out, value, 4); }

    // Host-order values of a TIFF type into file order, unit by unit.
    void Convert(uint16_t type, const uint8_t* in, uint8_t* out, uint32_t bytes) const {
        const uint32_t unit = SwapUnit(type);
        // Single bytes have no order to change. An unknown type has unit 0 and also ends here,
        // which keeps the loop below from stepping by zero.
        if (unit <= 1) {
            std::memcpy(out, in, bytes);
            return;
        }
        for (uint32_t at = 0; at + unit <= bytes; at += unit) {
            uint64_t value = 0;
            if (unit == 2) {
                uint16_t v = 0;
                // Copied rather than read through a cast pointer, because the input may be a
                // host's data with no particular alignment.
                std::memcpy(&v, in + at, 2);
                value = v;
            } else if (unit == 4) {
                uint32_t v = 0;
                std::memcpy(&v, in + at, 4);
                value = v;
            } else {
                std::memcpy(&value, in + at, 8);
            }
            Put(out + at, value, unit);
        }
    }
};

// Any byteOrder other than 'M' is taken as little-endian.
FileOrder OrderOf(const TiffPageLayout& page) { return FileOrder{page.byteOrder == 'M'}; }

// One directory entry, its value (or the value's offset) already in file order.
struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    // A value shorter than four bytes sits at the front and zeros follow: the SHORT 8 is 00 08 00
    // 00 in big-endian order and 08 00 00 00 in little-endian order.
    uint8_t value[4];
};

// A value of the value area, in host order; null data stands for zeros.
struct Chunk {
    // Borrowed, not copied. It must stay valid until Write has run, which is why values built here
    // for the value area are members of PageBuilder and not locals.
    const void* data;
    uint16_t type;
    uint32_t count;
};

// What kind of page is written, decided once.
struct PagePlan {
    // False selects the proprietary compression, which gets none of the JPEG or YCbCr entries.
    bool jpeg;
    bool oldStyle;
    bool tiled;
    // Decides where the strip offset and byte count live: in the entries themselves for one strip,
    // in arrays in the value area for several.
    bool oneStrip;
    bool ycbcr;
    uint32_t layout;
    uint32_t components;
    uint32_t stripCount;
};

uint32_t ComponentsOf(uint32_t layout) {
    // A layout number beyond the table uses the table's last row instead of reading past it.
    return kSamplingLayouts[std::min<uint32_t>(layout, kLayoutCount - 1)].componentCount;
}

// The later steps choose their entries from this plan, and CountEntries predicts their number from
// the same plan, so the two cannot disagree about the kind of page.
PagePlan PlanPage(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    PagePlan plan{};
    plan.jpeg = frame.containerKind == kContainerTiff;
    plan.oldStyle = plan.jpeg && (frame.flags & kFlagSingleStrip) != 0;
    // A strip narrower than the image means that the page is cut in both directions and is
    // described by tile tags instead of strip tags.
    plan.tiled = frame.stripWidth < frame.imageWidth;
    plan.stripCount = Encoding(context).stripCount;
    plan.oneStrip = plan.stripCount == 1;
    plan.layout = frame.samplingLayout;
    plan.ycbcr = plan.jpeg && plan.layout >= 1 && plan.layout <= 3;
    plan.components = std::min(ComponentsOf(plan.layout), kSlotCount);
    return plan;
}

// Beside the page's own entries: one per comment tag, one per host tag and
// one for the IPTC stream.
uint32_t CountEntries(const PagePlan& plan, uint32_t extraEntries) {
    // Must mirror the Add methods entry for entry, because the value area is placed from this
    // number before anything is added. An entry added there without a change here makes Build
    // fail.
    uint32_t count = kBaseEntries + extraEntries;
    // The base of 17 counts four tile entries (width, length, offsets, byte counts). A page in
    // strips has three (rows per strip, offsets, byte counts), so it starts from 16.
    if (!plan.tiled) {
        --count;
    }
    if (!plan.jpeg) {
        return count;
    }
    // The process, restart interval, interchange stream and table tags
    // describe old-style streams only; a new-style page of several strips
    // has its tables stream instead.
    if (plan.oldStyle) {
        // Process and restart interval, then the three table lists, then the interchange stream's
        // offset and length: seven entries.
        count += 2 + 3 + 2;
    } else if (!plan.oneStrip) {
        count += 1;
    }
    // Subsampling and positioning from AddYCbCrEntries and the reference black and white from
    // AddValueEntries.
    count += plan.ycbcr ? 3 : 0;
    return count;
}

uint16_t CompressionOf(const PagePlan& plan) {
    if (!plan.jpeg) {
        return kCompressionProprietary;
    }
    return plan.oldStyle ? kCompressionOldJpeg : kCompressionJpeg;
}

uint16_t PhotometricOf(const PagePlan& plan) {
    if (!plan.jpeg) {
        // Outside JPEG the component count alone decides: one component is grey, more are RGB.
        return plan.components == 1 ? kPhotometricBlackIsZero : kPhotometricRgb;
    }
    switch (plan.layout) {
        case 6:
        case 12:
            return kPhotometricRgb;
        case 7:
            return kPhotometricSeparated;
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 13:
            return kPhotometricYCbCr;
        default:
            // One component, whatever its precision: a grey page.
            return kPhotometricBlackIsZero;
    }
}

uint16_t BitsPerSampleOf(uint32_t layout) {
    if (layout == 11) {
        return 16;
    }
    return layout == 8 || layout == 10 ? 12 : 8;
}

// Orientation 4 (the bottom-up view) is already undone by the rows' order.
uint16_t OrientationOf(int32_t orientation) {
    // Values outside 2 to 8 also become 1, the normal orientation: 0, 4 and 9 give 1, while 6
    // stays 6.
    return orientation >= 2 && orientation <= 8 && orientation != 4 ? static_cast<uint16_t>(orientation) : 1;
}

// A table is 16 counts, one per code length, followed by its symbols. Counts that add up to 12
// give 16 + 12 = 28 bytes. The cap on the symbols limits what is later read from the table to 272
// bytes, whatever the counts say.
uint32_t HuffmanSpecBytes(const uint8_t* spec) {
    uint32_t symbols = 0;
    for (uint32_t i = 0; i < kHuffmanCounts; ++i) {
        symbols += spec[i];
    }
    return kHuffmanCounts + std::min(symbols, kMostHuffmanSymbols);
}

// An absent request, record or text and an empty text all give null. Counting and adding both go
// through here, so they agree on which comments exist. The identifier is not checked against the
// record's size.
const CommentPair* CommentOf(const SaveRequest* request, uint32_t identifier) {
    if (request == nullptr || request->commentRecord == nullptr) {
        return nullptr;
    }
    const CommentPair& pair = request->commentRecord->pairs[identifier];
    return pair.data != nullptr && pair.length != 0 ? &pair : nullptr;
}

uint32_t CountComments(const SaveRequest* request) {
    uint32_t count = 0;
    for (const CommentTag& comment : kCommentTags) {
        count += CommentOf(request, comment.identifier) != nullptr ? 1 : 0;
    }
    return count;
}

// A host tag that may go into the directory, with its place in the list.
struct HostTag {
    // Belongs to the host's list; the list must stay in place until the page is written.
    const TagNode* node;
    // Lets CollectHostTags restore the list's order after sorting by tag, and decides which of
    // several equal tags came first.
    uint32_t index;
};

// The whole directory under construction: entries, the value area behind it
// and the values that only live while it is written.
class PageBuilder {
public:
    explicit PageBuilder(CodecContext* context) : context_(context), page_(Encoding(context).tiffPage) {}
    // The destructor frees the blocks, so a copy would free them a second time.
    PageBuilder(const PageBuilder&) = delete;
    PageBuilder& operator=(const PageBuilder&) = delete;
    // Also runs after a failed Build, so the error returns there need no clean-up of their own.
    ~PageBuilder() {
        FreeBlock(entries_);
        FreeBlock(chunks_);
        FreeBlock(hostTags_);
        FreeBlock(iptc_);
    }

    int32_t Build();
    // Call it once Build has returned kResultOk; it relies on the sorted entries, the chunks and
    // the final valueEnd_.
    int32_t Write();

private:
    int32_t CollectHostTags();
    int32_t Reserve(uint32_t entries, uint32_t chunks);
    int32_t AddEntry(uint16_t tag, uint16_t type, uint32_t count, const void* data);
    int32_t AddChunk(const void* data, uint16_t type, uint32_t count);
    int32_t AddShort(uint16_t tag, uint32_t value);
    int32_t AddLong(uint16_t tag, uint32_t value);
    int32_t AddImageEntries();
    int32_t AddValueEntries();
    int32_t AddComments();
    int32_t AddOldStyleTables();
    int32_t AddStripEntries();
    int32_t AddHostTags();
    int32_t AddJpegEntries();
    int32_t AddYCbCrEntries();
    void SortEntries();
    bool HasEntry(uint16_t tag) const;
    uint32_t EntryIndex(uint16_t tag) const;
    uint32_t EntryField(uint16_t tag, uint32_t field) const;
    void RecordPatchPlaces();
    int32_t WriteHeader();
    int32_t WriteEntries();
    int32_t WriteChunk(const Chunk& chunk);

    CodecContext* context_;
    // A reference into the context: the positions recorded here remain for PatchStripArrays when
    // the builder is gone.
    TiffPageLayout& page_;
    PagePlan plan_{};
    FileOrder order_{};
    Entry* entries_ = nullptr;
    uint32_t entryCount_ = 0;
    uint32_t entryCapacity_ = 0;
    // Holds no offsets. A value's place in the file follows from its position in this array, so
    // Write must emit the chunks in order.
    Chunk* chunks_ = nullptr;
    uint32_t chunkCount_ = 0;
    uint32_t chunkCapacity_ = 0;
    HostTag* hostTags_ = nullptr;
    uint32_t hostTagCount_ = 0;
    // The comment record's IPTC datasets, led by the record version.
    uint8_t* iptc_ = nullptr;
    uint32_t iptcLength_ = 0;
    // Next free offset of the value area; kept wide so that no sum wraps.
    uint64_t valueEnd_ = 0;
    // This and the arrays below back the chunks that point at them, so they must keep their
    // contents until Write is done.
    uint16_t bitsPerSample_[kSlotCount] = {};
    uint32_t xResolution_[2] = {};
    uint32_t yResolution_[2] = {};
    // First index: 0 for the quantisation tables, 1 for DC, 2 for AC; second index: the component.
    // The values are absolute file offsets in host order.
    uint32_t tableOffsets_[3][kSlotCount] = {};
    uint8_t quantBytes_[kSlotCount][kQuantEntries] = {};
};

int32_t PageBuilder::Reserve(uint32_t entries, uint32_t chunks) {
    // The directory stores its entry count in 16 bits. Many host tags on top of the page's own
    // entries can pass that limit.
    if (entries > kLargestEntryCount) {
        return kResultMissingArgument;
    }
    entries_ = static_cast<Entry*>(KernelAlloc(entries * sizeof(Entry)));
    chunks_ = static_cast<Chunk*>(KernelAlloc(chunks * sizeof(Chunk)));
    if (entries_ == nullptr || chunks_ == nullptr) {
        return kResultNoMemory;
    }
    // Set after both blocks exist, so a failed allocation leaves the capacities at 0 and the add
    // methods refuse to store anything.
    entryCapacity_ = entries;
    chunkCapacity_ = chunks;
    return kResultOk;
}

int32_t PageBuilder::AddChunk(const void* data, uint16_t type, uint32_t count) {
    // Widened before multiplying: a count of 0x20000000 with 8-byte elements would wrap to 0 in 32
    // bits.
    const uint64_t bytes = static_cast<uint64_t>(count) * ElementSize(type);
    if (chunkCount_ == chunkCapacity_) {
        return kResultBadStream;
    }
    // An odd length takes one more byte, so a value of 5 bytes moves the end by 6. WriteChunk
    // writes the matching pad byte; the two must change together, or later offsets would point one
    // byte off.
    valueEnd_ += bytes + (bytes & 1);
    if (valueEnd_ > kLastAddressable) {
        return kResultMissingArgument;
    }
    chunks_[chunkCount_++] = {data, type, count};
    return kResultOk;
}

// A value of 4 bytes or fewer sits in the entry; a longer one goes to the
// value area, in the order the entries are added, each at an even offset.
int32_t PageBuilder::AddEntry(uint16_t tag, uint16_t type, uint32_t count, const void* data) {
    if (entryCount_ == entryCapacity_) {
        return kResultBadStream;
    }
    Entry& entry = entries_[entryCount_];
    entry = {tag, type, count, {}};
    const uint64_t bytes = static_cast<uint64_t>(count) * ElementSize(type);
    // Two SHORTs take 4 bytes and stay in the entry; three take 6 and go to the value area.
    if (bytes <= sizeof entry.value) {
        // Null data leaves the zeros in place, as for the offset and byte count of a single strip,
        // which are patched later.
        if (data != nullptr) {
            order_.Convert(type, static_cast<const uint8_t*>(data), entry.value, static_cast<uint32_t>(bytes));
        }
    } else {
        // The offset has to be taken before AddChunk moves valueEnd_ past this value. A position
        // that does not fit in 32 bits is cut here, but AddChunk then fails and the directory is
        // given up.
        order_.Put32(entry.value, static_cast<uint32_t>(valueEnd_));
        if (const int32_t result = AddChunk(data, type, count); result != kResultOk) {
            return result;
        }
    }
    ++entryCount_;
    return kResultOk;
}

int32_t PageBuilder::AddShort(uint16_t tag, uint32_t value) {
    // Limits instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464. The
    // local may be passed by address because a 2-byte value is copied into the entry at once.
    const auto shortValue = static_cast<uint16_t>(std::min<uint32_t>(value, 0xFFFF));
    return AddEntry(tag, kTypeShort, 1, &shortValue);
}

int32_t PageBuilder::AddLong(uint16_t tag, uint32_t value) { return AddEntry(tag, kTypeLong, 1, &value); }

// Accepted host tags in list order, each tag number once (the first node
// wins). No directory holds more entries than a 16-bit count, so the walk
// takes at most that many nodes: a list that comes back on itself only
// repeats tags already taken.
int32_t PageBuilder::CollectHostTags() {
    const SaveRequest* request = Encoding(context_).saveRequest;
    const TagNode* first = request != nullptr ? request->tagList : nullptr;
    uint32_t nodes = 0;
    for (const TagNode* node = first; node != nullptr && nodes < kLargestEntryCount; node = node->next) {
        ++nodes;
    }
    if (nodes == 0) {
        return kResultOk;
    }
    // Sized for the nodes walked, before filtering, so storing the accepted ones needs no bounds
    // check.
    hostTags_ = static_cast<HostTag*>(KernelAlloc(nodes * sizeof(HostTag)));
    if (hostTags_ == nullptr) {
        return kResultNoMemory;
    }
    const TagNode* node = first;
    for (uint32_t index = 0; index < nodes; ++index, node = node->next) {
        if (AcceptsHostTag(*node)) {
            hostTags_[hostTagCount_++] = {node, index};
        }
    }
    HostTag* const end = hostTags_ + hostTagCount_;
    // Three steps drop repeats and keep the list's order. Tags 700, 320, 700 sort to 320 (index
    // 1), 700 (index 0), 700 (index 2); unique keeps the first of each run and drops index 2;
    // sorting by index gives 700, 320 again. The index in the comparison is needed because
    // std::sort does not keep equal elements in order.
    std::sort(hostTags_, end, [](const HostTag& a, const HostTag& b) {
        return a.node->tag != b.node->tag ? a.node->tag < b.node->tag : a.index < b.index;
    });
    HostTag* const kept =
        std::unique(hostTags_, end, [](const HostTag& a, const HostTag& b) { return a.node->tag == b.node->tag; });
    hostTagCount_ = static_cast<uint32_t>(kept - hostTags_);
    std::sort(hostTags_, kept, [](const HostTag& a, const HostTag& b) { return a.index < b.index; });
    return kResultOk;
}

int32_t PageBuilder::AddImageEntries() {
    const FrameFields& frame = Frame(context_);
    // An interlaced page is described by its full height, and AddStripEntries uses the same height
    // for its rows per strip.
    const uint32_t height = context_->state.proprietary.interlaced != 0 ? static_cast<uint32_t>(frame.fullHeight)
                                                                          : static_cast<uint32_t>(frame.imageHeight);
    // TIFF numbers its units one higher than densityUnit does: 0 becomes 1, no absolute unit. A
    // value above kDensityPerCentimetre is also written as 1.
    const uint32_t unit = frame.densityUnit <= kDensityPerCentimetre ? frame.densityUnit + 1 : kResolutionUnitNone;
    // A braced list is evaluated from left to right, so the entries are added in this order. Those
    // after a failing one are still tried, and the loop below returns the first failure.
    const int32_t results[] = {
        AddLong(tag::kNewSubfileType, kPageOfMultiPageFile),
        AddLong(tag::kImageWidth, static_cast<uint32_t>(frame.imageWidth)),
        AddLong(tag::kImageLength, height),
        AddShort(tag::kCompression, CompressionOf(plan_)),
        AddShort(tag::kPhotometric, PhotometricOf(plan_)),
        AddShort(tag::kOrientation, OrientationOf(frame.orientation)),
        AddShort(tag::kSamplesPerPixel, plan_.components),
        AddShort(tag::kPlanarConfiguration, 1),
        AddShort(tag::kResolutionUnit, unit),
    };
    for (const int32_t result : results) {
        if (result != kResultOk) {
            return result;
        }
    }
    // The page index is zero-based in TIFF and limited to 16 bits here. The second number is the
    // page total, where 0 means that it is not known.
    const uint16_t pageNumber[2] = {static_cast<uint16_t>(std::min<uint32_t>(page_.pageIndex, 0xFFFF)), 0};
    return AddEntry(tag::kPageNumber, kTypeShort, 2, pageNumber);
}

// The entries whose values may lie in the value area, in the area's order.
int32_t PageBuilder::AddValueEntries() {
    const FrameFields& frame = Frame(context_);
    const uint16_t bits = BitsPerSampleOf(plan_.layout);
    // One or two components fit in the entry; with three or four the chunk points at this member
    // array.
    std::fill_n(bitsPerSample_, plan_.components, bits);
    if (const int32_t result = AddEntry(tag::kBitsPerSample, kTypeShort, plan_.components, bitsPerSample_);
        result != kResultOk) {
        return result;
    }
    if (plan_.ycbcr) {
        const uint32_t* reference = frame.colourModel != 0 ? kReferenceColour : kReferenceUnsigned;
        if (const int32_t result = AddEntry(tag::kReferenceBlackWhite, kTypeRational, 6, reference);
            result != kResultOk) {
            return result;
        }
    }
    // The densities become rationals over 1, so 300 is stored as 300/1. A rational takes 8 bytes
    // and goes to the value area, so a page that is built has at least two chunks.
    xResolution_[0] = frame.xDensity;
    xResolution_[1] = 1;
    yResolution_[0] = frame.yDensity;
    yResolution_[1] = 1;
    if (const int32_t result = AddEntry(tag::kXResolution, kTypeRational, 1, xResolution_); result != kResultOk) {
        return result;
    }
    if (const int32_t result = AddEntry(tag::kYResolution, kTypeRational, 1, yResolution_); result != kResultOk) {
        return result;
    }
    if (const int32_t result = AddComments(); result != kResultOk) {
        return result;
    }
    // The table offsets are computed from valueEnd_ at this moment. Values added before this call
    // are accounted for; nothing may be added to the area between that computation and the tables.
    if (plan_.oldStyle) {
        if (const int32_t result = AddOldStyleTables(); result != kResultOk) {
            return result;
        }
    }
    if (const int32_t result = AddStripEntries(); result != kResultOk) {
        return result;
    }
    if (const int32_t result = AddHostTags(); result != kResultOk) {
        return result;
    }
    // Uses the same test as the count in Build. The dataset stream is the last value before the
    // image data, unless it is short enough to fit in its entry.
    return iptcLength_ > 0 ? AddEntry(tag::kIptc, kTypeByte, iptcLength_, iptc_) : kResultOk;
}

// The comments go in as the record holds them: no terminating NUL is added.
int32_t PageBuilder::AddComments() {
    const SaveRequest* request = Encoding(context_).saveRequest;
    for (const CommentTag& comment : kCommentTags) {
        const CommentPair* pair = CommentOf(request, comment.identifier);
        if (pair == nullptr) {
            continue;
        }
        if (const int32_t result = AddEntry(comment.tag, kTypeAscii, pair->length, pair->data); result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

// The three lists of table offsets (in the entries for one component), then
// each component's quantisation table, then its DC and its AC table.
int32_t PageBuilder::AddOldStyleTables() {
    const MarkerState& marker = Markers(context_);
    const uint32_t components = plan_.components;
    for (uint32_t c = 0; c < components; ++c) {
        // The first pass checks each component's three tables before anything is added, and
        // narrows the quantisation values.
        if (marker.quantTable[c] == nullptr) {
            return kResultNoQuantTable;
        }
        if (marker.dcTable[c] == nullptr || marker.acTable[c] == nullptr) {
            return marker.dcTable[c] == nullptr ? kResultNoDcTable : kResultNoAcTable;
        }
        for (uint32_t i = 0; i < kQuantEntries; ++i) {
            // The table is written with one byte per value, so 300 is stored as 255 and a negative
            // value as 0.
            quantBytes_[c][i] = static_cast<uint8_t>(std::clamp<int32_t>(marker.quantTable[c][i], 0, 255));
        }
    }
    // Each list is one LONG per component. For one component it fits in the entry and takes no
    // room in the area; for three it takes 12 bytes, 36 for the three lists.
    const uint32_t listBytes = components > 1 ? components * 4 : 0;
    // The lists are written before the tables they point at, so the tables' places are worked out
    // in advance. With valueEnd_ at 400 and three components the quantisation tables land at 436,
    // 500 and 564, and the first DC table at 628.
    uint64_t at = valueEnd_ + 3 * listBytes;
    const uint8_t* const* specs[2] = {marker.dcTable, marker.acTable};
    for (uint32_t c = 0; c < components; ++c) {
        tableOffsets_[0][c] = static_cast<uint32_t>(at);
        at += kQuantEntries;
    }
    for (uint32_t kind = 0; kind < 2; ++kind) {
        for (uint32_t c = 0; c < components; ++c) {
            tableOffsets_[kind + 1][c] = static_cast<uint32_t>(at);
            const uint32_t bytes = HuffmanSpecBytes(specs[kind][c]);
            // Same padding rule as AddChunk; without it the tables after one of odd length would
            // be listed one byte too early.
            at += bytes + (bytes & 1);
        }
    }
    const uint16_t listTags[3] = {tag::kJpegQTables, tag::kJpegDcTables, tag::kJpegAcTables};
    for (uint32_t list = 0; list < 3; ++list) {
        // The offsets must be complete by now: for one component AddEntry copies the value
        // straight into the entry.
        if (const int32_t result = AddEntry(listTags[list], kTypeLong, components, tableOffsets_[list]);
            result != kResultOk) {
            return result;
        }
    }
    // The tables have no entries of their own, so they are added as bare chunks, in the order in
    // which the offsets were assigned above.
    for (uint32_t c = 0; c < components; ++c) {
        if (const int32_t result = AddChunk(quantBytes_[c], kTypeByte, kQuantEntries); result != kResultOk) {
            return result;
        }
    }
    for (uint32_t kind = 0; kind < 2; ++kind) {
        for (uint32_t c = 0; c < components; ++c) {
            if (const int32_t result = AddChunk(specs[kind][c], kTypeByte, HuffmanSpecBytes(specs[kind][c]));
                result != kResultOk) {
                return result;
            }
        }
    }
    // Confirms that the chunks ended where the offsets predicted. A difference would mean lists
    // that point at the wrong bytes.
    return valueEnd_ == at ? kResultOk : kResultBadStream;
}

// Offsets and byte counts start as zeros and are filled in after encoding.
int32_t PageBuilder::AddStripEntries() {
    const FrameFields& frame = Frame(context_);
    const BandGeometry& bands = Bands(context_);
    int32_t result = kResultOk;
    if (plan_.tiled) {
        result = AddShort(tag::kTileWidth, bands.tileWidth);
        if (result == kResultOk) {
            result = AddShort(tag::kTileLength, bands.tileHeight);
        }
    } else {
        // An interlaced page gives its full height as the rows of a strip. AddShort limits the
        // number to 65535.
        const uint32_t rows = context_->state.proprietary.interlaced != 0 ? static_cast<uint32_t>(frame.fullHeight)
                                                                           : static_cast<uint32_t>(frame.stripHeight);
        result = AddShort(tag::kRowsPerStrip, rows);
    }
    if (result != kResultOk) {
        return result;
    }
    const uint16_t offsetsTag = plan_.tiled ? tag::kTileOffsets : tag::kStripOffsets;
    const uint16_t countsTag = plan_.tiled ? tag::kTileByteCounts : tag::kStripByteCounts;
    // Null data reserves the room: for ten strips each array is 40 zero bytes in the value area,
    // for one strip the zero sits in the entry. PatchStripArrays overwrites them.
    if (const int32_t added = AddEntry(offsetsTag, kTypeLong, plan_.stripCount, nullptr); added != kResultOk) {
        return added;
    }
    return AddEntry(countsTag, kTypeLong, plan_.stripCount, nullptr);
}

// The host's tags, in list order, and so are their values.
int32_t PageBuilder::AddHostTags() {
    for (uint32_t i = 0; i < hostTagCount_; ++i) {
        const TagNode& node = *hostTags_[i].node;
        // Null data from the host is written as zeros of the stated length. A value of more than
        // four bytes is only pointed at, so the host's memory is read again in Write.
        if (const int32_t result = AddEntry(node.tag, node.type, node.count, node.data); result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

int32_t PageBuilder::AddJpegEntries() {
    if (!plan_.oldStyle) {
        // Added with count 0, so it takes no room in the value area. RecordPatchPlaces supplies
        // its offset and PatchStripArrays its length. A single strip gets no such entry, in
        // agreement with CountEntries.
        return plan_.oneStrip ? kResultOk : AddEntry(tag::kJpegTables, kTypeUndefined, 0, nullptr);
    }
    int32_t result = AddShort(tag::kJpegProc, kBaselineProcess);
    if (result == kResultOk) {
        result = AddShort(tag::kJpegRestartInterval, Restarts(context_).declaredRestartInterval);
    }
    if (result == kResultOk) {
        // Both are filled in once the stream's place and length are known.
        result = AddLong(tag::kJpegInterchange, 0);
    }
    return result == kResultOk ? AddLong(tag::kJpegInterchangeLength, 0) : result;
}

int32_t PageBuilder::AddYCbCrEntries() {
    const FrameFields& frame = Frame(context_);
    // The first component's factors serve as the ratio to the chroma components, which is right
    // when those sample 1 by 1: factors 2 and 1 are stored as 2, 1.
    const uint16_t subsampling[2] = {static_cast<uint16_t>(frame.hSampling[0]),
                                     static_cast<uint16_t>(frame.vSampling[0])};
    if (const int32_t result = AddEntry(tag::kYCbCrSubSampling, kTypeShort, 2, subsampling); result != kResultOk) {
        return result;
    }
    return AddShort(tag::kYCbCrPositioning, kCoSited);
}

void PageBuilder::SortEntries() {
    // TIFF wants entries in ascending tag order, and EntryIndex searches by halves. The values
    // stay where they are, since the entries hold absolute offsets and move as a whole.
    std::sort(entries_, entries_ + entryCount_, [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
}

bool PageBuilder::HasEntry(uint16_t tag) const { return EntryIndex(tag) < entryCount_; }

// Valid after SortEntries. Returns entryCount_ for a tag that is not there, which is not a usable
// index, so callers check with HasEntry or ask for tags that were added for certain.
uint32_t PageBuilder::EntryIndex(uint16_t tag) const {
    const Entry* begin = entries_;
    const Entry* end = entries_ + entryCount_;
    const Entry* found =
        std::lower_bound(begin, end, tag, [](const Entry& entry, uint16_t wanted) { return entry.tag < wanted; });
    return found != end && found->tag == tag ? static_cast<uint32_t>(found - begin) : entryCount_;
}

// Position of an entry's count (field 4) or value (field 8) in the file.
uint32_t PageBuilder::EntryField(uint16_t tag, uint32_t field) const {
    // The 2 skips the entry count. With the directory at 8, the value field of the entry at index
    // 3 lies at 8 + 2 + 36 + 8 = 54.
    return page_.directoryOffset + 2 + kEntryBytes * EntryIndex(tag) + field;
}

uint32_t ReadFileLong(const FileOrder& order, const uint8_t* bytes) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        // Undoes Put32: the highest byte comes first in big-endian order and last otherwise, so 2C
        // 01 00 00 read as little-endian gives 300.
        value |= static_cast<uint32_t>(bytes[order.bigEndian ? i : 3 - i]) << (8 * (3 - i));
    }
    return value;
}

void PageBuilder::RecordPatchPlaces() {
    const uint16_t offsetsTag = plan_.tiled ? tag::kTileOffsets : tag::kStripOffsets;
    const uint16_t countsTag = plan_.tiled ? tag::kTileByteCounts : tag::kStripByteCounts;
    const uint32_t valueField = 8;
    // A single LONG lives in the entry, so its value field is what gets patched. For several
    // strips that field holds the offset of the array, and the array itself is patched.
    if (plan_.oneStrip) {
        page_.stripOffsetsAt = EntryField(offsetsTag, valueField);
        page_.stripCountsAt = EntryField(countsTag, valueField);
    } else {
        page_.stripOffsetsAt = ReadFileLong(order_, entries_[EntryIndex(offsetsTag)].value);
        page_.stripCountsAt = ReadFileLong(order_, entries_[EntryIndex(countsTag)].value);
    }
    // The first byte after the value area, where the encoder's stream follows. Both the
    // interchange stream and the tables stream are said to start here.
    const auto dataStart = static_cast<uint32_t>(valueEnd_);
    if (HasEntry(tag::kJpegInterchange)) {
        page_.interchangeOffset = dataStart;
        // Stored in the entry in file order, so this must happen before Write sends the entries
        // out.
        order_.Put32(entries_[EntryIndex(tag::kJpegInterchange)].value, dataStart);
        page_.interchangeLengthAt = EntryField(tag::kJpegInterchangeLength, valueField);
    }
    if (HasEntry(tag::kJpegTables)) {
        page_.tablesOffset = dataStart;
        order_.Put32(entries_[EntryIndex(tag::kJpegTables)].value, dataStart);
        page_.tablesCountAt = EntryField(tag::kJpegTables, 4);
    }
}

int32_t PageBuilder::Build() {
    plan_ = PlanPage(context_);
    order_ = OrderOf(page_);
    // A new file has its 8-byte header at pageStart and the directory behind it; in an existing
    // file the directory itself stands at pageStart.
    page_.directoryOffset = page_.newFile ? page_.pageStart + kHeaderSize : page_.pageStart;
    // Zero means that the page has no such entry. PatchStripArrays tests the two At fields, so
    // values left from an earlier page would make it write into the wrong place.
    page_.interchangeOffset = 0;
    page_.interchangeLengthAt = 0;
    page_.tablesOffset = 0;
    page_.tablesCountAt = 0;
    if (plan_.stripCount == 0 || plan_.components == 0) {
        return kResultBadStream;
    }
    // An old-style stream cannot be cut: its page is one strip.
    if (plan_.oldStyle && (!plan_.oneStrip || plan_.tiled)) {
        return kResultBadStripSize;
    }
    // Host tags and the IPTC stream are gathered before counting, because their numbers decide
    // where the value area begins.
    if (const int32_t result = CollectHostTags(); result != kResultOk) {
        return result;
    }
    const SaveRequest* request = Encoding(context_).saveRequest;
    const CommentRecord* record = request != nullptr ? request->commentRecord : nullptr;
    if (const int32_t result = BuildIptcStream(record, &iptc_, &iptcLength_, true); result != kResultSuccess) {
        return result;
    }
    const uint32_t counted =
        CountEntries(plan_, CountComments(request) + hostTagCount_ + (iptcLength_ > 0 ? 1 : 0));
    // An entry adds at most one chunk, and the old-style tables add the rest, so this number of
    // chunks is always enough.
    if (const int32_t result = Reserve(counted, counted + kTableChunks); result != kResultOk) {
        return result;
    }
    // The value area is placed for the counted entries; the count built must match.
    valueEnd_ = static_cast<uint64_t>(page_.directoryOffset) + 2 + kEntryBytes * static_cast<uint64_t>(counted) + 4;
    // A page in strips with no optional entries has 16. With the directory at 8, its value area
    // starts at 8 + 2 + 192 + 4 = 206, right after the next-directory field.
    if (const int32_t result = AddImageEntries(); result != kResultOk) {
        return result;
    }
    if (plan_.jpeg) {
        if (const int32_t result = AddJpegEntries(); result != kResultOk) {
            return result;
        }
    }
    if (plan_.ycbcr) {
        if (const int32_t result = AddYCbCrEntries(); result != kResultOk) {
            return result;
        }
    }
    // The entries added before this have values of at most four bytes, so this call alone
    // determines the order of the value area.
    if (const int32_t result = AddValueEntries(); result != kResultOk) {
        return result;
    }
    // Has to come before RecordPatchPlaces, which looks entries up by tag and derives file
    // positions from their final index.
    SortEntries();
    if (entryCount_ != counted) {
        return kResultBadStream;
    }
    RecordPatchPlaces();
    return kResultOk;
}

int32_t PageBuilder::WriteHeader() {
    uint8_t header[kHeaderSize] = {};
    header[0] = header[1] = static_cast<uint8_t>(order_.bigEndian ? 'M' : 'I');
    // 42 is the number that identifies a classic TIFF. A little-endian file with its directory at
    // 8 begins 49 49 2A 00 08 00 00 00.
    order_.Put16(header + 2, 42);
    order_.Put32(header + 4, page_.directoryOffset);
    return WriteOutput(context_, header, sizeof header);
}

int32_t PageBuilder::WriteEntries() {
    uint8_t count[2];
    // Fits in two bytes because Reserve refuses more than 65535 entries.
    order_.Put16(count, entryCount_);
    if (const int32_t result = WriteOutput(context_, count, sizeof count); result != kResultOk) {
        return result;
    }
    for (uint32_t i = 0; i < entryCount_; ++i) {
        const Entry& entry = entries_[i];
        // Assembled field by field, so neither the padding of Entry nor the host's byte order
        // reaches the file.
        uint8_t bytes[kEntryBytes];
        order_.Put16(bytes, entry.tag);
        order_.Put16(bytes + 2, entry.type);
        order_.Put32(bytes + 4, entry.count);
        // Copied as it is: AddEntry and RecordPatchPlaces have already put the value in file
        // order, and converting it again would reverse it.
        std::memcpy(bytes + 8, entry.value, sizeof entry.value);
        if (const int32_t result = WriteOutput(context_, bytes, sizeof bytes); result != kResultOk) {
            return result;
        }
    }
    uint8_t next[4];
    order_.Put32(next, page_.nextOffset);
    return WriteOutput(context_, next, sizeof next);
}

// In pieces of whole units, converted to the file's order; then a pad byte
// when the value's length is odd.
int32_t PageBuilder::WriteChunk(const Chunk& chunk) {
    // A multiple of 8, so no unit of 2, 4 or 8 bytes is split between pieces. A value of 600 bytes
    // goes out as 256, 256 and 88.
    constexpr uint32_t kPieceBytes = 256;
    // Cannot wrap, since AddChunk has checked the same product in 64 bits against the largest
    // offset.
    const uint32_t bytes = chunk.count * ElementSize(chunk.type);
    const auto* in = static_cast<const uint8_t*>(chunk.data);
    // Starts as zeros and stays so for a chunk without data, which is how the empty strip arrays
    // are written.
    uint8_t piece[kPieceBytes] = {};
    for (uint32_t at = 0; at < bytes; at += kPieceBytes) {
        const uint32_t n = std::min(kPieceBytes, bytes - at);
        if (in != nullptr) {
            order_.Convert(chunk.type, in + at, piece, n);
        }
        if (const int32_t result = WriteOutput(context_, piece, n); result != kResultOk) {
            return result;
        }
    }
    const uint8_t pad = 0;
    return (bytes & 1) != 0 ? WriteOutput(context_, &pad, 1) : kResultOk;
}

int32_t PageBuilder::Write() {
    // The place recorded in the page, not wherever the output happens to stand, since the offsets
    // in the entries were computed from it.
    if (const int32_t result = RepositionOutput(context_, page_.pageStart); result != kResultOk) {
        return result;
    }
    if (page_.newFile) {
        if (const int32_t result = WriteHeader(); result != kResultOk) {
            return result;
        }
    }
    if (const int32_t result = WriteEntries(); result != kResultOk) {
        return result;
    }
    for (uint32_t i = 0; i < chunkCount_; ++i) {
        if (const int32_t result = WriteChunk(chunks_[i]); result != kResultOk) {
            return result;
        }
    }
    // The output must stand exactly at the end of the value area, because the entries already name
    // this position as the start of the stream that follows.
    return CurrentOffset(context_) == valueEnd_ ? kResultOk : kResultBadStream;
}

// Values of 32 bits at a position, in the file's order, in pieces.
int32_t WriteLongsAt(CodecContext* context, const FileOrder& order, uint32_t position, const uint32_t* values,
                     uint32_t count) {
    // 130 values go out as 64, 64 and 2, the last piece at position + 512.
    constexpr uint32_t kPieceValues = 64;
    uint8_t piece[4 * kPieceValues];
    for (uint32_t first = 0; first < count; first += kPieceValues) {
        const uint32_t n = std::min(kPieceValues, count - first);
        for (uint32_t i = 0; i < n; ++i) {
            order.Put32(piece + 4 * i, values[first + i]);
        }
        if (const int32_t result = WriteOutputAt(context, position + 4 * first, piece, 4 * n); result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

uint32_t SumOf(const uint32_t* values, uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        sum += values[i];
    }
    return sum;
}

}  // namespace

// Nothing is written when Build fails. The builder's blocks are freed on return; the layout in the
// context stays for PatchStripArrays.
int32_t WriteTiffJpegHeader(CodecContext* context) {
    PageBuilder builder(context);
    if (const int32_t result = builder.Build(); result != kResultOk) {
        return result;
    }
    return builder.Write();
}

// Call it after encoding, when the strip offsets and byte counts are complete. It changes the
// arrays in the context for an old-style page before writing them.
int32_t PatchStripArrays(CodecContext* context) {
    EncoderPipeline& encoding = Encoding(context);
    const TiffPageLayout& page = encoding.tiffPage;
    const FileOrder order = OrderOf(page);
    const uint32_t strips = encoding.stripCount;
    if (strips == 0 || encoding.stripOffsets == nullptr || encoding.stripByteCounts == nullptr) {
        return kResultBadStream;
    }
    const FrameFields& frame = Frame(context);
    if (frame.containerKind == kContainerTiff && (frame.flags & kFlagSingleStrip) != 0) {
        // An old-style page's strip begins with the stream's own headers.
        const uint32_t start = encoding.tiffDataStart;
        // The count must grow before the offset is replaced, as it uses the old offset. With the
        // data start at 1000, a strip at 1600 of 5000 bytes becomes one at 1000 of 5600 bytes. A
        // second call would add 0.
        encoding.stripByteCounts[0] += encoding.stripOffsets[0] - start;
        encoding.stripOffsets[0] = start;
    }
    // The same write serves both layouts: the recorded position is the entry's value field for one
    // strip and the start of the array for several.
    if (const int32_t result = WriteLongsAt(context, order, page.stripOffsetsAt, encoding.stripOffsets, strips);
        result != kResultOk) {
        return result;
    }
    if (const int32_t result = WriteLongsAt(context, order, page.stripCountsAt, encoding.stripByteCounts, strips);
        result != kResultOk) {
        return result;
    }
    if (page.interchangeLengthAt != 0) {
        // From the start of the interchange stream to the end of the strip. The strip's offset and
        // count have been widened above, so the headers are included once: with both starts at
        // 1000 and a count of 5600 the length is 5600.
        const uint32_t length =
            encoding.stripOffsets[0] - page.interchangeOffset + SumOf(encoding.stripByteCounts, strips);
        if (const int32_t result = WriteLongsAt(context, order, page.interchangeLengthAt, &length, 1);
            result != kResultOk) {
            return result;
        }
    }
    if (page.tablesCountAt != 0) {
        // The tables stream fills the space between the value area and the image data: tables at
        // 1000 and data at 1574 give 574 bytes. This replaces the count of 0 that the entry was
        // written with.
        const uint32_t length = encoding.tiffDataStart - page.tablesOffset;
        return WriteLongsAt(context, order, page.tablesCountAt, &length, 1);
    }
    return kResultOk;
}

}  // namespace vorn
