// The vector kernel paths against the scalar extended-precision kernel: bit for bit,
// over seeded random blocks that concentrate on the inputs where rounding is hard,
// and over every arrangement of buffers a host may pass.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <thread>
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

// xoshiro256**: fast, seeded, the same sequence everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed) {
        for (auto& word : state_) {
            seed += 0x9E3779B97F4A7C15ull;  // splitmix64
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
    }
    std::uint64_t next() {
        const std::uint64_t result = std::rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = std::rotl(state_[3], 45);
        return result;
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) * n >> 32); }
    float uniform(float low, float high) { return low + (high - low) * static_cast<float>(next() >> 40) * 0x1p-24f; }

private:
    std::uint64_t state_[4];
};

float fromBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t toBits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Bit for bit, NaN payloads included: where NaNs meet, every path gives the x87
// unit's NaN (docs/exact-kernels.md, "NaN operands").
bool sameResult(float reference, float fast) { return toBits(reference) == toBits(fast); }

// `value` moved by `steps` float32 units (across zero as the bit patterns go).
float ulpsAway(float value, int steps) {
    return fromBits(static_cast<std::uint32_t>(static_cast<std::int64_t>(toBits(value)) + steps));
}

// The positive zero crossing sqrt(a / b) of a stage, or 0.5 when it has none.
float zeroCrossing(float linear, float cubic) {
    const double ratio = static_cast<double>(linear) / static_cast<double>(cubic);
    return ratio > 0 && std::isfinite(ratio) && ratio < 1e76 ? static_cast<float>(std::sqrt(ratio)) : 0.5f;
}

// An input for stage 1 whose stage-1 value lies near `target` (stage 1 rises on 0..1).
float stageOneInputFor(const DriveCoefficients& c, float target) {
    double low = 0, high = 1;
    for (int i = 0; i < 60; ++i) {
        const double mid = (low + high) / 2;
        const double value = (c.linear1 - c.cubic1 * mid * mid) * mid;
        (value < target ? low : high) = mid;
    }
    return static_cast<float>(low);
}

// Samples drawn to include the values where the two computations could part:
// - Hard: anything, weighted towards specials, huge values, zero crossings.
// - Ordinary: only values inside each stage's rising part (|v| <= 1, or tiny), where
//   the vector paths decide most lanes themselves rather than handing whole groups
//   to the scalar code: ulps around 0.5 and 1, where results fall on float32
//   midpoints, subnormals, and magnitudes from 2^-126 up.
// - Quiet: runs of subnormals and zeros of either sign, now and then broken by an
//   ordinary value, as in the tail of a fade.
// - Tiny: small multiples of the smallest subnormal, whose shaped values often land
//   exactly on a float32 midpoint, and tiny normal values.
// - Small: quiet signal (2^-40 to 2^-20) whose cubic term lies far below the linear
//   term's last place: products a v on a float32 midpoint (up to 2^-14, past the
//   rule's limit, where only a midpoint qualifies), and inputs next to each limit the
//   small-correction rule has (where the reference's difference first moves off a,
//   where the rule stops, where it stops for midpoints, the tiny limit).
enum class Profile { Hard, Ordinary, Quiet, Tiny, Small };

class SampleSource {
public:
    SampleSource(Random& random, const DriveCoefficients& c, Profile profile)
        : random_(random), profile_(profile), linear1_(c.linear1) {
        crossings_[0] = zeroCrossing(c.linear1, c.cubic1);
        crossings_[1] = c.twoStage ? zeroCrossing(c.linear2, c.cubic2) : crossings_[0];
        crossings_[2] = c.twoStage && crossings_[1] < 1 ? stageOneInputFor(c, crossings_[1]) : crossings_[0];
        // |v| where |b| v^2 reaches a fraction f of |a|, for the fractions where the
        // rule's answers change: half an extended ulp of a (2^-64 up to 2^-65 of it),
        // the rule's own limit (2^-48), its limit for midpoints (2^-30), the tiny limit
        // (2^-66); for stage 2 as a stage-1 input (stage 1 is then nearly a1 v).
        const float scale = c.twoStage ? std::fabs(c.linear1) : 1.0f;
        const float linear = c.twoStage ? c.linear2 : c.linear1, cubic = c.twoStage ? c.cubic2 : c.cubic1;
        const double ratio = std::fabs(static_cast<double>(linear) / static_cast<double>(cubic));
        int k = 0;
        for (const double fraction : {0x1p-64, 0x1p-65, 0x1p-48, 0x1.fp-49, 0x1p-30, 0x1.fp-31, 0x1p-66}) {
            limits_[k++] = static_cast<float>(std::sqrt(ratio * fraction));
            limits_[k++] = static_cast<float>(std::sqrt(ratio * fraction) / scale);
        }
    }

    float next() {
        const float sign = (random_.next() & 1) ? -1.0f : 1.0f;
        if (profile_ == Profile::Ordinary) return nextOrdinary(sign);
        if (profile_ == Profile::Small) return sign * nextSmall();
        if (profile_ == Profile::Tiny) {
            return random_.below(4) == 0 ? sign * fromBits((1 + random_.below(24)) << 23 | random_.below(0x800000))
                                         : sign * fromBits(1 + random_.below(256));
        }
        if (profile_ == Profile::Quiet) {
            if (random_.below(200) == 0) return nextOrdinary(sign);
            return random_.below(5) == 0 ? sign * 0.0f : sign * fromBits(1 + random_.below(0x7FFFFF));
        }
        const std::uint32_t kind = random_.below(100);
        if (kind < 25) return random_.uniform(-1, 1);
        if (kind < 38) return random_.uniform(-3, 3);
        if (kind < 46) return fromBits(static_cast<std::uint32_t>(random_.next()));  // any pattern
        if (kind < 56) return sign * fromBits(1 + random_.below(0x7FFFFF));          // subnormal
        if (kind < 61) return kSpecials[random_.below(std::size(kSpecials))];
        if (kind < 71) {
            static constexpr float kPivots[] = {0.5f, 1.0f, 2.0f};
            return sign * ulpsAway(kPivots[random_.below(3)], static_cast<int>(random_.below(5)) - 2);
        }
        if (kind < 83) {
            return sign * ulpsAway(crossings_[random_.below(3)], static_cast<int>(random_.below(9)) - 4);
        }
        if (kind < 88) return sign * fromBits((100 + random_.below(28)) << 23 | random_.below(0x800000));
        if (kind < 93) return sign * fromBits((1 + random_.below(30)) << 23 | random_.below(0x800000));
        // Where a stage's value leaves the float32 range (2^30 to 2^62).
        if (kind < 96) return sign * fromBits((157 + random_.below(32)) << 23 | random_.below(0x800000));
        return sign * random_.uniform(0, 1e-3f);
    }

private:
    float quietMagnitude() { return fromBits((87 + random_.below(20)) << 23 | random_.below(0x800000)); }

    float nextSmall() {
        const std::uint32_t kind = random_.below(100);
        if (kind < 30) return quietMagnitude();
        if (kind < 65) {
            // a1 v on a float32 midpoint.
            const auto magnitude = [this, kind] {
                return kind < 50 ? quietMagnitude()
                                 : fromBits((87 + random_.below(27)) << 23 | random_.below(0x800000));
            };
            float v = magnitude();
            for (int tries = 0; tries < 64 && !tovrin::bench::productIsMidpoint(linear1_, v); ++tries) {
                v = magnitude();
            }
            return v;
        }
        if (kind < 92) {
            const float limit = limits_[random_.below(std::size(limits_))];
            return std::isfinite(limit) ? ulpsAway(limit, static_cast<int>(random_.below(17)) - 8) : quietMagnitude();
        }
        if (kind < 96) return fromBits(1 + random_.below(0x7FFFFF));
        return random_.uniform(0, 1);
    }

    float nextOrdinary(float sign) {
        const std::uint32_t kind = random_.below(100);
        if (kind < 40) return random_.uniform(-1, 1);
        if (kind < 55) return sign * fromBits(1 + random_.below(0x7FFFFF));  // subnormal
        if (kind < 70) {
            return sign * ulpsAway(random_.below(2) ? 0.5f : 1.0f, -static_cast<int>(random_.below(6)));
        }
        if (kind < 80) return sign * fromBits((1 + random_.below(126)) << 23 | random_.below(0x800000));
        if (kind < 90) return sign * random_.uniform(0, 1e-3f);
        return 0.0f;
    }

    static constexpr float kSpecials[] = {0.0f,
                                          -0.0f,
                                          std::numeric_limits<float>::infinity(),
                                          -std::numeric_limits<float>::infinity(),
                                          std::numeric_limits<float>::quiet_NaN(),
                                          -std::numeric_limits<float>::quiet_NaN(),
                                          std::numeric_limits<float>::signaling_NaN(),
                                          std::bit_cast<float>(0x7FC12345u),
                                          std::bit_cast<float>(0x7FA00001u),  // signalling, with payloads
                                          std::bit_cast<float>(0xFF800123u),
                                          std::bit_cast<float>(0xFFC54321u),
                                          std::numeric_limits<float>::max(),
                                          -std::numeric_limits<float>::max(),
                                          std::numeric_limits<float>::min(),
                                          std::numeric_limits<float>::denorm_min(),
                                          1e20f,
                                          -1e20f};
    Random& random_;
    Profile profile_;
    float linear1_;
    float crossings_[3];
    float limits_[14];
};

float randomDrive(Random& random) {
    static constexpr float kDrives[] = {
        0.0f,     0.25f,  0.5f,         0.50000006f, 0.75f,  1.0f,   2.0f,
        -1.0f,    3.0f,   -0.99999994f, 1e-40f,      1e30f,  -1e30f, std::numeric_limits<float>::quiet_NaN(),
        0.40625f, 0.999f, 0.125f,       0.375f,      0.625f, 0.875f, 0.3125f,
        0.5625f};
    const std::uint32_t kind = random.below(10);
    if (kind < 4) return random.uniform(0, 1);
    if (kind < 6) return random.uniform(-3, 3);
    return kDrives[random.below(std::size(kDrives))];
}

struct Tally {
    std::int64_t samples = 0;          // channel samples compared
    tovrin::kernels::LaneTally lanes;  // of those, left open by the first try, and computed by the scalar kernel
    std::int64_t mismatches = 0;
    char firstMismatch[256] = {};

    void add(const Tally& other) {
        samples += other.samples;
        lanes.secondTryLanes += other.lanes.secondTryLanes;
        lanes.scalarLanes += other.lanes.scalarLanes;
        mismatches += other.mismatches;
        if (firstMismatch[0] == '\0') std::memcpy(firstMismatch, other.firstMismatch, sizeof firstMismatch);
    }
};

template <OutputMode Mode, int Stages>
void runBoth(KernelPath path, const DriveCoefficients& c, const std::vector<float>* in, std::vector<float>* ref,
             std::vector<float>* fast, bool inPlace, std::int32_t frames, tovrin::kernels::LaneTally& lanes,
             tovrin::kernels::KernelHint& hint) {
    const tovrin::kernels::KernelConstants k = tovrin::kernels::makeKernelConstants(c);
    if (inPlace) {
        tovrin::shapeBlock<Mode, Stages>(c, ref[0].data(), ref[1].data(), ref[0].data(), ref[1].data(), frames);
        tovrin::kernels::shapeBlockCounting<Mode, Stages>(path, c, k, fast[0].data(), fast[1].data(), fast[0].data(),
                                                          fast[1].data(), frames, lanes, &hint);
        return;
    }
    tovrin::shapeBlock<Mode, Stages>(c, in[0].data(), in[1].data(), ref[0].data(), ref[1].data(), frames);
    tovrin::kernels::shapeBlockCounting<Mode, Stages>(path, c, k, in[0].data(), in[1].data(), fast[0].data(),
                                                      fast[1].data(), frames, lanes, &hint);
}

// An old output value for accumulating: signal, zero, the negated shaped value (the
// sum nearly cancels), values at the top of the float32 range (the sum may overflow),
// huge values, infinities (an overflowing stage value added to one) and subnormals.
float oldValueFor(Random& random, SampleSource& source, float shaped) {
    const float sign = (random.next() & 1) ? -1.0f : 1.0f;
    switch (random.below(13)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
            return source.next();
        case 5:
            return 0.0f;
        case 6:
        case 7:
            return -ulpsAway(shaped, int(random.below(3)) - 1);
        case 8:
            return sign * ulpsAway(std::numeric_limits<float>::max(), -int(random.below(4)));
        case 9:
            return sign * fromBits((200 + random.below(54)) << 23 | random.below(0x800000));
        case 10:
            return sign * std::numeric_limits<float>::infinity();
        case 11: {
            // A NaN of either kind and sign with any payload, to meet the NaNs the
            // inputs make in both orders.
            const std::uint32_t quiet = random.below(2) ? 0x00400000u : 0u;
            const std::uint32_t payload = 1 + random.below(0x3FFFFF);
            return sign * fromBits(0x7F800000u | quiet | payload);
        }
        default:
            return sign * fromBits(random.below(0x800000));
    }
}

// Random blocks until at least `samples` channel samples have been compared.
template <OutputMode Mode>
Tally compareRandomBlocks(KernelPath path, std::uint64_t seed, std::int64_t samples) {
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    Random random(seed);
    Tally tally;
    std::vector<float> in[2], ref[2], fast[2], old[2];
    DriveCoefficients c;
    // Kept from block to block, as an instance keeps it: blocks then also start on the
    // double lanes or the scalar kernel, where the previous one ended.
    tovrin::kernels::KernelHint hint;
    while (tally.samples < samples) {
        c = tovrin::coefficientsForDrive(randomDrive(random), c);
        const std::uint32_t pick = random.below(10);
        const Profile profile = pick < 3   ? Profile::Hard
                                : pick < 5 ? Profile::Ordinary
                                : pick < 7 ? Profile::Quiet
                                : pick < 8 ? Profile::Tiny
                                           : Profile::Small;
        // Odd and short blocks for every tail; the ordinary and quiet ones mostly
        // long enough for whole groups of frames.
        const std::int32_t frames = random.below(8) == 0       ? 1 + static_cast<std::int32_t>(random.below(1500))
                                    : profile == Profile::Hard ? 1 + 2 * static_cast<std::int32_t>(random.below(40))
                                                               : 1 + static_cast<std::int32_t>(random.below(300));
        const bool inPlace = random.below(4) == 0;
        // Old outputs that mostly cancel the sum (a signal accumulated onto its own
        // negation), so that whole runs of groups are decided by the precise lanes.
        const bool cancelling = random.below(5) == 0;
        // Quiet signal is mostly accumulated onto silence, or onto other quiet signal.
        const bool ontoZero = profile == Profile::Small && random.below(2) == 0;
        SampleSource source(random, c, profile);
        for (int ch = 0; ch < 2; ++ch) {
            in[ch].resize(frames);
            ref[ch].resize(frames);
            for (auto& x : in[ch]) x = source.next();
            for (std::int32_t i = 0; i < frames; ++i) {
                const float shaped = tovrin::store(c.twoStage ? tovrin::shapeSample<2>(c, in[ch][i])
                                                              : tovrin::shapeSample<1>(c, in[ch][i]));
                ref[ch][i] = ontoZero                              ? ((random.next() & 1) ? -0.0f : 0.0f)
                             : cancelling && random.below(16) != 0 ? -ulpsAway(shaped, int(random.below(3)) - 1)
                                                                   : oldValueFor(random, source, shaped);
            }
            if (inPlace) ref[ch] = in[ch];
            fast[ch] = ref[ch];
            old[ch] = ref[ch];
        }
        if (c.twoStage) {
            runBoth<Mode, 2>(path, c, in, ref, fast, inPlace, frames, tally.lanes, hint);
        } else {
            runBoth<Mode, 1>(path, c, in, ref, fast, inPlace, frames, tally.lanes, hint);
        }
        tally.samples += 2 * frames;
        for (int ch = 0; ch < 2; ++ch) {
            for (std::int32_t i = 0; i < frames; ++i) {
                const float oldValue = Mode == OutputMode::Accumulate ? old[ch][i] : 0.0f;
                if (sameResult(ref[ch][i], fast[ch][i])) continue;
                if (tally.mismatches++ == 0) {
                    std::snprintf(tally.firstMismatch, sizeof tally.firstMismatch,
                                  "drive-derived a1=%a b1=%a a2=%a b2=%a two=%d input %08x old %08x: reference %08x, "
                                  "%s %08x",
                                  c.linear1, c.cubic1, c.linear2, c.cubic2, int(c.twoStage), toBits(in[ch][i]),
                                  toBits(oldValue), toBits(ref[ch][i]), tovrin::kernels::kernelPathName(path),
                                  toBits(fast[ch][i]));
                }
            }
        }
    }
    return tally;
}

// Splits the comparison over the processor's threads (at least two).
template <OutputMode Mode>
Tally compareInParallel(KernelPath path, std::uint64_t seed, std::int64_t samples) {
    const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back(
            [&, t] { tallies[t] = compareRandomBlocks<Mode>(path, seed * 1000 + t, samples / threads); });
    }
    for (auto& w : workers) w.join();
    Tally total;
    for (const auto& t : tallies) total.add(t);
    return total;
}

class VectorPathTest : public ::testing::TestWithParam<KernelPath> {
protected:
    void SetUp() override {
        if (!tovrin::kernels::kernelPathAvailable(GetParam()))
            GTEST_SKIP() << "path not available on this processor/build";
    }
};

constexpr std::int64_t kSamplesPerMode = 50'000'000;  // per path: 10^8 over both modes

void report(const char* what, KernelPath path, const Tally& t) {
    std::printf(
        "[ %s %s ] %lld samples, %lld mismatches; %.4f%% left to the second try, %.4f%% to the scalar "
        "kernel\n",
        tovrin::kernels::kernelPathName(path), what, static_cast<long long>(t.samples),
        static_cast<long long>(t.mismatches), 100.0 * double(t.lanes.secondTryLanes) / double(t.samples),
        100.0 * double(t.lanes.scalarLanes) / double(t.samples));
}

TEST_P(VectorPathTest, ReplacingMatchesScalarKernelBitForBit) {
    const Tally t = compareInParallel<OutputMode::Replace>(GetParam(), 11, kSamplesPerMode);
    report("replace", GetParam(), t);
    EXPECT_EQ(t.mismatches, 0) << t.firstMismatch;
    EXPECT_GT(t.lanes.scalarLanes, 0) << "the adversarial inputs never reached the scalar kernel";
}

TEST_P(VectorPathTest, AccumulatingMatchesScalarKernelBitForBit) {
    const Tally t = compareInParallel<OutputMode::Accumulate>(GetParam(), 23, kSamplesPerMode);
    report("accumulate", GetParam(), t);
    EXPECT_EQ(t.mismatches, 0) << t.firstMismatch;
    EXPECT_GT(t.lanes.scalarLanes, 0);
}

// The real-time benchmark's blocks (bench/BenchInputs.h): quiet signal, midpoint
// products among ordinary signal, NaNs onto NaNs, half-cancelling sums, sums next to
// midpoints, few-bit samples, mixed and alternating runs. Each class as consecutive
// blocks of these sizes, one hint kept through all classes of a Drive, as an instance
// keeps it while the content changes.
constexpr std::int32_t kContentBlockFrames[] = {512, 7, 1, 2, 16, 486};
constexpr std::int32_t kContentFrames = 1024;

template <OutputMode Mode, int Stages>
void compareContent(KernelPath path, const DriveCoefficients& c, const tovrin::bench::ContentClass& content,
                    float drive, tovrin::kernels::KernelHint& hint, Tally& tally) {
    const tovrin::bench::Buffers b = tovrin::bench::makeContent(c, kContentFrames, content.content);
    const tovrin::kernels::KernelConstants k = tovrin::kernels::makeKernelConstants(c);
    const std::vector<float>* in[2] = {&b.inLeft, &b.inRight};
    const std::vector<float>* old[2] = {&b.outLeft, &b.outRight};
    std::vector<float> ref[2] = {b.outLeft, b.outRight}, fast[2] = {b.outLeft, b.outRight};
    std::int32_t at = 0;
    for (const std::int32_t frames : kContentBlockFrames) {
        tovrin::shapeBlock<Mode, Stages>(c, b.inLeft.data() + at, b.inRight.data() + at, ref[0].data() + at,
                                         ref[1].data() + at, frames);
        tovrin::kernels::shapeBlockOn<Mode, Stages>(path, c, k, b.inLeft.data() + at, b.inRight.data() + at,
                                                    fast[0].data() + at, fast[1].data() + at, frames, &hint);
        at += frames;
    }
    tally.samples += 2 * kContentFrames;
    for (int ch = 0; ch < 2; ++ch) {
        for (std::int32_t i = 0; i < kContentFrames; ++i) {
            if (sameResult(ref[ch][i], fast[ch][i])) continue;
            if (tally.mismatches++ == 0) {
                std::snprintf(tally.firstMismatch, sizeof tally.firstMismatch,
                              "%s, drive %g, %s, frame %d of channel %d: input %08x old %08x: reference %08x, "
                              "%s %08x",
                              Mode == OutputMode::Replace ? "replacing" : "accumulating", drive, content.name, i, ch,
                              toBits((*in[ch])[i]), toBits((*old[ch])[i]), toBits(ref[ch][i]),
                              tovrin::kernels::kernelPathName(path), toBits(fast[ch][i]));
            }
        }
    }
}

TEST_P(VectorPathTest, BenchmarkContentsMatchScalarKernelBitForBit) {
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    Tally tally;
    for (const OutputMode mode : {OutputMode::Replace, OutputMode::Accumulate}) {
        for (const float drive : {0.25f, 0.5f, 0.75f, 1.0f}) {
            const DriveCoefficients c = tovrin::coefficientsForDrive(drive, {});
            tovrin::kernels::KernelHint hint;
            for (const auto& entry : tovrin::bench::kContentClasses) {
                if (entry.accumulateOnly && mode == OutputMode::Replace) continue;
                const auto run =
                    mode == OutputMode::Replace
                        ? (c.twoStage ? compareContent<OutputMode::Replace, 2> : compareContent<OutputMode::Replace, 1>)
                        : (c.twoStage ? compareContent<OutputMode::Accumulate, 2>
                                      : compareContent<OutputMode::Accumulate, 1>);
                run(GetParam(), c, entry, drive, hint, tally);
            }
        }
    }
    EXPECT_GT(tally.samples, 0);
    EXPECT_EQ(tally.mismatches, 0) << tally.mismatches << " of " << tally.samples
                                   << " samples differ; first: " << tally.firstMismatch;
}

// Sums that the extended format rounds exactly onto a float32 midpoint, which no vector
// try can tell from sums just beside it, go to the scalar kernel. Such a run goes on into the next block, instead of paying the later
// tries again at each block's start as a block started afresh does (the hint's start
// cleared before each block); ordinary signal right after it starts on the float
// pairs, as on a fresh instance. So after runs on the double or precise lanes (mixed
// samples, sums cancelling in half the lanes), which go on into the next block too
// (not on AVX-512), replacing as well as accumulating. Exact throughout.
TEST_P(VectorPathTest, ARunGoesOnAcrossBlocksUntilTheContentChanges) {
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    constexpr std::int32_t kFrames = 512, kBlocks = 16;
    for (const float drive : {0.25f, 0.75f}) {
        const DriveCoefficients c = tovrin::coefficientsForDrive(drive, {});
        const tovrin::kernels::KernelConstants k = tovrin::kernels::makeKernelConstants(c);
        // The first `blocks` blocks of b.
        const auto shape = [&](const tovrin::bench::Buffers& b, std::int32_t blocks, tovrin::kernels::KernelHint& hint,
                               bool carried, OutputMode mode = OutputMode::Accumulate) {
            std::vector<float> ref[2] = {b.outLeft, b.outRight}, fast[2] = {b.outLeft, b.outRight};
            const bool replacing = mode == OutputMode::Replace;
            const auto reference = replacing ? (c.twoStage ? tovrin::shapeBlock<OutputMode::Replace, 2>
                                                           : tovrin::shapeBlock<OutputMode::Replace, 1>)
                                             : (c.twoStage ? tovrin::shapeBlock<OutputMode::Accumulate, 2>
                                                           : tovrin::shapeBlock<OutputMode::Accumulate, 1>);
            const auto counting = replacing
                                      ? (c.twoStage ? tovrin::kernels::shapeBlockCounting<OutputMode::Replace, 2>
                                                    : tovrin::kernels::shapeBlockCounting<OutputMode::Replace, 1>)
                                      : (c.twoStage ? tovrin::kernels::shapeBlockCounting<OutputMode::Accumulate, 2>
                                                    : tovrin::kernels::shapeBlockCounting<OutputMode::Accumulate, 1>);
            tovrin::kernels::LaneTally lanes;
            for (std::int32_t at = 0; at < blocks * kFrames; at += kFrames) {
                if (!carried) hint.start = 0;
                reference(c, b.inLeft.data() + at, b.inRight.data() + at, ref[0].data() + at, ref[1].data() + at,
                          kFrames);
                counting(GetParam(), c, k, b.inLeft.data() + at, b.inRight.data() + at, fast[0].data() + at,
                         fast[1].data() + at, kFrames, lanes, &hint);
            }
            int mismatches = 0;
            for (int ch = 0; ch < 2; ++ch) {
                for (std::size_t i = 0; i < ref[ch].size(); ++i) mismatches += !sameResult(ref[ch][i], fast[ch][i]);
            }
            EXPECT_EQ(mismatches, 0) << "drive " << drive;
            return lanes;
        };
        using tovrin::bench::Content;
        // Drawn once: a tie takes a hundred draws or more.
        const tovrin::bench::Buffers ties = tovrin::bench::makeContent(c, kBlocks * kFrames, Content::MidpointTie);
        tovrin::kernels::KernelHint hint, afresh;
        ASSERT_GT(shape(ties, 1, hint, true).scalarLanes, kFrames)
            << "drive " << drive << ": the class no longer needs the scalar kernel";
        shape(ties, 1, afresh, false);
        const auto carriedLanes = shape(ties, kBlocks, hint, true);
        const auto afreshLanes = shape(ties, kBlocks, afresh, false);
        EXPECT_LT(carriedLanes.secondTryLanes, afreshLanes.secondTryLanes)
            << "drive " << drive << ": " << carriedLanes.secondTryLanes << " lanes through the later tries, "
            << afreshLanes.secondTryLanes << " with every block started afresh";
        // Special samples inside the run, past each block's first vector (which keeps it
        // going): NaN payloads, infinities, zeros, subnormals, extremes, onto the same.
        static constexpr std::uint32_t kSpecials[] = {0x7FC00000, 0xFFC00000, 0x7FA00001, 0x7FC12345, 0x7F800000,
                                                      0xFF800000, 0x00000000, 0x80000000, 0x00000001, 0x807FFFFF,
                                                      0x7F7FFFFF, 0xFF7FFFFF, 0x3F800000, 0xBF800000};
        tovrin::bench::Buffers special = ties;
        for (std::size_t i = 0; i < special.inLeft.size(); ++i) {
            if (i % kFrames < 64 || i % 7 != 0) continue;
            const std::size_t pick = i / 7;
            constexpr std::size_t kCount = std::size(kSpecials);
            (pick % 2 == 0 ? special.inLeft : special.inRight)[i] = std::bit_cast<float>(kSpecials[pick % kCount]);
            if (pick % 3 == 0) special.outLeft[i] = std::bit_cast<float>(kSpecials[(pick / 3) % kCount]);
        }
        EXPECT_GT(shape(special, kBlocks, hint, true).scalarLanes, kBlocks * kFrames)
            << "drive " << drive << ": the special samples ended the run";
        const tovrin::bench::Buffers ordinary = tovrin::bench::makeContent(c, kFrames, Content::Ordinary);
        EXPECT_EQ(shape(ordinary, 1, hint, true).scalarLanes, 0) << "drive " << drive;
        tovrin::kernels::KernelHint fresh;
        const std::int64_t freshLanes = shape(ordinary, 1, fresh, true).secondTryLanes;
        for (const Content run : {Content::Mixed, Content::CancellingHalf}) {
            shape(tovrin::bench::makeContent(c, kBlocks * kFrames, run), kBlocks, hint, true);
            EXPECT_EQ(shape(ordinary, 1, hint, true).secondTryLanes, freshLanes)
                << "drive " << drive << ", ordinary signal after " << tovrin::bench::contentName(run)
                << ": lanes past the float pairs";
        }
        // Replacing the same: mixed samples go on on the double lanes, where every lane
        // counts as past the float pairs (more than blocks started afresh give).
        const tovrin::bench::Buffers mixed = tovrin::bench::makeContent(c, kBlocks * kFrames, Content::Mixed);
        tovrin::kernels::KernelHint replacing, replacingAfresh, replacingFresh;
        const auto carriedMixed = shape(mixed, kBlocks, replacing, true, OutputMode::Replace);
        const auto afreshMixed = shape(mixed, kBlocks, replacingAfresh, false, OutputMode::Replace);
        if (GetParam() != tovrin::kernels::KernelPath::Avx512) {
            EXPECT_GT(carriedMixed.secondTryLanes, afreshMixed.secondTryLanes) << "drive " << drive;
        }
        EXPECT_EQ(shape(ordinary, 1, replacing, true, OutputMode::Replace).secondTryLanes,
                  shape(ordinary, 1, replacingFresh, true, OutputMode::Replace).secondTryLanes)
            << "drive " << drive << ", replacing ordinary signal after mixed samples: lanes past the float pairs";
    }
}

// The kernels' bounds count the roundings the code writes, so the build must not fuse a
// product into an addition on its own. This file is built with the kernels' options:
// x y + z, with x y exactly 1 + 2^-11 + 2^-24 (a tie that rounds to 1 + 2^-11), is 0
// when the product is rounded first and 2^-24 when fused.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("fma"), noinline))
#else
__attribute__((noinline))
#endif
float productPlusSum(float x, float y, float z) {
    return x * y + z;
}

TEST(VectorKernelBuild, RoundsEveryProductBeforeAddingIt) {
#if defined(__x86_64__) || defined(__i386__)
    if (!__builtin_cpu_supports("fma")) GTEST_SKIP() << "no fused multiply-add on this processor";
#endif
    volatile float x = 1.0f + 0x1p-12f, z = -(1.0f + 0x1p-11f);
    EXPECT_EQ(productPlusSum(x, x, z), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Paths, VectorPathTest,
                         ::testing::Values(KernelPath::Avx2, KernelPath::Avx512, KernelPath::Neon, KernelPath::Sve),
                         [](const auto& info) { return std::string(tovrin::kernels::kernelPathName(info.param)); });

}  // namespace
