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

TEST(ConsoleOutput, AFloodOfRefusedClientsWritesAFewLinesAndCountsTheRest)
{
    RelayPairServer pair({"-allow", "127.0.0.1/32"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    constexpr int kRefused = 2000;
    for (int i = 0; i < kRefused; ++i)
    {
        Fd stranger = ConnectFrom("127.0.0.2", "127.0.0.1", pair.acceptPort);
        ASSERT_TRUE(stranger.Valid()) << i;
    }
    const std::string refused = "CCCtrlServer: relayed client 127.0.0.2:";
    // Once the ten seconds are over the rest are counted, without another refusal.
    ASSERT_TRUE(pair.server.WaitForLine("CCCtrlServer: relayed client refusals: ", 30s))
        << pair.server.Output().substr(0, 2000);
    const std::size_t nLines = pair.server.Count(refused);
    EXPECT_GE(nLines, 1u);
    // The flood may span a second period under load; never one line a refusal.
    EXPECT_LE(nLines, 3u);
    const std::string output = pair.server.Output();
    std::uint64_t nCounted = 0;
    for (std::size_t at = output.find("relayed client refusals: "); at != std::string::npos;
         at = output.find("relayed client refusals: ", at + 1))
        nCounted +=
            std::stoull(output.substr(at + std::string("relayed client refusals: ").size()));
    // Every refusal is either written or counted (the last period's count may still be due).
    EXPECT_LE(nLines + nCounted, static_cast<std::uint64_t>(kRefused));
    EXPECT_GE(nLines + nCounted, static_cast<std::uint64_t>(kRefused) / 2);
}
} // namespace
