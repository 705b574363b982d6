// The TIFF page reader and the strip walk, on small TIFF files built here:
// every page holds JPEG (or proprietary) data coded by hand, and what the
// filter decodes from a page is compared with what it decodes from the same
// streams as plain files.
#include "decoder/tiff_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decoder/lossless_builder.h"
#include "decoder/pipeline_fixture.h"
#include "decoder/tiff_builder.h"
#include "frame/context.h"
#include "support/test_support.h"
#include "vornflt/records.h"
#include "vornflt/result_codes.h"
#include "vornflt/vornflt.h"

namespace vorn::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Of the two TIFF compression codes, 7 marks the new-style pages, where each strip or tile is a
// JPEG stream, and 6 the old-style pages, which describe their data through separate JPEG tags.
constexpr uint32_t kCompressionJpeg = 7;
constexpr uint32_t kCompressionOldJpeg = 6;
constexpr uint32_t kPhotometricGrey = 1;
constexpr uint32_t kPhotometricYcc = 6;

// A grey baseline stream whose MCUs are flat, each a little lighter than the
// one before, so that every block's place shows in the picture.
Bytes GreyStream(uint16_t width, uint16_t rows, int16_t firstDc) {
    HandStream s;
    s.width = width;
    s.height = rows;
    s.blocks = [firstDc](uint32_t mcu, uint32_t, uint32_t) {
        // The unsigned mcu makes the sum wrap for a negative firstDc, and the cast to 16 bits
        // brings the intended value back: with firstDc -300, MCU 2 gives -300 + 12 = -288.
        return FlatBlock(static_cast<int16_t>(firstDc + 6 * mcu));
    };
    return BuildHandJpeg(s);
}

// The same kind of stream in colour, two-by-one luma sampling.
HandStream ColourHandStream(uint16_t width, uint16_t rows) {
    HandStream s;
    s.width = width;
    s.height = rows;
    // With two-by-one luma an MCU covers 16 by 8 pixels and holds two luma blocks and one block of
    // each chroma component.
    s.components = {{2, 1}, {1, 1}, {1, 1}};
    s.blocks = [](uint32_t mcu, uint32_t component, uint32_t block) {
        // Luma rises by 5 from block to block and by 10 from MCU to MCU: MCU 0 has -200 and -195,
        // MCU 1 has -190 and -185. Chroma is constant, -15 for component 1 and 15 for component 2.
        // As in the grey stream, the cast undoes the unsigned wrap.
        return FlatBlock(static_cast<int16_t>(component == 0 ? -200 + 10 * mcu + 5 * block : 30 * component - 45));
    };
    return s;
}

// Keeps the result code beside the record, so that a test can check the code before it trusts any
// field of info.
struct InfoResult {
    int32_t result = 0;
    FileInfoRecord info{};
};

// Opens the file itself and passes fltInfo a handle, whereas LoadPage passes a file name. An
// ifdOffset of 0 stands for "no offset given" and leaves the walk to start at the file's first
// directory.
InfoResult InfoOf(const std::string& path, int32_t page = 1, uint32_t ifdOffset = 0, bool countPages = false) {
    InfoResult out;
    // Zeroed apart from the byte that asks for a page count. The block is handed over only when
    // countPages is set; otherwise the request carries a null options pointer.
    std::vector<uint8_t> options(kInfoOptionsPageCountByte + 4, 0);
    options[kInfoOptionsPageCountByte] = 0x01;
    const KernelFile handle = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
    // A file that does not open ends here with a code of its own, before a request exists, so
    // there is no handle to close on this path.
    if (handle == kKernelBadHandle) {
        out.result = kResultCannotOpen;
        return out;
    }
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &out.info;
    request.infoOptions = countPages ? options.data() : nullptr;
    request.loadOptions.pageNumber = page;
    if (ifdOffset != 0) {
        request.loadOptions.flags = kLoadUseIfdOffset;
        request.loadOptions.ifdOffset = ifdOffset;
    }
    out.result = fltInfo(&request);
    KernelFileClose(handle);
    return out;
}

// What a load may ask for beyond the file name. The defaults ask for page 1 of the normal
// directory chain without a region; the region values are passed on in any case, but useRegion
// stays 0 unless a test sets it.
struct PageLoad {
    int32_t pageNumber = 1;
    uint32_t ifdOffset = 0;
    bool useRegion = false;
    int32_t regionX = 0;
    int32_t regionY = 0;
    int32_t regionWidth = 0;
    int32_t regionHeight = 0;
};

// Runs one whole fltLoad, with the decoded rows collected in the given host. The host has to be
// sized by the caller to the page it expects, and the code is returned unjudged because many tests
// expect one particular failure.
int32_t LoadPage(const std::string& path, Host& host, const PageLoad& load = {}) {
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &host.bitmap;
    request.rowCallback = Host::Collect;
    // Host::Collect is a plain callback, so the host it must fill travels to it as the user data.
    request.userData = reinterpret_cast<uintptr_t>(&host);
    request.loadOptions.pageNumber = load.pageNumber;
    if (load.ifdOffset != 0) {
        request.loadOptions.flags = kLoadUseIfdOffset;
        request.loadOptions.ifdOffset = load.ifdOffset;
    }
    request.useRegion = load.useRegion ? 1 : 0;
    request.regionX = load.regionX;
    request.regionY = load.regionY;
    request.regionWidth = load.regionWidth;
    request.regionHeight = load.regionHeight;
    return fltLoad(&request);
}

// Two codes count as a finished load. Tests that need to know that the last rows came through the
// strip walk compare with kResultLastRowsDelivered directly instead.
bool Loaded(int32_t result) { return result == kResultSuccess || result == kResultLastRowsDelivered; }

// What the filter decodes from a plain JPEG (or proprietary) file: its rows,
// `bytesPerPixel` bytes a pixel.
std::vector<Bytes> DecodeBare(const Bytes& stream, int32_t width, int32_t height, int32_t bits,
                              const std::string& name = "bare.jpg") {
    const std::string path = WriteTempFile(name, stream);
    Host host(width, height, bits);
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
    // cannot stand in a function that returns rows. After a failed decode the rows are still
    // copied, and the caller's comparison goes on with them.
    EXPECT_TRUE(Loaded(LoadInto(path, host)));
    std::vector<Bytes> rows;
    // Only the bytes of the picture are copied from a host row: 24 pixels at 8 bits give 24 bytes,
    // 32 pixels at 24 bits give 96.
    const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(bits / 8);
    for (int32_t y = 0; y < height; ++y) {
        rows.emplace_back(host.Row(y), host.Row(y) + rowBytes);
    }
    return rows;
}

// Cuts `width` pixels starting at pixel x out of a collected row. x and width count pixels, so
// both are scaled by bytesPerPixel; the range has to lie within the row.
Bytes RowPart(const Host& host, int32_t y, int32_t x, int32_t width, int32_t bytesPerPixel) {
    const uint8_t* row = host.Row(y) + static_cast<size_t>(x) * bytesPerPixel;
    return Bytes(row, row + static_cast<size_t>(width) * bytesPerPixel);
}

// The same cut as RowPart, taken from an expected row, so that a region or a tile column can be
// compared like for like.
Bytes Part(const Bytes& row, int32_t x, int32_t width, int32_t bytesPerPixel) {
    return Bytes(row.begin() + x * bytesPerPixel, row.begin() + (x + width) * bytesPerPixel);
}

// A page of grey strips, each its own baseline stream.
struct GreyStrips {
    // The defaults give three strips of 16, 16 and 8 rows. The hostile files are built from these
    // same defaults, and the host of 24 by 40 in their test relies on that.
    uint16_t width = 24;
    uint16_t height = 40;
    uint16_t rowsPerStrip = 16;
    bool bigEndian = false;

    // Rounds up so that a short last strip counts: 40 rows in strips of 16 give (40 + 15) / 16 =
    // 3.
    uint32_t StripCount() const { return (height + rowsPerStrip - 1u) / rowsPerStrip; }
    uint16_t RowsOf(uint32_t strip) const {
        // The last strip takes what is left: strip 2 of 40 rows has min(16, 40 - 32) = 8. The
        // strip must be below StripCount(), since the unsigned subtraction wraps past the end of
        // the page and would yield a full strip.
        return static_cast<uint16_t>(std::min<uint32_t>(rowsPerStrip, height - strip * rowsPerStrip));
    }
    Bytes Stream(uint32_t strip) const {
        // Strips start 150 apart: -300, -150, 0 and so on. A default strip has at most 6 MCUs and
        // climbs by only 30, so no two strips share a level and a strip decoded into the wrong
        // place shows.
        return GreyStream(width, RowsOf(strip), static_cast<int16_t>(-300 + 150 * static_cast<int32_t>(strip)));
    }
};

using FieldEdit = std::function<void(TiffFile&, std::vector<TiffField>&)>;

// Gives the six fields that describe the image, at indices 0 to 5. Strip or tile fields are
// appended after them, and some tests reach fields by these positions.
std::vector<TiffField> ImageFields(const TiffFile& file, uint32_t width, uint32_t height, uint32_t compression,
                                   uint32_t photometric, uint32_t samples) {
    // BitsPerSample carries one value per sample: a grey page gets {8}, a colour page {8, 8, 8}.
    std::vector<uint32_t> bits(samples, 8);
    return {file.Long(kTiffTagImageWidth, {width}),         file.Long(kTiffTagImageLength, {height}),
            file.Shorts(kTiffTagBitsPerSample, bits),       file.Short(kTiffTagCompression, {compression}),
            file.Short(kTiffTagPhotometric, {photometric}), file.Short(kTiffTagSamplesPerPixel, {samples})};
}

void AddStripFields(const TiffFile& file, std::vector<TiffField>& fields, uint32_t rowsPerStrip,
                    const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& counts) {
    // The order matters to the tests: offsets end up second to last and byte counts last, which is
    // how the edits find them through fields.size() - 2 and back(). A field appended here later
    // would shift both.
    fields.push_back(file.Long(kTiffTagRowsPerStrip, {rowsPerStrip}));
    fields.push_back(file.Longs(kTiffTagStripOffsets, offsets));
    fields.push_back(file.Longs(kTiffTagStripByteCounts, counts));
}

// The bytes of a file together with the places inside it that a test needs afterwards. Link takes
// a directory's offset and its entry count, so both are kept for tests that chain another
// directory to it.
struct BuiltFile {
    Bytes bytes;
    uint32_t directory = 0;
    uint32_t entries = 0;
    std::vector<uint32_t> stripOffsets;
};

// Writes the strips first, then the fields, then the directory. The edit runs between the last
// two, when it can still change or add fields and append data of its own; an empty edit leaves a
// well-formed page.
BuiltFile BuildGreyStrips(const GreyStrips& page, const FieldEdit& edit = nullptr) {
    TiffFile file(page.bigEndian);
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> counts;
    for (uint32_t s = 0; s < page.StripCount(); ++s) {
        const Bytes stream = page.Stream(s);
        // Strips are placed before the edit can add anything, so their offsets are the same with
        // and without an edit. The region test builds the page twice and depends on this.
        offsets.push_back(file.AddData(stream));
        counts.push_back(static_cast<uint32_t>(stream.size()));
    }
    std::vector<TiffField> fields = ImageFields(file, page.width, page.height, kCompressionJpeg, kPhotometricGrey, 1);
    AddStripFields(file, fields, page.rowsPerStrip, offsets, counts);
    if (edit) {
        edit(file, fields);
    }
    BuiltFile built;
    // Counted after the edit, which may have added fields; a count taken earlier would not match
    // the directory that is written.
    built.entries = static_cast<uint32_t>(fields.size());
    built.stripOffsets = offsets;
    built.directory = file.AddDirectory(fields);
    file.SetFirstDirectory(built.directory);
    built.bytes = file.Bytes();
    return built;
}

// The picture the strips give when each is decoded as a plain file.
std::vector<Bytes> ExpectedGreyStrips(const GreyStrips& page) {
    std::vector<Bytes> rows;
    for (uint32_t s = 0; s < page.StripCount(); ++s) {
        // Each strip is decoded at its own height, 8 rows for the last strip of a default page.
        // Appending them in order makes index y of the result the page's row y.
        const std::vector<Bytes> strip = DecodeBare(page.Stream(s), page.width, page.RowsOf(s), 8);
        rows.insert(rows.end(), strip.begin(), strip.end());
    }
    return rows;
}

// Compares whole rows from the left edge. The index into expected is the page row itself, not a
// distance from firstRow, and a negative rowCount means as many rows as expected holds.
void ExpectRows(const Host& host, const std::vector<Bytes>& expected, int32_t bytesPerPixel, int32_t firstRow = 0,
                int32_t rowCount = -1) {
    const auto last = rowCount < 0 ? static_cast<int32_t>(expected.size()) : firstRow + rowCount;
    for (int32_t y = firstRow; y < last; ++y) {
        // The width comes from the expected row: 96 bytes at 3 bytes a pixel are 32 pixels. The
        // host may therefore be wider than what is compared.
        const int32_t width = static_cast<int32_t>(expected[static_cast<size_t>(y)].size()) / bytesPerPixel;
        EXPECT_EQ(RowPart(host, y, 0, width, bytesPerPixel), expected[static_cast<size_t>(y)]) << "row " << y;
    }
}

// Every fixture in this file derives from this one, so the checks of KernelLeakCheck also cover
// the tests that end in an error.
class TiffReaderTest : public KernelLeakCheck {};

// ---------------------------------------------------------------------------
// New-style pages

class ByteOrderTest : public TiffReaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ByteOrderTest, InfoDescribesANewStylePage) {
    GreyStrips page;
    page.bigEndian = GetParam();
    const BuiltFile built = BuildGreyStrips(page, [](TiffFile& file, std::vector<TiffField>& fields) {
        // 600/2 has to be divided to give the 300 expected below. With unit 2, dots per inch, the
        // values need no further conversion.
        fields.push_back(file.Rational(kTiffTagXResolution, 600, 2));
        fields.push_back(file.Rational(kTiffTagYResolution, 150, 1));
        fields.push_back(file.Short(kTiffTagResolutionUnit, {2}));
        fields.push_back(file.Short(kTiffTagOrientation, {6}));
    });
    const std::string path = WriteTempFile("new-style.tif", built.bytes);
    const InfoResult read = InfoOf(path);
    ASSERT_EQ(read.result, kResultSuccess);
    EXPECT_EQ(read.info.format, 11);
    EXPECT_STREQ(read.info.name, "JPEG");
    // Compared for equality, so a lossless flag set by mistake on this baseline page would fail as
    // well.
    EXPECT_EQ(read.info.infoFlags, static_cast<uint32_t>(kInfoTiffContainer));
    EXPECT_EQ(read.info.width, 24);
    EXPECT_EQ(read.info.height, 40);
    EXPECT_EQ(read.info.bitsPerPixel, 8);
    EXPECT_EQ(read.info.xResolution, 300);
    EXPECT_EQ(read.info.yResolution, 150);
    EXPECT_EQ(read.info.orientation, 6);
    EXPECT_EQ(read.info.colourOrder, 1);
    EXPECT_EQ(read.info.pageNumber, 1);
    // No page count was asked for, so the total is just the number of the page read, which here is
    // also the true count.
    EXPECT_EQ(read.info.totalPages, 1);
    EXPECT_EQ(read.info.ifdOffset, built.directory);
}

TEST_P(ByteOrderTest, StripsAreDecodedInOrder) {
    GreyStrips page;
    page.bigEndian = GetParam();
    // 72 rows make five strips, four of 16 rows and one of 8, so the walk passes several full
    // strips before it meets the short one.
    page.height = 72;
    const std::string path = WriteTempFile("strips.tif", BuildGreyStrips(page).bytes);
    Host host(page.width, page.height, 8);
    EXPECT_EQ(LoadPage(path, host), kResultLastRowsDelivered);
    ExpectRows(host, ExpectedGreyStrips(page), 1);
    ASSERT_FALSE(host.batches.empty());
    // Across all the strips the first-row flag belongs to the first batch and the last-row flag to
    // the final one, although each strip is a complete stream with a beginning and an end.
    EXPECT_EQ(host.batches.front().flags & kRowFlagFirstRow, kRowFlagFirstRow);
    EXPECT_EQ(host.batches.back().flags & kRowFlagLastRow, kRowFlagLastRow);
}

INSTANTIATE_TEST_SUITE_P(Orders, ByteOrderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

TEST_F(TiffReaderTest, SingleStripPageDecodesLikeItsStream) {
    GreyStrips page;
    // One strip as tall as the page makes StripCount() 1, and the expected picture is then a
    // single plain stream of 24 by 40.
    page.rowsPerStrip = page.height;
    const std::string path = WriteTempFile("one-strip.tif", BuildGreyStrips(page).bytes);
    Host host(page.width, page.height, 8);
    EXPECT_EQ(LoadPage(path, host), kResultLastRowsDelivered);
    ExpectRows(host, ExpectedGreyStrips(page), 1);
}

// The strip's byte count ends its data halfway: the rows after that decode
// from nothing, although the rest of the stream follows in the file.
TEST_F(TiffReaderTest, StripByteCountBoundsTheEntropyData) {
    GreyStrips page;
    // 128 pixels are 16 MCUs across, so a 16-row strip has two MCU rows, and a cut near its end
    // can spoil the second while the first stays whole.
    page.width = 128;
    page.height = 32;
    const Bytes first = page.Stream(0);
    const std::vector<Bytes> whole = ExpectedGreyStrips(page);
    const BuiltFile built = BuildGreyStrips(page, [&first](TiffFile& file, std::vector<TiffField>& fields) {
        // A further copy of strip 0's stream, to which both strip entries then point. Only their
        // byte counts differ, so a difference between the two decoded strips can come only from
        // the count.
        const uint32_t offset = file.AddData(first);
        fields[fields.size() - 2] = file.Long(kTiffTagStripOffsets, {offset, offset});
        fields.back() = file.Long(kTiffTagStripByteCounts,
                                  {static_cast<uint32_t>(first.size() - 22), static_cast<uint32_t>(first.size())});
    });
    const std::string path = WriteTempFile("cut-strip.tif", built.bytes);
    Host host(page.width, page.height, 8);
    ASSERT_EQ(LoadPage(path, host), kResultLastRowsDelivered);
    // Row 0 lies in the first MCU row, before the cut, while row 15 lies in the second, whose data
    // the count cuts short.
    EXPECT_EQ(RowPart(host, 0, 0, page.width, 1), whole[0]);
    EXPECT_NE(RowPart(host, 15, 0, page.width, 1), whole[15]);
    // The second strip is the first one's stream again, whole.
    EXPECT_EQ(RowPart(host, 16, 0, page.width, 1), whole[0]);
    EXPECT_EQ(RowPart(host, 31, 0, page.width, 1), whole[15]);
}

// Tiles are square, so one edge length serves as both width and height.
struct TileCase {
    const char* name;
    uint16_t width;
    uint16_t height;
    uint16_t tile;
};

class TileTest : public TiffReaderTest, public ::testing::WithParamInterface<TileCase> {};

// Tiles right of and below the image are coded whole; the picture takes what
// lies inside it.
TEST_P(TileTest, TilesCoverTheImage) {
    const TileCase& c = GetParam();
    TiffFile file;
    // Partial tiles count as tiles: 40 by 24 pixels with tiles of 16 give 3 across and 2 down, six
    // streams in all, and 17 by 50 gives 2 by 4.
    const uint32_t across = (c.width + c.tile - 1u) / c.tile;
    const uint32_t down = (c.height + c.tile - 1u) / c.tile;
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> counts;
    std::vector<std::vector<Bytes>> tiles;
    for (uint32_t t = 0; t < across * down; ++t) {
        const Bytes stream = GreyStream(c.tile, c.tile, static_cast<int16_t>(-400 + 60 * static_cast<int32_t>(t)));
        // Decoded at full tile size, including the part outside the image, so that the comparison
        // below can cut from it what should have reached the picture.
        tiles.push_back(DecodeBare(stream, c.tile, c.tile, 8));
        offsets.push_back(file.AddData(stream));
        counts.push_back(static_cast<uint32_t>(stream.size()));
    }
    std::vector<TiffField> fields = ImageFields(file, c.width, c.height, kCompressionJpeg, kPhotometricGrey, 1);
    fields.push_back(file.Short(kTiffTagTileWidth, {c.tile}));
    fields.push_back(file.Short(kTiffTagTileLength, {c.tile}));
    fields.push_back(file.Longs(kTiffTagTileOffsets, offsets));
    fields.push_back(file.Longs(kTiffTagTileByteCounts, counts));
    file.SetFirstDirectory(file.AddDirectory(fields));
    const std::string path = WriteTempFile("tiles.tif", file.Bytes());

    Host host(c.width, c.height, 8);
    EXPECT_EQ(LoadPage(path, host), kResultLastRowsDelivered);
    for (int32_t y = 0; y < c.height; ++y) {
        for (uint32_t tx = 0; tx < across; ++tx) {
            const int32_t x = static_cast<int32_t>(tx * c.tile);
            // The last column keeps only what lies inside the image: at 40 pixels, tile column 2
            // starts at x 32 and contributes 8.
            const int32_t width = std::min<int32_t>(c.tile, c.width - x);
            // Tiles are stored row by row. With three across, row 20 in tile column 1 belongs to
            // tile (20 / 16) * 3 + 1 = 4, and to row 20 % 16 = 4 within it.
            const std::vector<Bytes>& tile = tiles[(y / c.tile) * across + tx];
            EXPECT_EQ(RowPart(host, y, x, width, 1), Part(tile[static_cast<size_t>(y % c.tile)], 0, width, 1))
                << "row " << y << " tile column " << tx;
        }
    }
    // Only the last tile's batch ends the image.
    size_t lastRowBatches = 0;
    // Several tiles touch the image's bottom row, three of them in the 40 by 24 case. If each
    // flagged its own end, the count would exceed one and a host could stop too early.
    for (const Batch& batch : host.batches) {
        lastRowBatches += (batch.flags & kRowFlagLastRow) != 0 ? 1 : 0;
    }
    EXPECT_EQ(lastRowBatches, 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TileTest,
                         ::testing::Values(TileCase{"TwoByTwo", 32, 32, 16}, TileCase{"PartialEdges", 40, 24, 16},
                                           TileCase{"TallerThanWide", 17, 50, 16}, TileCase{"OneTile", 9, 9, 16}),
                         [](const auto& info) { return info.param.name; });

// Strips 1 and 2 hold no JPEG data at all: a region in strip 3 never reads them.
TEST_F(TiffReaderTest, RegionInTheBottomStripSeeksStraightToIt) {
    GreyStrips page;
    page.height = 64;
    // A first build only to learn where the strips land. The second build places them at the same
    // offsets, because its edit appends the garbage after them.
    const std::vector<uint32_t> placed = BuildGreyStrips(page).stripOffsets;
    const BuiltFile built = BuildGreyStrips(page, [&placed](TiffFile& file, std::vector<TiffField>& fields) {
        const uint32_t garbage = file.AddData(Bytes(200, 0xFF));
        // Strips 0 and 3 keep their real offsets, and the byte counts stay as they were. Reading
        // strip 1 or 2 would meet only 0xFF bytes.
        fields[fields.size() - 2] = file.Long(kTiffTagStripOffsets, {placed[0], garbage, garbage, placed[3]});
    });
    const std::string path = WriteTempFile("region.tif", built.bytes);
    Host host(page.width, page.height, 8);
    PageLoad load;
    load.useRegion = true;
    load.regionX = 8;
    // Rows 50 to 63 lie wholly in strip 3, which covers 48 to 63, and start two rows into it, so
    // the walk has to drop rows at the top of the strip too.
    load.regionY = 50;
    load.regionWidth = 16;
    load.regionHeight = 14;
    ASSERT_TRUE(Loaded(LoadPage(path, host, load)));
    const std::vector<Bytes> expected = ExpectedGreyStrips(page);
    // Region rows arrive at their place in the full page: the host is page-sized, and row 50 of it
    // is compared with row 50 of the picture from column 8.
    for (int32_t y = 50; y < 64; ++y) {
        EXPECT_EQ(RowPart(host, y, 8, 16, 1), Part(expected[static_cast<size_t>(y)], 8, 16, 1)) << "row " << y;
    }
}

TEST_F(TiffReaderTest, RegionBeyondTheStripListsFails) {
    GreyStrips page;
    page.height = 64;
    const BuiltFile built = BuildGreyStrips(page, [](TiffFile& file, std::vector<TiffField>& fields) {
        TiffField& offsets = fields[fields.size() - 2];
        TiffField& counts = fields.back();
        // Both lists keep two LONG values of 4 bytes, hence 8 bytes each, while the image length
        // and rows per strip still imply four strips. Count and data must shrink together to keep
        // each entry consistent.
        offsets.count = 2;
        offsets.data.resize(8);
        counts.count = 2;
        counts.data.resize(8);
        (void)file;
    });
    const std::string path = WriteTempFile("short-lists.tif", built.bytes);
    {
        Host host(page.width, page.height, 8);
        PageLoad load;
        load.useRegion = true;
        // Row 60 is in strip 60 / 16 = 3, and the lists end with strip 1.
        load.regionY = 60;
        load.regionWidth = page.width;
        load.regionHeight = 4;
        EXPECT_EQ(LoadPage(path, host, load), kResultRegionBeyondStrips);
    }
    Host host(page.width, page.height, 8);
    // Without a region the same code comes back, because a load of all 64 rows also needs strips 2
    // and 3.
    EXPECT_EQ(LoadPage(path, host), kResultRegionBeyondStrips);
}

// Strip 0 claims a progressive frame: the scans of one stream cannot be
// walked strip by strip.
TEST_F(TiffReaderTest, ProgressiveStreamInSeveralStripsIsRefused) {
    GreyStrips page;
    Bytes bytes = BuildGreyStrips(page).bytes;
    const Bytes frameMarker = {0xFF, 0xC0};
    // Strip 0's data is the first in the file, so the first match is its frame header. 0xFFC0
    // marks a baseline frame and 0xFFC2 a progressive one; the other strips stay baseline.
    const auto at = std::search(bytes.begin(), bytes.end(), frameMarker.begin(), frameMarker.end());
    ASSERT_NE(at, bytes.end());
    at[1] = 0xC2;
    const std::string path = WriteTempFile("progressive-strips.tif", bytes);
    Host host(page.width, page.height, 8);
    EXPECT_EQ(LoadPage(path, host), kResultBadStream);
}

// ---------------------------------------------------------------------------
// Pages

struct ThreePages {
    Bytes bytes;
    uint32_t directories[3] = {};
};

// Three grey pages 8, 16 and 24 pixels wide.
ThreePages BuildThreePages() {
    TiffFile file;
    ThreePages pages;
    uint32_t entries = 0;
    for (uint32_t p = 0; p < 3; ++p) {
        // The width identifies the page, and the DC of 100 * p sets its pixels apart, so both the
        // info and the decoded rows show which page was reached.
        const auto width = static_cast<uint16_t>(8 * (p + 1));
        const Bytes stream = GreyStream(width, 8, static_cast<int16_t>(100 * p));
        const uint32_t offset = file.AddData(stream);
        std::vector<TiffField> fields = ImageFields(file, width, 8, kCompressionJpeg, kPhotometricGrey, 1);
        AddStripFields(file, fields, 8, {offset}, {static_cast<uint32_t>(stream.size())});
        pages.directories[p] = file.AddDirectory(fields);
        // The count belongs to the directory just added, yet it is used below to link the previous
        // one. That works because all three pages have the same nine fields; a page with a
        // different number would need its count kept separately.
        entries = static_cast<uint32_t>(fields.size());
        if (p > 0) {
            // A directory's link can be filled in only once the next one has an offset, so each
            // page is linked after its successor is written. The last page stays unlinked, which
            // ends the chain.
            file.Link(pages.directories[p - 1], entries, pages.directories[p]);
        }
    }
    file.SetFirstDirectory(pages.directories[0]);
    pages.bytes = file.Bytes();
    return pages;
}

// Requests past the end stop at the last page, so 5 reaches 3, and requests below 1 give the first
// page, so 0 and -1 reach 1.
struct PageCase {
    int32_t requested;
    int32_t reached;
};

class PageWalkTest : public TiffReaderTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageWalkTest, WalkReachesThePageOrTheLastOne) {
    const ThreePages pages = BuildThreePages();
    const std::string path = WriteTempFile("three-pages.tif", pages.bytes);
    const InfoResult read = InfoOf(path, GetParam().requested);
    ASSERT_EQ(read.result, kResultSuccess);
    EXPECT_EQ(read.info.pageNumber, GetParam().reached);
    // Without the page-count option the total is the number of the page reached: asking for page 2
    // reports 2, although the file has three.
    EXPECT_EQ(read.info.totalPages, GetParam().reached);
    EXPECT_EQ(read.info.width, 8 * GetParam().reached);
    // Page numbers start at 1 and the array at 0, so page 3's directory is directories[2].
    EXPECT_EQ(read.info.ifdOffset, pages.directories[GetParam().reached - 1]);
    Host host(8 * GetParam().reached, 8, 8);
    PageLoad load;
    load.pageNumber = GetParam().requested;
    EXPECT_TRUE(Loaded(LoadPage(path, host, load)));
    ExpectRows(host,
               DecodeBare(GreyStream(static_cast<uint16_t>(8 * GetParam().reached), 8,
                                     static_cast<int16_t>(100 * (GetParam().reached - 1))),
                          8 * GetParam().reached, 8, 8),
               1);
}

INSTANTIATE_TEST_SUITE_P(Pages, PageWalkTest,
                         ::testing::Values(PageCase{1, 1}, PageCase{2, 2}, PageCase{3, 3}, PageCase{5, 3},
                                           PageCase{0, 1}, PageCase{-1, 1}));

TEST_F(TiffReaderTest, PageCountIsTakenWhenAsked) {
    const ThreePages pages = BuildThreePages();
    const std::string path = WriteTempFile("three-pages.tif", pages.bytes);
    // With the option set, the walk goes on past the page read to count the rest, while the record
    // still describes page 1.
    const InfoResult first = InfoOf(path, 1, 0, true);
    ASSERT_EQ(first.result, kResultSuccess);
    EXPECT_EQ(first.info.pageNumber, 1);
    EXPECT_EQ(first.info.totalPages, 3);
    const InfoResult second = InfoOf(path, 2, 0, true);
    EXPECT_EQ(second.info.pageNumber, 2);
    EXPECT_EQ(second.info.totalPages, 3);
    // A page past the end is not reached: the count stays the page read.
    const InfoResult beyond = InfoOf(path, 4, 0, true);
    // Asking for page 4 falls back to page 3, and here the number read and the true count agree.
    EXPECT_EQ(beyond.info.pageNumber, 3);
    EXPECT_EQ(beyond.info.totalPages, 3);
}

TEST_F(TiffReaderTest, DirectoryOffsetSelectsWhereTheWalkStarts) {
    const ThreePages pages = BuildThreePages();
    const std::string path = WriteTempFile("three-pages.tif", pages.bytes);
    const InfoResult second = InfoOf(path, 1, pages.directories[1]);
    ASSERT_EQ(second.result, kResultSuccess);
    EXPECT_EQ(second.info.width, 16);
    EXPECT_EQ(second.info.ifdOffset, pages.directories[1]);
    // Page numbers count from the given directory: page 2 from the second directory is the file's
    // third page, 24 pixels wide.
    const InfoResult third = InfoOf(path, 2, pages.directories[1]);
    EXPECT_EQ(third.info.width, 24);

    Host host(16, 8, 8);
    PageLoad load;
    load.ifdOffset = pages.directories[1];
    ASSERT_TRUE(Loaded(LoadPage(path, host, load)));
    ExpectRows(host, DecodeBare(GreyStream(16, 8, 100), 16, 8, 8), 1);
}

// ---------------------------------------------------------------------------
// Old-style pages

struct OldStyleTables {
    // File offsets of the three table blocks. The values need not come from AddTables: one test
    // fills them with places beyond the end of its file.
    uint32_t quant = 0;
    uint32_t dc = 0;
    uint32_t ac = 0;
};

// The hand streams' tables as separate blocks: quantiser 1 everywhere and
// the standard luminance Huffman tables.
OldStyleTables AddTables(TiffFile& file) {
    OldStyleTables tables;
    tables.quant = file.AddData(Bytes(64, 1));
    tables.dc = file.AddData(StandardTable(kStandardDcLuma));
    tables.ac = file.AddData(StandardTable(kStandardAcLuma));
    return tables;
}

void AddTableFields(const TiffFile& file, std::vector<TiffField>& fields, const OldStyleTables& tables) {
    fields.push_back(file.Long(kTiffTagJpegQuantTables, {tables.quant}));
    fields.push_back(file.Long(kTiffTagJpegDcTables, {tables.dc}));
    fields.push_back(file.Long(kTiffTagJpegAcTables, {tables.ac}));
}

// Colour 4:2:2 data in raw strips: the frame comes from the directory alone,
// one table of each kind serves every component.
TEST_F(TiffReaderTest, OldStyleRawStripsDecodeFromTheStripsFirstByte) {
    const uint16_t width = 32;
    const uint16_t height = 24;
    const uint16_t rowsPerStrip = 16;
    // Big-endian, so the old-style offsets and the subsampling pair are also read in the other
    // byte order.
    TiffFile file(true);
    const OldStyleTables tables = AddTables(file);
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> counts;
    std::vector<Bytes> expected;
    for (uint16_t top = 0; top < height; top += rowsPerStrip) {
        HandStream s = ColourHandStream(width, static_cast<uint16_t>(std::min<int>(rowsPerStrip, height - top)));
        // Only the entropy-coded data goes into the strip, without any marker segment, so the
        // size, sampling and tables needed to decode it must come from the directory.
        const Bytes data = CodeIntervals(s).front();
        offsets.push_back(file.AddData(data));
        counts.push_back(static_cast<uint32_t>(data.size()));
        // The same stream description is built again as a complete JPEG and decoded, 16 rows for
        // the first strip and 8 for the second, so both paths start from the same coded blocks.
        const std::vector<Bytes> rows = DecodeBare(BuildHandJpeg(s), width, s.height, 24);
        expected.insert(expected.end(), rows.begin(), rows.end());
    }
    std::vector<TiffField> fields = ImageFields(file, width, height, kCompressionOldJpeg, kPhotometricYcc, 3);
    AddStripFields(file, fields, rowsPerStrip, offsets, counts);
    fields.push_back(file.Short(kTiffTagJpegProc, {1}));
    AddTableFields(file, fields, tables);
    // This pair stands in for the sampling in a frame header and has to match the {2, 1} luma of
    // ColourHandStream, or the blocks would be divided wrongly between the components.
    fields.push_back(file.Short(kTiffTagYCbCrSubSampling, {2, 1}));
    file.SetFirstDirectory(file.AddDirectory(fields));
    const std::string path = WriteTempFile("old-style-raw.tif", file.Bytes());

    const InfoResult read = InfoOf(path);
    ASSERT_EQ(read.result, kResultSuccess);
    EXPECT_EQ(read.info.format, 24);
    EXPECT_EQ(read.info.bitsPerPixel, 24);
    Host host(width, height, 24);
    EXPECT_EQ(LoadPage(path, host), kResultLastRowsDelivered);
    ExpectRows(host, expected, 3);
}

// The interchange stream ends with its scan header; each strip after it
// holds the entropy-coded data of its rows, started afresh.
TEST_F(TiffReaderTest, OldStyleInterchangeHeaderWithStripsAfterIt) {
    const uint16_t width = 24;
    const uint16_t height = 40;
    const uint16_t rowsPerStrip = 16;
    HandStream whole;
    whole.width = width;
    whole.height = height;
    TiffFile file;
    // Built from the description of the whole page, so its frame header says 40 rows even though
    // each strip codes only 16 or 8 of them.
    const Bytes header = JpegHeaderSegments(whole);
    const uint32_t interchange = file.AddData(header);
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> counts;
    std::vector<Bytes> expected;
    // A copy whose height and blocks change for each strip, while `whole` keeps the page's size.
    HandStream s = whole;
    for (uint16_t top = 0; top < height; top += rowsPerStrip) {
        s.height = static_cast<uint16_t>(std::min<int>(rowsPerStrip, height - top));
        // `top` is captured by value, so the blocks stay tied to their strip. The strips start at
        // 0, 64 and 128, and MCUs climb by 9; the highest of the first strip is 45, so levels
        // never repeat between strips.
        s.blocks = [top](uint32_t mcu, uint32_t, uint32_t) {
            return FlatBlock(static_cast<int16_t>(top * 4 + mcu * 9));
        };
        const Bytes data = CodeIntervals(s).front();
        offsets.push_back(file.AddData(data));
        counts.push_back(static_cast<uint32_t>(data.size()));
        const std::vector<Bytes> rows = DecodeBare(BuildHandJpeg(s), width, s.height, 8);
        expected.insert(expected.end(), rows.begin(), rows.end());
    }
    std::vector<TiffField> fields = ImageFields(file, width, height, kCompressionOldJpeg, kPhotometricGrey, 1);
    AddStripFields(file, fields, rowsPerStrip, offsets, counts);
    fields.push_back(file.Long(kTiffTagJpegInterchange, {interchange}));
    // The length covers the header alone, which marks the end of the stream there and leaves the
    // entropy data to be found through the strip offsets.
    fields.push_back(file.Long(kTiffTagJpegInterchangeLength, {static_cast<uint32_t>(header.size())}));
    file.SetFirstDirectory(file.AddDirectory(fields));
    const std::string path = WriteTempFile("old-style-interchange.tif", file.Bytes());

    Host host(width, height, 8);
    EXPECT_EQ(LoadPage(path, host), kResultLastRowsDelivered);
    ExpectRows(host, expected, 1);
}

TEST_F(TiffReaderTest, OldStyleSamplingEntryOverridesTheStream) {
    HandStream s;
    s.width = 32;
    s.height = 16;
    // The stream's own frame says one-by-one for all components, against the {2, 1} of the
    // directory entry below. Only the reported format is checked, since the data was not coded for
    // the other sampling.
    s.components = {{1, 1}, {1, 1}, {1, 1}};
    const Bytes stream = BuildHandJpeg(s);
    TiffFile file;
    const uint32_t offset = file.AddData(stream);
    std::vector<TiffField> fields = ImageFields(file, 32, 16, kCompressionOldJpeg, kPhotometricYcc, 3);
    AddStripFields(file, fields, 16, {offset}, {static_cast<uint32_t>(stream.size())});
    fields.push_back(file.Long(kTiffTagJpegInterchange, {offset}));
    fields.push_back(file.Short(kTiffTagYCbCrSubSampling, {2, 1}));
    file.SetFirstDirectory(file.AddDirectory(fields));
    const InfoResult read = InfoOf(WriteTempFile("old-style-sampling.tif", file.Bytes()));
    ASSERT_EQ(read.result, kResultSuccess);
    // The same format number as for the raw 4:2:2 page above, which the stream's own sampling
    // would not suggest.
    EXPECT_EQ(read.info.format, 24);
}

// Only raw strips need the separate tables: a page with a stream of its own
// reads on when they lie past the end of the file.
TEST_F(TiffReaderTest, SeparateTablesPastTheEndLeaveAStreamPageReadable) {
    const Bytes stream = GreyStream(16, 16, 20);
    TiffFile file;
    const uint32_t offset = file.AddData(stream);
    std::vector<TiffField> fields = ImageFields(file, 16, 16, kCompressionOldJpeg, kPhotometricGrey, 1);
    AddStripFields(file, fields, 16, {offset}, {static_cast<uint32_t>(stream.size())});
    fields.push_back(file.Long(kTiffTagJpegInterchange, {offset}));
    // All three offsets lie far beyond the end of this small file, but the page carries a complete
    // stream at the interchange offset.
    AddTableFields(file, fields, OldStyleTables{90000, 90100, 90200});
    file.SetFirstDirectory(file.AddDirectory(fields));
    const std::string path = WriteTempFile("tables-past-end.tif", file.Bytes());
    Host host(16, 16, 8);
    ASSERT_TRUE(Loaded(LoadPage(path, host)));
    ExpectRows(host, DecodeBare(stream, 16, 16, 8), 1);
}

// ---------------------------------------------------------------------------
// Other kinds of page

TEST_F(TiffReaderTest, LosslessPageIsReportedAndDecoded) {
    LosslessStreamSpec spec;
    spec.width = 12;
    spec.height = 5;
    // 37 is odd, so the 60 samples are all different modulo 256: sample 6 is 222 and sample 7
    // wraps to 259 - 256 = 3. A sample that is swapped, shifted or predicted wrongly shows at
    // once.
    for (uint32_t i = 0; i < 60; ++i) {
        spec.samples.push_back(static_cast<uint16_t>((i * 37) % 256));
    }
    const Bytes stream = BuildLosslessJpeg(spec);
    TiffFile file;
    const uint32_t offset = file.AddData(stream);
    std::vector<TiffField> fields = ImageFields(file, 12, 5, kCompressionJpeg, kPhotometricGrey, 1);
    AddStripFields(file, fields, 5, {offset}, {static_cast<uint32_t>(stream.size())});
    // Process 14 is the lossless one; the baseline pages here use 1 or leave the entry out.
    fields.push_back(file.Short(kTiffTagJpegProc, {14}));
    file.SetFirstDirectory(file.AddDirectory(fields));
    const std::string path = WriteTempFile("lossless.tif", file.Bytes());
    const InfoResult read = InfoOf(path);
    ASSERT_EQ(read.result, kResultSuccess);
    EXPECT_STREQ(read.info.name, "Lossless JPEG");
    EXPECT_EQ(read.info.infoFlags, static_cast<uint32_t>(kInfoTiffContainer | kInfoLossless));
    Host host(12, 5, 8);
    ASSERT_TRUE(Loaded(LoadPage(path, host)));
    for (int32_t y = 0; y < 5; ++y) {
        for (int32_t x = 0; x < 12; ++x) {
            // Compared with the source samples themselves rather than with a second decode, which
            // only a lossless page allows. Column 3 of row 2 is sample 27, with value 231.
            EXPECT_EQ(host.Row(y)[x], spec.samples[static_cast<size_t>(y * 12 + x)]) << x << "," << y;
        }
    }
}

// A proprietary page: the page header and the scrambled data in one strip.
TEST_F(TiffReaderTest, ProprietaryPageDecodesLikeTheProprietaryFile) {
    const uint16_t width = 24;
    const uint16_t height = 16;
    const BlockSource blocks = [](uint32_t mcu, uint32_t, uint32_t) {
        return FlatBlock(static_cast<int16_t>(mcu * 7));
    };
    const Bytes proprietaryFile = BuildGreyProprietary(width, height, false, blocks);
    const std::vector<Bytes> expected = DecodeBare(proprietaryFile, width, height, 8, "bare.vorn");
    // A 14-byte page header whose first four bytes hold its own length, 14, in little-endian
    // order.
    Bytes strip(14, 0);
    PutLe32(strip, 0, 14);
    strip[5] = 0x60;
    PutLe16(strip, 8, 50);
    // The first 24 bytes of the proprietary file are left out and the rest follows the page header
    // unchanged, so both ways of reading must end in the same pixels.
    strip.insert(strip.end(), proprietaryFile.begin() + 24, proprietaryFile.end());
    TiffFile file;
    const uint32_t offset = file.AddData(strip);
    std::vector<TiffField> fields = ImageFields(file, width, height, 34709, kPhotometricGrey, 1);
    AddStripFields(file, fields, height, {offset}, {static_cast<uint32_t>(strip.size())});
    file.SetFirstDirectory(file.AddDirectory(fields));
    const std::string path = WriteTempFile("proprietary-page.tif", file.Bytes());

    const InfoResult read = InfoOf(path);
    ASSERT_EQ(read.result, kResultSuccess);
    EXPECT_EQ(read.info.format, 138);
    EXPECT_STREQ(read.info.name, "VORN Proprietary");
    EXPECT_EQ(read.info.infoFlags, static_cast<uint32_t>(kInfoTiffContainer));
    Host host(width, height, 8);
    ASSERT_TRUE(Loaded(LoadPage(path, host)));
    ExpectRows(host, expected, 1);
}

// The strip starts a little after the stream's start of image.
TEST_F(TiffReaderTest, WrappedStreamIsFoundBeforeItsStrip) {
    const Bytes stream = GreyStream(16, 16, 40);
    TiffFile file;
    const uint32_t offset = file.AddData(stream);
    std::vector<TiffField> fields = ImageFields(file, 16, 16, 32865, kPhotometricGrey, 1);
    // The offset moves forward by 6 and the count shrinks by 6, so the strip still ends where the
    // stream does. The two-byte start-of-image marker is before the strip, and the reader must
    // look back for it.
    AddStripFields(file, fields, 16, {offset + 6}, {static_cast<uint32_t>(stream.size() - 6)});
    file.SetFirstDirectory(file.AddDirectory(fields));
    const std::string path = WriteTempFile("wrapped.tif", file.Bytes());
    const InfoResult read = InfoOf(path);
    ASSERT_EQ(read.result, kResultSuccess);
    EXPECT_EQ(read.info.colourOrder, 0);
    Host host(16, 16, 8);
    ASSERT_TRUE(Loaded(LoadPage(path, host)));
    ExpectRows(host, DecodeBare(stream, 16, 16, 8), 1);
}

// The writer of tag 528 with a LONG ReferenceBlackWhite: a single strip's
// offset and byte count lie where their entries point, rows run bottom-up and
// resolutions are plain numbers.
TEST_F(TiffReaderTest, IndirectValuesWriterIsRead) {
    const Bytes stream = GreyStream(16, 8, 0);
    TiffFile file;
    const uint32_t offset = file.AddData(stream);
    // The fields serve only to encode the two numbers in the file's byte order; their data is
    // stored and their tag 0 never reaches a directory.
    std::vector<TiffField> values = {file.Long(0, {offset}), file.Long(0, {static_cast<uint32_t>(stream.size())})};
    const uint32_t offsetPlace = file.AddData(values[0].data);
    const uint32_t countPlace = file.AddData(values[1].data);
    std::vector<TiffField> fields = ImageFields(file, 16, 8, kCompressionJpeg, kPhotometricGrey, 1);
    // One more step than usual: the entry holds the place of a LONG, and that LONG holds the
    // stream's offset or its size.
    AddStripFields(file, fields, 8, {offsetPlace}, {countPlace});
    // 300/2 is to be reported as 300 and 200/2 as 200, so the denominators are ignored for this
    // writer; division would give 150 and 100.
    fields.push_back(file.Rational(kTiffTagXResolution, 300, 2));
    fields.push_back(file.Rational(kTiffTagYResolution, 200, 2));
    fields.push_back(file.Short(kTiffTagResolutionUnit, {2}));
    fields.push_back(file.Short(kTiffTagIndirectValues, {1}));
    fields.push_back(file.Longs(kTiffTagReferenceBlackWhite, {0, 255, 128, 255, 128, 255}));
    file.SetFirstDirectory(file.AddDirectory(fields));
    const std::string path = WriteTempFile("indirect.tif", file.Bytes());
    const InfoResult read = InfoOf(path);
    ASSERT_EQ(read.result, kResultSuccess);
    // The directory has no orientation entry, so the value 4, rows from the bottom up, is derived
    // from the writer.
    EXPECT_EQ(read.info.orientation, 4);
    EXPECT_EQ(read.info.xResolution, 300);
    EXPECT_EQ(read.info.yResolution, 200);
    Host host(16, 8, 8);
    ASSERT_TRUE(Loaded(LoadPage(path, host)));
    // The rows arrive in the order of the stream. The orientation is reported to the host but does
    // not change how rows are delivered.
    ExpectRows(host, DecodeBare(stream, 16, 8, 8), 1);
}

// ---------------------------------------------------------------------------
// Hostile files: every one ends with a code, quickly, without large blocks.

struct HostileCase {
    // Info and load have separate expected codes because some damage shows only once strip data is
    // needed, as with zero byte counts, where the info call still succeeds.
    const char* name;
    std::function<Bytes()> build;
    int32_t infoResult;
    int32_t loadResult;
};

Bytes EditedStrips(const FieldEdit& edit) {
    GreyStrips page;
    return BuildGreyStrips(page, edit).bytes;
}

// Replaces the field with `tag` (or appends it).
void SetField(std::vector<TiffField>& fields, const TiffField& field) {
    // Replaces the first field with the same tag and keeps its position, so a case does not end up
    // with two entries for one tag by accident.
    for (TiffField& existing : fields) {
        if (existing.tag == field.tag) {
            existing = field;
            return;
        }
    }
    fields.push_back(field);
}

// Builds a chain that never ends: either the only directory links to itself, or a second one is
// added and the two link to each other.
Bytes LoopedChain(bool toSelf) {
    GreyStrips page;
    const BuiltFile built = BuildGreyStrips(page);
    TiffFile file;
    // Takes over the finished file, header and first-directory link included, so new data is
    // appended behind it. Both files must use the same byte order, here the default of GreyStrips
    // and TiffFile.
    file.MutableBytes() = built.bytes;
    const uint32_t entries = built.entries;
    if (toSelf) {
        file.Link(built.directory, entries, built.directory);
        return file.Bytes();
    }
    const Bytes stream = page.Stream(0);
    const uint32_t offset = file.AddData(stream);
    std::vector<TiffField> fields =
        ImageFields(file, page.width, page.rowsPerStrip, kCompressionJpeg, kPhotometricGrey, 1);
    AddStripFields(file, fields, page.rowsPerStrip, {offset}, {static_cast<uint32_t>(stream.size())});
    // The second directory is written with its link already back to the first. Its own offset is
    // known only afterwards, so the forward link is patched last.
    const uint32_t second = file.AddDirectory(fields, built.directory);
    file.Link(built.directory, entries, second);
    return file.Bytes();
}

// A well-formed old-style page without any stream header: 16 by 16 pixels of raw entropy data,
// with the tables in blocks of their own. Its fields are six for the image, three for the strip,
// then three for the tables.
Bytes RawPage(const FieldEdit& edit) {
    TiffFile file;
    const OldStyleTables tables = AddTables(file);
    HandStream s;
    s.width = 16;
    s.height = 16;
    const Bytes data = CodeIntervals(s).front();
    const uint32_t offset = file.AddData(data);
    std::vector<TiffField> fields = ImageFields(file, 16, 16, kCompressionOldJpeg, kPhotometricGrey, 1);
    AddStripFields(file, fields, 16, {offset}, {static_cast<uint32_t>(data.size())});
    AddTableFields(file, fields, tables);
    // Called unconditionally, unlike the edit of BuildGreyStrips, so an empty function would throw
    // here.
    edit(file, fields);
    file.SetFirstDirectory(file.AddDirectory(fields));
    return file.Bytes();
}

std::vector<HostileCase> HostileCases() {
    return {
        {"OnlyTheByteOrderMark",
         [] {
             return Bytes{'I', 'I'};
         },
         kResultShortInput, kResultShortInput},
        {"FirstDirectoryInTheHeader",
         [] {
             TiffFile file;
             // No first directory is set, so the header's link keeps its initial value, and the
             // data merely gives the file some length.
             file.AddData(Bytes(64, 0));
             return file.Bytes();
         },
         kResultBadStream, kResultBadStream},
        {"FirstDirectoryPastTheEnd",
         [] {
             TiffFile file;
             file.AddData(Bytes(64, 0));
             // The link is well formed but points beyond the file, which is reported as input
             // running out rather than as a bad stream.
             file.SetFirstDirectory(100000);
             return file.Bytes();
         },
         kResultShortInput, kResultShortInput},
        {"EntryCountPastTheEnd",
         [] {
             TiffFile file;
             // The first two bytes read as 65535 entries in either byte order. At 12 bytes each
             // they would need 786,420 bytes, and the file ends two bytes later.
             const uint32_t directory = file.AddData({0xFF, 0xFF, 0x00, 0x01});
             file.SetFirstDirectory(directory);
             return file.Bytes();
         },
         kResultShortInput, kResultShortInput},
        {"MillionStripsInASmallFile",
         [] {
             return EditedStrips([](TiffFile&, std::vector<TiffField>& fields) {
                 // A million LONG values would take 4,000,000 bytes, far more than the file has,
                 // so the lists must not be allocated on the word of the entry.
                 SetField(fields, TiffFile::Forced(kTiffTagStripOffsets, kTiffLong, 1000000, 8));
                 SetField(fields, TiffFile::Forced(kTiffTagStripByteCounts, kTiffLong, 1000000, 8));
             });
         },
         kResultShortInput, kResultShortInput},
        {"StripCountBeyondAnyFile",
         [] {
             return EditedStrips([](TiffFile&, std::vector<TiffField>& fields) {
                 // 0xFFFFFFFF values of 4 bytes exceed what 32-bit offsets can reach, and the
                 // product wraps in 32-bit arithmetic. The claim is refused as a bad stream, not
                 // as short input.
                 SetField(fields, TiffFile::Forced(kTiffTagStripByteCounts, kTiffLong, 0xFFFFFFFF, 8));
             });
         },
         kResultBadStream, kResultBadStream},
        {"StripOffsetsPastTheEnd",
         [] {
             return EditedStrips([](TiffFile& file, std::vector<TiffField>& fields) {
                 SetField(fields, file.Long(kTiffTagStripOffsets, {900000, 900100, 900200}));
             });
         },
         kResultShortInput, kResultShortInput},
        {"RowsPerStripWithTwoValues",
         [] {
             return EditedStrips([](TiffFile& file, std::vector<TiffField>& fields) {
                 SetField(fields, file.Long(kTiffTagRowsPerStrip, {16, 16}));
             });
         },
         kResultBadStream, kResultBadStream},
        {"UnsupportedCompression",
         [] {
             return EditedStrips([](TiffFile& file, std::vector<TiffField>& fields) {
                 SetField(fields, file.Short(kTiffTagCompression, {5}));
             });
         },
         kResultBadStream, kResultBadStream},
        {"UnsupportedJpegProcess",
         [] {
             return EditedStrips([](TiffFile& file, std::vector<TiffField>& fields) {
                 SetField(fields, file.Short(kTiffTagJpegProc, {2}));
             });
         },
         kResultBadStream, kResultBadStream},
        {"SamplingFactorThree",
         [] {
             return EditedStrips([](TiffFile& file, std::vector<TiffField>& fields) {
                 SetField(fields, file.Short(kTiffTagYCbCrSubSampling, {3, 1}));
             });
         },
         kResultBadStream, kResultBadStream},
        {"PositioningThree",
         [] {
             return EditedStrips([](TiffFile& file, std::vector<TiffField>& fields) {
                 SetField(fields, file.Short(kTiffTagYCbCrPositioning, {3}));
             });
         },
         kResultBadStream, kResultBadStream},
        {"ReferenceBlackWhiteOfFiveValues",
         [] {
             return EditedStrips([](TiffFile& file, std::vector<TiffField>& fields) {
                 // One value short of the six, a pair for each of three components, that the
                 // indirect-values test supplies.
                 SetField(fields, file.Long(kTiffTagReferenceBlackWhite, {0, 255, 128, 255, 128}));
             });
         },
         kResultBadStream, kResultBadStream},
        {"TablesBlockOfShorts",
         [] {
             return EditedStrips([](TiffFile& file, std::vector<TiffField>& fields) {
                 SetField(fields, file.Short(kTiffTagJpegTables, {0xFFD8, 0xFFD9, 0, 0}));
             });
         },
         kResultBadStream, kResultBadStream},
        {"ZeroSizedStrips",
         [] {
             return EditedStrips([](TiffFile& file, std::vector<TiffField>& fields) {
                 // The directory is consistent, so info succeeds; the load fails when it turns to
                 // a strip that has no data.
                 SetField(fields, file.Long(kTiffTagStripByteCounts, {0, 0, 0}));
             });
         },
         kResultSuccess, kResultDamagedSegment},
        {"RawTileWidthZero",
         [] {
             return RawPage([](TiffFile& file, std::vector<TiffField>& fields) {
                 // Only the load has to divide the image into tiles, so the zero size is refused
                 // there with its own code while info still succeeds.
                 SetField(fields, file.Short(kTiffTagTileWidth, {0}));
                 SetField(fields, file.Short(kTiffTagTileLength, {0}));
             });
         },
         kResultSuccess, kResultBadStripSize},
        {"RawPageWithTablesPastTheEnd",
         [] {
             return RawPage([](TiffFile& file, std::vector<TiffField>& fields) {
                 // The counterpart of the stream page with tables past the end: raw strips cannot
                 // be decoded without them, so here the page is refused.
                 SetField(fields, file.Long(kTiffTagJpegDcTables, {900000}));
             });
         },
         kResultBadStream, kResultBadStream},
        {"RawPageWithoutStrips",
         [] {
             return RawPage([](TiffFile&, std::vector<TiffField>& fields) {
                 // Indices 6 to 8 are the three fields from AddStripFields, which follow the six
                 // image fields; the table fields after them stay.
                 fields.erase(fields.begin() + 6, fields.begin() + 9);
             });
         },
         kResultBadStream, kResultBadStream},
    };
}

class HostileFileTest : public TiffReaderTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFileTest, EndsWithACode) {
    const std::string path = WriteTempFile("hostile.tif", GetParam().build());
    // Placed after the file is built and before the two calls, whose memory peak is checked at the
    // end of the test.
    KernelTestReset();
    const InfoResult read = InfoOf(path);
    EXPECT_EQ(read.result, GetParam().infoResult);
    Host host(24, 40, 8);
    EXPECT_EQ(LoadPage(path, host), GetParam().loadResult);
    // The context, its input buffer, segment buffer and band rows: nothing
    // that grows with what the file claims.
    EXPECT_LT(KernelTestPeakBytes(kKernelPoolFirst), 1u << 20);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileFileTest, ::testing::ValuesIn(HostileCases()),
                         [](const auto& info) { return info.param.name; });

// A file that starts with neither order is not sniffed as TIFF at all; the
// reader itself refuses such a mark when asked to read one as TIFF.
TEST_F(TiffReaderTest, ByteOrderMarkOtherThanEitherOrderIsRefused) {
    Bytes bytes = EditedStrips(nullptr);
    // Turns the little-endian mark "II" into "IM", which is neither of the two valid marks.
    bytes[1] = 'M';
    const std::string path = WriteTempFile("mixed-order.tif", bytes);
    const KernelFile handle = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
    ASSERT_NE(handle, kKernelBadHandle);
    CodecContext* context = CreateCodecContext();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(AttachInputFile(handle, context, nullptr), kResultOk);
    // Set by hand after the file is attached, since the mark would not lead the filter to choose
    // the TIFF reader by itself.
    Frame(context).containerKind = kContainerTiff;
    // EXPECT from here on, so that a wrong code still reaches the teardown below; an early return
    // would leave the context and the file handle open.
    EXPECT_EQ(ReadHeaders(context), kResultBadStream);
    EXPECT_EQ(ReadTiffPage(context), kResultBadStream);
    // The codec and the input buffers are released through the context, so it must outlive both
    // calls, and the handle attached to it is closed last.
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    DestroyCodecContext(context);
    KernelFileClose(handle);
}

struct LoopCase {
    const char* name;
    bool toSelf;
    int32_t requested;
};

class LoopedChainTest : public TiffReaderTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(LoopedChainTest, WalkEnds) {
    const std::string path = WriteTempFile("loop.tif", LoopedChain(GetParam().toSelf));
    // The page count is requested too, so the counting walk must end on a looped chain as well as
    // the walk to the requested page.
    const InfoResult read = InfoOf(path, GetParam().requested, 0, true);
    ASSERT_EQ(read.result, kResultSuccess);
    EXPECT_GE(read.info.pageNumber, 1);
    // A directory that links to itself may count as one page only. For the two-directory loop the
    // test sets an upper limit of 4 instead of an exact number.
    EXPECT_LE(read.info.pageNumber, GetParam().toSelf ? 1 : 4);
    // Sized from what info reported, because the two directories of the longer loop have different
    // heights, 40 and 16 rows, and the test does not fix which one is reached.
    Host host(read.info.width, read.info.height, 8);
    PageLoad load;
    load.pageNumber = GetParam().requested;
    EXPECT_TRUE(Loaded(LoadPage(path, host, load)));
}

INSTANTIATE_TEST_SUITE_P(Chains, LoopedChainTest,
                         ::testing::Values(LoopCase{"ToSelfPageThree", true, 3},
                                           LoopCase{"ToSelfEveryPage", true, 0x7FFFFFFF},
                                           LoopCase{"TwoDirectoriesEveryPage", false, 0x7FFFFFFF}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Failures of the kernel

TEST_F(TiffReaderTest, EveryAllocationFailureEndsTheLoadCleanly) {
    GreyStrips page;
    const std::string path = WriteTempFile("strips.tif", BuildGreyStrips(page).bytes);
    // Fails the first allocation, then the second, and so on, with a fresh host each time. The
    // loop has no end condition of its own: it stops at the first n for which the load succeeds.
    for (uint32_t n = 1;; ++n) {
        Host host(page.width, page.height, 8);
        KernelTestFailAllocation(n);
        const int32_t result = LoadPage(path, host);
        // Switched off again at once, before the result is examined, so that the failure cannot
        // strike in a later step.
        KernelTestFailAllocation(0);
        if (Loaded(result)) {
            break;
        }
        EXPECT_EQ(result, kResultNoMemory) << "allocation " << n;
        // Stops the test if a load keeps failing for some other reason, which would otherwise make
        // the loop endless.
        ASSERT_LT(n, 100u);
    }
}

TEST_F(TiffReaderTest, EveryReadFailureEndsTheLoadCleanly) {
    GreyStrips page;
    const std::string path = WriteTempFile("strips.tif", BuildGreyStrips(page).bytes);
    for (uint32_t n = 1;; ++n) {
        Host host(page.width, page.height, 8);
        // The same sweep over file reads: read n fails and the reads before it succeed, so
        // headers, directory and strip data are each interrupted in turn.
        KernelTestFailRead(n);
        const int32_t result = LoadPage(path, host);
        KernelTestFailRead(0);
        if (Loaded(result)) {
            break;
        }
        // Any negative code will do, since the code may depend on which part of the file was being
        // read; the allocation sweep insists on kResultNoMemory.
        EXPECT_LT(result, 0) << "read " << n;
        ASSERT_LT(n, 100u);
    }
}

}  // namespace
}  // namespace vorn::test
