/*
 * Drives the server's control port with hand-made blocks and checks which are answered, which are
 * ignored and which end the connection. A block is an eight-byte header, whose last four bytes
 * hold the payload size with the highest byte first, and then the payload. Block 7 is answered
 * with an empty block 7, so the tests use it as a probe that a connection still works; block 0
 * returns the catalogue and block 1 carries a command. The fixture starts a server for each test
 * and afterwards expects it to return to its baseline, by which time the test's local clients have
 * been destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

// The limit covers the whole block, header included, so the largest payload is 131072 - 8 = 131064
// bytes.
constexpr std::size_t kMaxBlock = 131072;

// A server whose catalogue is the built-in one, written by the server itself.
class ControlProtocol : public ::testing::Test
{
protected:
    Server server{std::nullopt, {"-writeconfig"}};

    void SetUp() override { ASSERT_TRUE(server.Ready()) << server.Output(); }
    void TearDown() override { EXPECT_TRUE(server.BackToBaseline()) << server.Usage(); }
};

TEST_F(ControlProtocol, CatalogueAndEchoAreAnsweredInOrder)
{
    ControlClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(7, "payload is ignored"));
    ASSERT_TRUE(client.Send(0, ""));
    // Answers carry no link to their request except the block number and the order, so the echo,
    // asked for first, must be read first.
    const auto echo = client.Read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->num, 7u);
    EXPECT_TRUE(echo->payload.empty());
    const auto catalogue = client.Read();
    ASSERT_TRUE(catalogue);
    EXPECT_EQ(catalogue->num, 0u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(catalogue->payload.rfind("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n"
                                       "<!DOCTYPE CongestionControlAndAvoidanceList>\n",
                                       0),
              0u)
        << catalogue->payload.substr(0, 200);
    EXPECT_NE(catalogue->payload.find("ccName=\"yeah\""), std::string::npos);
}

TEST_F(ControlProtocol, BlocksInOneReadAndSplitAcrossReadsAreHandledOnce)
{
    ControlClient client(server.Port());
    // Three blocks in one write.
    Bytes all;
    // Block 5 is well-formed and gets no answer, so three blocks give two replies.
    for (std::uint32_t num : {7u, 5u, 7u})
    {
        const Bytes block = EncodeBlock(num, num == 5 ? "<a b=\"1\"/>" : "");
        all.insert(all.end(), block.begin(), block.end());
    }
    ASSERT_TRUE(client.SendRaw(all));
    for (int i = 0; i < 2; ++i)
    {
        const auto block = client.Read();
        ASSERT_TRUE(block);
        EXPECT_EQ(block->num, 7u);
    }
    // One block dribbled byte by byte, header included.
    const Bytes echo = EncodeBlock(7, "abcdef");
    // Eight header bytes and six of payload make 14 separate writes; the pause is there to let
    // them reach the server in separate reads.
    for (std::uint8_t byte : echo)
    {
        ASSERT_TRUE(SendAll(client.Get(), &byte, 1));
        std::this_thread::sleep_for(2ms);
    }
    const auto block = client.Read();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->num, 7u);
    // Nothing else comes: block 5 got no answer and nothing was handled twice.
    EXPECT_FALSE(client.Read(300ms));
}

TEST_F(ControlProtocol, BlockOfExactlyTheLimitIsHandledWhateverReadsItCameIn)
{
    ControlClient client(server.Port());
    const Bytes block = EncodeBlock(7, std::string(kMaxBlock - 8, 'x'));
    ASSERT_EQ(block.size(), kMaxBlock);
    // Header alone first, then the payload in uneven pieces.
    std::size_t sent = 0;
    // After these pieces 71008 bytes are out, and the final send carries the other 60064. The
    // server has to keep an incomplete block across several reads without taking it for too big.
    for (std::size_t piece : {std::size_t{8}, std::size_t{1000}, std::size_t{70000}})
    {
        ASSERT_TRUE(SendAll(client.Get(), block.data() + sent, piece));
        sent += piece;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(SendAll(client.Get(), block.data() + sent, block.size() - sent));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->num, 7u);
    // Still served afterwards.
    ASSERT_TRUE(client.Send(7, ""));
    EXPECT_TRUE(client.Read());
}

struct TooBigCase
{
    const char* name;
    std::uint32_t size;
};

TEST_F(ControlProtocol, LargerBlocksCloseTheConnectionAsTooBig)
{
    // The first case makes a block of 131073 bytes. The other two aim at the arithmetic:
    // 0x80000000 is negative as a signed 32-bit number, and 0xFFFFFFFF + 8 wraps round to 7 in 32
    // bits, which would look small enough.
    const TooBigCase cases[] = {
        {"one byte over", static_cast<std::uint32_t>(kMaxBlock - 8 + 1)},
        {"top bit set", 0x80000000u},
        {"largest size", 0xFFFFFFFFu},
    };
    std::size_t expected = 0;
    for (const auto& c : cases)
    {
        ControlClient client(server.Port());
        Bytes header = EncodeBlock(7, "");
        // Only the header is sent, so the server has to refuse on the announced size alone,
        // without waiting for a payload. For 131065 the four bytes are 00 01 FF F9.
        header[4] = static_cast<std::uint8_t>(c.size >> 24);
        header[5] = static_cast<std::uint8_t>(c.size >> 16);
        header[6] = static_cast<std::uint8_t>(c.size >> 8);
        header[7] = static_cast<std::uint8_t>(c.size);
        ASSERT_TRUE(client.SendRaw(header)) << c.name;
        EXPECT_TRUE(client.WaitClosed()) << c.name;
        // One server handles all the cases and its output accumulates, so the count must grow by
        // exactly one per case.
        ++expected;
        EXPECT_TRUE(WaitUntil(
            [&] { return server.Count("CControlConnection: too big received block") == expected; },
            5s))
            << c.name;
    }
}

struct ParseErrorCase
{
    const char* name;
    std::uint32_t num;
    std::string payload;
    std::string prefix;
};

TEST_F(ControlProtocol, UnparsablePayloadsPrintTheParseMessageAndClose)
{
    // BlockSize counts the payload without the header: "<a" is 2 and "<a>\n</b>" is 3 + 1 + 4 = 8.
    // The prefixes differ from each other, so each can be expected exactly once although the
    // output is shared.
    const ParseErrorCase cases[] = {
        {"empty command", 1, "",
         "Error in ControlConnectionCommand (BlockNum=1, BlockSize=0)\nLine: "},
        {"broken block 5", 5, "<a",
         "Error in ControlConnectionCommand (BlockNum=5, BlockSize=2)\nLine: "},
        {"second line", 9, "<a>\n</b>",
         "Error in ControlConnectionCommand (BlockNum=9, BlockSize=8)\nLine: 2, Column: "},
    };
    for (const auto& c : cases)
    {
        ControlClient client(server.Port());
        ASSERT_TRUE(client.Send(c.num, c.payload)) << c.name;
        EXPECT_TRUE(client.WaitClosed()) << c.name;
        EXPECT_TRUE(WaitUntil([&] { return server.Count(c.prefix) == 1; }, 5s))
            << c.name << server.Output();
    }
}

TEST_F(ControlProtocol, ReplyThatCannotBeQueuedClosesTheConnection)
{
    // The client reads nothing; replies pile up in the server's send buffer.
    ControlClient client(server.Port(), 4096);
    ASSERT_TRUE(client.Connected());
    for (int i = 0; i < 2000; ++i)
    {
        // 2000 is only an upper bound. Once the server has closed the connection a send may fail,
        // which is the expected end of the loop and no test failure.
        if (!client.Send(0, ""))
            break;
    }
    EXPECT_TRUE(server.WaitForLine("CControlConnection: too long block to send", 20s));
    EXPECT_TRUE(client.WaitClosed(20s));
}

TEST_F(ControlProtocol, DeeplyNestedCommandEndsAsTooLongWithoutBuildingTheText)
{
    // Indented, the answer would take hundreds of megabytes.
    std::string nested;
    // 18000 pairs of tags at 7 bytes each give 126000 bytes, which still fits in one block, so the
    // command is not refused on arrival. Indentation deepens with each level, so the size of the
    // answer grows with the square of the depth.
    const int depth = 18000;
    for (int i = 0; i < depth; ++i)
        nested += "<a>";
    for (int i = 0; i < depth; ++i)
        nested += "</a>";
    ASSERT_LT(nested.size() + 8, kMaxBlock);
    ControlClient client(server.Port());
    ASSERT_TRUE(client.Send(1, nested));
    EXPECT_TRUE(client.WaitClosed(30s));
    EXPECT_TRUE(server.WaitForLine("CControlConnection: too long block to send", 5s));
    // A fresh client shows that the server survived and still serves.
    ControlClient next(server.Port());
    ASSERT_TRUE(next.Send(7, ""));
    EXPECT_TRUE(next.Read());
}

TEST_F(ControlProtocol, NewerClientReplacesTheOlderOne)
{
    ControlClient first(server.Port());
    ASSERT_TRUE(first.Send(7, ""));
    // The answer proves that the server has taken on the first client before the second one
    // connects; otherwise there might be nothing to replace.
    ASSERT_TRUE(first.Read());
    ControlClient second(server.Port());
    EXPECT_TRUE(first.WaitClosed());
    EXPECT_TRUE(server.WaitForLine("OnTimer(0)", 5s));
    ASSERT_TRUE(second.Send(7, ""));
    const auto answer = second.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->num, 7u);
}

TEST(ControlServerStart, PortInUseIsReportedAndTheProgramEndsWithZero)
{
    Destination holder; // something else already listens on the port
    ASSERT_GT(holder.Port(), 0);
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/ccserver-relay-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ProcessRunner runner(CCSERVER_BIN, {std::to_string(holder.Port())}, dir);
    const auto code = runner.WaitForExit(10s);
    // Removed before the assertions, because a failed ASSERT leaves the test at once and the
    // directory would stay behind.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(code);
    // A failed bind is still a normal exit, so only the output tells it apart from success.
    EXPECT_EQ(*code, 0);
    EXPECT_NE(runner.Output().find("catch(XTOOSockErr): CControlServer on port " +
                                   std::to_string(holder.Port()) + ": bind () WSAEADDRINUSE"),
              std::string::npos)
        << runner.Output();
    EXPECT_EQ(runner.Output().find("CControlServer: Ready..."), std::string::npos);
}
} // namespace
