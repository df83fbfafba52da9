// Helpers for the tovrin-render tests: a private directory, audio files written and
// read back with libsndfile, the program run as a child process, and the drive
// effect's output computed from its kernel.
#pragma once

#include <sndfile.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace render_test {

// A fresh directory, removed with everything in it at the end of the test.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names of all entries, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

struct Audio {
    int channels = 0;
    int sampleRate = 0;
    int format = 0;
    std::vector<float> samples;  // interleaved
    std::int64_t frames() const { return channels == 0 ? 0 : static_cast<std::int64_t>(samples.size()) / channels; }
};

void writeAudio(const std::string& path, const Audio& audio);
Audio readAudio(const std::string& path);

// Deterministic noise in [-amplitude, amplitude), the same sequence for the same seed.
std::vector<float> noise(std::size_t count, std::uint32_t seed, float amplitude);

struct ToolResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Where a child's standard output goes.
struct StandardOutput {
    enum class Kind {
        CapturedFile,  // a private file, read into ToolResult::out
        Pipe,          // a pipe read into ToolResult::out while the child runs
        Descriptor,    // `descriptor`, as the caller opened it
        Closed,        // no descriptor 1 at all
    };
    Kind kind = Kind::CapturedFile;
    int descriptor = -1;
};

// Runs `program` with `arguments`, standard input from /dev/null, standard error
// captured into ToolResult::err.
ToolResult run(const std::string& program, const std::vector<std::string>& arguments,
               const StandardOutput& output = {});

// A child started without waiting for it: standard input from /dev/null, standard
// output and error captured into private files.
class BackgroundRun {
public:
    BackgroundRun(const std::string& program, const std::vector<std::string>& arguments);
    // Kills and reaps a child still running.
    ~BackgroundRun();
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    pid_t pid() const { return child_; }
    // Whether the child has a descriptor open on `path` (as /proc shows it).
    bool hasOpen(const std::string& path) const;
    // Waits up to `limit` for the child's exit; nothing when it is still running then.
    std::optional<ToolResult> waitFor(std::chrono::milliseconds limit);

private:
    TemporaryDirectory captures_;
    pid_t child_ = -1;
};

// Runs `program` with a pseudo-terminal as its standard input, output and error;
// `out` holds everything it showed there, `err` stays empty.
ToolResult runOnTerminal(const std::string& program, const std::vector<std::string>& arguments);

// What the drive effect makes of `input` at `drive`, computed from its kernel.
std::vector<float> expectedDriveOutput(const std::vector<float>& input, float drive);

// The bit patterns of `samples`, so that comparisons are exact (and -0 differs from 0).
std::vector<std::uint32_t> bitsOf(const std::vector<float>& samples);

// The whole file, bytes as they are.
std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& bytes);

// Makes a character device node at `path` with the numbers `major`:`minor` that this
// process can open for writing. Returns an empty string, or why it cannot be made here
// (not root, no CAP_MKNOD, a file system mounted nodev).
std::string makeCharacterDevice(const std::string& path, unsigned major, unsigned minor);

}  // namespace render_test
