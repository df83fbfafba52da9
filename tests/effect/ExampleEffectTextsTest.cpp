/*
 * Checks the texts an effect writes into buffers supplied by the host: program name, parameter
 * name, label and value display. Each text goes into a TextBuffer prefilled with a marker byte, so
 * a test sees both the text and any write beyond its terminator. The display tests set Drive first
 * and expect two spaces followed by Drive times 100 as a whole number. One of them repeats this
 * under altered floating-point settings, which are in force only around the display call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "effect/uExampleEffect.h"
#include "support/FloatBits.h"
#include "support/HostileFloatingPoint.h"

namespace {

// Nonzero, so it cannot pass for a terminator, and the letter Z, which occurs in none of the
// expected texts.
constexpr char kUntouched = '\x5A';

struct TextBuffer {
    // The longest text expected here is 63 characters plus its terminator, which leaves 32 marker
    // bytes to reveal an overrun.
    char bytes[96];
    TextBuffer() { std::memset(bytes, kUntouched, sizeof bytes); }
    // The text and its terminator, and every byte after them left alone.
    void expectExactly(const std::string& text) const {
        EXPECT_EQ(std::string(bytes), text);
        // Starts one past the terminator, which sits at index text.size().
        for (std::size_t i = text.size() + 1; i < sizeof bytes; ++i) {
            ASSERT_EQ(bytes[i], kUntouched) << "byte " << i << " after \"" << text << "\"";
        }
    }
    void expectUntouched() const {
        for (char b : bytes) ASSERT_EQ(b, kUntouched);
    }
};

TEST(ExampleEffectTexts, ANewInstanceShowsItsNamesAndDefaultValue) {
    AExampleEffect fx(nullptr);
    TextBuffer program, name, label, display;
    fx.getProgramName(program.bytes);
    fx.getParamName(0, name.bytes);
    fx.getParamLabel(0, label.bytes);
    fx.getParamDisplay(0, display.bytes);
    program.expectExactly("Default");
    // The spaces around the name and the label are part of the text and are compared too.
    name.expectExactly(" Drive  ");
    label.expectExactly("  %    ");
    display.expectExactly("  25");
}

TEST(ExampleEffectTexts, DisplayIsTheNearestWholePercentHalvesToEven) {
    // True halves go to the even number: 12.5 to 12, 37.5 to 38. 0.025f lies just above 0.025 and
    // 0.015f just below 0.015, so they give 3 and 1; a product rounded to float first would be
    // exactly 2.5 and 1.5 and show 2 for both. Infinity and NaN show -2^63, the value x86
    // conversions give for anything that does not fit 64 bits.
    const struct {
        float drive;
        const char* text;
    } cases[] = {
        {0.0f, "  0"},
        {0.5f, "  50"},
        {1.0f, "  100"},
        {2.0f, "  200"},
        {0.125f, "  12"},
        {0.375f, "  38"},
        {0.625f, "  62"},
        {0.875f, "  88"},
        {0.025f, "  3"},
        {0.015f, "  1"},
        {0.005f, "  0"},
        {0.995f, "  100"},
        {-0.0f, "  0"},
        {-0.004f, "  0"},
        {-0.25f, "  -25"},
        {-0.006f, "  -1"},
        {1e-45f, "  0"},
        {1e16f, "  1000000027256422400"} /* 1e16f is 10000000272564224 */,
        {std::numeric_limits<float>::infinity(), "  -9223372036854775808"},
        {std::numeric_limits<float>::quiet_NaN(), "  -9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        AExampleEffect fx(nullptr);
        fx.setParameter(0, c.drive);
        TextBuffer display;
        fx.getParamDisplay(0, display.bytes);
        display.expectExactly(c.text);
    }
}

// The host may ask for the display on a thread of its own settings: exceptions
// unmasked, another rounding mode, flush-to-zero. Every Drive keeps its text there,
// with nothing trapped, no flag left raised and no control word changed.
TEST(ExampleEffectTexts, DisplayIsTheSameWhateverTheThreadsFloatingPointSettings) {
    using testing_support::floatFromBits;
    const std::string mostNegative = "  -9223372036854775808";
    // The two Drives around 2^63 are neighbouring floats, 2^33 apart: the lower one times 100
    // still fits a signed 64-bit integer, the upper one does not. The halves, such as 12.5, would
    // change under another rounding mode.
    const struct {
        float drive;
        std::string text;
    } cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), mostNegative},
        {floatFromBits(0xFFC00001u), mostNegative},  // negative quiet NaN
        {std::numeric_limits<float>::signaling_NaN(), mostNegative},
        {std::numeric_limits<float>::infinity(), mostNegative},
        {-std::numeric_limits<float>::infinity(), mostNegative},
        {3.4028235e38f, mostNegative},
        {92233726896898048.0f, mostNegative},  // the first Drive whose percentage reaches 2^63
        {92233718306963456.0f, "  9223371830696345600"},
        {-92233718306963456.0f, "  -9223371830696345600"},
        {1e-45f, "  0"},
        {-1e-45f, "  0"},
        {1.17549435e-38f, "  0"},
        {0.125f, "  12"},
        {0.375f, "  38"},
        {-0.125f, "  -12"},
        {0.875f, "  88"},
        {0.25f, "  25"},
    };
    for (const auto& setting : testing_support::hostileFloatingPointSettings()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(setting.name) + ", drive bits " +
                         std::to_string(testing_support::bitsOf(c.drive)));
            AExampleEffect fx(nullptr);
            fx.setParameter(0, c.drive);
            TextBuffer display;
            testing_support::FloatingPointState before, after;
            {
                // The state is read after the setting is applied, so the comparison is against the
                // host's altered state. The scope ends before the checks, which keeps the test
                // framework's own code out of that setting.
                const testing_support::ScopedFloatingPointSetting hostThread(setting);
                before = testing_support::FloatingPointState::current();
                fx.getParamDisplay(0, display.bytes);
                after = testing_support::FloatingPointState::current();
            }
            EXPECT_TRUE(before == after) << "the display changed the thread's floating-point state";
            display.expectExactly(c.text);
        }
    }
}

TEST(ExampleEffectTexts, OnlyParameterZeroHasANameAndADisplay) {
    AExampleEffect fx(nullptr);
    for (std::int32_t index : {1, -1, 7}) {
        TextBuffer name, display, label;
        fx.getParamName(index, name.bytes);
        fx.getParamDisplay(index, display.bytes);
        fx.getParamLabel(index, label.bytes);
        name.expectUntouched();
        display.expectUntouched();
        // The label ignores the index, unlike the name and the display, which leave the buffer
        // alone.
        label.expectExactly("  %    ");
    }
}

// 63 characters and a terminator make 64 bytes. A name of exactly 63 comes back whole, one of 100
// loses its last 37, and an empty name stays empty instead of falling back to the default.
TEST(ExampleEffectTexts, ProgramNameKeepsAtMost63Characters) {
    const std::string longName(100, 'n');
    const struct {
        std::string set, get;
    } cases[] = {
        {"Warm", "Warm"}, {"", ""}, {longName, longName.substr(0, 63)}, {std::string(63, 'x'), std::string(63, 'x')}};
    for (const auto& c : cases) {
        AExampleEffect fx(nullptr);
        // A copy, because c.set is const and the call is given a pointer to writable characters.
        std::string in = c.set;
        fx.setProgramName(in.data());
        // Selecting the only program must not bring back its default name.
        fx.setProgram(0);
        TextBuffer out;
        fx.getProgramName(out.bytes);
        out.expectExactly(c.get);
    }
    // Renaming the earlier instances must not show in a new one: the name belongs to the instance.
    AExampleEffect fresh(nullptr);
    TextBuffer out;
    fresh.getProgramName(out.bytes);
    out.expectExactly("Default");
}

}  // namespace
