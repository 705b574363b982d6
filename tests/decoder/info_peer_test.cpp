// fltInfo against libjpeg-turbo: streams it writes, and every corpus file it
// can read a header of.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "support/test_support.h"
#include "vornflt/vornflt.h"

namespace vorn {
namespace {

using test::KernelLeakCheck;

// The manager comes first because the library only knows a pointer to jpeg_error_mgr, and
// JumpOnError casts that pointer back to PeerError. Moving it would make the cast reach the wrong
// jump buffer. The buffer has to be armed with setjmp before the first library call that can fail.
struct PeerError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// Replaces the library's default error_exit, which ends the process and would take the whole test
// run with it. Control reappears at the caller's setjmp with the value 1, and no destructors run
// on the way.
void JumpOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<PeerError*>(info->err)->jump, 1); }

// Drops warnings and trace messages, which damaged corpus files would otherwise print to stderr.
// Fatal errors do not come this way; they go to error_exit.
void IgnoreMessage(j_common_ptr, int) {}

// The fields up to jfif are settings for the compressor; those from format on are what fltInfo
// must report for the resulting stream. The name what only labels the test.
struct CompressCase {
    const char* what;
    int components;
    int hFactor;
    int vFactor;
    bool progressive;
    int densityUnit;
    int xDensity;
    int yDensity;
    bool jfif;
    int32_t format;
    const char* name;
    uint32_t infoFlags;
    int32_t xResolution;
    int32_t yResolution;
};

// Put into the resolution fields before the call. It matches no density in the cases, so finding
// it afterwards means that the filter left the field alone.
constexpr int32_t kHostWord = 0x5A5A5A5A;

// Compresses a 45 x 29 gradient with the case's settings.
std::vector<uint8_t> Compress(const CompressCase& c) {
    jpeg_compress_struct info{};
    PeerError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JumpOnError;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Any library error after this point lands here. The empty vector is the failure signal, which
    // the test asserts against before it writes the file.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&info);
    // With a null buffer and size 0 the library allocates the output with malloc and enlarges it
    // as needed. The final pointer and size are stored by jpeg_finish_compress, and releasing the
    // memory with free is left to the caller.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = 45;
    info.image_height = 29;
    info.input_components = c.components;
    info.in_color_space = c.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Needs in_color_space to be set already, and overwrites sampling, density and JFIF settings.
    // The case's own values therefore have to follow this call.
    jpeg_set_defaults(&info);
    // Only the first component is changed. The chroma components keep the default 1 x 1, so these
    // two factors alone decide the subsampling of a colour stream.
    info.comp_info[0].h_samp_factor = c.hFactor;
    info.comp_info[0].v_samp_factor = c.vFactor;
    info.write_JFIF_header = c.jfif ? TRUE : FALSE;
    info.density_unit = static_cast<UINT8>(c.densityUnit);
    info.X_density = static_cast<UINT16>(c.xDensity);
    info.Y_density = static_cast<UINT16>(c.yDensity);
    if (c.progressive) {
        // Builds the scan script from the component count and colour space that jpeg_set_defaults
        // chose, so it cannot come earlier.
        jpeg_simple_progression(&info);
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(45 * static_cast<size_t>(c.components));
    while (info.next_scanline < info.image_height) {
        for (size_t i = 0; i < row.size(); ++i) {
            // The sum wraps at 256. The last colour sample has i = 134 in row 28: 670 + 196 = 866,
            // stored as 98.
            row[i] = static_cast<JSAMPLE>(i * 5 + info.next_scanline * 7);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // Destroying the compressor does not release the memory destination's buffer, so it can still
    // be copied here and is freed afterwards.
    std::vector<uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// Plays the host for one existing file: the handle is opened here and closed here whether fltInfo
// succeeds or not. The corpus test relies on this when it compares handle counts.
int32_t InfoOfFile(const std::string& path, FileInfoRecord* info) {
    const KernelFile file = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
    if (file == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    InfoRequest request{};
    request.fileHandle = file;
    request.fileInfo = info;
    request.loadOptions.pageNumber = 1;
    const int32_t result = fltInfo(&request);
    KernelFileClose(file);
    return result;
}

class PeerStreamTest : public KernelLeakCheck, public ::testing::WithParamInterface<CompressCase> {};

TEST_P(PeerStreamTest, ReportsWhatTheCompressorWrote) {
    const CompressCase& c = GetParam();
    const std::vector<uint8_t> bytes = Compress(c);
    ASSERT_FALSE(bytes.empty());
    const std::string path = test::TempPath("peer.jpg");
    test::WriteFileBytes(path, bytes);
    FileInfoRecord info{};
    // The rest of the record starts at zero; only these two fields need a marker, for the case
    // without a JFIF header.
    info.xResolution = kHostWord;
    info.yResolution = kHostWord;
    ASSERT_EQ(InfoOfFile(path, &info), kResultSuccess);
    EXPECT_EQ(info.format, c.format);
    EXPECT_STREQ(info.name, c.name);
    EXPECT_EQ(info.width, 45);
    EXPECT_EQ(info.height, 29);
    EXPECT_EQ(info.bitsPerPixel, c.components == 1 ? 8 : 24);
    EXPECT_EQ(info.infoFlags, c.infoFlags);
    EXPECT_EQ(info.xResolution, c.xResolution);
    EXPECT_EQ(info.yResolution, c.yResolution);
    EXPECT_EQ(info.orientation, 1);
}

// A first component of 2 x 2 gives format 21, 2 x 1 gives 23, and 1 x 1 or 1 x 2 gives 10. Unit 2
// is per centimetre and is converted with rounding: 100 becomes 254, and 40 becomes 101.6,
// reported as 102. Units 0 and 1 pass the numbers through unchanged. Without the JFIF header both
// resolutions keep the host's value.
INSTANTIATE_TEST_SUITE_P(
    Settings, PeerStreamTest,
    ::testing::Values(
        CompressCase{"colour_2x2", 3, 2, 2, false, 1, 72, 72, true, 21, "JPEG", 0, 72, 72},
        CompressCase{"colour_2x1", 3, 2, 1, false, 1, 300, 150, true, 23, "JPEG", 0, 300, 150},
        CompressCase{"colour_1x1", 3, 1, 1, false, 0, 1, 1, true, 10, "JPEG", 0, 1, 1},
        CompressCase{"colour_1x2", 3, 1, 2, false, 0, 2, 3, true, 10, "JPEG", 0, 2, 3},
        CompressCase{"grey", 1, 1, 1, false, 1, 96, 96, true, 10, "JPEG", 0, 96, 96},
        CompressCase{"progressive_2x2", 3, 2, 2, true, 1, 72, 72, true, 21, "Progressive JPEG", 0x2, 72, 72},
        CompressCase{"progressive_grey", 1, 1, 1, true, 1, 72, 72, true, 10, "Progressive JPEG", 0x2, 72, 72},
        CompressCase{"dots_per_centimetre", 3, 2, 2, false, 2, 100, 40, true, 21, "JPEG", 0, 254, 102},
        CompressCase{"no_jfif", 3, 2, 2, false, 1, 72, 72, false, 21, "JPEG", 0, kHostWord, kHostWord}),
    [](const ::testing::TestParamInfo<CompressCase>& info) { return std::string(info.param.what); });

// messageCode stays 0 unless the library raised an error, so a file that could not be opened shows
// as not accepted with code 0 and an empty message.
struct PeerHeader {
    bool accepted = false;
    int messageCode = 0;
    JDIMENSION width = 0;
    JDIMENSION height = 0;
    int components = 0;
    bool progressive = false;
    char message[JMSG_LENGTH_MAX] = {};
};

// What libjpeg-turbo's header reader makes of a file. Kept free of C++ objects
// with destructors, since an error leaves it by longjmp.
PeerHeader ReadPeerHeader(const char* path) {
    PeerHeader header;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return header;
    }
    jpeg_decompress_struct info{};
    PeerError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JumpOnError;
    error.manager.emit_message = IgnoreMessage;
    // Both branches meet again below, so the decompressor is destroyed and the file closed after
    // an error too. The library does not close a stream given to jpeg_stdio_src.
    if (setjmp(error.jump) == 0) {
        jpeg_create_decompress(&info);
        jpeg_stdio_src(&info, file);
        // TRUE demands an image: a stream holding only tables raises an error instead of returning
        // a different status.
        if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
            header.accepted = true;
            header.width = info.image_width;
            header.height = info.image_height;
            header.components = info.num_components;
            header.progressive = info.progressive_mode != 0;
        }
    } else {
        header.messageCode = error.manager.msg_code;
        error.manager.format_message(reinterpret_cast<j_common_ptr>(&info), header.message);
    }
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return header;
}

// Files of the other containers, which the peer does not read.
bool OtherContainer(const std::string& path) {
    std::vector<uint8_t> start = test::ReadFileBytes(path);
    // A file too short for a signature is not skipped; the peer is still asked about it.
    if (start.size() < 2) {
        return false;
    }
    const std::string pair(start.begin(), start.begin() + 2);
    return pair == "II" || pair == "MM" || pair == "VO" || pair == "Vo" || pair == "VC";
}

class CorpusInfoTest : public KernelLeakCheck {};

// Files that only one of the two reads, and why. The header pass follows its
// own rules: a stream may end at EOI before any scan, the height may come from
// a DNL segment, there is no 65500-pixel limit and no arithmetic coding, and
// stray bytes are skipped only after the segments that call for a search.
const std::map<std::string, const char*> kKnownDifferences = {
    {"commons-imaging/data/images/jpg/4/0x00-to-0xFF-between-segments.jpg", "stray bytes after SOI"},
    {"jpeg-decoder/crashtest/imagetestsuite/21ad703b38e2c350215bb92a849486f3.jpg", "stray bytes after SOI"},
    {"jpeg-decoder/crashtest/imagetestsuite/3cc4a7fc6481ea3681138da4643f3d16.jpg", "stray bytes after SOI"},
    {"jpeg-decoder/crashtest/imagetestsuite/4838ece0d3900220d33528ee027289bc.jpg", "APP0 length too short"},
    {"jpeg-decoder/crashtest/imagetestsuite/5482a54657765056f1a94116a8dbffe7.jpg", "APP13 length wrong"},
    {"jpeg-decoder/crashtest/imagetestsuite/6903d4538fd33c8fd0ded32cb30d618e.jpg", "stray bytes after SOI"},
    {"jpeg-decoder/crashtest/imagetestsuite/a7326ba8f3f4559991126474dd30083d.jpg", "APP0 length of 1"},
    {"jpeg-decoder/crashtest/imagetestsuite/acb1fac4e618f636d415f62496e8b70e.jpg", "stray bytes after SOI"},
    {"jpeg-decoder/crashtest/imagetestsuite/b5369bcbddca7135a5708c5237ad64e4.jpg", "stray bytes after SOI"},
    {"jpeg-decoder/crashtest/imagetestsuite/ef724193653930f52acffa90e6426fd2.jpg", "sampling judged at decode"},
    {"jpeg-decoder/crashtest/imagetestsuite/f6d3f522dcb693d9e731d5a0fb4e1393.jpg", "stray bytes after SOI"},
    {"jpeg-decoder/crashtest/max_size.jpg", "no 65500-pixel limit"},
    {"jpeg-decoder/crashtest/missing-frame-image-1410.jpg", "header pass ends at EOI"},
    {"jpeg-decoder/crashtest/missing-sos.jpg", "header pass ends at EOI"},
    {"libjpeg-turbo/testimgari.jpg", "arithmetic coding"},
    {"metadata-extractor-images/jpg/beach.jpg", "height from DNL"},
    {"pillow/photoshop-200dpi-broken.jpg", "APP13 length wrong"},
};

// The table of differences is checked in both directions. An unlisted file on which the two
// disagree fails, and so does a listed file on which they agree, so an entry has to be removed
// once it no longer applies.
TEST_F(CorpusInfoTest, AgreesWithThePeerWhereBothReadTheHeader) {
    if (!test::CorpusAvailable()) {
        GTEST_SKIP() << "no corpus";
    }
    // Both counts are taken once, before the loop, and compared after each file. A leak therefore
    // also fails the files after it, and the first name reported is the one that caused it.
    const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
    const uint32_t handles = KernelTestOpenHandles();
    int compared = 0;
    for (const std::string& relative : test::CorpusFiles()) {
        const std::string path = test::CorpusDir() + "/" + relative;
        FileInfoRecord info{};
        const int32_t result = InfoOfFile(path, &info);
        EXPECT_TRUE(result == kResultSuccess || result < 0) << relative << ": " << result;
        EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), blocks) << relative;
        EXPECT_EQ(KernelTestOpenHandles(), handles) << relative;
        // Skipped only after the result and leak checks, which hold for files of every container.
        if (OtherContainer(path)) {
            continue;
        }
        const PeerHeader peer = ReadPeerHeader(path.c_str());
        // The peer refuses some precisions and frame types for reasons of its own, so its refusal
        // says nothing about the filter's answer.
        if (peer.messageCode == JERR_BAD_PRECISION || peer.messageCode == JERR_SOF_UNSUPPORTED) {
            continue;
        }
        const bool known = kKnownDifferences.count(relative) != 0;
        if (peer.accepted != (result == kResultSuccess)) {
            EXPECT_TRUE(known) << relative << ": ours " << result << ", peer "
                               << (peer.accepted ? std::string("reads it") : std::string(peer.message));
            continue;
        }
        EXPECT_FALSE(known) << relative << " is listed as a difference but both now agree";
        // Both refused the file, so there are no header values to compare.
        if (!peer.accepted) {
            continue;
        }
        ++compared;
        EXPECT_EQ(static_cast<JDIMENSION>(info.width), peer.width) << relative;
        EXPECT_EQ(static_cast<JDIMENSION>(info.height), peer.height) << relative;
        // Anything with more than one component must be reported as 24 bits, four-component files
        // included.
        EXPECT_EQ(info.bitsPerPixel == 24, peer.components > 1) << relative;
        EXPECT_EQ((info.infoFlags & kInfoProgressive) != 0, peer.progressive) << relative;
    }
    // Without this the test would pass even if no file had reached the field comparisons.
    EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace vorn
