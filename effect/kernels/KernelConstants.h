// What the vector kernels need to know of a coefficient set, worked out once when the
// coefficients change (square roots, divisions, the block conditions), never per
// block. Plain numbers, the same for every instruction set; each kernel broadcasts
// the ones it uses at the start of a block.
#pragma once

#include <cstdint>

#include "effect/SaturationKernel.h"

namespace tovrin::kernels {

struct StageConstants {
    float linear = 0.0f, cubic = 0.0f;

    // Float pairs, replacing (ends): valid when the block conditions hold.
    bool endsValid = false;
    float width = 0.0f;          // W, with the sign of linear
    float minusTwoWidth = 0.0f;  // -2 W
    float squareLimit = 0.0f;    // largest qh inside the range: |b| qh <= kRangeFraction |a|

    // Float pairs, accumulating: valid when endsValid and these limits are sensible.
    bool accumulateValid = false;
    float squareFloor = 0.0f;  // smallest qh above which lanes qualify

    // Small corrections in float32 (docs section 5b), where endsValid: lanes with
    // qh <= smallSquareLimit have |b| v^2 <= kSmallTermFraction |a|; the reference's
    // difference moved off a where |b| qh reaches movedAbove, and certainly not where
    // it stays at or below stillBelow (between the two: undecided). Products a v on a
    // float32 midpoint whose difference moved: up to midpointSquareLimit
    // (kMidpointTermFraction); |v| up to about its square root (midpointInputLimit, for
    // the order of the cheap answers only).
    float smallSquareLimit = 0.0f, movedAbove = 0.0f, stillBelow = 0.0f, midpointSquareLimit = 0.0f;
    float midpointInputLimit = 0.0f;

    // Both: |v| below tinyLimit makes the stage exactly a v (0: no such lane).
    float tinyLimit = 0.0f;
    // Accumulating a tiny lane onto an old value o with |o| and |a v| below this
    // grid limit: the sum is exact in the extended format (docs section 4).
    float tinyGrid = 0.0f;
    // |v| at or above overflowInput makes the stage overflow to the infinity of its
    // sign (docs section 4; infinity: no finite v does).
    float overflowInput = __builtin_inff();
    // An input of +-1 gives exactly +-(a - b); unitInput is 1 where that difference is
    // a float32 (unitDifference), NaN (matching nothing) where it is not.
    float unitInput = 0.0f, unitDifference = 0.0f;

    // Double lanes: valid for finite coefficients. Their constants in double, so that a
    // kernel broadcasts each with one load where it uses it.
    bool doubleValid = false;
    double wideLinear = 0.0, wideCubic = 0.0, wideLinearMagnitude = 0.0, wideTinyLimit = 0.0;
    // Small corrections (docs section 5b): lanes with |b| v^2 at or below
    // wideSmallTermLimit (negative: none) are a v nudged by wideNudge where the
    // reference's difference a - b v^2 moved off a, which it does exactly when
    // |b| v^2 exceeds wideHalfUlp (half an extended ulp of a) by more than
    // wideHalfUlpTail.
    double wideCubicMagnitude = 0.0, wideSmallTermLimit = -1.0, wideHalfUlp = 0.0, wideHalfUlpTail = 0.0;
    double wideNudge = 1.0;
    // Precise lanes (docs section 7): where |b v^2| <= |a|, |v| (|fl(a - b v^2)| +
    // |b v^2|) is at most |v| times this.
    double widePreciseMagnitude = 0.0;
};

struct KernelConstants {
    StageConstants stage[2];
};

// What one instance's blocks tell the next of the vector kernel's adaptive start
// (LaneKernel.cpp): whether a tiny run (silence, a fade's tail) or a run on the scalar
// kernel goes on, how long the first try waited before its last retry, and how many
// groups of frames the scalar kernel's run had left before its next retry. Owned by the
// instance and touched only by its processing calls; any value is safe, it only
// decides which try a group of frames starts with.
struct KernelHint {
    std::uint8_t start = 0;
    std::int32_t retryInterval = 4;
    std::int32_t groupsToRetry = 0;
};

// Constants for `c` (stage 2's only while c.twoStage); a stage whose coefficients are
// those of the same stage in `previous` (constants made the same way, or null) is
// copied from there. Baseline arithmetic; runs in the processing floating-point scope,
// when the coefficients change.
KernelConstants makeKernelConstants(const DriveCoefficients& c, const KernelConstants* previous = nullptr) noexcept;

// Whether the float-pair kernels may shape a whole block with these constants.
template <OutputMode Mode, int Stages>
constexpr bool floatPairsValid(const KernelConstants& k) noexcept {
    if constexpr (Mode == OutputMode::Replace) {
        return k.stage[0].endsValid && (Stages == 1 || k.stage[1].endsValid);
    } else if constexpr (Stages == 1) {
        return k.stage[0].accumulateValid;
    } else {
        return k.stage[0].endsValid && k.stage[1].accumulateValid;
    }
}

// Whether the double lanes may shape a block with these constants.
template <int Stages>
constexpr bool doubleLanesValid(const KernelConstants& k) noexcept {
    return k.stage[0].doubleValid && (Stages == 1 || k.stage[1].doubleValid);
}

}  // namespace tovrin::kernels
