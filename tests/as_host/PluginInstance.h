// What a host does to get at the plug-in: load the built library, find "main",
// and create and close instances through it. Used by the host-level tests, which
// touch the plug-in only through "main" and the record.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "host/DAEffect.h"

namespace tovrin_host {

using EntryPoint = AEffect*(TOVRIN_CDECL*)(audioMasterCallback);

// A host that answers the version query and nothing else.
inline HostIntPtr TOVRIN_CDECL versionOnlyHost(AEffect*, std::int32_t opcode, std::int32_t, HostIntPtr,
                                              void*, float) {
    return opcode == audioMasterVersion ? 2400 : 0;
}

// The library stays loaded for the rest of the program: a record must never
// outlive the code behind it, and no test here unloads it.
inline EntryPoint pluginEntryPoint() {
    static const EntryPoint entry = [] {
        void* library = dlopen(TOVRIN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", TOVRIN_PLUGIN_PATH, dlerror());
            std::abort();
        }
        auto found = reinterpret_cast<EntryPoint>(dlsym(library, "main"));
        if (found == nullptr) {
            std::fprintf(stderr, "%s exports no \"main\"\n", TOVRIN_PLUGIN_PATH);
            std::abort();
        }
        return found;
    }();
    return entry;
}

inline AEffect* openInstance() { return pluginEntryPoint()(versionOnlyHost); }

inline HostIntPtr dispatch(AEffect* effect, std::int32_t opcode, std::int32_t index = 0, HostIntPtr value = 0,
                           void* ptr = nullptr, float opt = 0.0f) {
    return effect->dispatcher(effect, opcode, index, value, ptr, opt);
}

inline HostIntPtr closeInstance(AEffect* effect) { return dispatch(effect, effClose); }

}  // namespace tovrin_host
