#include "encoder/huffman_encoder.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "decoder/huffman_decoder.h"
#include "kernels/processor_level.h"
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
constexpr uint32_t kBlockCoefficients = 64;
// At most 64 codes with their value bits, 32 bits each, after fewer than 32
// pending bits: the words of any block fit in this many bytes.
constexpr uint32_t kBlockRoom = kBlockCoefficients * kWordRoom;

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

// Writes a word whose bytes include 0xFF, each followed by a stuffed 0x00.
// Out of line, so that the common word costs no more than its store.
[[gnu::noinline]] uint8_t* WriteStuffedWord(uint8_t* cursor, uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<uint8_t>(word >> shift);
        *cursor++ = byte;
        if (byte == kMarkerPrefix) {
            *cursor++ = 0x00;
        }
    }
    return cursor;
}

// The accumulator rule with the pending bits in a register: a block or a
// code list whose room is assured goes to the window without a check per
// pair. Bits above the pending ones are left over from earlier words and are
// never written.
struct WordWriter {
    uint64_t bits;
    uint32_t pending;
    uint8_t* cursor;
    // The top bit of every byte while bytes are stuffed, otherwise 0.
    uint32_t stuffedTops;

    // value holds no bits above the low `count` (at most 32).
    void Put(uint32_t value, uint32_t count) {
        bits = (bits << count) | value;
        pending += count;
        if (pending >= kAccumulatorBits) {
            pending -= kAccumulatorBits;
            PutWord(static_cast<uint32_t>(bits >> pending));
        }
    }

    // The seven low bits of a byte carry into its top bit only when they
    // are all ones, so the test finds exactly the 0xFF bytes.
    void PutWord(uint32_t word) {
        cursor[0] = static_cast<uint8_t>(word >> 24);
        cursor[1] = static_cast<uint8_t>(word >> 16);
        cursor[2] = static_cast<uint8_t>(word >> 8);
        cursor[3] = static_cast<uint8_t>(word);
        if ((((word & 0x7F7F7F7Fu) + 0x01010101u) & word & stuffedTops) != 0) [[unlikely]] {
            cursor = WriteStuffedWord(cursor, word);
        } else {
            cursor += 4;
        }
    }
};

WordWriter OpenWords(const BitWriter& writer) {
    return {writer.bitAccumulator, PendingBits(writer), writer.outputCursor, writer.stuffBytes != 0 ? 0x80808080u : 0u};
}

void CloseWords(BitWriter& writer, const WordWriter& words) {
    writer.bitAccumulator = static_cast<uint32_t>(words.bits);
    writer.accumulatorFree = static_cast<int32_t>(kAccumulatorBits - words.pending);
    writer.outputCursor = words.cursor;
}

// The caller has made room for the words of the pairs.
void AppendPairs(BitWriter& writer, const CodePair* first, const CodePair* end) {
    WordWriter words = OpenWords(writer);
    for (const CodePair* pair = first; pair != end; ++pair) {
        words.Put(LowBits(pair->value, pair->count), pair->count);
    }
    CloseWords(writer, words);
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

// Without the case of 0, which needs a test of its own on processors
// without a leading-zero count.
uint32_t BitWidthOfNonZero(uint32_t value) {
    return kAccumulatorBits - static_cast<uint32_t>(__builtin_clz(value));
}

uint32_t Magnitude(int32_t value) {
    return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

// Beyond the largest magnitude an AC size category would run into the next
// zero-run nibble of the symbol.
int32_t ClampAcCoefficient(int32_t value) {
    return std::clamp(value, -kLargestCodedMagnitude, kLargestCodedMagnitude);
}

// Where a block's codes go. The code list keeps every code and every group
// of value bits as a pair of its own, so that a list too long for the window
// can be split between any two of them.
struct PairList {
    CodePair* out;

    void Code(const HuffmanCode& code) { *out++ = {code.code, code.length}; }

    void CodeAndBits(const HuffmanCode& code, uint32_t bits, uint32_t size) {
        Code(code);
        *out++ = {bits, size};
    }
};

// Straight into a window with room for the block: a code and its value bits
// (together at most 31 bits) go in as one. A table's codes need no masking:
// the table builder refuses codes that overflow their lengths, and symbols
// without a code have length 0 and code 0.
struct DirectWords {
    WordWriter words;

    void Code(const HuffmanCode& code) { words.Put(code.code, code.length); }

    // The value bits are masked by shifting them to the top of a word below
    // the code and back.
    void CodeAndBits(const HuffmanCode& code, uint32_t bits, uint32_t size) {
        const uint32_t spare = kAccumulatorBits - size;
        const uint64_t joined = ((static_cast<uint64_t>(code.code) << kAccumulatorBits) | (bits << spare)) >> spare;
        words.Put(static_cast<uint32_t>(joined), code.length + size);
    }
};

// nonZero has bit k set where block[k] is not 0.
template <typename Coefficient, typename Codes>
void ListBlockCodes(const Coefficient* block, uint64_t nonZero, int32_t* dcPredictor, const HuffmanCode* dcTable,
                    const HuffmanCode* acTable, Codes& codes) {
    const int32_t dcValue = block[0];
    const auto difference = static_cast<int32_t>(static_cast<uint32_t>(dcValue) - static_cast<uint32_t>(*dcPredictor));
    *dcPredictor = dcValue;
    const uint32_t dcCategory = SizeCategory(difference);
    if (dcCategory != 0 && dcCategory < kCategoryWithoutBits) {
        codes.CodeAndBits(dcTable[dcCategory], ValueBits(difference), dcCategory);
    } else {
        codes.Code(dcTable[dcCategory]);
    }
    // The AC coefficients from the lowest non-zero one up; `k` is the
    // position after the last one coded.
    size_t k = 1;
    for (uint64_t rest = nonZero >> 1; rest != 0;) {
        auto run = static_cast<size_t>(std::countr_zero(rest));
        rest >>= run + 1;
        k += run;
        for (; run >= kZeroRunLength; run -= kZeroRunLength) {
            codes.Code(acTable[kZeroRunSymbol]);
        }
        const int32_t value = ClampAcCoefficient(block[k]);
        // The value bits of a negative value are the complement of its magnitude.
        const auto sign = static_cast<uint32_t>(value >> 31);
        const uint32_t bits = static_cast<uint32_t>(value) + sign;
        const uint32_t category = BitWidthOfNonZero(bits ^ sign);
        codes.CodeAndBits(acTable[run * 16 + category], bits, category);
        ++k;
    }
    if (k < kBlockCoefficients) {
        codes.Code(acTable[kEndOfBlockSymbol]);
    }
}

template <typename Coefficient>
uint64_t NonZeroCoefficientsOf(const Coefficient* block) {
    uint64_t nonZero = 0;
    for (uint32_t k = 0; k < kBlockCoefficients; ++k) {
        nonZero |= static_cast<uint64_t>(block[k] != 0) << k;
    }
    return nonZero;
}

template <typename Coefficient>
uint64_t FindNonZero([[maybe_unused]] const BitWriter& writer, const Coefficient* block) {
#if VORN_HUFFMAN_ENCODER_AVX2
    if (writer.vectorScan == kScanAvx2) {
        return NonZeroCoefficientsAvx2(block);
    }
#endif
#if VORN_HUFFMAN_ENCODER_SSE2
    if (writer.vectorScan == kScanSse2) {
        return NonZeroCoefficientsSse2(block);
    }
#endif
    return NonZeroCoefficients(block);
}

uint32_t ChooseCoefficientScan() {
    if (VORN_HUFFMAN_ENCODER_AVX2 && ProcessorHasAvx2()) {
        return kScanAvx2;
    }
    return VORN_HUFFMAN_ENCODER_SSE2 && ProcessorHasSse2() ? kScanSse2 : kScanPlain;
}

template <typename Coefficient>
int32_t EncodeBlockOf(CodecContext* context, const Coefficient* block, int32_t* dcPredictor,
                      const HuffmanCode* dcTable, const HuffmanCode* acTable) {
    BitWriter& writer = Writer(context);
    if (writer.codeList == nullptr) {
        return kResultEncoderNotStarted;
    }
    const uint64_t nonZero = FindNonZero(writer, block);
    // With room for the worst case of any block the window takes the words
    // at once; otherwise one room check on the code list covers the block,
    // and only a nearly full window takes the careful path.
    if (FreeBytes(writer) >= kBlockRoom) {
        DirectWords direct{OpenWords(writer)};
        ListBlockCodes(block, nonZero, dcPredictor, dcTable, acTable, direct);
        CloseWords(writer, direct.words);
        return kResultOk;
    }
    PairList list{writer.codeList};
    ListBlockCodes(block, nonZero, dcPredictor, dcTable, acTable, list);
    if (FreeBytes(writer) >= RoomFor(writer, writer.codeList, list.out)) {
        AppendPairs(writer, writer.codeList, list.out);
        return kResultOk;
    }
    return PutCodeList(context, writer.codeList, list.out);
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
    writer.vectorScan = ChooseCoefficientScan();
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
    const uint32_t magnitude = Magnitude(value);
    return magnitude > static_cast<uint32_t>(kLargestCodedMagnitude) ? kCategoryWithoutBits
                                                                       : static_cast<uint32_t>(std::bit_width(magnitude));
}

uint64_t NonZeroCoefficients(const int32_t* block) { return NonZeroCoefficientsOf(block); }

uint64_t NonZeroCoefficients(const int16_t* block) { return NonZeroCoefficientsOf(block); }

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
