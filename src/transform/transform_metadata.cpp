// The header segments of a transformed JPEG stream. The marker hook keeps
// every segment before the first scan in the form the turned image needs:
// the frame header with exchanged sampling factors (and, once the decoder
// has measured its MCUs, the trimmed size), quantisation tables transposed
// with the coefficients, Huffman tables that can code every value, and
// thumbnails turned the same way as the image.
#include <algorithm>
#include <cstring>

#include "decoder/layout_tables.h"
#include "decoder/table_pool.h"
#include "encoder/encoder_setup.h"
#include "frame/context.h"
#include "transform/transform.h"

namespace vorn {

namespace {

constexpr uint8_t kSof0 = 0xC0;
constexpr uint8_t kSof1 = 0xC1;
constexpr uint8_t kSof2 = 0xC2;
constexpr uint8_t kDht = 0xC4;
constexpr uint8_t kLastFrameCode = 0xCF;
constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kRst0 = 0xD0;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kDqt = 0xDB;
constexpr uint8_t kDnl = 0xDC;
constexpr uint8_t kDri = 0xDD;
constexpr uint8_t kApp0 = 0xE0;
constexpr uint8_t kApp1 = 0xE1;
constexpr uint8_t kExtensionFirst = 0xF0;
constexpr uint8_t kExtensionLast = 0xFD;

// A segment's payload fits a 16-bit length that counts itself.
constexpr uint32_t kLargestPayload = 65533;
constexpr uint32_t kSegmentHead = 4;
constexpr uint32_t kCountBytes = 16;
constexpr uint32_t kFrameComponentsStart = 6;
constexpr uint32_t kQuantEntries = 64;
constexpr uint32_t kTableSlots = 4;

// JFIF: thumbnail width and height at 12 and 13, 24-bit pixels from 14.
constexpr uint32_t kJfifThumbnailWidth = 12;
constexpr uint32_t kJfifPixels = 14;
// JFXX: the extension code at 5; a JPEG stream from 6, or width and height
// at 6 and 7 and the data from 8 (a palette of 256 RGB entries first).
constexpr uint32_t kJfxxCode = 5;
constexpr uint32_t kJfxxJpeg = 6;
constexpr uint32_t kJfxxWidth = 6;
constexpr uint32_t kJfxxData = 8;
constexpr uint32_t kJfxxSmallest = 9;
constexpr uint8_t kJfxxJpegCode = 0x10;
constexpr uint8_t kJfxxPaletteCode = 0x11;
constexpr uint8_t kJfxxRgbCode = 0x13;
constexpr uint32_t kPaletteBytes = 768;
constexpr uint32_t kRgbBytes = 3;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void PutBe16(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

bool StartsWith(const uint8_t* payload, uint32_t length, const char* text, uint32_t size) {
    return length >= size && std::memcmp(payload, text, size) == 0;
}

// ---------------------------------------------------------------------------
// The kept segments

int32_t Reserve(TransformState& transform, uint32_t more) {
    const uint64_t need = static_cast<uint64_t>(transform.savedSegmentsLength) + more;
    if (need <= transform.savedSegmentsCapacity) {
        return kResultOk;
    }
    const uint64_t grown = std::max<uint64_t>(need, 2 * static_cast<uint64_t>(transform.savedSegmentsCapacity));
    if (grown > UINT32_MAX) {
        return kResultNoMemory;
    }
    void* moved = transform.savedSegments == nullptr ? KernelAlloc(static_cast<uint32_t>(grown))
                                                     : KernelRealloc(transform.savedSegments, static_cast<uint32_t>(grown));
    if (moved == nullptr) {
        return kResultNoMemory;
    }
    transform.savedSegments = static_cast<uint8_t*>(moved);
    transform.savedSegmentsCapacity = static_cast<uint32_t>(grown);
    return kResultOk;
}

int32_t AppendSegment(TransformState& transform, uint8_t marker, uint32_t length, const uint8_t* payload) {
    if (length > kLargestPayload) {
        return kResultBadStream;
    }
    if (const int32_t result = Reserve(transform, length + kSegmentHead); result != kResultOk) {
        return result;
    }
    uint8_t* out = transform.savedSegments + transform.savedSegmentsLength;
    out[0] = 0xFF;
    out[1] = marker;
    PutBe16(out + 2, length + 2);
    if (length != 0) {
        std::memcpy(out + kSegmentHead, payload, length);
    }
    transform.savedSegmentsLength += length + kSegmentHead;
    return kResultOk;
}

// ---------------------------------------------------------------------------
// Huffman tables
//
// The new stream gets one DHT segment per table: a reader takes a DHT
// segment of at most 497 bytes, and a standard table put in for an
// incomplete one, or tables joined from several segments, would pass that.
// A table is at most 1 + 16 + 256 bytes.

uint32_t SymbolCount(const uint8_t* counts) {
    uint32_t symbols = 0;
    for (uint32_t i = 0; i < kCountBytes; ++i) {
        symbols += counts[i];
    }
    return symbols;
}

uint32_t SpecBytes(const uint8_t* spec) { return kCountBytes + SymbolCount(spec); }

// One table of a DHT payload: its class, number, counts and symbols.
struct HuffmanTable {
    uint32_t tableClass;
    uint32_t number;
    const uint8_t* spec;
    uint32_t bytes;
};

// An FF among a table's symbols other than its last tells a reader that the
// segment's length ran into the next marker: it resumes at that FF, and the
// table its blocks were decoded with holds bytes of what follows. Such a
// stream is damaged and is refused, as cut coded data is: copied whole, the
// table would run into the next segment of the new stream, and cut at the
// FF it would be a table no reader takes.
bool RunsIntoMarker(const HuffmanTable& table) {
    const uint8_t* symbols = table.spec + kCountBytes;
    const uint32_t count = table.bytes - kCountBytes;
    for (uint32_t i = 0; i + 1 < count; ++i) {
        if (symbols[i] == 0xFF) {
            return true;
        }
    }
    return false;
}

// Reads the table at *at and moves past it. kResultBadStream for a table
// that a reader refuses (a DC table holds at most 17 symbols),
// kResultCorruptData for one cut by the next marker.
int32_t NextTable(const uint8_t* payload, uint32_t length, uint32_t* at, HuffmanTable* table) {
    constexpr uint32_t kDcSymbolCapacity = 17;
    if (length - *at < 1 + kCountBytes) {
        return kResultBadStream;
    }
    table->tableClass = payload[*at] >> 4;
    table->number = payload[*at] & 0x0F;
    table->spec = payload + *at + 1;
    table->bytes = SpecBytes(table->spec);
    const uint32_t capacity = table->tableClass == kHuffmanDc ? kCountBytes + kDcSymbolCapacity : kHuffmanSpecSize;
    if (table->tableClass > kHuffmanAc || table->number >= kTableSlots || table->bytes > capacity ||
        length - *at - 1 < table->bytes) {
        return kResultBadStream;
    }
    if (RunsIntoMarker(*table)) {
        return kResultCorruptData;
    }
    *at += 1 + table->bytes;
    return kResultOk;
}

// Which symbols a table must code for the stream's precision: every DC size
// category and every AC run and size a coefficient can need.
bool NeededSymbol(uint32_t tableClass, uint32_t symbol, bool twelveBit) {
    constexpr uint32_t kEndOfBlock = 0x00;
    constexpr uint32_t kZeroRun = 0xF0;
    if (tableClass == kHuffmanDc) {
        return symbol <= (twelveBit ? 15u : 11u);
    }
    const uint32_t size = symbol & 0x0F;
    return symbol == kEndOfBlock || symbol == kZeroRun || (size >= 1 && size <= (twelveBit ? 14u : 10u));
}

// A table can code every value a transformed block may hold: its codes are
// sound and every needed symbol has one.
bool TableComplete(const uint8_t* spec, uint32_t tableClass, bool twelveBit) {
    HuffmanCode codes[kAcSymbolValues];
    if (GenerateCodes(spec, codes) != kResultOk) {
        return false;
    }
    bool present[kAcSymbolValues] = {};
    const uint32_t symbols = SymbolCount(spec);
    for (uint32_t i = 0; i < symbols; ++i) {
        present[spec[kCountBytes + i]] = true;
    }
    for (uint32_t symbol = 0; symbol < kAcSymbolValues; ++symbol) {
        if (NeededSymbol(tableClass, symbol, twelveBit) && !present[symbol]) {
            return false;
        }
    }
    return true;
}

// The standard table of a class and number: Annex K's luminance tables for
// table 0 and chrominance tables for the others; 12-bit streams take the
// 17-symbol DC table and the AC table with sizes up to 14.
const uint8_t* StandardTable(uint32_t tableClass, uint32_t number, bool twelveBit) {
    constexpr uint32_t kTwelveBitLayout = 8;
    if (twelveBit) {
        const LayoutTables& tables = EncoderLayoutTables(kTwelveBitLayout);
        return tableClass == kHuffmanDc ? tables.dc[0] : tables.ac[0];
    }
    if (tableClass == kHuffmanDc) {
        return number == 0 ? kLuminanceDcSpec : kChrominanceDcSpec;
    }
    return number == 0 ? kLuminanceAcSpec : kChrominanceAcSpec;
}

// Keeps a table as the one the new stream codes with in its slot, and as a
// DHT segment of its own.
int32_t TakeTable(TransformState& transform, uint32_t tableClass, uint32_t number, const uint8_t* spec) {
    const uint32_t bytes = SpecBytes(spec);
    uint8_t segment[1 + kHuffmanSpecSize];
    segment[0] = static_cast<uint8_t>((tableClass << 4) | number);
    std::memcpy(segment + 1, spec, bytes);
    uint8_t* kept = transform.huffmanSpecs[tableClass][number];
    std::memset(kept, 0, kHuffmanSpecSize);
    std::memcpy(kept, spec, bytes);
    transform.huffmanDefined[tableClass][number] = 1;
    return AppendSegment(transform, kDht, 1 + bytes, segment);
}

// A table kept when complete and replaced by the standard table of its
// class and number when not.
int32_t TakeCompletedTable(TransformState& transform, uint32_t tableClass, uint32_t number, const uint8_t* spec) {
    const bool twelveBit = transform.samplePrecision > 8;
    uint8_t table[kHuffmanSpecSize] = {};
    std::memcpy(table, spec, SpecBytes(spec));
    const uint8_t* chosen = TableComplete(table, tableClass, twelveBit) ? table
                                                                      : StandardTable(tableClass, number, twelveBit);
    return TakeTable(transform, tableClass, number, chosen);
}

// Hands every table of a DHT payload to `take`, in order; the first
// failure ends the walk (and the transform: nothing is written after one).
template <typename Take>
int32_t ForEachTable(const uint8_t* payload, uint32_t length, Take take) {
    uint32_t at = 0;
    while (at < length) {
        HuffmanTable table{};
        if (const int32_t result = NextTable(payload, length, &at, &table); result != kResultOk) {
            return result;
        }
        if (const int32_t result = take(table); result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

int32_t StoreCompletedTables(TransformState& transform, const uint8_t* payload, uint32_t length) {
    return ForEachTable(payload, length, [&transform](const HuffmanTable& table) {
        return TakeCompletedTable(transform, table.tableClass, table.number, table.spec);
    });
}

// Progressive scans come with tables of their own; the sequential scan of
// the new stream is coded with the standard ones.
int32_t StoreStandardTables(TransformState& transform) {
    const bool twelveBit = transform.samplePrecision > 8;
    for (uint32_t tableClass = kHuffmanDc; tableClass <= kHuffmanAc; ++tableClass) {
        for (uint32_t number = 0; number < 2; ++number) {
            if (const int32_t result =
                    TakeTable(transform, tableClass, number, StandardTable(tableClass, number, twelveBit));
                result != kResultOk) {
                return result;
            }
        }
    }
    return kResultOk;
}

// Before the frame header only the last table of each slot counts, as for
// a decoder, whose scan codes with the tables defined last.
int32_t HoldBackTables(TransformState& transform, const uint8_t* payload, uint32_t length) {
    return ForEachTable(payload, length, [&transform](const HuffmanTable& table) {
        uint8_t* held = transform.pendingTables[table.tableClass][table.number];
        std::memset(held, 0, kHuffmanSpecSize);
        std::memcpy(held, table.spec, table.bytes);
        transform.pendingDefined[table.tableClass][table.number] = 1;
        return kResultOk;
    });
}

int32_t StoreHeldBackTables(TransformState& transform) {
    for (uint32_t tableClass = kHuffmanDc; tableClass <= kHuffmanAc; ++tableClass) {
        for (uint32_t number = 0; number < kTableSlots; ++number) {
            if (transform.pendingDefined[tableClass][number] == 0) {
                continue;
            }
            if (const int32_t result =
                    TakeCompletedTable(transform, tableClass, number, transform.pendingTables[tableClass][number]);
                result != kResultOk) {
                return result;
            }
        }
    }
    return kResultOk;
}

int32_t StoreTables(TransformState& transform, const uint8_t* payload, uint32_t length) {
    if ((transform.transformFlags & kTransformFrameStored) == 0) {
        return HoldBackTables(transform, payload, length);
    }
    // The tables of a progressive stream are checked all the same: a cut
    // one shows a damaged stream.
    if (transform.progressiveInput != 0) {
        return ForEachTable(payload, length, [](const HuffmanTable&) { return kResultOk; });
    }
    return StoreCompletedTables(transform, payload, length);
}

int32_t StoreFrame(TransformState& transform, uint8_t marker, uint32_t length, const uint8_t* payload) {
    // The decoder lays out one frame; a second frame header has no place.
    if (length < kFrameComponentsStart || (transform.transformFlags & kTransformFrameStored) != 0) {
        return kResultBadStream;
    }
    transform.samplePrecision = payload[0];
    transform.frameOffset = transform.savedSegmentsLength;
    transform.transformFlags |= kTransformFrameStored;
    if (const int32_t result = AppendSegment(transform, marker, length, payload); result != kResultOk) {
        return result;
    }
    return transform.progressiveInput != 0 ? StoreStandardTables(transform) : StoreHeldBackTables(transform);
}

// ---------------------------------------------------------------------------
// Segments of the old stream

bool HasLength(uint8_t code) {
    return !(code == kSoi || code == kEoi || (code >= kRst0 && code < kRst0 + 8) ||
             (code >= kExtensionFirst && code <= kExtensionLast));
}

// Frame types the new stream cannot have: lossless, hierarchical and
// arithmetic coding. A progressive frame becomes a sequential one.
bool RefusedFrame(uint8_t code) { return code > kSof2 && code <= kLastFrameCode && code != kDht; }

int32_t TransformFrameHeader(CodecContext* context, uint8_t code, uint32_t length, uint8_t* payload) {
    TransformState& transform = context->transform;
    if (length < kFrameComponentsStart || length < kFrameComponentsStart + 3u * payload[5]) {
        return kResultBadStream;
    }
    if (Transposes(transform.code)) {
        for (uint32_t c = 0; c < payload[5]; ++c) {
            uint8_t& sampling = payload[kFrameComponentsStart + 3 * c + 1];
            sampling = static_cast<uint8_t>((sampling << 4) | (sampling >> 4));
        }
    }
    transform.progressiveInput = code == kSof2 ? 1 : 0;
    const uint8_t kept = code == kSof2 ? (payload[0] > 8 ? kSof1 : kSof0) : code;
    return StoreSegment(kept, length, payload, context);
}

// Reverses each anti-diagonal of every table's zig-zag sequence: the
// transpose of the 8 x 8 table.
int32_t TransposeQuantTables(uint32_t length, uint8_t* payload, bool transposing, uint32_t* defined) {
    uint32_t at = 0;
    while (at < length) {
        const uint32_t entryBytes = (payload[at] >> 4) != 0 ? 2 : 1;
        const uint32_t size = 1 + kQuantEntries * entryBytes;
        if (length - at < size) {
            return kResultBadStream;
        }
        *defined |= 1u << (payload[at] & 0x03);
        uint8_t* entries = payload + at + 1;
        if (transposing) {
            uint8_t original[2 * kQuantEntries];
            std::memcpy(original, entries, kQuantEntries * entryBytes);
            for (uint32_t k = 0; k < kQuantEntries; ++k) {
                std::memcpy(entries + k * entryBytes, original + TransposedZigzagPosition(k) * entryBytes, entryBytes);
            }
        }
        at += size;
    }
    return kResultOk;
}

// A JPEG thumbnail inside a segment: the transformed stream replaces the
// bytes from `start` on when the segment can hold it.
int32_t TransformJpegThumbnail(CodecContext* context, uint8_t* payload, uint32_t* length, uint32_t start) {
    uint8_t* stream = nullptr;
    uint32_t streamLength = 0;
    const int32_t result = TransformJpegBytes(payload + start, *length - start,
                                              context->transform.transformRequest->operation, &stream, &streamLength);
    if (result != kResultOk) {
        return ThumbnailFailure(result);
    }
    if (streamLength <= kLargestPayload - start) {
        std::memcpy(payload + start, stream, streamLength);
        *length = start + streamLength;
    }
    KernelBlockFree(stream);
    return kResultOk;
}

// Pixels of a width x height thumbnail from `start`, when the segment holds them all.
int32_t TransformRawThumbnail(CodecContext* context, uint8_t* payload, uint32_t length, uint32_t sizeAt,
                              uint32_t start, uint32_t bytesPerPixel) {
    const uint32_t code = context->transform.code;
    const uint32_t width = payload[sizeAt];
    const uint32_t height = payload[sizeAt + 1];
    if (length < start || (length - start) / bytesPerPixel < width * height) {
        return kResultOk;
    }
    if (const int32_t result = TransformPixels(payload + start, width, height, bytesPerPixel, code);
        result != kResultOk) {
        return result;
    }
    if (Transposes(code)) {
        std::swap(payload[sizeAt], payload[sizeAt + 1]);
    }
    return kResultOk;
}

int32_t TransformApp0(CodecContext* context, uint8_t* payload, uint32_t* length) {
    if (StartsWith(payload, *length, "JFIF", 5) && *length > kJfifPixels) {
        return TransformRawThumbnail(context, payload, *length, kJfifThumbnailWidth, kJfifPixels, kRgbBytes);
    }
    if (!StartsWith(payload, *length, "JFXX", 5) || *length < kJfxxSmallest) {
        return kResultOk;
    }
    switch (payload[kJfxxCode]) {
        case kJfxxJpegCode:
            return TransformJpegThumbnail(context, payload, length, kJfxxJpeg);
        case kJfxxPaletteCode:
            return TransformRawThumbnail(context, payload, *length, kJfxxWidth, kJfxxData + kPaletteBytes, 1);
        case kJfxxRgbCode:
            return TransformRawThumbnail(context, payload, *length, kJfxxWidth, kJfxxData, kRgbBytes);
        default:
            return kResultOk;
    }
}

// The segment in the form the transformed image needs, then kept.
int32_t ProcessSegment(CodecContext* context, uint8_t code, uint32_t length, uint8_t* payload) {
    TransformState& transform = context->transform;
    const bool thumbnails = transform.code != 0 && transform.nested == 0;
    if (code == kSof0 || code == kSof1 || code == kSof2) {
        return TransformFrameHeader(context, code, length, payload);
    }
    if (RefusedFrame(code)) {
        return kResultCannotTransform;
    }
    switch (code) {
        case kDqt:
            if (const int32_t result =
                    TransposeQuantTables(length, payload, Transposes(transform.code), &transform.quantDefined);
                result != kResultOk) {
                return result;
            }
            break;
        case kDri:
            if (length >= 2) {
                transform.restartInterval = Be16(payload);
            }
            break;
        case kApp0:
            if (thumbnails) {
                if (const int32_t result = TransformApp0(context, payload, &length); result != kResultOk) {
                    return result;
                }
            }
            break;
        case kApp1:
            if (thumbnails) {
                if (const int32_t result = TransformExifSegment(context, payload, &length); result != kResultOk) {
                    return result;
                }
            }
            break;
        default:
            break;
    }
    return StoreSegment(code, length, payload, context);
}

int32_t VORN_CALL AddSegment(int32_t marker, uint32_t length, const uint8_t* payload, void* context) {
    if (context == nullptr || (payload == nullptr && length != 0)) {
        return kResultMissingArgument;
    }
    const int32_t result = StoreSegment(static_cast<uint8_t>(marker), length, payload, static_cast<CodecContext*>(context));
    return result == kResultOk ? kResultSuccess : result;
}

// The host's verdict on a segment: 1 (go on), kMarkerCallbackDrop, or the
// result that ends the pass.
int32_t AskHost(CodecContext* context, uint8_t code, uint32_t length, const uint8_t* payload) {
    const TransformRequest* request = context->transform.transformRequest;
    if (request == nullptr || request->markerCallback == nullptr) {
        return kResultSuccess;
    }
    return request->markerCallback(code, length, payload, request->markerUserData, request->operation, AddSegment,
                                   context);
}

}  // namespace

int32_t StoreSegment(uint8_t marker, uint32_t length, const uint8_t* payload, CodecContext* context) {
    TransformState& transform = context->transform;
    if (marker == kDht) {
        return StoreTables(transform, payload, length);
    }
    if (marker == kSof0 || marker == kSof1 || marker == kSof2) {
        return StoreFrame(transform, marker, length, payload);
    }
    return AppendSegment(transform, marker, length, payload);
}

int32_t TransformHook(CodecContext* context, int32_t marker, uint32_t length, uint8_t* payload) {
    TransformState& transform = context->transform;
    const auto code = static_cast<uint8_t>(marker);
    // The new stream gets its own start, scan header and line count.
    if (!HasLength(code) || code == kSos || code == kDnl) {
        return kResultOk;
    }
    const int32_t verdict = AskHost(context, code, length, payload);
    if (verdict < kResultSuccess || verdict == kResultLastRowsDelivered) {
        transform.callbackStopped = 1;
        transform.callbackResult = verdict;
        // Any non-zero result ends the header pass.
        return verdict == kResultOk ? kResultSuccess : verdict;
    }
    if (verdict == kMarkerCallbackDrop) {
        return kResultOk;
    }
    // An application segment may have been offered shorter than it is; the
    // whole of it is kept.
    const uint32_t whole = code >= kApp0 ? std::max(length, Markers(context).segmentLength) : length;
    return ProcessSegment(context, code, whole, payload);
}

int32_t SettleTrimmedFrame(CodecContext* context) {
    TransformState& transform = context->transform;
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    if ((transform.transformFlags & kTransformFrameStored) == 0 || bands.mcuPixelWidth == 0 ||
        bands.mcuPixelHeight == 0) {
        return kResultBadStream;
    }
    const auto width = static_cast<uint32_t>(frame.imageWidth);
    const auto height = static_cast<uint32_t>(frame.imageHeight);
    uint32_t trimmedWidth = width - width % bands.mcuPixelWidth;
    uint32_t trimmedHeight = height - height % bands.mcuPixelHeight;
    if (trimmedWidth != width || trimmedHeight != height) {
        transform.transformFlags |= kTransformTrimmed;
    }
    if (Transposes(transform.code)) {
        std::swap(trimmedWidth, trimmedHeight);
    }
    if (trimmedWidth == 0 || trimmedHeight == 0) {
        return kResultTooSmallOrBadBatch;
    }
    transform.trimmedWidth = static_cast<int32_t>(trimmedWidth);
    transform.trimmedHeight = static_cast<int32_t>(trimmedHeight);
    uint8_t* payload = transform.savedSegments + transform.frameOffset + kSegmentHead;
    PutBe16(payload + 1, trimmedHeight);
    PutBe16(payload + 3, trimmedWidth);
    if ((transform.transformFlags & kTransformTrimmed) != 0 && transform.nested == 0) {
        UpdateExifDimensions(context);
    }
    return kResultOk;
}

void ReleaseTransformState(CodecContext* context) {
    TransformState& transform = context->transform;
    FreeBlock(transform.savedSegments);
    FreeBlock(transform.blockIndex);
    transform.savedSegmentsLength = 0;
    transform.savedSegmentsCapacity = 0;
}

}  // namespace vorn
