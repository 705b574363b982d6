/*
 * Gives tests file access, scratch paths, the corpus list and a leak check. Scratch paths lie in
 * one folder per process, made on the first TempPath call and removed at exit. The leak check
 * compares kernel counts taken before and after a test, so its SetUp must run before the test
 * allocates anything.
 */
#include "support/test_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#ifdef _WIN32
#include <process.h>
#define VORN_PROCESS_ID _getpid()
#else
#include <unistd.h>
#define VORN_PROCESS_ID getpid()
#endif

namespace vorn::test {

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    // Binary mode keeps line-end bytes unchanged on Windows. A file that cannot be opened gives an
    // empty vector.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// One folder per process, since test programs run side by side; it goes
// when the process ends.
struct TempFolder {
    std::filesystem::path path;
    TempFolder()
        : path(std::filesystem::temp_directory_path() / ("vornflt-tests-" + std::to_string(VORN_PROCESS_ID))) {
        std::filesystem::create_directories(path);
    }
    ~TempFolder() {
        std::error_code error;
        // The error_code overload reports failure without throwing, since an exception leaving a
        // destructor would end the process.
        std::filesystem::remove_all(path, error);
    }
};

const std::filesystem::path& ProcessTempFolder() {
    // Initialisation of a local static happens once even when several threads call TempPath
    // together.
    static const TempFolder folder;
    return folder.path;
}

}  // namespace

std::string TempPath(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string prefix = info != nullptr ? std::string(info->test_suite_name()) + "_" + info->name() : "vorn";
    // Parameterised tests have slashes in their names, which would otherwise name subfolders that
    // nobody created: "Calls/SomeTest" becomes "Calls_SomeTest". The same name within one test
    // gives the same path again.
    std::replace(prefix.begin(), prefix.end(), '/', '_');
    return (ProcessTempFolder() / (prefix + "_" + name)).string();
}

std::string CorpusDir() {
    std::filesystem::path dir(VORN_CORPUS_DIR);
    return std::filesystem::is_directory(dir) ? dir.string() : std::string();
}

bool CorpusAvailable() { return !CorpusDir().empty(); }

std::vector<std::string> CorpusFiles() {
    std::vector<std::string> files;
    const std::string dir = CorpusDir();
    if (dir.empty()) {
        return files;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        if (name == "README.md" || name == "MANIFEST.tsv" || name == "CATEGORIES.txt") {
            continue;
        }
        files.push_back(std::filesystem::relative(entry.path(), dir).generic_string());
    }
    // Directory iteration has no specified order, so sorting keeps the list the same between runs.
    std::sort(files.begin(), files.end());
    return files;
}

std::string TestDataPath(const std::string& name) { return std::string(VORN_TEST_DATA_DIR) + "/" + name; }

void KernelLeakCheck::SetUp() {
    KernelTestReset();
    // Counts are baselines, not assumed zero, so blocks already live before the test are not
    // blamed on it.
    firstPoolBlocks_ = KernelTestLiveBlocks(kKernelPoolFirst);
    secondPoolBlocks_ = KernelTestLiveBlocks(kKernelPoolSecond);
    handles_ = KernelTestOpenHandles();
    bitmaps_ = KernelTestLiveBitmaps();
}

void KernelLeakCheck::TearDown() {
    KernelTestReset();
    EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), firstPoolBlocks_) << "kernel blocks leaked";
    EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolSecond), secondPoolBlocks_) << "second-pool blocks leaked";
    EXPECT_EQ(KernelTestOpenHandles(), handles_) << "kernel handles left open";
    EXPECT_EQ(KernelTestLiveBitmaps(), bitmaps_) << "bitmap storage leaked";
}

}  // namespace vorn::test
