// vornlevels: the filter's own decode throughput at each kernel level, with
// nothing but the filter and the kernel layer, so that the 32-bit Windows
// build (run under Wine) and the 64-bit Linux build measure the same files
// the same way. Each file is decoded through fltLoad with a callback that
// copies every delivered band into the host's pixels, at levels 0, 1 and 2,
// and at levels 1 and 2 once more with the AVX2 twins held back (the SSE2
// twins stand in), the decodes taking turns. It links the static core, the
// objects the shared filter is made of, for the hook that holds AVX2 back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernels/processor_level.h"
#include "host_pixels.h"
#include "median_time.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace {

using vornbench::CopyRows;
using vornbench::FrameSize;
using vornbench::HostPixels;
using vornbench::ReadFrameSize;

const char kUsage[] =
    "usage: vornlevels [--repetitions N] FILE...\n"
    "  prints the median decode throughput (megapixels per second) of each FILE through\n"
    "  fltLoad at kernel levels 0, 1 and 2, and at levels 1 and 2 with the SSE2 twins in\n"
    "  place of the AVX2 ones (default 7 rounds).\n";

#if defined(_WIN32) && !defined(_WIN64)
const char kBuild[] = "32-bit Windows";
#elif defined(__x86_64__) || defined(_WIN64)
const char kBuild[] = "64-bit";
#else
const char kBuild[] = "32-bit";
#endif


// One decode as a host does it, reading the file in 64 KB pieces; whether
// it succeeded.
bool LoadWithFilter(const std::string& path, const FrameSize& size, uint32_t flags, HostPixels& pixels) {
    HostBitmap bitmap{};
    if (KernelInitBitmap(&bitmap, kHostBitmapRecordSize, size.width, size.height, size.bits) != kKernelOk) {
        return false;
    }
    pixels.stride = bitmap.bytesPerLine;
    pixels.bytes.resize(static_cast<size_t>(bitmap.bytesPerLine) * static_cast<size_t>(size.height));
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = CopyRows;
    request.userData = reinterpret_cast<uintptr_t>(&pixels);
    request.inputBufferSize = 65536;
    request.loadOptions.pageNumber = 1;
    request.loadOptions.flags = flags;
    const int32_t result = fltLoad(&request);
    KernelBitmapFree(&bitmap, 1);
    return result == 1 || result == 2;
}

struct Contender {
    const char* name;
    uint32_t flags;
    bool sse2Twins;
};

const Contender kContenders[] = {{"level 0", kLoadPlainKernels, false},
                                 {"level 1", kLoadNoLevel2, false},
                                 {"level 2", 0, false},
                                 {"l1 sse2", kLoadNoLevel2, true},
                                 {"l2 sse2", 0, true}};

bool MeasureFile(const std::string& path, int32_t repetitions) {
    FrameSize size;
    if (!ReadFrameSize(path, size)) {
        std::printf("%-24s  the filter cannot read it\n", path.c_str());
        return false;
    }
    HostPixels pixels;
    std::vector<std::function<bool()>> runs;
    for (const Contender& contender : kContenders) {
        runs.emplace_back([&path, &size, &pixels, contender] {
            if (contender.sse2Twins) {
                vorn::internal::DisableAvx2Twins();
            }
            const bool ok = LoadWithFilter(path, size, contender.flags, pixels);
            vorn::internal::ClearProcessorOverride();
            return ok;
        });
    }
    const std::vector<double> medians = vornbench::MedianSecondsInTurn(repetitions, runs);
    const double megapixels = static_cast<double>(size.width) * size.height / 1e6;
    std::printf("%-24s %5dx%-5d", path.c_str(), size.width, size.height);
    bool ok = true;
    std::vector<double> rates;
    for (double seconds : medians) {
        ok = ok && seconds > 0;
        rates.push_back(seconds > 0 ? megapixels / seconds : 0.0);
        std::printf(" %8.1f", rates.back());
    }
    std::printf(" %8.2f\n", rates[4] > 0 ? rates[2] / rates[4] : 0.0);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int32_t repetitions = 7;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--repetitions" && i + 1 < argc) {
            repetitions = std::atoi(argv[++i]);
        } else if (!argument.empty() && argument[0] != '-') {
            files.push_back(argument);
        } else {
            files.clear();
            break;
        }
    }
    if (files.empty() || repetitions <= 0) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    std::printf("%s build, %s twins; median of %d decodes through fltLoad, megapixels per second;\n"
                "sse2 = the SSE2 twins in place of the AVX2 ones; l2/sse2 = level 2 over l2 sse2\n\n",
                kBuild, vorn::ProcessorHasAvx2() ? "AVX2" : "SSE2", repetitions);
    std::printf("%-24s %11s", "image", "size");
    for (const Contender& contender : kContenders) {
        std::printf(" %8s", contender.name);
    }
    std::printf(" %8s\n", "l2/sse2");
    bool ok = true;
    for (const std::string& file : files) {
        ok = MeasureFile(file, repetitions) && ok;
    }
    return ok ? 0 : 1;
}
