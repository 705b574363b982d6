// Shared by the decode pipeline and load tests: baseline JPEG and proprietary
// streams coded by hand with the standard tables, and a host that collects
// what fltLoad delivers.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decoder/entropy_fixture.h"
#include "decoder/jpeg_builder.h"
#include "decoder/proprietary_builder.h"
#include "support/test_support.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace vorn::test {

// The coefficients of one block in zig-zag order.
using Block = std::vector<int16_t>;

// Coefficients of the block b of component c in MCU m (blocks of a
// component in raster order).
using BlockSource = std::function<Block(uint32_t mcu, uint32_t component, uint32_t block)>;

// With only the DC set, the decoded block is one even tone. In standard JPEG scaling the DC counts
// eight times the level shift, so with a quantiser of 1 a dc of 8 lifts an 8-bit sample from 128
// to 129.
inline Block FlatBlock(int16_t dc) {
    Block block(64, 0);
    block[0] = dc;
    return block;
}

// A block whose rows differ: DC plus the first vertical frequency.
inline Block RampBlock(int16_t dc, int16_t vertical) {
    Block block = FlatBlock(dc);
    // In zig-zag order index 1 is the first horizontal frequency and index 2 the first vertical
    // one, so every column of the block stays alike while its rows differ.
    block[2] = vertical;
    return block;
}

// Describes one stream to be coded. The defaults give a 16 by 16 picture with one component, which
// is four MCUs of one block each.
struct HandStream {
    uint16_t width = 16;
    uint16_t height = 16;
    uint8_t precision = 8;
    // Sampling factors per component.
    std::vector<JpegComponent> components = {{1, 1}};
    // Counted in MCUs; 0 writes no DRI segment and keeps the scan in one interval.
    uint16_t restartInterval = 0;
    // Every quantiser of table 0.
    uint8_t quantiser = 1;
    // A JFIF segment with this unit is written when 0 to 2.
    int jfifUnit = -1;
    uint16_t xDensity = 1;
    uint16_t yDensity = 1;
    BlockSource blocks = [](uint32_t, uint32_t, uint32_t) { return FlatBlock(0); };

    // The largest sampling factor sets the MCU size: components of 2x2, 1x1 and 1x1 give 16
    // samples.
    uint32_t McuWidth() const {
        uint32_t h = 1;
        for (const JpegComponent& c : components) {
            h = std::max<uint32_t>(h, c.h);
        }
        return 8 * h;
    }
    uint32_t McuHeight() const {
        uint32_t v = 1;
        for (const JpegComponent& c : components) {
            v = std::max<uint32_t>(v, c.v);
        }
        return 8 * v;
    }
    // Rounds up, since a partly covered MCU is still coded in full: width 17 with 8-sample MCUs
    // gives (17 + 7) / 8 = 3.
    uint32_t McusAcross() const { return (width + McuWidth() - 1) / McuWidth(); }
    uint32_t McusDown() const { return (height + McuHeight() - 1) / McuHeight(); }
};

// The entropy-coded intervals of a stream, one entry per restart interval
// (the whole scan when there is none), with the luminance tables for every
// component.
inline std::vector<std::vector<uint8_t>> CodeIntervals(const HandStream& s) {
    const std::vector<Code> dc = CodesBySymbol(StandardTable(kStandardDcLuma));
    const std::vector<Code> ac = CodesBySymbol(StandardTable(kStandardAcLuma));
    const uint32_t mcus = s.McusAcross() * s.McusDown();
    std::vector<std::vector<uint8_t>> intervals;
    BitWriter writer;
    // One DC predictor per component, because a DC is coded as the difference from the previous
    // block of the same component.
    std::vector<int32_t> predictors(s.components.size(), 0);
    for (uint32_t m = 0; m < mcus; ++m) {
        // The test for m != 0 prevents an empty first interval. With four MCUs and an interval of
        // 2, the split comes at m = 2 only, and the flush after the loop delivers the second half.
        if (s.restartInterval != 0 && m != 0 && m % s.restartInterval == 0) {
            writer.Flush();
            intervals.push_back(writer.bytes);
            // A fresh writer keeps the bytes already stored out of the next interval, and the
            // predictors restart at zero because a decoder resets its own at each restart marker.
            writer = BitWriter();
            std::fill(predictors.begin(), predictors.end(), 0);
        }
        for (uint32_t c = 0; c < s.components.size(); ++c) {
            const uint32_t count = s.components[c].h * s.components[c].v;
            for (uint32_t b = 0; b < count; ++b) {
                // The source is asked once per block, in coding order.
                const Block block = s.blocks(m, c, b);
                EncodeBlock(writer, dc, ac, block.data(), predictors[c]);
            }
        }
    }
    // The last interval is stored unconditionally, so the result has at least one entry, which
    // BuildGreyProprietary relies on when it takes the front.
    writer.Flush();
    intervals.push_back(writer.bytes);
    return intervals;
}

// Writes everything from SOI up to and including the scan header; the tables and the restart
// interval must precede the scan that uses them.
inline std::vector<uint8_t> JpegHeaderSegments(const HandStream& s) {
    std::vector<uint8_t> out = {0xFF, 0xD8};
    if (s.jfifUnit >= 0) {
        std::vector<uint8_t> jfif = {'J', 'F', 'I', 'F', 0, 1, 2, static_cast<uint8_t>(s.jfifUnit)};
        PutBe16(jfif, s.xDensity);
        PutBe16(jfif, s.yDensity);
        jfif.push_back(0);
        jfif.push_back(0);
        PutSegment(out, 0xE0, jfif);
    }
    // One byte for precision and table number, then 64 quantisers. The fill also hits the first
    // byte, so it is set back to 0 for 8-bit entries in table 0.
    std::vector<uint8_t> dqt(65, s.quantiser);
    dqt[0] = 0x00;
    PutSegment(out, 0xDB, dqt);
    std::vector<uint8_t> frame = {s.precision};
    // The frame header takes height before width.
    PutBe16(frame, s.height);
    PutBe16(frame, s.width);
    frame.push_back(static_cast<uint8_t>(s.components.size()));
    for (size_t i = 0; i < s.components.size(); ++i) {
        frame.push_back(static_cast<uint8_t>(i + 1));
        // Horizontal factor in the high nibble, vertical in the low one: 2x1 becomes 0x21.
        frame.push_back(static_cast<uint8_t>((s.components[i].h << 4) | s.components[i].v));
        frame.push_back(0);
    }
    // Baseline frames (SOF0) allow 8-bit samples only, so any other precision is marked as
    // extended sequential (SOF1).
    PutSegment(out, s.precision == 8 ? 0xC0 : 0xC1, frame);
    std::vector<uint8_t> dht = {0x00};
    const HuffmanSpec dcSpec = StandardTable(kStandardDcLuma);
    dht.insert(dht.end(), dcSpec.begin(), dcSpec.end());
    // The high nibble is the table class: 0x00 opened DC table 0 and 0x10 opens AC table 0, both
    // within one DHT segment.
    dht.push_back(0x10);
    const HuffmanSpec acSpec = StandardTable(kStandardAcLuma);
    dht.insert(dht.end(), acSpec.begin(), acSpec.end());
    PutSegment(out, 0xC4, dht);
    if (s.restartInterval != 0) {
        std::vector<uint8_t> dri;
        PutBe16(dri, s.restartInterval);
        PutSegment(out, 0xDD, dri);
    }
    std::vector<uint8_t> scan = {static_cast<uint8_t>(s.components.size())};
    for (size_t i = 0; i < s.components.size(); ++i) {
        // The ids must match those in the frame header, and 0x00 selects DC and AC table 0, the
        // pair CodeIntervals codes with.
        scan.push_back(static_cast<uint8_t>(i + 1));
        scan.push_back(0x00);
    }
    // A sequential scan covers coefficients 0 to 63 with no successive approximation.
    scan.push_back(0);
    scan.push_back(63);
    scan.push_back(0);
    PutSegment(out, 0xDA, scan);
    return out;
}

// Header, the intervals with their restart markers, EOI.
inline std::vector<uint8_t> JoinJpeg(const HandStream& s, const std::vector<std::vector<uint8_t>>& intervals) {
    std::vector<uint8_t> out = JpegHeaderSegments(s);
    for (size_t i = 0; i < intervals.size(); ++i) {
        if (i != 0) {
            out.push_back(0xFF);
            // Marker numbers cycle through eight values: the gap before interval 1 gets 0xD0,
            // before interval 8 0xD7, before interval 9 0xD0 again.
            out.push_back(static_cast<uint8_t>(0xD0 + (i - 1) % 8));
        }
        out.insert(out.end(), intervals[i].begin(), intervals[i].end());
    }
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

inline std::vector<uint8_t> BuildHandJpeg(const HandStream& s) { return JoinJpeg(s, CodeIntervals(s)); }

// A "VORN" grey file (sampling code 6) whose blocks are coded with the
// standard luminance tables; quality 50 keeps the base quantisers.
inline std::vector<uint8_t> BuildGreyProprietary(uint16_t width, uint16_t height, bool interlaced,
                                                 const BlockSource& blocks) {
    ProprietaryHeader header;
    // Grey gives 0x60, interlaced grey 0xE0. The flag changes only the header; blocks are
    // requested in the same order either way.
    header.sampling = static_cast<uint8_t>(0x60 | (interlaced ? 0x80 : 0x00));
    header.width = width;
    header.height = height;
    header.bitsPerPixel = 8;
    header.quality = 50;
    std::vector<uint8_t> file = BuildHeader(header);
    HandStream s;
    s.width = width;
    s.height = height;
    s.blocks = blocks;
    // The default restart interval of 0 leaves a single interval, so the front is the whole scan.
    // The header is appended unscrambled.
    Append(file, Scrambled(CodeIntervals(s).front()));
    return file;
}

struct Batch {
    int32_t firstRow;
    int32_t rowCount;
    uint32_t flags;
};

// A host: copies each batch into its own picture (rows bytesPerLine apart, in
// bitmap row order) and answers 1, or `stopAnswer` on batch `stopAt` (from 1).
struct Host {
    HostBitmap bitmap{};
    std::vector<uint8_t> pixels;
    std::vector<Batch> batches;
    // Holds batches that passed the range check only, so its indexes can fall behind those of
    // `batches`.
    std::vector<std::vector<uint8_t>> rowsOfBatch;
    // 0 never stops, since the batch count is at least 1 when compared.
    uint32_t stopAt = 0;
    int32_t stopAnswer = 0;

    Host(int32_t width, int32_t height, int32_t bits, int32_t order = 1) {
        EXPECT_EQ(KernelInitBitmap(&bitmap, kHostBitmapRecordSize, width, height, bits), kKernelOk);
        bitmap.order = order;
        // Needs bytesPerLine, so it must follow KernelInitBitmap.
        pixels.assign(static_cast<size_t>(bitmap.bytesPerLine) * static_cast<size_t>(height), 0);
    }
    ~Host() { KernelBitmapFree(&bitmap, 1); }
    // A copy would free the same bitmap a second time.
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const uint8_t* Row(int32_t row) const { return pixels.data() + static_cast<size_t>(row) * bitmap.bytesPerLine; }

    // Static so that it can serve as a plain function pointer; the host comes back through
    // userData, which LoadInto sets.
    static int32_t VORN_CALL Collect(uintptr_t, HostBitmap* bitmap, const uint8_t* rows, uint32_t flags,
                                     int32_t firstRow, int32_t rowCount, uintptr_t userData) {
        Host& host = *reinterpret_cast<Host*>(userData);
        // Recorded before the range check, so a rejected batch still counts towards `stopAt`.
        host.batches.push_back({firstRow, rowCount, flags});
        const size_t line = static_cast<size_t>(bitmap->bytesPerLine);
        EXPECT_GE(firstRow, 0);
        EXPECT_LE(firstRow + rowCount, bitmap->height);
        // The expectations above report a failure but do not return, so this test is what keeps
        // the copy inside the picture. At height 16, rows 8 to 15 pass because 8 + 8 = 16.
        if (firstRow >= 0 && firstRow + rowCount <= bitmap->height) {
            std::memcpy(host.pixels.data() + static_cast<size_t>(firstRow) * line, rows, line * rowCount);
            host.rowsOfBatch.emplace_back(rows, rows + line * rowCount);
        }
        return host.batches.size() == host.stopAt ? host.stopAnswer : 1;
    }
};

struct LoadSettings {
    uint32_t flags = 0;
    bool useRegion = false;
    int32_t regionX = 0;
    int32_t regionY = 0;
    int32_t regionWidth = 0;
    int32_t regionHeight = 0;
};

// Fields not set here stay zero. The region values are passed on even when useRegion is off, and
// the return value is fltLoad's own, for the test to check.
inline int32_t LoadInto(const std::string& path, Host& host, const LoadSettings& settings = {}) {
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &host.bitmap;
    request.rowCallback = Host::Collect;
    request.userData = reinterpret_cast<uintptr_t>(&host);
    request.useRegion = settings.useRegion ? 1 : 0;
    request.regionX = settings.regionX;
    request.regionY = settings.regionY;
    request.regionWidth = settings.regionWidth;
    request.regionHeight = settings.regionHeight;
    request.loadOptions.flags = settings.flags;
    return fltLoad(&request);
}

inline std::string WriteTempFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = TempPath(name);
    WriteFileBytes(path, bytes);
    return path;
}

}  // namespace vorn::test
