// What fltInfo reports for one page of a file, and its text and JSON forms,
// shared by the info and pages commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vornflt/vornflt.h"

namespace vornimg {

struct InfoReport {
    std::string file;
    int32_t result = 0;
    FileInfoRecord info{};
};

// Page 1 is the first; the page count of TIFF files is asked for too.
InfoReport ReadFileInfo(const std::string& file, int32_t page);

// Prints a line to standard output, or the failure to standard error.
void PrintInfoText(const InfoReport& report);
std::string InfoJsonObject(const InfoReport& report);
void PrintInfoJson(const std::vector<InfoReport>& reports);

}  // namespace vornimg
