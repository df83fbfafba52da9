// Every kernel path, and the effect's processing calls on the path it prefers,
// against the scalar kernel on the same arrangement of buffers: in place, crossed, one buffer
// for both outputs, one buffer for everything, and buffers overlapping at an
// offset. The per-sample order (both inputs read, then left written, then right)
// decides the result wherever buffers are shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "effect/SaturationKernel.h"
#include "effect/kernels/KernelConstants.h"
#include "effect/kernels/KernelPaths.h"
#include "effect/uExampleEffect.h"
#include "framework/FloatingPointEnvironment.h"

namespace {

using tovrin::OutputMode;
using tovrin::kernels::KernelPath;

constexpr int kPoolBuffers = 4;
constexpr int kMargin = 8;  // room before and after each channel for offsets
// Groups of 16, 8 and 4 and a tail, in a short block and a longer one.
constexpr int kBlockLengths[] = {77, 300};
constexpr int kLongestBlock = *std::max_element(std::begin(kBlockLengths), std::end(kBlockLengths));
// Every position of the buffers against a 64-byte boundary: the widest path ends a
// block with a partial vector, whose masked accesses must not reach past it.
constexpr int kShifts = 16;

struct Channel {
    int buffer;
    int offset;  // from the start of the usable region, may be negative
};

struct Arrangement {
    const char* name;
    Channel inLeft, inRight, outLeft, outRight;
};

const Arrangement kArrangements[] = {
    {"separate", {0, 0}, {1, 0}, {2, 0}, {3, 0}},
    {"in_place", {0, 0}, {1, 0}, {0, 0}, {1, 0}},
    {"crossed", {0, 0}, {1, 0}, {1, 0}, {0, 0}},
    {"one_input_buffer", {0, 0}, {0, 0}, {2, 0}, {3, 0}},
    {"one_output_buffer", {0, 0}, {1, 0}, {2, 0}, {2, 0}},
    {"one_output_buffer_on_right_input", {0, 0}, {1, 0}, {1, 0}, {1, 0}},
    {"everything_one_buffer", {0, 0}, {0, 0}, {0, 0}, {0, 0}},
    {"output_one_sample_ahead_of_input", {0, 0}, {1, 0}, {0, 1}, {3, 0}},
    {"output_one_sample_behind_input", {0, 0}, {1, 0}, {2, 0}, {1, -1}},
    {"outputs_overlapping_at_offset", {0, 0}, {1, 0}, {2, 0}, {2, 5}},
    {"crossed_at_offset", {0, 0}, {1, 0}, {1, 3}, {0, -3}},
};

using Pool = std::vector<std::vector<float>>;

Pool makePool(std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> signal(-2.5f, 2.5f);
    const float specials[] = {0.0f,
                              -0.0f,
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::denorm_min(),
                              1.7320508f,
                              -1e20f,
                              0.5f};
    Pool pool(kPoolBuffers, std::vector<float>(kLongestBlock + 2 * kMargin + kShifts));
    for (auto& buffer : pool) {
        for (auto& x : buffer) x = random() % 10 == 0 ? specials[random() % std::size(specials)] : signal(random);
    }
    return pool;
}

float* at(Pool& pool, Channel c, int shift) { return pool[c.buffer].data() + kMargin + shift + c.offset; }

struct Case {
    KernelPath path;
    OutputMode mode;
    float drive;
    bool throughEffect;  // the effect's processing calls, which run the preferred path
};

std::string caseName(const Case& c) {
    return std::string(c.throughEffect ? "effect" : tovrin::kernels::kernelPathName(c.path)) +
           (c.mode == OutputMode::Replace ? "_replace" : "_accumulate") +
           (c.drive > 0.5f ? "_two_stages" : "_one_stage");
}

// Calls run(mode, stages) with both as compile-time constants.
template <class Run>
void withModeAndStages(OutputMode mode, bool twoStage, Run run) {
    using Replace = std::integral_constant<OutputMode, OutputMode::Replace>;
    using Accumulate = std::integral_constant<OutputMode, OutputMode::Accumulate>;
    using One = std::integral_constant<int, 1>;
    using Two = std::integral_constant<int, 2>;
    if (mode == OutputMode::Replace) {
        twoStage ? run(Replace{}, Two{}) : run(Replace{}, One{});
    } else {
        twoStage ? run(Accumulate{}, Two{}) : run(Accumulate{}, One{});
    }
}

class ArrangementTest : public ::testing::TestWithParam<Case> {
protected:
    // One arrangement of one block, its buffers `shift` floats past the pool's start
    // (each buffer's own position: the pool's vectors need not share an alignment):
    // the path (or the effect) must leave every buffer, margins included, as the
    // scalar kernel does.
    void check(const Arrangement& a, int frames, int shift, std::uint32_t seed) {
        const Case& param = GetParam();
        SCOPED_TRACE(std::string(a.name) + ", " + std::to_string(frames) + " frames shifted by " +
                     std::to_string(shift));
        const auto place = [shift](Pool& pool, Channel c) { return at(pool, c, shift); };
        Pool expected = makePool(seed);
        Pool actual = expected;
        {
            const tovrin::ProcessingFloatingPointScope floatingPoint;
            withModeAndStages(param.mode, c_.twoStage, [&](auto mode, auto stages) {
                tovrin::shapeBlock<decltype(mode)::value, decltype(stages)::value>(
                    c_, place(expected, a.inLeft), place(expected, a.inRight), place(expected, a.outLeft),
                    place(expected, a.outRight), frames);
            });
        }
        float* inputs[2] = {place(actual, a.inLeft), place(actual, a.inRight)};
        float* outputs[2] = {place(actual, a.outLeft), place(actual, a.outRight)};
        if (param.throughEffect) {
            if (param.mode == OutputMode::Replace) {
                effect_.processReplacing(inputs, outputs, frames);
            } else {
                effect_.process(inputs, outputs, frames);
            }
        } else {
            const tovrin::ProcessingFloatingPointScope floatingPoint;
            withModeAndStages(param.mode, c_.twoStage, [&](auto mode, auto stages) {
                tovrin::kernels::shapeBlockOn<decltype(mode)::value, decltype(stages)::value>(
                    param.path, c_, k_, inputs[0], inputs[1], outputs[0], outputs[1], frames);
            });
        }
        for (int b = 0; b < kPoolBuffers; ++b) {
            for (std::size_t i = 0; i < expected[b].size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(expected[b][i]), std::bit_cast<std::uint32_t>(actual[b][i]))
                    << "buffer " << b << " index " << int(i) - kMargin;
            }
        }
    }

    AExampleEffect effect_{nullptr};
    tovrin::DriveCoefficients c_ = tovrin::coefficientsForDrive(GetParam().drive, {});
    tovrin::kernels::KernelConstants k_ = tovrin::kernels::makeKernelConstants(c_);
};

TEST_P(ArrangementTest, EveryArrangementGivesTheScalarKernelsResult) {
    if (!tovrin::kernels::kernelPathAvailable(GetParam().path)) GTEST_SKIP() << "path not available";
    effect_.setParameter(0, GetParam().drive);
    std::uint32_t seed = 1;
    for (const int frames : kBlockLengths) {
        for (int shift = 0; shift < kShifts; ++shift) {
            for (const Arrangement& a : kArrangements) {
                check(a, frames, shift, seed++);
                if (HasFatalFailure()) return;
            }
        }
    }
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (const OutputMode mode : {OutputMode::Replace, OutputMode::Accumulate}) {
        for (const float drive : {0.25f, 0.75f}) {
            for (const KernelPath path : tovrin::kernels::kAllKernelPaths) cases.push_back({path, mode, drive, false});
            cases.push_back({tovrin::kernels::preferredKernelPath(), mode, drive, true});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, ArrangementTest, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return caseName(info.param); });

TEST(KernelPathSelection, PreferredPathIsAvailableAndScalarAlwaysIs) {
    EXPECT_TRUE(tovrin::kernels::kernelPathAvailable(KernelPath::Scalar));
    EXPECT_TRUE(tovrin::kernels::kernelPathAvailable(tovrin::kernels::preferredKernelPath()));
#if defined(__x86_64__)
    // The widest path the processor offers is the one preferred; without AVX2 the
    // scalar kernel.
    const KernelPath expected = tovrin::kernels::kernelPathAvailable(KernelPath::Avx512) ? KernelPath::Avx512
                                : tovrin::kernels::kernelPathAvailable(KernelPath::Avx2) ? KernelPath::Avx2
                                                                                         : KernelPath::Scalar;
    EXPECT_EQ(tovrin::kernels::preferredKernelPath(), expected);
#elif defined(__aarch64__)
    // NEON on every aarch64 processor, SVE where the system reports it.
    EXPECT_TRUE(tovrin::kernels::kernelPathAvailable(KernelPath::Neon));
    const KernelPath expected =
        tovrin::kernels::kernelPathAvailable(KernelPath::Sve) ? KernelPath::Sve : KernelPath::Neon;
    EXPECT_EQ(tovrin::kernels::preferredKernelPath(), expected);
#else
    EXPECT_EQ(tovrin::kernels::preferredKernelPath(), KernelPath::Scalar);
#endif
}

}  // namespace
