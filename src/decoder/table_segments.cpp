/*
 * Reads Huffman and quantisation table segments into the context's table areas and supplies
 * default tables for streams that may omit them. A segment can hold several tables, which are
 * checked and stored one by one. Once a whole segment is accepted its bit is set in tablesSeen,
 * and CheckStreamTables later relies on those bits to decide between going on, installing defaults
 * and refusing the stream. A Huffman segment whose length runs into the next marker is cut there,
 * and the resume position is passed back.
 */
#include "decoder/table_segments.h"

#include <cstring>

#include "decoder/marker_tables.h"
#include "decoder/segment_input.h"

namespace vorn {

namespace {

constexpr uint32_t kMaxHuffmanPayload = 497;
// Equals four 16-bit tables, each a leading byte and 128 bytes of entries.
constexpr uint32_t kMaxQuantPayload = 516;
constexpr uint32_t kCodeLengthCounts = 16;
constexpr uint32_t kDcSymbolCapacity = 17;
constexpr uint32_t kAcSymbolCapacity = 256;
constexpr uint32_t kNitfTableCount = 5;

// Stores the Huffman tables of a DHT payload. With `cutAt` given, an FF among
// a table's symbols (other than its last) shows that the segment's length ran
// into the next marker: *cutAt receives that FF's index and the walk ends.
int32_t StoreHuffmanTables(CodecContext* context, const uint8_t* data, uint32_t length, uint32_t* cutAt) {
    uint32_t at = 0;
    while (at < length) {
        const uint8_t kind = data[at++];
        uint8_t* area = nullptr;
        uint32_t capacity = 0;
        // The high half of the byte selects DC or AC and the low half the table: 0x12 is AC table
        // 2.
        if (kind <= 3) {
            area = context->dcSpecArea[kind];
            capacity = kDcSymbolCapacity;
        } else if (kind >= 0x10 && kind <= 0x13) {
            area = context->acSpecArea[kind - 0x10];
            capacity = kAcSymbolCapacity;
        } else {
            return kResultBadStream;
        }
        // This test also keeps the unsigned subtraction in the symbol check below from wrapping.
        if (length - at < kCodeLengthCounts) {
            return kResultBadStream;
        }
        uint32_t symbols = 0;
        for (uint32_t i = 0; i < kCodeLengthCounts; ++i) {
            symbols += data[at + i];
        }
        // A table with more symbols than its area holds is refused rather
        // than cut: nothing may be written past the area.
        if (symbols > capacity || length - at - kCodeLengthCounts < symbols) {
            return kResultBadStream;
        }
        // Counts and symbols stay together in the area, symbols from byte 16 on, which is the
        // layout the table pool reads.
        std::memcpy(area, data + at, kCodeLengthCounts + symbols);
        const uint8_t* symbol = data + at + kCodeLengthCounts;
        at += kCodeLengthCounts;
        if (cutAt != nullptr) {
            for (uint32_t i = 0; i + 1 < symbols; ++i) {
                if (symbol[i] == kMarkerPrefix) {
                    *cutAt = at + i;
                    return kResultOk;
                }
            }
        }
        at += symbols;
    }
    return kResultOk;
}

int32_t InstallStandardHuffmanTables(CodecContext* context) {
    const int32_t result =
        StoreHuffmanTables(context, kAnnexKHuffmanSegment + 2, kAnnexKHuffmanSegmentSize - 2, nullptr);
    if (result == kResultOk) {
        Markers(context).tablesSeen |= kTablesFoundHuffman;
    }
    return result;
}

int32_t InstallNitfQuantTable(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const uint32_t index = Markers(context).nitfQuantIndex;
    // The index counts from 1. Only one component of 8 bits is accepted, which is why filling area
    // 0 is enough.
    if (index < 1 || index > kNitfTableCount || frame.componentCount != 1 || frame.samplePrecision != 8) {
        return kResultNoQuantTable;
    }
    for (uint32_t i = 0; i < 64; ++i) {
        context->quantArea[0][i] = kNitfQuantTables[index - 1][i];
    }
    Markers(context).tablesSeen |= kTablesFoundQuant;
    return kResultOk;
}

}  // namespace

int32_t HandleHuffmanSegment(CodecContext* context, const Segment& segment, SegmentOutcome& outcome) {
    if (segment.length > kMaxHuffmanPayload) {
        return kResultBadStream;
    }
    // Starting at the full length means "not cut", as a cut index is smaller.
    uint32_t cutAt = segment.length;
    if (const int32_t result = StoreHuffmanTables(context, segment.payload, segment.length, &cutAt);
        result != kResultOk) {
        return result;
    }
    Markers(context).tablesSeen |= kTablesFoundHuffman;
    if (cutAt < segment.length) {
        // Parsing resumes on the FF itself, so the marker that the segment swallowed is still
        // seen.
        outcome.resumeAt = segment.start + cutAt;
    }
    CountDownWang(context, 1, outcome);
    return kResultOk;
}

int32_t HandleHuffmanTables(CodecContext* context, uint32_t* unread) {
    SegmentOutcome outcome;
    const Segment segment = SegmentInBuffer(context, kDht);
    const int32_t result = HandleHuffmanSegment(context, segment, outcome);
    *unread = outcome.resumeAt == kCurrentPosition ? 0 : segment.start + segment.length - outcome.resumeAt;
    return result;
}

int32_t HandleQuantSegment(CodecContext* context, const Segment& segment) {
    constexpr uint32_t kEntries = 64;
    if (segment.length > kMaxQuantPayload) {
        return kResultNoQuantTable;
    }
    const uint8_t* p = segment.payload;
    uint32_t at = 0;
    while (at < segment.length) {
        // A byte of 0x11 means 16-bit entries for table 1, so 128 bytes must follow.
        const uint32_t precision = p[at] >> 4;
        const uint32_t number = p[at] & 0x0F;
        ++at;
        const uint32_t entrySize = precision + 1;
        if (number >= 4 || precision > 1 || segment.length - at < kEntries * entrySize) {
            return kResultNoQuantTable;
        }
        int32_t* table = context->quantArea[number];
        for (uint32_t i = 0; i < kEntries; ++i) {
            // Both widths are widened to 32 bits and keep the order they have in the stream.
            table[i] = precision == 0 ? p[at + i] : Be16(p + at + 2 * i);
        }
        at += kEntries * entrySize;
    }
    Markers(context).tablesSeen |= kTablesFoundQuant;
    return kResultOk;
}

// Supplies the tables that motion fields and NITF images may leave out.
int32_t CheckStreamTables(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const uint32_t seen = Markers(context).tablesSeen;
    // Strips can bring tables of their own, read when a strip is entered, so none are demanded
    // here.
    if ((frame.flags & kFlagTiffStrips) != 0) {
        return kResultOk;
    }
    const bool lossless = (frame.flags & kFlagLossless) != 0;
    if ((seen & kTablesFoundHuffman) == 0) {
        if ((frame.flags & (kFlagNitf | kFlagMotionField)) == 0 || lossless) {
            return kResultNoDcTable;
        }
        if (const int32_t result = InstallStandardHuffmanTables(context); result != kResultOk) {
            return result;
        }
    }
    // Lossless streams are not quantised and carry no quantisation tables.
    if ((seen & kTablesFoundQuant) == 0 && !lossless) {
        // Only NITF has a default for quantisation; a motion field without such tables is refused.
        if ((frame.flags & kFlagNitf) != 0) {
            return InstallNitfQuantTable(context);
        }
        return kResultBadStream;
    }
    return kResultOk;
}

}  // namespace vorn
