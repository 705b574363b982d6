// fltSave's TIFF pages read by libtiff: its tools list and dump every file
// without a word on stderr, count the pages and sizes we wrote, and decode
// the JPEG pages to pictures close to the saved ones; pages added to a file
// that libtiff wrote leave its pages as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/save_fixture.h"
#include "encoder/tiff_fixture.h"
#include "support/load_support.h"

namespace vorn::test {
namespace {

// All four tools must be found, as the && chain stops at the first missing one and gives the shell
// a nonzero status. convert is looked up by its full path because the tests below run it by that
// path, not through PATH.
bool HaveLibtiffTools() {
    return std::system("{ command -v tiffinfo && command -v tiffdump && command -v tiff2rgba && command -v tiffcp; } "
                       ">/dev/null 2>&1") == 0 &&
           std::filesystem::exists("/usr/bin/convert");
}

// A file that cannot be opened gives an empty string, the same as an empty file. A missing output
// therefore shows up only where a caller expects some text or checks the tool's status.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// status holds std::system's raw return value, so the tests only compare it with 0. It stays -1
// until a command has run.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The command goes through the shell with stdout and stderr sent to separate files, so that a
// warning can be told from normal output. Both files are read into the result before it returns,
// so a later run does not disturb it. Arguments with characters special to the shell must be
// quoted by the caller.
ToolRun RunTool(const std::string& command) {
    const std::string out = TempPath("tool.out");
    const std::string err = TempPath("tool.err");
    ToolRun run;
    run.status = std::system((command + " >" + out + " 2>" + err).c_str());
    run.out = ReadText(out);
    run.err = ReadText(err);
    return run;
}

// What libtiff's old-style JPEG reader says of every old-style page it reads.
const char kOldStyleWarning[] =
    "OJPEGSetupDecode: Warning, Deprecated and troublesome old-style JPEG compression mode, please convert to "
    "new-style JPEG compression and notify vendor of writing software.\n";

// libtiff reads the file (its data too when asked) and says nothing on
// stderr, or exactly what it is expected to say.
void ExpectLibtiffReadsSilently(const std::string& path, bool readData, const std::string& expected = "") {
    // With -D tiffinfo also reads and decompresses the image data, so decoder warnings can appear
    // here. Without it only the directories are read, which is what pages libtiff cannot decode
    // need.
    const ToolRun info = RunTool(std::string("tiffinfo ") + (readData ? "-D " : "") + path);
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    EXPECT_EQ(info.err, expected) << "tiffinfo says:\n" << info.err;
    // tiffdump lists the raw directory entries and never decodes a strip. Its stderr must be empty
    // even for old-style pages, where tiffinfo is expected to warn.
    const ToolRun dump = RunTool("tiffdump " + path);
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.err, "") << "tiffdump says:\n" << dump.err;
}

// The search moves on by one character after each hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
size_t CountOccurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// tiffinfo's "Image Width: W Image Length: H" of every page.
std::vector<std::pair<int32_t, int32_t>> PageSizes(const std::string& path) {
    // The tool's status is not looked at here. A run that prints nothing gives an empty list,
    // which the callers notice when they compare it with the sizes they expect.
    const ToolRun info = RunTool("tiffinfo " + path);
    std::vector<std::pair<int32_t, int32_t>> sizes;
    for (size_t at = info.out.find("Image Width: "); at != std::string::npos;
         at = info.out.find("Image Width: ", at + 1)) {
        int32_t width = 0;
        int32_t height = 0;
        // A blank in the sscanf format matches a run of blanks of whatever length, so the exact
        // spacing between the two values does not matter. Only a line with both numbers counts as
        // a size.
        if (std::sscanf(info.out.c_str() + at, "Image Width: %d Image Length: %d", &width, &height) == 2) {
            sizes.emplace_back(width, height);
        }
    }
    // One heading is printed for each directory, so this catches a page whose size line was
    // missing or could not be parsed. Without it such a page would silently drop out of the list.
    EXPECT_EQ(CountOccurrences(info.out, "TIFF Directory at offset"), sizes.size());
    return sizes;
}

// libtiff's decode of one page as red, green, blue.
bool DecodeWithLibtiff(const std::string& path, size_t page, Picture* picture, const std::string& expected = "") {
    const std::string rgba = TempPath("rgba.tif");
    const std::string ppm = TempPath("page.ppm");
    // The result of an earlier call must go first. Otherwise a conversion that writes nothing
    // could leave the previous page's picture to be read as this one's.
    std::filesystem::remove(ppm);
    // tiff2rgba does the libtiff decode, for the whole file at once, and convert afterwards only
    // picks one page out of the uncompressed result. The expected stderr text therefore covers all
    // pages of the file, not just the requested one.
    const ToolRun converted = RunTool("tiff2rgba " + path + " " + rgba);
    EXPECT_EQ(converted.err, expected) << "tiff2rgba says:\n" << converted.err;
    if (converted.status != 0) {
        return false;
    }
    // The bracketed index counts from 0, like the page argument. The single quotes in the next
    // command keep the shell from treating the brackets as a file name pattern.
    const std::string source = rgba + "[" + std::to_string(page) + "]";
    // The intermediate file has an alpha channel, which a PPM cannot hold, so alpha is switched
    // off before writing.
    if (RunTool("/usr/bin/convert '" + source + "' -alpha off " + ppm).status != 0) {
        return false;
    }
    return ReadPortableMap(ppm, picture);
}

// The saved picture as libtiff gives it back: grey becomes three equal channels.
Picture AsRgb(const TestImage& image) {
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.channels = 3;
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            for (int32_t c = 0; c < 3; ++c) {
                // A grey image has only channel 0, which is read three times; asking it for
                // channels 1 and 2 would reach past its samples. A grey sample of 90 becomes 90,
                // 90, 90.
                picture.samples.push_back(image.At(x, y, image.channels == 1 ? 0 : c));
            }
        }
    }
    return picture;
}

// Keeps the channel count, so grey stays at one sample per pixel. This is the form to compare with
// fltLoad's result, while AsRgb above is for libtiff's, which has three channels for grey pages as
// well.
Picture AsPicture(const TestImage& image) {
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.channels = image.channels;
    picture.samples.assign(image.samples.begin(), image.samples.end());
    return picture;
}

// The two strip sizes choose the layout: both 0 for one strip, a height alone for strips of the
// full width, both set for tiles. strips is the number of strips or tiles expected in the file,
// and fidelity the lowest PSNR accepted.
struct PeerLayout {
    const char* name;
    int32_t format;
    int32_t channels;
    int32_t width;
    int32_t height;
    // Holds only the extra flags, such as the byte order. The test adds kSaveStripSize itself when
    // a strip or tile size is given.
    uint32_t flags;
    int32_t stripWidth;
    int32_t stripHeight;
    size_t strips;
    double fidelity;
};

class TiffPeerTest : public KernelLeakCheck, public ::testing::WithParamInterface<PeerLayout> {
protected:
    void SetUp() override {
        // The base class is set up before the check for the tools. A skip raised in SetUp keeps
        // the test body from running, but TearDown still follows, so the base must be ready for
        // it.
        KernelLeakCheck::SetUp();
        if (!HaveLibtiffTools()) {
            GTEST_SKIP() << "libtiff's tools or /usr/bin/convert are not installed";
        }
    }
};

// Checks one layout from the outside in: first our own parser counts the strips, then libtiff
// lists and reads the page, and last its decoded pixels are compared with the saved image. The
// ASSERTs stand where the next step would index or compare something that does not exist.
TEST_P(TiffPeerTest, LibtiffReadsAndDecodesThePage) {
    const PeerLayout& c = GetParam();
    const std::string path = TempPath(std::string(c.name) + ".tif");
    std::filesystem::remove(path);
    const TestImage image = SmoothImage(c.width, c.height, c.channels);
    TiffSaveOptions options;
    options.flags = c.flags | (c.stripWidth != 0 || c.stripHeight != 0 ? kSaveStripSize : 0);
    options.stripWidth = c.stripWidth;
    options.stripHeight = c.stripHeight;
    // Quality 10 quantises finely: a fifth of the standard tables.
    ASSERT_EQ(SaveTiffPage(path, image, c.format, 10, options), 1);
    const TiffFile file = TiffFile::Read(path);
    ASSERT_TRUE(file.valid());
    // Tag 324 holds the tile offsets and tag 273 the strip offsets. A page has one or the other,
    // and the length of that list is the number of tiles or strips.
    const bool tiled = file.page(0).Has(324);
    EXPECT_EQ(file.Numbers(0, tiled ? 324 : 273).size(), c.strips);

    // tiffinfo cannot show the data of tiles with subsampled chroma (it says
    // "Cannot display data: th * rowsize > tilesize", for the tiles that
    // libtiff writes itself too); tiff2rgba below reads those.
    const bool subsampledTiles = tiled && c.channels == 3 && c.format != 11;
    ExpectLibtiffReadsSilently(path, !subsampledTiles);
    const std::vector<std::pair<int32_t, int32_t>> sizes = PageSizes(path);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], std::make_pair(c.width, c.height));
    Picture decoded;
    ASSERT_TRUE(DecodeWithLibtiff(path, 0, &decoded));
    ASSERT_EQ(decoded.width, c.width);
    ASSERT_EQ(decoded.height, c.height);
    // Compares against the image as it was before compression, so the loss of the codec and of the
    // chroma subsampling both count towards the limit.
    EXPECT_GE(Psnr(AsRgb(image), decoded), c.fidelity);
}

// Lowest PSNR for grey pages and for 4:4:4 colour, where only the fine quantisation loses
// anything. Pages with subsampled chroma get the lower limit below, since averaging neighbouring
// chroma samples loses detail at every quality.
constexpr double kFine = 40.0;
constexpr double kSubsampled = 35.0;

// Strip counts are rounded up in each direction. TilesGrey is 33 by 17 in tiles of 16 by 16: three
// across and two down make 6. TilesColour420 is 50 by 40 in tiles of 32 by 32: two by two make 4.
// ThreeStripsGrey has 40 rows in strips of 16, so 3 strips with the last one 8 rows high.
const PeerLayout kPeerLayouts[] = {
    {"OneStripColour420", 22, 3, 40, 24, 0, 0, 0, 1, kSubsampled},
    {"OneStripColour444", 11, 3, 40, 24, 0, 0, 0, 1, kFine},
    {"OneStripColour422", 24, 3, 40, 24, 0, 0, 0, 1, kSubsampled},
    {"OneStripGrey", 22, 1, 40, 24, 0, 0, 0, 1, kFine},
    {"OnePixelColour", 11, 3, 1, 1, 0, 0, 0, 1, kFine},
    {"OnePixelGrey", 22, 1, 1, 1, 0, 0, 0, 1, kFine},
    {"OddSizeColour422", 24, 3, 17, 33, 0, 0, 0, 1, kSubsampled},
    {"OddSizeGrey", 11, 1, 17, 33, 0, 0, 0, 1, kFine},
    {"ThreeStripsColour420", 22, 3, 40, 40, 0, 0, 16, 3, kSubsampled},
    {"ThreeStripsGrey", 11, 1, 40, 40, 0, 0, 16, 3, kFine},
    {"StripsOfPartialMcuWidth", 22, 3, 37, 21, 0, 0, 16, 2, kSubsampled},
    {"TilesColour444", 11, 3, 40, 36, 0, 16, 16, 9, kFine},
    {"TilesColour420", 22, 3, 50, 40, 0, 32, 32, 4, kSubsampled},
    {"TilesGrey", 22, 1, 33, 17, 0, 16, 16, 6, kFine},
    {"BigEndianOneStrip", 22, 3, 40, 24, kSaveBigEndian, 0, 0, 1, kSubsampled},
    {"BigEndianStrips", 24, 3, 40, 40, kSaveBigEndian, 0, 16, 3, kSubsampled},
    {"BigEndianTiles", 11, 1, 40, 36, kSaveBigEndian, 16, 16, 9, kFine},
};

// The case name becomes the end of the test's name, so it must be unique in the table and made of
// letters, digits or underscores. It also names the test's file.
INSTANTIATE_TEST_SUITE_P(Layouts, TiffPeerTest, ::testing::ValuesIn(kPeerLayouts),
                         [](const ::testing::TestParamInfo<PeerLayout>& info) { return info.param.name; });

// Base for the tests that write one fixed file. The file is removed before each test, so the first
// save in a test always starts without one. A test that loops over several saves has to remove it
// again for each round.
class TiffPeerFileTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        if (!HaveLibtiffTools()) {
            GTEST_SKIP() << "libtiff's tools or /usr/bin/convert are not installed";
        }
        path = TempPath("peer_page.tif");
        std::filesystem::remove(path);
    }

    std::string path;
};

// libtiff decodes neither lossless nor 12-bit JPEG; it still reads the
// directories of such pages.
TEST_F(TiffPeerFileTest, LosslessAndTwelveBitPagesAreReadWithoutComplaint) {
    struct Case {
        int32_t format;
        int32_t bits;
        int32_t quality;
        TiffSaveOptions options;
    };
    // Quality 0 asks for lossless coding. Lossless strips may have 7 or 5 rows because no 8 by 8
    // blocks are involved, while the lossy 12-bit case uses 8 rows, one block high.
    const Case cases[] = {
        {24, 24, 0, {}},
        {11, 8, 0, {}},
        {22, 16, 0, {}},
        {11, 8, 0, {kSaveStripSize, 0, 7}},
        {22, 24, 0, {kSaveStripSize | kSaveBigEndian, 0, 5}},
        {11, 12, 0, {}},
        {11, 12, 60, {}},
        {22, 12, 60, {kSaveStripSize, 0, 8}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        // Only the 24-bit cases have three channels; the others are grey whatever their depth. The
        // call is built by hand here so that the depth can be given separately from the picture.
        HostImage bitmap(SmoothImage(24, 20, c.bits == 24 ? 3 : 1), 1);
        SaveCall call(path, bitmap.get(), c.bits, c.format, c.quality);
        ApplyTiffOptions(call, c.options);
        ASSERT_EQ(call.Run(), 1) << c.format << " " << c.bits << " " << c.quality;
        ExpectLibtiffReadsSilently(path, false);
        EXPECT_EQ(PageSizes(path), (std::vector<std::pair<int32_t, int32_t>>{{24, 20}}));
    }
}

// Proprietary pages carry a compression libtiff does not know; their
// directories read cleanly all the same.
TEST_F(TiffPeerFileTest, ProprietaryPagesAreReadWithoutComplaint) {
    // Passes of 0 and 3 cover a sequential and a progressive stream. The data is not read in
    // either case, since libtiff has no decoder for it.
    for (const int32_t passes : {0, 3}) {
        std::filesystem::remove(path);
        TiffSaveOptions options;
        options.passes = passes;
        ASSERT_EQ(SaveTiffPage(path, SmoothImage(30, 20, 3), 138, 50, options), 1);
        ExpectLibtiffReadsSilently(path, false);
        EXPECT_EQ(PageSizes(path), (std::vector<std::pair<int32_t, int32_t>>{{30, 20}}));
    }
}

// An old-style page (one single strip): libtiff's old-style reader decodes
// it, with the one warning it gives for every such page and nothing more.
TEST_F(TiffPeerFileTest, OldStylePageIsDecodedByLibtiff) {
    for (const int32_t channels : {3, 1}) {
        std::filesystem::remove(path);
        const TestImage image = SmoothImage(40, 24, channels);
        ASSERT_EQ(SaveTiffPage(path, image, 22, 10, {kSaveSingleStrip}), 1);
        // The data is read here, so the old-style decoder runs and its warning is expected. The
        // comparison is exact: a second warning or a missing one fails the test.
        ExpectLibtiffReadsSilently(path, true, kOldStyleWarning);
        Picture decoded;
        ASSERT_TRUE(DecodeWithLibtiff(path, 0, &decoded, kOldStyleWarning));
        ASSERT_EQ(decoded.width, 40);
        ASSERT_EQ(decoded.height, 24);
        // A grey page has no chroma to subsample and is held to the stricter limit.
        EXPECT_GE(Psnr(AsRgb(image), decoded), channels == 1 ? kFine : kSubsampled);
    }
}

// Every page of several saved into one file.
TEST_F(TiffPeerFileTest, PagesSavedIntoOneFileAreAllRead) {
    // The three pages differ in size, so the list of sizes below also proves their order in the
    // file.
    const TestImage first = SmoothImage(40, 24, 3);
    const TestImage second = SmoothImage(17, 33, 1);
    const TestImage third = SmoothImage(50, 40, 3);
    ASSERT_EQ(SaveTiffPage(path, first, 22, 10), 1);
    TiffSaveOptions append;
    // The file has one page at this point, so page number 2 lies just past its end and the page is
    // appended. The all-ones number used for the third page appends as well, without the caller
    // having to know the count.
    append.pageNumber = 2;
    ASSERT_EQ(SaveTiffPage(path, second, 11, 10, append), 1);
    append.pageNumber = 0xFFFFFFFF;
    // The third page alone is tiled, which puts single-strip and tiled pages side by side in one
    // file. The same options object is reused, so these settings must come after the second save.
    append.flags = kSaveStripSize;
    append.stripWidth = 16;
    append.stripHeight = 16;
    ASSERT_EQ(SaveTiffPage(path, third, 11, 10, append), 1);
    ExpectLibtiffReadsSilently(path, true);
    EXPECT_EQ(PageSizes(path), (std::vector<std::pair<int32_t, int32_t>>{{40, 24}, {17, 33}, {50, 40}}));
    const TestImage* images[] = {&first, &second, &third};
    for (size_t p = 0; p < 3; ++p) {
        Picture decoded;
        ASSERT_TRUE(DecodeWithLibtiff(path, p, &decoded)) << p;
        // One limit serves all three pages, so it has to be the one for subsampled colour, which
        // the first page needs.
        EXPECT_GE(Psnr(AsRgb(*images[p]), decoded), kSubsampled) << p;
    }
}

// ---------------------------------------------------------------- libtiff's files

void WritePpm(const std::string& path, const TestImage& image) {
    // Writes a binary PPM with one byte per sample. Channels 0 to 2 are read for each pixel, so
    // the image must have three channels.
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << image.width << " " << image.height << "\n255\n";
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            for (int32_t c = 0; c < 3; ++c) {
                out.put(static_cast<char>(image.At(x, y, c)));
            }
        }
    }
}

// The bytes of a directory (without its next field and its PageNumber
// value, which page linking may change) and of its strips.
std::vector<uint8_t> PageBytes(const TiffFile& file, size_t page) {
    const TiffPage& p = file.page(page);
    // Two bytes of entry count and 12 bytes for each entry, which stops just before the 4-byte
    // next field. A directory of 12 entries gives 2 + 144 = 146 bytes.
    std::vector<uint8_t> bytes = file.Slice(p.offset, 2 + 12 * p.entries.size());
    if (const TiffEntry* number = p.Find(297)) {
        // PageNumber is a pair of 16-bit values that fills the entry's 4-byte value field. Setting
        // it to zero on both sides lets renumbered pages compare equal; the test checks the
        // numbers themselves separately.
        std::fill_n(bytes.begin() + static_cast<long>(number->fieldAt - p.offset), 4, 0);
    }
    const bool tiled = p.Has(324);
    const size_t strips = file.Numbers(page, tiled ? 324 : 273).size();
    for (size_t s = 0; s < strips; ++s) {
        const std::vector<uint8_t> strip = file.Strip(page, s);
        bytes.insert(bytes.end(), strip.begin(), strip.end());
    }
    return bytes;
}

class TiffPeerAddTest : public TiffPeerFileTest {
protected:
    // Two pages written by libtiff: JPEG-compressed, 64-row strips of 4:2:0 YCbCr.
    std::vector<uint8_t> LibtiffFile() {
        // The sources are uncompressed TIFF files, so the JPEG coding is done by tiffcp alone and
        // the strips compared later are really libtiff's own.
        const std::string a = TempPath("a.ppm");
        const std::string b = TempPath("b.ppm");
        const std::string at = TempPath("a.tif");
        const std::string bt = TempPath("b.tif");
        WritePpm(a, SmoothImage(64, 48, 3));
        WritePpm(b, SmoothImage(33, 70, 3));
        EXPECT_EQ(RunTool("/usr/bin/convert " + a + " -compress none " + at).status, 0);
        EXPECT_EQ(RunTool("/usr/bin/convert " + b + " -compress none " + bt).status, 0);
        std::filesystem::remove(path);
        const ToolRun copy = RunTool("tiffcp -c jpeg:90 -r 32 " + at + " " + bt + " " + path);
        EXPECT_EQ(copy.status, 0) << copy.err;
        // The bytes are returned for comparison, but the file also stays at path, and that is the
        // file the test then adds its page to.
        return ReadFileBytes(path);
    }
};

// pageNumber counts from 1, as fltSave takes it, while position counts from 0. Inserting in front
// of page 2 therefore gives position 1.
struct AddCase {
    const char* name;
    uint32_t flags;
    uint32_t pageNumber;
    // Where the new page is among the three, counted from 0.
    size_t position;
};

class TiffPeerAddCaseTest : public TiffPeerAddTest, public ::testing::WithParamInterface<AddCase> {};

// Adds one page to libtiff's two and walks the three that result, matching each old page with its
// former self. Both the place in the file and the bytes must be the same, so adding a page may
// only relink the directories and change page numbers.
TEST_P(TiffPeerAddCaseTest, LibtiffPagesStayByteForByte) {
    const AddCase& c = GetParam();
    const std::vector<uint8_t> original = LibtiffFile();
    const TiffFile before(original);
    ASSERT_TRUE(before.valid());
    ASSERT_EQ(before.pages().size(), 2u);
    ExpectLibtiffReadsSilently(path, true);

    const TestImage ours = SmoothImage(40, 24, 3);
    TiffSaveOptions options;
    options.flags = c.flags;
    options.pageNumber = c.pageNumber;
    ASSERT_EQ(SaveTiffPage(path, ours, 22, 10, options), 1);
    const TiffFile after = TiffFile::Read(path);
    ASSERT_TRUE(after.valid());
    ASSERT_EQ(after.pages().size(), 3u);
    EXPECT_EQ(after.bigEndian(), before.bigEndian());
    // Counts through the two old pages while p counts through all three. For InsertedFirst page 0
    // is skipped, then p = 1 pairs with old = 0 and p = 2 with old = 1.
    size_t old = 0;
    for (size_t p = 0; p < 3; ++p) {
        if (p == c.position) {
            continue;
        }
        // An equal offset shows that the directory was not moved or rewritten elsewhere. A copy at
        // the end of the file would pass the byte comparison but fail here.
        EXPECT_EQ(after.page(p).offset, before.page(old).offset) << p;
        EXPECT_EQ(PageBytes(after, p), PageBytes(before, old)) << "page " << p;
        // Only an insertion that renumbers moves the pages behind it up by one.
        std::vector<uint32_t> number = before.Numbers(old, 297);
        ASSERT_EQ(number.size(), 2u);
        if ((c.flags & kSaveInsertRenumber) != 0 && p > c.position) {
            // For InsertedFirst a page numbered 0 is now expected to say 1, with 0 as its second
            // value. InsertedSecond uses the other insert flag, so its pages keep their numbers.
            number = {number[0] + 1, 0};
        }
        EXPECT_EQ(after.Numbers(p, 297), number) << p;
        ++old;
    }

    ExpectLibtiffReadsSilently(path, true);
    const std::vector<std::pair<int32_t, int32_t>> sizes = PageSizes(path);
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[c.position], std::make_pair(40, 24));
    Picture decoded;
    ASSERT_TRUE(DecodeWithLibtiff(path, c.position, &decoded));
    EXPECT_GE(Psnr(AsRgb(ours), decoded), kSubsampled);
}

// The file has two pages, so page number 3 and the all-ones number both put the new page last, at
// position 2.
const AddCase kAddCases[] = {
    {"Appended", 0, 0xFFFFFFFF, 2},
    {"AppendedByNumber", 0, 3, 2},
    {"InsertedFirst", kSaveInsertRenumber, 1, 0},
    {"InsertedSecond", kSaveInsertPage, 2, 1},
};

INSTANTIATE_TEST_SUITE_P(Positions, TiffPeerAddCaseTest, ::testing::ValuesIn(kAddCases),
                         [](const ::testing::TestParamInfo<AddCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- our own reader

struct RoundTripCase {
    const char* name;
    int32_t format;
    int32_t channels;
    int32_t quality;
    // The fields are, in order, flags, strip width, strip height, page number and passes. A list
    // that stops early leaves the rest at their defaults.
    TiffSaveOptions options;
    int32_t width;
    int32_t height;
    // Smallest PSNR against the saved picture; 0 asks for the very samples.
    double fidelity;
};

class TiffRoundTripTest : public KernelLeakCheck, public ::testing::WithParamInterface<RoundTripCase> {};

// fltInfo and fltLoad read every kind of page that fltSave writes.
TEST_P(TiffRoundTripTest, FltLoadReadsThePageBack) {
    const RoundTripCase& c = GetParam();
    const std::string path = TempPath(std::string("roundtrip_") + c.name + ".tif");
    std::filesystem::remove(path);
    const TestImage image = SmoothImage(c.width, c.height, c.channels);
    ASSERT_EQ(SaveTiffPage(path, image, c.format, c.quality, c.options), 1);
    const FilterDecode decoded = DecodeWithFilter(path);
    EXPECT_EQ(decoded.infoResult, 1);
    ASSERT_TRUE(decoded.Succeeded()) << decoded.result;
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_TRUE(decoded.AllRowsDelivered());
    // An exact 0 comes straight from the table, so comparing the floating-point value for equality
    // is reliable. Lossless pages are compared sample by sample, since a PSNR limit would let
    // small differences through.
    if (c.fidelity == 0) {
        EXPECT_EQ(decoded.picture.samples, AsPicture(image).samples);
    } else {
        EXPECT_GE(Psnr(AsPicture(image), decoded.picture), c.fidelity);
    }
}

// The lossless rows have quality 0 and so fidelity 0. The proprietary pages run at quality 50 with
// a limit of 30; the interlaced one, chosen by quality 150, has the lowest limit of the table at
// 25.
const RoundTripCase kRoundTripCases[] = {
    {"OneStripColour420", 22, 3, 10, {}, 40, 24, kSubsampled},
    {"OneStripGrey", 11, 1, 10, {}, 17, 33, kFine},
    {"StripsColour420", 22, 3, 10, {kSaveStripSize, 0, 16}, 40, 40, kSubsampled},
    {"StripsGrey", 11, 1, 10, {kSaveStripSize, 0, 8}, 37, 21, kFine},
    {"TilesColour444", 11, 3, 10, {kSaveStripSize, 16, 16}, 40, 36, kFine},
    {"TilesColour420", 22, 3, 10, {kSaveStripSize, 32, 32}, 50, 40, kSubsampled},
    {"BigEndianStrips422", 24, 3, 10, {kSaveStripSize | kSaveBigEndian, 0, 16}, 40, 40, kSubsampled},
    {"OldStyle", 22, 3, 10, {kSaveSingleStrip}, 40, 24, kSubsampled},
    {"LosslessColour", 24, 3, 0, {}, 24, 20, 0},
    {"LosslessGreyStrips", 11, 1, 0, {kSaveStripSize, 0, 7}, 24, 20, 0},
    {"LosslessColourStrips", 24, 3, 0, {kSaveStripSize, 0, 8}, 24, 20, 0},
    {"Proprietary", 138, 3, 50, {}, 40, 40, 30.0},
    {"ProprietaryGrey", 138, 1, 50, {}, 33, 17, 30.0},
    {"ProprietaryProgressive", 138, 3, 50, {0, 0, 0, 0, 3}, 40, 40, 30.0},
    {"ProprietaryInterlaced", 138, 3, 150, {}, 40, 40, 25.0},
};

INSTANTIATE_TEST_SUITE_P(Pages, TiffRoundTripTest, ::testing::ValuesIn(kRoundTripCases),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// Mixes a 4:2:0 page, a 4:4:4 format holding grey and a proprietary page in one file, then loads
// each by its number. A reader that carried one page's compression or size over to the next would
// fail here.
TEST_F(TiffPeerFileTest, FltLoadReadsEveryPageOfAFile) {
    const TestImage images[] = {SmoothImage(40, 24, 3), SmoothImage(17, 33, 1), SmoothImage(50, 40, 3)};
    const int32_t formats[] = {22, 11, 138};
    for (size_t p = 0; p < 3; ++p) {
        TiffSaveOptions options;
        options.pageNumber = p == 0 ? 0 : 0xFFFFFFFF;
        // The two kinds of page use different qualities: 10 for the JPEG formats and 50 for format
        // 138, the same values as in the round-trip table.
        ASSERT_EQ(SaveTiffPage(path, images[p], formats[p], formats[p] == 138 ? 50 : 10, options), 1) << p;
    }
    for (size_t p = 0; p < 3; ++p) {
        LoadOptionsForTest load;
        // Pages are counted from 1 when loading, so index 0 asks for page 1.
        load.pageNumber = static_cast<int32_t>(p + 1);
        const FilterDecode decoded = DecodeWithFilter(path, load);
        ASSERT_TRUE(decoded.Succeeded()) << p << ": " << decoded.result;
        ASSERT_EQ(decoded.width, images[p].width) << p;
        ASSERT_EQ(decoded.height, images[p].height) << p;
        // The limit is that of the proprietary page, the loosest of the three, so that one value
        // serves the whole loop.
        EXPECT_GE(Psnr(AsPicture(images[p]), decoded.picture), 30.0) << p;
    }
}

// Every strip of a lossless page is a stream of its own: with the shared
// tables in front, the reference software decodes each to the very rows
// that were saved.
TEST_F(TiffPeerFileTest, LosslessStripsDecodeExactlyWithTheReferenceSoftware) {
    if (std::system("command -v jpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the JPEG reference software (jpeg) is not installed";
    }
    for (const int32_t channels : {1, 3}) {
        std::filesystem::remove(path);
        const TestImage image = SmoothImage(24, 20, channels);
        ASSERT_EQ(SaveTiffPage(path, image, 11, 0, {kSaveStripSize, 0, 7}), 1);
        const TiffFile file = TiffFile::Read(path);
        // Tag 347 holds the tables shared by all strips. The strips are not complete without them,
        // so each one is joined with this stream before it is decoded.
        const TiffEntry* tables = file.page(0).Find(347);
        ASSERT_NE(tables, nullptr);
        const std::vector<uint8_t> tableStream = file.Bytes(*tables);
        ASSERT_EQ(file.Numbers(0, 273).size(), 3u);
        for (int32_t s = 0; s < 3; ++s) {
            const std::string stream = TempPath("lossless_strip.jpg");
            const std::string decoded = TempPath("lossless_strip.pnm");
            WriteFileBytes(stream, JoinTablesAndStrip(tableStream, file.Strip(0, static_cast<size_t>(s))));
            ASSERT_EQ(RunTool(std::string(channels == 3 ? "jpeg -c " : "jpeg ") + stream + " " + decoded).status, 0);
            Picture picture;
            ASSERT_TRUE(ReadPortableMap(decoded, &picture));
            // The 20 rows split into strips of 7, 7 and 6. For s = 2 this is min(7, 20 - 14) = 6.
            const int32_t rows = std::min(7, image.height - 7 * s);
            ASSERT_EQ(picture.width, 24);
            ASSERT_EQ(picture.height, rows);
            // Strip s starts at row 7 * s, so the expected rows are cut from the same place. The
            // comparison is exact because the coding is lossless.
            const Picture expected = Crop(AsPicture(image), 0, 7 * s, 24, rows);
            EXPECT_EQ(picture.samples, expected.samples) << channels << " channels, strip " << s;
        }
    }
}

// Comments, host tags and IPTC datasets are tags libtiff reads quietly.
TEST_F(TiffPeerFileTest, CommentsHostTagsAndIptcAreReadWithoutComplaint) {
    auto record = std::make_unique<CommentRecord>();
    // ASCII values end with their NUL, as readers of TIFF files expect.
    const char make[] = "ab";
    const char artist[] = "an artist";
    const char object[] = "object";
    // sizeof counts the closing NUL, so "ab" is stored with length 3. The IPTC value below is
    // given as 6 bytes, its letters alone.
    record->pairs[5] = {make, sizeof make};
    record->pairs[0] = {artist, sizeof artist};
    record->pairs[184] = {object, 6};
    // Host tags that libtiff knows: an XMP packet and a white point.
    const char xmp[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    const uint32_t whitePoint[4] = {3127, 10000, 3290, 10000};
    TagNode nodes[2] = {};
    // The packet is passed as bytes without its closing NUL. The node points to the next one, so
    // passing the array hands over both tags as a linked list.
    nodes[0] = {700, 1, sizeof xmp - 1, xmp, &nodes[1]};
    // Type 5 is a rational, a numerator and denominator of 32 bits each, so a count of 2 needs
    // four numbers. 3127/10000 and 3290/10000 are the 0.3127 and 0.329 that tiffinfo must print
    // below.
    nodes[1] = {318, 5, 2, whitePoint, nullptr};
    ASSERT_EQ(SaveTiffPage(path, SmoothImage(30, 20, 3), 24, 10, {}, record.get(), nodes), 1);
    ExpectLibtiffReadsSilently(path, true);
    const ToolRun info = RunTool("tiffinfo " + path);
    EXPECT_NE(info.out.find("Make: ab"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Artist: an artist"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("White Point: 0.3127-0.329"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("XMLPacket (XMP Metadata):"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("RichTIFFIPTC Data: <present>"), std::string::npos) << info.out;
}

// Every strip and tile is a JPEG stream that libjpeg-turbo decodes without
// a warning, by itself or behind the shared tables, to its frame's size.
TEST_F(TiffPeerFileTest, EveryStripAndTileDecodesWithLibjpeg) {
    // In order: one strip, strips of 16 rows, tiles of 16 by 16 and the old-style single strip.
    // Between them they cover streams that need the shared tables and streams that carry their
    // own.
    const TiffSaveOptions layouts[] = {{}, {kSaveStripSize, 0, 16}, {kSaveStripSize, 16, 16}, {kSaveSingleStrip}};
    for (const TiffSaveOptions& options : layouts) {
        std::filesystem::remove(path);
        ASSERT_EQ(SaveTiffPage(path, SmoothImage(40, 36, 3), 22, 10, options), 1);
        const TiffFile file = TiffFile::Read(path);
        ASSERT_TRUE(file.valid());
        const TiffPage& page = file.page(0);
        // Null when the page has no shared tables. Its stream is then handed to the decoder as it
        // stands.
        const TiffEntry* tables = page.Find(347);
        const size_t strips = file.Numbers(0, page.Has(324) ? 324 : 273).size();
        const int32_t width = page.Has(324) ? 16 : 40;
        for (size_t s = 0; s < strips; ++s) {
            const std::vector<uint8_t> strip = file.Strip(0, s);
            const PeerDecode decoded =
                DecodeWithLibjpeg(tables != nullptr ? JoinTablesAndStrip(file.Bytes(*tables), strip) : strip);
            ASSERT_TRUE(decoded.ok) << options.flags << " strip " << s << ": " << decoded.error;
            EXPECT_EQ(decoded.warnings, 0) << options.flags << " strip " << s;
            EXPECT_EQ(decoded.picture.width, width) << options.flags << " strip " << s;
            // Tiles always have 16 rows, and a page in one strip has all 36. Strips of 16 rows
            // divide the 36 into 16, 16 and 4, so only s = 2 gives 4.
            const int32_t rows = page.Has(324) ? 16 : options.stripHeight == 0 ? 36 : s < 2 ? 16 : 4;
            EXPECT_EQ(decoded.picture.height, rows) << options.flags << " strip " << s;
        }
    }
}

}  // namespace
}  // namespace vorn::test
