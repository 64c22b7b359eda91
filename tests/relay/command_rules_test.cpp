/*
 * Checks the parsers for port ranges, destinations and decimal numbers on well-formed, odd and
 * broken text. PortRange and Destination report no failure but fall back to fixed defaults,
 * whereas ScanDecimal returns whether it found a number and moves the caller's pointer past it.
 */
#include "relay/control/Destination.h"
#include "relay/control/PortRange.h"
#include "relay/control/ScanDecimal.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace
{
struct RangeCase
{
    const char* text;
    std::int32_t lo;
    std::int32_t hi;
};

TEST(PortRange, ValidRangesAreKeptAndOthersFallBackToTheDefault)
{
    // A range is kept or replaced as a whole: "1-65536" gives 2000 to 4999, not a clamped end.
    // Blanks may precede either number but not the dash, and text after the second number is
    // ignored.
    const RangeCase cases[] = {
        {"3000-3001", 3000, 3001},   {"1-65535", 1, 65535},
        {"5000-5000", 5000, 5000},   {" 3000-  3001junk", 3000, 3001},
        {"+3000-+3001", 3000, 3001}, {"0-10", 2000, 4999},
        {"5000-4000", 2000, 4999},   {"1-65536", 2000, 4999},
        {"-5-10", 2000, 4999},       {"3000 -3001", 2000, 4999},
        {"3000", 2000, 4999},        {"3000-", 2000, 4999},
        {"word", 2000, 4999},        {"", 2000, 4999},
    };
    for (const auto& c : cases)
    {
        const PortRange range = PortRange::Parse(c.text);
        EXPECT_EQ(range.lo, c.lo) << c.text;
        EXPECT_EQ(range.hi, c.hi) << c.text;
    }
    const PortRange none = PortRange::Parse(nullptr);
    EXPECT_EQ(none.lo, 2000);
    EXPECT_EQ(none.hi, 4999);
    // Both ends belong to the range.
    EXPECT_TRUE(PortRange::Parse("10-20").Contains(10));
    EXPECT_TRUE(PortRange::Parse("10-20").Contains(20));
    EXPECT_FALSE(PortRange::Parse("10-20").Contains(21));
    EXPECT_FALSE(PortRange::Parse("10-20").Contains(9));
}

struct DestinationCase
{
    const char* text;
    std::uint32_t address;
    std::int32_t port;
    std::uint16_t port16;
};

TEST(Destination, PortFollowsTheColonOrDefaultsTo10007)
{
    // The port is kept as read, and Port16 gives its low 16 bits: 65537 becomes 1 and -1 becomes
    // 65535. If the address is bad, the address is 0 and the given port is dropped for the default
    // as well.
    const DestinationCase cases[] = {
        {"10.0.0.1", 0x0A000001, 10007, 10007},
        {"10.0.0.1:80", 0x0A000001, 80, 80},
        {"10.0.0.1:", 0x0A000001, 10007, 10007},
        {"10.0.0.1:http", 0x0A000001, 10007, 10007},
        {"10.0.0.1: 81x", 0x0A000001, 81, 81},
        {"10.0.0.1:65537", 0x0A000001, 65537, 1},
        {"10.0.0.1:-1", 0x0A000001, -1, 65535},
        {"10.0.0.300:80", 0, 10007, 10007},
        {"", 0, 10007, 10007},
    };
    for (const auto& c : cases)
    {
        const Destination d = Destination::Parse(c.text);
        EXPECT_EQ(d.nAddress, c.address) << c.text;
        EXPECT_EQ(d.nPort, c.port) << c.text;
        EXPECT_EQ(d.Port16(), c.port16) << c.text;
    }
    EXPECT_EQ(Destination::Parse(nullptr).nAddress, 0u);
}

struct DecimalCase
{
    const char* text;
    bool ok;
    std::int32_t value;
    int consumed;
};

TEST(ScanDecimal, ReadsLikeScanfPercentD)
{
    // Values beyond 32 bits keep their low 32 bits: 4294967297 is 2^32 + 1 and gives 1. The
    // 23-digit number does not fit 64 bits either and gives -1, the low half of the largest signed
    // 64-bit value.
    const DecimalCase cases[] = {
        {"42", true, 42, 2},
        {"  -7rest", true, -7, 4},
        {"+0", true, 0, 2},
        {"2147483647", true, 2147483647, 10},
        {"-2147483648", true, INT32_MIN, 11},
        {"4294967297", true, 1, 10},
        {"-", false, 0, 0},
        {"x1", false, 0, 0},
        {"", false, 0, 0},
        {"99999999999999999999999", true, -1, 23},
    };
    for (const auto& c : cases)
    {
        const char* p = c.text;
        std::int32_t value = 0;
        EXPECT_EQ(ScanDecimal(p, value), c.ok) << c.text;
        // On failure the pointer must not move, not even past a lone sign.
        EXPECT_EQ(p - c.text, c.consumed) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}
} // namespace
