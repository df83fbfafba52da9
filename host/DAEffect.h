// The binary contract between a VST 2 host and this plug-in: the host-interface
// record, the callback type, opcode numbers and capability flags.
//
// Every offset and width here is read by separately built host code. The layout is
// pinned by static_assert for each pointer width we build; changing any of it breaks
// every host.
#pragma once

#include <cstddef>
#include <cstdint>

// The C calling convention of the record entries and the host callback. On 32-bit
// x86 the host pushes the arguments and removes them itself (cdecl); elsewhere the
// platform's one C convention applies.
#if defined(__i386__) || defined(_M_IX86)
#define TOVRIN_CDECL __attribute__((cdecl))
#else
#define TOVRIN_CDECL
#endif

struct AEffect;

// An integer as wide as a pointer: the dispatcher's and the callback's `value`
// argument and result. 32 bits in a 32-bit process, 64 bits in a 64-bit one.
using HostIntPtr = std::intptr_t;

// The host's callback: (record, opcode, index, value, ptr, opt) -> answer.
using audioMasterCallback = HostIntPtr(TOVRIN_CDECL*)(AEffect* effect, std::int32_t opcode, std::int32_t index,
                                                      HostIntPtr value, void* ptr, float opt);

// What the plug-in reads of a callback answer: a host answers in a pointer-sized
// register, but every answer it gives is a 32-bit number, so only the low 32 bits
// count, in either width (an answer of 0x100000000 is 0).
constexpr std::int32_t narrowHostAnswer(HostIntPtr answer) { return static_cast<std::int32_t>(answer); }

using DispatcherEntry = HostIntPtr(TOVRIN_CDECL*)(AEffect* effect, std::int32_t opCode, std::int32_t index,
                                                  HostIntPtr value, void* ptr, float opt);
using ProcessEntry = void(TOVRIN_CDECL*)(AEffect* effect, float** inputs, float** outputs, std::int32_t sampleFrames);
using SetParameterEntry = void(TOVRIN_CDECL*)(AEffect* effect, std::int32_t index, float value);
using GetParameterEntry = float(TOVRIN_CDECL*)(AEffect* effect, std::int32_t index);

// The host-interface record. It lives by value inside the effect instance; `object`
// points back at that instance. The plug-in reads no field but `object`: hosts may
// write `resvd1`, `resvd2` and `user` freely.
//
// Threads of the entries (the operations they lead to say more, framework/DAudioE.h):
// processing runs on the audio thread and must not allocate, lock or call the host;
// the parameter entries may come from any thread while audio runs, under the same rule;
// each dispatcher opcode has the thread of its operation.
struct AEffect {
    std::int32_t magic;
    DispatcherEntry dispatcher;      // the opcode's thread: main thread for most
    ProcessEntry process;            // audio thread: no allocation, no lock
    SetParameterEntry setParameter;  // any thread: no allocation, no lock
    GetParameterEntry getParameter;  // any thread: no allocation, no lock
    std::int32_t numPrograms;
    std::int32_t numParams;
    std::int32_t numInputs;
    std::int32_t numOutputs;
    std::int32_t flags;
    HostIntPtr resvd1;
    HostIntPtr resvd2;
    std::int32_t initialDelay;
    std::int32_t realQualities;
    std::int32_t offQualities;
    float ioRatio;
    void* object;
    void* user;
    std::int32_t uniqueID;
    std::int32_t version;
    ProcessEntry processReplacing;  // audio thread: no allocation, no lock
    std::uint8_t future[60];
};

#if INTPTR_MAX == INT32_MAX
static_assert(sizeof(AEffect) == 144, "32-bit record is 144 bytes");
static_assert(offsetof(AEffect, magic) == 0);
static_assert(offsetof(AEffect, dispatcher) == 4);
static_assert(offsetof(AEffect, process) == 8);
static_assert(offsetof(AEffect, setParameter) == 12);
static_assert(offsetof(AEffect, getParameter) == 16);
static_assert(offsetof(AEffect, numPrograms) == 20);
static_assert(offsetof(AEffect, numParams) == 24);
static_assert(offsetof(AEffect, numInputs) == 28);
static_assert(offsetof(AEffect, numOutputs) == 32);
static_assert(offsetof(AEffect, flags) == 36);
static_assert(offsetof(AEffect, resvd1) == 40);
static_assert(offsetof(AEffect, resvd2) == 44);
static_assert(offsetof(AEffect, initialDelay) == 48);
static_assert(offsetof(AEffect, realQualities) == 52);
static_assert(offsetof(AEffect, offQualities) == 56);
static_assert(offsetof(AEffect, ioRatio) == 60);
static_assert(offsetof(AEffect, object) == 64);
static_assert(offsetof(AEffect, user) == 68);
static_assert(offsetof(AEffect, uniqueID) == 72);
static_assert(offsetof(AEffect, version) == 76);
static_assert(offsetof(AEffect, processReplacing) == 80);
static_assert(offsetof(AEffect, future) == 84);
#elif INTPTR_MAX == INT64_MAX
static_assert(sizeof(AEffect) == 192, "64-bit record is 192 bytes");
static_assert(offsetof(AEffect, magic) == 0);
static_assert(offsetof(AEffect, dispatcher) == 8);
static_assert(offsetof(AEffect, process) == 16);
static_assert(offsetof(AEffect, setParameter) == 24);
static_assert(offsetof(AEffect, getParameter) == 32);
static_assert(offsetof(AEffect, numPrograms) == 40);
static_assert(offsetof(AEffect, numParams) == 44);
static_assert(offsetof(AEffect, numInputs) == 48);
static_assert(offsetof(AEffect, numOutputs) == 52);
static_assert(offsetof(AEffect, flags) == 56);
static_assert(offsetof(AEffect, resvd1) == 64);
static_assert(offsetof(AEffect, resvd2) == 72);
static_assert(offsetof(AEffect, initialDelay) == 80);
static_assert(offsetof(AEffect, realQualities) == 84);
static_assert(offsetof(AEffect, offQualities) == 88);
static_assert(offsetof(AEffect, ioRatio) == 92);
static_assert(offsetof(AEffect, object) == 96);
static_assert(offsetof(AEffect, user) == 104);
static_assert(offsetof(AEffect, uniqueID) == 112);
static_assert(offsetof(AEffect, version) == 116);
static_assert(offsetof(AEffect, processReplacing) == 120);
static_assert(offsetof(AEffect, future) == 128);
#else
#error "unsupported pointer width"
#endif

// The record's magic: the four-character code "VstP".
constexpr std::int32_t kEffectMagic = 0x56737450;

// Opcodes the host sends to the dispatcher.
enum EffectOpcode : std::int32_t {
    effOpen = 0,
    effClose = 1,
    effSetProgram = 2,
    effGetProgram = 3,
    effSetProgramName = 4,
    effGetProgramName = 5,
    effGetParamLabel = 6,
    effGetParamDisplay = 7,
    effGetParamName = 8,
    effGetVu = 9,
    effSetSampleRate = 10,
    effSetBlockSize = 11,
    effMainsChanged = 12,
    effEditGetRect = 13,
    effEditOpen = 14,
    effEditClose = 15,
    effEditIdle = 19,
    effIdentify = 22,
};

// Opcodes the plug-in may send to the host callback.
enum HostOpcode : std::int32_t {
    audioMasterAutomate = 0,
    audioMasterVersion = 1,
    audioMasterCurrentId = 2,
    audioMasterIdle = 3,
    audioMasterPinConnected = 4,
};

// Capability bits of the record's `flags`.
enum EffectFlags : std::int32_t {
    effFlagsHasEditor = 1,
    effFlagsHasClip = 2,
    effFlagsHasVu = 4,
    effFlagsCanMono = 8,
    effFlagsCanReplacing = 16,
};
