#include "base/AddressText.h"
#include "base/Format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace
{
// The one dotted-decimal text: the formatter's %I and the endpoints of the trace and of the
// statistics lines all come from it.
TEST(AddressText, DottedDecimalAloneWithAPortAndThroughTheFormatter)
{
    const struct
    {
        std::uint32_t nAddress;
        std::uint16_t nPort;
        const char* address;
        const char* endpoint;
    } cases[] = {
        {0, 0, "0.0.0.0", "0.0.0.0:0"},
        {0x7F000001, 10007, "127.0.0.1", "127.0.0.1:10007"},
        {0x0A00FF09, 80, "10.0.255.9", "10.0.255.9:80"},
        {0xC0A86401, 9, "192.168.100.1", "192.168.100.1:9"},
        {0xFFFFFFFF, 65535, "255.255.255.255", "255.255.255.255:65535"},
    };
    for (const auto& c : cases)
    {
        char text[g_nAddressTextMax];
        EXPECT_EQ(std::string(text, Ipv4Text(text, c.nAddress)), c.address);
        EXPECT_EQ(EndpointText(c.nAddress, c.nPort), c.endpoint);
        EXPECT_EQ(std::string(Format("%I", c.nAddress).View()), c.address);
    }
}
} // namespace
