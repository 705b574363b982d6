// Every entry point this build carries, run from several threads at once, on
// files of their own and on one read-only file shared by all: each thread
// gets exactly what a run on one thread gets. Under the thread sanitizer
// this is where races between calls show.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sweeps/entry_calls.h"
#include "sweeps/sweep_fixture.h"

namespace vorn::test {
namespace {

constexpr int kThreads = 6;
// Each thread goes through its tasks this often, so that calls overlap.
constexpr int kRounds = 3;

// What one task gave: its result code and the bytes it produced (the info
// record and the delivered rows of a decode, the file of a save).
struct Outcome {
    int32_t result = 0;
    std::vector<uint8_t> bytes;

    bool operator==(const Outcome&) const = default;
};

// A task knows which thread runs it (-1 on the serial run), so that it can
// work on a file of that thread's own.
using Task = std::function<Outcome(int thread)>;

struct NamedTask {
    std::string name;
    Task run;
};

void Append(std::vector<uint8_t>& to, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    to.insert(to.end(), bytes, bytes + size);
}

Outcome Decode(const std::string& path, int32_t page) {
    Outcome outcome;
    FileInfoRecord info{};
    outcome.result = InfoOf(path, page, &info);
    Append(outcome.bytes, &info, sizeof info);
    if (outcome.result != kResultSuccess) {
        return outcome;
    }
    const LoadOutcome load = LoadPage(path, info, page);
    outcome.result = load.result;
    Append(outcome.bytes, load.rows.data(), load.rows.size());
    Append(outcome.bytes, load.delivered.data(), load.delivered.size());
    return outcome;
}

std::string ThreadPath(const std::string& name, int thread) {
    return TempPath(name + (thread < 0 ? std::string("_serial") : "_thread" + std::to_string(thread)));
}

// Runs every task on this thread, then from kThreads threads released at
// once, each going kRounds times through all tasks from a different first
// one so that different entry points overlap. Every round must give what
// the serial run gave. With concurrentFirst the threads go first, so that
// the module's first calls (processor detection, loading the colour
// library) race each other.
void ExpectSameAsSerial(const std::vector<NamedTask>& tasks, bool concurrentFirst = false) {
    ASSERT_FALSE(tasks.empty());
    ::testing::Test::RecordProperty("tasks", static_cast<int>(tasks.size()));
    // Per thread: each task's first outcome, and the tasks whose later
    // rounds gave another one.
    std::vector<std::vector<Outcome>> firstRound(kThreads, std::vector<Outcome>(tasks.size()));
    std::vector<std::vector<std::string>> unsteady(kThreads);
    auto runThreads = [&] {
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int round = 0; round < kRounds; ++round) {
                    for (size_t i = 0; i < tasks.size(); ++i) {
                        const size_t task = (i + static_cast<size_t>(t)) % tasks.size();
                        Outcome outcome = tasks[task].run(t);
                        if (round == 0) {
                            firstRound[t][task] = std::move(outcome);
                        } else if (!(outcome == firstRound[t][task])) {
                            unsteady[t].push_back(tasks[task].name);
                        }
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    };
    if (concurrentFirst) {
        runThreads();
    }
    std::vector<Outcome> serial;
    for (const NamedTask& task : tasks) {
        serial.push_back(task.run(-1));
        EXPECT_TRUE(Succeeded(serial.back().result)) << task.name << ": " << serial.back().result;
    }
    if (!concurrentFirst) {
        runThreads();
    }
    for (int t = 0; t < kThreads; ++t) {
        for (const std::string& name : unsteady[t]) {
            ADD_FAILURE() << name << " on thread " << t << " gave another outcome in a later round";
        }
        for (size_t i = 0; i < tasks.size(); ++i) {
            EXPECT_EQ(firstRound[t][i].result, serial[i].result) << tasks[i].name << " on thread " << t;
            EXPECT_TRUE(firstRound[t][i].bytes == serial[i].bytes)
                << tasks[i].name << " on thread " << t << " gave other bytes than on one thread";
        }
    }
}

// The inputs this build reads, written to disk once.
struct Inputs {
    std::vector<LoadInput> kinds;
    std::vector<ReadyInput> ready;
};

Inputs ReadableInputs() {
    Inputs inputs;
    for (const LoadInput& kind : LoadInputs()) {
        ReadyInput ready;
        std::string whyNot;
        if (PrepareInput(kind, &ready, &whyNot)) {
            inputs.kinds.push_back(kind);
            inputs.ready.push_back(std::move(ready));
        }
    }
    return inputs;
}

class ConcurrencyTest : public KernelLeakCheck {};

TEST_F(ConcurrencyTest, DecodesOfOneSharedFileAgreeWithOneThread) {
    const Inputs inputs = ReadableInputs();
    std::vector<NamedTask> tasks;
    for (size_t i = 0; i < inputs.kinds.size(); ++i) {
        const std::string path = inputs.ready[i].path;
        const int32_t page = inputs.kinds[i].page;
        tasks.push_back({inputs.kinds[i].name, [path, page](int) { return Decode(path, page); }});
    }
    ExpectSameAsSerial(tasks);
}

TEST_F(ConcurrencyTest, MarkerListingsOfOneSharedFileAgreeWithOneThread) {
    if (!MarkerListingBuilt()) {
        GTEST_SKIP() << "fltGetMarkers is not in this build (it answers kResultNotAvailable)";
    }
    const Inputs inputs = ReadableInputs();
    std::vector<NamedTask> tasks;
    for (size_t i = 0; i < inputs.kinds.size(); ++i) {
        const std::string path = inputs.ready[i].path;
        if (ListMarkers(path).result != kResultSuccess) {
            continue;
        }
        tasks.push_back({inputs.kinds[i].name, [path](int) {
                             const MarkerListing listing = ListMarkers(path);
                             return Outcome{listing.result, listing.segments};
                         }});
    }
    ExpectSameAsSerial(tasks);
}

TEST_F(ConcurrencyTest, DecodesOfOwnCopiesAgreeWithOneThread) {
    const Inputs inputs = ReadableInputs();
    std::vector<NamedTask> tasks;
    for (size_t i = 0; i < inputs.kinds.size(); ++i) {
        const std::string name = inputs.kinds[i].name;
        for (int t = -1; t < kThreads; ++t) {
            WriteFileBytes(ThreadPath(name, t), inputs.ready[i].bytes);
        }
        const int32_t page = inputs.kinds[i].page;
        tasks.push_back({name, [name, page](int thread) { return Decode(ThreadPath(name, thread), page); }});
    }
    ExpectSameAsSerial(tasks);
}

// Every file operation this build carries, each thread on its own target.
TEST_F(ConcurrencyTest, FileOperationsAgreeWithOneThread) {
    std::vector<std::shared_ptr<OperationRunner>> runners;
    std::vector<NamedTask> tasks;
    const bool tiff = TiffSavingBuilt();
    const bool deletion = PageDeletionBuilt();
    for (const FileOperation& operation : FileOperations()) {
        if ((operation.NeedsTiffSaving() && !tiff) || (operation.NeedsPageDeletion() && !deletion)) {
            continue;
        }
        std::vector<std::shared_ptr<OperationRunner>> perThread;
        for (int t = -1; t < kThreads; ++t) {
            auto runner = std::make_shared<OperationRunner>(operation, ThreadPath(operation.name, t));
            std::string whyNot;
            ASSERT_TRUE(runner->Prepare(&whyNot)) << operation.name << ": " << whyNot;
            perThread.push_back(runner);
        }
        tasks.push_back({operation.name, [perThread](int thread) {
                             const OperationRunner& runner = *perThread[static_cast<size_t>(thread + 1)];
                             Outcome outcome;
                             runner.Reset();
                             outcome.result = runner.Run();
                             outcome.bytes = ReadFileBytes(runner.path());
                             return outcome;
                         }});
    }
    ExpectSameAsSerial(tasks);
}

// A call's outcome with the files it left; its own result code goes with
// the bytes, so that a comment's size counts as the success it is.
Outcome CallTaskOutcome(const CallOutcome& call, const std::vector<uint8_t>& files) {
    Outcome outcome{CallSucceeded(call) ? kResultSuccess : call.result, {}};
    Append(outcome.bytes, &call.result, sizeof call.result);
    Append(outcome.bytes, call.bytes.data(), call.bytes.size());
    Append(outcome.bytes, files.data(), files.size());
    return outcome;
}

// Every call on files of each thread's own.
std::vector<NamedTask> CallsOnOwnFiles(const EntryCall& call) {
    std::vector<std::shared_ptr<CallSetup>> perThread;
    for (int t = -1; t < kThreads; ++t) {
        auto setup = std::make_shared<CallSetup>(call, ThreadPath(call.name, t));
        std::string whyNot;
        if (!setup->Prepare(&whyNot)) {
            return {};
        }
        perThread.push_back(setup);
    }
    return {{call.name, [perThread](int thread) {
                 const CallSetup& setup = *perThread[static_cast<size_t>(thread + 1)];
                 setup.Reset();
                 const CallOutcome outcome = setup.Run();
                 return CallTaskOutcome(outcome, setup.Written());
             }}};
}

// A call that only reads its source, on one source shared by every thread
// (and one set of inputs for a call in memory); a second file is each
// thread's own.
std::vector<NamedTask> CallsOnSharedFile(const EntryCall& call) {
    if (call.effect == Effect::kChangesInPlace) {
        return {};
    }
    auto shared = std::make_shared<CallSetup>(call, ThreadPath(std::string(call.name) + "_shared", -1));
    std::string whyNot;
    if (!shared->Prepare(&whyNot)) {
        return {};
    }
    shared->Reset();
    const std::string name = std::string(call.name) + "OnSharedFile";
    return {{name, [shared, name](int thread) {
                 CallFiles files{shared->files().source, std::string()};
                 if (!shared->files().target.empty()) {
                     files.target = ThreadPath(name + ".out", thread);
                     shared->ResetTarget(files.target);
                 }
                 const CallOutcome outcome = shared->RunOn(files);
                 std::vector<uint8_t> written = ReadFileBytes(files.source);
                 if (!files.target.empty()) {
                     const std::vector<uint8_t> target = ReadFileBytes(files.target);
                     written.insert(written.end(), target.begin(), target.end());
                 }
                 return CallTaskOutcome(outcome, written);
             }}};
}

// Tags, comments, the extension, stamps, the transform, the memory paths and
// the row compression, all at once.
TEST_F(ConcurrencyTest, EveryOtherEntryPointAgreesWithOneThread) {
    std::vector<NamedTask> tasks;
    for (const EntryCall& call : EntryCalls()) {
        for (std::vector<NamedTask> made : {CallsOnOwnFiles(call), CallsOnSharedFile(call)}) {
            tasks.insert(tasks.end(), made.begin(), made.end());
        }
    }
    ExpectSameAsSerial(tasks);
}

// The first calls into the module come from many threads at once: saves
// that need the colour library, and decodes, before anything ran serially.
TEST_F(ConcurrencyTest, FirstCallsFromManyThreadsAgreeWithOneThread) {
    auto faxJob = std::make_shared<SaveJob>(Sized(Spec(172, 24, 60), 24, 16));
    auto jpegJob = std::make_shared<SaveJob>(WithThumbnail(Spec(21, 24, 75)));
    const std::string shared = TestDataPath("testorig.jpg");
    std::vector<NamedTask> tasks = {
        {"ColourFaxSaveAndDecode",
         [faxJob](int thread) {
             const std::string path = ThreadPath("fax.jpg", thread);
             Outcome outcome;
             outcome.result = faxJob->Run(path);
             if (outcome.result == kResultSuccess) {
                 outcome = Decode(path, 1);
             }
             return outcome;
         }},
        {"JpegSave",
         [jpegJob](int thread) {
             const std::string path = ThreadPath("plain.jpg", thread);
             Outcome outcome;
             outcome.result = jpegJob->Run(path);
             outcome.bytes = ReadFileBytes(path);
             return outcome;
         }},
        {"SharedDecode", [shared](int) { return Decode(shared, 1); }},
    };
    ExpectSameAsSerial(tasks, true);
}

}  // namespace
}  // namespace vorn::test
