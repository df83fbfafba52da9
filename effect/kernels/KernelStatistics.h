// Where a block's stored values were decided: for benchmarks and tests only. The
// processing path instantiates the kernels with NoTally, which counts nothing.
#pragma once

#include <cstdint>

#include "effect/SaturationKernel.h"
#include "effect/kernels/KernelConstants.h"

namespace tovrin::kernels {

enum class KernelPath : std::uint8_t;

struct NoTally {
    void secondTry(int) noexcept {}
    void scalar(int) noexcept {}
    void scalarBlock(std::int64_t) noexcept {}
};

struct LaneTally {
    std::int64_t secondTryLanes = 0;    // output samples the first try left open
    std::int64_t scalarLanes = 0;       // of those, the ones the scalar kernel computed
    std::int64_t scalarBlockLanes = 0;  // samples of block tails and blocks the lanes cannot take
    void secondTry(int lanes) noexcept { secondTryLanes += lanes; }
    void scalar(int lanes) noexcept { scalarLanes += lanes; }
    void scalarBlock(std::int64_t samples) noexcept { scalarBlockLanes += samples; }
};

// Shapes a block exactly like shapeBlockOn and adds to `tally` where its values
// were decided. Not for the audio thread's use: a benchmark and test entry.
template <OutputMode Mode, int Stages>
void shapeBlockCounting(KernelPath path, const DriveCoefficients& c, const KernelConstants& k, const float* inLeft,
                        const float* inRight, float* outLeft, float* outRight, std::int32_t frames, LaneTally& tally,
                        KernelHint* hint = nullptr) noexcept;

}  // namespace tovrin::kernels
