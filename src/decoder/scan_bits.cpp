/*
 * Moves the bit reader between the codec context and a block decoder's working copy, deciding at
 * each load whether refills may take four bytes at once.
 */
#include "decoder/scan_bits.h"

#include <atomic>

#include "decoder/huffman_decoder.h"

namespace vorn {

namespace {

std::atomic<uint32_t> gFastReadingHeld{0};

}  // namespace

namespace scan {

BlockBits LoadBlockBits(CodecContext* context) {
    const BitReader& bits = Bits(context);
    // Starting wordEnd at the cursor turns word loading off unless the test below allows it.
    BlockBits state{context, bits.bitBuffer, bits.bitsValid, bits.bitsFree, bits.entropyCursor, bits.entropyCursor};
    const bool room = bits.markerPending == 0 && bits.entropyEnd - bits.entropyCursor > kWordBytes;
    if (room && gFastReadingHeld.load(std::memory_order_relaxed) == 0) {
        state.wordEnd = bits.entropyEnd - kWordBytes;
    }
    return state;
}

int32_t RefillCarefully(BlockBits& state) {
    StoreBlockBits(state);
    // Skipping zero bits only refills; the reload then recomputes wordEnd for the moved cursor.
    const int32_t result = SkipBits(state.context, 0);
    state = LoadBlockBits(state.context);
    return result;
}

}  // namespace scan

namespace internal {

void HoldBackFastBitReading(bool held) { gFastReadingHeld.store(held ? 1 : 0, std::memory_order_relaxed); }

}  // namespace internal

}  // namespace vorn
