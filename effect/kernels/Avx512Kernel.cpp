// The lane skeleton for AVX-512 (F, DQ, VL, BW): sixteen float32 lanes in float pairs
// first, eight double lanes at a time second (then, accumulating, eight precise ones),
// and a block's last frames as one partial vector. Only this file is compiled for AVX-512
// (target pragma); KernelPaths.cpp calls it only where the processor and the operating
// system offer it. The arithmetic and its bounds: docs/exact-kernels.md.
#if defined(__x86_64__)

// g++ 12 reports the deliberately undefined source operands inside its own AVX-512
// conversion intrinsics (_mm512_cvtps_pd and friends) as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstdint>

#include "effect/SaturationKernel.h"
#include "effect/kernels/ErrorBounds.h"
#include "effect/kernels/InstructionSetEntries.h"
#include "effect/kernels/KernelConstants.h"
#include "effect/kernels/KernelStatistics.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,avx2,fma"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx2,fma")
#endif

#include "effect/kernels/LaneSkeleton.h"
#include "effect/kernels/PreciseLanes.h"

namespace tovrin::kernels {
namespace {

// vfpclass categories: quiet NaN, +infinity, -infinity, signalling NaN.
constexpr int kNaNOrInfinity = 0x01 | 0x08 | 0x10 | 0x80;
constexpr int kInfinity = 0x08 | 0x10;
// vrange: the larger magnitude, sign cleared.
constexpr int kLargerMagnitude = 0x0B;
// vrange: the larger magnitude, with its own sign.
constexpr int kLargerMagnitudeSigned = 0x07;
// vpternlog: a ^ b ^ c.
constexpr int kXorOfThree = 0x96;

// Vectors of one value, for the kernel's constants (LaneSkeleton.h), and the double
// lanes' operations, for the precise lanes' arithmetic (PreciseLanes.h). Always
// inlined: without that, MinGW's g++ 12 stops on this file with "AVX vector return
// without AVX enabled changes the ABI".
struct Vectors512 {
    using Floats = __m512;
    using Doubles = __m512d;
    [[gnu::always_inline]] static Floats floats(float value) noexcept { return _mm512_set1_ps(value); }
    [[gnu::always_inline]] static Doubles doubles(double value) noexcept { return _mm512_set1_pd(value); }
    [[gnu::always_inline]] static Doubles add(Doubles a, Doubles b) noexcept { return _mm512_add_pd(a, b); }
    [[gnu::always_inline]] static Doubles sub(Doubles a, Doubles b) noexcept { return _mm512_sub_pd(a, b); }
    [[gnu::always_inline]] static Doubles mul(Doubles a, Doubles b) noexcept { return _mm512_mul_pd(a, b); }
    [[gnu::always_inline]] static Doubles fma(Doubles a, Doubles b, Doubles c) noexcept {
        return _mm512_fmadd_pd(a, b, c);
    }
    [[gnu::always_inline]] static Doubles fms(Doubles a, Doubles b, Doubles c) noexcept {
        return _mm512_fmsub_pd(a, b, c);
    }
    [[gnu::always_inline]] static Doubles abs(Doubles v) noexcept { return _mm512_abs_pd(v); }
};

struct Avx512 {
    using Floats = __m512;
    using Mask = __mmask16;
    static constexpr int kLanes = 16;
    static constexpr bool kHasFloatPairs = true;
    static constexpr bool kHasPreciseLanes = true;

    using Constants = skeleton::BroadcastConstants<Vectors512>;
    using PairStage = Constants::PairStage;
    using RareStage = Constants::RareStage;
    using DoubleStage = Constants::DoubleStage;

    static Floats load(const float* p) noexcept { return _mm512_loadu_ps(p); }
    static void store(float* p, Floats v) noexcept { _mm512_storeu_ps(p, v); }
    // The first n lanes, 0 < n < 16; the others are not written, and read as copies of
    // the first, so that they open no lane the first does not (masked accesses do not
    // touch the memory of masked lanes, so nothing past the buffers).
    static constexpr bool kPartialVectors = true;
    static Floats loadPart(const float* p, int n) noexcept {
        return _mm512_mask_loadu_ps(_mm512_set1_ps(*p), static_cast<Mask>((1u << n) - 1), p);
    }
    static void storePart(float* p, int n, Floats v) noexcept {
        _mm512_mask_storeu_ps(p, static_cast<Mask>((1u << n) - 1), v);
    }
    static Floats zero() noexcept { return _mm512_setzero_ps(); }
    static Mask allLanes() noexcept { return 0xFFFF; }
    static Mask noLanes() noexcept { return 0; }
    static bool any(Mask m) noexcept { return m != 0; }
    static bool all(Mask m) noexcept { return m == 0xFFFF; }
    static unsigned bits(Mask m) noexcept { return m; }

    // a - b v^2 as sum + dl (section 2): qh + ql = v^2 exactly, sum = fl(a - b qh) by
    // one FMA, its rounding error recovered exactly while |b qh| <= |a| / 2, dl the rest.
    struct Difference {
        __m512 square, high, low;
    };
    [[gnu::always_inline]] static Difference difference(const PairStage& s, __m512 v) noexcept {
        const __m512 qh = _mm512_mul_ps(v, v);
        const __m512 ql = _mm512_fmsub_ps(v, v, qh);
        const __m512 sum = _mm512_fnmadd_ps(s.cubic, qh, s.linear);
        const __m512 back = _mm512_sub_ps(s.linear, sum);
        const __m512 error = _mm512_fnmadd_ps(s.cubic, qh, back);
        return {qh, sum, _mm512_fnmadd_ps(s.cubic, ql, error)};
    }

    // Float pairs, replacing (section 2): the upper end, which is the stored value
    // wherever the lower end is the same float. Marks lanes whose ends differ or
    // whose square is outside the range (NaN and infinity included).
    [[gnu::always_inline]] static __m512 ends(const PairStage& s, __m512 v, Mask& open) noexcept {
        const Difference d = difference(s, v);
        const __m512 qh = d.square, sum = d.high, dl = d.low;
        const __m512 upperLow = _mm512_mul_ps(_mm512_add_ps(dl, s.width), v);
        const __m512 lowerLow = _mm512_fmadd_ps(s.minusTwoWidth, v, upperLow);
        const __m512 upper = _mm512_fmadd_ps(sum, v, upperLow);
        const __m512 lower = _mm512_fmadd_ps(sum, v, lowerLow);
        open |= _mm512_cmpneq_epi32_mask(_mm512_castps_si512(upper), _mm512_castps_si512(lower));
        open |= _mm512_cmp_ps_mask(qh, s.squareLimit, _CMP_NLE_UQ);
        return upper;
    }

    // Float pairs, accumulating (section 3): the stage value sum v plus the old
    // output by an exact two-sum, ends sh + (L +- B). The two-sum is the fast one,
    // the larger magnitude first: vrange picks it (bit for bit one of the operands)
    // and the other is the xor of all three. B takes the larger's sign, which at most
    // swaps the ends.
    [[gnu::always_inline]] static __m512 accumulate(const PairStage& s, __m512 v, __m512 old, Mask& open) noexcept {
        const Difference d = difference(s, v);
        const __m512 qh = d.square, sum = d.high, dl = d.low;
        const __m512 ph = _mm512_mul_ps(sum, v);
        const __m512 pl = _mm512_fmsub_ps(sum, v, ph);
        const __m512 larger = _mm512_range_ps(ph, old, kLargerMagnitudeSigned);
        const __m512 smaller = _mm512_castsi512_ps(_mm512_ternarylogic_epi32(
            _mm512_castps_si512(ph), _mm512_castps_si512(old), _mm512_castps_si512(larger), kXorOfThree));
        const __m512 sh = _mm512_add_ps(larger, smaller);
        const __m512 se = _mm512_sub_ps(smaller, _mm512_sub_ps(sh, larger));
        const __m512 low = _mm512_add_ps(se, _mm512_fmadd_ps(dl, v, pl));
        // L +- B with B = c g, each rounded once (one FMA).
        const __m512 widthPerLarger = _mm512_set1_ps(bounds::kAccumulateWidthPerLarger);
        const __m512 end = _mm512_add_ps(sh, _mm512_fmadd_ps(larger, widthPerLarger, low));
        const __m512 otherEnd = _mm512_add_ps(sh, _mm512_fnmadd_ps(larger, widthPerLarger, low));
        // Inside the range and above its floor, and ends equal as numbers: no end is
        // ever -0 here, and an end that is NaN (an old output that is NaN or infinite,
        // an overflow inside the two-sum) compares unequal.
        Mask decided = _mm512_cmp_ps_mask(qh, s.squareLimit, _CMP_LE_OQ);
        decided = _mm512_mask_cmp_ps_mask(decided, qh, s.squareFloor, _CMP_GT_OQ);
        decided = _mm512_mask_cmp_ps_mask(decided, end, otherEnd, _CMP_EQ_OQ);
        open |= static_cast<Mask>(~decided);
        return end;
    }

    // The stage in plain float32 arithmetic, operation by operation as the reference
    // takes them: for an input that is NaN or infinite each step gives the same NaN
    // or infinity in both formats (nothing overflows or rounds).
    [[gnu::always_inline]] static __m512 plainStage(const PairStage& s, __m512 v) noexcept {
        return _mm512_mul_ps(_mm512_sub_ps(s.linear, _mm512_mul_ps(_mm512_mul_ps(s.cubic, v), v)), v);
    }

    // Cheap exact answers for lanes the float pairs left open (returns the lanes it
    // decided). Tiny lanes (section 4): the stage is exactly a v, stored as fl(a v);
    // accumulated as fma(a, v, o) where that is the reference's value: o = 0, both
    // below the grid limit, or a v far below o's last place. Inputs that are NaN or
    // infinite, and inputs that overflow stage 1 (section 4): the plain evaluation,
    // except a NaN accumulated onto a NaN (the two units pick different ones) and an
    // overflow accumulated onto an infinity (the reference's sum is finite plus
    // infinite, the plain one may be infinity minus infinity).
    // Taken and returned by value: a reference would keep the caller's y in memory on
    // the hot path too.
    struct Decided {
        Floats y;
        Mask lanes;
    };
    template <OutputMode Mode, int Stages>
    [[gnu::always_inline]] static Decided cheapLanes(const Constants& k, Floats x, Floats old, Floats y) noexcept {
        const PairStage& last = k.pair[Stages - 1];
        const RareStage first = k.rare(0);
        const RareStage lastRare = k.rare(Stages - 1);
        const Mask special = _mm512_fpclass_ps_mask(x, kNaNOrInfinity);
        const Mask overflow =
            _mm512_cmp_ps_mask(_mm512_abs_ps(x), first.overflowInput, _CMP_GE_OQ) & static_cast<Mask>(~special);
        Floats v = x;
        Floats plain = x;
        Mask tiny = 0xFFFF;
        if constexpr (Stages == 2) {
            tiny = _mm512_cmp_ps_mask(_mm512_abs_ps(x), first.tinyLimit, _CMP_LT_OQ);
            v = _mm512_mul_ps(k.pair[0].linear, x);
            plain = plainStage(k.pair[0], x);
        }
        tiny &= _mm512_cmp_ps_mask(_mm512_abs_ps(v), lastRare.tinyLimit, _CMP_LT_OQ);
        plain = plainStage(last, plain);
        if constexpr (Mode == OutputMode::Replace) {
            (void)old;
            y = _mm512_mask_mul_ps(y, tiny, last.linear, v);
            y = _mm512_mask_mov_ps(y, special | overflow, plain);
            return {y, static_cast<Mask>(tiny | special | overflow)};
        } else {
            const __m512 product = _mm512_abs_ps(_mm512_mul_ps(last.linear, v));
            const __m512 oldMagnitude = _mm512_abs_ps(old);
            const Mask onGrid = _mm512_cmp_ps_mask(oldMagnitude, lastRare.tinyGrid, _CMP_LT_OQ) &
                                _mm512_cmp_ps_mask(_mm512_add_ps(product, product), lastRare.tinyGrid, _CMP_LT_OQ);
            const Mask belowLastPlace =
                _mm512_cmp_ps_mask(product, _mm512_mul_ps(oldMagnitude, _mm512_set1_ps(0x1p-28f)), _CMP_LE_OQ) &
                _mm512_cmp_ps_mask(oldMagnitude, _mm512_set1_ps(0x1p-100f), _CMP_GE_OQ);
            const Mask exact =
                tiny & (onGrid | belowLastPlace | _mm512_cmp_ps_mask(old, _mm512_setzero_ps(), _CMP_EQ_OQ));
            y = _mm512_mask_mov_ps(y, exact, _mm512_fmadd_ps(last.linear, v, old));
            const Mask specialDecided = special & ~(_mm512_cmp_ps_mask(plain, plain, _CMP_UNORD_Q) &
                                                    _mm512_cmp_ps_mask(old, old, _CMP_UNORD_Q));
            const Mask overflowDecided = overflow & static_cast<Mask>(~_mm512_fpclass_ps_mask(old, kInfinity));
            y = _mm512_mask_add_ps(y, specialDecided | overflowDecided, plain, old);
            return {y, static_cast<Mask>(exact | specialDecided | overflowDecided)};
        }
    }

    // Whether every input of x is below stage 1's tiny limit.
    static bool allTiny(const Constants& k, Floats x) noexcept {
        return _mm512_cmp_ps_mask(_mm512_abs_ps(x), k.rare(0).tinyLimit, _CMP_LT_OQ) == 0xFFFF;
    }

    // The lanes the float pairs left open in `open` (y, from `first`, the last stage's
    // input: stage 1's value with two stages, LaneSkeleton.h): the cheap answers patched
    // into y, RunSigns filled in; returns the lanes still open.
    template <OutputMode Mode, int Stages>
    [[gnu::always_inline]] static Mask pairOpenLanes(const Constants& k, Floats x,
                                                     const skeleton::FirstStage<Avx512>& first, Floats old, Floats& y,
                                                     Mask open, skeleton::RunSigns& signs) noexcept {
        const Mask firstOpen = first.open;  // stage 1's value undecided
        const Floats v = first.v;
        signs.tiny = allTiny(k, x);
        signs.defeated = skeleton::mostlyOpen<Avx512>(open);
        const Decided cheap = cheapLanes<Mode, Stages>(k, x, old, y);
        y = cheap.y;
        open &= static_cast<Mask>(~cheap.lanes);
        if constexpr (Mode == OutputMode::Accumulate) {
            // A last-stage input of +-1 (a full-scale sample, or stage 1's value of
            // one): the stage is exactly +-(a - b), and the sum rounds once (section 4).
            const RareStage last = k.rare(Stages - 1);
            const Mask unit =
                open & static_cast<Mask>(~firstOpen) & _mm512_cmp_ps_mask(_mm512_abs_ps(v), last.unitInput, _CMP_EQ_OQ);
            y = _mm512_mask_mov_ps(y, unit, _mm512_fmadd_ps(last.unitDifference, v, old));
            open &= static_cast<Mask>(~unit);
        } else {
            (void)firstOpen;
            (void)v;
        }
        return open;
    }

    // Double lanes (section 5), eight at a time, lanes as mask bits. Half a vector's
    // tries in turn: LaneSkeleton.h (wideFront, wideRest).
    using HalfFloats = __m256;
    using HalfLanes = __mmask8;
    using Doubles = __m512d;
    using TinyLanes = __mmask8;
    static constexpr int kExactTryLanes = 6;
    static __m512d toDoubles(__m256 v) noexcept { return _mm512_cvtps_pd(v); }
    static __m256 lowHalf(__m512 v) noexcept { return _mm512_castps512_ps256(v); }
    static __m256 highHalf(__m512 v) noexcept { return _mm512_extractf32x8_ps(v, 1); }
    static __m256 takeLanes(__m256 a, __m256 b, __mmask8 lanes) noexcept { return _mm256_mask_mov_ps(a, lanes, b); }

    // Y = (a - b v^2) v with one rounding of the difference, and |a v| (exact) for the
    // half-width's absolute term.
    [[gnu::always_inline]] static __m512d wideStage(const DoubleStage& s, __m512d v, __m512d& product,
                                                    __mmask8& tiny) noexcept {
        const __m512d magnitude = _mm512_abs_pd(v);
        tiny = _mm512_cmp_pd_mask(magnitude, s.tinyLimit, _CMP_LT_OQ);
        product = _mm512_mul_pd(magnitude, s.linearMagnitude);
        const __m512d d = _mm512_fnmadd_pd(_mm512_mul_pd(s.cubic, v), v, s.linear);
        return _mm512_mul_pd(d, v);
    }
    // H = kDoubleWidthFused |larger| + kDoubleWidthPerProductFused |a v|, zero in the lanes of `exact`.
    [[gnu::always_inline]] static __m512d halfWidth(__m512d larger, __m512d product, __mmask8 exact) noexcept {
        return _mm512_maskz_fmadd_pd(static_cast<__mmask8>(~exact), _mm512_abs_pd(larger),
                                     _mm512_set1_pd(bounds::kDoubleWidthFused),
                                     _mm512_mul_pd(product, _mm512_set1_pd(bounds::kDoubleWidthPerProductFused)));
    }
    // A stored stage value: ends Y +- H; tiny lanes (Y = a v) and NaN or infinite ones
    // are exact.
    [[gnu::always_inline]] static __m256 wideStore(__m512d y, __m512d product, __mmask8 tiny, __mmask8& open) noexcept {
        const __m512d h = halfWidth(y, product, tiny | _mm512_fpclass_pd_mask(y, kNaNOrInfinity));
        const __m256 upper = _mm512_cvtpd_ps(_mm512_add_pd(y, h));
        const __m256 lower = _mm512_cvtpd_ps(_mm512_sub_pd(y, h));
        open |= _mm256_cmpneq_epi32_mask(_mm256_castps_si256(upper), _mm256_castps_si256(lower));
        return upper;
    }
    // An accumulated value: ends Z +- H, Z = Y + old, H from the larger of |Y| and |Z|;
    // exact where Y is exact and so is the sum, and where Z is not finite. Where Y and
    // the old value are both NaN the two units pick different ones: such lanes stay open.
    [[gnu::always_inline]] static __m256 wideAccumulate(__m512d y, __m512d product, __m512d old, __mmask8 tiny,
                                                        __mmask8& open) noexcept {
        const __m512d z = _mm512_add_pd(y, old);
        __mmask8 exact = _mm512_fpclass_pd_mask(z, kNaNOrInfinity);
        if (tiny != 0) {
            const __m512d shifted = _mm512_sub_pd(z, y);
            const __m512d error =
                _mm512_add_pd(_mm512_sub_pd(y, _mm512_sub_pd(z, shifted)), _mm512_sub_pd(old, shifted));
            exact |= tiny & _mm512_cmp_pd_mask(error, _mm512_setzero_pd(), _CMP_EQ_OQ);
        }
        const __m512d h = halfWidth(_mm512_range_pd(y, z, kLargerMagnitude), product, exact);
        const __m256 upper = _mm512_cvtpd_ps(_mm512_add_pd(z, h));
        const __m256 lower = _mm512_cvtpd_ps(_mm512_sub_pd(z, h));
        open |= _mm256_cmpneq_epi32_mask(_mm256_castps_si256(upper), _mm256_castps_si256(lower));
        open |= _mm512_cmp_pd_mask(y, y, _CMP_UNORD_Q) & _mm512_cmp_pd_mask(old, old, _CMP_UNORD_Q);
        return upper;
    }

    // Precise lanes (section 7), for accumulated lanes the double lanes left open: the
    // stage as yh + yl, within 2^-104 of its exact value, so that the half-width
    // follows the sum rather than the stage (a sum that nearly cancels, a huge value
    // near a tie). Open where the half-width is zero (a zero input, whose sign of zero
    // the sum need not keep) or NaN; an infinite one gives ends that differ.
    [[gnu::always_inline]] static __m256 preciseAccumulate(const DoubleStage& s, __m512d v, __m512d old,
                                                           __mmask8& open) noexcept {
        const precise::Sum<Vectors512> sum = precise::accumulate<Vectors512>(s.linear, s.cubic, v, old);
        const __m512d z = sum.z, h = sum.h;
        const __m256 upper = _mm512_cvtpd_ps(_mm512_add_pd(z, h));
        const __m256 lower = _mm512_cvtpd_ps(_mm512_sub_pd(z, h));
        open |= _mm256_cmpneq_epi32_mask(_mm256_castps_si256(upper), _mm256_castps_si256(lower));
        open |= _mm512_cmp_pd_mask(h, _mm512_setzero_pd(), _CMP_NGT_UQ);
        return upper;
    }

    // The third try (section 6), for lanes the double lanes left open: each rounding of
    // the evaluation checked to be exact (an FMA residual or a two-sum error of zero);
    // where all are, the reference's value is the exact one too, and rounding it once
    // gives what the reference stores, also on a float32 midpoint (a full-scale sample
    // accumulated onto a bus, say).
    [[gnu::always_inline]] static __m512d twoSumError(__m512d a, __m512d b, __m512d sum) noexcept {
        const __m512d shifted = _mm512_sub_pd(sum, a);
        return _mm512_add_pd(_mm512_sub_pd(a, _mm512_sub_pd(sum, shifted)), _mm512_sub_pd(b, shifted));
    }

    [[gnu::always_inline]] static __m512d exactStage(const DoubleStage& s, __m512d v, __mmask8& exact) noexcept {
        const __m512d zero = _mm512_setzero_pd();
        const __m512d bv = _mm512_mul_pd(s.cubic, v);  // exact: two float32 factors
        const __m512d p = _mm512_mul_pd(bv, v);
        exact &= _mm512_cmp_pd_mask(_mm512_fmsub_pd(bv, v, p), zero, _CMP_EQ_OQ);
        const __m512d minusP = _mm512_sub_pd(zero, p);
        const __m512d d = _mm512_add_pd(s.linear, minusP);
        exact &= _mm512_cmp_pd_mask(twoSumError(s.linear, minusP, d), zero, _CMP_EQ_OQ);
        const __m512d y = _mm512_mul_pd(d, v);
        exact &= _mm512_cmp_pd_mask(_mm512_fmsub_pd(d, v, y), zero, _CMP_EQ_OQ);
        return y;
    }
    // `lastInput` is stage 1's stored value with two stages, where the double lanes
    // decided it (not in `firstOpen`); elsewhere stage 1 must be exact too.
    template <OutputMode Mode, int Stages>
    [[gnu::always_inline]] static __m256 exactHalf(const Constants& k, __m256 x, __m256 lastInput, __mmask8 firstOpen,
                                                   __m256 old, __mmask8& exact) noexcept {
        exact = 0xFF;
        __m256 v = x;
        if constexpr (Stages == 2) {
            __mmask8 firstExact = 0xFF;
            const __m256 m = _mm512_cvtpd_ps(exactStage(k.wide(0), _mm512_cvtps_pd(x), firstExact));
            v = _mm256_mask_mov_ps(lastInput, firstOpen, m);
            exact = static_cast<__mmask8>(~firstOpen | firstExact);
        } else {
            (void)lastInput;
            (void)firstOpen;
        }
        __m512d y = exactStage(k.wide(Stages - 1), _mm512_cvtps_pd(v), exact);
        if constexpr (Mode == OutputMode::Accumulate) {
            const __m512d o = _mm512_cvtps_pd(old);
            const __m512d z = _mm512_add_pd(y, o);
            exact &= _mm512_cmp_pd_mask(twoSumError(y, o, z), _mm512_setzero_pd(), _CMP_EQ_OQ);
            y = z;
        } else {
            (void)old;
        }
        return _mm512_cvtpd_ps(y);
    }

    template <OutputMode Mode, int Stages, bool PreciseFirst>
    [[gnu::always_inline]] static Mask doubleLanes(const Constants& k, Floats x, Floats old, Mask open, Floats& y,
                                                   bool& preciseCarried) noexcept {
        const skeleton::Halves<Avx512> h = skeleton::wideHalves<Avx512, Mode, Stages, PreciseFirst>(k, x, old);
        preciseCarried = h.preciseCarried;
        const __m512 wide = _mm512_insertf32x8(_mm512_castps256_ps512(h.low.result), h.high.result, 1);
        const Mask stillOpen = static_cast<Mask>(h.low.open | (h.high.open << 8));
        y = _mm512_mask_mov_ps(y, static_cast<Mask>(open & ~stillOpen), wide);
        return open & stillOpen;
    }
};

}  // namespace

template <OutputMode Mode, int Stages, class Tally>
void shapeBlockAvx512(const DriveCoefficients& c, const KernelConstants& k, const float* inLeft, const float* inRight,
                      float* outLeft, float* outRight, std::int32_t frames, KernelHint& hint, Tally& tally) noexcept {
    shapeLanes<Avx512, Mode, Stages>(c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
}

TOVRIN_INSTANTIATE_KERNEL_ENTRY(shapeBlockAvx512)

}  // namespace tovrin::kernels

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // __x86_64__
