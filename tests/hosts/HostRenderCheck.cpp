// Compares a host's renders through Tovrin with the x87 reference of the drive
// arithmetic (tests/support/X87Reference.h) applied to the same host's render without
// Tovrin, bit for bit, every sample of every frame. Nothing of the plug-in's own code
// is linked in, so a fault in its curve cannot hide in the expected values.
//
//   tovrin-host-render-check REFERENCE.wav DRIVE=RENDER.wav...
//
// Each render must have the reference's channel count and length and be the curve at
// its Drive applied to the reference; no two renders may be equal (renders at
// neighbouring Drive values that come out the same show a Drive that never reached
// the plug-in), and the reference must not be mostly silence (the curve maps 0 to 0,
// so silence would match any Drive). Prints what it found; exits 0 when all of that
// holds, 1 when any does not, 2 on a usage or file error.
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/X87Reference.h"

#if !TOVRIN_TEST_HAS_X87_REFERENCE
#error "the host render check needs the x87 reference (an x86 build)"
#endif

namespace {

struct Audio {
    int channels = 0;
    std::vector<float> samples;  // interleaved
};

Audio readAudio(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    Audio audio;
    audio.channels = info.channels;
    audio.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    if (got != info.frames) throw std::runtime_error("short read from " + path);
    return audio;
}

std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

struct Render {
    float drive;
    std::string path;
    Audio audio;
};

// "DRIVE=PATH"; the Drive is read as a host reads a typed value: nearest float.
Render parseRender(const std::string& argument) {
    const std::size_t equals = argument.find('=');
    if (equals == std::string::npos || equals == 0)
        throw std::invalid_argument("expected DRIVE=RENDER.wav: " + argument);
    char* end = nullptr;
    const std::string number = argument.substr(0, equals);
    const float drive = std::strtof(number.c_str(), &end);
    if (*end != '\0') throw std::invalid_argument("not a number: " + number);
    return Render{drive, argument.substr(equals + 1), {}};
}

// Checks one render against the curve; prints the count and the first difference.
bool matchesCurve(const Audio& reference, const Render& render) {
    if (render.audio.channels != reference.channels || render.audio.samples.size() != reference.samples.size()) {
        std::printf("Drive %g: %s has %d channels and %zu samples, the reference %d and %zu\n",
                    static_cast<double>(render.drive), render.path.c_str(), render.audio.channels,
                    render.audio.samples.size(), reference.channels, reference.samples.size());
        return false;
    }
    const reference::Curve curve = reference::curveForDrive(render.drive);
    std::size_t matching = 0;
    std::size_t first = reference.samples.size();
    for (std::size_t i = 0; i < reference.samples.size(); ++i) {
        if (bitsOf(render.audio.samples[i]) == bitsOf(reference::replacing(curve, reference.samples[i]))) {
            ++matching;
        } else if (first == reference.samples.size()) {
            first = i;
        }
    }
    std::printf("Drive %g (%s): %zu of %zu samples bit-exact\n", static_cast<double>(render.drive),
                curve.twoStage ? "two stages" : "one stage", matching, reference.samples.size());
    if (first != reference.samples.size()) {
        const auto channels = static_cast<std::size_t>(reference.channels);
        std::printf("  first difference at frame %zu, channel %zu: %a rendered, %a expected from %a\n",
                    first / channels, first % channels, static_cast<double>(render.audio.samples[first]),
                    static_cast<double>(reference::replacing(curve, reference.samples[first])),
                    static_cast<double>(reference.samples[first]));
    }
    return matching == reference.samples.size();
}

bool sameSamples(const Audio& a, const Audio& b) {
    if (a.samples.size() != b.samples.size()) return false;
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        if (bitsOf(a.samples[i]) != bitsOf(b.samples[i])) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: tovrin-host-render-check REFERENCE.wav DRIVE=RENDER.wav...\n", stderr);
        return 2;
    }
    try {
        const Audio reference = readAudio(argv[1]);
        std::vector<Render> renders;
        for (int i = 2; i < argc; ++i) {
            renders.push_back(parseRender(argv[i]));
            renders.back().audio = readAudio(renders.back().path);
        }
        bool ok = true;
        std::size_t audible = 0;
        for (const float sample : reference.samples) audible += sample != 0.0f ? 1 : 0;
        std::printf(
            "reference %s: %zu frames of %d channels, %zu samples not zero\n", argv[1],
            reference.channels == 0 ? 0 : reference.samples.size() / static_cast<std::size_t>(reference.channels),
            reference.channels, audible);
        if (2 * audible < reference.samples.size()) {
            std::puts("the reference is mostly silence: nothing to compare");
            ok = false;
        }
        for (const Render& render : renders) ok = matchesCurve(reference, render) && ok;
        for (std::size_t a = 0; a < renders.size(); ++a) {
            for (std::size_t b = a + 1; b < renders.size(); ++b) {
                if (sameSamples(renders[a].audio, renders[b].audio)) {
                    std::printf("the renders at Drive %g and %g are the same\n", static_cast<double>(renders[a].drive),
                                static_cast<double>(renders[b].drive));
                    ok = false;
                }
            }
        }
        return ok ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovrin-host-render-check: %s\n", error.what());
        return 2;
    }
}
