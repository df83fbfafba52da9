/*
 * Gives the tests their scratch directories, files and child processes. run and BackgroundRun both
 * start their child through spawn, which redirects the standard streams into files of a
 * TemporaryDirectory; the parent reaps the child, converts its status with exitCodeOf and reads
 * the captures before that directory goes away. runOnTerminal forks by itself, because its child
 * gets a pseudo-terminal instead. Failures in the parent are mostly thrown as std::runtime_error,
 * while a child that cannot be set up or executed shows only as exit code 126 or 127.
 */
#include "TestFiles.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "effect/SaturationKernel.h"
#include "framework/FloatingPointEnvironment.h"

namespace render_test {

TemporaryDirectory::TemporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp needs the six X at the end and replaces them in
    // place, so `pattern` holds the real name afterwards.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tovrin-render-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    // With an error code remove_all does not throw on file system errors, which must not leave a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TemporaryDirectory::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    // directory_iterator gives no particular order, so tests can compare the list only once it is
    // sorted.
    std::sort(names.begin(), names.end());
    return names;
}

void writeAudio(const std::string& path, const Audio& audio) {
    SF_INFO info{};
    info.channels = audio.channels;
    info.samplerate = audio.sampleRate;
    info.format = audio.format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    const sf_count_t written = sf_writef_float(file, audio.samples.data(), audio.frames());
    // Closed before the count is checked, so the handle is released on the throwing path too.
    sf_close(file);
    if (written != audio.frames()) throw std::runtime_error("short write to " + path);
}

Audio readAudio(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    Audio audio;
    audio.channels = info.channels;
    audio.sampleRate = info.samplerate;
    audio.format = info.format;
    // libsndfile counts frames, the vector counts single samples: 100 stereo frames need 200
    // elements.
    audio.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    if (got != info.frames) throw std::runtime_error("short read from " + path);
    return audio;
}

// A linear congruential generator whose 32-bit state wraps on overflow by design. The top 24 bits,
// which a float holds exactly, are scaled to [0, 2) and shifted to [-1, 1). Seed 0 gives state
// 1013904223, then 3960563 / 8388608 - 1, about -0.528 times the amplitude.
std::vector<float> noise(std::size_t count, std::uint32_t seed, float amplitude) {
    std::vector<float> values(count);
    std::uint32_t state = seed;
    for (float& v : values) {
        state = state * 1664525u + 1013904223u;
        v = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return values;
}

// A file that cannot be opened reads as an empty string, just like an empty file; nothing is
// thrown.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing here brings a late write error, such as a full disk, to the caller; the stream's
    // destructor would drop it.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string makeCharacterDevice(const std::string& path, unsigned major, unsigned minor) {
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0) {
        return std::string("cannot make a device node here (") + std::strerror(errno) + "; needs root)";
    }
    chmod(path.c_str(), 0666);  // whatever the umask
    // mknod can succeed on a nodev mount where opening the node then fails, so only a trial open
    // shows that the device is usable.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        // Saved before unlink, which may overwrite errno.
        const std::string reason = std::strerror(errno);
        unlink(path.c_str());
        return "a device node here cannot be opened (" + reason + "; a nodev mount?)";
    }
    ::close(descriptor);
    return {};
}

namespace {

// Starts `program`; its standard output as `output` says (`pipeWriteEnd` for a pipe).
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, const StandardOutput& output,
            const std::string& outPath, const std::string& errPath, int pipeWriteEnd) {
    using Kind = StandardOutput::Kind;
    // Built before the fork, so the child needs no allocation between fork and exec; another
    // thread of the test could have held the allocator's lock at the fork. The pointers borrow
    // from `program` and `arguments`, and execv does not write through them.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int out = -1;
        switch (output.kind) {
            case Kind::CapturedFile:
                out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                break;
            case Kind::Pipe:
                out = pipeWriteEnd;
                break;
            case Kind::Descriptor:
                out = output.descriptor;
                break;
            case Kind::Closed:
                // Only a placeholder that passes the check below; descriptor 1 is closed after it.
                out = 1;
                break;
        }
        // _exit rather than exit, so the child neither runs the test program's exit handlers nor
        // flushes its copied stdio buffers a second time.
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(err, 2);
        if (output.kind == Kind::Closed) {
            ::close(1);
        } else {
            // The copy made by dup2 lacks the close-on-exec flag, so the pipe survives exec as
            // descriptor 1 while the original ends close.
            dup2(out, 1);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return child;
}

// Follows the shell's convention: exit(1) gives 1, death by signal 9 gives 137.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ToolResult run(const std::string& program, const std::vector<std::string>& arguments, const StandardOutput& output) {
    TemporaryDirectory captures;
    const std::string outPath = captures.file("stdout"), errPath = captures.file("stderr");
    int pipeEnds[2] = {-1, -1};
    if (output.kind == StandardOutput::Kind::Pipe && pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = spawn(program, arguments, output, outPath, errPath, pipeEnds[1]);
    ToolResult result;
    // The pipe is drained before waitpid, because a child that fills it would block and never
    // exit. The parent's own write end has to be closed first, or read would not report the end of
    // the data.
    if (output.kind == StandardOutput::Kind::Pipe) {
        ::close(pipeEnds[1]);
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            result.out.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipeEnds[0]);
    }
    int status = 0;
    waitpid(child, &status, 0);
    result.exitCode = exitCodeOf(status);
    if (output.kind == StandardOutput::Kind::CapturedFile) result.out = readText(outPath);
    result.err = readText(errPath);
    return result;
}

// captures_ is declared before child_ and so exists when spawn is given its paths.
BackgroundRun::BackgroundRun(const std::string& program, const std::vector<std::string>& arguments)
    : child_(spawn(program, arguments, {}, captures_.file("stdout"), captures_.file("stderr"), -1)) {}

BackgroundRun::~BackgroundRun() {
    // waitFor sets child_ to -1 once it has reaped the child. The guard is vital: kill with -1
    // would signal every process this user may signal.
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    // Reaping leaves no zombie and ensures the child has ended before captures_ deletes its files.
    waitpid(child_, nullptr, 0);
}

// Compares the link's text, so `path` must be absolute and without symbolic links, as the kernel
// shows it. If the child's folder cannot be opened, the answer is false.
bool BackgroundRun::hasOpen(const std::string& path) const {
    const std::string folder = "/proc/" + std::to_string(child_) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == path) return true;
    }
    return false;
}

// Polls every 5 ms and looks at the child before the clock, so a limit of 0 still checks once. It
// may be called again after an empty result, but not after a ToolResult, since child_ is then -1,
// which waitpid takes to mean any child.
std::optional<ToolResult> BackgroundRun::waitFor(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child_, &status, WNOHANG);
        if (done == child_) {
            child_ = -1;
            ToolResult result;
            result.exitCode = exitCodeOf(status);
            result.out = readText(captures_.file("stdout"));
            result.err = readText(captures_.file("stderr"));
            return result;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A new terminal normally turns each "\n" into "\r\n", so the captured lines end that way. The
// output is read to its end before waitpid, so a child with much to show cannot block.
ToolResult runOnTerminal(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child < 0) throw std::runtime_error("forkpty failed");
    if (child == 0) {
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ToolResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO once the child has closed its side
        result.out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(terminal);
    int status = 0;
    waitpid(child, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<float> expectedDriveOutput(const std::vector<float>& input, float drive) {
    // Held until the function returns, so the coefficients and all samples are computed within
    // this scope.
    const tovrin::ProcessingFloatingPointScope floatingPoint;
    const tovrin::DriveCoefficients c = tovrin::coefficientsForDrive(drive, tovrin::DriveCoefficients{});
    std::vector<float> output(input.size());
    // Each call gets only the coefficients and one sample, so interleaved channels need no
    // separate treatment.
    for (std::size_t i = 0; i < input.size(); ++i) {
        output[i] =
            tovrin::store(c.twoStage ? tovrin::shapeSample<2>(c, input[i]) : tovrin::shapeSample<1>(c, input[i]));
    }
    return output;
}

std::vector<std::uint32_t> bitsOf(const std::vector<float>& samples) {
    std::vector<std::uint32_t> bits(samples.size());
    std::memcpy(bits.data(), samples.data(), samples.size() * sizeof(float));
    return bits;
}

}  // namespace render_test
