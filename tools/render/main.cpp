// tovrin-render: renders audio files through a VST 2 plug-in, offline.
// Exit status: 0 done, 1 the render failed, 2 the command line is wrong.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tools/render/AudioFiles.h"
#include "tools/render/Options.h"
#include "tools/render/PluginHost.h"
#include "tools/render/RenderLoop.h"
#include "tools/render/Report.h"
#include "tools/render/ToolError.h"

namespace {

std::atomic<bool> interrupted{false};
extern "C" void onInterrupt(int) { interrupted.store(true, std::memory_order_relaxed); }

// Files shorter than this render in a blink; a bar would only flicker.
constexpr double kProgressBarMinimumSeconds = 30.0;
// The rate --info tells the plug-in when none is given.
constexpr double kInfoSampleRate = 48000.0;

// Tovrin.so beside the program, in the build tree's plugin/ directory beside bin/, or
// where the install rules put it (lib/vst/ beside bin/).
std::string defaultPluginPath() {
    std::vector<char> self(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    std::string directory = ".";
    if (length > 0) {
        const std::string path(self.data(), static_cast<std::size_t>(length));
        directory = path.substr(0, path.rfind('/'));
    }
    for (const std::string& candidate :
         {directory + "/Tovrin.so", directory + "/../plugin/Tovrin.so", directory + "/../lib/vst/Tovrin.so"}) {
        if (access(candidate.c_str(), F_OK) != 0) continue;
        char* resolved = realpath(candidate.c_str(), nullptr);
        const std::string found = resolved != nullptr ? resolved : candidate;
        std::free(resolved);
        return found;
    }
    throw render::ToolError("Tovrin.so not found next to the program; name a plug-in with --plugin");
}

void showInfo(const render::Options& options) {
    render::LoadedPlugin plugin(options.pluginPath);
    plugin.open(options.sampleRate.value_or(kInfoSampleRate), options.blockSize);
    plugin.applyParameters(options.parameters);
    render::printInfo(plugin, stdout);
}

void renderOne(const render::Options& options) {
    render::InputFile input(options.inputPath);
    render::LoadedPlugin plugin(options.pluginPath);
    plugin.open(options.sampleRate.value_or(input.sampleRate()), options.blockSize);
    plugin.applyParameters(options.parameters);
    render::checkCompatible(plugin.record(), input.channels(), options.mode);

    render::OutputFile output(options.outputPath, input, options.format);
    const bool longFile = static_cast<double>(input.frames()) > kProgressBarMinimumSeconds * input.sampleRate();
    render::ProgressBar bar(stderr, input.frames(), !options.quiet && longFile && isatty(STDERR_FILENO));
    plugin.resume();
    render::renderFile(
        plugin.record(), input, output, options.mode, options.blockSize,
        [&bar](std::int64_t done) { bar.update(done); }, interrupted);
    plugin.suspend();
    output.commit();
}

}  // namespace

int main(int argc, char** argv) {
    render::Options options;
    try {
        options = render::parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const render::ToolError& error) {
        std::fprintf(stderr, "tovrin-render: %s\n", error.what());
        return 2;
    }
    if (options.showHelp) {
        std::fputs(render::usageText(), stdout);
        return 0;
    }
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    try {
        if (options.pluginPath.empty()) options.pluginPath = defaultPluginPath();
        if (options.showInfo) {
            showInfo(options);
        } else {
            renderOne(options);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovrin-render: %s\n", error.what());
        return 1;
    }
    return 0;
}
