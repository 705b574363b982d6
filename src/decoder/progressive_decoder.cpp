#include "decoder/progressive_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "decoder/scan_refinement.h"
#include "decoder/table_pool.h"

namespace vorn {

namespace scan {

namespace {

constexpr uint32_t kBlockSamples = 64;
constexpr uint32_t kZeroRunSkip = 16;
constexpr uint32_t kZeroRunSymbol = 15;

// ---------------------------------------------------------------------------
// First scans

int32_t DecodeFirstDc(BlockBits& state, int16_t* block, uint64_t* nonZero, int32_t* dcPredictor,
                      const uint32_t* dcTable, uint32_t approxLow) {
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
    NoteValue(nonZero, 0, block[0]);
    return kResultOk;
}

// The AC band k to `end` of one block; an end-of-band run that starts here
// covers this block and the next eobRun ones.
int32_t DecodeFirstAc(BlockBits& state, int16_t* block, uint64_t* nonZero, const uint32_t* acTable, uint32_t k,
                      uint32_t end, uint32_t approxLow, int32_t* eobRun) {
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
            NoteValue(nonZero, k + run, block[k + run]);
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

// `nonZero` is the block's mask, kept in step with every value stored.
int32_t RefineAc(BlockBits& state, int16_t* block, uint64_t* nonZero, const uint32_t* acTable, uint32_t k,
                 uint32_t end) {
    DecoderPipeline& pipeline = Pipeline(state.context);
    const Refinement refinement = RefinementOf(pipeline);
    if (pipeline.eobRun == 0 && acTable == nullptr) {
        return kResultNoAcTable;
    }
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
        if (const int32_t result = WalkToZero(state, block, nonZero, &k, end, run, value, refinement);
            result != kResultOk) {
            return result;
        }
    }
    if (pipeline.eobRun > 0) {
        --pipeline.eobRun;
        return k <= end ? CorrectCoefficients(state, block, *nonZero & PositionsFrom(k, end), refinement) : kResultOk;
    }
    return kResultOk;
}

}  // namespace

int32_t DecodeFirst(BlockBits& state, int16_t* block, uint64_t* nonZero, int32_t* dcPredictor,
                    const uint32_t* dcTable, const uint32_t* acTable) {
    const MarkerState& marker = Markers(state.context);
    if (marker.spectralStart == 0) {
        if (const int32_t result = DecodeFirstDc(state, block, nonZero, dcPredictor, dcTable, marker.approxLow);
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
    return DecodeFirstAc(state, block, nonZero, acTable, std::max<uint32_t>(marker.spectralStart, 1),
                         marker.spectralEnd, marker.approxLow, &pipeline.eobRun);
}

int32_t Refine(BlockBits& state, int16_t* block, uint64_t* nonZero, const uint32_t* acTable) {
    const MarkerState& marker = Markers(state.context);
    if (marker.spectralStart == 0) {
        if (const int32_t result = RefineDc(state, block, nonZero); result != kResultOk) {
            return result;
        }
    }
    const uint32_t k = std::max<uint32_t>(marker.spectralStart, 1);
    if (k > marker.spectralEnd) {
        return kResultOk;
    }
    return RefineAc(state, block, nonZero, acTable, k, marker.spectralEnd);
}

}  // namespace scan

int32_t DecodeFirstBlock(CodecContext* context, int16_t* block, int32_t* dcPredictor, const uint32_t* dcTable,
                         const uint32_t* acTable) {
    scan::BlockBits state = scan::LoadBlockBits(context);
    // A block outside the store keeps no mask.
    uint64_t nonZero = 0;
    const int32_t result = scan::DecodeFirst(state, block, &nonZero, dcPredictor, dcTable, acTable);
    scan::StoreBlockBits(state);
    return result;
}

int32_t RefineBlock(CodecContext* context, int16_t* block, int32_t* /*dcPredictor*/, const uint32_t* /*dcTable*/,
                    const uint32_t* acTable) {
    scan::BlockBits state = scan::LoadBlockBits(context);
    uint64_t nonZero = scan::NonZeroMask(block);
    const int32_t result = scan::Refine(state, block, &nonZero, acTable);
    scan::StoreBlockBits(state);
    return result;
}

}  // namespace vorn
