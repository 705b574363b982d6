// The Exif block that fltSave writes into an Exif JPEG (formats 98 and 101),
// read back byte by byte: its directories and their values in both byte
// orders, the comment record's fields, host tags, entries carried over from
// a marker list, the stamp as a JPEG thumbnail, the size limit of an APP1
// segment, and what a failed save leaves behind.
#include "metadata/exif_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "encoder/encoder_fixture.h"
#include "encoder/save_fixture.h"
#include "encoder/tiff_fixture.h"
#include "metadata/comments_fields.h"
#include "metadata/tiff_fixture.h"

namespace vorn::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Tag numbers of TIFF and Exif entries. Tags that the tests name just once or twice, such as 282
// and 283 for the two resolutions, stand as plain numbers beside their expected values.
constexpr uint16_t kTagCompressionId = 259;
constexpr uint16_t kTagArtist = 315;
constexpr uint16_t kTagMake = 271;
constexpr uint16_t kTagResolutionUnitId = 296;
constexpr uint16_t kTagPositioning = 531;
constexpr uint16_t kTagBlackWhite = 532;
// The values of 34665 and 34853 are offsets of further directories, counted from the start of the
// TIFF block; SubDirectory follows them.
constexpr uint16_t kTagExif = 34665;
constexpr uint16_t kTagGps = 34853;
constexpr uint16_t kTagExposureTime = 33434;
constexpr uint16_t kTagFNumber = 33437;
constexpr uint16_t kTagIsoSpeed = 34855;
constexpr uint16_t kTagDateTimeOriginal = 36867;
constexpr uint16_t kTagUserComment = 37510;
constexpr uint16_t kTagMakerNote = 37500;
constexpr uint16_t kTagFocalPlaneUnit = 41488;
constexpr uint16_t kTagImageUniqueId = 42016;

// Copies the string's whole range, so NUL bytes inside it are kept and none is added at the end.
Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
// TIFF text counts its terminator, so "Ann" becomes four bytes.
Bytes WithNul(const std::string& text) {
    Bytes bytes = BytesOf(text);
    bytes.push_back(0);
    return bytes;
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

// A comment record whose values live beside it.
class Comments {
public:
    Comments() : record_(std::make_unique<CommentRecord>()) {}
    // Keeps a copy of the value and points the record's pair at that copy, so the caller may pass
    // a temporary. The Comments object must outlive the save that reads the record. Setting an id
    // twice repoints the pair; the earlier copy merely stays in values_.
    Comments& Set(uint32_t id, const Bytes& value) {
        values_.push_back(std::make_unique<Bytes>(value));
        record_->pairs[id] = CommentPair{values_.back()->data(), static_cast<uint32_t>(value.size())};
        return *this;
    }
    Comments& Text(uint32_t id, const std::string& text) { return Set(id, WithNul(text)); }
    // Stores the numbers as they lie in this machine's memory, not in the file's byte order. T
    // decides the width and so must be named at the call: {1, 250} as uint32_t is the eight bytes
    // of one rational, {200} as uint16_t is two bytes.
    template <typename T>
    Comments& Values(uint32_t id, std::initializer_list<T> values) {
        Bytes bytes(values.size() * sizeof(T));
        std::memcpy(bytes.data(), std::data(values), bytes.size());
        return Set(id, bytes);
    }
    CommentRecord* get() { return record_.get(); }

private:
    // Held on the heap so that the address given out by get() stays the same when a Comments is
    // moved.
    std::unique_ptr<CommentRecord> record_;
    // Each value has its own heap allocation: when this vector grows or is moved, the pointers
    // move but the bytes don't, and the record's pairs stay valid.
    std::vector<std::unique_ptr<Bytes>> values_;
};

// What one save is given besides its picture.
struct ExifSaveSpec {
    // 98 is the Exif format with 4:2:2 sampling and 101 the one with 4:2:0, as the layout cases
    // below expect.
    int32_t format = 98;
    int32_t width = 40;
    int32_t height = 24;
    // Lower numbers quantise more finely; the thumbnail case of the too-long test uses 2 to make
    // its stream as large as it can.
    int32_t quality = 20;
    uint32_t saveFlags = 0;
    CommentRecord* comments = nullptr;
    TagNode* tags = nullptr;
    MarkerList* markers = nullptr;
    HostBitmap* stamp = nullptr;
    // The picture; a test image of width by height when null.
    HostBitmap* bitmap = nullptr;
};

// What one save gave back. The result and the two conversion counters are filled in after a
// failure too; file, segments and block stay empty then.
struct SavedExif {
    int32_t result = 0;
    Bytes file;
    std::vector<Segment> segments;
    // The TIFF block behind "Exif" 0 0.
    Bytes block;
    int32_t conversions = 0;
    int32_t ends = 0;
};

// Runs one save and takes the written file apart. The file is read into memory before returning,
// so a later save to the same path doesn't disturb an earlier SavedExif.
SavedExif SaveExif(const std::string& path, const ExifSaveSpec& spec) {
    // Declared outside the branch because the call keeps a pointer to the bitmap inside it; the
    // picture has to live until Run has returned.
    std::unique_ptr<HostImage> image;
    if (spec.bitmap == nullptr) {
        image = std::make_unique<HostImage>(MakeTestImage(spec.width, spec.height, 3), 1);
    }
    HostBitmap* bitmap = spec.bitmap != nullptr ? spec.bitmap : image->get();
    auto call = std::make_unique<SaveCall>(path, bitmap, 24, spec.format, spec.quality);
    call->request.saveOptions.flags = spec.saveFlags;
    call->request.commentRecord = spec.comments;
    call->request.tagList = spec.tags;
    call->request.markerList = spec.markers;
    call->request.stampBitmap = spec.stamp;
    SavedExif saved;
    saved.result = call->Run();
    // Copied before the early return below, since the failure tests compare the two counters after
    // saves that wrote no file.
    saved.conversions = call->log.starts;
    saved.ends = call->log.ends;
    if (saved.result != kResultSuccess) {
        return saved;
    }
    saved.file = ReadFileBytes(path);
    saved.segments = SplitSegments(saved.file);
    for (const Segment& segment : saved.segments) {
        // The literal is six bytes long, "Exif", the written NUL and the one the compiler appends,
        // which is the whole prefix. The size test comes first so that the comparison can't read
        // past a short payload.
        if (segment.code == 0xE1 && segment.payload.size() > 6 &&
            std::memcmp(segment.payload.data(), "Exif\0", 6) == 0) {
            // Offsets in a TIFF block count from its byte-order mark, so with the six prefix bytes
            // cut off an offset is a plain index into block. The first Exif segment is taken;
            // without one, block stays empty.
            saved.block.assign(segment.payload.begin() + 6, segment.payload.end());
            break;
        }
    }
    return saved;
}

// One directory of a TIFF block at offset, as the file holds it.
TiffPage DirectoryAt(const TiffFile& file, uint32_t offset) {
    TiffPage page;
    page.offset = offset;
    // A directory is a two-byte count, twelve bytes per entry and a four-byte offset of the next
    // directory. With six entries at offset 8, the entries start at 10, 22 and so on up to 70, and
    // the next offset lies at 8 + 2 + 72 = 82.
    const uint32_t count = file.U16(offset);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = offset + 2 + 12 * i;
        // The last member records where the entry's value field lies, so that a value of up to
        // four bytes can be read in place instead of through an offset.
        page.entries.push_back({static_cast<uint16_t>(file.U16(at)), static_cast<uint16_t>(file.U16(at + 2)),
                                file.U32(at + 4), file.U32(at + 8), at + 8});
    }
    page.next = file.U32(offset + 2 + 12 * count);
    return page;
}

// Follows an entry that must be a single LONG (type 4). A non-void function can't use the ASSERT
// macros, so a bad pointer is recorded as a failure and an empty page returned, in which ValueOf
// and NumbersOf then find nothing.
TiffPage SubDirectory(const TiffFile& file, const TiffPage& parent, uint16_t tag) {
    const TiffEntry* pointer = parent.Find(tag);
    if (pointer == nullptr || pointer->type != 4 || pointer->count != 1) {
        ADD_FAILURE() << "no sub-directory " << tag;
        return {};
    }
    return DirectoryAt(file, pointer->field);
}

// Keeps the order of the file, so a comparison with a list of tags also catches entries that are
// out of order or doubled.
std::vector<uint16_t> TagsOf(const TiffPage& page) {
    std::vector<uint16_t> tags;
    for (const TiffEntry& entry : page.entries) {
        tags.push_back(entry.tag);
    }
    return tags;
}

// A missing entry gives an empty value, so a comparison with expected bytes fails with a message
// instead of following a null pointer.
Bytes ValueOf(const TiffFile& file, const TiffPage& page, uint16_t tag) {
    const TiffEntry* entry = page.Find(tag);
    return entry == nullptr ? Bytes{} : file.Bytes(*entry);
}

// Rationals come as two numbers, numerator then denominator: a resolution of 96 reads as {96, 1}.
std::vector<uint32_t> NumbersOf(const TiffFile& file, const TiffPage& page, uint16_t tag) {
    const TiffEntry* entry = page.Find(tag);
    return entry == nullptr ? std::vector<uint32_t>{} : file.Numbers(*entry);
}

// Entries in ascending order; every value outside its entry even, behind
// the directory and inside the block.
void ExpectWellFormed(const TiffFile& file, const TiffPage& page) {
    // First byte behind the directory: two for the count, four for the next offset and twelve per
    // entry. Six entries at offset 8 end at 8 + 6 + 72 = 86.
    const uint32_t end = page.offset + 6 + 12 * static_cast<uint32_t>(page.entries.size());
    EXPECT_EQ(page.offset % 2, 0u);
    for (size_t i = 0; i < page.entries.size(); ++i) {
        const TiffEntry& entry = page.entries[i];
        if (i > 0) {
            // Strictly less, so a tag that appears twice fails as well as one out of order.
            EXPECT_LT(page.entries[i - 1].tag, entry.tag);
        }
        // Up to four bytes lie in the field itself, where the number is data and not an offset;
        // checking it as an offset would fail at random.
        if (TiffFile::ValueBytes(entry) > 4) {
            EXPECT_EQ(entry.field % 2, 0u) << entry.tag;
            EXPECT_GE(entry.field, end) << entry.tag;
            EXPECT_LE(entry.field + TiffFile::ValueBytes(entry), file.bytes().size()) << entry.tag;
        }
    }
}

// The sampling byte of the frame's first component.
uint32_t LumaSampling(const std::vector<Segment>& segments) {
    for (const Segment& segment : segments) {
        // A baseline frame's payload holds the precision (1 byte), height (2), width (2) and
        // component count (1), then the first component's id and its sampling byte, hence index 7.
        // The high half is the horizontal factor: 0x21 is 4:2:2, 0x22 is 4:2:0. The 0 returned
        // without such a frame is no valid sampling.
        if (segment.code == 0xC0 && segment.payload.size() >= 8) {
            return segment.payload[7];
        }
    }
    return 0;
}

class ExifWriterTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        path = TempPath("exif.jpg");
        // A file left by an earlier run would make the checks that a failed save leaves no file
        // meaningless.
        std::filesystem::remove(path);
    }

    std::string path;
};

// ---------------------------------------------------------------- the bare block

struct LayoutCase {
    // Becomes the tail of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    int32_t format;
    uint32_t saveFlags;
    uint32_t lumaSampling;
};

class ExifLayoutTest : public ExifWriterTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ExifLayoutTest, BlockWithoutCommentsHoldsWhatTheWriterMakes) {
    const LayoutCase& c = GetParam();
    ExifSaveSpec spec;
    spec.format = c.format;
    spec.saveFlags = c.saveFlags;
    const SavedExif saved = SaveExif(path, spec);
    ASSERT_EQ(saved.result, 1);
    // SOI, then the Exif segment: no JFIF segment and no signature comment.
    const std::vector<uint8_t> codes = Codes(saved.segments);
    // Stops the test before the fixed indexes below if there are fewer segments.
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], 0xD8);
    EXPECT_EQ(codes[1], 0xE1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xE0), 0);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xFE), 0);
    EXPECT_EQ(LumaSampling(saved.segments), c.lumaSampling);

    const bool big = (c.saveFlags & kSaveBigEndian) != 0;
    // The byte-order mark, the number 42 and the offset 8 of the first directory, the last two in
    // the order that the mark announces.
    const Bytes header = big ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8} : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0};
    ASSERT_GE(saved.block.size(), 8u);
    EXPECT_EQ(Bytes(saved.block.begin(), saved.block.begin() + 8), header);
    const TiffFile file(saved.block);
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(file.pages().size(), 1u);
    const TiffPage& main = file.page(0);
    ExpectWellFormed(file, main);
    // The complete list, in order: with no record, host tags or marker list, these six are the
    // entries the writer makes by itself. No GPS directory is made, as it would have nothing to
    // hold.
    EXPECT_EQ(TagsOf(main), (std::vector<uint16_t>{282, 283, 296, 531, 532, kTagExif}));
    EXPECT_EQ(NumbersOf(file, main, 282), (std::vector<uint32_t>{96, 1}));
    EXPECT_EQ(NumbersOf(file, main, 283), (std::vector<uint32_t>{96, 1}));
    EXPECT_EQ(NumbersOf(file, main, kTagResolutionUnitId), (std::vector<uint32_t>{2}));
    EXPECT_EQ(NumbersOf(file, main, kTagPositioning), (std::vector<uint32_t>{2}));
    // Six rationals, a black and a white reference for each component: 0 to 255 for luma, 128 to
    // 255 for the two chroma components.
    EXPECT_EQ(NumbersOf(file, main, kTagBlackWhite),
              (std::vector<uint32_t>{0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1}));

    const TiffPage exif = SubDirectory(file, main, kTagExif);
    ExpectWellFormed(file, exif);
    EXPECT_EQ(TagsOf(exif), (std::vector<uint16_t>{36864, 37121, 40960, 40961, 40962, 40963}));
    // Four bytes without a terminator, which is why BytesOf is used here and not WithNul.
    EXPECT_EQ(ValueOf(file, exif, 36864), BytesOf("0220"));
    // Component order Y, Cb, Cr, with the fourth place unused. These are single bytes, so they
    // read the same in both byte orders.
    EXPECT_EQ(ValueOf(file, exif, 37121), (Bytes{1, 2, 3, 0}));
    EXPECT_EQ(ValueOf(file, exif, 40960), BytesOf("0100"));
    EXPECT_EQ(NumbersOf(file, exif, 40961), (std::vector<uint32_t>{1}));
    // Width and height are those of the picture, here the 40 by 24 that ExifSaveSpec starts with.
    EXPECT_EQ(NumbersOf(file, exif, 40962), (std::vector<uint32_t>{40}));
    EXPECT_EQ(NumbersOf(file, exif, 40963), (std::vector<uint32_t>{24}));
    // Without a stamp the picture is the one thing converted, and that conversion must also have
    // been ended.
    EXPECT_EQ(saved.conversions, 1);
    EXPECT_EQ(saved.ends, 1);
}

const LayoutCase kLayoutCases[] = {
    {"Format98_422", 98, 0, 0x21},
    {"Format101_420", 101, 0, 0x22},
    {"Format98_big_endian", 98, kSaveBigEndian, 0x21},
    {"Format101_big_endian", 101, kSaveBigEndian, 0x22},
};

INSTANTIATE_TEST_SUITE_P(Layouts, ExifLayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// The entropy-coded data and the tables are those of the plain JPEG format
// of the same sampling; only the application segments differ.
TEST_F(ExifWriterTest, StreamIsThePlainFormatsBehindTheExifSegment) {
    // Each Exif format is paired with the plain format of the same sampling. The type is spelled
    // out on the first pair because a list of bare braces gives the loop nothing to deduce from.
    for (const auto& [exifFormat, plainFormat] : {std::pair<int32_t, int32_t>{98, 23}, {101, 21}}) {
        ExifSaveSpec spec;
        spec.format = exifFormat;
        const SavedExif exif = SaveExif(path, spec);
        spec.format = plainFormat;
        const SavedExif plain = SaveExif(TempPath("plain.jpg"), spec);
        ASSERT_EQ(exif.result, 1);
        ASSERT_EQ(plain.result, 1);
        Bytes exifRest;
        Bytes plainRest;
        std::vector<Segment> exifSegments = SplitSegments(exif.file, 0, &exifRest);
        std::vector<Segment> plainSegments = SplitSegments(plain.file, 0, &plainRest);
        EXPECT_EQ(exifRest, plainRest) << exifFormat;
        // Keeps the payloads of the quantisation (DB) and Huffman (C4) tables, the frame (C0) and
        // the scan header (DA), in file order. Application and comment segments are left out, as
        // they are where the two files may differ.
        const auto tables = [](const std::vector<Segment>& segments) {
            std::vector<Bytes> kept;
            for (const Segment& segment : segments) {
                if (segment.code == 0xDB || segment.code == 0xC4 || segment.code == 0xC0 || segment.code == 0xDA) {
                    kept.push_back(segment.payload);
                }
            }
            return kept;
        };
        EXPECT_EQ(tables(exifSegments), tables(plainSegments)) << exifFormat;
    }
}

// ---------------------------------------------------------------- the comment record

Comments FullRecord() {
    // Record ids are the writer's own numbering, not tag numbers: id 0 ends up in tag 315, id 5 in
    // 271. The test below holds the whole mapping, so an id added here also needs its tag there.
    Comments comments;
    comments.Text(0, "Ann")
        .Text(1, "(c) 2024 Ann Example")
        .Text(2, "2024:05:06 07:08:09")
        .Text(3, "A harbour at dusk")
        .Text(4, "darkroom")
        .Text(5, "VornCam")
        .Text(6, "VC-1")
        .Text(7, "harbour.tif")
        .Text(8, "page one")
        .Text(9, "vornimg 1.0");
    // 19 characters without the NUL that the field's 20 bytes end with.
    comments.Set(22, BytesOf("2024:05:06 07:08:09"));
    // The value starts with an eight-byte character code. The explicit length is needed, as the
    // string constructor would otherwise stop at the first NUL and drop the padding.
    comments.Set(37, BytesOf(std::string("ASCII\0\0\0", 8) + "taken from the pier"));
    // An exposure of 1/250 second, an aperture of 28/10 = 2.8 and a sensitivity of 200. The first
    // two are rationals, so two 32-bit numbers each; the last is one 16-bit number.
    comments.Values<uint32_t>(34, {1, 250}).Values<uint32_t>(35, {28, 10}).Values<uint16_t>(162, {200});
    comments.Values<uint32_t>(167, {3000, 1});
    // Latitude as three rationals: 52 degrees, 30 minutes and 1234/100 = 12.34 seconds.
    comments.Text(42, "N").Values<uint32_t>(43, {52, 1, 30, 1, 1234, 100});
    comments.Text(44, "W").Values<uint32_t>(45, {4, 1, 15, 1, 0, 1});
    // An altitude of 125/10 = 12.5. No altitude reference goes with it, so GPS tag 5 is absent
    // from the list expected below.
    comments.Values<uint32_t>(47, {125, 10});
    return comments;
}

TEST_F(ExifWriterTest, CommentRecordFillsTheMainExifAndGpsDirectories) {
    // The record's numbers are in memory order both times while the file's order changes.
    // Expecting the same values in both rounds shows that numbers are swapped by their width and
    // that text and raw bytes are left alone.
    for (const uint32_t flags : {0u, static_cast<uint32_t>(kSaveBigEndian)}) {
        Comments comments = FullRecord();
        ExifSaveSpec spec;
        spec.saveFlags = flags;
        spec.comments = comments.get();
        const SavedExif saved = SaveExif(path, spec);
        ASSERT_EQ(saved.result, 1) << flags;
        // The description lives in the block; an Exif stream has no comment segment.
        const std::vector<uint8_t> codes = Codes(saved.segments);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xFE), 0);
        const TiffFile file(saved.block);
        ASSERT_TRUE(file.valid());
        const TiffPage& main = file.page(0);
        ExpectWellFormed(file, main);
        EXPECT_EQ(TagsOf(main), (std::vector<uint16_t>{269, 270, 271, 272, 282, 283, 285, 296, 305, 306, 315, 316, 531,
                                                       532, 33432, kTagExif, kTagGps}));
        const std::pair<uint16_t, const char*> texts[] = {{315, "Ann"},
                                                          {33432, "(c) 2024 Ann Example"},
                                                          {306, "2024:05:06 07:08:09"},
                                                          {270, "A harbour at dusk"},
                                                          {316, "darkroom"},
                                                          {271, "VornCam"},
                                                          {272, "VC-1"},
                                                          {269, "harbour.tif"},
                                                          {285, "page one"},
                                                          {305, "vornimg 1.0"}};
        for (const auto& [tag, text] : texts) {
            // The stored count includes the terminator, so the expected bytes do too.
            EXPECT_EQ(ValueOf(file, main, tag), WithNul(text)) << tag;
            EXPECT_EQ(main.Find(tag)->type, 2u) << tag;
        }
        // Four bytes sit in the entry itself.
        EXPECT_EQ(TiffFile::ValueAt(*main.Find(kTagArtist)), main.Find(kTagArtist)->fieldAt);

        const TiffPage exif = SubDirectory(file, main, kTagExif);
        ExpectWellFormed(file, exif);
        EXPECT_EQ(ValueOf(file, exif, kTagDateTimeOriginal), WithNul("2024:05:06 07:08:09"));
        EXPECT_EQ(ValueOf(file, exif, kTagUserComment), BytesOf(std::string("ASCII\0\0\0", 8) + "taken from the pier"));
        // Type 7 is raw bytes: the value carries its own character code and no terminator.
        EXPECT_EQ(exif.Find(kTagUserComment)->type, 7u);
        EXPECT_EQ(NumbersOf(file, exif, kTagExposureTime), (std::vector<uint32_t>{1, 250}));
        EXPECT_EQ(NumbersOf(file, exif, kTagFNumber), (std::vector<uint32_t>{28, 10}));
        EXPECT_EQ(NumbersOf(file, exif, kTagIsoSpeed), (std::vector<uint32_t>{200}));
        EXPECT_EQ(NumbersOf(file, exif, 41486), (std::vector<uint32_t>{3000, 1}));
        // The record gives a focal plane resolution (id 167) but no unit; the 2, for inches, is
        // supplied by the writer.
        EXPECT_EQ(NumbersOf(file, exif, kTagFocalPlaneUnit), (std::vector<uint32_t>{2}));

        const TiffPage gps = SubDirectory(file, main, kTagGps);
        ExpectWellFormed(file, gps);
        EXPECT_EQ(TagsOf(gps), (std::vector<uint16_t>{0, 1, 2, 3, 4, 6}));
        EXPECT_EQ(ValueOf(file, gps, 0), (Bytes{2, 2, 0, 0}));
        EXPECT_EQ(ValueOf(file, gps, 1), WithNul("N"));
        EXPECT_EQ(NumbersOf(file, gps, 2), (std::vector<uint32_t>{52, 1, 30, 1, 1234, 100}));
        EXPECT_EQ(NumbersOf(file, gps, 4), (std::vector<uint32_t>{4, 1, 15, 1, 0, 1}));
        EXPECT_EQ(NumbersOf(file, gps, 6), (std::vector<uint32_t>{125, 10}));
    }
}

// Fields the writer makes itself are not the record's to give; a GPS
// version in the record replaces the writer's.
TEST_F(ExifWriterTest, RecordCannotReplaceTheGeneratedVersionsButGivesItsGpsVersion) {
    Comments comments;
    // These differ from what the writer generates ("0220", "0100" and 1), so a value taken from
    // the record would show in the checks below.
    comments.Set(21, BytesOf("0100")).Set(158, BytesOf("0999")).Values<uint16_t>(159, {2});
    comments.Set(41, Bytes{2, 3, 0, 0});
    ExifSaveSpec spec;
    spec.comments = comments.get();
    const SavedExif saved = SaveExif(path, spec);
    ASSERT_EQ(saved.result, 1);
    const TiffFile file(saved.block);
    const TiffPage exif = SubDirectory(file, file.page(0), kTagExif);
    EXPECT_EQ(ValueOf(file, exif, 36864), BytesOf("0220"));
    EXPECT_EQ(ValueOf(file, exif, 40960), BytesOf("0100"));
    EXPECT_EQ(NumbersOf(file, exif, 40961), (std::vector<uint32_t>{1}));
    const TiffPage gps = SubDirectory(file, file.page(0), kTagGps);
    // A version alone is enough to have the GPS directory written.
    EXPECT_EQ(TagsOf(gps), (std::vector<uint16_t>{0}));
    EXPECT_EQ(ValueOf(file, gps, 0), (Bytes{2, 3, 0, 0}));
}

// The IPTC datasets go into the Photoshop segment behind the Exif segment.
TEST_F(ExifWriterTest, IptcDatasetsFollowInThePhotoshopSegment) {
    Comments comments;
    comments.Set(192, BytesOf("harbour"));
    ExifSaveSpec spec;
    spec.comments = comments.get();
    const SavedExif saved = SaveExif(path, spec);
    ASSERT_EQ(saved.result, 1);
    const std::vector<uint8_t> codes = Codes(saved.segments);
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes[1], 0xE1);
    // 0xED is APP13, the Photoshop segment. The fixed index demands that nothing stands between it
    // and the Exif segment.
    EXPECT_EQ(codes[2], 0xED);
}

// ---------------------------------------------------------------- host tags and marker lists

TEST_F(ExifWriterTest, HostTagsJoinTheMainDirectoryUnlessTheWriterLaysThemOut) {
    // The nodes below hold the addresses of these locals, which therefore have to live until the
    // save is over.
    const uint32_t width = 999;
    const char note[] = "from the host";
    const uint32_t offset = 4096;
    const uint16_t rating = 3;
    TagNode nodes[] = {
        {256, 4, 1, &width, nullptr},                    // structural: the writer's
        {50000, 2, sizeof note, note, nullptr},          // a private tag: written
        {kTagInteropDirectory, 4, 1, &offset, nullptr},  // an offset into the block: the writer's
        {kTagThumbnailOffset, 4, 1, &offset, nullptr},
        {18246, 3, 1, &rating, nullptr},       // Rating: written
        {305, 2, sizeof note, note, nullptr},  // a comment tag comes only from the record
    };
    for (size_t i = 0; i + 1 < std::size(nodes); ++i) {
        nodes[i].next = &nodes[i + 1];
    }
    // A list that comes back on itself ends at the repeated node.
    nodes[std::size(nodes) - 1].next = &nodes[1];
    ExifSaveSpec spec;
    spec.tags = nodes;
    const SavedExif saved = SaveExif(path, spec);
    ASSERT_EQ(saved.result, 1);
    const TiffFile file(saved.block);
    const TiffPage& main = file.page(0);
    ExpectWellFormed(file, main);
    // The six entries of a bare block plus the two accepted host tags. 18246 stands before the
    // Exif pointer and 50000 after it, so host tags are sorted in among the writer's entries, not
    // appended.
    EXPECT_EQ(TagsOf(main), (std::vector<uint16_t>{282, 283, 296, 531, 532, 18246, kTagExif, 50000}));
    EXPECT_EQ(ValueOf(file, main, 50000), WithNul(note));
    EXPECT_EQ(NumbersOf(file, main, 18246), (std::vector<uint32_t>{3}));
}

// An Exif APP1 segment of the marker list, as a camera's file has one.
struct ListedExif {
    Bytes segment;
    // Its data pointer refers to the bytes of segment above, so the two have to stay together.
    MarkerList list{};
};

ListedExif CameraExifSegment() {
    // Built from the leaves up: values first, then the sub-directories, then the main directory,
    // because each step needs the offsets that the earlier ones returned.
    TiffBytes tiff;
    const uint32_t make = tiff.Append(WithNul("OldMake"));
    const uint32_t model = tiff.Append(WithNul("OldModel"));
    const uint32_t unique = tiff.Append(WithNul("0123456789abcdef0123456789abcdef"));
    // The count 33 is 32 characters and the terminator. The version "021" is deliberately unlike
    // the writer's "0220", so the test can tell which of them was kept.
    const uint32_t exif = tiff.AddDirectory({Ascii(36864, "021"), At(kTagImageUniqueId, 2, 33, unique)});
    const uint32_t gps = tiff.AddDirectory({Ascii(1, "S")});
    const uint32_t main = tiff.AddDirectory({Long(256, 640), At(271, 2, 8, make), At(272, 2, 9, model),
                                             Long(kTagExif, exif), Long(kTagGps, gps), Short(50001, 7)});
    tiff.SetFirst(main);
    ListedExif listed;
    const Bytes payload = [&tiff] {
        Bytes bytes = BytesOf(std::string("Exif\0\0", 6));
        bytes.insert(bytes.end(), tiff.bytes.begin(), tiff.bytes.end());
        return bytes;
    }();
    // A segment's length counts its own two bytes but not the FF E1 before them. It is stored high
    // byte first, whatever byte order the TIFF block uses.
    const size_t length = payload.size() + 2;
    listed.segment = {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    listed.segment.insert(listed.segment.end(), payload.begin(), payload.end());
    listed.list = MarkerList{kMarkerListMagic, static_cast<uint32_t>(listed.segment.size()), listed.segment.data()};
    return listed;
}

TEST_F(ExifWriterTest, MarkerListExifBlockGivesWhatTheRecordLacks) {
    ListedExif listed = CameraExifSegment();
    // Points the list at this object's own bytes; a copied ListedExif would otherwise still refer
    // to the buffer of the one it was copied from.
    listed.list.data = listed.segment.data();
    Comments comments;
    // Id 5 goes to tag 271, which the list's block fills with "OldMake", so here the two sources
    // compete for one entry.
    comments.Text(5, "NewMake");
    ExifSaveSpec spec;
    spec.comments = comments.get();
    spec.markers = &listed.list;
    const SavedExif saved = SaveExif(path, spec);
    ASSERT_EQ(saved.result, 1);
    // The list's own Exif segment is not copied beside the new one.
    const std::vector<uint8_t> codes = Codes(saved.segments);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xE1), 1);
    const TiffFile file(saved.block);
    const TiffPage& main = file.page(0);
    ExpectWellFormed(file, main);
    // Make from the record, Model and the private tag carried over; the
    // list's ImageWidth describes another image.
    EXPECT_EQ(TagsOf(main), (std::vector<uint16_t>{271, 272, 282, 283, 296, 531, 532, kTagExif, kTagGps, 50001}));
    EXPECT_EQ(ValueOf(file, main, kTagMake), WithNul("NewMake"));
    EXPECT_EQ(ValueOf(file, main, 272), WithNul("OldModel"));
    EXPECT_EQ(NumbersOf(file, main, 50001), (std::vector<uint32_t>{7}));
    const TiffPage exif = SubDirectory(file, main, kTagExif);
    // The version carried in the list gives way to the generated one, while the unique id, which
    // the writer doesn't make, is taken over.
    EXPECT_EQ(ValueOf(file, exif, 36864), BytesOf("0220"));
    EXPECT_EQ(ValueOf(file, exif, kTagImageUniqueId), WithNul("0123456789abcdef0123456789abcdef"));
    const TiffPage gps = SubDirectory(file, main, kTagGps);
    // The list's GPS directory holds tag 1 alone; the version in tag 0 is added by the writer.
    EXPECT_EQ(TagsOf(gps), (std::vector<uint16_t>{0, 1}));
    EXPECT_EQ(ValueOf(file, gps, 1), WithNul("S"));
}

TEST_F(ExifWriterTest, MalformedMarkerListIsMissingArgumentAndLeavesNoFile) {
    // The length field says 1, less than the two bytes it takes up itself, so no segment can have
    // it.
    const Bytes bad = {0xFF, 0xE1, 0x00, 0x01};
    MarkerList list{kMarkerListMagic, static_cast<uint32_t>(bad.size()), bad.data()};
    ExifSaveSpec spec;
    spec.markers = &list;
    EXPECT_EQ(SaveExif(path, spec).result, kResultMissingArgument);
    EXPECT_FALSE(FileExists(path));
}

// ---------------------------------------------------------------- the stamp

TEST_F(ExifWriterTest, StampBecomesAJpegThumbnailInTheSecondDirectory) {
    for (const uint32_t flags : {0u, static_cast<uint32_t>(kSaveBigEndian)}) {
        HostImage stamp(MakeTestImage(40, 30, 3), 1);
        stamp.get()->xResolution = 72;
        // Zero stands for a resolution that isn't stated, checked below; 72 in the other direction
        // is a stated one that comes to the same number.
        stamp.get()->yResolution = 0;
        ExifSaveSpec spec;
        spec.saveFlags = flags | kSaveExifThumbnail;
        spec.stamp = stamp.get();
        const SavedExif saved = SaveExif(path, spec);
        ASSERT_EQ(saved.result, 1) << flags;
        // The stamp goes through the host's conversion as well.
        EXPECT_EQ(saved.conversions, 2);
        EXPECT_EQ(saved.ends, 2);
        const TiffFile file(saved.block);
        ASSERT_TRUE(file.valid());
        // The second directory is reached through the next offset at the end of the first.
        ASSERT_EQ(file.pages().size(), 2u);
        const TiffPage& thumbnail = file.page(1);
        ExpectWellFormed(file, thumbnail);
        // Tags 513 and 514 give the offset and length of the JPEG stream; compression 6 marks the
        // image as JPEG.
        EXPECT_EQ(TagsOf(thumbnail), (std::vector<uint16_t>{259, 282, 283, 296, 513, 514}));
        EXPECT_EQ(NumbersOf(file, thumbnail, kTagCompressionId), (std::vector<uint32_t>{6}));
        EXPECT_EQ(NumbersOf(file, thumbnail, 282), (std::vector<uint32_t>{72, 1}));
        // A stamp that states no resolution is described at 72 dots per inch.
        EXPECT_EQ(NumbersOf(file, thumbnail, 283), (std::vector<uint32_t>{72, 1}));
        EXPECT_EQ(NumbersOf(file, thumbnail, kTagResolutionUnitId), (std::vector<uint32_t>{2}));
        const uint32_t start = file.Number(1, 513);
        const uint32_t length = file.Number(1, 514);
        EXPECT_EQ(start % 2, 0u);
        // Added in 64 bits, since a wrong offset near the top of the 32-bit range could wrap to a
        // small sum and pass; the iterators below would then leave the block.
        ASSERT_LE(uint64_t{start} + length, saved.block.size());
        const Bytes stream(saved.block.begin() + start, saved.block.begin() + start + length);
        // Four bytes are the start and end markers alone. The check has to precede the indexes
        // counted back from length.
        ASSERT_GE(stream.size(), 4u);
        EXPECT_EQ(stream[0], 0xFF);
        EXPECT_EQ(stream[1], 0xD8);
        EXPECT_EQ(stream[length - 2], 0xFF);
        EXPECT_EQ(stream[length - 1], 0xD9);
        // A baseline 4:2:2 stream of the stamp's size without application segments.
        const std::vector<Segment> segments = SplitSegments(stream);
        for (const Segment& segment : segments) {
            EXPECT_FALSE(segment.code >= 0xE0 && segment.code <= 0xEF) << std::hex << int{segment.code};
            EXPECT_NE(segment.code, 0xFE);
        }
        EXPECT_EQ(LumaSampling(segments), 0x21u);
        const Segment* frame = nullptr;
        for (const Segment& segment : segments) {
            // Keeps the last baseline frame found, a pointer into segments, which must stay
            // unchanged while it is used.
            frame = segment.code == 0xC0 ? &segment : frame;
        }
        ASSERT_NE(frame, nullptr);
        // Behind the precision byte the height comes first and the width second.
        EXPECT_EQ(Be16At(frame->payload, 1), 30u);
        EXPECT_EQ(Be16At(frame->payload, 3), 40u);
    }
}

TEST_F(ExifWriterTest, StampThatIsNotColourWithPixelsIsRefusedAndLeavesNoFile) {
    HostImage grey(MakeTestImage(16, 16, 1), 1);
    // Describes a 24-bit picture but has a null pixel pointer, so its dimensions and depth pass
    // and the missing pixels are what is refused.
    HostBitmap empty{};
    empty.width = 16;
    empty.height = 16;
    empty.bitsPerPixel = 24;
    for (HostBitmap* stamp : {grey.get(), &empty}) {
        // kSaveExifThumbnail is not set, yet the save is expected to fail: a stamp is checked
        // whenever one is given.
        ExifSaveSpec spec;
        spec.stamp = stamp;
        const SavedExif saved = SaveExif(path, spec);
        EXPECT_EQ(saved.result, kResultMissingArgument);
        // Compares the counters instead of expecting zero, leaving open whether the picture's
        // conversion had begun before the refusal.
        EXPECT_EQ(saved.ends, saved.conversions);
        EXPECT_FALSE(FileExists(path));
    }
}

// ---------------------------------------------------------------- the size limit

// A colour picture that compresses badly.
TestImage NoisyImage(int32_t width, int32_t height) {
    TestImage image{width, height, 3, {}};
    image.samples.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    // A fixed start value gives the same picture, and so the same compressed size, on every run.
    uint32_t state = 777;
    for (uint8_t& sample : image.samples) {
        state = state * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat after very few
        // steps and would compress well. The unsigned arithmetic wraps at 32 bits by definition.
        sample = static_cast<uint8_t>(state >> 24);
    }
    return image;
}

// The block's length with a user comment of `bytes` bytes (even): the bare
// block, one more Exif entry and the value.
TEST_F(ExifWriterTest, BlockUpToTheSegmentsLimitFitsAndOneLongerIsRefused) {
    const SavedExif bare = SaveExif(path, {});
    ASSERT_EQ(bare.result, 1);
    // The block and its "Exif" 0 0 fill a segment of at most 65535 bytes
    // with its length field: 65526 is the largest even block.
    const size_t largest = 65526;
    // What is left for the value once the comment's twelve-byte entry is added. If the bare block
    // had 228 bytes, this would be 65526 - 228 - 12 = 65286.
    const size_t fitting = largest - bare.block.size() - 12;
    ASSERT_EQ(fitting % 2, 0u);
    // Two bytes more is the next even length and makes a block of 65528, which with its prefix and
    // length field would need 65536 bytes.
    for (const auto& [bytes, expected] : {std::pair<size_t, int32_t>{fitting, 1}, {fitting + 2, kResultExifTooLong}}) {
        // Without this the second round, which must leave no file, would find the one from the
        // first.
        std::filesystem::remove(path);
        Comments comments;
        comments.Set(37, Bytes(bytes, 'x'));
        ExifSaveSpec spec;
        spec.comments = comments.get();
        const SavedExif saved = SaveExif(path, spec);
        EXPECT_EQ(saved.result, expected) << bytes;
        EXPECT_EQ(FileExists(path), expected == 1) << bytes;
        if (expected == 1) {
            EXPECT_EQ(saved.block.size(), largest);
        }
    }
}

TEST_F(ExifWriterTest, BlockTooLongForItsSegmentIsRefusedAndLeavesNoFile) {
    Comments longComment;
    longComment.Set(37, Bytes(70000, 'x'));
    const Bytes big(70000, 0x5A);
    TagNode longTag{50000, 7, static_cast<uint32_t>(big.size()), big.data(), nullptr};
    // At twelve bytes each, 6000 entries take 72000 bytes, so the directory alone is too long
    // although each value fits in its entry. The tags run from 50000 to 55999, within 16 bits.
    std::vector<TagNode> manyTags(6000);
    const uint16_t value = 1;
    for (size_t i = 0; i < manyTags.size(); ++i) {
        // The links are addresses within the vector, so it must not be resized once they are set.
        manyTags[i] = TagNode{static_cast<uint16_t>(50000 + i), 3, 1, &value,
                              i + 1 < manyTags.size() ? &manyTags[i + 1] : nullptr};
    }
    HostImage noisyStamp(NoisyImage(255, 255), 1);
    struct TooLong {
        const char* name;
        ExifSaveSpec spec;
    };
    std::vector<TooLong> cases(4);
    cases[0] = {"user_comment", {}};
    cases[0].spec.comments = longComment.get();
    cases[1] = {"host_tag", {}};
    cases[1].spec.tags = &longTag;
    cases[2] = {"directory_of_many_entries", {}};
    cases[2].spec.tags = manyTags.data();
    // The finest quantisation of noise does not fit the thumbnail's block.
    cases[3] = {"thumbnail", {}};
    cases[3].spec.stamp = noisyStamp.get();
    cases[3].spec.saveFlags = kSaveExifThumbnail;
    cases[3].spec.quality = 2;
    for (const TooLong& c : cases) {
        const SavedExif saved = SaveExif(path, c.spec);
        EXPECT_EQ(saved.result, kResultExifTooLong) << c.name;
        // A stamp that turns out too long has already been converted, so the refusal has to come
        // with its conversion ended.
        EXPECT_EQ(saved.ends, saved.conversions) << c.name;
        EXPECT_FALSE(FileExists(path)) << c.name;
    }
}

// ---------------------------------------------------------------- the sub-directories alone

// A TIFF file in memory with a cursor on it, new or without the flag of a
// compressed image as asked.
class MemoryCursor {
public:
    // Opens a growing file in memory, so that a directory can be built without a whole save around
    // it.
    explicit MemoryCursor(uint32_t flags) {
        EXPECT_EQ(KernelMemFileOpen(&memory_, &file_, kKernelMemFileGrow, nullptr, 0), kKernelOk);
        ResetCursor(&cursor, file_);
        // Set after ResetCursor, so that the reset can't overwrite them.
        cursor.flags = flags;
    }
    // The object owns the open file; a copy would close it a second time.
    MemoryCursor(const MemoryCursor&) = delete;
    MemoryCursor& operator=(const MemoryCursor&) = delete;
    ~MemoryCursor() { Close(); }

    // Closes the file and returns its contents. The handle is cleared, so the destructor does
    // nothing after an explicit call and a second call returns an empty vector. The cursor must
    // not be used afterwards.
    Bytes Close() {
        if (memory_ == 0) {
            return {};
        }
        void* block = nullptr;
        uint32_t size = 0;
        // Closing hands over the file's memory, so the bytes are copied first and the block is
        // freed here.
        KernelMemFileClose(memory_, &block, &size);
        memory_ = 0;
        Bytes bytes(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
        KernelBlockFree(block);
        return bytes;
    }

    TiffCursor cursor{};

private:
    KernelMemFile memory_ = 0;
    KernelFile file_ = kKernelBadHandle;
};

// A directory of the entries a marker list may bring, its values shared with
// the test (freed with FreeDirectoryStructure).
struct CarriedDirectory {
    // The entries hold the addresses of these two arrays, so the directory can't outlive this
    // object, and a copy of the object would have entries pointing into the original.
    const uint32_t compressedBits[2] = {4, 1};
    const uint8_t note[6] = {'n', 'o', 't', 'e', 0, 0};
    TiffDirectory* dir = AllocateDirectory(3);

    CarriedDirectory() {
        dir->entries()[0] = DirectoryEntry{37122, kTypeRational, 1, reinterpret_cast<uintptr_t>(compressedBits)};
        // A value that fits the entry is stored in it directly, here the width 77; the entries
        // before and after store an address instead.
        dir->entries()[1] = DirectoryEntry{kTagPixelXDimension, kTypeShort, 1, 77};
        dir->entries()[2] = DirectoryEntry{kTagMakerNote, kTypeUndefined, 6, reinterpret_cast<uintptr_t>(note)};
    }
    CarriedDirectory(const CarriedDirectory&) = delete;
    CarriedDirectory& operator=(const CarriedDirectory&) = delete;
    ~CarriedDirectory() { FreeDirectoryStructure(dir); }
};

TEST_F(ExifWriterTest, ExifDirectoryOfAnUncompressedImageLeavesOutTheCompressedTags) {
    for (const bool compressed : {false, true}) {
        CarriedDirectory carried;
        MemoryCursor memory(kCursorNewFile | (compressed ? kCursorCompressedImage : 0));
        // A null record stands for a save without one, so the entries come from the writer and the
        // carried directory alone.
        const RecordCommentFields fields(nullptr);
        uint32_t offset = 0;
        ASSERT_EQ(BuildExifDirectory(&memory.cursor, fields, 320, 200, carried.dir, &offset), 1);
        // The directory starts right behind the eight-byte TIFF header, which kCursorNewFile has
        // written along with it.
        EXPECT_EQ(offset, 8u);
        const TiffFile file(memory.Close());
        ASSERT_TRUE(file.valid());
        const TiffPage& exif = file.page(0);
        ExpectWellFormed(file, exif);
        if (compressed) {
            EXPECT_EQ(TagsOf(exif),
                      (std::vector<uint16_t>{36864, 37121, 37122, kTagMakerNote, 40960, 40961, 40962, 40963}));
            // The image's own size, not the carried one.
            EXPECT_EQ(NumbersOf(file, exif, 40962), (std::vector<uint32_t>{320}));
            EXPECT_EQ(NumbersOf(file, exif, 37122), (std::vector<uint32_t>{4, 1}));
        } else {
            // The component configuration, the compressed bits and the two pixel dimensions are
            // gone; the maker note stays, as it doesn't depend on compression.
            EXPECT_EQ(TagsOf(exif), (std::vector<uint16_t>{36864, kTagMakerNote, 40960, 40961}));
        }
        EXPECT_EQ(ValueOf(file, exif, kTagMakerNote), (Bytes{'n', 'o', 't', 'e', 0, 0}));
    }
}

TEST_F(ExifWriterTest, GpsDirectoryWithNothingToHoldIsNotWritten) {
    MemoryCursor memory(kCursorNewFile);
    const RecordCommentFields fields(nullptr);
    uint32_t offset = 0;
    EXPECT_EQ(BuildGpsDirectory(&memory.cursor, fields, nullptr, &offset), kResultOk);
    // Not even a TIFF header is written, although the cursor is marked as a new file.
    EXPECT_TRUE(memory.Close().empty());
}

// ---------------------------------------------------------------- failures

// Saves with the n-th write (or allocation) failing, for every n until a
// save succeeds: every failure answers with a negative code (the memory
// code for allocations), leaves nothing allocated or open, ends every
// conversion it started and leaves no file.
class ExifFailureTest : public ExifWriterTest {
protected:
    enum class Fault { kWrite, kAllocation };

    // Supplies a record, a host tag, a marker list and a stamp at once, so that the failure point
    // n passes through the handling of all of them.
    void Sweep(Fault fault, uint32_t saveFlags) {
        HostImage stamp(MakeTestImage(48, 32, 3), 1);
        HostImage bitmap(MakeTestImage(96, 64, 3), 1);
        Comments comments = FullRecord();
        const char note[] = "a host tag";
        TagNode tag{50000, 2, sizeof note, note, nullptr};
        ListedExif listed = CameraExifSegment();
        listed.list.data = listed.segment.data();
        ExifSaveSpec spec;
        // Giving the picture here keeps SaveExif from making one, so it is created once, before
        // any fault is armed.
        spec.bitmap = bitmap.get();
        spec.saveFlags = saveFlags;
        spec.comments = comments.get();
        spec.tags = &tag;
        spec.markers = &listed.list;
        spec.stamp = stamp.get();
        uint32_t failures = 0;
        // The bound ends the sweep if no save ever succeeds; the failure behind the loop then
        // reports it.
        for (uint32_t n = 1; n < 100000; ++n) {
            std::filesystem::remove(path);
            // Clears what the round before may have left, so that n is counted from this save.
            KernelTestReset();
            if (fault == Fault::kWrite) {
                KernelTestFailWrite(n);
            } else {
                KernelTestFailAllocation(n);
            }
            const SavedExif saved = SaveExif(path, spec);
            KernelTestReset();
            EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), 0u) << n;
            EXPECT_EQ(KernelTestOpenHandles(), 0u) << n;
            EXPECT_EQ(saved.ends, saved.conversions) << n;
            if (saved.result == 1) {
                // If the fault never took effect, the first save would succeed and the sweep would
                // end without having tested anything; this demands that failures really happened.
                EXPECT_GT(failures, 10u);
                // The second directory belongs to the stamp and is expected with and without
                // kSaveExifThumbnail.
                EXPECT_EQ(TiffFile(saved.block).pages().size(), 2u);
                return;
            }
            ++failures;
            // Ends this sweep at the first wrong result, as later rounds would most likely repeat
            // it; a second sweep in the calling test still runs.
            ASSERT_LT(saved.result, 0) << n;
            if (fault == Fault::kAllocation) {
                EXPECT_EQ(saved.result, kResultNoMemory) << n;
            }
            EXPECT_FALSE(FileExists(path)) << "failure " << n << " left a file";
        }
        ADD_FAILURE() << "no save succeeded";
    }
};

TEST_F(ExifFailureTest, FailedWritesLeaveNoFile) {
    Sweep(Fault::kWrite, 0);
    // The second sweep adds the JPEG thumbnail and the swapped byte order, so their writes are
    // also made to fail.
    Sweep(Fault::kWrite, kSaveBigEndian | kSaveExifThumbnail);
}

TEST_F(ExifFailureTest, FailedAllocationsAreTheMemoryCodeAndLeaveNoFile) {
    Sweep(Fault::kAllocation, 0);
    // With the flag set, the allocations for the thumbnail's JPEG stream come under the sweep too.
    Sweep(Fault::kAllocation, kSaveExifThumbnail);
}

}  // namespace
}  // namespace vorn::test
