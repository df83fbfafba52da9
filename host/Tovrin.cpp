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

extern "C" TOVRIN_ENTRY_POINT_EXPORT AEffect* TOVRIN_CDECL tovrinEntryPoint(audioMasterCallback hostCallback)
    TOVRIN_ENTRY_POINT_LABEL;

AEffect* TOVRIN_CDECL tovrinEntryPoint(audioMasterCallback hostCallback) {
    if (hostCallback == nullptr) return nullptr;
    if (narrowHostAnswer(hostCallback(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f)) == 0) return nullptr;
    AExampleEffect* const instance = new (std::nothrow) AExampleEffect(hostCallback);
    return instance != nullptr ? instance->getAeffect() : nullptr;
}

#if defined(TOVRIN_STATIC_CXX_RUNTIME) && defined(__GLIBCXX__)
// The C++ runtime linked into this library sets aside an emergency pool for
// exceptions when the library is loaded (about 71 KiB) and never gives it back, so
// every load and unload by a host (a plug-in scan, say) would lose it. The pool is
// this library's own copy, unused once the library is being unloaded.
namespace __gnu_cxx {
void __freeres();
}
__attribute__((destructor)) static void releaseCxxRuntimePoolAtUnload() { __gnu_cxx::__freeres(); }
#endif
