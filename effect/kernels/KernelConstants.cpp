#include "effect/kernels/KernelConstants.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "effect/kernels/ErrorBounds.h"

namespace tovrin::kernels {
namespace {

namespace b = bounds;

#ifndef TOVRIN_KERNEL_BITE
#define TOVRIN_KERNEL_BITE 0
#endif
// Tests only (TOVRIN_KERNEL_BITE 7): the midpoint rule far past its bound.
constexpr double kMidpointTermFraction = TOVRIN_KERNEL_BITE == 7 ? 0x1p-6 : b::kMidpointTermFraction;

// 2^n for the exponents of normal doubles, exactly, without a library call.
double powerOfTwo(int n) noexcept { return std::bit_cast<double>(static_cast<std::uint64_t>(n + 1023) << 52); }

// The exponent of a finite nonzero double: x in [2^e, 2^(e+1)).
int exponentOf(double x) noexcept { return static_cast<int>(std::bit_cast<std::uint64_t>(x) >> 52 & 0x7FF) - 1023; }

// The smallest float32 not below `limit` (a non-negative double; infinity above the
// float32 range).
float floatAtLeast(double limit) noexcept {
    float f = static_cast<float>(limit);
    if (static_cast<double>(f) < limit) f = std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) + 1);
    return f;
}

// The largest float32 not above `limit` (a non-negative double, or infinity).
float floatAtMost(double limit) noexcept {
    if (!(limit >= 0.0)) return 0.0f;
    float f = static_cast<float>(limit);
    if (static_cast<double>(f) > limit) f = std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) - 1);
    return f;
}

StageConstants makeStage(float linear, float cubic) noexcept {
    StageConstants s;
    s.linear = linear;
    s.cubic = cubic;
    const double a = std::fabs(static_cast<double>(linear));
    const double c = std::fabs(static_cast<double>(cubic));
    if (!(std::isfinite(a) && std::isfinite(c))) return s;  // NaN or infinite Drive: the scalar kernel

    s.doubleValid = true;
    // The reference's stage at v = +-1 is fl64(a - b) times v: usable when a - b is exact
    // (its two-sum error in double is zero) and a float32.
    const double la = linear, minusB = -static_cast<double>(cubic);
    const double difference = la + minusB;
    const double shifted = difference - la;
    const double differenceError = (la - (difference - shifted)) + (minusB - shifted);
    s.unitDifference = static_cast<float>(difference);
    const bool unitExact = differenceError == 0.0 && static_cast<double>(s.unitDifference) == difference;
    s.unitInput = unitExact ? 1.0f : __builtin_nanf("");
    // Below this |v|, |b v^2| < kTinyTermFraction |a| (b = 0: every finite v; a = 0: none).
    s.tinyLimit = floatAtMost(std::sqrt(a / c) * b::kTinyInputScale * b::kLimitSafety);
    s.wideLinear = linear;
    s.wideCubic = cubic;
    s.wideLinearMagnitude = a;
    s.wideTinyLimit = s.tinyLimit;
    s.wideCubicMagnitude = c;
    const bool sameSigns = std::signbit(linear) == std::signbit(cubic);
    // |a - b v^2| rounds to at most |a| where the signs agree (or b = 0), 2 |a| where
    // they differ; (1 + 2^-51) covers that rounding and this product's own.
    s.widePreciseMagnitude = a * (sameSigns || cubic == 0.0f ? 1.0 : 3.0) * (1.0 + 0x1p-51);
    if (a != 0.0) {
        const int exponent = exponentOf(a);  // a in [2^exponent, 2^(exponent + 1))
        s.wideSmallTermLimit = b::kSmallTermFraction * a;
        s.wideHalfUlp = powerOfTwo(exponent - 64);
        s.wideHalfUlpTail = powerOfTwo(exponent - 128);
        s.wideNudge = sameSigns ? 1.0 - b::kNudge : 1.0 + b::kNudge;
        // a v and every float32 o are multiples of 2^(min(lowest bit of a, 0) - 149);
        // below 2^63 of those grid steps each, their sum has at most 64 bits. a is a
        // float32: the lowest bit of its significand, from its bits.
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(std::fabs(linear));
        const int biased = static_cast<int>(bits >> 23);
        const std::uint32_t significand = biased == 0 ? bits : (bits & 0x7FFFFF) | 0x800000;
        const int lowestBit = (biased == 0 ? -149 : biased - 150) + __builtin_ctz(significand);
        s.tinyGrid = static_cast<float>(powerOfTwo(std::min(lowestBit, 0) - 149 + 63));
    }
    if (c != 0.0) {
        // Both conditions on |v|, with a margin for the rounding of sqrt. The cube root
        // is bounded from above by a power of two, cbrt(2^132 / c) <= 2^ceil((132 - e) / 3)
        // for c >= 2^e: a limit up to twice too high only sends some overflowing inputs
        // to the later tries, and a cube root cost more than all the rest together.
        const double termLimit = std::sqrt(b::kOverflowTermFactor * a / c);
        const int cubeExponent = 132 - exponentOf(c);
        const double cubeLimit = powerOfTwo(cubeExponent >= 0 ? (cubeExponent + 2) / 3 : -(-cubeExponent / 3));
        s.overflowInput = floatAtLeast(std::max(termLimit, cubeLimit) * (1.0 + 0x1p-20));
    }

    // The ends evaluation's block conditions (docs/exact-kernels.md, section 2).
    const double width = b::kEndsWidth * a;
    const double scaledWidth = 0.8 * width;
    s.endsValid = a >= b::kSmallestLinear && (3.0 + c) * b::kSubnormalRoundingError * 10 <= width &&
                  0x1p-296 * c <= b::kTinyTermFraction * a * scaledWidth * scaledWidth * b::kLimitSafety;
    if (!s.endsValid) return s;
    const float signedWidth = std::copysign(static_cast<float>(width), linear);  // exact: a power-of-two multiple
    s.width = signedWidth;
    s.minusTwoWidth = -2.0f * signedWidth;
    const double half = a * b::kRangeFraction;
    s.squareLimit = c == 0.0 ? FLT_MAX : floatAtMost(half / c);
    while (static_cast<double>(s.squareLimit) * c > half) {  // the quotient may round up
        s.squareLimit = std::bit_cast<float>(std::bit_cast<std::uint32_t>(s.squareLimit) - 1);
    }

    // Small corrections: |b| v^2 <= |b| qh (1 + 2^-23) stays within the limit; half an
    // extended ulp of a is a normal float32 since |a| >= 2^-60.
    s.smallSquareLimit = c == 0.0 ? FLT_MAX : floatAtMost(s.wideSmallTermLimit / (c * (1.0 + 0x1p-23)));
    s.midpointSquareLimit = c == 0.0 ? FLT_MAX : floatAtMost(kMidpointTermFraction * a / (c * (1.0 + 0x1p-23)));
    s.midpointInputLimit = floatAtMost(std::sqrt(static_cast<double>(s.midpointSquareLimit)));
    s.movedAbove = static_cast<float>(s.wideHalfUlp * (1.0 + 0x1p-20));
    s.stillBelow = static_cast<float>(s.wideHalfUlp * (1.0 - 0x1p-20));

    // Accumulating lanes need |v| >= 2^-50 and |a v| >= 2^-90 (section 3).
    const double smallestInput = std::max(b::kAccumulateSmallestInput, b::kAccumulateSmallestProduct / a);
    s.accumulateValid = smallestInput <= 0x1p-30;
    if (s.accumulateValid) {
        s.squareFloor = static_cast<float>(smallestInput * smallestInput * (1.0 + 0x1p-20));
    }
    return s;
}

}  // namespace

KernelConstants makeKernelConstants(const DriveCoefficients& c, const KernelConstants* previous) noexcept {
    // A stage whose coefficients are bit for bit those of the same stage before keeps
    // its constants (stage 1 with two stages is always 1.5 and 0.5).
    const auto stage = [previous](int index, float linear, float cubic) {
        const StageConstants* const before = previous != nullptr ? &previous->stage[index] : nullptr;
        const bool same = before != nullptr &&
                          std::bit_cast<std::uint32_t>(before->linear) == std::bit_cast<std::uint32_t>(linear) &&
                          std::bit_cast<std::uint32_t>(before->cubic) == std::bit_cast<std::uint32_t>(cubic);
        return same ? *before : makeStage(linear, cubic);
    };
    KernelConstants k;
    k.stage[0] = stage(0, c.linear1, c.cubic1);
    if (c.twoStage) k.stage[1] = stage(1, c.linear2, c.cubic2);
    return k;
}

}  // namespace tovrin::kernels
