#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include "access/AccessPolicy.h"
#include "io/ConsolePrint.h"
#include "io/LineRateLimit.h"

namespace
{
TEST(Cidr, ReadsNetworksAndTellsOfHostBits)
{
    const struct
    {
        const char* text;
        bool bValid;
        std::uint32_t nNetwork;
        std::uint32_t nMask;
        bool bHostBits;
    } cases[] = {
        {"10.0.0.0/8", true, 0x0A000000, 0xFF000000, false},
        {"127.0.0.1/8", true, 0x7F000000, 0xFF000000, true},
        {"192.0.2.7", true, 0xC0000207, 0xFFFFFFFF, false},
        {"0.0.0.0/0", true, 0, 0, false},
        {"10.0.0.0/-0", false, 0, 0, false},
        {"10.0.0.0/+8", false, 0, 0, false},
        {"10.0.0.0/33", false, 0, 0, false},
        {"10.0.0.0/", false, 0, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        bool bHostBits = !c.bHostBits;
        const auto cidr = Cidr::Parse(c.text, &bHostBits);
        ASSERT_EQ(cidr.has_value(), c.bValid);
        if (!cidr)
            continue;
        EXPECT_EQ(cidr->nNetwork, c.nNetwork);
        EXPECT_EQ(cidr->nMask, c.nMask);
        EXPECT_EQ(bHostBits, c.bHostBits);
    }
}

TEST(AdmitClient, APeerThatIsNotIPv4IsRefusedWithoutBeingReadAsOne)
{
    AccessPolicy everybody;
    everybody.allowedClients.push_back(*Cidr::Parse("0.0.0.0/0"));
    SetAccessPolicy(everybody);
    static LineRateLimit s_lines("test refusals");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(4000);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(4000);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v4Record{};
    std::memcpy(&v4Record, &v4, sizeof v4);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(AdmitClient(v6, "test client", s_lines));
    EXPECT_TRUE(AdmitClient(v4Record, "test client", s_lines));
    FlushConsole(std::chrono::seconds(10));
    const std::string out = testing::internal::GetCapturedStdout();
    SetAccessPolicy(AccessPolicy{});
    EXPECT_EQ(out,
              "test client of address family " + std::to_string(AF_INET6) + " refused: not IPv4\n");
}
} // namespace
