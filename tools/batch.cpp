/*
 * Runs one job per input file on a pool of threads. PlanBatch fixes the output paths and marks
 * clashes before a thread starts. RunBatch then lets the workers draw indexes from one atomic
 * counter and write each outcome into that file's slot. The slots are read after the threads are
 * joined, so the report follows input order, whatever order the jobs finished in. An empty outcome
 * string means success.
 */
#include "batch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "commands.h"

namespace vornimg {

namespace {

// Just the last extension goes: a/b.tar.gz gives b.tar, while .profile, whose one dot comes first,
// stays whole.
std::string FileStem(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Finished jobs and the terminal line that counts them.
class Progress {
public:
    explicit Progress(size_t total) : total_(total), show_(isatty(fileno(stderr)) != 0) {}

    void Finished(bool failed) {
        // The lock covers the counts and the printing, so lines from two workers cannot mix or
        // show counts out of order.
        const std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        failed_ += failed ? 1 : 0;
        if (show_) {
            std::fprintf(stderr, "\r%zu/%zu files, %zu failed", done_, total_, failed_);
            std::fflush(stderr);
        }
    }

    // Ends the progress line so that the report starts on a line of its own.
    void Close() {
        if (show_ && done_ > 0) {
            std::fprintf(stderr, "\n");
        }
    }

private:
    std::mutex mutex_;
    const size_t total_;
    const bool show_;
    size_t done_ = 0;
    size_t failed_ = 0;
};

// An exception leaving a worker would end the program; it fails the file instead.
std::string GuardedJob(const BatchJob& job, const BatchFile& file) {
    try {
        return job(file);
    } catch (const std::exception& error) {
        return file.input + ": " + error.what();
    }
}

// Each worker takes the next file not yet taken; each file's outcome has a
// slot of its own, so the workers share only the counter.
void Work(const std::vector<BatchFile>& files, const BatchJob& job, std::atomic<size_t>& next,
          std::vector<std::string>& failures, Progress& progress) {
    // The atomic increment gives each index to one worker. A worker stops at its first index past
    // the end, so the counter finishes above files.size().
    for (size_t i = next++; i < files.size(); i = next++) {
        const BatchFile& file = files[i];
        // A clashing file never reaches the job; its clash text becomes its failure.
        failures[i] = file.clash.empty() ? GuardedJob(job, file) : file.clash;
        progress.Finished(!failures[i].empty());
    }
}

}  // namespace

std::vector<BatchFile> PlanBatch(const std::string& directory, const std::vector<std::string>& inputs,
                                 const std::string& extension) {
    std::vector<BatchFile> files;
    std::map<std::string, std::string> writers;
    const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
    for (const std::string& input : inputs) {
        BatchFile file;
        file.input = input;
        file.output = prefix + FileStem(input) + extension;
        // emplace keeps the first writer: with a/x.png, b/x.png and c/x.png, both later inputs
        // name a/x.png. Paths are compared as text.
        const auto [writer, isNew] = writers.emplace(file.output, input);
        if (!isNew) {
            file.clash = input + ": " + writer->second + " writes the same output " + file.output;
        }
        files.push_back(std::move(file));
    }
    return files;
}

bool ParseJobCount(const char* text, unsigned* jobs) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || parsed < 1 || parsed > INT_MAX) {
        return false;
    }
    *jobs = static_cast<unsigned>(parsed);
    return true;
}

// hardware_concurrency may return 0 when the count is unknown; one worker is then used.
unsigned DefaultJobCount() { return std::max(1u, std::thread::hardware_concurrency()); }

int RunBatch(const char* command, const std::vector<BatchFile>& files, unsigned jobs, const BatchJob& job) {
    // Sized before the threads start, because the workers write into its elements while it is
    // shared.
    std::vector<std::string> failures(files.size());
    std::atomic<size_t> next{0};
    Progress progress(files.size());
    // No more threads than files; an empty list starts none and succeeds.
    const size_t workerCount = std::min<size_t>(jobs, files.size());
    std::vector<std::thread> workers;
    workers.reserve(workerCount);
    for (size_t w = 0; w < workerCount; ++w) {
        workers.emplace_back(Work, std::cref(files), std::cref(job), std::ref(next), std::ref(failures),
                             std::ref(progress));
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    progress.Close();
    size_t failed = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (failures[i].empty()) {
            std::printf("%s: %s\n", files[i].input.c_str(), files[i].output.c_str());
        } else {
            std::fprintf(stderr, "vornimg %s: %s\n", command, failures[i].c_str());
            ++failed;
        }
    }
    std::printf("%zu files, %zu failed\n", files.size(), failed);
    return failed == 0 ? kExitOk : kExitFileFailed;
}

}  // namespace vornimg
