// "-maxpairs N": at most N relayed pairs at once, which bounds the storm of two servers
// whose listeners lead to each other.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

const std::string kRefusalLine = "relayed client refused: ";

TEST(PairLimit, BeyondTheLimitAcceptRedirectIsClosedAndConnectRedirectGetsAFailureReply)
{
    RelayPairServer pair({"-maxpairs", "1"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    RelayedConnection held = pair.Connect(true);
    ASSERT_TRUE(held.Valid()) << pair.server.Output();

    Fd closed = ConnectLoopback(pair.acceptPort);
    ASSERT_TRUE(closed.Valid());
    EXPECT_TRUE(WaitClosed(closed.Get(), 10s));

    Fd refused = ConnectLoopback(pair.connectPort);
    ASSERT_TRUE(refused.Valid());
    const Bytes header =
        RedirectHeaderBytes(0, 0, kLoopback, static_cast<std::uint16_t>(pair.destination.Port()));
    ASSERT_TRUE(SendAll(refused.Get(), header.data(), header.size()));
    const auto reply = ReadConnectReply(refused.Get(), 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, 10061u);
    EXPECT_NE(reply->second.find("limit of relayed pairs at once (-maxpairs 1)"), std::string::npos)
        << reply->second;
    EXPECT_TRUE(WaitClosed(refused.Get(), 10s));
    // Neither got a connection, and two refusals within 10 s make one line.
    EXPECT_FALSE(pair.destination.Accept(200ms).Valid());
    EXPECT_EQ(pair.server.Count(kRefusalLine), 1u) << pair.server.Output();

    // Once the held pair has ended, its place serves the next client.
    held.client.Close();
    // The client's side, which holds the place, goes before the destination's.
    ASSERT_TRUE(WaitClosed(held.far.Get(), 10s));
    EXPECT_GT(pair.Relay(false, 1000, 1000), 0) << pair.server.Output();
}

TEST(PairLimit, BadValuesStopTheStart)
{
    char dir[] = "/tmp/ccserver-maxpairs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const char* value : {"0", "-3", "many", "8x", ""})
    {
        SCOPED_TRACE(value);
        const int port = FindFreeTcpPort();
        std::vector<std::string> args{std::to_string(port), "-maxpairs"};
        if (*value != '\0')
            args.push_back(value);
        ProcessRunner runner(CCSERVER_BIN, args, dir);
        EXPECT_EQ(runner.WaitForExit(10s), 2) << runner.Output();
        EXPECT_NE(runner.Output().find("-maxpairs wants a number of pairs"), std::string::npos)
            << runner.Output();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Two servers whose listeners lead to each other: A's AcceptRedirect destination is B's
// ConnectRedirect listener. A's address record is a valid ConnectRedirect header naming
// A's own listener, so every relayed connection makes the next one.
class Ring
{
public:
    static constexpr int kMaxPairs = 8;

    explicit Ring(const std::vector<std::string>& extraArgs)
        : a(std::nullopt, WithLimit(extraArgs)), b(std::nullopt, WithLimit(extraArgs))
    {
        if (!a.Ready() || !b.Ready())
            return;
        bControl = std::make_unique<ControlClient>(b.Port());
        const int bConnectPort = Open(*bControl, "127.0.0.1:9", true);
        if (bConnectPort <= 0)
            return;
        aControl = std::make_unique<ControlClient>(a.Port());
        aAcceptPort = Open(*aControl, "127.0.0.1:" + std::to_string(bConnectPort), false);
    }

    // Relayed connections each server made.
    std::size_t Made(Server& server) { return server.Count("connecting to 127.0.0.1:"); }

    Server a;
    Server b;
    std::unique_ptr<ControlClient> aControl;
    std::unique_ptr<ControlClient> bControl;
    int aAcceptPort = 0;

private:
    static std::vector<std::string> WithLimit(std::vector<std::string> args)
    {
        args.insert(args.end(), {"-maxpairs", std::to_string(kMaxPairs)});
        return args;
    }
    // Opens a reno pair towards dest; its ConnectServerPort or AcceptServerPort, 0 on failure.
    static int Open(ControlClient& control, const std::string& dest, bool connectPort)
    {
        const int base = FindFreePortRange(2);
        if (base <= 0 ||
            !control.Send(
                1, Command(std::to_string(base) + "-" + std::to_string(base + 1), dest, {"reno"})))
            return 0;
        const auto answer = control.Read();
        if (!answer)
            return 0;
        const auto port =
            AnswerAttr(answer->payload, 0, connectPort ? "ConnectServerPort" : "AcceptServerPort");
        return port ? std::stoi(*port) : 0;
    }
};

enum class Client
{
    Stays,              // reads until the relay ends its connection, then closes
    LeavesAtFirstReply, // closes once the first ConnectRedirect reply came back through it
};

struct RingCase
{
    const char* name;
    std::vector<std::string> args;
    Client client;
};

TEST(PairLimit, TwoServersInARingStopAtTheLimitAndOnceTheClientIsGone)
{
    // How long the counts of connections made must stand still for the ring to have ended.
    constexpr auto kQuietFor = 1s;
    // Without a limit this ring made over 4,000 connections a second.
    constexpr std::size_t kFarBelowAStorm = 1000;
    const RingCase cases[] = {
        {"records, client stays", {}, Client::Stays},
        {"records, client leaves", {}, Client::LeavesAtFirstReply},
        {"half-close, client stays", {"-halfclose"}, Client::Stays},
        {"half-close, client leaves", {"-halfclose"}, Client::LeavesAtFirstReply},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Ring ring(c.args);
        ASSERT_GT(ring.aAcceptPort, 0) << ring.a.Output() << ring.b.Output();
        Fd client = ConnectLoopback(ring.aAcceptPort);
        ASSERT_TRUE(client.Valid());
        // Each hop that connects sends its success reply back along the ring to the client.
        std::uint8_t firstReply[4];
        ASSERT_TRUE(RecvExact(client.Get(), firstReply, sizeof firstReply, 10s));
        if (c.client == Client::Stays)
        {
            // The hop beyond the limit is refused, and the ring closes back to the client.
            EXPECT_TRUE(WaitClosed(client.Get(), 20s));
            EXPECT_EQ(ring.a.Count(kRefusalLine) + ring.b.Count(kRefusalLine), 1u)
                << ring.a.Output() << ring.b.Output();
        }
        client.Close();

        // A storm makes thousands of connections a second and never ends. A bounded ring
        // ends: with the client staying, at the refusal; once it has left, when the closing
        // that runs back along the ring from it catches up with the newest hop. How many hops
        // are made before that is a race between the two, so only the end is certain.
        std::size_t madeA = 0;
        std::size_t madeB = 0;
        const bool bEnded = WaitUntil(
            [&]
            {
                madeA = ring.Made(ring.a);
                madeB = ring.Made(ring.b);
                std::this_thread::sleep_for(kQuietFor);
                return ring.Made(ring.a) == madeA && ring.Made(ring.b) == madeB;
            },
            20s);
        EXPECT_TRUE(bEnded) << "still relaying: " << ring.Made(ring.a) << " and "
                            << ring.Made(ring.b) << " connections made";
        const std::size_t bound =
            c.client == Client::Stays ? 2u * Ring::kMaxPairs : kFarBelowAStorm;
        EXPECT_LE(madeA, bound) << ring.a.Output();
        EXPECT_LE(madeB, bound) << ring.b.Output();
    }
}
} // namespace
