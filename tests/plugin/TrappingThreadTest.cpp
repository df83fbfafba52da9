// Every operation a host can reach, called on threads whose floating-point settings
// the host chose: exceptions unmasked (a trap ends this program with SIGFPE), other
// rounding modes, flush-to-zero. Nothing may trap, and each call leaves the thread's
// control words and exception flags as it found them (creating an instance excepted:
// it masks the x87 exceptions of its thread, as documented).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "plugin/HostView.h"
#include "support/FloatBits.h"
#include "support/HostileFloatingPoint.h"

namespace {

using namespace host_view;
using testing_support::floatFromBits;
using testing_support::FloatingPointSetting;
using testing_support::FloatingPointState;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kSignallingNaN = std::numeric_limits<float>::signaling_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Drive values and samples that reach every special case of the arithmetic.
const std::vector<float> kSpecialValues = {
    0.25f,
    0.75f,
    0.0f,
    -0.0f,
    1.0f,
    -1.0f,
    2.0f,
    0.5f,
    floatFromBits(0x3F000001u),
    kNaN,
    -kNaN,
    kSignallingNaN,
    kInf,
    -kInf,
    3.4028235e38f,
    -3.4028235e38f,
    1e20f,
    1e-45f,
    -1e-45f,
    1.17549435e-38f,
    0.1f,
    0.125f,
    0.875f,
};

// On 32-bit x86 a float result travels in an x87 register; loading a subnormal one
// there raises the (masked) denormal flag.
#if defined(__i386__)
constexpr bool kX87Result = true;
#else
constexpr bool kX87Result = false;
#endif

struct Operation {
    std::string name;
    std::function<void(Instance&)> call;
    // Processing computes on the x87 unit, whose flags are sticky: it may leave those
    // raised that the thread keeps masked (a masked flag never traps). Every other
    // operation leaves the state exactly as it found it, but for kX87Result.
    bool leavesMaskedX87Flags = false;
};

bool leftAsFound(const Operation& op, const FloatingPointState& before, const FloatingPointState& after) {
    if (!op.leavesMaskedX87Flags) return after == before;
    const unsigned newlyRaisedUnmasked = after.x87Status & ~before.x87Status & ~after.x87Control & 0x3Fu;
    return after.mxcsr == before.mxcsr && after.x87Control == before.x87Control && after.rounding == before.rounding &&
           newlyRaisedUnmasked == 0;
}

std::vector<Operation> everyHostOperation() {
    std::vector<Operation> ops;
    auto textOp = [&ops](std::string name, std::int32_t opcode, std::int32_t index) {
        ops.push_back({name, [opcode, index](Instance& fx) {
                           char buffer[128];
                           std::memset(buffer, 0, sizeof buffer);
                           if (opcode == kSetProgramName) std::strcpy(buffer, "Warm");
                           fx.dispatch(opcode, index, 0, buffer);
                       }});
    };
    for (std::int32_t opcode = -1; opcode <= 25; ++opcode) {
        if (opcode == kClose) continue;  // last, below
        if (opcode >= kSetProgramName && opcode <= kGetParamName) {
            for (std::int32_t index : {0, 1, -1})
                textOp("opcode " + std::to_string(opcode) + " index " + std::to_string(index), opcode, index);
            continue;
        }
        for (std::intptr_t value : {std::intptr_t(0), std::intptr_t(1), std::intptr_t(-1)}) {
            for (float opt : {44100.0f, kNaN, kSignallingNaN, kInf, 0.0f, 1e-45f}) {
                ops.push_back({"opcode " + std::to_string(opcode) + " value " + std::to_string(value) + " opt bits " +
                                   std::to_string(testing_support::bitsOf(opt)),
                               [opcode, value, opt](Instance& fx) {
                                   char buffer[128] = {};
                                   fx.dispatch(opcode, 0, value, buffer, opt);
                               }});
            }
        }
    }
    ops.push_back({"opcode 100", [](Instance& fx) { fx.dispatch(100); }});
    for (float drive : kSpecialValues) {
        const std::string tag = " drive bits " + std::to_string(testing_support::bitsOf(drive));
        ops.push_back({"setParameter" + tag, [drive](Instance& fx) { fx.setParameter(0, drive); }});
        // The result is left unused: on 32-bit x86 it comes back in an x87 register, and
        // storing a subnormal one as a float would be the host's own underflow.
        ops.push_back({"getParameter" + tag,
                       [drive](Instance& fx) {
                           fx.setParameter(0, drive);
                           fx.getParameter(0);
                           fx.getParameter(1);
                       },
                       kX87Result});
        ops.push_back({"display" + tag, [drive](Instance& fx) {
                           fx.setParameter(0, drive);
                           char buffer[64];
                           fx.dispatch(kGetParamDisplay, 0, 0, buffer);
                       }});
        for (bool replacing : {true, false}) {
            ops.push_back({(replacing ? "processReplacing" : "process") + tag,
                           [drive, replacing](Instance& fx) {
                               fx.setParameter(0, drive);
                               std::vector<float> left, right, outLeft, outRight;
                               // Every special value as input, beside every one as old output.
                               for (float in : kSpecialValues) {
                                   for (float old : kSpecialValues) {
                                       left.push_back(in);
                                       right.push_back(old);
                                       outLeft.push_back(old);
                                       outRight.push_back(in);
                                   }
                               }
                               float* in[2] = {left.data(), right.data()};
                               float* out[2] = {outLeft.data(), outRight.data()};
                               const auto frames = static_cast<std::int32_t>(left.size());
                               if (replacing) {
                                   fx.processReplacing(in, out, frames);
                               } else {
                                   fx.process(in, out, frames);
                               }
                           },
                           true});
        }
    }
    return ops;
}

// Runs every operation on `fx` from the calling thread, under whatever setting it
// has, and names each one that left the thread's floating-point state changed. A trap
// ends the program instead.
std::vector<std::string> sweep(Instance& fx) {
    std::vector<std::string> faults;
    for (const auto& op : everyHostOperation()) {
        const FloatingPointState before = FloatingPointState::current();
        op.call(fx);
        const FloatingPointState after = FloatingPointState::current();
        if (!leftAsFound(op, before, after))
            faults.push_back(op.name + ": " + before.describe() + " -> " + after.describe());
    }
    const FloatingPointState before = FloatingPointState::current();
    fx.close();
    const FloatingPointState after = FloatingPointState::current();
    if (!(after == before)) faults.push_back("close: " + before.describe() + " -> " + after.describe());
    return faults;
}

TEST(TrappingThread, NoOperationTrapsOrChangesTheThreadsFloatingPointState) {
    for (const auto& setting : testing_support::hostileFloatingPointSettings()) {
        SCOPED_TRACE(setting.name);
        std::vector<std::string> faults;
        // The thread that creates the instance (creation masks its x87 exceptions, and
        // that change stays on this thread of its own) goes on calling under the setting.
        std::thread([&] {
            const testing_support::ScopedFloatingPointSetting hostThread(setting);
            Instance fx;
            if (fx.valid()) faults = sweep(fx);
        }).join();
        EXPECT_TRUE(faults.empty()) << faults.size() << " operations changed the state, first: " << faults.front();
        // Another thread, whose x87 exceptions nothing masked, calls an instance created here.
        Instance fx;
        ASSERT_TRUE(fx.valid());
        std::thread([&] {
            const testing_support::ScopedFloatingPointSetting hostThread(setting);
            faults = sweep(fx);
        }).join();
        EXPECT_TRUE(faults.empty()) << faults.size()
                                    << " operations changed the state on another thread, first: " << faults.front();
    }
}

// The display texts that the Drive values above must give, on such a thread too.
TEST(TrappingThread, DisplayOfSpecialDrivesOnATrappingThread) {
    const std::string mostNegative = "  -9223372036854775808";
    const struct {
        float drive;
        std::string text;
    } cases[] = {
        {kNaN, mostNegative},
        {-kNaN, mostNegative},
        {kSignallingNaN, mostNegative},
        {kInf, mostNegative},
        {-kInf, mostNegative},
        {3.4028235e38f, mostNegative},
        {1e-45f, "  0"},
        {-1e-45f, "  0"},
        {0.125f, "  12"},
        {0.875f, "  88"},
        {92233718306963456.0f, "  9223371830696345600"},
    };
    for (const auto& setting : testing_support::hostileFloatingPointSettings()) {
        std::vector<std::string> texts;
        std::thread([&] {
            const testing_support::ScopedFloatingPointSetting hostThread(setting);
            Instance fx;
            if (!fx.valid()) return;
            for (const auto& c : cases) {
                fx.setParameter(0, c.drive);
                char buffer[64] = {};
                fx.dispatch(kGetParamDisplay, 0, 0, buffer);
                texts.emplace_back(buffer);
            }
        }).join();
        ASSERT_EQ(texts.size(), std::size(cases)) << setting.name;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(texts[i], cases[i].text) << setting.name << ", case " << i;
        }
    }
}

// 64-bit hosts answer in a 64-bit register; only the low 32 bits count, as for a
// 32-bit host: an answer of 2^32 is a version of 0.
TEST(Main, ReadsOnlyTheLow32BitsOfTheVersionAnswer) {
    if (!kWide) GTEST_SKIP() << "answers are 32 bits wide in a 32-bit host";
    const struct {
        std::uint64_t answer;
        bool creates;
    } cases[] = {{std::uint64_t{1} << 32, false},
                 {0xFFFFFFFF00000000u, false},
                 {(std::uint64_t{1} << 32) + 1, true},
                 {0x80000000u, true}};
    for (const auto& c : cases) {
        ScriptedHost host;
        host.answer(kHostVersionQuery, static_cast<std::intptr_t>(c.answer));
        if (c.creates) {
            Instance fx;
            EXPECT_TRUE(fx.valid()) << std::hex << c.answer;
        } else {
            EXPECT_EQ(Library::shared().create(), nullptr) << std::hex << c.answer;
        }
    }
}

}  // namespace
