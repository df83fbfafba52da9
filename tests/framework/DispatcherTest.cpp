/*
 * Feeds opcodes to an effect and compares the answer and the recorded operations with what each
 * opcode should cause. The Dispatcher tests call the class's own dispatcher directly; the
 * DispatcherEntry and RecordEntries tests go through the function pointers in the AEffect record,
 * as a host does. The two routes differ for effClose: the direct call leaves the object alive, the
 * record's entry destroys it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "RecordingEffect.h"
#include "framework/VSTUtils.h"

namespace {

using Calls = std::vector<std::string>;

// Lives outside the editor it observes, so a test can still read it once the effect has destroyed
// that editor.
struct EditorLog {
    Calls calls;
    bool destroyed = false;
};

// getRect and open return distinct nonzero values, so an answer shows which of them was called and
// that its result was passed on unchanged.
class FakeEditor : public EffectEditor {
public:
    explicit FakeEditor(EditorLog& log) : log_(log) {}
    ~FakeEditor() override { log_.destroyed = true; }
    std::int32_t getRect(void*) override {
        log_.calls.push_back("getRect");
        return 11;
    }
    std::int32_t open(void*) override {
        log_.calls.push_back("open");
        return 12;
    }
    void close() override { log_.calls.push_back("close"); }
    void idle() override { log_.calls.push_back("idle"); }

private:
    EditorLog& log_;
};

TEST(Dispatcher, EachOpcodeReachesItsOperation) {
    struct Case {
        std::int32_t opcode, value;
        float opt;
        Calls calls;
        std::int32_t answer;
    };
    const Case cases[] = {
        {effOpen, 0, 0, {"open"}, 0},
        {effClose, 0, 0, {"close"}, 0},
        {effSetProgram, 0, 0, {"setProgram 0"}, 0},
        {effSetProgram, 1, 0, {}, 0},                  // at numPrograms: ignored
        {effSetProgram, -1, 0, {"setProgram -1"}, 0},  // no lower bound
        {effMainsChanged, 0, 0, {"suspend"}, 0},
        {effMainsChanged, 1, 0, {"resume"}, 0},
        {effMainsChanged, 2, 0, {"resume"}, 0},
        {effMainsChanged, -1, 0, {"resume"}, 0},
        {effIdentify, 5, 3.0f, {}, tovrin::fourCharCode('N', 'v', 'E', 'f')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << " value " << c.value);
        // A new effect for each case, so that calls holds only what this opcode caused.
        RecordingEffect fx;
        EXPECT_EQ(fx.dispatcher(c.opcode, 0, c.value, nullptr, c.opt), c.answer);
        EXPECT_EQ(fx.calls, c.calls);
    }
}

TEST(Dispatcher, UnhandledOpcodesDoNothingAndAnswerZero) {
    for (std::int32_t opcode : {16, 17, 18, 20, 21, 23, 100, -1, INT32_MIN, INT32_MAX}) {
        RecordingEffect fx;
        // A real buffer and nonzero arguments give a mistaken handler something to act on, which
        // the checks below would reveal.
        char buffer[4] = {'a', 'b', 'c', 0};
        EXPECT_EQ(fx.dispatcher(opcode, 1, 1, buffer, 1.0f), 0) << opcode;
        EXPECT_TRUE(fx.calls.empty()) << opcode;
        EXPECT_STREQ(buffer, "abc");
    }
}

TEST(Dispatcher, ProgramSelectionIsBoundedByTheEffectsOwnProgramCount) {
    RecordingEffect fx(nullptr, 3, 1);
    fx.record().numPrograms = 100;  // hosts may scribble on the record; it is not consulted
    // With 3 programs, 2 is the last valid index. Both 3 and 50 lie below the 100 written to the
    // record, so they would get through if that number were the bound.
    fx.dispatcher(effSetProgram, 0, 2, nullptr, 0);
    fx.dispatcher(effSetProgram, 0, 3, nullptr, 0);
    fx.dispatcher(effSetProgram, 0, 50, nullptr, 0);
    EXPECT_EQ(fx.calls, Calls{"setProgram 2"});
    EXPECT_EQ(fx.dispatcher(effGetProgram, 0, 0, nullptr, 0), 2);
}

TEST(Dispatcher, SampleRateComesFromOptAndBlockSizeFromValue) {
    RecordingEffect fx;
    // The argument that must be ignored carries a plausible decoy, 48 here and 96000 below, so
    // reading the wrong one fails.
    fx.dispatcher(effSetSampleRate, 0, 48, nullptr, 44100.0f);
    fx.dispatcher(effSetBlockSize, 0, 256, nullptr, 96000.0f);
    EXPECT_EQ(fx.currentSampleRate(), 44100.0f);
    EXPECT_EQ(fx.currentBlockSize(), 256);
}

TEST(Dispatcher, VuIsScaledTo32767AndRoundedHalfEven) {
    // 0.5 * 32767 = 16383.5 goes up to the even 16384, while 1.5 * 32767 = 49150.5 goes down to
    // the even 49150. 65538 * 32767 = 2147483646 still fits, but needs more than a float's 24
    // significant bits: a float product would round to 2^31.
    const struct {
        float vu;
        std::int32_t answer;
    } cases[] = {
        {1.0f, 32767},
        {0.5f, 16384},
        {1.5f, 49150},
        {-0.5f, -16384},
        {0.0f, 0},
        {-1.0f, -32767},
        // A meter beyond what an int32 holds reads as the nearest limit, a NaN as silence.
        {65538.0f, 2147483646},
        {65538.0078125f, INT32_MAX},
        {-65538.0078125f, INT32_MIN},
        {1e30f, INT32_MAX},
        {-std::numeric_limits<float>::infinity(), INT32_MIN},
        {std::numeric_limits<float>::infinity(), INT32_MAX},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {1e-45f, 0},
    };
    for (const auto& c : cases) {
        RecordingEffect fx;
        fx.vu = c.vu;
        EXPECT_EQ(fx.dispatcher(effGetVu, 0, 0, nullptr, 0), c.answer) << c.vu;
    }
}

TEST(Dispatcher, WithoutAnEditorEditorOpcodesAnswerZeroAndTouchNothing) {
    RecordingEffect fx;
    char rect[8] = "intact";
    for (std::int32_t opcode : {effEditGetRect, effEditOpen, effEditClose, effEditIdle}) {
        EXPECT_EQ(fx.dispatcher(opcode, 0, 0, rect, 0), 0) << opcode;
    }
    EXPECT_STREQ(rect, "intact");
}

TEST(Dispatcher, EditorOpcodesReachTheEditor) {
    // Declared before the effect and therefore destroyed after it: the editor's destructor writes
    // to the log.
    EditorLog log;
    RecordingEffect fx;
    fx.attachEditor(std::make_unique<FakeEditor>(log));
    EXPECT_EQ(fx.dispatcher(effEditGetRect, 0, 0, nullptr, 0), 11);
    EXPECT_EQ(fx.dispatcher(effEditOpen, 0, 0, nullptr, 0), 12);
    EXPECT_EQ(fx.dispatcher(effEditClose, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(fx.dispatcher(effEditIdle, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(log.calls, (Calls{"getRect", "open", "close", "idle"}));
}

TEST(Dispatcher, TextOpcodesWithANullBufferDoNothing) {
    RecordingEffect fx;
    // Relies on these opcodes being consecutive. The recorder's setProgramName appends its
    // argument to a std::string, so a null must be stopped before the call.
    for (std::int32_t opcode = effSetProgramName; opcode <= effGetParamName; ++opcode) {
        EXPECT_EQ(fx.dispatcher(opcode, 0, 0, nullptr, 0), 0) << opcode;
    }
    EXPECT_TRUE(fx.calls.empty());
}

TEST(DispatcherEntry, CloseDestroysTheInstanceAndItsEditorAndAnswersOne) {
    EditorLog log;
    // On the heap because effClose deletes it. Afterwards both fx and record dangle, and only the
    // log may be read.
    auto* fx = new RecordingEffect;
    fx->attachEditor(std::make_unique<FakeEditor>(log));
    AEffect* record = fx->getAeffect();
    EXPECT_EQ(record->dispatcher(record, effClose, 0, 0, nullptr, 0), 1);
    EXPECT_TRUE(log.destroyed);
    EXPECT_EQ(log.calls, Calls{}) << "closing the effect is not closing the editor window";
}

TEST(DispatcherEntry, ValueIsNarrowedTo32BitsAndAnswersKeepTheirSign) {
    RecordingEffect fx(nullptr, 1, 1);
    AEffect* record = fx.getAeffect();
    // With 64-bit values this is 2^32 + 300, whose low 32 bits are 300; with 32-bit values the
    // factor is 0 and plain 300 remains.
    const HostIntPtr wide = static_cast<HostIntPtr>((std::uint64_t(1) << 32) * (sizeof(HostIntPtr) == 8) + 300);
    record->dispatcher(record, effSetBlockSize, 0, wide, nullptr, 0);
    EXPECT_EQ(fx.currentBlockSize(), 300);
    // A negative program passes the bound, which makes it a handy way to get a negative answer: it
    // must widen to -1, not to 4294967295.
    record->dispatcher(record, effSetProgram, 0, -1, nullptr, 0);
    EXPECT_EQ(record->dispatcher(record, effGetProgram, 0, 0, nullptr, 0), HostIntPtr{-1});
    EXPECT_EQ(record->dispatcher(record, effIdentify, 0, 0, nullptr, 0), HostIntPtr{0x4E764566});
}

TEST(RecordEntries, ReachTheEffectClassesOperations) {
    RecordingEffect fx;
    AEffect* record = fx.getAeffect();
    float sample = 0;
    float* io[2] = {&sample, &sample};
    record->process(record, io, io, 1);
    // The recorder's setParameter stores nothing, so getParameter still reads 0 below; that read
    // is not recorded either.
    record->setParameter(record, 4, 0.25f);
    EXPECT_EQ(record->getParameter(record, 4), 0.0f);
    EXPECT_EQ(fx.calls, (Calls{"process", "setParameter 4 0.250000"}));
}

}  // namespace
