// The vectorised block kernel, generic over the instruction set. Included only by
// the per-instruction-set translation units (VectorKernelAvx2.cpp, ...), each of
// which compiles it for its own target and supplies an `Isa` type with the lane
// operations. Everything here depends on `Isa`, so no function of this header is
// ever emitted twice with different instruction sets.
//
// How a lane is decided
// ---------------------
// A stage is evaluated in double precision: b*v is exact (24 x 24 bits), then
// d = a - (b*v)*v and y = d*v, each rounded once (FMA) or twice (no FMA). Let z be
// the double value that is to be stored (y, or y + o when accumulating) and z_e the
// extended-precision value the reference stores. Rounding to float32 is monotone,
// so when no float32 rounding boundary (a midpoint between adjacent float32 values)
// lies within |z - z_e| of z, both round to the same float32, and the hardware's
// double -> float conversion of z is the reference's result bit for bit.
//
// The test is done on the integer image of z: for |z| in the float32 normal range
// a midpoint is a double whose low 29 bits (the bits the conversion discards) are
// exactly 0x10000000. If those bits of z are at least kWindow away from that
// pattern, every midpoint is at least kWindow double ulps from z. One ulp of z is
// more than 2^-53 |z|, so it suffices that |z - z_e| <= Q 2^-53 |z| with Q < kWindow;
// each instruction set derives its Q in its Isa type. (The midpoint just below a
// power of two lies in the binade below, 2^27 ulps away: far outside the window.)
// Values of 2^128 and beyond become infinity in both computations.
//
// The bound needs |d| not far below |a| (cancellation near a zero crossing of the
// stage: the extended rounding of b*v*v then weighs |a|, not |d|). Cancellation
// happens only for |v| near Z = sqrt(a/b), so the test is made on the float32
// inputs, a whole vector at a time: lanes with ||v| - Z| < Z 2^-(c-1) fall back,
// which guarantees |d| >= |a| 2^-c for the others, and so do NaN inputs (the two
// formats may pick different NaN payloads). Infinite inputs take the same IEEE
// steps in both formats and give the same infinity, or the default NaN (0 x inf,
// inf - inf), which is the same bit pattern from both units.
//
// Tiny lanes: when b v^2 < |a| 2^-66, a - b v^2 rounds to a in both formats (the
// term stays below half an extended ulp of a), so the stage is exactly a*v, a
// product that both formats hold exactly. Such a stage value needs no test; this
// keeps subnormal inputs off the fallback, where a*v often lies exactly on a
// midpoint. The block qualifies for this kernel only when |d| >= |a| 2^-c and
// |v| >= tinyLimit together imply |z| >= 2^-125, so that every tested value lies
// in the float32 normal range (see makeStageBounds); accumulating sums are checked
// against the normal range per lane.
//
// Accumulating adds o, the output sample's old value, and rounds once more in each
// format. With |y| <= 2^k |s| (s = y + o; lanes with more cancellation fall back)
// the two sums differ by at most (Q_y 2^k + 1.001) 2^-53 |s|. Tiny lanes with o = 0
// are exact again.
//
// Order of memory accesses: for each group of lanes both inputs are loaded first,
// then the left output is read (accumulating) and written, then the right one. With
// buffers that are identical or disjoint this is exactly the per-sample order of the
// scalar kernel, because sample i touches only index i; no pointer is restrict, so
// the compiler keeps the order. Overlap at an offset never reaches this code.
#pragma once

#include <cstdint>

#include "effect/SaturationKernel.h"

namespace tovrin::vector_detail {

// Relative width of the decision window, in double ulps of the value tested.
constexpr std::int64_t kWindow = std::int64_t(1) << 16;
// The integer test, on the low 32 bits of each double: key = (bits(z) +
// kMidpointKeyOffset) mod 2^29 is below 2 kWindow exactly when the discarded bits
// lie in [2^28 - kWindow, 2^28 + kWindow); a lane is far from every midpoint when
// key >= 2 kWindow.
constexpr std::int32_t kDiscardedBitsMask = (std::int32_t(1) << 29) - 1;
constexpr std::int32_t kMidpointKeyOffset = (std::int32_t(1) << 28) + std::int32_t(kWindow);
constexpr std::int32_t kFarKeyMinimum = 2 * std::int32_t(kWindow);
constexpr double kTwoPowMinus126 = 0x1p-126;  // smallest normal float32

// Block constants of one stage, computed once per call by baseline code.
struct StageBounds {
    double linear;
    double cubic;
    float tinyLimit;      // |v| below it: the stage is exactly a*v in both formats
    float crossing;       // Z = sqrt(a/b), or a negative stand-in when there is none
    float crossingWidth;  // lanes with ||v| - Z| below it may cancel: they fall back
};

// Fills `bounds` for the stage (linear, cubic), with c = cancelExponent. Returns
// false when this kernel cannot decide the stage's lanes: a coefficient that is not
// finite, a zero linear coefficient, a zero crossing outside 2^-100 .. 2^100, or
// coefficients for which a lane that is neither tiny nor cancelling might still
// produce a value below the float32 normal range. Baseline code (KernelPaths.cpp),
// called once per block.
bool makeStageBounds(float linear, float cubic, int cancelExponent, StageBounds& bounds) noexcept;

template <class Isa>
struct LaneStage {
    typename Isa::Half linear, cubic;
    typename Isa::Floats tinyLimit, crossing, crossingWidth;
    explicit LaneStage(const StageBounds& s)
        : linear(Isa::splat(s.linear)),
          cubic(Isa::splat(s.cubic)),
          tinyLimit(Isa::splatFloat(s.tinyLimit)),
          crossing(Isa::splatFloat(s.crossing)),
          crossingWidth(Isa::splatFloat(s.crossingWidth)) {}
};

// One stage over Isa::kLanes lanes, in two halves of doubles.
template <class Isa>
struct StageLanes {
    typename Isa::Half low, high;  // y = (a - b v^2) v in double
    int cancelBits;                // lanes near the zero crossing, or NaN
    int tinyBits;                  // lanes where y is exactly a*v
};

template <class Isa>
[[gnu::always_inline]] inline typename Isa::Half shapeHalf(const LaneStage<Isa>& s, typename Isa::Half v) noexcept {
    const typename Isa::Half p = Isa::mul(s.cubic, v);
    return Isa::mul(Isa::subtractProduct(s.linear, p, v), v);
}

template <class Isa>
[[gnu::always_inline]] inline StageLanes<Isa> evaluateStage(const LaneStage<Isa>& s,
                                                            typename Isa::Floats v) noexcept {
    const typename Isa::Floats magnitude = Isa::absFloat(v);
    const typename Isa::Floats distance = Isa::absFloat(Isa::subFloat(magnitude, s.crossing));
    return {shapeHalf(s, Isa::lowHalf(v)), shapeHalf(s, Isa::highHalf(v)),
            Isa::maskBitsFloat(Isa::lessOrUnorderedFloat(distance, s.crossingWidth)),
            Isa::maskBitsFloat(Isa::lessFloat(magnitude, s.tinyLimit))};
}

constexpr int allLanes(int lanes) { return (1 << lanes) - 1; }

// Bit j set: lane j of a replacing store or a stage-1 value may round differently
// from the reference's and must be recomputed. The midpoint test's bits come in the
// Isa's own order (Isa::inLaneOrder restores lane order), the other masks in lane
// order.
// The common cases (every lane far from a midpoint, or every lane tiny, and none
// cancelling) are settled before the lane order of the midpoint test is restored.
template <class Isa>
[[gnu::always_inline]] inline int undecidedStore(const StageLanes<Isa>& y) noexcept {
    constexpr int kAll = allLanes(Isa::kLanes);
    const int far = Isa::farFromMidpointBits(y.low, y.high);
    if (y.cancelBits == 0 && (far == kAll || y.tinyBits == kAll)) [[likely]] return 0;
    return y.cancelBits | (~(Isa::inLaneOrder(far) | y.tinyBits) & kAll);
}

// One channel of one group of lanes: shapes `x` and writes the result to `out`.
// Returns the number of stored values the scalar code recomputed.
template <class Isa, OutputMode Mode, int Stages>
[[gnu::always_inline]] inline int shapeLanes(const DriveCoefficients& c, const LaneStage<Isa>& first,
                                             const LaneStage<Isa>& last, typename Isa::Floats x,
                                             float* out) noexcept {
    using Floats = typename Isa::Floats;
    using Half = typename Isa::Half;
    constexpr int kLanes = Isa::kLanes;
    constexpr int kHalf = kLanes / 2;
    int recomputed = 0;

    Floats v = x;
    if constexpr (Stages == 2) {
        const StageLanes<Isa> y1 = evaluateStage(first, x);
        v = Isa::narrow(y1.low, y1.high);
        if (const int bits = undecidedStore(y1)) [[unlikely]] {
            alignas(32) float xs[kLanes];
            alignas(32) float ms[kLanes];
            Isa::storeFloats(xs, x);
            Isa::storeFloats(ms, v);
            for (int j = 0; j < kLanes; ++j) {
                if (bits & (1 << j)) ms[j] = store(shapeStage(c.linear1, c.cubic1, xs[j]));
            }
            v = Isa::loadFloats(ms);
            recomputed += __builtin_popcount(static_cast<unsigned>(bits));
        }
    } else {
        (void)first;
    }

    const StageLanes<Isa> y = evaluateStage(last, v);
    Floats result;
    Floats old{};
    int bits;
    if constexpr (Mode == OutputMode::Replace) {
        result = Isa::narrow(y.low, y.high);
        bits = undecidedStore(y);
    } else {
        old = Isa::loadFloats(out);
        const Half sLow = Isa::add(y.low, Isa::lowHalf(old));
        const Half sHigh = Isa::add(y.high, Isa::highHalf(old));
        // In range: |s| >= 2^-k |y| and |s| >= 2^-126 (both at once: the larger
        // bound counts), ordered, so NaN sums fall back.
        const Half scale = Isa::splat(Isa::kSumCancelScale);
        const Half normalFloor = Isa::splat(kTwoPowMinus126 * Isa::kSumCancelScale);
        const int inRange =
            Isa::maskBits(Isa::greaterEqualOrdered(Isa::mul(Isa::abs(sLow), scale),
                                                   Isa::max(Isa::abs(y.low), normalFloor))) |
            Isa::maskBits(Isa::greaterEqualOrdered(Isa::mul(Isa::abs(sHigh), scale),
                                                   Isa::max(Isa::abs(y.high), normalFloor)))
                << kHalf;
        // Tiny lanes onto o = 0: the sum is the exact a*v.
        const int exact = y.tinyBits & Isa::maskBitsFloat(Isa::equalFloat(old, Isa::splatFloat(0.0f)));
        const int far = Isa::farFromMidpointBits(sLow, sHigh);
        result = Isa::narrow(sLow, sHigh);
        constexpr int kAll = allLanes(kLanes);
        if (y.cancelBits == 0 && ((far == kAll && inRange == kAll) || exact == kAll)) [[likely]] {
            bits = 0;
        } else {
            bits = y.cancelBits | (~((Isa::inLaneOrder(far) & inRange) | exact) & kAll);
        }
    }
    if (bits) [[unlikely]] {
        alignas(32) float vs[kLanes];
        alignas(32) float rs[kLanes];
        alignas(32) float computed[kLanes];
        Isa::storeFloats(vs, v);
        Isa::storeFloats(rs, old);  // accumulating: the old values; replacing: overwritten
        Isa::storeFloats(computed, result);
        const float linear = Stages == 2 ? c.linear2 : c.linear1;
        const float cubic = Stages == 2 ? c.cubic2 : c.cubic1;
        for (int j = 0; j < kLanes; ++j) {
            if (bits & (1 << j)) {
                writeSample<Mode>(rs + j, shapeStage(linear, cubic, vs[j]));
                computed[j] = rs[j];
            }
        }
        result = Isa::loadFloats(computed);
        recomputed += __builtin_popcount(static_cast<unsigned>(bits));
    }
    Isa::storeFloats(out, result);
    return recomputed;
}

// The block loop: groups of Isa::kLanes frames, then the scalar kernel for the rest.
template <class Isa, OutputMode Mode, int Stages>
std::int64_t shapeBlockVector(const DriveCoefficients& c, const StageBounds* bounds, const float* inLeft,
                              const float* inRight, float* outLeft, float* outRight, std::int32_t frames) noexcept {
    constexpr int kLanes = Isa::kLanes;
    const LaneStage<Isa> first(bounds[0]);
    const LaneStage<Isa> last(bounds[Stages - 1]);
    std::int64_t recomputed = 0;
    std::int32_t i = 0;
    for (; i + kLanes <= frames; i += kLanes) {
        const typename Isa::Floats xL = Isa::loadFloats(inLeft + i);
        const typename Isa::Floats xR = Isa::loadFloats(inRight + i);
        recomputed += shapeLanes<Isa, Mode, Stages>(c, first, last, xL, outLeft + i);
        recomputed += shapeLanes<Isa, Mode, Stages>(c, first, last, xR, outRight + i);
    }
    if (i < frames) shapeBlock<Mode, Stages>(c, inLeft + i, inRight + i, outLeft + i, outRight + i, frames - i);
    return recomputed;
}

// The per-instruction-set entry points (x86-64 only), each in its own translation
// unit: shapeBlockVector for that Isa when makeStageBounds accepts the block's
// coefficients, the scalar kernel otherwise.
template <OutputMode Mode, int Stages>
std::int64_t shapeBlockSse2(const DriveCoefficients& c, const float* inLeft, const float* inRight, float* outLeft,
                            float* outRight, std::int32_t frames) noexcept;
template <OutputMode Mode, int Stages>
std::int64_t shapeBlockAvx2(const DriveCoefficients& c, const float* inLeft, const float* inRight, float* outLeft,
                            float* outRight, std::int32_t frames) noexcept;

// The body shared by the entry points.
template <class Isa, OutputMode Mode, int Stages>
std::int64_t shapeBlockChecked(const DriveCoefficients& c, const float* inLeft, const float* inRight,
                               float* outLeft, float* outRight, std::int32_t frames) noexcept {
    StageBounds bounds[2]{};
    const bool covered = makeStageBounds(c.linear1, c.cubic1, Isa::kCancelExponent, bounds[0]) &&
                         (Stages == 1 || makeStageBounds(c.linear2, c.cubic2, Isa::kCancelExponent, bounds[1]));
    if (!covered) {
        shapeBlock<Mode, Stages>(c, inLeft, inRight, outLeft, outRight, frames);
        return 0;
    }
    return shapeBlockVector<Isa, Mode, Stages>(c, bounds, inLeft, inRight, outLeft, outRight, frames);
}

}  // namespace tovrin::vector_detail
