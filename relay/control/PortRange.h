#pragma once
#include <cstdint>

// The ports a relay command lets new listeners use. Text of the form "lo-hi"
// with 0 < lo <= hi <= 65535 is taken as given; anything else (a missing
// attribute included) gives the default range.
struct PortRange
{
    static constexpr std::int32_t kDefaultLo = 2000;
    static constexpr std::int32_t kDefaultHi = 4999;

    std::int32_t lo = kDefaultLo;
    std::int32_t hi = kDefaultHi;

    static PortRange Parse(const char* text) noexcept;
    bool Contains(std::int32_t port) const noexcept { return port >= lo && port <= hi; }
};
