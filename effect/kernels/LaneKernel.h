// The vector kernel's entry points (LaneKernel.cpp, one source compiled for every
// instruction set it supports) and the scalar code it calls for the lanes it leaves
// open. Reached only through KernelPaths.cpp, which calls a path only where the
// processor and the operating system offer its instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect/SaturationKernel.h"
#include "effect/kernels/KernelConstants.h"
#include "effect/kernels/KernelPaths.h"
#include "effect/kernels/KernelStatistics.h"

// The kernel's variants: both modes at one and two stages, counting nothing (processing)
// or where lanes were decided (benchmarks and tests).
#define TOVRIN_LANE_VARIANTS_OF(X, Tally) \
    X(OutputMode::Replace, 1, Tally)      \
    X(OutputMode::Replace, 2, Tally) X(OutputMode::Accumulate, 1, Tally) X(OutputMode::Accumulate, 2, Tally)

namespace tovrin::kernels {

// Whether this build holds the vector kernel for `path` (whatever the processor).
bool vectorPathCompiled(KernelPath path) noexcept;

// Shapes a block on vector path `path`, which must be compiled and available; the
// buffers must be identical or disjoint (KernelPaths.cpp sends the others to the
// scalar kernel). Audio thread: no allocation, no lock.
template <OutputMode Mode, int Stages, class Tally>
void shapeOnVectorPath(KernelPath path, const DriveCoefficients& c, const KernelConstants& k, const float* inLeft,
                       const float* inRight, float* outLeft, float* outRight, std::int32_t frames, KernelHint& hint,
                       Tally& tally) noexcept;

// The scalar kernel for the lanes of one vector that the vector tries left open:
// lane j (j < lanes) where bit j of `openBits` is set is recomputed from xs[j] and
// olds[j] into ys[j]. Baseline code, out of line: the vector kernel's own translation
// units are compiled for their instruction set, and the reference must not be.
template <OutputMode Mode, int Stages>
void scalarLanes(const DriveCoefficients& c, const float* xs, const float* olds, float* ys,
                 const std::uint8_t* openBits, std::size_t lanes) noexcept;

// shapeBlock out of line, for the same reason (and so that the x87 loop is not
// unrolled into the vector code with spills of 80-bit values); at one stage from the
// products cubic x input where given (shapeBlockFromProducts).
template <OutputMode Mode, int Stages>
void scalarRun(const DriveCoefficients& c, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
               std::int32_t frames, const double* productsLeft = nullptr,
               const double* productsRight = nullptr) noexcept;

}  // namespace tovrin::kernels
