// Page deletion checked by libtiff on files that libtiff made.
#include <memory>

#include "metadata/libtiff_peer.h"
#include "vornflt/result_codes.h"
#include "vornflt/vornflt.h"

namespace vorn::test {
namespace {

// The tools are looked for in SetUp because a skip there keeps the test body from running at all.
// A body therefore starts only when libtiff can act as the second reader.
class DeletePagePeerTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        if (!LibtiffToolsPresent()) {
            GTEST_SKIP() << "libtiff tools are not installed";
        }
    }
};

// The request keeps only the pointer from path.c_str(), so path has to outlive the call. Members
// not set here keep the values that make_unique's value-initialisation gives them.
int32_t DeletePageOf(const std::string& path, int32_t page, uint32_t flags = 0) {
    auto request = std::make_unique<DeletePageRequest>();
    request->fileName = path.c_str();
    request->pageNumber = page;
    request->saveOptions.flags = flags;
    return fltDeletePage(request.get());
}

TEST_F(DeletePagePeerTest, MiddlePageOfThreeLeavesTwoRenumberedPages) {
    for (const bool big : {false, true}) {
        const std::string path = MakeJpegTiff(big ? "mm.tif" : "ii.tif", 3, big, true);
        ASSERT_FALSE(path.empty());
        // Each string is a zero-based index and the total, so this also proves that the starting
        // file really carries numbers for the deletion to rewrite.
        ASSERT_EQ(PeerPageNumbers(path), (std::vector<std::string>{"0-3", "1-3", "2-3"}));
        const size_t size = ReadFileBytes(path).size();
        ASSERT_EQ(DeletePageOf(path, 2), kResultSuccess);
        EXPECT_EQ(PeerWidths(path), (std::vector<std::string>{"16", "24"}));
        // The former third page moves from index 2 to 1, and both totals become 0 rather than 2.
        EXPECT_EQ(PeerPageNumbers(path), (std::vector<std::string>{"0-0", "1-0"}));
        // Deletion works in place: the page is unlinked but its bytes stay, so the size must not
        // change.
        EXPECT_EQ(ReadFileBytes(path).size(), size);
        EXPECT_TRUE(PeerCopiesEveryPage(path));
    }
}

TEST_F(DeletePagePeerTest, FirstPageOfTwoLeavesTheSecond) {
    const std::string path = MakeJpegTiff("two.tif", 2, false, true);
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(DeletePageOf(path, 1), kResultSuccess);
    EXPECT_EQ(PeerWidths(path), (std::vector<std::string>{"8"}));
    EXPECT_EQ(PeerPageNumbers(path), (std::vector<std::string>{"0-0"}));
    EXPECT_TRUE(PeerCopiesEveryPage(path));
}

TEST_F(DeletePagePeerTest, LastPageOfFourWithoutPageNumbers) {
    const std::string path = MakeJpegTiff("four.tif", 4, true, false);
    ASSERT_FALSE(path.empty());
    // Page -1 selects the last page, whatever the count.
    ASSERT_EQ(DeletePageOf(path, -1), kResultSuccess);
    EXPECT_EQ(PeerWidths(path), (std::vector<std::string>{"16", "8", "24"}));
    EXPECT_TRUE(PeerPageNumbers(path).empty());
    EXPECT_TRUE(PeerCopiesEveryPage(path));
}

TEST_F(DeletePagePeerTest, KeepFlagLeavesTheNumbersLibtiffWrote) {
    const std::string path = MakeJpegTiff("keep.tif", 3, false, true);
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(DeletePageOf(path, 2, kSaveKeepPageNumbers), kResultSuccess);
    EXPECT_EQ(PeerWidths(path), (std::vector<std::string>{"16", "24"}));
    // The gap is expected: index 1 went with the deleted page, and the old total of 3 stays.
    EXPECT_EQ(PeerPageNumbers(path), (std::vector<std::string>{"0-3", "2-3"}));
}

TEST_F(DeletePagePeerTest, RefusedDeletionsLeaveTheFileAlone) {
    const struct {
        int pages;
        int32_t page;
        int32_t expected;
    } cases[] = {{1, 1, kResultOnlyPage}, {3, 5, kResultNoSuchPage}};
    for (const auto& c : cases) {
        const std::string path = MakeJpegTiff("refused.tif", c.pages, false, true);
        ASSERT_FALSE(path.empty());
        const std::vector<uint8_t> before = ReadFileBytes(path);
        EXPECT_EQ(DeletePageOf(path, c.page), c.expected);
        EXPECT_EQ(ReadFileBytes(path), before);
    }
}

}  // namespace
}  // namespace vorn::test
