// fltSave's TIFF pages read back byte by byte: the header, the directory's
// entries and values in both byte orders, the strips and tiles, the shared
// tables, old-style table tags, proprietary pages, pages added to existing
// files, and what a failed save leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "encoder/encoder_fixture.h"
#include "encoder/save_fixture.h"
#include "encoder/tiff_fixture.h"

namespace vorn::test {
namespace {

// TIFF tag numbers in ascending order, the order in which a directory must list its entries.
constexpr uint16_t kNewSubfileType = 254;
constexpr uint16_t kImageWidth = 256;
constexpr uint16_t kImageLength = 257;
constexpr uint16_t kBitsPerSample = 258;
constexpr uint16_t kCompression = 259;
constexpr uint16_t kPhotometric = 262;
constexpr uint16_t kDocumentName = 269;
constexpr uint16_t kMake = 271;
constexpr uint16_t kStripOffsets = 273;
constexpr uint16_t kOrientation = 274;
constexpr uint16_t kSamplesPerPixel = 277;
constexpr uint16_t kRowsPerStrip = 278;
constexpr uint16_t kStripByteCounts = 279;
constexpr uint16_t kXResolution = 282;
constexpr uint16_t kYResolution = 283;
constexpr uint16_t kPlanarConfiguration = 284;
constexpr uint16_t kResolutionUnit = 296;
constexpr uint16_t kPageNumber = 297;
constexpr uint16_t kArtist = 315;
constexpr uint16_t kTileWidth = 322;
constexpr uint16_t kTileLength = 323;
constexpr uint16_t kTileOffsets = 324;
constexpr uint16_t kTileByteCounts = 325;
constexpr uint16_t kJpegTables = 347;
// From here to kJpegAcTables are the tags of old-style JPEG pages. TiffLayoutTest runs through the
// whole range from 512 to 521, so the two ends must stay the lowest and the highest of them.
constexpr uint16_t kJpegProc = 512;
constexpr uint16_t kJpegInterchange = 513;
constexpr uint16_t kJpegInterchangeLength = 514;
constexpr uint16_t kJpegRestartInterval = 515;
constexpr uint16_t kJpegPredictors = 517;
constexpr uint16_t kJpegPointTransforms = 518;
constexpr uint16_t kJpegQTables = 519;
constexpr uint16_t kJpegDcTables = 520;
constexpr uint16_t kJpegAcTables = 521;
constexpr uint16_t kYCbCrSubSampling = 530;
constexpr uint16_t kYCbCrPositioning = 531;
constexpr uint16_t kReferenceBlackWhite = 532;

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

// A colour picture that compresses badly: every sample from a fixed
// pseudo-random sequence.
TestImage NoisyImage(int32_t width, int32_t height) {
    TestImage image{width, height, 3, {}};
    image.samples.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    uint32_t state = 12345;
    for (uint8_t& sample : image.samples) {
        // Unsigned arithmetic wraps at 32 bits, so the sequence is well defined and the same in
        // every run and on every platform.
        state = state * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat after a few steps,
        // which would give the picture a pattern that compresses well.
        sample = static_cast<uint8_t>(state >> 24);
    }
    return image;
}

// Keeps the order of the file and any duplicates, so comparing the result with a list checks both
// the set of tags and their order.
std::vector<uint16_t> TagsOf(const TiffPage& page) {
    std::vector<uint16_t> tags;
    for (const TiffEntry& entry : page.entries) {
        tags.push_back(entry.tag);
    }
    return tags;
}

// The frame header of a stream: height and width.
struct FrameSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// Takes the first frame header with a marker from 0xC0 to 0xC3. Its payload is one byte of
// precision, two of height and two of width, hence the minimum of 5 bytes: 08 00 18 00 28 is 24
// rows of 40 samples. A stream without such a header gives a size of 0 by 0.
FrameSize FrameOf(const std::vector<uint8_t>& stream) {
    for (const Segment& segment : SplitSegments(stream)) {
        if (segment.code >= 0xC0 && segment.code <= 0xC3 && segment.payload.size() >= 5) {
            return {Be16At(segment.payload, 3), Be16At(segment.payload, 1)};
        }
    }
    return {};
}

// Returns the first match, or null if there is none. The pointer goes into the caller's vector,
// which must therefore be kept in a variable for as long as the segment is used.
const Segment* FindSegment(const std::vector<Segment>& segments, uint8_t code) {
    for (const Segment& segment : segments) {
        if (segment.code == code) {
            return &segment;
        }
    }
    return nullptr;
}

// Bytes shorter than the prefix give false, so an empty strip fails the check without being read
// out of bounds.
bool StartsWith(const std::vector<uint8_t>& bytes, std::initializer_list<uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Looks for FF D9, the end-of-image marker, in the very last two bytes. Padding behind the stream
// would make this false.
bool EndsWithEoi(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 2 && bytes[bytes.size() - 2] == 0xFF && bytes.back() == 0xD9;
}

// Every value outside its entry starts on an even offset behind the
// directory and ends inside the file; the entries are in ascending order.
void ExpectWellFormedDirectory(const TiffFile& file, size_t index) {
    const TiffPage& page = file.page(index);
    // Two bytes of count, 12 for each entry and four for the next field. With 19 entries at offset
    // 8 this is 8 + 6 + 228 = 242.
    const uint32_t directoryEnd = page.offset + 6 + 12 * static_cast<uint32_t>(page.entries.size());
    EXPECT_EQ(page.offset % 2, 0u);
    for (size_t i = 0; i < page.entries.size(); ++i) {
        const TiffEntry& entry = page.entries[i];
        if (i > 0) {
            // Strictly less, so a tag that occurs twice fails as well as one out of order.
            EXPECT_LT(page.entries[i - 1].tag, entry.tag);
        }
        // A value of up to 4 bytes is kept in the entry itself. Its field is then data and not an
        // offset, and the checks below would be meaningless.
        if (TiffFile::ValueBytes(entry) > 4) {
            EXPECT_EQ(entry.field % 2, 0u) << entry.tag;
            EXPECT_GE(entry.field, directoryEnd) << entry.tag;
            EXPECT_LE(entry.field + TiffFile::ValueBytes(entry), file.bytes().size()) << entry.tag;
        }
    }
}

// Where the last value outside the entries ends (values take even lengths).
uint32_t ValueAreaEnd(const TiffPage& page) {
    // Starts at the end of the directory, so a page with no outside values gives that offset. The
    // largest end is taken over all entries because values need not lie in the order of their
    // tags.
    uint32_t end = page.offset + 6 + 12 * static_cast<uint32_t>(page.entries.size());
    for (const TiffEntry& entry : page.entries) {
        const uint32_t bytes = TiffFile::ValueBytes(entry);
        if (bytes > 4) {
            // An odd length is rounded up by one byte: 9 bytes of text take 10, while three 16-bit
            // values take just their 6.
            end = std::max(end, entry.field + bytes + (bytes & 1));
        }
    }
    return end;
}

// Each test starts without a file at path. Tests that add pages make their own first page.
class TiffSaveTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        path = TempPath("page.tif");
        std::filesystem::remove(path);
    }

    // Uses EXPECT and not ASSERT because gtest's fatal checks can only be used in functions that
    // return nothing. A failed save is reported here, but the caller still gets a file object and
    // goes on.
    TiffFile SaveAndRead(const TestImage& image, int32_t format, int32_t quality, const TiffSaveOptions& options = {},
                         CommentRecord* comments = nullptr, TagNode* tags = nullptr) {
        EXPECT_EQ(SaveTiffPage(path, image, format, quality, options, comments, tags), 1);
        TiffFile file = TiffFile::Read(path);
        EXPECT_TRUE(file.valid());
        return file;
    }

    std::string path;
};

// ---------------------------------------------------------------- one strip

TEST_F(TiffSaveTest, ColourPageInOneStripHoldsItsWholeStreamInTheStrip) {
    const TiffFile file = SaveAndRead(MakeTestImage(40, 24, 3), 22, 75);
    ASSERT_EQ(file.pages().size(), 1u);
    // The little-endian header: the byte order mark, the number 42 and the offset 8 of the first
    // directory, which so follows the header at once.
    EXPECT_TRUE(StartsWith(file.bytes(), {'I', 'I', 42, 0, 8, 0, 0, 0}));
    const TiffPage& page = file.page(0);
    EXPECT_EQ(page.offset, 8u);
    EXPECT_EQ(page.next, 0u);
    ExpectWellFormedDirectory(file, 0);
    // The tags of old-style streams (512 to 521) have no place in a new-style page.
    const std::vector<uint16_t> expected = {254, 256, 257, 258, 259, 262, 273, 274, 277, 278,
                                            279, 282, 283, 284, 296, 297, 530, 531, 532};
    EXPECT_EQ(TagsOf(page), expected);

    // The value 2 sets the bit that marks one page of a multi-page document; it is set even though
    // this file has only one.
    EXPECT_EQ(file.Number(0, kNewSubfileType), 2u);
    EXPECT_EQ(file.Number(0, kImageWidth), 40u);
    EXPECT_EQ(file.Number(0, kImageLength), 24u);
    // Three 16-bit values take 6 bytes and so do not fit in the entry. This also covers reading a
    // value through its offset.
    EXPECT_EQ(file.Numbers(0, kBitsPerSample), (std::vector<uint32_t>{8, 8, 8}));
    // Compression 7 is new-style JPEG; old-style pages carry 6 instead. Photometric 6 below means
    // YCbCr.
    EXPECT_EQ(file.Number(0, kCompression), 7u);
    EXPECT_EQ(file.Number(0, kPhotometric), 6u);
    EXPECT_EQ(file.Number(0, kOrientation), 1u);
    EXPECT_EQ(file.Number(0, kSamplesPerPixel), 3u);
    EXPECT_EQ(file.Number(0, kRowsPerStrip), 24u);
    // A rational is read as its numerator and denominator. 96/1 together with resolution unit 2,
    // the inch, gives 96 dots per inch.
    EXPECT_EQ(file.Numbers(0, kXResolution), (std::vector<uint32_t>{96, 1}));
    EXPECT_EQ(file.Numbers(0, kYResolution), (std::vector<uint32_t>{96, 1}));
    EXPECT_EQ(file.Number(0, kPlanarConfiguration), 1u);
    EXPECT_EQ(file.Number(0, kResolutionUnit), 2u);
    EXPECT_EQ(file.Numbers(0, kPageNumber), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(file.Numbers(0, kYCbCrSubSampling), (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(file.Number(0, kYCbCrPositioning), 2u);
    // Six rationals, a black and a white level for each component: 0 and 255 for luminance, 128
    // and 255 for each of the two chroma components.
    EXPECT_EQ(file.Numbers(0, kReferenceBlackWhite),
              (std::vector<uint32_t>{0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1}));

    // The strip's offset sits in the entry itself, and it is the stream's start.
    const TiffEntry* offsets = page.Find(kStripOffsets);
    ASSERT_NE(offsets, nullptr);
    EXPECT_EQ(offsets->count, 1u);
    // With a count of 1 the 32-bit offset fits in the entry, so field is the strip's offset
    // itself. With more strips it would be the offset of a list.
    const uint32_t start = offsets->field;
    const uint32_t count = file.Number(0, kStripByteCounts);
    // The stream follows the last value directly and ends with the file, so nothing is left
    // between or behind them.
    EXPECT_EQ(start, ValueAreaEnd(page));
    EXPECT_EQ(start + count, file.bytes().size());
    const std::vector<uint8_t> strip = file.Strip(0, 0);
    EXPECT_TRUE(StartsWith(strip, {0xFF, 0xD8}));
    EXPECT_TRUE(EndsWithEoi(strip));
    const FrameSize frame = FrameOf(strip);
    EXPECT_EQ(frame.width, 40u);
    EXPECT_EQ(frame.height, 24u);
    const std::vector<uint8_t> codes = Codes(SplitSegments(strip));
    // The markers for quantisation tables, Huffman tables, baseline frame and scan. All four in
    // one strip show that it can be decoded by itself, as no shared tables tag is present.
    for (const uint8_t code : {0xDB, 0xC4, 0xC0, 0xDA}) {
        EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << std::hex << int{code};
    }
}

// ---------------------------------------------------------------- layouts

struct LayoutCase {
    const char* name;
    int32_t format;
    int32_t bits;
    int32_t quality;
    uint32_t photometric;
    uint32_t bitsPerSample;
    uint32_t samples;
    // YCbCrSubSampling, or {0, 0} when the page has none.
    uint32_t subsampling[2];
    bool lossless;
};

class TiffLayoutTest : public TiffSaveTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TiffLayoutTest, DirectoryDescribesTheLayout) {
    const LayoutCase& c = GetParam();
    const int32_t channels = c.bits == 24 ? 3 : 1;
    HostImage bitmap(MakeTestImage(24, 16, channels), 1);
    // The depth must be given here, as 8, 12 and 16 bits all start from a one-channel picture.
    // That is why the call is made directly and not through SaveAndRead.
    SaveCall call(path, bitmap.get(), c.bits, c.format, c.quality);
    ASSERT_EQ(call.Run(), 1);
    const TiffFile file = TiffFile::Read(path);
    ASSERT_TRUE(file.valid());
    ExpectWellFormedDirectory(file, 0);
    const TiffPage& page = file.page(0);
    EXPECT_EQ(file.Number(0, kCompression), 7u);
    EXPECT_EQ(file.Number(0, kPhotometric), c.photometric);
    EXPECT_EQ(file.Number(0, kSamplesPerPixel), c.samples);
    // One value for each sample: 8, 8, 8 for colour and a single 12 for a 12-bit grey page.
    EXPECT_EQ(file.Numbers(0, kBitsPerSample), std::vector<uint32_t>(c.samples, c.bitsPerSample));
    // The three YCbCr tags come and go together. Grey pages have no chroma, and lossless colour is
    // stored as RGB, so neither has them.
    if (c.subsampling[0] != 0) {
        EXPECT_EQ(file.Numbers(0, kYCbCrSubSampling), (std::vector<uint32_t>{c.subsampling[0], c.subsampling[1]}));
        EXPECT_TRUE(page.Has(kYCbCrPositioning));
        EXPECT_TRUE(page.Has(kReferenceBlackWhite));
    } else {
        EXPECT_FALSE(page.Has(kYCbCrSubSampling));
        EXPECT_FALSE(page.Has(kYCbCrPositioning));
        EXPECT_FALSE(page.Has(kReferenceBlackWhite));
    }
    // A new-style stream describes itself: no old-style tags, lossless or not.
    for (uint16_t tag = kJpegProc; tag <= kJpegAcTables; ++tag) {
        EXPECT_FALSE(page.Has(tag)) << tag;
    }
    const std::vector<uint8_t> strip = file.Strip(0, 0);
    const std::vector<Segment> segments = SplitSegments(strip);
    // The frame marker shows the coding: 0xC3 is lossless, 0xC1 extended sequential for 12 bits
    // and 0xC0 baseline. Lossless is tested first because a lossless 12-bit page must have 0xC3,
    // not 0xC1.
    EXPECT_NE(FindSegment(segments, c.lossless ? 0xC3 : (c.bits == 12 ? 0xC1 : 0xC0)), nullptr);
}

// Format 24 appears twice: with quality 75 it is subsampled 2 by 1 with photometric 6, with
// quality 0 it becomes lossless RGB, photometric 2, and the subsampling of the format no longer
// applies.
const LayoutCase kLayoutCases[] = {
    {"Colour444", 11, 24, 75, 6, 8, 3, {1, 1}, false},
    {"Colour420", 22, 24, 75, 6, 8, 3, {2, 2}, false},
    {"Colour422", 24, 24, 75, 6, 8, 3, {2, 1}, false},
    {"Grey", 22, 8, 60, 1, 8, 1, {0, 0}, false},
    {"GreyTwelveBits", 11, 12, 60, 1, 12, 1, {0, 0}, false},
    {"LosslessColour", 24, 24, 0, 2, 8, 3, {0, 0}, true},
    {"LosslessGrey", 11, 8, 0, 1, 8, 1, {0, 0}, true},
    {"LosslessTwelveBits", 22, 12, 0, 1, 12, 1, {0, 0}, true},
    {"LosslessSixteenBits", 22, 16, 0, 1, 16, 1, {0, 0}, true},
};

INSTANTIATE_TEST_SUITE_P(Layouts, TiffLayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// TIFF JPEG pages are sequential whatever passes the request asks for.
TEST_F(TiffSaveTest, JpegPagesAreNeverProgressive) {
    TiffSaveOptions options;
    options.passes = 3;
    const TiffFile file = SaveAndRead(MakeTestImage(24, 16, 3), 22, 75, options);
    const std::vector<uint8_t> codes = Codes(SplitSegments(file.Strip(0, 0)));
    // 0xC0 is the baseline frame and 0xC2 the progressive one. Checking for both also catches a
    // stream with no frame of either kind.
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0xC0), codes.end());
    EXPECT_EQ(std::find(codes.begin(), codes.end(), 0xC2), codes.end());
}

// ---------------------------------------------------------------- old style

// One single strip is an old-style page: its stream carries its own tables,
// and the table tags point at copies of them.
TEST_F(TiffSaveTest, SingleStripPageIsOldStyleWithTableTags) {
    const TiffFile file = SaveAndRead(MakeTestImage(40, 24, 3), 22, 60, {kSaveSingleStrip});
    ExpectWellFormedDirectory(file, 0);
    const TiffPage& page = file.page(0);
    EXPECT_EQ(file.Number(0, kCompression), 6u);
    // Process 1 is the baseline sequential one. The restart interval of 0 means that the stream
    // has no restart markers.
    EXPECT_EQ(file.Number(0, kJpegProc), 1u);
    EXPECT_EQ(file.Number(0, kJpegRestartInterval), 0u);
    EXPECT_FALSE(page.Has(kJpegTables));
    EXPECT_FALSE(page.Has(kJpegPredictors));
    EXPECT_FALSE(page.Has(kJpegPointTransforms));
    const uint32_t start = file.Number(0, kStripOffsets);
    // The interchange tags name the same bytes as the strip, so a reader may start from either and
    // finds one complete stream.
    EXPECT_EQ(file.Number(0, kJpegInterchange), start);
    EXPECT_EQ(file.Number(0, kJpegInterchangeLength), file.Number(0, kStripByteCounts));
    EXPECT_EQ(start + file.Number(0, kStripByteCounts), file.bytes().size());
    const std::vector<uint8_t> strip = file.Strip(0, 0);
    EXPECT_TRUE(StartsWith(strip, {0xFF, 0xD8}));
    EXPECT_TRUE(EndsWithEoi(strip));
    const std::vector<Segment> segments = SplitSegments(strip);
    const Segment* dqt = FindSegment(segments, 0xDB);
    const Segment* dht = FindSegment(segments, 0xC4);
    ASSERT_NE(dqt, nullptr);
    ASSERT_NE(dht, nullptr);

    const std::vector<uint32_t> quant = file.Numbers(0, kJpegQTables);
    const std::vector<uint32_t> dc = file.Numbers(0, kJpegDcTables);
    const std::vector<uint32_t> ac = file.Numbers(0, kJpegAcTables);
    // One offset for each component. The lists are indexed below, so a wrong length must stop the
    // test here.
    ASSERT_EQ(quant.size(), 3u);
    ASSERT_EQ(dc.size(), 3u);
    ASSERT_EQ(ac.size(), 3u);
    // The stream's DQT holds table 0 (luminance) then table 1 (chrominance).
    const std::vector<uint8_t> luminance(dqt->payload.begin() + 1, dqt->payload.begin() + 65);
    const std::vector<uint8_t> chrominance(dqt->payload.begin() + 66, dqt->payload.begin() + 130);
    EXPECT_EQ(file.Slice(quant[0], 64), luminance);
    EXPECT_EQ(file.Slice(quant[1], 64), chrominance);
    // Both chroma components use the same table, so the third offset must lead to the same 64
    // values as the second.
    EXPECT_EQ(file.Slice(quant[2], 64), chrominance);
    // The first table of the DHT is the luminance DC table: 16 counts, then its symbols.
    size_t symbols = 0;
    // Byte 0 is the table's class and identifier. The next 16 bytes count the codes of each
    // length, and their sum is the number of symbols that follow. A table with 12 symbols is thus
    // 16 + 12 = 28 bytes long without its first byte.
    for (size_t i = 1; i <= 16; ++i) {
        symbols += dht->payload[i];
    }
    const std::vector<uint8_t> lumaDc(dht->payload.begin() + 1, dht->payload.begin() + 17 + static_cast<long>(symbols));
    EXPECT_EQ(file.Slice(dc[0], lumaDc.size()), lumaDc);
    // The copies are values of the directory, so they start on even offsets and lie in front of
    // the stream.
    for (const std::vector<uint32_t>* list : {&quant, &dc, &ac}) {
        for (uint32_t offset : *list) {
            EXPECT_EQ(offset % 2, 0u);
            EXPECT_LT(offset, start);
        }
    }
}

// ---------------------------------------------------------------- strips and tiles

TEST_F(TiffSaveTest, BigEndianPageOfThreeStripsSharesOneTablesStream) {
    TiffSaveOptions options;
    options.flags = kSaveBigEndian | kSaveStripSize;
    options.stripHeight = 16;
    const TiffFile file = SaveAndRead(MakeTestImage(40, 40, 3), 22, 75, options);
    // The big-endian header: MM, then 42 and the offset 8 with their high bytes first.
    EXPECT_TRUE(StartsWith(file.bytes(), {'M', 'M', 0, 42, 0, 0, 0, 8}));
    ExpectWellFormedDirectory(file, 0);
    const TiffPage& page = file.page(0);
    // The nominal height, although the last strip has only 8 rows; a reader works that out from
    // the image length.
    EXPECT_EQ(file.Number(0, kRowsPerStrip), 16u);
    EXPECT_FALSE(page.Has(kJpegInterchange));
    EXPECT_FALSE(page.Has(kJpegInterchangeLength));
    const TiffEntry* tables = page.Find(kJpegTables);
    ASSERT_NE(tables, nullptr);
    // Type 7 is undefined data, a plain run of bytes. It has no byte order, so the table stream is
    // the same in files of either order.
    EXPECT_EQ(tables->type, 7u);
    const std::vector<uint8_t> tableStream = file.Bytes(*tables);
    // The shared tables are a small JPEG stream of their own, with start and end markers but no
    // frame or scan.
    EXPECT_TRUE(StartsWith(tableStream, {0xFF, 0xD8}));
    EXPECT_TRUE(EndsWithEoi(tableStream));
    const std::vector<uint8_t> codes = Codes(SplitSegments(tableStream));
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0xDB), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0xC4), codes.end());

    const std::vector<uint32_t> offsets = file.Numbers(0, kStripOffsets);
    const std::vector<uint32_t> counts = file.Numbers(0, kStripByteCounts);
    ASSERT_EQ(offsets.size(), 3u);
    ASSERT_EQ(counts.size(), 3u);
    // The tables are the last value in front of the strips, and the first strip follows without
    // padding. The strips then follow each other in the same way, so the offsets can be computed
    // from the counts alone.
    EXPECT_EQ(offsets[0], tables->field + tables->count);
    // 40 rows in strips of 16 leave 8 for the last one. Its frame header must give the real
    // height.
    const uint32_t heights[] = {16, 16, 8};
    for (size_t s = 0; s < 3; ++s) {
        if (s > 0) {
            EXPECT_EQ(offsets[s], offsets[s - 1] + counts[s - 1]);
        }
        const std::vector<uint8_t> strip = file.Strip(0, s);
        EXPECT_TRUE(StartsWith(strip, {0xFF, 0xD8})) << s;
        EXPECT_TRUE(EndsWithEoi(strip)) << s;
        const std::vector<uint8_t> stripCodes = Codes(SplitSegments(strip));
        // Quantisation tables belong in the shared stream only. A copy in each strip would still
        // decode but would waste the space that sharing saves.
        EXPECT_EQ(std::count(stripCodes.begin(), stripCodes.end(), 0xDB), 0) << s;
        EXPECT_EQ(FrameOf(strip).height, heights[s]) << s;
        EXPECT_EQ(FrameOf(strip).width, 40u) << s;
    }
    EXPECT_EQ(offsets[2] + counts[2], file.bytes().size());
}

// Tiles at the right and bottom edges keep their full size: the rows and
// columns outside the image are coded too.
TEST_F(TiffSaveTest, TilesHaveTheirFullSizeAtTheImageEdges) {
    TiffSaveOptions options;
    options.flags = kSaveStripSize;
    options.stripWidth = 16;
    options.stripHeight = 16;
    const TiffFile file = SaveAndRead(MakeTestImage(40, 36, 3), 11, 75, options);
    ExpectWellFormedDirectory(file, 0);
    const TiffPage& page = file.page(0);
    // Tiled pages use the four tile tags in place of the strip tags. Having both would leave a
    // reader unsure which layout is meant.
    EXPECT_FALSE(page.Has(kRowsPerStrip));
    EXPECT_FALSE(page.Has(kStripOffsets));
    EXPECT_EQ(file.Number(0, kTileWidth), 16u);
    EXPECT_EQ(file.Number(0, kTileLength), 16u);
    const std::vector<uint32_t> offsets = file.Numbers(0, kTileOffsets);
    // 40 columns need three tiles of 16 and 36 rows need three as well, so there are 9.
    ASSERT_EQ(offsets.size(), 9u);
    ASSERT_EQ(file.Numbers(0, kTileByteCounts).size(), 9u);
    EXPECT_TRUE(page.Has(kJpegTables));
    for (size_t t = 0; t < 9; ++t) {
        const std::vector<uint8_t> tile = file.Strip(0, t);
        EXPECT_TRUE(StartsWith(tile, {0xFF, 0xD8})) << t;
        EXPECT_TRUE(EndsWithEoi(tile)) << t;
        // The last tile of a row covers columns 32 to 47, though the image ends at 39. Its frame
        // is still 16 wide, unlike the last strip of a page, which is cut to the rows that remain.
        EXPECT_EQ(FrameOf(tile).width, 16u) << t;
        EXPECT_EQ(FrameOf(tile).height, 16u) << t;
    }
}

struct StripSizeCase {
    const char* name;
    int32_t format;
    int32_t stripWidth;
    int32_t stripHeight;
};

class TiffStripSizeTest : public TiffSaveTest, public ::testing::WithParamInterface<StripSizeCase> {};

// A strip or tile that does not hold whole MCUs is refused, and no file is left.
TEST_P(TiffStripSizeTest, PartialMcusAreRefused) {
    const StripSizeCase& c = GetParam();
    TiffSaveOptions options;
    options.flags = kSaveStripSize;
    options.stripWidth = c.stripWidth;
    options.stripHeight = c.stripHeight;
    // The image is 48 by 48, so the result does not depend on leftover rows or columns: only the
    // requested size can be the reason for the refusal.
    EXPECT_EQ(SaveTiffPage(path, MakeTestImage(48, 48, 3), c.format, 75, options), kResultBadStripSize);
    EXPECT_FALSE(FileExists(path));
}

// Format 22 has MCUs of 16 by 16, so 8 rows are half of one and a width of 24 is one and a half.
// Format 11 has MCUs of 8 by 8, and 12 rows are one and a half.
const StripSizeCase kStripSizeCases[] = {
    {"StripHeightOfHalfAnMcu", 22, 0, 8},
    {"StripHeightNotOfWholeMcus", 11, 0, 12},
    {"TileWidthNotOfWholeMcus", 22, 24, 16},
};

INSTANTIATE_TEST_SUITE_P(Sizes, TiffStripSizeTest, ::testing::ValuesIn(kStripSizeCases),
                         [](const ::testing::TestParamInfo<StripSizeCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- comments and host tags

void SetComment(CommentRecord& record, uint32_t identifier, const char* text) {
    // The length leaves out the closing NUL, so "abc" gives a count of 3 in the directory and
    // stays small enough for the entry.
    record.pairs[identifier] = {text, static_cast<uint32_t>(std::strlen(text))};
}

TEST_F(TiffSaveTest, ShortCommentSitsInItsEntryAndLongOnesFollowInTagOrder) {
    auto record = std::make_unique<CommentRecord>();
    SetComment(*record, 5, "abc");
    TiffFile file = SaveAndRead(MakeTestImage(16, 16, 1), 22, 75, {}, record.get());
    const TiffEntry* make = file.page(0).Find(kMake);
    ASSERT_NE(make, nullptr);
    EXPECT_EQ(make->type, 2u);
    EXPECT_EQ(make->count, 3u);
    // Read at fieldAt, the place of the value field in the file, because a text of 3 bytes lies in
    // the entry and has no offset.
    EXPECT_EQ(file.Slice(make->fieldAt, 3), (std::vector<uint8_t>{'a', 'b', 'c'}));

    *record = CommentRecord{};
    // Set in the order 5, 7, 0, whose tags are 271, 269 and 315. The values must come out sorted
    // by tag, so the order of the identifiers cannot be what decides.
    SetComment(*record, 5, "0123456789");
    SetComment(*record, 7, "document");
    SetComment(*record, 0, "an artist");
    file = SaveAndRead(MakeTestImage(16, 16, 1), 22, 75, {}, record.get());
    ExpectWellFormedDirectory(file, 0);
    const TiffPage& page = file.page(0);
    make = page.Find(kMake);
    const TiffEntry* document = page.Find(kDocumentName);
    const TiffEntry* artist = page.Find(kArtist);
    ASSERT_NE(make, nullptr);
    ASSERT_NE(document, nullptr);
    ASSERT_NE(artist, nullptr);
    EXPECT_EQ(make->count, 10u);
    const std::string text(reinterpret_cast<const char*>(file.Bytes(*make).data()), 10);
    EXPECT_EQ(text, "0123456789");
    // The values follow the resolutions, in tag order.
    EXPECT_GT(document->field, page.Find(kYResolution)->field);
    EXPECT_GT(page.Find(kYResolution)->field, page.Find(kXResolution)->field);
    EXPECT_LT(document->field, make->field);
    EXPECT_LT(make->field, artist->field);
    // The text has 9 bytes, but values take even lengths, so 10 bytes must fit in front of the
    // strip.
    EXPECT_LE(artist->field + 10, file.Number(0, kStripOffsets));
}

TEST_F(TiffSaveTest, HostTagsJoinTheDirectoryUnlessThePageHasThemAlready) {
    const uint16_t shortValue = 7;
    const char unique[] = "unique-id-01";
    const uint32_t width = 999;
    const uint16_t pageNumber[2] = {5, 5};
    const uint16_t other = 8;
    TagNode nodes[6] = {};
    // Each node gives a tag, a type, a count, a pointer to the value and the next node. The first
    // two are new to the page and are taken over as they are.
    nodes[0] = {40001, 3, 1, &shortValue, &nodes[1]};
    nodes[1] = {42016, 2, 12, unique, &nodes[2]};
    // The page writes this tag and the page number itself, and its own values win. The 999 and the
    // pair 5, 5 must not turn up in the file.
    nodes[2] = {kImageWidth, 4, 1, &width, &nodes[3]};
    nodes[3] = {kPageNumber, 3, 2, pageNumber, &nodes[4]};
    // A second node with the same tag but the value 8. The first one wins, so 7 is expected below
    // and the tag may occur only once.
    nodes[4] = {40001, 3, 1, &other, &nodes[5]};
    // Type 0 is not a TIFF type and has no size, so the node is left out.
    nodes[5] = {40002, 0, 1, &other, nullptr};
    const TiffFile file = SaveAndRead(MakeTestImage(16, 16, 3), 11, 75, {}, nullptr, nodes);
    ExpectWellFormedDirectory(file, 0);
    const TiffPage& page = file.page(0);
    EXPECT_EQ(file.Number(0, 40001), 7u);
    const TiffEntry* id = page.Find(42016);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(file.Bytes(*id), std::vector<uint8_t>(unique, unique + 12));
    EXPECT_EQ(file.Number(0, kImageWidth), 16u);
    EXPECT_EQ(file.Numbers(0, kPageNumber), (std::vector<uint32_t>{0, 0}));
    EXPECT_FALSE(page.Has(40002));
    EXPECT_EQ(std::count_if(page.entries.begin(), page.entries.end(),
                            [](const TiffEntry& entry) { return entry.tag == 40001; }),
              1);
}

// The record's IPTC datasets go into tag 33723, led by the record version,
// behind the host tags' values.
TEST_F(TiffSaveTest, IptcDatasetsFollowTheHostTagsInTheirOwnEntry) {
    auto record = std::make_unique<CommentRecord>();
    // Identifiers 184 and 192 become the datasets 5 and 25 of record 2. They are given out of
    // reach of the plain TIFF tags, so a single entry must collect them both.
    SetComment(*record, 184, "hello");
    SetComment(*record, 192, "key");
    const char unique[] = "unique-id-01";
    TagNode node = {42016, 2, 12, unique, nullptr};
    TiffSaveOptions options;
    options.flags = kSaveStripSize;
    // 16 rows in strips of 8 make two strips, so the page has a shared tables tag. The last check
    // needs it to show that the datasets come in front of the tables.
    options.stripHeight = 8;
    const TiffFile file = SaveAndRead(MakeTestImage(16, 16, 1), 22, 75, options, record.get(), &node);
    ExpectWellFormedDirectory(file, 0);
    const TiffPage& page = file.page(0);
    const TiffEntry* iptc = page.Find(33723);
    ASSERT_NE(iptc, nullptr);
    EXPECT_EQ(iptc->type, 1u);
    // Each dataset is 1C, the record 2, its number, a 2-byte length with the high byte first, and
    // the data. The first is the version, 0 with the value 2; then 5 with the 5 letters of "hello"
    // and 25 with the 3 of "key".
    const std::vector<uint8_t> expected = {0x1C, 2, 0,    0,   2,   0,   2,   0x1C, 2,   5,   0, 5, 'h',
                                           'e',  'l', 'l', 'o', 0x1C, 2, 25,  0,    3,   'k', 'e', 'y'};
    EXPECT_EQ(file.Bytes(*iptc), expected);
    EXPECT_GT(iptc->field, page.Find(42016)->field);
    EXPECT_LT(iptc->field, page.Find(kJpegTables)->field);
}

// A list that comes back on itself gives each of its tags once.
TEST_F(TiffSaveTest, HostTagListThatLoopsEndsAtTheRepeatedNode) {
    const uint16_t first = 1;
    const uint16_t second = 2;
    TagNode nodes[2] = {};
    nodes[0] = {40001, 3, 1, &first, &nodes[1]};
    // The second node points back to the first, so following the links until null would never end.
    nodes[1] = {40002, 3, 1, &second, &nodes[0]};
    const TiffFile file = SaveAndRead(MakeTestImage(8, 8, 1), 11, 75, {}, nullptr, nodes);
    ExpectWellFormedDirectory(file, 0);
    EXPECT_EQ(file.Number(0, 40001), 1u);
    EXPECT_EQ(file.Number(0, 40002), 2u);
    // Both tags are higher than those of the page itself, so they must be the last two entries,
    // each there once.
    EXPECT_EQ(file.page(0).entries.back().tag, 40002u);
    EXPECT_EQ(file.page(0).entries[file.page(0).entries.size() - 2].tag, 40001u);
}

// ---------------------------------------------------------------- proprietary pages

struct ProprietaryCase {
    const char* name;
    int32_t channels;
    int32_t quality;
    int32_t passes;
    int32_t height;
    uint32_t photometric;
    // Only the upper four bits of the byte are compared, in two steps: the top bit, which is set
    // for the interlaced page, and the three below it.
    uint8_t samplingBits;
    uint8_t streamFlags;
};

class TiffProprietaryTest : public TiffSaveTest, public ::testing::WithParamInterface<ProprietaryCase> {};

// The strip begins with the 14-byte page header; the directory gives the
// image's full size, also for an interlaced page.
TEST_P(TiffProprietaryTest, PageIsOneStripBehindItsPageHeader) {
    const ProprietaryCase& c = GetParam();
    TiffSaveOptions options;
    options.passes = c.passes;
    const TiffFile file = SaveAndRead(MakeTestImage(32, c.height, c.channels), 138, c.quality, options);
    ExpectWellFormedDirectory(file, 0);
    const TiffPage& page = file.page(0);
    EXPECT_EQ(file.Number(0, kCompression), 34709u);
    EXPECT_EQ(file.Number(0, kPhotometric), c.photometric);
    EXPECT_EQ(file.Number(0, kSamplesPerPixel), static_cast<uint32_t>(c.channels));
    // Compared with the full height also when the quality of 150 makes the page interlaced, so a
    // directory that gave the size of one field would fail.
    EXPECT_EQ(file.Number(0, kImageLength), static_cast<uint32_t>(c.height));
    EXPECT_EQ(file.Number(0, kRowsPerStrip), static_cast<uint32_t>(c.height));
    for (const uint16_t tag : {kJpegProc, kJpegInterchange, kJpegRestartInterval, kJpegTables, kYCbCrSubSampling}) {
        EXPECT_FALSE(page.Has(tag)) << tag;
    }
    ASSERT_EQ(file.Numbers(0, kStripOffsets).size(), 1u);
    const std::vector<uint8_t> strip = file.Strip(0, 0);
    // The header bytes are indexed below, so a strip too short for them must stop the test first.
    ASSERT_GE(strip.size(), 14u);
    // The header starts with its own length, little-endian, in a page that is little-endian as
    // well.
    EXPECT_EQ(Le32At(strip, 0), 14u);
    EXPECT_EQ(strip[5] & 0x80, c.samplingBits & 0x80);
    EXPECT_EQ(strip[5] & 0x70, c.samplingBits & 0x70);
    // Byte 6 is 0x0C for the page saved with 3 passes and 0 for the others.
    EXPECT_EQ(strip[6], c.streamFlags);
    EXPECT_EQ(file.Number(0, kStripOffsets) + strip.size(), file.bytes().size());
}

// Passes of 3 make the stream progressive. The interlaced case has 20 rows where the others have
// 24.
const ProprietaryCase kProprietaryCases[] = {
    {"Colour", 3, 50, 0, 24, 2, 0x10, 0},
    {"Grey", 1, 50, 0, 24, 1, 0x60, 0},
    {"Progressive", 3, 50, 3, 24, 2, 0x10, 0x0C},
    {"Interlaced", 3, 150, 0, 20, 2, 0x80, 0},
};

INSTANTIATE_TEST_SUITE_P(Pages, TiffProprietaryTest, ::testing::ValuesIn(kProprietaryCases),
                         [](const ::testing::TestParamInfo<ProprietaryCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- adding pages

// The bytes of the old file, except one 4-byte field, are where they were.
void ExpectUnchangedExcept(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, uint32_t field) {
    // This ASSERT leaves only this helper, not the test that calls it. It keeps the loop from
    // reading past the end of a file that became shorter.
    ASSERT_GE(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        if (i >= field && i < field + 4) {
            continue;
        }
        if (before[i] != after[i]) {
            ADD_FAILURE() << "byte " << i << " changed";
            // Stops at the first difference, since a shifted file would otherwise report almost
            // every byte.
            return;
        }
    }
}

TEST_F(TiffSaveTest, AppendedPagesFollowTheLastOneWithTheirIndex) {
    ASSERT_EQ(SaveTiffPage(path, MakeTestImage(24, 16, 3), 22, 75), 1);
    // The file has one, two and then three pages. Page number 2 is just past the end, the all-ones
    // number means the end, and 9 lies far beyond it; all three append.
    for (const uint32_t pageNumber : {2u, 0xFFFFFFFFu, 9u}) {
        const TiffFile before = TiffFile::Read(path);
        TiffSaveOptions options;
        options.pageNumber = pageNumber;
        ASSERT_EQ(SaveTiffPage(path, MakeTestImage(16, 8, 1), 11, 75, options), 1) << pageNumber;
        const TiffFile after = TiffFile::Read(path);
        ASSERT_TRUE(after.valid());
        const size_t count = before.pages().size();
        ASSERT_EQ(after.pages().size(), count + 1);
        const TiffPage& last = before.page(count - 1);
        // The one field that may change is the next field of the last directory, behind its 2-byte
        // count and 12-byte entries. It was 0 and now leads to the new page.
        ExpectUnchangedExcept(before.bytes(), after.bytes(), last.offset + 2 + 12 * last.entries.size());
        // Rounds the old size up to an even number, as directories must start on one: 101 becomes
        // 102 and 100 stays 100.
        EXPECT_EQ(after.page(count).offset, (before.bytes().size() + 1) / 2 * 2);
        // The index counts from 0 and is the page's real place. The page saved with number 9
        // becomes the fourth and says 3.
        EXPECT_EQ(after.Numbers(count, kPageNumber), (std::vector<uint32_t>{static_cast<uint32_t>(count), 0}));
        EXPECT_EQ(after.Number(count, kImageWidth), 16u);
        ExpectWellFormedDirectory(after, count);
        // The page's offsets count from the file's start.
        EXPECT_TRUE(StartsWith(after.Strip(count, 0), {0xFF, 0xD8}));
    }
}

TEST_F(TiffSaveTest, PageAddedToABigEndianFileKeepsItsByteOrder) {
    TiffSaveOptions first;
    first.flags = kSaveBigEndian;
    ASSERT_EQ(SaveTiffPage(path, MakeTestImage(24, 16, 3), 22, 75, first), 1);
    TiffSaveOptions second;
    // The second save does not ask for big-endian. The order of the file must win, since one file
    // can have only one.
    second.pageNumber = 2;
    ASSERT_EQ(SaveTiffPage(path, MakeTestImage(24, 16, 3), 24, 75, second), 1);
    const TiffFile file = TiffFile::Read(path);
    ASSERT_TRUE(file.bigEndian());
    ASSERT_EQ(file.pages().size(), 2u);
    EXPECT_EQ(file.Number(1, kImageWidth), 24u);
    EXPECT_EQ(file.Numbers(1, kYCbCrSubSampling), (std::vector<uint32_t>{2, 1}));
    EXPECT_TRUE(StartsWith(file.Strip(1, 0), {0xFF, 0xD8}));
}

TEST_F(TiffSaveTest, InsertedPageGoesInFrontOfTheRequestedOne) {
    // The pages are told apart by their widths: 24 for the first and 16 for the second, then 8 and
    // 40 for the inserted ones.
    ASSERT_EQ(SaveTiffPage(path, MakeTestImage(24, 16, 3), 22, 75), 1);
    TiffSaveOptions append;
    append.pageNumber = 2;
    ASSERT_EQ(SaveTiffPage(path, MakeTestImage(16, 16, 3), 22, 75, append), 1);

    // Flag 0x0800 renumbers the pages behind; 0x0400 leaves them alone.
    TiffSaveOptions renumbering;
    renumbering.flags = kSaveInsertRenumber;
    // In front of page 1 means at the start of the file. The widths become 8, 24, 16, and the old
    // pages move from the numbers 0 and 1 to 1 and 2.
    renumbering.pageNumber = 1;
    ASSERT_EQ(SaveTiffPage(path, MakeTestImage(8, 8, 1), 11, 75, renumbering), 1);
    TiffFile file = TiffFile::Read(path);
    ASSERT_EQ(file.pages().size(), 3u);
    EXPECT_EQ(file.Number(0, kImageWidth), 8u);
    EXPECT_EQ(file.Numbers(0, kPageNumber), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(file.Numbers(1, kPageNumber), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(file.Numbers(2, kPageNumber), (std::vector<uint32_t>{2, 0}));

    TiffSaveOptions keeping;
    keeping.flags = kSaveInsertPage;
    // In front of page 3, the one 16 wide. The new page takes index 2, and the page behind it
    // keeps its own 2 because this flag does not renumber, so 2 occurs twice.
    keeping.pageNumber = 3;
    ASSERT_EQ(SaveTiffPage(path, MakeTestImage(40, 8, 1), 11, 75, keeping), 1);
    file = TiffFile::Read(path);
    ASSERT_EQ(file.pages().size(), 4u);
    const uint32_t widths[] = {8, 24, 40, 16};
    const uint32_t indexes[] = {0, 1, 2, 2};
    for (size_t p = 0; p < 4; ++p) {
        EXPECT_EQ(file.Number(p, kImageWidth), widths[p]) << p;
        EXPECT_EQ(file.Numbers(p, kPageNumber), (std::vector<uint32_t>{indexes[p], 0})) << p;
    }
}

// ---------------------------------------------------------------- failures

// Saves with the n-th write (or allocation) failing, for every n until a
// save succeeds. A failed save answers with a negative code, leaves nothing
// allocated or open, and leaves the file as it was (or none at all).
class TiffFailureTest : public TiffSaveTest {
protected:
    // The kind of kernel call that is made to fail, which Sweep passes on to the matching test
    // hook.
    enum class Fault { kWrite, kAllocation };

    // The picture is noisy and finely quantised, so that its stream takes
    // several of the sink's buffers.
    void Sweep(Fault fault, int32_t format, int32_t quality, const TiffSaveOptions& options,
               const std::vector<uint8_t>* existing) {
        HostImage bitmap(NoisyImage(320, 192), 1);
        uint32_t failures = 0;
        // Each round lets the save get one call further before the fault strikes, so every call is
        // hit once. The first n beyond the number of calls lets the save succeed and ends the
        // sweep. The upper bound only stops a save that never succeeds.
        for (uint32_t n = 1; n < 100000; ++n) {
            // The starting point is restored in each round, so a round does not depend on what the
            // one before it left.
            if (existing != nullptr) {
                WriteFileBytes(path, *existing);
            } else {
                std::filesystem::remove(path);
            }
            SaveCall call(path, bitmap.get(), 24, format, quality);
            ApplyTiffOptions(call, options);
            // Reset before the fault is armed, so that n counts the calls of this save alone, and
            // again after the run, so that the checks and the next preparation are not hit by it.
            KernelTestReset();
            if (fault == Fault::kWrite) {
                KernelTestFailWrite(n);
            } else {
                KernelTestFailAllocation(n);
            }
            const int32_t result = call.Run();
            KernelTestReset();
            // Checked after failures and the final success alike. Each start in the log must have
            // its end, also when the save broke off between the two.
            EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), 0u) << n;
            EXPECT_EQ(KernelTestOpenHandles(), 0u) << n;
            EXPECT_EQ(call.log.ends, call.log.starts) << n;
            if (result == 1) {
                // A sweep that succeeds almost at once has not tested anything; more than two
                // failures show that the faults really reached the save.
                EXPECT_GT(failures, 2u);
                const TiffFile file = TiffFile::Read(path);
                // Sweep also runs formats that write plain JPEG or proprietary files. Those must
                // not parse as TIFF, so valid() is expected to be false for them.
                const bool tiff = format == 11 || format == 22 || format == 24 || format == 138;
                EXPECT_EQ(file.valid(), tiff);
                if (tiff) {
                    EXPECT_EQ(file.pages().size(), existing != nullptr ? TiffFile(*existing).pages().size() + 1 : 1u);
                }
                return;
            }
            ++failures;
            // A result of 0 is neither success nor an error and must not pass for a failed save.
            ASSERT_LT(result, 0) << n;
            if (fault == Fault::kAllocation) {
                // An allocation failure has one fixed code. For a failed write only the sign is
                // checked.
                EXPECT_EQ(result, kResultNoMemory) << n;
            }
            if (existing != nullptr) {
                EXPECT_EQ(ReadFileBytes(path), *existing) << "failure " << n << " changed the file";
            } else {
                EXPECT_FALSE(FileExists(path)) << "failure " << n << " left a file";
            }
        }
        ADD_FAILURE() << "no save succeeded";
    }

    // Returns the bytes as the starting point of a sweep. The second page is a small grey one with
    // an odd width and height, so the two pages differ in layout.
    std::vector<uint8_t> TwoPageFile() {
        EXPECT_EQ(SaveTiffPage(path, MakeTestImage(24, 16, 3), 22, 75), 1);
        TiffSaveOptions append;
        append.pageNumber = 2;
        EXPECT_EQ(SaveTiffPage(path, MakeTestImage(17, 9, 1), 11, 75, append), 1);
        return ReadFileBytes(path);
    }
};

// Adds kSaveStripSize to the given flags, without which the sizes would not be asked for. A width
// of 0 gives strips of the full width.
TiffSaveOptions StripOptions(uint32_t flags, int32_t width, int32_t height, uint32_t pageNumber) {
    TiffSaveOptions options;
    options.flags = flags | kSaveStripSize;
    options.stripWidth = width;
    options.stripHeight = height;
    options.pageNumber = pageNumber;
    return options;
}

TEST_F(TiffFailureTest, FailedNewFileIsRemoved) {
    // Quality 2 keeps the stream large for the sweeps over writes, so that they have several to
    // fail. The sweeps over allocations use ordinary qualities.
    Sweep(Fault::kWrite, 22, 2, StripOptions(0, 0, 16, 0), nullptr);
    // 320 by 192 in tiles of 16 by 16 makes 20 by 12, or 240 tiles, so the lists of offsets and
    // counts are long as well.
    Sweep(Fault::kWrite, 11, 2, StripOptions(kSaveBigEndian, 16, 16, 0), nullptr);
    Sweep(Fault::kWrite, 24, 2, {kSaveSingleStrip}, nullptr);
    Sweep(Fault::kWrite, 138, 2, {}, nullptr);
    Sweep(Fault::kAllocation, 22, 75, StripOptions(0, 0, 16, 0), nullptr);
    Sweep(Fault::kAllocation, 24, 60, {kSaveSingleStrip}, nullptr);
    Sweep(Fault::kAllocation, 138, 50, {0, 0, 0, 0, 3}, nullptr);
}

TEST_F(TiffFailureTest, FailedAppendLeavesTheFileAsItWas) {
    const std::vector<uint8_t> existing = TwoPageFile();
    // Page number 3 is one past the two existing pages and appends, as does the all-ones number in
    // the other two sweeps.
    Sweep(Fault::kWrite, 22, 2, StripOptions(0, 16, 16, 3), &existing);
    Sweep(Fault::kWrite, 138, 2, {0, 0, 0, 0xFFFFFFFF, 3}, &existing);
    // Strips of 8 rows are allowed here because format 24 subsamples only across, which makes its
    // MCUs 8 rows high.
    Sweep(Fault::kAllocation, 24, 75, StripOptions(0, 0, 8, 0xFFFFFFFF), &existing);
}

TEST_F(TiffFailureTest, FailedInsertLeavesTheFileAsItWas) {
    const std::vector<uint8_t> existing = TwoPageFile();
    TiffSaveOptions insert;
    // Inserting at the front has to change the header's link to the first directory and the
    // numbers of both old pages. A failure after one of those changes must put the old bytes back.
    insert.flags = kSaveInsertRenumber;
    insert.pageNumber = 1;
    Sweep(Fault::kWrite, 22, 2, insert, &existing);
    insert.flags = kSaveInsertPage;
    // In front of page 2 it is the next field of the first directory that changes, and this flag
    // leaves the numbers alone.
    insert.pageNumber = 2;
    Sweep(Fault::kAllocation, 11, 75, insert, &existing);
}

TEST_F(TiffFailureTest, FailedJpegAndProprietaryFilesAreRemoved) {
    // These formats write no TIFF file, so only the removal of the unfinished file is at stake.
    // They take no existing file, as there are no pages to add to.
    Sweep(Fault::kWrite, 21, 2, {}, nullptr);
    Sweep(Fault::kWrite, 5, -1, {}, nullptr);
    Sweep(Fault::kWrite, 20, 2, {0, 0, 0, 0, 3}, nullptr);
}

}  // namespace
}  // namespace vorn::test
