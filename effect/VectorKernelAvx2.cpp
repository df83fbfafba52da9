// The vector kernel for x86-64 processors with AVX2 and FMA: four double lanes.
// Only this file's own functions are compiled for AVX2 (target pragma), so the rest
// of the plug-in stays baseline x86-64; it runs only where the processor has both.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "effect/SaturationKernel.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include "effect/VectorKernel.h"

namespace tovrin::vector_detail {
namespace {

// Error bound with FMA (u = 2^-53 double, w = 2^-64 extended unit roundoff; exact
// values d* = a - b v^2, y* = d* v; b v is exact in both formats):
//   double:   d = d*(1 + e1) in one rounding, y = d v (1 + e2):
//             |y - y*| <= (2u + u^2) |d*| |v|
//   extended: p = b v^2 (1 + f1), d_e = (a - p)(1 + f2), y_e = d_e v (1 + f3):
//             |y_e - y*| <= w |v| ((2 + 3w) |d*| + (1 + 2w) |b v^2|)
// With |b v^2| <= |a| + |d*|, |d*| |v| <= |y| (1 + 3u) and, for lanes that pass the
// cancellation test, |a| <= 2^c |d|:
//   |y - y_e| <= 2^-53 |y| (2 + 3 2^-11 + 2^(c-11) (1 + 2^-11)) (1 + 2^-49)
// c = 16 gives Q_y < 34.02 double ulps of y. Accumulating, with |y| <= 2^10 |s|:
// Q < 34.02 2^10 (1 + 2w) + 1.001 < 34840, well inside kWindow = 65536, which
// leaves a factor of almost two for anything this analysis rounds away.
struct Avx2 {
    using Vec = __m256d;
    using Floats = __m128;
    static constexpr int kLanes = 4;
    static constexpr int kCancelExponent = 16;
    static constexpr double kSumCancelScale = 0x1p10;

    static Floats loadFloats(const float* p) noexcept { return _mm_loadu_ps(p); }
    static void storeFloats(float* p, Floats f) noexcept { _mm_storeu_ps(p, f); }
    static Vec widen(Floats f) noexcept { return _mm256_cvtps_pd(f); }
    static Floats narrow(Vec v) noexcept { return _mm256_cvtpd_ps(v); }
    static Vec splat(double x) noexcept { return _mm256_set1_pd(x); }
    static Vec mul(Vec a, Vec b) noexcept { return _mm256_mul_pd(a, b); }
    static Vec add(Vec a, Vec b) noexcept { return _mm256_add_pd(a, b); }
    // a - p v, rounded once.
    static Vec subtractProduct(Vec a, Vec p, Vec v) noexcept { return _mm256_fnmadd_pd(p, v, a); }
    static Vec abs(Vec v) noexcept { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
    static Vec lessOrUnordered(Vec a, Vec b) noexcept { return _mm256_cmp_pd(a, b, _CMP_NGE_UQ); }
    static Vec lessOrdered(Vec a, Vec b) noexcept { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static Vec greaterEqualOrdered(Vec a, Vec b) noexcept { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static Vec equal(Vec a, Vec b) noexcept { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    // The second operand where either is NaN.
    static Vec max(Vec a, Vec b) noexcept { return _mm256_max_pd(a, b); }
    static Vec orMask(Vec a, Vec b) noexcept { return _mm256_or_pd(a, b); }
    static Vec andMask(Vec a, Vec b) noexcept { return _mm256_and_pd(a, b); }
    // a and not b.
    static Vec andNotMask(Vec a, Vec b) noexcept { return _mm256_andnot_pd(b, a); }
    static Vec farFromFloatMidpoint(Vec z) noexcept {
        const __m256i shifted = _mm256_add_epi64(_mm256_castpd_si256(z), _mm256_set1_epi64x(kMidpointKeyOffset));
        const __m256i key = _mm256_and_si256(shifted, _mm256_set1_epi64x(kDiscardedBitsMask));
        return _mm256_castsi256_pd(_mm256_cmpgt_epi64(key, _mm256_set1_epi64x(2 * kWindow - 1)));
    }
    static int maskBits(Vec m) noexcept { return _mm256_movemask_pd(m); }
};

}  // namespace

template <OutputMode Mode, int Stages>
std::int64_t shapeBlockAvx2(const DriveCoefficients& c, const float* inLeft, const float* inRight, float* outLeft,
                            float* outRight, std::int32_t frames) noexcept {
    return shapeBlockChecked<Avx2, Mode, Stages>(c, inLeft, inRight, outLeft, outRight, frames);
}

template std::int64_t shapeBlockAvx2<OutputMode::Replace, 1>(const DriveCoefficients&, const float*, const float*,
                                                             float*, float*, std::int32_t) noexcept;
template std::int64_t shapeBlockAvx2<OutputMode::Replace, 2>(const DriveCoefficients&, const float*, const float*,
                                                             float*, float*, std::int32_t) noexcept;
template std::int64_t shapeBlockAvx2<OutputMode::Accumulate, 1>(const DriveCoefficients&, const float*,
                                                                const float*, float*, float*, std::int32_t) noexcept;
template std::int64_t shapeBlockAvx2<OutputMode::Accumulate, 2>(const DriveCoefficients&, const float*,
                                                                const float*, float*, float*, std::int32_t) noexcept;

}  // namespace tovrin::vector_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // __x86_64__
