// Every entry point with the n-th kernel allocation failing, for every n: the
// call answers with the memory code, leaves no block, bitmap or handle live,
// and leaves the files it was given as they were (or, for a save or an edit,
// the complete new file and never one cut short).
#include <gtest/gtest.h>

#include <string>

#include "sweeps/entry_calls.h"
#include "sweeps/sweep_fixture.h"

namespace vorn::test {
namespace {

class AllocationSweepTest : public KernelLeakCheck, public ::testing::WithParamInterface<LoadInput> {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        std::string whyNot;
        if (!PrepareInput(GetParam(), &input, &whyNot)) {
            GTEST_SKIP() << whyNot;
        }
    }

    ReadyInput input;
};

TEST_P(AllocationSweepTest, InfoAnswersNoMemoryAndLeavesTheFile) {
    FileInfoRecord info{};
    SweepFaults(
        Fault::kAllocation, [] {},
        [&] {
            info = FileInfoRecord{};
            return InfoOf(input.path, GetParam().page, &info);
        },
        [&](uint32_t n, int32_t result) {
            if (n == 0) {
                EXPECT_EQ(result, kResultSuccess);
                EXPECT_TRUE(SameInfo(info, input.info)) << "the record differs from the fault-free one";
            } else {
                EXPECT_EQ(result, kResultNoMemory) << "allocation " << n;
            }
            EXPECT_EQ(ReadFileBytes(input.path), input.bytes) << "allocation " << n;
        });
}

TEST_P(AllocationSweepTest, LoadAnswersNoMemoryAndLeavesTheFile) {
    LoadOutcome load;
    SweepFaults(
        Fault::kAllocation, [] {},
        [&] {
            load = LoadPage(input.path, input.info, GetParam().page);
            return load.result;
        },
        [&](uint32_t n, int32_t result) {
            if (n == 0) {
                EXPECT_EQ(result, input.load.result);
                EXPECT_EQ(load.rows, input.load.rows) << "the pixels differ from the fault-free load";
            } else {
                EXPECT_EQ(result, kResultNoMemory) << "allocation " << n;
            }
            EXPECT_FALSE(load.batchOutsideBitmap) << "allocation " << n;
            EXPECT_EQ(ReadFileBytes(input.path), input.bytes) << "allocation " << n;
        });
}

// Segments already handed to the host do not make a failed listing a success.
TEST_P(AllocationSweepTest, MarkerListingAnswersNoMemoryAndLeavesTheFile) {
    if (!MarkerListingBuilt()) {
        GTEST_SKIP() << "fltGetMarkers is not in this build (it answers kResultNotAvailable)";
    }
    // A file without markers (the proprietary format) is refused the same way every time.
    const MarkerListing reference = ListMarkers(input.path);
    MarkerListing listing;
    SweepFaults(
        Fault::kAllocation, [] {},
        [&] {
            listing = ListMarkers(input.path);
            return listing.result;
        },
        [&](uint32_t n, int32_t result) {
            if (n == 0) {
                EXPECT_EQ(listing, reference);
            } else {
                EXPECT_EQ(result, kResultNoMemory) << "allocation " << n;
            }
            EXPECT_EQ(ReadFileBytes(input.path), input.bytes) << "allocation " << n;
        });
}

INSTANTIATE_TEST_SUITE_P(Inputs, AllocationSweepTest, ::testing::ValuesIn(LoadInputs()), InputName);

// Saves and the other operations that write files.
class AllocationFileSweepTest : public KernelLeakCheck, public ::testing::WithParamInterface<FileOperation> {};

TEST_P(AllocationFileSweepTest, OperationAnswersNoMemoryAndLeavesNoPartialFile) {
    const FileOperation& operation = GetParam();
    VORN_SKIP_UNLESS_BUILT(operation);
    OperationRunner runner(operation, TempPath("target"));
    std::string whyNot;
    if (!runner.Prepare(&whyNot)) {
        GTEST_SKIP() << whyNot;
    }
    ASSERT_EQ(runner.RecordComplete(), kResultSuccess);
    SweepFaults(
        Fault::kAllocation, [&] { runner.Reset(); }, [&] { return runner.Run(); },
        [&](uint32_t n, int32_t result) {
            if (n == 0) {
                EXPECT_EQ(result, kResultSuccess);
                EXPECT_EQ(ReadFileBytes(runner.path()), runner.states().complete);
                return;
            }
            EXPECT_EQ(result, kResultNoMemory) << "allocation " << n;
            const std::string state = UnexpectedState(runner.path(), runner.states());
            EXPECT_TRUE(state.empty()) << "allocation " << n << ": " << state;
        });
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocationFileSweepTest, ::testing::ValuesIn(FileOperations()), OperationName);

// Tags, comments, the extension, stamps, the transform, the memory paths and
// the row compression. A call that passes over a failed allocation must give
// exactly what the fault-free call gave. The kernel's own allocations count
// too: a memory file that cannot grow reaches the filter as a failed write.
class AllocationCallSweepTest : public KernelLeakCheck, public ::testing::WithParamInterface<EntryCall> {};

TEST_P(AllocationCallSweepTest, CallAnswersNoMemoryAndLeavesTheFilesAsTheyMayBe) {
    SweepCall(GetParam(), Fault::kAllocation, "allocation",
              [](int32_t result) { return result == kResultNoMemory || result == kResultWriteFailed; });
}

INSTANTIATE_TEST_SUITE_P(Calls, AllocationCallSweepTest, ::testing::ValuesIn(EntryCalls()), CallName);

}  // namespace
}  // namespace vorn::test
