// The value-to-text operations of the base effect: what they write and which of
// them go through the virtual table.
#include "framework/DAudioE.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "framework/GuardedText.h"
#include "framework/VSTUtils.h"

namespace {

using testing_support::guardedText;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class PlainEffect : public AudioEffect {
public:
    // The null callback leaves these effects without a host, so the texts depend on the effect
    // alone.
    PlainEffect() : AudioEffect(nullptr, 1, 1) {}
    void process(float**, float**, std::int32_t) override {}
};

// Replaces fixedToText with one that records its argument and writes a marker.
class MarkerTextEffect : public PlainEffect {
public:
    void fixedToText(float value, char* text) override {
        // Logging the argument lets a test check the number computed before formatting, apart from
        // the text made of it.
        values.push_back(value);
        std::strcpy(text, "marker");
    }
    std::vector<float> values;
};

// Reports its own sample rate, whatever setSampleRate stored.
class FixedRateEffect : public PlainEffect {
public:
    float getSampleRate() override { return 48000.0f; }
};

// Expected texts are written with a point and converted here to the separator in use, so the tests
// hold under any locale. Texts without a point, such as INF, pass unchanged.
std::string localized(std::string text) {
    for (char& c : text)
        if (c == '.') c = tovrin::decimalSeparator();
    return text;
}

struct SamplesCase {
    float samples;
    const char* hertz;
    const char* milliseconds;
};

TEST(EffectLengthTexts, AtTheDefaultRate) {
    // Zero samples of either sign give 0.00 hertz, not the infinity a plain division would
    // produce. NaN also gives 0.00 hertz, while the milliseconds carry it through as NAN.
    const SamplesCase cases[] = {
        {0.0f, "0.00", "0.00"},        {-0.0f, "0.00", "0.00"},       {512.0f, "86.13", "11.61"},
        {-512.0f, "-86.13", "-11.61"}, {44100.0f, "1.00", "1000.00"}, {1.0f, "44100.00", "0.02"},
        {1.0e-40f, "INF", "0.00"},  // a quotient beyond the float32 range
        {kNaN, "0.00", "NAN"},
    };
    PlainEffect effect;
    // The table was worked out for this rate, so the test stops here if the default differs.
    ASSERT_EQ(effect.getSampleRate(), 44100.0f);
    for (const SamplesCase& c : cases) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(guardedText([&](char* text) { effect.hertzToText(c.samples, text); }), localized(c.hertz));
        EXPECT_EQ(guardedText([&](char* text) { effect.millisecondsToText(c.samples, text); }),
                  localized(c.milliseconds));
    }
}

// The rate has no special case: 512000 / 0 gives INF, 0 / 0 gives NAN, and as a numerator it gives
// 0 / 512 = 0.00.
TEST(EffectLengthTexts, AtRateZeroFollowIeeeArithmetic) {
    PlainEffect effect;
    effect.setSampleRate(0.0f);
    char text[24];
    effect.millisecondsToText(512.0f, text);
    EXPECT_STREQ(text, "INF");
    effect.millisecondsToText(0.0f, text);
    EXPECT_STREQ(text, "NAN");
    effect.hertzToText(512.0f, text);
    EXPECT_EQ(text, localized("0.00"));
}

TEST(EffectLengthTexts, FollowAReplacedSampleRate) {
    FixedRateEffect effect;
    // Stores a rate that differs from the override. Reading the stored value would give 44100 /
    // 480 = 91.875 hertz, whereas the virtual getter gives 48000 / 480 = 100.
    effect.setSampleRate(44100.0f);
    char text[24];
    effect.hertzToText(480.0f, text);
    EXPECT_EQ(text, localized("100.00"));
    effect.millisecondsToText(48.0f, text);
    EXPECT_EQ(text, localized("1.00"));
}

TEST(EffectLengthTexts, GoThroughAReplacedFixedToText) {
    MarkerTextEffect effect;
    char text[24];
    effect.hertzToText(512.0f, text);
    EXPECT_STREQ(text, "marker");
    effect.millisecondsToText(512.0f, text);
    EXPECT_STREQ(text, "marker");
    // The zero-length case also goes through the virtual call, with 0.0 as its argument, rather
    // than writing a fixed text itself.
    effect.hertzToText(0.0f, text);
    EXPECT_STREQ(text, "marker");
    ASSERT_EQ(effect.values.size(), 3u);
    EXPECT_EQ(effect.values[0], 86.1328125f);
    // This quotient has no exact float value, so the expectation is computed in double and rounded
    // once; 86.1328125 above is exact.
    EXPECT_EQ(effect.values[1], static_cast<float>(512000.0 / 44100.0));
    EXPECT_EQ(effect.values[2], 0.0f);
}

// Unlike the length texts, decibels are formatted without the virtual fixedToText: real numbers
// appear instead of the marker, and nothing is logged. Half amplitude gives 20 * log10(0.5) =
// -6.02.
TEST(EffectDecibelText, IgnoresAReplacedFixedToText) {
    MarkerTextEffect effect;
    char text[24];
    effect.decibelsToText(1.0f, text);
    EXPECT_EQ(text, localized("0.00"));
    effect.decibelsToText(0.5f, text);
    EXPECT_EQ(text, localized("-6.02"));
    EXPECT_TRUE(effect.values.empty());
}

TEST(EffectTexts, PassThroughOperationsWriteTheFreeFunctionsTexts) {
    PlainEffect effect;
    // 0.125 lies exactly between two results and must round up to 0.13, not to the even digit.
    EXPECT_EQ(guardedText([&](char* text) { effect.fixedToText(0.125f, text); }), localized("0.13"));
    EXPECT_EQ(guardedText([&](char* text) { effect.decibelsToText(10.0f, text); }), localized("20.00"));
    EXPECT_EQ(guardedText([&](char* text) { effect.decibelsToText(0.0f, text); }),
              std::string(tovrin::kMinusInfinityDecibelText));
    // The number needs nine characters with its sign, but the text stops at eight, so the last
    // digit is dropped without rounding.
    EXPECT_EQ(guardedText([&](char* text) { effect.integerToText(-12345678, text); }), "-1234567");
}

}  // namespace
