// Huffman tables through a transform. The new stream carries one DHT
// segment per table, so that tables joined from several segments, or
// standard tables put in for incomplete ones, never make a segment longer
// than a reader takes; of the tables met before the frame header, the last
// of each slot is kept, as a decoder codes with it. The output is read back
// by our header pass and decoder, by djpeg, and by libjpeg-turbo's reading
// of its coefficients against jpegtran's output for the unchanged file. A
// table whose symbols run into the next marker shows a damaged stream,
// which is refused before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/load_support.h"
#include "support/test_support.h"
#include "sweeps/sweep_fixture.h"
#include "transform/transform_fixture.h"
#include "transform/transform_peer_fixture.h"

namespace vorn::test {
namespace {

using TransformTablesTest = KernelLeakCheck;

constexpr uint8_t kDht = 0xC4;
constexpr uint8_t kSof0 = 0xC0;
// The longest DHT payload our reader takes.
constexpr size_t kLongestTablePayload = 497;

// The stream rebuilt from its header segments and the scans behind them.
std::vector<uint8_t> Rebuilt(const std::vector<uint8_t>& jpeg, const std::vector<Segment>& segments) {
    size_t scans = 2;
    for (const Segment& segment : HeaderSegments(jpeg)) {
        scans += 4 + segment.payload.size();
    }
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    for (const Segment& segment : segments) {
        const size_t length = segment.payload.size() + 2;
        out.insert(out.end(), {0xFF, segment.marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
        out.insert(out.end(), segment.payload.begin(), segment.payload.end());
    }
    out.insert(out.end(), jpeg.begin() + static_cast<ptrdiff_t>(scans), jpeg.end());
    return out;
}

std::vector<Segment> Only(const std::vector<Segment>& segments, bool tables) {
    std::vector<Segment> out;
    std::copy_if(segments.begin(), segments.end(), std::back_inserter(out),
                 [tables](const Segment& s) { return (s.marker == kDht) == tables; });
    return out;
}

std::vector<Segment>::iterator FirstOf(std::vector<Segment>& segments, uint8_t marker) {
    return std::find_if(segments.begin(), segments.end(), [marker](const Segment& s) { return s.marker == marker; });
}

// The segments with `inserted` put in right before the frame header.
std::vector<Segment> BeforeFrame(std::vector<Segment> segments, const std::vector<Segment>& inserted) {
    segments.insert(FirstOf(segments, kSof0), inserted.begin(), inserted.end());
    return segments;
}

std::vector<Segment> AfterFrame(std::vector<Segment> segments, const std::vector<Segment>& inserted) {
    segments.insert(FirstOf(segments, kSof0) + 1, inserted.begin(), inserted.end());
    return segments;
}

// One table: class and number, 16 counts, the symbols.
using Table = std::vector<uint8_t>;

// The tables of a DHT payload, each with its class-and-number byte.
std::vector<Table> TablesOf(const std::vector<uint8_t>& payload) {
    std::vector<Table> tables;
    size_t at = 0;
    while (at + 17 <= payload.size()) {
        size_t symbols = 0;
        for (size_t i = 0; i < 16; ++i) {
            symbols += payload[at + 1 + i];
        }
        const size_t end = std::min(payload.size(), at + 17 + symbols);
        tables.emplace_back(payload.begin() + static_cast<ptrdiff_t>(at),
                            payload.begin() + static_cast<ptrdiff_t>(end));
        at = end;
    }
    return tables;
}

// The last table of each slot among the segments before the first scan.
std::map<uint8_t, Table> LastTableOfEachSlot(const std::vector<Segment>& segments) {
    std::map<uint8_t, Table> slots;
    for (const Segment& segment : Only(segments, true)) {
        for (const Table& table : TablesOf(segment.payload)) {
            slots[table[0]] = table;
        }
    }
    return slots;
}

// A table for a slot the scan does not use, with the symbols given, all of
// codes 8 bits long.
Table UnusedSlotTable(uint8_t slot, const std::vector<uint8_t>& symbols) {
    Table table(17, 0);
    table[0] = slot;
    table[8] = static_cast<uint8_t>(symbols.size());
    table.insert(table.end(), symbols.begin(), symbols.end());
    return table;
}

Segment TablesSegment(const std::vector<Table>& tables) {
    Segment segment{kDht, {}};
    for (const Table& table : tables) {
        segment.payload.insert(segment.payload.end(), table.begin(), table.end());
    }
    return segment;
}

// A grey 4:4:4 picture with optimised tables, whose AC table lacks codes
// that turned blocks may need.
std::vector<uint8_t> OptimisedGrey() {
    const Picture photo = DecodeWithLibjpeg(ReadFileBytes(TestDataPath("testorig.jpg"))).picture;
    EncodeSettings settings;
    settings.grey = true;
    settings.optimise = true;
    settings.quality = 75;
    return EncodeWithLibjpeg(Resample(photo, 40, 24), settings);
}

// ---------------------------------------------------------------- table layouts

struct LayoutCase {
    const char* name;
    // The unchanged file and the one with its tables moved about.
    std::vector<uint8_t> (*original)();
    std::vector<uint8_t> (*changed)(const std::vector<uint8_t>& original);
    // The new stream keeps each slot's last table as it was (they are all complete).
    bool tablesKept;
};

std::vector<uint8_t> Photograph() { return ReadFileBytes(TestDataPath("testorig.jpg")); }

// The four DHT segments copied twice before the frame header, the originals
// left behind it: the held-back tables joined made one segment of 832 bytes.
std::vector<uint8_t> TablesTwiceBeforeFrame(const std::vector<uint8_t>& jpeg) {
    const std::vector<Segment> segments = HeaderSegments(jpeg);
    std::vector<Segment> twice = Only(segments, true);
    const std::vector<Segment> once = twice;
    twice.insert(twice.end(), once.begin(), once.end());
    return Rebuilt(jpeg, BeforeFrame(segments, twice));
}

// Every table before the frame header, each slot first defined with the
// other slot's table and then with its own.
std::vector<uint8_t> SlotsRedefinedBeforeFrame(const std::vector<uint8_t>& jpeg) {
    const std::vector<Segment> segments = HeaderSegments(jpeg);
    std::vector<Table> swapped;
    for (const Segment& segment : Only(segments, true)) {
        for (Table table : TablesOf(segment.payload)) {
            table[0] ^= 0x01;
            swapped.push_back(table);
        }
    }
    std::vector<Segment> inserted{TablesSegment(swapped)};
    const std::vector<Segment> tables = Only(segments, true);
    inserted.insert(inserted.end(), tables.begin(), tables.end());
    return Rebuilt(jpeg, BeforeFrame(Only(segments, false), inserted));
}

// One segment with the picture's own tables and small tables for every
// unused slot: completed, they come to 1005 bytes.
Segment GrowingSegment(const std::vector<Segment>& segments) {
    std::vector<Table> tables;
    for (const Segment& segment : Only(segments, true)) {
        for (const Table& table : TablesOf(segment.payload)) {
            tables.push_back(table);
        }
    }
    for (uint8_t slot : {0x01, 0x02, 0x03, 0x11, 0x12, 0x13}) {
        tables.push_back(UnusedSlotTable(slot, {0x00, 0x01}));
    }
    return TablesSegment(tables);
}

std::vector<uint8_t> IncompleteTablesGrowAfterFrame(const std::vector<uint8_t>& jpeg) {
    const std::vector<Segment> segments = HeaderSegments(jpeg);
    return Rebuilt(jpeg, AfterFrame(Only(segments, false), {GrowingSegment(segments)}));
}

std::vector<uint8_t> IncompleteTablesGrowBeforeFrame(const std::vector<uint8_t>& jpeg) {
    const std::vector<Segment> segments = HeaderSegments(jpeg);
    return Rebuilt(jpeg, BeforeFrame(Only(segments, false), {GrowingSegment(segments)}));
}

// An FF as a table's last symbol is no cut: the segment ends where it says.
std::vector<uint8_t> MarkerByteAsLastSymbol(const std::vector<uint8_t>& jpeg) {
    const std::vector<Segment> segments = HeaderSegments(jpeg);
    return Rebuilt(jpeg, AfterFrame(segments, {TablesSegment({UnusedSlotTable(0x13, {0x01, 0xFF})})}));
}

const LayoutCase kLayoutCases[] = {
    {"TablesTwiceBeforeFrame", Photograph, TablesTwiceBeforeFrame, true},
    {"SlotsRedefinedBeforeFrame", Photograph, SlotsRedefinedBeforeFrame, true},
    {"IncompleteTablesGrowAfterFrame", OptimisedGrey, IncompleteTablesGrowAfterFrame, false},
    {"IncompleteTablesGrowBeforeFrame", OptimisedGrey, IncompleteTablesGrowBeforeFrame, false},
    {"MarkerByteAsLastSymbol", OptimisedGrey, MarkerByteAsLastSymbol, false},
};

class TransformTableLayoutTest : public ::testing::TestWithParam<LayoutCase> {
protected:
    void SetUp() override {
        if (!ToolPresent("jpegtran") || !ToolPresent("djpeg")) {
            GTEST_SKIP() << "needs jpegtran and djpeg (libjpeg-turbo-progs)";
        }
    }
};

TEST_P(TransformTableLayoutTest, EveryTableInASegmentOfItsOwnAndTheCoefficientsAsBefore) {
    const LayoutCase& layout = GetParam();
    const std::string original = TempPath("original.jpg");
    const std::string source = TempPath("changed.jpg");
    const std::string target = TempPath("turned.jpg");
    const std::vector<uint8_t> originalBytes = layout.original();
    WriteFileBytes(original, originalBytes);
    WriteFileBytes(source, layout.changed(originalBytes));
    const FilterDecode input = DecodeWithFilter(source);
    ASSERT_TRUE(input.Succeeded()) << "our reader refuses the changed file: " << input.result;
    const std::map<uint8_t, Table> inputTables = LastTableOfEachSlot(HeaderSegments(ReadFileBytes(source)));
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        ASSERT_EQ(Transform(source, target, operation.flags), kResultSuccess);
        const std::vector<uint8_t> ours = ReadFileBytes(target);
        const std::vector<Segment> segments = HeaderSegments(ours);
        for (const Segment& segment : Only(segments, true)) {
            EXPECT_EQ(TablesOf(segment.payload).size(), 1u);
            EXPECT_LE(segment.payload.size(), kLongestTablePayload);
        }
        if (layout.tablesKept) {
            EXPECT_EQ(LastTableOfEachSlot(segments), inputTables);
        }
        const FilterDecode decoded = DecodeWithFilter(target);
        EXPECT_EQ(decoded.infoResult, kResultSuccess);
        EXPECT_TRUE(decoded.Succeeded()) << decoded.result;
        EXPECT_TRUE(RunTool("djpeg -outfile /dev/null " + Quoted(target))) << "djpeg refuses or repairs the output";
        const std::vector<uint8_t> reference = JpegtranReference(original, operation.jpegtran);
        const std::string difference = CoefficientDifference(ReadCoefficients(ours), ReadCoefficients(reference));
        EXPECT_TRUE(difference.empty()) << difference;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TransformTableLayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- 12 bits

// The standard tables a progressive 12-bit stream is written with (17 DC
// and 226 AC symbols) came to 554 bytes in one segment. A half turn twice
// gives back the same coefficients, so our decoder gives the same picture.
TEST_F(TransformTablesTest, TwelveBitProgressiveStreamGetsTablesItsReaderTakes) {
    const std::vector<uint8_t> progressive = SavedBytes(Sized(Spec(21, 12, 5, 3), 48, 32), "progressive12.jpg");
    ASSERT_FALSE(progressive.empty());
    const std::string path = TempPath("progressive12.jpg");
    const std::string once = TempPath("once.jpg");
    const std::string twice = TempPath("twice.jpg");
    const std::vector<Segment> headers = HeaderSegments(progressive);
    ASSERT_TRUE(std::any_of(headers.begin(), headers.end(), [](const Segment& s) { return s.marker == 0xC2; }));
    WriteFileBytes(path, progressive);
    ASSERT_EQ(Transform(path, once, kTransformRotate180), kResultSuccess);
    for (const Segment& segment : Only(HeaderSegments(ReadFileBytes(once)), true)) {
        EXPECT_LE(segment.payload.size(), kLongestTablePayload);
    }
    ASSERT_EQ(Transform(once, twice, kTransformRotate180), kResultSuccess);
    const FilterDecode source = DecodeWithFilter(path);
    const FilterDecode restored = DecodeWithFilter(twice);
    ASSERT_TRUE(source.Succeeded());
    ASSERT_TRUE(restored.Succeeded()) << restored.result;
    EXPECT_EQ(restored.picture.samples, source.picture.samples);
    if (ToolPresent("jpeg")) {
        EXPECT_TRUE(RunTool("jpeg " + Quoted(once) + " " + Quoted(TempPath("once.ppm")) + " > /dev/null"));
    }
}

// ---------------------------------------------------------------- cut tables

// A DHT segment in front of the first one, whose length runs three bytes
// into that one: its last table's symbols take in the FF, the code and the
// first length byte of the next marker.
std::vector<uint8_t> TablesRunningIntoNextMarker(const std::vector<uint8_t>& jpeg) {
    std::vector<Segment> segments = HeaderSegments(jpeg);
    const auto first = FirstOf(segments, kDht);
    const Table table = UnusedSlotTable(0x13, {0x01, 0x02, 0xFF, kDht, 0x00});
    const size_t present = table.size() - 3;
    const size_t at = static_cast<size_t>(first - segments.begin());
    segments.insert(first, TablesSegment({table}));
    std::vector<uint8_t> bytes = Rebuilt(jpeg, segments);
    // The segment's offset: SOI, then every segment in front of it.
    size_t offset = 2;
    for (size_t i = 0; i < at; ++i) {
        offset += 4 + segments[i].payload.size();
    }
    // Its three last bytes go; its length still counts them.
    bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(offset + 4 + present),
                bytes.begin() + static_cast<ptrdiff_t>(offset + 4 + table.size()));
    return bytes;
}

TEST_F(TransformTablesTest, TableRunningIntoTheNextMarkerIsRefusedBeforeAnythingIsWritten) {
    const std::string path = TempPath("cut.jpg");
    const std::string target = TempPath("turned.jpg");
    const std::vector<uint8_t> cut = TablesRunningIntoNextMarker(OptimisedGrey());
    WriteFileBytes(path, cut);
    // Our reader resumes at the FF and reads the file.
    const FilterDecode input = DecodeWithFilter(path);
    ASSERT_EQ(input.infoResult, kResultSuccess);
    ASSERT_TRUE(input.Succeeded()) << input.result;
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        EXPECT_EQ(Transform(path, target, operation.flags), kResultCorruptData);
        EXPECT_FALSE(FileExists(target));
        EXPECT_EQ(Transform(path, "", operation.flags), kResultCorruptData);
        EXPECT_EQ(ReadFileBytes(path), cut);
    }
}

// A host adding such a table gets the same answer.
int32_t VORN_CALL AddCutTable(int32_t marker, uint32_t, const uint8_t*, uintptr_t, uint32_t,
                              VornAddSegmentFunction addSegment, void* context) {
    if (marker != kSof0) {
        return kResultSuccess;
    }
    const Table table = UnusedSlotTable(0x13, {0x01, 0xFF, 0x02});
    const int32_t added = addSegment(kDht, static_cast<uint32_t>(table.size()), table.data(), context);
    return added == kResultSuccess ? kResultSuccess : added;
}

TEST_F(TransformTablesTest, HostAddingATableWithAMarkerInsideItIsRefused) {
    const std::string path = TempPath("grey.jpg");
    const std::string target = TempPath("turned.jpg");
    WriteFileBytes(path, OptimisedGrey());
    EXPECT_EQ(Transform(path, target, kTransformRotate90, AddCutTable), kResultCorruptData);
    EXPECT_FALSE(FileExists(target));
}

}  // namespace
}  // namespace vorn::test
