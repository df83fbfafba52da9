// The command line of tovrin-render, parsed into plain values. Parsing checks the
// syntax only; whether a parameter name exists is known once the plug-in is loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/render/ToolError.h"

namespace render {

enum class ProcessingMode { Replacing, Accumulating };
enum class OutputFormat { Float, SameAsInput };

// One --param: either an index or a name (trimmed), and the value to set.
struct ParameterSetting {
    std::optional<std::int32_t> index;
    std::string name;
    float value = 0.0f;
    std::string text;  // as given, for messages
};

struct Options {
    bool showHelp = false;
    bool showVersion = false;
    bool showInfo = false;
    std::string pluginPath;  // empty: Tovrin.so found next to the program
    std::string inputPath;
    std::string outputPath;  // "-": standard output
    std::vector<ParameterSetting> parameters;
    std::int32_t blockSize = 512;
    std::optional<double> sampleRate;  // empty: the input file's rate
    ProcessingMode mode = ProcessingMode::Replacing;
    OutputFormat format = OutputFormat::Float;
    bool quiet = false;
};

constexpr std::int32_t kMaxBlockSize = 1 << 16;

// Parses argv[1..]. Throws ToolError with a message naming the bad argument.
Options parseArguments(const std::vector<std::string>& arguments);

// Parses one INDEX=VALUE or NAME=VALUE. Throws ToolError.
ParameterSetting parseParameterSetting(const std::string& text);

// `text` without leading and trailing white space.
std::string trimmed(const std::string& text);

// The --help text. `defaultPlugin` is the file loaded without --plugin, as
// findDefaultPlugin() finds it; empty when there is none.
std::string usageText(const std::string& defaultPlugin);

// "tovrin-render VERSION\n", the version of this build.
std::string versionText();

}  // namespace render
