// Adversarial search for the error bounds the vector paths rely on. For seeded
// random coefficients (from random Drive values) and inputs concentrated near each
// stage's zero crossing, where cancellation makes the extended rounding of b*v*v
// count most, it measures |y - y_e| (double evaluation against the x87 extended one)
// relative to the bound each path's comment derives before the cancellation test is
// applied:
//   with FMA:    2^-53 |y| (2 + 3 2^-11) (1 + 2^-49) + 2^-64 |a| |v| (1 + 2^-63)
//   without FMA: |v| ((3u + 3w)|d*| + (u + w)|a|)(1 + 2^-50), |d*| bounded via d
// (the double lanes' evaluation, docs/exact-kernels.md section 5). A ratio above 1
// would disprove a bound. Also reported: the same error against the published bound
// 0.76 2^-51 (|a v| + |b v^3|); for the float pairs on inputs inside their range, the
// replacing evaluation's |D v - y_e| against its derived (3.5 u^2 (1 + u) + 3.5 w) |a v|
// (u = 2^-24, w = 2^-64) and how far inside the interval [E-, E+] the reference lies,
// as a share of its half-width |W v| (it must stay above 0); and the accumulating
// evaluation's |sh + L - T| (T the reference's extended sum) against its derived
// 10.5 u^2 |a v| + u^2 |sh| + 3.5 w |a v| + w |T| (section 3); and the precise
// lanes' stage yh + yl against y_e, relative to 2^-63 (1 + 2^-40) M, and their sum z
// against T, relative to that plus 2.002 2^-53 |z| (section 7), on the same inputs
// with old values that cancel the stage's stored value, nearly or exactly.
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
    double accumulate = 0;
    double preciseStage = 0, preciseSum = 0;
    double ends = 0, endsInside = 1;
    std::int64_t samples = 0;
};

// The float-pair accumulating evaluation, one lane, in float32 with std::fma: the
// sum as sh + L.
struct AccumulateParts {
    float sh, low;
};
AccumulateParts accumulateStage(float a, float b, float v, float old) {
    const float qh = v * v;
    const float ql = std::fma(v, v, -qh);
    const float sum = std::fma(-b, qh, a);
    const float back = a - sum;
    const float e = std::fma(-b, qh, back);
    const float dl = std::fma(-b, ql, e);
    const float ph = sum * v;
    const float pl = std::fma(sum, v, -ph);
    const float sh = ph + old;
    const float shifted = sh - ph;
    const float se = (ph - (sh - shifted)) + (old - shifted);
    return {sh, se + std::fma(dl, v, pl)};
}

// The float-pair replacing evaluation ("ends"), one lane, in float32 with std::fma: the
// difference as s + dl and the two ends' low parts X+ and X-.
struct EndParts {
    float sum, dl, upperLow, lowerLow;
};
EndParts endsStage(float a, float b, float v, float width) {
    const float qh = v * v;
    const float ql = std::fma(v, v, -qh);
    const float sum = std::fma(-b, qh, a);
    const float back = a - sum;
    const float e = std::fma(-b, qh, back);
    const float dl = std::fma(-b, ql, e);
    const float upperLow = (dl + width) * v;
    const float lowerLow = std::fma(-2 * width, v, upperLow);
    return {sum, dl, upperLow, lowerLow};
}

// The precise lanes' evaluation (double, one lane): the stage as yh + yl, the sum z
// with the old value, and M = |v| (|sum| + |ph|).
struct PreciseParts {
    double yh, yl, z, magnitude;
};
PreciseParts preciseStage(float a, float b, float v, float old) {
    const double bv = double(b) * double(v);
    const double ph = bv * double(v);
    const double pl = std::fma(bv, double(v), -ph);
    const double sum = double(a) - ph;
    const double shifted = sum - double(a);
    const double e = (double(a) - (sum - shifted)) + (-ph - shifted);
    const double dl = e - pl;
    const double yh = sum * double(v);
    const double yl = std::fma(dl, double(v), std::fma(sum, double(v), -yh));
    const double magnitude = std::fabs(double(v)) * (std::fabs(sum) + std::fabs(ph));
    return {yh, yl, (yh + double(old)) + yl, magnitude};
}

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
        // Every third input anywhere from 2^-20 to 2^4 in magnitude instead, where the
        // cubic term is small or dominant rather than cancelling.
        const float v = n % 3 == 0
                            ? static_cast<float>(std::ldexp(1.0 + unit(random), -20 + static_cast<int>(random() % 24)) *
                                                 ((random() & 1) ? 1.0 : -1.0))
                            : static_cast<float>(zero * (1.0 + ((random() & 1) ? offset : -offset)));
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

        // The precise lanes, onto an old value that cancels the stored stage value
        // exactly, nearly, or not at all.
        {
            const float stored = tovrin::store(ye);
            const int pick = static_cast<int>(random() % 3);
            const float old = pick == 0   ? -stored
                              : pick == 1 ? -stored * static_cast<float>(1.0 + (unit(random) - 0.5) * 1e-6)
                                          : static_cast<float>(unit(random) - 0.5);
            const PreciseParts parts = preciseStage(a, b, v, old);
            const double stageBound = 0x1p-63 * (1 + 0x1p-40) * parts.magnitude;
            const long double stage = static_cast<long double>(parts.yh) + static_cast<long double>(parts.yl);
            const long double t = ye + static_cast<long double>(old);  // the reference's extended sum
            if (stageBound > 0) {
                worst.preciseStage =
                    std::max(worst.preciseStage, static_cast<double>(std::fabs(stage - ye)) / stageBound);
                const double sumBound = stageBound + 2.002 * u * std::fabs(parts.z);
                worst.preciseSum = std::max(
                    worst.preciseSum, static_cast<double>(std::fabs(static_cast<long double>(parts.z) - t)) / sumBound);
            }
        }

        // The replacing kernel, on an input inside |b v^2| <= |a| / 2: uniform there,
        // or of any magnitude from 2^-40 up to its edge.
        const double edge = std::sqrt(std::fabs(double(a) / (2 * double(b)))) * (1 - 0x1p-20);
        const double magnitude = (n & 2) ? edge * unit(random)
                                         : edge * std::ldexp(1.0 + unit(random), -41 + static_cast<int>(random() % 41));
        const float vr = static_cast<float>(std::min(magnitude, edge) * ((random() & 1) ? 1.0 : -1.0));
        constexpr double uf = 0x1p-24;
        const float width = std::copysign(0x1p-41f * std::fabs(a), a);
        if (std::fabs(double(b) * double(vr * vr)) <= std::fabs(double(a)) / 2 && vr != 0) {
            const long double yr = tovrin::shapeStage(a, b, vr);
            const EndParts parts = endsStage(a, b, vr, width);
            const long double product = static_cast<long double>(parts.sum) * vr;  // exact: 48 bits
            const long double center = product + static_cast<long double>(parts.dl) * vr;
            const double avr = std::fabs(double(a) * double(vr));
            const double centerBound = (3.5 * uf * uf * (1 + uf) + 3.5 * w) * avr;
            worst.ends = std::max(worst.ends, static_cast<double>(std::fabs(center - yr)) / centerBound);
            const long double upper = product + parts.upperLow;
            const long double lower = product + parts.lowerLow;
            const long double inside = std::min(std::max(upper, lower) - yr, yr - std::min(upper, lower));
            worst.endsInside = std::min(worst.endsInside, static_cast<double>(inside) / std::fabs(double(width) * vr));
            // Accumulating onto an old value that nearly cancels the sum, or a random one.
            if (std::fabs(vr) >= 0x1p-50f && avr >= 0x1p-90) {
                const float old = (random() & 1)
                                      ? -tovrin::store(yr) * static_cast<float>(1.0 + (unit(random) - 0.5) * 1e-6)
                                      : static_cast<float>(unit(random) - 0.5);
                const AccumulateParts acc = accumulateStage(a, b, vr, old);
                const long double t = yr + static_cast<long double>(old);  // the reference's extended sum
                const double sumBound = 10.5 * uf * uf * avr + uf * uf * std::fabs(double(acc.sh)) + 3.5 * w * avr +
                                        w * std::fabs(static_cast<double>(t));
                const long double got = static_cast<long double>(acc.sh) + static_cast<long double>(acc.low);
                worst.accumulate = std::max(worst.accumulate, static_cast<double>(std::fabs(got - t)) / sumBound);
            }
        }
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
        total.accumulate = std::max(total.accumulate, r.accumulate);
        total.preciseStage = std::max(total.preciseStage, r.preciseStage);
        total.preciseSum = std::max(total.preciseSum, r.preciseSum);
        total.ends = std::max(total.ends, r.ends);
        total.endsInside = std::min(total.endsInside, r.endsInside);
        total.samples += r.samples;
    }
    std::printf("%lld stage evaluations (two thirds near zero crossings)\n", static_cast<long long>(total.samples));
    std::printf("largest error / bound: with FMA %.6f, without FMA %.6f, FMA error / published bound %.4f\n", total.fma,
                total.plain, total.published);
    std::printf(
        "float pairs, replacing: largest |D v - y_e| / derived bound %.6f, reference at least %.4f of "
        "the half-width inside the interval\n",
        total.ends, total.endsInside);
    std::printf("float pairs, accumulating: largest |sh + L - T| / derived bound %.6f\n", total.accumulate);
    std::printf("precise lanes: largest |yh + yl - y_e| / derived bound %.9f, |z - T| / derived bound %.6f\n",
                total.preciseStage, total.preciseSum);
    const bool within = total.fma <= 1 && total.plain <= 1 && total.accumulate <= 1 && total.ends <= 1 &&
                        total.preciseStage <= 1 && total.preciseSum <= 1;
    return within && total.endsInside > 0 ? 0 : 1;
}
