// "-bind", "-allow" and "-allowdest": who may use the relay, and where to.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

constexpr int kExitBadSwitch = 2;
// The Windows Sockets number for a forbidden access. The relay reports it in its connect reply,
// beside the text "Permission denied".
constexpr std::uint32_t kWsaeAccess = 10013;

TEST(AccessControl, BadValuesStopTheStartWithAMessageNamingTheSwitch)
{
    const struct
    {
        std::vector<std::string> args;
        // What the server prints after its "ccserver: " prefix; it also labels the case in a
        // failure trace.
        std::string message;
    } cases[] = {
        {{"-allow", "10.0.0.0/33"}, "-allow 10.0.0.0/33: want IPv4 networks"},
        {{"-allow", "10.0.0.0/8,"}, "-allow 10.0.0.0/8,: want IPv4 networks"},
        {{"-allowdest", "nowhere"}, "-allowdest nowhere: want IPv4 networks"},
        {{"-bind", "nowhere"}, "-bind nowhere: not an IPv4 address"},
        {{"-bind", "192.0.2.1"}, "-bind 192.0.2.1: not an address of this host"},
        {{"-bind"}, "-bind needs a value"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{std::to_string(FindFreeTcpPort())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessRunner runner(CCSERVER_BIN, args, "/tmp");
        const auto code = runner.WaitForExit(10s);
        // A process still running after ten seconds gives no code, so this must stop the test
        // before the code is dereferenced.
        ASSERT_TRUE(code) << runner.Output();
        EXPECT_EQ(*code, kExitBadSwitch);
        EXPECT_NE(runner.Output().find("ccserver: " + c.message), std::string::npos)
            << runner.Output();
        EXPECT_EQ(runner.Output().find("Ready"), std::string::npos) << runner.Output();
    }
}

TEST(AccessControl, BindListensOnTheOneAddressOnly)
{
    RelayPairServer pair({"-bind", "127.0.0.1"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    for (const int port : {pair.server.Port(), pair.acceptPort, pair.connectPort})
        EXPECT_FALSE(ConnectFrom("127.0.0.1", "127.0.0.2", port).Valid()) << port;
    EXPECT_GT(pair.Relay(false, 1000, 1000), 0);
    EXPECT_GT(pair.Relay(true, 1000, 1000), 0);
}

TEST(AccessControl, ClientsOutsideAllowAreClosedAtOnceAndDisplaceNobody)
{
    RelayPairServer pair({"-allow", "127.0.0.1/32"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();

    // A stranger on the control port: closed, and the current client keeps its listeners.
    Fd stranger = ConnectFrom("127.0.0.2", "127.0.0.1", pair.server.Port());
    ASSERT_TRUE(stranger.Valid());
    EXPECT_TRUE(WaitClosed(stranger.Get(), 5s));
    EXPECT_TRUE(pair.server.WaitForLine("CControlServer: control client 127.0.0.2:", 5s))
        << pair.server.Output();
    ASSERT_TRUE(pair.control->Send(7, ""));
    EXPECT_TRUE(pair.control->Read(5s)) << "the current control client was displaced";

    // A stranger on a relay listener: closed with nothing connected for it.
    for (const int port : {pair.acceptPort, pair.connectPort})
    {
        Fd relayed = ConnectFrom("127.0.0.2", "127.0.0.1", port);
        ASSERT_TRUE(relayed.Valid());
        EXPECT_TRUE(WaitClosed(relayed.Get(), 5s)) << port;
    }
    EXPECT_FALSE(pair.destination.Accept(500ms).Valid());
    // Refusals of relayed clients write one line in ten seconds; the second is held back.
    EXPECT_EQ(pair.server.Count("CCCtrlServer: relayed client 127.0.0.2:"), 1u)
        << pair.server.Output();
    EXPECT_GT(pair.Relay(true, 1000, 1000), 0) << pair.server.Output();
}

TEST(AccessControl, DestinationsOutsideAllowdestAreRefusedWithoutAConnect)
{
    // The pair's own destination is on 127.0.0.1; 127.0.0.2 is outside.
    RelayPairServer pair({"-allowdest", "127.0.0.1"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();

    Fd client = ConnectLoopback(pair.connectPort);
    // kLoopback + 1 is 0x7F000002, that is 127.0.0.2. The port is the one of the real destination,
    // so only the address can cause the refusal.
    const Bytes header = RedirectHeaderBytes(0, 0, kLoopback + 1,
                                             static_cast<std::uint16_t>(pair.destination.Port()));
    ASSERT_TRUE(SendAll(client.Get(), header.data(), header.size()));
    const auto reply = ReadConnectReply(client.Get(), 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, kWsaeAccess);
    EXPECT_NE(reply->second.find("Permission denied"), std::string::npos) << reply->second;
    // The relay logs this line when it starts a connect, so its absence shows that the address was
    // checked first.
    EXPECT_EQ(pair.server.Output().find("connecting to 127.0.0.2"), std::string::npos);
    EXPECT_GT(pair.Relay(false, 1000, 1000), 0) << pair.server.Output();

    // A command towards a refused destination fails like any failed command.
    const int base = FindFreePortRange(2);
    // This client takes the place of the pair's control client, whose listeners may go with it.
    // The relay check above therefore has to come first.
    ControlClient control(pair.server.Port());
    ASSERT_TRUE(control.Send(1, Command(std::to_string(base) + "-" + std::to_string(base + 1),
                                        "10.1.2.3:5001", {"reno"})));
    EXPECT_TRUE(control.WaitClosed());
    EXPECT_TRUE(pair.server.WaitForLine("destination 10.1.2.3 is outside -allowdest", 5s))
        << pair.server.Output();
    EXPECT_TRUE(pair.server.WaitForLine("relay command failed (4)", 5s));
    // The failed command must leave no listener behind on the port it asked for.
    EXPECT_TRUE(IsRefused(base));
}

TEST(AbandonedConnect, AClientThatLeavesBeforeTheDestinationAnswersEndsTheConnectAtOnce)
{
    RelayPairServer pair({});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    const pid_t pid = pair.server.Process().Pid();
    // Taken while the pair is idle, before the client connects, so a return to this number means
    // that the thread serving the client has ended.
    const int threadsBefore = CountThreads(pid);
    // Has to outlive the checks below: closing this listener would end the pending connect by
    // itself, and the test would pass for the wrong reason.
    const NoAnswerListener silent;
    Fd client = ConnectLoopback(pair.connectPort);
    const Bytes header =
        RedirectHeaderBytes(0, 0, kLoopback, static_cast<std::uint16_t>(silent.Port()));
    ASSERT_TRUE(SendAll(client.Get(), header.data(), header.size()));
    // Waiting for this line makes sure that the client leaves while the connect is under way, not
    // before the header has been read.
    ASSERT_TRUE(pair.server.WaitForLine("cr: connecting to", 5s));
    client.Close();
    // Without the fix the pair's thread stays until the system gives the connect up.
    EXPECT_TRUE(pair.server.WaitForLine("Client left before the destination answered", 5s))
        << pair.server.Output();
    // The pair's thread no longer waits for the connect.
    EXPECT_TRUE(WaitUntil([&] { return CountThreads(pid) == threadsBefore; }, 5s))
        << pair.server.Usage();
}
} // namespace
