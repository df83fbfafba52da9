// Path choice and dispatch, nothing else: which instruction sets the processor and the
// operating system offer, examined once at load, and which kernel a block goes to.
#include "effect/kernels/KernelPaths.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>

#include "effect/kernels/KernelStatistics.h"
#include "effect/kernels/LaneKernel.h"

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace tovrin::kernels {
namespace {

// A set of paths, a bit for each (no bit for a value outside the enumeration).
using PathSet = std::uint32_t;
constexpr PathSet bitOf(KernelPath path) noexcept {
    return static_cast<unsigned>(path) < 32 ? PathSet{1} << static_cast<unsigned>(path) : 0;
}

#if defined(__x86_64__)
// The vector paths the processor and the operating system offer. The AVX2 kernel is
// compiled for AVX2, FMA, BMI1, BMI2 and F16C (Highway's AVX2 target), the AVX-512 one
// for F, DQ, VL and BW besides (BMI1, BMI2 and F16C from cpuid itself: not every
// compiler's builtin names them). The system must save their register state (XCR0,
// readable only with OSXSAVE): AVX the SSE and AVX state (bits 1, 2), AVX-512 also the
// opmask and both halves of the zmm state (bits 5, 6, 7).
PathSet offeredPaths() noexcept {
    __builtin_cpu_init();  // may run before libgcc's own constructor
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) return 0;
    const bool f16c = (ecx & bit_F16C) != 0;
    std::uint32_t state = 0;  // XCR0's low word: every bit tested below
    __asm__("xgetbv" : "=a"(state) : "c"(0) : "edx");
    const bool bmi = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_BMI) != 0 && (ebx & bit_BMI2) != 0;
    const bool avx2 =
        (state & 0x6) == 0x6 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && bmi && f16c;
    const bool avx512 = avx2 && (state & 0xE6) == 0xE6 && __builtin_cpu_supports("avx512f") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                        __builtin_cpu_supports("avx512bw");
    return (avx2 ? bitOf(KernelPath::Avx2) : 0) | (avx512 ? bitOf(KernelPath::Avx512) : 0);
}
#elif defined(__aarch64__)
// NEON is part of every aarch64 processor; SVE only where the kernel reports it.
PathSet offeredPaths() noexcept {
    PathSet paths = bitOf(KernelPath::Neon);
#if defined(__linux__)
    constexpr unsigned long kHwcapSve = 1ul << 22;  // HWCAP_SVE
    if ((getauxval(AT_HWCAP) & kHwcapSve) != 0) paths |= bitOf(KernelPath::Sve);
#endif
    return paths;
}
#else
PathSet offeredPaths() noexcept { return 0; }
#endif

// The vector paths compiled and offered, worked out once when the library is loaded:
// processing calls only read these.
PathSet availableVectorPaths() noexcept {
    PathSet paths = 0;
    for (const KernelPath path : kAllKernelPaths) {
        if (vectorPathCompiled(path)) paths |= bitOf(path);
    }
    return paths & offeredPaths();
}
const PathSet kAvailableVectorPaths = availableVectorPaths();

KernelPath fastestPath() noexcept {
    for (const KernelPath path : {KernelPath::Avx512, KernelPath::Avx2, KernelPath::Sve, KernelPath::Neon}) {
        if ((kAvailableVectorPaths & bitOf(path)) != 0) return path;
    }
    return KernelPath::Scalar;
}
const KernelPath kPreferredPath = fastestPath();

// True when the byte ranges of two channels of `frames` samples intersect without
// starting at the same address.
[[maybe_unused]] bool overlapAtOffset(const float* a, const float* b, std::int32_t frames) noexcept {
    if (a == b) return false;
    const auto begin1 = reinterpret_cast<std::uintptr_t>(a);
    const auto begin2 = reinterpret_cast<std::uintptr_t>(b);
    const std::uintptr_t bytes = static_cast<std::uintptr_t>(frames) * sizeof(float);
    return begin1 < begin2 + bytes && begin2 < begin1 + bytes;
}

template <OutputMode Mode, int Stages, class Tally>
void dispatch([[maybe_unused]] KernelPath path, const DriveCoefficients& c, [[maybe_unused]] const KernelConstants& k,
              const float* inLeft, const float* inRight, float* outLeft, float* outRight, std::int32_t frames,
              [[maybe_unused]] KernelHint* hint, Tally& tally) noexcept {
#if defined(TOVRIN_LANE_KERNEL)
    if (path != KernelPath::Scalar && kernelPathAvailable(path) && !overlapAtOffset(outLeft, inLeft, frames) &&
        !overlapAtOffset(outLeft, inRight, frames) && !overlapAtOffset(outRight, inLeft, frames) &&
        !overlapAtOffset(outRight, inRight, frames) && !overlapAtOffset(outLeft, outRight, frames)) {
        KernelHint fresh;
        return shapeOnVectorPath<Mode, Stages>(path, c, k, inLeft, inRight, outLeft, outRight, frames,
                                               hint != nullptr ? *hint : fresh, tally);
    }
#endif
    if (frames > 0) tally.scalarBlock(2 * frames);
    shapeBlock<Mode, Stages>(c, inLeft, inRight, outLeft, outRight, frames);
}

}  // namespace

#if !defined(TOVRIN_LANE_KERNEL)
bool vectorPathCompiled(KernelPath) noexcept { return false; }
#endif

bool kernelPathAvailable(KernelPath path) noexcept {
    return path == KernelPath::Scalar || (kAvailableVectorPaths & bitOf(path)) != 0;
}

KernelPath preferredKernelPath() noexcept { return kPreferredPath; }

bool blockTakesLanes(KernelPath path, std::int32_t frames) noexcept {
    // From the frame count at which the vector kernel's fixed cost a call no longer makes
    // the hardest content slower than the scalar kernel (docs/performance-history.md):
    // AVX-512 from 32 frames (Zen 5), AVX2 from 64 (Zen 3: at 32, sums cancelling in half
    // the lanes took 1.53 times the guarded x87 loop at two stages, quiet signal 1.14 at
    // one). On ARM the scalar kernel is the integer emulation, tens of times the vector
    // kernel's cost: every block takes the lanes.
    const std::int32_t shortest = path == KernelPath::Avx2 ? 64 : path == KernelPath::Avx512 ? 32 : 1;
    return path != KernelPath::Scalar && frames >= shortest && kernelPathAvailable(path);
}

const char* kernelPathName(KernelPath path) noexcept {
    constexpr const char* kNames[] = {"scalar", "avx2", "avx512", "neon", "sve"};
    static_assert(std::size(kNames) == std::size(kAllKernelPaths));
    const auto index = static_cast<std::size_t>(path);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

template <OutputMode Mode, int Stages>
void shapeBlockOn(KernelPath path, const DriveCoefficients& c, const KernelConstants& k, const float* inLeft,
                  const float* inRight, float* outLeft, float* outRight, std::int32_t frames,
                  KernelHint* hint) noexcept {
    NoTally none;
    dispatch<Mode, Stages>(path, c, k, inLeft, inRight, outLeft, outRight, frames, hint, none);
}

template <OutputMode Mode, int Stages>
void shapeBlockCounting(KernelPath path, const DriveCoefficients& c, const KernelConstants& k, const float* inLeft,
                        const float* inRight, float* outLeft, float* outRight, std::int32_t frames, LaneTally& tally,
                        KernelHint* hint) noexcept {
    dispatch<Mode, Stages>(path, c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
}

template <OutputMode Mode, int Stages>
[[gnu::noinline]] void scalarLanes(const DriveCoefficients& c, const float* xs, const float* olds, float* ys,
                                   const std::uint8_t* openBits, std::size_t lanes) noexcept {
    for (std::size_t j = 0; j < lanes; ++j) {
        if ((openBits[j / 8] >> (j % 8) & 1u) == 0) continue;
        ys[j] = olds[j];
        writeSample<Mode>(ys + j, shapeSample<Stages>(c, xs[j]));
    }
}

template <OutputMode Mode, int Stages>
[[gnu::noinline]] void scalarRun(const DriveCoefficients& c, const float* inLeft, const float* inRight, float* outLeft,
                                 float* outRight, std::int32_t frames, const double* productsLeft,
                                 const double* productsRight) noexcept {
    if (Stages == 1 && productsLeft != nullptr) {
        return shapeBlockFromProducts<Mode>(c.linear1, productsLeft, productsRight, inLeft, inRight, outLeft, outRight,
                                            frames);
    }
    shapeBlock<Mode, Stages>(c, inLeft, inRight, outLeft, outRight, frames);
}

#define TOVRIN_INSTANTIATE(Mode, Stages, Tally)                                                                  \
    template void shapeBlockOn<Mode, Stages>(KernelPath, const DriveCoefficients&, const KernelConstants&,       \
                                             const float*, const float*, float*, float*, std::int32_t,           \
                                             KernelHint*) noexcept;                                              \
    template void shapeBlockCounting<Mode, Stages>(KernelPath, const DriveCoefficients&, const KernelConstants&, \
                                                   const float*, const float*, float*, float*, std::int32_t,     \
                                                   LaneTally&, KernelHint*) noexcept;                            \
    template void scalarLanes<Mode, Stages>(const DriveCoefficients&, const float*, const float*, float*,        \
                                            const std::uint8_t*, std::size_t) noexcept;                          \
    template void scalarRun<Mode, Stages>(const DriveCoefficients&, const float*, const float*, float*, float*,  \
                                          std::int32_t, const double*, const double*) noexcept;
TOVRIN_LANE_VARIANTS_OF(TOVRIN_INSTANTIATE, NoTally)
#undef TOVRIN_INSTANTIATE

}  // namespace tovrin::kernels
