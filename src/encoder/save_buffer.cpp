// fltSaveBuffer: encodes a picture that the caller holds in memory, described
// by a Windows bitmap information header, into the caller's output buffer:
// a proprietary stream (its buffer form on request) or a JPEG stream (with
// an AVI1 segment on request), and an interlaced frame as two fields, one
// stream after the other.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "encoder/encode_pipeline.h"
#include "encoder/encoder_setup.h"
#include "encoder/save_setup.h"
#include "frame/context.h"
#include "kernels/processor_level.h"
#include "streams/memory_streams.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

constexpr uint32_t FourCc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

constexpr uint32_t kFourCcYuy2 = FourCc('Y', 'U', 'Y', '2');
constexpr uint32_t kFourCcUyvy = FourCc('U', 'Y', 'V', 'Y');
constexpr uint32_t kFourCcVgry = FourCc('V', 'G', 'R', 'Y');
constexpr uint32_t kModelYuyv = 9;
constexpr uint32_t kModelUyvy = 10;
constexpr uint32_t kPackedYuvRowBits = 16;
constexpr uint32_t kPackedYuvCodedBits = 24;
constexpr int32_t kFewestInterlacedRows = 9;
constexpr uint32_t kUnlimitedRowBytes = 0x7FFFFFFF;

// Save flags.
constexpr uint32_t kSaveNoSegments = 0x00002000;
constexpr uint32_t kSaveTwoFields = 0x00010000;
constexpr uint32_t kSaveBufferForm = 0x00020000;
constexpr uint32_t kSaveNoHuffmanTables = 0x00040000;
constexpr uint32_t kSaveOptionBit = 0x00080000;

// Where the AVI1 segment keeps the padded and the exact stream size,
// counted from its "AVI1" bytes, and the padding unit.
constexpr uint32_t kAvi1PaddedSizeAt = 6;
constexpr uint32_t kAvi1ExactSizeAt = 10;
constexpr uint32_t kAvi1Padding = 8;
constexpr uint8_t kPaddingByte = 0xFF;

struct BufferFormat {
    int32_t code;
    uint32_t containerKind;
    bool losslessAllowed;
    uint32_t flags;
};

constexpr BufferFormat kBufferFormats[] = {
    {5, kContainerProprietary, false, 0},
    {20, kContainerProprietary, false, 0},
    {165, kContainerProprietary, false, kFlagVcSignature},
    {10, kContainerJpeg, true, 0},
    {21, kContainerJpeg, true, 0},
    {23, kContainerJpeg, true, 0},
    {171, kContainerJpeg, true, kFlagColourFax},
    {172, kContainerJpeg, true, kFlagColourFax},
    {173, kContainerJpeg, true, kFlagColourFax},
};

const BufferFormat* FindBufferFormat(int32_t code) {
    for (const BufferFormat& format : kBufferFormats) {
        if (format.code == code) {
            return &format;
        }
    }
    return nullptr;
}

bool IsProprietaryFieldFormat(int32_t code) { return code == 5 || code == 20; }

struct BufferSave {
    const uint8_t* pixels;
    const VornBitmapInfoHeader* info;
    uint8_t* output;
    uint32_t capacity;
    int32_t quality;
    uint32_t saveFlags;
    int32_t format;
    const uint8_t* topRows;
    int32_t topRowCount;
    const BufferFormat* bufferFormat;
    // Bits per pixel as the quality mapping and the checks see them, and of
    // the rows in memory (packed YUV: two bytes a pixel).
    uint32_t codedBits;
    uint32_t rowBits;
    uint32_t lineBytes;
    uint32_t rows;
    bool bottomUp;
    uint32_t colourModel;
    uint32_t layout;
    uint32_t interlaced;
    bool twoFields;
    // The first field is the odd rows (the second then the even ones).
    bool oddFirst;
    // Context flags of the first field.
    uint32_t flags;
    uint32_t bufferOption;
    uint32_t xDensity;
    uint32_t yDensity;
    CodecContext* context;
    uint8_t** table;
    uint8_t** loadRows;
    uint32_t written;
};

uint32_t CodedBits(const VornBitmapInfoHeader& info) {
    const bool packedYuv = info.biCompression == kFourCcYuy2 || info.biCompression == kFourCcUyvy;
    return packedYuv ? kPackedYuvCodedBits : info.biBitCount;
}

int32_t CheckArguments(const BufferSave& save) {
    if (save.codedBits == 16) {
        return save.quality == 0 ? kResultOk : kResultBadQuality;
    }
    const uint32_t bits = save.codedBits;
    return bits == 8 || bits == 12 || bits == 24 || bits == 32 ? kResultOk : kResultBadBitsPerPixel;
}

// DIB rows are bottom-up for a positive height; the packed formats the
// other way round.
void DescribeRows(BufferSave& save) {
    const VornBitmapInfoHeader& info = *save.info;
    const uint32_t fourCc = info.biCompression;
    const bool reversed = fourCc == kFourCcYuy2 || fourCc == kFourCcUyvy || fourCc == kFourCcVgry;
    save.bottomUp = (info.biHeight > 0) != reversed;
    save.rows = info.biHeight < 0 ? 0u - static_cast<uint32_t>(info.biHeight) : static_cast<uint32_t>(info.biHeight);
    save.colourModel = fourCc == kFourCcYuy2 ? kModelYuyv : fourCc == kFourCcUyvy ? kModelUyvy : 0;
    save.rowBits = save.colourModel != 0 ? kPackedYuvRowBits : save.codedBits;
}

int32_t MeasureRows(BufferSave& save) {
    const uint64_t bits = static_cast<uint64_t>(std::max(save.info->biWidth, 0)) * save.rowBits;
    const uint64_t line = (bits + 31) / 32 * 4;
    if (save.info->biWidth <= 0 || save.rows == 0 || save.rows > static_cast<uint32_t>(kWholeImage) ||
        line > UINT32_MAX) {
        return kResultBadSize;
    }
    save.lineBytes = static_cast<uint32_t>(line);
    return kResultOk;
}

// Pels per metre to dots per inch, rounded; 0 stays 0.
uint32_t DotsPerInch(int32_t pelsPerMetre) {
    return static_cast<uint32_t>((static_cast<uint64_t>(std::max(pelsPerMetre, 0)) * 254 + 5000) / 10000);
}

int32_t MapQuality(BufferSave& save) {
    save.interlaced = 0;
    uint32_t* interlacing = save.rows >= kFewestInterlacedRows ? &save.interlaced : nullptr;
    if (const int32_t result = MapSaveQuality(save.format, save.codedBits, &save.quality, &save.layout, interlacing);
        result != kResultOk) {
        return result;
    }
    // A memory buffer holds no container: the TIFF and Exif formats have no
    // buffer form. The signed buffer variant of format 165 writes its header
    // only after the first scan of a progressive stream, which this path
    // never codes: it would be a stream without a header.
    save.bufferFormat = FindBufferFormat(save.format);
    const bool signedBufferForm = (save.bufferFormat != nullptr && (save.bufferFormat->flags & kFlagVcSignature) != 0 &&
                                   (save.saveFlags & kSaveBufferForm) != 0);
    return save.bufferFormat == nullptr || signedBufferForm ? kResultBadLayout : kResultOk;
}

// The save flags in the context's terms; interlacing that the quality chose
// already codes two fields.
void MapFlags(BufferSave& save) {
    uint32_t saveFlags = save.saveFlags;
    if (save.interlaced != 0) {
        saveFlags &= ~kSaveTwoFields;
    }
    save.flags = save.bufferFormat->flags;
    save.twoFields = save.interlaced != 0;
    if ((saveFlags & kSaveNoSegments) != 0) {
        save.flags |= kFlagNoAppSegments;
    }
    if ((saveFlags & kSaveTwoFields) != 0) {
        if (IsProprietaryFieldFormat(save.format)) {
            save.flags |= kFlagFieldEven;
        } else {
            save.twoFields = true;
        }
    }
    if ((saveFlags & kSaveBufferForm) != 0) {
        save.flags |= kFlagBufferForm;
    }
    if ((saveFlags & kSaveNoHuffmanTables) != 0) {
        save.flags |= kFlagNoHuffmanTables;
    }
    save.bufferOption = (saveFlags & kSaveOptionBit) != 0 ? 1 : 0;
    // A JPEG stream has no option byte: there the bit asks for the odd
    // field first, marked as AVI1 polarity 1, the field order in which the
    // loader and motion-JPEG readers take two fields of one frame.
    const bool jpeg = save.bufferFormat->containerKind == kContainerJpeg;
    if (save.twoFields && jpeg && save.bufferOption != 0) {
        save.flags |= kFlagFieldOdd;
    }
    const uint32_t fields = save.flags & (kFlagFieldOdd | kFlagFieldEven);
    save.oddFirst = save.twoFields && (fields == kFlagFieldOdd || fields == kFlagFieldEven);
    if (save.bufferFormat->losslessAllowed && save.quality == 0) {
        save.flags |= kFlagLossless;
    }
}

// The row table of a whole frame or of one field.
uint32_t TableMode(const BufferSave& save, bool oddRows) {
    uint32_t mode = save.bottomUp ? static_cast<uint32_t>(kRowsBottomUp) : 0u;
    if (!save.twoFields) {
        return mode;
    }
    return mode | kRowsOneField | (oddRows ? static_cast<uint32_t>(kRowsOddField) : 0u);
}

uint32_t FirstFieldRows(const BufferSave& save) {
    if (!save.twoFields) {
        return save.rows;
    }
    return save.oddFirst ? save.rows / 2 : (save.rows + 1) / 2;
}

// The first image rows come from the second buffer when one is given; it
// holds its rows top-down.
void OverlayTopRows(const BufferSave& save, uint32_t mode, uint32_t entries) {
    if (save.topRows == nullptr || save.topRowCount <= 0) {
        return;
    }
    const auto count = static_cast<uint32_t>(save.topRowCount);
    const uint32_t first = (mode & kRowsOddField) != 0 ? 1 : 0;
    const uint32_t step = (mode & (kRowsOneField | kRowsOddField | kRowsBothFields)) != 0 ? 2 : 1;
    const uint32_t overlaid = first < count ? (count - first + step - 1) / step : 0;
    for (uint32_t k = 0; k < std::min(overlaid, entries); ++k) {
        save.table[k] = const_cast<uint8_t*>(save.topRows) + static_cast<size_t>(first + k * step) * save.lineBytes;
    }
}

int32_t BuildTable(BufferSave& save, uint32_t mode, uint32_t rows) {
    FreeBlock(save.table);
    if (const int32_t result =
            BuildRowTable(const_cast<uint8_t*>(save.pixels), &save.table, save.rows, save.lineBytes, mode);
        result != kResultOk) {
        return result;
    }
    const uint32_t entries = RowTableEntries(save.rows, mode);
    // The encoder reads a row for every image row.
    if (entries < rows) {
        return kResultBadSize;
    }
    OverlayTopRows(save, mode, entries);
    FreeBlock(save.loadRows);
    save.loadRows = static_cast<uint8_t**>(KernelAlloc(static_cast<uint32_t>(std::max(rows, 1u) * sizeof(uint8_t*))));
    return save.loadRows == nullptr ? kResultNoMemory : kResultOk;
}

void DescribeImage(BufferSave& save, uint32_t flags, uint32_t rows) {
    CodecContext* context = save.context;
    ResetCodecDefaults(context, save.layout);
    FrameFields& frame = Frame(context);
    frame.processorLevel = DetectProcessorLevel();
    if (save.colourModel != 0) {
        frame.colourModel = save.colourModel;
    }
    frame.flags = flags;
    frame.densityUnit = kDensityPerInch;
    frame.xDensity = save.xDensity;
    frame.yDensity = save.yDensity;
    frame.imageWidth = save.info->biWidth;
    frame.fullHeight = static_cast<int32_t>(save.rows);
    frame.imageHeight = static_cast<int32_t>(rows);
    frame.containerKind = save.bufferFormat->containerKind;
    frame.passes = 0;
    context->state.proprietary.qualityNumber = static_cast<uint32_t>(save.quality);
    context->state.proprietary.interlaced = save.twoFields ? 1 : 0;
    Encoder(context).bufferOption = save.bufferOption;
    if (save.colourModel != 0) {
        // Packed YUV rows: one 16-bit word a pixel, taken as they are.
        std::copy(std::begin(kColourModels[save.colourModel].componentBits),
                  std::end(kColourModels[save.colourModel].componentBits), frame.componentBits);
        std::fill(std::begin(frame.componentExtra), std::end(frame.componentExtra), 0u);
    } else {
        SetPrecisionWords(frame, save.codedBits);
    }
    Restarts(context).declaredRestartInterval = 0;
    frame.scrambleStart = kNoScrambledRegion;
    Bands(context).rowBufferBytes = kUnlimitedRowBytes;
}

int32_t EncodeImage(BufferSave& save, uint32_t rows) {
    CodecContext* context = save.context;
    if (const int32_t result = StartEncoder(context); result != kResultOk) {
        return result;
    }
    NextBand band = FirstLoad(context);
    const uint64_t leftBits = Bands(context).outputBitsPerPixel;
    while (band.right > band.left) {
        const auto top = static_cast<uint32_t>(band.top);
        const auto bottom = std::min(static_cast<uint32_t>(band.bottom), rows);
        const size_t intoRow = static_cast<size_t>(static_cast<uint64_t>(band.left) * leftBits / 8);
        for (uint32_t row = top; row < bottom; ++row) {
            save.loadRows[row - top] = save.table[row] + intoRow;
        }
        if (const int32_t result = EncodeRows(context, save.loadRows, &band); result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

void PutBe32(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

// The stream's size; an AVI1 segment learns its exact and its padded size,
// and the stream is padded with 0xFF to a multiple of 8 bytes.
int32_t FinishStreamSize(BufferSave& save, uint32_t* size) {
    const MemorySinkState& sink = save.context->memory.sink;
    uint32_t n = sink.highWater;
    const uint32_t avi1 = Encoder(save.context).avi1Offset;
    if (avi1 != 0 && avi1 + kAvi1ExactSizeAt + 4 <= n) {
        PutBe32(sink.output + avi1 + kAvi1ExactSizeAt, n);
        const uint32_t padded = (n + kAvi1Padding - 1) / kAvi1Padding * kAvi1Padding;
        if (padded < n || padded > sink.capacity) {
            return kResultWriteFailed;
        }
        std::memset(sink.output + n, kPaddingByte, padded - n);
        n = padded;
        PutBe32(sink.output + avi1 + kAvi1PaddedSizeAt, n);
    }
    *size = n;
    return kResultOk;
}

int32_t EncodeField(BufferSave& save, uint32_t flags, bool oddRows, uint32_t rows, uint8_t* output, uint32_t capacity) {
    ShutdownCodec(save.context);
    if (const int32_t result = BuildTable(save, TableMode(save, oddRows), rows); result != kResultOk) {
        return result;
    }
    DescribeImage(save, flags, rows);
    AttachMemoryOutput(save.context, output, capacity);
    if (const int32_t result = EncodeImage(save, rows); result != kResultOk) {
        return result;
    }
    uint32_t size = 0;
    if (const int32_t result = FinishStreamSize(save, &size); result != kResultOk) {
        return result;
    }
    save.written += size;
    return kResultOk;
}

// The second field takes the rows the first left out, in the rest of the
// buffer; a frame of one row has none.
int32_t EncodeSecondField(BufferSave& save) {
    const uint32_t rows = save.rows - FirstFieldRows(save);
    if (rows == 0) {
        return kResultBadSize;
    }
    const uint32_t flags = (save.flags & ~static_cast<uint32_t>(kFlagFieldOdd)) | kFlagFieldEven;
    return EncodeField(save, flags, !save.oddFirst, rows, save.output + save.written, save.capacity - save.written);
}

int32_t SaveBuffer(BufferSave& save) {
    if (const int32_t result = MapQuality(save); result != kResultOk) {
        return result;
    }
    MapFlags(save);
    save.xDensity = DotsPerInch(save.info->biXPelsPerMeter);
    save.yDensity = DotsPerInch(save.info->biYPelsPerMeter);
    if (const int32_t result =
            EncodeField(save, save.flags, save.oddFirst, FirstFieldRows(save), save.output, save.capacity);
        result != kResultOk) {
        return result;
    }
    return save.twoFields ? EncodeSecondField(save) : kResultOk;
}

int32_t Run(BufferSave& save) {
    DescribeRows(save);
    if (const int32_t result = CheckArguments(save); result != kResultOk) {
        return result;
    }
    if (const int32_t result = MeasureRows(save); result != kResultOk) {
        return result;
    }
    save.context = CreateCodecContext();
    if (save.context == nullptr) {
        return kResultNoMemory;
    }
    const int32_t result = SaveBuffer(save);
    FreeBlock(save.table);
    FreeBlock(save.loadRows);
    ShutdownCodec(save.context);
    DestroyCodecContext(save.context);
    return result;
}

}  // namespace

}  // namespace vorn

using namespace vorn;

extern "C" VORNFLT_API int32_t VORN_CALL fltSaveBuffer(const void* pixels, const VornBitmapInfoHeader* bitmapInfo,
                                                       void* output, uint32_t* outputSize, int32_t quality,
                                                       uint32_t saveFlags, int32_t format, const void* topRows,
                                                       int32_t topRowCount) {
    if (pixels == nullptr || bitmapInfo == nullptr || output == nullptr || outputSize == nullptr) {
        return kResultMissingArgument;
    }
    BufferSave save{};
    save.pixels = static_cast<const uint8_t*>(pixels);
    save.info = bitmapInfo;
    save.output = static_cast<uint8_t*>(output);
    save.capacity = *outputSize;
    save.quality = quality;
    save.saveFlags = saveFlags;
    save.format = format;
    save.topRows = static_cast<const uint8_t*>(topRows);
    save.topRowCount = topRowCount;
    save.codedBits = CodedBits(*bitmapInfo);
    const int32_t result = Run(save);
    if (result == kResultOk) {
        *outputSize = save.written;
        return kResultSuccess;
    }
    return result;
}
