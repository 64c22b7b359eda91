/*
 * Checks the statistics line of a relayed connection, the switch that turns statistics on, and the
 * reading of TCP figures from a socket. The line is built from plain values, so its exact text can
 * be compared without a connection; only the last test needs a real socket pair.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "relay/forward/RelayStatistics.h"
#include "tests/trace/ConnectedPair.h"

namespace
{
TEST(RelayStatisticsLine, HasEveryFieldInAFixedOrderOnOneLine)
{
    RelayStatisticsLine line;
    line.algorithm = "cubic";
    line.nClientIp = 0x0A000001;
    line.nClientPort = 5000;
    line.nDestIp = 0xC0A80102;
    line.nDestPort = 65535;
    line.nUp = 123;
    // Larger than 32 bits can hold, so a narrowed byte count would show.
    line.nDown = 5000000000LL;
    line.nDurationMs = 12;
    line.tcp = {30, 10, 2, 1000000};
    EXPECT_EQ(FormatRelayStatistics(line),
              "stats: algo=cubic client=10.0.0.1:5000 dest=192.168.1.2:65535 up=123 "
              "down=5000000000 duration_ms=12 srtt_us=30 cwnd=10 retrans=2 "
              "delivery_rate_bps=1000000\n");
}

// Blanks, '=' and control characters in a name would break the key=value layout, so each is shown
// as '_', and an empty name as '-'.
TEST(RelayStatisticsLine, KeepsItsFieldsApartWhateverTheAlgorithmName)
{
    const struct
    {
        const char* name;
        const char* shown;
    } cases[] = {{"", "-"}, {"a b", "a_b"}, {"x=y", "x_y"}, {"tab\there\n", "tab_here_"}};
    for (const auto& c : cases)
    {
        RelayStatisticsLine line;
        line.algorithm = c.name;
        const std::string text = FormatRelayStatistics(line);
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix check.
        EXPECT_EQ(text.rfind(std::string("stats: algo=") + c.shown + " client=0.0.0.0:0 ", 0), 0u)
            << text;
        EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    }
}

TEST(RelayStatisticsSwitch, EnablesAndDisables)
{
    EnableRelayStatistics(true);
    EXPECT_TRUE(RelayStatisticsEnabled());
    // Also leaves the switch off for tests that run later in the same process.
    EnableRelayStatistics(false);
    EXPECT_FALSE(RelayStatisticsEnabled());
}

// Named after what it reads; the record type is ::TcpSample.
using TcpSample = ConnectedPair;

TEST_F(TcpSample, ReadsAConnectedSocketAndGivesZeroForOneThatIsNot)
{
    // The leading :: is needed because the plain name means the fixture here.
    const ::TcpSample sample = ReadTcpSample(client);
    EXPECT_GT(sample.nSrttUs, 0u);
    EXPECT_GT(sample.nCwnd, 0u);
    EXPECT_EQ(sample.nRetrans, 0u);

    // An invalid descriptor must yield a zeroed sample, with no error to handle.
    const ::TcpSample none = ReadTcpSample(-1);
    EXPECT_EQ(none.nSrttUs, 0u);
    EXPECT_EQ(none.nCwnd, 0u);
    EXPECT_EQ(none.nDeliveryRateBps, 0u);
}
} // namespace
