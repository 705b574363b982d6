/*
 * Finishes the correction bits the buffer could not supply, alternating one careful read with a
 * buffered run.
 */
#include "decoder/scan_refinement.h"

namespace vorn::scan {

int32_t CorrectCoefficientsInTurn(BlockBits& state, int16_t* block, uint64_t pending, Refinement refinement) {
    while (pending != 0) {
        uint32_t bit = 0;
        if (const int32_t result = ReadBits(state, 1, &bit); result != kResultOk) {
            return result;
        }
        Correct(&block[std::countr_zero(pending)], bit, refinement);
        // Drops the lowest position, just corrected: 0b10100 becomes 0b10000.
        pending &= pending - 1;
        CorrectFromBuffer(state, block, &pending, refinement);
    }
    return kResultOk;
}

}  // namespace vorn::scan
