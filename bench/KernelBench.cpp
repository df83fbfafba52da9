// The block kernels side by side: the scalar x87 loop (the reference), each vector
// path, and a plain float32 loop of the same curve (not exact: the practical limit).
// Both output modes, both stage counts, 64/512/4096 frames, normal and subnormal
// inputs, and a long buffer streamed from memory. Counters: ns per stereo frame and
// the share of stored values the vector paths had to recompute.
#include <benchmark/benchmark.h>
#include <immintrin.h>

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

enum class Kernel { X87, Sse2, Avx2, FloatFloatEval, Double, Float32 };

const char* kernelName(Kernel k) {
    switch (k) {
        case Kernel::X87: return "x87";
        case Kernel::Sse2: return "sse2";
        case Kernel::Avx2: return "avx2";
        case Kernel::FloatFloatEval: return "ffeval";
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

// The AVX2 path's float-float evaluation of a stage on eight lanes (exact products,
// Fast2Sum, the rounding of yh + yl), with no lane decision and no fallback: not
// exact. It is what the exact path's arithmetic costs before it decides a lane, so
// that the price of the decision can be read off beside it.
__attribute__((target("avx2,fma"))) inline __m256 floatFloatStage(__m256 a, __m256 b, __m256 v) {
    const __m256 h1 = _mm256_mul_ps(b, v);
    const __m256 l1 = _mm256_fmsub_ps(b, v, h1);
    const __m256 h2 = _mm256_mul_ps(h1, v);
    const __m256 l2 = _mm256_fmsub_ps(h1, v, h2);
    const __m256 t = _mm256_fmadd_ps(l1, v, l2);
    const __m256 sum = _mm256_sub_ps(a, h2);
    const __m256 minusDl = _mm256_add_ps(_mm256_add_ps(h2, _mm256_sub_ps(sum, a)), t);
    const __m256 yh = _mm256_mul_ps(sum, v);
    const __m256 yl = _mm256_fnmadd_ps(minusDl, v, _mm256_fmsub_ps(sum, v, yh));
    return _mm256_add_ps(yh, yl);
}

template <OutputMode Mode, int Stages>
__attribute__((target("avx2,fma"))) void floatFloatEvalLoop(const DriveCoefficients& c, const float* inLeft,
                                                            const float* inRight, float* outLeft, float* outRight,
                                                            std::int32_t frames) {
    const __m256 a1 = _mm256_set1_ps(c.linear1), b1 = _mm256_set1_ps(c.cubic1);
    const __m256 a2 = _mm256_set1_ps(c.linear2), b2 = _mm256_set1_ps(c.cubic2);
    for (std::int32_t i = 0; i + 8 <= frames; i += 8) {
        __m256 l = floatFloatStage(a1, b1, _mm256_loadu_ps(inLeft + i));
        __m256 r = floatFloatStage(a1, b1, _mm256_loadu_ps(inRight + i));
        if constexpr (Stages == 2) {
            l = floatFloatStage(a2, b2, l);
            r = floatFloatStage(a2, b2, r);
        }
        if constexpr (Mode == OutputMode::Accumulate) {
            l = _mm256_add_ps(l, _mm256_loadu_ps(outLeft + i));
            r = _mm256_add_ps(r, _mm256_loadu_ps(outRight + i));
        }
        _mm256_storeu_ps(outLeft + i, l);
        _mm256_storeu_ps(outRight + i, r);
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
    const bool needsAvx2 = kernel == Kernel::FloatFloatEval;
    if (!tovrin::kernelPathAvailable(needsAvx2 ? KernelPath::Avx2 : path)) {
        state.SkipWithError("path not available on this processor");
        return;
    }
    std::int64_t recomputed = 0;
    for (auto _ : state) {
        if (kernel == Kernel::FloatFloatEval) {
            floatFloatEvalLoop<Mode, Stages>(c, b.inLeft.data(), b.inRight.data(), b.outLeft.data(),
                                             b.outRight.data(), frames);
        } else if (kernel == Kernel::Double) {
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
                         {Kernel::X87, Kernel::Sse2, Kernel::Avx2, Kernel::FloatFloatEval, Kernel::Double,
                          Kernel::Float32}) {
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
