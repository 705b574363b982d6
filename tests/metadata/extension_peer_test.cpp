// fltGetExtension beside exiftool, which reassembles FlashPix streams too and
// dumps them whole at its highest verbosity: the corpus's FlashPix files and
// streams split over many segments give the same streams byte for byte.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metadata/fpxr_fixture.h"
#include "support/test_support.h"
#include "vornflt/vornflt.h"

namespace vorn {
namespace {

using namespace test;

// True only when the shell finds exiftool on its search path. Its output is discarded and the exit
// status alone decides, so the tests can skip where the tool is absent instead of failing.
bool ExiftoolPresent() { return std::system("command -v exiftool >/dev/null 2>&1") == 0; }

// A path that cannot be opened gives an empty string, not an error. An exiftool run that wrote
// nothing therefore ends as an empty stream map, which ExpectSameStreams refuses.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The size comes from exiftool's stream heading and the bytes from its hex dump, two separate
// sources. An empty name means that no tag line has been seen for the stream yet.
struct PeerStream {
    std::string name;
    size_t size = 0;
    Bytes bytes;
};

// "\x05Screen Nail" as exiftool prints it, back to its bytes.
std::string Unescape(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must be present, or the backslash is copied as it stands. In
        // "\x05Screen" the digits at 2 and 3 become byte 5, then i += 3 and the loop's own step go
        // on at 4, the S.
        if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size()) {
            plain.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            plain.push_back(text[i]);
        }
    }
    return plain;
}

// The bytes of one hex dump line ("  |     0010: 00 01 ... [....]"); false
// for any other line.
bool HexLine(const std::string& line, Bytes* bytes) {
    const size_t start = line.find_first_not_of(" |");
    const size_t colon = line.find(": ");
    // Only hex digits may stand between the indent and the colon. In "  |     0010: 00 01" start
    // is 8 and the first character that is no hex digit is the colon at 12, so the line is
    // accepted.
    if (start == std::string::npos || colon == std::string::npos || colon == start ||
        line.find_first_not_of("0123456789abcdef", start) != colon) {
        return false;
    }
    // The cut before " [" keeps the printable column out of the byte parsing. Without that column
    // the length is larger than the line and substr stops at its end.
    std::istringstream hex(line.substr(colon + 2, line.find(" [", colon) - colon - 2));
    std::string byte;
    while (hex >> byte) {
        bytes->push_back(static_cast<uint8_t>(std::stoi(byte, nullptr, 16)));
    }
    return true;
}

// exiftool -v5: every FlashPix stream it assembled, by contents-list index,
// with the last part of its name and its dumped bytes.
std::map<uint32_t, PeerStream> ExiftoolStreams(const std::string& path) {
    const std::string out = TempPath("exiftool.txt");
    std::system(("exiftool -v5 '" + path + "' > '" + out + "' 2>/dev/null").c_str());
    std::map<uint32_t, PeerStream> streams;
    std::istringstream lines(ReadText(out));
    std::string line;
    // Points into the map. Later insertions do not move a std::map's elements, so the pointer
    // stays good while further streams are added.
    PeerStream* current = nullptr;
    bool dumping = false;
    while (std::getline(lines, line)) {
        unsigned index = 0;
        size_t size = 0;
        // Both numbers must convert for the line to count as a stream heading. A heading also ends
        // any dump still running, so its bytes cannot run on into the next stream.
        if (std::sscanf(line.c_str(), "  + [FPXR stream %u, %zu bytes]", &index, &size) == 2) {
            current = &streams[index];
            current->size = size;
            dumping = false;
            continue;
        }
        if (current == nullptr) {
            continue;
        }
        const size_t tag = line.find("- Tag '");
        // Only the first tag line after a heading names the stream, and the dump is expected right
        // behind it. The 7 skipped characters are those of "- Tag '".
        if (tag != std::string::npos && current->name.empty()) {
            const size_t end = line.find("' (", tag);
            current->name = Unescape(line.substr(tag + 7, end - tag - 7));
            dumping = true;
            continue;
        }
        // The first line that is no hex dump closes the stream. Clearing current makes everything
        // up to the next heading be ignored, so dumps of values found inside the stream are not
        // appended to it.
        if (dumping && !HexLine(line, &current->bytes)) {
            dumping = false;
            current = nullptr;
        }
    }
    return streams;
}

// Owns the list it was given and releases it on every way out, including a failed ASSERT. Copying
// is barred because two owners would free the same blocks twice.
struct Extension {
    int32_t result = 0;
    FpxrContentsList* list = nullptr;

    Extension() = default;
    Extension(const Extension&) = delete;
    Extension& operator=(const Extension&) = delete;
    ~Extension() { ReleaseContentsList(list); }
};

// The list is taken over whatever the result, since a read that fails can still leave one in the
// request. Pass a fresh object: a list already held by out would be overwritten and lost.
void ReadPath(const std::string& path, Extension* out) {
    ExtensionRequest request{};
    request.fileName = path.c_str();
    out->result = fltGetExtension(&request);
    out->list = request.contentsList;
}

// The name's last part after its path, as 8-bit text (the names are ASCII).
std::string LastNamePart(const EntryFields& entry) {
    const Bytes stored = StoredName(entry);
    std::string name;
    // The bound leaves out the two terminator bytes: "ab" is stored in 6 bytes and only i = 0 and
    // 2 are taken. An entry without a name gives an empty string.
    for (size_t i = 0; i + 2 < stored.size(); i += 2) {
        name.push_back(static_cast<char>(stored[i]));
    }
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is returned.
    return name.substr(name.rfind('/') + 1);
}

// Every stream exiftool assembled is in the list at its index with the same
// name, size and bytes; the list has no further data.
void ExpectSameStreams(const std::string& label, const Extension& read, const std::map<uint32_t, PeerStream>& peer) {
    ASSERT_EQ(read.result, kResultSuccess) << label;
    ASSERT_FALSE(peer.empty()) << label;
    // The loop over peer cannot notice a stream that only the list has; comparing the two counts
    // does.
    size_t withData = 0;
    for (uint32_t i = 0; i < read.list->count; ++i) {
        withData += Fields(read.list, i).data != nullptr ? 1 : 0;
    }
    EXPECT_EQ(withData, peer.size()) << label;
    for (const auto& [index, stream] : peer) {
        // Fields does no range check, so the index has to be checked before the entry is read.
        ASSERT_LT(index, read.list->count) << label;
        const EntryFields entry = Fields(read.list, index);
        EXPECT_EQ(LastNamePart(entry), stream.name) << label << " stream " << index;
        EXPECT_EQ(entry.size, stream.size) << label << " stream " << index;
        ASSERT_NE(entry.data, nullptr) << label << " stream " << index;
        EXPECT_EQ(Bytes(entry.data, entry.data + entry.size), stream.bytes) << label << " stream " << index;
    }
}

// The corpus files the manifest lists as carrying FlashPix segments.
std::set<std::string> ManifestFlashPixFiles() {
    std::set<std::string> files;
    std::istringstream lines(ReadText(CorpusDir() + "/MANIFEST.tsv"));
    std::string line;
    while (std::getline(lines, line)) {
        // FPXR may stand anywhere in the line. The file's path is the text before the first tab,
        // or the whole line if there is none.
        if (!line.empty() && line[0] != '#' && line.find("FPXR") != std::string::npos) {
            files.insert(line.substr(0, line.find('\t')));
        }
    }
    return files;
}

class ExtensionPeerTest : public KernelLeakCheck {};

TEST_F(ExtensionPeerTest, CorpusFlashPixFilesGiveExiftoolsStreams) {
    if (!CorpusAvailable() || !ExiftoolPresent()) {
        GTEST_SKIP() << "needs the corpus and exiftool";
    }
    const std::set<std::string> flashPix = ManifestFlashPixFiles();
    // With an empty set the loop would check nothing and the test would still pass.
    ASSERT_FALSE(flashPix.empty());
    for (const std::string& relative : flashPix) {
        const std::string path = CorpusDir() + "/" + relative;
        Extension read;
        ReadPath(path, &read);
        // A failed ASSERT in the helper leaves only the helper, so the remaining files are still
        // compared.
        ExpectSameStreams(relative, read, ExiftoolStreams(path));
    }
}

TEST_F(ExtensionPeerTest, OtherCorpusFilesHoldNoContentsList) {
    if (!CorpusAvailable()) {
        GTEST_SKIP() << "no corpus";
    }
    const std::set<std::string> flashPix = ManifestFlashPixFiles();
    for (const std::string& relative : CorpusFiles()) {
        if (flashPix.count(relative) != 0) {
            continue;
        }
        Extension read;
        ReadPath(CorpusDir() + "/" + relative, &read);
        // Any negative code will do, as these files may fail for different reasons. A FlashPix
        // file absent from the manifest would show up here as a failure.
        EXPECT_LT(read.result, 0) << relative;
        EXPECT_EQ(read.list, nullptr) << relative;
    }
}

TEST_F(ExtensionPeerTest, StreamsSplitOverManySegmentsMatchExiftool) {
    if (!ExiftoolPresent()) {
        GTEST_SKIP() << "needs exiftool";
    }
    const Bytes header = {0xFE, 0xFF, 0, 0, 4, 2, 0, 0};
    Bytes list = header;
    list.resize(120, 0);
    const Bytes stream = PatternBytes(200000, 9);
    std::vector<Bytes> payloads = {ContentsListPayload({
        {u"/\u0005Extension List", static_cast<uint32_t>(list.size())},
        {u"/Audio Stream 000000", static_cast<uint32_t>(stream.size())},
    })};
    // The stream indexes must follow the order of the contents list above. The chunks are 50, 50
    // and 20 bytes, then three of 60000 and one of 20000, each small enough for a JPEG segment's
    // 16-bit length.
    for (const auto& part : {SplitStream(0, list, 50), SplitStream(1, stream, 60000)}) {
        payloads.insert(payloads.end(), part.begin(), part.end());
    }
    const std::string path = TempPath("split.jpg");
    WriteFileBytes(path, FlashPixJpeg(payloads));
    Extension read;
    ReadPath(path, &read);
    ExpectSameStreams("split", read, ExiftoolStreams(path));
}

}  // namespace
}  // namespace vorn
