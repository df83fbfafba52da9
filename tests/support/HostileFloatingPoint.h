// Floating-point settings a host may leave on the thread it calls from: unmasked
// exceptions, another rounding mode, flush-to-zero. A test applies one for the
// duration of a call and checks that the call neither trapped (a trap ends the test
// program with SIGFPE) nor left a flag raised or a control word changed.
#pragma once

#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace testing_support {

struct FloatingPointSetting {
    const char* name;
    int rounding;      // FE_TONEAREST, FE_UPWARD, ...
    int trapped;       // exceptions to unmask (glibc's feenableexcept)
    bool flushToZero;  // MXCSR flush-to-zero and denormals-are-zero; FZ on ARM
};

// The thread's whole floating-point control and status: what a call must leave as it found.
struct FloatingPointState {
    std::uint32_t mxcsr = 0;
    std::uint16_t x87Control = 0, x87Status = 0;  // the status word's exception byte
    int rounding = 0, raised = 0;

    static FloatingPointState current() {
        FloatingPointState s;
#if defined(__x86_64__) || defined(__i386__)
        s.mxcsr = _mm_getcsr();
        __asm__ volatile("fnstcw %0" : "=m"(s.x87Control));
        __asm__ volatile("fnstsw %0" : "=m"(s.x87Status));
        s.x87Status &= 0x00FF;  // the exception flags and their summary bits, not the stack or condition codes
#endif
        s.rounding = std::fegetround();
        s.raised = std::fetestexcept(FE_ALL_EXCEPT);
        return s;
    }
    bool operator==(const FloatingPointState&) const = default;
    std::string describe() const {
        char text[96];
        std::snprintf(text, sizeof text, "mxcsr %04x x87 control %04x status %04x rounding %d raised %x",
                      unsigned(mxcsr), unsigned(x87Control), unsigned(x87Status), rounding, unsigned(raised));
        return text;
    }
};

// Settings worth a call each. Trapping needs glibc's feenableexcept; elsewhere the
// list keeps the rounding and flush-to-zero settings only.
inline std::vector<FloatingPointSetting> hostileFloatingPointSettings() {
    std::vector<FloatingPointSetting> settings = {
        {"upward rounding", FE_UPWARD, 0, false},
        {"toward zero, flush-to-zero", FE_TOWARDZERO, 0, true},
        {"downward rounding", FE_DOWNWARD, 0, false},
    };
#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__i386__))
    settings.push_back(
        {"invalid, division by zero and overflow trap", FE_TONEAREST, FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW, false});
    settings.push_back({"every exception traps, flush-to-zero, downward", FE_DOWNWARD, FE_ALL_EXCEPT, true});
#endif
    return settings;
}

// Applies a setting to the calling thread, with no exception flag raised, and puts
// back what the thread had when it goes.
class ScopedFloatingPointSetting {
public:
    explicit ScopedFloatingPointSetting(const FloatingPointSetting& setting) {
        std::fegetenv(&saved_);
        std::feclearexcept(FE_ALL_EXCEPT);
        std::fesetround(setting.rounding);
#if defined(__x86_64__) || defined(__i386__)
        if (setting.flushToZero) _mm_setcsr(_mm_getcsr() | 0x8040u);
#elif defined(__aarch64__)
        if (setting.flushToZero) {  // FPCR.FZ
            std::uint64_t word;
            __asm__ volatile("mrs %0, fpcr" : "=r"(word));
            __asm__ volatile("msr fpcr, %0" : : "r"(word | (1u << 24)));
        }
#elif defined(__arm__) && defined(__ARM_FP)
        if (setting.flushToZero) {  // FPSCR.FZ
            std::uint32_t word;
            __asm__ volatile("vmrs %0, fpscr" : "=r"(word));
            __asm__ volatile("vmsr fpscr, %0" : : "r"(word | (1u << 24)));
        }
#endif
#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__i386__))
        if (setting.trapped != 0) feenableexcept(setting.trapped);
#endif
    }
    ~ScopedFloatingPointSetting() { std::fesetenv(&saved_); }
    ScopedFloatingPointSetting(const ScopedFloatingPointSetting&) = delete;
    ScopedFloatingPointSetting& operator=(const ScopedFloatingPointSetting&) = delete;

private:
    std::fenv_t saved_;
};

}  // namespace testing_support
