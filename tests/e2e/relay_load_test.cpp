/*
 * Drives a real server over loopback with one port-range command, then measures what is left once
 * many connections have ended. Each test waits for the command's answer before connecting, and
 * accepts one destination socket for every client socket. The first test pumps streams both ways
 * through 100 pairs and compares hashes; the second holds 1500 idle pairs and compares resident
 * memory and threads. Both drop their sockets before the last check, since open connections would
 * still hold server resources.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

TEST(RelayLoad, HundredConnectionsMoveMegabytesBothWaysAndLeaveNothingBehind)
{
    constexpr int kConnections = 100;
    // The sizes differ so that swapped directions would show. 100 connections at 2 MiB up and 3
    // MiB down put 500 MiB through the server.
    constexpr std::size_t kUp = 2 << 20;
    constexpr std::size_t kDown = 3 << 20;
    Server server;
    ASSERT_TRUE(server.Ready()) << server.Output();
    Destination destination;
    const int base = FindFreePortRange(2);
    ControlClient control(server.Port());
    ASSERT_TRUE(
        control.Send(1, Command(std::to_string(base) + "-" + std::to_string(base + 1),
                                "127.0.0.1:" + std::to_string(destination.Port()), {"reno"})));
    const auto answer = control.Read();
    ASSERT_TRUE(answer);
    ASSERT_EQ(AnswerAttr(answer->payload, 0, "AcceptServerPort"), std::to_string(base));

    // Every client is matched to its destination connection by the client port
    // that the address header carries.
    std::vector<Fd> clients;
    std::map<int, Fd> byClientPort;
    for (int i = 0; i < kConnections; ++i)
    {
        clients.push_back(ConnectLoopback(base));
        ASSERT_TRUE(clients.back().Valid()) << i;
        Fd far = destination.Accept(20s);
        ASSERT_TRUE(far.Valid()) << i;
        std::uint8_t raw[12];
        // These 12 bytes must come off the stream here; left unread, they would count as payload
        // and spoil the hash.
        ASSERT_TRUE(RecvExact(far.Get(), raw, sizeof raw, 20s)) << i;
        byClientPort[DecodeHeader(raw).peerPort] = std::move(far);
    }
    std::vector<PumpEnd> ends;
    for (int i = 0; i < kConnections; ++i)
    {
        // at() throws when no header named this client's local port, so a wrong peer port ends the
        // test here.
        Fd& far = byClientPort.at(LocalPort(clients[i].Get()));
        // The client sits at index 2i and its destination at 2i + 1, with mirrored sizes; the hash
        // checks below rely on this order.
        ends.push_back({clients[i].Get(), 1000u + i, kUp, kDown});
        ends.push_back({far.Get(), 5000u + i, kDown, kUp});
    }
    ASSERT_TRUE(PumpAll(ends, 400s));
    for (int i = 0; i < kConnections; ++i)
    {
        EXPECT_EQ(ends[2 * i].receivedHash, ends[2 * i + 1].sentHash) << i;
        EXPECT_EQ(ends[2 * i + 1].receivedHash, ends[2 * i].sentHash) << i;
    }
    clients.clear();
    byClientPort.clear();
    control.Close();
    EXPECT_TRUE(server.BackToBaseline(30s)) << server.Usage();
}
} // namespace

namespace
{
TEST(RelayLoad, MemoryComesBackOnceTheThreadsOfABurstHaveGone)
{
    const char* pszRss = std::getenv("CCSERVER_SOAK_RSS");
    // Only the exact value "0" skips; unset or any other value runs the test.
    if (pszRss != nullptr && std::string(pszRss) == "0")
        GTEST_SKIP() << "an instrumented build: its allocator keeps freed memory on purpose";
    constexpr int kPairs = 1500;
    constexpr int kPairsBetweenReads = 100;
    // Parked threads leave after 10 s without work.
    constexpr auto kThreadsLeave = 40s;
    Server server;
    ASSERT_TRUE(server.Ready()) << server.Output();
    Destination destination(kPairs);
    const int base = FindFreePortRange(2);
    ControlClient control(server.Port());
    ASSERT_TRUE(
        control.Send(1, Command(std::to_string(base) + "-" + std::to_string(base + 1),
                                "127.0.0.1:" + std::to_string(destination.Port()), {"reno"})));
    ASSERT_TRUE(control.Read());
    const pid_t pid = server.Process().Pid();
    const int threadsBefore = CountAllThreads(pid);
    // Read after the answer, so that handling the command already counts in the baseline.
    const long rssBefore = VmRssKb(pid);

    std::vector<Fd> clients;
    std::vector<Fd> far;
    for (int i = 0; i < kPairs; ++i)
    {
        clients.push_back(ConnectLoopback(base));
        far.push_back(destination.Accept(20s));
        ASSERT_TRUE(clients.back().Valid() && far.back().Valid()) << i;
        // Lines the server cannot write wait in its memory: read them now and then.
        if (i % kPairsBetweenReads == 0)
            server.Count("");
    }
    const long rssPeak = VmRssKb(pid);
    clients.clear();
    far.clear();
    // Every parked thread gone; sockets that still linger in their close may keep the one
    // thread that serves them.
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            server.Count("");
            const int all = CountAllThreads(pid);
            // Equal counts mean that no parked thread is left. With 4 threads before, 5 in all
            // still pass and 6 do not.
            return all == CountThreads(pid) && all <= threadsBefore + 1;
        },
        kThreadsLeave))
        << CountAllThreads(pid) << " threads, " << threadsBefore << " before";
    const long rssAfter = VmRssKb(pid);
    std::printf("VmRSS before %ld kB, with %d idle pairs %ld kB, after %ld kB\n", rssBefore, kPairs,
                rssPeak, rssAfter);
    // The bound is relative: 6000 kB before allows up to 12000 kB after.
    EXPECT_LE(rssAfter, 2 * rssBefore) << "peak " << rssPeak << " kB";
}
} // namespace
