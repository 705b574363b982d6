// The headers we write, with a minimal entropy-coded segment behind them,
// read by libjpeg-turbo.
#include <gtest/gtest.h>

#include <csetjmp>
#include <functional>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "decoder/table_pool.h"
#include "encoder/huffman_encoder.h"
#include "encoder/marker_writer.h"
#include "encoder_fixture.h"
#include "kernels/quant_tables.h"
#include "support/load_support.h"

namespace vorn {
namespace {

using test::EncodeSetup;

// The manager must stay the first member: libjpeg only knows a pointer to it, and PeerErrorExit
// casts that pointer back to the whole struct.
struct PeerError {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// An error_exit handler must not return, and libjpeg's default one ends the process. The jump
// lands in ReadHeaderWithPeer with value 1, so a bad header fails one test and not the whole run.
void PeerErrorExit(j_common_ptr info) { longjmp(reinterpret_cast<PeerError*>(info->err)->jump, 1); }

struct PeerComponent {
    int h;
    int v;
    int quantTable;
};

// What libjpeg-turbo's header pass saw.
struct PeerHeader {
    // Set as the last step of reading, so it stays false when libjpeg reports an error; check it
    // before using the other fields.
    bool ok = false;
    int width = 0;
    int height = 0;
    int components = 0;
    std::vector<PeerComponent> component;
    // Per table number, the 64 quantisers in zig-zag order.
    std::vector<std::vector<int>> quant;
    bool jfif = false;
    int densityUnit = 0;
    int xDensity = 0;
    int yDensity = 0;
    // In MCUs; 0 when the stream declares no interval.
    int restartInterval = 0;
    // Marker code and payload without the two length bytes, in stream order. Tests rely on that
    // order.
    std::vector<std::pair<int, std::vector<uint8_t>>> markers;
};

// Runs only the header pass and copies the results out, because libjpeg frees its tables and
// marker list on destroy.
PeerHeader ReadHeaderWithPeer(const std::vector<uint8_t>& jpeg) {
    PeerHeader header;
    jpeg_decompress_struct info{};
    PeerError error{};
    info.err = jpeg_std_error(&error.manager);
    // Must follow jpeg_std_error, which fills in all handlers and would put the default back.
    error.manager.error_exit = PeerErrorExit;
    // Set before the first call that can fail, creation included. As info starts zeroed,
    // destroying it is valid even if creation did not finish.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return header;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    // Must come before jpeg_read_header, since libjpeg otherwise drops the contents of these
    // segments. The limit 0xFFFF is above the largest payload, 65533 bytes, so nothing is cut.
    jpeg_save_markers(&info, JPEG_COM, 0xFFFF);
    for (int app = 0; app < 16; ++app) {
        jpeg_save_markers(&info, JPEG_APP0 + app, 0xFFFF);
    }
    // TRUE makes a stream that holds only tables an error. The call stops at the start of the
    // scan, before any entropy-coded data.
    jpeg_read_header(&info, TRUE);
    header.width = static_cast<int>(info.image_width);
    header.height = static_cast<int>(info.image_height);
    header.components = info.num_components;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        header.component.push_back({component.h_samp_factor, component.v_samp_factor, component.quant_tbl_no});
    }
    for (JQUANT_TBL* table : info.quant_tbl_ptrs) {
        // Unused slots are null. Stopping at the first keeps the index in header.quant equal to
        // the table number.
        if (table == nullptr) {
            break;
        }
        std::vector<int> values(64);
        for (int k = 0; k < 64; ++k) {
            // libjpeg holds quantisers in natural row order, so they are put back into zig-zag
            // order: entry 2 comes from position 8, the start of the second row.
            values[k] = table->quantval[kZigzagOrder[k]];
        }
        header.quant.push_back(values);
    }
    header.jfif = info.saw_JFIF_marker != 0;
    header.densityUnit = info.density_unit;
    header.xDensity = info.X_density;
    header.yDensity = info.Y_density;
    header.restartInterval = static_cast<int>(info.restart_interval);
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
        header.markers.push_back({marker->marker, {marker->data, marker->data + marker->data_length}});
    }
    header.ok = true;
    jpeg_destroy_decompress(&info);
    return header;
}

// Builds complete streams without a source image: the real header writer and block coder run, only
// the coefficients are made up. The context stays loaded afterwards, so tests can compare the
// peer's view with it.
class MarkerWriterPeerTest : public test::EncoderContextTest {
protected:
    // Headers, then every MCU coded as all-zero blocks (a flat mid-grey
    // image), then EOI through the bit writer.
    std::vector<uint8_t> FlatStream(const EncodeSetup& setup,
                                    const std::function<void(CodecContext*)>& request = {}) {
        Load(setup);
        if (request) {
            // Runs after Load and before the model and tables are worked out, so what it sets is
            // in place for the steps that follow and for the headers.
            request(context);
        }
        EXPECT_EQ(ResolveEncoderModel(context), kResultOk);
        EXPECT_EQ(PrepareEncoderTables(context), kResultOk);
        OpenOutput(256);
        EXPECT_EQ(WriteStreamStart(context, true), kResultOk);
        AttachCodeList(context, workBuffer);
        EXPECT_EQ(StartEntropyCoding(context), kResultOk);
        const FrameFields& frame = Frame(context);
        // Rounds up, as a partly covered MCU is still coded whole. 40x24 with 16x16 MCUs gives 3 x
        // 2 = 6.
        const uint32_t mcus = ((frame.imageWidth + Bands(context).mcuPixelWidth - 1) / Bands(context).mcuPixelWidth) *
                              ((frame.imageHeight + Bands(context).mcuPixelHeight - 1) / Bands(context).mcuPixelHeight);
        const int32_t zero[64] = {};
        // One DC predictor per component, carried from MCU to MCU. They stay 0 because each DC is
        // 0, so restarts need no reset here.
        int32_t predictors[4] = {};
        for (uint32_t m = 0; m < mcus; ++m) {
            for (uint32_t c = 0; c < static_cast<uint32_t>(frame.componentCount); ++c) {
                // slotMap leads from the component to its table slot, so components can share a
                // table.
                const auto* dc = static_cast<const HuffmanCode*>(
                    Pool(context, kTableDc).derived[Pool(context, kTableDc).slotMap[c]][0]);
                const auto* ac = static_cast<const HuffmanCode*>(
                    Pool(context, kTableAc).derived[Pool(context, kTableAc).slotMap[c]][0]);
                // An MCU holds h x v blocks of each component: four luma blocks for 2x2 sampling,
                // one for 1x1.
                for (uint32_t b = 0; b < frame.hSampling[c] * frame.vSampling[c]; ++b) {
                    EXPECT_EQ(EncodeBlock(context, zero, &predictors[c], dc, ac), kResultOk);
                }
            }
            // Once per MCU, after all its blocks, because restart intervals count MCUs and a
            // marker may not split one.
            EXPECT_EQ(AdvanceRestartCount(context), kResultOk);
        }
        EXPECT_EQ(WriteEoi(context), kResultOk);
        return Output();
    }

    alignas(32) uint8_t workBuffer[kEncoderWorkBufferSize] = {};
};

struct PeerCase {
    EncodeSetup setup;
    int components;
    // Expected sampling of component 0. The others are expected to be 1x1, so these two numbers
    // fix the whole subsampling.
    int lumaH;
    int lumaV;
};

class PeerReadsHeaderTest : public MarkerWriterPeerTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(PeerReadsHeaderTest, PeerSeesOurFrameTablesAndAFlatImage) {
    const PeerCase& c = GetParam();
    const std::vector<uint8_t> jpeg = FlatStream(c.setup);
    const PeerHeader header = ReadHeaderWithPeer(jpeg);
    ASSERT_TRUE(header.ok);
    EXPECT_EQ(header.width, static_cast<int>(c.setup.width));
    EXPECT_EQ(header.height, static_cast<int>(c.setup.height));
    // Stops the test on a mismatch, because the lines below index component by this count.
    ASSERT_EQ(header.components, c.components);
    EXPECT_EQ(header.component[0].h, c.lumaH);
    EXPECT_EQ(header.component[0].v, c.lumaV);
    for (int comp = 1; comp < c.components; ++comp) {
        EXPECT_EQ(header.component[comp].h, 1);
        EXPECT_EQ(header.component[comp].v, 1);
        EXPECT_EQ(header.component[comp].quantTable, 1);
    }
    // The peer dequantises with exactly the tables we quantise with.
    ASSERT_EQ(header.quant.size(), c.components == 1 ? 1u : 2u);
    for (size_t t = 0; t < header.quant.size(); ++t) {
        // Read from the context that just wrote the stream. Both sides are indexed in zig-zag
        // order.
        const int32_t* ours = Markers(context).quantTable[t];
        for (int k = 0; k < 64; ++k) {
            EXPECT_EQ(header.quant[t][k], ours[k]) << t << " " << k;
        }
    }
    EXPECT_TRUE(header.jfif);

    const test::PeerDecode decoded = test::DecodeWithLibjpeg(jpeg);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    // libjpeg reports damaged entropy data and misplaced restart markers as warnings and goes on
    // decoding, so ok alone would not show them.
    EXPECT_EQ(decoded.warnings, 0);
    EXPECT_EQ(decoded.picture.samples.size(), size_t{c.setup.width} * c.setup.height * c.components);
    for (uint16_t sample : decoded.picture.samples) {
        // Zero coefficients decode to the level shift, 128. Y, Cb and Cr of 128 convert to red,
        // green and blue of 128, so one value serves grey and colour.
        ASSERT_EQ(sample, 128);
    }
}

// The 40x24 case does not fill its last MCU column and row with 2x2 sampling, so it also covers
// the rounding in FlatStream.
INSTANTIATE_TEST_SUITE_P(Cases, PeerReadsHeaderTest,
                         ::testing::Values(PeerCase{{0, 8, 8, 56, kContainerJpeg}, 1, 1, 1},
                                           PeerCase{{1, 16, 8, 56, kContainerJpeg}, 3, 2, 1},
                                           PeerCase{{2, 24, 8, 13, kContainerJpeg}, 3, 1, 1},
                                           PeerCase{{3, 40, 24, 100, kContainerJpeg}, 3, 2, 2},
                                           // Quantisers beyond one byte are capped in table and stream alike.
                                           PeerCase{{1, 16, 16, 255, kContainerJpeg}, 3, 2, 1}));

TEST_F(MarkerWriterPeerTest, PeerReadsResolutionRestartsCommentsAndSegments) {
    const std::string comment = "a caller's comment";
    const std::vector<uint8_t> iptc = {0x1C, 2, 120, 0, 3, 'a', 'b', 'c'};
    // 32x16 pixels in 16x8 MCUs are four MCUs, so interval 1 puts restarts inside the scan. The
    // context gets bare pointers to comment and iptc, which therefore have to outlive this call.
    const std::vector<uint8_t> jpeg = FlatStream({1, 32, 16, 56, kContainerJpeg}, [&](CodecContext* c) {
        Frame(c).densityUnit = 1;
        Frame(c).xDensity = 300;
        Frame(c).yDensity = 300;
        Restarts(c).declaredRestartInterval = 1;
        Encoder(c).comment = reinterpret_cast<const uint8_t*>(comment.data());
        Encoder(c).commentLength = static_cast<uint32_t>(comment.size());
        Encoder(c).iptcData = iptc.data();
        Encoder(c).iptcLength = static_cast<uint32_t>(iptc.size());
    });
    const PeerHeader header = ReadHeaderWithPeer(jpeg);
    ASSERT_TRUE(header.ok);
    EXPECT_EQ(header.densityUnit, 1);
    EXPECT_EQ(header.xDensity, 300);
    EXPECT_EQ(header.yDensity, 300);
    EXPECT_EQ(header.restartInterval, 1);
    // The order is part of the check: JFIF, the encoder's own comment, the IPTC segment, then the
    // caller's comment.
    ASSERT_EQ(header.markers.size(), 4u);
    EXPECT_EQ(header.markers[0].first, JPEG_APP0);
    EXPECT_EQ(header.markers[1].first, JPEG_COM);
    // The text has 28 characters; the explicit 29 takes in the terminating zero, which is written
    // to the stream too. The caller's comment further down has no such zero.
    EXPECT_EQ(std::string(header.markers[1].second.begin(), header.markers[1].second.end()),
              std::string("VORN Imagesoft Limited V1.01", 29));
    EXPECT_EQ(header.markers[2].first, JPEG_APP0 + 13);
    const std::vector<uint8_t>& photoshop = header.markers[2].second;
    // 34 bytes in all. The exact size also makes the offset of 26 below valid.
    ASSERT_EQ(photoshop.size(), 26 + iptc.size());
    EXPECT_EQ(std::vector<uint8_t>(photoshop.begin() + 26, photoshop.end()), iptc);
    EXPECT_EQ(header.markers[3].first, JPEG_COM);
    EXPECT_EQ(std::string(header.markers[3].second.begin(), header.markers[3].second.end()), comment);

    const test::PeerDecode decoded = test::DecodeWithLibjpeg(jpeg);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.warnings, 0);
}

TEST_F(MarkerWriterPeerTest, PeerReadsAThumbnailSegmentAndTheStreamAfterIt) {
    const std::vector<uint8_t> jpeg = FlatStream({0, 8, 8, 56, kContainerJpeg}, [](CodecContext* c) {
        // Length 0 with null data means no segment for that code; only 0xE0 gets one. The lambda
        // captures nothing, so it converts to a plain function pointer.
        Encoder(c).segmentProvider = [](CodecContext*, int32_t code, uint32_t* length, uint8_t** data) {
            *length = 0;
            *data = nullptr;
            if (code == 0xE0) {
                const uint8_t block[3 + 12] = {2, 2, 24, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
                *data = static_cast<uint8_t*>(KernelAlloc(sizeof block));
                // The data has to outlast this call, so the local array is copied into a kernel
                // allocation.
                std::memcpy(*data, block, sizeof block);
                *length = sizeof block;
            }
            return static_cast<int32_t>(kResultOk);
        };
    });
    const PeerHeader header = ReadHeaderWithPeer(jpeg);
    ASSERT_TRUE(header.ok);
    ASSERT_GE(header.markers.size(), 2u);
    EXPECT_EQ(header.markers[1].first, JPEG_APP0);
    const std::vector<uint8_t>& jfxx = header.markers[1].second;
    // Five identifier bytes with the zero, the extension code, width and height make 8; 2 x 2
    // pixels of three bytes make the other 12.
    ASSERT_EQ(jfxx.size(), 8u + 12);
    EXPECT_EQ(std::string(jfxx.begin(), jfxx.begin() + 5), std::string("JFXX", 5));
    // In JFIF, extension code 0x13 is a thumbnail stored with three bytes per pixel.
    EXPECT_EQ(jfxx[5], 0x13);
    const test::PeerDecode decoded = test::DecodeWithLibjpeg(jpeg);
    // A wrong segment length would make the decoder look for the next marker in the wrong place,
    // so a full decode also checks the length.
    ASSERT_TRUE(decoded.ok) << decoded.error;
}

}  // namespace
}  // namespace vorn
