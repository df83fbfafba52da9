// The integer emulation of the extended format against the x87 unit, side by side:
// one shaping stage per sample (three products, one difference, one store), and the
// two-stage accumulating chain, over a block of ordinary audio samples.
//   build/native/bench/tovrin_extended_emulation_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "effect/ExtendedEmulation.h"
#include "framework/FloatingPointEnvironment.h"

namespace {

// The stage arithmetic, written once for either representation.
template <typename T>
float stage(float linear, float cubic, float v) {
    T p = T(cubic) * T(v);
    p = p * T(v);
    return static_cast<float>((T(linear) - p) * T(v));
}

template <typename T>
float twoStagesAccumulating(float x, float prior) {
    const float m = stage<T>(1.5f, 0.5f, x);
    T p = T(0.25f) * T(m);
    p = p * T(m);
    return static_cast<float>((T(1.25f) - p) * T(m) + T(prior));
}

std::vector<float> audio(std::size_t n) {
    std::vector<float> samples(n);
    std::uint32_t state = 12345;
    for (float& s : samples) {
        state = state * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) * 0x1p-23f;
    }
    return samples;
}

template <typename T>
void oneStage(benchmark::State& state) {
    const std::vector<float> in = audio(4096);
    std::vector<float> out(in.size());
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    for (auto _ : state) {
        for (std::size_t i = 0; i < in.size(); ++i) out[i] = stage<T>(1.25f, 0.25f, in[i]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

template <typename T>
void twoStages(benchmark::State& state) {
    const std::vector<float> in = audio(4096);
    const std::vector<float> prior(in.rbegin(), in.rend());
    std::vector<float> out(in.size());
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    for (auto _ : state) {
        for (std::size_t i = 0; i < in.size(); ++i) out[i] = twoStagesAccumulating<T>(in[i], prior[i]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

}  // namespace

#if defined(__i386__) || defined(__x86_64__)
BENCHMARK(oneStage<long double>)->Name("OneStage/x87");
BENCHMARK(twoStages<long double>)->Name("TwoStagesAccumulating/x87");
#endif
BENCHMARK(oneStage<tovrin::SoftExtended>)->Name("OneStage/emulation");
BENCHMARK(twoStages<tovrin::SoftExtended>)->Name("TwoStagesAccumulating/emulation");

BENCHMARK_MAIN();
