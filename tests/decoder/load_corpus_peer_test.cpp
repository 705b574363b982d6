// fltLoad over the whole corpus: every 8-bit sequential JPEG that
// libjpeg-turbo decodes cleanly agrees with its decode at every kernel
// level, ink streams agree with its CMYK output through the same ink model,
// and every file ends with a result code and nothing left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "frame/colour_bridge.h"
#include "support/load_agreement.h"
#include "support/load_support.h"
#include "support/test_support.h"
#include "vornflt/result_codes.h"

namespace vorn::test {
namespace {

bool LooksLikeJpeg(const std::vector<uint8_t>& bytes) {
    // The size is tested first, so the two marker bytes can be read from a file of any length,
    // even an empty one.
    return bytes.size() > 4 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

// The peer's clean decode of an 8-bit sequential stream, or nothing.
bool CleanSequentialPeerFrame(const PeerDecode& header) {
    // Works on the header alone, so unsuitable files are sorted out before the cost of a full
    // decode.
    return header.ok && header.precision == 8 && !header.progressive && !header.arithmetic;
}

class LoadCorpusTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        // The base class is set up before the corpus is looked for, so its part is done even when
        // the test is skipped. A skip raised in SetUp keeps the test body from running.
        KernelLeakCheck::SetUp();
        if (!CorpusAvailable()) {
            GTEST_SKIP() << "no corpus";
        }
    }
};

TEST_F(LoadCorpusTest, SequentialFilesAgreeWithLibjpegAtEveryLevel) {
    AgreementLog log;
    int32_t compared = 0;
    for (const std::string& name : CorpusFiles()) {
        const std::vector<uint8_t> bytes = ReadFileBytes(CorpusDir() + "/" + name);
        if (!LooksLikeJpeg(bytes)) {
            continue;
        }
        const PeerDecode header = ReadHeaderWithLibjpeg(bytes);
        if (!CleanSequentialPeerFrame(header) ||
            !(PeerColourSpaceIsYcc(header.colourSpace) || PeerColourSpaceIsGrey(header.colourSpace))) {
            continue;
        }
        const PeerDecode peer = DecodeWithLibjpeg(bytes);
        // A warning means that libjpeg-turbo had to repair or guess something. Two decoders may do
        // that differently, so such a file proves nothing about agreement.
        if (!peer.ok || peer.warnings != 0) {
            continue;
        }
        ++compared;
        // The quality is only estimated for the name in the log. The limit is the same for every
        // file.
        const int32_t quality = EstimatedQuality(peer.lumaQuantSum);
        ExpectAgreesWithPeer(CorpusDir() + "/" + name, name + " (about q" + std::to_string(quality) + ")", peer.picture,
                             kMinimumPsnr, log);
    }
    log.Print("corpus, 8-bit sequential");
    // Every filter above skips silently, so a corpus without a suitable file would otherwise pass
    // with nothing compared.
    EXPECT_GT(compared, 0);
}

class LoadCorpusInkTest : public LoadCorpusTest {
protected:
    void SetUp() override {
        // A skip in the base class returns only from its own SetUp, so the two calls below run
        // even when there is no corpus.
        LoadCorpusTest::SetUp();
        // Neither the file name nor the loaded library belongs to the fixture. Resetting both
        // keeps what an earlier test chose from changing the colours here.
        SetColourLibraryFileName(nullptr);
        ReleaseColourLibrary();
    }
    void TearDown() override {
        ReleaseColourLibrary();
        LoadCorpusTest::TearDown();
    }
};

TEST_F(LoadCorpusInkTest, InkFilesAgreeWithLibjpegThroughTheInkModel) {
    AgreementLog log;
    int32_t compared = 0;
    for (const std::string& name : CorpusFiles()) {
        const std::vector<uint8_t> bytes = ReadFileBytes(CorpusDir() + "/" + name);
        if (!LooksLikeJpeg(bytes)) {
            continue;
        }
        const PeerDecode header = ReadHeaderWithLibjpeg(bytes);
        if (!CleanSequentialPeerFrame(header) || !PeerColourSpaceIsInk(header.colourSpace)) {
            continue;
        }
        // libjpeg-turbo turns YCCK into CMYK but does not convert either to RGB, so the peer is
        // asked for the inks and InkToRgb does the last step.
        const PeerDecode peer = DecodeWithLibjpeg(bytes, PeerOutput::kCmyk);
        if (!peer.ok || peer.warnings != 0) {
            continue;
        }
        ++compared;
        ExpectAgreesWithPeer(CorpusDir() + "/" + name, name, InkToRgb(peer.picture, peer.adobe), kMinimumPsnrInk, log,
                             kMaximumMeanDifferenceInk);
    }
    log.Print("corpus, CMYK and YCCK");
    EXPECT_GT(compared, 0);
}

// Damaged, truncated and unsupported files alike: a result of 1, 2 or a
// failure code, and every block and handle given back, file by file.
TEST_F(LoadCorpusTest, EveryFileEndsWithAResultAndLeavesNothingBehind) {
    std::map<int32_t, int32_t> results;
    for (const std::string& name : CorpusFiles()) {
        // The counts are taken anew for each file and compared with themselves, not with zero.
        // Blocks that were live before do not matter, and a leak is reported under the name of the
        // file that caused it.
        const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
        const uint32_t secondPool = KernelTestLiveBlocks(kKernelPoolSecond);
        const uint32_t handles = KernelTestOpenHandles();
        const uint32_t bitmaps = KernelTestLiveBitmaps();
        const FilterDecode decode = DecodeWithFilter(CorpusDir() + "/" + name);
        EXPECT_TRUE(decode.result == kResultSuccess || decode.result == kResultLastRowsDelivered || decode.result < 0)
            << name << ": fltLoad returned " << decode.result;
        EXPECT_FALSE(decode.batchOutsideBitmap) << name << ": a batch lies outside the bitmap";
        EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), blocks) << name << ": kernel blocks leaked";
        EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolSecond), secondPool) << name << ": second-pool blocks leaked";
        EXPECT_EQ(KernelTestOpenHandles(), handles) << name << ": handles left open";
        EXPECT_EQ(KernelTestLiveBitmaps(), bitmaps) << name << ": bitmap storage leaked";
        // The map is ordered by result code, so the summary lists the failures, which are
        // negative, before the successes.
        ++results[decode.result];
    }
    std::string summary;
    for (const auto& [result, count] : results) {
        summary += " " + std::to_string(result) + ": " + std::to_string(count);
    }
    std::printf("corpus: files by fltLoad's result:%s\n", summary.c_str());
}

}  // namespace
}  // namespace vorn::test
