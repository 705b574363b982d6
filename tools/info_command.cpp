// vornimg info: opens each file through the kernel, asks the filter what it
// holds and prints the answer as text or JSON.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "file_info.h"
#include "json_writer.h"
#include "result_names.h"
#include "standard_streams.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace vornimg {

namespace {

// The host options record: only the page-count bit is read.
constexpr size_t kInfoOptionsBytes = kInfoOptionsPageCountByte + 1;

const char kUsage[] =
    "usage: vornimg info [--json] FILE...\n"
    "  prints what the filter reports for each FILE: format code and name, size, bits per\n"
    "  pixel, resolution, orientation, page and flags; - reads standard input\n"
    "  --json  one JSON array with an object per file\n";

// The name may fill its array without a closing zero, so the search for its end stops at the size
// of the array.
std::string RecordName(const FileInfoRecord& info) {
    return std::string(info.name, strnlen(info.name, sizeof info.name));
}

}  // namespace

// The host zeroes both records and asks for the page count of TIFF files.
InfoReport ReadFileInfo(const std::string& file, int32_t page) {
    InfoReport report;
    report.file = file;
    const KernelFile handle = KernelFileOpen(FilterFileName(file), kKernelOpenRead, kKernelPermitRead);
    // The filter is not asked about a file that did not open; the report goes back with the file's
    // name, this result and a zeroed record.
    if (handle == kKernelBadHandle) {
        report.result = kResultCannotOpen;
        return report;
    }
    // The request holds only a pointer to these bytes, so the vector has to outlive the fltInfo
    // call. The page-count byte is the last one in it, as the size is its index plus one.
    std::vector<uint8_t> options(kInfoOptionsBytes, 0);
    options[kInfoOptionsPageCountByte] = 1;
    InfoRequest request{};
    request.fileHandle = handle;
    // The filter fills the record inside the report directly, with no copy afterwards.
    request.fileInfo = &report.info;
    request.infoOptions = options.data();
    request.loadOptions.pageNumber = page;
    report.result = fltInfo(&request);
    // Closed whatever fltInfo returned, so a long list of files does not pile up open handles.
    KernelFileClose(handle);
    return report;
}

// Failures go to standard error, which keeps standard output to one line per file that could be
// read.
void PrintInfoText(const InfoReport& report) {
    if (report.result != kResultSuccess) {
        std::fprintf(stderr, "vornimg: %s\n", FileFailure(report.file, report.result).c_str());
        return;
    }
    const FileInfoRecord& info = report.info;
    // The flags are padded to at least four hex digits: a value of 5 prints as 0x0005.
    std::printf("%s: format %d %s, %dx%d, %d bits, %dx%d dpi, orientation %d, page %d/%d, flags 0x%04" PRIx32 "\n",
                report.file.c_str(), info.format, RecordName(info).c_str(), info.width, info.height,
                info.bitsPerPixel, info.xResolution, info.yResolution, info.orientation, info.pageNumber,
                info.totalPages, info.infoFlags);
}

// The object comes without a comma or line end, which PrintInfoJson adds. The file, result and
// resultName keys are there for a failed file too; the keys from the record follow only on
// success, since a failed report has no record worth printing.
std::string InfoJsonObject(const InfoReport& report) {
    std::string out = "  {\"file\": " + JsonString(report.file) + ", \"result\": " + std::to_string(report.result) +
                      ", \"resultName\": " + JsonString(ResultName(report.result));
    if (report.result == kResultSuccess) {
        const FileInfoRecord& info = report.info;
        // Widening each value to int64_t lets fields of different types share one table. Its order
        // is the order of the keys in the output.
        const std::pair<const char*, int64_t> fields[] = {
            {"format", info.format},
            {"width", info.width},
            {"height", info.height},
            {"bitsPerPixel", info.bitsPerPixel},
            {"sizeBytes", info.sizeBytes},
            {"orientation", info.orientation},
            {"colourOrder", info.colourOrder},
            {"pageNumber", info.pageNumber},
            {"totalPages", info.totalPages},
            {"xResolution", info.xResolution},
            {"yResolution", info.yResolution},
            {"infoFlags", info.infoFlags},
            {"ifdOffset", info.ifdOffset},
        };
        out += ", \"name\": " + JsonString(RecordName(info));
        for (const auto& [key, value] : fields) {
            out += ", \"" + std::string(key) + "\": " + std::to_string(value);
        }
    }
    return out + "}";
}

void PrintInfoJson(const std::vector<InfoReport>& reports) {
    std::printf("[\n");
    for (size_t i = 0; i < reports.size(); ++i) {
        // Commas go between objects only: of three, the first two get one. Comparing i + 1 with
        // the size avoids a subtraction from an unsigned number, and an empty list prints just the
        // two brackets.
        std::printf("%s%s\n", InfoJsonObject(reports[i]).c_str(), i + 1 < reports.size() ? "," : "");
    }
    std::printf("]\n");
}

// The arguments start behind the command's name, so the loop begins at 0. The whole list is parsed
// before a file is opened, which lets --json stand anywhere among the names. The exit status is
// kExitUsage for bad arguments and kExitFileFailed once a file fails.
int RunInfo(int argc, char** argv) {
    bool json = false;
    std::vector<std::string> files;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s", kUsage);
            // Help ends the run at once, even after file names, unless an unknown option came
            // before it.
            return kExitOk;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "vornimg info: unknown option '%s'\n%s", argv[i], kUsage);
            return kExitUsage;
        } else {
            files.emplace_back(argv[i]);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "vornimg info: needs at least one file\n%s", kUsage);
        return kExitUsage;
    }
    if (std::count(files.begin(), files.end(), "-") > 1) {
        std::fprintf(stderr, "vornimg info: standard input (-) can be read once\n%s", kUsage);
        return kExitUsage;
    }
    // Declared outside the condition so that it lives until the function returns, past the loop
    // that reads the files.
    StandardInputFile standardInput;
    if (std::count(files.begin(), files.end(), "-") == 1) {
        const std::string failure = standardInput.Open();
        if (!failure.empty()) {
            std::fprintf(stderr, "vornimg info: %s\n", failure.c_str());
            return kExitFileFailed;
        }
    }
    std::vector<InfoReport> reports;
    int status = kExitOk;
    // A failed file does not stop the others; the status it sets stays, even when later files
    // succeed.
    for (const std::string& file : files) {
        reports.push_back(ReadFileInfo(file, 1));
        if (reports.back().result != kResultSuccess) {
            status = kExitFileFailed;
        }
        // Text appears as each file is done, while JSON waits for all reports because they form a
        // single array.
        if (!json) {
            PrintInfoText(reports.back());
        }
    }
    if (json) {
        PrintInfoJson(reports);
    }
    return status;
}

}  // namespace vornimg
