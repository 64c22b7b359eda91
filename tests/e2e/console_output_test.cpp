// Console output: a standard output that takes nothing holds up nobody, and the lines that
// outsiders can cause come at most one in ten seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

// Connects batch clients through the ConnectRedirect listener towards a port that refuses,
// and waits for each failure reply: every pair writes its lines before it answers.
bool FailedConnects(RelayPairServer& pair, int nPort, int nBatch)
{
    const Bytes header = RedirectHeaderBytes(0, 0, kLoopback, static_cast<std::uint16_t>(nPort));
    std::vector<Fd> clients;
    for (int i = 0; i < nBatch; ++i)
    {
        clients.push_back(ConnectLoopback(pair.connectPort));
        if (!clients.back().Valid() || !SendAll(clients.back().Get(), header.data(), header.size()))
            return false;
    }
    for (const Fd& client : clients)
        if (!ReadConnectReply(client.Get(), 10s))
            return false;
    return true;
}

TEST(ConsoleOutput, AStalledStandardOutputHoldsUpNeitherTheControlPortNorTheRelay)
{
    RelayPairServer pair({});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    const RefusingPort refusing;
    // From here the test reads none of the server's output: the pipe fills, then the
    // console's queue, and what follows is dropped. Several times what both hold.
    constexpr int kBatches = 60;
    constexpr int kBatch = 50;
    for (int i = 0; i < kBatches; ++i)
        ASSERT_TRUE(FailedConnects(pair, refusing.Port(), kBatch)) << "batch " << i;

    // Relaying goes on, and so does the control port: a new control client is served.
    EXPECT_GT(pair.Relay(false, 100000, 100000), 0);
    EXPECT_GT(pair.Relay(true, 100000, 100000), 0);
    ControlClient newcomer(pair.server.Port());
    ASSERT_TRUE(newcomer.Connected());
    ASSERT_TRUE(newcomer.Send(7, ""));
    EXPECT_TRUE(newcomer.Read(10s)) << "the control server did not answer";

    // Read again: the lines that could not be queued are counted in one line.
    EXPECT_TRUE(pair.server.WaitForLine("lines lost while standard output took nothing", 30s));
    EXPECT_EQ(pair.server.Count("lines lost while standard output took nothing"), 1u);
}

// Adds up the counts of the lines "WHAT: N more not written in the last 10 s".
std::uint64_t CountedLines(const std::string& output, const std::string& what)
{
    const std::string head = what + ": ";
    std::uint64_t nCounted = 0;
    for (std::size_t at = output.find(head); at != std::string::npos;
         at = output.find(head, at + 1))
        nCounted += std::stoull(output.substr(at + head.size()));
    return nCounted;
}

TEST(ConsoleOutput, FloodsThatOutsidersCauseWriteOneLineInTenSecondsAndCountTheRest)
{
    RelayPairServer pair({"-allow", "127.0.0.1/32"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    constexpr int kFlood = 1000;
    const Bytes loopHeader =
        RedirectHeaderBytes(0, 0, kLoopback, static_cast<std::uint16_t>(pair.acceptPort));
    for (int i = 0; i < kFlood; ++i)
    {
        // Clients outside -allow, of a relay listener and of the control port, and a client
        // asking for a loop through the own listeners.
        Fd stranger = ConnectFrom("127.0.0.2", "127.0.0.1", pair.acceptPort);
        ASSERT_TRUE(stranger.Valid()) << i;
        Fd controlStranger = ConnectFrom("127.0.0.2", "127.0.0.1", pair.server.Port());
        ASSERT_TRUE(controlStranger.Valid()) << i;
        Fd looper = ConnectLoopback(pair.connectPort);
        ASSERT_TRUE(looper.Valid()) << i;
        ASSERT_TRUE(SendAll(looper.Get(), loopHeader.data(), loopHeader.size()));
        ASSERT_TRUE(ReadConnectReply(looper.Get(), 10s)) << i;
    }
    const struct
    {
        std::string line;
        std::string what;
    } sources[] = {
        {"CCCtrlServer: relayed client 127.0.0.2:", "CCCtrlServer: relayed client refusals"},
        {"CControlServer: control client 127.0.0.2:", "CControlServer: control client refusals"},
        {"cr: connecting to 127.0.0.1:" + std::to_string(pair.acceptPort),
         "CCCtrlConn: refused loops through the own listeners"},
    };
    for (const auto& source : sources)
    {
        SCOPED_TRACE(source.what);
        // Once the ten seconds are over the held-back lines are counted, without another
        // one coming: every line of the flood is written or counted.
        EXPECT_TRUE(WaitUntil(
            [&]
            {
                return pair.server.Count(source.line) +
                           CountedLines(pair.server.Output(), source.what) ==
                       static_cast<std::uint64_t>(kFlood);
            },
            30s))
            << pair.server.Count(source.line) << " written, "
            << CountedLines(pair.server.Output(), source.what) << " counted";
        // One a period: the flood may span a second period under load, never one line each.
        EXPECT_GE(pair.server.Count(source.line), 1u);
        EXPECT_LE(pair.server.Count(source.line), 3u);
    }
    // The refused control clients took nothing over: the session that opened the listeners
    // still holds them.
    EXPECT_GT(pair.Relay(true, 1000, 1000), 0) << pair.server.Output();
}

std::size_t Occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A server whose descriptor limit is low, holding a listener pair to a destination.
class ScarceServer
{
public:
    static constexpr std::size_t kLimit = 64;

    ScarceServer()
        : m_Runner("/usr/bin/prlimit",
                   {"--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit),
                    CCSERVER_BIN, std::to_string(m_nPort)},
                   "/tmp")
    {
        if (!m_Runner.WaitForLine("CControlServer: Ready...", 10s) || m_nBase <= 0)
            return;
        m_Control = std::make_unique<ControlClient>(m_nPort);
        m_bReady =
            m_Control->Send(1, Command(std::to_string(m_nBase) + "-" + std::to_string(m_nBase + 1),
                                       "127.0.0.1:" + std::to_string(m_Destination.Port()),
                                       {"default"})) &&
            m_Control->Read();
    }
    bool Ready() const { return m_bReady; }
    // The pairs so far and the server's open descriptors, for a failure's message.
    std::string Usage() const
    {
        return std::to_string(m_Clients.size()) + " clients, " + std::to_string(m_Far.size()) +
               " relayed, " + std::to_string(CountOpenDescriptors(m_Runner.Pid())) +
               " descriptors open\n";
    }
    // Everything the server printed so far, after reading what is there.
    const std::string& Output()
    {
        m_Runner.WaitForLine("\x01 never", 1ms);
        return m_Runner.Output();
    }

    // Adds relayed pairs one at a time, each waited for until the server has dealt with it
    // (relayed, closed, or stopped), until stop holds; false when a client was not dealt with.
    bool FillUntil(const std::function<bool()>& stop)
    {
        while (!stop())
        {
            m_Clients.push_back(ConnectLoopback(m_nBase));
            if (!m_Clients.back().Valid())
                return false;
            const int client = m_Clients.back().Get();
            const std::size_t relayed = m_Far.size();
            if (!WaitUntil(
                    [&]
                    {
                        if (Fd accepted = m_Destination.Accept(1ms); accepted.Valid())
                            m_Far.push_back(std::move(accepted));
                        return stop() || m_Far.size() > relayed || WaitClosed(client, 0ms);
                    },
                    kSettleLimit))
                return false;
        }
        return true;
    }
    // Closes every pair, then relays a connection now and then until the shortage is over:
    // it ends with the first success after a quiet second.
    bool Release(const std::function<bool()>& over)
    {
        m_Clients.clear();
        m_Far.clear();
        return WaitUntil(
            [&]
            {
                const Fd probe = ConnectLoopback(m_nBase);
                const Fd accepted = m_Destination.Accept(100ms);
                m_Runner.WaitForLine("\x01 never", 200ms);
                return over();
            },
            kSettleLimit);
    }

private:
    // Far beyond what a pair's set-up takes on a loaded machine.
    static constexpr auto kSettleLimit = 60s;

    const int m_nPort = FindFreeTcpPort();
    const int m_nBase = FindFreePortRange(2);
    ProcessRunner m_Runner;
    Destination m_Destination{1024};
    std::unique_ptr<ControlClient> m_Control;
    bool m_bReady = false;
    std::vector<Fd> m_Clients;
    std::vector<Fd> m_Far;
};

TEST(ConsoleOutput, DescriptorShortagesWithinTenSecondsWriteOneEpisodeAndCountTheRest)
{
    // The period of the lines that outsiders can cause.
    constexpr auto kRatePeriod = 10s;
    const auto start = std::chrono::steady_clock::now();
    ScarceServer server;
    ASSERT_TRUE(server.Ready()) << server.Output();
    const std::string told = "Out of descriptors";
    const std::string over = "Descriptors available again";
    const std::string counted = "Descriptor shortage episodes";
    const auto count = [&](const std::string& what) { return Occurrences(server.Output(), what); };

    // The first episode is told, and so is its end.
    ASSERT_TRUE(server.FillUntil([&] { return count(told) > 0; }))
        << server.Usage() << server.Output();
    ASSERT_TRUE(server.Release([&] { return count(over) > 0; }))
        << server.Usage() << server.Output();
    // The second, within the same ten seconds, is held back: it shows as a count once the
    // period is over.
    ASSERT_TRUE(server.FillUntil([&] { return count(counted + ": ") > 0 || count(told) > 1; }))
        << server.Usage() << server.Output();
    if (count(told) > 1)
    {
        // A second line is right only when the second episode began after the period.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_GE(elapsed, kRatePeriod) << "a second shortage was told within the period:\n"
                                        << server.Output();
        GTEST_SKIP() << "the machine took longer than the period to make the second shortage";
    }
    EXPECT_EQ(count(told), 1u) << server.Output();
    EXPECT_EQ(count(over), 1u) << server.Output();
    EXPECT_GE(CountedLines(server.Output(), counted), 1u) << server.Output();
}
} // namespace
