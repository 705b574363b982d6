// fltComment and fltSetComment on files built byte by byte: where each kind
// of comment identifier is found, the reading rules (sizes, cut buffers,
// types, pages, units), the writing flow for TIFF pages and JPEG files,
// hostile input, and failure sweeps that must leave the old file or the
// whole new one.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "encoder/save_fixture.h"
#include "metadata/comments_fixture.h"
#include "vornflt/result_codes.h"

namespace vorn::test {
namespace {

// These numbers are fltComment's own identifiers, not file tags. The fixtures below pair them: 0
// reads tag 315, 3 reads 270, 9 reads 305, 22 reads Exif tag 36867, 43 reads GPS tag 2, and 192
// reads IPTC dataset 25. A wrong number here would make a test look up another field rather than
// fail to compile.
constexpr uint32_t kArtist = 0;
constexpr uint32_t kDescription = 3;
constexpr uint32_t kSoftware = 9;
constexpr uint32_t kDateTimeOriginal = 22;
constexpr uint32_t kMeteringMode = 30;
constexpr uint32_t kFNumber = 35;
constexpr uint32_t kGpsLatitudeRef = 42;
constexpr uint32_t kGpsLatitude = 43;
constexpr uint32_t kFocalPlaneX = 167;
constexpr uint32_t kSubjectLocation = 169;
constexpr uint32_t kObjectName = 184;
constexpr uint32_t kKeywords = 192;
constexpr uint32_t kCity = 213;
constexpr uint32_t kCaption = 224;

class CommentsTest : public KernelLeakCheck {};

std::string Written(const std::string& name, const Bytes& bytes) {
    const std::string path = TempPath(name);
    WriteFileBytes(path, bytes);
    return path;
}

// Numerator first, both terms in host byte order, because that is how fltComment hands rationals
// out whatever the order of the file. The result can therefore be compared with a value read from
// either kind of TIFF, and can also be put into a record.
Bytes Rational(uint32_t numerator, uint32_t denominator) {
    Bytes bytes(8);
    std::memcpy(bytes.data(), &numerator, 4);
    std::memcpy(bytes.data() + 4, &denominator, 4);
    return bytes;
}

// A page with Artist and Software, an Exif directory and a GPS directory.
Bytes DescribedTiff(bool big, const std::vector<RawEntry>& exifExtra = {}) {
    // The flag selects the byte order of the whole file; true gives a big-endian one.
    TiffMaker maker(big);
    std::vector<RawEntry> exif = {maker.Text(36867, "2001:02:03 04:05:06"), Short(37383, 5),
                                  maker.Rationals(33437, 5, {28, 10}), Shorts(41492, 100, 200)};
    // Extra entries go behind the four standard ones, so a caller can add a tag such as the
    // resolution unit without repeating the rest.
    exif.insert(exif.end(), exifExtra.begin(), exifExtra.end());
    // The Exif and GPS directories are laid down before the page because Finish needs their
    // offsets to write the pointers to them.
    const uint32_t exifAt = maker.Directory(exif);
    // Three rationals as numerator and denominator pairs: 52/1 degrees, 30/1 minutes, 0/1 seconds.
    const uint32_t gpsAt = maker.Directory({Ascii(1, "N"), maker.Rationals(2, 5, {52, 1, 30, 1, 0, 1})});
    return maker.Finish({Short(256, 16), Short(257, 16), maker.Text(315, "Ansel Adams"), maker.Text(305, "vorn")},
                        exifAt, gpsAt);
}

// ------------------------------------------------------------------ reading

TEST_F(CommentsTest, NullBufferGivesTheSizeAndASmallBufferItsStart) {
    const std::string path = Written("sizes.tif", DescribedTiff(false));
    // Buffer size 0 asks for the size alone. The artist has 11 characters and the stored NUL
    // counts, which makes 12.
    EXPECT_EQ(ReadComment(path, kTiffFormat, kArtist, 0).result, 12);
    const Comment cut = ReadComment(path, kTiffFormat, kArtist, 5);
    // A cut read still returns the full 12, not the 5 bytes copied, and the copy has no NUL. A
    // caller learns that its buffer was too small only by comparing the two sizes.
    EXPECT_EQ(cut.result, 12);
    EXPECT_EQ(cut.value, TextBytes("Ansel"));
    EXPECT_EQ(ReadText(path, kTiffFormat, kArtist), "Ansel Adams");
    EXPECT_EQ(ReadText(path, kTiffFormat, kDateTimeOriginal), "2001:02:03 04:05:06");
    EXPECT_EQ(ReadComment(path, kTiffFormat, kFNumber).value, Rational(28, 10));
    EXPECT_EQ(ReadComment(path, kTiffFormat, kGpsLatitudeRef).value, Bytes({'N', 0}));
    // The page has no tag 270. A valid identifier whose field is absent gives 0, which is not an
    // error code.
    EXPECT_EQ(ReadComment(path, kTiffFormat, kDescription).result, 0);
}

TEST_F(CommentsTest, EveryIdentifierClassIsFoundInBothByteOrders) {
    for (const bool big : {false, true}) {
        const std::string path = Written("orders.tif", DescribedTiff(big));
        const Comment metering = ReadComment(path, kTiffFormat, kMeteringMode);
        EXPECT_EQ(metering.result, 2) << big;
        EXPECT_EQ(metering.value, Bytes({5, 0})) << big;
        const Comment location = ReadComment(path, kTiffFormat, kSubjectLocation);
        EXPECT_EQ(location.result, 4) << big;
        // The big-endian file stores 00 64 00 C8. Each SHORT has to be swapped on its own, giving
        // 100 then 200; swapping the four bytes as one word would hand the two values out in
        // reverse order.
        EXPECT_EQ(location.value, Bytes({100, 0, 200, 0})) << "values in file order, each in host order";
        // The three rationals are expected back to back, 24 bytes in all, in the order degrees,
        // minutes, seconds.
        Bytes latitude = Rational(52, 1);
        for (const Bytes& part : {Rational(30, 1), Rational(0, 1)}) {
            latitude.insert(latitude.end(), part.begin(), part.end());
        }
        EXPECT_EQ(ReadComment(path, kTiffFormat, kGpsLatitude).value, latitude) << big;
        // The same TIFF bytes wrapped in an Exif segment must give the same values, so both the
        // offsets and the byte order have to be taken from the TIFF header inside the segment.
        const Bytes jpeg = JpegWith({{0xE1, ExifPayload(DescribedTiff(big))}});
        const std::string exifPath = Written("orders.jpg", jpeg);
        EXPECT_EQ(ReadComment(exifPath, kJfifFormat, kSubjectLocation).value, Bytes({100, 0, 200, 0})) << big;
        EXPECT_EQ(ReadText(exifPath, kJfifFormat, kSoftware), "vorn") << big;
    }
}

TEST_F(CommentsTest, DescriptionOfAJpegFileIsTheExifOneOrElseTheLastCommentSegment) {
    TiffMaker maker;
    const Bytes exif = ExifPayload(maker.Finish({maker.Text(270, "from Exif")}));
    // The Exif segment stands between two comment segments, so neither a first-wins nor a
    // last-wins scan over the segments would find its text by accident.
    const std::string both =
        Written("both.jpg", JpegWith({{0xFE, TextBytes("first")}, {0xE1, exif}, {0xFE, TextBytes("later")}}));
    EXPECT_EQ(ReadText(both, kJfifFormat, kDescription), "from Exif");
    const std::string comments =
        Written("comments.jpg", JpegWith({{0xFE, TextBytes("first comment")}, {0xFE, TextBytes("last comment")}}));
    EXPECT_EQ(ReadText(comments, kJfifFormat, kDescription), "last comment");
    const Comment cut = ReadComment(comments, kJfifFormat, kDescription, 4);
    // The text of a comment segment is counted as stored, without a NUL: "last comment" is 12
    // bytes. An Exif text of the same length would give 13.
    EXPECT_EQ(cut.result, 12);
    EXPECT_EQ(cut.value, TextBytes("last"));
    // Only identifier 3 reads the comment segment.
    EXPECT_EQ(ReadComment(comments, kJfifFormat, kArtist).result, 0);
}

TEST_F(CommentsTest, ExifFieldOfAPageWithoutExifDirectoryIsAbsent) {
    // No Exif pointer, no GPS pointer and no IPTC entry: each of these lookups ends at the missing
    // directory or stream and gives 0 rather than an error.
    TiffMaker maker;
    const std::string path = Written("plain.tif", maker.Finish({Short(256, 16), maker.Text(315, "artist")}));
    EXPECT_EQ(ReadComment(path, kTiffFormat, kDateTimeOriginal).result, 0);
    EXPECT_EQ(ReadComment(path, kTiffFormat, kGpsLatitude).result, 0);
    EXPECT_EQ(ReadComment(path, kTiffFormat, kKeywords).result, 0);
}

TEST_F(CommentsTest, FocalPlaneResolutionPerCentimetreIsGivenPerInch) {
    // Unit 3 means centimetres, so the value is multiplied by 254/100: 1000/1 becomes 254000/100.
    // Unit 2 or no unit leaves it alone. In the fourth case 0x20000000 * 254 does not fit in 32
    // bits, so both terms are first shifted right by 8: 2097152 * 254 = 532676608 over 16 * 100 =
    // 1600, still the same ratio. A unit stored as LONG is refused instead of being taken for
    // inches.
    const struct {
        uint32_t numerator;
        uint32_t denominator;
        std::vector<RawEntry> unit;
        int32_t result;
        Bytes value;
    } cases[] = {
        {1000, 1, {Short(41488, 3)}, 8, Rational(254000, 100)},
        {1000, 1, {Short(41488, 2)}, 8, Rational(1000, 1)},
        {1000, 1, {}, 8, Rational(1000, 1)},
        {0x20000000, 0x1000, {Short(41488, 3)}, 8, Rational((0x20000000u >> 8) * 254, (0x1000u >> 8) * 100)},
        {1000, 1, {Long(41488, 3)}, kResultBadTagType, {}},
    };
    for (const auto& c : cases) {
        // Big-endian on purpose: the unit is a SHORT in a four-byte value field, so reading it
        // without regard to byte order would not give 3.
        TiffMaker maker(true);
        std::vector<RawEntry> exif = {maker.Rationals(41486, 5, {c.numerator, c.denominator})};
        exif.insert(exif.end(), c.unit.begin(), c.unit.end());
        const uint32_t exifAt = maker.Directory(exif);
        const std::string path = Written("focal.tif", maker.Finish({Short(256, 16)}, exifAt));
        const Comment comment = ReadComment(path, kTiffFormat, kFocalPlaneX);
        EXPECT_EQ(comment.result, c.result) << c.numerator;
        // A refused case has no value to compare, only its code.
        if (c.result > 0) {
            EXPECT_EQ(comment.value, c.value) << c.numerator;
        }
    }
}

TEST_F(CommentsTest, InvalidIdentifiersAreRefusedInEveryContainer) {
    const std::string tiff = Written("ids.tif", DescribedTiff(false));
    const std::string jpeg = Written("ids.jpg", JpegWith({}));
    // These numbers are gaps in the identifier table or lie past its end. They give an error even
    // for the JPEG file without any metadata, which keeps "no such identifier" apart from "field
    // absent", the result 0.
    for (const uint32_t id : {10u, 20u, 68u, 100u, 157u, 175u, 180u, 245u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ReadComment(tiff, kTiffFormat, id).result, kResultMissingArgument) << id;
        EXPECT_EQ(ReadComment(jpeg, kJfifFormat, id).result, kResultMissingArgument) << id;
    }
}

TEST_F(CommentsTest, StoredTypesTheIdentifierDoesNotAllowAreRefused) {
    TiffMaker maker;
    // Each tag is the right one for its identifier but carries a type that does not fit: a date as
    // SHORT, an f-number as text, a metering mode as LONG. Identifier 170 reads tag 41493. The
    // mismatch must be reported and not passed off as an absent field.
    const uint32_t exifAt =
        maker.Directory({Short(36867, 7), maker.Text(33437, "f/2.8"), Long(37383, 5), Short(41493, 1)});
    const std::string path = Written("types.tif", maker.Finish({Short(315, 1)}, exifAt));
    for (const uint32_t id : {kArtist, kDateTimeOriginal, kFNumber, kMeteringMode, 170u}) {
        EXPECT_EQ(ReadComment(path, kTiffFormat, id).result, kResultBadTagType) << id;
    }
}

TEST_F(CommentsTest, PagesAreChosenByTheLoadOptions) {
    TiffMaker maker;
    // The second page is built first, so its offset is known when the first page is linked to it.
    // The order in the file is thus the reverse of the page order, and only the links can give the
    // right one.
    const uint32_t second = maker.Directory({Short(256, 8), maker.Text(315, "second page")});
    maker.tiff.SetFirst(maker.Directory({Short(256, 16), maker.Text(315, "first page")}));
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory, which SetFirst has
    // just written, so this names the first page as the one to link from. Calling it before
    // SetFirst would read a stale offset.
    maker.tiff.SetNext(Le32(maker.tiff.bytes, 4), second);
    const std::string path = Written("pages.tif", maker.tiff.bytes);
    // Pages count from 1, and 0 stands for the first one as well. -1 gives the last page of this
    // file, and a number past the end is an error rather than the last page.
    EXPECT_EQ(ReadText(path, kTiffFormat, kArtist, 0), "first page");
    EXPECT_EQ(ReadText(path, kTiffFormat, kArtist, 1), "first page");
    EXPECT_EQ(ReadText(path, kTiffFormat, kArtist, 2), "second page");
    EXPECT_EQ(ReadText(path, kTiffFormat, kArtist, -1), "second page");
    EXPECT_EQ(ReadComment(path, kTiffFormat, kArtist, 64, 3).result, kResultNoSuchPage);
}

TEST_F(CommentsTest, TiffIptcStreamIsReadAsItsStoredBytesWhateverItsType) {
    // The explicit length is needed because the text starts with a NUL, which would otherwise end
    // it at once.
    Bytes stream = IptcDataset(0, std::string("\0\2", 2));
    for (const Bytes& dataset : {IptcDataset(25, "one"), IptcDataset(90, "city"), IptcDataset(25, "two")}) {
        stream.insert(stream.end(), dataset.begin(), dataset.end());
    }
    // With type 4 the count is in units of four bytes, so the stream is filled up with zeros to
    // whole units; otherwise the division below would cut off its end.
    stream.resize((stream.size() + 3) / 4 * 4, 0);
    // Types BYTE, LONG and UNDEFINED in a big-endian file. If the LONG form were swapped like
    // ordinary numbers, the bytes in every group of four would be reversed and no dataset would be
    // found.
    for (const uint16_t type : {1, 4, 7}) {
        TiffMaker maker(true);
        const uint32_t count =
            type == 4 ? static_cast<uint32_t>(stream.size() / 4) : static_cast<uint32_t>(stream.size());
        const std::string path = Written("iptc.tif", maker.Finish({maker.Block(33723, type, count, stream)}));
        // Repeated datasets come out as one text joined by a 0x01 byte, in stream order, although
        // the city stands between the two keywords.
        EXPECT_EQ(ReadText(path, kTiffFormat, kKeywords), "one\x01two") << type;
        EXPECT_EQ(ReadText(path, kTiffFormat, kCity), "city") << type;
        EXPECT_EQ(ReadComment(path, kTiffFormat, kCaption).result, 0) << type;
    }
}

TEST_F(CommentsTest, JpegIptcComesFromTheFirstPhotoshopSegment) {
    // The IPTC resource comes second here, so a reader has to step over the resolution resource to
    // reach it.
    const Bytes first =
        PhotoshopPayload({{0x03ED, "", ResolutionInfo(72, 1, 72)}, {0x0404, "", IptcDataset(25, "k1")}});
    const Bytes second = PhotoshopPayload({{0x0404, "", IptcDataset(25, "k2")}});
    const std::string path = Written("two.jpg", JpegWith({{0xED, first}, {0xED, second}}));
    EXPECT_EQ(ReadText(path, kJfifFormat, kKeywords), "k1");
    EXPECT_EQ(ReadComment(path, kJfifFormat, kCity).result, 0);
    // The first segment has no IPTC resource at all. The search still ends there and does not go
    // on to the second segment, so the keyword in that one is not found.
    const std::string empty =
        Written("noiptc.jpg", JpegWith({{0xED, PhotoshopPayload({{0x03ED, "", {}}})}, {0xED, second}}));
    EXPECT_EQ(ReadComment(empty, kJfifFormat, kKeywords).result, 0);
}

// One damaged file and the single result that must come back for every buffer size tried; the text
// names the case in a failure message.
struct HostileCase {
    const char* what;
    Bytes file;
    uint32_t id;
    int32_t result;
};

class HostileInputTest : public CommentsTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileInputTest, DamagedMetadataGivesACleanResult) {
    const HostileCase& c = GetParam();
    const std::string path = Written("hostile.jpg", c.file);
    // 0 asks for the size, 3 cuts most values and 4096 holds any of them. Damage must show in the
    // size query too, or a caller would allocate a buffer for a value it cannot get.
    for (const uint32_t bufferSize : {0u, 3u, 4096u}) {
        // A TIFF file starts with II or MM and a JPEG file with 0xFF, so the first byte picks the
        // format. The file must therefore not be empty.
        EXPECT_EQ(ReadComment(path, c.file[0] == 'I' || c.file[0] == 'M' ? kTiffFormat : kJfifFormat, c.id, bufferSize)
                      .result,
                  c.result)
            << c.what << ", buffer " << bufferSize;
    }
}

// The number of bytes to keep must be below the size of the file, since resize would otherwise
// fill it up with zeros instead of cutting it.
Bytes CutSegment(Bytes jpeg, size_t keep) {
    jpeg.resize(keep);
    return jpeg;
}

// Writes the entry with exactly the count and offset given and stores no value behind it, so both
// may point outside the file.
Bytes TiffWithValueAt(uint16_t tag, uint16_t type, uint32_t count, uint32_t offset) {
    TiffMaker maker;
    return maker.Finish({At(tag, type, count, offset)});
}

// The top bit of the length, 0x80 in the fourth byte, marks an extended length, and the lower bits
// say how many bytes it takes: 8, more than a 32-bit size can hold. The reader must refuse it and
// not skip ahead by a shortened number.
const Bytes kEightLengthBytes = {0x1C, 2, 25, 0x80, 8, 0, 0, 0, 0, 1, 2};

// The results follow a pattern. A dataset longer than its stream is cut to what is left: length
// 0x7FFF with only "ci" behind it gives 2. Broken resources or cut segments count as absent and
// give 0. An unreadable Exif block still keeps the comment segment behind it from being used.
// Offsets past the end give kResultReadFailed, an Exif pointer inside the 8-byte header gives
// kResultBadStream, and a pointer of type SHORT is treated as no pointer.
INSTANTIATE_TEST_SUITE_P(
    Files, HostileInputTest,
    ::testing::Values(
        HostileCase{"IPTC length past its stream",
                    JpegWith({{0xED, PhotoshopPayload({{0x0404, "", Bytes({0x1C, 2, 25, 0x7F, 0xFF, 'k'})}})}}),
                    kKeywords, 1},
        HostileCase{"IPTC length past its stream, non-repeatable",
                    JpegWith({{0xED, PhotoshopPayload({{0x0404, "", Bytes({0x1C, 2, 90, 0x7F, 0xFF, 'c', 'i'})}})}}),
                    kCity, 2},
        HostileCase{"IPTC stream of junk",
                    JpegWith({{0xED, PhotoshopPayload({{0x0404, "", TextBytes("not datasets at all")}})}}), kKeywords,
                    kResultBadTagType},
        HostileCase{"IPTC extended length of 8 bytes",
                    JpegWith({{0xED, PhotoshopPayload({{0x0404, "", kEightLengthBytes}})}}),
                    kKeywords, kResultCannotTransform},
        HostileCase{"resources with odd names and sizes",
                    JpegWith({{0xED, PhotoshopPayload({{1, "odd", Bytes(3, 9)}, {2, "", Bytes(1, 9)},
                                                       {0x0404, "x", IptcDataset(25, "kw")}})}}),
                    kKeywords, 2},
        HostileCase{"resource size past the segment",
                    [] {
                        Bytes payload = PhotoshopPayload({{0x0404, "", IptcDataset(25, "kw")}});
                        // Byte 22 is the high byte of the resource size: 14 bytes of identifier, 4
                        // of signature, 2 of resource number and 2 of empty name stand before it.
                        // The size becomes more than two thousand million, far past the segment.
                        payload[22] = 0x7F;
                        return JpegWith({{0xED, payload}});
                    }(),
                    kKeywords, 0},
        HostileCase{"truncated Photoshop segment",
                    CutSegment(JpegWith({{0xED, PhotoshopPayload({{0x0404, "", IptcDataset(25, "keyword")}})}}), 30),
                    kKeywords, 0},
        HostileCase{"Photoshop segment of its identifier alone", JpegWith({{0xED, TextBytes("Photoshop 3.0")}}),
                    kKeywords, 0},
        HostileCase{"Exif block with a bad byte order",
                    JpegWith({{0xE1, ExifPayload(TextBytes("XX*\0\x08\0\0\0"))}, {0xFE, TextBytes("after")}}),
                    kDescription, 0},
        HostileCase{"Exif block with a directory past its end",
                    JpegWith({{0xE1, ExifPayload({'I', 'I', 42, 0, 0xF0, 0xFF, 0, 0})}}), kArtist, kResultReadFailed},
        HostileCase{"truncated Exif segment",
                    CutSegment(JpegWith({{0xE1, ExifPayload(DescribedTiff(false))}}), 60), kArtist, 0},
        HostileCase{"ASCII value past the end of the file", TiffWithValueAt(315, 2, 5000, 40), kArtist,
                    kResultReadFailed},
        HostileCase{"ASCII value at an offset past the file", TiffWithValueAt(315, 2, 8, 0xFFFFFFF0u), kArtist,
                    kResultReadFailed},
        HostileCase{"IPTC entry of an unknown type", TiffWithValueAt(33723, 13, 40, 8), kKeywords, kResultBadTagType},
        HostileCase{"IPTC entry too short for a dataset", TiffWithValueAt(33723, 7, 4, 0x00021C), kKeywords,
                    kResultBadTagType},
        HostileCase{"Exif pointer below the header", TiffWithValueAt(34665, 4, 1, 4), kDateTimeOriginal,
                    kResultBadStream},
        HostileCase{"Exif pointer past the file", TiffWithValueAt(34665, 4, 1, 0x7FFFFFF0u), kDateTimeOriginal,
                    kResultReadFailed},
        HostileCase{"Exif pointer of another type", TiffWithValueAt(34665, 3, 1, 8), kDateTimeOriginal, 0},
        HostileCase{"focal-plane unit of another type, asked for its size too",
                    [] {
                        TiffMaker maker;
                        // The resolution itself is well formed and only its unit has the wrong
                        // type. Buffer size 0 must report this as well, although the size of a
                        // rational could be told without looking at the unit.
                        const uint32_t exif = maker.Directory({maker.Rationals(41486, 5, {1000, 1}), Long(41488, 3)});
                        return maker.Finish({Short(256, 16)}, exif);
                    }(),
                    kFocalPlaneX, kResultBadTagType}));

// ------------------------------------------------------------------ writing

TEST_F(CommentsTest, DateTimeOriginalTakesTwentyBytesEndingInNul) {
    // The field takes 20 bytes, so a date of 19 characters is stored with its NUL whether or not
    // the record supplies one. The last value is too long: the old date stays in the file, and the
    // call still reports success.
    const struct {
        std::string value;
        std::string stored;
    } cases[] = {
        {"2021:01:02 03:04:05", "2021:01:02 03:04:05"},
        {std::string("2021:01:02 03:04:05\0", 20), "2021:01:02 03:04:05"},
        {std::string("2021:01:02 03:04:05X\0", 21), "2021:01:02 03:04:05X"},
        {"2021:01:02 03:04:05 and more", "2001:02:03 04:05:06"},
    };
    for (const auto& c : cases) {
        // The file is written anew for each case, so a date of 2001 read back means that this case
        // changed nothing.
        const std::string path = Written("dates.tif", DescribedTiff(false));
        Record record;
        record.Set(kDateTimeOriginal, c.value);
        EXPECT_EQ(SetComment(path, kTiffFormat, record.get()).Run(), kResultSuccess) << c.value;
        const Comment stored = ReadComment(path, kTiffFormat, kDateTimeOriginal);
        EXPECT_EQ(stored.result, 20) << c.value;
        EXPECT_EQ(ReadText(path, kTiffFormat, kDateTimeOriginal), c.stored);
    }
}

TEST_F(CommentsTest, FocalPlaneResolutionIsWrittenWithItsUnitInInches) {
    for (const int32_t format : {kTiffFormat, kExifFormat}) {
        // The file starts out in centimetres. If only the resolution were written and the unit
        // left at 3, the 3000/1 set below would be read back as 762000/100.
        const Bytes tiff = DescribedTiff(true, {Short(41488, 3)});
        const std::string path =
            Written("focal.any", format == kTiffFormat ? tiff : JpegWith({{0xE1, ExifPayload(tiff)}}));
        Record record;
        record.SetBytes(kFocalPlaneX, Rational(3000, 1));
        ASSERT_EQ(SetComment(path, format, record.get()).Run(), kResultSuccess) << format;
        // Read back through the unit: inches give the value unchanged.
        EXPECT_EQ(ReadComment(path, format, kFocalPlaneX).value, Rational(3000, 1)) << format;
    }
}

TEST_F(CommentsTest, PageWithoutExifDirectoryGetsMainAndGpsFieldsButNoExifOnes) {
    TiffMaker maker;
    const Bytes original = maker.Finish({Short(256, 16), Short(257, 16)});
    const std::string path = Written("noexif.tif", original);
    Record record;
    // The record mixes a page field, an Exif field, a GPS field and IPTC datasets. Only the Exif
    // one is dropped for want of a directory, and that does not make the call fail.
    record.Set(kArtist, std::string("Writer\0", 7)).Set(kDateTimeOriginal, "2021:01:02 03:04:05");
    // The literal is split because b is a hex digit: written in one piece, the escape would
    // swallow it and the separator would be lost.
    record.Set(kGpsLatitudeRef, "S")
        .Set(kKeywords,
             "a\x01"
             "b");
    ASSERT_EQ(SetComment(path, kTiffFormat, record.get()).Run(), kResultSuccess);
    EXPECT_EQ(ReadText(path, kTiffFormat, kArtist), "Writer");
    EXPECT_EQ(ReadComment(path, kTiffFormat, kDateTimeOriginal).result, 0);
    EXPECT_EQ(ReadComment(path, kTiffFormat, kGpsLatitudeRef).value, Bytes({'S', 0}));
    EXPECT_EQ(ReadComment(path, kTiffFormat, 41).value, Bytes({2, 2, 0, 0})) << "a new GPS directory's version";
    EXPECT_EQ(ReadText(path, kTiffFormat, kKeywords),
              "a\x01"
              "b");
    // Identifier 181 is the version dataset, number 0. The record does not set it, so a newly made
    // stream gets the version 2 by itself.
    EXPECT_EQ(ReadComment(path, kTiffFormat, 181).value, Bytes({0, 2}));
    // Everything was appended: the old bytes are where they were.
    const Bytes edited = ReadFileBytes(path);
    // The comparison starts at 8 because the header in front may change: its offset has to lead to
    // the directory in its new place.
    EXPECT_TRUE(std::equal(original.begin() + 8, original.end(), edited.begin() + 8));
}

TEST_F(CommentsTest, TiffIptcStreamKeepsTheDatasetsTheRecordLeavesAlone) {
    // Version 4 differs from the 2 that a new stream gets, so finding 4 again at the end shows
    // that the old dataset was kept and not written afresh.
    Bytes stream = IptcDataset(0, std::string("\0\4", 2));
    for (const Bytes& dataset : {IptcDataset(25, "old"), IptcDataset(90, "Kingston"), IptcDataset(5, "name")}) {
        stream.insert(stream.end(), dataset.begin(), dataset.end());
    }
    TiffMaker maker(true);
    const std::string path =
        Written("iptc.tif",
                maker.Finish({Short(256, 16), maker.Block(33723, 7, static_cast<uint32_t>(stream.size()), stream)}));
    Record record;
    record
        .Set(kKeywords,
             "new1\x01"
             "new2")
        .Set(kObjectName, "renamed");
    ASSERT_EQ(SetComment(path, kTiffFormat, record.get()).Run(), kResultSuccess);
    // The two new keywords replace the old one; they are not added to it.
    EXPECT_EQ(ReadText(path, kTiffFormat, kKeywords),
              "new1\x01"
              "new2");
    EXPECT_EQ(ReadText(path, kTiffFormat, kObjectName), "renamed");
    EXPECT_EQ(ReadText(path, kTiffFormat, kCity), "Kingston");
    EXPECT_EQ(ReadComment(path, kTiffFormat, 181).value, Bytes({0, 4}));
}

// testorig.jpg with the given segments behind its JFIF segment.
Bytes SampleWith(const std::vector<std::pair<uint8_t, Bytes>>& segments) {
    const Bytes sample = ReadFileBytes(TestDataPath("testorig.jpg"));
    // The JFIF segment must directly follow SOI. Its length counts its own two bytes but not the
    // marker, so 2 bytes of SOI and 2 of marker are added: a length of 16 ends the segment at
    // offset 20.
    const size_t app0 = 4 + (sample[4] << 8 | sample[5]);
    Bytes out(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(app0));
    for (const auto& [code, payload] : segments) {
        // The length is big-endian and includes its own two bytes, so a payload of 9 bytes is
        // announced as 00 0B. A payload above 65533 bytes would not fit.
        out.insert(out.end(), {0xFF, code, static_cast<uint8_t>((payload.size() + 2) >> 8),
                               static_cast<uint8_t>(payload.size() + 2)});
        out.insert(out.end(), payload.begin(), payload.end());
    }
    out.insert(out.end(), sample.begin() + static_cast<std::ptrdiff_t>(app0), sample.end());
    return out;
}

TEST_F(CommentsTest, ExifJpegWithoutPhotoshopSegmentGetsTheExifFieldsButNoIptc) {
    const Bytes original = SampleWith({{0xE1, ExifPayload(DescribedTiff(true))}});
    const std::string path = Written("exif.jpg", original);
    Record record;
    record.Set(kDateTimeOriginal, "2022:02:02 02:02:02").Set(kKeywords, "k").SetBytes(kFNumber, Rational(56, 10));
    // Saved under the Exif format and read back below under the JFIF one: reading finds the Exif
    // block under either code.
    ASSERT_EQ(SetComment(path, kExifFormat, record.get()).Run(), kResultSuccess);
    EXPECT_EQ(ReadText(path, kJfifFormat, kDateTimeOriginal), "2022:02:02 02:02:02");
    EXPECT_EQ(ReadComment(path, kJfifFormat, kFNumber).value, Rational(56, 10));
    // Under the Exif format a missing IPTC segment is not created, and the keyword is dropped
    // without an error. The JFIF format does create one, as the next test shows.
    EXPECT_EQ(ReadComment(path, kJfifFormat, kKeywords).result, 0);
    const JpegLayout before = Layout(original);
    const JpegLayout after = Layout(ReadFileBytes(path));
    ASSERT_EQ(after.segments.size(), before.segments.size());
    EXPECT_EQ(after.scan, before.scan);
    // Only the Exif segment may differ. The others must keep their place and their bytes, which
    // also rules out a segment moved or written twice.
    for (size_t i = 0; i < before.segments.size(); ++i) {
        if (before.segments[i].first != 0xE1) {
            EXPECT_EQ(after.segments[i], before.segments[i]) << "segment " << i;
        }
    }
}

TEST_F(CommentsTest, JfifFileWithoutPhotoshopSegmentGetsOneBehindSoi) {
    const Bytes original = ReadFileBytes(TestDataPath("testorig.jpg"));
    const std::string path = Written("jfif.jpg", original);
    Record record;
    record.Set(kObjectName, "fiver").Set(kArtist, "not written: no Exif block");
    ASSERT_EQ(SetComment(path, kJfifFormat, record.get()).Run(), kResultSuccess);
    const Bytes edited = ReadFileBytes(path);
    // The length 0x2E is 46: 2 for itself, 14 for the identifier, 12 for the resource header with
    // its empty name, and 18 of data. The data is a version dataset of 7 bytes and a name dataset
    // of 10, padded to an even size. With the marker the file grows by 48.
    const Bytes segment = {0xFF, 0xED, 0x00, 0x2E};
    ASSERT_GT(edited.size(), 6u);
    EXPECT_TRUE(std::equal(segment.begin(), segment.end(), edited.begin() + 2));
    EXPECT_EQ(edited.size(), original.size() + 48);
    // What followed SOI at offset 2 now starts at 2 + 48 = 50, unchanged, so the new segment
    // stands even before the JFIF one.
    EXPECT_TRUE(std::equal(original.begin() + 2, original.end(), edited.begin() + 50));
    EXPECT_EQ(ReadText(path, kJfifFormat, kObjectName), "fiver");
    EXPECT_EQ(ReadComment(path, kJfifFormat, kArtist).result, 0);
    // A record without datasets finds nothing to update.
    Record plain;
    // The artist was skipped above while the name made the call succeed. Alone it leaves nothing
    // to write, which has its own result code, and the file must stay the same byte for byte.
    plain.Set(kArtist, "nobody");
    EXPECT_EQ(SetComment(path, kJfifFormat, plain.get()).Run(), kResultNothingUpdated);
    EXPECT_EQ(ReadFileBytes(path), edited);
}

TEST_F(CommentsTest, PhotoshopSegmentKeepsItsOtherResourcesAndTheRestOfTheFile) {
    // Resources stand on both sides of the IPTC one, so the test catches losing what comes before
    // it as well as what comes after.
    const Bytes photoshop = PhotoshopPayload({{0x03ED, "", ResolutionInfo(300, 1, 300)},
                                              {0x0404, "", IptcDataset(25, "old")},
                                              {0x0425, "", Bytes(16, 0x77)}});
    const Bytes original = SampleWith({{0xED, photoshop}, {0xFE, TextBytes("a comment")}});
    const std::string path = Written("ps.jpg", original);
    Record record;
    record
        .Set(kKeywords,
             "first\x01"
             "second")
        .Set(kCaption, std::string(2000, 'c'));
    ASSERT_EQ(SetComment(path, kJfifFormat, record.get()).Run(), kResultSuccess);
    EXPECT_EQ(ReadText(path, kJfifFormat, kKeywords),
              "first\x01"
              "second");
    EXPECT_EQ(ReadText(path, kJfifFormat, kCaption), std::string(2000, 'c'));
    const JpegLayout before = Layout(original);
    const JpegLayout after = Layout(ReadFileBytes(path));
    ASSERT_EQ(after.segments.size(), before.segments.size());
    EXPECT_EQ(after.scan, before.scan);
    const Bytes expected =
        PhotoshopPayload({{0x03ED, "", ResolutionInfo(300, 1, 300)},
                          {0x0404, "",
                           [] {
                               // The old stream had no version dataset, so the edited one gets it
                               // in front: marker 0x1C, record 2, dataset 0, length 2, value 2.
                               // The keywords and the caption follow in the order of their dataset
                               // numbers.
                               Bytes data = {0x1C, 2, 0, 0, 2, 0, 2};
                               for (const Bytes& d : {IptcDataset(25, "first"), IptcDataset(25, "second"),
                                                      IptcDataset(120, std::string(2000, 'c'))}) {
                                   data.insert(data.end(), d.begin(), d.end());
                               }
                               return data;
                           }()},
                          {0x0425, "", Bytes(16, 0x77)}});
    for (size_t i = 0; i < before.segments.size(); ++i) {
        // Segments are compared pair by pair, so the edited one must also keep its position among
        // the others.
        EXPECT_EQ(after.segments[i],
                  before.segments[i].first == 0xED ? std::make_pair(uint8_t{0xED}, expected) : before.segments[i])
            << "segment " << i;
    }
}

TEST_F(CommentsTest, MarkerListSegmentsGoInFrontOfTheFirstTableOnce) {
    const std::string path = Written("list.jpg", ReadFileBytes(TestDataPath("testorig.jpg")));
    // One raw segment: marker FF FE, then the length 7, which is 2 for itself and 5 for the text.
    Bytes segments = {0xFF, 0xFE, 0, 7, 'h', 'e', 'l', 'l', 'o'};
    // A JFIF segment and an Exif block in the list are left out.
    for (const Bytes& left : {Bytes({0xFF, 0xE0, 0, 7, 'J', 'F', 'I', 'F', 0}),
                              Bytes({0xFF, 0xE1, 0, 12, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0})}) {
        segments.insert(segments.end(), left.begin(), left.end());
    }
    const Bytes app5 = {0xFF, 0xE5, 0, 4, 1, 2};
    segments.insert(segments.end(), app5.begin(), app5.end());
    Record record;
    SetComment call(path, kJfifFormat, record.get());
    call.Segments(segments);
    ASSERT_EQ(call.Run(), kResultSuccess);
    // The call takes the list out of the request when it succeeds, so running the same request
    // again would not insert the segments a second time.
    const MarkerList* left = call.request->markerList;
    EXPECT_EQ(left, nullptr);
    const JpegLayout layout = Layout(ReadFileBytes(path));
    ASSERT_GE(layout.segments.size(), 4u);
    EXPECT_EQ(layout.segments[0].first, 0xE0);
    EXPECT_EQ(layout.segments[1], std::make_pair(uint8_t{0xFE}, TextBytes("hello")));
    EXPECT_EQ(layout.segments[2], std::make_pair(uint8_t{0xE5}, Bytes({1, 2})));
    // 0xDB is the first quantization table. The two accepted segments stand right before it and
    // behind the JFIF segment, in list order.
    EXPECT_EQ(layout.segments[3].first, 0xDB);
    // There is no Exif block in the file, so the inserted comment segment now answers for the
    // description.
    EXPECT_EQ(ReadText(path, kJfifFormat, kDescription), "hello");
}

TEST_F(CommentsTest, MalformedMarkerListInsertsNothing) {
    const Bytes original = ReadFileBytes(TestDataPath("testorig.jpg"));
    // Three ways to break a list: a length of 9 with only 3 bytes of payload, a segment without
    // its leading 0xFF, and a length of 1, less than the two bytes it takes itself.
    for (const Bytes& list :
         {Bytes({0xFF, 0xFE, 0, 9, 'c', 'u', 't'}), Bytes({0xFE, 0, 4, 1, 2}), Bytes({0xFF, 0xE5, 0, 1})}) {
        const std::string path = Written("bad_list.jpg", original);
        Record record;
        SetComment call(path, kJfifFormat, record.get());
        call.Segments(list);
        EXPECT_EQ(call.Run(), kResultMissingArgument);
        EXPECT_EQ(ReadFileBytes(path), original);
        // The new file is put together under this name beside the target, and a refused call must
        // not leave it behind.
        EXPECT_FALSE(std::filesystem::exists(path + ".vorntmp"));
    }
}

TEST_F(CommentsTest, RequestsWithoutFilesAreRefused) {
    EXPECT_EQ(fltSetComment(nullptr), kResultMissingArgument);
    EXPECT_EQ(fltComment(nullptr), kResultMissingArgument);
    Record record;
    SetComment jpeg(TempPath("absent.jpg"), kJfifFormat, record.get());
    // For a missing file the JPEG writer reports that it cannot create and the TIFF writer that it
    // cannot open, while reading a missing JPEG file gives the second code. Callers that tell
    // these apart rely on it.
    EXPECT_EQ(jpeg.Run(), kResultCannotCreate);
    SetComment tiff(TempPath("absent.tif"), kTiffFormat, record.get());
    EXPECT_EQ(tiff.Run(), kResultCannotOpen);
    EXPECT_EQ(ReadComment(TempPath("absent.jpg"), kJfifFormat, kArtist).result, kResultCannotOpen);
}

TEST_F(CommentsTest, SavedJpegCarriesTheRecordsIptcDatasets) {
    const TestImage image = MakeTestImage(16, 16, 3);
    HostImage host(image, 1);
    Record record;
    record
        .Set(kKeywords,
             "saved\x01"
             "twice")
        .Set(kCity, "Paris")
        .Set(kDescription, "a comment segment");
    const std::string path = TempPath("saved.jpg");
    SaveCall call(path, host.get(), 24, kJfifFormat, 75);
    // The record travels with the save request here, so the encoder writes the datasets itself and
    // fltSetComment is not involved.
    call.request.commentRecord = record.get();
    ASSERT_EQ(call.Run(), kResultSuccess);
    EXPECT_EQ(ReadText(path, kJfifFormat, kKeywords),
              "saved\x01"
              "twice");
    EXPECT_EQ(ReadText(path, kJfifFormat, kCity), "Paris");
    EXPECT_EQ(ReadComment(path, kJfifFormat, 181).value, Bytes({0, 2}));
    // The saved file is read through its comment segment, as the description falls back to it when
    // there is no Exif text.
    EXPECT_EQ(ReadText(path, kJfifFormat, kDescription), "a comment segment");
}

// ------------------------------------------------------------------ sweeps

struct SweepCase {
    const char* name;
    Bytes file;
    int32_t format;
};

// The files take different ways through the writer: one JPEG has both an Exif block and an IPTC
// resource to edit, one has neither and gets a new IPTC segment, and the TIFF pages in both byte
// orders have Exif and GPS directories but no IPTC entry yet.
std::vector<SweepCase> SweepCases() {
    return {
        {"exif.jpg",
         SampleWith({{0xE1, ExifPayload(DescribedTiff(true))},
                     {0xED, PhotoshopPayload({{0x0404, "", IptcDataset(25, "old")}})}}),
         kJfifFormat},
        {"jfif.jpg", ReadFileBytes(TestDataPath("testorig.jpg")), kJfifFormat},
        {"page.tif", DescribedTiff(false), kTiffFormat},
        {"page_mm.tif", DescribedTiff(true), kTiffFormat},
    };
}

// Sets page, Exif, GPS and IPTC fields together so that one call passes through as many writing
// steps as the file allows.
void FillRecord(Record& record) {
    record.Set(kArtist, std::string("sweeper\0", 8)).Set(kDateTimeOriginal, "2023:03:03 03:03:03");
    record.SetBytes(kGpsLatitude, [] {
        Bytes value;
        // 10/1 degrees, 20/1 minutes and 3000/100 = 30 seconds, copied term by term in host order.
        for (const uint32_t term : {10u, 1u, 20u, 1u, 3000u, 100u}) {
            value.insert(value.end(), reinterpret_cast<const uint8_t*>(&term),
                         reinterpret_cast<const uint8_t*>(&term) + 4);
        }
        return value;
    }());
    record
        .Set(kKeywords,
             "k1\x01"
             "k2")
        .Set(kCaption, "swept");
}

TEST_F(CommentsTest, FailedWritesLeaveTheOldFileOrTheWholeNewOne) {
    for (const SweepCase& c : SweepCases()) {
        const std::string path = TempPath(c.name);
        Record record;
        FillRecord(record);
        WriteFileBytes(path, c.file);
        KernelTestReset();
        // A run without failures comes first: it gives the number of writes to sweep and the bytes
        // of the complete result.
        ASSERT_EQ(SetComment(path, c.format, record.get()).Run(), kResultSuccess) << c.name;
        const uint32_t writes = KernelTestWriteCount();
        const Bytes edited = ReadFileBytes(path);
        // If the edit changed nothing, old and new file would be the same and the check in the
        // loop could not fail.
        ASSERT_NE(edited, c.file) << c.name;
        for (uint32_t n = 1; n <= writes; ++n) {
            // The previous round may have ended with the new file, so each round starts from the
            // old one again.
            WriteFileBytes(path, c.file);
            // The counter is cleared just before the failure is set, so that n counts from the
            // first write of this call.
            KernelTestReset();
            KernelTestFailWrite(n);
            const int32_t result = SetComment(path, c.format, record.get()).Run();
            KernelTestFailWrite(0);
            const Bytes now = ReadFileBytes(path);
            // A failed write may still end in success, but only with the complete new file. An
            // error must leave the old bytes, and a mixture of the two is wrong under any code.
            EXPECT_TRUE(now == c.file || (result == kResultSuccess && now == edited))
                << c.name << ": write " << n << " of " << writes << " gave " << result;
            EXPECT_FALSE(std::filesystem::exists(path + ".vorntmp")) << c.name << ": write " << n;
        }
    }
}

TEST_F(CommentsTest, FailedAllocationsGiveTheMemoryCodeAndLeakNothing) {
    for (const SweepCase& c : SweepCases()) {
        const std::string path = TempPath(c.name);
        Record record;
        FillRecord(record);
        WriteFileBytes(path, c.file);
        KernelTestReset();
        ASSERT_EQ(SetComment(path, c.format, record.get()).Run(), kResultSuccess) << c.name;
        const uint32_t allocations = KernelTestAllocationCount();
        const Bytes edited = ReadFileBytes(path);
        for (uint32_t n = 1; n <= allocations; ++n) {
            WriteFileBytes(path, c.file);
            // Blocks and handles are counted before the call, because what matters is that it
            // gives back what it took, not that the totals are zero.
            const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
            const uint32_t handles = KernelTestOpenHandles();
            KernelTestReset();
            KernelTestFailAllocation(n);
            const int32_t result = SetComment(path, c.format, record.get()).Run();
            KernelTestFailAllocation(0);
            // A memory file that cannot grow tells its writer of a short write.
            EXPECT_TRUE(result == kResultNoMemory || result == kResultWriteFailed || result == kResultSuccess)
                << c.name << ": allocation " << n << " gave " << result;
            const Bytes now = ReadFileBytes(path);
            EXPECT_TRUE(now == c.file || (result == kResultSuccess && now == edited)) << c.name << ": allocation " << n;
            EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), blocks) << c.name << ": allocation " << n;
            EXPECT_EQ(KernelTestOpenHandles(), handles) << c.name << ": allocation " << n;
        }
        for (const uint32_t id : {kArtist, kDateTimeOriginal, kGpsLatitude, kKeywords}) {
            KernelTestReset();
            // The sweep above may have left the old or the new file, so the expected size is
            // measured here, without failures, and not taken from the record.
            const int32_t size = ReadComment(path, c.format, id).result;
            const uint32_t reads = KernelTestAllocationCount();
            for (uint32_t n = 1; n <= reads; ++n) {
                KernelTestReset();
                KernelTestFailAllocation(n);
                const int32_t result = ReadComment(path, c.format, id).result;
                KernelTestFailAllocation(0);
                // An allocation that the reader can do without may fail unnoticed, but then the
                // size must be right. A smaller size, or 0 for a field that is there, would hide
                // the failure from the caller.
                EXPECT_TRUE(result == kResultNoMemory || result == size)
                    << c.name << ": comment " << id << ", allocation " << n << " gave " << result;
            }
        }
    }
}

TEST_F(CommentsTest, FailedReadsGiveACodeAndLeakNothing) {
    for (const SweepCase& c : SweepCases()) {
        const std::string path = Written(c.name, c.file);
        for (const uint32_t id : {kArtist, kDateTimeOriginal, kKeywords}) {
            KernelTestReset();
            const int32_t size = ReadComment(path, c.format, id).result;
            const uint32_t reads = KernelTestReadCount();
            for (uint32_t n = 1; n <= reads; ++n) {
                KernelTestReset();
                KernelTestFailRead(n);
                const int32_t result = ReadComment(path, c.format, id).result;
                KernelTestFailRead(0);
                // Any error code will do, since a failed read can surface at different stages.
                // What must not happen is a result of 0 or more that differs from the true size,
                // because a caller would take it for an absent or shorter field.
                EXPECT_TRUE(result < 0 || result == size) << c.name << ": comment " << id << ", read " << n;
            }
        }
    }
}

}  // namespace
}  // namespace vorn::test
