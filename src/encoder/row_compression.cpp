// The row-compression entry points: fltStartCompressBuffer sets up an
// encoder and hands out a handle, fltCompressBuffer codes the next batch of
// rows, fltEndCompressBuffer codes what a progressive stream still holds and
// releases everything. The coded bytes go to the host's callback each time
// the output buffer fills or the stream is flushed.
//
// A handle is a token, not an address: it names a slot of a small table of
// live sessions together with the serial number the session got, so that a
// handle that was never given out, or one whose session has ended, is
// answered with a result code instead of being followed.
#include <algorithm>
#include <atomic>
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

constexpr int32_t kNaturalOrder = 1;
constexpr int32_t kTopDown = 1;
constexpr int32_t kFewestInterlacedRows = 9;
constexpr uint32_t kFieldBatchUnit = 16;
constexpr uint32_t kFrameBatchUnit = 8;
constexpr uint32_t kLargestSelector = 6;
constexpr uint32_t kRequestSingleStrip = 0x4000;
constexpr uint32_t kRequestBigEndian = 0x40000;

struct SelectorFormat {
    int32_t code;
    uint32_t containerKind;
    bool progressiveAllowed;
};

constexpr SelectorFormat kSelectorFormats[kLargestSelector + 1] = {
    {5, kContainerProprietary, true}, {10, kContainerJpeg, true},  {11, kContainerTiff, false},
    {21, kContainerJpeg, true},       {22, kContainerTiff, false}, {23, kContainerJpeg, true},
    {24, kContainerTiff, false},
};

struct CompressSession {
    CodecContext* context;
    HostBitmap* bitmap;
    uint32_t rowBytes;
    uint32_t rowsPerCall;
    int64_t rowsRemaining;
    bool interlaced;
    uint8_t** table;
    uint32_t tableEntries;
    // The encoder takes one MCU row at a time, as from fltSave's row buffer;
    // the coded rows that the batches so far supplied.
    uint32_t loadRows;
    uint32_t rowsCoded;
    NextBand next;
    // What the TIFF page writer reads from a save request: the tag list and the comments.
    SaveRequest pageRequest;
};

// ---------------------------------------------------------------- handles

constexpr uint32_t kSlotBits = 10;
constexpr uint32_t kSlotCount = 1u << kSlotBits;
constexpr uint32_t kSlotMask = kSlotCount - 1;
// A slot being filled; every token is at least kSlotCount.
constexpr uint32_t kSlotClaimed = 1;

struct HandleSlot {
    std::atomic<uint32_t> token;
    CompressSession* session;
};

HandleSlot gSlots[kSlotCount];
std::atomic<uint32_t> gSerial{0};

uint32_t NextToken(uint32_t slot) {
    uint32_t serial = 0;
    do {
        serial = (gSerial.fetch_add(1, std::memory_order_relaxed) + 1) & (UINT32_MAX >> kSlotBits);
    } while (serial == 0);
    return serial << kSlotBits | slot;
}

uintptr_t Register(CompressSession* session) {
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        uint32_t expected = 0;
        if (gSlots[slot].token.compare_exchange_strong(expected, kSlotClaimed, std::memory_order_acquire)) {
            gSlots[slot].session = session;
            const uint32_t token = NextToken(slot);
            gSlots[slot].token.store(token, std::memory_order_release);
            return token;
        }
    }
    return 0;
}

CompressSession* Find(uintptr_t handle) {
    const uint64_t token = handle;
    if (token < kSlotCount || token > UINT32_MAX) {
        return nullptr;
    }
    HandleSlot& slot = gSlots[handle & kSlotMask];
    return slot.token.load(std::memory_order_acquire) == handle ? slot.session : nullptr;
}

// Only the first release of a handle frees its session.
bool Unregister(uintptr_t handle) {
    auto expected = static_cast<uint32_t>(handle);
    HandleSlot& slot = gSlots[handle & kSlotMask];
    return slot.token.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------- sessions

void ReleaseSession(CompressSession*& session) {
    if (session == nullptr) {
        return;
    }
    FreeBlock(session->table);
    if (session->context != nullptr) {
        ShutdownCodec(session->context);
        DestroyCodecContext(session->context);
    }
    FreeBlock(session);
}

int32_t CheckRequest(const CompressBufferRequest& request) {
    const HostBitmap* bitmap = request.bitmap;
    if (bitmap == nullptr || request.outputCallback == nullptr || request.outputBuffer == nullptr) {
        return kResultMissingArgument;
    }
    if (request.rowBytesPerCall == 0 || request.outputBufferSize == 0) {
        return kResultTooSmallOrBadBatch;
    }
    const int32_t bits = bitmap->bitsPerPixel;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        return kResultMissingArgument;
    }
    if ((bits != 8 && bitmap->order != kNaturalOrder) || bitmap->orientation != kTopDown) {
        return kResultTooSmallOrBadBatch;
    }
    if (request.formatSelector > kLargestSelector) {
        return kResultMissingArgument;
    }
    return bitmap->width > 0 && bitmap->height > 0 ? kResultOk : kResultBadSize;
}

// Batches are whole MCU rows of the stream: 8 frame rows, 16 when only every
// second row is coded.
int32_t MeasureBatches(CompressSession& session, const CompressBufferRequest& request) {
    const HostBitmap& bitmap = *request.bitmap;
    const uint64_t rowBytes = static_cast<uint64_t>(bitmap.bitsPerPixel / 8) * static_cast<uint32_t>(bitmap.width);
    if (rowBytes > UINT32_MAX) {
        return kResultBadSize;
    }
    session.rowBytes = static_cast<uint32_t>(rowBytes);
    session.rowsPerCall = static_cast<uint32_t>(request.rowBytesPerCall / rowBytes);
    const uint32_t unit = session.interlaced ? kFieldBatchUnit : kFrameBatchUnit;
    if (session.rowsPerCall == 0 || session.rowsPerCall % unit != 0) {
        return kResultTooSmallOrBadBatch;
    }
    session.rowsRemaining = bitmap.height;
    return kResultOk;
}

uint32_t CodedRows(const CompressSession& session) {
    return static_cast<uint32_t>(session.interlaced ? (session.bitmap->height + 1) / 2 : session.bitmap->height);
}

// Sampling taller than 8 rows makes taller MCU rows: a batch that is not a
// whole number of them would leave an MCU row half supplied, unless one
// batch holds the whole image.
int32_t CheckMcuRows(CompressSession& session, uint32_t layout) {
    const uint32_t mcuHeight = kSamplingLayouts[std::min<uint32_t>(layout, kLayoutCount - 1)].mcuHeight;
    session.loadRows = std::max<uint32_t>(std::min(mcuHeight, session.tableEntries), 1);
    const bool whole = mcuHeight == 0 || session.tableEntries % mcuHeight == 0;
    return whole || session.tableEntries >= CodedRows(session) ? kResultOk : kResultTooSmallOrBadBatch;
}

void DescribeImage(CompressSession& session, const CompressBufferRequest& request, int32_t quality) {
    CodecContext* context = session.context;
    const HostBitmap& bitmap = *request.bitmap;
    FrameFields& frame = Frame(context);
    frame.processorLevel = DetectProcessorLevel();
    frame.densityUnit = kDensityPerInch;
    frame.xDensity = static_cast<uint32_t>(std::max(bitmap.xResolution, 0));
    frame.yDensity = static_cast<uint32_t>(std::max(bitmap.yResolution, 0));
    frame.imageWidth = bitmap.width;
    frame.fullHeight = bitmap.height;
    frame.imageHeight = session.interlaced ? (bitmap.height + 1) / 2 : bitmap.height;
    frame.orientation = bitmap.orientation;
    context->state.proprietary.qualityNumber = static_cast<uint32_t>(quality);
    context->state.proprietary.interlaced = session.interlaced ? 1 : 0;
    EncoderState& encoder = Encoder(context);
    encoder.comment = CommentOf(request.commentRecord, &encoder.commentLength);
}

void ApplyFormat(CompressSession& session, const CompressBufferRequest& request, int32_t quality) {
    CodecContext* context = session.context;
    FrameFields& frame = Frame(context);
    const SelectorFormat& format = kSelectorFormats[request.formatSelector];
    frame.containerKind = format.containerKind;
    frame.passes = request.passes;
    if (format.progressiveAllowed && request.passes != 0 && quality != 0) {
        frame.flags |= kFlagProgressive;
    }
    if (format.containerKind != kContainerProprietary && quality == 0) {
        frame.flags |= kFlagLossless;
    }
    if ((request.flags & kRequestSingleStrip) != 0 && format.containerKind == kContainerTiff) {
        frame.flags |= kFlagSingleStrip;
    }
    if (format.containerKind == kContainerTiff) {
        TiffPageLayout& page = Encoding(context).tiffPage;
        page.newFile = true;
        page.byteOrder = (request.flags & kRequestBigEndian) != 0 ? 'M' : 'I';
        session.pageRequest.tagList = request.tagList;
        session.pageRequest.commentRecord = request.commentRecord;
        Encoding(context).saveRequest = &session.pageRequest;
    }
}

void AttachCallback(CompressSession& session, const CompressBufferRequest& request) {
    AttachCallbackOutput(session.context, request.outputCallback, request.bitmap, request.userValue,
                         request.outputBuffer, request.outputBufferSize);
}

// Every load of the encoder is whole rows of the image, one MCU row high
// (or what is left of the image).
bool IsRowLoad(const CompressSession& session, const NextBand& load) {
    const int32_t width = Frame(session.context).imageWidth;
    const int64_t bottom = std::min<int64_t>(static_cast<int64_t>(load.top) + session.loadRows, CodedRows(session));
    return load.left == 0 && load.right == width && load.bottom == bottom;
}

int32_t StartSession(CompressSession& session, CompressBufferRequest& request) {
    const int32_t format = kSelectorFormats[request.formatSelector].code;
    const auto bits = static_cast<uint32_t>(request.bitmap->bitsPerPixel);
    uint32_t layout = 0;
    uint32_t interlaced = 0;
    uint32_t* interlacing = request.bitmap->height >= kFewestInterlacedRows ? &interlaced : nullptr;
    // The record is packed: its quality is mapped in a copy and written back.
    int32_t quality = request.quality;
    if (const int32_t result = MapSaveQuality(format, bits, &quality, &layout, interlacing); result != kResultOk) {
        return result;
    }
    request.quality = quality;
    session.interlaced = interlaced != 0;
    if (const int32_t result = MeasureBatches(session, request); result != kResultOk) {
        return result;
    }
    session.tableEntries = session.interlaced ? session.rowsPerCall / 2 : session.rowsPerCall;
    if (const int32_t result = CheckMcuRows(session, layout); result != kResultOk) {
        return result;
    }
    CodecContext* context = session.context;
    ResetCodecDefaults(context, layout);
    DescribeImage(session, request, quality);
    ApplyFormat(session, request, quality);
    AttachCallback(session, request);
    SetPrecisionWords(Frame(context), bits);
    Restarts(context).declaredRestartInterval = 0;
    Frame(context).scrambleStart = kNoScrambledRegion;
    BandGeometry& bands = Bands(context);
    bands.rowBufferWidth = static_cast<uint32_t>(request.bitmap->width);
    bands.rowBufferRows = session.loadRows;
    session.table = static_cast<uint8_t**>(KernelAlloc(session.tableEntries * sizeof(uint8_t*)));
    if (session.table == nullptr) {
        return kResultNoMemory;
    }
    if (const int32_t result = StartEncoder(context); result != kResultOk) {
        return result;
    }
    session.next = FirstLoad(context);
    return IsRowLoad(session, session.next) ? kResultOk : kResultTooSmallOrBadBatch;
}

int32_t StartCompress(CompressBufferRequest& request) {
    if (const int32_t result = CheckRequest(request); result != kResultOk) {
        return result;
    }
    auto* session = static_cast<CompressSession*>(KernelAllocClear(sizeof(CompressSession), 1));
    if (session == nullptr) {
        return kResultNoMemory;
    }
    session->bitmap = request.bitmap;
    session->context = CreateCodecContext();
    int32_t result = session->context != nullptr ? StartSession(*session, request) : kResultNoMemory;
    uintptr_t handle = 0;
    if (result == kResultOk) {
        handle = Register(session);
        result = handle != 0 ? kResultOk : kResultNoMemory;
    }
    if (result != kResultOk) {
        ReleaseSession(session);
        return result;
    }
    request.handle = handle;
    return kResultSuccess;
}

// The table points at the batch's rows; an interlaced image codes only
// those of its first field.
void PointTableAtBatch(CompressSession& session, const uint8_t* rows) {
    const uint32_t step = session.interlaced ? 2 : 1;
    for (uint32_t i = 0; i < session.tableEntries; ++i) {
        session.table[i] = const_cast<uint8_t*>(rows) + static_cast<size_t>(i) * step * session.rowBytes;
    }
}

// The host's callback refused a chunk: its answer is the call's result.
int32_t HostAnswerOr(const CompressSession& session, int32_t result) {
    const CallbackSinkState& sink = session.context->memory.callback;
    return sink.refused ? sink.answer : result;
}

bool Finished(const NextBand& load) { return load.right <= load.left; }

// The loads of the batch, MCU row by MCU row; a progressive stream's next
// run starts again at the top, after the last batch.
int32_t EncodeBatch(CompressSession& session) {
    const uint32_t top = session.rowsCoded;
    const uint64_t end = static_cast<uint64_t>(top) + session.tableEntries;
    while (!Finished(session.next) && static_cast<uint32_t>(session.next.top) >= top &&
           static_cast<uint32_t>(session.next.top) < end) {
        if (!IsRowLoad(session, session.next) || static_cast<uint64_t>(session.next.bottom) > end) {
            return kResultTooSmallOrBadBatch;
        }
        uint8_t* const* rows = session.table + (static_cast<uint32_t>(session.next.top) - top);
        if (const int32_t result = EncodeRows(session.context, rows, &session.next); result != kResultOk) {
            return result;
        }
    }
    session.rowsCoded = static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
    // A sequential stream is complete with its last band.
    return Finished(session.next) ? DeliverCallbackOutput(session.context) : kResultOk;
}

int32_t CompressRows(CompressSession& session, const uint8_t* rows) {
    // Every image row has been supplied: a further batch has no rows to go to.
    if (session.rowsRemaining <= 0 || Finished(session.next)) {
        return kResultTooSmallOrBadBatch;
    }
    PointTableAtBatch(session, rows);
    if (const int32_t result = EncodeBatch(session); result != kResultOk) {
        return HostAnswerOr(session, result);
    }
    session.rowsRemaining -= session.rowsPerCall;
    return kResultSuccess;
}

// The scans a progressive stream still holds come from its coefficient
// store; the rows handed again are not read.
int32_t FinishStream(CompressSession& session) {
    if (session.rowsRemaining > 0) {
        return kResultRowsMissing;
    }
    while (session.next.right > session.next.left) {
        if (const int32_t result = EncodeRows(session.context, session.table, &session.next); result != kResultOk) {
            return HostAnswerOr(session, result);
        }
    }
    const int32_t result = DeliverCallbackOutput(session.context);
    return result == kResultOk ? kResultSuccess : HostAnswerOr(session, result);
}

}  // namespace

}  // namespace vorn

using namespace vorn;

extern "C" {

VORNFLT_API int32_t VORN_CALL fltStartCompressBuffer(CompressBufferRequest* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    return StartCompress(*request);
}

VORNFLT_API int32_t VORN_CALL fltCompressBuffer(CompressRowsRecord* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    CompressSession* session = Find(request->handle);
    if (session == nullptr) {
        return kResultMissingArgument;
    }
    if (request->rows == nullptr) {
        return kResultNoMemory;
    }
    return CompressRows(*session, request->rows);
}

VORNFLT_API int32_t VORN_CALL fltEndCompressBuffer(CompressHandleRecord* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    CompressSession* session = Find(request->handle);
    if (session == nullptr || !Unregister(request->handle)) {
        return kResultMissingArgument;
    }
    const int32_t result = FinishStream(*session);
    ReleaseSession(session);
    return result;
}

}  // extern "C"
