/*
 * Checks the kernel's file functions against real files in the temporary directory. A test usually
 * writes known contents, opens the file through the kernel, works on the handle, then closes it
 * and reads the file back by other means to see what reached the disk. Reads, writes and seeks
 * share one position per handle, and many checks depend on where the previous call left it. The
 * fixture closes and removes whatever a test leaves open, and injected failures show what a failed
 * read or write does to the position and the contents.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "vornflt/kernel.h"

namespace {

using vorn::test::KernelLeakCheck;
using vorn::test::ReadFileBytes;
using vorn::test::TempPath;
using vorn::test::WriteFileBytes;

// Takes the characters up to the terminating zero, without the zero itself.
std::vector<uint8_t> Bytes(const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

class KernelFileTest : public KernelLeakCheck {
protected:
    void TearDown() override {
        // The file is closed before it is removed, as Windows does not normally delete an open
        // file, and before the base class runs its own checks.
        if (file_ != kKernelBadHandle) {
            KernelFileClose(file_);
        }
        if (!path_.empty()) {
            std::remove(path_.c_str());
        }
        KernelLeakCheck::TearDown();
    }

    KernelFile OpenWith(const std::vector<uint8_t>& contents, int32_t flags) {
        // The path is stored before the open, so TearDown removes the file even if the open fails.
        // As the contents are written first, a test that passes kKernelOpenCreate meets an
        // existing file.
        path_ = TempPath("file.bin");
        WriteFileBytes(path_, contents);
        file_ = KernelFileOpen(path_.c_str(), flags, kKernelPermitRead | kKernelPermitWrite);
        return file_;
    }

    void CloseFile() {
        KernelFileClose(file_);
        // Marks the handle as gone, so that TearDown does not close it a second time.
        file_ = kKernelBadHandle;
    }

    std::string path_;
    KernelFile file_ = kKernelBadHandle;
};

TEST_F(KernelFileTest, ReadsWhatIsThereAndShortOnlyAtTheEnd) {
    ASSERT_NE(OpenWith(Bytes("0123456789"), kKernelOpenRead), kKernelBadHandle);
    char buffer[16] = {};
    EXPECT_EQ(KernelFileRead(file_, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // Asks for 16 with 10 - 4 = 6 bytes left. A short count is not an error, and the next read at
    // the end gives 0.
    EXPECT_EQ(KernelFileRead(file_, buffer, 16), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(KernelFileRead(file_, buffer, 16), 0);
}

TEST_F(KernelFileTest, SeekReportsTheNewPositionFromEachOrigin) {
    ASSERT_NE(OpenWith(Bytes("0123456789"), kKernelOpenRead), kKernelBadHandle);
    EXPECT_EQ(KernelFileSeek(file_, 3, kKernelSeekSet), 3);
    EXPECT_EQ(KernelFileSeek(file_, 2, kKernelSeekCurrent), 5);
    // Offsets from the end are added to the length: 10 - 1 = 9, the last byte. An offset of 0
    // gives 10, just past it.
    EXPECT_EQ(KernelFileSeek(file_, -1, kKernelSeekEnd), 9);
    char byte = 0;
    EXPECT_EQ(KernelFileRead(file_, &byte, 1), 1);
    EXPECT_EQ(byte, '9');
    EXPECT_EQ(KernelFileSeek(file_, 0, kKernelSeekEnd), 10);
}

TEST_F(KernelFileTest, SeekBeforeTheStartFailsAndKeepsThePosition) {
    ASSERT_NE(OpenWith(Bytes("0123456789"), kKernelOpenRead), kKernelBadHandle);
    ASSERT_EQ(KernelFileSeek(file_, 4, kKernelSeekSet), 4);
    // From position 4 this would lead to -1. The calls below try a negative absolute position and
    // an origin that does not exist.
    EXPECT_EQ(KernelFileSeek(file_, -5, kKernelSeekCurrent), kKernelBadHandle);
    EXPECT_EQ(KernelFileSeek(file_, -1, kKernelSeekSet), kKernelBadHandle);
    EXPECT_EQ(KernelFileSeek(file_, 0, 3), kKernelBadHandle);
    // Moving by 0 from the current position just reports it; it is still 4 after the three
    // failures.
    EXPECT_EQ(KernelFileSeek(file_, 0, kKernelSeekCurrent), 4);
}

TEST_F(KernelFileTest, ReadWriteOpenChangesBytesInPlace) {
    ASSERT_NE(OpenWith(Bytes("0123456789"), kKernelOpenReadWrite), kKernelBadHandle);
    ASSERT_EQ(KernelFileSeek(file_, 2, kKernelSeekSet), 2);
    EXPECT_EQ(KernelFileWrite(file_, "ab", 2), 2);
    char byte = 0;
    // The write moved the shared position from 2 to 4, so the read goes on with '4'.
    EXPECT_EQ(KernelFileRead(file_, &byte, 1), 1);
    EXPECT_EQ(byte, '4');
    CloseFile();
    EXPECT_EQ(ReadFileBytes(path_), Bytes("01ab456789"));
}

TEST_F(KernelFileTest, ZeroLengthWriteCutsTheFileAtThePosition) {
    ASSERT_NE(OpenWith(Bytes("0123456789"), kKernelOpenReadWrite), kKernelBadHandle);
    ASSERT_EQ(KernelFileSeek(file_, 6, kKernelSeekSet), 6);
    // Writing no bytes sets the end of the file at the current position, so code that may have
    // nothing to write must skip the call or lose what follows. The buffer may be null here.
    EXPECT_EQ(KernelFileWrite(file_, nullptr, 0), 0);
    EXPECT_EQ(KernelFileSeek(file_, 0, kKernelSeekEnd), 6);
    CloseFile();
    EXPECT_EQ(ReadFileBytes(path_), Bytes("012345"));
}

TEST_F(KernelFileTest, CreateEmptiesAnExistingFile) {
    ASSERT_NE(OpenWith(Bytes("old contents"), kKernelOpenCreate), kKernelBadHandle);
    EXPECT_EQ(KernelFileSeek(file_, 0, kKernelSeekEnd), 0);
    EXPECT_EQ(KernelFileWrite(file_, "new", 3), 3);
    CloseFile();
    EXPECT_EQ(ReadFileBytes(path_), Bytes("new"));
}

TEST_F(KernelFileTest, CreateMakesAMissingFile) {
    path_ = TempPath("created.bin");
    // Removes a file left by an earlier run, so the open really has to create one.
    std::remove(path_.c_str());
    file_ = KernelFileOpen(path_.c_str(), kKernelOpenCreate, kKernelPermitWrite);
    ASSERT_NE(file_, kKernelBadHandle);
    EXPECT_EQ(KernelFileWrite(file_, "xyz", 3), 3);
    CloseFile();
    EXPECT_EQ(ReadFileBytes(path_), Bytes("xyz"));
}

TEST_F(KernelFileTest, WriteThroughReadOnlyHandleFails) {
    ASSERT_NE(OpenWith(Bytes("0123"), kKernelOpenRead), kKernelBadHandle);
    EXPECT_EQ(KernelFileWrite(file_, "x", 1), kKernelBadHandle);
    // The zero-length write would cut the file, so a read-only handle refuses it as well.
    EXPECT_EQ(KernelFileWrite(file_, nullptr, 0), kKernelBadHandle);
    CloseFile();
    EXPECT_EQ(ReadFileBytes(path_), Bytes("0123"));
}

TEST_F(KernelFileTest, MissingFileAndBadHandlesFail) {
    const std::string missing = TempPath("missing.bin");
    std::remove(missing.c_str());
    EXPECT_EQ(KernelFileOpen(missing.c_str(), kKernelOpenRead, kKernelPermitRead), kKernelBadHandle);
    // Opening for reading and writing does not create the file; only kKernelOpenCreate does.
    EXPECT_EQ(KernelFileOpen(missing.c_str(), kKernelOpenReadWrite, kKernelPermitRead), kKernelBadHandle);
    EXPECT_EQ(KernelFileOpen(nullptr, kKernelOpenRead, kKernelPermitRead), kKernelBadHandle);
    char byte = 0;
    EXPECT_EQ(KernelFileRead(kKernelBadHandle, &byte, 1), kKernelBadHandle);
    EXPECT_EQ(KernelFileWrite(kKernelBadHandle, &byte, 1), kKernelBadHandle);
    EXPECT_EQ(KernelFileSeek(kKernelBadHandle, 0, kKernelSeekSet), kKernelBadHandle);
    KernelFileClose(kKernelBadHandle);
}

TEST_F(KernelFileTest, HandlesAreCountedUntilClosed) {
    // Compared with the count at the start, so handles open elsewhere do not matter.
    const uint32_t before = KernelTestOpenHandles();
    ASSERT_NE(OpenWith(Bytes("0123"), kKernelOpenRead), kKernelBadHandle);
    EXPECT_EQ(KernelTestOpenHandles(), before + 1);
    CloseFile();
    EXPECT_EQ(KernelTestOpenHandles(), before);
}

TEST_F(KernelFileTest, InjectedReadFailureHitsOnlyTheNthRead) {
    ASSERT_NE(OpenWith(Bytes("0123456789"), kKernelOpenRead), kKernelBadHandle);
    // Counts from here: the first read works, the second fails and the third works again. The
    // failed one does not move the position, so the third read gets "23" and not "45".
    KernelTestFailRead(2);
    char buffer[4] = {};
    EXPECT_EQ(KernelFileRead(file_, buffer, 2), 2);
    EXPECT_EQ(KernelFileRead(file_, buffer, 2), kKernelBadHandle);
    EXPECT_EQ(KernelFileRead(file_, buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "23");
}

TEST_F(KernelFileTest, InjectedWriteFailureWritesNothing) {
    ASSERT_NE(OpenWith(Bytes(""), kKernelOpenCreate), kKernelBadHandle);
    KernelTestFailWrite(1);
    EXPECT_EQ(KernelFileWrite(file_, "ab", 2), kKernelBadHandle);
    // Succeeds because the injected failure is used up, and lands at the start of the file because
    // the failed write moved nothing.
    EXPECT_EQ(KernelFileWrite(file_, "cd", 2), 2);
    CloseFile();
    EXPECT_EQ(ReadFileBytes(path_), Bytes("cd"));
}

// Positions from 2^31 on come back as negative int32 values; a sparse file
// keeps the test cheap where the file system allows it.
TEST_F(KernelFileTest, PositionsPastTwoGigabytesNeedTwoSeeksAndWork) {
    ASSERT_NE(OpenWith(Bytes(""), kKernelOpenCreate), kKernelBadHandle);
    // Equals 0x7FFFFFFF + 0x11. One seek cannot reach it because the offset is a signed 32-bit
    // value, so the test goes to the largest offset first and then on from there.
    constexpr uint32_t kFar = 0x80000010U;
    ASSERT_EQ(KernelFileSeek(file_, 0x7FFFFFFF, kKernelSeekSet), 0x7FFFFFFF);
    // The returned position is negative as int32; the cast to uint32 gives back the real one. It
    // also means that a negative result alone does not prove a failed seek.
    ASSERT_EQ(static_cast<uint32_t>(KernelFileSeek(file_, 0x11, kKernelSeekCurrent)), kFar);
    if (KernelFileWrite(file_, "FAR!", 4) != 4) {
        GTEST_SKIP() << "the file system refuses a sparse file past 2 GiB";
    }
    EXPECT_EQ(static_cast<uint32_t>(KernelFileSeek(file_, 0, kKernelSeekEnd)), kFar + 4);
    ASSERT_EQ(KernelFileSeek(file_, 0, kKernelSeekSet), 0);
    ASSERT_EQ(KernelFileSeek(file_, 0x7FFFFFFF, kKernelSeekSet), 0x7FFFFFFF);
    ASSERT_EQ(static_cast<uint32_t>(KernelFileSeek(file_, 0x11, kKernelSeekCurrent)), kFar);
    char buffer[4] = {};
    EXPECT_EQ(KernelFileRead(file_, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "FAR!");
    // Two bytes before the end, in the middle of "FAR!". The zero-length write then cuts the file
    // there, which shows that cutting works past 2 GiB too.
    ASSERT_EQ(static_cast<uint32_t>(KernelFileSeek(file_, -2, kKernelSeekEnd)), kFar + 2);
    EXPECT_EQ(KernelFileWrite(file_, nullptr, 0), 0);
    EXPECT_EQ(static_cast<uint32_t>(KernelFileSeek(file_, 0, kKernelSeekEnd)), kFar + 2);
    // The end is now at kFar + 2, so going back 2 gives kFar, and only "FA" is left to read.
    ASSERT_EQ(static_cast<uint32_t>(KernelFileSeek(file_, -2, kKernelSeekEnd)), kFar);
    EXPECT_EQ(KernelFileRead(file_, buffer, 4), 2);
    EXPECT_EQ(std::string(buffer, 2), "FA");
}

}  // namespace
