/*
 * Carries host calls from the C-style AEffect record into a C++ effect instance, and supplies the
 * default behaviour that effect classes override. The constructor fills the record with the entry
 * functions and a pointer back to the instance; each entry follows that pointer and makes one call
 * on the instance. Opcodes go through dispatchFromHost to the switch in dispatcher, and effClose
 * ends the life of both instance and record. Requests in the other direction go through callHost,
 * whose callers first check that a callback exists.
 */
#include "framework/DAudioE.h"

#include <bit>
#include <climits>

#include "framework/FloatingPointEnvironment.h"
#include "framework/VSTUtils.h"

namespace {

// The constructor stores an AudioEffect pointer in object, so the cast back must name that same
// type and not a derived class.
AudioEffect* instanceOf(AEffect* effect) { return static_cast<AudioEffect*>(effect->object); }

void writeEmptyText(char* text) { text[0] = '\0'; }

// Opcodes whose `ptr` is a text the operation reads or writes.
bool takesText(std::int32_t opCode) { return opCode >= effSetProgramName && opCode <= effGetParamName; }

// NaN and out-of-range meters have no natural answer, so they read as silence or as
// the nearest representable level. Integer work only: the dispatcher may run on a
// thread that traps floating-point exceptions.
std::int32_t scaledVu(float vu) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(vu);
    // With the sign bit masked off, only a NaN lies above the pattern of infinity. An infinity
    // itself passes this test and is limited below.
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return 0;  // NaN
    const std::int64_t scaled = tovrin::nearestIntegerOfProduct(vu, 32767);
    const bool negative = (bits >> 31) != 0;
    // The limit follows the sign of vu, not of scaled, so INT64_MIN for a positive vu still gives
    // INT32_MAX. For example, a vu of 100000 scales to 3276700000, which is above INT32_MAX and is
    // held there.
    if (scaled == INT64_MIN || scaled > INT32_MAX || scaled < INT32_MIN) return negative ? INT32_MIN : INT32_MAX;
    return static_cast<std::int32_t>(scaled);
}

}  // namespace

// The record is a member of the instance, so after effClose effect points to freed memory; nothing
// here may touch it once the call returns.
HostIntPtr TOVRIN_CDECL effectDispatcher(AEffect* effect, std::int32_t opCode, std::int32_t index, HostIntPtr value,
                                         void* ptr, float opt) {
    return instanceOf(effect)->dispatchFromHost(opCode, index, value, ptr, opt);
}

void TOVRIN_CDECL effectProcess(AEffect* effect, float** inputs, float** outputs, std::int32_t sampleFrames) {
    instanceOf(effect)->process(inputs, outputs, sampleFrames);
}

void TOVRIN_CDECL effectProcessReplacing(AEffect* effect, float** inputs, float** outputs, std::int32_t sampleFrames) {
    instanceOf(effect)->processReplacing(inputs, outputs, sampleFrames);
}

// The index goes on without a check against numParams, so each override has to cope with an index
// it does not know.
void TOVRIN_CDECL effectSetParameter(AEffect* effect, std::int32_t index, float value) {
    instanceOf(effect)->setParameter(index, value);
}

float TOVRIN_CDECL effectGetParameter(AEffect* effect, std::int32_t index) {
    return instanceOf(effect)->getParameter(index);
}

AudioEffect::AudioEffect(audioMasterCallback hostCallback_, std::int32_t numPrograms_, std::int32_t numParams_)
    : hostCallback(hostCallback_), numPrograms(numPrograms_), numParams(numParams_) {
    // Clears the record first, because setFlag later combines new bits with whatever flags already
    // holds.
    effect = AEffect{};
    effect.magic = tovrin::fourCharCode('V', 's', 't', 'P');
    effect.dispatcher = effectDispatcher;
    effect.process = effectProcess;
    effect.setParameter = effectSetParameter;
    effect.getParameter = effectGetParameter;
    effect.numPrograms = numPrograms;
    effect.numParams = numParams;
    // Starting values only: a derived constructor runs after this one and can replace them with
    // setNumInputs, setNumOutputs and setUniqueId.
    effect.numInputs = 1;
    effect.numOutputs = 2;
    effect.ioRatio = 1.0f;
    effect.object = this;
    effect.user = nullptr;
    effect.uniqueID = tovrin::fourCharCode('N', 'o', 'E', 'f');
    effect.version = 1;
    effect.processReplacing = effectProcessReplacing;
    sampleRate = 44100.0f;
    blockSize = 1024;
    // Changes the constructing thread's x87 control word, and the change outlasts the constructor.
    tovrin::applyConstructionFloatingPointSetup();
}

// The editor, if any, goes first (unique_ptr); nothing else is owned.
AudioEffect::~AudioEffect() = default;

HostIntPtr AudioEffect::dispatchFromHost(std::int32_t opCode, std::int32_t index, HostIntPtr value, void* ptr,
                                         float opt) {
    // Narrowing keeps the low 32 bits: a 64-bit value of 0x100000001 arrives as 1.
    const std::int32_t answer = dispatcher(opCode, index, static_cast<std::int32_t>(value), ptr, opt);
    if (opCode == effClose) {
        // Runs after dispatcher has called close(), while the derived object was still whole. The
        // instance must have been created with new, and no member may be read from here on, hence
        // the constant answer.
        delete this;
        return 1;
    }
    return answer;
}

std::int32_t AudioEffect::dispatcher(std::int32_t opCode, std::int32_t index, std::int32_t value, void* ptr,
                                     float opt) {
    // A host that passes no buffer gets nothing read or written instead of a crash.
    if (takesText(opCode) && ptr == nullptr) return 0;
    char* text = static_cast<char*>(ptr);
    switch (opCode) {
        case effOpen:
            open();
            return 0;
        // Only calls close(); the deletion belongs to dispatchFromHost, so calling dispatcher
        // directly with this opcode leaves the instance alive.
        case effClose:
            close();
            return 0;
        case effSetProgram:
            if (value < numPrograms) setProgram(value);
            return 0;
        case effGetProgram:
            return getProgram();
        case effSetProgramName:
            setProgramName(text);
            return 0;
        case effGetProgramName:
            getProgramName(text);
            return 0;
        case effGetParamLabel:
            getParamLabel(index, text);
            return 0;
        case effGetParamDisplay:
            getParamDisplay(index, text);
            return 0;
        case effGetParamName:
            getParamName(index, text);
            return 0;
        case effGetVu:
            return scaledVu(getVu());
        // The rate is taken from opt, since value is an integer.
        case effSetSampleRate:
            setSampleRate(opt);
            return 0;
        case effSetBlockSize:
            setBlockSize(value);
            return 0;
        case effMainsChanged:
            if (value == 0)
                suspend();
            else
                resume();
            return 0;
        case effEditGetRect:
            return editor ? editor->getRect(ptr) : 0;
        case effEditOpen:
            return editor ? editor->open(ptr) : 0;
        case effEditClose:
            if (editor) editor->close();
            return 0;
        case effEditIdle:
            if (editor) editor->idle();
            return 0;
        case effIdentify:
            return tovrin::fourCharCode('N', 'v', 'E', 'f');
        default:
            return 0;
    }
}

// Leaves the outputs untouched, so a class should call setCanReplacing(true) only when it
// overrides this.
void AudioEffect::processReplacing(float**, float**, std::int32_t) {}
void AudioEffect::open() {}
void AudioEffect::close() {}
std::int32_t AudioEffect::getProgram() { return curProgram; }
// Records the number only; a class whose programs hold parameter values has to load them in its
// override.
void AudioEffect::setProgram(std::int32_t program) { curProgram = program; }
void AudioEffect::setProgramName(char*) {}
// The terminator is written so that the host never reads an unfilled buffer as text.
void AudioEffect::getProgramName(char* name) { writeEmptyText(name); }
void AudioEffect::getParamLabel(std::int32_t, char* label) { writeEmptyText(label); }
void AudioEffect::getParamDisplay(std::int32_t, char* text) { writeEmptyText(text); }
void AudioEffect::getParamName(std::int32_t, char* text) { writeEmptyText(text); }
float AudioEffect::getVu() { return 0.0f; }
// Only stores the rate; an effect with values derived from it must override this to recompute
// them.
void AudioEffect::setSampleRate(float rate) { sampleRate = rate; }
void AudioEffect::setBlockSize(std::int32_t size) { blockSize = size; }
void AudioEffect::suspend() {}
void AudioEffect::resume() {}
void AudioEffect::setUniqueId(std::int32_t id) { effect.uniqueID = id; }
void AudioEffect::setNumInputs(std::int32_t count) { effect.numInputs = count; }
void AudioEffect::setNumOutputs(std::int32_t count) { effect.numOutputs = count; }
void AudioEffect::setHasVu(bool state) { setFlag(effFlagsHasVu, state); }
void AudioEffect::setHasClip(bool state) { setFlag(effFlagsHasClip, state); }
void AudioEffect::setCanMono(bool state) { setFlag(effFlagsCanMono, state); }
void AudioEffect::setCanReplacing(bool state) { setFlag(effFlagsCanReplacing, state); }
void AudioEffect::setRealQualities(std::int32_t qualities) { effect.realQualities = qualities; }
void AudioEffect::setOffQualities(std::int32_t qualities) { effect.offQualities = qualities; }
void AudioEffect::setInitialDelay(std::int32_t delay) { effect.initialDelay = delay; }
float AudioEffect::getSampleRate() { return sampleRate; }
std::int32_t AudioEffect::getBlockSize() { return blockSize; }

// Changes the given bit and keeps the others: with flags 5 and bit 4, true gives 5 and false gives
// 1.
void AudioEffect::setFlag(std::int32_t bit, bool state) noexcept {
    effect.flags = state ? (effect.flags | bit) : (effect.flags & ~bit);
}

// Requires a non-null hostCallback. Passing the record's address tells the host which instance is
// asking.
std::int32_t AudioEffect::callHost(std::int32_t opcode, std::int32_t index, HostIntPtr value, float opt) {
    return narrowHostAnswer(hostCallback(&effect, opcode, index, value, nullptr, opt));
}

// Never answers 0: a missing callback and an answer of 0 both count as version 1.
std::int32_t AudioEffect::hostVersion() {
    if (hostCallback == nullptr) return 1;
    const auto answer = callHost(audioMasterVersion, 0, 0, 0.0f);
    return answer == 0 ? 1 : answer;
}

std::int32_t AudioEffect::hostCurrentId() {
    if (hostCallback == nullptr) return 0;
    return callHost(audioMasterCurrentId, 0, 0, 0.0f);
}

void AudioEffect::hostIdle() {
    if (hostCallback != nullptr) callHost(audioMasterIdle, 0, 0, 0.0f);
}

// An answer of 0 means connected, so a host that returns 0 for opcodes it does not handle leaves
// the pin in use. The value argument is 0 for inputs and 1 for outputs.
bool AudioEffect::isInputPinConnected(std::int32_t index) {
    if (hostCallback == nullptr) return true;
    return callHost(audioMasterPinConnected, index, 0, 0.0f) == 0;
}

bool AudioEffect::isOutputPinConnected(std::int32_t index) {
    if (hostCallback == nullptr) return true;
    return callHost(audioMasterPinConnected, index, 1, 0.0f) == 0;
}

// The namespace qualifier is essential: without it the name would find this method and recurse
// without end.
void AudioEffect::decibelsToText(float value, char* text) { tovrin::decibelsToText(value, text); }

// A length of zero samples (or NaN) shows as a frequency of 0.
void AudioEffect::hertzToText(float samples, char* text) {
    const float rate = getSampleRate();
    fixedToText(tovrin::frequencyOf(rate, samples), text);
}

// No guard for a rate of 0: the duration becomes an infinity or NaN and shows so.
void AudioEffect::millisecondsToText(float samples, char* text) {
    const float rate = getSampleRate();
    // The length comes first here but the rate comes first in frequencyOf; both are floats, so a
    // swap would compile unnoticed. At 44100, 441 samples last 10 ms.
    fixedToText(tovrin::millisecondsOf(samples, rate), text);
}

void AudioEffect::fixedToText(float value, char* text) { tovrin::fixedToText(value, text); }
void AudioEffect::integerToText(std::int32_t value, char* text) { tovrin::integerToText(value, text); }

void AudioEffect::setParameter(std::int32_t, float) {}
float AudioEffect::getParameter(std::int32_t) { return 0.0f; }

// Sets the value before telling the host, so a host that calls getParameter from inside its
// callback already sees the new one. Without a callback the parameter still changes.
void AudioEffect::automateParameter(std::int32_t index, float value) {
    setParameter(index, value);
    if (hostCallback != nullptr) callHost(audioMasterAutomate, index, 0, value);
}
