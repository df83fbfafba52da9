// The vector kernels for x86-64 processors with AVX2 and FMA, eight float32 lanes.
// The general kernel (this first part) carries each stage as an unevaluated sum of
// two float32 values (float-float), with the products split exactly by FMA; it
// accumulates, and takes the groups the replacing kernel (second part, below
// shapeLanes) cannot decide. Only this file's functions are compiled for AVX2
// (target pragma); they run only where the processor has AVX2 and FMA.
//
// Evaluation of one stage, a = linear, b = cubic, v the float32 input:
//   h1 + l1 = b v            exactly (h1 = b*v, l1 = fma(b, v, -h1))
//   h2 + l2 = h1 v           exactly
//   t  = l1 v + l2           rounded once (one FMA)
//   s + e = a - h2           exactly (two-sum)
//   dl = e - t               rounded
//   yh + yl0 = s v           exactly
//   yl = dl v + yl0          rounded once
// so Y = yh + yl approximates y* = (a - b v^2) v, and D = s + dl approximates
// d* = a - b v^2 = a - (h2 + l2 + l1 v).
//
// Error bound (u = 2^-24 float, w = 2^-64 extended unit roundoff; the products are
// exact and no rounding underflows, which the block conditions of makeStage give):
//   |l1 v + l2| <= 2u |h2| (1+u), so |t - (l1 v + l2)| <= 2u^2 |h2| (1+u)
//   |e| <= u |s|, |dl - (e - t)| <= u (u |s| + 2u |h2|)(1+u)
//   |D - d*| <= u^2 |s| + 4u^2 |h2| (1+2u)
//   |yl - (dl v + yl0)| <= u (|dl| |v| + u |yh|) <= (2u^2 |s| + 2u^2 |h2|) |v| (1+2u)
//   |Y - d* v| <= u^2 |v| (3 |s| + 6 |h2|) (1+2u) <= u^2 |v| (3 |a| + 9 |h2|) (1+3u)
// The extended reference rounds b v^2, a - p and d v once each, 64-bit significand:
//   |y_e - y*| <= w |v| (|b v^2| + 2 |d*|)(1+w) <= 4w |v| (|a| + |h2|)
// The lane is decided by rounding both ends of [Y - B, Y + B] to float32: hi =
// fl(yl + B), lo = fl(yl - B), then fl(yh + hi) and fl(yh + lo). Rounding is
// monotone, so when those two agree the reference's stored value is the same float.
// The inner roundings move the ends by at most u (|yl| + B), and
// |yl| <= 2u |v| (|a| + 2 |h2|)(1+u). Altogether the ends must widen by
//   u^2 |v| (5 |a| + 13 |h2|)(1+4u) + u B <= 6.5 u^2 |v| (|a| + 2 |h2|)(1+4u) + u B,
// and B = 2^-42 |v| (|a| + 2 |h2|) = 64 u^2 |v| (|a| + 2 |h2|) leaves a factor of
// almost ten for whatever this analysis rounds away. B is formed per lane as
// fma(W, |v|, .) with W = fma(h2, 2^-41 sign(b), 2^-42 |a|) (h2 has the sign of b).
// A lane whose Y is within B of a float32 midpoint (about one lane in a million on
// ordinary signal) or of an exact zero crossing goes to the scalar code; NaN and
// infinity anywhere in the lane (inputs, overflow of b v^2 or of y) make the two
// ends unordered or different, so such lanes fall back too. No test for
// cancellation near a zero crossing is needed: B is absolute, in terms of |a v|.
//
// Accumulating: two-sum yh + o = sh + se exactly, sl = fl(se + yl); the reference
// adds o to y_e and rounds once more (w |s|). With |se| <= u |sh| the ends must widen
// by 8.5 u^2 |v| (|a| + 2 |h2|)(1+4u) + 2^-47 |sh| (1+4u) + u B2, covered by
// B2 = W |v| + 2^-44 |sh|.
//
// Tiny lanes, |v| < tinyLimit: b v^2 < |a| 2^-66 cannot change a in either format,
// so the stage is exactly a v, a 48-bit product: replacing stores fl(a*v) (one
// correctly rounded multiply; the processing scope keeps gradual underflow), and
// two-stage mode stores it as stage 1's value. Accumulating stores fl(a v + o) =
// fma(a, v, o) where the reference's two roundings cannot differ from that one:
// when o = 0 (a v is exact in the extended sum), or when |fl(a v)| <= 2^-28 |o| and
// |o| >= 2^-100 (then |a v| < ulp(o)/8 and both give o). Other tiny lanes fall back.
//
// Order of memory accesses, as in the other vector kernels: both inputs of a group
// are loaded first, then the left output is read (accumulating) and written, then
// the right one. Overlap at an offset never reaches this code.
#if defined(__x86_64__)

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "effect/SaturationKernel.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include "effect/VectorKernel.h"  // the entry point's declaration

namespace tovrin::vector_detail {
namespace {

constexpr float kBoundScale = 0x1p-42f;     // B = kBoundScale |v| (|a| + 2 |h2|)
constexpr float kSumBoundScale = 0x1p-44f;  // accumulating: + kSumBoundScale |sh|
constexpr int kAll = 0xFF;

// Block constants of one stage.
struct Stage {
    __m256 linear, cubic;
    __m256 boundFromLinear;  // 2^-42 |a|
    __m256 boundFromCubic;   // 2^-41 sign(b)
    __m256 tinyLimit;
    __m256 fastLimit;  // |v| below it: b v^2 <= |a|, Fast2Sum applies
    __m256 fastBound;  // 3 2^-42 |a|: B / |v| for those lanes, as |h2| <= |a|
};

// Fills `stage` for (linear, cubic). Returns false when the block's lanes cannot be
// decided here: coefficients not finite, |a| below 2^-60 (zero included), or
// coefficients for which a lane just above tinyLimit T could make a split product
// inexact (|b| T or |b| T^2 below 2^-100) or let an underflowing rounding (at most
// 2^-150 each) matter against B (|a| T below 2^-90).
bool makeStage(float linear, float cubic, Stage& stage) {
    const double a = linear;
    const double b = cubic;
    if (!(std::isfinite(a) && std::isfinite(b)) || !(std::fabs(a) >= 0x1p-60)) return false;
    // |v| < sqrt(|a| / |b|) 2^-33 means b v^2 < |a| 2^-66. The quotient, the root and
    // the conversion to float32 are off by a few ulps at most; the factor and the
    // step down keep the limit below the exact one. b = 0 gives infinity: every
    // finite lane is tiny.
    const double tiny = std::sqrt(std::fabs(a / b)) * 0x1p-33 * (1.0 - 0x1p-20);
    float tinyLimit = static_cast<float>(tiny);
    if (static_cast<double>(tinyLimit) > tiny) {
        tinyLimit = std::bit_cast<float>(std::bit_cast<std::uint32_t>(tinyLimit) - 1);
    }
    if (b != 0.0) {
        const double t = tinyLimit;
        const double bt = std::fabs(b) * t;
        if (!(bt >= 0x1p-100 && bt * t >= 0x1p-100 && std::fabs(a) * t >= 0x1p-90)) return false;
    }
    stage.linear = _mm256_set1_ps(linear);
    stage.cubic = _mm256_set1_ps(cubic);
    stage.boundFromLinear = _mm256_set1_ps(kBoundScale * std::fabs(linear));
    stage.boundFromCubic = _mm256_set1_ps(std::signbit(cubic) ? -2 * kBoundScale : 2 * kBoundScale);
    stage.tinyLimit = _mm256_set1_ps(tinyLimit);
    // |v| < sqrt(|a| / |b|) (1 - 2^-20) gives b v^2 < |a|, so fl(b v^2) <= |a|.
    const double fast = std::sqrt(std::fabs(a / b)) * (1.0 - 0x1p-20);
    float fastLimit = static_cast<float>(fast);
    if (static_cast<double>(fastLimit) > fast) {
        fastLimit = std::bit_cast<float>(std::bit_cast<std::uint32_t>(fastLimit) - 1);
    }
    stage.fastLimit = _mm256_set1_ps(fastLimit);
    stage.fastBound = _mm256_set1_ps(3 * kBoundScale * std::fabs(linear));
    return true;
}

[[gnu::always_inline]] inline __m256 absolute(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }

// The float-float stage value Y = yh + yl and the per-lane bound factor W.
struct Shaped {
    __m256 high, low, boundFactor;
};

// With Fast, the exact difference a - h2 is taken by Fast2Sum, which needs
// |h2| <= |a|: lanes with |v| < fastLimit only. Otherwise by the six-operation
// two-sum, which holds for every lane. Both give the same s, e and dl.
template <bool Fast>
[[gnu::always_inline]] inline Shaped shape(const Stage& s, __m256 v) {
    const __m256 h1 = _mm256_mul_ps(s.cubic, v);
    const __m256 l1 = _mm256_fmsub_ps(s.cubic, v, h1);
    const __m256 h2 = _mm256_mul_ps(h1, v);
    const __m256 l2 = _mm256_fmsub_ps(h1, v, h2);
    const __m256 t = _mm256_fmadd_ps(l1, v, l2);
    const __m256 sum = _mm256_sub_ps(s.linear, h2);
    __m256 minusDl;  // -dl = -(e - t)
    if constexpr (Fast) {
        // Fast2Sum: e = -h2 - (sum - a) = -(h2 + (sum - a)), exactly.
        minusDl = _mm256_add_ps(_mm256_add_ps(h2, _mm256_sub_ps(sum, s.linear)), t);
    } else {
        const __m256 back = _mm256_sub_ps(sum, s.linear);
        const __m256 e =
            _mm256_sub_ps(_mm256_sub_ps(s.linear, _mm256_sub_ps(sum, back)), _mm256_add_ps(h2, back));
        minusDl = _mm256_sub_ps(t, e);
    }
    const __m256 yh = _mm256_mul_ps(sum, v);
    const __m256 yl = _mm256_fnmadd_ps(minusDl, v, _mm256_fmsub_ps(sum, v, yh));
    return {yh, yl, _mm256_fmadd_ps(h2, s.boundFromCubic, s.boundFromLinear)};
}

// Bit j set: lane j's two ends round to different float32 values (or NaN), so the
// lane is undecided; the decided lanes' value is in `result`.
[[gnu::always_inline]] inline int undecided(__m256 up, __m256 down, __m256& result) {
    result = up;
    const __m256 differ = _mm256_cmp_ps(up, down, _CMP_NEQ_UQ);
    if (_mm256_testz_ps(differ, differ)) [[likely]] return 0;
    return _mm256_movemask_ps(differ);
}
[[gnu::always_inline]] inline int undecided(__m256 high, __m256 low, __m256 bound, __m256& result) {
    return undecided(_mm256_add_ps(high, _mm256_add_ps(low, bound)), _mm256_add_ps(high, _mm256_sub_ps(low, bound)),
                     result);
}
// The same with bound = boundPerMagnitude |v|, folded into the inner additions.
[[gnu::always_inline]] inline int undecided(__m256 high, __m256 low, __m256 boundPerMagnitude, __m256 magnitude,
                                            __m256& result) {
    return undecided(_mm256_add_ps(high, _mm256_fmadd_ps(boundPerMagnitude, magnitude, low)),
                     _mm256_add_ps(high, _mm256_fnmadd_ps(boundPerMagnitude, magnitude, low)), result);
}

// A replacing store of the stage value (also stage 1's value in two-stage mode).
// Returns the lanes left undecided.
[[gnu::always_inline]] inline int storeStage(const Stage& s, __m256 v, __m256& result) {
    const __m256 magnitude = absolute(v);
    const __m256 tinyMask = _mm256_cmp_ps(magnitude, s.tinyLimit, _CMP_LT_OQ);
    const __m256 slowMask = _mm256_cmp_ps(magnitude, s.fastLimit, _CMP_NLT_UQ);  // NaN included
    const __m256 unusual = _mm256_or_ps(tinyMask, slowMask);
    if (_mm256_testz_ps(unusual, unusual)) [[likely]] {
        const Shaped y = shape<true>(s, v);
        return undecided(y.high, y.low, s.fastBound, magnitude, result);
    }
    const int tiny = _mm256_movemask_ps(tinyMask);
    if (tiny == kAll) {
        result = _mm256_mul_ps(s.linear, v);
        return 0;
    }
    const Shaped y = shape<false>(s, v);
    const int open = undecided(y.high, y.low, y.boundFactor, magnitude, result);
    result = _mm256_blendv_ps(result, _mm256_mul_ps(s.linear, v), tinyMask);
    return open & ~tiny;
}

// An accumulating store of the stage value onto `old`. Returns the undecided lanes.
template <bool Fast>
[[gnu::always_inline]] inline int accumulateShaped(const Stage& s, __m256 v, __m256 magnitude, __m256 old,
                                                   __m256& result) {
    const Shaped y = shape<Fast>(s, v);
    // two-sum: sh + se = yh + o
    const __m256 sh = _mm256_add_ps(y.high, old);
    const __m256 back = _mm256_sub_ps(sh, y.high);
    const __m256 se = _mm256_add_ps(_mm256_sub_ps(y.high, _mm256_sub_ps(sh, back)), _mm256_sub_ps(old, back));
    const __m256 sl = _mm256_add_ps(se, y.low);
    const __m256 perMagnitude = Fast ? s.fastBound : y.boundFactor;
    const __m256 bound =
        _mm256_fmadd_ps(perMagnitude, magnitude, _mm256_mul_ps(absolute(sh), _mm256_set1_ps(kSumBoundScale)));
    return undecided(sh, sl, bound, result);
}

// An accumulating store of the stage value onto `old`. Returns the undecided lanes.
[[gnu::always_inline]] inline int accumulateStage(const Stage& s, __m256 v, __m256 old, __m256& result) {
    const __m256 magnitude = absolute(v);
    const __m256 tinyMask = _mm256_cmp_ps(magnitude, s.tinyLimit, _CMP_LT_OQ);
    const __m256 slowMask = _mm256_cmp_ps(magnitude, s.fastLimit, _CMP_NLT_UQ);  // NaN included
    const __m256 unusual = _mm256_or_ps(tinyMask, slowMask);
    if (_mm256_testz_ps(unusual, unusual)) [[likely]] {
        return accumulateShaped<true>(s, v, magnitude, old, result);
    }
    const int tiny = _mm256_movemask_ps(tinyMask);
    int tinyDecided = 0;
    __m256 tinyResult{};
    if (tiny != 0) {
        tinyResult = _mm256_fmadd_ps(s.linear, v, old);
        const __m256 oldMagnitude = absolute(old);
        const __m256 dominated = _mm256_and_ps(
            _mm256_cmp_ps(absolute(_mm256_mul_ps(s.linear, v)), _mm256_mul_ps(oldMagnitude, _mm256_set1_ps(0x1p-28f)),
                          _CMP_LE_OQ),
            _mm256_cmp_ps(oldMagnitude, _mm256_set1_ps(0x1p-100f), _CMP_GE_OQ));
        const __m256 exact = _mm256_or_ps(_mm256_cmp_ps(old, _mm256_setzero_ps(), _CMP_EQ_OQ), dominated);
        tinyDecided = _mm256_movemask_ps(_mm256_and_ps(exact, tinyMask));
        if (tiny == kAll) {
            result = tinyResult;
            return ~tinyDecided & kAll;
        }
    }
    const int open = accumulateShaped<false>(s, v, magnitude, old, result);
    if (tiny == 0) return open;
    result = _mm256_blendv_ps(result, tinyResult, tinyMask);
    return (open & ~tiny) | (tiny & ~tinyDecided);
}

// One channel of one group of eight frames: shapes `x` and writes the result to
// `out`. Returns the number of stored values the scalar code recomputed.
template <OutputMode Mode, int Stages>
[[gnu::always_inline]] inline int shapeLanes(const DriveCoefficients& c, const Stage& first, const Stage& last,
                                             __m256 x, float* out) {
    int recomputed = 0;
    __m256 v = x;
    if constexpr (Stages == 2) {
        if (const int bits = storeStage(first, x, v)) [[unlikely]] {
            alignas(32) float xs[8];
            alignas(32) float ms[8];
            _mm256_store_ps(xs, x);
            _mm256_store_ps(ms, v);
            for (int j = 0; j < 8; ++j) {
                if (bits & (1 << j)) ms[j] = store(shapeStage(c.linear1, c.cubic1, xs[j]));
            }
            v = _mm256_load_ps(ms);
            recomputed += __builtin_popcount(static_cast<unsigned>(bits));
        }
    } else {
        (void)first;
    }
    __m256 result;
    __m256 old{};
    int bits;
    if constexpr (Mode == OutputMode::Replace) {
        bits = storeStage(last, v, result);
    } else {
        old = _mm256_loadu_ps(out);
        bits = accumulateStage(last, v, old, result);
    }
    if (bits) [[unlikely]] {
        alignas(32) float vs[8];
        alignas(32) float rs[8];
        alignas(32) float computed[8];
        _mm256_store_ps(vs, v);
        _mm256_store_ps(rs, old);
        _mm256_store_ps(computed, result);
        const float linear = Stages == 2 ? c.linear2 : c.linear1;
        const float cubic = Stages == 2 ? c.cubic2 : c.cubic1;
        for (int j = 0; j < 8; ++j) {
            if (bits & (1 << j)) {
                writeSample<Mode>(rs + j, shapeStage(linear, cubic, vs[j]));
                computed[j] = rs[j];
            }
        }
        result = _mm256_load_ps(computed);
        recomputed += __builtin_popcount(static_cast<unsigned>(bits));
    }
    _mm256_storeu_ps(out, result);
    return recomputed;
}

// Replacing, both stage counts: each stored value is decided by rounding its two
// ends with one FMA each. For a stage with |b qh| <= |a| / 2 (qh = fl(v*v)):
//   qh + ql = v^2            exactly (ql = fma(v, v, -qh)) when |v| >= 2^-51
//   s  = fl(a - b qh)        one FMA; s within [a/2, 3a/2], so r = a - s is exact
//   e  = fl(r - b qh)        the FMA's rounding error, |e* - e| <= u |e*| <= u^2 |s|
//   dl = fl(e - b ql)        so D = s + dl approximates d* = a - b v^2
//   X+ = fl(fl(dl + W) v), X- = fl(X+ - 2 W v), W = 2^-41 a
//   c+ = fl(s v + X+), c- = fl(s v + X-)   (one FMA each: s v is exact inside)
// c+ and c- are the float32 roundings of E+ ~ (D + W) v and E- ~ (D - W) v. When
// they agree and the reference's unrounded value y_e lies between E- and E+, the
// reference stores the same float (rounding is monotone, overflow to infinity
// included); the lane is decided without ever forming a residual, so subnormal
// results need no special case. Zero: v = 0 gives y_e = a v, a zero with the sign
// of a times the sign of v; W has the sign of a, so X+ and c+ are that zero, while
// X- = X+ - 2 W v is +0 (x - x): the ends agree, and the lane is decided, only when
// that product of signs is positive. No other lane's ends are an exact zero sum.
//
// Why y_e lies between the ends (u = 2^-24, w = 2^-64, h = 2^-150 the largest
// error of a rounding into the subnormal range):
//   |D - d*| <= u^2 (2 |s| + |b qh|)(1+u) + (2 + |b|) h <= 3.5 u^2 |a| (1+u) + (2 + |b|) h
//   |dl| <= 2u |a| (1+2u); X+ and X- are off (dl +- W) v by 3u (|dl| + W) |v| (1+3u) + 2h
//   |y_e - d* v| <= w |v| (|b v^2| + 2 |d*|)(1+w) <= 3.5 w |a| |v|
// so E+- = y_e +- W v + delta with |delta| <= 9.5 u^2 |a| |v| (1+4u) + 3u W |v| +
// (2 + |b|) h |v| + 2h. With |W| = 128 u^2 |a| the relative part is below 0.08 |W v|;
// the block condition (3 + |b|) h <= W / 10 makes the rest at most 0.1 W |v| + 2h,
// which |W v| / 2 covers for |v| >= T2 = 2^-148 / (0.8 |W|).
// Below T2 every lane is tiny: the block condition T2 <= T1 = 2^-33 sqrt(|a / |b||)
// gives |b| v^2 <= 2^-66 |a|, so s = a exactly and the reference computes y_e = a v
// exactly (b v^2 stays under half an extended ulp of a); dl is far below W, so X+
// has the sign of v or is zero and X- the opposite sign or zero, and a v lies
// between the ends again. (The sign of W only swaps which end is which.)
// A group whose largest qh = m has fl(|b| m) > fl(|a| (1 - 2^-20) / 2) (beyond the
// stage's fast range; that test errs by under 2u, so passing it gives |b qh| < |a|/2
// for every lane), or an infinity or NaN, is not decided here: it goes to the
// general kernel above. So does a group with a lane whose ends differ (about one
// lane in 10^5 on ordinary signal).
struct EndStage {
    __m256 linear, cubic;
    __m256 width;          // W = 2^-41 a
    __m256 minusTwoWidth;  // -2 W
    __m256 cubicMagnitude;       // |b|
    __m256 halfLinearMagnitude;  // |a| (1 - 2^-20) / 2
    // Every |v| < 2^-126, and every stage-1 value a1 v of such an input, lies below
    // T1: the stage of a subnormal or zero is exactly fl(a v).
    bool subnormalsAreTiny;
};

bool makeEndStage(float linear, float cubic, EndStage& stage) {
    const double a = std::fabs(static_cast<double>(linear));
    const double b = std::fabs(static_cast<double>(cubic));
    if (!(std::isfinite(a) && std::isfinite(b)) || !(a >= 0x1p-60)) return false;
    const double width = 0x1p-41 * a;  // |W|; exact: a power-of-two multiple, far from underflow
    // Multiplied out, so that a block's setup has no division.
    const double subnormalError = 0x1p-150;
    if (!((3.0 + b) * subnormalError * 10 <= width)) return false;
    // T2 <= T1, squared, with T2 = 2^-148 / (0.8 |W|): T2^2 b <= 2^-66 a, with room
    // for the roundings here.
    const double scaledWidth = 0.8 * width;
    if (!(0x1p-296 * b <= 0x1p-66 * a * scaledWidth * scaledWidth * (1.0 - 0x1p-20))) return false;
    // 2^-125 bounds subnormal inputs and, with |a1| <= 2, their stage-1 values.
    constexpr double kLargestTinyInput = 0x1p-125;
    stage.subnormalsAreTiny = kLargestTinyInput * kLargestTinyInput * b <= 0x1p-66 * a * (1.0 - 0x1p-20);
    stage.linear = _mm256_set1_ps(linear);
    stage.cubic = _mm256_set1_ps(cubic);
    const float signedWidth = std::copysign(static_cast<float>(width), linear);
    stage.width = _mm256_set1_ps(signedWidth);
    stage.minusTwoWidth = _mm256_set1_ps(-2.0f * signedWidth);
    stage.cubicMagnitude = _mm256_set1_ps(static_cast<float>(b));
    stage.halfLinearMagnitude = _mm256_set1_ps(static_cast<float>(a * 0.5 * (1.0 - 0x1p-20)));
    return true;
}

// The stage's upper end c+, the stored value when the lane is decided. ORs the bits
// in which c+ and c- differ into `differ` and keeps the largest bit pattern of qh
// in `largestSquare` (a NaN's pattern is above every finite square's).
[[gnu::always_inline]] inline __m256 roundEnds(const EndStage& s, __m256 v, __m256i& differ,
                                               __m256i& largestSquare) {
    const __m256 qh = _mm256_mul_ps(v, v);
    const __m256 ql = _mm256_fmsub_ps(v, v, qh);
    const __m256 sum = _mm256_fnmadd_ps(s.cubic, qh, s.linear);
    const __m256 back = _mm256_sub_ps(s.linear, sum);
    const __m256 error = _mm256_fnmadd_ps(s.cubic, qh, back);
    const __m256 dl = _mm256_fnmadd_ps(s.cubic, ql, error);
    const __m256 upperLow = _mm256_mul_ps(_mm256_add_ps(dl, s.width), v);
    const __m256 lowerLow = _mm256_fmadd_ps(s.minusTwoWidth, v, upperLow);
    const __m256 upper = _mm256_fmadd_ps(sum, v, upperLow);
    const __m256 lower = _mm256_fmadd_ps(sum, v, lowerLow);
    differ = _mm256_or_si256(differ, _mm256_xor_si256(_mm256_castps_si256(upper), _mm256_castps_si256(lower)));
    largestSquare = _mm256_max_epu32(largestSquare, _mm256_castps_si256(qh));
    return upper;
}

// True when every lane shaped since `largestSquare` was cleared stayed inside the
// stage's fast range (NaN patterns compare unordered, so they fail).
[[gnu::always_inline]] inline bool squaresInRange(const EndStage& s, __m256i largestSquare) {
    const __m256 term = _mm256_mul_ps(s.cubicMagnitude, _mm256_castsi256_ps(largestSquare));
    const __m256 beyond = _mm256_cmp_ps(term, s.halfLinearMagnitude, _CMP_NLE_UQ);
    return _mm256_testz_ps(beyond, beyond);
}

// A group: kGroupFrames frames, left and right channel in alternate vectors. Eight
// vectors keep enough independent work in flight to hide the stage's latency.
constexpr int kGroupVectors = 8;
constexpr int kGroupFrames = 4 * kGroupVectors;

// True when every input of the group is subnormal or zero (the exponent bits of all
// of them ORed together are zero).
[[gnu::always_inline]] inline bool allSubnormalOrZero(const __m256 (&x)[kGroupVectors]) {
    __m256 bits = x[0];
    for (int k = 1; k < kGroupVectors; ++k) bits = _mm256_or_ps(bits, x[k]);
    return _mm256_testz_si256(_mm256_castps_si256(bits), _mm256_set1_epi32(0x7F800000));
}

// Stores a group: left then right of each eight frames in turn (no two stores of a
// group share an index).
[[gnu::always_inline]] inline void storeGroup(const __m256 (&y)[kGroupVectors], float* outLeft, float* outRight) {
    for (int k = 0; k < kGroupVectors; k += 2) {
        _mm256_storeu_ps(outLeft + 4 * k, y[k]);
        _mm256_storeu_ps(outRight + 4 * k, y[k + 1]);
    }
}

// The general kernel of the first part of this file, with its block constants built
// on first use: most replacing blocks never need them.
template <OutputMode Mode, int Stages>
class GeneralKernel {
public:
    explicit GeneralKernel(const DriveCoefficients& c) : c_(c) {}

    // Shapes `frames` frames like shapeBlock; returns the values recomputed by the
    // scalar code.
    std::int64_t shape(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                       std::int32_t frames) {
        if (state_ == State::Unbuilt) {
            const bool covered = makeStage(c_.linear1, c_.cubic1, stages_[0]) &&
                                 (Stages == 1 || makeStage(c_.linear2, c_.cubic2, stages_[1]));
            state_ = covered ? State::Covered : State::Uncovered;
        }
        if (state_ == State::Uncovered) {
            shapeBlock<Mode, Stages>(c_, inLeft, inRight, outLeft, outRight, frames);
            return 0;
        }
        const Stage& first = stages_[0];
        const Stage& last = stages_[Stages - 1];
        std::int64_t recomputed = 0;
        std::int32_t i = 0;
        for (; i + 8 <= frames; i += 8) {
            const __m256 xL = _mm256_loadu_ps(inLeft + i);
            const __m256 xR = _mm256_loadu_ps(inRight + i);
            recomputed += shapeLanes<Mode, Stages>(c_, first, last, xL, outLeft + i);
            recomputed += shapeLanes<Mode, Stages>(c_, first, last, xR, outRight + i);
        }
        if (i < frames) shapeBlock<Mode, Stages>(c_, inLeft + i, inRight + i, outLeft + i, outRight + i, frames - i);
        return recomputed;
    }

private:
    enum class State { Unbuilt, Covered, Uncovered };
    const DriveCoefficients& c_;
    State state_ = State::Unbuilt;
    Stage stages_[2];
};
}  // namespace

template <OutputMode Mode, int Stages>
std::int64_t shapeBlockAvx2(const DriveCoefficients& c, const float* inLeft, const float* inRight, float* outLeft,
                            float* outRight, std::int32_t frames) noexcept {
    GeneralKernel<Mode, Stages> general(c);
    std::int64_t recomputed = 0;
    std::int32_t i = 0;
    EndStage ends[2];
    if (Mode == OutputMode::Replace && makeEndStage(c.linear1, c.cubic1, ends[0]) &&
        (Stages == 1 || makeEndStage(c.linear2, c.cubic2, ends[1]))) {
        const bool subnormalsAreTiny =
            ends[0].subnormalsAreTiny &&
            (Stages == 1 || (ends[1].subnormalsAreTiny && std::fabs(c.linear1) <= 2.0f));
        // Set at the start and after a group whose squares all underflowed to zero:
        // quiet passages and denormal input come in runs, and then the next group is
        // first checked for the exact tiny product.
        bool tinyRun = true;
        // A group at a time; a group with an undecided lane or one beyond a
        // stage's fast range is redone, before anything of it is stored, by the
        // general kernel.
        for (; i + kGroupFrames <= frames; i += kGroupFrames) {
            __m256 x[kGroupVectors];
            for (int k = 0; k < kGroupVectors; k += 2) {
                x[k] = _mm256_loadu_ps(inLeft + i + 4 * k);
                x[k + 1] = _mm256_loadu_ps(inRight + i + 4 * k);
            }
            __m256 y[kGroupVectors];
            if (tinyRun && subnormalsAreTiny && allSubnormalOrZero(x)) {
                for (int k = 0; k < kGroupVectors; ++k) {
                    y[k] = _mm256_mul_ps(ends[0].linear, x[k]);
                    if constexpr (Stages == 2) y[k] = _mm256_mul_ps(ends[1].linear, y[k]);
                }
                storeGroup(y, outLeft + i, outRight + i);
                continue;
            }
            __m256i differ = _mm256_setzero_si256();
            __m256i largestSquare[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
            for (int k = 0; k < kGroupVectors; ++k) y[k] = roundEnds(ends[0], x[k], differ, largestSquare[0]);
            if constexpr (Stages == 2) {
                for (int k = 0; k < kGroupVectors; ++k) y[k] = roundEnds(ends[1], y[k], differ, largestSquare[1]);
            }
            const bool decided = _mm256_testz_si256(differ, differ) && squaresInRange(ends[0], largestSquare[0]) &&
                                 (Stages == 1 || squaresInRange(ends[1], largestSquare[1]));
            if (decided) [[likely]] {
                storeGroup(y, outLeft + i, outRight + i);
                tinyRun = _mm256_testz_si256(largestSquare[0], largestSquare[0]);
                continue;
            }
            recomputed += general.shape(inLeft + i, inRight + i, outLeft + i, outRight + i, kGroupFrames);
        }
    }
    if (i < frames) recomputed += general.shape(inLeft + i, inRight + i, outLeft + i, outRight + i, frames - i);
    return recomputed;
}

#define TOVRIN_INSTANTIATE(Mode, Stages)                                                                        \
    template std::int64_t shapeBlockAvx2<Mode, Stages>(const DriveCoefficients&, const float*, const float*, float*, \
                                                       float*, std::int32_t) noexcept;
TOVRIN_INSTANTIATE(OutputMode::Replace, 1)
TOVRIN_INSTANTIATE(OutputMode::Replace, 2)
TOVRIN_INSTANTIATE(OutputMode::Accumulate, 1)
TOVRIN_INSTANTIATE(OutputMode::Accumulate, 2)
#undef TOVRIN_INSTANTIATE

}  // namespace tovrin::vector_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // __x86_64__
