/*
 * Checks the base effect class: the record it fills for the host, its setters, its default
 * operations, and its queries to the host. A test builds a RecordingEffect, acts on it, and then
 * reads either its record or the calls it logged. For the host side, a stub callback appends its
 * arguments to a shared log and returns a shared, preset answer. Since both are globals, the
 * fixture resets them before each test, and a test that wants a particular answer must set it
 * before making the query.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "RecordingEffect.h"
#include "framework/VSTUtils.h"

namespace {

// One call as the host callback received it, with the arguments kept in the callback's own order
// so that recordingHost can fill it by plain aggregate initialization.
struct HostCall {
    AEffect* effect;
    std::int32_t opcode, index;
    HostIntPtr value;
    void* ptr;
    float opt;
};

// Kept at namespace scope because the callback is a plain function pointer and cannot carry a
// pointer to the running test.
std::vector<HostCall> hostCalls;
HostIntPtr hostAnswer = 0;

// Stands in for the host. It gives the same answer whatever the opcode, so a test that makes
// several different queries has to change hostAnswer between them.
HostIntPtr TOVRIN_CDECL recordingHost(AEffect* effect, std::int32_t opcode, std::int32_t index, HostIntPtr value,
                                      void* ptr, float opt) {
    hostCalls.push_back({effect, opcode, index, value, ptr, opt});
    return hostAnswer;
}

class AudioEffectTest : public testing::Test {
protected:
    void SetUp() override {
        // The globals outlive a single test. Without this reset, calls left by an earlier test
        // would break the checks on an empty log or on exactly one call.
        hostCalls.clear();
        hostAnswer = 0;
    }
};

TEST_F(AudioEffectTest, ConstructionFillsTheRecord) {
    // The two counts differ, 3 programs and 5 parameters, so swapping them on the way into the
    // record would fail the checks below.
    RecordingEffect fx(recordingHost, 3, 5);
    const AEffect& r = fx.record();
    EXPECT_EQ(r.magic, kEffectMagic);
    EXPECT_EQ(r.dispatcher, &effectDispatcher);
    EXPECT_EQ(r.process, &effectProcess);
    EXPECT_EQ(r.processReplacing, &effectProcessReplacing);
    EXPECT_EQ(r.setParameter, &effectSetParameter);
    EXPECT_EQ(r.getParameter, &effectGetParameter);
    EXPECT_EQ(r.numPrograms, 3);
    EXPECT_EQ(r.numParams, 5);
    EXPECT_EQ(r.numInputs, 1);
    EXPECT_EQ(r.numOutputs, 2);
    EXPECT_EQ(r.flags, 0);
    EXPECT_EQ(r.resvd1, 0);
    EXPECT_EQ(r.resvd2, 0);
    EXPECT_EQ(r.initialDelay, 0);
    EXPECT_EQ(r.realQualities, 0);
    EXPECT_EQ(r.offQualities, 0);
    EXPECT_EQ(r.ioRatio, 1.0f);
    // The cast yields the address of the AudioEffect part, the pointer from which the record leads
    // back to the object. Comparing with &fx directly would leave the choice of address to the
    // derived type.
    EXPECT_EQ(r.object, static_cast<AudioEffect*>(&fx));
    EXPECT_EQ(r.user, nullptr);
    EXPECT_EQ(r.uniqueID, tovrin::fourCharCode('N', 'o', 'E', 'f'));
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(fx.getAeffect(), &r);
    for (unsigned char byte : r.future) EXPECT_EQ(byte, 0);
    EXPECT_EQ(fx.currentSampleRate(), 44100.0f);
    EXPECT_EQ(fx.currentBlockSize(), 1024);
    EXPECT_EQ(fx.getProgram(), 0);
    EXPECT_TRUE(hostCalls.empty()) << "constructing an effect must not call the host";
}

// Negative counts, a program below zero and a block size of 0 must come back as given; the setters
// neither clamp nor reject.
TEST_F(AudioEffectTest, SettersStoreTheirArgumentsUnchecked) {
    RecordingEffect fx;
    fx.setUniqueId(-7);
    fx.setNumInputs(-1);
    fx.setNumOutputs(64);
    fx.setRealQualities(3);
    fx.setOffQualities(-4);
    fx.setInitialDelay(512);
    fx.setProgram(-1);
    fx.setSampleRate(-0.0f);
    fx.setBlockSize(0);
    const AEffect& r = fx.record();
    EXPECT_EQ(r.uniqueID, -7);
    EXPECT_EQ(r.numInputs, -1);
    EXPECT_EQ(r.numOutputs, 64);
    EXPECT_EQ(r.realQualities, 3);
    EXPECT_EQ(r.offQualities, -4);
    EXPECT_EQ(r.initialDelay, 512);
    EXPECT_EQ(fx.getProgram(), -1);
    // -0.0f compares equal to 0.0f, so an equality check could not tell whether the sign was kept;
    // signbit can.
    EXPECT_TRUE(std::signbit(fx.currentSampleRate()));
    EXPECT_EQ(fx.currentBlockSize(), 0);
}

// The expected sums show one bit per setter: replacing 16, VU 4, clip 2, mono 8. Clearing VU from
// 22 leaves 18, so the other bits survive, and setting mono then gives 26.
TEST_F(AudioEffectTest, EachFlagSetterOwnsOneBit) {
    RecordingEffect fx;
    fx.setCanReplacing(true);
    EXPECT_EQ(fx.record().flags, 16);
    fx.setHasVu(true);
    EXPECT_EQ(fx.record().flags, 20);
    fx.setHasClip(true);
    EXPECT_EQ(fx.record().flags, 22);
    fx.setHasVu(false);
    EXPECT_EQ(fx.record().flags, 18);
    fx.setCanMono(true);
    EXPECT_EQ(fx.record().flags, 26);
    fx.setCanReplacing(false);
    fx.setHasClip(false);
    fx.setCanMono(false);
    EXPECT_EQ(fx.record().flags, 0);
}

TEST_F(AudioEffectTest, BaseOperationsWriteEmptyTextsAndLeaveBuffersAlone) {
    RecordingEffect fx;
    using TextOp = void (*)(AudioEffect&, char*);
    // The qualified calls run the base class bodies even where the derived effect overrides the
    // operation. The lambdas capture nothing, so they convert to plain function pointers and fit
    // in one array.
    const TextOp ops[] = {
        [](AudioEffect& e, char* t) { e.AudioEffect::getProgramName(t); },
        [](AudioEffect& e, char* t) { e.AudioEffect::getParamLabel(0, t); },
        [](AudioEffect& e, char* t) { e.AudioEffect::getParamDisplay(0, t); },
        [](AudioEffect& e, char* t) { e.AudioEffect::getParamName(0, t); },
    };
    for (const TextOp op : ops) {
        char buffer[8];
        // Filling with a nonzero byte makes both halves visible: the terminator must be written at
        // index 0, and an operation that cleared or padded the rest would be caught.
        std::memset(buffer, 'x', sizeof buffer);
        op(fx, buffer);
        EXPECT_EQ(buffer[0], '\0');
        for (int i = 1; i < 8; ++i) EXPECT_EQ(buffer[i], 'x') << "byte " << i;
    }
    float left[2] = {1, 2}, right[2] = {3, 4};
    float* io[2] = {left, right};
    // Inputs and outputs are the same arrays, and the samples must keep their values after the
    // call.
    fx.AudioEffect::processReplacing(io, io, 2);
    EXPECT_EQ(left[1], 2.0f);
    EXPECT_EQ(right[0], 3.0f);
    EXPECT_EQ(fx.AudioEffect::getParameter(0), 0.0f);
    EXPECT_EQ(fx.AudioEffect::getParameter(-3), 0.0f);
    EXPECT_EQ(fx.AudioEffect::getVu(), 0.0f);
}

TEST_F(AudioEffectTest, HostQueriesWithoutACallbackGiveFixedAnswers) {
    // With no callback there is nobody to ask, so the version falls back to 1, the id to 0, and
    // pins count as connected, even for indices such as -1 and 99.
    RecordingEffect fx(nullptr);
    EXPECT_EQ(fx.hostVersion(), 1);
    EXPECT_EQ(fx.hostCurrentId(), 0);
    fx.hostIdle();
    for (std::int32_t pin : {0, 1, -1, 99}) {
        EXPECT_TRUE(fx.isInputPinConnected(pin));
        EXPECT_TRUE(fx.isOutputPinConnected(pin));
    }
    fx.automateParameter(0, 0.5f);
    // The parameter is still set when there is no host to tell, and exactly once.
    EXPECT_EQ(fx.calls, std::vector<std::string>{"setParameter 0 0.500000"});
}

// 2^32 where answers are 64 bits wide; 0 in a 32-bit build, where the cases still hold.
const HostIntPtr kHighWord = static_cast<HostIntPtr>(std::uint64_t{1} << 32);

TEST_F(AudioEffectTest, HostQueriesPassTheRecordAndTheirArguments) {
    RecordingEffect fx(recordingHost);
    // One scripted exchange: answer is what the host returns, expected is what the query makes of
    // it, and the last three fields are the arguments the host must have seen. Boolean queries are
    // widened to an integer so that one function type serves every row.
    struct Case {
        const char* what;
        HostIntPtr answer;
        std::int32_t (*query)(RecordingEffect&);
        std::int32_t expected;
        std::int32_t opcode, index;
        HostIntPtr value;
    };
    // Pin answers are inverted: 0 means connected, anything else in the low 32 bits means not
    // connected. Both pin queries share an opcode, and value tells them apart, 0 for input and 1
    // for output.
    const Case cases[] = {
        {"version 0 reads as 1", 0, [](RecordingEffect& e) { return e.hostVersion(); }, 1, audioMasterVersion, 0, 0},
        {"version 2", 2, [](RecordingEffect& e) { return e.hostVersion(); }, 2, audioMasterVersion, 0, 0},
        {"current id", 42, [](RecordingEffect& e) { return e.hostCurrentId(); }, 42, audioMasterCurrentId, 0, 0},
        {"input pin answered 0", 0, [](RecordingEffect& e) { return std::int32_t(e.isInputPinConnected(3)); }, 1,
         audioMasterPinConnected, 3, 0},
        {"input pin answered 1", 1, [](RecordingEffect& e) { return std::int32_t(e.isInputPinConnected(3)); }, 0,
         audioMasterPinConnected, 3, 0},
        {"output pin answered 0", 0, [](RecordingEffect& e) { return std::int32_t(e.isOutputPinConnected(5)); }, 1,
         audioMasterPinConnected, 5, 1},
        {"output pin answered -1", -1, [](RecordingEffect& e) { return std::int32_t(e.isOutputPinConnected(5)); }, 0,
         audioMasterPinConnected, 5, 1},
        {"idle", 9,
         [](RecordingEffect& e) {
             e.hostIdle();
             // This constant merely satisfies the shared function type; the row is really about
             // the call that reaches the host, whose answer of 9 plays no part.
             return std::int32_t(0);
         },
         0, audioMasterIdle, 0, 0},
        // A 64-bit host's answer counts by its low 32 bits only, as in a 32-bit host.
        {"version 2^32 reads as 0, so 1", kHighWord, [](RecordingEffect& e) { return e.hostVersion(); }, 1,
         audioMasterVersion, 0, 0},
        {"version 2^32 + 2", kHighWord + 2, [](RecordingEffect& e) { return e.hostVersion(); }, 2, audioMasterVersion,
         0, 0},
        {"current id 2^32 + 42", kHighWord + 42, [](RecordingEffect& e) { return e.hostCurrentId(); }, 42,
         audioMasterCurrentId, 0, 0},
        {"input pin answered 2^32", kHighWord,
         [](RecordingEffect& e) { return std::int32_t(e.isInputPinConnected(3)); }, 1, audioMasterPinConnected, 3, 0},
        {"output pin answered 2^32", kHighWord,
         [](RecordingEffect& e) { return std::int32_t(e.isOutputPinConnected(5)); }, 1, audioMasterPinConnected, 5, 1},
        {"output pin answered 2^32 + 1", kHighWord + 1,
         [](RecordingEffect& e) { return std::int32_t(e.isOutputPinConnected(5)); }, 0, audioMasterPinConnected, 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One effect serves all rows, so the log is emptied each time to let the count below mean
        // calls made by this query alone.
        hostCalls.clear();
        hostAnswer = c.answer;
        EXPECT_EQ(c.query(fx), c.expected);
        // ASSERT leaves the test here if the log is empty, which keeps the indexing below in
        // range.
        ASSERT_EQ(hostCalls.size(), 1u);
        EXPECT_EQ(hostCalls[0].effect, fx.getAeffect());
        EXPECT_EQ(hostCalls[0].opcode, c.opcode);
        EXPECT_EQ(hostCalls[0].index, c.index);
        EXPECT_EQ(hostCalls[0].value, c.value);
        EXPECT_EQ(hostCalls[0].ptr, nullptr);
        EXPECT_EQ(hostCalls[0].opt, 0.0f);
    }
}

TEST_F(AudioEffectTest, AutomationSetsTheParameterBeforeTellingTheHost) {
    // Static because a lambda that becomes a function pointer cannot capture locals, yet the
    // callback must reach the effect and hand back what it saw.
    static RecordingEffect* effectUnderTest = nullptr;
    static std::vector<std::string> callsSeenByHost;
    RecordingEffect fx(
        +[](AEffect*, std::int32_t opcode, std::int32_t index, HostIntPtr value, void* ptr, float opt) -> HostIntPtr {
            // Copies the effect's log at the moment the host is called. If the host were told
            // first, this snapshot would be empty, although the final log would look the same.
            callsSeenByHost = effectUnderTest->calls;
            hostCalls.push_back({nullptr, opcode, index, value, ptr, opt});
            return 0;
        });
    // Must precede automateParameter, since the callback dereferences this pointer.
    effectUnderTest = &fx;
    fx.automateParameter(2, 0.75f);
    EXPECT_EQ(callsSeenByHost, std::vector<std::string>{"setParameter 2 0.750000"});
    ASSERT_EQ(hostCalls.size(), 1u);
    EXPECT_EQ(hostCalls[0].opcode, audioMasterAutomate);
    EXPECT_EQ(hostCalls[0].index, 2);
    EXPECT_EQ(hostCalls[0].value, 0);
    EXPECT_EQ(hostCalls[0].opt, 0.75f);
}

}  // namespace
