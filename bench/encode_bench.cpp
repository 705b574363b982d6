/*
 * Times JPEG encoding into files, the filter at three kernel levels against libjpeg-turbo with its
 * fast and accurate transforms, and checks the results by PSNR. MeasureEncoding loads the picture
 * into a kernel bitmap for the filter and an RGB buffer for libjpeg-turbo, then calls
 * MeasureLayout for each chroma layout. That first saves one file with the filter and parses its
 * quantisation tables and sampling, which SaveWithPeer then copies, so both sides quantise alike.
 * The order of the timed runs fixes both the printed columns and which encode is left on disk for
 * the PSNR.
 */
#include "encode_bench.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// After <cstdio>: the peer's header uses FILE and size_t without including them.
#include <jpeglib.h>

#include "median_time.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace vornbench {

namespace {

using vorn::test::Picture;

// The filter's quality value whose scaled standard tables are libjpeg-turbo's
// at that quality: both scale the same base tables, ours by Q / 50.
int32_t FilterQuality(int32_t peerQuality) {
    // Quality 75 gives 50 percent and the value 25; quality 30 gives 5000 / 30 = 166 percent and
    // 83. A quality of 0 would divide by zero.
    const int32_t percent = peerQuality < 50 ? 5000 / peerQuality : 200 - 2 * peerQuality;
    // Quality 100 works out as 0 and is raised to the lower bound of 2.
    return std::clamp((percent + 1) / 2, 2, 255);
}

// A 24-bit kernel bitmap holding the picture, blue, green, red, top row first.
class PictureBitmap {
public:
    // ok_ ends up true only if the bitmap was created and every row was stored, so callers must
    // check ok() before using get().
    explicit PictureBitmap(const Picture& picture) {
        ok_ = KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, picture.width, picture.height, 24, 1, 0, 1, 0,
                                 0) == kKernelOk;
        if (!ok_) {
            return;
        }
        bitmap_.orientation = 1;
        bitmap_.xResolution = 96;
        bitmap_.yResolution = 96;
        // Sized by the bitmap's own line length, so it includes any padding, which stays zero.
        std::vector<uint8_t> row(static_cast<size_t>(bitmap_.bytesPerLine));
        for (int32_t y = 0; y < picture.height && ok_; ++y) {
            for (int32_t x = 0; x < picture.width; ++x) {
                for (int32_t c = 0; c < 3; ++c) {
                    // 2 - c turns the picture's red, green, blue order into blue, green, red.
                    row[3 * static_cast<size_t>(x) + static_cast<size_t>(2 - c)] =
                        static_cast<uint8_t>(picture.At(x, y, c));
                }
            }
            ok_ = KernelBitmapPutRows(&bitmap_, row.data(), y, bitmap_.bytesPerLine) >= 1;
        }
    }
    // A copy would hold the same kernel bitmap and the two destructors would free it twice.
    PictureBitmap(const PictureBitmap&) = delete;
    PictureBitmap& operator=(const PictureBitmap&) = delete;
    ~PictureBitmap() {
        if (ok_) {
            KernelBitmapFree(&bitmap_, 1);
        }
    }

    bool ok() const { return ok_; }
    HostBitmap* get() { return &bitmap_; }

private:
    HostBitmap bitmap_{};
    bool ok_ = false;
};

// Declares the output layout identical to the source bitmap, so that ReadCopy can pass rows on
// unconverted. The handle is just a nonzero token that the other callbacks ignore.
int32_t VORN_CALL StartCopy(HostBitmap* bitmap, HostBitmap* layout, int32_t, uint32_t*, int32_t, int32_t, uintptr_t,
                            uintptr_t, uintptr_t* handle) {
    *layout = *bitmap;
    *handle = 1;
    return 1;
}

// Copies one row per call, taking the length from the layout StartCopy filled in; anything less
// than one row is reported as a read failure.
int32_t VORN_CALL ReadCopy(HostBitmap* bitmap, HostBitmap* layout, uint8_t* destination, int32_t row, int32_t, uint32_t,
                           uintptr_t, uintptr_t, uintptr_t) {
    return KernelBitmapGetRows(bitmap, destination, row, layout->bytesPerLine) >= 1 ? 1 : kResultReadFailed;
}

// Nothing to release, since StartCopy allocates nothing.
int32_t VORN_CALL EndCopy(HostBitmap*, HostBitmap*, uint32_t*, int32_t, uintptr_t*) { return 1; }

// The request only borrows the path's characters and the bitmap, so both must live until fltSave
// returns. flags selects the kernel level, with 0 leaving the default.
bool SaveWithFilter(HostBitmap* bitmap, const std::string& path, int32_t format, int32_t quality, uint32_t flags) {
    auto request = std::make_unique<SaveRequest>();
    request->fileName = path.c_str();
    request->bitmap = bitmap;
    request->bitsPerPixel = 24;
    request->format = format;
    request->quality = quality;
    request->startConversion = StartCopy;
    request->readRow = ReadCopy;
    request->endConversion = EndCopy;
    request->saveOptions.flags = flags;
    return fltSave(request.get()) == 1;
}

// The quantisation tables of a stream in natural order, and its luma
// sampling factors (chroma is 1 x 1 in every layout measured).
struct StreamTables {
    // Indexed by table slot, then by natural (row by row) position, the order jpeg_add_quant_table
    // expects.
    unsigned int tables[4][64] = {};
    bool present[4] = {};
    int lumaH = 1;
    int lumaV = 1;
};

// Maps a position in the stream's zigzag order to its natural position: the third value read,
// index 2, belongs at 8, the start of the second row.
constexpr int kNaturalOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// One segment may carry several tables, each led by a byte with the precision in the high half and
// the slot in the low half. A payload of 130 bytes is two 8-bit tables of 1 + 64 bytes.
void ReadQuantSegment(const uint8_t* payload, size_t length, StreamTables& tables) {
    size_t at = 0;
    while (at < length) {
        const bool wide = (payload[at] >> 4) != 0;
        // The mask keeps the slot within the four arrays whatever the byte holds.
        const int slot = payload[at] & 3;
        ++at;
        const size_t entryBytes = wide ? 2 : 1;
        // A table cut short is dropped and its slot stays unmarked by it; tables read before it
        // are kept.
        if (at + 64 * entryBytes > length) {
            return;
        }
        for (int k = 0; k < 64; ++k) {
            const uint8_t* entry = payload + at + entryBytes * static_cast<size_t>(k);
            tables.tables[slot][kNaturalOrder[k]] =
                wide ? static_cast<unsigned int>(entry[0] << 8 | entry[1]) : entry[0];
        }
        at += 64 * entryBytes;
        tables.present[slot] = true;
    }
}

// Walks the segments up to the first scan.
bool ReadStreamTables(const std::vector<uint8_t>& stream, StreamTables& tables) {
    // Skips the two-byte start-of-image marker. An empty stream fails the loop condition at once
    // and the function returns false.
    size_t at = 2;
    bool frame = false;
    while (at + 4 <= stream.size() && stream[at] == 0xFF && stream[at + 1] != 0xDA) {
        const uint8_t code = stream[at + 1];
        // The length counts its own two bytes but not the marker, so the payload is length - 2
        // bytes and the next segment lies 2 + length further on. A length of 67 leaves 65 bytes,
        // one 8-bit table.
        const size_t length = static_cast<size_t>(stream[at + 2] << 8 | stream[at + 3]);
        if (length < 2 || at + 2 + length > stream.size()) {
            return false;
        }
        const uint8_t* payload = stream.data() + at + 4;
        if (code == 0xDB) {
            ReadQuantSegment(payload, length - 2, tables);
        } else if ((code == 0xC0 || code == 0xC1) && length >= 11) {
            // Precision, height, width, component count and the first component's id take 1 + 2 +
            // 2 + 1 + 1 bytes, so its sampling byte is at offset 7. 0x22 gives 2 x 2, which is
            // 4:2:0 with 1 x 1 chroma.
            tables.lumaH = payload[7] >> 4;
            tables.lumaV = payload[7] & 15;
            frame = true;
        }
        at += 2 + length;
    }
    // Slot 0 is required because ConfigurePeer leaves luma on it and falls back to it for chroma.
    return frame && tables.present[0];
}

// base must remain the first member for the cast in PeerErrorExit to reach jump.
struct PeerErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// Must not return to libjpeg, so it resumes at the setjmp in GuardedPeerEncode.
void PeerErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<PeerErrors*>(info->err)->jump, 1); }

void ConfigurePeer(jpeg_compress_struct& info, const Picture& picture, const StreamTables& tables, bool fast) {
    info.image_width = static_cast<JDIMENSION>(picture.width);
    info.image_height = static_cast<JDIMENSION>(picture.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Needs the input colour space set above, and overwrites tables, sampling and transform, so
    // every override has to follow it.
    jpeg_set_defaults(&info);
    info.dct_method = fast ? JDCT_IFAST : JDCT_ISLOW;
    for (int slot = 0; slot < 4; ++slot) {
        if (tables.present[slot]) {
            // A scale of 100 percent takes the entries over as they are, and FALSE lets entries
            // above 255 through instead of capping them.
            jpeg_add_quant_table(&info, slot, tables.tables[slot], 100, FALSE);
        }
    }
    info.comp_info[0].h_samp_factor = tables.lumaH;
    info.comp_info[0].v_samp_factor = tables.lumaV;
    // When the filter wrote a single table, chroma has to share slot 0; slot 1 would still hold
    // the library's default table.
    const int chromaTable = tables.present[1] ? 1 : 0;
    info.comp_info[1].quant_tbl_no = chromaTable;
    info.comp_info[2].quant_tbl_no = chromaTable;
}

// Holds the setjmp in a function of its own, while info, errors and the file belong to the caller,
// which cleans up the same way after success and failure. Every library call that can fail has to
// stay inside, as the jump is valid only while this function runs.
bool GuardedPeerEncode(jpeg_compress_struct& info, PeerErrors& errors, FILE* file, const Picture& picture,
                       const std::vector<uint8_t>& rgb, const StreamTables& tables, bool fast) {
    if (setjmp(errors.jump) != 0) {
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    ConfigurePeer(info, picture, tables, fast);
    jpeg_start_compress(&info, TRUE);
    const size_t stride = 3 * static_cast<size_t>(picture.width);
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[1] = {const_cast<JSAMPLE*>(rgb.data() + static_cast<size_t>(info.next_scanline) * stride)};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    return true;
}

// libjpeg-turbo compresses the host's RGB rows into a file, as the filter does.
bool SaveWithPeer(const Picture& picture, const std::vector<uint8_t>& rgb, const StreamTables& tables,
                  const std::string& path, bool fast) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    jpeg_compress_struct info{};
    PeerErrors errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = PeerErrorExit;
    const bool ok = GuardedPeerEncode(info, errors, file, picture, rgb, tables, fast);
    jpeg_destroy_compress(&info);
    // fclose comes first so that the file is closed even after a failed encode, and an error in
    // writing out the last buffered bytes counts as a failure too.
    return std::fclose(file) == 0 && ok;
}

// Returns an empty vector if the file cannot be opened, which ReadStreamTables rejects.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return bytes;
    }
    uint8_t chunk[65536];
    size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
    std::fclose(file);
    return bytes;
}

// The PSNR of a file's decode by libjpeg-turbo against the picture, so that
// a fast but wrong encode does not go unnoticed.
double FidelityOf(const std::string& path, const Picture& picture) {
    const vorn::test::PeerDecode decode = vorn::test::DecodeWithLibjpeg(ReadBytes(path));
    // A file that does not decode scores 0 dB.
    return decode.ok ? vorn::test::Psnr(picture, decode.picture) : 0.0;
}

struct Layout {
    const char* name;
    int32_t format;
};

bool MeasureLayout(const Layout& layout, const Picture& picture, const std::vector<uint8_t>& rgb, HostBitmap* bitmap,
                   const EncodeBenchSettings& settings) {
    const int32_t quality = FilterQuality(settings.quality);
    const std::string ours = settings.folder + "/encode-" + std::to_string(layout.format) + ".jpg";
    const std::string theirs = settings.folder + "/encode-" + std::to_string(layout.format) + "-peer.jpg";
    StreamTables tables;
    // This untimed save supplies the tables and sampling for libjpeg-turbo; without them there is
    // nothing fair to compare, so the layout is given up.
    if (!SaveWithFilter(bitmap, ours, layout.format, quality, 0) || !ReadStreamTables(ReadBytes(ours), tables)) {
        std::fprintf(stderr, "vornbench: the filter cannot save %s\n", layout.name);
        return false;
    }
    // In the order of the printed columns, levels 0, 1 and 2. Level 2 has to stay last, because
    // each save overwrites the same file.
    const uint32_t levelFlags[] = {kSavePlainKernels, kSaveNoLevel2, 0};
    double rates[5] = {};
    const double megapixels = static_cast<double>(picture.width) * picture.height / 1e6;
    bool ok = true;
    std::vector<std::function<bool()>> runs;
    for (const uint32_t flags : levelFlags) {
        // flags is captured by value since the loop variable is gone when the run is called;
        // everything captured by reference outlives the runs.
        runs.emplace_back([&, flags] { return SaveWithFilter(bitmap, ours, layout.format, quality, flags); });
    }
    // Fast comes first, which puts it at rates[3], and the accurate encode is the one left on disk
    // for the PSNR column.
    for (const bool fast : {true, false}) {
        runs.emplace_back([&, fast] { return SaveWithPeer(picture, rgb, tables, theirs, fast); });
    }
    const std::vector<double> medians = MedianSecondsInTurn(settings.repetitions, runs);
    for (size_t r = 0; r < runs.size(); ++r) {
        // The five runs fill the five rates in order; a failed run has a negative median and shows
        // as 0.
        rates[r] = medians[r] > 0 ? megapixels / medians[r] : 0.0;
        ok = ok && medians[r] > 0;
    }
    // The file of the last turn, saved at level 2.
    const double oursPsnr = FidelityOf(ours, picture);
    const double fast = rates[3];
    char label[48];
    std::snprintf(label, sizeof label, "%s Q%d", layout.name, quality);
    std::printf("%-26s %5dx%-5d", label, picture.width, picture.height);
    for (double rate : rates) {
        std::printf(" %8.1f", rate);
    }
    // The first three ratios are each level over the fast transform, the last is level 1 over
    // level 2. At rates 60 and 120 that last one is 0.50.
    std::printf("   %5.2f %5.2f %5.2f  %5.2f", fast > 0 ? rates[0] / fast : 0.0, fast > 0 ? rates[1] / fast : 0.0,
                fast > 0 ? rates[2] / fast : 0.0, rates[2] > 0 ? rates[1] / rates[2] : 0.0);
    std::printf("  %6.1f %6.1f\n", oursPsnr, FidelityOf(theirs, picture));
    return ok;
}

}  // namespace

bool MeasureEncoding(const Picture& picture, const EncodeBenchSettings& settings) {
    // Built once, outside the timed runs, so that filling the bitmap does not count as encoding.
    PictureBitmap bitmap(picture);
    if (!bitmap.ok()) {
        std::fprintf(stderr, "vornbench: the kernel cannot hold a %dx%d bitmap\n", picture.width, picture.height);
        return false;
    }
    std::vector<uint8_t> rgb(picture.samples.begin(), picture.samples.end());
    std::printf(
        "\nmedian of %d encodes into a file; megapixels per second; ratio = filter / turbo fast;\n"
        "the filter saves through fltSave with conversion callbacks that copy each row from a kernel\n"
        "bitmap; libjpeg-turbo compresses the same RGB rows with the filter's quantisation tables and\n"
        "sampling, t.fast with its fast integer transform, t.dflt with its accurate one; PSNR of\n"
        "each file (filter, turbo accurate) decoded by libjpeg-turbo against the picture\n\n",
        settings.repetitions);
    std::printf("%-26s %11s %8s %8s %8s %8s %8s   %5s %5s %5s  %5s  %6s %6s\n", "encode", "size", "level 0",
                "level 1", "level 2", "t.fast", "t.dflt", "r0", "r1", "r2", "l1/l2", "PSNR", "turbo");
    const Layout layouts[] = {{"4:2:0", 21}, {"4:4:4", 10}};
    bool ok = true;
    for (const Layout& layout : layouts) {
        // Called before ok is tested, so the second layout is measured even if the first failed.
        ok = MeasureLayout(layout, picture, rgb, bitmap.get(), settings) && ok;
    }
    return ok;
}

}  // namespace vornbench
