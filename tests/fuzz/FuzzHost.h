// What the fuzz targets share: an instance reached only through its record, as a
// host holds it. The targets link the plug-in's code directly (libFuzzer brings its
// own program entry, which rules out loading the library's "main"), so an instance
// is made the way "main" makes it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "effect/uExampleEffect.h"
#include "host/DAEffect.h"

namespace tovrin_fuzz {

inline HostIntPtr TOVRIN_CDECL versionOnlyHost(AEffect*, std::int32_t opcode, std::int32_t, HostIntPtr, void*, float) {
    return opcode == audioMasterVersion ? 2400 : 0;
}

inline AEffect* openInstance() { return (new AExampleEffect(versionOnlyHost))->getAeffect(); }

inline HostIntPtr dispatch(AEffect* effect, std::int32_t opcode, std::int32_t index = 0, HostIntPtr value = 0,
                           void* ptr = nullptr, float opt = 0.0f) {
    return effect->dispatcher(effect, opcode, index, value, ptr, opt);
}

// A broken expectation ends the run with a report libFuzzer keeps, input included.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

}  // namespace tovrin_fuzz
