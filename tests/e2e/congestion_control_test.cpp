/*
 * Checks that both TCP sockets of a relayed pair run the congestion control algorithm their
 * listener was given, by asking the kernel through ss. The fixture sends one command that lists
 * the algorithms the kernel offers plus "default", and keeps the listening ports from the answer.
 * Its tests then open one connection per algorithm through those ports. Index i ties an algorithm
 * to its ports, so the two lists must keep the same order. A last test, with a server of its own,
 * covers an algorithm name the kernel does not know.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::string ReadFirstLine(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string Run(const std::string& command)
{
    std::string output;
    // A failed popen gives the same empty string as a command that prints nothing, so callers
    // cannot tell the two apart.
    if (FILE* p = popen(command.c_str(), "r"))
    {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            output.append(buf, n);
        pclose(p);
    }
    return output;
}

bool HaveSs()
{
    // When ss is missing, the shell complains on stderr only, which is discarded; the output is
    // then empty and the search fails.
    return Run("ss -V 2>/dev/null").find("ss") != std::string::npos;
}

// The algorithm that ss reports for the established loopback socket with these ports (its
// information line starts with the algorithm's name); empty when there is no such socket.
std::string AlgorithmOf(int localPort, int remotePort)
{
    const std::string out =
        Run("ss -tinH state established src 127.0.0.1:" + std::to_string(localPort) +
            " dst 127.0.0.1:" + std::to_string(remotePort) + " 2>/dev/null");
    const auto lineEnd = out.find('\n');
    if (lineEnd == std::string::npos)
        return "";
    // lineEnd + 1 is at most out.size(), so substr cannot throw even when the newline is the last
    // character; the word list is then empty.
    const auto words = Words(out.substr(lineEnd + 1));
    return words.empty() ? "" : words[0];
}

int PeerPort(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// One pair per algorithm the kernel offers, plus "default", on one server.
class CongestionControl : public ::testing::Test
{
protected:
    Server server;
    Destination destination;
    std::unique_ptr<ControlClient> control;
    std::vector<std::string> algorithms;
    std::vector<std::pair<int, int>> ports; // accept, connect per algorithm

    void SetUp() override
    {
        if (!HaveSs())
            GTEST_SKIP() << "ss (iproute2) is not installed: cannot read a socket's algorithm";
        ASSERT_TRUE(server.Ready()) << server.Output();
        algorithms = Words(ReadFirstLine("/proc/sys/net/ipv4/tcp_available_congestion_control"));
        algorithms.push_back("default");
        // Each algorithm takes two neighbouring ports, one per redirect mode: with three names the
        // range sent is base to base + 5.
        const int base = FindFreePortRange(static_cast<int>(algorithms.size()) * 2);
        ASSERT_GT(base, 0);
        control = std::make_unique<ControlClient>(server.Port());
        ASSERT_TRUE(control->Send(
            1, Command(std::to_string(base) + "-" +
                           std::to_string(base + static_cast<int>(algorithms.size()) * 2 - 1),
                       "127.0.0.1:" + std::to_string(destination.Port()), algorithms)));
        const auto answer = control->Read();
        ASSERT_TRUE(answer) << server.Output();
        // A missing attribute becomes port 0, so the failure shows at the connect in the test and
        // not as an exception from stoi.
        for (std::size_t i = 0; i < algorithms.size(); ++i)
            ports.emplace_back(
                std::stoi(AnswerAttr(answer->payload, static_cast<int>(i), "AcceptServerPort")
                              .value_or("0")),
                std::stoi(AnswerAttr(answer->payload, static_cast<int>(i), "ConnectServerPort")
                              .value_or("0")));
    }

    // gtest runs this even after SetUp skipped or failed, so control may still be null, which
    // reset() accepts. The control connection is dropped before the server is asked whether it is
    // back to its baseline.
    void TearDown() override
    {
        control.reset();
        if (server.Ready())
        {
            EXPECT_TRUE(server.BackToBaseline()) << server.Usage();
        }
    }

    static std::string Expected(const std::string& algorithm)
    {
        // "default" is not a kernel name; it stands for whatever the system setting holds at this
        // moment.
        return algorithm == "default" ? ReadFirstLine("/proc/sys/net/ipv4/tcp_congestion_control")
                                      : algorithm;
    }
};

TEST_F(CongestionControl, BothSocketsOfAnAcceptRedirectPairRunTheListenersAlgorithm)
{
    for (std::size_t i = 0; i < algorithms.size(); ++i)
    {
        SCOPED_TRACE(algorithms[i]);
        Fd client = ConnectLoopback(ports[i].first);
        ASSERT_TRUE(client.Valid());
        Fd far = destination.Accept();
        ASSERT_TRUE(far.Valid());
        std::uint8_t header[12];
        // The client has sent nothing, so these 12 bytes come from the relay itself. Waiting for
        // them shows that it has handled the new pair before ss is asked.
        ASSERT_TRUE(RecvExact(far.Get(), header, sizeof header, 10s));
        // Both ends of a loopback connection are visible to ss, so the relay's port must come
        // first in each lookup: its listening port towards the client, its outgoing port towards
        // the destination. Swapped, the lookup would report the test's own socket.
        EXPECT_EQ(AlgorithmOf(ports[i].first, LocalPort(client.Get())), Expected(algorithms[i]));
        EXPECT_EQ(AlgorithmOf(PeerPort(far.Get()), destination.Port()), Expected(algorithms[i]));
    }
}

TEST_F(CongestionControl, BothSocketsOfAConnectRedirectPairRunTheListenersAlgorithm)
{
    for (std::size_t i = 0; i < algorithms.size(); ++i)
    {
        SCOPED_TRACE(algorithms[i]);
        Fd client = ConnectLoopback(ports[i].second);
        ASSERT_TRUE(client.Valid());
        // In this mode the client names the destination, so the header has to be sent before there
        // is any connection for Accept to return.
        const Bytes header =
            RedirectHeaderBytes(0, 0, kLoopback, static_cast<std::uint16_t>(destination.Port()));
        ASSERT_TRUE(SendAll(client.Get(), header.data(), header.size()));
        Fd far = destination.Accept();
        ASSERT_TRUE(far.Valid());
        const auto reply = ReadConnectReply(client.Get(), 10s);
        ASSERT_TRUE(reply && reply->first == 0);
        EXPECT_EQ(AlgorithmOf(ports[i].second, LocalPort(client.Get())), Expected(algorithms[i]));
        EXPECT_EQ(AlgorithmOf(PeerPort(far.Get()), destination.Port()), Expected(algorithms[i]));
    }
}

TEST(CongestionControlRefusal, UnknownAlgorithmIsRefusedWithTheReasonAndNothingConnects)
{
    Server server;
    ASSERT_TRUE(server.Ready()) << server.Output();
    Destination destination;
    // A single algorithm still needs a range of two ports, base and base + 1.
    const int base = FindFreePortRange(2);
    ASSERT_GT(base, 0);
    ControlClient control(server.Port());
    ASSERT_TRUE(control.Send(1, Command(std::to_string(base) + "-" + std::to_string(base + 1),
                                        "127.0.0.1:" + std::to_string(destination.Port()),
                                        {"nosuchalgo"})));
    EXPECT_FALSE(control.Read(5s)) << "a refused command gets no answer";
    EXPECT_TRUE(server.WaitForLine(
        "Error setting congestion control option in server socket for algorithm nosuchalgo"))
        << server.Output();
    // The kernel's reason follows the message.
    EXPECT_TRUE(server.WaitForLine("No such file or directory")) << server.Output();
    EXPECT_TRUE(IsRefused(base)) << "no listener may stay";
    EXPECT_FALSE(destination.Accept(300ms).Valid()) << "no outgoing connection may be made";
}
} // namespace
