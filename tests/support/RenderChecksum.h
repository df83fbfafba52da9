// A long, seeded rendering whose every output bit goes into one 64-bit checksum, for
// comparing builds on different processors and operating systems. The signal is made
// from integers only, so it is the same everywhere whatever the floating-point state.
//
// The signal mixes ordinary audio levels with the awkward values: subnormals, huge
// values, zeros, infinities, NaNs with payloads, and values next to 1. The drives
// cover one and two stages, the boundary between them, values outside 0 to 1 and a
// NaN; each drive is rendered replacing and accumulating, in blocks of seeded random
// length.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tovrin_test {

class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

// A signalling NaN becomes the quiet NaN with the same payload. The checksum's signal
// has no signalling NaNs, so its reference value stays what it was; which NaN one gives
// where it meets another is tested with the values of NaNOperands.h.
inline std::uint32_t quieted(std::uint32_t bits) {
    const bool nan = (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0;
    return nan ? bits | 0x00400000u : bits;
}

// One float32 test value, as a bit pattern; never a signalling NaN (see quieted).
inline std::uint32_t awkwardSampleBits(SplitMix64& random) {
    const std::uint64_t r = random.next();
    const std::uint32_t high = static_cast<std::uint32_t>(r >> 32);
    const std::uint32_t sign = high & 0x80000000u;
    switch (r % 16) {
        case 10:
            return quieted(high);  // any pattern
        case 11:
            return sign | (high & 0x007FFFFFu);  // subnormal or zero
        case 12:
            return sign | ((200u + (high >> 8) % 55u) << 23) | (high & 0x7FFFFFu);  // huge
        case 13: {                                                                  // special values
            constexpr std::uint32_t specials[] = {0x00000000u, 0x7F800000u, 0x7FC00000u,
                                                  0x7FC01234u, 0x7FC00001u, 0x7FE00F00u};
            return sign | specials[(high >> 4) % 6];
        }
        case 14:
        case 15:
            return sign | (0x3F800000u + (high & 0x1F) - 16u);  // next to 1
        default: {                                              // audio, |x| <= 2
            const std::int32_t n = static_cast<std::int32_t>(high % (1u << 25)) - (1 << 24);
            return std::bit_cast<std::uint32_t>(static_cast<float>(n) * 0x1p-23f);  // exact
        }
    }
}

// Samples are moved as bytes, never through a float variable: on 32-bit x86 a float can
// pass through the x87 unit, which would quiet a signalling NaN on the way.
inline std::vector<float> awkwardSignal(std::uint64_t seed, std::size_t length) {
    SplitMix64 random(seed);
    std::vector<std::uint32_t> bits(length);
    for (std::uint32_t& word : bits) word = awkwardSampleBits(random);
    std::vector<float> signal(length);
    std::memcpy(signal.data(), bits.data(), length * sizeof(float));
    return signal;
}

inline const std::vector<std::uint32_t>& checksumDriveBits() {
    static const std::vector<std::uint32_t> drives = {
        0x00000000u,  // 0: identity
        0x3E800000u,  // 0.25: the default
        0x3ED00000u,  // 0.40625
        0x3F000000u,  // 0.5: last one-stage value
        0x3F000001u,  // next float32 above 0.5: two stages
        0x3F400000u,  // 0.75
        0x3F800000u,  // 1
        0x40000000u,  // 2: not clamped
        0xBF800000u,  // -1: not clamped
        0x7FC00000u,  // NaN
    };
    return drives;
}

// 64-bit FNV-1a over the bytes of 32-bit words, least significant byte first.
class Fnv1a64 {
public:
    void add(std::uint32_t word) {
        for (int i = 0; i < 4; ++i) {
            hash_ ^= (word >> (8 * i)) & 0xFFu;
            hash_ *= 0x100000001B3u;
        }
    }
    void add(const std::vector<float>& samples) {
        std::vector<std::uint32_t> bits(samples.size());
        std::memcpy(bits.data(), samples.data(), samples.size() * sizeof(float));
        for (std::uint32_t word : bits) add(word);
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xCBF29CE484222325u;
};

// renderChecksum of the plug-in's output, as the x87 unit computes it.
constexpr std::uint64_t kReferenceRenderChecksum = 0x9CCE8144A31048CAu;

constexpr std::size_t kChecksumFrames = 1 << 15;
constexpr std::uint64_t kChecksumSeed = 0x746F7672696E2131u;

// Renders every checksum drive in both modes through `processor` and hashes the outputs.
// `processor` is called as
//   setDrive(float drive) and
//   process(bool accumulate, const float* inL, const float* inR, float* outL, float* outR, int32 frames)
// for each block, the output buffers of an accumulating run starting with seeded values.
template <typename SetDrive, typename Process>
std::uint64_t renderChecksum(SetDrive setDrive, Process process) {
    const std::vector<float> left = awkwardSignal(kChecksumSeed, kChecksumFrames);
    const std::vector<float> right = awkwardSignal(kChecksumSeed + 1, kChecksumFrames);
    const std::vector<float> priorLeft = awkwardSignal(kChecksumSeed + 2, kChecksumFrames);
    const std::vector<float> priorRight = awkwardSignal(kChecksumSeed + 3, kChecksumFrames);
    Fnv1a64 hash;
    SplitMix64 blockLengths(kChecksumSeed + 4);
    for (std::uint32_t driveBits : checksumDriveBits()) {
        for (bool accumulate : {false, true}) {
            std::vector<float> outLeft = accumulate ? priorLeft : std::vector<float>(kChecksumFrames, 0.0f);
            std::vector<float> outRight = accumulate ? priorRight : std::vector<float>(kChecksumFrames, 0.0f);
            float drive;
            std::memcpy(&drive, &driveBits, sizeof drive);
            setDrive(drive);
            std::size_t done = 0;
            while (done < kChecksumFrames) {
                std::size_t frames = 1 + blockLengths.next() % 1024;
                if (frames > kChecksumFrames - done) frames = kChecksumFrames - done;
                process(accumulate, left.data() + done, right.data() + done, outLeft.data() + done,
                        outRight.data() + done, static_cast<std::int32_t>(frames));
                done += frames;
            }
            hash.add(outLeft);
            hash.add(outRight);
        }
    }
    return hash.value();
}

}  // namespace tovrin_test
