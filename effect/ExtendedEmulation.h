// The x87 extended format (64-bit significand) computed with integers, for processors
// without an x87 unit. Every operation gives the value the x87 unit gives with
// 64-bit precision, round-to-nearest-even and every exception masked, bit for bit,
// NaN payloads and signs included; converting to float32 rounds once, to nearest with
// ties to even, subnormals kept, overflow to infinity.
//
// Range: the exponent is a plain 32-bit integer, not the format's 15 bits. Operands
// that come from float32 values through the few products and sums of the shaping
// arithmetic stay far inside the extended range, where the two agree; nothing here
// models extended overflow, underflow or extended subnormals.
//
// All functions are pure and allocation-free, and read no floating-point control
// state, so they give the same result on any processor and in any thread state.
#pragma once

#include <bit>
#include <cstdint>

// The hot operations are forced inline: a stage is a dozen of them per sample, and the
// call overhead would otherwise cost as much as the arithmetic.
#define TOVRIN_SOFT_EXTENDED_INLINE inline __attribute__((always_inline))

namespace tovrin {

struct SoftExtended {
    enum class Kind : std::uint8_t { Zero, Finite, Infinity, NaN };

    Kind kind = Kind::Zero;
    bool negative = false;
    // Finite: the value is significand x 2^exponent, the significand's top bit set.
    std::int32_t exponent = 0;
    // Finite: as above. NaN: the x87 significand (integer bit, quiet bit, payload). The
    // quiet bit is clear only in a signalling NaN from softOperandFromFloat; every
    // operation's result is quiet.
    std::uint64_t significand = 0;

    SoftExtended() = default;
    explicit SoftExtended(float value) noexcept;
    explicit SoftExtended(double value) noexcept;
    explicit operator float() const noexcept;

    friend bool operator==(const SoftExtended&, const SoftExtended&) = default;
};

namespace soft_extended_detail {

constexpr std::uint64_t kTopBit = 0x8000000000000000u;
constexpr std::uint64_t kQuietBit = 0x4000000000000000u;
// What the x87 unit produces for an invalid operation (0 x inf, inf - inf).
constexpr std::uint64_t kDefaultNaNSignificand = kTopBit | kQuietBit;

// A 128-bit unsigned integer: the exact product of two significands, or a sum of two
// aligned significands with 64 bits below them for rounding.
struct Wide {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
};

TOVRIN_SOFT_EXTENDED_INLINE Wide multiplyWide(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return {static_cast<std::uint64_t>(product >> 64), static_cast<std::uint64_t>(product)};
#else
    const std::uint64_t aLow = a & 0xFFFFFFFFu, aHigh = a >> 32;
    const std::uint64_t bLow = b & 0xFFFFFFFFu, bHigh = b >> 32;
    const std::uint64_t lowLow = aLow * bLow;
    const std::uint64_t highLow = aHigh * bLow;
    const std::uint64_t lowHigh = aLow * bHigh;
    const std::uint64_t highHigh = aHigh * bHigh;
    const std::uint64_t middle = (lowLow >> 32) + (highLow & 0xFFFFFFFFu) + (lowHigh & 0xFFFFFFFFu);
    return {highHigh + (highLow >> 32) + (lowHigh >> 32) + (middle >> 32), (middle << 32) | (lowLow & 0xFFFFFFFFu)};
#endif
}

// value >> count, with every bit shifted out ORed into bit 0 ("sticky"), so that the
// rounding that follows still sees whether anything was lost.
TOVRIN_SOFT_EXTENDED_INLINE Wide shiftRightSticky(Wide value, std::int64_t count) noexcept {
    if (count <= 0) return value;
    const bool anySet = (value.high | value.low) != 0;
    if (count >= 128) return {0, anySet ? 1u : 0u};
    Wide result;
    std::uint64_t lost;
    if (count >= 64) {
        const int c = static_cast<int>(count - 64);
        result = {0, c == 0 ? value.high : value.high >> c};
        lost = value.low | (c == 0 ? 0 : value.high << (64 - c));
    } else {
        const int c = static_cast<int>(count);
        result = {value.high >> c, (value.low >> c) | (value.high << (64 - c))};
        lost = value.low << (64 - c);
    }
    if (lost != 0) result.low |= 1;
    return result;
}

// A finite non-zero result: `magnitude` x 2^exponent (magnitude not zero, bit 0 sticky
// where bits were dropped), rounded to a 64-bit significand, ties to even.
TOVRIN_SOFT_EXTENDED_INLINE SoftExtended roundToExtended(bool negative, Wide magnitude,
                                                         std::int64_t exponent) noexcept {
    const int leadingZeros =
        magnitude.high != 0 ? std::countl_zero(magnitude.high) : 64 + std::countl_zero(magnitude.low);
    if (leadingZeros >= 64) {
        magnitude = {magnitude.low << (leadingZeros - 64), 0};
    } else if (leadingZeros > 0) {
        magnitude = {(magnitude.high << leadingZeros) | (magnitude.low >> (64 - leadingZeros)),
                     magnitude.low << leadingZeros};
    }
    exponent -= leadingZeros;
    std::uint64_t significand = magnitude.high;
    const bool roundUp = magnitude.low > kTopBit || (magnitude.low == kTopBit && (significand & 1) != 0);
    if (roundUp && ++significand == 0) {
        significand = kTopBit;
        ++exponent;
    }
    SoftExtended result;
    result.kind = SoftExtended::Kind::Finite;
    result.negative = negative;
    result.exponent = static_cast<std::int32_t>(exponent + 64);
    result.significand = significand;
    return result;
}

inline SoftExtended makeSpecial(SoftExtended::Kind kind, bool negative, std::uint64_t significand = 0) noexcept {
    SoftExtended result;
    result.kind = kind;
    result.negative = negative;
    result.significand = significand;
    return result;
}

// The x87 rule for an operation with a NaN operand: the NaN, quieted; of two NaNs the
// one with the larger significand, quiet bit included, and of two with equal
// significands the positive one. Comparing with the quiet bit is what makes a quiet NaN
// win over a signalling one whatever their payloads (0x7FC00000 over 0x7FA00001).
// Out of line and rare; by value, so that its callers need not keep their operands in
// memory for it (by reference, aarch64 stored every operand of every operation).
inline SoftExtended propagateNaN(SoftExtended a, SoftExtended b) noexcept {
    const bool aNaN = a.kind == SoftExtended::Kind::NaN;
    const bool bNaN = b.kind == SoftExtended::Kind::NaN;
    SoftExtended chosen;
    if (aNaN && bNaN) {
        if (a.significand != b.significand) {
            chosen = a.significand > b.significand ? a : b;
        } else {
            chosen = a;
            chosen.negative = a.negative && b.negative;
        }
    } else {
        chosen = aNaN ? a : b;
    }
    chosen.significand |= kQuietBit;
    return chosen;
}

// |a| < |b| for finite values.
TOVRIN_SOFT_EXTENDED_INLINE bool magnitudeLess(const SoftExtended& a, const SoftExtended& b) noexcept {
    return a.exponent != b.exponent ? a.exponent < b.exponent : a.significand < b.significand;
}

}  // namespace soft_extended_detail

// Widens a float32 exactly, as the x87 load (fld) does: a signalling NaN is quieted.
// An operand an x87 operation takes straight from memory is not: softOperandFromFloat.
TOVRIN_SOFT_EXTENDED_INLINE SoftExtended softFromFloat(float value) noexcept {
    using namespace soft_extended_detail;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const bool negative = (bits >> 31) != 0;
    const std::uint32_t biased = (bits >> 23) & 0xFF;
    const std::uint32_t fraction = bits & 0x7FFFFF;
    if (biased - 1 < 0xFE) [[likely]] {  // normal: (2^23 + fraction) x 2^(biased - 150)
        SoftExtended result;
        result.kind = SoftExtended::Kind::Finite;
        result.negative = negative;
        result.exponent = static_cast<std::int32_t>(biased) - 150 - 40;
        result.significand = static_cast<std::uint64_t>(fraction | 0x800000u) << 40;
        return result;
    }
    if (biased == 0xFF) {
        if (fraction == 0) return makeSpecial(SoftExtended::Kind::Infinity, negative);
        return makeSpecial(SoftExtended::Kind::NaN, negative,
                           kTopBit | kQuietBit | (static_cast<std::uint64_t>(fraction) << 40));
    }
    if (biased == 0 && fraction == 0) return makeSpecial(SoftExtended::Kind::Zero, negative);
    // Normal: (2^23 + fraction) x 2^(biased - 150); subnormal: fraction x 2^-149.
    const std::uint64_t integer = biased != 0 ? (fraction | 0x800000u) : fraction;
    const std::int32_t exponent = biased != 0 ? static_cast<std::int32_t>(biased) - 150 : -149;
    const int shift = std::countl_zero(integer);
    SoftExtended result;
    result.kind = SoftExtended::Kind::Finite;
    result.negative = negative;
    result.exponent = exponent - shift;
    result.significand = integer << shift;
    return result;
}

// Widens a double exactly, as the x87 load (fld m64) does: a signalling NaN is quieted.
// The kernel's runs hand over products of two float32 values this way, which a double
// holds exactly (48 significant bits, exponents far inside its range).
TOVRIN_SOFT_EXTENDED_INLINE SoftExtended softFromDouble(double value) noexcept {
    using namespace soft_extended_detail;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const std::uint32_t biased = static_cast<std::uint32_t>(bits >> 52) & 0x7FF;
    const std::uint64_t fraction = bits & 0xFFFFFFFFFFFFFu;
    if (biased - 1 < 0x7FE) [[likely]] {  // normal: (2^52 + fraction) x 2^(biased - 1075)
        SoftExtended result;
        result.kind = SoftExtended::Kind::Finite;
        result.negative = negative;
        result.exponent = static_cast<std::int32_t>(biased) - 1075 - 11;
        result.significand = (fraction | (std::uint64_t(1) << 52)) << 11;
        return result;
    }
    if (biased == 0x7FF) {
        if (fraction == 0) return makeSpecial(SoftExtended::Kind::Infinity, negative);
        return makeSpecial(SoftExtended::Kind::NaN, negative, kTopBit | kQuietBit | (fraction << 11));
    }
    if (fraction == 0) return makeSpecial(SoftExtended::Kind::Zero, negative);
    const int shift = std::countl_zero(fraction);  // subnormal: fraction x 2^-1074
    SoftExtended result;
    result.kind = SoftExtended::Kind::Finite;
    result.negative = negative;
    result.exponent = -1074 - shift;
    result.significand = fraction << shift;
    return result;
}

// A float32 as an x87 operation sees its memory operand (fadd m32 and the like): widened
// exactly, and a signalling NaN still signalling, so that the NaN rule lets a NaN in the
// register win over it. A load first would quiet it and give it a larger significand.
TOVRIN_SOFT_EXTENDED_INLINE SoftExtended softOperandFromFloat(float value) noexcept {
    SoftExtended result = softFromFloat(value);
    if (result.kind == SoftExtended::Kind::NaN && (std::bit_cast<std::uint32_t>(value) & 0x00400000u) == 0) {
        result.significand &= ~soft_extended_detail::kQuietBit;
    }
    return result;
}

TOVRIN_SOFT_EXTENDED_INLINE SoftExtended softMultiply(const SoftExtended& a, const SoftExtended& b) noexcept {
    using namespace soft_extended_detail;
    using Kind = SoftExtended::Kind;
    const bool negative = a.negative != b.negative;
    if (a.kind == Kind::Finite && b.kind == Kind::Finite) [[likely]] {
        // Both significands have their top bit set, so the product has 127 or 128 bits:
        // at most one place to normalise.
        const Wide product = multiplyWide(a.significand, b.significand);
        const int shift = (product.high >> 63) != 0 ? 0 : 1;
        std::uint64_t significand = (product.high << shift) | ((product.low >> 63) & std::uint64_t(shift));
        const std::uint64_t rest = product.low << shift;
        std::int32_t exponent = a.exponent + b.exponent + 64 - shift;
        if (rest > kTopBit || (rest == kTopBit && (significand & 1) != 0)) {
            if (++significand == 0) {
                significand = kTopBit;
                ++exponent;
            }
        }
        SoftExtended result;
        result.kind = Kind::Finite;
        result.negative = negative;
        result.exponent = exponent;
        result.significand = significand;
        return result;
    }
    if (a.kind == Kind::NaN || b.kind == Kind::NaN) return propagateNaN(a, b);
    if (a.kind == Kind::Infinity || b.kind == Kind::Infinity) {
        if (a.kind == Kind::Zero || b.kind == Kind::Zero) return makeSpecial(Kind::NaN, true, kDefaultNaNSignificand);
        return makeSpecial(Kind::Infinity, negative);
    }
    if (a.kind == Kind::Zero || b.kind == Kind::Zero) return makeSpecial(Kind::Zero, negative);
    return roundToExtended(negative, multiplyWide(a.significand, b.significand), std::int64_t(a.exponent) + b.exponent);
}

TOVRIN_SOFT_EXTENDED_INLINE SoftExtended softAdd(const SoftExtended& a, const SoftExtended& b) noexcept {
    using namespace soft_extended_detail;
    using Kind = SoftExtended::Kind;
    if (a.kind != Kind::Finite || b.kind != Kind::Finite) [[unlikely]] {
        if (a.kind == Kind::NaN || b.kind == Kind::NaN) return propagateNaN(a, b);
        if (a.kind == Kind::Infinity) {
            if (b.kind == Kind::Infinity && a.negative != b.negative) {
                return makeSpecial(Kind::NaN, true, kDefaultNaNSignificand);
            }
            return a;
        }
        if (b.kind == Kind::Infinity) return b;
        // Of two zeros the sum is -0 only when both are -0 (round to nearest).
        if (a.kind == Kind::Zero) return b.kind == Kind::Zero ? makeSpecial(Kind::Zero, a.negative && b.negative) : b;
        return a;
    }

    const bool bLarger = magnitudeLess(a, b);
    const SoftExtended& large = bLarger ? b : a;
    const SoftExtended& small = bLarger ? a : b;
    // Both significands are placed in the top half of 128 bits; the smaller one is
    // shifted right onto the larger one's scale, keeping 64 bits below it and a sticky
    // bit. The larger one's low half is zero.
    const Wide y = shiftRightSticky(Wide{small.significand, 0}, std::int64_t(large.exponent) - small.exponent);
    std::int64_t exponent = std::int64_t(large.exponent) - 64;
    Wide sum;
    if (a.negative == b.negative) {
        sum = {large.significand + y.high, y.low};
        if (sum.high < large.significand) {
            // Carry out of 128 bits: shift it back in.
            sum = shiftRightSticky(sum, 1);
            sum.high |= kTopBit;
            ++exponent;
        }
    } else {
        sum = {large.significand - y.high - (y.low != 0 ? 1 : 0), 0 - y.low};
        if ((sum.high | sum.low) == 0) return makeSpecial(Kind::Zero, false);
    }
    return roundToExtended(large.negative, sum, exponent);
}

// a - b. The NaN rule sees b as it is, not negated, as the x87 subtraction does.
TOVRIN_SOFT_EXTENDED_INLINE SoftExtended softSubtract(const SoftExtended& a, const SoftExtended& b) noexcept {
    if (b.kind == SoftExtended::Kind::NaN) return soft_extended_detail::propagateNaN(a, b);
    SoftExtended negated = b;
    negated.negative = !b.negative;
    return softAdd(a, negated);
}

// Rounds once to the nearest float32, ties to even, subnormals kept, overflow to
// infinity. A NaN keeps its sign and the top 23 bits of its significand, as the x87
// store does.
TOVRIN_SOFT_EXTENDED_INLINE float softToFloat(const SoftExtended& value) noexcept {
    using namespace soft_extended_detail;
    using Kind = SoftExtended::Kind;
    const std::uint32_t sign = value.negative ? 0x80000000u : 0u;
    const std::int32_t top = value.exponent + 63;  // the value lies in [2^top, 2^(top+1))
    if (value.kind == Kind::Finite && top >= -126 && top < 127) [[likely]] {
        // A normal float32 keeps the top 24 of the 64 bits. The rounded significand's
        // bit 23 adds one to the exponent field, so a carry to 2^24 moves to the next
        // binade by itself.
        const std::uint64_t kept = value.significand >> 40;
        const std::uint64_t rest = value.significand & 0xFFFFFFFFFFu;
        const std::uint64_t rounded =
            kept + ((rest > 0x8000000000u || (rest == 0x8000000000u && (kept & 1) != 0)) ? 1 : 0);
        return std::bit_cast<float>(sign | static_cast<std::uint32_t>((std::uint64_t(top + 126) << 23) + rounded));
    }
    switch (value.kind) {
        case Kind::Zero:
            return std::bit_cast<float>(sign);
        case Kind::Infinity:
            return std::bit_cast<float>(sign | 0x7F800000u);
        case Kind::NaN:
            return std::bit_cast<float>(sign | 0x7FC00000u |
                                        static_cast<std::uint32_t>((value.significand >> 40) & 0x7FFFFF));
        case Kind::Finite:
            break;
    }
    // The binade of the largest float32 (a carry may reach infinity), beyond it, and below
    // 2^-126, where the bits that remain above 2^-149 are kept.
    if (top > 127) return std::bit_cast<float>(sign | 0x7F800000u);
    const std::int64_t dropped = top >= -126 ? 40 : 40 + (-126 - top);
    if (dropped > 64) return std::bit_cast<float>(sign);
    const std::uint64_t kept = dropped == 64 ? 0 : value.significand >> dropped;
    const std::uint64_t rest =
        dropped == 64 ? value.significand : value.significand & ((std::uint64_t(1) << dropped) - 1);
    const std::uint64_t half = std::uint64_t(1) << (dropped - 1);
    const std::uint64_t rounded = kept + ((rest > half || (rest == half && (kept & 1) != 0)) ? 1 : 0);
    // Normal: `rounded` is in [2^23, 2^24] and its bit 23 adds one to the exponent field,
    // so a carry to 2^24 moves to the next binade (and from 2^127 to infinity) by itself.
    // Subnormal: `rounded` is the bit pattern, 2^23 being the smallest normal number.
    const std::uint32_t magnitude = top >= -126
                                        ? static_cast<std::uint32_t>(((top + 126) << 23) + std::int64_t(rounded))
                                        : static_cast<std::uint32_t>(rounded);
    return std::bit_cast<float>(sign | magnitude);
}

TOVRIN_SOFT_EXTENDED_INLINE SoftExtended::SoftExtended(float value) noexcept : SoftExtended(softFromFloat(value)) {}
TOVRIN_SOFT_EXTENDED_INLINE SoftExtended::SoftExtended(double value) noexcept : SoftExtended(softFromDouble(value)) {}
TOVRIN_SOFT_EXTENDED_INLINE SoftExtended::operator float() const noexcept { return softToFloat(*this); }

TOVRIN_SOFT_EXTENDED_INLINE SoftExtended operator*(const SoftExtended& a, const SoftExtended& b) noexcept {
    return softMultiply(a, b);
}
TOVRIN_SOFT_EXTENDED_INLINE SoftExtended operator+(const SoftExtended& a, const SoftExtended& b) noexcept {
    return softAdd(a, b);
}
TOVRIN_SOFT_EXTENDED_INLINE SoftExtended operator-(const SoftExtended& a, const SoftExtended& b) noexcept {
    return softSubtract(a, b);
}

}  // namespace tovrin
