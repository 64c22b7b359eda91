// The control client against the real server: every command, its output, its
// errors and its exit codes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitUnreachable = 2;
constexpr int kExitRefused = 3;

struct Result
{
    int code = -1000;
    std::string output; // standard output and error together
};

// Runs ccctl to its end; code -1000 when it did not end in time.
Result RunCcctl(const std::vector<std::string>& args)
{
    ProcessRunner runner(CCCTL_BIN, args);
    Result result;
    if (const auto code = runner.WaitForExit(20s))
        result.code = *code;
    result.output = runner.Output();
    return result;
}

// Runs ccctl with standard input read from a file.
Result RunCcctlWithInput(const std::vector<std::string>& args, const std::string& inputPath)
{
    std::string command = std::string("exec '") + CCCTL_BIN + "'";
    for (const auto& a : args)
        command += " '" + a + "'";
    command += " < '" + inputPath + "'";
    ProcessRunner runner("/bin/sh", {"-c", command});
    Result result;
    if (const auto code = runner.WaitForExit(30s))
        result.code = *code;
    result.output = runner.Output();
    return result;
}

std::string Range(int base, int count)
{
    return std::to_string(base) + "-" + std::to_string(base + count - 1);
}

// A server with the built-in catalogue, and a destination.
class Ccctl : public ::testing::Test
{
protected:
    Server server{std::nullopt, {"-system", "TestOS", "-writeconfig"}};
    Destination destination;

    void SetUp() override
    {
        ASSERT_TRUE(server.Ready()) << server.Output();
        ASSERT_GT(destination.Port(), 0);
    }

    std::string ServerArg() const { return "127.0.0.1:" + std::to_string(server.Port()); }
    std::string DestArg() const { return "127.0.0.1:" + std::to_string(destination.Port()); }
};

TEST_F(Ccctl, CatalogueListsEveryAlgorithmWithItsDescription)
{
    const Result r = RunCcctl({"--server", ServerArg(), "catalogue"});
    EXPECT_EQ(r.code, kExitOk) << r.output;
    EXPECT_NE(
        r.output.find("reno         Well known and widely used congestion control algorithm\n"),
        std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("cubic        CUBIC: A New TCP-Friendly High-Speed TCP Variant\n"),
              std::string::npos)
        << r.output;
    // One line per algorithm of the built-in catalogue.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 14) << r.output;
}

TEST_F(Ccctl, CatalogueXmlPrintsTheDocumentExactlyAsServed)
{
    ControlClient control(server.Port());
    ASSERT_TRUE(control.Send(0, ""));
    const auto block = control.Read();
    ASSERT_TRUE(block);
    control.Close();

    const Result r = RunCcctl({"--server", ServerArg(), "catalogue", "--xml"});
    EXPECT_EQ(r.code, kExitOk);
    EXPECT_EQ(r.output, block->payload);
}

TEST(CcctlWithoutCatalogue, CatalogueSaysThatNoneIsLoaded)
{
    Server server;
    ASSERT_TRUE(server.Ready()) << server.Output();
    const Result r =
        RunCcctl({"--server", "127.0.0.1:" + std::to_string(server.Port()), "catalogue"});
    EXPECT_EQ(r.code, kExitOk);
    EXPECT_EQ(r.output, "the server has no catalogue loaded\n");
}

TEST_F(Ccctl, EchoReportsTheServerAndTheRoundTripTime)
{
    const Result r = RunCcctl({"--server", ServerArg(), "echo"});
    EXPECT_EQ(r.code, kExitOk) << r.output;
    EXPECT_TRUE(std::regex_match(
        r.output, std::regex("echo from 127\\.0\\.0\\.1:" + std::to_string(server.Port()) +
                             " in [0-9]+ us\n")))
        << r.output;
}

TEST_F(Ccctl, OpenPrintsTheListenersAndHoldsThemUntilTerminated)
{
    const int base = FindFreePortRange(4);
    ASSERT_GT(base, 0);
    ProcessRunner open(CCCTL_BIN, {"--server", ServerArg(), "open", "--dest", DestArg(), "--range",
                                   Range(base, 4), "default", "reno"});
    ASSERT_TRUE(open.WaitForLine("reno", 10s)) << open.Output() << server.Output();
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "algorithm    accept-port connect-port\n"
                  "default      %11d %12d\n"
                  "reno         %11d %12d\n",
                  base, base + 1, base + 2, base + 3);
    EXPECT_EQ(open.Output(), expected);

    // The listeners work while ccctl holds them: an AcceptRedirect connection
    // reaches the destination.
    Fd client = ConnectLoopback(base + 2);
    ASSERT_TRUE(client.Valid());
    Fd far = destination.Accept();
    EXPECT_TRUE(far.Valid());
    client.Close();
    far.Close();

    ASSERT_EQ(kill(open.Pid(), SIGTERM), 0);
    EXPECT_EQ(open.WaitForExit(10s), kExitOk) << open.Output();
    // The listeners go with the control connection.
    EXPECT_TRUE(WaitUntil([&] { return IsRefused(base) && IsRefused(base + 3); }, 10s));
}

TEST_F(Ccctl, OpenJsonPrintsOneArrayOfPorts)
{
    const int base = FindFreePortRange(4);
    ASSERT_GT(base, 0);
    ProcessRunner open(CCCTL_BIN, {"--server", ServerArg(), "open", "--json", "--dest", DestArg(),
                                   "--range", Range(base, 4), "reno", "default"});
    ASSERT_TRUE(open.WaitForLine("]", 10s)) << open.Output() << server.Output();
    const std::string b = std::to_string(base);
    EXPECT_EQ(open.Output(),
              "[{\"algorithm\":\"reno\",\"accept_port\":" + b +
                  ",\"connect_port\":" + std::to_string(base + 1) +
                  "},{\"algorithm\":\"default\",\"accept_port\":" + std::to_string(base + 2) +
                  ",\"connect_port\":" + std::to_string(base + 3) + "}]\n");
    ASSERT_EQ(kill(open.Pid(), SIGTERM), 0);
    EXPECT_EQ(open.WaitForExit(10s), kExitOk);
}

TEST_F(Ccctl, OpenEndsWithUnreachableWhenTheServerLetsGo)
{
    const int base = FindFreePortRange(2);
    ASSERT_GT(base, 0);
    ProcessRunner open(CCCTL_BIN, {"--server", ServerArg(), "open", "--dest", DestArg(), "--range",
                                   Range(base, 2), "reno"});
    ASSERT_TRUE(open.WaitForLine("reno", 10s)) << open.Output();
    // A newer control client replaces this one.
    ControlClient newer(server.Port());
    ASSERT_TRUE(newer.Connected());
    EXPECT_EQ(open.WaitForExit(10s), kExitUnreachable) << open.Output();
    EXPECT_NE(open.Output().find("the listeners are gone"), std::string::npos) << open.Output();
}

// A relay pair held open by "ccctl open" for ConnectRedirect clients.
class CcctlConnect : public Ccctl
{
protected:
    std::unique_ptr<ProcessRunner> open;
    int connectPort = 0;

    void SetUp() override
    {
        Ccctl::SetUp();
        const int base = FindFreePortRange(2);
        ASSERT_GT(base, 0);
        open = std::make_unique<ProcessRunner>(
            CCCTL_BIN, std::vector<std::string>{"--server", ServerArg(), "open", "--json", "--dest",
                                                DestArg(), "--range", Range(base, 2), "reno"});
        ASSERT_TRUE(open->WaitForLine("]", 10s)) << open->Output() << server.Output();
        std::smatch m;
        const std::string text = open->Output();
        ASSERT_TRUE(std::regex_search(text, m, std::regex("\"connect_port\":([0-9]+)")));
        connectPort = std::stoi(m[1]);
    }

    std::string RelayArg() const { return "127.0.0.1:" + std::to_string(connectPort); }

    std::string WriteInput(const std::string& text)
    {
        const std::string path = server.Dir() + "/input";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

TEST_F(CcctlConnect, CopiesStandardInputToTheDestinationAndTheAnswerToStandardOutput)
{
    // Large enough to need several reads and flow control on the way.
    std::string input;
    for (int i = 0; input.size() < 300000; ++i)
        input += "line " + std::to_string(i) + "\n";
    const std::string path = WriteInput(input);

    // The destination takes everything, answers with all of it reversed, then closes.
    std::string received;
    std::thread far(
        [&]
        {
            Fd conn = destination.Accept(20s);
            if (!conn.Valid())
                return;
            received.resize(input.size());
            if (!RecvExact(conn.Get(), received.data(), received.size(), 20s))
                return;
            const std::string answer(received.rbegin(), received.rend());
            SendAll(conn.Get(), answer);
        });
    const Result r = RunCcctlWithInput({"connect", RelayArg(), DestArg()}, path);
    far.join();
    EXPECT_EQ(r.code, kExitOk);
    EXPECT_TRUE(received == input);
    EXPECT_TRUE(r.output == std::string(input.rbegin(), input.rend()))
        << r.output.size() << " bytes of output";
}

TEST_F(CcctlConnect, WaitEndsTheCopyAfterTheInputWhileThePeerStaysOpen)
{
    const std::string path = WriteInput("ping\n");
    Fd held;
    std::thread far(
        [&]
        {
            held = destination.Accept(20s);
            char text[5];
            if (held.Valid() && RecvExact(held.Get(), text, sizeof text, 20s))
                SendAll(held.Get(), "pong\n");
        });
    const Result r = RunCcctlWithInput({"connect", RelayArg(), DestArg(), "--wait", "0.5"}, path);
    far.join();
    EXPECT_EQ(r.code, kExitOk) << r.output;
    EXPECT_EQ(r.output, "pong\n");
    // ccctl closed its end; the relay passes that on.
    ASSERT_TRUE(held.Valid());
    EXPECT_TRUE(WaitClosed(held.Get(), 10s));
}

TEST_F(CcctlConnect, RefusedDestinationIsReportedWithTheSocketErrorCode)
{
    const RefusingPort dead;
    const Result r = RunCcctl({"connect", RelayArg(), "127.0.0.1:" + std::to_string(dead.Port())});
    EXPECT_EQ(r.code, kExitRefused);
    EXPECT_NE(r.output.find("code 10061"), std::string::npos) << r.output;
}

TEST_F(Ccctl, RefusalsExitWithThree)
{
    const int base = FindFreePortRange(2);
    ASSERT_GT(base, 0);
    struct Case
    {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"an algorithm the server refuses",
         {"open", "--dest", DestArg(), "--range", Range(base, 2), "nosuchalgo"}},
        {"a range too small for the pairs",
         {"open", "--dest", DestArg(), "--range", Range(base, 2), "reno", "default"}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> args{"--server", ServerArg()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = RunCcctl(args);
        EXPECT_EQ(r.code, kExitRefused) << c.what << ": " << r.output;
        EXPECT_NE(r.output.find("the server refused the command"), std::string::npos)
            << c.what << ": " << r.output;
    }
}

TEST_F(Ccctl, UnreachableServerOrRelayExitsWithTwo)
{
    const RefusingPort refusing;
    const std::string dead = "127.0.0.1:" + std::to_string(refusing.Port());
    const std::vector<std::string> cases[] = {
        {"--server", dead, "echo"},
        {"--server", dead, "catalogue"},
        {"--server", dead, "catalogue", "--xml"},
        {"--server", dead, "open", "--dest", DestArg(), "reno"},
        {"connect", dead, DestArg()},
    };
    for (const auto& args : cases)
    {
        const Result r = RunCcctl(args);
        EXPECT_EQ(r.code, kExitUnreachable) << args[2] << ": " << r.output;
        EXPECT_NE(r.output.find("cannot connect to " + dead), std::string::npos) << r.output;
    }
}

TEST(CcctlInterrupted, WaitingForAnAnswerEndsOnTerminate)
{
    // A listener that takes connections and never answers, as the server and as the relay.
    Destination silent;
    ASSERT_GT(silent.Port(), 0);
    const std::string silentArg = "127.0.0.1:" + std::to_string(silent.Port());
    const std::vector<std::string> cases[] = {
        {"--server", silentArg, "echo"},
        {"--server", silentArg, "catalogue"},
        {"--server", silentArg, "open", "--dest", "127.0.0.1:9", "reno"},
        {"connect", silentArg, "127.0.0.1:9"},
    };
    for (const auto& args : cases)
    {
        ProcessRunner ccctl(CCCTL_BIN, args);
        Fd held = silent.Accept(10s);
        ASSERT_TRUE(held.Valid()) << args[2];
        // The first bytes of its request say that it is past starting up and connecting:
        // it waits for the answer from here on.
        std::uint8_t first = 0;
        ASSERT_TRUE(RecvExact(held.Get(), &first, 1, 10s)) << args[2];
        ASSERT_EQ(kill(ccctl.Pid(), SIGTERM), 0);
        EXPECT_EQ(ccctl.WaitForExit(10s), kExitUnreachable) << args[2] << ": " << ccctl.Output();
        EXPECT_NE(ccctl.Output().find("interrupted before an answer came"), std::string::npos)
            << ccctl.Output();
    }
}

// How many sockets of this machine are sending SYNs to 127.0.0.1:port (SYN_SENT in
// /proc/net/tcp).
int SynSentTo(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::getline(table, line); // header
    int count = 0;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        count += remote == wanted && state == "02";
    }
    return count;
}

TEST(CcctlInterrupted, ConnectThatGetsNoAnswerEndsOnTerminate)
{
    NoAnswerListener full;
    const int port = full.Port();
    ASSERT_GT(port, 0);
    const std::string fullArg = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> cases[] = {
        {"--server", fullArg, "echo"},
        {"connect", fullArg, "127.0.0.1:9"},
    };
    for (const auto& args : cases)
    {
        const int before = SynSentTo(port); // the listener's own fillers
        ProcessRunner ccctl(CCCTL_BIN, args);
        ASSERT_TRUE(WaitUntil([&] { return SynSentTo(port) > before; }, 10s)) << args[2];
        ASSERT_EQ(kill(ccctl.Pid(), SIGTERM), 0);
        EXPECT_EQ(ccctl.WaitForExit(10s), kExitUnreachable) << args[2] << ": " << ccctl.Output();
        EXPECT_NE(ccctl.Output().find("interrupted before an answer came"), std::string::npos)
            << ccctl.Output();
    }
}

TEST(CcctlArguments, BadArgumentsOrAddressesExitWithOne)
{
    struct Case
    {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{}, "usage: ccctl"},
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"--server", "127.0.0.1:0", "echo"}, "bad --server"},
        {{"--server", "127.0.0.1:port", "echo"}, "bad --server"},
        {{"catalogue", "--json"}, "catalogue: unknown argument --json"},
        {{"echo", "twice"}, "echo: unknown argument twice"},
        {{"open", "reno"}, "--dest and at least one algorithm are needed"},
        {{"open", "--dest", "127.0.0.1"}, "--dest and at least one algorithm are needed"},
        {{"open", "--dest", "0.0.0.0", "reno"}, "bad destination"},
        {{"open", "--dest", "256.0.0.1", "reno"}, "bad destination"},
        {{"open", "--dest", "127.0.0.1junk", "reno"}, "bad destination"},
        {{"open", "--dest", "127.0.0.1x:80", "reno"}, "bad destination"},
        {{"open", "--dest", "127.0.0.1:65536", "reno"}, "bad destination"},
        {{"open", "--dest", "localhost:80", "reno"}, "bad destination"},
        {{"open", "--dest", "127.0.0.1", "--range", "5000-4000", "reno"}, "bad range"},
        {{"open", "--dest", "127.0.0.1", "--range", "0-10", "reno"}, "bad range"},
        {{"open", "--dest", "127.0.0.1", "--range", "1-70000", "reno"}, "bad range"},
        {{"open", "--dest", "127.0.0.1", "--range", "1000", "reno"}, "bad range"},
        {{"open", "--dest", "127.0.0.1", "--verbose", "reno"}, "open: unknown argument --verbose"},
        {{"connect", "127.0.0.1:5000"}, "RELAYHOST:PORT and DEST:PORT are needed"},
        {{"connect", "127.0.0.1", "127.0.0.1:80"}, "bad relay address"},
        {{"connect", "127.0.0.1:5000", "localhost:80"}, "bad destination"},
        {{"connect", "127.0.0.1:5000", "127.0.0.1"}, "bad destination"},
        {{"connect", "127.0.0.1:5000", "127.0.0.1:80", "--wait", "-1"}, "bad --wait"},
        {{"connect", "127.0.0.1:5000", "127.0.0.1:80", "--wait", "soon"}, "bad --wait"},
        {{"connect", "127.0.0.1:5000", "127.0.0.1:80", "--quiet"}, "unknown argument --quiet"},
    };
    for (const auto& c : cases)
    {
        const Result r = RunCcctl(c.args);
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.code, kExitUsage) << shown << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << shown << "\n" << r.output;
    }
}

TEST(CcctlArguments, HelpOfEveryCommandPrintsItsUsageAndExitsWithZero)
{
    struct Case
    {
        std::vector<std::string> args;
        const char* usage;
    };
    const Case cases[] = {
        {{"--help"}, "usage: ccctl [--server HOST:PORT] COMMAND"},
        {{"-h"}, "usage: ccctl [--server HOST:PORT] COMMAND"},
        {{"help"}, "usage: ccctl [--server HOST:PORT] COMMAND"},
        {{"catalogue", "--help"}, "usage: ccctl [--server HOST:PORT] catalogue [--xml]"},
        {{"echo", "-h"}, "usage: ccctl [--server HOST:PORT] echo"},
        {{"open", "--help"}, "usage: ccctl [--server HOST:PORT] open --dest"},
        {{"connect", "--help"}, "usage: ccctl connect RELAYHOST:PORT DEST:PORT"},
        // Help wins over arguments that would fail, and needs no server.
        {{"--server", "127.0.0.1:1", "open", "nosuchalgo", "--help"},
         "usage: ccctl [--server HOST:PORT] open"},
    };
    for (const auto& c : cases)
    {
        const Result r = RunCcctl(c.args);
        EXPECT_EQ(r.code, kExitOk) << c.usage << "\n" << r.output;
        EXPECT_EQ(r.output.rfind(c.usage, 0), 0u) << r.output;
    }
}
} // namespace
