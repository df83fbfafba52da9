// Runs the separator probe under chosen locale environments and checks the
// separator it read at load and the texts it wrote with it.
#include <gtest/gtest.h>

#include <langinfo.h>
#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Output of the probe as key -> value; empty when it could not run.
std::map<std::string, std::string> runProbe(const std::vector<std::string>& environment) {
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char path[] = TOVRIN_SEPARATOR_PROBE;
    char* argv[] = {path, nullptr};

    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    pid_t child;
    const int spawned = posix_spawn(&child, path, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    std::string output;
    char chunk[256];
    for (ssize_t n; (n = read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
        output.append(chunk, static_cast<std::size_t>(n));
    close(pipeEnds[0]);
    if (spawned != 0) return {};
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};

    std::map<std::string, std::string> facts;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return facts;
}

// The decimal symbol the C library gives a locale, or nothing when it is not installed.
bool installedDecimalSymbol(const char* name, std::string& symbol) {
    const locale_t loaded = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
    if (loaded == static_cast<locale_t>(0)) return false;
    symbol = nl_langinfo_l(RADIXCHAR, loaded);
    freelocale(loaded);
    return true;
}

// The locales the cases rely on are what tools/install-deps.sh generates; without
// them the cases below would pass or fail for the wrong reason.
TEST(DecimalSeparatorLocales, AreInstalledAsTheCasesAssume) {
    std::string symbol;
    ASSERT_TRUE(installedDecimalSymbol("de_DE.UTF-8", symbol)) << "run tools/install-deps.sh to generate de_DE.UTF-8";
    EXPECT_EQ(symbol, ",");
    ASSERT_TRUE(installedDecimalSymbol("ps_AF.UTF-8", symbol)) << "run tools/install-deps.sh to generate ps_AF.UTF-8";
    EXPECT_EQ(symbol, "\xD9\xAB");  // U+066B ARABIC DECIMAL SEPARATOR: two bytes
    EXPECT_FALSE(installedDecimalSymbol("xx_NOWHERE.UTF-8", symbol));
}

struct SeparatorCase {
    std::vector<std::string> environment;
    char separator;
};

TEST(DecimalSeparator, IsReadFromTheEnvironmentsLocaleAtLoad) {
    const SeparatorCase cases[] = {
        {{"LC_ALL=de_DE.UTF-8"}, ','},
        {{"LC_ALL=C"}, '.'},
        {{"LC_ALL=ps_AF.UTF-8"}, '.'},       // more than one byte
        {{"LC_ALL=xx_NOWHERE.UTF-8"}, '.'},  // cannot be loaded
        {{}, '.'},
        {{"LANG=de_DE.UTF-8"}, ','},
        {{"LANG=C", "LC_NUMERIC=de_DE.UTF-8"}, ','},
        {{"LANG=de_DE.UTF-8", "LC_NUMERIC=C"}, '.'},
        {{"LC_ALL=C", "LC_NUMERIC=de_DE.UTF-8"}, '.'},
    };
    for (const SeparatorCase& c : cases) {
        std::string label;
        for (const std::string& entry : c.environment) label += entry + " ";
        SCOPED_TRACE("environment: " + label);
        const auto facts = runProbe(c.environment);
        ASSERT_FALSE(facts.empty()) << "the probe did not run";
        const std::string s(1, c.separator);
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(c.separator));
        EXPECT_EQ(facts.at("process-locale"), "C");
        EXPECT_EQ(facts.at("separator"), hex);
        EXPECT_EQ(facts.at("fixed"), "0" + s + "13");
        EXPECT_EQ(facts.at("scientific"), "1" + s + "15292150460684698E18");
        EXPECT_EQ(facts.at("decibels"), "-6" + s + "02");
        EXPECT_EQ(facts.at("after-locale-change"), "0" + s + "13");
    }
}

}  // namespace
