/*
 * Follows a codec context through its life: creation, defaults, attaching a file, filling the
 * input window and the first checks of the header pass. Attaching looks at the first two bytes to
 * choose the container, and FillFromFile then hands out the file piece by piece, undoing the
 * scrambled region on the way. The calls share their state through the context's frame fields,
 * such as streamPosition and decoderState. AttachedFile bundles the set-up and the teardown, which
 * ends with the context because the other steps still need it.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/context.h"
#include "frame/scramble.h"
#include "streams/byte_reader.h"
#include "support/test_support.h"

namespace vorn {
namespace {

using test::KernelLeakCheck;
using test::TempPath;
using test::WriteFileBytes;

class ContextTest : public KernelLeakCheck {};

TEST_F(ContextTest, ContextIsAlignedZeroFilledAndFreedThroughItsBase) {
    CodecContext* context = CreateCodecContext();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(context) % 32, 0u);
    EXPECT_EQ(Frame(context).imageWidth, 0);
    EXPECT_EQ(context->inputBuffer, nullptr);
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    DestroyCodecContext(context);
}

TEST_F(ContextTest, FailedAllocationGivesNoContext) {
    KernelTestFailAllocation(1);
    EXPECT_EQ(CreateCodecContext(), nullptr);
}

// requested goes into ResetCodecDefaults; the other fields are what the frame must hold
// afterwards. layout differs from requested where the request is replaced.
struct LayoutCase {
    uint32_t requested;
    uint32_t layout;
    uint32_t colourModel;
    int32_t components;
};

class DefaultLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DefaultLayoutTest, LayoutChoosesModelAndFactors) {
    const LayoutCase& c = GetParam();
    CodecContext* context = CreateCodecContext();
    ASSERT_NE(context, nullptr);
    ResetCodecDefaults(context, c.requested);
    const FrameFields& frame = Frame(context);
    EXPECT_EQ(frame.samplingLayout, c.layout);
    EXPECT_EQ(frame.colourModel, c.colourModel);
    EXPECT_EQ(frame.componentCount, c.components);
    // Both comparisons index the tables with the expected values, not with those in the frame, so
    // a wrongly chosen layout or model cannot vouch for itself.
    EXPECT_EQ(0, std::memcmp(frame.hSampling, kSamplingLayouts[c.layout].hFactor, sizeof frame.hSampling));
    EXPECT_EQ(0, std::memcmp(frame.componentBits, kColourModels[c.colourModel].componentBits,
                             sizeof frame.componentBits));
    DestroyCodecContext(context);
}

// Requests 6, 13 and 200 fall back to layout 1 with three components, while 9 to 12 are kept as
// asked.
INSTANTIATE_TEST_SUITE_P(Layouts, DefaultLayoutTest,
                         ::testing::Values(LayoutCase{0, 0, 0, 1}, LayoutCase{1, 1, 2, 3}, LayoutCase{3, 3, 2, 3},
                                           LayoutCase{5, 5, 2, 3}, LayoutCase{6, 1, 2, 3},
                                           LayoutCase{9, 9, 0, 1}, LayoutCase{10, 10, 6, 1},
                                           LayoutCase{11, 11, 7, 1}, LayoutCase{12, 12, 8, 3},
                                           LayoutCase{13, 1, 2, 3}, LayoutCase{200, 1, 2, 3}));

TEST_F(ContextTest, DefaultsAreTheDocumentedOnes) {
    CodecContext* context = CreateCodecContext();
    ASSERT_NE(context, nullptr);
    ResetCodecDefaults(context, 0);
    const FrameFields& frame = Frame(context);
    EXPECT_EQ(frame.stripWidth, kWholeImage);
    EXPECT_EQ(frame.stripHeight, kWholeImage);
    EXPECT_EQ(frame.samplePrecision, 8u);
    EXPECT_EQ(frame.densityUnit, kDensityNone);
    EXPECT_EQ(frame.regionRight, kWholeImage);
    EXPECT_EQ(frame.regionBottom, kWholeImage);
    EXPECT_EQ(frame.pageNumber, 1);
    // The encoder's defaults.
    EXPECT_EQ(frame.passes, 1);
    EXPECT_EQ(context->state.proprietary.qualityNumber, 25u);
    EXPECT_EQ(Markers(context).searchWindow, 4000);
    // 0xFF introduces a marker and is never a marker code itself, so it cannot be mistaken for one
    // already read.
    EXPECT_EQ(Markers(context).lastMarker, 0xFF);
    EXPECT_EQ(context->coefficientBlocks[31], context->coefficientArea[31]);
    DestroyCodecContext(context);
}

// Opens a file holding bytes and attaches it to a fresh context.
class AttachedFile {
public:
    AttachedFile(const std::vector<uint8_t>& bytes, uint32_t inputBufferSize = 0)
        : path_(TempPath("input.bin")) {
        WriteFileBytes(path_, bytes);
        context_ = CreateCodecContext();
        file_ = KernelFileOpen(path_.c_str(), kKernelOpenRead, kKernelPermitRead);
        // The size has to be in place before the attach, which turns a zero into the default.
        context_->inputBufferSize = inputBufferSize;
        result_ = AttachInputFile(file_, context_, nullptr);
    }
    // Runs after a failed attach too, so the shutdown and release calls must cope with buffers
    // that were never kept. The context is destroyed last because the calls before it still use
    // it.
    ~AttachedFile() {
        ShutdownCodec(context_);
        ReleaseInputBuffers(context_);
        KernelFileClose(file_);
        DestroyCodecContext(context_);
    }
    CodecContext* context() const { return context_; }
    int32_t result() const { return result_; }

private:
    std::string path_;
    CodecContext* context_ = nullptr;
    KernelFile file_ = kKernelBadHandle;
    int32_t result_ = 0;
};

struct SniffCase {
    std::vector<uint8_t> start;
    uint32_t kind;
    bool vcFlag;
};

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, FirstTwoBytesChooseTheContainer) {
    const SniffCase& c = GetParam();
    // The rest of the file is zero, so the first two bytes alone make the cases differ.
    std::vector<uint8_t> bytes(64, 0);
    std::copy(c.start.begin(), c.start.end(), bytes.begin());
    AttachedFile file(bytes);
    ASSERT_EQ(file.result(), kResultOk);
    EXPECT_EQ(Frame(file.context()).containerKind, c.kind);
    EXPECT_EQ((Frame(file.context()).flags & kFlagVcSignature) != 0, c.vcFlag);
    // Looking at the signature must not use it up: the first fill still has to start at byte 0.
    EXPECT_EQ(Frame(file.context()).streamPosition, 0u);
}

// JPEG is the answer for whatever matches no other signature. Case and pairing matter: 'v','o' and
// 'I','M' both end up there.
INSTANTIATE_TEST_SUITE_P(
    Signatures, SniffTest,
    ::testing::Values(SniffCase{{'I', 'I'}, kContainerTiff, false}, SniffCase{{'M', 'M'}, kContainerTiff, false},
                      SniffCase{{'V', 'O'}, kContainerProprietary, false},
                      SniffCase{{'V', 'o'}, kContainerProprietary, false},
                      SniffCase{{'V', 'C'}, kContainerProprietary, true},
                      SniffCase{{0xFF, 0xD8}, kContainerJpeg, false}, SniffCase{{'I', 'M'}, kContainerJpeg, false},
                      SniffCase{{'v', 'o'}, kContainerJpeg, false}));

// KernelLeakCheck already brings the test base class, so the parameter comes from
// WithParamInterface; TestWithParam would add that base a second time.
class ShortFileTest : public KernelLeakCheck, public ::testing::WithParamInterface<size_t> {};

TEST_P(ShortFileTest, FilesShorterThanTwoBytesAreRejectedWithoutLeaks) {
    AttachedFile file(std::vector<uint8_t>(GetParam(), 0xFF));
    EXPECT_EQ(file.result(), kResultReadFailed);
    EXPECT_EQ(file.context()->inputBuffer, nullptr);
    EXPECT_EQ(file.context()->segmentBuffer, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShortFileTest, ::testing::Values(0u, 1u));

TEST_F(ContextTest, InputBufferSizeZeroMeans1024) {
    AttachedFile file(std::vector<uint8_t>(4000, 0x11));
    ASSERT_EQ(file.result(), kResultOk);
    EXPECT_EQ(file.context()->inputBufferSize, 1024u);
    const uint8_t* window = nullptr;
    // count goes in as the number of bytes wanted and comes back as the number delivered, here
    // limited by the 1024-byte buffer. errorFlag starts at 1 to show that the fill clears it.
    uint32_t count = 3000;
    int32_t errorFlag = 1;
    ASSERT_EQ(FillFromFile(file.context(), &window, kCurrentPosition, &count, &errorFlag), kResultOk);
    EXPECT_EQ(count, 1024u);
    EXPECT_EQ(errorFlag, 0);
    EXPECT_EQ(Frame(file.context()).streamPosition, 1024u);
}

TEST_F(ContextTest, EndOfFileShowsAsAnEmptyAnswer) {
    AttachedFile file(std::vector<uint8_t>(10, 0x11));
    ASSERT_EQ(file.result(), kResultOk);
    const uint8_t* window = nullptr;
    uint32_t count = 100;
    int32_t errorFlag = 1;
    // Starting at offset 4 of a 10-byte file leaves 6 bytes, so a short answer is still a success.
    ASSERT_EQ(FillFromFile(file.context(), &window, 4, &count, &errorFlag), kResultOk);
    EXPECT_EQ(count, 6u);
    count = 100;
    ASSERT_EQ(FillFromFile(file.context(), &window, kCurrentPosition, &count, &errorFlag), kResultOk);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(errorFlag, 0);
}

TEST_F(ContextTest, FailedReadIsReportedAsReadFailure) {
    AttachedFile file(std::vector<uint8_t>(10, 0x11));
    ASSERT_EQ(file.result(), kResultOk);
    // Armed only after the attach, which reads the file itself and would otherwise meet the
    // failure first.
    KernelTestFailRead(1);
    const uint8_t* window = nullptr;
    uint32_t count = 4;
    int32_t errorFlag = 0;
    EXPECT_EQ(FillFromFile(file.context(), &window, kCurrentPosition, &count, &errorFlag), kResultReadFailed);
}

struct ScrambleCase {
    uint32_t start;
    uint32_t length;
};

class UnscrambleTest : public KernelLeakCheck, public ::testing::WithParamInterface<ScrambleCase> {};

// The file holds bytes i & 0xFF, scrambled inside the region; reading it in
// 1024-byte fills must give back exactly the plain bytes, whatever the fill
// boundaries cut.
TEST_P(UnscrambleTest, RegionIsRestoredExactlyAcrossFills) {
    const ScrambleCase& c = GetParam();
    std::vector<uint8_t> plain(3000);
    for (size_t i = 0; i < plain.size(); ++i) {
        // The step 7 is odd, so the values run through all 256 bytes before repeating and a shift
        // by one byte shows up.
        plain[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    std::vector<uint8_t> stored = plain;
    // The whole file is scrambled in a single call, while the filter restores it fill by fill; the
    // two must agree wherever a fill ends.
    ScrambleRegion(stored.data(), static_cast<uint32_t>(stored.size()), 0, c.start, c.length);
    AttachedFile file(stored);
    ASSERT_EQ(file.result(), kResultOk);
    Frame(file.context()).scrambleStart = c.start;
    Frame(file.context()).scrambleLength = c.length;

    std::vector<uint8_t> read;
    uint32_t position = 0;
    for (;;) {
        const uint8_t* window = nullptr;
        // Asks for more than the buffer holds. The 3000 bytes arrive as 1024, 1024 and 952, and
        // then a count of 0 ends the loop.
        uint32_t count = 65534;
        int32_t errorFlag = 0;
        ASSERT_EQ(FillFromFile(file.context(), &window, position, &count, &errorFlag), kResultOk);
        if (count == 0) {
            break;
        }
        // Copied before the next call, since a fill may reuse the memory behind window.
        read.insert(read.end(), window, window + count);
        position = kCurrentPosition;
    }
    EXPECT_EQ(read, plain);
}

// The regions cross a fill boundary, start right on one, or put one byte on each side of it. With
// start 24 and length 0xFFFFFFFF a 32-bit end would wrap to 23, and 2047 + 1026 = 3073 lies past
// the end of the file. A zero length leaves the file plain.
INSTANTIATE_TEST_SUITE_P(Regions, UnscrambleTest,
                         ::testing::Values(ScrambleCase{1000, 100}, ScrambleCase{1024, 1},
                                           ScrambleCase{1023, 2}, ScrambleCase{24, 0xFFFFFFFF},
                                           ScrambleCase{2047, 1026}, ScrambleCase{0, 0}));

TEST_F(ContextTest, HeaderPassRefusesAStartedDecoderAndAMissingSource) {
    CodecContext* context = CreateCodecContext();
    ASSERT_NE(context, nullptr);
    ResetCodecDefaults(context, 0);
    EXPECT_EQ(ReadHeaders(context), kResultNotAttached);
    // Still no source is attached, yet the answer changes, so the decoder state is checked before
    // the source.
    Frame(context).decoderState = 2;
    EXPECT_EQ(ReadHeaders(context), kResultAlreadyCoding);
    ShutdownCodec(context);
    EXPECT_EQ(Frame(context).decoderState, 0u);
    DestroyCodecContext(context);
}

TEST_F(ContextTest, FileStartingWithTiffOrderIsReadAsTiffAndRejected) {
    std::vector<uint8_t> bytes(100, 0);
    bytes[0] = 'I';
    bytes[1] = 'I';
    bytes[2] = 0x2A;
    AttachedFile file(bytes);
    // The attach judges only the two order bytes and succeeds. The zero directory offset in bytes
    // 4 to 7 is left for the header pass, which refuses the file.
    ASSERT_EQ(file.result(), kResultOk);
    EXPECT_EQ(ReadHeaders(file.context()), kResultBadStream);
}

TEST_F(ContextTest, ShutdownOnAFreshContextIsHarmless) {
    CodecContext* context = CreateCodecContext();
    ASSERT_NE(context, nullptr);
    ShutdownCodec(context);
    // The second call finds nothing left to stop and must do no harm; neither defaults nor a file
    // were ever set.
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    DestroyCodecContext(context);
}

}  // namespace
}  // namespace vorn
