// The library's one exported function. Hosts look it up by the name "main"; C++
// reserves that name for the program's entry point, so the function carries another
// name in the source and the assembler label gives it "main" in the symbol table.
#include <new>

#include "effect/uExampleEffect.h"
#include "host/DAEffect.h"

// Windows: the module-definition file Tovrin.def exports the function as "main" (an
// assembler label cannot be exported there on 32-bit x86).
#if defined(_WIN32)
#define TOVRIN_ENTRY_POINT_EXPORT
#define TOVRIN_ENTRY_POINT_LABEL
#else
#define TOVRIN_ENTRY_POINT_EXPORT __attribute__((visibility("default")))
#define TOVRIN_ENTRY_POINT_LABEL __asm__("main")
#endif

extern "C" TOVRIN_ENTRY_POINT_EXPORT AEffect* TOVRIN_CDECL
tovrinEntryPoint(audioMasterCallback hostCallback) TOVRIN_ENTRY_POINT_LABEL;

AEffect* TOVRIN_CDECL tovrinEntryPoint(audioMasterCallback hostCallback) {
    if (hostCallback == nullptr) return nullptr;
    if (hostCallback(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
    AExampleEffect* const instance = new (std::nothrow) AExampleEffect(hostCallback);
    return instance != nullptr ? instance->getAeffect() : nullptr;
}
