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
    using Vec = __m128d;
    using Floats = __m128;  // the low two lanes are used
    static constexpr int kLanes = 2;
    static constexpr int kCancelExponent = 10;
    static constexpr double kSumCancelScale = 0x1p5;

    static Floats loadFloats(const float* p) noexcept {
        return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    static void storeFloats(float* p, Floats f) noexcept {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(f));
    }
    static Vec widen(Floats f) noexcept { return _mm_cvtps_pd(f); }
    static Floats narrow(Vec v) noexcept { return _mm_cvtpd_ps(v); }
    static Vec splat(double x) noexcept { return _mm_set1_pd(x); }
    static Vec mul(Vec a, Vec b) noexcept { return _mm_mul_pd(a, b); }
    static Vec add(Vec a, Vec b) noexcept { return _mm_add_pd(a, b); }
    // a - p v, rounded twice.
    static Vec subtractProduct(Vec a, Vec p, Vec v) noexcept { return _mm_sub_pd(a, _mm_mul_pd(p, v)); }
    static Vec abs(Vec v) noexcept { return _mm_andnot_pd(_mm_set1_pd(-0.0), v); }
    static Vec lessOrUnordered(Vec a, Vec b) noexcept { return _mm_cmpnge_pd(a, b); }
    static Vec lessOrdered(Vec a, Vec b) noexcept { return _mm_cmplt_pd(a, b); }
    static Vec greaterEqualOrdered(Vec a, Vec b) noexcept { return _mm_cmpge_pd(a, b); }
    static Vec equal(Vec a, Vec b) noexcept { return _mm_cmpeq_pd(a, b); }
    // The second operand where either is NaN.
    static Vec max(Vec a, Vec b) noexcept { return _mm_max_pd(a, b); }
    static Vec orMask(Vec a, Vec b) noexcept { return _mm_or_pd(a, b); }
    static Vec andMask(Vec a, Vec b) noexcept { return _mm_and_pd(a, b); }
    static Vec andNotMask(Vec a, Vec b) noexcept { return _mm_andnot_pd(b, a); }
    // SSE2 has no 64-bit compare: the key fits in the low 32 bits of each lane, so
    // compare those and copy the result over the whole lane.
    static Vec farFromFloatMidpoint(Vec z) noexcept {
        const int offset = static_cast<int>(kMidpointKeyOffset);
        const int mask = static_cast<int>(kDiscardedBitsMask);
        const int limit = static_cast<int>(2 * kWindow - 1);
        const __m128i shifted = _mm_add_epi32(_mm_castpd_si128(z), _mm_set_epi32(0, offset, 0, offset));
        const __m128i key = _mm_and_si128(shifted, _mm_set_epi32(0, mask, 0, mask));
        const __m128i low = _mm_cmpgt_epi32(key, _mm_set_epi32(0, limit, 0, limit));
        return _mm_castsi128_pd(_mm_shuffle_epi32(low, _MM_SHUFFLE(2, 2, 0, 0)));
    }
    static int maskBits(Vec m) noexcept { return _mm_movemask_pd(m); }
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
