// vornimg pages and vornimg delete-page: the pages of a multi-page file, one
// report each, and removing one page in place.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "file_info.h"
#include "result_names.h"
#include "standard_streams.h"
#include "vornflt/vornflt.h"

namespace vornimg {

namespace {

const char kPagesUsage[] =
    "usage: vornimg pages [--json] FILE\n"
    "  what the filter reports for every page of FILE, a line (or a JSON object) each;\n"
    "  - reads standard input\n"
    "  --json  one JSON array with an object per page\n";

const char kDeleteUsage[] =
    "usage: vornimg delete-page FILE N\n"
    "  removes page N (1 = the first) from the multi-page TIFF file FILE, in place\n";

int UsageError(const char* command, const std::string& message, const char* usage) {
    std::fprintf(stderr, "vornimg %s: %s\n%s", command, message.c_str(), usage);
    return kExitUsage;
}

// Takes a whole decimal number from 1 to INT32_MAX and leaves *page alone on failure.
bool ParsePageNumber(const char* text, int32_t* page) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    // In order: no digits at all, something after the number as in "3x", a value too large for
    // long, then the page range. The INT32_MAX test matters where long has 64 bits, as the cast
    // below would otherwise cut the value.
    if (end == text || *end != '\0' || errno != 0 || parsed < 1 || parsed > INT32_MAX) {
        return false;
    }
    *page = static_cast<int32_t>(parsed);
    return true;
}

// Every page up to the count the first one reports; a file that is not
// paged reports one page.
std::vector<InfoReport> ReadEveryPage(const std::string& file) {
    std::vector<InfoReport> reports{ReadFileInfo(file, 1)};
    const InfoReport& first = reports.front();
    // Copied out before the loop, because push_back may move the reports and leave first dangling.
    // If page 1 fails, the total is 1 and its report, with the failure, is the only one.
    const int32_t total = first.result == kResultSuccess ? first.info.totalPages : 1;
    // A total of 3 reads pages 2 and 3 here; a total of 0 or 1 reads nothing more.
    for (int32_t page = 2; page <= total; ++page) {
        reports.push_back(ReadFileInfo(file, page));
    }
    return reports;
}

}  // namespace

int RunPages(int argc, char** argv) {
    bool json = false;
    std::vector<std::string> files;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s", kPagesUsage);
            return kExitOk;
        }
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return UsageError("pages", "unknown option '" + std::string(argv[i]) + "'", kPagesUsage);
        } else {
            // A lone "-" counts as a file, since the option test above wants a second character.
            files.emplace_back(argv[i]);
        }
    }
    if (files.size() != 1) {
        return UsageError("pages", "needs one file", kPagesUsage);
    }
    // Declared outside the if so that standard input stays registered while ReadEveryPage runs.
    StandardInputFile standardInput;
    if (IsStandardStream(files.front())) {
        const std::string failure = standardInput.Open();
        if (!failure.empty()) {
            std::fprintf(stderr, "vornimg pages: %s\n", failure.c_str());
            return kExitFileFailed;
        }
    }
    const std::vector<InfoReport> reports = ReadEveryPage(files.front());
    int status = kExitOk;
    for (const InfoReport& report : reports) {
        if (report.result != kResultSuccess) {
            // One page that fails makes the whole command fail, but the remaining pages are still
            // reported.
            status = kExitFileFailed;
        }
        if (!json) {
            PrintInfoText(report);
        }
    }
    // Printed after the loop because the reports form one array.
    if (json) {
        PrintInfoJson(reports);
    }
    return status;
}

int RunDeletePage(int argc, char** argv) {
    // Looked for before the arguments are counted, so that "delete-page --help", a single
    // argument, is not refused.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s", kDeleteUsage);
            return kExitOk;
        }
    }
    int32_t page = 0;
    if (argc != 2) {
        return UsageError("delete-page", "needs a file and a page number", kDeleteUsage);
    }
    // Tested before the page number, so "-" is refused whatever follows it.
    if (IsStandardStream(argv[0])) {
        return UsageError("delete-page", "changes FILE in place, which standard input (-) cannot be", kDeleteUsage);
    }
    if (!ParsePageNumber(argv[1], &page)) {
        return UsageError("delete-page", "the page number counts from 1, not '" + std::string(argv[1]) + "'",
                          kDeleteUsage);
    }
    // The request carries a whole save-options block.
    auto request = std::make_unique<DeletePageRequest>();
    // Fields not set below, the save options among them, reach the filter as zeros.
    std::memset(request.get(), 0, sizeof *request);
    request->fileName = argv[0];
    request->pageNumber = page;
    const int32_t result = fltDeletePage(request.get());
    if (result == kResultSuccess) {
        return kExitOk;
    }
    std::fprintf(stderr, "vornimg delete-page: %s: cannot delete page %d: %s\n", argv[0], page,
                 FileReason(argv[0], result).c_str());
    return kExitFileFailed;
}

}  // namespace vornimg
