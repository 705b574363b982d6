// Huffman tables fitted to an image: a counting run of a scan fills the
// symbol statistics, from which this builds length-limited codes, stores them
// as DHT table specifications in the context's table areas and points the
// components at them.
#pragma once

#include <cstdint>

#include "encoder/encoder_state.h"
#include "encoder/optimiser_state.h"
#include "frame/codec_context.h"

namespace vorn {

// Codes longer than this cannot be stored in a table specification.
inline constexpr uint32_t kLongestOptimisedCode = 16;
// One code is always held back, so one table describes at most this many symbols.
inline constexpr uint32_t kMostOptimisedSymbols = 254;
// 255 or more symbols in use, or a tree that cannot be kept within 16 levels.
inline constexpr int32_t kResultTooManySymbols = kResultDamagedSegment;

// Allocates the four statistics tables on first use and clears the ones that
// the scan counts into; 0 or kResultNoMemory.
int32_t StartStatistics(CodecContext* context, const ScanScriptEntry& entry);
// After the scan's counting run: builds its tables into the DC and AC table
// areas 0 and 1, points the component slots at them and rebuilds the
// encoding forms. 0, kResultTooManySymbols or a table-pool code.
int32_t OptimiseScanTables(CodecContext* context, const ScanScriptEntry& entry);
// Frees the statistics tables.
void ReleaseStatistics(CodecContext* context);

// The statistics table that symbols of `kind` (kTableDc or kTableAc) of
// `component` count into: component 0 has the luminance tables, every other
// component the chrominance ones. Null before StartStatistics. A coder counts
// a symbol by adding 1 to the count of node `symbol`.
HuffmanNode* SymbolStatistics(CodecContext* context, uint32_t kind, uint32_t component);
// Adds one occurrence of a symbol (a DC size category, or an AC (run << 4) +
// size byte) to the table that SymbolStatistics chooses. Nothing is counted
// before StartStatistics or for a symbol above 255.
void CountSymbol(CodecContext* context, uint32_t kind, uint32_t component, uint32_t symbol);
// Counts the symbols that sequential coding of one block of 64 quantised
// coefficients in zig-zag order writes; the predictor becomes the block's DC
// value, as when the block is coded.
void CountBlockSymbols(CodecContext* context, const int16_t* block, int32_t* dcPredictor, uint32_t component);
void CountBlockSymbols(CodecContext* context, const int32_t* block, int32_t* dcPredictor, uint32_t component);

// Copies a statistics table into the first 256 nodes of the work area as
// unlinked leaves and clears the nodes after them.
void LoadWorkArea(CodecContext* context, const HuffmanNode* table);
// Merges the work area's leaves into a tree no taller than 16 levels; *root
// is the index of its root. 0 or kResultTooManySymbols.
int32_t BuildHuffmanTree(CodecContext* context, uint32_t* root);
// Rebalances the subtree under `node` to lower its height; 1 when it went down.
uint32_t LimitHeight(CodecContext* context, uint32_t node);
// Writes the tree's used leaves as a table specification: 16 counts of codes
// by length, then the symbols, shorter codes first and by symbol value within
// one length.
void WriteTableSpecification(CodecContext* context, uint32_t root, uint8_t* table);

}  // namespace vorn
