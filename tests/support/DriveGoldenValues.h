// Exact values of the drive effect's arithmetic, worked out by hand from its model
// and shared by every test that checks an implementation of it (the kernel, the
// integer emulation, the plug-in through its record). Float32 values as bit patterns.
#pragma once

#include <cstdint>

namespace golden {

// Pairs bit patterns going into the drive arithmetic with the bit patterns that must come out, so
// a check can be exact to the last bit. One table gives the coefficients derived from a drive; the
// other gives output samples for a drive, an input and, when accumulating, the sample already in
// the buffer. Both rest on the stage formula y = (linear - cubic * x * x) * x, applied once up to
// drive 0.5 and twice above it. The tables are constants with no order of use. An output row may
// use a drive with no coefficient row, such as 0.40625, so coefficients cannot always be looked up
// here.
struct Coefficients {
    std::uint32_t drive;
    bool twoStage;
    std::uint32_t linear1, cubic1;
    std::uint32_t linear2, cubic2;  // only with two stages; otherwise they keep their values
};

// A one-stage row has cubic1 = drive and linear1 = 1 + drive. A two-stage row fixes the first
// stage at 1.5 and 0.5 and derives the second from drive - 0.5: 0.75 gives 1.25 and 0.25. Just
// above 0.5 the excess is 2^-24, and 1 + 2^-24 is a tie that rounds to even, so linear2 is exactly
// 1. NaN is not greater than 0.5, hence one stage.
inline constexpr Coefficients kCoefficients[] = {
    {0x00000000u, false, 0x3F800000u, 0x00000000u, 0, 0},                     // 0
    {0x3E800000u, false, 0x3FA00000u, 0x3E800000u, 0, 0},                     // 0.25
    {0x3F000000u, false, 0x3FC00000u, 0x3F000000u, 0, 0},                     // 0.5
    {0x3F000001u, true, 0x3FC00000u, 0x3F000000u, 0x3F800000u, 0x33800000u},  // next above 0.5
    {0x3F400000u, true, 0x3FC00000u, 0x3F000000u, 0x3FA00000u, 0x3E800000u},  // 0.75
    {0x3F800000u, true, 0x3FC00000u, 0x3F000000u, 0x3FC00000u, 0x3F000000u},  // 1
    {0x40000000u, true, 0x3FC00000u, 0x3F000000u, 0x40200000u, 0x3FC00000u},  // 2, not clamped
    {0xBF800000u, false, 0x00000000u, 0xBF800000u, 0, 0},                     // -1: y = x^3
    {0x7FC00000u, false, 0x7FC00000u, 0x7FC00000u, 0, 0},                     // NaN
};

// The label is not a key, since several rows share one.
struct Output {
    const char* what;
    std::uint32_t drive;
    std::uint32_t input;
    bool accumulate;
    std::uint32_t prior;     // the output sample before an accumulating write
    std::uint32_t expected;  // any NaN where this is a NaN
};

constexpr std::uint32_t kHalf = 0x3F000000u, kOne = 0x3F800000u, kMinusOne = 0xBF800000u, kTwo = 0x40000000u,
                        kThree = 0x40400000u;

// Example: drive 0.75, input 3 gives (1.5 - 0.5 * 9) * 3 = -9, then (1.25 - 0.25 * 81) * -9 = 171.
// Inputs 1 and -1 return unchanged wherever linear - cubic is exactly 1. The -0 row needs a
// bitwise comparison, because == treats both zeros as equal.
inline constexpr Output kOutputs[] = {
    {"curve", 0x00000000u, kHalf, false, 0, kHalf},
    {"curve", 0x00000000u, kOne, false, 0, kOne},
    {"curve", 0x00000000u, kMinusOne, false, 0, kMinusOne},
    {"curve", 0x00000000u, kTwo, false, 0, kTwo},
    {"curve", 0x00000000u, kThree, false, 0, kThree},
    {"curve", 0x3E800000u, kHalf, false, 0, 0x3F180000u},  // 0.59375
    {"curve", 0x3E800000u, kOne, false, 0, kOne},
    {"curve", 0x3E800000u, kMinusOne, false, 0, kMinusOne},
    {"curve", 0x3E800000u, kTwo, false, 0, kHalf},
    {"curve", 0x3E800000u, kThree, false, 0, 0xC0400000u},  // -3
    {"curve", 0x3F000000u, kHalf, false, 0, 0x3F300000u},   // 0.6875
    {"curve", 0x3F000000u, kOne, false, 0, kOne},
    {"curve", 0x3F000000u, kMinusOne, false, 0, kMinusOne},
    {"curve", 0x3F000000u, kTwo, false, 0, kMinusOne},
    {"curve", 0x3F000000u, kThree, false, 0, 0xC1100000u},  // -9
    {"curve", 0x3F400000u, kHalf, false, 0, 0x3F473400u},   // 0.77813720703125
    {"curve", 0x3F400000u, kOne, false, 0, kOne},
    {"curve", 0x3F400000u, kMinusOne, false, 0, kMinusOne},
    {"curve", 0x3F400000u, kTwo, false, 0, kMinusOne},
    {"curve", 0x3F400000u, kThree, false, 0, 0x432B0000u},  // 171
    {"curve", 0x3F800000u, kHalf, false, 0, 0x3F5E6800u},   // 0.8687744140625
    {"curve", 0x3F800000u, kOne, false, 0, kOne},
    {"curve", 0x3F800000u, kMinusOne, false, 0, kMinusOne},
    {"curve", 0x3F800000u, kTwo, false, 0, kMinusOne},
    {"curve", 0x3F800000u, kThree, false, 0, 0x43AF8000u},  // 351
    {"just above 0.5 the curve is continuous", 0x3F000001u, kHalf, false, 0, 0x3F300000u},
    {"just above 0.5 linear2 rounds to 1", 0x3F000001u, kOne, false, 0, 0x3F7FFFFFu},
    {"drive 2", 0x40000000u, kHalf, false, 0, 0x3F9D9C00u},  // 1.2313232421875
    {"drive -1 cubes", 0xBF800000u, kHalf, false, 0, 0x3E000000u},
    {"drive -1 cubes", 0xBF800000u, kTwo, false, 0, 0x41000000u},
    {"stage result kept unrounded", 0x3E800000u, 0x3DCCCCCDu, false, 0, 0x3DFF7CEEu},
    {"accumulated sum rounded once", 0x3E800000u, 0x3DCCCCCDu, true, 0x3DCCCCCDu, 0x3E6624DDu},
    {"accumulating onto 0.25", 0x3E800000u, kHalf, true, 0x3E800000u, 0x3F580000u},  // 0.84375
    {"stage 1 stored between the stages", 0x3F800000u, 0x3EE66666u, false, 0, 0x3F51C89Du},
    {"64-bit significands, not 53", 0x3ED00000u, 0x3EF9773Bu, false, 0, 0x3F236039u},  // drive 0.40625
    {"overflow to infinity", 0x3E800000u, 0x60AD78ECu, false, 0, 0xFF800000u},         // 1e20
    {"0 x infinity", 0x00000000u, 0x7F800000u, false, 0, 0x7FC00000u},
    {"infinity", 0x3E800000u, 0x7F800000u, false, 0, 0xFF800000u},
    {"infinity", 0x3F800000u, 0x7F800000u, false, 0, 0x7F800000u},
    {"NaN input", 0x3E800000u, 0x7FC00000u, false, 0, 0x7FC00000u},
    {"NaN drive poisons silence", 0x7FC00000u, 0x00000000u, false, 0, 0x7FC00000u},
    {"NaN drive poisons silence", 0x7FC00000u, 0x00000000u, true, 0, 0x7FC00000u},
    {"-0 passes drive 0", 0x00000000u, 0x80000000u, false, 0, 0x80000000u},
    {"subnormal passes drive 0", 0x00000000u, 0x00000001u, false, 0, 0x00000001u},
    {"shaped subnormal rounded once", 0x3E800000u, 0x00000001u, false, 0, 0x00000001u},
};

}  // namespace golden
