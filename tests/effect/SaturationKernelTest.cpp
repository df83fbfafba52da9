/*
 * Checks the saturation kernel against stored bit patterns, against its variant that takes
 * ready-made products and, where the build has one, against an x87 reference. A drive is first
 * turned into coefficients, which then go to a shaping call, and both steps run inside a
 * ProcessingFloatingPointScope. One-frame helpers let the golden and drive-zero tests treat the
 * kernel as a function of a single float. The block tests keep the old outputs aside, because
 * accumulating reads what the output buffers already hold and overwrites it.
 */
#include "effect/SaturationKernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "framework/FloatingPointEnvironment.h"
#include "support/DriveGoldenValues.h"
#include "support/FloatBits.h"
#include "support/X87Reference.h"

namespace {

using testing_support::bitsOf;
using testing_support::floatFromBits;
using testing_support::sameResult;
using tovrin::DriveCoefficients;
using tovrin::OutputMode;

// The stage-2 fields are set to 7 and -7 before the call, so a test can tell a value that was
// carried over from one that was computed.
DriveCoefficients coefficientsFor(float drive) {
    const tovrin::ProcessingFloatingPointScope scope;
    DriveCoefficients previous;
    previous.linear2 = 7.0f;  // marks "as before"
    previous.cubic2 = -7.0f;
    return tovrin::coefficientsForDrive(drive, previous);
}

// Shapes one sample as a one-frame stereo block. Both channels read the same x and only the left
// result is returned. The coefficients are finished before this function opens its own scope.
float shapeReplacing(float drive, float x) {
    const DriveCoefficients c = coefficientsFor(drive);
    const tovrin::ProcessingFloatingPointScope scope;
    float out = 0.0f, right = 0.0f;
    tovrin::shapeStereoBlock<OutputMode::Replace>(c, &x, &x, &out, &right, 1);
    return out;
}

// Both outputs start at the previous value, since accumulating adds the shaped sample to what it
// finds there.
float shapeAccumulating(float drive, float x, float previous) {
    const DriveCoefficients c = coefficientsFor(drive);
    const tovrin::ProcessingFloatingPointScope scope;
    float out = previous, right = previous;
    tovrin::shapeStereoBlock<OutputMode::Accumulate>(c, &x, &x, &out, &right, 1);
    return out;
}

// Drives and expected coefficients are stored as bit patterns, so no decimal conversion can shift
// a value. The stage-2 fields are compared as raw bits, which also proves that a one-stage drive
// leaves them untouched.
TEST(CoefficientsForDrive, FollowDriveIncludingValuesOutsideTheNominalRange) {
    for (const auto& k : golden::kCoefficients) {
        SCOPED_TRACE(testing::Message() << "drive bits 0x" << std::hex << k.drive);
        const DriveCoefficients got = coefficientsFor(floatFromBits(k.drive));
        EXPECT_EQ(got.twoStage, k.twoStage);
        EXPECT_TRUE(sameResult(got.linear1, floatFromBits(k.linear1)));
        EXPECT_TRUE(sameResult(got.cubic1, floatFromBits(k.cubic1)));
        // With one stage, stage 2 keeps what it had (7 and -7 here).
        EXPECT_EQ(bitsOf(got.linear2), k.twoStage ? k.linear2 : bitsOf(7.0f));
        EXPECT_EQ(bitsOf(got.cubic2), k.twoStage ? k.cubic2 : bitsOf(-7.0f));
    }
}

TEST(ShapeBlock, GivesTheExactValuesOfTheModel) {
    for (const auto& k : golden::kOutputs) {
        SCOPED_TRACE(testing::Message() << k.what << ": drive bits 0x" << std::hex << k.drive << " input 0x"
                                        << k.input);
        const float drive = floatFromBits(k.drive), x = floatFromBits(k.input), expected = floatFromBits(k.expected);
        const float got = k.accumulate ? shapeAccumulating(drive, x, floatFromBits(k.prior)) : shapeReplacing(drive, x);
        EXPECT_TRUE(sameResult(got, expected)) << std::hex << bitsOf(got);
        // Negating the input negates the result only when replacing. When accumulating, the prior
        // value would have to change sign as well for the sum to mirror.
        if (!k.accumulate) {
            EXPECT_TRUE(sameResult(shapeReplacing(drive, -x), -expected)) << "every stage is odd";
        }
    }
}

TEST(ShapeBlock, DriveZeroPassesFiniteSamplesBitForBit) {
    testing_support::SampleSource source(7);
    for (int i = 0; i < 100000; ++i) {
        const float x = source.next();
        // Infinities and NaNs are skipped, so somewhat fewer than 100000 samples may be compared.
        if (!std::isfinite(x)) continue;
        ASSERT_EQ(bitsOf(shapeReplacing(0.0f, x)), bitsOf(x)) << x;
    }
    // Compared as bits because -0.0f == 0.0f holds for floats, so a lost sign would go unnoticed.
    EXPECT_EQ(bitsOf(shapeReplacing(0.0f, -0.0f)), bitsOf(-0.0f));
    EXPECT_EQ(bitsOf(shapeReplacing(0.0f, floatFromBits(1))), 1u);  // smallest subnormal kept
}

// The loop from given products cubic x input (what the vector kernel's runs hand the
// x87 unit or the emulation) against the loop itself, bit for bit, NaN payloads
// included: random bit patterns and the special values onto the same, on one-stage
// Drives' coefficients and on two-stage Drives' last-stage ones (never a zero cubic).
TEST(ShapeBlock, FromProductsGivesTheLoopsBits) {
    static constexpr std::uint32_t kSpecials[] = {0x7FC00000, 0xFFC00000, 0x7FA00001, 0xFFBFFFFF, 0x7FC12345,
                                                  0x7F800000, 0xFF800000, 0x00000000, 0x80000000, 0x00000001,
                                                  0x807FFFFF, 0x7F7FFFFF, 0xFF7FFFFF, 0x3F800000, 0xBF800000};
    // The 15 specials give 15 x 15 = 225 pairs, which fill frames 0 to 224; the other frames up to
    // 2047 are random.
    constexpr std::size_t kCount = std::size(kSpecials);
    testing_support::SampleSource samples(20261227);
    constexpr std::int32_t kFrames = 2048;
    std::vector<float> in[2], old[2];
    for (int ch = 0; ch < 2; ++ch) {
        for (std::int32_t i = 0; i < kFrames; ++i) {
            // Every special value onto every other, then random samples.
            const bool special = static_cast<std::size_t>(i) < kCount * kCount;
            // The input index runs fast and the old-value index slowly. Frame 17 puts special 2
            // (left) or 3 (right) onto special 1, so the channels differ in each special frame
            // while each still meets all the pairs.
            in[ch].push_back(special ? floatFromBits(kSpecials[(i + ch) % kCount]) : samples.next());
            old[ch].push_back(special ? floatFromBits(kSpecials[i / kCount]) : samples.next());
        }
    }
    // Cubic coefficients about 0.05 and 0.3, 0.5 (a power of two: its products are exact
    // in float32 too), and on the last stage about 0.2 and 0.5.
    for (const float drive : {0.05f, 0.3f, 0.5f, 0.7f, 1.0f}) {
        DriveCoefficients c = coefficientsFor(drive);
        // Moves the last stage's coefficients into the stage-1 fields, because the one-stage loop
        // below reads those and the products are built from cubic1. Both sides then shape with the
        // same pair.
        if (c.twoStage) c.linear1 = c.linear2, c.cubic1 = c.cubic2;
        const tovrin::ProcessingFloatingPointScope scope;
        std::vector<double> products[2];
        for (int ch = 0; ch < 2; ++ch) {
            // For finite values the product is exact: two 24-bit significands need at most 48 bits
            // and a double holds 53. Multiplying in float would round here and the two kernels
            // could part.
            for (const float x : in[ch]) products[ch].push_back(static_cast<double>(c.cubic1) * static_cast<double>(x));
        }
        for (const bool accumulate : {false, true}) {
            // Both results start from the same old outputs, and fresh copies are made for each
            // mode so that the replacing run cannot disturb the accumulating one.
            std::vector<float> want[2] = {old[0], old[1]}, got[2] = {old[0], old[1]};
            if (accumulate) {
                tovrin::shapeBlock<OutputMode::Accumulate, 1>(c, in[0].data(), in[1].data(), want[0].data(),
                                                              want[1].data(), kFrames);
                tovrin::shapeBlockFromProducts<OutputMode::Accumulate>(c.linear1, products[0].data(),
                                                                       products[1].data(), in[0].data(), in[1].data(),
                                                                       got[0].data(), got[1].data(), kFrames);
            } else {
                tovrin::shapeBlock<OutputMode::Replace, 1>(c, in[0].data(), in[1].data(), want[0].data(),
                                                           want[1].data(), kFrames);
                tovrin::shapeBlockFromProducts<OutputMode::Replace>(c.linear1, products[0].data(), products[1].data(),
                                                                    in[0].data(), in[1].data(), got[0].data(),
                                                                    got[1].data(), kFrames);
            }
            int mismatches = 0;
            for (int ch = 0; ch < 2; ++ch) {
                for (std::int32_t i = 0; i < kFrames; ++i) {
                    // The counter rises only when the bits differ, because && skips its right side
                    // otherwise. The first three mismatches are described and the rest are just
                    // counted for the check after the loop.
                    if (bitsOf(got[ch][i]) != bitsOf(want[ch][i]) && ++mismatches <= 3) {
                        ADD_FAILURE() << "drive " << drive << (accumulate ? " accumulating" : " replacing") << " input "
                                      << std::hex << bitsOf(in[ch][i]) << " onto " << bitsOf(old[ch][i]) << ": "
                                      << bitsOf(got[ch][i]) << ", the loop " << bitsOf(want[ch][i]);
                    }
                }
            }
            EXPECT_EQ(mismatches, 0) << "drive " << drive << (accumulate ? " accumulating" : " replacing");
        }
    }
}

#if TOVRIN_TEST_HAS_X87_REFERENCE
// Many seeded samples, drives in and outside 0..1, against the x87 reference.
TEST(ShapeBlock, MatchesIndependentReferenceOnRandomSamples) {
    // Samples and drives come from separately seeded generators, so every run repeats the same
    // blocks. The default case below takes its drive from the sample stream, which shifts the
    // samples that follow it.
    testing_support::SampleSource samples(20261222);
    std::mt19937 driveEngine(99);
    std::vector<float> inL(257), inR(257), outL(257), outR(257);
    long mismatches = 0;
    for (int block = 0; block < 2000; ++block) {
        float drive;
        switch (block % 4) {
            case 0:
                drive = std::uniform_real_distribution<float>(0.0f, 1.0f)(driveEngine);
                break;
            case 1:
                drive = std::uniform_real_distribution<float>(-3.0f, 3.0f)(driveEngine);
                break;
            case 2:
                // Picks one of the five floats around 0.5, from two steps below to two above. The
                // bits of 0.5f are 0x3F000000, so the patterns run from 0x3EFFFFFE to 0x3F000002.
                drive = floatFromBits(bitsOf(0.5f) + (driveEngine() % 5) - 2);
                break;
            default:
                drive = samples.next();
                break;
        }
        const reference::Curve curve = reference::curveForDrive(drive);
        const DriveCoefficients c = coefficientsFor(drive);
        // Stops here if the stage counts differ, since every later comparison would then fail for
        // that one reason.
        ASSERT_EQ(c.twoStage, curve.twoStage);
        // Gives 1 to 257 frames, the remainder being 0 to 256, so a block is never empty and never
        // exceeds the 257-element buffers.
        const int frames = 1 + static_cast<int>(driveEngine() % 257);
        for (int i = 0; i < frames; ++i) {
            inL[i] = samples.next();
            inR[i] = samples.next();
            outL[i] = samples.next();
            outR[i] = samples.next();
        }
        // The kernel overwrites outL and outR, and the reference needs the values from before that
        // to accumulate onto.
        const std::vector<float> oldL = outL, oldR = outR;
        const bool accumulate = (block & 1) != 0;
        {
            // The scope covers the kernel call alone and ends with this block, before the
            // reference values are computed.
            const tovrin::ProcessingFloatingPointScope scope;
            if (accumulate)
                tovrin::shapeStereoBlock<OutputMode::Accumulate>(c, inL.data(), inR.data(), outL.data(), outR.data(),
                                                                 frames);
            else
                tovrin::shapeStereoBlock<OutputMode::Replace>(c, inL.data(), inR.data(), outL.data(), outR.data(),
                                                              frames);
        }
        for (int i = 0; i < frames; ++i) {
            const float wantL =
                accumulate ? reference::accumulating(curve, inL[i], oldL[i]) : reference::replacing(curve, inL[i]);
            const float wantR =
                accumulate ? reference::accumulating(curve, inR[i], oldR[i]) : reference::replacing(curve, inR[i]);
            // A frame counts once even if both channels differ, and the first four such frames are
            // printed.
            if (!sameResult(outL[i], wantL) || !sameResult(outR[i], wantR)) {
                if (++mismatches < 5) {
                    ADD_FAILURE() << "drive " << drive << " sample " << i << " input " << inL[i] << "/" << inR[i];
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}
#endif

}  // namespace
