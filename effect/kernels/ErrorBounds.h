// The numbers behind every lane decision of the vector kernels, in one place. Each
// is derived in docs/exact-kernels.md (the section is named beside it); the kernels
// refer to these names and nothing else.
//
// A lane is decided when both ends of an interval that provably holds the value the
// scalar extended-precision kernel rounds (its "reference value") round to the same
// float32: rounding to nearest is monotone, so the reference stores that float too.
#pragma once

namespace tovrin::kernels::bounds {

// Float pairs, replacing ("ends", section 2): the ends are (D +- W) v with
// W = kEndsWidth x a, about thirteen times the derived error.
constexpr double kEndsWidth = 0x1p-41;
// A lane is inside the range of the float-pair evaluations while
// |b qh| <= kRangeFraction |a| (qh = fl(v v)): then a - b qh rounds to a value
// between a/2 and 3a/2 and the difference's error is recovered exactly.
constexpr double kRangeFraction = 0.5 * (1.0 - 0x1p-20);
// Block conditions of the ends evaluation (section 2): |a| not below
// kSmallestLinear, and the subnormal-range roundings (2^-150 each) small against W.
constexpr double kSmallestLinear = 0x1p-60;
constexpr double kSubnormalRoundingError = 0x1p-150;

// Float pairs, accumulating (section 3): the half-width is
// B = kAccumulateWidthPerLarger max(|s v|, |old|), twice the derived error.
// Lanes need |v| >= kAccumulateSmallestInput and |a v| >= kAccumulateSmallestProduct,
// so that the split products are exact and rounding into the subnormal range cannot
// matter.
constexpr float kAccumulateWidthPerLarger = 0x1p-42f;
constexpr double kAccumulateSmallestInput = 0x1p-50;
constexpr double kAccumulateSmallestProduct = 0x1p-90;

// Tiny inputs (section 4): when |b v^2| < kTinyTermFraction |a|, the stage is
// exactly a v in every format; the limit on |v| is sqrt(|a / b|) kTinyInputScale,
// stepped down for the roundings of its computation.
constexpr double kTinyTermFraction = 0x1p-66;
constexpr double kTinyInputScale = 0x1p-33;  // sqrt(kTinyTermFraction)
constexpr double kLimitSafety = 1.0 - 0x1p-20;

// Small corrections (section 5b): where |b v^2| <= kSmallTermFraction |a|, the
// reference's stage value lies within 2^-48 |a v| of the exact product a v, on the side
// of -b v, and off a v exactly when its difference a - b v^2 rounded off a; the
// product scaled by 1 -+ kNudge lies on the same side and as close, so both round to
// the same float32.
constexpr double kSmallTermFraction = 0x1.fp-49;
constexpr double kNudge = 0x1p-50;
// Where a v is itself a float32 midpoint and the difference moved off a, the reference
// stores the neighbour on the side of -b v for |b v^2| up to kMidpointTermFraction |a|:
// its value stays within 2^-29.9 |a v| of the midpoint, far inside the half step
// (at least 2^-25 |a v|) to either neighbour's other side.
constexpr double kMidpointTermFraction = 0x1p-30;

// Overflowing inputs (section 4): for |v| with |b| v^2 >= kOverflowTermFactor |a| and
// |b| |v|^3 >= kOverflowCube, the stage's value exceeds three times FLT_MAX in every
// format's evaluation, so it is stored as the infinity of its sign, also after adding
// any finite old output.
constexpr double kOverflowTermFactor = 2.0;
constexpr double kOverflowCube = 0x1p132;

// Double lanes, the second try (section 5): a lane is kept when both ends Y +- H
// replacing, or Z +- H accumulating (Z = Y + old), give the same float32, with
// H = width |Y| (|Z| when larger) + widthPerProduct |a v|. The absolute term carries
// the reference's own rounding of b v^2, which near a stage's zero crossing weighs
// |a v| rather than |Y|.
// With fused multiply-add the difference a - b v^2 is rounded once: four to five
// times the derived error, narrow enough for the near-ties just below 1.0.
constexpr double kDoubleWidthFused = 0x1p-49;
constexpr double kDoubleWidthPerProductFused = 0x1p-60;

// Precise lanes, accumulating (section 7): the stage as an unevaluated double sum
// within 2^-104 of the exact value, added to the old output; a lane is kept when
// both ends Z +- H give the same float32, with
// H = perMagnitude M + perSum |Z|, M >= |v| (|a - fl(b v^2)| + |fl(b v^2)|). The first
// term carries the reference's roundings of the stage (twice their bound), the
// second those of the sum and of the ends (2.7 times).
constexpr double kPreciseWidthPerMagnitude = 0x1p-62;
constexpr double kPreciseWidthPerSum = 0x1p-50;

// Fine lanes, accumulating (section 7b): the precise lanes' stage with the sum itself
// carried as sh + sl (its rounding recovered by a two-sum), so that what is left is the
// reference's own roundings: H = perMagnitude M + perSum |sh|, twice the bound of each.
// They decide sums next to a float32 midpoint by more than about 2^-61 of the sum;
// ends below kFineSmallestEnd (float32's smallest normal) are left open, since there
// the midpoints are not where the test for them looks.
constexpr double kFineWidthPerMagnitude = 0x1p-62;
constexpr double kFineWidthPerSum = 0x1p-63;
constexpr double kFineSmallestEnd = 0x1p-126;

}  // namespace tovrin::kernels::bounds
