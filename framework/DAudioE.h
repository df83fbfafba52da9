// The base effect class, the editor interface, and the C-callable entries that lead
// from the host-interface record into an effect instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "host/DAEffect.h"

// An editor window an effect may own. Nothing in this plug-in creates one.
class EffectEditor {
public:
    virtual ~EffectEditor() = default;
    virtual std::int32_t getRect(void* ptr) = 0;
    virtual std::int32_t open(void* ptr) = 0;
    virtual void close() = 0;
    virtual void idle() = 0;
};

// One plug-in instance as the host sees it. Every operation has a default except
// accumulating processing; effect classes replace only what differs.
class AudioEffect {
public:
    virtual ~AudioEffect();

    virtual void process(float** inputs, float** outputs, std::int32_t sampleFrames) = 0;
    virtual void processReplacing(float** inputs, float** outputs, std::int32_t sampleFrames);
    virtual std::int32_t dispatcher(std::int32_t opCode, std::int32_t index, std::int32_t value,
                                    void* ptr, float opt);
    virtual void open();
    virtual void close();
    virtual std::int32_t getProgram();
    virtual void setProgram(std::int32_t program);
    virtual void setProgramName(char* name);
    virtual void getProgramName(char* name);
    virtual void getParamLabel(std::int32_t index, char* label);
    virtual void getParamDisplay(std::int32_t index, char* text);
    virtual void getParamName(std::int32_t index, char* text);
    virtual float getVu();
    virtual void setSampleRate(float rate);
    virtual void setBlockSize(std::int32_t size);
    virtual void suspend();
    virtual void resume();
    virtual void setUniqueId(std::int32_t id);
    virtual void setNumInputs(std::int32_t count);
    virtual void setNumOutputs(std::int32_t count);
    virtual void setHasVu(bool state);
    virtual void setHasClip(bool state);
    virtual void setCanMono(bool state);
    virtual void setCanReplacing(bool state);
    virtual void setRealQualities(std::int32_t qualities);
    virtual void setOffQualities(std::int32_t qualities);
    virtual void setInitialDelay(std::int32_t delay);
    virtual float getSampleRate();
    virtual std::int32_t getBlockSize();
    virtual std::int32_t hostVersion();
    virtual std::int32_t hostCurrentId();
    virtual void hostIdle();
    virtual bool isInputPinConnected(std::int32_t index);
    virtual bool isOutputPinConnected(std::int32_t index);
    // Value-to-text operations for parameter displays. decibelsToText, fixedToText and
    // integerToText pass straight to the free functions of VSTUtils (decibelsToText to
    // the free fixedToText, whatever this class does). hertzToText and
    // millisecondsToText turn a length in samples into a frequency or a duration with
    // getSampleRate and write it with fixedToText, both through the virtual table.
    // Room needed: 9 bytes for decibel and integer texts, 24 for the others.
    virtual void decibelsToText(float value, char* text);
    virtual void hertzToText(float samples, char* text);
    virtual void millisecondsToText(float samples, char* text);
    virtual void fixedToText(float value, char* text);
    virtual void integerToText(std::int32_t value, char* text);

    AudioEffect(audioMasterCallback hostCallback, std::int32_t numPrograms, std::int32_t numParams);

    virtual void setParameter(std::int32_t index, float value);
    virtual float getParameter(std::int32_t index);
    virtual void automateParameter(std::int32_t index, float value);

    // The record the host holds; its address is fixed for the instance's life.
    AEffect* getAeffect() noexcept { return &effect; }

    // What the record's dispatcher entry does: runs `dispatcher` with `value` narrowed
    // to 32 bits and widens its answer with its sign, so both pointer widths behave
    // alike. On `effClose` it destroys this instance and answers 1.
    HostIntPtr dispatchFromHost(std::int32_t opCode, std::int32_t index, HostIntPtr value, void* ptr,
                                float opt);

    AudioEffect(const AudioEffect&) = delete;
    AudioEffect& operator=(const AudioEffect&) = delete;

protected:
    float sampleRate = 44100.0f;
    std::unique_ptr<EffectEditor> editor;
    audioMasterCallback hostCallback = nullptr;
    std::int32_t numPrograms = 0;
    std::int32_t numParams = 0;
    std::int32_t curProgram = 0;
    std::int32_t blockSize = 1024;
    AEffect effect{};

private:
    void setFlag(std::int32_t bit, bool state) noexcept;
    std::int32_t callHost(std::int32_t opcode, std::int32_t index, HostIntPtr value, float opt);
};

// The record's five entries. Each takes the instance from `object` and calls its
// virtual operation; nothing else.
HostIntPtr TOVRIN_CDECL effectDispatcher(AEffect* effect, std::int32_t opCode, std::int32_t index,
                                         HostIntPtr value, void* ptr, float opt);
void TOVRIN_CDECL effectProcess(AEffect* effect, float** inputs, float** outputs,
                                std::int32_t sampleFrames);
void TOVRIN_CDECL effectProcessReplacing(AEffect* effect, float** inputs, float** outputs,
                                         std::int32_t sampleFrames);
void TOVRIN_CDECL effectSetParameter(AEffect* effect, std::int32_t index, float value);
float TOVRIN_CDECL effectGetParameter(AEffect* effect, std::int32_t index);
