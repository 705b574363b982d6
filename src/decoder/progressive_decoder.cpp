#include "decoder/progressive_decoder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>

#include "decoder/entropy_words.h"
#include "decoder/huffman_decoder.h"
#include "decoder/restart_markers.h"
#include "decoder/table_pool.h"
#include "frame/context.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

using entropy::AddWord;
using entropy::HoldsPrefix;
using entropy::LoadWord;

constexpr uint32_t kBufferBits = 32;
constexpr uint32_t kBlockSamples = 64;
constexpr uint32_t kLastCoefficient = 63;
constexpr uint32_t kComponentSlots = 4;
constexpr uint32_t kZeroRunSkip = 16;
constexpr uint32_t kZeroRunSymbol = 15;
constexpr uint32_t kLargestApproximation = 15;
// Restart markers cycle through 0 to 7.
constexpr uint32_t kRestartCycle = 8;
// At the start of a pass a pending marker is read while only padding is left.
constexpr int32_t kPaddingBits = 7;
constexpr int32_t kEveryScan = -2;

// ---------------------------------------------------------------------------
// The bit reader in locals

// A block is decoded on a working copy of the bit reader. While the next
// bytes are plain data (no 0xFF) and the run goes on after them, the refill
// after a consumption loads four of them at once; anywhere else the shared
// reader refills with every rule (markers, stuffed bytes, run ends). Either
// way the reader stands after every consumption exactly where consuming
// through SkipBits would leave it.
struct BlockBits {
    CodecContext* context;
    uint32_t buffer;
    int32_t valid;
    uint32_t free;
    const uint8_t* cursor;
    // While the cursor is below this, no marker is pending and a further
    // byte of the run follows the next four.
    const uint8_t* wordEnd;
};

constexpr ptrdiff_t kWordBytes = 4;

std::atomic<uint32_t> gFastReadingHeld{0};

BlockBits LoadBlockBits(CodecContext* context) {
    const BitReader& bits = Bits(context);
    BlockBits state{context, bits.bitBuffer, bits.bitsValid, bits.bitsFree, bits.entropyCursor, bits.entropyCursor};
    const bool room = bits.markerPending == 0 && bits.entropyEnd - bits.entropyCursor > kWordBytes;
    if (room && gFastReadingHeld.load(std::memory_order_relaxed) == 0) {
        state.wordEnd = bits.entropyEnd - kWordBytes;
    }
    return state;
}

void StoreBlockBits(const BlockBits& state) {
    BitReader& bits = Bits(state.context);
    bits.bitBuffer = state.buffer;
    bits.bitsValid = state.valid;
    bits.bitsFree = state.free;
    bits.entropyCursor = state.cursor;
}

// The next refill may load plain bytes at once.
inline bool PlainWordAhead(const BlockBits& state) {
    return state.cursor < state.wordEnd && !HoldsPrefix(LoadWord(state.cursor));
}

int32_t RefillCarefully(BlockBits& state) {
    StoreBlockBits(state);
    const int32_t result = SkipBits(state.context, 0);
    state = LoadBlockBits(state.context);
    return result;
}

// free - 8 <= 24 holds exactly when 8 <= free <= 32: a whole byte fits and
// the data has not run out.
inline void RefillFromWord(BlockBits& state) {
    if (state.free - 8u <= kBufferBits - 8u) {
        AddWord(state, LoadWord(state.cursor));
    }
}

inline int32_t Refill(BlockBits& state) {
    if (state.free - 8u > kBufferBits - 8u) {
        return kResultOk;
    }
    if (state.cursor < state.wordEnd) {
        const uint32_t word = LoadWord(state.cursor);
        if (!HoldsPrefix(word)) {
            AddWord(state, word);
            return kResultOk;
        }
    }
    return RefillCarefully(state);
}

inline void Consume(BlockBits& state, uint32_t count) {
    state.buffer = count < kBufferBits ? state.buffer << count : 0;
    state.valid -= static_cast<int32_t>(count);
    state.free += count;
}

inline int32_t Skip(BlockBits& state, uint32_t count) {
    Consume(state, count);
    return Refill(state);
}

// Reads `count` bits as an unsigned number; reading none neither consumes nor refills.
inline int32_t ReadBits(BlockBits& state, uint32_t count, uint32_t* value) {
    if (count == 0) {
        *value = 0;
        return kResultOk;
    }
    *value = count >= kBufferBits ? state.buffer : state.buffer >> (kBufferBits - count);
    return Skip(state, count);
}

// Several reads whose bits the buffer holds may be consumed together when the
// refill then loads plain bytes at once: the refills between them would have
// loaded some of those same bytes and met nothing that stops loading.
inline bool CanTakeTogether(const BlockBits& state, uint32_t count) {
    return static_cast<int32_t>(count) <= state.valid && PlainWordAhead(state);
}

// Consumes a code of `length` bits and reads the `count` bits after it.
inline int32_t ReadAfterCode(BlockBits& state, uint32_t length, uint32_t count, uint32_t* value) {
    if (count != 0 && CanTakeTogether(state, length + count)) {
        *value = (state.buffer << length) >> (kBufferBits - count);
        Consume(state, length + count);
        return Refill(state);
    }
    if (const int32_t result = Skip(state, length); result != kResultOk) {
        return result;
    }
    return ReadBits(state, count, value);
}

template <uint32_t FirstLevelBits>
inline uint32_t LookUp(const uint32_t* table, uint32_t buffer) {
    constexpr uint32_t kSubBits = kLongestCode - FirstLevelBits;
    const uint32_t entry = table[buffer >> (kBufferBits - FirstLevelBits)];
    if ((entry & kLookupSubTable) == 0) {
        return entry;
    }
    const uint32_t subTable = entry - kLookupSubTable;
    return table[(1u << FirstLevelBits) + (subTable << kSubBits) +
                 ((buffer >> (kBufferBits - kLongestCode)) & ((1u << kSubBits) - 1))];
}

inline uint32_t CodeLength(uint32_t entry) { return (entry >> 8) & 0x1F; }

// The standard sign extension of a size-`size` value (1 to 31): a value
// whose top bit is clear is negative.
inline int32_t Extend(uint32_t bits, uint32_t size) {
    const uint32_t negative = (bits >> (size - 1)) ^ 1u;
    return static_cast<int32_t>(bits - (((1u << size) - 1u) & (0u - negative)));
}

inline int16_t Low16(uint32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

// ---------------------------------------------------------------------------
// First scans

int32_t DecodeFirstDc(BlockBits& state, int16_t* block, int32_t* dcPredictor, const uint32_t* dcTable,
                      uint32_t approxLow) {
    if (dcTable == nullptr) {
        return kResultNoDcTable;
    }
    const uint32_t entry = LookUp<kDcLookupBits>(dcTable, state.buffer);
    if ((entry & kLookupNoCode) != 0) {
        return kResultCorruptData;
    }
    const uint32_t size = entry & 0xFF;
    uint32_t bits = 0;
    if (const int32_t result = ReadAfterCode(state, CodeLength(entry), size, &bits); result != kResultOk) {
        return result;
    }
    // A size of 32 or more comes only from a broken table; its bits are taken as they are.
    const int32_t difference = size == 0 ? 0 : size >= kBufferBits ? static_cast<int32_t>(bits) : Extend(bits, size);
    *dcPredictor = static_cast<int32_t>(static_cast<uint32_t>(*dcPredictor) + static_cast<uint32_t>(difference));
    const uint32_t low = static_cast<uint16_t>(*dcPredictor);
    block[0] = Low16(low << approxLow);
    return kResultOk;
}

// The AC band k to `end` of one block; an end-of-band run that starts here
// covers this block and the next eobRun ones.
int32_t DecodeFirstAc(BlockBits& state, int16_t* block, const uint32_t* acTable, uint32_t k, uint32_t end,
                      uint32_t approxLow, int32_t* eobRun) {
    while (k <= end) {
        const uint32_t entry = LookUp<kAcLookupBits>(acTable, state.buffer);
        if ((entry & kLookupNoCode) != 0) {
            return kResultCorruptData;
        }
        const uint32_t length = CodeLength(entry);
        const uint32_t run = (entry >> 4) & 0x0F;
        const uint32_t size = entry & 0x0F;
        if (size != 0) {
            // A position beyond the block cannot be stored.
            if (k + run > kLastCoefficient) {
                const int32_t result = Skip(state, length);
                return result != kResultOk ? result : kResultCorruptData;
            }
            uint32_t bits = 0;
            if (const int32_t result = ReadAfterCode(state, length, size, &bits); result != kResultOk) {
                return result;
            }
            block[k + run] = Low16(static_cast<uint32_t>(Extend(bits, size)) << approxLow);
            k += run + 1;
        } else if (run == kZeroRunSymbol) {
            if (const int32_t result = Skip(state, length); result != kResultOk) {
                return result;
            }
            k += kZeroRunSkip;
        } else {
            uint32_t extra = 0;
            if (const int32_t result = ReadAfterCode(state, length, run, &extra); result != kResultOk) {
                return result;
            }
            // This block is the first of the run.
            *eobRun = static_cast<int32_t>((1u << run) + extra) - 1;
            return kResultOk;
        }
    }
    return kResultOk;
}

int32_t DecodeFirst(BlockBits& state, int16_t* block, int32_t* dcPredictor, const uint32_t* dcTable,
                    const uint32_t* acTable) {
    const MarkerState& marker = Markers(state.context);
    if (marker.spectralStart == 0) {
        if (const int32_t result = DecodeFirstDc(state, block, dcPredictor, dcTable, marker.approxLow);
            result != kResultOk) {
            return result;
        }
    }
    if (marker.spectralEnd == 0) {
        return kResultOk;
    }
    DecoderPipeline& pipeline = Pipeline(state.context);
    if (pipeline.eobRun > 0) {
        --pipeline.eobRun;
        return kResultOk;
    }
    if (acTable == nullptr) {
        return kResultNoAcTable;
    }
    return DecodeFirstAc(state, block, acTable, std::max<uint32_t>(marker.spectralStart, 1), marker.spectralEnd,
                         marker.approxLow, &pipeline.eobRun);
}

// ---------------------------------------------------------------------------
// Refinement scans

// The refinement bit P and the values it adds: P to positive coefficients, M
// (the 16-bit value -P) to negative ones.
struct Refinement {
    int16_t positive;
    int16_t negative;
};

Refinement RefinementOf(const DecoderPipeline& pipeline) {
    return {Low16(static_cast<uint32_t>(pipeline.refinePositive)),
            Low16(static_cast<uint32_t>(pipeline.refineNegative))};
}

// A non-zero coefficient's correction bit: a 1 adds the refinement bit on
// the coefficient's own side unless that bit is set already.
inline void Correct(int16_t* coefficient, uint32_t bit, Refinement refinement) {
    const auto value = static_cast<uint16_t>(*coefficient);
    if (bit != 0 && (value & static_cast<uint16_t>(refinement.positive)) == 0) {
        const int16_t step = *coefficient >= 0 ? refinement.positive : refinement.negative;
        *coefficient = Low16(static_cast<uint32_t>(value) + static_cast<uint16_t>(step));
    }
}

// Bit i is set when coefficient i is non-zero. Adding 0x7FFF to a 16-bit
// lane's low 15 bits carries into its top bit unless they are all zero. For
// sixteen coefficients the top bits of four words are shifted into one word,
// coefficient 4j + l at bit 16l + 4j, and one multiply gathers them in order
// (its partial products never meet, so nothing carries).
uint64_t NonZeroMask(const int16_t* block) {
    static_assert(std::endian::native == std::endian::little, "lanes are read in memory order");
    constexpr uint64_t kLow15 = 0x7FFF7FFF7FFF7FFFull;
    constexpr uint64_t kTopBits = 0x8000800080008000ull;
    constexpr uint64_t kGather = (1ull << 45) | (1ull << 30) | (1ull << 15) | 1ull;
    constexpr uint32_t kGathered = 45;
    constexpr uint32_t kGroup = 16;
    constexpr uint32_t kLanes = 4;
    uint64_t mask = 0;
    for (uint32_t i = 0; i < kBlockSamples; i += kGroup) {
        uint64_t words[kGroup / kLanes];
        std::memcpy(words, block + i, sizeof words);
        // The high bands are often all zero.
        if ((words[0] | words[1] | words[2] | words[3]) == 0) {
            continue;
        }
        uint64_t spread = 0;
        for (uint32_t j = 0; j < kGroup / kLanes; ++j) {
            spread |= ((((words[j] & kLow15) + kLow15) | words[j]) & kTopBits) >> (15 - kLanes * j);
        }
        mask |= (((spread * kGather) >> kGathered) & 0xFFFF) << i;
    }
    return mask;
}

// Positions `first` to `last` (at most 63).
inline uint64_t PositionsFrom(uint32_t first, uint32_t last) {
    return (~0ull << first) & (~0ull >> (kLastCoefficient - last));
}

inline uint64_t PositionsBelow(uint32_t position) {
    return position > kLastCoefficient ? ~0ull : (1ull << position) - 1;
}

// Gives the non-zero coefficients in `pending` their correction bits from
// the buffer, lowest position first, as far as the buffer holds bits and the
// refill after them loads plain bytes; clears the positions corrected.
inline void CorrectFromBuffer(BlockBits& state, int16_t* block, uint64_t* pending, Refinement refinement) {
    if (state.valid <= 0 || !PlainWordAhead(state)) {
        return;
    }
    const auto held = static_cast<uint32_t>(state.valid);
    uint32_t bits = state.buffer;
    uint32_t used = 0;
    for (; *pending != 0 && used < held; ++used) {
        Correct(&block[std::countr_zero(*pending)], bits >> (kBufferBits - 1), refinement);
        *pending &= *pending - 1;
        bits <<= 1;
    }
    Consume(state, used);
    RefillFromWord(state);
}

// The rest of the correction bits, each with the careful refill when the
// buffer cannot give them together.
int32_t CorrectCoefficientsInTurn(BlockBits& state, int16_t* block, uint64_t pending, Refinement refinement) {
    while (pending != 0) {
        uint32_t bit = 0;
        if (const int32_t result = ReadBits(state, 1, &bit); result != kResultOk) {
            return result;
        }
        Correct(&block[std::countr_zero(pending)], bit, refinement);
        pending &= pending - 1;
        CorrectFromBuffer(state, block, &pending, refinement);
    }
    return kResultOk;
}

// Gives the non-zero coefficients in `pending` their correction bits, lowest
// position first. Most often the buffer holds them all.
inline int32_t CorrectCoefficients(BlockBits& state, int16_t* block, uint64_t pending, Refinement refinement) {
    if (pending == 0) {
        return kResultOk;
    }
    CorrectFromBuffer(state, block, &pending, refinement);
    return pending == 0 ? kResultOk : CorrectCoefficientsInTurn(state, block, pending, refinement);
}

// A refinement code's walk from k: the non-zero coefficients it passes take
// correction bits, and the zero after `run` others receives `value`; with
// fewer zeros left the walk ends at the band's end. Returns where the next
// code's walk begins in *k.
int32_t WalkToZero(BlockBits& state, int16_t* block, uint64_t* nonZero, uint32_t* k, uint32_t end, uint32_t run,
                   int16_t value, Refinement refinement) {
    const uint64_t band = PositionsFrom(*k, end);
    uint64_t zeros = ~*nonZero & band;
    for (uint32_t passed = 0; passed < run && zeros != 0; ++passed) {
        zeros &= zeros - 1;
    }
    const uint32_t target = zeros != 0 ? static_cast<uint32_t>(std::countr_zero(zeros)) : end + 1;
    if (const int32_t result =
            CorrectCoefficients(state, block, *nonZero & band & PositionsBelow(target), refinement);
        result != kResultOk) {
        return result;
    }
    if (target > end) {
        *k = end + 1;
        return kResultOk;
    }
    block[target] = value;
    *nonZero |= value != 0 ? 1ull << target : 0;
    *k = target + 1;
    return kResultOk;
}

int32_t RefineAc(BlockBits& state, int16_t* block, const uint32_t* acTable, uint32_t k, uint32_t end) {
    DecoderPipeline& pipeline = Pipeline(state.context);
    const Refinement refinement = RefinementOf(pipeline);
    if (pipeline.eobRun == 0 && acTable == nullptr) {
        return kResultNoAcTable;
    }
    uint64_t nonZero = NonZeroMask(block);
    while (pipeline.eobRun == 0 && k <= end) {
        const uint32_t entry = LookUp<kAcLookupBits>(acTable, state.buffer);
        if ((entry & kLookupNoCode) != 0) {
            return kResultCorruptData;
        }
        const uint32_t length = CodeLength(entry);
        const uint32_t run = (entry >> 4) & 0x0F;
        const uint32_t size = entry & 0x0F;
        int16_t value = 0;
        if (size == 1) {
            uint32_t bit = 0;
            if (const int32_t result = ReadAfterCode(state, length, 1, &bit); result != kResultOk) {
                return result;
            }
            value = bit != 0 ? refinement.positive : refinement.negative;
        } else if (size != 0) {
            const int32_t result = Skip(state, length);
            return result != kResultOk ? result : kResultDamagedSegment;
        } else if (run != kZeroRunSymbol) {
            uint32_t extra = 0;
            if (const int32_t result = ReadAfterCode(state, length, run, &extra); result != kResultOk) {
                return result;
            }
            pipeline.eobRun = static_cast<int32_t>((1u << run) + extra);
            break;
        } else if (const int32_t result = Skip(state, length); result != kResultOk) {
            return result;
        }
        if (const int32_t result = WalkToZero(state, block, &nonZero, &k, end, run, value, refinement);
            result != kResultOk) {
            return result;
        }
    }
    if (pipeline.eobRun > 0) {
        --pipeline.eobRun;
        return k <= end ? CorrectCoefficients(state, block, nonZero & PositionsFrom(k, end), refinement) : kResultOk;
    }
    return kResultOk;
}

int32_t Refine(BlockBits& state, int16_t* block, const uint32_t* acTable) {
    const MarkerState& marker = Markers(state.context);
    if (marker.spectralStart == 0) {
        uint32_t bit = 0;
        if (const int32_t result = ReadBits(state, 1, &bit); result != kResultOk) {
            return result;
        }
        if (bit != 0) {
            const auto positive = static_cast<uint32_t>(Pipeline(state.context).refinePositive);
            block[0] = Low16(static_cast<uint32_t>(block[0]) | positive);
        }
    }
    const uint32_t k = std::max<uint32_t>(marker.spectralStart, 1);
    if (k > marker.spectralEnd) {
        return kResultOk;
    }
    return RefineAc(state, block, acTable, k, marker.spectralEnd);
}

// ---------------------------------------------------------------------------
// Units and markers

const uint32_t* DecodingForm(CodecContext* context, uint32_t kind, uint32_t component) {
    const TablePool& pool = Pool(context, kind);
    const uint32_t entry = pool.slotMap[component];
    return entry < kComponentSlots ? static_cast<const uint32_t*>(pool.derived[entry][kDirectionDecode - 1])
                                   : nullptr;
}

// The first block of each component within an MCU entry of the store.
void FirstBlocks(CodecContext* context, uint32_t* firstBlock) {
    uint32_t block = 0;
    for (uint32_t c = 0; c < kComponentSlots; ++c) {
        firstBlock[c] = block;
        block += Kernels(context).blocksPerComponent[c];
    }
}

// The decoding forms of each component's tables, looked up once per row and
// again after anything that may have read table segments.
struct ScanTables {
    const uint32_t* dc[kComponentSlots];
    const uint32_t* ac[kComponentSlots];
};

void LookUpScanTables(CodecContext* context, ScanTables* tables) {
    for (uint32_t c = 0; c < kComponentSlots; ++c) {
        tables->dc[c] = DecodingForm(context, kTableDc, c);
        tables->ac[c] = DecodingForm(context, kTableAc, c);
    }
}

int32_t DecodeUnitBlock(CodecContext* context, int16_t* block, uint32_t position, uint32_t component,
                        const ScanTables& tables) {
    int32_t* predictor = &Bits(context).dcPredictors[position];
    if (Markers(context).approxHigh != 0) {
        return RefineBlock(context, block, predictor, tables.dc[component], tables.ac[component]);
    }
    return DecodeFirstBlock(context, block, predictor, tables.dc[component], tables.ac[component]);
}

enum class UnitStep { kDecode, kSkip, kEndRow };

bool DataEnded(const BitReader& bits) { return bits.entropyMode == kFetchSegmentEnded; }

bool MarkerDue(const RestartState& restart) {
    return restart.restartInterval != 0 && restart.mcuInInterval % restart.restartInterval == 0;
}

// The marker decision: with restart intervals a pending marker waits for the
// interval's end, and the units before it decode from zero bits. At the start
// of a pass the marker is read only when no more than padding is left before
// it: a scan whose data is short has its marker pending from its first unit,
// and reading it then would lose the scan's data.
bool ShouldReadMarker(CodecContext* context) {
    const BitReader& bits = Bits(context);
    const RestartState& restart = Restarts(context);
    const bool gathering = Pipeline(context).gathering != 0;
    if (bits.markerPending == 0) {
        return false;
    }
    if (restart.restartInterval == 0) {
        return gathering ? bits.bitsValid <= kPaddingBits : bits.bitsValid <= 0;
    }
    return MarkerDue(restart) && (bits.bitsValid <= kPaddingBits || !gathering);
}

// Blocks of a component across (or down) the image: its own samples, 8 per
// block. For factors of 1 or the frame's largest this is the MCU-corner test
// of 8 image pixels per block; it also holds for the factors between.
uint32_t ComponentBlocks(uint32_t imageSize, uint32_t factor, uint32_t largestFactor) {
    const uint64_t samples = (static_cast<uint64_t>(imageSize) * factor + largestFactor - 1) / largestFactor;
    return static_cast<uint32_t>((samples + 7) / 8);
}

struct ComponentExtent {
    uint32_t h;
    uint32_t v;
    uint32_t blocksAcross;
    uint32_t blocksDown;
};

ComponentExtent ExtentOf(CodecContext* context, uint32_t c) {
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    ComponentExtent extent{};
    extent.h = frame.hSampling[c];
    extent.v = frame.vSampling[c];
    extent.blocksAcross =
        ComponentBlocks(static_cast<uint32_t>(frame.imageWidth), extent.h, bands.mcuPixelWidth / 8);
    extent.blocksDown =
        ComponentBlocks(static_cast<uint32_t>(frame.imageHeight), extent.v, bands.mcuPixelHeight / 8);
    return extent;
}

uint32_t McusAcross(CodecContext* context) {
    const auto width = static_cast<uint32_t>(Frame(context).imageWidth);
    const uint32_t mcuWidth = Bands(context).mcuPixelWidth;
    return (width + mcuWidth - 1) / mcuWidth;
}

uint32_t McusDown(CodecContext* context) {
    const auto height = static_cast<uint32_t>(Frame(context).imageHeight);
    const uint32_t mcuHeight = Bands(context).mcuPixelHeight;
    return (height + mcuHeight - 1) / mcuHeight;
}

void MarkLostMcus(uint8_t* lost, uint64_t first, uint64_t end) {
    for (uint64_t mcu = first; mcu < end; ++mcu) {
        lost[mcu >> 3] |= static_cast<uint8_t>(1u << (mcu & 7));
    }
}

// Units of a single-component scan are the component's blocks in its own
// raster order: each block row marks the MCUs its blocks lie in.
void MarkLostBlocks(CodecContext* context, uint8_t* lost, uint64_t first, uint64_t end) {
    const ComponentExtent extent = ExtentOf(context, std::min(Markers(context).scanComponents[0], kComponentSlots - 1));
    const uint64_t across = extent.blocksAcross;
    const uint64_t mcusAcross = McusAcross(context);
    end = std::min(end, across * extent.blocksDown);
    for (uint64_t block = first; block < end;) {
        const uint64_t row = block / across;
        const uint64_t rowEnd = std::min(end, (row + 1) * across);
        const uint64_t rowFirstMcu = row / extent.v * mcusAcross;
        MarkLostMcus(lost, rowFirstMcu + block % across / extent.h, rowFirstMcu + (rowEnd - 1) % across / extent.h + 1);
        block = rowEnd;
    }
}

// The units first to end of the current scan were lost to damage: their
// MCUs are painted as lost whenever rows are made from the store.
int32_t RecordLostUnits(CodecContext* context, uint64_t first, uint64_t end) {
    DecoderPipeline& pipeline = Pipeline(context);
    const uint64_t mcus = static_cast<uint64_t>(McusAcross(context)) * McusDown(context);
    if (pipeline.lostMcus == nullptr) {
        // The store holds at least 128 bytes per MCU, so this is far smaller.
        pipeline.lostMcus = static_cast<uint8_t*>(KernelAllocClear(static_cast<uint32_t>((mcus + 7) / 8), 1));
        if (pipeline.lostMcus == nullptr) {
            return kResultNoMemory;
        }
    }
    pipeline.damageUnreported = 1;
    if (Markers(context).scanComponentCount == 1) {
        MarkLostBlocks(context, pipeline.lostMcus, first, end);
    } else {
        MarkLostMcus(pipeline.lostMcus, first, std::min(end, mcus));
    }
    return kResultOk;
}

// Units of the damaged interval started before the damage showed; a counted
// unit that closed its interval has wrapped the count to 0.
uint64_t StartedUnits(const RestartState& restart, bool counted) {
    const auto started = static_cast<uint32_t>(restart.mcuInInterval);
    return counted && started == 0 ? static_cast<uint32_t>(restart.restartInterval) : started;
}

// After damage inside a restart interval: finds the restart marker where the
// data goes on and counts the units up to it, which are then stepped over.
int32_t Resynchronise(CodecContext* context) {
    RestartState& restart = Restarts(context);
    DecoderPipeline& pipeline = Pipeline(context);
    if (const int32_t result = SeekRestartMarker(context); result != kResultOk) {
        return result;
    }
    if (Bits(context).endOfImage != 0 || restart.foundRestart < 0) {
        Bits(context).endOfImage = 1;
        return kResultOk;
    }
    const auto interval = static_cast<uint32_t>(restart.restartInterval);
    const auto found = static_cast<uint32_t>(restart.foundRestart);
    const uint32_t lost = (found + kRestartCycle - restart.expectedRestart % kRestartCycle) % kRestartCycle;
    const uint32_t inInterval = static_cast<uint32_t>(restart.mcuInInterval) % interval;
    pipeline.skipUnits = (interval - inInterval) % interval + lost * interval;
    restart.expectedRestart = found;
    restart.foundRestart = kNoRestartFound;
    pipeline.eobRun = 0;
    return kResultOk;
}

// Damage inside a restart interval is stepped over up to the next restart
// marker, and the units it cost (from the start of the damaged interval on)
// are recorded as lost. Without restart intervals the code is passed on:
// an interval lost where none is in force cannot be stepped over.
// `counted`: the unit at hand has been counted towards its interval.
int32_t RecoverFromDamage(CodecContext* context, int32_t result, bool counted) {
    RestartState& restart = Restarts(context);
    if (result != kResultDamagedInterval && result != kResultCorruptData) {
        return result;
    }
    if (restart.restartInterval <= 0) {
        return kResultCorruptData;
    }
    if (result == kResultCorruptData) {
        restart.foundRestart = kNoRestartFound;
    }
    // The count of the pass's units is the index of the one at hand before it
    // is counted, and of the one after it once it is.
    const uint64_t next = Pipeline(context).unitsCounted;
    const uint64_t first = next - std::min(StartedUnits(restart, counted), next);
    if (const int32_t resynchronised = Resynchronise(context); resynchronised != kResultOk) {
        return resynchronised;
    }
    // Without a restart marker to go on at, the rest of the scan is lost.
    const uint64_t end = Bits(context).endOfImage != 0 ? UINT64_MAX : next + Pipeline(context).skipUnits;
    return RecordLostUnits(context, first, end);
}

int32_t ReadPendingMarker(CodecContext* context, bool singleComponent, uint32_t unit, UnitStep* step) {
    BitReader& bits = Bits(context);
    RestartState& restart = Restarts(context);
    DecoderPipeline& pipeline = Pipeline(context);
    const bool expect = MarkerDue(restart) && (!singleComponent || pipeline.gathering == 0);
    uint32_t code = 0;
    int32_t result = ReadEntropyMarker(context, &code, expect);
    if (result == kResultDamagedInterval) {
        pipeline.resumeMcu = unit;
        result = RecoverFromDamage(context, result, false);
    }
    // Data that ends inside the segments between scans is a read failure, as
    // in a sequential stream.
    if (result != kResultOk) {
        return result;
    }
    if (bits.endOfImage != 0) {
        *step = UnitStep::kEndRow;
        return kResultOk;
    }
    if (pipeline.skipUnits != 0) {
        return kResultOk;
    }
    if (const int32_t started = StartBitReader(context); started != kResultOk) {
        return started;
    }
    ResetPredictors(context);
    if (restart.newScanSeen != 0 || bits.endOfImage != 0) {
        *step = UnitStep::kEndRow;
    }
    return kResultOk;
}

// Counts a unit towards the restart interval; a unit after damage is stepped over.
void CountUnit(CodecContext* context, UnitStep* step) {
    RestartState& restart = Restarts(context);
    DecoderPipeline& pipeline = Pipeline(context);
    if (pipeline.skipUnits != 0) {
        --pipeline.skipUnits;
        ++pipeline.unitsSkipped;
        *step = UnitStep::kSkip;
    }
    ++pipeline.unitsCounted;
    restart.mcuInInterval += 1;
    if (restart.restartInterval > 0 && restart.mcuInInterval >= restart.restartInterval) {
        restart.mcuInInterval -= restart.restartInterval;
    }
    pipeline.gathering = 0;
}

// What comes before every unit: the exhaustion check, the marker decision
// and the restart count. `unit` is recorded for a restart repair.
int32_t PrepareUnit(CodecContext* context, bool singleComponent, uint32_t unit, UnitStep* step) {
    BitReader& bits = Bits(context);
    RestartState& restart = Restarts(context);
    DecoderPipeline& pipeline = Pipeline(context);
    *step = UnitStep::kDecode;
    if (pipeline.skipUnits == 0) {
        const bool exhausted = singleComponent ? bits.bitsValid <= 0 : bits.bitsValid < 0;
        // Data that ends where a pass starts leaves only the padding of the
        // scan before: decoding it would spoil the first unit.
        const bool onlyPadding = pipeline.gathering != 0 && bits.markerPending == 0 && bits.bitsValid <= kPaddingBits;
        if ((exhausted || onlyPadding) && DataEnded(bits)) {
            bits.endOfImage = 1;
            *step = UnitStep::kEndRow;
            return kResultOk;
        }
        if (exhausted && bits.markerPending != 0 && pipeline.eobRun == 0) {
            restart.mcuInInterval = 0;
        }
        if (ShouldReadMarker(context)) {
            if (const int32_t result = ReadPendingMarker(context, singleComponent, unit, step); result != kResultOk) {
                return result;
            }
            if (*step == UnitStep::kEndRow) {
                return kResultOk;
            }
        }
    }
    CountUnit(context, step);
    return kResultOk;
}

// A unit that could not be decoded: in a stream with restart intervals the
// rest of its interval is stepped over. Kept out of the gathering loops, whose
// registers it would otherwise take.
[[gnu::noinline]] int32_t AfterUnitError(CodecContext* context, int32_t result, uint32_t unit, ScanTables* tables) {
    Pipeline(context).resumeMcu = unit;
    const int32_t recovered = RecoverFromDamage(context, result, true);
    LookUpScanTables(context, tables);
    return recovered;
}

// PrepareUnit, with the tables looked up again when a waiting marker may have
// been read. Most units have data in hand, no marker waiting and nothing to
// step over: for them PrepareUnit would only count.
inline int32_t PrepareUnitAndTables(CodecContext* context, bool singleComponent, uint32_t unit, UnitStep* step,
                                    ScanTables* tables) {
    const BitReader& bits = Bits(context);
    const DecoderPipeline& pipeline = Pipeline(context);
    if (pipeline.skipUnits == 0 && bits.markerPending == 0 && pipeline.gathering == 0 && bits.bitsValid > 0) {
        *step = UnitStep::kDecode;
        CountUnit(context, step);
        return kResultOk;
    }
    const bool markerWaiting = bits.markerPending != 0;
    const int32_t result = PrepareUnit(context, singleComponent, unit, step);
    if (markerWaiting) {
        LookUpScanTables(context, tables);
    }
    return result;
}

// ---------------------------------------------------------------------------
// The two kinds of scan

// Every block of the scan's components in the MCU at the cursor.
int32_t DecodeMcuBlocks(CodecContext* context, const uint32_t* firstBlock, const ScanTables& tables) {
    const MarkerState& marker = Markers(context);
    const KernelGeometry& geometry = Kernels(context);
    int16_t* const mcu = Pipeline(context).coefficientCursor;
    const uint32_t scanCount = std::min(marker.scanComponentCount, kComponentSlots);
    for (uint32_t i = 0; i < scanCount; ++i) {
        const uint32_t c = std::min(marker.scanComponents[i], kComponentSlots - 1);
        for (uint32_t b = 0; b < geometry.blocksPerComponent[c]; ++b) {
            int16_t* block = mcu + kBlockSamples * (firstBlock[c] + b);
            if (const int32_t result = DecodeUnitBlock(context, block, i, c, tables); result != kResultOk) {
                return result;
            }
        }
    }
    return kResultOk;
}

int32_t GatherInterleaved(CodecContext* context, const McuRowSpan& span) {
    const KernelGeometry& geometry = Kernels(context);
    DecoderPipeline& pipeline = Pipeline(context);
    uint32_t firstBlock[kComponentSlots];
    FirstBlocks(context, firstBlock);
    ScanTables tables{};
    LookUpScanTables(context, &tables);
    for (uint32_t m = 0; m < span.mcuCount; ++m) {
        UnitStep step = UnitStep::kDecode;
        if (const int32_t result = PrepareUnitAndTables(context, false, m, &step, &tables); result != kResultOk) {
            return result;
        }
        if (step == UnitStep::kEndRow) {
            return kResultOk;
        }
        if (step == UnitStep::kDecode) {
            if (const int32_t result = DecodeMcuBlocks(context, firstBlock, tables); result != kResultOk) {
                if (const int32_t recovered = AfterUnitError(context, result, m, &tables); recovered != kResultOk) {
                    return recovered;
                }
            }
        }
        pipeline.coefficientCursor += static_cast<size_t>(geometry.blocksPerMcu) * kBlockSamples;
    }
    return kResultOk;
}

// A single-component scan codes only the component's blocks inside the
// image, one at a time in the component's own raster order.
int32_t GatherSingle(CodecContext* context, const McuRowSpan& span) {
    const MarkerState& marker = Markers(context);
    const KernelGeometry& geometry = Kernels(context);
    const BandGeometry& bands = Bands(context);
    DecoderPipeline& pipeline = Pipeline(context);
    const uint32_t c = std::min(marker.scanComponents[0], kComponentSlots - 1);
    uint32_t firstBlock[kComponentSlots];
    FirstBlocks(context, firstBlock);
    const ComponentExtent extent = ExtentOf(context, c);
    const uint32_t mcuRow = span.top / bands.mcuPixelHeight;
    const size_t mcuSamples = static_cast<size_t>(geometry.blocksPerMcu) * kBlockSamples;
    ScanTables tables{};
    LookUpScanTables(context, &tables);
    for (uint32_t r = 0; r < extent.v && mcuRow * extent.v + r < extent.blocksDown; ++r) {
        for (uint32_t m = 0; m < span.mcuCount; ++m) {
            for (uint32_t q = 0; q < extent.h && m * extent.h + q < extent.blocksAcross; ++q) {
                UnitStep step = UnitStep::kDecode;
                if (const int32_t result = PrepareUnitAndTables(context, true, q, &step, &tables);
                    result != kResultOk) {
                    return result;
                }
                if (step == UnitStep::kEndRow) {
                    return kResultOk;
                }
                if (step == UnitStep::kSkip) {
                    continue;
                }
                int16_t* block = pipeline.coefficientCursor + m * mcuSamples +
                                 kBlockSamples * (firstBlock[c] + r * extent.h + q);
                if (const int32_t result = DecodeUnitBlock(context, block, 0, c, tables); result != kResultOk) {
                    if (const int32_t recovered = AfterUnitError(context, result, q, &tables);
                        recovered != kResultOk) {
                        return recovered;
                    }
                }
            }
        }
    }
    return kResultOk;
}

// The scan's data reached this MCU row.
void NoteReach(CodecContext* context, const McuRowSpan& span) {
    const uint64_t bottom = std::min<uint64_t>(static_cast<uint64_t>(span.top) + Bands(context).mcuPixelHeight,
                                               static_cast<uint32_t>(Frame(context).imageHeight));
    DecoderPipeline& pipeline = Pipeline(context);
    pipeline.reachBottom = std::max(pipeline.reachBottom, static_cast<int32_t>(bottom));
}

bool ScanHasFirstComponent(const MarkerState& marker) {
    const uint32_t count = std::min(marker.scanComponentCount, kComponentSlots);
    return std::any_of(marker.scanComponents, marker.scanComponents + count,
                       [](uint32_t component) { return component == 0; });
}

// Negative pass counts show the rows after the first DC scan and after the
// first AC scan of the first component.
bool ShowsEarlyScan(CodecContext* context) {
    const MarkerState& marker = Markers(context);
    DecoderPipeline& pipeline = Pipeline(context);
    const bool firstPass = marker.approxHigh == 0;
    const bool firstDc = firstPass && marker.spectralStart == 0 && pipeline.firstDcScanSeen == 0;
    const bool firstAc =
        firstPass && marker.spectralEnd > 0 && ScanHasFirstComponent(marker) && pipeline.firstAcScanSeen == 0;
    pipeline.firstDcScanSeen |= firstDc ? 1 : 0;
    pipeline.firstAcScanSeen |= firstAc ? 1 : 0;
    return firstDc || firstAc;
}

}  // namespace

int32_t DecodeFirstBlock(CodecContext* context, int16_t* block, int32_t* dcPredictor, const uint32_t* dcTable,
                         const uint32_t* acTable) {
    BlockBits state = LoadBlockBits(context);
    const int32_t result = DecodeFirst(state, block, dcPredictor, dcTable, acTable);
    StoreBlockBits(state);
    return result;
}

int32_t RefineBlock(CodecContext* context, int16_t* block, int32_t* /*dcPredictor*/, const uint32_t* /*dcTable*/,
                    const uint32_t* acTable) {
    BlockBits state = LoadBlockBits(context);
    const int32_t result = Refine(state, block, acTable);
    StoreBlockBits(state);
    return result;
}

int32_t GatherScanRow(CodecContext* context, const McuRowSpan& span) {
    DecoderPipeline& pipeline = Pipeline(context);
    // The store holds whole MCU rows: a scan is gathered across the image.
    if (span.left != 0 || span.mcuCount != McusAcross(context)) {
        return kResultBadStripSize;
    }
    int16_t* const rowStart = pipeline.coefficientCursor;
    const bool single = Markers(context).scanComponentCount == 1;
    pipeline.rowFirstUnit = pipeline.unitsCounted;
    const int32_t result = single ? GatherSingle(context, span) : GatherInterleaved(context, span);
    // The scan's data reached the row when the row counted a unit.
    if (pipeline.unitsCounted != pipeline.rowFirstUnit) {
        NoteReach(context, span);
    }
    if (result != kResultOk) {
        return result;
    }
    // A pass that only read the next scan's header has nothing new to show.
    if (pipeline.deliverBand != 0 && PassGathered(context)) {
        if (const int32_t output = OutputProgressiveRow(context, span, rowStart); output != kResultOk) {
            return output;
        }
        if (single) {
            pipeline.gathering = 0;
        }
    }
    pipeline.coefficientCursor =
        rowStart + static_cast<size_t>(span.mcuCount) * Kernels(context).blocksPerMcu * kBlockSamples;
    return kResultOk;
}

void ClearCoefficientProgress(CodecContext* context) {
    DecoderPipeline& pipeline = Pipeline(context);
    std::memset(pipeline.coefficientProgress, kNotYetSent, sizeof pipeline.coefficientProgress);
    pipeline.firstDcScanSeen = 0;
    pipeline.firstAcScanSeen = 0;
    pipeline.deliveryCurrent = 0;
}

void RecordScanProgress(CodecContext* context) {
    const MarkerState& marker = Markers(context);
    DecoderPipeline& pipeline = Pipeline(context);
    if ((Frame(context).flags & kFlagLossless) != 0) {
        return;
    }
    const uint32_t end = std::min(marker.spectralEnd, kLastCoefficient);
    const uint32_t count = std::min(marker.scanComponentCount, kComponentSlots);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t c = std::min(marker.scanComponents[i], kComponentSlots - 1);
        for (uint32_t k = marker.spectralStart; k <= end; ++k) {
            pipeline.coefficientProgress[c][k] = static_cast<uint8_t>(marker.approxLow);
        }
    }
}

bool CoefficientsComplete(CodecContext* context) {
    const DecoderPipeline& pipeline = Pipeline(context);
    const auto count = static_cast<uint32_t>(std::clamp<int32_t>(Frame(context).componentCount, 0, kComponentSlots));
    for (uint32_t c = 0; c < count; ++c) {
        for (const uint8_t progress : pipeline.coefficientProgress[c]) {
            if (progress != 0) {
                return false;
            }
        }
    }
    return true;
}

void SettleScanDelivery(CodecContext* context) {
    FrameFields& frame = Frame(context);
    DecoderPipeline& pipeline = Pipeline(context);
    if ((frame.flags & kFlagLossless) != 0) {
        pipeline.rowFlags |= kRowFlagFirstPass | kRowFlagImageComplete;
        pipeline.deliverAfterScan = 1;
        return;
    }
    RecordScanProgress(context);
    if (CoefficientsComplete(context)) {
        pipeline.rowFlags |= kRowFlagImageComplete;
        pipeline.deliverAfterScan = 1;
        return;
    }
    pipeline.rowFlags &= ~static_cast<uint32_t>(kRowFlagImageComplete);
    pipeline.deliverAfterScan = 0;
    if (frame.passes == -1 && (frame.flags & kFlagMultiScan) != 0) {
        frame.passes = kEveryScan;
    }
    if (frame.passes == kEveryScan) {
        pipeline.deliverAfterScan = 1;
    } else if (frame.passes > 1) {
        pipeline.deliverAfterScan = 1;
        --frame.passes;
    } else if (frame.passes < 0) {
        pipeline.deliverAfterScan = ShowsEarlyScan(context) ? 1 : 0;
    }
}

bool PassGathered(CodecContext* context) {
    const DecoderPipeline& pipeline = Pipeline(context);
    return pipeline.unitsCounted > pipeline.unitsSkipped;
}

bool PassMadeProgress(CodecContext* context) {
    const BitReader& bits = Bits(context);
    const DecoderPipeline& pipeline = Pipeline(context);
    return bits.entropyCursor != pipeline.passStartCursor || bits.bitsValid != pipeline.passStartBitsValid ||
           bits.bitBuffer != pipeline.passStartBuffer;
}

void BeginScanPass(CodecContext* context) {
    DecoderPipeline& pipeline = Pipeline(context);
    RestartState& restart = Restarts(context);
    const uint32_t approxLow = std::min(Markers(context).approxLow, kLargestApproximation);
    pipeline.coefficientCursor = pipeline.coefficientStore;
    pipeline.eobRun = 0;
    pipeline.skipUnits = 0;
    pipeline.unitsCounted = 0;
    pipeline.unitsSkipped = 0;
    pipeline.outputBottom = 0;
    pipeline.passStartCursor = Bits(context).entropyCursor;
    pipeline.passStartBitsValid = Bits(context).bitsValid;
    pipeline.passStartBuffer = Bits(context).bitBuffer;
    pipeline.refinePositive = static_cast<int32_t>(1u << approxLow);
    pipeline.refineNegative = static_cast<int32_t>(~0u << approxLow);
    restart.newScanSeen = 0;
    restart.mcuInInterval = 0;
    restart.expectedRestart = 0;
}

namespace internal {

void HoldBackFastBitReading(bool held) { gFastReadingHeld.store(held ? 1 : 0, std::memory_order_relaxed); }

}  // namespace internal

}  // namespace vorn
