// The host protocol through "main" and the dispatcher entry: creation, the
// version handshake, every opcode's answer, texts and their exact bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugin/HostView.h"
#include "support/FloatBits.h"

namespace {

using namespace host_view;

// An answer of 0 to the version query makes "main" return null. Creation goes through
// Library::create because Instance would report the expected null as a test failure.
TEST(Main, AsksTheHostsVersionOnceAndCreatesNothingWhenItAnswersZero) {
    ASSERT_TRUE(Library::shared().loaded()) << Library::shared().error();
    ScriptedHost host;
    host.answer(kHostVersionQuery, 0);
    EXPECT_EQ(Library::shared().create(), nullptr);
    const std::vector<HostCall> calls = host.calls();
    // Fatal on purpose: calls[0] below would read past an empty log.
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.effect, nullptr);
    EXPECT_EQ(call.opcode, 1);
    EXPECT_EQ(call.index, 0);
    EXPECT_EQ(call.value, 0);
    EXPECT_EQ(call.ptr, nullptr);
    EXPECT_EQ(call.opt, 0.0f);
}

// The null is passed explicitly, since create() without an argument hands over hostCallback.
TEST(Main, AnswersNullWithoutACallback) {
    ASSERT_TRUE(Library::shared().loaded()) << Library::shared().error();
    EXPECT_EQ(Library::shared().create(nullptr), nullptr);
}

// Only zero is refused: 1, -1 and INT32_MAX create an instance just as 2400 does.
TEST(Main, AcceptsAnyNonZeroVersion) {
    for (std::intptr_t version : {std::intptr_t(1), std::intptr_t(-1), std::intptr_t(2400), std::intptr_t(INT32_MAX)}) {
        ScriptedHost host;
        host.answer(kHostVersionQuery, version);
        // Declared after host, so the instance closes before the ScriptedHost puts the default
        // answers back. Each pass starts with an empty call log, which is why the count is 1 every
        // time.
        Instance fx;
        EXPECT_TRUE(fx.valid()) << version;
        EXPECT_EQ(host.callCount(), 1u) << "only the version query reaches the host";
    }
}

// One instance takes all the cases in order. kClose is absent because it would end the record in
// mid-loop; it has its own test, as do the program and text opcodes. The second kIdentify row
// shows that value and opt do not affect the answer, and the unnamed numbers, -1 and 100 among
// them, must answer 0.
TEST(Dispatcher, AnswersEachOpcodeAsHostsExpect) {
    Instance fx;
    ASSERT_TRUE(fx.valid());
    const struct {
        std::int32_t opcode;
        std::intptr_t value;
        float opt;
        std::intptr_t answer;
    } cases[] = {
        {kOpen, 0, 0, 0},
        {kIdentify, 0, 0, 0x4E764566},
        {kIdentify, -5, 9.0f, 0x4E764566},
        {kGetVu, 0, 0, 0},
        {kSetSampleRate, 48, 44100.0f, 0},
        {kSetBlockSize, 512, 0, 0},
        {kMainsChanged, 0, 0, 0},
        {kMainsChanged, 1, 0, 0},
        {kEditGetRect, 0, 0, 0},
        {kEditOpen, 0, 0, 0},
        {kEditClose, 0, 0, 0},
        {kEditIdle, 0, 0, 0},
        {16, 0, 0, 0},
        {17, 0, 0, 0},
        {18, 0, 0, 0},
        {20, 0, 0, 0},
        {21, 0, 0, 0},
        {23, 0, 0, 0},
        {100, 0, 0, 0},
        {-1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Passed as ptr with every opcode, so one that writes through the pointer is caught even
        // when its answer is right.
        char untouched[16] = "sentinel";
        EXPECT_EQ(fx.dispatch(c.opcode, 0, c.value, untouched, c.opt), c.answer) << "opcode " << c.opcode;
        EXPECT_STREQ(untouched, "sentinel") << "opcode " << c.opcode;
    }
}

// Program 1 is ignored and the selection stays 0, but -1 is stored and read back. Selecting 0
// afterwards shows that the negative value does not stick.
TEST(Dispatcher, ProgramSelectionHasOnlyAnUpperBound) {
    Instance fx;
    ASSERT_TRUE(fx.valid());
    fx.dispatch(kSetProgram, 0, 1);
    EXPECT_EQ(fx.dispatch(kGetProgram), 0);
    fx.dispatch(kSetProgram, 0, -1);
    EXPECT_EQ(fx.dispatch(kGetProgram), -1);
    fx.dispatch(kSetProgram, 0, 0);
    EXPECT_EQ(fx.dispatch(kGetProgram), 0);
}

TEST(Dispatcher, ScannersOpcodesInAnyOrderAreHarmless) {
    Instance fx;
    ASSERT_TRUE(fx.valid());
    fx.dispatch(kMainsChanged, 0, 0);  // switched off without ever being on
    fx.dispatch(kOpen);                // opened only after that
    fx.dispatch(kMainsChanged, 0, 1);
    fx.dispatch(kMainsChanged, 0, 1);
    fx.dispatch(kSetSampleRate, 0, 0, nullptr, 0.0f);
    fx.dispatch(kSetBlockSize, 0, -1);
    // One frame at the default drive: 0.5 in must give 0.59375 out despite the sample rate of 0
    // and the block size of -1. 0.59375 is 19/32, exact in binary, so plain equality works.
    float in[2] = {0.5f, 0.5f}, out[2] = {};
    float* inputs[2] = {&in[0], &in[1]};
    float* outputs[2] = {&out[0], &out[1]};
    fx.processReplacing(inputs, outputs, 1);
    EXPECT_EQ(out[0], 0.59375f);
}

TEST(Dispatcher, CloseAnswersOne) {
    Instance fx;
    ASSERT_TRUE(fx.valid());
    // Instance::close clears the record pointer, so the destructor does not send kClose a second
    // time.
    EXPECT_EQ(fx.close(), 1);
}

// Holds the plug-in to the exact bytes it writes into a host's buffer. The buffer is filled with a
// non-zero byte before each request, so a terminator found there was written by the plug-in and
// any byte past it that changed shows an overrun.
class Texts : public testing::Test {
protected:
    static constexpr char kFill = '\x5A';
    Instance fx;
    char buffer[128];
    void fill() { std::memset(buffer, kFill, sizeof buffer); }
    // Asks for a text and checks it comes back with its terminator and nothing after.
    void expectText(std::int32_t opcode, std::int32_t index, const std::string& text) {
        fill();
        EXPECT_EQ(fx.dispatch(opcode, index, 0, buffer), 0);
        EXPECT_EQ(std::string(buffer), text) << "opcode " << opcode << " index " << index;
        // Starts after the terminator: for "Default", 7 characters, byte 7 is the zero and bytes 8
        // to 127 must still hold the fill. A failed ASSERT here leaves only this helper, and the
        // test goes on with its next text.
        for (std::size_t i = text.size() + 1; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], kFill) << "byte " << i;
    }
    void expectUntouched(std::int32_t opcode, std::int32_t index) {
        fill();
        EXPECT_EQ(fx.dispatch(opcode, index, 0, buffer), 0);
        for (char b : buffer) ASSERT_EQ(b, kFill) << "opcode " << opcode << " index " << index;
    }
};

TEST_F(Texts, NamesLabelAndDisplayByteForByte) {
    ASSERT_TRUE(fx.valid());
    expectText(kGetProgramName, 0, "Default");
    expectText(kGetParamName, 0, " Drive  ");
    expectText(kGetParamLabel, 0, "  %    ");
    // The label ignores the index, so 5 and -1 get the same text as 0. Name and display answer for
    // index 0 only and leave the buffer alone otherwise.
    expectText(kGetParamLabel, 5, "  %    ");
    expectText(kGetParamLabel, -1, "  %    ");
    expectText(kGetParamDisplay, 0, "  25");
    expectUntouched(kGetParamName, 1);
    expectUntouched(kGetParamName, -1);
    expectUntouched(kGetParamDisplay, 1);
    expectUntouched(kGetParamDisplay, -1);
    // The display is the drive times 100 as a whole number, with halves going to the even
    // neighbour: 0.125 is 12.5 and shows 12, 0.375 is 37.5 and shows 38. -0.006 is -0.6 and shows
    // -1, while negative zero shows no minus sign.
    const struct {
        float drive;
        const char* display;
    } displays[] = {{0.0f, "  0"},   {0.125f, "  12"},  {0.375f, "  38"},
                    {1.0f, "  100"}, {-0.006f, "  -1"}, {-0.0f, "  0"}};
    for (const auto& d : displays) {
        fx.setParameter(0, d.drive);
        expectText(kGetParamDisplay, 0, d.display);
    }
}

TEST_F(Texts, ProgramNameIsReplacedAndCutAt63Characters) {
    ASSERT_TRUE(fx.valid());
    char name[] = "Warm";
    fx.dispatch(kSetProgramName, 0, 0, name);
    // Selecting the current program again must not bring the default name back.
    fx.dispatch(kSetProgram, 0, 0);
    expectText(kGetProgramName, 0, "Warm");
    std::string longName(100, 'L');
    fx.dispatch(kSetProgramName, 0, 0, longName.data());
    // Of the 100 characters sent, 63 come back, followed by the terminator.
    expectText(kGetProgramName, 0, std::string(63, 'L'));
    char empty[] = "";
    fx.dispatch(kSetProgramName, 0, 0, empty);
    expectText(kGetProgramName, 0, "");
}

// Each text opcode gets a null pointer and must answer 0. The closing check shows that
// kSetProgramName with null also left the stored name as it was.
TEST_F(Texts, ANullBufferIsNeverTouched) {
    ASSERT_TRUE(fx.valid());
    for (std::int32_t opcode : {kSetProgramName, kGetProgramName, kGetParamLabel, kGetParamDisplay, kGetParamName}) {
        EXPECT_EQ(fx.dispatch(opcode, 0, 0, nullptr), 0) << opcode;
    }
    expectText(kGetProgramName, 0, "Default");
}

TEST(Parameters, RoundTripBitForBitThroughTheRecord) {
    Instance fx;
    ASSERT_TRUE(fx.valid());
    // Both zeros, 1, 2, -1, the smallest denormal, both infinities, a quiet NaN and a signalling
    // NaN. Values outside 0 to 1 must come back unclamped.
    const std::uint32_t patterns[] = {0x00000000, 0x80000000, 0x3F800000, 0x40000000, 0xBF800000,
                                      0x00000001, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7FA12345};
    for (std::uint32_t bits : patterns) {
        float value;
        std::memcpy(&value, &bits, 4);
        fx.setParameter(0, value);
        const float back = fx.getParameter(0);
        // Compares bits because a NaN never equals itself and -0.0 equals 0.0. The expected bits
        // go through bitsAfterReturn, since 32-bit x86 returns floats in an x87 register, where a
        // signalling NaN becomes quiet.
        EXPECT_EQ(testing_support::bitsOf(back), testing_support::bitsAfterReturn(bits)) << std::hex << bits;
    }
    // A write to a parameter that does not exist is dropped, and reading it gives 0.
    fx.setParameter(1, 0.9f);
    EXPECT_EQ(fx.getParameter(1), 0.0f);
    EXPECT_EQ(fx.getParameter(-1), 0.0f);
}

}  // namespace
