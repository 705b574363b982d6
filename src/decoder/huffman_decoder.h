// Sequential Huffman decoding: the bit reader over the entropy-coded bytes
// and the decoding of one coefficient block.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

inline constexpr uint32_t kDcPredictorCount = 65;

// Begins the entropy-coded data of a scan, strip or tile.
int32_t StartEntropySegment(CodecContext* context);
// Empties the bit reader and refills it from the current position.
int32_t StartBitReader(CodecContext* context);
int32_t SkipBits(CodecContext* context, uint32_t count);
// Decodes one block into 64 coefficients in zig-zag order. A coefficient
// whose position would lie beyond 63 is corrupt data (kResultCorruptData).
int32_t DecodeBlock(CodecContext* context, int16_t* block, int32_t* dcPredictor, const uint32_t* dcTable,
                    const uint32_t* acTable);
void ResetPredictors(CodecContext* context);

// One block of an MCU for DecodeBlocks.
struct EntropyBlock {
    int16_t* block;
    int32_t* dcPredictor;
    const uint32_t* dcTable;
    const uint32_t* acTable;
};

// Decodes the blocks of `mcuCount` MCUs of `blocksPerMcu` blocks each, one
// after another exactly as DecodeBlock would, leaving the bit reader in the
// same state. Between two MCUs it counts the MCU as CheckRestart would where
// that is all CheckRestart has to do (CountMcuWithoutMarker), and stops
// before the MCU otherwise: *decoded is then a whole number of MCUs' blocks.
// It also stops at the first failure, in the block that *decoded names (the
// blocks before it are complete).
int32_t DecodeMcuBlocks(CodecContext* context, const EntropyBlock* blocks, uint32_t blocksPerMcu, uint32_t mcuCount,
                        uint32_t* decoded);

// Asks the byte reader for the next run of entropy-coded bytes.
int32_t TakeEntropyRun(CodecContext* context);

}  // namespace vorn
