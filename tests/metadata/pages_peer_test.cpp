// Pages linked into files that libtiff made, checked by libtiff.
#include <memory>

#include "metadata/libtiff_peer.h"
#include "metadata/pages.h"
#include "metadata/tiff_directory.h"
#include "vornflt/result_codes.h"

namespace vorn::test {
namespace {

class PagesPeerTest : public KernelLeakCheck {
protected:
    // The base set-up runs before the check for the tools, because the tear-down also runs for a
    // skipped test and needs its state in place. A skip in the set-up keeps the test body from
    // running.
    void SetUp() override {
        KernelLeakCheck::SetUp();
        if (!LibtiffToolsPresent()) {
            GTEST_SKIP() << "libtiff tools are not installed";
        }
    }
};

// A one-pixel grey page, uncompressed, at the cursor's position: the pixel,
// then its directory with the cursor's next offset. The directory's offset.
uint32_t WriteTinyPage(TiffCursor* cursor, uint16_t pageIndex) {
    const uint32_t pixel = CurrentPosition(cursor);
    // One pixel byte and one byte of padding, so that the directory after it starts at an even
    // offset when the pixel does, as TIFF asks.
    const uint8_t bytes[2] = {0x80, 0};
    if (WriteBytes(cursor, bytes, sizeof bytes) == 0) {
        return 0;
    }
    // The tags ascend, as TIFF requires. The strip is given as 1 byte long, which leaves the
    // padding out of it. Tag 297 holds two shorts, the page index and a total of 0, so index 1 is
    // read by libtiff as "1-0".
    DirectoryEntry entries[] = {{256, kTypeShort, 1, 1},  {257, kTypeShort, 1, 1},     {258, kTypeShort, 1, 8},
                                {259, kTypeShort, 1, 1},  {262, kTypeShort, 1, 1},     {273, kTypeLong, 1, pixel},
                                {277, kTypeShort, 1, 1},  {278, kTypeShort, 1, 1},     {279, kTypeLong, 1, 1},
                                {297, kTypeShort, 2, pageIndex}};
    const uint32_t count = sizeof entries / sizeof entries[0];
    // Taken before the write moves the cursor, since it is both the result and the base for
    // finding the next field.
    const uint32_t at = CurrentPosition(cursor);
    uint32_t end = 0;
    // The directory is first written with a next offset of 0, and the field is then overwritten
    // with the cursor's nextOffset. Any failure gives 0, which cannot be a directory's offset
    // because the file header lies there.
    if (WriteDirectoryHere(cursor, entries, count, 0, &end) != kResultSuccess ||
        SeekTo(cursor, NextFieldPosition(at, count)) != kResultSuccess || WriteLong(cursor, cursor->nextOffset) == 0) {
        return 0;
    }
    return at;
}

// Fields other than these two keep their initial values from make_unique.
std::unique_ptr<SaveOptions> Options(uint32_t pageNumber, uint32_t flags) {
    auto options = std::make_unique<SaveOptions>();
    options->pageNumber = pageNumber;
    options->flags = flags;
    return options;
}

// tiffdump's listing of each directory, without the line that gives its
// offset and next field.
std::vector<std::string> DirectoryListings(const std::string& path) {
    std::vector<std::string> listings;
    const std::string dump = RunOutput("tiffdump " + path);
    size_t at = dump.find("Directory ");
    while (at != std::string::npos) {
        // Skips the rest of the heading line, whose next field changes when a page is linked after
        // this one.
        const size_t body = dump.find('\n', at) + 1;
        const size_t next = dump.find("Directory ", body);
        std::string listing = dump.substr(body, next == std::string::npos ? std::string::npos : next - body);
        // Trims the line breaks at the end, so that a page compares equal whether it is the last
        // one listed or has another after it.
        listing.erase(listing.find_last_not_of('\n') + 1);
        listings.push_back(listing);
        at = next;
    }
    return listings;
}

// Runs the whole sequence of open, write, link and close. After a successful open, a failure to
// write or link goes to AbandonNewPage in place of CloseTiffForPage; a failed open needs neither.
int32_t AddTinyPage(const std::string& path, uint32_t page, uint32_t flags, uint16_t index) {
    TiffCursor cursor;
    // The temporary options live until this call has returned, not longer.
    int32_t result = OpenTiffForPage(path.c_str(), &cursor, Options(page, flags).get(), 0, 42);
    if (result != kResultSuccess) {
        return result;
    }
    const uint32_t at = WriteTinyPage(&cursor, index);
    result = at == 0 ? kResultWriteFailed : LinkNewPage(&cursor, at);
    if (result != kResultSuccess) {
        AbandonNewPage(&cursor);
        return result;
    }
    CloseTiffForPage(&cursor);
    return result;
}

// Runs for both byte orders. The old pages must keep their listings although the last one's next
// field now leads to the new page, which is the part DirectoryListings leaves out.
TEST_F(PagesPeerTest, AppendedPageJoinsTheUnchangedPages) {
    for (const bool big : {false, true}) {
        const std::string path = MakeJpegTiff(big ? "mm.tif" : "ii.tif", 3, big, false);
        ASSERT_FALSE(path.empty());
        const std::vector<std::string> before = DirectoryListings(path);
        ASSERT_EQ(before.size(), 3u);
        ASSERT_EQ(AddTinyPage(path, kLastPage, 0, 3), kResultSuccess);
        EXPECT_EQ(PeerWidths(path), (std::vector<std::string>{"16", "8", "24", "1"}));
        const std::vector<std::string> after = DirectoryListings(path);
        ASSERT_EQ(after.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 3), before);
        EXPECT_TRUE(PeerCopiesEveryPage(path));
    }
}

TEST_F(PagesPeerTest, InsertedPageMovesTheLaterPagesUp) {
    const std::string path = MakeJpegTiff("insert.tif", 3, true, true);
    ASSERT_FALSE(path.empty());
    // Pages are counted from 1 here but the stored index from 0, so page 2 carries index 1.
    ASSERT_EQ(AddTinyPage(path, 2, kSaveInsertRenumber, 1), kResultSuccess);
    EXPECT_EQ(PeerWidths(path), (std::vector<std::string>{"16", "1", "8", "24"}));
    // The page before the insertion keeps "0-3". The later ones move up to 2 and 3, and their
    // total becomes 0.
    EXPECT_EQ(PeerPageNumbers(path), (std::vector<std::string>{"0-3", "1-0", "2-0", "3-0"}));
    EXPECT_TRUE(PeerCopiesEveryPage(path));
}

TEST_F(PagesPeerTest, InsertedFirstPageKeepsNumbersWhenAskedTo) {
    const std::string path = MakeJpegTiff("first.tif", 2, false, true);
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(AddTinyPage(path, 1, kSaveInsertPage, 0), kResultSuccess);
    EXPECT_EQ(PeerWidths(path), (std::vector<std::string>{"1", "16", "8"}));
    // Without renumbering the old pages keep "0-2" and "1-2", so two pages now carry the number 0.
    EXPECT_EQ(PeerPageNumbers(path), (std::vector<std::string>{"0-0", "0-2", "1-2"}));
    EXPECT_TRUE(PeerCopiesEveryPage(path));
}

TEST_F(PagesPeerTest, AbandonedPageLeavesTheFileByteForByte) {
    const std::string path = MakeJpegTiff("abandon.tif", 3, false, true);
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> before = ReadFileBytes(path);
    // Both rounds use the same file, so the second one also relies on the first having restored
    // it. The braces give both values the same type, which the list needs.
    for (const uint32_t flags : {0u, uint32_t{kSaveInsertRenumber}}) {
        TiffCursor cursor;
        ASSERT_EQ(OpenTiffForPage(path.c_str(), &cursor, Options(2, flags).get(), 0, 42), kResultSuccess);
        ASSERT_NE(WriteTinyPage(&cursor, 1), 0u);
        // Called after the page has been written but before it is linked, so the added bytes must
        // be taken off again.
        AbandonNewPage(&cursor);
        EXPECT_EQ(ReadFileBytes(path), before);
    }
    EXPECT_EQ(PeerWidths(path), (std::vector<std::string>{"16", "8", "24"}));
}

}  // namespace
}  // namespace vorn::test
