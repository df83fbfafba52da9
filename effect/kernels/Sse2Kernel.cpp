// The lane skeleton for SSE2, which every x86-64 processor has: double lanes only,
// two per register, four float32 lanes per vector. Without fused multiply-add the
// product b v^2 and the difference round separately; the double lanes' bound covers
// that (docs/exact-kernels.md, section 5).
#if defined(__x86_64__)

#include <emmintrin.h>

#include <cstdint>

#include "effect/SaturationKernel.h"
#include "effect/kernels/ErrorBounds.h"
#include "effect/kernels/InstructionSetEntries.h"
#include "effect/kernels/KernelConstants.h"
#include "effect/kernels/KernelStatistics.h"
#include "effect/kernels/LaneSkeleton.h"

namespace tovrin::kernels {
namespace {

struct Sse2 {
    using Floats = __m128;
    using Mask = unsigned;  // lane bits
    static constexpr int kLanes = 4;
    static constexpr bool kHasFloatPairs = false;
    static constexpr bool kHasPreciseLanes = false;
    static constexpr bool kPartialVectors = false;

    struct DoubleStage {
        __m128d linear, cubic, linearMagnitude, tinyLimit;
    };
    struct Constants {
        DoubleStage stage[2];
        explicit Constants(const KernelConstants& k) {
            for (int j = 0; j < 2; ++j) {
                const StageConstants& s = k.stage[j];
                stage[j] = {_mm_set1_pd(s.wideLinear), _mm_set1_pd(s.wideCubic), _mm_set1_pd(s.wideLinearMagnitude),
                            _mm_set1_pd(s.wideTinyLimit)};
            }
        }
        const DoubleStage& wide(int j) const noexcept { return stage[j]; }
    };

    static Floats load(const float* p) noexcept { return _mm_loadu_ps(p); }
    static void store(float* p, Floats v) noexcept { _mm_storeu_ps(p, v); }
    static Floats zero() noexcept { return _mm_setzero_ps(); }
    static Mask allLanes() noexcept { return 0xFu; }
    static Mask noLanes() noexcept { return 0; }
    static bool any(Mask m) noexcept { return m != 0; }
    static unsigned bits(Mask m) noexcept { return m; }

    static __m128d absolute(__m128d v) noexcept { return _mm_andnot_pd(_mm_set1_pd(-0.0), v); }
    static __m128d select(__m128d mask, __m128d whereSet, __m128d elsewhere) noexcept {
        return _mm_or_pd(_mm_and_pd(mask, whereSet), _mm_andnot_pd(mask, elsewhere));
    }
    static __m128d laneMask(int laneBits) noexcept {
        return _mm_castsi128_pd(_mm_set_epi64x((laneBits & 2) != 0 ? -1 : 0, (laneBits & 1) != 0 ? -1 : 0));
    }
    // Two floats, in the low half of a register, from two doubles; and whether the two
    // pairs of floats differ in any bit, per lane.
    static int differingLanes(__m128 a, __m128 b) noexcept {
        return (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(a), _mm_castps_si128(b)))) ^ 0xF) &
               0x3;
    }

    // Double lanes (section 5), two at a time: half a vector is two floats in the low
    // half of a register, its lanes movemask bits. No exact try and no precise lanes;
    // half a vector's evaluation: LaneSkeleton.h (wideFront).
    using HalfFloats = __m128;
    using HalfLanes = int;
    using Doubles = __m128d;
    using TinyLanes = int;
    static constexpr int kExactTryLanes = 0;
    static __m128d toDoubles(__m128 v) noexcept { return _mm_cvtps_pd(v); }
    static __m128 lowHalf(__m128 v) noexcept { return v; }
    static __m128 highHalf(__m128 v) noexcept { return _mm_movehl_ps(v, v); }

    // Without fused multiply-add b v^2 is rounded before the difference; the
    // half-width's absolute term covers that (section 5).
    [[gnu::always_inline]] static __m128d wideStage(const DoubleStage& s, __m128d v, __m128d& product,
                                                    int& tiny) noexcept {
        const __m128d magnitude = absolute(v);
        tiny = _mm_movemask_pd(_mm_cmplt_pd(magnitude, s.tinyLimit));
        product = _mm_mul_pd(magnitude, s.linearMagnitude);
        const __m128d d = _mm_sub_pd(s.linear, _mm_mul_pd(_mm_mul_pd(s.cubic, v), v));
        return _mm_mul_pd(d, v);
    }
    static int notFinite(__m128d v) noexcept {
        return _mm_movemask_pd(_mm_cmpnlt_pd(absolute(v), _mm_set1_pd(__builtin_inf())));
    }
    static __m128d halfWidth(__m128d larger, __m128d product, int exact) noexcept {
        const __m128d h = _mm_add_pd(_mm_mul_pd(absolute(larger), _mm_set1_pd(bounds::kDoubleWidthSeparate)),
                                     _mm_mul_pd(product, _mm_set1_pd(bounds::kDoubleWidthPerProductSeparate)));
        return _mm_andnot_pd(laneMask(exact), h);
    }
    [[gnu::always_inline]] static __m128 wideStore(__m128d y, __m128d product, int tiny, int& open) noexcept {
        const __m128d h = halfWidth(y, product, tiny | notFinite(y));
        const __m128 upper = _mm_cvtpd_ps(_mm_add_pd(y, h));
        const __m128 lower = _mm_cvtpd_ps(_mm_sub_pd(y, h));
        open |= differingLanes(upper, lower);
        return upper;
    }
    [[gnu::always_inline]] static __m128 wideAccumulate(__m128d y, __m128d product, __m128d old, int tiny,
                                                        int& open) noexcept {
        const __m128d z = _mm_add_pd(y, old);
        int exact = notFinite(z);
        if (tiny != 0) {
            const __m128d shifted = _mm_sub_pd(z, y);
            const __m128d error = _mm_add_pd(_mm_sub_pd(y, _mm_sub_pd(z, shifted)), _mm_sub_pd(old, shifted));
            exact |= tiny & _mm_movemask_pd(_mm_cmpeq_pd(error, _mm_setzero_pd()));
        }
        const __m128d h = halfWidth(_mm_max_pd(absolute(y), absolute(z)), product, exact);
        const __m128 upper = _mm_cvtpd_ps(_mm_add_pd(z, h));
        const __m128 lower = _mm_cvtpd_ps(_mm_sub_pd(z, h));
        open |= differingLanes(upper, lower);
        // Y and the old value both NaN: the two units pick different ones.
        open |= _mm_movemask_pd(_mm_and_pd(_mm_cmpunord_pd(y, y), _mm_cmpunord_pd(old, old)));
        return upper;
    }

    // No precise lanes: `preciseCarried` stays false.
    template <OutputMode Mode, int Stages, bool PreciseFirst>
    [[gnu::always_inline]] static Mask doubleLanes(const Constants& k, Floats x, Floats old, Mask open, Floats& y,
                                                   bool& preciseCarried) noexcept {
        static_assert(!PreciseFirst);
        const skeleton::Halves<Sse2> h = skeleton::wideHalves<Sse2, Mode, Stages, false>(k, x, old);
        preciseCarried = h.preciseCarried;
        const __m128 wide = _mm_movelh_ps(h.low.result, h.high.result);
        const unsigned stillOpen = static_cast<unsigned>(h.low.open | (h.high.open << 2));
        const unsigned decided = open & ~stillOpen;
        const __m128 take = _mm_castsi128_ps(_mm_set_epi32((decided & 8) ? -1 : 0, (decided & 4) ? -1 : 0,
                                                           (decided & 2) ? -1 : 0, (decided & 1) ? -1 : 0));
        y = _mm_or_ps(_mm_and_ps(take, wide), _mm_andnot_ps(take, y));
        return open & stillOpen;
    }
};

}  // namespace

template <OutputMode Mode, int Stages, class Tally>
void shapeBlockSse2(const DriveCoefficients& c, const KernelConstants& k, const float* inLeft, const float* inRight,
                    float* outLeft, float* outRight, std::int32_t frames, KernelHint& hint, Tally& tally) noexcept {
    shapeLanes<Sse2, Mode, Stages>(c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
}

TOVRIN_INSTANTIATE_KERNEL_ENTRY(shapeBlockSse2)

}  // namespace tovrin::kernels

#endif  // __x86_64__
