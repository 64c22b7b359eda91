// The statistics line that "-stats" adds when a relayed pair ends.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

// The key=value fields of the n-th (from 0) statistics line in text; empty when
// there is none.
std::map<std::string, std::string> StatisticsFields(const std::string& text, std::size_t n)
{
    std::map<std::string, std::string> fields;
    // The newline is part of the match, so a line that has only partly arrived is not taken.
    const std::regex lineRegex("stats: ([^\n]*)\n");
    auto line = std::sregex_iterator(text.begin(), text.end(), lineRegex);
    // Stops at the last match: with two lines, n = 1 gives the second and n = 2 falls through to
    // the empty map.
    for (std::size_t i = 0; i < n && line != std::sregex_iterator(); ++i)
        ++line;
    if (line == std::sregex_iterator())
        return fields;
    // The field iterator keeps positions inside this string, so it needs a named copy that
    // outlives the loop.
    const std::string body = (*line)[1];
    // A value runs to the next blank and may be empty: "algo=reno up=7" gives algo "reno" and up
    // "7". A repeated key keeps its last value.
    const std::regex field("([a-z_]+)=([^ ]*)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), field);
         it != std::sregex_iterator(); ++it)
        fields[(*it)[1]] = (*it)[2];
    return fields;
}

TEST(RelayStatistics, OneLinePerPairCountsTheBytesEachWayWhenAskedFor)
{
    RelayPairServer pair({"-stats"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    // Unequal sizes expose swapped counters, and the last case shows that a pair which moved no
    // bytes still gets its line.
    const struct
    {
        bool acceptRedirect;
        std::size_t up, down;
    } cases[] = {{true, 200000, 3000}, {false, 7, 150000}, {true, 0, 0}};
    const std::string dest = "127.0.0.1:" + std::to_string(pair.destination.Port());
    std::size_t lines = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.acceptRedirect ? "AcceptRedirect" : "ConnectRedirect") + " up " +
                     std::to_string(c.up) + " down " + std::to_string(c.down));
        const int clientPort = pair.Relay(c.acceptRedirect, c.up, c.down);
        ASSERT_GT(clientPort, 0) << pair.server.Output();
        ++lines;
        // The line may come after Relay has returned, so it is waited for. The count covers all
        // output so far, which makes lines - 1 the index of the newest line: 2 in the third case.
        ASSERT_TRUE(WaitUntil([&] { return pair.server.Count("stats: ") == lines; }, 10s))
            << pair.server.Output();
        const auto fields = StatisticsFields(pair.server.Output(), lines - 1);
        // Exactly the ten keys checked below; a field added to the line must be added here too.
        ASSERT_EQ(fields.size(), 10u) << pair.server.Output();
        EXPECT_EQ(fields.at("algo"), "reno");
        EXPECT_EQ(fields.at("client"), "127.0.0.1:" + std::to_string(clientPort));
        EXPECT_EQ(fields.at("dest"), dest);
        EXPECT_EQ(fields.at("up"), std::to_string(c.up));
        EXPECT_EQ(fields.at("down"), std::to_string(c.down));
        // A short pair may round to 0 ms, so zero is allowed here, while srtt_us and cwnd must be
        // positive even when no payload moved. stoll throws on text that is not a number.
        EXPECT_GE(std::stoll(fields.at("duration_ms")), 0);
        EXPECT_GT(std::stoll(fields.at("srtt_us")), 0);
        EXPECT_GT(std::stoll(fields.at("cwnd")), 0);
        EXPECT_GE(std::stoll(fields.at("retrans")), 0);
        EXPECT_GE(std::stoll(fields.at("delivery_rate_bps")), 0);
    }
}

TEST(RelayStatistics, NoLineWithoutTheSwitchOrForAConnectionThatFailed)
{
    RelayPairServer plain({});
    ASSERT_TRUE(plain.Ready()) << plain.server.Output();
    ASSERT_GT(plain.Relay(true, 1000, 1000), 0) << plain.server.Output();
    ASSERT_GT(plain.Relay(false, 1000, 1000), 0) << plain.server.Output();
    // Searches for "stats" without the colon, which is wider than the pattern used for real lines.
    EXPECT_EQ(plain.server.Count("stats"), 0u) << plain.server.Output();

    RelayPairServer counted({"-stats"});
    ASSERT_TRUE(counted.Ready()) << counted.server.Output();
    // A ConnectRedirect client whose destination refuses: nothing was relayed.
    Fd client = ConnectLoopback(counted.connectPort);
    ASSERT_TRUE(client.Valid());
    const RefusingPort deadPort;
    const Bytes header =
        RedirectHeaderBytes(0, 0, kLoopback, static_cast<std::uint16_t>(deadPort.Port()));
    ASSERT_TRUE(SendAll(client.Get(), header.data(), header.size()));
    const auto reply = ReadConnectReply(client.Get(), 10s);
    ASSERT_TRUE(reply);
    // A non-zero first value reports that the connect failed.
    EXPECT_NE(reply->first, 0u);
    // Waiting for the close gives the server time to finish with this connection; counting earlier
    // could find no line merely because it was too soon.
    EXPECT_TRUE(WaitClosed(client.Get(), 10s));
    EXPECT_EQ(counted.server.Count("stats"), 0u) << counted.server.Output();
}
} // namespace
