#include "access/ParseIPv4.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace
{
struct IpCase
{
    const char* text;
    int consumed;
    std::uint32_t address;
};

TEST(ParseIPv4, AcceptsDottedQuadsAndRejectsEverythingElse)
{
    const IpCase cases[] = {
        {"10.0.0.1", 8, 0x0A000001},
        {"127.0.0.1:80", 9, 0x7F000001},
        {"255.255.255.255", 15, 0xFFFFFFFF},
        {"0.0.0.0", 7, 0},
        {"010.001.000.009", 15, 0x0A010009},
        {"1.2.3.4:", 7, 0x01020304},
        {"10.0.0.300", -1, 0},
        {"10.0.0.256", -1, 0},
        {"10.0.0", -1, 0},
        {"10.0.0.", -1, 0},
        {"10..0.1", -1, 0},
        {"10.0.0.1 ", -1, 0},
        {"10.0.0.1.5", -1, 0},
        {" 10.0.0.1", -1, 0},
        {"a.b.c.d", -1, 0},
        {"", -1, 0},
        {"1.2.3.4x", -1, 0},
        {"0000000000001.2.3.4", 19, 0x01020304},
    };
    for (const auto& c : cases)
    {
        std::uint32_t address = 0xDEADBEEF;
        EXPECT_EQ(ParseIPv4(c.text, &address), c.consumed) << c.text;
        EXPECT_EQ(address, c.consumed >= 0 ? c.address : 0xDEADBEEFu) << c.text;
    }
    EXPECT_EQ(ParseIPv4(nullptr, nullptr), -1);
}
} // namespace
