// Bit-level views of float32 values for exact comparisons in tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace testing_support {

inline std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline float floatFromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Equal as results: the same bits, or both NaN (a NaN's payload is not part of the
// contract).
inline bool sameResult(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b); }

// The bits a float has after travelling as a function's return value. On 32-bit x86
// the value comes back in an x87 register, and loading it there quiets a signalling
// NaN; every other value arrives unchanged.
inline std::uint32_t bitsAfterReturn(std::uint32_t bits) {
#if defined(__i386__)
    const bool signallingNaN = (bits & 0x7FC00000u) == 0x7F800000u && (bits & 0x003FFFFFu) != 0;
    if (signallingNaN) return bits | 0x00400000u;
#endif
    return bits;
}

// Float32 values spread over every magnitude: raw random bit patterns (NaN,
// infinities and subnormals included), values near 0.5, 1 and 2, and ordinary
// audio-range samples.
class SampleSource {
public:
    explicit SampleSource(std::uint32_t seed) : engine_(seed) {}

    float next() {
        switch (engine_() % 4) {
            case 0:
                return floatFromBits(static_cast<std::uint32_t>(engine_()));
            case 1: {
                static constexpr float anchors[] = {0.5f, 1.0f, 2.0f, 1.7320508f, 1.0e-20f, 3.0e-39f};
                const float anchor = anchors[engine_() % 6];
                const std::int32_t ulps = static_cast<std::int32_t>(engine_() % 9) - 4;
                const float v = floatFromBits(bitsOf(anchor) + static_cast<std::uint32_t>(ulps));
                return (engine_() & 1) ? -v : v;
            }
            default:
                return std::uniform_real_distribution<float>(-1.5f, 1.5f)(engine_);
        }
    }

private:
    std::mt19937 engine_;
};

}  // namespace testing_support
