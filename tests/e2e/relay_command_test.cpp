/*
 * Sends relay commands over a control connection and checks which listening ports the server
 * opens, keeps or closes for them. The fixture starts a server and a destination. A test then
 * builds a command from a port range, a destination address and algorithm names, reads the ports
 * out of the XML answer, and probes them with IsRefused to see whether something really listens.
 * Several tests send a second command on the same connection, because its effect depends on the
 * pairs the first one left. After the test body the server has to return to its baseline.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

std::string Range(int lo, int hi)
{
    return std::to_string(lo) + "-" + std::to_string(hi);
}

class RelayCommand : public ::testing::Test
{
protected:
    Server server;
    Destination destination;
    std::string cIp;

    void SetUp() override
    {
        ASSERT_TRUE(server.Ready()) << server.Output();
        cIp = "127.0.0.1:" + std::to_string(destination.Port());
    }
    // Runs after the test body has returned, when the clients and sockets local to it are already
    // destroyed, so whatever the server still holds here was left behind by the relay.
    void TearDown() override { EXPECT_TRUE(server.BackToBaseline()) << server.Usage(); }

    // Sends one command as number 1, which the reply must repeat, and returns the reply's payload.
    // Without a reply it records a failure and returns an empty string, in which the callers'
    // attribute checks fail too. It uses EXPECT because gtest's ASSERT macros need a function
    // returning void.
    static std::string Answer(ControlClient& client, const std::string& command)
    {
        EXPECT_TRUE(client.Send(1, command));
        const auto block = client.Read();
        EXPECT_TRUE(block);
        if (!block)
            return {};
        EXPECT_EQ(block->num, 1u);
        return block->payload;
    }
};

TEST_F(RelayCommand, OnePairTakesTheFirstTwoPortsOfTheRange)
{
    // With base 3000 the range is "3000-3001": exactly one pair, the lower port for accepting and
    // the upper one for connecting.
    const int base = FindFreePortRange(2);
    ControlClient client(server.Port());
    const std::string answer = Answer(client, Command(Range(base, base + 1), cIp, {"reno"}));
    EXPECT_EQ(AnswerAttr(answer, 0, "AcceptServerPort"), std::to_string(base)) << answer;
    EXPECT_EQ(AnswerAttr(answer, 0, "ConnectServerPort"), std::to_string(base + 1)) << answer;
    // rfind with start position 0 can match only at the beginning, so this checks that the answer
    // starts with the two prolog lines.
    EXPECT_EQ(answer.rfind("<?xml version=\"1.0\"?>\n<!DOCTYPE ControlConnectionCommand>\n", 0), 0u)
        << answer;
    EXPECT_FALSE(IsRefused(base));
    EXPECT_FALSE(IsRefused(base + 1));
}

struct DefaultRangeCase
{
    const char* range;
};

TEST_F(RelayCommand, InvalidRangesUseTheDefaultRange)
{
    // A zero lower bound, a reversed range, a word and an empty text must all end in the same
    // place: two ports within 2000-4999, the accept port below the connect port. An answer without
    // ports reads as 0 and fails the first check.
    const DefaultRangeCase cases[] = {{"0-10"}, {"5000-4000"}, {"word"}, {""}};
    for (const auto& c : cases)
    {
        ControlClient client(server.Port());
        const std::string answer = Answer(client, Command(c.range, cIp, {"default"}));
        const int accept = std::stoi(AnswerAttr(answer, 0, "AcceptServerPort").value_or("0"));
        const int connect = std::stoi(AnswerAttr(answer, 0, "ConnectServerPort").value_or("0"));
        EXPECT_GE(accept, 2000) << c.range << answer;
        EXPECT_LT(accept, connect) << c.range;
        EXPECT_LE(connect, 4999) << c.range;
    }
}

struct NoDestinationCase
{
    const char* name;
    const char* cIp;
};

TEST_F(RelayCommand, CommandWithoutValidDestinationMakesNoPairAndDropsEarlierOnes)
{
    const NoDestinationCase cases[] = {
        {"no cIp", ""}, {"group above 255", "10.0.0.300"}, {"trailing text", "10.0.0.1x"}};
    for (const auto& c : cases)
    {
        const int base = FindFreePortRange(2);
        ControlClient client(server.Port());
        Answer(client, Command(Range(base, base + 1), cIp, {"reno"}));
        // Proves that the first command's pair is listening. Without this, the refusals checked
        // below could come from a pair that never existed.
        ASSERT_FALSE(IsRefused(base)) << c.name;
        const std::string answer = Answer(client, Command(Range(base, base + 1), c.cIp, {"reno"}));
        EXPECT_FALSE(AnswerAttr(answer, 0, "AcceptServerPort")) << c.name << answer;
        EXPECT_FALSE(AnswerAttr(answer, 0, "ConnectServerPort")) << c.name;
        EXPECT_TRUE(server.WaitForLine(
            std::string("destination \"") + c.cIp + "\" is not an IPv4 address", 5s))
            << c.name << server.Output();
        // Polled, as the listeners may close a moment after the answer has been sent.
        EXPECT_TRUE(WaitUntil([&] { return IsRefused(base) && IsRefused(base + 1); }, 10s))
            << c.name;
    }
}

TEST_F(RelayCommand, CommandWithoutRootElementDropsEveryPair)
{
    const int base = FindFreePortRange(2);
    ControlClient client(server.Port());
    Answer(client, Command(Range(base, base + 1), cIp, {"reno"}));
    // Only the XML declaration and no element. The answer is the bare prolog, and the pair made by
    // the command before is closed.
    const std::string answer = Answer(client, "<?xml version=\"1.0\"?>");
    EXPECT_EQ(answer, "<?xml version=\"1.0\"?>\n<!DOCTYPE ControlConnectionCommand>\n");
    EXPECT_TRUE(WaitUntil([&] { return IsRefused(base) && IsRefused(base + 1); }, 10s));
}

TEST_F(RelayCommand, AddressWithoutPortConnectsToPort10007)
{
    const int base = FindFreePortRange(2);
    ControlClient client(server.Port());
    Answer(client, Command(Range(base, base + 1), "127.0.0.1", {"reno"}));
    // Nothing needs to listen on 10007: the connection only makes the relay try its destination,
    // and the port is read from the server's output.
    Fd relayed = ConnectLoopback(base);
    ASSERT_TRUE(relayed.Valid());
    EXPECT_TRUE(server.WaitForLine("ar: connecting to 127.0.0.1:10007", 10s));
}

TEST_F(RelayCommand, RepeatedNamesShareOnePairAndOnlyTheFirstCarriesIt)
{
    // Four ports have room for two pairs, so the refusal of base + 2 at the end shows that the
    // second "reno" took none. The second round sends the same command again and must get the same
    // answer.
    const int base = FindFreePortRange(4);
    ControlClient client(server.Port());
    for (int round = 0; round < 2; ++round)
    {
        const std::string answer =
            Answer(client, Command(Range(base, base + 3), cIp, {"reno", "reno"}));
        EXPECT_EQ(AnswerAttr(answer, 0, "AcceptServerPort"), std::to_string(base)) << answer;
        EXPECT_FALSE(AnswerAttr(answer, 1, "AcceptServerPort")) << answer;
        EXPECT_FALSE(AnswerAttr(answer, 1, "ConnectServerPort")) << answer;
    }
    EXPECT_TRUE(IsRefused(base + 2));
}

TEST_F(RelayCommand, RepeatedCommandKeepsItsPairsAndTheirConnections)
{
    const int base = FindFreePortRange(6);
    ControlClient client(server.Port());
    const std::string command = Command(Range(base, base + 5), cIp, {"reno"});
    Answer(client, command);
    Fd relayed = ConnectLoopback(base);
    Fd far = destination.Accept();
    ASSERT_TRUE(far.Valid());
    std::uint8_t header[12];
    // Takes the address record off the stream, so that the later read starts with the client's own
    // bytes.
    ASSERT_TRUE(RecvExact(far.Get(), header, sizeof header, 10s));

    // Same command, with a port the client made up.
    std::string again = command;
    // Replacing zero characters inserts the attribute in front of the first ccName. The answer
    // must carry the real port, not the 1 sent here.
    again.replace(again.find("ccName"), 0, "AcceptServerPort=\"1\" ");
    std::string answer = Answer(client, again);
    EXPECT_EQ(AnswerAttr(answer, 0, "AcceptServerPort"), std::to_string(base)) << answer;
    EXPECT_EQ(AnswerAttr(answer, 0, "ConnectServerPort"), std::to_string(base + 1));

    // One more algorithm: the kept ports are stepped over.
    answer = Answer(client, Command(Range(base, base + 5), cIp, {"reno", "default"}));
    // With base 3000, reno keeps 3000 and 3001, and default gets 3002 and 3003.
    EXPECT_EQ(AnswerAttr(answer, 0, "AcceptServerPort"), std::to_string(base)) << answer;
    EXPECT_EQ(AnswerAttr(answer, 1, "AcceptServerPort"), std::to_string(base + 2)) << answer;
    EXPECT_EQ(AnswerAttr(answer, 1, "ConnectServerPort"), std::to_string(base + 3)) << answer;

    // The relayed connection lived through all of it.
    ASSERT_TRUE(SendAll(relayed.Get(), std::string("still here")));
    char got[10];
    ASSERT_TRUE(RecvExact(far.Get(), got, sizeof got, 10s));
    EXPECT_EQ(std::string(got, sizeof got), "still here");
    // The server prints this line when it drops a pair with relayed connections, so a count of
    // zero means the pair was kept and not closed and remade.
    EXPECT_EQ(server.Count("OnTimer(0)"), 0u);
}

TEST_F(RelayCommand, PortHeldByAnotherProgramIsSteppedOver)
{
    const int base = FindFreePortRange(3);
    // Holds the first port on all interfaces, as the zeroed address means INADDR_ANY. Three ports
    // are then just enough: with base 3000 the pair must be 3001 and 3002.
    Fd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(base));
    ASSERT_EQ(bind(holder.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder.Get(), 1), 0);
    ControlClient client(server.Port());
    const std::string answer = Answer(client, Command(Range(base, base + 2), cIp, {"reno"}));
    EXPECT_EQ(AnswerAttr(answer, 0, "AcceptServerPort"), std::to_string(base + 1)) << answer;
    EXPECT_EQ(AnswerAttr(answer, 0, "ConnectServerPort"), std::to_string(base + 2));
}

struct FailedCommandCase
{
    const char* name;
    std::vector<std::string> algorithms;
    // Number of ports offered, which decides where the command fails. Three ports give reno a pair
    // and leave one, too few for default. Four are enough for two pairs, so there only the unknown
    // algorithm can be the cause.
    int rangeSize;
    const char* message;
    // The line of its own that names the cause; RANGE stands for the command's range.
    std::string cause;
};

// A failing command answers nothing and closes its control connection; the
// pair of an earlier command, still relaying, is closed with it, and nothing of
// the failed command stays behind.
TEST_F(RelayCommand, FailedCommandClosesTheConnectionAndReleasesEverything)
{
    const FailedCommandCase cases[] = {
        {"range exhausted",
         {"reno", "default"},
         3,
         "CControlConnection: relay command failed (2)",
         "CControlConnection: no free pair of ports in RANGE for algorithm default"},
        {"algorithm refused",
         {"reno", "nosuchalgo"},
         4,
         "Error setting congestion control option in server socket for algorithm nosuchalgo",
         "CControlConnection: cannot set algorithm nosuchalgo: No such file or directory (the "
         "kernel has no such algorithm: load its module, e.g. modprobe tcp_nosuchalgo)"},
    };
    for (const auto& c : cases)
    {
        const int base = FindFreePortRange(c.rangeSize);
        ControlClient client(server.Port());
        // The earlier command whose pair and live connection must go down with the failing one. It
        // uses the same range, and its only algorithm is valid.
        Answer(client, Command(Range(base, base + c.rangeSize - 1), cIp, {"reno"}));
        Fd relayed = ConnectLoopback(base);
        Fd far = destination.Accept();
        ASSERT_TRUE(far.Valid()) << c.name;

        ASSERT_TRUE(
            client.Send(1, Command(Range(base, base + c.rangeSize - 1), cIp, c.algorithms)));
        // No answer is read here: the closed connection is itself the sign of failure, and the
        // reason appears only in the server's output.
        EXPECT_TRUE(client.WaitClosed()) << c.name;
        EXPECT_TRUE(server.WaitForLine(c.message, 5s)) << c.name << server.Output();
        std::string cause = c.cause;
        // Puts the real range in place of the five letters, for example "3000-3002". The second
        // case has no placeholder and stays as it is.
        if (const auto at = cause.find("RANGE"); at != std::string::npos)
            cause.replace(at, 5, Range(base, base + c.rangeSize - 1));
        EXPECT_TRUE(server.WaitForLine(cause, 5s)) << c.name << server.Output();
        EXPECT_TRUE(WaitClosed(relayed.Get(), 10s)) << c.name;
        EXPECT_TRUE(WaitClosed(far.Get(), 10s)) << c.name;
        // Covers the whole range, so it also catches a listener that the failed command opened
        // before it reached the algorithm that stopped it.
        for (int port = base; port < base + c.rangeSize; ++port)
            EXPECT_TRUE(WaitUntil([&] { return IsRefused(port); }, 10s)) << c.name << port;
        EXPECT_TRUE(server.BackToBaseline()) << c.name;
    }
    // A new control client still gets a reply, so the failures ended their own connections and not
    // the server.
    ControlClient next(server.Port());
    ASSERT_TRUE(next.Send(7, ""));
    EXPECT_TRUE(next.Read());
}
} // namespace
