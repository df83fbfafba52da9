// The integer emulation of the extended format: against the x87 unit bit for bit where
// there is one, and everywhere against exact values worked out by hand.
#include "effect/ExtendedEmulation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "effect/SaturationKernel.h"
#include "framework/FloatingPointEnvironment.h"
#include "support/DriveGoldenValues.h"
#include "support/NaNOperands.h"
#include "support/RenderChecksum.h"

namespace {

using tovrin::DriveCoefficients;
using tovrin::SoftExtended;

float floatFromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
// Puts `bits` into a float variable of the caller's. Values that may be signalling NaNs
// take this way rather than floatFromBits: on 32-bit x86 a float returned by value passes
// through the x87 unit, whose load quiets a signalling NaN.
void setBits(float& value, std::uint32_t bits) { std::memcpy(&value, &bits, sizeof value); }

// A float32 as the x87 unit holds it when it is the memory operand of an operation, or
// the emulation a register holding such a value: exact, and a signalling NaN still
// signalling (quiet bit clear). Built from the bits, independently of the emulation.
SoftExtended heldOperand(std::uint32_t bits) {
    const std::uint32_t fraction = bits & 0x7FFFFFu;
    if ((bits & 0x7F800000u) != 0x7F800000u || fraction == 0) return tovrin::softFromFloat(floatFromBits(bits));
    SoftExtended nan;
    nan.kind = SoftExtended::Kind::NaN;
    nan.negative = (bits >> 31) != 0;
    nan.significand = 0x8000000000000000u | (static_cast<std::uint64_t>(fraction) << 40);
    return nan;
}

// The arithmetic model written out step by step in the emulation, independently of the
// kernel: the reference the kernel is held to on every processor.
SoftExtended softStage(float linear, float cubic, float v) {
    const SoftExtended x = tovrin::softFromFloat(v);
    SoftExtended p = tovrin::softMultiply(tovrin::softFromFloat(cubic), x);
    p = tovrin::softMultiply(p, x);
    return tovrin::softMultiply(tovrin::softSubtract(tovrin::softFromFloat(linear), p), x);
}

DriveCoefficients softCoefficients(float drive, DriveCoefficients c) {
    const SoftExtended half = tovrin::softFromFloat(0.5f), two = tovrin::softFromFloat(2.0f);
    const SoftExtended one = tovrin::softFromFloat(1.0f);
    const SoftExtended d = tovrin::softFromFloat(drive);
    auto fromT = [&](float t, float& linear, float& cubic) {
        const SoftExtended halfT = tovrin::softMultiply(tovrin::softFromFloat(t), half);
        linear = tovrin::softToFloat(tovrin::softAdd(halfT, one));
        cubic = tovrin::softToFloat(halfT);
    };
    if (drive > 0.5f) {
        c.twoStage = true;
        c.linear1 = 1.5f;
        c.cubic1 = 0.5f;
        fromT(tovrin::softToFloat(tovrin::softMultiply(tovrin::softSubtract(d, half), two)), c.linear2, c.cubic2);
    } else {
        c.twoStage = false;
        fromT(tovrin::softToFloat(tovrin::softMultiply(d, two)), c.linear1, c.cubic1);
    }
    return c;
}

float softOutput(const DriveCoefficients& c, bool accumulate, float x, float prior) {
    SoftExtended y = softStage(c.linear1, c.cubic1, x);
    if (c.twoStage) y = softStage(c.linear2, c.cubic2, tovrin::softToFloat(y));
    // The old output is the memory operand of the addition: a signalling NaN there is not
    // quieted by a load first.
    if (accumulate) y = tovrin::softAdd(y, tovrin::softOperandFromFloat(prior));
    return tovrin::softToFloat(y);
}

// The kernel, on one sample, in whichever representation this build uses.
float kernelOutput(const DriveCoefficients& c, bool accumulate, float x, float prior) {
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    float out = prior, right = prior;
    using tovrin::OutputMode;
    if (c.twoStage) {
        accumulate ? tovrin::shapeBlock<OutputMode::Accumulate, 2>(c, &x, &x, &out, &right, 1)
                   : tovrin::shapeBlock<OutputMode::Replace, 2>(c, &x, &x, &out, &right, 1);
    } else {
        accumulate ? tovrin::shapeBlock<OutputMode::Accumulate, 1>(c, &x, &x, &out, &right, 1)
                   : tovrin::shapeBlock<OutputMode::Replace, 1>(c, &x, &x, &out, &right, 1);
    }
    EXPECT_EQ(bitsOf(out), bitsOf(right)) << "left and right channel differ";
    return out;
}

DriveCoefficients kernelCoefficients(float drive) {
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    return tovrin::coefficientsForDrive(drive, DriveCoefficients{});
}

// ---------------------------------------------------------------------------------------
// Exact values, on every processor.

bool sameResult(std::uint32_t a, std::uint32_t b) {
    const auto isNaN = [](std::uint32_t bits) { return (bits & 0x7FFFFFFFu) > 0x7F800000u; };
    return a == b || (isNaN(a) && isNaN(b));
}

TEST(ExtendedEmulationGolden, CoefficientsForEdgeDrives) {
    for (const golden::Coefficients& k : golden::kCoefficients) {
        const float drive = floatFromBits(k.drive);
        for (const DriveCoefficients& c : {softCoefficients(drive, {}), kernelCoefficients(drive)}) {
            SCOPED_TRACE(testing::Message() << "drive bits 0x" << std::hex << k.drive);
            EXPECT_EQ(c.twoStage, k.twoStage);
            EXPECT_TRUE(sameResult(bitsOf(c.linear1), k.linear1));
            EXPECT_TRUE(sameResult(bitsOf(c.cubic1), k.cubic1));
            if (k.twoStage) {
                EXPECT_EQ(bitsOf(c.linear2), k.linear2);
                EXPECT_EQ(bitsOf(c.cubic2), k.cubic2);
            }
        }
    }
}

TEST(ExtendedEmulationGolden, OutputsAndRoundingPoints) {
    for (const golden::Output& k : golden::kOutputs) {
        SCOPED_TRACE(testing::Message() << k.what << ": drive bits 0x" << std::hex << k.drive << " input 0x"
                                        << k.input);
        const float drive = floatFromBits(k.drive);
        const DriveCoefficients c = softCoefficients(drive, {});
        const float x = floatFromBits(k.input), prior = floatFromBits(k.prior);
        EXPECT_TRUE(sameResult(bitsOf(softOutput(c, k.accumulate, x, prior)), k.expected));
        EXPECT_TRUE(sameResult(bitsOf(kernelOutput(kernelCoefficients(drive), k.accumulate, x, prior)), k.expected));
    }
}

TEST(ExtendedEmulationGolden, StageOneStoresItsResult) {
    // Stage 1 at drive 1 stores 0.6294375 (0x3F2122D1) for the input 0.45.
    EXPECT_EQ(bitsOf(tovrin::softToFloat(softStage(1.5f, 0.5f, floatFromBits(0x3EE66666u)))), 0x3F2122D1u);
}

// Single operations on special and boundary operands, as the x87 unit answers them.
enum class Op { Multiply, Add, Subtract };
struct OperationCase {
    Op op;
    std::uint32_t a, b;
    std::uint32_t expected;  // the result stored to float32
};

SoftExtended emulated(Op op, const SoftExtended& a, const SoftExtended& b) {
    return op == Op::Multiply ? tovrin::softMultiply(a, b)
           : op == Op::Add    ? tovrin::softAdd(a, b)
                              : tovrin::softSubtract(a, b);
}

TEST(ExtendedEmulationGolden, SpecialOperandsAndStoreBoundaries) {
    const OperationCase cases[] = {
        {Op::Multiply, 0x7F800000u, 0x00000000u, 0xFFC00000u},  // inf x 0: the x87 default NaN
        {Op::Subtract, 0x7F800000u, 0x7F800000u, 0xFFC00000u},  // inf - inf
        {Op::Add, 0xFF800000u, 0x7F800000u, 0xFFC00000u},       // -inf + inf
        {Op::Subtract, 0x7F800000u, 0xFF800000u, 0x7F800000u},  // inf - -inf
        {Op::Multiply, 0x7FC01234u, 0x3F800000u, 0x7FC01234u},  // a NaN keeps its payload
        {Op::Multiply, 0x7F800001u, 0x3F800000u, 0x7FC00001u},  // and is quieted
        {Op::Subtract, 0x3F800000u, 0xFFC00005u, 0xFFC00005u},  // subtraction keeps the NaN's sign
        {Op::Add, 0x7FC00001u, 0xFFC00002u, 0xFFC00002u},       // two NaNs: larger significand
        {Op::Add, 0xFFC00003u, 0x7FC00003u, 0x7FC00003u},       // equal: the positive one
        {Op::Add, 0x80000000u, 0x80000000u, 0x80000000u},       // -0 + -0 = -0
        {Op::Subtract, 0x80000000u, 0x00000000u, 0x80000000u},  // -0 - 0 = -0
        {Op::Subtract, 0x3F800000u, 0x3F800000u, 0x00000000u},  // 1 - 1 = +0
        {Op::Multiply, 0x80000000u, 0x3F800000u, 0x80000000u},  // -0 x 1
        {Op::Multiply, 0x00000001u, 0x3F000000u, 0x00000000u},  // 2^-150: tie, to even (0)
        {Op::Multiply, 0x00000003u, 0x3F000000u, 0x00000002u},  // 1.5 x 2^-149: tie, to even (2)
        {Op::Multiply, 0x00000001u, 0x3F400000u, 0x00000001u},  // 0.75 x 2^-149: up
        {Op::Multiply, 0x00000001u, 0x3E800000u, 0x00000000u},  // 0.25 x 2^-149: down
        {Op::Multiply, 0x007FFFFFu, 0x3F800001u, 0x00800000u},  // largest subnormal rounds up to normal
        {Op::Multiply, 0x7F7FFFFFu, 0x3F800001u, 0x7F800000u},  // just past the largest: inf
        {Op::Multiply, 0x7F7FFFFFu, 0x40000000u, 0x7F800000u},  // overflow of float32 only
        {Op::Multiply, 0x7F7FFFFFu, 0xC0000000u, 0xFF800000u},
        {Op::Add, 0x3F800000u, 0x33800000u, 0x3F800000u},  // 1 + 2^-24: tie, to even
        {Op::Add, 0x3F800001u, 0x33800000u, 0x3F800002u},  // odd + half: up
        {Op::Add, 0x7F7FFFFFu, 0x73000000u, 0x7F800000u},  // FLT_MAX + half an ulp: tie, to inf
        {Op::Add, 0x7F7FFFFFu, 0x72800000u, 0x7F7FFFFFu},
        {Op::Subtract, 0x00800000u, 0x00000001u, 0x007FFFFFu},  // into the subnormals, exactly
    };
    for (const OperationCase& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "a 0x" << k.a << " b 0x" << k.b);
        const SoftExtended a = tovrin::softFromFloat(floatFromBits(k.a));
        const SoftExtended b = tovrin::softFromFloat(floatFromBits(k.b));
        EXPECT_EQ(bitsOf(tovrin::softToFloat(emulated(k.op, a, b))), k.expected);
    }
}

// NaNs meeting in one operation: `a` held in a register, `b` a float32 memory operand,
// a signalling NaN still signalling in either (see heldOperand). The x87 unit passes on
// a NaN beside a number; of a quiet and a signalling NaN the quiet one; of two of the same
// kind the one with the larger significand, of equal significands the positive one;
// always quieted.
constexpr OperationCase kNaNOperations[] = {
    // quiet with quiet
    {Op::Add, 0x7FC00001u, 0x7FC00002u, 0x7FC00002u},
    {Op::Add, 0x7FC00002u, 0x7FC00001u, 0x7FC00002u},
    {Op::Multiply, 0xFFC00000u, 0x7FC00000u, 0x7FC00000u},  // equal: the positive one
    {Op::Multiply, 0x7FC00000u, 0xFFC00000u, 0x7FC00000u},
    {Op::Subtract, 0xFFC01234u, 0xFFC01234u, 0xFFC01234u},  // equal, both negative
    {Op::Subtract, 0x7FC00000u, 0xFFFFFFFFu, 0xFFFFFFFFu},  // not negated by the subtraction
    // quiet with signalling: the quiet one, whichever significand is larger
    {Op::Add, 0x7FC00000u, 0x7FA00001u, 0x7FC00000u},
    {Op::Add, 0x7FA00001u, 0x7FC00000u, 0x7FC00000u},
    {Op::Multiply, 0xFFC00000u, 0x7FBFFFFFu, 0xFFC00000u},
    {Op::Multiply, 0x7FBFFFFFu, 0xFFC00000u, 0xFFC00000u},
    {Op::Subtract, 0x7FC00000u, 0xFF800001u, 0x7FC00000u},
    {Op::Subtract, 0xFF800001u, 0x7FC00000u, 0x7FC00000u},
    {Op::Add, 0xFFE00001u, 0x7FA00001u, 0xFFE00001u},  // equal once quieted: still the quiet one
    {Op::Add, 0x7FA00001u, 0xFFE00001u, 0xFFE00001u},
    {Op::Multiply, 0x7FC00001u, 0x7F800001u, 0x7FC00001u},
    {Op::Multiply, 0x7F800001u, 0x7FC00001u, 0x7FC00001u},
    // signalling with signalling: the larger significand, quieted
    {Op::Add, 0x7FA00000u, 0x7F800001u, 0x7FE00000u},
    {Op::Add, 0x7F800001u, 0x7FA00000u, 0x7FE00000u},
    {Op::Multiply, 0xFFA00001u, 0x7FA00001u, 0x7FE00001u},  // equal: the positive one
    {Op::Multiply, 0x7FA00001u, 0xFFA00001u, 0x7FE00001u},
    {Op::Multiply, 0xFFA00001u, 0xFFA00001u, 0xFFE00001u},
    {Op::Subtract, 0xFF800002u, 0x7F800001u, 0xFFC00002u},
    {Op::Subtract, 0x7F800001u, 0xFF800002u, 0xFFC00002u},
    // signalling with a number or an infinity: quieted
    {Op::Add, 0x3F800000u, 0xFFA00001u, 0xFFE00001u},
    {Op::Add, 0xFFA00001u, 0x3F800000u, 0xFFE00001u},
    {Op::Multiply, 0x7F800001u, 0x00000000u, 0x7FC00001u},  // not the invalid operation's NaN
    {Op::Subtract, 0x7F800000u, 0x7FBFFFFFu, 0x7FFFFFFFu},
};

TEST(ExtendedEmulationGolden, NaNOperandsGiveTheNaNTheX87UnitPicks) {
    for (const OperationCase& k : kNaNOperations) {
        SCOPED_TRACE(testing::Message() << std::hex << "a 0x" << k.a << " b 0x" << k.b);
        float a, b;
        setBits(a, k.a);
        setBits(b, k.b);
        EXPECT_EQ(tovrin::softOperandFromFloat(a), heldOperand(k.a));
        EXPECT_EQ(tovrin::softOperandFromFloat(b), heldOperand(k.b));
        const SoftExtended r = emulated(k.op, heldOperand(k.a), heldOperand(k.b));
        EXPECT_EQ(bitsOf(tovrin::softToFloat(r)), k.expected);
        EXPECT_EQ(r, heldOperand(k.expected)) << "the extended result is that quiet NaN";
    }
}

// NaNs through the kernel. An input is loaded (a signalling NaN is quieted there) and
// then meets the coefficients, which are quiet NaNs when Drive is a NaN; the old output
// is the memory operand of the accumulating addition.
struct KernelNaNCase {
    const char* what;
    std::uint32_t drive, input;
    bool accumulate;
    std::uint32_t prior, expected;
};

constexpr KernelNaNCase kKernelNaNs[] = {
    {"quiet onto signalling: the quiet one", 0x3F000001u, 0x7FC00000u, true, 0x7FA00001u, 0x7FC00000u},
    {"quiet onto signalling, negative", 0x3E800000u, 0xFFC00000u, true, 0x7FBFFFFFu, 0xFFC00000u},
    {"signalling input, quieted by its load, onto signalling", 0x3E800000u, 0x7FA00001u, true, 0x7F800002u,
     0x7FE00001u},
    {"the same with two stages", 0x3F000001u, 0xFF800001u, true, 0x7FBFFFFFu, 0xFFC00001u},
    {"a number onto signalling: that NaN, quieted", 0x3F000001u, 0x3F000000u, true, 0xFFA00001u, 0xFFE00001u},
    {"quiet onto quiet: the larger significand", 0x3E800000u, 0x7FC00001u, true, 0x7FC00002u, 0x7FC00002u},
    {"quiet onto quiet, equal: the positive one", 0x3E800000u, 0xFFC00002u, true, 0x7FC00002u, 0x7FC00002u},
    {"signalling input onto quiet: both quiet by then", 0x3E800000u, 0x7FA00001u, true, 0x7FC00000u, 0x7FE00001u},
    {"NaN Drive, signalling input: quieted, larger than the coefficients", 0x7FC00000u, 0x7F800001u, false, 0,
     0x7FC00001u},
    {"NaN Drive larger than the quieted input", 0xFFF00000u, 0x7FA00001u, false, 0, 0xFFF00000u},
    {"the same onto signalling", 0xFFF00000u, 0x7FA00001u, true, 0x7FA00001u, 0xFFF00000u},
    {"signalling Drive: quiet coefficients, equal to the input: positive", 0x7FA00001u, 0xFFE00001u, false, 0,
     0x7FE00001u},
};

TEST(ExtendedEmulationGolden, NaNsThroughTheKernel) {
    for (const KernelNaNCase& k : kKernelNaNs) {
        SCOPED_TRACE(testing::Message() << k.what << std::hex << ": drive 0x" << k.drive << " input 0x" << k.input
                                        << " prior 0x" << k.prior);
        float drive, x, prior;
        setBits(drive, k.drive);
        setBits(x, k.input);
        setBits(prior, k.prior);
        EXPECT_EQ(bitsOf(softOutput(softCoefficients(drive, {}), k.accumulate, x, prior)), k.expected);
        EXPECT_EQ(bitsOf(kernelOutput(kernelCoefficients(drive), k.accumulate, x, prior)), k.expected);
        // The kernel once more, inlined here, on outputs the compiler sees filled from bits:
        // in this place g++ loads the old output onto the x87 stack (quieting it) unless
        // the kernel's addition keeps it a memory operand.
        std::uint32_t words[2] = {k.prior, k.prior};
        float outs[2];
        std::memcpy(outs, words, sizeof outs);
        const DriveCoefficients c = kernelCoefficients(drive);
        {
            const tovrin::ProcessingFloatingPointScope floatingPoint;
            using tovrin::OutputMode;
            k.accumulate ? tovrin::shapeStereoBlock<OutputMode::Accumulate>(c, &x, &x, outs, outs + 1, 1)
                         : tovrin::shapeStereoBlock<OutputMode::Replace>(c, &x, &x, outs, outs + 1, 1);
        }
        std::memcpy(words, outs, sizeof outs);
        EXPECT_EQ(words[0], k.expected);
        EXPECT_EQ(words[1], k.expected);
    }
}

// Doubles widened as the x87 load widens them, and products of two float32 values (which
// a double holds exactly, as the kernel's runs hand them over) the same as the emulated
// product of the two.
TEST(ExtendedEmulationGolden, DoublesWidenExactly) {
    using Kind = SoftExtended::Kind;
    struct Case {
        std::uint64_t bits;
        Kind kind;
        bool negative;
        std::int32_t exponent;
        std::uint64_t significand;
    };
    const Case cases[] = {
        {0x3FF0000000000000u, Kind::Finite, false, -63, 0x8000000000000000u},    // 1
        {0xBFF8000000000001u, Kind::Finite, true, -63, 0xC000000000000800u},     // -(1.5 + 2^-52)
        {0x7FEFFFFFFFFFFFFFu, Kind::Finite, false, 960, 0xFFFFFFFFFFFFF800u},    // the largest
        {0x0010000000000000u, Kind::Finite, false, -1085, 0x8000000000000000u},  // 2^-1022
        {0x000FFFFFFFFFFFFFu, Kind::Finite, false, -1086, 0xFFFFFFFFFFFFF000u},  // subnormals
        {0x0000000000000001u, Kind::Finite, false, -1137, 0x8000000000000000u},
        {0x8000000000000000u, Kind::Zero, true, 0, 0},
        {0xFFF0000000000000u, Kind::Infinity, true, 0, 0},
        {0x7FF0000000000001u, Kind::NaN, false, 0, 0xC000000000000800u},  // quieted
        {0xFFF8000000000000u, Kind::NaN, true, 0, 0xC000000000000000u},   // the default NaN
        {0x7FFFFFFFFFFFFFFFu, Kind::NaN, false, 0, 0xFFFFFFFFFFFFF800u},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << k.bits);
        const SoftExtended v = tovrin::softFromDouble(std::bit_cast<double>(k.bits));
        EXPECT_EQ(v.kind, k.kind);
        EXPECT_EQ(v.negative, k.negative);
        if (k.kind == Kind::Finite) {
            EXPECT_EQ(v.exponent, k.exponent);
        }
        EXPECT_EQ(v.significand, k.significand);
    }
    tovrin_test::SplitMix64 random{0x5EED0002u};
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    for (int i = 0; i < 100000; ++i) {
        const float a = floatFromBits(tovrin_test::awkwardSampleBits(random));
        const float b = floatFromBits(tovrin_test::awkwardSampleBits(random));
        const double product = static_cast<double>(a) * static_cast<double>(b);
        // Skipped: 0 x inf (Arm's default NaN is positive) and two NaNs (the first wins in
        // SSE and on Arm, the larger significand on the x87 unit). The kernel hands over
        // no products of a cubic coefficient that is zero or NaN.
        if (std::isnan(product) && std::isnan(a) == std::isnan(b)) continue;
        EXPECT_EQ(SoftExtended(product), tovrin::softMultiply(SoftExtended(a), SoftExtended(b)))
            << std::hex << bitsOf(a) << " x " << bitsOf(b);
        if (HasFailure()) break;
    }
}

TEST(ExtendedEmulationGolden, RoundsToSixtyFourBitsTiesToEven) {
    // (1 + 2^-23)^3 = 1 + 3x2^-23 + 3x2^-46 + 2^-69: the last term lies below half of
    // the 64th bit and is dropped.
    const SoftExtended u = tovrin::softFromFloat(floatFromBits(0x3F800001u));
    const SoftExtended cube = tovrin::softMultiply(tovrin::softMultiply(u, u), u);
    EXPECT_EQ(cube.significand, 0x8000030000060000u);
    EXPECT_EQ(cube.exponent, -63);
    // 2^63 + 1 ulp/2 exactly: 1 + 2^-64 rounds to 1 (even); (1 + 2^-63) + 2^-64 rounds up.
    const SoftExtended one = tovrin::softFromFloat(1.0f);
    const SoftExtended halfUlp = tovrin::softFromFloat(0x1p-64f);
    EXPECT_EQ(tovrin::softAdd(one, halfUlp), one);
    const SoftExtended oneAndUlp = tovrin::softAdd(one, tovrin::softFromFloat(0x1p-63f));
    EXPECT_EQ(oneAndUlp.significand, 0x8000000000000001u);
    EXPECT_EQ(tovrin::softAdd(oneAndUlp, halfUlp).significand, 0x8000000000000002u);
    // Below 1 the ulp is 2^-64: 1 - 2^-64 is exact (all 64 bits set), 1 - 2^-65 is a tie
    // that goes to 1 (even), 1 - 1.5 x 2^-65 rounds down to all ones.
    const SoftExtended allOnes = tovrin::softSubtract(one, tovrin::softFromFloat(0x1p-64f));
    EXPECT_EQ(allOnes.significand, 0xFFFFFFFFFFFFFFFFu);
    EXPECT_EQ(allOnes.exponent, -64);
    EXPECT_EQ(tovrin::softSubtract(one, tovrin::softFromFloat(0x1p-65f)), one);
    EXPECT_EQ(tovrin::softSubtract(one, tovrin::softFromFloat(0x1.8p-65f)), allOnes);
}

// ---------------------------------------------------------------------------------------
// Against the x87 unit.

#if defined(__i386__) || defined(__x86_64__)

// The x87 bits of `value` in the emulation's terms.
SoftExtended decodeX87(long double value) {
    unsigned char bytes[sizeof(long double)];
    std::memcpy(bytes, &value, sizeof value);
    std::uint64_t significand;
    std::uint16_t signAndExponent;
    std::memcpy(&significand, bytes, 8);
    std::memcpy(&signAndExponent, bytes + 8, 2);
    SoftExtended result;
    result.negative = (signAndExponent & 0x8000) != 0;
    const int biased = signAndExponent & 0x7FFF;
    if (biased == 0x7FFF) {
        result.kind = significand == 0x8000000000000000u ? SoftExtended::Kind::Infinity : SoftExtended::Kind::NaN;
        if (result.kind == SoftExtended::Kind::NaN) result.significand = significand;
    } else if (significand == 0) {
        result.kind = SoftExtended::Kind::Zero;
    } else {
        // The emulation never holds extended subnormals; they cannot arise here.
        EXPECT_NE(biased, 0) << "extended subnormal";
        result.kind = SoftExtended::Kind::Finite;
        result.exponent = biased - 16383 - 63;
        result.significand = significand;
    }
    return result;
}

std::string describe(const SoftExtended& v) {
    return testing::PrintToString(static_cast<int>(v.kind)) + (v.negative ? " -" : " +") + " exp " +
           std::to_string(v.exponent) + " sig " + testing::PrintToString(v.significand);
}

#define EXPECT_SAME_EXTENDED(hardware, emulated) EXPECT_EQ(describe(decodeX87(hardware)), describe(emulated))

// The 80-bit image of `value`, the inverse of decodeX87.
struct X87Image {
    unsigned char bytes[10];
};
X87Image encodeX87(const SoftExtended& value) {
    std::uint64_t significand = 0;
    std::uint16_t signAndExponent = value.negative ? 0x8000 : 0;
    switch (value.kind) {
        case SoftExtended::Kind::Zero:
            break;
        case SoftExtended::Kind::Finite:
            significand = value.significand;
            signAndExponent |= static_cast<std::uint16_t>(value.exponent + 63 + 16383);
            break;
        case SoftExtended::Kind::Infinity:
            significand = 0x8000000000000000u;
            signAndExponent |= 0x7FFF;
            break;
        case SoftExtended::Kind::NaN:
            significand = value.significand;
            signAndExponent |= 0x7FFF;
            break;
    }
    X87Image image;
    std::memcpy(image.bytes, &significand, 8);
    std::memcpy(image.bytes + 8, &signAndExponent, 2);
    return image;
}

// a op b on the x87 unit: `a` loaded from its 80-bit image (fldt keeps a signalling NaN
// signalling), `b` the float32 memory operand.
long double x87Operation(Op op, const SoftExtended& a, std::uint32_t b) {
    const X87Image image = encodeX87(a);
    float operand;
    setBits(operand, b);
    long double result;
    if (op == Op::Multiply) {
        __asm__("fldt %1\n\tfmuls %2" : "=t"(result) : "m"(image), "m"(operand));
    } else if (op == Op::Add) {
        __asm__("fldt %1\n\tfadds %2" : "=t"(result) : "m"(image), "m"(operand));
    } else {
        __asm__("fldt %1\n\tfsubs %2" : "=t"(result) : "m"(image), "m"(operand));
    }
    return result;
}

class ExtendedEmulationAgainstX87 : public testing::Test {
protected:
    tovrin::ProcessingFloatingPointScope floatingPoint;
    tovrin_test::SplitMix64 random{0x5EED0001u};
    float awkward() { return floatFromBits(tovrin_test::awkwardSampleBits(random)); }
    // A power of two between 2^-80 and 2^-50: scales one operand onto the rounding bits of
    // another.
    float nearUlpScale() { return floatFromBits(static_cast<std::uint32_t>(127 - 50 - random.next() % 31) << 23); }
};

TEST_F(ExtendedEmulationAgainstX87, OperationChainsMatchBitForBit) {
    for (int i = 0; i < 200000; ++i) {
        const float a = awkward(), b = awkward(), c = awkward(), s = nearUlpScale();
        const long double ha = a, hb = b, hc = c, hs = s;
        const SoftExtended sa(a), sb(b), sc(c), ss(s);
        EXPECT_SAME_EXTENDED(ha, sa);
        // Products: exact (a x b), rounded (x c), rounded twice (x itself).
        const long double hp = ha * hb, hq = hp * hc, hr = hq * hq;
        const SoftExtended sp = sa * sb, sq = sp * sc, sr = sq * sq;
        EXPECT_SAME_EXTENDED(hp, sp);
        EXPECT_SAME_EXTENDED(hq, sq);
        EXPECT_SAME_EXTENDED(hr, sr);
        // Sums of unrelated magnitudes, and of a value with one scaled onto its last bits.
        EXPECT_SAME_EXTENDED(hq + ha, sq + sa);
        EXPECT_SAME_EXTENDED(ha - hq, sa - sq);
        EXPECT_SAME_EXTENDED(hq - hr, sq - sr);
        EXPECT_SAME_EXTENDED(hq + hq * hs, sq + sq * ss);
        EXPECT_SAME_EXTENDED(hq - hq * hs, sq - sq * ss);
        EXPECT_SAME_EXTENDED(hr + hq * hs, sr + sq * ss);
        // Stores, of exact and of rounded values.
        EXPECT_EQ(bitsOf(static_cast<float>(hq)), bitsOf(static_cast<float>(sq)));
        EXPECT_EQ(bitsOf(static_cast<float>(hq - hr)), bitsOf(static_cast<float>(sq - sr)));
        if (HasFailure()) break;
    }
}

TEST_F(ExtendedEmulationAgainstX87, StoresMatchAtFloatMidpoints) {
    // Midpoints between neighbouring float32 values and the extended values next to them,
    // over the whole range: subnormals, zero, the top of the range, and random values.
    std::vector<std::uint32_t> lows = {0x00000000u, 0x00000001u, 0x007FFFFEu, 0x007FFFFFu, 0x00800000u,
                                       0x3F7FFFFFu, 0x3F800000u, 0x7F7FFFFEu, 0x7F7FFFFFu};
    for (int i = 0; i < 100000; ++i) lows.push_back(static_cast<std::uint32_t>(random.next()) % 0x7F800000u);
    for (std::uint32_t low : lows) {
        for (std::uint32_t sign : {0u, 0x80000000u}) {
            const float f = floatFromBits(sign | low);
            // The next float32 up in magnitude; past the largest float32, 2^128 as twice 2^127.
            const long double hLow = f,
                              hHigh = low == 0x7F7FFFFFu ? hLow + hLow * 0x1p-24L : floatFromBits(sign | (low + 1));
            const SoftExtended sLow(f);
            const SoftExtended sHigh = low == 0x7F7FFFFFu ? sLow + sLow * SoftExtended(0x1p-24f)
                                                          : SoftExtended(floatFromBits(sign | (low + 1)));
            const long double hMid = (hLow + hHigh) * 0.5L;
            const SoftExtended sMid = (sLow + sHigh) * SoftExtended(0.5f);
            EXPECT_SAME_EXTENDED(hMid, sMid);
            for (float nudge : {0.0f, 0x1p-62f, -0x1p-62f, 0x1p-40f, -0x1p-40f}) {
                const long double h = hMid + hMid * nudge;
                const SoftExtended s = sMid + sMid * SoftExtended(nudge);
                EXPECT_EQ(bitsOf(static_cast<float>(h)), bitsOf(static_cast<float>(s)))
                    << std::hex << "low 0x" << (sign | low) << " nudge " << nudge;
            }
        }
        if (HasFailure()) break;
    }
}

TEST_F(ExtendedEmulationAgainstX87, NaNOperandsGiveTheSameNaN) {
    for (const OperationCase& k : kNaNOperations) {
        SCOPED_TRACE(testing::Message() << std::hex << "a 0x" << k.a << " b 0x" << k.b);
        const long double hardware = x87Operation(k.op, heldOperand(k.a), k.b);
        EXPECT_SAME_EXTENDED(hardware, emulated(k.op, heldOperand(k.a), heldOperand(k.b)));
        EXPECT_EQ(bitsOf(static_cast<float>(hardware)), k.expected);
    }
}

TEST_F(ExtendedEmulationAgainstX87, KernelMatchesEmulationInBothModesAndStageCounts) {
    std::vector<float> drives;
    for (std::uint32_t bits : tovrin_test::checksumDriveBits()) drives.push_back(floatFromBits(bits));
    for (int i = 0; i < 64; ++i) drives.push_back(static_cast<float>(random.next() % 4096) / 2048.0f - 0.5f);
    for (int i = 0; i < 16; ++i) drives.push_back(awkward());
    // NaNs meeting NaNs: NaN drives (their coefficients are NaNs), and a share of inputs and
    // old outputs replaced by quiet and signalling NaNs, drawn apart from `random`.
    tovrin_test::SplitMix64 nanRandom{0x5EED0002u};
    for (int i = 0; i < 8; ++i) {
        drives.emplace_back();
        setBits(drives.back(), tovrin_test::nanOperandBits(nanRandom));
    }
    constexpr std::int32_t kFrames = 2048;
    std::vector<float> inLeft(kFrames), inRight(kFrames), prior(kFrames);
    for (float drive : drives) {
        const DriveCoefficients hardware = tovrin::coefficientsForDrive(drive, DriveCoefficients{});
        const DriveCoefficients soft = softCoefficients(drive, DriveCoefficients{});
        ASSERT_EQ(hardware.twoStage, soft.twoStage);
        ASSERT_EQ(bitsOf(hardware.linear1), bitsOf(soft.linear1));
        ASSERT_EQ(bitsOf(hardware.cubic1), bitsOf(soft.cubic1));
        ASSERT_EQ(bitsOf(hardware.linear2), bitsOf(soft.linear2));
        ASSERT_EQ(bitsOf(hardware.cubic2), bitsOf(soft.cubic2));
        std::vector<std::uint32_t> words(kFrames);
        for (std::vector<float>* buffer : {&inLeft, &inRight, &prior}) {
            for (std::uint32_t& w : words) w = tovrin_test::awkwardSampleBits(random);
            for (std::uint32_t& w : words) {
                if (nanRandom.next() % 4 == 0) w = tovrin_test::nanOperandBits(nanRandom);
            }
            std::memcpy(buffer->data(), words.data(), kFrames * sizeof(float));
        }
        for (bool accumulate : {false, true}) {
            std::vector<float> outLeft = prior, outRight = prior;
            using tovrin::OutputMode;
            if (hardware.twoStage) {
                accumulate ? tovrin::shapeBlock<OutputMode::Accumulate, 2>(hardware, inLeft.data(), inRight.data(),
                                                                           outLeft.data(), outRight.data(), kFrames)
                           : tovrin::shapeBlock<OutputMode::Replace, 2>(hardware, inLeft.data(), inRight.data(),
                                                                        outLeft.data(), outRight.data(), kFrames);
            } else {
                accumulate ? tovrin::shapeBlock<OutputMode::Accumulate, 1>(hardware, inLeft.data(), inRight.data(),
                                                                           outLeft.data(), outRight.data(), kFrames)
                           : tovrin::shapeBlock<OutputMode::Replace, 1>(hardware, inLeft.data(), inRight.data(),
                                                                        outLeft.data(), outRight.data(), kFrames);
            }
            for (std::int32_t i = 0; i < kFrames; ++i) {
                ASSERT_EQ(bitsOf(outLeft[i]), bitsOf(softOutput(soft, accumulate, inLeft[i], prior[i])))
                    << "drive " << drive << " accumulate " << accumulate << std::hex << " input 0x" << bitsOf(inLeft[i])
                    << " prior 0x" << bitsOf(prior[i]);
                ASSERT_EQ(bitsOf(outRight[i]), bitsOf(softOutput(soft, accumulate, inRight[i], prior[i])))
                    << "drive " << drive << " accumulate " << accumulate << std::hex << " input 0x"
                    << bitsOf(inRight[i]) << " prior 0x" << bitsOf(prior[i]);
            }
        }
    }
}

#endif  // x87

}  // namespace
