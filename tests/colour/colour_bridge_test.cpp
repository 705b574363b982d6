/*
 * Tests the layer that finds, loads and releases the colour library and opens conversions on a
 * codec context. The path tests use plain buffers; the bridge tests run on the fixture, which
 * starts each one with the library released and its usual file name set. A substituted file name
 * provokes each kind of load failure, after which the shared Module() record, the context's handle
 * and buffer, and the live block count are checked for leftovers. Load counts are compared with a
 * value read inside the same test.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "colour_fixture.h"

namespace vorn::test {
namespace {

#if defined(_WIN32)
// The three names fail at successive stages: nothing to load, a library that loads but lacks an
// entry, and a complete library that refuses each conversion asked of it.
constexpr const char* kMissingLibrary = "VORNCNV_MISSING.DLL";
constexpr const char* kIncompleteLibrary = "VORNCNV_INCOMPLETE.DLL";
constexpr const char* kRefusingLibrary = "VORNCNV_REFUSING.DLL";
#else
constexpr const char* kMissingLibrary = "libvorncnv_missing.so";
constexpr const char* kIncompleteLibrary = "libvorncnv_incomplete.so";
constexpr const char* kRefusingLibrary = "libvorncnv_refusing.so";
#endif

struct PathCase {
    const char* modulePath;
    const char* fileName;
    const char* expected;
};

class LibraryPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(LibraryPathTest, ReplacesTheFileNameAfterTheLastSeparator) {
    const PathCase& c = GetParam();
    char path[260];
    EXPECT_EQ(BuildColourLibraryPath(c.modulePath, c.fileName, path, sizeof path), std::strlen(c.expected));
    EXPECT_STREQ(path, c.expected);
}

// Both slash styles count as separators and whichever comes last wins, so mixed paths are tried in
// both orders. A drive colon also ends the directory part ("D:f.dll" keeps "D:"), a bare name
// yields just the library name, and a dot in a directory name is not taken for an extension.
INSTANTIATE_TEST_SUITE_P(
    Paths, LibraryPathTest,
    ::testing::Values(PathCase{"D:\\tools\\filters\\f.dll", "VORNCNV.DLL", "D:\\tools\\filters\\VORNCNV.DLL"},
                      PathCase{"D:/tools/filters/f.dll", "VORNCNV.DLL", "D:/tools/filters/VORNCNV.DLL"},
                      PathCase{"/opt/host/lib/libvornflt.so", "libvorncnv.so", "/opt/host/lib/libvorncnv.so"},
                      PathCase{"C:\\a/b\\c/f.dll", "VORNCNV.DLL", "C:\\a/b\\c/VORNCNV.DLL"},
                      PathCase{"C:\\a\\b/c\\f.dll", "VORNCNV.DLL", "C:\\a\\b/c\\VORNCNV.DLL"},
                      PathCase{"D:f.dll", "VORNCNV.DLL", "D:VORNCNV.DLL"},
                      PathCase{"f.dll", "VORNCNV.DLL", "VORNCNV.DLL"},
                      PathCase{"D:\\dir.v2\\", "VORNCNV.DLL", "D:\\dir.v2\\VORNCNV.DLL"}));

TEST(LibraryPath, TooLongForTheBufferIsRefused) {
    char path[24];
    // Leaves no terminator in the buffer, so the final string comparison relies on one written by
    // the call that succeeds.
    std::memset(path, 'x', sizeof path);
    EXPECT_EQ(BuildColourLibraryPath("D:\\tools\\filters\\f.dll", "VORNCNV.DLL", path, sizeof path), 0u);
    // "D:\t\" is 5 characters and "VORNCNV.DLL" 11, so the result is 16 long and needs 17 bytes
    // with its terminator. With 16 bytes the call returns 0 and must leave the earlier result
    // intact.
    EXPECT_EQ(BuildColourLibraryPath("D:\\t\\f.dll", "VORNCNV.DLL", path, 17), 16u);
    EXPECT_EQ(BuildColourLibraryPath("D:\\t\\f.dll", "VORNCNV.DLL", path, 16), 0u);
    EXPECT_STREQ(path, "D:\\t\\VORNCNV.DLL");
}

TEST(LibraryPath, OwnModulePathIsThisProgram) {
    char path[4096];
    ASSERT_GT(GetOwnModulePath(path, sizeof path), 0u);
    const std::string own(path);
    EXPECT_NE(own.find("colour_tests"), std::string::npos) << own;
    // A buffer too small for the path gives 0, not a shortened path.
    EXPECT_EQ(GetOwnModulePath(path, 4), 0u);
}

using ColourBridgeTest = ColourContextTest;

TEST_F(ColourBridgeTest, LoadsOnceAndStaysLoaded) {
    const uint32_t loads = ColourLibraryLoadCount();
    EXPECT_EQ(EnsureColourLibrary(), 1);
    EXPECT_EQ(EnsureColourLibrary(), 1);
    EXPECT_EQ(ColourLibraryLoadCount(), loads + 1);
    EXPECT_NE(Module().initEntry, nullptr);
    EXPECT_NE(Module().freeEntry, nullptr);
    EXPECT_NE(Module().convertEntry, nullptr);
    // Release has to clear the entry pointers along with the handle, since they would otherwise
    // point into an unloaded library.
    ReleaseColourLibrary();
    EXPECT_EQ(Module().libraryHandle, 0u);
    EXPECT_EQ(Module().convertEntry, nullptr);
    EXPECT_EQ(Module().libraryLock.load(), 0);
}

TEST_F(ColourBridgeTest, MissingLibraryFailsEveryOpening) {
    SetColourLibraryFileName(kMissingLibrary);
    EXPECT_EQ(EnsureColourLibrary(), 0);
    EXPECT_EQ(OpenCmykConversion(context_), kResultNoColourLibrary);
    EXPECT_EQ(OpenLabDecoding(context_), kResultNoColourLibrary);
    EXPECT_EQ(OpenLabEncoding(context_), kResultNoColourLibrary);
    EXPECT_EQ(context_->colour.conversionHandle, 0u);
    EXPECT_EQ(context_->colour.conversionBuffer, nullptr);
    EXPECT_EQ(Module().libraryLock.load(), 0);
}

TEST_F(ColourBridgeTest, LibraryWithoutConvertEntryIsUnloadedEveryTime) {
    SetColourLibraryFileName(kIncompleteLibrary);
    const uint32_t loads = ColourLibraryLoadCount();
    EXPECT_EQ(EnsureColourLibrary(), 0);
    EXPECT_EQ(Module().libraryHandle, 0u);
    EXPECT_EQ(Module().initEntry, nullptr);
    EXPECT_EQ(Module().freeEntry, nullptr);
    // Each opening tries the load again, so the direct call above and these two openings make
    // three loads.
    EXPECT_EQ(OpenCmykConversion(context_), kResultNoColourLibrary);
    EXPECT_EQ(OpenLabDecoding(context_), kResultNoColourLibrary);
    // The file was found and opened each time, and each time given up.
    EXPECT_EQ(ColourLibraryLoadCount(), loads + 3);
    EXPECT_EQ(Module().libraryHandle, 0u);
    EXPECT_EQ(context_->colour.conversionHandle, 0u);
}

// A CIELab refusal is a failure too: reporting it as success would leave the
// kernels converting through no conversion at all.
TEST_F(ColourBridgeTest, RefusedConversionsFailWithoutLeftovers) {
    SetColourLibraryFileName(kRefusingLibrary);
    // Taken before the first opening, so a work buffer kept after a refusal would show as an extra
    // block.
    const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
    EXPECT_EQ(OpenCmykConversion(context_), kResultColourRefused);
    EXPECT_EQ(OpenLabDecoding(context_), kResultColourRefused);
    EXPECT_EQ(OpenLabEncoding(context_), kResultColourRefused);
    EXPECT_EQ(context_->colour.conversionHandle, 0u);
    EXPECT_EQ(context_->colour.conversionBuffer, nullptr);
    EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), blocks);
}

TEST_F(ColourBridgeTest, FailedLoadIsRetriedLater) {
    SetColourLibraryFileName(kMissingLibrary);
    EXPECT_EQ(EnsureColourLibrary(), 0);
    // Null restores the usual name. No release is needed in between, because a failed load leaves
    // nothing behind and is not remembered.
    SetColourLibraryFileName(nullptr);
    EXPECT_EQ(EnsureColourLibrary(), 1);
}

void RunTogether(void (*work)(), int threads) {
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        running.emplace_back(work);
    }
    for (std::thread& thread : running) {
        thread.join();
    }
}

std::atomic<int> waiting{0};
std::atomic<int> available{0};

// Acts as a starting gate: each thread counts itself in and spins until the last has arrived, so
// the loads begin nearly together. The counter must be set to exactly the number of threads
// beforehand; a larger value would spin forever.
void LoadWhenAllAreReady() {
    waiting.fetch_sub(1);
    while (waiting.load() > 0) {
    }
    available.fetch_add(EnsureColourLibrary());
}

TEST_F(ColourBridgeTest, ThreadsLoadingAtOnceLoadOnce) {
    constexpr int kThreads = 4;
    for (int round = 0; round < 25; ++round) {
        // Without a release in each round only the first would race for a real load. Four
        // successes with one load mean that no thread failed, or loaded a second copy, while
        // another was busy loading.
        ReleaseColourLibrary();
        const uint32_t loads = ColourLibraryLoadCount();
        waiting = kThreads;
        available = 0;
        RunTogether(LoadWhenAllAreReady, kThreads);
        ASSERT_EQ(available.load(), kThreads);
        ASSERT_EQ(ColourLibraryLoadCount(), loads + 1) << "round " << round;
    }
    EXPECT_EQ(Module().libraryLock.load(), 0);
}

struct SourceCase {
    uint32_t flags;
    uint32_t adobeTransform;
    bool ycck;
};

class CmykSourceTest : public ColourContextTest, public ::testing::WithParamInterface<SourceCase> {};

// Four zero bytes are white paper to a CMYK conversion and a strong colour to a
// YCCK one, which tells the two apart.
TEST_P(CmykSourceTest, AdobeTransformSelectsYcck) {
    const SourceCase& c = GetParam();
    Frame(context_).flags = c.flags;
    Markers(context_).adobeTransform = c.adobeTransform;
    ASSERT_EQ(OpenCmykConversion(context_), kResultOk);
    const std::vector<uint8_t> bgr = Convert({0, 0, 0, 0}, 4);
    EXPECT_EQ(bgr == std::vector<uint8_t>({255, 255, 255}), !c.ycck);
}

// The transform counts only when the Adobe flag is set: 1 and 2 then both select YCCK, while 2
// without the flag stays CMYK.
INSTANTIATE_TEST_SUITE_P(Sources, CmykSourceTest,
                         ::testing::Values(SourceCase{0, 0, false}, SourceCase{kFlagAdobe, 0, false},
                                           SourceCase{kFlagAdobe, 2, true}, SourceCase{kFlagAdobe, 1, true},
                                           SourceCase{0, 2, false}));

TEST_F(ColourBridgeTest, CmykOpeningAllocatesTheWorkBufferAndCloseFreesIt) {
    // Differs from the fixture's 16, so the buffer has to follow the context's MCU size: 32 x 16
    // pixels of four bytes, 2048 bytes in all.
    Bands(context_).mcuPixelWidth = 32;
    const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
    ASSERT_EQ(OpenCmykConversion(context_), kResultOk);
    EXPECT_NE(context_->colour.conversionHandle, 0u);
    ASSERT_NE(context_->colour.conversionBuffer, nullptr);
    // The kernels pack a whole MCU of four-byte pixels into the buffer.
    std::memset(context_->colour.conversionBuffer, 0, 32 * 16 * 4);
    EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), blocks + 1);
    CloseConversion(context_);
    EXPECT_EQ(context_->colour.conversionHandle, 0u);
    EXPECT_EQ(context_->colour.conversionBuffer, nullptr);
    // Closing twice must do no harm, as the fixture's teardown closes again whatever the test has
    // already closed.
    CloseConversion(context_);
}

TEST_F(ColourBridgeTest, CmykWorkBufferFailureFreesTheConversion) {
    // Loaded before the failure is armed, so that it strikes during the opening and not during the
    // load.
    ASSERT_EQ(EnsureColourLibrary(), 1);
    KernelTestFailAllocation(1);
    EXPECT_EQ(OpenCmykConversion(context_), kResultNoMemory);
    EXPECT_EQ(context_->colour.conversionHandle, 0u);
    EXPECT_EQ(context_->colour.conversionBuffer, nullptr);
}

// CIELab and BGR both take three bytes a pixel and can be converted in place, so no four-byte
// packing buffer is needed. The context has a single conversion handle, hence the close between
// the two openings.
TEST_F(ColourBridgeTest, LabOpeningsNeedNoWorkBuffer) {
    ASSERT_EQ(OpenLabDecoding(context_), kResultOk);
    EXPECT_NE(context_->colour.conversionHandle, 0u);
    EXPECT_EQ(context_->colour.conversionBuffer, nullptr);
    CloseConversion(context_);
    ASSERT_EQ(OpenLabEncoding(context_), kResultOk);
    EXPECT_NE(context_->colour.conversionHandle, 0u);
    CloseConversion(context_);
    EXPECT_EQ(context_->colour.conversionHandle, 0u);
}

}  // namespace
}  // namespace vorn::test
