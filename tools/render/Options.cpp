/*
 * Turns the command-line arguments into a checked Options value and builds the help and version
 * texts. parseArguments walks the arguments once through an ArgumentCursor, sorting them into
 * options and file names, and judges the file names only after the walk, when the requested action
 * is known. Text becomes numbers through parseNumber and parseInteger, which return nothing on bad
 * input so that the caller can word the error around its own option. Refused input ends in a
 * thrown ToolError. After help, version or info the returned paths are still empty.
 */
#include "tools/render/Options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace render {

namespace {

// The cast matters: isspace is undefined for negative values, which a plain char holds for bytes
// above 127 where char is signed.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The whole of `text` as a finite number, or nothing.
std::optional<double> parseNumber(const std::string& text) {
    // Blanks are stripped first because the end check below demands that strtod consume the whole
    // text; strtod skips leading blanks but stops at trailing ones.
    const std::string t = trimmed(text);
    if (t.empty()) return std::nullopt;
    // strtod sets errno on a range error but never clears it, so a stale ERANGE would otherwise
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(t.c_str(), &end);
    // Three separate refusals: leftover characters ("48k" stops at the k), values out of double's
    // range ("1e999"), and the words "inf" and "nan", which strtod accepts. Refusing NaN here is
    // what lets callers test ranges with < and >, since NaN would slip through both comparisons.
    if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Accepts unsigned decimal digits only, so "-1", "+5" and "1.5" give nothing. The result is never
// negative.
std::optional<std::int64_t> parseInteger(const std::string& text) {
    const std::string t = trimmed(text);
    if (t.empty()) return std::nullopt;
    for (char c : t) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // Ten digits reach at most 9999999999, which fits in 64 bits, so stoll cannot throw. The limit
    // counts leading zeros too. Callers still have to check against their own, narrower range.
    if (t.size() > 10) return std::nullopt;
    return std::stoll(t);
}

// The value of an option given as "--name=value" or as "--name value".
class ArgumentCursor {
public:
    // Keeps a reference, not a copy, so the vector must outlive the cursor.
    explicit ArgumentCursor(const std::vector<std::string>& arguments) : arguments_(arguments) {}

    bool done() const { return next_ >= arguments_.size(); }
    // Call only while done() is false; there is no bounds check here.
    const std::string& take() { return arguments_[next_++]; }

    // An inline value wins even when it is empty, so "--plugin=" yields "" and not the next
    // argument. Without one, the next argument is consumed whatever it looks like: in "--plugin
    // --info" the file name is "--info".
    std::string valueOf(const std::string& option, const std::string& inlineValue, bool hasInline) {
        if (hasInline) return inlineValue;
        if (done()) throw ToolError("option " + option + " needs a value");
        return take();
    }

private:
    const std::vector<std::string>& arguments_;
    std::size_t next_ = 0;
};

// Looks only at the last dot, and only if no slash follows it: "song.FLAC" is true, while
// "takes.flac/song" is false because the dot belongs to a directory. Unknown extensions and names
// without one are false, so parseArguments lets them pass.
bool hasOtherAudioExtension(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* other : {"flac", "ogg", "oga", "aif", "aiff", "aifc", "mp3", "opus"}) {
        if (extension == other) return true;
    }
    return false;
}

}  // namespace

std::string trimmed(const std::string& text) {
    // The range [begin, end) shrinks from both sides. For all-blank text the first loop brings
    // begin up to end, the second does nothing, and the result is empty.
    std::size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

ParameterSetting parseParameterSetting(const std::string& text) {
    // Splits at the last '=', because a plug-in's parameter name may contain one while a number
    // cannot: "A=B=0.5" sets "A=B" to 0.5.
    const auto equals = text.rfind('=');
    if (equals == std::string::npos) throw ToolError("--param " + text + ": expected INDEX=VALUE or NAME=VALUE");
    ParameterSetting setting;
    setting.text = text;
    const std::string key = trimmed(text.substr(0, equals));
    if (key.empty()) throw ToolError("--param " + text + ": the parameter index or name is missing");
    const auto value = parseNumber(text.substr(equals + 1));
    if (!value) throw ToolError("--param " + text + ": the value is not a number");
    // VST 2 parameters are normalised; a value like 75 is almost always meant as 0.75.
    if (*value < 0.0 || *value > 1.0) throw ToolError("--param " + text + ": the value must lie between 0 and 1");
    setting.value = static_cast<float>(*value);
    // A key made of up to ten digits is taken as an index, never as a name; anything else, "-1"
    // included, becomes a name. Exactly one of the two fields is filled, and applyParameters
    // relies on index being empty for names.
    if (const auto index = parseInteger(key)) {
        setting.index = static_cast<std::int32_t>(*index);
        // Ten digits can exceed 32 bits: 4294967296 would be narrowed to another index, so the
        // wide value is checked and the setting is dropped by the throw. The upper limit of the
        // real plug-in is checked later, in applyParameters.
        if (*index > INT32_MAX) throw ToolError("--param " + text + ": no such parameter index");
    } else {
        setting.name = key;
    }
    return setting;
}

// Repeated options overwrite the earlier value, so the last one wins, except --param, which
// collects its settings in the order given.
Options parseArguments(const std::vector<std::string>& arguments) {
    Options options;
    std::vector<std::string> positional;
    ArgumentCursor cursor(arguments);
    bool optionsEnded = false;
    while (!cursor.done()) {
        const std::string argument = cursor.take();
        // The size test makes a lone "-" a file name, which is how standard output is requested.
        // After "--" everything is a file name, even one that starts with a dash.
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // Splits at the first '=', the opposite of parseParameterSetting: "--param=Gain=0.5"
        // becomes option "--param" with value "Gain=0.5", which is then split again at its last
        // '='.
        const auto equals = argument.find('=');
        // Only long options take an inline value. "-b=64" stays whole and ends as an unknown
        // option.
        const bool hasInline = argument.rfind("--", 0) == 0 && equals != std::string::npos;
        const std::string option = hasInline ? argument.substr(0, equals) : argument;
        const std::string inlineValue = hasInline ? argument.substr(equals + 1) : std::string();
        // Calling this may advance the cursor, so each branch calls it once and keeps the text for
        // its error message.
        auto value = [&] { return cursor.valueOf(option, inlineValue, hasInline); };
        // Refuses forms such as "--quiet=no", which would otherwise switch quiet on.
        auto noValue = [&] {
            if (hasInline) throw ToolError("option " + option + " takes no value");
        };

        if (option == "-h" || option == "--help") {
            noValue();
            options.showHelp = true;
        } else if (option == "--version") {
            noValue();
            options.showVersion = true;
        } else if (option == "--info") {
            noValue();
            options.showInfo = true;
        } else if (option == "-q" || option == "--quiet") {
            noValue();
            options.quiet = true;
        } else if (option == "--plugin" || option == "-p") {
            options.pluginPath = value();
            if (options.pluginPath.empty()) throw ToolError("option --plugin needs a file name");
        } else if (option == "--param") {
            options.parameters.push_back(parseParameterSetting(value()));
        } else if (option == "--block-size" || option == "-b") {
            const std::string text = value();
            const auto size = parseInteger(text);
            if (!size || *size < 1 || *size > kMaxBlockSize) {
                throw ToolError("--block-size " + text + ": expected a whole number from 1 to " +
                                std::to_string(kMaxBlockSize));
            }
            options.blockSize = static_cast<std::int32_t>(*size);
        } else if (option == "--sample-rate" || option == "-r") {
            const std::string text = value();
            const auto rate = parseNumber(text);
            if (!rate || *rate < 1.0 || *rate > 10'000'000.0) {
                throw ToolError("--sample-rate " + text + ": expected a rate in Hz, such as 48000");
            }
            options.sampleRate = *rate;
        } else if (option == "--mode") {
            const std::string text = value();
            if (text == "replacing") {
                options.mode = ProcessingMode::Replacing;
            } else if (text == "accumulating") {
                options.mode = ProcessingMode::Accumulating;
            } else {
                throw ToolError("--mode " + text + ": expected replacing or accumulating");
            }
        } else if (option == "--accumulate") {
            noValue();
            options.mode = ProcessingMode::Accumulating;
        } else if (option == "--format") {
            const std::string text = value();
            if (text == "float") {
                options.format = OutputFormat::Float;
            } else if (text == "input") {
                options.format = OutputFormat::SameAsInput;
            } else {
                throw ToolError("--format " + text + ": expected float or input");
            }
        } else {
            throw ToolError("unknown option " + option + " (see --help)");
        }
    }

    // Help and version come before the file name checks, so they work without any file names.
    // Errors in the options themselves have already been thrown by then.
    if (options.showHelp || options.showVersion) return options;
    if (options.showInfo) {
        if (!positional.empty()) throw ToolError("--info takes no file names");
        return options;
    }
    if (positional.size() != 2) {
        throw ToolError(positional.size() < 2 ? "expected an input and an output file (see --help)"
                                              : "too many file names: expected INPUT OUTPUT");
    }
    options.inputPath = positional[0];
    options.outputPath = positional[1];
    // A float WAV named song.flac would mislead every program that opens it.
    if (options.format == OutputFormat::Float && hasOtherAudioExtension(options.outputPath)) {
        throw ToolError(options.outputPath + ": the output is a float WAV file; name it .wav, or keep the " +
                        "input's format with --format input");
    }
    return options;
}

std::string usageText(const std::string& defaultPlugin) {
    // The empty string means no plug-in was found; the help text then says so in the place of the
    // path.
    const std::string plugin = defaultPlugin.empty() ? "none here: no Tovrin.so beside this program" : defaultPlugin;
    // Defaults such as 512 are plain text here and do not follow the initial values in Options;
    // change both together.
    return R"(usage: tovrin-render [OPTIONS] INPUT OUTPUT
       tovrin-render --info [--plugin PLUGIN.so] [--param ...]

Renders an audio file through a VST 2 plug-in, offline and faster than real time.

  -p, --plugin FILE        the plug-in to load; without this option:
                           )" +
           plugin + R"(
      --param INDEX=VALUE  sets a parameter before processing, by index ...
      --param NAME=VALUE   ... or by the name the plug-in reports (trimmed, any case);
                           VALUE is the normalised value from 0 to 1; may be repeated
  -b, --block-size N       frames per processing call (default 512)
  -r, --sample-rate HZ     the rate told to the plug-in instead of the file's own;
                           the audio is not resampled and the output keeps the file's rate
      --mode MODE          replacing (default) or accumulating processing
      --accumulate         the same as --mode accumulating
      --format FORMAT      float (default: 32-bit float WAV, named .wav) or input (the
                           input's format)
      --info               prints what a host sees of the plug-in and exits
  -q, --quiet              no progress bar
  -h, --help               this text
      --version            the program's version

INPUT may be WAV, AIFF, FLAC or Ogg Vorbis with one or two channels. A mono file feeds
both plug-in inputs and the left output is written as a mono file. An OUTPUT file is
written beside it under another name and renamed when complete, keeping the old file's
permissions; through a symbolic link, its target is replaced. A device, a named pipe or
- (standard output) is written directly once the render is complete. A read-only OUTPUT
is refused, and INPUT is never overwritten.
)";
}

std::string versionText() { return std::string("tovrin-render ") + TOVRIN_VERSION + "\n"; }

}  // namespace render
