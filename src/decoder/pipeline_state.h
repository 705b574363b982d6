// What the decode pipeline keeps between its calls: the pass and delivery
// marks, the band in progress and the buffers it owns.
#pragma once

#include <cstdint>

namespace vorn {

// Who lays out a frame: the encoder set-up or the decoder.
enum MatchMode : int32_t { kMatchEncoder = 1, kMatchDecoder = 2 };

// Decoder states: idle or finished, decoding (progressive streams: gathering
// scans), and the output pass of a progressive stream.
enum DecoderStateValue : uint32_t {
    kDecoderIdle = 0,
    kDecoderDecoding = 2,
    kDecoderOutputPass = 3
};

// Bits of the row flags handed to the host with every batch of rows.
enum RowFlag : uint32_t {
    kRowFlagFirstPass = 0x01,
    kRowFlagImageComplete = 0x02,
    kRowFlagFirstRow = 0x04,
    kRowFlagLastRow = 0x08
};
inline constexpr uint32_t kDefaultRowFlags = kRowFlagFirstPass | kRowFlagImageComplete | kRowFlagFirstRow;

// The tallest MCU that sampling factors of 1 to 4 give.
inline constexpr uint32_t kMaxMcuRows = 32;

struct StoreBand {
    int16_t* blocks;
    uint64_t* masks;
};

struct DecoderPipeline {
    // The decoder has read the stream's headers and lays out its buffers for
    // that frame: frame headers met after it cannot change the frame.
    uint32_t frameLaidOut;
    // Strips or tiles still in the strip lists.
    uint32_t stripsLeft;
    // Whole-image store of 64 coefficients per block, and the block the next
    // MCU starts at. A progressive decode keeps its store in bands instead
    // (below); when the coefficients are kept, the store is its one band.
    int16_t* coefficientStore;
    int16_t* coefficientCursor;
    // A progressive decode's store: bands of storeBandRows MCU rows, each
    // allocated when a scan first reaches it, so that memory follows the
    // data rather than the size a header claims. Beside the blocks, one mask
    // per block with bit i set while coefficient i is non-zero: a refinement
    // finds the coefficients due a correction bit without reading the block.
    StoreBand* storeBands;
    uint32_t storeBandCount;
    uint32_t storeBandRows;
    // MCU rows of the banded store cleared so far: each row is cleared when
    // a scan first reaches it, on its way into the caches.
    uint32_t clearedMcuRows;
    // The lossless predictor's two rows.
    uint8_t* lossLessRows[2];
    uint32_t deliverAfterScan;
    uint32_t gathering;
    uint32_t deliverBand;
    uint32_t rowFlags;
    // NITF band selection; -1 in the first value means none.
    int32_t bandSelect[3];
    // Output rows of the MCU row being decoded, advanced to its visible left edge.
    uint8_t* rowPointers[kMaxMcuRows];
    // The next band is the first of a pass.
    uint32_t passStarting;
    // A pass whose rows were delivered has ended.
    uint32_t deliveredPassEnded;
    // A band was left part-way (an MCU row asked for restart repair); the
    // next call carries on at mcuRowTop.
    uint32_t bandInProgress;
    uint32_t mcuRowTop;
    // The walk or the data reached the end of the image.
    uint32_t imageEnded;
    // A lossless transform keeps the coefficients: every block of the image
    // goes into the store, nothing becomes pixels, and a progressive stream
    // ends with its last scan instead of an output pass.
    uint32_t keepCoefficients;
    // Sequential MCUs decoded into the store while the coefficients are kept.
    uint32_t storedMcus;
    // Progressive scans: blocks still covered by the current end-of-band run.
    int32_t eobRun;
    // 1 << Al and all ones << Al of the current scan.
    int32_t refinePositive;
    int32_t refineNegative;
    // For each component and zig-zag position the Al of the last scan that
    // covered it; kNotYetSent before any scan has.
    uint8_t coefficientProgress[4][64];
    // Where a gather stopped for a restart repair.
    uint32_t resumeMcu;
    // Units of damaged restart intervals that the gatherer still steps over.
    uint32_t skipUnits;
    // Negative pass counts show the first DC scan and the first AC scan of
    // the first component; these mark that they have come.
    uint32_t firstDcScanSeen;
    uint32_t firstAcScanSeen;
    // The rows last handed over show every coefficient gathered so far.
    uint32_t deliveryCurrent;
    // Units of the pass counted so far, in the scan's coding order (so also
    // the index of the next unit), and those of them stepped over after
    // damage: the pass decoded a unit when more were counted than stepped over.
    uint64_t unitsCounted;
    uint64_t unitsSkipped;
    // The bottom of the rows the pass turned into pixels.
    int32_t outputBottom;
    // Where the bit reader stood when the pass began.
    const uint8_t* passStartCursor;
    int32_t passStartBitsValid;
    uint32_t passStartBuffer;
    // The bottom of the lowest MCU row that the data of some scan reached:
    // rows below it would be made from nothing, and the output stops there.
    int32_t reachBottom;
    // One bit per MCU (raster order) for the MCUs whose units a damaged
    // restart interval took; null until the first loss. They are painted as
    // lost whenever rows are made.
    uint8_t* lostMcus;
    // A damaged interval was stepped over since DecodeBand last returned.
    uint32_t damageUnreported;
    // Units of the pass counted when the MCU row being gathered began.
    uint64_t rowFirstUnit;
};

inline constexpr uint8_t kNotYetSent = 255;

}  // namespace vorn
