/*
 * Checks how a command line becomes an Options value and how a bad one is refused. Accepted
 * argument lists go through parse and have their fields compared; one test calls
 * parseParameterSetting directly on single settings. Refused command lines sit in a table with a
 * part of the expected message, and one parameterised test runs them all, so rewording an error
 * means keeping that part or changing the table. The tests create none of the files they name, so
 * parsing must not depend on the files being there.
 */
#include <gtest/gtest.h>

#include "tools/render/Options.h"
#include "tools/render/ToolError.h"

namespace render {
namespace {

// The list holds no program name: its first element is already the first argument. Taking a vector
// lets each test pass a braced list.
Options parse(std::vector<std::string> arguments) { return parseArguments(arguments); }

TEST(OptionsTest, DefaultsAreReplacingFloatBlocksOf512AtTheFilesRate) {
    const Options o = parse({"in.wav", "out.wav"});
    EXPECT_EQ(o.inputPath, "in.wav");
    EXPECT_EQ(o.outputPath, "out.wav");
    EXPECT_EQ(o.mode, ProcessingMode::Replacing);
    EXPECT_EQ(o.format, OutputFormat::Float);
    EXPECT_EQ(o.blockSize, 512);
    // An empty optional means that no rate was given, which stays distinct from any number a user
    // could type.
    EXPECT_FALSE(o.sampleRate.has_value());
    EXPECT_TRUE(o.pluginPath.empty());
    EXPECT_FALSE(o.showInfo);
}

TEST(OptionsTest, EveryOptionInBothSpellings) {
    // The first equals sign ends the option's name, so "--param= Drive =0.75" leaves " Drive
    // =0.75", which splits into the name "Drive", without its spaces, and 0.75.
    const Options o = parse({"--plugin=x.so", "--param", "0=0.5", "--param= Drive =0.75", "-b", "64",
                             "--sample-rate=44100", "--mode", "accumulating", "--format=input", "-q", "a", "b"});
    EXPECT_EQ(o.pluginPath, "x.so");
    ASSERT_EQ(o.parameters.size(), 2u);
    EXPECT_EQ(o.parameters[0].index, 0);
    // 0.5 and 0.75 are exact in binary, so comparing floats for equality is sound here.
    EXPECT_EQ(o.parameters[0].value, 0.5f);
    EXPECT_FALSE(o.parameters[1].index.has_value());
    EXPECT_EQ(o.parameters[1].name, "Drive");
    EXPECT_EQ(o.parameters[1].value, 0.75f);
    EXPECT_EQ(o.blockSize, 64);
    EXPECT_EQ(o.sampleRate, 44100.0);
    EXPECT_EQ(o.mode, ProcessingMode::Accumulating);
    EXPECT_EQ(o.format, OutputFormat::SameAsInput);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(parse({"--accumulate", "a", "b"}).mode, ProcessingMode::Accumulating);
    // The extension .flac is accepted only because the format is input; the last refused case
    // below has the default float format and a FLAC name.
    EXPECT_EQ(parse({"--format", "input", "in.flac", "out.flac"}).outputPath, "out.flac");
}

TEST(OptionsTest, InfoHelpAndVersionNeedNoFilesAndADoubleDashEndsOptions) {
    EXPECT_TRUE(parse({"--info"}).showInfo);
    EXPECT_TRUE(parse({"--version"}).showVersion);
    // Three names alone are too many, but --version wins over that check; --info with a name is
    // refused.
    EXPECT_TRUE(parse({"--version", "a", "b", "c"}).showVersion);
    EXPECT_TRUE(parse({"-h"}).showHelp);
    const Options o = parse({"--", "-in.wav", "--out.wav"});
    EXPECT_EQ(o.inputPath, "-in.wav");
    EXPECT_EQ(o.outputPath, "--out.wav");
}

TEST(OptionsTest, ParameterValuesAtTheEndsOfTheRangeAndPaddedNumbers) {
    EXPECT_EQ(parseParameterSetting("3=0").value, 0.0f);
    EXPECT_EQ(parseParameterSetting("3=1").value, 1.0f);
    EXPECT_EQ(parseParameterSetting(" 3 = 0.25 ").index, 3);
    // The last equals sign separates the value, so a name may itself contain one: "Out=Gain=0.5"
    // gives "Out=Gain" and 0.5.
    EXPECT_EQ(parseParameterSetting("Out=Gain=0.5").name, "Out=Gain");
}

// messagePart is searched for anywhere in the error's text, so it need not be the whole message.
struct BadCommandLine {
    std::vector<std::string> arguments;
    const char* messagePart;
};

class OptionsRejectTest : public testing::TestWithParam<BadCommandLine> {};

TEST_P(OptionsRejectTest, WithAMessageNamingTheProblem) {
    // FAIL returns from the test, so an accepted command line cannot pass. An exception of another
    // type is not caught here and is reported by googletest as a failure.
    try {
        parse(GetParam().arguments);
        FAIL() << "accepted";
    } catch (const ToolError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().messagePart), std::string::npos) << error.what();
    }
}

// With no naming function the cases are numbered by position, so inserting one renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsRejectTest,
    testing::Values(BadCommandLine{{}, "expected an input and an output"},
                    BadCommandLine{{"in.wav"}, "expected an input and an output"},
                    BadCommandLine{{"a", "b", "c"}, "too many file names"},
                    BadCommandLine{{"--info", "a"}, "--info takes no file names"},
                    BadCommandLine{{"--frobnicate", "a", "b"}, "unknown option --frobnicate"},
                    BadCommandLine{{"a", "b", "--param"}, "needs a value"},
                    BadCommandLine{{"--param", "drive", "a", "b"}, "expected INDEX=VALUE"},
                    BadCommandLine{{"--param", "=0.5", "a", "b"}, "index or name is missing"},
                    BadCommandLine{{"--param", "drive=", "a", "b"}, "not a number"},
                    BadCommandLine{{"--param", "drive=0.5x", "a", "b"}, "not a number"},
                    BadCommandLine{{"--param", "drive=nan", "a", "b"}, "not a number"},
                    BadCommandLine{{"--param", "drive=75", "a", "b"}, "between 0 and 1"},
                    BadCommandLine{{"--param", "0=-0.1", "a", "b"}, "between 0 and 1"},
                    BadCommandLine{{"--block-size=0", "a", "b"}, "--block-size 0"},
                    BadCommandLine{{"--block-size=65537", "a", "b"}, "--block-size 65537"},
                    BadCommandLine{{"--block-size=12.5", "a", "b"}, "--block-size 12.5"},
                    BadCommandLine{{"--sample-rate=fast", "a", "b"}, "--sample-rate fast"},
                    BadCommandLine{{"--sample-rate=0", "a", "b"}, "--sample-rate 0"},
                    BadCommandLine{{"--mode=sideways", "a", "b"}, "expected replacing or accumulating"},
                    BadCommandLine{{"--format=mp3", "a", "b"}, "expected float or input"},
                    BadCommandLine{{"--info=yes"}, "takes no value"}, BadCommandLine{{"--version=2"}, "takes no value"},
                    BadCommandLine{{"--plugin=", "a", "b"}, "needs a file name"},
                    BadCommandLine{{"in.wav", "out.FLAC"}, "the output is a float WAV file"}));

}  // namespace
}  // namespace render
