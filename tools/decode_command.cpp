// vornimg decode: decodes one page of a file through the filter's row
// callback, as a host does, and writes the rows into a PNG, PGM/PPM or BMP
// file as they come.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__))
#include <cpuid.h>
// cpuid.h comes with GCC and Clang and the instruction exists on x86 only, so other builds take
// the fixed answer in ProcessorLevelOfThisMachine.
#define VORNIMG_HAVE_CPUID 1
#else
#define VORNIMG_HAVE_CPUID 0
#endif

#include "arguments.h"
#include "batch.h"
#include "commands.h"
#include "picture_writer.h"
#include "result_names.h"
#include "row_sink.h"
#include "standard_streams.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace vornimg {

namespace {

const char kUsage[] =
    "usage: vornimg decode [--region X,Y,W,H] [--page N] [--level 0|1|2] [--passes N]\n"
    "                      [--to png|ppm|pgm|bmp] IN OUT\n"
    "       vornimg decode [OPTIONS] [--to png|ppm|pgm|bmp] [--jobs N] -o DIR IN...\n"
    "  OUT's extension picks the picture format: .png, .ppm/.pgm/.pnm or .bmp;\n"
    "  IN - reads standard input, OUT - writes standard output (with --to)\n"
    "  --to      the picture format, whatever OUT's name says; with -o, that of the\n"
    "            files in DIR (default: png); ppm and pgm both write the portable map\n"
    "            that fits the picture (P5 grey, P6 colour)\n"
    "  -o        decode every IN into DIR, each named after its input\n"
    "  --jobs    how many files to decode at once (default: one per processor)\n"
    "  --region  decode only W x H pixels from column X, row Y\n"
    "  --page    the page of a multi-page file (1 = the first)\n"
    "  --level   kernel family: 0 plain, 1 16-bit lanes, 2 their extended form\n"
    "            (default: the best this processor runs)\n"
    "  --passes  progressive display: write the picture after every pass the\n"
    "            filter delivers, as OUT-1, OUT-2, ... (N > 1: after the first\n"
    "            N - 1 scans and at the end; 1: at the end; -1: after the first\n"
    "            DC and AC scans; -2: after every scan)\n";

// Filled by ParseArguments. An empty outputDirectory means the single-file form, which uses input
// and output; otherwise inputs holds the files, and DecodeBatch makes one copy per file with its
// own input and output.
struct DecodeOptions {
    std::string input;
    std::string output;
    // The batch form: every input decoded into the directory.
    std::vector<std::string> inputs;
    std::string outputDirectory;
    // Kept with its dot. The single-file form reads it only when formatGiven is set; the batch
    // form hands it to PlanBatch either way, hence the default.
    std::string extension = ".png";
    bool formatGiven = false;
    // Set by -o and --jobs but not by --to, which both forms accept.
    bool batchOptionGiven = false;
    unsigned jobs = DefaultJobCount();
    // The four region fields count only while this is true.
    bool useRegion = false;
    int32_t regionX = 0;
    int32_t regionY = 0;
    int32_t regionWidth = 0;
    int32_t regionHeight = 0;
    int32_t page = 1;
    int32_t level = -1;  // -1: leave the choice to the filter
    // Kept apart from passes because the default of 1 is also a value the user may give, so the
    // number alone cannot tell whether --passes was there.
    bool perPass = false;
    int32_t passes = 1;
};

// Rows arrive in image coordinates with the region's pixels at their image
// columns; the sink writes them into the picture file.
int32_t VORN_CALL CollectRows(uintptr_t, HostBitmap* bitmap, const uint8_t* rows, uint32_t, int32_t firstRow,
                              int32_t rowCount, uintptr_t userData) {
    // The address LoadRows stored in the request. The sink belongs to DecodeOne, so it outlives
    // the fltLoad call that runs this callback.
    auto& sink = *reinterpret_cast<RowSink*>(userData);
    // The sink's return value goes straight back to the filter as the callback's answer.
    return sink.Deliver(rows, static_cast<size_t>(bitmap->bytesPerLine), firstRow, rowCount, bitmap->height);
}

// The level the filter would detect: SSE or SSE2 gives 2, MMX alone 1.
int32_t ProcessorLevelOfThisMachine() {
#if VORNIMG_HAVE_CPUID
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    // Leaf 1 holds the feature bits; __get_cpuid returns 0 when the processor does not offer that
    // leaf, and then only the plain kernels are assumed.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return 0;
    }
    // In EDX, bit 25 is SSE, bit 26 SSE2 and, below, bit 23 MMX. The higher level must be tested
    // first, as processors with SSE also report MMX.
    if ((edx & ((1u << 25) | (1u << 26))) != 0) {
        return 2;
    }
    return (edx & (1u << 23)) != 0 ? 1 : 0;
#else
    // With no way to ask, RunDecode refuses --level 1 and 2, while the default of -1 still passes.
    return 0;
#endif
}

// Turns a level into flags that hold the filter back: 0 asks for the plain kernels, 1 only rules
// out level 2. Level 2 and the unset -1 both give no flags and so leave the filter its own choice.
uint32_t LevelFlags(int32_t level) {
    switch (level) {
        case 0:
            return kLoadPlainKernels;
        case 1:
            return kLoadNoLevel2;
        default:
            return 0;
    }
}

bool ParseRegion(const char* text, DecodeOptions& options) {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    int used = 0;
    // The %n stores how many characters were read and does not count among the four conversions.
    // For "10,20,300,200" it gives 13, where the string must end, so "10,20,300,200x" is refused.
    // The || order matters: used is meaningful only once all four numbers have matched.
    if (std::sscanf(text, "%" SCNd32 ",%" SCNd32 ",%" SCNd32 ",%" SCNd32 "%n", &x, &y, &w, &h, &used) != 4 ||
        text[used] != '\0' || x < 0 || y < 0 || w <= 0 || h <= 0) {
        return false;
    }
    // The options change only after every check has passed, so a refused region leaves them as
    // they were.
    options.useRegion = true;
    options.regionX = x;
    options.regionY = y;
    options.regionWidth = w;
    options.regionHeight = h;
    return true;
}

// Returns the exit status so that a check can report and leave in one statement. The message goes
// through %s because it may quote user text containing percent signs.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "vornimg decode: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

// -o, --jobs (the batch form's) and --to; returns an empty string, or what was wrong.
std::string TakeBatchOption(const std::string& option, const char* value, DecodeOptions& options) {
    if (option != "--to") {
        options.batchOptionGiven = true;
    }
    if (option == "-o") {
        options.outputDirectory = value;
        return options.outputDirectory.empty() ? "-o needs a directory" : "";
    }
    if (option == "--jobs") {
        return ParseJobCount(value, &options.jobs) ? ""
                                                   : "--jobs takes a count from 1, not '" + std::string(value) + "'";
    }
    // ParseArguments sends only -o, --to and --jobs here, so what remains is --to. A new option
    // added there needs its own branch above this line.
    const std::string format = value;
    if (format != "png" && format != "ppm" && format != "pgm" && format != "bmp") {
        return "--to takes png, ppm, pgm or bmp, not '" + format + "'";
    }
    options.extension = "." + format;
    options.formatGiven = true;
    return {};
}

// The picture format: --to, else OUT's extension.
PictureKind OutputKind(const DecodeOptions& options) {
    return PictureKindForPath(options.formatGiven ? options.extension : options.output);
}

int CheckSingleOutput(const DecodeOptions& options) {
    // This comes first because the later checks assume a known format; "-" has no extension, so it
    // gets past here only with --to.
    if (OutputKind(options) == PictureKind::kUnknown) {
        return UsageError(IsStandardStream(options.output)
                              ? "standard output (-) takes its picture format from --to"
                              : "cannot tell the picture format of '" + options.output +
                                    "' (use .png, .ppm, .pgm, .pnm or .bmp, or --to)");
    }
    if (IsStandardStream(options.output) && options.perPass) {
        return UsageError("--passes writes a file per pass, not standard output");
    }
    if (IsStandardStream(options.output) && StandardOutputIsTerminal()) {
        return UsageError("will not write a picture to a terminal: redirect standard output");
    }
    return kExitOk;
}

// With -o every file named is an input; without it, one input and its output.
int CheckPositionals(const std::vector<std::string>& positional, DecodeOptions& options) {
    if (options.outputDirectory.empty()) {
        // An empty -o value has already been refused while parsing, so with no directory set only
        // --jobs can have raised this flag.
        if (options.batchOptionGiven) {
            return UsageError("--jobs goes with -o DIR");
        }
        if (positional.size() != 2) {
            return UsageError(positional.size() > 2 ? "too many files" : "needs an input and an output file");
        }
        options.input = positional[0];
        options.output = positional[1];
        return CheckSingleOutput(options);
    }
    if (positional.empty()) {
        return UsageError("-o needs at least one input file");
    }
    // A bare "-" reaches the positionals like any file name, so it has to be caught here.
    if (std::count(positional.begin(), positional.end(), "-") > 0) {
        return UsageError("standard input (-) goes with the single-file form, not -o DIR");
    }
    if (options.perPass) {
        return UsageError("--passes writes a file per pass and takes a single input and output");
    }
    if (!IsDirectory(options.outputDirectory)) {
        return UsageError("-o needs an existing directory, not '" + options.outputDirectory + "'");
    }
    options.inputs = positional;
    return kExitOk;
}

// Parses the arguments; returns kExitOk, or the status to exit with.
int ParseArguments(int argc, char** argv, DecodeOptions& options) {
    std::vector<std::string> positional;
    // Starts at 0: argv must hold only what follows the command name, or that name would be taken
    // for a file.
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--help") {
            std::printf("%s", kUsage);
            // A negative value means help was shown; RunDecode turns it into kExitOk without
            // decoding anything.
            return -1;
        }
        if (argument == "--region" || argument == "--page" || argument == "--level" || argument == "--passes") {
            if (!hasValue) {
                return UsageError(argument + " needs a value");
            }
            // The next argument is taken whatever it looks like, so "--passes -2" reads -2 as the
            // value and not as an unknown option.
            const char* value = argv[++i];
            if (argument == "--region" && !ParseRegion(value, options)) {
                return UsageError("--region takes X,Y,W,H with X, Y >= 0 and W, H > 0, not '" + std::string(value) +
                                  "'");
            }
            if (argument == "--page" && !ParseInteger(value, 1, INT32_MAX, &options.page)) {
                return UsageError("--page takes a page number from 1, not '" + std::string(value) + "'");
            }
            // The parser's range is wide here; the second test sets the real limit, and is reached
            // only when a number was stored.
            if (argument == "--level" && (!ParseInteger(value, 0, INT32_MAX, &options.level) || options.level > 2)) {
                return UsageError("--level takes 0, 1 or 2, not '" + std::string(value) + "'");
            }
            if (argument == "--passes") {
                if (!ParseInteger(value, -2, INT32_MAX, &options.passes)) {
                    return UsageError("--passes takes a number from -2, not '" + std::string(value) + "'");
                }
                options.perPass = true;
            }
            continue;
        }
        if (argument == "-o" || argument == "--to" || argument == "--jobs") {
            if (!hasValue) {
                return UsageError(argument + " needs a value");
            }
            const std::string failure = TakeBatchOption(argument, argv[++i], options);
            if (!failure.empty()) {
                return UsageError(failure);
            }
            continue;
        }
        // The size test lets a lone "-" through as a file name, the sign for a standard stream.
        if (argument.size() > 1 && argument[0] == '-') {
            return UsageError("unknown option '" + argument + "'");
        }
        positional.push_back(argument);
    }
    // Checked after the loop, so options may stand before, between or after the file names.
    return CheckPositionals(positional, options);
}

// What fltInfo tells about the page: size and bits per pixel.
int32_t ReadPageInfo(const DecodeOptions& options, FileInfoRecord& info) {
    const KernelFile handle = KernelFileOpen(FilterFileName(options.input), kKernelOpenRead, kKernelPermitRead);
    if (handle == kKernelBadHandle) {
        // Reported as a filter result, so that DecodeOne words it through FilterFailure like any
        // other failed query.
        return kResultCannotOpen;
    }
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    request.loadOptions.pageNumber = options.page;
    const int32_t result = fltInfo(&request);
    // Closed before the result is looked at, so the handle is released on failure too.
    KernelFileClose(handle);
    return result;
}

// How one file's decode ended: the exit status, and the message to show
// when it failed.
struct Outcome {
    // The status is what the single-file form exits with; the batch form passes on only the
    // message, so every failure needs one.
    int status = kExitOk;
    std::string message;
    int32_t passesWritten = 0;
};

Outcome Failed(int status, std::string message) {
    Outcome outcome;
    outcome.status = status;
    outcome.message = std::move(message);
    return outcome;
}

Outcome FilterFailure(const DecodeOptions& options, int32_t result) {
    return Failed(kExitFileFailed, FileFailure(options.input, result));
}

// The rectangle to write, clipped to the image; empty when the region lies
// outside it.
bool ClipRegion(const DecodeOptions& options, const FileInfoRecord& info, RowSinkPlan& plan) {
    // Start from the image's far edges and pull them in to the region's. For an 800x600 image and
    // region 700,500,200,200, right is min(800, 900) = 800 and bottom min(600, 700) = 600, which
    // leaves 100x100 pixels at 700,500.
    int32_t right = info.width;
    int32_t bottom = info.height;
    if (options.useRegion) {
        plan.left = options.regionX;
        plan.top = options.regionY;
        // The sum is made in 64 bits because column plus width can pass INT32_MAX. The minimum is
        // never above the image's width, so the cast back loses nothing.
        right = static_cast<int32_t>(std::min<int64_t>(right, int64_t{options.regionX} + options.regionWidth));
        bottom = static_cast<int32_t>(std::min<int64_t>(bottom, int64_t{options.regionY} + options.regionHeight));
    }
    // Also true for an image without pixels when no region was given; NothingToDecode tells the
    // two cases apart.
    if (plan.left >= right || plan.top >= bottom) {
        return false;
    }
    plan.width = right - plan.left;
    plan.height = bottom - plan.top;
    return true;
}

// The bitmap is a description only: the rows go from the callback into the
// picture file.
int32_t LoadRows(const DecodeOptions& options, const FileInfoRecord& info, RowSink& sink, std::string& failure) {
    HostBitmap bitmap{};
    if (KernelInitBitmap(&bitmap, kHostBitmapRecordSize, info.width, info.height, info.bitsPerPixel) != kKernelOk) {
        // Setting failure marks an error found before the filter ran; DecodeOne then shows this
        // text in place of the returned code.
        failure = DisplayName(options.input) + ": the imaging kernel cannot hold a bitmap of " +
                  std::to_string(info.width) + "x" + std::to_string(info.height) + " pixels";
        return kResultNoMemory;
    }
    LoadRequest request{};
    request.fileName = FilterFileName(options.input);
    request.bitmap = &bitmap;
    request.rowCallback = CollectRows;
    request.userData = reinterpret_cast<uintptr_t>(&sink);
    // Files are read in 64 KB pieces: fewer reads than the filter's default.
    request.inputBufferSize = 65536;
    // The filter gets the region as the user gave it; the clipped rectangle is only in the sink's
    // plan.
    request.useRegion = options.useRegion ? 1 : 0;
    request.regionX = options.regionX;
    request.regionY = options.regionY;
    request.regionWidth = options.regionWidth;
    request.regionHeight = options.regionHeight;
    // The same page number as in ReadPageInfo, since the bitmap and the sink's plan were made from
    // that page's size and depth.
    request.loadOptions.pageNumber = options.page;
    request.loadOptions.flags = LevelFlags(options.level);
    request.loadOptions.passes = options.passes;
    const int32_t result = fltLoad(&request);
    // The filter may have given an 8-bit bitmap its grey palette.
    KernelBitmapFree(&bitmap, 1);
    return result;
}

// A region outside the image is the caller's mistake; an image without
// pixels is the file's.
Outcome NothingToDecode(const DecodeOptions& options, const FileInfoRecord& info) {
    const std::string size = std::to_string(info.width) + "x" + std::to_string(info.height);
    if (options.useRegion) {
        return Failed(kExitUsage, DisplayName(options.input) + ": the region lies outside the " + size + " image");
    }
    return Failed(kExitFileFailed, DisplayName(options.input) + ": the filter reports an empty " + size + " image");
}

// Decodes options.input into options.output, the rows written as they
// come; every call has its own records, so files decode side by side.
Outcome DecodeOne(const DecodeOptions& options) {
    FileInfoRecord info{};
    const int32_t infoResult = ReadPageInfo(options, info);
    // Nothing can be planned without the page's size and depth, so a failed query ends here,
    // before there is a sink.
    if (infoResult != kResultSuccess) {
        return FilterFailure(options, infoResult);
    }
    RowSinkPlan plan;
    plan.layout = LayoutForBits(info.bitsPerPixel);
    plan.kind = OutputKind(options);
    plan.output = options.output;
    plan.perPass = options.perPass;
    plan.wholeRedelivery = (info.infoFlags & (kInfoProgressive | kInfoTiffContainer)) != 0;
    if (!ClipRegion(options, info, plan)) {
        return NothingToDecode(options, info);
    }
    // Asked before the sink exists and any row is decoded, so a picture the format cannot take
    // fails early. The shape is that of the clipped rectangle, not of the whole image.
    if (const std::string bad = CheckPictureShape(plan.kind, ShapeOfPlan(plan)); !bad.empty()) {
        return Failed(kExitFileFailed, bad);
    }
    RowSink sink(plan);
    std::string failure;
    const int32_t result = LoadRows(options, info, sink, failure);
    // These texts come before the filter's result because they name the actual cause. At most one
    // is set: when LoadRows fails on its own, the filter never ran and the sink got no rows.
    if (!failure.empty() || !sink.failure().empty()) {
        return Failed(kExitFileFailed, failure.empty() ? sink.failure() : failure);
    }
    // kResultLastRowsDelivered counts as success as well.
    if (result != kResultSuccess && result != kResultLastRowsDelivered) {
        return FilterFailure(options, result);
    }
    if (sink.outOfRange()) {
        return Failed(kExitFileFailed, DisplayName(options.input) + ": the filter delivered rows outside the image");
    }
    // Called only when the load and the range check went well; a failure here still fails the
    // file.
    if (const std::string unwritten = sink.Finish(); !unwritten.empty()) {
        return Failed(kExitFileFailed, unwritten);
    }
    Outcome outcome;
    outcome.passesWritten = sink.passesWritten();
    return outcome;
}

int DecodeSingleFile(const DecodeOptions& options) {
    // Declared outside the if so that it lives until DecodeOne returns. DecodeOne opens the input
    // twice, once for the page info and once for the rows, which a plain pipe would not allow.
    StandardInputFile standardInput;
    if (IsStandardStream(options.input)) {
        const std::string failure = standardInput.Open();
        if (!failure.empty()) {
            std::fprintf(stderr, "vornimg decode: %s\n", failure.c_str());
            return kExitFileFailed;
        }
    }
    const Outcome outcome = DecodeOne(options);
    if (outcome.status != kExitOk) {
        std::fprintf(stderr, "vornimg decode: %s\n", outcome.message.c_str());
        return outcome.status;
    }
    // This line goes to standard output, which cannot be carrying the picture: CheckSingleOutput
    // refuses --passes together with "-".
    if (options.perPass) {
        std::printf("%s: %d passes written\n", DisplayName(options.input).c_str(), outcome.passesWritten);
    }
    return kExitOk;
}

int DecodeBatch(const DecodeOptions& options) {
    const std::vector<BatchFile> files = PlanBatch(options.outputDirectory, options.inputs, options.extension);
    // The list of inputs is dropped from the copy, because each job copies these options again and
    // would otherwise carry every file name along.
    DecodeOptions shared = options;
    shared.inputs.clear();
    // Jobs may run at once: each only reads shared and changes its own copy, so no lock is needed
    // here.
    return RunBatch("decode", files, options.jobs, [&shared](const BatchFile& file) {
        DecodeOptions one = shared;
        one.input = file.input;
        one.output = file.output;
        // An empty message stands for success; the status in the Outcome is not passed on.
        return DecodeOne(one).message;
    });
}

}  // namespace

int RunDecode(int argc, char** argv) {
    DecodeOptions options;
    const int parsed = ParseArguments(argc, argv, options);
    if (parsed != kExitOk) {
        return parsed < 0 ? kExitOk : parsed;
    }
    // The default of -1 is never above the processor's level, so only an explicit --level can
    // fail. With MMX alone the limit is 1, and --level 2 stops here before any file is opened.
    if (options.level > ProcessorLevelOfThisMachine()) {
        std::fprintf(stderr, "vornimg decode: this processor runs kernel levels up to %d, not %d\n",
                     ProcessorLevelOfThisMachine(), options.level);
        return kExitUsage;
    }
    return options.outputDirectory.empty() ? DecodeSingleFile(options) : DecodeBatch(options);
}

}  // namespace vornimg
