// TIFF files with JPEG pages written by libtiff (tiffcp) and ImageMagick,
// decoded through fltLoad and compared with libtiff's own decode
// (tiff2rgba); fltInfo against tiffinfo on every page; and the corpus's TIFF
// files, each with the outcome it is pinned to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/load_support.h"
#include "support/test_support.h"
#include "vornflt/records.h"
#include "vornflt/result_codes.h"
#include "vornflt/vornflt.h"

namespace vorn::test {
namespace {

// Least PSNR, in decibels, for grey and RGB pages, where no chroma is subsampled and the two
// decoders have little room to differ.
constexpr double kFullChromaPsnr = 40.0;
// The lower limit for subsampled colour, where the two decoders bring chroma back to full size in
// different ways.
constexpr double kSubsampledPsnr = 35.0;

// The shell's "command -v" exits with 0 when it finds the tool. It takes a bare name or a full
// path, so the check for /usr/bin/convert works as well.
bool ToolPresent(const std::string& tool) {
    return std::system(("command -v " + tool + " > /dev/null 2>&1").c_str()) == 0;
}

bool PeersPresent() {
    return ToolPresent("tiffcp") && ToolPresent("tiff2rgba") && ToolPresent("tiffinfo") && ToolPresent("ppm2tiff") &&
           ToolPresent("/usr/bin/convert");
}

// True only when the command exits with 0. The redirections bind to the last command of the
// string, so callers pass one command at a time.
bool RunQuietly(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

// Single quotes keep spaces and brackets in a path away from the shell. The path itself must not
// contain a single quote.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// A picture of gradients and gentle texture: every stage of the decode shows
// in the comparison, but no sharp colour edge, at which chroma replication
// and the peer's interpolated chroma differ the most.
Picture Pattern(int32_t width, int32_t height, int32_t channels) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = channels;
    picture.samples.resize(static_cast<size_t>(width) * height * channels);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // The divisor is kept at 1 or more for the one-pixel cases, where width - 1 is 0. Such
            // a picture has fx = fy = 0 and the single pixel 40, 200, 120.
            const double fx = static_cast<double>(x) / std::max(width - 1, 1);
            const double fy = static_cast<double>(y) / std::max(height - 1, 1);
            const double ripple = 12.0 * std::sin(0.2 * x) * std::cos(0.15 * y);
            const double values[3] = {40 + 170 * fx + ripple, 200 - 150 * fy + ripple,
                                      120 + 60 * std::sin(0.05 * x + 0.07 * y)};
            for (int32_t c = 0; c < channels; ++c) {
                // The formulas stay between 28 (40 - 12) and 222 (40 + 170 + 12), so the clamp
                // changes nothing now; it keeps the samples within a byte if the formulas are
                // altered.
                picture.samples[picture.Index(x, y, c)] =
                    static_cast<uint16_t>(std::lround(std::min(255.0, std::max(0.0, values[c]))));
            }
        }
    }
    return picture;
}

// Writes a binary map with one byte per sample, P5 for one channel and P6 for three. Samples must
// not exceed 255, because the cast keeps only the low byte.
void WritePortableMap(const std::string& path, const Picture& picture) {
    std::ofstream out(path, std::ios::binary);
    out << (picture.channels == 1 ? "P5" : "P6") << "\n" << picture.width << " " << picture.height << "\n255\n";
    for (const uint16_t sample : picture.samples) {
        out.put(static_cast<char>(sample));
    }
}

// An uncompressed TIFF of the pattern, for tiffcp to compress.
std::string PlainTiff(const std::string& name, int32_t width, int32_t height, int32_t channels) {
    // The map stays on disk under this name. WrittenFileTest builds the same path again for
    // commands that read the map instead of the plain TIFF, so the two must change together.
    const std::string map = TempPath(name + (channels == 1 ? ".pgm" : ".ppm"));
    const std::string tiff = TempPath(name + "-plain.tif");
    WritePortableMap(map, Pattern(width, height, channels));
    // A failure is recorded but the path is returned all the same, so the caller's own command on
    // it is likely to fail next.
    EXPECT_TRUE(RunQuietly("ppm2tiff " + Quoted(map) + " " + Quoted(tiff)));
    return tiff;
}

// libtiff's decode of page `page` (from 0) of a TIFF file, as an RGB picture.
bool PeerDecodePage(const std::string& tiff, int32_t page, Picture* picture) {
    // The two file names are fixed, so each call overwrites the files of the one before.
    const std::string rgba = TempPath("peer-rgba.tif");
    const std::string ppm = TempPath("peer.ppm");
    // Removes the picture of an earlier call, which could otherwise be read as the result of this
    // one.
    std::remove(ppm.c_str());
    // Works in two steps: tiff2rgba decodes the JPEG data into an uncompressed TIFF, which loses
    // nothing more, and convert then picks one page from that with its [n] suffix, counted from 0.
    // Alpha is switched off to leave plain RGB for the map.
    if (!RunQuietly("tiff2rgba -c none " + Quoted(tiff) + " " + Quoted(rgba)) ||
        !RunQuietly("/usr/bin/convert " + Quoted(rgba + "[" + std::to_string(page) + "]") + " -alpha off " +
                    Quoted(ppm))) {
        return false;
    }
    return ReadPortableMap(ppm, picture);
}

// The filter's grey decode beside the peer's RGB one: the peer's first channel.
Picture AsPeerShape(const Picture& ours, const Picture& peer) {
    // Only a grey decode beside an RGB peer needs reshaping; any other pair is compared as it is.
    // One channel is enough, because grey shown as RGB has three equal channels.
    if (ours.channels != 1 || peer.channels != 3) {
        return peer;
    }
    // Starts as a copy of our picture to get its size and channel count. Samples outside the
    // peer's area keep our values, so sizes have to be compared separately, as
    // ExpectAgreesWithPeer does.
    Picture grey = ours;
    for (int32_t y = 0; y < peer.height && y < grey.height; ++y) {
        for (int32_t x = 0; x < peer.width && x < grey.width; ++x) {
            grey.samples[grey.Index(x, y, 0)] = peer.At(x, y, 0);
        }
    }
    return grey;
}

struct InfoResult {
    int32_t result = 0;
    FileInfoRecord info{};
};

// Opens the file, asks fltInfo about one page, counted from 1, and closes the handle again before
// returning the result code with the record.
InfoResult InfoOf(const std::string& path, int32_t page, bool countPages) {
    InfoResult out;
    // A zeroed options block just long enough to reach the page-count byte and the three bytes
    // after it. Setting that byte to 1 asks for the pages to be counted.
    std::vector<uint8_t> options(kInfoOptionsPageCountByte + 4, 0);
    options[kInfoOptionsPageCountByte] = 0x01;
    const KernelFile handle = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &out.info;
    // Without counting, no options block is passed at all, so this helper covers the null case of
    // the request too.
    request.infoOptions = countPages ? options.data() : nullptr;
    request.loadOptions.pageNumber = page;
    out.result = fltInfo(&request);
    KernelFileClose(handle);
    return out;
}

// The directory offsets that tiffinfo lists, page by page.
std::vector<uint32_t> PeerDirectoryOffsets(const std::string& tiff) {
    const std::string listing = TempPath("tiffinfo.txt");
    std::vector<uint32_t> offsets;
    // If tiffinfo exits with an error the list stays empty, and the caller's check on the number
    // of pages reports it.
    if (std::system(("tiffinfo " + Quoted(tiff) + " > " + Quoted(listing) + " 2> /dev/null").c_str()) != 0) {
        return offsets;
    }
    std::ifstream in(listing);
    std::string line;
    const std::string marker = "TIFF Directory at offset ";
    while (std::getline(in, line)) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) {
            // Base 16 accepts the 0x prefix, and parsing stops at the first character that is no
            // hex digit. Text such as "0x1a4 (420)" therefore gives 420.
            offsets.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + marker.size()), nullptr, 16)));
        }
    }
    return offsets;
}

class TiffPeerTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        // The base set-up runs before a possible skip, because GoogleTest still calls TearDown for
        // a test that was skipped in SetUp.
        KernelLeakCheck::SetUp();
        if (!PeersPresent()) {
            GTEST_SKIP() << "libtiff tools or ImageMagick not installed";
        }
    }
};

// Decodes one page with the filter and with libtiff and compares them. The ASSERT checks leave
// only this function; the calling test goes on after a failure.
void ExpectAgreesWithPeer(const std::string& tiff, int32_t page, double minimumPsnr) {
    LoadOptionsForTest options;
    // Pages count from 0 here and for the peer, but from 1 in the filter's options.
    options.pageNumber = page + 1;
    const FilterDecode ours = DecodeWithFilter(tiff, options);
    ASSERT_TRUE(ours.Succeeded()) << "result " << ours.result;
    EXPECT_TRUE(ours.AllRowsDelivered());
    Picture peer;
    ASSERT_TRUE(PeerDecodePage(tiff, page, &peer));
    // The sizes must agree before the PSNR is taken, since the comparison works pixel by pixel.
    ASSERT_EQ(ours.picture.width, peer.width);
    ASSERT_EQ(ours.picture.height, peer.height);
    EXPECT_GE(Psnr(ours.picture, AsPeerShape(ours.picture, peer)), minimumPsnr);
}

struct WrittenCase {
    const char* name;
    int32_t width;
    int32_t height;
    int32_t channels;
    // How the JPEG TIFF is made from the plain one (PLAIN) or from the map (MAP).
    const char* command;
    double minimumPsnr;
    // The format value that fltInfo must report. In the table, the rows with the subsampled limit
    // expect 22 and the others 11.
    int32_t format;
};

class WrittenFileTest : public TiffPeerTest, public ::testing::WithParamInterface<WrittenCase> {};

TEST_P(WrittenFileTest, DecodesAsLibtiffDoes) {
    const WrittenCase& c = GetParam();
    const std::string plain = PlainTiff(c.name, c.width, c.height, c.channels);
    // Has to match the name under which PlainTiff wrote the map, including the choice between .pgm
    // and .ppm.
    const std::string map = TempPath(std::string(c.name) + (c.channels == 1 ? ".pgm" : ".ppm"));
    const std::string tiff = TempPath(std::string(c.name) + ".tif");
    std::string command = c.command;
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"PLAIN", Quoted(plain)}, {"MAP", Quoted(map)}, {"OUT", Quoted(tiff)}}) {
        // Each search starts again at the beginning of the command, so a path that contained its
        // own placeholder would keep this loop running for ever. Later placeholders are also
        // looked for in paths already put in, so no path may contain PLAIN, MAP or OUT in
        // capitals.
        for (size_t at = command.find(from); at != std::string::npos; at = command.find(from)) {
            command.replace(at, from.size(), to);
        }
    }
    ASSERT_TRUE(RunQuietly(command)) << command;
    const InfoResult read = InfoOf(tiff, 1, false);
    ASSERT_EQ(read.result, kResultSuccess);
    EXPECT_EQ(read.info.format, c.format);
    EXPECT_EQ(read.info.width, c.width);
    EXPECT_EQ(read.info.height, c.height);
    EXPECT_EQ(read.info.bitsPerPixel, c.channels == 1 ? 8 : 24);
    // An exact comparison: the container flag must be set and no other flag with it.
    EXPECT_EQ(read.info.infoFlags, static_cast<uint32_t>(kInfoTiffContainer));
    ExpectAgreesWithPeer(tiff, 0, c.minimumPsnr);
}

// The -r option sets the rows per strip, so 61 rows at 16 give three full strips and a last one of
// 13, while 40 rows at 48 fit into one strip. The tile sizes leave tiles that reach past the edge:
// 150x100 with 64x64 tiles takes 3 by 2 of them. The :r suffix makes tiffcp store RGB instead of
// YCbCr.
INSTANTIATE_TEST_SUITE_P(
    Writers, WrittenFileTest,
    ::testing::Values(
        WrittenCase{"ColourStrips16", 97, 61, 3, "tiffcp -c jpeg:90 -r 16 PLAIN OUT", kSubsampledPsnr, 22},
        WrittenCase{"ColourStrips32", 130, 90, 3, "tiffcp -c jpeg:90 -r 32 PLAIN OUT", kSubsampledPsnr, 22},
        WrittenCase{"ColourStrips48", 120, 100, 3, "tiffcp -c jpeg -r 48 PLAIN OUT", kSubsampledPsnr, 22},
        WrittenCase{"ColourOneStrip", 64, 40, 3, "tiffcp -c jpeg:90 -r 48 PLAIN OUT", kSubsampledPsnr, 22},
        WrittenCase{"ColourRgbStrips", 97, 61, 3, "tiffcp -c jpeg:90:r -r 16 PLAIN OUT", kFullChromaPsnr, 11},
        WrittenCase{"GreyStrips8", 97, 61, 1, "tiffcp -c jpeg:90 -r 8 PLAIN OUT", kFullChromaPsnr, 11},
        WrittenCase{"GreyStrips64", 200, 130, 1, "tiffcp -c jpeg:90 -r 64 PLAIN OUT", kFullChromaPsnr, 11},
        WrittenCase{"ColourTiles", 150, 100, 3, "tiffcp -c jpeg:90 -t -w 64 -l 64 PLAIN OUT", kSubsampledPsnr, 22},
        WrittenCase{"GreyTiles", 150, 100, 1, "tiffcp -c jpeg:90 -t -w 64 -l 64 PLAIN OUT", kFullChromaPsnr, 11},
        WrittenCase{"RgbTiles", 70, 130, 3, "tiffcp -c jpeg:90:r -t -w 32 -l 32 PLAIN OUT", kFullChromaPsnr, 11},
        WrittenCase{"OnePixelColour", 1, 1, 3, "tiffcp -c jpeg:90 PLAIN OUT", kSubsampledPsnr, 22},
        WrittenCase{"OnePixelGrey", 1, 1, 1, "tiffcp -c jpeg:90 PLAIN OUT", kFullChromaPsnr, 11},
        WrittenCase{"OddSizeColour", 17, 33, 3, "tiffcp -c jpeg:90 -r 16 PLAIN OUT", kSubsampledPsnr, 22},
        WrittenCase{"OddSizeGrey", 17, 33, 1, "tiffcp -c jpeg -r 16 PLAIN OUT", kFullChromaPsnr, 11},
        WrittenCase{"OddSizeTiles", 17, 33, 3, "tiffcp -c jpeg:90 -t -w 16 -l 16 PLAIN OUT", kSubsampledPsnr, 22},
        // ImageMagick stores colour JPEG pages as RGB, without subsampling.
        WrittenCase{"ImageMagickColour", 97, 61, 3, "/usr/bin/convert MAP -compress jpeg -quality 90 OUT",
                    kFullChromaPsnr, 11},
        WrittenCase{"ImageMagickGrey", 97, 61, 1, "/usr/bin/convert MAP -compress jpeg -quality 90 OUT",
                    kFullChromaPsnr, 11}),
    [](const auto& info) { return info.param.name; });

// Three pages of different sizes, one of them grey.
std::string ThreePageFile() {
    const std::string a = PlainTiff("page-a", 40, 24, 3);
    const std::string b = PlainTiff("page-b", 33, 50, 1);
    const std::string c = PlainTiff("page-c", 64, 16, 3);
    const std::string tiff = TempPath("three-pages.tif");
    // tiffcp appends its inputs in the order given, so the pages come out as a, b, c. Each page
    // needs its own name, as PlainTiff writes its files by name.
    EXPECT_TRUE(
        RunQuietly("tiffcp -c jpeg:90 -r 16 " + Quoted(a) + " " + Quoted(b) + " " + Quoted(c) + " " + Quoted(tiff)));
    return tiff;
}

TEST_F(TiffPeerTest, EveryPageOfAMultiPageFile) {
    const std::string tiff = ThreePageFile();
    const std::vector<uint32_t> directories = PeerDirectoryOffsets(tiff);
    // The offsets are used as an index by page below, so the test stops here if tiffinfo listed
    // more or fewer than three.
    ASSERT_EQ(directories.size(), 3u);
    // These sizes repeat those in ThreePageFile, in page order. All three widths differ, so a
    // wrong page cannot pass for the right one.
    const int32_t widths[3] = {40, 33, 64};
    const int32_t heights[3] = {24, 50, 16};
    for (int32_t page = 0; page < 3; ++page) {
        const InfoResult read = InfoOf(tiff, page + 1, true);
        ASSERT_EQ(read.result, kResultSuccess) << "page " << page + 1;
        EXPECT_EQ(read.info.pageNumber, page + 1);
        EXPECT_EQ(read.info.totalPages, 3);
        EXPECT_EQ(read.info.width, widths[page]);
        EXPECT_EQ(read.info.height, heights[page]);
        // Ties the page to its place in the file: the offset in the record must be the one that
        // tiffinfo prints for the same page.
        EXPECT_EQ(read.info.ifdOffset, directories[static_cast<size_t>(page)]);
        EXPECT_EQ(read.info.bitsPerPixel, page == 1 ? 8 : 24);
        ExpectAgreesWithPeer(tiff, page, page == 1 ? kFullChromaPsnr : kSubsampledPsnr);
    }
}

TEST_F(TiffPeerTest, PagePastTheEndReadsTheLastPage) {
    const std::string a = PlainTiff("page-a", 40, 24, 3);
    const std::string b = PlainTiff("page-b", 33, 50, 1);
    const std::string tiff = TempPath("two-pages.tif");
    ASSERT_TRUE(RunQuietly("tiffcp -c jpeg:90 -r 16 " + Quoted(a) + " " + Quoted(b) + " " + Quoted(tiff)));
    // Asks for page 3 of 2. The record must name page 2, the one really read, and give the total
    // of 2 although no count was asked for.
    const InfoResult read = InfoOf(tiff, 3, false);
    ASSERT_EQ(read.result, kResultSuccess);
    EXPECT_EQ(read.info.pageNumber, 2);
    EXPECT_EQ(read.info.totalPages, 2);
    EXPECT_EQ(read.info.width, 33);
    // Page 1 does not lie at the end of the chain, so here the total is asked for with the
    // counting option.
    const InfoResult counted = InfoOf(tiff, 1, true);
    EXPECT_EQ(counted.info.totalPages, 2);
    LoadOptionsForTest options;
    options.pageNumber = 3;
    const FilterDecode ours = DecodeWithFilter(tiff, options);
    EXPECT_TRUE(ours.Succeeded());
    // Width 33 belongs to the second page only; the first is 40 wide. This shows that loading
    // falls back to the same page as fltInfo.
    EXPECT_EQ(ours.width, 33);
}

// ---------------------------------------------------------------------------
// The corpus

class TiffCorpusTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        if (!CorpusAvailable()) {
            GTEST_SKIP() << "no corpus";
        }
    }
};

// What each TIFF file of the corpus gives: fltInfo's and fltLoad's results on
// a page, and the PSNR that the decode reaches against libtiff's (0: no
// comparison, with the reason).
struct CorpusCase {
    const char* file;
    // Counted from 1, as the filter does; the peer decode gets this number less 1.
    int32_t page;
    int32_t infoResult;
    int32_t loadResult;
    double minimumPsnr;
};

// A load that delivers the whole picture ends with this code and not with kResultSuccess, which is
// what fltInfo returns, so the two result columns differ even for a good page.
constexpr int32_t kDecodes = kResultLastRowsDelivered;

// A file has one row for each page that is tested, and every pair of file and page must be unique,
// as the test names are made from it. Paths are relative to the corpus directory and must be
// spelled as CorpusFiles gives them. A limit of 0 turns the pixel comparison off, both for pages
// that fail and for those whose colours are not meant to match.
const CorpusCase kCorpusCases[] = {
    // 4 samples with an extra alpha sample: the JPEG data holds 3 components.
    {"commons-imaging/data/images/tiff/14/TestJpegArgb.tiff", 1, kResultSuccess, kDecodes, 40},
    {"commons-imaging/data/images/tiff/14/TestJpegCMYK.tiff", 1, kResultSuccess, kDecodes, 40},
    {"commons-imaging/data/images/tiff/14/TestJpegProgressive.tiff", 1, kResultSuccess, kDecodes, 40},
    {"commons-imaging/data/images/tiff/14/TestJpegRgb127x127.tiff", 1, kResultSuccess, kDecodes, 40},
    {"commons-imaging/data/images/tiff/14/TestJpegStrips.tiff", 1, kResultSuccess, kDecodes, 40},
    {"commons-imaging/data/images/tiff/14/TestJpegStrips264x264.tiff", 1, kResultSuccess, kDecodes, 40},
    {"commons-imaging/data/images/tiff/14/TestJpegStrips264x264BigEndian.tiff", 1, kResultSuccess, kDecodes, 40},
    {"commons-imaging/data/images/tiff/14/TestJpegStripsRgb.tiff", 1, kResultSuccess, kDecodes, 40},
    {"commons-imaging/data/images/tiff/14/TestJpegTiles.tiff", 1, kResultSuccess, kDecodes, 40},
    {"commons-imaging/data/images/tiff/14/TestJpegTiles264x264.tiff", 1, kResultSuccess, kDecodes, 35},
    {"commons-imaging/data/images/tiff/14/TestJpegTiles264x264BigEndian.tiff", 1, kResultSuccess, kDecodes, 35},
    // Deflate compression: not a JPEG page.
    {"commons-imaging/data/images/tiff/14/TestSample.tiff", 1, kResultBadStream, kResultBadStream, 0},
    {"commons-imaging/data/images/tiff/14/TestSample264x264.tiff", 1, kResultBadStream, kResultBadStream, 0},
    // LZW compression: not a JPEG page.
    {"exif-samples/tiff__Jobagent.tiff", 1, kResultBadStream, kResultBadStream, 0},
    // The strip data was cut from the file: the strip's offset is its end.
    {"exiv2/IMG_1361.dng", 1, kResultShortInput, kResultShortInput, 0},
    {"libtiff/ojpeg_chewey_subsamp21_multi_strip.tiff", 1, kResultSuccess, kDecodes, 40},
    // Studio-range YCbCr (ReferenceBlackWhite 16-235): libtiff stretches it,
    // the filter decodes the samples as they are stored.
    {"libtiff/ojpeg_single_strip_no_rowsperstrip.tiff", 1, kResultSuccess, kDecodes, 25},
    {"libtiff/ojpeg_zackthecat_subsamp22_single_strip.tiff", 1, kResultSuccess, kDecodes, 25},
    {"libtiff/quad-tile.jpg.tiff", 1, kResultSuccess, kDecodes, 35},
    // No compression: not a JPEG page (its chain loops to itself).
    {"libtiff/test_ifd_loop_to_self.tif", 3, kResultBadStream, kResultBadStream, 0},
    {"metadata-extractor-images/tif/ImageTestSuite/1af8e95246f4cfa4e5e58f67d6428ea3.tif", 1, kResultSuccess, kDecodes,
     40},
    {"metadata-extractor-images/tif/ImageTestSuite/356a619433db27fb412ec6fef583eded.tif", 1, kResultSuccess, kDecodes,
     40},
    {"metadata-extractor-images/tif/ImageTestSuite/356a619433db27fb412ec6fef583eded.tif", 2, kResultSuccess, kDecodes,
     40},
    {"metadata-extractor-images/tif/ImageTestSuite/89b5888641d5910e92bf451b5e639ad0.tif", 1, kResultSuccess, kDecodes,
     40},
    // The second page names tables past the end of the file; its stream has its own.
    {"metadata-extractor-images/tif/ImageTestSuite/89b5888641d5910e92bf451b5e639ad0.tif", 2, kResultSuccess, kDecodes,
     40},
    // Pages 1 to 3 are fax-coded (G4); page 4 is old-style JPEG.
    {"metadata-extractor-images/tif/ImageTestSuite/9b286add70871bbbef1601997b429344.tif", 1, kResultBadStream,
     kResultBadStream, 0},
    {"metadata-extractor-images/tif/ImageTestSuite/9b286add70871bbbef1601997b429344.tif", 4, kResultSuccess, kDecodes,
     40},
    {"metadata-extractor-images/tif/ImageTestSuite/c0d253443d8d4241035fff993ea0581b.tif", 1, kResultSuccess, kDecodes,
     40},
    {"metadata-extractor-images/tif/ImageTestSuite/ccd82bb72407d0ca03cac50eb42faf47.tif", 1, kResultSuccess, kDecodes,
     40},
    {"metadata-extractor-images/tif/ImageTestSuite/f4bcc246f3471102a2dea2ee9153b372.tif", 1, kResultSuccess, kDecodes,
     40},
    {"metadata-extractor-images/tif/ImageTestSuite/f4bcc246f3471102a2dea2ee9153b372.tif", 4, kResultSuccess, kDecodes,
     40},
    // Mutated files. m1-d0f8, m2 and m8: the JPEG tables block is damaged;
    // m1-f483: a scan header names a component the frame does not have; m5:
    // NewSubfileType has thousands of values where it takes one.
    {"metadata-extractor-images/tif/ImageTestSuite/m1-d0f86ab189cbe900ec389ca6d7464713.tif", 1, kResultBadStream,
     kResultBadStream, 0},
    {"metadata-extractor-images/tif/ImageTestSuite/m1-f4830e8d4fa458f78a09fcaaf260569c.tif", 1, kResultBadStream,
     kResultBadStream, 0},
    {"metadata-extractor-images/tif/ImageTestSuite/m2-f0d7bcb90496c323c880a9773dfe93ff.tif", 1, kResultBadStream,
     kResultBadStream, 0},
    {"metadata-extractor-images/tif/ImageTestSuite/m5-d0f86ab189cbe900ec389ca6d7464713.tif", 1, kResultBadStream,
     kResultBadStream, 0},
    {"metadata-extractor-images/tif/ImageTestSuite/m8-f0d7bcb90496c323c880a9773dfe93ff.tif", 1, kResultBadStream,
     kResultBadStream, 0},
    // Page 1 is fax-coded (G4); page 2 is the new-style JPEG page.
    {"metadata-extractor-images/tif/multipage.tif", 1, kResultBadStream, kResultBadStream, 0},
    {"metadata-extractor-images/tif/multipage.tif", 2, kResultSuccess, kDecodes, 40},
    // An uncompressed 1x1 page; the JPEG thumbnail lies in a sub-directory.
    {"pillow/child_ifd_jpeg.tiff", 1, kResultBadStream, kResultBadStream, 0},
    {"pillow/hopper_jpg.tif", 1, kResultSuccess, kDecodes, 40},
    {"pillow/old-style-jpeg-compression-no-samplesperpixel.tif", 1, kResultSuccess, kDecodes, 40},
    {"pillow/old-style-jpeg-compression.tif", 1, kResultSuccess, kDecodes, 40},
    // CMYK pages: the ink conversion is the colour library's, not libtiff's
    // naive one, so the pixels are not compared.
    {"pillow/tiff_strip_cmyk_jpeg.tif", 1, kResultSuccess, kDecodes, 0},
    {"pillow/tiff_strip_ycbcr_jpeg_1x1_sampling.tif", 1, kResultSuccess, kDecodes, 40},
    {"pillow/tiff_strip_ycbcr_jpeg_2x2_sampling.tif", 1, kResultSuccess, kDecodes, 40},
    {"pillow/tiff_tiled_cmyk_jpeg.tif", 1, kResultSuccess, kDecodes, 0},
    {"pillow/tiff_tiled_ycbcr_jpeg_1x1_sampling.tif", 1, kResultSuccess, kDecodes, 40},
    {"pillow/tiff_tiled_ycbcr_jpeg_2x2_sampling.tif", 1, kResultSuccess, kDecodes, 40},
};

bool LooksLikeTiff(const std::vector<uint8_t>& bytes) {
    // Looks only at the byte-order mark, II or MM, and not at the number 42 after it. A file with
    // a damaged header but a good mark therefore needs a row too. The size is checked first, so
    // empty and one-byte files are never indexed.
    return bytes.size() >= 2 && bytes[0] == bytes[1] && (bytes[0] == 'I' || bytes[0] == 'M');
}

TEST_F(TiffCorpusTest, EveryTiffFileIsPinned) {
    std::vector<std::string> pinned;
    for (const CorpusCase& c : kCorpusCases) {
        pinned.emplace_back(c.file);
    }
    for (const std::string& name : CorpusFiles()) {
        // Reads each file of the corpus and goes by its content, so a TIFF under another extension
        // is found as well.
        if (LooksLikeTiff(ReadFileBytes(CorpusDir() + "/" + name))) {
            // Goes on after a miss, so one run lists all files that still need a row.
            EXPECT_NE(std::find(pinned.begin(), pinned.end(), name), pinned.end()) << name << " has no outcome";
        }
    }
}

class TiffCorpusCaseTest : public TiffCorpusTest, public ::testing::WithParamInterface<CorpusCase> {};

TEST_P(TiffCorpusCaseTest, GivesItsOutcome) {
    const CorpusCase& c = GetParam();
    const std::string path = CorpusDir() + "/" + c.file;
    const InfoResult read = InfoOf(path, c.page, true);
    // Does not stop the test on a mismatch, so one run shows the outcome of both fltInfo and
    // fltLoad.
    EXPECT_EQ(read.result, c.infoResult);
    LoadOptionsForTest options;
    options.pageNumber = c.page;
    const FilterDecode ours = DecodeWithFilter(path, options);
    EXPECT_EQ(ours.result, c.loadResult);
    // The pixels are compared only if the row sets a limit, the load succeeded and the tools are
    // installed. A load that should have succeeded has already failed the check above.
    if (c.minimumPsnr == 0 || !ours.Succeeded() || !PeersPresent()) {
        return;
    }
    Picture peer;
    ASSERT_TRUE(PeerDecodePage(path, c.page - 1, &peer));
    EXPECT_GE(Psnr(ours.picture, AsPeerShape(ours.picture, peer)), c.minimumPsnr);
}

INSTANTIATE_TEST_SUITE_P(Files, TiffCorpusCaseTest, ::testing::ValuesIn(kCorpusCases), [](const auto& info) {
    // The page number is part of the name, because a file can have several rows and GoogleTest
    // requires unique names within a suite.
    std::string name = std::string(info.param.file) + "_page" + std::to_string(info.param.page);
    for (char& ch : name) {
        // Parameter names may hold only letters, digits and underscores, so slashes, dots and
        // dashes are replaced: "pillow/hopper_jpg.tif" on page 1 becomes
        // "pillow_hopper_jpg_tif_page1". The cast is needed because isalnum is undefined for
        // negative char values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
});

}  // namespace
}  // namespace vorn::test
