// The block kernels the drive effect can run, and the choice between them.
//
// Every path stores exactly the bits of the scalar extended-precision kernel in
// SaturationKernel.h, which stays the reference and the fallback. The vector paths
// evaluate each stage several lanes at a time with more precision than float32 and
// keep a lane only when its result provably rounds to the same float32 as the
// reference's (docs/exact-kernels.md); the few other lanes are recomputed by the
// scalar kernel.
#pragma once

#include <cstdint>

#include "effect/SaturationKernel.h"
#include "effect/kernels/KernelConstants.h"

namespace tovrin::kernels {

// The vector paths are one kernel (LaneKernel.cpp) compiled for each instruction set.
enum class KernelPath : std::uint8_t {
    Scalar,  // extended precision one sample at a time (x87, or its integer emulation); runs everywhere
    Avx2,    // x86-64 with AVX2, FMA, BMI2 and F16C: eight float32 lanes in float pairs, double lanes second
    Avx512,  // x86-64 with AVX-512 F, DQ, VL and BW enabled by the system: sixteen lanes
    Neon,    // aarch64: four lanes
    Sve,     // aarch64 where the processor and the kernel offer SVE: as many lanes as its vectors hold
};

inline constexpr KernelPath kAllKernelPaths[] = {KernelPath::Scalar, KernelPath::Avx2, KernelPath::Avx512,
                                                 KernelPath::Neon, KernelPath::Sve};

// Whether this build and this processor can run `path`.
bool kernelPathAvailable(KernelPath path) noexcept;

// The fastest available path; the processor is examined once, when the library is
// loaded, so this is a plain load. Any thread.
KernelPath preferredKernelPath() noexcept;

const char* kernelPathName(KernelPath path) noexcept;

// Whether a block of `frames` frames on `path` is worth the vector kernel: a vector
// path this processor offers, and at least as many frames as it takes for the vector
// kernel (with its floating-point set-up and constants) to cost less than the scalar
// kernel, as measured (bench/RealTimeBench.cpp). Shorter blocks, which hosts pass at
// automation points and low latency, are exact on the scalar kernel too. Any thread.
bool blockTakesLanes(KernelPath path, std::int32_t frames) noexcept;

// Shapes a block exactly like shapeBlock<Mode, Stages>, on `path` where the buffers
// allow (an unavailable path runs the scalar kernel). `k` must be
// makeKernelConstants(c); `hint`, when given, is the instance's own (KernelConstants.h).
// Output buffers that overlap an input or each other at an
// offset, neither identical nor disjoint, go to the scalar kernel as a whole.
// Audio thread: allocates nothing, takes no lock; must run under
// ProcessingFloatingPointScope.
template <OutputMode Mode, int Stages>
void shapeBlockOn(KernelPath path, const DriveCoefficients& c, const KernelConstants& k, const float* inLeft,
                  const float* inRight, float* outLeft, float* outRight, std::int32_t frames,
                  KernelHint* hint = nullptr) noexcept;

}  // namespace tovrin::kernels
