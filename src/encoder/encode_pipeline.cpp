/*
 * Drives the encoder from setup to the end of the stream: it writes headers, turns the caller's
 * rows into entropy-coded data and keeps the strip or tile lists. StartEncoder must succeed before
 * EncodeRows is called; FirstLoad names the rectangle of rows to hand over first, and each later
 * call reports the next one, or an empty rectangle when the image is done. Inside a load,
 * AdvanceBand decides whether another band, a new strip or tile, or the end of the image follows.
 * The steps share the context: band geometry, the columns and rows still pending in the current
 * band, and the two strip list cursors. An error puts the encoder back to idle, so coding can't be
 * resumed halfway.
 */
#include "encoder/encode_pipeline.h"

#include <algorithm>

#include "decoder/table_pool.h"
#include "encoder/encoder_setup.h"
#include "encoder/huffman_encoder.h"
#include "encoder/lossless_encoder.h"
#include "encoder/marker_writer.h"
#include "encoder/progressive_encoder.h"
#include "frame/band_geometry.h"
#include "frame/context.h"
#include "kernels/forward_dct.h"
#include "kernels/gather_selection.h"
#include "kernels/kernel_selection.h"
#include "metadata/tiff_page_writer.h"
#include "streams/byte_reader.h"
#include "streams/byte_writer.h"

namespace vorn {

namespace {

// Bounds the per-component arrays below as well as the table pool entries that EncodingForm looks
// up, so component indexes are clamped to at most 3 before use.
constexpr uint32_t kSlotCount = 4;
constexpr uint32_t kBlockSamples = 64;
constexpr uint32_t kTwelveBitPrecision = 12;

bool HasFlag(const CodecContext* context, uint32_t flag) { return (context->state.frame.flags & flag) != 0; }
bool IsLossless(const CodecContext* context) { return HasFlag(context, kFlagLossless); }
bool IsProgressive(const CodecContext* context) { return HasFlag(context, kFlagProgressive); }
bool IsTiffContainer(const CodecContext* context) {
    const uint32_t kind = context->state.frame.containerKind;
    return kind == kContainerTiff || kind == kContainerTiffProprietary;
}
// Tiles narrower than the image; strips always span its width.
bool IsTiled(const CodecContext* context) {
    return context->state.frame.stripWidth < context->state.frame.imageWidth;
}

uint32_t ImageWidth(CodecContext* context) { return static_cast<uint32_t>(Frame(context).imageWidth); }
uint32_t ImageHeight(CodecContext* context) { return static_cast<uint32_t>(Frame(context).imageHeight); }

// Bytes of `pixels` host pixels; band and MCU widths are whole multiples of
// 8 pixels, so even 12-bit rows end on a byte.
uint32_t RowBytesOf(CodecContext* context, uint32_t pixels) {
    // The product is formed in 64 bits so that a wide row can't overflow before the division. For
    // 24 bits and 16 pixels this gives (384 + 7) / 8 = 48 bytes; for 12 bits and 8 pixels, (96 +
    // 7) / 8 = 12.
    return static_cast<uint32_t>((static_cast<uint64_t>(Bands(context).outputBitsPerPixel) * pixels + 7) / 8);
}

// The count and both cursors return to 0 with the lists, so RecordStripEnd and StartNextStrip,
// which compare a cursor with stripCount, store nothing until new lists exist.
void ReleaseStripLists(CodecContext* context) {
    EncoderPipeline& encoding = Encoding(context);
    FreeBlock(encoding.stripOffsets);
    FreeBlock(encoding.stripByteCounts);
    encoding.stripCount = 0;
    encoding.offsetCursor = 0;
    encoding.countCursor = 0;
}

// The host rows the kernels read: their pixel format follows the colour
// model unless the save path chose one, and the kernels may take a band as
// wide as the whole image.
void DescribeKernelRows(CodecContext* context) {
    KernelGeometry& kernels = Kernels(context);
    BandGeometry& bands = Bands(context);
    const uint32_t model = Frame(context).colourModel;
    // A pixel format of 0 means that none was chosen. The model is checked against the table's
    // size before it is used as an index; an unknown model leaves the format at 0.
    if (kernels.pixelFormat == 0 && model < static_cast<uint32_t>(kColourModelCount)) {
        kernels.pixelFormat = kColourModels[model].pixelFormat;
    }
    // AllocateMcuBuffer sizes its block from this value and EncodeMcuRow steps through the host
    // rows by it, so it must be set before either runs.
    kernels.mcuRowBytes = RowBytesOf(context, kernels.mcuWidth);
    // Rounds up to whole MCUs: an image 100 pixels wide with 16-pixel MCUs has (100 + 15) / 16 = 7
    // across, so bandLimit becomes 112. The division needs a non-zero mcuPixelWidth, which is why
    // the colour model is resolved first.
    const uint32_t mcusAcross = (ImageWidth(context) + bands.mcuPixelWidth - 1) / bands.mcuPixelWidth;
    bands.bandLimit = mcusAcross * bands.mcuPixelWidth;
}

int32_t AllocateStripLists(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    EncoderPipeline& encoding = Encoding(context);
    // A strip size of 0 or less counts as 1, which keeps the divisions below valid.
    const auto stripWidth = static_cast<uint64_t>(std::max(frame.stripWidth, 1));
    const auto stripHeight = static_cast<uint64_t>(std::max(frame.stripHeight, 1));
    // Partial strips at the right and bottom count as whole ones. A 1000 by 700 image in 256 by
    // 256 tiles gives 4 across and 3 down: 12 entries, or 48 bytes for each list.
    const uint64_t across = (ImageWidth(context) + stripWidth - 1) / stripWidth;
    const uint64_t down = (ImageHeight(context) + stripHeight - 1) / stripHeight;
    const uint64_t bytes = across * down * sizeof(uint32_t);
    // The allocator is given a 32-bit size, so the 64-bit total must be checked before it is
    // narrowed.
    if (bytes > UINT32_MAX) {
        return kResultNoMemory;
    }
    encoding.stripCount = static_cast<uint32_t>(across * down);
    encoding.stripOffsets = static_cast<uint32_t*>(KernelAllocClear(static_cast<uint32_t>(bytes), 1));
    encoding.stripByteCounts = static_cast<uint32_t*>(KernelAllocClear(static_cast<uint32_t>(bytes), 1));
    // If just one allocation succeeds, that list stays in the context, and the next
    // ReleaseStripLists frees it.
    return encoding.stripOffsets == nullptr || encoding.stripByteCounts == nullptr ? kResultNoMemory : kResultOk;
}

int32_t AllocateMcuBuffer(CodecContext* context) {
    const KernelGeometry& kernels = Kernels(context);
    // The block of an earlier run goes first, as its size depends on the pixel format and MCU
    // shape of that run.
    FreeBlock(context->mcuBuffer);
    const uint64_t bytes = static_cast<uint64_t>(kernels.mcuRowBytes) * kernels.mcuHeight;
    // A size of zero means that the geometry isn't set up; it is reported as kResultNoMemory, like
    // a size beyond 32 bits.
    if (bytes == 0 || bytes > UINT32_MAX) {
        return kResultNoMemory;
    }
    context->mcuBuffer = static_cast<uint8_t*>(KernelAlloc(static_cast<uint32_t>(bytes)));
    return context->mcuBuffer == nullptr ? kResultNoMemory : kResultOk;
}

int32_t AllocateWorkBuffer(CodecContext* context) {
    EncoderPipeline& encoding = Encoding(context);
    FreeBlock(encoding.workBuffer);
    encoding.workBuffer = static_cast<uint8_t*>(KernelAlloc(kEncoderWorkBufferSize));
    if (encoding.workBuffer == nullptr) {
        return kResultNoMemory;
    }
    // The code list lies inside the work buffer, so it has to be attached again whenever the
    // buffer is replaced.
    AttachCodeList(context, encoding.workBuffer);
    return kResultOk;
}

// Every strip or tile declares its own size in its frame header: the last
// row of strips has only the image's remaining rows, while a tile keeps its
// full size at the image's edges, as readers of tiled pages expect.
void SetStripFrame(CodecContext* context) {
    // Reads tileTop, so callers update that first. The result goes into the frame header that the
    // next WriteStreamStart writes.
    EncoderState& encoder = Encoder(context);
    const FrameFields& frame = Frame(context);
    encoder.frameWidth = static_cast<uint32_t>(frame.stripWidth);
    if (IsTiffContainer(context) && IsTiled(context)) {
        encoder.frameHeight = Bands(context).tileHeight;
        return;
    }
    // Clamping the top to the image height keeps the subtraction from wrapping. With 700 rows,
    // strips of 256 and a top of 512, the last strip declares min(256, 188) = 188 rows.
    const uint32_t top = std::min(Encoding(context).tileTop, ImageHeight(context));
    encoder.frameHeight = std::min(static_cast<uint32_t>(frame.stripHeight), ImageHeight(context) - top);
}

int32_t WriteProprietaryStart(CodecContext* context) {
    // Progressive streams and the buffer variant that carries its own
    // signature write their header after the first scan.
    if (IsProgressive(context) || (HasFlag(context, kFlagBufferForm) && HasFlag(context, kFlagVcSignature))) {
        return kResultOk;
    }
    return HasFlag(context, kFlagBufferForm) ? WriteBufferHeader(context) : WriteFileHeader(context);
}

// The page's directory and values come first; then, for a JPEG page of
// several strips or tiles, the tables-only stream that they share; then the
// first strip's header: the proprietary page header, a complete JPEG header
// for a page of one strip, or just the frame and scan headers otherwise.
int32_t WriteTiffStart(CodecContext* context) {
    if (const int32_t result = WriteTiffJpegHeader(context); result != kResultOk) {
        return result;
    }
    // Set only after the directory was written without an error.
    Frame(context).flags |= kFlagTiffDirectoryWritten;
    EncoderPipeline& encoding = Encoding(context);
    if (Frame(context).containerKind == kContainerTiffProprietary) {
        // Taken before the page header is written, so that the first strip's offset and byte count
        // include that header.
        encoding.tiffDataStart = CurrentOffset(context);
        return WritePageHeader(context);
    }
    // A non-zero tablesOffset means that the strips share one tables-only stream. The first
    // strip's header then leaves the tables out; otherwise it has to carry them itself.
    const bool sharedTables = encoding.tiffPage.tablesOffset != 0;
    if (sharedTables) {
        if (const int32_t result = WriteJpegHeaders(context, true); result != kResultOk) {
            return result;
        }
    }
    // Taken after the shared tables and before the strip's own header: the tables belong to no
    // strip, while the header counts as part of the first one.
    encoding.tiffDataStart = CurrentOffset(context);
    return WriteStreamStart(context, !sharedTables);
}

// For a progressive stream in a JPEG or proprietary container, success here means only that the
// header was put off. WriteProgressiveHeader writes it later, when FinishImage ends a run.
int32_t WriteStreamHeader(CodecContext* context) {
    switch (Frame(context).containerKind) {
        case kContainerProprietary:
            return WriteProprietaryStart(context);
        case kContainerJpeg:
            return IsProgressive(context) ? kResultOk : WriteStreamStart(context, true);
        case kContainerTiff:
            return WriteTiffStart(context);
        case kContainerTiffProprietary:
            return IsProgressive(context) ? kResultOk : WriteTiffStart(context);
        default:
            return kResultBadStream;
    }
}

// Strips of a TIFF page hold whole MCU rows, so that each strip's frame
// starts on an MCU boundary of the image.
int32_t CheckStripHeight(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const uint32_t mcuHeight = Bands(context).mcuPixelHeight;
    // A page in a single strip needs no alignment, and the test for a zero MCU height protects the
    // remainder below. With 16-row MCUs a strip height of 64 passes, while 100 is refused because
    // 4 rows are left over.
    if (!IsTiffContainer(context) || frame.stripHeight >= frame.imageHeight || mcuHeight == 0) {
        return kResultOk;
    }
    return static_cast<uint32_t>(frame.stripHeight) % mcuHeight == 0 ? kResultOk : kResultBadStripSize;
}

// The first strip starts where the data does; for a page stored as one
// single strip that is the stream itself.
void StartFirstStrip(CodecContext* context) {
    // Writes entry 0 without a check, so AllocateStripLists must have succeeded and the header
    // must already be in the output.
    EncoderPipeline& encoding = Encoding(context);
    ByteWindow& window = Window(context);
    const uint32_t current = CurrentOffset(context);
    window.outputCount = 0;
    if (HasFlag(context, kFlagSingleStrip)) {
        encoding.stripOffsets[0] = current;
    } else {
        encoding.stripOffsets[0] = encoding.tiffDataStart;
        // The header bytes already written count towards this strip. With the data starting at
        // 1000 and the current offset at 1600, the strip begins at 1000 and outputCount starts at
        // 600.
        window.outputCount = current - encoding.tiffDataStart;
    }
    // Entry 0 of the offsets is filled but its byte count is still open. From here on offsetCursor
    // stays one ahead of countCursor while a strip is being written.
    encoding.offsetCursor = 1;
    encoding.countCursor = 0;
}

// Lossless rows are read in place; their coder keeps a predictor row instead of an MCU.
int32_t AllocateCodingBuffers(CodecContext* context) {
    // The work buffer is needed in both modes; only the second buffer depends on whether the
    // coding is lossless.
    if (const int32_t result = AllocateWorkBuffer(context); result != kResultOk) {
        return result;
    }
    return IsLossless(context) ? AllocateLosslessRows(context) : AllocateMcuBuffer(context);
}

void RecordStripEnd(CodecContext* context, uint32_t end) {
    EncoderPipeline& encoding = Encoding(context);
    // The test ignores any call beyond the last strip. Otherwise the length is the distance from
    // the strip's recorded offset: a start of 1000 and an end of 5200 store 4200.
    if (encoding.countCursor < encoding.stripCount) {
        encoding.stripByteCounts[encoding.countCursor] = end - encoding.stripOffsets[encoding.countCursor];
        ++encoding.countCursor;
    }
}

// Fills a tile cut by the image's bottom edge up to its full height.
int32_t PadTile(CodecContext* context);

int32_t StartNextStrip(CodecContext* context) {
    const bool singleStrip = HasFlag(context, kFlagSingleStrip);
    // Padding adds entropy-coded blocks to the old tile, so it must come before the EOI. It also
    // relies on tileTop still naming the old tile, which is why that changes only further down.
    if (const int32_t result = PadTile(context); result != kResultOk) {
        return result;
    }
    // With kFlagSingleStrip the data runs on without EOI or new headers, so only the pending bits
    // are written out before the boundary is measured.
    if (const int32_t result = singleStrip ? FlushBitWriter(context) : WriteEoi(context); result != kResultOk) {
        return result;
    }
    EncoderPipeline& encoding = Encoding(context);
    // The band has already moved on, so its top is the top of the new strip; SetStripFrame and the
    // next PadTile work from it.
    encoding.tileTop = Bands(context).bandTop;
    // One offset serves twice, as the end of the old strip and the start of the new one. It is
    // read before the new headers are written, so those belong to the new strip.
    const uint32_t end = CurrentOffset(context);
    RecordStripEnd(context, end);
    if (encoding.offsetCursor < encoding.stripCount) {
        encoding.stripOffsets[encoding.offsetCursor++] = end;
    }
    Window(context).outputCount = 0;
    if (!singleStrip) {
        SetStripFrame(context);
        if (const int32_t result = WriteStreamStart(context, false); result != kResultOk) {
            return result;
        }
        // Every strip is a stream of its own, whose restart markers start again at 0.
        StartRestartCounting(context);
    }
    return StartEntropyCoding(context);
}

// The parts of the current band inside the image.
void MeasureBand(CodecContext* context) {
    // Must run after every move of the band, because EncodeBand counts pendingColumns down to 0.
    // An image 100 pixels wide with a band from 96 to 112 leaves 4 columns; a band wholly outside
    // gives 0 instead of a wrapped difference.
    const BandGeometry& bands = Bands(context);
    EncoderPipeline& encoding = Encoding(context);
    const uint32_t right = std::min(bands.bandRight, ImageWidth(context));
    const uint32_t bottom = std::min(bands.bandBottom, ImageHeight(context));
    encoding.pendingColumns = right > bands.bandLeft ? right - bands.bandLeft : 0;
    encoding.pendingRows = bottom > bands.bandTop ? bottom - bands.bandTop : 0;
}

bool BandVisible(CodecContext* context) {
    const EncoderPipeline& encoding = Encoding(context);
    return encoding.pendingColumns > 0 && encoding.pendingRows > 0;
}

// Right and bottom edges are clipped to the image before they are compared, so a band that
// overhangs to 112 still fits a load ending at 100 when the image is 100 wide. Left and top are
// compared as they are, since EncodeBand subtracts the load's origin from them.
bool BandInsideLoad(CodecContext* context) {
    const BandGeometry& bands = Bands(context);
    const uint32_t width = ImageWidth(context);
    const uint32_t height = ImageHeight(context);
    return bands.bandLeft >= bands.loadLeft && bands.bandTop >= bands.loadTop &&
           std::min(bands.bandRight, width) <= std::min(bands.loadRight, width) &&
           std::min(bands.bandBottom, height) <= std::min(bands.loadBottom, height);
}

// A lossless band is one image row.
int32_t EncodeBandPiece(CodecContext* context, uint32_t pixels, uint32_t rows, uint8_t* const* rowPointers) {
    // Lossless is tested first and so takes precedence if the progressive flag is set as well.
    if (IsLossless(context)) {
        return EncodeLosslessRow(context, pixels, rows, rowPointers);
    }
    if (IsProgressive(context)) {
        return EncodeProgressiveRow(context, pixels, rows, rowPointers);
    }
    return EncodeMcuRow(context, pixels, rows, rowPointers);
}

// Codes the visible part of the current band in pieces of at most bandWidth pixels. The caller
// must have checked that the band lies inside the load, because the row indexes below count from
// the load's top.
int32_t EncodeBand(CodecContext* context, uint8_t* const* loadRows) {
    const BandGeometry& bands = Bands(context);
    EncoderPipeline& encoding = Encoding(context);
    // Limits the loops to the local array and to the rows that the image really has; entries past
    // the count stay null.
    const uint32_t count = std::min({encoding.pendingRows, Kernels(context).mcuHeight, kMaxMcuRows});
    const uint32_t firstRow = bands.bandTop - bands.loadTop;
    const uint32_t intoLoad = RowBytesOf(context, bands.bandLeft - bands.loadLeft);
    uint8_t* rows[kMaxMcuRows] = {};
    for (uint32_t r = 0; r < count; ++r) {
        // With a band at row 48 in a load that starts at row 32, the first pointer is
        // loadRows[16]. The pointer array is read even in the later runs of a progressive stream,
        // so the caller must still supply it then.
        rows[r] = loadRows[firstRow + r] + intoLoad;
    }
    while (encoding.pendingColumns > 0) {
        // For 100 pending columns and a band width of 48 the pieces are 48, 48 and 4. The loop
        // relies on bandWidth not being 0.
        const uint32_t pixels = std::min(encoding.pendingColumns, bands.bandWidth);
        if (const int32_t result = EncodeBandPiece(context, pixels, encoding.pendingRows, rows); result != kResultOk) {
            return result;
        }
        encoding.pendingColumns -= pixels;
        // The pointers move on only if another piece follows, because the last piece may be
        // narrower than bandRowBytes.
        if (encoding.pendingColumns > 0) {
            for (uint32_t r = 0; r < count; ++r) {
                rows[r] += encoding.bandRowBytes;
            }
        }
    }
    return kResultOk;
}

// The rectangle is left, top, right, bottom, with the far edges exclusive and clipped, so the
// caller is not asked for pixels past the image's right or bottom edge.
NextBand CutLoad(CodecContext* context) {
    const BandGeometry& bands = Bands(context);
    return {static_cast<int32_t>(bands.loadLeft), static_cast<int32_t>(bands.loadTop),
            static_cast<int32_t>(std::min(bands.loadRight, ImageWidth(context))),
            static_cast<int32_t>(std::min(bands.loadBottom, ImageHeight(context)))};
}

int32_t FinishStream(CodecContext* context) {
    switch (Frame(context).containerKind) {
        case kContainerProprietary:
            return FinishBufferStream(context);
        case kContainerJpeg:
            return WriteEoi(context);
        case kContainerTiff:
            // The last tile is not followed by a StartNextStrip, so its padding has to happen
            // here, before the EOI.
            if (const int32_t result = PadTile(context); result != kResultOk) {
                return result;
            }
            // An old-style page's strip is a whole interchange stream, which
            // readers expect to end with EOI as any other.
            return WriteEoi(context);
        case kContainerTiffProprietary:
            if (const int32_t result = FinishBufferStream(context); result != kResultOk) {
                return result;
            }
            return FlushBitWriter(context);
        default:
            return kResultBadStream;
    }
}

int32_t FlushOutputWindow(CodecContext* context) {
    uint8_t* pointer = nullptr;
    uint32_t count = 0;
    // The pointer and count are only there because OutputControl takes them; a flush uses neither
    // result here.
    return OutputControl(context, &pointer, 0, &count, kOutputFlush);
}

// The strips are complete: their data leaves the scrambled region, and the
// page's directory learns where they are.
int32_t FinishTiffPage(CodecContext* context) {
    // The flush comes before scrambleStart changes, so that strip data still in the window goes
    // out under the old setting.
    if (const int32_t result = FlushOutputWindow(context); result != kResultOk) {
        return result;
    }
    Frame(context).scrambleStart = kNoScrambledRegion;
    // The last strip has no successor to close it. Its byte count must be stored before
    // PatchStripArrays puts the lists into the page's directory.
    RecordStripEnd(context, CurrentOffset(context));
    return PatchStripArrays(context);
}

// A proprietary stream carries no DQT segment, yet its embedded frame
// header names each component's quantisation table: the distinct tables are
// numbered in order of first use, as the DQT writer would.
void NumberQuantTables(CodecContext* context) {
    // Components whose tables compare equal share a number. Tables A, B, A, C give 0, 1, 0, 2: the
    // third component finds A at position 0, and the fourth takes the next free number.
    const MarkerState& marker = Markers(context);
    uint32_t* numbers = Encoder(context).quantTableNumbers;
    const uint32_t components = std::min(Kernels(context).mcuComponents, kSlotCount);
    uint32_t distinct = 0;
    for (uint32_t c = 0; c < components; ++c) {
        numbers[c] = distinct;
        for (uint32_t earlier = 0; earlier < c; ++earlier) {
            if (marker.quantTable[earlier] == marker.quantTable[c]) {
                numbers[c] = numbers[earlier];
                break;
            }
        }
        // Numbers already given out are all below distinct, so equality means that no earlier
        // component matched and a new table was counted.
        if (numbers[c] == distinct) {
            ++distinct;
        }
    }
}

// A progressive stream's header waits for the first scan's optimised tables.
int32_t WriteProgressiveHeader(CodecContext* context) {
    // Handed to EndProgressiveRun as a callback. Since StartEncoder skips StartFirstStrip for
    // progressive streams, the first strip is opened here once the header has been written.
    int32_t result = kResultOk;
    switch (Frame(context).containerKind) {
        case kContainerProprietary:
            NumberQuantTables(context);
            result = WriteFileHeader(context);
            break;
        case kContainerJpeg:
            result = WriteStreamStart(context, true);
            break;
        case kContainerTiffProprietary:
            NumberQuantTables(context);
            result = WriteTiffStart(context);
            break;
        default:
            return kResultBadStream;
    }
    if (result == kResultOk) {
        StartFirstStrip(context);
    }
    return result;
}

int32_t FinishImage(CodecContext* context, NextBand* next) {
    if (IsProgressive(context)) {
        bool more = false;
        // Rows of a progressive image may need several runs, so reaching the end of the image
        // doesn't yet mean that the stream is complete.
        if (const int32_t result = EndProgressiveRun(context, WriteProgressiveHeader, &more); result != kResultOk) {
            return result;
        }
        // The state stays kEncoderRunning on this path, so the caller's next EncodeRows starts the
        // next run.
        if (more) {
            // Every further run codes from the store: the caller hands the
            // first load's rows again, which are not read.
            MeasureBand(context);
            *next = CutLoad(context);
            return kResultOk;
        }
    }
    // The final bits and markers must be written before the current offset is read as the end of
    // the last strip.
    if (const int32_t result = FinishStream(context); result != kResultOk) {
        return result;
    }
    if (IsTiffContainer(context)) {
        if (const int32_t result = FinishTiffPage(context); result != kResultOk) {
            return result;
        }
    } else {
        RecordStripEnd(context, CurrentOffset(context));
    }
    // For a TIFF page this is the second flush; it sends out anything written since the one in
    // FinishTiffPage.
    if (const int32_t result = FlushOutputWindow(context); result != kResultOk) {
        return result;
    }
    // Idle makes a further EncodeRows fail with kResultEncoderNotStarted and lets StartEncoder run
    // again. The rectangle returned has its left edge at 1 and its right edge at 0, which tells
    // the caller that no more rows are wanted.
    Frame(context).decoderState = kEncoderIdle;
    *next = {1, 0, 0, 0};
    return kResultOk;
}

// Codes band after band until the next one needs rows outside the load or the image ends. Only
// those two cases fill in the next rectangle; an error leaves it untouched.
int32_t EncodeLoad(CodecContext* context, uint8_t* const* rowPointers, NextBand* next) {
    for (;;) {
        if (BandVisible(context)) {
            if (const int32_t result = EncodeBand(context, rowPointers); result != kResultOk) {
                return result;
            }
        }
        // Bands wholly outside the image are stepped over without coding. New tiles are handled
        // inside this loop, so a skipped band can't skip the closing of one strip and the opening
        // of the next.
        int32_t outcome = kBandSameTile;
        do {
            outcome = AdvanceBand(context);
            if (outcome == kBandNewTile) {
                if (const int32_t result = StartNextStrip(context); result != kResultOk) {
                    return result;
                }
            }
            MeasureBand(context);
        } while (outcome != kBandImageDone && !BandVisible(context));
        if (outcome == kBandImageDone) {
            return FinishImage(context, next);
        }
        // The band was already advanced, and it stays current while the caller fetches rows: the
        // next EncodeRows begins by coding it.
        if (!BandInsideLoad(context)) {
            NextLoad(context);
            // A load cut at a tile's bottom edge may have shortened the band.
            MeasureBand(context);
            *next = CutLoad(context);
            return kResultOk;
        }
    }
}

// ---------------------------------------------------------------- MCUs

// What every block of one scan position is coded with.
struct ComponentCoder {
    const ForwardQuantTable* quant;
    const HuffmanCode* dc;
    const HuffmanCode* ac;
    uint32_t component;
    // Counted in blocks of 64 samples from the start of sampleArea. It follows component order,
    // which may differ from the order of the scan.
    uint32_t firstBlock;
    uint32_t blocks;
};

// Rebuilt for each MCU row and for padding, so it always reflects the current tables. It borrows
// the tables from the pools and owns nothing; only the first `positions` entries of coders are
// filled.
struct McuCoder {
    GatherKernelChoice gather;
    ForwardDctKernel dct;
    bool twelveBit;
    uint32_t positions;
    ComponentCoder coders[kSlotCount];
};

const void* EncodingForm(CodecContext* context, uint32_t kind, uint32_t component) {
    const TablePool& pool = Pool(context, kind);
    const uint32_t entry = pool.slotMap[component];
    // An entry of 4 or more means that the component has no table, and the null result becomes an
    // error in PrepareMcuCoder. Directions count from 1, hence the subtraction.
    return entry < kSlotCount ? pool.derived[entry][kDirectionEncode - 1] : nullptr;
}

int32_t PrepareMcuCoder(CodecContext* context, McuCoder* coder) {
    const KernelGeometry& kernels = Kernels(context);
    // Only the first entry of the scan script is used: this path codes all its blocks in a single
    // scan.
    const ScanScriptEntry& scan = Encoder(context).scanScript[0];
    coder->gather = SelectGatherKernel(context);
    if (coder->gather.gather == nullptr) {
        return kResultBadLayout;
    }
    coder->dct = SelectForwardDct(Frame(context).processorLevel);
    coder->twelveBit = CodesTwelveBitSamples(context);
    coder->positions = std::min(scan.componentCount, kSlotCount);
    uint32_t firstBlock[kSlotCount] = {};
    for (uint32_t c = 1; c < kSlotCount; ++c) {
        // A running sum of the block counts. With 4, 1 and 1 blocks for the first three
        // components, they start at blocks 0, 4 and 5.
        firstBlock[c] = firstBlock[c - 1] + kernels.blocksPerComponent[c - 1];
    }
    for (uint32_t p = 0; p < coder->positions; ++p) {
        ComponentCoder& position = coder->coders[p];
        // A component number beyond the arrays is clamped to 3, which keeps the lookups below
        // within bounds.
        position.component = std::min(scan.components[p], kSlotCount - 1);
        position.quant = static_cast<const ForwardQuantTable*>(EncodingForm(context, kTableQuant, position.component));
        position.dc = static_cast<const HuffmanCode*>(EncodingForm(context, kTableDc, position.component));
        position.ac = static_cast<const HuffmanCode*>(EncodingForm(context, kTableAc, position.component));
        // The tables are checked once here, so the block loops can use them without testing for
        // null.
        if (position.quant == nullptr) {
            return kResultNoQuantTable;
        }
        if (position.dc == nullptr) {
            return kResultNoDcTable;
        }
        if (position.ac == nullptr) {
            return kResultNoAcTable;
        }
        position.firstBlock = firstBlock[position.component];
        position.blocks = kernels.blocksPerComponent[position.component];
    }
    return kResultOk;
}

// Coefficient must match the transform's slot width, because the samples are read from sampleArea
// with that type. GatherMcu has converted them to this width beforehand.
template <typename Coefficient>
int32_t EncodeComponentBlocks(CodecContext* context, const McuCoder& coder, const ComponentCoder& position) {
    auto* samples = reinterpret_cast<Coefficient*>(context->sampleArea);
    // The predictor lives in the context and not here, so that it carries over from one MCU to the
    // next.
    int32_t* predictor = &Bits(context).dcPredictors[position.component];
    for (uint32_t b = 0; b < position.blocks; ++b) {
        alignas(32) Coefficient coefficients[kBlockSamples];
        Coefficient* block = samples + static_cast<size_t>(position.firstBlock + b) * kBlockSamples;
        coder.dct.transform(block, coefficients, position.quant, coder.twelveBit);
        if (const int32_t result = EncodeBlock(context, coefficients, predictor, position.dc, position.ac);
            result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

// An MCU of at most this many blocks is transformed in pairs where the
// kernel has a paired form, then coded block by block in the usual order.
constexpr uint32_t kPairedMcuBlocks = 10;

struct BlockToCode {
    int16_t* samples;
    const ComponentCoder* position;
};

// Lists blocks in scan order and returns their number, or 11 as soon as an eleventh turns up,
// which tells the caller that the list is incomplete and must not be used. The entries point into
// coder, which has to outlive them.
uint32_t ListMcuBlocks(CodecContext* context, const McuCoder& coder, BlockToCode* blocks) {
    auto* samples = reinterpret_cast<int16_t*>(context->sampleArea);
    uint32_t count = 0;
    for (uint32_t p = 0; p < coder.positions; ++p) {
        const ComponentCoder& position = coder.coders[p];
        for (uint32_t b = 0; b < position.blocks; ++b) {
            if (count == kPairedMcuBlocks) {
                return kPairedMcuBlocks + 1;
            }
            blocks[count++] = {samples + static_cast<size_t>(position.firstBlock + b) * kBlockSamples, &position};
        }
    }
    return count;
}

// A pair may span two components, since each block brings its own quantisation table. Three blocks
// give one pair and a single transform; six give three pairs. Entropy coding waits until all
// transforms are done and then follows the listed order, so the stream is the same as with
// block-by-block coding order.
int32_t EncodeMcuBlocksInPairs(CodecContext* context, const McuCoder& coder, const BlockToCode* blocks,
                               uint32_t count) {
    alignas(32) int16_t coefficients[kPairedMcuBlocks][kBlockSamples];
    for (uint32_t i = 0; i < count; i += 2) {
        // An odd last block has no partner and goes through the single transform.
        if (i + 1 == count) {
            coder.dct.transform(blocks[i].samples, coefficients[i], blocks[i].position->quant, coder.twelveBit);
            break;
        }
        void* const samples[2] = {blocks[i].samples, blocks[i + 1].samples};
        void* const out[2] = {coefficients[i], coefficients[i + 1]};
        const ForwardQuantTable* const tables[2] = {blocks[i].position->quant, blocks[i + 1].position->quant};
        coder.dct.transformPair(samples, out, tables, coder.twelveBit);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const ComponentCoder& position = *blocks[i].position;
        int32_t* predictor = &Bits(context).dcPredictors[position.component];
        if (const int32_t result = EncodeBlock(context, coefficients[i], predictor, position.dc, position.ac);
            result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

int32_t EncodeMcuBlocks(CodecContext* context, const McuCoder& coder) {
    // The paired path reads sampleArea as 16-bit slots, so a transform with wider slots must use
    // the loop below, as must an MCU with more than 10 blocks.
    if (coder.dct.transformPair != nullptr && coder.dct.slotBytes == sizeof(int16_t)) {
        BlockToCode blocks[kPairedMcuBlocks];
        const uint32_t count = ListMcuBlocks(context, coder, blocks);
        if (count <= kPairedMcuBlocks) {
            return EncodeMcuBlocksInPairs(context, coder, blocks, count);
        }
    }
    for (uint32_t p = 0; p < coder.positions; ++p) {
        const int32_t result = coder.dct.slotBytes == sizeof(int32_t)
                                   ? EncodeComponentBlocks<int32_t>(context, coder, coder.coders[p])
                                   : EncodeComponentBlocks<int16_t>(context, coder, coder.coders[p]);
        if (result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

uint32_t GatheredSlotBytes(const GatherKernelChoice& choice) {
    // A kernel marked narrowSlots has 2-byte slots after AdaptGatheredSlots, whatever its
    // slotBytes says.
    return choice.narrowSlots ? sizeof(int16_t) : choice.slotBytes;
}

// One MCU of flat blocks: every block repeats its component's DC value.
int32_t EncodeFlatMcu(CodecContext* context, const McuCoder& coder) {
    for (uint32_t p = 0; p < coder.positions; ++p) {
        const ComponentCoder& position = coder.coders[p];
        int32_t* predictor = &Bits(context).dcPredictors[position.component];
        for (uint32_t b = 0; b < position.blocks; ++b) {
            int32_t block[kBlockSamples] = {};
            // JPEG codes the DC value as a difference from the predictor, so this makes the
            // difference 0; with all AC values at 0 too, the block takes very few bits.
            block[0] = *predictor;
            if (const int32_t result = EncodeBlock(context, block, predictor, position.dc, position.ac);
                result != kResultOk) {
                return result;
            }
        }
    }
    // Padding MCUs count towards the restart interval like any other, or the markers would fall
    // out of step with what a decoder counts.
    return AdvanceRestartCount(context);
}

// The MCU rows of a tile below the image's bottom edge: flat blocks that
// repeat each component's last DC value, so that the tile has its full height.
int32_t PadTile(CodecContext* context) {
    // Only lossy TIFF tiles are padded. Strips need none, because SetStripFrame declares just the
    // rows that remain.
    if (!IsTiffContainer(context) || !IsTiled(context) || IsLossless(context)) {
        return kResultOk;
    }
    const BandGeometry& bands = Bands(context);
    const uint32_t top = Encoding(context).tileTop;
    // With 700 image rows, a tile top of 512 and a tile height of 256, 188 rows are visible. At 16
    // rows per MCU, 12 of the 16 MCU rows are coded and 4 are missing; a 256-pixel tile with
    // 16-pixel MCUs then needs 4 * 16 = 64 flat MCUs.
    const uint32_t visible = std::min(ImageHeight(context) - std::min(top, ImageHeight(context)), bands.tileHeight);
    const uint32_t codedRows = (visible + bands.mcuPixelHeight - 1) / bands.mcuPixelHeight;
    const uint32_t tileRows = bands.tileHeight / bands.mcuPixelHeight;
    if (codedRows >= tileRows) {
        return kResultOk;
    }
    McuCoder coder{};
    if (const int32_t result = PrepareMcuCoder(context, &coder); result != kResultOk) {
        return result;
    }
    const uint32_t mcus = (tileRows - codedRows) * (bands.tileWidth / bands.mcuPixelWidth);
    for (uint32_t m = 0; m < mcus; ++m) {
        if (const int32_t result = EncodeFlatMcu(context, coder); result != kResultOk) {
            return result;
        }
    }
    return kResultOk;
}

}  // namespace

// Fills sampleArea with one MCU in the slot width that the transform expects. visibleRows must not
// exceed kMaxMcuRows, since it indexes the local pointer array.
void GatherMcu(CodecContext* context, const GatherKernelChoice& gather, uint32_t dctSlotBytes,
               uint8_t* const* rowPointers, size_t intoRow, uint32_t visibleColumns, uint32_t visibleRows) {
    const KernelGeometry& kernels = Kernels(context);
    const uint32_t mcuHeight = std::min(kernels.mcuHeight, kMaxMcuRows);
    uint8_t* mcuRows[kMaxMcuRows] = {};
    // An MCU wholly to the right of the image keeps null pointers, because intoRow would point
    // past the end of the row; ExtendPartialMcu then supplies its content.
    if (visibleColumns > 0) {
        for (uint32_t y = 0; y < visibleRows; ++y) {
            mcuRows[y] = rowPointers[y] + intoRow;
        }
    }
    // Only MCUs cut by the image edge are copied; whole ones are read in place.
    if (visibleColumns < kernels.mcuWidth || visibleRows < mcuHeight) {
        ExtendPartialMcu(context, mcuRows, visibleColumns, visibleRows);
    }
    // The order is fixed: the kernel stores its own slot format, AdaptGatheredSlots settles that
    // format, and only then can AdaptSampleSlots convert from the gathered width to the
    // transform's.
    gather.gather(context, mcuRows, context->sampleArea);
    AdaptGatheredSlots(context, gather);
    AdaptSampleSlots(context, GatheredSlotBytes(gather), dctSlotBytes);
}

// The steps build on each other, so their order matters. A failure returns before the state
// changes to running; buffers allocated by then stay in the context for the next start or
// ReleaseEncoderBuffers to free.
int32_t StartEncoder(CodecContext* context) {
    FrameFields& frame = Frame(context);
    if (frame.decoderState != kEncoderIdle) {
        return kResultAlreadyCoding;
    }
    frame.flags &= ~kFlagFullSpectrum;
    ReleaseStripLists(context);
    if (Window(context).flushOutput == nullptr) {
        return kResultNotAttached;
    }
    if (const int32_t result = ResolveEncoderModel(context); result != kResultOk) {
        return result;
    }
    // Needs the resolved colour model and sets bandLimit, so it stands between ResolveEncoderModel
    // and PlanBands.
    DescribeKernelRows(context);
    if (const int32_t result = PlanBands(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = CheckStripHeight(context); result != kResultOk) {
        return result;
    }
    BandGeometry& bands = Bands(context);
    // Valid only after PlanBands. A band of 112 pixels with 16-pixel MCUs holds 7, and
    // EncodeMcuRow codes that many however few are visible.
    bands.mcusPerBand = bands.bandWidth / bands.mcuPixelWidth;
    Encoding(context).bandRowBytes = RowBytesOf(context, bands.bandWidth);
    if (const int32_t result = PrepareEncoderTables(context); result != kResultOk) {
        return result;
    }
    ResetOutputWindow(context);
    if (const int32_t result = AllocateStripLists(context); result != kResultOk) {
        return result;
    }
    // SetStripFrame derives the first strip's height from tileTop, and the header written next
    // declares it.
    Encoding(context).tileTop = 0;
    SetStripFrame(context);
    if (const int32_t result = WriteStreamHeader(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = StartEntropyCoding(context); result != kResultOk) {
        return result;
    }
    // A progressive stream may have no header yet, so its first strip is opened by
    // WriteProgressiveHeader.
    if (!IsProgressive(context)) {
        StartFirstStrip(context);
    }
    if (const int32_t result = AllocateCodingBuffers(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = StartColourConversion(context); result != kResultOk) {
        return result;
    }
    MeasureBand(context);
    // Set last, so that EncodeRows can't run on a half-prepared context.
    frame.decoderState = kEncoderRunning;
    return kResultOk;
}

NextBand FirstLoad(CodecContext* context) { return CutLoad(context); }

int32_t EncodeRows(CodecContext* context, uint8_t* const* rowPointers, NextBand* next) {
    if (Frame(context).decoderState != kEncoderRunning) {
        return kResultEncoderNotStarted;
    }
    const int32_t result = EncodeLoad(context, rowPointers, next);
    // Part of the stream is already written when an error occurs, so further rows are refused
    // until StartEncoder begins again.
    if (result != kResultOk) {
        Frame(context).decoderState = kEncoderIdle;
    }
    return result;
}

// Codes a full band's worth of MCUs from one set of row pointers. `pixels` only says how many
// columns are real; the remaining columns are filled by extension.
int32_t EncodeMcuRow(CodecContext* context, uint32_t pixels, uint32_t rows, uint8_t* const* rowPointers) {
    McuCoder coder{};
    if (const int32_t result = PrepareMcuCoder(context, &coder); result != kResultOk) {
        return result;
    }
    const KernelGeometry& kernels = Kernels(context);
    const uint32_t mcuWidth = kernels.mcuWidth;
    const uint32_t visibleRows = std::min({rows, kernels.mcuHeight, kMaxMcuRows});
    size_t intoRow = 0;
    for (uint32_t m = 0; m < Bands(context).mcusPerBand; ++m) {
        const uint32_t start = m * mcuWidth;
        // For 40 pixels, 16-pixel MCUs and 4 MCUs per band, the visible columns are 16, 16, 8 and
        // 0. The comparison keeps pixels - start from wrapping for the last one.
        const uint32_t visibleColumns = pixels > start ? std::min(mcuWidth, pixels - start) : 0;
        GatherMcu(context, coder.gather, coder.dct.slotBytes, rowPointers, intoRow, visibleColumns, visibleRows);
        if (const int32_t result = EncodeMcuBlocks(context, coder); result != kResultOk) {
            return result;
        }
        // Runs once after each complete MCU, never between the blocks of one, because restart
        // intervals are counted in MCUs.
        if (const int32_t result = AdvanceRestartCount(context); result != kResultOk) {
            return result;
        }
        intoRow += kernels.mcuRowBytes;
    }
    return kResultOk;
}

bool CodesTwelveBitSamples(const CodecContext* context) {
    // The first component decides for the whole image; the precision of the others isn't looked
    // at.
    return context->state.frame.componentBits[0] == kTwelveBitPrecision;
}

void ReleaseEncoderBuffers(CodecContext* context) {
    ReleaseStripLists(context);
    ReleaseProgressiveBuffers(context);
    FreeBlock(Encoding(context).workBuffer);
    // The code list pointed into the work buffer that was just freed, so it must not outlive it.
    Writer(context).codeList = nullptr;
    FreeBlock(context->mcuBuffer);
}

}  // namespace vorn
