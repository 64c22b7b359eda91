#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <optional>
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
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const int port = ntohs(sa.sin_port);

    char dir[] = "/tmp/ccserver-cmdline-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ProcessRunner runner(kBin, {std::to_string(port)}, dir);
    const std::optional<int> code = runner.WaitForExit(10s);
    close(holder);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    EXPECT_EQ(code, 0) << runner.Output();
    EXPECT_NE(runner.Output().find("Using port " + std::to_string(port) + "\ncatch(XTOOSockErr): "),
              std::string::npos)
        << runner.Output();
    EXPECT_EQ(runner.Output().find("Ready"), std::string::npos) << runner.Output();
}
// Whether the server can run in a network namespace of its own, where the ports it listens on
// are free whatever else runs on the machine.
bool CanUnshareNetwork()
{
    static const bool bCan = std::system("unshare -n true >/dev/null 2>&1") == 0;
    return bCan;
}

// What a server that runs printed on each stream, and the ports it listened on once ready.
struct ServedRun
{
    std::string output;
    std::string errors;
    std::vector<int> ports;
};

// Runs the server until it is ready, in a network namespace of its own where it can be made,
// then ends it.
ServedRun RunUntilReady(const std::vector<std::string>& args)
{
    char dir[] = "/tmp/ccserver-cmdline-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string program = kBin;
    std::vector<std::string> programArgs = args;
    if (CanUnshareNetwork())
    {
        // unshare runs the server in its own process: the PID is the server's.
        program = "/usr/bin/unshare";
        programArgs.insert(programArgs.begin(), {"-n", kBin});
    }
    ServedRun run;
    {
        ProcessRunner runner(program, programArgs, dir, ProcessRunner::Errors::Apart);
        EXPECT_TRUE(runner.Started());
        EXPECT_TRUE(runner.WaitForLine("CControlServer: Ready...", 10s)) << runner.Output();
        run.ports = ListeningPorts(runner.Pid());
        runner.Stop();
        // What is still in the pipes.
        runner.WaitForExit(10s);
        run.output = runner.Output();
        run.errors = runner.ErrorOutput();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return run;
}

// What the server makes of switches it does not know, of port numbers the listener does not
// take as they are, and of values that are switches. "P" stands for a free port.
struct CheckCase
{
    const char* name;
    std::vector<std::string> args;
    // 2 for a command line that stops the start; nothing for one the server runs with.
    std::optional<int> exitCode;
    // How the only line on standard error begins, after "ccserver: "; empty: nothing there.
    std::string message;
    // The port line of a server that runs, on standard output.
    std::string portLine{};
    // The port a server that runs listens on: a number, "P", or "any" for one the system picks.
    std::string listensOn{};
};

class CommandLineCheckTest : public testing::TestWithParam<CheckCase>
{
};

std::string Numbers(const std::vector<int>& ports)
{
    std::string text;
    for (const int port : ports)
        text += std::to_string(port) + " ";
    return text;
}

TEST_P(CommandLineCheckTest, WarnsOnStandardErrorOrRefusesToStart)
{
    const CheckCase& c = GetParam();
    const std::string port = std::to_string(FindFreeTcpPort());
    const auto withPort = [&](std::string text)
    {
        if (const auto at = text.find('P'); at != std::string::npos)
            text.replace(at, 1, port);
        return text;
    };
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(arg == "P" ? port : arg);

    std::string output;
    std::string errors;
    if (c.exitCode)
    {
        const RunResult result = RunToEnd(kBin, args, 10s, ProcessRunner::Errors::Apart);
        ASSERT_TRUE(result.code) << result.output << result.errors;
        EXPECT_EQ(*result.code, *c.exitCode) << result.output << result.errors;
        EXPECT_EQ(result.output.find("Ready"), std::string::npos) << result.output;
        output = result.output;
        errors = result.errors;
    }
    else
    {
        const ServedRun run = RunUntilReady(args);
        output = run.output;
        errors = run.errors;
        // The port line is on standard output, as it always was.
        EXPECT_NE(output.find(withPort(c.portLine) + "\n"), std::string::npos) << output;
        EXPECT_EQ(errors.find("Using port"), std::string::npos) << errors;
        // The server listens on the port the warning names, and on nothing else.
        if (c.listensOn == "any")
        {
            ASSERT_EQ(run.ports.size(), 1u) << Numbers(run.ports);
            EXPECT_NE(run.ports[0], 0);
        }
        else
            EXPECT_EQ(run.ports, std::vector<int>{std::stoi(withPort(c.listensOn))})
                << Numbers(run.ports);
    }
    // The warning or the refusal is on standard error, alone; standard output has none.
    if (c.message.empty())
        EXPECT_EQ(errors, "");
    else
    {
        EXPECT_EQ(errors.rfind("ccserver: " + c.message, 0), 0u) << errors;
        EXPECT_EQ(CountOf(errors, "\n"), 1u) << errors;
        EXPECT_TRUE(!errors.empty() && errors.back() == '\n') << errors;
    }
    EXPECT_EQ(output.find("ccserver: "), std::string::npos) << output;
}

const CheckCase kCheckCases[] = {
    // Near misses of the switches that guard access: a silently open relay is the unsafe form.
    {"DoubleDashAllow",
     {"P", "--allow", "127.0.0.2"},
     2,
     "--allow is not a switch; did you mean -allow?",
     "",
     ""},
    {"OtherCaseAllow",
     {"P", "-Allow", "127.0.0.2"},
     2,
     "-Allow is not a switch; did you mean -allow?",
     "",
     ""},
    {"AllowWithEquals",
     {"P", "-allow=127.0.0.2"},
     2,
     "-allow=127.0.0.2 is not a switch; did you mean -allow?",
     "",
     ""},
    {"AllowOneLetterShort",
     {"P", "-alow", "127.0.0.2"},
     2,
     "-alow is not a switch; did you mean -allow?",
     "",
     ""},
    {"SlashAllow",
     {"P", "/allow", "127.0.0.2"},
     2,
     "/allow is not a switch; did you mean -allow?",
     "",
     ""},
    {"AllowdestTwoLettersOff",
     {"P", "-alowdst", "10.0.0.0/8"},
     2,
     "-alowdst is not a switch; did you mean -allowdest?",
     "",
     ""},
    {"BindInCapitals",
     {"P", "-BIND", "127.0.0.1"},
     2,
     "-BIND is not a switch; did you mean -bind?",
     "",
     ""},
    {"BindBeforeThePort",
     {"-bnd", "127.0.0.1", "P"},
     2,
     "-bnd is not a switch; did you mean -bind?",
     "",
     ""},
    // A value that is a switch.
    {"TraceFollowedByASwitch",
     {"P", "-trace", "-stats"},
     2,
     "-trace needs a value, but -stats is a switch",
     "",
     ""},
    {"TraceFollowedByAnAccessSwitch",
     {"P", "-trace", "-allow", "10.0.0.0/8"},
     2,
     "-trace needs a value, but -allow is a switch (a file of that name can be given as ./-allow)",
     "",
     ""},
    {"AllowFollowedByASwitch",
     {"P", "-allow", "-norecord"},
     2,
     "-allow needs a value, but -norecord is a switch",
     "",
     ""},
    // Values that cannot be served.
    {"BindBroadcast",
     {"P", "-bind", "127.255.255.255"},
     2,
     "-bind 127.255.255.255: the broadcast address of a local network",
     "",
     ""},
    {"BindLimitedBroadcast",
     {"P", "-bind", "255.255.255.255"},
     2,
     "-bind 255.255.255.255: the broadcast address",
     "",
     ""},
    {"BindMulticast",
     {"P", "-bind", "224.0.0.1"},
     2,
     "-bind 224.0.0.1: a multicast address",
     "",
     ""},
    {"PrefixMinusZero",
     {"P", "-allow", "127.0.0.0/-0"},
     2,
     "-allow 127.0.0.0/-0: want IPv4 networks",
     "",
     ""},
    // Warnings; the server runs.
    {"PlainPortWarnsOfNothing", {"P", "-stats"}, std::nullopt, "", "Using port P", "P"},
    {"UnknownSwitchNamesTheClosest",
     {"P", "-stat"},
     std::nullopt,
     "unknown switch -stat ignored; the closest known one is -stats",
     "Using port P",
     "P"},
    {"UnknownSwitchLikeHelp",
     {"P", "-H"},
     std::nullopt,
     "unknown switch -H ignored; the closest known one is -h",
     "Using port P",
     "P"},
    {"HostBitsSet",
     {"P", "-allow", "127.0.0.1/8"},
     std::nullopt,
     "-allow 127.0.0.1/8: host bits set; taken as 127.0.0.0/8",
     "Using port P",
     "P"},
    {"PortAboveTheRange",
     {"70007"},
     std::nullopt,
     "port 70007 is outside 1..65535; the server listens on 4471",
     "Using port 70007",
     "4471"},
    {"PortFarAboveTheRange",
     {"99999"},
     std::nullopt,
     "port 99999 is outside 1..65535; the server listens on 34463",
     "Using port 99999",
     "34463"},
    {"PortMinusOne",
     {"-1"},
     std::nullopt,
     "port -1 is outside 1..65535; the server listens on 65535",
     "Using port -1",
     "65535"},
    {"PortZero",
     {"0"},
     std::nullopt,
     "port 0 is outside 1..65535; the server listens on a port the system picks",
     "Using port 0",
     "any"},
    {"PortWithExponent",
     {"1e3"},
     std::nullopt,
     "port \"1e3\" is not a plain decimal number; the server reads 1 and listens on 1",
     "Using port 1",
     "1"},
    {"PortNotANumber",
     {"abc"},
     std::nullopt,
     "port \"abc\" is not a number; the server listens on 10007",
     "Using port 10007",
     "10007"},
    {"SystemNameWordsAreNoPort",
     {"P", "-system", "Linux", "host", "6.1.0-18-amd64", "#1", "SMP", "GNU/Linux"},
     std::nullopt,
     "",
     "Using port P",
     "P"},
    {"PortAfterTheSwitches",
     {"-allow", "127.0.0.1", "11096"},
     std::nullopt,
     "11096 ignored: the port is the first argument; the server listens on 10007",
     "Using port 10007",
     "10007"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineCheckTest, testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace
