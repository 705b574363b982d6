// Batch runs of a subcommand: one job per input file on a small pool of
// threads, each file's outcome reported once all have finished.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vornimg {

struct BatchFile {
    std::string input;
    std::string output;
    // Set when an earlier input already writes the same output: such a file
    // fails instead of racing the other for the same path.
    std::string clash;
};

// One job: an empty string on success, else why the file failed.
using BatchJob = std::function<std::string(const BatchFile& file)>;

// DIR/NAME.EXTENSION for each input, NAME being the input's file name
// without its extension.
std::vector<BatchFile> PlanBatch(const std::string& directory, const std::vector<std::string>& inputs,
                                 const std::string& extension);

// --jobs takes a count from 1.
bool ParseJobCount(const char* text, unsigned* jobs);
unsigned DefaultJobCount();

// Runs the job for every file on up to `jobs` threads; on a terminal,
// stderr shows how many have finished. Returns kExitOk when every file
// succeeded, else kExitFileFailed.
int RunBatch(const char* command, const std::vector<BatchFile>& files, unsigned jobs, const BatchJob& job);

}  // namespace vornimg
