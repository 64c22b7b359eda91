// The control client against the real server: every command, its output, its
// errors and its exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

// What the tests expect of ccctl's exit status. Code 2 covers more than a failed connect: it is
// also expected when the server is lost while "open" holds its listeners, and when a signal ends
// ccctl before an answer came. Code 3 means that the other side was reached but gave no success: a
// server that closed without an answer, a relay that reported a failure, or an answer that is no
// relay status.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitUnreachable = 2;
constexpr int kExitRefused = 3;

struct Result
{
    // An exit status lies between 0 and 255, so this start value equals none of the expected codes
    // and a run that timed out fails the comparison.
    int code = -1000;
    std::string output; // standard output and error together
};

// Runs a program to its end; code -1000 when it did not end in time.
Result RunProgram(const std::string& path, const std::vector<std::string>& args)
{
    ProcessRunner runner(path, args);
    Result result;
    // The result is empty on a timeout; the code then keeps its start value, while the output
    // gathered so far is still copied for the failure message. The copy has to be taken here, as
    // the runner ends with this function.
    if (const auto code = runner.WaitForExit(20s))
        result.code = *code;
    result.output = runner.Output();
    return result;
}

Result RunCcctl(const std::vector<std::string>& args)
{
    // Standard input is whatever ProcessRunner gives the child. Tests that depend on the input use
    // RunCcctlWithInput instead.
    return RunProgram(CCCTL_BIN, args);
}

// Starts ccctl with standard input read from a file (a FIFO, a regular file, /dev/null); the
// shell execs it, so the runner's PID is ccctl's.
std::unique_ptr<ProcessRunner> StartCcctlWithInput(const std::vector<std::string>& args,
                                                   const std::string& inputPath)
{
    // The single quotes keep the shell from splitting or expanding an argument. They do not cope
    // with an argument or path that itself holds a single quote, so callers must not pass one.
    std::string command = std::string("exec '") + CCCTL_BIN + "'";
    for (const auto& a : args)
        command += " '" + a + "'";
    // The shell opens the input before it execs ccctl. For a FIFO that open blocks until a writer
    // appears, so ccctl itself does not start before OpenFifoForWriting has succeeded.
    command += " < '" + inputPath + "'";
    return std::make_unique<ProcessRunner>("/bin/sh", std::vector<std::string>{"-c", command});
}

// Runs ccctl with standard input read from a file.
Result RunCcctlWithInput(const std::vector<std::string>& args, const std::string& inputPath)
{
    const auto runner = StartCcctlWithInput(args, inputPath);
    Result result;
    if (const auto code = runner->WaitForExit(30s))
        result.code = *code;
    result.output = runner->Output();
    return result;
}

// A list of the kernel's congestion-control algorithms (a file of /proc/sys/net/ipv4).
std::vector<std::string> KernelAlgorithms(const std::string& file)
{
    std::ifstream in("/proc/sys/net/ipv4/" + file);
    // Splits the file at white space. A file that cannot be opened gives an empty list, not an
    // error, which is why the catalogue test first asserts that reno is in it.
    return {std::istream_iterator<std::string>(in), {}};
}

// ccctl's output with its long messages joined again: a line break followed by the indent of
// a continuation line becomes one space.
std::string Unwrapped(const std::string& text)
{
    // At least three spaces are required so that the numbered causes, indented by two, stay on
    // lines of their own: "a\n     b" becomes "a b", but "\n  2. no free pair" is left as it is
    // and can still be searched for with its indent.
    return std::regex_replace(text, std::regex("\n {3,}"), " ");
}

bool Contains(const std::vector<std::string>& list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::string Range(int base, int count)
{
    // Both ends belong to the range, hence the -1: Range(5000, 4) gives "5000-5003", room for two
    // pairs. The count must be at least 1, or the end falls below the start.
    return std::to_string(base) + "-" + std::to_string(base + count - 1);
}

// A server with the built-in catalogue, and a destination.
class Ccctl : public ::testing::Test
{
protected:
    // The tests of this fixture rely on these arguments for a loaded catalogue;
    // CcctlWithoutCatalogue starts a server with none of them and expects to be told that there is
    // no catalogue.
    Server server{std::nullopt, {"-system", "TestOS", "-writeconfig"}};
    Destination destination;

    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests below need
        // not check again that the server runs.
        ASSERT_TRUE(server.Ready()) << server.Output();
        ASSERT_GT(destination.Port(), 0);
    }

    // The server picks no fixed port as far as the tests are concerned: each one asks for the
    // port, in the HOST:PORT form that ccctl takes.
    std::string ServerArg() const { return "127.0.0.1:" + std::to_string(server.Port()); }
    std::string DestArg() const { return "127.0.0.1:" + std::to_string(destination.Port()); }
};

TEST_F(Ccctl, CatalogueMarksWhatTheKernelOfThisHostOffers)
{
    // Read from this machine's own /proc, which describes the server's kernel too because both run
    // on one host. The expected marks are computed from these lists, so the test holds on hosts
    // with different modules loaded.
    const auto available = KernelAlgorithms("tcp_available_congestion_control");
    const auto allowed = KernelAlgorithms("tcp_allowed_congestion_control");
    ASSERT_TRUE(Contains(available, "reno")) << "the kernel always has reno";

    // The entries as served.
    ControlClient control(server.Port());
    // Command 0 with an empty payload asks for the catalogue; the reply's payload is the XML
    // document from which the expected table is built.
    ASSERT_TRUE(control.Send(0, ""));
    const auto block = control.Read();
    ASSERT_TRUE(block);
    // The server serves one control client at a time, so this connection is given up before ccctl
    // makes its own. The block has been read and stays usable.
    control.Close();
    std::vector<std::pair<std::string, std::string>> entries;
    // Takes the two attributes of an entry as plain text, name first, with one space between them.
    // An entry written otherwise would be passed over without notice, which the count asserted
    // after the loop catches.
    const std::regex entry("ccName=\"([^\"]*)\" ccDescription=\"([^\"]*)\"");
    for (std::sregex_iterator m(block->payload.begin(), block->payload.end(), entry), end; m != end;
         ++m)
        entries.emplace_back((*m)[1], (*m)[2]);
    ASSERT_EQ(entries.size(), 14u) << block->payload;

    // Root may use every algorithm the kernel offers; another user only the allowed ones
    // ('!'), which setpriv shows where the tests run as root.
    struct Run
    {
        const char* who;
        std::string program;
        std::vector<std::string> args;
        // Decides the expected mark and legend: a privileged run is not bound by the kernel's
        // allowed list, so it should show no '!'.
        bool privileged;
    };
    const std::vector<std::string> args{"--server", ServerArg(), "catalogue"};
    // The first run has the rights of the test process itself; whether that is root is looked up,
    // not assumed.
    std::vector<Run> runs{{"this user", CCCTL_BIN, args, geteuid() == 0}};
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0)
    {
        // Gives up root's user, group and supplementary groups before ccctl starts. The whole
        // command line becomes setpriv, its three options, the ccctl binary and then the same
        // arguments as in the first run.
        std::vector<std::string> asNobody{"--reuid=65534", "--regid=65534", "--clear-groups",
                                          CCCTL_BIN};
        asNobody.insert(asNobody.end(), args.begin(), args.end());
        runs.push_back({"nobody", "/usr/bin/setpriv", asNobody, false});
    }
    for (const auto& run : runs)
    {
        const Result r = RunProgram(run.program, run.args);
        EXPECT_EQ(r.code, kExitOk) << run.who << ": " << r.output;
        EXPECT_NE(r.output.find(
                      "+ reno         Well known and widely used congestion control algorithm\n"),
                  std::string::npos)
            << run.who << ": " << r.output;
        for (const auto& [name, description] : entries)
        {
            // "default" is no algorithm name of the kernel and need not be in either list, so it
            // counts as both offered and usable by rule.
            const bool offered = name == "default" || Contains(available, name);
            const bool usable = run.privileged || name == "default" || Contains(allowed, name);
            char line[256];
            // A blank marks an entry the kernel does not offer, '+' one this user can use, '!' one
            // that is offered but not allowed. The name is padded to 12 columns: reno gives "+
            // reno", eight blanks of padding and one more, then the description.
            std::snprintf(line, sizeof line, "\n%c %-12s %s\n",
                          !offered ? ' '
                          : usable ? '+'
                                   : '!',
                          name.c_str(), description.c_str());
            // The expected line begins with a line break, which pins the mark to the first column.
            // The output gets one put in front so that its very first line can match as well.
            EXPECT_NE(("\n" + r.output).find(line), std::string::npos)
                << run.who << ": " << line << "in\n"
                << r.output;
        }
        // Collects, in the kernel's order, the offered algorithms that the catalogue lacks, with "
        // (!)" after those this user may not use. With foo allowed and bar not, the result is "foo
        // bar (!)". Where the catalogue covers everything it stays empty and the line is not
        // looked for.
        std::string beyond;
        for (const auto& name : available)
            if (std::none_of(entries.begin(), entries.end(),
                             [&](const auto& e) { return e.first == name; }))
                beyond += (beyond.empty() ? "" : " ") + name +
                          (run.privileged || Contains(allowed, name) ? "" : " (!)");
        if (!beyond.empty())
        {
            EXPECT_NE(
                r.output.find("The kernel also offers, outside the catalogue: " + beyond + "\n"),
                std::string::npos)
                << run.who << ": " << r.output;
        }
        EXPECT_NE(r.output.find("Any algorithm the kernel offers can be opened, listed in the "
                                "catalogue or not.\n"),
                  std::string::npos)
            << r.output;
        // Compares two truths: the legend must be there for an unprivileged run and must be absent
        // for a privileged one.
        EXPECT_EQ(r.output.find("! offered, but not in tcp_allowed_congestion_control") !=
                      std::string::npos,
                  !run.privileged)
            << run.who << ": the legend explains '!' where it can appear\n"
            << r.output;
    }
}

TEST_F(Ccctl, CatalogueXmlPrintsTheDocumentExactlyAsServed)
{
    ControlClient control(server.Port());
    ASSERT_TRUE(control.Send(0, ""));
    const auto block = control.Read();
    ASSERT_TRUE(block);
    control.Close();

    // RunProgram joins standard output and error, so the comparison below also fails on any extra
    // message, added line break or reformatting, not just on altered XML.
    const Result r = RunCcctl({"--server", ServerArg(), "catalogue", "--xml"});
    EXPECT_EQ(r.code, kExitOk);
    EXPECT_EQ(r.output, block->payload);
}

TEST(CcctlWithoutCatalogue, CatalogueSaysThatNoneIsLoaded)
{
    // Started without the arguments that the Ccctl fixture passes. An absent catalogue is an
    // answer, not an error, so the exit code expected is 0.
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
    // regex_match has to cover the whole output, so nothing may precede or follow the one line.
    // The time varies from run to run and is checked only for being a whole number.
    EXPECT_TRUE(std::regex_match(
        r.output, std::regex("echo from 127\\.0\\.0\\.1:" + std::to_string(server.Port()) +
                             " in [0-9]+ us\n")))
        << r.output;
}

TEST_F(Ccctl, OpenPrintsTheListenersAndHoldsThemUntilTerminated)
{
    // Each algorithm takes two neighbouring ports, in the order of the arguments: default gets
    // base and base + 1, reno gets base + 2 and base + 3.
    const int base = FindFreePortRange(4);
    ASSERT_GT(base, 0);
    ProcessRunner open(CCCTL_BIN, {"--server", ServerArg(), "open", "--dest", DestArg(), "--range",
                                   Range(base, 4), "default", "reno"});
    // The row of reno is the last one. Waiting for it means that the table is complete when it is
    // compared as a whole.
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

    // SIGTERM is the ordinary way to end "open", so the exit code expected is 0.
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
    // The closing bracket ends the array, so the output is complete from here on. With reno named
    // first this time, reno gets the lower pair, the reverse of the table test.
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

TEST(CcctlOpenLosesTheServer, SaysWhetherAnotherClientTookOverOrTheServerStopped)
{
    struct Case
    {
        const char* what;
        // Both cases end with the same exit code, so the message alone tells them apart.
        bool stopServer; // else a newer control client takes over
        const char* message;
    };
    const Case cases[] = {
        {"a newer control client", false,
         "another control client took over the server (it serves one at a time, the newest "
         "wins); the listeners are gone\n"},
        {"the server stopped", true, "the server stopped (nothing listens on its control port "},
    };
    for (const auto& c : cases)
    {
        // A fresh server for each case, since one case kills it and the other leaves it with a
        // different control client.
        Server server{std::nullopt, {"-system", "TestOS", "-writeconfig"}};
        ASSERT_TRUE(server.Ready()) << server.Output();
        const int base = FindFreePortRange(2);
        ASSERT_GT(base, 0);
        ProcessRunner open(CCCTL_BIN,
                           {"--server", "127.0.0.1:" + std::to_string(server.Port()), "open",
                            "--dest", "127.0.0.1:9", "--range", Range(base, 2), "reno"});
        ASSERT_TRUE(open.WaitForLine("reno", 10s)) << c.what << ": " << open.Output();
        // Lives outside the branch that fills it, so the newer client stays connected until ccctl
        // has ended. Inside the branch it would be closed at once, and ccctl might find the server
        // free again.
        std::optional<ControlClient> newer;
        // SIGKILL gives the server no chance to say goodbye; ccctl has to find out from the lost
        // connection and from the control port, where nothing listens any more.
        if (c.stopServer)
            ASSERT_EQ(kill(server.Process().Pid(), SIGKILL), 0);
        else
            ASSERT_TRUE(newer.emplace(server.Port()).Connected());
        EXPECT_EQ(open.WaitForExit(10s), kExitUnreachable) << c.what << ": " << open.Output();
        EXPECT_NE(Unwrapped(open.Output()).find(c.message), std::string::npos)
            << c.what << ": " << open.Output();
    }
}

TEST_F(Ccctl, OpenNamesTheAlgorithmsGivenTwice)
{
    // Three names but room for two pairs: the repeated reno gets no ports, so four are enough.
    const int base = FindFreePortRange(4);
    ASSERT_GT(base, 0);
    ProcessRunner open(CCCTL_BIN, {"--server", ServerArg(), "open", "--dest", DestArg(), "--range",
                                   Range(base, 4), "reno", "default", "reno"});
    // The trailing blank comes from the column padding of the table, so this waits for the row of
    // default and not for some other mention of it.
    ASSERT_TRUE(open.WaitForLine("default ", 10s)) << open.Output() << server.Output();
    EXPECT_NE(Unwrapped(open.Output())
                  .find("ccctl: reno named more than once: the server opens one pair "
                        "per name and answers a repeat without ports\n"),
              std::string::npos)
        << open.Output();
    ASSERT_EQ(kill(open.Pid(), SIGTERM), 0);
    EXPECT_EQ(open.WaitForExit(10s), kExitOk) << open.Output();
}

// A relay pair held open by "ccctl open" for ConnectRedirect clients.
class CcctlConnect : public Ccctl
{
protected:
    // Holds the pair for the whole test, as the listeners vanish when this process ends. Being a
    // member of the derived fixture, it is destroyed before the server and the destination of the
    // base.
    std::unique_ptr<ProcessRunner> open;
    int acceptPort = 0;
    int connectPort = 0;

    void SetUp() override
    {
        // Must come first: ServerArg and DestArg below need the running server and the bound
        // destination.
        Ccctl::SetUp();
        const int base = FindFreePortRange(2);
        ASSERT_GT(base, 0);
        open = std::make_unique<ProcessRunner>(
            CCCTL_BIN, std::vector<std::string>{"--server", ServerArg(), "open", "--json", "--dest",
                                                DestArg(), "--range", Range(base, 2), "reno"});
        ASSERT_TRUE(open->WaitForLine("]", 10s)) << open->Output() << server.Output();
        std::smatch m;
        // The match keeps iterators into this string, so it needs a name and must outlive m; a
        // search in the temporary from Output() would not even compile.
        const std::string text = open->Output();
        ASSERT_TRUE(std::regex_search(
            text, m, std::regex("\"accept_port\":([0-9]+),\"connect_port\":([0-9]+)")));
        // The ports are taken from what ccctl printed, not derived from base, so the tests use the
        // pair just as a script reading the JSON would.
        acceptPort = std::stoi(m[1]);
        connectPort = std::stoi(m[2]);
    }

    std::string RelayArg() const { return "127.0.0.1:" + std::to_string(connectPort); }
    std::string AcceptArg() const { return "127.0.0.1:" + std::to_string(acceptPort); }

    std::string WriteInput(const std::string& text)
    {
        const std::string path = server.Dir() + "/input";
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is handed out. A second call in the same test replaces the
        // first input.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

TEST_F(CcctlConnect, CopiesStandardInputToTheDestinationAndTheAnswerToStandardOutput)
{
    // Large enough to need several reads and flow control on the way.
    std::string input;
    // Every line has its own number, so a lost, repeated or swapped block changes the text and the
    // comparison notices. The loop stops at the first line that brings the size to 300000 bytes or
    // more.
    for (int i = 0; input.size() < 300000; ++i)
        input += "line " + std::to_string(i) + "\n";
    const std::string path = WriteInput(input);

    // The destination takes everything, answers with all of it reversed, then closes.
    std::string received;
    // Needs its own thread because RunCcctlWithInput blocks until ccctl has ended, and ccctl
    // cannot end before the destination has answered. On a failed accept or a short read the
    // thread returns early, which closes the connection and leaves the checks below to fail.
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
    // Without --wait, the end of the input does not end ccctl: it goes on copying the answer until
    // the destination closes, which happens when the thread's connection goes out of scope.
    const Result r = RunCcctlWithInput({"connect", RelayArg(), DestArg()}, path);
    // The thread writes to received, so it must be joined before the main thread reads it, and
    // before any path leaves the test.
    far.join();
    EXPECT_EQ(r.code, kExitOk);
    // EXPECT_TRUE instead of EXPECT_EQ, which would print both texts of some 300 KB on a failure.
    EXPECT_TRUE(received == input);
    EXPECT_TRUE(r.output == std::string(input.rbegin(), input.rend()))
        << r.output.size() << " bytes of output";
}

TEST_F(CcctlConnect, WaitEndsTheCopyAfterTheInputWhileThePeerStaysOpen)
{
    const std::string path = WriteInput("ping\n");
    // Declared outside the thread so that the connection outlives it. The peer thus stays open,
    // and what ends ccctl is the 0.5 s of --wait after the input.
    Fd held;
    std::thread far(
        [&]
        {
            held = destination.Accept(20s);
            // Exactly the five bytes of "ping\n"; the thread answers only once they have all
            // arrived.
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
    // The relay itself was reached and did answer, so this is a refusal and not an unreachable
    // relay. The code in the message is the one from the relay's reply.
    EXPECT_EQ(r.code, kExitRefused);
    EXPECT_NE(r.output.find("code 10061"), std::string::npos) << r.output;
}

TEST_F(CcctlConnect, AnAcceptRedirectPortIsToldByItsAnswer)
{
    // The destination echoes: the relay's address record comes back where connect expects
    // its status.
    std::thread far(
        [&]
        {
            Fd conn = destination.Accept(20s);
            // Two records of 12 bytes each arrive here, and both are echoed in the same order, so
            // the relay's own record is the first thing that connect reads.
            std::uint8_t records[2 * 12]; // the relay's, then the one connect sent
            if (conn.Valid() && RecvExact(conn.Get(), records, sizeof records, 20s))
            {
                SendAll(conn.Get(), records, sizeof records);
                // Keeps the connection open until ccctl has hung up, so that ccctl judges the
                // echoed bytes and not an early end of the connection.
                WaitClosed(conn.Get(), 20s);
            }
        });
    const Result r = RunCcctl({"connect", AcceptArg(), DestArg()});
    far.join();
    EXPECT_EQ(r.code, kExitRefused) << r.output;
    EXPECT_NE(Unwrapped(r.output).find("ccctl: the answer from " + AcceptArg() +
                                       " is not a relay's reply (status 2130706433, "),
              std::string::npos)
        << r.output;
    EXPECT_NE(Unwrapped(r.output).find(
                  AcceptArg() + " is probably the AcceptRedirect port of a pair, which passed this "
                                "request on to its fixed destination and relayed what came back; "
                                "use the ConnectServerPort that 'ccctl open' prints.\n"),
              std::string::npos)
        << r.output;
    // The false status must not also be reported as a failed connection to the destination, which
    // would send the user to look in the wrong place.
    EXPECT_EQ(r.output.find("could not connect"), std::string::npos) << r.output;
}

TEST_F(CcctlConnect, ALongSilenceIsExplainedWhileTheWaitGoesOn)
{
    // An AcceptRedirect port whose destination never answers: nothing ever comes back.
    ProcessRunner ccctl(CCCTL_BIN, {"connect", AcceptArg(), DestArg()});
    // Held open and silent to the end of the test; closing it would give ccctl an end of
    // connection to report in place of the long wait.
    Fd far = destination.Accept(10s);
    ASSERT_TRUE(far.Valid());
    // The notice has to appear while ccctl is still running, so the output is watched here instead
    // of being read after the exit.
    ASSERT_TRUE(ccctl.WaitForLine("ccctl: no reply from " + AcceptArg(), 15s)) << ccctl.Output();
    EXPECT_NE(Unwrapped(ccctl.Output()).find("; still waiting. "), std::string::npos)
        << ccctl.Output();
    EXPECT_NE(Unwrapped(ccctl.Output()).find(DestArg() + " does not answer yet"), std::string::npos)
        << ccctl.Output();
    EXPECT_NE(Unwrapped(ccctl.Output()).find(AcceptArg() + " is not a ConnectRedirect listener"),
              std::string::npos)
        << ccctl.Output();
    // No answer had come yet, so the interruption gives code 2. Once the connection through the
    // relay stands, the same signal gives 0, as the test of the quiet wait expects.
    ASSERT_EQ(kill(ccctl.Pid(), SIGINT), 0);
    EXPECT_EQ(ccctl.WaitForExit(10s), kExitUnreachable) << ccctl.Output();
    EXPECT_NE(ccctl.Output().find("interrupted before an answer came"), std::string::npos)
        << ccctl.Output();
}

// The fields of /proc/PID/stat after the command name, from the state on; they stay readable
// until the process is reaped. The name in parentheses may hold spaces, so they are counted
// from its closing parenthesis.
std::vector<std::string> StatFields(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // Searches from the end because the name may hold a closing parenthesis as well: in "42 (a) b)
    // S 1" the last one is the right one, and the first field after it is "S". For a process that
    // is gone the text is empty and so is the result.
    const auto nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos)
        return {};
    std::istringstream fields(text.substr(nameEnd + 1));
    return {std::istream_iterator<std::string>(fields), {}};
}

// CPU time (user and system) that a process has used.
std::optional<std::chrono::milliseconds> CpuTime(pid_t pid)
{
    // Positions count from the state, which is the third field of the stat line and has index 0
    // here. User time is field 14 and system time field 15, hence 14 - 3 = 11 and 15 - 3 = 12.
    constexpr std::size_t kUserTime = 11, kSystemTime = 12;
    const auto field = StatFields(pid);
    if (field.size() <= kSystemTime)
        return std::nullopt;
    // The kernel counts in clock ticks. Multiplying first keeps the precision: at 100 ticks a
    // second, 7 ticks are 7 * 1000 / 100 = 70 ms.
    const long long ticks = std::stoll(field[kUserTime]) + std::stoll(field[kSystemTime]);
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

bool IsZombie(pid_t pid)
{
    // State Z means that the process has ended but its parent has not collected it. The answer is
    // also false once it has been collected, because the entry in /proc is then gone.
    const auto field = StatFields(pid);
    return !field.empty() && field[0] == "Z";
}

// Opens a FIFO for writing once its reader has opened it.
Fd OpenFifoForWriting(const std::string& path)
{
    Fd fd;
    WaitUntil(
        [&]
        {
            // With O_NONBLOCK the open fails at once while no reader has the FIFO open, so it can
            // be retried within a time limit; a blocking open could hang the test. O_CLOEXEC keeps
            // the write end out of programs started meanwhile, where it would hold back the end of
            // the input. After 10 s the caller gets an invalid descriptor and must check it.
            fd = Fd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            return fd.Valid();
        },
        10s);
    return fd;
}

TEST_F(CcctlConnect, AfterTheInputEndsItWaitsQuietlyAndEndsOnAStopOrAtWait)
{
    // A waiting ccctl uses next to no CPU; one that spins uses all it gets.
    constexpr double kMostCpuShare = 0.1;
    constexpr auto kWatched = 1500ms;
    enum class Input
    {
        Pipe,
        File,
        DevNull
    };
    struct Case
    {
        const char* what;
        Input input;
        int signal; // 0: --wait ends it
    };
    const Case cases[] = {
        {"pipe, SIGINT", Input::Pipe, SIGINT},
        {"pipe, SIGTERM", Input::Pipe, SIGTERM},
        {"pipe, --wait", Input::Pipe, 0},
        {"file, SIGINT", Input::File, SIGINT},
        {"file, SIGTERM", Input::File, SIGTERM},
        {"file, --wait", Input::File, 0},
        {"/dev/null, SIGINT", Input::DevNull, SIGINT},
        {"/dev/null, SIGTERM", Input::DevNull, SIGTERM},
        {"/dev/null, --wait", Input::DevNull, 0},
    };
    const std::string fifo = server.Dir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string file = WriteInput("hi\n");
    for (const auto& c : cases)
    {
        std::vector<std::string> args{"connect", RelayArg(), DestArg()};
        if (c.signal == 0)
            args.insert(args.end(), {"--wait", "1.5"});
        const std::string path = c.input == Input::Pipe   ? fifo
                                 : c.input == Input::File ? file
                                                          : "/dev/null";
        const auto ccctl = StartCcctlWithInput(args, path);
        if (c.input == Input::Pipe)
        {
            Fd writer = OpenFifoForWriting(fifo);
            ASSERT_TRUE(writer.Valid()) << c.what;
            ASSERT_EQ(write(writer.Get(), "hi\n", 3), 3) << c.what;
        } // the writer closes: the end of the input
        Fd far = destination.Accept(10s);
        ASSERT_TRUE(far.Valid()) << c.what << ": " << ccctl->Output() << "\nServer:\n"
                                 << server.Output();
        if (c.input != Input::DevNull)
        {
            char text[3];
            ASSERT_TRUE(RecvExact(far.Get(), text, sizeof text, 10s)) << c.what;
            EXPECT_EQ(std::string(text, sizeof text), "hi\n") << c.what;
        }
        // The input has been read to its end (or the reply is on its way): from here on
        // ccctl only waits, for the peer that stays open.
        std::this_thread::sleep_for(200ms);
        const auto cpuBefore = CpuTime(ccctl->Pid());
        const auto wallBefore = std::chrono::steady_clock::now();
        ASSERT_TRUE(cpuBefore) << c.what;
        if (c.signal != 0)
        {
            std::this_thread::sleep_for(kWatched);
        }
        else
        {
            EXPECT_TRUE(WaitUntil([&] { return IsZombie(ccctl->Pid()); }, 10s))
                << c.what << ": --wait did not end it";
        }
        const auto cpuAfter = CpuTime(ccctl->Pid());
        const auto wall = std::chrono::steady_clock::now() - wallBefore;
        ASSERT_TRUE(cpuAfter) << c.what;
        EXPECT_LT(std::chrono::duration<double>(*cpuAfter - *cpuBefore).count(),
                  kMostCpuShare * std::chrono::duration<double>(wall).count())
            << c.what << ": CPU time while waiting";
        if (c.signal != 0)
        {
            ASSERT_EQ(kill(ccctl->Pid(), c.signal), 0);
        }
        EXPECT_EQ(ccctl->WaitForExit(10s), kExitOk) << c.what << ": " << ccctl->Output();
    }
}

TEST_F(Ccctl, RefusalsExitWithThreeAndNameTheLikelyCauses)
{
    // Two ports are room for one pair, which makes the second case fail: reno and default together
    // need four.
    const int base = FindFreePortRange(2);
    ASSERT_GT(base, 0);
    const std::string range = Range(base, 2);
    struct Case
    {
        const char* what;
        // Given without --server, which the loop puts in front. The expected messages also pin the
        // order of the causes: a name the kernel lacks puts the algorithm first, while names that
        // are all offered put the ports first.
        std::vector<std::string> args;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"an algorithm the kernel does not offer",
         {"open", "--dest", DestArg(), "--range", range, "reno", "nosuchalgo"},
         {"  1. an algorithm that the server's kernel does not offer (not in "
          "/proc/sys/net/ipv4/tcp_available_congestion_control: load its module, modprobe "
          "tcp_NAME) or may not use",
          "; the kernel of this host, where the server runs, does not offer nosuchalgo (it "
          "offers ",
          "  2. no free pair of ports in the range " + range + ": each algorithm needs two ports",
          "\"CControlConnection: no free pair of ports in " + range + " for algorithm reno\""}},
        {"a range too small for the pairs",
         {"open", "--dest", DestArg(), "--range", range, "reno", "default"},
         {"  1. no free pair of ports in the range " + range + ": each algorithm needs two ports",
          "  2. unlikely here: an algorithm that the server's kernel does not offer",
          "the kernel of this host, where the server runs, offers and allows every algorithm "
          "named."}},
        {"the default range, named",
         {"open", "--dest", DestArg(), "nosuchalgo"},
         {"  2. no free pair of ports in the range 2000-4999 (the default; --range sets "
          "another)"}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> args{"--server", ServerArg()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = RunCcctl(args);
        EXPECT_EQ(r.code, kExitRefused) << c.what << ": " << r.output;
        // Searching backwards from position 0 can match at the very start only, so this checks a
        // prefix: the refusal must be the first thing printed.
        EXPECT_EQ(r.output.rfind("ccctl: the server refused the command (it closed the connection "
                                 "without an answer).\nCauses, the likeliest first:\n",
                                 0),
                  0u)
            << c.what << ": " << r.output;
        for (const auto& m : c.messages)
            EXPECT_NE(Unwrapped(r.output).find(m), std::string::npos)
                << c.what << ": " << m << "\nin\n"
                << r.output;
        EXPECT_NE(r.output.find("The server's output has a line that names the exact cause"),
                  std::string::npos)
            << c.what << ": " << r.output;
    }
}

TEST_F(Ccctl, UnreachableServerOrRelayExitsWithTwo)
{
    // Kept for the whole test so that its port goes on refusing connections in all the cases.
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
        // Every case has at least three arguments, so args[2] exists. It names the command for
        // most of them; for connect it is the destination.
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
        // Kept open and unanswered until the end of the pass, so that the signal is what ends the
        // wait. A closed connection would lead ccctl to report something else.
        Fd held = silent.Accept(10s);
        ASSERT_TRUE(held.Valid()) << args[2];
        // The first bytes of its request say that it is past starting up and connecting:
        // it waits for the answer from here on.
        std::uint8_t first = 0;
        ASSERT_TRUE(RecvExact(held.Get(), &first, 1, 10s)) << args[2];
        ASSERT_EQ(kill(ccctl.Pid(), SIGTERM), 0);
        // The connection was made, yet the code is 2: without an answer the other side counts as
        // not reached.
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
        // Only the first four columns matter: slot number, local address, remote address and
        // state, where 02 is SYN_SENT. The comparison yields 0 or 1, which is added to the count.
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
        // Taken anew for each case, since the listener's own pending connections are in the table
        // too and only a rise above them can show ccctl's attempt.
        const int before = SynSentTo(port); // the listener's own fillers
        ProcessRunner ccctl(CCCTL_BIN, args);
        // A new entry proves that ccctl is inside its connect, not still starting up. The signal
        // then has to break off a connect in progress, unlike in the test before, where the
        // connection stands and the answer is missing.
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
        // A part of the expected message. It matters besides the exit code because all these cases
        // share code 1, and it shows that the intended check made the complaint and not another
        // one.
        const char* message;
    };
    // No server or relay is started for these cases. Expecting code 1 and not 2 means that the
    // arguments have to be rejected before a connection is tried.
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
        // The arguments joined for the failure message, which would otherwise not tell which row
        // failed; for the first row it is empty.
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
        // False for connect alone, which talks to a relay port and so cannot displace the control
        // client that holds the listeners.
        bool warnsOfTakeOver; // the command connects to the control port
    };
    const Case cases[] = {
        {{"--help"}, "usage: ccctl [--server HOST:PORT] COMMAND", true},
        {{"-h"}, "usage: ccctl [--server HOST:PORT] COMMAND", true},
        {{"help"}, "usage: ccctl [--server HOST:PORT] COMMAND", true},
        {{"catalogue", "--help"}, "usage: ccctl [--server HOST:PORT] catalogue [--xml]", true},
        {{"echo", "-h"}, "usage: ccctl [--server HOST:PORT] echo", true},
        {{"open", "--help"}, "usage: ccctl [--server HOST:PORT] open --dest", true},
        {{"connect", "--help"}, "usage: ccctl connect RELAYHOST:PORT DEST:PORT", false},
        // Help wins over arguments that would fail, and needs no server.
        {{"--server", "127.0.0.1:1", "open", "nosuchalgo", "--help"},
         "usage: ccctl [--server HOST:PORT] open",
         true},
    };
    for (const auto& c : cases)
    {
        const Result r = RunCcctl(c.args);
        EXPECT_EQ(r.code, kExitOk) << c.usage << "\n" << r.output;
        // The usage must open the output, so that no complaint about the other arguments comes
        // before it.
        EXPECT_EQ(r.output.rfind(c.usage, 0), 0u) << r.output;
        // Demands the warning where it applies and its absence where it does not, so a help text
        // with the warning pasted into every command would fail at connect.
        EXPECT_EQ(r.output.find("serves one control client at a time, and the newest "
                                "wins") != std::string::npos,
                  c.warnsOfTakeOver)
            << r.output;
        if (c.warnsOfTakeOver)
        {
            EXPECT_NE(r.output.find("ends a running 'ccctl open' against"), std::string::npos)
                << r.output;
        }
    }
}
} // namespace
