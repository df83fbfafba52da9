// The block kernels side by side: the scalar x87 loop (the reference), each vector
// path, and a plain float32 loop of the same curve (not exact: the practical limit).
// Both output modes, both stage counts, 64/512/4096 frames of ordinary signal, and at
// 512 frames every input class that could make a path slow: NaN, infinities, huge
// values, zeros, subnormals, values near a stage's zero crossing, exact float32
// midpoints, values near 1; accumulating also onto old outputs of each kind.
// Counters: ns per stereo frame, and the share of output samples left to the second
// try and to the scalar kernel (counted once, outside the timed loop).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchInputs.h"
#include "effect/SaturationKernel.h"
#include "effect/kernels/KernelConstants.h"
#include "effect/kernels/KernelPaths.h"
#include "effect/kernels/KernelStatistics.h"
#include "framework/FloatingPointEnvironment.h"

namespace {

using tovrin::DriveCoefficients;
using tovrin::OutputMode;
using tovrin::kernels::KernelPath;

enum class Kernel { X87, Avx2, Avx512, Float32 };

const char* kernelName(Kernel k) {
    switch (k) {
        case Kernel::X87:
            return "x87";
        case Kernel::Avx2:
            return "avx2";
        case Kernel::Avx512:
            return "avx512";
        case Kernel::Float32:
            return "float32";
    }
    return "?";
}

KernelPath pathOf(Kernel k) {
    switch (k) {
        case Kernel::Avx2:
            return KernelPath::Avx2;
        case Kernel::Avx512:
            return KernelPath::Avx512;
        default:
            return KernelPath::Scalar;
    }
}

// The same curve carried entirely in float32, vectorised by the compiler for AVX2.
template <OutputMode Mode, int Stages>
__attribute__((target("avx2,fma"))) void float32Loop(const DriveCoefficients& c, const float* __restrict inLeft,
                                                     const float* __restrict inRight, float* __restrict outLeft,
                                                     float* __restrict outRight, std::int32_t frames) {
    const float a1 = c.linear1, b1 = c.cubic1, a2 = c.linear2, b2 = c.cubic2;
    for (std::int32_t i = 0; i < frames; ++i) {
        float l = (a1 - b1 * inLeft[i] * inLeft[i]) * inLeft[i];
        float r = (a1 - b1 * inRight[i] * inRight[i]) * inRight[i];
        if constexpr (Stages == 2) {
            l = (a2 - b2 * l * l) * l;
            r = (a2 - b2 * r * r) * r;
        }
        if constexpr (Mode == OutputMode::Replace) {
            outLeft[i] = l;
            outRight[i] = r;
        } else {
            outLeft[i] += l;
            outRight[i] += r;
        }
    }
}

// What the inputs and (accumulating) the old outputs hold: BenchInputs.h.
using tovrin::bench::Buffers;
using tovrin::bench::Input;
using tovrin::bench::makeBuffers;
using tovrin::bench::Old;

const char* inputName(Input i) {
    switch (i) {
        case Input::Normal:
            return "normal";
        case Input::Subnormal:
            return "subnormal";
        case Input::Zero:
            return "zero";
        case Input::NaN:
            return "nan";
        case Input::Infinity:
            return "infinity";
        case Input::Huge:
            return "huge";
        case Input::Crossing:
            return "crossing";
        case Input::Midpoint:
            return "midpoint";
        case Input::NearOne:
            return "near_one";
    }
    return "?";
}

const char* oldName(Old o) {
    switch (o) {
        case Old::Signal:
            return "";
        case Old::Zero:
            return "+old_zero";
        case Old::Subnormal:
            return "+old_subnormal";
        case Old::Huge:
            return "+old_huge";
        case Old::Largest:
            return "+old_flt_max";
        case Old::Cancelling:
            return "+old_cancelling";
    }
    return "?";
}

template <OutputMode Mode, int Stages>
void runKernel(benchmark::State& state, Kernel kernel, std::int32_t frames, Input input, Old old) {
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    const DriveCoefficients c = tovrin::coefficientsForDrive(Stages == 2 ? 0.75f : 0.25f, {});
    const tovrin::kernels::KernelConstants k = tovrin::kernels::makeKernelConstants(c);
    const KernelPath path = pathOf(kernel);
    if (!tovrin::kernels::kernelPathAvailable(path)) {
        state.SkipWithError("path not available on this processor");
        return;
    }
    Buffers b = makeBuffers(c, frames, input, old);
    tovrin::kernels::LaneTally tally;
    if (kernel != Kernel::Float32) {
        Buffers counted = b;
        tovrin::kernels::shapeBlockCounting<Mode, Stages>(path, c, k, counted.inLeft.data(), counted.inRight.data(),
                                                          counted.outLeft.data(), counted.outRight.data(), frames,
                                                          tally);
    }
    // The state an instance keeps between blocks, kept here across iterations too.
    tovrin::kernels::KernelHint hint;
    // Accumulating onto the same outputs again and again would change what they hold,
    // so each iteration takes the next of a ring of fresh copies, refilled (untimed)
    // when it wraps.
    constexpr int kRing = Mode == OutputMode::Accumulate ? 64 : 1;
    std::vector<Buffers> ring(kRing, b);
    int next = 0;
    for (auto _ : state) {
        if (next == kRing) {
            state.PauseTiming();
            for (auto& copy : ring) {
                copy.outLeft = b.outLeft;
                copy.outRight = b.outRight;
            }
            next = 0;
            state.ResumeTiming();
        }
        Buffers& run = ring[Mode == OutputMode::Accumulate ? next++ : 0];
        if (kernel == Kernel::Float32) {
            float32Loop<Mode, Stages>(c, run.inLeft.data(), run.inRight.data(), run.outLeft.data(), run.outRight.data(),
                                      frames);
        } else {
            tovrin::kernels::shapeBlockOn<Mode, Stages>(path, c, k, run.inLeft.data(), run.inRight.data(),
                                                        run.outLeft.data(), run.outRight.data(), frames, &hint);
        }
        benchmark::ClobberMemory();
    }
    const double framesDone = static_cast<double>(state.iterations()) * frames;
    state.counters["ns_per_frame"] =
        benchmark::Counter(framesDone * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["second_try_pct"] = 100.0 * static_cast<double>(tally.secondTryLanes) / (2.0 * frames);
    state.counters["scalar_pct"] =
        100.0 * static_cast<double>(tally.scalarLanes + (kernel == Kernel::X87 ? 0 : tally.scalarBlockLanes)) /
        (2.0 * frames);
}

void registerOne(OutputMode mode, int stages, std::int32_t frames, Input input, Old old, Kernel kernel) {
    const std::string name = std::string(mode == OutputMode::Replace ? "replace" : "accumulate") + "/" +
                             std::to_string(stages) + "stage/" + std::to_string(frames) + "/" + inputName(input) +
                             oldName(old) + "/" + kernelName(kernel);
    auto run = [=](benchmark::State& state) {
        if (mode == OutputMode::Replace) {
            stages == 1 ? runKernel<OutputMode::Replace, 1>(state, kernel, frames, input, old)
                        : runKernel<OutputMode::Replace, 2>(state, kernel, frames, input, old);
        } else {
            stages == 1 ? runKernel<OutputMode::Accumulate, 1>(state, kernel, frames, input, old)
                        : runKernel<OutputMode::Accumulate, 2>(state, kernel, frames, input, old);
        }
    };
    // On a shared machine interference only ever adds time: the fastest repetition is
    // the most faithful one.
    benchmark::RegisterBenchmark(name.c_str(), run)->ComputeStatistics("min", [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    });
}

void registerAll() {
    const Kernel kernels[] = {Kernel::X87, Kernel::Avx2, Kernel::Avx512, Kernel::Float32};
    const Input classes[] = {Input::Subnormal, Input::Zero,     Input::NaN,      Input::Infinity,
                             Input::Huge,      Input::Crossing, Input::Midpoint, Input::NearOne};
    for (const auto mode : {OutputMode::Replace, OutputMode::Accumulate}) {
        for (const int stages : {1, 2}) {
            for (const std::int32_t frames : {64, 512, 4096}) {
                for (const Kernel kernel : kernels)
                    registerOne(mode, stages, frames, Input::Normal, Old::Signal, kernel);
            }
            for (const Input input : classes) {
                for (const Kernel kernel : kernels) registerOne(mode, stages, 512, input, Old::Signal, kernel);
            }
            if (mode == OutputMode::Replace) continue;
            for (const Old old : {Old::Zero, Old::Subnormal, Old::Huge, Old::Largest, Old::Cancelling}) {
                for (const Kernel kernel : kernels) registerOne(mode, stages, 512, Input::Normal, old, kernel);
            }
            for (const Kernel kernel : kernels)
                registerOne(mode, stages, 512, Input::Subnormal, Old::Subnormal, kernel);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
