#pragma once
#include <cstdint>

// The destination a relay command names in its cIp attribute: "a.b.c.d" or
// "a.b.c.d:port". An invalid or missing address reads as 0, which means that no
// listener is made.
struct Destination
{
    static constexpr std::int32_t kDefaultPort = 10007;

    std::uint32_t nAddress = 0;
    std::int32_t nPort = kDefaultPort;

    static Destination Parse(const char* text) noexcept;
    // Listeners keep (and compare) only the low 16 bits of the port.
    std::uint16_t Port16() const noexcept { return static_cast<std::uint16_t>(nPort); }
};
