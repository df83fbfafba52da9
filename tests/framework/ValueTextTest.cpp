/*
 * Checks the texts made from parameter values: fixed-point numbers, decibels and padded integers.
 * Golden tables fix the exact output first; the fixed-point table also has to be met by a separate
 * reference formatter, which then judges many seeded random values. Integers are compared with
 * printf in the same way. Where x87 and SSE control words exist, the last tests run the value
 * arithmetic under an unusual floating-point state and require the same results, with the caller's
 * state put back.
 */
#include "framework/VSTUtils.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "framework/FloatingPointEnvironment.h"
#include "framework/GuardedText.h"
#include "framework/ReferenceFixedText.h"
#include "support/FloatBits.h"

namespace {

using testing_support::bitsOf;
using testing_support::floatFromBits;
using testing_support::guardedText;
using testing_support::referenceFixedText;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Equal to 2^-149, about 1.4e-45. It has to stay above kFixedCases, which reads it while being
// initialized, since variables in one file are initialized from top to bottom.
const float kSmallestSubnormal = floatFromBits(0x00000001);

std::string fixedText(float value, char separator) {
    return guardedText([&](char* text) { tovrin::fixedToTextWithSeparator(value, separator, text); });
}

// A text written with '.' as it comes out with the separator read at load.
std::string localized(std::string text) {
    for (char& c : text)
        if (c == '.') c = tovrin::decimalSeparator();
    return text;
}

struct FixedCase {
    float value;
    const char* text;  // with the separator '.'
};

// Halves at the thousandths go away from zero: 0.625 gives 0.63, where rounding to even would give
// 0.62. 1.0e18f, which is really 999999984306749440, still has the plain form, and the next
// float32 up switches to an exponent. That form keeps up to 18 significant digits and drops
// trailing zeros, as FLT_MAX shows. Infinity and NaN lose their sign.
const FixedCase kFixedCases[] = {
    {0.0f, "0.00"},
    {-0.0f, "0.00"},
    {0.125f, "0.13"},
    {-0.125f, "-0.13"},
    {0.375f, "0.38"},
    {0.625f, "0.63"},
    {2.5f, "2.50"},
    {2.675f, "2.67"},   // just below 2.675
    {0.995f, "1.00"},   // just above 0.995
    {0.005f, "0.00"},   // just below 0.005
    {-0.004f, "0.00"},  // rounds to zero: no sign
    {-0.006f, "-0.01"},
    {kSmallestSubnormal, "0.00"},
    {-kSmallestSubnormal, "0.00"},
    {1234.5f, "1234.50"},
    {12345678.0f, "12345678.00"},
    {floatFromBits(bitsOf(100000.0f) - 1), "99999.99"},
    {-9999.995f, "-10000.00"},  // just beyond -9999.995
    {1.0e18f, "999999984306749440.00"},
    {floatFromBits(bitsOf(1.0e18f) + 1), "1.00000005302622618E18"},
    {1152921504606846976.0f, "1.15292150460684698E18"},  // 2^60
    {1.0e20f, "1.00000002004087734E20"},
    {-1.0e19f, "-9.99999998050644787E18"},
    {FLT_MAX, "3.4028234663852886E38"},
    {-FLT_MAX, "-3.4028234663852886E38"},
    {kInf, "INF"},
    {-kInf, "INF"},
    {kNaN, "NAN"},
    {-kNaN, "NAN"},
};

TEST(FixedText, GoldenValuesWithPointSeparator) {
    for (const FixedCase& c : kFixedCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fixedText(c.value, '.'), c.text);
    }
}

TEST(FixedText, CommaSeparatorReplacesThePointOnly) {
    const FixedCase cases[] = {
        {0.125f, "0,13"}, {0.0f, "0,00"}, {-1234.5f, "-1234,50"}, {1152921504606846976.0f, "1,15292150460684698E18"},
        {kInf, "INF"},    {kNaN, "NAN"},
    };
    for (const FixedCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fixedText(c.value, ','), c.text);
    }
}

// The three values cover a plain number, the exponent form and a negative number, so the separator
// is checked in both forms.
TEST(FixedText, FreeFunctionUsesTheSeparatorReadAtLoad) {
    for (const float value : {0.125f, 1152921504606846976.0f, -3.5f}) {
        EXPECT_EQ(guardedText([&](char* text) { tovrin::fixedToText(value, text); }),
                  fixedText(value, tovrin::decimalSeparator()));
    }
}

// The test's own formatter must meet the same golden values before it may judge.
TEST(ReferenceFixedText, MeetsTheGoldenValues) {
    for (const FixedCase& c : kFixedCases) EXPECT_EQ(referenceFixedText(c.value, '.'), c.text) << c.text;
}

TEST(ReferenceFixedText, ExpansionAgreesWithTheStandardLibrary) {
    std::mt19937 engine(20261222);
    for (int i = 0; i < 2000; ++i) {
        const float value = std::fabs(floatFromBits(static_cast<std::uint32_t>(engine())));
        if (!std::isfinite(value)) continue;
        char buffer[256];
        // The lowest bit of a float32 is worth 2^-149, which has exactly 149 decimal places, so
        // this precision prints the value without rounding. With at most 39 integer digits and the
        // point, the text needs 189 of the 256 bytes.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 149);
        ASSERT_EQ(result.ec, std::errc());
        std::string expected(buffer, result.ptr);
        // The point stops the trimming, so zeros of the integer part survive: 100.000 becomes
        // "100." here and "100" after the next line.
        expected.erase(expected.find_last_not_of('0') + 1);
        if (expected.back() == '.') expected.pop_back();
        const auto expansion = testing_support::exactExpansion(value);
        std::string got = expansion.integerDigits;
        if (!expansion.fractionDigits.empty()) got += "." + expansion.fractionDigits;
        ASSERT_EQ(got, expected) << "bits 0x" << std::hex << bitsOf(value);
    }
}

// Float32 values of every magnitude, with extra weight where rounding decides:
// exact halves at the thousandths, neighbours of x.xx5, of powers of ten and of the
// form boundaries.
class FixedTextSamples {
public:
    explicit FixedTextSamples(std::uint32_t seed) : engine_(seed) {}

    // Two draws in five return raw bit patterns, which carry their own sign and may be infinite or
    // NaN. The other three build a non-negative value, to which the sign drawn first is applied at
    // the end.
    float next() {
        const bool negative = (engine_() & 1) != 0;
        float v;
        switch (engine_() % 5) {
            case 0:
            case 1:
                return floatFromBits(static_cast<std::uint32_t>(engine_()));
            case 2: {  // n + k/8: ties at the thousandths digit for odd k
                // n stays below 2^20 and the eighths add three bits, so the sum fits the 24-bit
                // significand and the tie is exact, as in 5.125.
                const float n = static_cast<float>(engine_() % (1u << 20));
                v = n + static_cast<float>(engine_() % 8) / 8.0f;
                break;
            }
            case 3: {  // next to a number with five thousandths
                // For example, 250 hundredths become (2500 + 5) / 1000 = 2.505, which is then
                // moved by a few float32 steps to either side of the tie.
                const double hundredths = static_cast<double>(engine_() % 100000000u);
                v = nearby(static_cast<float>((hundredths * 10.0 + 5.0) / 1000.0));
                break;
            }
            default: {
                static constexpr float anchors[] = {1e-3f, 1e-2f, 1.0f,  10.0f, 9999.995f, 100000.0f,
                                                    1e17f, 1e18f, 1e19f, 1e20f, 1e30f,     FLT_MAX};
                // The 12 is the length of anchors and has to change with it.
                v = nearby(anchors[engine_() % 12]);
                break;
            }
        }
        return negative ? -v : v;
    }

private:
    // Moves a positive anchor by -3 to 3 representable values, since neighbouring bit patterns of
    // positive floats are neighbouring numbers. A negative step works through unsigned
    // wrap-around. Stepping up from FLT_MAX would reach infinity or NaN, so the anchor itself is
    // returned then.
    float nearby(float anchor) {
        const std::int32_t ulps = static_cast<std::int32_t>(engine_() % 7) - 3;
        const float v = floatFromBits(bitsOf(anchor) + static_cast<std::uint32_t>(ulps));
        return std::isfinite(v) ? v : anchor;
    }
    std::mt19937 engine_;
};

TEST(FixedText, AgreesWithTheReferenceOverManyValues) {
    FixedTextSamples samples(0x7e57u);
    int mismatches = 0;
    for (int i = 0; i < 60000; ++i) {
        const float value = samples.next();
        const char separator = (i & 1) ? ',' : '.';
        char text[24];
        tovrin::fixedToTextWithSeparator(value, separator, text);
        const std::string expected = referenceFixedText(value, separator);
        // Every mismatch is counted, but only the first ten are reported in detail.
        if (text != expected && ++mismatches <= 10)
            ADD_FAILURE() << "bits 0x" << std::hex << bitsOf(value) << ": " << text << " instead of " << expected;
        // The longest form is a sign, one digit, the separator, 17 digits, E and two exponent
        // digits: 23 characters, which with the terminator fill the 24 bytes of text.
        EXPECT_LE(expected.size(), 23u);
        // Within these bounds the longest texts are like 99999.99 and -9999.99. The float
        // -9999.995f lies just beyond the lower bound and prints as -10000.00, which is nine
        // characters.
        if (value > -9999.995 && value < 100000.0f) {
            EXPECT_LE(expected.size(), 8u) << expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

struct DecibelCase {
    float value;
    const char* text;
};

// The values follow 20 x log10(value): 0.5 gives -6.02 and the smallest subnormal gives -897.07.
// The table is written with a point, so localized adapts it before the comparison.
TEST(DecibelText, GoldenValues) {
    const DecibelCase cases[] = {
        {1.0f, "0.00"},      {10.0f, "20.00"},   {0.5f, "-6.02"},
        {2.0f, "6.02"},      {0.001f, "-60.00"}, {kSmallestSubnormal, "-897.07"},
        {FLT_MAX, "770.64"}, {kInf, "INF"},
    };
    for (const DecibelCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(guardedText([&](char* text) { tovrin::decibelsToText(c.value, text); }), localized(c.text));
    }
}

// Zeros of both signs, negative values down to minus infinity, and NaN all share one fixed text of
// eight bytes. It differs from the fixed-point text, where minus infinity gives INF and NaN gives
// NAN.
TEST(DecibelText, NoLogarithmGivesTheMinusInfinityBytes) {
    const std::string minusInfinity("\x20\x20\x20\x2D\xB0\x20\x20\x20", 8);
    for (const float value : {0.0f, -0.0f, -1.0f, -kSmallestSubnormal, -kInf, kNaN, -kNaN}) {
        EXPECT_EQ(guardedText([&](char* text) { tovrin::decibelsToText(value, text); }), minusInfinity)
            << "bits 0x" << std::hex << bitsOf(value);
    }
}

TEST(DecibelText, EveryPositiveValueFitsEightCharacters) {
    std::mt19937 engine(3);
    for (int i = 0; i < 20000; ++i) {
        // Clearing the sign bit leaves zero, infinity and NaN among the possible inputs, so their
        // texts have to fit as well.
        const float value = floatFromBits(static_cast<std::uint32_t>(engine()) & 0x7FFFFFFFu);
        char text[24];
        tovrin::decibelsToText(value, text);
        EXPECT_LE(std::strlen(text), 8u) << text;
    }
}

struct IntegerCase {
    std::int32_t value;
    const char* text;
};

// Numbers are right-aligned to seven characters. From 100000000 upwards the text is replaced by
// the Huge! form, but a long negative number is cut after eight characters instead, so -12345678
// shows as -1234567.
TEST(IntegerText, GoldenValues) {
    const IntegerCase cases[] = {
        {0, "      0"},         {42, "     42"},        {-5, "     -5"},         {1234567, "1234567"},
        {12345678, "12345678"}, {99999999, "99999999"}, {100000000, " Huge!  "}, {INT32_MAX, " Huge!  "},
        {-1234567, "-1234567"}, {-9999999, "-9999999"}, {-12345678, "-1234567"}, {INT32_MIN, "-2147483"},
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(guardedText([&](char* text) { tovrin::integerToText(c.value, text); }), c.text);
    }
}

TEST(IntegerText, AgreesWithPrintfCutToEightCharacters) {
    std::mt19937 engine(11);
    for (int i = 0; i < 20000; ++i) {
        // log-uniform magnitudes, both signs
        const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(engine()) >> (engine() % 32));
        const std::int32_t n = (engine() & 1) ? value : -value;
        char expected[16];
        std::snprintf(expected, sizeof expected, "%7d", static_cast<int>(n));
        // Cuts longer output to eight characters. A seven-character text has already ended at
        // index 7, so this changes nothing there.
        expected[8] = '\0';
        char text[16];
        tovrin::integerToText(n, text);
        EXPECT_STREQ(text, n >= 100000000 ? " Huge!  " : expected) << n;
    }
}

#if TOVRIN_HAS_X87 && TOVRIN_HAS_MXCSR
// A host UI thread in an odd state: round upwards, 24-bit x87 precision, flush-to-
// zero and denormals-are-zero; optionally with the invalid-operation and divide-by-
// zero traps unmasked.
class OddFloatingPointState {
public:
    static constexpr std::uint16_t kX87 = 0x087F;            // masked, 24-bit, round up
    static constexpr std::uint32_t kMxcsr = 0xDFC0;          // DAZ, FTZ, round up, masked
    static constexpr std::uint32_t kTrappingMxcsr = 0xDD40;  // the same with IM and ZM unmasked
    // The current control words are saved in the initializer list, before the body overwrites
    // them, so the destructor can put them back when the scope ends.
    explicit OddFloatingPointState(std::uint32_t mxcsr)
        : savedX87_(tovrin::readX87ControlWord()), savedMxcsr_(tovrin::readMxcsr()) {
        tovrin::writeX87ControlWord(kX87);
        tovrin::writeMxcsr(mxcsr);
    }
    ~OddFloatingPointState() {
        tovrin::writeMxcsr(savedMxcsr_);
        tovrin::writeX87ControlWord(savedX87_);
    }

private:
    std::uint16_t savedX87_;
    std::uint32_t savedMxcsr_;
};

TEST(ValueArithmetic, DoesNotDependOnTheCallingThreadsFloatingPointState) {
    testing_support::SampleSource source(99);
    std::vector<float> inputs;
    for (int i = 0; i < 4000; ++i) {
        const float v = std::fabs(source.next());
        if (std::isfinite(v) && v != 0.0f) inputs.push_back(v);
    }
    // Makes sure a subnormal is among the inputs, because denormals-are-zero would turn it into
    // zero if the caller's state leaked into the arithmetic.
    inputs.push_back(kSmallestSubnormal);
    const std::size_t n = inputs.size();
    const float rate = 44100.0f;

    // Each input owns three neighbouring slots: decibels, frequency and milliseconds. The expected
    // values are computed before the odd state is set.
    std::vector<float> expected(3 * n), got(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        expected[3 * i] = tovrin::decibelsOf(inputs[i]);
        expected[3 * i + 1] = tovrin::frequencyOf(rate, inputs[i]);
        expected[3 * i + 2] = tovrin::millisecondsOf(inputs[i], rate);
    }
    char decibelsOfSubnormal[24];
    std::uint16_t x87After;
    std::uint32_t mxcsrAfter;
    {
        const OddFloatingPointState odd(OddFloatingPointState::kMxcsr);
        for (std::size_t i = 0; i < n; ++i) {
            got[3 * i] = tovrin::decibelsOf(inputs[i]);
            got[3 * i + 1] = tovrin::frequencyOf(rate, inputs[i]);
            got[3 * i + 2] = tovrin::millisecondsOf(inputs[i], rate);
        }
        // If the subnormal were read as zero, this would write the minus infinity text rather than
        // -897.07.
        tovrin::decibelsToText(kSmallestSubnormal, decibelsOfSubnormal);
        // Both words are read while odd is still alive, since its destructor would hide a state
        // that the calls had failed to put back. The checks wait until the normal state has
        // returned.
        x87After = tovrin::readX87ControlWord();
        mxcsrAfter = tovrin::readMxcsr() & ~0x3Fu;  // the flags may have been raised
    }
    EXPECT_EQ(x87After, OddFloatingPointState::kX87) << "the caller's x87 state was not put back";
    EXPECT_EQ(mxcsrAfter, OddFloatingPointState::kMxcsr) << "the caller's SSE state was not put back";
    EXPECT_EQ(decibelsOfSubnormal, localized("-897.07"));
    int differences = 0;
    for (std::size_t i = 0; i < 3 * n; ++i)
        if (!testing_support::sameResult(expected[i], got[i]) && ++differences <= 5)
            ADD_FAILURE() << "input 0x" << std::hex << bitsOf(inputs[i / 3]) << " result " << i % 3 << ": " << got[i]
                          << " instead of " << expected[i];
    EXPECT_EQ(differences, 0);
}

// Without the effect's own masks, 0/0 and x/0 would raise SIGFPE here.
TEST(ValueArithmetic, DoesNotTrapWhenTheCallerUnmasksExceptions) {
    // Declared outside the scope so that the checks run after the exception masks are restored.
    // 0/0 is an invalid operation and has to give NaN; 512/0 is a division by zero and has to give
    // infinity.
    float zeroByZero, byZero;
    {
        const OddFloatingPointState odd(OddFloatingPointState::kTrappingMxcsr);
        zeroByZero = tovrin::millisecondsOf(0.0f, 0.0f);
        byZero = tovrin::millisecondsOf(512.0f, 0.0f);
    }
    EXPECT_TRUE(std::isnan(zeroByZero));
    EXPECT_EQ(byZero, kInf);
}
#endif

}  // namespace
