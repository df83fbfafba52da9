#include "framework/VSTUtils.h"

#include <cmath>
#include <cstring>

#include "framework/FloatingPointEnvironment.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <langinfo.h>
#include <locale.h>
#endif

namespace tovrin {

namespace {

// The first byte of the decimal symbol of the locale the user set for this
// process; '.' when there is none or it has more than one byte. Leaves the
// process's own locale alone: a plug-in must never call setlocale.
char readDecimalSeparator() noexcept {
#ifdef _WIN32
    char symbol[2] = {0, 0};
    const int written = GetLocaleInfoA(GetThreadLocale(), LOCALE_SDECIMAL, symbol, 2);
    // An empty symbol would put a terminator where the separator goes and cut every
    // fixed-point text short; it counts as unreadable.
    return written > 0 && symbol[0] != '\0' ? symbol[0] : '.';
#else
    // "" resolves LC_ALL, LC_NUMERIC and LANG as the C library does; a locale that
    // is named but not installed makes newlocale fail.
    const locale_t userLocale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    if (userLocale == static_cast<locale_t>(0)) return '.';
    const char* const symbol = nl_langinfo_l(RADIXCHAR, userLocale);
    const char separator = (symbol != nullptr && symbol[0] != '\0' && symbol[1] == '\0') ? symbol[0] : '.';
    freelocale(userLocale);
    return separator;
#endif
}

// Read once, on the thread that loads the library, before `main` can be called.
const char loadedDecimalSeparator = readDecimalSeparator();

// Makes `x` live in memory at this point of the program, so that the arithmetic
// producing or consuming it stays between the floating-point scope's control-word
// writes instead of being moved across them.
template <typename T>
inline void pinToHere(T& x) noexcept {
    __asm__ volatile("" : "+m"(x));
}

std::uint32_t bitsOf(float value) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Zero of either sign or NaN, judged on the bits: a comparison would see a
// subnormal as zero on a thread with denormals-are-zero set.
bool isZeroOrNaN(float value) noexcept {
    const std::uint32_t magnitude = bitsOf(value) & 0x7FFFFFFFu;
    return magnitude == 0 || magnitude > 0x7F800000u;
}

// Greater than zero, plus infinity included, judged on the bits.
bool isPositive(float value) noexcept {
    const std::uint32_t bits = bitsOf(value);
    return bits != 0 && bits <= 0x7F800000u;
}

// The exact decimal expansion of a positive finite float32: value = digits x
// 10^-fractionDigits, digits most significant first without leading zeros. The
// longest expansion, of the float32 values just below 2^-125, has 112 digits.
struct ExactDecimal {
    static constexpr int kMaxDigits = 120;
    char digits[kMaxDigits];
    int count = 0;
    int fractionDigits = 0;
};

// An unsigned integer in base 10^9, least significant limb first, big enough for
// 2^24 x 5^149 (112 digits) and 2^128 (39 digits).
class DecimalAccumulator {
public:
    explicit DecimalAccumulator(std::uint32_t start) noexcept : limbs_{start % kBase, start / kBase}, used_(2) {}

    void multiply(std::uint32_t factor) noexcept {
        std::uint64_t carry = 0;
        for (int i = 0; i < used_; ++i) {
            const std::uint64_t product = std::uint64_t(limbs_[i]) * factor + carry;
            limbs_[i] = static_cast<std::uint32_t>(product % kBase);
            carry = product / kBase;
        }
        while (carry != 0) {
            limbs_[used_++] = static_cast<std::uint32_t>(carry % kBase);
            carry /= kBase;
        }
    }

    // Multiplies by base^count, in steps whose products fit 64 bits with the carry.
    void multiplyByPower(std::uint32_t base, std::uint32_t largestStep, int stepExponent, int count) noexcept {
        for (; count >= stepExponent; count -= stepExponent) multiply(largestStep);
        std::uint32_t rest = 1;
        for (; count > 0; --count) rest *= base;
        if (rest != 1) multiply(rest);
    }

    void writeDigits(ExactDecimal& out) const noexcept {
        int top = used_ - 1;
        while (top > 0 && limbs_[top] == 0) --top;
        char group[9];
        for (int i = top; i >= 0; --i) {
            std::uint32_t limb = limbs_[i];
            for (int d = 8; d >= 0; --d) {
                group[d] = static_cast<char>('0' + limb % 10);
                limb /= 10;
            }
            int first = 0;
            if (i == top)
                while (first < 8 && group[first] == '0') ++first;
            for (int d = first; d < 9; ++d) out.digits[out.count++] = group[d];
        }
    }

private:
    static constexpr std::uint32_t kBase = 1000000000u;
    static constexpr int kMaxLimbs = 14;
    std::uint32_t limbs_[kMaxLimbs];
    int used_;
};

// `magnitudeBits`: the bits of a positive finite nonzero float32.
ExactDecimal exactDecimalOf(std::uint32_t magnitudeBits) noexcept {
    const int biasedExponent = static_cast<int>(magnitudeBits >> 23);
    std::uint32_t significand = magnitudeBits & 0x7FFFFFu;
    int exponent = -149;  // value = significand x 2^exponent
    if (biasedExponent != 0) {
        significand |= 0x800000u;
        exponent = biasedExponent - 150;
    }
    while ((significand & 1u) == 0 && exponent < 0) {
        significand >>= 1;
        ++exponent;
    }
    ExactDecimal out;
    DecimalAccumulator number(significand);
    if (exponent >= 0) {
        number.multiplyByPower(2, 1u << 30, 30, exponent);
    } else {
        // significand x 2^-n = significand x 5^n / 10^n
        number.multiplyByPower(5, 1220703125u, 13, -exponent);
        out.fractionDigits = -exponent;
    }
    number.writeDigits(out);
    return out;
}

// Adds one to a string of decimal digits; true when it carries out of the first.
bool incrementDigits(char* digits, int count) noexcept {
    for (int i = count - 1; i >= 0; --i) {
        if (digits[i] != '9') {
            ++digits[i];
            return false;
        }
        digits[i] = '0';
    }
    return true;
}

// Collects a text and copies it, with its terminator, into the caller's buffer.
class TextWriter {
public:
    void put(char c) noexcept { chars_[length_++] = c; }
    void put(const char* s, int count) noexcept {
        for (int i = 0; i < count; ++i) put(s[i]);
    }
    void putUnsigned(unsigned value) noexcept {
        char digits[20];
        put(digits, writeDecimalDigits(value, digits));
    }
    int length() const noexcept { return length_; }
    void copyTo(char* text) const noexcept {
        std::memcpy(text, chars_, static_cast<std::size_t>(length_));
        text[length_] = '\0';
    }

private:
    char chars_[32];
    int length_ = 0;
};

void writeZero(char separator, char* text) noexcept {
    text[0] = '0';
    text[1] = separator;
    text[2] = '0';
    text[3] = '0';
    text[4] = '\0';
}

constexpr int kSignificantDigits = 18;
constexpr int kDecimals = 2;

}  // namespace

char decimalSeparator() noexcept { return loadedDecimalSeparator; }

void fixedToTextWithSeparator(float value, char separator, char* text) {
    const std::uint32_t bits = bitsOf(value);
    const bool negative = (bits >> 31) != 0;
    const std::uint32_t magnitudeBits = bits & 0x7FFFFFFFu;
    if (magnitudeBits > 0x7F800000u) {
        std::memcpy(text, "NAN", 4);
        return;
    }
    if (magnitudeBits == 0x7F800000u) {
        std::memcpy(text, "INF", 4);
        return;
    }
    if (magnitudeBits == 0) {
        writeZero(separator, text);
        return;
    }

    const ExactDecimal exact = exactDecimalOf(magnitudeBits);
    const int integerDigits = exact.count - exact.fractionDigits;  // may be 0 or less
    // The digit of weight 10^w, zero outside the expansion.
    const auto digitAt = [&exact, integerDigits](int weight) {
        const int index = integerDigits - 1 - weight;
        return (index >= 0 && index < exact.count) ? exact.digits[index] : '0';
    };

    // m rounded to 18 significant digits (halves up; a float32 never sits on a half
    // there) decides between the fixed and the scientific form.
    char significant[kSignificantDigits];
    int decimalExponent = integerDigits - 1;  // the weight of the first digit
    for (int i = 0; i < kSignificantDigits; ++i) significant[i] = digitAt(decimalExponent - i);
    if (digitAt(decimalExponent - kSignificantDigits) >= '5' && incrementDigits(significant, kSignificantDigits)) {
        significant[0] = '1';
        ++decimalExponent;
    }

    TextWriter out;
    if (decimalExponent >= kSignificantDigits) {
        int kept = kSignificantDigits;
        while (kept > 1 && significant[kept - 1] == '0') --kept;
        if (negative) out.put('-');
        out.put(significant[0]);
        if (kept > 1) {
            out.put(separator);
            out.put(significant + 1, kept - 1);
        }
        out.put('E');
        out.putUnsigned(static_cast<unsigned>(decimalExponent));
        out.copyTo(text);
        return;
    }

    // Fixed form: the digits from the integer part's first (or the units) down to
    // hundredths, rounded on the thousandths digit, halves away from zero. One
    // leading '0' takes a carry out of the first digit.
    char rounded[1 + kSignificantDigits + kDecimals];
    const int topWeight = integerDigits > 1 ? integerDigits - 1 : 0;
    int count = 0;
    rounded[count++] = '0';
    for (int weight = topWeight; weight >= -kDecimals; --weight) rounded[count++] = digitAt(weight);
    if (digitAt(-kDecimals - 1) >= '5') incrementDigits(rounded, count);

    int first = 0;
    while (first < count - kDecimals - 1 && rounded[first] == '0') ++first;
    bool allZero = true;
    for (int i = first; i < count; ++i) allZero = allZero && rounded[i] == '0';
    if (allZero) {
        writeZero(separator, text);
        return;
    }
    if (negative) out.put('-');
    out.put(rounded + first, count - kDecimals - first);
    out.put(separator);
    out.put(rounded + count - kDecimals, kDecimals);
    out.copyTo(text);
}

float decibelsOf(float ratio) {
    ProcessingFloatingPointScope scope;
    pinToHere(ratio);
    float decibels = static_cast<float>(20.0L * std::log10(static_cast<long double>(ratio)));
    pinToHere(decibels);
    return decibels;
}

float frequencyOf(float sampleRate, float samples) {
    if (isZeroOrNaN(samples)) return 0.0f;
    ProcessingFloatingPointScope scope;
    pinToHere(sampleRate);
    pinToHere(samples);
    float frequency = static_cast<float>(static_cast<double>(sampleRate) / static_cast<double>(samples));
    pinToHere(frequency);
    return frequency;
}

float millisecondsOf(float samples, float sampleRate) {
    ProcessingFloatingPointScope scope;
    pinToHere(samples);
    pinToHere(sampleRate);
    // The product is exact: 24 by 10 significant bits.
    const double product = static_cast<double>(samples) * 1000.0;
    float milliseconds = static_cast<float>(product / static_cast<double>(sampleRate));
    pinToHere(milliseconds);
    return milliseconds;
}

void fixedToText(float value, char* text) { fixedToTextWithSeparator(value, loadedDecimalSeparator, text); }

void decibelsToText(float value, char* text) {
    if (isPositive(value)) {
        fixedToText(decibelsOf(value), text);
    } else {
        std::memcpy(text, kMinusInfinityDecibelText, sizeof kMinusInfinityDecibelText);
    }
}

void integerToText(std::int32_t value, char* text) {
    if (value >= 100000000) {
        std::memcpy(text, " Huge!  ", 9);
        return;
    }
    // "%7d": |value| with its sign, right-aligned in 7 characters, then cut to 8.
    char field[12];
    int count = 0;
    if (value < 0) field[count++] = '-';
    const std::uint32_t magnitude =
        value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    count += writeDecimalDigits(magnitude, field + count);
    TextWriter out;
    for (int pad = count; pad < 7; ++pad) out.put(' ');
    for (int i = 0; i < count && out.length() < 8; ++i) out.put(field[i]);
    out.copyTo(text);
}

int writeDecimalDigits(std::uint64_t value, char* out) noexcept {
    char reversed[20];
    int count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
    return count;
}

}  // namespace tovrin
