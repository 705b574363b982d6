/*
 * Times a lossless 90-degree JPEG turn done three ways: inside this process, by the vornimg
 * program and by jpegtran. Each image first gets one untimed pass that takes the three memory
 * peaks; the same three jobs then go to the median timer, a row is printed and the files left
 * behind are compared. The in-process peak comes from the kernel's counters, which must be reset
 * before the turn and read before the next one. Output names are fixed within the settings folder,
 * so every image overwrites the files of the one before.
 */
#include "transform_bench.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <fstream>
#include <functional>
#include <iterator>

#include "kernel_test_control.h"
#include "median_time.h"
#include "support/load_support.h"
#include "vornflt/vornflt.h"

namespace vornbench {

namespace {

constexpr double kMegabyte = 1024.0 * 1024.0;

// Runs a program to its end and gives its exit status.
bool RunProcess(const std::vector<std::string>& arguments, rusage* usage) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // posix_spawn finds the end of the list by this null pointer. The other entries borrow the
    // strings in `arguments`, which outlive the wait below.
    argv.push_back(nullptr);
    // Spawned rather than forked: a forked copy of this large process would
    // cost both programs alike in page tables.
    pid_t child = 0;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program.
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    rusage ignored{};
    if (wait4(child, &status, 0, usage != nullptr ? usage : &ignored) != child) {
        return false;
    }
    // A child killed by a signal has no exit status and counts as failed, like one that exits with
    // a nonzero status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The program's peak resident set in bytes, as GNU time reports it for a
// program it starts (0 without it). A program spawned from here would count
// this process's memory in its own peak, which the kernel keeps across exec.
double PeakResident(const std::vector<std::string>& arguments, const std::string& report) {
    // %M is the peak in kilobytes, and -o keeps that figure apart from what the measured program
    // prints.
    std::vector<std::string> timed = {VORN_BENCH_TIME, "-f", "%M", "-o", report};
    timed.insert(timed.end(), arguments.begin(), arguments.end());
    if (!RunProcess(timed, nullptr)) {
        // GNU time passes on the status of the program it ran, so a failed turn also ends here.
        return 0.0;
    }
    std::ifstream in(report);
    double kilobytes = 0.0;
    in >> kilobytes;
    return kilobytes * 1024.0;
}

bool TransformInProcess(const std::string& source, const std::string& target) {
    TransformRequest request{};
    request.sourceName = source.c_str();
    request.targetName = target.c_str();
    request.operation = kTransformRotate90;
    request.loadOptions.pageNumber = 1;
    return fltTransform(&request) == kResultSuccess;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool SamePicture(const std::string& first, const std::string& second) {
    // Pixels are compared, not file bytes: two files can hold the same coefficients and still
    // differ in markers or entropy coding. A file that does not decode makes the result false.
    const vorn::test::PeerDecode a = vorn::test::DecodeWithLibjpeg(ReadBytes(first));
    const vorn::test::PeerDecode b = vorn::test::DecodeWithLibjpeg(ReadBytes(second));
    return a.ok && b.ok && a.picture.width == b.picture.width && a.picture.samples == b.picture.samples;
}

bool MeasureImage(const TransformBenchImage& image, const TransformBenchSettings& settings) {
    const std::string ours = settings.folder + "/turned-by-filter.jpg";
    const std::string command = settings.folder + "/turned-by-vornimg.jpg";
    const std::string reference = settings.folder + "/turned-by-jpegtran.jpg";
    const std::vector<std::string> vornimg = {VORN_BENCH_VORNIMG, "transform", "--rotate", "90", image.path, command};
    const std::vector<std::string> jpegtran = {VORN_BENCH_JPEGTRAN, "-trim", "-rotate", "90", "-outfile", reference,
                                               image.path};
    // The reset has to come right before the turn and the peak has to be read right after it, or
    // the figure would take in other kernel allocations.
    KernelTestReset();
    const bool inProcess = TransformInProcess(image.path, ours);
    const double kernelPeak = static_cast<double>(KernelTestPeakBytes(kKernelPoolFirst));
    const double vornimgPeak = PeakResident(vornimg, settings.folder + "/vornimg.rss");
    const double jpegtranPeak = PeakResident(jpegtran, settings.folder + "/jpegtran.rss");
    // The order here fixes the indices into `seconds` below: 0 is the filter, 1 vornimg and 2
    // jpegtran.
    const std::vector<std::function<bool()>> runs = {
        [&] { return TransformInProcess(image.path, ours); },
        [&] { return RunProcess(vornimg, nullptr); },
        [&] { return RunProcess(jpegtran, nullptr); },
    };
    const std::vector<double> seconds = MedianSecondsInTurn(settings.repetitions, runs);
    const double megapixels = static_cast<double>(image.width) * image.height / 1e6;
    // A time that is not positive gives a rate of 0. For 3840x2160, 8.2944 megapixels in 0.1 s
    // print as 82.9.
    auto rate = [&](double s) { return s > 0 ? megapixels / s : 0.0; };
    std::printf("%-22s %5dx%-5d %8.1f %8.1f %8.1f   %5.2f %5.2f  %7.1f %7.1f %7.1f\n", image.label.c_str(),
                image.width, image.height, rate(seconds[0]), rate(seconds[1]), rate(seconds[2]),
                seconds[2] > 0 ? seconds[0] / seconds[2] : 0.0, seconds[2] > 0 ? seconds[1] / seconds[2] : 0.0,
                kernelPeak / kMegabyte, vornimgPeak / kMegabyte, jpegtranPeak / kMegabyte);
    // jpegtran -trim keeps the edges a 90-degree turn leaves in place, the
    // filter drops every partial MCU: only whole-MCU images compare.
    const bool comparable = image.width % 16 == 0 && image.height % 16 == 0;
    const bool agree = !comparable || (SamePicture(ours, reference) && SamePicture(command, reference));
    if (!agree) {
        std::fprintf(stderr, "vornbench: %s: the turned pictures differ\n", image.label.c_str());
    }
    return inProcess && seconds[0] > 0 && seconds[1] > 0 && seconds[2] > 0 && agree;
}

}  // namespace

bool MeasureTransforms(const std::vector<TransformBenchImage>& images, const TransformBenchSettings& settings) {
    std::printf(
        "\nlossless 90-degree turn, median of %d; megapixels per second; filter = fltTransform in this\n"
        "process, vornimg = the whole 'vornimg transform --rotate 90' process, jpegtran = the whole\n"
        "'jpegtran -trim -rotate 90' process; r.filter and r.vornimg = time over jpegtran's (below 1 is\n"
        "faster); peak memory: the filter's kernel pool, the processes' resident sets, in MB\n\n",
        settings.repetitions);
    std::printf("%-22s %11s %8s %8s %8s   %5s %5s  %7s %7s %7s\n", "turn", "size", "filter", "vornimg", "jpegtran",
                "r.flt", "r.img", "k.peak", "img.rss", "jt.rss");
    bool ok = true;
    for (const TransformBenchImage& image : images) {
        // The call stands before the && so that the remaining images are still measured after one
        // has failed.
        ok = MeasureImage(image, settings) && ok;
    }
    return ok;
}

}  // namespace vornbench
