/*
 * Feeds the flt entry points input they must refuse and checks the result code each gives back. A
 * table pairs each single-record entry point with a lambda that casts an untyped pointer to the
 * right record type, so one loop can drive them all. The null test runs the whole table; the tests
 * with a too short or a missing file run only the rows marked as reading a named file, and hand
 * them a zeroed record that carries just the name. fltSaveBuffer takes nine separate arguments and
 * so has its own test outside the table.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "vornflt/vornflt.h"

namespace vorn {
namespace {

using test::KernelLeakCheck;
using test::TempPath;
using test::WriteFileBytes;

// A zero-filled request record large enough for any entry point, whose first
// field names the file (every named-file record starts that way).
struct RawRequest {
    // Aligned to 8 because the bytes are read as records that begin with a pointer.
    alignas(8) uint8_t bytes[4096] = {};
    // Copies the pointer, not the characters, so the string behind fileName must outlive the
    // request.
    explicit RawRequest(const char* fileName) { std::memcpy(bytes, &fileName, sizeof fileName); }
    template <typename T>
    T* as() {
        return reinterpret_cast<T*>(bytes);
    }
};

using EntryCall = std::function<int32_t(void* request)>;

int32_t VORN_CALL IgnoreRows(uintptr_t, HostBitmap*, const uint8_t*, uint32_t, int32_t, int32_t, uintptr_t) {
    return 1;
}

// A load needs a bitmap to describe its rows and a callback to take them.
LoadRequest* WithBitmap(LoadRequest* request) {
    // Static, so the address stored in the request is still valid after this function returns. The
    // loads in this file share the one bitmap.
    static HostBitmap bitmap{};
    // A null request passes through unchanged, so the null-record test really reaches fltLoad with
    // null.
    if (request != nullptr) {
        request->bitmap = &bitmap;
        request->rowCallback = IgnoreRows;
    }
    return request;
}

struct EntryCase {
    const char* name;
    // Takes void* so that records of different types fit one table; each lambda must cast to the
    // type its own entry point expects.
    EntryCall call;
    // False keeps the entry out of the two file tests, as for fltInfo, which works on an open
    // handle instead of a name.
    bool readsNamedFile;
};

std::vector<EntryCase> AllEntryPoints() {
    return {
        {"fltLoad", [](void* r) { return fltLoad(WithBitmap(static_cast<LoadRequest*>(r))); }, true},
        {"fltInfo", [](void* r) { return fltInfo(static_cast<InfoRequest*>(r)); }, false},
        {"fltSave", [](void* r) { return fltSave(static_cast<SaveRequest*>(r)); }, false},
        {"fltGetStamp", [](void* r) { return fltGetStamp(static_cast<StampRequest*>(r)); }, true},
        {"fltStartCompressBuffer",
         [](void* r) { return fltStartCompressBuffer(static_cast<CompressBufferRequest*>(r)); }, false},
        {"fltCompressBuffer", [](void* r) { return fltCompressBuffer(static_cast<CompressRowsRecord*>(r)); },
         false},
        {"fltEndCompressBuffer",
         [](void* r) { return fltEndCompressBuffer(static_cast<CompressHandleRecord*>(r)); }, false},
        {"fltComment", [](void* r) { return fltComment(static_cast<CommentRequest*>(r)); }, true},
        {"fltGetTag", [](void* r) { return fltGetTag(static_cast<TagRequest*>(r)); }, true},
        {"fltDeletePage", [](void* r) { return fltDeletePage(static_cast<DeletePageRequest*>(r)); }, true},
        {"fltSetTag", [](void* r) { return fltSetTag(static_cast<SetTagRequest*>(r)); }, true},
        {"fltSetComment", [](void* r) { return fltSetComment(static_cast<SetCommentRequest*>(r)); }, true},
        {"fltTransform", [](void* r) { return fltTransform(static_cast<TransformRequest*>(r)); }, true},
        {"fltGetExtension", [](void* r) { return fltGetExtension(static_cast<ExtensionRequest*>(r)); }, true},
        {"fltSetStamp", [](void* r) { return fltSetStamp(static_cast<SetStampRequest*>(r)); }, true},
        {"fltGetMarkers", [](void* r) { return fltGetMarkers(static_cast<MarkerListRequest*>(r)); }, true},
    };
}

class EntryPointTest : public KernelLeakCheck {};

TEST_F(EntryPointTest, NullRecordGivesMissingArgumentAndAllocatesNothing) {
    for (const EntryCase& entry : AllEntryPoints()) {
        // Reset ahead of each call, so that the allocation count checked below belongs to this
        // entry alone.
        KernelTestReset();
        EXPECT_EQ(entry.call(nullptr), kResultMissingArgument) << entry.name;
        EXPECT_EQ(KernelTestAllocationCount(), 0u) << entry.name;
    }
}

TEST_F(EntryPointTest, NineArgumentEntryPointsRejectMissingPointers) {
    uint8_t byte = 0;
    VornBitmapInfoHeader header{};
    uint32_t size = 1;
    // Each call leaves out one of the first four pointers and keeps the other three valid, so a
    // refusal can be traced to that one argument.
    EXPECT_EQ(fltSaveBuffer(nullptr, &header, &byte, &size, 0, 0, 10, nullptr, 0), kResultMissingArgument);
    EXPECT_EQ(fltSaveBuffer(&byte, nullptr, &byte, &size, 0, 0, 10, nullptr, 0), kResultMissingArgument);
    EXPECT_EQ(fltSaveBuffer(&byte, &header, nullptr, &size, 0, 0, 10, nullptr, 0), kResultMissingArgument);
    EXPECT_EQ(fltSaveBuffer(&byte, &header, &byte, nullptr, 0, 0, 10, nullptr, 0), kResultMissingArgument);
    // Checked once after the four calls: an allocation in any of them would show here.
    EXPECT_EQ(KernelTestAllocationCount(), 0u);
}

class TinyFileTest : public KernelLeakCheck, public ::testing::WithParamInterface<size_t> {};

TEST_P(TinyFileTest, ReadingEntryPointsRejectFilesShorterThanTwoBytes) {
    const std::string path = TempPath("tiny.jpg");
    // With size 1 the file holds 0xFF, the first byte of a JPEG signature, and ends before the
    // second.
    WriteFileBytes(path, std::vector<uint8_t>(GetParam(), 0xFF));
    for (const EntryCase& entry : AllEntryPoints()) {
        if (!entry.readsNamedFile) {
            continue;
        }
        // A new record for each entry, so nothing one call writes into its request can reach the
        // next.
        RawRequest request(path.c_str());
        // Page deletion and a tag or comment update of a TIFF page (the zeroed request's
        // format) read the whole 8-byte TIFF header, not the two bytes the frame sniffs.
        const bool readsTiffHeader = std::string(entry.name) == "fltDeletePage" || std::string(entry.name) == "fltSetTag" ||
                                     std::string(entry.name) == "fltSetComment";
        EXPECT_EQ(entry.call(request.bytes), readsTiffHeader ? kResultBadStream : kResultReadFailed) << entry.name;
    }
    // fltInfo is skipped by the loop because it needs an open handle, so it gets the same short
    // file here. The handle stays the test's own to close.
    const KernelFile file = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
    ASSERT_NE(file, kKernelBadHandle);
    FileInfoRecord info{};
    InfoRequest request{};
    request.fileHandle = file;
    request.fileInfo = &info;
    EXPECT_EQ(fltInfo(&request), kResultReadFailed);
    KernelFileClose(file);
}

// The two lengths below two bytes: an empty file and a single byte.
INSTANTIATE_TEST_SUITE_P(Sizes, TinyFileTest, ::testing::Values(0u, 1u));

TEST_F(EntryPointTest, MissingFileCannotBeOpened) {
    const std::string path = TempPath("does-not-exist.jpg");
    for (const EntryCase& entry : AllEntryPoints()) {
        if (!entry.readsNamedFile) {
            continue;
        }
        RawRequest request(path.c_str());
        // The marker listing reports its input as a file it cannot open for its work.
        const bool listsMarkers = std::string(entry.name) == "fltGetMarkers";
        EXPECT_EQ(entry.call(request.bytes), listsMarkers ? kResultCannotCreate : kResultCannotOpen) << entry.name;
    }
}

}  // namespace
}  // namespace vorn
