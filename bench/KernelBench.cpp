// The block kernels side by side: the scalar x87 loop (the reference), each vector
// path, and a plain float32 loop of the same curve (not exact: the practical limit).
// Both output modes, both stage counts, 64/512/4096 frames, normal and subnormal
// inputs, and a long buffer streamed from memory. Counters: ns per stereo frame and
// the share of stored values the vector paths had to recompute.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "effect/KernelPaths.h"
#include "effect/SaturationKernel.h"
#include "framework/FloatingPointEnvironment.h"

namespace {

using tovrin::DriveCoefficients;
using tovrin::KernelPath;
using tovrin::OutputMode;

enum class Kernel { X87, Sse2, Avx2, Double, Float32 };

const char* kernelName(Kernel k) {
    switch (k) {
        case Kernel::X87: return "x87";
        case Kernel::Sse2: return "sse2";
        case Kernel::Avx2: return "avx2";
        case Kernel::Double: return "double";
        case Kernel::Float32: return "float32";
    }
    return "?";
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

// The same curve in double precision with no rounding check at all (not exact): the
// cost of the arithmetic alone, for judging what the lane decisions add.
template <OutputMode Mode, int Stages>
__attribute__((target("avx2,fma"))) void doubleLoop(const DriveCoefficients& c, const float* __restrict inLeft,
                                                    const float* __restrict inRight, float* __restrict outLeft,
                                                    float* __restrict outRight, std::int32_t frames) {
    const double a1 = c.linear1, b1 = c.cubic1, a2 = c.linear2, b2 = c.cubic2;
    for (std::int32_t i = 0; i < frames; ++i) {
        const double xl = inLeft[i], xr = inRight[i];
        double l = (a1 - b1 * xl * xl) * xl;
        double r = (a1 - b1 * xr * xr) * xr;
        if constexpr (Stages == 2) {
            const double ml = static_cast<float>(l), mr = static_cast<float>(r);
            l = (a2 - b2 * ml * ml) * ml;
            r = (a2 - b2 * mr * mr) * mr;
        }
        if constexpr (Mode == OutputMode::Replace) {
            outLeft[i] = static_cast<float>(l);
            outRight[i] = static_cast<float>(r);
        } else {
            outLeft[i] = static_cast<float>(l + outLeft[i]);
            outRight[i] = static_cast<float>(r + outRight[i]);
        }
    }
}

struct Buffers {
    std::vector<float> inLeft, inRight, outLeft, outRight;
};

Buffers makeBuffers(std::int32_t frames, bool subnormal) {
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> signal(-1.0f, 1.0f);
    std::uniform_int_distribution<std::uint32_t> mantissa(1, 0x7FFFFF);
    Buffers b;
    for (auto* channel : {&b.inLeft, &b.inRight}) {
        channel->resize(frames);
        for (auto& x : *channel) {
            if (subnormal) {
                const std::uint32_t bits = mantissa(random) | (random() & 1u) << 31;
                x = std::bit_cast<float>(bits);
            } else {
                x = signal(random);
            }
        }
    }
    // Accumulating adds onto a mix of ordinary signal.
    b.outLeft.resize(frames);
    b.outRight.resize(frames);
    for (auto& o : b.outLeft) o = 0.5f * signal(random);
    for (auto& o : b.outRight) o = 0.5f * signal(random);
    return b;
}

template <OutputMode Mode, int Stages>
void runKernel(benchmark::State& state, Kernel kernel, std::int32_t frames, bool subnormal) {
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    const DriveCoefficients c = tovrin::coefficientsForDrive(Stages == 2 ? 0.75f : 0.25f, {});
    Buffers b = makeBuffers(frames, subnormal);
    const KernelPath path = kernel == Kernel::Avx2 ? KernelPath::Avx2 : kernel == Kernel::Sse2 ? KernelPath::Sse2
                                                                                                : KernelPath::Scalar;
    if (!tovrin::kernelPathAvailable(path)) {
        state.SkipWithError("path not available on this processor");
        return;
    }
    std::int64_t recomputed = 0;
    for (auto _ : state) {
        if (kernel == Kernel::Double) {
            doubleLoop<Mode, Stages>(c, b.inLeft.data(), b.inRight.data(), b.outLeft.data(), b.outRight.data(),
                                     frames);
        } else if (kernel == Kernel::Float32) {
            float32Loop<Mode, Stages>(c, b.inLeft.data(), b.inRight.data(), b.outLeft.data(), b.outRight.data(),
                                      frames);
        } else {
            recomputed += tovrin::shapeBlockOn<Mode, Stages>(path, c, b.inLeft.data(), b.inRight.data(),
                                                             b.outLeft.data(), b.outRight.data(), frames);
        }
        benchmark::ClobberMemory();
    }
    const double framesDone = static_cast<double>(state.iterations()) * frames;
    state.counters["ns_per_frame"] =
        benchmark::Counter(framesDone * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["recomputed_pct"] = 100.0 * static_cast<double>(recomputed) / (framesDone * 2 * Stages);
}

void registerAll() {
    struct Size {
        std::int32_t frames;
        const char* label;
    };
    const Size sizes[] = {{64, "64"}, {512, "512"}, {4096, "4096"}, {1 << 22, "stream4M"}};
    for (const auto mode : {OutputMode::Replace, OutputMode::Accumulate}) {
        for (const int stages : {1, 2}) {
            for (const Size& size : sizes) {
                for (const bool subnormal : {false, true}) {
                    if (subnormal && size.frames > 4096) continue;
                    for (const Kernel kernel :
                         {Kernel::X87, Kernel::Sse2, Kernel::Avx2, Kernel::Double, Kernel::Float32}) {
                        const std::string name = std::string(mode == OutputMode::Replace ? "replace" : "accumulate") +
                                                 "/" + std::to_string(stages) + "stage/" + size.label + "/" +
                                                 (subnormal ? "subnormal" : "normal") + "/" + kernelName(kernel);
                        auto run = [=](benchmark::State& state) {
                            if (mode == OutputMode::Replace) {
                                stages == 1 ? runKernel<OutputMode::Replace, 1>(state, kernel, size.frames, subnormal)
                                            : runKernel<OutputMode::Replace, 2>(state, kernel, size.frames, subnormal);
                            } else {
                                stages == 1
                                    ? runKernel<OutputMode::Accumulate, 1>(state, kernel, size.frames, subnormal)
                                    : runKernel<OutputMode::Accumulate, 2>(state, kernel, size.frames, subnormal);
                            }
                        };
                        // On a shared machine interference only ever adds time: the
                        // fastest repetition is the most faithful one.
                        benchmark::RegisterBenchmark(name.c_str(), run)
                            ->ComputeStatistics("min", [](const std::vector<double>& v) {
                                return *std::min_element(v.begin(), v.end());
                            });
                    }
                }
            }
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
