// Small helpers shared by the framework and effect classes: four-character codes
// (and, beside them, the value-to-text helpers).
#pragma once

#include <cstdint>

// Four 8-bit characters to the signed 32-bit code hosts use for identifiers: the
// first character lands in the most significant byte. Never fails; a first
// character of 0x80 or above gives a negative code.
constexpr std::int32_t fourCharCode(char c1, char c2, char c3, char c4) {
    const std::uint32_t bits = (std::uint32_t(std::uint8_t(c1)) << 24) |
                               (std::uint32_t(std::uint8_t(c2)) << 16) |
                               (std::uint32_t(std::uint8_t(c3)) << 8) | std::uint32_t(std::uint8_t(c4));
    return bits >= 0x80000000u ? -std::int32_t(~bits) - 1 : std::int32_t(bits);
}

static_assert(fourCharCode('V', 's', 't', 'P') == 0x56737450);
static_assert(fourCharCode('N', 'o', 'E', 'f') == 0x4E6F4566);
static_assert(fourCharCode('N', 'v', 'E', 'f') == 0x4E764566);
static_assert(fourCharCode('\xFF', '\xFF', '\xFF', '\xFF') == -1);

// The nearest signed 64-bit integer to `exact`, halfway cases to the even one. The
// result does not depend on the thread's rounding mode. A NaN or a magnitude of
// 2^63 or more gives the most negative 64-bit integer, as the processor's own
// conversion does with invalid operations masked.
constexpr std::int64_t nearestInteger(double exact) {
    if (!(exact < 9223372036854775808.0 && exact > -9223372036854775808.0)) return INT64_MIN;
    const std::int64_t truncated = static_cast<std::int64_t>(exact);
    const double fraction = exact - static_cast<double>(truncated);  // exact
    const bool odd = (truncated & 1) != 0;
    if (fraction > 0.5 || (fraction == 0.5 && odd)) return truncated + 1;
    if (fraction < -0.5 || (fraction == -0.5 && odd)) return truncated - 1;
    return truncated;
}

static_assert(nearestInteger(12.5) == 12 && nearestInteger(37.5) == 38);
static_assert(nearestInteger(-0.5) == 0 && nearestInteger(-1.5) == -2);
