// tovrin-render: renders audio files through a VST 2 plug-in, offline.
// Exit status: 0 done, 1 the render failed, 2 the command line is wrong.
#include <unistd.h>

#include <atomic>
#include <csignal>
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

std::string defaultPluginPath() {
    const std::string found = render::findDefaultPlugin(render::programDirectory());
    if (found.empty()) throw render::ToolError("Tovrin.so not found next to the program; name a plug-in with --plugin");
    return found;
}

// SIGINT and SIGTERM set the flag that the render loop and the output's waits (for a
// named pipe's reader, for room to write) poll.
void installInterruptHandlers() {
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    // A reader that goes away is a write error (EPIPE) to report, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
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

    render::OutputFile output(options.outputPath, input, options.format, interrupted);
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
    render::reserveStandardDescriptors();
    render::Options options;
    try {
        options = render::parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const render::ToolError& error) {
        std::fprintf(stderr, "tovrin-render: %s\n", error.what());
        return 2;
    }
    if (options.showHelp) {
        std::fputs(render::usageText(render::findDefaultPlugin(render::programDirectory())).c_str(), stdout);
        return 0;
    }
    if (options.showVersion) {
        std::fputs(render::versionText().c_str(), stdout);
        return 0;
    }
    installInterruptHandlers();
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
