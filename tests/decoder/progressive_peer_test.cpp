// Progressive streams through fltLoad against libjpeg-turbo: a sweep of
// streams from its progressive compressor, every progressive file of the
// corpus it decodes cleanly, truncated streams, and the passes that the host
// sees for each progressive display setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

// After <cstdio>: the peer's header uses FILE and size_t without including them.
#include <jpeglib.h>

#include "decoder/progressive_decoder.h"
#include "support/load_agreement.h"
#include "support/load_support.h"
#include "support/test_support.h"
#include "vornflt/result_codes.h"
#include "vornflt/vornflt.h"

namespace vorn::test {
namespace {

const Picture& Photograph() {
    static const Picture photograph = DecodeWithLibjpeg(ReadFileBytes(TestDataPath("testorig.jpg"))).picture;
    return photograph;
}

struct ProgressiveSettings {
    bool grey = false;
    int32_t lumaH = 2;
    int32_t lumaV = 2;
    // The first chroma component's factors; the second has 1 x 1.
    int32_t chromaH = 1;
    int32_t chromaV = 1;
    int32_t quality = 85;
    int32_t restartInterval = 0;
    // A restart interval of this many MCU rows instead (when not 0).
    int32_t restartRows = 0;
    // One sequential scan per component instead of the progression.
    bool scanPerComponent = false;
    // A scan script of its own instead of the standard progression.
    const jpeg_scan_info* script = nullptr;
    int32_t scriptScans = 0;
};

// Three sequential scans of one component each (a multi-scan baseline stream).
const jpeg_scan_info kScanPerComponent[] = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};

struct EncodeErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void LeaveEncode(j_common_ptr info) { std::longjmp(reinterpret_cast<EncodeErrors*>(info->err)->jump, 1); }

bool GuardedProgressiveEncode(jpeg_compress_struct& info, const Picture& picture, const ProgressiveSettings& settings,
                              unsigned char** data, unsigned long* size) {
    if (setjmp(reinterpret_cast<EncodeErrors*>(info.err)->jump) != 0) {
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, data, size);
    info.image_width = static_cast<JDIMENSION>(picture.width);
    info.image_height = static_cast<JDIMENSION>(picture.height);
    info.input_components = picture.channels;
    info.in_color_space = picture.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, settings.quality, TRUE);
    if (picture.channels == 3) {
        info.comp_info[0].h_samp_factor = settings.lumaH;
        info.comp_info[0].v_samp_factor = settings.lumaV;
        info.comp_info[1].h_samp_factor = settings.chromaH;
        info.comp_info[1].v_samp_factor = settings.chromaV;
    }
    info.restart_interval = static_cast<unsigned int>(settings.restartInterval);
    info.restart_in_rows = settings.restartRows;
    if (settings.script != nullptr) {
        info.scan_info = settings.script;
        info.num_scans = settings.scriptScans;
    } else if (settings.scanPerComponent) {
        info.scan_info = kScanPerComponent;
        info.num_scans = static_cast<int>(std::size(kScanPerComponent));
    } else {
        jpeg_simple_progression(&info);
    }
    jpeg_start_compress(&info, TRUE);
    const JDIMENSION rowSamples = info.image_width * static_cast<JDIMENSION>(picture.channels);
    std::vector<JSAMPLE> row(rowSamples);
    JSAMPROW rows[1] = {row.data()};
    while (info.next_scanline < info.image_height) {
        const uint16_t* source = picture.samples.data() + static_cast<size_t>(info.next_scanline) * rowSamples;
        for (JDIMENSION i = 0; i < rowSamples; ++i) {
            row[i] = static_cast<JSAMPLE>(source[i]);
        }
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    return true;
}

// libjpeg-turbo's standard progression: DC first with Al 1, spectral bands
// of luma and chroma, then the refinements down to Al 0.
std::vector<uint8_t> EncodeProgressive(const Picture& picture, const ProgressiveSettings& settings) {
    jpeg_compress_struct info{};
    EncodeErrors errors{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = LeaveEncode;
    unsigned char* data = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> out;
    if (GuardedProgressiveEncode(info, picture, settings, &data, &size)) {
        out.assign(data, data + size);
    }
    jpeg_destroy_compress(&info);
    std::free(data);
    return out;
}


void IgnoreMessage(j_common_ptr, int) {}

bool GuardedTranscode(jpeg_decompress_struct& input, jpeg_compress_struct& output, const std::vector<uint8_t>& jpeg,
                      unsigned char** data, unsigned long* size) {
    if (setjmp(reinterpret_cast<EncodeErrors*>(input.err)->jump) != 0) {
        return false;
    }
    jpeg_create_decompress(&input);
    jpeg_create_compress(&output);
    jpeg_mem_src(&input, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&input, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&input);
    jpeg_mem_dest(&output, data, size);
    jpeg_copy_critical_parameters(&input, &output);
    output.optimize_coding = TRUE;
    jpeg_write_coefficients(&output, coefficients);
    jpeg_finish_compress(&output);
    jpeg_finish_decompress(&input);
    return true;
}

// A sequential stream with the coefficients that libjpeg-turbo gathered from
// a (possibly cut) progressive stream. Its decode is what the scans received
// show: the peer's own decode of the progressive stream smooths the blocks
// whose low coefficients are still incomplete, which we do not.
std::vector<uint8_t> SequentialOfReceived(const std::vector<uint8_t>& jpeg) {
    jpeg_decompress_struct input{};
    jpeg_compress_struct output{};
    EncodeErrors errors{};
    input.err = jpeg_std_error(&errors.manager);
    output.err = input.err;
    errors.manager.error_exit = LeaveEncode;
    errors.manager.emit_message = IgnoreMessage;
    unsigned char* data = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> out;
    if (GuardedTranscode(input, output, jpeg, &data, &size)) {
        out.assign(data, data + size);
    }
    jpeg_destroy_compress(&output);
    jpeg_destroy_decompress(&input);
    std::free(data);
    return out;
}

Picture Source(int32_t width, int32_t height, bool grey) {
    Picture source = Resample(Photograph(), width, height);
    return grey ? ToGrey(source) : source;
}

// The photograph with strong noise: large coefficients far into the band,
// and entropy-coded data with many stuffed FF bytes.
Picture NoisySource(int32_t width, int32_t height, bool grey, uint32_t seed) {
    Picture source = Source(width, height, grey);
    for (uint16_t& sample : source.samples) {
        seed = seed * 1103515245u + 12345u;
        const int32_t noisy = static_cast<int32_t>(sample) + static_cast<int32_t>((seed >> 16) % 97) - 48;
        sample = static_cast<uint16_t>(std::clamp(noisy, 0, 255));
    }
    return source;
}

// Offsets of the scan headers (FF DA) and of the end of image in a stream
// whose entropy-coded data stuffs every FF.
std::vector<size_t> ScanStarts(const std::vector<uint8_t>& jpeg) {
    std::vector<size_t> starts;
    for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xDA || jpeg[i + 1] == 0xD9)) {
            starts.push_back(i);
        }
    }
    return starts;
}

std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = TempPath(name);
    WriteFileBytes(path, bytes);
    return path;
}

class ProgressivePeerTest : public KernelLeakCheck {};

bool IsProgressiveJpeg(const std::vector<uint8_t>& bytes) {
    return bytes.size() > 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && ReadHeaderWithLibjpeg(bytes).progressive;
}

// Every progressive file of the corpus that the peer decodes without
// repairing anything agrees with it; the others end with a result and leave
// nothing behind.
TEST_F(ProgressivePeerTest, CorpusFilesAgreeWithLibjpeg) {
    if (!CorpusAvailable()) {
        GTEST_SKIP() << "no corpus";
    }
    AgreementLog log;
    int32_t compared = 0;
    for (const std::string& name : CorpusFiles()) {
        const std::string path = CorpusDir() + "/" + name;
        const std::vector<uint8_t> bytes = ReadFileBytes(path);
        if (!IsProgressiveJpeg(bytes)) {
            continue;
        }
        const PeerDecode peer = DecodeWithLibjpeg(bytes);
        const bool clean = peer.ok && peer.warnings == 0 && peer.precision == 8 && !peer.arithmetic &&
                           !PeerColourSpaceIsInk(peer.colourSpace);
        if (!clean) {
            const FilterDecode decode = DecodeWithFilter(path);
            EXPECT_NE(decode.result, 0) << name;
            continue;
        }
        ExpectAgreesWithPeer(path, name, peer.picture, kMinimumPsnr, log);
        ++compared;
    }
    log.Print("progressive corpus");
    EXPECT_GT(compared, 0);
}

struct SweepCase {
    const char* name;
    bool grey;
    int32_t lumaH;
    int32_t lumaV;
    int32_t chromaH;
    int32_t chromaV;
};

// The last two have a chroma component whose factors lie between 1 and the
// largest, whose block count a corner test on 8 image pixels would miss.
constexpr SweepCase kSweepCases[] = {{"grey", true, 1, 1, 1, 1},         {"4:4:4", false, 1, 1, 1, 1},
                                     {"4:2:2", false, 2, 1, 1, 1},       {"4:2:0", false, 2, 2, 1, 1},
                                     {"4:4:0", false, 1, 2, 1, 1},       {"4:1:1", false, 4, 1, 1, 1},
                                     {"Y 4x1 Cb 2x1", false, 4, 1, 2, 1}, {"Y 1x4 Cb 1x2", false, 1, 4, 1, 2}};
constexpr std::array<int32_t, 2> kSweepSizes[] = {{1, 1}, {15, 17}, {33, 31}, {227, 149}, {640, 480}};
constexpr int32_t kSweepRestarts[] = {0, 1, 3, 0, 7};
constexpr int32_t kSweepQualities[] = {50, 75, 90, 97, 100};

TEST_F(ProgressivePeerTest, SweepOfTheStandardProgressionAgreesWithLibjpeg) {
    AgreementLog log;
    size_t step = 0;
    for (const SweepCase& layout : kSweepCases) {
        for (const auto& [width, height] : kSweepSizes) {
            ProgressiveSettings settings;
            settings.grey = layout.grey;
            settings.lumaH = layout.lumaH;
            settings.lumaV = layout.lumaV;
            settings.chromaH = layout.chromaH;
            settings.chromaV = layout.chromaV;
            settings.restartInterval = kSweepRestarts[step % std::size(kSweepRestarts)];
            settings.quality = kSweepQualities[step % std::size(kSweepQualities)];
            ++step;
            const std::vector<uint8_t> jpeg = EncodeProgressive(Source(width, height, layout.grey), settings);
            ASSERT_FALSE(jpeg.empty());
            const PeerDecode peer = DecodeWithLibjpeg(jpeg);
            ASSERT_TRUE(peer.ok) << peer.error;
            std::ostringstream what;
            what << layout.name << " " << width << "x" << height << " q" << settings.quality << " restart "
                 << settings.restartInterval;
            ExpectAgreesWithPeer(WriteTemp("progressive.jpg", jpeg), what.str(), peer.picture, kMinimumPsnr, log);
        }
    }
    log.Print("progressive sweep");
}


// Rows arrive from the top down to where the data reached, the batch that
// ends there carries the last-row flag, and no row below it comes. Returns
// how many rows came.
int32_t ExpectRowsEndTogether(const FilterDecode& decode, const std::string& what) {
    const auto end = std::find(decode.rowDelivered.begin(), decode.rowDelivered.end(), 0);
    const auto shown = static_cast<int32_t>(end - decode.rowDelivered.begin());
    EXPECT_TRUE(std::all_of(end, decode.rowDelivered.end(), [](uint8_t delivered) { return delivered == 0; }))
        << what;
    EXPECT_FALSE(decode.batches.empty()) << what;
    if (!decode.batches.empty()) {
        const RowBatch& last = decode.batches.back();
        EXPECT_EQ(last.firstRow + last.rowCount, shown) << what;
        EXPECT_NE(last.flags & 0x08u, 0u) << what;
    }
    return shown;
}

// Each scan of a truncated stream adds to what the host sees: the stream cut
// at the end of every scan decodes to what the peer shows of it, and a cut in
// the middle of a scan's data shows the scans received down to where the
// data reached (the whole image once the first scan is whole).
TEST_F(ProgressivePeerTest, TruncatedStreamShowsTheScansReceived) {
    ProgressiveSettings settings;
    const std::vector<uint8_t> jpeg = EncodeProgressive(Source(96, 64, false), settings);
    const std::vector<size_t> starts = ScanStarts(jpeg);
    ASSERT_GE(starts.size(), 4u);
    AgreementLog log;
    for (size_t scan = 1; scan < starts.size(); ++scan) {
        const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(starts[scan]));
        const PeerDecode peer = DecodeWithLibjpeg(SequentialOfReceived(cut));
        ASSERT_TRUE(peer.ok) << peer.error;
        std::ostringstream what;
        what << "cut before scan " << scan;
        ExpectAgreesWithPeer(WriteTemp("cut.jpg", cut), what.str(), peer.picture, kMinimumPsnr, log);

        const size_t middle = (starts[scan - 1] + starts[scan]) / 2;
        const std::vector<uint8_t> torn(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(middle));
        const std::string tornIn = "torn in scan " + std::to_string(scan - 1);
        const FilterDecode decode = DecodeWithFilter(WriteTemp("torn.jpg", torn));
        EXPECT_TRUE(decode.Succeeded()) << tornIn << ": " << decode.result;
        const int32_t shown = ExpectRowsEndTogether(decode, tornIn);
        ASSERT_GT(shown, 0) << tornIn;
        if (scan > 1) {
            EXPECT_EQ(shown, decode.height) << tornIn;
        }
        const PeerDecode received = DecodeWithLibjpeg(SequentialOfReceived(torn));
        ASSERT_TRUE(received.ok);
        // The blocks up to the cut hold the same coefficients; only the block
        // that the cut runs through may differ.
        EXPECT_GE(Psnr(Crop(decode.picture, 0, 0, decode.width, shown), Crop(received.picture, 0, 0, decode.width, shown)),
                  30.0)
            << tornIn;
    }
}

// A stream cut short in its first scan ends its rows where the data ended,
// progressive or sequential alike, instead of making the rows below from
// nothing.
TEST_F(ProgressivePeerTest, StreamsCutInTheirFirstScanEndTheRowsWhereTheDataEnds) {
    for (const bool progressive : {false, true}) {
        EncodeSettings settings;
        settings.progressive = progressive;
        const std::vector<uint8_t> jpeg = EncodeWithLibjpeg(Source(96, 96, false), settings);
        const std::vector<size_t> starts = ScanStarts(jpeg);
        ASSERT_GE(starts.size(), 2u);
        const size_t cut = (starts[0] + starts[1]) / 2;
        const std::vector<uint8_t> torn(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::string what = progressive ? "progressive" : "sequential";
        const FilterDecode decode = DecodeWithFilter(WriteTemp("first-scan.jpg", torn));
        EXPECT_TRUE(decode.Succeeded()) << what << ": " << decode.result;
        const int32_t shown = ExpectRowsEndTogether(decode, what);
        EXPECT_GT(shown, 0) << what;
        EXPECT_LT(shown, decode.height) << what;
    }
}

// A frame header that claims far more rows than the scans hold: every scan
// ends at its marker where its data ends, and the output ends there too.
TEST_F(ProgressivePeerTest, ScansEndingAboveTheClaimedHeightEndTheRowsThere) {
    EncodeSettings settings;
    settings.progressive = true;
    settings.grey = true;
    const Picture source = Source(64, 64, true);
    const std::vector<uint8_t> jpeg = EncodeWithLibjpeg(source, settings);
    std::vector<uint8_t> tall = jpeg;
    size_t frame = 2;
    while (frame + 9 < tall.size() && !(tall[frame] == 0xFF && tall[frame + 1] == 0xC2)) {
        ++frame;
    }
    ASSERT_LT(frame + 9, tall.size());
    tall[frame + 5] = 60000 >> 8;
    tall[frame + 6] = 60000 & 0xFF;
    const FilterDecode whole = DecodeWithFilter(WriteTemp("short.jpg", jpeg));
    const FilterDecode decode = DecodeWithFilter(WriteTemp("tall.jpg", tall));
    ASSERT_EQ(decode.height, 60000);
    EXPECT_TRUE(decode.Succeeded()) << decode.result;
    const int32_t shown = ExpectRowsEndTogether(decode, "tall");
    EXPECT_GE(shown, 64);
    EXPECT_LE(shown, 72);
    EXPECT_EQ(Crop(decode.picture, 0, 0, 64, 64).samples, whole.picture.samples);
}

// Data that ends inside a segment between two scans (a table, a scan
// header) fails to read, as it does where such a segment interrupts a
// sequential scan; ending just before the segment ends the image cleanly.
TEST_F(ProgressivePeerTest, StreamCutInsideASegmentBetweenScansFailsToRead) {
    const std::vector<uint8_t> jpeg = EncodeProgressive(Source(48, 32, false), ProgressiveSettings{});
    const std::vector<size_t> starts = ScanStarts(jpeg);
    ASSERT_GE(starts.size(), 3u);
    size_t table = starts[0] + 2;
    while (table + 1 < starts[1] && !(jpeg[table] == 0xFF && jpeg[table + 1] == 0xC4)) {
        ++table;
    }
    ASSERT_LT(table + 1, starts[1]) << "no table between the first two scans";
    const auto cutAt = [&](size_t size) {
        const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(size));
        return DecodeWithFilter(WriteTemp("segment-cut.jpg", cut)).result;
    };
    for (const size_t inside : {table + 3, table + 10, starts[1] + 4}) {
        EXPECT_EQ(cutAt(inside), kResultReadFailed) << "cut at " << inside;
    }
    EXPECT_TRUE(cutAt(table) == kResultSuccess || cutAt(table) == kResultLastRowsDelivered);
}

// The passes a host sees: how many times row 0 is delivered and which of
// those batches carry the first-pass and image-complete flags.
struct PassCase {
    int32_t passes;
    // Deliveries of the whole image, in order; 'f' first pass, 'c' complete, '-' neither.
    const char* expected;
};

std::string DeliveredPasses(const FilterDecode& decode) {
    std::string passes;
    for (const RowBatch& batch : decode.batches) {
        if (batch.firstRow != 0) {
            continue;
        }
        const bool first = (batch.flags & 0x01) != 0;
        const bool complete = (batch.flags & 0x02) != 0;
        passes += first ? (complete ? 'F' : 'f') : (complete ? 'c' : '-');
    }
    return passes;
}

// libjpeg-turbo's colour progression has ten scans: DC of all components
// (Al 1), luma AC 1-5 (Al 2), the chroma AC 1-63 (Al 1), luma AC 6-63
// (Al 2), luma AC refinement (Al 1), DC refinement, chroma refinements and
// the last luma refinement.
constexpr PassCase kPassCases[] = {
    {1, "F"},           // only at the end, complete
    {0, "F"},           // as 1
    {3, "f-c"},         // after the first two scans, then at the end
    {-1, "f-c"},        // after the first DC scan and the first luma AC scan
    {-2, "f--------c"}, // after every scan
};

class ProgressivePassTest : public KernelLeakCheck, public ::testing::WithParamInterface<PassCase> {};

TEST_P(ProgressivePassTest, RowsAreDeliveredAfterTheScansTheSettingAsksFor) {
    const PassCase& pass = GetParam();
    const std::vector<uint8_t> jpeg = EncodeProgressive(Source(64, 48, false), ProgressiveSettings{});
    const PeerDecode peer = DecodeWithLibjpeg(jpeg);
    ASSERT_TRUE(peer.ok);
    LoadOptionsForTest options;
    options.passes = pass.passes;
    const FilterDecode decode = DecodeWithFilter(WriteTemp("passes.jpg", jpeg), options);
    EXPECT_EQ(decode.result, kResultLastRowsDelivered);
    EXPECT_EQ(DeliveredPasses(decode), pass.expected);
    ASSERT_TRUE(decode.AllRowsDelivered());
    EXPECT_GE(Psnr(decode.picture, peer.picture), kMinimumPsnr);
    // Every pass ends with the batch that holds the last row.
    const RowBatch& last = decode.batches.back();
    EXPECT_EQ(last.firstRow + last.rowCount, 48);
    EXPECT_EQ(last.flags & 0x0A, 0x0Au);
}

INSTANTIATE_TEST_SUITE_P(Settings, ProgressivePassTest, ::testing::ValuesIn(kPassCases),
                         [](const ::testing::TestParamInfo<PassCase>& info) {
                             const int32_t passes = info.param.passes;
                             return passes < 0 ? "Minus" + std::to_string(-passes) : std::to_string(passes);
                         });

// A region of a progressive image: only its rows are delivered, and they
// hold what the whole decode holds there.
TEST_F(ProgressivePeerTest, RegionShowsOnlyItsRows) {
    const std::vector<uint8_t> jpeg = EncodeProgressive(Source(160, 120, false), ProgressiveSettings{});
    const std::string path = WriteTemp("region.jpg", jpeg);
    const FilterDecode full = DecodeWithFilter(path);
    ASSERT_TRUE(full.Succeeded()) << full.result;
    constexpr int32_t kX = 32;
    constexpr int32_t kY = 40;
    constexpr int32_t kWidth = 64;
    constexpr int32_t kHeight = 48;
    LoadOptionsForTest options;
    options.useRegion = true;
    options.regionX = kX;
    options.regionY = kY;
    options.regionWidth = kWidth;
    options.regionHeight = kHeight;
    for (const int32_t passes : {1, -2}) {
        options.passes = passes;
        const FilterDecode part = DecodeWithFilter(path, options);
        ASSERT_TRUE(part.Succeeded()) << part.result;
        for (int32_t row = 0; row < full.height; ++row) {
            EXPECT_EQ(part.rowDelivered[static_cast<size_t>(row)] != 0, row >= kY && row < kY + kHeight)
                << "passes " << passes << ", row " << row;
        }
        EXPECT_EQ(Crop(part.picture, kX, kY, kWidth, kHeight).samples,
                  Crop(full.picture, kX, kY, kWidth, kHeight).samples)
            << "passes " << passes;
    }
}

// Sequential streams that send each component in a scan of its own go
// through the coefficient store; with passes -1 every scan is shown.
TEST_F(ProgressivePeerTest, ScanPerComponentSequentialStreamAgreesWithLibjpeg) {
    ProgressiveSettings settings;
    settings.scanPerComponent = true;
    AgreementLog log;
    for (const int32_t restart : {0, 2}) {
        settings.restartInterval = restart;
        const std::vector<uint8_t> jpeg = EncodeProgressive(Source(75, 41, false), settings);
        const PeerDecode peer = DecodeWithLibjpeg(jpeg);
        ASSERT_TRUE(peer.ok);
        ASSERT_FALSE(peer.progressive);
        const std::string path = WriteTemp("multiscan.jpg", jpeg);
        ExpectAgreesWithPeer(path, "scan per component", peer.picture, kMinimumPsnr, log);
        LoadOptionsForTest options;
        options.passes = -1;
        const FilterDecode decode = DecodeWithFilter(path, options);
        EXPECT_EQ(decode.result, kResultLastRowsDelivered);
        EXPECT_EQ(DeliveredPasses(decode), "f-c");
    }
}

// The MCU at (x, y) shows the lost-MCU checkerboard: groups of four pixels,
// white and black in turn, the phase flipping every four rows.
bool PaintedAsLost(const Picture& picture, int32_t x0, int32_t y0, int32_t size) {
    for (int32_t y = y0; y < std::min(y0 + size, picture.height); ++y) {
        for (int32_t x = x0; x < std::min(x0 + size, picture.width); ++x) {
            const uint16_t expected = ((x - x0) / 4 + (y - y0) / 4) % 2 == 0 ? 255 : 0;
            for (int32_t c = 0; c < picture.channels; ++c) {
                if (picture.At(x, y, c) != expected) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Damage inside one restart interval of a progressive scan: decoding goes
// on at the next restart marker, the MCUs of the damaged interval are
// painted as lost (as a sequential decode paints them), the rest of the
// image is unharmed, and the memory-buffer load reports the damage.
TEST_F(ProgressivePeerTest, DamagedRestartIntervalIsPaintedAsLostAndReported) {
    ProgressiveSettings settings;
    settings.restartInterval = 2;
    const std::vector<uint8_t> jpeg = EncodeProgressive(Source(128, 96, false), settings);
    const PeerDecode peer = DecodeWithLibjpeg(jpeg);
    ASSERT_TRUE(peer.ok);
    const std::vector<size_t> starts = ScanStarts(jpeg);
    // The first scan (DC of every component, MCU by MCU) and the last luma
    // refinement scan (luma blocks one by one): the bytes after the scan's
    // third restart marker are damaged.
    for (const size_t scan : {size_t{0}, starts.size() - 2}) {
        std::vector<uint8_t> damaged = jpeg;
        size_t at = starts[scan];
        int32_t markers = 0;
        while (at + 1 < damaged.size() && markers < 3) {
            if (damaged[at] == 0xFF && damaged[at + 1] >= 0xD0 && damaged[at + 1] <= 0xD7) {
                ++markers;
            }
            ++at;
        }
        ASSERT_EQ(markers, 3);
        const uint8_t ones[] = {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFE};
        std::copy(std::begin(ones), std::end(ones), damaged.begin() + static_cast<std::ptrdiff_t>(at + 1));
        const std::string what = "scan " + std::to_string(scan);
        const FilterDecode decode = DecodeWithFilter(WriteTemp("damaged.jpg", damaged));
        ASSERT_TRUE(decode.Succeeded()) << what << ": " << decode.result;
        ASSERT_TRUE(decode.AllRowsDelivered()) << what;
        constexpr int32_t kMcu = 16;
        Picture expected = peer.picture;
        int32_t painted = 0;
        for (int32_t y = 0; y < decode.height; y += kMcu) {
            for (int32_t x = 0; x < decode.width; x += kMcu) {
                if (PaintedAsLost(decode.picture, x, y, kMcu)) {
                    ++painted;
                    for (int32_t row = y; row < y + kMcu; ++row) {
                        for (int32_t column = x; column < x + kMcu; ++column) {
                            for (int32_t c = 0; c < 3; ++c) {
                                expected.samples[expected.Index(column, row, c)] = decode.picture.At(column, row, c);
                            }
                        }
                    }
                }
            }
        }
        EXPECT_GE(painted, 1) << what;
        EXPECT_LE(painted, 4) << what;
        EXPECT_GE(Psnr(decode.picture, expected), 30.0) << what;

        std::vector<uint8_t> pixels(static_cast<size_t>(128 * 3) * 96);
        EXPECT_EQ(fltLoadBuffer(damaged.data(), static_cast<uint32_t>(damaged.size()), pixels.data(), 0, 128, 96, 24,
                                nullptr, 0),
                  kResultDamagedInterval)
            << what;
    }
    std::vector<uint8_t> pixels(static_cast<size_t>(128 * 3) * 96);
    EXPECT_EQ(fltLoadBuffer(jpeg.data(), static_cast<uint32_t>(jpeg.size()), pixels.data(), 0, 128, 96, 24, nullptr, 0),
              kResultSuccess);
}

// Streams damaged anywhere (bytes overwritten at spread positions, with and
// without restart intervals) end with a result code, deliver no row outside
// the image and leave nothing behind.
TEST_F(ProgressivePeerTest, DamagedStreamsEndWithAResult) {
    for (const int32_t restart : {0, 1}) {
        ProgressiveSettings settings;
        settings.restartInterval = restart;
        const std::vector<uint8_t> jpeg = EncodeProgressive(Source(48, 40, false), settings);
        uint32_t seed = 12345;
        for (int32_t variant = 0; variant < 150; ++variant) {
            std::vector<uint8_t> damaged = jpeg;
            for (int32_t i = 0; i < 3; ++i) {
                seed = seed * 1103515245u + 12345u;
                const size_t at = 2 + (seed >> 8) % (damaged.size() - 2);
                damaged[at] = static_cast<uint8_t>(seed >> 24);
            }
            const FilterDecode decode = DecodeWithFilter(WriteTemp("fuzzed.jpg", damaged));
            EXPECT_NE(decode.result, 0) << "variant " << variant;
            EXPECT_FALSE(decode.batchOutsideBitmap) << "variant " << variant;
        }
    }
}

// A scan header whose spectral band is empty (Ss beyond Se) codes nothing:
// the passes over it read no data, and the image ends with what came before.
TEST_F(ProgressivePeerTest, ScanThatReadsNothingEndsTheImage) {
    const std::vector<uint8_t> jpeg = EncodeProgressive(Source(48, 40, false), ProgressiveSettings{});
    const std::vector<size_t> starts = ScanStarts(jpeg);
    ASSERT_GE(starts.size(), 3u);
    std::vector<uint8_t> damaged = jpeg;
    const size_t header = starts[1];
    const size_t spectralStart = header + 5 + 2 * static_cast<size_t>(damaged[header + 4]);
    damaged[spectralStart] = 199;
    const FilterDecode decode = DecodeWithFilter(WriteTemp("empty-band.jpg", damaged));
    EXPECT_TRUE(decode.Succeeded()) << decode.result;
    EXPECT_TRUE(decode.AllRowsDelivered());
}

// Scan scripts that a fast path must follow exactly: successive
// approximation down from Al 2 with DC refined twice, spectral bands without
// approximation and DC scans per component, refinements across bands that
// the first scans split, and a grey progression.
const jpeg_scan_info kDeepApproximation[] = {
    {3, {0, 1, 2}, 0, 0, 0, 2}, {1, {0}, 1, 63, 0, 2}, {1, {1}, 1, 63, 0, 1}, {1, {2}, 1, 63, 0, 1},
    {3, {0, 1, 2}, 0, 0, 2, 1}, {3, {0, 1, 2}, 0, 0, 1, 0}, {1, {0}, 1, 63, 2, 1}, {1, {0}, 1, 63, 1, 0},
    {1, {1}, 1, 63, 1, 0},      {1, {2}, 1, 63, 1, 0}};
const jpeg_scan_info kSpectralBands[] = {{1, {0}, 0, 0, 0, 0},  {1, {1}, 0, 0, 0, 0},   {1, {2}, 0, 0, 0, 0},
                                         {1, {0}, 1, 2, 0, 0},  {1, {0}, 3, 9, 0, 0},   {1, {0}, 10, 63, 0, 0},
                                         {1, {1}, 1, 63, 0, 0}, {1, {2}, 1, 63, 0, 0}};
const jpeg_scan_info kSplitRefinement[] = {
    {3, {0, 1, 2}, 0, 0, 0, 1}, {1, {0}, 1, 5, 0, 2},  {1, {0}, 6, 63, 0, 2},  {1, {1}, 1, 20, 0, 1},
    {1, {1}, 21, 63, 0, 1},     {1, {2}, 1, 63, 0, 0}, {1, {0}, 1, 63, 2, 1},  {1, {1}, 1, 63, 1, 0},
    {1, {0}, 1, 30, 1, 0},      {1, {0}, 31, 63, 1, 0}, {3, {0, 1, 2}, 0, 0, 1, 0}};
const jpeg_scan_info kGreyProgression[] = {
    {1, {0}, 0, 0, 0, 1}, {1, {0}, 1, 63, 0, 2}, {1, {0}, 1, 63, 2, 1}, {1, {0}, 0, 0, 1, 0}, {1, {0}, 1, 63, 1, 0}};

struct ScriptCase {
    const char* name;
    bool grey;
    const jpeg_scan_info* script;
    int32_t scans;
};

constexpr ScriptCase kScriptCases[] = {{"standard", false, nullptr, 0},
                                       {"deep approximation", false, kDeepApproximation,
                                        static_cast<int32_t>(std::size(kDeepApproximation))},
                                       {"spectral bands", false, kSpectralBands,
                                        static_cast<int32_t>(std::size(kSpectralBands))},
                                       {"split refinement", false, kSplitRefinement,
                                        static_cast<int32_t>(std::size(kSplitRefinement))},
                                       {"grey", true, kGreyProgression,
                                        static_cast<int32_t>(std::size(kGreyProgression))}};

struct RestartCase {
    int32_t interval;
    int32_t rows;
};

// None, every MCU, every three MCUs, every MCU row.
constexpr RestartCase kRestartCases[] = {{0, 0}, {1, 0}, {3, 0}, {0, 1}};

// Decodes with the block decoders' refills left to the careful reader.
FilterDecode DecodeCarefully(const std::string& path, const LoadOptionsForTest& options = {}) {
    internal::HoldBackFastBitReading(true);
    FilterDecode decode = DecodeWithFilter(path, options);
    internal::HoldBackFastBitReading(false);
    return decode;
}

bool SameBatches(const FilterDecode& a, const FilterDecode& b) {
    return std::equal(a.batches.begin(), a.batches.end(), b.batches.begin(), b.batches.end(),
                      [](const RowBatch& x, const RowBatch& y) {
                          return x.firstRow == y.firstRow && x.rowCount == y.rowCount && x.flags == y.flags;
                      });
}

// The same result, the same batches and the same pixels.
void ExpectSameDecode(const FilterDecode& fast, const FilterDecode& careful, const std::string& what) {
    EXPECT_EQ(fast.result, careful.result) << what;
    EXPECT_TRUE(SameBatches(fast, careful)) << what;
    EXPECT_TRUE(fast.picture.samples == careful.picture.samples) << what;
}

std::vector<uint8_t> EncodeCase(const ScriptCase& script, const RestartCase& restart, int32_t width, int32_t height,
                                int32_t quality, uint32_t seed) {
    ProgressiveSettings settings;
    settings.grey = script.grey;
    settings.script = script.script;
    settings.scriptScans = script.scans;
    settings.restartInterval = restart.interval;
    settings.restartRows = restart.rows;
    settings.quality = quality;
    return EncodeProgressive(NoisySource(width, height, script.grey, seed), settings);
}

std::string CaseName(const ScriptCase& script, const RestartCase& restart) {
    std::ostringstream what;
    what << script.name << ", restart " << restart.interval << " MCUs / " << restart.rows << " rows";
    return what.str();
}

struct SizeCase {
    int32_t width;
    int32_t height;
    int32_t quality;
};

// The large one's scans span several runs of input bytes.
constexpr SizeCase kSizeCases[] = {{83, 61, 75}, {83, 61, 100}, {509, 347, 100}};

// Complete streams: the pixels are exactly those of the coefficients the
// peer gathers (sent to us as a sequential stream), and the careful reader
// gives the same decode.
TEST_F(ProgressivePeerTest, ScanScriptsGatherExactlyThePeersCoefficients) {
    uint32_t seed = 7;
    for (const ScriptCase& script : kScriptCases) {
        for (const RestartCase& restart : kRestartCases) {
            for (const auto& [width, height, quality] : kSizeCases) {
                const std::vector<uint8_t> jpeg = EncodeCase(script, restart, width, height, quality, ++seed);
                ASSERT_FALSE(jpeg.empty()) << CaseName(script, restart);
                const std::string what = CaseName(script, restart) + ", " + std::to_string(width) + "x" +
                                         std::to_string(height) + " q" + std::to_string(quality);
                const std::string path = WriteTemp("script.jpg", jpeg);
                const FilterDecode fast = DecodeWithFilter(path);
                ASSERT_EQ(fast.result, kResultLastRowsDelivered) << what;
                ASSERT_TRUE(fast.AllRowsDelivered()) << what;
                ExpectSameDecode(fast, DecodeCarefully(path), what);
                const FilterDecode gathered = DecodeWithFilter(WriteTemp("gathered.jpg", SequentialOfReceived(jpeg)));
                ASSERT_TRUE(gathered.Succeeded()) << what;
                EXPECT_TRUE(fast.picture.samples == gathered.picture.samples) << what;
            }
        }
    }
}

// Offsets to cut a stream at: spread over the whole stream, and around
// every stuffed FF byte of the first kinds, where loading several bytes at
// once must stop.
std::vector<size_t> CutOffsets(const std::vector<uint8_t>& jpeg, size_t spread) {
    std::vector<size_t> offsets;
    for (size_t i = 1; i <= spread; ++i) {
        offsets.push_back(jpeg.size() * i / (spread + 1));
    }
    size_t stuffed = 0;
    for (size_t i = 2; i + 1 < jpeg.size() && stuffed < spread; ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0x00) {
            offsets.insert(offsets.end(), {i - 3, i, i + 1, i + 2, i + 5});
            ++stuffed;
        }
    }
    return offsets;
}

// Streams cut anywhere: the decode result, the rows shown and their pixels
// do not depend on how the block decoders load their bits.
TEST_F(ProgressivePeerTest, TruncatedStreamsDecodeAsWithTheCarefulReader) {
    uint32_t seed = 99;
    for (const ScriptCase& script : kScriptCases) {
        for (const RestartCase& restart : kRestartCases) {
            const std::vector<uint8_t> jpeg = EncodeCase(script, restart, 57, 43, 90, ++seed);
            ASSERT_FALSE(jpeg.empty());
            LoadOptionsForTest options;
            options.passes = -2;
            for (const size_t offset : CutOffsets(jpeg, 12)) {
                const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(offset));
                const std::string path = WriteTemp("cut.jpg", cut);
                ExpectSameDecode(DecodeWithFilter(path, options), DecodeCarefully(path, options),
                                 CaseName(script, restart) + ", cut at " + std::to_string(offset));
            }
        }
    }
}

// Damaged streams (damage that hits restart intervals, codes that no table
// holds, refinement codes of a wrong size) end as with the careful reader.
TEST_F(ProgressivePeerTest, DamagedStreamsDecodeAsWithTheCarefulReader) {
    uint32_t seed = 4242;
    for (const ScriptCase& script : kScriptCases) {
        for (const RestartCase& restart : kRestartCases) {
            const std::vector<uint8_t> jpeg = EncodeCase(script, restart, 49, 35, 90, ++seed);
            ASSERT_FALSE(jpeg.empty());
            for (int32_t variant = 0; variant < 12; ++variant) {
                std::vector<uint8_t> damaged = jpeg;
                for (int32_t i = 0; i < 2; ++i) {
                    seed = seed * 1103515245u + 12345u;
                    const size_t at = damaged.size() / 4 + (seed >> 8) % (damaged.size() * 3 / 4 - 2);
                    damaged[at] = static_cast<uint8_t>(seed >> 24);
                }
                const std::string path = WriteTemp("damaged.jpg", damaged);
                ExpectSameDecode(DecodeWithFilter(path), DecodeCarefully(path),
                                 CaseName(script, restart) + ", variant " + std::to_string(variant));
            }
        }
    }
}


// Tables between scans whose counts claim more symbols than the segment
// holds run into the next marker: they end at its FF and the scan header
// behind them is read as usual. Three more codes of length 16 take the
// FF DA 00 of the following SOS as symbols; the real codes stay the same.
TEST_F(ProgressivePeerTest, TablesRunningIntoTheNextMarkerEndAtIt) {
    const std::vector<uint8_t> original = ReadFileBytes(TestDataPath("testprog.jpg"));
    std::vector<uint8_t> bytes = original;
    size_t dht = 0;
    for (size_t i = 0, seenScans = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) {
            ++seenScans;
        }
        if (seenScans == 1 && bytes[i] == 0xFF && bytes[i + 1] == 0xC4) {
            dht = i;
            break;
        }
    }
    ASSERT_NE(dht, 0u);
    const uint32_t length = static_cast<uint32_t>(bytes[dht + 2] << 8 | bytes[dht + 3]);
    ASSERT_EQ(bytes[dht + 2 + length], 0xFF);
    ASSERT_EQ(bytes[dht + 3 + length], 0xDA);
    bytes[dht + 3] = static_cast<uint8_t>(length + 3);
    bytes[dht + 5 + 15] += 3;
    const std::string path = TempPath("tables_into_marker.jpg");
    WriteFileBytes(path, bytes);
    const std::string originalPath = TempPath("tables_original.jpg");
    WriteFileBytes(originalPath, original);
    const FilterDecode expected = DecodeWithFilter(originalPath);
    const FilterDecode decoded = DecodeWithFilter(path);
    ASSERT_TRUE(expected.Succeeded()) << expected.result;
    ASSERT_TRUE(decoded.Succeeded()) << decoded.result;
    EXPECT_TRUE(decoded.picture.samples == expected.picture.samples);
}

}  // namespace
}  // namespace vorn::test
