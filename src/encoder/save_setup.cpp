/*
 * Prepares a save by deriving the frame's precision words from the row depth and by finding the
 * comment text in the caller's records. The two functions share no state, and neither needs the
 * other to run first.
 */
#include "encoder/save_setup.h"

#include <algorithm>
#include <iterator>

namespace vorn {

namespace {

constexpr uint32_t kCommentSegmentId = 3;
constexpr uint32_t kColourBits = 24;
constexpr uint32_t kPaddedColourBits = 32;
constexpr uint32_t kComponentBits = 8;

}  // namespace

void SetPrecisionWords(FrameFields& frame, uint32_t bitsPerPixel) {
    const bool colour = bitsPerPixel == kColourBits || bitsPerPixel == kPaddedColourBits;
    const uint32_t first = colour ? kComponentBits : bitsPerPixel;
    const uint32_t others = colour ? kComponentBits : 0;
    frame.componentBits[0] = first;
    frame.componentBits[1] = others;
    frame.componentBits[2] = others;
    frame.componentBits[3] = 0;
    // Clears what an earlier set-up may have left before the padded depth sets its one extra
    // count.
    std::fill(std::begin(frame.componentExtra), std::end(frame.componentExtra), 0u);
    if (bitsPerPixel == kPaddedColourBits) {
        frame.componentExtra[2] = kComponentBits;
    }
    frame.samplePrecision = first;
}

const uint8_t* CommentOf(const CommentRecord* records, uint32_t* length) {
    *length = 0;
    if (records == nullptr) {
        return nullptr;
    }
    const CommentPair& pair = records->pairs[kCommentSegmentId];
    // An empty comment counts as absent, so a non-null result comes with a non-zero length.
    if (pair.data == nullptr || pair.length == 0) {
        return nullptr;
    }
    *length = pair.length;
    return static_cast<const uint8_t*>(pair.data);
}

}  // namespace vorn
