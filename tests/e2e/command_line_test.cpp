/*
 * Starts the real server with different command lines and compares what it prints: usage texts,
 * banner, platform line and the port it settled on. Most runs go through one helper that waits for
 * the port line and then stops the server, since with a free port it would not end by itself. A
 * table of cases drives the main test, where each case gives its arguments, the expected port and
 * the number of usage texts. The last test holds a port itself, so there the server has to end on
 * its own.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ProcessRunner.h"

namespace
{
using namespace std::chrono_literals;

const std::string kBin = CCSERVER_BIN;

// The program's path begins each line, so this matches only because the server is started by the
// same path. The backquotes are printed literally; no shell is involved.
std::string Usage()
{
    return kBin + " -h\n" + kBin + " port\n" + kBin + " -system SystemName -writeconfig\n" + kBin +
           " port -system `uname -a`\n";
}

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    // Moves on by one character after a match, so overlapping matches would count too.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Runs the server in a directory of its own (so files it writes land there) until it has
// printed its port line, then ends it: with a free port it would serve for ever.
std::string RunUntilPortLine(const std::vector<std::string>& args)
{
    char dir[] = "/tmp/ccserver-cmdline-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string output;
    {
        ProcessRunner runner(kBin, args, dir);
        EXPECT_TRUE(runner.Started());
        // A timeout is recorded but does not leave the function, so the process is still stopped
        // and the directory removed.
        EXPECT_TRUE(runner.WaitForLine("Using port", 10s)) << runner.Output();
        runner.Stop();
        output = runner.Output();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return output;
}

struct CommandLineCase
{
    // Becomes part of the test's name, so only letters, digits and underscores will do.
    const char* name;
    std::vector<std::string> args;
    // Signed, because the server prints a negative port as it was given.
    int port;
    std::size_t usages;
};

class CommandLineTest : public testing::TestWithParam<CommandLineCase>
{
};

TEST_P(CommandLineTest, PrintsUsageBannerAndPort)
{
    const CommandLineCase& c = GetParam();
    const std::string output = RunUntilPortLine(c.args);

    std::string usages;
    for (std::size_t i = 0; i < c.usages; ++i)
        usages += Usage();
    const std::string banner = "Tellmar TCP congestion control sockets server v 1.1\n";
    // Usage lines come first, during the scan; the banner, the catalogue list and the port
    // line follow.
    ASSERT_EQ(output.substr(0, usages.size()), usages) << output;
    // The prefix check passes trivially when no usage is expected; this count catches a usage text
    // anywhere in the output.
    EXPECT_EQ(CountOf(output, kBin + " -h\n"), c.usages);
    const std::size_t bannerAt = output.find(banner);
    const std::size_t platformAt = output.find("Platform: LINUX64 \n\n");
    const std::size_t portAt = output.find("Using port " + std::to_string(c.port) + "\n");
    ASSERT_NE(bannerAt, std::string::npos) << output;
    // A missing platform line would pass here, as npos is the largest value, but then the
    // comparison with portAt fails.
    EXPECT_LT(bannerAt, platformAt) << output;
    EXPECT_NE(portAt, std::string::npos) << output;
    EXPECT_LT(platformAt, portAt) << output;
}

// 10007 is the port when none is given or the text yields no number that fits. Leading blanks, a
// plus sign and trailing text do no harm: "8080abc" gives 8080. An argument after -system is still
// checked for the help forms, hence the one usage for "-system -h".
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
    const std::string output = RunUntilPortLine({});
    std::vector<std::string> lines;
    std::size_t from = 0;
    // Only text that ends in a newline becomes a line.
    for (std::size_t end; (end = output.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(output.substr(from, end - from));
    std::size_t b = 0;
    while (b < lines.size() && lines[b] != "Tellmar TCP congestion control sockets server v 1.1")
        ++b;
    // Index b + 6 is the last one read below. A missing banner fails here as well, since b then
    // equals the number of lines.
    ASSERT_LE(b + 7, lines.size()) << output;
    for (std::size_t i = b + 1; i <= b + 3; ++i)
        EXPECT_FALSE(lines[i].empty());
    EXPECT_EQ(lines[b + 4], "");
    EXPECT_EQ(lines[b + 5], "Platform: LINUX64 ");
    EXPECT_EQ(lines[b + 6], "");
}

TEST(CommandLinePort, PortInUseEndsWithTheBindErrorAndExitCodeZero)
{
    // Hold a port, so the control server cannot bind it.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // A listening socket keeps the port taken even from a server that sets SO_REUSEADDR.
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const int port = ntohs(sa.sin_port);

    char dir[] = "/tmp/ccserver-cmdline-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ProcessRunner runner(kBin, {std::to_string(port)}, dir);
    const std::optional<int> code = runner.WaitForExit(10s);
    // Released only after the server has ended; any earlier and its bind could succeed.
    close(holder);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    EXPECT_EQ(code, 0) << runner.Output();
    // The error has to follow the port line directly, with nothing printed between them.
    EXPECT_NE(runner.Output().find("Using port " + std::to_string(port) + "\ncatch(XTOOSockErr): "),
              std::string::npos)
        << runner.Output();
    EXPECT_EQ(runner.Output().find("Ready"), std::string::npos) << runner.Output();
}
} // namespace
