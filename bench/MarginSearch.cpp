// Adversarial search for the error bounds the vector paths rely on. For seeded
// random coefficients (from random Drive values) and inputs concentrated near each
// stage's zero crossing, where cancellation makes the extended rounding of b*v*v
// count most, it measures |y - y_e| (double evaluation against the x87 extended one)
// relative to the bound each path's comment derives before the cancellation test is
// applied:
//   with FMA:    2^-53 |y| (2 + 3 2^-11) (1 + 2^-49) + 2^-64 |a| |v| (1 + 2^-63)
//   without FMA: |v| ((3u + 3w)|d*| + (u + w)|a|)(1 + 2^-50), |d*| bounded via d
// A ratio above 1 would disprove a bound. Also reported: the same error against the
// issue's published bound 0.76 2^-51 (|a v| + |b v^3|).
//   tovrin_margin_search [samples]   (default 10^8, spread over the processor's threads)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "effect/SaturationKernel.h"
#include "framework/FloatingPointEnvironment.h"

namespace {

struct Worst {
    double fma = 0, plain = 0, published = 0;
    std::int64_t samples = 0;
};

// a - p v with one rounding (std::fma is exact-then-round on every target).
double subtractProductOnce(double a, double p, double v) { return std::fma(-p, v, a); }

Worst search(std::uint64_t seed, std::int64_t samples) {
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Worst worst;
    constexpr double u = 0x1p-53, w = 0x1p-64;
    tovrin::DriveCoefficients c;
    for (std::int64_t n = 0; n < samples; ++n) {
        if (n % 64 == 0) c = tovrin::coefficientsForDrive(static_cast<float>(unit(random) * 4.0 - 1.5), c);
        const bool second = c.twoStage && (n & 1);
        const float a = second ? c.linear2 : c.linear1;
        const float b = second ? c.cubic2 : c.cubic1;
        if (!(a / b > 0)) continue;
        // Near the zero crossing: relative offsets from 2^-30 to 2^-2, either side.
        const double zero = std::sqrt(double(a) / double(b));
        const double offset = std::ldexp(unit(random), -2 - static_cast<int>(random() % 28));
        const float v = static_cast<float>(zero * (1.0 + ((random() & 1) ? offset : -offset)));
        const long double ye = tovrin::shapeStage(a, b, v);
        const double p = double(b) * double(v);
        const double dFused = subtractProductOnce(a, p, v);
        const double yFused = dFused * double(v);
        const double dPlain = double(a) - p * double(v);
        const double yPlain = dPlain * double(v);
        const double av = std::fabs(double(a) * double(v));
        const double bv3 = std::fabs(p * double(v) * double(v));
        const double errFused = static_cast<double>(std::fabs(static_cast<long double>(yFused) - ye));
        const double errPlain = static_cast<double>(std::fabs(static_cast<long double>(yPlain) - ye));
        const double boundFused = u * std::fabs(yFused) * (2 + 3 * 0x1p-11) * (1 + 0x1p-49) + w * av * (1 + 0x1p-63);
        // |d*| <= |d| + u (1 + u)(|a| + 2 |d*|)  =>  |d*| <= (|d| + u (1+u) |a|) / (1 - 2u (1+u))
        const double dStar = (std::fabs(dPlain) + u * (1 + u) * std::fabs(double(a))) / (1 - 2 * u * (1 + u));
        const double boundPlain =
            std::fabs(double(v)) * ((3 * u + 3 * w) * dStar + (u + w) * std::fabs(double(a))) * (1 + 0x1p-50);
        const double published = 0.76 * 0x1p-51 * (av + bv3);
        if (boundFused > 0) worst.fma = std::max(worst.fma, errFused / boundFused);
        if (boundPlain > 0) worst.plain = std::max(worst.plain, errPlain / boundPlain);
        if (published > 0) worst.published = std::max(worst.published, errFused / published);
        ++worst.samples;
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t samples = argc > 1 ? std::atoll(argv[1]) : 100'000'000;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<Worst> results(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] { results[t] = search(977 + t, samples / threads); });
    }
    for (auto& worker : workers) worker.join();
    Worst total;
    for (const auto& r : results) {
        total.fma = std::max(total.fma, r.fma);
        total.plain = std::max(total.plain, r.plain);
        total.published = std::max(total.published, r.published);
        total.samples += r.samples;
    }
    std::printf("%lld stage evaluations near zero crossings\n", static_cast<long long>(total.samples));
    std::printf("largest error / bound: with FMA %.6f, without FMA %.6f, FMA error / published bound %.4f\n",
                total.fma, total.plain, total.published);
    return total.fma <= 1 && total.plain <= 1 ? 0 : 1;
}
