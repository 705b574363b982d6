// fltSetComment and fltComment beside exiftool and exiv2, both ways: what the
// filter writes into JFIF, Exif (both byte orders), Photoshop-carrying and
// TIFF files, both tools report unchanged, and what exiftool writes the
// filter reads unchanged. An edit adds no new complaint to exiftool's
// validation and leaves the compressed data and the untouched segments as
// they were.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/save_fixture.h"
#include "metadata/comments_fixture.h"
#include "vornflt/result_codes.h"

namespace vorn::test {
namespace {

bool ToolPresent(const char* tool) {
    // The shell's "command -v" takes a bare name as well as a full path, so the same check serves
    // for /usr/bin/python3.
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string FileText(const std::string& path) {
    // A file that can't be opened gives an empty string, not a failure.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A command's standard output (its errors go to a file of their own).
std::string Output(const std::string& command) {
    const std::string out = TempPath("peer_output.txt");
    // In a pipeline these redirections apply to the last command only. A tool's non-zero exit is
    // let through, and just a shell that could not be started (-1) fails the test.
    const int status = std::system((command + " > '" + out + "' 2>/dev/null").c_str());
    EXPECT_NE(status, -1) << command;
    return FileText(out);
}

// True only for exit status 0. What the tool prints is dropped.
bool RunTool(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Keeps spaces and shell characters in the path from being read by the shell; the path itself must
// not contain a single quote.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// exiftool's values (-n, group names, IPTC as UTF-8) as key and text: lists
// joined with '|', numbers as Python writes them.
std::map<std::string, std::string> ExiftoolValues(const std::string& path) {
    const std::string script =
        "import json,sys\n"
        "d=json.load(sys.stdin)[0]\n"
        "t=lambda v: '|'.join(t(x) for x in v) if isinstance(v,list) else str(v)\n"
        "for k,v in d.items(): print(k+'\\t'+t(v))\n";
    const std::string scriptPath = TempPath("exiftool_values.py");
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before Python is started on it.
    std::ofstream(scriptPath) << script;
    const std::string text = Output("exiftool -j -n -G1 -a -charset iptc=UTF8 " + Quoted(path) +
                                    " | /usr/bin/python3 " + Quoted(scriptPath));
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        // Splits at the first tab, so later tabs stay in the value. A line without one, such as
        // the rest of a value that spans lines, is passed over.
        if (tab != std::string::npos) {
            values[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    return values;
}

// exiv2's plain values: key to the values of its lines joined with '|'.
std::map<std::string, std::string> Exiv2Values(const std::string& path) {
    std::map<std::string, std::string> values;
    std::istringstream lines(Output("exiv2 -q -Pkv " + Quoted(path)));
    for (std::string line; std::getline(lines, line);) {
        // exiv2 pads the key with spaces to line up its columns. The key ends at the first space,
        // and the value starts at the next character that is not one.
        const size_t space = line.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, space);
        const size_t value = line.find_first_not_of(' ', space);
        const std::string text = value == std::string::npos ? "" : line.substr(value);
        // A repeated dataset comes as one line per value, so two keywords become "one|two", the
        // form ExiftoolValues gives. In C++17 the right side is evaluated first, so count still
        // sees the map before operator[] adds the key.
        values[key] = values.count(key) != 0 ? values[key] + "|" + text : text;
    }
    return values;
}

// exiftool's complaints about a file, one line each, without the count line.
std::set<std::string> Complaints(const std::string& path) {
    std::set<std::string> complaints;
    std::istringstream lines(Output("exiftool -validate -warning -error -a -s " + Quoted(path)));
    for (std::string line; std::getline(lines, line);) {
        // The line that counts the complaints would change with their number and look like a new
        // complaint when sets are compared.
        if (line.rfind("Validate", 0) != 0) {
            complaints.insert(line);
        }
    }
    return complaints;
}

// ---------------------------------------------------------------- the files

enum class Base { Jfif, ExifLittle, ExifBig, ExifWithPhotoshop, Tiff };

// name is also the file name used in the temporary directory, and format is the number handed to
// the filter.
struct BaseFile {
    const char* name;
    Base base;
    int32_t format;
};

// The big-endian Exif file goes in under the Exif format number and the other JPEG files under the
// JFIF one, so both numbers are put to use.
const BaseFile kBases[] = {
    {"jfif.jpg", Base::Jfif, kJfifFormat},       {"exif_ii.jpg", Base::ExifLittle, kJfifFormat},
    {"exif_mm.jpg", Base::ExifBig, kExifFormat}, {"exif_ps.jpg", Base::ExifWithPhotoshop, kJfifFormat},
    {"page.tif", Base::Tiff, kTiffFormat},
};

// True for the TIFF page as well, since its own directory takes these tags.
bool HasExif(Base base) { return base != Base::Jfif; }

// The IPTC datasets reach JFIF files (a new Photoshop segment), files with a
// Photoshop segment and TIFF pages, not an Exif JPEG without one.
bool TakesIptc(Base base) { return base == Base::Jfif || base == Base::ExifWithPhotoshop || base == Base::Tiff; }

// The page comes from the filter's own save call, so the comment tests edit a TIFF as this code
// writes it. The path is returned so that the call can be nested in an expression.
std::string SavedTiff(const std::string& path) {
    const TestImage image = MakeTestImage(24, 16, 3);
    HostImage host(image, 1);
    SaveCall call(path, host.get(), 24, kTiffFormat, 80);
    EXPECT_EQ(call.Run(), kResultSuccess);
    return path;
}

// Makes the base file; its Exif blocks come from exiftool.
std::string MakeBase(const BaseFile& base) {
    // Makes the file anew on each call, so nothing written for an earlier field set is left in it.
    const std::string path = TempPath(base.name);
    // ExposureProgram is there to be found unchanged after an edit, while DateTimeOriginal and
    // Software hold old values that some field sets overwrite.
    const std::string exif =
        " -ExifIFD:DateTimeOriginal='2000:01:01 00:00:00' -ExifIFD:ExposureProgram=2"
        " -Make=Maker -IFD0:Software=before";
    switch (base.base) {
        case Base::Jfif:
            WriteFileBytes(path, ReadFileBytes(TestDataPath("testorig.jpg")));
            break;
        case Base::ExifLittle:
        case Base::ExifBig:
        case Base::ExifWithPhotoshop: {
            WriteFileBytes(path, ReadFileBytes(TestDataPath("testorig.jpg")));
            // The file with a Photoshop segment is big-endian too.
            const std::string order = base.base == Base::ExifLittle ? "Little-endian" : "Big-endian";
            // The old keyword has to disappear when new keywords are written, and the headline,
            // which no field set names, has to stay.
            const std::string iptc =
                base.base == Base::ExifWithPhotoshop ? " -IPTC:Keywords=old -IPTC:Headline=kept" : "";
            // A non-fatal check, because the fatal ones can't be used in a function that returns a
            // value.
            EXPECT_TRUE(
                RunTool("exiftool -q -overwrite_original -ExifByteOrder=" + order + exif + iptc + " " + Quoted(path)));
            break;
        }
        case Base::Tiff:
            SavedTiff(path);
            EXPECT_TRUE(RunTool("exiftool -q -overwrite_original" + exif + " " + Quoted(path)));
            break;
    }
    return path;
}

// ----------------------------------------------------------- what we write

Bytes Rationals(std::initializer_list<uint32_t> terms) {
    // Numerator and denominator pairs as 32-bit words in the host's byte order. The same bytes go
    // into little-endian and big-endian files and are expected to read alike, so the filter has to
    // do the swapping.
    Bytes bytes;
    for (const uint32_t term : terms) {
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&term), reinterpret_cast<const uint8_t*>(&term) + 4);
    }
    return bytes;
}

// The same for 16-bit values, two bytes each in the host's order.
Bytes Shorts(std::initializer_list<uint16_t> values) {
    Bytes bytes;
    for (const uint16_t value : values) {
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&value),
                     reinterpret_cast<const uint8_t*>(&value) + 2);
    }
    return bytes;
}

// Some fields end in a NUL and others, made with TextBytes, don't. Both are expected to come out
// as the same text.
Bytes Nul(const std::string& text) {
    Bytes bytes = TextBytes(text);
    bytes.push_back(0);
    return bytes;
}

// Where a field is stored, which decides through Reaches whether a given base file can hold it.
enum class Place { Main, Exif, Gps, Iptc };

// value is what goes into the record; the keys and texts after it are what each tool should then
// report.
struct Field {
    uint32_t id;
    Bytes value;
    Place place;
    const char* exiftoolKey;
    std::string exiftoolValue;
    const char* exiv2Key;  // null: not compared
    std::string exiv2Value;
};

// The limits the IPTC standard sets for a caption and for an object name.
const std::string kLongCaption(2000, 'x');
const std::string kLongName(64, 'n');

// The fields of one set are written in a single call, and what names the set in failure messages.
struct FieldSet {
    const char* what;
    std::vector<Field> fields;
};

// The two tools show one value differently: 28/10 is 2.8 in exiftool and stays 28/10 in exiv2.
// Exiftool turns degrees, minutes and seconds into one number, 1 + 15/60 + 36/3600 = 1.26.
// Keywords are separated by \x01 in the record and by '|' in the tools' values here. That literal
// is split after \x01 because the "be" of "beta" would otherwise be read as more hex digits. The
// user comment gives its length, 8 bytes of character code and 14 of text, as it contains NULs.
std::vector<FieldSet> FieldSets() {
    return {
        {"main directory text, ASCII and UTF-8",
         {{0, Nul("Ansel Adams"), Place::Main, "IFD0:Artist", "Ansel Adams", "Exif.Image.Artist", "Ansel Adams"},
          {1, Nul("\xC2\xA9 2024 \xC3\x9Cn\xC3\xAF"), Place::Main, "IFD0:Copyright", "\xC2\xA9 2024 \xC3\x9Cn\xC3\xAF",
           nullptr, ""},
          {3, Nul("A description"), Place::Main, "IFD0:ImageDescription", "A description",
           "Exif.Image.ImageDescription", "A description"},
          {6, Nul("Model 7"), Place::Main, "IFD0:Model", "Model 7", "Exif.Image.Model", "Model 7"},
          {9, Nul("vorn"), Place::Main, "IFD0:Software", "vorn", "Exif.Image.Software", "vorn"},
          {2, Nul("2024:05:06 07:08:09"), Place::Main, "IFD0:ModifyDate", "2024:05:06 07:08:09", "Exif.Image.DateTime",
           "2024:05:06 07:08:09"}}},
        {"Exif tags",
         {{22, TextBytes("2021:01:02 03:04:05"), Place::Exif, "ExifIFD:DateTimeOriginal", "2021:01:02 03:04:05",
           "Exif.Photo.DateTimeOriginal", "2021:01:02 03:04:05"},
          {35, Rationals({28, 10}), Place::Exif, "ExifIFD:FNumber", "2.8", "Exif.Photo.FNumber", "28/10"},
          {34, Rationals({1, 250}), Place::Exif, "ExifIFD:ExposureTime", "0.004", "Exif.Photo.ExposureTime", "1/250"},
          {27, Rationals({static_cast<uint32_t>(-2), 3}), Place::Exif, "ExifIFD:ExposureCompensation", "-0.6666666667",
           "Exif.Photo.ExposureBiasValue", "-2/3"},
          {30, Shorts({5}), Place::Exif, "ExifIFD:MeteringMode", "5", "Exif.Photo.MeteringMode", "5"},
          {162, Shorts({400}), Place::Exif, "ExifIFD:ISO", "400", "Exif.Photo.ISOSpeedRatings", "400"},
          {169, Shorts({100, 200}), Place::Exif, "ExifIFD:SubjectLocation", "100 200", "Exif.Photo.SubjectLocation",
           "100 200"},
          {167, Rationals({3000, 1}), Place::Exif, "ExifIFD:FocalPlaneXResolution", "3000",
           "Exif.Photo.FocalPlaneXResolution", "3000/1"},
          {37, TextBytes(std::string("ASCII\0\0\0a user comment", 22)), Place::Exif, "ExifIFD:UserComment",
           "a user comment", nullptr, ""},
          {240, Nul("0123456789abcdef0123456789abcdef"), Place::Exif, "ExifIFD:ImageUniqueID",
           "0123456789abcdef0123456789abcdef", "Exif.Photo.ImageUniqueID", "0123456789abcdef0123456789abcdef"}}},
        {"GPS tags",
         {{42, TextBytes("N"), Place::Gps, "GPS:GPSLatitudeRef", "N", "Exif.GPSInfo.GPSLatitudeRef", "N"},
          {43, Rationals({52, 1, 30, 1, 0, 1}), Place::Gps, "GPS:GPSLatitude", "52.5", "Exif.GPSInfo.GPSLatitude",
           "52/1 30/1 0/1"},
          {44, Nul("W"), Place::Gps, "GPS:GPSLongitudeRef", "W", "Exif.GPSInfo.GPSLongitudeRef", "W"},
          {45, Rationals({1, 1, 15, 1, 36, 1}), Place::Gps, "GPS:GPSLongitude", "1.26", "Exif.GPSInfo.GPSLongitude",
           "1/1 15/1 36/1"},
          {46, Bytes({1}), Place::Gps, "GPS:GPSAltitudeRef", "1", "Exif.GPSInfo.GPSAltitudeRef", "1"},
          {47, Rationals({1234, 10}), Place::Gps, "GPS:GPSAltitude", "123.4", "Exif.GPSInfo.GPSAltitude", "1234/10"},
          {48, Rationals({12, 1, 34, 1, 56, 1}), Place::Gps, "GPS:GPSTimeStamp", "12:34:56",
           "Exif.GPSInfo.GPSTimeStamp", "12/1 34/1 56/1"},
          {243, TextBytes("2021:01:02"), Place::Gps, "GPS:GPSDateStamp", "2021:01:02", "Exif.GPSInfo.GPSDateStamp",
           "2021:01:02"},
          {59, Nul("WGS-84"), Place::Gps, "GPS:GPSMapDatum", "WGS-84", "Exif.GPSInfo.GPSMapDatum", "WGS-84"}}},
        {"IPTC datasets, the longest the rules allow, repeated and UTF-8",
         {{192,
           TextBytes("alpha\x01"
                     "beta\x01" +
                     std::string(64, 'k')),
           Place::Iptc, "IPTC:Keywords", "alpha|beta|" + std::string(64, 'k'), "Iptc.Application2.Keywords",
           "alpha|beta|" + std::string(64, 'k')},
          {213, TextBytes("Z\xC3\xBCrich"), Place::Iptc, "IPTC:City", "Z\xC3\xBCrich", "Iptc.Application2.City",
           "Z\xC3\xBCrich"},
          {224, TextBytes(kLongCaption), Place::Iptc, "IPTC:Caption-Abstract", kLongCaption,
           "Iptc.Application2.Caption", kLongCaption},
          {184, Nul(kLongName), Place::Iptc, "IPTC:ObjectName", kLongName, "Iptc.Application2.ObjectName", kLongName},
          {211, TextBytes("Photographer"), Place::Iptc, "IPTC:By-line", "Photographer", "Iptc.Application2.Byline",
           "Photographer"},
          {187, TextBytes("5"), Place::Iptc, "IPTC:Urgency", "5", "Iptc.Application2.Urgency", "5"}}},
    };
}

// Main, Exif and GPS fields share one answer because they all live in the Exif block, or in the
// directories of a TIFF page.
bool Reaches(Base base, Place place) {
    switch (place) {
        case Place::Main:
        case Place::Exif:
        case Place::Gps:
            return HasExif(base);
        case Place::Iptc:
            return TakesIptc(base);
    }
    // Reached only by a value outside the enumeration. Without a default label the compiler can
    // warn when a new place is not handled.
    return false;
}

class CommentsPeerTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        // Skipping in SetUp keeps the test body from running, so a machine without the tools
        // reports a skip and not a failure.
        if (!ToolPresent("exiftool") || !ToolPresent("exiv2") || !ToolPresent("/usr/bin/python3")) {
            GTEST_SKIP() << "exiftool, exiv2 or python3 is not installed";
        }
    }
};

// The bytes a JPEG file keeps through an edit: the scan and every segment
// that is neither Exif nor Photoshop.
std::vector<std::pair<uint8_t, Bytes>> UntouchedSegments(const Bytes& jpeg) {
    // 0xE1 carries Exif and 0xED Photoshop data. The rest stay in file order, so a segment that
    // moved shows up as well as one that changed.
    std::vector<std::pair<uint8_t, Bytes>> kept;
    for (const auto& segment : Layout(jpeg).segments) {
        if (segment.first != 0xE1 && segment.first != 0xED) {
            kept.push_back(segment);
        }
    }
    return kept;
}

void ExpectDataUntouched(const BaseFile& base, const Bytes& before, const Bytes& after) {
    if (base.base == Base::Tiff) {
        // A page is updated by appending: only the header's link changes.
        ASSERT_GE(after.size(), before.size()) << base.name;
        // The first 8 bytes are the TIFF header, whose last four hold the offset of the first
        // directory. The size check above keeps this comparison from running past the end of the
        // shorter file.
        EXPECT_TRUE(std::equal(before.begin() + 8, before.end(), after.begin() + 8)) << base.name;
        return;
    }
    EXPECT_EQ(Layout(after).scan, Layout(before).scan) << base.name;
    EXPECT_EQ(UntouchedSegments(after), UntouchedSegments(before)) << base.name;
}

// Each set of fields is written to each base file, and both tools then read the result. The file's
// state is taken before the edit, since the later checks compare against it: complaints, values to
// be kept and the raw bytes.
TEST_F(CommentsPeerTest, WhatTheFilterWritesBothToolsReportUnchanged) {
    for (const FieldSet& set : FieldSets()) {
        for (const BaseFile& base : kBases) {
            const std::string path = MakeBase(base);
            const Bytes before = ReadFileBytes(path);
            const std::set<std::string> complaintsBefore = Complaints(path);
            const std::map<std::string, std::string> toolBefore = ExiftoolValues(path);
            Record record;
            for (const Field& field : set.fields) {
                // The record gets all fields of the set, including those this file can't hold, so
                // the filter has to sort them out itself.
                record.SetBytes(field.id, field.value);
            }
            bool anyReaches = false;
            for (const Field& field : set.fields) {
                anyReaches = anyReaches || Reaches(base.base, field.place);
            }
            const int32_t result = SetComment(path, base.format, record.get()).Run();
            if (!anyReaches && base.base == Base::Jfif) {
                // A JFIF file has nowhere to put them.
                EXPECT_EQ(result, kResultNothingUpdated) << set.what << ", " << base.name;
                EXPECT_EQ(ReadFileBytes(path), before) << set.what << ", " << base.name;
                continue;
            }
            // An Exif JPEG without a Photoshop segment is expected to report success for the IPTC
            // set too, although none of its fields can arrive. The loop below then checks that
            // they are absent.
            ASSERT_EQ(result, kResultSuccess) << set.what << ", " << base.name;
            const std::map<std::string, std::string> tool = ExiftoolValues(path);
            const std::map<std::string, std::string> exiv2 = Exiv2Values(path);
            for (const Field& field : set.fields) {
                const bool reaches = Reaches(base.base, field.place);
                const auto found = tool.find(field.exiftoolKey);
                // A key the file already had proves nothing about arrival, so the check for
                // absence applies only to keys that were missing before.
                const bool hadBefore = toolBefore.count(field.exiftoolKey) != 0;
                if (reaches) {
                    // Fatal, because found is dereferenced on the next line.
                    ASSERT_NE(found, tool.end()) << set.what << ", " << base.name << ": " << field.exiftoolKey;
                    EXPECT_EQ(found->second, field.exiftoolValue) << base.name << ": " << field.exiftoolKey;
                    if (field.exiv2Key != nullptr) {
                        EXPECT_EQ(exiv2.count(field.exiv2Key) != 0 ? exiv2.at(field.exiv2Key) : "<absent>",
                                  field.exiv2Value)
                            << base.name << ": " << field.exiv2Key;
                    }
                } else if (!hadBefore) {
                    EXPECT_EQ(found, tool.end()) << base.name << ": " << field.exiftoolKey << " should not arrive";
                }
            }
            // The set's first field tells which set this is, so the Exif set must keep an Exif
            // field in front. The record gives a focal plane resolution but no unit, and the file
            // must still end up with unit 2, which is inches in Exif.
            if (set.fields.front().place == Place::Exif && HasExif(base.base)) {
                EXPECT_EQ(tool.count("ExifIFD:FocalPlaneResolutionUnit") != 0
                              ? tool.at("ExifIFD:FocalPlaneResolutionUnit")
                              : "<absent>",
                          "2")
                    << base.name;
            }
            // What the record does not name stays as it was.
            for (const char* kept : {"ExifIFD:ExposureProgram", "IPTC:Headline"}) {
                // Only some base files have these tags, so each is compared where it existed
                // before the edit.
                if (toolBefore.count(kept) != 0) {
                    EXPECT_EQ(tool.count(kept) != 0 ? tool.at(kept) : "<absent>", toolBefore.at(kept))
                        << base.name << ": " << kept;
                }
            }
            for (const std::string& complaint : Complaints(path)) {
                // The dataset stream is stored as BYTE values, which exiftool
                // calls non-standard; a new GPS directory holds the fields
                // given, without the processing method exiftool asks of TIFF pages.
                const bool known = complaint.find("0x83bb IPTC-NAA") != std::string::npos ||
                                   complaint.find("GPSProcessingMethod") != std::string::npos;
                // A complaint passes if the file already drew it before the edit or if it is one
                // of the two kinds named above.
                EXPECT_TRUE(complaintsBefore.count(complaint) != 0 || known)
                    << set.what << ", " << base.name << ": new complaint " << complaint;
            }
            // Compares the bytes read before the edit with the file as it is now, after the tools
            // have only read it.
            ExpectDataUntouched(base, before, ReadFileBytes(path));
        }
    }
}

// An empty value is neither stored nor taken as a request to delete: the old artist, date or
// keyword has to survive.
TEST_F(CommentsPeerTest, EmptyValuesChangeNothingTheToolsReport) {
    for (const BaseFile& base : kBases) {
        const std::string path = MakeBase(base);
        const std::map<std::string, std::string> before = ExiftoolValues(path);
        Record record;
        for (const uint32_t id : {0u, 9u, 22u, 43u, 192u, 213u}) {
            record.Set(id, "");
        }
        const int32_t result = SetComment(path, base.format, record.get()).Run();
        // Either result will do, since the test is about what the tools report and not about
        // whether the file was rewritten.
        EXPECT_TRUE(result == kResultSuccess || result == kResultNothingUpdated) << base.name << ": " << result;
        std::map<std::string, std::string> after = ExiftoolValues(path);
        for (auto* values : {&after, const_cast<std::map<std::string, std::string>*>(&before)}) {
            // File times and size can change with any rewrite, even when no comment does, so they
            // are left out of the comparison.
            for (const char* volatileKey :
                 {"System:FileModifyDate", "System:FileAccessDate", "System:FileInodeChangeDate", "System:FileSize"}) {
                values->erase(volatileKey);
            }
        }
        EXPECT_EQ(after, before) << base.name;
    }
}

// ------------------------------------------------------- what exiftool writes

struct ExiftoolSet {
    // Goes to the shell as it stands, so values with spaces bring their own quotes. One argument
    // may repeat a tag to make a list.
    const char* argument;
    uint32_t id;
    // Also chooses the check: if it is empty, the value is read as rationals and compared with
    // number.
    std::string text;  // a text value, or empty
    double number;     // a single rational, or degrees for three
};

TEST_F(CommentsPeerTest, WhatExiftoolWritesTheFilterReadsUnchanged) {
    const std::vector<ExiftoolSet> sets = {
        {"-Artist='An Artist'", 0, "An Artist", 0},
        {"-Copyright='\xC2\xA9 Someone'", 1, "\xC2\xA9 Someone", 0},
        {"-ImageDescription='Described'", 3, "Described", 0},
        {"-Make=Maker", 5, "Maker", 0},
        {"-Model='Model 9'", 6, "Model 9", 0},
        {"-IFD0:Software=writer", 9, "writer", 0},
        {"-ModifyDate='2020:02:03 04:05:06'", 2, "2020:02:03 04:05:06", 0},
        {"-ExifIFD:DateTimeOriginal='2019:01:01 01:01:01'", 22, "2019:01:01 01:01:01", 0},
        {"-ExifIFD:FNumber=5.6", 35, "", 5.6},
        {"-ExifIFD:ExposureTime=0.01", 34, "", 0.01},
        {"-GPSLatitude=48.25", 43, "", 48.25},
        {"-GPSLatitudeRef=S", 42, "S", 0},
        {"-GPSAltitude=250.5", 47, "", 250.5},
        {"-IPTC:Keywords=first -IPTC:Keywords=second -IPTC:Keywords=third", 192, "first\x01second\x01third", 0},
        {"-IPTC:City=Kingston", 213, "Kingston", 0},
        {"-IPTC:Caption-Abstract='A caption'", 224, "A caption", 0},
        {"-IPTC:By-line=Someone -IPTC:By-line=Else", 211,
         "Someone\x01"
         "Else",
         0},
    };
    std::string arguments;
    for (const ExiftoolSet& set : sets) {
        // All tags are written in one run, so each read has to find its own value among the
        // others.
        arguments += std::string(" ") + set.argument;
    }
    for (const char* order : {"Little-endian", "Big-endian"}) {
        for (const bool tiff : {false, true}) {
            // Both kinds of file are made again for each byte order, so the second order does not
            // inherit the first one's Exif block.
            const std::string path = tiff ? SavedTiff(TempPath("by_exiftool.tif")) : TempPath("by_exiftool.jpg");
            if (!tiff) {
                WriteFileBytes(path, ReadFileBytes(TestDataPath("testorig.jpg")));
            }
            ASSERT_TRUE(RunTool("exiftool -q -overwrite_original -ExifByteOrder=" + std::string(order) + arguments +
                                " " + Quoted(path)))
                << order;
            const int32_t format = tiff ? kTiffFormat : kJfifFormat;
            for (const ExiftoolSet& set : sets) {
                const Comment comment = ReadComment(path, format, set.id);
                if (!set.text.empty()) {
                    std::string text(comment.value.begin(), comment.value.end());
                    // Terminators are stripped because the expected texts are given without them.
                    while (!text.empty() && text.back() == '\0') {
                        text.pop_back();
                    }
                    EXPECT_EQ(text, set.text) << order << (tiff ? " TIFF: " : " JPEG: ") << set.argument;
                    continue;
                }
                // A rational takes 8 bytes. An empty result would pass here, but value would then
                // stay 0 and miss the expected number, which is never 0 in this table.
                ASSERT_EQ(comment.result % 8, 0) << set.argument;
                double value = 0;
                for (int32_t i = 0; i < comment.result / 8; ++i) {
                    // The terms are read the same way for both file orders, so the filter must
                    // hand out values in the host's order.
                    const double part =
                        static_cast<double>(Le32(comment.value, 8 * i)) / Le32(comment.value, 8 * i + 4);
                    // One rational is taken as it is, and three are degrees, minutes and seconds:
                    // 48.25 comes back as 48 + 15/60 + 0/3600.
                    value += part / std::pow(60.0, i);
                }
                // exiftool picks its own fraction for a decimal number, so the value is compared
                // within a small tolerance and not bit for bit.
                EXPECT_NEAR(value, set.number, 1e-6) << order << (tiff ? " TIFF: " : " JPEG: ") << set.argument;
            }
        }
    }
}

TEST_F(CommentsPeerTest, WhatExiv2WritesTheFilterReadsUnchanged) {
    const std::string path = TempPath("by_exiv2.jpg");
    WriteFileBytes(path, ReadFileBytes(TestDataPath("testorig.jpg")));
    // "add" makes a second Keywords dataset where "set" would replace the first, so the file holds
    // two.
    ASSERT_TRUE(
        RunTool("exiv2 -M'set Exif.Image.Artist Exiv2 Artist' -M'set Exif.Photo.DateTimeOriginal 2018:08:08 08:08:08'"
                " -M'set Exif.GPSInfo.GPSLatitude 10/1 30/1 0/1' -M'add Iptc.Application2.Keywords one'"
                " -M'add Iptc.Application2.Keywords two' -M'set Iptc.Application2.City Ottawa' " +
                Quoted(path)));
    EXPECT_EQ(ReadText(path, kJfifFormat, 0), "Exiv2 Artist");
    EXPECT_EQ(ReadText(path, kJfifFormat, 22), "2018:08:08 08:08:08");
    // exiv2 is given the fractions themselves, so the result can be compared exactly, unlike the
    // decimals passed to exiftool.
    EXPECT_EQ(ReadComment(path, kJfifFormat, 43).value, Rationals({10, 1, 30, 1, 0, 1}));
    // The filter joins repeated datasets with \x01, the same separator the records use when
    // writing.
    EXPECT_EQ(ReadText(path, kJfifFormat, 192), "one\x01two");
    EXPECT_EQ(ReadText(path, kJfifFormat, 213), "Ottawa");
}

}  // namespace
}  // namespace vorn::test
