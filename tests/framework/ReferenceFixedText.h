// An independent, deliberately simple formatter for the fixed-point text: exact
// decimal digits by repeated doubling and halving of a digit string, then the
// text's rounding rules on those digits. Slow, test-only.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "support/FloatBits.h"

namespace testing_support {

// |value| exactly, as integer digits (no leading zeros, "0" below 1) and fraction
// digits (no trailing zeros). `value` finite.
struct DecimalExpansion {
    std::string integerDigits;
    std::string fractionDigits;
};

inline DecimalExpansion exactExpansion(float value) {
    const std::uint32_t bits = bitsOf(value) & 0x7FFFFFFFu;
    std::uint32_t significand = bits & 0x7FFFFFu;
    int exponent = -149;
    if ((bits >> 23) != 0) {
        significand |= 0x800000u;
        exponent = static_cast<int>(bits >> 23) - 150;
    }
    // digits with the point after `pointAt` of them
    std::string digits = std::to_string(significand);
    std::size_t pointAt = digits.size();
    for (; exponent > 0; --exponent) {
        std::string doubled(digits.size() + 1, '0');
        int carry = 0;
        for (std::size_t i = digits.size(); i-- > 0;) {
            const int d = (digits[i] - '0') * 2 + carry;
            doubled[i + 1] = static_cast<char>('0' + d % 10);
            carry = d / 10;
        }
        doubled[0] = static_cast<char>('0' + carry);
        digits = doubled;
        ++pointAt;
    }
    for (; exponent < 0; ++exponent) {
        std::string halved;
        int remainder = 0;
        for (char c : digits) {
            const int d = remainder * 10 + (c - '0');
            halved += static_cast<char>('0' + d / 2);
            remainder = d % 2;
        }
        if (remainder != 0) halved += '5';
        digits = halved;
    }
    DecimalExpansion out{digits.substr(0, pointAt), digits.substr(pointAt)};
    out.integerDigits.erase(0, out.integerDigits.find_first_not_of('0'));
    if (out.integerDigits.empty()) out.integerDigits = "0";
    const std::size_t lastNonZero = out.fractionDigits.find_last_not_of('0');
    out.fractionDigits.erase(lastNonZero == std::string::npos ? 0 : lastNonZero + 1);
    return out;
}

// Adds one to the decimal number in `digits`, growing it on a carry out.
inline void addOne(std::string& digits) {
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return;
        }
        digits[i] = '0';
    }
    digits.insert(digits.begin(), '1');
}

inline std::string referenceFixedText(float value, char separator) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return "INF";
    const std::string zero = std::string("0") + separator + "00";
    if (value == 0.0f) return zero;
    const std::string sign = std::signbit(value) ? "-" : "";
    const DecimalExpansion m = exactExpansion(value);

    // Significant digits and the power of ten of the first.
    std::string significant;
    int power;
    if (m.integerDigits != "0") {
        significant = m.integerDigits + m.fractionDigits;
        power = static_cast<int>(m.integerDigits.size()) - 1;
    } else {
        const std::size_t firstNonZero = m.fractionDigits.find_first_not_of('0');
        significant = m.fractionDigits.substr(firstNonZero);
        power = -static_cast<int>(firstNonZero) - 1;
    }
    std::string m18 = significant.substr(0, 18);
    m18.resize(18, '0');
    if (significant.size() > 18 && significant[18] >= '5') {
        addOne(m18);
        if (m18.size() > 18) {
            m18.pop_back();
            ++power;
        }
    }

    if (power >= 18) {
        m18.erase(m18.find_last_not_of('0') + 1);
        std::string text = sign + m18.substr(0, 1);
        if (m18.size() > 1) text += separator + m18.substr(1);
        return text + "E" + std::to_string(power);
    }

    std::string hundredths = m.integerDigits + (m.fractionDigits + "00").substr(0, 2);
    if (m.fractionDigits.size() > 2 && m.fractionDigits[2] >= '5') addOne(hundredths);
    if (hundredths.find_first_not_of('0') == std::string::npos) return zero;
    std::string integerPart = hundredths.substr(0, hundredths.size() - 2);
    integerPart.erase(0, integerPart.find_first_not_of('0'));
    if (integerPart.empty()) integerPart = "0";
    return sign + integerPart + separator + hundredths.substr(hundredths.size() - 2);
}

}  // namespace testing_support
