// Progressive saves read back by libjpeg-turbo: every scan script yields
// exactly the coefficients of a sequential save of the same image, and the
// scans' optimised tables beat the standard ones on the same coefficients.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoder/save_fixture.h"
#include "support/load_support.h"

namespace vorn::test {
namespace {

struct PeerError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    int warnings = 0;
};

void PeerErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<PeerError*>(info->err)->jump, 1); }

void PeerMessage(j_common_ptr info, int level) {
    if (level < 0) {
        ++reinterpret_cast<PeerError*>(info->err)->warnings;
    }
}

// Every block of every component in the peer's block order, and what the
// frame says about the stream.
struct Coefficients {
    bool ok = false;
    int warnings = 0;
    bool progressive = false;
    int scans = 0;
    std::vector<std::vector<JCOEF>> components;
};

Coefficients ReadCoefficients(const std::vector<uint8_t>& bytes) {
    Coefficients out;
    jpeg_decompress_struct info{};
    PeerError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = PeerErrorExit;
    error.manager.emit_message = PeerMessage;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return Coefficients{};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    out.progressive = info.progressive_mode != 0;
    out.scans = info.input_scan_number;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        std::vector<JCOEF> blocks;
        for (JDIMENSION row = 0; row < component.height_in_blocks; ++row) {
            JBLOCKARRAY line =
                (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[c], row, 1, FALSE);
            for (JDIMENSION column = 0; column < component.width_in_blocks; ++column) {
                blocks.insert(blocks.end(), line[0][column], line[0][column] + DCTSIZE2);
            }
        }
        out.components.push_back(std::move(blocks));
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    out.warnings = error.warnings;
    out.ok = true;
    return out;
}

// The peer writes the coefficients of `bytes` again with the same scans,
// either with its standard tables or with tables it fits itself.
std::vector<uint8_t> RewriteWithPeer(const std::vector<uint8_t>& bytes, const std::vector<jpeg_scan_info>& scans,
                                     bool optimise) {
    jpeg_decompress_struct input{};
    jpeg_compress_struct output{};
    PeerError inError;
    PeerError outError;
    input.err = jpeg_std_error(&inError.manager);
    inError.manager.error_exit = PeerErrorExit;
    output.err = jpeg_std_error(&outError.manager);
    outError.manager.error_exit = PeerErrorExit;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(inError.jump) != 0 || setjmp(outError.jump) != 0) {
        jpeg_destroy_compress(&output);
        jpeg_destroy_decompress(&input);
        std::free(buffer);
        return {};
    }
    jpeg_create_decompress(&input);
    jpeg_create_compress(&output);
    jpeg_mem_src(&input, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&input, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&input);
    jpeg_copy_critical_parameters(&input, &output);
    output.scan_info = scans.data();
    output.num_scans = static_cast<int>(scans.size());
    output.optimize_coding = optimise ? TRUE : FALSE;
    output.write_JFIF_header = FALSE;
    jpeg_mem_dest(&output, &buffer, &size);
    jpeg_write_coefficients(&output, arrays);
    jpeg_finish_compress(&output);
    jpeg_finish_decompress(&input);
    std::vector<uint8_t> written(buffer, buffer + size);
    jpeg_destroy_compress(&output);
    jpeg_destroy_decompress(&input);
    std::free(buffer);
    return written;
}

// The scans of a stream as written: one entry per SOS segment.
std::vector<jpeg_scan_info> ScansOf(const std::vector<uint8_t>& bytes) {
    std::vector<jpeg_scan_info> scans;
    for (size_t i = 2; i + 4 < bytes.size(); ++i) {
        if (bytes[i] != 0xFF || bytes[i + 1] != 0xDA) {
            continue;
        }
        jpeg_scan_info scan{};
        const size_t at = i + 4;
        scan.comps_in_scan = bytes[at];
        for (int c = 0; c < scan.comps_in_scan; ++c) {
            scan.component_index[c] = bytes[at + 1 + 2 * c] - 1;
        }
        const size_t tail = at + 1 + 2 * static_cast<size_t>(scan.comps_in_scan);
        scan.Ss = bytes[tail];
        scan.Se = bytes[tail + 1];
        scan.Ah = bytes[tail + 2] >> 4;
        scan.Al = bytes[tail + 2] & 15;
        scans.push_back(scan);
    }
    return scans;
}

// Bytes of a stream without its application and comment segments, which
// the two writers do not share.
size_t CodedSize(const std::vector<uint8_t>& bytes) {
    size_t size = bytes.size();
    for (size_t i = 2; i + 3 < bytes.size() && bytes[i] == 0xFF && bytes[i + 1] != 0xDA;) {
        const size_t length = 2 + (static_cast<size_t>(bytes[i + 2]) << 8 | bytes[i + 3]);
        const uint8_t code = bytes[i + 1];
        if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) {
            size -= length;
        }
        i += length;
    }
    return size;
}

std::vector<uint8_t> Save(const TestImage& image, int32_t format, int32_t quality, int32_t passes,
                          const std::string& name) {
    const std::string path = TempPath(name);
    HostImage bitmap(image, 1);
    SaveCall call(path, bitmap.get(), image.channels == 1 ? 8 : 24, format, quality);
    call.request.saveOptions.passes = passes;
    EXPECT_EQ(call.Run(), 1);
    EXPECT_EQ(call.log.rowsAsked.size(), static_cast<size_t>(image.height));
    return ReadFileBytes(path);
}

// Formats 10, 21 and 23 give 4:4:4, 4:2:0 and 4:2:2 colour; grey images
// take the grey scripts.
struct ScriptCase {
    int32_t format;
    int32_t channels;
    int32_t width;
    int32_t height;
};

std::string Describe(const ScriptCase& c) {
    char name[64];
    std::snprintf(name, sizeof name, "format%d_%dch_%dx%d", c.format, c.channels, c.width, c.height);
    return name;
}

class ProgressivePeerTest : public KernelLeakCheck, public ::testing::WithParamInterface<ScriptCase> {};

void ExpectScriptsGiveTheSequentialCoefficients(const TestImage& image, int32_t format, int32_t quality) {
    const Coefficients sequential = ReadCoefficients(Save(image, format, quality, 0, "sequential.jpg"));
    ASSERT_TRUE(sequential.ok);
    ASSERT_FALSE(sequential.progressive);
    for (int32_t passes = 1; passes <= 10; ++passes) {
        SCOPED_TRACE(passes);
        const std::vector<uint8_t> bytes = Save(image, format, quality, passes, "progressive.jpg");
        const Coefficients progressive = ReadCoefficients(bytes);
        ASSERT_TRUE(progressive.ok);
        EXPECT_EQ(progressive.warnings, 0);
        EXPECT_EQ(ScansOf(bytes).size(), static_cast<size_t>(passes));
        // Full-spectrum scripts are labelled as a sequential frame.
        const bool fullSpectrum = image.channels == 3 ? passes < 4 : passes < 2;
        EXPECT_EQ(progressive.progressive, !fullSpectrum);
        ASSERT_EQ(progressive.components.size(), sequential.components.size());
        for (size_t k = 0; k < sequential.components.size(); ++k) {
            EXPECT_TRUE(progressive.components[k] == sequential.components[k]) << "component " << k;
        }
    }
}

TEST_P(ProgressivePeerTest, EveryScriptGivesTheSequentialCoefficients) {
    const ScriptCase& c = GetParam();
    ExpectScriptsGiveTheSequentialCoefficients(MakeTestImage(c.width, c.height, c.channels), c.format, 60);
}

// Noise at the finest quantiser: large coefficients everywhere, so the
// refinement scans hold back many correction bits and write long runs of
// them; the ramps of the test image never get there.
TEST_P(ProgressivePeerTest, NoiseAtTheFinestQuantiserGivesTheSequentialCoefficients) {
    const ScriptCase& c = GetParam();
    TestImage image{c.width * 2, c.height * 2, c.channels, {}};
    uint32_t state = 12345;
    for (size_t i = 0; i < static_cast<size_t>(image.width) * image.height * image.channels; ++i) {
        state = state * 1103515245u + 12345u;
        image.samples.push_back(static_cast<uint8_t>(state >> 23));
    }
    ExpectScriptsGiveTheSequentialCoefficients(image, c.format, 2);
}

// Scans with optimised tables: the peer, given our coefficients and our
// scans, fits tables of its own that are no better than ours (it breaks ties
// and limits code lengths its own way). The peer always fits tables for
// progressive scans, so the standard tables are compared on full-spectrum
// scripts only, where the peer takes them as asked.
TEST_P(ProgressivePeerTest, OptimisedTablesBeatTheStandardOnes) {
    const ScriptCase& c = GetParam();
    const TestImage image = MakeTestImage(c.width * 3, c.height * 3, c.channels);
    for (int32_t passes = 1; passes <= 10; ++passes) {
        SCOPED_TRACE(passes);
        const std::vector<uint8_t> ours = Save(image, c.format, 60, passes, "optimised.jpg");
        const std::vector<jpeg_scan_info> scans = ScansOf(ours);
        const size_t fitted = CodedSize(RewriteWithPeer(ours, scans, true));
        ASSERT_GT(fitted, 0u);
        EXPECT_LE(CodedSize(ours), fitted + fitted / 100);
        const bool fullSpectrum = c.channels == 3 ? passes < 4 : passes < 2;
        if (fullSpectrum) {
            EXPECT_LT(CodedSize(ours), CodedSize(RewriteWithPeer(ours, scans, false)));
        }
    }
}

std::vector<ScriptCase> ScriptCases() {
    return {{10, 3, 37, 29}, {21, 3, 37, 29}, {23, 3, 37, 29}, {10, 1, 37, 29},
            {21, 3, 64, 48}, {10, 1, 8, 8},   {23, 3, 1, 1},   {171, 3, 33, 17}};
}

INSTANTIATE_TEST_SUITE_P(Scripts, ProgressivePeerTest, ::testing::ValuesIn(ScriptCases()),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) { return Describe(info.param); });

// A flat image of 40000 blocks codes its AC scan as two end-of-band runs,
// 32767 and 7233 blocks; the peer reads every AC coefficient as 0.
TEST(ProgressiveEobRunPeerTest, FortyThousandEmptyBlocks) {
    TestImage image{1600, 200 * 8, 1, {}};
    image.samples.assign(static_cast<size_t>(image.width) * image.height, 77);
    const std::vector<uint8_t> bytes = Save(image, 10, 60, 2, "flat.jpg");
    const Coefficients read = ReadCoefficients(bytes);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.warnings, 0);
    ASSERT_EQ(read.components.size(), 1u);
    ASSERT_EQ(read.components[0].size(), 40000u * 64);
    for (size_t b = 0; b < 40000; ++b) {
        for (size_t k = 1; k < 64; ++k) {
            ASSERT_EQ(read.components[0][b * 64 + k], 0) << b;
        }
    }
}

// Every block holds one AC coefficient, 2 or 3 after quantisation: the
// refinement scan of the three-pass grey script has a correction bit for
// each block and no symbol, so the run is forced out when 1936 bits are
// held, long before it reaches 32767 blocks.
TEST(ProgressiveCorrectionBitsPeerTest, HeldBackBitsWrittenWithAForcedRunDecodeExactly) {
    TestImage image{512, 256, 1, {}};
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            const double amplitude = ((x / 8 + y / 8) % 2) == 0 ? 4.0 : 6.0;
            const double wave = std::cos((2 * (x % 8) + 1) * 3.14159265358979 / 16);
            image.samples.push_back(static_cast<uint8_t>(std::lround(128 + amplitude * wave)));
        }
    }
    const Coefficients sequential = ReadCoefficients(Save(image, 10, 50, 0, "wave_sequential.jpg"));
    const Coefficients progressive = ReadCoefficients(Save(image, 10, 50, 3, "wave_progressive.jpg"));
    ASSERT_TRUE(sequential.ok);
    ASSERT_TRUE(progressive.ok);
    EXPECT_EQ(progressive.warnings, 0);
    ASSERT_EQ(sequential.components.size(), 1u);
    const std::vector<JCOEF>& blocks = sequential.components[0];
    ASSERT_EQ(blocks.size(), 2048u * 64);
    for (size_t b = 0; b < 2048; ++b) {
        ASSERT_GE(std::abs(blocks[b * 64 + 1]), 2) << b;
        for (size_t k = 2; k < 64; ++k) {
            ASSERT_EQ(blocks[b * 64 + k], 0) << b << " " << k;
        }
    }
    EXPECT_TRUE(progressive.components[0] == blocks);
}

// fltLoad decodes a progressive save, JPEG or proprietary, to the pixels of
// the sequential save of the same image: the coefficients are the same.
// Quality 150 of the proprietary format stores every second row; an even
// height keeps the two headers' heights alike (a progressive header carries
// the full height, a sequential one twice the stored rows).
TEST(ProgressiveRoundTripTest, FltLoadGivesTheSequentialPixels) {
    struct Case {
        int32_t format;
        int32_t quality;
    };
    for (const Case save : {Case{5, 50}, Case{20, 150}, Case{21, 50}, Case{173, 40}}) {
        for (const int32_t channels : {1, 3}) {
            const int32_t format = save.format;
            SCOPED_TRACE(format * 10 + channels);
            const TestImage image = MakeTestImage(45, 28, channels);
            const std::string path = TempPath("roundtrip.dat");
            const auto decode = [&](int32_t passes) {
                HostImage bitmap(image, 1);
                SaveCall call(path, bitmap.get(), channels == 1 ? 8 : 24, format, save.quality);
                call.request.saveOptions.passes = passes;
                EXPECT_EQ(call.Run(), 1);
                return DecodeWithFilter(path);
            };
            const FilterDecode sequential = decode(0);
            ASSERT_TRUE(sequential.Succeeded()) << sequential.result;
            for (const int32_t passes : {1, 2, 4, 7, 10}) {
                SCOPED_TRACE(passes);
                const FilterDecode progressive = decode(passes);
                ASSERT_TRUE(progressive.Succeeded()) << progressive.result;
                EXPECT_TRUE(progressive.AllRowsDelivered());
                EXPECT_TRUE(progressive.picture.samples == sequential.picture.samples);
            }
        }
    }
}

}  // namespace
}  // namespace vorn::test
