#include "orientation.h"

namespace vornkrn {
namespace {

// Index i holds the turn of orientation code i + 1.
constexpr Turn kOrientationTurns[8] = {
    {1, 0, 0, 1},    // 1: as stored
    {-1, 0, 0, 1},   // 2: left and right exchanged
    {-1, 0, 0, -1},  // 3: half turn
    {1, 0, 0, -1},   // 4: top and bottom exchanged (bottom-up rows)
    {0, 1, 1, 0},    // 5: rows and columns exchanged
    {0, -1, 1, 0},   // 6: quarter turn clockwise
    {0, -1, -1, 0},  // 7: rows and columns exchanged across the other diagonal
    {0, 1, -1, 0},   // 8: quarter turn anticlockwise
};

bool SameTurn(const Turn& a, const Turn& b) { return a.xx == b.xx && a.xy == b.xy && a.yx == b.yx && a.yy == b.yy; }

}  // namespace

Turn Compose(const Turn& first, const Turn& second) {
    return {second.xx * first.xx + second.xy * first.yx, second.xx * first.xy + second.xy * first.yy,
            second.yx * first.xx + second.yy * first.yx, second.yx * first.xy + second.yy * first.yy};
}

Turn FlipTurn() { return kOrientationTurns[3]; }

Turn ReverseTurn() { return kOrientationTurns[1]; }

bool RotationTurn(int32_t degrees, Turn& turn) {
    if (degrees % 90 != 0) {
        return false;
    }
    const int32_t quarters = ((degrees / 90) % 4 + 4) % 4;
    constexpr int kTurnOfQuarters[4] = {0, 5, 2, 7};
    turn = kOrientationTurns[kTurnOfQuarters[quarters]];
    return true;
}

bool TurnOfOrientation(int32_t orientation, Turn& turn) {
    if (orientation < 1 || orientation > 8) {
        return false;
    }
    turn = kOrientationTurns[orientation - 1];
    return true;
}

int32_t OrientationOfTurn(const Turn& turn) {
    for (int32_t index = 0; index < 8; ++index) {
        if (SameTurn(kOrientationTurns[index], turn)) {
            return index + 1;
        }
    }
    return 1;
}

}  // namespace vornkrn
