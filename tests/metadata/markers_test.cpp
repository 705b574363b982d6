// fltGetMarkers: the application and comment segments of JPEG files, the
// synthetic Exif segment of TIFF files, the host's stop values, and damaged
// or hostile files.
#include <map>
#include <string>
#include <vector>

#include "decoder/marker_builder.h"
#include "metadata/tiff_fixture.h"
#include "support/test_support.h"
#include "vornflt/vornflt.h"

namespace vorn {
namespace {

using test::Bytes;
using test::StreamBuilder;
using test::TempPath;
using test::TiffBytes;
using test::WriteFileBytes;

// One callback call as Collect recorded it, with the payload copied into its own bytes so that
// tests can compare it after the listing has returned.
struct Delivered {
    int32_t marker;
    Bytes payload;
};

// What the host's callback saw; it answers stopValue on call number stopAt
// (counted from 1) and 1 otherwise.
struct Listing {
    // The segments in the order of the calls, so an index here is also the place in that order.
    std::vector<Delivered> segments;
    // Zero means no stop, because Collect compares after adding a segment and the size is then at
    // least 1.
    size_t stopAt = 0;
    int32_t stopValue = 0;
};

// Gets its Listing back from userData, which ListFile filled with the pointer. The segment is
// added before the answer is chosen, so the call that stops the listing is recorded too: with
// stopAt 2, two segments remain in the list.
int32_t VORN_CALL Collect(int32_t marker, uint32_t length, const uint8_t* data, uintptr_t userData) {
    auto* listing = reinterpret_cast<Listing*>(userData);
    listing->segments.push_back({marker, Bytes(data, data + length)});
    return listing->segments.size() == listing->stopAt ? listing->stopValue : 1;
}

// Passes the listing's address through the request as an integer, so the listing must outlive the
// call. The result comes back untouched, which lets a test see the host's own stop value.
int32_t ListFile(const std::string& path, Listing* listing) {
    MarkerListRequest request{};
    request.fileName = path.c_str();
    request.callback = Collect;
    request.userData = reinterpret_cast<uintptr_t>(listing);
    return fltGetMarkers(&request);
}

// Writes the bytes to a temporary file and lists that. Tests that need another extension, such as
// those for TIFF, pass their own name.
int32_t ListBytes(const Bytes& bytes, Listing* listing, const std::string& name = "file.jpg") {
    const std::string path = TempPath(name);
    WriteFileBytes(path, bytes);
    return ListFile(path, listing);
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Puts one zero byte after the identifier. Exif data needs two, so a caller gives the second as
// the first byte of rest: "Exif" with {0, 'I', 'I', ...} becomes "Exif", 0, 0, "II" and so on.
Bytes WithIdentifier(const std::string& identifier, const Bytes& rest) {
    Bytes payload = Text(identifier);
    payload.push_back(0);
    payload.insert(payload.end(), rest.begin(), rest.end());
    return payload;
}

// A decodable stream with the given segments between its start and its tables.
Bytes StreamWith(const std::vector<std::pair<uint8_t, Bytes>>& segments) {
    StreamBuilder builder;
    builder.Soi();
    for (const auto& [code, payload] : segments) {
        builder.Segment(code, payload);
    }
    // The tables, frame and scan follow the given segments, so the listing has to get past or stop
    // at markers that it must not report.
    builder.Tables().Baseline(16, 16).ScanAll().Data();
    return builder.bytes();
}

class MarkersTest : public test::KernelLeakCheck {};

TEST_F(MarkersTest, JpegSegmentsArriveInFileOrderWithTheirPayloads) {
    const std::vector<std::pair<uint8_t, Bytes>> segments = {
        {0xE0, WithIdentifier("JFIF", {1, 2, 0, 0, 1, 0, 1, 0, 0})},
        {0xE1, WithIdentifier("Exif", {0, 'I', 'I', 42, 0, 8, 0, 0, 0})},
        {0xE2, WithIdentifier("ICC_PROFILE", {1, 1, 9, 9})},
        {0xFE, Text("a comment")},
    };
    Listing listing;
    EXPECT_EQ(ListBytes(StreamWith(segments), &listing), kResultSuccess);
    // An assertion that ends the test, because the loop below indexes both lists by the same i.
    ASSERT_EQ(listing.segments.size(), segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(listing.segments[i].marker, segments[i].first) << i;
        EXPECT_EQ(listing.segments[i].payload, segments[i].second) << i;
    }
}

TEST_F(MarkersTest, EveryApplicationMarkerAndTheCommentAreListedAndNothingElse) {
    std::vector<std::pair<uint8_t, Bytes>> segments;
    // The counter ends at 0xF0, which still fits in eight bits, so the loop terminates. With the
    // comment added below, 17 segments are expected.
    for (uint8_t code = 0xE0; code <= 0xEF; ++code) {
        // The first byte runs from 'A' for 0xE0 to 'P' for 0xEF, so the payloads differ and none
        // carries a well-known identifier. A listing that picked segments by identifier would come
        // out short.
        segments.push_back({code, {static_cast<uint8_t>('A' + code - 0xE0), 'p', 'p'}});
    }
    segments.push_back({0xFE, Text("x")});
    Listing listing;
    EXPECT_EQ(ListBytes(StreamWith(segments), &listing), kResultSuccess);
    ASSERT_EQ(listing.segments.size(), segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(listing.segments[i].marker, segments[i].first);
    }
}

TEST_F(MarkersTest, StreamWithoutApplicationSegmentsGivesNoCallback) {
    Listing listing;
    EXPECT_EQ(ListBytes(StreamBuilder().Minimal().bytes(), &listing), kResultSuccess);
    EXPECT_TRUE(listing.segments.empty());
}

TEST_F(MarkersTest, EmptyPayloadsAreListedWithLengthZero) {
    Listing listing;
    // A segment without payload has a length field of 2, since the field counts its own two bytes.
    // That is the smallest valid length; DamagedStreams covers 1 and 0.
    EXPECT_EQ(ListBytes(StreamWith({{0xE5, {}}, {0xFE, {}}}), &listing), kResultSuccess);
    ASSERT_EQ(listing.segments.size(), 2u);
    EXPECT_TRUE(listing.segments[0].payload.empty());
    EXPECT_TRUE(listing.segments[1].payload.empty());
}

TEST_F(MarkersTest, LargestPayloadIsDeliveredWhole) {
    // The length field has 16 bits and counts itself, so the largest payload is 65535 - 2 = 65533
    // bytes.
    Bytes big(65533);
    for (size_t i = 0; i < big.size(); ++i) {
        // The values go 3, 10, 17 and so on, and repeat only after 256 positions because 7 is odd.
        // A payload put together from misplaced pieces is therefore unlikely to compare equal.
        big[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    Listing listing;
    EXPECT_EQ(ListBytes(StreamWith({{0xED, big}}), &listing), kResultSuccess);
    ASSERT_EQ(listing.segments.size(), 1u);
    EXPECT_EQ(listing.segments[0].payload, big);
}

// The host's answer other than 1 ends the listing and is the result.
class MarkersStopTest : public test::KernelLeakCheck, public ::testing::WithParamInterface<int32_t> {};

// Four segments are offered and the second call gives the stop value. Exactly two recorded
// segments show that the callback was not called again, and the value itself must come back as the
// result.
TEST_P(MarkersStopTest, HostAnswerOtherThanOneStopsTheListing) {
    Listing listing;
    listing.stopAt = 2;
    listing.stopValue = GetParam();
    const Bytes stream = StreamWith({{0xE0, Text("one")}, {0xE1, Text("two")}, {0xE2, Text("three")}, {0xFE, Text("c")}});
    EXPECT_EQ(ListBytes(stream, &listing), GetParam());
    EXPECT_EQ(listing.segments.size(), 2u);
}

// 0 and 2 are the neighbours of the continue answer 1, and 0x7FFFFFFF is the largest value of the
// type. Positive answers must come back unchanged just like negative ones.
INSTANTIATE_TEST_SUITE_P(Answers, MarkersStopTest, ::testing::Values(0, 2, -1, -77, 0x7FFFFFFF));

TEST_F(MarkersTest, ProprietaryFileHasNoMarkersToList) {
    Listing listing;
    // The leading "VORN" bytes mark the proprietary format. The file opens, so the refusal is
    // kResultCannotTransform and not the code for a file that cannot be opened.
    EXPECT_EQ(ListBytes({'V', 'O', 'R', 'N', 0, 0, 0, 0}, &listing, "file.vorn"), kResultCannotTransform);
    EXPECT_TRUE(listing.segments.empty());
}

TEST_F(MarkersTest, UnopenableFileAndMissingCallbackAreRefused) {
    Listing listing;
    EXPECT_EQ(ListFile(TempPath("missing.jpg"), &listing), kResultCannotCreate);
    MarkerListRequest request{};
    // Both the file name and the callback are null here, and the expected code is the one for the
    // file. The missing callback is reported only once the file can be opened, as the last check
    // shows.
    EXPECT_EQ(fltGetMarkers(&request), kResultCannotCreate);
    const std::string path = TempPath("file.jpg");
    WriteFileBytes(path, StreamBuilder().Minimal().bytes());
    request.fileName = path.c_str();
    // This stream has no application or comment segment, so no callback would ever be made. The
    // null callback must be refused all the same.
    EXPECT_EQ(fltGetMarkers(&request), kResultMissingArgument);
}

// Damaged streams end with a code; the segments before the damage were
// delivered whole.
struct DamagedStream {
    // Names the case in failure messages, since one test runs through the whole list.
    const char* name;
    Bytes bytes;
    int32_t result;
    size_t delivered;
};

// Works on its own copy, so one good stream serves several cases. The size must not exceed the
// stream's, because resize would then add zero bytes instead of cutting.
Bytes Cut(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

std::vector<DamagedStream> DamagedStreams() {
    const Bytes good = StreamWith({{0xE1, Text("first")}, {0xE2, Bytes(300, 0x5A)}});
    // SOI (2) + APP1 (4 + 5) + the APP2 marker and length (4) + 100 bytes of its payload.
    const size_t insideSecond = 2 + 9 + 4 + 100;
    // The first three cuts keep the whole APP1 segment, which ends at byte 11, so one segment is
    // delivered. The cut at 14 leaves one of the two length bytes, and the cut at 13 ends right
    // after the APP2 marker. The third argument of Segment shifts the stored length: an empty
    // payload would store 2, so -1 stores 1 and -2 stores 0, both too small to cover the field
    // itself.
    return {
        {"cut inside the second payload", Cut(good, insideSecond), kResultShortInput, 1},
        {"cut inside a length field", Cut(good, 2 + 9 + 3), kResultShortInput, 1},
        {"cut after a marker", Cut(good, 2 + 9 + 2), kResultShortInput, 1},
        {"only the start of image", {0xFF, 0xD8}, kResultShortInput, 0},
        {"length past the end of the file", StreamBuilder().Soi().Segment(0xE3, Text("abc"), 60000).bytes(),
         kResultShortInput, 0},
        {"length field of 1", StreamBuilder().Soi().Segment(0xE4, {}, -1).Minimal().bytes(), kResultBadStream, 0},
        {"length field of 0", StreamBuilder().Soi().Segment(0xE4, {}, -2).Minimal().bytes(), kResultBadStream, 0},
        {"no start of image", Bytes(5000, 0x11), kResultBadStream, 0},
    };
}

TEST_F(MarkersTest, DamagedStreamsEndWithACodeAfterTheWholeSegments) {
    for (const DamagedStream& damaged : DamagedStreams()) {
        // A new listing for each case, so that the delivered count does not add up over the cases.
        Listing listing;
        const int32_t result = ListBytes(damaged.bytes, &listing);
        EXPECT_EQ(result, damaged.result) << damaged.name;
        EXPECT_EQ(listing.segments.size(), damaged.delivered) << damaged.name;
    }
}

// Reads a little-endian TIFF block of the kind the synthetic segment holds:
// the values of one directory by tag.
class BlockReader {
public:
    explicit BlockReader(Bytes block) : block_(std::move(block)) {}

    // Offsets count from the start of the block. A directory is a 16-bit entry count followed by
    // 12-byte entries: tag at 0, type at 2, value count at 4, value or its offset at 8. If a tag
    // occurs twice, the later entry wins.
    std::map<uint16_t, Bytes> Directory(uint32_t offset) const {
        // Bytes per value, indexed by the TIFF field type: type 3 (short) takes 2, type 4 (long) 4
        // and type 5 (rational) 8. Type 0 does not exist and has size 0.
        static const uint32_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
        std::map<uint16_t, Bytes> values;
        const uint32_t count = Get16(offset);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t at = offset + 2 + 12 * i;
            const uint16_t type = Get16(at + 2);
            // A type outside the table gets size 0, so its tag appears in the map with an empty
            // value.
            const uint32_t size = (type < 13 ? kSizes[type] : 0) * Get32(at + 4);
            // Up to four bytes are stored in the entry itself; anything longer is reached through
            // an offset. "sw" with its zero takes 3 bytes and is inline, while the 14 bytes of the
            // maker's name are not.
            const uint32_t from = size <= 4 ? at + 8 : Get32(at + 8);
            values[Get16(at)] = Bytes(block_.begin() + from, block_.begin() + from + size);
        }
        return values;
    }
    uint32_t FirstDirectory() const { return Get32(4); }
    // The shift binds tighter than the or, so the bytes D2 04 give 0x04D2. Reading through at()
    // throws when a position lies outside the block, which turns a bad offset into a test failure.
    uint32_t Get16(uint32_t at) const { return block_.at(at) | block_.at(at + 1) << 8; }
    uint32_t Get32(uint32_t at) const { return Get16(at) | Get16(at + 2) << 16; }
    // Wraps the value in a reader of its own to decode its first four bytes. A shorter value, such
    // as the empty one a map gives for a missing tag, makes at() throw.
    static uint32_t Word(const Bytes& value) { return BlockReader(value).Get32(0); }

private:
    Bytes block_;
};

// The closing zero belongs to a TIFF text and is included in its count, hence 14 for "Example
// Maker" and 12 for "Model Seven" in ExampleTiff.
Bytes AsciiValue(const std::string& text) {
    Bytes value = Text(text);
    value.push_back(0);
    return value;
}

// A one-page TIFF with image-data tags, long descriptive tags, a private
// tag and an Exif directory holding an exposure time.
Bytes ExampleTiff(bool bigEndian) {
    TiffBytes tiff(bigEndian);
    const uint32_t make = tiff.Append(AsciiValue("Example Maker"));
    const uint32_t model = tiff.Append(AsciiValue("Model Seven"));
    // Reserves the eight bytes of one rational and then fills in 1 and 250 with Put32, because the
    // order of the bytes depends on the file's byte order.
    const uint32_t exposure = tiff.Append({0, 0, 0, 0, 0, 0, 0, 0});
    tiff.Put32(exposure, 1);
    tiff.Put32(exposure + 4, 250);
    // Added before the main directory, whose tag 34665 needs this offset.
    const uint32_t exif = tiff.AddDirectory({test::At(33434, 5, 1, exposure), test::Short(37384, 4)});
    const uint32_t strips = tiff.Append(Bytes(64, 0x77));
    // Tags 256, 257, 273, 274 and 279 describe the image data and must not reach the segment. The
    // others must, including the private tag 40000 and the Exif directory behind 34665.
    const uint32_t first = tiff.AddDirectory({
        test::Long(256, 8),
        test::Long(257, 8),
        test::At(271, 2, 14, make),
        test::At(272, 2, 12, model),
        test::Long(273, strips),
        test::Short(274, 1),
        test::Long(279, 64),
        test::Short(296, 2),
        test::Ascii(305, "sw"),
        test::Short(40000, 1234),
        test::Long(34665, exif),
    });
    tiff.SetFirst(first);
    return tiff.bytes;
}

// The parameter is the byte order of the source file, true for big-endian.
class TiffMarkersTest : public test::KernelLeakCheck, public ::testing::WithParamInterface<bool> {};

TEST_P(TiffMarkersTest, TiffFileGivesOneLittleEndianExifSegmentOfItsDescriptiveTags) {
    Listing listing;
    EXPECT_EQ(ListBytes(ExampleTiff(GetParam()), &listing, "file.tif"), kResultSuccess);
    ASSERT_EQ(listing.segments.size(), 1u);
    EXPECT_EQ(listing.segments[0].marker, 0xE1);
    const Bytes& payload = listing.segments[0].payload;
    // Guards the iterator arithmetic below, which goes eight bytes into the payload.
    ASSERT_GT(payload.size(), 8u);
    // The six identifier bytes are followed by "II" for both parameters: the block is written
    // little-endian even when the source file is not.
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 8), Bytes({'E', 'x', 'i', 'f', 0, 0, 'I', 'I'}));

    // Offsets in the block count from its own header, so the six bytes of the identifier have to
    // be dropped first.
    const BlockReader block(Bytes(payload.begin() + 6, payload.end()));
    // Not const, because operator[] is used below; a missing tag then gives an empty value and a
    // failed comparison.
    std::map<uint16_t, Bytes> first = block.Directory(block.FirstDirectory());
    EXPECT_EQ(first[271], AsciiValue("Example Maker"));
    EXPECT_EQ(first[272], AsciiValue("Model Seven"));
    EXPECT_EQ(first[296], Bytes({2, 0}));
    EXPECT_EQ(first[305], AsciiValue("sw"));
    // 1234 is 0x04D2, stored low byte first.
    EXPECT_EQ(first[40000], Bytes({0xD2, 0x04}));
    // Uses count and not operator[], which would insert the tag it is asked about.
    for (uint16_t tag : {256, 257, 273, 274, 279}) {
        EXPECT_EQ(first.count(tag), 0u) << tag;
    }
    // The value of 34665 must be an offset within the new block, not the one from the source file;
    // following it here proves that.
    std::map<uint16_t, Bytes> exif = block.Directory(BlockReader::Word(first[34665]));
    ASSERT_EQ(exif.count(33434), 1u);
    EXPECT_EQ(BlockReader::Word(exif[33434]), 1u);
    // A rational is two longs, so the denominator starts four bytes in.
    EXPECT_EQ(BlockReader::Word(Bytes(exif[33434].begin() + 4, exif[33434].end())), 250u);
    EXPECT_EQ(exif[37384], Bytes({4, 0}));
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, TiffMarkersTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("BigEndian") : std::string("LittleEndian");
                         });

TEST_F(MarkersTest, TiffHostAnswerIsTheResult) {
    Listing listing;
    listing.stopAt = 1;
    listing.stopValue = -3;
    // The only segment is also the last, yet the host's answer must still replace the success
    // code.
    EXPECT_EQ(ListBytes(ExampleTiff(false), &listing, "file.tif"), -3);
    EXPECT_EQ(listing.segments.size(), 1u);
}

// Damaged and oversized TIFF files: a code, no callback.
struct DamagedTiff {
    const char* name;
    Bytes bytes;
    int32_t result;
};

std::vector<DamagedTiff> DamagedTiffs() {
    std::vector<DamagedTiff> cases;
    {
        TiffBytes tiff;
        const uint32_t first = tiff.AddDirectory({test::Ascii(271, "m")});
        // Overwrites the true entry count of 1. 3000 entries would need 36000 bytes, far more than
        // the file has.
        tiff.Put16(first, 3000);
        tiff.SetFirst(first);
        cases.push_back({"entry count past the end of the file", tiff.bytes, kResultBadStream});
    }
    {
        TiffBytes tiff;
        tiff.SetFirst(tiff.AddDirectory({test::At(270, 2, 5000, 0x100000)}));
        cases.push_back({"value past the end of the file", tiff.bytes, kResultReadFailed});
    }
    {
        TiffBytes tiff;
        // The offset 8 lies inside the file and only the count is impossible. In 32 bits, 8 +
        // 0xFFFFFFFF wraps to 7, so a range check on such a sum would let it pass.
        tiff.SetFirst(tiff.AddDirectory({test::At(33432, 1, 0xFFFFFFFF, 8)}));
        cases.push_back({"count of four billion", tiff.bytes, kResultReadFailed});
    }
    {
        TiffBytes tiff;
        // The main directory is sound here. A broken Exif directory must fail the whole file and
        // not lead to a segment without it.
        tiff.SetFirst(tiff.AddDirectory({test::Ascii(271, "m"), test::Long(34665, 0x7FFFFF00)}));
        cases.push_back({"Exif directory outside the file", tiff.bytes, kResultReadFailed});
    }
    {
        TiffBytes tiff;
        tiff.SetFirst(0x10000);
        cases.push_back({"first directory outside the file", tiff.bytes, kResultReadFailed});
    }
    {
        TiffBytes tiff;
        // Bytes 2 and 3 of the header hold the version, which is 42 in a classic TIFF.
        tiff.Put16(2, 43);
        tiff.SetFirst(tiff.AddDirectory({test::Ascii(271, "m")}));
        cases.push_back({"wrong version", tiff.bytes, kResultBadStream});
    }
    {
        TiffBytes tiff;
        // The text really is in the file, so reading it can succeed. The failure has to come from
        // the segment's limit of 65533 payload bytes.
        const uint32_t text = tiff.Append(Bytes(70000, 'c'));
        tiff.SetFirst(tiff.AddDirectory({test::At(33432, 2, 70000, text)}));
        cases.push_back({"block too large for a segment", tiff.bytes, kResultSegmentOverflow});
    }
    // Four bytes end before the offset of the first directory, which takes bytes 4 to 7.
    cases.push_back({"header only", {'I', 'I', 42, 0}, kResultBadStream});
    return cases;
}

TEST_F(MarkersTest, DamagedTiffFilesEndWithACodeAndNoCallback) {
    for (const DamagedTiff& damaged : DamagedTiffs()) {
        Listing listing;
        EXPECT_EQ(ListBytes(damaged.bytes, &listing, "file.tif"), damaged.result) << damaged.name;
        EXPECT_TRUE(listing.segments.empty()) << damaged.name;
    }
}

TEST_F(MarkersTest, ExifDirectoryThatPointsAtItselfEndsAndFits) {
    TiffBytes tiff;
    const uint32_t first = tiff.AddDirectory({test::Ascii(271, "m"), test::Long(34665, 0)});
    // The directory's own offset is known only after it has been added, so the 0 is patched
    // afterwards. The position skips the count (2) and the first entry (12) and reaches the value
    // field (8) of the second, 22 bytes into the directory.
    tiff.Put32(first + 2 + 12 + 8, first);
    tiff.SetFirst(first);
    Listing listing;
    const int32_t result = ListBytes(tiff.bytes, &listing, "file.tif");
    // Either outcome is accepted. What matters is that the call returns instead of following the
    // loop for ever.
    EXPECT_TRUE(result == kResultSuccess || result < 0) << result;
}

// Every allocation failing in turn: the memory code or success, nothing left behind.
struct SweepFile {
    const char* name;
    Bytes bytes;
    // Set for the file whose sweeps accept one more result than the JPEG's.
    bool tiff;
};

TEST_F(MarkersTest, AllocationFailuresGiveTheMemoryCodeAndLeaveNothing) {
    const SweepFile files[] = {
        {"file.jpg", StreamWith({{0xE1, Text("Exif")}, {0xFE, Text("c")}}), false},
        {"file.tif", ExampleTiff(true), true},
    };
    // Taken once before the sweep, so a block left behind by one round shows up in the checks of
    // that round.
    const uint32_t first = KernelTestLiveBlocks(kKernelPoolFirst);
    const uint32_t second = KernelTestLiveBlocks(kKernelPoolSecond);
    for (const SweepFile& file : files) {
        const std::string path = TempPath(file.name);
        WriteFileBytes(path, file.bytes);
        // Each round fails the next allocation. If a listing makes 5 allocations, rounds 1 to 5
        // fail one each, and round 6 never reaches its failure, must succeed and ends the loop.
        for (uint32_t n = 1;; ++n) {
            KernelTestReset();
            KernelTestFailAllocation(n);
            Listing listing;
            const int32_t result = ListFile(path, &listing);
            // Read before the reset below, so that the count is the one from this listing.
            const bool failed = KernelTestAllocationCount() >= n;
            KernelTestReset();
            if (!failed) {
                EXPECT_EQ(result, kResultSuccess) << file.name;
                break;
            }
            // A directory read tells no reason, and its failure reads as a short read.
            EXPECT_TRUE(result == kResultNoMemory || (file.tiff && result == kResultReadFailed))
                << file.name << " allocation " << n << ": " << result;
            EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), first) << file.name << " allocation " << n;
            EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolSecond), second) << file.name << " allocation " << n;
        }
    }
}

TEST_F(MarkersTest, ReadFailuresGiveACodeAndLeaveNothing) {
    const SweepFile files[] = {
        {"file.jpg", StreamWith({{0xE1, Text("Exif")}, {0xFE, Text("c")}}), false},
        {"file.tif", ExampleTiff(false), true},
    };
    const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
    // Handles are compared as well as memory, because a failed read leaves the call after the file
    // has been opened.
    const uint32_t handles = KernelTestOpenHandles();
    for (const SweepFile& file : files) {
        const std::string path = TempPath(file.name);
        WriteFileBytes(path, file.bytes);
        // The same sweep as for allocations, over reads: the round whose number exceeds the count
        // of reads runs undisturbed and ends the loop.
        for (uint32_t n = 1;; ++n) {
            KernelTestReset();
            KernelTestFailRead(n);
            Listing listing;
            const int32_t result = ListFile(path, &listing);
            const bool failed = KernelTestReadCount() >= n;
            KernelTestReset();
            if (!failed) {
                EXPECT_EQ(result, kResultSuccess) << file.name;
                break;
            }
            // The directory model passes over a next-directory field it cannot read.
            EXPECT_TRUE(result < 0 || (file.tiff && result == kResultSuccess)) << file.name << " read " << n;
            EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), blocks) << file.name << " read " << n;
            EXPECT_EQ(KernelTestOpenHandles(), handles) << file.name << " read " << n;
        }
    }
}

}  // namespace
}  // namespace vorn
