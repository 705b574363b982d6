// The Exif JPEG files that fltSave writes (formats 98 and 101) beside
// exiftool, exiv2 and libjpeg-turbo: both metadata readers report every
// comment class unchanged in both byte orders, exiftool's validation finds
// nothing to complain about, the thumbnail decodes to the stamp and the
// main image decodes as the plain JPEG format of its sampling does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/save_fixture.h"
#include "encoder/tiff_fixture.h"
#include "support/load_support.h"

namespace vorn::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The shell's command -v exits with 0 only when it finds the tool, and its output is thrown away
// so that the test log stays readable.
bool ToolPresent(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// Single quotes keep spaces and shell characters in a path literal. The path itself must not
// contain a single quote, which would end the quoting early.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// callers notice it through missing values.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A command's standard output; its errors go to a file of their own.
std::string Output(const std::string& command) {
    const std::string out = TempPath("exif_peer_output.txt");
    // Only -1, a shell that could not be started, counts as a failure here; a tool's own exit code
    // is ignored and shows up as missing output. The redirections are appended at the end, so in a
    // pipeline they apply to the last command. The output file is reused by later calls, which is
    // fine because its text is returned by value.
    EXPECT_NE(std::system((command + " > " + Quoted(out) + " 2>/dev/null").c_str()), -1) << command;
    return FileText(out);
}

// exiftool's values (-j -n, with group names) as key and text; lists
// joined with '|', numbers as Python writes them.
std::map<std::string, std::string> ExiftoolValues(const std::string& path) {
    // exiftool prints a JSON array with one object per file, hence the [0]. The function t calls
    // itself for nested lists, so [1, [2, 3]] becomes 1|2|3, and each line then holds a key, a tab
    // and the value.
    const std::string script =
        "import json,sys\n"
        "d=json.load(sys.stdin)[0]\n"
        "t=lambda v: '|'.join(t(x) for x in v) if isinstance(v,list) else str(v)\n"
        "for k,v in d.items(): print(k+'\\t'+t(v))\n";
    const std::string scriptPath = TempPath("exif_values.py");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python is started on it.
    std::ofstream(scriptPath) << script;
    const std::string text =
        Output("exiftool -j -n -G1 -a " + Quoted(path) + " | /usr/bin/python3 " + Quoted(scriptPath));
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The split is at the first tab, so a value may contain further tabs. Lines without one,
        // such as the rest of a value that spans lines, are dropped.
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            values[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    return values;
}

// exiv2's entries (-pa with the plain values): key to type, count and value.
struct Exiv2Entry {
    std::string type;
    std::string count;
    std::string value;
};

std::map<std::string, Exiv2Entry> Exiv2Values(const std::string& path) {
    std::map<std::string, Exiv2Entry> values;
    // The letters after -P select the columns key, type, count and plain value, in the order in
    // which the loop below takes them apart.
    std::istringstream lines(Output("exiv2 -q -Pkycv " + Quoted(path)));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string key;
        Exiv2Entry entry;
        fields >> key >> entry.type >> entry.count;
        // The first three columns hold no spaces, but the value may, as in 2 2 0 0. So the padding
        // is skipped and the rest of the line is taken whole; a missing value leaves the string
        // empty.
        std::getline(fields >> std::ws, entry.value);
        if (!key.empty()) {
            values[key] = entry;
        }
    }
    return values;
}

// The terminating NUL is part of the value and of its size, as Exif text needs it: "N" becomes two
// bytes.
Bytes WithNul(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// A comment record whose values live beside it.
class Comments {
public:
    Comments() : record_(std::make_unique<CommentRecord>()) {}
    // The record stores bare pointers, so each value gets a heap vector of its own that stays put
    // when values_ grows. Setting an id again redirects the pair, while the earlier bytes live on
    // until the object goes. The id indexes pairs directly and must lie within that array.
    Comments& Set(uint32_t id, const Bytes& value) {
        values_.push_back(std::make_unique<Bytes>(value));
        record_->pairs[id] = CommentPair{values_.back()->data(), static_cast<uint32_t>(value.size())};
        return *this;
    }
    Comments& Text(uint32_t id, const std::string& text) { return Set(id, WithNul(text)); }
    // The numbers are copied in the host's byte order, four bytes each: {1, 250} gives 8 bytes,
    // one numerator and one denominator.
    Comments& Longs(uint32_t id, std::initializer_list<uint32_t> values) {
        Bytes bytes(values.size() * 4);
        std::memcpy(bytes.data(), std::data(values), bytes.size());
        return Set(id, bytes);
    }
    // The low byte goes first, so 200 is stored as C8 00.
    Comments& Short(uint32_t id, uint16_t value) {
        return Set(id, Bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
    }
    CommentRecord* get() { return record_.get(); }

private:
    // Both members own heap memory, so a Comments object can be returned by value, as EveryClass
    // does, without breaking the pointers inside the record.
    std::unique_ptr<CommentRecord> record_;
    std::vector<std::unique_ptr<Bytes>> values_;
};

// One of each class of comment the Exif block carries.
Comments EveryClass() {
    Comments comments;
    comments.Text(0, "Ann Example")
        .Text(1, "(c) 2024 Ann Example")
        .Text(2, "2024:05:06 07:08:09")
        .Text(3, "A harbour at dusk")
        .Text(4, "darkroom")
        .Text(5, "VornCam")
        .Text(6, "VC-1")
        .Text(7, "harbour.tif")
        .Text(8, "page one")
        .Text(9, "vornimg 1.0");
    comments.Text(22, "2024:05:06 07:08:09").Text(23, "2024:05:06 07:10:00");
    comments.Set(37, [] {
        // A user comment starts with an eight-byte character code, here ASCII padded with NULs.
        // The text follows without a terminator, because the length comes from the pair's size.
        Bytes bytes = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
        const std::string text = "taken from the pier";
        bytes.insert(bytes.end(), text.begin(), text.end());
        return bytes;
    }());
    // Pairs of longs are fractions. Id 34 is read back as 1/250 or 0.004 and id 35 as 28/10 or 2.8
    // in the test below.
    comments.Longs(34, {1, 250}).Longs(35, {28, 10}).Short(162, 200).Short(32, 16).Longs(33, {50, 1});
    // Three fractions give degrees, minutes and seconds: 52/1, 30/1 and 1234/100 stand for 52
    // degrees, 30 minutes and 12.34 seconds.
    comments.Text(42, "N").Longs(43, {52, 1, 30, 1, 1234, 100});
    comments.Text(44, "W").Longs(45, {4, 1, 15, 1, 0, 1});
    comments.Set(46, Bytes{0}).Longs(47, {125, 10});
    comments.Longs(48, {17, 1, 45, 1, 30, 1}).Text(243, "2024:05:06");
    return comments;
}

// One run of the suite: saveFlags selects the byte order to write, and order is the text exiftool
// must then report for it.
struct ByteOrderCase {
    const char* name;
    int32_t format;
    uint32_t saveFlags;
    const char* order;
};

class ExifPeerTest : public KernelLeakCheck, public ::testing::WithParamInterface<ByteOrderCase> {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        // Both tools are required even for the tests that call just exiftool, so the suite runs or
        // is skipped as a whole.
        if (!ToolPresent("exiftool") || !ToolPresent("exiv2")) {
            GTEST_SKIP() << "exiftool or exiv2 is not installed";
        }
        path = TempPath("exif_peer.jpg");
    }

    // Saves a smooth picture with the comment record and a smooth stamp.
    int32_t Save(int32_t format, uint32_t saveFlags, CommentRecord* comments) {
        // The images are locals whose handles the request borrows, so they have to stay alive
        // until Run returns.
        HostImage bitmap(SmoothImage(96, 64, 3), 1);
        HostImage stamp(SmoothImage(48, 32, 3), 1);
        SaveCall call(path, bitmap.get(), 24, format, 10);
        // The thumbnail flag is added to whatever the caller passes, so the stamp is requested in
        // the same way on each save.
        call.request.saveOptions.flags = saveFlags | kSaveExifThumbnail;
        call.request.commentRecord = comments;
        call.request.stampBitmap = stamp.get();
        return call.Run();
    }

    // Each Save writes to this one path, so a test must read or decode the file before it saves
    // again.
    std::string path;
};

TEST_P(ExifPeerTest, ExiftoolAndExiv2ReadEveryCommentClassUnchanged) {
    const ByteOrderCase& c = GetParam();
    Comments comments = EveryClass();
    ASSERT_EQ(Save(c.format, c.saveFlags, comments.get()), 1);

    // Kept non-const because the checks use operator[]: a tag that exiftool did not report yields
    // an empty string and fails with its key, instead of throwing.
    std::map<std::string, std::string> tool = ExiftoolValues(path);
    const std::map<std::string, std::string> texts = {
        {"File:ExifByteOrder", c.order},
        {"IFD0:Artist", "Ann Example"},
        {"IFD0:Copyright", "(c) 2024 Ann Example"},
        {"IFD0:ModifyDate", "2024:05:06 07:08:09"},
        {"IFD0:ImageDescription", "A harbour at dusk"},
        {"IFD0:HostComputer", "darkroom"},
        {"IFD0:Make", "VornCam"},
        {"IFD0:Model", "VC-1"},
        {"IFD0:DocumentName", "harbour.tif"},
        {"IFD0:PageName", "page one"},
        {"IFD0:Software", "vornimg 1.0"},
        {"IFD0:XResolution", "96"},
        {"IFD0:YResolution", "96"},
        {"IFD0:ResolutionUnit", "2"},
        {"IFD0:YCbCrPositioning", "2"},
        {"ExifIFD:ExifVersion", "0220"},
        {"ExifIFD:FlashpixVersion", "0100"},
        {"ExifIFD:ColorSpace", "1"},
        {"ExifIFD:ExifImageWidth", "96"},
        {"ExifIFD:ExifImageHeight", "64"},
        {"ExifIFD:DateTimeOriginal", "2024:05:06 07:08:09"},
        {"ExifIFD:CreateDate", "2024:05:06 07:10:00"},
        {"ExifIFD:UserComment", "taken from the pier"},
        {"ExifIFD:ExposureTime", "0.004"},
        {"ExifIFD:FNumber", "2.8"},
        {"ExifIFD:ISO", "200"},
        {"ExifIFD:Flash", "16"},
        {"ExifIFD:FocalLength", "50"},
        {"GPS:GPSVersionID", "2 2 0 0"},
        {"GPS:GPSLatitudeRef", "N"},
        {"GPS:GPSLongitudeRef", "W"},
        {"GPS:GPSAltitudeRef", "0"},
        {"GPS:GPSAltitude", "12.5"},
        {"GPS:GPSTimeStamp", "17:45:30"},
        {"GPS:GPSDateStamp", "2024:05:06"},
        {"IFD1:Compression", "6"},
        {"IFD1:XResolution", "96"},
        {"IFD1:ResolutionUnit", "2"},
    };
    for (const auto& [key, value] : texts) {
        EXPECT_EQ(tool[key], value) << key;
    }
    // The fractions add up to 52 + 0.5 + 0.0034278, about 52.5034278 degrees. A tolerance is
    // needed since the decimal text is converted back to a double.
    EXPECT_NEAR(std::atof(tool["GPS:GPSLatitude"].c_str()), 52.0 + 30.0 / 60 + 12.34 / 3600, 1e-9);
    // 4 + 15/60 is 4.25. The value stays positive although the longitude is west, because the
    // direction is held by the separate W reference.
    EXPECT_NEAR(std::atof(tool["GPS:GPSLongitude"].c_str()), 4.25, 1e-9);
    EXPECT_EQ(tool["IFD0:ReferenceBlackWhite"], "0 255 128 255 128 255");

    std::map<std::string, Exiv2Entry> exiv2 = Exiv2Values(path);
    // exiv2 shows fractions unreduced, so 28/10 and 125/10 prove that numerator and denominator
    // were stored as given. exiftool's 2.8 and 12.5 above could not show that.
    const std::map<std::string, std::string> plain = {
        {"Exif.Image.Artist", "Ann Example"},
        {"Exif.Image.Copyright", "(c) 2024 Ann Example"},
        {"Exif.Image.DateTime", "2024:05:06 07:08:09"},
        {"Exif.Image.ImageDescription", "A harbour at dusk"},
        {"Exif.Image.HostComputer", "darkroom"},
        {"Exif.Image.Make", "VornCam"},
        {"Exif.Image.Model", "VC-1"},
        {"Exif.Image.DocumentName", "harbour.tif"},
        {"Exif.Image.PageName", "page one"},
        {"Exif.Image.Software", "vornimg 1.0"},
        {"Exif.Image.XResolution", "96/1"},
        {"Exif.Image.YResolution", "96/1"},
        {"Exif.Photo.DateTimeOriginal", "2024:05:06 07:08:09"},
        {"Exif.Photo.DateTimeDigitized", "2024:05:06 07:10:00"},
        {"Exif.Photo.ExposureTime", "1/250"},
        {"Exif.Photo.FNumber", "28/10"},
        {"Exif.Photo.ISOSpeedRatings", "200"},
        {"Exif.Photo.FocalLength", "50/1"},
        {"Exif.Photo.PixelXDimension", "96"},
        {"Exif.Photo.PixelYDimension", "64"},
        {"Exif.GPSInfo.GPSVersionID", "2 2 0 0"},
        {"Exif.GPSInfo.GPSLatitudeRef", "N"},
        {"Exif.GPSInfo.GPSLatitude", "52/1 30/1 1234/100"},
        {"Exif.GPSInfo.GPSLongitude", "4/1 15/1 0/1"},
        {"Exif.GPSInfo.GPSAltitude", "125/10"},
        {"Exif.GPSInfo.GPSTimeStamp", "17/1 45/1 30/1"},
        {"Exif.Thumbnail.Compression", "6"},
    };
    for (const auto& [key, value] : plain) {
        EXPECT_EQ(exiv2[key].value, value) << key;
    }
    EXPECT_EQ(exiv2["Exif.Photo.UserComment"].type, "Undefined");
    // The text is searched for within the value, because exiv2 may print the character set in
    // front of it.
    EXPECT_NE(exiv2["Exif.Photo.UserComment"].value.find("taken from the pier"), std::string::npos);
    EXPECT_EQ(exiv2["Exif.GPSInfo.GPSLatitude"].type, "Rational");
    EXPECT_EQ(exiv2["Exif.GPSInfo.GPSLatitude"].count, "3");
    EXPECT_EQ(exiv2["Exif.Image.Make"].type, "Ascii");
}

TEST_P(ExifPeerTest, ExiftoolValidationFindsNothing) {
    const ByteOrderCase& c = GetParam();
    Comments comments = EveryClass();
    ASSERT_EQ(Save(c.format, c.saveFlags, comments.get()), 1);
    const std::string report = Output("exiftool -validate -warning -a " + Quoted(path));
    // Without this check, empty output from a failed exiftool run would pass, as the loop below
    // would have no line to object to.
    EXPECT_NE(report.find("Validate"), std::string::npos) << report;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        // A match at position 0 makes this a prefix test. That line must say OK, and any other
        // line counts as a warning and fails the test.
        if (line.rfind("Validate", 0) == 0) {
            EXPECT_NE(line.find(": OK"), std::string::npos) << report;
        } else {
            ADD_FAILURE() << "exiftool reports: " << line;
        }
    }
}

Picture ToPicture(const TestImage& image) {
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.channels = image.channels;
    // Copying through iterators converts sample by sample, so the two sample vectors need not have
    // the same element type.
    picture.samples.assign(image.samples.begin(), image.samples.end());
    return picture;
}

TEST_P(ExifPeerTest, ThumbnailDecodesToTheStamp) {
    const ByteOrderCase& c = GetParam();
    ASSERT_EQ(Save(c.format, c.saveFlags, nullptr), 1);
    const std::string thumbnail = TempPath("exif_thumbnail.jpg");
    // The -b option writes the thumbnail's raw bytes, which are then decoded as a JPEG file of
    // their own.
    ASSERT_EQ(std::system(("exiftool -b -ThumbnailImage " + Quoted(path) + " > " + Quoted(thumbnail)).c_str()), 0);
    const PeerDecode decode = DecodeWithLibjpeg(ReadFileBytes(thumbnail));
    ASSERT_TRUE(decode.ok) << decode.error;
    EXPECT_EQ(decode.warnings, 0);
    EXPECT_FALSE(decode.progressive);
    ASSERT_EQ(decode.picture.width, 48);
    ASSERT_EQ(decode.picture.height, 32);
    // JPEG is lossy, so the stamp is compared by signal-to-noise ratio against a freshly generated
    // copy of the same picture, not sample by sample.
    EXPECT_GE(Psnr(ToPicture(SmoothImage(48, 32, 3)), decode.picture), 30.0);
}

// The same picture saved as the plain JPEG format of the same sampling
// decodes to the same pixels.
TEST_P(ExifPeerTest, MainImageDecodesAsThePlainFormatDoes) {
    const ByteOrderCase& c = GetParam();
    ASSERT_EQ(Save(c.format, c.saveFlags, nullptr), 1);
    const PeerDecode exif = DecodeWithLibjpeg(ReadFileBytes(path));
    ASSERT_TRUE(exif.ok) << exif.error;
    EXPECT_EQ(exif.warnings, 0);
    // Format 98 is paired with 23, and 101 with 21. This save overwrites the Exif file, which is
    // why that one was decoded into memory first.
    ASSERT_EQ(Save(c.format == 98 ? 23 : 21, 0, nullptr), 1);
    const PeerDecode plain = DecodeWithLibjpeg(ReadFileBytes(path));
    ASSERT_TRUE(plain.ok) << plain.error;
    // Exact equality is possible because both sides have been through the same lossy coding. The
    // ratio below then rules out two results that agree but are both wrong.
    EXPECT_EQ(exif.picture.samples, plain.picture.samples);
    EXPECT_GE(Psnr(ToPicture(SmoothImage(96, 64, 3)), exif.picture), 30.0);
}

// Both formats run in both byte orders, so a fault tied to one combination is reported under its
// own name.
const ByteOrderCase kByteOrderCases[] = {
    {"Format98_little_endian", 98, 0, "II"},
    {"Format101_little_endian", 101, 0, "II"},
    {"Format98_big_endian", 98, kSaveBigEndian, "MM"},
    {"Format101_big_endian", 101, kSaveBigEndian, "MM"},
};

// The case name becomes the end of the test name, as in
// ThumbnailDecodesToTheStamp/Format98_big_endian. GoogleTest requires these names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ByteOrders, ExifPeerTest, ::testing::ValuesIn(kByteOrderCases),
                         [](const ::testing::TestParamInfo<ByteOrderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::test
