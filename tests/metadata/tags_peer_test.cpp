// fltGetTag and fltSetTag beside exiftool, Exiv2 and libtiff: tags those
// tools write read back unchanged, tags the filter writes are what they
// report, and an edit leaves the image data, the other segments and the
// tags it did not touch as they were, with no new complaint from
// exiftool's validation.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "encoder/save_fixture.h"
#include "metadata/libtiff_peer.h"
#include "metadata/tags_fixture.h"

namespace vorn::test {
namespace {

using namespace tagging;

class TagsPeerTest : public KernelLeakCheck {};

// The shell's "command -v" ends with status 0 when it finds the tool, and std::system hands that
// status back. The name goes into the command unquoted, so pass plain program names.
bool Present(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

bool MetadataPeersPresent() { return Present("exiftool") && Present("exiv2"); }

// Keeps spaces and shell characters in a path from being split or expanded. The path itself must
// hold no single quote, since that would end the quoting early.
std::string Quote(const std::string& path) { return "'" + path + "'"; }

// A copy of the bundled JPEG to which exiftool has added an Exif block.
std::string ExiftoolJpeg(const std::string& name, bool big) {
    // The edit happens in place on a fresh copy of the test JPEG, which has no APP1 segment to
    // begin with, so the byte order asked for applies to a newly made block.
    const std::string path = TempPath(name);
    WriteFileBytes(path, TestJpeg());
    const std::string order = big ? "Big-endian" : "Little-endian";
    // The # behind Orientation makes exiftool take 6 as the raw number rather than as the text it
    // prints for it.
    const int status = RunQuietly("exiftool -q -overwrite_original -ExifByteOrder=" + order +
                                  " -Make=VornMake '-Model=Model Y' -Artist=Someone -XResolution=300 "
                                  "-YResolution=300 -ResolutionUnit=inches -Orientation#=6 -Software=Tool " +
                                  Quote(path));
    // An empty path reports that exiftool failed; callers assert on it before they read the file.
    return status == 0 ? path : std::string();
}

// Keeps the terminating NUL of an ASCII value, so a comparison also checks that the NUL was stored
// and counted.
std::string Text(const TagValue& value) { return std::string(value.bytes.begin(), value.bytes.end()); }

TEST_F(TagsPeerTest, TagsExiftoolWroteReadBackUnchanged) {
    if (!MetadataPeersPresent()) {
        GTEST_SKIP() << "exiftool or exiv2 is not installed";
    }
    for (const bool big : {false, true}) {
        const std::string path = ExiftoolJpeg("exiftool.jpg", big);
        ASSERT_FALSE(path.empty());
        // A TIFF block starts with "MM" when big-endian and "II" when little-endian, so its first
        // byte shows that exiftool obeyed the requested order.
        EXPECT_EQ(ExifBlockOf(ReadFileBytes(path))[0], big ? 'M' : 'I');
        // The length 9 is the eight letters of VornMake and the NUL; without it std::string would
        // stop before the NUL and the comparison would fail.
        EXPECT_EQ(Text(GetTag(path, kFormatExif, 271)), std::string("VornMake", 9));
        EXPECT_EQ(Text(GetTag(path, kFormatExif, 272)), std::string("Model Y", 8));
        EXPECT_EQ(Text(GetTag(path, kFormatExif, 315)), std::string("Someone", 8));
        // Values come back in host order, so the same expectation serves both byte orders of the
        // file.
        EXPECT_EQ(GetTag(path, kFormatExif, 274).bytes, BytesOf<uint16_t>({6}));
        // A rational is a numerator and a denominator of 32 bits each: 300 reads back as 300 and
        // 1, eight bytes for a count of one.
        EXPECT_EQ(GetTag(path, kFormatExif, 282).bytes, BytesOf<uint32_t>({300, 1}));
        EXPECT_EQ(GetTag(path, kFormatExif, 296).bytes, BytesOf<uint16_t>({2}));
        EXPECT_EQ(GetTag(path, kFormatExif, 33434).result, kResultTagNotFound);
    }
}

// One tag of each type: what the filter writes, and how exiftool (-n -u)
// and Exiv2 (-pa -u) print it.
struct PeerTag {
    uint16_t tag;
    uint16_t type;
    // Counts elements, not bytes: the rational has count 1 and eight bytes of value.
    uint32_t count;
    // In host order, as fltSetTag takes it and fltGetTag returns it.
    std::vector<uint8_t> value;
    const char* exiftool;  // the JSON member, key and value
    const char* exiv2;     // type, count and value as Exiv2 lists them
};

// The first three tags are ones ExiftoolJpeg has already written with other values (XResolution
// goes from 300 to 72), so a lost replacement shows; the others are new there. Values of up to
// four bytes fit into the directory entry, longer ones such as the nine bytes of "abcdefgh" need a
// place outside it. The expected texts follow each tool's own printing: for the signed bytes 0xFF
// 0xFE 3 exiftool gives "-1 -2 3" and Exiv2 "255 254 3".
std::vector<PeerTag> PeerTags() {
    return {
        {271, 2, 8, {'N', 'e', 'w', 'M', 'a', 'k', 'e', 0}, "\"Make\": \"NewMake\"", "Ascii 8 NewMake"},
        {274, 3, 1, BytesOf<uint16_t>({8}), "\"Orientation\": 8", "Short 1 left, bottom"},
        {282, 5, 1, BytesOf<uint32_t>({72, 1}), "\"XResolution\": 72", "Rational 1 72"},
        {50000, 8, 2, BytesOf<int16_t>({-5, 7}), "\"Exif_0xc350\": \"-5 7\"", "SShort 2 -5 7"},
        {50001, 9, 1, BytesOf<int32_t>({-70000}), "\"Exif_0xc351\": -70000", "SLong 1 -70000"},
        {50002, 10, 1, BytesOf<int32_t>({-1, 3}), "\"Exif_0xc352\": -0.3333333333", "SRational 1 -1/3"},
        {50003, 1, 5, {1, 2, 3, 4, 5}, "\"Exif_0xc353\": \"1 2 3 4 5\"", "Byte 5 1 2 3 4 5"},
        {50004, 7, 3, {65, 66, 67}, "\"Exif_0xc354\": \"ABC\"", "Undefined 3 65 66 67"},
        {50005, 4, 2, BytesOf<uint32_t>({1, 4000000000u}), "\"Exif_0xc355\": \"1 4000000000\"", "Long 2 1 4000000000"},
        {50006, 11, 1, BytesOf<float>({1.5f}), "\"Exif_0xc356\": 1.5", "Float 1 1.5"},
        {50007, 12, 1, BytesOf<double>({3.25}), "\"Exif_0xc357\": 3.25", "Double 1 3.25"},
        {50008, 6, 3, {0xFF, 0xFE, 3}, "\"Exif_0xc358\": \"-1 -2 3\"", "SByte 3 255 254 3"},
        {50009, 2, 9, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0}, "\"Exif_0xc359\": \"abcdefgh\"", "Ascii 9 abcdefgh"},
        {50010, 3, 3, BytesOf<uint16_t>({1, 2, 3}), "\"Exif_0xc35a\": \"1 2 3\"", "Short 3 1 2 3"},
    };
}

// Exiv2's listing of the main directory, one "TYPE COUNT VALUE" per key,
// its runs of spaces made single.
std::map<std::string, std::string> Exiv2Listing(const std::string& path) {
    std::map<std::string, std::string> listing;
    std::istringstream lines(RunOutput("exiv2 -pa -u " + Quote(path)));
    std::string key;
    // The first word of a line is the key and the rest its value: "Exif.Image.Make  Ascii  8
    // NewMake" ends up as "Ascii 8 NewMake" under Exif.Image.Make. A key listed twice keeps its
    // last line.
    while (lines >> key) {
        std::string rest;
        std::getline(lines, rest);
        std::istringstream words(rest);
        std::string word;
        std::string joined;
        while (words >> word) {
            joined += (joined.empty() ? "" : " ") + word;
        }
        listing[key] = joined;
    }
    return listing;
}

// Exiv2 prints a tag it has no name for as hex, so 50000 becomes Exif.Image.0xc350. A tag added to
// PeerTags that Exiv2 knows by name needs an entry here, or the lookup misses it.
std::string Exiv2Key(uint16_t tag) {
    static const std::map<uint16_t, std::string> kNamed = {{271, "Make"}, {274, "Orientation"}, {282, "XResolution"}};
    const auto named = kNamed.find(tag);
    if (named != kNamed.end()) {
        return "Exif.Image." + named->second;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", tag);
    return "Exif.Image." + std::string(hex);
}

void ExpectPeersReport(const std::string& path, int32_t format) {
    // -n gives numbers instead of descriptions, -u includes unknown tags, and IFD0 limits the
    // output to the first directory, which is where the callers put the tags.
    const std::string json = RunOutput("exiftool -j -n -u -IFD0:all " + Quote(path));
    const std::map<std::string, std::string> exiv2 = Exiv2Listing(path);
    for (const PeerTag& tag : PeerTags()) {
        EXPECT_NE(json.find(tag.exiftool), std::string::npos) << tag.exiftool << " in\n" << json;
        const auto listed = exiv2.find(Exiv2Key(tag.tag));
        // A missing key and a differing value both fail here, with the same message.
        EXPECT_TRUE(listed != exiv2.end() && listed->second == tag.exiv2) << Exiv2Key(tag.tag) << ": " << tag.exiv2;
        // Beyond the two tools, the filter must read its own writing back. GetTag sizes its buffer
        // from type and count, so equal bytes vouch for the count as well.
        const TagValue back = GetTag(path, format, tag.tag);
        EXPECT_EQ(back.type, tag.type) << tag.tag;
        EXPECT_EQ(back.bytes, tag.value) << tag.tag;
    }
}

// The list copies each value, so it may outlive tags, which callers pass as a temporary. Nodes and
// values are held by pointer and keep their addresses when the list is returned.
TagList ListOf(const std::vector<PeerTag>& tags) {
    TagList list;
    for (const PeerTag& tag : tags) {
        list.Add(tag.tag, tag.type, tag.count, tag.value);
    }
    return list;
}

// exiftool's validation warnings, without the ones every unknown tag earns.
std::set<std::string> ValidationWarnings(const std::string& path) {
    std::set<std::string> warnings;
    for (const std::string& line : LinesWith(RunOutput("exiftool -validate -warning -a " + Quote(path)), "Warning")) {
        // rfind with position 0 tests whether the line begins with "Warning". Being a set, the
        // result tells which warnings occur, not how often.
        if (line.rfind("Warning", 0) == 0 && line.find("Unknown IFD0 tag") == std::string::npos) {
            warnings.insert(line);
        }
    }
    return warnings;
}

// Works in one direction: a warning that disappears with the edit is fine, one that was not there
// before is a failure.
void ExpectNoNewWarnings(const std::string& before, const std::string& after) {
    const std::set<std::string> old = ValidationWarnings(before);
    for (const std::string& warning : ValidationWarnings(after)) {
        EXPECT_TRUE(old.count(warning) == 1) << after << ": " << warning;
    }
}

std::string Copy(const std::string& path, const std::string& name) {
    const std::string copy = TempPath(name);
    WriteFileBytes(copy, ReadFileBytes(path));
    return copy;
}

TEST_F(TagsPeerTest, ExifTagsTheFilterWritesAreWhatThePeersReport) {
    if (!MetadataPeersPresent() || !Present("djpeg")) {
        GTEST_SKIP() << "exiftool, exiv2 or djpeg is not installed";
    }
    for (const bool big : {false, true}) {
        const std::string path = ExiftoolJpeg("written.jpg", big);
        ASSERT_FALSE(path.empty());
        // SetTags edits the file in place, so the state to compare against has to be copied first.
        const std::string before = Copy(path, "before.jpg");
        TagList list = ListOf(PeerTags());
        ASSERT_EQ(SetTags(path, list.head(), {kFormatExif}), kResultSuccess);
        ExpectPeersReport(path, kFormatExif);
        // djpeg decodes both files to pixels; equal output shows that the tables and the scan data
        // came through the edit intact.
        EXPECT_EQ(RunOutput("djpeg " + Quote(path)), RunOutput("djpeg " + Quote(before)));
        ExpectNoNewWarnings(before, path);
        EXPECT_EQ(ExifBlockOf(ReadFileBytes(path))[0], big ? 'M' : 'I');
    }
}

TEST_F(TagsPeerTest, TiffTagsOnLibtiffPagesAreWhatThePeersReport) {
    if (!MetadataPeersPresent() || !LibtiffToolsPresent() || !Present("tiff2rgba")) {
        GTEST_SKIP() << "exiftool, exiv2 or the libtiff tools are not installed";
    }
    for (const bool big : {false, true}) {
        const std::string path = MakeJpegTiff("libtiff.tif", 3, big, true);
        ASSERT_FALSE(path.empty());
        // tiffset counts directories from 0 and the filter counts pages from 1, so directory 1
        // here is page 2 in the GetTag calls of this test.
        ASSERT_EQ(RunQuietly("tiffset -d 1 -s 305 'set by libtiff' " + path), 0);
        EXPECT_EQ(Text(GetTag(path, kFormatTiff, 305, {2})), std::string("set by libtiff", 15));
        // Taken after tiffset, which changes the file itself. The comparison further down starts
        // at byte 8 because bytes 4 to 7 of the header hold the offset of the first directory, and
        // page 1 is the one edited.
        const std::vector<uint8_t> before = ReadFileBytes(path);
        const std::string rgba = RunOutput("tiff2rgba -c none " + path + " /dev/stdout");
        TagList list = ListOf(PeerTags());
        ASSERT_EQ(SetTags(path, list.head(), {kFormatTiff, 1}), kResultSuccess);
        const std::vector<uint8_t> after = ReadFileBytes(path);
        // Every byte there was is still there (strips included), apart from
        // the link to the moved directory.
        EXPECT_TRUE(std::equal(before.begin() + 8, before.end(), after.begin() + 8));
        ExpectPeersReport(path, kFormatTiff);
        // The moved directory of page 1 must still link to page 2; a lost link would cut this list
        // down to "16".
        EXPECT_EQ(PeerWidths(path), (std::vector<std::string>{"16", "8", "24"}));
        EXPECT_EQ(Text(GetTag(path, kFormatTiff, 305, {2})), std::string("set by libtiff", 15));
        EXPECT_TRUE(PeerCopiesEveryPage(path));
        EXPECT_EQ(RunOutput("tiff2rgba -c none " + path + " /dev/stdout"), rgba);
        // "rror" matches both "Error" and "error", and the redirection is needed because the tool
        // reports problems on its error stream.
        EXPECT_EQ(LinesWith(RunOutput("tiffinfo " + path + " 2>&1 | cat"), "rror").size(), 0u);
    }
}

TEST_F(TagsPeerTest, TiffPagesOfOurOwnWriterTakeTags) {
    if (!LibtiffToolsPresent() || !Present("tiff2rgba")) {
        GTEST_SKIP() << "the libtiff tools are not installed";
    }
    const std::string path = TempPath("ours.tif");
    HostImage image(MakeTestImage(48, 32, 3), 1);
    ASSERT_EQ(SaveCall(path, image.get(), 24, kFormatTiff, 50).Run(), kResultSuccess);
    const std::string rgba = RunOutput("tiff2rgba -c none " + path + " /dev/stdout");
    TagList list;
    list.Ascii(305, "edited by the filter").Add(50000, 5, 1, BytesOf<uint32_t>({10, 3}));
    ASSERT_EQ(SetTags(path, list.head()), kResultSuccess);
    const std::string dump = RunOutput("tiffdump " + path);
    // 21 is the twenty characters of the text plus the NUL.
    EXPECT_EQ(LinesWith(dump, "Software (305) ASCII (2) 21<edited by the filter").size(), 1u) << dump;
    EXPECT_EQ(LinesWith(dump, "50000 (0xc350) RATIONAL (5) 1<3.33333>").size(), 1u) << dump;
    EXPECT_EQ(RunOutput("tiff2rgba -c none " + path + " /dev/stdout"), rgba);
    // tiffdump shows the quotient 3.33333; this checks that 10 and 3 themselves are stored.
    EXPECT_EQ(GetTag(path, kFormatTiff, 50000).bytes, BytesOf<uint32_t>({10, 3}));
}

// Camera files with maker notes, XMP, ICC profiles, IPTC and FlashPix
// segments, in both byte orders.
const char* const kCorpusEdits[] = {
    "exiftool/Canon.jpg",
    "exiftool/ExifTool.jpg",
    "exiftool/Kodak.jpg",
    "exif-samples/exif-org__fujifilm-finepix40i.jpg",
    "exif-samples/Konica_Minolta_DiMAGE_Z3.jpg",
    "exif-samples/Canon_DIGITAL_IXUS_400.jpg",
    "exif-samples/exif-org__nikon-e950.jpg",
    "commons-imaging/data/images/jpg/8/20220514_102409.jpg",
};

TEST_F(TagsPeerTest, CameraFilesKeepWhatTheEditDidNotTouch) {
    if (!CorpusAvailable() || !MetadataPeersPresent() || !Present("djpeg")) {
        GTEST_SKIP() << "the corpus, exiftool, exiv2 or djpeg is missing";
    }
    for (const char* name : kCorpusEdits) {
        const std::string source = CorpusDir() + "/" + name;
        const std::string before = Copy(source, "camera-before.jpg");
        const std::string path = Copy(source, "camera.jpg");
        const std::vector<uint8_t> original = ReadFileBytes(path);
        TagList list;
        list.Ascii(305, "edited by the filter").Add(50000, 10, 1, BytesOf<int32_t>({-1, 3}));
        ASSERT_EQ(SetTags(path, list.head(), {kFormatExif}), kResultSuccess) << name;
        const std::vector<uint8_t> edited = ReadFileBytes(path);

        const JpegLayout oldLayout = WalkJpeg(original);
        const JpegLayout newLayout = WalkJpeg(edited);
        // The edit may rewrite the Exif segment but neither add nor drop one. The loop below also
        // relies on this when it pairs old and new segments by index.
        ASSERT_EQ(newLayout.segments.size(), oldLayout.segments.size()) << name;
        // Just the first Exif segment may change; a second one counts as foreign and has to stay
        // as it was. Payloads are compared but not start offsets, because a grown Exif block
        // shifts what follows it.
        bool exifSeen = false;
        for (size_t i = 0; i < oldLayout.segments.size(); ++i) {
            const JpegSegment& old = oldLayout.segments[i];
            const bool exif = !exifSeen && old.marker == 0xE1 && old.payload.size() > 6 &&
                              std::memcmp(old.payload.data(), "Exif", 5) == 0;
            exifSeen = exifSeen || exif;
            if (!exif) {
                EXPECT_EQ(newLayout.segments[i].payload, old.payload) << name << " segment " << i;
            }
        }
        EXPECT_EQ(ScanData(edited), ScanData(original)) << name;
        EXPECT_EQ(RunOutput("djpeg " + Quote(path)), RunOutput("djpeg " + Quote(before))) << name;

        // Every tag exiftool finds is the same, but the one set and what
        // follows from it or from the file's new length.
        const auto tags = [](const std::string& file) {
            std::set<std::string> lines;
            for (const std::string& line : LinesWith(RunOutput("exiftool -a -G1 -s -u -n " + Quote(file)), "[")) {
                // System lines describe the file on disk and Composite ones are computed by
                // exiftool from other tags. Software and 0xc350 (50000) are the two tags set
                // above.
                const bool derived =
                    line.find("[System]") != std::string::npos || line.find("[Composite]") != std::string::npos ||
                    line.find("Software") != std::string::npos || line.find("Exif_0xc350") != std::string::npos ||
                    line.find("MPImageStart") != std::string::npos;
                if (!derived) {
                    lines.insert(line);
                }
            }
            return lines;
        };
        const std::set<std::string> now = tags(path);
        const std::set<std::string> then = tags(before);
        std::vector<std::string> changed;
        // The symmetric difference catches lost, added and altered tags alike; an altered one
        // appears twice, with its old and its new value. It needs sorted input, which the sets
        // provide.
        std::set_symmetric_difference(now.begin(), now.end(), then.begin(), then.end(), std::back_inserter(changed));
        EXPECT_TRUE(changed.empty()) << name << ": " << ::testing::PrintToString(changed);
        // Compares the raw bytes of the maker notes, which the tag listing above does not show.
        EXPECT_EQ(RunOutput("exiftool -b -MakerNotes " + Quote(path)),
                  RunOutput("exiftool -b -MakerNotes " + Quote(before)))
            << name;
        EXPECT_NE(RunOutput("exiftool -s3 -Software " + Quote(path)).find("edited by the filter"), std::string::npos);
        ExpectNoNewWarnings(before, path);
    }
}

}  // namespace
}  // namespace vorn::test
