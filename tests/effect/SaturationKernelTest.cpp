#include "effect/SaturationKernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "framework/FloatingPointEnvironment.h"
#include "support/FloatBits.h"
#include "support/X87Reference.h"

namespace {

using testing_support::bitsOf;
using testing_support::floatFromBits;
using testing_support::sameResult;
using tovrin::DriveCoefficients;
using tovrin::OutputMode;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

DriveCoefficients coefficientsFor(float drive) {
    const tovrin::ProcessingFloatingPointScope scope;
    DriveCoefficients previous;
    previous.linear2 = 7.0f;  // marks "as before"
    previous.cubic2 = -7.0f;
    return tovrin::coefficientsForDrive(drive, previous);
}

float shapeReplacing(float drive, float x) {
    const DriveCoefficients c = coefficientsFor(drive);
    const tovrin::ProcessingFloatingPointScope scope;
    float out = 0.0f, right = 0.0f;
    tovrin::shapeStereoBlock<OutputMode::Replace>(c, &x, &x, &out, &right, 1);
    return out;
}

float shapeAccumulating(float drive, float x, float previous) {
    const DriveCoefficients c = coefficientsFor(drive);
    const tovrin::ProcessingFloatingPointScope scope;
    float out = previous, right = previous;
    tovrin::shapeStereoBlock<OutputMode::Accumulate>(c, &x, &x, &out, &right, 1);
    return out;
}

struct CoefficientCase {
    float drive;
    bool twoStage;
    float linear1, cubic1, linear2, cubic2;  // 7 / -7: kept from before
};

TEST(CoefficientsForDrive, FollowDriveIncludingValuesOutsideTheNominalRange) {
    const CoefficientCase cases[] = {
        {0.0f, false, 1.0f, 0.0f, 7.0f, -7.0f},
        {0.25f, false, 1.25f, 0.25f, 7.0f, -7.0f},
        {0.5f, false, 1.5f, 0.5f, 7.0f, -7.0f},
        {floatFromBits(0x3F000001), true, 1.5f, 0.5f, 1.0f, 5.9604645e-08f},
        {0.75f, true, 1.5f, 0.5f, 1.25f, 0.25f},
        {1.0f, true, 1.5f, 0.5f, 1.5f, 0.5f},
        {2.0f, true, 1.5f, 0.5f, 2.5f, 1.5f},
        {-1.0f, false, 0.0f, -1.0f, 7.0f, -7.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        const DriveCoefficients got = coefficientsFor(c.drive);
        EXPECT_EQ(got.twoStage, c.twoStage);
        EXPECT_EQ(bitsOf(got.linear1), bitsOf(c.linear1));
        EXPECT_EQ(bitsOf(got.cubic1), bitsOf(c.cubic1));
        EXPECT_EQ(bitsOf(got.linear2), bitsOf(c.linear2));
        EXPECT_EQ(bitsOf(got.cubic2), bitsOf(c.cubic2));
    }
}

TEST(CoefficientsForDrive, NaNDriveGivesOneStageOfNaNCoefficients) {
    const DriveCoefficients got = coefficientsFor(kNaN);
    EXPECT_FALSE(got.twoStage);
    EXPECT_TRUE(std::isnan(got.linear1));
    EXPECT_TRUE(std::isnan(got.cubic1));
    EXPECT_EQ(got.linear2, 7.0f);
    EXPECT_EQ(got.cubic2, -7.0f);
}

TEST(ShapeBlock, ReplacingFollowsTheCurveTable) {
    struct Row {
        float drive;
        float outputs[5];  // for inputs 0.5, 1, -1, 2, 3
    };
    const float inputs[5] = {0.5f, 1.0f, -1.0f, 2.0f, 3.0f};
    const Row rows[] = {
        {0.0f, {0.5f, 1.0f, -1.0f, 2.0f, 3.0f}},
        {0.25f, {0.59375f, 1.0f, -1.0f, 0.5f, -3.0f}},
        {0.5f, {0.6875f, 1.0f, -1.0f, -1.0f, -9.0f}},
        {0.75f, {0.77813720703125f, 1.0f, -1.0f, -1.0f, 171.0f}},
        {1.0f, {0.8687744140625f, 1.0f, -1.0f, -1.0f, 351.0f}},
    };
    for (const auto& row : rows) {
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(testing::Message() << "drive " << row.drive << " input " << inputs[i]);
            EXPECT_EQ(bitsOf(shapeReplacing(row.drive, inputs[i])), bitsOf(row.outputs[i]));
            EXPECT_EQ(bitsOf(shapeReplacing(row.drive, -inputs[i])), bitsOf(-row.outputs[i]));
        }
    }
}

TEST(ShapeBlock, RoundingPointsKeepExtendedIntermediates) {
    struct Case {
        const char* what;
        float drive;
        std::uint32_t input;
        bool accumulate;
        std::uint32_t previous;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"stage result not rounded before the output", 0.25f, 0x3DCCCCCD, false, 0, 0x3DFF7CEE},
        {"sum rounded once", 0.25f, 0x3DCCCCCD, true, 0x3DCCCCCD, 0x3E6624DD},
        {"stage 1 stored before stage 2", 1.0f, 0x3EE66666, false, 0, 0x3F51C89D},
        {"64-bit significand, not 53", 0.40625f, 0x3EF9773B, false, 0, 0x3F236039},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const float x = floatFromBits(c.input);
        const float got = c.accumulate ? shapeAccumulating(c.drive, x, floatFromBits(c.previous))
                                       : shapeReplacing(c.drive, x);
        EXPECT_EQ(bitsOf(got), c.expected);
    }
}

TEST(ShapeBlock, SpecialValues) {
    struct Case {
        float drive, input, expected;
    };
    const Case cases[] = {
        {0.25f, 1e20f, -kInf},     // overflow to infinity, not a trap
        {0.0f, kInf, kNaN},        // 0 x infinity in the cubic term
        {0.25f, kInf, -kInf},
        {1.0f, kInf, kInf},
        {0.25f, kNaN, kNaN},
        {kNaN, 0.0f, kNaN},        // NaN drive poisons even silence
        {floatFromBits(0x3F000001), 1.0f, 0.99999994f},
        {floatFromBits(0x3F000001), 0.5f, 0.6875f},
        {2.0f, 0.5f, 1.2313232421875f},
        {-1.0f, 0.5f, 0.125f},
        {-1.0f, 2.0f, 8.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "drive " << c.drive << " input " << c.input);
        EXPECT_TRUE(sameResult(shapeReplacing(c.drive, c.input), c.expected));
    }
}

TEST(ShapeBlock, DriveZeroPassesFiniteSamplesBitForBit) {
    testing_support::SampleSource source(7);
    for (int i = 0; i < 100000; ++i) {
        const float x = source.next();
        if (!std::isfinite(x)) continue;
        ASSERT_EQ(bitsOf(shapeReplacing(0.0f, x)), bitsOf(x)) << x;
    }
    EXPECT_EQ(bitsOf(shapeReplacing(0.0f, -0.0f)), bitsOf(-0.0f));
    EXPECT_EQ(bitsOf(shapeReplacing(0.0f, floatFromBits(1))), 1u);  // smallest subnormal kept
}

TEST(ShapeBlock, AccumulatingAddsOntoTheOutput) {
    EXPECT_EQ(shapeAccumulating(0.25f, 0.5f, 0.25f), 0.84375f);
}

#if TOVRIN_TEST_HAS_X87_REFERENCE
// Many seeded samples, drives in and outside 0..1, against the x87 reference.
TEST(ShapeBlock, MatchesIndependentReferenceOnRandomSamples) {
    testing_support::SampleSource samples(20261222);
    std::mt19937 driveEngine(99);
    std::vector<float> inL(257), inR(257), outL(257), outR(257);
    long mismatches = 0;
    for (int block = 0; block < 2000; ++block) {
        float drive;
        switch (block % 4) {
            case 0: drive = std::uniform_real_distribution<float>(0.0f, 1.0f)(driveEngine); break;
            case 1: drive = std::uniform_real_distribution<float>(-3.0f, 3.0f)(driveEngine); break;
            case 2: drive = floatFromBits(bitsOf(0.5f) + (driveEngine() % 5) - 2); break;
            default: drive = samples.next(); break;
        }
        const reference::Curve curve = reference::curveForDrive(drive);
        const DriveCoefficients c = coefficientsFor(drive);
        ASSERT_EQ(c.twoStage, curve.twoStage);
        const int frames = 1 + static_cast<int>(driveEngine() % 257);
        for (int i = 0; i < frames; ++i) {
            inL[i] = samples.next();
            inR[i] = samples.next();
            outL[i] = samples.next();
            outR[i] = samples.next();
        }
        const std::vector<float> oldL = outL, oldR = outR;
        const bool accumulate = (block & 1) != 0;
        {
            const tovrin::ProcessingFloatingPointScope scope;
            if (accumulate) tovrin::shapeStereoBlock<OutputMode::Accumulate>(c, inL.data(), inR.data(), outL.data(), outR.data(), frames);
            else tovrin::shapeStereoBlock<OutputMode::Replace>(c, inL.data(), inR.data(), outL.data(), outR.data(), frames);
        }
        for (int i = 0; i < frames; ++i) {
            const float wantL = accumulate ? reference::accumulating(curve, inL[i], oldL[i]) : reference::replacing(curve, inL[i]);
            const float wantR = accumulate ? reference::accumulating(curve, inR[i], oldR[i]) : reference::replacing(curve, inR[i]);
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
