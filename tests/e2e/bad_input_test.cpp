// Hostile or broken input from one client: a clear message and a closed
// connection for that client, and the server keeps serving everyone else.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

// The server still answers a new control client.
bool Serves(int port)
{
    ControlClient client(port);
    return client.Send(7, "") && client.Read(10s).has_value();
}

class BadInput : public testing::Test
{
protected:
    Server server;
    void SetUp() override { ASSERT_TRUE(server.Ready()) << server.Output(); }
};

struct ClosingCase
{
    const char* name;
    std::uint32_t num;
    std::string payload;
    std::string message; // printed when the server closes the client
};

TEST_F(BadInput, MalformedDocumentsCloseOnlyTheirClient)
{
    std::string nestedOpen;
    for (int i = 0; i < 40000; ++i)
        nestedOpen += "<a>";
    const ClosingCase cases[] = {
        {"unclosed element", 1, "<a><b></a>", "Error: "},
        {"attribute without value", 1, "<a x/>", "Error: "},
        {"unquoted value", 1, "<a x=1/>", "Error: "},
        {"text content", 1, "<a>text</a>", "Error: "},
        {"two roots after junk", 2, "<a/>&", "Error: "},
        {"invalid UTF-8 in a name", 1, "<a\xC3\x28 x=\"1\"/>", "Error: "},
        {"truncated UTF-8 at the end", 1, "<a x=\"\xE2\x82\"", "Error: "},
        {"nesting never closed", 1, nestedOpen, "Error: "},
        // Fits one block, but its answer with the declaration does not.
        {"huge attribute value", 1, "<Command cIp=\"" + std::string(131040, 'v') + "\"/>",
         "CControlConnection: too long block to send"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.Count(c.message);
        ControlClient client(server.Port());
        ASSERT_TRUE(client.Send(c.num, c.payload));
        EXPECT_TRUE(client.WaitClosed(30s));
        EXPECT_TRUE(WaitUntil([&] { return server.Count(c.message) > before; }, 10s))
            << server.Output().substr(server.Output().size() > 2000 ? server.Output().size() - 2000
                                                                    : 0);
        EXPECT_TRUE(Serves(server.Port()));
    }
    EXPECT_TRUE(server.BackToBaseline(20s)) << server.Usage();
}

TEST_F(BadInput, TruncatedBlocksWaitAndEndQuietlyWhenTheClientLeaves)
{
    const Bytes block = EncodeBlock(1, "<Command PortRange=\"3000-3001\"/>");
    for (const std::size_t keep : {std::size_t{3}, std::size_t{8}, block.size() - 1})
    {
        SCOPED_TRACE(keep);
        ControlClient client(server.Port());
        ASSERT_TRUE(client.SendRaw(Bytes(block.begin(), block.begin() + keep)));
        // Nothing is answered for a block that is not complete.
        EXPECT_FALSE(client.Read(300ms).has_value());
        const std::size_t closes = server.Count("Close");
        client.Close();
        EXPECT_TRUE(WaitUntil([&] { return server.Count("Close") > closes; }, 10s));
    }
    EXPECT_TRUE(Serves(server.Port()));
    EXPECT_TRUE(server.BackToBaseline(20s)) << server.Usage();
}

struct RuleCase
{
    const char* name;
    // "B" stands for the free base port, "N" for B + 1, "O" for 2^32 + B
    std::string range;
    std::string cIp; // "D" stands for 127.0.0.1:destination port
    bool bPair;      // a pair on B and B + 1 is expected
};

std::string Fill(std::string text, int base, int destPort)
{
    for (std::size_t at; (at = text.find('O')) != std::string::npos;)
        text.replace(at, 1, std::to_string(4294967296LL + base));
    for (std::size_t at; (at = text.find('B')) != std::string::npos;)
        text.replace(at, 1, std::to_string(base));
    for (std::size_t at; (at = text.find('N')) != std::string::npos;)
        text.replace(at, 1, std::to_string(base + 1));
    for (std::size_t at; (at = text.find('D')) != std::string::npos;)
        text.replace(at, 1, "127.0.0.1:" + std::to_string(destPort));
    return text;
}

TEST_F(BadInput, JunkInRangeAndAddressReadsLikeScanfOrMakesNoPair)
{
    Destination destination;
    // 2^32 + B keeps only its low 32 bits, as "%d" of the C library does.
    const RuleCase cases[] = {
        {"leading blanks", "  B-N", "D", true},
        {"plus signs", "+B-+N", "D", true},
        {"trailing junk after the range", "B-Nxyz", "D", true},
        {"number beyond 32 bits", "O-N", "D", true},
        {"blank before the hyphen", "B -N", "D", false},
        {"negative low port", "-B-N", "D", false},
        {"address with a trailing blank", "B-N", "127.0.0.1 ", false},
        {"address with a leading blank", "B-N", " 127.0.0.1", false},
        {"group above 255", "B-N", "127.0.0.256", false},
        {"three groups", "B-N", "127.0.0", false},
        {"five groups", "B-N", "127.0.0.1.1", false},
        {"digits overflowing a group", "B-N", "127.0.0.00000000001", true},
        {"address zero", "B-N", "0.0.0.0:80", false},
        {"negative port keeps its low 16 bits", "B-N", "127.0.0.1:-5", true},
        {"port that is not a number", "B-N", "127.0.0.1:x", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int base = FindFreePortRange(2);
        ControlClient client(server.Port());
        const std::string range = Fill(c.range, base, destination.Port());
        ASSERT_TRUE(
            client.Send(1, Command(range, Fill(c.cIp, base, destination.Port()), {"reno"})));
        const auto answer = client.Read(20s);
        ASSERT_TRUE(answer.has_value()) << server.Output();
        const auto port = AnswerAttr(answer->payload, 0, "AcceptServerPort");
        if (c.bPair)
        {
            EXPECT_EQ(port, std::to_string(base)) << answer->payload;
        }
        else if (port)
        {
            // A range read as the default one may still make a pair, but never on B.
            EXPECT_NE(*port, std::to_string(base)) << answer->payload;
        }
    }
    EXPECT_TRUE(Serves(server.Port()));
}

TEST_F(BadInput, ShortOrSilentRelayClientsHoldNothingOnceGone)
{
    Destination destination;
    const int base = FindFreePortRange(2);
    ControlClient control(server.Port());
    ASSERT_TRUE(
        control.Send(1, Command(std::to_string(base) + "-" + std::to_string(base + 1),
                                "127.0.0.1:" + std::to_string(destination.Port()), {"reno"})));
    ASSERT_TRUE(control.Read(20s));
    const std::size_t connects = server.Count("cr: connecting to");

    // Header cut short, then silence; and a client that sends nothing at all.
    Fd shortHeader = ConnectLoopback(base + 1);
    ASSERT_TRUE(shortHeader.Valid());
    ASSERT_TRUE(SendAll(shortHeader.Get(), RedirectHeaderBytes(0, 0, 0x7F000001, 1).data(), 7));
    Fd silent = ConnectLoopback(base + 1);
    ASSERT_TRUE(silent.Valid());
    std::uint8_t byte;
    EXPECT_FALSE(RecvExact(shortHeader.Get(), &byte, 1, 500ms));
    EXPECT_EQ(server.Count("cr: connecting to"), connects);

    // Meanwhile the relay serves others.
    Fd other = ConnectLoopback(base + 1);
    ASSERT_TRUE(other.Valid());
    const Bytes header =
        RedirectHeaderBytes(0, 0, 0x7F000001, static_cast<std::uint16_t>(destination.Port()));
    ASSERT_TRUE(SendAll(other.Get(), header.data(), header.size()));
    const auto reply = ReadConnectReply(other.Get(), 10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first, 0u);
    Fd far = destination.Accept(10s);
    ASSERT_TRUE(far.Valid());
    ASSERT_TRUE(SendAll(other.Get(), "ping"));
    char ping[4];
    EXPECT_TRUE(RecvExact(far.Get(), ping, sizeof ping, 10s));

    // A control client that connects and says nothing still replaces ours.
    Fd silentControl = ConnectLoopback(server.Port());
    ASSERT_TRUE(silentControl.Valid());
    EXPECT_TRUE(control.WaitClosed(10s));
    shortHeader.Close();
    silent.Close();
    silentControl.Close();
    EXPECT_TRUE(WaitClosed(other.Get(), 10s));
    EXPECT_TRUE(Serves(server.Port()));
    other.Close();
    far.Close();
    EXPECT_TRUE(server.BackToBaseline(20s)) << server.Usage();
}

TEST_F(BadInput, HundredsOfControlClientsReplacingEachOtherLeaveOneServed)
{
    std::vector<Fd> clients;
    // Hundreds rather than thousands keep CI short; each one costs a thread.
    for (int i = 0; i < 200; ++i)
    {
        Fd fd = ConnectLoopback(server.Port());
        ASSERT_TRUE(fd.Valid()) << i;
        // A few stay open a while; most leave at once.
        if (i % 20 == 0)
            clients.push_back(std::move(fd));
    }
    clients.clear();
    EXPECT_TRUE(Serves(server.Port()));
    EXPECT_TRUE(server.BackToBaseline(60s)) << server.Usage();
}

TEST(BadInputLimits, MoreConnectionsThanDescriptorsAreRefusedNotFatal)
{
    const int port = FindFreeTcpPort();
    ProcessRunner runner("/usr/bin/prlimit", {"--nofile=48:48", CCSERVER_BIN, std::to_string(port)},
                         "/tmp");
    ASSERT_TRUE(runner.WaitForLine("CControlServer: Ready...", 10s)) << runner.Output();
    // Each control connection holds descriptors until the next one replaces it;
    // keep every one open so the process runs out.
    std::vector<Fd> held;
    for (int i = 0; i < 200; ++i)
    {
        Fd fd = ConnectLoopback(port);
        if (fd.Valid())
            held.push_back(std::move(fd));
        runner.WaitForLine("\x01 never", 5ms);
    }
    EXPECT_FALSE(runner.WaitForExit(1s).has_value()) << "the server died:\n" << runner.Output();
    held.clear();
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            runner.WaitForLine("\x01 never", 5ms);
            return Serves(port);
        },
        30s))
        << runner.Output().substr(runner.Output().size() > 3000 ? runner.Output().size() - 3000
                                                                : 0);
    EXPECT_FALSE(runner.WaitForExit(100ms).has_value());
}
} // namespace

namespace
{
std::size_t Occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(BadInputLimits, RunningOutOfDescriptorsIsToldOnceWithTheLimitAndItsEnd)
{
    constexpr std::size_t kLimit = 64;
    // Far beyond what a pair's set-up takes, even under the sanitizers on a loaded machine.
    constexpr auto kSettleLimit = 60s;
    const int port = FindFreeTcpPort();
    const int base = FindFreePortRange(2);
    ProcessRunner runner("/usr/bin/prlimit",
                         {"--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit),
                          CCSERVER_BIN, std::to_string(port)},
                         "/tmp");
    ASSERT_TRUE(runner.WaitForLine("CControlServer: Ready...", 10s)) << runner.Output();
    Destination destination(1024);
    ControlClient control(port);
    ASSERT_TRUE(
        control.Send(1, Command(std::to_string(base) + "-" + std::to_string(base + 1),
                                "127.0.0.1:" + std::to_string(destination.Port()), {"default"})));
    ASSERT_TRUE(control.Read());

    // Each relayed pair holds three descriptors for as long as both ends stay open. Clients
    // come one at a time, each waited for until the server has dealt with it: relayed to the
    // destination, or the shortage told. How many it takes then depends on the limit alone,
    // not on how fast a loaded machine lets the server set pairs up.
    std::vector<Fd> clients;
    std::vector<Fd> far;
    bool bTold = false;
    while (!bTold && clients.size() < kLimit)
    {
        clients.push_back(ConnectLoopback(base));
        ASSERT_TRUE(clients.back().Valid()) << runner.Output();
        const int client = clients.back().Get();
        bool bDropped = false;
        const bool bSettled = WaitUntil(
            [&]
            {
                bTold = runner.WaitForLine("Out of descriptors", 1ms);
                if (bTold)
                    return true;
                if (Fd accepted = destination.Accept(1ms); accepted.Valid())
                    far.push_back(std::move(accepted));
                bDropped = WaitClosed(client, 0ms);
                return far.size() == clients.size() || bDropped;
            },
            kSettleLimit);
        ASSERT_TRUE(bSettled) << "client " << clients.size() << " was neither relayed nor told of, "
                              << CountOpenDescriptors(runner.Pid()) << " descriptors open:\n"
                              << runner.Output();
        // A client closed for want of descriptors: the line may still be on its way.
        if (bDropped && !bTold)
            bTold = runner.WaitForLine("Out of descriptors", kSettleLimit);
        ASSERT_TRUE(bTold || !bDropped)
            << "client " << clients.size() << " was closed without a word about descriptors, "
            << CountOpenDescriptors(runner.Pid()) << " open:\n"
            << runner.Output();
    }
    ASSERT_TRUE(bTold) << runner.Output();
    // More clients while it lasts are the same episode.
    for (int i = 0; i < 5; ++i)
        clients.push_back(ConnectLoopback(base));
    runner.WaitForLine("\x01 never", 500ms);
    EXPECT_NE(runner.Output().find("all " + std::to_string(kLimit) + " in use"), std::string::npos)
        << runner.Output();
    EXPECT_EQ(Occurrences(runner.Output(), "Out of descriptors"), 1u);

    clients.clear();
    far.clear();
    // The episode ends with the first success after a quiet second: relay a connection now
    // and then until the pairs of the burst have closed.
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            const Fd probe = ConnectLoopback(base);
            const Fd accepted = destination.Accept(100ms);
            return runner.WaitForLine("Descriptors available again", 500ms);
        },
        kSettleLimit))
        << runner.Output();
    EXPECT_EQ(Occurrences(runner.Output(), "Out of descriptors"), 1u) << runner.Output();
}
} // namespace
