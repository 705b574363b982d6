// vornimg transform: turns or mirrors a file without decoding it to pixels,
// into a second file or in place.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "result_names.h"
#include "standard_streams.h"
#include "vornflt/vornflt.h"

namespace vornimg {

namespace {

// Reads one operation and one or two file names from the command line and has the filter library
// carry the operation out on the files. RunTransform answers --help first, then ParseArguments
// fills a TransformArguments and refuses what cannot work, and Transform turns that into a single
// fltTransform request. Transform does not check the combination of options and files again, so it
// must only get arguments that ParseArguments accepted.
const char kTransformUsage[] =
    "usage: vornimg transform (--rotate 90|180|270 | --flip-h | --flip-v | --transpose | --transverse) IN [OUT]\n"
    "  turns IN without loss into OUT, or in place without OUT; a JPEG file in its DCT coefficients\n"
    "  (a partial MCU row at the bottom and column at the right are dropped), a VORN file or a TIFF\n"
    "  page by its stored orientation; - reads standard input or writes standard output\n"
    "  --rotate 90|180|270  turn clockwise by that many degrees\n"
    "  --flip-h             exchange left and right\n"
    "  --flip-v             exchange top and bottom\n"
    "  --transpose          exchange rows and columns (across the top-left to bottom-right diagonal)\n"
    "  --transverse         exchange rows and columns across the other diagonal\n";

int UsageError(const std::string& message) {
    std::fprintf(stderr, "vornimg transform: %s\n%s", message.c_str(), kTransformUsage);
    return kExitUsage;
}

// operation keeps only the last option read, so operations counts them: two options, even the same
// one twice, make the count 2 and are refused. files decides which name the next file argument
// fills and tells a missing OUT from a given one.
struct TransformArguments {
    uint32_t operation = 0;
    int operations = 0;
    std::string input;
    std::string output;
    int files = 0;
};

bool ParseRotation(const char* text, uint32_t* operation) {
    if (std::strcmp(text, "90") == 0) {
        *operation = kTransformRotate90;
    } else if (std::strcmp(text, "180") == 0) {
        *operation = kTransformRotate180;
    } else if (std::strcmp(text, "270") == 0) {
        *operation = kTransformRotate270;
    } else {
        return false;
    }
    return true;
}

// The operation an option names, or false when it names none.
bool OperationOption(const char* option, uint32_t* operation) {
    // A transpose is a clockwise quarter turn followed by a left-right mirror, a transverse the
    // same turn followed by a top-bottom mirror. With the rows ab and cd, the turn gives ca and
    // db; mirroring left to right then gives ac and bd, mirroring top to bottom gives db and ca.
    if (std::strcmp(option, "--flip-h") == 0) {
        *operation = kTransformReverse;
    } else if (std::strcmp(option, "--flip-v") == 0) {
        *operation = kTransformFlip;
    } else if (std::strcmp(option, "--transpose") == 0) {
        *operation = kTransformRotate90 | kTransformReverse;
    } else if (std::strcmp(option, "--transverse") == 0) {
        *operation = kTransformRotate90 | kTransformFlip;
    } else {
        return false;
    }
    return true;
}

int ParseArguments(int argc, char** argv, TransformArguments* arguments) {
    for (int i = 0; i < argc; ++i) {
        const char* argument = argv[i];
        uint32_t operation = 0;
        if (std::strcmp(argument, "--rotate") == 0) {
            if (i + 1 >= argc || !ParseRotation(argv[i + 1], &operation)) {
                return UsageError("--rotate takes 90, 180 or 270");
            }
            // The degrees belong to --rotate; without this step the loop would take them for a
            // file name.
            ++i;
        } else if (!OperationOption(argument, &operation)) {
            // A lone - passes as a file name, since it stands for a standard stream.
            if (argument[0] == '-' && argument[1] != '\0') {
                return UsageError("unknown option '" + std::string(argument) + "'");
            }
            (arguments->files == 0 ? arguments->input : arguments->output) = argument;
            if (++arguments->files > 2) {
                return UsageError("takes one input and at most one output file");
            }
            continue;
        }
        arguments->operation = operation;
        ++arguments->operations;
    }
    if (arguments->operations != 1) {
        return UsageError("needs exactly one of --rotate, --flip-h, --flip-v, --transpose and --transverse");
    }
    if (arguments->files == 0) {
        return UsageError("needs a file to transform");
    }
    if (arguments->files == 1 && IsStandardStream(arguments->input)) {
        return UsageError("changes IN in place without OUT, which standard input (-) cannot be");
    }
    if (IsStandardStream(arguments->output) && StandardOutputIsTerminal()) {
        return UsageError("will not write an image file to a terminal: redirect standard output");
    }
    return kExitOk;
}

int Transform(const TransformArguments& arguments) {
    // Registered first, so that the source's name opens standard input,
    // registered after it.
    StandardOutputFile standardOutput;
    StandardInputFile standardInput;
    const bool toStandardOutput = IsStandardStream(arguments.output);
    const std::string outputOpened = toStandardOutput ? standardOutput.Open() : std::string();
    const std::string inputOpened = IsStandardStream(arguments.input) ? standardInput.Open() : std::string();
    // Open returns an empty string on success and otherwise the message to show.
    if (!outputOpened.empty() || !inputOpened.empty()) {
        std::fprintf(stderr, "vornimg transform: %s\n", (outputOpened + inputOpened).c_str());
        return kExitFileFailed;
    }
    // The braces zero the fields that are not set below. Without OUT the target name is null,
    // which asks for the change in place; a given OUT is passed as a pointer into arguments, which
    // outlives the call.
    TransformRequest request{};
    request.sourceName = FilterFileName(arguments.input);
    // The second memory file goes by the kernel's other name.
    request.targetName = toStandardOutput ? "Dummy" : (arguments.files == 2 ? arguments.output.c_str() : nullptr);
    request.operation = arguments.operation;
    request.loadOptions.pageNumber = 1;
    const int32_t result = fltTransform(&request);
    if (result != kResultSuccess) {
        std::fprintf(stderr, "vornimg transform: %s: cannot transform: %s\n", DisplayName(arguments.input).c_str(),
                     FileReason(arguments.input, result).c_str());
        return kExitFileFailed;
    }
    // A failed transform has returned above, so Deliver only runs after a successful one. Its own
    // failure must change the exit status too, or a script would take an undelivered result for a
    // good one.
    if (toStandardOutput) {
        if (const std::string delivered = standardOutput.Deliver(); !delivered.empty()) {
            std::fprintf(stderr, "vornimg transform: %s\n", delivered.c_str());
            return kExitFileFailed;
        }
    }
    return kExitOk;
}

}  // namespace

int RunTransform(int argc, char** argv) {
    // This scan runs before any parsing, so --help wins wherever it stands, even after an invalid
    // option.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s", kTransformUsage);
            return kExitOk;
        }
    }
    TransformArguments arguments;
    if (const int status = ParseArguments(argc, argv, &arguments); status != kExitOk) {
        return status;
    }
    return Transform(arguments);
}

}  // namespace vornimg
