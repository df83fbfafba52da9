/*
 * Pins down integer helpers by exact results: four characters packed into a 32-bit code, a float32
 * multiplied by an integer factor and rounded to 64 bits, and an unsigned number written as
 * decimal digits. Tables of worked values cover the edges of each. The rounding is also swept
 * across the float32 bit patterns and compared with the processor's own conversion, so a change to
 * its rules has to satisfy both the table and the sweep.
 */
#include "framework/VSTUtils.h"

#include "support/FloatBits.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

TEST(FourCharCode, FirstCharacterIsMostSignificant) {
    struct Case {
        const char* chars;
        std::int32_t code;
    };
    // The code for tvrn is 0x7476726E, or 1953919598 in decimal. In the last two cases the first
    // character has its top bit set, which becomes the sign bit, so the codes are negative.
    const Case cases[] = {
        {"VstP", 0x56737450}, {"NoEf", 0x4E6F4566},     {"NvEf", 0x4E764566},
        {"tvrn", 1953919598}, {"\xFF\xFF\xFF\xFF", -1}, {"\x80\0\0\0", INT32_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tovrin::fourCharCode(c.chars[0], c.chars[1], c.chars[2], c.chars[3]), c.code) << c.chars;
    }
}

// The reference: the product in long double (exact for a float32 times a factor of
// up to 32 bits), converted by the processor with invalid operations masked.
std::int64_t referenceNearest(float value, std::uint32_t factor) {
    const long double product = static_cast<long double>(value) * factor;
    // Written as a negated less-than so that a NaN product, which fails the comparison, also
    // leaves here. It must come before llrint, whose result is unspecified outside the 64-bit
    // range.
    if (!(std::fabs(product) < 9223372036854775808.0L)) return INT64_MIN;
    return std::llrint(product);  // the default rounding mode: to nearest, ties to even
}

TEST(NearestIntegerOfProduct, HalvesGoToTheEvenNeighbourAndOutOfRangeGivesTheMostNegative) {
    const float inf = std::numeric_limits<float>::infinity();
    // 0.125 x 100 is 12.5 and goes down to 12, while 0.375 x 100 is 37.5 and goes up to 38.
    const struct {
        float value;
        std::uint32_t factor;
        std::int64_t expected;
    } cases[] = {
        {0.0f, 100, 0},
        {-0.0f, 100, 0},
        {0.125f, 100, 12},
        {0.375f, 100, 38},
        {0.625f, 100, 62},
        {0.875f, 100, 88},
        {-0.005f, 100, 0},
        {-0.25f, 100, -25},
        {0.5f, 1, 0},
        {1.5f, 1, 2},
        {2.5f, 1, 2},
        {-2.5f, 1, -2},
        {0.5f, 32767, 16384},
        {1.5f, 32767, 49150},
        {1e-45f, 100, 0},
        {1.17549435e-38f, 100, 0},
        {16777215.0f, 1, 16777215},
        {1e16f, 100, 1000000027256422400},
        // The largest product below 2^63 and the first one at or beyond it.
        {92233718306963456.0f, 100, 9223371830696345600},
        {92233726896898048.0f, 100, INT64_MIN},
        {-92233726896898048.0f, 100, INT64_MIN},
        {3.4028235e38f, 100, INT64_MIN},
        {inf, 100, INT64_MIN},
        {-inf, 100, INT64_MIN},
        {std::numeric_limits<float>::quiet_NaN(), 100, INT64_MIN},
        {std::numeric_limits<float>::signaling_NaN(), 100, INT64_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tovrin::nearestIntegerOfProduct(c.value, c.factor), c.expected) << c.value << " x " << c.factor;
    }
}

TEST(NearestIntegerOfProduct, AgreesWithTheProcessorsConversionOverEveryExponent) {
    // Every 997th bit pattern covers each exponent with some 16 000 significands,
    // both signs, NaNs and subnormals included.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 997) {
        // The counter is 64 bits wide because a 32-bit one would wrap before it could exceed
        // 0xFFFFFFFF, and the loop would not end.
        const float value = testing_support::floatFromBits(static_cast<std::uint32_t>(bits));
        for (std::uint32_t factor : {1u, 100u, 32767u}) {
            const std::int64_t got = tovrin::nearestIntegerOfProduct(value, factor);
            const std::int64_t want = std::isnan(value) ? INT64_MIN : referenceNearest(value, factor);
            if (got != want) FAIL() << "bits 0x" << std::hex << bits << " x " << std::dec << factor;
        }
    }
}

TEST(DecimalDigits, MostSignificantFirstWithoutLeadingZerosOrTerminator) {
    struct Case {
        std::uint64_t value;
        const char* digits;
    };
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {10, "10"},
        {4294967295u, "4294967295"},
        {9223372036854775808u, "9223372036854775808"},  // the magnitude of the most negative int64
        {18446744073709551615u, "18446744073709551615"},
    };
    for (const auto& c : cases) {
        // The longest value has 20 digits, so at least four filler bytes remain behind the digits
        // to reveal a terminator or an overrun.
        char out[24];
        std::memset(out, 'x', sizeof out);
        const int count = tovrin::writeDecimalDigits(c.value, out);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(count)), c.digits);
        for (std::size_t i = static_cast<std::size_t>(count); i < sizeof out; ++i) {
            EXPECT_EQ(out[i], 'x') << c.digits << ": byte " << i << " written";
        }
    }
}

}  // namespace
