// Loads a VST 2 plug-in library as hosts do and owns the one effect instance made
// from it: the loading sequence, the opcodes a host sends, and the texts it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/DAEffect.h"
#include "tools/render/Options.h"
#include "tools/render/ToolError.h"

namespace render {

// The host version this program reports to plug-ins (VST 2.4).
constexpr HostIntPtr kHostVersion = 2400;

// Our answer to every host opcode: the version query gets kHostVersion, everything
// else 0 ("not supported").
HostIntPtr TOVRIN_CDECL renderHostCallback(AEffect* effect, std::int32_t opcode, std::int32_t index, HostIntPtr value,
                                           void* ptr, float opt);

struct ParameterInfo {
    std::int32_t index = 0;
    std::string name;  // as reported, untrimmed
    std::string label;
    std::string display;
    float value = 0.0f;
};

class LoadedPlugin {
public:
    // The file's check (checkSharedObject), dlopen, entry point (VSTPluginMain, then
    // main), magic check. The calling thread's
    // x87 control word and MXCSR are put back as they were before loading, whatever the
    // library's initialisers or its entry point did to them. Throws ToolError.
    explicit LoadedPlugin(const std::string& path);
    ~LoadedPlugin();
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    AEffect& record() { return *effect_; }
    const std::string& path() const { return path_; }

    // effOpen, effSetSampleRate, effSetBlockSize.
    void open(double sampleRate, std::int32_t blockSize);
    // Applies --param settings, names looked up among the plug-in's own. Throws ToolError.
    void applyParameters(const std::vector<ParameterSetting>& settings);
    // effMainsChanged 1 / 0.
    void resume();
    void suspend();

    std::string effectName();
    std::string vendorName();
    std::string productName();
    std::string programName();
    ParameterInfo parameter(std::int32_t index);
    // The index of the parameter called `name` (both trimmed; exact case preferred,
    // then any case when that is unambiguous), or -1.
    std::int32_t findParameter(const std::string& name);

private:
    std::string text(std::int32_t opcode, std::int32_t index);
    HostIntPtr dispatch(std::int32_t opcode, std::int32_t index = 0, HostIntPtr value = 0, void* ptr = nullptr,
                        float opt = 0.0f);

    std::string path_;
    void* library_ = nullptr;
    AEffect* effect_ = nullptr;
    bool opened_ = false;
    bool running_ = false;
};

// The places searched for Tovrin.so when no plug-in is named, in order: beside the
// program in `programDirectory`, the build tree's plugin/ beside bin/, and where the
// install rules put it (lib/vst/ beside bin/).
std::vector<std::string> defaultPluginCandidates(const std::string& programDirectory);

// The first of those that exists, with links and ".." resolved; empty when none does.
std::string findDefaultPlugin(const std::string& programDirectory);

// The directory of the running program's file (links resolved), or "." when unknown.
std::string programDirectory();

// "tvrn" for 0x7476726E; bytes outside printable ASCII appear as '?'.
std::string fourCharText(std::int32_t code);

}  // namespace render
