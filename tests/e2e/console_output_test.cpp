// Console output: a standard output that takes nothing holds up nobody, and the lines that
// outsiders can cause come at most one in ten seconds.
#include <gtest/gtest.h>

#include <chrono>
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
        // A client outside -allow, and a client asking for a loop through the own listeners.
        Fd stranger = ConnectFrom("127.0.0.2", "127.0.0.1", pair.acceptPort);
        ASSERT_TRUE(stranger.Valid()) << i;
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
}
} // namespace
