// Small helpers shared by the framework and effect classes: four-character codes,
// rounding to an integer, decimal digits and the value-to-text helpers. All of it lives
// in namespace tovrin, like every helper of the project; only the classes and C entries
// hosts and effect classes know by name (AEffect, AudioEffect, effectDispatcher, ...)
// are global.
#pragma once

#include <bit>
#include <cstdint>

namespace tovrin {

// Four 8-bit characters to the signed 32-bit code hosts use for identifiers: the
// first character lands in the most significant byte. Never fails; a first
// character of 0x80 or above gives a negative code.
constexpr std::int32_t fourCharCode(char c1, char c2, char c3, char c4) {
    const std::uint32_t bits = (std::uint32_t(std::uint8_t(c1)) << 24) | (std::uint32_t(std::uint8_t(c2)) << 16) |
                               (std::uint32_t(std::uint8_t(c3)) << 8) | std::uint32_t(std::uint8_t(c4));
    return bits >= 0x80000000u ? -std::int32_t(~bits) - 1 : std::int32_t(bits);
}

static_assert(fourCharCode('V', 's', 't', 'P') == 0x56737450);
static_assert(fourCharCode('N', 'o', 'E', 'f') == 0x4E6F4566);
static_assert(fourCharCode('N', 'v', 'E', 'f') == 0x4E764566);
static_assert(fourCharCode('\xFF', '\xFF', '\xFF', '\xFF') == -1);

// The nearest signed 64-bit integer to the exact product `value` x `factor`, halfway
// cases to the even one, or the most negative 64-bit integer for a NaN, an infinity
// or a product of magnitude 2^63 or more (what the processor's own conversion gives
// with invalid operations masked). Worked out on the float's bits with integer
// arithmetic alone, so no floating-point setting of the calling thread (rounding
// mode, flush-to-zero, unmasked exceptions) can change the result or trap.
constexpr std::int64_t nearestIntegerOfProduct(float value, std::uint32_t factor) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t biasedExponent = (bits >> 23) & 0xFFu;
    if (biasedExponent == 0xFFu) return INT64_MIN;
    const std::uint64_t significand = (bits & 0x7FFFFFu) | (biasedExponent != 0 ? 0x800000u : 0u);
    // |value| = significand x 2^exponent; the product below has at most 56 bits.
    const int exponent = static_cast<int>(biasedExponent != 0 ? biasedExponent : 1) - 150;
    const std::uint64_t product = significand * factor;
    std::uint64_t magnitude = 0;
    if (exponent >= 0) {
        if (exponent >= 63 || product > (std::uint64_t{INT64_MAX} >> exponent)) return INT64_MIN;
        magnitude = product << exponent;
    } else if (exponent > -64) {
        const int shift = -exponent;
        const std::uint64_t below = product & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        magnitude = product >> shift;
        if (below > half || (below == half && (magnitude & 1) != 0)) ++magnitude;
    }  // else the product is far below one half
    const auto rounded = static_cast<std::int64_t>(magnitude);
    return (bits >> 31) != 0 ? -rounded : rounded;
}

static_assert(nearestIntegerOfProduct(0.125f, 100) == 12 && nearestIntegerOfProduct(0.375f, 100) == 38);
static_assert(nearestIntegerOfProduct(-0.005f, 100) == 0 && nearestIntegerOfProduct(-1.5f, 1) == -2);

// Value-to-text helpers. Each writes one zero-terminated text at the start of `text`
// and nothing past its terminator; the caller provides the room. Thread-safe, no
// allocation, and the result does not depend on the calling thread's floating-point
// state (rounding mode, precision, flush-to-zero).

// The decibel text of a linear amplitude ratio: the fixed-point text of 20 x log10
// of `value`, or the 8-byte minus-infinity text (a minus sign and the byte 0xB0
// between three spaces each side) when `value` is not above 0. Needs 9 bytes.
void decibelsToText(float value, char* text);
// "%f"-style text with exactly two decimals, halves away from zero, the locale's
// decimal separator, "INF" for either infinity and "NAN"; values that round to 10^18
// or more at 18 significant digits in a scientific form such as "1.15292150460684698E18".
// Needs 24 bytes (9 for values above -9999.995 and below 100000).
void fixedToText(float value, char* text);
// "%7d", cut to 8 characters; 100000000 and more give " Huge!  ". Needs 9 bytes.
void integerToText(std::int32_t value, char* text);

// The minus-infinity text of decibelsToText.
inline constexpr char kMinusInfinityDecibelText[] = "   -\xB0   ";
static_assert(sizeof kMinusInfinityDecibelText == 9);

// Writes the decimal digits of `value` at `out`, most significant first, without
// leading zeros ("0" for 0) and without a terminator; returns how many (1 to 20).
int writeDecimalDigits(std::uint64_t value, char* out) noexcept;

// The decimal separator read from the user's locale when the library was loaded,
// '.' when it could not be read or has more than one byte. Never changes.
char decimalSeparator() noexcept;

// fixedToText with the separator given, for callers that must not depend on the
// locale (tests, diagnostics).
void fixedToTextWithSeparator(float value, char separator, char* text);

// The numbers behind the decibel, hertz and millisecond texts: evaluated in
// extended or double precision and rounded once to float32, in a fixed
// floating-point environment whatever the caller's.
float decibelsOf(float ratio);                          // 20 x log10(ratio); ratio > 0
float frequencyOf(float sampleRate, float samples);     // sampleRate / samples
float millisecondsOf(float samples, float sampleRate);  // samples x 1000 / sampleRate

}  // namespace tovrin
