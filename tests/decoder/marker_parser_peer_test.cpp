// The marker parser against libjpeg-turbo's header reader, over the corpus.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

#include "decoder/marker_parser.h"
#include "frame/context.h"
#include "support/test_support.h"

namespace vorn {
namespace {

struct PeerError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool skippedBytes;
};

void JumpOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<PeerError*>(info->err)->jump, 1); }
void Silent(j_common_ptr) {}
void NoteWarning(j_common_ptr info, int level) {
    if (level < 0 && info->err->msg_code == JWRN_EXTRANEOUS_DATA) {
        reinterpret_cast<PeerError*>(info->err)->skippedBytes = true;
    }
}

struct PeerHeader {
    bool accepted = false;
    int width = 0;
    int height = 0;
    int components = 0;
    bool progressive = false;
    bool arithmetic = false;
    // libjpeg stepped over bytes that are no marker between two segments.
    bool skippedBytes = false;
};

// What libjpeg's jpeg_read_header makes of a file; a file it refuses (or
// that holds only tables) is not accepted.
PeerHeader ReadPeerHeader(const std::vector<uint8_t>& bytes) {
    PeerHeader header;
    jpeg_decompress_struct info{};
    PeerError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JumpOnError;
    error.manager.output_message = Silent;
    error.manager.emit_message = NoteWarning;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return PeerHeader{};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
        header.accepted = true;
        header.width = static_cast<int>(info.image_width);
        header.height = static_cast<int>(info.image_height);
        header.components = info.num_components;
        header.progressive = info.progressive_mode != 0;
        header.arithmetic = info.arith_code != 0;
        header.skippedBytes = error.skippedBytes;
    }
    jpeg_destroy_decompress(&info);
    return header;
}

struct OurHeader {
    bool isJpeg = false;
    int32_t result = 0;
    int width = 0;
    int height = 0;
    int components = 0;
    bool progressive = false;
    bool multiScan = false;
};

OurHeader ReadOurHeader(const std::string& path) {
    OurHeader header;
    const KernelFile file = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
    if (file == kKernelBadHandle) {
        return header;
    }
    CodecContext* context = CreateCodecContext();
    if (context != nullptr && AttachInputFile(file, context, nullptr) == kResultOk) {
        header.isJpeg = Frame(context).containerKind == kContainerJpeg;
        if (header.isJpeg) {
            header.result = ReadHeaders(context);
            header.width = Frame(context).imageWidth;
            header.height = Frame(context).imageHeight;
            header.components = Frame(context).componentCount;
            header.progressive = (Frame(context).flags & kFlagProgressive) != 0;
            header.multiScan = (Frame(context).flags & kFlagMultiScan) != 0;
        }
    }
    if (context != nullptr) {
        ShutdownCodec(context);
        ReleaseInputBuffers(context);
        DestroyCodecContext(context);
    }
    KernelFileClose(file);
    return header;
}

// Sequential streams whose first scan covers fewer components than the frame
// are read like progressive ones (their scans are gathered before output), so
// they carry the progressive flag beside the multi-scan one.
bool SameKind(const PeerHeader& peer, const OurHeader& ours) {
    return ours.multiScan ? !peer.progressive && ours.progressive : peer.progressive == ours.progressive;
}

// Where the two readers may part: arithmetic-coded frames are not read here,
// and bytes that are no marker after a segment whose length is trusted (the
// start of image, JFIF, NITF and Photoshop segments) end the pass with a bad
// stream, where libjpeg steps over them with a warning.
TEST(MarkerParserPeerTest, HeadersMatchLibjpegOnEveryAcceptedCorpusFile) {
    if (!test::CorpusAvailable()) {
        GTEST_SKIP() << "no corpus";
    }
    int compared = 0;
    int refusedAfterJunk = 0;
    for (const std::string& name : test::CorpusFiles()) {
        const std::string path = test::CorpusDir() + "/" + name;
        const PeerHeader peer = ReadPeerHeader(test::ReadFileBytes(path));
        if (!peer.accepted) {
            continue;
        }
        const OurHeader ours = ReadOurHeader(path);
        if (!ours.isJpeg) {
            continue;
        }
        ++compared;
        if (peer.arithmetic) {
            EXPECT_EQ(ours.result, kResultBadStream) << name;
            continue;
        }
        if (peer.skippedBytes && ours.result == kResultBadStream) {
            ++refusedAfterJunk;
            continue;
        }
        EXPECT_EQ(ours.result, kResultOk) << name;
        if (ours.result != kResultOk) {
            continue;
        }
        EXPECT_EQ(ours.width, peer.width) << name;
        EXPECT_EQ(ours.height, peer.height) << name;
        EXPECT_EQ(ours.components, peer.components) << name;
        EXPECT_TRUE(SameKind(peer, ours)) << name << " progressive " << peer.progressive;
    }
    EXPECT_GT(compared, 100);
    // Damaged files are a small part of the corpus.
    EXPECT_LT(refusedAfterJunk * 10, compared);
}

// The built-in tables must be the standard ones that libjpeg also uses by default.
TEST(MarkerParserPeerTest, StandardHuffmanTablesMatchLibjpegDefaults) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    info.in_color_space = JCS_YCbCr;
    info.input_components = 3;
    jpeg_set_defaults(&info);
    const JHUFF_TBL* tables[4] = {info.dc_huff_tbl_ptrs[0], info.dc_huff_tbl_ptrs[1], info.ac_huff_tbl_ptrs[0],
                                  info.ac_huff_tbl_ptrs[1]};
    const uint8_t kinds[4] = {0x00, 0x01, 0x10, 0x11};
    uint32_t at = 2;
    for (int t = 0; t < 4; ++t) {
        ASSERT_NE(tables[t], nullptr);
        EXPECT_EQ(kAnnexKHuffmanSegment[at], kinds[t]);
        uint32_t symbols = 0;
        for (int length = 1; length <= 16; ++length) {
            EXPECT_EQ(kAnnexKHuffmanSegment[at + length], tables[t]->bits[length]) << t << " / " << length;
            symbols += tables[t]->bits[length];
        }
        for (uint32_t i = 0; i < symbols; ++i) {
            EXPECT_EQ(kAnnexKHuffmanSegment[at + 17 + i], tables[t]->huffval[i]) << t << " / " << i;
        }
        at += 17 + symbols;
    }
    EXPECT_EQ(at, kAnnexKHuffmanSegmentSize);
    jpeg_destroy_compress(&info);
}

}  // namespace
}  // namespace vorn
