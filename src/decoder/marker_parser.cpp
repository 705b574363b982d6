/*
 * Walks the marker segments of a JPEG stream up to its first scan and hands each payload to the
 * handler for its marker. Three entry points read a whole stream, a bounded block of tables, or
 * segments at the current position, and all run the same loop with different limits. Each turn
 * normalises the pair in markerBytes, reads the payload into the context's segment buffer,
 * dispatches it, shows it to the marker hook and then applies the seek or resync the handler asked
 * for. The loop expects a pair already in markerBytes, so every caller fetches one first.
 */
#include "decoder/marker_parser.h"

#include <cstring>

#include "decoder/application_segments.h"
#include "decoder/count_segments.h"
#include "decoder/frame_segments.h"
#include "decoder/marker_search.h"
#include "decoder/segment_input.h"
#include "decoder/table_segments.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

// Which reader runs the segment loop: the markers each accepts differ.
enum class SegmentReader { kStream, kTables, kEmbedded };

// SOI, EOI, the restart markers and the extension range stand alone; reading a length after one of
// them would swallow the bytes that follow it.
bool HasLength(uint8_t code) {
    return !(code == kSoi || code == kEoi || (code >= kRst0 && code <= kRst7) ||
             (code >= kExtensionFirst && code <= kExtensionLast));
}

// Narrower than the dispatcher: SOF3 and the application segments, which HandleSegment takes, end
// an embedded read with kResultBadStream.
bool AcceptedByEmbeddedReader(uint8_t code) {
    switch (code) {
        case kSof0:
        case kSof1:
        case kSof2:
        case kDht:
        case kSoi:
        case kEoi:
        case kSos:
        case kDqt:
        case kDnl:
        case kDri:
        case kComment:
            return true;
        default:
            return false;
    }
}

// `limit` counts the bytes left from the length field on, so it is compared with the declared
// length, which includes that field. For a marker without a length, the segment stays empty and
// starts right after the pair.
int32_t ReadSegment(CodecContext* context, uint8_t code, uint32_t limit, Segment* segment) {
    *segment = {code, context->segmentBuffer, 0, CurrentOffset(context)};
    // Cleared first, so that a marker without a length or a failed read does not leave the
    // previous segment's length behind.
    Markers(context).segmentLength = 0;
    if (!HasLength(code)) {
        return kResultOk;
    }
    if (context->segmentBuffer == nullptr) {
        return kResultNotAttached;
    }
    uint8_t field[2];
    if (const int32_t result = ReadInput(context, field, 2); result != kResultOk) {
        return result;
    }
    const uint32_t declared = Be16(field);
    // The declared length counts its own two bytes: 67 means 65 bytes of payload and 2 an empty
    // segment. Anything smaller would wrap the subtraction below.
    if (declared < 2) {
        return code == kDqt ? kResultNoQuantTable : kResultBadStream;
    }
    if (declared > limit) {
        return kResultBadStream;
    }
    segment->length = declared - 2;
    // Taken after the length field, so it is the stream offset of the first payload byte.
    segment->start = CurrentOffset(context);
    Markers(context).segmentLength = segment->length;
    return ReadInput(context, context->segmentBuffer, segment->length);
}

// Chooses the handler by marker code. Requests to move the stream or to stop at a scan travel in
// `outcome`; the returned code is kept by TakeSegment until the hook has run.
int32_t HandleSegment(CodecContext* context, const Segment& segment, SegmentOutcome& outcome) {
    const uint8_t code = segment.code;
    if (code >= kApp0 && code <= kApp15) {
        ReadApplicationSegment(context, segment, outcome);
        return kResultOk;
    }
    if (code >= kExtensionFirst && code <= kExtensionLast) {
        outcome.resync = true;
        return kResultOk;
    }
    switch (code) {
        case kSof0:
        case kSof1:
        case kSof2:
        case kSof3:
            // Once the frame is no longer open, a further frame header is passed over without an
            // error. Its payload has already been read, so the stream stands behind it.
            if (!FrameStillOpen(context)) {
                return kResultOk;
            }
            NoteCodingProcess(context, code);
            return HandleFrameHeader(context, segment, outcome);
        case kDht:
            return HandleHuffmanSegment(context, segment, outcome);
        case kSoi:
            return kResultOk;
        case kSos:
            return HandleScanHeader(context, segment, outcome);
        case kDqt:
            return HandleQuantSegment(context, segment);
        case kDnl:
            return HandleLineCount(context, segment);
        case kDri:
            return HandleRestartInterval(context, segment);
        case kComment:
            return HandleComment(context, segment, outcome);
        default:
            // A restart marker between segments has no payload to step over, so the loop searches
            // for the next marker instead of failing.
            if (code >= kRst0 && code <= kRst7) {
                outcome.resync = true;
                return kResultOk;
            }
            return kResultBadStream;
    }
}

// Brings markerBytes to FF and a marker code: a zero before the FF is
// dropped, and fill bytes FF are stepped over.
int32_t NormaliseMarkerPair(CodecContext* context) {
    uint8_t* bytes = Markers(context).markerBytes;
    for (;;) {
        if (bytes[0] == 0x00 && bytes[1] == kMarkerPrefix) {
            bytes[0] = kMarkerPrefix;
            if (const int32_t result = ReadInput(context, bytes + 1, 1); result != kResultOk) {
                return result;
            }
        }
        if (bytes[0] != kMarkerPrefix) {
            return kResultBadStream;
        }
        if (bytes[1] != kMarkerPrefix) {
            return kResultOk;
        }
        // In FF FF the second byte may be the prefix of the real marker, so it goes back to the
        // stream before the search. The pair read afterwards passes through the same tests again.
        if (const int32_t result = StepBack(context, 1); result != kResultOk) {
            return result;
        }
        if (const int32_t result = SkipToMarker(context); result != kResultOk) {
            return result;
        }
        if (const int32_t result = ReadMarkerPair(context); result != kResultOk) {
            return result;
        }
    }
}

// The seek comes before the resync, so that the marker search starts from the offset the handler
// chose.
int32_t FinishSegment(CodecContext* context, const SegmentOutcome& outcome) {
    if (outcome.resumeAt != kCurrentPosition) {
        if (const int32_t result = SeekInput(context, outcome.resumeAt, 0); result != kResultOk) {
            return result;
        }
    }
    return outcome.resync ? SkipToMarker(context) : kResultOk;
}

// Where the next segment must end: a marker found past the end of a table
// block leaves no room for one.
uint32_t SegmentLimit(CodecContext* context, SegmentReader reader, uint32_t blockEnd) {
    // A declared length has 16 bits, at most 65535, so this limit never rejects one.
    if (reader != SegmentReader::kTables) {
        return UINT32_MAX;
    }
    const uint32_t at = CurrentOffset(context);
    // With the block ending at 100 and the length field at 90 the limit is 10: a declared length
    // of 10 just fits and 11 is refused. A limit of 0 refuses every length.
    return at <= blockEnd ? blockEnd - at : 0;
}

// Reads the segment of the marker in markerBytes, lets its reader and then
// the marker hook see it, and does what the reader asked for.
int32_t TakeSegment(CodecContext* context, uint8_t code, uint32_t limit, bool* startOfScan) {
    Segment segment{};
    if (const int32_t result = ReadSegment(context, code, limit, &segment); result != kResultOk) {
        return result;
    }
    SegmentOutcome outcome;
    // Preset before the handler runs, so that the handler can change the length the hook is told.
    outcome.hookLength = segment.length;
    outcome.result = HandleSegment(context, segment, outcome);
    // The hook runs even when the handler failed, and its own failure code takes precedence over
    // the handler's. A segment that could not be read never gets here.
    if (const MarkerHookFn hook = Frame(context).markerHook; hook != nullptr) {
        if (const int32_t verdict = hook(context, code, outcome.hookLength, context->segmentBuffer);
            verdict != kResultOk) {
            return verdict;
        }
    }
    if (outcome.result != kResultOk) {
        return outcome.result;
    }
    *startOfScan = outcome.startOfScan;
    return FinishSegment(context, outcome);
}

// A table block ends where no further segment fits into it.
bool BlockEnded(CodecContext* context, SegmentReader reader, uint32_t blockEnd) {
    constexpr uint32_t kSmallestSegment = 3;
    if (reader != SegmentReader::kTables) {
        return false;
    }
    const uint32_t at = CurrentOffset(context);
    // The first test guards the subtraction against wrapping. With the block ending at 100, offset
    // 97 leaves three bytes and the loop goes on, while 98 ends it.
    return at >= blockEnd || blockEnd - at < kSmallestSegment;
}

// Runs from the marker pair in markerBytes until the first scan header
// (result 0, the stream at the first entropy-coded byte, *reachedScan set),
// EOI (0), the end of a bounded block (0) or a failure. `blockEnd` bounds the
// table reader.
int32_t RunSegmentLoop(CodecContext* context, SegmentReader reader, uint32_t blockEnd, bool* reachedScan) {
    *reachedScan = false;
    for (;;) {
        if (const int32_t result = NormaliseMarkerPair(context); result != kResultOk) {
            return result;
        }
        const uint8_t code = Markers(context).markerBytes[1];
        // Codes below SOF0 include the 00 of a stuffed FF 00, which is entropy data and not a
        // marker.
        if (code < kSof0 || (reader == SegmentReader::kEmbedded && !AcceptedByEmbeddedReader(code))) {
            return kResultBadStream;
        }
        // Tested before the segment is taken, so the hook is not called for EOI.
        if (code == kEoi) {
            return kResultOk;
        }
        bool startOfScan = false;
        if (const int32_t result = TakeSegment(context, code, SegmentLimit(context, reader, blockEnd), &startOfScan);
            result != kResultOk) {
            return result;
        }
        // A block of tables may hold a whole interchange stream; its scan data
        // is not read as segments.
        if (startOfScan) {
            *reachedScan = true;
            return kResultOk;
        }
        // Checked before the next pair is fetched, so that a finished block is not read beyond its
        // end.
        if (BlockEnded(context, reader, blockEnd)) {
            return kResultOk;
        }
        if (const int32_t result = ReadMarkerPair(context); result != kResultOk) {
            return result;
        }
    }
}

// A stream may open with a comment marker as well as with SOI.
bool IsStartPair(const uint8_t* bytes) {
    return bytes[0] == kMarkerPrefix && (bytes[1] == kSoi || bytes[1] == kComment);
}

// A compound document (an office file) is never searched for an image: the
// two bytes after its D0 CF tell, and the stream is put back before them.
int32_t RefuseCompoundDocument(CodecContext* context) {
    const uint32_t resume = CurrentOffset(context);
    uint8_t next[2] = {0, 0};
    uint32_t delivered = 0;
    if (const int32_t result = ReadAvailable(context, next, 2, &delivered); result != kResultOk) {
        return result;
    }
    // D0 CF 11 E0 opens a compound document. A short read cannot match and falls through to the
    // seek, leaving markerBytes untouched for the caller.
    if (delivered == 2 && next[0] == 0x11 && next[1] == 0xE0) {
        return kResultBadStream;
    }
    return SeekInput(context, resume, 0);
}

// Positions the stream on the start of image and leaves its pair in markerBytes.
int32_t FindStreamStart(CodecContext* context) {
    MarkerState& marker = Markers(context);
    uint8_t* bytes = marker.markerBytes;
    if (const int32_t result = ReadMarkerPair(context); result != kResultOk) {
        return result;
    }
    if (bytes[0] == 0xD0 && bytes[1] == 0xCF) {
        if (const int32_t result = RefuseCompoundDocument(context); result != kResultOk) {
            return result;
        }
    }
    int32_t result = kResultOk;
    if (bytes[0] == 0x18) {
        constexpr int32_t kWrappedStreamByte = 0x9C;
        result = FindStartOfImage(context, kWrappedStreamByte, marker.searchWindow, true);
    } else if (!IsStartPair(bytes)) {
        // The second byte may be the first half of the marker: for 41 FF D8, stepping back one
        // byte lets the search see FF D8.
        if (bytes[1] == kMarkerPrefix && (result = StepBack(context, 1)) != kResultOk) {
            return result;
        }
        result = FindStartOfImage(context, -1, marker.searchWindow, true);
    }
    if (result != kResultOk) {
        return result;
    }
    // `bytes` points into the marker state, so this tests the pair that is there after any search.
    return IsStartPair(bytes) ? kResultOk : kResultBadStream;
}

void ClearSelectors(MarkerState& marker) {
    std::memset(marker.quantSelector, 0, sizeof marker.quantSelector);
    std::memset(marker.dcSelector, 0, sizeof marker.dcSelector);
    std::memset(marker.acSelector, 0, sizeof marker.acSelector);
}

// Overwrites every id, so that none from an earlier frame header carries over into this pass.
void ForgetComponentIds(MarkerState& marker) {
    for (uint32_t& id : marker.componentId) {
        id = 255;
    }
}

}  // namespace

// Reads from the start of image to the first entropy-coded byte. The page number is set last, so a
// failure or an EOI before any scan leaves it as it was.
int32_t ReadJpegHeaders(CodecContext* context) {
    FrameFields& frame = Frame(context);
    MarkerState& marker = Markers(context);
    ClearSelectors(marker);
    ForgetComponentIds(marker);
    marker.jfifSeen = 0;
    if (frame.fillInput == nullptr) {
        return kResultNotAttached;
    }
    if (const int32_t result = FindStreamStart(context); result != kResultOk) {
        return result;
    }
    // EOI before any scan ends the pass as well; there is nothing to prepare then.
    bool reachedScan = false;
    if (const int32_t result = RunSegmentLoop(context, SegmentReader::kStream, 0, &reachedScan);
        result != kResultOk || !reachedScan) {
        return result;
    }
    // Waits until the scan header, because tables may come in any order before it.
    if (const int32_t result = CheckStreamTables(context); result != kResultOk) {
        return result;
    }
    // A height of 0 in the frame header means that the line count is given later, by a DNL
    // segment.
    if (frame.imageHeight == 0) {
        if (const int32_t result = FindLineCount(context); result != kResultOk) {
            return result;
        }
    }
    SetComponentTables(context);
    frame.pageNumber = 1;
    return kResultOk;
}

// Reads the block of `length` bytes at `offset`. Reaching its end, an EOI or a scan header all
// count as success, and no component tables are set up here.
int32_t ReadTableSegments(CodecContext* context, uint32_t offset, uint32_t length, uint32_t* found) {
    constexpr uint32_t kSmallestSegment = 3;
    MarkerState& marker = Markers(context);
    if (found != nullptr) {
        *found = 0;
    }
    if (Frame(context).fillInput == nullptr) {
        return kResultNotAttached;
    }
    marker.jfifSeen = 0;
    if (const int32_t result = SeekInput(context, offset, 0); result != kResultOk) {
        return result;
    }
    if (length < kSmallestSegment) {
        return kResultOk;
    }
    // Set aside and zeroed so that `found` reports this block alone. With 1 seen before and 2 in
    // the block, `found` gets 2 and tablesSeen ends as 3, also when the block fails part-way.
    const uint32_t seenBefore = marker.tablesSeen;
    marker.tablesSeen = 0;
    bool reachedScan = false;
    int32_t result = ReadMarkerPair(context);
    if (result == kResultOk) {
        result = RunSegmentLoop(context, SegmentReader::kTables, offset + length, &reachedScan);
    }
    if (found != nullptr) {
        *found = marker.tablesSeen;
    }
    marker.tablesSeen |= seenBefore;
    return result;
}

// Starts with the marker pair at the current position, without a seek or a search for SOI, and
// leaves the table selectors as they are.
int32_t ReadEmbeddedSegments(CodecContext* context) {
    MarkerState& marker = Markers(context);
    ForgetComponentIds(marker);
    if (Frame(context).fillInput == nullptr) {
        return kResultNotAttached;
    }
    const uint32_t seenBefore = marker.tablesSeen;
    marker.tablesSeen = 0;
    bool reachedScan = false;
    int32_t result = ReadMarkerPair(context);
    if (result == kResultOk) {
        result = RunSegmentLoop(context, SegmentReader::kEmbedded, 0, &reachedScan);
    }
    // Copied before the earlier bits are merged back, since the test below asks about this pass
    // only: tables seen earlier do not satisfy it.
    const uint32_t seenHere = marker.tablesSeen;
    marker.tablesSeen |= seenBefore;
    if (result != kResultOk || !reachedScan) {
        return result;
    }
    if (seenHere == 0) {
        return kResultBadStream;
    }
    SetComponentTables(context);
    Frame(context).pageNumber = 1;
    return kResultOk;
}

}  // namespace vorn
