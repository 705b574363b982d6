// fltLoadBuffer: decodes a JPEG stream, a proprietary file image or the
// proprietary buffer form held in the caller's memory straight into the
// caller's pixel buffer. A buffer may hold a whole frame, one field of an
// interlaced frame (the rows between are interpolated) or two fields, one
// after the other (decoded into alternate rows). The caller's data is only
// ever read: scrambled bytes are restored in a window of the filter's own.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "decoder/decode_pipeline.h"
#include "decoder/row_averaging.h"
#include "frame/context.h"
#include "kernels/processor_level.h"
#include "streams/byte_reader.h"
#include "streams/memory_streams.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

// Bits of the load flags (the mode word) beside the row-table bits.
constexpr uint32_t kLoadKernelOption = 0x10000000;
constexpr uint32_t kLoadFirstFieldOnly = 0x80000000;
constexpr uint32_t kCallerModeBits = kRowsOneField | kRowsOddField | kRowsBothFields;

constexpr uint32_t kFieldFlags = kFlagFieldOdd | kFlagFieldEven;
constexpr int32_t kBufferFormCodes[] = {-20, -5};
constexpr int32_t kProprietaryCodes[] = {5, 20, 165};
constexpr int32_t kProprietaryFileCode = 5;
constexpr uint32_t kUnlimitedRowBytes = 0x7FFFFFFF;
constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;

struct BufferLoad {
    const uint8_t* data;
    uint32_t dataSize;
    uint8_t* pixels;
    int32_t width;
    uint32_t rows;
    int32_t bitsPerPixel;
    uint32_t lineBytes;
    const BufferStreamHeader* description;
    uint32_t mode;
    uint32_t containerKind;
    // Context flags that the call's arguments set, kept for a second field.
    uint32_t callerFlags;
    CodecContext* context;
    uint8_t** table;
};

template <size_t N>
bool IsOneOf(int32_t code, const int32_t (&codes)[N]) {
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

bool BeginsWith(const uint8_t* data, uint32_t size, char first, char second) {
    return size >= 2 && data[0] == static_cast<uint8_t>(first) && data[1] == static_cast<uint8_t>(second);
}

// Format 0 asks the first two bytes: TIFF data is not read from memory.
int32_t RecogniseFormat(const uint8_t* data, uint32_t size, int32_t* format) {
    if (*format != 0) {
        return kResultOk;
    }
    if (BeginsWith(data, size, 'I', 'I') || BeginsWith(data, size, 'M', 'M')) {
        return kResultBadStream;
    }
    if (BeginsWith(data, size, 'V', 'O') || BeginsWith(data, size, 'V', 'o')) {
        *format = kProprietaryFileCode;
    }
    return kResultOk;
}

int32_t ClassifyFormat(BufferLoad& load, int32_t format) {
    if (IsOneOf(format, kBufferFormCodes)) {
        if (load.description == nullptr) {
            return kResultBadStream;
        }
        load.callerFlags |= kFlagMotionField;
        load.containerKind = kContainerProprietary;
    } else if (IsOneOf(format, kProprietaryCodes)) {
        load.containerKind = kContainerProprietary;
    } else {
        load.containerKind = kContainerJpeg;
    }
    return kResultOk;
}

// The buffer's rows are padded to whole 32-bit words.
int32_t MeasureBuffer(BufferLoad& load) {
    const uint64_t bits = static_cast<uint64_t>(std::max(load.width, 0)) * static_cast<uint32_t>(load.bitsPerPixel);
    const uint64_t line = (bits + 31) / 32 * 4;
    if (load.bitsPerPixel <= 0 || line > UINT32_MAX) {
        return kResultBadBitsPerPixel;
    }
    load.lineBytes = static_cast<uint32_t>(line);
    return kResultOk;
}

// Everything one decode of the caller's memory needs, from `size` bytes at
// `data` on.
int32_t PrepareContext(BufferLoad& load, const uint8_t* data, uint32_t size) {
    CodecContext* context = load.context;
    ResetCodecDefaults(context, 0);
    FrameFields& frame = Frame(context);
    frame.processorLevel = DetectProcessorLevel();
    frame.markerHook = nullptr;
    frame.densityUnit = kDensityNone;
    frame.xDensity = 0;
    frame.yDensity = 0;
    frame.pageNumber = 1;
    frame.passes = 1;
    frame.containerKind = load.containerKind;
    frame.flags = load.callerFlags;
    frame.scrambleStart = kNoScrambledRegion;
    frame.fullHeight = static_cast<int32_t>(std::min<uint32_t>(load.rows, kWholeImage));
    Bands(context).rowBufferBytes = kUnlimitedRowBytes;
    if ((load.callerFlags & kFlagMotionField) != 0) {
        context->state.proprietary.description = load.description;
    }
    if (const int32_t result = AttachMemoryInput(context, data, size, load.containerKind == kContainerProprietary);
        result != kResultOk) {
        return result;
    }
    if (context->segmentBuffer == nullptr) {
        context->segmentBuffer = static_cast<uint8_t*>(KernelAlloc(kSegmentBufferSize));
    }
    return context->segmentBuffer == nullptr ? kResultNoMemory : kResultOk;
}

// Declared field sizes never reach past the caller's data; within it every
// byte is the caller's to read.
void LimitDeclaredData(BufferLoad& load, uint32_t available) {
    MarkerState& marker = Markers(load.context);
    if ((Frame(load.context).flags & kFlagMotionField) != 0 && marker.dataLimit > available) {
        marker.dataLimit = available;
        marker.dataLength = std::min(marker.dataLength, available);
    }
}

// The pixel buffer must be as wide as the image and have its pixel size;
// 16 bits also take one-component images.
int32_t CheckPixelBuffer(const BufferLoad& load) {
    CodecContext* context = load.context;
    if (load.width < Frame(context).imageWidth) {
        return kResultBadSize;
    }
    const uint32_t pixelFormat = Kernels(context).pixelFormat;
    const bool sameSize = static_cast<uint64_t>(load.bitsPerPixel) == 8ull * pixelFormat;
    const bool deepGrey = load.bitsPerPixel == 16 && Frame(context).componentCount == 1;
    return sameSize || deepGrey ? kResultOk : kResultBadBitsPerPixel;
}

// The frame must fit the caller's buffer: a header pass finds that out
// before the decoder lays out buffers for the frame's size. The buffer
// form's size comes from the caller's own description.
int32_t CheckFrameFits(BufferLoad& load, const uint8_t* data, uint32_t size) {
    if ((load.callerFlags & kFlagMotionField) != 0 && load.containerKind == kContainerProprietary) {
        return kResultOk;
    }
    if (const int32_t result = ReadHeaders(load.context); result != kResultOk) {
        return result;
    }
    const FrameFields& frame = Frame(load.context);
    const bool fits =
        frame.imageWidth <= load.width && static_cast<uint32_t>(std::max(frame.imageHeight, 0)) <= load.rows;
    ShutdownCodec(load.context);
    if (!fits) {
        return kResultBadSize;
    }
    return PrepareContext(load, data, size);
}

int32_t StartStream(BufferLoad& load, const uint8_t* data, uint32_t size) {
    if (const int32_t result = PrepareContext(load, data, size); result != kResultOk) {
        return result;
    }
    if (const int32_t result = CheckFrameFits(load, data, size); result != kResultOk) {
        return result;
    }
    if (const int32_t result = StartDecoder(load.context); result != kResultOk) {
        return result;
    }
    LimitDeclaredData(load, size);
    return CheckPixelBuffer(load);
}

uint32_t FieldFlags(CodecContext* context) { return Frame(context).flags & kFieldFlags; }

// A stream no taller than half the buffer is one field of its frame; a
// stream marked interlaced is stored as fields.
void DetectFields(BufferLoad& load) {
    CodecContext* context = load.context;
    FrameFields& frame = Frame(context);
    ProprietaryState& proprietary = context->state.proprietary;
    const auto height = static_cast<uint32_t>(std::max(frame.imageHeight, 0));
    if (height <= (static_cast<uint64_t>(load.rows) + 1) / 2) {
        proprietary.interlaced = 1;
        load.mode |= kRowsOneField;
    } else if (proprietary.interlaced != 0) {
        if ((frame.flags & kFlagExtendedHeader) != 0) {
            frame.imageHeight = static_cast<int32_t>((static_cast<int64_t>(frame.imageHeight) + 1) / 2);
        }
        load.mode |= kRowsOneField;
    }
    const uint32_t fields = FieldFlags(context);
    if (fields == kFieldFlags) {
        proprietary.interlaced = 0;
        load.mode &= ~static_cast<uint32_t>(kRowsOneField);
        load.mode |= kRowsBothFields;
    } else if (fields == kFlagFieldOdd) {
        load.mode |= kRowsOddField;
    }
}

// Rows go only where the table has a place for them: a field of the larger
// half loses its last row in an odd buffer's smaller half.
void LimitDecodedRows(CodecContext* context, uint32_t entries) {
    FrameFields& frame = Frame(context);
    frame.regionBottom = std::min(frame.regionBottom, static_cast<int32_t>(std::min<uint32_t>(entries, kWholeImage)));
}

int32_t DecodeAll(CodecContext* context, uint8_t* const* table) {
    for (;;) {
        PixelRect rect{};
        if (const int32_t result = DecodeBand(context, table, &rect, 0); result != kResultOk) {
            return result;
        }
        if (rect.left >= rect.right) {
            return kResultOk;
        }
    }
}

uint8_t* BufferRow(const BufferLoad& load, uint32_t row) {
    const uint32_t inMemory = (load.mode & kRowsBottomUp) != 0 ? load.rows - 1 - row : row;
    return load.pixels + static_cast<size_t>(inMemory) * load.lineBytes;
}

// The rows of the other field: each the average of the decoded rows above
// and below it, or a copy of its one decoded neighbour at the buffer's edge.
void InterpolateMissingRows(const BufferLoad& load) {
    const uint32_t level = Frame(load.context).processorLevel;
    const uint32_t first = (load.mode & kRowsOddField) != 0 ? 0 : 1;
    for (uint32_t row = first; row < load.rows; row += 2) {
        const bool above = row > 0;
        const bool below = row + 1 < load.rows;
        if (above && below) {
            AverageRowsAtLevel(level, BufferRow(load, row), BufferRow(load, row - 1), BufferRow(load, row + 1),
                               load.lineBytes);
        } else if (above || below) {
            std::memcpy(BufferRow(load, row), BufferRow(load, above ? row - 1 : row + 1), load.lineBytes);
        }
    }
}

// Where the second field's stream begins when its field gives no size: at
// the next start of image after the bytes the first field's decode used.
int32_t SecondFieldStart(const BufferLoad& load, uint32_t* start) {
    CodecContext* context = load.context;
    const uint32_t declared = Markers(context).dataLength;
    if (declared != 0) {
        *start = declared;
        return kResultOk;
    }
    const BitReader& bits = Bits(context);
    const uint64_t unread = (bits.entropyEnd > bits.entropyCursor ? bits.entropyEnd - bits.entropyCursor : 0) +
                            static_cast<uint64_t>(std::max(bits.bitsValid, 0)) / 8;
    const uint32_t offset = CurrentOffset(context);
    uint64_t from = offset > unread ? offset - unread : 0;
    for (; from + 1 < load.dataSize; ++from) {
        if (load.data[from] == kMarkerPrefix && load.data[from + 1] == kStartOfImage) {
            *start = static_cast<uint32_t>(from);
            return kResultOk;
        }
    }
    return kResultShortInput;
}

// The second field takes the rows the first one left: the table is laid
// over the other field, which in an odd buffer may have one row more.
int32_t DecodeSecondField(BufferLoad& load) {
    uint32_t start = 0;
    if (const int32_t result = SecondFieldStart(load, &start); result != kResultOk) {
        return result;
    }
    if (start >= load.dataSize) {
        return kResultShortInput;
    }
    ShutdownCodec(load.context);
    load.callerFlags |= kFlagMotionField;
    if (const int32_t result = StartStream(load, load.data + start, load.dataSize - start); result != kResultOk) {
        return result;
    }
    FreeBlock(load.table);
    const uint32_t mode = load.mode ^ kRowsOddField;
    if (const int32_t result = BuildRowTable(load.pixels, &load.table, load.rows, load.lineBytes, mode);
        result != kResultOk) {
        return result;
    }
    LimitDecodedRows(load.context, RowTableEntries(load.rows, mode));
    return DecodeAll(load.context, load.table);
}

int32_t CompleteFrame(BufferLoad& load) {
    if ((load.mode & kLoadFirstFieldOnly) != 0) {
        return kResultOk;
    }
    if (FieldFlags(load.context) == kFlagFieldOdd) {
        return DecodeSecondField(load);
    }
    if (load.context->state.proprietary.interlaced != 0 && (load.mode & kRowsOneField) != 0) {
        InterpolateMissingRows(load);
    }
    return kResultOk;
}

int32_t LoadIntoBuffer(BufferLoad& load, int32_t format) {
    if (const int32_t result = RecogniseFormat(load.data, load.dataSize, &format); result != kResultOk) {
        return result;
    }
    if (const int32_t result = ClassifyFormat(load, format); result != kResultOk) {
        return result;
    }
    if (const int32_t result = MeasureBuffer(load); result != kResultOk) {
        return result;
    }
    if (const int32_t result = StartStream(load, load.data, load.dataSize); result != kResultOk) {
        return result;
    }
    DetectFields(load);
    // A frame taller than the buffer has no rows to go to.
    if (static_cast<uint32_t>(std::max(Frame(load.context).imageHeight, 0)) > load.rows) {
        return kResultBadSize;
    }
    if (const int32_t result = BuildRowTable(load.pixels, &load.table, load.rows, load.lineBytes, load.mode);
        result != kResultOk) {
        return result;
    }
    LimitDecodedRows(load.context, RowTableEntries(load.rows, load.mode));
    if (const int32_t result = DecodeAll(load.context, load.table); result != kResultOk) {
        return result;
    }
    return CompleteFrame(load);
}

int32_t LoadBuffer(BufferLoad& load, int32_t format) {
    load.context = CreateCodecContext();
    if (load.context == nullptr) {
        return kResultNoMemory;
    }
    const int32_t result = LoadIntoBuffer(load, format);
    FreeBlock(load.table);
    FreeBlock(load.context->segmentBuffer);
    DetachMemoryInput(load.context);
    ShutdownCodec(load.context);
    DestroyCodecContext(load.context);
    return result == kResultOk ? kResultSuccess : result;
}

}  // namespace

}  // namespace vorn

using namespace vorn;

extern "C" VORNFLT_API int32_t VORN_CALL fltLoadBuffer(const void* data, uint32_t dataSize, void* pixels,
                                                       int32_t format, int32_t width, int32_t height,
                                                       int32_t bitsPerPixel, const BufferStreamHeader* description,
                                                       uint32_t loadFlags) {
    if (data == nullptr || pixels == nullptr) {
        return kResultMissingArgument;
    }
    BufferLoad load{};
    load.data = static_cast<const uint8_t*>(data);
    load.dataSize = dataSize;
    load.pixels = static_cast<uint8_t*>(pixels);
    load.width = width;
    load.bitsPerPixel = bitsPerPixel;
    load.description = description;
    load.mode = loadFlags & (kCallerModeBits | kLoadFirstFieldOnly);
    load.rows = height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
    if (height < 0) {
        load.mode |= kRowsBottomUp;
    }
    if ((loadFlags & kRowsBottomUp) != 0) {
        load.mode |= kRowsBottomUp;
    }
    if (bitsPerPixel == 16) {
        load.callerFlags |= kFlag16BitOutput;
    }
    if ((loadFlags & kLoadKernelOption) != 0) {
        load.callerFlags |= kFlagKernelOption;
    }
    return LoadBuffer(load, format);
}
