// "-norecord": AcceptRedirect pairs become plain TCP forwards that unmodified programs can use.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

// Bytes the destination reads ahead of the client's own data in default mode. They have to be
// taken off the stream in full, or the greeting comparison would start inside the record.
constexpr std::size_t kRecordSize = 12;

TEST(PlainForward, DestinationGetsTheAddressRecordOnlyWithoutTheSwitch)
{
    // Both cases run the same steps against a fresh relay and differ only in whether a record is
    // read before the greeting.
    const struct
    {
        std::vector<std::string> args;
        bool record;
    } cases[] = {{{}, true}, {{"-norecord"}, false}};
    const std::string greeting = "GET / HTTP/1.0\r\n\r\n";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.record ? "default" : "-norecord");
        RelayPairServer pair(c.args);
        ASSERT_TRUE(pair.Ready()) << pair.server.Output();
        Fd client = ConnectLoopback(pair.acceptPort);
        ASSERT_TRUE(client.Valid());
        // The port the kernel gave the client's end. The record must name it as the peer, which
        // tells the destination who really connected, since its own socket only shows the relay.
        const int clientPort = LocalPort(client.Get());
        ASSERT_TRUE(SendAll(client.Get(), greeting));
        Fd far = pair.destination.Accept();
        ASSERT_TRUE(far.Valid());
        if (c.record)
        {
            std::uint8_t record[kRecordSize];
            ASSERT_TRUE(RecvExact(far.Get(), record, sizeof record, 10s));
            const Header header = DecodeHeader(record);
            EXPECT_EQ(header.peerIp, kLoopback);
            EXPECT_EQ(header.peerPort, clientPort);
            EXPECT_EQ(header.targetPort, pair.acceptPort);
        }
        // With "-norecord" these 18 bytes must be the very first ones to arrive. A record still
        // sent in front would shift them and fail the comparison.
        std::string first(greeting.size(), '\0');
        ASSERT_TRUE(RecvExact(far.Get(), first.data(), first.size(), 10s));
        EXPECT_EQ(first, greeting);
    }
}

TEST(PlainForward, BothModesRelayWholeStreamsAndCountOnlyTheClientsBytes)
{
    RelayPairServer pair({"-norecord", "-stats"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    // The two sizes differ so that swapped counters would show: each mode has to report "
    // up=300000 down=4000".
    constexpr std::size_t kUp = 300000;
    constexpr std::size_t kDown = 4000;
    for (const bool acceptRedirect : {true, false})
    {
        SCOPED_TRACE(acceptRedirect ? "AcceptRedirect" : "ConnectRedirect");
        ASSERT_GT(pair.Relay(acceptRedirect, kUp, kDown), 0) << pair.server.Output();
    }
    // The server writes its output from another process, so both stats lines, one per relayed
    // connection, are awaited before their figures are compared.
    ASSERT_TRUE(WaitUntil([&] { return pair.server.Count("stats: ") == 2; }, 10s))
        << pair.server.Output();
    const std::string expected = " up=" + std::to_string(kUp) + " down=" + std::to_string(kDown);
    EXPECT_EQ(pair.server.Count(expected), 2u) << pair.server.Output();
}

// The algorithm of the relay's outgoing sockets towards port, as ss reports them.
std::string OutgoingAlgorithms(int port)
{
    // For port 5201 the filter is 'dport = :5201', which selects sockets whose remote end is that
    // port. That leaves out the listening program's own accepted sockets, which have it as their
    // local port. With -i, ss adds the algorithm and byte counters, and -H drops the heading.
    ProcessRunner ss("/bin/sh", {"-c", "ss -tniH 'dport = :" + std::to_string(port) + "'"});
    ss.WaitForExit(10s);
    return ss.Output();
}

TEST(PlainForward, UnmodifiedIperf3RunsThroughTheRelayWithTheListenersAlgorithm)
{
    if (std::system("command -v iperf3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "iperf3 is not installed (tools/test.sh installs it)";
    const int iperfPort = FindFreeTcpPort();
    const int base = FindFreePortRange(2);
    ASSERT_GT(iperfPort, 0);
    ASSERT_GT(base, 0);
    // With -1 the iperf3 server ends after one client, and --forceflush makes the "Server
    // listening" line arrive at once instead of staying in a buffer.
    ProcessRunner iperfServer("/usr/bin/iperf3",
                              {"-s", "-1", "--forceflush", "-p", std::to_string(iperfPort)});
    ASSERT_TRUE(iperfServer.WaitForLine("Server listening", 10s)) << iperfServer.Output();

    Server server(std::nullopt, {"-norecord"});
    ASSERT_TRUE(server.Ready()) << server.Output();
    ControlClient control(server.Port());
    // reno is never the kernel's default, so finding it proves the relay set it.
    ASSERT_TRUE(control.Send(1, Command(std::to_string(base) + "-" + std::to_string(base + 1),
                                        "127.0.0.1:" + std::to_string(iperfPort), {"reno"})));
    const auto answer = control.Read();
    ASSERT_TRUE(answer);
    // A missing attribute becomes 0 and fails the check below with the answer printed, where
    // std::stoi would throw on empty text.
    const int acceptPort =
        std::stoi(AnswerAttr(answer->payload, 0, "AcceptServerPort").value_or("0"));
    ASSERT_GT(acceptPort, 0) << answer->payload;

    ProcessRunner iperfClient(
        "/usr/bin/iperf3",
        {"-c", "127.0.0.1", "-p", std::to_string(acceptPort), "-t", "2", "-b", "200M"});
    std::string during;
    // The sockets can be seen only while the two-second run lasts. Polling stops once ss shows
    // acknowledged bytes, and that last sample stays in during for the checks after the client has
    // ended.
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            during = OutgoingAlgorithms(iperfPort);
            return during.find("bytes_acked") != std::string::npos;
        },
        10s));
    const auto code = iperfClient.WaitForExit(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << iperfClient.Output();
    EXPECT_NE(iperfClient.Output().find("receiver"), std::string::npos) << iperfClient.Output();
    // iperf3 opens a control and a data connection to the same port, so the sample can hold
    // several sockets. Finding reno on one is not enough; the check for cubic rules out another
    // one that was left on it.
    EXPECT_NE(during.find(" reno "), std::string::npos) << during;
    EXPECT_EQ(during.find("cubic"), std::string::npos) << during;
}
} // namespace
