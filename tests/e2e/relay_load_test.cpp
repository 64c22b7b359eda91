#include <gtest/gtest.h>

#include <chrono>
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
        ASSERT_TRUE(RecvExact(far.Get(), raw, sizeof raw, 20s)) << i;
        byClientPort[DecodeHeader(raw).peerPort] = std::move(far);
    }
    std::vector<PumpEnd> ends;
    for (int i = 0; i < kConnections; ++i)
    {
        Fd& far = byClientPort.at(LocalPort(clients[i].Get()));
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
