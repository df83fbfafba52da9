// Runs BLOCKS blocks of 512 stereo frames of one input class through one kernel path,
// or through the built plug-in, so that an instruction counter (qemu and
// tools/arm-cost/insncount.c, driven by tools/count-arm-instructions.sh) can tell what
// a sample costs on a processor we do not have. The same input classes as
// bench/KernelBench.cpp, made the same way, so that counts here and timings there
// describe the same blocks. Not a benchmark itself: it measures nothing.
//
//   tovrin_arm_cost_driver paths
//       every kernel path, "available" or not, the one the library prefers here, and
//       (aarch64) the SVE vector length the system gives this process, 0 without SVE
//   tovrin_arm_cost_driver LAYER MODE STAGES CLASS BLOCKS [PLUGIN_FILE]
//       LAYER   kernel:NAME  shapeBlockOn on the path kernelPathName calls NAME
//               plugin       the built plug-in, through "main" and its record, as a
//                            host calls it (the plug-in chooses its path)
//               none         the same loop with nothing shaped: the driver's own cost
//       MODE    replace | accumulate
//       STAGES  1 (Drive 25 %) | 2 (Drive 75 %)
//       CLASS   normal subnormal zero nan infinity huge crossing midpoint near_one;
//               accumulating also normal+old_zero, normal+old_subnormal,
//               normal+old_huge, normal+old_flt_max, normal+old_cancelling and
//               subnormal+old_subnormal; or a block content of the real-time benchmark
//               (BenchInputs.h, kContentClasses), such as midpoint_adjacent_small_old
//   It prints "checksum 0x…" of the outputs after the last block: every layer but
//   none must print the same for the same mode, stages and class.
//
// Every block sees the same inputs and, accumulating, the same old outputs (copied in
// again before each block, in every layer), so every block past the first few costs
// the same and the difference between two block counts is the cost of the blocks.
#include <dlfcn.h>
#if defined(__aarch64__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchInputs.h"
#include "effect/SaturationKernel.h"
#include "effect/kernels/KernelConstants.h"
#include "effect/kernels/KernelPaths.h"
#include "framework/FloatingPointEnvironment.h"

namespace {

using tovrin::DriveCoefficients;
using tovrin::OutputMode;
using tovrin::kernels::KernelPath;

constexpr std::int32_t kFrames = 512;

// What the inputs and (accumulating) the old outputs hold, as in KernelBench.cpp.
using tovrin::bench::Buffers;
using tovrin::bench::Input;
using tovrin::bench::Old;

struct InputName {
    Input input;
    const char* name;
};
constexpr InputName kInputNames[] = {
    {Input::Normal, "normal"},     {Input::Subnormal, "subnormal"}, {Input::Zero, "zero"},
    {Input::NaN, "nan"},           {Input::Infinity, "infinity"},   {Input::Huge, "huge"},
    {Input::Crossing, "crossing"}, {Input::Midpoint, "midpoint"},   {Input::NearOne, "near_one"},
};

struct OldName {
    Old old;
    const char* name;
};
constexpr OldName kOldNames[] = {
    {Old::Zero, "old_zero"},       {Old::Subnormal, "old_subnormal"},   {Old::Huge, "old_huge"},
    {Old::Largest, "old_flt_max"}, {Old::Cancelling, "old_cancelling"},
};

// The blocks of the kernel benchmark (BenchInputs.h), kFrames long.
Buffers makeBuffers(const DriveCoefficients& c, Input input, Old old) {
    return tovrin::bench::makeBuffers(c, kFrames, input, old);
}

// FNV-1a over the bits of both output channels.
std::uint32_t checksum(const Buffers& b) {
    std::uint32_t hash = 2166136261u;
    for (const auto* channel : {&b.outLeft, &b.outRight}) {
        for (const float x : *channel) {
            std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
            for (int byte = 0; byte < 4; ++byte, bits >>= 8) hash = (hash ^ (bits & 0xFF)) * 16777619u;
        }
    }
    return hash;
}

// The built plug-in as a 64-bit host sees it: the record "main" returns, read at the
// offsets of that layout, and its entries called as a host calls them.
class PluginInstance {
public:
    PluginInstance(const char* file, float drive) {
        library_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) fail("cannot load the plug-in", dlerror());
        void* entry = dlsym(library_, "VSTPluginMain");
        if (entry == nullptr) entry = dlsym(library_, "main");
        if (entry == nullptr) fail("the plug-in exports no entry point", file);
        record_ = static_cast<unsigned char*>(reinterpret_cast<EntryPoint>(entry)(&hostCallback));
        if (record_ == nullptr || read<std::int32_t>(kMagic) != kRecordMagic) fail("main made no instance", file);
        dispatch(kOpen, 0, 0, 0.0f);
        dispatch(kSetSampleRate, 0, 0, 48000.0f);
        dispatch(kSetBlockSize, 0, kFrames, 0.0f);
        dispatch(kMainsChanged, 0, 1, 0.0f);
        read<SetParameterFn>(kSetParameter)(record_, 0, drive);
    }
    ~PluginInstance() {
        dispatch(kMainsChanged, 0, 0, 0.0f);
        dispatch(kClose, 0, 0, 0.0f);
        dlclose(library_);
    }
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    template <OutputMode Mode>
    void process(float** inputs, float** outputs, std::int32_t frames) const {
        read<ProcessFn>(Mode == OutputMode::Replace ? kProcessReplacing : kProcess)(record_, inputs, outputs, frames);
    }

private:
    using Callback = std::intptr_t (*)(void*, std::int32_t, std::int32_t, std::intptr_t, void*, float);
    using EntryPoint = void* (*)(Callback);
    using DispatcherFn = std::intptr_t (*)(void*, std::int32_t, std::int32_t, std::intptr_t, void*, float);
    using ProcessFn = void (*)(void*, float**, float**, std::int32_t);
    using SetParameterFn = void (*)(void*, std::int32_t, float);

    static_assert(sizeof(void*) == 8, "the record is read at the 64-bit offsets");
    static constexpr std::size_t kMagic = 0, kDispatcher = 8, kProcess = 16, kSetParameter = 24,
                                 kProcessReplacing = 120;
    static constexpr std::int32_t kRecordMagic = 0x56737450;  // "VstP"
    static constexpr std::int32_t kOpen = 0, kClose = 1, kSetSampleRate = 10, kSetBlockSize = 11, kMainsChanged = 12,
                                  kHostVersionQuery = 1;

    // Answers the version query and nothing else, as a minimal host does.
    static std::intptr_t hostCallback(void*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
        return opcode == kHostVersionQuery ? 2400 : 0;
    }

    [[noreturn]] static void fail(const char* what, const char* detail) {
        std::fprintf(stderr, "%s: %s\n", what, detail != nullptr ? detail : "");
        std::exit(1);
    }

    template <typename T>
    T read(std::size_t offset) const {
        T value;
        std::memcpy(&value, record_ + offset, sizeof value);
        return value;
    }
    std::intptr_t dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value, float opt) const {
        return read<DispatcherFn>(kDispatcher)(record_, opcode, index, value, nullptr, opt);
    }

    void* library_ = nullptr;
    unsigned char* record_ = nullptr;
};

// The none layer's stand-in for shaping: a call the compiler must assume reads and
// writes the buffers.
__attribute__((noinline)) void nothingShaped(float** inputs, float** outputs) {
    __asm__ volatile("" : : "r"(inputs), "r"(outputs) : "memory");
}

enum class Layer { Kernel, Plugin, None };

struct Request {
    Layer layer = Layer::None;
    KernelPath path = KernelPath::Scalar;
    OutputMode mode = OutputMode::Replace;
    int stages = 1;
    Input input = Input::Normal;
    Old old = Old::Signal;
    const tovrin::bench::ContentClass* content = nullptr;  // set: this block content instead
    long blocks = 0;
    const char* pluginFile = TOVRIN_PLUGIN_PATH;
};

// The loop every layer shares; `shape` shapes `work` once.
template <OutputMode Mode, class Shape>
void runBlocks(long blocks, const Buffers& pristine, Buffers& work, Shape&& shape) {
    for (long block = 0; block < blocks; ++block) {
        if constexpr (Mode == OutputMode::Accumulate) {
            std::copy(pristine.outLeft.begin(), pristine.outLeft.end(), work.outLeft.begin());
            std::copy(pristine.outRight.begin(), pristine.outRight.end(), work.outRight.begin());
        }
        shape();
        __asm__ volatile("" : : : "memory");
    }
}

template <OutputMode Mode, int Stages>
int run(const Request& request) {
    const float drive = Stages == 2 ? 0.75f : 0.25f;
    Buffers pristine, work;
    {
        const tovrin::ProcessingFloatingPointScope floatingPoint;
        const DriveCoefficients c = tovrin::coefficientsForDrive(drive, {});
        pristine = request.content != nullptr ? tovrin::bench::makeContent(c, kFrames, request.content->content)
                                              : makeBuffers(c, request.input, request.old);
    }
    work = pristine;
    float* inputs[2] = {work.inLeft.data(), work.inRight.data()};
    float* outputs[2] = {work.outLeft.data(), work.outRight.data()};
    switch (request.layer) {
        case Layer::Kernel: {
            const tovrin::ProcessingFloatingPointScope floatingPoint;
            const DriveCoefficients c = tovrin::coefficientsForDrive(drive, {});
            const tovrin::kernels::KernelConstants k = tovrin::kernels::makeKernelConstants(c);
            tovrin::kernels::KernelHint hint;
            runBlocks<Mode>(request.blocks, pristine, work, [&] {
                tovrin::kernels::shapeBlockOn<Mode, Stages>(request.path, c, k, inputs[0], inputs[1], outputs[0],
                                                            outputs[1], kFrames, &hint);
            });
            break;
        }
        case Layer::Plugin: {
            const PluginInstance plugin(request.pluginFile, drive);
            runBlocks<Mode>(request.blocks, pristine, work, [&] { plugin.process<Mode>(inputs, outputs, kFrames); });
            break;
        }
        case Layer::None:
            runBlocks<Mode>(request.blocks, pristine, work, [&] { nothingShaped(inputs, outputs); });
            break;
    }
    std::printf("checksum 0x%08x\n", checksum(work));
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tovrin_arm_cost_driver paths\n"
                 "       tovrin_arm_cost_driver kernel:PATH|plugin|none replace|accumulate 1|2 CLASS BLOCKS "
                 "[PLUGIN_FILE]\n");
    return 2;
}

bool parseClass(const std::string& text, Input& input, Old& old) {
    const std::size_t plus = text.find('+');
    const std::string inputText = text.substr(0, plus);
    const auto in = std::find_if(std::begin(kInputNames), std::end(kInputNames),
                                 [&](const InputName& n) { return inputText == n.name; });
    if (in == std::end(kInputNames)) return false;
    input = in->input;
    old = Old::Signal;
    if (plus == std::string::npos) return true;
    const std::string oldText = text.substr(plus + 1);
    const auto o =
        std::find_if(std::begin(kOldNames), std::end(kOldNames), [&](const OldName& n) { return oldText == n.name; });
    if (o == std::end(kOldNames)) return false;
    old = o->old;
    return true;
}

int listPaths() {
    for (const KernelPath path : tovrin::kernels::kAllKernelPaths) {
        std::printf("path %s %s\n", tovrin::kernels::kernelPathName(path),
                    tovrin::kernels::kernelPathAvailable(path) ? "available" : "unavailable");
    }
    std::printf("preferred %s\n", tovrin::kernels::kernelPathName(tovrin::kernels::preferredKernelPath()));
#if defined(__aarch64__)
    const int vectorLength = prctl(PR_SVE_GET_VL, 0, 0, 0, 0);
    std::printf("sve_bits %d\n", vectorLength < 0 ? 0 : 8 * (vectorLength & PR_SVE_VL_LEN_MASK));
#endif
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "paths") == 0) return listPaths();
    if (argc != 6 && argc != 7) return usage();
    Request request;
    const std::string layer = argv[1];
    if (layer == "plugin") {
        request.layer = Layer::Plugin;
    } else if (layer == "none") {
        request.layer = Layer::None;
    } else if (layer.rfind("kernel:", 0) == 0) {
        request.layer = Layer::Kernel;
        const std::string name = layer.substr(7);
        const auto* const end = std::end(tovrin::kernels::kAllKernelPaths);
        const auto* const found = std::find_if(std::begin(tovrin::kernels::kAllKernelPaths), end, [&](KernelPath p) {
            return name == tovrin::kernels::kernelPathName(p);
        });
        if (found == end) {
            std::fprintf(stderr, "no kernel path is called %s\n", name.c_str());
            return 2;
        }
        // shapeBlockOn would quietly take the scalar kernel instead.
        if (!tovrin::kernels::kernelPathAvailable(*found)) {
            std::fprintf(stderr, "kernel path %s is not available on this processor\n", name.c_str());
            return 3;
        }
        request.path = *found;
    } else {
        return usage();
    }
    const std::string mode = argv[2];
    if (mode != "replace" && mode != "accumulate") return usage();
    request.mode = mode == "replace" ? OutputMode::Replace : OutputMode::Accumulate;
    request.stages = std::atoi(argv[3]);
    if (request.stages != 1 && request.stages != 2) return usage();
    const auto* const contentEnd = std::end(tovrin::bench::kContentClasses);
    const auto* const content =
        std::find_if(std::begin(tovrin::bench::kContentClasses), contentEnd,
                     [&](const tovrin::bench::ContentClass& entry) { return std::strcmp(argv[4], entry.name) == 0; });
    if (content != contentEnd) {
        request.content = content;
    } else if (!parseClass(argv[4], request.input, request.old)) {
        std::fprintf(stderr, "unknown input class %s\n", argv[4]);
        return 2;
    }
    // Replacing never reads the old outputs: a class of them would be a mislabelled copy.
    if (request.mode == OutputMode::Replace &&
        (request.old != Old::Signal || (request.content != nullptr && request.content->accumulateOnly))) {
        std::fprintf(stderr, "replacing reads no old outputs: %s is an accumulating class\n", argv[4]);
        return 2;
    }
    char* end = nullptr;
    request.blocks = std::strtol(argv[5], &end, 10);
    if (*argv[5] == '\0' || *end != '\0' || request.blocks < 0) return usage();
    if (argc == 7) request.pluginFile = argv[6];

    if (request.mode == OutputMode::Replace) {
        return request.stages == 1 ? run<OutputMode::Replace, 1>(request) : run<OutputMode::Replace, 2>(request);
    }
    return request.stages == 1 ? run<OutputMode::Accumulate, 1>(request) : run<OutputMode::Accumulate, 2>(request);
}
