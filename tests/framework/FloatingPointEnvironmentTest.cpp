#include "framework/FloatingPointEnvironment.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "RecordingEffect.h"

namespace {

#if TOVRIN_HAS_X87
using tovrin::readX87ControlWord;
using tovrin::writeX87ControlWord;

TEST(ConstructionSetup, MasksExceptionsAndRaisesPrecisionOnTheConstructingThread) {
    const struct {
        std::uint16_t before, after;
    } cases[] = {
        {0x027F, 0x037F},                    // 53-bit precision becomes 64-bit
        {0x1332, 0x133F},                    // unmasked exceptions get masked; other bits stay
        {0x037F, 0x037F}, {0x007F, 0x017F},  // 24-bit precision ends at the reserved value
        {0x0F7F, 0x0F7F},                    // rounding toward zero is kept
    };
    const std::uint16_t original = readX87ControlWord();
    for (const auto& c : cases) {
        writeX87ControlWord(c.before);
        { RecordingEffect fx; }
        const std::uint16_t after = readX87ControlWord();
        writeX87ControlWord(original);
        // Bit 6 is reserved: the processor reads it back as 1 whatever was written.
        EXPECT_EQ(after & ~0x40, c.after & ~0x40) << std::hex << c.before;
    }
}
#endif

// ---- The processing scope against the states hosts call with ----------------------

// Operands the compiler cannot see, so that every operation below runs on the processor
// under the state of the moment.
volatile double one = 1.0, two = 2.0, zero = 0.0, tiny = 0x1p-60, threeQuarterUlp = 0x1.8p-53,
                smallestNormal = 0x1p-1022, half = 0.5, subnormal = 0x1p-1030, scaleUp = 0x1p10,
                largest = 0x1.fffffffffffffp1023;
constexpr std::uint64_t kNaNWithPayload = 0x7FF8000000000123;
volatile double nanWithPayload = std::bit_cast<double>(kNaNWithPayload);
#if TOVRIN_HAS_X87
volatile long double oneX87 = 1.0L, twoX87 = 2.0L, zeroX87 = 0.0L, belowDouble = 0x1p-60L, belowX87 = 0x1p-70L,
                     threeQuarterX87Ulp = 0x1.8p-64L, largestX87 = LDBL_MAX;
#endif

// Operations whose result, or whether they trap, depends on the floating-point state:
// rounding, flush-to-zero, denormals-are-zero, default NaN and x87 precision decide a
// result; invalid, denormal operand, division by zero, overflow and inexact are raised.
// Doubles run on SSE (x86) or the FP unit (ARM), long doubles on the x87 unit.
struct Results {
    double onePlusTiny, minusOneMinusTiny, onePlusThreeQuarterUlp, halfSmallestNormal, subnormalScaledUp, nanPlusOne,
        largestTimesTwo, oneOverZero, zeroOverZero;
#if TOVRIN_HAS_X87
    long double x87OnePlusBelowDouble, x87OnePlusBelowX87, x87MinusOneMinusBelowX87, x87OnePlusThreeQuarterUlp,
        x87LargestTimesTwo, x87OneOverZero, x87ZeroOverZero;
#endif
};

[[gnu::noinline]] Results compute() {
    Results r;
    r.onePlusTiny = one + tiny;
    r.minusOneMinusTiny = -one - tiny;
    r.onePlusThreeQuarterUlp = one + threeQuarterUlp;
    r.halfSmallestNormal = smallestNormal * half;
    r.subnormalScaledUp = subnormal * scaleUp;
    r.nanPlusOne = nanWithPayload + one;
    r.largestTimesTwo = largest * two;
    r.oneOverZero = one / zero;
    r.zeroOverZero = zero / zero;
#if TOVRIN_HAS_X87
    r.x87OnePlusBelowDouble = oneX87 + belowDouble;
    r.x87OnePlusBelowX87 = oneX87 + belowX87;
    r.x87MinusOneMinusBelowX87 = -oneX87 - belowX87;
    r.x87OnePlusThreeQuarterUlp = oneX87 + threeQuarterX87Ulp;
    r.x87LargestTimesTwo = largestX87 * twoX87;
    r.x87OneOverZero = oneX87 / zeroX87;
    r.x87ZeroOverZero = zeroX87 / zeroX87;
#endif
    return r;
}

std::string hexOf(double value) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
    return text;
}
#if TOVRIN_HAS_X87
std::string hexOf(long double value) {
    unsigned char bytes[10];  // the 80-bit format, without the padding
    std::memcpy(bytes, &value, sizeof bytes);
    std::string text;
    for (int i = 9; i >= 0; --i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}
#endif

// Every result that is not the exact one (round to nearest, subnormals kept, IEEE NaN
// propagation, a 64-bit significand on the x87 unit), as "operation: computed, exact".
std::vector<std::string> inexactResults(const Results& r) {
    std::vector<std::string> wrong;
    const auto check = [&](const char* operation, auto computed, decltype(computed) exact) {
        if (hexOf(computed) != hexOf(exact))
            wrong.push_back(std::string(operation) + ": " + hexOf(computed) + ", exact " + hexOf(exact));
    };
    const double infinity = std::numeric_limits<double>::infinity();
    check("1 + 2^-60", r.onePlusTiny, 1.0);
    check("-1 - 2^-60", r.minusOneMinusTiny, -1.0);
    check("1 + 3/4 ulp", r.onePlusThreeQuarterUlp, 1.0 + 0x1p-52);
    check("2^-1022 * 0.5", r.halfSmallestNormal, 0x1p-1023);
    check("2^-1030 * 2^10", r.subnormalScaledUp, 0x1p-1020);
    check("NaN with a payload + 1", r.nanPlusOne, std::bit_cast<double>(kNaNWithPayload));
    check("largest * 2", r.largestTimesTwo, infinity);
    check("1 / 0", r.oneOverZero, infinity);
    if (!std::isnan(r.zeroOverZero)) wrong.push_back("0 / 0: " + hexOf(r.zeroOverZero) + ", not a NaN");
#if TOVRIN_HAS_X87
    const long double infinityX87 = std::numeric_limits<long double>::infinity();
    check("x87 1 + 2^-60", r.x87OnePlusBelowDouble, 1.0L + 0x1p-60L);
    check("x87 1 + 2^-70", r.x87OnePlusBelowX87, 1.0L);
    check("x87 -1 - 2^-70", r.x87MinusOneMinusBelowX87, -1.0L);
    check("x87 1 + 3/4 ulp", r.x87OnePlusThreeQuarterUlp, 1.0L + 0x1p-63L);
    check("x87 largest * 2", r.x87LargestTimesTwo, infinityX87);
    check("x87 1 / 0", r.x87OneOverZero, infinityX87);
    if (!std::isnan(r.x87ZeroOverZero)) wrong.push_back("x87 0 / 0: " + hexOf(r.x87ZeroOverZero) + ", not a NaN");
#endif
    return wrong;
}

// The calling thread's floating-point control and status words.
struct Words {
#if TOVRIN_HAS_X87
    std::uint16_t x87Control = 0, x87Flags = 0;  // x87Flags: the status word's exception byte
#endif
#if TOVRIN_HAS_MXCSR
    std::uint32_t mxcsr = 0;
#endif
#if TOVRIN_HAS_FPCR
    std::uint64_t fpcr = 0;
#endif
#if TOVRIN_HAS_FPSCR
    std::uint32_t fpscr = 0;
#endif

    static Words current() noexcept {
        Words w;
#if TOVRIN_HAS_X87
        w.x87Control = readX87ControlWord();
        w.x87Flags = tovrin::readX87StatusWord() & tovrin::kX87ExceptionState;
#endif
#if TOVRIN_HAS_MXCSR
        w.mxcsr = tovrin::readMxcsr();
#endif
#if TOVRIN_HAS_FPCR
        w.fpcr = tovrin::readFpcr();
#endif
#if TOVRIN_HAS_FPSCR
        w.fpscr = tovrin::readFpscr();
#endif
        return w;
    }

    // Loads every word, the x87 flags through the environment (fnstenv masks every x87
    // exception, so nothing traps on the way).
    void load() const noexcept {
#if TOVRIN_HAS_X87
        std::uint16_t environment[14];
        __asm__ volatile("fnstenv %0" : "=m"(environment) : : "memory");
        environment[0] = x87Control;
        environment[2] = static_cast<std::uint16_t>((environment[2] & ~tovrin::kX87ExceptionState) | x87Flags);
        __asm__ volatile("fldenv %0" : : "m"(environment) : "memory");
#endif
#if TOVRIN_HAS_MXCSR
        tovrin::writeMxcsr(mxcsr);
#endif
#if TOVRIN_HAS_FPCR
        tovrin::writeFpcr(fpcr);
#endif
#if TOVRIN_HAS_FPSCR
        tovrin::writeFpscr(fpscr);
#endif
    }

    std::string describe() const {
        std::string text;
        char word[40];
#if TOVRIN_HAS_X87
        std::snprintf(word, sizeof word, "x87 control %04x flags %02x ", unsigned(x87Control), unsigned(x87Flags));
        text += word;
#endif
#if TOVRIN_HAS_MXCSR
        std::snprintf(word, sizeof word, "mxcsr %08x ", unsigned(mxcsr));
        text += word;
#endif
#if TOVRIN_HAS_FPCR
        std::snprintf(word, sizeof word, "fpcr %016llx ", static_cast<unsigned long long>(fpcr));
        text += word;
#endif
#if TOVRIN_HAS_FPSCR
        std::snprintf(word, sizeof word, "fpscr %08x ", unsigned(fpscr));
        text += word;
#endif
        return text;
    }
};

// What the block would suffer if the caller's state stayed in place.
enum class Unscoped { Harmless, ChangesResults, Traps };

struct CallerCase {
    const char* name;
    Words words;
    Unscoped unscoped;
};

using enum Unscoped;

// States that already are the processing state (the scope writes nothing on entry),
// that differ from it only in sticky flags, and that differ in what decides a result
// or a trap. Every value reads back as written.
#if TOVRIN_HAS_X87 && TOVRIN_HAS_MXCSR
// x87 control word, x87 exception flags, MXCSR.
const CallerCase kCallerCases[] = {
    {"processing words, no flag raised", {0x037F, 0x00, 0x1F80}, Harmless},
    {"processing words, every flag raised", {0x037F, 0x3F, 0x1FBF}, Harmless},
    {"MXCSR: invalid and inexact raised", {0x037F, 0x00, 0x1FA1}, Harmless},
    {"MXCSR: flush-to-zero", {0x037F, 0x00, 0x9F80}, ChangesResults},
    {"MXCSR: denormals-are-zero", {0x037F, 0x00, 0x1FC0}, ChangesResults},
    {"MXCSR: flush-to-zero, denormals-are-zero, invalid raised", {0x037F, 0x00, 0x9FC1}, ChangesResults},
    {"MXCSR: rounding down", {0x037F, 0x00, 0x3F80}, ChangesResults},
    {"MXCSR: rounding up", {0x037F, 0x00, 0x5F80}, ChangesResults},
    {"MXCSR: toward zero, flush-to-zero, denormals-are-zero", {0x037F, 0x00, 0xFFC0}, ChangesResults},
    {"MXCSR: every exception unmasked", {0x037F, 0x00, 0x0000}, Traps},
    {"MXCSR: every exception unmasked, every flag raised", {0x037F, 0x00, 0x003F}, Traps},
    {"x87: 53-bit precision, as Windows starts threads", {0x027F, 0x00, 0x1F80}, ChangesResults},
    {"x87: 24-bit precision, inexact raised", {0x007F, 0x20, 0x1F80}, ChangesResults},
    {"x87: rounding down", {0x077F, 0x00, 0x1F80}, ChangesResults},
    {"x87: rounding up", {0x0B7F, 0x00, 0x1F80}, ChangesResults},
    {"x87: toward zero", {0x0F7F, 0x00, 0x1F80}, ChangesResults},
    {"x87: invalid, division by zero, overflow unmasked; inexact raised", {0x0372, 0x20, 0x1F80}, Traps},
    {"x87 and MXCSR: every exception unmasked, 53-bit precision", {0x0240, 0x00, 0x0000}, Traps},
    {"x87 53-bit rounding down; MXCSR toward zero, FTZ, DAZ", {0x067F, 0x00, 0xFFC0}, ChangesResults},
};
#elif TOVRIN_HAS_FPCR
const CallerCase kCallerCases[] = {
    {"processing word", {0}, Harmless},
    {"flush-to-zero (FZ)", {1u << 24}, ChangesResults},
    {"default NaN (DN)", {1u << 25}, ChangesResults},
    {"half-precision flush-to-zero (FZ16), which no double operation reads", {1u << 19}, Harmless},
    {"rounding up", {1u << 22}, ChangesResults},
    {"rounding down", {2u << 22}, ChangesResults},
    {"toward zero", {3u << 22}, ChangesResults},
    {"FZ, FZ16, DN, toward zero", {(1u << 25) | (1u << 24) | (3u << 22) | (1u << 19)}, ChangesResults},
};
#elif TOVRIN_HAS_FPSCR
const CallerCase kCallerCases[] = {
    {"processing word", {0}, Harmless},
    {"inexact raised", {0x10}, Harmless},
    {"every exception flag and the condition flags set", {0xF000009F}, Harmless},
    {"flush-to-zero (FZ)", {1u << 24}, ChangesResults},
    {"default NaN (DN)", {1u << 25}, ChangesResults},
    {"rounding up", {1u << 22}, ChangesResults},
    {"rounding down", {2u << 22}, ChangesResults},
    {"toward zero", {3u << 22}, ChangesResults},
    {"FZ, DN, toward zero, inexact raised", {(1u << 25) | (1u << 24) | (3u << 22) | 0x10}, ChangesResults},
};
#else
const CallerCase kCallerCases[] = {{"no floating-point control on this processor", {}, Harmless}};
#endif

struct Observation {
    Words caller, inside, after;
    Results results;
};

// Runs the block under a scope on a thread left in the caller's state, then puts the
// test's own state back before anything else runs.
[[gnu::noinline]] Observation underScope(const Words& caller, const Words& own) {
    Observation o;
    caller.load();
    o.caller = Words::current();
    {
        const tovrin::ProcessingFloatingPointScope scope;
        o.inside = Words::current();
        o.results = compute();
    }
    o.after = Words::current();
#if TOVRIN_HAS_X87
    // The caller's next x87 instruction: traps (SIGFPE ends the test) if the block left
    // an exception raised that the caller unmasks.
    __asm__ volatile("fwait");
#endif
    own.load();
    return o;
}

[[gnu::noinline]] Results withoutScope(const Words& caller, const Words& own) {
    caller.load();
    const Results results = compute();
    own.load();
    return results;
}

TEST(ProcessingScope, ComputesExactlyUnderEveryCallerStateAndRestoresItExactly) {
    const Words own = Words::current();
    for (const CallerCase& c : kCallerCases) {
        SCOPED_TRACE(c.name);
        const Observation o = underScope(c.words, own);
        ASSERT_EQ(o.caller.describe(), c.words.describe()) << "the processor did not keep the state as written";

        for (const std::string& wrong : inexactResults(o.results)) ADD_FAILURE() << wrong;
#if TOVRIN_HAS_X87
        EXPECT_EQ(o.inside.x87Control, tovrin::kProcessingX87ControlWord);
#endif
#if TOVRIN_HAS_MXCSR
        EXPECT_EQ(o.inside.mxcsr & ~tovrin::kMxcsrFlags, tovrin::kProcessingMxcsr);
#endif
#if TOVRIN_HAS_FPCR
        EXPECT_EQ(o.inside.fpcr, tovrin::kProcessingFpcr);
#endif
#if TOVRIN_HAS_FPSCR
        EXPECT_EQ(o.inside.fpscr & ~tovrin::kFpscrStatusBits, tovrin::kProcessingFpscr);
#endif

        // Every word the caller's, sticky flags included: those the block raised are gone.
        Words expected = o.caller;
#if TOVRIN_HAS_X87
        // Except x87 flags under a control word that masks them all: they are sticky
        // status there, and the block's stay raised next to the caller's, as after any
        // x87 instruction. A caller that unmasks any gets exactly its own flags back.
        if ((o.caller.x87Control & 0x3F) == 0x3F) {
            EXPECT_EQ(o.after.x87Flags & o.caller.x87Flags, o.caller.x87Flags) << "the caller's x87 flags cleared";
            expected.x87Flags = o.after.x87Flags;
        }
#endif
        EXPECT_EQ(o.after.describe(), expected.describe());

        // The case tests what it names: without the scope the block computes exactly
        // only under a harmless state (trapping states are not tried).
        if (c.unscoped != Traps) {
            EXPECT_EQ(inexactResults(withoutScope(c.words, own)).empty(), c.unscoped == Harmless);
        }
    }
}

}  // namespace
