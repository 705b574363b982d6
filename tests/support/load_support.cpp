/*
 * Runs a picture file through the filter and JPEG bytes through libjpeg, and brings both results
 * into the same Picture form so that tests can compare them. On the filter side, fltInfo's answer
 * sizes the picture and picks a row layout, and then fltLoad delivers rows to a callback that
 * unpacks them in place. On the libjpeg side, fatal errors leave by a long jump that lands in one
 * guarded function per direction, while the objects the library works on belong to the caller of
 * that function. The remaining functions build, reshape, read and measure pictures without
 * touching either decoder.
 */
#include "support/load_support.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

// After <cstdio>: the peer's header uses FILE and size_t without including them.
#include <jpeglib.h>

#include "vornflt/kernel.h"
#include "vornflt/result_codes.h"
#include "vornflt/vornflt.h"

namespace vorn::test {

namespace {

// How the filter lays out delivered rows for what fltInfo reported.
enum class RowLayout { kGrey8, kColour24, kPacked12, kGrey16 };

// Any depth other than 24, 12 or 16 is read as one byte per pixel, including the 0 left in a
// zeroed record when fltInfo fails.
RowLayout LayoutForBits(int32_t bits) {
    switch (bits) {
        case 24:
            return RowLayout::kColour24;
        case 12:
            return RowLayout::kPacked12;
        case 16:
            return RowLayout::kGrey16;
        default:
            return RowLayout::kGrey8;
    }
}

// State that DecodeWithFilter hands to CollectRows through the integer userData. It borrows the
// decode and lives on the caller's stack, so it is valid only until fltLoad returns.
struct Collector {
    FilterDecode* decode = nullptr;
    RowLayout layout = RowLayout::kGrey8;
    bool redFirst = false;  // the bitmap asked for the alternative order
    int32_t stopAfterBatches = 0;
};

// One layout switch per row: the corpus sweeps copy many megapixels.
void CopyRow(const Collector& collector, const uint8_t* row, int32_t y) {
    // The samples must already have their full size: rows are written in place through a raw
    // pointer and nothing here grows the vector.
    Picture& picture = collector.decode->picture;
    uint16_t* out = picture.samples.data() + picture.Index(0, y, 0);
    const size_t width = static_cast<size_t>(picture.width);
    switch (collector.layout) {
        case RowLayout::kColour24: {
            // Rows come blue first unless the alternative order was asked for, while Picture keeps
            // red first. With red = 2 the copy takes bytes 2, 1, 0; with red = 0 it takes 0, 1, 2.
            // Green stays in the middle either way.
            const size_t red = collector.redFirst ? 0 : 2;
            for (size_t x = 0; x < width; ++x, row += 3, out += 3) {
                out[0] = row[red];
                out[1] = row[1];
                out[2] = row[2 - red];
            }
            break;
        }
        case RowLayout::kPacked12:
            for (size_t x = 0; x < width; ++x) {
                // Two pixels share three little-endian bytes, the even pixel in the low 12 bits.
                // Bytes 34 12 AB (hex) form AB1234, giving 234 for the even pixel and AB1 for the
                // odd one. The group is read whole even for a last, unpaired pixel, so a row of
                // width 5 must span 9 bytes.
                const uint8_t* group = row + 3 * (x / 2);
                const uint32_t bits = group[0] | (group[1] << 8) | (group[2] << 16);
                out[x] = static_cast<uint16_t>((x % 2 == 0 ? bits : bits >> 12) & 0xFFF);
            }
            break;
        case RowLayout::kGrey16:
            for (size_t x = 0; x < width; ++x) {
                // Low byte first, unlike the 16-bit samples of a portable map, which
                // ReadPortableMap takes high byte first.
                out[x] = static_cast<uint16_t>(row[2 * x] | (row[2 * x + 1] << 8));
            }
            break;
        case RowLayout::kGrey8:
            std::copy(row, row + width, out);
            break;
    }
}

// The row callback given to fltLoad. It logs each batch, copies its rows into the picture and
// marks them as delivered; its answer is 1 except at the batch where the test wants to stop.
int32_t VORN_CALL CollectRows(uintptr_t, HostBitmap* bitmap, const uint8_t* rows, uint32_t rowFlags, int32_t firstRow,
                              int32_t rowCount, uintptr_t userData) {
    auto& collector = *reinterpret_cast<Collector*>(userData);
    FilterDecode& decode = *collector.decode;
    // Logged before the range check, so that a test can also see the numbers of a batch that is
    // refused.
    decode.batches.push_back({firstRow, rowCount, rowFlags});
    // Guards the writes below, since CopyRow and rowDelivered do no checks of their own. When the
    // header could not be read the bitmap stays zeroed with height 0, so any batch with rows in it
    // is refused here.
    if (firstRow < 0 || rowCount < 0 || firstRow + rowCount > bitmap->height || rows == nullptr) {
        decode.batchOutsideBitmap = true;
        return 1;
    }
    for (int32_t r = 0; r < rowCount; ++r) {
        // The source advances by the bitmap's bytesPerLine, which may include padding, and not by
        // the width of the pixels.
        CopyRow(collector, rows + static_cast<size_t>(r) * static_cast<size_t>(bitmap->bytesPerLine), firstRow + r);
        decode.rowDelivered[static_cast<size_t>(firstRow + r)] = 1;
    }
    // A stopAfterBatches of 0 means no stop. With 2, the first batch is answered with 1 and the
    // second with 0, after its rows have been stored.
    if (collector.stopAfterBatches > 0 && static_cast<int32_t>(decode.batches.size()) == collector.stopAfterBatches) {
        return 0;
    }
    return 1;
}

// Asks fltInfo about an open handle, whereas fltLoad later gets the file name. When the file
// cannot be opened, info keeps what the caller put there, so callers pass a zeroed record.
int32_t ReadInfo(const std::string& path, int32_t pageNumber, FileInfoRecord& info) {
    const KernelFile handle = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
    if (handle == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    request.loadOptions.pageNumber = pageNumber;
    const int32_t result = fltInfo(&request);
    // Closed whatever fltInfo answered, because the handle was opened here.
    KernelFileClose(handle);
    return result;
}

// libjpeg-turbo reports fatal errors through a long jump and counts warnings.
struct PeerErrors {
    // Must stay the first member: libjpeg only knows a pointer to the base, and the handlers cast
    // that pointer back to PeerErrors.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int32_t warnings;
};

// Replaces the library's default handler, which would end the whole test process. The message is
// formatted before the jump, while the error's details are still at hand in the manager;
// RunPeerDecode reads it afterwards.
void PeerErrorExit(j_common_ptr info) {
    auto* errors = reinterpret_cast<PeerErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void PeerMessage(j_common_ptr info, int level) {
    // libjpeg passes a negative level for corrupt-data warnings and 0 or more for trace messages.
    // Traces are dropped, and nothing is printed.
    if (level < 0) {
        ++reinterpret_cast<PeerErrors*>(info->err)->warnings;
    }
}

// Has to run before the create call, which already reports its own errors through info->err.
// jpeg_std_error fills in every handler, so the two replacements must come after it.
void InstallPeerErrors(jpeg_common_struct* info, PeerErrors& errors) {
    info->err = jpeg_std_error(&errors.base);
    errors.base.error_exit = PeerErrorExit;
    errors.base.emit_message = PeerMessage;
    errors.message[0] = '\0';
    errors.warnings = 0;
}

void DescribeFrame(const jpeg_decompress_struct& info, PeerDecode& decode) {
    decode.precision = info.data_precision;
    decode.components = info.num_components;
    decode.progressive = info.progressive_mode != 0;
    decode.arithmetic = info.arith_code != 0;
    decode.adobe = info.saw_Adobe_marker != 0;
    decode.colourSpace = info.jpeg_color_space;
    // The table in the slot that the first component refers to. The slot is null when the header
    // defined no such table, and the sum then stays 0.
    const JQUANT_TBL* luma = info.quant_tbl_ptrs[info.comp_info[0].quant_tbl_no];
    decode.lumaQuantSum = 0;
    for (int i = 0; luma != nullptr && i < DCTSIZE2; ++i) {
        decode.lumaQuantSum += luma->quantval[i];
    }
}

// Decodes after the header has been read. The row buffer comes from the
// peer's own pool: a long jump out of the peer skips C++ destructors.
void ReadPeerPixels(jpeg_decompress_struct& info, PeerDecode& decode) {
    jpeg_start_decompress(&info);
    Picture& picture = decode.picture;
    picture.width = static_cast<int32_t>(info.output_width);
    picture.height = static_cast<int32_t>(info.output_height);
    picture.channels = info.output_components;
    // The vector belongs to the PeerDecode in RunPeerDecode, beyond the reach of the jump, so it
    // is still destroyed normally if a later row fails.
    picture.samples.assign(static_cast<size_t>(picture.width) * picture.height * picture.channels, 0);
    const JDIMENSION rowSamples = info.output_width * static_cast<JDIMENSION>(info.output_components);
    JSAMPARRAY rows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, rowSamples, 1);
    while (info.output_scanline < info.output_height) {
        // Taken before the read, because jpeg_read_scanlines advances output_scanline.
        const size_t y = info.output_scanline;
        jpeg_read_scanlines(&info, rows, 1);
        std::copy(rows[0], rows[0] + rowSamples, picture.samples.begin() + static_cast<std::ptrdiff_t>(y * rowSamples));
    }
    jpeg_finish_decompress(&info);
}

// Everything the peer may jump out of; false when it did.
bool GuardedDecode(jpeg_decompress_struct& info, PeerErrors& errors, const std::vector<uint8_t>& jpeg,
                   PeerOutput output, PeerTransform transform, bool readPixels, PeerDecode& decode) {
    // The first pass returns 0 and goes on; after an error, PeerErrorExit makes it return 1. The
    // jump is valid only while this function is active, so calls that can fail belong below this
    // line. Keep objects with destructors out of this function and the ones it calls into during
    // decoding, since the jump would skip them.
    if (setjmp(errors.jump) != 0) {
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    // Done before any pixels are decoded, so the frame's description survives a failure later in
    // the data.
    DescribeFrame(info, decode);
    if (readPixels) {
        // These settings must sit between jpeg_read_header, which resets them to defaults, and
        // jpeg_start_decompress, which acts on them. Turning off fancy upsampling makes the
        // library replicate chroma samples instead of smoothing them.
        info.dct_method = transform == PeerTransform::kFast ? JDCT_IFAST : JDCT_ISLOW;
        info.do_fancy_upsampling = FALSE;
        if (output == PeerOutput::kCmyk) {
            info.out_color_space = JCS_CMYK;
        }
        ReadPeerPixels(info, decode);
    }
    return true;
}

PeerDecode RunPeerDecode(const std::vector<uint8_t>& jpeg, PeerOutput output, PeerTransform transform,
                         bool readPixels) {
    PeerDecode decode;
    // Zeroed so that the destroy call below is harmless even when the create call failed before
    // setting up its memory manager.
    jpeg_decompress_struct info{};
    PeerErrors errors{};
    InstallPeerErrors(reinterpret_cast<jpeg_common_struct*>(&info), errors);
    decode.ok = GuardedDecode(info, errors, jpeg, output, transform, readPixels, decode);
    if (!decode.ok) {
        decode.error = errors.message;
    }
    decode.warnings = errors.warnings;
    // Reached on success, after an error and after a header-only read alike; it releases the
    // pools, including the row buffer.
    jpeg_destroy_decompress(&info);
    return decode;
}

// Sets the stored colour space and then the sampling factors. The order matters, because
// jpeg_set_colorspace writes its own factors for every component.
void SetSampling(jpeg_compress_struct& info, const EncodeSettings& settings) {
    if (settings.grey) {
        jpeg_set_colorspace(&info, JCS_GRAYSCALE);
        // With a single component there is nothing to subsample against, so lumaH and lumaV are
        // ignored.
        info.comp_info[0].h_samp_factor = 1;
        info.comp_info[0].v_samp_factor = 1;
        return;
    }
    if (settings.ycck) {
        jpeg_set_colorspace(&info, JCS_YCCK);
    }
    info.comp_info[0].h_samp_factor = settings.lumaH;
    info.comp_info[0].v_samp_factor = settings.lumaV;
    // Every component after the first gets 1x1, so the luma factors alone set the ratio: lumaH = 2
    // with lumaV = 1 halves the others horizontally. In a YCCK stream this includes the black
    // component.
    for (int c = 1; c < info.num_components; ++c) {
        info.comp_info[c].h_samp_factor = 1;
        info.comp_info[c].v_samp_factor = 1;
    }
}

// Everything the peer may jump out of; false when it did.
bool GuardedEncode(jpeg_compress_struct& info, PeerErrors& errors, const Picture& picture,
                   const EncodeSettings& settings, unsigned char** data, unsigned long* size) {
    if (setjmp(errors.jump) != 0) {
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, data, size);
    info.image_width = static_cast<JDIMENSION>(picture.width);
    info.image_height = static_cast<JDIMENSION>(picture.height);
    info.input_components = picture.channels;
    // Must be set before jpeg_set_defaults, which derives the stored colour space from it.
    // Anything but 1 or 4 channels is described as RGB and so needs 3.
    info.in_color_space = picture.channels == 1 ? JCS_GRAYSCALE : picture.channels == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&info);
    // The final TRUE limits table entries to 255, as baseline JPEG requires, even at very low
    // qualities.
    jpeg_set_quality(&info, settings.quality, TRUE);
    SetSampling(info, settings);
    // This and the next setting follow jpeg_set_defaults, which would otherwise reset both.
    info.restart_interval = static_cast<unsigned int>(settings.restartInterval);
    info.optimize_coding = settings.optimise ? TRUE : FALSE;
    if (settings.progressive) {
        // Comes after SetSampling because the scan script is built from the component count and
        // stored colour space of that moment.
        jpeg_simple_progression(&info);
    }
    jpeg_start_compress(&info, TRUE);
    const JDIMENSION rowSamples = info.image_width * static_cast<JDIMENSION>(picture.channels);
    JSAMPARRAY rows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, rowSamples, 1);
    while (info.next_scanline < info.image_height) {
        const uint16_t* source = picture.samples.data() + static_cast<size_t>(info.next_scanline) * rowSamples;
        // Narrows to 8 bits by keeping the low byte, so 256 would turn into 0. Pictures to be
        // encoded must hold samples of at most 255.
        std::transform(source, source + rowSamples, rows[0],
                       [](uint16_t value) { return static_cast<JSAMPLE>(value); });
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    return true;
}

// Samples one channel at a fractional position, where whole numbers are pixel centres. Positions
// outside are clamped to the edge, which repeats the border pixels. The picture needs at least one
// pixel, or the clamp's bounds would be reversed.
double Bilinear(const Picture& picture, double x, double y, int32_t channel) {
    const double fx = std::clamp(x, 0.0, static_cast<double>(picture.width - 1));
    const double fy = std::clamp(y, 0.0, static_cast<double>(picture.height - 1));
    // Truncation equals rounding down here, as the clamped value is not negative. For x = 1.25 the
    // columns are 1 and 2 with weights 0.75 and 0.25; on the last column both indices are the
    // same.
    const auto x0 = static_cast<int32_t>(fx);
    const auto y0 = static_cast<int32_t>(fy);
    const int32_t x1 = std::min(x0 + 1, picture.width - 1);
    const int32_t y1 = std::min(y0 + 1, picture.height - 1);
    const double ax = fx - x0;
    const double ay = fy - y0;
    const double top = picture.At(x0, y0, channel) * (1 - ax) + picture.At(x1, y0, channel) * ax;
    const double bottom = picture.At(x0, y1, channel) * (1 - ax) + picture.At(x1, y1, channel) * ax;
    return top * (1 - ay) + bottom * ay;
}

}  // namespace

// Copies the rectangle row by row without clamping, so it must lie wholly inside the picture.
Picture Crop(const Picture& picture, int32_t x, int32_t y, int32_t width, int32_t height) {
    Picture out;
    out.width = width;
    out.height = height;
    out.channels = picture.channels;
    out.maxValue = picture.maxValue;
    out.samples.reserve(static_cast<size_t>(width) * height * picture.channels);
    for (int32_t row = y; row < y + height; ++row) {
        const auto start = picture.samples.begin() + static_cast<std::ptrdiff_t>(picture.Index(x, row, 0));
        out.samples.insert(out.samples.end(), start, start + static_cast<std::ptrdiff_t>(width) * picture.channels);
    }
    return out;
}

// A decode without rows counts as not delivered. Otherwise a file whose header could not be read
// would pass, since all_of is true for an empty range.
bool FilterDecode::AllRowsDelivered() const {
    return !rowDelivered.empty() &&
           std::all_of(rowDelivered.begin(), rowDelivered.end(), [](uint8_t delivered) { return delivered != 0; });
}

// Runs fltInfo, prepares a picture and bitmap from its answer, then runs fltLoad and returns both
// results with everything the callback saw. Failures are reported in the returned fields for the
// test to judge.
FilterDecode DecodeWithFilter(const std::string& path, const LoadOptionsForTest& options) {
    FilterDecode decode;
    FileInfoRecord info{};
    decode.infoResult = ReadInfo(path, options.pageNumber, info);
    decode.width = info.width;
    decode.height = info.height;
    decode.bits = info.bitsPerPixel;
    Collector collector;
    collector.decode = &decode;
    collector.layout = LayoutForBits(info.bitsPerPixel);
    collector.redFirst = options.bitmapOrder == 5;
    collector.stopAfterBatches = options.stopAfterBatches;
    // A file whose header cannot be read still goes to fltLoad with an empty
    // bitmap: its answer must then be a failure code.
    const bool known = decode.infoResult == 1 && info.width > 0 && info.height > 0;
    Picture& picture = decode.picture;
    picture.width = known ? info.width : 0;
    picture.height = known ? info.height : 0;
    picture.channels = collector.layout == RowLayout::kColour24 ? 3 : 1;
    // The largest value the layout can hold. Compare uses it as the peak when the decode is its
    // first argument.
    picture.maxValue = collector.layout == RowLayout::kPacked12 ? 4095
                       : collector.layout == RowLayout::kGrey16 ? 65535
                                                                : 255;
    picture.samples.assign(static_cast<size_t>(picture.width) * picture.height * picture.channels, 0);
    // One mark per row, all clear at first, so a row that never arrives shows up in
    // AllRowsDelivered instead of passing as black pixels.
    decode.rowDelivered.assign(static_cast<size_t>(picture.height), 0);

    // A bitmap that the kernel cannot describe ends the decode, as it ends a host's.
    HostBitmap bitmap{};
    if (known && KernelInitBitmap(&bitmap, kHostBitmapRecordSize, picture.width, picture.height, info.bitsPerPixel) !=
                     kKernelOk) {
        decode.result = kResultNoMemory;
        return decode;
    }
    // The same option sets collector.redFirst, so the order asked of the filter and the order
    // CopyRow unpacks stay in step.
    bitmap.order = options.bitmapOrder;
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = CollectRows;
    request.userData = reinterpret_cast<uintptr_t>(&collector);
    request.useRegion = options.useRegion ? 1 : 0;
    request.regionX = options.regionX;
    request.regionY = options.regionY;
    request.regionWidth = options.regionWidth;
    request.regionHeight = options.regionHeight;
    request.loadOptions.flags = options.flags;
    request.loadOptions.passes = options.passes;
    request.loadOptions.pageNumber = options.pageNumber;
    decode.result = fltLoad(&request);
    // The filter may have given an 8-bit bitmap its grey palette.
    KernelBitmapFree(&bitmap, 1);
    return decode;
}

PeerDecode DecodeWithLibjpeg(const std::vector<uint8_t>& jpeg, PeerOutput output, PeerTransform transform) {
    return RunPeerDecode(jpeg, output, transform, true);
}

// Stops after the header, so the output and transform arguments have no effect here and the
// picture is not filled.
PeerDecode ReadHeaderWithLibjpeg(const std::vector<uint8_t>& jpeg) {
    return RunPeerDecode(jpeg, PeerOutput::kNatural, PeerTransform::kAccurate, false);
}

// PeerDecode keeps the colour space as a plain integer; these helpers compare it with the
// library's enum so that tests need not include jpeglib.h.
bool PeerColourSpaceIsYcc(int32_t colourSpace) { return colourSpace == JCS_YCbCr; }
bool PeerColourSpaceIsGrey(int32_t colourSpace) { return colourSpace == JCS_GRAYSCALE; }
bool PeerColourSpaceIsInk(int32_t colourSpace) { return colourSpace == JCS_CMYK || colourSpace == JCS_YCCK; }

int32_t EstimatedQuality(int32_t lumaQuantSum) {
    // libjpeg's quality scaling of the standard luminance table, whose
    // entries add up to 3688: scale = 5000 / q below 50, 200 - 2q from 50 on.
    const double scale = 100.0 * lumaQuantSum / 3688.0;
    // Inverts the two branches, which meet at scale 100, quality 50. A sum of 1844 gives scale 50
    // and quality 75; a sum of 7376 gives scale 200 and quality 25. Rounding and clamping of table
    // entries make this an estimate. A sum of 0, as from a missing table, comes out as 100.
    const double quality = scale <= 100.0 ? (200.0 - scale) / 2.0 : 5000.0 / scale;
    return static_cast<int32_t>(std::lround(std::clamp(quality, 1.0, 100.0)));
}

// Returns the finished JPEG stream, or an empty vector when libjpeg reported a fatal error.
std::vector<uint8_t> EncodeWithLibjpeg(const Picture& picture, const EncodeSettings& settings) {
    jpeg_compress_struct info{};
    PeerErrors errors{};
    InstallPeerErrors(reinterpret_cast<jpeg_common_struct*>(&info), errors);
    // A null buffer with size 0 tells jpeg_mem_dest to allocate the output itself, using malloc.
    unsigned char* data = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> out;
    if (GuardedEncode(info, errors, picture, settings, &data, &size)) {
        out.assign(data, data + size);
    }
    jpeg_destroy_compress(&info);
    std::free(data);
    return out;
}

// Scales to the given size by reading one interpolated point per output pixel. It does not average
// over an area: going from 8 columns to 2, the first output column reads position 1.5 and so uses
// only columns 1 and 2.
Picture Resample(const Picture& picture, int32_t width, int32_t height) {
    Picture out;
    out.width = width;
    out.height = height;
    out.channels = picture.channels;
    out.maxValue = picture.maxValue;
    out.samples.resize(static_cast<size_t>(width) * height * picture.channels);
    const double scaleX = static_cast<double>(picture.width) / width;
    const double scaleY = static_cast<double>(picture.height) / height;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            for (int32_t c = 0; c < picture.channels; ++c) {
                // Maps pixel centres to pixel centres, hence the half-pixel shifts. Going from 4
                // columns to 2, outputs 0 and 1 read positions 0.5 and 2.5. Going from 2 to 4,
                // output 0 reads -0.25, which Bilinear clamps to 0.
                const double value = Bilinear(picture, (x + 0.5) * scaleX - 0.5, (y + 0.5) * scaleY - 0.5, c);
                out.samples[out.Index(x, y, c)] = static_cast<uint16_t>(std::lround(value));
            }
        }
    }
    return out;
}

// Needs at least three channels, in the order red, green, blue.
Picture ToGrey(const Picture& picture) {
    Picture out;
    out.width = picture.width;
    out.height = picture.height;
    out.channels = 1;
    out.maxValue = picture.maxValue;
    out.samples.resize(static_cast<size_t>(picture.width) * picture.height);
    for (int32_t y = 0; y < picture.height; ++y) {
        for (int32_t x = 0; x < picture.width; ++x) {
            // The weights add up to 1, so grey input keeps its value and the result stays within
            // maxValue. Pure red of 255 gives 76.245, stored as 76.
            const double luma = 0.299 * picture.At(x, y, 0) + 0.587 * picture.At(x, y, 1) + 0.114 * picture.At(x, y, 2);
            out.samples[out.Index(x, y, 0)] = static_cast<uint16_t>(std::lround(luma));
        }
    }
    return out;
}

// Measures the mean absolute difference and the PSNR in one pass. Only the total number of samples
// is matched, so callers make sure that both pictures have the same shape. Empty or unequal inputs
// return the default-constructed result.
PictureDifference Compare(const Picture& a, const Picture& b) {
    PictureDifference difference;
    if (a.samples.size() != b.samples.size() || a.samples.empty()) {
        return difference;
    }
    uint64_t squares = 0;
    uint64_t absolute = 0;
    const uint16_t* left = a.samples.data();
    const uint16_t* right = b.samples.data();
    const size_t count = a.samples.size();
    for (size_t i = 0; i < count; ++i) {
        const int64_t step = static_cast<int64_t>(left[i]) - right[i];
        // The widest step, 65535, squares to about 4.3e9, so 64 bits leave room for some four
        // billion such samples.
        squares += static_cast<uint64_t>(step * step);
        absolute += static_cast<uint64_t>(step < 0 ? -step : step);
    }
    difference.meanAbsolute = static_cast<double>(absolute) / static_cast<double>(count);
    // Equal pictures would mean dividing by zero below, so they get infinity, which passes any
    // minimum and which AgreementLog counts as equal.
    if (squares == 0) {
        difference.psnr = std::numeric_limits<double>::infinity();
        return difference;
    }
    const double mean = static_cast<double>(squares) / static_cast<double>(count);
    const double peak = a.maxValue;
    // The peak comes from the first picture alone, so the argument order matters when the maxima
    // differ. At peak 255, a difference of 1 in every sample gives about 48.1 dB.
    difference.psnr = 10.0 * std::log10(peak * peak / mean);
    return difference;
}

double Psnr(const Picture& a, const Picture& b) { return Compare(a, b).psnr; }

double MeanAbsoluteDifference(const Picture& a, const Picture& b) { return Compare(a, b).meanAbsolute; }

// A PGM or PPM as the reference decoder writes it: 16-bit samples big-endian
// when the largest value is above 255.
bool ReadPortableMap(const std::string& path, Picture* picture) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields no bytes, leaves the magic empty and so ends in false.
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    size_t at = 0;
    std::string magic;
    std::vector<int32_t> fields;
    // Collects the magic word and then width, height and largest value, separated by any white
    // space. Pixel bytes are not parsed, because the loop ends with the third number.
    while (fields.size() < 3 && at < bytes.size()) {
        while (at < bytes.size() && std::isspace(bytes[at]) != 0) {
            ++at;
        }
        // A comment is recognised only where a word could start, and runs to the end of its line.
        if (at < bytes.size() && bytes[at] == '#') {
            while (at < bytes.size() && bytes[at] != '\n') {
                ++at;
            }
            continue;
        }
        std::string word;
        while (at < bytes.size() && std::isspace(bytes[at]) == 0) {
            word.push_back(static_cast<char>(bytes[at++]));
        }
        if (magic.empty()) {
            magic = word;
        } else {
            fields.push_back(std::stoi(word));
        }
    }
    // Skips exactly one separator, as the first pixel byte may itself look like white space. In
    // "P5 4 2 255" plus a newline, the last number ends at offset 10 and the pixels start at 11.
    ++at;
    if ((magic != "P5" && magic != "P6") || fields.size() != 3) {
        return false;
    }
    picture->width = fields[0];
    picture->height = fields[1];
    picture->maxValue = fields[2];
    picture->channels = magic == "P6" ? 3 : 1;
    const size_t count = static_cast<size_t>(picture->width) * picture->height * picture->channels;
    const size_t wide = picture->maxValue > 255 ? 2 : 1;
    // A truncated file is refused before any sample is read, though width, height, maxValue and
    // channels have been overwritten by then. Extra bytes at the end are ignored.
    if (bytes.size() < at + count * wide) {
        return false;
    }
    picture->samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        picture->samples[i] =
            wide == 2 ? static_cast<uint16_t>((bytes[at + 2 * i] << 8) | bytes[at + 2 * i + 1]) : bytes[at + i];
    }
    return true;
}

}  // namespace vorn::test
