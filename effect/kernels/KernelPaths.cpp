// Path choice and dispatch, nothing else: which instruction sets the processor and the
// operating system offer, examined once at load, and which kernel a block goes to.
#include "effect/kernels/KernelPaths.h"

#include <cstdint>

#include "effect/kernels/InstructionSetEntries.h"
#include "effect/kernels/KernelStatistics.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tovrin::kernels {
namespace {

#if defined(__x86_64__)
// The register state the operating system saves for us (XCR0): AVX needs the SSE and
// AVX state (bits 1, 2), AVX-512 also the opmask and both halves of the zmm state
// (bits 5, 6, 7). Without OSXSAVE there is no XCR0 to read, and no such state.
std::uint64_t savedRegisterState() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) return 0;
    std::uint32_t low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
}

struct Processor {
    bool avx2 = false, avx512 = false;
};

Processor examineProcessor() noexcept {
    __builtin_cpu_init();  // may run before libgcc's own constructor
    const std::uint64_t state = savedRegisterState();
    Processor p;
    p.avx2 = (state & 0x6) == 0x6 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    p.avx512 = p.avx2 && (state & 0xE6) == 0xE6 && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512bw");
    return p;
}

// Examined once, when the library is loaded: processing calls only read these.
const Processor kProcessor = examineProcessor();
// The SSE2 path (double lanes alone, two per register, no fused multiply-add) is
// exact but measured slower than the x87 loop, so a processor without AVX2 runs the
// scalar kernel.
const KernelPath kPreferredPath =
    kProcessor.avx512 ? KernelPath::Avx512 : (kProcessor.avx2 ? KernelPath::Avx2 : KernelPath::Scalar);

// True when the byte ranges of two channels of `frames` samples intersect without
// starting at the same address.
bool overlapAtOffset(const float* a, const float* b, std::int32_t frames) noexcept {
    if (a == b) return false;
    const auto begin1 = reinterpret_cast<std::uintptr_t>(a);
    const auto begin2 = reinterpret_cast<std::uintptr_t>(b);
    const std::uintptr_t bytes = static_cast<std::uintptr_t>(frames) * sizeof(float);
    return begin1 < begin2 + bytes && begin2 < begin1 + bytes;
}
#else
const KernelPath kPreferredPath = KernelPath::Scalar;
#endif

template <OutputMode Mode, int Stages, class Tally>
void dispatch(KernelPath path, const DriveCoefficients& c, const KernelConstants& k, const float* inLeft,
              const float* inRight, float* outLeft, float* outRight, std::int32_t frames, KernelHint& hint,
              Tally& tally) noexcept {
#if defined(__x86_64__)
    const bool lanesAllowed = !overlapAtOffset(outLeft, inLeft, frames) && !overlapAtOffset(outLeft, inRight, frames) &&
                              !overlapAtOffset(outRight, inLeft, frames) &&
                              !overlapAtOffset(outRight, inRight, frames) &&
                              !overlapAtOffset(outLeft, outRight, frames);
    if (lanesAllowed && kernelPathAvailable(path)) {
        switch (path) {
            case KernelPath::Avx512:
                return shapeBlockAvx512<Mode, Stages>(c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
            case KernelPath::Avx2:
                return shapeBlockAvx2<Mode, Stages>(c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
            case KernelPath::Sse2:
                return shapeBlockSse2<Mode, Stages>(c, k, inLeft, inRight, outLeft, outRight, frames, hint, tally);
            case KernelPath::Scalar:
                break;
        }
    }
#else
    (void)path;
    (void)k;
    (void)hint;
#endif
    if (frames > 0) tally.scalarBlock(2 * frames);
    shapeBlock<Mode, Stages>(c, inLeft, inRight, outLeft, outRight, frames);
}

}  // namespace

bool kernelPathAvailable(KernelPath path) noexcept {
    switch (path) {
        case KernelPath::Scalar:
            return true;
#if defined(__x86_64__)
        case KernelPath::Sse2:
            return true;
        case KernelPath::Avx2:
            return kProcessor.avx2;
        case KernelPath::Avx512:
            return kProcessor.avx512;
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
        case KernelPath::Avx512:
            return "avx512";
    }
    return "unknown";
}

template <OutputMode Mode, int Stages>
void shapeBlockOn(KernelPath path, const DriveCoefficients& c, const KernelConstants& k, const float* inLeft,
                  const float* inRight, float* outLeft, float* outRight, std::int32_t frames,
                  KernelHint* hint) noexcept {
    NoTally none;
    KernelHint fresh;
    dispatch<Mode, Stages>(path, c, k, inLeft, inRight, outLeft, outRight, frames, hint != nullptr ? *hint : fresh,
                           none);
}

template <OutputMode Mode, int Stages>
void shapeBlockCounting(KernelPath path, const DriveCoefficients& c, const KernelConstants& k, const float* inLeft,
                        const float* inRight, float* outLeft, float* outRight, std::int32_t frames, LaneTally& tally,
                        KernelHint* hint) noexcept {
    KernelHint fresh;
    dispatch<Mode, Stages>(path, c, k, inLeft, inRight, outLeft, outRight, frames, hint != nullptr ? *hint : fresh,
                           tally);
}

#define TOVRIN_INSTANTIATE(Mode, Stages)                                                                         \
    template void shapeBlockOn<Mode, Stages>(KernelPath, const DriveCoefficients&, const KernelConstants&,       \
                                             const float*, const float*, float*, float*, std::int32_t,           \
                                             KernelHint*) noexcept;                                              \
    template void shapeBlockCounting<Mode, Stages>(KernelPath, const DriveCoefficients&, const KernelConstants&, \
                                                   const float*, const float*, float*, float*, std::int32_t,     \
                                                   LaneTally&, KernelHint*) noexcept;
TOVRIN_INSTANTIATE(OutputMode::Replace, 1)
TOVRIN_INSTANTIATE(OutputMode::Replace, 2)
TOVRIN_INSTANTIATE(OutputMode::Accumulate, 1)
TOVRIN_INSTANTIATE(OutputMode::Accumulate, 2)
#undef TOVRIN_INSTANTIATE

}  // namespace tovrin::kernels
