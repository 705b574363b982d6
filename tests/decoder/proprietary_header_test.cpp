/*
 * Feeds streams built in memory to the header readers and checks the state they leave in the codec
 * context; table scaling and table choice are also tested on their own. File and page streams go
 * through Attach, which writes them to a temporary file and opens that as codec input; a header
 * reader runs next, and ReadInput then shows whether the data behind the header comes back
 * unscrambled. Buffer streams skip the file: ServeCallerMemory hands out the test's own vector,
 * which is restored in place. A test that attaches several streams must call Release between them.
 * The stamp tests share one global record, filled by RecordingHook.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/layout_tables.h"
#include "decoder/proprietary_builder.h"
#include "decoder/proprietary_header.h"
#include "frame/context.h"
#include "frame/scramble.h"
#include "streams/byte_reader.h"
#include "support/test_support.h"

namespace vorn {
namespace {

using test::Append;
using test::BuildHeader;
using test::BuildStamp;
using test::KernelLeakCheck;
using test::Payload;
using test::ProprietaryHeader;
using test::Scrambled;

// Attaches bytes as a kernel file, the way the entry points do, and tears
// everything down after the test.
class ProprietaryHeaderTest : public KernelLeakCheck {
protected:
    // Leaves the open file and the context in the fixture's members, so a second call without
    // Release would lose the first pair. The checks are EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value. The hook is handed over when the file is
    // attached, before any header byte is read.
    CodecContext* Attach(const std::vector<uint8_t>& bytes, MarkerHookFn hook = nullptr) {
        const std::string path = test::TempPath("stream.bin");
        test::WriteFileBytes(path, bytes);
        file_ = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
        EXPECT_NE(file_, kKernelBadHandle);
        context_ = CreateCodecContext();
        EXPECT_NE(context_, nullptr);
        // Set before the file is attached. Being this small, it makes longer streams need several
        // fills, and the start offsets of the scrambled region tests are chosen around 1024.
        context_->inputBufferSize = 1024;
        EXPECT_EQ(AttachInputFile(file_, context_, hook), kResultOk);
        ResetInputWindow(context_);
        PointTablesAtAreas(context_);
        return context_;
    }

    // Hands back the reader's result code unchecked, so that tests of rejected streams can use it
    // as well as tests of good ones.
    int32_t ReadHeaderOf(const std::vector<uint8_t>& bytes, MarkerHookFn hook = nullptr) {
        return ReadFileHeader(Attach(bytes, hook));
    }

    // Both accessors go through context_, so they may be used only between Attach and Release.
    FrameFields& frame() { return Frame(context_); }
    ProprietaryState& proprietary() { return context_->state.proprietary; }

    // Tears down what Attach made, so that one test can read several streams.
    void Release() {
        // The context goes before the file it reads from, and is itself destroyed last, after its
        // codec state and input buffers. Both members return to their empty values, which makes a
        // second Release, such as the one in TearDown, do nothing.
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

    void TearDown() override {
        // Runs before the base class's TearDown, so that what Attach made is no longer held by
        // then.
        Release();
        KernelLeakCheck::TearDown();
    }

    CodecContext* context_ = nullptr;
    KernelFile file_ = kKernelBadHandle;
};

// The plain 24-byte header with no blocks behind it. The scrambled region starts at offset 24 and
// has no length of its own: kNoScrambledRegion in the length field goes with a region that has a
// start but no set end.
TEST_F(ProprietaryHeaderTest, SequentialHeaderFillsTheContext) {
    ProprietaryHeader h;
    h.width = 640;
    h.height = 480;
    h.quality = 75;
    ASSERT_EQ(ReadHeaderOf(BuildHeader(h)), kResultOk);
    EXPECT_EQ(frame().imageWidth, 640);
    EXPECT_EQ(frame().imageHeight, 480);
    EXPECT_EQ(frame().fullHeight, 480);
    EXPECT_EQ(frame().containerKind, kContainerProprietary);
    EXPECT_EQ(frame().pageNumber, 1);
    EXPECT_EQ(proprietary().qualityNumber, 75u);
    EXPECT_EQ(proprietary().interlaced, 0u);
    EXPECT_EQ(frame().scrambleStart, 24u);
    EXPECT_EQ(frame().scrambleLength, kNoScrambledRegion);
    EXPECT_EQ(frame().flags & (kFlagProgressive | kFlagExtendedHeader | kFlagThumbnail), 0u);
}

// One sampling byte and what it must select. The layout is not the code itself: code 0 gives
// layout 1, code 1 layout 3, code 2 layout 2 and code 6 the grey layout 0.
struct SamplingCase {
    uint8_t sampling;
    uint32_t layout;
    uint32_t colourModel;
    int32_t components;
};

class SamplingCodeTest : public ProprietaryHeaderTest, public ::testing::WithParamInterface<SamplingCase> {};

TEST_P(SamplingCodeTest, CodeSelectsLayoutModelAndFactors) {
    const SamplingCase& c = GetParam();
    ProprietaryHeader h;
    h.sampling = c.sampling;
    // The pixel depth follows the component count here, but the reader does not insist on that
    // pairing: HeaderTablesTest reads code 6 with the default 24 bits and expects success.
    h.bitsPerPixel = c.components == 1 ? 8 : 24;
    ASSERT_EQ(ReadHeaderOf(BuildHeader(h)), kResultOk);
    EXPECT_EQ(frame().samplingLayout, c.layout);
    EXPECT_EQ(frame().colourModel, c.colourModel);
    EXPECT_EQ(frame().componentCount, c.components);
    // The factors are compared with the row of the layout table that the case names, so an edit to
    // that table needs no change here.
    EXPECT_EQ(0, std::memcmp(frame().hSampling, kSamplingLayouts[c.layout].hFactor, sizeof frame().hSampling));
    EXPECT_EQ(0, std::memcmp(frame().vSampling, kSamplingLayouts[c.layout].vFactor, sizeof frame().vSampling));
    EXPECT_EQ(0, std::memcmp(frame().componentBits, kColourModels[c.colourModel].componentBits,
                             sizeof frame().componentBits));
}

// Bits 0 to 3 of the sampling byte carry nothing.
INSTANTIATE_TEST_SUITE_P(Codes, SamplingCodeTest,
                         ::testing::Values(SamplingCase{0x00, 1, 2, 3}, SamplingCase{0x10, 3, 2, 3},
                                           SamplingCase{0x20, 2, 2, 3}, SamplingCase{0x60, 0, 0, 1},
                                           SamplingCase{0x0F, 1, 2, 3}));

// Shared by the tests of malformed and of short streams. The text names the case in a failure
// message, since the loops run many cases inside one test.
struct RejectCase {
    const char* what;
    std::vector<uint8_t> bytes;
};

// Starts from a header that reads without error and changes it in one place, so a rejection can be
// put down to that change. The parameter is a plain function pointer, so the lambdas passed in
// cannot capture anything.
ProprietaryHeader With(void (*change)(ProprietaryHeader&)) {
    ProprietaryHeader h;
    change(h);
    return h;
}

// Works on its own copy. The size must not exceed the current length, or resize would pad the
// stream with zeros instead of cutting it.
std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// BuildHeader adds the extension for "Vorn" alone, so both wrong signatures come with 24 bytes.
// Sampling code 7 is written as 0xF0, with the interlace bit also set, so the code has to be
// masked out of the byte before it is judged.
TEST_F(ProprietaryHeaderTest, HeadersThatAreNotProprietaryStreamsAreRejected) {
    const RejectCase cases[] = {
        {"signature VOXN", BuildHeader(With([](ProprietaryHeader& h) { h.signature = "VOXN"; }))},
        {"signature Vorm", BuildHeader(With([](ProprietaryHeader& h) { h.signature = "Vorm"; }))},
        {"sampling code 3", BuildHeader(With([](ProprietaryHeader& h) { h.sampling = 0x30; }))},
        {"sampling code 4", BuildHeader(With([](ProprietaryHeader& h) { h.sampling = 0x40; }))},
        {"sampling code 5", BuildHeader(With([](ProprietaryHeader& h) { h.sampling = 0x50; }))},
        {"sampling code 7", BuildHeader(With([](ProprietaryHeader& h) { h.sampling = 0xF0; }))},
        {"1 bit per pixel", BuildHeader(With([](ProprietaryHeader& h) { h.bitsPerPixel = 1; }))},
    };
    for (const RejectCase& c : cases) {
        EXPECT_EQ(ReadHeaderOf(c.bytes), kResultBadStream) << c.what;
        Release();
    }
}

// 0xFFFF has 255 as its low byte, so a reader that looked at one byte of the field would accept
// it. The result code differs from the one for a malformed stream.
TEST_F(ProprietaryHeaderTest, QualityOutsideOneTo255IsRejected) {
    for (const uint16_t quality : {0, 256, 0xFFFF}) {
        ProprietaryHeader h;
        h.quality = quality;
        EXPECT_EQ(ReadHeaderOf(BuildHeader(h)), kResultBadQualityNumber) << quality;
        Release();
    }
}

// The input ends inside a different block in each case: the 24-byte header one byte early, the
// 46-byte header after 40, the stamp, and the 768-byte palette after 500.
TEST_F(ProprietaryHeaderTest, ShortStreamsGiveTheReadersCode) {
    ProprietaryHeader extended;
    extended.signature = "Vorn";
    ProprietaryHeader stamped;
    stamped.blockFlags = 0x10;
    std::vector<uint8_t> withStamp = BuildHeader(stamped);
    // The whole block would be 3 + 768 + 8 = 779 bytes. Keeping 100 leaves its 3-byte header
    // intact, so the size is known and the bytes run out in the palette.
    Append(withStamp, Truncated(BuildStamp(4, 2, 8), 100));
    ProprietaryHeader paletted;
    paletted.blockFlags = 0x01;
    std::vector<uint8_t> withPalette = BuildHeader(paletted);
    Append(withPalette, Payload(500));
    const RejectCase cases[] = {
        {"header cut at 23", Truncated(BuildHeader(ProprietaryHeader{}), 23)},
        {"extension cut at 40", Truncated(BuildHeader(extended), 40)},
        {"stamp cut short", withStamp},
        {"palette cut short", withPalette},
    };
    for (const RejectCase& c : cases) {
        EXPECT_EQ(ReadHeaderOf(c.bytes), kResultShortInput) << c.what;
        Release();
    }
}

// The first two fields go into the header and the other three are what the frame must show.
struct DensityCase {
    uint16_t x;
    uint16_t y;
    uint32_t unit;
    uint32_t xDensity;
    uint32_t yDensity;
};

class DensityTest : public ProprietaryHeaderTest, public ::testing::WithParamInterface<DensityCase> {};

// A zero in either field makes the pair useless: 72 by 0 gives no unit and clears the 72 as well,
// rather than leaving half a density behind.
TEST_P(DensityTest, BothDensitiesAreNeededForAnInchUnit) {
    const DensityCase& c = GetParam();
    ProprietaryHeader h;
    h.xDensity = c.x;
    h.yDensity = c.y;
    ASSERT_EQ(ReadHeaderOf(BuildHeader(h)), kResultOk);
    EXPECT_EQ(frame().densityUnit, c.unit);
    EXPECT_EQ(frame().xDensity, c.xDensity);
    EXPECT_EQ(frame().yDensity, c.yDensity);
}

INSTANTIATE_TEST_SUITE_P(Densities, DensityTest,
                         ::testing::Values(DensityCase{72, 96, kDensityPerInch, 72, 96},
                                           DensityCase{300, 300, kDensityPerInch, 300, 300},
                                           DensityCase{72, 0, kDensityNone, 0, 0},
                                           DensityCase{0, 96, kDensityNone, 0, 0},
                                           DensityCase{0, 0, kDensityNone, 0, 0}));

struct OrientationCase {
    uint8_t rowOrder;
    // The word is special to the compiler only after a member function's declarator, so it can
    // serve as a field name.
    uint16_t override;
    int32_t orientation;
};

class OrientationTest : public ProprietaryHeaderTest, public ::testing::WithParamInterface<OrientationCase> {};

// Without a valid override, bit 0x20 of the row order decides: set gives 1, clear gives 4. The
// value 0xDF has all the other bits set and still gives 4. Override 9 is out of range and falls
// back to the row order, and 0x0101 shows that the full 16 bits are judged, as its low byte alone
// would pass for 1.
TEST_P(OrientationTest, OverrideOneToEightWinsOverRowOrder) {
    const OrientationCase& c = GetParam();
    ProprietaryHeader h;
    h.rowOrder = c.rowOrder;
    h.orientationOverride = c.override;
    ASSERT_EQ(ReadHeaderOf(BuildHeader(h)), kResultOk);
    EXPECT_EQ(frame().orientation, c.orientation);
}

INSTANTIATE_TEST_SUITE_P(Rules, OrientationTest,
                         ::testing::Values(OrientationCase{0x20, 0, 1}, OrientationCase{0x00, 0, 4},
                                           OrientationCase{0xDF, 0, 4}, OrientationCase{0x20, 6, 6},
                                           OrientationCase{0x00, 6, 6}, OrientationCase{0x00, 1, 1},
                                           OrientationCase{0x20, 8, 8}, OrientationCase{0x20, 9, 1},
                                           OrientationCase{0x00, 9, 4}, OrientationCase{0x00, 0x0101, 4}));

// imageHeight is the number of rows to decode in one field, fullHeight the rows of the whole
// picture; without interlace the two are equal.
struct InterlaceCase {
    const char* signature;
    uint8_t sampling;
    uint16_t height;
    int32_t imageHeight;
    int32_t fullHeight;
};

class InterlaceTest : public ProprietaryHeaderTest, public ::testing::WithParamInterface<InterlaceCase> {};

// For "VORN" an interlaced height of 240 is doubled to a full height of 480. For "Vorn" the header
// already holds the full height and is halved, rounding up: 481 gives 241.
TEST_P(InterlaceTest, HeaderHeightIsAFieldForVornAndAFrameForTheExtendedHeader) {
    const InterlaceCase& c = GetParam();
    ProprietaryHeader h;
    h.signature = c.signature;
    h.sampling = c.sampling;
    h.height = c.height;
    ASSERT_EQ(ReadHeaderOf(BuildHeader(h)), kResultOk);
    EXPECT_EQ(frame().imageHeight, c.imageHeight);
    EXPECT_EQ(frame().fullHeight, c.fullHeight);
    EXPECT_EQ(proprietary().interlaced, (c.sampling & 0x80) != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Heights, InterlaceTest,
                         ::testing::Values(InterlaceCase{"VORN", 0x80, 240, 240, 480},
                                           InterlaceCase{"Vorn", 0x80, 481, 241, 481},
                                           InterlaceCase{"Vorn", 0x80, 480, 240, 480},
                                           InterlaceCase{"VORN", 0x00, 240, 240, 240},
                                           InterlaceCase{"Vorn", 0x00, 481, 481, 481}));

// What the hook was offered, for the stamp tests.
struct HookRecord {
    int calls = 0;
    int32_t marker = 0;
    uint32_t length = 0;
    std::vector<uint8_t> bytes;
    // Not something the hook was offered but what it gives back. Zero lets the header go on;
    // another value ends it.
    int32_t answer = 0;
};
// The hook is a plain function with no argument for the test's own data, so it leaves its record
// here. Tests that look at the record reset it first.
HookRecord gHook;

int32_t RecordingHook(CodecContext*, int32_t marker, uint32_t length, uint8_t* block) {
    ++gHook.calls;
    gHook.marker = marker;
    gHook.length = length;
    // Copied, so that the test can compare the bytes after the reader has returned without relying
    // on the reader's block still being there.
    gHook.bytes.assign(block, block + length);
    return gHook.answer;
}

// length is the whole block with its 3-byte header, palette and pixels: 4 by 2 at 8 bits is 3 +
// 768 + 8 = 779, at 24 bits 3 + 24 = 27.
struct StampCase {
    uint8_t width;
    uint8_t height;
    uint8_t bitsPerPixel;
    uint32_t length;
};

class StampBlockTest : public ProprietaryHeaderTest, public ::testing::WithParamInterface<StampCase> {
protected:
    void SetUp() override {
        ProprietaryHeaderTest::SetUp();
        // The record outlives a single test, so calls and bytes from an earlier one would
        // otherwise be counted here.
        gHook = HookRecord{};
    }
};

// The number 256 does not fit in one byte, so a hook can tell this block from a real marker code.
// The length passed on includes the stamp's own 3-byte header, and the bytes arrive as they stand
// in the file, since scrambling starts only after the block.
TEST_P(StampBlockTest, HookReceivesTheWholeBlockAsPseudoMarker256) {
    const StampCase& c = GetParam();
    ProprietaryHeader h;
    h.blockFlags = 0x10;
    std::vector<uint8_t> bytes = BuildHeader(h);
    const std::vector<uint8_t> stamp = BuildStamp(c.width, c.height, c.bitsPerPixel);
    // Checks the length written in the case against the builder first, so that a slip in the table
    // is not taken for a reader error.
    ASSERT_EQ(stamp.size(), c.length);
    Append(bytes, stamp);
    Append(bytes, Scrambled(Payload(64)));
    ASSERT_EQ(ReadHeaderOf(bytes, RecordingHook), kResultOk);
    EXPECT_EQ(gHook.calls, 1);
    EXPECT_EQ(gHook.marker, 256);
    EXPECT_EQ(gHook.length, c.length);
    EXPECT_EQ(gHook.bytes, stamp);
    EXPECT_NE(frame().flags & kFlagThumbnail, 0u);
    EXPECT_EQ(frame().scrambleStart, 24 + c.length);
}

// Nobody receives the block, yet the thumbnail flag is still set and the position still moves past
// it. Reading 64 bytes afterwards proves the latter: being off by a single byte would not give the
// payload.
TEST_P(StampBlockTest, WithoutHookTheBlockIsSkipped) {
    const StampCase& c = GetParam();
    ProprietaryHeader h;
    h.blockFlags = 0x10;
    std::vector<uint8_t> bytes = BuildHeader(h);
    Append(bytes, BuildStamp(c.width, c.height, c.bitsPerPixel));
    Append(bytes, Scrambled(Payload(64)));
    ASSERT_EQ(ReadHeaderOf(bytes), kResultOk);
    EXPECT_NE(frame().flags & kFlagThumbnail, 0u);
    EXPECT_EQ(frame().scrambleStart, 24 + c.length);
    std::vector<uint8_t> data(64);
    ASSERT_EQ(ReadInput(context_, data.data(), 64), kResultOk);
    EXPECT_EQ(data, Payload(64));
}

// An empty 8-bit stamp still carries its palette and takes 771 bytes. The largest stamp is 195078
// bytes long, far more than the 1024-byte input buffer holds.
INSTANTIATE_TEST_SUITE_P(Sizes, StampBlockTest,
                         ::testing::Values(StampCase{4, 2, 8, 3 + 768 + 8}, StampCase{4, 2, 24, 3 + 24},
                                           StampCase{0, 0, 8, 3 + 768}, StampCase{255, 255, 24, 3 + 255 * 255 * 3}));

// ReadFileHeader must return the hook's answer unchanged, which is why the test uses a number of
// its own choosing instead of a result code.
TEST_F(ProprietaryHeaderTest, HookAnswerEndsTheHeader) {
    gHook = HookRecord{};
    gHook.answer = 7;
    ProprietaryHeader h;
    h.blockFlags = 0x10;
    std::vector<uint8_t> bytes = BuildHeader(h);
    Append(bytes, BuildStamp(4, 2, 24));
    EXPECT_EQ(ReadHeaderOf(bytes, RecordingHook), 7);
    EXPECT_EQ(gHook.calls, 1);
}

TEST_F(ProprietaryHeaderTest, StampBlockWithoutMemoryGivesNoMemory) {
    ProprietaryHeader h;
    h.blockFlags = 0x10;
    std::vector<uint8_t> bytes = BuildHeader(h);
    Append(bytes, BuildStamp(4, 2, 24));
    Attach(bytes, RecordingHook);
    // Armed after Attach, which makes allocations of its own that must succeed. For the same
    // reason the test does not go through ReadHeaderOf, which would attach and read in one go.
    KernelTestFailAllocation(1);
    EXPECT_EQ(ReadFileHeader(context_), kResultNoMemory);
}

// Calls the block reader directly on a stream that starts with the stamp, without a file header.
// The count starts at 100 to show that the block's 779 bytes are added to it and do not replace
// it.
TEST_F(ProprietaryHeaderTest, ConsumedCountGrowsByTheBlockLength) {
    std::vector<uint8_t> bytes = BuildStamp(4, 2, 8);
    Append(bytes, Payload(16));
    Attach(bytes);
    uint32_t consumed = 100;
    ASSERT_EQ(ReadStampBlock(context_, &consumed), kResultOk);
    EXPECT_EQ(consumed, 100u + 3 + 768 + 8);
    EXPECT_EQ(CurrentOffset(context_), 3u + 768 + 8);
    // A null count is allowed. The next bytes are 0, 131 and 6 from the payload, which by
    // BuildStamp's rule is a block of width 0 with no palette and no pixels, so it fits in the 16
    // bytes left.
    ASSERT_EQ(ReadStampBlock(context_, nullptr), kResultOk);
}

// The scrambled region starts right after the header blocks: wherever that
// falls against the 1024-byte input buffer, reading it gives the bytes as
// they were before scrambling.
struct RegionCase {
    const char* what;
    uint8_t blockFlags;
    uint8_t stampWidth;
    uint8_t stampHeight;
    // Offset of the first scrambled byte, which is also the size of everything put before it: 24,
    // plus the stamp, plus 768 for a palette.
    uint32_t start;
};

class ScrambledRegionTest : public ProprietaryHeaderTest, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(ScrambledRegionTest, RegionReadsBackExactly) {
    const RegionCase& c = GetParam();
    ProprietaryHeader h;
    h.blockFlags = c.blockFlags;
    std::vector<uint8_t> bytes = BuildHeader(h);
    // The stamp goes before the palette when both bits are set. Neither block is scrambled.
    if ((c.blockFlags & 0x10) != 0) {
        Append(bytes, BuildStamp(c.stampWidth, c.stampHeight, 8));
    }
    if ((c.blockFlags & 0x01) != 0) {
        Append(bytes, std::vector<uint8_t>(768, 0xEE));
    }
    // Holds the builder to the offset in the table. Without this a miscounted case could miss the
    // buffer edge it was meant to hit and still pass.
    ASSERT_EQ(bytes.size(), c.start);
    // At 3000 bytes the payload is longer than two input buffers, so restoring has to carry on
    // correctly from one fill to the next.
    const std::vector<uint8_t> payload = Payload(3000);
    Append(bytes, Scrambled(payload));
    ASSERT_EQ(ReadHeaderOf(bytes), kResultOk);
    EXPECT_EQ(frame().scrambleStart, c.start);
    EXPECT_EQ(CurrentOffset(context_), c.start);

    std::vector<uint8_t> data(payload.size());
    ASSERT_EQ(ReadInput(context_, data.data(), static_cast<uint32_t>(data.size())), kResultOk);
    EXPECT_EQ(data, payload);

    // Read again after seeking back: bytes that come from the file a second
    // time are restored the same way.
    std::vector<uint8_t> again(payload.size());
    ASSERT_EQ(ReadInputAt(context_, c.start, again.data(), static_cast<uint32_t>(again.size())), kResultOk);
    EXPECT_EQ(again, payload);
}

// A 16 by 14 stamp gives 24 + 3 + 768 + 224 = 1019, so the first 1024-byte buffer ends with five
// scrambled bytes. With 229 pixels the region begins exactly at 1024, and with 15 by 47 at 1500,
// inside the second buffer.
INSTANTIATE_TEST_SUITE_P(
    Starts, ScrambledRegionTest,
    ::testing::Values(RegionCase{"bare header", 0x00, 0, 0, 24}, RegionCase{"4x2 stamp", 0x10, 4, 2, 803},
                      RegionCase{"palette only", 0x01, 0, 0, 792},
                      RegionCase{"stamp and palette", 0x11, 4, 2, 803 + 768},
                      RegionCase{"five bytes before the buffer end", 0x10, 16, 14, 1019},
                      RegionCase{"at the buffer end", 0x10, 229, 1, 1024},
                      RegionCase{"past the first buffer", 0x10, 15, 47, 1500}),
    [](const ::testing::TestParamInfo<RegionCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name) {
            // gtest takes only letters, digits and underscores in a parameter name, so "4x2 stamp"
            // becomes "4x2_stamp". The cast matters because isalnum is undefined for negative char
            // values.
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// With both blocks present the data starts at 24 + 779 + 768 = 1571. The three bytes are short
// enough to check by value and begin with the JPEG start-of-image marker, FF D8.
TEST_F(ProprietaryHeaderTest, PaletteIsSkippedAndDataFollowsIt) {
    ProprietaryHeader h;
    h.blockFlags = 0x11;
    std::vector<uint8_t> bytes = BuildHeader(h);
    Append(bytes, BuildStamp(4, 2, 8));
    Append(bytes, std::vector<uint8_t>(768, 0x33));
    Append(bytes, Scrambled({0xFF, 0xD8, 0x12}));
    ASSERT_EQ(ReadHeaderOf(bytes), kResultOk);
    EXPECT_EQ(frame().scrambleStart, 24u + 779 + 768);
    uint8_t data[3] = {};
    ASSERT_EQ(ReadInput(context_, data, 3), kResultOk);
    EXPECT_EQ(data[0], 0xFF);
    EXPECT_EQ(data[1], 0xD8);
    EXPECT_EQ(data[2], 0x12);
}

// For "Vorn" the header's own offset decides where scrambling starts, not the end of the blocks.
// The 46 header bytes and 54 plain ones make up the 100, and stream flag 0x04 must turn on the
// progressive flag.
TEST_F(ProprietaryHeaderTest, ExtendedHeaderScramblesFromItsDataOffset) {
    ProprietaryHeader h;
    h.signature = "Vorn";
    h.streamFlags = 0x04;
    h.dataOffset = 100;
    std::vector<uint8_t> bytes = BuildHeader(h);
    const std::vector<uint8_t> plain = Payload(54);
    Append(bytes, plain);
    const std::vector<uint8_t> payload = Payload(2000);
    Append(bytes, Scrambled(payload));
    ASSERT_EQ(ReadHeaderOf(bytes), kResultOk);
    EXPECT_EQ(frame().scrambleStart, 100u);
    EXPECT_EQ(frame().scrambleLength, kNoScrambledRegion);
    EXPECT_NE(frame().flags & kFlagExtendedHeader, 0u);
    EXPECT_NE(frame().flags & kFlagProgressive, 0u);
    std::vector<uint8_t> before(plain.size());
    // The reader stops right behind the 46-byte header and does not jump to the data offset, so
    // the plain bytes come first and must arrive unchanged.
    ASSERT_EQ(ReadInput(context_, before.data(), static_cast<uint32_t>(before.size())), kResultOk);
    EXPECT_EQ(before, plain);
    std::vector<uint8_t> data(payload.size());
    ASSERT_EQ(ReadInput(context_, data.data(), static_cast<uint32_t>(data.size())), kResultOk);
    EXPECT_EQ(data, payload);
}

// Quality tables.

constexpr uint8_t kRowMajorOfZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

TEST(ScaleQuantTableTest, Quality50GivesTheBaseTableInZigZagOrder) {
    for (const uint8_t* base : {kLuminanceQuantBase, kChrominanceQuantBase}) {
        int32_t table[64] = {};
        ASSERT_EQ(ScaleQuantTable(base, 50, table), kResultOk);
        for (int i = 0; i < 64; ++i) {
            // The base table is row-major and the result is in zig-zag order, so the index is
            // translated on the base side.
            EXPECT_EQ(table[i], base[kRowMajorOfZigZag[i]]) << i;
        }
    }
    // The corners of the zig-zag walk.
    int32_t table[64] = {};
    ASSERT_EQ(ScaleQuantTable(kLuminanceQuantBase, 50, table), kResultOk);
    EXPECT_EQ(table[0], 16);
    EXPECT_EQ(table[1], 11);
    // Entry 2 comes from row-major index 8, the start of the second row. A table left in row-major
    // order would already differ here.
    EXPECT_EQ(table[2], 12);
    EXPECT_EQ(table[63], 99);
}

// Entries are scaled by quality / 50 and never fall below 2. At quality 1 a base value under 100
// comes out as 0 or 1 and is raised, while the largest luminance value, 121, gives 2 by itself.
TEST(ScaleQuantTableTest, Quality1MakesEveryEntryTwo) {
    for (const uint8_t* base : {kLuminanceQuantBase, kChrominanceQuantBase}) {
        int32_t table[64] = {};
        ASSERT_EQ(ScaleQuantTable(base, 1, table), kResultOk);
        for (const int32_t entry : table) {
            EXPECT_EQ(entry, 2);
        }
    }
}

// Results may exceed 255, which is why the table holds 32-bit entries. The product is formed
// before the division and the remainder dropped: 121 * 255 / 50 is 617, and the greatest possible
// entry is 255 * 255 / 50 = 1300.
TEST(ScaleQuantTableTest, Quality255ScalesWithoutSaturating) {
    int32_t table[64] = {};
    ASSERT_EQ(ScaleQuantTable(kLuminanceQuantBase, 255, table), kResultOk);
    int32_t largest = 0;
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(table[i], kLuminanceQuantBase[kRowMajorOfZigZag[i]] * 255 / 50) << i;
        largest = std::max(largest, table[i]);
    }
    EXPECT_EQ(largest, 617);
    const uint8_t full[64] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                              255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                              255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                              255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    ASSERT_EQ(ScaleQuantTable(full, 255, table), kResultOk);
    EXPECT_EQ(table[0], 1300);
}

TEST(ScaleQuantTableTest, SmallEntriesBecomeTwoAndLargerOnesKeepTheirValue) {
    uint8_t base[64] = {};
    for (int i = 0; i < 64; ++i) {
        // Each base value equals its own index, so one comparison checks both the reordering and
        // the lower limit: 0, 1 and 2 become 2, and from 3 on the value stays.
        base[i] = static_cast<uint8_t>(i);
    }
    int32_t table[64] = {};
    ASSERT_EQ(ScaleQuantTable(base, 50, table), kResultOk);
    for (int i = 0; i < 64; ++i) {
        const int32_t value = kRowMajorOfZigZag[i];
        EXPECT_EQ(table[i], value < 3 ? 2 : value) << i;
    }
}

// The nearest values on either side of the valid range. The scaler checks this itself, so direct
// callers are covered as well as the header reader.
TEST(ScaleQuantTableTest, QualityOutsideOneTo255IsRejected) {
    int32_t table[64] = {};
    EXPECT_EQ(ScaleQuantTable(kLuminanceQuantBase, 0, table), kResultBadQualityNumber);
    EXPECT_EQ(ScaleQuantTable(kLuminanceQuantBase, 256, table), kResultBadQualityNumber);
}

struct LayoutTablesCase {
    uint32_t layout;
    uint32_t components;
};

class SelectLayoutTablesTest : public ::testing::TestWithParam<LayoutTablesCase> {};

// Compares addresses, not contents: the returned lists must point at the shared base tables
// themselves. Slot 0 is luminance, later slots are chrominance, and the slots past the component
// count must be null.
TEST_P(SelectLayoutTablesTest, GreyLayoutsHaveLuminanceAndColourLayoutsChrominanceTwice) {
    const LayoutTablesCase& c = GetParam();
    const uint8_t* const* quant = nullptr;
    const uint8_t* const* dc = nullptr;
    const uint8_t* const* ac = nullptr;
    ASSERT_EQ(SelectLayoutTables(c.layout, &quant, &dc, &ac), kResultOk);
    EXPECT_EQ(kLayoutTables[c.layout].componentCount, c.components);
    const uint8_t* expectedQuant[4] = {};
    const uint8_t* expectedDc[4] = {};
    const uint8_t* expectedAc[4] = {};
    for (uint32_t slot = 0; slot < c.components; ++slot) {
        expectedQuant[slot] = slot == 0 ? kLuminanceQuantBase : kChrominanceQuantBase;
        expectedDc[slot] = slot == 0 ? kLuminanceDcSpec : kChrominanceDcSpec;
        expectedAc[slot] = slot == 0 ? kLuminanceAcSpec : kChrominanceAcSpec;
    }
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(quant[slot], expectedQuant[slot]) << slot;
        EXPECT_EQ(dc[slot], expectedDc[slot]) << slot;
        EXPECT_EQ(ac[slot], expectedAc[slot]) << slot;
    }
}

// Layouts 6, 7 and 13 have no components. They are still valid choices that return kResultOk, with
// all four slots null.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SelectLayoutTablesTest,
    ::testing::Values(LayoutTablesCase{0, 1}, LayoutTablesCase{1, 3}, LayoutTablesCase{2, 3}, LayoutTablesCase{3, 3},
                      LayoutTablesCase{4, 3}, LayoutTablesCase{5, 3}, LayoutTablesCase{6, 0}, LayoutTablesCase{7, 0},
                      LayoutTablesCase{8, 1}, LayoutTablesCase{9, 1}, LayoutTablesCase{10, 1},
                      LayoutTablesCase{11, 1}, LayoutTablesCase{12, 3}, LayoutTablesCase{13, 0}));

TEST(SelectLayoutTablesTest, LayoutBeyond13IsRejected) {
    const uint8_t* const* quant = nullptr;
    const uint8_t* const* dc = nullptr;
    const uint8_t* const* ac = nullptr;
    EXPECT_EQ(SelectLayoutTables(14, &quant, &dc, &ac), kResultBadLayout);
    // Taken as a signed number this would be -1 and slip under an upper limit, so the range check
    // has to be unsigned.
    EXPECT_EQ(SelectLayoutTables(0xFFFFFFFF, &quant, &dc, &ac), kResultBadLayout);
}

// slots is the number of components that get tables: three for the colour codes, one for grey.
struct QualityCase {
    uint8_t sampling;
    uint16_t quality;
    int slots;
};

class HeaderTablesTest : public ProprietaryHeaderTest, public ::testing::WithParamInterface<QualityCase> {};

TEST_P(HeaderTablesTest, HeaderInstallsScaledTablesForEachComponent) {
    const QualityCase& c = GetParam();
    ProprietaryHeader h;
    h.sampling = c.sampling;
    h.quality = c.quality;
    ASSERT_EQ(ReadHeaderOf(BuildHeader(h)), kResultOk);
    const MarkerState& marker = Markers(context_);
    // Reading the header fills the context's own areas in place, so the pointers set up by
    // PointTablesAtAreas must still lead to them, for unused slots too.
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(marker.quantTable[slot], context_->quantArea[slot]) << slot;
        EXPECT_EQ(marker.dcTable[slot], context_->dcSpecArea[slot]) << slot;
        EXPECT_EQ(marker.acTable[slot], context_->acSpecArea[slot]) << slot;
    }
    const int32_t zeroQuant[64] = {};
    const uint8_t zeroAc[kAcSpecSize] = {};
    for (int slot = 0; slot < 4; ++slot) {
        // A grey stream fills slot 0 alone. The quantisation and AC areas of the other slots must
        // still be zero.
        if (slot >= c.slots) {
            EXPECT_EQ(0, std::memcmp(context_->quantArea[slot], zeroQuant, sizeof zeroQuant)) << slot;
            EXPECT_EQ(0, std::memcmp(context_->acSpecArea[slot], zeroAc, kAcSpecSize)) << slot;
            continue;
        }
        const uint8_t* base = slot == 0 ? kLuminanceQuantBase : kChrominanceQuantBase;
        int32_t expected[64] = {};
        // The expected table comes from the scaler, which has its own tests above. What is checked
        // here is that the header passes on the right quality and picks the right base for the
        // slot.
        ASSERT_EQ(ScaleQuantTable(base, c.quality, expected), kResultOk);
        EXPECT_EQ(0, std::memcmp(context_->quantArea[slot], expected, sizeof expected)) << slot;
        EXPECT_EQ(0, std::memcmp(context_->dcSpecArea[slot], slot == 0 ? kLuminanceDcSpec : kChrominanceDcSpec,
                                 kDcSpecSize))
            << slot;
        EXPECT_EQ(0, std::memcmp(context_->acSpecArea[slot], slot == 0 ? kLuminanceAcSpec : kChrominanceAcSpec,
                                 kAcSpecSize))
            << slot;
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, HeaderTablesTest,
                         ::testing::Values(QualityCase{0x00, 50, 3}, QualityCase{0x10, 1, 3},
                                           QualityCase{0x20, 255, 3}, QualityCase{0x60, 90, 1}));

// Page header inside a TIFF strip.

std::vector<uint8_t> PageHeader(uint32_t length, uint8_t blockFlags, uint8_t sampling, uint8_t streamFlags,
                                uint16_t quality) {
    // Bytes past the 14 that the header's length announces are filler.
    std::vector<uint8_t> bytes(std::max<size_t>(length, 14), 0xAB);
    // Clears the fixed part, so that the bytes not set below are zero and the filler begins at
    // byte 14. The vector has at least 14 bytes even for a smaller length, which keeps these
    // writes in range.
    std::fill(bytes.begin(), bytes.begin() + 14, 0);
    test::PutLe32(bytes, 0, length);
    bytes[4] = blockFlags;
    bytes[5] = sampling;
    bytes[6] = streamFlags;
    test::PutLe16(bytes, 8, quality);
    return bytes;
}

// The length of 20 leaves 6 filler bytes that must be skipped before the 27-byte stamp, so the
// data starts at 20 + 27 = 47. Sampling 0x90 is code 1 with the interlace bit, which gives layout
// 3 and halves the 241 rows to 121.
TEST_F(ProprietaryHeaderTest, PageHeaderScramblesUpToTheStripEnd) {
    std::vector<uint8_t> bytes = PageHeader(20, 0x10, 0x90, 0x04, 60);
    Append(bytes, BuildStamp(4, 2, 24));
    const uint32_t dataStart = static_cast<uint32_t>(bytes.size());
    const std::vector<uint8_t> payload = Payload(1500);
    Append(bytes, Scrambled(payload));
    const std::vector<uint8_t> after = Payload(40);
    Append(bytes, after);
    Attach(bytes);
    // The page header carries no size, and the reader cannot know where the strip ends, so these
    // values must be in the context before it runs.
    frame().imageWidth = 320;
    frame().imageHeight = 241;
    proprietary().pageStripEnd = dataStart + 1500;

    ASSERT_EQ(ReadPageHeader(context_), kResultOk);
    EXPECT_EQ(frame().containerKind, kContainerTiffProprietary);
    EXPECT_EQ(frame().samplingLayout, 3u);
    EXPECT_EQ(proprietary().qualityNumber, 60u);
    EXPECT_EQ(proprietary().interlaced, 1u);
    EXPECT_EQ(frame().fullHeight, 241);
    EXPECT_EQ(frame().imageHeight, 121);
    EXPECT_NE(frame().flags & kFlagProgressive, 0u);
    EXPECT_NE(frame().flags & kFlagThumbnail, 0u);
    EXPECT_EQ(frame().scrambleStart, dataStart);
    // Unlike the file header, a page has a bounded region: the strip end minus the start of the
    // data.
    EXPECT_EQ(frame().scrambleLength, 1500u);

    std::vector<uint8_t> data(payload.size());
    ASSERT_EQ(ReadInput(context_, data.data(), static_cast<uint32_t>(data.size())), kResultOk);
    EXPECT_EQ(data, payload);
    std::vector<uint8_t> rest(after.size());
    // These bytes lie behind the strip end and were written plain. Getting them back unchanged
    // shows that restoring stops exactly at the end of the region.
    ASSERT_EQ(ReadInput(context_, rest.data(), static_cast<uint32_t>(rest.size())), kResultOk);
    EXPECT_EQ(rest, after);
}

TEST_F(ProprietaryHeaderTest, PageHeaderWithBadSamplingIsRejected) {
    Attach(PageHeader(14, 0, 0x30, 0, 50));
    EXPECT_EQ(ReadPageHeader(context_), kResultBadStream);
}

// Rounding up as (height + 1) / 2 would overflow a 32-bit signed value here, so the half has to be
// formed another way. The sampling byte 0xE0 is grey with the interlace bit.
TEST_F(ProprietaryHeaderTest, InterlacedPageOfTheLargestHeightHalvesWithoutOverflow) {
    Attach(PageHeader(14, 0, 0xE0, 0, 50));
    frame().imageHeight = 0x7FFFFFFF;
    ASSERT_EQ(ReadPageHeader(context_), kResultOk);
    EXPECT_EQ(frame().fullHeight, 0x7FFFFFFF);
    EXPECT_EQ(frame().imageHeight, 0x40000000);
}

TEST_F(ProprietaryHeaderTest, PageStripEndBeforeTheDataLeavesNothingScrambled) {
    std::vector<uint8_t> bytes = PageHeader(14, 0, 0x60, 0, 50);
    const std::vector<uint8_t> payload = Payload(64);
    Append(bytes, payload);
    Attach(bytes);
    // The data starts at 14, so end minus start would be -4, or a huge length if taken as
    // unsigned. The length must be 0 instead, and the payload, written plain, must come back
    // untouched.
    proprietary().pageStripEnd = 10;
    ASSERT_EQ(ReadPageHeader(context_), kResultOk);
    EXPECT_EQ(frame().scrambleLength, 0u);
    std::vector<uint8_t> data(payload.size());
    ASSERT_EQ(ReadInput(context_, data.data(), static_cast<uint32_t>(data.size())), kResultOk);
    EXPECT_EQ(data, payload);
}

// Buffer form: the caller's memory is the input buffer, served in place.

int32_t ServeCallerMemory(CodecContext* context, const uint8_t** window, uint32_t position, uint32_t* count,
                          int32_t* errorFlag) {
    // The window points straight into the caller's memory with no copy between, so whatever
    // restores the bytes it is given changes the caller's buffer.
    FrameFields& frame = Frame(context);
    if (position != kCurrentPosition) {
        // A seek past the end is held at the end, so the subtraction below cannot wrap around.
        frame.streamPosition = std::min(position, context->inputBufferSize);
    }
    const uint32_t n = std::min(*count, context->inputBufferSize - frame.streamPosition);
    *window = context->inputBuffer + frame.streamPosition;
    *count = n;
    *errorFlag = 0;
    // At the end of the memory the count comes back as 0 with kResultOk, so it is the caller's
    // task to notice a short read.
    frame.streamPosition += n;
    return kResultOk;
}

// The vector has at least 20 bytes whatever size is declared, so a case that declares 19 tests the
// check on the size field and does not depend on reading past the vector.
std::vector<uint8_t> Description(uint32_t size, int32_t width, int32_t height, uint16_t quality, uint8_t sampling,
                                 uint8_t version) {
    std::vector<uint8_t> bytes(std::max<uint32_t>(size, 20), 0);
    test::PutLe32(bytes, 0, size);
    test::PutLe32(bytes, 4, static_cast<uint32_t>(width));
    test::PutLe32(bytes, 8, static_cast<uint32_t>(height));
    test::PutLe16(bytes, 14, quality);
    bytes[16] = sampling;
    bytes[17] = version;
    return bytes;
}

// Tests the buffer form without a file. The input buffer belongs to the test body, so TearDown
// destroys the context but, unlike the file fixture, does not release input buffers.
class BufferHeaderTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        context_ = CreateCodecContext();
        ASSERT_NE(context_, nullptr);
        ResetCodecDefaults(context_, 0);
    }
    void TearDown() override {
        DestroyCodecContext(context_);
        KernelLeakCheck::TearDown();
    }

    // Sets up the input state by hand, in place of AttachInputFile, then reads the header. data is
    // not const because the payload is restored inside it, and description must stay alive during
    // the call, as the context gets a pointer to its bytes. A null description is passed on as
    // null.
    int32_t Read(std::vector<uint8_t>& data, const std::vector<uint8_t>* description) {
        context_->inputBuffer = data.data();
        context_->inputBufferSize = static_cast<uint32_t>(data.size());
        Frame(context_).fillInput = ServeCallerMemory;
        Frame(context_).streamPosition = 0;
        // No region is marked yet, so the length field at the front is read as it stands; the
        // header reader sets the real start.
        Frame(context_).scrambleStart = kNoScrambledRegion;
        context_->state.proprietary.description =
            description != nullptr ? reinterpret_cast<const BufferStreamHeader*>(description->data()) : nullptr;
        ResetInputWindow(context_);
        PointTablesAtAreas(context_);
        return ReadBufferHeader(context_);
    }

    FrameFields& frame() { return Frame(context_); }
    CodecContext* context_ = nullptr;
};

// The declared length counts its own 4 bytes and the prefix: 4 + 100 = 104 for version 0x10, 4 + 4
// + 60 = 68 with an option word. Only the payload is scrambled, and a test may declare a length
// that does not match.
std::vector<uint8_t> BufferData(uint32_t declaredLength, const std::vector<uint8_t>& prefix,
                                const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes(4);
    test::PutLe32(bytes, 0, declaredLength);
    Append(bytes, prefix);
    Append(bytes, Scrambled(payload));
    return bytes;
}

TEST_F(BufferHeaderTest, Version10RestoresTheCallersBufferFromOffset4) {
    const std::vector<uint8_t> payload = Payload(100);
    std::vector<uint8_t> data = BufferData(104, {}, payload);
    const std::vector<uint8_t> description = Description(20, 64, 48, 80, 0x10, 0x10);
    ASSERT_EQ(Read(data, &description), kResultOk);
    EXPECT_EQ(frame().scrambleStart, 4u);
    EXPECT_EQ(frame().scrambleLength, 100u);
    // The test has not called ReadInput, so the header reader itself must have restored the
    // payload in the caller's memory.
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 4, data.end()), payload);
    EXPECT_EQ(context_->inputBufferSize, 104u);
    EXPECT_EQ(Markers(context_).dataLength, 104u);
    EXPECT_EQ(Markers(context_).dataLimit, 104u);
    EXPECT_EQ(frame().imageWidth, 64);
    EXPECT_EQ(frame().imageHeight, 48);
    EXPECT_EQ(frame().fullHeight, 48);
    EXPECT_EQ(frame().samplingLayout, 3u);
    EXPECT_EQ(context_->state.proprietary.qualityNumber, 80u);
    EXPECT_EQ(frame().containerKind, kContainerProprietary);
    EXPECT_NE(frame().flags & kFlagMotionField, 0u);
    EXPECT_EQ(frame().flags & kFlagBufferVersion20, 0u);
}

TEST_F(BufferHeaderTest, Version20OptionWordOverridesTheDescription) {
    const std::vector<uint8_t> payload = Payload(60);
    // Option byte 0x06: both field flags; grey sampling, interlaced; quality 30.
    std::vector<uint8_t> data = BufferData(68, {0x06, 0xE0, 30, 0}, payload);
    // Differs from the option word on purpose: quality 80 against 30 and sampling 0x10 against
    // 0xE0. The height appears only here, so the full 481 rows come from the description.
    const std::vector<uint8_t> description = Description(24, 64, 481, 80, 0x10, 0x20);
    ASSERT_EQ(Read(data, &description), kResultOk);
    EXPECT_EQ(frame().scrambleStart, 8u);
    EXPECT_EQ(frame().scrambleLength, 60u);
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 8, data.end()), payload);
    EXPECT_EQ(context_->state.proprietary.optionByte, 0x06u);
    EXPECT_EQ(context_->state.proprietary.qualityNumber, 30u);
    EXPECT_EQ(frame().samplingLayout, 0u);
    EXPECT_EQ(frame().componentCount, 1);
    EXPECT_NE(frame().flags & kFlagBufferVersion20, 0u);
    EXPECT_NE(frame().flags & kFlagFieldOdd, 0u);
    EXPECT_NE(frame().flags & kFlagFieldEven, 0u);
    EXPECT_EQ(context_->state.proprietary.interlaced, 1u);
    EXPECT_EQ(frame().fullHeight, 481);
    // With the even field flag set the half is rounded down, as the even field of 481 rows has
    // 240.
    EXPECT_EQ(frame().imageHeight, 240);
}

// Version 0x10 has no option word and so no field flags. The same 481 rows then give 241, one more
// than in the test above.
TEST_F(BufferHeaderTest, InterlacedFieldWithoutEvenFlagRoundsUp) {
    std::vector<uint8_t> data = BufferData(24, {}, Payload(20));
    const std::vector<uint8_t> description = Description(20, 64, 481, 50, 0x80, 0x10);
    ASSERT_EQ(Read(data, &description), kResultOk);
    EXPECT_EQ(frame().imageHeight, 241);
    EXPECT_EQ(frame().fullHeight, 481);
}

// The buffer holds 24 bytes but declares 500. The failure must leave the memory exactly as it was,
// so nothing may be unscrambled before the length is known to fit.
TEST_F(BufferHeaderTest, DeclaredLengthBeyondTheCallersMemoryIsNotReadable) {
    std::vector<uint8_t> data = BufferData(500, {}, Payload(20));
    const std::vector<uint8_t> description = Description(20, 64, 48, 50, 0x00, 0x10);
    const std::vector<uint8_t> original = data;
    EXPECT_EQ(Read(data, &description), kResultShortInput);
    EXPECT_EQ(data, original);
}

TEST_F(BufferHeaderTest, MalformedDescriptionsAndPrefixesAreRejected) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        std::vector<uint8_t> description;
        // Tells a missing description from one that is there, since the vector is left empty for
        // the first.
        bool present;
    };
    const Case cases[] = {
        {"no description", BufferData(24, {}, Payload(20)), {}, false},
        {"description of 19 bytes", BufferData(24, {}, Payload(20)), Description(19, 8, 8, 50, 0, 0x10), true},
        {"version 0x21", BufferData(24, {}, Payload(20)), Description(20, 8, 8, 50, 0, 0x21), true},
        {"sampling code 3", BufferData(24, {}, Payload(20)), Description(20, 8, 8, 50, 0x30, 0x10), true},
        {"length shorter than its own field", BufferData(3, {}, {}), Description(20, 8, 8, 50, 0, 0x10), true},
        {"length shorter than the option word", BufferData(6, {0, 0}, {}), Description(20, 8, 8, 50, 0, 0x20),
         true},
    };
    for (const Case& c : cases) {
        // Read needs a vector it can change, and the cases are const.
        std::vector<uint8_t> data = c.data;
        EXPECT_EQ(Read(data, c.present ? &c.description : nullptr), kResultBadStream) << c.what;
    }
}

// A quality out of range has its own result code, so this case cannot join the table above, which
// expects kResultBadStream.
TEST_F(BufferHeaderTest, QualityZeroIsRejected) {
    std::vector<uint8_t> data = BufferData(24, {}, Payload(20));
    const std::vector<uint8_t> description = Description(20, 8, 8, 0, 0, 0x10);
    EXPECT_EQ(Read(data, &description), kResultBadQualityNumber);
}

}  // namespace
}  // namespace vorn
