// The input classes of the kernel benchmarks, shared by the benchmark programs: what
// the inputs and (accumulating) the old outputs of a block hold, made from one seed,
// so that every program measures the same blocks.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "effect/SaturationKernel.h"

namespace tovrin::bench {

enum class Input { Normal, Subnormal, Zero, NaN, Infinity, Huge, Crossing, Midpoint, NearOne };
enum class Old { Signal, Zero, Subnormal, Huge, Largest, Cancelling };

inline float withBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

struct Buffers {
    std::vector<float> inLeft, inRight, outLeft, outRight;
};

// `frames` frames of class `input`, old outputs of class `old` (drive-dependent where a
// class depends on the curve: zero crossings, cancelling sums).
inline Buffers makeBuffers(const tovrin::DriveCoefficients& c, std::int32_t frames, Input input, Old old) {
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> signal(-1.0f, 1.0f);
    const float crossing = std::sqrt((c.twoStage ? c.linear2 : c.linear1) / (c.twoStage ? c.cubic2 : c.cubic1));
    const auto sign = [&] { return (random() & 1) ? -1.0f : 1.0f; };
    const auto next = [&]() -> float {
        switch (input) {
            case Input::Normal:
                return signal(random);
            case Input::Subnormal:
                return sign() * withBits(1 + random() % 0x7FFFFF);
            case Input::Zero:
                return sign() * 0.0f;
            case Input::NaN:
                return std::numeric_limits<float>::quiet_NaN();
            case Input::Infinity:
                return sign() * std::numeric_limits<float>::infinity();
            case Input::Huge:
                return sign() * withBits((150 + random() % 100) << 23 | (random() & 0x7FFFFF));
            case Input::Crossing:
                return sign() * withBits(std::bit_cast<std::uint32_t>(crossing) + random() % 8193 - 4096);
            case Input::Midpoint:
                return sign() * withBits(1 + random() % 64);  // a v often exactly halfway
            case Input::NearOne:
                return sign() * withBits(0x3F800000u - random() % 8);
        }
        return 0.0f;
    };
    Buffers b;
    for (auto* channel : {&b.inLeft, &b.inRight}) {
        channel->resize(frames);
        for (auto& x : *channel) x = next();
    }
    for (auto* channel : {&b.outLeft, &b.outRight}) channel->resize(frames);
    for (int ch = 0; ch < 2; ++ch) {
        auto& out = ch == 0 ? b.outLeft : b.outRight;
        const auto& in = ch == 0 ? b.inLeft : b.inRight;
        for (std::int32_t i = 0; i < frames; ++i) {
            switch (old) {
                case Old::Signal:
                    out[i] = 0.5f * signal(random);
                    break;
                case Old::Zero:
                    out[i] = 0.0f;
                    break;
                case Old::Subnormal:
                    out[i] = sign() * withBits(random() % 0x800000);
                    break;
                case Old::Huge:
                    out[i] = sign() * withBits((180 + random() % 70) << 23 | (random() & 0x7FFFFF));
                    break;
                case Old::Largest:
                    out[i] = sign() * std::numeric_limits<float>::max();
                    break;
                case Old::Cancelling: {
                    const float shaped =
                        tovrin::store(c.twoStage ? tovrin::shapeSample<2>(c, in[i]) : tovrin::shapeSample<1>(c, in[i]));
                    out[i] = -shaped;
                    break;
                }
            }
        }
    }
    return b;
}

}  // namespace tovrin::bench
