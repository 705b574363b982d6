// Every operation that writes a file, with the n-th kernel write failing, for
// every n: the operation answers with a failure code, leaves nothing live,
// and the file is as it was, gone where a save made or replaced it, or the
// complete new file; never a file cut short.
#include <gtest/gtest.h>

#include <string>

#include "sweeps/entry_calls.h"
#include "sweeps/sweep_fixture.h"

namespace vorn::test {
namespace {

class WriteFailureSweepTest : public KernelLeakCheck, public ::testing::WithParamInterface<FileOperation> {};

TEST_P(WriteFailureSweepTest, FailedWriteLeavesTheOldFileOrTheCompleteNewOne) {
    const FileOperation& operation = GetParam();
    VORN_SKIP_UNLESS_BUILT(operation);
    OperationRunner runner(operation, TempPath("target"));
    std::string whyNot;
    if (!runner.Prepare(&whyNot)) {
        GTEST_SKIP() << whyNot;
    }
    ASSERT_EQ(runner.RecordComplete(), kResultSuccess);
    // The same request writes the same bytes every time.
    runner.Reset();
    ASSERT_EQ(runner.Run(), kResultSuccess);
    ASSERT_EQ(ReadFileBytes(runner.path()), runner.states().complete);
    SweepFaults(
        Fault::kWrite, [&] { runner.Reset(); }, [&] { return runner.Run(); },
        [&](uint32_t n, int32_t result) {
            const std::string state = UnexpectedState(runner.path(), runner.states());
            EXPECT_TRUE(state.empty()) << "write " << n << " failing: " << state;
            if (n == 0) {
                EXPECT_EQ(result, kResultSuccess);
                EXPECT_EQ(ReadFileBytes(runner.path()), runner.states().complete);
                return;
            }
            // A failure the operation may pass over is one after which the
            // file is complete all the same (ending a file at its end).
            const bool complete = FileExists(runner.path()) && ReadFileBytes(runner.path()) == runner.states().complete;
            EXPECT_TRUE(result < 0 || (result == kResultSuccess && complete))
                << "write " << n << " failing gave " << result;
        });
}

INSTANTIATE_TEST_SUITE_P(Operations, WriteFailureSweepTest, ::testing::ValuesIn(FileOperations()), OperationName);

// Tag, comment and stamp updates and the transform, in place and to a
// second file: a file that could not be completed is not left behind, and
// neither is the new file that was to replace the old one.
class WriteFailureCallSweepTest : public KernelLeakCheck, public ::testing::WithParamInterface<EntryCall> {};

TEST_P(WriteFailureCallSweepTest, FailedWriteLeavesTheOldFilesOrTheCompleteNewOnes) {
    SweepCall(GetParam(), Fault::kWrite, "write", [](int32_t result) { return result < 0; });
}

INSTANTIATE_TEST_SUITE_P(Calls, WriteFailureCallSweepTest, ::testing::ValuesIn(CallsWhere(WritesFiles)), CallName);

}  // namespace
}  // namespace vorn::test
