// Every entry point that reads a file, with the n-th kernel read failing,
// for every n: a failure code (never success with rows missing or a record
// filled from half a header), nothing left live, and no file changed by a
// failed change.
#include <gtest/gtest.h>

#include <string>

#include "sweeps/entry_calls.h"
#include "sweeps/sweep_fixture.h"

namespace vorn::test {
namespace {

class ReadFailureSweepTest : public KernelLeakCheck, public ::testing::WithParamInterface<LoadInput> {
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

TEST_P(ReadFailureSweepTest, InfoFailsOrReportsWhatTheWholeHeaderSays) {
    FileInfoRecord info{};
    SweepFaults(
        Fault::kRead, [] {},
        [&] {
            info = FileInfoRecord{};
            return InfoOf(input.path, GetParam().page, &info);
        },
        [&](uint32_t n, int32_t result) {
            if (result == kResultSuccess) {
                EXPECT_TRUE(SameInfo(info, input.info)) << "read " << n << " failing: the record differs";
            } else {
                EXPECT_LT(result, 0) << "read " << n;
                EXPECT_NE(n, 0u) << "the fault-free run failed with " << result;
            }
        });
}

TEST_P(ReadFailureSweepTest, LoadFailsOrDeliversEveryRow) {
    LoadOutcome load;
    SweepFaults(
        Fault::kRead, [] {},
        [&] {
            load = LoadPage(input.path, input.info, GetParam().page);
            return load.result;
        },
        [&](uint32_t n, int32_t result) {
            EXPECT_FALSE(load.batchOutsideBitmap) << "read " << n;
            if (Succeeded(result)) {
                EXPECT_EQ(result, input.load.result) << "read " << n;
                EXPECT_TRUE(load.AllDelivered()) << "read " << n << " failing: success with rows missing";
                EXPECT_EQ(load.rows, input.load.rows) << "read " << n << " failing: success with other pixels";
            } else {
                EXPECT_LT(result, 0) << "read " << n;
                EXPECT_NE(n, 0u) << "the fault-free run failed with " << result;
            }
        });
}

TEST_P(ReadFailureSweepTest, MarkerListingFailsOrListsEverySegment) {
    if (!MarkerListingBuilt()) {
        GTEST_SKIP() << "fltGetMarkers is not in this build (it answers kResultNotAvailable)";
    }
    // A file without markers (the proprietary format) is refused the same way every time.
    const MarkerListing reference = ListMarkers(input.path);
    MarkerListing listing;
    SweepFaults(
        Fault::kRead, [] {},
        [&] {
            listing = ListMarkers(input.path);
            return listing.result;
        },
        [&](uint32_t n, int32_t result) {
            if (n == 0) {
                EXPECT_EQ(listing, reference);
            } else if (result == kResultSuccess) {
                EXPECT_EQ(listing, reference) << "read " << n << " failing: success with other segments";
            } else {
                EXPECT_LT(result, 0) << "read " << n;
            }
        });
}

INSTANTIATE_TEST_SUITE_P(Inputs, ReadFailureSweepTest, ::testing::ValuesIn(LoadInputs()), InputName);

class ReadFailureFileSweepTest : public KernelLeakCheck, public ::testing::WithParamInterface<FileOperation> {};

TEST_P(ReadFailureFileSweepTest, FailedReadLeavesTheFileAsItWas) {
    const FileOperation& operation = GetParam();
    VORN_SKIP_UNLESS_BUILT(operation);
    OperationRunner runner(operation, TempPath("target"));
    std::string whyNot;
    if (!runner.Prepare(&whyNot)) {
        GTEST_SKIP() << whyNot;
    }
    ASSERT_EQ(runner.RecordComplete(), kResultSuccess);
    SweepFaults(
        Fault::kRead, [&] { runner.Reset(); }, [&] { return runner.Run(); },
        [&](uint32_t n, int32_t result) {
            const std::string state = UnexpectedState(runner.path(), runner.states());
            EXPECT_TRUE(state.empty()) << "read " << n << " failing: " << state;
            if (n == 0) {
                EXPECT_EQ(result, kResultSuccess);
                return;
            }
            EXPECT_LT(result, 0) << "read " << n;
        });
}

INSTANTIATE_TEST_SUITE_P(Operations, ReadFailureFileSweepTest, ::testing::ValuesIn(ReadingOperations()), OperationName);

// The other entry points that read files: a failed read is a failure code,
// never a tag, comment, stamp or extension cut short, and never a changed
// file that is not the complete new one.
class ReadFailureCallSweepTest : public KernelLeakCheck, public ::testing::WithParamInterface<EntryCall> {};

TEST_P(ReadFailureCallSweepTest, FailedReadGivesAFailureOrTheWholeAnswer) {
    SweepCall(GetParam(), Fault::kRead, "read", [](int32_t result) { return result < 0; });
}

INSTANTIATE_TEST_SUITE_P(Calls, ReadFailureCallSweepTest, ::testing::ValuesIn(CallsWhere(UsesFiles)), CallName);

}  // namespace
}  // namespace vorn::test
