/*
 * Finds, loads and drives one VST 2 plug-in through its AEffect record. The LoadedPlugin
 * constructor opens the library and obtains the record from its entry point; after that, opcodes
 * go through dispatch, while parameter values use the record's own getParameter and setParameter
 * pointers. opened_ and running_ remember how far the instance has been brought up, so that open
 * sends effOpen once and the destructor suspends only a running effect. The free functions locate
 * the default plug-in relative to the program's own directory.
 */
#include "tools/render/PluginHost.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "framework/FloatingPointEnvironment.h"
#include "tools/render/SharedObjectCheck.h"

namespace render {

namespace {

// Host-side opcodes beyond those the plug-in's own header lists.
constexpr std::int32_t effGetEffectName = 45;
constexpr std::int32_t effGetVendorString = 47;
constexpr std::int32_t effGetProductString = 48;

// Plug-ins write texts of 8 to 64 characters by convention; many write more.
constexpr std::size_t kTextBufferSize = 1024;

using EntryPoint = AEffect*(TOVRIN_CDECL*)(audioMasterCallback);

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// dlerror()'s text made readable: the common "wrong ELF class" gets a plain reason.
std::string loadFailure(const std::string& path, const char* reason) {
    // dlerror returns null when it has no error to report, and a string must not be built from
    // null.
    const std::string text = reason != nullptr ? reason : "unknown reason";
    if (text.find("wrong ELF class") != std::string::npos || text.find("ELF file's class") != std::string::npos) {
        // Keeps what follows the last colon, without the blank after it: "x.so: wrong ELF class:
        // ELFCLASS32" gives "ELFCLASS32".
        return path + ": built for another architecture (" + text.substr(text.rfind(':') + 1).substr(1) + ")";
    }
    if (text.find("invalid ELF header") != std::string::npos || text.find("file too short") != std::string::npos) {
        return path + ": not a shared library, so not a VST 2 plug-in";
    }
    return "cannot load " + text;
}

}  // namespace

// Uses only the opcode. A plug-in may call this from inside its entry point, before LoadedPlugin
// has stored effect_, so the answer must not depend on any effect.
HostIntPtr TOVRIN_CDECL renderHostCallback(AEffect*, std::int32_t opcode, std::int32_t, HostIntPtr, void*, float) {
    return opcode == audioMasterVersion ? kHostVersion : 0;
}

std::vector<std::string> defaultPluginCandidates(const std::string& programDirectory) {
    return {programDirectory + "/Tovrin.so", programDirectory + "/../plugin/Tovrin.so",
            programDirectory + "/../lib/vst/Tovrin.so"};
}

std::string findDefaultPlugin(const std::string& programDirectory) {
    for (const std::string& candidate : defaultPluginCandidates(programDirectory)) {
        // Tests existence only. A candidate that exists but cannot be loaded still ends the
        // search, and the failure shows up when it is loaded.
        if (access(candidate.c_str(), F_OK) != 0) continue;
        // With a null buffer realpath allocates the result, which is freed below; freeing null is
        // harmless. If it fails, the unresolved candidate is returned.
        char* resolved = realpath(candidate.c_str(), nullptr);
        const std::string found = resolved != nullptr ? resolved : candidate;
        std::free(resolved);
        return found;
    }
    return {};
}

std::string programDirectory() {
    std::vector<char> self(PATH_MAX + 1, '\0');
    // readlink adds no terminating zero, so the path is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) return ".";
    const std::string path(self.data(), static_cast<std::size_t>(length));
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A program directly in the root has its only slash at 0, and cutting there would leave an
    // empty name. "/opt/bin/tool" gives "/opt/bin".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fourCharText(std::int32_t code) {
    std::string text;
    // Goes from the highest byte to the lowest, so the text reads in the order of the hex digits:
    // 0x41420043 gives "AB?C". The unsigned cast keeps the shift well defined for negative codes.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>((static_cast<std::uint32_t>(code) >> shift) & 0xFF);
        text += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    }
    return text;
}

LoadedPlugin::LoadedPlugin(const std::string& path) : path_(path) {
    // Must stay the first local: its scope covers dlopen and the entry point, and it ends on every
    // way out, exceptions included.
    const tovrin::FloatingPointControlRestorer floatingPointState;
    // dlopen looks a name without a slash up in the library path; a plug-in is a file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // Comes before dlopen because dlopen already runs the library's initialisers.
    checkSharedObject(path);
    // RTLD_NOW resolves all functions here, so a missing symbol fails at load and not in the
    // middle of a render. RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded
    // later.
    library_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) throw ToolError(loadFailure(path, dlerror()));

    auto entry = reinterpret_cast<EntryPoint>(dlsym(library_, "VSTPluginMain"));
    if (entry == nullptr) entry = reinterpret_cast<EntryPoint>(dlsym(library_, "main"));
    if (entry == nullptr) {
        // Closed by hand because the destructor does not run for an object whose constructor
        // throws.
        dlclose(library_);
        throw ToolError(path + ": not a VST 2 plug-in (exports neither VSTPluginMain nor main)");
    }
    effect_ = entry(renderHostCallback);
    if (effect_ == nullptr) {
        dlclose(library_);
        throw ToolError(path + ": the plug-in's entry point made no effect (it answered null)");
    }
    if (effect_->magic != kEffectMagic) {
        // Whatever this is, it is no record we may call into; leave the library loaded.
        throw ToolError(path + ": the entry point returned no VST 2 effect (wrong magic " +
                        fourCharText(effect_->magic) + ")");
    }
}

// The order is fixed: suspend, then effClose, then dlclose. effClose ends the effect's life, so
// effect_ must not be used after it, and the dispatcher's code lives in the library, so unloading
// comes last.
LoadedPlugin::~LoadedPlugin() {
    if (effect_ == nullptr || effect_->magic != kEffectMagic) return;
    if (running_) suspend();
    dispatch(effClose);
    // Unloading a plug-in runs its destructors; a host may skip that, but a clean close
    // catches plug-ins that crash at unload here rather than at exit.
    dlclose(library_);
}

HostIntPtr LoadedPlugin::dispatch(std::int32_t opcode, std::int32_t index, HostIntPtr value, void* ptr, float opt) {
    return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

// A repeated call sends the new rate and block size without a second effOpen. Call it before
// resume, since plug-ins expect these two settings while they are suspended.
void LoadedPlugin::open(double sampleRate, std::int32_t blockSize) {
    if (!opened_) dispatch(effOpen);
    opened_ = true;
    dispatch(effSetSampleRate, 0, 0, nullptr, static_cast<float>(sampleRate));
    dispatch(effSetBlockSize, 0, blockSize);
}

void LoadedPlugin::resume() {
    dispatch(effMainsChanged, 0, 1);
    running_ = true;
}

void LoadedPlugin::suspend() {
    dispatch(effMainsChanged, 0, 0);
    running_ = false;
}

// The buffer starts zeroed, so an opcode the plug-in ignores reads as an empty string. The last
// byte is set to zero again afterwards, which ends the text even if the plug-in filled the whole
// buffer.
std::string LoadedPlugin::text(std::int32_t opcode, std::int32_t index) {
    std::vector<char> buffer(kTextBufferSize, '\0');
    dispatch(opcode, index, 0, buffer.data());
    buffer.back() = '\0';
    return buffer.data();
}

std::string LoadedPlugin::effectName() { return text(effGetEffectName, 0); }
std::string LoadedPlugin::vendorName() { return text(effGetVendorString, 0); }
std::string LoadedPlugin::productName() { return text(effGetProductString, 0); }
std::string LoadedPlugin::programName() { return text(effGetProgramName, 0); }

ParameterInfo LoadedPlugin::parameter(std::int32_t index) {
    ParameterInfo info;
    info.index = index;
    info.name = text(effGetParamName, index);
    info.label = text(effGetParamLabel, index);
    info.display = text(effGetParamDisplay, index);
    info.value = effect_->getParameter(effect_, index);
    return info;
}

// An exact match returns at once, even after a caseless one was seen. With parameters "gain" and
// "Gain", asking for "Gain" gives 1, while "GAIN" matches both caselessly and gives -1. Each
// comparison asks the plug-in for the name again.
std::int32_t LoadedPlugin::findParameter(const std::string& name) {
    const std::string wanted = trimmed(name);
    std::int32_t caseless = -1;
    int caselessCount = 0;
    for (std::int32_t i = 0; i < effect_->numParams; ++i) {
        const std::string candidate = trimmed(text(effGetParamName, i));
        if (candidate == wanted) return i;
        if (lowercase(candidate) == lowercase(wanted)) {
            caseless = i;
            ++caselessCount;
        }
    }
    return caselessCount == 1 ? caseless : -1;
}

// Settings are applied in the order given, so the last one for a parameter wins. A bad setting
// throws after the earlier ones have already reached the plug-in.
void LoadedPlugin::applyParameters(const std::vector<ParameterSetting>& settings) {
    for (const ParameterSetting& setting : settings) {
        std::int32_t index = -1;
        if (setting.index) {
            index = *setting.index;
            if (index < 0 || index >= effect_->numParams) {
                throw ToolError("--param " + setting.text +
                                (effect_->numParams > 0
                                     ? ": the plug-in has parameters 0 to " + std::to_string(effect_->numParams - 1)
                                     : std::string(": the plug-in has no parameters")));
            }
        } else {
            index = findParameter(setting.name);
            if (index < 0) {
                throw ToolError("--param " + setting.text + ": the plug-in has no parameter named \"" + setting.name +
                                "\" (see --info)");
            }
        }
        effect_->setParameter(effect_, index, setting.value);
    }
}

}  // namespace render
