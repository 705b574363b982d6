// Coefficient blocks encoded here are read back by libjpeg-turbo, which
// must find exactly the same coefficients.
#include <csetjmp>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "huffman_encoder_fixture.h"

namespace vorn {
namespace {

using test::Bytes;
using test::HuffmanSpec;

// Natural (row-major) position of each zig-zag index.
constexpr int kNaturalOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// JPEG stores two-byte fields high byte first. The casts drop everything above the low 16 bits, so
// values must stay below 65536.
void PutBe16(Bytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// The length field counts its own two bytes but not the marker: the 65-byte quantisation payload
// gives 67, written 00 43.
void PutSegment(Bytes& out, uint8_t marker, const Bytes& payload) {
    out.insert(out.end(), {0xFF, marker});
    PutBe16(out, static_cast<uint32_t>(payload.size() + 2));
    out.insert(out.end(), payload.begin(), payload.end());
}

// SOI, DQT of all ones, SOF0 of one 8-bit component, DHT, DRI and SOS.
Bytes GreyHeader(uint32_t width, uint32_t height, const HuffmanSpec& dc, const HuffmanSpec& ac, uint32_t restart) {
    Bytes out = {0xFF, 0xD8};
    // The leading 0 selects 8-bit entries and table 0; growing to 65 bytes then appends the 64
    // ones.
    Bytes quant = {0x00};
    quant.resize(65, 1);
    PutSegment(out, 0xDB, quant);
    // Sample precision, then height before width, then one component with id 1, 1x1 sampling and
    // quantisation table 0.
    Bytes frame = {8};
    PutBe16(frame, height);
    PutBe16(frame, width);
    frame.insert(frame.end(), {1, 1, 0x11, 0});
    PutSegment(out, 0xC0, frame);
    // One DHT segment carries both tables: 0x00 introduces DC table 0 and 0x10 AC table 0, the
    // pair that the scan header selects.
    Bytes tables = {0x00};
    tables.insert(tables.end(), dc.begin(), dc.end());
    tables.push_back(0x10);
    tables.insert(tables.end(), ac.begin(), ac.end());
    PutSegment(out, 0xC4, tables);
    if (restart != 0) {
        Bytes interval;
        PutBe16(interval, restart);
        PutSegment(out, 0xDD, interval);
    }
    PutSegment(out, 0xDA, {1, 1, 0x00, 0, 63, 0});
    return out;
}

// manager must stay the first member, because the callbacks cast libjpeg's pointer to it back to
// PeerError.
struct PeerError {
    jpeg_error_mgr manager;
    jmp_buf jump;
    int warnings = 0;
};

// libjpeg requires that error_exit does not return, so this jumps back into ReadCoefficients,
// whose frame is still active, and makes setjmp yield 1.
void PeerErrorExit(j_common_ptr info) { longjmp(reinterpret_cast<PeerError*>(info->err)->jump, 1); }

// libjpeg passes a negative level for corrupt-data warnings; trace messages, at level 0 and up,
// are dropped.
void PeerMessage(j_common_ptr info, int level) {
    if (level < 0) {
        ++reinterpret_cast<PeerError*>(info->err)->warnings;
    }
}

// ok turns true only after the whole stream has been decoded. An error leaves warnings at 0, so ok
// has to be checked first.
struct PeerResult {
    bool ok = false;
    int warnings = 0;
    unsigned restartInterval = 0;
    // Blocks in raster order, coefficients in natural order.
    std::vector<std::vector<JCOEF>> blocks;
};

// Asks for one block row at a time, read-only (FALSE), and copies every block, since the array's
// memory belongs to the decoder.
void ReadBlocks(jpeg_decompress_struct& info, jvirt_barray_ptr array, PeerResult& result) {
    const jpeg_component_info& component = info.comp_info[0];
    for (JDIMENSION row = 0; row < component.height_in_blocks; ++row) {
        JBLOCKARRAY rows =
            info.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&info), array, row, 1, FALSE);
        for (JDIMENSION column = 0; column < component.width_in_blocks; ++column) {
            result.blocks.emplace_back(rows[0][column], rows[0][column] + DCTSIZE2);
        }
    }
}

void ReadCoefficients(const Bytes& stream, PeerResult& result) {
    jpeg_decompress_struct info;
    PeerError error;
    // The error manager has to be in place before creation, which may already report through it.
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = PeerErrorExit;
    error.manager.emit_message = PeerMessage;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&info, TRUE);
    // This does entropy decoding only: the coefficients come back without dequantisation or
    // inverse transform, so they can be compared exactly.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    // jpeg_finish_decompress releases the arrays, so the copy has to come first.
    ReadBlocks(info, arrays[0], result);
    result.restartInterval = info.restart_interval;
    jpeg_finish_decompress(&info);
    result.warnings = error.warnings;
    result.ok = true;
    jpeg_destroy_decompress(&info);
}

struct PeerCase {
    std::string name;
    int dcTable;
    int acTable;
    uint32_t restart;
    uint32_t windowSize;
    bool sixteenBit;
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

class HuffmanEncoderPeerTest : public test::HuffmanEncoderFixture, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(HuffmanEncoderPeerTest, PeerReadsBackTheSameCoefficients) {
    const PeerCase& c = GetParam();
    constexpr uint32_t kWidth = 64;
    constexpr uint32_t kHeight = 48;
    const uint32_t blockCount = kWidth / 8 * (kHeight / 8);
    const auto blocks = test::RandomBlocks(blockCount, 10, static_cast<uint32_t>(c.windowSize * 31 + c.restart));
    dcSpec = test::StandardTable(c.dcTable);
    acSpec = test::StandardTable(c.acTable);

    sink.windowSize = c.windowSize;
    sink.Attach(context);
    ResetOutputWindow(context);
    const Bytes header = GreyHeader(kWidth, kHeight, dcSpec, acSpec, c.restart);
    ASSERT_EQ(WriteOutput(context, header.data(), static_cast<uint32_t>(header.size())), kResultOk);
    // GreyHeader writes the DRI segment itself, so the encoder is told the interval here, before
    // counting starts. The two must agree, or the peer looks for markers in the wrong places.
    Restarts(context).declaredRestartInterval = c.restart;
    StartRestartCounting(context);
    AttachCodeList(context, workBuffer.data());
    ASSERT_EQ(StartEntropyCoding(context), kResultOk);
    dcTable = Coder(kTableDc, dcSpec);
    acTable = Coder(kTableAc, acSpec);
    for (const auto& block : blocks) {
        if (c.sixteenBit) {
            ASSERT_EQ(Encode(std::vector<int16_t>(block.begin(), block.end())), kResultOk);
        } else {
            ASSERT_EQ(Encode(block), kResultOk);
        }
        // With a single component each block is one MCU, so the count advances per block: 8 * 6 =
        // 48 times.
        ASSERT_EQ(AdvanceRestartCount(context), kResultOk);
    }
    ASSERT_EQ(EmitMarker(context, 0xD9), kResultOk);
    const Bytes stream = Finish();

    PeerResult peer;
    ReadCoefficients(stream, peer);
    ASSERT_TRUE(peer.ok);
    EXPECT_EQ(peer.warnings, 0);
    EXPECT_EQ(peer.restartInterval, c.restart);
    ASSERT_EQ(peer.blocks.size(), blocks.size());
    for (size_t b = 0; b < blocks.size(); ++b) {
        for (int k = 0; k < 64; ++k) {
            // Encoder input is in zig-zag order and the peer's blocks are in natural order:
            // zig-zag index 2 is compared with position 8.
            ASSERT_EQ(peer.blocks[b][kNaturalOrder[k]], blocks[b][k]) << "block " << b << " zig-zag index " << k;
        }
    }
}

// The 48 MCUs make 12 whole intervals of 4, but 9 intervals of 5 with 3 MCUs left over. Windows of
// 8, 9 and 13 bytes make the stream cross many window ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, HuffmanEncoderPeerTest,
    ::testing::Values(
        PeerCase{"LuminanceTables", test::kStandardDcLuma, test::kStandardAcLuma, 0, 4096, false},
        PeerCase{"ChrominanceTablesSixteenBit", test::kStandardDcChroma, test::kStandardAcChroma, 0, 4096, true},
        PeerCase{"SmallestWindow", test::kStandardDcLuma, test::kStandardAcLuma, 0, 8, false},
        PeerCase{"RestartDividingTheMcuCount", test::kStandardDcLuma, test::kStandardAcLuma, 4, 4096, false},
        PeerCase{"RestartNotDividingTheMcuCount", test::kStandardDcLuma, test::kStandardAcLuma, 5, 9, true},
        PeerCase{"RestartAfterEveryMcu", test::kStandardDcChroma, test::kStandardAcChroma, 1, 13, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn
