// fltGetMarkers beside exiftool and a plain walk of the segments: the corpus's
// JPEG files give the same segments in the same order with the same payloads,
// and the Exif segment made for a TIFF file reads back in exiftool as the
// TIFF file's own descriptive tags.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/marker_builder.h"
#include "support/test_support.h"
#include "vornflt/vornflt.h"

namespace vorn {
namespace {

using test::Bytes;

struct Delivered {
    int32_t marker;
    Bytes payload;
};

int32_t VORN_CALL Collect(int32_t marker, uint32_t length, const uint8_t* data, uintptr_t userData) {
    reinterpret_cast<std::vector<Delivered>*>(userData)->push_back({marker, Bytes(data, data + length)});
    return 1;
}

int32_t ListFile(const std::string& path, std::vector<Delivered>* segments) {
    MarkerListRequest request{};
    request.fileName = path.c_str();
    request.callback = Collect;
    request.userData = reinterpret_cast<uintptr_t>(segments);
    return fltGetMarkers(&request);
}

bool ToolPresent(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The files the filter reads as JPEG streams: any first pair but the TIFF and
// proprietary signatures.
bool JpegKind(const Bytes& bytes) {
    if (bytes.size() < 2) {
        return false;
    }
    const std::string pair(bytes.begin(), bytes.begin() + 2);
    return pair != "II" && pair != "MM" && pair != "VO" && pair != "Vo" && pair != "VC";
}

std::vector<std::string> CorpusJpegFiles() {
    std::vector<std::string> files;
    for (const std::string& relative : test::CorpusFiles()) {
        if (JpegKind(test::ReadFileBytes(test::CorpusDir() + "/" + relative))) {
            files.push_back(relative);
        }
    }
    return files;
}

// A plain walk: from the start of image at the file's first byte, segment
// after segment by their length fields, up to the first scan or the first
// place where no marker stands; fill bytes FF before a marker are stepped over.
std::vector<Delivered> WalkSegments(const Bytes& bytes) {
    std::vector<Delivered> segments;
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) {
        return segments;
    }
    size_t at = 2;
    for (;;) {
        while (at + 1 < bytes.size() && bytes[at] == 0xFF && bytes[at + 1] == 0xFF) {
            ++at;
        }
        if (at + 4 > bytes.size() || bytes[at] != 0xFF) {
            return segments;
        }
        const uint8_t code = bytes[at + 1];
        if (code == 0xD9 || code == 0xDA) {
            return segments;
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
            at += 2;
            continue;
        }
        const size_t length = static_cast<size_t>(bytes[at + 2] << 8 | bytes[at + 3]);
        if (length < 2 || at + 2 + length > bytes.size()) {
            return segments;
        }
        if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) {
            segments.push_back({code, Bytes(bytes.begin() + at + 4, bytes.begin() + at + 2 + length)});
        }
        at += 2 + length;
    }
}

struct PeerSegment {
    int32_t marker;
    size_t length;
};

// exiftool -v over many files: per file, the APPn and COM segments it lists
// before the first scan, with their payload lengths.
std::map<std::string, std::vector<PeerSegment>> ExiftoolSegments(const std::vector<std::string>& files) {
    const std::string list = test::TempPath("files.txt");
    const std::string out = test::TempPath("exiftool.txt");
    {
        std::ofstream argfile(list);
        for (const std::string& file : files) {
            argfile << test::CorpusDir() << "/" << file << "\n";
        }
    }
    std::system(("exiftool -v -@ '" + list + "' > '" + out + "' 2>/dev/null").c_str());
    std::map<std::string, std::vector<PeerSegment>> segments;
    std::istringstream lines(ReadText(out));
    std::string line;
    std::string current;
    const std::string prefix = test::CorpusDir() + "/";
    while (std::getline(lines, line)) {
        if (line.rfind("======== ", 0) == 0) {
            current = line.substr(9);
            if (current.rfind(prefix, 0) == 0) {
                current = current.substr(prefix.size());
            }
            segments[current];
            continue;
        }
        int number = 0;
        size_t length = 0;
        if (std::sscanf(line.c_str(), "JPEG APP%d (%zu bytes):", &number, &length) == 2) {
            segments[current].push_back({0xE0 + number, length});
        } else if (std::sscanf(line.c_str(), "JPEG COM (%zu bytes):", &length) == 1) {
            segments[current].push_back({0xFE, length});
        }
    }
    return segments;
}

// Files where the filter's listing and the other readers' differ, and why.
// The header pass searches for the next marker only after the segments that
// call for a search (APP1, APP14, the unnamed APPn, restart markers), so
// stray bytes after a JFIF, APP0 or Photoshop segment end it with -9 where
// exiftool skips them; exiftool in turn lists nothing of a file whose only
// segment is followed by junk.
const std::map<std::string, const char*> kKnownDifferences = {
    {"exiv2/1-string-format.jpg", "junk behind the only segment: exiftool lists nothing"},
    {"exiv2/IMGP0006-min.jpg", "junk behind the only segment: exiftool lists nothing"},
    {"exiv2/issue_1833_poc.jpg", "stray bytes after a JFIF segment end the pass; exiftool skips them"},
    {"exiv2/issue_1847_poc.jpg", "stray bytes after a Photoshop segment end the pass; exiftool skips them"},
    {"jpeg-decoder/crashtest/imagetestsuite/90e46387f562ca8fa106b51dfcda1dc6.jpg",
     "a restart marker after SOI sends the pass to the next marker; stray bytes after an APP0 end it"},
    {"jpeg-decoder/crashtest/imagetestsuite/bd8cf05698aee36b82b4caf58edea442.jpg",
     "the pass searches for a marker after an Adobe segment; exiftool stops at the bytes there"},
    {"pillow/photoshop-200dpi-broken.jpg", "stray bytes after a Photoshop segment end the pass; exiftool skips them"},
};

class MarkersCorpusTest : public test::KernelLeakCheck {};

TEST_F(MarkersCorpusTest, JpegFilesGiveTheSegmentsOfAPlainWalkAndOfExiftool) {
    if (!test::CorpusAvailable()) {
        GTEST_SKIP() << "no corpus";
    }
    const bool exiftool = ToolPresent("exiftool");
    const std::vector<std::string> files = CorpusJpegFiles();
    const std::map<std::string, std::vector<PeerSegment>> peer =
        exiftool ? ExiftoolSegments(files) : std::map<std::string, std::vector<PeerSegment>>();
    int compared = 0;
    for (const std::string& relative : files) {
        const std::string path = test::CorpusDir() + "/" + relative;
        std::vector<Delivered> ours;
        const int32_t result = ListFile(path, &ours);
        EXPECT_TRUE(result == kResultSuccess || result < 0) << relative << ": " << result;
        const std::vector<Delivered> walked = WalkSegments(test::ReadFileBytes(path));
        bool same = ours.size() == walked.size();
        for (size_t i = 0; same && i < ours.size(); ++i) {
            same = ours[i].marker == walked[i].marker && ours[i].payload == walked[i].payload;
        }
        const auto found = peer.find(relative);
        if (same && found != peer.end()) {
            same = found->second.size() == ours.size();
            for (size_t i = 0; same && i < ours.size(); ++i) {
                same = found->second[i].marker == ours[i].marker && found->second[i].length == ours[i].payload.size();
            }
        }
        const bool known = kKnownDifferences.count(relative) != 0;
        if (!same) {
            EXPECT_TRUE(known) << relative << ": result " << result << ", " << ours.size() << " segments, walk "
                               << walked.size() << ", exiftool "
                               << (found != peer.end() ? std::to_string(found->second.size()) : std::string("-"));
            continue;
        }
        EXPECT_FALSE(known) << relative << " is listed as a difference but all agree";
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

// Compares what exiftool reads from each TIFF file with what it reads from
// a JPEG holding the Exif segment made for it: the first directory's kept
// tags, the Exif, GPS and interoperability directories. Prints one line per
// difference.
const char kCompareScript[] = R"(
import json, subprocess, sys
kept = {269, 270, 271, 272, 282, 283, 285, 296, 301, 305, 306, 315, 316, 318, 319}
groups = ('IFD0', 'ExifIFD', 'GPS', 'InteropIFD')
pairs = [line.rstrip('\n').split('\t') for line in open(sys.argv[1])]
files = [name for pair in pairs for name in pair]
out = subprocess.run(['exiftool', '-j', '-D', '-G1', '-n'] + files, capture_output=True).stdout
read = {entry['SourceFile']: entry for entry in json.loads(out)}
def tags(entry, onlyKept):
    found = {}
    for key, value in entry.items():
        group = key.split(':', 1)[0]
        if group not in groups:
            continue
        tag = value.get('id')
        if group == 'IFD0' and onlyKept and not (isinstance(tag, int) and (tag in kept or tag >= 32768)):
            continue
        found[key] = value.get('val')
    return found
for tiff, jpeg in pairs:
    want = tags(read.get(tiff, {}), True)
    got = tags(read.get(jpeg, {}), False)
    for key in sorted(set(want) | set(got)):
        if want.get(key) != got.get(key):
            print(tiff, key, repr(want.get(key))[:60], repr(got.get(key))[:60])
)";

// A decodable JPEG around one APP1 payload.
Bytes JpegWithApp1(const Bytes& payload) {
    test::StreamBuilder builder;
    builder.Soi().Segment(0xE1, payload).Tables().Baseline(16, 16).ScanAll().Data();
    return builder.bytes();
}

// TIFF files whose listing fails, and why; exiftool warns about the same
// entries.
struct TiffFailure {
    int32_t result;
    const char* reason;
};
const std::map<std::string, TiffFailure> kTiffFailures = {
    {"metadata-extractor-images/tif/ImageTestSuite/m1-d0f86ab189cbe900ec389ca6d7464713.tif",
     {kResultSegmentOverflow, "its colour profile and Photoshop data do not fit one segment"}},
    {"metadata-extractor-images/tif/ImageTestSuite/m1-f4830e8d4fa458f78a09fcaaf260569c.tif",
     {kResultReadFailed, "its IPTC value lies beyond the end of the file"}},
    {"metadata-extractor-images/tif/ImageTestSuite/m5-d0f86ab189cbe900ec389ca6d7464713.tif",
     {kResultReadFailed, "private tags with counts far beyond the file"}},
};

TEST_F(MarkersCorpusTest, TiffFilesGiveAnExifSegmentThatExiftoolReadsAsTheirOwnTags) {
    if (!test::CorpusAvailable() || !ToolPresent("exiftool") || !ToolPresent("/usr/bin/python3")) {
        GTEST_SKIP() << "needs the corpus, exiftool and /usr/bin/python3";
    }
    const std::string pairs = test::TempPath("pairs.txt");
    std::ofstream list(pairs);
    int listed = 0;
    for (const std::string& relative : test::CorpusFiles()) {
        const std::string path = test::CorpusDir() + "/" + relative;
        const Bytes bytes = test::ReadFileBytes(path);
        if (JpegKind(bytes) || bytes.size() < 2) {
            continue;
        }
        std::vector<Delivered> ours;
        const int32_t result = ListFile(path, &ours);
        const auto failure = kTiffFailures.find(relative);
        if (failure != kTiffFailures.end()) {
            EXPECT_EQ(result, failure->second.result) << relative << ": " << failure->second.reason;
            continue;
        }
        ASSERT_EQ(result, kResultSuccess) << relative;
        ASSERT_EQ(ours.size(), 1u) << relative;
        EXPECT_EQ(ours[0].marker, 0xE1) << relative;
        const Bytes& payload = ours[0].payload;
        ASSERT_GE(payload.size(), 8u) << relative;
        EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 8), Bytes({'E', 'x', 'i', 'f', 0, 0, 'I', 'I'})) << relative;
        std::string name = relative;
        std::replace(name.begin(), name.end(), '/', '_');
        const std::string jpeg = test::TempPath(name + ".jpg");
        test::WriteFileBytes(jpeg, JpegWithApp1(payload));
        list << path << "\t" << jpeg << "\n";
        ++listed;
    }
    list.close();
    ASSERT_GT(listed, 0);
    const std::string script = test::TempPath("compare.py");
    std::ofstream(script) << kCompareScript;
    const std::string out = test::TempPath("differences.txt");
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + pairs + "' > '" + out + "'").c_str()), 0);
    EXPECT_EQ(ReadText(out), "");
}

}  // namespace
}  // namespace vorn
