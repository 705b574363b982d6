// Progressive encoding: the first scan's counting run transforms every MCU
// into a whole-image coefficient store; every scan of the script is then
// coded from the store, first counted for optimised Huffman tables and then
// written.
#pragma once

#include <cstdint>

#include "decoder/table_pool.h"
#include "encoder/encoder_state.h"
#include "frame/codec_context.h"

namespace vorn {

// The correction-bit buffer: 8000 bytes of 32-bit entries, and the fill at
// which the pending end-of-band run is written before a block could overflow it.
inline constexpr uint32_t kCorrectionBufferBytes = 8000;
inline constexpr uint32_t kCorrectionFlushFill = 1936;
// The longest end-of-band run one symbol can carry.
inline constexpr int32_t kLongestEobRun = 32767;

// What the block coders of one scan position work with. counting: the scan's
// counting run, which only adds symbols to the optimiser's statistics.
struct ScanCoder {
    const ScanScriptEntry* scan;
    const HuffmanCode* dc;
    const HuffmanCode* ac;
    uint32_t component;
    int32_t* predictor;
    bool counting;
};

// Copies the built-in script for the context's passes and colour model.
void LoadProgressiveScript(CodecContext* context);
// The script, the first scan's statistics, the coefficient store and the
// correction-bit buffer.
int32_t PrepareProgressiveCoding(CodecContext* context);

// One band row of MCUs for the current scan; the first scan's counting run
// fills the store from the rows first.
int32_t EncodeProgressiveRow(CodecContext* context, uint32_t pixels, uint32_t rows, uint8_t* const* rowPointers);
// Gathers, transforms and quantises the MCUs of one band row into the store.
int32_t StoreMcuRow(CodecContext* context, uint32_t pixels, uint32_t rows, uint8_t* const* rowPointers, int16_t* store);

// Blocks are 64 coefficients in zig-zag order.
int32_t EncodeDcFirst(CodecContext* context, const ScanCoder& coder, const int16_t* block);
int32_t EncodeDcRefine(CodecContext* context, const ScanCoder& coder, const int16_t* block);
int32_t EncodeAcFirst(CodecContext* context, const ScanCoder& coder, const int16_t* block);
int32_t EncodeAcRefine(CodecContext* context, const ScanCoder& coder, const int16_t* block);
// Writes (or counts) the pending end-of-band run and, in a refinement scan,
// the correction bits held back for it.
int32_t EmitEobRun(CodecContext* context, const ScanCoder& coder);
int32_t FinishAcScan(CodecContext* context, const ScanCoder& coder);
int32_t FinishRefineScan(CodecContext* context, const ScanCoder& coder);

// Writes the stream's header once the first scan's tables are known.
using StreamHeaderFn = int32_t (*)(CodecContext* context);
// Ends the run of the current scan that the band walk has just finished.
// *more is set when a run follows (the same scan for coding, or the next
// scan): the walk is back at its first band and the entropy coder restarted.
int32_t EndProgressiveRun(CodecContext* context, StreamHeaderFn writeHeader, bool* more);

// Frees the correction-bit buffer.
void ReleaseProgressiveBuffers(CodecContext* context);

}  // namespace vorn
