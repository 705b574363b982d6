// Orientation codes (numbered as the Exif orientation tag) as the eight
// turns of a rectangle. A code names the turn that takes the stored rows to
// the image as shown: 6 means the stored image is shown turned clockwise by a
// quarter. Turns act on centred coordinates with y growing downwards, where a
// positive quarter turn is clockwise: (x, y) -> (-y, x).
#pragma once

#include <cstdint>

namespace vornkrn {

struct Turn {
    int xx = 1, xy = 0, yx = 0, yy = 1;

    bool ExchangesAxes() const { return xx == 0; }
    Turn Inverse() const { return {xx, yx, xy, yy}; }
};

// first.Then(second): the turn that applies `first` and then `second`.
Turn Compose(const Turn& first, const Turn& second);
Turn FlipTurn();
Turn ReverseTurn();
// Multiples of 90 degrees only; false for any other angle.
bool RotationTurn(int32_t degrees, Turn& turn);

// False for codes outside 1 to 8.
bool TurnOfOrientation(int32_t orientation, Turn& turn);
int32_t OrientationOfTurn(const Turn& turn);

}  // namespace vornkrn
