/*
 * Tests fltInfo from the host's side, on small streams that the builders assemble in memory. Most
 * tests call InfoTest::Info, which writes the bytes to a file, fills the record with a marker
 * byte, runs the call and leaves the outcome in info_ for the checks that follow. Because of that
 * marker, a test can tell a field the filter wrote from one it left to the host. Parameterised
 * suites cover names, formats, sizes and densities. The last suite makes allocations and reads
 * fail one at a time and checks the result and the live blocks.
 */
#include <cstring>
#include <string>
#include <vector>

#include "decoder/jpeg_builder.h"
#include "decoder/proprietary_builder.h"
#include "support/test_support.h"
#include "vornflt/vornflt.h"

namespace vorn {
namespace {

using test::Append;
using test::BuildHeader;
using test::BuildJpeg;
using test::BuildStamp;
using test::JpegHeader;
using test::KernelLeakCheck;
using test::ProprietaryHeader;

// A host record that still shows what the host put in it: fields the filter
// must not write keep these values.
constexpr uint8_t kHostFill = 0xA5;
// Four fill bytes read as one 32-bit field. All four are equal, so the value does not depend on
// byte order.
constexpr int32_t kHostWord = static_cast<int32_t>(0xA5A5A5A5);

// The host's side of fltInfo: it opens the file, passes the handle and
// closes the file itself.
class InfoTest : public KernelLeakCheck {
protected:
    // Runs one complete call and returns its result. Each use overwrites info_, so the fields have
    // to be checked before the next call.
    int32_t Info(const std::vector<uint8_t>& bytes, int32_t page = 1) {
        const std::string path = test::TempPath("info.bin");
        test::WriteFileBytes(path, bytes);
        const KernelFile file = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
        // An ASSERT cannot be used in a function that returns a value, so a failed open is
        // recorded here and the call still goes ahead.
        EXPECT_NE(file, kKernelBadHandle);
        // Filling before every call keeps an earlier call's values from passing for fresh ones.
        std::memset(&info_, kHostFill, sizeof info_);
        InfoRequest request{};
        request.fileHandle = file;
        request.fileInfo = &info_;
        request.loadOptions.pageNumber = page;
        const int32_t result = fltInfo(&request);
        KernelFileClose(file);
        return result;
    }

    // The length is bounded because a record the filter never wrote holds only fill bytes and has
    // no terminator.
    std::string Name() const { return std::string(info_.name, strnlen(info_.name, sizeof info_.name)); }

    // The bits of infoFlags that the filter answers for; the others are the host's.
    uint32_t FilterFlags() const { return info_.infoFlags & kFilterFlags; }
    // The complement of FilterFlags; these bits must still show the fill pattern after a
    // successful call.
    uint32_t HostFlags() const { return info_.infoFlags & ~kFilterFlags; }

    static constexpr uint32_t kFilterFlags = kInfoProgressive | kInfoHasStamp | kInfoLossless | kInfoTiffContainer;

    FileInfoRecord info_{};
};

TEST_F(InfoTest, NullRequestOrRecordIsMissingAndAllocatesNothing) {
    EXPECT_EQ(fltInfo(nullptr), kResultMissingArgument);
    InfoRequest request{};
    // The zeroed request has no record to write to. The allocation count covers both calls, so the
    // arguments must be checked before any memory is taken.
    EXPECT_EQ(fltInfo(&request), kResultMissingArgument);
    EXPECT_EQ(KernelTestAllocationCount(), 0u);
}

TEST_F(InfoTest, FilesShorterThanTwoBytesCannotBeRead) {
    EXPECT_EQ(Info({}), kResultReadFailed);
    EXPECT_EQ(Info({0xFF}), kResultReadFailed);
}

TEST_F(InfoTest, ProprietaryFileReportsFormat5AndTheHeadersFields) {
    ProprietaryHeader h;
    h.width = 227;
    h.height = 149;
    h.xDensity = 150;
    h.yDensity = 75;
    h.rowOrder = 0;
    ASSERT_EQ(Info(BuildHeader(h)), kResultSuccess);
    EXPECT_EQ(info_.format, 5);
    EXPECT_EQ(Name(), "VORN Proprietary");
    EXPECT_EQ(info_.width, 227);
    EXPECT_EQ(info_.height, 149);
    EXPECT_EQ(info_.bitsPerPixel, 24);
    // 227 pixels of 3 bytes make 681, padded to 684 bytes a row.
    EXPECT_EQ(info_.sizeBytes, 684u * 149);
    EXPECT_EQ(info_.xResolution, 150);
    EXPECT_EQ(info_.yResolution, 75);
    // Goes with the row order of 0 set above; the JPEG tests expect 1.
    EXPECT_EQ(info_.orientation, 4);
    EXPECT_EQ(info_.colourOrder, 1);
    EXPECT_EQ(info_.pageNumber, 1);
    EXPECT_EQ(info_.totalPages, 1);
    EXPECT_EQ(FilterFlags(), 0u);
    // What the filter does not fill stays the host's, also the other bits of infoFlags.
    EXPECT_EQ(HostFlags(), static_cast<uint32_t>(kHostWord) & ~kFilterFlags);
    EXPECT_EQ(static_cast<int32_t>(info_.hostWord0), kHostWord);
    EXPECT_EQ(static_cast<int32_t>(info_.hostWord36), kHostWord);
    EXPECT_EQ(static_cast<int32_t>(info_.ifdOffset), kHostWord);
    EXPECT_EQ(info_.hostBytes92[0], kHostFill);
    // The name is 16 characters long, so this byte lies beyond its terminator. Zero here shows
    // that the rest of the field is cleared and does not keep the fill.
    EXPECT_EQ(info_.name[19], 0);
}

// The header and the stamp switch describe the input; the fields from name on are the expected
// report.
struct ProprietaryCase {
    const char* what;
    ProprietaryHeader header;
    bool stamp;
    const char* name;
    int32_t height;
    int32_t bitsPerPixel;
    uint32_t infoFlags;
};

ProprietaryHeader Header(const char* signature, uint8_t sampling, uint16_t height, uint8_t streamFlags) {
    ProprietaryHeader h;
    h.signature = signature;
    h.sampling = sampling;
    h.height = height;
    h.streamFlags = streamFlags;
    // Keeps the depth consistent with the sampling byte: the bits under 0x70 equal to 0x60 mean
    // grey and 8 bits, others 24. The top bit is masked out, so 0x80 gives 24.
    h.bitsPerPixel = (sampling & 0x70) == 0x60 ? 8 : 24;
    return h;
}

class ProprietaryInfoTest : public InfoTest, public ::testing::WithParamInterface<ProprietaryCase> {};

TEST_P(ProprietaryInfoTest, ReportsNameHeightDepthAndFlags) {
    const ProprietaryCase& c = GetParam();
    ProprietaryHeader h = c.header;
    if (c.stamp) {
        // The flag and the appended stamp go together: the header announces the block that follows
        // it. The flag has to be set before BuildHeader runs.
        h.blockFlags = 0x10;
    }
    std::vector<uint8_t> bytes = BuildHeader(h);
    if (c.stamp) {
        Append(bytes, BuildStamp(4, 2, 8));
    }
    ASSERT_EQ(Info(bytes), kResultSuccess);
    EXPECT_EQ(info_.format, 5);
    EXPECT_EQ(Name(), c.name);
    EXPECT_EQ(info_.height, c.height);
    EXPECT_EQ(info_.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(FilterFlags(), c.infoFlags);
}

// The progressive name and flag 0x2 come with stream flag 0x04, not with the signature: the last
// case is signed "Vorn" without that flag and is still "VORN Proprietary". A stamp adds 0x4, so
// both together give 0x6. With sampling 0x80 a height of 240 is reported doubled as 480, while 481
// is reported as it stands.
INSTANTIATE_TEST_SUITE_P(
    Variants, ProprietaryInfoTest,
    ::testing::Values(
        ProprietaryCase{"sequential", Header("VORN", 0x00, 100, 0), false, "VORN Proprietary", 100, 24, 0},
        ProprietaryCase{"grey", Header("VORN", 0x60, 100, 0), false, "VORN Proprietary", 100, 8, 0},
        ProprietaryCase{"stamp", Header("VORN", 0x10, 100, 0), true, "VORN Proprietary", 100, 24, 0x4},
        ProprietaryCase{"progressive", Header("Vorn", 0x20, 100, 0x04), false, "Progressive VORN", 100, 24, 0x2},
        ProprietaryCase{"progressive with stamp", Header("Vorn", 0x00, 100, 0x04), true, "Progressive VORN", 100,
                        24, 0x6},
        ProprietaryCase{"interlaced fields", Header("VORN", 0x80, 240, 0), false, "VORN Proprietary", 480, 24, 0},
        ProprietaryCase{"interlaced frame", Header("Vorn", 0x80, 481, 0), false, "VORN Proprietary", 481, 24, 0}),
    [](const ::testing::TestParamInfo<ProprietaryCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name) {
            // GoogleTest accepts only letters, digits and underscores in these names, so
            // "interlaced fields" becomes "interlaced_fields".
            ch = ch == ' ' ? '_' : ch;
        }
        return name;
    });

// A header with the builder's default densities must leave both fields at the fill value instead
// of writing zero or a guess.
TEST_F(InfoTest, NoDensitiesLeaveTheHostsResolution) {
    ASSERT_EQ(Info(BuildHeader(ProprietaryHeader{})), kResultSuccess);
    EXPECT_EQ(info_.xResolution, kHostWord);
    EXPECT_EQ(info_.yResolution, kHostWord);
}

struct SizeCase {
    uint16_t width;
    uint16_t height;
    uint8_t sampling;
    uint32_t sizeBytes;
};

class SizeBytesTest : public InfoTest, public ::testing::WithParamInterface<SizeCase> {};

// Rows are padded to four bytes: 1 pixel of 24 bits takes 4, 5 take 16, 13 grey pixels 16.
TEST_P(SizeBytesTest, RowsArePaddedToFourBytes) {
    const SizeCase& c = GetParam();
    ProprietaryHeader h;
    h.width = c.width;
    h.height = c.height;
    h.sampling = c.sampling;
    // The depth has to match the sampling byte, as in Header above; 0x60 is the only grey sampling
    // in these cases.
    h.bitsPerPixel = c.sampling == 0x60 ? 8 : 24;
    ASSERT_EQ(Info(BuildHeader(h)), kResultSuccess);
    EXPECT_EQ(info_.sizeBytes, c.sizeBytes);
}

// 6 x 3 in colour is 18 bytes padded to 20, times 3 rows: 60. At 65535 x 65535 a row takes 196608
// bytes and the total is about 12.9 billion, too large for 32 bits. The expected value is the
// maximum, whereas plain wrapping would give 4294770688. Width 0 is accepted and gives size 0.
INSTANTIATE_TEST_SUITE_P(Sizes, SizeBytesTest,
                         ::testing::Values(SizeCase{1, 1, 0x00, 4}, SizeCase{3, 2, 0x00, 24}, SizeCase{5, 1, 0x00, 16},
                                           SizeCase{6, 3, 0x00, 60}, SizeCase{13, 7, 0x60, 112},
                                           SizeCase{65535, 65535, 0x00, 0xFFFFFFFF}, SizeCase{0, 10, 0x00, 0}));

TEST_F(InfoTest, VcStreamsAreNotReadByTheHeaderPass) {
    std::vector<uint8_t> bytes = BuildHeader(ProprietaryHeader{});
    // Turns the signature's first two letters from "VO" into "VC" and leaves the rest of the
    // header intact, so the refusal can only come from the signature.
    bytes[1] = 'C';
    EXPECT_EQ(Info(bytes), kResultBadStream);
}

// Sampling 0x30 is refused. The fields still hold the fill afterwards, so the record may be
// written only once the header has been accepted.
TEST_F(InfoTest, HeaderErrorsAreReturnedAndNothingIsWritten) {
    ProprietaryHeader h;
    h.sampling = 0x30;
    EXPECT_EQ(Info(BuildHeader(h)), kResultBadStream);
    EXPECT_EQ(info_.format, kHostWord);
    EXPECT_EQ(info_.width, kHostWord);
    EXPECT_EQ(info_.name[0], static_cast<char>(kHostFill));
}

TEST_F(InfoTest, HostHandleStaysOpenAndUsable) {
    const std::string path = test::TempPath("open.bin");
    test::WriteFileBytes(path, BuildHeader(ProprietaryHeader{}));
    const KernelFile file = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
    ASSERT_NE(file, kKernelBadHandle);
    // Counted with the host's handle already open, so an equal count afterwards means that the
    // filter neither closed it nor left another one open.
    const uint32_t handles = KernelTestOpenHandles();
    FileInfoRecord info{};
    InfoRequest request{};
    request.fileHandle = file;
    request.fileInfo = &info;
    request.loadOptions.pageNumber = 1;
    ASSERT_EQ(fltInfo(&request), kResultSuccess);
    EXPECT_EQ(KernelTestOpenHandles(), handles);
    // The call may have moved the file position, so the host rewinds before it reads the signature
    // back.
    ASSERT_EQ(KernelFileSeek(file, 0, kKernelSeekSet), 0);
    char signature[4] = {};
    EXPECT_EQ(KernelFileRead(file, signature, 4), 4);
    EXPECT_EQ(std::string(signature, 4), "VORN");
    KernelFileClose(file);
}

// Width and height are not repeated as expectations; the test takes them from the header it built.
struct JpegCase {
    const char* what;
    JpegHeader header;
    int32_t format;
    const char* name;
    int32_t bitsPerPixel;
    int32_t colourOrder;
    uint32_t infoFlags;
};

// Sets only what the cases vary; the remaining fields keep the builder's defaults.
JpegHeader Jpeg(uint8_t marker, uint8_t precision, std::vector<test::JpegComponent> components) {
    JpegHeader h;
    h.frameMarker = marker;
    h.precision = precision;
    h.components = std::move(components);
    return h;
}

class JpegInfoTest : public InfoTest, public ::testing::WithParamInterface<JpegCase> {};

TEST_P(JpegInfoTest, FirstComponentSamplingPicksTheFormat) {
    const JpegCase& c = GetParam();
    ASSERT_EQ(Info(BuildJpeg(c.header)), kResultSuccess);
    EXPECT_EQ(info_.format, c.format);
    EXPECT_EQ(Name(), c.name);
    EXPECT_EQ(info_.width, c.header.width);
    EXPECT_EQ(info_.height, c.header.height);
    EXPECT_EQ(info_.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(info_.colourOrder, c.colourOrder);
    EXPECT_EQ(FilterFlags(), c.infoFlags);
    EXPECT_EQ(info_.orientation, 1);
    // Rounds the row's bits up to whole 32-bit words. For example, 5 pixels of 12 bits are 60
    // bits: (60 + 31) / 8 = 11, and clearing the low two bits gives 8 bytes.
    const uint32_t lineBytes = ((c.header.width * static_cast<uint32_t>(c.bitsPerPixel) + 31) / 8) & ~3u;
    EXPECT_EQ(info_.sizeBytes, lineBytes * c.header.height);
}

// Only a first component with horizontal factor 2 leaves format 10: 2 x 2 gives 21 and 2 x 1 gives
// 23. The 12-bit grey frames report their real depth and colour order 2. Marker 0xC2 sets flag 0x2
// and marker 0xC3 sets 0x400, each with its own name.
INSTANTIATE_TEST_SUITE_P(
    Streams, JpegInfoTest,
    ::testing::Values(JpegCase{"baseline_1x1", Jpeg(0xC0, 8, {{1, 1}, {1, 1}, {1, 1}}), 10, "JPEG", 24, 1, 0},
                      JpegCase{"baseline_1x2", Jpeg(0xC0, 8, {{1, 2}, {1, 1}, {1, 1}}), 10, "JPEG", 24, 1, 0},
                      JpegCase{"baseline_2x2", Jpeg(0xC0, 8, {{2, 2}, {1, 1}, {1, 1}}), 21, "JPEG", 24, 1, 0},
                      JpegCase{"baseline_2x1", Jpeg(0xC0, 8, {{2, 1}, {1, 1}, {1, 1}}), 23, "JPEG", 24, 1, 0},
                      JpegCase{"grey", Jpeg(0xC0, 8, {{1, 1}}), 10, "JPEG", 8, 1, 0},
                      JpegCase{"progressive_2x2", Jpeg(0xC2, 8, {{2, 2}, {1, 1}, {1, 1}}), 21, "Progressive JPEG",
                               24, 1, 0x2},
                      JpegCase{"extended_12bit_grey", Jpeg(0xC1, 12, {{1, 1}}), 10, "JPEG", 12, 2, 0},
                      JpegCase{"lossless_12bit_grey", Jpeg(0xC3, 12, {{1, 1}}), 10, "Lossless JPEG", 12, 2, 0x400}),
    [](const ::testing::TestParamInfo<JpegCase>& info) { return std::string(info.param.what); });

// A unit of -1 is the case in which the host's values must survive. Unit 0 differs from it: its
// numbers are reported unchanged.
struct DensityCase {
    int unit;
    uint16_t x;
    uint16_t y;
    int32_t xResolution;
    int32_t yResolution;
};

class JpegDensityTest : public InfoTest, public ::testing::WithParamInterface<DensityCase> {};

TEST_P(JpegDensityTest, CentimetresBecomeInchesAndNoUnitLeavesTheHostsValues) {
    const DensityCase& c = GetParam();
    JpegHeader h;
    h.jfifUnit = c.unit;
    h.xDensity = c.x;
    h.yDensity = c.y;
    ASSERT_EQ(Info(BuildJpeg(h)), kResultSuccess);
    EXPECT_EQ(info_.xResolution, c.xResolution);
    EXPECT_EQ(info_.yResolution, c.yResolution);
}

// (d × 254 + 50) / 100: 100 → 254, 118 → 300 (299.72 rounded), 1 → 3.
INSTANTIATE_TEST_SUITE_P(Units, JpegDensityTest,
                         ::testing::Values(DensityCase{2, 100, 100, 254, 254}, DensityCase{2, 118, 1, 300, 3},
                                           DensityCase{1, 72, 300, 72, 300}, DensityCase{0, 1, 2, 1, 2},
                                           DensityCase{-1, 0, 0, kHostWord, kHostWord}));

TEST_F(InfoTest, ReportsThePageAskedFor) {
    // Info passes page 1 by default, and that is the number expected back.
    ASSERT_EQ(Info(BuildJpeg(JpegHeader{})), kResultSuccess);
    EXPECT_EQ(info_.pageNumber, 1);
    EXPECT_EQ(info_.totalPages, 1);
}

// Every allocation of the call may fail: the result is then -1, otherwise the
// normal one, and nothing is left behind either way.
struct FailureFile {
    const char* what;
    std::vector<uint8_t> bytes;
};

class AllocationFailureTest : public InfoTest, public ::testing::WithParamInterface<FailureFile> {};

TEST_P(AllocationFailureTest, EveryAllocationFailureGivesNoMemoryAndLeaksNothing) {
    const std::vector<uint8_t>& bytes = GetParam().bytes;
    // Resetting first makes the count below cover this one call alone. It then serves as the upper
    // limit for the failures to inject.
    KernelTestReset();
    const int32_t normal = Info(bytes);
    const uint32_t allocations = KernelTestAllocationCount();
    ASSERT_GT(allocations, 0u);
    const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
    // Runs one step past the last allocation. No failure is hit there, so the result must equal
    // the normal one, which for the "bad" file is itself an error.
    for (uint32_t n = 1; n <= allocations + 1; ++n) {
        KernelTestReset();
        KernelTestFailAllocation(n);
        const int32_t result = Info(bytes);
        if (n <= allocations) {
            EXPECT_EQ(result, kResultNoMemory) << "allocation " << n;
        } else {
            EXPECT_EQ(result, normal) << "allocation " << n;
        }
        EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), blocks) << "allocation " << n;
    }
}

TEST_P(AllocationFailureTest, EveryReadFailureIsReportedAndLeaksNothing) {
    const std::vector<uint8_t>& bytes = GetParam().bytes;
    const uint32_t blocks = KernelTestLiveBlocks(kKernelPoolFirst);
    // Eight is a fixed limit, not a measured count. A file that needs fewer reads never meets the
    // injected failure, which is why success is accepted beside any negative result. A positive
    // code would fail.
    for (uint32_t n = 1; n <= 8; ++n) {
        KernelTestReset();
        KernelTestFailRead(n);
        const int32_t result = Info(bytes);
        EXPECT_TRUE(result < 0 || result == kResultSuccess) << "read " << n << ": " << result;
        EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), blocks) << "read " << n;
    }
}

// Builds a longer file than a bare header, with the stamp right after the header and 768 zero
// bytes behind it. Flag bit 0x10 goes with the stamp, as in ProprietaryInfoTest.
std::vector<uint8_t> StampedHeader() {
    ProprietaryHeader h;
    h.blockFlags = 0x11;
    std::vector<uint8_t> bytes = BuildHeader(h);
    Append(bytes, BuildStamp(4, 2, 8));
    Append(bytes, std::vector<uint8_t>(768, 0));
    return bytes;
}

// The "bad" file starts with "VO" but does not continue as a known signature. It must still
// allocate at least once, or the check on the allocation count fails, so it covers cleanup on the
// path where the stream is refused.
INSTANTIATE_TEST_SUITE_P(Files, AllocationFailureTest,
                         ::testing::Values(FailureFile{"proprietary", StampedHeader()},
                                           FailureFile{"jpeg", BuildJpeg(JpegHeader{})},
                                           FailureFile{"bad", {'V', 'O', 'X', 'X', 0, 0}}),
                         [](const ::testing::TestParamInfo<FailureFile>& info) {
                             return std::string(info.param.what);
                         });

}  // namespace
}  // namespace vorn
