// The vector kernel for every x86-64 processor: two double lanes with SSE2, which
// x86-64 always has. Without fused multiply-add the product b v^2 and the
// subtraction round separately, so this path has its own error bound.
#if defined(__x86_64__)

#include <emmintrin.h>

#include <cstdint>

#include "effect/SaturationKernel.h"
#include "effect/VectorKernel.h"

namespace tovrin::vector_detail {
namespace {

// Error bound without FMA (u = 2^-53, w = 2^-64; d* = a - b v^2, y* = d* v):
//   double:   q = b v^2 (1 + e1), d = (a - q)(1 + e2), y = d v (1 + e3):
//             |d - d*| <= u (1 + u) |b v^2| + u |d*|
//             |y - y*| <= |v| ((2u + u^2) |d*| + u (1 + u)^2 |b v^2|)
//   extended: |y_e - y*| <= w |v| ((2 + 3w) |d*| + (1 + 2w) |b v^2|), as with FMA.
// The product's rounding now weighs |b v^2| <= |a| + |d*| with u instead of w:
//   |y - y_e| <= |v| ((3u + 3w) |d*| + (u + w) |a|) (1 + 2^-50)
// Lanes that pass the cancellation test have |a| <= 2^c |d|, and then
// |d*| <= |d| (1 + 2^(c-53) + 3u) and |d| |v| <= |y| (1 + u), so
//   |y - y_e| <= 2^-53 |y| (3 + 3 2^-11 + 2^c (1 + 2^-11)) (1 + 2^-40)
// c = 10 gives Q_y < 1028 double ulps of y. Accumulating, with |y| <= 2^5 |s|:
// Q < 1028 2^5 (1 + 2w) + 1.001 < 32900, half of kWindow = 65536.
struct Sse2 {
    using Floats = __m128;  // four lanes of float32
    using Half = __m128d;   // two of them in double
    static constexpr int kLanes = 4;
    static constexpr int kCancelExponent = 10;
    static constexpr double kSumCancelScale = 0x1p5;

    static Floats loadFloats(const float* p) noexcept { return _mm_loadu_ps(p); }
    static void storeFloats(float* p, Floats f) noexcept { _mm_storeu_ps(p, f); }
    static Floats splatFloat(float x) noexcept { return _mm_set1_ps(x); }
    static Floats absFloat(Floats v) noexcept { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }
    static Floats subFloat(Floats a, Floats b) noexcept { return _mm_sub_ps(a, b); }
    static Floats lessFloat(Floats a, Floats b) noexcept { return _mm_cmplt_ps(a, b); }
    static Floats lessOrUnorderedFloat(Floats a, Floats b) noexcept { return _mm_cmpnge_ps(a, b); }
    static Floats equalFloat(Floats a, Floats b) noexcept { return _mm_cmpeq_ps(a, b); }
    static int maskBitsFloat(Floats m) noexcept { return _mm_movemask_ps(m); }

    static Half lowHalf(Floats f) noexcept { return _mm_cvtps_pd(f); }
    static Half highHalf(Floats f) noexcept { return _mm_cvtps_pd(_mm_movehl_ps(f, f)); }
    static Floats narrow(Half low, Half high) noexcept { return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)); }
    static Half splat(double x) noexcept { return _mm_set1_pd(x); }
    static Half mul(Half a, Half b) noexcept { return _mm_mul_pd(a, b); }
    static Half add(Half a, Half b) noexcept { return _mm_add_pd(a, b); }
    // a - p v, rounded twice.
    static Half subtractProduct(Half a, Half p, Half v) noexcept { return _mm_sub_pd(a, _mm_mul_pd(p, v)); }
    static Half abs(Half v) noexcept { return _mm_andnot_pd(_mm_set1_pd(-0.0), v); }
    static Half greaterEqualOrdered(Half a, Half b) noexcept { return _mm_cmpge_pd(a, b); }
    // The second operand where either is NaN.
    static Half max(Half a, Half b) noexcept { return _mm_max_pd(a, b); }
    static int maskBits(Half m) noexcept { return _mm_movemask_pd(m); }

    // The low 32 bits of the four doubles, in lane order, compared as integers.
    static int farFromMidpointBits(Half low, Half high) noexcept {
        const __m128i packed = _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(low), _mm_castpd_ps(high), 0x88));
        const __m128i shifted = _mm_add_epi32(packed, _mm_set1_epi32(kMidpointKeyOffset));
        const __m128i key = _mm_and_si128(shifted, _mm_set1_epi32(kDiscardedBitsMask));
        return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(key, _mm_set1_epi32(kFarKeyMinimum - 1))));
    }
    static int inLaneOrder(int bits) noexcept { return bits; }
};

}  // namespace

template <OutputMode Mode, int Stages>
std::int64_t shapeBlockSse2(const DriveCoefficients& c, const float* inLeft, const float* inRight, float* outLeft,
                            float* outRight, std::int32_t frames) noexcept {
    return shapeBlockChecked<Sse2, Mode, Stages>(c, inLeft, inRight, outLeft, outRight, frames);
}

template std::int64_t shapeBlockSse2<OutputMode::Replace, 1>(const DriveCoefficients&, const float*, const float*,
                                                             float*, float*, std::int32_t) noexcept;
template std::int64_t shapeBlockSse2<OutputMode::Replace, 2>(const DriveCoefficients&, const float*, const float*,
                                                             float*, float*, std::int32_t) noexcept;
template std::int64_t shapeBlockSse2<OutputMode::Accumulate, 1>(const DriveCoefficients&, const float*,
                                                                const float*, float*, float*, std::int32_t) noexcept;
template std::int64_t shapeBlockSse2<OutputMode::Accumulate, 2>(const DriveCoefficients&, const float*,
                                                                const float*, float*, float*, std::int32_t) noexcept;

}  // namespace tovrin::vector_detail

#endif  // __x86_64__
