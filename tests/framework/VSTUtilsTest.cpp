#include "framework/VSTUtils.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>

namespace {

TEST(FourCharCode, FirstCharacterIsMostSignificant) {
    struct Case {
        const char* chars;
        std::int32_t code;
    };
    const Case cases[] = {
        {"VstP", 0x56737450}, {"NoEf", 0x4E6F4566}, {"NvEf", 0x4E764566},
        {"tvrn", 1953919598}, {"\xFF\xFF\xFF\xFF", -1},  {"\x80\0\0\0", INT32_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fourCharCode(c.chars[0], c.chars[1], c.chars[2], c.chars[3]), c.code) << c.chars;
    }
}

TEST(NearestInteger, HalvesGoToTheEvenNeighbourWhateverTheRoundingMode) {
    struct Case {
        double value;
        std::int64_t expected;
    };
    const Case cases[] = {
        {0.0, 0},          {-0.0, 0},          {0.5, 0},           {1.5, 2},
        {2.5, 2},          {-0.5, 0},          {-2.5, -2},         {-3.5, -4},
        {12.5, 12},        {87.5, 88},         {2.4999999, 2},     {-2.5000001, -3},
        {16383.5, 16384},  {49150.5, 49150},   {4503599627370497.0, 4503599627370497},
        {9223372036854774784.0, 9223372036854774784},
        {9223372036854775808.0, INT64_MIN},
        {-9223372036854775808.0, INT64_MIN},
        {std::numeric_limits<double>::infinity(), INT64_MIN},
        {std::numeric_limits<double>::quiet_NaN(), INT64_MIN},
    };
    for (int mode : {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        for (const auto& c : cases) {
            volatile double value = c.value;  // computed at run time, under `mode`
            EXPECT_EQ(nearestInteger(value), c.expected) << c.value << " mode " << mode;
        }
    }
    std::fesetround(FE_TONEAREST);
}

}  // namespace
