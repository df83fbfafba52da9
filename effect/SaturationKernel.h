// The drive effect's arithmetic: coefficients from Drive, and the cubic shaping
// stages, as small side-effect-free functions usable without a host.
//
// Arithmetic model: every value read from memory is a float32; every intermediate
// is held with a 64-bit significand (the x87 extended format); only the values that
// are explicitly stored are rounded to float32, once, to nearest with ties to even,
// subnormals kept. The caller must run these under ProcessingFloatingPointScope, which
// gives the thread 64-bit precision, round-to-nearest and no flush-to-zero.
#pragma once

#include <cstdint>
#include <limits>

#include "effect/ExtendedEmulation.h"

// x86 computes the extended intermediates on its x87 unit. Elsewhere long double is not
// that format (aarch64 has a 113-bit software one), so the integer emulation stands in,
// giving the same bits. TOVRIN_FORCE_SOFT_EXTENDED selects the emulation on x86 too, so
// that tests can compare the two there.
#if (defined(__i386__) || defined(__x86_64__)) && !defined(TOVRIN_FORCE_SOFT_EXTENDED)
#define TOVRIN_EXTENDED_IS_X87 1
#else
#define TOVRIN_EXTENDED_IS_X87 0
#endif

namespace tovrin {

#if TOVRIN_EXTENDED_IS_X87
using Extended = long double;
static_assert(std::numeric_limits<Extended>::digits == 64, "x87 extended precision expected");
#else
using Extended = SoftExtended;
#endif

// A sample's arithmetic is forced inline into the loops: with the emulation a stage is
// large enough that the compiler may otherwise call it per sample, and then converts the
// coefficients again inside it each time (aarch64: a fifth of the instructions).
#define TOVRIN_SAMPLE_INLINE inline __attribute__((always_inline))

struct DriveCoefficients {
    bool twoStage = false;  // true when Drive > 0.5: stage 2 is active
    float linear1 = 0.0f;
    float cubic1 = 0.0f;
    float linear2 = 0.0f;  // meaningful only while twoStage
    float cubic2 = 0.0f;
};

// Rounds an intermediate once to the nearest float32.
TOVRIN_SAMPLE_INLINE float store(Extended value) noexcept { return static_cast<float>(value); }

// `value` as an x87 register operand, opaque to the optimiser: arithmetic on it stays on
// the x87 unit. Some steps below give the same result in float32 arithmetic with the
// default SSE settings, and g++ takes them there; SSE depends on MXCSR (flush-to-zero,
// denormals-are-zero) and raises its flags, and the coefficients are computed where
// only the x87 unit is set up for processing.
inline Extended onExtendedUnit(Extended value) noexcept {
#if TOVRIN_EXTENDED_IS_X87
    __asm__("" : "+t"(value));
#endif
    return value;
}

// Coefficients for Drive `drive`. With one stage, linear2 and cubic2 keep the values
// they had in `previous`. Halving is a product with 0.5: exact, and the same value as a
// division by 2 for every operand, NaN and infinity included.
inline DriveCoefficients coefficientsForDrive(float drive, const DriveCoefficients& previous) noexcept {
    DriveCoefficients next = previous;
    const Extended d = onExtendedUnit(Extended(drive));
    // The comparison on the x87 unit too: an SSE one would trap on a NaN where the
    // caller unmasks invalid operations in MXCSR. (The emulation compares no extended
    // values, and its arithmetic is integer work.)
#if TOVRIN_EXTENDED_IS_X87
    const bool twoStage = d > Extended(0.5f);
#else
    const bool twoStage = drive > 0.5f;
#endif
    if (twoStage) {
        next.twoStage = true;
        next.linear1 = 1.5f;
        next.cubic1 = 0.5f;
        const float t = store((d - Extended(0.5f)) * Extended(2.0f));
        const Extended e = onExtendedUnit(Extended(t));
        next.linear2 = store(e * Extended(0.5f) + Extended(1.0f));
        next.cubic2 = store(e * Extended(0.5f));
    } else {
        next.twoStage = false;
        const float t = store(d * Extended(2.0f));
        const Extended e = onExtendedUnit(Extended(t));
        next.linear1 = store(e * Extended(0.5f) + Extended(1.0f));
        next.cubic1 = store(e * Extended(0.5f));
    }
    return next;
}

// One stage, linear x v - cubic x v^3, evaluated in the model's order: ((cubic x v) x v),
// subtracted from linear, times v, nothing rounded to float32; from its first product
// cubic x v (exact: two float32 factors), or from cubic itself.
// The input is widened once by the caller (with the emulation each widening is work).
TOVRIN_SAMPLE_INLINE Extended shapeStageFromProduct(float linear, Extended product, Extended v) noexcept {
    const Extended p = product * v;
    const Extended d = Extended(linear) - p;
    return d * v;
}
TOVRIN_SAMPLE_INLINE Extended shapeStage(float linear, float cubic, float v) noexcept {
    const Extended x(v);
    return shapeStageFromProduct(linear, Extended(cubic) * x, x);
}

// The unrounded output of one sample. With two stages, stage 1's result is stored to
// float32 before stage 2 shapes it.
template <int Stages>
TOVRIN_SAMPLE_INLINE Extended shapeSample(const DriveCoefficients& c, float x) noexcept {
    static_assert(Stages == 1 || Stages == 2);
    if constexpr (Stages == 1) {
        return shapeStage(c.linear1, c.cubic1, x);
    } else {
        return shapeStage(c.linear2, c.cubic2, store(shapeStage(c.linear1, c.cubic1, x)));
    }
}

// value + the float32 at `operand`, as one x87 addition with a memory operand (fadds):
// a signalling NaN there is not quieted first, so a NaN value wins over it. Written out
// because a compiler may otherwise load the operand (quieting it) where it inlines this,
// and which NaN the sum is would then depend on the build.
TOVRIN_SAMPLE_INLINE Extended addFloatOperand(Extended value, const float* operand) noexcept {
#if TOVRIN_EXTENDED_IS_X87
    __asm__("fadds %1" : "+t"(value) : "m"(*operand));
    return value;
#else
    return value + softOperandFromFloat(*operand);
#endif
}

enum class OutputMode { Replace, Accumulate };

// Writes a shaped value: replacing stores it; accumulating adds the sample's present
// value in extended precision, as the addition's memory operand, and stores the sum,
// rounding once.
template <OutputMode Mode>
TOVRIN_SAMPLE_INLINE void writeSample(float* out, Extended y) noexcept {
    if constexpr (Mode == OutputMode::Replace) {
        *out = store(y);
    } else {
        *out = store(addFloatOperand(y, out));
    }
}

// Shapes `frames` stereo samples. Any arrangement of buffers is defined: both inputs of
// a sample are read before either output is written, left is written before right.
// Called from the audio thread; must not allocate.
template <OutputMode Mode, int Stages>
void shapeBlock(const DriveCoefficients& c, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                std::int32_t frames) noexcept {
    for (std::int32_t i = 0; i < frames; ++i) {
        const float xL = inLeft[i];
        const float xR = inRight[i];
        writeSample<Mode>(outLeft + i, shapeSample<Stages>(c, xL));
        writeSample<Mode>(outRight + i, shapeSample<Stages>(c, xR));
    }
}

// One stage from the products cubic x input worked out beforehand (two float32 factors:
// a double holds the product exactly, as the extended format does), for the vector
// kernel's runs on this loop: shapeBlock<Mode, 1>'s values, one extended multiplication
// fewer a sample. The cubic coefficient must not be zero: a NaN product is then a NaN
// input's NaN, quieted, the same in every instruction set (of 0 x infinity Arm makes a
// positive default NaN, the x87 unit a negative one). Called from the audio thread; must
// not allocate.
template <OutputMode Mode>
void shapeBlockFromProducts(float linear, const double* productsLeft, const double* productsRight, const float* inLeft,
                            const float* inRight, float* outLeft, float* outRight, std::int32_t frames) noexcept {
    for (std::int32_t i = 0; i < frames; ++i) {
        const float xL = inLeft[i];
        const float xR = inRight[i];
        writeSample<Mode>(outLeft + i, shapeStageFromProduct(linear, Extended(productsLeft[i]), Extended(xL)));
        writeSample<Mode>(outRight + i, shapeStageFromProduct(linear, Extended(productsRight[i]), Extended(xR)));
    }
}

// The same, with the stage count taken from the coefficients once for the block.
template <OutputMode Mode>
void shapeStereoBlock(const DriveCoefficients& c, const float* inLeft, const float* inRight, float* outLeft,
                      float* outRight, std::int32_t frames) noexcept {
    if (c.twoStage)
        shapeBlock<Mode, 2>(c, inLeft, inRight, outLeft, outRight, frames);
    else
        shapeBlock<Mode, 1>(c, inLeft, inRight, outLeft, outRight, frames);
}

}  // namespace tovrin
