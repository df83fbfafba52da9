// tovrin-render's destination by kind: regular files (new, existing, read-only),
// symbolic links, device nodes, named pipes, sockets and standard output. Devices are
// private twins made with mknod in the test's directory, never the machine's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"

namespace render_test {
namespace {

// Linux's fixed numbers of /dev/null and /dev/full.
constexpr unsigned kMemoryMajor = 1, kNullMinor = 3, kFullMinor = 7;
// Larger than a pipe's buffer (64 KiB), so that a writer whose reader has gone
// fails whenever the reader leaves.
constexpr int kFrames = 20000;
// Long enough for any step of a render here; a program still running then is stuck.
constexpr std::chrono::seconds kStuck{60};

// Runs the built program as a separate process and waits for it to end. By default its standard
// output is captured in the result.
ToolResult render(const std::vector<std::string>& arguments, const StandardOutput& output = {}) {
    return run(TOVRIN_RENDER_PATH, arguments, output);
}

// Uses lstat, so a link reports itself and not its target. Zero means that nothing could be
// examined there; an existing file always has type bits set.
mode_t modeOf(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// A symbolic link at `path` to `target`; a failure to make it fails the test.
void makeLink(const std::string& target, const std::string& path) {
    // The text is stored as given and the target need not exist. A relative target is resolved
    // from the folder that holds the link, not from the working directory.
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
}

// Gives an empty string for anything that is not a link or is not there, so callers can compare
// before and after without asking which kind they have. readlink adds no terminating zero, hence
// the explicit length.
std::string linkText(const std::string& path) {
    std::vector<char> buffer(4096, '\0');
    const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    return length < 0 ? std::string() : std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Reads a named pipe as a separate program would: opens it (which waits for the
// writer), takes everything, or closes it at once.
class PipeReader {
public:
    // Opening with O_PATH does not wait for the other end, so the constructor returns at once and
    // the caller can go on to start the writer.
    PipeReader(const std::string& path, bool readsAnything)
        // A handle on the pipe itself that is neither reader nor writer: it reaches the
        // pipe even if its name has been replaced.
        : inode_(::open(path.c_str(), O_PATH | O_CLOEXEC)) {
        // The path is captured by value because the thread may still need it after the
        // constructor's argument is gone. The thread also uses this object, so the object must
        // outlive it; the destructor sees to that.
        thread_ = std::thread([this, path, readsAnything] {
            const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0) return;
            char buffer[65536];
            // With readsAnything false the loop is skipped: the open lets the writer through, and
            // the close that follows leaves it without a reader.
            while (readsAnything) {
                const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
                // Zero is the end of the file, which comes once no writer has the pipe open; an
                // error ends the loop as well.
                if (got <= 0) break;
                received_.append(buffer, static_cast<std::size_t>(got));
            }
            ::close(descriptor);
        });
    }
    // What arrived. A reader still waiting for a writer is let go here.
    const std::string& finish() {
        // After the first join the thread is no longer joinable, so a second call, such as the
        // destructor's, just returns what arrived.
        if (thread_.joinable()) {
            const std::string self = "/proc/self/fd/" + std::to_string(inode_);
            // If the thread is waiting in open, a writer's appearance wakes it, and the close
            // below then gives it an end of file. O_NONBLOCK makes this open fail at once, instead
            // of waiting, when the reader has already gone.
            const int release = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (release >= 0) ::close(release);
            thread_.join();
        }
        return received_;
    }
    // Needed when an ASSERT leaves a test early: destroying a std::thread that was not joined
    // would end the whole test program.
    ~PipeReader() {
        finish();
        ::close(inode_);
    }

private:
    // Must stay open until the thread is joined, since finish reaches the pipe through this
    // descriptor's number.
    int inode_;
    // Appended to by the thread without a lock, so it may be read only after the join in finish.
    std::string received_;
    std::thread thread_;
};

// Gives each test a stereo float input file and, in reference_, the bytes that a plain render of
// it to a regular file produces. The tests then render the same input to other kinds of
// destination and compare with those bytes.
class OutputKindTest : public testing::Test {
protected:
    void SetUp() override {
        // The child process inherits the umask, so it is fixed to make the mode of new files
        // predictable: 0666 without 022 is 0644. It belongs to the whole process, so TearDown puts
        // the old one back.
        savedUmask_ = umask(022);
        Audio in;
        in.channels = 2;
        in.sampleRate = 48000;
        in.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        in.samples = noise(2 * kFrames, 11, 0.9f);
        writeAudio(dir.file("in.wav"), in);
        mkdir(dir.file("sub").c_str(), 0755);
        // What every successful render must deliver, to whatever kind of destination.
        const ToolResult r = render({input(), dir.file("sub/reference.wav")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        reference_ = readText(dir.file("sub/reference.wav"));
        // The samples alone take 2 * 20000 * 4 = 160000 bytes, and the header comes on top. A
        // failure here in SetUp keeps the test body from running with a bad reference.
        ASSERT_GT(reference_.size(), 2u * kFrames * sizeof(float));
        // The bytes are now in memory; removing the file leaves "sub" empty for the cases that put
        // their own files there.
        unlink(dir.file("sub/reference.wav").c_str());
    }
    void TearDown() override { umask(savedUmask_); }

    std::string input() const { return dir.file("in.wav"); }

    // A failure is one line after the program's name, and leaves no temporary file.
    void expectOneLineFailure(const ToolResult& r, const std::string& messagePart) {
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.err.rfind("tovrin-render: ", 0), 0u) << r.err;
        // The first newline must also be the last character. Empty text would satisfy this, as
        // npos equals 0 - 1, but the check of the prefix above fails it.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
        EXPECT_NE(r.err.find(messagePart), std::string::npos) << r.err;
    }
    // Looks in the two folders where the tests place destinations, without descending, so a test
    // that writes to a further folder has to add it here.
    void expectNoTemporaryFiles() {
        for (const std::string& folder : {dir.path(), dir.file("sub")}) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                EXPECT_NE(entry.path().filename().string().rfind(".tovrin-render-", 0), 0u) << entry.path();
            }
        }
    }

    TemporaryDirectory dir;
    std::string reference_;
    mode_t savedUmask_ = 0;
};

// --- regular files and links ---------------------------------------------------

struct FileCase {
    // Becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char* title;
    // Prepares the directory; returns the OUTPUT argument (relative to the directory).
    std::function<std::string(const TemporaryDirectory&)> setUp;
    const char* target;         // the file that must hold the render afterwards, or
                                // that must be unchanged after a refusal
    mode_t expectedMode;        // of the target afterwards
    const char* messagePart;    // empty: the render succeeds
    const char* previousBytes;  // the target's content before, when it existed
};

class OutputFileTest : public OutputKindTest, public testing::WithParamInterface<FileCase> {};

// Each case runs the same steps: prepare the directory, note the target's inode and the link's
// text, render, then compare. An empty messagePart selects the checks for success, any other the
// checks for a refusal.
TEST_P(OutputFileTest, TheTargetGetsTheRenderOrStaysAsItWas) {
    const FileCase& c = GetParam();
    const std::string output = dir.file(c.setUp(dir));
    const std::string target = dir.file(c.target);
    struct stat before {};
    const bool existed = stat(target.c_str(), &before) == 0;
    const std::string linkBefore = linkText(output);

    const ToolResult r = render({input(), output});
    if (*c.messagePart == '\0') {
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Compared inside EXPECT_TRUE so that a mismatch does not print both files, each over
        // 160000 bytes.
        EXPECT_TRUE(readText(target) == reference_) << "the target does not hold the render";
    } else {
        expectOneLineFailure(r, c.messagePart);
        EXPECT_EQ(readText(target), c.previousBytes);
    }
    // Comparing the whole mode also shows that the target is a regular file and not a link put in
    // its place.
    EXPECT_EQ(modeOf(target), S_IFREG | c.expectedMode) << std::oct << modeOf(target);
    // A link stays a link, naming what it named.
    EXPECT_EQ(linkText(output), linkBefore);
    if (existed && *c.messagePart != '\0') {
        struct stat after {};
        ASSERT_EQ(stat(target.c_str(), &after), 0);
        // Equal bytes could also come from a copy renamed over the file; the same inode number
        // shows that the file itself was left in place. A successful render may replace the file,
        // so this is checked only for refusals.
        EXPECT_EQ(after.st_ino, before.st_ino) << "the refused file was replaced";
    }
    expectNoTemporaryFiles();
}

// Sets the mode after writing, because a read-only mode could stop the write, and with chmod
// because that ignores the umask. Returns the name so that a case can hand it straight back as its
// OUTPUT argument.
std::string existingFile(const TemporaryDirectory& dir, const std::string& name, mode_t mode) {
    writeText(dir.file(name), "previous bytes");
    chmod(dir.file(name).c_str(), mode);
    return name;
}

// The existing files that get replaced have modes 0640 and 0600, which differ from the 0644 of a
// new file, so a mode that was not carried over shows. For root the system would allow writing to
// a 0444 file, so that refusal has to come from looking at the mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFileTest,
    testing::Values(FileCase{"NewFile", [](const TemporaryDirectory&) { return std::string("new.wav"); }, "new.wav",
                             0644, "", ""},
                    FileCase{"ExistingFileKeepsItsPermissions",
                             [](const TemporaryDirectory& d) { return existingFile(d, "old.wav", 0640); }, "old.wav",
                             0640, "", "previous bytes"},
                    FileCase{"ReadOnlyFileIsRefusedEvenForRoot",
                             [](const TemporaryDirectory& d) { return existingFile(d, "locked.wav", 0444); },
                             "locked.wav", 0444, "it is read-only (mode 0444)", "previous bytes"},
                    FileCase{"OwnerReadOnlyFileIsRefused",
                             [](const TemporaryDirectory& d) { return existingFile(d, "mine.wav", 0400); }, "mine.wav",
                             0400, "is read-only (mode 0400)", "previous bytes"},
                    FileCase{"LinkIsFollowedAndItsTargetReplaced",
                             [](const TemporaryDirectory& d) {
                                 existingFile(d, "sub/target.wav", 0600);
                                 makeLink("sub/target.wav", d.file("link.wav"));
                                 return std::string("link.wav");
                             },
                             "sub/target.wav", 0600, "", "previous bytes"},
                    FileCase{"ChainOfLinksToAFileNotYetThere",
                             [](const TemporaryDirectory& d) {
                                 // Each step is resolved from its own link's folder: from "sub",
                                 // "../sub/second.wav" is sub/second.wav, whose text "new.wav"
                                 // then means sub/new.wav. Resolving either from the working
                                 // directory would put the file elsewhere.
                                 makeLink("../sub/second.wav", d.file("sub/first.wav"));
                                 makeLink("new.wav", d.file("sub/second.wav"));
                                 return std::string("sub/first.wav");
                             },
                             "sub/new.wav", 0644, "", ""},
                    FileCase{"LinkToAReadOnlyFileIsRefused",
                             [](const TemporaryDirectory& d) {
                                 existingFile(d, "sub/locked.wav", 0444);
                                 // An absolute target here, where the links above are relative, so
                                 // both forms are followed.
                                 makeLink(d.file("sub/locked.wav"), d.file("link.wav"));
                                 return std::string("link.wav");
                             },
                             "sub/locked.wav", 0444, "(a link to ", "previous bytes"}),
    [](const auto& info) { return std::string(info.param.title); });

TEST_F(OutputKindTest, AnExistingFileKeepsItsOwnerAndGroupWhenRootReplacesIt) {
    const std::string path = dir.file("theirs.wav");
    writeText(path, "previous bytes");
    // The system accepts numbers that belong to no account. Owner and group differ so that mixing
    // them up would show.
    constexpr uid_t kOwner = 4321;
    constexpr gid_t kGroup = 4322;
    if (chown(path.c_str(), kOwner, kGroup) != 0) GTEST_SKIP() << "cannot give a file away here (needs root)";
    ASSERT_EQ(render({input(), path}).exitCode, 0);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_TRUE(readText(path) == reference_);
    EXPECT_EQ(status.st_uid, kOwner);
    EXPECT_EQ(status.st_gid, kGroup);
}

// The two links name each other, so following them never reaches a file. The message is the
// system's own text for ELOOP, and the links must survive the refusal.
TEST_F(OutputKindTest, ALoopOfLinksIsRefused) {
    makeLink("b.wav", dir.file("a.wav"));
    makeLink("a.wav", dir.file("b.wav"));
    expectOneLineFailure(render({input(), dir.file("a.wav")}), "Too many levels of symbolic links");
    EXPECT_EQ(linkText(dir.file("a.wav")), "b.wav");
    expectNoTemporaryFiles();
}

// --- devices, pipes and sockets ------------------------------------------------

TEST_F(OutputKindTest, TheNullDeviceTwinTakesTheRenderAndStaysADevice) {
    const std::string twin = dir.file("null");
    // An empty string means that the node was made; otherwise it holds the reason, and the test is
    // skipped, since making device nodes takes privileges.
    if (const std::string reason = makeCharacterDevice(twin, kMemoryMajor, kNullMinor); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const ToolResult r = render({input(), twin});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat status {};
    // lstat looks at the name itself, so a regular file or a link left in place of the node would
    // be noticed. The device numbers below show that it is still the same device.
    ASSERT_EQ(lstat(twin.c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
    EXPECT_EQ(status.st_rdev, makedev(kMemoryMajor, kNullMinor));
    expectNoTemporaryFiles();
}

// This device opens normally but fails each write with ENOSPC, so the error arises only once the
// output is being written, both by name and through standard output.
TEST_F(OutputKindTest, AFullDeviceTwinIsAWriteErrorNotSuccess) {
    const std::string twin = dir.file("full");
    if (const std::string reason = makeCharacterDevice(twin, kMemoryMajor, kFullMinor); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    expectOneLineFailure(render({input(), twin}), "cannot write " + twin + ": No space left on device");
    EXPECT_TRUE(S_ISCHR(modeOf(twin)));
    // The same through standard output.
    const int descriptor = ::open(twin.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    const ToolResult r = render({input(), "-"}, {StandardOutput::Kind::Descriptor, descriptor});
    ::close(descriptor);
    expectOneLineFailure(r, "cannot write standard output: No space left on device");
    expectNoTemporaryFiles();
}

TEST_F(OutputKindTest, ANamedPipeGetsTheWholeFileAndStaysAPipe) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The reader needs its own thread and must start first: opening a pipe for writing waits for a
    // reader, and render does not return until the program has ended.
    PipeReader reader(fifo, true);
    const ToolResult r = render({input(), fifo});
    // finish returns only after the thread has seen the end of the file, so the comparison below
    // is with everything that was sent.
    const std::string received = reader.finish();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(received == reference_) << received.size() << " bytes instead of " << reference_.size();
    EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));
    expectNoTemporaryFiles();
}

TEST_F(OutputKindTest, APipeWhoseReaderLeavesIsAWriteErrorNotASignal) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // This reader opens the pipe and closes it without reading. Writing to a pipe with no reader
    // raises SIGPIPE, which by default kills a process, so the exit code of 1 and the message show
    // that the program handles it as an error.
    PipeReader reader(fifo, false);
    const ToolResult r = render({input(), fifo});
    reader.finish();
    expectOneLineFailure(r, "cannot write " + fifo + ": Broken pipe");
    EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));
}

TEST_F(OutputKindTest, AReadOnlyPipeIsRefused) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0444), 0);
    // A reader that never reads, so that a program that did open the pipe would not
    // wait for one; it would wait to write instead, and be stopped below.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Run in the background because a program that did not refuse the pipe would block; render
    // would then wait with it for good.
    BackgroundRun tool(TOVRIN_RENDER_PATH, {input(), fifo});
    // Empty if the program is still running when the time is up, which the assertion below
    // reports.
    const std::optional<ToolResult> r = tool.waitFor(kStuck);
    ::close(reader);
    ASSERT_TRUE(r.has_value()) << "the pipe was opened and written";
    expectOneLineFailure(*r, "is read-only (mode 0444)");
    EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));
}

TEST_F(OutputKindTest, AnInterruptEndsTheWaitForAPipesReader) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Nothing here ever opens the pipe for reading, so the program's open for writing cannot
    // complete by itself.
    BackgroundRun tool(TOVRIN_RENDER_PATH, {input(), fifo});
    // Once the input is open the interrupt handler is in place; from then on an
    // interrupt must end the program, wherever it is.
    const auto started = std::chrono::steady_clock::now();
    // The time limit ends the loop even if the program never opens its input, for instance because
    // it failed at the start.
    while (!tool.hasOpen(input()) && std::chrono::steady_clock::now() - started < kStuck) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The signal may arrive while the program is still rendering or when it already waits in open.
    // Both must give the same message, so the test does not depend on which it hits.
    kill(tool.pid(), SIGINT);
    const std::optional<ToolResult> r = tool.waitFor(kStuck);
    ASSERT_TRUE(r.has_value()) << "still waiting for a reader after the interrupt";
    expectOneLineFailure(*r, "interrupted; no output written");
    EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));
}

TEST_F(OutputKindTest, AnInterruptEndsAWriteToAReaderThatDoesNotRead) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // With O_NONBLOCK the reading end opens without waiting for a writer. It stays open but
    // unread, so the program can open the pipe and will then block once the buffer is full.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    // If the whole file fitted into the buffer, the program could finish without blocking and
    // there would be no write to interrupt.
    ASSERT_LT(static_cast<std::size_t>(capacity), reference_.size());
    BackgroundRun tool(TOVRIN_RENDER_PATH, {input(), fifo});
    int waiting = 0;
    const auto started = std::chrono::steady_clock::now();
    // FIONREAD tells how many bytes lie unread in the pipe. Once that equals the capacity, the
    // next write has to wait, which is the state the interrupt must end.
    while ((ioctl(reader, FIONREAD, &waiting) != 0 || waiting < capacity) &&
           std::chrono::steady_clock::now() - started < kStuck) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(waiting, capacity) << "the pipe never filled";
    kill(tool.pid(), SIGINT);
    const std::optional<ToolResult> r = tool.waitFor(kStuck);
    ::close(reader);
    ASSERT_TRUE(r.has_value()) << "still writing after the interrupt";
    // Nothing was read, so the bytes delivered are exactly the pipe's capacity: with 65536 the
    // message must say "got 65536 of" and then the full size.
    expectOneLineFailure(*r, "interrupted; " + fifo + " got " + std::to_string(capacity) + " of " +
                                 std::to_string(reference_.size()) + " bytes");
}

TEST_F(OutputKindTest, ABlockDeviceIsRefusedUnopened) {
    // A loop device's numbers; the node is never opened.
    const std::string node = dir.file("disk");
    // Making a block device node takes privileges, so without them the test is skipped rather than
    // failed.
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 200)) != 0) {
        GTEST_SKIP() << "cannot make a device node here (" << std::strerror(errno) << "; needs root)";
    }
    expectOneLineFailure(render({input(), node}), "it is a block device");
    EXPECT_TRUE(S_ISBLK(modeOf(node)));
    expectNoTemporaryFiles();
}

TEST_F(OutputKindTest, ASocketIsRefused) {
    const std::string path = dir.file("socket");
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating zero that strcpy writes into the fixed
    // array.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    // bind creates the socket's node in the directory. Closing the descriptor does not remove it,
    // so the node can still be examined after the close below.
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    expectOneLineFailure(render({input(), path}), "it is a socket");
    ::close(server);
    EXPECT_TRUE(S_ISSOCK(modeOf(path)));
    expectNoTemporaryFiles();
}

// --- standard output -----------------------------------------------------------

TEST_F(OutputKindTest, StandardOutputGetsTheSameBytesThroughAPipeOrAFile) {
    // A pipe cannot seek, so output that needs to go back and patch its header would fail or
    // differ here.
    const ToolResult piped = render({input(), "-"}, {StandardOutput::Kind::Pipe});
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_TRUE(piped.out == reference_) << piped.out.size() << " bytes instead of " << reference_.size();
    const ToolResult captured = render({input(), "-"});
    EXPECT_EQ(captured.exitCode, 0) << captured.err;
    EXPECT_TRUE(captured.out == reference_) << captured.out.size() << " bytes instead of " << reference_.size();
    // No file named "-" appears.
    EXPECT_EQ(modeOf(dir.file("-")), 0u);
    expectNoTemporaryFiles();
}

TEST_F(OutputKindTest, StandardOutputOpenForAppendingGetsTheFileAfterWhatWasThere) {
    // A writer that seeks back to finish the header would corrupt this.
    const std::string path = dir.file("log");
    writeText(path, "earlier output\n");
    // With O_APPEND each write lands at the end whatever the file position, so a header rewritten
    // later would end up after the samples instead of at the front.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    const ToolResult r = render({input(), "-"}, {StandardOutput::Kind::Descriptor, descriptor});
    ::close(descriptor);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(readText(path) == "earlier output\n" + reference_);
}

TEST_F(OutputKindTest, AMissingStandardOutputIsReported) {
    // Without descriptor 1 the input file would be opened as 1, and "-" would name it.
    expectOneLineFailure(render({input(), "-"}, {StandardOutput::Kind::Closed}),
                         "cannot write standard output: the program was started without it");
}

TEST_F(OutputKindTest, StandardOutputThatIsTheInputIsRefused) {
    // Opened without O_TRUNC, so the input is still whole when the program starts. The argument
    // "-" shares no path with the input, so the program has to recognise the file behind the
    // descriptor.
    const int descriptor = ::open(input().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    const std::string before = readText(input());
    const ToolResult r = render({input(), "-"}, {StandardOutput::Kind::Descriptor, descriptor});
    ::close(descriptor);
    expectOneLineFailure(r, "refusing to overwrite the input file");
    EXPECT_TRUE(readText(input()) == before);
}

}  // namespace
}  // namespace render_test
