#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ProcessRunner.h"

namespace
{
using namespace std::chrono_literals;

const std::string kBin = CCSERVER_BIN;

std::string Usage()
{
    return kBin + " -h\n" + kBin + " port\n" + kBin + " -system SystemName -writeconfig\n" + kBin +
           " port -system `uname -a`\n";
}

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

struct RunResult
{
    std::optional<int> exitCode;
    std::string output;
};

RunResult RunIn(const std::string& dir, const std::vector<std::string>& args)
{
    ProcessRunner runner(kBin, args, dir);
    EXPECT_TRUE(runner.Started());
    RunResult result;
    result.exitCode = runner.WaitForExit(10s);
    result.output = runner.Output();
    return result;
}

// Runs the server in a directory of its own, so files it may write land there.
RunResult RunServer(const std::vector<std::string>& args)
{
    char dir[] = "/tmp/ccserver-cmdline-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    RunResult result = RunIn(dir, args);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
}

struct CommandLineCase
{
    const char* name;
    std::vector<std::string> args;
    int port;
    std::size_t usages;
};

class CommandLineTest : public testing::TestWithParam<CommandLineCase>
{
};

TEST_P(CommandLineTest, PrintsUsageBannerAndPortThenExitsWithZero)
{
    const CommandLineCase& c = GetParam();
    const RunResult r = RunServer(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.output;

    std::string usages;
    for (std::size_t i = 0; i < c.usages; ++i)
        usages += Usage();
    const std::string banner = "Tellmar TCP congestion control sockets server v 1.1\n";
    // Usage lines come first, during the scan; banner and port follow.
    ASSERT_EQ(r.output.substr(0, usages.size()), usages) << r.output;
    const std::string rest = r.output.substr(usages.size());
    EXPECT_EQ(rest.rfind(banner, 0), 0u) << r.output;
    EXPECT_EQ(CountOf(r.output, kBin + " -h\n"), c.usages);

    const std::string tail = "Platform: LINUX64 \n\nUsing port " + std::to_string(c.port) + "\n";
    ASSERT_GE(r.output.size(), tail.size());
    EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail) << r.output;
}

const CommandLineCase kCases[] = {
    {"NoArguments", {}, 10007, 0},
    {"PortOnly", {"4321"}, 4321, 0},
    {"NegativePortIsPrintedUnchanged", {"-5"}, -5, 0},
    {"LeadingBlanksAndSign", {"  +77"}, 77, 0},
    {"TrailingTextIgnored", {"8080abc"}, 8080, 0},
    {"NotANumber", {"abc"}, 10007, 0},
    {"TooLargeForThirtyTwoBits", {"99999999999"}, 10007, 0},
    {"SingleHelp", {"-h"}, 10007, 1},
    {"HelpTwice", {"-h", "-h"}, 10007, 2},
    {"EveryHelpForm", {"-?", "/?", "-h", "--h", "?"}, 10007, 5},
    {"HelpIsCaseSensitive", {"-H"}, 10007, 0},
    {"SystemLastIsIgnored", {"5000", "-system"}, 5000, 0},
    {"SystemNameThatIsHelpPrintsUsage", {"5000", "-system", "-h"}, 5000, 1},
    {"WriteConfigWithSystem", {"6000", "-system", "Foo", "-writeconfig"}, 6000, 0},
    {"HelpAfterPort", {"7000", "--h"}, 7000, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineBanner, HasFourLinesThenEmptyLineThenPlatform)
{
    const RunResult r = RunServer({});
    ASSERT_EQ(r.exitCode, 0);
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = r.output.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(r.output.substr(from, end - from));
    ASSERT_EQ(lines.size(), 8u) << r.output;
    EXPECT_EQ(lines[0], "Tellmar TCP congestion control sockets server v 1.1");
    for (int i = 1; i <= 3; ++i)
        EXPECT_FALSE(lines[i].empty());
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "Platform: LINUX64 ");
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "Using port 10007");
}
} // namespace
