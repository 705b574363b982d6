/*
 * These tests open a TIFF file for one more page, write a directory at the cursor, and then either
 * link it into the chain of pages or abandon it. MakePageChain supplies the old file,
 * OpenTiffForPage leaves in the cursor both the field to link from and the offset the new page
 * must point to, and WriteFakePage writes that page. Nothing refers to the page until LinkNewPage
 * runs, so AbandonNewPage can still bring back the old bytes. Most results are judged by reading
 * the file again: old pages have widths 10, 11, 12, and a new page usually has 99, so a list of
 * widths shows the order of the chain.
 */
#include "metadata/pages.h"

#include <memory>

#include "metadata/tiff_directory.h"
#include "metadata/tiff_fixture.h"
#include "vornflt/result_codes.h"

namespace vorn::test {
namespace {

class PagesTest : public KernelLeakCheck {};

// The fields not set here are value-initialised. A call such as Options(2).get() keeps the object
// alive only until the end of the full expression, which covers the call it is passed to but
// nothing after it.
std::unique_ptr<SaveOptions> Options(uint32_t pageNumber, uint32_t flags = 0) {
    auto options = std::make_unique<SaveOptions>();
    options->pageNumber = pageNumber;
    options->flags = flags;
    return options;
}

// Writes a one-entry directory (ImageWidth = width) at the cursor's
// position, with the cursor's next offset; its offset.
uint32_t WriteFakePage(TiffCursor* cursor, uint16_t width) {
    // Taken before the write, which moves the cursor. A result of 0 can stand for failure because
    // offset 0 belongs to the TIFF header, so no directory can start there.
    uint32_t at = CurrentPosition(cursor);
    DirectoryEntry entries[1] = {{256, kTypeShort, 1, width}};
    uint32_t end = 0;
    if (WriteDirectoryHere(cursor, entries, 1, 0, &end) != kResultSuccess) {
        return 0;
    }
    // The next field of the new directory is filled from the cursor: 0 when the page is appended,
    // or the offset of the page it goes in front of. Without this an inserted page would cut off
    // the rest of the chain.
    if (SeekTo(cursor, NextFieldPosition(at, 1)) != kResultSuccess || WriteLong(cursor, cursor->nextOffset) == 0) {
        return 0;
    }
    return at;
}

// The widths of the pages in chain order.
std::vector<uint32_t> PageWidths(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> widths;
    TiffDirectory* dir = nullptr;
    MemoryTiff tiff(bytes);
    if (OpenTiff(&tiff.cursor, 0) != kResultSuccess) {
        return widths;
    }
    // The bound of 16 pages ends the walk even if the chain loops. A directory that can't be read
    // ends it too, and the widths found so far are returned, so a broken chain shows up as a
    // shorter list.
    for (int page = 0; page < 16; ++page) {
        dir = ReadDirectory(&tiff.cursor);
        if (dir == nullptr) {
            break;
        }
        const DirectoryEntry* width = FindEntry(dir, 256);
        // A page without an ImageWidth entry counts as 0, which keeps its place in the list.
        widths.push_back(width == nullptr ? 0 : EntryWord(*width));
        FreeDirectory(dir);
        if (NextDirectoryWithin(&tiff.cursor, 0xFFFFFFF0u) != kResultSuccess) {
            break;
        }
    }
    return widths;
}

// The whole value word of each page's PageNumber entry, in chain order. The low half is the page's
// index and the high half the total, so 0x30001 is index 1 of 3 pages. A page without the entry,
// as WriteFakePage makes them, gives 0xFFFF.
std::vector<uint32_t> PageIndexes(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> indexes;
    MemoryTiff tiff(bytes);
    if (OpenTiff(&tiff.cursor, 0) != kResultSuccess) {
        return indexes;
    }
    do {
        TiffDirectory* dir = ReadDirectory(&tiff.cursor);
        const DirectoryEntry* number = FindEntry(dir, kTagPageNumber);
        indexes.push_back(number == nullptr ? 0xFFFF : EntryWord(*number));
        FreeDirectory(dir);
    } while (NextDirectoryWithin(&tiff.cursor, 0xFFFFFFF0u) == kResultSuccess && indexes.size() < 16);
    return indexes;
}

TEST_F(PagesTest, FirstPageOrMissingOrForeignFilesAreCreatedAnew) {
    const std::string path = TempPath("new.tif");
    const PageChain chain = MakePageChain(2);
    // Each case must end in an empty new file, whatever the start bytes were. In the mode 4 case
    // page 3 lies beyond the two pages and the insert flag is set, yet kPageModeNoInsert still has
    // the file created anew.
    const struct {
        const char* name;
        std::vector<uint8_t> start;
        uint32_t page;
        uint32_t mode;
    } cases[] = {
        {"page 1 of a TIFF file", chain.tiff.bytes, 1, 0},
        {"page 0", chain.tiff.bytes, 0, 0},
        {"mode 4", chain.tiff.bytes, 3, kPageModeNoInsert},
        {"not a TIFF file", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, 3, 0},
        {"empty file", {}, 3, 0},
    };
    for (const auto& c : cases) {
        WriteFileBytes(path, c.start);
        TiffCursor cursor;
        const auto options = Options(c.page, kSaveInsertRenumber);
        // With an insert flag, page 1 means putting the new page in front of the first one, so the
        // flags are cleared to reach the path that replaces the file.
        if (c.page <= 1) {
            options->flags = 0;
        }
        ASSERT_EQ(OpenTiffForPage(path.c_str(), &cursor, options.get(), c.mode, 42), kResultSuccess) << c.name;
        EXPECT_EQ(cursor.flags & kCursorNewFile, kCursorNewFile) << c.name;
        EXPECT_EQ(cursor.nextOffset, 0u) << c.name;
        EXPECT_EQ(CurrentPosition(&cursor), 0u) << c.name;
        CloseTiffForPage(&cursor);
        // Closing without having written a page leaves the file empty: the old content went when
        // the file was opened.
        EXPECT_TRUE(ReadFileBytes(path).empty()) << c.name;
    }
    // Now the path doesn't exist at all, and page 2 is asked for without any flag.
    std::remove(path.c_str());
    TiffCursor cursor;
    ASSERT_EQ(OpenTiffForPage(path.c_str(), &cursor, Options(2).get(), 0, 42), kResultSuccess);
    EXPECT_EQ(cursor.flags & kCursorNewFile, kCursorNewFile);
    AbandonNewPage(&cursor);
    EXPECT_EQ(cursor.handle, kKernelBadHandle);
    // The first call has set the handle to kKernelBadHandle; the second shows that abandoning a
    // closed cursor does no harm, which the failure sweep below relies on after a failed open.
    AbandonNewPage(&cursor);
}

TEST_F(PagesTest, NewFileIsLinkedAtTheHeader) {
    const std::string path = TempPath("new.tif");
    TiffCursor cursor;
    ASSERT_EQ(OpenTiffForPage(path.c_str(), &cursor, Options(1).get(), 0, 42), kResultSuccess);
    ASSERT_EQ(WriteDirectoryHead(&cursor, 0, false), kResultSuccess);
    // The header takes 8 bytes, so the first directory goes right behind it. LinkNewPage then
    // makes the header point there, without which PageWidths would find no page.
    ASSERT_EQ(SeekTo(&cursor, 8), kResultSuccess);
    const uint32_t at = WriteFakePage(&cursor, 77);
    ASSERT_EQ(LinkNewPage(&cursor, at), kResultSuccess);
    CloseTiffForPage(&cursor);
    EXPECT_EQ(PageWidths(ReadFileBytes(path)), (std::vector<uint32_t>{77}));
}

TEST_F(PagesTest, AppendedPageFollowsTheLastAndAbandonRestoresTheFile) {
    for (const bool big : {false, true}) {
        const std::string path = TempPath("append.tif");
        PageChain chain = MakePageChain(3, big);
        chain.tiff.bytes.push_back(0x55);  // an odd size takes a pad byte
        WriteFileBytes(path, chain.tiff.bytes);
        // Without an insert flag the page number doesn't choose a place: 2 and 3 exist and 9
        // doesn't, but all of them append after the third page. Every round can reuse the file
        // because the abandon at its end restores it.
        for (const uint32_t page : {kLastPage, 2u, 3u, 9u}) {
            TiffCursor cursor;
            ASSERT_EQ(OpenTiffForPage(path.c_str(), &cursor, Options(page).get(), 0, 42), kResultSuccess);
            EXPECT_EQ(cursor.flags & kCursorNewFile, 0u);
            EXPECT_EQ(cursor.linkPosition, chain.tiff.NextField(chain.directories[2]));
            EXPECT_EQ(cursor.nextOffset, 0u);
            // The added 0x55 makes the size odd, and directories must start on an even offset, so
            // the end moves on by one pad byte.
            EXPECT_EQ(cursor.fileEnd, chain.tiff.bytes.size() + 1);
            EXPECT_EQ(CurrentPosition(&cursor), cursor.fileEnd);
            ASSERT_NE(WriteFakePage(&cursor, 99), 0u);
            AbandonNewPage(&cursor);
            // The comparison is with the bytes before padding, so abandoning has to remove the pad
            // byte as well as the page.
            EXPECT_EQ(ReadFileBytes(path), chain.tiff.bytes) << page;
        }
        TiffCursor cursor;
        ASSERT_EQ(OpenTiffForPage(path.c_str(), &cursor, Options(kLastPage).get(), 0, 42), kResultSuccess);
        const uint32_t at = WriteFakePage(&cursor, 99);
        EXPECT_EQ(at % 2, 0u);
        ASSERT_EQ(LinkNewPage(&cursor, at), kResultSuccess);
        // Once linked, the page belongs to the file, and AbandonNewPage must only close it: width
        // 99 is still there afterwards.
        AbandonNewPage(&cursor);
        EXPECT_EQ(PageWidths(ReadFileBytes(path)), (std::vector<uint32_t>{10, 11, 12, 99}));
    }
}

TEST_F(PagesTest, InsertedPageGoesInFrontOfTheRequestedPage) {
    // Renumbering raises the index of the pages behind the new one and clears their total: 0x30001
    // becomes 2 and 0x30002 becomes 3, while pages in front keep their word. With
    // kSaveKeepPageNumbers set as well, the page is still inserted but no number changes. A page
    // beyond the last is appended, so there is nothing behind it to renumber.
    const struct {
        const char* name;
        uint32_t page;
        uint32_t flags;
        std::vector<uint32_t> widths;
        std::vector<uint32_t> indexes;
    } cases[] = {
        {"renumbered, page 2", 2, kSaveInsertRenumber, {10, 99, 11, 12}, {0x30000, 0xFFFF, 2, 3}},
        {"renumbered, page 1", 1, kSaveInsertRenumber, {99, 10, 11, 12}, {0xFFFF, 1, 2, 3}},
        {"kept numbers, page 3", 3, kSaveInsertPage, {10, 11, 99, 12}, {0x30000, 0x30001, 0xFFFF, 0x30002}},
        {"renumbering refused", 2, kSaveInsertRenumber | kSaveKeepPageNumbers, {10, 99, 11, 12},
         {0x30000, 0xFFFF, 0x30001, 0x30002}},
        {"beyond the last page", 7, kSaveInsertRenumber, {10, 11, 12, 99}, {0x30000, 0x30001, 0x30002, 0xFFFF}},
    };
    for (const auto& c : cases) {
        const std::string path = TempPath("insert.tif");
        const PageChain chain = MakePageChain(3);
        WriteFileBytes(path, chain.tiff.bytes);
        TiffCursor cursor;
        const auto options = Options(c.page, c.flags);
        ASSERT_EQ(OpenTiffForPage(path.c_str(), &cursor, options.get(), 0, 42), kResultSuccess) << c.name;
        EXPECT_EQ(ReadFileBytes(path), chain.tiff.bytes) << "nothing changes before the link: " << c.name;
        const uint32_t at = WriteFakePage(&cursor, 99);
        ASSERT_EQ(LinkNewPage(&cursor, at), kResultSuccess) << c.name;
        CloseTiffForPage(&cursor);
        const std::vector<uint8_t> bytes = ReadFileBytes(path);
        EXPECT_EQ(PageWidths(bytes), c.widths) << c.name;
        EXPECT_EQ(PageIndexes(bytes), c.indexes) << c.name;
    }
}

TEST_F(PagesTest, PageGivenByOffsetIsLinkedThroughTheChain) {
    const std::string path = TempPath("insert.tif");
    const PageChain chain = MakePageChain(3, true);
    WriteFileBytes(path, chain.tiff.bytes);
    TiffCursor cursor;
    const auto options = Options(1, kSaveInsertPage | kSaveUseIfdOffset);
    // The offset decides and the page number 1 is ignored: the page goes in front of the third
    // directory, so the link to change is the next field of the second.
    options->ifdOffset = chain.directories[2];
    ASSERT_EQ(OpenTiffForPage(path.c_str(), &cursor, options.get(), 0, 42), kResultSuccess);
    EXPECT_EQ(cursor.linkPosition, chain.tiff.NextField(chain.directories[1]));
    EXPECT_EQ(cursor.nextOffset, chain.directories[2]);
    ASSERT_EQ(LinkNewPage(&cursor, WriteFakePage(&cursor, 99)), kResultSuccess);
    CloseTiffForPage(&cursor);
    EXPECT_EQ(PageWidths(ReadFileBytes(path)), (std::vector<uint32_t>{10, 11, 99, 12}));
}

TEST_F(PagesTest, DamagedChainIsNotReplaced) {
    const std::string path = TempPath("loop.tif");
    PageChain chain = MakePageChain(2);
    // The second page points back to the first, so the search for the last page never meets a next
    // offset of 0. The file must be reported as damaged and kept, unlike one that isn't a TIFF
    // file, which is created anew.
    chain.tiff.SetNext(chain.directories[1], chain.directories[0]);
    WriteFileBytes(path, chain.tiff.bytes);
    TiffCursor cursor;
    EXPECT_EQ(OpenTiffForPage(path.c_str(), &cursor, Options(kLastPage).get(), 0, 42), kResultBadStream);
    EXPECT_EQ(cursor.handle, kKernelBadHandle);
    EXPECT_EQ(ReadFileBytes(path), chain.tiff.bytes);
}

// Each write of the whole job (open, page, link) failing in turn: after
// AbandonNewPage the file is the old one, after a link it is the complete
// new one.
TEST_F(PagesTest, WriteFailureLeavesTheOldOrTheNewFile) {
    for (const uint32_t flags : {0u, uint32_t{kSaveInsertRenumber}}) {
        const std::string path = TempPath("sweep.tif");
        PageChain chain = MakePageChain(3);
        // An odd size brings the write of the pad byte into the sweep.
        chain.tiff.bytes.push_back(0);
        std::vector<uint8_t> complete;
        uint32_t failures = 0;
        // Round 0 injects no fault and gives the reference file; round n makes write n fail. The
        // sweep ends at the first later round that succeeds, when n is larger than the number of
        // writes in the job.
        for (uint32_t n = 0;; ++n) {
            WriteFileBytes(path, chain.tiff.bytes);
            KernelTestFailWrite(n);
            TiffCursor cursor;
            int32_t result = OpenTiffForPage(path.c_str(), &cursor, Options(2, flags).get(), 0, 42);
            const uint32_t at = result == kResultSuccess ? WriteFakePage(&cursor, 99) : 0;
            // A failed open also arrives here as at == 0, so a single branch handles a failure at
            // any stage.
            result = at == 0 ? kResultWriteFailed : LinkNewPage(&cursor, at);
            // The fault is switched off before the cleanup, so that AbandonNewPage and the next
            // WriteFileBytes don't run into it.
            KernelTestFailWrite(0);
            if (result != kResultSuccess) {
                AbandonNewPage(&cursor);
                EXPECT_EQ(ReadFileBytes(path), chain.tiff.bytes) << "write " << n;
                ++failures;
                continue;
            }
            CloseTiffForPage(&cursor);
            if (n == 0) {
                complete = ReadFileBytes(path);
                continue;
            }
            EXPECT_EQ(ReadFileBytes(path), complete);
            EXPECT_GE(failures, flags == 0 ? 4u : 6u) << "pad, page, link and for insertions the renumbering";
            break;
        }
    }
}

TEST_F(PagesTest, AdjustPageNumberReportsMissingTagsAndDamage) {
    const PageChain plain = MakePageChain(1, false, false);
    GrowingTiff tiff(plain.tiff.bytes);
    ASSERT_EQ(OpenTiff(&tiff.cursor, 0), kResultSuccess);
    EXPECT_EQ(AdjustPageNumber(&tiff.cursor, plain.directories[0], 1), kResultTagNotFound);
    // Offset 4 lies inside the 8-byte header, and four bytes before the end there is no room for
    // even a one-entry directory, which takes 2 + 12 + 4 = 18 bytes.
    EXPECT_EQ(AdjustPageNumber(&tiff.cursor, 4, 1), kResultBadStream);
    EXPECT_EQ(AdjustPageNumber(&tiff.cursor, tiff.cursor.fileEnd - 4, 1), kResultBadStream);

    const PageChain numbered = MakePageChain(1);
    GrowingTiff other(numbered.tiff.bytes);
    ASSERT_EQ(OpenTiff(&other.cursor, 0), kResultSuccess);
    ASSERT_EQ(AdjustPageNumber(&other.cursor, numbered.directories[0], -3), kResultSuccess);
    const std::vector<uint8_t> bytes = other.Bytes();
    // The offset skips the entry count (2 bytes), two entries of 12 bytes, and the 8 bytes of tag,
    // type and count in the third entry. All four value bytes must be 0, so the total is cleared
    // along with the index.
    EXPECT_EQ(Get32(bytes, numbered.directories[0] + 2 + 24 + 8, false), 0u) << "a negative index becomes 0";
}

}  // namespace
}  // namespace vorn::test
