#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

// A server, a control client with one "reno" pair towards a destination.
class RelayConnection : public ::testing::Test
{
protected:
    Server server;
    Destination destination;
    // Held by pointer because it can connect only once SetUp has found the server ready, and has
    // to be gone before TearDown checks the baseline.
    std::unique_ptr<ControlClient> control;
    int acceptPort = 0;
    int connectPort = 0;

    void SetUp() override
    {
        ASSERT_TRUE(server.Ready()) << server.Output();
        ASSERT_GT(destination.Port(), 0);
        const int base = FindFreePortRange(4);
        ASSERT_GT(base, 0);
        control = std::make_unique<ControlClient>(server.Port());
        ASSERT_TRUE(
            control->Send(1, Command(std::to_string(base) + "-" + std::to_string(base + 3),
                                     "127.0.0.1:" + std::to_string(destination.Port()), {"reno"})));
        const auto answer = control->Read();
        ASSERT_TRUE(answer) << server.Output();
        acceptPort = std::stoi(AnswerAttr(answer->payload, 0, "AcceptServerPort").value_or("0"));
        connectPort = std::stoi(AnswerAttr(answer->payload, 0, "ConnectServerPort").value_or("0"));
        // The tests rely on the pair being the first two ports of the range; a server that stepped
        // over one would fail here and not later in a confusing place.
        ASSERT_EQ(acceptPort, base) << answer->payload;
        ASSERT_EQ(connectPort, base + 1) << answer->payload;
    }

    void TearDown() override
    {
        // The pair and its listeners live as long as the control connection, so the server cannot
        // return to its baseline until this client is gone.
        control.reset();
        EXPECT_TRUE(server.BackToBaseline()) << server.Usage();
    }

    // Connects through the ConnectRedirect listener to the destination; the
    // client and destination ends once the success reply has come.
    std::pair<Fd, Fd> ConnectThrough(int targetPort)
    {
        Fd client = ConnectLoopback(connectPort);
        EXPECT_TRUE(client.Valid());
        // The peer fields are left zero, as the relay takes its destination from the target
        // fields.
        const Bytes header =
            RedirectHeaderBytes(0, 0, kLoopback, static_cast<std::uint16_t>(targetPort));
        EXPECT_TRUE(SendAll(client.Get(), header.data(), header.size()));
        Fd far = destination.Accept();
        EXPECT_TRUE(far.Valid());
        // The reply comes ahead of relayed data on the same stream. It must be read here, or a
        // test would find it in front of the destination's bytes.
        const auto reply = ReadConnectReply(client.Get(), 10s);
        EXPECT_TRUE(reply && reply->first == 0);
        return {std::move(client), std::move(far)};
    }
};

TEST_F(RelayConnection, AcceptRedirectSendsTheAddressHeaderThenRelaysBothWays)
{
    Fd client = ConnectLoopback(acceptPort);
    ASSERT_TRUE(client.Valid());
    Fd far = destination.Accept();
    ASSERT_TRUE(far.Valid());
    std::uint8_t raw[12];
    ASSERT_TRUE(RecvExact(far.Get(), raw, sizeof raw, 10s));
    const Header header = DecodeHeader(raw);
    EXPECT_EQ(header.peerIp, kLoopback);
    // The record describes the client's connection to the relay: the peer is the client's own end
    // and the target is the relay's accept port, not the destination's port.
    EXPECT_EQ(header.peerPort, LocalPort(client.Get()));
    EXPECT_EQ(header.targetIp, kLoopback);
    EXPECT_EQ(header.targetPort, acceptPort);

    // The two ends mirror each other, 3 MiB one way and 5 MiB the other. Each end's received hash
    // must equal the other's sent hash, so a lost, changed or reordered byte shows up.
    std::vector<PumpEnd> ends{{client.Get(), 11, 3 << 20, 5 << 20},
                              {far.Get(), 12, 5 << 20, 3 << 20}};
    ASSERT_TRUE(PumpAll(ends, 120s));
    EXPECT_EQ(ends[0].receivedHash, ends[1].sentHash);
    EXPECT_EQ(ends[1].receivedHash, ends[0].sentHash);

    // The client leaves: the destination's side is closed too.
    client.Close();
    EXPECT_TRUE(WaitClosed(far.Get(), 10s));
    EXPECT_TRUE(server.WaitForLine("Close", 5s));
}

TEST_F(RelayConnection, ConnectRedirectTakesAHeaderInPiecesAndKeepsEarlyBytesInOrder)
{
    Fd client = ConnectLoopback(connectPort);
    ASSERT_TRUE(client.Valid());
    const Bytes header =
        RedirectHeaderBytes(0, 0, kLoopback, static_cast<std::uint16_t>(destination.Port()));
    // Pieces of 5, 5 and 2 bytes make up the 12-byte header. The destination is probed before each
    // one, that is after 0, 5 and 10 bytes, and must see no connection.
    for (auto [from, size] : {std::pair{0, 5}, std::pair{5, 5}, std::pair{10, 2}})
    {
        // No connection is made before the header is complete.
        EXPECT_FALSE(destination.Accept(100ms).Valid());
        ASSERT_TRUE(SendAll(client.Get(), header.data() + from, static_cast<std::size_t>(size)));
    }
    // Sent before the reply: must reach the destination first, in order.
    ASSERT_TRUE(SendAll(client.Get(), std::string("early bytes")));
    Fd far = destination.Accept();
    ASSERT_TRUE(far.Valid());
    const auto reply = ReadConnectReply(client.Get(), 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, 0u);
    char early[11];
    // Read before pumping starts, since these 11 bytes are not part of what the pump hashes.
    ASSERT_TRUE(RecvExact(far.Get(), early, sizeof early, 10s));
    EXPECT_EQ(std::string(early, sizeof early), "early bytes");

    std::vector<PumpEnd> ends{{client.Get(), 21, 4 << 20, 2 << 20},
                              {far.Get(), 22, 2 << 20, 4 << 20}};
    ASSERT_TRUE(PumpAll(ends, 120s));
    EXPECT_EQ(ends[0].receivedHash, ends[1].sentHash);
    EXPECT_EQ(ends[1].receivedHash, ends[0].sentHash);

    // The destination leaves: the client's side is closed too.
    far.Close();
    EXPECT_TRUE(WaitClosed(client.Get(), 10s));
}

TEST_F(RelayConnection, DestinationThatClosesFirstStillDeliversWhatItSent)
{
    auto [client, far] = ConnectThrough(destination.Port());
    ASSERT_TRUE(client.Valid() && far.Valid());
    // The destination closes right after handing over 200000 bytes, so the relay may see the end
    // while much of it still waits for the client. It has to deliver the rest before closing that
    // side.
    const std::string last(200000, 'z');
    ASSERT_TRUE(SendAll(far.Get(), last));
    far.Close();
    std::string got(last.size(), '\0');
    ASSERT_TRUE(RecvExact(client.Get(), got.data(), got.size(), 10s));
    EXPECT_EQ(got, last);
    EXPECT_TRUE(WaitClosed(client.Get(), 10s));
}

enum class Target
{
    Closed,      // nobody listens
    OwnListener, // one of the server's own relay listeners
    ControlPort, // the server's own control port
};

struct RefusedCase
{
    const char* name;
    Target target;
    const char* text; // in the failure reply and the server's line
};

TEST_F(RelayConnection, RefusedDestinationGetsTheFailureReply)
{
    const RefusingPort closedPort;
    const RefusedCase cases[] = {
        {"nobody listens", Target::Closed, "WSAECONNREFUSED - Connection refused"},
        {"own relay listener", Target::OwnListener, "one of this server's own ports"},
        {"own control port", Target::ControlPort, "one of this server's own ports"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fd client = ConnectLoopback(connectPort);
        ASSERT_TRUE(client.Valid());
        const int target = c.target == Target::OwnListener   ? acceptPort
                           : c.target == Target::ControlPort ? server.Port()
                                                             : closedPort.Port();
        const Bytes header =
            RedirectHeaderBytes(0, 0, kLoopback, static_cast<std::uint16_t>(target));
        ASSERT_TRUE(SendAll(client.Get(), header.data(), header.size()));
        const auto reply = ReadConnectReply(client.Get(), 10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->first, 10061u);
        EXPECT_NE(reply->second.find(c.text), std::string::npos) << reply->second;
        EXPECT_TRUE(WaitClosed(client.Get(), 10s));
        EXPECT_TRUE(server.WaitForLine(c.text, 5s)) << server.Output();
    }
    // The relay never connected to itself, and the control client is still the current one.
    EXPECT_EQ(server.Count("CCCtrlConn::Notify_Accepted()"), 3u) << server.Output();
    EXPECT_EQ(server.Count("CControlConnection::Notify_Accepted()"), 1u) << server.Output();
    ASSERT_TRUE(control->Send(7, ""));
    EXPECT_TRUE(control->Read());
}

TEST_F(RelayConnection, AcceptRedirectToTheControlPortIsRefusedAsALoop)
{
    // A second pair whose destination is the server's own control port.
    const int base = FindFreePortRange(2);
    ASSERT_GT(base, 0);
    ASSERT_TRUE(
        control->Send(1, Command(std::to_string(base) + "-" + std::to_string(base + 1),
                                 "127.0.0.1:" + std::to_string(server.Port()), {"default"})));
    const auto answer = control->Read();
    ASSERT_TRUE(answer);
    ASSERT_EQ(AnswerAttr(answer->payload, 0, "AcceptServerPort"), std::to_string(base));
    Fd client = ConnectLoopback(base);
    ASSERT_TRUE(client.Valid());
    EXPECT_TRUE(WaitClosed(client.Get(), 10s));
    EXPECT_TRUE(server.WaitForLine(
        "127.0.0.1:" + std::to_string(server.Port()) + " is one of this server's own ports", 5s))
        << server.Output();
    // No second control client came, so the session and its listeners stay.
    EXPECT_EQ(server.Count("CControlConnection::Notify_Accepted()"), 1u) << server.Output();
    ASSERT_TRUE(control->Send(7, ""));
    EXPECT_TRUE(control->Read());
    EXPECT_FALSE(IsRefused(base));
}

TEST_F(RelayConnection, ZeroTargetIsRefusedWithoutConnecting)
{
    Fd client = ConnectLoopback(connectPort);
    // Only the target is zero; the peer fields are filled in, so the refusal cannot be due to an
    // empty header.
    const Bytes header = RedirectHeaderBytes(kLoopback, 1, 0, 0);
    ASSERT_TRUE(SendAll(client.Get(), header.data(), header.size()));
    EXPECT_TRUE(WaitClosed(client.Get(), 10s));
    EXPECT_TRUE(server.WaitForLine("Bad connect to param in ConnectTo redirect (0.0.0.0:0)", 5s));
    // Shows that the relay did not fall back to the destination given in the command.
    EXPECT_FALSE(destination.Accept(200ms).Valid());
}

TEST_F(RelayConnection, AcceptRedirectToItsOwnListenerIsRefusedNotLooped)
{
    // A second pair whose destination is its own accept listener.
    const int base = FindFreePortRange(2);
    ASSERT_GT(base, 0);
    ASSERT_TRUE(control->Send(1, Command(std::to_string(base) + "-" + std::to_string(base + 1),
                                         "127.0.0.1:" + std::to_string(base), {"default"})));
    const auto answer = control->Read();
    ASSERT_TRUE(answer);
    ASSERT_EQ(AnswerAttr(answer->payload, 0, "AcceptServerPort"), std::to_string(base));
    for (int i = 0; i < 2; ++i)
    {
        Fd client = ConnectLoopback(base);
        ASSERT_TRUE(client.Valid());
        EXPECT_TRUE(WaitClosed(client.Get(), 10s));
    }
    // One connecting side per client, and the listener is still there. Clients can repeat
    // loops at will, so their lines come one in ten seconds: the second is held back.
    EXPECT_EQ(server.Count("ar: connecting to 127.0.0.1:" + std::to_string(base)), 1u);
    EXPECT_FALSE(IsRefused(base));
}

TEST_F(RelayConnection, DroppedListenerClosesItsRelayedConnections)
{
    auto [client, far] = ConnectThrough(destination.Port());
    ASSERT_TRUE(client.Valid() && far.Valid());
    // Same algorithm, another destination: the pair is dropped and remade.
    Destination other;
    // Looked up while the old pair still listens, so the new pair gets other ports and the
    // refusals checked at the end concern the old pair alone.
    const int base = FindFreePortRange(2);
    ASSERT_TRUE(control->Send(1, Command(std::to_string(base) + "-" + std::to_string(base + 1),
                                         "127.0.0.1:" + std::to_string(other.Port()), {"reno"})));
    const auto answer = control->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(AnswerAttr(answer->payload, 0, "AcceptServerPort"), std::to_string(base));
    // Both ends of the old connection must close, although neither of them did anything and the
    // control connection stays open.
    EXPECT_TRUE(WaitClosed(client.Get(), 10s));
    EXPECT_TRUE(WaitClosed(far.Get(), 10s));
    EXPECT_TRUE(server.WaitForLine("OnTimer(0)", 5s));
    EXPECT_TRUE(WaitUntil([&] { return IsRefused(acceptPort) && IsRefused(connectPort); }, 10s));
}

TEST_F(RelayConnection, ControlClientLeavingClosesItsRelays)
{
    auto [client, far] = ConnectThrough(destination.Port());
    ASSERT_TRUE(client.Valid() && far.Valid());
    // Closes the connection but keeps the object, which TearDown resets later. The relayed
    // connection and both listeners must go with it.
    control->Close();
    EXPECT_TRUE(WaitClosed(client.Get(), 10s));
    EXPECT_TRUE(WaitClosed(far.Get(), 10s));
    EXPECT_TRUE(WaitUntil([&] { return IsRefused(acceptPort) && IsRefused(connectPort); }, 10s));
}

TEST_F(RelayConnection, NewerControlClientClosesTheOlderOnesRelays)
{
    auto [client, far] = ConnectThrough(destination.Port());
    ASSERT_TRUE(client.Valid() && far.Valid());
    // Connecting is enough to displace the older client; nothing has been sent yet when its
    // connection and relays are expected to close.
    ControlClient newer(server.Port());
    EXPECT_TRUE(control->WaitClosed());
    EXPECT_TRUE(WaitClosed(client.Get(), 10s));
    EXPECT_TRUE(WaitClosed(far.Get(), 10s));
    // The newer client must still be served after the older one's relays have been taken down.
    ASSERT_TRUE(newer.Send(7, ""));
    EXPECT_TRUE(newer.Read());
}
} // namespace
