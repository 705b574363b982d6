/*
 * Tests fltDeletePage on small TIFF page chains built in memory, written to a temporary file and
 * compared with the bytes found there afterwards. A chain carries the offset of each directory, so
 * a test can follow the link fields and PageNumber values directly instead of relying on a TIFF
 * reader. Successful deletions are checked for the relinked chain and the renumbered pages,
 * refused ones for an unchanged file. The last tests make one write or one allocation fail per
 * pass, and start each pass from a freshly written file.
 */
#include <cstdio>
#include <memory>

#include "metadata/tiff_fixture.h"
#include "vornflt/result_codes.h"
#include "vornflt/vornflt.h"

namespace vorn::test {
namespace {

class DeletePageTest : public KernelLeakCheck {};

// The offset takes effect together with kSaveUseIfdOffset in flags; the other tests leave both at
// zero and choose the page by number.
int32_t DeletePageOf(const std::string& path, int32_t page, uint32_t flags = 0, uint32_t ifdOffset = 0) {
    auto request = std::make_unique<DeletePageRequest>();
    request->fileName = path.c_str();
    request->pageNumber = page;
    request->saveOptions.flags = flags;
    request->saveOptions.ifdOffset = ifdOffset;
    return fltDeletePage(request.get());
}

struct PageNumber {
    uint16_t index;
    uint16_t total;
};

// The PageNumber value of the directory at offset (the third entry of a
// page chain's directory).
PageNumber PageNumberAt(const std::vector<uint8_t>& bytes, uint32_t directory, bool big) {
    // Skips the 2-byte entry count, two 12-byte entries, and the tag, type and count (2 + 2 + 4
    // bytes) of the third entry. For a directory at 8 the index is read at 8 + 2 + 24 + 8 = 42 and
    // the total at 44. Both shorts fit in the entry's own value field, so there is no offset to
    // follow.
    const uint32_t value = directory + 2 + 12 * 2 + 8;
    return {Get16(bytes, value, big), Get16(bytes, value + 2, big)};
}

TEST_F(DeletePageTest, RequestsWithoutAFileAreRefused) {
    EXPECT_EQ(fltDeletePage(nullptr), kResultMissingArgument);
    auto request = std::make_unique<DeletePageRequest>();
    // The value-initialised request has a null fileName, which gets a different code from a null
    // request.
    EXPECT_EQ(fltDeletePage(request.get()), kResultNoFileName);
    EXPECT_EQ(DeletePageOf(TempPath("absent.tif"), 1), kResultCannotOpen);
    const std::string path = TempPath("not.tif");
    // This file exists and can be opened, but it does not begin with a TIFF byte-order mark. That
    // separates a bad stream from the absent file above.
    WriteFileBytes(path, {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0});
    EXPECT_EQ(DeletePageOf(path, 1), kResultBadStream);
}

TEST_F(DeletePageTest, MissingOrOnlyPagesLeaveTheFileAlone) {
    const struct {
        int pages;
        int32_t page;
        int32_t expected;
    } cases[] = {{1, 1, kResultOnlyPage}, {1, 0, kResultOnlyPage}, {1, -1, kResultOnlyPage},
                 {3, 5, kResultNoSuchPage}, {3, 4, kResultNoSuchPage}};
    for (const auto& c : cases) {
        const std::string path = TempPath("pages.tif");
        const PageChain chain = MakePageChain(c.pages);
        WriteFileBytes(path, chain.tiff.bytes);
        EXPECT_EQ(DeletePageOf(path, c.page), c.expected) << c.pages << " pages, page " << c.page;
        EXPECT_EQ(ReadFileBytes(path), chain.tiff.bytes);
    }
}

TEST_F(DeletePageTest, MiddlePageIsUnlinkedAndTheRestRenumbered) {
    for (const bool big : {false, true}) {
        const std::string path = TempPath("three.tif");
        const PageChain chain = MakePageChain(3, big);
        WriteFileBytes(path, chain.tiff.bytes);
        ASSERT_EQ(DeletePageOf(path, 2), kResultSuccess);
        const std::vector<uint8_t> bytes = ReadFileBytes(path);
        ASSERT_EQ(bytes.size(), chain.tiff.bytes.size());
        // The link field of page one must now hold the offset of page three, which takes page two
        // out of the chain without moving a directory.
        EXPECT_EQ(Get32(bytes, chain.tiff.NextField(chain.directories[0]), big), chain.directories[2]);
        const PageNumber first = PageNumberAt(bytes, chain.directories[0], big);
        const PageNumber third = PageNumberAt(bytes, chain.directories[2], big);
        EXPECT_EQ(first.index, 0);
        // Renumbering also clears the total to 0 on the pages that stay, even on page one, whose
        // index does not change.
        EXPECT_EQ(first.total, 0);
        EXPECT_EQ(third.index, 1);
        EXPECT_EQ(third.total, 0);
    }
}

TEST_F(DeletePageTest, FirstAndLastPagesAreUnlinkedAtTheirFields) {
    const std::string path = TempPath("pages.tif");
    const PageChain chain = MakePageChain(3);
    WriteFileBytes(path, chain.tiff.bytes);
    ASSERT_EQ(DeletePageOf(path, 1), kResultSuccess);
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    // Page one has no directory before it, so its link is the first-directory offset at byte 4 of
    // the TIFF header, and that is the field to be patched.
    EXPECT_EQ(Get32(bytes, 4, false), chain.directories[1]);
    EXPECT_EQ(PageNumberAt(bytes, chain.directories[1], false).index, 0);
    EXPECT_EQ(PageNumberAt(bytes, chain.directories[2], false).index, 1);

    // Puts the three-page file back, since the first deletion changed it and -1 would otherwise
    // select the last of two pages.
    WriteFileBytes(path, chain.tiff.bytes);
    ASSERT_EQ(DeletePageOf(path, -1), kResultSuccess);
    bytes = ReadFileBytes(path);
    // Deleting the last page ends the chain at page two, whose next field becomes 0.
    EXPECT_EQ(Get32(bytes, chain.tiff.NextField(chain.directories[1]), false), 0u);
    EXPECT_EQ(PageNumberAt(bytes, chain.directories[1], false).index, 1);
}

TEST_F(DeletePageTest, KeepFlagLeavesPageNumbers) {
    const std::string path = TempPath("pages.tif");
    const PageChain chain = MakePageChain(3);
    WriteFileBytes(path, chain.tiff.bytes);
    ASSERT_EQ(DeletePageOf(path, 2, kSaveKeepPageNumbers), kResultSuccess);
    std::vector<uint8_t> expected = chain.tiff.bytes;
    TiffBytes patched;
    patched.bytes = expected;
    // Only this one link is patched in the expected bytes, so comparing whole files also proves
    // that no PageNumber or other byte was touched.
    patched.SetNext(chain.directories[0], chain.directories[2]);
    EXPECT_EQ(ReadFileBytes(path), patched.bytes);
}

TEST_F(DeletePageTest, PageGivenByOffsetIsFoundInTheChain) {
    const std::string path = TempPath("pages.tif");
    const PageChain chain = MakePageChain(3, true);
    WriteFileBytes(path, chain.tiff.bytes);
    // The page number 1 disagrees with the offset, which is that of page two. The result has to
    // match a plain deletion of page 2, so the offset must win over the number.
    ASSERT_EQ(DeletePageOf(path, 1, kSaveUseIfdOffset, chain.directories[1]), kResultSuccess);
    const std::vector<uint8_t> byOffset = ReadFileBytes(path);
    WriteFileBytes(path, chain.tiff.bytes);
    ASSERT_EQ(DeletePageOf(path, 2), kResultSuccess);
    EXPECT_EQ(byOffset, ReadFileBytes(path));
}

TEST_F(DeletePageTest, PagesWithoutPageNumbersAreOnlyUnlinked) {
    const std::string path = TempPath("pages.tif");
    const PageChain chain = MakePageChain(2, false, false);
    WriteFileBytes(path, chain.tiff.bytes);
    ASSERT_EQ(DeletePageOf(path, 2), kResultSuccess);
    TiffBytes expected;
    expected.bytes = chain.tiff.bytes;
    // Without PageNumber entries there is nothing to renumber, and the cleared link of page one is
    // the sole difference allowed.
    expected.SetNext(chain.directories[0], 0);
    EXPECT_EQ(ReadFileBytes(path), expected.bytes);
}

// Chains that loop: the page walk, the link search and the renumbering all end.
TEST_F(DeletePageTest, LoopingChainsEnd) {
    const struct {
        int from;
        int to;
        int32_t page;
    } cases[] = {{0, 0, 2}, {2, 1, 1}, {2, 0, 2}, {1, 1, -1}, {2, 2, 2}};
    for (const auto& c : cases) {
        const std::string path = TempPath("loop.tif");
        PageChain chain = MakePageChain(3);
        chain.tiff.SetNext(chain.directories[c.from], chain.directories[c.to]);
        WriteFileBytes(path, chain.tiff.bytes);
        const int32_t result = DeletePageOf(path, c.page);
        // Either code is accepted, because the point is that the call returns at all.
        EXPECT_TRUE(result == kResultSuccess || result == kResultBadStream) << result;
    }
}

// Every write of the deletion failing in turn: the file is either the old
// one or the complete new one.
TEST_F(DeletePageTest, WriteFailureLeavesTheOldOrTheNewFile) {
    for (const bool big : {false, true}) {
        const std::string path = TempPath("sweep.tif");
        const PageChain chain = MakePageChain(4, big);
        WriteFileBytes(path, chain.tiff.bytes);
        ASSERT_EQ(DeletePageOf(path, 2), kResultSuccess);
        // An undisturbed deletion supplies the reference for the complete new file.
        const std::vector<uint8_t> complete = ReadFileBytes(path);
        // Each pass fails a later write. The sweep ends at the first n that lets the deletion
        // succeed.
        for (uint32_t n = 1;; ++n) {
            WriteFileBytes(path, chain.tiff.bytes);
            KernelTestFailWrite(n);
            const int32_t result = DeletePageOf(path, 2);
            KernelTestFailWrite(0);
            if (result == kResultSuccess) {
                EXPECT_EQ(ReadFileBytes(path), complete);
                // Three pages remain of four, so a success at n of 3 or less would mean the sweep
                // had not reached all the writes.
                EXPECT_GT(n, 3u) << "three PageNumbers and the link are written";
                break;
            }
            EXPECT_EQ(result, kResultWriteFailed);
            EXPECT_EQ(ReadFileBytes(path), chain.tiff.bytes) << "write " << n;
        }
    }
}

TEST_F(DeletePageTest, AllocationFailureLeavesTheOldFile) {
    const std::string path = TempPath("sweep.tif");
    const PageChain chain = MakePageChain(3);
    // Works like the write sweep, but a failed allocation has to be reported as kResultNoMemory
    // and must leave the old bytes in place.
    for (uint32_t n = 1;; ++n) {
        WriteFileBytes(path, chain.tiff.bytes);
        KernelTestFailAllocation(n);
        const int32_t result = DeletePageOf(path, 1);
        KernelTestFailAllocation(0);
        if (result == kResultSuccess) {
            break;
        }
        EXPECT_EQ(result, kResultNoMemory);
        EXPECT_EQ(ReadFileBytes(path), chain.tiff.bytes);
    }
}

}  // namespace
}  // namespace vorn::test
