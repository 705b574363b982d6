/*
 * Exercises memory files: blocks of memory opened with KernelMemFileOpen and then used through the
 * ordinary KernelFile calls. An open yields a handle for the memory file and, if a pointer for it
 * is passed, a second one for reading, writing and seeking; with a null pointer the tests reach
 * the file by the names DUMMY and Dummy. KernelMemFileClose ends the memory file and reports its
 * block and size, so contents are checked after it. In read and write mode the block is the
 * caller's own array, while grow mode hands out a pool block that the test frees with
 * KernelBlockFree.
 */
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "vornflt/kernel.h"

namespace {

using vorn::test::KernelLeakCheck;

class KernelMemFileTest : public KernelLeakCheck {};

std::string Text(const void* bytes, uint32_t size) { return std::string(static_cast<const char*>(bytes), size); }

TEST_F(KernelMemFileTest, ReadModeServesTheCallersBuffer) {
    // The array is 13 bytes long with its terminator, but the file is opened on 12, so the
    // terminator lies outside it.
    char data[] = "memory bytes";
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    ASSERT_EQ(KernelMemFileOpen(&memory, &file, kKernelMemFileRead, data, 12), kKernelOk);
    ASSERT_NE(file, kKernelBadHandle);
    char buffer[16] = {};
    EXPECT_EQ(KernelFileSeek(file, 7, kKernelSeekSet), 7);
    // Position 7 of 12 leaves five bytes, so a read of 16 comes back short with 5 instead of
    // failing.
    EXPECT_EQ(KernelFileRead(file, buffer, 16), 5);
    EXPECT_EQ(Text(buffer, 5), "bytes");
    EXPECT_EQ(KernelFileSeek(file, 0, kKernelSeekEnd), 12);
    // A read-mode file refuses the write with an error, not with the short count that a full
    // write-mode buffer gives.
    EXPECT_EQ(KernelFileWrite(file, "x", 1), kKernelBadHandle);
    KernelFileClose(file);
    void* block = nullptr;
    uint32_t size = 0;
    // Closing the file handle leaves the memory file alive, so it can still report its block and
    // size here.
    EXPECT_EQ(KernelMemFileClose(memory, &block, &size), kKernelOk);
    EXPECT_EQ(block, data);
    EXPECT_EQ(size, 12U);
    EXPECT_EQ(Text(data, 12), "memory bytes");
}

TEST_F(KernelMemFileTest, WriteModeStopsAtTheEndOfTheCallersBuffer) {
    char data[8] = {};
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    ASSERT_EQ(KernelMemFileOpen(&memory, &file, kKernelMemFileWrite, data, sizeof data), kKernelOk);
    // A write-mode file starts empty however large its buffer is: the end is at 0, and the eight
    // bytes are just the room it may fill.
    EXPECT_EQ(KernelFileSeek(file, 0, kKernelSeekEnd), 0);
    EXPECT_EQ(KernelFileWrite(file, "abc", 3), 3);
    // Three of eight bytes are taken, so five of these seven fit and "defgh" is stored; the next
    // write finds no room and returns 0.
    EXPECT_EQ(KernelFileWrite(file, "defghij", 7), 5);
    EXPECT_EQ(KernelFileWrite(file, "k", 1), 0);
    ASSERT_EQ(KernelFileSeek(file, 1, kKernelSeekSet), 1);
    char buffer[4] = {};
    EXPECT_EQ(KernelFileRead(file, buffer, 3), 3);
    EXPECT_EQ(Text(buffer, 3), "bcd");
    KernelFileClose(file);
    void* block = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(KernelMemFileClose(memory, &block, &size), kKernelOk);
    EXPECT_EQ(block, data);
    EXPECT_EQ(size, 8U);
    EXPECT_EQ(Text(data, 8), "abcdefgh");
}

TEST_F(KernelMemFileTest, SizeIsTheFurthestByteWrittenNotThePosition) {
    char data[32] = {};
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    ASSERT_EQ(KernelMemFileOpen(&memory, &file, kKernelMemFileWrite, data, sizeof data), kKernelOk);
    EXPECT_EQ(KernelFileWrite(file, "0123456789", 10), 10);
    ASSERT_EQ(KernelFileSeek(file, 2, kKernelSeekSet), 2);
    // This write ends at position 4, well before the end at 10. A size taken from the position
    // would lose "456789".
    EXPECT_EQ(KernelFileWrite(file, "ab", 2), 2);
    uint32_t size = 0;
    // The block pointer may be null; in write mode the caller holds the array already.
    EXPECT_EQ(KernelMemFileClose(memory, nullptr, &size), kKernelOk);
    EXPECT_EQ(size, 10U);
    EXPECT_EQ(Text(data, 10), "01ab456789");
}

TEST_F(KernelMemFileTest, GrowingFileHandsOutASecondPoolBlock) {
    const uint32_t secondBefore = KernelTestLiveBlocks(kKernelPoolSecond);
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    ASSERT_EQ(KernelMemFileOpen(&memory, &file, kKernelMemFileGrow, nullptr, 0), kKernelOk);
    std::vector<uint8_t> expected;
    for (int piece = 0; piece < 300; ++piece) {
        uint8_t bytes[100];
        for (int i = 0; i < 100; ++i) {
            // A piece starts one value higher than the one before and wraps at 256, so
            // neighbouring pieces differ and one lost or repeated during growth shows. Piece 200
            // ends with 299, stored as 43.
            bytes[i] = static_cast<uint8_t>(piece + i);
        }
        // In total 30000 bytes go into a file opened without any memory, so the block has to grow
        // on the way.
        ASSERT_EQ(KernelFileWrite(file, bytes, 100), 100);
        expected.insert(expected.end(), bytes, bytes + 100);
    }
    KernelFileClose(file);
    void* block = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(KernelMemFileClose(memory, &block, &size), kKernelOk);
    // This has to be an assertion: the comparison below reads size bytes from expected and would
    // run past its end if size were larger.
    ASSERT_EQ(size, expected.size());
    EXPECT_EQ(std::memcmp(block, expected.data(), size), 0);
    // Just the block returned to the caller is left over the count taken before the open. It now
    // belongs to the caller, who must return it to the second pool.
    EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolSecond), secondBefore + 1);
    KernelBlockFree(block);
}

TEST_F(KernelMemFileTest, GrowingFileStartsWithTheGivenBytes) {
    char data[] = "0123456789";
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    ASSERT_EQ(KernelMemFileOpen(&memory, &file, kKernelMemFileGrow, data, 10), kKernelOk);
    char buffer[10] = {};
    // The position starts at 0, in front of the initial bytes and not behind them.
    EXPECT_EQ(KernelFileRead(file, buffer, 10), 10);
    EXPECT_EQ(Text(buffer, 10), "0123456789");
    ASSERT_EQ(KernelFileSeek(file, 4, kKernelSeekSet), 4);
    EXPECT_EQ(KernelFileWrite(file, nullptr, 0), 0);
    // Eight bytes from position 4 end at 12, two past the original ten, so the file must outgrow
    // the size it was opened with.
    EXPECT_EQ(KernelFileWrite(file, "abcdefgh", 8), 8);
    KernelFileClose(file);
    void* block = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(KernelMemFileClose(memory, &block, &size), kKernelOk);
    EXPECT_EQ(Text(block, size), "0123abcdefgh");
    // The given bytes were copied into a pool block. The caller's array is never the result in
    // this mode, so the block can be freed like any other.
    EXPECT_NE(block, static_cast<void*>(data));
    KernelBlockFree(block);
}

TEST_F(KernelMemFileTest, GrowthRefusedByThePoolIsAShortWrite) {
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    ASSERT_EQ(KernelMemFileOpen(&memory, &file, kKernelMemFileGrow, nullptr, 0), kKernelOk);
    ASSERT_EQ(KernelFileWrite(file, "abc", 3), 3);
    // The injection is armed after the first write, so that neither the open nor the three bytes
    // already stored use it up.
    KernelTestFailAllocation(1);
    std::vector<uint8_t> big(100000, 7);
    // How many bytes still fit is left open, which is why the final size is not checked either;
    // the three bytes stored before the failure must survive.
    EXPECT_LT(KernelFileWrite(file, big.data(), static_cast<uint32_t>(big.size())), 100000);
    void* block = nullptr;
    uint32_t size = 0;
    // The file handle is still open here; closing the memory file takes it along.
    ASSERT_EQ(KernelMemFileClose(memory, &block, &size), kKernelOk);
    EXPECT_EQ(Text(block, 3), "abc");
    KernelBlockFree(block);
}

TEST_F(KernelMemFileTest, ZeroLengthWriteCutsTheFile) {
    char data[16] = {};
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    ASSERT_EQ(KernelMemFileOpen(&memory, &file, kKernelMemFileWrite, data, sizeof data), kKernelOk);
    EXPECT_EQ(KernelFileWrite(file, "0123456789", 10), 10);
    ASSERT_EQ(KernelFileSeek(file, 4, kKernelSeekSet), 4);
    // A write of no bytes is not without effect: it ends the file at the current position, here
    // cutting ten bytes to four. The null pointer is accepted with a length of 0.
    EXPECT_EQ(KernelFileWrite(file, nullptr, 0), 0);
    EXPECT_EQ(KernelFileSeek(file, 0, kKernelSeekEnd), 4);
    char buffer[8] = {};
    ASSERT_EQ(KernelFileSeek(file, 0, kKernelSeekSet), 0);
    // The array has room for 16 bytes and ten were written, yet the read stops at the new end.
    EXPECT_EQ(KernelFileRead(file, buffer, 8), 4);
    uint32_t size = 0;
    EXPECT_EQ(KernelMemFileClose(memory, nullptr, &size), kKernelOk);
    EXPECT_EQ(size, 4U);
}

TEST_F(KernelMemFileTest, WritingPastTheEndLeavesZerosBetween) {
    char data[8];
    // The fill matters: in an array of zeros the gap would look right even if the kernel never
    // cleared it.
    std::memset(data, 'z', sizeof data);
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    ASSERT_EQ(KernelMemFileOpen(&memory, &file, kKernelMemFileWrite, data, sizeof data), kKernelOk);
    EXPECT_EQ(KernelFileWrite(file, "a", 1), 1);
    ASSERT_EQ(KernelFileSeek(file, 4, kKernelSeekSet), 4);
    EXPECT_EQ(KernelFileWrite(file, "b", 1), 1);
    uint32_t size = 0;
    EXPECT_EQ(KernelMemFileClose(memory, nullptr, &size), kKernelOk);
    EXPECT_EQ(size, 5U);
    // The literal needs its length because it holds zero bytes, and a plain C string would end
    // after "a". Bytes 1 to 3 are the gap between the first write and position 4.
    EXPECT_EQ(std::string(data, 5), std::string("a\0\0\0b", 5));
}

// Two registered memory files stay apart by the names they are opened by.
TEST_F(KernelMemFileTest, DummyNamesOpenTheirOwnRegisteredFiles) {
    char first[] = "first file";
    char second[16] = {};
    KernelMemFile readMemory = 0;
    // The null in place of a file handle registers the memory file for opening by name. In this
    // test DUMMY reaches the read-mode file and Dummy the write-mode one, so the spelling of the
    // name decides.
    ASSERT_EQ(KernelMemFileOpen(&readMemory, nullptr, kKernelMemFileRead, first, 10), kKernelOk);
    const KernelFile upper = KernelFileOpen("DUMMY", kKernelOpenRead, kKernelPermitRead);
    ASSERT_NE(upper, kKernelBadHandle);
    KernelMemFile writeMemory = 0;
    ASSERT_EQ(KernelMemFileOpen(&writeMemory, nullptr, kKernelMemFileWrite, second, sizeof second), kKernelOk);
    const KernelFile mixed = KernelFileOpen("Dummy", kKernelOpenCreate, kKernelPermitWrite);
    ASSERT_NE(mixed, kKernelBadHandle);
    EXPECT_EQ(KernelFileWrite(mixed, "second", 6), 6);
    KernelFileClose(mixed);

    // The name is opened again after the second registration, which must not have displaced the
    // first file. The handle in upper is still open, and the new one starts at 0 all the same.
    const KernelFile again = KernelFileOpen("DUMMY", kKernelOpenRead, kKernelPermitRead);
    char buffer[16] = {};
    EXPECT_EQ(KernelFileRead(again, buffer, 16), 10);
    EXPECT_EQ(Text(buffer, 10), "first file");
    KernelFileClose(again);
    KernelFileClose(upper);

    uint32_t size = 0;
    EXPECT_EQ(KernelMemFileClose(writeMemory, nullptr, &size), kKernelOk);
    EXPECT_EQ(size, 6U);
    EXPECT_EQ(Text(second, 6), "second");
    EXPECT_EQ(KernelMemFileClose(readMemory, nullptr, &size), kKernelOk);
    EXPECT_EQ(size, 10U);
}

TEST_F(KernelMemFileTest, HandlesByNameKeepTheirOwnPositions) {
    char data[] = "abcdef";
    KernelMemFile memory = 0;
    ASSERT_EQ(KernelMemFileOpen(&memory, nullptr, kKernelMemFileRead, data, 6), kKernelOk);
    const KernelFile one = KernelFileOpen("DUMMY", kKernelOpenRead, kKernelPermitRead);
    const KernelFile two = KernelFileOpen("DUMMY", kKernelOpenRead, kKernelPermitRead);
    char a[3] = {};
    char b[3] = {};
    EXPECT_EQ(KernelFileRead(one, a, 3), 3);
    // With a position shared between the handles this read would return "def".
    EXPECT_EQ(KernelFileRead(two, b, 3), 3);
    EXPECT_EQ(Text(a, 3), "abc");
    EXPECT_EQ(Text(b, 3), "abc");
    KernelFileClose(one);
    KernelFileClose(two);
    EXPECT_EQ(KernelMemFileClose(memory, nullptr, nullptr), kKernelOk);
}

TEST_F(KernelMemFileTest, ReadModeFileCannotBeEmptiedByCreate) {
    char data[] = "keep";
    KernelMemFile memory = 0;
    ASSERT_EQ(KernelMemFileOpen(&memory, nullptr, kKernelMemFileRead, data, 4), kKernelOk);
    // Opening with create would empty the file, so it is refused at the open. A read-write open
    // succeeds, and the refusal then comes from the write.
    EXPECT_EQ(KernelFileOpen("DUMMY", kKernelOpenCreate, kKernelPermitWrite), kKernelBadHandle);
    const KernelFile file = KernelFileOpen("DUMMY", kKernelOpenReadWrite, kKernelPermitWrite);
    ASSERT_NE(file, kKernelBadHandle);
    EXPECT_EQ(KernelFileWrite(file, "x", 1), kKernelBadHandle);
    KernelFileClose(file);
    uint32_t size = 0;
    EXPECT_EQ(KernelMemFileClose(memory, nullptr, &size), kKernelOk);
    EXPECT_EQ(size, 4U);
}

TEST_F(KernelMemFileTest, RegisteredFilesBelongToTheirThread) {
    char data[] = "mine";
    KernelMemFile memory = 0;
    ASSERT_EQ(KernelMemFileOpen(&memory, nullptr, kKernelMemFileRead, data, 4), kKernelOk);
    KernelFile fromOtherThread = 0;
    std::thread other([&fromOtherThread] {
        fromOtherThread = KernelFileOpen("DUMMY", kKernelOpenRead, kKernelPermitRead);
    });
    // The join comes before the result is read, and it keeps the captured variable alive for as
    // long as the thread uses it.
    other.join();
    EXPECT_EQ(fromOtherThread, kKernelBadHandle);
    const KernelFile here = KernelFileOpen("DUMMY", kKernelOpenRead, kKernelPermitRead);
    EXPECT_NE(here, kKernelBadHandle);
    KernelFileClose(here);
    EXPECT_EQ(KernelMemFileClose(memory, nullptr, nullptr), kKernelOk);
}

TEST_F(KernelMemFileTest, DummyWithoutARegisteredFileFails) {
    EXPECT_EQ(KernelFileOpen("DUMMY", kKernelOpenRead, kKernelPermitRead), kKernelBadHandle);
    EXPECT_EQ(KernelFileOpen("Dummy", kKernelOpenRead, kKernelPermitRead), kKernelBadHandle);
}

TEST_F(KernelMemFileTest, ClosingTheMemoryFileClosesItsHandles) {
    const uint32_t before = KernelTestOpenHandles();
    char data[4] = {};
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    ASSERT_EQ(KernelMemFileOpen(&memory, &file, kKernelMemFileWrite, data, sizeof data), kKernelOk);
    // The open accounts for two handles, the memory file and the file handle.
    EXPECT_EQ(KernelTestOpenHandles(), before + 2);
    EXPECT_EQ(KernelMemFileClose(memory, nullptr, nullptr), kKernelOk);
    EXPECT_EQ(KernelTestOpenHandles(), before);
    // The file handle went with the memory file, so using it is an error, and the write must not
    // reach the array.
    EXPECT_EQ(KernelFileWrite(file, "x", 1), kKernelBadHandle);
    KernelFileClose(file);
}

TEST_F(KernelMemFileTest, GrowingBlockNotTakenIsFreed) {
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    ASSERT_EQ(KernelMemFileOpen(&memory, &file, kKernelMemFileGrow, nullptr, 0), kKernelOk);
    ASSERT_EQ(KernelFileWrite(file, "abc", 3), 3);
    // Without a block pointer the caller has no way to free the pool block, so the close has to do
    // it.
    EXPECT_EQ(KernelMemFileClose(memory, nullptr, nullptr), kKernelOk);
}

TEST_F(KernelMemFileTest, InjectedReadAndWriteFailuresReachMemoryFiles) {
    char data[8] = {};
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    ASSERT_EQ(KernelMemFileOpen(&memory, &file, kKernelMemFileWrite, data, sizeof data), kKernelOk);
    // The injected failure is used up by one call: the first write fails and the same write then
    // succeeds. Reads have a counter of their own, armed further down.
    KernelTestFailWrite(1);
    EXPECT_EQ(KernelFileWrite(file, "ab", 2), kKernelBadHandle);
    EXPECT_EQ(KernelFileWrite(file, "ab", 2), 2);
    ASSERT_EQ(KernelFileSeek(file, 0, kKernelSeekSet), 0);
    KernelTestFailRead(1);
    char buffer[2] = {};
    EXPECT_EQ(KernelFileRead(file, buffer, 2), kKernelBadHandle);
    EXPECT_EQ(KernelFileRead(file, buffer, 2), 2);
    EXPECT_EQ(KernelMemFileClose(memory, nullptr, nullptr), kKernelOk);
}

TEST_F(KernelMemFileTest, BadArgumentsFail) {
    // Both variables start with junk, so that the checks below prove a failed open resets them.
    KernelMemFile memory = 123;
    KernelFile file = 456;
    char data[4] = {};
    EXPECT_EQ(KernelMemFileOpen(nullptr, &file, kKernelMemFileWrite, data, 4), kKernelFail);
    EXPECT_EQ(KernelMemFileOpen(&memory, &file, 7, data, 4), kKernelFail);
    EXPECT_EQ(memory, 0);
    EXPECT_EQ(file, kKernelBadHandle);
    EXPECT_EQ(KernelMemFileOpen(&memory, &file, kKernelMemFileRead, nullptr, 4), kKernelFail);
    void* block = data;
    uint32_t size = 9;
    // Handle 0 is what a failed open leaves behind. Closing it reports a bad handle and still
    // clears both results.
    EXPECT_EQ(KernelMemFileClose(0, &block, &size), kKernelBadHandle);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(size, 0U);
}

}  // namespace
