/*
 * Exercises the JPEG marker parser by building small streams in memory and comparing the result
 * code and the state left in the codec context with fixed expectations. Input reaches the parser
 * in two ways: written to a temporary file and attached as an ordinary input, or served from
 * memory by a fill callback that limits how much each refill delivers. The callback and the
 * recording hook get no pointer to the fixture, so they work on globals that must be set before a
 * pass begins. Each attach first tears down the context before it, so one test can parse many
 * streams in turn without state carrying over. Near the end, real corpus files are run whole and
 * cut in half, where the sign of the result matters rather than its exact value.
 */
#include "decoder/marker_parser.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "decoder/marker_builder.h"
#include "frame/context.h"
#include "streams/byte_reader.h"
#include "support/test_support.h"

namespace vorn {
namespace {

using test::AppendBe16;
using test::AppendBe32;
using test::AppendText;
using test::Avi1Payload;
using test::Bytes;
using test::KernelLeakCheck;
using test::PhotoshopPayload;
using test::ResolutionInfo;
using test::StreamBuilder;

// A memory source that hands out at most `chunk` bytes per fill, so that
// searches and scans meet window ends at chosen places.
struct ChunkedSource {
    // Not owned; the bytes must outlive every read made through the context.
    const Bytes* data = nullptr;
    // Upper limit for one fill. A value of 0 would look like the end of the input, because the
    // fill would report success with no bytes.
    uint32_t chunk = 0;
    // Offset of the next byte to hand out. A seek may put it past the end of the data; the fill
    // clamps it when it is used.
    uint32_t position = 0;
};
// Global because the fill callback receives nothing but the codec context. One source exists at a
// time, so two chunked contexts cannot be read side by side.
ChunkedSource gSource;

// A position other than kCurrentPosition is a seek, while kCurrentPosition carries on where the
// last fill stopped. The end of the data is reported as kResultOk with a count of 0, not as an
// error. With 10 bytes and a chunk of 4, successive fills deliver 4, 4, 2 and then 0 bytes.
int32_t ChunkedFill(CodecContext*, const uint8_t** window, uint32_t position, uint32_t* count, int32_t* errorFlag) {
    if (position != kCurrentPosition) {
        gSource.position = position;
    }
    const auto size = static_cast<uint32_t>(gSource.data->size());
    // Clamping first keeps size - at from wrapping around when a seek went past the end; the count
    // then becomes 0.
    const uint32_t at = std::min(gSource.position, size);
    const uint32_t n = std::min({*count, gSource.chunk, size - at});
    *window = gSource.data->data() + at;
    *count = n;
    *errorFlag = 0;
    gSource.position = at + n;
    return kResultOk;
}

// What the recording hook saw: marker and offered length of every segment.
std::vector<std::pair<int32_t, uint32_t>> gHookSeen;
// Marker code at which the hook ends the pass. Marker codes are not negative, so -1 lets the hook
// run through the whole stream.
int32_t gHookStopAt = -1;
// Positive, while the parser's own failures are expected to be negative, so a test can tell that a
// result came from the hook.
constexpr int32_t kHookVerdict = 77;

// Records first and decides afterwards, so the segment that stops the pass is also the last entry
// in gHookSeen.
int32_t RecordingHook(CodecContext*, int32_t marker, uint32_t length, uint8_t* buffer) {
    EXPECT_NE(buffer, nullptr);
    gHookSeen.emplace_back(marker, length);
    return marker == gHookStopAt ? kHookVerdict : kResultOk;
}

// Holds one codec context and, for file input, the open file behind it. Parse and Attach go
// through a real file, AttachChunked through ChunkedFill. After either one the context stays
// alive, so a test can inspect its state until the next attach or the teardown.
class MarkerParserTest : public KernelLeakCheck {
protected:
    // The hook's globals outlive a single test, so a stop marker or a record left by an earlier
    // test must be cleared here.
    void SetUp() override {
        KernelLeakCheck::SetUp();
        gHookSeen.clear();
        gHookStopAt = -1;
    }
    // Release has to come before the base class's teardown, so that the context, its buffers and
    // the file are already given back when that runs.
    void TearDown() override {
        Release();
        KernelLeakCheck::TearDown();
    }

    // Attaches the bytes as a file and runs one header pass over them.
    int32_t Parse(const Bytes& bytes, MarkerHookFn hook = nullptr) {
        // A failed attach is returned as it is, and the headers are not read.
        const int32_t result = Attach(bytes, hook);
        return result != kResultOk ? result : ReadHeaders(context_);
    }
    int32_t Parse(const StreamBuilder& stream, MarkerHookFn hook = nullptr) { return Parse(stream.bytes(), hook); }

    // The previous context and file are released before the temporary file is rewritten under the
    // same name. The context is left in place even when attaching fails, so the caller can look at
    // it and the next Release still cleans it up.
    int32_t Attach(const Bytes& bytes, MarkerHookFn hook = nullptr) {
        Release();
        const std::string path = test::TempPath("stream.jpg");
        test::WriteFileBytes(path, bytes);
        file_ = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
        EXPECT_NE(file_, kKernelBadHandle);
        context_ = CreateCodecContext();
        EXPECT_NE(context_, nullptr);
        const int32_t result = AttachInputFile(file_, context_, hook);
        // Both ways of attaching finish with these two calls, so a test that goes on to call a
        // parser function directly starts from the same window and table pointers whichever source
        // it uses.
        ResetInputWindow(context_);
        PointTablesAtAreas(context_);
        return result;
    }

    // A context over memory whose source delivers `chunk` bytes at a time.
    void AttachChunked(const Bytes& bytes, uint32_t chunk) {
        // Must come before memory_ is replaced, because the old context may still have a window
        // into those bytes.
        Release();
        // Callers often pass a temporary, and gSource keeps just a pointer, so the fixture has to
        // hold its own copy.
        memory_ = bytes;
        gSource = {&memory_, chunk, 0};
        context_ = CreateCodecContext();
        // A failed assertion returns from this helper but not from the test that called it.
        ASSERT_NE(context_, nullptr);
        // No AttachInputFile runs on this path, so the defaults, the segment buffer, the fill
        // function and the container kind are set by hand. The defaults come first, so that they
        // cannot overwrite the fields set after them.
        ResetCodecDefaults(context_, 0);
        // Handed over to the context: the fixture keeps no pointer of its own and does not free
        // the buffer directly.
        context_->segmentBuffer = static_cast<uint8_t*>(KernelAlloc(kSegmentBufferSize));
        Frame(context_).fillInput = ChunkedFill;
        Frame(context_).containerKind = kContainerJpeg;
        Frame(context_).xDensity = 0;
        Frame(context_).yDensity = 0;
        ResetInputWindow(context_);
        PointTablesAtAreas(context_);
    }

    // Can be called repeatedly, since both handles are reset once they are given back. The context
    // goes before the file, because it was attached to that file and its shutdown comes while the
    // handle is still open.
    void Release() {
        if (context_ != nullptr) {
            ShutdownCodec(context_);
            ReleaseInputBuffers(context_);
            DestroyCodecContext(context_);
            context_ = nullptr;
        }
        if (file_ != kKernelBadHandle) {
            KernelFileClose(file_);
            file_ = kKernelBadHandle;
        }
    }

    FrameFields& frame() { return Frame(context_); }
    MarkerState& markers() { return Markers(context_); }

    CodecContext* context_ = nullptr;
    // Stays at kKernelBadHandle for chunked input, which tells Release that there is no file to
    // close.
    KernelFile file_ = kKernelBadHandle;
    // Backing store for gSource; windows handed to the parser point into it.
    Bytes memory_;
};

// Yields the values 0x20 to 0x7A in rotation. 0xFF never occurs, so this filler can neither be
// taken for a marker nor complete one.
Bytes Garbage(size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(0x20 + i % 91);
    }
    return bytes;
}

TEST_F(MarkerParserTest, BaselineStreamFillsFrameScanAndTables) {
    // Minimal and Baseline take the height before the width, as a JPEG frame header does.
    ASSERT_EQ(Parse(StreamBuilder().Minimal(16, 32)), kResultOk);
    EXPECT_EQ(frame().imageWidth, 32);
    EXPECT_EQ(frame().imageHeight, 16);
    EXPECT_EQ(frame().fullHeight, 16);
    EXPECT_EQ(frame().componentCount, 3);
    EXPECT_EQ(frame().samplePrecision, 8u);
    EXPECT_EQ(frame().hSampling[0], 2u);
    EXPECT_EQ(frame().vSampling[0], 2u);
    // The fourth component is not in this frame, and its factor stays 0.
    EXPECT_EQ(frame().hSampling[3], 0u);
    EXPECT_EQ(frame().flags & (kFlagProgressive | kFlagLossless | kFlagNoColourTransform), 0u);
    EXPECT_EQ(markers().scanComponentCount, 3u);
    EXPECT_EQ(markers().spectralEnd, 63u);
    // Components 2 and 3 share quantisation table 1 and the second DC and AC tables.
    EXPECT_EQ(markers().quantTable[0], context_->quantArea[0]);
    EXPECT_EQ(markers().quantTable[1], context_->quantArea[1]);
    EXPECT_EQ(markers().quantTable[2], context_->quantArea[1]);
    EXPECT_EQ(markers().dcTable[2], context_->dcSpecArea[1]);
    EXPECT_EQ(markers().acTable[2], context_->acSpecArea[1]);
    // The builder's second quantisation table starts at 65 and ends at 128, so other tests use
    // those entries to see whether this table was really read.
    EXPECT_EQ(context_->quantArea[1][0], 65);
    // A table area holds 16 code counts at indices 0 to 15 and then the symbols, so index 16 is
    // the first symbol.
    EXPECT_EQ(context_->acSpecArea[1][16], 0x12);
    // The stream stands on the first entropy-coded byte.
    EXPECT_EQ(CurrentOffset(context_), StreamBuilder().Minimal(16, 32).size() - 7);
}

// The two garbage lengths lie on either side of the search limit: 200 bytes are stepped over,
// while 5000 bytes end in a bad stream although the same valid image follows.
TEST_F(MarkerParserTest, SearchFindsStartOfImageAfterGarbageWithinTheWindow) {
    Bytes near = Garbage(200);
    const Bytes stream = StreamBuilder().Minimal(8, 8).bytes();
    near.insert(near.end(), stream.begin(), stream.end());
    ASSERT_EQ(Parse(near), kResultOk);
    EXPECT_EQ(frame().imageWidth, 8);

    Bytes far = Garbage(5000);
    far.insert(far.end(), stream.begin(), stream.end());
    EXPECT_EQ(Parse(far), kResultBadStream);
}

TEST_F(MarkerParserTest, StartOfImageAfterAnOddByteOrFillByteIsFound) {
    // The prefixes put the start marker at odd and even offsets. The lone 0xFF is the awkward one:
    // it gives FF FF D8, where the search must not take the first pair for a failed match and then
    // step over the second.
    for (const Bytes& prefix : {Bytes{0x00}, Bytes{0xFF}, Bytes{0x00, 0xFF}, Bytes{0x41, 0x42, 0x43}}) {
        Bytes bytes = prefix;
        const Bytes stream = StreamBuilder().Minimal(8, 8).bytes();
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        EXPECT_EQ(Parse(bytes), kResultOk) << "prefix of " << prefix.size();
    }
}

// The leading signature takes precedence over the search. The image at offset 6 would be found
// otherwise, as the second half shows once one signature byte is changed.
TEST_F(MarkerParserTest, CompoundDocumentIsRefusedEvenWithAnImageInside) {
    Bytes bytes = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1};
    const Bytes stream = StreamBuilder().Minimal(8, 8).bytes();
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    EXPECT_EQ(Parse(bytes), kResultBadStream);
    bytes[2] = 0x12;
    EXPECT_EQ(Parse(bytes), kResultOk);
}

// Here the changed byte has the opposite effect to the compound document test: the prefix is
// accepted with 0x9C, while with 0x9D the stream is refused although a start of image follows at
// offset 4. A mismatch therefore does not fall back to the garbage search.
TEST_F(MarkerParserTest, WrappedStreamNeedsItsSignatureByte) {
    Bytes bytes = {0x18, 0x00, 0x9C, 0x00};
    const Bytes stream = StreamBuilder().Minimal(8, 8).bytes();
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    EXPECT_EQ(Parse(bytes), kResultOk);
    bytes[2] = 0x9D;
    EXPECT_EQ(Parse(bytes), kResultBadStream);
}

// The comparison offset 2 + 29 + 1 steps over the segment length, the whole first DC table (1 kind
// byte, 16 counts, 12 symbols) and the kind byte of the second. The 28 bytes compared are that
// table's counts and symbols, which is also how an area stores them.
TEST_F(MarkerParserTest, MotionFieldWithoutTablesGetsTheStandardHuffmanTables) {
    const StreamBuilder field =
        StreamBuilder().Soi().Segment(0xE0, Avi1Payload(0)).Quant().Baseline(8, 16).ScanAll().Data();
    ASSERT_EQ(Parse(field), kResultOk);
    EXPECT_NE(frame().flags & kFlagMotionField, 0u);
    // DC table 1 and AC table 0 as the standard defines them.
    EXPECT_EQ(0, std::memcmp(context_->dcSpecArea[1], kAnnexKHuffmanSegment + 2 + 29 + 1, 16 + 12));
    // Index 15 is the number of 16-bit codes, 125 here, and 16 + 161 is the last of the 162
    // symbols, so these two checks cover both ends of the AC table.
    EXPECT_EQ(context_->acSpecArea[0][15], 0x7D);
    EXPECT_EQ(context_->acSpecArea[0][16 + 161], 0xFA);
    EXPECT_EQ(context_->acSpecArea[1][15], 0x77);

    // The same stream without the AVI1 segment gets no substitute tables and fails for lack of a
    // DC table.
    const StreamBuilder plain = StreamBuilder().Soi().Quant().Baseline(8, 16).ScanAll().Data();
    EXPECT_EQ(Parse(plain), kResultNoDcTable);
}

TEST_F(MarkerParserTest, StandardHuffmanSegmentHoldsFourCompleteTables) {
    // The length counts itself: 2 + 2 * (1 + 16 + 12) + 2 * (1 + 16 + 162) = 418.
    EXPECT_EQ((kAnnexKHuffmanSegment[0] << 8) | kAnnexKHuffmanSegment[1], 418);
    // Walks the segment as a parser would, starting behind the length field. Each table's size
    // comes from its own counts, so a wrong count would throw off all the kinds and the end
    // position after it.
    uint32_t at = 2;
    std::vector<uint8_t> kinds;
    while (at < kAnnexKHuffmanSegmentSize) {
        kinds.push_back(kAnnexKHuffmanSegment[at]);
        uint32_t symbols = 0;
        for (int i = 1; i <= 16; ++i) {
            symbols += kAnnexKHuffmanSegment[at + i];
        }
        EXPECT_EQ(symbols, kAnnexKHuffmanSegment[at] < 0x10 ? 12u : 162u);
        at += 17 + symbols;
    }
    EXPECT_EQ(at, kAnnexKHuffmanSegmentSize);
    EXPECT_EQ(kinds, (std::vector<uint8_t>{0x00, 0x01, 0x10, 0x11}));
}

// One polarity byte of the AVI1 segment with the value expected under the three motion flags.
struct PolarityCase {
    uint8_t polarity;
    uint32_t flags;
};

class MotionPolarityTest : public MarkerParserTest, public ::testing::WithParamInterface<PolarityCase> {};

// The stream brings its own Huffman tables, because polarity 3 sets no motion flag and the
// standard tables then would not stand in for missing ones. The values 1 and 2 count the same
// whether written as numbers or as ASCII digits.
TEST_P(MotionPolarityTest, PolaritySetsTheFieldArrangement) {
    const StreamBuilder field = StreamBuilder()
                                    .Soi()
                                    .Segment(0xE0, Avi1Payload(GetParam().polarity))
                                    .Tables()
                                    .Baseline(8, 16)
                                    .ScanAll()
                                    .Data();
    ASSERT_EQ(Parse(field), kResultOk);
    EXPECT_EQ(frame().flags & (kFlagMotionField | kFlagFieldOdd | kFlagFieldEven), GetParam().flags);
}

INSTANTIATE_TEST_SUITE_P(Polarities, MotionPolarityTest,
                         ::testing::Values(PolarityCase{0, 0x00200000}, PolarityCase{1, 0x00280000},
                                           PolarityCase{'1', 0x00280000}, PolarityCase{2, 0x00300000},
                                           PolarityCase{'2', 0x00300000}, PolarityCase{3, 0}));

// Two layouts share the same eight bytes. Without the tag they are two big-endian numbers, length
// and then limit. With the tag in the second half, the first half is one little-endian number: 34
// 12 00 00 gives 0x1234 for both fields.
TEST_F(MarkerParserTest, MotionFieldSizesAreReadInEitherOrder) {
    Bytes sizes;
    AppendBe32(sizes, 0x1234);
    AppendBe32(sizes, 0x5678);
    ASSERT_EQ(Parse(StreamBuilder().Soi().Segment(0xE0, Avi1Payload(0, sizes)).Minimal()), kResultOk);
    EXPECT_EQ(markers().dataLength, 0x1234u);
    EXPECT_EQ(markers().dataLimit, 0x5678u);

    const Bytes tagged = {0x34, 0x12, 0x00, 0x00, '9', '6', ' ', 'A'};
    ASSERT_EQ(Parse(StreamBuilder().Soi().Segment(0xE0, Avi1Payload(1, tagged)).Minimal()), kResultOk);
    EXPECT_EQ(markers().dataLength, 0x1234u);
    EXPECT_EQ(markers().dataLimit, 0x1234u);
    // The same tagged bytes with polarity 2 leave both fields at 0, so the tagged size is taken
    // for polarity 1 but not for polarity 2.
    ASSERT_EQ(Parse(StreamBuilder().Soi().Segment(0xE0, Avi1Payload(2, tagged)).Minimal()), kResultOk);
    EXPECT_EQ(markers().dataLength, 0u);
    EXPECT_EQ(markers().dataLimit, 0u);
}

TEST_F(MarkerParserTest, MotionFieldHalvesAKnownFullHeight) {
    const StreamBuilder field =
        StreamBuilder().Soi().Segment(0xE0, Avi1Payload(1)).Tables().Baseline(240, 16).ScanAll().Data();
    ASSERT_EQ(Attach(field.bytes()), kResultOk);
    // Has to be set between attaching and parsing, which is why this test does not use Parse. The
    // field's height is derived from it and rounded up, 301 giving 151, and the 240 in the frame
    // header is overridden.
    frame().fullHeight = 301;
    ASSERT_EQ(ReadJpegHeaders(context_), kResultOk);
    EXPECT_EQ(frame().imageHeight, 151);
    EXPECT_EQ(frame().fullHeight, 301);
}

// A frame height of 0 with the line count in a DNL segment after the first
// scan's data, which holds stuffed bytes, restart markers and another segment.
Bytes StreamWithLineCount(uint16_t lines) {
    StreamBuilder stream;
    stream.Soi().Tables().Baseline(0, 16).ScanAll();
    Bytes data;
    // Produces 1212 bytes of scan data: 300 groups of four with a stuffed FF 00 in each, and the
    // six restart markers D0 to D5 in order. None of these may end the search for the line count.
    for (int i = 0; i < 300; ++i) {
        data.insert(data.end(), {0x11, 0xFF, 0x00, 0x22});
        if (i % 50 == 0) {
            data.insert(data.end(), {0xFF, static_cast<uint8_t>(0xD0 + i / 50 % 8)});
        }
    }
    // The comment has to be skipped by its length. The extra FF ahead of FF DC is a fill byte, and
    // the length 4 covers itself and the two bytes of the count.
    stream.Raw(data).Comment("between").Raw({0x33, 0xFF, 0xFF, 0xDC, 0x00, 0x04});
    Bytes count;
    AppendBe16(count, lines);
    return stream.Raw(count).Raw({0x44, 0xFF, 0xD9}).bytes();
}

TEST_F(MarkerParserTest, HeightOfZeroIsTakenFromTheLineCountSegment) {
    const Bytes bytes = StreamWithLineCount(123);
    ASSERT_EQ(Parse(bytes), kResultOk);
    EXPECT_EQ(frame().imageHeight, 123);
    EXPECT_EQ(frame().fullHeight, 123);
    // The look-ahead leaves no trace in the input state: the segment limit is lifted again and the
    // position is back on the first byte of scan data, where decoding has to start.
    EXPECT_EQ(Window(context_).segmentRemaining, kUnboundedSegment);
    const uint32_t scanStart = static_cast<uint32_t>(StreamBuilder().Soi().Tables().Baseline(0, 16).ScanAll().size());
    EXPECT_EQ(CurrentOffset(context_), scanStart);
}

TEST_F(MarkerParserTest, LineCountSearchCrossesEverySourceChunkBoundary) {
    const Bytes bytes = StreamWithLineCount(77);
    // With chunks of one byte each marker pair, length and line count is split between refills;
    // the larger chunks move the split to other places.
    for (uint32_t chunk : {1u, 2u, 3u, 7u, 64u}) {
        AttachChunked(bytes, chunk);
        ASSERT_EQ(ReadHeaders(context_), kResultOk) << "chunk " << chunk;
        EXPECT_EQ(frame().imageHeight, 77) << "chunk " << chunk;
    }
}

// A segment length includes its own two bytes, so 1 is impossible. The line count segment that
// follows at once must not rescue the stream, and the code differs from the general bad stream
// result.
TEST_F(MarkerParserTest, LineCountSearchRefusesASegmentShorterThanItsLengthField) {
    StreamBuilder stream;
    stream.Soi().Tables().Baseline(0, 16).ScanAll().Raw({0x12, 0xFF, 0xE3, 0x00, 0x01, 0xFF, 0xDC, 0, 4, 0, 9});
    EXPECT_EQ(Parse(stream), kResultDamagedSegment);
}

// Without the line count the frame has no height to report: the header pass
// fails with the reader's code instead of passing for an empty image.
TEST_F(MarkerParserTest, DataEndingWithoutTheLineCountFails) {
    EXPECT_EQ(Parse(StreamBuilder().Soi().Tables().Baseline(0, 16).ScanAll().Data()), kResultNoMoreInput);
}

// One stream to build with the outcome expected of it.
struct FrameCase {
    // Also becomes the test's name, so it must be unique and consist of letters and digits.
    const char* name;
    // Receives an empty builder, so each case writes its own start of image.
    std::function<void(StreamBuilder&)> build;
    int32_t result;
    // May be null when the result code says enough. Takes the context because the case table lives
    // outside the fixture.
    std::function<void(const CodecContext*)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// FrameCase. It prints the name in place of the object's raw bytes.
void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class StreamCaseTest : public MarkerParserTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(StreamCaseTest, ParsesAsExpected) {
    StreamBuilder stream;
    GetParam().build(stream);
    // Fatal on purpose: the check that follows may rely on a state that exists just for the
    // expected result.
    ASSERT_EQ(Parse(stream), GetParam().result);
    if (GetParam().check) {
        GetParam().check(context_);
    }
}

uint32_t FlagsOf(const CodecContext* context) { return context->state.frame.flags; }

// Component identifiers are letters here instead of 1, 2 and 3. The scan has to name the same
// letters, so this goes together with RgbScan.
StreamBuilder& RgbFrame(StreamBuilder& s) {
    return s.Frame(0xC0, 8, 8, 8, {{'R', 0x11, 0}, {'G', 0x11, 0}, {'B', 0x11, 0}});
}

void RgbScan(StreamBuilder& s) { s.Scan({{'R', 0x00}, {'G', 0x00}, {'B', 0x00}}).Data(); }

// A frame component is identifier, sampling factors (horizontal in the high nibble) and
// quantisation table. A scan component is identifier and Huffman tables (DC in the high nibble),
// followed for the whole scan by spectral start, spectral end and the two approximation nibbles.
// Left out, these take the builder's defaults.
const FrameCase kFrameCases[] = {
    // Only the height may wait for a line count; a frame has columns.
    {"ZeroWidthIsRefused", [](StreamBuilder& s) { s.Soi().Tables().Baseline(8, 0).ScanAll().Data(); },
     kResultBadStream, nullptr},
    {"RgbIdentifiersMeanNoColourTransform",
     [](StreamBuilder& s) {
         RgbFrame(s.Soi().Tables());
         RgbScan(s);
     },
     kResultOk, [](const CodecContext* c) { EXPECT_NE(FlagsOf(c) & kFlagNoColourTransform, 0u); }},
    {"AdobeTransformZeroKeepsAdobeAndStoresRgb",
     [](StreamBuilder& s) { s.Soi().Adobe(0).Tables().Baseline(8, 8).ScanAll().Data(); }, kResultOk,
     [](const CodecContext* c) {
         EXPECT_NE(FlagsOf(c) & kFlagAdobe, 0u);
         EXPECT_NE(FlagsOf(c) & kFlagNoColourTransform, 0u);
     }},
    {"AdobeTransformOneWithThreeComponentsClearsAdobe",
     [](StreamBuilder& s) { s.Soi().Adobe(1, "ADOBE").Tables().Baseline(8, 8).ScanAll().Data(); }, kResultOk,
     [](const CodecContext* c) {
         // The flag is dropped because this transform is the usual one for three components, yet
         // the transform value itself stays readable.
         EXPECT_EQ(FlagsOf(c) & (kFlagAdobe | kFlagNoColourTransform), 0u);
         EXPECT_EQ(c->state.marker.adobeTransform, 1u);
     }},
    {"AdobeWithOneComponentIsCleared",
     [](StreamBuilder& s) { s.Soi().Adobe(0, "adobe").Tables().Baseline(8, 8, 1).ScanAll(1).Data(); }, kResultOk,
     [](const CodecContext* c) { EXPECT_EQ(FlagsOf(c) & (kFlagAdobe | kFlagNoColourTransform), 0u); }},
    {"AdobeWithFourComponentsIsKept",
     [](StreamBuilder& s) {
         s.Soi().Adobe(2).Tables().Frame(0xC0, 8, 8, 8, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}, {4, 0x11, 0}});
         s.Scan({{1, 0}, {2, 0}, {3, 0}, {4, 0}}).Data();
     },
     kResultOk,
     [](const CodecContext* c) {
         EXPECT_NE(FlagsOf(c) & kFlagAdobe, 0u);
         EXPECT_EQ(c->state.frame.componentCount, 4);
         EXPECT_EQ(c->state.frame.hSampling[3], 1u);
     }},
    {"ShortAdobeSegmentIsIgnored",
     [](StreamBuilder& s) { s.Soi().Segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0}).Minimal(); }, kResultOk,
     [](const CodecContext* c) { EXPECT_EQ(FlagsOf(c) & kFlagAdobe, 0u); }},
    {"OneComponentFrameUsesOneByOneFactors",
     [](StreamBuilder& s) { s.Soi().Tables().Frame(0xC0, 8, 8, 8, {{7, 0x32, 1}}).Scan({{7, 0x11}}).Data(); },
     kResultOk,
     [](const CodecContext* c) {
         // The frame declares 0x32, factors 3 by 2. With a single component these have no other
         // component to relate to, and 1 by 1 is stored instead.
         EXPECT_EQ(c->state.frame.hSampling[0], 1u);
         EXPECT_EQ(c->state.frame.vSampling[0], 1u);
         EXPECT_EQ(c->state.marker.quantTable[0], c->quantArea[1]);
         EXPECT_EQ(c->state.marker.dcTable[0], c->dcSpecArea[1]);
     }},
    {"ProgressiveFrameReadsSpectralSelection",
     [](StreamBuilder& s) {
         // Covers several rules at once: identifier 2 is stored as index 1, the spectral end 70 is
         // clamped to 63, 0x21 splits into 2 and 1, and a partial scan does not mark a progressive
         // frame as multi-scan.
         s.Soi().Tables().Frame(0xC2, 8, 8, 8, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}});
         s.Scan({{2, 0x01}}, 1, 70, 0x21).Data();
     },
     kResultOk,
     [](const CodecContext* c) {
         EXPECT_NE(FlagsOf(c) & kFlagProgressive, 0u);
         EXPECT_EQ(FlagsOf(c) & kFlagMultiScan, 0u);
         EXPECT_EQ(c->state.marker.scanComponents[0], 1u);
         EXPECT_EQ(c->state.marker.spectralStart, 1u);
         EXPECT_EQ(c->state.marker.spectralEnd, 63u);
         EXPECT_EQ(c->state.marker.approxHigh, 2u);
         EXPECT_EQ(c->state.marker.approxLow, 1u);
     }},
    {"SequentialScanOfFewerComponentsIsMultiScan",
     [](StreamBuilder& s) { s.Soi().Tables().Baseline(8, 8).Scan({{1, 0x00}}).Data(); }, kResultOk,
     [](const CodecContext* c) { EXPECT_EQ(FlagsOf(c) & 0x10000004u, 0x10000004u); }},
    {"SequentialScanOfMoreComponentsIsRefused",
     [](StreamBuilder& s) { s.Soi().Tables().Baseline(8, 8, 1).Scan({{1, 0}, {2, 0}}).Data(); }, kResultBadStream,
     nullptr},
    {"ScanOfAnUnknownComponentIsRefused",
     [](StreamBuilder& s) { s.Soi().Tables().Baseline(8, 8, 1).Scan({{9, 0}}).Data(); }, kResultBadStream, nullptr},
    {"ScanNamingAFifthHuffmanTableIsRefused",
     [](StreamBuilder& s) { s.Soi().Tables().Baseline(8, 8, 1).Scan({{1, 0x40}}).Data(); }, kResultBadStream,
     nullptr},
    {"FrameNamingAFifthQuantTableIsRefused",
     [](StreamBuilder& s) { s.Soi().Tables().Frame(0xC0, 8, 8, 8, {{1, 0x11, 4}}).ScanAll(1).Data(); },
     kResultBadStream, nullptr},
    {"FrameOfTwoComponentsIsRefused",
     [](StreamBuilder& s) { s.Soi().Tables().Frame(0xC0, 8, 8, 8, {{1, 0x11, 0}, {2, 0x11, 0}}).ScanAll(1); },
     kResultBadStream, nullptr},
    {"FrameShorterThanItsComponentsIsRefused",
     [](StreamBuilder& s) { s.Soi().Tables().Segment(0xC0, {8, 0, 8, 0, 8, 3, 1, 0x11, 0}).ScanAll().Data(); },
     kResultBadStream, nullptr},
    {"LosslessFrameNeedsNoQuantTable",
     [](StreamBuilder& s) { s.Soi().Huffman().Frame(0xC3, 16, 8, 8, {{1, 0x11, 0}}).Scan({{1, 0}}, 6, 0, 2).Data(); },
     kResultOk,
     [](const CodecContext* c) {
         // In a lossless scan the spectral start field carries the predictor, 6 here, and the low
         // approximation nibble carries the point transform, 2 here.
         EXPECT_NE(FlagsOf(c) & kFlagLossless, 0u);
         EXPECT_EQ(c->state.frame.samplePrecision, 16u);
         EXPECT_EQ(c->state.marker.spectralStart, 6u);
         EXPECT_EQ(c->state.marker.approxLow, 2u);
     }},
    {"LosslessMotionFieldStillNeedsHuffmanTables",
     [](StreamBuilder& s) {
         // Ends at the scan header, since the missing table is already noticed there. The standard
         // tables that a motion field gets in place of its missing ones do not extend to a
         // lossless frame.
         s.Soi().Segment(0xE0, Avi1Payload(0)).Frame(0xC3, 8, 8, 8, {{1, 0x11, 0}}).Scan({{1, 0}}, 1, 0, 0);
     },
     kResultNoDcTable, nullptr},
    {"DctStreamWithoutQuantTableIsRefused",
     [](StreamBuilder& s) { s.Soi().Huffman().Baseline(8, 8).ScanAll().Data(); }, kResultBadStream, nullptr},
    {"RestartIntervalIsRead",
     [](StreamBuilder& s) { s.Soi().Tables().Segment(0xDD, {0x01, 0x02}).Baseline(8, 8).ScanAll().Data(); },
     kResultOk, [](const CodecContext* c) { EXPECT_EQ(c->state.marker.restartInterval, 0x102u); }},
    {"LineCountBeforeTheScanSetsTheHeight",
     [](StreamBuilder& s) { s.Soi().Tables().Baseline(0, 8).Segment(0xDC, {0x00, 0x30}).ScanAll().Data(); },
     kResultOk, [](const CodecContext* c) { EXPECT_EQ(c->state.frame.imageHeight, 0x30); }},
    {"EndOfImageBeforeAnyScanEndsThePass", [](StreamBuilder& s) { s.Soi().Tables().Eoi(); }, kResultOk,
     [](const CodecContext* c) { EXPECT_EQ(c->state.frame.imageWidth, 0); }},
    {"CommentBeforeTheStartOfImageIsRead",
     [](StreamBuilder& s) { s.Comment("first").Soi().Tables().Baseline(8, 8).ScanAll().Data(); }, kResultOk,
     nullptr},
    {"FillBytesAndAZeroBeforeAMarkerAreSkipped",
     [](StreamBuilder& s) {
         // The stray zero follows a segment and the FF bytes precede a marker; both kinds of
         // padding must be passed without taking them for a segment.
         s.Soi().Raw({0xFF, 0xFF, 0xFF}).Quant().Raw({0x00}).Huffman().Baseline(8, 8).ScanAll().Data();
     },
     kResultOk, nullptr},
    {"RestartMarkerInTheHeadersIsSkipped",
     [](StreamBuilder& s) { s.Soi().Tables().Marker(0xD3).Raw({1, 2, 3}).Baseline(8, 8).ScanAll().Data(); },
     kResultOk, nullptr},
    {"JunkAfterAnUnknownApplicationSegmentIsSkipped",
     [](StreamBuilder& s) { s.Soi().Segment(0xE2, {1, 2, 3}).Raw({9, 9, 9}).Minimal(); }, kResultOk, nullptr},
    {"JunkAfterJfifIsNotSkipped",
     [](StreamBuilder& s) { s.Soi().Jfif(1, 72, 72).Raw({9, 9, 9}).Tables().Baseline(8, 8).ScanAll().Data(); },
     kResultBadStream, nullptr},
    {"MarkerCodeBelowFramesIsRefused",
     [](StreamBuilder& s) { s.Soi().Tables().Marker(0x01).Baseline(8, 8).ScanAll().Data(); }, kResultBadStream,
     nullptr},
    {"ArithmeticFrameIsRefused",
     [](StreamBuilder& s) { s.Soi().Tables().Frame(0xC9, 8, 8, 8, {{1, 0x11, 0}}).ScanAll(1).Data(); },
     kResultBadStream, nullptr},
    {"QuantTableNumberFourIsRefused",
     [](StreamBuilder& s) {
         // High nibble 0 means 8-bit entries and low nibble 4 the table number, one past the last
         // valid table. The 64 entries are complete, so the number is the sole reason to refuse
         // it.
         Bytes p = {0x04};
         p.resize(65, 1);
         s.Soi().Segment(0xDB, p).Huffman().Baseline(8, 8).ScanAll().Data();
     },
     kResultNoQuantTable, nullptr},
    {"QuantLengthBelowTwoIsRefused", [](StreamBuilder& s) { s.Soi().Raw({0xFF, 0xDB, 0x00, 0x01}); },
     kResultNoQuantTable, nullptr},
    {"SixteenBitQuantEntriesAreRead",
     [](StreamBuilder& s) {
         // High nibble 1 means 16-bit entries, low nibble 2 selects the third table. The values
         // run from 300 to 363 and do not fit a byte, so reading them at the wrong width would
         // show.
         Bytes p = {0x12};
         for (int i = 0; i < 64; ++i) {
             AppendBe16(p, static_cast<uint32_t>(300 + i));
         }
         s.Soi().Segment(0xDB, p).Quant(1).Huffman().Baseline(8, 8).ScanAll().Data();
     },
     kResultOk,
     [](const CodecContext* c) {
         // The first and the last entry keep their places in zigzag order and in natural order
         // alike.
         EXPECT_EQ(c->quantArea[2][0], 300);
         EXPECT_EQ(c->quantArea[2][63], 363);
     }},
};

INSTANTIATE_TEST_SUITE_P(Streams, StreamCaseTest, ::testing::ValuesIn(kFrameCases),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// A frame marker with the precision it declares, and the sample precision the parser should derive
// from the two.
struct PrecisionCase {
    uint8_t marker;
    uint8_t precision;
    int32_t result;
    uint32_t samplePrecision;
};

class PrecisionTest : public MarkerParserTest, public ::testing::WithParamInterface<PrecisionCase> {};

TEST_P(PrecisionTest, FramePrecisionMapsToASamplePrecision) {
    const PrecisionCase& c = GetParam();
    StreamBuilder stream;
    stream.Soi().Tables().Frame(c.marker, c.precision, 8, 8, {{1, 0x11, 0}}).ScanAll(1).Data();
    ASSERT_EQ(Parse(stream), c.result);
    // The declared precision is stored as it stands, and before it is judged: it is checked for
    // refused frames too.
    EXPECT_EQ(frame().bitsPerPixel, c.precision);
    if (c.result == kResultOk) {
        EXPECT_EQ(frame().samplePrecision, c.samplePrecision);
    }
}

// For the DCT frames 10 and 12 give 12, while 8, 14 and 16 give 8, and 17 is refused. For the
// lossless frames 2 gives 12, 14 and 16 give 16, and the refused values 1 and 17 lie just outside
// the range.
INSTANTIATE_TEST_SUITE_P(
    Precisions, PrecisionTest,
    ::testing::Values(PrecisionCase{0xC0, 8, kResultOk, 8}, PrecisionCase{0xC1, 12, kResultOk, 12},
                      PrecisionCase{0xC1, 10, kResultOk, 12}, PrecisionCase{0xC1, 16, kResultOk, 8},
                      PrecisionCase{0xC1, 14, kResultOk, 8}, PrecisionCase{0xC1, 17, kResultBadStream, 0},
                      PrecisionCase{0xC3, 2, kResultOk, 12}, PrecisionCase{0xC3, 14, kResultOk, 16},
                      PrecisionCase{0xC3, 16, kResultOk, 16}, PrecisionCase{0xC3, 1, kResultBadStream, 0},
                      PrecisionCase{0xC3, 17, kResultBadStream, 0}));

TEST_F(MarkerParserTest, JfifAspectRatioAfterPhotoshopResolutionKeepsTheResolution) {
    const Bytes photoshop = PhotoshopPayload({{1005, "", ResolutionInfo(300, 1, 200)}});
    // Density unit 0 in a JFIF segment states an aspect ratio, not a resolution, so it must not
    // replace the 300 by 200 already read. The segment still counts as seen.
    ASSERT_EQ(Parse(StreamBuilder().Soi().Segment(0xED, photoshop).Jfif(0, 1, 1).Minimal()), kResultOk);
    EXPECT_EQ(frame().densityUnit, 1u);
    EXPECT_EQ(frame().xDensity, 300u);
    EXPECT_EQ(frame().yDensity, 200u);
    EXPECT_EQ(markers().jfifSeen, 1u);

    // With a real unit the later JFIF segment wins over the Photoshop values.
    ASSERT_EQ(Parse(StreamBuilder().Soi().Segment(0xED, photoshop).Jfif(2, 28, 29).Minimal()), kResultOk);
    EXPECT_EQ(frame().densityUnit, 2u);
    EXPECT_EQ(frame().xDensity, 28u);
    EXPECT_EQ(frame().yDensity, 29u);

    // With no resolution known beforehand the aspect ratio is stored, together with unit 0.
    ASSERT_EQ(Parse(StreamBuilder().Soi().Jfif(0, 4, 3).Minimal()), kResultOk);
    EXPECT_EQ(frame().densityUnit, 0u);
    EXPECT_EQ(frame().xDensity, 4u);
}

TEST_F(MarkerParserTest, PhotoshopResolutionIsFoundBehindOtherResources) {
    // The resource in front has a name and a body of five bytes. The format pads resources to even
    // sizes, so a walk that ignored the padding would miss the start of the next one.
    const Bytes photoshop = PhotoshopPayload({{1028, "abc", Bytes(5, 0x1C)},
                                              {1005, "res", ResolutionInfo(72, 2, 96)}});
    ASSERT_EQ(Parse(StreamBuilder().Soi().Segment(0xED, photoshop).Minimal()), kResultOk);
    EXPECT_EQ(frame().densityUnit, 2u);
    EXPECT_EQ(frame().xDensity, 72u);
    EXPECT_EQ(frame().yDensity, 96u);
}

TEST_F(MarkerParserTest, DamagedPhotoshopResourcesLeaveTheResolutionAlone) {
    Bytes truncated = PhotoshopPayload({{1005, "", ResolutionInfo(72, 1, 72)}});
    // Cuts off the end of the resource data while the size in its header stays as it was.
    truncated.resize(truncated.size() - 4);
    // The size is honest this time, but 12 bytes are too few for a resolution record.
    Bytes shortData = PhotoshopPayload({{1005, "", Bytes(12, 1)}});
    Bytes badSignature = PhotoshopPayload({{1005, "", ResolutionInfo(72, 1, 72)}});
    // The segment identifier with its closing zero takes 14 bytes, so index 14 is the first letter
    // of the first resource's signature.
    badSignature[14] = 'X';
    for (const Bytes& payload : {truncated, shortData, badSignature}) {
        // Damage inside the resources does not fail the pass; the segment's own length is still
        // enough to reach the next marker.
        ASSERT_EQ(Parse(StreamBuilder().Soi().Segment(0xED, payload).Minimal()), kResultOk);
        EXPECT_EQ(frame().densityUnit, kDensityNone);
        EXPECT_EQ(frame().xDensity, 0u);
    }
}

// The two streams differ in nothing but the second argument of Comment, so the text by itself does
// not turn the image.
TEST_F(MarkerParserTest, SignatureCommentTurnsTheImageBottomUp) {
    ASSERT_EQ(Parse(StreamBuilder().Soi().Comment("VORN Imagesoft Limited V1.00", true).Minimal()), kResultOk);
    EXPECT_EQ(frame().orientation, 4);
    ASSERT_EQ(Parse(StreamBuilder().Soi().Comment("VORN Imagesoft Limited V1.00", false).Minimal()), kResultOk);
    EXPECT_EQ(frame().orientation, 1);
}

TEST_F(MarkerParserTest, CommentWithAnOverlongLengthIsRecoveredFromItsStart) {
    StreamBuilder stream;
    // The stated length reaches 6 bytes too far, into the tables behind the comment. Stepping over
    // it by that length would land inside a segment, and the last entry of quantisation table 1
    // shows that the tables were read after all.
    stream.Soi().Comment("short", false, 6).Tables().Baseline(8, 8).ScanAll().Data();
    ASSERT_EQ(Parse(stream), kResultOk);
    EXPECT_EQ(context_->quantArea[1][63], 128);
}

TEST_F(MarkerParserTest, HuffmanTableCutShortResumesAtTheNextMarker) {
    // The table announces 12 symbols but only 4 follow before the next segment.
    Bytes dht = {0x00, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    StreamBuilder stream;
    // The third argument overstates the length by the 8 missing symbols, so length and counts
    // agree with each other and the shortage does not show until the symbols are read. The
    // quantisation segment right behind must survive.
    stream.Soi().Segment(0xC4, dht, 8).Quant().Huffman().Baseline(8, 8).ScanAll().Data();
    ASSERT_EQ(Parse(stream), kResultOk);
    EXPECT_EQ(context_->quantArea[1][0], 65);
}

// A table kind (class in the high nibble, number in the low one) and a symbol total that is too
// large for its area.
struct OverflowCase {
    uint8_t kind;
    uint32_t symbols;
};

class HuffmanOverflowTest : public MarkerParserTest, public ::testing::WithParamInterface<OverflowCase> {};

// A table with more symbols than its area holds would spill into the next
// area (or past the last one): it is refused, and nothing beyond is touched.
TEST_P(HuffmanOverflowTest, TableLargerThanItsAreaIsRefused) {
    const OverflowCase& c = GetParam();
    Bytes dht = {c.kind};
    for (int length = 1; length <= 16; ++length) {
        // Spreads the total over the 16 code lengths and puts the remainder in the last: 257 gives
        // fifteen counts of 16 and one of 17, and 18 gives fifteen of 1 and one of 3. The counts
        // stay far below 255 and add up to the total.
        dht.push_back(length == 16 ? static_cast<uint8_t>(c.symbols - 15 * (c.symbols / 16)) : c.symbols / 16);
    }
    // 0x5A marks the symbols. No count in these cases has that value, so finding it in an area
    // means that a symbol was copied.
    dht.resize(17 + c.symbols, 0x5A);
    StreamBuilder stream;
    stream.Soi().Quant().Segment(0xC4, dht).Baseline(8, 8).ScanAll().Data();
    ASSERT_EQ(Parse(stream), kResultBadStream);
    const bool dc = c.kind < 0x10;
    const uint8_t* area = dc ? context_->dcSpecArea[c.kind] : context_->acSpecArea[c.kind - 0x10];
    // 16 counts plus room for 17 DC symbols or 256 AC symbols.
    const uint32_t size = dc ? 33 : 272;
    // Not a single symbol may be copied, so the total has to be checked before the copy and not
    // during it.
    EXPECT_EQ(std::count(area, area + size, 0x5A), 0);
    const uint8_t* after = area + size;
    EXPECT_NE(after[0], 0x5A);
}

// 18 and 257 are the smallest totals that no longer fit. Kind 0x03 is the last DC table, where a
// spill would leave the DC areas altogether.
INSTANTIATE_TEST_SUITE_P(Overflows, HuffmanOverflowTest,
                         ::testing::Values(OverflowCase{0x00, 18}, OverflowCase{0x03, 40}, OverflowCase{0x10, 257},
                                           OverflowCase{0x12, 300}));

TEST_F(MarkerParserTest, TablesThatFillTheirAreasExactlyAreKept) {
    Bytes dc = {0x01};
    for (int length = 1; length <= 16; ++length) {
        // Fifteen counts of 1 and one of 2 make 17 symbols, the most a DC area holds.
        dc.push_back(length == 16 ? 2 : 1);
    }
    dc.resize(17 + 17, 0x07);
    Bytes ac = {0x13};
    // Sets the sixteen counts to 16 each, for 256 symbols; the next line appends them.
    ac.resize(17, 16);
    ac.resize(17 + 256, 0x09);
    StreamBuilder stream;
    stream.Soi().Quant().Huffman().Segment(0xC4, dc).Segment(0xC4, ac).Baseline(8, 8).ScanAll().Data();
    ASSERT_EQ(Parse(stream), kResultOk);
    // Index 32 is 16 + 17 - 1 and index 271 is 16 + 256 - 1, the last byte of each area. The DC
    // area behind the full one must still be empty.
    EXPECT_EQ(context_->dcSpecArea[1][32], 0x07);
    EXPECT_EQ(context_->acSpecArea[3][271], 0x09);
    EXPECT_EQ(context_->dcSpecArea[2][0], 0);
}

TEST_F(MarkerParserTest, HuffmanClassOutsideDcAndAcIsRefused) {
    // Class 2 with sixteen counts of zero: the table would fit anywhere, so it can be refused for
    // its class alone.
    Bytes dht = {0x20};
    dht.resize(17, 0);
    EXPECT_EQ(Parse(StreamBuilder().Soi().Quant().Segment(0xC4, dht).Minimal()), kResultBadStream);
}

TEST_F(MarkerParserTest, WangCommentSkipsJunkAfterItsFourthTable) {
    // Both streams are the same apart from the comment, so the differing results show that the
    // comment permits the skipping. Three stray bytes after a Huffman segment normally end the
    // pass.
    const auto build = [](bool wang) {
        StreamBuilder stream;
        stream.Soi();
        if (wang) {
            stream.Comment("WANG01");
        }
        stream.Quant().Huffman().Huffman().Huffman().Huffman().Raw({0x01, 0x02, 0x03});
        return stream.Baseline(8, 8).ScanAll().Data();
    };
    EXPECT_EQ(Parse(build(true)), kResultOk);
    EXPECT_EQ(Parse(build(false)), kResultBadStream);
}

TEST_F(MarkerParserTest, HookSeesEverySegmentInOrder) {
    StreamBuilder stream;
    stream.Soi().Jfif(1, 72, 72).Quant(1).Baseline(8, 8).Huffman().ScanAll().Data();
    ASSERT_EQ(Parse(stream, RecordingHook), kResultOk);
    // Lengths are without the two length bytes: 65 is one kind byte and 64 entries, 15 is 6 + 3 *
    // 3 for the frame, 4 * 19 is four tables of 17 + 2 bytes, and 10 is 1 + 3 * 2 + 3 for the
    // scan. The start of image has no payload and is offered with 0.
    const std::vector<std::pair<int32_t, uint32_t>> expected = {
        {0xD8, 0}, {0xE0, 14}, {0xDB, 65}, {0xC0, 15}, {0xC4, 4 * 19}, {0xDA, 10}};
    EXPECT_EQ(gHookSeen, expected);
}

TEST_F(MarkerParserTest, HookEndsThePassWithItsResult) {
    gHookStopAt = 0xDB;
    ASSERT_EQ(Parse(StreamBuilder().Minimal(), RecordingHook), kHookVerdict);
    EXPECT_EQ(gHookSeen.back().first, 0xDB);
    // The quantisation tables come ahead of the frame header, so stopping there leaves the frame
    // unread.
    EXPECT_EQ(frame().imageWidth, 0);
}

TEST_F(MarkerParserTest, HookIsOfferedAFailingSegmentBeforeItsError) {
    StreamBuilder stream;
    // Quantisation table 9 does not exist. The hook must have been called before the frame's
    // contents are judged, or 0xC0 would be missing from its record.
    stream.Soi().Tables().Frame(0xC0, 8, 8, 8, {{1, 0x11, 9}});
    ASSERT_EQ(Parse(stream, RecordingHook), kResultBadStream);
    EXPECT_EQ(gHookSeen.back().first, 0xC0);
}

TEST_F(MarkerParserTest, VjifSegmentIsOfferedWithoutItsHeader) {
    Bytes vjif;
    AppendText(vjif, "VJIF", false);
    vjif.resize(16, 0);
    vjif[12] = 2;
    ASSERT_EQ(Parse(StreamBuilder().Soi().Segment(0xE0, vjif).Minimal(), RecordingHook), kResultOk);
    // Entry 0 is the start of image. The payload has 16 bytes, and the hook is offered the 8 that
    // remain behind the header.
    EXPECT_EQ(gHookSeen[1], (std::pair<int32_t, uint32_t>{0xE0, 8}));
    EXPECT_NE(frame().flags & kFlagVjif, 0u);
}

TEST_F(MarkerParserTest, ThumbnailFlagFollowsJfifAndItsExtension) {
    // The last two arguments are the thumbnail's width and height. Both must be above zero: 4 by 3
    // sets the flag, 4 by 0 does not.
    ASSERT_EQ(Parse(StreamBuilder().Soi().Jfif(1, 1, 1, 4, 3).Minimal()), kResultOk);
    EXPECT_NE(frame().flags & kFlagThumbnail, 0u);
    ASSERT_EQ(Parse(StreamBuilder().Soi().Jfif(1, 1, 1, 4, 0).Minimal()), kResultOk);
    EXPECT_EQ(frame().flags & kFlagThumbnail, 0u);

    Bytes jpegThumb;
    AppendText(jpegThumb, "JFXX", true);
    // Extension code 0x10 announces a thumbnail stored as JPEG, and 0x13 one stored as RGB with
    // its width and height next. Here that is 0 by 5, which holds no pixels.
    jpegThumb.insert(jpegThumb.end(), {0x10, 0xFF, 0xD8});
    Bytes emptyRgb;
    AppendText(emptyRgb, "JFXX", true);
    emptyRgb.insert(emptyRgb.end(), {0x13, 0, 5});
    ASSERT_EQ(Parse(StreamBuilder().Soi().Jfif(1, 1, 1).Segment(0xE0, jpegThumb).Minimal()), kResultOk);
    EXPECT_NE(frame().flags & kFlagThumbnail, 0u);
    // The extension counts for nothing unless a JFIF segment came before it.
    ASSERT_EQ(Parse(StreamBuilder().Soi().Segment(0xE0, jpegThumb).Minimal()), kResultOk);
    EXPECT_EQ(frame().flags & kFlagThumbnail, 0u);
    ASSERT_EQ(Parse(StreamBuilder().Soi().Jfif(1, 1, 1).Segment(0xE0, emptyRgb).Minimal()), kResultOk);
    EXPECT_EQ(frame().flags & kFlagThumbnail, 0u);
}

TEST_F(MarkerParserTest, ExifSegmentIsFlagged) {
    Bytes exif;
    AppendText(exif, "Exif", true);
    // Completes the two zeros after the name and adds a minimal little-endian TIFF header whose
    // first directory is at offset 8.
    exif.insert(exif.end(), {0, 'I', 'I', 42, 0, 8, 0, 0, 0});
    ASSERT_EQ(Parse(StreamBuilder().Soi().Segment(0xE1, exif).Minimal()), kResultOk);
    EXPECT_NE(frame().flags & kFlagExif, 0u);
}

// The kind byte follows the name directly, with no terminating zero between them: 0 is resolution,
// 1 the gamut range and 2 the illuminant.
Bytes G3fax(uint8_t kind, const Bytes& block) {
    Bytes p;
    AppendText(p, "G3FAX", false);
    p.push_back(kind);
    p.insert(p.end(), block.begin(), block.end());
    return p;
}

TEST_F(MarkerParserTest, G3faxBlocksGiveResolutionGamutAndIlluminant) {
    StreamBuilder stream;
    stream.Soi()
        .Segment(0xE1, G3fax(0, {0x07, 0xCA, 0x00, 0xC8}))
        .Segment(0xE1, G3fax(1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 1, 6}))
        .Segment(0xE1, G3fax(2, {0, 0, 'F', '7'}))
        .Minimal();
    ASSERT_EQ(Parse(stream), kResultOk);
    EXPECT_NE(frame().flags & kFlagLab, 0u);
    EXPECT_EQ(frame().densityUnit, 1u);
    // From the last two bytes of the resolution block, 00 C8; one number serves both directions.
    EXPECT_EQ(frame().xDensity, 200u);
    EXPECT_EQ(frame().yDensity, 200u);
    EXPECT_EQ(markers().labGamut[0], 1);
    // The gamut is six big-endian 16-bit numbers, so the closing pair 01 06 becomes 0x106.
    EXPECT_EQ(markers().labGamut[5], 0x106);
    EXPECT_EQ(markers().labIlluminant, 6u);

    // With a hook installed the blocks are the hook's business.
    ASSERT_EQ(Parse(stream, RecordingHook), kResultOk);
    EXPECT_EQ(frame().xDensity, 0u);
    // The block would have given 2 here; 100 is what stands when it is not read.
    EXPECT_EQ(markers().labGamut[1], 100);
}

// The four bytes of an illuminant block and the index they should give.
struct IlluminantCase {
    Bytes field;
    uint32_t index;
};

class IlluminantTest : public MarkerParserTest, public ::testing::WithParamInterface<IlluminantCase> {};

TEST_P(IlluminantTest, NamedIlluminantGivesItsNumber) {
    ASSERT_EQ(Parse(StreamBuilder().Soi().Segment(0xE1, G3fax(2, GetParam().field)).Minimal()), kResultOk);
    EXPECT_EQ(markers().labIlluminant, GetParam().index);
}

// Names are right-aligned in the four bytes, with zeros in front. The last two cases give 9, the
// value for a name that is not recognised: one is left-aligned and the other has a non-zero byte
// in front.
INSTANTIATE_TEST_SUITE_P(Illuminants, IlluminantTest,
                         ::testing::Values(IlluminantCase{{0, 'D', '5', '0'}, 0}, IlluminantCase{{0, 'D', '6', '5'}, 1},
                                           IlluminantCase{{0, 'D', '7', '5'}, 2}, IlluminantCase{{0, 0, 'S', 'A'}, 3},
                                           IlluminantCase{{0, 0, 'S', 'C'}, 4}, IlluminantCase{{0, 0, 'F', '2'}, 5},
                                           IlluminantCase{{0, 'F', '1', '1'}, 7}, IlluminantCase{{'D', '5', '0', 0}, 9},
                                           IlluminantCase{{1, 0, 'S', 'A'}, 9}));

// Fills in just the fields the tests vary: byte 16 selects the quantisation table, byte 17 is the
// image mode and byte 18 is set to 1 for lossless. The rest of the 21 bytes stays zero.
Bytes NitfPayload(uint8_t quantIndex, uint8_t imageMode, bool lossless = false) {
    Bytes p;
    AppendText(p, "NITF", true);
    p.resize(21, 0);
    p[16] = quantIndex;
    p[17] = imageMode;
    if (lossless) {
        p[18] = 1;
    }
    return p;
}

TEST_F(MarkerParserTest, NitfImageWithoutQuantTableGetsTheBuiltInOne) {
    StreamBuilder stream;
    stream.Soi().Segment(0xE6, NitfPayload(3, 0)).Baseline(8, 8, 1).ScanAll(1).Data();
    ASSERT_EQ(Parse(stream), kResultOk);
    EXPECT_NE(frame().flags & kFlagNitf, 0u);
    EXPECT_EQ(markers().nitfQuantIndex, 3u);
    for (int i = 0; i < 64; ++i) {
        // The index in the segment counts from 1, so index 3 selects the third built-in table, at
        // array position 2.
        EXPECT_EQ(context_->quantArea[0][i], kNitfQuantTables[2][i]) << i;
    }
    // Standard Huffman tables stand in for the missing ones.
    EXPECT_EQ(context_->acSpecArea[0][15], 0x7D);
}

TEST_F(MarkerParserTest, NitfImageWithoutAUsableQuantTableIsRefused) {
    const auto build = [](uint8_t index, uint8_t components) {
        StreamBuilder stream;
        stream.Soi().Segment(0xE6, NitfPayload(index, 0)).Baseline(8, 8, components).ScanAll(components).Data();
        return stream;
    };
    // Index 0 names no table and 6 lies beyond the last one, 5. A valid index still does not help
    // a frame of three components: the built-in tables serve single-component images.
    EXPECT_EQ(Parse(build(0, 1)), kResultNoQuantTable);
    EXPECT_EQ(Parse(build(6, 1)), kResultNoQuantTable);
    EXPECT_EQ(Parse(build(2, 3)), kResultNoQuantTable);
    EXPECT_EQ(Parse(build(5, 1)), kResultOk);
}

TEST_F(MarkerParserTest, NitfImageModeOneMeansNoColourTransformAndLosslessPredictsWithOne) {
    StreamBuilder stream;
    stream.Soi().Segment(0xE6, NitfPayload(0, 1)).Huffman();
    // The scan asks for predictor 5, but the segment's presence makes it 1. No quantisation table
    // is needed, so index 0 does no harm here.
    stream.Frame(0xC3, 8, 8, 8, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}}).Scan({{1, 0}, {2, 0}, {3, 0}}, 5, 0, 0);
    ASSERT_EQ(Parse(stream.Data()), kResultOk);
    EXPECT_NE(frame().flags & kFlagNoColourTransform, 0u);
    EXPECT_EQ(markers().spectralStart, 1u);
}

TEST_F(MarkerParserTest, TruncatedStreamsEndWithACode) {
    const Bytes full = StreamBuilder()
                           .Soi()
                           .Jfif(1, 72, 72)
                           .Segment(0xE1, G3fax(1, Bytes(12, 1)))
                           .Comment("a comment")
                           .Tables()
                           .Baseline(8, 8)
                           .ScanAll()
                           .bytes();
    // Starts at 2 so that the start of image is complete. The stream ends right behind its scan
    // header, so every shorter length cuts a header or leaves one out, and each must give a
    // negative code.
    for (size_t size = 2; size < full.size(); ++size) {
        const int32_t result = Parse(Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(size)));
        EXPECT_LT(result, 0) << "cut at " << size;
    }
    EXPECT_EQ(Parse(full), kResultOk);
    // A single byte cannot hold a marker, and the failure is reported as a read failure, not as a
    // bad stream.
    EXPECT_EQ(Parse(Bytes{0xFF}), kResultReadFailed);
}

TEST_F(MarkerParserTest, NoInputIsNotAttached) {
    AttachChunked({}, 1);
    // Without a fill function there is no input at all. Each of the three entry points must notice
    // this itself before it tries to read.
    Frame(context_).fillInput = nullptr;
    EXPECT_EQ(ReadJpegHeaders(context_), kResultNotAttached);
    EXPECT_EQ(ReadTableSegments(context_, 0, 100, nullptr), kResultNotAttached);
    EXPECT_EQ(ReadEmbeddedSegments(context_), kResultNotAttached);
}

TEST_F(MarkerParserTest, SkipToMarkerFindsAPairSplitAcrossRefills) {
    // Varies where the marker pair falls relative to the ends of the refills. A chunk of 1 always
    // splits the pair, while 1000 delivers the whole stream at once.
    for (uint32_t junk : {0u, 30u, 31u, 32u, 61u, 62u, 100u}) {
        Bytes bytes = Garbage(junk);
        bytes.insert(bytes.end(), {0xFF, 0xFF, 0xC4, 0x00});
        for (uint32_t chunk : {1u, 5u, 1000u}) {
            AttachChunked(bytes, chunk);
            ASSERT_EQ(SkipToMarker(context_), kResultOk) << junk << " / " << chunk;
            // The search leaves the input on the last FF before the code, not behind the marker:
            // the first FF at offset junk is a fill byte, so the marker starts at junk + 1.
            EXPECT_EQ(CurrentOffset(context_), junk + 1) << junk << " / " << chunk;
        }
    }
}

TEST_F(MarkerParserTest, SkipToMarkerGivesUpBeyondTheSearchWindow) {
    Bytes bytes = Garbage(500);
    bytes.insert(bytes.end(), {0xFF, 0xD9});
    AttachChunked(bytes, 64);
    // The marker lies at offset 500, beyond this limit but within the 600 tried next. Each attempt
    // attaches afresh, because a search moves the input position and the new context starts from
    // default state.
    Markers(context_).searchWindow = 400;
    EXPECT_EQ(SkipToMarker(context_), kResultBadStream);
    AttachChunked(bytes, 64);
    Markers(context_).searchWindow = 600;
    EXPECT_EQ(SkipToMarker(context_), kResultOk);
    AttachChunked(bytes, 64);
    Markers(context_).searchWindow = 0;
    EXPECT_EQ(SkipToMarker(context_), kResultBadStream);
    // No marker up to the end of the input is also a bad stream, the same code as for an exhausted
    // search window.
    AttachChunked(Garbage(20), 64);
    EXPECT_EQ(SkipToMarker(context_), kResultBadStream);
}

TEST_F(MarkerParserTest, BackwardSearchFindsTheNearestStartOfImage) {
    Bytes bytes = Garbage(100);
    bytes.insert(bytes.end(), {0xFF, 0xD8});
    const Bytes more = Garbage(200);
    bytes.insert(bytes.end(), more.begin(), more.end());
    AttachChunked(bytes, 1000);
    ASSERT_EQ(SeekInput(context_, 250, 0), kResultOk);
    // The marker is at offset 100. From 250 a range of 200 reaches back to 50 and finds it; the
    // range of 100 tried afterwards ends at 150 and does not. On success the input stands behind
    // the marker, at 102.
    ASSERT_EQ(FindStartOfImage(context_, -1, -200, true), kResultOk);
    EXPECT_EQ(CurrentOffset(context_), 102u);
    EXPECT_EQ(Markers(context_).markerBytes[1], 0xD8);
    ASSERT_EQ(SeekInput(context_, 250, 0), kResultOk);
    EXPECT_EQ(FindStartOfImage(context_, -1, -100, false), kResultBadStream);
}

TEST_F(MarkerParserTest, TableBlockReportsWhatItHeld) {
    const Bytes prefix = Garbage(40);
    Bytes bytes = prefix;
    const Bytes block = StreamBuilder().Soi().Tables().Eoi().bytes();
    bytes.insert(bytes.end(), block.begin(), block.end());
    bytes.insert(bytes.end(), {0x00, 0x00});
    AttachChunked(bytes, 50);
    uint32_t found = 0;
    // The block is given by offset and size, so neither the 40 bytes in front nor the two zeros
    // behind it are looked at.
    ASSERT_EQ(ReadTableSegments(context_, 40, static_cast<uint32_t>(block.size()), &found), kResultOk);
    EXPECT_EQ(found, kTablesFoundQuant | kTablesFoundHuffman);
    EXPECT_EQ(context_->quantArea[1][1], 66);

    const Bytes quantOnly = StreamBuilder().Quant(1).bytes();
    AttachChunked(quantOnly, 50);
    ASSERT_EQ(ReadTableSegments(context_, 0, static_cast<uint32_t>(quantOnly.size()), &found), kResultOk);
    EXPECT_EQ(found, kTablesFoundQuant);
    // A block that ends inside a segment is damaged.
    AttachChunked(quantOnly, 50);
    EXPECT_EQ(ReadTableSegments(context_, 0, static_cast<uint32_t>(quantOnly.size() - 1), &found),
              kResultBadStream);
    AttachChunked(quantOnly, 50);
    // Two bytes hold the marker but no length, so there is no segment to be damaged. The call
    // succeeds and reports that it found nothing.
    EXPECT_EQ(ReadTableSegments(context_, 0, 2, &found), kResultOk);
    EXPECT_EQ(found, 0u);
}

TEST_F(MarkerParserTest, TableBlockHoldingAWholeStreamStopsAtItsScan) {
    const Bytes stream = StreamBuilder().Minimal(24, 40).bytes();
    AttachChunked(stream, 1000);
    uint32_t found = 0;
    ASSERT_EQ(ReadTableSegments(context_, 0, static_cast<uint32_t>(stream.size()), &found), kResultOk);
    EXPECT_EQ(frame().imageWidth, 40);
    // The block's size reaches to the end of the stream, yet the pass stops on the first byte of
    // scan data, seven bytes before the end.
    EXPECT_EQ(CurrentOffset(context_), stream.size() - 7);
}

TEST_F(MarkerParserTest, EmbeddedSegmentsFollowAProprietaryHeader) {
    Bytes bytes = Garbage(24);
    const Bytes segments = StreamBuilder().Quant(1).Baseline(8, 16, 1).ScanAll(1).Data().bytes();
    bytes.insert(bytes.end(), segments.begin(), segments.end());
    AttachChunked(bytes, 1000);
    // The caller has to step over the foreign header first; the segments are read from the current
    // position and need no start of image.
    ASSERT_EQ(SeekInput(context_, 24, 0), kResultOk);
    ASSERT_EQ(ReadEmbeddedSegments(context_), kResultOk);
    EXPECT_EQ(frame().imageWidth, 16);
    EXPECT_EQ(markers().quantTable[0], context_->quantArea[0]);

    const auto embedded = [&](const StreamBuilder& s) {
        AttachChunked(s.bytes(), 1000);
        return ReadEmbeddedSegments(context_);
    };
    // A frame without any table segment ahead of it, a JFIF segment and a lossless frame are all
    // refused here. Fill bytes between segments are allowed, and tables followed directly by the
    // end of image are a valid result without a frame.
    EXPECT_EQ(embedded(StreamBuilder().Baseline(8, 16, 1).ScanAll(1).Data()), kResultBadStream);
    EXPECT_EQ(embedded(StreamBuilder().Jfif(1, 1, 1).Quant(1).Baseline(8, 16, 1).ScanAll(1)), kResultBadStream);
    EXPECT_EQ(embedded(StreamBuilder().Quant(1).Frame(0xC3, 8, 8, 8, {{1, 0x11, 0}}).ScanAll(1)), kResultBadStream);
    EXPECT_EQ(embedded(StreamBuilder().Huffman().Raw({0xFF, 0xFF}).Baseline(8, 16, 1).ScanAll(1)), kResultOk);
    EXPECT_EQ(embedded(StreamBuilder().Huffman().Eoi()), kResultOk);
}

TEST_F(MarkerParserTest, ScanWithoutFrameTakesIdentifiersAsIndices) {
    AttachChunked(StreamBuilder().Quant(1).Scan({{1, 0x11}}).bytes(), 1000);
    ASSERT_EQ(ReadEmbeddedSegments(context_), kResultOk);
    // With no frame there are no identifiers to look up, so identifier 1 is taken as the first
    // component and stored as index 0. Identifier 2 would be a second component and is refused.
    EXPECT_EQ(markers().scanComponents[0], 0u);
    EXPECT_EQ(markers().dcTable[0], context_->dcSpecArea[1]);
    AttachChunked(StreamBuilder().Quant(1).Scan({{2, 0x11}}).bytes(), 1000);
    EXPECT_EQ(ReadEmbeddedSegments(context_), kResultBadStream);
}


// Every real file, whole and cut in half, ends its header pass with a result
// and leaves nothing behind, with and without a hook.
TEST_F(MarkerParserTest, CorpusFilesWholeAndCutEndWithAResult) {
    if (!test::CorpusAvailable()) {
        GTEST_SKIP() << "no corpus";
    }
    int read = 0;
    for (const std::string& name : test::CorpusFiles()) {
        const Bytes whole = test::ReadFileBytes(test::CorpusDir() + "/" + name);
        // Files that cannot be attached or are no JPEG are passed over; they say nothing about the
        // header pass.
        if (whole.size() < 2 || Attach(whole) != kResultOk || frame().containerKind != kContainerJpeg) {
            continue;
        }
        const int32_t result = ReadHeaders(context_);
        // Failures are negative and success is 0, so a positive value would be a code the parser
        // should not produce. The hook used below does not stop the pass either, as gHookStopAt is
        // -1.
        EXPECT_LE(result, 0) << name;
        read += result == kResultOk ? 1 : 0;
        EXPECT_LE(Parse(whole, RecordingHook), 0) << name;
        EXPECT_LE(Parse(Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(whole.size() / 2))), 0) << name;
        // Keeps the record from growing through the whole corpus; nothing here reads it.
        gHookSeen.clear();
    }
    // Without this the test would also pass if every file were skipped or refused.
    EXPECT_GT(read, 100);
}

}  // namespace
}  // namespace vorn
