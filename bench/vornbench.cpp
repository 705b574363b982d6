// vornbench: decode throughput of the filter (through fltLoad, as a host
// that copies every delivered row) against libjpeg-turbo on the same files
// in the same run, then encode throughput of fltSave against libjpeg-turbo's
// compressor. Images are made here: a photograph of 8 megapixels (the
// corpus's, or the bundled one scaled up) encoded by libjpeg-turbo at
// quality 90 in several samplings and in progressive form. Files named on the
// command line are measured too. Last, the aggregate decode rate of several
// threads calling fltLoad side by side.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// After <cstdio>: the peer's header uses FILE and size_t without including them.
#include <jpeglib.h>

#include "buffer_bench.h"
#include "encode_bench.h"
#include "host_pixels.h"
#include "median_time.h"
#include "memory_bench.h"
#include "transform_bench.h"
#include "support/load_support.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace {

using vorn::test::Picture;
using vornbench::MedianSecondsInTurn;
using vornbench::CopyRows;
using vornbench::FrameSize;
using vornbench::HostPixels;
using vornbench::ReadFrameSize;

// A real photograph of 3840 x 2160 from the shared corpus where it is
// present, else the bundled sample (which is then scaled up).
std::string DefaultSource() {
    // The overload that takes an error code does not throw; a path that cannot be examined counts
    // as absent and selects the bundled sample.
    std::error_code error;
    return std::filesystem::exists(VORN_BENCH_PHOTOGRAPH, error) ? VORN_BENCH_PHOTOGRAPH : VORN_BENCH_SAMPLE;
}

// What the command line can change, with the defaults for the rest. Both default dimensions are
// multiples of 16, which the transform rows need before they compare the turned pictures.
struct BenchOptions {
    int32_t repetitions = 7;
    int32_t width = 3840;
    int32_t height = 2160;
    int32_t quality = 90;
    int32_t memorySide = 20000;
    std::string source = DefaultSource();
    std::vector<std::string> files;
};

// One row of the decode table: the label is printed, the path is what the decoders open.
struct BenchImage {
    std::string label;
    std::string path;
};

const char kUsage[] =
    "usage: vornbench [--repetitions N] [--size WxH] [--quality Q] [--memory-side S] [--source JPEG] [FILE...]\n"
    "  makes 4:2:0, 4:2:2, 4:4:4, grey and progressive 4:2:0 images of WxH pixels (default\n"
    "  3840x2160) from the source photograph (default the corpus's 8-megapixel photograph,\n"
    "  else the bundled sample) at quality Q (default 90), adds the FILEs, and prints the median\n"
    "  decode throughput of the filter at kernel levels 0, 1 and 2 and of libjpeg-turbo, then\n"
    "  the encode throughput of both in 4:2:0 and 4:4:4 at the matching quantisation tables,\n"
    "  the rate of concurrent decodes, and the peak kernel memory of an S x S decode\n"
    "  (default 20000; 0 leaves it out).\n";

// Fills `options` in place and returns false for a command line that main answers with the usage
// text. Whatever is neither a known option nor starts with a dash is taken as a file to measure.
bool ParseArguments(int argc, char** argv, BenchOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An option that comes last without its value matches none of the branches below that need
        // one, and is then refused for its leading dash.
        const bool hasValue = i + 1 < argc;
        if (argument == "--repetitions" && hasValue) {
            options.repetitions = std::atoi(argv[++i]);
        } else if (argument == "--size" && hasValue) {
            // Both numbers have to be read: "800x600" gives 2 and passes, "800" gives 1 and is
            // refused.
            if (std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2) {
                return false;
            }
        } else if (argument == "--quality" && hasValue) {
            options.quality = std::atoi(argv[++i]);
        } else if (argument == "--memory-side" && hasValue) {
            options.memorySide = std::atoi(argv[++i]);
        } else if (argument == "--source" && hasValue) {
            options.source = argv[++i];
        } else if (!argument.empty() && argument[0] == '-') {
            return false;
        } else {
            options.files.push_back(argument);
        }
    }
    // atoi turns text that is no number into 0, which this check refuses for the repetitions and
    // the quality. For the memory side 0 is a valid value: main then skips that measurement.
    return options.repetitions > 0 && options.memorySide >= 0 && options.width > 0 && options.height > 0 && options.quality >= 1 &&
           options.quality <= 100;
}

// Gives an empty vector for a file that cannot be opened, so callers see it as they would an empty
// file.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return bytes;
    }
    uint8_t chunk[65536];
    size_t count = 0;
    // A short read does not end the loop; only a count of zero does.
    while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
    std::fclose(file);
    return bytes;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Buffered bytes may reach the disk only in fclose, so its result counts too. It is called
    // first in the expression so that the file is closed even after a short write.
    return std::fclose(file) == 0 && written;
}

// The source photograph scaled to the size asked for; empty when it cannot be read.
Picture MakeLargePicture(const BenchOptions& options) {
    const vorn::test::PeerDecode source = vorn::test::DecodeWithLibjpeg(ReadBytes(options.source));
    // A grey source is refused because the colour layouts need three channels; the grey image is
    // made from the colour picture later.
    if (!source.ok || source.picture.channels != 3) {
        std::fprintf(stderr, "vornbench: cannot use %s as the source photograph (%s)\n", options.source.c_str(),
                     source.ok ? "not a colour image" : source.error.c_str());
        return {};
    }
    return vorn::test::Resample(source.picture, options.width, options.height);
}

// The generated images, in a fresh folder under the system's temporary one.
std::vector<BenchImage> MakeImages(const BenchOptions& options, const Picture& large,
                                   const std::filesystem::path& folder) {
    // lumaH and lumaV are the luma sampling factors against chroma: 2 and 2 give 4:2:0, 2 and 1
    // give 4:2:2, 1 and 1 keep full chroma.
    struct Layout {
        const char* name;
        int32_t lumaH;
        int32_t lumaV;
        bool grey;
        bool progressive;
    };
    // Both the order and the number of entries matter elsewhere: the first image also serves the
    // concurrency run, and TransformImages takes the first five.
    const Layout layouts[] = {{"4:2:0", 2, 2, false, false},
                              {"4:2:2", 2, 1, false, false},
                              {"4:4:4", 1, 1, false, false},
                              {"grey", 1, 1, true, false},
                              {"4:2:0 prog", 2, 2, false, true}};
    std::vector<BenchImage> images;
    for (const Layout& layout : layouts) {
        vorn::test::EncodeSettings settings;
        settings.quality = options.quality;
        settings.lumaH = layout.lumaH;
        settings.lumaV = layout.lumaV;
        settings.grey = layout.grey;
        settings.progressive = layout.progressive;
        const std::vector<uint8_t> jpeg =
            vorn::test::EncodeWithLibjpeg(layout.grey ? vorn::test::ToGrey(large) : large, settings);
        std::string name = layout.name;
        // Turns the label into a plain file name: "4:2:0 prog" becomes "4_2_0_prog.jpg".
        std::replace(name.begin(), name.end(), ':', '_');
        std::replace(name.begin(), name.end(), ' ', '_');
        const std::string path = (folder / (name + ".jpg")).string();
        if (jpeg.empty() || !WriteBytes(path, jpeg)) {
            std::fprintf(stderr, "vornbench: cannot write %s\n", path.c_str());
            // One image that cannot be made discards the whole list, and main stops on an empty
            // list.
            return {};
        }
        images.push_back({std::string(layout.name) + " q" + std::to_string(options.quality), path});
    }
    return images;
}


constexpr uint32_t kInputBufferBytes = 65536;

// One decode through fltLoad; the result code, 1 or 2 on success.
int32_t LoadWithFilter(const std::string& path, const FrameSize& size, uint32_t flags, HostPixels& pixels) {
    HostBitmap bitmap{};
    // The bitmap is set up first because its bytesPerLine, which can include padding, decides the
    // stride and size of the host's buffer.
    if (KernelInitBitmap(&bitmap, kHostBitmapRecordSize, size.width, size.height, size.bits) != kKernelOk) {
        return kResultNoMemory;
    }
    pixels.stride = bitmap.bytesPerLine;
    // The buffer is sized before the load, as the callback copies rows into it. A caller that
    // passes the same HostPixels again pays for the allocation only when a larger frame comes.
    pixels.bytes.resize(static_cast<size_t>(bitmap.bytesPerLine) * static_cast<size_t>(size.height));
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = CopyRows;
    request.userData = reinterpret_cast<uintptr_t>(&pixels);
    // A host reads its files in 64 KB pieces, as a buffered stream does.
    request.inputBufferSize = kInputBufferBytes;
    request.loadOptions.pageNumber = 1;
    request.loadOptions.flags = flags;
    // The result is held back so that the bitmap is freed after a failed load as well as after a
    // good one.
    const int32_t result = fltLoad(&request);
    // The filter may have given an 8-bit bitmap its grey palette.
    KernelBitmapFree(&bitmap, 1);
    return result;
}

// `base` has to stay the first member: libjpeg only knows a jpeg_error_mgr pointer, and
// PeerErrorExit casts that pointer back to the whole struct.
struct PeerErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg does not allow error_exit to return, and its default ends the process. The jump goes
// back to the setjmp in GuardedPeerDecode, which then sees 1.
void PeerErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<PeerErrors*>(info->err)->jump, 1); }

// One decode by libjpeg-turbo from the file, rows into the caller's buffer;
// false when it failed. fast: the integer transform and chroma replication
// that our kernels compute; otherwise libjpeg-turbo's defaults.
bool GuardedPeerDecode(jpeg_decompress_struct& info, PeerErrors& errors, FILE* file, bool fast,
                       std::vector<uint8_t>& pixels) {
    // Has to run before the first libjpeg call, since any of them may jump here. The decompressor,
    // the file and the pixels belong to the callers, so the jump passes over no destructor and the
    // cleanup is left to LoadWithPeer.
    if (setjmp(errors.jump) != 0) {
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    // These settings only hold between the two calls around them: jpeg_read_header puts the
    // defaults in place, and jpeg_start_decompress acts on what it finds.
    if (fast) {
        info.dct_method = JDCT_IFAST;
        info.do_fancy_upsampling = FALSE;
    }
    jpeg_start_decompress(&info);
    // The output dimensions are final only once decompression has started. A colour image 3840
    // wide gives 3840 * 3 = 11520 bytes a row, without padding.
    const size_t stride = static_cast<size_t>(info.output_width) * static_cast<size_t>(info.output_components);
    pixels.resize(stride * info.output_height);
    while (info.output_scanline < info.output_height) {
        // jpeg_read_scanlines advances output_scanline itself, so the target row is worked out
        // anew each time; with a stride of 11520, scanline 2 starts at byte 23040.
        JSAMPROW rows[1] = {pixels.data() + static_cast<size_t>(info.output_scanline) * stride};
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
}

bool LoadWithPeer(const std::string& path, bool fast, std::vector<uint8_t>& pixels) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    jpeg_decompress_struct info{};
    PeerErrors errors{};
    info.err = jpeg_std_error(&errors.base);
    // Has to follow jpeg_std_error, which fills in every handler and would overwrite this one.
    errors.base.error_exit = PeerErrorExit;
    const bool ok = GuardedPeerDecode(info, errors, file, fast, pixels);
    // Runs after a failed decode too, because the jump skips jpeg_finish_decompress and leaves
    // libjpeg's memory allocated.
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return ok;
}

// One column of the decode table: the heading used in messages and the function that decodes a
// file once, false on failure.
struct Decoder {
    const char* name;
    std::function<bool(const std::string&, const FrameSize&)> decode;
};

// The filter's decode at the default level against the peer's, so that a
// fast but wrong decode does not go unnoticed.
double AgreementPsnr(const std::string& path) {
    const vorn::test::FilterDecode ours = vorn::test::DecodeWithFilter(path);
    const vorn::test::PeerDecode peer = vorn::test::DecodeWithLibjpeg(ReadBytes(path));
    if (!ours.Succeeded() || !peer.ok) {
        // 0 marks a comparison that could not be made, as one of the two decodes failed.
        return 0.0;
    }
    return vorn::test::Psnr(ours.picture, peer.picture);
}

// Prints one row of the decode table. False when the frame size cannot be read or when a decoder
// failed; in the second case the row is still printed, with 0 for the failed rates.
bool MeasureImage(const BenchImage& image, int32_t repetitions) {
    FrameSize size;
    if (!ReadFrameSize(image.path, size)) {
        std::printf("%-26s  the filter cannot read it\n", image.label.c_str());
        return false;
    }
    // Shared by all runs of this image, so that after the first decodes the timings hold no
    // repeated growth of the output buffers.
    HostPixels host;
    std::vector<uint8_t> peerPixels;
    int32_t lastResult = 1;
    auto filterAt = [&](uint32_t flags) {
        // `flags` is captured by value because it is a parameter of filterAt and is gone by the
        // time the returned function runs.
        return [&, flags](const std::string& path, const FrameSize& frame) {
            lastResult = LoadWithFilter(path, frame, flags, host);
            return lastResult == 1 || lastResult == 2;
        };
    };
    // The order matches the table's headings and the indices used below: rates 0 to 2 are the
    // filter's levels and rate 3 is the fast peer that the ratios divide by.
    const Decoder decoders[] = {
        {"level 0", filterAt(kLoadPlainKernels)},
        {"level 1", filterAt(kLoadNoLevel2)},
        {"level 2", filterAt(0)},
        {"turbo fast", [&](const std::string& path, const FrameSize&) { return LoadWithPeer(path, true, peerPixels); }},
        {"turbo default",
         [&](const std::string& path, const FrameSize&) { return LoadWithPeer(path, false, peerPixels); }},
    };
    const double megapixels = static_cast<double>(size.width) * size.height / 1e6;
    double rates[std::size(decoders)] = {};
    bool ok = true;
    std::vector<std::function<bool()>> runs;
    for (const Decoder& decoder : decoders) {
        // The captured `decoder` refers to an element of the array above, which outlives `runs`.
        runs.emplace_back([&] { return decoder.decode(image.path, size); });
    }
    const std::vector<double> medians = MedianSecondsInTurn(repetitions, runs);
    for (size_t d = 0; d < std::size(decoders); ++d) {
        const double seconds = medians[d];
        rates[d] = seconds > 0 ? megapixels / seconds : 0.0;
        // A negative median stands for a decoder that failed.
        if (seconds < 0) {
            ok = false;
            std::fprintf(stderr, "vornbench: %s: %s failed (result %d)\n", image.path.c_str(), decoders[d].name,
                         lastResult);
        }
    }
    const double fast = rates[3];
    std::printf("%-26s %5dx%-5d", image.label.c_str(), size.width, size.height);
    for (double rate : rates) {
        std::printf(" %8.1f", rate);
    }
    // Three ratios against the fast peer, then level 1 over level 2. With level 2 at 300 and the
    // peer at 250 megapixels per second, the third ratio is 1.20; a divisor of 0 prints 0.
    std::printf("   %5.2f %5.2f %5.2f  %5.2f", fast > 0 ? rates[0] / fast : 0.0, fast > 0 ? rates[1] / fast : 0.0,
                fast > 0 ? rates[2] / fast : 0.0, rates[2] > 0 ? rates[1] / rates[2] : 0.0);
    // The comparison decodes the file again on both sides, outside the timings, and is left out
    // when a decoder has already failed.
    std::printf("  %6.1f\n", ok ? AgreementPsnr(image.path) : 0.0);
    return ok;
}

// Every thread decodes the file `repetitions` times into pixels of its own;
// the rate counts all their megapixels over the wall time of the lot.
double ConcurrentRate(const BenchImage& image, const FrameSize& size, int32_t threads, int32_t repetitions,
                      std::atomic<bool>& failed) {
    // The clock covers starting and joining the threads as well, so a small number of repetitions
    // weighs those costs more heavily.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int32_t t = 0; t < threads; ++t) {
        // The workers capture this function's parameters by reference, which holds because all of
        // them are joined before it returns.
        workers.emplace_back([&] {
            HostPixels pixels;
            for (int32_t r = 0; r < repetitions; ++r) {
                const int32_t result = LoadWithFilter(image.path, size, 0, pixels);
                if (result != 1 && result != 2) {
                    // Threads only ever set the flag, so a failure in one cannot be undone by a
                    // success in another.
                    failed = true;
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double megapixels = static_cast<double>(size.width) * size.height / 1e6;
    // Four threads with 7 decodes each of 8.2944 megapixels make 232.2 megapixels; done in 0.5 s,
    // that is a rate of 464.5.
    return seconds > 0 ? threads * repetitions * megapixels / seconds : 0.0;
}

bool MeasureConcurrency(const BenchImage& image, int32_t repetitions) {
    FrameSize size;
    if (!ReadFrameSize(image.path, size)) {
        return false;
    }
    // The single thread has to come first, because its rate is the base of every speed-up that
    // follows.
    const int32_t threadCounts[] = {1, 2, 4, 8};
    std::atomic<bool> failed{false};
    // A warm-up whose rate is dropped, so that the single-thread base does not carry the cost of a
    // first decode. A failure in it still counts.
    ConcurrentRate(image, size, 1, 1, failed);
    std::printf("\nconcurrent fltLoad, level 2, %d decodes per thread; aggregate megapixels per second\n"
                "(speed-up over one thread)\n%-26s %11s",
                repetitions, "image", "size");
    for (int32_t threads : threadCounts) {
        std::printf(" %8d thr", threads);
    }
    std::printf("\n%-26s %5dx%-5d", image.label.c_str(), size.width, size.height);
    double single = 0.0;
    for (int32_t threads : threadCounts) {
        const double rate = ConcurrentRate(image, size, threads, repetitions, failed);
        single = threads == 1 ? rate : single;
        // With 100 megapixels per second on one thread and 360 on four, the last column reads
        // 3.6x.
        std::printf(" %6.0f %4.1fx", rate, single > 0 ? rate / single : 0.0);
    }
    std::printf("\n");
    if (failed) {
        std::fprintf(stderr, "vornbench: %s: a concurrent decode failed\n", image.path.c_str());
    }
    return !failed;
}

// The generated images at the benchmark's size, for the transform rows.
std::vector<vornbench::TransformBenchImage> TransformImages(const std::vector<BenchImage>& images,
                                                            const BenchOptions& options) {
    std::vector<vornbench::TransformBenchImage> turned;
    // Five is the number of generated layouts. Files from the command line come after them in the
    // list and are left out, since their size need not be that of the options.
    for (size_t i = 0; i < images.size() && i < 5; ++i) {
        turned.push_back({images[i].label, images[i].path, options.width, options.height});
    }
    return turned;
}

}  // namespace

// Exits with 2 for a bad command line, 1 when the images could not be made or a measurement
// failed, and 0 otherwise.
int main(int argc, char** argv) {
    BenchOptions options;
    if (!ParseArguments(argc, argv, options)) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    std::error_code error;
    // The clock's tick count in the name keeps successive runs out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("vornbench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    // The error is not examined here: without the folder, MakeImages cannot write its first image
    // and returns an empty list.
    std::filesystem::create_directories(folder, error);
    const Picture large = MakeLargePicture(options);
    // A width of 0 is how MakeLargePicture reports a source it could not use; it has already
    // printed the reason.
    std::vector<BenchImage> images = large.width > 0 ? MakeImages(options, large, folder) : std::vector<BenchImage>{};
    if (images.empty()) {
        std::filesystem::remove_all(folder, error);
        return 1;
    }
    // Named files are appended, never put in front: the concurrency run uses the first image and
    // the transform rows the first five, which have to be the generated ones.
    for (const std::string& file : options.files) {
        images.push_back({std::filesystem::path(file).filename().string(), file});
    }
    std::printf(
        "median of %d decodes; megapixels per second; ratio = filter / turbo fast;\n"
        "turbo fast = libjpeg-turbo with the fast integer transform and no fancy upsampling (the\n"
        "same work as the filter), turbo default = its accurate transform and fancy upsampling;\n"
        "l1/l2 = level 1 / level 2; PSNR of the filter's decode (default level) against\n"
        "libjpeg-turbo's accurate transform with chroma replication\n\n",
        options.repetitions);
    std::printf("%-26s %11s %8s %8s %8s %8s %8s   %5s %5s %5s  %5s  %6s\n", "image", "size", "level 0", "level 1",
                "level 2", "t.fast", "t.dflt", "r0", "r1", "r2", "l1/l2", "PSNR");
    bool ok = true;
    for (const BenchImage& image : images) {
        // Here and below the measurement stands before the &&, so a failure is remembered without
        // skipping the ones that follow.
        ok = MeasureImage(image, options.repetitions) && ok;
    }
    ok = vornbench::MeasureEncoding(large, {options.repetitions, options.quality, folder.string()}) && ok;
    ok = vornbench::MeasureBufferCoding(large, {options.repetitions, options.quality}) && ok;
    ok = MeasureConcurrency(images.front(), options.repetitions) && ok;
    ok = vornbench::MeasureTransforms(TransformImages(images, options), {options.repetitions, folder.string()}) && ok;
    if (options.memorySide > 0) {
        ok = vornbench::MeasureLargeDecodeMemory(options.memorySide, folder.string()) && ok;
    }
    // Has to wait until the last measurement, as several of them read or write files in this
    // folder.
    std::filesystem::remove_all(folder, error);
    return ok ? 0 : 1;
}
