// Loads a VST 2 plug-in the way a host does, prints what a host sees of it, and
// pushes a 1 kHz test tone through it at a few Drive settings.
//
// usage: tovrin-probe [PLUGIN.so]   (default: Tovrin.so next to this program)
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/DAEffect.h"

namespace {

// Answers the plug-in's calls to its host, which may begin inside the entry point, before main()
// has an effect pointer; it therefore uses none of its other arguments. The version reply 2400
// means VST 2.4, and other opcodes get 0.
HostIntPtr TOVRIN_CDECL probeHostCallback(AEffect*, std::int32_t opcode, std::int32_t, HostIntPtr, void*,
                                          float) {
    return opcode == audioMasterVersion ? 2400 : 0;
}

// Takes the directory part of argv0: "build/tools/tovrin-probe" gives
// "build/tools/../plugin/Tovrin.so". A name without a slash counts from the current directory.
std::string defaultPluginPath(const char* argv0) {
    std::string self = argv0;
    const auto slash = self.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
    return dir + "/../plugin/Tovrin.so";
}

// The buffer starts zeroed, so an opcode that the plug-in leaves unanswered yields an empty
// string.
std::string text(AEffect* effect, std::int32_t opcode, std::int32_t index) {
    char buffer[256] = {};
    effect->dispatcher(effect, opcode, index, 0, buffer, 0.0f);
    return buffer;
}

// Goes from the highest byte to the lowest and shows unprintable ones as '?': 0x41420043 becomes
// "AB?C".
std::string fourCharText(std::int32_t code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((static_cast<std::uint32_t>(code) >> shift) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// Level of harmonic `k` of a tone with `period` samples, relative to full scale, in dB.
double harmonicLevel(const std::vector<float>& signal, int period, int k) {
    double re = 0, im = 0;
    // Correlates the signal with a cosine and a sine at the harmonic's frequency. Other harmonics
    // cancel out only if the signal holds whole periods.
    const double w = 2 * M_PI * k / period;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        re += signal[i] * std::cos(w * static_cast<double>(i));
        im -= signal[i] * std::sin(w * static_cast<double>(i));
    }
    // The factor 2 is right for k above 0 and below period / 2. A sine of amplitude 0.9 comes out
    // as 0.9, or -0.92 dB.
    const double amplitude = 2 * std::hypot(re, im) / static_cast<double>(signal.size());
    // The small term keeps log10 away from 0; silence reads -600 dB.
    return 20 * std::log10(amplitude + 1e-30);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : defaultPluginPath(argv[0]);
    // RTLD_NOW resolves functions at once, so a missing symbol is reported here and not at a later
    // call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "tovrin-probe: cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    using EntryPoint = AEffect* (TOVRIN_CDECL*)(audioMasterCallback);
    auto entry = reinterpret_cast<EntryPoint>(dlsym(library, "VSTPluginMain"));
    // Older VST 2 plug-ins export their entry point under this name.
    if (entry == nullptr) entry = reinterpret_cast<EntryPoint>(dlsym(library, "main"));
    if (entry == nullptr) {
        std::fprintf(stderr, "tovrin-probe: %s exports no VST 2 entry point\n", path.c_str());
        return 1;
    }
    AEffect* effect = entry(probeHostCallback);
    // The magic is tested before any other field or function pointer of the record is used.
    if (effect == nullptr || effect->magic != kEffectMagic) {
        std::fprintf(stderr, "tovrin-probe: %s created no effect\n", path.c_str());
        return 1;
    }

    std::printf("plug-in      %s\n", path.c_str());
    std::printf("unique ID    '%s' (%d)\n", fourCharText(effect->uniqueID).c_str(), effect->uniqueID);
    std::printf("version      %d\n", effect->version);
    std::printf("programs     %d, parameters %d, inputs %d, outputs %d, flags %d\n", effect->numPrograms,
                effect->numParams, effect->numInputs, effect->numOutputs, effect->flags);
    std::printf("program      \"%s\"\n", text(effect, effGetProgramName, 0).c_str());
    for (std::int32_t p = 0; p < effect->numParams; ++p) {
        std::printf("parameter %d  \"%s\" = %g, display \"%s\", label \"%s\"\n", p,
                    text(effect, effGetParamName, p).c_str(), effect->getParameter(effect, p),
                    text(effect, effGetParamDisplay, p).c_str(), text(effect, effGetParamLabel, p).c_str());
    }

    // 48000 / 48 makes the tone 1 kHz, and 4800 frames are 100 whole periods, as harmonicLevel()
    // needs. Change these numbers together.
    const int sampleRate = 48000, period = 48, frames = 4800;
    effect->dispatcher(effect, effOpen, 0, 0, nullptr, 0.0f);
    effect->dispatcher(effect, effSetSampleRate, 0, 0, nullptr, static_cast<float>(sampleRate));
    // Rate and block size are set before processing is switched on; the block size equals the
    // frame count passed to processReplacing() below.
    effect->dispatcher(effect, effSetBlockSize, 0, frames, nullptr, 0.0f);
    effect->dispatcher(effect, effMainsChanged, 0, 1, nullptr, 0.0f);
    std::printf("\n1 kHz sine at 0.9 of full scale, %d Hz:\n", sampleRate);
    std::printf("  drive  display   peak out   H1 dB    H3 dB    H5 dB\n");
    std::vector<float> left(frames), right(frames), outLeft(frames), outRight(frames);
    for (const float drive : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
        // Refilled for each setting, so a plug-in that writes to its inputs cannot alter the next
        // pass.
        for (int i = 0; i < frames; ++i) left[i] = right[i] = static_cast<float>(0.9 * std::sin(2 * M_PI * i / period));
        effect->setParameter(effect, 0, drive);
        float* inputs[2] = {left.data(), right.data()};
        float* outputs[2] = {outLeft.data(), outRight.data()};
        // Processing stays on between settings, so state kept by the plug-in carries over into the
        // next row.
        effect->processReplacing(effect, inputs, outputs, frames);
        float peak = 0;
        // Peak and harmonics are taken from the left channel; both inputs carry the same tone.
        for (float v : outLeft) peak = std::fmax(peak, std::fabs(v));
        std::printf("  %5.2f  %-8s  %8.5f  %7.2f  %7.2f  %7.2f\n", drive,
                    text(effect, effGetParamDisplay, 0).c_str(), peak, harmonicLevel(outLeft, period, 1),
                    harmonicLevel(outLeft, period, 3), harmonicLevel(outLeft, period, 5));
    }
    // Shutdown mirrors the start: processing off, then close. The effect is not touched after
    // effClose.
    effect->dispatcher(effect, effMainsChanged, 0, 0, nullptr, 0.0f);
    const auto closed = effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
    std::printf("\nclosed: %ld\n", static_cast<long>(closed));
    // Comes last, because the effect's functions live in this library.
    dlclose(library);
    return 0;
}
