// An effect class for framework tests: it records which base operations the
// dispatcher reaches, and gives every otherwise abstract operation a body.
#pragma once

#include <string>
#include <vector>

#include "framework/DAudioE.h"

// Most overrides only append to calls and do not forward to AudioEffect, so the base class sees
// nothing of them. setProgram does both, and getVu just returns the public vu that a test sets
// beforehand.
class RecordingEffect : public AudioEffect {
public:
    explicit RecordingEffect(audioMasterCallback callback = nullptr, std::int32_t programs = 1, std::int32_t params = 1)
        : AudioEffect(callback, programs, params) {}

    // In call order, with arguments in the text; tests compare the whole list, so an extra call
    // fails too.
    std::vector<std::string> calls;
    float vu = 0.0f;

    void process(float**, float**, std::int32_t) override { calls.push_back("process"); }
    void open() override { calls.push_back("open"); }
    void close() override { calls.push_back("close"); }
    // Forwards after recording, so that effGetProgram can report the selected program.
    void setProgram(std::int32_t program) override {
        calls.push_back("setProgram " + std::to_string(program));
        AudioEffect::setProgram(program);
    }
    float getVu() override { return vu; }
    void suspend() override { calls.push_back("suspend"); }
    void resume() override { calls.push_back("resume"); }
    void setParameter(std::int32_t index, float value) override {
        calls.push_back("setParameter " + std::to_string(index) + " " + std::to_string(value));
    }
    // Needs a non-null, terminated name, since it is appended to a std::string.
    void setProgramName(char* name) override { calls.push_back(std::string("setProgramName ") + name); }

    // Test access to protected state.
    AEffect& record() { return effect; }
    float currentSampleRate() { return getSampleRate(); }
    std::int32_t currentBlockSize() { return getBlockSize(); }
    // Takes ownership; the editor is then destroyed with the effect.
    void attachEditor(std::unique_ptr<EffectEditor> e) { editor = std::move(e); }
};
