// The exact vector kernel, written once on Google Highway (header-only: no libhwy at
// run time) and compiled for AVX2 + FMA and AVX-512 (Highway's AVX3) on x86-64 through
// foreach_target.h, NEON on aarch64, and SVE from a second translation unit
// (LaneKernelSve.cpp: clang has no per-function SVE target). Everything included before
// the first pass (the scalar kernel, the constants, the tallies) stays baseline code,
// reached out of line (LaneKernel.h). A lane is kept only when its result provably
// rounds to the float32 the reference stores; the tries in turn (float pairs with the
// cheap answers, double lanes, exact evaluation, precise and fine lanes, the scalar
// kernel), why each is exact and how runs steer the start: docs/exact-kernels.md.
// SVE vectors and masks are sizeless: none is a struct member or an array element here.
//
// Memory order: both inputs of a group are loaded before either output is touched,
// then the left output is read (accumulating) and written, then the right one; each
// lane touches only its own index, which for identical or disjoint buffers is the
// scalar kernel's order (overlap at an offset never reaches here: KernelPaths.cpp).
// Loads of the next group ahead of this group's stores touch other indices.

// ---------------------------------------------------------------- baseline part
#ifndef TOVRIN_LANE_KERNEL_BASELINE
#define TOVRIN_LANE_KERNEL_BASELINE

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "effect/SaturationKernel.h"
#include "effect/kernels/ErrorBounds.h"
#include "effect/kernels/KernelConstants.h"
#include "effect/kernels/KernelStatistics.h"
#include "effect/kernels/LaneKernel.h"

// A weakened kernel for the tests that show the bounds and rules matter (never shipped):
// 1 the replacing float pairs' W x 2^-24; 2 the accumulating float pairs' B x 2^-9; 3 the
// double lanes' c and c' x 2^-9; 4 and 8 the precise and the fine lanes' H x 2^-6; 5 no
// "stage and old output both NaN" rule; 6 no Arm NaN rules (7: KernelConstants.cpp).
#ifndef TOVRIN_KERNEL_BITE
#define TOVRIN_KERNEL_BITE 0
#endif

namespace tovrin::kernels::rules {
constexpr float kEndsWidthScale = TOVRIN_KERNEL_BITE == 1 ? 0x1p-24f : 1.0f;
constexpr float kAccumulateWidth = bounds::kAccumulateWidthPerLarger * (TOVRIN_KERNEL_BITE == 2 ? 0x1p-9f : 1.0f);
constexpr double kDoubleWidth = bounds::kDoubleWidthFused * (TOVRIN_KERNEL_BITE == 3 ? 0x1p-9 : 1.0);
constexpr double kDoubleWidthPerProduct =
    bounds::kDoubleWidthPerProductFused * (TOVRIN_KERNEL_BITE == 3 ? 0x1p-9 : 1.0);
constexpr double kPreciseScale = TOVRIN_KERNEL_BITE == 4 ? 0x1p-6 : 1.0;
constexpr double kFineScale = TOVRIN_KERNEL_BITE == 8 ? 0x1p-6 : 1.0;
constexpr bool kBothNaNRule = TOVRIN_KERNEL_BITE != 5;
constexpr bool kArmNaNRules = TOVRIN_KERNEL_BITE != 6;

// Which try a group of frames starts with (docs section 1): a vector that defeated a
// try sends the next groups straight to the following one, and the first try gets
// another chance after kRetryGroups groups, twice as many each time it fails again.
enum class Start : std::uint8_t { FloatPairs, TinyFirst, DoubleLanes, PreciseLanes, FineLanes, ScalarKernel };
// What the double lanes evaluate the last stage with first (in a precise or fine run).
enum class Front : std::uint8_t { Double, Precise, Fine };
constexpr std::int32_t kRetryGroups = 4;
constexpr std::int32_t kLongestRetry = 256;
// One stage: two groups of frames with one test of their lanes; after lanes left open
// that the cheap answers decided, this many groups one at a time, so that a run they
// decide (NaN, infinities) is not worked out twice.
constexpr std::int32_t kSinglyAfterOpen = 16;
// A tiny run survives one group without a tiny vector: with eight lanes, runs of eight
// frames of silence between eight of signal (AVX2) otherwise left and restarted it on
// every group, the silent vectors paying the float pairs on subnormals each time.
constexpr std::int32_t kTinyRunGrace = 2;

}  // namespace tovrin::kernels::rules

// SSSE3 and SSE4 have no fused multiply-add, which the float pairs need; AVX3_DL adds
// nothing this kernel uses; SVE2 and the fixed-width SVE targets are not selected by
// KernelPaths. With g++ Highway's AVX-512 mask operations are k-register intrinsics
// that it keeps as separate instructions; as plain integer operations it folds them
// into masked compares (the hot loops measured 13 to 25 % faster).
#ifndef HWY_COMPILER_HAS_MASK_INTRINSICS
#define HWY_COMPILER_HAS_MASK_INTRINSICS 0
#endif
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL | HWY_SVE2 | HWY_SVE2_128 | HWY_SVE_256)
#endif

#define TOVRIN_LANE_VARIANTS(X) TOVRIN_LANE_VARIANTS_OF(X, NoTally) TOVRIN_LANE_VARIANTS_OF(X, LaneTally)

#endif  // TOVRIN_LANE_KERNEL_BASELINE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "effect/kernels/LaneKernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

// ---------------------------------------------------------------- per-target part
HWY_BEFORE_NAMESPACE();
namespace tovrin::kernels::HWY_NAMESPACE {

#undef TOVRIN_LANE_TARGET
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_NEON || HWY_TARGET == HWY_SVE
#define TOVRIN_LANE_TARGET 1
#else
#define TOVRIN_LANE_TARGET 0
#endif

#if TOVRIN_LANE_TARGET
namespace hn = hwy::HWY_NAMESPACE;
using rules::Front;
using rules::Start;

using DF = hn::ScalableTag<float>;
using DU = hn::RebindToUnsigned<DF>;
using DH = hn::Half<DF>;
using DHU = hn::RebindToUnsigned<DH>;
using DD = hn::Repartition<double, DF>;
using VF = hn::Vec<DF>;
using MF = hn::Mask<DF>;
using VH = hn::Vec<DH>;
using MH = hn::Mask<DH>;
using VD = hn::Vec<DD>;
using MD = hn::Mask<DD>;

constexpr bool kArm = HWY_ARCH_ARM != 0;
// Masked loads and stores that never touch the memory of masked lanes: a block's last
// frames short of a group are then one partial vector, else the scalar kernel.
constexpr bool kPartialVectors = HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_SVE;
constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(float);
// The fine lanes where they cost less than the scalar kernel: not on AVX2 (a run of
// them took 1.7 times the x87 loop's time there, section 7b).
constexpr bool kFineLanes = HWY_TARGET != HWY_AVX2;
// The double lanes' leaner form (the half-width's product term scaled once, one test for
// the rare lanes: 0.89 of the time of a one-stage accumulating run on AVX2, Zen 3), and
// their rule for inputs of +-1. Not yet on AVX-512, where neither has been measured.
constexpr bool kLeanWide = HWY_TARGET != HWY_AVX3;
// One stage: the vectors of a group after one that starts a precise run take its front
// (two stages: a longer float-pair loop; AVX-512 not measured; docs section 1).
constexpr bool kPreciseAfterRunStart = HWY_TARGET != HWY_AVX3;
// A run on the double, precise or fine lanes goes on into the next block (replacing, it
// waits afresh for its retry) while that block's first vector has a lane the float pairs
// leave open; a retry they pass keeps the wait, until a float-pair run lasts as long
// (mixed samples replaced in 64-frame blocks: 0.66 of the time, Zen 3). Not AVX-512.
constexpr bool kWideRunsGoOn = HWY_TARGET != HWY_AVX3;

// What a block's vector code reads of its coefficients: the caller's constants for the
// code out of line, copies of the two stages' for the hot path (locals whose address
// never leaves it: their vectors stay in registers across a loop's stores).
struct Block {
    const DriveCoefficients& c;
    const KernelConstants& k;
    StageConstants s0, sl;  // stage 1, and the last stage (the same with one stage)
};
template <int Stages>
HWY_INLINE Block MakeBlock(const DriveCoefficients& c, const KernelConstants& k) {
    return {c, k, k.stage[0], k.stage[Stages - 1]};
}

HWY_INLINE VF Splat(DF d, float value) { return hn::Set(d, value); }
HWY_INLINE VD Splat(DD dd, double value) { return hn::Set(dd, value); }

// Every lane, and none, without a comparison at run time.
template <class D>
HWY_INLINE hn::Mask<D> AllLanes(D d) {
    const hn::RebindToUnsigned<D> du;
    return hn::MaskFromVec(hn::BitCast(d, hn::Set(du, hwy::LimitsMax<hn::TFromD<decltype(du)>>())));
}
template <class D>
HWY_INLINE hn::Mask<D> NoLanes(D d) {
    return hn::MaskFromVec(hn::Zero(d));
}
// Finite and infinite lanes: one classification on AVX-512, elsewhere a comparison of
// the magnitude (cheaper than Highway's portable bit tests); NaN is neither.
template <class D>
HWY_INLINE hn::Mask<D> Finite([[maybe_unused]] D d, hn::Vec<D> v) {
#if HWY_TARGET == HWY_AVX3
    return hn::IsFinite(v);
#else
    return hn::Lt(hn::Abs(v), hn::Inf(d));
#endif
}
template <class D>
HWY_INLINE hn::Mask<D> Infinite([[maybe_unused]] D d, hn::Vec<D> v) {
#if HWY_TARGET == HWY_AVX3
    return hn::IsInf(v);
#else
    return hn::Eq(hn::Abs(v), hn::Inf(d));
#endif
}

// More than half the lanes open.
HWY_INLINE bool MostlyOpen(DF d, MF decided) { return hn::CountTrue(d, hn::Not(decided)) * 2 > hn::Lanes(d); }

// A full vector's lanes from the lanes of its two halves.
HWY_INLINE MF CombineMasks([[maybe_unused]] DF d, MH high, MH low) {
#if HWY_TARGET == HWY_AVX3
    return MF{static_cast<__mmask16>(low.raw | (high.raw << 8))};
#else
    const DH dh;
    return hn::MaskFromVec(hn::Combine(d, hn::VecFromMask(dh, high), hn::VecFromMask(dh, low)));
#endif
}

// A mask of double lanes as the mask of the float32 lanes they came from (this Highway
// converts none between lane sizes): AVX-512 the same bits, AVX2 the 64-bit lanes' low
// halves, elsewhere through the values 1 and 0.
HWY_INLINE MH HalfMask([[maybe_unused]] DD dd, [[maybe_unused]] DH dh, MD m) {
#if HWY_TARGET == HWY_AVX3
    return MH{static_cast<__mmask8>(m.raw)};
#elif HWY_TARGET == HWY_AVX2
    const __m256 bits = _mm256_castpd_ps(m.raw);
    return MH{_mm_shuffle_ps(_mm256_castps256_ps128(bits), _mm256_extractf128_ps(bits, 1), _MM_SHUFFLE(2, 0, 2, 0))};
#else
    return hn::Eq(hn::DemoteTo(dh, hn::IfThenElseZero(m, Splat(dd, 1.0))), hn::Set(dh, 1.0f));
#endif
}

HWY_INLINE MH SameBits(DH dh, VH a, VH b) {
    const DHU du;
    return hn::RebindMask(dh, hn::Eq(hn::BitCast(du, a), hn::BitCast(du, b)));
}

// ---------------------------------------------------------------- float pairs

// a - b v^2 as sum + dl (section 2): qh + ql = v^2 exactly, sum = fl(a - b qh) by one
// FMA, its rounding error recovered exactly while |b qh| <= |a| / 2, dl the rest.
HWY_INLINE void Difference(DF d, const StageConstants& s, VF v, VF& qh, VF& sum, VF& dl) {
    const VF a = Splat(d, s.linear), b = Splat(d, s.cubic);
    qh = hn::Mul(v, v);
    const VF ql = hn::MulSub(v, v, qh);
    sum = hn::NegMulAdd(b, qh, a);
    const VF back = hn::Sub(a, sum);
    const VF error = hn::NegMulAdd(b, qh, back);
    dl = hn::NegMulAdd(b, ql, error);
}

// Replacing (section 2): the upper end, which is the stored value wherever the lower
// end is the same float. `decided`: the lanes whose ends are the same float and whose
// square is inside the range (never NaN or infinity).
HWY_INLINE VF Ends(DF d, const StageConstants& s, VF v, MF& decided) {
    VF qh, sum, dl;
    Difference(d, s, v, qh, sum, dl);
    const VF upperLow = hn::Mul(hn::Add(dl, Splat(d, s.width * rules::kEndsWidthScale)), v);
    const VF lowerLow = hn::MulAdd(Splat(d, s.minusTwoWidth * rules::kEndsWidthScale), v, upperLow);
    const VF upper = hn::MulAdd(sum, v, upperLow);
    const VF lower = hn::MulAdd(sum, v, lowerLow);
    const DU du;
    const MF same = hn::RebindMask(d, hn::Eq(hn::BitCast(du, upper), hn::BitCast(du, lower)));
    decided = hn::And(same, hn::Le(qh, Splat(d, s.squareLimit)));
    return upper;
}

// Accumulating (section 3): sum v plus the old output by an exact two-sum, ends
// sh + (L +- B), B = c g, g the larger in magnitude. AVX-512 takes the fast two-sum,
// vrange picking the larger (bit for bit, with its sign; the smaller is the xor of all
// three, and B's sign at most swaps the ends); elsewhere the six-operation two-sum.
HWY_INLINE VF Accumulate(DF d, const StageConstants& s, VF v, VF old, MF& decided) {
    VF qh, sum, dl;
    Difference(d, s, v, qh, sum, dl);
    const VF ph = hn::Mul(sum, v);
    const VF pl = hn::MulSub(sum, v, ph);
#if HWY_TARGET == HWY_AVX3
    const VF larger{_mm512_range_ps(ph.raw, old.raw, 0x07)};
    const VF smaller = hn::Xor3(ph, old, larger);
    const VF sh = hn::Add(larger, smaller);
    const VF se = hn::Sub(smaller, hn::Sub(sh, larger));
#else
    const VF sh = hn::Add(ph, old);
    const VF shifted = hn::Sub(sh, ph);
    const VF se = hn::Add(hn::Sub(ph, hn::Sub(sh, shifted)), hn::Sub(old, shifted));
    const VF larger = hn::Max(hn::Abs(ph), hn::Abs(old));
#endif
    const VF low = hn::Add(se, hn::MulAdd(dl, v, pl));
    const VF width = Splat(d, rules::kAccumulateWidth);
    const VF upper = hn::Add(sh, hn::MulAdd(larger, width, low));
    const VF lower = hn::Add(sh, hn::NegMulAdd(larger, width, low));
    // Inside the range and above its floor, and ends equal as numbers: no end is ever
    // -0 here, and an end that is NaN (an old output that is NaN or infinite, an
    // overflow inside the two-sum) compares unequal.
    const MF inside = hn::And(hn::Le(qh, Splat(d, s.squareLimit)), hn::Gt(qh, Splat(d, s.squareFloor)));
    decided = hn::And(inside, hn::Eq(upper, lower));
    return upper;
}

// Stage 1 of the float pairs: with two stages its upper end and decided lanes, with
// one the input itself, every lane decided.
template <int Stages>
HWY_INLINE VF FirstStage(DF d, [[maybe_unused]] const Block& b, VF x, MF& firstDecided) {
    if constexpr (Stages == 2) {
        return Ends(d, b.s0, x, firstDecided);
    } else {
        firstDecided = AllLanes(d);
        return x;
    }
}

// The float pairs' try on one vector, from stage 1's value: y for every lane, and the
// lanes decided.
template <OutputMode Mode, int Stages>
HWY_INLINE VF PairsTry(DF d, const Block& b, VF first, MF firstDecided, [[maybe_unused]] VF old, MF& decided) {
    VF y;
    if constexpr (Mode == OutputMode::Replace) {
        y = Ends(d, b.sl, first, decided);
    } else {
        y = Accumulate(d, b.sl, first, old, decided);
    }
    if constexpr (Stages == 2) decided = hn::And(decided, firstDecided);
    return y;
}

// ---------------------------------------------------------------- cheap exact answers

// The stage in plain float32 arithmetic, operation by operation as the reference
// takes them: for an input that is NaN or infinite each step gives the same NaN or
// infinity in both formats (nothing overflows or rounds), and for an input that
// overflows stage 1 the same infinity (section 4).
HWY_INLINE VF PlainStage(DF d, const StageConstants& s, VF v) {
    return hn::Mul(hn::Sub(Splat(d, s.linear), hn::Mul(hn::Mul(Splat(d, s.cubic), v), v)), v);
}

// A stage's stored value where its cubic term lies far below its linear term's last
// place (section 5b), in float32: fl(a v), or for a product on a float32 midpoint whose
// difference moved, the neighbour on the side of -b v (up to the wider midpoint limit);
// for lanes inside the limits with |a v| >= 2^-100 and a clear answer on the move.
HWY_INLINE VF SmallStage(DF d, const StageConstants& s, VF v, MF& applies) {
    const VF a = Splat(d, s.linear), b = Splat(d, s.cubic);
    const VF qh = hn::Mul(v, v);
    const VF term = hn::Mul(hn::Abs(b), qh);
    const MF moved = hn::Ge(term, Splat(d, s.movedAbove));
    const MF still = hn::Le(term, Splat(d, s.stillBelow));
    const VF mh = hn::Mul(a, v);
    const VF ml = hn::MulSub(a, v, mh);  // mh + ml = a v exactly
    const VF step = hn::Add(ml, ml);
    const VF neighbour = hn::Add(mh, step);
    const MF midpoint = hn::And(hn::Ne(ml, hn::Zero(d)), hn::Eq(hn::Sub(neighbour, mh), step));
    const MF small = hn::And(hn::Le(qh, Splat(d, s.smallSquareLimit)), hn::Or(moved, still));
    const MF movedMidpoint = hn::And(hn::And(midpoint, moved), hn::Le(qh, Splat(d, s.midpointSquareLimit)));
    applies = hn::And(hn::Or(small, movedMidpoint), hn::Ge(hn::Abs(mh), Splat(d, 0x1p-100f)));
    // ml on the correction's side: the signs of ml, v and b multiply to minus.
    const hn::RebindToSigned<DF> di;
    const MF toward = hn::RebindMask(d, hn::Lt(hn::BitCast(di, hn::Xor3(ml, v, b)), hn::Zero(di)));
    return hn::IfThenElse(hn::And(hn::And(moved, midpoint), toward), neighbour, mh);
}

// The x87 unit's NaN for a lane whose input is NaN or whose old output is, accumulated
// (docs, "NaN operands"), on the bits: the stage passes a NaN input on quieted (a
// number it makes is no NaN here), and the sum is the NaN with the larger significand
// (the quiet bit counted, so a signalling old output loses to a NaN stage), quieted,
// or where the two are equal the positive one.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V NaNResult(D d, V x, V old) {
    const hn::RebindToSigned<D> di;
    const auto significand = hn::Set(di, 0x007FFFFF), quiet = hn::Set(di, 0x00400000);
    const auto stage = hn::Or(hn::BitCast(di, x), quiet);
    const auto sum = hn::BitCast(di, old);
    const auto stageSignificand = hn::IfThenElseZero(hn::RebindMask(di, hn::IsNaN(x)), hn::And(stage, significand));
    const auto oldSignificand = hn::IfThenElseZero(hn::RebindMask(di, hn::IsNaN(old)), hn::And(sum, significand));
    const auto larger = hn::IfThenElse(hn::Gt(oldSignificand, stageSignificand), hn::Or(sum, quiet), stage);
    return hn::BitCast(d, hn::IfThenElse(hn::Eq(oldSignificand, stageSignificand), hn::And(stage, sum), larger));
}

// Cheap exact answers (section 4), patched into y; returns the lanes they decide:
// tiny lanes (a v, accumulated by one FMA where that is the reference's value); NaN,
// infinite and overflowing inputs by the plain evaluation, but a NaN onto a NaN (the
// x87 unit's rule), an overflow onto an infinity, and on Arm a NaN the arithmetic made;
// the small corrections (section 5b), replacing or onto a zero.
template <OutputMode Mode, int Stages>
HWY_INLINE MF CheapLanes(DF d, const Block& b, VF x, [[maybe_unused]] VF old, VF& y) {
    const StageConstants& first = b.s0;
    const StageConstants& last = b.sl;
    const VF magnitude = hn::Abs(x);
    const MF special = hn::Not(Finite(d, x));
    const MF overflow = hn::AndNot(special, hn::Ge(magnitude, Splat(d, first.overflowInput)));
    VF v = x;
    VF plain = x;
    MF tiny = AllLanes(d);
    if constexpr (Stages == 2) {
        tiny = hn::Lt(magnitude, Splat(d, first.tinyLimit));
        v = hn::Mul(Splat(d, first.linear), x);
        plain = PlainStage(d, first, x);
    }
    tiny = hn::And(tiny, hn::Lt(hn::Abs(v), Splat(d, last.tinyLimit)));
    plain = PlainStage(d, last, plain);
    MF plainLanes = hn::Or(special, overflow);
    if constexpr (kArm && rules::kArmNaNRules)
        plainLanes = hn::AndNot(hn::AndNot(hn::IsNaN(x), hn::IsNaN(plain)), plainLanes);
    if constexpr (Mode == OutputMode::Replace) {
        y = hn::IfThenElse(tiny, hn::Mul(Splat(d, last.linear), v), y);
        y = hn::IfThenElse(plainLanes, plain, y);
        return hn::Or(tiny, plainLanes);
    } else {
        const VF product = hn::Abs(hn::Mul(Splat(d, last.linear), v));
        const VF oldMagnitude = hn::Abs(old);
        const MF onGrid = hn::And(hn::Lt(oldMagnitude, Splat(d, last.tinyGrid)),
                                  hn::Lt(hn::Add(product, product), Splat(d, last.tinyGrid)));
        const MF belowLastPlace = hn::And(hn::Le(product, hn::Mul(oldMagnitude, Splat(d, 0x1p-28f))),
                                          hn::Ge(oldMagnitude, Splat(d, 0x1p-100f)));
        const MF exact = hn::And(tiny, hn::Or(hn::Or(onGrid, belowLastPlace), hn::Eq(old, hn::Zero(d))));
        y = hn::IfThenElse(exact, hn::MulAdd(Splat(d, last.linear), v, old), y);
        const MF oldNaN = hn::IsNaN(old);
        const MF bothNaN = hn::And(hn::IsNaN(plain), oldNaN);
        const MF specialDecided = hn::AndNot(bothNaN, hn::And(plainLanes, special));
        const MF nanOntoNaN = hn::And(hn::IsNaN(x), oldNaN);
        if (HWY_UNLIKELY(!hn::AllFalse(d, nanOntoNaN))) {
            y = hn::IfThenElse(nanOntoNaN, NaNResult(d, x, old), y);
        }
        const MF overflowDecided = hn::AndNot(Infinite(d, old), hn::And(plainLanes, overflow));
        MF plainDecided = hn::Or(specialDecided, overflowDecided);
        const VF sum = hn::Add(plain, old);
        if constexpr (kArm && rules::kArmNaNRules) {
            // Infinities of opposite signs: the NaN the sum makes.
            plainDecided = hn::AndNot(hn::AndNot(hn::Or(hn::IsNaN(x), hn::IsNaN(old)), hn::IsNaN(sum)), plainDecided);
        }
        y = hn::IfThenElse(plainDecided, sum, y);
        return hn::Or(hn::Or(exact, plainDecided), nanOntoNaN);
    }
}

// The small corrections (section 5b) for the lanes the float pairs left open, patched
// into y; returns the lanes they decide (accumulating: onto a zero). With two stages, a
// stage 1 left open takes the rule too, and the last stage the rule or the float pairs
// again from that value; accumulating, the last stage's rule starts from the float
// pairs' stage 1 (`first`) where they decided it (replacing not: section 5b).
template <OutputMode Mode, int Stages>
HWY_INLINE MF SmallLanes(DF d, const Block& b, VF x, [[maybe_unused]] VF first, [[maybe_unused]] MF firstDecided,
                         [[maybe_unused]] VF old, VF& y) {
    MF applies;
    VF value = SmallStage(d, b.s0, x, applies);
    MF decided = NoLanes(d);
    if constexpr (Stages == 2) {
        const MF firstFixed = hn::AndNot(firstDecided, applies);
        if (!hn::AllFalse(d, firstFixed)) {
            MF again;
            const VF y2 = PairsTry<Mode, 1>(d, b, value, AllLanes(d), old, again);
            decided = hn::And(firstFixed, again);
            y = hn::IfThenElse(decided, y2, y);
        }
        if constexpr (Mode == OutputMode::Accumulate) {
            value = hn::IfThenElse(firstDecided, first, value);
            applies = hn::Or(firstDecided, applies);
        }
        MF lastApplies;
        value = SmallStage(d, b.sl, value, lastApplies);
        applies = hn::And(applies, lastApplies);
    }
    if constexpr (Mode == OutputMode::Accumulate) {
        applies = hn::And(applies, hn::Eq(old, hn::Zero(d)));
        value = hn::Add(value, old);
    }
    y = hn::IfThenElse(applies, value, y);
    return hn::Or(decided, applies);
}

// Accumulating, a last-stage input of +-1 (a full-scale sample, or stage 1's value of
// one) where stage 1 is decided: the stage is exactly +-(a - b), and the sum rounds once
// (section 4). Patched into y for the lanes not yet decided.
template <class D, class V = hn::Vec<D>, class M = hn::Mask<D>>
HWY_INLINE void UnitLanes(D d, const StageConstants& s, V last, M firstDecided, V old, V& y, M& decided) {
    const M unit = hn::AndNot(decided, hn::And(firstDecided, hn::Eq(hn::Abs(last), hn::Set(d, s.unitInput))));
    y = hn::IfThenElse(unit, hn::MulAdd(hn::Set(d, s.unitDifference), last, old), y);
    decided = hn::Or(decided, unit);
}

// Whether every input of x is one the cheap answers take before the float pairs: below
// stage 1's tiny limit, and on AVX2 also infinite or NaN, whose float-pair arithmetic
// there is in vain and about as dear as the x87 loop (a block of infinities accumulated
// took 1.5 times its time).
HWY_INLINE bool CheapAnswersFirst(DF d, const Block& b, VF x) {
    const VF size = hn::Abs(x);
    if constexpr (HWY_TARGET == HWY_AVX2) {
        return hn::AllFalse(d, hn::And(hn::Ge(size, Splat(d, b.s0.tinyLimit)), Finite(d, x)));
    } else {
        return hn::AllTrue(d, hn::Lt(size, Splat(d, b.s0.tinyLimit)));
    }
}

// The lanes the float pairs left undecided: the cheap answers patched into y, and what
// the vector tells of its run (docs section 1): every input tiny; `defeated`, more than
// half the lanes open (accumulating with at most eight lanes, a quarter); `mixed`,
// defeated and the small corrections decided lanes among tiny, huge or non-finite ones,
// or on AVX2 the cheap answers subnormal inputs among others (the run then moves to the
// double lanes). `first` is the last stage's float-pair input.
template <OutputMode Mode, int Stages>
HWY_INLINE MF PairOpenLanes(DF d, const Block& b, VF x, [[maybe_unused]] VF first, [[maybe_unused]] MF firstDecided,
                            VF old, VF& y, MF decided, bool& tiny, bool& defeated, bool& mixed) {
    // A quiet vector the small corrections decide is no tiny one: on AVX2 the test after
    // them (Arm's NaN inputs took 3 % more so; AVX-512 not measured).
    constexpr bool kTinyTestFirst = HWY_TARGET != HWY_AVX2;
    tiny = kTinyTestFirst && CheapAnswersFirst(d, b, x);
    const std::size_t share = Mode == OutputMode::Accumulate && hn::Lanes(d) <= 8 ? 4 : 2;
    defeated = hn::CountTrue(d, hn::Not(decided)) * share > hn::Lanes(d);
    mixed = false;
    // Where every lane left open lies between the tiny limit and the small corrections'
    // limit for midpoints (a quiet passage: products on a midpoint), the small
    // corrections first, and the other cheap answers only for what they leave; else
    // (tiny, huge or non-finite values) the other way round, the small corrections only
    // for what is left.
    const VF size = hn::Abs(x);
    const MF quietLanes =
        hn::And(hn::Ge(size, Splat(d, b.s0.tinyLimit)), hn::Le(size, Splat(d, b.s0.midpointInputLimit)));
    const bool quiet = hn::AllTrue(d, hn::Or(decided, quietLanes));
    if (quiet) {
        decided = hn::Or(decided, SmallLanes<Mode, Stages>(d, b, x, first, firstDecided, old, y));
        if (HWY_LIKELY(hn::AllTrue(d, decided))) return decided;
    }
    if constexpr (!kTinyTestFirst) tiny = CheapAnswersFirst(d, b, x);
    const MF cheap = CheapLanes<Mode, Stages>(d, b, x, old, y);
    if (HWY_TARGET == HWY_AVX2 && defeated && !tiny) {
        // Subnormal inputs among others: the double lanes take them without a
        // subnormal result, where the float pairs' arithmetic and the tiny lanes' answer
        // in float32 make one at nearly every step, which costs AVX2 about as much again
        // (AVX-512 far less: there the double lanes took twice the time).
        const MF subnormal = hn::And(hn::Lt(size, Splat(d, b.s0.tinyLimit)), hn::Ne(x, hn::Zero(d)));
        mixed = !hn::AllFalse(d, hn::AndNot(decided, hn::And(cheap, subnormal)));
    }
    decided = hn::Or(decided, cheap);
    if (!quiet && !hn::AllTrue(d, decided)) {
        const MF small = SmallLanes<Mode, Stages>(d, b, x, first, firstDecided, old, y);
        mixed = mixed || (defeated && !hn::AllFalse(d, hn::AndNot(decided, small)));
        decided = hn::Or(decided, small);
    }
    if constexpr (Mode == OutputMode::Accumulate) UnitLanes(d, b.sl, first, firstDecided, old, y, decided);
    return decided;
}

// ---------------------------------------------------------------- double lanes

// Y = (a - b v^2) v with one rounding of the difference, the half-width's absolute
// term c' |a v| (exact: |a v| has 48 bits and c' is a power of two), and the tiny lanes
// (Y = a v exactly).
static_assert((std::bit_cast<std::uint64_t>(rules::kDoubleWidthPerProduct) & 0xFFFFFFFFFFFFFu) == 0);
HWY_INLINE VD WideStage(DD dd, const StageConstants& s, VD v, VD& perProduct, MD& tiny) {
    const VD magnitude = hn::Abs(v);
    tiny = hn::Lt(magnitude, Splat(dd, s.wideTinyLimit));
    const double scale = kLeanWide ? rules::kDoubleWidthPerProduct : 1.0;
    perProduct = hn::Mul(magnitude, Splat(dd, s.wideLinearMagnitude * scale));
    const VD difference = hn::NegMulAdd(hn::Mul(Splat(dd, s.wideCubic), v), v, Splat(dd, s.wideLinear));
    return hn::Mul(difference, v);
}

// H = c |Y| + c' |a v| where `keep`, zero elsewhere (the exact lanes); where lean,
// `size` is |Y| already and `perProduct` c' |a v|, else Y and |a v|.
HWY_INLINE VD HalfWidth(DD dd, VD size, VD perProduct, MD keep) {
    if constexpr (!kLeanWide) {
        size = hn::Abs(size);
        perProduct = hn::Mul(perProduct, Splat(dd, rules::kDoubleWidthPerProduct));
    }
    return hn::IfThenElseZero(keep, hn::MulAdd(size, Splat(dd, rules::kDoubleWidth), perProduct));
}

// A stored stage value: ends Y +- H; tiny lanes and NaN or infinite ones are exact, H
// zero (its upper end adds -0, which keeps a -0 as -0 + +0 would not).
HWY_INLINE VH WideStore(DD dd, DH dh, VD y, VD perProduct, MD tiny, MH& decided) {
    const MD keep = hn::AndNot(tiny, Finite(dd, y));
    const VD h = HalfWidth(dd, kLeanWide ? hn::Abs(y) : y, perProduct, keep);
    const VH upper = hn::DemoteTo(dh, hn::Add(y, hn::IfThenElse(keep, h, Splat(dd, -0.0))));
    const VH lower = hn::DemoteTo(dh, hn::Sub(y, h));
    decided = SameBits(dh, upper, lower);
    return upper;
}

HWY_INLINE VD TwoSumError(VD a, VD b, VD sum) {
    const VD shifted = hn::Sub(sum, a);
    return hn::Add(hn::Sub(a, hn::Sub(sum, shifted)), hn::Sub(b, shifted));
}

// An accumulated value: ends Z +- H, Z = Y + old, H from the larger of |Y| and |Z|;
// exact where Z is not finite, and where Y is exact (tiny) and so is the sum. Where Y
// and the old value are both NaN the two units pick different ones: such lanes stay
// open. Tiny lanes and sums that are not finite (the only ones where both can be NaN)
// are rare: one test for both.
HWY_INLINE VH WideAccumulate(DD dd, DH dh, VD y, VD perProduct, VD old, MD tiny, MH& decided) {
    const VD z = hn::Add(y, old);
    MD keep = Finite(dd, z);
    const bool rare = kLeanWide ? !hn::AllTrue(dd, hn::AndNot(tiny, keep)) : !hn::AllFalse(dd, tiny);
    if (kLeanWide ? HWY_UNLIKELY(rare) : rare) {
        keep = hn::AndNot(hn::And(tiny, hn::Eq(TwoSumError(y, old, z), hn::Zero(dd))), keep);
    }
#if HWY_TARGET == HWY_AVX3
    const VD larger{_mm512_range_pd(y.raw, z.raw, 0x0B)};  // the larger magnitude, sign cleared
#else
    const VD larger = hn::Max(hn::Abs(y), hn::Abs(z));
#endif
    const VD h = HalfWidth(dd, larger, perProduct, keep);
    VD lowerEnd = hn::Sub(z, h);
    if (rules::kBothNaNRule && (rare || !kLeanWide)) {
        // A zero lower end against the NaN upper one: the lane stays open.
        lowerEnd = hn::IfThenZeroElse(hn::And(hn::IsNaN(y), hn::IsNaN(old)), lowerEnd);
    }
    const VH upper = hn::DemoteTo(dh, hn::Add(z, h));
    const VH lower = hn::DemoteTo(dh, lowerEnd);
    decided = SameBits(dh, upper, lower);
    return upper;
}

// Two Arm NaN rules ("NaN operands" in the docs) for a half's last-stage result: a NaN
// the arithmetic made stays open (Arm's default NaN is +NaN), and an input NaN is
// passed on quieted (FMLS/FMSB may have flipped its sign).
HWY_INLINE void ArmNaNRules([[maybe_unused]] DH dh, [[maybe_unused]] VH x, [[maybe_unused]] VH old,
                            [[maybe_unused]] bool accumulating, [[maybe_unused]] VH& result,
                            [[maybe_unused]] MH& decided) {
    if constexpr (kArm && rules::kArmNaNRules) {
        const MH inputNaN = hn::IsNaN(x);
        const MH operandNaN = accumulating ? hn::Or(inputNaN, hn::IsNaN(old)) : inputNaN;
        decided = hn::AndNot(hn::AndNot(operandNaN, hn::IsNaN(result)), decided);
        const DHU du;
        const VH quieted = hn::BitCast(dh, hn::Or(hn::BitCast(du, x), hn::Set(du, 0x00400000u)));
        result = hn::IfThenElse(inputNaN, quieted, result);
    }
}

// The last stage on the double lanes (replacing: stored, accumulating: added to old).
template <OutputMode Mode>
HWY_INLINE VH WideLast(DD dd, DH dh, const StageConstants& s, VH x, VH v, VH old, MH& decided) {
    VD perProduct;
    MD tiny;
    const VD y = WideStage(dd, s, hn::PromoteTo(dd, v), perProduct, tiny);
    VH result;
    if constexpr (Mode == OutputMode::Replace) {
        result = WideStore(dd, dh, y, perProduct, tiny, decided);
    } else {
        result = WideAccumulate(dd, dh, y, perProduct, hn::PromoteTo(dd, old), tiny, decided);
    }
    ArmNaNRules(dh, x, old, Mode == OutputMode::Accumulate, result, decided);
    return result;
}

// ---------------------------------------------------------------- small corrections

// A stage whose cubic term lies far below its linear term's last place (section 5b),
// for the lanes with |b| v^2 <= kSmallTermFraction |a| (`applies`): a v exactly, nudged
// toward the correction's side where the reference's difference moved off a.
HWY_INLINE VD SmallCorrection(DD dd, const StageConstants& s, VD v, MD& applies) {
    const VD magnitude = hn::Abs(v);
    const VD bv = hn::Mul(Splat(dd, s.wideCubicMagnitude), magnitude);  // exact: two float32 factors
    const VD ph = hn::Mul(bv, magnitude);
    const VD pl = hn::MulSub(bv, magnitude, ph);  // ph + pl = |b| v^2 exactly
    applies = hn::Le(ph, Splat(dd, s.wideSmallTermLimit));
    const VD half = Splat(dd, s.wideHalfUlp);
    const MD moved = hn::Or(hn::Gt(ph, half), hn::And(hn::Eq(ph, half), hn::Gt(pl, Splat(dd, s.wideHalfUlpTail))));
    const VD product = hn::Mul(Splat(dd, s.wideLinear), v);  // exact: two float32 factors
    return hn::IfThenElse(moved, hn::Mul(product, Splat(dd, s.wideNudge)), product);
}

// Stage 1 of two on the double lanes: its stored value, the lanes decided, a lane its
// ends leave open (a quiet input: a product on a midpoint) by the small correction
// where that applies, so that the last stage runs once.
HWY_INLINE VH WideFirst(DD dd, DH dh, const Block& b, VH x, MH& decided) {
    VD perProduct;
    MD tiny;
    const VD v = hn::PromoteTo(dd, x);
    VH first = WideStore(dd, dh, WideStage(dd, b.s0, v, perProduct, tiny), perProduct, tiny, decided);
    if (!hn::AllTrue(dh, decided)) {
        MD applies;
        const VH corrected = hn::DemoteTo(dh, SmallCorrection(dd, b.s0, v, applies));
        const MH fixed = hn::AndNot(decided, HalfMask(dd, dh, applies));
        first = hn::IfThenElse(fixed, corrected, first);
        decided = hn::Or(decided, fixed);
    }
    return first;
}

// The small corrections for a half's last stage where open: replacing, or onto a zero.
template <OutputMode Mode>
HWY_INLINE void SmallCorrections(DD dd, DH dh, const Block& b, [[maybe_unused]] VH old, VH lastInput, MH firstDecided,
                                 VH& result, MH& decided) {
    const MH lastOpen = hn::AndNot(decided, firstDecided);
    if (hn::AllFalse(dh, lastOpen)) return;
    MD applies;
    const VD v = hn::PromoteTo(dd, lastInput);
    const VD y = SmallCorrection(dd, b.sl, v, applies);
    MH take = hn::And(lastOpen, HalfMask(dd, dh, applies));
    if constexpr (Mode == OutputMode::Accumulate) {
        take = hn::And(take, hn::And(hn::Eq(old, hn::Zero(dh)), hn::Ne(lastInput, hn::Zero(dh))));
    }
    result = hn::IfThenElse(take, hn::DemoteTo(dh, y), result);
    decided = hn::Or(decided, take);
}

// ---------------------------------------------------------------- precise lanes

// Precise lanes (section 7): the stage as yh + yl within 2^-104 of its exact value,
// the half-width following the sum; lanes with |b v^2| <= |a| (a fast two-sum, the
// magnitude |v| times a constant). Decided where the ends round to the same float32 and
// H is positive (zero only for a zero input, NaN for a NaN operand).
HWY_INLINE VH PreciseAccumulate(DD dd, DH dh, const StageConstants& s, VH lastInput, VH oldHalf, MH& decided) {
    const VD v = hn::PromoteTo(dd, lastInput);
    const VD old = hn::PromoteTo(dd, oldHalf);
    const VD a = Splat(dd, s.wideLinear);
    const VD bv = hn::Mul(Splat(dd, s.wideCubic), v);  // exact: two float32 factors
    const VD ph = hn::Mul(bv, v);
    const VD pl = hn::MulSub(bv, v, ph);  // ph + pl = b v^2 exactly
    const VD sum = hn::Sub(a, ph);
    // a - sum and then - ph are exact while |ph| <= |a|.
    const VD dl = hn::Sub(hn::Sub(hn::Sub(a, sum), ph), pl);
    const VD yh = hn::Mul(sum, v);
    const VD yl = hn::MulAdd(dl, v, hn::MulSub(sum, v, yh));
    const VD z = hn::Add(hn::Add(yh, old), yl);
    const VD h = hn::MulAdd(hn::Abs(z), Splat(dd, bounds::kPreciseWidthPerSum * rules::kPreciseScale),
                            hn::Mul(hn::Abs(v), Splat(dd, s.widePreciseMagnitude * bounds::kPreciseWidthPerMagnitude *
                                                              rules::kPreciseScale)));
    const VH upper = hn::DemoteTo(dh, hn::Add(z, h));
    const VH lower = hn::DemoteTo(dh, hn::Sub(z, h));
    const MD inside = hn::And(hn::Le(hn::Abs(ph), Splat(dd, s.wideLinearMagnitude)), hn::Gt(h, hn::Zero(dd)));
    decided = hn::And(SameBits(dh, upper, lower), HalfMask(dd, dh, inside));
    return upper;
}

// ---------------------------------------------------------------- fine lanes

// Whether a double is a float32 midpoint (25th significant bit set, none after it),
// right from float32's smallest normal up, the boundary to infinity included.
HWY_INLINE MD IsFloatMidpoint(DD dd, VD v) {
    const hn::RebindToUnsigned<DD> du;
    const auto low = hn::And(hn::BitCast(du, v), hn::Set(du, std::uint64_t{0x1FFFFFFF}));
    return hn::RebindMask(dd, hn::Eq(low, hn::Set(du, std::uint64_t{0x10000000})));
}

// An end sh + q that rounded back to a midpoint sh, moved to q's side (q = 0: stays).
HWY_INLINE VD OffMidpoint(DD dd, MD onMidpoint, VD sh, VD step, VD q, VD end) {
    const VD zero = hn::Zero(dd), down = hn::IfThenElse(hn::Lt(q, zero), hn::Sub(sh, step), sh);
    const VD off = hn::IfThenElse(hn::Gt(q, zero), hn::Add(sh, step), down);
    return hn::IfThenElse(hn::And(onMidpoint, hn::Eq(end, sh)), off, end);
}

// Fine lanes (section 7b): the precise lanes' stage, the sum as sh + sl (a two-sum),
// ends sh + (sl -+ H) in double (one back on a midpoint sh moved to its side); decided
// where they give one float32, are no midpoints, |ends| >= 2^-126 and |b v^2| <= |a|.
// Two halves side by side (one after the other: 1.1 times as long on AVX-512).
HWY_INLINE void FineAccumulateHalves(DD dd, DH dh, const StageConstants& s, VH lastLow, VH lastHigh, VH oldLow,
                                     VH oldHigh, VH& resultLow, VH& resultHigh, MH& decidedLow, MH& decidedHigh) {
    const VD a = Splat(dd, s.wideLinear), b = Splat(dd, s.wideCubic);
    const VD vL = hn::PromoteTo(dd, lastLow), vH = hn::PromoteTo(dd, lastHigh);
    const VD oL = hn::PromoteTo(dd, oldLow), oH = hn::PromoteTo(dd, oldHigh);
    const VD bvL = hn::Mul(b, vL), bvH = hn::Mul(b, vH);
    const VD phL = hn::Mul(bvL, vL), phH = hn::Mul(bvH, vH);
    const VD plL = hn::MulSub(bvL, vL, phL), plH = hn::MulSub(bvH, vH, phH);
    const VD sumL = hn::Sub(a, phL), sumH = hn::Sub(a, phH);
    const VD eL = hn::Sub(hn::Sub(a, sumL), phL), eH = hn::Sub(hn::Sub(a, sumH), phH);
    const VD dlL = hn::Sub(eL, plL), dlH = hn::Sub(eH, plH);
    const VD yhL = hn::Mul(sumL, vL), yhH = hn::Mul(sumH, vH);
    const VD ytL = hn::MulSub(sumL, vL, yhL), ytH = hn::MulSub(sumH, vH, yhH);
    const VD ylL = hn::MulAdd(dlL, vL, ytL), ylH = hn::MulAdd(dlH, vH, ytH);
    const VD shL = hn::Add(yhL, oL), shH = hn::Add(yhH, oH);
    const VD slL = hn::Add(TwoSumError(yhL, oL, shL), ylL), slH = hn::Add(TwoSumError(yhH, oH, shH), ylH);
    const VD perSum = Splat(dd, bounds::kFineWidthPerSum * rules::kFineScale);
    const VD perMagnitude = Splat(dd, s.widePreciseMagnitude * bounds::kFineWidthPerMagnitude * rules::kFineScale);
    const VD sizeL = hn::Abs(shL), sizeH = hn::Abs(shH);
    const VD hL = hn::MulAdd(sizeL, perSum, hn::Mul(hn::Abs(vL), perMagnitude));
    const VD hH = hn::MulAdd(sizeH, perSum, hn::Mul(hn::Abs(vH), perMagnitude));
    const VD qLowL = hn::Sub(slL, hL), qLowH = hn::Sub(slH, hH);
    const VD qHighL = hn::Add(slL, hL), qHighH = hn::Add(slH, hH);
    const MD midL = IsFloatMidpoint(dd, shL), midH = IsFloatMidpoint(dd, shH);
    const VD stepL = hn::Mul(sizeL, Splat(dd, bounds::kNudge)), stepH = hn::Mul(sizeH, Splat(dd, bounds::kNudge));
    const VD lowL = OffMidpoint(dd, midL, shL, stepL, qLowL, hn::Add(shL, qLowL));
    const VD lowH = OffMidpoint(dd, midH, shH, stepH, qLowH, hn::Add(shH, qLowH));
    const VD highL = OffMidpoint(dd, midL, shL, stepL, qHighL, hn::Add(shL, qHighL));
    const VD highH = OffMidpoint(dd, midH, shH, stepH, qHighH, hn::Add(shH, qHighH));
    const VD smallest = Splat(dd, bounds::kFineSmallestEnd), linear = Splat(dd, s.wideLinearMagnitude);
    MD insideL = hn::And(hn::Le(hn::Abs(phL), linear),
                         hn::And(hn::Ge(hn::Abs(lowL), smallest), hn::Ge(hn::Abs(highL), smallest)));
    MD insideH = hn::And(hn::Le(hn::Abs(phH), linear),
                         hn::And(hn::Ge(hn::Abs(lowH), smallest), hn::Ge(hn::Abs(highH), smallest)));
    insideL = hn::AndNot(hn::Or(IsFloatMidpoint(dd, lowL), IsFloatMidpoint(dd, highL)), insideL);
    insideH = hn::AndNot(hn::Or(IsFloatMidpoint(dd, lowH), IsFloatMidpoint(dd, highH)), insideH);
    resultLow = hn::DemoteTo(dh, highL);
    resultHigh = hn::DemoteTo(dh, highH);
    decidedLow = hn::And(SameBits(dh, resultLow, hn::DemoteTo(dh, lowL)), HalfMask(dd, dh, insideL));
    decidedHigh = hn::And(SameBits(dh, resultHigh, hn::DemoteTo(dh, lowH)), HalfMask(dd, dh, insideH));
}

// ---------------------------------------------------------------- exact evaluation

// The stage in double with each rounding checked to be exact (an FMA residual or a
// two-sum error of zero, section 6); `exact` loses the lanes where one is not.
HWY_INLINE VD ExactStage(DD dd, const StageConstants& s, VD v, MD& exact) {
    const VD zero = hn::Zero(dd);
    const VD a = Splat(dd, s.wideLinear);
    const VD bv = hn::Mul(Splat(dd, s.wideCubic), v);  // exact: two float32 factors
    const VD p = hn::Mul(bv, v);
    exact = hn::And(exact, hn::Eq(hn::MulSub(bv, v, p), zero));
    const VD minusP = hn::Sub(zero, p);
    const VD difference = hn::Add(a, minusP);
    exact = hn::And(exact, hn::Eq(TwoSumError(a, minusP, difference), zero));
    const VD y = hn::Mul(difference, v);
    exact = hn::And(exact, hn::Eq(hn::MulSub(difference, v, y), zero));
    return y;
}

// A half's value by the exact evaluation and the lanes where it is exact. With two
// stages, stage 1's stored value is `lastInput` where the double lanes decided it
// (firstDecided), and elsewhere must be exact too.
template <OutputMode Mode, int Stages>
HWY_INLINE VH ExactHalf(DD dd, DH dh, const Block& b, VH x, [[maybe_unused]] VH lastInput,
                        [[maybe_unused]] MH firstDecided, [[maybe_unused]] VH old, MH& exact) {
    VH v = x;
    MD exactD = AllLanes(dd);
    if constexpr (Stages == 2) {
        MD firstExact = exactD;
        const VH m = hn::DemoteTo(dh, ExactStage(dd, b.s0, hn::PromoteTo(dd, x), firstExact));
        v = hn::IfThenElse(firstDecided, lastInput, m);
        exact = hn::Or(firstDecided, HalfMask(dd, dh, firstExact));
    } else {
        exact = AllLanes(dh);
    }
    VD y = ExactStage(dd, b.sl, hn::PromoteTo(dd, v), exactD);
    if constexpr (Mode == OutputMode::Accumulate) {
        const VD o = hn::PromoteTo(dd, old);
        const VD z = hn::Add(y, o);
        exactD = hn::And(exactD, hn::Eq(TwoSumError(y, o, z), hn::Zero(dd)));
        y = z;
    }
    exact = hn::And(exact, HalfMask(dd, dh, exactD));
    return hn::DemoteTo(dh, y);
}

// ---------------------------------------------------------------- a vector's double lanes

// Half a vector on the double lanes, first evaluation: its result, the last stage's
// input (x with one stage), the lanes decided (stage 1's in firstDecided). A precise
// front takes the last stage by the precise lanes (a fine one: DoubleLanes).
template <OutputMode Mode, int Stages, Front F>
HWY_INLINE VH WideFront(DD dd, DH dh, const Block& b, VH x, VH old, VH& lastInput, MH& decided, MH& firstDecided) {
    lastInput = x;
    firstDecided = AllLanes(dh);
    if constexpr (Stages == 2) lastInput = WideFirst(dd, dh, b, x, firstDecided);
    VH result;
    if constexpr (Mode == OutputMode::Accumulate && F == Front::Precise) {
        result = PreciseAccumulate(dd, dh, b.sl, lastInput, old, decided);
    } else {
        result = WideLast<Mode>(dd, dh, b.sl, x, lastInput, old, decided);
    }
    if constexpr (Stages == 2 || !kLeanWide) decided = hn::And(decided, firstDecided);
    return result;
}

// The lanes of `lastOpen` that `lanes` decides take `value`; returns how many.
HWY_INLINE std::size_t TakeDecided(DH dh, MH lastOpen, VH value, MH lanes, VH& result, MH& decided) {
    const MH take = hn::And(lastOpen, lanes);
    result = hn::IfThenElse(take, value, result);
    decided = hn::Or(decided, take);
    return hn::CountTrue(dh, take);
}

// The rest for a half with lanes open (section 1): the double lanes' rules for what a
// precise or fine front left, the exact evaluation, the precise and the fine lanes.
template <OutputMode Mode, int Stages, Front F>
HWY_INLINE void WideRest(DD dd, DH dh, const Block& b, VH x, VH old, VH lastInput, MH firstDecided, VH& result,
                         MH& decided, std::size_t& preciseDecided, std::size_t& fineDecided) {
    SmallCorrections<Mode>(dd, dh, b, old, lastInput, firstDecided, result, decided);
    if constexpr (Mode == OutputMode::Accumulate && F != Front::Double) {
        const MH lastOpen = hn::AndNot(decided, firstDecided);
        if (HWY_UNLIKELY(!hn::AllFalse(dh, lastOpen))) {
            MH lanes;
            const VH wide = WideLast<Mode>(dd, dh, b.sl, x, lastInput, old, lanes);
            (void)TakeDecided(dh, lastOpen, wide, lanes, result, decided);
        }
    }
    const std::size_t open = hn::CountTrue(dh, hn::Not(decided));
    if (HWY_UNLIKELY(open != 0 && open <= hn::Lanes(dh) * 3 / 4)) {
        MH exact;
        const VH exactResult = ExactHalf<Mode, Stages>(dd, dh, b, x, lastInput, firstDecided, old, exact);
        exact = hn::AndNot(decided, exact);
        result = hn::IfThenElse(exact, exactResult, result);
        decided = hn::Or(decided, exact);
    }
    // The precise lanes after the double lanes, then the fine lanes (one block: as two
    // lambdas, AVX2's two-stage loop grew 1.5 KB and took up to 1.1 times as long).
    if constexpr (Mode == OutputMode::Accumulate && F != Front::Fine) {
        MH lastOpen = hn::AndNot(decided, firstDecided);
        if (HWY_UNLIKELY(!hn::AllFalse(dh, lastOpen))) {
            if constexpr (F == Front::Double) {
                MH lanes;
                const VH precise = PreciseAccumulate(dd, dh, b.sl, lastInput, old, lanes);
                preciseDecided += TakeDecided(dh, lastOpen, precise, lanes, result, decided);
                lastOpen = hn::AndNot(decided, firstDecided);
            }
            if (kFineLanes && !hn::AllFalse(dh, lastOpen)) {
                VH fine, same;  // one half as both: the compiler keeps the steps once
                MH lanes, sameLanes;
                FineAccumulateHalves(dd, dh, b.sl, lastInput, lastInput, old, old, fine, same, lanes, sameLanes);
                fineDecided += TakeDecided(dh, lastOpen, fine, lanes, result, decided);
            }
        }
    }
    (void)preciseDecided, (void)fineDecided;
}

// v, opaque to the compiler: on AVX2 it keeps the front's intermediates out of the
// later tries, which would reuse them and so keep them in memory on every vector.
HWY_INLINE VH Opaque(VH v) {
#if HWY_TARGET == HWY_AVX2
    __asm__("" : "+x"(v.raw));
#endif
    return v;
}

// y with the x87 unit's rule in the lanes where a NaN input meets a NaN old output.
HWY_INLINE VF WithNaNOntoNaN(DF d, VF x, VF old, VF y) {
    return hn::IfThenElse(hn::And(hn::IsNaN(x), hn::IsNaN(old)), NaNResult(d, x, old), y);
}

// The first evaluation of both halves (the front): results, lanes decided, and each
// half's last-stage input and stage-1 lanes.
template <OutputMode Mode, int Stages, Front F>
HWY_INLINE void WideFrontHalves(DD dd, DH dh, const Block& b, VH xLow, VH xHigh, VH oldLow, VH oldHigh, VH& low,
                                VH& high, MH& decidedLow, MH& decidedHigh, VH& lastLow, VH& lastHigh, MH& firstLow,
                                MH& firstHigh) {
    if constexpr (Mode == OutputMode::Accumulate && F == Front::Fine) {
        firstLow = firstHigh = AllLanes(dh);
        lastLow = xLow;
        lastHigh = xHigh;
        if constexpr (Stages == 2) {
            lastLow = WideFirst(dd, dh, b, xLow, firstLow);
            lastHigh = WideFirst(dd, dh, b, xHigh, firstHigh);
        }
        FineAccumulateHalves(dd, dh, b.sl, lastLow, lastHigh, oldLow, oldHigh, low, high, decidedLow, decidedHigh);
        decidedLow = hn::And(decidedLow, firstLow);
        decidedHigh = hn::And(decidedHigh, firstHigh);
    } else {
        low = WideFront<Mode, Stages, F>(dd, dh, b, xLow, oldLow, lastLow, decidedLow, firstLow);
        high = WideFront<Mode, Stages, F>(dd, dh, b, xHigh, oldHigh, lastHigh, decidedHigh, firstHigh);
    }
}

// Both halves of a vector on the double lanes, one test of their open lanes; the lanes
// not in `decided` take their results where they decide. `carried` becomes the precise
// or fine lanes' start where those decided half the vector or more.
template <OutputMode Mode, int Stages, Front F>
HWY_INLINE void DoubleLanes(DF d, const Block& b, VF x, VF old, MF& decided, VF& y, Start& carried) {
    const DH dh;
    const DD dd;
    const VH xLow = hn::LowerHalf(dh, x), xHigh = hn::UpperHalf(dh, x);
    const VH oldLow = hn::LowerHalf(dh, old), oldHigh = hn::UpperHalf(dh, old);
    VH low, high, lastLow, lastHigh;
    MH decidedLow, decidedHigh, firstLow, firstHigh;
    WideFrontHalves<Mode, Stages, F>(dd, dh, b, xLow, xHigh, oldLow, oldHigh, low, high, decidedLow, decidedHigh,
                                     lastLow, lastHigh, firstLow, firstHigh);
    bool allDecided = hn::AllTrue(dh, hn::And(decidedLow, decidedHigh));
    // A NaN onto a NaN, which no evaluation decides (the two units pick different
    // ones): decided at once, before the later rules try it in vain (they leave decided
    // lanes alone), and given the x87 unit's rule on the whole vector at the end.
    bool nanOntoNaN = false;
    if constexpr (Mode == OutputMode::Accumulate) {
        if (!allDecided) {
            const MH lowNaNs = hn::And(hn::IsNaN(xLow), hn::IsNaN(oldLow));
            const MH highNaNs = hn::And(hn::IsNaN(xHigh), hn::IsNaN(oldHigh));
            if (!hn::AllFalse(dh, hn::Or(lowNaNs, highNaNs))) {
                nanOntoNaN = true;
                decidedLow = hn::Or(decidedLow, lowNaNs);
                decidedHigh = hn::Or(decidedHigh, highNaNs);
                allDecided = hn::AllTrue(dh, hn::And(decidedLow, decidedHigh));
            }
            if (kLeanWide && Stages == 1 && !allDecided) {
                // Inputs of +-1: exact sums on a float32 midpoint, which no interval
                // decides (values near 1).
                UnitLanes(dh, b.sl, lastLow, firstLow, oldLow, low, decidedLow);
                UnitLanes(dh, b.sl, lastHigh, firstHigh, oldHigh, high, decidedHigh);
                allDecided = hn::AllTrue(dh, hn::And(decidedLow, decidedHigh));
            }
        }
    }
    if (HWY_LIKELY(allDecided)) {
        // Every lane decided, those the float pairs decided included (with the same
        // value: each decided lane holds the reference's bits).
        y = hn::Combine(d, high, low);
        if (nanOntoNaN) y = WithNaNOntoNaN(d, x, old, y);
        decided = AllLanes(d);
        return;
    }
    std::size_t preciseDecided = 0, fineDecided = 0;
    WideRest<Mode, Stages, F>(dd, dh, b, Opaque(xLow), Opaque(oldLow), Opaque(lastLow), firstLow, low, decidedLow,
                              preciseDecided, fineDecided);
    WideRest<Mode, Stages, F>(dd, dh, b, Opaque(xHigh), Opaque(oldHigh), Opaque(lastHigh), firstHigh, high, decidedHigh,
                              preciseDecided, fineDecided);
    if (preciseDecided * 2 >= hn::Lanes(d)) {
        carried = Start::PreciseLanes;
    } else if (fineDecided * 2 >= hn::Lanes(d)) {
        carried = Start::FineLanes;
    }
    const MF wideDecided = CombineMasks(d, decidedHigh, decidedLow);
    y = hn::IfThenElse(hn::AndNot(decided, wideDecided), hn::Combine(d, high, low), y);
    if (nanOntoNaN) y = WithNaNOntoNaN(d, x, old, y);
    decided = hn::Or(decided, wideDecided);
}

// ---------------------------------------------------------------- the scalar kernel

// The scalar kernel for the lanes not in `decided` (of those in `valid`: the others of
// a partial vector are not stored), from the register copies of input and old output.
template <OutputMode Mode, int Stages, class Tally>
HWY_NOINLINE VF FinishLanes(DF d, const DriveCoefficients& c, VF x, VF old, MF decided, MF valid, VF y, Tally& tally) {
    HWY_ALIGN float xs[kMaxLanes];
    HWY_ALIGN float olds[kMaxLanes];
    HWY_ALIGN float ys[kMaxLanes];
    std::uint8_t openBits[(kMaxLanes + 7) / 8] = {};
    const MF open = hn::AndNot(decided, valid);
    hn::Store(x, d, xs);
    hn::Store(old, d, olds);
    hn::Store(y, d, ys);
    hn::StoreMaskBits(d, open, openBits);
    tally.scalar(static_cast<int>(hn::CountTrue(d, open)));
    scalarLanes<Mode, Stages>(c, xs, olds, ys, openBits, hn::Lanes(d));
    return hn::Load(d, ys);
}

// ---------------------------------------------------------------- one vector

// The tries after the float pairs for one vector whose lanes not in `decided` are
// open; `next` learns where the following groups should start.
template <OutputMode Mode, int Stages, class Tally>
HWY_INLINE VF DecideOpenLanes(DF d, const Block& b, VF x, VF old, MF decided, MF valid, VF y, Start start, Start& next,
                              Tally& tally) {
    tally.secondTry(static_cast<int>(hn::CountTrue(d, hn::AndNot(decided, valid))));
    // Another vector of this group found lanes no try decides: the scalar kernel at once.
    if (next == Start::ScalarKernel) return FinishLanes<Mode, Stages>(d, b.c, x, old, decided, valid, y, tally);
    // A run on the precise or fine lanes stays there; elsewhere a vector they carried
    // starts one, and the group's later vectors may start on its front.
    Start carried = start;
    const bool precise = start == Start::PreciseLanes || (kPreciseAfterRunStart && Stages == 1 &&
                                                          start == Start::FloatPairs && next == Start::PreciseLanes);
    if (Mode == OutputMode::Accumulate && precise) {
        DoubleLanes<Mode, Stages, Front::Precise>(d, b, x, old, decided, y, carried);
    } else if (Mode == OutputMode::Accumulate && kFineLanes && start == Start::FineLanes) {
        DoubleLanes<Mode, Stages, Front::Fine>(d, b, x, old, decided, y, carried);
    } else {
        DoubleLanes<Mode, Stages, Front::Double>(d, b, x, old, decided, y, carried);
        if (carried != start && (next == start || next == Start::DoubleLanes)) next = carried;
    }
    if (hn::AllTrue(d, decided)) return y;
    if (MostlyOpen(d, decided)) next = Start::ScalarKernel;
    return FinishLanes<Mode, Stages>(d, b.c, x, old, decided, valid, y, tally);
}

// The same out of line, for the groups outside the run loops (inlined there, tiny runs
// took 1.3 times as long on AVX2); `next` goes in by value and comes back through
// `following`, so that the caller's own stays in a register.
template <OutputMode Mode, int Stages, class Tally>
HWY_NOINLINE VF DecideOpenLanesApart(DF d, const DriveCoefficients& c, const KernelConstants& k, VF x, VF old,
                                     MF decided, MF valid, VF y, Start start, Start next, Start& following,
                                     Tally& tally) {
    const Block b = MakeBlock<Stages>(c, k);
    y = DecideOpenLanes<Mode, Stages>(d, b, x, old, decided, valid, y, start, next, tally);
    following = next;
    return y;
}

// The tries after the float pairs: inlined inside a run loop (InRun), else out of line
// with `next` through a copy (DecideOpenLanesApart).
template <OutputMode Mode, int Stages, bool InRun, class Tally>
HWY_INLINE VF LaterTries(DF d, const Block& b, VF x, VF old, MF decided, MF valid, VF y, Start start, Start& next,
                         Tally& tally) {
    if constexpr (InRun) {
        return DecideOpenLanes<Mode, Stages>(d, b, x, old, decided, valid, y, start, next, tally);
    } else {
        Start following;
        y = DecideOpenLanesApart<Mode, Stages>(d, b.c, b.k, x, old, decided, valid, y, start, next, following, tally);
        next = following;
        return y;
    }
}

// One vector whose float pairs left lanes undecided: the cheap answers, then the
// later tries; `laterTries`, where given, learns whether any lane went past the cheap
// answers.
template <OutputMode Mode, int Stages, bool InRun, class Tally>
HWY_INLINE VF AfterPairs(DF d, const Block& b, VF x, VF first, MF firstDecided, VF old, VF y, MF decided, MF valid,
                         Start start, Start& next, Tally& tally, bool* laterTries = nullptr) {
    if constexpr (Mode == OutputMode::Accumulate) {
        // Every open lane a NaN input, or a NaN old output under a finite input (the float
        // pairs' value is NaN there, tested first): the NaN at once (section 4).
        if (hn::AllTrue(d, hn::Or(decided, hn::IsNaN(y)))) {
            const MF nan = hn::AndNot(decided, hn::Or(hn::IsNaN(x), hn::And(hn::IsNaN(old), Finite(d, x))));
            if (hn::AllTrue(d, hn::Or(decided, nan))) return hn::IfThenElse(nan, NaNResult(d, x, old), y);
        }
    }
    bool tiny, defeated, mixed;
    decided = PairOpenLanes<Mode, Stages>(d, b, x, first, firstDecided, old, y, decided, tiny, defeated, mixed);
    if (HWY_UNLIKELY(tiny && next == start)) next = Start::TinyFirst;
    if (HWY_LIKELY(hn::AllTrue(d, decided))) {
        if (HWY_UNLIKELY(mixed && next == start)) next = Start::DoubleLanes;
        return y;
    }
    if (laterTries != nullptr) *laterTries = true;
    if (next == start && defeated) next = Start::DoubleLanes;
    return LaterTries<Mode, Stages, InRun>(d, b, x, old, decided, valid, y, start, next, tally);
}

// One channel's vector: the tries in turn from `start`, the scalar kernel for what is
// left. With Ahead, (ahead, aheadDecided) is stage 1 of x, already worked out; else
// it is worked out here, only where the float pairs run.
template <OutputMode Mode, int Stages, bool FloatPairs, bool Ahead, bool InRun, class Tally>
HWY_INLINE VF ShapeVector(DF d, const Block& b, VF x, [[maybe_unused]] VF ahead, [[maybe_unused]] MF aheadDecided,
                          VF old, Start start, Start& next, [[maybe_unused]] bool& tinySeen, MF valid, Tally& tally) {
    if constexpr (FloatPairs) {
        if (HWY_LIKELY(start == Start::FloatPairs || start == Start::TinyFirst)) {
            if (HWY_UNLIKELY(start == Start::TinyFirst && CheapAnswersFirst(d, b, x))) {
                tinySeen = true;
                VF y = old;
                if (hn::AllTrue(d, CheapLanes<Mode, Stages>(d, b, x, old, y))) return y;
            }
            VF first = ahead;
            MF firstDecided = aheadDecided;
            if constexpr (!Ahead) first = FirstStage<Stages>(d, b, x, firstDecided);
            MF decided;
            const VF y = PairsTry<Mode, Stages>(d, b, first, firstDecided, old, decided);
            if (HWY_LIKELY(hn::AllTrue(d, decided))) return y;
            return AfterPairs<Mode, Stages, InRun>(d, b, x, first, firstDecided, old, y, decided, valid, start, next,
                                                   tally);
        }
    }
    return LaterTries<Mode, Stages, InRun>(d, b, x, old, NoLanes(d), valid, old, start, next, tally);
}

// ---------------------------------------------------------------- groups of frames

// A group's vector at p: whole, or its first n frames (Partial); the others read as
// copies of the first, so that they open no lane it does not.
template <bool Partial>
HWY_INLINE VF LoadGroup(DF d, const float* p, [[maybe_unused]] std::size_t n) {
    if constexpr (Partial) {
        const MF m = hn::FirstN(d, n);
        return hn::IfThenElse(m, hn::MaskedLoad(m, d, p), hn::Set(d, p[0]));
    } else {
        return hn::LoadU(d, p);
    }
}
template <bool Partial>
HWY_INLINE void StoreGroup(DF d, float* p, [[maybe_unused]] std::size_t n, VF v) {
    if constexpr (Partial) {
        hn::BlendedStore(v, hn::FirstN(d, n), d, p);
    } else {
        hn::StoreU(v, d, p);
    }
}

// One group of frames, both channels, from its loaded inputs (and with Ahead their
// stage 1), the tries from `start`: a whole group, or the first n frames (Partial,
// the block's tail). The right output's old value is read after the left one is
// written, since they may be one buffer.
template <OutputMode Mode, int Stages, bool FloatPairs, bool Partial, bool Ahead, bool InRun, class Tally>
HWY_INLINE void ShapeGroup(DF d, const Block& b, VF xl, VF xr, VF firstL, MF firstDecidedL, VF firstR, MF firstDecidedR,
                           float* outLeft, float* outRight, std::size_t n, Start start, Start& next, bool& tinySeen,
                           Tally& tally) {
    const MF valid = Partial ? hn::FirstN(d, n) : AllLanes(d);
    if constexpr (Mode == OutputMode::Replace) {
        const VF none = hn::Zero(d);
        const VF yl = ShapeVector<Mode, Stages, FloatPairs, Ahead, InRun>(d, b, xl, firstL, firstDecidedL, none, start,
                                                                          next, tinySeen, valid, tally);
        const VF yr = ShapeVector<Mode, Stages, FloatPairs, Ahead, InRun>(d, b, xr, firstR, firstDecidedR, none, start,
                                                                          next, tinySeen, valid, tally);
        StoreGroup<Partial>(d, outLeft, n, yl);
        StoreGroup<Partial>(d, outRight, n, yr);
    } else {
        StoreGroup<Partial>(d, outLeft, n,
                            ShapeVector<Mode, Stages, FloatPairs, Ahead, InRun>(d, b, xl, firstL, firstDecidedL,
                                                                                LoadGroup<Partial>(d, outLeft, n),
                                                                                start, next, tinySeen, valid, tally));
        StoreGroup<Partial>(d, outRight, n,
                            ShapeVector<Mode, Stages, FloatPairs, Ahead, InRun>(d, b, xr, firstR, firstDecidedR,
                                                                                LoadGroup<Partial>(d, outRight, n),
                                                                                start, next, tinySeen, valid, tally));
    }
}

// One group of frames at inLeft and inRight, loaded here: both inputs before either
// output is touched.
template <OutputMode Mode, int Stages, bool FloatPairs, bool Partial, bool InRun, class Tally>
HWY_INLINE void ShapeGroupAt(DF d, const Block& b, const float* inLeft, const float* inRight, float* outLeft,
                             float* outRight, std::size_t n, Start start, Start& next, bool& tinySeen, Tally& tally) {
    const VF xl = LoadGroup<Partial>(d, inLeft, n);
    const VF xr = LoadGroup<Partial>(d, inRight, n);
    const MF none = NoLanes(d);
    ShapeGroup<Mode, Stages, FloatPairs, Partial, false, InRun>(d, b, xl, xr, xl, none, xr, none, outLeft, outRight, n,
                                                                start, next, tinySeen, tally);
}

// One vector of two groups worked out together (one stage, float pairs): stored at
// once; `allDecided` keeps the lanes it decided.
template <OutputMode Mode>
HWY_INLINE void TogetherFirst(DF d, const Block& b, VF x, VF old, float* out, MF& decided, MF& allDecided) {
    hn::StoreU(PairsTry<Mode, 1>(d, b, x, AllLanes(d), old, decided), d, out);
    allDecided = hn::And(allDecided, decided);
}
// A vector of the two groups again. Into two distinct output buffers no vector's store
// covers another's, so only one with lanes open is worked on, from the value it stored;
// into one (Again) every vector is worked out again, the later tries included, and
// stored in the same order. Either from the register copies of inputs and old outputs.
template <OutputMode Mode, bool Again, class Tally>
HWY_INLINE void TogetherOnce(DF d, const Block& b, VF x, VF old, MF decided, float* out, Start& next, bool& laterTries,
                             Tally& tally) {
    const MF all = AllLanes(d);
    if (!Again && hn::AllTrue(d, decided)) return;  // stored already
    VF y = Again ? PairsTry<Mode, 1>(d, b, x, all, old, decided) : hn::LoadU(d, out);
    if (kPreciseAfterRunStart && Mode == OutputMode::Accumulate && next == Start::PreciseLanes &&
        !hn::AllTrue(d, decided)) {
        laterTries = true;  // after a vector that started a precise run: its front at once
        y = LaterTries<Mode, 1, true>(d, b, x, old, decided, all, y, Start::FloatPairs, next, tally);
    } else if (!hn::AllTrue(d, decided)) {
        y = AfterPairs<Mode, 1, true>(d, b, x, x, all, old, y, decided, all, Start::FloatPairs, next, tally,
                                      &laterTries);
    }
    hn::StoreU(y, d, out);
}
// All four, out of line: inlined, the compiler kept the first evaluation's values for
// it, spilled to memory on the hot path.
template <OutputMode Mode, bool Again, class Tally>
HWY_NOINLINE void TogetherApart(DF d, const DriveCoefficients& c, const KernelConstants& k, VF x0, VF x1, VF x2, VF x3,
                                VF o0, VF o1, VF o2, VF o3, MF d0, MF d1, MF d2, MF d3, float* outLeft, float* outRight,
                                Start next, Start& following, bool& laterTries, Tally& tally) {
    const Block b = MakeBlock<1>(c, k);
    const std::size_t n = hn::Lanes(d);
    bool later = false;
    TogetherOnce<Mode, Again>(d, b, x0, o0, d0, outLeft, next, later, tally);
    TogetherOnce<Mode, Again>(d, b, x1, o1, d1, outRight, next, later, tally);
    TogetherOnce<Mode, Again>(d, b, x2, o2, d2, outLeft + n, next, later, tally);
    TogetherOnce<Mode, Again>(d, b, x3, o3, d3, outRight + n, next, later, tally);
    following = next;
    laterTries = later;
}

// Two whole groups of frames on the float pairs (one stage), with one test of all four
// vectors' open lanes (docs section 1): each stored as soon as it is worked out; where
// a lane is open, into one buffer all four again in the same order, into two only those
// with lanes open. Accumulating, only into two distinct buffers. Returns false where the
// cheap answers decided every lane left open (the next groups then go one at a time).
template <OutputMode Mode, class Tally>
HWY_INLINE bool ShapeGroupsTogether(DF d, const Block& b, const float* inLeft, const float* inRight, float* outLeft,
                                    float* outRight, Start& next, Tally& tally) {
    const std::size_t n = hn::Lanes(d);
    const VF x0 = hn::LoadU(d, inLeft), x1 = hn::LoadU(d, inRight);
    const VF x2 = hn::LoadU(d, inLeft + n), x3 = hn::LoadU(d, inRight + n);
    VF o0 = hn::Zero(d), o1 = o0, o2 = o0, o3 = o0;
    if constexpr (Mode == OutputMode::Accumulate) {
        o0 = hn::LoadU(d, outLeft);
        o1 = hn::LoadU(d, outRight);
        o2 = hn::LoadU(d, outLeft + n);
        o3 = hn::LoadU(d, outRight + n);
    }
    MF allDecided = AllLanes(d);
    MF d0, d1, d2, d3;
    TogetherFirst<Mode>(d, b, x0, o0, outLeft, d0, allDecided);
    TogetherFirst<Mode>(d, b, x1, o1, outRight, d1, allDecided);
    TogetherFirst<Mode>(d, b, x2, o2, outLeft + n, d2, allDecided);
    TogetherFirst<Mode>(d, b, x3, o3, outRight + n, d3, allDecided);
    if (HWY_LIKELY(hn::AllTrue(d, allDecided))) return true;
    Start following;
    bool laterTries;
    if (outLeft != outRight) {
        TogetherApart<Mode, false>(d, b.c, b.k, x0, x1, x2, x3, o0, o1, o2, o3, d0, d1, d2, d3, outLeft, outRight, next,
                                   following, laterTries, tally);
    } else {
        TogetherApart<Mode, true>(d, b.c, b.k, x0, x1, x2, x3, o0, o1, o2, o3, d0, d1, d2, d3, outLeft, outRight, next,
                                  following, laterTries, tally);
    }
    next = following;
    return laterTries;
}

// Up to `groups` (at least one) whole groups, all starting at kStart (a constant: no
// bookkeeping in the loop). Stops after a vector that moves the start; returns the
// groups done, `next` the following groups' start. On the float pairs, two stages work
// out the next group's stage 1 ahead, one stage takes two groups together (docs
// section 1).
template <OutputMode Mode, int Stages, bool FloatPairs, Start kStart, class Tally>
HWY_INLINE std::int32_t ShapeRun(DF d, const Block& b, const float* inLeft, const float* inRight, float* outLeft,
                                 float* outRight, std::int32_t groups, Start& next, Tally& tally) {
    const std::size_t n = hn::Lanes(d);
    const std::int32_t lanes = static_cast<std::int32_t>(n);
    next = kStart;
    bool tinySeen = false;
    std::int32_t groupsWithoutTiny = 0;
    const std::int32_t end = groups * lanes;
    std::int32_t i = 0;
    if constexpr (FloatPairs && kStart == Start::FloatPairs && Stages == 2) {
        VF xl = hn::LoadU(d, inLeft), xr = hn::LoadU(d, inRight);
        MF dl, dr;
        VF fl = FirstStage<Stages>(d, b, xl, dl), fr = FirstStage<Stages>(d, b, xr, dr);
        for (; i < end && next == kStart; i += lanes) {
            VF nxl = xl, nxr = xr, nfl = fl, nfr = fr;
            MF ndl = dl, ndr = dr;
            if (i + lanes < end) {
                nxl = hn::LoadU(d, inLeft + i + lanes);
                nxr = hn::LoadU(d, inRight + i + lanes);
                nfl = FirstStage<Stages>(d, b, nxl, ndl);
                nfr = FirstStage<Stages>(d, b, nxr, ndr);
            }
            ShapeGroup<Mode, Stages, FloatPairs, false, true, true>(d, b, xl, xr, fl, dl, fr, dr, outLeft + i,
                                                                    outRight + i, n, kStart, next, tinySeen, tally);
            xl = nxl, xr = nxr, fl = nfl, fr = nfr, dl = ndl, dr = ndr;
        }
    } else {
        constexpr bool kTogether = FloatPairs && kStart == Start::FloatPairs;
        const bool together = kTogether && (Mode == OutputMode::Replace || outLeft != outRight);
        while (i < end && next == kStart) {
            bool stayTogether = true;
            if constexpr (kTogether) {
                for (; together && stayTogether && i + 2 * lanes <= end && next == kStart; i += 2 * lanes) {
                    stayTogether = ShapeGroupsTogether<Mode>(d, b, inLeft + i, inRight + i, outLeft + i, outRight + i,
                                                             next, tally);
                }
            }
            const std::int32_t singly = stayTogether ? end : std::min(end, i + rules::kSinglyAfterOpen * lanes);
            for (; i < singly && next == kStart; i += lanes) {
                if constexpr (kStart == Start::TinyFirst) {
                    // A tiny run lasts until kTinyRunGrace groups in a row without a tiny
                    // vector; its later tries stay out of line, which keeps the loop small.
                    tinySeen = false;
                    ShapeGroupAt<Mode, Stages, FloatPairs, false, false>(
                        d, b, inLeft + i, inRight + i, outLeft + i, outRight + i, n, kStart, next, tinySeen, tally);
                    groupsWithoutTiny = tinySeen ? 0 : groupsWithoutTiny + 1;
                    if (groupsWithoutTiny >= rules::kTinyRunGrace && next == kStart) next = Start::FloatPairs;
                } else {
                    ShapeGroupAt<Mode, Stages, FloatPairs, false, true>(d, b, inLeft + i, inRight + i, outLeft + i,
                                                                        outRight + i, n, kStart, next, tinySeen, tally);
                }
            }
        }
    }
    return i / lanes;
}

// A run on the double, precise or fine lanes: out of line on aarch64 (inlined, two-stage
// float-pair loops took 7 to 16 % more instructions), inlined on x86 (out of line, the
// AVX-512 float-pair loops took 2 to 3 % longer) but for the rare fine runs.
template <OutputMode Mode, int Stages, bool FloatPairs, Start kStart, class Tally>
HWY_NOINLINE std::int32_t ShapeRunApart(const DriveCoefficients& c, const KernelConstants& k, const float* inLeft,
                                        const float* inRight, float* outLeft, float* outRight, std::int32_t groups,
                                        Start& following, Tally& tally) {
    const DF d;
    const Block b = MakeBlock<Stages>(c, k);
    Start next;
    const std::int32_t done =
        ShapeRun<Mode, Stages, FloatPairs, kStart>(d, b, inLeft, inRight, outLeft, outRight, groups, next, tally);
    following = next;
    return done;
}
template <OutputMode Mode, int Stages, bool FloatPairs, Start kStart, class Tally>
HWY_INLINE std::int32_t ShapeWideRun(DF d, const Block& b, const float* inLeft, const float* inRight, float* outLeft,
                                     float* outRight, std::int32_t groups, Start& next, Tally& tally) {
    if constexpr (kArm || kStart == Start::FineLanes) {
        return ShapeRunApart<Mode, Stages, FloatPairs, kStart>(b.c, b.k, inLeft, inRight, outLeft, outRight, groups,
                                                               next, tally);
    } else {
        return ShapeRun<Mode, Stages, FloatPairs, kStart>(d, b, inLeft, inRight, outLeft, outRight, groups, next,
                                                          tally);
    }
}

// ---------------------------------------------------------------- the block

// A run on the scalar kernel, four groups at a time, their inputs read before any
// output (section 1). With two stages, stage 1 from the float pairs, which decide it in
// nearly every lane of content that defeats the later tries, and the scalar kernel on
// the last stage alone: its one-stage loop on stage 2's coefficients, from that float32.
// The one-stage loop takes the products cubic x input from the double lanes where cubic
// is not zero (0 x infinity: Arm's default NaN is positive, the x87 unit's negative).
template <OutputMode Mode, int Stages, bool FloatPairs>
HWY_INLINE void ScalarKernelRun(DF d, const Block& b, const float* inLeft, const float* inRight, float* outLeft,
                                float* outRight, std::int32_t frames) {
    constexpr bool kFirstAhead = Stages == 2 && FloatPairs;
    if constexpr (kFirstAhead || Stages == 1) {
        const DD dd;
        const DH dh;
        const std::int32_t lanes = static_cast<std::int32_t>(hn::Lanes(d));
        HWY_ALIGN float inputs[2][4 * kMaxLanes];
        HWY_ALIGN double products[2][4 * kMaxLanes];
        DriveCoefficients last = b.c;
        if constexpr (Stages == 2) last.linear1 = b.c.linear2, last.cubic1 = b.c.cubic2;
        const VD cubic = Splat(dd, last.cubic1);
        const bool productsGiven = last.cubic1 != 0.0f;
        for (std::int32_t i = 0, chunk; i < frames; i += chunk) {
            chunk = std::min(frames - i, 4 * lanes);
            MF decided = AllLanes(d);
            for (std::int32_t j = 0; j < chunk; j += lanes) {
                for (int channel = 0; channel < 2; ++channel) {
                    VF v = hn::LoadU(d, (channel == 0 ? inLeft : inRight) + i + j);
                    MF first = decided;
                    if constexpr (kFirstAhead) v = FirstStage<2>(d, b, v, first);
                    decided = hn::And(decided, first);
                    hn::Store(v, d, inputs[channel] + j);
                    double* const p = products[channel] + j;
                    hn::Store(hn::Mul(hn::PromoteTo(dd, hn::LowerHalf(dh, v)), cubic), dd, p);
                    hn::Store(hn::Mul(hn::PromoteTo(dd, hn::UpperHalf(dh, v)), cubic), dd, p + hn::Lanes(dd));
                }
            }
            if (HWY_LIKELY(hn::AllTrue(d, decided))) {
                scalarRun<Mode, 1>(last, inputs[0], inputs[1], outLeft + i, outRight + i, chunk,
                                   productsGiven ? products[0] : nullptr, productsGiven ? products[1] : nullptr);
            } else {
                scalarRun<Mode, 2>(b.c, inLeft + i, inRight + i, outLeft + i, outRight + i, chunk);
            }
        }
    } else {
        scalarRun<Mode, Stages>(b.c, inLeft, inRight, outLeft, outRight, frames);
    }
}

// Whether a block after one that ended on a run goes on there (section 1): its first
// left vector has a lane the float pairs leave open; for the scalar kernel most lanes,
// none of which a cheap answer decides (finite, above the small corrections, below
// overflow, onto finite old outputs). One float-pair evaluation.
template <OutputMode Mode, int Stages>
HWY_INLINE bool RunGoesOn(DF d, const Block& b, const float* inLeft, const float* outLeft, bool scalar) {
    const VF x = hn::LoadU(d, inLeft);
    const VF old = Mode == OutputMode::Accumulate ? hn::LoadU(d, outLeft) : hn::Zero(d);
    MF firstDecided, decided;
    const VF first = FirstStage<Stages>(d, b, x, firstDecided);
    (void)PairsTry<Mode, Stages>(d, b, first, firstDecided, old, decided);
    if (!scalar) return !hn::AllTrue(d, decided);
    if (!MostlyOpen(d, decided)) return false;
    const VF size = hn::Abs(x);
    MF plain = hn::And(hn::Gt(size, Splat(d, b.s0.midpointInputLimit)), hn::Lt(size, Splat(d, b.s0.overflowInput)));
    if constexpr (Mode == OutputMode::Accumulate) plain = hn::And(plain, Finite(d, old));
    return hn::AllTrue(d, hn::Or(decided, plain));
}

template <OutputMode Mode, int Stages, bool FloatPairs, class Tally>
void ShapeLoop(const DriveCoefficients& c, const KernelConstants& k, const float* inLeft, const float* inRight,
               float* outLeft, float* outRight, std::int32_t frames, KernelHint& hint, Tally& tally) {
    const DF d;
    const std::size_t n = hn::Lanes(d);
    const std::int32_t lanes = static_cast<std::int32_t>(n);
    constexpr Start kFirst = FloatPairs ? Start::FloatPairs : Start::DoubleLanes;
    constexpr bool kPreciseRuns = Mode == OutputMode::Accumulate;
    const Block b = MakeBlock<Stages>(c, k);
    // Every block starts with the first try, so that ordinary signal after any run of
    // special content is as fast as on a fresh instance from the next block on; only a
    // tiny run carries over (it tests for a tiny vector first and leaves after
    // kTinyRunGrace groups without one), a run after the float pairs while the block's
    // first vector looks like more of it (RunGoesOn), its retry due where it was (but
    // replacing on the double lanes), and how long the first try waits before a retry.
    Start start = FloatPairs && hint.start == static_cast<std::uint8_t>(Start::TinyFirst) ? Start::TinyFirst : kFirst;
    std::int32_t groupsToRetry = 0;
    std::int32_t retryInterval =
        std::clamp<std::int32_t>(hint.retryInterval, rules::kRetryGroups, rules::kLongestRetry);
    std::int32_t i = 0;
    const auto carried = static_cast<Start>(hint.start);  // a run on the scalar kernel, or (wide) on other lanes
    const bool wide = kWideRunsGoOn && carried >= Start::DoubleLanes && carried < Start::ScalarKernel;
    if (FloatPairs && (wide || carried == Start::ScalarKernel) && hint.groupsToRetry > 1 && frames >= lanes &&
        RunGoesOn<Mode, Stages>(d, b, inLeft, outLeft, !wide)) {
        start = wide ? carried : Start::ScalarKernel;
        groupsToRetry =
            wide && Mode == OutputMode::Replace ? retryInterval : std::min(hint.groupsToRetry, rules::kLongestRetry);
    }
    for (; i + lanes <= frames; i += lanes) {
        // The steady state of ordinary signal, and a run on the double, precise or fine
        // lanes up to the group before its retry, each as a loop of its own (ShapeRun).
        const bool wideRun = start == Start::DoubleLanes || start == Start::PreciseLanes || start == Start::FineLanes;
        if (start == kFirst || (FloatPairs && start == Start::TinyFirst) || (wideRun && groupsToRetry > 1)) {
            const std::int32_t remaining = (frames - i) / lanes;
            const std::int32_t untilRetry = std::min<std::int32_t>(groupsToRetry - 1, remaining);
            Start next;
            std::int32_t done;
            if (start == kFirst) {
                done = ShapeRun<Mode, Stages, FloatPairs, kFirst>(d, b, inLeft + i, inRight + i, outLeft + i,
                                                                  outRight + i, remaining, next, tally);
            } else if (FloatPairs && start == Start::TinyFirst) {
                // No retries: the run lasts until a group without a tiny vector.
                done = ShapeRun<Mode, Stages, FloatPairs, Start::TinyFirst>(d, b, inLeft + i, inRight + i, outLeft + i,
                                                                            outRight + i, remaining, next, tally);
            } else if (kPreciseRuns && start == Start::PreciseLanes) {
                done = ShapeWideRun<Mode, Stages, FloatPairs, Start::PreciseLanes>(
                    d, b, inLeft + i, inRight + i, outLeft + i, outRight + i, untilRetry, next, tally);
                groupsToRetry -= done;
            } else if (kPreciseRuns && kFineLanes && start == Start::FineLanes) {
                done = ShapeWideRun<Mode, Stages, FloatPairs, Start::FineLanes>(
                    d, b, inLeft + i, inRight + i, outLeft + i, outRight + i, untilRetry, next, tally);
                groupsToRetry -= done;
            } else {
                done = ShapeWideRun<Mode, Stages, FloatPairs, Start::DoubleLanes>(
                    d, b, inLeft + i, inRight + i, outLeft + i, outRight + i, untilRetry, next, tally);
                groupsToRetry -= done;
            }
            i += (done - 1) * lanes;  // the outer loop steps over the last
            if (next != start) {
                if (kWideRunsGoOn && start == kFirst && done >= retryInterval) retryInterval = rules::kRetryGroups;
                groupsToRetry = retryInterval;
                start = next;
            }
            continue;
        }
        // The double, precise or fine lanes or the scalar kernel up to a retry of the first try
        // (the first try and a tiny run are runs of their own, above).
        const bool retrying = --groupsToRetry == 0;
        if (retrying) start = kFirst;
        if (start == Start::ScalarKernel) {
            // Every group up to the next retry in one call: the scalar kernel's own loop.
            const std::int32_t groups = std::min<std::int32_t>(groupsToRetry, (frames - i) / lanes);
            tally.scalar(2 * groups * lanes);
            ScalarKernelRun<Mode, Stages, FloatPairs>(d, b, inLeft + i, inRight + i, outLeft + i, outRight + i,
                                                      groups * lanes);
            i += (groups - 1) * lanes;
            groupsToRetry -= groups - 1;
            continue;
        }
        Start next = start;
        bool tinySeen = false;
        ShapeGroupAt<Mode, Stages, FloatPairs, false, false>(d, b, inLeft + i, inRight + i, outLeft + i, outRight + i,
                                                             n, start, next, tinySeen, tally);
        if (next != start) {
            if (retrying) retryInterval = std::min(2 * retryInterval, rules::kLongestRetry);
            groupsToRetry = retryInterval;
            start = next;
        } else if (retrying && !kWideRunsGoOn) {
            retryInterval = rules::kRetryGroups;
        }
    }
    if (i < frames) {
        if (kPartialVectors && start != Start::ScalarKernel) {
            // The frames short of a group as one partial vector; the tail does not
            // steer the run.
            Start next = start;
            bool tinySeen = false;
            ShapeGroupAt<Mode, Stages, FloatPairs, kPartialVectors, false>(
                d, b, inLeft + i, inRight + i, outLeft + i, outRight + i, static_cast<std::size_t>(frames - i), start,
                next, tinySeen, tally);
        } else {
            tally.scalarBlock(2 * (frames - i));
            scalarRun<Mode, Stages>(c, inLeft + i, inRight + i, outLeft + i, outRight + i, frames - i);
        }
    }
    hint = {static_cast<std::uint8_t>(start), retryInterval, groupsToRetry};
}

// A block: float pairs first where the block conditions allow, else double lanes
// alone; coefficients the double lanes cannot take (not finite) go to the scalar
// kernel. Audio thread: no allocation, no lock.
template <OutputMode Mode, int Stages, class Tally>
void ShapeLanes(const DriveCoefficients& c, const KernelConstants& k, const float* inLeft, const float* inRight,
                float* outLeft, float* outRight, std::int32_t frames, KernelHint& hint, Tally& tally) noexcept {
    if (!doubleLanesValid<Stages>(k)) {
        tally.scalarBlock(2 * frames);
        scalarRun<Mode, Stages>(c, inLeft, inRight, outLeft, outRight, frames);
    } else if (floatPairsValid<Mode, Stages>(k)) {
        ShapeLoop<Mode, Stages, true>(c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
    } else {
        ShapeLoop<Mode, Stages, false>(c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
    }
}

#define TOVRIN_LANE_INSTANTIATE(Mode, Stages, Tally)                                                              \
    template void ShapeLanes<Mode, Stages, Tally>(const DriveCoefficients&, const KernelConstants&, const float*, \
                                                  const float*, float*, float*, std::int32_t, KernelHint&,        \
                                                  Tally&) noexcept;
TOVRIN_LANE_VARIANTS(TOVRIN_LANE_INSTANTIATE)
#undef TOVRIN_LANE_INSTANTIATE

#endif  // TOVRIN_LANE_TARGET
}  // namespace tovrin::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

// ---------------------------------------------------------------- dispatch (once)
#if HWY_ONCE && !defined(TOVRIN_LANE_KERNEL_SVE_UNIT)
namespace tovrin::kernels {

#if defined(TOVRIN_LANE_KERNEL_WITH_SVE)
// Compiled for SVE in its own translation unit (LaneKernelSve.cpp).
namespace N_SVE {
template <OutputMode Mode, int Stages, class Tally>
void ShapeLanes(const DriveCoefficients& c, const KernelConstants& k, const float* inLeft, const float* inRight,
                float* outLeft, float* outRight, std::int32_t frames, KernelHint& hint, Tally& tally) noexcept;
}  // namespace N_SVE
constexpr bool kSveCompiled = true;
#else
constexpr bool kSveCompiled = false;
#endif

bool vectorPathCompiled(KernelPath path) noexcept {
    return (path == KernelPath::Avx2 && (HWY_TARGETS & HWY_AVX2) != 0) ||
           (path == KernelPath::Avx512 && (HWY_TARGETS & HWY_AVX3) != 0) ||
           (path == KernelPath::Neon && (HWY_TARGETS & HWY_NEON) != 0) || (path == KernelPath::Sve && kSveCompiled);
}

template <OutputMode Mode, int Stages, class Tally>
void shapeOnVectorPath(KernelPath path, const DriveCoefficients& c, const KernelConstants& k, const float* inLeft,
                       const float* inRight, float* outLeft, float* outRight, std::int32_t frames, KernelHint& hint,
                       Tally& tally) noexcept {
    switch (path) {
#if HWY_TARGETS & HWY_AVX2
        case KernelPath::Avx2:
            return N_AVX2::ShapeLanes<Mode, Stages>(c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
#endif
#if HWY_TARGETS & HWY_AVX3
        case KernelPath::Avx512:
            return N_AVX3::ShapeLanes<Mode, Stages>(c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
#endif
#if HWY_TARGETS & HWY_NEON
        case KernelPath::Neon:
            return N_NEON::ShapeLanes<Mode, Stages>(c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
#endif
#if defined(TOVRIN_LANE_KERNEL_WITH_SVE)
        case KernelPath::Sve:
            return N_SVE::ShapeLanes<Mode, Stages>(c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
#endif
        default:
            break;
    }
    if (frames > 0) tally.scalarBlock(2 * frames);
    scalarRun<Mode, Stages>(c, inLeft, inRight, outLeft, outRight, frames);
}

#define TOVRIN_LANE_DISPATCH(Mode, Stages, Tally)                                                                      \
    template void shapeOnVectorPath<Mode, Stages, Tally>(KernelPath, const DriveCoefficients&, const KernelConstants&, \
                                                         const float*, const float*, float*, float*, std::int32_t,     \
                                                         KernelHint&, Tally&) noexcept;
TOVRIN_LANE_VARIANTS(TOVRIN_LANE_DISPATCH)
#undef TOVRIN_LANE_DISPATCH

}  // namespace tovrin::kernels
#endif  // HWY_ONCE
