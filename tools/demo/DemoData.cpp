// The demo's signals and measurements.
//
//   tovrin-demo-data signals DIR             writes the demo inputs into DIR
//   tovrin-demo-data transfer IN OUT         prints "input output" pairs of a render
//   tovrin-demo-data harmonics OUT PERIOD N  prints "k level_dB" for harmonics 1..N
//
// The measurements read the plug-in's own output files: nothing here knows the curve.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;
// The test tone: 64 samples a period (750 Hz at 48 kHz), so that a window of whole
// periods puts every harmonic exactly on a frequency bin.
constexpr int kTonePeriod = 64;

struct Signal {
    int channels = 2;
    std::vector<float> samples;  // interleaved
};

void write(const std::string& path, const Signal& signal) {
    SF_INFO info{};
    info.channels = signal.channels;
    info.samplerate = kRate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    sf_writef_float(file, signal.samples.data(), static_cast<sf_count_t>(signal.samples.size()) / signal.channels);
    sf_close(file);
}

// The first channel of a file.
std::vector<float> readLeft(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(file, all.data(), info.frames);
    sf_close(file);
    std::vector<float> left;
    for (std::size_t i = 0; i < all.size(); i += static_cast<std::size_t>(info.channels)) left.push_back(all[i]);
    return left;
}

// A minor chord on a plucked, decaying tone with a few overtones; the right channel
// a touch later, for width. Peaks near full scale, so the strong settings bite.
Signal decayingChord() {
    const double notes[] = {220.0, 261.63, 329.63, 440.0};
    const int frames = 3 * kRate;
    Signal s;
    for (int i = 0; i < frames; ++i) {
        for (int channel = 0; channel < 2; ++channel) {
            const double t = std::max(0.0, (i - channel * 240) / double(kRate));
            double v = 0.0;
            for (const double f : notes) {
                for (int overtone = 1; overtone <= 3; ++overtone) {
                    v += std::sin(2 * kPi * f * overtone * t) / (overtone * overtone);
                }
            }
            s.samples.push_back(static_cast<float>(0.95 / 5.2 * v * std::exp(-1.6 * t)));
        }
    }
    return s;
}

// An exponential sine sweep from 40 Hz to 12 kHz at 0.9 of full scale.
Signal sineSweep() {
    const int frames = 3 * kRate;
    const double f0 = 40.0, f1 = 12000.0, duration = frames / double(kRate);
    const double k = std::log(f1 / f0);
    Signal s;
    for (int i = 0; i < frames; ++i) {
        const double t = i / double(kRate);
        const double phase = 2 * kPi * f0 * duration / k * (std::exp(t / duration * k) - 1.0);
        const auto v = static_cast<float>(0.9 * std::sin(phase));
        s.samples.push_back(v);
        s.samples.push_back(v);
    }
    return s;
}

// A slow line from -1 to +1: rendered, it traces the transfer curve.
Signal ramp() {
    const int frames = 2001;
    Signal s;
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(-1.0 + 2.0 * i / (frames - 1));
        s.samples.push_back(v);
        s.samples.push_back(v);
    }
    return s;
}

// 0.9 of full scale, a whole number of periods.
Signal tone() {
    const int frames = kTonePeriod * 256;
    Signal s;
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(0.9 * std::sin(2 * kPi * i / kTonePeriod));
        s.samples.push_back(v);
        s.samples.push_back(v);
    }
    return s;
}

void printTransfer(const std::string& inputPath, const std::string& outputPath) {
    const std::vector<float> in = readLeft(inputPath), out = readLeft(outputPath);
    if (in.size() != out.size()) throw std::runtime_error("the render's length differs from its input's");
    for (std::size_t i = 0; i < in.size(); ++i) std::printf("%.9g %.9g\n", in[i], out[i]);
}

// Levels of harmonics 1..count of a tone with `period` samples, in dB of full scale.
// The window is the longest whole number of periods, so every harmonic sits on a bin.
void printHarmonics(const std::string& path, int period, int count) {
    const std::vector<float> x = readLeft(path);
    const std::size_t n = x.size() / static_cast<std::size_t>(period) * static_cast<std::size_t>(period);
    if (n == 0) throw std::runtime_error(path + " is shorter than one period");
    for (int k = 1; k <= count; ++k) {
        double re = 0.0, im = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = 2 * kPi * k * static_cast<double>(i % static_cast<std::size_t>(period)) / period;
            re += x[i] * std::cos(w);
            im -= x[i] * std::sin(w);
        }
        const double amplitude = 2.0 * std::hypot(re, im) / static_cast<double>(n);
        // Below -160 dB is float rounding, not distortion: show it as the floor.
        std::printf("%d %.3f\n", k, std::max(-160.0, 20.0 * std::log10(amplitude + 1e-30)));
    }
}

int usage() {
    std::fputs("usage: tovrin-demo-data signals DIR | transfer IN OUT | harmonics OUT PERIOD COUNT\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "signals" && argc == 3) {
            const std::string dir = argv[2];
            write(dir + "/chord.wav", decayingChord());
            write(dir + "/sweep.wav", sineSweep());
            write(dir + "/ramp.wav", ramp());
            write(dir + "/tone.wav", tone());
            std::printf("%d\n", kTonePeriod);
        } else if (command == "transfer" && argc == 4) {
            printTransfer(argv[2], argv[3]);
        } else if (command == "harmonics" && argc == 5) {
            printHarmonics(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        } else {
            return usage();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovrin-demo-data: %s\n", error.what());
        return 1;
    }
    return 0;
}
