// An independent reference for the drive effect's arithmetic, written directly in
// x87 instructions so that it depends neither on the plug-in's code nor on how the
// compiler treats long double. Every intermediate stays in an x87 register with a
// 64-bit significand; only the values the effect stores are written as float32.
#pragma once

#if defined(__i386__) || defined(__x86_64__)
#define TOVRIN_TEST_HAS_X87_REFERENCE 1

#include <cstdint>

namespace reference {

// Runs the reference at 64-bit precision, round to nearest, all exceptions masked,
// and restores the caller's x87 control word afterwards.
class X87Precision64 {
public:
    X87Precision64() {
        __asm__ volatile("fnstcw %0" : "=m"(saved_));
        const std::uint16_t wanted = 0x037F;
        __asm__ volatile("fldcw %0" : : "m"(wanted));
    }
    ~X87Precision64() { __asm__ volatile("fldcw %0" : : "m"(saved_)); }

private:
    std::uint16_t saved_ = 0;
};

struct Extended80 {
    unsigned char bytes[10];
};

// (linear - (cubic x v) x v) x v, unrounded. v is loaded once, which quiets a signalling
// NaN, and then used from its register; the coefficients are memory operands.
inline Extended80 stage(float linear, float cubic, float v) {
    X87Precision64 precision;
    Extended80 out;
    __asm__ volatile(
        "flds %[v]\n\t"
        "flds %[b]\n\t"
        "fmul %%st(1), %%st\n\t"
        "fmul %%st(1), %%st\n\t"
        "fsubrs %[a]\n\t"
        "fmulp %%st, %%st(1)\n\t"
        "fstpt %[out]\n\t"
        : [out] "=m"(out)
        : [a] "m"(linear), [b] "m"(cubic), [v] "m"(v));
    return out;
}

inline float toFloat(const Extended80& value) {
    X87Precision64 precision;
    float out;
    __asm__ volatile("fldt %[in]\n\tfstps %[out]\n\t" : [out] "=m"(out) : [in] "m"(value));
    return out;
}

// value + addend, rounded once to float32; addend is the memory operand, where a
// signalling NaN loses to a NaN value.
inline float addToFloat(const Extended80& value, float addend) {
    X87Precision64 precision;
    float out;
    __asm__ volatile("fldt %[in]\n\tfadds %[o]\n\tfstps %[out]\n\t"
                     : [out] "=m"(out)
                     : [in] "m"(value), [o] "m"(addend));
    return out;
}

// store((x - offset) x 2), then store(t / 2 + 1) and store(t / 2).
inline void coefficientPair(float x, float offset, float& linear, float& cubic) {
    X87Precision64 precision;
    const float two = 2.0f, one = 1.0f;
    float t;
    __asm__ volatile("flds %[x]\n\tfsubs %[off]\n\tfmuls %[two]\n\tfstps %[t]\n\t"
                     : [t] "=m"(t)
                     : [x] "m"(x), [off] "m"(offset), [two] "m"(two));
    __asm__ volatile(
        "flds %[t]\n\tfdivs %[two]\n\tfadds %[one]\n\tfstps %[lin]\n\t"
        "flds %[t]\n\tfdivs %[two]\n\tfstps %[cub]\n\t"
        : [lin] "=m"(linear), [cub] "=m"(cubic)
        : [t] "m"(t), [two] "m"(two), [one] "m"(one));
}

struct Curve {
    bool twoStage;
    float linear1, cubic1, linear2, cubic2;
};

inline Curve curveForDrive(float drive) {
    Curve c{};
    if (drive > 0.5f) {
        c.twoStage = true;
        c.linear1 = 1.5f;
        c.cubic1 = 0.5f;
        coefficientPair(drive, 0.5f, c.linear2, c.cubic2);
    } else {
        coefficientPair(drive, 0.0f, c.linear1, c.cubic1);
    }
    return c;
}

// The unrounded output for input x.
inline Extended80 shaped(const Curve& c, float x) {
    if (!c.twoStage) return stage(c.linear1, c.cubic1, x);
    return stage(c.linear2, c.cubic2, toFloat(stage(c.linear1, c.cubic1, x)));
}

inline float replacing(const Curve& c, float x) { return toFloat(shaped(c, x)); }
inline float accumulating(const Curve& c, float x, float previous) { return addToFloat(shaped(c, x), previous); }

}  // namespace reference

#else
#define TOVRIN_TEST_HAS_X87_REFERENCE 0
#endif
