#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Texts of network addresses; each writes into out and returns the length.

inline constexpr std::size_t g_nAddressTextMax = 40;

// Dotted decimal of a host-order value: 0x7F000001 is "127.0.0.1".
std::size_t Ipv4Text(char* out, std::uint32_t uAddress) noexcept;
// "a.b.c.d:port" of a host-order address and port.
std::string EndpointText(std::uint32_t uAddress, std::uint16_t uPort);
// Canonical text of 16 bytes in network order: lower-case groups without
// leading zeros, the longest run of two or more zero groups (the first on a
// tie) as "::".
std::size_t Ipv6Text(char* out, const unsigned char* pBytes) noexcept;
// Six bytes as lower-case hexadecimal pairs joined by ":".
std::size_t MacText(char* out, const unsigned char* pBytes) noexcept;
