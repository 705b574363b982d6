#include "encoder/huffman_encoder.h"

#include <array>
#include <limits>

#include "decoder/huffman_decoder.h"
#include "streams/byte_writer.h"

namespace vorn {

namespace {

constexpr uint32_t kAccumulatorBits = 32;
// A word of four 0xFF bytes takes eight with stuffing.
constexpr uint32_t kWordRoom = 8;
constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint32_t kFirstRestartMarker = 0xD0;
constexpr uint32_t kRestartNumbers = 8;
constexpr uint32_t kZeroRunSymbol = 0xF0;
constexpr uint32_t kEndOfBlockSymbol = 0x00;
constexpr uint32_t kZeroRunLength = 16;
constexpr uint32_t kCodeListAlignment = 32;
// The largest magnitude whose size category carries its own value bits.
constexpr int32_t kLargestCodedMagnitude = 32767;
constexpr uint32_t kCategoryWithoutBits = 16;

constexpr std::array<uint8_t, 256> MakeSmallCategories() {
    std::array<uint8_t, 256> categories{};
    for (uint32_t magnitude = 1; magnitude < categories.size(); ++magnitude) {
        uint8_t bits = 0;
        for (uint32_t rest = magnitude; rest != 0; rest >>= 1) {
            ++bits;
        }
        categories[magnitude] = bits;
    }
    return categories;
}

constexpr std::array<uint8_t, 256> kSmallCategories = MakeSmallCategories();

uint32_t LowBits(uint32_t value, uint32_t count) {
    return count >= kAccumulatorBits ? value : value & ((1u << count) - 1);
}

uint64_t FreeBytes(const BitWriter& writer) {
    return static_cast<uint64_t>(writer.outputEnd - writer.outputCursor);
}

uint32_t PendingBits(const BitWriter& writer) {
    return kAccumulatorBits - static_cast<uint32_t>(writer.accumulatorFree);
}

void TakeRun(BitWriter& writer, uint8_t* start, uint32_t count) {
    writer.outputBase = start;
    writer.outputCursor = start;
    writer.outputEnd = start + count;
}

// After a failed commit nothing of the old run may be committed again.
void DropRun(BitWriter& writer) {
    writer.outputBase = writer.outputCursor;
    writer.outputEnd = writer.outputCursor;
}

void WriteByte(BitWriter& writer, uint8_t byte) {
    *writer.outputCursor++ = byte;
    if (byte == kMarkerPrefix && writer.stuffBytes != 0) {
        *writer.outputCursor++ = 0x00;
    }
}

void WriteWord(BitWriter& writer, uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        WriteByte(writer, static_cast<uint8_t>(word >> shift));
    }
}

// The accumulator rule; the caller has made room for a word.
void AppendBits(BitWriter& writer, uint32_t value, uint32_t count) {
    value = LowBits(value, count);
    const auto free = static_cast<uint32_t>(writer.accumulatorFree);
    if (free > count) {
        writer.bitAccumulator = (writer.bitAccumulator << count) | value;
        writer.accumulatorFree -= static_cast<int32_t>(count);
        return;
    }
    const uint32_t spill = count - free;
    WriteWord(writer, static_cast<uint32_t>((static_cast<uint64_t>(writer.bitAccumulator) << free) | (value >> spill)));
    writer.bitAccumulator = value;
    writer.accumulatorFree = static_cast<int32_t>(kAccumulatorBits - spill);
}

void AppendPairs(BitWriter& writer, const CodePair* first, const CodePair* end) {
    for (const CodePair* pair = first; pair != end; ++pair) {
        AppendBits(writer, pair->value, pair->count);
    }
}

// Bytes the pairs can take: every complete word they fill, with the bits
// already pending, may double with stuffing.
uint64_t RoomFor(const BitWriter& writer, const CodePair* first, const CodePair* end) {
    uint64_t bits = PendingBits(writer);
    for (const CodePair* pair = first; pair != end; ++pair) {
        bits += pair->count;
    }
    return bits / kAccumulatorBits * kWordRoom;
}

uint32_t RoomRequest(uint64_t room) {
    return room > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                       : static_cast<uint32_t>(room);
}

int32_t MakeRoom(CodecContext* context, uint64_t room) {
    if (FreeBytes(Writer(context)) >= room) {
        return kResultOk;
    }
    return EnsureOutputSpace(context, RoomRequest(room));
}

void PadWithOnes(BitWriter& writer) {
    const uint32_t pad = static_cast<uint32_t>(writer.accumulatorFree) % 8;
    if (pad != 0) {
        writer.bitAccumulator = (writer.bitAccumulator << pad) | ((1u << pad) - 1);
        writer.accumulatorFree -= static_cast<int32_t>(pad);
    }
}

// The whole pending bytes, each may be stuffed.
uint32_t PendingRoom(const BitWriter& writer) { return PendingBits(writer) / 8 * 2; }

void WritePendingBytes(BitWriter& writer) {
    for (uint32_t left = PendingBits(writer) / 8; left > 0; --left) {
        WriteByte(writer, static_cast<uint8_t>(writer.bitAccumulator >> (8 * (left - 1))));
    }
    writer.bitAccumulator = 0;
    writer.accumulatorFree = static_cast<int32_t>(kAccumulatorBits);
}

// The value bits of a coefficient or DC difference: a negative value is
// decremented so that its low bits hold the one's complement.
uint32_t ValueBits(int32_t value) {
    return static_cast<uint32_t>(value < 0 ? value - 1 : value);
}

CodePair CodeOf(const HuffmanCode* table, uint32_t symbol) { return {table[symbol].code, table[symbol].length}; }

// Beyond the largest magnitude an AC size category would run into the next
// zero-run nibble of the symbol.
int32_t ClampAcCoefficient(int32_t value) {
    if (value > kLargestCodedMagnitude) {
        return kLargestCodedMagnitude;
    }
    return value < -kLargestCodedMagnitude ? -kLargestCodedMagnitude : value;
}

template <typename Coefficient>
CodePair* ListBlockCodes(const Coefficient* block, int32_t* dcPredictor, const HuffmanCode* dcTable,
                         const HuffmanCode* acTable, CodePair* out) {
    const int32_t dcValue = block[0];
    const auto difference = static_cast<int32_t>(static_cast<uint32_t>(dcValue) - static_cast<uint32_t>(*dcPredictor));
    *dcPredictor = dcValue;
    const uint32_t dcCategory = SizeCategory(difference);
    *out++ = CodeOf(dcTable, dcCategory);
    if (dcCategory != 0 && dcCategory < kCategoryWithoutBits) {
        *out++ = {ValueBits(difference), dcCategory};
    }
    uint32_t run = 0;
    for (uint32_t k = 1; k < 64; ++k) {
        if (block[k] == 0) {
            ++run;
            continue;
        }
        for (; run >= kZeroRunLength; run -= kZeroRunLength) {
            *out++ = CodeOf(acTable, kZeroRunSymbol);
        }
        const int32_t value = ClampAcCoefficient(block[k]);
        const uint32_t category = SizeCategory(value);
        *out++ = CodeOf(acTable, run * 16 + category);
        *out++ = {ValueBits(value), category};
        run = 0;
    }
    if (run > 0) {
        *out++ = CodeOf(acTable, kEndOfBlockSymbol);
    }
    return out;
}

template <typename Coefficient>
int32_t EncodeBlockOf(CodecContext* context, const Coefficient* block, int32_t* dcPredictor,
                      const HuffmanCode* dcTable, const HuffmanCode* acTable) {
    BitWriter& writer = Writer(context);
    if (writer.codeList == nullptr) {
        return kResultEncoderNotStarted;
    }
    const CodePair* end = ListBlockCodes(block, dcPredictor, dcTable, acTable, writer.codeList);
    // One room check covers the whole block; only a nearly full window takes
    // the careful path.
    if (FreeBytes(writer) >= RoomFor(writer, writer.codeList, end)) {
        AppendPairs(writer, writer.codeList, end);
        return kResultOk;
    }
    return PutCodeList(context, writer.codeList, end);
}

}  // namespace

void AttachCodeList(CodecContext* context, void* workBuffer) {
    const auto address = reinterpret_cast<uintptr_t>(workBuffer);
    const uintptr_t aligned = (address + kCodeListAlignment - 1) & ~static_cast<uintptr_t>(kCodeListAlignment - 1);
    Writer(context).codeList = reinterpret_cast<CodePair*>(aligned);
}

void StartRestartCounting(CodecContext* context) {
    RestartState& restarts = Restarts(context);
    restarts.mcuInInterval = 0;
    restarts.restartInterval = static_cast<int32_t>(restarts.declaredRestartInterval);
    restarts.expectedRestart = 0;
    Writer(context).stuffBytes = 1;
}

int32_t StartBitWriter(CodecContext* context) {
    BitWriter& writer = Writer(context);
    uint8_t* start = nullptr;
    uint32_t count = 0;
    if (const int32_t result = OutputControl(context, &start, kCurrentPosition, &count, kOutputCommit);
        result != kResultOk) {
        return result;
    }
    TakeRun(writer, start, count);
    writer.bitAccumulator = 0;
    writer.accumulatorFree = static_cast<int32_t>(kAccumulatorBits);
    return kResultOk;
}

int32_t StartEntropyCoding(CodecContext* context) {
    if (const int32_t result = StartBitWriter(context); result != kResultOk) {
        return result;
    }
    ResetPredictors(context);
    return kResultOk;
}

int32_t EnsureOutputSpace(CodecContext* context, uint32_t need) {
    BitWriter& writer = Writer(context);
    uint8_t* start = writer.outputBase;
    auto count = static_cast<uint32_t>(writer.outputCursor - writer.outputBase);
    int32_t result = OutputControl(context, &start, kCurrentPosition, &count, kOutputCommit);
    if (result == kResultOk && count < need) {
        result = OutputControl(context, &start, kCurrentPosition, &count, kOutputFlush);
        count = 0;
        if (result == kResultOk) {
            result = OutputControl(context, &start, kCurrentPosition, &count, kOutputCommitAfterFlush);
        }
    }
    if (result != kResultOk) {
        DropRun(writer);
        return result;
    }
    TakeRun(writer, start, count);
    return count < need ? kResultShortInput : kResultOk;
}

int32_t PutBits(CodecContext* context, uint32_t value, uint32_t count) {
    BitWriter& writer = Writer(context);
    if (static_cast<uint32_t>(writer.accumulatorFree) <= count) {
        if (const int32_t result = MakeRoom(context, kWordRoom); result != kResultOk) {
            return result;
        }
    }
    AppendBits(writer, value, count);
    return kResultOk;
}

int32_t PutCodeList(CodecContext* context, const CodePair* first, const CodePair* end) {
    const int32_t result = MakeRoom(context, RoomFor(Writer(context), first, end));
    if (result == kResultShortInput && end - first > 1) {
        const CodePair* middle = first + (end - first) / 2;
        const int32_t firstHalf = PutCodeList(context, first, middle);
        return firstHalf != kResultOk ? firstHalf : PutCodeList(context, middle, end);
    }
    if (result != kResultOk) {
        return result;
    }
    AppendPairs(Writer(context), first, end);
    return kResultOk;
}

uint32_t SizeCategory(int32_t value) {
    const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    if (magnitude < kSmallCategories.size()) {
        return kSmallCategories[magnitude];
    }
    if (magnitude > static_cast<uint32_t>(kLargestCodedMagnitude)) {
        return kCategoryWithoutBits;
    }
    return 8u + kSmallCategories[magnitude >> 8];
}

int32_t EncodeBlock(CodecContext* context, const int32_t* block, int32_t* dcPredictor, const HuffmanCode* dcTable,
                    const HuffmanCode* acTable) {
    return EncodeBlockOf(context, block, dcPredictor, dcTable, acTable);
}

int32_t EncodeBlock(CodecContext* context, const int16_t* block, int32_t* dcPredictor, const HuffmanCode* dcTable,
                    const HuffmanCode* acTable) {
    return EncodeBlockOf(context, block, dcPredictor, dcTable, acTable);
}

int32_t AdvanceRestartCount(CodecContext* context) {
    RestartState& restarts = Restarts(context);
    if (restarts.declaredRestartInterval == 0) {
        return kResultOk;
    }
    if (--restarts.restartInterval > 0) {
        return kResultOk;
    }
    restarts.restartInterval = static_cast<int32_t>(restarts.declaredRestartInterval);
    const int32_t result = EmitMarker(context, kFirstRestartMarker + restarts.expectedRestart);
    restarts.expectedRestart = (restarts.expectedRestart + 1) % kRestartNumbers;
    ResetPredictors(context);
    return result;
}

int32_t EmitMarker(CodecContext* context, uint32_t code) {
    BitWriter& writer = Writer(context);
    PadWithOnes(writer);
    if (const int32_t result = MakeRoom(context, PendingRoom(writer)); result != kResultOk) {
        return result;
    }
    WritePendingBytes(writer);
    // Asked for apart, so that any window that holds a word holds the marker too.
    if (const int32_t result = MakeRoom(context, 2); result != kResultOk) {
        return result;
    }
    // The two bytes of a marker are never stuffed.
    *writer.outputCursor++ = kMarkerPrefix;
    *writer.outputCursor++ = static_cast<uint8_t>(code);
    return kResultOk;
}

int32_t FlushBitWriter(CodecContext* context) {
    BitWriter& writer = Writer(context);
    PadWithOnes(writer);
    if (const int32_t result = MakeRoom(context, PendingRoom(writer)); result != kResultOk) {
        return result;
    }
    WritePendingBytes(writer);
    uint8_t* start = writer.outputBase;
    auto count = static_cast<uint32_t>(writer.outputCursor - writer.outputBase);
    if (const int32_t result = OutputControl(context, &start, kCurrentPosition, &count, kOutputCommitFinal);
        result != kResultOk) {
        DropRun(writer);
        return result;
    }
    TakeRun(writer, start, count);
    return kResultOk;
}

}  // namespace vorn
