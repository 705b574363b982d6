// fltGetExtension: FlashPix contents lists and streams assembled from APP2
// segments, the blocks handed to the host, and malformed or hostile segments.
#include <string>
#include <vector>

#include "metadata/fpxr_fixture.h"
#include "support/test_support.h"
#include "vornflt/vornflt.h"

namespace vorn {
namespace {

using namespace test;

// The outcome of one read; the list is released when the object goes.
struct Extension {
    int32_t result = 0;
    FpxrContentsList* list = nullptr;

    // The object is the only owner of the list, so it cannot be copied; a second destructor would
    // free the same blocks again.
    Extension() = default;
    Extension(const Extension&) = delete;
    Extension& operator=(const Extension&) = delete;
    ~Extension() { ReleaseContentsList(list); }

    // There is no range check here, so a test asserts the list's count before it asks for an
    // entry.
    EntryFields entry(uint32_t index) const { return Fields(list, index); }
    // No data and data of size 0 both come back empty. A test that needs to know that no block
    // exists looks at entry(index).data instead.
    Bytes data(uint32_t index) const {
        const EntryFields e = entry(index);
        return e.data == nullptr ? Bytes() : Bytes(e.data, e.data + e.size);
    }
};

// The request starts zeroed, as a list already in it is refused. The resulting list is stored even
// after an error, because some failures keep what was read before them.
void ReadPath(const std::string& path, Extension* out, LoadOptions* options = nullptr) {
    ExtensionRequest request{};
    request.fileName = path.c_str();
    request.loadOptionsPointer = options;
    out->result = fltGetExtension(&request);
    out->list = request.contentsList;
}

// The request names a file and takes no buffer, so the bytes have to be written out first.
void ReadBytes(const Bytes& bytes, Extension* out) {
    const std::string path = TempPath("fpxr.jpg");
    WriteFileBytes(path, bytes);
    ReadPath(path, out);
}

// All sixteen bytes differ, so an identifier read from a shifted position would not compare equal.
const Bytes kClassId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class ExtensionTest : public KernelLeakCheck {};

TEST_F(ExtensionTest, StreamsSplitOverSeveralSegmentsAreReassembledByteForByte) {
    const Bytes list = PatternBytes(412, 1);
    const Bytes audio = PatternBytes(150000, 2);
    const Bytes info = PatternBytes(88, 3);
    // An entry's position is the index its stream segments use: 0 the extension list, 1 the
    // storage, 2 the audio info, 3 the audio stream.
    std::vector<Bytes> payloads = {ContentsListPayload({
        {u"/\u0005Extension List", 412},
        {u"/Audio", kFpxrStorage, 0, kClassId},
        {u"/Audio/\u0005Audio Info", 88},
        {u"/Audio/Audio Stream 000000", 150000},
    })};
    // Stream 3 comes before stream 2 on purpose: data must be placed by index, not by order of
    // arrival. The chunk sizes give 2, 3 and 3 segments, with the last one of each stream shorter
    // than the others.
    for (const auto& part : {SplitStream(0, list, 400), SplitStream(3, audio, 65000), SplitStream(2, info, 30)}) {
        payloads.insert(payloads.end(), part.begin(), part.end());
    }
    Extension read;
    ReadBytes(FlashPixJpeg(payloads), &read);
    ASSERT_EQ(read.result, kResultSuccess);
    ASSERT_NE(read.list, nullptr);
    EXPECT_EQ(read.list->headerWord1, 0u);
    ASSERT_EQ(read.list->count, 4u);
    EXPECT_EQ(read.data(0), list);
    EXPECT_EQ(read.data(2), info);
    EXPECT_EQ(read.data(3), audio);
    EXPECT_EQ(StoredName(read.entry(0)), FpxrName(u"/\u0005Extension List"));
    EXPECT_EQ(StoredName(read.entry(3)), FpxrName(u"/Audio/Audio Stream 000000"));
    const EntryFields storage = read.entry(1);
    // A storage keeps the marker 0xFFFFFFFF as its size. It is no byte count, and must not be used
    // as one; the null data pointer is what tells that there is nothing to read.
    EXPECT_EQ(storage.size, kFpxrStorage);
    EXPECT_EQ(storage.data, nullptr);
    ASSERT_NE(storage.classId, nullptr);
    EXPECT_EQ(Bytes(storage.classId, storage.classId + 16), kClassId);
    EXPECT_EQ(read.entry(0).classId, nullptr);
}

TEST_F(ExtensionTest, ContentsListAloneGivesStreamsOfTheirDefaultValue) {
    Extension read;
    // No stream segment follows the list, so the content comes from the declared size and default
    // value alone: "a" becomes ten bytes of 0xAB. The size of 0 for "b" gives no block at all, and
    // the storage keeps its default value though it has no data.
    ReadBytes(FlashPixJpeg({ContentsListPayload({{u"a", 10, 0xAB}, {u"b", 0, 0x11}, {u"s", kFpxrStorage, 7, kClassId}})}),
              &read);
    ASSERT_EQ(read.result, kResultSuccess);
    ASSERT_EQ(read.list->count, 3u);
    EXPECT_EQ(read.data(0), Bytes(10, 0xAB));
    EXPECT_EQ(read.entry(0).defaultValue, 0xAB);
    EXPECT_EQ(read.entry(1).data, nullptr);
    EXPECT_EQ(read.entry(1).size, 0u);
    EXPECT_EQ(read.entry(2).defaultValue, 7);
}

TEST_F(ExtensionTest, StreamDataBeforeAnyContentsListMakesZeroFilledEntries) {
    const Bytes chunk = PatternBytes(40, 4);
    Extension read;
    // Index 3 needs a list of four entries, so the three before it have to exist although nothing
    // describes them. They are zeroed throughout, which lets the host walk and release them like
    // others.
    ReadBytes(FlashPixJpeg({StreamPayload(3, 0, chunk)}), &read);
    ASSERT_EQ(read.result, kResultSuccess);
    ASSERT_EQ(read.list->count, 4u);
    for (uint32_t i = 0; i < 3; ++i) {
        const EntryFields entry = read.entry(i);
        EXPECT_EQ(entry.name, nullptr);
        EXPECT_EQ(entry.size, 0u);
        EXPECT_EQ(entry.data, nullptr);
        EXPECT_EQ(entry.classId, nullptr);
        EXPECT_EQ(entry.defaultValue, 0);
    }
    EXPECT_EQ(read.data(3), chunk);
}

TEST_F(ExtensionTest, ChunksBeyondTheDeclaredSizeGrowTheStream) {
    const Bytes data = PatternBytes(300, 5);
    std::vector<Bytes> payloads = {ContentsListPayload({{u"s", 100, 0xEE}})};
    // The chunks start at 0, 120 and 240, so the very first already passes the declared 100 bytes.
    // As the three cover all 300 bytes, no 0xEE may be left in the result.
    const std::vector<Bytes> chunks = SplitStream(0, data, 120);
    payloads.insert(payloads.end(), chunks.begin(), chunks.end());
    Extension read;
    ReadBytes(FlashPixJpeg(payloads), &read);
    ASSERT_EQ(read.result, kResultSuccess);
    EXPECT_EQ(read.entry(0).size, 300u);
    EXPECT_EQ(read.data(0), data);
}

TEST_F(ExtensionTest, UncoveredBytesKeepTheDefaultValue) {
    Extension read;
    ReadBytes(FlashPixJpeg({ContentsListPayload({{u"s", 100, 0xAB}}), StreamPayload(0, 0, Bytes(40, 1))}), &read);
    ASSERT_EQ(read.result, kResultSuccess);
    // The chunk covers bytes 0 to 39. Bytes 40 to 99 keep 0xAB, and the stream keeps its declared
    // size of 100.
    Bytes expected(100, 0xAB);
    std::fill(expected.begin(), expected.begin() + 40, 1);
    EXPECT_EQ(read.data(0), expected);
}

// A chunk that neither starts its stream nor follows the chunk stored last
// counts its offset from behind the stream's 28-byte header.
TEST_F(ExtensionTest, ChunkOutOfTurnLandsBehindTheStreamHeader) {
    // Stream 1's chunk breaks the run of stream 0, so offset 22 counts from byte 28 and lands at
    // 50, right behind the first chunk. The last chunk follows one of its own stream, so its 55 is
    // taken as it is and continues at 50 + 5. Stream 0 ends with 59 bytes.
    const std::vector<Bytes> payloads = {
        ContentsListPayload({{u"a", 0}, {u"b", 0}}),
        StreamPayload(0, 0, Bytes(50, 1)),
        StreamPayload(1, 0, Bytes(10, 2)),
        StreamPayload(0, 22, Bytes(5, 3)),
        StreamPayload(0, 55, Bytes(4, 4)),
    };
    Extension read;
    ReadBytes(FlashPixJpeg(payloads), &read);
    ASSERT_EQ(read.result, kResultSuccess);
    Bytes expected(50, 1);
    expected.insert(expected.end(), 5, 3);
    expected.insert(expected.end(), 4, 4);
    EXPECT_EQ(read.data(0), expected);
    EXPECT_EQ(read.data(1), Bytes(10, 2));
}

TEST_F(ExtensionTest, LoadOptionsAreAccepted) {
    const std::string path = TempPath("fpxr.jpg");
    WriteFileBytes(path, FlashPixJpeg({ContentsListPayload({{u"a", 4}})}));
    LoadOptions options{};
    options.pageNumber = 1;
    Extension read;
    ReadPath(path, &read, &options);
    EXPECT_EQ(read.result, kResultSuccess);
}

TEST_F(ExtensionTest, RequestsAndFilesThatCannotBeServed) {
    Extension missing;
    ReadPath(TempPath("missing.jpg"), &missing);
    EXPECT_EQ(missing.result, kResultCannotOpen);
    // The zeroed request has a null file name, which gives the same code as a file that does not
    // exist.
    ExtensionRequest unnamed{};
    EXPECT_EQ(fltGetExtension(&unnamed), kResultCannotOpen);
    // A list already in the request would be mistaken for one of the file's.
    FpxrContentsList held{};
    ExtensionRequest holding{};
    // The held list lives on the stack, so this request is not put into an Extension, whose
    // destructor would hand it to KernelBlockFree. The refused call must also leave the caller's
    // pointer as it was.
    holding.contentsList = &held;
    EXPECT_EQ(fltGetExtension(&holding), kResultMissingArgument);
    EXPECT_EQ(holding.contentsList, &held);
}

// Segments the read passes over or refuses, and what the request holds then.
struct HostileCase {
    const char* name;
    std::vector<Bytes> payloads;
    int32_t result;
    // Whether the request holds a list after the call. This is separate from the result: a refused
    // segment can leave the list built by earlier ones.
    bool listKept;
};

// Works on its own copy, so the caller's payload stays whole. The count must not exceed the size,
// since the unsigned subtraction would wrap.
Bytes WithoutLast(Bytes bytes, size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

std::vector<HostileCase> HostileCases() {
    const Bytes goodList = ContentsListPayload({{u"a", 8}});
    Bytes versionOne = goodList;
    // In the 7-byte segment header byte 5 is the version and byte 6 the type; the four letters and
    // a zero byte come before them.
    versionOne[5] = 1;
    Bytes typeThree = goodList;
    typeThree[6] = 3;
    Bytes noTerminator = FpxrHeader(1);
    AppendBe16(noTerminator, 1);
    // One entry of size 8 and default value 0, whose name "ab" runs to the end of the segment
    // without the closing pair of zero bytes. A reader looking for the terminator has to stop at
    // the segment's end.
    noTerminator.insert(noTerminator.end(), {0, 0, 0, 8, 0, 'a', 0, 'b', 0});
    std::vector<FixtureEntry> many;
    for (int i = 0; i < 2000; ++i) {
        // Each entry takes 9 bytes, so all 2000 fit into one segment of about 18000 bytes. A size
        // of 1000 is within the file by itself; only the sum of 2000000 goes beyond it.
        many.push_back({u"x", 1000});
    }
    // Segments with another signature, version or type are passed over, so a file with nothing
    // else has no contents list. A recognised segment that is malformed ends the read with an
    // error, but a list from an earlier segment is kept. The last index, 0xFFFF, is valid and
    // succeeds.
    return {
        {"no FPXR segment", {Bytes{'I', 'C', 'C', '_'}}, kResultNoContentsList, false},
        {"version 1 is passed over", {versionOne}, kResultNoContentsList, false},
        {"unknown type is passed over", {typeThree}, kResultNoContentsList, false},
        {"header without a type", {{'F', 'P', 'X', 'R', 0, 0}}, kResultNoContentsList, false},
        {"contents list without a count", {FpxrHeader(1)}, kResultBadFpxr, false},
        {"count of 0", {ContentsListPayload({}, 0)}, kResultBadFpxr, false},
        {"count larger than the entries", {ContentsListPayload({{u"a", 8}}, 2)}, kResultBadFpxr, false},
        {"count of 65535 in a short segment", {ContentsListPayload({{u"a", 8}}, 65535)}, kResultBadFpxr, false},
        {"name without its terminator", {noTerminator}, kResultBadFpxr, false},
        {"storage without its class identifier",
         {WithoutLast(ContentsListPayload({{u"s", kFpxrStorage, 0, kClassId}}), 1)},
         kResultBadFpxr,
         false},
        {"declared size beyond the file", {ContentsListPayload({{u"a", 0x7FFFFFFF}})}, kResultBadFpxr, false},
        {"declared sizes together beyond the file", {ContentsListPayload(many)}, kResultBadFpxr, false},
        {"second contents list", {goodList, goodList}, kResultBadStream, true},
        {"stream data header cut short", {WithoutLast(StreamPayload(0, 0, {}), 1)}, kResultBadFpxr, false},
        {"stream chunk far beyond the file", {StreamPayload(0, 0xFFFFFF00, {1, 2, 3})}, kResultBadFpxr, false},
        {"stream chunk far beyond the file after a list", {goodList, StreamPayload(0, 0x7FFFFFF0, {1})},
         kResultBadFpxr, true},
        {"stream data for the last index", {StreamPayload(0xFFFF, 0, {9})}, kResultSuccess, true},
        {"empty chunk", {StreamPayload(0, 0, {})}, kResultSuccess, true},
    };
}

TEST_F(ExtensionTest, HostileSegmentsGiveTheirCodesAndLeaveNothingBehind) {
    for (const HostileCase& hostile : HostileCases()) {
        // Declared inside the loop so that a kept list is released before the next case is read.
        Extension read;
        ReadBytes(FlashPixJpeg(hostile.payloads), &read);
        EXPECT_EQ(read.result, hostile.result) << hostile.name;
        EXPECT_EQ(read.list != nullptr, hostile.listKept) << hostile.name;
    }
}

TEST_F(ExtensionTest, FileCutInsideTheContentsListEndsWithTheReadersCode) {
    Bytes file = FlashPixJpeg({ContentsListPayload({{u"a", 8}, {u"b", 8}})});
    // The cut falls after the 2-byte start marker, the 24-byte Exif segment, the 4 bytes of APP2
    // marker and length, and 10 bytes of payload. Those 10 are the 7-byte header, the count and
    // one byte of the first entry's size.
    file.resize(2 + 24 + 4 + 10);
    Extension read;
    ReadBytes(file, &read);
    EXPECT_LT(read.result, 0);
    EXPECT_EQ(read.list, nullptr);
}

TEST_F(ExtensionTest, AllocationFailuresGiveTheMemoryCodeAndLeaveNothing) {
    // The payloads take the read through several allocating steps: a declared stream of 100 bytes
    // that grows to 300, a storage with its class identifier, and a chunk for index 5 that extends
    // a list of two entries.
    std::vector<Bytes> payloads = {ContentsListPayload({{u"a", 100}, {u"s", kFpxrStorage, 0, kClassId}})};
    const std::vector<Bytes> chunks = SplitStream(0, PatternBytes(300, 6), 100);
    payloads.insert(payloads.end(), chunks.begin(), chunks.end());
    payloads.push_back(StreamPayload(5, 0, {1, 2}));
    const std::string path = TempPath("fpxr.jpg");
    WriteFileBytes(path, FlashPixJpeg(payloads));
    // The counts are taken before the first read, so blocks that were already live are not
    // mistaken for leaks.
    const uint32_t first = KernelTestLiveBlocks(kKernelPoolFirst);
    const uint32_t second = KernelTestLiveBlocks(kKernelPoolSecond);
    // Each round makes a later allocation fail, and the loop has no fixed end. If a read needs 7
    // allocations, rounds 1 to 7 fail and round 8 counts only 7, so it must succeed and ends the
    // loop.
    for (uint32_t n = 1;; ++n) {
        KernelTestReset();
        KernelTestFailAllocation(n);
        {
            // The inner scope releases any list before the live blocks are counted below;
            // otherwise a list still held would look like a leak.
            Extension read;
            ReadPath(path, &read);
            // The count has to be read before KernelTestReset is called again, as it tells whether
            // the n-th allocation was reached.
            const bool failed = KernelTestAllocationCount() >= n;
            KernelTestReset();
            if (!failed) {
                EXPECT_EQ(read.result, kResultSuccess);
                break;
            }
            EXPECT_EQ(read.result, kResultNoMemory) << "allocation " << n;
        }
        EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), first) << "allocation " << n;
        EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolSecond), second) << "allocation " << n;
    }
}

}  // namespace
}  // namespace vorn
