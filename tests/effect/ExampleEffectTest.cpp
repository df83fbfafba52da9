/*
 * Checks the numbers an effect produces: the record it sets up, how it stores parameter 0 (Drive),
 * and the samples it gives when replacing and when accumulating. The tests construct effects
 * directly with a null host callback, so the library's entry point plays no part. Samples mostly
 * go through processOneFrame, one stereo frame at a time, after Drive has been set. Results are
 * compared for exact equality, so a change in rounding or in the order of the arithmetic can fail
 * a test.
 */
#include "effect/uExampleEffect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "framework/VSTUtils.h"
#include "support/FloatBits.h"

namespace {

using testing_support::bitsOf;
using testing_support::floatFromBits;

// An effect on which tests may look at the record.
class InspectableEffect : public AExampleEffect {
public:
    InspectableEffect() : AExampleEffect(nullptr) {}
    const AEffect& record() { return *getAeffect(); }
};

// When replacing is false the effect adds to out, so the caller must have filled it beforehand.
// The inputs are copied to locals and never share memory with the outputs.
void processOneFrame(AExampleEffect& fx, float left, float right, float out[2], bool replacing = true) {
    float inL = left, inR = right;
    float* inputs[2] = {&inL, &inR};
    float* outputs[2] = {&out[0], &out[1]};
    if (replacing)
        fx.processReplacing(inputs, outputs, 1);
    else
        fx.process(inputs, outputs, 1);
}

TEST(ExampleEffect, ConfiguresTheRecordAsAStereoReplacingEffect) {
    InspectableEffect fx;
    const AEffect& r = fx.record();
    EXPECT_EQ(r.numPrograms, 1);
    EXPECT_EQ(r.numParams, 1);
    EXPECT_EQ(r.numInputs, 2);
    EXPECT_EQ(r.numOutputs, 2);
    EXPECT_EQ(r.flags, effFlagsCanReplacing);
    EXPECT_EQ(r.uniqueID, tovrin::fourCharCode('t', 'v', 'r', 'n'));
    EXPECT_EQ(fx.getParameter(0), 0.25f);
}

TEST(ExampleEffect, ParameterZeroRoundTripsBitForBitUnclamped) {
    AExampleEffect fx(nullptr);
    const float values[] = {0.0f,
                            -0.0f,
                            1.0f,
                            2.0f,
                            -1.0f,
                            1e-45f,
                            std::numeric_limits<float>::infinity(),
                            floatFromBits(0x7FC01234),
                            floatFromBits(0xFF800001)};
    for (const float v : values) {
        fx.setParameter(0, v);
        // Bits are compared because a NaN equals nothing and -0 equals 0. The expected bits pass
        // through bitsAfterReturn since returning a float on 32-bit x86 can quiet a signalling NaN
        // such as 0xFF800001.
        EXPECT_EQ(bitsOf(fx.getParameter(0)), testing_support::bitsAfterReturn(bitsOf(v))) << std::hex << bitsOf(v);
    }
}

TEST(ExampleEffect, OtherParameterIndicesChangeNothingAndReadZero) {
    AExampleEffect fx(nullptr);
    fx.setParameter(1, 0.9f);
    fx.setParameter(-1, 0.9f);
    EXPECT_EQ(fx.getParameter(0), 0.25f);
    EXPECT_EQ(fx.getParameter(1), 0.0f);
    EXPECT_EQ(fx.getParameter(-1), 0.0f);
}

// A call with no frames still takes up the Drive of its moment (and touches no
// channel); the next call's samples show the coefficients in force.
TEST(ExampleEffect, EveryProcessingCallRefreshesTheCoefficientsEvenWithNoFrames) {
    AExampleEffect fx(nullptr);
    float* none[2] = {nullptr, nullptr};
    // Drive 0.25 gives 1.25x - 0.25x^3, so 0.5 becomes 0.625 - 0.03125 = 0.59375. Above 0.5 a
    // first stage, 1.5x - 0.5x^3, turns 0.5 into 0.6875 before the second. Returning to 0.25 at
    // the end shows that nothing of the earlier Drives remains.
    const struct {
        float drive;
        float halfGives;  // what an input of 0.5 becomes at that Drive
    } steps[] = {{0.25f, 0.59375f}, {0.75f, 0.77813720703125f}, {-1.0f, 0.125f}, {0.25f, 0.59375f}};
    for (const auto& step : steps) {
        fx.setParameter(0, step.drive);
        fx.processReplacing(none, none, 0);
        fx.process(none, none, -5);
        float out[2];
        processOneFrame(fx, 0.5f, -0.5f, out);
        EXPECT_EQ(out[0], step.halfGives) << step.drive;
        EXPECT_EQ(out[1], -step.halfGives) << step.drive;
    }
}

TEST(ExampleEffect, ShapesEachChannelIndependently) {
    AExampleEffect fx(nullptr);
    float out[2];
    processOneFrame(fx, std::numeric_limits<float>::quiet_NaN(), 0.5f, out);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 0.59375f);
    fx.setParameter(0, 1.0f);
    processOneFrame(fx, 0.5f, -0.5f, out);
    EXPECT_EQ(out[0], 0.8687744140625f);
    EXPECT_EQ(out[1], -0.8687744140625f);
}

TEST(ExampleEffect, NaNDriveSilencesNothingButMakesEverySampleNaN) {
    AExampleEffect fx(nullptr);
    fx.setParameter(0, std::numeric_limits<float>::quiet_NaN());
    for (const bool replacing : {true, false}) {
        float out[2] = {0.0f, 0.0f};
        // Even a zero input gives NaN, because zero times a NaN coefficient is NaN.
        processOneFrame(fx, 0.0f, 0.0f, out, replacing);
        EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1])) << replacing;
    }
}

TEST(ExampleEffect, AccumulatingAddsOntoWhatTheOutputHolds) {
    AExampleEffect fx(nullptr);
    float out[2] = {0.25f, -0.25f};
    processOneFrame(fx, 0.5f, -0.5f, out, false);
    // 0.25 already in the buffer plus the shaped 0.59375.
    EXPECT_EQ(out[0], 0.84375f);
    EXPECT_EQ(out[1], -0.84375f);
}

}  // namespace
