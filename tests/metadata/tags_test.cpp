/*
 * Runs fltGetTag and fltSetTag on small TIFF files and Exif JPEGs that the builders here put
 * together, without help from outside tools. A typical test writes such a file, edits it through
 * SetTags, then reads tags back with GetTag and compares the raw bytes with those from before. Two
 * rules recur: an edit appends to the TIFF data so that old offsets stay good, and an edit that
 * fails leaves the file as it was. The builders give the same bytes for the same arguments, and
 * several tests call one again to learn the offsets inside a file written earlier. Failing writes
 * and allocations, looping directories and overflowing counts are covered towards the end.
 */
#include <filesystem>

#include "metadata/tags_fixture.h"

namespace vorn::test {
namespace {

using namespace tagging;

class TagsTest : public KernelLeakCheck {};

constexpr uint16_t kMake = 271;
constexpr uint16_t kSoftware = 305;
constexpr uint16_t kOrientation = 274;
// Its value is the offset of the Exif directory, counted from the start of the TIFF block. Tests
// read it to find that directory after an edit may have moved it.
constexpr uint16_t kExifPointer = 34665;
// This tag and the maker note live in the Exif directory, so a lookup in the main directory must
// not find them.
constexpr uint16_t kExposureTime = 33434;
constexpr uint16_t kMakerNote = 37500;

// A value of each type, host order, short enough to sit in the entry or
// long enough to need its own place.
struct TypedValue {
    const char* name;
    uint16_t type;
    // In elements: the "rational" case has count 2 and sixteen bytes.
    uint32_t count;
    std::vector<uint8_t> bytes;
};

// Covers both sides of the four-byte limit of an entry's value field: "ascii inline" fills it
// exactly, "byte outside" needs six bytes. Values such as 0x1234 read differently when their bytes
// are swapped, so a missed or doubled swap shows. Positions matter, because a value's index gives
// its tag: NullBufferGivesTypeAndCountOnly expects "ascii outside" at index 3, tag 50003.
std::vector<TypedValue> EveryType() {
    return {
        {"byte inline", 1, 3, {1, 2, 250}},
        {"byte outside", 1, 6, {1, 2, 3, 4, 5, 6}},
        {"ascii inline", 2, 4, {'a', 'b', 'c', 0}},
        {"ascii outside", 2, 9, {'V', 'o', 'r', 'n', ' ', 't', 'a', 'g', 0}},
        {"short inline", 3, 1, BytesOf<uint16_t>({0xBEEF})},
        {"two shorts inline", 3, 2, BytesOf<uint16_t>({7, 0x8001})},
        {"shorts outside", 3, 3, BytesOf<uint16_t>({1, 0x1234, 0xFFFF})},
        {"long inline", 4, 1, BytesOf<uint32_t>({0x12345678})},
        {"longs outside", 4, 2, BytesOf<uint32_t>({0xDEADBEEF, 42})},
        {"rational", 5, 2, BytesOf<uint32_t>({1, 3, 22, 7})},
        {"sbyte inline", 6, 2, {0x80, 0x7F}},
        {"undefined outside", 7, 5, {0, 0xFF, 0x10, 0x20, 0x30}},
        {"sshort inline", 8, 1, BytesOf<int16_t>({-2})},
        {"sshorts outside", 8, 4, BytesOf<int16_t>({-1, 2, -3, 4})},
        {"slong inline", 9, 1, BytesOf<int32_t>({-100000})},
        {"srational", 10, 1, BytesOf<int32_t>({-5, 9})},
        {"float inline", 11, 1, BytesOf<float>({1.5f})},
        {"doubles outside", 12, 2, BytesOf<double>({3.25, -0.125})},
    };
}

// A one-page TIFF file whose directory holds one entry per value, tags from
// 50000 on.
std::vector<uint8_t> TiffWithValues(const std::vector<TypedValue>& values, bool big) {
    TiffBytes tiff(big);
    // Width and height come first because a TIFF directory lists its entries in ascending tag
    // order, and the values start at 50000.
    std::vector<RawEntry> entries = {Short(256, 8), Short(257, 8)};
    for (size_t i = 0; i < values.size(); ++i) {
        const TypedValue& value = values[i];
        const auto tag = static_cast<uint16_t>(50000 + i);
        // The table holds host order; a big-endian file needs each element reversed, and each half
        // of a rational on its own.
        const std::vector<uint8_t> stored = InFileOrder(value.type, value.bytes, big);
        // Up to four bytes go into the entry itself. Anything longer is appended to the file
        // first, and the entry gets the offset where it landed.
        entries.push_back(stored.size() <= 4 ? InlineBytes(tag, value.type, value.count, stored)
                                             : At(tag, value.type, value.count, tiff.Append(stored)));
    }
    // The directory goes in last, since its entries need the offsets of the values appended in the
    // loop.
    tiff.SetFirst(tiff.AddDirectory(entries));
    return tiff.bytes;
}

TEST_F(TagsTest, GetTagReadsEveryTypeInlineAndOutsideInBothOrders) {
    const std::vector<TypedValue> values = EveryType();
    for (const bool big : {false, true}) {
        const std::string path = TempPath(big ? "big.tif" : "little.tif");
        WriteFileBytes(path, TiffWithValues(values, big));
        for (size_t i = 0; i < values.size(); ++i) {
            const TagValue got = GetTag(path, kFormatTiff, static_cast<uint16_t>(50000 + i));
            EXPECT_EQ(got.result, kResultSuccess) << values[i].name << (big ? " MM" : " II");
            EXPECT_EQ(got.type, values[i].type) << values[i].name;
            EXPECT_EQ(got.count, values[i].count) << values[i].name;
            // The same host-order bytes are expected from both files, so the filter has to undo
            // the order of the file it reads.
            EXPECT_EQ(got.bytes, values[i].bytes) << values[i].name << (big ? " MM" : " II");
        }
    }
}

TEST_F(TagsTest, NullBufferGivesTypeAndCountOnly) {
    const std::string path = TempPath("one.tif");
    WriteFileBytes(path, TiffWithValues(EveryType(), false));
    // Built by hand because GetTag follows a successful first call with a second one that has a
    // buffer. Here the buffer is never set.
    auto request = std::make_unique<TagRequest>();
    uint16_t type = 0;
    uint32_t count = 0;
    request->fileName = path.c_str();
    request->tagId = 50003;
    request->typeOut = &type;
    request->countOut = &count;
    request->fileInfo.format = kFormatTiff;
    // Tag 50003 is the fourth entry of EveryType: ASCII, eight characters and a NUL, hence type 2
    // and count 9.
    EXPECT_EQ(fltGetTag(request.get()), kResultSuccess);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(count, 9u);
    // With no place for type or count either, the call still has to succeed and must not write
    // through the null pointers.
    request->typeOut = nullptr;
    request->countOut = nullptr;
    EXPECT_EQ(fltGetTag(request.get()), kResultSuccess);
}

TEST_F(TagsTest, MissingTagsPagesAndUnknownTypesGiveTheirCodes) {
    PageChain chain = MakePageChain(3, true);
    TiffBytes& tiff = chain.tiff;
    // A fourth page with a value of a type the filter does not know.
    const uint32_t odd = tiff.AddDirectory({Short(256, 13), At(50000, 13, 1, 99)});
    // Links the odd directory behind the third one, which makes it page 4 and the last page.
    tiff.SetNext(chain.directories.back(), odd);
    const std::string path = TempPath("pages.tif");
    WriteFileBytes(path, tiff.bytes);
    EXPECT_EQ(GetTag(path, kFormatTiff, 999).result, kResultTagNotFound);
    // The chain has four pages, so 5 is the first number past its end.
    EXPECT_EQ(GetTag(path, kFormatTiff, 256, {5}).result, kResultNoSuchPage);
    // The widths tell the pages apart: 10, 11 and 12 for the chain and 13 for the added page.
    // Pages 0 and 1 both mean the first, -1 means the last, and a directory offset overrides the
    // page number, as the final row shows with page 0 and the offset of page 3.
    const struct {
        PageChoice page;
        uint16_t width;
    } pages[] = {{{0}, 10}, {{1}, 10}, {{2}, 11}, {{3}, 12}, {{-1}, 13}, {{0, chain.directories[2]}, 12}};
    for (const auto& c : pages) {
        const TagValue width = GetTag(path, kFormatTiff, 256, c.page);
        EXPECT_EQ(width.result, kResultSuccess) << c.page.page;
        EXPECT_EQ(width.bytes, BytesOf<uint16_t>({c.width})) << c.page.page;
    }
    // Its type and count are told; its value is not handed out.
    const TagValue odd13 = GetTag(path, kFormatTiff, 50000, {4});
    EXPECT_EQ(odd13.type, 13);
    EXPECT_EQ(odd13.count, 1u);
    // The fixture counts one byte per element for a type it does not know, so when the first call
    // succeeds a second one with a buffer follows, and that one has to refuse.
    EXPECT_EQ(odd13.result, kResultBadTagType);
    EXPECT_EQ(GetTag(TempPath("absent.tif"), kFormatTiff, 256).result, kResultCannotOpen);
}

// An Exif block like a camera's: a main directory, an Exif directory with
// a maker note whose inside holds an offset into the block (as many makers
// do), and a thumbnail directory.
struct ExifSample {
    // The offsets below are counted from the start of this block, not from the start of the JPEG
    // file.
    std::vector<uint8_t> block;
    uint32_t makerNote = 0;  // where the maker note's bytes start
    // Where the eight bytes lie that the maker note refers to. No directory entry mentions them,
    // so an edit that repacked the block would lose them or leave the note's offset pointing
    // elsewhere.
    uint32_t makerTarget = 0;
    std::vector<uint8_t> makerBytes;
    uint32_t thumbnail = 0;
    std::vector<uint8_t> thumbnailBytes;
    // Where the Exif directory starts before any edit; tests compare it with the pointer they read
    // afterwards.
    uint32_t exifDirectory = 0;
};

// Works from the inside out: values first, then the Exif and thumbnail directories, then the main
// directory, because each step needs the offsets of what it refers to.
ExifSample MakeExifSample(bool big, const std::vector<RawEntry>& extraMain = {}) {
    ExifSample sample;
    TiffBytes tiff(big);
    const uint32_t make = tiff.Append({'V', 'o', 'r', 'n', 'C', 'a', 'm', 0});
    sample.makerTarget = tiff.Append({1, 2, 3, 4, 5, 6, 7, 8});
    // The four zero bytes are a gap that the copy below fills with makerTarget in the block's byte
    // order. The filter sees the note as opaque bytes and cannot adjust such an offset, which is
    // why the note's surroundings have to stay put.
    sample.makerBytes = {'M', 'K', 'N', 'T', 0, 0, 0, 0};
    const std::vector<uint8_t> target = InFileOrder(4, BytesOf<uint32_t>({sample.makerTarget}), big);
    std::copy(target.begin(), target.end(), sample.makerBytes.begin() + 4);
    sample.makerNote = tiff.Append(sample.makerBytes);
    const uint32_t exposure = tiff.Append(InFileOrder(5, BytesOf<uint32_t>({1, 250}), big));
    // A stub with the JPEG start and end markers around a tiny segment. It is compared as bytes
    // and never decoded here.
    sample.thumbnailBytes = {0xFF, 0xD8, 0xFF, 0xDB, 0, 4, 1, 2, 0xFF, 0xD9};
    sample.thumbnail = tiff.Append(sample.thumbnailBytes);
    sample.exifDirectory = tiff.AddDirectory({At(kExposureTime, 5, 1, exposure), At(kMakerNote, 7, 8, sample.makerNote),
                                              Long(40962, 640), Long(40963, 480)});
    // 513 and 514 give the thumbnail's offset and length. This directory becomes the main one's
    // successor, so the filter counts it as page 2.
    const uint32_t second = tiff.AddDirectory(
        {Long(513, sample.thumbnail), Long(514, static_cast<uint32_t>(sample.thumbnailBytes.size()))});
    std::vector<RawEntry> main = {At(kMake, 2, 8, make), Short(kOrientation, 1),
                                  Long(kExifPointer, sample.exifDirectory)};
    // Extra entries go behind the Exif pointer, so pass tags above 34665 to keep the directory in
    // ascending order.
    main.insert(main.end(), extraMain.begin(), extraMain.end());
    tiff.SetFirst(tiff.AddDirectory(main, second));
    sample.block = tiff.bytes;
    return sample;
}

// The range is not checked; at plus count must lie within from.
std::vector<uint8_t> Bytes(const std::vector<uint8_t>& from, uint32_t at, size_t count) {
    return std::vector<uint8_t>(from.begin() + at, from.begin() + static_cast<std::ptrdiff_t>(at + count));
}

TEST_F(TagsTest, JpegTagsComeFromTheFirstApp1SegmentOnly) {
    const ExifSample sample = MakeExifSample(true);
    const std::vector<uint8_t> exif = ExifSegment(sample.block);
    // An APP1 segment with a different identifier, as XMP uses one. It shares the marker 0xE1 with
    // Exif, so the marker alone does not tell them apart.
    const std::vector<uint8_t> foreign = Segment(0xE1, {'h', 't', 't', 'p', ':', '/', '/', 0});
    const struct {
        const char* name;
        std::vector<std::vector<uint8_t>> segments;
        int32_t expected;
    } cases[] = {{"exif first", {exif, foreign}, kResultSuccess},
                 {"foreign first", {foreign, exif}, kResultTagNotFound},
                 {"no app1", {}, kResultTagNotFound}};
    for (const auto& c : cases) {
        const std::string path = TempPath("exif.jpg");
        WriteFileBytes(path, WithSegments(TestJpeg(), c.segments));
        const TagValue make = GetTag(path, kFormatExif, kMake);
        EXPECT_EQ(make.result, c.expected) << c.name;
        if (c.expected == kResultSuccess) {
            EXPECT_EQ(make.bytes, (std::vector<uint8_t>{'V', 'o', 'r', 'n', 'C', 'a', 'm', 0}));
            // Tags of the Exif directory are not in the main one; page 2 is the
            // thumbnail's directory.
            EXPECT_EQ(GetTag(path, kFormatExif, kExposureTime).result, kResultTagNotFound);
            EXPECT_EQ(GetTag(path, kFormatExif, 513, {2}).bytes, BytesOf<uint32_t>({sample.thumbnail}));
        }
    }
}

TEST_F(TagsTest, SetTagRoundTripsEveryTypeOnTiffPages) {
    const std::vector<TypedValue> values = EveryType();
    for (const bool big : {false, true}) {
        const std::string path = TempPath("page.tif");
        const std::vector<uint8_t> before = MakePageChain(1, big).tiff.bytes;
        WriteFileBytes(path, before);
        TagList list;
        for (size_t i = 0; i < values.size(); ++i) {
            list.Add(static_cast<uint16_t>(50000 + i), values[i].type, values[i].count, values[i].bytes);
        }
        ASSERT_EQ(SetTags(path, list.head()), kResultSuccess);
        const std::vector<uint8_t> after = ReadFileBytes(path);
        // What was there stays; the directory lives at the new end.
        ASSERT_GT(after.size(), before.size());
        // The first eight bytes are left out because the header's link to the first directory, at
        // bytes 4 to 7, has to change when that directory moves.
        EXPECT_TRUE(std::equal(before.begin() + 8, before.end(), after.begin() + 8));
        const uint32_t directory = Get32(after, 4, big);
        // The new directory must start at or behind the old end of the file. TIFF also wants
        // directories on even offsets, so an odd file length calls for a padding byte, which the
        // next check covers.
        EXPECT_GE(directory, before.size());
        EXPECT_EQ(directory % 2, 0u);
        for (size_t i = 0; i < values.size(); ++i) {
            const TagValue got = GetTag(path, kFormatTiff, static_cast<uint16_t>(50000 + i));
            EXPECT_EQ(got.type, values[i].type) << values[i].name;
            EXPECT_EQ(got.bytes, values[i].bytes) << values[i].name << (big ? " MM" : " II");
        }
        // The page's own Software value was not in the list and has to be carried into the new
        // directory.
        EXPECT_EQ(GetTag(path, kFormatTiff, 305).bytes, (std::vector<uint8_t>{'p', 'g', 0}));
    }
}

TEST_F(TagsTest, ReplacedTagOnALaterPageIsRelinkedFromThePreviousPage) {
    const PageChain chain = MakePageChain(3);
    // Three ways to choose a page: by number, by directory offset and as the last one. The second
    // number is the page that should change.
    const struct {
        SetOptions options;
        uint32_t page;
    } cases[] = {{{kFormatTiff, 2}, 2}, {{kFormatTiff, 0, chain.directories[2]}, 3}, {{kFormatTiff, kLastPage}, 3}};
    for (const auto& c : cases) {
        const std::string path = TempPath("chain.tif");
        WriteFileBytes(path, chain.tiff.bytes);
        TagList list;
        list.Ascii(kSoftware, "replaced");
        ASSERT_EQ(SetTags(path, list.head(), c.options), kResultSuccess) << c.page;
        const std::vector<uint8_t> after = ReadFileBytes(path);
        // The link to a page sits in the directory before it: for page 2 that is index 0, for page
        // 3 index 1. Page 1 cannot be put in this table, as its link is in the file header.
        const uint32_t link = chain.tiff.NextField(chain.directories[c.page - 2]);
        EXPECT_GE(Get32(after, link, false), chain.tiff.bytes.size()) << c.page;
        for (uint32_t page = 1; page <= 3; ++page) {
            const TagValue software = GetTag(path, kFormatTiff, kSoftware, {static_cast<int32_t>(page)});
            const std::string text(software.bytes.begin(), software.bytes.end());
            // The edited page has the new text, eight letters and a NUL, while the other pages
            // keep "pg" and its NUL.
            EXPECT_EQ(text, page == c.page ? std::string("replaced", 9) : std::string("pg", 3)) << c.page;
            EXPECT_EQ(GetTag(path, kFormatTiff, 256, {static_cast<int32_t>(page)}).bytes,
                      BytesOf<uint16_t>({static_cast<uint16_t>(9 + page)}));
        }
    }
    const std::string path = TempPath("chain.tif");
    WriteFileBytes(path, chain.tiff.bytes);
    TagList list;
    list.Ascii(kSoftware, "x");
    // A page past the end is refused before anything is written, as the comparison below confirms.
    EXPECT_EQ(SetTags(path, list.head(), {kFormatTiff, 5}), kResultNoSuchPage);
    EXPECT_EQ(ReadFileBytes(path), chain.tiff.bytes);
}

TEST_F(TagsTest, NothingToAddOrAForeignFileLeavesTheFileAlone) {
    const std::vector<uint8_t> tiff = MakePageChain(2).tiff.bytes;
    const std::string path = TempPath("same.tif");
    WriteFileBytes(path, tiff);
    // With no tags, size or marker list there is nothing to do, which counts as success and must
    // not touch the file.
    EXPECT_EQ(SetTags(path, nullptr), kResultSuccess);
    EXPECT_EQ(ReadFileBytes(path), tiff);
    // A JFIF file or a proprietary one takes the TIFF path.
    TagList list;
    list.Ascii(kSoftware, "x");
    const std::string jfif = TempPath("plain.jpg");
    WriteFileBytes(jfif, TestJpeg());
    // The file is a JPEG without a TIFF header, so treating it as TIFF must end in a bad stream
    // for each of these formats.
    for (const int32_t format : {kFormatJfif, 21, 23, 5}) {
        EXPECT_EQ(SetTags(jfif, list.head(), {format}), kResultBadStream) << format;
    }
    EXPECT_EQ(ReadFileBytes(jfif), TestJpeg());
    EXPECT_EQ(SetTags(TempPath("absent.tif"), list.head()), kResultCannotOpen);
    EXPECT_EQ(fltSetTag(nullptr), kResultMissingArgument);
}

// The file an edit of the sample JPEG starts from.
std::vector<uint8_t> SampleJpeg(bool big, const std::vector<RawEntry>& extraMain = {}) {
    const std::vector<uint8_t> xmp =
        Segment(0xE1, {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', 0, '<', 'x', '/', '>'});
    const std::vector<uint8_t> icc = Segment(0xE2, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1, 9});
    // The Exif segment has to come first: XMP is an APP1 segment too, and the filter takes tags
    // from the first of those. The other two are there to show that an edit leaves them alone.
    return WithSegments(TestJpeg(), {ExifSegment(MakeExifSample(big, extraMain).block), xmp, icc});
}

TEST_F(TagsTest, ExifEditKeepsEverySegmentValueAndOffsetItDidNotTouch) {
    for (const bool big : {false, true}) {
        // Built with the same arguments as the block inside SampleJpeg, so its offsets hold for
        // the file written below.
        const ExifSample sample = MakeExifSample(big);
        const std::vector<uint8_t> before = SampleJpeg(big);
        const std::string path = TempPath("edit.jpg");
        WriteFileBytes(path, before);
        TagList list;
        // The new maker needs 32 bytes where the old one had 8, so it cannot go into the old
        // place. The last two entries try to set the Exif pointer and the thumbnail offset to 8;
        // both belong to the block's structure, and the checks at the end expect their original
        // values.
        list.Ascii(kMake, "A maker with a much longer name")
            .Add(50001, 5, 1, BytesOf<uint32_t>({1, 3}))
            .Add(kExifPointer, 4, 1, BytesOf<uint32_t>({8}))
            .Add(513, 4, 1, BytesOf<uint32_t>({8}));
        ASSERT_EQ(SetTags(path, list.head(), {kFormatExif}), kResultSuccess) << big;
        const std::vector<uint8_t> after = ReadFileBytes(path);
        EXPECT_FALSE(LeftoverRewrite(path));

        const JpegLayout oldLayout = WalkJpeg(before);
        const JpegLayout newLayout = WalkJpeg(after);
        ASSERT_EQ(newLayout.segments.size(), oldLayout.segments.size());
        // Starts at 1 because segment 0 is the Exif segment, the one that is meant to change.
        for (size_t i = 1; i < oldLayout.segments.size(); ++i) {
            EXPECT_EQ(newLayout.segments[i].payload, oldLayout.segments[i].payload) << "segment " << i;
        }
        EXPECT_EQ(ScanData(after), ScanData(before));

        // The old block is still there byte for byte, apart from the header's
        // link to the new first directory; the maker note and the thumbnail
        // keep their offsets, and the byte order stays.
        const std::vector<uint8_t> block = ExifBlockOf(after);
        // Must be an assertion: the comparisons below read the new block up to the old one's size.
        ASSERT_GT(block.size(), sample.block.size());
        EXPECT_EQ(block[0], big ? 'M' : 'I');
        EXPECT_TRUE(std::equal(sample.block.begin() + 8, sample.block.end(), block.begin() + 8));
        EXPECT_EQ(Bytes(block, sample.makerNote, 8), sample.makerBytes);
        EXPECT_EQ(Bytes(block, sample.makerTarget, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

        const TagValue make = GetTag(path, kFormatExif, kMake);
        EXPECT_EQ(std::string(make.bytes.begin(), make.bytes.end()),
                  std::string("A maker with a much longer name", 32));
        EXPECT_EQ(GetTag(path, kFormatExif, 50001).bytes, BytesOf<uint32_t>({1, 3}));
        EXPECT_EQ(GetTag(path, kFormatExif, kOrientation).bytes, BytesOf<uint16_t>({1}));
        // Still the old offset: nothing in the Exif directory changed, so it did not move, and the
        // 8 from the host's list was not taken.
        EXPECT_EQ(GetTag(path, kFormatExif, kExifPointer).bytes, BytesOf<uint32_t>({sample.exifDirectory}));
        EXPECT_EQ(GetTag(path, kFormatExif, 513, {2}).bytes, BytesOf<uint32_t>({sample.thumbnail}));
        EXPECT_EQ(Bytes(block, sample.thumbnail, sample.thumbnailBytes.size()), sample.thumbnailBytes);
    }
}

TEST_F(TagsTest, ExifPixelDimensionsFollowTheImageSize) {
    const std::string path = TempPath("size.jpg");
    WriteFileBytes(path, SampleJpeg(false));
    // No tag list at all: the width 227 and height 149 alone cause the edit, which changes tags
    // 40962 and 40963 in the Exif directory.
    ASSERT_EQ(SetTags(path, nullptr, {kFormatExif, 0, 0, 227, 149}), kResultSuccess);
    // The Exif block is a TIFF file of its own: read its Exif directory by offset.
    const std::vector<uint8_t> block = ExifBlockOf(ReadFileBytes(path));
    const std::string tiff = TempPath("block.tif");
    WriteFileBytes(tiff, block);
    const uint32_t exif = Get32(GetTag(path, kFormatExif, kExifPointer).bytes, 0, false);
    // The changed Exif directory is written anew behind the old data, and the main directory's
    // pointer follows it there.
    EXPECT_GT(exif, MakeExifSample(false).exifDirectory);
    EXPECT_EQ(GetTag(tiff, kFormatTiff, 40962, {0, exif}).bytes, BytesOf<uint32_t>({227}));
    EXPECT_EQ(GetTag(tiff, kFormatTiff, 40963, {0, exif}).bytes, BytesOf<uint32_t>({149}));
    // An entry that was not changed moves along with the directory and must still lead to its
    // value, 1/250.
    EXPECT_EQ(GetTag(tiff, kFormatTiff, kExposureTime, {0, exif}).bytes, BytesOf<uint32_t>({1, 250}));
    // Nothing to change: the file stays as it is.
    const std::vector<uint8_t> edited = ReadFileBytes(path);
    // The dimensions already match, so a second identical call must not append yet another copy of
    // the directories.
    EXPECT_EQ(SetTags(path, nullptr, {kFormatExif, 0, 0, 227, 149}), kResultSuccess);
    EXPECT_EQ(ReadFileBytes(path), edited);
}

TEST_F(TagsTest, ExifJpegsWithoutABlockToEditSayWhy) {
    TagList list;
    list.Ascii(kSoftware, "x");
    const std::vector<uint8_t> foreign = Segment(0xE1, {'h', 't', 't', 'p', ':', '/', '/', 0});
    // The extra tag claims 65400 bytes from offset 8, and the resize makes the block long enough
    // to hold them. A segment's length field has 16 bits and covers itself and the six identifier
    // bytes: 65500 + 8 = 65508, which leaves 27 bytes. The new main directory with its five
    // entries takes 2 + 5 * 12 + 4 = 66 bytes and does not fit.
    std::vector<uint8_t> huge = MakeExifSample(false, {At(50000, 7, 65400, 8)}).block;
    huge.resize(65500, 0x55);
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        int32_t expected;
    } cases[] = {
        {"no app1", TestJpeg(), kResultNothingUpdated},
        {"foreign app1", WithSegments(TestJpeg(), {foreign}), kResultOk},
        {"block that outgrows a segment", WithSegments(TestJpeg(), {ExifSegment(huge)}), kResultSegmentOverflow}};
    // The codes differ, but in each case the file stays the same byte for byte and no temporary
    // file is left beside it.
    for (const auto& c : cases) {
        const std::string path = TempPath("no-exif.jpg");
        WriteFileBytes(path, c.file);
        EXPECT_EQ(SetTags(path, list.head(), {kFormatExif}), c.expected) << c.name;
        EXPECT_EQ(ReadFileBytes(path), c.file) << c.name;
        EXPECT_FALSE(LeftoverRewrite(path));
    }
}

// A marker list holding one Exif segment whose main directory has a private
// tag, a comment tag, a structural tag and an Exif and a GPS directory.
std::vector<uint8_t> MarkerListBytes() {
    // Big-endian on purpose: the files it is carried into are little-endian in
    // MarkerListEntriesAreCarriedOverByTheRule, so the values must change byte order on the way.
    TiffBytes tiff(true);
    const uint32_t number = tiff.Append(InFileOrder(5, BytesOf<uint32_t>({28, 10}), true));
    const uint32_t exif = tiff.AddDirectory({At(33437, 5, 1, number), Short(kOrientation, 3)});
    const uint32_t gps = tiff.AddDirectory({InlineBytes(1, 2, 2, {'N', 0})});
    tiff.SetFirst(tiff.AddDirectory(
        {Ascii(kSoftware, "lst"), Short(282, 9), Long(50010, 77), Long(kExifPointer, exif), Long(34853, gps)}));
    // A comment segment goes first, so the filter has to step over it to reach the Exif one. The
    // list is a bare run of segments without a JPEG start marker.
    std::vector<uint8_t> list = Segment(0xFE, {'c'});
    const std::vector<uint8_t> segment = ExifSegment(tiff.bytes);
    list.insert(list.end(), segment.begin(), segment.end());
    return list;
}

// The sub-directories can be reached only by offset in a TIFF file. For a JPEG, exifFile is
// therefore its Exif block written out on its own; for a TIFF it is the same file as path.
void ExpectCarriedOver(const std::string& path, int32_t format, const std::string& exifFile, PageChoice exif) {
    EXPECT_EQ(GetTag(path, format, 50010).bytes, BytesOf<uint32_t>({77}));
    // 282 is the structural tag of the list: it describes the image the list came from and must
    // not be carried over.
    EXPECT_EQ(GetTag(path, format, 282).result, kResultTagNotFound);
    const TagValue software = GetTag(path, format, kSoftware);
    EXPECT_EQ(std::string(software.bytes.begin(), software.bytes.end()), std::string("lst", 4));
    // 28 and 10 in host order, although the list stores them big-endian.
    EXPECT_EQ(GetTag(exifFile, kFormatTiff, 33437, exif).bytes, BytesOf<uint32_t>({28, 10}));
    const uint32_t gps = Get32(GetTag(path, format, 34853).bytes, 0, false);
    EXPECT_EQ(GetTag(exifFile, kFormatTiff, 1, {0, gps}).bytes, (std::vector<uint8_t>{'N', 0}));
    // The list's GPS directory holds just tag 1, so the filter has to supply tag 0, the GPS
    // version, with 2 2 0 0.
    EXPECT_EQ(GetTag(exifFile, kFormatTiff, 0, {0, gps}).bytes, (std::vector<uint8_t>{2, 2, 0, 0}));
}

TEST_F(TagsTest, MarkerListEntriesAreCarriedOverByTheRule) {
    std::vector<uint8_t> bytes = MarkerListBytes();
    // Points into bytes without copying, so the vector must stay alive and must not reallocate.
    // The last part of the test uses this link to damage the list in place.
    MarkerList markers{kMarkerListMagic, static_cast<uint32_t>(bytes.size()), bytes.data()};
    {
        const std::string path = TempPath("carry.jpg");
        WriteFileBytes(path, SampleJpeg(false));
        ASSERT_EQ(SetTags(path, nullptr, {kFormatExif, 0, 0, 0, 0, &markers}), kResultSuccess);
        const std::string block = TempPath("carry.tif");
        WriteFileBytes(block, ExifBlockOf(ReadFileBytes(path)));
        const uint32_t exif = Get32(GetTag(path, kFormatExif, kExifPointer).bytes, 0, false);
        ExpectCarriedOver(path, kFormatExif, block, {0, exif});
        // The Exif directory keeps its own entries over the list's.
        EXPECT_EQ(GetTag(block, kFormatTiff, 40962, {0, exif}).bytes, BytesOf<uint32_t>({640}));
    }
    {
        PageChain chain = MakePageChain(1);
        const uint32_t exif = chain.tiff.AddDirectory({Short(40961, 1)});
        // Replaces the chain's first page with one that has an Exif directory of its own, so that
        // the carried entries must be merged into existing ones.
        const uint32_t page = chain.tiff.AddDirectory({Short(256, 10), Short(257, 4), Long(kExifPointer, exif)});
        chain.tiff.SetFirst(page);
        const std::string path = TempPath("carry.tif");
        WriteFileBytes(path, chain.tiff.bytes);
        ASSERT_EQ(SetTags(path, nullptr, {kFormatTiff, 0, 0, 0, 0, &markers}), kResultSuccess);
        const uint32_t moved = Get32(GetTag(path, kFormatTiff, kExifPointer).bytes, 0, false);
        // Merging makes the Exif directory longer, so it gets a new place and the page's pointer
        // must follow.
        EXPECT_GT(moved, exif);
        ExpectCarriedOver(path, kFormatTiff, path, {0, moved});
        // An entry the page's own directory had before the merge is still there afterwards.
        EXPECT_EQ(GetTag(path, kFormatTiff, 40961, {0, moved}).bytes, BytesOf<uint16_t>({1}));
    }
    // A list that is not a sequence of segments is refused, and nothing changes.
    bytes[0] = 0x00;
    const std::string path = TempPath("bad.tif");
    WriteFileBytes(path, MakePageChain(1).tiff.bytes);
    // The first byte of the list is no longer 0xFF, so it does not start with a segment. The
    // markers still point at the same bytes and need no update.
    EXPECT_EQ(SetTags(path, nullptr, {kFormatTiff, 0, 0, 0, 0, &markers}), kResultMissingArgument);
    EXPECT_EQ(ReadFileBytes(path), MakePageChain(1).tiff.bytes);
}

TEST_F(TagsTest, HostListsThatLoopOrOverflowDoNotRunAway) {
    const std::string path = TempPath("list.tif");
    WriteFileBytes(path, MakePageChain(1).tiff.bytes);
    TagList loop;
    loop.Add(50000, 3, 1, BytesOf<uint16_t>({5}));
    // The node is its own successor. The filter has to end its walk by itself and still apply the
    // tag.
    loop.head()->next = loop.head();
    EXPECT_EQ(SetTags(path, loop.head()), kResultSuccess);
    EXPECT_EQ(GetTag(path, kFormatTiff, 50000).bytes, BytesOf<uint16_t>({5}));
    const std::vector<uint8_t> edited = ReadFileBytes(path);
    TagList overflow;
    // 0x20000001 rationals of eight bytes make 0x100000008 bytes, which shrinks to 8 in 32 bits,
    // exactly the size of the data given. A check done in 32 bits would let this pass.
    overflow.Add(50001, 5, 0x20000001, BytesOf<uint32_t>({1, 2}));
    EXPECT_EQ(SetTags(path, overflow.head()), kResultMissingArgument);
    TagList missing;
    missing.Add(50002, 4, 2, {});
    // Set by hand, because an empty vector may or may not return null. The entry claims two longs
    // and has nothing behind it.
    missing.head()->data = nullptr;
    EXPECT_EQ(SetTags(path, missing.head()), kResultMissingArgument);
    EXPECT_EQ(ReadFileBytes(path), edited);
}

// One edit, run again with the n-th write (or allocation) failing for every
// n until it succeeds: the file is always the old one or the new one.
struct SweepCase {
    const char* name;
    bool jpeg;
    // Chooses what fails: allocations when true, writes when false.
    bool allocations;
};

class TagSweepTest : public KernelLeakCheck, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(TagSweepTest, FileIsTheOldOrTheCompleteNewOne) {
    const SweepCase& sweep = GetParam();
    const std::vector<uint8_t> before = sweep.jpeg ? SampleJpeg(true) : MakePageChain(2, true).tiff.bytes;
    std::vector<uint8_t> listBytes = MarkerListBytes();
    MarkerList markers{kMarkerListMagic, static_cast<uint32_t>(listBytes.size()), listBytes.data()};
    // Tag list, image size and marker list together, so that the sweep passes through as many
    // steps of an edit as possible.
    const SetOptions options{sweep.jpeg ? kFormatExif : kFormatTiff, 2, 0, 100, 50, &markers};
    const std::string path = TempPath("sweep.bin");
    TagList list;
    list.Ascii(kMake, "sweeping maker").Add(50000, 12, 1, BytesOf<double>({2.5}));
    WriteFileBytes(path, before);
    // One run without failures yields the complete new file that the sweep compares against. If it
    // equalled the old file, the sweep could not tell the two outcomes apart.
    ASSERT_EQ(SetTags(path, list.head(), options), kResultSuccess);
    const std::vector<uint8_t> after = ReadFileBytes(path);
    ASSERT_NE(after, before);
    bool done = false;
    // Each round lets a later step fail. Once n exceeds the number of writes or allocations in the
    // edit, nothing fails, the call succeeds and the loop ends. The limit of 2000 stops a filter
    // that never gets there.
    for (uint32_t n = 1; n < 2000 && !done; ++n) {
        WriteFileBytes(path, before);
        // Taken before the call, so that the checks below find a block or handle which a failed
        // edit did not give back.
        const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst) + KernelTestLiveBlocks(kKernelPoolSecond);
        const uint32_t handles = KernelTestOpenHandles();
        KernelTestReset();
        if (sweep.allocations) {
            KernelTestFailAllocation(n);
        } else {
            KernelTestFailWrite(n);
        }
        const int32_t result = SetTags(path, list.head(), options);
        KernelTestReset();
        done = result == kResultSuccess;
        // A half-written file matches neither side. The old content is demanded after a failure
        // and the new content after a success.
        EXPECT_EQ(ReadFileBytes(path), done ? after : before) << "failure " << n << " gave " << result;
        EXPECT_FALSE(LeftoverRewrite(path)) << n;
        EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst) + KernelTestLiveBlocks(kKernelPoolSecond), blocks) << n;
        EXPECT_EQ(KernelTestOpenHandles(), handles) << n;
        if (!done) {
            EXPECT_LT(result, 0) << n;
        }
    }
    // Fails when the loop reached its limit without a single success.
    EXPECT_TRUE(done);
}

// The names become part of the test names, where googletest accepts letters, digits and
// underscores but no spaces.
INSTANTIATE_TEST_SUITE_P(Edits, TagSweepTest,
                         ::testing::Values(SweepCase{"TiffWrites", false, false}, SweepCase{"JpegWrites", true, false},
                                           SweepCase{"TiffAllocations", false, true},
                                           SweepCase{"JpegAllocations", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Exif blocks that lie: every case must end with a result code, without a
// crash, a hang or a leak, and a failed edit leaves the file alone.
std::vector<std::pair<const char*, std::vector<uint8_t>>> HostileExifFiles() {
    std::vector<std::pair<const char*, std::vector<uint8_t>>> files;
    auto add = [&files](const char* name, const std::vector<uint8_t>& block) {
        files.emplace_back(name, WithSegments(TestJpeg(), {ExifSegment(block)}));
    };
    {
        // Sub-directories that point back at the main directory, many times over.
        TiffBytes tiff;
        std::vector<RawEntry> entries = {Ascii(kMake, "m")};
        for (int i = 0; i < 200; ++i) {
            entries.push_back(Long(static_cast<uint16_t>(i % 2 == 0 ? kExifPointer : 34853), 8));
        }
        // The header takes eight bytes and nothing has been appended yet, so the directory added
        // next lands at offset 8. Its 200 pointers and its own successor link all lead back to 8,
        // which makes the page chain endless too.
        tiff.SetFirst(8);
        tiff.AddDirectory(entries, 8);
        add("directories pointing into themselves", tiff.bytes);
    }
    {
        TiffBytes tiff;
        // 0x20000000 doubles of eight bytes make 0x100000000 bytes, which is 0 in 32 bits and
        // would look like an empty value.
        tiff.SetFirst(tiff.AddDirectory(
            {At(kMake, 2, 0x40000001, 8), At(50000, 12, 0x20000000, 8), Long(kExifPointer, 0x7FFFFFF0)}));
        add("counts overflowing 32 bits and a pointer past the block", tiff.bytes);
    }
    {
        TiffBytes tiff;
        tiff.SetFirst(0x1000);
        add("first directory past the block", tiff.bytes);
    }
    {
        TiffBytes tiff;
        const uint32_t at = tiff.AddDirectory({Ascii(kMake, "m")});
        tiff.SetFirst(at);
        // Overwrites the entry count of a directory that has one entry. At 12 bytes each, 5000
        // entries would take 60000 bytes.
        tiff.Put16(at, 5000);
        add("more entries than the block holds", tiff.bytes);
    }
    std::vector<uint8_t> truncated = WithSegments(TestJpeg(), {ExifSegment(MakeExifSample(false).block)});
    // Cuts the file inside its first segment, whose length field still gives the full size.
    truncated.resize(120);
    files.emplace_back("truncated segment", truncated);
    std::vector<uint8_t> shortPayload = TestJpeg();
    // Six identifier bytes and a single byte of block, where a TIFF header needs eight.
    const std::vector<uint8_t> tiny = Segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'I'});
    files.emplace_back("payload shorter than a header", WithSegments(shortPayload, {tiny}));
    return files;
}

TEST_F(TagsTest, HostileExifBlocksGiveResultCodes) {
    TagList list;
    list.Ascii(kSoftware, "x").Add(50000, 4, 1, BytesOf<uint32_t>({1}));
    std::vector<uint8_t> listBytes = MarkerListBytes();
    MarkerList markers{kMarkerListMagic, static_cast<uint32_t>(listBytes.size()), listBytes.data()};
    for (const auto& [name, file] : HostileExifFiles()) {
        const std::string path = TempPath("hostile.jpg");
        WriteFileBytes(path, file);
        for (const uint16_t tag : {kMake, uint16_t{50000}, kExifPointer}) {
            const TagValue value = GetTag(path, kFormatExif, tag);
            // 0 is also what TagValue starts with, so it is not accepted as an answer here, not
            // even for success.
            EXPECT_NE(value.result, 0) << name;
            if (value.result == kResultSuccess && !value.bytes.empty()) {
                // A value cannot be longer than the file it was read from; a larger one would mean
                // that a false count was believed.
                EXPECT_LE(value.bytes.size(), file.size()) << name;
            }
        }
        // Asking for the last page makes the filter follow the successor links, which never end in
        // the looping case.
        EXPECT_NE(GetTag(path, kFormatExif, kMake, {-1}).result, 0) << name;
        const int32_t result = SetTags(path, list.head(), {kFormatExif, 0, 0, 9, 9, &markers});
        // Success is allowed as well, since some of these blocks can still be edited. The
        // requirement concerns refusals, which must leave the file as it was.
        if (result != kResultSuccess) {
            EXPECT_EQ(ReadFileBytes(path), file) << name << " gave " << result;
        }
        EXPECT_FALSE(LeftoverRewrite(path)) << name;
    }
}

TEST_F(TagsTest, HostileMarkerListEndsWithACode) {
    // An Exif block in the list whose sub-directories point back at the main
    // directory, many times over.
    TiffBytes tiff;
    std::vector<RawEntry> entries;
    for (int i = 0; i < 300; ++i) {
        // Spreads the 300 entries evenly over three sub-directory tags, each pointing at offset 8,
        // the main directory itself. Following each pointer at each level would multiply the work
        // by 300 every time.
        entries.push_back(Long(static_cast<uint16_t>(i % 3 == 0 ? kExifPointer : (i % 3 == 1 ? 34853 : 40965)), 8));
    }
    tiff.SetFirst(8);
    tiff.AddDirectory(entries, 8);
    std::vector<uint8_t> bytes = ExifSegment(tiff.bytes);
    MarkerList markers{kMarkerListMagic, static_cast<uint32_t>(bytes.size()), bytes.data()};
    const std::string path = TempPath("list.tif");
    WriteFileBytes(path, MakePageChain(1).tiff.bytes);
    EXPECT_EQ(SetTags(path, nullptr, {kFormatTiff, 0, 0, 0, 0, &markers}), kResultSuccess);
    // Segments whose length runs past the list are cut to what it holds.
    bytes.resize(bytes.size() / 2);
    // Shrinking a vector does not move its data, so the pointer in markers stays good and just the
    // length needs an update. The segment's own length field still states the full size.
    markers.length = static_cast<uint32_t>(bytes.size());
    EXPECT_EQ(SetTags(path, nullptr, {kFormatTiff, 0, 0, 0, 0, &markers}), kResultSuccess);
}

}  // namespace
}  // namespace vorn::test
