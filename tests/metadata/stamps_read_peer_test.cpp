// The stamps we read, against exiftool's extraction of the same thumbnail
// decoded by libjpeg-turbo, on files exiftool wrote and on the corpus.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "metadata/stamps_fixture.h"

namespace vorn::test {
namespace {

using namespace stamping;

bool HaveExiftool() { return std::system("exiftool -ver > /dev/null 2>&1") == 0; }

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// exiftool's copy of the file's Exif thumbnail; empty when it has none.
std::vector<uint8_t> ExiftoolThumbnail(const std::string& path) {
    const std::string out = TempPath("exiftool-thumbnail.jpg");
    std::remove(out.c_str());
    const std::string command = "exiftool -q -q -b -ThumbnailImage " + Quoted(path) + " > " + Quoted(out) + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        return {};
    }
    return ReadFileBytes(out);
}

class StampReadPeerTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        if (!HaveExiftool()) {
            GTEST_SKIP() << "exiftool is not installed";
        }
    }
};

// exiftool puts a thumbnail into a file without one, in either byte order;
// the stamp is that thumbnail.
TEST_F(StampReadPeerTest, ThumbnailExiftoolWroteIsTheStamp) {
    const std::string thumbnail = TempPath("t.jpg");
    WriteFileBytes(thumbnail, SmallJpeg(RampPicture(64, 48)));
    for (const char* order : {"Little-endian", "Big-endian"}) {
        const std::string path = TempPath(std::string(order) + ".jpg");
        WriteFileBytes(path, PlainJpeg());
        const std::string command = "exiftool -q -q -overwrite_original " + Quoted("-ThumbnailImage<=" + thumbnail) +
                                    " -ExifByteOrder=" + order + " " + Quoted(path);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const PeerDecode peer = DecodeWithLibjpeg(ExiftoolThumbnail(path));
        ASSERT_TRUE(peer.ok) << order << ": " << peer.error;
        StampRead stamp(path);
        ASSERT_EQ(stamp.result, kResultSuccess) << order;
        EXPECT_GE(Psnr(stamp.Pixels(), peer.picture), 40.0) << order;
    }
}

// The corpus files that carry thumbnails, JFXX or Photoshop segments by the
// manifest's tags.
std::vector<std::string> StampCorpusFiles() {
    std::ifstream manifest(CorpusDir() + "/MANIFEST.tsv");
    std::vector<std::string> files;
    std::string line;
    while (std::getline(manifest, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const bool tagged = line.find("thumbnail") != std::string::npos || line.find("JFXX") != std::string::npos ||
                            line.find("Photoshop-APP13") != std::string::npos;
        if (tagged) {
            files.push_back(line.substr(0, line.find('\t')));
        }
    }
    return files;
}

// Every such file gives its stamp or a code; where the stamp is the Exif
// thumbnail exiftool extracts (same size), the pixels agree with it.
TEST_F(StampReadPeerTest, CorpusStampsReadOrGiveACode) {
    if (!CorpusAvailable()) {
        GTEST_SKIP() << "no corpus";
    }
    std::map<int32_t, int> results;
    int compared = 0;
    for (const std::string& name : StampCorpusFiles()) {
        const std::string path = CorpusDir() + "/" + name;
        StampRead stamp(path);
        ++results[stamp.result];
        EXPECT_EQ(stamp.HasData(), stamp.result == kResultSuccess) << name;
        EXPECT_TRUE(stamp.result == kResultSuccess || stamp.result < 0) << name;
        if (stamp.result != kResultSuccess) {
            continue;
        }
        const PeerDecode peer = DecodeWithLibjpeg(ExiftoolThumbnail(path));
        if (!peer.ok || peer.warnings != 0 || peer.picture.width != stamp.bitmap().width ||
            peer.picture.height != stamp.bitmap().height || peer.components != 3) {
            continue;
        }
        ++compared;
        EXPECT_GE(Psnr(stamp.Pixels(), peer.picture), 40.0) << name;
    }
    std::ostringstream summary;
    for (const auto& [result, count] : results) {
        summary << " " << result << ":" << count;
    }
    std::cout << "[ stamps   ] corpus results" << summary.str() << "; " << compared << " compared with exiftool\n";
    EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace vorn::test
