// The base effect class, the editor interface, and the C-callable entries that lead
// from the host-interface record into an effect instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "host/DAEffect.h"

// An editor window an effect may own. Nothing in this plug-in creates one. Hosts call
// every operation from the main thread (the window's); none may run on the audio thread.
class EffectEditor {
public:
    virtual ~EffectEditor() = default;
    virtual std::int32_t getRect(void* ptr) = 0;  // main thread: reports the size, opens nothing
    virtual std::int32_t open(void* ptr) = 0;     // main thread: never waits on the audio thread
    virtual void close() = 0;                     // main thread: releases the window only
    virtual void idle() = 0;                      // main thread: returns at once, no waiting
};

// One plug-in instance as the host sees it. Every operation has a default except
// accumulating processing; effect classes replace only what differs.
//
// Threads. Each operation below says from which thread a host may call it, and what it
// must not do there:
//   audio thread: the thread that processes; no allocation, no lock, no waiting and no
//     call into the host, since any of them can make the block late.
//   any thread: also while another thread processes; the same restrictions, and shared
//     state only through single atomic loads and stores.
//   main thread: the host's user-interface thread; must not block, and runs while the
//     audio thread processes unless the operation says otherwise.
class AudioEffect {
public:
    // main thread, through effClose only: no other call of this instance may be running.
    virtual ~AudioEffect();

    // audio thread: no allocation, no lock, no call into the host.
    virtual void process(float** inputs, float** outputs, std::int32_t sampleFrames) = 0;
    // audio thread: no allocation, no lock, no call into the host.
    virtual void processReplacing(float** inputs, float** outputs, std::int32_t sampleFrames);
    // the thread of the operation the opcode leads to: adds no allocation or lock of its own.
    virtual std::int32_t dispatcher(std::int32_t opCode, std::int32_t index, std::int32_t value, void* ptr, float opt);
    // main thread, once, before the first resume: no processing runs yet; must not block.
    virtual void open();
    // main thread, after the last suspend: no processing runs; must not block.
    virtual void close();
    // main thread: a single read, no allocation, no lock.
    virtual std::int32_t getProgram();
    // main thread, also while audio runs: no allocation, no lock.
    virtual void setProgram(std::int32_t program);
    // main thread, also while audio runs: copies the host's text, keeps no pointer to it.
    virtual void setProgramName(char* name);
    // main thread: writes only the host's buffer; no allocation, no lock.
    virtual void getProgramName(char* name);
    // any thread: writes only the host's buffer; no allocation, no lock.
    virtual void getParamLabel(std::int32_t index, char* label);
    // any thread: writes only the host's buffer; no allocation, no lock.
    virtual void getParamDisplay(std::int32_t index, char* text);
    // any thread: writes only the host's buffer; no allocation, no lock.
    virtual void getParamName(std::int32_t index, char* text);
    // any thread, polled while audio runs: no allocation, no lock.
    virtual float getVu();
    // main thread, while suspended: no processing call runs at the same time.
    virtual void setSampleRate(float rate);
    // main thread, while suspended: no processing call runs at the same time.
    virtual void setBlockSize(std::int32_t size);
    // main thread, after the last block of a run: must not block.
    virtual void suspend();
    // main thread, before the first block of a run: must not block.
    virtual void resume();
    // Record configuration. Constructor, or main thread while suspended: hosts read these
    // fields without synchronisation, so never while a processing call or a scan runs.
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
    // any thread: reads what the main thread set while suspended; no allocation, no lock.
    virtual float getSampleRate();
    // any thread: reads what the main thread set while suspended; no allocation, no lock.
    virtual std::int32_t getBlockSize();
    // Queries to the host. Main thread only: each calls the host's callback, which may
    // lock or allocate, so never from the audio thread.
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
    // Any thread, as getParamDisplay that calls them: no allocation, no lock, and the
    // text does not depend on the thread's floating-point state.
    virtual void decibelsToText(float value, char* text);
    virtual void hertzToText(float samples, char* text);
    virtual void millisecondsToText(float samples, char* text);
    virtual void fixedToText(float value, char* text);
    virtual void integerToText(std::int32_t value, char* text);

    // Any thread (main calls it): fills the record; must not call the host.
    AudioEffect(audioMasterCallback hostCallback, std::int32_t numPrograms, std::int32_t numParams);

    // any thread, also while audio runs (automation): no allocation, no lock.
    virtual void setParameter(std::int32_t index, float value);
    // any thread, also while audio runs: no allocation, no lock.
    virtual float getParameter(std::int32_t index);
    // main thread (an editor's): calls the host, which may lock, so never the audio thread.
    virtual void automateParameter(std::int32_t index, float value);

    // The record the host holds; its address is fixed for the instance's life. Any thread.
    AEffect* getAeffect() noexcept { return &effect; }

    // What the record's dispatcher entry does: runs `dispatcher` with `value` narrowed
    // to 32 bits and widens its answer with its sign, so both pointer widths behave
    // alike. On `effClose` it destroys this instance and answers 1. The thread of the
    // opcode; effClose on the main thread with no other call of this instance running.
    HostIntPtr dispatchFromHost(std::int32_t opCode, std::int32_t index, HostIntPtr value, void* ptr, float opt);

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
// virtual operation; nothing else, so each has the thread rule of that operation.

// the thread of the opcode's operation (AudioEffect above): no allocation, no lock of its own.
HostIntPtr TOVRIN_CDECL effectDispatcher(AEffect* effect, std::int32_t opCode, std::int32_t index, HostIntPtr value,
                                         void* ptr, float opt);
// audio thread: no allocation, no lock, no call into the host.
void TOVRIN_CDECL effectProcess(AEffect* effect, float** inputs, float** outputs, std::int32_t sampleFrames);
// audio thread: no allocation, no lock, no call into the host.
void TOVRIN_CDECL effectProcessReplacing(AEffect* effect, float** inputs, float** outputs, std::int32_t sampleFrames);
// any thread, also while audio runs: no allocation, no lock.
void TOVRIN_CDECL effectSetParameter(AEffect* effect, std::int32_t index, float value);
// any thread, also while audio runs: no allocation, no lock.
float TOVRIN_CDECL effectGetParameter(AEffect* effect, std::int32_t index);
