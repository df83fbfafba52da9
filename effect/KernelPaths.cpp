#include "effect/KernelPaths.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "effect/VectorKernel.h"

namespace tovrin {
namespace {

bool processorHasAvx2AndFma() noexcept {
#if defined(__x86_64__)
    __builtin_cpu_init();  // may run before libgcc's own constructor
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// Examined once, when the library is loaded: processing calls only read these.
const bool kHasAvx2AndFma = processorHasAvx2AndFma();
#if defined(__x86_64__)
const KernelPath kPreferredPath = kHasAvx2AndFma ? KernelPath::Avx2 : KernelPath::Sse2;
#else
const KernelPath kPreferredPath = KernelPath::Scalar;
#endif

#if defined(__x86_64__)
// True when the byte ranges of two channels of `frames` samples intersect without
// starting at the same address.
bool overlapAtOffset(const float* a, const float* b, std::int32_t frames) noexcept {
    if (a == b) return false;
    const std::uintptr_t begin1 = reinterpret_cast<std::uintptr_t>(a);
    const std::uintptr_t begin2 = reinterpret_cast<std::uintptr_t>(b);
    const std::uintptr_t bytes = static_cast<std::uintptr_t>(frames) * sizeof(float);
    return begin1 < begin2 + bytes && begin2 < begin1 + bytes;
}
#endif

}  // namespace

bool kernelPathAvailable(KernelPath path) noexcept {
    switch (path) {
        case KernelPath::Scalar:
            return true;
#if defined(__x86_64__)
        case KernelPath::Sse2:
            return true;
        case KernelPath::Avx2:
            return kHasAvx2AndFma;
#endif
        default:
            return false;
    }
}

KernelPath preferredKernelPath() noexcept { return kPreferredPath; }

const char* kernelPathName(KernelPath path) noexcept {
    switch (path) {
        case KernelPath::Scalar:
            return "scalar";
        case KernelPath::Sse2:
            return "sse2";
        case KernelPath::Avx2:
            return "avx2";
    }
    return "unknown";
}

template <OutputMode Mode, int Stages>
std::int64_t shapeBlockOn(KernelPath path, const DriveCoefficients& c, const float* inLeft, const float* inRight,
                          float* outLeft, float* outRight, std::int32_t frames) noexcept {
#if defined(__x86_64__)
    const bool arrangementAllowsLanes =
        !overlapAtOffset(outLeft, inLeft, frames) && !overlapAtOffset(outLeft, inRight, frames) &&
        !overlapAtOffset(outRight, inLeft, frames) && !overlapAtOffset(outRight, inRight, frames) &&
        !overlapAtOffset(outLeft, outRight, frames);
    if (arrangementAllowsLanes) {
        if (path == KernelPath::Avx2 && kHasAvx2AndFma) {
            return vector_detail::shapeBlockAvx2<Mode, Stages>(c, inLeft, inRight, outLeft, outRight, frames);
        }
        if (path == KernelPath::Sse2) {
            return vector_detail::shapeBlockSse2<Mode, Stages>(c, inLeft, inRight, outLeft, outRight, frames);
        }
    }
#else
    (void)path;
#endif
    shapeBlock<Mode, Stages>(c, inLeft, inRight, outLeft, outRight, frames);
    return 0;
}

#define TOVRIN_INSTANTIATE(Mode, Stages)                                                                     \
    template std::int64_t shapeBlockOn<Mode, Stages>(KernelPath, const DriveCoefficients&, const float*,     \
                                                     const float*, float*, float*, std::int32_t) noexcept;
TOVRIN_INSTANTIATE(OutputMode::Replace, 1)
TOVRIN_INSTANTIATE(OutputMode::Replace, 2)
TOVRIN_INSTANTIATE(OutputMode::Accumulate, 1)
TOVRIN_INSTANTIATE(OutputMode::Accumulate, 2)
#undef TOVRIN_INSTANTIATE

namespace vector_detail {

bool makeStageBounds(float linear, float cubic, int cancelExponent, StageBounds& bounds) noexcept {
    const double a = static_cast<double>(linear);
    const double b = static_cast<double>(cubic);
    if (!(std::isfinite(a) && std::isfinite(b)) || a == 0.0) return false;
    bounds.linear = a;
    bounds.cubic = b;
    const double cancelScale = 1.0 / static_cast<double>(std::int64_t(1) << cancelExponent);  // 2^-c, exact
    const double ratio = a / b;  // +-inf when b = 0
    const double root = std::sqrt(std::fabs(ratio));
    // |v| < sqrt(|a| / |b|) 2^-33 means b v^2 < |a| 2^-66. The quotient, the root and
    // the conversion to float32 are off by a few ulps at most; the factor and the
    // step down keep the limit below the exact one.
    const double tiny = root * 0x1p-33 * (1.0 - 0x1p-20);
    float tinyLimit = static_cast<float>(tiny);
    if (static_cast<double>(tinyLimit) > tiny) tinyLimit = std::bit_cast<float>(std::bit_cast<std::uint32_t>(tinyLimit) - 1);
    bounds.tinyLimit = tinyLimit;
    if (b != 0.0 && ratio > 0.0) {
        // d = b (Z^2 - v^2) = b (Z - |v|)(Z + |v|): with ||v| - Z| >= Z 2^-(c-1), less
        // the float32 roundings of Z and of |v| - Z (exact near Z, Sterbenz), this
        // leaves |d| >= |a| 2^-c.
        if (!(root >= 0x1p-100 && root <= 0x1p100)) return false;
        bounds.crossing = static_cast<float>(root);
        bounds.crossingWidth = static_cast<float>(root * 2.0 * cancelScale);
    } else {
        // No zero crossing: |d| = |a| + |b| v^2 >= |a|. Only NaN inputs get flagged.
        bounds.crossing = -std::numeric_limits<float>::max();
        bounds.crossingWidth = 1.0f;
    }
    // A lane that is neither tiny nor cancelling has |y| >= |a| 2^-c tinyLimit
    // (1 - 2^-53); asking for 2^-125 keeps every tested value a normal float32.
    return std::fabs(a) * cancelScale * static_cast<double>(bounds.tinyLimit) >= 0x1p-125;
}

}  // namespace vector_detail
}  // namespace tovrin
