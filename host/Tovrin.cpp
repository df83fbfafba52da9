// The library's one exported function. Hosts look it up by the name "main"; C++
// reserves that name for the program's entry point, so the function carries another
// name in the source and the assembler label gives it "main" in the symbol table.
#include <new>

#include "effect/uExampleEffect.h"
#include "host/DAEffect.h"

extern "C" __attribute__((visibility("default"))) AEffect* TOVRIN_CDECL
tovrinEntryPoint(audioMasterCallback hostCallback) __asm__("main");

AEffect* TOVRIN_CDECL tovrinEntryPoint(audioMasterCallback hostCallback) {
    if (hostCallback == nullptr) return nullptr;
    if (hostCallback(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
    AExampleEffect* const instance = new (std::nothrow) AExampleEffect(hostCallback);
    return instance != nullptr ? instance->getAeffect() : nullptr;
}
