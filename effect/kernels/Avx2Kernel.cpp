// The lane skeleton for AVX2 with FMA: eight float32 lanes in float pairs first, then
// four double lanes at a time. Only this file is compiled for AVX2 (target pragma);
// KernelPaths.cpp calls it only where the processor and the operating system offer it.
// The arithmetic and its bounds: docs/exact-kernels.md.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "effect/SaturationKernel.h"
#include "effect/kernels/ErrorBounds.h"
#include "effect/kernels/InstructionSetEntries.h"
#include "effect/kernels/KernelConstants.h"
#include "effect/kernels/KernelStatistics.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include "effect/kernels/LaneSkeleton.h"
#include "effect/kernels/PreciseLanes.h"

namespace tovrin::kernels {
namespace {

// Vectors of one value, for the kernel's constants (LaneSkeleton.h), and the double
// lanes' operations, for the precise lanes' arithmetic (PreciseLanes.h). Always
// inlined: without that, MinGW's g++ 12 stops on this file with "AVX vector return
// without AVX enabled changes the ABI".
struct Vectors256 {
    using Floats = __m256;
    using Doubles = __m256d;
    [[gnu::always_inline]] static Floats floats(float value) noexcept { return _mm256_set1_ps(value); }
    [[gnu::always_inline]] static Doubles doubles(double value) noexcept { return _mm256_set1_pd(value); }
    [[gnu::always_inline]] static Doubles add(Doubles a, Doubles b) noexcept { return _mm256_add_pd(a, b); }
    [[gnu::always_inline]] static Doubles sub(Doubles a, Doubles b) noexcept { return _mm256_sub_pd(a, b); }
    [[gnu::always_inline]] static Doubles mul(Doubles a, Doubles b) noexcept { return _mm256_mul_pd(a, b); }
    [[gnu::always_inline]] static Doubles fma(Doubles a, Doubles b, Doubles c) noexcept {
        return _mm256_fmadd_pd(a, b, c);
    }
    [[gnu::always_inline]] static Doubles fms(Doubles a, Doubles b, Doubles c) noexcept {
        return _mm256_fmsub_pd(a, b, c);
    }
    [[gnu::always_inline]] static Doubles abs(Doubles v) noexcept { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
};

struct Avx2 {
    using Floats = __m256;
    // A lane is open where any of its bits is set.
    using Mask = __m256i;
    static constexpr int kLanes = 8;
    static constexpr bool kHasFloatPairs = true;
    static constexpr bool kHasPreciseLanes = true;
    static constexpr bool kPartialVectors = false;

    using Constants = skeleton::BroadcastConstants<Vectors256>;
    using PairStage = Constants::PairStage;
    using RareStage = Constants::RareStage;
    using DoubleStage = Constants::DoubleStage;

    static Floats load(const float* p) noexcept { return _mm256_loadu_ps(p); }
    static void store(float* p, Floats v) noexcept { _mm256_storeu_ps(p, v); }
    static Floats zero() noexcept { return _mm256_setzero_ps(); }
    static Mask allLanes() noexcept { return _mm256_set1_epi32(-1); }
    static Mask noLanes() noexcept { return _mm256_setzero_si256(); }
    static bool any(Mask m) noexcept { return !_mm256_testz_si256(m, m); }
    static bool all(Mask m) noexcept { return _mm256_movemask_ps(_mm256_castsi256_ps(m)) == 0xFF; }
    static unsigned bits(Mask m) noexcept {
        return static_cast<unsigned>(
                   _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(m, _mm256_setzero_si256())))) ^
               0xFFu;
    }
    // All bits set in the lanes whose bit is set in `laneBits`.
    static __m256i fromBits(unsigned laneBits) noexcept {
        const __m256i lane = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(laneBits)), lane), lane);
    }
    static __m256 absolute(__m256 v) noexcept { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
    static __m256d absolute(__m256d v) noexcept { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }

    // a - b v^2 as sum + dl (section 2): qh + ql = v^2 exactly, sum = fl(a - b qh) by
    // one FMA, its rounding error recovered exactly while |b qh| <= |a| / 2, dl the rest.
    struct Difference {
        __m256 square, high, low;
    };
    [[gnu::always_inline]] static Difference difference(const PairStage& s, __m256 v) noexcept {
        const __m256 qh = _mm256_mul_ps(v, v);
        const __m256 ql = _mm256_fmsub_ps(v, v, qh);
        const __m256 sum = _mm256_fnmadd_ps(s.cubic, qh, s.linear);
        const __m256 back = _mm256_sub_ps(s.linear, sum);
        const __m256 error = _mm256_fnmadd_ps(s.cubic, qh, back);
        return {qh, sum, _mm256_fnmadd_ps(s.cubic, ql, error)};
    }

    // Float pairs, replacing (section 2): see Avx512Kernel.cpp; the same operations.
    [[gnu::always_inline]] static __m256 ends(const PairStage& s, __m256 v, Mask& open) noexcept {
        const Difference d = difference(s, v);
        const __m256 qh = d.square, sum = d.high, dl = d.low;
        const __m256 upperLow = _mm256_mul_ps(_mm256_add_ps(dl, s.width), v);
        const __m256 lowerLow = _mm256_fmadd_ps(s.minusTwoWidth, v, upperLow);
        const __m256 upper = _mm256_fmadd_ps(sum, v, upperLow);
        const __m256 lower = _mm256_fmadd_ps(sum, v, lowerLow);
        const __m256i differ = _mm256_xor_si256(_mm256_castps_si256(upper), _mm256_castps_si256(lower));
        const __m256 outside = _mm256_cmp_ps(qh, s.squareLimit, _CMP_NLE_UQ);
        open = _mm256_or_si256(open, _mm256_or_si256(differ, _mm256_castps_si256(outside)));
        return upper;
    }

    // Float pairs, accumulating (section 3).
    [[gnu::always_inline]] static __m256 accumulate(const PairStage& s, __m256 v, __m256 old, Mask& open) noexcept {
        const Difference d = difference(s, v);
        const __m256 qh = d.square, sum = d.high, dl = d.low;
        const __m256 ph = _mm256_mul_ps(sum, v);
        const __m256 pl = _mm256_fmsub_ps(sum, v, ph);
        const __m256 sh = _mm256_add_ps(ph, old);
        const __m256 shifted = _mm256_sub_ps(sh, ph);
        const __m256 se = _mm256_add_ps(_mm256_sub_ps(ph, _mm256_sub_ps(sh, shifted)), _mm256_sub_ps(old, shifted));
        const __m256 low = _mm256_add_ps(se, _mm256_fmadd_ps(dl, v, pl));
        // L +- B with B = c max(|ph|, |old|), each rounded once (one FMA).
        const __m256 larger = _mm256_max_ps(absolute(ph), absolute(old));
        const __m256 widthPerLarger = _mm256_set1_ps(bounds::kAccumulateWidthPerLarger);
        const __m256 upper = _mm256_add_ps(sh, _mm256_fmadd_ps(larger, widthPerLarger, low));
        const __m256 lower = _mm256_add_ps(sh, _mm256_fnmadd_ps(larger, widthPerLarger, low));
        // Outside the range, too small, or ends unequal as numbers: no end is ever -0
        // here, and an end that is NaN (an old output that is NaN or infinite, an
        // overflow inside the two-sum) compares unequal.
        const __m256 outside = _mm256_or_ps(
            _mm256_or_ps(_mm256_cmp_ps(qh, s.squareLimit, _CMP_NLE_UQ), _mm256_cmp_ps(qh, s.squareFloor, _CMP_NGT_UQ)),
            _mm256_cmp_ps(upper, lower, _CMP_NEQ_UQ));
        open = _mm256_or_si256(open, _mm256_castps_si256(outside));
        return upper;
    }

    [[gnu::always_inline]] static __m256 plainStage(const PairStage& s, __m256 v) noexcept {
        return _mm256_mul_ps(_mm256_sub_ps(s.linear, _mm256_mul_ps(_mm256_mul_ps(s.cubic, v), v)), v);
    }

    // Cheap exact answers for lanes the float pairs left open: see Avx512Kernel.cpp,
    // the same rules. Returns the lanes it decided, by value as there.
    struct Decided {
        Floats y;
        Mask lanes;
    };
    template <OutputMode Mode, int Stages>
    [[gnu::always_inline]] static Decided cheapLanes(const Constants& k, Floats x, Floats old, Floats y) noexcept {
        const PairStage& last = k.pair[Stages - 1];
        const RareStage first = k.rare(0);
        const RareStage lastRare = k.rare(Stages - 1);
        const __m256 special = _mm256_cmp_ps(absolute(x), _mm256_set1_ps(__builtin_inff()), _CMP_NLT_UQ);
        const __m256 overflow = _mm256_andnot_ps(special, _mm256_cmp_ps(absolute(x), first.overflowInput, _CMP_GE_OQ));
        Floats v = x;
        Floats plain = x;
        __m256 tiny = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
        if constexpr (Stages == 2) {
            tiny = _mm256_cmp_ps(absolute(x), first.tinyLimit, _CMP_LT_OQ);
            v = _mm256_mul_ps(k.pair[0].linear, x);
            plain = plainStage(k.pair[0], x);
        }
        tiny = _mm256_and_ps(tiny, _mm256_cmp_ps(absolute(v), lastRare.tinyLimit, _CMP_LT_OQ));
        plain = plainStage(last, plain);
        if constexpr (Mode == OutputMode::Replace) {
            (void)old;
            y = _mm256_blendv_ps(y, _mm256_mul_ps(last.linear, v), tiny);
            const __m256 plainLanes = _mm256_or_ps(special, overflow);
            y = _mm256_blendv_ps(y, plain, plainLanes);
            return {y, _mm256_castps_si256(_mm256_or_ps(tiny, plainLanes))};
        } else {
            const __m256 product = absolute(_mm256_mul_ps(last.linear, v));
            const __m256 oldMagnitude = absolute(old);
            const __m256 onGrid =
                _mm256_and_ps(_mm256_cmp_ps(oldMagnitude, lastRare.tinyGrid, _CMP_LT_OQ),
                              _mm256_cmp_ps(_mm256_add_ps(product, product), lastRare.tinyGrid, _CMP_LT_OQ));
            const __m256 belowLastPlace =
                _mm256_and_ps(_mm256_cmp_ps(product, _mm256_mul_ps(oldMagnitude, _mm256_set1_ps(0x1p-28f)), _CMP_LE_OQ),
                              _mm256_cmp_ps(oldMagnitude, _mm256_set1_ps(0x1p-100f), _CMP_GE_OQ));
            const __m256 zero = _mm256_cmp_ps(old, _mm256_setzero_ps(), _CMP_EQ_OQ);
            const __m256 exact = _mm256_and_ps(tiny, _mm256_or_ps(_mm256_or_ps(onGrid, belowLastPlace), zero));
            y = _mm256_blendv_ps(y, _mm256_fmadd_ps(last.linear, v, old), exact);
            const __m256 bothNaN =
                _mm256_and_ps(_mm256_cmp_ps(plain, plain, _CMP_UNORD_Q), _mm256_cmp_ps(old, old, _CMP_UNORD_Q));
            const __m256 oldInfinite = _mm256_cmp_ps(absolute(old), _mm256_set1_ps(__builtin_inff()), _CMP_EQ_OQ);
            const __m256 plainLanes =
                _mm256_or_ps(_mm256_andnot_ps(bothNaN, special), _mm256_andnot_ps(oldInfinite, overflow));
            y = _mm256_blendv_ps(y, _mm256_add_ps(plain, old), plainLanes);
            return {y, _mm256_castps_si256(_mm256_or_ps(exact, plainLanes))};
        }
    }

    // Whether every input of x is below stage 1's tiny limit.
    static bool allTiny(const Constants& k, Floats x) noexcept {
        return _mm256_movemask_ps(_mm256_cmp_ps(absolute(x), k.rare(0).tinyLimit, _CMP_LT_OQ)) == 0xFF;
    }

    // See Avx512Kernel.cpp.
    template <OutputMode Mode, int Stages>
    [[gnu::always_inline]] static Mask pairOpenLanes(const Constants& k, Floats x,
                                                     const skeleton::FirstStage<Avx2>& first, Floats old, Floats& y,
                                                     Mask open, skeleton::RunSigns& signs) noexcept {
        const Mask firstOpen = first.open;  // stage 1's value undecided
        const Floats v = first.v;
        signs.tiny = allTiny(k, x);
        signs.defeated =
            Mode == OutputMode::Accumulate ? skeleton::quarterOpen<Avx2>(open) : skeleton::mostlyOpen<Avx2>(open);
        const Decided cheap = cheapLanes<Mode, Stages>(k, x, old, y);
        y = cheap.y;
        open = _mm256_andnot_si256(cheap.lanes, open);
        if constexpr (Mode == OutputMode::Accumulate) {
            // A last-stage input of +-1: see Avx512Kernel.cpp.
            const RareStage last = k.rare(Stages - 1);
            const __m256 firstDecided = _mm256_castsi256_ps(_mm256_cmpeq_epi32(firstOpen, _mm256_setzero_si256()));
            const __m256 unit =
                _mm256_and_ps(_mm256_and_ps(firstDecided, _mm256_cmp_ps(absolute(v), last.unitInput, _CMP_EQ_OQ)),
                              _mm256_castsi256_ps(_mm256_xor_si256(_mm256_cmpeq_epi32(open, _mm256_setzero_si256()),
                                                                   _mm256_set1_epi32(-1))));
            y = _mm256_blendv_ps(y, _mm256_fmadd_ps(last.unitDifference, v, old), unit);
            open = _mm256_andnot_si256(_mm256_castps_si256(unit), open);
        } else {
            (void)firstOpen;
            (void)v;
        }
        return open;
    }

    // Double lanes (section 5), four at a time: see Avx512Kernel.cpp, the same
    // operations. The tiny and non-finite lanes stay vectors (all-ones lanes); open
    // lanes are bits (movemask order) from the comparison of the ends on. Half a
    // vector's tries in turn: LaneSkeleton.h (wideFront, wideRest).
    using HalfFloats = __m128;
    using HalfLanes = int;
    using Doubles = __m256d;
    using TinyLanes = __m256d;
    static constexpr int kExactTryLanes = 3;
    static __m256d toDoubles(__m128 v) noexcept { return _mm256_cvtps_pd(v); }
    static __m128 lowHalf(__m256 v) noexcept { return _mm256_castps256_ps128(v); }
    static __m128 highHalf(__m256 v) noexcept { return _mm256_extractf128_ps(v, 1); }
    [[gnu::always_inline]] static __m256d wideStage(const DoubleStage& s, __m256d v, __m256d& product,
                                                    __m256d& tiny) noexcept {
        const __m256d magnitude = absolute(v);
        tiny = _mm256_cmp_pd(magnitude, s.tinyLimit, _CMP_LT_OQ);
        product = _mm256_mul_pd(magnitude, s.linearMagnitude);
        const __m256d d = _mm256_fnmadd_pd(_mm256_mul_pd(s.cubic, v), v, s.linear);
        return _mm256_mul_pd(d, v);
    }
    static __m256d notFinite(__m256d v) noexcept {
        return _mm256_cmp_pd(absolute(v), _mm256_set1_pd(__builtin_inf()), _CMP_NLT_UQ);
    }
    static __m256d halfWidth(__m256d larger, __m256d product, __m256d exact) noexcept {
        const __m256d h = _mm256_fmadd_pd(absolute(larger), _mm256_set1_pd(bounds::kDoubleWidthFused),
                                          _mm256_mul_pd(product, _mm256_set1_pd(bounds::kDoubleWidthPerProductFused)));
        return _mm256_andnot_pd(exact, h);
    }
    static int differingLanes(__m128 a, __m128 b) noexcept {
        return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(a), _mm_castps_si128(b)))) ^ 0xF;
    }
    [[gnu::always_inline]] static __m128 wideStore(__m256d y, __m256d product, __m256d tiny, int& open) noexcept {
        const __m256d h = halfWidth(y, product, _mm256_or_pd(tiny, notFinite(y)));
        const __m128 upper = _mm256_cvtpd_ps(_mm256_add_pd(y, h));
        const __m128 lower = _mm256_cvtpd_ps(_mm256_sub_pd(y, h));
        open |= differingLanes(upper, lower);
        return upper;
    }
    // An accumulated value: see Avx512Kernel.cpp, the same rules.
    [[gnu::always_inline]] static __m128 wideAccumulate(__m256d y, __m256d product, __m256d old, __m256d tiny,
                                                        int& open) noexcept {
        const __m256d z = _mm256_add_pd(y, old);
        __m256d exact = notFinite(z);
        if (_mm256_movemask_pd(tiny) != 0) {
            const __m256d error = twoSumError(y, old, z);
            exact = _mm256_or_pd(exact, _mm256_and_pd(tiny, _mm256_cmp_pd(error, _mm256_setzero_pd(), _CMP_EQ_OQ)));
        }
        const __m256d h = halfWidth(_mm256_max_pd(absolute(y), absolute(z)), product, exact);
        const __m128 upper = _mm256_cvtpd_ps(_mm256_add_pd(z, h));
        const __m128 lower = _mm256_cvtpd_ps(_mm256_sub_pd(z, h));
        open |= differingLanes(upper, lower);
        open |=
            _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(y, y, _CMP_UNORD_Q), _mm256_cmp_pd(old, old, _CMP_UNORD_Q)));
        return upper;
    }
    // Precise lanes (section 7; PreciseLanes.h), for accumulated lanes the double lanes
    // left open: see Avx512Kernel.cpp, the same tests.
    [[gnu::always_inline]] static __m128 preciseAccumulate(const DoubleStage& s, __m256d v, __m256d old,
                                                           int& open) noexcept {
        const precise::Sum<Vectors256> sum = precise::accumulate<Vectors256>(s.linear, s.cubic, v, old);
        const __m256d z = sum.z, h = sum.h;
        const __m128 upper = _mm256_cvtpd_ps(_mm256_add_pd(z, h));
        const __m128 lower = _mm256_cvtpd_ps(_mm256_sub_pd(z, h));
        open |= differingLanes(upper, lower);
        open |= _mm256_movemask_pd(_mm256_cmp_pd(h, _mm256_setzero_pd(), _CMP_NGT_UQ));
        return upper;
    }

    // Four floats: b's in the lanes whose bit is set in `lanes`, a's elsewhere.
    static __m128 takeLanes(__m128 a, __m128 b, int lanes) noexcept {
        return _mm_blendv_ps(a, b, _mm_castsi128_ps(_mm256_castsi256_si128(fromBits(static_cast<unsigned>(lanes)))));
    }

    // The third try (section 6): see Avx512Kernel.cpp; the same operations.
    static int zeroLanes(__m256d v) noexcept {
        return _mm256_movemask_pd(_mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ));
    }
    [[gnu::always_inline]] static __m256d twoSumError(__m256d a, __m256d b, __m256d sum) noexcept {
        const __m256d shifted = _mm256_sub_pd(sum, a);
        return _mm256_add_pd(_mm256_sub_pd(a, _mm256_sub_pd(sum, shifted)), _mm256_sub_pd(b, shifted));
    }

    [[gnu::always_inline]] static __m256d exactStage(const DoubleStage& s, __m256d v, int& exact) noexcept {
        const __m256d bv = _mm256_mul_pd(s.cubic, v);  // exact: two float32 factors
        const __m256d p = _mm256_mul_pd(bv, v);
        exact &= zeroLanes(_mm256_fmsub_pd(bv, v, p));
        const __m256d minusP = _mm256_sub_pd(_mm256_setzero_pd(), p);
        const __m256d d = _mm256_add_pd(s.linear, minusP);
        exact &= zeroLanes(twoSumError(s.linear, minusP, d));
        const __m256d y = _mm256_mul_pd(d, v);
        exact &= zeroLanes(_mm256_fmsub_pd(d, v, y));
        return y;
    }
    template <OutputMode Mode, int Stages>
    [[gnu::always_inline]] static __m128 exactHalf(const Constants& k, __m128 x, __m128 lastInput, int firstOpen,
                                                   __m128 old, int& exact) noexcept {
        exact = 0xF;
        __m128 v = x;
        if constexpr (Stages == 2) {
            int firstExact = 0xF;
            const __m128 m = _mm256_cvtpd_ps(exactStage(k.wide(0), _mm256_cvtps_pd(x), firstExact));
            v = takeLanes(lastInput, m, firstOpen);
            exact = (~firstOpen | firstExact) & 0xF;
        } else {
            (void)lastInput;
            (void)firstOpen;
        }
        __m256d y = exactStage(k.wide(Stages - 1), _mm256_cvtps_pd(v), exact);
        if constexpr (Mode == OutputMode::Accumulate) {
            const __m256d o = _mm256_cvtps_pd(old);
            const __m256d z = _mm256_add_pd(y, o);
            exact &= zeroLanes(twoSumError(y, o, z));
            y = z;
        } else {
            (void)old;
        }
        return _mm256_cvtpd_ps(y);
    }

    template <OutputMode Mode, int Stages, bool PreciseFirst>
    [[gnu::always_inline]] static Mask doubleLanes(const Constants& k, Floats x, Floats old, Mask open, Floats& y,
                                                   bool& preciseCarried) noexcept {
        const skeleton::Halves<Avx2> h = skeleton::wideHalves<Avx2, Mode, Stages, PreciseFirst>(k, x, old);
        preciseCarried = h.preciseCarried;
        const __m256 wide = _mm256_insertf128_ps(_mm256_castps128_ps256(h.low.result), h.high.result, 1);
        const unsigned stillOpen = static_cast<unsigned>(h.low.open | (h.high.open << 4));
        const unsigned wasOpen = bits(open);
        // A run on the double or precise lanes: every lane was open and is decided.
        if ((wasOpen & ~stillOpen) == 0xFFu) {
            y = wide;
            return _mm256_setzero_si256();
        }
        y = _mm256_blendv_ps(y, wide, _mm256_castsi256_ps(fromBits(wasOpen & ~stillOpen)));
        return fromBits(wasOpen & stillOpen);
    }
};

}  // namespace

template <OutputMode Mode, int Stages, class Tally>
void shapeBlockAvx2(const DriveCoefficients& c, const KernelConstants& k, const float* inLeft, const float* inRight,
                    float* outLeft, float* outRight, std::int32_t frames, KernelHint& hint, Tally& tally) noexcept {
    shapeLanes<Avx2, Mode, Stages>(c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
}

TOVRIN_INSTANTIATE_KERNEL_ENTRY(shapeBlockAvx2)

}  // namespace tovrin::kernels

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // __x86_64__
