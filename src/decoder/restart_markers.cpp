/*
 * Handles the JPEG markers met between MCUs: it counts MCUs against the restart interval, acts on
 * headers found inside the data and looks for a place to resume after damage. CheckRestart decides
 * before an MCU whether a marker must be read now; ReadEntropyMarker then reads markers until
 * decoding can go on, the image ends or an error comes up. The helpers share one cursor into the
 * BitReader's current run and fetch further runs as needed, while the counts live in RestartState.
 * After kResultDamagedInterval, SeekRestartMarker provides the marker to resume at, using
 * foundRestart if a number is already stored there.
 */
#include "decoder/restart_markers.h"

#include <algorithm>
#include <cstring>

#include "decoder/huffman_decoder.h"
#include "decoder/marker_parser.h"
#include "decoder/table_pool.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kStuffedZero = 0x00;
constexpr uint8_t kSof0 = 0xC0;
constexpr uint8_t kSof3 = 0xC3;
constexpr uint8_t kDht = 0xC4;
constexpr uint8_t kLastFrameCode = 0xCF;
constexpr uint8_t kRst0 = 0xD0;
constexpr uint8_t kRst7 = 0xD7;
constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kDqt = 0xDB;
constexpr uint8_t kDri = 0xDD;
constexpr uint8_t kLastLenientCode = 0xDF;
// Restart markers cycle through 0 to 7.
constexpr uint32_t kRestartCycle = 8;
// Runs of one-bits this long cannot start a code at an MCU boundary: they are padding.
constexpr uint32_t kPaddingBits = 12;
constexpr uint32_t kPaddingPattern = 0xFFF;

bool IsRestartCode(uint32_t code) { return code >= kRst0 && code <= kRst7; }

bool RunUsedUp(const BitReader& bits) { return bits.entropyCursor == bits.entropyEnd; }

// An interval of 0 turns restarts off and keeps the remainder from dividing by zero. A count of 0
// passes the test just as a full one does: with interval 4, both 0 and 4 are due, so callers have
// to tell the two apart.
bool RestartDue(const RestartState& restart) {
    return restart.restartInterval != 0 && restart.mcuInInterval % restart.restartInterval == 0;
}

// -806 for an interval whose restart marker has still to be found.
int32_t LoseInterval(RestartState& restart) {
    // The full count and the cleared first-MCU flag make the restart due at once, and -1 tells
    // SeekRestartMarker that it has to scan.
    restart.firstMcuOfSegment = 0;
    restart.foundRestart = -1;
    restart.mcuInInterval = restart.restartInterval;
    return kResultDamagedInterval;
}

// Makes sure the current run has a byte; *ended is set when no byte is left.
int32_t EnsureByte(CodecContext* context, bool* ended) {
    BitReader& bits = Bits(context);
    *ended = false;
    if (!RunUsedUp(bits)) {
        return kResultOk;
    }
    if (const int32_t result = TakeEntropyRun(context); result != kResultOk) {
        return result;
    }
    *ended = RunUsedUp(bits);
    return kResultOk;
}

// Copies (or, without a destination, steps over) bytes; *copied tells how
// many before the data ended.
int32_t CopyBytes(CodecContext* context, uint8_t* destination, uint32_t count, uint32_t* copied) {
    BitReader& bits = Bits(context);
    *copied = 0;
    while (*copied < count) {
        if (RunUsedUp(bits)) {
            if (const int32_t result = TakeEntropyRun(context); result != kResultOk) {
                return result;
            }
            if (RunUsedUp(bits)) {
                // An empty run is a proper end in the segment-ended mode alone; the short count
                // then goes back with kResultOk. In another mode it is a read failure.
                if (bits.entropyMode != kFetchSegmentEnded) {
                    return kResultReadFailed;
                }
                bits.endOfImage = 1;
                return kResultOk;
            }
        }
        const auto available = static_cast<uint32_t>(bits.entropyEnd - bits.entropyCursor);
        const uint32_t n = std::min(available, count - *copied);
        if (destination != nullptr) {
            std::memcpy(destination + *copied, bits.entropyCursor, n);
        }
        bits.entropyCursor += n;
        *copied += n;
    }
    return kResultOk;
}

// Like CopyBytes, but a copy cut short by the end of the data fails.
int32_t CopyAll(CodecContext* context, uint8_t* destination, uint32_t count) {
    uint32_t copied = 0;
    if (const int32_t result = CopyBytes(context, destination, count, &copied); result != kResultOk) {
        return result;
    }
    return copied == count ? kResultOk : kResultReadFailed;
}

// Reads a segment's two length bytes; the length counts itself.
int32_t ReadSegmentLength(CodecContext* context, uint32_t* length) {
    uint8_t field[2];
    if (const int32_t result = CopyAll(context, field, 2); result != kResultOk) {
        return result;
    }
    *length = static_cast<uint32_t>(field[0] << 8 | field[1]);
    // Callers subtract 2 from the length, which would wrap for 0 or 1. The bytes 00 43 give 67, so
    // 65 payload bytes follow.
    return *length < 2 ? kResultCorruptData : kResultOk;
}

// Loads a segment's payload before one of the Handle functions is called on it. The buffer must
// hold up to 65,533 bytes, the largest two-byte length less its own two bytes. On success the
// cursor stands just past the segment.
int32_t ReadSegment(CodecContext* context) {
    if (context->segmentBuffer == nullptr) {
        return kResultNotAttached;
    }
    uint32_t length = 0;
    if (const int32_t result = ReadSegmentLength(context, &length); result != kResultOk) {
        return result;
    }
    Markers(context).segmentLength = length - 2;
    return CopyAll(context, context->segmentBuffer, length - 2);
}

// Moves the cursor back; bytes of earlier runs are asked back from the byte
// reader, which stands at the end of the current run.
int32_t StepBack(CodecContext* context, uint32_t distance) {
    BitReader& bits = Bits(context);
    if (static_cast<uint32_t>(bits.entropyCursor - bits.entropyBase) >= distance) {
        bits.entropyCursor -= distance;
        return kResultOk;
    }
    // The stream stands at the end of the run, not at the cursor, so the unread rest is added:
    // stepping back 6 with 10 bytes unread moves the stream by -16, passed as a wrapped unsigned
    // value.
    const uint32_t back = distance + static_cast<uint32_t>(bits.entropyEnd - bits.entropyCursor);
    const uint8_t* unused = nullptr;
    uint32_t count = 0;
    int32_t mode = kFetchMoveBy;
    if (const int32_t result = FetchInput(context, &unused, 0u - back, &count, &mode); result != kResultOk) {
        return result;
    }
    return TakeEntropyRun(context);
}

// Gives the rest of the current run back so that the stream stands just after EOI.
int32_t EndImage(CodecContext* context) {
    BitReader& bits = Bits(context);
    const auto rest = static_cast<uint32_t>(bits.entropyEnd - bits.entropyCursor);
    if (rest != 0) {
        const uint8_t* unused = nullptr;
        uint32_t count = 0;
        int32_t mode = kFetchMoveBy;
        if (const int32_t result = FetchInput(context, &unused, 0u - rest, &count, &mode); result != kResultOk) {
            return result;
        }
        // Empties the run, so that the bytes just handed back are not read from it or handed back
        // again.
        bits.entropyEnd = bits.entropyCursor;
    }
    bits.endOfImage = 1;
    return kResultOk;
}

// The code byte of the next marker, fill bytes 0xFF skipped. *none is set
// when no run at all is left.
int32_t ReadMarkerCode(CodecContext* context, uint8_t* code, bool* none) {
    BitReader& bits = Bits(context);
    *none = false;
    for (;;) {
        if (RunUsedUp(bits)) {
            if (bits.entropyMode == kFetchSegmentEnded) {
                bits.endOfImage = 1;
                return kResultReadFailed;
            }
            if (const int32_t result = TakeEntropyRun(context); result != kResultOk) {
                return result;
            }
            if (RunUsedUp(bits)) {
                bits.endOfImage = 1;
                *none = true;
                return kResultOk;
            }
        }
        *code = *bits.entropyCursor++;
        if (*code != kMarkerPrefix) {
            return kResultOk;
        }
    }
}

// Decides whether restart marker `number` is the one due. Without a declared interval the marker
// is passed over and the counts stay as they are. A match starts a new interval and moves the
// expected number on, with 0 after 7. Anything else, including the right number at the wrong time,
// is damage, and the marker is kept for resumption.
int32_t AcceptRestart(CodecContext* context, uint32_t number, bool expectRestart) {
    RestartState& restart = Restarts(context);
    if (restart.declaredRestartInterval == 0) {
        return kResultOk;
    }
    if (expectRestart && number == restart.expectedRestart) {
        restart.mcuInInterval = 0;
        restart.expectedRestart = (number + 1) % kRestartCycle;
        return kResultOk;
    }
    if (restart.mcuInInterval == 0) {
        restart.mcuInInterval = restart.restartInterval;
    }
    BitReader& bits = Bits(context);
    // ReadMarkerCode has just consumed the code byte from this run, so one step back stays inside
    // it and puts the cursor on the code again, ready to be read as the pending marker.
    --bits.entropyCursor;
    bits.markerPending = 1;
    restart.firstMcuOfSegment = 0;
    restart.foundRestart = static_cast<int32_t>(number);
    return kResultDamagedInterval;
}

// The payload is read before the frame is tested, so that the cursor passes the segment even when
// its header is ignored.
int32_t ReadFrameSegment(CodecContext* context, uint8_t code) {
    if (const int32_t result = ReadSegment(context); result != kResultOk) {
        return result;
    }
    if (!FrameStillOpen(context)) {
        return kResultOk;
    }
    NoteCodingProcess(context, code);
    return HandleFrameHeader(context);
}

int32_t ReadScanSegment(CodecContext* context) {
    if (const int32_t result = ReadSegment(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = HandleScanHeader(context); result != kResultOk) {
        return result;
    }
    // Progressive scans need tables by spectral range: a scan from 0 to 0 prepares DC tables
    // alone, one from 1 to 63 AC tables alone.
    if ((Frame(context).flags & kFlagProgressive) != 0) {
        const MarkerState& marker = Markers(context);
        if (marker.spectralStart == 0) {
            if (const int32_t result = PrepareTables(context, kDirectionDecode, kTableDc); result != kResultOk) {
                return result;
            }
        }
        if (marker.spectralEnd > 0) {
            if (const int32_t result = PrepareTables(context, kDirectionDecode, kTableAc); result != kResultOk) {
                return result;
            }
        }
    }
    RestartState& restart = Restarts(context);
    restart.newScanSeen = 1;
    restart.mcuInInterval = 0;
    return kResultOk;
}

int32_t ReadRestartIntervalSegment(CodecContext* context) {
    if (const int32_t result = ReadSegment(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = HandleRestartInterval(context); result != kResultOk) {
        return result;
    }
    Restarts(context).restartInterval = static_cast<int32_t>(Markers(context).restartInterval);
    return kResultOk;
}

// An SOI inside the data begins another image: the end flag is cleared, the interval returns to
// the declared one in case a DRI segment changed it, and marker numbering starts again at 0.
void RestartImage(CodecContext* context) {
    RestartState& restart = Restarts(context);
    Bits(context).endOfImage = 0;
    restart.mcuInInterval = 0;
    restart.restartInterval = static_cast<int32_t>(restart.declaredRestartInterval);
    restart.expectedRestart = 0;
}

bool HasSegment(uint32_t code) {
    return (code >= kSof0 && code <= kLastFrameCode) || code == kEoi || code == kSos || code == kDqt ||
           code == kDri;
}

// Judges whether two bytes look like the start of a marker. Strict mode takes FF followed by
// anything but 00 or FF. Lenient mode, used while scanning damaged data, wants a code from C0 to
// DF, so a chance FF 12 does not count.
bool EndsAtMarker(const uint8_t* next, bool lenient) {
    if (next[0] != kMarkerPrefix) {
        return false;
    }
    if (lenient) {
        return next[1] >= kSof0 && next[1] <= kLastLenientCode;
    }
    return next[1] != kStuffedZero && next[1] != kMarkerPrefix;
}

// Skips a run of 0xFF bytes that follows a 0xFF. A restart code after the
// run is left for the next pass of the scan, which must find its 0xFF.
int32_t SkipFillBytes(CodecContext* context) {
    BitReader& bits = Bits(context);
    for (;;) {
        ++bits.entropyCursor;
        bool ended = false;
        if (const int32_t result = EnsureByte(context, &ended); result != kResultOk) {
            return result;
        }
        if (ended) {
            return kResultReadFailed;
        }
        // For FF FF D3 the cursor goes back from D3 to the FF before it, where FindPrefix finds
        // the prefix and stops on D3.
        if (*bits.entropyCursor != kMarkerPrefix) {
            return IsRestartCode(*bits.entropyCursor) ? StepBack(context, 1) : kResultOk;
        }
    }
}

// Steps to the byte after the next 0xFF. *ended is set when the data ends first.
int32_t FindPrefix(CodecContext* context, bool* ended) {
    BitReader& bits = Bits(context);
    for (;;) {
        if (const int32_t result = EnsureByte(context, ended); result != kResultOk || *ended) {
            return result;
        }
        const uint8_t* found = static_cast<const uint8_t*>(
            std::memchr(bits.entropyCursor, kMarkerPrefix, static_cast<size_t>(bits.entropyEnd - bits.entropyCursor)));
        if (found == nullptr) {
            bits.entropyCursor = bits.entropyEnd;
            continue;
        }
        bits.entropyCursor = found + 1;
        return EnsureByte(context, ended);
    }
}

// The scan for a restart marker, from a cursor that stands on data (or, with
// `atCode`, on the code byte of a marker).
int32_t ScanForRestart(CodecContext* context, bool atCode) {
    BitReader& bits = Bits(context);
    RestartState& restart = Restarts(context);
    for (;;) {
        if (!atCode) {
            bool ended = false;
            if (const int32_t result = FindPrefix(context, &ended); result != kResultOk) {
                return result;
            }
            if (ended) {
                bits.endOfImage = 1;
                return kResultOk;
            }
        }
        atCode = false;
        const uint8_t code = *bits.entropyCursor;
        if (IsRestartCode(code)) {
            bits.markerPending = 1;
            restart.foundRestart = code - kRst0;
            return kResultOk;
        }
        if (code == kMarkerPrefix) {
            if (const int32_t result = SkipFillBytes(context); result != kResultOk) {
                return result;
            }
            continue;
        }
        ++bits.entropyCursor;
        if (code == kEoi) {
            bits.endOfImage = 1;
            return kResultOk;
        }
        // Skipping a segment by its length keeps payload bytes from being taken for markers. If
        // the length proves false, the cursor returns to just after the code and the scan goes
        // through those bytes.
        if (code != kStuffedZero && code != kSoi) {
            if (const int32_t result = SkipEntropySegment(context, code, true); result != kResultOk) {
                return result;
            }
        }
    }
}

// After the first MCU the count runs from 1 to the interval: 1, 2, 3, 4, then 1 again for interval
// 4. With interval 0 the subtraction takes nothing away and the count just grows, which RestartDue
// ignores.
void CountMcu(RestartState& restart) {
    restart.mcuInInterval += 1;
    if (restart.mcuInInterval > restart.restartInterval) {
        restart.mcuInInterval -= restart.restartInterval;
    }
}

// A damaged segment inside data with restart intervals costs the interval:
// decoding resumes at the next restart marker.
int32_t LoseIntervalToSegment(CodecContext* context) {
    RestartState& restart = Restarts(context);
    restart.firstMcuOfSegment = 0;
    restart.foundRestart = -1;
    const int32_t seek = ScanForRestart(context, false);
    return seek != kResultOk ? seek : kResultDamagedInterval;
}

// Tables whose symbols run into the next marker end at its FF: the reader
// steps back so that the marker is read next.
int32_t ReadHuffmanSegment(CodecContext* context) {
    if (const int32_t result = ReadSegment(context); result != kResultOk) {
        return result;
    }
    uint32_t unread = 0;
    if (const int32_t result = HandleHuffmanTables(context, &unread); result != kResultOk) {
        return result;
    }
    return unread == 0 ? kResultOk : StepBack(context, unread);
}

}  // namespace

// Works in three steps: drop padding, settle a missing or pending marker, count the MCU. An error
// returns before the count. When reading the marker ends the image, the result is kResultOk with
// endOfImage set, and the MCU is not counted.
int32_t CheckRestart(CodecContext* context) {
    BitReader& bits = Bits(context);
    RestartState& restart = Restarts(context);
    if (bits.markerPending == 0) {
        const bool lossless = (Frame(context).flags & kFlagLossless) != 0;
        while (!lossless && bits.markerPending == 0 && bits.bitBuffer >> (32 - kPaddingBits) == kPaddingPattern) {
            if (const int32_t result = SkipBits(context, kPaddingBits); result != kResultOk) {
                return result;
            }
        }
        // A full interval with no marker in sight is lost. A count of 0 is excluded because it
        // satisfies RestartDue at the start of an interval too.
        if (bits.markerPending == 0 && restart.mcuInInterval != 0 && RestartDue(restart)) {
            return LoseInterval(restart);
        }
    }
    // Read before it is cleared: the flag shields this one call, in which a count of 0 would make
    // a pending marker look due.
    const bool firstMcu = restart.firstMcuOfSegment != 0;
    restart.firstMcuOfSegment = 0;
    if (bits.markerPending != 0) {
        const bool due = RestartDue(restart) && !firstMcu;
        // A marker that is not due waits while bits remain, since the MCUs before it may still be
        // in the bit buffer. Once the bits are used up it is read in any case, and `due` says
        // whether a restart marker is acceptable there.
        if (bits.bitsValid <= 0 || due) {
            uint32_t code = 0;
            if (const int32_t result = ReadEntropyMarker(context, &code, due); result != kResultOk) {
                return result;
            }
            if (bits.endOfImage != 0) {
                return kResultOk;
            }
            if (const int32_t result = StartBitReader(context); result != kResultOk) {
                return result;
            }
            ResetPredictors(context);
        }
    }
    CountMcu(restart);
    return kResultOk;
}

// The padding test here does not look at the lossless flag; a false answer merely sends the caller
// to CheckRestart, which does.
bool CountMcuWithoutMarker(RestartState& restart, uint32_t nextBits) {
    if (nextBits >> (32 - kPaddingBits) == kPaddingPattern || (restart.mcuInInterval != 0 && RestartDue(restart))) {
        return false;
    }
    restart.firstMcuOfSegment = 0;
    CountMcu(restart);
    return true;
}

// Consumes markers in a loop. A restart marker, a valid scan header, EOI, a stuffed zero or the
// end of the data finishes it; tables, frame headers and skipped segments lead to another pass,
// because more markers come before the next entropy-coded data.
int32_t ReadEntropyMarker(CodecContext* context, uint32_t* code, bool expectRestart) {
    RestartState& restart = Restarts(context);
    for (;;) {
        uint8_t byte = 0;
        bool none = false;
        if (const int32_t result = ReadMarkerCode(context, &byte, &none); result != kResultOk || none) {
            return result;
        }
        *code = byte;
        int32_t result = kResultOk;
        // FF 00 stands for a data byte, not a marker. If a restart was due, its marker is absent
        // and the interval is lost.
        if (byte == kStuffedZero) {
            return expectRestart ? LoseInterval(restart) : kResultOk;
        }
        if (IsRestartCode(byte)) {
            return AcceptRestart(context, byte - kRst0, expectRestart);
        }
        switch (byte) {
            case kEoi:
                return EndImage(context);
            case kSos:
                result = ReadScanSegment(context);
                if (result == kResultOk) {
                    return kResultOk;
                }
                break;
            case kSoi:
                RestartImage(context);
                expectRestart = false;
                continue;
            case kDri:
                result = ReadRestartIntervalSegment(context);
                expectRestart = false;
                break;
            case kDht:
                result = ReadHuffmanSegment(context);
                break;
            default:
                if (byte >= kSof0 && byte <= kSof3) {
                    result = ReadFrameSegment(context, byte);
                    break;
                }
                result = SkipEntropySegment(context, byte, false);
                break;
        }
        // With restart intervals declared, a corrupt segment costs one interval, as there is a
        // later marker to look for. Other errors, and corruption without declared intervals, go
        // straight back to the caller.
        if (result == kResultCorruptData && restart.declaredRestartInterval != 0) {
            return LoseIntervalToSegment(context);
        }
        if (result != kResultOk) {
            return result;
        }
    }
}

int32_t ReadEntropyBytes(CodecContext* context, uint8_t* destination, uint32_t count) {
    uint32_t copied = 0;
    return CopyBytes(context, destination, count, &copied);
}

int32_t SkipEntropySegment(CodecContext* context, uint32_t code, bool lenient) {
    if (!HasSegment(code)) {
        return lenient ? kResultOk : kResultCorruptData;
    }
    uint32_t length = 0;
    if (const int32_t result = ReadSegmentLength(context, &length); result != kResultOk) {
        return result;
    }
    if (const int32_t result = CopyAll(context, nullptr, length - 2); result != kResultOk) {
        return result;
    }
    // A scan header is followed by entropy-coded data, so there is no marker to check its length
    // against.
    if (code == kSos) {
        return kResultOk;
    }
    // The length is checked by what follows the segment. For length 67 the length field, 65
    // payload bytes and these two make 69 bytes consumed, which is the length + 2 stepped back
    // when no marker is found.
    uint8_t next[2];
    if (const int32_t result = CopyAll(context, next, 2); result != kResultOk) {
        return result;
    }
    if (EndsAtMarker(next, lenient)) {
        return StepBack(context, 2);
    }
    // The length did not end at a marker: go back to just after the marker code.
    if (const int32_t result = StepBack(context, length + 2); result != kResultOk) {
        return result;
    }
    return lenient ? kResultOk : kResultCorruptData;
}

int32_t SeekRestartMarker(CodecContext* context) {
    // AcceptRestart may have stored the number already and left the cursor on its code byte;
    // another scan would pass over that marker.
    const int32_t found = Restarts(context).foundRestart;
    if (found >= 0 && found < static_cast<int32_t>(kRestartCycle)) {
        return kResultOk;
    }
    // With a restart marker pending, the cursor is already past its FF and on the code byte. A
    // search for the next prefix from there would miss it and give up a further interval.
    const BitReader& bits = Bits(context);
    const bool atRestart =
        bits.markerPending != 0 && !RunUsedUp(bits) && IsRestartCode(*bits.entropyCursor);
    return ScanForRestart(context, atRestart);
}

}  // namespace vorn
