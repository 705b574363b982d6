// Progressive streams from libjpeg-turbo's compressor (cjpeg), with its
// standard progression and with scan scripts of successive approximation:
// the coefficients our scans gather are exactly those libjpeg-turbo
// gathers, in the banded store of a decode and in the whole store that a
// transform keeps; the pixels at every kernel level are exactly those of the
// same coefficients sent to us as a sequential stream, and agree with
// libjpeg-turbo's own decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// After <cstdio>: the peer's header uses FILE and size_t without including them.
#include <jpeglib.h>

#include "decoder/coefficient_store.h"
#include "decoder/decode_pipeline.h"
#include "frame/context.h"
#include "support/load_agreement.h"
#include "support/load_support.h"
#include "support/test_support.h"
#include "vornflt/kernel.h"

namespace vorn::test {
namespace {

constexpr uint32_t kBlockSamples = 64;

// The natural (row by row) position of each zig-zag position.
constexpr int kNaturalOfZigZag[kBlockSamples] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

bool CjpegAvailable() { return std::system("cjpeg -version > /dev/null 2>&1") == 0; }

// A binary PGM or PPM of an 8-bit picture, for cjpeg to read.
void WritePortableMap(const std::string& path, const Picture& picture) {
    std::vector<uint8_t> bytes;
    const std::string header = std::string(picture.channels == 1 ? "P5\n" : "P6\n") +
                               std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n255\n";
    bytes.assign(header.begin(), header.end());
    for (const uint16_t sample : picture.samples) {
        bytes.push_back(static_cast<uint8_t>(sample));
    }
    WriteFileBytes(path, bytes);
}

// Scan scripts in cjpeg's form: components: Ss-Se, Ah, Al.
const char kDeepApproximation[] =
    "0,1,2: 0-0, 0, 2;\n0: 1-63, 0, 3;\n1: 1-63, 0, 2;\n2: 1-63, 0, 2;\n0,1,2: 0-0, 2, 1;\n0,1,2: 0-0, 1, 0;\n"
    "0: 1-63, 3, 2;\n0: 1-63, 2, 1;\n0: 1-63, 1, 0;\n1: 1-63, 2, 1;\n1: 1-63, 1, 0;\n2: 1-63, 2, 1;\n"
    "2: 1-63, 1, 0;\n";
const char kSplitRefinement[] =
    "0: 0-0, 0, 1;\n1: 0-0, 0, 1;\n2: 0-0, 0, 1;\n0: 1-5, 0, 2;\n0: 6-63, 0, 2;\n1: 1-20, 0, 1;\n"
    "1: 21-63, 0, 1;\n2: 1-63, 0, 0;\n0: 1-63, 2, 1;\n1: 1-63, 1, 0;\n0: 1-30, 1, 0;\n0: 31-63, 1, 0;\n"
    "0,1,2: 0-0, 1, 0;\n";
const char kSpectralSelection[] = "0,1,2: 0-0, 0, 0;\n0: 1-9, 0, 0;\n0: 10-63, 0, 0;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n";
const char kGreyApproximation[] =
    "0: 0-0, 0, 1;\n0: 1-63, 0, 2;\n0: 1-63, 2, 1;\n0: 0-0, 1, 0;\n0: 1-9, 1, 0;\n0: 10-63, 1, 0;\n";

struct StreamCase {
    const char* name;
    // cjpeg's -sample value; null for a grey stream.
    const char* sampling;
    // A scan script; null for cjpeg's standard progression.
    const char* script;
    // cjpeg's -restart value (rows, or MCUs with B); null for none.
    const char* restart;
};

constexpr StreamCase kStreamCases[] = {
    {"4:2:0 standard", "2x2", nullptr, nullptr},
    {"4:2:0 deep approximation", "2x2", kDeepApproximation, "3B"},
    {"4:2:0 split refinement", "2x2", kSplitRefinement, "1"},
    {"4:2:0 spectral selection", "2x2", kSpectralSelection, nullptr},
    {"4:2:2 standard", "2x1", nullptr, "1"},
    {"4:2:2 deep approximation", "2x1", kDeepApproximation, nullptr},
    {"4:4:4 standard", "1x1", nullptr, "3B"},
    {"4:4:4 split refinement", "1x1", kSplitRefinement, nullptr},
    {"grey standard", nullptr, nullptr, nullptr},
    {"grey approximation", nullptr, kGreyApproximation, "2B"},
};

struct PictureSize {
    int32_t width;
    int32_t height;
};

// Partial MCUs at the right and bottom edges.
constexpr PictureSize kSizes[] = {{227, 149}, {1100, 900}};

struct SizedStream {
    StreamCase stream;
    PictureSize size;
};

// Every case at every size, and one whose store spans two of its bands.
std::vector<SizedStream> Streams() {
    std::vector<SizedStream> streams;
    for (const StreamCase& stream : kStreamCases) {
        for (const PictureSize& size : kSizes) {
            streams.push_back({stream, size});
        }
    }
    streams.push_back({{"4:4:4 standard", "1x1", nullptr, "5"}, {2400, 2400}});
    return streams;
}

// The photograph at a size, grey or in colour, coded by cjpeg.
std::vector<uint8_t> CompressWithCjpeg(const StreamCase& stream, const PictureSize& size) {
    static const Picture photograph = DecodeWithLibjpeg(ReadFileBytes(TestDataPath("testorig.jpg"))).picture;
    Picture picture = Resample(photograph, size.width, size.height);
    const bool grey = stream.sampling == nullptr;
    if (grey) {
        picture = ToGrey(picture);
    }
    const std::string input = TempPath(grey ? "cjpeg-in.pgm" : "cjpeg-in.ppm");
    const std::string output = TempPath("cjpeg-out.jpg");
    WritePortableMap(input, picture);
    std::string command = "cjpeg -quality 90";
    command += grey ? " -grayscale" : std::string(" -sample ") + stream.sampling;
    if (stream.script != nullptr) {
        const std::string scans = TempPath("cjpeg.scans");
        const std::string text = stream.script;
        WriteFileBytes(scans, std::vector<uint8_t>(text.begin(), text.end()));
        command += " -scans " + scans;
    } else {
        command += " -progressive";
    }
    if (stream.restart != nullptr) {
        command += std::string(" -restart ") + stream.restart;
    }
    command += " -outfile " + output + " " + input;
    if (std::system(command.c_str()) != 0) {
        return {};
    }
    return ReadFileBytes(output);
}

// A store in the order of ours: each MCU's blocks (components in frame
// order, a component's blocks row by row), MCUs in raster order, every
// block's coefficients in zig-zag order.
struct Store {
    uint32_t mcusAcross = 0;
    uint32_t mcusDown = 0;
    uint32_t blocksPerMcu = 0;
    std::vector<int16_t> samples;
};

struct PeerErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void LeavePeer(j_common_ptr info) { std::longjmp(reinterpret_cast<PeerErrors*>(info->err)->jump, 1); }

// Copies the peer's blocks of one component into the store, whose blocks
// before this component's in every MCU number `before`.
void CopyComponent(jpeg_decompress_struct& info, jvirt_barray_ptr array, const jpeg_component_info& component,
                   uint32_t before, Store* store) {
    const auto h = static_cast<uint32_t>(component.h_samp_factor);
    const auto v = static_cast<uint32_t>(component.v_samp_factor);
    for (uint32_t row = 0; row < store->mcusDown * v; ++row) {
        JBLOCKARRAY blocks = (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), array, row, 1,
                                                             FALSE);
        for (uint32_t column = 0; column < store->mcusAcross * h; ++column) {
            const uint32_t mcu = row / v * store->mcusAcross + column / h;
            const uint32_t block = before + row % v * h + column % h;
            int16_t* out = store->samples.data() + (static_cast<size_t>(mcu) * store->blocksPerMcu + block) * 64;
            for (uint32_t k = 0; k < kBlockSamples; ++k) {
                out[k] = blocks[0][column][kNaturalOfZigZag[k]];
            }
        }
    }
}

bool GuardedPeerCoefficients(jpeg_decompress_struct& info, const std::vector<uint8_t>& jpeg, Store* store) {
    if (setjmp(reinterpret_cast<PeerErrors*>(info.err)->jump) != 0) {
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    uint32_t largestH = 1;
    uint32_t largestV = 1;
    for (int c = 0; c < info.num_components; ++c) {
        largestH = std::max<uint32_t>(largestH, static_cast<uint32_t>(info.comp_info[c].h_samp_factor));
        largestV = std::max<uint32_t>(largestV, static_cast<uint32_t>(info.comp_info[c].v_samp_factor));
        store->blocksPerMcu +=
            static_cast<uint32_t>(info.comp_info[c].h_samp_factor * info.comp_info[c].v_samp_factor);
    }
    store->mcusAcross = (info.image_width + 8 * largestH - 1) / (8 * largestH);
    store->mcusDown = (info.image_height + 8 * largestV - 1) / (8 * largestV);
    store->samples.assign(static_cast<size_t>(store->mcusAcross) * store->mcusDown * store->blocksPerMcu * 64, 0);
    uint32_t before = 0;
    for (int c = 0; c < info.num_components; ++c) {
        CopyComponent(info, arrays[c], info.comp_info[c], before, store);
        before += static_cast<uint32_t>(info.comp_info[c].h_samp_factor * info.comp_info[c].v_samp_factor);
    }
    jpeg_finish_decompress(&info);
    return true;
}

// What libjpeg-turbo gathers from the scans; empty samples when it fails.
Store PeerCoefficients(const std::vector<uint8_t>& jpeg) {
    jpeg_decompress_struct info{};
    PeerErrors errors{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = LeavePeer;
    Store store;
    if (!GuardedPeerCoefficients(info, jpeg, &store)) {
        store.samples.clear();
    }
    jpeg_destroy_decompress(&info);
    return store;
}

bool GuardedSequential(jpeg_decompress_struct& input, jpeg_compress_struct& output, const std::vector<uint8_t>& jpeg,
                       unsigned char** data, unsigned long* size) {
    if (setjmp(reinterpret_cast<PeerErrors*>(input.err)->jump) != 0) {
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

// The peer's coefficients sent as a sequential stream.
std::vector<uint8_t> SequentialOfPeer(const std::vector<uint8_t>& jpeg) {
    jpeg_decompress_struct input{};
    jpeg_compress_struct output{};
    PeerErrors errors{};
    input.err = jpeg_std_error(&errors.manager);
    output.err = input.err;
    errors.manager.error_exit = LeavePeer;
    unsigned char* data = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> out;
    if (GuardedSequential(input, output, jpeg, &data, &size)) {
        out.assign(data, data + size);
    }
    jpeg_destroy_compress(&output);
    jpeg_destroy_decompress(&input);
    std::free(data);
    return out;
}

// Our decode pipeline over a file, driven as the drivers drive it.
class PipelineRun {
public:
    explicit PipelineRun(const std::string& path) {
        context_ = CreateCodecContext();
        file_ = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
        attached_ = context_ != nullptr && file_ != kKernelBadHandle &&
                    AttachInputFile(file_, context_, nullptr) == kResultOk;
    }

    ~PipelineRun() {
        if (context_ != nullptr) {
            ShutdownCodec(context_);
            ReleaseInputBuffers(context_);
            DestroyCodecContext(context_);
        }
        if (file_ != kKernelBadHandle) {
            KernelFileClose(file_);
        }
    }

    PipelineRun(const PipelineRun&) = delete;
    PipelineRun& operator=(const PipelineRun&) = delete;

    // Every scan, gathered as a decode does (into the banded store, with the
    // rows made into pixels) or as a transform does (every block kept in the
    // whole store, no pixels); the first failing result, else 0.
    int32_t Gather(bool keep) {
        if (!attached_) {
            return kResultCannotOpen;
        }
        Pipeline(context_).keepCoefficients = keep ? 1 : 0;
        if (const int32_t result = StartDecoder(context_); result != kResultOk) {
            return result;
        }
        const FrameFields& frame = Frame(context_);
        const size_t line = (static_cast<size_t>(frame.imageWidth) * Bands(context_).outputBitsPerPixel + 7) / 8;
        pixels_.assign(line * static_cast<size_t>(frame.imageHeight), 0);
        std::vector<uint8_t*> rows;
        for (int32_t y = 0; y < frame.imageHeight; ++y) {
            rows.push_back(pixels_.data() + line * static_cast<size_t>(y));
        }
        for (;;) {
            PixelRect rect{};
            const int32_t result = DecodeBand(context_, keep ? nullptr : rows.data(), &rect, 0);
            if (result != kResultOk) {
                return result;
            }
            if (rect.left >= rect.right) {
                return kResultOk;
            }
        }
    }

    // The store the scans gathered into, in either form.
    std::vector<int16_t> StoreSamples(const Store& shape) {
        const size_t rowSamples = static_cast<size_t>(shape.mcusAcross) * shape.blocksPerMcu * kBlockSamples;
        if (Pipeline(context_).keepCoefficients != 0) {
            const int16_t* store = Pipeline(context_).coefficientStore;
            return store == nullptr ? std::vector<int16_t>{}
                                    : std::vector<int16_t>(store, store + rowSamples * shape.mcusDown);
        }
        std::vector<int16_t> samples;
        for (uint32_t row = 0; row < shape.mcusDown; ++row) {
            const StoreRow blocks = ScanStoreRow(context_, row);
            if (blocks.blocks == nullptr) {
                return {};
            }
            samples.insert(samples.end(), blocks.blocks, blocks.blocks + rowSamples);
        }
        return samples;
    }

private:
    CodecContext* context_ = nullptr;
    KernelFile file_ = kKernelBadHandle;
    bool attached_ = false;
    std::vector<uint8_t> pixels_;
};

// The first block whose coefficients differ, for the message.
std::string FirstDifference(const std::vector<int16_t>& ours, const Store& peer) {
    for (size_t i = 0; i < ours.size() && i < peer.samples.size(); ++i) {
        if (ours[i] != peer.samples[i]) {
            const size_t block = i / kBlockSamples;
            return "MCU " + std::to_string(block / peer.blocksPerMcu) + ", block " +
                   std::to_string(block % peer.blocksPerMcu) + ", zig-zag " + std::to_string(i % kBlockSamples) +
                   ": " + std::to_string(ours[i]) + " against " + std::to_string(peer.samples[i]);
        }
    }
    return "sizes " + std::to_string(ours.size()) + " and " + std::to_string(peer.samples.size());
}

class ProgressiveDecoderPeerTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        if (!CjpegAvailable()) {
            GTEST_SKIP() << "cjpeg is not installed";
        }
    }
};

// What a stream is called in messages.
std::string NameOf(const StreamCase& stream, const PictureSize& size) {
    return std::string(stream.name) + " " + std::to_string(size.width) + "x" + std::to_string(size.height);
}

TEST_F(ProgressiveDecoderPeerTest, ScansGatherExactlyThePeersCoefficients) {
    for (const auto& [stream, size] : Streams()) {
        const std::string what = NameOf(stream, size);
        const std::vector<uint8_t> jpeg = CompressWithCjpeg(stream, size);
        ASSERT_FALSE(jpeg.empty()) << what << ": cjpeg failed";
        const Store peer = PeerCoefficients(jpeg);
        ASSERT_FALSE(peer.samples.empty()) << what;
        const std::string path = TempPath("progressive-peer.jpg");
        WriteFileBytes(path, jpeg);
        for (const bool keep : {false, true}) {
            PipelineRun run(path);
            ASSERT_EQ(run.Gather(keep), kResultOk) << what;
            const std::vector<int16_t> ours = run.StoreSamples(peer);
            EXPECT_TRUE(ours == peer.samples)
                << what << (keep ? ", kept whole" : ", banded") << ": " << FirstDifference(ours, peer);
        }
    }
}

TEST_F(ProgressiveDecoderPeerTest, PixelsAreThoseOfThePeersCoefficientsAtEveryLevel) {
    AgreementLog log;
    for (const auto& [stream, size] : Streams()) {
        const std::string what = NameOf(stream, size);
        const std::vector<uint8_t> jpeg = CompressWithCjpeg(stream, size);
        ASSERT_FALSE(jpeg.empty()) << what << ": cjpeg failed";
        const std::string path = TempPath("progressive-pixels.jpg");
        WriteFileBytes(path, jpeg);
        const std::string sequentialPath = TempPath("progressive-sequential.jpg");
        WriteFileBytes(sequentialPath, SequentialOfPeer(jpeg));
        for (const KernelLevel& level : kLevels) {
            LoadOptionsForTest options;
            options.flags = level.flags;
            const FilterDecode ours = DecodeWithFilter(path, options);
            const FilterDecode sequential = DecodeWithFilter(sequentialPath, options);
            ASSERT_EQ(ours.result, kResultLastRowsDelivered) << what << ", " << level.name;
            ASSERT_TRUE(ours.AllRowsDelivered()) << what << ", " << level.name;
            ASSERT_TRUE(sequential.Succeeded()) << what << ", " << level.name;
            EXPECT_TRUE(ours.picture.samples == sequential.picture.samples) << what << ", " << level.name;
        }
        const PeerDecode peer = DecodeWithLibjpeg(jpeg);
        ASSERT_TRUE(peer.ok) << what << ": " << peer.error;
        ExpectAgreesWithPeer(path, what, peer.picture, kMinimumPsnr, log);
    }
    log.Print("progressive streams of cjpeg");
}

}  // namespace
}  // namespace vorn::test
