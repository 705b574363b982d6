/*
 * Runs the TIFF cursor against small files built in memory, and one large file on disk, and checks
 * both result codes and the cursor state left behind. Each in-memory chain test opens the file
 * first, because OpenTiff sets the byte order, directory offset and link position that the page
 * walks start from. GotoPage, FindLinkTo and NextDirectoryWithin then follow the chain from that
 * state. Expected offsets come from the chain builder, so they follow the fixture's layout. The
 * last two tests cover byte order conversion and seeking, without a directory chain.
 */
#include "metadata/tiff_cursor.h"

#include <cstdio>

#include "metadata/tiff_fixture.h"
#include "vornflt/result_codes.h"

namespace vorn::test {
namespace {

class TiffCursorTest : public KernelLeakCheck {};

// One header variant with the result OpenTiff must give; the name is printed on a mismatch, since
// all cases share one loop.
struct HeaderCase {
    const char* name;
    std::vector<uint8_t> header;
    int32_t expected;
};

TEST_F(TiffCursorTest, OpenTiffChecksTheHeader) {
    const PageChain chain = MakePageChain(1);
    // Drops the original 8 header bytes. Every case supplies exactly 8 of its own, so the
    // directories keep their offsets and only the header differs.
    const std::vector<uint8_t> rest(chain.tiff.bytes.begin() + 8, chain.tiff.bytes.end());
    // The offset bytes are little-endian: 8, 0, 0, 0x80 gives 0x80000008, negative as a signed
    // value, and 0, 0, 1, 0 gives 65536. The latter is a plausible offset, so it fails as a read
    // error and not as a bad stream.
    const HeaderCase cases[] = {
        {"little-endian 42", {'I', 'I', 42, 0, 8, 0, 0, 0}, kResultSuccess},
        {"alternative version", {'I', 'I', 0x4E, 0x31, 8, 0, 0, 0}, kResultSuccess},
        {"version 43", {'I', 'I', 43, 0, 8, 0, 0, 0}, kResultBadStream},
        {"mixed order", {'I', 'M', 42, 0, 8, 0, 0, 0}, kResultBadStream},
        {"first offset below 8", {'I', 'I', 42, 0, 7, 0, 0, 0}, kResultBadStream},
        {"first offset negative", {'I', 'I', 42, 0, 8, 0, 0, 0x80}, kResultBadStream},
        {"first offset beyond the end", {'I', 'I', 42, 0, 0, 0, 1, 0}, kResultReadFailed},
    };
    for (const HeaderCase& c : cases) {
        std::vector<uint8_t> bytes = c.header;
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        MemoryTiff tiff(bytes);
        EXPECT_EQ(OpenTiff(&tiff.cursor, 0), c.expected) << c.name;
    }
    // Six bytes end in the middle of the first directory offset; a truncated header counts as a
    // bad stream, not as a failed read.
    MemoryTiff shortFile({'I', 'I', 42, 0, 8, 0});
    EXPECT_EQ(OpenTiff(&shortFile.cursor, 0), kResultBadStream);
}

TEST_F(TiffCursorTest, OpenTiffStandsOnTheFirstDirectoryBehindItsCount) {
    const PageChain chain = MakePageChain(2, true);
    MemoryTiff tiff(chain.tiff.bytes);
    ASSERT_EQ(OpenTiff(&tiff.cursor, 0), kResultSuccess);
    EXPECT_EQ(tiff.cursor.byteOrder, 'M');
    EXPECT_EQ(tiff.cursor.version, 42);
    EXPECT_EQ(tiff.cursor.ifdOffset, chain.directories[0]);
    EXPECT_EQ(tiff.cursor.entryCount, 4);
    EXPECT_EQ(tiff.cursor.linkPosition, kHeaderLinkPosition);
    EXPECT_EQ(tiff.cursor.fileEnd, chain.tiff.bytes.size());
    // Opening consumes the two-byte entry count, so the next short read is the tag of the first
    // entry.
    EXPECT_EQ(CurrentPosition(&tiff.cursor), chain.directories[0] + 2);
    uint16_t tag = 0;
    ASSERT_EQ(ReadShort(&tiff.cursor, &tag), 1);
    EXPECT_EQ(tag, 256);
}

TEST_F(TiffCursorTest, RequestedOffsetIsUsedOnlyWhenItHoldsADirectory) {
    const PageChain chain = MakePageChain(3);
    MemoryTiff tiff(chain.tiff.bytes);
    ASSERT_EQ(OpenTiff(&tiff.cursor, chain.directories[2]), kResultSuccess);
    EXPECT_EQ(tiff.cursor.ifdOffset, chain.directories[2]);
    // A directory opened by its offset was not reached through a link, so no link position is
    // known and the field is 0.
    EXPECT_EQ(tiff.cursor.linkPosition, 0u);
    // Offset 2 holds the version word 42, 4 the header's offset: neither is
    // taken below 8; a count of 0 falls back as well.
    const uint32_t zeroCount = static_cast<uint32_t>(chain.tiff.bytes.size()) - 2;
    // The same cursor is reopened each time, so every fallback must also replace the state left by
    // the previous open. The last value lies far beyond the end of the file.
    for (uint32_t requested : {2u, 6u, zeroCount, 0x7FFFFFF0u}) {
        ASSERT_EQ(OpenTiff(&tiff.cursor, requested), kResultSuccess) << requested;
        EXPECT_EQ(tiff.cursor.ifdOffset, chain.directories[0]) << requested;
        EXPECT_EQ(tiff.cursor.linkPosition, kHeaderLinkPosition) << requested;
    }
}

TEST_F(TiffCursorTest, GotoPageBeyondTheChainReportsThePagesReached) {
    const PageChain chain = MakePageChain(3);
    MemoryTiff tiff(chain.tiff.bytes);
    ASSERT_EQ(OpenTiff(&tiff.cursor, 0), kResultSuccess);
    // The page number goes in as the request and comes out as the page reached: 5 asked of a
    // three-page chain returns 3 and still succeeds.
    uint32_t page = 5;
    uint32_t countPosition = 0;
    ASSERT_EQ(GotoPage(&tiff.cursor, &page, &countPosition), kResultSuccess);
    EXPECT_EQ(page, 3u);
    EXPECT_EQ(tiff.cursor.ifdOffset, chain.directories[2]);
    // The link position is the field that points to the current directory, so on page 3 it is the
    // next field of page 2.
    EXPECT_EQ(tiff.cursor.linkPosition, chain.tiff.NextField(chain.directories[1]));
    EXPECT_EQ(countPosition, chain.directories[2] + 2);
    EXPECT_EQ(CurrentPosition(&tiff.cursor), chain.directories[2] + 2);
}

TEST_F(TiffCursorTest, GotoPageStopsOnTheRequestedPage) {
    const PageChain chain = MakePageChain(4);
    for (uint32_t requested = 0; requested <= 4; ++requested) {
        MemoryTiff tiff(chain.tiff.bytes);
        ASSERT_EQ(OpenTiff(&tiff.cursor, 0), kResultSuccess);
        uint32_t page = requested;
        ASSERT_EQ(GotoPage(&tiff.cursor, &page, nullptr), kResultSuccess);
        // Pages count from 1, and a request for 0 is treated as page 1; directories count from 0,
        // hence the index expected - 1.
        const uint32_t expected = requested < 2 ? 1 : requested;
        EXPECT_EQ(page, expected);
        EXPECT_EQ(tiff.cursor.ifdOffset, chain.directories[expected - 1]);
    }
}

// Chains that come back on themselves: to the same directory, to the first
// page, to a page in the middle.
TEST_F(TiffCursorTest, LoopingChainsEnd) {
    for (int target : {0, 1, 2}) {
        for (int from : {0, 2}) {
            // Leaves out forward links, which make no loop: 0 to 1 is the normal order and 0 to 2
            // merely skips a page. The pairs left are 0 to 0, 2 to 0, 2 to 1 and 2 to 2.
            if (target > from) {
                continue;
            }
            PageChain chain = MakePageChain(3);
            chain.tiff.SetNext(chain.directories[from], chain.directories[target]);
            MemoryTiff tiff(chain.tiff.bytes);
            ASSERT_EQ(OpenTiff(&tiff.cursor, 0), kResultSuccess);
            // Asking for the last page forces a walk to the end of the chain, which a loop never
            // reaches.
            uint32_t page = kLastPage;
            EXPECT_EQ(GotoPage(&tiff.cursor, &page, nullptr), kResultBadStream) << from << "->" << target;
            uint32_t link = 0;
            // No link leads to 0x1234, so the search cannot stop early on a match and has to
            // detect the loop itself.
            EXPECT_EQ(FindLinkTo(&tiff.cursor, 0x1234, &link), kResultBadStream) << from << "->" << target;
        }
    }
}

TEST_F(TiffCursorTest, FindLinkToFindsTheHeaderOrThePreviousNextField) {
    const PageChain chain = MakePageChain(3, true);
    MemoryTiff tiff(chain.tiff.bytes);
    ASSERT_EQ(OpenTiff(&tiff.cursor, 0), kResultSuccess);
    uint32_t link = 0;
    ASSERT_EQ(FindLinkTo(&tiff.cursor, chain.directories[0], &link), kResultSuccess);
    EXPECT_EQ(link, kHeaderLinkPosition);
    ASSERT_EQ(FindLinkTo(&tiff.cursor, chain.directories[2], &link), kResultSuccess);
    EXPECT_EQ(link, chain.tiff.NextField(chain.directories[1]));
    // The chain ends here without a loop, yet an offset that no link holds is still an error.
    EXPECT_EQ(FindLinkTo(&tiff.cursor, 0x40, &link), kResultBadStream);
}

TEST_F(TiffCursorTest, NextDirectoryWithinKeepsItsMargin) {
    const PageChain chain = MakePageChain(2);
    const uint32_t second = chain.directories[1];
    const struct {
        uint32_t limit;
        // The directory offset plus 64 must be strictly below the limit, so 65 passes and 64
        // fails. A limit of 10 is smaller than the margin itself: an unsigned 10 - 64 would wrap
        // to 4294967242 and let the directory through.
        int32_t expected;
    } cases[] = {{second + 65, kResultSuccess}, {second + 64, kResultBadStream}, {10, kResultBadStream}};
    for (const auto& c : cases) {
        // A fresh cursor per case, because a successful step moves it to the second directory.
        MemoryTiff tiff(chain.tiff.bytes);
        ASSERT_EQ(OpenTiff(&tiff.cursor, 0), kResultSuccess);
        EXPECT_EQ(NextDirectoryWithin(&tiff.cursor, c.limit), c.expected) << c.limit;
        if (c.expected == kResultSuccess) {
            EXPECT_EQ(tiff.cursor.ifdOffset, second);
            EXPECT_EQ(tiff.cursor.linkPosition, chain.tiff.NextField(chain.directories[0]));
        }
    }
}

TEST_F(TiffCursorTest, ValuesAreConvertedToAndFromTheFileOrder) {
    for (const char order : {'I', 'M'}) {
        GrowingTiff tiff({}, order);
        ASSERT_EQ(WriteLong(&tiff.cursor, 0x11223344), 1);
        ASSERT_EQ(WriteShort(&tiff.cursor, 0x5566), 1);
        const std::vector<uint8_t> bytes = tiff.Bytes();
        const bool big = order == 'M';
        EXPECT_EQ(Get32(bytes, 0, big), 0x11223344u);
        EXPECT_EQ(Get16(bytes, 4, big), 0x5566u);
        ASSERT_EQ(SeekTo(&tiff.cursor, 0), kResultSuccess);
        uint32_t value = 0;
        uint16_t half = 0;
        ASSERT_EQ(ReadLong(&tiff.cursor, &value), 1);
        ASSERT_EQ(ReadShort(&tiff.cursor, &half), 1);
        EXPECT_EQ(value, 0x11223344u);
        EXPECT_EQ(half, 0x5566u);
        // The four-byte and two-byte values used up all 6 bytes, so a further read returns a count
        // of 0.
        EXPECT_EQ(ReadShort(&tiff.cursor, &half), 0);
        // FileLong gives the value as it must lie in memory to be written in file order; the
        // expected swap for 'M' assumes a little-endian host.
        EXPECT_EQ(FileLong(&tiff.cursor, 0x01020304), big ? 0x04030201u : 0x01020304u);
    }
}

// A sparse file of a little over 2 GiB: positions from 2^31 on are reached
// in two moves.
TEST_F(TiffCursorTest, SeekToReachesPositionsBeyondTwoGigabytes) {
    const std::string path = TempPath("large.bin");
    const KernelFile file = KernelFileOpen(path.c_str(), kKernelOpenCreate, kKernelPermitWrite);
    ASSERT_NE(file, kKernelBadHandle);
    TiffCursor cursor;
    ResetCursor(&cursor, file);
    // This is 2^31 + 16, more than a signed 32-bit distance can express.
    const uint32_t far = 0x80000010u;
    ASSERT_EQ(SeekTo(&cursor, far), kResultSuccess);
    EXPECT_EQ(CurrentPosition(&cursor), far);
    ASSERT_EQ(WriteLong(&cursor, 0xCAFEF00D), 1);
    // Going back to 8 makes the next seek cover the long distance again before the value is read
    // back.
    ASSERT_EQ(SeekTo(&cursor, 8), kResultSuccess);
    ASSERT_EQ(SeekTo(&cursor, far), kResultSuccess);
    uint32_t value = 0;
    ASSERT_EQ(ReadLong(&cursor, &value), 1);
    EXPECT_EQ(value, 0xCAFEF00Du);
    uint32_t end = 0;
    ASSERT_EQ(SeekToEnd(&cursor, &end), kResultSuccess);
    // The end is just behind the four bytes written, at 0x80000014.
    EXPECT_EQ(end, far + 4);
    EXPECT_EQ(SeekTo(&cursor, 0xFFFFFFFFu), kResultSeekFailed);
    // The file is closed before it is removed, since Windows may refuse to delete a file that is
    // still open.
    KernelFileClose(file);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace vorn::test
