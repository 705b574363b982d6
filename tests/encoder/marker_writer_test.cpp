/*
 * Checks the bytes the encoder writes before, between and after entropy-coded data: JPEG marker
 * segments, the copying of a stored marker list, and the proprietary file, page and buffer
 * headers. A typical test configures a context, changes frame or encoder fields, opens the output,
 * calls one writer and then splits the captured bytes into segments to compare codes and payloads.
 * The order matters: fields are set before the writer runs, and the output must be open by then.
 * The proprietary file and page header tests go through a real file and read it back with the
 * decoder's header readers, which ties both sides to one layout. Thumbnail and Exif blocks reach
 * the writer through a callback that finds its data in a namespace-level pointer, so that pointer
 * must be set while a provider is installed.
 */
#include "encoder/marker_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decoder/proprietary_header.h"
#include "encoder/huffman_encoder.h"
#include "encoder_fixture.h"
#include "frame/scramble.h"
#include "streams/byte_reader.h"

namespace vorn {
namespace {

using test::Be16At;
using test::Codes;
using test::EncodeSetup;
using test::Le16At;
using test::Le32At;
using test::Segment;
using test::SplitSegments;

// The iterator pair keeps zeros inside the string. A plain literal would already end at its first
// zero when it turns into a std::string, so callers that need zeros pass an explicit length, as in
// std::string("JFIF", 5), which keeps the terminator as a fifth byte.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The count is clipped to the payload size, so a payload that is too short gives a shorter vector
// and a failed comparison instead of a read past its end.
std::vector<uint8_t> Head(const std::vector<uint8_t>& payload, size_t count) {
    return {payload.begin(), payload.begin() + static_cast<long>(std::min(count, payload.size()))};
}

// Returns the nth segment with this code, counting from zero, or null when there are too few. The
// pointer refers into the caller's vector, so that vector must be a named variable that outlives
// the pointer; a temporary would leave it dangling.
const Segment* Find(const std::vector<Segment>& segments, uint8_t code, size_t nth = 0) {
    for (const Segment& segment : segments) {
        // The short circuit makes nth count down on matching codes alone. With nth = 1 and codes
        // E0, FE, DB, FE, the first FE lowers it to 0 and the second FE is returned.
        if (segment.code == code && nth-- == 0) {
            return &segment;
        }
    }
    return nullptr;
}

// What the segment provider hands out, as a save path would: fresh kernel
// blocks that the writer frees.
struct ProvidedBlocks {
    // Layout as built by Thumbnail(): width, height, bits per pixel, then a palette for 8 bits,
    // then the pixels. Empty means the provider has no thumbnail to give.
    std::vector<uint8_t> thumbnail;
    std::vector<uint8_t> exif;
    // Returned by the provider whether or not it hands out a block, so a test can combine a
    // delivered block with an error.
    int32_t failWith = 0;
    std::vector<int32_t> asked;
};

// The provider is a plain function pointer and cannot capture the fixture, so the current test's
// blocks are reached through this pointer. Provide() sets it and TearDown() clears it.
ProvidedBlocks* activeBlocks = nullptr;

// Serves the thumbnail for code 0xE0 and the Exif data for 0xE1. For other codes and for empty
// blocks it leaves a null pointer and zero length and still returns failWith, which is 0 unless a
// test changes it.
int32_t ProvideFromTest(CodecContext*, int32_t code, uint32_t* length, uint8_t** data) {
    activeBlocks->asked.push_back(code);
    const std::vector<uint8_t>* block = code == 0xE0 ? &activeBlocks->thumbnail
                                        : code == 0xE1 ? &activeBlocks->exif
                                                       : nullptr;
    *length = 0;
    *data = nullptr;
    if (block == nullptr || block->empty()) {
        return activeBlocks->failWith;
    }
    *data = static_cast<uint8_t*>(KernelAlloc(static_cast<uint32_t>(block->size())));
    std::memcpy(*data, block->data(), block->size());
    *length = static_cast<uint32_t>(block->size());
    return activeBlocks->failWith;
}

// Builds a three-byte head, a 768-byte palette when bits is 8, and width * height * (bits / 8)
// pixel bytes. Thumbnail(3, 2, 24) gives 3 + 18 = 21 bytes, Thumbnail(2, 2, 8) gives 3 + 768 + 4 =
// 775.
std::vector<uint8_t> Thumbnail(uint8_t width, uint8_t height, uint8_t bits) {
    std::vector<uint8_t> block = {width, height, bits};
    if (bits == 8) {
        block.resize(block.size() + 768, 0x33);
    }
    // The pixel values step by 7 so that neighbouring bytes differ and a shifted or shortened copy
    // shows up, whereas the palette is one constant value.
    for (uint32_t i = 0; i < uint32_t{width} * height * (bits / 8u); ++i) {
        block.push_back(static_cast<uint8_t>(i * 7 + 1));
    }
    return block;
}

// Base for the tests here. It adds the segment provider to the encoder context fixture and a
// shortcut for producing a whole stream start.
class MarkerWriterTest : public test::EncoderContextTest {
protected:
    void TearDown() override {
        // Cleared before the base class takes down the context, because it points at a member of
        // this fixture that is about to be destroyed.
        activeBlocks = nullptr;
        EncoderContextTest::TearDown();
    }

    // Call it after the context has been configured and before the stream start is written. The
    // blocks may be filled before or after this call, since the provider reads them when the
    // writer asks.
    void Provide() {
        activeBlocks = &blocks;
        Encoder(context).segmentProvider = ProvideFromTest;
    }

    // A configured colour stream's full start, split into its segments.
    std::vector<Segment> StreamStart(const EncodeSetup& setup) {
        Configure(setup);
        OpenOutput();
        // EXPECT is used here because the ASSERT macros return without a value and so cannot stand
        // in a function that returns one.
        EXPECT_EQ(WriteStreamStart(context, true), kResultOk);
        return SplitSegments(Output());
    }

    ProvidedBlocks blocks;
};

// The fields are sampling layout, width, height, quality and container; longer setups further down
// add the sample precision and the frame flags.
const EncodeSetup kColourJpeg = {1, 48, 32, 75, kContainerJpeg};
const EncodeSetup kGreyJpeg = {0, 16, 8, 75, kContainerJpeg};

TEST_F(MarkerWriterTest, JfifStreamWritesItsSegmentsInOrder) {
    const std::vector<Segment> segments = StreamStart(kColourJpeg);
    EXPECT_EQ(Codes(segments), (std::vector<uint8_t>{0xD8, 0xE0, 0xFE, 0xDB, 0xC4, 0xC0, 0xDA}));
    // The fifth byte is the zero that ends the identifier, so the identifier check covers it too.
    EXPECT_EQ(Head(segments[1].payload, 5), Bytes(std::string("JFIF", 5)));
    EXPECT_EQ(segments[1].payload.size(), 14u);
    // The signature with its terminating zero.
    EXPECT_EQ(segments[2].payload, Bytes(std::string("VORN Imagesoft Limited V1.01", 29)));
    // Two quantisation tables, numbered 0 and 1.
    const Segment& dqt = segments[3];
    // Each table takes one number byte and 64 values: 2 * 65 = 130, which puts the second table's
    // number at offset 65.
    ASSERT_EQ(dqt.payload.size(), 130u);
    EXPECT_EQ(dqt.payload[0], 0);
    EXPECT_EQ(dqt.payload[65], 1);
    // Four Huffman tables: DC 0 and 1, then AC 0 and 1.
    const Segment& dht = segments[4];
    // A table is one class and number byte, 16 code-length counts, then its symbols. With 12
    // symbols in a DC table and 162 in an AC table the tables start at 0, 29, 58 and 237, where
    // the next four checks look. The high nibble is the class, 0 for DC and 1 for AC, and the low
    // nibble is the table number.
    ASSERT_EQ(dht.payload.size(), 4 * 17 + 12 + 12 + 162 + 162u);
    EXPECT_EQ(dht.payload[0], 0x00);
    EXPECT_EQ(dht.payload[17 + 12], 0x01);
    EXPECT_EQ(dht.payload[2 * 17 + 24], 0x10);
    EXPECT_EQ(dht.payload[3 * 17 + 24 + 162], 0x11);
}

TEST_F(MarkerWriterTest, FrameAndScanHeadersNameTablesAndSampling) {
    const std::vector<Segment> segments = StreamStart(kColourJpeg);
    const Segment* sof = Find(segments, 0xC0);
    ASSERT_NE(sof, nullptr);
    // Precision 8, height 32, width 48, three components, then an identifier, a sampling byte and
    // a quantisation table number for each. Height comes before width. Sampling 0x21 gives the
    // first component two samples across and one down for each sample of the other two.
    EXPECT_EQ(sof->payload, (std::vector<uint8_t>{8, 0, 32, 0, 48, 3, 1, 0x21, 0, 2, 0x11, 1, 3, 0x11, 1}));
    const Segment* sos = Find(segments, 0xDA);
    ASSERT_NE(sos, nullptr);
    // Each component identifier is followed by its table selectors, DC in the high nibble and AC
    // in the low one. The last three bytes are the spectral range 0 to 63 and the successive
    // approximation byte, the values for a sequential scan.
    EXPECT_EQ(sos->payload, (std::vector<uint8_t>{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
}

TEST_F(MarkerWriterTest, ScanOffsetIsRecorded) {
    Configure(kGreyJpeg);
    OpenOutput();
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    const std::vector<uint8_t> bytes = Output();
    // The recorded offset counts from the start of the stream and points at the 0xFF of the SOS
    // marker itself, not at its length or payload.
    const uint32_t offset = Encoder(context).sosOffset;
    // Asserted first so that neither of the two reads below can run past the captured bytes.
    ASSERT_LT(offset + 1, bytes.size());
    EXPECT_EQ(bytes[offset], 0xFF);
    EXPECT_EQ(bytes[offset + 1], 0xDA);
}

struct ResolutionCase {
    uint32_t unit;
    uint32_t x;
    uint32_t y;
    // The nine bytes after the "JFIF" identifier: two version bytes, the unit, the two densities
    // as big-endian 16-bit numbers, and two zero thumbnail dimensions.
    std::vector<uint8_t> written;
};

class JfifResolutionTest : public MarkerWriterTest, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(JfifResolutionTest, ResolutionGoesIntoTheJfifSegment) {
    const ResolutionCase& c = GetParam();
    Configure(kGreyJpeg);
    // Set after Configure() so that the case's values are the ones present when the header is
    // written.
    Frame(context).densityUnit = c.unit;
    Frame(context).xDensity = c.x;
    Frame(context).yDensity = c.y;
    OpenOutput();
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    const std::vector<Segment> segments = SplitSegments(Output());
    const Segment* app0 = Find(segments, 0xE0);
    ASSERT_NE(app0, nullptr);
    const std::vector<uint8_t> fields(app0->payload.begin() + 5, app0->payload.end());
    EXPECT_EQ(fields, c.written);
}

// A density of 300 is written as 0x01, 0x2C because 1 * 256 + 44 = 300. The last case shows that
// both densities are needed: with x = 300 and y = 0 neither is used and the unit, x and y of the
// template stay together.
INSTANTIATE_TEST_SUITE_P(
    Cases, JfifResolutionTest,
    ::testing::Values(ResolutionCase{1, 300, 300, {1, 0, 1, 0x01, 0x2C, 0x01, 0x2C, 0, 0}},
                      ResolutionCase{2, 118, 59, {1, 0, 2, 0, 118, 0, 59, 0, 0}},
                      ResolutionCase{0, 4, 3, {1, 0, 0, 0, 4, 0, 3, 0, 0}},
                      // No resolution known: the template's 72 by 72 per inch stays.
                      ResolutionCase{3, 0, 0, {1, 0, 1, 0, 72, 0, 72, 0, 0}},
                      ResolutionCase{1, 300, 0, {1, 0, 1, 0, 72, 0, 72, 0, 0}}));

TEST_F(MarkerWriterTest, QuantisersAbove255AreWrittenAs255) {
    Configure(kGreyJpeg);
    // A table that did not come from the set-up, with values a byte cannot hold.
    int32_t* table = context->quantArea[0];
    for (int i = 0; i < 64; ++i) {
        // The values run from 200 to 830. Entries 0 to 5 fit a byte, and from entry 6, which is
        // 260, they must be limited to 255. Plain truncation would write 260 as 4.
        table[i] = 200 + 10 * i;
    }
    Markers(context).quantTable[0] = table;
    OpenOutput();
    ASSERT_EQ(WriteDqt(context), kResultOk);
    const std::vector<Segment> segments = SplitSegments(Output());
    // WriteDqt is called alone, so the stream holds just this segment, with one table of 1 + 64
    // bytes.
    ASSERT_EQ(segments.size(), 1u);
    const std::vector<uint8_t>& payload = segments[0].payload;
    ASSERT_EQ(payload.size(), 65u);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(payload[1 + i], std::min(200 + 10 * i, 255)) << i;
    }
}

TEST_F(MarkerWriterTest, CoarseQualityWritesTheTablesTheEncoderQuantisesWith) {
    // Quality 255 produces a coarse table. The written values are compared with the ones in use,
    // because a decoder multiplies by what the DQT segment says, and a difference would change the
    // brightness of the decoded picture.
    Configure({1, 48, 32, 255, kContainerJpeg});
    OpenOutput();
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    const std::vector<Segment> written = SplitSegments(Output());
    const Segment* dqt = Find(written, 0xDB);
    ASSERT_NE(dqt, nullptr);
    for (uint32_t t = 0; t < 2; ++t) {
        const int32_t* table = Markers(context).quantTable[t];
        for (uint32_t i = 0; i < 64; ++i) {
            // The values of table t start after its number byte: at 1 for table 0 and at 66 for
            // table 1.
            EXPECT_EQ(dqt->payload[1 + 65 * t + i], table[i]) << t << " " << i;
        }
    }
}

TEST_F(MarkerWriterTest, LongCommentIsCutTo65533Bytes) {
    Configure(kGreyJpeg);
    // Longer than a segment can carry: the 16-bit length field counts its own two bytes, which
    // leaves 65535 - 2 = 65533 for the text.
    std::vector<uint8_t> comment(70000);
    for (size_t i = 0; i < comment.size(); ++i) {
        // A repeating alphabet makes the content depend on the position, so that a lost or
        // repeated piece of the comment would not compare equal.
        comment[i] = static_cast<uint8_t>('a' + i % 26);
    }
    // The encoder gets a pointer to this vector, so the vector must stay alive and unchanged until
    // the stream start has been written.
    Encoder(context).comment = comment.data();
    Encoder(context).commentLength = static_cast<uint32_t>(comment.size());
    OpenOutput(512);
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    const std::vector<Segment> segments = SplitSegments(Output());
    // Index 1 because the writer's signature is itself a comment segment and comes first.
    const Segment* caller = Find(segments, 0xFE, 1);
    ASSERT_NE(caller, nullptr);
    EXPECT_EQ(caller->payload, Head(comment, kLongestComment));
    // The comment follows the tables' DQT and precedes the DHT.
    EXPECT_EQ(Codes(segments), (std::vector<uint8_t>{0xD8, 0xE0, 0xFE, 0xDB, 0xFE, 0xC4, 0xC0, 0xDA}));
}

TEST_F(MarkerWriterTest, ExifStreamHasNoJfifNoSignatureAndNoComment) {
    Load(kColourJpeg);
    // The flag goes in between Load() and the two preparation steps, so that the model and the
    // tables are resolved with it already set.
    Frame(context).flags |= kFlagExif;
    ASSERT_EQ(ResolveEncoderModel(context), kResultOk);
    ASSERT_EQ(PrepareEncoderTables(context), kResultOk);
    blocks.exif = {'I', 'I', 42, 0, 8, 0, 0, 0};
    Provide();
    // A comment is supplied on purpose: the expected codes contain no 0xFE, so the test shows that
    // it is dropped and not merely absent.
    const std::vector<uint8_t> comment = Bytes("not in an Exif stream");
    Encoder(context).comment = comment.data();
    Encoder(context).commentLength = static_cast<uint32_t>(comment.size());
    OpenOutput();
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    const std::vector<Segment> segments = SplitSegments(Output());
    EXPECT_EQ(Codes(segments), (std::vector<uint8_t>{0xD8, 0xE1, 0xDB, 0xC4, 0xC0, 0xDA}));
    // The provider delivers bare Exif data; the six identifier bytes in front of it are added by
    // the writer.
    std::vector<uint8_t> expected = {'E', 'x', 'i', 'f', 0, 0};
    expected.insert(expected.end(), blocks.exif.begin(), blocks.exif.end());
    EXPECT_EQ(segments[1].payload, expected);
}

TEST_F(MarkerWriterTest, ThumbnailGoesIntoAJfxxSegmentAfterJfif) {
    Configure(kGreyJpeg);
    blocks.thumbnail = Thumbnail(3, 2, 24);
    Provide();
    OpenOutput(64);
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    const std::vector<Segment> segments = SplitSegments(Output());
    ASSERT_EQ(Codes(segments), (std::vector<uint8_t>{0xD8, 0xE0, 0xE0, 0xFE, 0xDB, 0xC4, 0xC0, 0xDA}));
    // The extension code 0x13 stands for three bytes per pixel and takes the place of the block's
    // bit depth, which is why the copy below resumes at offset 3, after width, height and bits.
    // The payload is 8 + 18 = 26 bytes.
    std::vector<uint8_t> expected = {'J', 'F', 'X', 'X', 0, 0x13, 3, 2};
    expected.insert(expected.end(), blocks.thumbnail.begin() + 3, blocks.thumbnail.end());
    EXPECT_EQ(segments[2].payload, expected);
}

TEST_F(MarkerWriterTest, PaletteThumbnailIsMarkedAsOneBytePerPixel) {
    Configure(kGreyJpeg);
    blocks.thumbnail = Thumbnail(2, 2, 8);
    Provide();
    OpenOutput();
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    const std::vector<Segment> written = SplitSegments(Output());
    const Segment* jfxx = Find(written, 0xE0, 1);
    ASSERT_NE(jfxx, nullptr);
    // Five identifier bytes, the extension code and two dimensions make 8, followed by the
    // 768-byte palette and one index byte for each of the 4 pixels.
    EXPECT_EQ(jfxx->payload.size(), 8u + 768 + 4);
    EXPECT_EQ(jfxx->payload[5], 0x11);
}

TEST_F(MarkerWriterTest, ThumbnailTooLargeForASegmentIsRefused) {
    Configure(kGreyJpeg);
    // 200 * 200 * 3 is 120000 pixel bytes, more than a 16-bit segment length can state. A cut
    // thumbnail would not match its dimensions, so this is an error, whereas an over-long comment
    // is shortened.
    blocks.thumbnail = Thumbnail(200, 200, 24);
    Provide();
    OpenOutput();
    EXPECT_EQ(WriteStreamStart(context, true), kResultSegmentOverflow);
}

TEST_F(MarkerWriterTest, ProviderFailureIsPassedOnAndItsBlockFreed) {
    Configure(kGreyJpeg);
    blocks.thumbnail = Thumbnail(2, 2, 24);
    // The provider now allocates a block and reports an error in the same call, so the writer
    // receives memory along with the failure.
    blocks.failWith = kResultNoMemory;
    Provide();
    OpenOutput();
    EXPECT_EQ(WriteStreamStart(context, true), kResultNoMemory);
}

// With the buffer form flag the first segment is a 14-byte "AVI1" block in place of JFIF, and no
// signature follows it. A field flag also brings in a DRI segment.
TEST_F(MarkerWriterTest, BufferFormWritesAvi1WithItsPolarityAndNoSignature) {
    struct Polarity {
        uint32_t flags;
        uint8_t byte;
    };
    // The last entry sets both field flags and expects 1, so the odd field takes precedence over
    // the even one.
    for (const Polarity& p : {Polarity{0, 0}, Polarity{kFlagFieldOdd, 1}, Polarity{kFlagFieldEven, 2},
                              Polarity{kFlagFieldOdd | kFlagFieldEven, 1}}) {
        // The passes share one fixture, so the captured bytes are emptied here and the codec is
        // shut down at the end of each pass before Configure() runs again.
        sink = {};
        Configure(kGreyJpeg);
        Frame(context).flags |= kFlagBufferForm | p.flags;
        OpenOutput();
        ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
        const std::vector<uint8_t> bytes = Output();
        const std::vector<Segment> segments = SplitSegments(bytes);
        const bool fields = p.flags != 0;
        std::vector<uint8_t> codes = {0xD8, 0xE0};
        if (fields) {
            // The DRI segment appears for the field flags alone, although no restart interval has
            // been set in this test.
            codes.push_back(0xDD);
        }
        codes.insert(codes.end(), {0xDB, 0xC4, 0xC0, 0xDA});
        EXPECT_EQ(Codes(segments), codes) << p.flags;
        std::vector<uint8_t> avi1(14, 0);
        std::memcpy(avi1.data(), "AVI1", 4);
        avi1[4] = p.byte;
        EXPECT_EQ(segments[1].payload, avi1) << p.flags;
        // Two bytes of SOI, two of the APP0 marker and two of its length come before the
        // identifier, hence 6.
        EXPECT_EQ(Encoder(context).avi1Offset, 6u);
        EXPECT_EQ(bytes[6], 'A');
        ShutdownCodec(context);
    }
}

struct RestartCase {
    uint32_t interval;
    uint32_t flags;
    bool written;
};

class RestartIntervalTest : public MarkerWriterTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartIntervalTest, DriIsWrittenForAnIntervalOrFieldFlags) {
    const RestartCase& c = GetParam();
    Configure(kGreyJpeg);
    Restarts(context).declaredRestartInterval = c.interval;
    Frame(context).flags |= c.flags;
    OpenOutput();
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    const std::vector<Segment> written = SplitSegments(Output());
    const Segment* dri = Find(written, 0xDD);
    // Both directions are checked at once: a missing segment and an unwanted one each fail here,
    // and the payload is looked at just when the segment exists.
    ASSERT_EQ(dri != nullptr, c.written);
    if (dri != nullptr) {
        // The interval is a big-endian 16-bit number; 300 is expected as 0x01, 0x2C. When a field
        // flag alone causes the segment, its payload is two zero bytes.
        EXPECT_EQ(dri->payload, (std::vector<uint8_t>{static_cast<uint8_t>(c.interval >> 8),
                                                      static_cast<uint8_t>(c.interval)}));
    }
}

// The cases cover no reason to write the segment, an interval that fits one byte, one that needs
// two, and a field flag without an interval, both with and without the buffer form.
INSTANTIATE_TEST_SUITE_P(Cases, RestartIntervalTest,
                         ::testing::Values(RestartCase{0, 0, false}, RestartCase{7, 0, true},
                                           RestartCase{300, 0, true}, RestartCase{0, kFlagFieldEven, true},
                                           RestartCase{0, kFlagBufferForm | kFlagFieldOdd, true}));

TEST_F(MarkerWriterTest, ColourFaxStreamCarriesThreeG3FaxSegments) {
    Configure(kColourJpeg);
    Frame(context).flags |= kFlagColourFax;
    Frame(context).densityUnit = 1;
    Frame(context).xDensity = 200;
    Frame(context).yDensity = 200;
    OpenOutput();
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    const std::vector<Segment> segments = SplitSegments(Output());
    EXPECT_EQ(Codes(segments), (std::vector<uint8_t>{0xD8, 0xE0, 0xFE, 0xE1, 0xE1, 0xE1, 0xDB, 0xC4, 0xC0, 0xDA}));
    // The byte after "G3FAX" differs between the three segments: 0, 1 and 2. In this first one the
    // last two bytes are the density of 200 set above, big-endian.
    EXPECT_EQ(segments[3].payload, (std::vector<uint8_t>{'G', '3', 'F', 'A', 'X', 0, 0x07, 0xCA, 0, 200}));
    EXPECT_EQ(segments[4].payload, (std::vector<uint8_t>{'G', '3', 'F', 'A', 'X', 1, 0, 0, 0, 100, 0, 128, 0, 170,
                                                         0, 96, 0, 200}));
    EXPECT_EQ(segments[5].payload, (std::vector<uint8_t>{'G', '3', 'F', 'A', 'X', 2, 0, 'D', '5', '0'}));
}

TEST_F(MarkerWriterTest, IptcDataGoesIntoAPaddedPhotoshopSegment) {
    Configure(kGreyJpeg);
    // Nine bytes, an odd length, chosen so that the padding byte is needed.
    const std::vector<uint8_t> iptc = {0x1C, 2, 0, 0, 3, 'a', 'b', 'c', 0x1C};
    Encoder(context).iptcData = iptc.data();
    Encoder(context).iptcLength = static_cast<uint32_t>(iptc.size());
    OpenOutput();
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    const std::vector<Segment> segments = SplitSegments(Output());
    EXPECT_EQ(Codes(segments), (std::vector<uint8_t>{0xD8, 0xE0, 0xFE, 0xED, 0xDB, 0xC4, 0xC0, 0xDA}));
    // The explicit length of 26 keeps the embedded zeros. The octal escape \000 ends after three
    // digits, so the 8 of "8BIM" is a character of its own. The last four bytes give the data size
    // as 9, big-endian.
    std::vector<uint8_t> expected = Bytes(std::string("Photoshop 3.0\0008BIM\x04\x04\0\0\0\0\0\x09", 26));
    expected.insert(expected.end(), iptc.begin(), iptc.end());
    // The data is padded to an even length, but the size written before it stays 9, so a reader
    // can tell the padding from the data.
    expected.push_back(0);
    EXPECT_EQ(segments[3].payload, expected);
}

TEST_F(MarkerWriterTest, IptcDataStaysOutOnceTheTiffDirectoryHoldsIt) {
    Configure(kGreyJpeg);
    const std::vector<uint8_t> iptc = {0x1C, 2, 0, 0, 0};
    Encoder(context).iptcData = iptc.data();
    Encoder(context).iptcLength = static_cast<uint32_t>(iptc.size());
    // With this flag set the same kind of IPTC data as in the previous test must not be stored a
    // second time in the JPEG stream.
    Frame(context).flags |= kFlagTiffDirectoryWritten;
    OpenOutput();
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    const std::vector<Segment> written = SplitSegments(Output());
    EXPECT_EQ(Find(written, 0xED), nullptr);
}

TEST_F(MarkerWriterTest, NoApplicationSegmentsFlagLeavesThemAllOut) {
    Configure(kGreyJpeg);
    Frame(context).flags |= kFlagNoAppSegments;
    OpenOutput();
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    // The signature comment disappears together with the application segments, although 0xFE is
    // not an application marker.
    EXPECT_EQ(Codes(SplitSegments(Output())), (std::vector<uint8_t>{0xD8, 0xDB, 0xC4, 0xC0, 0xDA}));
}

// ---------------------------------------------------------------- marker list

std::vector<uint8_t> StoredSegment(uint8_t code, const std::vector<uint8_t>& payload) {
    // The big-endian length counts its own two bytes but not the marker: a payload of 3 bytes is
    // stored with the length 5.
    std::vector<uint8_t> bytes = {0xFF, code, static_cast<uint8_t>((payload.size() + 2) >> 8),
                                  static_cast<uint8_t>(payload.size() + 2)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Writes tables-only headers from a marker list the caller supplies. Application segments from
// other sources are switched off, so those in the output can only come from the list.
class MarkerListTest : public MarkerWriterTest {
protected:
    int32_t WriteWithList(const std::vector<uint8_t>& stored, uint32_t magic = kMarkerListMagic) {
        // The list holds a pointer to the caller's bytes, not a copy, so they must live until this
        // function returns. The list itself is a member because the encoder keeps its address.
        list = {magic, static_cast<uint32_t>(stored.size()), stored.data()};
        Configure(kGreyJpeg);
        // This flag turns off the writer's own application segments and signature, but not the
        // segments taken from the list.
        Frame(context).flags |= kFlagNoAppSegments;
        Encoder(context).markerList = &list;
        OpenOutput();
        const int32_t result = WriteJpegHeaders(context, false);
        // The output is split even after a failure, so the caller decides from the returned result
        // whether segments means anything.
        segments = SplitSegments(Output());
        return result;
    }

    MarkerList list{};
    std::vector<Segment> segments;
};

TEST_F(MarkerListTest, ApplicationSegmentsAreCopiedAndOthersSkipped) {
    std::vector<uint8_t> stored;
    for (const std::vector<uint8_t>& part :
         {StoredSegment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 1}), StoredSegment(0xE2, {'I', 'C', 'C'}),
          std::vector<uint8_t>{0xFF, 0xD3}, StoredSegment(0xDB, std::vector<uint8_t>(65, 1)),
          StoredSegment(0xFE, {'h', 'i'}), StoredSegment(0xE1, {'h', 't', 't', 'p'}),
          StoredSegment(0xEE, {'A', 'd', 'o', 'b', 'e'})}) {
        stored.insert(stored.end(), part.begin(), part.end());
    }
    ASSERT_EQ(WriteWithList(stored), kResultOk);
    // The stored Exif segment, the restart marker and the stored DQT are left out. The 0xDB in
    // this list is the encoder's own table. Of the two 0xE1 segments the one beginning with "http"
    // stays, so the choice depends on the payload as well as on the code.
    EXPECT_EQ(Codes(segments), (std::vector<uint8_t>{0xD8, 0xE2, 0xFE, 0xE1, 0xEE, 0xDB, 0xC4}));
    EXPECT_EQ(segments[1].payload, Bytes("ICC"));
    EXPECT_EQ(segments[3].payload, Bytes("http"));
}

// The stored length claims more than the block holds; the copy carries the
// length it really has, so the stream stays readable.
TEST_F(MarkerListTest, LengthPastTheEndIsCutToTheEnd) {
    // The length 0x0040 claims 62 payload bytes where 3 are present. The DQT segment checked last
    // can be found directly after "abc" only if the copied length was corrected to 5.
    std::vector<uint8_t> stored = {0xFF, 0xE3, 0x00, 0x40, 'a', 'b', 'c'};
    ASSERT_EQ(WriteWithList(stored), kResultOk);
    ASSERT_GE(segments.size(), 2u);
    EXPECT_EQ(segments[1].code, 0xE3);
    EXPECT_EQ(segments[1].payload, Bytes("abc"));
    EXPECT_EQ(segments[2].code, 0xDB);
}

TEST_F(MarkerListTest, ListWithAnotherMagicIsIgnored) {
    // The stored segment itself is well formed, so the magic number is the one reason for leaving
    // it out, and the result is still success.
    ASSERT_EQ(WriteWithList(StoredSegment(0xE2, {1}), 0x4B524D59), kResultOk);
    EXPECT_EQ(Codes(segments), (std::vector<uint8_t>{0xD8, 0xDB, 0xC4}));
}

class MalformedMarkerListTest : public MarkerListTest, public ::testing::WithParamInterface<std::vector<uint8_t>> {};

TEST_P(MalformedMarkerListTest, WalkEndsWithMissingArgument) {
    EXPECT_EQ(WriteWithList(GetParam()), kResultMissingArgument);
}

// In order: no 0xFF at the start, a marker code of 0x00, a marker code of 0xFF, a length of 1 that
// cannot even cover its own two bytes, an end in the middle of the length, and a lone 0xFF after a
// complete bare marker.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedMarkerListTest,
                         ::testing::Values(std::vector<uint8_t>{0x00, 0xE0, 0x00, 0x02},
                                           std::vector<uint8_t>{0xFF, 0x00, 0x00, 0x02},
                                           std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0x02},
                                           std::vector<uint8_t>{0xFF, 0xE0, 0x00, 0x01, 0x00},
                                           std::vector<uint8_t>{0xFF, 0xE0, 0x00},
                                           std::vector<uint8_t>{0xFF, 0xD0, 0xFF}));

// ---------------------------------------------------------------- frame kinds

TEST_F(MarkerWriterTest, FourComponentLayoutCannotBeAJpegStream) {
    Configure(kGreyJpeg);
    // Changed after Configure(), so the set-up succeeds and it is the marker writers themselves
    // that must refuse the layout.
    Frame(context).samplingLayout = 7;
    OpenOutput();
    EXPECT_EQ(WriteJpegHeaders(context, false), kResultBadLayout);
    EXPECT_EQ(WriteSof(context), kResultBadLayout);
}

TEST_F(MarkerWriterTest, LosslessStreamHasNoQuantisationTablesAndOnlyDcTables) {
    // Height 4 and width 16 with the lossless flag; the frame marker becomes 0xC3 and no DQT
    // segment is written, as lossless coding has no quantisation.
    const std::vector<Segment> segments = StreamStart({12, 16, 4, 0, kContainerJpeg, 8, kFlagLossless});
    EXPECT_EQ(Codes(segments), (std::vector<uint8_t>{0xD8, 0xE0, 0xFE, 0xC4, 0xC3, 0xDA}));
    // Three components share one 9-symbol DC table.
    EXPECT_EQ(segments[3].payload.size(), 17u + 9);
    EXPECT_EQ(segments[3].payload[0], 0x00);
    // The components are not subsampled, and the table number after each sampling byte is 0
    // because there is no quantisation table to choose.
    EXPECT_EQ(segments[4].payload, (std::vector<uint8_t>{8, 0, 4, 0, 16, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0}));
    // Predictor 1, no point transform.
    EXPECT_EQ(segments[5].payload, (std::vector<uint8_t>{3, 1, 0x00, 2, 0x00, 3, 0x00, 1, 0, 0}));
}

struct FrameMarkerCase {
    EncodeSetup setup;
    uint8_t marker;
    uint8_t precision;
};

class FrameMarkerTest : public MarkerWriterTest, public ::testing::WithParamInterface<FrameMarkerCase> {};

TEST_P(FrameMarkerTest, FrameMarkerFollowsTheStreamKind) {
    const FrameMarkerCase& c = GetParam();
    const std::vector<Segment> segments = StreamStart(c.setup);
    // Guards the subtraction below, which would wrap around for fewer than two segments.
    ASSERT_EQ(segments.size() >= 2, true);
    // The stream start ends with the frame header and then the scan header, so the second segment
    // from the end is the frame header whatever comes before it.
    const Segment& sof = segments[segments.size() - 2];
    EXPECT_EQ(sof.code, c.marker);
    ASSERT_FALSE(sof.payload.empty());
    EXPECT_EQ(sof.payload[0], c.precision);
}

// For coded layouts the precision decides between 0xC0 for 8 bits and 0xC1 for 12. Lossless
// streams keep 0xC3 at 8, 12 and 16 bits, and just the precision byte changes.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameMarkerTest,
    ::testing::Values(FrameMarkerCase{{0, 16, 8, 50, kContainerJpeg}, 0xC0, 8},
                      FrameMarkerCase{{0, 16, 8, 50, kContainerJpeg, 12}, 0xC1, 12},
                      FrameMarkerCase{{9, 16, 8, 0, kContainerJpeg, 8, kFlagLossless}, 0xC3, 8},
                      FrameMarkerCase{{10, 16, 8, 0, kContainerJpeg, 12, kFlagLossless}, 0xC3, 12},
                      FrameMarkerCase{{11, 16, 8, 0, kContainerJpeg, 16, kFlagLossless}, 0xC3, 16}));

TEST_F(MarkerWriterTest, ProgressiveFrameIsMarkedUnlessItsScansAreFullSpectrum) {
    Configure(kColourJpeg);
    Frame(context).flags |= kFlagProgressive;
    OpenOutput();
    ASSERT_EQ(WriteSof(context), kResultOk);
    // Added to the progressive flag, not put in its place, so the second header shows that
    // full-spectrum scans bring back the baseline marker even in a progressive frame.
    Frame(context).flags |= kFlagFullSpectrum;
    ASSERT_EQ(WriteSof(context), kResultOk);
    const std::vector<Segment> segments = SplitSegments(Output());
    EXPECT_EQ(Codes(segments), (std::vector<uint8_t>{0xC2, 0xC0}));
}

TEST_F(MarkerWriterTest, FrameSizeIsThePipelinesStripSize) {
    Configure(kColourJpeg);
    // Smaller than the 48 by 32 image, so the checks can tell which of the two sizes the header
    // carries.
    Encoder(context).frameWidth = 16;
    Encoder(context).frameHeight = 8;
    OpenOutput();
    // With false as the second argument the stream start is reduced to SOI, frame header and scan
    // header, without tables or application segments.
    ASSERT_EQ(WriteStreamStart(context, false), kResultOk);
    const std::vector<Segment> segments = SplitSegments(Output());
    ASSERT_EQ(Codes(segments), (std::vector<uint8_t>{0xD8, 0xC0, 0xDA}));
    EXPECT_EQ(Be16At(segments[1].payload, 1), 8u);
    EXPECT_EQ(Be16At(segments[1].payload, 3), 16u);
}

TEST_F(MarkerWriterTest, ImageTallerThanAFrameHeaderCanHoldIsRefused) {
    // The height field has 16 bits. Without the refusal 70000 would be stored as 70000 - 65536 =
    // 4464, and the stream would look valid but have the wrong height.
    Configure({0, 16, 70000, 50, kContainerJpeg});
    OpenOutput();
    EXPECT_EQ(WriteSof(context), kResultBadSize);
}

// tableClasses lists the first byte of each Huffman table expected in the DHT segment, and sos is
// the full scan header payload for the same scan.
struct ProgressiveScanCase {
    ScanScriptEntry scan;
    std::vector<uint8_t> tableClasses;
    std::vector<uint8_t> sos;
};

class ProgressiveDhtTest : public MarkerWriterTest, public ::testing::WithParamInterface<ProgressiveScanCase> {};

TEST_P(ProgressiveDhtTest, ScanGetsOnlyTheTablesItCodesWith) {
    const ProgressiveScanCase& c = GetParam();
    Configure(kColourJpeg);
    Frame(context).flags |= kFlagProgressive;
    OpenOutput();
    ASSERT_EQ(WriteDht(context, c.scan), kResultOk);
    ASSERT_EQ(WriteSos(context, c.scan), kResultOk);
    const std::vector<Segment> segments = SplitSegments(Output());
    const Segment* dht = Find(segments, 0xC4);
    std::vector<uint8_t> classes;
    // Steps from table to table: 17 bytes for the class byte and the counts, plus as many symbols
    // as the 16 counts add up to. A scan that needs no tables has no DHT segment, so the null
    // pointer ends the loop at once and classes stays empty.
    for (size_t at = 0; dht != nullptr && at < dht->payload.size();) {
        classes.push_back(dht->payload[at]);
        uint32_t symbols = 0;
        for (size_t i = 1; i <= 16; ++i) {
            symbols += dht->payload[at + i];
        }
        at += 17 + symbols;
    }
    EXPECT_EQ(classes, c.tableClasses);
    const Segment* sos = Find(segments, 0xDA);
    ASSERT_NE(sos, nullptr);
    EXPECT_EQ(sos->payload, c.sos);
}

// The scan lists components from zero, while the scan header writes them from one, so component 2
// appears as 3. The last header byte packs the two bit positions: high 2 and low 1 give 0x21. A
// selector nibble for a table class the scan does not use is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressiveDhtTest,
    ::testing::Values(
        // DC first scan of all components: DC tables only.
        ProgressiveScanCase{{{0, 1, 2, 0}, 3, 0, 0, 0, 1, 1}, {0x00, 0x01}, {3, 1, 0x00, 2, 0x10, 3, 0x10, 0, 0, 1}},
        // DC refinement: no tables at all.
        ProgressiveScanCase{{{0, 1, 2, 0}, 3, 0, 0, 1, 0, 1}, {}, {3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 0, 0x10}},
        // An AC scan of the second chrominance component numbers its table 0.
        ProgressiveScanCase{{{2, 0, 0, 0}, 1, 1, 63, 0, 0, 1}, {0x10}, {1, 3, 0x00, 1, 63, 0}},
        ProgressiveScanCase{{{0, 0, 0, 0}, 1, 1, 5, 2, 1, 1}, {0x10}, {1, 1, 0x00, 1, 5, 0x21}}));

TEST_F(MarkerWriterTest, NoHuffmanTablesFlagWritesNoDhtButKeepsTheSelectors) {
    Configure(kColourJpeg);
    // The selectors below are the same as in a stream with tables, so a decoder has to get tables
    // 0 and 1 of both classes from elsewhere.
    Frame(context).flags |= kFlagNoHuffmanTables;
    OpenOutput();
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    const std::vector<Segment> segments = SplitSegments(Output());
    EXPECT_EQ(Find(segments, 0xC4), nullptr);
    const Segment* sos = Find(segments, 0xDA);
    ASSERT_NE(sos, nullptr);
    EXPECT_EQ(sos->payload, (std::vector<uint8_t>{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
}

TEST_F(MarkerWriterTest, ScanOfMoreThanFourComponentsIsRefused) {
    Configure(kColourJpeg);
    OpenOutput();
    ScanScriptEntry scan{};
    // The component list is initialised with four entries in the cases above, so a count of 5 has
    // to be refused before the components are walked.
    scan.componentCount = 5;
    EXPECT_EQ(WriteDht(context, scan), kResultBadStream);
    EXPECT_EQ(WriteSos(context, scan), kResultBadStream);
}

TEST_F(MarkerWriterTest, TablesOnlyStreamEndsWithEoiAndHasNoFrame) {
    Configure(kColourJpeg);
    Frame(context).flags |= kFlagNoAppSegments;
    OpenOutput();
    // The second argument asks for a closing EOI, which makes the tables a complete stream of
    // their own. MarkerListTest passes false and gets no EOI.
    ASSERT_EQ(WriteJpegHeaders(context, true), kResultOk);
    const std::vector<uint8_t> bytes = Output();
    EXPECT_EQ(Codes(SplitSegments(bytes)), (std::vector<uint8_t>{0xD8, 0xDB, 0xC4, 0xD9}));
}

TEST_F(MarkerWriterTest, EoiPadsTheLastEntropyByteWithOnes) {
    Configure(kGreyJpeg);
    OpenOutput();
    ASSERT_EQ(WriteStreamStart(context, true), kResultOk);
    ASSERT_EQ(StartEntropyCoding(context), kResultOk);
    // Three zero bits leave five free in the byte. Filled with ones this is 00011111, or 0x1F, and
    // it must be completed before the EOI marker so that the marker starts on a byte boundary.
    ASSERT_EQ(PutBits(context, 0, 3), kResultOk);
    ASSERT_EQ(WriteEoi(context), kResultOk);
    const std::vector<uint8_t> bytes = Output();
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ((std::vector<uint8_t>(bytes.end() - 3, bytes.end())), (std::vector<uint8_t>{0x1F, 0xFF, 0xD9}));
}

// ---------------------------------------------------------------- proprietary headers

// Writes through the file sink into a temporary file, so that the scrambled
// region is applied as a save applies it, and reads the file back with the
// header readers.
class ProprietaryHeaderTest : public MarkerWriterTest {
protected:
    void SetUp() override {
        MarkerWriterTest::SetUp();
        path = test::TempPath("proprietary.bin");
    }
    void TearDown() override {
        // The output buffer is released while the context still exists, since the base class takes
        // the context down last. The reader is shut down before the file handle it reads from is
        // closed.
        CloseOutputFile();
        if (reader != nullptr) {
            ShutdownCodec(reader);
            ReleaseInputBuffers(reader);
            DestroyCodecContext(reader);
        }
        if (readFile >= 0) {
            KernelFileClose(readFile);
        }
        MarkerWriterTest::TearDown();
    }

    // Returns void because the ASSERT macros need a function without a return value. The handle is
    // stored in the fixture before it is checked, so TearDown() can close it however the rest
    // goes.
    void OpenFileOutput() {
        file = KernelFileOpen(path.c_str(), kKernelOpenCreate, kKernelPermitWrite);
        ASSERT_GE(file, 0);
        context->fileHandle = file;
        // Allocated here and released in CloseOutputFile(). The buffer and its flush function must
        // be in place before the window is reset onto them.
        Window(context).outputBuffer = static_cast<uint8_t*>(KernelAlloc(kFileSinkBufferSize));
        Window(context).flushOutput = FileSink;
        ResetOutputWindow(context);
        uint8_t* pointer = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(OutputControl(context, &pointer, 0, &count, kOutputMoveBy), kResultOk);
    }

    // Runs twice in a finished test, once from FinishFile() and once from TearDown(). Resetting
    // the handle keeps the second call from closing the file again.
    void CloseOutputFile() {
        if (context != nullptr) {
            FreeBlock(Window(context).outputBuffer);
        }
        if (file >= 0) {
            KernelFileClose(file);
            file = kKernelBadHandle;
        }
    }

    // Data written after the header, then everything flushed and the file closed.
    void FinishFile(const std::vector<uint8_t>& data) {
        // The data goes through the same output window as the header, so it lands after
        // scrambleStart and is scrambled when the file sink writes it.
        ASSERT_EQ(WriteOutput(context, data.data(), static_cast<uint32_t>(data.size())), kResultOk);
        uint8_t* pointer = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(OutputControl(context, &pointer, 0, &count, kOutputFlush), kResultOk);
        CloseOutputFile();
        // Read after the flush and the close, since bytes still in the output buffer would
        // otherwise be missing from the comparison.
        stored = test::ReadFileBytes(path);
    }

    // Opens the finished file in a second, independent context, so that nothing the reader reports
    // can come from the writer's state. FinishFile() has to run first, because the file size is
    // taken from stored. Which header is expected depends on the function passed in.
    void OpenReader(int32_t (*readHeader)(CodecContext*)) {
        reader = CreateCodecContext();
        ASSERT_NE(reader, nullptr);
        readFile = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
        ASSERT_GE(readFile, 0);
        ASSERT_EQ(AttachInputFile(readFile, reader, nullptr), kResultOk);
        // The table pointers are set before the header is read; the round-trip test later compares
        // the tables found in these areas.
        PointTablesAtAreas(reader);
        reader->state.proprietary.pageStripEnd = static_cast<uint32_t>(stored.size());
        ASSERT_EQ(readHeader(reader), kResultOk);
    }

    // Continues where the header reader stopped. Getting kData back therefore proves both that the
    // header was consumed to its exact end and that the scrambling was undone.
    std::vector<uint8_t> ReadData(uint32_t count) {
        std::vector<uint8_t> data(count);
        EXPECT_EQ(ReadInput(reader, data.data(), count), kResultOk);
        return data;
    }

    std::string path;
    KernelFile file = kKernelBadHandle;
    KernelFile readFile = kKernelBadHandle;
    CodecContext* reader = nullptr;
    std::vector<uint8_t> stored;
};

const std::vector<uint8_t> kData = {0x01, 0x02, 0xFF, 0x00, 0x5A, 0xA5, 0x77};

// density is what the writer is given and readDensity what the reader must report; they differ
// when the unit is not per inch.
struct FileHeaderCase {
    uint32_t layout;
    uint32_t quality;
    uint32_t interlaced;
    uint32_t densityUnit;
    uint32_t density;
    uint32_t readDensity;
    uint8_t samplingByte;
};

class FileHeaderRoundTripTest : public ProprietaryHeaderTest, public ::testing::WithParamInterface<FileHeaderCase> {};

TEST_P(FileHeaderRoundTripTest, ReaderRecoversWhatTheWriterStored) {
    const FileHeaderCase& c = GetParam();
    Configure({c.layout, 40, 24, c.quality, kContainerProprietary});
    context->state.proprietary.interlaced = c.interlaced;
    Frame(context).densityUnit = c.densityUnit;
    Frame(context).xDensity = c.density;
    Frame(context).yDensity = c.density;
    OpenFileOutput();
    ASSERT_EQ(WriteFileHeader(context), kResultOk);
    // The header takes 24 bytes, and scrambling starts directly behind it when there is no
    // thumbnail.
    EXPECT_EQ(Frame(context).scrambleStart, 24u);
    FinishFile(kData);

    ASSERT_EQ(stored.size(), 24 + kData.size());
    EXPECT_EQ(Head(stored, 4), Bytes("VORN"));
    EXPECT_EQ(stored[6], c.samplingByte);
    EXPECT_EQ(stored[21], 0x20);
    // The data after the header is stored scrambled.
    for (size_t i = 0; i < kData.size(); ++i) {
        // Scrambling is an exclusive or with one fixed mask, so applying it a second time restores
        // the data, as the reader does below.
        EXPECT_EQ(stored[24 + i], kData[i] ^ kScrambleMask) << i;
    }

    OpenReader(ReadFileHeader);
    const FrameFields& frame = Frame(reader);
    EXPECT_EQ(frame.samplingLayout, c.layout);
    EXPECT_EQ(frame.imageWidth, 40);
    EXPECT_EQ(frame.imageHeight, 24);
    EXPECT_EQ(reader->state.proprietary.qualityNumber, c.quality);
    EXPECT_EQ(reader->state.proprietary.interlaced, c.interlaced);
    EXPECT_EQ(frame.orientation, 1);
    EXPECT_EQ(frame.xDensity, c.readDensity);
    EXPECT_EQ(frame.yDensity, c.readDensity);
    EXPECT_EQ(frame.scrambleStart, 24u);
    EXPECT_EQ(ReadData(static_cast<uint32_t>(kData.size())), kData);
    // The reader scales the same tables the writer quantises with.
    for (uint32_t slot = 0; slot < static_cast<uint32_t>(frame.componentCount); ++slot) {
        // 256 bytes are 64 entries of four bytes. The tables themselves are not in the file: its
        // 24-byte header leaves no room for them, so the reader must rebuild them from the stored
        // quality number.
        EXPECT_EQ(std::memcmp(reader->quantArea[slot], Markers(context).quantTable[slot], 256), 0) << slot;
    }
}

// In the second case 118 per centimetre becomes 118 * 2.54 = 299.72, which is read back as 300 per
// inch. The last case has no density, and 0 stays 0.
INSTANTIATE_TEST_SUITE_P(Cases, FileHeaderRoundTripTest,
                         ::testing::Values(FileHeaderCase{0, 56, 0, 1, 300, 300, 0x60},
                                           FileHeaderCase{1, 30, 0, 2, 118, 300, 0x00},
                                           FileHeaderCase{2, 8, 1, 1, 96, 96, 0xA0},
                                           FileHeaderCase{3, 255, 0, 3, 0, 0, 0x10}));

TEST_F(ProprietaryHeaderTest, ThumbnailFollowsTheFileHeaderAndIsNotScrambled) {
    Configure({1, 40, 24, 56, kContainerProprietary});
    blocks.thumbnail = Thumbnail(4, 2, 8);
    Provide();
    OpenFileOutput();
    ASSERT_EQ(WriteFileHeader(context), kResultOk);
    // The block is 3 + 768 + 8 = 779 bytes, so the scrambled region starts at 24 + 779 = 803.
    const auto end = static_cast<uint32_t>(24 + blocks.thumbnail.size());
    EXPECT_EQ(Frame(context).scrambleStart, end);
    FinishFile(kData);
    EXPECT_EQ(stored[5], 0x10);
    // The block is stored whole, with its width, height and bit depth, unlike in a JFXX segment,
    // where the bit depth turns into the extension code.
    EXPECT_EQ((std::vector<uint8_t>(stored.begin() + 24, stored.begin() + end)), blocks.thumbnail);

    OpenReader(ReadFileHeader);
    EXPECT_NE(Frame(reader).flags & kFlagThumbnail, 0u);
    EXPECT_EQ(Frame(reader).scrambleStart, end);
    EXPECT_EQ(ReadData(static_cast<uint32_t>(kData.size())), kData);
}

TEST_F(ProprietaryHeaderTest, ProgressiveFileHeaderCarriesItsExtensionAndTableSegments) {
    Configure({3, 40, 24, 70, kContainerProprietary});
    Frame(context).flags |= kFlagProgressive | kFlagFullSpectrum;
    Frame(context).passes = 3;
    context->state.proprietary.interlaced = 1;
    // One less than twice the image height of 24, so the reader cannot get it by doubling and has
    // to take it from the header.
    Frame(context).fullHeight = 47;
    OpenFileOutput();
    ASSERT_EQ(WriteFileHeader(context), kResultOk);
    // The writer sets this flag itself. FinishBufferStream() depends on it too: it then closes the
    // stream with an EOI.
    EXPECT_NE(Frame(context).flags & kFlagExtendedHeader, 0u);
    FinishFile(kData);
    // The spelling of the first four bytes changes with the extended header; an ordinary file
    // header begins with "VORN".
    EXPECT_EQ(Head(stored, 4), Bytes("Vorn"));
    EXPECT_EQ(Le16At(stored, 18), 47u);
    EXPECT_EQ(stored[24], 0x0C);
    // The extension begins at 24 and stores the start of the scrambled region, 46, as a
    // little-endian number ten bytes in.
    EXPECT_EQ(Le32At(stored, 24 + 10), 46u);

    OpenReader(ReadFileHeader);
    const FrameFields& frame = Frame(reader);
    EXPECT_EQ(frame.scrambleStart, 46u);
    EXPECT_NE(frame.flags & kFlagProgressive, 0u);
    EXPECT_EQ(frame.fullHeight, 47);
    EXPECT_EQ(frame.imageHeight, 24);
    EXPECT_EQ(frame.componentCount, 3);
    // The embedded scan header names the three components with their tables.
    EXPECT_EQ(Markers(reader).scanComponentCount, 3u);
    // The embedded segments lie between the header and this data, so reading it correctly shows
    // that the header reader has gone through them as well.
    EXPECT_EQ(ReadData(static_cast<uint32_t>(kData.size())), kData);
}

TEST_F(ProprietaryHeaderTest, SinglePassProgressiveHeaderIsNotMarkedProgressive) {
    Configure({0, 40, 24, 70, kContainerProprietary});
    Frame(context).flags |= kFlagProgressive;
    Frame(context).passes = 1;
    OpenFileOutput();
    ASSERT_EQ(WriteFileHeader(context), kResultOk);
    FinishFile(kData);
    // The same byte is 0x0C in the three-pass test above.
    EXPECT_EQ(stored[24], 0x08);
}

TEST_F(ProprietaryHeaderTest, PageHeaderRoundTrip) {
    Configure({3, 40, 24, 90, kContainerTiffProprietary});
    context->state.proprietary.interlaced = 1;
    blocks.thumbnail = Thumbnail(2, 2, 24);
    Provide();
    OpenFileOutput();
    ASSERT_EQ(WritePageHeader(context), kResultOk);
    // The page header takes 14 bytes and the thumbnail 3 + 2 * 2 * 3 = 15, so the data starts at
    // 29. The header stores this value at offset 10.
    const auto end = static_cast<uint32_t>(14 + blocks.thumbnail.size());
    EXPECT_EQ(Frame(context).scrambleStart, end);
    FinishFile(kData);
    EXPECT_EQ(Le32At(stored, 0), 14u);
    EXPECT_EQ(stored[4], 0x10);
    EXPECT_EQ(stored[5], 0x90);
    EXPECT_EQ(stored[6], 0x00);
    EXPECT_EQ(Le16At(stored, 8), 90u);
    EXPECT_EQ(Le32At(stored, 10), end);

    OpenReader(ReadPageHeader);
    EXPECT_EQ(Frame(reader).samplingLayout, 3u);
    EXPECT_EQ(reader->state.proprietary.qualityNumber, 90u);
    EXPECT_EQ(reader->state.proprietary.interlaced, 1u);
    EXPECT_EQ(Frame(reader).scrambleStart, end);
    EXPECT_EQ(ReadData(static_cast<uint32_t>(kData.size())), kData);
}

TEST_F(ProprietaryHeaderTest, LayoutsBeyondTheProprietaryFourAreRefused) {
    // Layout 0 is accepted at 8 bits in the round-trip cases; here it is the 12-bit precision that
    // makes all three header writers refuse.
    Configure({0, 40, 24, 50, kContainerProprietary, 12});
    OpenFileOutput();
    EXPECT_EQ(WriteFileHeader(context), kResultBadLayout);
    EXPECT_EQ(WritePageHeader(context), kResultBadLayout);
    EXPECT_EQ(WriteBufferHeader(context), kResultBadLayout);
}

struct BufferHeaderCase {
    uint32_t flags;
    uint32_t option;
    uint8_t optionByte;
};

class BufferHeaderTest : public MarkerWriterTest, public ::testing::WithParamInterface<BufferHeaderCase> {};

TEST_P(BufferHeaderTest, LengthIsPatchedInWhenTheStreamFinishes) {
    const BufferHeaderCase& c = GetParam();
    Configure({1, 32, 16, 40, kContainerProprietary, 8, kFlagBufferForm | c.flags});
    Encoder(context).bufferOption = c.option;
    // The header is written before the length of the stream is known, so its first four bytes can
    // be filled in only when the stream is finished.
    OpenOutput(16);
    ASSERT_EQ(WriteBufferHeader(context), kResultOk);
    EXPECT_EQ(Frame(context).scrambleStart, 8u);
    ASSERT_EQ(StartEntropyCoding(context), kResultOk);
    // Forty whole bytes with the values 0 to 39. None is 0xFF, so no stuffed zeros are added, and
    // no padding is needed at the end: 8 + 40 = 48.
    for (uint32_t i = 0; i < 40; ++i) {
        ASSERT_EQ(PutBits(context, i, 8), kResultOk);
    }
    ASSERT_EQ(FinishBufferStream(context), kResultOk);
    EXPECT_EQ(CurrentOffset(context), 48u);
    const std::vector<uint8_t> bytes = Output();
    ASSERT_EQ(bytes.size(), 48u);
    // The length is little-endian and includes the header's own 8 bytes.
    EXPECT_EQ(Le32At(bytes, 0), 48u);
    EXPECT_EQ(bytes[4], c.optionByte);
    EXPECT_EQ(bytes[5], 0x00);
    EXPECT_EQ(Le16At(bytes, 6), 40u);
    EXPECT_EQ(bytes[8], 0);
    EXPECT_EQ(bytes[47], 39);
}

// The option byte combines three bits: 1 for the option, 2 for the odd field and 4 for the even
// field, so the odd field with the option gives 3. These values differ from the polarity byte in
// the AVI1 segment, where the even field is 2.
INSTANTIATE_TEST_SUITE_P(Cases, BufferHeaderTest,
                         ::testing::Values(BufferHeaderCase{0, 0, 0}, BufferHeaderCase{0, 1, 1},
                                           BufferHeaderCase{kFlagFieldOdd, 1, 3},
                                           BufferHeaderCase{kFlagFieldEven, 0, 4}));

TEST_F(MarkerWriterTest, EmbeddedSegmentsAfterAHeaderEndWithEoiWhenFinished) {
    Configure({1, 32, 16, 40, kContainerProprietary});
    // Set by hand because no file header is written in this test; the flag is what makes
    // FinishBufferStream() add the EOI marker.
    Frame(context).flags |= kFlagExtendedHeader;
    OpenOutput();
    ASSERT_EQ(WriteEmbeddedSegments(context), kResultOk);
    ASSERT_EQ(StartEntropyCoding(context), kResultOk);
    ASSERT_EQ(FinishBufferStream(context), kResultOk);
    // There is no SOI and no DQT: the segments follow a proprietary header that carries the
    // quality number, from which the reader scales its tables.
    EXPECT_EQ(Codes(SplitSegments(Output())), (std::vector<uint8_t>{0xC4, 0xC0, 0xDA}));
    const std::vector<uint8_t> bytes = sink.stored;
    EXPECT_EQ((std::vector<uint8_t>(bytes.end() - 2, bytes.end())), (std::vector<uint8_t>{0xFF, 0xD9}));
}

TEST_F(MarkerWriterTest, EmbeddedSegmentsRefuseLayoutsBeyondColour) {
    // A lossless layout in the proprietary container; the set-up goes through, and the refusal has
    // to come from the segment writer.
    Configure({9, 16, 8, 0, kContainerProprietary, 8, kFlagLossless});
    OpenOutput();
    EXPECT_EQ(WriteEmbeddedSegments(context), kResultBadLayout);
}

}  // namespace
}  // namespace vorn
