// fltLoadBuffer: formats, row orders and field modes, the bounds of the
// caller's buffers and the caller's data left as it was. Streams come from
// fltSaveBuffer; the peer tests check both against libjpeg-turbo and FFmpeg.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encoder/buffer_fixture.h"
#include "kernels/processor_level.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

constexpr int32_t kJpeg444 = 10;
constexpr int32_t kJpeg420 = 21;
constexpr int32_t kJpeg422 = 23;
constexpr int32_t kVorn = 5;
constexpr int32_t kVornSequential = 165;
// This is a load format only. On the saving side the same layout is asked for with kSaveBufferForm
// beside a VORN format.
constexpr int32_t kBufferForm = -5;
constexpr int32_t kFineQuality = 6;
constexpr uint8_t kGuard = 0xC3;

class LoadBufferTest : public KernelLeakCheck {};

// A stream of the wave picture, saved top-down.
std::vector<uint8_t> SavedWave(const Pixels& pixels, int32_t format, uint32_t flags = 0,
                               int32_t quality = kFineQuality) {
    const int32_t bits = pixels.channels * 8;
    // The negative height in the header marks the rows as top-down, which has to agree with the
    // false passed to BufferRows.
    const SavedStream saved =
        SaveRows(BufferRows(pixels, bits, false), InfoHeader(pixels.width, -pixels.height, static_cast<uint16_t>(bits)),
                 format, quality, flags);
    // The ASSERT macros need a function that returns void, so a failed save is recorded here and
    // the bytes are still returned to the caller.
    EXPECT_EQ(saved.result, kResultSuccess) << format;
    return saved.bytes;
}

// The load into a buffer with guard bytes after its last row, which must
// stay as they were whatever the call does.
LoadedPixels LoadGuarded(const std::vector<uint8_t>& data, int32_t format, int32_t width, int32_t height, int32_t bits,
                         const BufferStreamHeader* description = nullptr, uint32_t flags = 0) {
    // The sign of the height only gives the row order: -149 means 149 rows stored bottom-up.
    const size_t rows = static_cast<size_t>(height < 0 ? -height : height);
    // fltLoadBuffer is not told how large the buffer is. It has to derive the same size from
    // width, height and bits, and the 64 guard bytes show whether it wrote past that.
    const size_t size = static_cast<size_t>(LineBytes(width, bits)) * rows;
    std::vector<uint8_t> buffer(size + 64, kGuard);
    const std::vector<uint8_t> copy = data;
    // An empty vector may return a null pointer, which would test the missing-argument check
    // instead. With the address of a real byte and a size of 0, the call sees data that is merely
    // too short.
    uint8_t empty = 0;
    LoadedPixels loaded;
    loaded.result = fltLoadBuffer(data.empty() ? &empty : data.data(), static_cast<uint32_t>(data.size()),
                                  buffer.data(), format, width, height, bits, description, flags);
    for (size_t i = size; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], kGuard) << "byte " << i - size << " past the buffer";
    }
    EXPECT_EQ(data, copy) << "the caller's data changed";
    // The guard bytes are cut off after the check, so the rows returned hold exactly the lines of
    // the image.
    buffer.resize(size);
    loaded.rows = std::move(buffer);
    return loaded;
}

TEST_F(LoadBufferTest, TiffBytesAreRefusedAndAllocateOnlyTheContext) {
    for (const char* signature : {"MM", "II"}) {
        const std::vector<uint8_t> data = {
            static_cast<uint8_t>(signature[0]), static_cast<uint8_t>(signature[1]), 0, 42, 0, 0, 0, 8};
        // The counter starts from zero for each signature, so the limit of one allocation applies
        // to a single load.
        KernelTestReset();
        EXPECT_EQ(LoadGuarded(data, 0, 8, 8, 8).result, kResultBadStream) << signature;
        EXPECT_LE(KernelTestAllocationCount(), 1u) << signature;
    }
}

TEST_F(LoadBufferTest, MissingPointersAndDescriptionAreRefused) {
    uint8_t byte = 0;
    // The other arguments are plausible in both calls, with a size above 0 and a buffer of one
    // 8-bit pixel, so the null pointer is what decides the result.
    EXPECT_EQ(fltLoadBuffer(nullptr, 10, &byte, 0, 1, 1, 8, nullptr, 0), kResultMissingArgument);
    EXPECT_EQ(fltLoadBuffer(&byte, 1, nullptr, 0, 1, 1, 8, nullptr, 0), kResultMissingArgument);
    // LoadGuarded passes a null description by default. For the buffer form that counts as a bad
    // stream, not as a missing argument.
    const std::vector<uint8_t> data = SavedWave(WavePixels(16, 16, 3), kVorn, kSaveBufferForm);
    EXPECT_EQ(LoadGuarded(data, kBufferForm, 16, 16, 24).result, kResultBadStream);
}

struct RoundTrip {
    const char* name;
    int32_t saveFormat;
    uint32_t saveFlags;
    int32_t loadFormat;
    int32_t channels;
    // The value also selects the save quality in the test below: above 100 the picture is saved
    // with quality 0, the lossless JPEG case.
    double minimumPsnr;
};

// Every format the buffers carry, as the saver writes it and the loader
// reads it back, on sizes with partial MCUs and odd heights.
TEST_F(LoadBufferTest, EveryFormatRoundTripsInBothRowOrders) {
    // Load format 0 is used for JPEG and for VORN streams, so the loader has to tell them apart by
    // their bytes. The buffer form is always loaded with a negative format.
    const RoundTrip trips[] = {
        {"JPEG 4:4:4", kJpeg444, 0, 0, 3, 40.0},
        {"JPEG 4:2:0", kJpeg420, 0, 0, 3, 38.0},
        {"JPEG 4:2:2", kJpeg422, 0, 0, 3, 38.0},
        {"JPEG grey", kJpeg444, 0, 0, 1, 40.0},
        {"JPEG AVI1", kJpeg420, kSaveBufferForm, 0, 3, 38.0},
        {"lossless JPEG", kJpeg444, 0, 0, 3, 1000.0},
        {"VORN", kVorn, 0, 0, 3, 40.0},
        {"VORN grey", kVorn, 0, kVorn, 1, 40.0},
        {"VORN sequential", kVornSequential, 0, 0, 3, 40.0},
        {"buffer form", kVorn, kSaveBufferForm, kBufferForm, 3, 40.0},
        {"buffer form grey", kVorn, kSaveBufferForm, -20, 1, 40.0},
    };
    // 33x17 is one column and one row more than whole 16x16 MCUs, 1x1 is nearly all padding, and
    // 250x9 and 17x101 are partial in both directions.
    const int32_t sizes[][2] = {{64, 48}, {33, 17}, {1, 1}, {250, 9}, {17, 101}};
    for (const RoundTrip& trip : trips) {
        for (const auto& size : sizes) {
            const int32_t width = size[0];
            const int32_t height = size[1];
            const std::string what =
                std::string(trip.name) + " " + std::to_string(width) + "x" + std::to_string(height);
            const Pixels pixels = WavePixels(width, height, trip.channels);
            // A limit of 1000 can only be met by identical samples: in a 64x48 colour picture a
            // single sample off by 1 already brings the usual PSNR down to about 88 dB.
            const int32_t quality = trip.minimumPsnr > 100 ? 0 : kFineQuality;
            const std::vector<uint8_t> data = SavedWave(pixels, trip.saveFormat, trip.saveFlags, quality);
            const BufferStreamHeader description = BufferDescription(width, height);
            const int32_t bits = trip.channels * 8;
            // PixelsOfRows turns bottom-up rows back into picture order, so both passes are
            // compared with the same source and held to the same limit.
            for (const bool bottomUp : {false, true}) {
                const LoadedPixels loaded =
                    LoadGuarded(data, trip.loadFormat, width, bottomUp ? -height : height, bits, &description);
                ASSERT_EQ(loaded.result, kResultSuccess) << what;
                const Pixels back = PixelsOfRows(loaded.rows.data(), width, height, bits, bottomUp);
                EXPECT_GE(PsnrOf(back, pixels), trip.minimumPsnr) << what << (bottomUp ? " bottom-up" : "");
            }
        }
    }
}

TEST_F(LoadBufferTest, BottomUpRowsAreTheTopDownRowsReversed) {
    const std::vector<uint8_t> data = ReadFileBytes(TestDataPath("testorig.jpg"));
    const LoadedPixels topDown = LoadGuarded(data, 0, 227, 149, 24);
    const LoadedPixels bottomUp = LoadGuarded(data, 0, 227, -149, 24);
    ASSERT_EQ(topDown.result, kResultSuccess);
    ASSERT_EQ(bottomUp.result, kResultSuccess);
    const uint32_t line = LineBytes(227, 24);
    for (uint32_t y = 0; y < 149; ++y) {
        // Of 149 rows, row y from the top is stored at 148 - y in the bottom-up buffer, so row 0
        // is found in the last line. The lines must match byte for byte.
        ASSERT_TRUE(std::equal(topDown.rows.begin() + y * line, topDown.rows.begin() + (y + 1) * line,
                               bottomUp.rows.begin() + (148 - y) * line))
            << "row " << y;
    }
}

TEST_F(LoadBufferTest, BuffersThatDoNotFitTheImageAreRefused) {
    const std::vector<uint8_t> colour = SavedWave(WavePixels(40, 30, 3), kJpeg444);
    const std::vector<uint8_t> grey = SavedWave(WavePixels(40, 30, 1), kJpeg444);
    struct Case {
        const char* what;
        // A pointer lets the cases share the two streams saved above, which must outlive the
        // table.
        const std::vector<uint8_t>* data;
        int32_t width;
        int32_t height;
        int32_t bits;
        int32_t expected;
    };
    // The image is 40x30. One column or row too few is refused, while a spare column is accepted.
    // A grey image may go into 8 or 16 bits but not 24, and a colour one is refused at 8 and at
    // 32.
    const Case cases[] = {
        {"narrower than the image", &colour, 39, 30, 24, kResultBadSize},
        {"shorter than the image", &colour, 40, 29, 24, kResultBadSize},
        {"no rows", &colour, 40, 0, 24, kResultBadSize},
        {"no columns", &colour, 0, 30, 24, kResultBadSize},
        {"24 bits for grey", &grey, 40, 30, 24, kResultBadBitsPerPixel},
        {"8 bits for colour", &colour, 40, 30, 8, kResultBadBitsPerPixel},
        {"32 bits for colour", &colour, 40, 30, 32, kResultBadBitsPerPixel},
        {"no bits", &colour, 40, 30, 0, kResultBadBitsPerPixel},
        {"16 bits for grey", &grey, 40, 30, 16, kResultSuccess},
        {"wider than the image", &colour, 41, 30, 24, kResultSuccess},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoadGuarded(*c.data, 0, c.width, c.height, c.bits).result, c.expected) << c.what;
    }
}

// One field of a frame: its rows go to every second row of the buffer, the
// rows between are the averages of their neighbours and the last one is a
// copy of the row above it.
TEST_F(LoadBufferTest, OneFieldFillsEverySecondRowAndInterpolatesTheRest) {
    // The averages below are compared exactly, so the processor level is pinned to 0 for the whole
    // test. The override lasts until ClearProcessorOverride at the end.
    internal::ForceProcessorLevel(0, false);
    // The two heights end differently. With 40 rows, row 39 has no row below it and must copy row
    // 38. With 41 rows, the last row belongs to the field and every row between has two
    // neighbours.
    for (const int32_t frameRows : {40, 41}) {
        const int32_t fieldRows = (frameRows + 1) / 2;
        const std::vector<uint8_t> field = SavedWave(WavePixels(24, fieldRows, 3), kJpeg444);
        // The same stream loaded at its own height is the reference, so the field's rows can be
        // compared exactly without any allowance for JPEG loss.
        const LoadedPixels alone = LoadGuarded(field, 0, 24, fieldRows, 24);
        const LoadedPixels framed = LoadGuarded(field, 0, 24, frameRows, 24);
        ASSERT_EQ(alone.result, kResultSuccess);
        ASSERT_EQ(framed.result, kResultSuccess);
        const Pixels decoded = PixelsOfRows(alone.rows.data(), 24, fieldRows, 24, false);
        const Pixels frame = PixelsOfRows(framed.rows.data(), 24, frameRows, 24, false);
        EXPECT_EQ(FieldOf(frame, 0).samples, decoded.samples) << frameRows;
        for (int32_t y = 1; y < frameRows; y += 2) {
            for (size_t i = 0; i < frame.RowBytes(); ++i) {
                const int32_t above = frame.Row(y - 1)[i];
                // The average rounds down: neighbours of 10 and 13 give 23 >> 1 = 11.
                const int32_t expected = y + 1 < frameRows ? (above + frame.Row(y + 1)[i]) >> 1 : above;
                ASSERT_EQ(frame.Row(y)[i], expected) << "row " << y << " byte " << i;
            }
        }
    }
    internal::ClearProcessorOverride();
}

TEST_F(LoadBufferTest, FirstFieldOnlyLeavesTheOtherRowsAlone) {
    const std::vector<uint8_t> field = SavedWave(WavePixels(24, 20, 1), kJpeg444);
    // LoadRows is called directly because LoadGuarded has no way to choose what the buffer holds
    // beforehand. The last argument, 7, is the value that the skipped rows must still have after
    // the load.
    const LoadedPixels loaded = LoadRows(field, 0, 24, -40, 8, nullptr, kLoadFirstFieldOnly, 7);
    ASSERT_EQ(loaded.result, kResultSuccess);
    const Pixels frame = PixelsOfRows(loaded.rows.data(), 24, 40, 8, true);
    // PixelsOfRows has already undone the bottom-up order, so field 1 means rows 1, 3, 5 and so
    // on, counted from the top of the picture.
    const Pixels odd = FieldOf(frame, 1);
    EXPECT_TRUE(std::all_of(odd.samples.begin(), odd.samples.end(), [](uint8_t v) { return v == 7; }));
    EXPECT_GT(PsnrOf(FieldOf(frame, 0), WavePixels(24, 20, 1)), 40.0);
}

// Two AVI1 fields in one buffer: a first field of polarity 1 goes to the
// odd rows and the second, found by the first's declared size or, without
// one, after the bytes the first used, to the even rows.
TEST_F(LoadBufferTest, TwoFieldsOfPolarityOneFillAlternateRows) {
    for (const int32_t height : {48, 49}) {
        for (const bool declared : {true, false}) {
            const Pixels pixels = WavePixels(32, height, 3);
            std::vector<uint8_t> data = SavedWave(pixels, kJpeg444, kSaveTwoFields | kSaveBufferForm);
            const size_t avi1 = Avi1At(data);
            ASSERT_LT(avi1, data.size());
            // The polarity byte follows the four letters AVI1. The saver wrote 0 for the first
            // field, which would make the loader interpolate. With 1 it has to decode both fields.
            data[avi1 + 4] = 1;
            if (!declared) {
                // The eight bytes from offset 6 hold the two declared sizes of the field. Zeroing
                // them leaves the loader to find the second field from where the first one ended.
                std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(avi1 + 6), 8, uint8_t{0});
            }
            const LoadedPixels loaded = LoadGuarded(data, 0, 32, height, 24);
            ASSERT_EQ(loaded.result, kResultSuccess) << height << " " << declared;
            const Pixels frame = PixelsOfRows(loaded.rows.data(), 32, height, 24, false);
            const Pixels odd = FieldOf(frame, 1);
            Pixels firstField = FieldOf(pixels, 0);
            // At 49 rows the picture's even rows number 25 but the frame has only 24 odd ones, so
            // the last row of the first field has no place in the frame and is left out of the
            // comparison.
            firstField.height = odd.height;
            firstField.samples.resize(odd.samples.size());
            EXPECT_GT(PsnrOf(odd, firstField), 40.0) << height << " " << declared;
            Pixels even = FieldOf(frame, 0);
            // The second field has height / 2 rows, 24 of 49, while the frame has 25 even rows.
            // The last even row has no source row to compare with and is dropped.
            even.height = height / 2;
            even.samples.resize(even.RowBytes() * static_cast<size_t>(even.height));
            EXPECT_GT(PsnrOf(even, FieldOf(pixels, 1)), 40.0) << height << " " << declared;
        }
    }
}

// Two fields saved odd rows first come back as the whole frame.
TEST_F(LoadBufferTest, FieldsSavedOddFirstLoadAsTheWholeFrame) {
    // At a height of 2 each field is a single row, the smallest frame that still has two fields.
    for (const int32_t height : {48, 49, 2}) {
        for (const bool bottomUp : {false, true}) {
            const Pixels pixels = WavePixels(40, height, 3);
            const SavedStream saved =
                SaveRows(BufferRows(pixels, 24, bottomUp), InfoHeader(40, bottomUp ? height : -height, 24), kJpeg444,
                         kFineQuality, kSaveTwoFields | kSaveBufferForm | kSaveOddFieldFirst);
            ASSERT_EQ(saved.result, kResultSuccess) << height;
            const size_t first = Avi1At(saved.bytes);
            ASSERT_LT(first, saved.bytes.size());
            EXPECT_EQ(saved.bytes[first + 4], 1) << height;
            // The search for the second AVI1 segment starts 4 bytes after the first match, or it
            // would find the first one again.
            EXPECT_EQ(saved.bytes[Avi1At(saved.bytes, first + 4) + 4], 2) << height;
            // The stream is loaded as saved, without patching its polarity: 1 followed by 2 is
            // enough for the loader to put each field back on its own rows.
            const LoadedPixels loaded = LoadGuarded(saved.bytes, 0, 40, bottomUp ? -height : height, 24);
            ASSERT_EQ(loaded.result, kResultSuccess) << height;
            EXPECT_GT(PsnrOf(PixelsOfRows(loaded.rows.data(), 40, height, 24, bottomUp), pixels), 40.0)
                << height << (bottomUp ? " bottom-up" : "");
        }
    }
}

// The saver's two fields (polarities 0 and 2): the loader takes the first
// and interpolates the rows between.
TEST_F(LoadBufferTest, SavedFieldsLoadAsTheFirstFieldInterpolated) {
    const Pixels pixels = WavePixels(40, 36, 3);
    const std::vector<uint8_t> jpeg = SavedWave(pixels, kJpeg444, kSaveTwoFields | kSaveBufferForm);
    const LoadedPixels loaded = LoadGuarded(jpeg, 0, 40, 36, 24);
    ASSERT_EQ(loaded.result, kResultSuccess);
    const Pixels frame = PixelsOfRows(loaded.rows.data(), 40, 36, 24, false);
    EXPECT_GT(PsnrOf(FieldOf(frame, 0), FieldOf(pixels, 0)), 40.0);
    // Every second row is interpolated here, so the whole frame gets a lower limit than the 40 dB
    // asked of the rows that were really decoded.
    EXPECT_GT(PsnrOf(frame, pixels), 30.0);

    // A proprietary quality above 100 codes every second row of an interlaced stream.
    for (const uint32_t flags : {0u, kSaveBufferForm}) {
        const std::vector<uint8_t> vorn = SavedWave(pixels, kVorn, flags, 160);
        const BufferStreamHeader description = BufferDescription(40, 36);
        // The load format has to follow the save flag: the buffer form needs kBufferForm and the
        // description, while the plain stream is loaded with 0.
        const LoadedPixels interlaced = LoadGuarded(vorn, flags != 0 ? kBufferForm : 0, 40, 36, 24, &description);
        ASSERT_EQ(interlaced.result, kResultSuccess) << flags;
        const Pixels back = PixelsOfRows(interlaced.rows.data(), 40, 36, 24, false);
        // Only the even rows are compared, as the others were not coded and have no exact source
        // to be held to.
        EXPECT_GT(PsnrOf(FieldOf(back, 0), FieldOf(pixels, 0)), 30.0) << flags;
    }
}

// Data that ends early, lengths that claim more than the caller has, and
// streams cut anywhere: a result code, the caller's memory as it was.
TEST_F(LoadBufferTest, ShortAndLyingDataGiveResultCodes) {
    const Pixels pixels = WavePixels(24, 16, 3);
    const BufferStreamHeader description = BufferDescription(24, 16);
    struct Stream {
        const char* what;
        std::vector<uint8_t> data;
        int32_t format;
    };
    const Stream streams[] = {
        {"JPEG", SavedWave(pixels, kJpeg420), 0},
        {"AVI1 fields", SavedWave(pixels, kJpeg444, kSaveTwoFields | kSaveBufferForm), 0},
        {"VORN", SavedWave(pixels, kVorn), 0},
        {"buffer form", SavedWave(pixels, kVorn, kSaveBufferForm), kBufferForm},
    };
    for (const Stream& stream : streams) {
        // The step grows with the position. Up to 8 every length is tried, and after a cut at 100
        // comes one at 113. Headers are covered closely without a load for every byte of the scan
        // data. The first cut, 0, is an empty stream.
        for (size_t cut = 0; cut < stream.data.size(); cut += 1 + cut / 8) {
            const std::vector<uint8_t> part(stream.data.begin(),
                                            stream.data.begin() + static_cast<std::ptrdiff_t>(cut));
            const LoadedPixels loaded = LoadGuarded(part, stream.format, 24, 16, 24, &description);
            // The exact code depends on where the cut falls, so only kResultNotAvailable is ruled
            // out here. LoadGuarded does the rest by checking the guard bytes and the caller's
            // data on every cut.
            EXPECT_NE(loaded.result, kResultNotAvailable) << stream.what << " cut at " << cut;
        }
    }
    // A buffer form that declares more bytes than the caller holds.
    std::vector<uint8_t> lying = SavedWave(pixels, kVorn, kSaveBufferForm);
    // The declared length is at the start of the buffer form. Two bytes of 0xFF make it at least
    // 65535, while the whole 24x16 picture is only 1152 bytes uncompressed.
    lying[0] = 0xFF;
    lying[1] = 0xFF;
    EXPECT_EQ(LoadGuarded(lying, kBufferForm, 24, 16, 24, &description).result, kResultShortInput);
    // An AVI1 field whose declared sizes run past the data.
    std::vector<uint8_t> fields = SavedWave(pixels, kJpeg444, kSaveTwoFields | kSaveBufferForm);
    const size_t avi1 = Avi1At(fields);
    // Polarity 1 makes the loader go on to a second field, so it has to use the declared sizes.
    // They are set to 0x7F7F7F7F, over two billion bytes.
    fields[avi1 + 4] = 1;
    std::fill_n(fields.begin() + static_cast<std::ptrdiff_t>(avi1 + 6), 8, uint8_t{0x7F});
    EXPECT_NE(LoadGuarded(fields, 0, 24, 16, 24).result, kResultSuccess);
}

// A frame header of no rows, and one that names more columns than the buffer has.
TEST_F(LoadBufferTest, FieldsOfNoRowsAreRefused) {
    std::vector<uint8_t> data = SavedWave(WavePixels(16, 8, 1), kJpeg444, kSaveBufferForm);
    // The first 0xFF 0xC0 pair is taken as the frame header. Its row count lies after the marker,
    // the length and the precision, 2 + 2 + 1 bytes, so at offsets 5 and 6. The loop bound keeps
    // those writes inside the data.
    for (size_t i = 0; i + 8 < data.size(); ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xC0) {
            data[i + 5] = 0;
            data[i + 6] = 0;
            break;
        }
    }
    // The buffer has 16 rows for a stream saved with 8, so the data is offered as one field of a
    // frame.
    const LoadedPixels loaded = LoadGuarded(data, 0, 16, 16, 8);
    EXPECT_LT(loaded.result, 0);
}

// Collects the output of KeepCompressed, which has no other place to put it. ProgressiveJpeg
// clears it first, so each call returns only its own stream.
std::vector<uint8_t> gCompressed;

int32_t VORN_CALL KeepCompressed(HostBitmap*, const uint8_t* buffer, uint32_t count, uintptr_t) {
    // The bytes are appended because the output passes through a buffer of 4096 bytes and a longer
    // stream arrives in several calls.
    gCompressed.insert(gCompressed.end(), buffer, buffer + count);
    return 1;
}

// A progressive JPEG of the rows, coded batch by batch.
std::vector<uint8_t> ProgressiveJpeg(const Pixels& pixels) {
    gCompressed.clear();
    HostBitmap bitmap{};
    bitmap.width = pixels.width;
    bitmap.height = pixels.height;
    bitmap.bitsPerPixel = 24;
    bitmap.orientation = 1;
    bitmap.order = 1;
    std::vector<uint8_t> output(4096);
    CompressBufferRequest request{};
    request.bitmap = &bitmap;
    request.outputCallback = KeepCompressed;
    // The batch size is the whole picture, so one call of fltCompressBuffer delivers all the rows.
    request.rowBytesPerCall = static_cast<uint32_t>(pixels.samples.size());
    request.outputBufferSize = static_cast<uint32_t>(output.size());
    request.outputBuffer = output.data();
    request.formatSelector = 1;
    request.quality = kFineQuality;
    request.passes = 3;
    EXPECT_EQ(fltStartCompressBuffer(&request), kResultSuccess);
    // The handle comes from the request, so this record and the one that ends the job can only be
    // filled in after fltStartCompressBuffer has run.
    CompressRowsRecord rows{pixels.samples.data(), request.handle};
    EXPECT_EQ(fltCompressBuffer(&rows), kResultSuccess);
    CompressHandleRecord end{request.handle};
    EXPECT_EQ(fltEndCompressBuffer(&end), kResultSuccess);
    return gCompressed;
}

// A frame header that claims more than the buffer holds is refused before
// the decoder lays out a whole-image store for it.
TEST_F(LoadBufferTest, FramesLargerThanTheBufferAllocateNothingForThem) {
    const Pixels pixels = WavePixels(32, 16, 3);
    std::vector<uint8_t> data = ProgressiveJpeg(pixels);
    // The untouched stream must load first. This shows that the refusal below comes from the
    // changed dimensions and not from the stream itself.
    ASSERT_EQ(LoadGuarded(data, 0, 32, 16, 24).result, kResultSuccess);
    for (size_t i = 0; i + 8 < data.size(); ++i) {
        // A frame header may carry any marker from 0xC0 to 0xC2 here. The rows are at offsets 5
        // and 6 and the columns at 7 and 8, high byte first, and 0x7530 is 30000.
        if (data[i] == 0xFF && data[i + 1] >= 0xC0 && data[i + 1] <= 0xC2) {
            data[i + 5] = 0x75;  // 30000 rows
            data[i + 6] = 0x30;
            data[i + 7] = 0x75;  // 30000 columns
            data[i + 8] = 0x30;
            break;
        }
    }
    KernelTestReset();
    EXPECT_EQ(LoadGuarded(data, 0, 32, 16, 24).result, kResultBadSize);
    // A store for 30000x30000 pixels in three components would take 2.7 billion bytes, so a peak
    // below 1 MiB shows that none was laid out. The reset above keeps earlier loads out of the
    // peak.
    EXPECT_LT(KernelTestPeakBytes(kKernelPoolFirst), 1u << 20);
}

TEST_F(LoadBufferTest, AllocationFailuresAreReportedAndLeakNothing) {
    const Pixels pixels = WavePixels(40, 30, 3);
    const BufferStreamHeader description = BufferDescription(40, 30);
    std::vector<uint8_t> fields = SavedWave(pixels, kJpeg444, kSaveTwoFields | kSaveBufferForm);
    // With polarity 1 both fields are decoded, so the failures also reach the allocations made for
    // the second one.
    fields[Avi1At(fields) + 4] = 1;
    struct Stream {
        std::vector<uint8_t> data;
        int32_t format;
    };
    const Stream streams[] = {
        {SavedWave(pixels, kJpeg420), 0},
        {SavedWave(pixels, kVorn, kSaveBufferForm), kBufferForm},
        {std::move(fields), 0},
    };
    // Taken once the streams have been saved, so the count covers what was already live and the
    // loads are measured against it.
    const uint32_t liveBefore = KernelTestLiveBlocks(kKernelPoolFirst);
    for (const Stream& stream : streams) {
        bool succeeded = false;
        // Each pass fails one allocation further on. If a load makes 12, passes 1 to 12 must
        // report kResultNoMemory and pass 13 succeeds because its failure is never reached. That
        // success ends the loop.
        for (uint32_t n = 1; n < 200 && !succeeded; ++n) {
            KernelTestReset();
            // The failure is armed after the reset and right before the load, so that allocation n
            // is counted from the start of this load.
            KernelTestFailAllocation(n);
            const int32_t result = LoadGuarded(stream.data, stream.format, 40, 30, 24, &description).result;
            KernelTestReset();
            succeeded = result == kResultSuccess;
            if (!succeeded) {
                EXPECT_EQ(result, kResultNoMemory) << "allocation " << n;
            }
            EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), liveBefore) << "allocation " << n;
        }
        // Without this check, a load that still failed at the limit of 199 passes would go
        // unnoticed.
        EXPECT_TRUE(succeeded);
    }
}

}  // namespace
}  // namespace vorn::test
