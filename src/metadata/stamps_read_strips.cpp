// The strip reader of an Exif block's uncompressed thumbnail: the second
// directory of the block describes 24-bit RGB or YCbCr pixels in strips,
// which are read strip by strip into a 24-bit bitmap, red first. Every
// size is checked against the file before anything is allocated: a stamp
// never takes more memory than a small multiple of the file it came from.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/context.h"
#include "metadata/stamps_read.h"
#include "metadata/tiff_directory.h"
#include "metadata/tiff_tags.h"

namespace vorn {

namespace {


constexpr uint16_t kUncompressed = 1;
constexpr uint16_t kPlanesSeparate = 2;
constexpr uint32_t kAllRows = 0xFFFFFFFF;
// Size of StripImage::bits, so it also caps the BitsPerSample count that may be read into that
// array.
constexpr uint32_t kMostSamples = 4;
constexpr uint32_t kRgbBytes = 3;
constexpr int32_t kFraction = 16;
// Half a unit in fixed point, 32768, added before the shift so that results round to the nearest
// integer.
constexpr int32_t kHalf = 1 << (kFraction - 1);
// Table entries stay far enough inside 32 bits that three of them add up.
constexpr double kLargestEntry = double{1 << 28};

// An unsigned TIFF rational as it comes from the file. The denominator may be 0, so it has to be
// tested before dividing.
struct Rational {
    uint32_t numerator;
    uint32_t denominator;
};

// What the thumbnail's directory says about its pixels.
struct StripImage {
    uint32_t width = 0;
    uint32_t height = 0;
    // Stays 0 when the directory has no such entry; TakenLayout then goes by bitsCount instead.
    uint32_t samplesPerPixel = 0;
    uint32_t bitsCount = 0;
    uint16_t bits[kMostSamples] = {};
    uint16_t compression = kUncompressed;
    uint16_t photometric = 0;
    uint16_t planar = 1;
    // The default means one strip for the whole image; PlanStrips cuts it down to the height.
    uint32_t rowsPerStrip = kAllRows;
    // The two strip entries are kept raw, because how many values they need is known only once
    // PlanStrips has run. A count of 0 stands for a missing entry.
    DirectoryEntry offsets{};
    DirectoryEntry byteCounts{};
    uint32_t subsampleX = 2;
    uint32_t subsampleY = 2;
    // Weights of red, green and blue in luma, used unless the directory brings its own.
    Rational luma[3] = {{299, 1000}, {587, 1000}, {114, 1000}};
    // Black and white pairs for Y, Cb and Cr in that order. With these defaults a luma sample
    // stands for itself and a chroma sample for its distance from 128.
    Rational reference[6] = {{0, 1}, {255, 1}, {128, 1}, {255, 1}, {128, 1}, {255, 1}};
    // Both resolutions must end up above 0 before FillBitmap uses them.
    int32_t xResolution = 0;
    int32_t yResolution = 0;
};

// How the pixel data is cut: planes of unit rows, a unit row being a row
// of pixels (RGB) or a row of YCbCr data units, which span several rows.
struct StripPlan {
    // For a 160 x 120 YCbCr image with 2 x 2 subsampling: 1 plane, 80 units per row, 6 bytes per
    // unit, 2 rows per unit, 60 unit rows, 480 bytes per unit row and 28800 bytes per plane.
    uint32_t planes;
    uint32_t unitsPerRow;
    uint32_t unitBytes;
    uint32_t rowsPerUnit;
    uint32_t unitRows;
    uint32_t unitRowsPerStrip;
    uint32_t stripsPerPlane;
    uint32_t rowBytes;
    uint32_t planeBytes;
};

// A directory's interpretation failing means a layout the reader does not take.
int32_t Refuse() { return kResultStampLayout; }

// Takes a single SHORT or LONG straight from the entry's value word; a SHORT counts by its low 16
// bits alone. On false the target keeps its old value, which for StripImage is the default.
bool Scalar(const DirectoryEntry& entry, uint32_t* value) {
    if (entry.count != 1 || (entry.type != kTypeShort && entry.type != kTypeLong)) {
        return false;
    }
    *value = entry.type == kTypeShort ? EntryWord(entry) & 0xFFFF : EntryWord(entry);
    return true;
}

// A LONG is welcome as long as its value fits 16 bits. 65537 is refused rather than cut down to 1,
// which would pass for a valid code.
bool ShortScalar(const DirectoryEntry& entry, uint16_t* value) {
    uint32_t word = 0;
    if (!Scalar(entry, &word) || word > 0xFFFF) {
        return false;
    }
    *value = static_cast<uint16_t>(word);
    return true;
}

// Reads exactly count rationals. The count must match before the read because the local buffer
// ends at 12 words, enough for the six of the reference black and white, the largest request here.
// A failed read means a bad layout; other errors go to the caller unchanged.
int32_t ReadRationals(TiffCursor* cursor, const DirectoryEntry& entry, Rational* values, uint32_t count) {
    if (entry.type != kTypeRational || entry.count != count) {
        return Refuse();
    }
    uint32_t words[12];
    const int32_t result = ReadEntryValue(cursor, &entry, words);
    if (result != kResultSuccess) {
        return result == kResultReadFailed ? Refuse() : result;
    }
    for (uint32_t i = 0; i < count; ++i) {
        values[i] = {words[2 * i], words[2 * i + 1]};
    }
    return kResultSuccess;
}

// Resolution is optional, so a failure here never ends the directory walk. The quotient drops its
// fraction (725/10 gives 72) and is capped so that the signed field cannot turn negative.
int32_t ReadResolution(TiffCursor* cursor, const DirectoryEntry& entry, int32_t* resolution) {
    Rational value{0, 0};
    if (ReadRationals(cursor, entry, &value, 1) != kResultSuccess || value.denominator == 0) {
        // A resolution that cannot be read leaves the bitmap's own.
        return kResultSuccess;
    }
    *resolution = static_cast<int32_t>(std::min<uint32_t>(value.numerator / value.denominator, INT32_MAX));
    return kResultSuccess;
}

int32_t ReadBitsPerSample(TiffCursor* cursor, const DirectoryEntry& entry, StripImage* image) {
    // The count is checked before the read, since the values go directly into the four-element
    // array.
    if (entry.type != kTypeShort || entry.count == 0 || entry.count > kMostSamples) {
        return Refuse();
    }
    image->bitsCount = entry.count;
    const int32_t result = ReadEntryValue(cursor, &entry, image->bits);
    return result == kResultReadFailed ? Refuse() : result;
}

int32_t ReadSubsampling(const DirectoryEntry& entry, StripImage* image) {
    if (entry.type != kTypeShort || entry.count != 2) {
        return Refuse();
    }
    // Two SHORTs share the one value word, horizontal factor in the low half: 0x00010002 gives 2
    // across and 1 down. The factors are not judged until PlanStrips, which needs them only for
    // YCbCr.
    image->subsampleX = EntryWord(entry) & 0xFFFF;
    image->subsampleY = EntryWord(entry) >> 16;
    return kResultSuccess;
}

int32_t ReadScalarTag(const DirectoryEntry& entry, StripImage* image) {
    // Starts out true so that tags not listed below are passed over instead of refusing the
    // thumbnail.
    bool read = true;
    switch (entry.tag) {
        case kTagImageWidth:
            read = Scalar(entry, &image->width);
            break;
        case kTagImageLength:
            read = Scalar(entry, &image->height);
            break;
        case kTagCompression:
            read = ShortScalar(entry, &image->compression);
            break;
        case kTagPhotometric:
            read = ShortScalar(entry, &image->photometric);
            break;
        case kTagSamplesPerPixel:
            read = Scalar(entry, &image->samplesPerPixel);
            break;
        case kTagRowsPerStrip:
            read = Scalar(entry, &image->rowsPerStrip);
            break;
        case kTagPlanarConfiguration:
            read = ShortScalar(entry, &image->planar);
            break;
        default:
            break;
    }
    return read ? kResultSuccess : Refuse();
}

// Stores what one entry says without comparing it to other entries, so the order of the entries
// does not matter. Checks that need several fields wait for TakenLayout and PlanStrips.
int32_t InterpretEntry(TiffCursor* cursor, const DirectoryEntry& entry, StripImage* image) {
    switch (entry.tag) {
        case kTagBitsPerSample:
            return ReadBitsPerSample(cursor, entry, image);
        case kTagStripOffsets:
            image->offsets = entry;
            return kResultSuccess;
        case kTagStripByteCounts:
            image->byteCounts = entry;
            return kResultSuccess;
        case kTagXResolution:
            return ReadResolution(cursor, entry, &image->xResolution);
        case kTagYResolution:
            return ReadResolution(cursor, entry, &image->yResolution);
        case kTagYccCoefficients:
            return ReadRationals(cursor, entry, image->luma, 3);
        case kTagYccSubsampling:
            return ReadSubsampling(entry, image);
        case kTagReferenceBlackWhite:
            return ReadRationals(cursor, entry, image->reference, 6);
        default:
            return ReadScalarTag(entry, image);
    }
}

// 24-bit pixels as three 8-bit samples, uncompressed, RGB or YCbCr, and
// YCbCr only interleaved.
bool TakenLayout(const StripImage& image) {
    // A missing SamplesPerPixel is made up for by the number of BitsPerSample values, but a
    // missing BitsPerSample leaves bitsCount at 0 and is refused.
    const uint32_t samples = image.samplesPerPixel != 0 ? image.samplesPerPixel : image.bitsCount;
    if (samples != kRgbBytes || image.bitsCount != kRgbBytes) {
        return false;
    }
    for (uint32_t i = 0; i < kRgbBytes; ++i) {
        if (image.bits[i] != 8) {
            return false;
        }
    }
    const bool ycc = image.photometric == kPhotometricYcc;
    return image.compression == kUncompressed && (image.photometric == kPhotometricRgb || ycc) &&
           (image.planar == 1 || (image.planar == kPlanesSeparate && !ycc));
}

bool ValidSubsampling(uint32_t factor) { return factor == 1 || factor == 2 || factor == 4; }

// Rounds up, so a partly filled last unit or strip still counts: 5 pixels in units of 2 make 3
// units. The 64-bit sum keeps a value near the 32-bit limit from wrapping. The divisor must not be
// 0.
uint32_t CeilDivide(uint64_t value, uint32_t divisor) { return static_cast<uint32_t>((value + divisor - 1) / divisor); }

// The layout in planes and unit rows; false when it does not fit the file.
bool PlanStrips(const StripImage& image, uint32_t fileSize, StripPlan* plan) {
    // Besides refusing empty images, this keeps rowsPerStrip from becoming a zero divisor further
    // down.
    if (image.width == 0 || image.height == 0 || image.rowsPerStrip == 0) {
        return false;
    }
    const bool ycc = image.photometric == kPhotometricYcc;
    // Has to come before the factors are used as divisors. A missing entry leaves the 2 x 2
    // default, which passes.
    if (ycc && (!ValidSubsampling(image.subsampleX) || !ValidSubsampling(image.subsampleY) ||
                image.subsampleY > image.subsampleX)) {
        return false;
    }
    const uint32_t rowsPerStrip = std::min(image.rowsPerStrip, image.height);
    plan->planes = image.planar == kPlanesSeparate ? kRgbBytes : 1;
    plan->rowsPerUnit = ycc ? image.subsampleY : 1;
    // When more than one strip is needed, each must hold whole data units, or a unit would be
    // split between strips. With 2 rows per unit, 15 rows per strip is refused unless the image
    // has no more than 15 rows.
    if (rowsPerStrip < image.height && rowsPerStrip % plan->rowsPerUnit != 0) {
        return false;
    }
    plan->unitsPerRow = ycc ? CeilDivide(image.width, image.subsampleX) : image.width;
    // A YCbCr unit holds one luma byte per pixel it covers plus one Cb and one Cr: 2 x 2 gives 6
    // bytes, 2 x 1 gives 4. An RGB unit is 3 bytes interleaved or 1 byte in a separate plane.
    plan->unitBytes = ycc ? image.subsampleX * image.subsampleY + 2 : kRgbBytes / plan->planes;
    plan->unitRows = CeilDivide(image.height, plan->rowsPerUnit);
    plan->unitRowsPerStrip = CeilDivide(rowsPerStrip, plan->rowsPerUnit);
    plan->stripsPerPlane = CeilDivide(image.height, rowsPerStrip);
    const uint64_t rowBytes = uint64_t{plan->unitsPerRow} * plan->unitBytes;
    const uint64_t planeBytes = rowBytes * plan->unitRows;
    if (planeBytes * plan->planes > fileSize) {
        return false;
    }
    plan->rowBytes = static_cast<uint32_t>(rowBytes);
    plan->planeBytes = static_cast<uint32_t>(planeBytes);
    return true;
}

// The values of a strip array (SHORT or LONG) as 32-bit numbers, in a block
// freed with KernelFree.
int32_t ReadStripArray(TiffCursor* cursor, const DirectoryEntry& entry, uint32_t wanted, uint32_t** values) {
    *values = nullptr;
    // More values than wanted are accepted and the surplus is left unused; fewer are refused,
    // because ReadPlanes indexes the array by strip number without a check of its own.
    if ((entry.type != kTypeShort && entry.type != kTypeLong) || entry.count < wanted ||
        uint64_t{entry.count} * ElementSize(entry.type) > cursor->fileEnd) {
        return Refuse();
    }
    // Four bytes per value even for SHORTs, which leaves room to widen them in place below.
    auto* block = static_cast<uint32_t*>(KernelAlloc(4 * std::max<uint32_t>(entry.count, 1)));
    if (block == nullptr) {
        return kResultNoMemory;
    }
    const int32_t result = ReadEntryValue(cursor, &entry, block);
    if (result != kResultSuccess) {
        KernelFree(block);
        return result == kResultReadFailed ? Refuse() : result;
    }
    if (entry.type == kTypeShort) {
        const auto* halves = reinterpret_cast<const uint16_t*>(block);
        // Widens from the last value to the first. Value i moves from byte 2i to byte 4i, so going
        // backwards overwrites only halves already read. Going forwards, writing block[0] would
        // wipe out the second half before it was used.
        for (uint32_t i = entry.count; i-- > 0;) {
            uint16_t half = 0;
            std::memcpy(&half, halves + i, sizeof half);
            block[i] = half;
        }
    }
    *values = block;
    return kResultSuccess;
}

// Owns both arrays, so the early returns in ReadStrips need no cleanup of their own. Copying is
// barred because two owners would free the same blocks. byteCounts stays null when the directory
// has no such entry.
struct StripArrays {
    uint32_t* offsets = nullptr;
    uint32_t* byteCounts = nullptr;

    StripArrays() = default;
    StripArrays(const StripArrays&) = delete;
    StripArrays& operator=(const StripArrays&) = delete;
    ~StripArrays() {
        FreeBlock(offsets);
        FreeBlock(byteCounts);
    }
};

// Reads every strip's unit rows, cut to the strip's byte count; bytes that
// a short strip does not give stay 0.
int32_t ReadPlanes(TiffCursor* cursor, const StripPlan& plan, const StripArrays& arrays, uint8_t* planes) {
    for (uint32_t plane = 0; plane < plan.planes; ++plane) {
        for (uint32_t strip = 0; strip < plan.stripsPerPlane; ++strip) {
            const uint32_t firstUnitRow = strip * plan.unitRowsPerStrip;
            // The last strip may be shorter: 120 RGB rows at 50 per strip give strips of 50, 50
            // and 20 rows.
            const uint32_t unitRows = std::min(plan.unitRowsPerStrip, plan.unitRows - firstUnitRow);
            // The strips of one plane stand together in the arrays: with 4 strips per plane, strip
            // 2 of plane 1 is entry 6.
            const uint32_t index = plane * plan.stripsPerPlane + strip;
            // Without byte counts there is no limit and each strip is taken at its full computed
            // size.
            const uint32_t limit = arrays.byteCounts != nullptr ? arrays.byteCounts[index] : UINT32_MAX;
            // A byte count above the computed size is cut as well, so a strip cannot run into the
            // next one's rows.
            const uint32_t take = std::min(unitRows * plan.rowBytes, limit);
            const uint32_t offset = arrays.offsets[index];
            // Added in 64 bits, since an offset close to 4 GiB would otherwise wrap round and pass
            // the test.
            if (uint64_t{offset} + take > cursor->fileEnd) {
                return Refuse();
            }
            uint8_t* destination = planes + uint64_t{plane} * plan.planeBytes + uint64_t{firstUnitRow} * plan.rowBytes;
            // An empty strip skips the read, because a return of 0 from ReadBytes counts as
            // failure here.
            if (take > 0 && (SeekTo(cursor, offset) != kResultSuccess || ReadBytes(cursor, destination, take) == 0)) {
                return kResultReadFailed;
            }
        }
    }
    return kResultSuccess;
}

// ---------------------------------------------------------------- YCbCr

// The TIFF rule: luma and chroma scaled by the reference black and white,
// then red and blue from luma plus weighted chroma, green from what the
// luma leaves. Each table holds one term for every sample value, in
// 16-bit fixed point.
struct YccTables {
    int32_t luma[256];
    int32_t redFromCr[256];
    int32_t blueFromCb[256];
    int32_t greenFromCb[256];
    int32_t greenFromCr[256];
};

// The caller must have ruled out a denominator of 0; BuildYccTables does so before its first call.
double RationalValue(const Rational& value) {
    return static_cast<double>(value.numerator) / static_cast<double>(value.denominator);
}

// Turns a term into 16-bit fixed point: 1.402 becomes 91881. Clamping comes before rounding, as
// extreme rationals in the file could otherwise exceed the integer range.
int32_t FixedEntry(double value) {
    return static_cast<int32_t>(std::lround(std::clamp(value * (1 << kFraction), -kLargestEntry, kLargestEntry)));
}

bool BuildYccTables(const StripImage& image, YccTables* tables) {
    // Each denominator is tested first, as the coefficients come from the file and are divided out
    // below.
    for (const Rational& value : image.luma) {
        if (value.denominator == 0) {
            return false;
        }
    }
    for (const Rational& value : image.reference) {
        if (value.denominator == 0) {
            return false;
        }
    }
    const double red = RationalValue(image.luma[0]);
    const double green = RationalValue(image.luma[1]);
    const double blue = RationalValue(image.luma[2]);
    double range[6];
    for (uint32_t i = 0; i < 6; ++i) {
        range[i] = RationalValue(image.reference[i]);
    }
    // These are the divisors of the loop below: green's weight and the three black-to-white spans.
    // A white below its black is let through; only equal ones are refused.
    if (green <= 0 || range[1] == range[0] || range[3] == range[2] || range[5] == range[4]) {
        return false;
    }
    for (int32_t v = 0; v < 256; ++v) {
        // Maps black to 0 and white to 255, or to 127 for chroma. With a luma reference of 16 and
        // 235, sample 16 gives 0 and 235 gives 255.
        const double y = (v - range[0]) * 255 / (range[1] - range[0]);
        const double cb = (v - range[2]) * 127 / (range[3] - range[2]);
        const double cr = (v - range[4]) * 127 / (range[5] - range[4]);
        tables->luma[v] = FixedEntry(y);
        tables->redFromCr[v] = FixedEntry(cr * (2 - 2 * red));
        tables->blueFromCb[v] = FixedEntry(cb * (2 - 2 * blue));
        tables->greenFromCb[v] = FixedEntry(cb * blue * (2 - 2 * blue) / green);
        tables->greenFromCr[v] = FixedEntry(cr * red * (2 - 2 * red) / green);
    }
    return true;
}

// Rounds and limits to a byte: 127.5 in fixed point becomes 128, sums below zero become 0 and
// those above 255 become 255.
uint8_t ClampSample(int32_t fixed) {
    return static_cast<uint8_t>(std::clamp((fixed + kHalf) >> kFraction, 0, 255));
}

// With the default coefficients, y 100, cb 128 and cr 228 give a Cr term of 100: red is 100 +
// 140.2, stored as 240, green 100 - 71.4, stored as 29, and blue stays 100.
void ConvertYcc(const YccTables& tables, uint8_t y, uint8_t cb, uint8_t cr, uint8_t* rgb) {
    const int32_t luma = tables.luma[y];
    rgb[0] = ClampSample(luma + tables.redFromCr[cr]);
    rgb[1] = ClampSample(luma - tables.greenFromCb[cb] - tables.greenFromCr[cr]);
    rgb[2] = ClampSample(luma + tables.blueFromCb[cb]);
}

// One row of data units into rowsPerUnit rows of RGB pixels.
void ConvertUnitRow(const StripImage& image, const StripPlan& plan, const YccTables& tables, const uint8_t* units,
                    uint8_t* rows) {
    const size_t rowStride = size_t{image.width} * kRgbBytes;
    for (uint32_t unit = 0; unit < plan.unitsPerRow; ++unit) {
        const uint8_t* data = units + size_t{unit} * plan.unitBytes;
        // The chroma pair closes the unit, behind its luma samples. For 2 x 2 the order is top
        // left, top right, bottom left, bottom right, Cb, Cr, and the four pixels share that pair.
        const uint8_t cb = data[plan.unitBytes - 2];
        const uint8_t cr = data[plan.unitBytes - 1];
        for (uint32_t dy = 0; dy < image.subsampleY; ++dy) {
            for (uint32_t dx = 0; dx < image.subsampleX; ++dx) {
                const uint32_t x = unit * image.subsampleX + dx;
                // The last unit may reach past the right edge: at width 5 and factor 2, the third
                // unit covers columns 4 and 5, and column 5 is dropped. Without this test it would
                // spill into the next row of the buffer.
                if (x < image.width) {
                    ConvertYcc(tables, data[dy * image.subsampleX + dx], cb, cr,
                               rows + dy * rowStride + size_t{x} * kRgbBytes);
                }
            }
        }
    }
}

// ---------------------------------------------------------------- into the bitmap

int32_t PutRgbRows(HostBitmap* bitmap, const StripImage& image, const StripPlan& plan, const uint8_t* planes) {
    for (uint32_t row = 0; row < image.height; ++row) {
        // Interleaved RGB already lies as the bitmap takes it, so rows pass on unconverted, with
        // rowBytes equal to three times the width.
        KernelBitmapPutRows(bitmap, planes + size_t{row} * plan.rowBytes, static_cast<int32_t>(row),
                            static_cast<int32_t>(plan.rowBytes));
    }
    return kResultSuccess;
}

// Weaves the three separate planes into one interleaved row at a time, reusing a single row buffer
// for the whole image.
int32_t PutPlanarRows(HostBitmap* bitmap, const StripImage& image, const StripPlan& plan, const uint8_t* planes) {
    auto* row = static_cast<uint8_t*>(KernelAlloc(image.width * kRgbBytes));
    if (row == nullptr) {
        return kResultNoMemory;
    }
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            for (uint32_t plane = 0; plane < kRgbBytes; ++plane) {
                // A unit is one byte here, so x is directly the offset in the plane's row, and the
                // plane number is the sample's place in the pixel.
                row[x * kRgbBytes + plane] = planes[size_t{plane} * plan.planeBytes + size_t{y} * plan.rowBytes + x];
            }
        }
        KernelBitmapPutRows(bitmap, row, static_cast<int32_t>(y), static_cast<int32_t>(image.width * kRgbBytes));
    }
    KernelFree(row);
    return kResultSuccess;
}

// Converts one unit row at a time into a buffer of rowsPerUnit pixel rows, then hands those on
// singly. The tables are built before the buffer is allocated, so refusing bad coefficients leaves
// nothing to free.
int32_t PutYccRows(HostBitmap* bitmap, const StripImage& image, const StripPlan& plan, const uint8_t* planes) {
    YccTables tables;
    if (!BuildYccTables(image, &tables)) {
        return Refuse();
    }
    const uint32_t rowBytes = image.width * kRgbBytes;
    auto* rows = static_cast<uint8_t*>(KernelAlloc(rowBytes * plan.rowsPerUnit));
    if (rows == nullptr) {
        return kResultNoMemory;
    }
    for (uint32_t unitRow = 0; unitRow < plan.unitRows; ++unitRow) {
        ConvertUnitRow(image, plan, tables, planes + size_t{unitRow} * plan.rowBytes, rows);
        const uint32_t top = unitRow * plan.rowsPerUnit;
        // Rows that the last unit row carries below the image are left out: at height 5 with 2
        // rows per unit, the third unit row gives row 4 only.
        for (uint32_t dy = 0; dy < plan.rowsPerUnit && top + dy < image.height; ++dy) {
            KernelBitmapPutRows(bitmap, rows + size_t{dy} * rowBytes, static_cast<int32_t>(top + dy),
                                static_cast<int32_t>(rowBytes));
        }
    }
    KernelFree(rows);
    return kResultSuccess;
}

// Sets up the bitmap and picks the row writer for the layout. If a writer fails, the pixels
// allocated here are freed again, so the caller gets a filled bitmap only with kResultSuccess.
int32_t FillBitmap(HostBitmap* bitmap, const StripImage& image, const StripPlan& plan, const uint8_t* planes) {
    KernelInitBitmap(bitmap, kHostBitmapRecordSize, static_cast<int32_t>(image.width),
                     static_cast<int32_t>(image.height), 24);
    bitmap->order = kStampOrderAsStored;
    bitmap->orientation = 1;
    // Taken only as a pair; if either is missing or 0, both keep what KernelInitBitmap left.
    if (image.xResolution > 0 && image.yResolution > 0) {
        bitmap->xResolution = image.xResolution;
        bitmap->yResolution = image.yResolution;
    }
    if (KernelBitmapAllocate(bitmap) != kKernelOk) {
        return kResultNoMemory;
    }
    // The row writers run between this call and KernelBitmapRelease. They return their errors
    // instead of leaving early, so the release is reached on failure too, ahead of the free.
    KernelBitmapAccess(bitmap);
    int32_t result = kResultSuccess;
    if (image.photometric == kPhotometricYcc) {
        result = PutYccRows(bitmap, image, plan, planes);
    } else if (plan.planes == kRgbBytes) {
        result = PutPlanarRows(bitmap, image, plan, planes);
    } else {
        result = PutRgbRows(bitmap, image, plan, planes);
    }
    KernelBitmapRelease(bitmap);
    if (result != kResultSuccess) {
        KernelBitmapFree(bitmap, 1);
    }
    return result;
}

// ---------------------------------------------------------------- the directory

int32_t InterpretDirectory(TiffCursor* cursor, StripImage* image) {
    DirectoryEntry* entries = nullptr;
    int32_t count = 0;
    int32_t result = ReadRawEntries(cursor, 0, 0, &entries, &count, nullptr);
    // An entry list that cannot be parsed counts as a layout not taken; other codes, such as lack
    // of memory, stay as they are.
    if (result != kResultSuccess) {
        return result == kResultBadStream ? Refuse() : result;
    }
    // Stops at the first entry that is refused, and the entry list is still freed below.
    for (int32_t i = 0; i < count && result == kResultSuccess; ++i) {
        result = InterpretEntry(cursor, entries[i], image);
    }
    KernelFree(entries);
    return result;
}

int32_t ReadStrips(TiffCursor* cursor, const StripImage& image, HostBitmap* bitmap) {
    StripPlan plan{};
    // The order matters: PlanStrips relies on the three 8-bit samples that TakenLayout has
    // established, and the strip arrays can be sized only from the finished plan.
    if (!TakenLayout(image) || !PlanStrips(image, cursor->fileEnd, &plan) || image.offsets.count == 0) {
        return Refuse();
    }
    const uint32_t strips = plan.planes * plan.stripsPerPlane;
    StripArrays arrays;
    int32_t result = ReadStripArray(cursor, image.offsets, strips, &arrays.offsets);
    // Byte counts are optional, unlike offsets. If the entry is there but cannot be read, the
    // stamp fails rather than falling back to computed sizes.
    if (result == kResultSuccess && image.byteCounts.count != 0) {
        result = ReadStripArray(cursor, image.byteCounts, strips, &arrays.byteCounts);
    }
    if (result != kResultSuccess) {
        return result;
    }
    // Cleared memory, because ReadPlanes may leave the ends of short strips unwritten.
    auto* planes = static_cast<uint8_t*>(KernelAllocClear(std::max<uint32_t>(plan.planeBytes * plan.planes, 1), 1));
    if (planes == nullptr) {
        return kResultNoMemory;
    }
    result = ReadPlanes(cursor, plan, arrays, planes);
    if (result == kResultSuccess) {
        result = FillBitmap(bitmap, image, plan, planes);
    }
    KernelFree(planes);
    return result;
}

}  // namespace

// Opens the TIFF data, moves on to the second directory, gathers its entries and then reads the
// strips. The bitmap is first touched in FillBitmap, so earlier failures leave it as the caller
// passed it.
int32_t ReadUncompressedExifStamp(const char* name, HostBitmap* bitmap) {
    const KernelFile file = KernelFileOpen(name, kKernelOpenRead, kKernelPermitRead);
    if (file == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    TiffCursor cursor;
    ResetCursor(&cursor, file);
    int32_t result = OpenTiff(&cursor, 0);
    // Whatever goes wrong while opening the TIFF data is reported as a bad stream, so the finer
    // code is lost to the caller.
    if (result != kResultSuccess) {
        result = kResultBadStream;
    } else if (NextDirectoryWithin(&cursor, cursor.fileEnd) != kResultSuccess) {
        result = kResultNoStamp;
    } else {
        StripImage image;
        result = InterpretDirectory(&cursor, &image);
        if (result == kResultSuccess) {
            result = ReadStrips(&cursor, image, bitmap);
        }
    }
    // Reached on each path after a successful open, so new error cases should set result rather
    // than return.
    KernelFileClose(file);
    return result;
}

}  // namespace vorn
