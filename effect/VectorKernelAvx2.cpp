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
    using Floats = __m256;  // eight lanes of float32
    using Half = __m256d;   // four of them in double
    static constexpr int kLanes = 8;
    static constexpr int kCancelExponent = 16;
    static constexpr double kSumCancelScale = 0x1p10;

    static Floats loadFloats(const float* p) noexcept { return _mm256_loadu_ps(p); }
    static void storeFloats(float* p, Floats f) noexcept { _mm256_storeu_ps(p, f); }
    static Floats splatFloat(float x) noexcept { return _mm256_set1_ps(x); }
    static Floats absFloat(Floats v) noexcept { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
    static Floats subFloat(Floats a, Floats b) noexcept { return _mm256_sub_ps(a, b); }
    static Floats lessFloat(Floats a, Floats b) noexcept { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static Floats lessOrUnorderedFloat(Floats a, Floats b) noexcept { return _mm256_cmp_ps(a, b, _CMP_NGE_UQ); }
    static Floats equalFloat(Floats a, Floats b) noexcept { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    static int maskBitsFloat(Floats m) noexcept { return _mm256_movemask_ps(m); }

    static Half lowHalf(Floats f) noexcept { return _mm256_cvtps_pd(_mm256_castps256_ps128(f)); }
    static Half highHalf(Floats f) noexcept { return _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)); }
    static Floats narrow(Half low, Half high) noexcept {
        return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
    }
    static Half splat(double x) noexcept { return _mm256_set1_pd(x); }
    static Half mul(Half a, Half b) noexcept { return _mm256_mul_pd(a, b); }
    static Half add(Half a, Half b) noexcept { return _mm256_add_pd(a, b); }
    // a - p v, rounded once.
    static Half subtractProduct(Half a, Half p, Half v) noexcept { return _mm256_fnmadd_pd(p, v, a); }
    static Half abs(Half v) noexcept { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
    static Half greaterEqualOrdered(Half a, Half b) noexcept { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    // The second operand where either is NaN.
    static Half max(Half a, Half b) noexcept { return _mm256_max_pd(a, b); }
    static int maskBits(Half m) noexcept { return _mm256_movemask_pd(m); }

    // The low 32 bits of all eight doubles in one vector; the shuffle leaves them in
    // lane order 0 1 4 5 2 3 6 7, which inLaneOrder undoes.
    static int farFromMidpointBits(Half low, Half high) noexcept {
        const __m256i packed =
            _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castpd_ps(low), _mm256_castpd_ps(high), 0x88));
        const __m256i shifted = _mm256_add_epi32(packed, _mm256_set1_epi32(kMidpointKeyOffset));
        const __m256i key = _mm256_and_si256(shifted, _mm256_set1_epi32(kDiscardedBitsMask));
        return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(key, _mm256_set1_epi32(kFarKeyMinimum - 1))));
    }
    static int inLaneOrder(int bits) noexcept { return (bits & 0xC3) | ((bits & 0x0C) << 2) | ((bits & 0x30) >> 2); }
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
