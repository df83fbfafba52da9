// The vector kernel for x86-64 processors with AVX2 and FMA: eight float32 lanes,
// each stage carried as an unevaluated sum of two float32 values (float-float),
// with the products split exactly by FMA. Only this file's functions are compiled
// for AVX2 (target pragma); they run only where the processor has AVX2 and FMA.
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

}  // namespace

template <OutputMode Mode, int Stages>
std::int64_t shapeBlockAvx2(const DriveCoefficients& c, const float* inLeft, const float* inRight, float* outLeft,
                            float* outRight, std::int32_t frames) noexcept {
    Stage stages[2];
    const bool covered = makeStage(c.linear1, c.cubic1, stages[0]) &&
                         (Stages == 1 || makeStage(c.linear2, c.cubic2, stages[1]));
    if (!covered) {
        shapeBlock<Mode, Stages>(c, inLeft, inRight, outLeft, outRight, frames);
        return 0;
    }
    const Stage& first = stages[0];
    const Stage& last = stages[Stages - 1];
    std::int64_t recomputed = 0;
    std::int32_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256 xL = _mm256_loadu_ps(inLeft + i);
        const __m256 xR = _mm256_loadu_ps(inRight + i);
        recomputed += shapeLanes<Mode, Stages>(c, first, last, xL, outLeft + i);
        recomputed += shapeLanes<Mode, Stages>(c, first, last, xR, outRight + i);
    }
    if (i < frames) shapeBlock<Mode, Stages>(c, inLeft + i, inRight + i, outLeft + i, outRight + i, frames - i);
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
