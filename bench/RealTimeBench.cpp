// The worst blocks of the audio thread: the effect object itself (AExampleEffect, one
// instance kept across blocks as a host keeps it, its path forced to AVX-512 or AVX2)
// beside two exact x87 loops on the same blocks:
//   x87          shapeBlock with the Drive's coefficients, inside one floating-point
//                scope set up before timing: the loop's cost alone;
//   x87_guarded  what a minimal exact plug-in pays per call: its x87 control word saved
//                and set, the coefficients from Drive, the loop, the word put back.
// Block contents: the classes of BenchInputs.h at 512 frames and four Drives; short
// blocks (0 to 128 frames) of ordinary signal and of the worst classes; Drive changing
// before every block; and an ordinary block after a run of NaN blocks.
//
// Every block walks on through a buffer of kWalkFrames frames, so that consecutive
// blocks hold different samples. One benchmark iteration is one pass over that buffer,
// timed by the program (manual time) with the old outputs refilled before the pass,
// untimed: accumulating changes them, and every block must meet the class's own.
// Counters: ns_per_frame, and ns_per_call for blocks up to 128 frames (0 frames: the
// call's fixed cost). The default minimum time is 0.05 s per benchmark
// (--benchmark_min_time overrides it); --benchmark_repetitions sets the repetitions,
// and the "min" statistic gives the fastest one. bench/realtime-table.py makes tables.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchInputs.h"
#include "effect/SaturationKernel.h"
#include "effect/kernels/KernelPaths.h"
#include "effect/uExampleEffect.h"
#include "framework/FloatingPointEnvironment.h"

#if !TOVRIN_HAS_X87
#error "the real-time benchmark compares the plug-in with the x87 unit"
#endif

namespace {

using tovrin::DriveCoefficients;
using tovrin::OutputMode;
using tovrin::bench::Buffers;
using tovrin::bench::Content;
using tovrin::kernels::KernelPath;
using Clock = std::chrono::steady_clock;

enum class Kernel { Avx512, Avx2, X87, X87Guarded };

const char* kernelName(Kernel k) {
    switch (k) {
        case Kernel::Avx512:
            return "avx512";
        case Kernel::Avx2:
            return "avx2";
        case Kernel::X87:
            return "x87";
        case Kernel::X87Guarded:
            return "x87_guarded";
    }
    return "?";
}

bool isPlugin(Kernel k) { return k == Kernel::Avx512 || k == Kernel::Avx2; }
KernelPath pathOf(Kernel k) { return k == Kernel::Avx512 ? KernelPath::Avx512 : KernelPath::Avx2; }

struct DriveSetting {
    float value;
    const char* name;  // as typed: 0.2500001 would print as 0.25
};

constexpr DriveSetting kDrives[] = {{0.25f, "0.25"}, {0.5f, "0.5"}, {0.75f, "0.75"}, {1.0f, "1"}};

constexpr std::int32_t kWalkFrames = 8192;
constexpr std::int32_t kZeroFrameCalls = 1024;  // calls per pass when a block has no frames

// The effect's constructor and the calls timed here ask the host nothing.
HostIntPtr TOVRIN_CDECL silentHost(AEffect*, std::int32_t, std::int32_t, HostIntPtr, void*, float) { return 0; }

// The exact loop alone, under the caller's floating-point scope. Out of line, so that
// each block is a call, as the plug-in's is.
template <OutputMode Mode, int Stages>
[[gnu::noinline]] void x87Block(const DriveCoefficients& c, float* const* in, float* const* out, std::int32_t frames) {
    tovrin::shapeBlock<Mode, Stages>(c, in[0], in[1], out[0], out[1], frames);
}

// A minimal exact plug-in's processing call: 64-bit precision, round to nearest and all
// exceptions masked for the call, the coefficients from the Drive it reads (the
// previous ones carried, as the effect does), the stage count from them, the loop.
template <OutputMode Mode>
[[gnu::noinline]] void guardedX87Block(float drive, DriveCoefficients& coefficients, float* const* in,
                                       float* const* out, std::int32_t frames) {
    const std::uint16_t saved = tovrin::readX87ControlWord();
    tovrin::writeX87ControlWord(tovrin::kProcessingX87ControlWord);
    coefficients = tovrin::coefficientsForDrive(drive, coefficients);
    tovrin::shapeStereoBlock<Mode>(coefficients, in[0], in[1], out[0], out[1], frames);
    tovrin::writeX87ControlWord(saved);
}

template <OutputMode Mode>
void processOn(AExampleEffect& effect, float** in, float** out, std::int32_t frames) {
    if constexpr (Mode == OutputMode::Replace) {
        effect.processReplacing(in, out, frames);
    } else {
        effect.process(in, out, frames);
    }
}

// An instance as a host holds it: its Drive set, one call of no frames made (which
// builds the coefficients and touches nothing of the kernel's state between blocks).
void prepare(AExampleEffect& effect, Kernel kernel, float drive) {
    effect.useKernelPath(pathOf(kernel));
    effect.setParameter(0, drive);
    float* none[2] = {nullptr, nullptr};
    effect.processReplacing(none, none, 0);
}

Buffers makeBlocks(float drive, std::int32_t frames, Content content) {
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    return tovrin::bench::makeContent(tovrin::coefficientsForDrive(drive, {}), frames, content);
}

void refillOld(Buffers& work, const Buffers& fresh, std::int32_t at, std::int32_t frames) {
    std::copy_n(fresh.outLeft.begin() + at, frames, work.outLeft.begin() + at);
    std::copy_n(fresh.outRight.begin() + at, frames, work.outRight.begin() + at);
}

void setCounters(benchmark::State& state, double nanoseconds, double calls, std::int32_t frames) {
    if (calls == 0) return;
    if (frames > 0) state.counters["ns_per_frame"] = nanoseconds / (calls * frames);
    if (frames <= 128) state.counters["ns_per_call"] = nanoseconds / calls;
}

// Times passes of `blocks` consecutive blocks of `frames` frames; block(j, in, out)
// processes the j-th.
template <OutputMode Mode, class Block>
void timePasses(benchmark::State& state, Buffers& work, const Buffers& fresh, std::int32_t frames, std::int32_t blocks,
                Block&& block) {
    double nanoseconds = 0;
    for (auto _ : state) {
        if constexpr (Mode == OutputMode::Accumulate) refillOld(work, fresh, 0, kWalkFrames);
        const Clock::time_point start = Clock::now();
        for (std::int32_t j = 0; j < blocks; ++j) {
            const std::int32_t at = j * frames;
            float* in[2] = {work.inLeft.data() + at, work.inRight.data() + at};
            float* out[2] = {work.outLeft.data() + at, work.outRight.data() + at};
            block(j, in, out);
        }
        benchmark::ClobberMemory();
        const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count() * 1e-9);
        nanoseconds += elapsed.count();
    }
    setCounters(state, nanoseconds, static_cast<double>(state.iterations()) * blocks, frames);
}

struct Blocks {
    OutputMode mode;
    DriveSetting drive;
    std::optional<DriveSetting> otherDrive;  // set: the Drive alternates with it before every block
    std::int32_t frames;
    Content content;
    Kernel kernel;
};

template <OutputMode Mode, int Stages>
void runBlocks(benchmark::State& state, const Blocks& run) {
    if (isPlugin(run.kernel) && !tovrin::kernels::kernelPathAvailable(pathOf(run.kernel))) {
        state.SkipWithError("path not available on this processor");
        return;
    }
    const Buffers fresh = makeBlocks(run.drive.value, kWalkFrames, run.content);
    Buffers work = fresh;
    const std::int32_t frames = run.frames;
    const std::int32_t blocks = frames == 0 ? kZeroFrameCalls : kWalkFrames / frames;
    const bool changing = run.otherDrive.has_value();
    const float drives[2] = {run.drive.value, changing ? run.otherDrive->value : run.drive.value};
    switch (run.kernel) {
        case Kernel::Avx512:
        case Kernel::Avx2: {
            AExampleEffect effect(silentHost);
            prepare(effect, run.kernel, drives[0]);
            timePasses<Mode>(state, work, fresh, frames, blocks, [&](std::int32_t j, float** in, float** out) {
                if (changing) effect.setParameter(0, drives[j & 1]);
                processOn<Mode>(effect, in, out, frames);
            });
            break;
        }
        case Kernel::X87: {
            const tovrin::ProcessingFloatingPointScope floatingPoint;
            DriveCoefficients c = tovrin::coefficientsForDrive(drives[0], {});
            timePasses<Mode>(state, work, fresh, frames, blocks, [&](std::int32_t j, float** in, float** out) {
                if (changing) c = tovrin::coefficientsForDrive(drives[j & 1], c);
                x87Block<Mode, Stages>(c, in, out, frames);
            });
            break;
        }
        case Kernel::X87Guarded: {
            DriveCoefficients c;
            timePasses<Mode>(state, work, fresh, frames, blocks, [&](std::int32_t j, float** in, float** out) {
                guardedX87Block<Mode>(drives[j & 1], c, in, out, frames);
            });
            break;
        }
    }
}

// 512 frames of ordinary signal after kNanBlocks blocks of NaN onto NaN (replacing: of
// NaN inputs) on the same instance, or as the first block of a fresh one. Each
// iteration times its one ordinary block alone; ns_per_frame is the median call's (a
// single interrupted call would dominate a mean on a shared machine), ns_per_frame_mean
// the mean. The x87 loops run the same NaN blocks first; they keep no state.
constexpr std::int32_t kNanBlocks = 200;
constexpr std::int32_t kRunFrames = 512;
constexpr benchmark::IterationCount kRunIterations = 200;

template <OutputMode Mode, int Stages>
void runAfterNan(benchmark::State& state, DriveSetting drive, Kernel kernel, bool afterNan) {
    if (isPlugin(kernel) && !tovrin::kernels::kernelPathAvailable(pathOf(kernel))) {
        state.SkipWithError("path not available on this processor");
        return;
    }
    const Buffers fresh = makeBlocks(drive.value, kWalkFrames, Content::Ordinary);
    Buffers work = fresh;
    // Quiet NaNs of distinct payloads in the inputs and the old outputs.
    Buffers nanFresh;
    for (auto* channel : {&nanFresh.inLeft, &nanFresh.inRight, &nanFresh.outLeft, &nanFresh.outRight})
        channel->resize(kRunFrames);
    for (std::int32_t i = 0; i < kRunFrames; ++i) {
        nanFresh.inLeft[i] = tovrin::bench::withBits(0x7FC00000u | static_cast<std::uint32_t>(1 + i));
        nanFresh.inRight[i] = tovrin::bench::withBits(0xFFC00000u | static_cast<std::uint32_t>(0x1000 + i));
        nanFresh.outLeft[i] = tovrin::bench::withBits(0xFFC00000u | static_cast<std::uint32_t>(0x200000 + i));
        nanFresh.outRight[i] = tovrin::bench::withBits(0x7FC00000u | static_cast<std::uint32_t>(0x300000 + i));
    }
    Buffers nan = nanFresh;
    float* nanIn[2] = {nan.inLeft.data(), nan.inRight.data()};
    float* nanOut[2] = {nan.outLeft.data(), nan.outRight.data()};

    std::optional<AExampleEffect> effect;
    if (isPlugin(kernel)) {
        effect.emplace(silentHost);
        prepare(*effect, kernel, drive.value);
    }
    // The plain x87 loop's; the others set their own.
    std::optional<tovrin::ProcessingFloatingPointScope> floatingPoint;
    if (kernel == Kernel::X87) floatingPoint.emplace();
    const DriveCoefficients c = tovrin::coefficientsForDrive(drive.value, {});
    DriveCoefficients guarded;
    const auto block = [&](float** in, float** out) {
        switch (kernel) {
            case Kernel::Avx512:
            case Kernel::Avx2:
                processOn<Mode>(*effect, in, out, kRunFrames);
                break;
            case Kernel::X87:
                x87Block<Mode, Stages>(c, in, out, kRunFrames);
                break;
            case Kernel::X87Guarded:
                guardedX87Block<Mode>(drive.value, guarded, in, out, kRunFrames);
                break;
        }
    };

    std::vector<double> calls;
    calls.reserve(static_cast<std::size_t>(state.max_iterations));
    std::int32_t at = 0;
    for (auto _ : state) {
        if (afterNan) {
            for (std::int32_t r = 0; r < kNanBlocks; ++r) {
                if constexpr (Mode == OutputMode::Accumulate) refillOld(nan, nanFresh, 0, kRunFrames);
                block(nanIn, nanOut);
            }
        } else if (effect) {
            effect.emplace(silentHost);
            prepare(*effect, kernel, drive.value);
        }
        if constexpr (Mode == OutputMode::Accumulate) refillOld(work, fresh, at, kRunFrames);
        float* in[2] = {work.inLeft.data() + at, work.inRight.data() + at};
        float* out[2] = {work.outLeft.data() + at, work.outRight.data() + at};
        const Clock::time_point start = Clock::now();
        block(in, out);
        benchmark::ClobberMemory();
        const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count() * 1e-9);
        calls.push_back(elapsed.count());
        at = (at + kRunFrames) % kWalkFrames;
    }
    if (calls.empty()) return;
    double total = 0;
    for (const double t : calls) total += t;
    std::nth_element(calls.begin(), calls.begin() + calls.size() / 2, calls.end());
    state.counters["ns_per_frame"] = calls[calls.size() / 2] / kRunFrames;
    state.counters["ns_per_frame_mean"] = total / static_cast<double>(calls.size()) / kRunFrames;
}

constexpr Kernel kKernels[] = {Kernel::Avx512, Kernel::Avx2, Kernel::X87, Kernel::X87Guarded};

const char* modeName(OutputMode mode) { return mode == OutputMode::Replace ? "replace" : "accumulate"; }

// On a shared machine interference only ever adds time: the fastest repetition is the
// most faithful one.
void withStatistics(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->ComputeStatistics(
        "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

void registerBlocks(const Blocks& run) {
    std::string drive = std::string("drive") + run.drive.name;
    if (run.otherDrive) drive += std::string("~") + run.otherDrive->name;
    const std::string name = std::string(modeName(run.mode)) + "/" + drive + "/" + std::to_string(run.frames) + "/" +
                             tovrin::bench::contentName(run.content) + "/" + kernelName(run.kernel);
    const bool twoStage = run.drive.value > 0.5f;
    withStatistics(benchmark::RegisterBenchmark(name.c_str(), [run, twoStage](benchmark::State& state) {
        if (run.mode == OutputMode::Replace) {
            twoStage ? runBlocks<OutputMode::Replace, 2>(state, run) : runBlocks<OutputMode::Replace, 1>(state, run);
        } else {
            twoStage ? runBlocks<OutputMode::Accumulate, 2>(state, run)
                     : runBlocks<OutputMode::Accumulate, 1>(state, run);
        }
    }));
}

void registerAfterNan(OutputMode mode, DriveSetting drive, bool afterNan, Kernel kernel) {
    const std::string name = std::string(modeName(mode)) + "/drive" + drive.name + "/" + std::to_string(kRunFrames) +
                             (afterNan ? "/after_nan_run/" : "/fresh_instance/") + kernelName(kernel);
    const bool twoStage = drive.value > 0.5f;
    auto* b = benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        if (mode == OutputMode::Replace) {
            twoStage ? runAfterNan<OutputMode::Replace, 2>(state, drive, kernel, afterNan)
                     : runAfterNan<OutputMode::Replace, 1>(state, drive, kernel, afterNan);
        } else {
            twoStage ? runAfterNan<OutputMode::Accumulate, 2>(state, drive, kernel, afterNan)
                     : runAfterNan<OutputMode::Accumulate, 1>(state, drive, kernel, afterNan);
        }
    });
    withStatistics(b);
    b->Iterations(kRunIterations);
}

void registerAll() {
    constexpr OutputMode kModes[] = {OutputMode::Replace, OutputMode::Accumulate};
    // Every class at 512 frames.
    for (const OutputMode mode : kModes) {
        for (const DriveSetting& drive : kDrives) {
            for (const auto& entry : tovrin::bench::kContentClasses) {
                if (entry.accumulateOnly && mode == OutputMode::Replace) continue;
                for (const Kernel kernel : kKernels) registerBlocks({mode, drive, {}, 512, entry.content, kernel});
            }
        }
    }
    // Short blocks of ordinary signal and of the worst classes (on AVX2 the mixed ones and
    // sums cancelling, which start runs on the double or precise lanes).
    constexpr Content kShortClasses[] = {Content::Ordinary,       Content::Quiet,         Content::FewOpen1,
                                         Content::FewOpen8,       Content::NanOntoNan8,   Content::Mixed,
                                         Content::SubnormalMixed, Content::CancellingHalf};
    for (const OutputMode mode : kModes) {
        for (const DriveSetting& drive : {kDrives[0], kDrives[2]}) {
            for (const auto& entry : tovrin::bench::kContentClasses) {
                if (std::find(std::begin(kShortClasses), std::end(kShortClasses), entry.content) ==
                        std::end(kShortClasses) ||
                    (entry.accumulateOnly && mode == OutputMode::Replace))
                    continue;
                for (const std::int32_t frames : {0, 1, 2, 7, 16, 32, 64, 128}) {
                    for (const Kernel kernel : kKernels)
                        registerBlocks({mode, drive, {}, frames, entry.content, kernel});
                }
            }
        }
    }
    // Drive changing before every block: new coefficients (and kernel constants) each time.
    const std::pair<DriveSetting, DriveSetting> kAlternations[] = {{{0.25f, "0.25"}, {0.2500001f, "0.2500001"}},
                                                                   {{0.75f, "0.75"}, {0.7500001f, "0.7500001"}}};
    for (const OutputMode mode : kModes) {
        for (const auto& [drive, other] : kAlternations) {
            for (const Kernel kernel : kKernels) registerBlocks({mode, drive, other, 64, Content::Ordinary, kernel});
        }
    }
    // An ordinary block after a run of NaN blocks, and as a fresh instance's first.
    for (const OutputMode mode : kModes) {
        for (const DriveSetting& drive : kDrives) {
            for (const bool afterNan : {true, false}) {
                for (const Kernel kernel : kKernels) registerAfterNan(mode, drive, afterNan, kernel);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    // A modest default minimum time; a --benchmark_min_time given later wins.
    std::vector<char*> args(argv, argv + argc);
    char defaultMinTime[] = "--benchmark_min_time=0.05";
    args.insert(args.begin() + 1, defaultMinTime);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
