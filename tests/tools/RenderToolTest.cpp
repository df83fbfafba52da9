// tovrin-render end to end: the program run on real files, its output compared with
// the drive kernel bit for bit, its failures, and third-party plug-ins through it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <thread>

#include "TestFiles.h"

namespace render_test {
namespace {

// Shared by the signal builder and the hand-built Audio values, and the basis of the frame counts
// in the tests: 48 frames make one millisecond, and kRate * 40 frames make forty seconds.
constexpr int kRate = 48000;
// This path and the next must exist on the machine that runs the tests; the tests that use them
// fail rather than skip when a plug-in is not installed there.
constexpr const char* kSoulForce = "/usr/lib/vst/SoulForce-vst.so";                 // exports main
constexpr const char* kLspDelay = "/usr/lib/vst/lsp-plugins/comp-delay-stereo.so";  // only VSTPluginMain

// Runs the built program as a separate process, so a test sees what a user would: the exit code,
// standard output and standard error.
ToolResult render(const std::vector<std::string>& arguments) { return run(TOVRIN_RENDER_PATH, arguments); }

// A stereo test signal: a ramp across and beyond full scale on the left (every part
// of the curve, clipping region included), noise on the right, so that a swap of the
// channels, an offset or a gap would show.
Audio stereoSignal(int frames = 12345) {
    // Samples are interleaved, so frame i has its left sample at 2 * i and its right one at 2 * i
    // + 1; other tests index by this rule. frames must be at least 2, because the ramp divides by
    // frames - 1. That divisor makes both ends exact: frame 0 is -1.5 and the last frame is -1.5 +
    // 3.0 = 1.5.
    Audio a;
    a.channels = 2;
    a.sampleRate = kRate;
    a.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    const std::vector<float> right = noise(static_cast<std::size_t>(frames), 7, 1.0f);
    for (int i = 0; i < frames; ++i) {
        a.samples.push_back(-1.5f + 3.0f * static_cast<float>(i) / static_cast<float>(frames - 1));
        a.samples.push_back(right[static_cast<std::size_t>(i)]);
    }
    return a;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own directory and the
// fixed names in.wav and out.wav do not collide between tests.
class RenderToolTest : public testing::Test {
protected:
    // Returns the full path, ready for the command line. The default name matters:
    // RenderFailureTest turns "IN" into in.wav and relies on this having written it. A second file
    // in the same test needs a name of its own, or it replaces the first.
    std::string writeInput(const Audio& audio, const std::string& name = "in.wav") {
        const std::string path = dir.file(name);
        writeAudio(path, audio);
        return path;
    }
    TemporaryDirectory dir;
};

struct DriveCase {
    float drive;
    const char* mode;
    int blockSize;
};

// RenderToolTest already derives from testing::Test, so only the parameter interface is added
// here. testing::TestWithParam would bring in a second Test base and make the class ambiguous. The
// other parameterised fixtures below are built the same way.
class TovrinCurveTest : public RenderToolTest, public testing::WithParamInterface<DriveCase> {};

TEST_P(TovrinCurveTest, OutputIsTheKernelsCurveBitForBit) {
    // The drive reaches the tool as text from std::to_string, which prints six decimals: 0.25
    // becomes "0.250000". The drives listed below survive this unchanged. A value such as 1.0f / 3
    // would arrive rounded, and the bit comparison at the end would fail although the tool was
    // right.
    const auto [drive, mode, blockSize] = GetParam();
    const Audio in = stereoSignal();
    const std::string input = writeInput(in), output = dir.file("out.wav");
    const ToolResult r = render({"--param", "0=" + std::to_string(drive), "--mode", mode, "--block-size",
                                 std::to_string(blockSize), input, output});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Audio out = readAudio(output);
    EXPECT_EQ(out.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.sampleRate, kRate);
    ASSERT_EQ(out.frames(), in.frames());
    EXPECT_EQ(bitsOf(out.samples), bitsOf(expectedDriveOutput(in.samples, drive)));
}

// The signal's 12345 frames are no multiple of the block sizes above 1, so those runs end in a
// short block: 512 gives 24 full blocks and 57 frames over, 333 gives 37 and 24 over, 77 gives 160
// and 25 over. Block size 1 covers the other extreme, one call per frame.
INSTANTIATE_TEST_SUITE_P(Settings, TovrinCurveTest,
                         testing::Values(DriveCase{0.0f, "replacing", 512}, DriveCase{0.25f, "replacing", 1},
                                         DriveCase{0.5f, "replacing", 4096}, DriveCase{0.75f, "replacing", 512},
                                         DriveCase{1.0f, "replacing", 333}, DriveCase{0.25f, "accumulating", 512},
                                         DriveCase{0.75f, "accumulating", 77}));

TEST_F(RenderToolTest, EachModeCallsItsOwnProcessingEntry) {
    // The recording plug-in copies when replacing and adds twice the input when
    // accumulating, onto buffers the host has cleared.
    const Audio in = stereoSignal(3000);
    const std::string input = writeInput(in);
    ASSERT_EQ(render({"-p", TOVRIN_RECORDING_PLUGIN, input, dir.file("replacing.wav")}).exitCode, 0);
    // Blocks of 100 split the 3000 frames into 30 calls. If the buffers were cleared only once,
    // each block would still hold the one before it and the result would no longer be twice the
    // input.
    ASSERT_EQ(render({"-p", TOVRIN_RECORDING_PLUGIN, "--accumulate", "-b", "100", input, dir.file("acc.wav")}).exitCode,
              0);
    EXPECT_EQ(readAudio(dir.file("replacing.wav")).samples, in.samples);
    std::vector<float> doubled = in.samples;
    // Doubling a float of this size is exact, so the comparison needs no tolerance. The ramp's end
    // becomes 3.0, which the float file must hold without clipping.
    for (float& s : doubled) s *= 2.0f;
    EXPECT_EQ(readAudio(dir.file("acc.wav")).samples, doubled);
}

TEST_F(RenderToolTest, WithoutParametersTheDefaultDriveApplies) {
    const Audio in = stereoSignal(1000);
    ASSERT_EQ(render({writeInput(in), dir.file("out.wav")}).exitCode, 0);
    // The 0.25 here is the drive that applies when no --param is given; a change of the plug-in's
    // default has to be made here too.
    EXPECT_EQ(bitsOf(readAudio(dir.file("out.wav")).samples), bitsOf(expectedDriveOutput(in.samples, 0.25f)));
}

TEST_F(RenderToolTest, AParameterByNameIsTheSameAsByIndex) {
    const std::string input = writeInput(stereoSignal(2000));
    ASSERT_EQ(render({"--param", "0=0.6", input, dir.file("index.wav")}).exitCode, 0);
    // The name is lower case with spaces around it, while the plug-in reports " Drive  ", so this
    // passes through both the trimming and the case-insensitive match. Both runs parse the same
    // text, 0.6, so their outputs can be compared with each other directly.
    ASSERT_EQ(render({"--param", " drive =0.6", input, dir.file("name.wav")}).exitCode, 0);
    EXPECT_EQ(readAudio(dir.file("index.wav")).samples, readAudio(dir.file("name.wav")).samples);
}

TEST_F(RenderToolTest, MonoFeedsBothInputsAndWritesAMonoFile) {
    Audio in = stereoSignal(3000);
    Audio mono{1, kRate, in.format, {}};
    // Takes the odd samples, the noise of the right channel, as the only channel.
    for (std::size_t i = 0; i < in.samples.size(); i += 2) mono.samples.push_back(in.samples[i + 1]);
    // In the joined spelling the first equals sign ends the option's name and the second separates
    // index from value: "--param=0=0.9" sets parameter 0 to 0.9.
    ASSERT_EQ(render({"--param=0=0.9", writeInput(mono), dir.file("out.wav")}).exitCode, 0);
    const Audio out = readAudio(dir.file("out.wav"));
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(bitsOf(out.samples), bitsOf(expectedDriveOutput(mono.samples, 0.9f)));
}

struct FormatCase {
    // Serves both as the file extension and as the suffix of the test's name, so it may hold only
    // letters, digits and underscores.
    const char* name;
    int format;
    // Largest difference of the written file from the kernel's curve; for the lossy
    // format, the root-mean-square difference relative to the signal's.
    float tolerance;
    bool lossy = false;
};

class FileFormatTest : public RenderToolTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(FileFormatTest, ReadsTheFormatAndWritesFloatWavOrTheSameFormatOnRequest) {
    const FormatCase c = GetParam();
    Audio in = stereoSignal(4800);
    for (float& s : in.samples) s *= 0.5f;  // within full scale, as integer formats need
    in.format = c.format;
    const std::string input = writeInput(in, std::string("in.") + c.name);
    // What the tool reads is what libsndfile decodes, lossy formats included.
    const Audio decoded = readAudio(input);

    // A float WAV stores the curve exactly, so this half is checked bit for bit. The reference is
    // computed from the decoded input, not from the generated signal, because writing the input as
    // integers or Vorbis has already changed its samples.
    ASSERT_EQ(render({"--param=0=0.4", input, dir.file("float.wav")}).exitCode, 0);
    const Audio asFloat = readAudio(dir.file("float.wav"));
    EXPECT_EQ(asFloat.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(bitsOf(asFloat.samples), bitsOf(expectedDriveOutput(decoded.samples, 0.4f)));

    const std::string same = dir.file(std::string("same.") + c.name);
    const ToolResult r = render({"--param=0=0.4", "--format", "input", input, same});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Audio asInput = readAudio(same);
    EXPECT_EQ(asInput.format, c.format);
    // Must stop the test on a mismatch: the loop below runs over the expected samples and reads
    // the written ones at the same index.
    ASSERT_EQ(asInput.frames(), decoded.frames());
    const std::vector<float> expected = expectedDriveOutput(decoded.samples, 0.4f);
    double worst = 0.0, errorEnergy = 0.0, signalEnergy = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const double difference = asInput.samples[i] - expected[i];
        worst = std::fmax(worst, std::fabs(difference));
        errorEnergy += difference * difference;
        signalEnergy += double(expected[i]) * expected[i];
    }
    // A lossy codec may be far off at a single sample, so it is judged by its overall error. The
    // sample count cancels out of the ratio of the two mean squares, which is why plain sums are
    // enough: an error energy of 1 against a signal energy of 400 gives the square root of 0.0025,
    // which is 0.05 and within 0.1.
    if (c.lossy) {
        EXPECT_LE(std::sqrt(errorEnergy / signalEnergy), c.tolerance);
    } else {
        EXPECT_LE(worst, c.tolerance);
    }
}

// The lossless tolerances are one step of the sample format at full scale 1.0: 1/32768 for 16 bits
// and 1/8388608 for 24 bits. That admits rounding and truncation alike, but no error of two steps.
INSTANTIATE_TEST_SUITE_P(Formats, FileFormatTest,
                         testing::Values(FormatCase{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0f / 32768},
                                         FormatCase{"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1.0f / 8388608},
                                         FormatCase{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.0f / 32768},
                                         FormatCase{"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.1f, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderToolTest, TheSampleRateOptionIsWhatThePluginIsTold) {
    // The LSP delay in time mode delays by milliseconds: 1 ms is 48 frames at 48 kHz
    // and 96 at the overriding 96 kHz; the file itself keeps its rate.
    Audio in = stereoSignal(2000);
    const std::string input = writeInput(in);
    // Renders with the given extra options and returns the frame at which sound begins, or -1 if
    // the right channel stays silent. The dry signal has to be off: undelayed, it would sound from
    // the start and hide the delay.
    auto delayOf = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"-p",         kLspDelay, "--param", "mode=1",  "--param",
                                         "time=0.001", "--param", "dry=0",   "--param", "wet=0.800099909"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(input);
        args.push_back(dir.file("out.wav"));
        const ToolResult r = render(args);
        // An ASSERT macro cannot be used here, because it returns without a value and this lambda
        // returns a frame number.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const Audio out = readAudio(dir.file("out.wav"));
        EXPECT_EQ(out.sampleRate, kRate);
        // The first frame at which the noisy right channel appears.
        for (std::int64_t i = 0; i < out.frames(); ++i) {
            if (out.samples[static_cast<std::size_t>(2 * i + 1)] != 0.0f) return i;
        }
        return std::int64_t{-1};
    };
    const std::int64_t atFileRate = delayOf({});
    const std::int64_t atDoubleRate = delayOf({"--sample-rate", "96000"});
    // Needed beside the next check: with no delay at all both results would be 0, and 0 equals 2 *
    // 0.
    EXPECT_GT(atFileRate, 0);
    EXPECT_EQ(atDoubleRate, 2 * atFileRate);
}

TEST_F(RenderToolTest, InfoShowsWhatAHostSeesOfTovrin) {
    const ToolResult r = render({"--info", "--param", "Drive=0.75"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Each entry ends with its newline, so extra text at the end of a line fails the test. The
    // order of the lines is not checked. The last entry also shows that --param takes effect
    // before the information is printed: 0.75 is displayed as 75.
    for (const char* line :
         {"magic            0x56737450 (\"VstP\")\n", "unique ID        \"tvrn\" = 1953919598 (0x7476726E)\n",
          "parameters       1\n", "inputs           2\n", "outputs          2\n",
          "flags            16 (CanReplacing)\n", "program name     \"Default\"\n",
          "parameter 0      name \" Drive  \", label \"  %    \", value 0.75, display \"  75\"\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "in:\n" << r.out;
    }
}

TEST_F(RenderToolTest, ALongFileShowsProgressOnATerminalAndAShortOneDoesNot) {
    // The tests fix only the two sides of the limit: forty seconds of audio show a bar, five do
    // not. The limit itself may move between them without a change here.
    const std::string longFile = writeInput(stereoSignal(kRate * 40), "long.wav");
    const std::string shortFile = writeInput(stereoSignal(kRate * 5), "short.wav");
    const ToolResult shownFor = runOnTerminal(TOVRIN_RENDER_PATH, {longFile, dir.file("out.wav")});
    EXPECT_EQ(shownFor.exitCode, 0) << shownFor.out;
    EXPECT_NE(shownFor.out.find("] 100%"), std::string::npos) << shownFor.out;
    const ToolResult quiet = runOnTerminal(TOVRIN_RENDER_PATH, {"--quiet", longFile, dir.file("out.wav")});
    EXPECT_EQ(quiet.out, "");
    const ToolResult notShownFor = runOnTerminal(TOVRIN_RENDER_PATH, {shortFile, dir.file("out.wav")});
    EXPECT_EQ(notShownFor.out, "");
}

TEST_F(RenderToolTest, ProgressGoesNowhereWhenStandardErrorIsNoTerminal) {
    Audio in = stereoSignal(kRate * 40);  // long enough for a bar on a terminal
    const ToolResult r = render({writeInput(in), dir.file("out.wav")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

// --- failures -------------------------------------------------------------------

struct FailureCase {
    // Becomes the test's name, so it must be unique in the list and contain only letters, digits
    // and underscores.
    const char* title;
    // "IN" is a valid stereo input, "OUT" the output, "@NAME" a file in the test directory.
    std::vector<std::string> arguments;
    const char* messagePart;
    // The cases use 2 for a command line that is wrong in itself, such as "0=1.5" or no files at
    // all, and 1 for what shows only once files or the plug-in are looked at. Index 1 is such a
    // case: it is out of range because the loaded plug-in has a single parameter.
    int exitCode;
};

class RenderFailureTest : public RenderToolTest, public testing::WithParamInterface<FailureCase> {
protected:
    void SetUp() override {
        writeInput(stereoSignal(1000));
        // 300 zeros make 100 frames of three channels: a valid file whose only obstacle is its
        // channel count.
        writeAudio(dir.file("three.wav"), Audio{3, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(300)});
        writeText("notes.txt", "these are no samples\n");
        writeText("garbage.wav", std::string(4096, 'x'));
        writeText("text.so", "not a library\n");
        mkdir(dir.file("folder").c_str(), 0755);
        // Nothing ever writes to this pipe, so an ordinary open for reading would wait forever.
        // The case can only finish if the tool looks at the file's type before opening it.
        mkfifo(dir.file("pipe.so").c_str(), 0644);
    }
    void writeText(const std::string& name, const std::string& text) {
        std::FILE* f = std::fopen(dir.file(name).c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
};

TEST_P(RenderFailureTest, OneLineOnStandardErrorAndNoOutput) {
    std::vector<std::string> args;
    for (const std::string& a : GetParam().arguments) {
        // Only the whole words IN and OUT are replaced, and the @ is cut off before the path is
        // built. "@./in.wav" thus names the input by a different spelling, while options and the
        // plug-in paths from the build pass through unchanged.
        args.push_back(a == "IN"     ? dir.file("in.wav")
                       : a == "OUT"  ? dir.file("out.wav")
                       : a[0] == '@' ? dir.file(a.substr(1))
                                     : a);
    }
    // Taken after SetUp has made its files and before the tool runs, so the comparison at the end
    // also notices a temporary file left beside the output.
    const auto before = dir.entries();
    const ToolResult r = render(args);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
    // Has to come before the next check, which an empty message would pass: find would return
    // npos, and size() - 1 would wrap round to the same value.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(r.err.rfind("tovrin-render: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(GetParam().messagePart), std::string::npos) << r.err;
    EXPECT_EQ(dir.entries(), before) << "a file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderFailureTest,
    testing::Values(
        FailureCase{"MissingInput", {"@missing.wav", "OUT"}, "No such file or directory", 1},
        FailureCase{"InputIsADirectory", {"@folder", "OUT"}, "is a directory", 1},
        FailureCase{"InputIsText", {"@notes.txt", "OUT"}, "not an audio file in a supported format", 1},
        FailureCase{"InputIsGarbageNamedWav", {"@garbage.wav", "OUT"}, "not an audio file in a supported format", 1},
        FailureCase{"ThreeChannels", {"@three.wav", "OUT"}, "has 3 channels; only mono and stereo", 1},
        FailureCase{"OutputDirectoryMissing", {"IN", "@nowhere/out.wav"}, "cannot write in", 1},
        FailureCase{"OutputIsADirectory", {"IN", "@folder"}, "is a directory", 1},
        FailureCase{"PluginMissing", {"-p", "@none.so", "IN", "OUT"}, "No such file", 1},
        FailureCase{"PluginIsText", {"-p", "@text.so", "IN", "OUT"}, "not a shared library", 1},
        FailureCase{"PluginIsADirectory", {"-p", "@folder", "IN", "OUT"}, "it is a directory, not a plug-in file", 1},
        FailureCase{"PluginIsANamedPipe", {"-p", "@pipe.so", "IN", "OUT"}, "not a regular file", 1},
        FailureCase{"PluginHasNoEntryPoint",
                    {"-p", TOVRIN_NO_ENTRY_PLUGIN, "IN", "OUT"},
                    "exports neither VSTPluginMain nor main",
                    1},
        FailureCase{"PluginAnswersNull", {"-p", TOVRIN_NULL_ENTRY_PLUGIN, "IN", "OUT"}, "answered null", 1},
        FailureCase{"PluginReturnsNoRecord", {"-p", TOVRIN_BAD_MAGIC_PLUGIN, "IN", "OUT"}, "wrong magic", 1},
        FailureCase{"PluginOfAnotherArchitecture",
                    {"-p", TOVRIN_FOREIGN_PLUGIN, "IN", "OUT"},
                    "built for another architecture",
                    1},
        FailureCase{"InfoOnANonPlugin", {"--info", "-p", TOVRIN_NO_ENTRY_PLUGIN}, "not a VST 2 plug-in", 1},
        FailureCase{"UnknownParameterName", {"--param", "gain=0.5", "IN", "OUT"}, "no parameter named \"gain\"", 1},
        FailureCase{"ParameterIndexOutOfRange", {"--param", "1=0.5", "IN", "OUT"}, "parameters 0 to 0", 1},
        FailureCase{"ParameterValueOutOfRange", {"--param", "0=1.5", "IN", "OUT"}, "between 0 and 1", 2},
        FailureCase{"ParameterWithoutValue", {"--param", "Drive", "IN", "OUT"}, "expected INDEX=VALUE", 2},
        FailureCase{"StereoIntoAMonoPlugin",
                    {"-p", "/usr/lib/vst/lsp-plugins/comp-delay-mono.so", "IN", "OUT"},
                    "has 1 output; a stereo file needs 2",
                    1},
        FailureCase{"OutputIsTheInput", {"IN", "IN"}, "refusing to overwrite the input", 1},
        FailureCase{"OutputIsTheInputByAnotherName", {"IN", "@./in.wav"}, "refusing to overwrite the input", 1},
        FailureCase{"NoFiles", {}, "expected an input and an output", 2}),
    [](const auto& info) { return std::string(info.param.title); });

TEST_F(RenderToolTest, AFailedRenderLeavesAnExistingOutputAsItWas) {
    const std::string input = writeInput(stereoSignal(1000));
    // Ten frames against the input's thousand, so a replaced output could not be mistaken for the
    // old one. The failure comes from the parameter name, as the plug-in has none called "volume".
    const Audio previous = stereoSignal(10);
    writeAudio(dir.file("out.wav"), previous);
    EXPECT_NE(render({"--param", "volume=1", input, dir.file("out.wav")}).exitCode, 0);
    EXPECT_EQ(readAudio(dir.file("out.wav")).samples, previous.samples);
}

TEST_F(RenderToolTest, TheInputSurvivesBeingNamedAsOutputThroughALink) {
    const Audio in = stereoSignal(1000);
    const std::string input = writeInput(in);
    ASSERT_EQ(symlink(input.c_str(), dir.file("link.wav").c_str()), 0);
    // A hard link has no target to resolve: hard.wav and in.wav are two equal names of one file.
    // Comparing resolved paths would catch the symbolic link but not this one, so the tool has to
    // recognise the file itself.
    ASSERT_EQ(link(input.c_str(), dir.file("hard.wav").c_str()), 0);
    EXPECT_EQ(render({input, dir.file("link.wav")}).exitCode, 1);
    EXPECT_EQ(render({dir.file("hard.wav"), input}).exitCode, 1);
    EXPECT_EQ(readAudio(input).samples, in.samples);
}

// --- what the program says of itself --------------------------------------------

TEST_F(RenderToolTest, VersionIsTheProjectsVersion) {
    const ToolResult r = render({"--version"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string("tovrin-render ") + TOVRIN_PROJECT_VERSION + "\n");
    EXPECT_EQ(r.err, "");
}

// The line of --help after "without this option:", trimmed.
std::string defaultPluginInHelp(const std::string& help) {
    const std::string lead = "without this option:\n";
    const auto start = help.find(lead);
    // Returns a readable text instead of failing, so that the caller's comparison shows what was
    // wrong with the help.
    if (start == std::string::npos) return "(no such line in --help)";
    const auto from = help.find_first_not_of(' ', start + lead.size());
    // If the line is the last and has no newline, find gives npos; the count is then larger than
    // what remains, and substr stops at the end of the text.
    return help.substr(from, help.find('\n', from) - from);
}

// Follows symbolic links, as the program's own report does; without this the paths would differ
// wherever the temporary directory is reached through a link. A path that cannot be resolved comes
// back unchanged.
std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? buffer : path;
}

struct LayoutCase {
    const char* title;
    std::vector<std::string> pluginCopies;  // relative to the tree's root
    const char* expected;                   // the one loaded, or empty for none
    // Any other value makes the test create a symbolic link there and start the program through
    // it.
    const char* program = "bin/tovrin-render";
};

class DefaultPluginTest : public RenderToolTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(DefaultPluginTest, HelpNamesTheFileThatIsLoaded) {
    namespace fs = std::filesystem;
    const LayoutCase& c = GetParam();
    fs::create_directories(dir.file("bin"));
    // The program is copied into the test's tree so that only the plug-ins placed there lie around
    // it, not the one of the build it came from.
    fs::copy_file(TOVRIN_RENDER_PATH, dir.file("bin/tovrin-render"));
    for (const std::string& copy : c.pluginCopies) {
        fs::create_directories(fs::path(dir.file(copy)).parent_path());
        fs::copy_file(TOVRIN_PLUGIN_PATH, dir.file(copy));
    }
    if (std::string(c.program) != "bin/tovrin-render") {
        fs::create_directories(fs::path(dir.file(c.program)).parent_path());
        fs::create_symlink(dir.file("bin/tovrin-render"), dir.file(c.program));
    }
    const std::string program = dir.file(c.program);
    // The help must succeed in every layout, even when no plug-in is found; --info has to load one
    // and therefore fails in that case.
    const ToolResult help = run(program, {"--help"});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    const ToolResult info = run(program, {"--info"});
    if (*c.expected == '\0') {
        EXPECT_EQ(defaultPluginInHelp(help.out), "none here: no Tovrin.so beside this program");
        EXPECT_EQ(info.exitCode, 1);
        EXPECT_NE(info.err.find("Tovrin.so not found"), std::string::npos) << info.err;
        return;
    }
    const std::string expected = resolved(dir.file(c.expected));
    EXPECT_EQ(defaultPluginInHelp(help.out), expected);
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("plug-in          " + expected + "\n"), std::string::npos) << info.out;
}

// The cases fix where the program looks: beside itself, in ../plugin and in ../lib/vst. Where two
// copies exist, the losing one is listed and copied first, so neither the order of creation nor a
// last-match search gives the right answer. In the link case nothing lies near elsewhere/, so the
// plug-in is found only by following the link back to bin.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DefaultPluginTest,
    testing::Values(
        LayoutCase{"BesideTheProgram", {"bin/Tovrin.so"}, "bin/Tovrin.so"},
        LayoutCase{"BuildTree", {"plugin/Tovrin.so"}, "plugin/Tovrin.so"},
        LayoutCase{"InstallTree", {"lib/vst/Tovrin.so"}, "lib/vst/Tovrin.so"},
        LayoutCase{"BesideComesFirst", {"lib/vst/Tovrin.so", "bin/Tovrin.so"}, "bin/Tovrin.so"},
        LayoutCase{"BuildTreeBeforeInstallTree", {"lib/vst/Tovrin.so", "plugin/Tovrin.so"}, "plugin/Tovrin.so"},
        LayoutCase{"ThroughALinkToTheProgram", {"lib/vst/Tovrin.so"}, "lib/vst/Tovrin.so", "elsewhere/tovrin-render"},
        LayoutCase{"None", {}, ""}),
    [](const auto& info) { return std::string(info.param.title); });

// --- the same render, the same bytes ------------------------------------------

// The chunk names of a WAV (RIFF, little-endian) or AIFF (FORM, big-endian) file.
std::vector<std::string> chunkNames(const std::string& bytes) {
    const bool bigEndian = bytes.rfind("FORM", 0) == 0;
    std::vector<std::string> names;
    // The first 12 bytes are the file's header: the RIFF or FORM mark, a length and the file type.
    // A chunk needs 8 more bytes for its name and length, so fewer than that at the end are
    // ignored.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        names.push_back(bytes.substr(at, 4));
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) {
            // Reads the most significant byte first in both orders: offsets 0 to 3 in AIFF, 3 down
            // to 0 in WAV. The WAV bytes 16, 0, 0, 0 are therefore taken as 0, 0, 0, 16 and give
            // 16.
            const auto byte =
                static_cast<unsigned char>(bytes[at + 4 + static_cast<std::size_t>(bigEndian ? i : 3 - i)]);
            length = length << 8 | byte;
        }
        // Chunks start at even offsets, and the padding byte is not counted in the length: a chunk
        // of 5 bytes takes 8 + 5 + 1 = 14. A length that reaches past the end simply ends the
        // loop.
        at += 8 + length + (length & 1);
    }
    return names;
}

TEST_F(RenderToolTest, TheSameRenderGivesTheSameBytesAtAnotherTimeAndOnStandardOutput) {
    struct FormatCase {
        const char* name;
        int inputFormat;
        bool keepFormat;  // --format input
    };
    const FormatCase cases[] = {
        {"float WAV from 16-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, false},
        {"float WAV", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
        {"16-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
        {"float AIFF", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, true},
        {"24-bit AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, true},
        {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
        {"Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, true},
    };
    const auto extension = [](int format) {
        // The mask keeps the container and drops the sample encoding, so 16-bit and float WAV get
        // the same extension.
        switch (format & SF_FORMAT_TYPEMASK) {
            case SF_FORMAT_AIFF:
                return std::string(".aiff");
            case SF_FORMAT_FLAC:
                return std::string(".flac");
            case SF_FORMAT_OGG:
                return std::string(".ogg");
            default:
                return std::string(".wav");
        }
    };
    const auto arguments = [&](std::size_t i, const std::string& output) {
        std::vector<std::string> args = {"--param", "0=0.6"};
        if (cases[i].keepFormat) args.insert(args.end(), {"--format", "input"});
        // The index in the name keeps the cases apart, as several of them share the .wav
        // extension.
        args.push_back(dir.file("in" + std::to_string(i) + extension(cases[i].inputFormat)));
        args.push_back(output);
        return args;
    };
    const auto outputName = [&](std::size_t i, const std::string& run) {
        // Without --format input the result is a float WAV whatever went in; the 0 matches no case
        // in extension and so yields ".wav".
        return dir.file(run + std::to_string(i) + extension(cases[i].keepFormat ? cases[i].inputFormat : 0));
    };
    // All the first renders are done before the wait, so a single change of the clock's second
    // serves every format.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Audio in = stereoSignal(6000);
        for (float& s : in.samples) s *= 0.5f;
        in.format = cases[i].inputFormat;
        writeInput(in, "in" + std::to_string(i) + extension(in.format));
        const ToolResult r = render(arguments(i, outputName(i, "first")));
        ASSERT_EQ(r.exitCode, 0) << cases[i].name << ": " << r.err;
    }
    // Time stamps count seconds: the second round starts in a later one.
    const std::time_t firstRoundEnded = std::time(nullptr);
    while (std::time(nullptr) == firstRoundEnded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string first = readText(outputName(i, "first"));
        ASSERT_EQ(render(arguments(i, outputName(i, "second"))).exitCode, 0);
        // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
        // binary files.
        EXPECT_TRUE(readText(outputName(i, "second")) == first) << "a later render differs";
        const ToolResult streamed = render(arguments(i, "-"));
        ASSERT_EQ(streamed.exitCode, 0) << streamed.err;
        EXPECT_TRUE(streamed.out == first) << "standard output differs from the file";
        const int type = (cases[i].keepFormat ? cases[i].inputFormat : SF_FORMAT_WAV) & SF_FORMAT_TYPEMASK;
        // FLAC and Ogg are not made of such chunks; for them the comparison of the bytes has to
        // do.
        if (type == SF_FORMAT_WAV || type == SF_FORMAT_AIFF) {
            const std::vector<std::string> chunks = chunkNames(first);
            EXPECT_EQ(std::count(chunks.begin(), chunks.end(), "PEAK"), 0) << "a time-stamped PEAK chunk";
            // With the audio chunk last, nothing follows the samples.
            EXPECT_EQ(chunks.back(), type == SF_FORMAT_WAV ? "data" : "SSND");
        }
        // Still the whole render, readable.
        EXPECT_EQ(readAudio(outputName(i, "first")).frames(), 6000);
    }
}

// --- third-party plug-ins -------------------------------------------------------

TEST_F(RenderToolTest, RendersThroughDpfSoulForceWhichExportsMain) {
    Audio in = stereoSignal(9600);
    for (float& s : in.samples) s *= 0.5f;
    const std::string input = writeInput(in);
    const ToolResult info = render({"--info", "-p", kSoulForce});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("unique ID        \"SlFr\" = 1399604850"), std::string::npos) << info.out;

    ASSERT_EQ(render({"-p", kSoulForce, input, dir.file("a.wav")}).exitCode, 0);
    ASSERT_EQ(render({"-p", kSoulForce, "--param", "Shape=1", input, dir.file("b.wav")}).exitCode, 0);
    const Audio a = readAudio(dir.file("a.wav")), b = readAudio(dir.file("b.wav"));
    ASSERT_EQ(a.frames(), in.frames());
    // There is no reference output for this plug-in, so the test only asks for clear differences.
    // Each sum runs over 19200 samples, which makes the limit of 1.0 an average of about 0.00005
    // per sample.
    double energy = 0, changedByInput = 0, changedByShape = 0;
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        // An infinite sample would satisfy the lower limits below, so it has to be caught here.
        ASSERT_TRUE(std::isfinite(a.samples[i]));
        energy += a.samples[i] * a.samples[i];
        changedByInput += std::fabs(a.samples[i] - in.samples[i]);
        changedByShape += std::fabs(a.samples[i] - b.samples[i]);
    }
    EXPECT_GT(energy, 1.0);          // it made sound
    EXPECT_GT(changedByInput, 1.0);  // it shaped it
    EXPECT_GT(changedByShape, 1.0);  // and the parameter we set reached it
}

TEST_F(RenderToolTest, RendersThroughAnLspPluginWhichExportsOnlyVstPluginMain) {
    // The delay compensator in sample mode: 0.01 of its 10000-sample range is 100
    // samples, wet at 0 dB, dry off: the output is the input 100 frames late.
    const Audio in = stereoSignal(4000);
    const ToolResult r =
        render({"-p", kLspDelay, "--param", "samp=0.01", "--param", "dry=0", writeInput(in), dir.file("out.wav")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Audio out = readAudio(dir.file("out.wav"));
    ASSERT_EQ(out.frames(), in.frames());
    constexpr std::size_t kDelay = 100;
    float worst = 0;
    // The delay of 100 frames is 200 interleaved samples. These must be silent, so their own size
    // is the error; from there on, sample i is held against input sample i - 200, which keeps left
    // with left and right with right.
    for (std::size_t i = 0; i < 2 * kDelay; ++i) worst = std::fmax(worst, std::fabs(out.samples[i]));
    for (std::size_t i = 2 * kDelay; i < out.samples.size(); ++i) {
        worst = std::fmax(worst, std::fabs(out.samples[i] - in.samples[i - 2 * kDelay]));
    }
    EXPECT_LT(worst, 1e-6f);
}

}  // namespace
}  // namespace render_test
