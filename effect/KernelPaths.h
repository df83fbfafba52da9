// The block kernels the drive effect can run, and the choice between them.
//
// Every path produces exactly the bits of the scalar extended-precision kernel in
// SaturationKernel.h, which stays the reference and the fallback. The vector paths
// evaluate each stage several lanes at a time with more precision than float32
// (SSE2: double; AVX2: pairs of float32 with FMA-split products, or, replacing,
// the two ends of an error interval each rounded by one FMA) and accept a lane
// only when that result provably rounds to the same float32 as the extended one;
// the few other lanes are recomputed by the scalar code.
#pragma once

#include <cstdint>

#include "effect/SaturationKernel.h"

namespace tovrin {

enum class KernelPath : std::uint8_t {
    Scalar,  // x87 extended precision, one sample at a time; runs everywhere
    Sse2,    // x86-64: two double lanes, no fused multiply-add
    Avx2,    // x86-64 with AVX2 and FMA: eight float32 lanes in float-float arithmetic
};

// Whether this build and this processor can run `path`.
bool kernelPathAvailable(KernelPath path) noexcept;

// The fastest available path; the processor is examined once, when the library
// is loaded, so this is a plain load.
KernelPath preferredKernelPath() noexcept;

const char* kernelPathName(KernelPath path) noexcept;

// Shapes a block exactly like shapeBlock<Mode, Stages>, on `path` where the buffers
// allow (an unavailable path runs the scalar kernel). Output buffers that overlap
// an input or each other at an offset, neither identical nor disjoint, go to the
// scalar kernel as a whole. Returns how many stored values (stage-1 values and
// output samples) the scalar code had to recompute; 0 on the scalar path.
// Called from the audio thread: allocates nothing, takes no lock. Must run under
// ProcessingFloatingPointScope.
template <OutputMode Mode, int Stages>
std::int64_t shapeBlockOn(KernelPath path, const DriveCoefficients& c, const float* inLeft, const float* inRight,
                          float* outLeft, float* outRight, std::int32_t frames) noexcept;

}  // namespace tovrin
